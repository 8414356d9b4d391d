// The client's HTTP/2 session, fed the server's side of a connection. Input: a flags byte, then
// the server's bytes cut into pieces (see CutPieces). One GET (a POST with flags 1) is submitted
// first; the bytes are read whole and piece by piece, and both readings must tell the same
// events and end the same way. The session never takes bytes once failed, its output stays
// bounded, and every stream it opened is closed at most once.
//   flags: 1 a POST of 3000 bytes, 2 a header-list bound of 256 bytes, 4 take no body data.
#include "fuzz/FuzzLoopback.h"
#include "http/Http2Session.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace lp;

struct TReading {
    std::vector<std::string> events;
    // Body bytes per stream: DATA comes in the pieces it arrived in.
    std::map<std::int32_t, std::size_t> data;
    std::string failure;
    bool operator==(const TReading&) const = default;
};

TReading Read(std::uint8_t flags, const std::vector<std::string>& pieces) {
    TReading r;
    THttp2Config config;
    if (flags & 2) config.maxHeaderListSize = 256;
    THttp2Session s(THttp2Role::h2Client, config);
    std::map<std::int32_t, int> closes;
    s.OnHeaderField = [&](std::int32_t id, std::string_view n, std::string_view v) {
        LP_FUZZ_CHECK(!n.empty());
        r.events.push_back("f" + std::to_string(id) + " " + std::string(n) + "=" + std::string(v));
    };
    s.OnHeadersComplete = [&](std::int32_t id, THttp2HeadersCategory c) {
        r.events.push_back("h" + std::to_string(id) + " " + std::to_string(static_cast<int>(c)));
    };
    if (!(flags & 4))
        s.OnData = [&](std::int32_t id, std::string_view d) {
            r.data[id] += d.size();
            s.Consume(id, d.size());
        };
    s.OnStreamClose = [&](std::int32_t id, std::uint32_t code) {
        LP_FUZZ_CHECK(++closes[id] == 1);
        r.events.push_back("c" + std::to_string(id) + " " + std::to_string(code));
    };
    s.OnGoaway = [&](std::int32_t last, std::uint32_t code, std::string_view) {
        r.events.push_back("g" + std::to_string(last) + " " + std::to_string(code));
    };
    std::size_t bodyLeft = flags & 1 ? 3000 : 0;
    THttp2BodySource body;
    if (flags & 1)
        body.Read = [&](char* buf, std::size_t len) {
            THttp2BodyRead out;
            out.size = std::min(len, bodyLeft);
            std::memset(buf, 'x', out.size);
            bodyLeft -= out.size;
            out.state = bodyLeft == 0 ? THttp2BodyState::h2bEnd : THttp2BodyState::h2bMore;
            return out;
        };
    const THttp2Fields fields = {{":method", flags & 1 ? "POST" : "GET"},
                                 {":scheme", "https"},
                                 {":authority", "localhost"},
                                 {":path", "/"}};
    LP_FUZZ_CHECK(s.SubmitRequest(fields, std::move(body)) == 1);
    const auto drain = [&] {
        std::size_t out = 0;
        for (std::string_view v = s.PendingOutput(); !v.empty(); v = s.PendingOutput()) {
            out += v.size();
            s.Consumed(v.size());
            LP_FUZZ_CHECK(out < 1 << 24);
        }
    };
    drain();
    for (const std::string& p : pieces) {
        const bool failedBefore = s.Failed();
        const std::size_t used = s.Receive(p.data(), p.size());
        LP_FUZZ_CHECK(used <= p.size());
        if (failedBefore) LP_FUZZ_CHECK(used == 0);
        if (!s.Failed()) LP_FUZZ_CHECK(used == p.size());
        drain();
    }
    r.failure = s.ErrorText();
    return r;
}

} // namespace

LP_FUZZ_TARGET(http2) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t* rest = data + 1;
    std::size_t restSize = size - 1;
    const std::vector<std::string> cuts = lp::fuzz::CutPieces(rest, restSize);
    std::string whole;
    for (const std::string& p : cuts)
        whole += p;
    const TReading a = Read(flags, {whole});
    const TReading b = Read(flags, cuts);
    // Cut differently, the same bytes tell the same story. (A flood bound counts what waits
    // unsent, which depends on when the output is taken: a failure may come in one reading only.)
    if (a.failure.empty() && b.failure.empty()) LP_FUZZ_CHECK(a == b);
    return 0;
}
