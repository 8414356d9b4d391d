// The br content coding, decoded with the brotli library as the body arrives.
#pragma once

#include "http/IcsHttpContCod.h"

#include <cstddef>
#include <memory>
#include <string>

namespace lp {

// "br". Decoded bytes go out in pieces of at most OutputPieceSize; the decoder itself keeps no
// more than the stream's window (16 MiB at most, large windows are not accepted). A corrupt or
// truncated body raises EHttpContentCodingException (truncation is found in Complete), and every
// call after that raises the same error.
class THttpCCodBrotli final : public THttpContentCoding {
public:
    static constexpr std::size_t OutputPieceSize = std::size_t{64} * 1024;

    explicit THttpCCodBrotli(THttpContCodBufferProc outputProc);
    ~THttpCCodBrotli() override;
    static const char* ClassName() { return "THttpCCodBrotli"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "br"; }

    void WriteBuffer(const char* data, std::size_t count) override;
    void Complete() override;

private:
    [[noreturn]] void Fail(const std::string& text);

    struct TState;
    std::unique_ptr<TState> state_;
    std::unique_ptr<unsigned char[]> out_;
    bool gotInput_ = false; // an empty body is no coded stream at all: it decodes to nothing
    bool finished_ = false;
    bool failed_ = false;
    std::string error_;
};

} // namespace lp
