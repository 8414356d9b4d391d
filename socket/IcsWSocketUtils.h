// The socket unit's stateless functions: error texts, numeric address text, and the
// synchronous resolution of host, port and protocol texts that Connect, Listen and
// BindSocket use. Resolution failures raise ESocketException.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "socket/IcsWSocketTypes.h"

namespace lp {

using TIPv6Address = std::array<std::uint8_t, 16>; // network byte order

std::string WSocketErrorDesc(int code);
// WSocketErrorDesc + " (#" + code + ")".
std::string WSocketErrorDescCode(int code);
// With the proxy layers' prefixes: "SOCKS - ", "HTTP Proxy - ", else "Winsock - ".
std::string WSocketGetErrorMsg(int code);

// IPv4 only; the address in network order.
std::uint32_t WSocketResolveHost(const std::string& host);
// Fills family, address and scope id; the port is left as it was.
void WSocketResolveHost6(const std::string& host, TSockAddrIn6& addr, TSocketFamily family, int protocol);
std::uint16_t WSocketResolvePort(const std::string& port, const std::string& proto);
int WSocketResolveProto(const std::string& proto);

// Lenient IPv4 literal test: blanks around, exactly three dots, parts up to 255.
bool WSocketIsDottedIP(const std::string& text);
// Strict IPv4 literal test.
bool WSocketIsIPv4(const std::string& text);
// Network order in memory (first part in the lowest byte); all ones on failure.
std::uint32_t WSocketStrToIPv4(const std::string& text, bool& success);
std::string WSocketIPv4ToStr(std::uint32_t address);
bool WSocketStrToIPv6(const std::string& text, TIPv6Address& address, std::uint32_t& scopeId);
std::string WSocketIPv6ToStr(const TIPv6Address& address);
std::string WSocketIPv6ToStr(const in6_addr& address);
// IPv6 text, then "%" and the scope id when it is not 0.
std::string WSocketSockAddrToStr(const sockaddr_in6& addr);
bool WSocketAddrKind(const std::string& text, TSocketFamily& family);
// "localhost" and the names under it ("a.localhost", any case, a final dot allowed): the
// loopback, whatever the hosts file says (RFC 6761, section 6.3).
bool WSocketIsLocalhostName(const std::string& name);
// The address an IPv6-only look-up (sfIPv6) of a localhost name gives when the system's
// resolver has none: "::1". Hosts files often name localhost as 127.0.0.1 only; every one
// names it in IPv4, so an IPv4 look-up keeps the resolver's answer (and its failures). Empty
// for any other name or family.
std::string WSocketLocalhostFallback(const std::string& name, TSocketFamily family);

// The name a TLS client sends as its server name (SNI) to host: host itself when it is a DNS
// name (without a final dot), empty for an IPv4 or IPv6 address, in brackets or not, which
// RFC 6066 (section 3) does not allow as a server name.
std::string WSocketTlsServerName(const std::string& host);

// The local host name; raises "Winsock Get Host Name failed".
std::string LocalHostName();

// Small text helpers of the unit.
std::string IcsTrim(const std::string& s);
std::string IcsLowerCase(const std::string& s);

} // namespace lp
