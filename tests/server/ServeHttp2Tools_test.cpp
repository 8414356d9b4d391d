// serve over HTTP/2 as clients that are not ours see it: curl (h2 by ALPN over TLS, and prior
// knowledge on clear text), nghttp (nghttp2-client), and h2load for many streams at once.
#include <gtest/gtest.h>

#include <regex>

#include "server/ServeBodies.h"
#include "server/ServeProcess.h"
#include "support/Text.h"

namespace lp::test {

namespace {

constexpr const char* NghttpExe = "/usr/bin/nghttp";
constexpr const char* H2load = "/usr/bin/h2load";

std::string LowerText(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// One server over TLS and one on clear text, for all the tests of the suite.
class ServeHttp2Clients : public ::testing::TestWithParam<bool> {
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
    bool Tls() const { return GetParam(); }
    ServeProcess& Server() { return *servers_[Tls() ? 1 : 0]; }
    void SetUp() override { ASSERT_TRUE(ready_[Tls() ? 1 : 0]) << Server().Log(); }
    std::string Url(const std::string& path) { return Server().Url() + path.substr(1); }
    // curl over HTTP/2 for a path of this server: h2 by ALPN with the made CA, or prior knowledge.
    CurlResult Curl(const std::string& path, std::vector<std::string> args = {}) {
        if (Tls())
            args.insert(args.begin(), {"--http2", "--cacert", Server().CaFile()});
        else
            args.insert(args.begin(), "--http2-prior-knowledge");
        args.push_back(Url(path));
        return RunCurl(args);
    }
    // nghttp with the arguments and the URLs of these paths, bounded in time.
    ProcessResult Nghttp(std::vector<std::string> args, const std::vector<std::string>& paths) {
        args.insert(args.begin(), {NghttpExe, "--timeout=30"});
        for (const std::string& p : paths)
            args.push_back(Url(p));
        return RunProcess(args, EnvironmentWithout({}));
    }

    static inline ServeProcess* servers_[2] = {nullptr, nullptr};
    static inline bool ready_[2] = {false, false};
};

TEST_P(ServeHttp2Clients, CurlGetsEveryEndpointOverHttp2) {
    if (::access(lp::test::Curl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    struct Row {
        std::string path;
        std::vector<std::string> args;
        std::string status;
        std::string body;      // exact body, unless empty and bodyHas is set
        std::string headerHas; // a line the header holds (curl writes HTTP/2's lower-case names)
        std::string bodyHas;
        std::string version = "2";
        // A second request on the connection (a redirect followed, a challenge answered): curl
        // 7.88 with prior knowledge fails it with "Error in the HTTP2 framing layer" before it is
        // sent, against nghttpd too, so on clear text these rows are left to our own client.
        bool reuses = false;
    };
    const std::vector<Row> rows = {
        {"/bytes/200000", {}, "200", PatternBody(200000), "content-length: 200000", ""},
        {"/bytes/0", {}, "200", "", "content-length: 0", ""},
        {"/chunked/70001", {}, "200", PatternBody(70001), "content-type: application/octet-stream", ""},
        {"/bytes/10", {"-I"}, "200", "", "content-length: 10", "content-length: 10"},
        {"/status/204", {}, "204", "", "server: linkprobe-serve", ""},
        {"/status/418", {}, "418", "418 I'm a teapot\n", "content-type: text/plain", ""},
        {"/redirect/3", {"-L"}, "200", "redirects done\n", "", "", "2", true},
        {"/basic-auth/bob/pw", {"-u", "bob:pw"}, "200", "", "", "\"user\": \"bob\""},
        {"/digest-auth/bob/s3cret",
         {"--digest", "-u", "bob:s3cret"},
         "200",
         "",
         "",
         "\"authenticated\": true",
         "2",
         true},
        {"/drip?bytes=6&ms=30", {}, "200", PatternBody(6), "content-length: 6", ""},
        {"/delay/100", {}, "200", "", "", "\"delay_ms\": 100"},
        {"/gzip", {"--compressed"}, "200", ServePlainCodedText(), "content-encoding: gzip", ""},
        {"/echo", {"--data-binary", "a\"b", "-H", "X-Probe: 1"}, "200", "", "", "\"x-probe: 1\""},
        {"/echo", {"--data-binary", "up"}, "200", "", "", "\"version\": \"HTTP/2\""},
        {"/nowhere", {}, "404", "", "", "no such endpoint"},
        // NTLM authenticates a connection: told so, curl asks again over HTTP/1.1.
        {"/h2/ntlm", {"--ntlm", "-u", "alice:S3cret!"}, "200", "", "", "\"ntlm\": \"v1\"", "1.1"},
    };
    for (const Row& row : rows) {
        if (row.reuses && !Tls()) continue;
        SCOPED_TRACE(row.path + " " + (row.args.empty() ? "" : row.args[0]));
        const CurlResult r = Curl(row.path, row.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.version, row.version);
        if (!row.body.empty() || row.bodyHas.empty()) {
            EXPECT_EQ(r.body.size(), row.body.size());
            EXPECT_TRUE(r.body == row.body) << r.body.substr(0, 200);
        }
        if (!row.bodyHas.empty()) {
            EXPECT_TRUE(Contains(r.body, row.bodyHas)) << r.body;
        }
        if (!row.headerHas.empty()) {
            EXPECT_TRUE(Contains(r.header, row.headerHas)) << r.header;
        }
        if (row.version == "2") {
            const std::string header = LowerText(r.header);
            EXPECT_TRUE(Contains(header, "server: linkprobe-serve")) << r.header;
            for (const char* forbidden : {"connection:", "transfer-encoding:", "keep-alive:"})
                EXPECT_FALSE(Contains(header, forbidden)) << r.header;
        }
    }
    EXPECT_TRUE(Contains(Server().Log(), "\"GET /h2/ntlm HTTP/2\" RST_STREAM HTTP_1_1_REQUIRED"))
        << Server().Log();
}

TEST_P(ServeHttp2Clients, CurlNamesTheResetAndTheGoaway) {
    if (::access(lp::test::Curl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    for (const char* path : {"/h2/rst/2", "/h2/rst/INTERNAL_ERROR"}) {
        SCOPED_TRACE(path);
        const CurlResult r = Curl(path);
        EXPECT_EQ(r.exitCode, 92) << r.err; // CURLE_HTTP2_STREAM
        EXPECT_TRUE(Contains(r.err, "INTERNAL_ERROR")) << r.err;
    }
    const CurlResult gone = Curl("/h2/goaway/1");
    EXPECT_NE(gone.exitCode, 0) << gone.err;
    // A download the client gives up on (--max-time) leaves the server serving.
    for (int i = 0; i < 5; ++i) {
        std::vector<std::string> args = {"--max-time", "0.3", Tls() ? "--http2" : "--http2-prior-knowledge"};
        if (Tls()) args.insert(args.end(), {"--cacert", Server().CaFile()});
        args.push_back(Url("/bytes/1099511627776"));
        const ProcessResult cut = RunCurlToNowhere(args);
        EXPECT_EQ(cut.exitCode, 28) << cut.err; // stopped by --max-time: the body was still coming
    }
    const CurlResult after = Curl("/bytes/70000");
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_TRUE(after.body == PatternBody(70000));
}

// nghttp -v prints every frame: the protocol agreed, the response's HEADERS with :status 200
// and the DATA that ends the stream.
TEST_P(ServeHttp2Clients, NghttpSeesH2AndA200) {
    if (::access(NghttpExe, X_OK) != 0) GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    const ProcessResult r = Nghttp({"-v"}, {"/bytes/100"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (Tls()) {
        EXPECT_TRUE(Contains(r.out, "The negotiated protocol: h2")) << r.out;
    }
    EXPECT_TRUE(Contains(r.out, "recv HEADERS frame")) << r.out;
    // "recv (stream_id=13) :status: 200", or the field alone on an indented line.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|[ )])(:status: 200)(\r?\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("recv (\\(stream_id=[0-9]+\\) )?server: linkprobe-serve|"
                                                    "\n +server: linkprobe-serve")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("recv DATA frame <length=100, flags=0x01,"))) << r.out;
}

TEST_P(ServeHttp2Clients, NghttpSeesTheResetAndTheGoawayOfItsStream) {
    if (::access(NghttpExe, X_OK) != 0) GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    const ProcessResult rst = Nghttp({"-v"}, {"/h2/rst/2"});
    EXPECT_TRUE(Contains(rst.out, "recv RST_STREAM frame")) << rst.out;
    EXPECT_TRUE(Contains(rst.out, "error_code=INTERNAL_ERROR(0x02)")) << rst.out;

    const ProcessResult goaway = Nghttp({"-v"}, {"/h2/goaway/1"});
    std::smatch sent, got;
    ASSERT_TRUE(std::regex_search(goaway.out, sent,
                                  std::regex("send HEADERS frame <length=[0-9]+, flags=0x[0-9a-f]+, "
                                             "stream_id=([0-9]+)>")))
        << goaway.out;
    ASSERT_TRUE(std::regex_search(goaway.out, got,
                                  std::regex("last_stream_id=([0-9]+), error_code=PROTOCOL_ERROR\\(0x01\\)")))
        << goaway.out;
    EXPECT_EQ(got[1], sent[1]);
    EXPECT_TRUE(Contains(Server().Log(), "then GOAWAY PROTOCOL_ERROR (0x1)")) << Server().Log();
}

// Many streams at once on one connection, each whole: nghttp's 20 copies of one request, and
// h2load's byte count over several connections.
TEST_P(ServeHttp2Clients, ManyStreamsAtOnceEachWhole) {
    if (::access(NghttpExe, X_OK) != 0) GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    const ProcessResult r = Nghttp({"-n", "-s", "-m", "20"}, {"/bytes/1000000"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The statistics: one line a stream, "  13  +5.0ms  +90us  4.9ms  200  976K /bytes/1000000".
    EXPECT_EQ(CountOf(r.out, " 200 "), 20) << r.out;
    EXPECT_EQ(CountOf(Server().Log(), "\"GET /bytes/1000000 HTTP/2\" 200 1000000"), 20);

    if (::access(H2load, X_OK) != 0) GTEST_SKIP() << "h2load is not installed";
    const std::vector<std::string> args = {H2load, "-n", "120", "-c", "3", "-m", "20", Url("/bytes/100000")};
    const ProcessResult load = RunProcess(args, EnvironmentWithout({}));
    EXPECT_EQ(load.exitCode, 0) << load.out << load.err;
    EXPECT_TRUE(Contains(load.out, "requests: 120 total, 120 started, 120 done, 120 succeeded")) << load.out;
    EXPECT_TRUE(Contains(load.out, "(12000000) data")) << load.out;
    if (Tls()) {
        EXPECT_TRUE(Contains(load.out, "Application protocol: h2")) << load.out;
    }
}

INSTANTIATE_TEST_SUITE_P(TlsAndClearText, ServeHttp2Clients, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "H2" : "H2c"; });

// Our windows of one byte and the stream bound as nghttp and curl see them.
TEST(ServeHttp2ClientsWindows, OneByteWindowsStillDeliverWholeBodies) {
    if (::access(NghttpExe, X_OK) != 0) GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    ServeProcess serve({"--listen", "127.0.0.1:0", "--h2-window", "1", "--h2-max-streams", "7"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    const ProcessResult settings =
        RunProcess({NghttpExe, "-v", "--timeout=30", serve.Url() + "bytes/1"}, EnvironmentWithout({}));
    EXPECT_TRUE(Contains(settings.out, "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1]")) << settings.out;
    EXPECT_TRUE(Contains(settings.out, "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):7]")) << settings.out;
    // nghttp's own window of one byte (-w 1: 2^1-1): the body comes a byte a frame, whole.
    const ProcessResult narrow = RunProcess(
        {NghttpExe, "-w", "1", "--timeout=30", serve.Url() + "bytes/3000"}, EnvironmentWithout({}));
    EXPECT_EQ(narrow.exitCode, 0) << narrow.err;
    EXPECT_TRUE(narrow.out == PatternBody(3000)) << narrow.out.size();
    if (::access(lp::test::Curl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    TempFolder d;
    WriteFile(d.Path() + "/upload", PatternBody(5000));
    const CurlResult up = RunCurl(
        {"--http2-prior-knowledge", "--data-binary", "@" + d.Path() + "/upload", serve.Url() + "echo"});
    EXPECT_EQ(up.exitCode, 0) << up.err;
    EXPECT_TRUE(Contains(up.body, "\"body_length\": 5000")) << up.body.substr(0, 300);
    EXPECT_TRUE(Contains(up.body, "\"body\": \"" + PatternBody(64).substr(0, 63) + "\\n"))
        << up.body.substr(0, 300);
    EXPECT_EQ(serve.Stop(), 0);
}

} // namespace
} // namespace lp::test
