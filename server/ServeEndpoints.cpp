/*
 * Turns a parsed request into a response record by testing its path against a series of endpoints,
 * then hands that record to a callback. Answer calls Route to build the response; the wait that
 * Route reports decides whether the callback runs at once or from a TServeLater timer. Numbers
 * from the path or the query are checked by ParseCount before use, and a bad one becomes a 400
 * answer. Long or timed bodies leave here as sources that are read later, and HTTP/2 faults only
 * as an action and a code set on the response.
 */
#include "server/ServeEndpoints.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/Http2Names.h"
#include "http/IcsBase64.h"
#include "server/ServeBodies.h"
#include "server/ServeServer.h"

namespace lp {

namespace {

// These limits are repeated as numbers in the refusal texts below, so change both together. A
// limit must also stay within the 15 digits ParseCount accepts; 2^40 has 13.
constexpr std::uint64_t MaxBytes = 1ull << 40; // /bytes/N and /chunked/N
constexpr std::uint64_t MaxDelayMs = 600000;
constexpr std::uint64_t MaxDripBytes = std::uint64_t{16} * 1024 * 1024;
constexpr std::uint64_t MaxDripMs = 60000;
constexpr std::uint64_t MaxRedirects = 1000;

// Digits only, at most max; false for anything else.
bool ParseCount(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    // Fifteen digits always fit in 64 bits, so stoull below cannot throw. The length test counts
    // leading zeros too: "0000000000000001" is refused.
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(text);
    // value is already overwritten when the number is over max, so callers must test the result
    // before using it.
    return value <= max;
}

// The value of name in a query "a=1&b=2"; empty when absent.
std::string QueryValue(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        // With no further "&", find gives npos and min turns it into the end of the query. For
        // "bytes=5&ms=20" the first item ends at 7 and the second at 13; at then becomes 14 and
        // the loop stops.
        const std::size_t amp = std::min(query.find('&', at), query.size());
        const std::string item = query.substr(at, amp - at);
        const std::size_t eq = item.find('=');
        // The first match wins when a name is repeated. An item without "=" is compared whole and
        // yields an empty value, the same as an absent name. Nothing is percent-decoded.
        if (item.substr(0, eq) == name) return eq == std::string::npos ? std::string() : item.substr(eq + 1);
        at = amp + 1;
    }
    return std::string();
}

// The path split at "/" after the leading one: "/a/b" -> {"a", "b"}.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 1;
    // The <= keeps an empty last segment: "/" gives {""} and "/bytes/" gives {"bytes", ""}. An
    // empty path gives no segments at all.
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

TServeResponse Refused(const std::string& why) {
    return MakeServeResponse(400, "text/plain", why);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char may hold, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

bool ServeParseHttp2Code(const std::string& text, std::uint32_t& code) {
    std::uint64_t n = 0;
    if (ParseCount(text, 0xffffffffull, n)) {
        code = static_cast<std::uint32_t>(n);
        return true;
    }
    // A name is sought only among the codes from Http2NoError to Http2Http11Required, while the
    // number form above takes any 32-bit value. code stays untouched when neither matches.
    for (std::uint32_t c = Http2NoError; c <= Http2Http11Required; ++c)
        if (EqualNoCase(text, Http2ErrorName(c))) {
            code = c;
            return true;
        }
    return false;
}

TServeLater::TServeLater(TIcsWndControl& timerOwner, std::uint32_t ms, TServeResponse response,
                         TServeRespond respond)
    : timer_(&timerOwner), response_(std::move(response)), respond_(std::move(respond)) {
    timer_.SetEnabled(false);
    timer_.SetOnTimer([this](TObject*) {
        // Stopped before respond_ runs, so that the timer fires once: response_ is moved away and
        // cannot be sent again. The answer may let the connection take its next request within
        // this call, which is why it sets a used wait aside instead of freeing it.
        timer_.SetEnabled(false);
        respond_(std::move(response_));
    });
    timer_.SetInterval(ms);
    timer_.SetEnabled(true);
}

TServeLater::~TServeLater() {
    // The handler captures this, so the timer is stopped before the members it uses are destroyed.
    timer_.SetEnabled(false);
}

TServeEndpoints::TServeEndpoints(TServeServer& server, TIcsWndControl& timerOwner,
                                 std::function<void(const std::string&)> log)
    : server_(server), timerOwner_(timerOwner), log_(std::move(log)) {}

std::unique_ptr<TServeLater> TServeEndpoints::Answer(const TServeRequest& req, const TServeRespond& respond) {
    std::uint32_t waitMs = 0;
    TServeResponse response = Route(req, waitMs);
    // The wait keeps its own copy of respond, so the caller's function object need not outlive
    // this call. When null is returned instead, respond has already run.
    if (waitMs > 0) return std::make_unique<TServeLater>(timerOwner_, waitMs, std::move(response), respond);
    respond(std::move(response));
    return nullptr;
}

TServeResponse TServeEndpoints::Route(const TServeRequest& req, std::uint32_t& waitMs) {
    const std::vector<std::string> seg = Segments(req.path);
    // The conditional makes a temporary string, which this reference keeps alive until Route
    // returns.
    const std::string& first = seg.empty() ? std::string() : seg[0];
    // Endpoints with arguments need an exact segment count, so "/bytes" and "/bytes/5/" both fall
    // through to the 404 at the end rather than to a 400.
    const std::size_t n = seg.size();
    std::uint64_t count = 0;
    if (req.path == "/")
        return MakeServeResponse(200, "text/plain",
                                 std::string("linkprobe-cli serve\n\n") + ServeEndpointHelp());
    if (first == "bytes" && n == 2) {
        if (!ParseCount(seg[1], MaxBytes, count)) return Refused("/bytes/N: N is a number up to 2^40\n");
        return MakeServeStream(200, "application/octet-stream",
                               std::make_unique<TServePatternBody>(count, true));
    }
    if (first == "chunked" && n == 2) {
        if (!ParseCount(seg[1], MaxBytes, count)) return Refused("/chunked/N: N is a number up to 2^40\n");
        return MakeServeStream(200, "application/octet-stream",
                               std::make_unique<TServePatternBody>(count, false));
    }
    if (first == "status" && n == 2) return Status(seg[1]);
    if (first == "redirect" && n == 2) {
        if (!ParseCount(seg[1], MaxRedirects, count))
            return Refused("/redirect/N: N is a number up to 1000\n");
        if (count == 0) return MakeServeResponse(200, "text/plain", "redirects done\n");
        // Each hop counts down by one: /redirect/2 leads to /redirect/1, then to /redirect/0,
        // which answers 200. N is thus the number of redirects followed.
        return MakeServeResponse(302, "text/plain", "redirect\n",
                                 {{"Location", "/redirect/" + std::to_string(count - 1)}});
    }
    // Decoding comes after the split, so an encoded slash in a user name or password does not add
    // a segment.
    if (first == "basic-auth" && n == 3)
        return ServeBasicAuthAnswer(req, ServePercentDecode(seg[1]), ServePercentDecode(seg[2]));
    if (first == "digest-auth" && n == 3)
        return ServeDigestAuthAnswer(req, ServePercentDecode(seg[1]), ServePercentDecode(seg[2]),
                                     server_.DigestNonces());
    if (first == "h2" && n == 3 && (seg[1] == "rst" || seg[1] == "goaway")) return Http2Fault(req, seg);
    // Must come before the next test, which takes the same path for HTTP/1 requests.
    if (req.path == "/h2/ntlm" && req.majorVersion == 2) {
        // NTLM authenticates a connection, which HTTP/2 shares among streams: the client is
        // told to ask again over HTTP/1.1.
        TServeResponse r = MakeServeResponse(200, "text/plain", std::string()); // no head goes
        r.http2Action = TServeHttp2Action::h2aResetInsteadOfHead;
        r.http2Code = Http2Http11Required;
        return r;
    }
    if (req.path == "/ntlm" || req.path == "/h2/ntlm") {
        std::string refusal;
        TServeResponse r = ntlm_.Answer(req, server_.Config(), refusal);
        if (!refusal.empty()) log_("NTLM refused: " + refusal);
        return r;
    }
    if (first == "delay" && n == 2) {
        if (!ParseCount(seg[1], MaxDelayMs, count))
            return Refused("/delay/MS: MS is a number up to 600000\n");
        nlohmann::json j;
        j["delay_ms"] = count;
        // A wait of 0 would mean "at once" to Answer, so /delay/0 is raised to 1 ms and still goes
        // through the timer, while the JSON reports the 0 asked for.
        waitMs = static_cast<std::uint32_t>(std::max<std::uint64_t>(count, 1));
        return MakeServeResponse(200, "application/json", ServeJsonText(j));
    }
    if (req.path == "/drip") return Drip(req);
    if (req.path == "/gzip")
        return MakeServeResponse(200, "application/json", ServeGzipBody(),
                                 {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
    if (req.path == "/brotli")
        return MakeServeResponse(200, "application/json", ServeBrotliBody(),
                                 {{"Content-Encoding", "br"}, {"Vary", "Accept-Encoding"}});
    if (req.path == "/echo") return Echo(req);
    if (req.path == "/close") {
        // The header announces a body that never comes: the client must report the cut.
        TServeResponse r = MakeServeStream(200, "text/plain", std::make_unique<TServeCutBody>(1024));
        // The source ends at once with none of its 1024 announced bytes given, so only the close
        // can tell the client that no more will come.
        r.closeAfter = true;
        return r;
    }
    return MakeServeResponse(404, "text/plain", "no such endpoint: " + req.path + " (see /)\n");
}

TServeResponse TServeEndpoints::Http2Fault(const TServeRequest& req, const std::vector<std::string>& seg) {
    const std::string endpoint = "/h2/" + seg[1] + "/CODE";
    if (req.majorVersion != 2)
        return MakeServeResponse(404, "text/plain",
                                 endpoint + " is a fault of HTTP/2: ask for it over HTTP/2 (h2 by ALPN with "
                                            "--tls, or h2c with prior knowledge)\n");
    std::uint32_t code = 0;
    if (!ServeParseHttp2Code(ServePercentDecode(seg[2]), code))
        return Refused(endpoint + ": CODE is a number up to 4294967295 or a name from NO_ERROR to "
                                  "HTTP_1_1_REQUIRED\n");
    // The head goes without a body: the stream stays open for the frame that follows.
    TServeResponse r = MakeServeResponse(200, "text/plain", std::string());
    // Route lets only "rst" and "goaway" through, so anything but "rst" here is "goaway".
    r.http2Action =
        seg[1] == "rst" ? TServeHttp2Action::h2aResetAfterHead : TServeHttp2Action::h2aGoawayAfterHead;
    r.http2Code = code;
    return r;
}

TServeResponse TServeEndpoints::Status(const std::string& arg) {
    std::uint64_t code = 0;
    // Codes below 200 are interim in HTTP: a client would go on waiting for the final answer.
    if (!ParseCount(arg, 599, code) || code < 200)
        return Refused("/status/CODE: CODE is a number from 200 to 599\n");
    const int status = static_cast<int>(code);
    TServeFields fields;
    // Only these redirect codes get a target, and it answers 200, so a client that follows stops
    // after one hop. Other 3xx codes go without Location.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
        fields.push_back({"Location", "/redirect/0"});
    const std::string basic = std::string("Basic realm=\"") + ServeRealm + "\"";
    if (status == 401) fields.push_back({"WWW-Authenticate", basic});
    if (status == 407) fields.push_back({"Proxy-Authenticate", basic});
    return MakeServeResponse(status, "text/plain",
                             std::to_string(status) + " " + ServeReasonPhrase(status) + "\n",
                             std::move(fields));
}

TServeResponse TServeEndpoints::Echo(const TServeRequest& req) {
    // The ordered variant keeps the fields in the order they are set here; the plain json type
    // would sort them by name.
    nlohmann::ordered_json j;
    j["request_line"] = req.requestLine;
    j["method"] = req.method;
    j["target"] = req.target;
    j["version"] = req.majorVersion == 2 ? "HTTP/2" : req.minorVersion == 0 ? "HTTP/1.0" : "HTTP/1.1";
    j["headers"] = req.headerLines;
    j["body_length"] = req.body.size();
    j["body"] = req.body;
    std::string text;
    try {
        // dump throws on any string that is not valid UTF-8, header lines included. A bad header
        // therefore also moves a readable body to base64.
        text = j.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        // Not UTF-8: the text of the request stays readable, the body goes as base64.
        j.erase("body");
        j["body_base64"] = Base64Encode(req.body);
        // The replace handler puts U+FFFD for invalid bytes left in the other fields, so this
        // second dump does not throw over them. A body of the single byte 0xff appears as "/w==",
        // with body_length still 1.
        text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    return MakeServeResponse(200, "application/json", text);
}

TServeResponse TServeEndpoints::Drip(const TServeRequest& req) {
    std::uint64_t bytes = 0, ms = 0;
    // Both parameters are required: a missing one reads as empty, which ParseCount refuses.
    if (!ParseCount(QueryValue(req.query, "bytes"), MaxDripBytes, bytes) ||
        !ParseCount(QueryValue(req.query, "ms"), MaxDripMs, ms))
        return Refused("/drip?bytes=N&ms=M: N up to 16777216, M up to 60000\n");
    // An interval of 0 is raised to 1 ms. The body's timer runs on the window of timerOwner_,
    // which must outlive the body.
    return MakeServeStream(
        200, "application/octet-stream",
        std::make_unique<TServeDripBody>(timerOwner_, bytes,
                                         static_cast<std::uint32_t>(std::max<std::uint64_t>(ms, 1))));
}

} // namespace lp
