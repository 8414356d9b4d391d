// The request parser of serve. Input: one byte n (n % 16 cuts), n bytes giving the lengths of the
// first pieces, then the bytes of a connection. Requests are parsed one after the other the way
// a connection does (the leftover of one is the start of the next); fed in those pieces they
// must come out exactly as fed in one, and nothing the parser keeps may outgrow its bounds.
#include "fuzz/FuzzTarget.h"
#include "server/ServeRequestParser.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct TOutcome {
    std::vector<std::string> requests; // request line, path and body of each complete request
    int status = 0;                    // of the refusal that ended the connection, 0 for none
    std::size_t used = 0;
    lp::TServeParseState state = lp::TServeParseState::psHeader;
};

void CheckRequest(const lp::TServeRequest& r) {
    LP_FUZZ_CHECK(r.body.size() <= lp::TServeRequestParser::MaxBodyBytes);
    LP_FUZZ_CHECK(r.requestLine.size() <= lp::TServeRequestParser::MaxHeaderBytes);
    LP_FUZZ_CHECK(!r.method.empty() && !r.target.empty());
    LP_FUZZ_CHECK(r.minorVersion == 0 || r.minorVersion == 1);
    LP_FUZZ_CHECK(r.headers.size() == r.headerLines.size());
    LP_FUZZ_CHECK(r.path == "*" || (!r.path.empty() && r.path[0] == '/'));
}

TOutcome Parse(const char* data, std::size_t size, const std::vector<std::size_t>& cuts) {
    TOutcome o;
    lp::TServeRequestParser p;
    std::size_t at = 0;
    std::size_t piece = 0;
    while (at < size) {
        std::size_t len = piece < cuts.size() ? std::min(cuts[piece], size - at) : size - at;
        ++piece;
        std::size_t off = 0;
        // A piece may hold the end of one request and the start of the next.
        while (off < len) {
            const std::size_t n = p.Feed(data + at + off, len - off);
            LP_FUZZ_CHECK(n <= len - off);
            off += n;
            if (p.Done()) {
                CheckRequest(p.Request());
                o.requests.push_back(p.Request().requestLine + "|" + p.Request().path + "|" +
                                     p.Request().body);
                p.Reset();
                continue;
            }
            if (p.Failed()) break;
            LP_FUZZ_CHECK(off == len); // neither done nor failed: the whole piece was taken
        }
        at += off;
        if (p.Failed()) break;
    }
    o.used = at;
    o.state = p.State();
    if (p.Failed()) {
        o.status = p.ErrorStatus();
        LP_FUZZ_CHECK(!p.ErrorReason().empty());
        LP_FUZZ_CHECK(o.status == 400 || o.status == 413 || o.status == 431 || o.status == 501 ||
                      o.status == 505);
        LP_FUZZ_CHECK(p.Feed("GET / HTTP/1.0\r\n\r\n", 18) == 0); // a failed parser takes nothing more
    }
    return o;
}

} // namespace

LP_FUZZ_TARGET(serve_request) {
    if (size == 0) return 0;
    const std::size_t ncuts = data[0] % 16;
    if (size < 1 + ncuts) return 0;
    std::vector<std::size_t> cuts(data + 1, data + 1 + ncuts);
    const char* bytes = reinterpret_cast<const char*>(data + 1 + ncuts);
    const std::size_t n = size - 1 - ncuts;

    const TOutcome whole = Parse(bytes, n, {});
    const TOutcome pieces = Parse(bytes, n, cuts);
    LP_FUZZ_CHECK(whole.used <= n);
    LP_FUZZ_CHECK(whole.used == n || whole.status != 0);
    LP_FUZZ_CHECK(pieces.used == whole.used);
    LP_FUZZ_CHECK(pieces.requests == whole.requests);
    LP_FUZZ_CHECK(pieces.status == whole.status);
    LP_FUZZ_CHECK(pieces.state == whole.state);
    return 0;
}
