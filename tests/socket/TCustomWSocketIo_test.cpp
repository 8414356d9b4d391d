// The receive loop and the send path against a scripted loopback peer, and a large
// transfer in both directions between two sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "SocketTestPeer.h"
#include "support/Exceptions.h"

using namespace lp;
using namespace lp::test;
namespace ws = lp::winsock;

namespace {

// The message of the ESocketException that f raises.
const auto Thrown = &test::MessageOf<ESocketException>;

// A connected socket whose initial OnDataSent has come and gone.
struct Connected {
    // The order of these members matters: s is destroyed first, while the recorder its handlers
    // write to and the peer still exist.
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    explicit Connected(bool reader = false) {
        rec.Attach(s, reader);
        // The ASSERT macros return from the enclosing function and can't be used in a constructor,
        // so a failed connect is only recorded here and the test body still runs.
        EXPECT_TRUE(ConnectTo(s, peer, rec));
        PumpUntil([&] { return rec.dataSent > 0; }, 1000);
        // Clearing the count and the events lets the tests count from zero, without the OnDataSent
        // that follows each connect.
        rec.dataSent = 0;
        rec.events.clear();
    }
};

} // namespace

TEST(TCustomWSocketIo, SendFiresSendDataInsideAndDataSentLater) {
    Connected c;
    std::vector<int> sendData;
    c.s.OnSendData = [&](TObject*, int n) { sendData.push_back(n); };
    // The recorder notes an OnDataSent that comes while inSend is true, so the flag must enclose
    // just the Send call.
    c.rec.inSend = true;
    EXPECT_EQ(c.s.Send("0123456789", 10), 10);
    c.rec.inSend = false;
    EXPECT_EQ(sendData, std::vector<int>{10});
    EXPECT_EQ(c.rec.dataSent, 0);
    ASSERT_TRUE(PumpUntil([&] { return c.rec.dataSent == 1; }));
    EXPECT_FALSE(c.rec.dataSentInsideSend);
    EXPECT_EQ(c.s.WriteCount(), 10u);
    EXPECT_EQ(c.peer.Read(10), "0123456789");

    // A Send of zero bytes returns 0 and still leads to an OnDataSent later, which brings the
    // count to 2.
    EXPECT_EQ(c.s.Send("x", 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return c.rec.dataSent == 2; }));
    EXPECT_EQ(c.s.SendStr(""), 0);
}

TEST(TCustomWSocketIo, SendWhenNotConnectedReports10057) {
    TWSocket s;
    // The same failure shows in two ways: without OnError it raises, and with OnError the call
    // returns -1 and leaves 10057 in LastError.
    EXPECT_EQ(Thrown([&] { s.SendStr("x"); }), "Socket is not connected (#10057 in Send)");
    int errors = 0;
    s.OnError = [&](TObject*) { ++errors; };
    EXPECT_EQ(s.Send("x", 1), -1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(s.LastError(), 10057);
}

TEST(TCustomWSocketIo, PeerThatStopsReadingGetsEverythingAfterOneDataSent) {
    Connected c;
    int badDataSent = 0; // OnDataSent while bytes still wait in the chain
    // This replaces the recorder's handler, so it has to keep rec.dataSent up to date itself.
    c.s.OnDataSent = [&](TObject*, std::uint16_t) {
        ++c.rec.dataSent;
        if (c.s.BufferedByteCount() != 0 || !c.s.AllSent()) ++badDataSent;
    };
    const std::string chunk(65536, 'z');
    const int chunks = 256; // 16 MiB: well beyond what the system buffers, even grown
    for (int i = 0; i < chunks; ++i) {
        // Send accepts the full 65536 bytes even when the system takes no more. The rest waits in
        // the socket's own chain, which BufferedByteCount measures.
        ASSERT_EQ(c.s.SendStr(chunk), 65536);
        PumpOnce(0);
    }
    PumpFor(100);
    // More than 4 of the 16 MiB must still be in the chain, which proves that the peer's silence
    // really blocked the sending.
    EXPECT_GT(c.s.BufferedByteCount(), 4 * 1024 * 1024);
    EXPECT_FALSE(c.s.AllSent());
    // Early chunks may have had their own OnDataSent while the system still took them, so only the
    // increase from here on is checked.
    const int before = c.rec.dataSent;
    const std::string got = c.peer.Read(static_cast<std::size_t>(chunks) * 65536, 30000);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(chunks) * 65536);
    ASSERT_TRUE(PumpUntil([&] { return c.s.AllSent(); }));
    PumpFor(50);
    // The whole backlog gives a single event once the chain is empty, not one for each queued
    // chunk.
    EXPECT_EQ(c.rec.dataSent, before + 1);
    EXPECT_EQ(badDataSent, 0);
    EXPECT_EQ(c.s.BufferedByteCount(), 0);
}

// With nothing queued a block goes to the system from the caller's memory in one send, whatever
// the chain's block size; once the system stops taking bytes the rest is queued, and what is
// sent later waits behind it: the peer reads every block whole and in order.
TEST(TCustomWSocketIo, BlockWithNothingQueuedGoesOutWholeAndLaterOnesKeepTheirOrder) {
    Connected c;
    c.s.SetBufSize(1460);
    std::vector<int> sendData;
    c.s.OnSendData = [&](TObject*, int n) { sendData.push_back(n); };
    const std::string first(4000, 'f');
    ASSERT_EQ(c.s.SendStr(first), 4000);
    EXPECT_EQ(sendData, std::vector<int>{4000});
    EXPECT_EQ(c.s.BufferedByteCount(), 0);
    EXPECT_EQ(c.peer.Read(4000), first);

    // 16 MiB while the peer does not read: well beyond what the system buffers.
    const int blocks = 256;
    std::string all;
    for (int i = 0; i < blocks; ++i) {
        std::string block(65536, static_cast<char>('A' + i % 26));
        block[0] = static_cast<char>(i); // each block's own first byte
        all += block;
        ASSERT_EQ(c.s.SendStr(block), 65536);
        PumpOnce(0);
    }
    EXPECT_GT(c.s.BufferedByteCount(), 0);
    const std::string got = c.peer.Read(all.size(), 30000);
    ASSERT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all) << "the bytes arrived out of order";
    ASSERT_TRUE(PumpUntil([&] { return c.s.AllSent(); }));
    EXPECT_EQ(c.s.BufferedByteCount(), 0);
    EXPECT_EQ(c.s.WriteCount(), 4000u + all.size());
}

TEST(TCustomWSocketIo, WithoutHandlerReceivedBytesAreDiscarded) {
    Connected c;
    c.peer.Send(std::string(5000, 'a'));
    PumpFor(100);
    // The discarded bytes don't enter ReadCount, and GetRcvdCount shows that they aren't left
    // waiting either.
    EXPECT_EQ(c.s.ReadCount(), 0u);
    EXPECT_EQ(c.s.GetRcvdCount(), 0);
}

TEST(TCustomWSocketIo, PartialReaderIsCalledAgainWithinOneNotification) {
    for (bool noLoop : {false, true}) {
        // Each pass gets a fresh connection, so neither the option nor the byte counts carry over.
        Connected c;
        if (noLoop) c.s.SetComponentOptions({TWSocketOption::wsoNoReceiveLoop});
        std::vector<int> turns;
        std::string got;
        c.s.OnDataAvailable = [&](TObject*, std::uint16_t) {
            // The buffer is far smaller than the data: 1000 bytes in pieces of 100 take exactly 10
            // calls.
            char buf[100];
            int n = c.s.Receive(buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            // DispatchTurn tells which message was being handled. Equal numbers mean that the
            // socket's own loop called again, different ones that a new notification did.
            turns.push_back(DispatchTurn());
        };
        c.peer.Send(std::string(1000, 'q'));
        ASSERT_TRUE(PumpUntil([&] { return got.size() == 1000; })) << noLoop;
        // Pumping on after the last byte would expose an eleventh call.
        PumpFor(50);
        ASSERT_EQ(turns.size(), 10u) << noLoop;
        if (noLoop) {
            for (std::size_t i = 1; i < turns.size(); ++i)
                EXPECT_NE(turns[i], turns[i - 1]);
        } else {
            for (int t : turns)
                EXPECT_EQ(t, turns[0]);
        }
        EXPECT_EQ(c.s.ReadCount(), 1000u);
    }
}

TEST(TCustomWSocketIo, ReceiveStrTakesWhatWaits) {
    Connected c;
    // An empty result with WSAEWOULDBLOCK means that nothing waits. It is not treated as an error
    // and doesn't raise.
    EXPECT_EQ(c.s.ReceiveStr(), "");
    EXPECT_EQ(c.s.LastError(), ws::WSAEWOULDBLOCK);
    std::string got;
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) { got += c.s.ReceiveStr(); };
    std::string data(3000, '\0');
    // Since 7 and 256 share no factor, the bytes run through all 256 values, zero included, so a
    // read that stopped at a zero byte or changed high values would be noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    c.peer.Send(data);
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 3000; }));
    EXPECT_EQ(got, data);
}

TEST(TCustomWSocketIo, BytesUnreadAtThePeersCloseComeBeforeSessionClosed) {
    Connected c;
    std::vector<std::string> order;
    std::size_t total = 0;
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        // With 128 bytes a call, the 500 bytes need at least four calls (three times 128, then
        // 116), so the close can overtake unread data if the order is not kept.
        char buf[128];
        int n = c.s.Receive(buf, sizeof buf);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            order.push_back("data");
        }
    };
    c.s.OnSessionClosed = [&](TObject*, std::uint16_t e) { order.push_back("closed:" + std::to_string(e)); };
    c.peer.Send(std::string(500, 'u'));
    c.peer.CloseConn();
    // rfind with position 0 tests for a prefix, so the wait also ends on a close with an error
    // code, which the check below then reports.
    ASSERT_TRUE(PumpUntil([&] { return !order.empty() && order.back().rfind("closed", 0) == 0; }));
    EXPECT_EQ(total, 500u);
    EXPECT_EQ(order.back(), "closed:0");
    EXPECT_EQ(std::count(order.begin(), order.end(), "closed:0"), 1);
}

TEST(TCustomWSocketIo, PauseStopsEventsAndResumeOffersTheRest) {
    Connected c;
    std::string got;
    int calls = 0;
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        ++calls;
        char buf[10];
        int n = c.s.Receive(buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        // Pausing inside the handler must also end the running receive loop: 10 bytes are taken,
        // 90 still wait, and no second call may come.
        if (calls == 1) c.s.Pause();
    };
    c.peer.Send(std::string(100, 'p'));
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    PumpFor(100);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(c.s.Paused());
    // The peer sends nothing more, so the other 90 bytes can arrive only if Resume itself causes a
    // new notification.
    c.s.Resume();
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 100; }));
    EXPECT_FALSE(c.s.Paused());
}

TEST(TCustomWSocketIo, FatalSendErrorClosesAndReportsThroughSessionClosed) {
    Connected c;
    std::vector<std::uint16_t> closed;
    c.s.OnSessionClosed = [&](TObject*, std::uint16_t e) { closed.push_back(e); };
    c.s.Pause(); // keep the reset from arriving as FD_CLOSE first
    c.peer.Reset();
    PumpFor(50);
    const std::string block(1460, 'r');
    // More than one send may be needed before the reset shows as an error. The loop stops at the
    // first close, since a further send would report 10057 for an unconnected socket.
    for (int i = 0; i < 4 && closed.empty(); ++i)
        c.s.SendStr(block);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], ws::WSAECONNRESET);
    EXPECT_EQ(c.s.State(), TSocketState::wsClosed);
}

namespace {

// The byte stream of one direction: a fixed pseudo-random sequence.
struct Stream {
    // The seed must not be zero: every step only shifts and XORs the state, so zero would stay
    // zero for ever.
    std::uint64_t state;
    explicit Stream(std::uint64_t seed) : state(seed) {}
    // Each step gives eight bytes, and a shorter tail drops the rest of its step; n = 20 copies 8,
    // 8 and 4. The stream thus depends on the chunk sizes unless they are multiples of eight, as
    // they are here.
    void Fill(char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(p + i, &state, std::min<std::size_t>(8, n - i));
        }
    }
};

// A running hash that depends on the order of the bytes, so lost, repeated or swapped data shows
// without keeping hundreds of megabytes. Both sides must begin with the same h; the split into Add
// calls makes no difference.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void Add(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    }
};

// One end of the transfer: sends its stream in chunks paced by OnDataSent and digests
// what it receives.
struct End {
    // The handlers capture this End and use the socket by reference, so an End must not be copied
    // or moved once built, and the socket must still exist whenever Pump runs.
    TWSocket& s;
    Stream out;
    std::uint64_t toSend;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    Digest sentDigest, recvDigest;
    std::vector<char> chunk = std::vector<char>(65536);
    std::vector<char> in = std::vector<char>(65536);

    End(TWSocket& sock, std::uint64_t seed, std::uint64_t bytes) : s(sock), out(seed), toSend(bytes) {
        s.OnDataSent = [this](TObject*, std::uint16_t) { Pump(); };
        s.OnDataAvailable = [this](TObject*, std::uint16_t) {
            int n = s.Receive(in.data(), static_cast<int>(in.size()));
            if (n > 0) {
                recvDigest.Add(in.data(), static_cast<std::size_t>(n));
                received += static_cast<std::uint64_t>(n);
            }
        };
    }
    // Sends one chunk per call. The OnDataSent it causes calls Pump again, so the transfer drives
    // itself until sent reaches toSend, when returning without a Send ends the chain.
    void Pump() {
        if (sent >= toSend) return;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), toSend - sent));
        out.Fill(chunk.data(), n);
        // The digest is taken before sending, because the next Pump overwrites the same chunk
        // buffer.
        sentDigest.Add(chunk.data(), n);
        sent += n;
        s.Send(chunk.data(), static_cast<int>(n));
    }
};

} // namespace

TEST(TCustomWSocketIo, BothDirectionsCarryManyMegabytesByteExact) {
    // 256 MiB each way in a plain build; the sanitizer build moves less (same code path).
#if defined(__SANITIZE_ADDRESS__)
    const std::uint64_t bytes = 32ull << 20;
#else
    const std::uint64_t bytes = 256ull << 20;
#endif
    TWSocket server;
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    bool available = false;
    server.OnSessionAvailable = [&](TObject*, std::uint16_t) { available = true; };
    server.Listen();
    TWSocket client, accepted;
    End a(client, 0x1234567, bytes), b(accepted, 0x7654321, bytes);
    bool connected = false;
    client.OnSessionConnected = [&](TObject*, std::uint16_t e) { connected = e == 0; };
    client.SetAddr("127.0.0.1");
    client.SetPort(server.GetXPort());
    client.Connect();
    ASSERT_TRUE(PumpUntil([&] { return available && connected; }));
    accepted.Dup(server.Accept());
    // The first chunk on each side is started by hand, because OnDataSent continues a transfer
    // only once something has caused it. An extra early event does no harm, since Pump counts what
    // it has sent.
    a.Pump();
    b.Pump();
    ASSERT_TRUE(PumpUntil([&] { return a.received == bytes && b.received == bytes; }, 120000))
        << a.received << " " << b.received;
    // The digests are compared crosswise: what one end received against what the other end sent.
    EXPECT_EQ(a.recvDigest.h, b.sentDigest.h);
    EXPECT_EQ(b.recvDigest.h, a.sentDigest.h);
    EXPECT_EQ(client.ReadCount(), bytes);
    EXPECT_EQ(accepted.WriteCount(), bytes);
}

TEST(TCustomWSocketIo, ExceptionInDataAvailableEndsThatLoopOnly) {
    Connected c(false);
    int bg = 0;
    std::vector<int> turns;
    std::string got;
    c.s.OnBgException = [&](TObject*, Exception&, bool&) { ++bg; };
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        char buf[4];
        int n = c.s.Receive(buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        turns.push_back(DispatchTurn());
        // The throw comes after the bytes and the turn are stored, so "abcd" is already in got and
        // only "efgh" remains for the later notification.
        if (turns.size() == 1) throw ESocketException("handler failed");
    };
    c.peer.Send("abcdefgh");
    ASSERT_TRUE(PumpUntil([&] { return got == "abcdefgh"; }));
    // The exception ended the first notification's loop; the rest came with a later one.
    ASSERT_GE(turns.size(), 2u);
    EXPECT_NE(turns[1], turns[0]);
    EXPECT_EQ(bg, 0); // and it went nowhere
    EXPECT_EQ(c.s.State(), TSocketState::wsConnected);
    // A further exchange proves that the exception left the socket able to receive.
    c.peer.Send("ij");
    ASSERT_TRUE(PumpUntil([&] { return got == "abcdefghij"; }));
}
