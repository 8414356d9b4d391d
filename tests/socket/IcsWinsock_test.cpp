// The binding: start-up on first use with the requested version, clean-up with the last
// socket, the start-up failure text.
#include <gtest/gtest.h>

#include "socket/IcsWinsock.h"

using namespace lp;
namespace ws = lp::winsock;

namespace {
// Each test starts with the library unloaded and no live socket.
class IcsWinsockTest : public ::testing::Test {
protected:
    // The binding's state is shared by the whole process, so a socket left alive by an earlier
    // test must be noticed here before the library is unloaded.
    void SetUp() override {
        ASSERT_EQ(WSocketLiveCount(), 0);
        UnloadWinsock();
        ASSERT_FALSE(WinsockLoaded());
    }
    void TearDown() override {
        // The requested version is a setting that outlasts an unload. Without the reset, the tests
        // after one that asked for 1.1 would start with 1.1 too.
        WSocketSetReqVerLow(2);
        WSocketSetReqVerHigh(2);
        UnloadWinsock();
    }
};
} // namespace

TEST_F(IcsWinsockTest, StartsOnFirstCallAndCleansUpWithTheLastSocket) {
    // The counters run on across tests, so the checks compare against their values at this point.
    const int starts = ws::test::StartupCalls();
    const int cleanups = ws::test::CleanupCalls();
    // Two counts stand for two socket objects, to tell "one went" from "the last one went": the
    // first decrement must leave the library loaded, the second must clean up.
    WSocketIncLiveCount(); // a socket object exists: nothing is started yet
    WSocketIncLiveCount();
    EXPECT_FALSE(WinsockLoaded());
    SOCKET s = WSocket_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(WinsockLoaded());
    EXPECT_EQ(ws::test::StartupCalls(), starts + 1);
    // The low byte is the major version and the high byte the minor one, so 2.2 gives 0x0202 and
    // 1.1 gives 0x0101.
    EXPECT_EQ(ws::test::LastRequestedVersion(), 0x0202);
    // Closing the handle does not unload anything; the live count decides that.
    EXPECT_EQ(WSocket_closesocket(s), 0);
    WSocketDecLiveCount();
    EXPECT_TRUE(WinsockLoaded());
    EXPECT_EQ(ws::test::CleanupCalls(), cleanups);
    WSocketDecLiveCount();
    EXPECT_FALSE(WinsockLoaded());
    EXPECT_EQ(ws::test::CleanupCalls(), cleanups + 1);

    // A version set while unloaded is the one the next start-up asks for.
    WSocketSetReqVerLow(1);
    WSocketSetReqVerHigh(1);
    EXPECT_FALSE(IPv6ApiAvailable());
    char name[256];
    EXPECT_EQ(WSocket_gethostname(name, sizeof name), 0);
    EXPECT_EQ(ws::test::LastRequestedVersion(), 0x0101);
}

// Calls made without any socket object start the library too, and leave it loaded although the
// live count was zero throughout. Unloading after each call would lose the error value just set.
TEST_F(IcsWinsockTest, ShortUsesDoNotUnload) {
    WSocket_WSASetLastError(10061);
    EXPECT_EQ(WSocket_WSAGetLastError(), 10061);
    EXPECT_EQ(WSocketLiveCount(), 0);
    EXPECT_TRUE(WinsockLoaded());
}

TEST_F(IcsWinsockTest, StartupFailureIsReportedOnceThenCallsFailUntilUnloaded) {
    ws::test::FailNextStartup(10091);
    const int starts = ws::test::StartupCalls();
    try {
        WSocket_socket(AF_INET, SOCK_STREAM, 0);
        FAIL() << "no exception";
    } catch (const ESocketAPIException& e) {
        EXPECT_STREQ(e.what(), "Winsock startup error ws2_32.dll - Network sub-system is unusable (#10091)");
    }
    // A failed start-up still counts as loaded. That is why the next call does not try again but
    // fails with WSANOTINITIALISED, and the number of starts has grown by one only.
    EXPECT_TRUE(WinsockLoaded());
    EXPECT_EQ(WSocket_socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
    EXPECT_EQ(ws::test::StartupCalls(), starts + 1);
    // Unloading clears the failed state, so the next call makes a new attempt, which succeeds
    // because the forced failure was for one start.
    UnloadWinsock();
    SOCKET s = WSocket_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    WSocket_closesocket(s);
}

TEST(IcsWinsockText, UnknownCodeHasTheBindingsWording) {
    EXPECT_EQ(WinsockErrorText(10091), "Network sub-system is unusable");
    // This wording differs from the "Not a Winsocket error" that WSocketErrorDesc gives.
    EXPECT_EQ(WinsockErrorText(12345), "Not a WinSock error");
    EXPECT_EQ(IcsIn6AddrLoopback.s6_addr[15], 1);
    EXPECT_EQ(IcsIn6AddrAny.s6_addr[15], 0);
}
