// The response parser fed bytes directly: each row is one response, read whole, split at every
// byte position and byte by byte, and every way must report the same.
#include "http/HttpResponseParser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace lp;

namespace {

// Feeds canned HTTP responses to THttpResponseParser from memory and checks what it reports. Feed
// plays the client: it hooks the parser's callbacks, starts it, offers the bytes piece by piece
// and condenses the callbacks and the final state into one comparable Outcome. The table test
// first checks a row's whole-input Outcome against the expected values, then uses that same
// Outcome as the yardstick for the split runs. The name functions turn enum values into the words
// the expected event strings are written in. Separate tests cover a reset from inside a callback,
// the parsing of length values and the keep-or-close decision.
const char* KindName(THttpLineKind k) {
    switch (k) {
    case THttpLineKind::Skipped:
        return "skipped";
    case THttpLineKind::Status:
        return "status";
    case THttpLineKind::BadStatus:
        return "bad-status";
    case THttpLineKind::NotStatus:
        return "not-status";
    case THttpLineKind::Field:
        return "field";
    case THttpLineKind::Other:
        return "other";
    case THttpLineKind::HeaderlessHtml:
        return "html";
    case THttpLineKind::Interim:
        return "interim";
    case THttpLineKind::End:
        return "end";
    }
    // Reached only for a value outside the cases above. With no default in the switch, a compiler
    // that warns about unhandled enumerators can point out a kind added later.
    return "?";
}

const char* FramingName(THttpBodyFraming f) {
    switch (f) {
    case THttpBodyFraming::None:
        return "none";
    case THttpBodyFraming::Length:
        return "length";
    case THttpBodyFraming::Chunked:
        return "chunked";
    case THttpBodyFraming::Close:
        return "close";
    }
    return "?";
}

const char* PhaseName(THttpParsePhase p) {
    switch (p) {
    case THttpParsePhase::Idle:
        return "idle";
    case THttpParsePhase::Header:
        return "header";
    case THttpParsePhase::Body:
        return "body";
    case THttpParsePhase::Done:
        return "done";
    case THttpParsePhase::Failed:
        return "failed";
    }
    return "?";
}

struct Outcome {
    // One entry per reported line ("status 200 OK", "field content-length=5", "end length close=0"...),
    // then "chunk n" for each chunk size; body bytes apart.
    std::vector<std::string> events;
    // Kept out of events because the number of OnBody calls may change with where the input is
    // cut, while the joined bytes may not. Recording a call as an event would make split runs
    // differ for no real reason.
    std::string body;
    std::string phase;
    std::string error;
    std::string leftover; // bytes the parser did not take
    int status = 0;

    // Compares all the members, so a field added here takes part in the whole-against-split check
    // without further work. It must then be something that does not depend on how the input was
    // cut.
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "phase=" << o.phase << " status=" << o.status << " error=\"" << o.error << "\" body=\"" << o.body
       << "\" leftover=\"" << o.leftover << "\" events:";
    for (const auto& e : o.events)
        os << " [" << e << "]";
    return os;
}

// Rows name just the option they change, as in {.head = true}, and an empty {} gives a
// followed-by-nobody 1.1 request with the 256 KiB header bound.
struct Options {
    bool head = false;
    std::string requestVer = "1.1";
    std::int64_t maxHeaderSize = 262144;
    bool redirectFollowed = false; // the client follows the Location (told after its line)
};

// Feeds the pieces as a client does: it keeps what the parser leaves and offers it again with
// the next piece, and after a header's end hands on what follows as body.
Outcome Feed(const std::vector<std::string>& pieces, const Options& opt) {
    THttpResponseParser p;
    Outcome o;
    // Captures the parser itself, because status, reason, version and framing are read back from
    // it during the callback. The expected strings therefore also pin that these are already set
    // when the line is reported. A leading "+" marks a line with first set: after a skipped 100
    // response the second status line comes without it.
    p.OnHeaderLine = [&](const THttpHeaderLine& l) {
        std::string e = std::string(l.first ? "+" : "") + KindName(l.kind);
        switch (l.kind) {
        case THttpLineKind::Status:
            e += " " + std::to_string(p.StatusCode()) + " " + p.ReasonPhrase() + " ver=" + p.ResponseVer();
            break;
        case THttpLineKind::Field:
            e += " " + l.name + "=" + std::string(l.value);
            // Has to be said here, before the header's end is reported, because it takes part in
            // choosing the framing. The same 302 without a length ends as "none" when followed and
            // as "close" when not.
            if (l.name == "location") p.SetRedirectFollowed(opt.redirectFollowed);
            break;
        case THttpLineKind::End:
            e += std::string(" ") + FramingName(p.Framing()) + " close=" + (p.CloseReq() ? "1" : "0") +
                 (p.BodyForbidden() ? " forbidden" : "");
            break;
        case THttpLineKind::HeaderlessHtml: {
            // As the client does: the line is the document's first bytes.
            const std::string first = std::string(l.text) + (l.hadCr ? "\r\n" : "\n");
            // A nested Put, made while the outer one is still reporting this line. The text comes
            // without its line end, so that is rebuilt from hadCr first; otherwise the body would
            // lose bytes. For "<!doctype html>\r\n" the 15 characters of text go back as 17 bytes,
            // and the collected body equals the whole response.
            p.Put(first.data(), first.size());
            break;
        }
        // The text is appended even when it is empty, which is why the rows expect "skipped " and
        // "interim " with a trailing space.
        default:
            e += " " + std::string(l.text);
            break;
        }
        o.events.push_back(e);
    };
    p.OnBody = [&](const char* d, std::size_t n) {
        // The parser may not call the handler with nothing to hand over, however the input is cut.
        EXPECT_GT(n, 0u);
        o.body.append(d, n);
    };
    p.OnChunkLength = [&](std::int64_t n) { o.events.push_back("chunk " + std::to_string(n)); };
    p.SetMaxHeaderSize(opt.maxHeaderSize);
    p.Start(opt.head, opt.requestVer, opt.requestVer == "1.0");
    std::string pending;
    for (const std::string& piece : pieces) {
        pending += piece;
        // One Put may stop short of the end of its input, for instance where the header ends, so
        // the rest is offered again at once. The loop ends when nothing is left or nothing was
        // taken. In the second case the bytes stay in pending and are joined with the next piece,
        // or become the leftover if no piece follows.
        for (;;) {
            const std::size_t used = p.Put(pending.data(), pending.size());
            EXPECT_LE(used, pending.size());
            pending.erase(0, used);
            if (used == 0 || pending.empty()) break;
        }
    }
    o.phase = PhaseName(p.Phase());
    o.error = p.ErrorText();
    o.leftover = pending;
    o.status = p.StatusCode();
    // How far the parser had read when it failed is thus not compared: the "zz" behind the
    // oversized chunk is expected nowhere.
    if (p.Failed()) o.leftover.clear(); // nobody reads on after a failure
    return o;
}

struct Row {
    const char* name;
    std::string response;
    Options opt;
    std::string phase;
    std::string body;
    std::vector<std::string> events;
    std::string leftover{};
    std::string error{};
    // Switched off for the rows with a 70000-byte line. Trying all cuts there would mean some
    // 70000 runs over 70000 bytes, close to 5 billion bytes.
    bool split = true; // also fed split at every position and byte by byte
};

// GoogleTest prints the parameter through this, so a failing row shows up by its name and not as a
// dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.name;
}

// Longer than the 65536-byte line bound yet far below the default header bound of 262144, so the
// line error is the one that must come. It has to stay above kRows, whose initializers read it.
const std::string kLong(70000, 'a');

// Feed never signals a closed connection, so responses read up to the close end in phase "body",
// not "done". Chunk sizes are hexadecimal: A is 10 and 1a is 26, which with the first 5 gives 41
// body bytes. The oversized chunk is a 1 with 18 zeros, 16 to the 18th or 2 to the 72nd. Under the
// 40-byte bound the status line and X-A take 17 bytes each, 34 together, and are still reported;
// X-B would bring it to 51 and fails.
const Row kRows[] = {
    {"content-length",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     {},
     "done",
     "hello",
     {"+status 200 OK ver=1.1", "field content-length=5", "end length close=0"}},
    {"bytes after the length are not taken",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1",
     {},
     "done",
     "ok",
     {"+status 200 OK ver=1.1", "field content-length=2", "end length close=0"},
     "HTTP/1.1"},
    {"chunked with extensions and upper-case sizes",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n0123456789\r\n"
     "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
     {},
     "done",
     "hello0123456789abcdefghijklmnopqrstuvwxyz",
     {"+status 200 OK ver=1.1", "field transfer-encoding=Chunked", "end chunked close=0", "chunk 5",
      "chunk 10", "chunk 26", "chunk 0"},
     "X-Trailer: 1\r\n\r\n"},
    {"chunked beside a length",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     {},
     "done",
     "hello",
     {"+status 200 OK ver=1.1", "field content-length=3", "field transfer-encoding=chunked",
      "end chunked close=0", "chunk 5", "chunk 0"},
     "\r\n"},
    {"bare LF and a field without its space",
     "HTTP/1.1 200 OK\nContent-Length:3\nX-A:  b\n\nxyz",
     {},
     "done",
     "xyz",
     {"+status 200 OK ver=1.1", "field content-length=3", "field x-a=b", "end length close=0"}},
    {"value of spaces keeps one, tabs are kept",
     "HTTP/1.1 204 No Content\r\nX-Sp:   \r\nX-Tab:\tv\r\nNoColon\r\n\r\n",
     {},
     "done",
     "",
     {"+status 204 No Content ver=1.1", "field x-sp= ", "field x-tab=\tv", "other NoColon",
      "end none close=0 forbidden"}},
    {"100 continue under 1.1 is skipped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {},
     "done",
     "ok",
     {"+status 100 Continue ver=1.1", "interim ", "status 200 OK ver=1.1", "field content-length=2",
      "end length close=0"}},
    {"100 under 1.0 ends the response",
     "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\nlater",
     {},
     "done",
     "",
     {"+status 100 Continue ver=1.0", "end none close=1 forbidden"},
     "HTTP/1.0 200 OK\r\n\r\nlater"},
    {"204 with a length",
     "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
     {},
     "done",
     "",
     {"+status 204 No Content ver=1.1", "field content-length=10", "end none close=0 forbidden"}},
    {"304 chunked",
     "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
     {},
     "done",
     "",
     {"+status 304 Not Modified ver=1.1", "field transfer-encoding=chunked", "end none close=0 forbidden"}},
    {"302 followed without a length has no body",
     "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n",
     {.redirectFollowed = true},
     "done",
     "",
     {"+status 302 Found ver=1.1", "field location=/x", "end none close=0"}},
    {"302 not followed without a length reads to the close",
     "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nmoved",
     {},
     "body",
     "moved",
     {"+status 302 Found ver=1.1", "field location=/x", "end close close=0"}},
    {"301 without a Location reads to the close",
     "HTTP/1.1 301 Moved\r\n\r\nmoved",
     {},
     "body",
     "moved",
     {"+status 301 Moved ver=1.1", "end close close=0"}},
    {"content-length 0",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     {},
     "done",
     "",
     {"+status 200 OK ver=1.1", "field content-length=0", "end none close=0"}},
    {"HEAD leaves the body bytes",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
     {.head = true},
     "done",
     "",
     {"+status 200 OK ver=1.1", "field content-length=10", "end none close=0 forbidden"},
     "0123456789"},
    {"body up to the close",
     "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\npart onepart two",
     {},
     "body",
     "part onepart two",
     {"+status 200 OK ver=1.1", "field content-length=12x", "end close close=0"}},
    {"connection close under 1.1",
     "HTTP/1.1 200 OK\r\nConnection:  Close \r\nContent-Length: 1\r\n\r\nx",
     {},
     "done",
     "x",
     {"+status 200 OK ver=1.1", "field connection=Close ", "field content-length=1", "end length close=1"}},
    {"keep-alive under 1.0",
     "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
     {.requestVer = "1.0"},
     "done",
     "x",
     {"+status 200 OK ver=1.0", "field proxy-connection=keep-alive", "field content-length=1",
      "end length close=0"}},
    {"a 1.0 answer to 1.1 closes",
     "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {},
     "done",
     "x",
     {"+status 200 OK ver=1.0", "field content-length=1", "end length close=1"}},
    {"empty lines before the status line",
     "\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {},
     "done",
     "x",
     {"skipped ", "skipped ", "+status 200 OK ver=1.1", "field content-length=1", "end length close=0"}},
    {"status code without a reason, odd spacing",
     "HTTP/1.1   404\r\n\r\n",
     {},
     "body",
     "",
     {"+status 404  ver=1.1", "end close close=0"}},
    {"headerless HTML",
     "<!doctype html>\r\n<p>hi</p>\n",
     {},
     "body",
     "<!doctype html>\r\n<p>hi</p>\n",
     {"+html"}},
    {"first line no status line",
     "ICY 200 OK\r\nX-A: b\r\n\r\nrest",
     {},
     "done",
     "",
     {"+not-status ICY 200 OK", "field x-a=b", "end none close=1"},
     "rest"},
    {"status code not a number",
     "HTTP/1.1 abc OK\r\n\r\n",
     {},
     "failed",
     "",
     {"+bad-status HTTP/1.1 abc OK"},
     "",
     "'' is not a valid integer value"},
    {"chunk size beyond 64 bits",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1000000000000000000\r\nzz",
     {},
     "failed",
     "ok",
     {"+status 200 OK ver=1.1", "field transfer-encoding=chunked", "end chunked close=0", "chunk 2"},
     "",
     "Chunk size too large (more than 0x7FFFFFFFFFFFFFFF bytes)"},
    {"header larger than its bound",
     "HTTP/1.1 200 OK\r\nX-A: 0123456789\r\nX-B: 0123456789\r\n\r\n",
     {.maxHeaderSize = 40},
     "failed",
     "",
     {"+status 200 OK ver=1.1", "field x-a=0123456789"},
     "",
     "Response header larger than 40 bytes"},
    {"header line too long",
     "HTTP/1.1 200 OK\r\nX-Long: " + kLong + "\r\n\r\n",
     {},
     "failed",
     "",
     {"+status 200 OK ver=1.1"},
     "",
     "Response header line too long (more than 65536 bytes)",
     false},
    {"header line too long without its end",
     "HTTP/1.1 200 OK\r\n" + kLong,
     {},
     "failed",
     "",
     {"+status 200 OK ver=1.1"},
     "",
     "Response header line too long (more than 65536 bytes)",
     false},
};

class ResponseParserTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResponseParserTable, SameReportWhereverThePiecesBreak) {
    const Row& r = GetParam();
    const Outcome whole = Feed({r.response}, r.opt);
    EXPECT_EQ(whole.phase, r.phase) << whole;
    EXPECT_EQ(whole.body, r.body) << whole;
    EXPECT_EQ(whole.events, r.events) << whole;
    EXPECT_EQ(whole.leftover, r.leftover) << whole;
    EXPECT_EQ(whole.error, r.error) << whole;
    // The split runs are measured against whole, so a whole that is already wrong would only
    // repeat its failure or hide another.
    if (!r.split || HasFailure()) return;
    // Runs from 1 to size - 1, so neither piece is empty: a 38-byte response gives 37 cuts. The
    // ASSERT stops at the first cut that differs, instead of reporting the same fault for many
    // neighbours.
    for (std::size_t cut = 1; cut < r.response.size(); ++cut) {
        const Outcome split = Feed({r.response.substr(0, cut), r.response.substr(cut)}, r.opt);
        ASSERT_EQ(split, whole) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : r.response)
        bytes.emplace_back(1, c);
    EXPECT_EQ(Feed(bytes, r.opt), whole) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Rows, ResponseParserTable, ::testing::ValuesIn(kRows));

// A handler that resets the parser stops it where it is: the rest of the input is not read
// and no more data is handed on.
TEST(ResponseParser, ResetFromAHandlerStopsThePut) {
    const std::string header = "HTTP/1.1 200 OK\r\nX-Stop: 1\r\nX-After: 2\r\n\r\n";
    THttpResponseParser p;
    std::vector<std::string> names;
    p.OnHeaderLine = [&](const THttpHeaderLine& l) {
        names.push_back(l.name);
        if (l.name == "x-stop") p.Reset();
    };
    p.Start(false, "1.1", false);
    // The line that triggered the reset still counts as taken: 17 bytes of status line and 11 of
    // X-Stop, 28 in all. X-After is not touched.
    EXPECT_EQ(p.Put(header.data(), header.size()), std::string("HTTP/1.1 200 OK\r\nX-Stop: 1\r\n").size());
    // The status line is reported too, with an empty field name.
    EXPECT_EQ(names, (std::vector<std::string>{"", "x-stop"}));
    EXPECT_EQ(p.Phase(), THttpParsePhase::Idle);
    // After a reset the parser takes nothing until Start is called again.
    EXPECT_EQ(p.Put(header.data(), header.size()), 0u);

    // In a chunked body of short chunks, handed on together: nothing after the reset.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 600 is hexadecimal, 1536 bytes, matching the 0x600 used to build the data. The two one-byte
    // chunks before it are short enough to be gathered.
    const std::string body =
        "1\r\na\r\n1\r\nb\r\n600\r\n" + std::string(0x600, 'c') + "\r\n1\r\nd\r\n0\r\n\r\n";
    std::string got;
    // The line handler is optional; the parser reads the header without one.
    p.OnHeaderLine = nullptr;
    p.OnBody = [&](const char* d, std::size_t n) {
        got.append(d, n);
        p.Reset();
    };
    p.Start(false, "1.1", false);
    ASSERT_EQ(p.Put(chunked.data(), chunked.size()), chunked.size());
    p.Put(body.data(), body.size());
    // The handler resets in its first call, so both letters must have come in that one call.
    // Separate calls would leave just "a", and a parser reading on after the reset would add the
    // c's.
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(p.Phase(), THttpParsePhase::Idle);

    // Started again, it reads a new response from scratch.
    p.OnBody = [&](const char* d, std::size_t n) { got.append(d, n); };
    got.clear();
    p.Start(false, "1.1", false);
    ASSERT_EQ(p.Put(chunked.data(), chunked.size()), chunked.size());
    EXPECT_EQ(p.Put(body.data(), body.size()), body.size() - 2); // the final CR LF is trailer
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(got, "ab" + std::string(0x600, 'c') + "d");
}

// -1 stands for text that is no usable length, so a literal "-1" cannot be told from junk. Spaces
// and tabs are trimmed at the ends but not accepted inside, and a plus sign needs digits after it.
// The largest accepted value is 2 to the 63rd minus 1; one more gives -1 and does not wrap.
TEST(ResponseParser, ContentLengthValues) {
    struct {
        const char* text;
        std::int64_t value;
    } rows[] = {
        {"0", 0},
        {" 42 ", 42},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"-1", -1},
        {"", -1},
        {"+", -1},
        {"1 2", -1},
        {"0x10", -1},
        {"\t12\t", 12},
    };
    for (const auto& r : rows)
        EXPECT_EQ(THttpResponseParser::ParseContentLength(r.text), r.value) << r.text;
}

// Whether the connection stays after the response: a 1.0 request closes it unless it asked for
// keep-alive and the answer is 1.1 (which persists unless it says close) or says keep-alive.
TEST(HttpResponseParserClose, KeepAliveAskedByTheRequest) {
    // Hides the outer Row inside this test. The sixth entry shows that a keep-alive in a 1.0
    // answer keeps the connection even if the request did not ask, and the last that close wins
    // even if it did.
    struct Row {
        const char* requestVer;
        bool asked;
        const char* response;
        bool close;
    } rows[] = {
        {"1.0", false, "HTTP/1.1 200 OK\r\n\r\n", true},
        {"1.0", true, "HTTP/1.1 200 OK\r\n\r\n", false},
        {"1.0", true, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
        {"1.0", true, "HTTP/1.0 200 OK\r\n\r\n", true},
        {"1.0", true, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", false},
        {"1.0", false, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false},
        {"1.1", false, "HTTP/1.1 200 OK\r\n\r\n", false},
        {"1.1", false, "HTTP/1.0 200 OK\r\n\r\n", true},
        {"1.1", true, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.requestVer) + (r.asked ? " keep-alive " : " ") + r.response);
        THttpResponseParser p;
        p.Start(false, r.requestVer, std::string(r.requestVer) == "1.0", r.asked);
        const std::string response = r.response;
        // The responses are headers without a body, so one Put must take them whole, and CloseReq
        // is read only after the header's end.
        EXPECT_EQ(p.Put(response.data(), response.size()), response.size());
        EXPECT_EQ(p.CloseReq(), r.close);
    }
}

} // namespace
