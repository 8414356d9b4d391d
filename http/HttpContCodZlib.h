// The gzip and deflate content codings, decoded with zlib as the body arrives.
#pragma once

#include "http/IcsHttpContCod.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lp {

// Shared inflate loop of gzip and deflate. Decoded bytes go out in pieces of at most
// OutputPieceSize, so memory stays the same whatever the body expands to. A corrupt or truncated
// body raises EHttpContentCodingException (truncation is found in Complete); after that every
// further call raises the same error, so no later piece can pass for a good end.
class THttpCCodInflate : public THttpContentCoding {
public:
    static constexpr std::size_t OutputPieceSize = std::size_t{64} * 1024;

    ~THttpCCodInflate() override;
    void WriteBuffer(const char* data, std::size_t count) override;
    void Complete() override;

protected:
    enum class TInflateKind : std::uint8_t { Gzip = 0, Deflate = 1 };
    THttpCCodInflate(THttpContCodBufferProc outputProc, TInflateKind kind);

private:
    enum class TPhase : std::uint8_t {
        Sniff = 0,      // deflate: the first two bytes tell the zlib form from the raw one
        Stream = 1,     // inflating
        NextMember = 2, // gzip: a member ended; only another member may follow
        Done = 3,       // the stream ended; nothing may follow
        Failed = 4
    };

    std::size_t Feed(const unsigned char* data, std::size_t count);
    void StartStream(int windowBits);
    std::size_t Inflate(const unsigned char* data, std::size_t count);
    [[noreturn]] void Fail(const std::string& text);
    const char* Name() const { return kind_ == TInflateKind::Gzip ? "gzip" : "deflate"; }

    struct TZStream;
    TInflateKind kind_;
    TPhase phase_;
    std::unique_ptr<TZStream> z_;
    std::unique_ptr<unsigned char[]> out_;
    unsigned char head_[2] = {0, 0}; // first bytes of a stream or member, held until they tell its form
    std::size_t headLen_ = 0;
    bool gotInput_ = false; // an empty body is no coded stream at all: it decodes to nothing
    std::string error_;
};

// "gzip", also under its old name "x-gzip". Members written one after another decode as one body,
// as gunzip does.
class THttpCCodGzip final : public THttpCCodInflate {
public:
    explicit THttpCCodGzip(THttpContCodBufferProc outputProc)
        : THttpCCodInflate(std::move(outputProc), TInflateKind::Gzip) {}
    static const char* ClassName() { return "THttpCCodGzip"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "gzip, x-gzip"; }
};

// "deflate": servers send either the zlib format the name stands for or bare deflate data;
// both are taken.
class THttpCCodDeflate final : public THttpCCodInflate {
public:
    explicit THttpCCodDeflate(THttpContCodBufferProc outputProc)
        : THttpCCodInflate(std::move(outputProc), TInflateKind::Deflate) {}
    static const char* ClassName() { return "THttpCCodDeflate"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "deflate"; }
};

} // namespace lp
