// Resumable decoder of the chunked transfer coding of HTTP/1.1 response bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace lp {

enum class THttpChunkState : std::uint8_t {
    httpChunkReadSize = 0,     // reading the hexadecimal size
    httpChunkSkipSizeLine = 1, // skipping extensions and the line end after the size
    httpChunkReadData = 2,     // passing on the chunk's data
    httpChunkSkipDataCrLf = 3, // skipping the line end after the data
    httpChunkDone = 4,         // the last (zero) chunk's size line has been read
};

// Takes body bytes in whatever pieces they arrive, hands the chunk data on through OnData and
// keeps its place between pieces. What follows the last chunk's size line (trailer fields and
// the final empty line) is not interpreted and not consumed.
class THttpChunkDecoder {
public:
    // Chunk data, in the order it arrives, in runs no longer than one input piece. The data of
    // short chunks is gathered and handed on together (before Put returns), so that a body of
    // many tiny chunks costs one call per piece rather than one per chunk.
    std::function<void(const char* data, std::size_t len)> OnData;
    // Each chunk's size, once its digits have been read.
    std::function<void(std::int64_t chunkLength)> OnChunkLength;

    // Ready for a new body.
    void Reset();
    // Decodes from data and returns how many bytes it consumed: all of them, except once the
    // body is done (the rest is trailer) or when a chunk size is too large (Failed(); the
    // offending digit and everything after it stay unconsumed). Returns 0 once done or failed.
    std::size_t Put(const char* data, std::size_t len);

    THttpChunkState State() const { return state_; }
    bool Done() const { return state_ == THttpChunkState::httpChunkDone; }
    bool Failed() const { return !errorText_.empty(); }
    const std::string& ErrorText() const { return errorText_; }
    std::int64_t ChunkLength() const { return chunkLength_; }
    // Data bytes of the current chunk passed on so far.
    std::int64_t ChunkRcvd() const { return chunkRcvd_; }

private:
    // Runs shorter than this are gathered; the gathered bytes go on once there are this many.
    static constexpr std::size_t GatherRunBelow = 512;
    static constexpr std::size_t GatherLimit = 16384;
    std::size_t Decode(const char* data, std::size_t len);
    void Data(const char* data, std::size_t len);
    void HandOnGathered();

    std::string gathered_;
    THttpChunkState state_ = THttpChunkState::httpChunkReadSize;
    std::int64_t chunkLength_ = 0;
    std::int64_t chunkRcvd_ = 0;
    std::string errorText_;
};

} // namespace lp
