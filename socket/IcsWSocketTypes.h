// Types shared by the socket unit's functions and classes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>

#include "dispatch/IcsUtils.h"

namespace lp {

// Which address family a host name may resolve to, and in which order (ordinals fixed).
enum class TSocketFamily : std::uint8_t { sfAny = 0, sfAnyIPv4 = 1, sfAnyIPv6 = 2, sfIPv4 = 3, sfIPv6 = 4 };

// A set of enumeration members: bit n stands for ordinal n.
template <typename E> class TIcsSet {
public:
    constexpr TIcsSet() = default;
    constexpr TIcsSet(std::initializer_list<E> members) {
        for (E m : members)
            bits_ |= Bit(m);
    }
    constexpr bool Contains(E m) const { return (bits_ & Bit(m)) != 0; }
    constexpr TIcsSet& operator+=(E m) {
        bits_ |= Bit(m);
        return *this;
    }
    constexpr TIcsSet& operator-=(E m) {
        bits_ &= ~Bit(m);
        return *this;
    }
    constexpr TIcsSet operator-(E m) const {
        TIcsSet r = *this;
        r -= m;
        return r;
    }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr bool operator==(const TIcsSet&) const = default;

private:
    static constexpr std::uint32_t Bit(E m) { return 1u << static_cast<unsigned>(m); }
    std::uint32_t bits_ = 0;
};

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
