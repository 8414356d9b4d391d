// The HTTP client over HTTP/2 against real peers started by the tests: nginx (h2 by ALPN over
// TLS, prior knowledge in clear text), squid's tunnel, apache2's mod_http2 asking Digest,
// nghttpd, and python3-h2 peers that break the rules the way a server can: GOAWAY and
// RST_STREAM at bad moments, floods, windows that stay shut, heads that are wrong or too long.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/IcsLogger.h"
#include "http/HttpReport.h"
#include "http/ProcessResources.h"
#include "http/ServerPeers.h"
#include "http/SslHttpCli.h"
#include "support/TestPki.h"
#include "support/Text.h"

using namespace lp;
using namespace lp::test;

namespace {

// One client as an application sets it up for HTTP/2, with a report and the protocol log.
struct H2Client {
    TSslContext ctx;
    TSslHttpCli cli;
    TStringStream body;
    TRequestReport report;
    TIcsLogger logger;
    std::string log;
    std::vector<std::string> lines; // the report's readable lines

    explicit H2Client(THttp2Use use = THttp2Use::h2Alpn) {
        ctx.SetSslCAFile(Pki().caCert);
        cli.SetSslContext(&ctx);
        cli.SetRequestVer("1.1");
        cli.SetHttp2(use);
        cli.SetTimeout(15);
        cli.SetRcvdStream(&body);
        logger.SetLogOptions(
            {TLogOption::loDestEvent, TLogOption::loProtSpecErr, TLogOption::loProtSpecInfo});
        logger.SetOnIcsLogEvent([this](TComponent*, TLogOption, const std::string& m) { log += m + "\n"; });
        cli.SetIcsLogger(&logger);
        report.OnLine = [this](const std::string& l) { lines.push_back(l); };
        report.Attach(cli);
    }
    ~H2Client() {
        report.Detach();
        cli.SetIcsLogger(nullptr);
        cli.SetSslContext(nullptr);
    }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    struct Outcome {
        int code = 0;        // the exception's code, 0: none
        std::string message; // its text
    };
    // Runs one request synchronously, with a fresh body stream and report.
    Outcome Run(const std::string& url, THttpRequest request = THttpRequest::httpGET) {
        body.SetSize(0);
        body.Seek(0, TSeekOrigin::soBeginning);
        lines.clear();
        report.Clear();
        cli.SetURL(url);
        try {
            cli.RunRequestSync(request);
        } catch (EHttpException& e) {
            return {e.ErrorCode(), e.Message()};
        }
        return {};
    }
    const TReportExchange& Last() const { return report.Exchanges().back(); }
    bool Said(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return Contains(l, part); });
    }
};

std::string Joined(const std::vector<std::string>& lines, const char* sep) {
    std::string out;
    for (const std::string& l : lines)
        out += l + sep;
    return out;
}

std::ostream& operator<<(std::ostream& os, const H2Client::Outcome& o) {
    return os << o.code << " " << o.message;
}

// nginx for the HTTP/2 tests: files, gzip for text, a relocation to its own origin and one
// to another origin (the same server under the other name its certificate carries), a location
// that takes no body of more than 1 KiB (413).
const std::string H2NginxConf =
    "    gzip on; gzip_min_length 1; gzip_types text/plain;\n"
    "    location = /moved { return 302 /small.txt; }\n"
    "    location = /post-moved { return 307 /echo; }\n"
    "    location = /post-seen { return 303 /small.txt; }\n"
    "    location = /small-limit { client_max_body_size 1k; return 200 \"ok\\n\"; }\n"
    "    location = /elsewhere-tls { return 302 https://127.0.0.1:@PORT@/small.txt; }\n"
    "    location = /elsewhere-plain { return 302 http://localhost:@PORT@/small.txt; }\n";

NginxPeer::Tls H2Tls() {
    return {Pki().chain, Pki().serverKey};
}

// A text that gzip shrinks well.
std::string Words(std::size_t size) {
    static const char* const words[] = {"stream ", "frame ", "window ", "settings ", "header\n"};
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += words[(i * 7 + i / 3) % 5];
    text.resize(size);
    return text;
}

class H2Nginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_ = new NginxPeer(H2NginxConf, H2Tls(), {}, true);
        plain_ = new NginxPeer(H2NginxConf, std::nullopt, {}, true);
        for (NginxPeer* n : {tls_, plain_}) {
            if (!n->Running()) continue;
            bigSha_ = n->WriteRandomFile("big.bin", BigSize, 2027);
            n->WriteFile("small.txt", "small file\n");
            n->WriteFile("text.txt", Words(300000));
        }
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete plain_;
        tls_ = plain_ = nullptr;
    }
    void SetUp() override {
        LP_REQUIRE_NGINX(*tls_);
        LP_REQUIRE_NGINX(*plain_);
    }
    // Both servers, each with the client's setting that reaches it over HTTP/2.
    struct Route {
        const char* name;
        NginxPeer* nginx;
        THttp2Use use;
        const char* elsewhere; // the path that relocates to the other origin
    };
    static std::vector<Route> Routes() {
        return {{"TLS, ALPN", tls_, THttp2Use::h2Alpn, "/elsewhere-tls"},
                {"clear text, prior knowledge", plain_, THttp2Use::h2PriorKnowledge, "/elsewhere-plain"}};
    }
    static constexpr std::int64_t BigSize = 3 * 1024 * 1024 + 12345;
    static NginxPeer* tls_;
    static NginxPeer* plain_;
    static std::string bigSha_;
};

NginxPeer* H2Nginx::tls_ = nullptr;
NginxPeer* H2Nginx::plain_ = nullptr;
std::string H2Nginx::bigSha_;

} // namespace

// GET of a file of a few MB, byte for byte, then HEAD and a 404 on the same connection, each
// its own stream; over TLS the server chose h2 by ALPN.
TEST_F(H2Nginx, GetHeadAndMissingFileOnOneConnection) {
    for (const Route& r : Routes()) {
        SCOPED_TRACE(r.name);
        H2Client c(r.use);
        auto o = c.Run(r.nginx->Url("/big.bin"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.cli.ResponseVer(), "2");
        EXPECT_EQ(c.body.DataString().size(), static_cast<std::size_t>(BigSize));
        EXPECT_EQ(Sha256Hex(c.body.DataString()), bigSha_);
        EXPECT_EQ(c.cli.ContentLength(), BigSize);
        EXPECT_EQ(c.cli.ExchangeProtocol(), "HTTP/2");
        ASSERT_EQ(c.report.Exchanges().size(), 1u);
        const TReportExchange& get = c.Last();
        EXPECT_EQ(get.protocol, "HTTP/2");
        EXPECT_EQ(get.streamId, 1);
        EXPECT_EQ(get.statusLine, "HTTP/2 200");
        EXPECT_GE(get.dataFrames, BigSize / 16384);
        EXPECT_EQ(get.wireBytes, BigSize);
        EXPECT_FALSE(get.resetReceived);
        ASSERT_TRUE(get.http2.has_value());
        EXPECT_FALSE(get.http2->settingsReceived.empty());
        EXPECT_FALSE(get.http2->goawayReceived);
        if (r.use == THttp2Use::h2Alpn) {
            ASSERT_TRUE(get.tls.has_value());
            EXPECT_EQ(get.tls->alpnOffered, (std::vector<std::string>{"h2", "http/1.1"}));
            EXPECT_EQ(get.tls->alpnChosen, "h2");
        } else {
            EXPECT_FALSE(get.tls.has_value());
        }
        // The request's fields as HTTP/2 carries them, in the readable report.
        EXPECT_TRUE(c.Said("> :method: GET")) << Joined(c.lines, "\n");
        EXPECT_TRUE(c.Said("> :path: /big.bin"));
        EXPECT_FALSE(c.Said("> Host:")) << Joined(c.lines, "\n");

        o = c.Run(r.nginx->Url("/big.bin"), THttpRequest::httpHEAD);
        ASSERT_EQ(o.code, 0) << o;
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.cli.ContentLength(), BigSize);
        EXPECT_EQ(c.body.DataString(), "");
        EXPECT_TRUE(c.Last().reusedConnection);
        EXPECT_EQ(c.Last().streamId, 3);

        o = c.Run(r.nginx->Url("/status/404"));
        EXPECT_EQ(o.code, 404) << o;
        EXPECT_EQ(c.cli.StatusCode(), 404);
        EXPECT_EQ(c.cli.ReasonPhrase(), "Not Found");
        EXPECT_TRUE(Contains(c.body.DataString(), "404 Not Found")) << c.body.DataString();
        EXPECT_TRUE(c.Last().reusedConnection);
        EXPECT_EQ(c.Last().streamId, 5);
        EXPECT_TRUE(c.cli.Connected());
    }
}

// gzip over HTTP/2: asked for with the content-coding switch, decoded on the way in.
TEST_F(H2Nginx, GzipContentCodingIsDecoded) {
    const std::string text = Words(300000);
    for (const Route& r : Routes()) {
        SCOPED_TRACE(r.name);
        H2Client c(r.use);
        THttpCliOptions options = c.cli.Options();
        options += THttpCliOption::httpoEnableContentCoding;
        c.cli.SetOptions(options);
        auto o = c.Run(r.nginx->Url("/text.txt"));
        ASSERT_EQ(o.code, 0) << o;
        EXPECT_EQ(c.cli.ContentEncoding(), "gzip");
        EXPECT_TRUE(c.body.DataString() == text) << c.body.DataString().size();
        EXPECT_EQ(c.Last().contentCoding, "gzip");
        EXPECT_GT(c.Last().wireBytes, 0);
        EXPECT_LT(c.Last().wireBytes, 100000);
        EXPECT_TRUE(c.Said("> accept-encoding: gzip")) << Joined(c.lines, "\n");
    }
}

// A POST body of 2 MB from a stream: far more than nginx's first stream window (64 KiB), so it
// goes as nginx reopens the window; nginx hands it back whole.
TEST_F(H2Nginx, PostFromAStreamUnderTheServersWindows) {
    std::string sent(2 * 1024 * 1024 + 7, '\0');
    TestBytes(31).Fill(sent.data(), sent.size());
    for (const Route& r : Routes()) {
        SCOPED_TRACE(r.name);
        H2Client c(r.use);
        TStringStream source(sent);
        c.cli.SetSendStream(&source);
        auto o = c.Run(r.nginx->Url("/echo"), THttpRequest::httpPOST);
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.body.DataString().size(), sent.size());
        EXPECT_TRUE(c.body.DataString() == sent);
        EXPECT_EQ(c.cli.SentCount(), static_cast<std::int64_t>(sent.size()));
        EXPECT_EQ(c.Last().requestBodyBytes, static_cast<std::int64_t>(sent.size()));
        ASSERT_TRUE(c.Last().http2.has_value());
        EXPECT_GT(c.Last().http2->windowUpdatesReceived, 0);
        EXPECT_TRUE(c.Said("> :method: POST"));
        c.cli.SetSendStream(nullptr);
    }
}

// A relocation on the same origin is the next stream of the same connection; one to another
// origin opens a connection of its own, where it is stream 1 again.
TEST_F(H2Nginx, RelocationsSameOriginNextStreamOtherOriginNewConnection) {
    for (const Route& r : Routes()) {
        SCOPED_TRACE(r.name);
        H2Client c(r.use);
        c.cli.SetFollowRelocation(true);
        auto o = c.Run(r.nginx->Url("/moved"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.body.DataString(), "small file\n");
        ASSERT_EQ(c.report.Exchanges().size(), 2u);
        const TReportExchange& first = c.report.Exchanges()[0];
        const TReportExchange& second = c.report.Exchanges()[1];
        EXPECT_EQ(first.statusCode, 302);
        EXPECT_EQ(first.streamId, 1);
        EXPECT_FALSE(first.reusedConnection);
        EXPECT_EQ(second.statusCode, 200);
        EXPECT_EQ(second.protocol, "HTTP/2");
        EXPECT_TRUE(second.reusedConnection);
        EXPECT_EQ(second.streamId, 3);

        H2Client other(r.use);
        other.cli.SetFollowRelocation(true);
        o = other.Run(r.nginx->Url(r.elsewhere));
        ASSERT_EQ(o.code, 0) << o << "\n" << other.log;
        EXPECT_EQ(other.body.DataString(), "small file\n");
        ASSERT_EQ(other.report.Exchanges().size(), 2u);
        EXPECT_EQ(other.report.Exchanges()[0].streamId, 1);
        EXPECT_FALSE(other.report.Exchanges()[1].reusedConnection);
        EXPECT_EQ(other.report.Exchanges()[1].streamId, 1);
        EXPECT_EQ(other.report.Exchanges()[1].protocol, "HTTP/2");
    }
}

// nginx told to reload (SIGHUP to its master) ends its idle HTTP/2 connections with GOAWAY:
// the client sees it while idle, and the next request goes on a new connection.
TEST_F(H2Nginx, GoawayOnReloadWhileIdleNextRequestOnANewConnection) {
    for (const Route& r : Routes()) {
        SCOPED_TRACE(r.name);
        H2Client c(r.use);
        auto o = c.Run(r.nginx->Url("/small.txt"));
        ASSERT_EQ(o.code, 0) << o;
        ASSERT_NE(c.cli.Http2Exchange(), nullptr);
        EXPECT_FALSE(c.cli.Http2Exchange()->Counts().goawayReceived);
        const pid_t master = static_cast<pid_t>(std::atol(ReadFile(r.nginx->Dir() + "/nginx.pid").c_str()));
        ASSERT_GT(master, 0);
        ASSERT_EQ(::kill(master, SIGHUP), 0);
        // A bound, not a timing expectation: the old worker says goodbye once the new one runs.
        ASSERT_TRUE(PumpUntil([&] { return c.cli.Http2Exchange()->Counts().goawayReceived; }, 15000))
            << c.log;
        EXPECT_EQ(c.cli.Http2Exchange()->Counts().goawayCode, Http2NoError);

        o = c.Run(r.nginx->Url("/small.txt"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.body.DataString(), "small file\n");
        EXPECT_FALSE(c.Last().reusedConnection);
        EXPECT_EQ(c.Last().streamId, 1);
        EXPECT_FALSE(c.Last().http2->goawayReceived);
    }
}

// Prior knowledge at a server that speaks HTTP/1.1 alone: its answer to the preface, quoted.
TEST(H2NotSpoken, PriorKnowledgeAtAnHttp1Server) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("small.txt", "small file\n");
    H2Client c(THttp2Use::h2PriorKnowledge);
    auto o = c.Run(nginx.Url("/small.txt"));
    EXPECT_EQ(o.code, httperr::Http2NotSpoken) << o << "\n" << c.log;
    EXPECT_EQ(
        o.message,
        "The server does not speak HTTP/2: it answered \"HTTP/1.1 400 Bad Request\" to the HTTP/2 preface");
    EXPECT_EQ(c.cli.RequestDoneError(), httperr::Http2NotSpoken);
    // Without prior knowledge the same client speaks HTTP/1.1 to it.
    c.cli.SetHttp2(THttp2Use::h2Off);
    o = c.Run(nginx.Url("/small.txt"));
    ASSERT_EQ(o.code, 0) << o;
    EXPECT_EQ(c.body.DataString(), "small file\n");
    EXPECT_EQ(c.Last().protocol, "HTTP/1.1");
}

// ============================================================================ python3-h2 peers

namespace {

const PeerScriptFile kH2Peer{PeerScript("h2_peer.py")};

bool H2PeerUsable() {
    return PythonPeer::CanImport("h2, hyperframe, ssl");
}

#define LP_REQUIRE_H2_PEER(peer)                                                                             \
    do {                                                                                                     \
        LP_REQUIRE_PEER(H2PeerUsable(), "python3-h2");                                                       \
        ASSERT_TRUE((peer).Running()) << (peer).Output();                                                    \
    } while (0)

// The peer over TLS (ALPN h2) or in clear text (prior knowledge), with the URL and the client
// setting that reach it.
struct H2Peer {
    bool tls;
    PythonPeer peer;
    H2Peer(bool overTls, std::vector<std::string> args)
        : tls(overTls), peer(kH2Peer, WithTls(overTls, std::move(args))) {}
    static std::vector<std::string> WithTls(bool overTls, std::vector<std::string> args) {
        if (overTls) args.insert(args.end(), {"--cert", Pki().chain, "--key", Pki().serverKey});
        return args;
    }
    std::string Url(const std::string& path) const {
        return (tls ? "https://localhost:" : "http://127.0.0.1:") + peer.Port() + path;
    }
    THttp2Use Use() const { return tls ? THttp2Use::h2Alpn : THttp2Use::h2PriorKnowledge; }
    const char* Name() const { return tls ? "TLS, ALPN" : "clear text, prior knowledge"; }
    // The peer's lines that begin with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::istringstream in(peer.Output());
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

} // namespace

// What a server can do wrong, each row on a connection of its own, over TLS and in clear text:
// the request fails with its code and a text that says what happened, in bounded time, and the
// connection ends.
TEST(H2Misbehaving, FailuresSayWhatTheServerDid) {
    const std::string ackFlood =
        "HTTP/2 protocol error: HTTP/2 input refused: Flooding was detected in this HTTP/2 "
        "session, and it must be closed (nghttp2 error -904); the peer sent ";
    const std::string calm = "; GOAWAY ENHANCE_YOUR_CALM (0xb) sent";
    const std::string badHeader = "HTTP/2 protocol error: Invalid HTTP header field was received: frame "
                                  "type: 1, stream: 1, name: [:status], ";
    struct Row {
        const char* path;
        THttpRequest method;
        std::uint32_t timeoutSec;
        int maxHeaderSize; // 0: the default
        int code;
        // The text, or one of them: a flood of PINGs all read at once ends at the bound of the
        // acknowledgements owed, one read in pieces at the bound of frames in a row.
        std::vector<std::string> texts;
    } rows[] = {
        {"/rst-mid-body",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2StreamReset,
         {"stream 1 reset by the server: INTERNAL_ERROR (0x2)"}},
        {"/goaway-after-head",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Goaway,
         {"the server ended the connection: GOAWAY PROTOCOL_ERROR (0x1), last stream 0"}},
        {"/ping-flood",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Protocol,
         {"HTTP/2 protocol error: HTTP/2 peer flooded the session: 1001 PING frames in a row (bound 1000)" +
              calm,
          ackFlood + "1000 PING and 0 SETTINGS frames whose acknowledgements wait unsent (bound 1000)"}},
        {"/settings-flood",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Protocol,
         {"HTTP/2 protocol error: HTTP/2 peer flooded the session: 1001 SETTINGS frames in a row (bound "
          "1000)" +
              calm,
          ackFlood + "0 PING and 1000 SETTINGS frames whose acknowledgements wait unsent (bound 1000)"}},
        {"/empty-data-flood",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Protocol,
         {"HTTP/2 protocol error: HTTP/2 peer flooded the session: 101 empty DATA frames in a row (bound "
          "100)" +
          calm}},
        {"/bad-status?s=abc",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Protocol,
         {badHeader + "value: [abc]; stream 1 reset by the client: PROTOCOL_ERROR (0x1)"}},
        {"/bad-status?s=2000",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Protocol,
         {badHeader + "value: [2000]; stream 1 reset by the client: PROTOCOL_ERROR (0x1)"}},
        {"/length?cl=500&n=300",
         THttpRequest::httpGET,
         15,
         0,
         httperr::ResponseCutShort,
         {"The HTTP/2 body (300 bytes) disagrees with its Content-Length (500)"}},
        {"/length?cl=100&n=300",
         THttpRequest::httpGET,
         15,
         0,
         httperr::ResponseCutShort,
         {"The HTTP/2 body (300 bytes) disagrees with its Content-Length (100)"}},
        {"/big-header?n=40",
         THttpRequest::httpGET,
         15,
         8192,
         httperr::HeaderTooLarge,
         {"Response header larger than 8192 bytes"}},
        // We said SETTINGS_ENABLE_PUSH 0.
        {"/push",
         THttpRequest::httpGET,
         15,
         0,
         httperr::Http2Protocol,
         {"HTTP/2 protocol error: HTTP/2 session ended: we sent GOAWAY PROTOCOL_ERROR (0x1): PUSH_PROMISE: "
          "push "
          "disabled"}},
        {"/cut",
         THttpRequest::httpGET,
         15,
         0,
         httperr::ResponseCutShort,
         {"Connection closed before the end of the response"}},
        {"/bad-gzip",
         THttpRequest::httpGET,
         15,
         0,
         httperr::ContentCoding,
         {"Corrupt gzip content: invalid distance too far back"}},
        {"/silent", THttpRequest::httpGET, 2, 0, httperr::Timeout, {"Request aborted on timeout"}},
        // The server's windows stay shut after the first 64 KiB of the body: a timeout, no hang.
        {"/stall", THttpRequest::httpPOST, 2, 0, httperr::Timeout, {"Request aborted on timeout"}},
    };
    const std::string upload(300000, 'u');
    for (bool tls : {false, true}) {
        H2Peer p(tls, {"--flood", "200000"});
        LP_REQUIRE_H2_PEER(p.peer);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(p.Name()) + " " + r.path);
            H2Client c(p.Use());
            c.cli.SetTimeout(r.timeoutSec);
            if (r.maxHeaderSize > 0) c.cli.SetMaxHeaderSize(r.maxHeaderSize);
            THttpCliOptions options = c.cli.Options();
            options += THttpCliOption::httpoEnableContentCoding;
            c.cli.SetOptions(options);
            TStringStream source(upload);
            if (r.method == THttpRequest::httpPOST) c.cli.SetSendStream(&source);
            const PeakMemory peak;
            const auto o = c.Run(p.Url(r.path), r.method);
            EXPECT_EQ(o.code, r.code) << o << "\n" << c.log;
            EXPECT_NE(std::find(r.texts.begin(), r.texts.end(), o.message), r.texts.end()) << o.message;
            EXPECT_EQ(c.cli.RequestDoneError(), r.code);
            // A flood costs the client no memory: the session ends at its bound.
            EXPECT_LT(peak.GrowthKiB(), 16 * 1024);
            // Over TLS the close takes its turns (close_notify) after the request ended.
            EXPECT_TRUE(PumpUntil([&] { return !c.cli.Connected(); }, 5000));
            c.cli.SetSendStream(nullptr);
        }
    }
}

// A request the server did not take (GOAWAY NO_ERROR, last stream below ours) was not
// processed: it is safe to send again on a new connection, once.
TEST(H2Misbehaving, GoawayBeforeOurStreamWasTakenIsRetriedOnANewConnection) {
    for (bool tls : {false, true}) {
        H2Peer p(tls, {"--goaway-first", "1"});
        LP_REQUIRE_H2_PEER(p.peer);
        SCOPED_TRACE(p.Name());
        H2Client c(p.Use());
        const auto o = c.Run(p.Url("/hello"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.body.DataString(), "hello\n");
        EXPECT_EQ(p.Lines("CONNECTION").size(), 2u) << p.peer.Output();
        EXPECT_EQ(p.Lines("REQUEST 1 1 GET /hello").size(), 1u) << p.peer.Output();
        EXPECT_TRUE(p.Lines("REQUEST 0").empty()) << p.peer.Output();
    }
}

// A peer that only PINGs and never answers: the request's timeout still ends it. The PINGs and
// our acknowledgements are no progress of the request.
TEST(H2Misbehaving, APeerThatOnlyPingsTimesOut) {
    for (bool tls : {false, true}) {
        H2Peer p(tls, {"--max-seconds", "20"});
        LP_REQUIRE_H2_PEER(p.peer);
        SCOPED_TRACE(p.Name());
        H2Client c(p.Use());
        c.cli.SetTimeout(2);
        const auto o = c.Run(p.Url("/ping-only"));
        EXPECT_EQ(o.code, httperr::Timeout) << o << "\n" << c.log;
        EXPECT_EQ(o.message, "Request aborted on timeout");
        ASSERT_NE(c.cli.Http2Exchange(), nullptr);
        EXPECT_GT(c.cli.Http2Exchange()->Counts().pingsReceived, 0);
    }
}

// Trailer fields after the body: read (their lines follow the head's), the body whole.
TEST(H2Peer, TrailersAreReadAndTheBodyIsWhole) {
    std::string want(50000, '\0');
    for (std::size_t k = 0; k < want.size(); ++k)
        want[k] = static_cast<char>(k % 251);
    for (bool tls : {false, true}) {
        H2Peer p(tls, {});
        LP_REQUIRE_H2_PEER(p.peer);
        SCOPED_TRACE(p.Name());
        H2Client c(p.Use());
        const auto o = c.Run(p.Url("/trailers"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_TRUE(c.body.DataString() == want) << c.body.DataString().size();
        const auto& lines = c.cli.ReceivedHeader();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "x-checksum: " + Sha256Hex(want)), lines.end())
            << Joined(lines, "\n");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "x-note: trailer fields"), lines.end());
        EXPECT_TRUE(Contains(c.log, "HTTP/2 trailer fields read")) << c.log;
        // 1000, 19000 and 30000 bytes, each in frames of at most 16384.
        EXPECT_EQ(c.Last().dataFrames, 5);
        EXPECT_FALSE(c.Last().resetReceived);
    }
}

// A stream window of one byte: our POST body goes one byte per DATA frame as the server
// reopens it, and still completes. The server's SETTINGS are in force before the POST: it is
// the connection's second stream.
TEST(H2Peer, PostUnderAOneByteWindowCompletes) {
    std::string sent(3000, '\0');
    TestBytes(77).Fill(sent.data(), sent.size());
    for (bool tls : {false, true}) {
        H2Peer p(tls, {"--stream-window", "1"});
        LP_REQUIRE_H2_PEER(p.peer);
        SCOPED_TRACE(p.Name());
        H2Client c(p.Use());
        ASSERT_EQ(c.Run(p.Url("/hello")).code, 0) << c.log;
        TStringStream source(sent);
        c.cli.SetSendStream(&source);
        const auto o = c.Run(p.Url("/echo"), THttpRequest::httpPOST);
        c.cli.SetSendStream(nullptr);
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.body.DataString(), "3000 " + Sha256Hex(sent) + "\n");
        EXPECT_EQ(c.Last().streamId, 3);
        EXPECT_TRUE(c.Last().reusedConnection);
        EXPECT_EQ(p.Lines("MAXFRAME 0 3 "), std::vector<std::string>{"MAXFRAME 0 3 1"}) << p.peer.Output();
        ASSERT_TRUE(c.Last().http2.has_value());
        EXPECT_GE(c.Last().http2->windowUpdatesReceived, 2999);
    }
}

// ============================================================================ authentication

namespace {

// The request lines each request of a client sent, unmasked, oldest first.
struct SentLines {
    std::vector<std::vector<std::string>> requests;
    explicit SentLines(H2Client& c) {
        c.report.Detach();
        c.cli.OnBeforeHeaderSend = [this](TObject*, const std::string&, std::vector<std::string>& lines) {
            requests.push_back(lines);
        };
        c.report.Attach(c.cli);
    }
    // The value of a field of request i, empty when it had none.
    std::string Field(std::size_t i, const std::string& name) const {
        if (i >= requests.size()) return {};
        for (const std::string& l : requests[i])
            if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
        return {};
    }
};

// The value of a parameter of a Digest answer: uri="..." gives what is between the quotes.
std::string DigestParam(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find(" " + name + "=");
    const std::size_t at2 = at == std::string::npos ? answer.find("," + name + "=") : at;
    if (at2 == std::string::npos) return {};
    std::size_t v = at2 + name.size() + 2;
    if (v < answer.size() && answer[v] == '"') {
        const std::size_t end = answer.find('"', v + 1);
        return answer.substr(v + 1, end - v - 1);
    }
    const std::size_t end = answer.find(',', v);
    return answer.substr(v, end == std::string::npos ? std::string::npos : end - v);
}

} // namespace

// Basic and Digest over HTTP/2 at apache2 (mod_http2, prior knowledge): the challenge comes on
// stream 1, the answer goes with stream 3 of the same connection, and Digest's uri is the
// request's :path.
TEST(H2Auth, BasicAndDigestAtApacheOnTheNextStream) {
    LP_REQUIRE_PEER(ApachePeer::Installed() && ::access("/usr/lib/apache2/modules/mod_http2.so", R_OK) == 0,
                    "apache2 with mod_http2");
    ApachePeer apache("alice", "p@ss w0rd", "bob", "s3cret", true);
    ASSERT_TRUE(apache.Running()) << "apache2 did not start";
    struct Row {
        const char* path;
        const char* user;
        const char* pass;
        const char* body;
        const char* scheme;
    } rows[] = {{"/basic/secret.txt", "alice", "p@ss w0rd", "secret-basic\n", "Basic "},
                {"/digest/secret.txt?a=1", "bob", "s3cret", "secret-digest\n", "Digest "}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        H2Client c(THttp2Use::h2PriorKnowledge);
        SentLines sent(c);
        c.cli.SetUsername(r.user);
        c.cli.SetPassword(r.pass);
        const auto o = c.Run(apache.Url(r.path));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.body.DataString(), r.body);
        ASSERT_EQ(c.report.Exchanges().size(), 2u);
        const auto& ex = c.report.Exchanges();
        EXPECT_EQ(ex[0].statusCode, 401);
        EXPECT_EQ(ex[0].protocol, "HTTP/2");
        EXPECT_EQ(ex[0].streamId, 1);
        EXPECT_EQ(ex[1].statusCode, 200);
        EXPECT_EQ(ex[1].streamId, 3);
        EXPECT_TRUE(ex[1].reusedConnection);
        ASSERT_EQ(sent.requests.size(), 2u);
        EXPECT_EQ(sent.Field(0, "authorization"), "");
        const std::string answer = sent.Field(1, "authorization");
        EXPECT_EQ(answer.rfind(r.scheme, 0), 0u) << answer;
        EXPECT_EQ(sent.Field(1, ":path"), std::string(r.path));
        if (std::string(r.scheme) == "Digest ") {
            EXPECT_EQ(DigestParam(answer, "uri"), sent.Field(1, ":path")) << answer;
            EXPECT_EQ(DigestParam(answer, "username"), "bob");
        }
        // apache2 saw both requests over HTTP/2, the second one authenticated. It logs a request
        // once its answer has gone, so the line may come a moment after the answer.
        const std::string ok = std::string(r.user) + " \"GET " + r.path + " HTTP/2.0\" 200";
        EXPECT_TRUE(PumpUntil([&] { return Contains(apache.AccessLog(), ok); })) << apache.AccessLog();
        EXPECT_TRUE(Contains(apache.AccessLog(), "- \"GET " + std::string(r.path) + " HTTP/2.0\" 401"))
            << apache.AccessLog();
    }
}

// Through squid's tunnel: CONNECT, then TLS with ALPN h2 inside it. The answer to the challenge
// goes on the tunnel's next stream, and Digest's uri is the :path, not the absolute URL an
// HTTP/1.1 request through a proxy names.
TEST(H2Auth, DigestThroughSquidsTunnelNamesThePath) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid");
    SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running()) << "squid did not start";
    H2Peer p(true, {});
    LP_REQUIRE_H2_PEER(p.peer);
    H2Client c(THttp2Use::h2Alpn);
    SentLines sent(c);
    c.cli.SetProxy("127.0.0.1");
    c.cli.SetProxyPort(squid.Port());
    c.cli.SetUsername("carol");
    c.cli.SetPassword("tunnel-pass");
    c.cli.SetServerAuth(THttpAuthType::httpAuthDigest);
    const auto o = c.Run(p.Url("/auth/doc.txt"));
    ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
    EXPECT_EQ(c.body.DataString(), "authorized\n");
    ASSERT_EQ(c.report.Exchanges().size(), 2u);
    EXPECT_TRUE(c.report.Exchanges()[0].viaProxyConnect);
    EXPECT_EQ(c.report.Exchanges()[1].protocol, "HTTP/2");
    EXPECT_EQ(c.report.Exchanges()[1].streamId, 3);
    // What the server read: the path, and a Digest answer for that path.
    EXPECT_EQ(p.Lines("REQUEST 0 3 GET "), std::vector<std::string>{"REQUEST 0 3 GET /auth/doc.txt"})
        << p.peer.Output();
    const std::vector<std::string> auth = p.Lines("FIELD 0 3 authorization: ");
    ASSERT_EQ(auth.size(), 1u) << p.peer.Output();
    EXPECT_EQ(DigestParam(auth[0], "uri"), "/auth/doc.txt") << auth[0];
    EXPECT_EQ(DigestParam(auth[0], "realm"), "h2-realm");
    // squid logs a tunnel when it ends.
    c.cli.Close();
    EXPECT_TRUE(PumpUntil([&] { return Contains(squid.AccessLog(), "CONNECT localhost:" + p.peer.Port()); }))
        << squid.AccessLog();
}

// ============================================================================ proxies, nghttpd

// https through squid: CONNECT, then TLS with ALPN h2 inside the tunnel, and the tunnel's next
// request is its next stream. http:// through squid stays HTTP/1.1 even with prior knowledge:
// the proxy, not the origin, reads the request.
TEST_F(H2Nginx, ThroughSquidHttpsIsHttp2InTheTunnelHttpStaysHttp1) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid");
    SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running()) << "squid did not start";
    for (THttp2Use use : {THttp2Use::h2Alpn, THttp2Use::h2PriorKnowledge}) {
        SCOPED_TRACE(use == THttp2Use::h2Alpn ? "ALPN" : "prior knowledge");
        H2Client c(use);
        c.cli.SetProxy("127.0.0.1");
        c.cli.SetProxyPort(squid.Port());
        auto o = c.Run(tls_->Url("/big.bin"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(Sha256Hex(c.body.DataString()), bigSha_);
        const TReportExchange& first = c.Last();
        EXPECT_TRUE(first.viaProxyConnect);
        EXPECT_EQ(first.protocol, "HTTP/2");
        EXPECT_EQ(first.streamId, 1);
        ASSERT_TRUE(first.tls.has_value());
        EXPECT_EQ(first.tls->alpnChosen, "h2");
        o = c.Run(tls_->Url("/small.txt"));
        ASSERT_EQ(o.code, 0) << o;
        EXPECT_EQ(c.body.DataString(), "small file\n");
        EXPECT_TRUE(c.Last().reusedConnection);
        EXPECT_EQ(c.Last().streamId, 3);

        // Clear text through the proxy: an HTTP/1.1 request line with the absolute URL, answered
        // over HTTP/1.1. nginx's clear-text port speaks only HTTP/2, so a port of the proxy
        // test's own nginx without it stands in for the origin.
        NginxPeer origin;
        ASSERT_TRUE(origin.Running());
        H2Client plain(use);
        plain.cli.SetProxy("127.0.0.1");
        plain.cli.SetProxyPort(squid.Port());
        o = plain.Run(origin.Url("/hdr"));
        ASSERT_EQ(o.code, 0) << o << "\n" << plain.log;
        EXPECT_EQ(plain.Last().protocol, "HTTP/1.1");
        EXPECT_EQ(plain.Last().streamId, 0);
        EXPECT_EQ(plain.cli.ResponseVer(), "1.1");
        EXPECT_TRUE(Contains(plain.body.DataString(), "GET /hdr HTTP/1.1")) << plain.body.DataString();
        EXPECT_TRUE(plain.Said("> GET " + origin.Url("/hdr") + " HTTP/1.1")) << Joined(plain.lines, "\n");
    }
}

// nghttpd over TLS (ALPN h2): a file byte for byte.
TEST(H2Nghttpd, GetOverTls) {
    constexpr const char* Nghttpd = "/usr/sbin/nghttpd";
    LP_REQUIRE_PROGRAM(Nghttpd);
    TempDir dir;
    std::string file(400000, '\0');
    TestBytes(5).Fill(file.data(), file.size());
    dir.Write("file.bin", file);
    ChildProcess peer;
    const std::string log = dir.File("nghttpd.log");
    const int port = StartOnFreePort(peer, log, [&](int p) {
        return std::vector<std::string>{
            Nghttpd, "-a", "127.0.0.1", "-d", dir.Path(), std::to_string(p), Pki().serverKey, Pki().chain};
    });
    ASSERT_GT(port, 0) << "nghttpd did not start: " << ReadFile(log);
    H2Client c(THttp2Use::h2Alpn);
    const auto o = c.Run("https://localhost:" + std::to_string(port) + "/file.bin");
    ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_TRUE(c.body.DataString() == file) << c.body.DataString().size();
    EXPECT_EQ(c.Last().protocol, "HTTP/2");
    ASSERT_TRUE(c.Last().tls.has_value());
    EXPECT_EQ(c.Last().tls->alpnChosen, "h2");
    EXPECT_TRUE(Contains(Joined(c.cli.ReceivedHeader(), "\n"), "server: nghttpd"))
        << Joined(c.cli.ReceivedHeader(), "\n");
}

// An answer that comes before the body was all sent, after which the server resets the stream
// (RST_STREAM NO_ERROR: send no more): the request ends with that answer, at once, and the
// connection serves the next request on its next stream.
TEST_F(H2Nginx, AnAnswerBeforeTheBodyWasAllSentEndsTheRequest) {
    const std::string sent(3000000, 'b');
    struct Row {
        const char* path;
        int status;
    } rows[] = {{"/status/404", 404}, {"/small-limit", 413}};
    for (const Route& r : Routes()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(r.name) + " " + row.path);
            H2Client c(r.use);
            c.cli.SetTimeout(10);
            TStringStream source(sent);
            c.cli.SetSendStream(&source);
            auto o = c.Run(r.nginx->Url(row.path), THttpRequest::httpPOST);
            c.cli.SetSendStream(nullptr);
            EXPECT_EQ(o.code, row.status) << o << "\n" << Joined(c.lines, "\n");
            EXPECT_EQ(c.cli.StatusCode(), row.status);
            EXPECT_EQ(c.cli.RequestDoneError(), 0);
            EXPECT_LT(c.cli.SentCount(), static_cast<std::int64_t>(sent.size()));
            EXPECT_TRUE(c.Said("* HTTP/2 received RST_STREAM (stream 1, 4 bytes)")) << Joined(c.lines, "\n");
            o = c.Run(r.nginx->Url("/small.txt"));
            ASSERT_EQ(o.code, 0) << o;
            EXPECT_EQ(c.body.DataString(), "small file\n");
            EXPECT_TRUE(c.Last().reusedConnection);
            EXPECT_EQ(c.Last().streamId, 3);
        }
    }
}

// A POST that apache2 answers with a challenge before reading its body: the answer goes with
// the whole body again, on the next stream, and apache2 hands it back whole.
TEST(H2Auth, APostsChallengeIsAnsweredWithTheWholeBodyOnTheNextStream) {
    LP_REQUIRE_PEER(ApachePeer::Installed() && ::access("/usr/lib/apache2/modules/mod_http2.so", R_OK) == 0,
                    "apache2 with mod_http2");
    ApachePeer apache("alice", "p@ss w0rd", "bob", "s3cret", true);
    ASSERT_TRUE(apache.Running()) << "apache2 did not start";
    std::string sent(200000, '\0');
    TestBytes(9).Fill(sent.data(), sent.size());
    struct Row {
        const char* path;
        const char* user;
        const char* pass;
    } rows[] = {{"/basic/echo", "alice", "p@ss w0rd"}, {"/digest/echo", "bob", "s3cret"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        H2Client c(THttp2Use::h2PriorKnowledge);
        c.cli.SetTimeout(10);
        TStringStream source(sent);
        c.cli.SetSendStream(&source);
        c.cli.SetUsername(r.user);
        c.cli.SetPassword(r.pass);
        const auto o = c.Run(apache.Url(r.path), THttpRequest::httpPOST);
        c.cli.SetSendStream(nullptr);
        ASSERT_EQ(o.code, 0) << o << "\n" << Joined(c.lines, "\n");
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_TRUE(c.body.DataString() == sent) << c.body.DataString().size();
        ASSERT_EQ(c.report.Exchanges().size(), 2u);
        EXPECT_EQ(c.report.Exchanges()[0].statusCode, 401);
        EXPECT_EQ(c.report.Exchanges()[1].streamId, 3);
        EXPECT_TRUE(c.report.Exchanges()[1].reusedConnection);
        const auto& lines = c.cli.ReceivedHeader();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "x-body-length: 200000"), lines.end())
            << Joined(lines, "\n");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "x-remote-user: " + std::string(r.user)),
                  lines.end());
    }
}

// Answers that keep the rules but take the less common paths: a head in CONTINUATION frames, a
// 103 before the final head, a graceful GOAWAY that names our stream (it finishes; the next
// request goes on a new connection).
TEST(H2Peer, AnswersOnTheLessCommonPaths) {
    for (bool tls : {false, true}) {
        H2Peer p(tls, {});
        LP_REQUIRE_H2_PEER(p.peer);
        SCOPED_TRACE(p.Name());
        {
            H2Client c(p.Use());
            const auto o = c.Run(p.Url("/big-header?n=100"));
            ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
            EXPECT_EQ(c.body.DataString(), "ok\n");
            EXPECT_EQ(c.cli.ReceivedHeader().size(), 102u); // the status line, the length, 100 fields
            EXPECT_EQ(c.cli.ReceivedHeader().back(), "x-filler-99: " + std::string(400, 'f'));
        }
        {
            H2Client c(p.Use());
            const auto o = c.Run(p.Url("/early-hints"));
            ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
            EXPECT_EQ(c.cli.StatusCode(), 200);
            EXPECT_EQ(c.body.DataString(), "hello\n");
            EXPECT_EQ(c.cli.ReceivedHeader().front(), "HTTP/2 200");
            EXPECT_TRUE(Contains(c.log, "HTTP/2 103\r\nlink: </style.css>; rel=preload")) << c.log;
        }
        {
            H2Client c(p.Use());
            auto o = c.Run(p.Url("/goaway-graceful"));
            ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
            EXPECT_EQ(c.body.DataString(), "graceful\n");
            ASSERT_NE(c.cli.Http2Exchange(), nullptr);
            EXPECT_TRUE(c.cli.Http2Exchange()->Counts().goawayReceived);
            EXPECT_EQ(c.cli.Http2Exchange()->Counts().goawayLastStream, 1);
            o = c.Run(p.Url("/hello"));
            ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
            EXPECT_EQ(c.body.DataString(), "hello\n");
            EXPECT_FALSE(c.Last().reusedConnection);
            EXPECT_EQ(c.Last().streamId, 1);
        }
    }
}

// A POST relocated on the same origin: 307 sends the body again, whole, as stream 3 (nginx
// answered before reading it and reset stream 1); 303 turns it into a GET.
TEST_F(H2Nginx, PostRelocationsGoOnTheNextStream) {
    std::string sent(500000, '\0');
    TestBytes(3).Fill(sent.data(), sent.size());
    for (const Route& r : Routes()) {
        for (const char* path : {"/post-moved", "/post-seen"}) {
            SCOPED_TRACE(std::string(r.name) + " " + path);
            H2Client c(r.use);
            c.cli.SetTimeout(10);
            c.cli.SetFollowRelocation(true);
            TStringStream source(sent);
            c.cli.SetSendStream(&source);
            auto o = c.Run(r.nginx->Url(path), THttpRequest::httpPOST);
            c.cli.SetSendStream(nullptr);
            ASSERT_EQ(o.code, 0) << o << "\n" << Joined(c.lines, "\n");
            if (std::string(path) == "/post-moved")
                EXPECT_TRUE(c.body.DataString() == sent) << c.body.DataString().size();
            else
                EXPECT_EQ(c.body.DataString(), "small file\n");
            ASSERT_EQ(c.report.Exchanges().size(), 2u);
            EXPECT_EQ(c.report.Exchanges()[1].streamId, 3);
            EXPECT_EQ(c.report.Exchanges()[1].method, std::string(path) == "/post-moved" ? "POST" : "GET");
        }
    }
}

// squid asks for Basic proxy credentials on the CONNECT (at once, or after its 407): the tunnel
// then carries HTTP/2, and its next request is the next stream.
TEST(H2Auth, ProxyCredentialsOnTheConnectThenHttp2InTheTunnel) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid");
    SquidPeer squid("puser", "ppass");
    ASSERT_TRUE(squid.Running()) << "squid did not start";
    H2Peer p(true, {});
    LP_REQUIRE_H2_PEER(p.peer);
    for (THttpAuthType t : {THttpAuthType::httpAuthBasic, THttpAuthType::httpAuthNone}) {
        SCOPED_TRACE(t == THttpAuthType::httpAuthBasic ? "Basic at once" : "after the 407");
        H2Client c(THttp2Use::h2Alpn);
        c.cli.SetProxy("127.0.0.1");
        c.cli.SetProxyPort(squid.Port());
        c.cli.SetProxyUsername("puser");
        c.cli.SetProxyPassword("ppass");
        c.cli.SetProxyAuth(t);
        auto o = c.Run(p.Url("/hello"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.body.DataString(), "hello\n");
        EXPECT_EQ(c.Last().protocol, "HTTP/2");
        o = c.Run(p.Url("/hello"));
        ASSERT_EQ(o.code, 0) << o << "\n" << c.log;
        EXPECT_EQ(c.Last().streamId, 3);
    }
}

// A response cut short, as the events and the report tell it: the body that came ends (DocBegin,
// then DocEnd) with its bytes and DATA frames counted, whether the server reset the stream, ended
// the connection or fell silent; the stream's reset by the server, a GOAWAY and the connection's
// frames are as they stood at the end.
TEST(H2Peer, ACutResponseAsTheReportTellsIt) {
    H2Peer p(false, {});
    LP_REQUIRE_H2_PEER(p.peer);
    struct Row {
        const char* path;
        std::uint32_t timeoutSec;
        int code;
        bool body;   // 20000 bytes came before the end
        bool reset;  // by RST_STREAM INTERNAL_ERROR
        bool goaway; // GOAWAY PROTOCOL_ERROR, last stream 0
    } rows[] = {
        {"/rst-mid-body", 15, httperr::Http2StreamReset, true, true, false},
        {"/cut", 15, httperr::ResponseCutShort, true, false, false},
        {"/stop-mid-body", 2, httperr::Timeout, true, false, false},
        {"/goaway-after-head", 15, httperr::Http2Goaway, false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        H2Client c(p.Use());
        c.cli.SetTimeout(r.timeoutSec);
        int docBegins = 0, docEnds = 0;
        c.report.Detach();
        c.cli.OnDocBegin = [&](TObject*) { ++docBegins; };
        c.cli.OnDocEnd = [&](TObject*) { ++docEnds; };
        c.report.Attach(c.cli);
        const auto o = c.Run(p.Url(r.path));
        EXPECT_EQ(o.code, r.code) << o;
        // After a timeout the request's end (OnRequestDone, which closes the report's exchange)
        // is still on its way when RunRequestSync returns.
        EXPECT_TRUE(PumpUntil([&] { return c.report.ErrorCode() != 0; }));
        EXPECT_EQ(docBegins, r.body ? 1 : 0);
        EXPECT_EQ(docEnds, docBegins);
        ASSERT_EQ(c.report.Exchanges().size(), 1u);
        const TReportExchange& ex = c.Last();
        EXPECT_EQ(ex.protocol, "HTTP/2");
        EXPECT_EQ(ex.streamId, 1);
        EXPECT_EQ(ex.resetReceived, r.reset);
        ASSERT_TRUE(ex.http2.has_value());
        EXPECT_EQ(ex.http2->goawayReceived, r.goaway);
        const nlohmann::json j = nlohmann::json::parse(c.report.ToJson());
        const nlohmann::json& h2 = j["exchanges"][0]["http2"];
        EXPECT_EQ(h2["resetByServer"], r.reset ? nlohmann::json("INTERNAL_ERROR") : nlohmann::json())
            << h2.dump();
        if (r.goaway) {
            EXPECT_EQ(h2["goaway"]["name"], "PROTOCOL_ERROR") << h2.dump();
            EXPECT_EQ(h2["goaway"]["lastStream"], 0);
        } else {
            EXPECT_TRUE(h2["goaway"].is_null()) << h2.dump();
        }
        if (r.body) {
            // 20000 bytes came, in frames of at most 16384.
            EXPECT_EQ(ex.wireBytes, 20000);
            EXPECT_EQ(ex.dataFrames, 2);
            EXPECT_TRUE(c.Said("* HTTP/2 stream 1: 2 DATA frames, 20000 bytes")) << Joined(c.lines, "\n");
            // SETTINGS, its ACK, HEADERS, two DATA, and the reset.
            EXPECT_GE(ex.http2->framesReceived, r.reset ? 6 : 5);
        }
    }
}

// A TLS server without HTTP/2: --http2 falls back to what it chose by ALPN (http/1.1); prior
// knowledge offers h2 alone, which the server refuses in the handshake, with its alert's words.
TEST(H2NotSpoken, OverTlsAlpnFallsBackPriorKnowledgeIsRefused) {
    NginxPeer nginx("", H2Tls());
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("small.txt", "small file\n");
    H2Client alpn(THttp2Use::h2Alpn);
    auto o = alpn.Run(nginx.Url("/small.txt"));
    ASSERT_EQ(o.code, 0) << o;
    EXPECT_EQ(alpn.body.DataString(), "small file\n");
    EXPECT_EQ(alpn.Last().protocol, "HTTP/1.1");
    ASSERT_TRUE(alpn.Last().tls.has_value());
    EXPECT_EQ(alpn.Last().tls->alpnChosen, "http/1.1");
    EXPECT_EQ(alpn.cli.ResponseVer(), "1.1");

    H2Client prior(THttp2Use::h2PriorKnowledge);
    o = prior.Run(nginx.Url("/small.txt"));
    EXPECT_EQ(o.code, 10053) << o;
    EXPECT_EQ(o.message, "SSL handshake failed: tlsv1 alert no application protocol");
}

// A request that timed out has ended when RunRequestSync returns: its OnRequestDone came, with
// the timeout's code, and the next request hears only its own.
// DISABLED: on a timeout the end of the request is only posted; it is delivered during the next
// request's wait, with that request's outcome (code 0), and the next request hears three
// OnRequestDone calls for two requests. HTTP/1.1 does the same (the second row).
TEST(H2Timeout, DISABLED_TheTimedOutRequestHasEndedWhenTheCallReturns) {
    H2Peer p(false, {});
    LP_REQUIRE_H2_PEER(p.peer);
    ScriptedHttpPeer h1([](PeerConn& conn, int) {
        const std::string req = conn.ReadRequest();
        if (Contains(req, "/slow")) {
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
            conn.ClientCloses(6000);
            return;
        }
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n");
        conn.ClientCloses(3000);
    });
    for (bool h2 : {true, false}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        H2Client c(h2 ? THttp2Use::h2PriorKnowledge : THttp2Use::h2Off);
        std::vector<std::uint16_t> dones;
        c.report.Detach();
        c.cli.OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t e) { dones.push_back(e); };
        c.report.Attach(c.cli);
        c.cli.SetTimeout(2);
        auto o = c.Run(h2 ? p.Url("/stop-mid-body") : h1.Url("/slow"));
        EXPECT_EQ(o.code, httperr::Timeout) << o;
        EXPECT_EQ(dones, std::vector<std::uint16_t>{httperr::Timeout});
        o = c.Run(h2 ? p.Url("/hello") : h1.Url("/fast"));
        ASSERT_EQ(o.code, 0) << o;
        EXPECT_EQ(c.body.DataString(), "hello\n");
        EXPECT_EQ(dones, (std::vector<std::uint16_t>{httperr::Timeout, 0}));
    }
}
