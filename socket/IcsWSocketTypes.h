// Types shared by the socket unit's functions and classes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>

#include "dispatch/IcsSet.h"
#include "dispatch/IcsUtils.h"

namespace lp {

// Which address family a host name may resolve to, and in which order (ordinals fixed).
enum class TSocketFamily : std::uint8_t { sfAny = 0, sfAnyIPv4 = 1, sfAnyIPv6 = 2, sfIPv4 = 3, sfIPv6 = 4 };

// Raised by the socket components and the resolve functions.
class ESocketException : public Exception {
public:
    using Exception::Exception;
};

// A 28-byte socket address: the IPv6 layout, also read as the IPv4 one.
union TSockAddrIn6 {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};
static_assert(sizeof(TSockAddrIn6) == 28);

} // namespace lp
