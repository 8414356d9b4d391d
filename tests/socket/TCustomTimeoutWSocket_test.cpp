// The connect and idle timeouts, timed by a thread timer, against loopback peers: a listener
// whose backlog is full (the connect never completes, and nothing leaves the machine) and a
// scripted peer.
#include <gtest/gtest.h>

#include "ProcessPeer.h"
#include "SocketTestPeer.h"
#include "dispatch/IcsThreadTimer.h"

using namespace lp;
using namespace lp::test;
using Clock = std::chrono::steady_clock;

namespace {

class TCustomTimeoutWSocketTest : public ::testing::Test {
protected:
    // The timers' clock thread is kept alive between timings; end it with the test.
    void TearDown() override { IcsThreadTimerUnitFinalize(); }
};

// A loopback listener that accepts nothing and whose backlog is full: a further connect
// stays pending.
class FullBacklog {
public:
    FullBacklog() : listener_(0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener_.PortNum());
        for (int i = 0; i < 16 && !full_; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
            pollfd p{c, POLLOUT, 0};
            full_ = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullBacklog() {
        for (int c : fillers_)
            ::close(c);
    }
    bool Full() const { return full_; }
    std::string Port() const { return listener_.Port(); }

private:
    LoopbackListener listener_;
    std::vector<int> fillers_;
    bool full_ = false;
};

struct TimeoutRec {
    std::vector<TTimeoutReason> reasons;
    std::vector<TSocketState> states;
    Clock::time_point at;
    void Attach(TWSocket& s) {
        s.OnTimeout = [this, &s](TObject*, TTimeoutReason r) {
            reasons.push_back(r);
            states.push_back(s.State());
            at = Clock::now();
        };
    }
};

std::chrono::milliseconds Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

} // namespace

TEST_F(TCustomTimeoutWSocketTest, ConnectThatNeverCompletes) {
    FullBacklog listener;
    ASSERT_TRUE(listener.Full());
    struct Row {
        std::uint32_t connectMs, idleMs;
        TTimeoutReason reason;
    } rows[] = {
        {300, 0, TTimeoutReason::trConnect},
        // Only an idle timeout: while connecting, idle time counts from Connect.
        {0, 300, TTimeoutReason::trIdle},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.connectMs);
        Recorder rec;
        TimeoutRec tr;
        TWSocket s;
        rec.Attach(s);
        tr.Attach(s);
        s.SetConnectTimeoutMs(r.connectMs);
        s.SetIdleTimeoutMs(r.idleMs);
        s.SetSamplingIntervalMs(100);
        s.SetAddr("127.0.0.1");
        s.SetPort(listener.Port());
        const auto start = Clock::now();
        s.Connect();
        ASSERT_TRUE(PumpUntil([&] { return !tr.reasons.empty(); }, 5000));
        EXPECT_GE(Ms(tr.at - start).count(), 300);
        EXPECT_EQ(tr.reasons, (std::vector<TTimeoutReason>{r.reason}));
        EXPECT_EQ(tr.states, (std::vector<TSocketState>{TSocketState::wsConnecting}));
        // The layer only reports: the socket keeps trying until the handler's owner closes it,
        // and the timing is over.
        PumpFor(400);
        EXPECT_EQ(tr.reasons.size(), 1u);
        EXPECT_EQ(s.State(), TSocketState::wsConnecting);
        EXPECT_EQ(rec.connected, 0);
        s.Close();
        EXPECT_EQ(s.State(), TSocketState::wsClosed);
    }
}

TEST_F(TCustomTimeoutWSocketTest, IdleTimeoutAndTrafficRestartingIt) {
    ScriptedPeer peer;
    Recorder rec;
    TimeoutRec tr;
    TWSocket s;
    rec.Attach(s, true);
    tr.Attach(s);
    s.SetIdleTimeoutMs(500);
    s.SetSamplingIntervalMs(100);
    Clock::time_point connectedAt;
    s.OnSessionConnected = [&](TObject*, std::uint16_t) {
        ++rec.connected;
        connectedAt = Clock::now();
    };
    ASSERT_TRUE(ConnectTo(s, peer, rec));

    // Without traffic: reported once the idle time has passed; the socket stays connected.
    ASSERT_TRUE(PumpUntil([&] { return !tr.reasons.empty(); }, 5000));
    // The socket takes its ticks a moment before the handlers below see the events, and
    // ticks are whole milliseconds: a few ms of slack.
    EXPECT_GE(Ms(tr.at - connectedAt).count(), 495);
    EXPECT_EQ(tr.reasons, (std::vector<TTimeoutReason>{TTimeoutReason::trIdle}));
    EXPECT_EQ(s.State(), TSocketState::wsConnected);
    s.Close();

    // Traffic keeps restarting the idle period: first reception, then sending.
    tr = TimeoutRec();
    tr.Attach(s);
    rec.connected = 0;
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    Clock::time_point last;
    for (int i = 0; i < 8; ++i) {
        peer.Send("r");
        PumpUntil([&] { return rec.received.size() == static_cast<std::size_t>(i + 1); });
        last = Clock::now();
        PumpFor(150);
    }
    for (int i = 0; i < 8; ++i) {
        s.SendStr("s");
        last = Clock::now();
        PumpFor(150);
    }
    EXPECT_TRUE(tr.reasons.empty()) << "idle reported during traffic";
    EXPECT_EQ(peer.Read(8), "ssssssss");
    ASSERT_TRUE(PumpUntil([&] { return !tr.reasons.empty(); }, 5000));
    EXPECT_GE(Ms(tr.at - last).count(), 495);
    EXPECT_GE(Ms(tr.at - connectedAt).count(), 2000);
}

TEST_F(TCustomTimeoutWSocketTest, NoTimingWithoutTimeoutsOrAfterTheEnd) {
    ScriptedPeer peer;
    {
        // Both timeouts 0: the layer passes through and never makes a timer.
        Recorder rec;
        TWSocket s;
        rec.Attach(s);
        ASSERT_TRUE(ConnectTo(s, peer, rec));
        s.Close();
        EXPECT_EQ(s.TimeoutTimer(), nullptr);
    }
    {
        // A Connect refused on the spot has nothing to time.
        TimeoutRec tr;
        TWSocket s;
        tr.Attach(s);
        int errors = 0;
        s.OnError = [&](TObject*) { ++errors; };
        s.SetConnectTimeoutMs(200);
        s.SetSamplingIntervalMs(100);
        s.SetAddr("127.0.0.1"); // no port
        s.Connect();
        EXPECT_EQ(errors, 1);
        PumpFor(500);
        EXPECT_TRUE(tr.reasons.empty());
        ASSERT_NE(s.TimeoutTimer(), nullptr);
        EXPECT_FALSE(s.TimeoutTimer()->Enabled());
    }
    {
        // A close ends the idle timing.
        Recorder rec;
        TimeoutRec tr;
        TWSocket s;
        rec.Attach(s);
        tr.Attach(s);
        s.SetIdleTimeoutMs(200);
        s.SetSamplingIntervalMs(100);
        ASSERT_TRUE(ConnectTo(s, peer, rec));
        EXPECT_TRUE(s.TimeoutTimer()->Enabled());
        s.Close();
        EXPECT_FALSE(s.TimeoutTimer()->Enabled());
        PumpFor(500);
        EXPECT_TRUE(tr.reasons.empty());
    }
    {
        // A connect that fails is no longer timed.
        Recorder rec;
        TimeoutRec tr;
        TWSocket s;
        rec.Attach(s);
        tr.Attach(s);
        s.SetConnectTimeoutMs(200);
        s.SetSamplingIntervalMs(100);
        s.SetAddr("127.0.0.1");
        const RefusingPort refusing; // nothing listens there
        s.SetPort(refusing.Port());
        s.Connect();
        ASSERT_TRUE(PumpUntil([&] { return rec.Has("connected:10061"); }));
        PumpFor(500);
        EXPECT_TRUE(tr.reasons.empty());
    }
}
