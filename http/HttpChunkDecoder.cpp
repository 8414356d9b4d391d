#include "http/HttpChunkDecoder.h"

#include <algorithm>
#include <limits>

namespace lp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void THttpChunkDecoder::Reset() {
    state_ = THttpChunkState::httpChunkReadSize;
    chunkLength_ = 0;
    chunkRcvd_ = 0;
    errorText_.clear();
}

std::size_t THttpChunkDecoder::Put(const char* data, std::size_t len) {
    if (Failed()) return 0;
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
                if (chunkRcvd_ == chunkLength_) state_ = THttpChunkState::httpChunkSkipDataCrLf;
                if (OnData) OnData(run, n);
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
