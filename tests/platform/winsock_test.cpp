// The Winsock function set: the error table, start-up, and the WSAAsyncSelect rules
// against real loopback peers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/Messaging.h"
#include "platform/Winsock.h"
#include "support/Loopback.h"

using namespace lp;
namespace ws = lp::winsock;

namespace {

// One WSAAsyncSelect message taken apart: the socket handle from wParam, the event and the error
// from the two halves of lParam.
struct Note {
    ws::SOCKET s;
    long event;
    int error;
};

// Points at the running fixture's notes; while it is null the procedure discards notifications.
std::vector<Note>* g_notes = nullptr;
constexpr UINT kMsg = WM_USER + 7;

// The low half of lParam is the event and the next 16 bits the error. A refused connect arrives as
// 0x274D0010, giving event 0x10, which is FD_CONNECT, and error 10061.
LRESULT RecorderProc(HWND, UINT msg, WPARAM w, LPARAM l) {
    if (msg == kMsg && g_notes)
        g_notes->push_back(Note{static_cast<ws::SOCKET>(w), static_cast<long>(l & 0xFFFF),
                                static_cast<int>((l >> 16) & 0xFFFF)});
    return 0;
}

// Dispatches until the condition holds or the time is up, and returns the same way for both, so
// each caller's checks must tell them apart. The condition is looked at only between rounds, after
// the queue has been emptied, so more than one notification may have come in by then.
void PumpUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MSG m;
    while (!done() && std::chrono::steady_clock::now() < end) {
        MsgWaitForInput(20);
        while (PeekMessageA(m, 0, 0, 0, PM_REMOVE))
            DispatchMessageA(m);
    }
}

// The condition never holds, so this pumps for the full time. Tests use it to give an unwanted
// extra notification the chance to arrive before counting.
void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

// User plus system time of the whole process, in milliseconds. Read before and after an idle wait,
// it tells sleeping from spinning: a loop that woke constantly for 300 ms would burn well over the
// 100 ms allowed.
double CpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec * 1000.0 + ru.ru_utime.tv_usec / 1000.0 + ru.ru_stime.tv_sec * 1000.0 +
           ru.ru_stime.tv_usec / 1000.0;
}

// A plain blocking listener on a loopback port of the system's choosing, and its address.
struct Listener {
    // Must stay the first member: fd and addr are initialised from it, and members are initialised
    // in order of declaration.
    lp::test::LoopbackListener listener{16};
    int fd = listener.Fd();
    sockaddr_in addr = LoopbackAddress(listener.PortNum());
    // Blocks until a peer connects. The result is a plain descriptor, not a Winsock handle, and
    // the caller has to close it with the system's own close.
    int Accept() { return ::accept(fd, nullptr, nullptr); }

    static sockaddr_in LoopbackAddress(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
};

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws::WSADATA d;
        ASSERT_EQ(ws::WSAStartup(0x0202, &d), 0);
        if (!IsClassRegistered("WinsockTestClass")) RegisterClassA("WinsockTestClass", RecorderProc);
        hwnd = CreateWindowA("WinsockTestClass");
        // Set last, once the window exists, so a start-up that fails an assertion leaves no
        // pointer behind from here.
        g_notes = &notes;
    }
    void TearDown() override {
        // Cleared first, so nothing delivered while the window is torn down is recorded.
        g_notes = nullptr;
        DestroyWindow(hwnd);
        ws::WSACleanup();
    }
    // Keeps the order of arrival, for tests that check sequence as well as number.
    std::vector<long> Events(ws::SOCKET s) const {
        std::vector<long> out;
        for (const Note& n : notes)
            if (n.s == s) out.push_back(n.event);
        return out;
    }
    // Compares for equality, not by mask, because a message reports a single event.
    int Count(ws::SOCKET s, long ev) const {
        int c = 0;
        for (const Note& n : notes)
            c += (n.s == s && n.event == ev);
        return c;
    }
    // Async client connected to the listener, with the accepted peer descriptor.
    ws::SOCKET ConnectClient(Listener& l, int& peer, long mask) {
        ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, ws::INVALID_SOCKET);
        // Selecting before connecting means FD_CONNECT cannot be missed. It also makes the socket
        // non-blocking, which is why WSAEWOULDBLOCK counts as success below.
        EXPECT_EQ(ws::WSAAsyncSelect(s, hwnd, kMsg, mask), 0);
        int r = ws::connect(s, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr);
        EXPECT_TRUE(r == 0 || ws::WSAGetLastError() == ws::WSAEWOULDBLOCK);
        peer = l.Accept();
        // Waits for FD_CONNECT alone. The first FD_WRITE may still be on its way on return, so
        // tests that count it pump for it first. The caller owns both the returned handle and the
        // peer descriptor.
        PumpUntil([&] { return Count(s, ws::FD_CONNECT) > 0; });
        return s;
    }

    HWND hwnd = 0;
    std::vector<Note> notes;
};

// Leaves out FD_ACCEPT, which the listening test selects for itself.
constexpr long kAll = ws::FD_READ | ws::FD_WRITE | ws::FD_CONNECT | ws::FD_CLOSE;

} // namespace

TEST(WinsockErrors, ErrnoTable) {
    // The codes are written as numbers, so a wrong constant in the header cannot hide a wrong
    // mapping. Two pairs share a code: EINPROGRESS is reported as would-block, because a pending
    // connect looks like that in Winsock, and EPIPE as a reset.
    struct Row {
        int err;
        int code;
    } rows[] = {
        {0, 0},
        {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10035},
        {ECONNREFUSED, 10061},
        {ECONNRESET, 10054},
        {ECONNABORTED, 10053},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},
        {EHOSTUNREACH, 10065},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {EINVAL, 10022},
        {EINTR, 10004},
        {EACCES, 10013},
        {EFAULT, 10014},
        {EMFILE, 10024},
        {EALREADY, 10037},
        {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},
        {EAFNOSUPPORT, 10047},
        {ENOBUFS, 10055},
        {EISCONN, 10056},
        {ESHUTDOWN, 10058},
        {EPIPE, 10054},
        {ENOMEM, 8},
        {EXDEV, 10107}, // nothing in Winsock matches: a generic failure, never a wrong number
    };
    for (const Row& r : rows)
        EXPECT_EQ(ws::WinsockErrorFromErrno(r.err), r.code) << "errno " << r.err;
}

// getaddrinfo and gethostbyname report failure through two separate sets of codes. Both have to
// land on the same Winsock numbers, as EAI_AGAIN and TRY_AGAIN both give 11002.
TEST(WinsockErrors, ResolverTables) {
    EXPECT_EQ(ws::WinsockErrorFromResolver(0), 0);
    EXPECT_EQ(ws::WinsockErrorFromResolver(EAI_NONAME), 11001);
    EXPECT_EQ(ws::WinsockErrorFromResolver(EAI_AGAIN), 11002);
    EXPECT_EQ(ws::WinsockErrorFromResolver(EAI_FAIL), 11003);
    EXPECT_EQ(ws::WinsockErrorFromResolver(EAI_NODATA), 11004);
    EXPECT_EQ(ws::WinsockErrorFromResolver(EAI_FAMILY), 10047);
    EXPECT_EQ(ws::WinsockErrorFromResolver(EAI_SERVICE), 10109);
    EXPECT_EQ(ws::WinsockErrorFromHostError(HOST_NOT_FOUND), 11001);
    EXPECT_EQ(ws::WinsockErrorFromHostError(TRY_AGAIN), 11002);
    EXPECT_EQ(ws::WinsockErrorFromHostError(NO_RECOVERY), 11003);
    EXPECT_EQ(ws::WinsockErrorFromHostError(NO_DATA), 11004);
}

// Uses no fixture, because it needs the library not started. It therefore also relies on earlier
// tests in the process having matched each WSAStartup with a WSACleanup.
TEST(WinsockStartup, CallsFailUntilStartedAndVersionIsChecked) {
    EXPECT_EQ(ws::socket(AF_INET, SOCK_STREAM, 0), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
    EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);

    ws::WSADATA d;
    EXPECT_EQ(ws::WSAStartup(0x0000, &d), ws::WSAVERNOTSUPPORTED);
    EXPECT_EQ(ws::test::LastRequestedVersion(), 0);
    // Works for one start only: the same request succeeds further down. Until then the failed
    // start must leave the library unstarted, so socket still refuses.
    ws::test::FailNextStartup(10091);
    EXPECT_EQ(ws::WSAStartup(0x0202, &d), 10091);
    EXPECT_EQ(ws::socket(AF_INET, SOCK_STREAM, 0), ws::INVALID_SOCKET);

    ASSERT_EQ(ws::WSAStartup(0x0202, &d), 0);
    EXPECT_EQ(d.wVersion, 0x0202);
    ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, ws::INVALID_SOCKET);
    EXPECT_EQ(ws::closesocket(s), 0);
    // The handle is dead after the first close, so the second must be refused rather than close
    // whatever now holds that descriptor.
    EXPECT_EQ(ws::closesocket(s), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
    EXPECT_EQ(ws::WSACleanup(), 0);
}

TEST_F(WinsockTest, NamesUnderInvalidFailWithoutAskingTheNameServer) {
    // Covers the bare label, a label below it, mixed case and a trailing dot. Both lookup
    // functions have to give the same host-not-found code.
    for (const char* name : {"invalid", "no-such-host.invalid", "A.B.INVALID.", "x.Invalid"}) {
        ::addrinfo* res = nullptr;
        EXPECT_EQ(ws::getaddrinfo(name, nullptr, nullptr, &res), 11001) << name;
        // A failed lookup must leave no list behind, as nothing here would free it.
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(ws::WSAGetLastError(), 11001);
        EXPECT_EQ(ws::gethostbyname(name), nullptr) << name;
        EXPECT_EQ(ws::WSAGetLastError(), 11001);
    }
    // Only the last label counts.
    ::addrinfo* res = nullptr;
    ASSERT_EQ(ws::getaddrinfo("localhost", nullptr, nullptr, &res), 0);
    ws::freeaddrinfo(res);
    EXPECT_NE(ws::gethostbyname("localhost"), nullptr);
}

TEST_F(WinsockTest, HandlesAreNeverReused) {
    ws::SOCKET a = ws::socket(AF_INET, SOCK_STREAM, 0);
    // Noted while a is open, for comparison: POSIX hands out the lowest free descriptor, so with
    // nothing opened in between b gets the same one.
    int fdA = ws::DescriptorOf(a);
    ws::closesocket(a);
    ws::SOCKET b = ws::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(ws::DescriptorOf(b), fdA); // the system reuses the descriptor at once...
    EXPECT_NE(a, b);                     // ...the handle differs all the same
    // The old handle has to lead nowhere, even though its former descriptor is open again under b.
    EXPECT_EQ(ws::DescriptorOf(a), -1);
    ws::closesocket(b);
}

TEST_F(WinsockTest, ConnectReadWriteCloseFollowWinsockRules) {
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 0; });
    // A new connection reports FD_CONNECT and then, without being asked, FD_WRITE, because there
    // is room to send from the start.
    ASSERT_EQ(Events(s), (std::vector<long>{ws::FD_CONNECT, ws::FD_WRITE}));
    EXPECT_EQ(notes[0].error, 0);

    // Data arrives twice before the owner reads: one FD_READ only.
    ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
    PumpUntil([&] { return Count(s, ws::FD_READ) > 0; });
    ASSERT_EQ(::send(peer, "world", 5, 0), 5);
    // No recv has been made since the first FD_READ, so a second one would be wrong and has this
    // long to appear.
    PumpFor(100);
    EXPECT_EQ(Count(s, ws::FD_READ), 1);

    // A recv that leaves bytes waiting re-enables FD_READ: the rest is reported again.
    char buf[16];
    // Ten bytes are waiting. Taking 3 leaves 7, which bring the second FD_READ; the next recv
    // takes all 7, so no third one follows.
    EXPECT_EQ(ws::recv(s, buf, 3, 0), 3);
    PumpUntil([&] { return Count(s, ws::FD_READ) > 1; });
    EXPECT_EQ(Count(s, ws::FD_READ), 2);
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 7);
    PumpFor(100);
    EXPECT_EQ(Count(s, ws::FD_READ), 2);
    // The socket is empty but still open, so this is would-block, not the 0 that marks the peer's
    // close further down.
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);

    // The peer closes with unread bytes: FD_READ for them, then FD_CLOSE once, and the
    // socket leaves the epoll set (the wait below does not spin).
    ASSERT_EQ(::send(peer, "bye", 3, 0), 3);
    ::close(peer);
    PumpUntil([&] { return Count(s, ws::FD_CLOSE) > 0; });
    PumpFor(100);
    EXPECT_EQ(Count(s, ws::FD_READ), 3);
    EXPECT_EQ(Count(s, ws::FD_CLOSE), 1);
    EXPECT_EQ(notes.back().error, 0);
    double cpu = CpuMs();
    // Unread bytes and the peer's close keep the descriptor readable, so a watch left on it would
    // end this wait at once.
    EXPECT_FALSE(MsgWaitForInput(300));
    EXPECT_LT(CpuMs() - cpu, 100.0);
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 3);
    // After the last bytes a result of 0 means the end of the stream.
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(ws::closesocket(s), 0);
}

TEST_F(WinsockTest, ScatterReceiveFillsBuffersInOrderAndReenablesRead) {
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    char a[4];
    char b[8];
    ws::WSABUF bufs[2] = {{sizeof a, a}, {sizeof b, b}};
    // Starts at a value no receive here produces, so a count left unwritten would show.
    ws::u_long got = 99;
    ws::u_long flags = 0;
    // Nothing there yet.
    EXPECT_EQ(ws::WSARecv(s, bufs, 2, &got, &flags, nullptr, nullptr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);

    ASSERT_EQ(::send(peer, "0123456789ABCDEF", 16, 0), 16);
    PumpUntil([&] { return Count(s, ws::FD_READ) > 0; });
    ASSERT_EQ(ws::WSARecv(s, bufs, 2, &got, &flags, nullptr, nullptr), 0);
    // Of 16 bytes sent the buffers hold 4 + 8 = 12, filled in order. The last 4 stay behind, bring
    // a second FD_READ, and fit the first buffer exactly.
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(std::string(a, 4), "0123");
    EXPECT_EQ(std::string(b, 8), "456789AB");
    // Bytes left behind are reported again, as after recv.
    PumpUntil([&] { return Count(s, ws::FD_READ) > 1; });
    EXPECT_EQ(Count(s, ws::FD_READ), 2);
    ASSERT_EQ(ws::WSARecv(s, bufs, 1, &got, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(a, 4), "CDEF");

    // Only the immediate form is offered; an unknown handle is not a socket.
    int overlapped = 0;
    EXPECT_EQ(ws::WSARecv(s, bufs, 2, &got, &flags, &overlapped, nullptr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    EXPECT_EQ(ws::WSARecv(s, bufs, 0, &got, &flags, nullptr, nullptr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    EXPECT_EQ(ws::WSARecv(s + 100000, bufs, 2, &got, &flags, nullptr, nullptr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);

    ::close(peer);
    PumpUntil([&] { return Count(s, ws::FD_CLOSE) > 0; });
    // The end of the stream is a success with a count of 0, not an error.
    ASSERT_EQ(ws::WSARecv(s, bufs, 2, &got, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ws::closesocket(s), 0);
}

TEST_F(WinsockTest, RefusedConnectGivesOneConnectNotificationAndNoSpin) {
    sockaddr_in addr;
    {
        Listener l; // a port that was free a moment ago and now has no listener
        addr = l.addr;
    }
    ws::SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(ws::WSAAsyncSelect(s, hwnd, kMsg, kAll), 0);
    // With notifications selected, even a refused connect returns would-block at first; the
    // refusal itself arrives as the error in FD_CONNECT.
    EXPECT_EQ(ws::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
    PumpUntil([&] { return !notes.empty(); });
    PumpFor(100);
    // All the events in kAll were asked for, but a connection that never came about must give
    // neither FD_WRITE nor FD_CLOSE.
    ASSERT_EQ(Events(s), std::vector<long>{ws::FD_CONNECT});
    EXPECT_EQ(notes[0].error, ws::WSAECONNREFUSED);
    double cpu = CpuMs();
    EXPECT_FALSE(MsgWaitForInput(300));
    EXPECT_LT(CpuMs() - cpu, 100.0);
    ws::closesocket(s);
}

TEST_F(WinsockTest, WriteNotificationComesOnceRoomFreesUp) {
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 0; });
    std::vector<char> block(65536, 'x');
    long total = 0;
    // Sends until the system's buffers are full. A send may take part of a block, so total adds up
    // what was accepted. The would-block at the end is what makes a later FD_WRITE due.
    for (;;) {
        int n = ws::send(s, block.data(), static_cast<int>(block.size()), 0);
        if (n == ws::SOCKET_ERROR) {
            ASSERT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
            break;
        }
        total += n;
    }
    PumpFor(100);
    EXPECT_EQ(Count(s, ws::FD_WRITE), 1); // nothing while the peer does not read
    std::vector<char> sink(1 << 20);
    long got = 0;
    // Reads just what was sent. The peer is blocking, so asking for more would hang.
    while (got < total)
        got += ::recv(peer, sink.data(), sink.size(), 0);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 1; });
    PumpFor(50);
    // Reading frees room many times over, but one blocked send earns one notification.
    EXPECT_EQ(Count(s, ws::FD_WRITE), 2);
    ::close(peer);
    ws::closesocket(s);
}

// The peer's close ends the reading side only: a send that would block still gets its
// FD_WRITE when a half-closed peer reads, and when the peer resets (the send then reports
// the reset). FD_CLOSE stays single and the socket does not spin afterwards.
TEST_F(WinsockTest, WriteNotificationStillComesAfterThePeersClose) {
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 0; });
    std::vector<char> block(65536, 'x');
    // Fills the buffers and returns the bytes accepted, leaving the socket on a send that would
    // block, so each call sets up one more FD_WRITE.
    auto fill = [&] {
        long total = 0;
        for (;;) {
            int n = ws::send(s, block.data(), static_cast<int>(block.size()), 0);
            if (n == ws::SOCKET_ERROR) {
                EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
                return total;
            }
            total += n;
        }
    };
    const long total = fill();
    ::shutdown(peer, SHUT_WR);
    PumpUntil([&] { return Count(s, ws::FD_CLOSE) > 0; });
    PumpFor(100);
    ASSERT_EQ(Count(s, ws::FD_CLOSE), 1);
    // The close must not bring an FD_WRITE of its own: the peer has read nothing, so there is
    // still no room.
    EXPECT_EQ(Count(s, ws::FD_WRITE), 1);

    std::vector<char> sink(1 << 20);
    long got = 0;
    while (got < total)
        got += ::recv(peer, sink.data(), sink.size(), 0);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 1; });
    EXPECT_EQ(Count(s, ws::FD_WRITE), 2);

    // Blocks the socket a second time. The count is not needed, since the peer reads no more and
    // resets instead.
    fill();
    // Lingering for zero seconds makes close drop the connection with a reset instead of an
    // orderly end.
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(peer);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 2; });
    PumpFor(100);
    EXPECT_EQ(Count(s, ws::FD_WRITE), 3);
    EXPECT_EQ(Count(s, ws::FD_CLOSE), 1);
    // The third FD_WRITE promised no room, just that a send would no longer block; trying it is
    // how the program learns of the reset.
    EXPECT_EQ(ws::send(s, block.data(), 10, 0), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
    double cpu = CpuMs();
    EXPECT_FALSE(MsgWaitForInput(300));
    EXPECT_LT(CpuMs() - cpu, 100.0);
    ws::closesocket(s);
}

TEST_F(WinsockTest, MaskZeroStopsAllAndReselectReportsWhatIsPending) {
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    PumpUntil([&] { return Count(s, ws::FD_WRITE) > 0; });
    ASSERT_EQ(ws::WSAAsyncSelect(s, hwnd, kMsg, 0), 0);
    ::send(peer, "data", 4, 0);
    ::shutdown(peer, SHUT_WR);
    PumpFor(150);
    // The two are the FD_CONNECT and FD_WRITE from before the mask was cleared. The data and the
    // close that came since must add nothing.
    EXPECT_EQ(notes.size(), 2u);
    // Selecting again has to look at the present state of the socket: the bytes and the close
    // arrived while nothing was selected, and no new traffic will announce them.
    ASSERT_EQ(ws::WSAAsyncSelect(s, hwnd, kMsg, kAll), 0);
    PumpUntil([&] { return Count(s, ws::FD_CLOSE) > 0; });
    EXPECT_EQ(Count(s, ws::FD_READ), 1);
    EXPECT_EQ(Count(s, ws::FD_WRITE), 2); // room to send is re-reported too
    EXPECT_EQ(Count(s, ws::FD_CLOSE), 1);
    ::close(peer);
    ws::closesocket(s);
}

TEST_F(WinsockTest, ResetGivesCloseWithError) {
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    // Zero linger time turns the close into a reset, so FD_CLOSE carries an error where an orderly
    // close carries 0.
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(peer);
    PumpUntil([&] { return Count(s, ws::FD_CLOSE) > 0; });
    ASSERT_EQ(Count(s, ws::FD_CLOSE), 1);
    EXPECT_EQ(notes.back().error, ws::WSAECONNRESET);
    ws::closesocket(s);
}

TEST_F(WinsockTest, AcceptIsReportedOnceUntilAccepted) {
    ws::SOCKET ls = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(ws::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    ws::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(ws::listen(ls, 5), 0);
    ASSERT_EQ(ws::WSAAsyncSelect(ls, hwnd, kMsg, ws::FD_ACCEPT | ws::FD_CLOSE), 0);
    int c1 = ::socket(AF_INET, SOCK_STREAM, 0);
    int c2 = ::socket(AF_INET, SOCK_STREAM, 0);
    // Both connects finish against the backlog, so two connections are waiting before the first
    // accept.
    ASSERT_EQ(::connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    PumpUntil([&] { return Count(ls, ws::FD_ACCEPT) > 0; });
    PumpFor(100);
    EXPECT_EQ(Count(ls, ws::FD_ACCEPT), 1);
    // Accepting re-enables the notification, and with the second connection still queued FD_ACCEPT
    // comes again.
    ws::SOCKET a1 = ws::accept(ls, nullptr, nullptr);
    ASSERT_NE(a1, ws::INVALID_SOCKET);
    PumpUntil([&] { return Count(ls, ws::FD_ACCEPT) > 1; });
    EXPECT_EQ(Count(ls, ws::FD_ACCEPT), 2);
    ws::SOCKET a2 = ws::accept(ls, nullptr, nullptr);
    ASSERT_NE(a2, ws::INVALID_SOCKET);
    ::close(c1);
    ::close(c2);
    ws::closesocket(a1);
    ws::closesocket(a2);
    ws::closesocket(ls);
}

TEST_F(WinsockTest, StaleFdReuseDoesNotReachNewSocket) {
    // A socket closed with a notification still queued; a new socket gets the same
    // descriptor: the queued message carries the old handle, which no longer exists.
    Listener l;
    int peer = -1;
    ws::SOCKET s = ConnectClient(l, peer, kAll);
    // Closed without pumping first, so the FD_WRITE that follows a connect may still be queued or
    // due.
    ws::closesocket(s);
    ws::SOCKET t = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    PumpFor(50);
    // No notifications were ever selected for t, so a note bearing its handle could only be one
    // meant for s.
    for (const Note& n : notes)
        EXPECT_NE(n.s, t);
    EXPECT_NE(s, t);
    ::close(peer);
    ws::closesocket(t);
}
