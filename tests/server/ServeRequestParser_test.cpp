// The request parser of serve, fed each request whole and split at every byte: the same
// request, the same refusal and the same leftover whatever the pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ServeRequestParser.h"

namespace lp {
namespace {

// What one run of the parser leaves behind. It is copied out because the parser lives only inside
// Parse, and it lets two runs over the same bytes, cut differently, be compared member by member.
struct TOutcome {
    TServeParseState state = TServeParseState::psHeader;
    int status = 0;
    std::string reason;
    std::string body;
    // Sum of what Feed returned over the pieces. It stays below the size of the data when the
    // parser stops at the end of a request and leaves bytes over.
    std::size_t used = 0;
    TServeRequest req;
};

// Feeds data in pieces cut at the given positions, the way a connection does: a piece that is
// not used whole stops the feeding.
TOutcome Parse(const std::string& data, std::vector<std::size_t> cuts = {}) {
    TServeRequestParser p;
    TOutcome o;
    // The end of the data is the last cut, so the tail is fed too, and without cuts the data goes
    // in as one piece. Cuts must ascend and stay within the data, since cut - at is unsigned and
    // would wrap. For 10 bytes and cuts {4} the pieces are 0..4 and 4..10.
    cuts.push_back(data.size());
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        const std::size_t n = p.Feed(data.data() + at, cut - at);
        o.used += n;
        // A short count means the parser wants no more of this piece. Going on to the next piece
        // would skip the bytes it left.
        if (n < cut - at) break;
        at = cut;
    }
    o.state = p.State();
    o.status = p.ErrorStatus();
    o.reason = p.ErrorReason();
    o.req = p.Request();
    o.body = o.req.body;
    return o;
}

// One input and the outcome expected of it. The bytes are a std::string because one row holds a
// NUL.
struct TRow {
    const char* name;
    std::string bytes;
    TServeParseState state; // psDone, psError or where it waits
    int status;             // of a refusal
    std::string body;
    // Compared only when it is npos and the row is not a refusal; another value leaves the count
    // to the comparison between whole and split.
    std::size_t used; // std::string::npos: all
};

// A std::string, so that a literal + Host + a literal joins text. HTTP/1.1 rows carry it to get
// past the Host check and reach the refusal they are about.
const std::string Host = "Host: h\r\n";

// Rows that finish come first, then two that still wait, then the refusals. The body expected of a
// refusal is what was decoded before it: with size 1 and data "ab", 'a' is kept and 'b' stands
// where the line end belongs, so the body is "a".
std::vector<TRow> Rows() {
    const std::size_t all = std::string::npos;
    using S = TServeParseState;
    // Chunk sizes are hexadecimal: "A" announces 10 bytes, which after "abc" makes 13. 16777217
    // and hexadecimal 1000001 are both 16 * 1024 * 1024 + 1, one byte over the limit.
    // 18446744073709551617 is 2^64 + 1, which wrapped to 64 bits would pass as length 1. The NUL
    // row gives its length, 10, because a plain literal would end at the NUL.
    return {
        {"plain GET", "GET /bytes/10 HTTP/1.1\r\n" + Host + "\r\n", S::psDone, 0, "", all},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: h\n\n", S::psDone, 0, "", all},
        {"blank lines before the request", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", S::psDone, 0, "", all},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", S::psDone, 0, "", all},
        {"Content-Length body", "POST /echo HTTP/1.1\r\n" + Host + "Content-Length: 5\r\n\r\nhello",
         S::psDone, 0, "hello", all},
        {"repeated equal lengths",
         "POST / HTTP/1.1\r\n" + Host + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", S::psDone, 0,
         "abc", all},
        {"a longer body is cut at the length",
         "POST / HTTP/1.1\r\n" + Host + "Content-Length: 3\r\n\r\nabcdef", S::psDone, 0, "abc", 0},
        {"chunked body with extension and trailer",
         "POST / HTTP/1.1\r\n" + Host +
             "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
         S::psDone, 0, "abc0123456789", all},
        {"body still coming", "POST / HTTP/1.1\r\n" + Host + "Content-Length: 10\r\n\r\nabc", S::psBody, 0,
         "abc", all},
        {"header still coming", "GET / HTTP/1.1\r\nHost: h\r\n", S::psHeader, 0, "", all},
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", S::psError, 400, "", all},
        {"two Hosts", "GET / HTTP/1.1\r\n" + Host + Host + "\r\n", S::psError, 400, "", all},
        {"request line of two parts", "GET /\r\n\r\n", S::psError, 400, "", all},
        {"request line of four parts", "GET / x HTTP/1.1\r\n" + Host + "\r\n", S::psError, 400, "", all},
        {"method not a token", "G(T / HTTP/1.1\r\n" + Host + "\r\n", S::psError, 400, "", all},
        {"version garbage", "GET / HTTX/1.1\r\n" + Host + "\r\n", S::psError, 400, "", all},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n" + Host + "\r\n", S::psError, 505, "", all},
        {"relative target", "GET bytes/1 HTTP/1.1\r\n" + Host + "\r\n", S::psError, 400, "", all},
        {"header without colon", "GET / HTTP/1.1\r\n" + Host + "Oops\r\n\r\n", S::psError, 400, "", all},
        {"space before the colon", "GET / HTTP/1.1\r\n" + Host + "X : 1\r\n\r\n", S::psError, 400, "", all},
        {"folded line", "GET / HTTP/1.1\r\n" + Host + "X: 1\r\n  2\r\n\r\n", S::psError, 400, "", all},
        {"bare CR", "GET / HTTP/1.1\r\n" + Host + "X: a\rb\r\n\r\n", S::psError, 400, "", all},
        {"NUL in a value", "GET / HTTP/1.1\r\n" + Host + std::string("X: a\0b\r\n\r\n", 10), S::psError, 400,
         "", all},
        {"negative length", "POST / HTTP/1.1\r\n" + Host + "Content-Length: -1\r\n\r\n", S::psError, 400, "",
         all},
        {"plus sign", "POST / HTTP/1.1\r\n" + Host + "Content-Length: +1\r\n\r\n", S::psError, 400, "", all},
        {"empty length", "POST / HTTP/1.1\r\n" + Host + "Content-Length:\r\n\r\n", S::psError, 400, "", all},
        {"length of 20 digits", "POST / HTTP/1.1\r\n" + Host + "Content-Length: 18446744073709551617\r\n\r\n",
         S::psError, 400, "", all},
        {"conflicting lengths",
         "POST / HTTP/1.1\r\n" + Host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", S::psError, 400,
         "", all},
        {"conflicting list", "POST / HTTP/1.1\r\n" + Host + "Content-Length: 1, 2\r\n\r\nab", S::psError, 400,
         "", all},
        {"length over 16 MiB", "POST / HTTP/1.1\r\n" + Host + "Content-Length: 16777217\r\n\r\n", S::psError,
         413, "", all},
        {"length and chunked",
         "POST / HTTP/1.1\r\n" + Host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", S::psError,
         400, "", all},
        {"unknown coding", "POST / HTTP/1.1\r\n" + Host + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         S::psError, 501, "", all},
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", S::psError, 400, "",
         all},
        {"chunk size overflow",
         "POST / HTTP/1.1\r\n" + Host + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
         S::psError, 400, "", all},
        {"chunk size not hex", "POST / HTTP/1.1\r\n" + Host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         S::psError, 400, "", all},
        {"chunks over 16 MiB", "POST / HTTP/1.1\r\n" + Host + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n",
         S::psError, 413, "", all},
        {"chunk longer than its size",
         "POST / HTTP/1.1\r\n" + Host + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", S::psError, 400, "a",
         all},
    };
}

// The whole input is held against the table, and the splits are held against the whole, so a
// failure tells a wrong rule from a state lost between two calls of Feed.
TEST(ServeRequestParser, TableWholeAndSplitEverywhere) {
    for (const TRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        const TOutcome whole = Parse(row.bytes);
        EXPECT_EQ(whole.state, row.state);
        EXPECT_EQ(whole.status, row.status) << whole.reason;
        EXPECT_EQ(whole.body, row.body);
        // A refusal must give a reason; how many bytes it used is checked just for being the same
        // in the splits.
        if (row.state == TServeParseState::psError) {
            EXPECT_FALSE(whole.reason.empty());
        } else if (row.used == std::string::npos) {
            EXPECT_EQ(whole.used, row.bytes.size());
        }
        // Both pieces are never empty: an 18-byte request is cut at 1 to 17.
        for (std::size_t cut = 1; cut < row.bytes.size(); ++cut) {
            // The braces make a list of one position, not a vector of cut zeros.
            const TOutcome split = Parse(row.bytes, {cut});
            // ASSERT ends the test at the first bad cut, which keeps one fault from being reported
            // once per position.
            ASSERT_EQ(split.state, whole.state) << "cut at " << cut;
            ASSERT_EQ(split.status, whole.status) << "cut at " << cut;
            ASSERT_EQ(split.body, whole.body) << "cut at " << cut;
            // For the body cut at its length, the header is 47 bytes and the body 3, so 50 of 53
            // bytes are used. With a cut at 52 the first piece comes back short; with a cut at 50
            // the second piece must be refused whole, with 0.
            ASSERT_EQ(split.used, whole.used) << "cut at " << cut;
        }
    }
}

// An absolute target is kept as sent while path and query are taken out of it. Header lines stay
// raw, inner and trailing spaces included, but Header ignores the case of the name and trims the
// value.
TEST(ServeRequestParser, FieldsAndKeepAlive) {
    const TOutcome o =
        Parse("PUT http://h:1/a/b?x=1&y=2 HTTP/1.0\r\nConnection: Keep-Alive\r\nX-One:  v 1 \r\n\r\n");
    ASSERT_EQ(o.state, TServeParseState::psDone);
    EXPECT_EQ(o.req.method, "PUT");
    EXPECT_EQ(o.req.target, "http://h:1/a/b?x=1&y=2");
    EXPECT_EQ(o.req.path, "/a/b");
    EXPECT_EQ(o.req.query, "x=1&y=2");
    EXPECT_EQ(o.req.minorVersion, 0);
    EXPECT_TRUE(o.req.keepAlive);
    EXPECT_EQ(o.req.headerLines, (std::vector<std::string>{"Connection: Keep-Alive", "X-One:  v 1 "}));
    // ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(o.req.Header("x-one"), nullptr);
    EXPECT_EQ(*o.req.Header("x-one"), "v 1");

    // Without a Connection header HTTP/1.0 closes and HTTP/1.1 stays open; "close" counts anywhere
    // in the list.
    EXPECT_FALSE(Parse("GET / HTTP/1.0\r\n\r\n").req.keepAlive);
    EXPECT_TRUE(Parse("GET / HTTP/1.1\r\nHost: h\r\n\r\n").req.keepAlive);
    EXPECT_FALSE(Parse("GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, close\r\n\r\n").req.keepAlive);
}

TEST(ServeRequestParser, HeaderLimitAndExpectContinue) {
    // Exactly 64 KiB of header is taken; one byte more is 431, even before its end arrives.
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    // The 4 is the line end of X and the blank line. start has 28 bytes, so 65536 - 28 - 4 = 65504
    // letters bring the header to the limit exactly.
    const std::string fits =
        start + std::string(TServeRequestParser::MaxHeaderBytes - start.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(Parse(fits).state, TServeParseState::psDone);
    const TOutcome over = Parse(start + std::string(TServeRequestParser::MaxHeaderBytes, 'a'));
    EXPECT_EQ(over.state, TServeParseState::psError);
    EXPECT_EQ(over.status, 431);
    // Blank lines before a request are skipped but still count, so a client cannot send them
    // without end.
    EXPECT_EQ(Parse(std::string(TServeRequestParser::MaxHeaderBytes + 1, '\n')).status, 431);

    TServeRequestParser p;
    // The body is held back here, as a client that sends Expect does, so the parser has the header
    // and waits.
    p.Feed(std::string("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_TRUE(p.WantsContinue());
    p.ContinueSent();
    EXPECT_FALSE(p.WantsContinue());
    // Two bytes complete the body; "GET" is not taken and remains with the caller as the start of
    // the next request.
    EXPECT_EQ(p.Feed(std::string("okGET")), 2u);
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(p.Request().body, "ok");
    // After Reset the next pipelined request parses on its own.
    p.Reset();
    // 15 bytes of request line and two line ends of 2 bytes make 19.
    EXPECT_EQ(p.Feed(std::string("GET /2 HTTP/1.0\r\n\r\n")), 19u);
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(p.Request().path, "/2");
}

} // namespace
} // namespace lp
