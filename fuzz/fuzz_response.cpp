// The response parser, fed bytes directly. Input: a flags byte, then the response cut into
// pieces (see CutPieces). The response is read whole and piece by piece, the way the client
// reads it (what the parser leaves is offered again with the next piece); both readings must
// report the same lines, body, outcome and leftover.
//   flags: 1 HEAD, 2 request version 1.0, 4 a header bound of 256 bytes.
#include "fuzz/FuzzLoopback.h"
#include "http/HttpResponseParser.h"

#include <string>
#include <vector>

namespace {

using namespace lp;

struct TReading {
    std::vector<std::string> lines; // kind, name, value and the values read so far, per line
    std::vector<std::int64_t> chunks;
    std::string body;
    std::string leftover;
    THttpParsePhase phase = THttpParsePhase::Idle;
    std::string error;
    THttpBodyFraming framing = THttpBodyFraming::None;
    int status = 0;
    std::int64_t bodyReceived = 0;

    bool operator==(const TReading&) const = default;
};

TReading Read(std::uint8_t flags, const std::vector<std::string>& pieces) {
    TReading r;
    THttpResponseParser p;
    p.OnHeaderLine = [&](const THttpHeaderLine& l) {
        std::string e = std::to_string(static_cast<int>(l.kind)) + (l.first ? "+" : "") + "|" + l.name + "|" +
                        std::string(l.value) + "|" + std::to_string(p.StatusCode()) + "|" +
                        std::to_string(p.ContentLength()) + "|" + (p.CloseReq() ? "c" : "k");
        LP_FUZZ_CHECK(l.text.find('\n') == std::string_view::npos);
        if (l.kind == THttpLineKind::Field) LP_FUZZ_CHECK(!l.value.empty() || l.text.back() == ':');
        if (l.kind == THttpLineKind::End) {
            e += "|" + std::to_string(static_cast<int>(p.Framing()));
            // HEAD, 1xx, 204 and 304 have no body.
            if (p.BodyForbidden()) LP_FUZZ_CHECK(p.Framing() == THttpBodyFraming::None);
            if (flags & 1) LP_FUZZ_CHECK(p.BodyForbidden());
        }
        if (l.kind == THttpLineKind::HeaderlessHtml) {
            const std::string first = std::string(l.text) + (l.hadCr ? "\r\n" : "\n");
            p.Put(first.data(), first.size());
        }
        r.lines.push_back(e);
    };
    p.OnBody = [&](const char* d, std::size_t n) {
        LP_FUZZ_CHECK(n > 0);
        r.body.append(d, n);
    };
    p.OnChunkLength = [&](std::int64_t n) {
        LP_FUZZ_CHECK(n >= 0);
        r.chunks.push_back(n);
    };
    if (flags & 4) p.SetMaxHeaderSize(256);
    const std::string ver = flags & 2 ? "1.0" : "1.1";
    p.Start(flags & 1, ver, ver == "1.0");
    std::string pending;
    for (const std::string& piece : pieces) {
        pending += piece;
        for (;;) {
            const std::size_t used = p.Put(pending.data(), pending.size());
            LP_FUZZ_CHECK(used <= pending.size());
            pending.erase(0, used);
            if (used == 0 || pending.empty()) break;
        }
        if (p.Failed()) break;
    }
    r.phase = p.Phase();
    r.error = p.ErrorText();
    r.framing = p.Framing();
    r.status = p.StatusCode();
    r.bodyReceived = p.BodyReceived();
    if (!p.Failed()) r.leftover = pending;
    // Once it has ended or failed, it takes nothing more.
    if (p.Done() || p.Failed()) LP_FUZZ_CHECK(p.Put("0\r\n\r\n", 5) == 0);
    LP_FUZZ_CHECK(p.Failed() == !r.error.empty());
    if (p.Framing() == THttpBodyFraming::Length) LP_FUZZ_CHECK(p.BodyReceived() <= p.ContentLength());
    // A header that is still being read holds no complete line in what is left.
    if (p.Phase() == THttpParsePhase::Header) LP_FUZZ_CHECK(r.leftover.find('\n') == std::string::npos);
    return r;
}

} // namespace

LP_FUZZ_TARGET(response) {
    std::uint8_t flags = 0;
    if (!fuzz::TakeFlags(data, size, flags)) return 0;
    const fuzz::TCutStream cut = fuzz::CutStream(data, size);
    const std::vector<std::string>& pieces = cut.pieces;
    const std::string& whole = cut.whole;

    const TReading one = Read(flags, {whole});
    // Every body byte comes from the input (a headerless document's first line included).
    LP_FUZZ_CHECK(one.body.size() <= whole.size());
    if (pieces.size() > 1) LP_FUZZ_CHECK(Read(flags, pieces) == one);
    std::vector<std::string> bytes;
    if (whole.size() <= 512) {
        for (char c : whole)
            bytes.emplace_back(1, c);
        LP_FUZZ_CHECK(Read(flags, bytes) == one);
    }
    return 0;
}
