// The chunked decoder. Input: one byte n (n % 16 cuts), n bytes giving the lengths of the first
// pieces, then the body. The body fed in those pieces must decode exactly as fed in one.
#include "fuzz/FuzzTarget.h"
#include "http/HttpChunkDecoder.h"

#include <algorithm>
#include <vector>

namespace {

struct TRun {
    std::string data;
    std::vector<std::int64_t> lengths;
    std::size_t consumed = 0;
    lp::THttpChunkDecoder dec;
};

void Attach(TRun& r) {
    r.dec.OnData = [&r](const char* p, std::size_t n) {
        LP_FUZZ_CHECK(n > 0);
        r.data.append(p, n);
    };
    r.dec.OnChunkLength = [&r](std::int64_t len) {
        LP_FUZZ_CHECK(len >= 0);
        r.lengths.push_back(len);
    };
}

// Feeds pieces the way a reader does: stops at the first piece not consumed whole.
void Feed(TRun& r, const char* body, std::size_t size, const std::vector<std::size_t>& cuts) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size() && at <= size; ++i) {
        std::size_t len = i < cuts.size() ? std::min(cuts[i], size - at) : size - at;
        std::size_t used = r.dec.Put(body + at, len);
        LP_FUZZ_CHECK(used <= len);
        r.consumed += used;
        if (used < len) {
            LP_FUZZ_CHECK(r.dec.Done() || r.dec.Failed());
            return;
        }
        at += len;
        if (at == size) break;
    }
}

} // namespace

LP_FUZZ_TARGET(chunk) {
    if (size == 0) return 0;
    std::size_t ncuts = data[0] % 16;
    if (size < 1 + ncuts) return 0;
    std::vector<std::size_t> cuts(data + 1, data + 1 + ncuts);
    const char* body = reinterpret_cast<const char*>(data + 1 + ncuts);
    const std::size_t bodySize = size - 1 - ncuts;

    TRun whole, pieces;
    Attach(whole);
    Attach(pieces);
    Feed(whole, body, bodySize, {});
    Feed(pieces, body, bodySize, cuts);

    LP_FUZZ_CHECK(whole.consumed <= bodySize);
    LP_FUZZ_CHECK(whole.data.size() <= whole.consumed);
    LP_FUZZ_CHECK(whole.consumed == bodySize || whole.dec.Done() || whole.dec.Failed());
    LP_FUZZ_CHECK(pieces.consumed == whole.consumed);
    LP_FUZZ_CHECK(pieces.data == whole.data);
    LP_FUZZ_CHECK(pieces.lengths == whole.lengths);
    LP_FUZZ_CHECK(pieces.dec.State() == whole.dec.State());
    LP_FUZZ_CHECK(pieces.dec.Failed() == whole.dec.Failed());
    LP_FUZZ_CHECK(pieces.dec.ErrorText() == whole.dec.ErrorText());
    LP_FUZZ_CHECK(pieces.dec.ChunkLength() == whole.dec.ChunkLength());
    LP_FUZZ_CHECK(pieces.dec.ChunkRcvd() == whole.dec.ChunkRcvd());
    LP_FUZZ_CHECK(whole.dec.ChunkRcvd() >= 0 && whole.dec.ChunkRcvd() <= whole.dec.ChunkLength());
    // Done or failed, it takes nothing more.
    if (whole.dec.Done() || whole.dec.Failed()) LP_FUZZ_CHECK(whole.dec.Put("0\r\n", 3) == 0);

    // Reset gives a fresh decoder: the same body decodes the same again.
    TRun again;
    again.dec = whole.dec;
    again.dec.Reset();
    Attach(again);
    Feed(again, body, bodySize, {});
    LP_FUZZ_CHECK(again.consumed == whole.consumed && again.data == whole.data);
    return 0;
}
