// The bandwidth limit against a scripted loopback peer: what one sampling period lets
// through in each direction, the pause and resume log lines, a close that arrives while
// reception is paused, and the pass-through without a limit.
#include <gtest/gtest.h>

#include "SocketTestPeer.h"
#include "dispatch/IcsThreadTimer.h"

using namespace lp;
using namespace lp::test;
using Clock = std::chrono::steady_clock;

namespace {

class TCustomThrottledWSocketTest : public ::testing::Test {
protected:
    void TearDown() override { IcsThreadTimerUnitFinalize(); }
};

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        s[k] = static_cast<char>((k * 7 + k / 251) & 0xFF);
    return s;
}

// What happened in order: byte counts moved (received or handed to the system) and the
// layer's log lines, each with its time.
struct Trace {
    struct Entry {
        Clock::time_point at;
        std::string line; // empty for a byte count
        std::size_t bytes = 0;
    };
    std::vector<Entry> entries;
    TIcsLogger logger;

    void Attach(TWSocket& s) {
        logger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loWsockInfo});
        logger.SetOnIcsLogEvent([this](TComponent*, TLogOption, const std::string& m) {
            entries.push_back({Clock::now(), m, 0});
        });
        s.SetIcsLogger(&logger);
    }
    void Bytes(std::size_t n) { entries.push_back({Clock::now(), std::string(), n}); }

    int Lines(const std::string& text) const {
        int n = 0;
        for (const auto& e : entries)
            if (e.line.find(text) != std::string::npos) ++n;
        return n;
    }
    int BandwidthLines() const { return Lines(" Bandwidth "); }
    // The most bytes moved between two resumes (a period that paused ends with one).
    std::size_t MostPerPeriod() const {
        std::size_t most = 0, now = 0;
        for (const auto& e : entries) {
            if (e.line.find(" Bandwidth Resume ") != std::string::npos) now = 0;
            now += e.bytes;
            most = std::max(most, now);
        }
        return most;
    }
    // Milliseconds between consecutive resumes.
    std::vector<long> ResumeGaps() const {
        std::vector<long> gaps;
        Clock::time_point last{};
        for (const auto& e : entries) {
            if (e.line.find(" Bandwidth Resume ") == std::string::npos) continue;
            if (last != Clock::time_point{})
                gaps.push_back(static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(e.at - last).count()));
            last = e.at;
        }
        return gaps;
    }
};

} // namespace

TEST_F(TCustomThrottledWSocketTest, SamplingPeriodIsAtLeast500Ms) {
    TWSocket s;
    EXPECT_EQ(s.BandwidthLimit(), 0u);
    EXPECT_EQ(s.BandwidthSampling(), 1000u);
    struct Row {
        std::uint32_t asked, used;
    } rows[] = {{0, 500}, {100, 500}, {499, 500}, {500, 500}, {750, 750}, {60000, 60000}};
    for (const Row& r : rows) {
        s.SetBandwidthSampling(r.asked);
        EXPECT_EQ(s.BandwidthSampling(), r.used) << r.asked;
    }
    // The cap of one period; at least one byte, and no overflow for large limits.
    s.SetBandwidthSampling(500);
    s.SetBandwidthLimit(1);
    EXPECT_EQ(s.BandwidthCap(), 1u);
    s.SetBandwidthLimit(0xFFFFFFFFu);
    s.SetBandwidthSampling(60000);
    EXPECT_EQ(s.BandwidthCap(), std::uint64_t{0xFFFFFFFFu} * 60);
}

// The peer sends at once far more than one period allows; a reader that takes all it can
// in each event still gets no more than the cap per period, and everything in order.
TEST_F(TCustomThrottledWSocketTest, ReceptionIsCappedPerPeriod) {
    constexpr std::size_t Total = 60000;
    const std::string data = Pattern(Total);
    struct Row {
        const char* name;
        std::uint32_t limit;
        bool peerCloses; // the close arrives while reception is paused with bytes waiting
        bool onePiece;   // one read per event and no receive loop: the close is handled
                         // while most of the bytes still wait
    } rows[] = {
        {"no limit", 0, false, false},
        {"20000 B/s", 20000, false, false},
        {"20000 B/s, the peer closes at once", 20000, true, false},
        {"20000 B/s, the peer closes, one read per event", 20000, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedPeer peer;
        Recorder rec;
        Trace trace;
        TWSocket s;
        rec.Attach(s);
        trace.Attach(s);
        std::string closedAfter;
        s.OnSessionClosed = [&](TObject*, std::uint16_t) {
            ++rec.closed;
            closedAfter = std::to_string(rec.received.size());
        };
        int earlyEnds = 0; // reads that said "closed" before the last byte
        s.OnDataAvailable = [&](TObject*, std::uint16_t) {
            char buf[8192];
            int n;
            while ((n = s.Receive(buf, sizeof buf)) > 0) {
                rec.received.append(buf, static_cast<std::size_t>(n));
                trace.Bytes(static_cast<std::size_t>(n));
                if (r.onePiece) return;
            }
            if (n == 0 && rec.received.size() < Total) ++earlyEnds;
        };
        if (r.onePiece) s.SetComponentOptions(TWSocketOptions{TWSocketOption::wsoNoReceiveLoop});
        s.SetBandwidthLimit(r.limit);
        s.SetBandwidthSampling(100); // raised to 500: 10000 bytes per period
        ASSERT_TRUE(ConnectTo(s, peer, rec));
        const auto start = Clock::now();
        peer.Send(data);
        if (r.peerCloses) peer.CloseConn();
        ASSERT_TRUE(PumpUntil([&] { return rec.received.size() >= Total; }, 15000)) << rec.received.size();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_TRUE(rec.received == data);
        EXPECT_EQ(earlyEnds, 0);

        if (r.limit == 0) {
            EXPECT_EQ(trace.BandwidthLines(), 0);
            EXPECT_EQ(s.BandwidthTimer(), nullptr);
            EXPECT_LT(ms, 2000);
        } else {
            EXPECT_EQ(trace.Lines(" Bandwidth ON "), 1);
            EXPECT_LE(trace.MostPerPeriod(), 10000u);
            EXPECT_GE(trace.Lines(" Bandwidth Paused on receive "), 5);
            EXPECT_GE(trace.Lines(" Bandwidth Resume "), 5);
            // Six periods' worth: the last one begins after five whole periods of 500 ms.
            EXPECT_GE(ms, 2400);
            // Periods keep a fixed schedule: a resume that came late (the timer looks every
            // 100 ms, on a busy thread later) is followed by one that comes sooner, and on
            // average they are a period apart.
            const std::vector<long> gaps = trace.ResumeGaps();
            long sum = 0;
            for (long gap : gaps) {
                EXPECT_GE(gap, 250);
                sum += gap;
            }
            ASSERT_FALSE(gaps.empty());
            EXPECT_GE(sum / static_cast<long>(gaps.size()), 450);
            EXPECT_EQ(trace.Lines(" Bandwidth Paused on send "), 0);
        }
        if (r.peerCloses) {
            ASSERT_TRUE(PumpUntil([&] { return rec.closed > 0; }));
            EXPECT_EQ(closedAfter, std::to_string(Total)); // every byte before OnSessionClosed
        } else {
            s.Close();
        }
        EXPECT_EQ(rec.closed, 1);
        EXPECT_EQ(trace.Lines(" Bandwidth OFF "), r.limit ? 1 : 0);
        if (s.BandwidthTimer()) {
            EXPECT_FALSE(s.BandwidthTimer()->Enabled());
        }
    }
}

// Sending is held in the send buffer chain: the peer gets everything, no more than the cap
// goes to the system per period, and OnDataSent comes once the last byte has gone.
TEST_F(TCustomThrottledWSocketTest, SendingIsCappedPerPeriod) {
    constexpr std::size_t Total = 50000;
    const std::string data = Pattern(Total);
    ScriptedPeer peer;
    Recorder rec;
    Trace trace;
    TWSocket s;
    rec.Attach(s, true);
    trace.Attach(s);
    s.SetBandwidthLimit(20000);
    s.SetBandwidthSampling(500);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    PumpUntil([&] { return rec.dataSent > 0; }, 500); // the FD_WRITE of the connection
    rec.dataSent = 0;
    std::uint64_t writtenAtDataSent = 0;
    s.OnDataSent = [&](TObject*, std::uint16_t) {
        ++rec.dataSent;
        writtenAtDataSent = s.WriteCount();
    };
    s.OnSendData = [&](TObject*, int n) { trace.Bytes(static_cast<std::size_t>(n)); };

    const auto start = Clock::now();
    EXPECT_EQ(s.Send(data.data(), static_cast<int>(Total)), static_cast<int>(Total));
    EXPECT_EQ(s.WriteCount(), 10000u); // the first period's share went at once
    EXPECT_EQ(s.BufferedByteCount(), static_cast<std::int32_t>(Total - 10000));
    const std::string got = peer.Read(Total, 15000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_GE(ms, 1900); // five periods' worth: four whole periods before the last
    ASSERT_TRUE(PumpUntil([&] { return rec.dataSent > 0; }));
    EXPECT_EQ(rec.dataSent, 1);
    EXPECT_EQ(writtenAtDataSent, Total);
    EXPECT_LE(trace.MostPerPeriod(), 10000u);
    EXPECT_GE(trace.Lines(" Bandwidth Paused on send "), 4);
    EXPECT_GE(trace.Lines(" Bandwidth Resume "), 4);
    EXPECT_EQ(trace.Lines(" Bandwidth Paused on receive "), 0);

    // The socket still reads while its sending is held back.
    s.Send(data.data(), static_cast<int>(Total));
    peer.Send("ping");
    EXPECT_TRUE(PumpUntil([&] { return rec.received == "ping"; }, 1000));
    EXPECT_TRUE(s.SendPaused());
    // Lifting the limit lets the rest go at once.
    s.SetBandwidthLimit(0);
    EXPECT_EQ(trace.Lines(" Bandwidth OFF "), 1);
    EXPECT_TRUE(peer.Read(Total, 2000) == data);
    s.Close();
    EXPECT_EQ(trace.Lines(" Bandwidth OFF "), 1);
}
