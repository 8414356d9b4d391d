// What serve puts on the wire, byte for byte: every endpoint's whole answer (status line, every
// header field in its order, the body and its framing) to raw requests, HTTP/1.1 and 1.0, GET
// and HEAD, kept open and closed. Only the random parts (a Digest nonce, an NTLM challenge)
// are masked before the comparison.
#include <regex>

#include <gtest/gtest.h>

#include "http/IcsBase64.h"
#include "http/IcsDigestAuth.h"
#include "http/IcsNtlmMsgs.h"
#include "server/ServeBodies.h"
#include "server/ServeProcess.h"
#include "server/ServeServer.h"

namespace lp::test {

namespace {

// Expected answers are assembled as plain strings from a few header-field constants and helpers,
// then compared with what a real serve process sends back over loopback. The first test walks a
// table and opens a new connection for each row; the second keeps connections open, because there
// a later request is made from an earlier answer. Both need Ready() to succeed before Port() means
// anything, and both end by checking that the process exits with 0 on SIGTERM. The constants are
// initialised from top to bottom, so one that is built from another has to stay below it.
const std::string Server = "Server: linkprobe-serve\r\n";
// Each field constant ends in its own CRLF, so fields can be joined with + in the order the server
// sends them. That order is part of the check, since whole answers are compared as strings.
const std::string Text = "Content-Type: text/plain\r\n";
const std::string Octets = "Content-Type: application/octet-stream\r\n";
const std::string Json = "Content-Type: application/json\r\n";

// For bodies whose size is computed in the test, such as the help text or the compressed ones.
// Most rows spell the number out instead, so a changed message text shows up as a changed length
// too.
std::string Length(std::size_t n) {
    return "Content-Length: " + std::to_string(n) + "\r\n";
}

// The last CRLF is the blank line that ends the header, so whatever is passed as fields must end
// in CRLF itself; without it the blank line would be missing and the server would go on waiting
// for header bytes.
std::string Get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

// A request that ends the connection, sent after each row that leaves it open, and its answer.
const std::string Closer = Get("/status/204", "Connection: close\r\n");
// A 204 has no body, so neither Content-Type nor Content-Length is expected here, and the blank
// line is the end of the stream.
const std::string CloserAnswer = "HTTP/1.1 204 No Content\r\n" + Server + "Connection: close\r\n\r\n";

// The pattern body of /chunked/N framed in chunks of these sizes.
std::string Chunks(const std::vector<std::size_t>& sizes) {
    // The total comes first so that the body is one continuous pattern cut at the chunk borders.
    // The pattern doesn't restart in a chunk: sizes {1, 4} give "a" and then "bcde".
    std::size_t total = 0;
    for (std::size_t n : sizes)
        total += n;
    const std::string body = PatternBody(total);
    std::string out;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        char size[32];
        // The size line is lowercase hexadecimal without padding: 10 becomes "a", 65536 becomes
        // "10000" and 57817 becomes "e1d9". The buffer has room for the 16 digits of a 64-bit size
        // with CRLF and the ending null.
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + body.substr(at, n) + "\r\n";
        at += n;
    }
    // The zero chunk and an empty trailer end the body. With an empty list this is all that is
    // returned. A 0 among the sizes would write this end mark too early, so callers pass only
    // sizes above zero.
    return out + "0\r\n\r\n";
}

// The random parts of an answer replaced: a Digest nonce, an NTLM challenge message.
std::string Masked(const std::string& answer) {
    // Only a nonce of exactly 32 lowercase hex digits is replaced. One of another length or
    // alphabet stays as it is and makes the comparison fail, so the mask still checks the nonce's
    // form.
    std::string out = std::regex_replace(answer, std::regex("nonce=\"[0-9a-f]{32}\""), "nonce=\"NONCE\"");
    // The pattern wants a space and at least one base64 character after NTLM, so the bare
    // "WWW-Authenticate: NTLM" of a first refusal is left alone and the two kinds of answer stay
    // distinct.
    return std::regex_replace(out, std::regex("WWW-Authenticate: NTLM [A-Za-z0-9+/=]+\r\n"),
                              "WWW-Authenticate: NTLM CHALLENGE\r\n");
}

// Puts the Server field directly after the status line and the blank line after the given fields.
// statusLine comes without its CRLF, while fields must bring theirs. For a HEAD request the body
// is passed empty although the fields still announce the length a GET would have.
std::string Whole(const std::string& statusLine, const std::string& fields, const std::string& body) {
    return statusLine + "\r\n" + Server + fields + "\r\n" + body;
}

// One exchange of the table: name labels a failure, request is sent as it stands, and answer is
// what must come back after masking.
struct Row {
    const char* name;
    std::string request;
    std::string answer;
    // Setting this wrongly breaks the row: left false on an answer that closes, the test expects a
    // 204 that never comes; set true on one that stays open, RawExchange waits its full 10 s and
    // reports closed as false.
    bool closes = false; // the answer ends the connection (no closing request follows)
};

// Adding an endpoint or changing a message means changing a row here. Rows share one server
// process but no connection, so a row doesn't depend on the one before it.
TEST(ServeWire, EveryEndpointAnswersExactlyTheseBytes) {
    // Port 0 lets the system choose a free port, which Ready() then takes from the first output
    // line. The NTLM account is needed for the /ntlm rows: without one the endpoint answers 503
    // instead of a challenge.
    ServeProcess serve({"--listen", "127.0.0.1:0", "--ntlm-user", "alice:S3cret!"});
    // False is passed because no certificate is made here, so no second ready line follows. If
    // this fails the test returns at once, and the destructor kills and reaps the process.
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    const std::string help = std::string("linkprobe-cli serve\n\n") + ServeEndpointHelp();
    // Larger than one 64 KiB block, so the rows using it cover a body sent in several pieces: as
    // chunks it is 11111 bytes in five growing chunks, two of 65536 and a last one of 57817.
    const std::string big = PatternBody(200000);
    // The expected compressed bytes come from the same functions the test links, so these rows pin
    // the header fields and the unaltered transfer, not what the compressed data holds.
    const std::string& gzip = ServeGzipBody();
    const std::string& brotli = ServeBrotliBody();
    const std::string basicChallenge = "WWW-Authenticate: Basic realm=\"linkprobe-serve\"\r\n";
    // The message names the endpoint but keeps the literal word CODE: a request for /h2/rst/2 is
    // answered with "/h2/rst/CODE is a fault of HTTP/2...".
    const auto h2Only = [](const std::string& what) {
        return "/h2/" + what +
               "/CODE is a fault of HTTP/2: ask for it over HTTP/2 (h2 by ALPN with --tls, or h2c with prior "
               "knowledge)\n";
    };
    const std::vector<Row> rows = {
        {"the list", Get("/"), Whole("HTTP/1.1 200 OK", Text + Length(help.size()), help)},
        {"bytes", Get("/bytes/5"), Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 5\r\n", "abcde")},
        {"bytes 0", Get("/bytes/0"), Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 0\r\n", "")},
        {"bytes over several blocks", Get("/bytes/200000"),
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 200000\r\n", big)},
        {"bytes, HEAD", "HEAD /bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 10\r\n", "")},
        {"bytes, bad count", Get("/bytes/1x"),
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 35\r\n",
               "/bytes/N: N is a number up to 2^40\n")},
        {"chunked", Get("/chunked/5"),
         Whole("HTTP/1.1 200 OK", Octets + "Transfer-Encoding: chunked\r\n", Chunks({1, 4}))},
        {"chunked over several blocks", Get("/chunked/200000"),
         Whole("HTTP/1.1 200 OK", Octets + "Transfer-Encoding: chunked\r\n",
               Chunks({1, 10, 100, 1000, 10000, 65536, 65536, 57817}))},
        {"chunked 0", Get("/chunked/0"),
         Whole("HTTP/1.1 200 OK", Octets + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")},
        {"chunked, HEAD", "HEAD /chunked/10 HTTP/1.1\r\nHost: x\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Transfer-Encoding: chunked\r\n", "")},
        {"chunked to HTTP/1.0: read to the close", "GET /chunked/5000 HTTP/1.0\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Connection: close\r\n", PatternBody(5000)), true},
        {"chunked to HTTP/1.0 keep-alive: closed all the same",
         "GET /chunked/70000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Connection: close\r\n", PatternBody(70000)), true},
        {"chunked, bad count", Get("/chunked/"),
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 37\r\n",
               "/chunked/N: N is a number up to 2^40\n")},
        {"status", Get("/status/418"),
         Whole("HTTP/1.1 418 I'm a teapot", Text + "Content-Length: 17\r\n", "418 I'm a teapot\n")},
        {"status 204", Get("/status/204"), Whole("HTTP/1.1 204 No Content", "", "")},
        {"status 304", Get("/status/304"),
         Whole("HTTP/1.1 304 Not Modified", Text + "Content-Length: 17\r\n", "")},
        {"status 301", Get("/status/301"),
         Whole("HTTP/1.1 301 Moved Permanently", Text + "Content-Length: 22\r\nLocation: /redirect/0\r\n",
               "301 Moved Permanently\n")},
        {"status 401", Get("/status/401"),
         Whole("HTTP/1.1 401 Unauthorized", Text + "Content-Length: 17\r\n" + basicChallenge,
               "401 Unauthorized\n")},
        {"status 407", Get("/status/407"),
         Whole("HTTP/1.1 407 Proxy Authentication Required",
               Text + "Content-Length: 34\r\nProxy-Authenticate: Basic realm=\"linkprobe-serve\"\r\n",
               "407 Proxy Authentication Required\n")},
        {"status without a phrase", Get("/status/599"),
         Whole("HTTP/1.1 599 Unknown", Text + "Content-Length: 12\r\n", "599 Unknown\n")},
        {"status, bad code", Get("/status/199"),
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 47\r\n",
               "/status/CODE: CODE is a number from 200 to 599\n")},
        {"redirect", Get("/redirect/2"),
         Whole("HTTP/1.1 302 Found", Text + "Content-Length: 9\r\nLocation: /redirect/1\r\n", "redirect\n")},
        {"redirect 0", Get("/redirect/0"),
         Whole("HTTP/1.1 200 OK", Text + "Content-Length: 15\r\n", "redirects done\n")},
        {"redirect, bad count", Get("/redirect/1001"),
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 38\r\n",
               "/redirect/N: N is a number up to 1000\n")},
        {"basic-auth without credentials", Get("/basic-auth/bob/pw"),
         Whole("HTTP/1.1 401 Unauthorized", Text + "Content-Length: 25\r\n" + basicChallenge,
               "Basic credentials needed\n")},
        {"basic-auth, right",
         Get("/basic-auth/bo%20b/pw", "Authorization: Basic " + Base64Encode("bo b:pw") + "\r\n"),
         Whole("HTTP/1.1 200 OK", Json + "Content-Length: 46\r\n",
               "{\n  \"authenticated\": true,\n  \"user\": \"bo b\"\n}\n")},
        {"digest-auth without credentials", Get("/digest-auth/bob/pw"),
         Whole("HTTP/1.1 401 Unauthorized",
               Text +
                   "Content-Length: 26\r\nWWW-Authenticate: Digest realm=\"linkprobe-serve\", qop=\"auth\", "
                   "algorithm=MD5, nonce=\"NONCE\", opaque=\"6c696e6b70726f6265\"\r\n",
               "Digest credentials needed\n")},
        {"ntlm without credentials", Get("/ntlm"),
         Whole("HTTP/1.1 401 Unauthorized", Text + "Content-Length: 24\r\nWWW-Authenticate: NTLM\r\n",
               "NTLM credentials needed\n")},
        {"ntlm, negotiate", Get("/ntlm", "Authorization: NTLM " + NtlmGetMessage1() + "\r\n"),
         Whole("HTTP/1.1 401 Unauthorized",
               Text + "Content-Length: 15\r\nWWW-Authenticate: NTLM CHALLENGE\r\n", "NTLM challenge\n")},
        {"delay", Get("/delay/5"),
         Whole("HTTP/1.1 200 OK", Json + "Content-Length: 20\r\n", "{\n  \"delay_ms\": 5\n}\n")},
        {"delay, bad time", Get("/delay/600001"),
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 39\r\n",
               "/delay/MS: MS is a number up to 600000\n")},
        {"drip", Get("/drip?bytes=3&ms=1"),
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 3\r\n", "abc")},
        {"drip 0", Get("/drip?ms=1&bytes=0"), Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 0\r\n", "")},
        {"drip, HEAD", "HEAD /drip?bytes=3&ms=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 3\r\n", "")},
        {"drip, bad query", Get("/drip?bytes=3"),
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 52\r\n",
               "/drip?bytes=N&ms=M: N up to 16777216, M up to 60000\n")},
        {"gzip", Get("/gzip"),
         Whole("HTTP/1.1 200 OK",
               Json + Length(gzip.size()) + "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n", gzip)},
        {"brotli", Get("/brotli"),
         Whole("HTTP/1.1 200 OK",
               Json + Length(brotli.size()) + "Content-Encoding: br\r\nVary: Accept-Encoding\r\n", brotli)},
        {"echo",
         "POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nX-A:  spaced \r\nContent-Length: 9\r\n\r\nbody\x01text",
         Whole("HTTP/1.1 200 OK", Json + "Content-Length: 246\r\n",
               "{\n  \"request_line\": \"POST /echo?q=1 HTTP/1.1\",\n  \"method\": \"POST\",\n"
               "  \"target\": \"/echo?q=1\",\n  \"version\": \"HTTP/1.1\",\n  \"headers\": [\n"
               "    \"Host: x\",\n    \"X-A:  spaced \",\n    \"Content-Length: 9\"\n  ],\n"
               "  \"body_length\": 9,\n  \"body\": \"body\\u0001text\"\n}\n")},
        {"echo, chunked body that is not UTF-8",
         "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\xff\xfe\r\n0\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Json + "Content-Length: 221\r\n",
               "{\n  \"request_line\": \"PUT /echo HTTP/1.1\",\n  \"method\": \"PUT\",\n"
               "  \"target\": \"/echo\",\n  \"version\": \"HTTP/1.1\",\n  \"headers\": [\n"
               "    \"Host: x\",\n    \"Transfer-Encoding: chunked\"\n  ],\n"
               "  \"body_length\": 2,\n  \"body_base64\": \"//4=\"\n}\n")},
        {"close", Get("/close"),
         Whole("HTTP/1.1 200 OK", Text + "Content-Length: 1024\r\nConnection: close\r\n", ""), true},
        {"close, HEAD", "HEAD /close HTTP/1.1\r\nHost: x\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Text + "Content-Length: 1024\r\nConnection: close\r\n", ""), true},
        {"an HTTP/2 reset asked over HTTP/1", Get("/h2/rst/2"),
         Whole("HTTP/1.1 404 Not Found", Text + Length(h2Only("rst").size()), h2Only("rst"))},
        {"an HTTP/2 GOAWAY asked over HTTP/1", Get("/h2/goaway/INTERNAL_ERROR"),
         Whole("HTTP/1.1 404 Not Found", Text + Length(h2Only("goaway").size()), h2Only("goaway"))},
        {"/h2/ntlm over HTTP/1 is /ntlm", Get("/h2/ntlm"),
         Whole("HTTP/1.1 401 Unauthorized", Text + "Content-Length: 24\r\nWWW-Authenticate: NTLM\r\n",
               "NTLM credentials needed\n")},
        {"no such endpoint", Get("/nowhere?x"),
         Whole("HTTP/1.1 404 Not Found", Text + "Content-Length: 35\r\n",
               "no such endpoint: /nowhere (see /)\n")},
        {"HTTP/1.0 kept open", "GET /redirect/0 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Text + "Content-Length: 15\r\nConnection: keep-alive\r\n",
               "redirects done\n")},
        {"HTTP/1.0 streamed, kept open", "GET /bytes/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 3\r\nConnection: keep-alive\r\n", "abc")},
        {"HTTP/1.0 closed", "GET /bytes/3 HTTP/1.0\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 3\r\nConnection: close\r\n", "abc"), true},
        {"HTTP/1.0 dripped, closed", "GET /drip?bytes=2&ms=1 HTTP/1.0\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Octets + "Content-Length: 2\r\nConnection: close\r\n", "ab"), true},
        {"HTTP/1.1 asking for the close", Get("/status/302", "Connection: close\r\n"),
         Whole("HTTP/1.1 302 Found",
               Text + "Content-Length: 10\r\nLocation: /redirect/0\r\nConnection: close\r\n", "302 Found\n"),
         true},
        {"absolute form", "GET http://x/redirect/0 HTTP/1.1\r\nHost: x\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Text + "Content-Length: 15\r\n", "redirects done\n")},
        {"refused", "HELLO\r\n\r\n",
         Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 63\r\nConnection: close\r\n",
               "400 Bad Request: the request line is not METHOD TARGET VERSION\n"),
         true},
        {"refused version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
         Whole("HTTP/1.1 505 HTTP Version Not Supported",
               Text + "Content-Length: 70\r\nConnection: close\r\n",
               "505 HTTP Version Not Supported: only HTTP/1.0 and HTTP/1.1 are served\n"),
         true},
        {"refused after an answer", Get("/redirect/0") + "GET / HTTP/1.1\r\n\r\n",
         Whole("HTTP/1.1 200 OK", Text + "Content-Length: 15\r\n", "redirects done\n") +
             Whole("HTTP/1.1 400 Bad Request", Text + "Content-Length: 50\r\nConnection: close\r\n",
                   "400 Bad Request: an HTTP/1.1 request without Host\n"),
         true},
    };
    for (const Row& row : rows) {
        // Adds the row's name to the failures below, which otherwise would all point to the same
        // lines.
        SCOPED_TRACE(row.name);
        // The closing request goes out together with the row's own, so the server has to answer
        // two requests in order on one connection. It also ends the exchange at once, where an
        // open connection would hold RawExchange for 10 s.
        const RawResult r = RawExchange(serve.Port(), row.request + (row.closes ? "" : Closer));
        // The 204 must start exactly where the row's answer ends. A stray body byte after a HEAD,
        // or a wrong chunk end, would shift it and fail the row.
        const std::string expected = row.answer + (row.closes ? "" : CloserAnswer);
        const std::string got = Masked(r.answer);
        // Sizes are compared separately so a failure tells how many bytes are missing or extra.
        // These are expectations, not assertions, so the remaining rows still run.
        EXPECT_EQ(got.size(), expected.size());
        // Compared as a bool with a shortened message, since EXPECT_EQ on the strings would print
        // bodies of 200000 bytes.
        EXPECT_TRUE(got == expected) << got.substr(0, 2000);
        EXPECT_TRUE(r.closed);
    }
    // Stop() gives -1 when the process dies of the signal or is still running after about 10 s, so
    // 0 means that serve handled SIGTERM and left by itself.
    EXPECT_EQ(serve.Stop(), 0);
}

// The answers that depend on one before them: Digest and NTLM with the right credentials and
// /ntlm without an account; a body sent only after 100 Continue.
TEST(ServeWire, AnswersThatFollowAChallengeOrAContinue) {
    ServeProcess serve({"--listen", "127.0.0.1:0", "--ntlm-user", "alice:S3cret!"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    // Stops before Content-Length, so each expectation below adds its own length, the blank line
    // and the body.
    const std::string ok = "HTTP/1.1 200 OK\r\n" + Server + Json;
    {
        // Digest: the nonce of a challenge, answered on another connection (nonces are the
        // server's, not a connection's); an answer to a nonce never issued is stale.
        RawConnection c(serve.Port());
        // Send() and Read() do nothing on a failed connection, so without this check the failure
        // would show up later as an empty answer.
        ASSERT_TRUE(c.Connected());
        c.Send(Get("/digest-auth/bob/pw"));
        const std::string challenge = c.ReadResponse();
        std::smatch m;
        // The match holds iterators into challenge, not copies, so that string has to live as long
        // as m is used.
        ASSERT_TRUE(std::regex_search(challenge, m, std::regex("nonce=\"([0-9a-f]{32})\""))) << challenge;
        // Builds a complete Authorization field, CRLF included, ready to be passed to Get(). The
        // method and path that go into the digest must be those of the request actually sent, and
        // nc and cnonce must be the same in the calculation and in the field.
        const auto answer = [](const std::string& nonce) {
            const std::string ha1 =
                AuthDigestCalcHA1("MD5", "bob", "linkprobe-serve", "pw", nonce, "0a4f113b");
            const std::string response = AuthDigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "auth",
                                                                "GET", "/digest-auth/bob/pw");
            return "Authorization: Digest username=\"bob\", realm=\"linkprobe-serve\", nonce=\"" + nonce +
                   "\", uri=\"/digest-auth/bob/pw\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
                   "response=\"" +
                   response + "\", opaque=\"6c696e6b70726f6265\", algorithm=MD5\r\n";
        };
        RawConnection d(serve.Port());
        d.Send(Get("/digest-auth/bob/pw", answer(m[1])));
        EXPECT_EQ(d.ReadResponse(),
                  ok + "Content-Length: 45\r\n\r\n{\n  \"authenticated\": true,\n  \"user\": \"bob\"\n}\n");
        // The digest is calculated properly for this nonce as well, so only the nonce itself is at
        // fault. ReadResponse() took exactly one answer by its Content-Length, which leaves the
        // connection ready for this second request.
        d.Send(Get("/digest-auth/bob/pw", answer(std::string(32, '0'))));
        EXPECT_EQ(
            Masked(d.ReadResponse()),
            "HTTP/1.1 401 Unauthorized\r\n" + Server + Text +
                "Content-Length: 26\r\nWWW-Authenticate: Digest realm=\"linkprobe-serve\", qop=\"auth\", "
                "algorithm=MD5, nonce=\"NONCE\", opaque=\"6c696e6b70726f6265\", stale=true\r\n\r\n"
                "Digest credentials needed\n");
    }
    {
        // NTLM: negotiate, challenge and authenticate on one connection.
        RawConnection c(serve.Port());
        ASSERT_TRUE(c.Connected());
        // The first message carries no credentials; it asks for the challenge that the third
        // message has to answer. NTLM ties the handshake to its connection, so c is used for both
        // requests.
        c.Send(Get("/ntlm", "Authorization: NTLM " + NtlmGetMessage1() + "\r\n"));
        const std::string challenge = c.ReadResponse();
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(challenge, m, std::regex("WWW-Authenticate: NTLM ([A-Za-z0-9+/=]+)\r\n")))
            << challenge;
        // Decodes the base64 challenge caught by the regex. The result goes into the next message,
        // so an invalid one ends the test here with the parser's own error text.
        const TNTLM_Msg2_Info info = NtlmGetMessage2(m[1]);
        ASSERT_TRUE(info.Valid) << info.ErrorText;
        // User and password have to match the --ntlm-user value given at the start.
        c.Send(Get("/ntlm",
                   "Authorization: NTLM " + NtlmGetMessage3("", "", "alice", "S3cret!", info) + "\r\n"));
        EXPECT_EQ(c.ReadResponse(),
                  ok + "Content-Length: 79\r\n\r\n{\n  \"authenticated\": true,\n  \"domain\": \"\",\n"
                       "  \"ntlm\": \"v1\",\n  \"user\": \"alice\"\n}\n");
    }
    {
        // The body goes only once the server said to go on.
        RawConnection c(serve.Port());
        ASSERT_TRUE(c.Connected());
        // Only the header is sent, with 2 body bytes announced but held back.
        c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        // Reads just the 25 bytes of the interim answer, so nothing of the final one is consumed.
        // It has no Server field or length. A server that stayed silent would fail here after 10
        // s.
        EXPECT_EQ(c.Read(go.size()), go);
        c.Send("hi");
        EXPECT_EQ(c.ReadResponse(),
                  ok + "Content-Length: 233\r\n\r\n{\n  \"request_line\": \"POST /echo HTTP/1.1\",\n"
                       "  \"method\": \"POST\",\n  \"target\": \"/echo\",\n  \"version\": \"HTTP/1.1\",\n"
                       "  \"headers\": [\n    \"Host: x\",\n    \"Expect: 100-continue\",\n"
                       "    \"Content-Length: 2\"\n  ],\n  \"body_length\": 2,\n  \"body\": \"hi\"\n}\n");
    }
    EXPECT_EQ(serve.Stop(), 0);

    // A second process without --ntlm-user, since the account is fixed by the arguments at the
    // start.
    ServeProcess bare({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(bare.Ready(false)) << bare.Log();
    // The 503 leaves the connection open, so the closing request is added by hand as in the table.
    // Nothing in this answer is random, so it is compared without masking.
    const RawResult r = RawExchange(bare.Port(), Get("/ntlm") + Closer);
    const std::string why = "/ntlm has no account to check: start serve with --ntlm-user USER:PASSWORD\n";
    EXPECT_EQ(r.answer,
              Whole("HTTP/1.1 503 Service Unavailable", Text + Length(why.size()), why) + CloserAnswer);
    EXPECT_EQ(bare.Stop(), 0);
}

} // namespace
} // namespace lp::test
