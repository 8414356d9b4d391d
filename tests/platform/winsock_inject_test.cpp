// Failures injected into the socket functions: the chosen call of a kind fails with the chosen
// error as the system's own failure would, the calls before and after it reach the system, and a
// failed receive re-enables FD_READ so that waiting bytes are still announced.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/Messaging.h"
#include "platform/Winsock.h"

using namespace lp;
namespace ws = lp::winsock;
using ws::test::CallKind;

namespace {

constexpr UINT kMsg = WM_USER + 9;
// Null except while the notification test runs; NoteProc then drops what it gets rather than
// writing to a vector that is gone.
std::vector<long>* g_events = nullptr;

LRESULT NoteProc(HWND, UINT msg, WPARAM, LPARAM l) {
    // The low 16 bits of the parameter carry the event; the error in the upper half is not needed
    // here.
    if (msg == kMsg && g_events) g_events->push_back(static_cast<long>(l & 0xFFFF));
    return 0;
}

// Waits in slices of 20 ms and empties the queue after each, checking the condition between
// rounds. It does not say whether the condition or the time limit ended it, so a caller has to
// check the outcome afterwards.
void PumpUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MSG m;
    while (!done() && std::chrono::steady_clock::now() < end) {
        MsgWaitForInput(20);
        while (PeekMessageA(m, 0, 0, 0, PM_REMOVE))
            DispatchMessageA(m);
    }
}

class WinsockInject : public ::testing::Test {
protected:
    void SetUp() override {
        ws::WSADATA d;
        ASSERT_EQ(ws::WSAStartup(0x0202, &d), 0);
        listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(ws::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(ws::listen(listener, 4), 0);
        int len = sizeof addr;
        // The bind asked for port 0, which lets the system choose. This writes the chosen port
        // back into addr, which the connects then use.
        ASSERT_EQ(ws::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    void TearDown() override {
        // A pending failure is held outside the fixture and could otherwise hit a call in the next
        // test.
        ws::test::ClearCallFailures();
        for (ws::SOCKET s : {client, accepted, listener})
            if (s != ws::INVALID_SOCKET) ws::closesocket(s);
        // Comes last, as the sockets have to be closed while the library is still started.
        ws::WSACleanup();
    }
    // A blocking connection: client and accepted.
    void Connect() {
        client = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // One thread can do both ends: the listener's backlog completes the connection before
        // accept is called.
        ASSERT_EQ(ws::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        accepted = ws::accept(listener, nullptr, nullptr);
        ASSERT_NE(accepted, ws::INVALID_SOCKET);
    }

    ws::SOCKET listener = ws::INVALID_SOCKET;
    ws::SOCKET client = ws::INVALID_SOCKET;
    ws::SOCKET accepted = ws::INVALID_SOCKET;
    sockaddr_in addr{};
};

} // namespace

// Each kind: the second call from now fails with the chosen error; the first and third work.
TEST_F(WinsockInject, TheChosenCallOfEachKindFailsAndNoOther) {
    Connect();
    char buf[8];
    ws::u_long got = 0;
    ws::WSABUF wb{1, buf};
    // Each call has to be repeatable, since it runs three times in a row.
    struct Case {
        CallKind kind;
        int code;
        std::function<bool()> call; // true: the call succeeded
    };
    const std::vector<Case> cases = {
        {CallKind::Send, ws::WSAECONNRESET, [&] { return ws::send(client, "x", 1, 0) == 1; }},
        {CallKind::Recv, ws::WSAECONNABORTED, [&] { return ws::recv(accepted, buf, 1, 0) == 1; }},
        {CallKind::ScatterRecv, ws::WSAENETRESET,
         [&] { return ws::WSARecv(accepted, &wb, 1, &got, nullptr, nullptr, nullptr) == 0 && got == 1; }},
        {CallKind::Resolve, ws::WSATRY_AGAIN,
         [&] {
             // A numeric address needs no name server, so the two lookups meant to work depend on
             // nothing outside the host.
             addrinfo* res = nullptr;
             const bool ok = ws::getaddrinfo("127.0.0.1", nullptr, nullptr, &res) == 0;
             ws::freeaddrinfo(res);
             return ok;
         }},
        {CallKind::Connect, ws::WSAENETUNREACH,
         [&] {
             // A new socket for each try, because a connected one cannot connect again. The accept
             // is made just after a success: with no connection queued the blocking listener would
             // hang.
             ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             const bool ok = ws::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             ws::closesocket(s);
             if (ok) ws::closesocket(ws::accept(listener, nullptr, nullptr));
             return ok;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ws::test::CallKindName(c.kind));
        // What the receives read, sent ahead.
        ASSERT_EQ(ws::send(client, "abc", 3, 0), 3);
        // The counters run on from case to case, so the checks compare against readings taken
        // here.
        const int before = ws::test::CallCount(c.kind);
        const int injected = ws::test::InjectedFailures();
        ws::test::FailNthCall(c.kind, 2, c.code);
        EXPECT_TRUE(c.call());
        EXPECT_FALSE(c.call());
        // In the Connect case closesocket has run since the failure, so a successful close must
        // leave the last error as it was.
        EXPECT_EQ(ws::WSAGetLastError(), c.code);
        EXPECT_TRUE(c.call());
        // The injected failure counts as a call too: three calls, one of them failed.
        EXPECT_EQ(ws::test::CallCount(c.kind), before + 3);
        EXPECT_EQ(ws::test::InjectedFailures(), injected + 1);
        // What is left of the three bytes.
        ws::u_long waiting = 0;
        // Either receive case uses two of the three bytes and leaves one; Send adds two and leaves
        // five; the others leave three. Asking first avoids a blocking recv on an empty socket,
        // and draining keeps bytes out of the next case.
        ws::ioctlsocket(accepted, FIONREAD, &waiting);
        if (waiting > 0) {
            ASSERT_EQ(ws::recv(accepted, buf, static_cast<int>(waiting), 0), static_cast<int>(waiting));
        }
    }
}

TEST_F(WinsockInject, AFailedAcceptLeavesTheConnectionForTheNext) {
    client = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(ws::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The connection is already queued. If the injected failure took it off the queue, the second
    // accept would block.
    ws::test::FailNthCall(CallKind::Accept, 1, ws::WSAEMFILE);
    EXPECT_EQ(ws::accept(listener, nullptr, nullptr), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMFILE);
    accepted = ws::accept(listener, nullptr, nullptr);
    EXPECT_NE(accepted, ws::INVALID_SOCKET);
}

TEST_F(WinsockInject, ClearedOrUnreachedInjectionsNeverFire) {
    Connect();
    ws::test::FailNthCall(CallKind::Send, 1, ws::WSAECONNRESET);
    // A call number of 0 cancels the failure pending for that kind, so the send below goes
    // through.
    ws::test::FailNthCall(CallKind::Send, 0, 0);
    EXPECT_EQ(ws::send(client, "a", 1, 0), 1);
    // Six receives follow, so a failure that survived the clearing would show at the fifth.
    ws::test::FailNthCall(CallKind::Recv, 5, ws::WSAECONNRESET);
    ws::test::ClearCallFailures();
    char buf[1];
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(ws::send(client, "a", 1, 0), 1);
        EXPECT_EQ(ws::recv(accepted, buf, 1, 0), 1);
    }
}

// A receive that fails by injection re-enables FD_READ like any receive: the byte still waiting
// is announced again, and read.
TEST_F(WinsockInject, AFailedReceiveStillReenablesTheReadNotification) {
    if (!IsClassRegistered("WinsockInjectClass")) RegisterClassA("WinsockInjectClass", NoteProc);
    HWND hwnd = CreateWindowA("WinsockInjectClass");
    std::vector<long> events;
    g_events = &events;
    Connect();
    ASSERT_EQ(ws::WSAAsyncSelect(accepted, hwnd, kMsg, ws::FD_READ), 0);
    auto reads = [&] {
        int n = 0;
        for (long e : events)
            n += e == ws::FD_READ;
        return n;
    };
    ASSERT_EQ(ws::send(client, "z", 1, 0), 1);
    PumpUntil([&] { return reads() == 1; });
    // The failure must leave the byte in the system's buffer. Nothing more is sent, so a second
    // FD_READ can come only from the failed receive having re-enabled it.
    ws::test::FailNthCall(CallKind::Recv, 1, ws::WSAECONNRESET);
    char c = 0;
    EXPECT_EQ(ws::recv(accepted, &c, 1, 0), ws::SOCKET_ERROR);
    PumpUntil([&] { return reads() == 2; });
    EXPECT_EQ(reads(), 2);
    EXPECT_EQ(ws::recv(accepted, &c, 1, 0), 1);
    EXPECT_EQ(c, 'z');
    // Events is a local, so the pointer has to go before it does.
    g_events = nullptr;
    DestroyWindow(hwnd);
}
