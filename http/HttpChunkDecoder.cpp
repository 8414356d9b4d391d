/*
 * Decodes a chunked body as a state machine: Put feeds each piece to Decode, and since the state,
 * the size so far and the received count are members, a piece may end anywhere, even between two
 * digits of a size. Chunk data leaves through Data, which gathers short runs and passes longer
 * ones straight to OnData; Put flushes the gathered rest before it returns. The done and failed
 * states persist, so the next body needs Reset first.
 */
#include "http/HttpChunkDecoder.h"

#include <algorithm>
#include <limits>

namespace lp {

namespace {

// Gives -1 for any other character, which is how Decode recognises the end of a size.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void THttpChunkDecoder::Reset() {
    gathered_.clear();
    state_ = THttpChunkState::httpChunkReadSize;
    chunkLength_ = 0;
    chunkRcvd_ = 0;
    errorText_.clear();
}

void THttpChunkDecoder::Data(const char* data, std::size_t len) {
    if (!OnData) return;
    if (len < GatherRunBelow) {
        // An append starts below 16384 bytes and adds at most 511, so this room is never outgrown.
        if (gathered_.capacity() < GatherLimit + GatherRunBelow) gathered_.reserve(GatherLimit + GatherRunBelow);
        gathered_.append(data, len);
        if (gathered_.size() >= GatherLimit) HandOnGathered();
        return;
    }
    // Short runs gathered earlier must leave first, or OnData would get the bytes out of order.
    HandOnGathered();
    OnData(data, len);
}

void THttpChunkDecoder::HandOnGathered() {
    if (gathered_.empty()) return;
    // Emptied before the call: a handler that puts more data in starts a new run.
    std::string run;
    run.swap(gathered_);
    OnData(run.data(), run.size());
    run.clear();
    if (gathered_.empty()) gathered_.swap(run); // keeps the buffer's room
}

std::size_t THttpChunkDecoder::Put(const char* data, std::size_t len) {
    if (Failed()) return 0;
    const std::size_t pos = Decode(data, len);
    // Also reached when Decode stopped at an oversized chunk, so the data before it is still
    // delivered.
    HandOnGathered();
    return pos;
}

std::size_t THttpChunkDecoder::Decode(const char* data, std::size_t len) {
    std::size_t pos = 0;
    while (pos < len && state_ != THttpChunkState::httpChunkDone) {
        switch (state_) {
        case THttpChunkState::httpChunkReadSize:
            while (pos < len) {
                int digit = HexValue(data[pos]);
                if (digit < 0) {
                    // The first other byte ends the size; the next state consumes it.
                    if (OnChunkLength) OnChunkLength(chunkLength_);
                    state_ = THttpChunkState::httpChunkSkipSizeLine;
                    break;
                }
                // The body's byte counts are 64-bit: a larger size cannot be honoured.
                if (chunkLength_ > (std::numeric_limits<std::int64_t>::max() - digit) / 16) {
                    errorText_ = "Chunk size too large (more than 0x7FFFFFFFFFFFFFFF bytes)";
                    return pos;
                }
                chunkLength_ = chunkLength_ * 16 + digit;
                ++pos;
            }
            break;
        case THttpChunkState::httpChunkSkipSizeLine:
            while (pos < len) {
                if (data[pos++] == '\n') {
                    // Decoding stops right behind the zero chunk's size line: for "0\r\n\r\n" Put
                    // returns 3.
                    state_ = chunkLength_ == 0 ? THttpChunkState::httpChunkDone
                                               : THttpChunkState::httpChunkReadData;
                    break;
                }
            }
            break;
        case THttpChunkState::httpChunkReadData: {
            std::int64_t want = chunkLength_ - chunkRcvd_;
            std::size_t n =
                static_cast<std::size_t>(std::min<std::int64_t>(want, static_cast<std::int64_t>(len - pos)));
            if (n > 0) {
                chunkRcvd_ += static_cast<std::int64_t>(n);
                const char* run = data + pos;
                pos += n;
                // The state moves on before Data runs, so a handler called from there finds this
                // run already accounted for.
                if (chunkRcvd_ == chunkLength_) state_ = THttpChunkState::httpChunkSkipDataCrLf;
                Data(run, n);
            } else {
                state_ = THttpChunkState::httpChunkSkipDataCrLf;
            }
            break;
        }
        case THttpChunkState::httpChunkSkipDataCrLf:
            while (pos < len) {
                if (data[pos++] == '\n') {
                    chunkLength_ = 0;
                    chunkRcvd_ = 0;
                    state_ = THttpChunkState::httpChunkReadSize;
                    break;
                }
            }
            break;
        case THttpChunkState::httpChunkDone:
            break;
        }
    }
    return pos;
}

} // namespace lp
