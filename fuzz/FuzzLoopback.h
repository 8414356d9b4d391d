// What the socket targets share: the input cut into the pieces a loopback peer sends one by
// one, and a wait until the socket has taken in everything sent so far.
#pragma once

#include "fuzz/FuzzTarget.h"
#include "tests/socket/SocketTestPeer.h"

#include <algorithm>
#include <vector>

namespace lp::fuzz {

// Reads from data: one byte n, then n % 16 piece lengths of a byte each; the rest is the
// stream, cut into those pieces and a last one with what remains. Empty pieces are dropped.
inline std::vector<std::string> CutPieces(const std::uint8_t*& data, std::size_t& size) {
    std::vector<std::string> pieces;
    if (size == 0) return pieces;
    const std::size_t ncuts = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::uint8_t* cuts = data + 1;
    const char* p = reinterpret_cast<const char*>(data + 1 + ncuts);
    std::size_t left = size - 1 - ncuts;
    for (std::size_t i = 0; i <= ncuts && left > 0; ++i) {
        const std::size_t len = i < ncuts ? std::min<std::size_t>(cuts[i], left) : left;
        if (len == 0) continue;
        pieces.emplace_back(p, len);
        p += len;
        left -= len;
    }
    data += size;
    size = 0;
    return pieces;
}

// The pieces CutPieces makes, and the stream they hold.
struct TCutStream {
    std::vector<std::string> pieces;
    std::string whole;
};

inline TCutStream CutStream(const std::uint8_t*& data, std::size_t& size) {
    TCutStream s;
    s.pieces = CutPieces(data, size);
    for (const std::string& piece : s.pieces)
        s.whole += piece;
    return s;
}

// Takes the flags byte in front of an input; false when nothing would follow it.
inline bool TakeFlags(const std::uint8_t*& data, std::size_t& size, std::uint8_t& flags) {
    if (size < 2) return false;
    flags = data[0];
    ++data;
    --size;
    return true;
}

// The one listener of the process; each input gets a connection of its own.
inline test::ScriptedPeer& Peer() {
    static test::ScriptedPeer peer;
    return peer;
}

// Pumps until the socket's system receive queue is empty and no message waits, so the
// next piece arrives as a reception of its own. False when that takes more than 5 s.
inline bool Settle(TCustomWSocket& s) {
    for (int i = 0; i < 100000; ++i) {
        test::PumpOnce(0);
        const int fd = static_cast<int>(s.HSocket());
        pollfd p{fd, POLLIN, 0};
        if (s.HSocket() == INVALID_SOCKET || ::poll(&p, 1, 0) != 1) {
            MSG m;
            if (!PeekMessageA(m, 0, 0, 0, PM_NOREMOVE)) return true;
        }
    }
    return false;
}

// Everything the peer's side has received so far, without waiting.
inline std::string DrainPeer() {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(Peer().Fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace lp::fuzz
