/*
 * Produces the response bodies: a repeating text pattern sent at once or dripped by a timer, and
 * one fixed JSON text in plain, gzip and brotli form. The pattern and the coded texts are built on
 * first use and kept in function statics, so the views handed out by Next stay valid after the
 * call. Both streaming bodies count the bytes given so far and use that count to find their place
 * in the pattern.
 */
#include "server/ServeBodies.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace lp {

namespace {

constexpr std::size_t LargestPiece = std::size_t{64} * 1024;

} // namespace

const std::string& ServePattern() {
    static const std::string pattern = [] {
        const std::string line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.\n";
        std::string p;
        p.reserve(LargestPiece + line.size());
        // The line is 64 characters long, so the buffer ends up as 1025 lines, 65600 bytes. The
        // extra line lets a piece of LargestPiece bytes start at any offset from 0 to 63 and still
        // fit.
        while (p.size() < LargestPiece + line.size())
            p += line;
        return p;
    }();
    return pattern;
}

std::optional<std::uint64_t> TServePatternBody::Length() const {
    if (!announced_) return std::nullopt;
    return size_;
}

std::string_view TServePatternBody::Next(std::size_t max) {
    static constexpr std::uint64_t FirstPieces[] = {1, 10, 100, 1000, 10000};
    std::uint64_t n = std::min<std::uint64_t>({size_ - given_, max, LargestPiece});
    // Without an announced length the first pieces are held to 1, 10, 100, 1000 and 10000 bytes,
    // so the receiver meets very different sizes.
    if (!announced_ && pieces_ < std::size(FirstPieces)) n = std::min(n, FirstPieces[pieces_]);
    ++pieces_;
    // Continues the pattern where the last piece stopped: after 1 and 10 bytes the third piece
    // starts at index 11, the letter l.
    const std::string_view piece(&ServePattern()[given_ % 64], static_cast<std::size_t>(n));
    given_ += n;
    return piece;
}

TServeDripBody::TServeDripBody(TIcsWndControl& timerOwner, std::uint64_t size, std::uint32_t intervalMs)
    : timer_(&timerOwner), size_(size), intervalMs_(intervalMs) {
    timer_.SetEnabled(false);
    timer_.SetOnTimer([this](TObject*) {
        // Each tick releases one more byte, and the timer stops with the last. due_ grows before
        // Ready() so that a Next call made from there finds the byte.
        if (++due_ == size_) timer_.SetEnabled(false);
        Ready();
    });
}

TServeDripBody::~TServeDripBody() {
    timer_.SetEnabled(false);
}

std::string_view TServeDripBody::Next(std::size_t max) {
    // Nothing is due, either because the next tick is still to come or because the body is
    // finished; both return an empty piece. A body of size 0 does not start the timer.
    if (given_ == due_) {
        // The clock starts with the first ask: the header has gone out by then.
        if (given_ < size_ && !timer_.Enabled()) {
            timer_.SetInterval(intervalMs_);
            timer_.SetEnabled(true);
        }
        return {};
    }
    // Ticks that passed since the last call are served together: with 5 bytes due and 2 given, the
    // piece has 3.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({due_ - given_, max, LargestPiece}));
    const std::string_view piece(&ServePattern()[given_ % 64], n);
    given_ += n;
    return piece;
}

const std::string& ServePlainCodedText() {
    static const std::string text = [] {
        std::string t = "{\n  \"coded\": true,\n  \"lines\": [\n";
        for (int i = 0; i < 64; ++i)
            t += "    \"line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\"" +
                 (i < 63 ? ",\n" : "\n");
        t += "  ]\n}\n";
        return t;
    }();
    return text;
}

const std::string& ServeGzipBody() {
    static const std::string body = [] {
        const std::string& in = ServePlainCodedText();
        z_stream z{};
        // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of
        // its own.
        if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("zlib: deflateInit2 failed");
        std::string out(deflateBound(&z, in.size()) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // A single call with Z_FINISH is enough because the output buffer was sized from
        // deflateBound.
        const int rc = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        // Tested after deflateEnd, so the encoder's memory is freed before the throw. A throw
        // leaves the static uninitialised, and the next call tries again.
        if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
        return out;
    }();
    return body;
}

const std::string& ServeBrotliBody() {
    static const std::string body = [] {
        const std::string& in = ServePlainCodedText();
        std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
        std::string out(size, '\0');
        // size goes in as the buffer's capacity and comes back as the encoded length, to which the
        // string is then cut.
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                   reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data())))
            throw std::runtime_error("brotli: encoding failed");
        out.resize(size);
        return out;
    }();
    return body;
}

} // namespace lp
