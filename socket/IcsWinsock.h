// The socket layer's only way to the system's sockets: the library is started on first
// use with the requested version, kept while sockets live and cleaned up when the last
// socket of the process is destroyed. Each WSocket_ function makes sure the library is
// started, then calls the function of the same name.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "dispatch/IcsUtils.h"
#include "platform/Winsock.h"

namespace lp {

using winsock::INVALID_SOCKET;
using winsock::SOCKET;
using winsock::SOCKET_ERROR;

class ESocketAPIException : public Exception {
public:
    using Exception::Exception;
};

// The library lock: loading, start-up, the live-socket count, the requested version.
TIcsCriticalSection& WSocketLibLock();

// True while the library is started (or its start-up failed and it was not unloaded).
bool WinsockLoaded();
// Both requested version bytes at least 2 (the system itself always has the API).
bool IPv6ApiAvailable();
// Cleans up when the library is loaded and no socket lives.
void UnloadWinsock();
// Makes sure the library is started; raises ESocketAPIException when the start-up fails.
void WSocket_EnsureLoaded();

// The process-wide requested version (major in ReqVerLow), default 2.2.
std::uint8_t WSocketReqVerLow();
std::uint8_t WSocketReqVerHigh();
void WSocketSetReqVerLow(std::uint8_t v);
void WSocketSetReqVerHigh(std::uint8_t v);

// Live sockets: the core counts its sockets; the last one going unloads the library.
void WSocketIncLiveCount();
void WSocketDecLiveCount();
int WSocketLiveCount();
// A short use not tied to a socket's life: the library cannot be unloaded meanwhile.
class TWSocketUse {
public:
    TWSocketUse();
    ~TWSocketUse();
    TWSocketUse(const TWSocketUse&) = delete;
    TWSocketUse& operator=(const TWSocketUse&) = delete;
};

// The text of a Winsock error code, or nullptr when the table has none.
const char* WinsockErrorTableText(int code);
// The binding's own wording: "Not a WinSock error" for codes outside the table.
std::string WinsockErrorText(int code);

// The unspecified and the loopback IPv6 addresses.
extern const in6_addr IcsIn6AddrAny;
extern const in6_addr IcsIn6AddrLoopback;

std::uint16_t WSocket_htons(std::uint16_t v);
std::uint16_t WSocket_ntohs(std::uint16_t v);

int WSocket_WSAGetLastError();
void WSocket_WSASetLastError(int code);
SOCKET WSocket_socket(int af, int type, int protocol);
int WSocket_closesocket(SOCKET s);
int WSocket_shutdown(SOCKET s, int how);
int WSocket_bind(SOCKET s, const sockaddr* name, int nameLen);
int WSocket_listen(SOCKET s, int backlog);
SOCKET WSocket_accept(SOCKET s, sockaddr* addr, int* addrLen);
int WSocket_connect(SOCKET s, const sockaddr* name, int nameLen);
int WSocket_send(SOCKET s, const void* buf, int len, int flags);
int WSocket_sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr* to, int toLen);
int WSocket_recv(SOCKET s, void* buf, int len, int flags);
int WSocket_recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr* from, int* fromLen);
int WSocket_WSARecv(SOCKET s, winsock::WSABUF* buffers, winsock::u_long count, winsock::u_long* received,
                    winsock::u_long* flags, void* overlapped, void* completionRoutine);
int WSocket_setsockopt(SOCKET s, int level, int optName, const void* optVal, int optLen);
int WSocket_getsockopt(SOCKET s, int level, int optName, void* optVal, int* optLen);
int WSocket_ioctlsocket(SOCKET s, unsigned long cmd, winsock::u_long* argp);
int WSocket_getsockname(SOCKET s, sockaddr* name, int* nameLen);
int WSocket_getpeername(SOCKET s, sockaddr* name, int* nameLen);
int WSocket_WSAIoctl(SOCKET s, std::uint32_t code, const void* in, std::uint32_t inLen, void* out,
                     std::uint32_t outLen, std::uint32_t* bytesReturned);
int WSocket_WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events);
int WSocket_gethostname(char* name, int nameLen);
hostent* WSocket_gethostbyname(const char* name);
hostent* WSocket_gethostbyaddr(const char* addr, int len, int type);
servent* WSocket_getservbyname(const char* name, const char* proto);
protoent* WSocket_getprotobyname(const char* name);
int WSocket_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void WSocket_freeaddrinfo(addrinfo* ai);
int WSocket_getnameinfo(const sockaddr* sa, socklen_t saLen, char* host, std::uint32_t hostLen, char* serv,
                        std::uint32_t servLen, int flags);
std::uint32_t WSocket_inet_addr(const char* cp);
std::string WSocket_inet_ntoa(in_addr in);

} // namespace lp
