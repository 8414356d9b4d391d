/*
 * Offers the Winsock calls on top of Linux sockets and epoll. Each open socket has an entry in a
 * table guarded by g_mu, and a small lock-free copy of it serves the send and receive paths.
 * WSAAsyncSelect stores a window, a message and an event mask; Apply turns the entry's state into
 * an epoll registration, and the reactor turns readiness into posted messages. A posted
 * notification stays off until the matching call (recv, accept, a send that fell short) enables it
 * again. System errors are translated to Winsock codes and kept per thread, and socket calls fail
 * until WSAStartup has succeeded.
 */
#include "platform/Winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lp::winsock {

namespace {

// ------------------------------------------------------------------ error state

thread_local int t_lastError = 0;

// Returns SOCKET_ERROR so that a caller can store the code and leave in one statement. Functions
// that return a SOCKET call it for the stored code and return INVALID_SOCKET themselves.
int Fail(int code) {
    t_lastError = code;
    return SOCKET_ERROR;
}

// Reads errno, so it has to come directly after the failing system call, before another call can
// overwrite it.
int FailErrno() {
    return Fail(WinsockErrorFromErrno(errno));
}

// Successful start-ups not yet matched by a clean-up. The two call counters below also count the
// calls that fail.
std::atomic<int> g_startups{0};
std::atomic<int> g_startupCalls{0};
std::atomic<int> g_cleanupCalls{0};
std::atomic<int> g_injectedStartupError{0};
std::atomic<WORD> g_lastVersion{0};

// Failures injected by tests, per call kind: the count at which the next one fires (0: none).
constexpr int kKinds = test::CallKindCount;
std::atomic<int> g_callCounts[kKinds];
std::atomic<int> g_failAt[kKinds];
std::atomic<int> g_failCode[kKinds];
std::atomic<int> g_injected{0};

// Counts the call; the injected error when this call is the one to fail, else 0.
int InjectedFailure(test::CallKind kind) {
    // The counter gives each call of a kind its own number, starting at 1, even when several
    // threads call at once.
    const auto k = static_cast<std::size_t>(kind);
    const int n = g_callCounts[k].fetch_add(1, std::memory_order_relaxed) + 1;
    int at = n;
    // The exchange to 0 makes an armed failure fire once. With 3 calls already made,
    // FailNthCall(kind, 2, code) stores 5: call 4 passes, call 5 fails with the code, and call 6
    // passes again.
    if (g_failAt[k].load(std::memory_order_relaxed) != n || !g_failAt[k].compare_exchange_strong(at, 0))
        return 0;
    g_injected.fetch_add(1);
    return g_failCode[k].load();
}

// The gate at the head of the socket calls. It stores the error itself, so a caller just returns
// its own failure value.
bool Started() {
    if (g_startups.load(std::memory_order_acquire) > 0) return true;
    t_lastError = WSANOTINITIALISED;
    return false;
}

// ------------------------------------------------------------------ handle table

enum class SockState : std::uint8_t {
    // DesiredEvents and OnFdReady both switch on this state, so a new value needs a case in each.
    Unconnected, // stream socket neither connected nor listening
    Connecting,
    Connected,
    Listening,
    Failed,  // the connect attempt failed
    Datagram // always readable/writable as far as notifications go
};

// One open socket. Guarded by g_mu.
struct Entry {
    // Serial number in the upper 32 bits, descriptor in the lower 32. Look-ups compare the whole
    // value, so an old handle does not match a later socket that got the same descriptor number.
    SOCKET handle = INVALID_SOCKET;
    int fd = -1;
    bool stream = true;
    SockState state = SockState::Unconnected;
    // Mirrors O_NONBLOCK as set through ioctlsocket or WSAAsyncSelect. connect and closesocket
    // choose their behaviour by it.
    bool nonBlocking = false;
    bool sendShut = false; // shutdown(SD_SEND) was called: a broken send reads as WSAESHUTDOWN
    // WSAAsyncSelect registration.
    HWND hwnd = 0;
    UINT msg = 0;
    // The FD_ events the window asked for. 0 means no registration: nothing is watched and nothing
    // is posted.
    long mask = 0;
    // Re-enabling state of the notifications.
    bool readPosted = false;   // FD_READ posted, waiting for recv
    bool acceptPosted = false; // FD_ACCEPT posted, waiting for accept
    bool writeArmed = false;   // FD_WRITE wanted once the socket is writable
    // Set once the hang-up was handled, and cleared by a new WSAAsyncSelect. From then on the
    // reactor posts no FD_READ for this socket, just an FD_WRITE that is still armed.
    bool closeReported = false;
    std::uint32_t watched = 0; // epoll events registered; 0: not in the epoll set
};

// Guards the table, its entries, g_serial and g_open, and serialises the writers of the slots. It
// is not recursive: helpers that lock it (ArmWrite, ReadDone, SendError) must be called without
// it.
std::mutex g_mu;
// The entries are held by pointer, so an Entry* stays valid when the vector grows.
std::vector<std::unique_ptr<Entry>> g_table; // indexed by descriptor

// What the send and receive paths need, readable without g_mu so that the threads of
// different sockets do not meet on one lock: the live handle of each descriptor and
// whether an FD_READ waits for its recv. Written under g_mu; chunks are never freed.
struct Slot {
    std::atomic<SOCKET> handle{INVALID_SOCKET};
    std::atomic<bool> readPosted{false};
};
// Two levels, so that memory is spent just on the ranges of descriptors in use: 4096 chunks of
// 4096 slots cover descriptors 0 to 16777215.
constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kMaxChunks = 4096;
std::atomic<Slot*> g_slots[kMaxChunks];

// Needs no lock. Descriptor 5000, for example, is slot 904 of chunk 1. The acquire load pairs with
// the release store in CreateSlot, so whoever sees the chunk also sees its slots constructed. Null
// means out of range or a chunk not yet made.
Slot* SlotOf(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= kChunkSize * kMaxChunks) return nullptr;
    Slot* chunk = g_slots[static_cast<std::size_t>(fd) / kChunkSize].load(std::memory_order_acquire);
    return chunk ? &chunk[static_cast<std::size_t>(fd) % kChunkSize] : nullptr;
}

// Under g_mu.
Slot* CreateSlot(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= kChunkSize * kMaxChunks) return nullptr;
    std::atomic<Slot*>& c = g_slots[static_cast<std::size_t>(fd) / kChunkSize];
    // g_mu keeps two threads from making the same chunk. The pointer is published after the slots
    // are constructed, because readers do not take the lock.
    if (!c.load()) c.store(new Slot[kChunkSize], std::memory_order_release);
    return SlotOf(fd);
}

void SetReadPosted(Entry& e, bool v);
// Raised before use, so the first handle carries serial 1.
std::uint64_t g_serial = 0;
std::size_t g_open = 0;

// Call under g_mu, and use the result no longer than the lock is held: closesocket destroys the
// entry. Null for a closed handle, also when its descriptor number has been given to another
// socket.
Entry* Find(SOCKET s) {
    if (s == INVALID_SOCKET) return nullptr;
    int fd = static_cast<int>(static_cast<std::uint64_t>(s) & 0xFFFFFFFFu);
    // The lower 32 bits of an arbitrary value may come out negative as an int, hence the first
    // test.
    if (fd < 0 || static_cast<std::size_t>(fd) >= g_table.size()) return nullptr;
    Entry* e = g_table[fd].get();
    return e && e->handle == s ? e : nullptr;
}

// Call under g_mu with a descriptor that was just opened; from here on closesocket is what closes
// it.
Entry* AddEntry(int fd, bool stream, SockState state) {
    // The spare 64 places save a resize for each new socket: descriptor 10 on an empty table makes
    // room for 0 to 73.
    if (static_cast<std::size_t>(fd) >= g_table.size()) g_table.resize(static_cast<std::size_t>(fd) + 64);
    auto e = std::make_unique<Entry>();
    e->fd = fd;
    e->stream = stream;
    // For a socket that is not a stream the state argument is ignored.
    e->state = stream ? state : SockState::Datagram;
    // Serial 3 and descriptor 7 give 0x300000007. The cast to an unsigned 32-bit value keeps the
    // descriptor out of the serial's half.
    e->handle = static_cast<SOCKET>((++g_serial << 32) | static_cast<std::uint32_t>(fd));
    Entry* p = e.get();
    g_table[fd] = std::move(e);
    ++g_open;
    if (Slot* slot = CreateSlot(fd)) {
        // Cleared before the handle is published, so a thread that already sees the new handle
        // cannot read the flag left by the descriptor's previous socket.
        slot->readPosted.store(false);
        slot->handle.store(p->handle, std::memory_order_release);
    }
    return p;
}

// Call under g_mu. Change the flag through this function: a direct write to the entry would leave
// the slot's copy behind, and a recv would then miss that it has to re-enable FD_READ.
void SetReadPosted(Entry& e, bool v) {
    e.readPosted = v;
    if (Slot* slot = SlotOf(e.fd)) slot->readPosted.store(v, std::memory_order_release);
}

// ------------------------------------------------------------------ reactor

std::uint32_t DesiredEvents(const Entry& e) {
    // Computes the wanted epoll events from the entry alone and changes nothing; Apply compares
    // the result with what is registered. 0 means that the socket should not be in the epoll set.
    if (e.mask == 0 || e.hwnd == 0) return 0;
    switch (e.state) {
    case SockState::Unconnected:
    case SockState::Failed:
        return 0;
    case SockState::Connecting:
        // The end of a connection attempt shows as writable. Errors and hang-ups are reported by
        // epoll without being asked for.
        return std::uint32_t(EPOLLOUT);
    case SockState::Listening:
        // Level-triggered: a waiting connection would be reported again and again, so the interest
        // is dropped while an FD_ACCEPT is outstanding and returns when accept clears the flag.
        return (e.mask & FD_ACCEPT) && !e.acceptPosted ? std::uint32_t(EPOLLIN) : 0u;
    case SockState::Connected:
        // A connected stream socket stays registered for everything, edge-triggered, from
        // its connection to its close: the re-enabling rules live in the entry's flags and
        // cost no epoll change per notification. Where a flag is cleared while the condition
        // may already hold (recv re-enabling FD_READ, a new registration), Apply re-checks
        // the present state. Edges also end in one FD_CLOSE rather than a hang-up that
        // keeps reporting, and a send that would block still gets FD_WRITE after FD_CLOSE
        // (the peer may have closed just its own side; after a reset the send reports it).
        return std::uint32_t(EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    case SockState::Datagram:
        break;
    }
    // Datagram sockets are level-triggered too, so each event is asked for just while its
    // notification is due. After an FD_READ was posted, EPOLLIN is left out until the next
    // receive.
    std::uint32_t ev = 0;
    if ((e.mask & FD_READ) && !e.readPosted) ev |= EPOLLIN;
    if ((e.mask & FD_WRITE) && e.writeArmed) ev |= EPOLLOUT;
    return ev;
}

// Has to name the same state for which DesiredEvents sets EPOLLET: ReadDone relies on it to choose
// between a new registration and a re-check.
bool EdgeTriggered(const Entry& e) {
    return e.state == SockState::Connected;
}

class Reactor final : public FdWatcher {
public:
    void OnFdReady(int fd, std::uint32_t events) override;
};
// Holds no state of its own; the descriptor passed to OnFdReady selects the entry, so one object
// serves all sockets.
Reactor g_reactor;

// Brings the epoll registration in line with the entry's state; with recheck, an unchanged
// registration is renewed so that what is already true is reported (edge-triggered
// entries). Called under g_mu.
void Apply(Entry& e, bool recheck = false) {
    std::uint32_t want = DesiredEvents(e);
    // Most state changes on a connected socket end here, because its wanted events stay the same.
    // A recheck passes this test with equal events, but not when nothing is wanted.
    if (want == e.watched && !(recheck && want != 0)) return;
    if (want == 0) {
        UnwatchFd(e.fd);
        e.watched = 0;
        return;
    }
    // A registration that failed is recorded as none, so the next Apply that wants events tries
    // again.
    if (WatchFd(e.hwnd, e.fd, want, &g_reactor))
        e.watched = want;
    else
        e.watched = 0;
}

// Events outside the mask are dropped here, so callers need not test the mask first. The event
// goes into the low 16 bits of the LPARAM and the error into the high 16: error 0x274D with event
// 0x10 gives 0x274D0010.
void Post(const Entry& e, long event, int error) {
    if (!(e.mask & event)) return;
    PostMessageA(e.hwnd, e.msg, static_cast<WPARAM>(e.handle),
                 static_cast<LPARAM>((static_cast<std::uint32_t>(error & 0xFFFF) << 16) |
                                     static_cast<std::uint32_t>(event)));
}

// Returns the socket's pending error as a Winsock code, 0 if there is none. Reading SO_ERROR also
// clears it, so the value must be used at once; a second call would find 0.
int SocketErrorOption(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return WinsockErrorFromErrno(errno);
    return err == 0 ? 0 : WinsockErrorFromErrno(err);
}

// Takes g_mu itself. It looks the entry up by descriptor and works from the entry's present state,
// not from the state at the time of registration.
void Reactor::OnFdReady(int fd, std::uint32_t events) {
    std::lock_guard lk(g_mu);
    if (fd < 0 || static_cast<std::size_t>(fd) >= g_table.size()) return;
    Entry* e = g_table[fd].get();
    // An event may arrive for a socket that has been closed or unregistered in the meantime; it is
    // dropped.
    if (!e || e->watched == 0) return;
    // No event bits marks the re-check that ReadDone requested, not a report from epoll.
    if (events == 0) {
        // The asked re-check after a recv: FD_READ for bytes still waiting.
        if (EdgeTriggered(*e) && (e->mask & FD_READ) && !e->readPosted && !e->closeReported) {
            int n = 0;
            // The byte count decides, so a read that emptied the socket brings no FD_READ without
            // data.
            if (::ioctl(fd, FIONREAD, &n) == 0 && n > 0) {
                // The flag goes up with the post, so that more arriving data brings no second
                // FD_READ before a recv.
                SetReadPosted(*e, true);
                Post(*e, FD_READ, 0);
            }
        }
        return;
    }
    const bool hangUp = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    switch (e->state) {
    case SockState::Connecting: {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) break;
        // SO_ERROR tells success from failure, as both make the socket writable.
        int err = SocketErrorOption(fd);
        // An error or hang-up without a stored code still means that the attempt failed.
        if (err == 0 && (events & (EPOLLERR | EPOLLHUP))) err = WSAECONNREFUSED;
        if (err != 0) {
            // A failed socket wants no events, so the Apply at the end takes it out of the epoll
            // set.
            e->state = SockState::Failed;
            Post(*e, FD_CONNECT, err);
        } else {
            // The Apply at the end then replaces the single EPOLLOUT by the full edge-triggered
            // set.
            e->state = SockState::Connected;
            Post(*e, FD_CONNECT, 0);
            // Writable already: FD_WRITE follows the connect at once.
            e->writeArmed = false;
            Post(*e, FD_WRITE, 0);
        }
        break;
    }
    case SockState::Listening:
        if ((events & EPOLLIN) && !e->acceptPosted) {
            // With the flag up, the Apply below withdraws EPOLLIN until accept has been called.
            e->acceptPosted = true;
            Post(*e, FD_ACCEPT, 0);
        }
        break;
    case SockState::Connected:
    case SockState::Datagram: {
        if (!e->stream) {
            // A datagram socket has no close; a pending error (ICMP) is just cleared.
            if (events & EPOLLERR) SocketErrorOption(fd);
        }
        if (e->closeReported) {
            // Hang-up and error are reported whatever the interest: they end the wait too.
            if (e->writeArmed && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                e->writeArmed = false;
                Post(*e, FD_WRITE, 0);
            }
            break;
        }
        if ((events & EPOLLIN) && (e->mask & FD_READ) && !e->readPosted) {
            // With the peer gone, readable may only mean end of stream: FD_READ is for
            // bytes still waiting, the close has its own notification.
            bool data = true;
            // The extra system call is made just when the peer is going away. If it sent 100 bytes
            // and closed, the count is 100 and both FD_READ and FD_CLOSE are posted; if it closed
            // with nothing waiting, the count is 0 and FD_READ is left out.
            if (e->stream && hangUp) {
                int n = 0;
                data = ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
            }
            if (data) {
                SetReadPosted(*e, true);
                Post(*e, FD_READ, 0);
            }
        }
        if ((events & EPOLLOUT) && e->writeArmed) {
            e->writeArmed = false;
            Post(*e, FD_WRITE, 0);
        }
        // Comes after the FD_READ above, so that the window gets the two in that order. No FD_READ
        // follows the close, so whoever handles FD_CLOSE has to read what is left.
        if (e->stream && hangUp) {
            e->closeReported = true;
            Post(*e, FD_CLOSE, SocketErrorOption(fd));
        }
        break;
    }
    case SockState::Unconnected:
    case SockState::Failed:
        break;
    }
    // The cases leave by break to reach this line: the flags and states changed above decide which
    // events are still wanted.
    Apply(*e);
}

// ------------------------------------------------------------------ per-thread results

struct HostResult {
    // The names and addresses in h point into buf. A result therefore lasts until the same
    // thread's next gethostbyname or gethostbyaddr, which reuse both.
    hostent h{};
    std::vector<char> buf = std::vector<char>(8192);
};
thread_local HostResult t_host;
thread_local servent t_serv;
thread_local protoent t_proto;
thread_local char t_servBuf[4096];
thread_local char t_protoBuf[4096];
thread_local char t_ntoa[INET_ADDRSTRLEN];

} // namespace

// ------------------------------------------------------------------ error tables

int WinsockErrorFromErrno(int err) {
    // Several system codes may share one Winsock code, so the mapping cannot be reversed. A code
    // without a case becomes WSASYSCALLFAILURE.
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EPERM:
    case EACCES:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EWOULDBLOCK:
        return WSAEWOULDBLOCK; // EAGAIN is the same value on Linux
    case EINPROGRESS:
        return WSAEWOULDBLOCK; // a non-blocking connect under way
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET; // EPIPE: the connection can no longer carry data
    case ENOBUFS:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    case ENOMEM:
        return WSA_NOT_ENOUGH_MEMORY;
    default:
        return WSASYSCALLFAILURE;
    }
}

int WinsockErrorFromResolver(int eaiCode) {
    switch (eaiCode) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
#ifdef EAI_NODATA
    // Not every C library defines this code and the next, hence the conditions. Both mean that the
    // name exists without an address of the kind asked for.
    case EAI_NODATA:
        return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
#endif
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    case EAI_MEMORY:
        return WSA_NOT_ENOUGH_MEMORY;
    case EAI_OVERFLOW:
        return WSAEFAULT;
    case EAI_SYSTEM:
        // The real cause is in errno here, so this function too must be called directly after the
        // failed look-up.
        return WinsockErrorFromErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

int WinsockErrorFromHostError(int hErrno) {
    // For the older gethostby calls, which report through an h_errno value instead of an EAI_
    // code.
    switch (hErrno) {
    case 0:
        return 0;
    case HOST_NOT_FOUND:
        return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
        return WSATRY_AGAIN;
    case NO_RECOVERY:
        return WSANO_RECOVERY;
    case NO_DATA:
        return WSANO_DATA;
    default:
        return WSANO_RECOVERY;
    }
}

// ------------------------------------------------------------------ start-up

int WSAStartup(WORD versionRequested, WSADATA* data) {
    g_startupCalls.fetch_add(1);
    g_lastVersion = versionRequested;
    // The exchange uses the injected error up, so the next start-up succeeds again. Failures are
    // returned directly and leave the thread's last error alone, and they do not raise g_startups.
    if (int injected = g_injectedStartupError.exchange(0); injected != 0) return injected;
    // The major version is in the low byte and the minor in the high byte: 0x0101 is 1.1. Major 0
    // is refused.
    if ((versionRequested & 0xFF) == 0) return WSAVERNOTSUPPORTED;
    if (data) {
        *data = WSADATA{};
        // The highest version offered is 2.2.
        const int major = versionRequested & 0xFF;
        const int minor = (versionRequested >> 8) & 0xFF;
        // A request above 2.2 gets 2.2, while a lower one is granted as asked: 0x0003 (version
        // 3.0) gives 0x0202, and 0x0101 stays 0x0101.
        data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? WORD(0x0202) : versionRequested;
        data->wHighVersion = 0x0202;
        // The structure was zeroed and the last byte is not written, so the text stays terminated.
        std::strncpy(data->szDescription, "POSIX sockets", sizeof data->szDescription - 1);
        std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
    }
    g_startups.fetch_add(1, std::memory_order_release);
    return 0;
}

int WSACleanup() {
    g_cleanupCalls.fetch_add(1);
    int n = g_startups.load();
    // Lowers the count only from a positive value, so clean-ups running at once cannot take it
    // below 0. A failed exchange reloads n, and the loop tests it again.
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) return Fail(WSANOTINITIALISED);
    return 0;
}

// Successful calls do not reset the value, so it has a meaning only directly after a call that
// reported failure.
int WSAGetLastError() {
    return t_lastError;
}
void WSASetLastError(int code) {
    t_lastError = code;
}

namespace test {
void FailNextStartup(int code) {
    g_injectedStartupError = code;
}
int StartupCalls() {
    return g_startupCalls.load();
}
int CleanupCalls() {
    return g_cleanupCalls.load();
}
WORD LastRequestedVersion() {
    return g_lastVersion.load();
}

const char* CallKindName(CallKind kind) {
    switch (kind) {
    case CallKind::Connect:
        return "connect";
    case CallKind::Send:
        return "send";
    case CallKind::Recv:
        return "recv";
    case CallKind::ScatterRecv:
        return "WSARecv";
    case CallKind::Accept:
        return "accept";
    case CallKind::Resolve:
        return "resolve";
    }
    return "?";
}

int CallCount(CallKind kind) {
    return g_callCounts[static_cast<std::size_t>(kind)].load();
}

void FailNthCall(CallKind kind, int nth, int code) {
    const auto k = static_cast<std::size_t>(kind);
    // Disarmed first, and armed last after the code is in place, so a call running meanwhile does
    // not fire with the wrong code. A count of 0 or less just disarms.
    g_failAt[k].store(0);
    if (nth <= 0) return;
    g_failCode[k].store(code);
    // Counted from now on: after 5 calls, nth 1 makes the sixth fail.
    g_failAt[k].store(g_callCounts[k].load() + nth);
}

void ClearCallFailures() {
    // The call counts stay as they are, because FailNthCall adds to them.
    for (auto& at : g_failAt)
        at.store(0);
}

int InjectedFailures() {
    return g_injected.load();
}
} // namespace test

// ------------------------------------------------------------------ sockets

SOCKET socket(int af, int type, int protocol) {
    if (!Started()) return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    std::lock_guard lk(g_mu);
    // Types other than SOCK_STREAM are handled as datagram sockets: no connection states and no
    // FD_CLOSE.
    return AddEntry(fd, type == SOCK_STREAM, SockState::Unconnected)->handle;
}

// Holds g_mu from the look-up to the system's close. A refused close changes nothing, so the
// handle stays valid and the caller can try again later.
int closesocket(SOCKET s) {
    if (!Started()) return SOCKET_ERROR;
    int fd;
    {
        std::lock_guard lk(g_mu);
        Entry* e = Find(s);
        if (!e) return Fail(WSAENOTSOCK);
        fd = e->fd;
        // A non-blocking socket that lingers with a timeout does not block its thread:
        // while unsent data waits, the close is refused as would-block, as on Windows.
        if (e->nonBlocking && e->stream) {
            linger l{};
            socklen_t len = sizeof l;
            int queued = 0;
            // Linger has to be on with a timeout above 0, and bytes must still be queued. A
            // timeout of 0 asks for an abrupt close, which has nothing to wait for.
            if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff && l.l_linger > 0 &&
                ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
                return Fail(WSAEWOULDBLOCK);
        }
        if (e->watched) UnwatchFd(fd);
        // The lock-free look-up must stop finding the handle before its descriptor is closed, or a
        // send could still start on it.
        if (Slot* slot = SlotOf(fd)) slot->handle.store(INVALID_SOCKET, std::memory_order_release);
        g_table[fd].reset();
        --g_open;
        // Closed under the lock, so that the descriptor number cannot be handed to a new
        // socket before its entry is gone.
        ::close(fd);
    }
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (!Started()) return SOCKET_ERROR;
    int fd;
    {
        std::lock_guard lk(g_mu);
        Entry* e = Find(s);
        if (!e) return Fail(WSAENOTSOCK);
        fd = e->fd;
        // Recorded before the system call, so that a send which breaks because of this shutdown
        // already finds the flag in SendError.
        if (how == SD_SEND || how == SD_BOTH) e->sendShut = true;
    }
    if (::shutdown(fd, how) != 0) return FailErrno();
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (::bind(fd, name, static_cast<socklen_t>(nameLen)) != 0) return FailErrno();
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!Started()) return SOCKET_ERROR;
    std::lock_guard lk(g_mu);
    Entry* e = Find(s);
    if (!e) return Fail(WSAENOTSOCK);
    if (::listen(e->fd, backlog) != 0) return FailErrno();
    // The state changes only after the system accepted the call. If WSAAsyncSelect came first, the
    // Apply below is what starts the watch for connections.
    e->state = SockState::Listening;
    e->acceptPosted = false;
    Apply(*e);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen) {
    if (!Started()) return INVALID_SOCKET;
    int fd = DescriptorOf(s);
    if (fd < 0) {
        Fail(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    socklen_t len = addrLen ? static_cast<socklen_t>(*addrLen) : 0;
    const int injected = InjectedFailure(test::CallKind::Accept);
    // Runs without g_mu: on a blocking socket it may wait for long, and the other sockets must go
    // on working.
    int nfd = injected ? -1 : ::accept4(fd, addr, addr ? &len : nullptr, SOCK_CLOEXEC);
    // Saved at once, because the lock and Apply below may change errno.
    int err = errno;
    std::lock_guard lk(g_mu);
    // Looked up again, as the socket may have been closed during the wait. FD_ACCEPT is re-enabled
    // after a failed accept too; otherwise it would stay off.
    if (Entry* e = Find(s); e && e->acceptPosted) {
        e->acceptPosted = false; // accept re-enables FD_ACCEPT
        Apply(*e);
    }
    if (nfd < 0) {
        Fail(injected ? injected : WinsockErrorFromErrno(err));
        return INVALID_SOCKET;
    }
    if (addrLen) *addrLen = static_cast<int>(len);
    // The new socket starts with a fresh entry: connected, in blocking mode and without a window,
    // whatever the listening socket had.
    return AddEntry(nfd, true, SockState::Connected)->handle;
}

int connect(SOCKET s, const sockaddr* name, int nameLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (const int injected = InjectedFailure(test::CallKind::Connect)) return Fail(injected);
    // Made without g_mu, since a blocking connect may take long; the entry is therefore looked up
    // afterwards.
    int r = ::connect(fd, name, static_cast<socklen_t>(nameLen));
    int err = r == 0 ? 0 : errno;
    std::lock_guard lk(g_mu);
    Entry* e = Find(s);
    if (!e) return Fail(WSAENOTSOCK);
    // On a datagram socket connect only sets the peer's address, so there is no state to change
    // and nothing to post.
    if (!e->stream) {
        if (r != 0) return Fail(WinsockErrorFromErrno(err));
        return 0;
    }
    if (r == 0) {
        e->state = SockState::Connected;
        // Connected at once: no epoll event will report it, so both notifications are posted here,
        // in the order the reactor uses.
        if (e->mask) {
            Post(*e, FD_CONNECT, 0);
            Post(*e, FD_WRITE, 0);
        }
        Apply(*e);
        return 0;
    }
    if (err == EINPROGRESS) {
        // Apply starts to watch for EPOLLOUT, and OnFdReady later posts FD_CONNECT with the
        // result. Until then the caller sees WSAEWOULDBLOCK.
        e->state = SockState::Connecting;
        Apply(*e);
        return Fail(WSAEWOULDBLOCK);
    }
    if (err == ECONNREFUSED && e->nonBlocking) {
        // A refusal known at once still arrives the Winsock way: as FD_CONNECT later.
        e->state = SockState::Failed;
        Post(*e, FD_CONNECT, WSAECONNREFUSED);
        Apply(*e);
        return Fail(WSAEWOULDBLOCK);
    }
    // Other errors leave the state alone: a second connect during an attempt returns WSAEALREADY,
    // and the attempt goes on.
    return Fail(WinsockErrorFromErrno(err));
}

namespace {
// After a send the OS did not take whole, FD_WRITE is wanted when room frees up.
void ArmWrite(SOCKET s) {
    std::lock_guard lk(g_mu);
    Entry* e = Find(s);
    if (!e || e->writeArmed) return;
    e->writeArmed = true;
    // Adds EPOLLOUT for a datagram socket. A connected one has it registered already, so there the
    // flag alone lets the next event through.
    Apply(*e);
}

// A send failing by injection, with the Winsock error itself.
int InjectedSendError(SOCKET s, int code) {
    // An injected would-block arms FD_WRITE as a real one does.
    if (code == WSAEWOULDBLOCK) ArmWrite(s);
    return Fail(code);
}

int SendError(SOCKET s, int err) {
    if (err == EWOULDBLOCK) {
        ArmWrite(s);
        return Fail(WSAEWOULDBLOCK);
    }
    // EPIPE alone does not tell who ended the connection. After our own shutdown it becomes
    // WSAESHUTDOWN, otherwise the table below makes it WSAECONNRESET.
    if (err == EPIPE) {
        std::lock_guard lk(g_mu);
        Entry* e = Find(s);
        if (e && e->sendShut) return Fail(WSAESHUTDOWN);
    }
    return Fail(WinsockErrorFromErrno(err));
}

void ReadDone(SOCKET s) {
    std::lock_guard lk(g_mu);
    Entry* e = Find(s);
    // Tested again under the lock: another thread's recv may have cleared the flag since
    // ReadPosted looked.
    if (!e || !e->readPosted) return;
    SetReadPosted(*e, false); // recv re-enables FD_READ
    if (!EdgeTriggered(*e)) {
        // For level-triggered sockets it is enough to register EPOLLIN again; epoll reports data
        // that is still waiting by itself.
        Apply(*e);
        return;
    }
    // Bytes still waiting are reported again. No edge may come for them, so the reactor
    // looks at the next poll, unless that poll reports the socket anyway (more data came).
    if ((e->mask & FD_READ) && !e->closeReported) RequestFdRecheck(e->fd);
}

// Fast check whether a recv must re-enable FD_READ, without a second lock in the
// common case of a read inside one notification.
bool ReadPosted(SOCKET s, int& fd) {
    // Also hands the descriptor back through fd, -1 when the handle names no open socket, so that
    // a receive does a single look-up.
    fd = DescriptorOf(s);
    if (fd < 0) return false;
    // The slot exists, because DescriptorOf has just found the handle in it and chunks stay
    // allocated.
    return SlotOf(fd)->readPosted.load(std::memory_order_acquire);
}
} // namespace

int send(SOCKET s, const void* buf, int len, int flags) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // A negative length would turn into a huge size in the cast below.
    if (len < 0) return Fail(WSAEINVAL);
    if (const int injected = InjectedFailure(test::CallKind::Send)) return InjectedSendError(s, injected);
    // MSG_NOSIGNAL makes a broken connection an EPIPE error; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL);
    if (n < 0) return SendError(s, errno);
    if (n < len) ArmWrite(s); // the OS buffer is full: the rest waits for FD_WRITE
    // May be less than len: if 6000 of 10000 bytes were taken, the caller keeps the other 4000 and
    // sends them later.
    return static_cast<int>(n);
}

int sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr* to, int toLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (len < 0) return Fail(WSAEINVAL);
    // Counted together with send, so FailNthCall for Send numbers both calls in one sequence.
    if (const int injected = InjectedFailure(test::CallKind::Send)) return InjectedSendError(s, injected);
    ssize_t n = ::sendto(fd, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL, to,
                         static_cast<socklen_t>(toLen));
    if (n < 0) return SendError(s, errno);
    if (n < len) ArmWrite(s);
    return static_cast<int>(n);
}

namespace {

// The frame of every receive: the descriptor (WSAENOTSOCK when s names none), then WSAEINVAL
// for bad arguments, one system read, FD_READ re-enabled when it had been posted, and the
// system's error as Winsock's. The read's count, or SOCKET_ERROR.
template <class Read> ssize_t Receive(SOCKET s, test::CallKind kind, bool badArguments, Read read) {
    if (!Started()) return SOCKET_ERROR;
    int fd;
    // Looked up before the read, so a receive with no FD_READ outstanding does not take g_mu.
    bool posted = ReadPosted(s, fd);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (badArguments) return Fail(WSAEINVAL);
    const int injected = InjectedFailure(kind);
    ssize_t n = injected ? -1 : read(fd);
    // Saved before ReadDone, whose system calls may overwrite it.
    int err = errno;
    // Done after a failed read too. A handler that reads until would-block would otherwise leave
    // FD_READ switched off.
    if (posted) ReadDone(s);
    if (n < 0) return Fail(injected ? injected : WinsockErrorFromErrno(err));
    return n;
}

} // namespace

int recv(SOCKET s, void* buf, int len, int flags) {
    return static_cast<int>(
        Receive(s, test::CallKind::Recv, len < 0, [&](int fd) { return ::recv(fd, buf, static_cast<std::size_t>(len), flags); }));
}

int WSARecv(SOCKET s, WSABUF* buffers, u_long count, u_long* received, u_long* flags, void* overlapped,
            void* completionRoutine) {
    // Overlapped operation is not offered and gives WSAEINVAL. The limit of 16 is the size of the
    // array below.
    const bool bad = overlapped || completionRoutine || count == 0 || count > 16 || !buffers || !received;
    const ssize_t n = Receive(s, test::CallKind::ScatterRecv, bad, [&](int fd) {
        iovec iov[16];
        // The system fills the buffers in order: 100 bytes into buffers of 60 and 80 put 60 in the
        // first and 40 in the second.
        for (u_long i = 0; i < count; ++i) {
            iov[i].iov_base = buffers[i].buf;
            iov[i].iov_len = buffers[i].len;
        }
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = count;
        return ::recvmsg(fd, &mh, flags ? static_cast<int>(*flags) : 0);
    });
    if (n < 0) return SOCKET_ERROR;
    *received = static_cast<u_long>(n);
    // On return the flags are always 0; what the system reports in msg_flags is not passed on.
    if (flags) *flags = 0;
    return 0;
}

int recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr* from, int* fromLen) {
    // Holds the room for the address on entry and its real length afterwards. The caller's value
    // changes only when the read succeeds.
    socklen_t flen = fromLen ? static_cast<socklen_t>(*fromLen) : 0;
    const ssize_t n = Receive(s, test::CallKind::Recv, len < 0, [&](int fd) {
        return ::recvfrom(fd, buf, static_cast<std::size_t>(len), flags, from, from ? &flen : nullptr);
    });
    if (n >= 0 && fromLen) *fromLen = static_cast<int>(flen);
    return static_cast<int>(n);
}

int setsockopt(SOCKET s, int level, int optName, const void* optVal, int optLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // Level, name and value go to the system unchanged, so they have to be the platform's own
    // constants and layouts.
    if (::setsockopt(fd, level, optName, optVal, static_cast<socklen_t>(optLen)) != 0) return FailErrno();
    return 0;
}

int getsockopt(SOCKET s, int level, int optName, void* optVal, int* optLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (!optLen) return Fail(WSAEFAULT);
    // The length goes in as the room in optVal and comes back as the size of the value.
    socklen_t len = static_cast<socklen_t>(*optLen);
    if (::getsockopt(fd, level, optName, optVal, &len) != 0) return FailErrno();
    *optLen = static_cast<int>(len);
    return 0;
}

int ioctlsocket(SOCKET s, unsigned long cmd, u_long* argp) {
    if (!Started()) return SOCKET_ERROR;
    if (!argp) return Fail(WSAEFAULT);
    // Held over the system calls, so that the entry's nonBlocking and the descriptor's flag change
    // together.
    std::lock_guard lk(g_mu);
    Entry* e = Find(s);
    if (!e) return Fail(WSAENOTSOCK);
    if (cmd == FIONREAD) {
        int n = 0;
        if (::ioctl(e->fd, FIONREAD, &n) != 0) return FailErrno();
        *argp = static_cast<u_long>(n);
        return 0;
    }
    if (cmd == FIONBIO) {
        // A notifying socket cannot go back to blocking mode.
        if (*argp == 0 && e->mask != 0) return Fail(WSAEINVAL);
        int flags = ::fcntl(e->fd, F_GETFL);
        if (flags < 0) return FailErrno();
        // Changes the one bit and keeps the descriptor's other status flags.
        flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (::fcntl(e->fd, F_SETFL, flags) != 0) return FailErrno();
        e->nonBlocking = *argp != 0;
        return 0;
    }
    return Fail(WSAEINVAL);
}

int getsockname(SOCKET s, sockaddr* name, int* nameLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (!nameLen) return Fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*nameLen);
    if (::getsockname(fd, name, &len) != 0) return FailErrno();
    *nameLen = static_cast<int>(len);
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* nameLen) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    if (!nameLen) return Fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*nameLen);
    if (::getpeername(fd, name, &len) != 0) return FailErrno();
    *nameLen = static_cast<int>(len);
    return 0;
}

int WSAIoctl(SOCKET s, std::uint32_t code, const void* in, std::uint32_t inLen, void*, std::uint32_t,
             std::uint32_t* bytesReturned) {
    if (!Started()) return SOCKET_ERROR;
    int fd = DescriptorOf(s);
    if (fd < 0) return Fail(WSAENOTSOCK);
    // None of the codes below produces output, so the count is 0 on each path.
    if (bytesReturned) *bytesReturned = 0;
    switch (code) {
    case SIO_KEEPALIVE_VALS: {
        if (!in || inLen < sizeof(tcp_keepalive)) return Fail(WSAEFAULT);
        tcp_keepalive ka;
        // Copied because the caller's buffer need not be aligned for the structure.
        std::memcpy(&ka, in, sizeof ka);
        int on = ka.onoff ? 1 : 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return FailErrno();
        if (on) {
            // Milliseconds here, whole seconds (at least 1) for the system.
            int idle = static_cast<int>((ka.keepalivetime + 999) / 1000);
            // Rounded up, so that a short time does not become 0: 1500 ms gives 2 s, 1000 ms gives
            // 1 s, and 0 is lifted to 1 s below.
            int intvl = static_cast<int>((ka.keepaliveinterval + 999) / 1000);
            if (idle < 1) idle = 1;
            if (intvl < 1) intvl = 1;
            if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0)
                return FailErrno();
        }
        return 0;
    }
    case SIO_ADDRESS_LIST_CHANGE:
    case SIO_ROUTING_INTERFACE_CHANGE:
        // Accepted as a pending request; this platform has no such notifications.
        return Fail(WSAEWOULDBLOCK);
    default:
        return Fail(WSAEOPNOTSUPP);
    }
}

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events) {
    if (!Started()) return SOCKET_ERROR;
    // Events of 0 cancel the registration and need no window.
    if (events != 0 && !IsWindow(hwnd)) return Fail(WSAEINVAL);
    std::lock_guard lk(g_mu);
    Entry* e = Find(s);
    if (!e) return Fail(WSAENOTSOCK);
    // Registering switches the socket to non-blocking mode, and cancelling does not switch it
    // back; ioctlsocket can do that once the mask is 0.
    if (!e->nonBlocking) {
        int flags = ::fcntl(e->fd, F_GETFL);
        if (flags < 0 || ::fcntl(e->fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno();
        e->nonBlocking = true;
    }
    // A new registration re-reports what is already true: waiting data, a pending
    // connection, room to send on a connected socket, a connection already closed.
    if (e->watched && (hwnd != e->hwnd || events == 0)) {
        // A watch is made for one window, so it is withdrawn before another window takes over.
        UnwatchFd(e->fd);
        e->watched = 0;
    }
    e->hwnd = events ? hwnd : 0;
    e->msg = msg;
    e->mask = events;
    // The flags belong to the old registration. One left set would hold back the new window's
    // first notification.
    SetReadPosted(*e, false);
    e->acceptPosted = false;
    e->closeReported = false;
    // Armed from the start, so a socket with room to send gets its first FD_WRITE without a send
    // having failed.
    e->writeArmed = e->state == SockState::Connected || e->state == SockState::Datagram;
    // The re-check matters when the same window registers again: the epoll events may be
    // unchanged, yet what is already true has to be reported.
    Apply(*e, true);
    return 0;
}

// ------------------------------------------------------------------ names

namespace {

// Names under "invalid" never exist; answering at once keeps such look-ups off the name server.
bool IsInvalidName(const char* name) {
    // A null name is not refused here and goes on to the resolver.
    if (!name) return false;
    std::string n(name);
    // One final dot is dropped and case is ignored, so "Host.INVALID." matches.
    if (!n.empty() && n.back() == '.') n.pop_back();
    for (char& c : n)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view tld = "invalid";
    if (n == tld) return true;
    // The character before the ending must be a dot: "a.invalid" matches, "notinvalid" does not.
    return n.size() > tld.size() && n.compare(n.size() - tld.size(), tld.size(), tld) == 0 &&
           n[n.size() - tld.size() - 1] == '.';
}

} // namespace

int gethostname(char* name, int nameLen) {
    if (!Started()) return SOCKET_ERROR;
    if (!name || nameLen <= 0) return Fail(WSAEFAULT);
    if (::gethostname(name, static_cast<std::size_t>(nameLen)) != 0) return FailErrno();
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (!Started()) return nullptr;
    if (const int injected = InjectedFailure(test::CallKind::Resolve)) {
        t_lastError = injected;
        return nullptr;
    }
    if (IsInvalidName(name)) {
        t_lastError = WSAHOST_NOT_FOUND;
        return nullptr;
    }
    hostent* result = nullptr;
    int herr = 0;
    for (;;) {
        int r = ::gethostbyname_r(name, &t_host.h, t_host.buf.data(), t_host.buf.size(), &result, &herr);
        // The buffer doubles from 8192 bytes until the answer fits, and at 1 MiB the look-up gives
        // up. The thread keeps the larger buffer for later calls.
        if (r == ERANGE && t_host.buf.size() < (1u << 20)) {
            t_host.buf.resize(t_host.buf.size() * 2);
            continue;
        }
        break;
    }
    if (!result) {
        // A look-up that ends without a result and without a code counts as host not found.
        t_lastError = WinsockErrorFromHostError(herr ? herr : HOST_NOT_FOUND);
        return nullptr;
    }
    return result;
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!Started()) return nullptr;
    if (const int injected = InjectedFailure(test::CallKind::Resolve)) {
        t_lastError = injected;
        return nullptr;
    }
    hostent* result = nullptr;
    int herr = 0;
    for (;;) {
        // Takes the address in binary form, in network byte order. It fills the same per-thread
        // result as gethostbyname and so overwrites an earlier answer.
        int r = ::gethostbyaddr_r(addr, static_cast<socklen_t>(len), type, &t_host.h, t_host.buf.data(),
                                  t_host.buf.size(), &result, &herr);
        if (r == ERANGE && t_host.buf.size() < (1u << 20)) {
            t_host.buf.resize(t_host.buf.size() * 2);
            continue;
        }
        break;
    }
    if (!result) {
        t_lastError = WinsockErrorFromHostError(herr ? herr : HOST_NOT_FOUND);
        return nullptr;
    }
    return result;
}

servent* getservbyname(const char* name, const char* proto) {
    if (!Started()) return nullptr;
    servent* result = nullptr;
    // The result and its strings live in per-thread storage until the next call. Every failure is
    // reported as WSANO_DATA, even an entry too long for the buffer.
    if (::getservbyname_r(name, proto, &t_serv, t_servBuf, sizeof t_servBuf, &result) != 0 || !result) {
        t_lastError = WSANO_DATA;
        return nullptr;
    }
    return result;
}

protoent* getprotobyname(const char* name) {
    if (!Started()) return nullptr;
    protoent* result = nullptr;
    // Works as getservbyname does, with storage of its own, so the two results do not disturb each
    // other.
    if (::getprotobyname_r(name, &t_proto, t_protoBuf, sizeof t_protoBuf, &result) != 0 || !result) {
        t_lastError = WSANO_DATA;
        return nullptr;
    }
    return result;
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    // Failures are the return value here, not SOCKET_ERROR, and are stored as the last error as
    // well.
    if (!Started()) return WSANOTINITIALISED;
    if (const int injected = InjectedFailure(test::CallKind::Resolve)) {
        t_lastError = injected;
        return injected;
    }
    // A refused name takes the same path as a failed look-up, and becomes WSAHOST_NOT_FOUND; res
    // is not written then.
    int r = IsInvalidName(node) ? EAI_NONAME : ::getaddrinfo(node, service, hints, res);
    if (r != 0) {
        int code = WinsockErrorFromResolver(r);
        t_lastError = code;
        return code;
    }
    return 0;
}

void freeaddrinfo(addrinfo* ai) {
    // The list came from the system's getaddrinfo unchanged, so the system frees it.
    if (ai) ::freeaddrinfo(ai);
}

int getnameinfo(const sockaddr* sa, socklen_t saLen, char* host, std::uint32_t hostLen, char* serv,
                std::uint32_t servLen, int flags) {
    if (!Started()) return WSANOTINITIALISED;
    // Shares the Resolve counter with getaddrinfo and the two gethostby calls.
    if (const int injected = InjectedFailure(test::CallKind::Resolve)) {
        t_lastError = injected;
        return injected;
    }
    int r = ::getnameinfo(sa, saLen, host, hostLen, serv, servLen, flags);
    if (r != 0) {
        int code = WinsockErrorFromResolver(r);
        t_lastError = code;
        return code;
    }
    return 0;
}

std::uint32_t inet_addr(const char* cp) {
    // Null gives the same value as malformed text. The broadcast address also has this value, so
    // the two cannot be told apart.
    return cp ? ::inet_addr(cp) : INADDR_NONE;
}

char* inet_ntoa(in_addr in) {
    ::inet_ntop(AF_INET, &in, t_ntoa, sizeof t_ntoa);
    // The text is overwritten by the same thread's next call, so copy it before converting a
    // second address.
    return t_ntoa;
}

// The lock-free counterpart of Find: the descriptor, or -1 for a closed or unknown handle. The
// acquire load pairs with the release store in AddEntry, which makes the cleared readPosted
// visible too.
int DescriptorOf(SOCKET s) {
    if (s == INVALID_SOCKET) return -1;
    const int fd = static_cast<int>(static_cast<std::uint64_t>(s) & 0xFFFFFFFFu);
    Slot* slot = SlotOf(fd);
    return slot && slot->handle.load(std::memory_order_acquire) == s ? fd : -1;
}

std::size_t OpenSocketCount() {
    std::lock_guard lk(g_mu);
    // Raised by socket and accept through AddEntry, lowered by closesocket; a refused close still
    // counts as open.
    return g_open;
}

} // namespace lp::winsock
