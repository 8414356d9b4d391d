// The Windows Sockets function set over POSIX sockets, under Winsock's own names, with
// Winsock error numbers and the WSAAsyncSelect notification model.
//
// Handles: a SOCKET is an opaque value that is never reused within the process (a serial
// number in the high half, the descriptor in the low half), so a late notification of a
// closed socket can always be told from one of a new socket that got the same descriptor.
//
// Errors: every failing function sets the calling thread's last error (WSAGetLastError) to
// a Winsock number; WinsockErrorFromErrno and WinsockErrorFromResolver are the one table.
//
// Notifications: WSAAsyncSelect runs on the per-thread epoll of platform/Messaging.h and
// posts (WParam = socket, LParam = error << 16 | event) to the window, with Winsock's rules:
// FD_CONNECT once with the connect result; FD_READ not posted again until recv was called;
// FD_ACCEPT not again until accept was called; FD_WRITE after the connect completes, after
// WSAAsyncSelect on a connected socket, and once room frees up after a send that would
// block or was only partly taken (also after FD_CLOSE); FD_CLOSE once when the peer closes
// or resets; mask 0 stops all. A connected stream socket stays in the epoll set,
// edge-triggered, until it is closed or its mask is 0; any other socket with nothing to
// wait for leaves it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/Messaging.h"

namespace lp::winsock {

using SOCKET = std::intptr_t;
constexpr SOCKET INVALID_SOCKET = -1; // all bits set
constexpr int SOCKET_ERROR = -1;
using WORD = std::uint16_t;
using u_long = std::uint32_t;

// Network events of WSAAsyncSelect.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr long FD_ROUTING_INTERFACE_CHANGE = 0x100;
constexpr long FD_ADDRESS_LIST_CHANGE = 0x200;

// shutdown
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Winsock error numbers.
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSASYSCALLFAILURE = 10107;
constexpr int WSASERVICE_NOT_FOUND = 10108;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// WSAIoctl control codes.
constexpr std::uint32_t SIO_RCVALL = 0x98000001u;
constexpr std::uint32_t SIO_KEEPALIVE_VALS = 0x98000004u;
constexpr std::uint32_t SIO_ROUTING_INTERFACE_CHANGE = 0x88000015u;
constexpr std::uint32_t SIO_ADDRESS_LIST_CHANGE = 0x28000017u;

struct tcp_keepalive {
    std::uint32_t onoff;
    std::uint32_t keepalivetime;     // milliseconds
    std::uint32_t keepaliveinterval; // milliseconds
};

struct WSADATA {
    WORD wVersion = 0;
    WORD wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

// The one mapping of system and resolver errors to Winsock numbers.
int WinsockErrorFromErrno(int err);
int WinsockErrorFromResolver(int eaiCode); // getaddrinfo / getnameinfo results
int WinsockErrorFromHostError(int hErrno); // gethostbyname_r style h_errno values

// Start-up and clean-up. Every other function fails with WSANOTINITIALISED while no
// successful start-up is in force. The version word holds the major number in its low
// byte; a major number of 0 is refused with WSAVERNOTSUPPORTED.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int bind(SOCKET s, const sockaddr* name, int nameLen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen);
// On a notifying socket a connect under way fails with WSAEWOULDBLOCK and completes
// with FD_CONNECT.
int connect(SOCKET s, const sockaddr* name, int nameLen);
int send(SOCKET s, const void* buf, int len, int flags);
int sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr* to, int toLen);
int recv(SOCKET s, void* buf, int len, int flags);
int recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr* from, int* fromLen);
// Scatter receive: fills the buffers in order with one system read. Only the immediate form
// (no overlapped structure, no completion routine); 0 with *received set, or SOCKET_ERROR.
struct WSABUF {
    u_long len;
    char* buf;
};
int WSARecv(SOCKET s, WSABUF* buffers, u_long count, u_long* received, u_long* flags, void* overlapped,
            void* completionRoutine);
int setsockopt(SOCKET s, int level, int optName, const void* optVal, int optLen);
int getsockopt(SOCKET s, int level, int optName, void* optVal, int* optLen);
// FIONBIO and FIONREAD (the system's values).
int ioctlsocket(SOCKET s, unsigned long cmd, u_long* argp);
int getsockname(SOCKET s, sockaddr* name, int* nameLen);
int getpeername(SOCKET s, sockaddr* name, int* nameLen);
// SIO_KEEPALIVE_VALS is applied; the change notifications are accepted as pending
// (WSAEWOULDBLOCK) and never fire; SIO_RCVALL is not supported.
int WSAIoctl(SOCKET s, std::uint32_t code, const void* in, std::uint32_t inLen, void* out,
             std::uint32_t outLen, std::uint32_t* bytesReturned);
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events);

int gethostname(char* name, int nameLen);
// Per-thread result storage, as on Windows; nullptr with the last error set.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);
servent* getservbyname(const char* name, const char* proto);
protoent* getprotobyname(const char* name);
// Return 0 or a Winsock error number.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void freeaddrinfo(addrinfo* ai);
int getnameinfo(const sockaddr* sa, socklen_t saLen, char* host, std::uint32_t hostLen, char* serv,
                std::uint32_t servLen, int flags);
std::uint32_t inet_addr(const char* cp);
// Per-thread buffer.
char* inet_ntoa(in_addr in);

// The descriptor behind a handle, or -1.
int DescriptorOf(SOCKET s);
// Number of open socket handles in the process (for leak checks).
std::size_t OpenSocketCount();

// For tests of the start-up path and of every layer's error paths.
namespace test {
// The next WSAStartup returns this code (0 clears the injection).
void FailNextStartup(int code);
int StartupCalls();
int CleanupCalls();
WORD LastRequestedVersion();

// The calls a failure can be injected into, counted per kind over the whole process (every
// thread): connect; send and sendto; recv and recvfrom; the scatter receive (WSARecv); accept;
// the resolver (getaddrinfo, getnameinfo, gethostbyname, gethostbyaddr).
enum class CallKind : std::uint8_t { Connect, Send, Recv, ScatterRecv, Accept, Resolve };
constexpr int CallKindCount = 6;
const char* CallKindName(CallKind kind);
// Calls of the kind made so far (those that failed by injection included).
int CallCount(CallKind kind);
// The nth call of the kind from now on (1: the next one) fails with the Winsock error `code`
// without reaching the system, as the system's own failure would: the last error is set, a
// receive re-enables FD_READ, an accept re-enables FD_ACCEPT, a send that "would block" waits
// for FD_WRITE. nth 0 clears the kind's injection; one injection per kind at a time.
void FailNthCall(CallKind kind, int nth, int code);
// Clears every kind's injection.
void ClearCallFailures();
// Injected failures that have fired so far.
int InjectedFailures();
} // namespace test

} // namespace lp::winsock
