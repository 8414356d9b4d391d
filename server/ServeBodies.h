// The bodies serve makes rather than holds: the pattern of /bytes/N and /chunked/N, the trickle
// of /drip and the cut body of /close, as sources that give their pieces as the connection can
// take them; and the coded bodies of /gzip and /brotli, the same JSON text compressed once per
// process.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/IcsWndControl.h"
#include "server/ServeResponse.h"

namespace lp {

// The fixed pattern of every generated body: byte k of a body is ServePattern()[k % 64]. It
// holds one largest piece and a line more, so that a piece can start anywhere in a line.
const std::string& ServePattern();

// size bytes of the pattern. Announced: with its length, in pieces as large as asked (up to
// 64 KiB). Not announced: a few small pieces first (1, 10, 100, 1000 and 10000 bytes), so that
// a client that gets them as chunks meets chunk boundaries of every size.
class TServePatternBody : public TServeBodySource {
public:
    TServePatternBody(std::uint64_t size, bool announced) : size_(size), announced_(announced) {}
    std::optional<std::uint64_t> Length() const override;
    std::optional<std::uint64_t> Size() const override { return size_; }
    std::string_view Next(std::size_t max) override;
    bool Ended() const override { return given_ == size_; }

private:
    std::uint64_t size_;
    bool announced_;
    std::uint64_t given_ = 0;
    std::uint64_t pieces_ = 0;
};

// size bytes of the pattern (announced), one every intervalMs, the first one interval after
// the first Next. The timer runs on the window of timerOwner.
class TServeDripBody : public TServeBodySource {
public:
    TServeDripBody(TIcsWndControl& timerOwner, std::uint64_t size, std::uint32_t intervalMs);
    ~TServeDripBody() override;
    std::optional<std::uint64_t> Length() const override { return size_; }
    std::string_view Next(std::size_t max) override;
    bool Ended() const override { return given_ == size_; }

private:
    TIcsTimer timer_;
    std::uint64_t size_;
    std::uint32_t intervalMs_;
    std::uint64_t due_ = 0; // bytes whose time has come
    std::uint64_t given_ = 0;
};

// A body announced as length bytes that never come: the client must report the cut.
class TServeCutBody : public TServeBodySource {
public:
    explicit TServeCutBody(std::uint64_t length) : length_(length) {}
    std::optional<std::uint64_t> Length() const override { return length_; }
    std::optional<std::uint64_t> Size() const override { return 0; }
    std::string_view Next(std::size_t) override { return {}; }
    bool Ended() const override { return true; }

private:
    std::uint64_t length_;
};

// The JSON text of /gzip and /brotli before coding.
const std::string& ServePlainCodedText();
const std::string& ServeGzipBody();
const std::string& ServeBrotliBody();

} // namespace lp
