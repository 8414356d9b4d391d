// A set of the members of an enumeration with ordinals below 64: bit n stands for ordinal n
// (the option sets of the socket and the TLS context).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace lp {

template <class E> class TIcsSet {
public:
    constexpr TIcsSet() = default;
    constexpr TIcsSet(std::initializer_list<E> members) {
        for (E m : members)
            bits_ |= Bit(m);
    }
    static constexpr TIcsSet FromBits(std::uint64_t bits) {
        TIcsSet s;
        s.bits_ = bits;
        return s;
    }
    constexpr std::uint64_t Bits() const { return bits_; }
    constexpr bool Contains(E m) const { return (bits_ & Bit(m)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }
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
    constexpr bool operator==(const TIcsSet&) const = default;

private:
    static constexpr std::uint64_t Bit(E m) { return std::uint64_t{1} << static_cast<unsigned>(m); }
    std::uint64_t bits_ = 0;
};

} // namespace lp
