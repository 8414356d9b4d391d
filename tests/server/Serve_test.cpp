// linkprobe-cli serve, run as a program and talked to by clients that are not ours (curl, raw
// bytes from a test socket) and by our own client through squid and dante. Each server is
// started by the test on port 0; its first line gives the port.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ProcessRunner.h"
#include "http/ServerPeers.h"
#include "server/ServeBodies.h"
#include "server/ServeProcess.h"
#include "support/Text.h"

namespace lp::test {
using lp::test::Contains;

namespace {

constexpr const char* Cli = ServeCli;
// Counts without overlap: "aa" is found twice in "aaaa". part must not be empty, or the search
// would stay at the same place for ever.
int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Every endpoint with curl, over HTTP and over HTTPS with the printed CA.

class ServeCurl : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        for (int tls = 0; tls < 2; ++tls) {
            std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--ntlm-user", "alice:S3cret!"};
            if (tls) args.push_back("--tls");
            servers_[tls] = new ServeProcess(args);
            ready_[tls] = servers_[tls]->Ready(tls != 0);
        }
    }
    static void TearDownTestSuite() {
        for (auto*& s : servers_) {
            delete s;
            s = nullptr;
        }
    }
    ServeProcess& Server() { return *servers_[GetParam() ? 1 : 0]; }
    void SetUp() override {
        if (::access(Curl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(ready_[GetParam() ? 1 : 0]) << Server().Log();
    }
    // curl for a path of this server, with --cacert over HTTPS; HTTP/1.1 there too (curl would
    // choose h2, which has tests of its own).
    CurlResult Get(const std::string& path, std::vector<std::string> args = {}) {
        if (GetParam()) args.insert(args.begin(), {"--cacert", Server().CaFile(), "--http1.1"});
        args.push_back(Server().Url() + path.substr(1));
        return RunCurl(args);
    }

    static inline ServeProcess* servers_[2] = {nullptr, nullptr};
    static inline bool ready_[2] = {false, false};
};

TEST_P(ServeCurl, EachEndpoint) {
    // One request and what must be found in its answer. An empty headerHas or bodyHas is not
    // looked for.
    struct Row {
        std::string path;
        std::vector<std::string> args;
        std::string status;
        std::string body;      // exact body, unless empty and check is set
        std::string headerHas; // a line the header holds
        std::string bodyHas;   // a part of the body
    };
    // The same plain text is expected from /gzip and /brotli, because --compressed makes curl undo
    // the coding before it writes the body.
    const std::string coded = lp::ServePlainCodedText();
    // The user "bo b" is escaped in the path and plain in -u, so the server has to decode the
    // path. /chunked over HTTP/1.0, which has no chunks, must end its body by closing. With -I
    // curl writes the header to the -o file, so that row looks for Content-Length in the body as
    // well.
    const std::vector<Row> rows = {
        {"/bytes/0", {}, "200", "", "Content-Length: 0", ""},
        {"/bytes/200000", {}, "200", PatternBody(200000), "Content-Type: application/octet-stream", ""},
        {"/chunked/70001", {}, "200", PatternBody(70001), "Transfer-Encoding: chunked", ""},
        {"/chunked/5000", {"--http1.0"}, "200", PatternBody(5000), "Connection: close", ""},
        {"/status/418", {}, "418", "418 I'm a teapot\n", "", ""},
        {"/status/204", {}, "204", "", "", ""},
        {"/status/301", {}, "301", "", "Location: /redirect/0", "301"},
        {"/status/99", {}, "400", "", "", "CODE is a number"},
        {"/redirect/3", {"-L"}, "200", "redirects done\n", "", ""},
        {"/redirect/2", {}, "302", "redirect\n", "Location: /redirect/1", ""},
        {"/basic-auth/bo%20b/pw", {"-u", "bo b:pw"}, "200", "", "", "\"user\": \"bo b\""},
        {"/basic-auth/bob/pw",
         {"-u", "bob:wrong"},
         "401",
         "Basic credentials needed\n",
         "WWW-Authenticate: Basic realm=",
         ""},
        {"/digest-auth/bob/s3cret",
         {"--digest", "-u", "bob:s3cret"},
         "200",
         "",
         "",
         "\"authenticated\": true"},
        {"/digest-auth/bob/s3cret",
         {"--digest", "-u", "bob:wrong"},
         "401",
         "Digest credentials needed\n",
         "qop=\"auth\", algorithm=MD5",
         ""},
        {"/ntlm", {"--ntlm", "-u", "alice:S3cret!"}, "200", "", "", "\"ntlm\": \"v1\""},
        {"/ntlm",
         {"--ntlm", "-u", "alice:wrong"},
         "401",
         "NTLM credentials needed\n",
         "WWW-Authenticate: NTLM",
         ""},
        {"/delay/200", {}, "200", "", "", "\"delay_ms\": 200"},
        {"/drip?bytes=6&ms=30", {}, "200", PatternBody(6), "Content-Length: 6", ""},
        {"/gzip", {"--compressed"}, "200", coded, "Content-Encoding: gzip", ""},
        {"/brotli", {"--compressed"}, "200", coded, "Content-Encoding: br", ""},
        {"/echo",
         {"--data-binary", "a\"b", "-H", "X-Probe: 1"},
         "200",
         "",
         "Content-Type: application/json",
         "\"X-Probe: 1\""},
        {"/bytes/10", {"-I"}, "200", "", "Content-Length: 10", "Content-Length: 10"},
        {"/nowhere", {}, "404", "", "", "no such endpoint"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const CurlResult r = Get(row.path, row.args);
        // Also holds for the 4xx rows: without --fail curl ends with 0 on an error status, so a
        // non-zero code means the transfer itself broke.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.status, row.status);
        // Rows with both body and bodyHas empty must get an empty body, as /bytes/0 does. Rows
        // with only bodyHas skip the exact comparison.
        if (!row.body.empty() || row.bodyHas.empty()) {
            EXPECT_EQ(r.body.size(), row.body.size());
            // Compared inside EXPECT_TRUE, so a mismatch prints the first 200 bytes instead of two
            // bodies of up to 200000.
            EXPECT_TRUE(r.body == row.body) << r.body.substr(0, 200);
        }
        if (!row.bodyHas.empty()) {
            EXPECT_TRUE(Contains(r.body, row.bodyHas)) << r.body;
        }
        if (!row.headerHas.empty()) {
            EXPECT_TRUE(Contains(r.header, row.headerHas)) << r.header;
        }
    }
}

// --data-binary alone would make curl send POST; -X replaces the method and keeps the body. The
// control character 0x01 must survive the trip through JSON.
TEST_P(ServeCurl, EchoGivesTheRequestAsReceived) {
    const CurlResult r =
        Get("/echo?q=1", {"-X", "PUT", "--data-binary", "body\x01text", "-H", "X-A:  spaced "});
    ASSERT_EQ(r.status, "200");
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["request_line"], "PUT /echo?q=1 HTTP/1.1");
    EXPECT_EQ(j["method"], "PUT");
    EXPECT_EQ(j["body"], "body\x01text");
    // 4 bytes of "body", the 0x01 and 4 bytes of "text".
    EXPECT_EQ(j["body_length"], 9);
    const auto& lines = j["headers"];
    // The spaces around the value must still be there, so the server has to echo the raw line and
    // not the trimmed value.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-A:  spaced "), lines.end()) << lines.dump();
    // A body that is not UTF-8 comes back as base64.
    const CurlResult bin = Get("/echo", {"--data-binary", "\xff\xfe"});
    // FF FE is 16 set bits but the last; in groups of six, padded with zeros, that is 63, 63, 56,
    // written "//4" and one "=".
    EXPECT_EQ(nlohmann::json::parse(bin.body)["body_base64"], "//4=");
}

TEST_P(ServeCurl, CloseCutsTheAnnouncedBodyAndKeepAliveReusesTheConnection) {
    const CurlResult cut = Get("/close");
    EXPECT_EQ(cut.exitCode, 18) << cut.err; // transfer closed with 1024 bytes remaining
    EXPECT_TRUE(Contains(cut.header, "Content-Length: 1024"));

    // Three requests on one connection, HTTP/1.1 and HTTP/1.0 with keep-alive.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-v"},
          std::vector<std::string>{"-v", "--http1.0", "-H", "Connection: keep-alive"}}) {
        std::vector<std::string> args = extra;
        if (GetParam()) args.insert(args.begin(), {"--cacert", Server().CaFile(), "--http1.1"});
        for (const char* p : {"bytes/3", "status/202", "bytes/70000"})
            args.push_back(Server().Url() + p);
        const CurlResult r = RunCurl(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(CountOf(r.err, "Re-using existing connection"), 2) << r.err;
    }
}

// The parameter is whether TLS is used; the names make the tests end in /Http and /Https.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ServeCurl, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// ---------------------------------------------------------------------------------------------
// Bad requests from a raw socket: the status with the reason, then the connection closed.

TEST(ServeBadRequests, RefusedWithTheReasonAndClosed) {
    // One server takes the whole table, so a refusal that harmed it would show in the rows after
    // it.
    ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    const std::string host = "Host: x\r\n";
    struct Row {
        const char* name;
        std::string request;
        std::string statusLine;
        std::string reason;
    };
    // The requests announce bodies or chunks that mostly never come, so the server must answer
    // from the header or the size line without waiting. 1099511627776 is 2^40, far over the 16 MiB
    // limit but still a valid number, hence 413 and not 400. The header row sends 70000 letters
    // against a limit of 65536 bytes.
    const std::vector<Row> rows = {
        {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", "not METHOD TARGET VERSION"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "without Host"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
         "HTTP/1.0 and HTTP/1.1"},
        {"header over 64 KiB", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "64 KiB"},
        {"negative length", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "not a number"},
        {"length overflow",
         "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "not a number"},
        {"conflicting lengths",
         "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", "conflicting"},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "both"},
        {"huge body announced", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1099511627776\r\n\r\n",
         "HTTP/1.1 413 Content Too Large", "16 MiB"},
        {"chunk size overflow",
         "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
         "HTTP/1.1 400 Bad Request", "hexadecimal"},
        {"unknown transfer coding", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", "chunked"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RawResult r = RawExchange(serve.Port(), row.request);
        // The text up to the first line end is the status line. Without a line end, find gives
        // npos and the whole answer is compared.
        EXPECT_EQ(r.answer.substr(0, r.answer.find("\r\n")), row.statusLine) << r.answer;
        EXPECT_TRUE(Contains(r.answer, "Connection: close"));
        EXPECT_TRUE(Contains(r.answer, row.reason)) << r.answer;
        // False if the server kept the connection open for the 10 s of RawExchange. After a
        // refusal the place where the next request starts is not known, so the connection cannot
        // be used further.
        EXPECT_TRUE(r.closed);
    }
    const std::string log = serve.Log();
    EXPECT_TRUE(Contains(log, "refused: 431 request header larger than 64 KiB")) << log;
    // The server must still be running after the refusals and end with 0 on SIGTERM.
    EXPECT_EQ(serve.Stop(), 0);
}

TEST(ServeBadRequests, BodiesAreCutAtTheirLengthAndPipelinedRequestsAnsweredInOrder) {
    ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    // The body is 3 bytes as announced; what follows is read as the next request, a bad one.
    RawResult r = RawExchange(serve.Port(),
                              "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcdef\r\n\r\n");
    EXPECT_TRUE(Contains(r.answer, "\"body\": \"abc\"")) << r.answer;
    // What is left after "abc" is "def" and two line ends: a request line of one word, which is
    // refused and so ends the connection.
    EXPECT_TRUE(Contains(r.answer, "HTTP/1.1 400 Bad Request")) << r.answer;
    EXPECT_TRUE(r.closed);

    // A chunked upload, a streamed body and a last request that asks for the close, sent at once.
    r = RawExchange(serve.Port(), "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                  "chunked\r\n\r\n2\r\nhi\r\n3;e=1\r\n!!!\r\n0\r\n\r\n"
                                  "GET /bytes/100000 HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /status/201 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Chunks of 2 and 3 bytes are joined, and the extension after the 3 is ignored.
    EXPECT_TRUE(Contains(r.answer, "\"body\": \"hi!!!\"")) << r.answer.substr(0, 500);
    // The end of the header, the full body and the next status line are searched as one string. A
    // byte too many or too few in the body, or answers in another order, would break the match.
    EXPECT_TRUE(Contains(r.answer, "\r\n\r\n" + PatternBody(100000) + "HTTP/1.1 201 Created\r\n"));
    // The last request asks for the close; the two before it must have left the connection open.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(serve.Stop(), 0);
}

// Clients that reset the connection while a large body streams (and a few while a dripped one
// trickles): the reset may be met inside one of the server's sends, which then reports the close
// there and then, in the middle of writing the body. Many rounds, so that some resets come
// while the server is writing; it goes on serving the others.
TEST(ServeBadRequests, ResetsInTheMiddleOfABodyLeaveTheServerServing) {
    ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const bool drip = i % 50 == 49;
        RawConnection c(serve.Port());
        ASSERT_TRUE(c.Connected());
        c.Send(drip ? "GET /drip?bytes=100&ms=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                    : "GET /bytes/1099511627776 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_FALSE(c.Read(drip ? 120 : 256 * 1024).empty()) << serve.Log();
        c.Reset();
    }
    RawConnection after(serve.Port());
    after.Send("GET /redirect/0 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(Contains(after.ReadResponse(), "\r\n\r\nredirects done\n"));
    EXPECT_EQ(serve.Stop(), 0) << serve.Log();
}

// ---------------------------------------------------------------------------------------------
// The program: options, signals, IPv6, /ntlm without an account.

TEST(ServeProgram, BadOptionsExitTwoWithoutListening) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--listen", "127.0.0.1"},
          {"--listen", "localhost:80"},
          {"--listen", "127.0.0.1:70000"},
          {"--cert", "/nonexistent.pem"},
          {"--tls", "--cert", "/nonexistent.pem", "--key", "/nonexistent.key"},
          {"--ntlm-user", "alice"},
          {"--h2-window", "0"},
          {"--h2-window", "2147483648"},
          {"--h2-window", "64k"},
          {"--h2-max-streams", "4294967296"},
          {"--h2-max-streams", "-1"},
          {"--bogus"}}) {
        std::vector<std::string> argv = {Cli, "serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = RunProcess(argv, EnvironmentWithout({}));
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_TRUE(Contains(r.err, "linkprobe-cli serve: ")) << r.err;
    }
    const ProcessResult help = RunProcess({Cli, "serve", "--help"}, EnvironmentWithout({}));
    EXPECT_EQ(help.exitCode, 0);
    for (const char* endpoint : {"/bytes/N",
                                 "/chunked/N",
                                 "/status/CODE",
                                 "/redirect/N",
                                 "/basic-auth/USER/PASS",
                                 "/digest-auth/USER/PASS",
                                 "/ntlm",
                                 "/delay/MS",
                                 "/drip?bytes=N&ms=M",
                                 "/gzip",
                                 "/brotli",
                                 "/echo",
                                 "/close",
                                 "/h2/rst/CODE",
                                 "/h2/goaway/CODE",
                                 "/h2/ntlm",
                                 "--ntlm-user",
                                 "--cert",
                                 "--h2-window",
                                 "--h2-max-streams"})
        EXPECT_TRUE(Contains(help.out, endpoint)) << endpoint;
}

TEST(ServeProgram, SignalsEndItCleanlyAndIpv6Listens) {
    if (::access(Curl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    for (int sig : {SIGTERM, SIGINT}) {
        ServeProcess serve({"--listen", "[::1]:0"});
        ASSERT_TRUE(serve.Ready(false)) << serve.Log();
        EXPECT_EQ(serve.Url().substr(0, 13), "http://[::1]:");
        // A download in progress when the signal comes does not hold the exit.
        const ProcessResult r = RunCurlToNowhere({"--max-time", "0.5", serve.Url() + "bytes/1099511627776"});
        EXPECT_EQ(r.exitCode, 28) << r.err; // stopped by --max-time: the body was still coming
        const CurlResult ntlm = RunCurl({serve.Url() + "ntlm"});
        EXPECT_EQ(ntlm.status, "503");
        EXPECT_TRUE(Contains(ntlm.body, "start serve with --ntlm-user USER:PASSWORD")) << ntlm.body;
        EXPECT_EQ(serve.Stop(sig), 0) << sig;
        EXPECT_TRUE(Contains(serve.Log(), "\"GET /ntlm HTTP/1.1\" 503")) << serve.Log();
    }
    // The made certificate's folder goes with the server.
    ServeProcess tls({"--listen", "127.0.0.1:0", "--tls"});
    ASSERT_TRUE(tls.Ready(true)) << tls.Log();
    struct stat st {};
    ASSERT_EQ(::stat((tls.CaFile().substr(0, tls.CaFile().rfind('/')) + "/server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tls.Stop(), 0);
    EXPECT_NE(::access(tls.CaFile().c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------------------------
// ALPN: serve --tls chooses h2 when a client offers it, else http/1.1 when it offers that,
// else nothing, and serves an HTTP/1.1 request on a connection that did not agree on h2
// (openssl s_client as the client).

// The protocol s_client reports as agreed: the value of its "ALPN protocol: NAME" line, "" for
// its "No ALPN negotiated" line, "?" when it printed neither.
std::string SClientAlpn(const std::string& out) {
    std::string agreed = "?";
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::string key = "ALPN protocol:";
        if (line.compare(0, key.size(), key) == 0) {
            const std::size_t value = line.find_first_not_of(' ', key.size());
            agreed = value == std::string::npos ? "" : line.substr(value);
        } else if (line == "No ALPN negotiated") {
            agreed = "";
        }
    }
    return agreed;
}

TEST(ServeTls, ChoosesH2ThenHttp11FromAClientsAlpnOffer) {
    LP_REQUIRE_PROGRAM("/usr/bin/openssl");
    ServeProcess serve({"--listen", "127.0.0.1:0", "--tls"});
    ASSERT_TRUE(serve.Ready(true)) << serve.Log();
    TempFolder d;
    const std::string request = d.Path() + "/request";
    WriteFile(request, "GET /bytes/5 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    struct Row {
        const char* offer; // s_client's -alpn; empty: none
        const char* agreed;
    } rows[] = {
        {"h2,http/1.1", "h2"},
        {"http/1.1,h2", "h2"},
        {"http/1.1", "http/1.1"},
        {"h2", "h2"},
        {"spdy/3,http/1.1", "http/1.1"},
        {"spdy/3", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("offer ") + row.offer);
        std::vector<std::string> argv = {
            "/usr/bin/openssl", "s_client",  "-connect", "127.0.0.1:" + serve.Port(),
            "-servername",      "localhost", "-CAfile",  serve.CaFile(),
            "-ign_eof"};
        if (*row.offer) argv.insert(argv.end(), {"-alpn", row.offer});
        const ProcessResult r = RunProcess(argv, EnvironmentWithout({}), {}, request);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(SClientAlpn(r.out + r.err), row.agreed) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "Verify return code: 0 (ok)")) << r.out;
        // Unless h2 was agreed, the request is served on the connection.
        if (std::string(row.agreed) != "h2") {
            EXPECT_TRUE(Contains(r.out, "HTTP/1.1 200 OK\r\n")) << r.out;
            EXPECT_TRUE(Contains(r.out, "\r\n\r\n" + PatternBody(5))) << r.out;
        } else {
            EXPECT_FALSE(Contains(r.out, "HTTP/1.1 200 OK\r\n")) << r.out;
        }
    }
    EXPECT_EQ(CountOf(serve.Log(), "GET /bytes/5 HTTP/1.1\" 200 5"), 4) << serve.Log();
    // An HTTP/1.1 request where h2 was agreed is no HTTP/2 client preface.
    EXPECT_EQ(CountOf(serve.Log(), "HTTP/2 input refused"), 3) << serve.Log();
}

// ---------------------------------------------------------------------------------------------
// Our own client (linkprobe-cli get) to serve through squid and through dante.

TEST(ServeThroughProxies, OurClientViaSquidAndDante) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid");
    LP_REQUIRE_PEER(lp::test::DantePeer::Installed(), lp::test::DantePeer::Binary);
    ServeProcess http({"--listen", "127.0.0.1:0"});
    ServeProcess https({"--listen", "127.0.0.1:0", "--tls"});
    ASSERT_TRUE(http.Ready(false)) << http.Log();
    ASSERT_TRUE(https.Ready(true)) << https.Log();

    SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running());
    lp::test::DantePeer dante;
    ASSERT_TRUE(dante.Running());

    TempFolder out;
    const std::string body = PatternBody(300000);
    struct Row {
        const char* name;
        std::string url;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"http via squid", http.Url() + "bytes/300000", {"--proxy", "127.0.0.1:" + squid.Port()}},
        {"https via squid",
         https.Url() + "bytes/300000",
         {"--proxy", "127.0.0.1:" + squid.Port(), "--cacert", https.CaFile()}},
        {"http via dante", http.Url() + "bytes/300000", {"--socks", "127.0.0.1:" + dante.Port()}},
        {"https via dante",
         https.Url() + "bytes/300000",
         {"--socks", "127.0.0.1:" + dante.Port(), "--cacert", https.CaFile()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {Cli, "get", row.url, "-o", out.Path() + "/body"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const ProcessResult r = RunProcess(argv, EnvironmentWithout({}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(out.Path() + "/body") == body);
    }
    // Squid forwards as HTTP/1.1, and linkprobe-cli speaks 1.1 too (naming the whole URL in a
    // tunnel).
    EXPECT_EQ(CountOf(http.Log(), "/bytes/300000 HTTP/1.1\" 200 300000"), 2) << http.Log();
    EXPECT_EQ(CountOf(https.Log(), "/bytes/300000 HTTP/1.1\" 200 300000"), 2) << https.Log();
    EXPECT_TRUE(Contains(squid.AccessLog(), "CONNECT 127.0.0.1:" + https.Port())) << squid.AccessLog();
    const std::string danteLog = dante.Log();
    EXPECT_GE(CountOf(danteLog, "127.0.0.1." + https.Port()), 1) << danteLog;
    EXPECT_GE(CountOf(danteLog, "127.0.0.1." + http.Port()), 1) << danteLog;
}

} // namespace
} // namespace lp::test
