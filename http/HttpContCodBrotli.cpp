/*
 * Decodes a br body as its pieces arrive: WriteBuffer runs the brotli decoder over a piece and
 * passes what comes out straight to Output, and Complete, called after the last piece, tells a
 * whole stream from a truncated one. The decoder's state lives across calls, so a piece may end at
 * any byte. Fail stores its text in error_ before throwing, which lets later calls raise it again.
 */
#include "http/HttpContCodBrotli.h"

#include <brotli/decode.h>

#include <cstdint>

namespace lp {

struct THttpCCodBrotli::TState {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    ~TState() {
        if (s) BrotliDecoderDestroyInstance(s);
    }
};

THttpCCodBrotli::THttpCCodBrotli(THttpContCodBufferProc outputProc)
    : THttpContentCoding(std::move(outputProc)), state_(std::make_unique<TState>()),
      out_(std::make_unique<unsigned char[]>(OutputPieceSize)) {
    // Throwing here skips the class's destructor, but state_ and out_ are built already and clean
    // up after themselves.
    if (!state_->s) Fail("Cannot start the br decoder: out of memory");
}

THttpCCodBrotli::~THttpCCodBrotli() = default;

void THttpCCodBrotli::Fail(const std::string& text) {
    failed_ = true;
    error_ = text;
    throw EHttpContentCodingException(error_);
}

void THttpCCodBrotli::WriteBuffer(const char* data, std::size_t count) {
    if (failed_) throw EHttpContentCodingException(error_);
    if (count == 0) return;
    gotInput_ = true;
    if (finished_) Fail("Corrupt br content: data after the end of the compressed data");
    const auto* next = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t avail = count;
    try {
        for (;;) {
            std::uint8_t* out = out_.get();
            // The decoder lowers room and moves out, so both start afresh each round, while avail
            // and next carry on. With room back at 1000, 65536 - 1000 = 64536 bytes were produced.
            std::size_t room = OutputPieceSize;
            const BrotliDecoderResult r =
                BrotliDecoderDecompressStream(state_->s, &avail, &next, &room, &out, nullptr);
            const std::size_t produced = OutputPieceSize - room;
            if (produced > 0) Output(reinterpret_cast<const char*>(out_.get()), produced);
            if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
            if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return;
            if (r == BROTLI_DECODER_RESULT_SUCCESS) {
                finished_ = true;
                if (avail > 0) Fail("Corrupt br content: data after the end of the compressed data");
                return;
            }
            const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_->s);
            const std::string what = BrotliDecoderErrorString(code); // "PADDING_1", "RING_BUFFER_1"...
            // The library's error codes are negative, so a range starts at its constant farthest
            // from zero.
            if (code >= BROTLI_DECODER_ERROR_FORMAT_DISTANCE && code < 0)
                Fail("Corrupt br content: format error " + what);
            if (code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES &&
                code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES)
                Fail("Out of memory decoding br content");
            Fail("The br decoder failed: " + what);
        }
    } catch (...) {
        // The output refused a piece (a full disk, say): what it lost cannot be decoded again.
        if (!failed_) {
            failed_ = true;
            error_ = "The decoded br content could not be delivered";
        }
        // The first caller gets the original exception; error_ is for the calls after it.
        throw;
    }
}

void THttpCCodBrotli::Complete() {
    if (failed_) throw EHttpContentCodingException(error_);
    // Every decoded byte went out already: the loop above runs until the decoder wants input.
    if (gotInput_ && !finished_)
        Fail("Truncated br content: the body ended before the end of the compressed data");
}

} // namespace lp
