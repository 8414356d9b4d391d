// Authentication: Basic and Digest against apache2, Basic proxy authentication against squid,
// the Digest forms apache2 refuses and NTLM against peers of our own that check the answers
// with implementations that are not ours (hashlib, impacket), and the rules of the state
// machines against scripted peers. No credential may reach the log in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "http/AuthPeers.h"
#include "http/HttpAuth.h"
#include "http/HttpTestPeers.h"
#include "support/HttpClients.h"
#include "http/IcsBase64.h"
#include "http/IcsHttpProt.h"
#include "http/ServerPeers.h"
#include "http/SslHttpCli.h"
#include "socket/IcsWSocketUtils.h"
#include "support/Text.h"

using namespace lp;
using lp::test::ApachePeer;
using lp::test::kDigestPeer;
using lp::test::kNtlmPeer;
using lp::test::NginxPeer;
using lp::test::PeerConn;
using lp::test::PythonPeer;
using lp::test::ScriptedHttpPeer;
using lp::test::SquidPeer;
using lp::test::TempFolder;

namespace {

const char* const kBasicUser = "alice";
const char* const kBasicPass = "p@ss w0rd";
const char* const kDigestUser = "bob";
const char* const kDigestPass = "s3cret";

std::unique_ptr<THttpCli> NewClient(const std::string& url, TStream* rcvd) {
    return lp::test::NewClient(url, rcvd, 15);
}

// Everything the client logs, at every level of its own, and every authorization token it sent.
struct LogCapture {
    TIcsLogger logger;
    std::string text;
    std::vector<std::string> tokens;
    explicit LogCapture(THttpCli& c) {
        logger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loProtSpecErr, TLogOption::loProtSpecInfo,
                              TLogOption::loProtSpecDump, TLogOption::loWsockErr, TLogOption::loWsockInfo,
                              TLogOption::loWsockDump});
        logger.SetOnIcsLogEvent([this](TComponent*, TLogOption, const std::string& m) { text += m + "\n"; });
        c.SetIcsLogger(&logger);
        c.OnBeforeHeaderSend = [this](TObject*, const std::string&, std::vector<std::string>& lines) {
            for (const std::string& l : lines) {
                const std::size_t colon = l.find(": ");
                const std::string name = l.substr(0, colon);
                if (colon == std::string::npos || (name != "Authorization" && name != "Proxy-Authorization"))
                    continue;
                tokens.push_back(l.substr(l.find(' ', colon + 2) + 1));
            }
        };
    }
    bool Has(const std::string& s) const { return text.find(s) != std::string::npos; }
    // Neither the password nor any token that carried credentials is in the log.
    void ExpectNoCredentials(const std::string& password) const {
        EXPECT_FALSE(Has(password)) << text;
        for (const std::string& t : tokens)
            EXPECT_FALSE(Has(t)) << t;
    }
};

// The authorization values a request carried (after the scheme word), from the request bytes.
std::vector<std::string> AuthTokens(const std::string& request) {
    std::vector<std::string> out;
    for (const char* name : {"\r\nAuthorization: ", "\r\nProxy-Authorization: "}) {
        for (std::size_t p = request.find(name); p != std::string::npos; p = request.find(name, p + 1)) {
            const std::size_t start = request.find(' ', p + std::strlen(name)) + 1;
            out.push_back(request.substr(start, request.find("\r\n", start) - start));
        }
    }
    return out;
}

// The request line and header of a request, without its body.
std::string Head(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 2);
}

bool HasLine(const std::string& request, const std::string& line) {
    return Head("\r\n" + request).find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string HeaderValue(const THttpCli& c, const std::string& name) {
    for (const std::string& line : c.ReceivedHeader())
        if (line.compare(0, name.size() + 1, name + ":") == 0) return IcsTrim(line.substr(name.size() + 1));
    return std::string();
}

using lp::test::CountOf;

std::string RandomBody(std::size_t size, std::uint64_t seed) {
    std::string s(size, '\0');
    lp::test::TestBytes(seed).Fill(s.data(), size);
    return s;
}

} // namespace

// ============================================================================ apache2

class AuthApache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        apache = new ApachePeer(kBasicUser, kBasicPass, kDigestUser, kDigestPass);
    }
    static void TearDownTestSuite() {
        delete apache;
        apache = nullptr;
    }
    void SetUp() override {
        LP_REQUIRE_PEER(ApachePeer::Installed(), "apache2 (apache2-bin, apache2-utils)");
        ASSERT_TRUE(apache->Running()) << "apache2 did not start";
    }
    static ApachePeer* apache;
};
ApachePeer* AuthApache::apache = nullptr;

// The right credentials answer the challenge and give the protected body; the wrong password
// ends the request with the 401 (no exception); neither password nor token reaches the log.
TEST_F(AuthApache, ChallengeAnsweredOrRefused) {
    struct Row {
        const char* path;
        const char* user;
        const char* pass;
        const char* body;
        const char* started;
        THttpAuthType scheme;
    } rows[] = {
        {"/basic/secret.txt", kBasicUser, kBasicPass, "secret-basic\n", "Starting Basic authentication",
         THttpAuthType::httpAuthBasic},
        {"/digest/secret.txt", kDigestUser, kDigestPass, "secret-digest\n", "Starting Digest authentication",
         THttpAuthType::httpAuthDigest},
    };
    for (const Row& r : rows) {
        for (const char* ver : {"1.0", "1.1"}) {
            SCOPED_TRACE(std::string(r.path) + " " + ver);
            TStringStream rcvd;
            auto c = NewClient(apache->Url(r.path), &rcvd);
            c->SetRequestVer(ver);
            c->SetUsername(r.user);
            c->SetPassword(r.pass);
            LogCapture log(*c);
            std::vector<THttpAuthType> offered;
            c->OnBeforeAuth = [&](TObject*, THttpAuthType t, bool proxy, const std::string&, bool&) {
                EXPECT_FALSE(proxy);
                offered.push_back(t);
            };
            int done = 0;
            c->OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t) { ++done; };
            c->Get();
            EXPECT_EQ(c->StatusCode(), 200);
            EXPECT_EQ(rcvd.DataString(), r.body);
            EXPECT_EQ(done, 1);
            EXPECT_EQ(offered, std::vector<THttpAuthType>{r.scheme});
            EXPECT_TRUE(log.Has(r.started)) << log.text;
            if (r.scheme == THttpAuthType::httpAuthBasic)
                EXPECT_EQ(c->AuthBasicState(), THttpBasicState::basicDone);
            else
                EXPECT_EQ(c->AuthDigestState(), THttpDigestState::digestDone);
            log.ExpectNoCredentials(r.pass);
            EXPECT_FALSE(log.Has("response=\""));
            EXPECT_TRUE(log.Has("Authorization: " + std::string(r.scheme == THttpAuthType::httpAuthBasic
                                                                    ? "Basic ********"
                                                                    : "Digest ********")));

            // The wrong password: one answer, refused, and the request ends with that 401.
            TStringStream refused;
            c->SetRcvdStream(&refused);
            c->SetPassword("wrong");
            offered.clear();
            done = 0;
            EXPECT_NO_THROW(c->Get());
            EXPECT_EQ(c->StatusCode(), 401);
            EXPECT_EQ(c->RequestDoneError(), 0);
            EXPECT_EQ(done, 1);
            EXPECT_EQ(offered.size(), 2u); // the first challenge, then the refusal of the answer
            EXPECT_NE(refused.DataString().find("401"), std::string::npos) << refused.DataString();
            EXPECT_TRUE(c->AuthChallenges().empty());
            c->SetIcsLogger(nullptr);
        }
    }
}

// With ServerAuth Basic the credentials go with the first request: no 401 at all, also for the
// second request on a kept-alive connection.
TEST_F(AuthApache, BasicSentAtOnce) {
    TStringStream rcvd;
    auto c = NewClient(apache->Url("/basic/secret.txt?atonce"), &rcvd);
    c->SetRequestVer("1.1");
    c->SetServerAuth(THttpAuthType::httpAuthBasic);
    c->SetUsername(kBasicUser);
    c->SetPassword(kBasicPass);
    int offered = 0;
    c->OnBeforeAuth = [&](TObject*, THttpAuthType, bool, const std::string&, bool&) { ++offered; };
    c->Get();
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "secret-basic\nsecret-basic\n");
    EXPECT_EQ(offered, 0);
    // apache writes the line after the answer has gone.
    std::string access;
    for (int i = 0; i < 50 && CountOf(access, "?atonce") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        access = apache->AccessLog();
    }
    EXPECT_EQ(CountOf(access, "alice \"GET /basic/secret.txt?atonce HTTP/1.1\" 200"), 2) << access;
    EXPECT_EQ(CountOf(access, "/basic/secret.txt?atonce HTTP/1.1\" 401"), 0) << access;
}

// A POST answered by 401 is sent again with its whole body; the server echoes what it got.
TEST_F(AuthApache, PostRetriedWithItsWholeBody) {
    const std::string body = RandomBody(300000, 7);
    struct Row {
        const char* path;
        const char* user;
        const char* pass;
    } rows[] = {{"/basic/echo", kBasicUser, kBasicPass}, {"/digest/echo", kDigestUser, kDigestPass}};
    for (const Row& r : rows) {
        for (const char* ver : {"1.0", "1.1"}) {
            SCOPED_TRACE(std::string(r.path) + " " + ver);
            TStringStream rcvd;
            TStringStream send(body);
            auto c = NewClient(apache->Url(r.path), &rcvd);
            c->SetRequestVer(ver);
            c->SetUsername(r.user);
            c->SetPassword(r.pass);
            c->SetSendStream(&send);
            c->Post();
            EXPECT_EQ(c->StatusCode(), 200);
            EXPECT_EQ(HeaderValue(*c, "X-Body-Length"), std::to_string(body.size()));
            EXPECT_EQ(HeaderValue(*c, "X-Remote-User"), r.user);
            EXPECT_EQ(HeaderValue(*c, "X-Method"), "POST");
            EXPECT_TRUE(rcvd.DataString() == body)
                << "echoed body differs, size " << rcvd.DataString().size();
        }
    }
}

// ============================================================================ squid

class AuthSquid : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        squid = new SquidPeer("puser", "pp@ss");
        nginx = new NginxPeer();
        if (nginx->Running()) nginx->WriteFile("target.txt", "through the proxy\n");
    }
    static void TearDownTestSuite() {
        delete squid;
        delete nginx;
        squid = nullptr;
        nginx = nullptr;
    }
    void SetUp() override {
        LP_REQUIRE_PEER(SquidPeer::Installed(), "squid (with basic_ncsa_auth and htpasswd)");
        LP_REQUIRE_NGINX(*nginx);
        ASSERT_TRUE(squid->Running()) << "squid did not start";
    }
    std::unique_ptr<THttpCli> ProxyClient(TStream* rcvd, const char* pass) {
        auto c = NewClient(nginx->Url("/target.txt"), rcvd);
        c->SetProxy("127.0.0.1");
        c->SetProxyPort(squid->Port());
        c->SetProxyUsername("puser");
        c->SetProxyPassword(pass);
        return c;
    }
    static SquidPeer* squid;
    static NginxPeer* nginx;
};
SquidPeer* AuthSquid::squid = nullptr;
NginxPeer* AuthSquid::nginx = nullptr;

// Credentials at once (ProxyAuth Basic), in answer to a 407, and refused.
TEST_F(AuthSquid, ProxyBasic) {
    {
        SCOPED_TRACE("at once");
        TStringStream rcvd;
        auto c = ProxyClient(&rcvd, "pp@ss");
        c->SetProxyAuth(THttpAuthType::httpAuthBasic);
        LogCapture log(*c);
        int offered = 0;
        c->OnBeforeAuth = [&](TObject*, THttpAuthType, bool, const std::string&, bool&) { ++offered; };
        c->Get();
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), "through the proxy\n");
        EXPECT_EQ(offered, 0);
        EXPECT_NE(HeaderValue(*c, "Via").find("squid"), std::string::npos);
        EXPECT_EQ(c->ProxyAuthBasicState(), THttpBasicState::basicDone);
        EXPECT_TRUE(log.Has("Proxy-Authorization: Basic ********"));
        log.ExpectNoCredentials("pp@ss");
        c->SetIcsLogger(nullptr);
    }
    for (const char* ver : {"1.0", "1.1"}) {
        SCOPED_TRACE(std::string("challenged ") + ver);
        TStringStream rcvd;
        auto c = ProxyClient(&rcvd, "pp@ss");
        c->SetRequestVer(ver);
        LogCapture log(*c);
        std::vector<std::string> offered;
        c->OnBeforeAuth = [&](TObject*, THttpAuthType t, bool proxy, const std::string& hdr, bool&) {
            EXPECT_TRUE(proxy);
            EXPECT_EQ(t, THttpAuthType::httpAuthBasic);
            offered.push_back(hdr);
        };
        c->Get();
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), "through the proxy\n");
        EXPECT_EQ(offered, std::vector<std::string>{"Basic realm=\"test-proxy\""});
        EXPECT_TRUE(log.Has("Starting Proxy Basic authentication"));
        log.ExpectNoCredentials("pp@ss");
        c->SetIcsLogger(nullptr);
    }
    {
        SCOPED_TRACE("refused");
        TStringStream rcvd;
        auto c = ProxyClient(&rcvd, "nope");
        EXPECT_NO_THROW(c->Get());
        EXPECT_EQ(c->StatusCode(), 407);
        EXPECT_EQ(c->RequestDoneError(), 0);
        EXPECT_EQ(c->ProxyAuthBasicState(), THttpBasicState::basicNone);
    }
    const std::string access = squid->AccessLog();
    EXPECT_NE(access.find(" puser "), std::string::npos) << access;
}

// Through squid's CONNECT tunnel to an https nginx: the proxy's Basic challenge is answered on
// the CONNECT, the tunnel opens, and the server's Basic challenge inside the TLS connection is
// answered on the same tunnel; with both schemes set, the credentials go at once.
TEST_F(AuthSquid, TunnelThenServerBasic) {
    TempFolder tls;
    const std::string cert = tls.Path() + "/cert.pem";
    const std::string key = tls.Path() + "/key.pem";
    ASSERT_TRUE(
        lp::test::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"}))
        << "openssl could not make the server's certificate";
    lp::test::WriteTextFile(tls.Path() + "/htpasswd", "tuser:{PLAIN}t p@ss\n");
    const std::string tlsPort = std::to_string(lp::test::FreeLoopbackPort());
    NginxPeer https("    listen 127.0.0.1:" + tlsPort + " ssl;\n    ssl_certificate " + cert +
                    ";\n    ssl_certificate_key " + key +
                    ";\n    location /tls-basic/ { auth_basic \"tls-realm\"; auth_basic_user_file " +
                    tls.Path() + "/htpasswd; }\n");
    LP_REQUIRE_NGINX(https);
    std::filesystem::create_directories(https.Root() + "/tls-basic");
    https.WriteFile("tls-basic/secret.txt", "secret over the tunnel\n");

    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "at once" : "challenged");
        TSslContext ctx;
        ctx.SetSslCAFile(cert);
        TStringStream rcvd;
        TSslHttpCli c;
        c.SetSslContext(&ctx);
        c.SetURL("https://localhost:" + tlsPort + "/tls-basic/secret.txt");
        c.SetRcvdStream(&rcvd);
        c.SetTimeout(15);
        c.SetRequestVer("1.1");
        c.SetProxy("127.0.0.1");
        c.SetProxyPort(squid->Port());
        c.SetProxyUsername("puser");
        c.SetProxyPassword("pp@ss");
        c.SetUsername("tuser");
        c.SetPassword("t p@ss");
        if (atOnce) {
            c.SetProxyAuth(THttpAuthType::httpAuthBasic);
            c.SetServerAuth(THttpAuthType::httpAuthBasic);
        }
        LogCapture log(c);
        std::vector<std::string> offered;
        c.OnBeforeAuth = [&](TObject*, THttpAuthType t, bool proxy, const std::string& hdr, bool&) {
            EXPECT_EQ(t, THttpAuthType::httpAuthBasic);
            offered.push_back((proxy ? "proxy " : "server ") + hdr);
        };
        c.Get();
        EXPECT_EQ(c.StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), "secret over the tunnel\n");
        if (atOnce)
            EXPECT_TRUE(offered.empty());
        else
            EXPECT_EQ(offered, (std::vector<std::string>{"proxy Basic realm=\"test-proxy\"",
                                                         "server Basic realm=\"tls-realm\""}));
        EXPECT_TRUE(c.ProxyConnected());
        EXPECT_EQ(c.ProxyAuthBasicState(), THttpBasicState::basicDone);
        EXPECT_EQ(c.AuthBasicState(), THttpBasicState::basicDone);
        EXPECT_TRUE(log.Has("Proxy-Authorization: Basic ********")) << log.text;
        EXPECT_TRUE(log.Has("Authorization: Basic ********")) << log.text;
        log.ExpectNoCredentials("pp@ss");
        log.ExpectNoCredentials("t p@ss");
        c.SetIcsLogger(nullptr);
    }
    // One refused CONNECT, then one tunnel per request: the server's challenge was answered
    // inside the tunnel it came through. squid writes a tunnel's line when it has closed.
    // (The proxy is shared with the other tests of the suite: only this target's lines count.)
    const std::string target = "CONNECT localhost:" + tlsPort + " ";
    auto lines = [&](const std::string& access, const std::string& what) {
        int n = 0;
        std::istringstream in(access);
        for (std::string line; std::getline(in, line);)
            if (line.find(target) != std::string::npos && line.find(what) != std::string::npos) ++n;
        return n;
    };
    std::string access;
    for (int i = 0; i < 50 && lines(access, "TCP_TUNNEL/200 ") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        access = squid->AccessLog();
    }
    EXPECT_EQ(lines(access, "TCP_DENIED/407 "), 1) << access;
    EXPECT_EQ(lines(access, "TCP_TUNNEL/200 "), 2) << access;
    EXPECT_EQ(lines(access, target + "puser "), 2) << access;
}

// ============================================================================ scripted Digest

// The forms apache2 will not offer: MD5-sess, no qop, qop auth-int only (not usable: no answer),
// and Digest at a proxy, whose nonce count goes on from one request to the next.
TEST(AuthDigestPeer, FormsApacheRefuses) {
    LP_REQUIRE_PEER(PythonPeer::CanImport("hashlib"), "/usr/bin/python3");
    PythonPeer peer(kDigestPeer, {});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    const std::string body = "{\"digest\":\"form\"}";
    struct Row {
        const char* path;
        int status;
        const char* logged; // what the peer says of the answer, empty when none may come
    } rows[] = {
        {"/md5-sess/a", 200, "AUTH ok=True form=sess-binary user=bob uri=/md5-sess/a alg=MD5-sess qop=auth"},
        {"/noqop/b", 200, "AUTH ok=True form=plain user=bob uri=/noqop/b alg=None qop=None nc=None"},
        {"/plain/c?x=1", 200,
         "AUTH ok=True form=plain user=bob uri=/plain/c?x=1 alg=None qop=auth nc=00000001"},
        {"/authint/d", 401, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        TStringStream rcvd;
        TStringStream send(body);
        auto c = NewClient(peer.Url(r.path), &rcvd);
        c->SetUsername("bob");
        c->SetPassword("s3cret");
        c->SetSendStream(&send);
        LogCapture log(*c);
        c->Post();
        EXPECT_EQ(c->StatusCode(), r.status);
        if (r.status == 200) {
            EXPECT_EQ(rcvd.DataString(), body);
        }
        if (*r.logged) {
            EXPECT_NE(peer.Output().find(r.logged), std::string::npos) << peer.Output();
        }
        log.ExpectNoCredentials("s3cret");
        c->SetIcsLogger(nullptr);
    }
    // Not usable: the challenge is not answered at all.
    EXPECT_EQ(CountOf(peer.Output(), "uri=/authint/d"), 0);

    // At a proxy: 407, then the answer.
    TStringStream rcvd;
    auto c = NewClient("http://origin.test/proxied/e", &rcvd);
    c->SetProxy("127.0.0.1:" + peer.Port());
    c->SetProxyAuth(THttpAuthType::httpAuthDigest);
    c->SetProxyUsername("bob");
    c->SetProxyPassword("s3cret");
    c->SetRequestVer("1.1");
    LogCapture log(*c);
    c->Get();
    EXPECT_EQ(c->StatusCode(), 200);
    EXPECT_TRUE(log.Has("Starting Proxy Digest authentication"));
    EXPECT_TRUE(log.Has("Proxy-Authorization: Digest ********"));
    log.ExpectNoCredentials("s3cret");
    EXPECT_NE(
        peer.Output().find("AUTH ok=True form=plain user=bob uri=/proxied/e alg=None qop=auth nc=00000001"),
        std::string::npos)
        << peer.Output();
    c->SetIcsLogger(nullptr);
}

// ============================================================================ NTLM

// The authenticate message checked by impacket, for unicode and OEM challenges, a right and a
// wrong password, at the server and at a proxy; a POST carries no body in its negotiate
// message and its whole body in the authenticate message.
TEST(AuthNtlmPeer, CheckedByImpacket) {
    LP_REQUIRE_PEER(PythonPeer::CanImport("impacket.ntlm"), "python3-impacket");
    PythonPeer peer(kNtlmPeer, {"--user", "alice", "--password", "S3cret!"});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    const std::string body = RandomBody(20000, 3);
    struct Row {
        const char* path;
        bool proxy;
        const char* user;
        const char* pass;
        bool post;
        const char* ver;
        int status;
        const char* verdict;
    } rows[] = {
        {"/uni/a", false, "alice", "S3cret!", false, "1.0", 200,
         "TYPE3 user=alice domain= unicode=True nt=True lm=True ok=True method=GET"},
        {"/oem/b", false, "TESTDOM\\alice", "S3cret!", true, "1.1", 200,
         "TYPE3 user=alice domain=TESTDOM unicode=False nt=True lm=True ok=True method=POST body=20000"},
        {"/uni/c", false, "alice", "wrong!", true, "1.0", 401,
         "TYPE3 user=alice domain= unicode=True nt=False lm=False ok=False method=POST body=20000"},
        {"/oem/d", false, "alice", "Wrong", false, "1.1", 401,
         "TYPE3 user=alice domain= unicode=False nt=False lm=False ok=False"},
        {"/uni/e", true, "alice", "S3cret!", true, "1.0", 200,
         "TYPE3 user=alice domain= unicode=True nt=True lm=True ok=True method=POST body=20000"},
        {"/oem/f", true, "alice", "nope", false, "1.1", 407,
         "TYPE3 user=alice domain= unicode=False nt=False"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        TStringStream rcvd;
        TStringStream send(body);
        auto c = NewClient(r.proxy ? std::string("http://origin.test") + r.path : peer.Url(r.path), &rcvd);
        c->SetRequestVer(r.ver);
        c->SetSendStream(&send);
        if (r.proxy) {
            c->SetProxy("127.0.0.1:" + peer.Port());
            c->SetProxyUsername(r.user);
            c->SetProxyPassword(r.pass);
        } else {
            c->SetUsername(r.user);
            c->SetPassword(r.pass);
        }
        LogCapture log(*c);
        std::vector<std::string> offered;
        c->OnBeforeAuth = [&](TObject*, THttpAuthType t, bool proxy, const std::string& hdr, bool&) {
            EXPECT_EQ(proxy, r.proxy);
            EXPECT_EQ(t, THttpAuthType::httpAuthNtlm);
            offered.push_back(hdr.substr(0, 6));
        };
        const std::size_t before = peer.Output().size();
        EXPECT_NO_THROW(c->RunRequestSync(r.post ? THttpRequest::httpPOST : THttpRequest::httpGET));
        EXPECT_EQ(c->StatusCode(), r.status);
        const std::string out = peer.Output().substr(before);
        EXPECT_NE(out.find(r.verdict), std::string::npos) << out;
        // The negotiate message went without a body, on the connection the exchange kept.
        EXPECT_NE(out.find("TYPE1 flags=0x00008207 len=0"), std::string::npos) << out;
        // Challenged once with NTLM first (among Negotiate, NTLM, Basic), then the challenge message.
        ASSERT_GE(offered.size(), 2u);
        EXPECT_EQ(offered[0], "NTLM");
        EXPECT_EQ(offered[1], "NTLM T");
        if (r.status == 200) {
            const std::string sent = r.post ? body : std::string();
            EXPECT_EQ(rcvd.DataString(), "NTLM OK user=alice body=" + std::to_string(sent.size()) +
                                             " sha=" + lp::test::Sha256Hex(sent));
        }
        log.ExpectNoCredentials(r.pass);
        EXPECT_TRUE(log.Has(r.proxy ? "Proxy-Authorization: NTLM ********" : "Authorization: NTLM ********"));
        EXPECT_TRUE(log.Has(r.proxy ? "Starting Proxy NTLM authentication" : "Starting NTLM authentication"));
        c->SetIcsLogger(nullptr);
    }
}

// An HTTP/1.0 request that asks for keep-alive (the negotiate message does) answered by HTTP/1.1
// without a Connection field keeps its connection: the authenticate message goes on the one the
// challenge came on, the only one where this server (a challenge of its own per connection) can
// check it. At the server and at a proxy, GET and POST.
TEST(AuthNtlmPeer, OneZeroRequestKeepsAOneOneConnection) {
    LP_REQUIRE_PEER(PythonPeer::CanImport("impacket.ntlm"), "python3-impacket");
    PythonPeer peer(kNtlmPeer, {"--user", "alice", "--password", "S3cret!", "--no-keep-alive-field"});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    const std::string body = RandomBody(3000, 5);
    for (const bool proxy : {false, true}) {
        for (const bool post : {false, true}) {
            SCOPED_TRACE(std::string(proxy ? "proxy " : "server ") + (post ? "POST" : "GET"));
            TStringStream rcvd;
            TStringStream send(body);
            auto c = NewClient(proxy ? std::string("http://origin.test/uni/k") : peer.Url("/uni/k"), &rcvd);
            c->SetRequestVer("1.0");
            c->SetSendStream(&send);
            if (proxy) {
                c->SetProxy("127.0.0.1:" + peer.Port());
                c->SetProxyUsername("alice");
                c->SetProxyPassword("S3cret!");
            } else {
                c->SetUsername("alice");
                c->SetPassword("S3cret!");
            }
            LogCapture log(*c);
            const std::size_t before = peer.Output().size();
            EXPECT_NO_THROW(c->RunRequestSync(post ? THttpRequest::httpPOST : THttpRequest::httpGET));
            const std::string out = peer.Output().substr(before);
            EXPECT_EQ(c->StatusCode(), 200) << out;
            EXPECT_NE(out.find("ok=True"), std::string::npos) << out;
            // The first request, unasked to keep its connection, closes it; the negotiate and the
            // authenticate messages share the next.
            EXPECT_EQ(CountOf(log.text, "Socket handle created"), 2) << log.text;
            c->SetIcsLogger(nullptr);
            EXPECT_EQ(rcvd.DataString(), "NTLM OK user=alice body=" + std::to_string(post ? body.size() : 0) +
                                             " sha=" + lp::test::Sha256Hex(post ? body : std::string()));
        }
    }
}

// An answer to the negotiate message that holds no challenge (a bare "NTLM"): the handshake
// starts again once, on the same connection or, when the answer closed it, on a new one; the
// second bare answer ends the request with it and a reason. No authenticate message is made
// from nothing. At the server (401) and at a proxy (407).
TEST(AuthNtlmBare, ChallengeWithoutItsMessage) {
    for (const bool proxy : {false, true}) {
        for (const bool closes : {false, true}) {
            SCOPED_TRACE(std::string(proxy ? "proxy" : "server") + (closes ? ", closing" : ", keeping"));
            const std::string status = proxy ? "407 Proxy Authentication Required" : "401 Unauthorized";
            const std::string field = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
            ScriptedHttpPeer peer([&](PeerConn& conn, int) {
                for (;;) {
                    const std::string req = conn.ReadRequest();
                    if (req.empty()) return;
                    peer.Record(req);
                    conn.Send("HTTP/1.1 " + status + "\r\n" + field + ": NTLM\r\nContent-Length: 3\r\n" +
                              (closes ? "Connection: close\r\n" : "") + "\r\nno\n");
                    if (closes) return;
                }
            });
            TStringStream rcvd;
            auto c = NewClient(proxy ? std::string("http://origin.test/x") : peer.Url("/x"), &rcvd);
            c->SetRequestVer("1.1");
            if (proxy) {
                c->SetProxy("127.0.0.1:" + peer.Port());
                c->SetProxyAuth(THttpAuthType::httpAuthNtlm);
                c->SetProxyUsername("alice");
                c->SetProxyPassword("S3cret!");
            } else {
                c->SetServerAuth(THttpAuthType::httpAuthNtlm);
                c->SetUsername("alice");
                c->SetPassword("S3cret!");
            }
            EXPECT_NO_THROW(c->RunRequestSync(THttpRequest::httpGET));
            EXPECT_EQ(c->StatusCode(), proxy ? 407 : 401);
            EXPECT_EQ(
                c->ReasonPhrase(),
                std::string(proxy ? "Proxy Authentication Required: the proxy" : "Unauthorized: the server") +
                    " sent no NTLM challenge (a bare \"NTLM\" answered the negotiate message)");
            EXPECT_EQ(rcvd.DataString(), "no\n");
            // Two negotiate messages ("NTLMSSP\0" and type 1), no authenticate message (type 3).
            const std::vector<std::string> requests = peer.Requests();
            ASSERT_EQ(requests.size(), 2u);
            const std::string line = std::string(proxy ? "Proxy-Authorization" : "Authorization") + ": NTLM ";
            for (const std::string& req : requests)
                EXPECT_NE(req.find(line + "TlRMTVNTUAABAAAA"), std::string::npos) << req;
            EXPECT_EQ(peer.Connections(), closes ? 2 : 1);
        }
    }
}

// ============================================================================ state machine rules

namespace {

// A peer that answers the requests of each connection in turn from a script of responses and
// records every request; when the script runs out it answers 200.
ScriptedHttpPeer::Handler Script(ScriptedHttpPeer*& self, std::vector<std::string> responses) {
    auto shared = std::make_shared<std::vector<std::string>>(std::move(responses));
    auto next = std::make_shared<std::size_t>(0);
    return [&self, shared, next](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            self->Record(req);
            const std::string resp = *next < shared->size()
                                         ? (*shared)[(*next)++]
                                         : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            conn.Send(resp);
            if (resp.find("Connection: close") != std::string::npos) return;
        }
    };
}

} // namespace

// Which challenge is answered: NTLM before Digest before Basic; the last of a scheme first,
// the one before when OnBeforeAuth refuses it; none when the option forbids the scheme that
// was sent at once; none without a usable Digest challenge.
TEST(AuthRules, WhichChallengeIsAnswered) {
    const std::string three = "HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n"
                              "WWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    const std::string twoBasic = "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"first\"\r\n"
                                 "WWW-Authenticate: Basic realm=\"second\"\r\nContent-Length: 0\r\n\r\n";
    {
        SCOPED_TRACE("NTLM first");
        ScriptedHttpPeer* self = nullptr;
        ScriptedHttpPeer peer(Script(self, {three}));
        self = &peer;
        auto c = NewClient(peer.Url("/"), nullptr);
        c->SetRequestVer("1.1");
        c->SetUsername("u");
        c->SetPassword("p");
        c->Get();
        auto reqs = peer.Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_TRUE(HasLine(reqs[1], "Authorization: NTLM " + NtlmGetMessage1())) << reqs[1];
        EXPECT_EQ(c->AuthNTLMState(), THttpNTLMState::ntlmMsg1);
        EXPECT_EQ(peer.Connections(), 1);
    }
    {
        SCOPED_TRACE("the last Basic, then the one before it");
        for (bool refuseLast : {false, true}) {
            ScriptedHttpPeer* self = nullptr;
            ScriptedHttpPeer peer(Script(self, {twoBasic}));
            self = &peer;
            auto c = NewClient(peer.Url("/"), nullptr);
            c->SetRequestVer("1.1");
            c->SetUsername("u");
            c->SetPassword("p");
            std::vector<std::string> offered;
            c->OnBeforeAuth = [&](TObject*, THttpAuthType, bool, const std::string& hdr, bool& allow) {
                offered.push_back(hdr);
                if (refuseLast && hdr.find("second") != std::string::npos) allow = false;
            };
            c->Get();
            EXPECT_EQ(c->StatusCode(), 200);
            if (refuseLast)
                EXPECT_EQ(offered,
                          (std::vector<std::string>{"Basic realm=\"second\"", "Basic realm=\"first\""}));
            else
                EXPECT_EQ(offered, std::vector<std::string>{"Basic realm=\"second\""});
        }
    }
    struct Row {
        const char* name;
        THttpAuthType serverAuth;
        bool noBasic;
        const char* password;
        std::string challenge;
        int requests;          // how many the peer saw
        const char* firstAuth; // the authorization line of the first request, empty for none
    } rows[] = {
        {"option with Basic at once", THttpAuthType::httpAuthBasic, true, "p", twoBasic, 1, "Basic dTpw"},
        {"option without Basic at once", THttpAuthType::httpAuthNone, true, "p", twoBasic, 2, ""},
        {"empty password", THttpAuthType::httpAuthBasic, false, "", twoBasic, 1, ""},
        {"auth-int only", THttpAuthType::httpAuthNone, false, "p",
         "HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n"
         "Content-Length: 0\r\n\r\n",
         1, ""},
        {"another scheme", THttpAuthType::httpAuthNone, false, "p",
         "HTTP/1.1 401 No\r\nWWW-Authenticate: Bearer realm=\"r\"\r\nContent-Length: 0\r\n\r\n", 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer* self = nullptr;
        ScriptedHttpPeer peer(Script(self, {r.challenge}));
        self = &peer;
        auto c = NewClient(peer.Url("/"), nullptr);
        c->SetRequestVer("1.1");
        c->SetServerAuth(r.serverAuth);
        if (r.noBasic) c->SetOptions({THttpCliOption::httpoNoBasicAuth});
        c->SetUsername("u");
        c->SetPassword(r.password);
        EXPECT_NO_THROW(c->Get());
        auto reqs = peer.Requests();
        ASSERT_EQ(static_cast<int>(reqs.size()), r.requests);
        const auto tokens = AuthTokens(reqs[0]);
        if (*r.firstAuth)
            EXPECT_TRUE(HasLine(reqs[0], std::string("Authorization: ") + r.firstAuth)) << reqs[0];
        else
            EXPECT_TRUE(tokens.empty()) << reqs[0];
        EXPECT_EQ(c->StatusCode(), r.requests == 1 ? 401 : 200);
    }
}

// A retry goes on the kept-alive connection, or on a new one when the 401 closes it; after a
// 401 on a closing connection, the new connection authenticates to the proxy again.
TEST(AuthRules, RetryConnectionAndProxyCredentialsAfterA401) {
    const std::string challenge =
        "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n";
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "closes" : "kept alive");
        ScriptedHttpPeer* self = nullptr;
        ScriptedHttpPeer peer(Script(self, {challenge + (closes ? "Connection: close\r\n\r\n" : "\r\n")}));
        self = &peer;
        auto c = NewClient("http://origin.test/doc", nullptr);
        c->SetProxy("127.0.0.1:" + peer.Port());
        c->SetProxyAuth(THttpAuthType::httpAuthBasic);
        c->SetProxyUsername("pu");
        c->SetProxyPassword("pp");
        c->SetRequestVer("1.1");
        c->SetUsername("u");
        c->SetPassword("p");
        std::vector<std::string> states;
        c->OnStateChange = [&](TObject*) { states.push_back(HttpStateName(c->State())); };
        c->Get();
        EXPECT_EQ(c->StatusCode(), 200);
        auto reqs = peer.Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(peer.Connections(), closes ? 2 : 1);
        EXPECT_EQ(std::count(states.begin(), states.end(), "httpDnsLookup"), closes ? 2 : 1);
        EXPECT_TRUE(HasLine(reqs[0], "Proxy-Authorization: Basic " + Base64Encode("pu:pp")));
        EXPECT_TRUE(HasLine(reqs[1], "Authorization: Basic " + Base64Encode("u:p"))) << reqs[1];
        // The proxy accepted the first connection; only a new one must be told again.
        EXPECT_EQ(HasLine(reqs[1], "Proxy-Authorization: Basic " + Base64Encode("pu:pp")), closes) << reqs[1];
    }
}

// A 401 that arrives while the body is still going out: the body is finished first, then the
// request is sent again with the stream rewound, whole.
TEST(AuthRules, ChallengeDuringTheBodyFinishesItFirst) {
    // Larger than what the socket buffers take while the peer reads nothing.
    const std::string body = RandomBody(8 * 1024 * 1024, 11);
    std::atomic<bool> challenged{false};
    ScriptedHttpPeer* self = nullptr;
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        // The challenge goes out at once; the body is taken only once the client has read it.
        conn.Send("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n");
        for (int i = 0; i < 1000 && !challenged; ++i)
            conn.Pause(10);
        self->Record(conn.ReadRequest(20000));
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            self->Record(req);
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    self = &peer;
    TStringStream send(body);
    auto c = NewClient(peer.Url("/up"), nullptr);
    c->SetRequestVer("1.1");
    c->SetUsername("u");
    c->SetPassword("p");
    c->SetSendStream(&send);
    std::vector<std::string> events;
    c->OnSendEnd = [&](TObject*) { events.push_back("send end"); };
    c->OnHeaderEnd = [&](TObject*) {
        events.push_back("header " + std::to_string(c->StatusCode()));
        if (c->StatusCode() == 401) challenged = true;
    };
    c->Post();
    EXPECT_EQ(c->StatusCode(), 200);
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const std::string& r : reqs) {
        EXPECT_TRUE(HasLine(r, "Content-Length: " + std::to_string(body.size())));
        EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == body);
    }
    // The challenge came before the first body was out, and the retry waited for it.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "header 401");
    EXPECT_EQ(events[1], "send end");
    EXPECT_EQ(c->SentCount(), static_cast<std::int64_t>(body.size()));
}

namespace {

// A challenge message (type 2) with a unicode flag, a fixed challenge and no target fields.
std::string NtlmChallengeText() {
    std::string m(48, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    m[8] = 2;
    m[16] = m[44] = 48;              // the empty target name and target information start at the end
    m[20] = 0x01;                    // NEGOTIATE_UNICODE
    m[21] = static_cast<char>(0x82); // NEGOTIATE_NTLM, NEGOTIATE_ALWAYS_SIGN
    for (int i = 0; i < 8; ++i)
        m[24 + i] = static_cast<char>(i + 1);
    return Base64Encode(m);
}

// Runs an NTLM exchange against a scripted peer and says on stderr how it ended; 0 when it
// ended with the client's own error and nothing but the negotiate message went out.
int NtlmExchangeOutcome() {
    ScriptedHttpPeer* self = nullptr;
    ScriptedHttpPeer peer([&self](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            self->Record(req);
            if (req.find("\r\nAuthorization: NTLM ") == std::string::npos)
                conn.Send("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM " + NtlmChallengeText() +
                          "\r\nContent-Length: 0\r\n\r\n");
        }
    });
    self = &peer;
    auto c = NewClient(peer.Url("/"), nullptr);
    c->SetRequestVer("1.1");
    c->SetUsername("alice");
    c->SetPassword("S3cret!");
    int code = 0;
    std::string reason = "no exception";
    try {
        c->Get();
    } catch (EHttpException& e) {
        code = e.ErrorCode();
        reason = e.Message();
    }
    const std::size_t requests = peer.Requests().size();
    std::fprintf(stderr, "code=%d requests=%zu status=%d reason=%s\n", code, requests, c->StatusCode(),
                 reason.c_str());
    return code == httperr::RequestNotSent && requests == 2 && c->StatusCode() == 404 ? 0 : 1;
}

} // namespace

// Without OpenSSL's legacy provider (MD4, DES) the authenticate message cannot be built: the
// request ends with a reason that says so, not as a connection closed without an answer. The
// provider is made unreachable in a process of its own, where NTLM has not been used yet.
TEST(AuthRules, NtlmWithoutTheLegacyProviderSaysSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("OPENSSL_MODULES", "/nonexistent/lp-ossl-modules", 1);
            std::exit(NtlmExchangeOutcome());
        },
        ::testing::ExitedWithCode(0), "code=14 .*NTLM needs MD4 and DES from OpenSSL's legacy provider");
}

TEST(AuthRules, ChallengeSchemeWords) {
    EXPECT_TRUE(IsAuthChallengeOf("basic realm=x", THttpAuthType::httpAuthBasic));
    EXPECT_TRUE(IsAuthChallengeOf("NTLM", THttpAuthType::httpAuthNtlm));
    EXPECT_TRUE(IsAuthChallengeOf("DIGEST realm=x", THttpAuthType::httpAuthDigest));
    EXPECT_FALSE(IsAuthChallengeOf("Negotiate", THttpAuthType::httpAuthNtlm));
    EXPECT_FALSE(IsAuthChallengeOf("Bas", THttpAuthType::httpAuthBasic));
    EXPECT_FALSE(IsAuthChallengeOf("Basic", THttpAuthType::httpAuthNone));
}
