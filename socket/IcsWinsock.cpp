/*
 * Forwards socket calls to the system's library after making sure it has been started, and decides
 * when it is cleaned up again. One process-wide state record holds the started flag, the requested
 * version and a count of live users, and its changes are made under one lock. A forwarding call
 * passes through WSocket_EnsureLoaded, which returns at once when the flag is set and otherwise
 * starts the library. The count works the other way: sockets and short-lived guards raise it, and
 * clean-up is possible only when it is zero. The error texts come from a fixed table and need no
 * started library.
 */
#include "socket/IcsWinsock.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>

namespace lp {

namespace {

// Apart from the atomic flag, the fields are read and written only with the lock held. The lock
// has to be re-entrant, because WSocketDecLiveCount calls UnloadWinsock, which takes it again,
// while still holding it.
struct LibState {
    TIcsCriticalSection lock;
    // Set once the start-up has been tried; readers without the lock see it through
    // the atomic, so a started library is used without locking.
    std::atomic<bool> loaded{false};
    // Tells a successful start-up from a failed one, since loaded is set for both; only a
    // successful one is paired with WSACleanup.
    bool startedOk = false;
    // Counts sockets and TWSocketUse guards together; the library is not cleaned up while it is
    // above zero.
    int liveCount = 0;
    // Low byte is the major version and high byte the minor one. They are read when the library
    // starts, so a later change has no effect on a running library.
    std::uint8_t reqVerLow = 2;
    std::uint8_t reqVerHigh = 2;
    winsock::WSADATA data;
};

// The record is built on the first call, which C++ makes thread-safe, and is never deleted.
LibState& L() {
    static LibState* s = new LibState; // sockets may outlive static teardown in other threads
    return *s;
}

// Sixteen zero bytes with the last set to 1, which is ::1 in network byte order.
in6_addr MakeLoopback() {
    in6_addr a{};
    a.s6_addr[15] = 1;
    return a;
}

} // namespace

const in6_addr IcsIn6AddrAny{};
const in6_addr IcsIn6AddrLoopback = MakeLoopback();

// A caller may hold this lock around several calls of this unit, because the lock is re-entrant.
TIcsCriticalSection& WSocketLibLock() {
    return L().lock;
}

bool WinsockLoaded() {
    std::lock_guard lk(L().lock);
    return L().loaded.load();
}

// Judges the requested version, not the one the library reported. The default 2.2 passes, while
// 1.1 and 2.0 do not.
bool IPv6ApiAvailable() {
    std::lock_guard lk(L().lock);
    return L().reqVerLow >= 2 && L().reqVerHigh >= 2;
}

// Double-checked start-up: the first test is lock-free for the usual case, and the second, under
// the lock, stops two threads that both saw false from starting the library twice.
void WSocket_EnsureLoaded() {
    if (L().loaded.load(std::memory_order_acquire)) return;
    std::lock_guard lk(L().lock);
    if (L().loaded.load()) return;
    // The major version goes in the low byte and the minor in the high one: 2 and 2 give 0x0202.
    const winsock::WORD version = static_cast<winsock::WORD>(L().reqVerLow | (L().reqVerHigh << 8));
    int err = winsock::WSAStartup(version, &L().data);
    // Loaded even when the start-up failed: it is not tried again until an unload, and
    // the calls meanwhile fail with the not-initialised error.
    L().startedOk = err == 0;
    // The release store pairs with the acquire load above, so a thread that sees true without the
    // lock also sees the finished start-up.
    L().loaded.store(true, std::memory_order_release);
    // Thrown after the state is recorded, so only the caller that made the attempt gets the
    // exception; later callers return early. The code comes from WSAStartup's own result, as
    // WSAGetLastError cannot be relied on before a successful start-up.
    if (err != 0)
        throw ESocketAPIException("Winsock startup error ws2_32.dll - " + WinsockErrorText(err) + " (#" +
                                  std::to_string(err) + ")");
}

// Does nothing while anything is counted. After a clean-up the flag is false again, so the next
// WSocket_EnsureLoaded starts the library afresh, with the version requested by then.
void UnloadWinsock() {
    std::lock_guard lk(L().lock);
    if (!L().loaded.load() || L().liveCount != 0) return;
    if (L().startedOk) winsock::WSACleanup();
    L().startedOk = false;
    L().loaded.store(false);
}

std::uint8_t WSocketReqVerLow() {
    std::lock_guard lk(L().lock);
    return L().reqVerLow;
}
std::uint8_t WSocketReqVerHigh() {
    std::lock_guard lk(L().lock);
    return L().reqVerHigh;
}
void WSocketSetReqVerLow(std::uint8_t v) {
    std::lock_guard lk(L().lock);
    L().reqVerLow = v;
}
void WSocketSetReqVerHigh(std::uint8_t v) {
    std::lock_guard lk(L().lock);
    L().reqVerHigh = v;
}

// Only counts; the library is started later, by the first call that needs it.
void WSocketIncLiveCount() {
    std::lock_guard lk(L().lock);
    ++L().liveCount;
}

// Lowering the count and unloading happen under one hold of the lock, so no other thread can
// register a socket in between. A surplus call is clamped: from 0 the count goes to -1 and back to
// 0.
void WSocketDecLiveCount() {
    std::lock_guard lk(L().lock);
    --L().liveCount;
    if (L().liveCount <= 0) {
        L().liveCount = 0;
        UnloadWinsock();
    }
}

// Includes TWSocketUse guards in scope at the moment, so it can exceed the number of sockets.
int WSocketLiveCount() {
    std::lock_guard lk(L().lock);
    return L().liveCount;
}

TWSocketUse::TWSocketUse() {
    std::lock_guard lk(L().lock);
    ++L().liveCount;
}

// Unlike WSocketDecLiveCount this never unloads, so a brief query with no sockets alive leaves the
// library started for the next call.
TWSocketUse::~TWSocketUse() {
    std::lock_guard lk(L().lock);
    --L().liveCount;
}

// Returns string literals, which stay valid for the life of the process and must not be freed.
const char* WinsockErrorTableText(int code) {
    switch (code) {
    case 0:
        return "No Error";
    case 10004:
        return "Interrupted system call";
    case 10009:
        return "Bad file number";
    case 10013:
        return "Permission denied";
    case 10014:
        return "Bad address";
    case 10022:
        return "Invalid argument";
    case 10024:
        return "Too many open files";
    case 10035:
        return "Operation would block";
    case 10036:
        return "Operation now in progress";
    case 10037:
        return "Operation already in progress";
    case 10038:
        return "Socket operation on non-socket";
    case 10039:
        return "Destination address required";
    case 10040:
        return "Message too long";
    case 10041:
        return "Protocol wrong type for socket";
    case 10042:
        return "Protocol not available";
    case 10043:
        return "Protocol not supported";
    case 10044:
        return "Socket type not supported";
    case 10045:
        return "Operation not supported on socket";
    case 10046:
        return "Protocol family not supported";
    case 10047:
        return "Address family not supported by protocol family";
    case 10048:
        return "Address already in use";
    case 10049:
        return "Address not available";
    case 10050:
        return "Network is down";
    case 10051:
        return "Network is unreachable";
    case 10052:
        return "Network dropped connection on reset";
    case 10053:
        return "Connection aborted";
    case 10054:
        return "Connection reset by peer";
    case 10055:
        return "No buffer space available";
    case 10056:
        return "Socket is already connected";
    case 10057:
        return "Socket is not connected";
    case 10058:
        return "Can't send after socket shutdown";
    case 10059:
        return "Too many references: can't splice";
    case 10060:
        return "Connection timed out";
    case 10061:
        return "Connection refused";
    case 10062:
        return "Too many levels of symbolic links";
    case 10063:
        return "File name too long";
    case 10064:
        return "Host is down";
    case 10065:
        return "No route to host";
    case 10066:
        return "Directory not empty";
    case 10067:
        return "Too many processes";
    case 10068:
        return "Too many users";
    case 10069:
        return "Disc quota exceeded";
    case 10070:
        return "Stale NFS file handle";
    case 10071:
        return "Too many levels of remote in path";
    case 10091:
        return "Network sub-system is unusable";
    case 10092:
        return "WinSock DLL cannot support this application";
    case 10093:
        return "WinSock not initialized";
    case 10108:
        return "Service not found";
    case 11001:
        return "Host not found";
    case 11002:
        return "Non-authoritative host not found";
    case 11003:
        return "Non-recoverable error";
    case 11004:
        return "No Data";
    default:
        return nullptr;
    }
}

std::string WinsockErrorText(int code) {
    const char* t = WinsockErrorTableText(code);
    return t ? t : "Not a WinSock error";
}

// Pure byte swapping, so no start-up is needed. On a little-endian machine port 80 (0x0050)
// becomes 0x5000.
std::uint16_t WSocket_htons(std::uint16_t v) {
    return htons(v);
}
std::uint16_t WSocket_ntohs(std::uint16_t v) {
    return ntohs(v);
}

int WSocket_WSAGetLastError() {
    // The guard comes before the start-up, so another thread's last socket cannot unload the
    // library between the two steps. It is released even if the start-up throws.
    TWSocketUse use;
    WSocket_EnsureLoaded();
    return winsock::WSAGetLastError();
}

void WSocket_WSASetLastError(int code) {
    TWSocketUse use;
    WSocket_EnsureLoaded();
    winsock::WSASetLastError(code);
}

// Does not touch the live count. The caller has to be counted already, or the library could be
// unloaded between the start-up check and the call.
SOCKET WSocket_socket(int af, int type, int protocol) {
    WSocket_EnsureLoaded();
    return winsock::socket(af, type, protocol);
}
int WSocket_closesocket(SOCKET s) {
    WSocket_EnsureLoaded();
    return winsock::closesocket(s);
}
int WSocket_shutdown(SOCKET s, int how) {
    WSocket_EnsureLoaded();
    return winsock::shutdown(s, how);
}
int WSocket_bind(SOCKET s, const sockaddr* name, int nameLen) {
    WSocket_EnsureLoaded();
    return winsock::bind(s, name, nameLen);
}
int WSocket_listen(SOCKET s, int backlog) {
    WSocket_EnsureLoaded();
    return winsock::listen(s, backlog);
}
SOCKET WSocket_accept(SOCKET s, sockaddr* addr, int* addrLen) {
    WSocket_EnsureLoaded();
    return winsock::accept(s, addr, addrLen);
}
int WSocket_connect(SOCKET s, const sockaddr* name, int nameLen) {
    WSocket_EnsureLoaded();
    return winsock::connect(s, name, nameLen);
}
int WSocket_send(SOCKET s, const void* buf, int len, int flags) {
    WSocket_EnsureLoaded();
    return winsock::send(s, buf, len, flags);
}
int WSocket_sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr* to, int toLen) {
    WSocket_EnsureLoaded();
    return winsock::sendto(s, buf, len, flags, to, toLen);
}
int WSocket_recv(SOCKET s, void* buf, int len, int flags) {
    WSocket_EnsureLoaded();
    return winsock::recv(s, buf, len, flags);
}
int WSocket_WSARecv(SOCKET s, winsock::WSABUF* buffers, winsock::u_long count, winsock::u_long* received,
                    winsock::u_long* flags, void* overlapped, void* completionRoutine) {
    WSocket_EnsureLoaded();
    return winsock::WSARecv(s, buffers, count, received, flags, overlapped, completionRoutine);
}
int WSocket_recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr* from, int* fromLen) {
    WSocket_EnsureLoaded();
    return winsock::recvfrom(s, buf, len, flags, from, fromLen);
}
int WSocket_setsockopt(SOCKET s, int level, int optName, const void* optVal, int optLen) {
    WSocket_EnsureLoaded();
    return winsock::setsockopt(s, level, optName, optVal, optLen);
}
int WSocket_getsockopt(SOCKET s, int level, int optName, void* optVal, int* optLen) {
    WSocket_EnsureLoaded();
    return winsock::getsockopt(s, level, optName, optVal, optLen);
}
int WSocket_ioctlsocket(SOCKET s, unsigned long cmd, winsock::u_long* argp) {
    WSocket_EnsureLoaded();
    return winsock::ioctlsocket(s, cmd, argp);
}
int WSocket_getsockname(SOCKET s, sockaddr* name, int* nameLen) {
    WSocket_EnsureLoaded();
    return winsock::getsockname(s, name, nameLen);
}
int WSocket_getpeername(SOCKET s, sockaddr* name, int* nameLen) {
    WSocket_EnsureLoaded();
    return winsock::getpeername(s, name, nameLen);
}
int WSocket_WSAIoctl(SOCKET s, std::uint32_t code, const void* in, std::uint32_t inLen, void* out,
                     std::uint32_t outLen, std::uint32_t* bytesReturned) {
    WSocket_EnsureLoaded();
    return winsock::WSAIoctl(s, code, in, inLen, out, outLen, bytesReturned);
}
int WSocket_WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events) {
    WSocket_EnsureLoaded();
    return winsock::WSAAsyncSelect(s, hwnd, msg, events);
}
int WSocket_gethostname(char* name, int nameLen) {
    WSocket_EnsureLoaded();
    return winsock::gethostname(name, nameLen);
}
// The returned entry belongs to the library and a later lookup may overwrite it, so copy what is
// needed and do not free it.
hostent* WSocket_gethostbyname(const char* name) {
    WSocket_EnsureLoaded();
    return winsock::gethostbyname(name);
}
hostent* WSocket_gethostbyaddr(const char* addr, int len, int type) {
    WSocket_EnsureLoaded();
    return winsock::gethostbyaddr(addr, len, type);
}
servent* WSocket_getservbyname(const char* name, const char* proto) {
    WSocket_EnsureLoaded();
    return winsock::getservbyname(name, proto);
}
protoent* WSocket_getprotobyname(const char* name) {
    WSocket_EnsureLoaded();
    return winsock::getprotobyname(name);
}
// On success the list in res belongs to the caller and goes back through WSocket_freeaddrinfo.
int WSocket_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    WSocket_EnsureLoaded();
    return winsock::getaddrinfo(node, service, hints, res);
}
// No start-up check: a list to free can only come from an earlier lookup that already made it.
void WSocket_freeaddrinfo(addrinfo* ai) {
    winsock::freeaddrinfo(ai);
}
int WSocket_getnameinfo(const sockaddr* sa, socklen_t saLen, char* host, std::uint32_t hostLen, char* serv,
                        std::uint32_t servLen, int flags) {
    WSocket_EnsureLoaded();
    return winsock::getnameinfo(sa, saLen, host, hostLen, serv, servLen, flags);
}
std::uint32_t WSocket_inet_addr(const char* cp) {
    WSocket_EnsureLoaded();
    return winsock::inet_addr(cp);
}
// The text is returned by value, so the caller's string is unaffected by later conversions.
std::string WSocket_inet_ntoa(in_addr in) {
    WSocket_EnsureLoaded();
    return winsock::inet_ntoa(in);
}

} // namespace lp
