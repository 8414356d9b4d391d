// The synchronous wait of the sync layer: it pumps the socket's messages until a flag is set,
// the time limit passes or the component is terminated.
#include <gtest/gtest.h>

#include <thread>

#include "SocketTestPeer.h"

using namespace lp;
using namespace lp::test;

TEST(TCustomSyncWSocket, WaitUntilReadyEndsWhenAnEventSetsTheFlag) {
    ScriptedPeer peer;
    Recorder rec;
    TWSocket s;
    rec.Attach(s);
    ASSERT_TRUE(ConnectTo(s, peer, rec));
    bool done = false;
    std::string got;
    s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        got += s.ReceiveStr();
        done = got.size() >= 4;
    };
    // The peer answers from its own thread while the socket's thread waits.
    std::thread answer([&] {
        char buf[4];
        std::size_t n = 0;
        while (n < 4) {
            ssize_t r = ::recv(peer.Fd(), buf + n, 4 - n, 0);
            if (r <= 0) return;
            n += static_cast<std::size_t>(r);
        }
        ::send(peer.Fd(), "pong", 4, MSG_NOSIGNAL);
    });
    s.SetLineWaitTimeout(5000);
    const int r = s.Synchronize([&] { s.SendStr("ping"); }, done);
    answer.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, "pong");
}

TEST(TCustomSyncWSocket, TimeLimitAndTerminationAnswer12001) {
    TWSocket s;
    bool done = false;
    s.SetLineWaitTimeout(200);
    const DWORD start = GetTickCount(); // the wait's own clock
    EXPECT_EQ(s.WaitUntilReady(done), WSocketSyncTimeoutResult);
    EXPECT_GE(TickDiff(start, GetTickCount()), 200u);

    s.SetLineWaitTimeout(0); // no limit, but a terminated component does not wait
    s.SetTerminated(true);
    EXPECT_EQ(s.WaitUntilReady(done), 12001);

    done = true;
    EXPECT_EQ(s.WaitUntilReady(done), 0);
}
