// The request report against nginx (plain and TLS with a CA and leaf made here) and squid:
// phases present, ordered and adding up, a reused connection without connect phases, TLS
// fields as openssl s_client sees them, the chain as the files say, and the handlers of the
// application still called and given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <openssl/pem.h>

#include "http/HttpReport.h"
#include "http/ReportPki.h"
#include "http/ServerPeers.h"
#include "http/SslHttpCli.h"
#include "socket/IcsWSocketUtils.h"
#include "support/TlsPeers.h"

using namespace lp;
using namespace lp::test;

namespace {

// Keeps the order of the phases, so comparing the result with a literal list checks presence and
// order at once, and an extra phase fails too.
std::vector<std::string> PhaseNames(const TReportExchange& ex) {
    std::vector<std::string> names;
    for (const TReportPhase& p : ex.phases)
        names.push_back(p.name);
    return names;
}

// Each phase starts where the one before ended, and together they make the total.
void ExpectContiguous(const TReportExchange& ex) {
    // Worked through: with startUs 100 and durations 20 and 30, the second phase must start at
    // exactly 120, and the sum is 50. A gap or an overlap of even one microsecond fails.
    std::int64_t at = ex.startUs, sum = 0;
    for (const TReportPhase& p : ex.phases) {
        EXPECT_EQ(p.startUs, at) << p.name;
        EXPECT_GE(p.durationUs, 0) << p.name;
        at = p.startUs + p.durationUs;
        sum += p.durationUs;
    }
    // The joins between phases are exact, but the total may differ from the sum by up to 1000 us
    // either way: a sum of 5000 passes with a total of 6000 and fails with 6001.
    EXPECT_LE(std::abs(sum - ex.totalUs), 1000) << "phases " << sum << " us, total " << ex.totalUs << " us";
    EXPECT_GT(ex.totalUs, 0);
}

// A client with a report attached, ready for one or more requests. Both lambdas capture this, so
// an instance has to stay where it was built. Exchanges and lines are not cleared between
// requests.
struct ReportedGet {
    TSslContext ctx;
    TSslHttpCli cli;
    TStringStream body;
    TRequestReport report;
    std::vector<std::string> lines;
    int headerEnds = 0;

    // OnHeaderEnd is set before Attach, so the count in headerEnds shows whether the report passes
    // events on to a handler that was there first.
    ReportedGet() {
        cli.SetSslContext(&ctx);
        cli.SetRequestVer("1.1");
        cli.SetRcvdStream(&body);
        cli.OnHeaderEnd = [this](TObject*) { ++headerEnds; };
        report.OnLine = [this](const std::string& l) { lines.push_back(l); };
        report.Attach(cli);
    }
    // Members go in reverse order of declaration, so lines and report are gone before cli.
    // Detaching here, while everything still exists, keeps the client from calling into a report
    // that has ended.
    ~ReportedGet() {
        report.Detach();
        cli.SetSslContext(nullptr);
    }
    // Gives the exception's message, or an empty string when the request went through. An HTTP
    // status of 4xx or 5xx is not looked at here, so callers check StatusCode themselves.
    // Exceptions of other types pass through and fail the test.
    std::string Get(const std::string& url) {
        cli.SetURL(url);
        try {
            cli.Get();
        } catch (EHttpException& e) {
            return e.Message();
        }
        return {};
    }
    // Looks for the part inside single lines: text spread over two lines is not found, and a short
    // part can match more lines than meant.
    bool Said(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

// nginx answers /moved from its configuration, so a test only has to write page.txt for the second
// hop.
const std::string RedirectConf = "    location = /moved { return 302 /page.txt; }\n";

} // namespace

TEST(HttpReport, PlainRedirectReusesTheConnection) {
    LP_REQUIRE_PEER(NginxPeer::Installed(), "nginx");
    NginxPeer nginx(RedirectConf);
    ASSERT_TRUE(nginx.Running());
    // The size comes back below as both wireBytes and decodedBytes, which are equal because the
    // body travels without a content coding.
    nginx.WriteFile("page.txt", std::string(5000, 'p'));
    ReportedGet g;
    ASSERT_EQ(g.Get(nginx.Url("/moved")), "");
    ASSERT_EQ(g.cli.StatusCode(), 200);
    const auto& ex = g.report.Exchanges();
    // One call of Get leaves two exchanges, since the client follows the 302 by itself: the
    // redirect's answer first, then the page.
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(PhaseNames(ex[0]),
              (std::vector<std::string>{"name_lookup", "tcp_connect", "request_sent", "waiting", "transfer"}));
    EXPECT_FALSE(ex[0].reusedConnection);
    // The name_lookup phase and lookupName are there even though the host is already a numeric
    // address.
    EXPECT_EQ(ex[0].lookupName, "127.0.0.1");
    EXPECT_EQ(ex[0].addressUsed, "127.0.0.1");
    EXPECT_EQ(ex[0].port, nginx.Port());
    EXPECT_EQ(ex[0].statusCode, 302);
    EXPECT_EQ(ex[0].redirectTo, nginx.Url("/page.txt"));
    EXPECT_EQ(ex[0].requestLines.front(), "GET /moved HTTP/1.1");
    EXPECT_FALSE(ex[0].tls.has_value());
    // The hop on the same connection: no look-up, no connect.
    EXPECT_TRUE(ex[1].reusedConnection);
    EXPECT_EQ(PhaseNames(ex[1]), (std::vector<std::string>{"request_sent", "waiting", "transfer"}));
    EXPECT_EQ(ex[1].statusLine, "HTTP/1.1 200 OK");
    // Each exchange names its own target: the redirect's, after the redirect.
    EXPECT_EQ(ex[0].url, nginx.Url("/moved"));
    EXPECT_EQ(ex[1].url, nginx.Url("/page.txt"));
    EXPECT_EQ(ex[1].wireBytes, 5000);
    EXPECT_EQ(ex[1].decodedBytes, 5000);
    // Between exchanges a gap is allowed, unlike between phases; only an overlap fails.
    EXPECT_GE(ex[1].startUs, ex[0].startUs + ex[0].totalUs);
    for (const auto& e : ex)
        ExpectContiguous(e);
    EXPECT_TRUE(g.Said("> GET /page.txt HTTP/1.1"));
    EXPECT_TRUE(g.Said("< HTTP/1.1 302 Moved Temporarily"));
    EXPECT_TRUE(g.Said("* Reusing the connection to 127.0.0.1"));
    // The application's handler ran for both answers.
    EXPECT_EQ(g.headerEnds, 2);
}

TEST(HttpReport, PostCountsTheBodyAndTheHeaderBytes) {
    LP_REQUIRE_PEER(NginxPeer::Installed(), "nginx");
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Running());
    ReportedGet g;
    TStringStream sent;
    sent.WriteString(std::string(100000, 'b'));
    // Writing leaves the position behind the last byte, so the stream is set back to its start for
    // the whole body to be sent.
    sent.SetPosition(0);
    g.cli.SetSendStream(&sent);
    g.cli.SetURL(nginx.Url("/echo"));
    // Called directly and not through ReportedGet::Get, so a failed request ends the test with its
    // exception.
    g.cli.Post();
    ASSERT_EQ(g.cli.StatusCode(), 200);
    const auto& ex = g.report.Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].method, "POST");
    EXPECT_EQ(ex[0].requestBodyBytes, 100000);
    // Starts at 2 for the empty line that ends the header; each line then adds its length and its
    // CRLF. With "POST /echo HTTP/1.1" alone that would be 2 + 19 + 2 = 23 bytes.
    std::int64_t header = 2;
    for (const std::string& l : ex[0].requestLines)
        header += static_cast<std::int64_t>(l.size()) + 2;
    EXPECT_EQ(ex[0].requestHeaderBytes, header);
    // The answer's body is the posted one sent back, so the received count equals the sent one.
    EXPECT_EQ(ex[0].wireBytes, 100000);
    ExpectContiguous(ex[0]);
    // The stream was declared after g and is destroyed before it, so the client has to let go of
    // it first.
    g.cli.SetSendStream(nullptr);
}

TEST(HttpReport, DetachGivesTheHandlersBack) {
    LP_REQUIRE_PEER(NginxPeer::Installed(), "nginx");
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Running());
    nginx.WriteFile("a.txt", "a\n");
    ReportedGet g;
    // The handler set in the constructor must work alone again: one answer counts one header end,
    // and the report stays empty.
    g.report.Detach();
    ASSERT_EQ(g.Get(nginx.Url("/a.txt")), "");
    EXPECT_EQ(g.headerEnds, 1);
    EXPECT_TRUE(g.report.Exchanges().empty());
    // Attached again it records from then on.
    g.report.Attach(g.cli);
    ASSERT_EQ(g.Get(nginx.Url("/a.txt")), "");
    // One more, not two: attaching a second time must not make the application's handler run twice
    // for an answer.
    EXPECT_EQ(g.headerEnds, 2);
    // The request made while detached is not added afterwards.
    EXPECT_EQ(g.report.Exchanges().size(), 1u);
}

TEST(HttpReport, CredentialsAreMaskedAndTheChallengeAnswerNamed) {
    // A server that asks for Basic, then lets the answer through.
    ScriptedHttpPeer peer([](PeerConn& conn, int) {
        // Serves request after request on one connection, so the repeat with credentials can
        // arrive on the same one. The 401 carries Content-Length: 0, which tells the client where
        // that answer ends without a close.
        for (;;) {
            const std::string rq = conn.ReadRequest();
            // An empty string means no further request came, which ends the handler.
            if (rq.empty()) return;
            if (rq.find("Authorization: Basic") == std::string::npos)
                conn.Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                          "Content-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    ReportedGet g;
    g.cli.SetUsername("user");
    g.cli.SetPassword("secret");
    // With no scheme chosen beforehand the first request goes out without credentials, so the
    // server's 401 and its challenge come into the report.
    g.cli.SetServerAuth(THttpAuthType::httpAuthNone);
    ASSERT_EQ(g.Get(peer.Url("/p")), "");
    const auto& ex = g.report.Exchanges();
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[0].statusCode, 401);
    EXPECT_EQ(ex[0].challenge, "Basic realm=\"r\"");
    // The exchange that got the challenge also names the scheme of the reply, while the reply
    // itself is the next exchange.
    EXPECT_EQ(ex[0].challengeAnsweredWith, "Basic");
    EXPECT_NE(std::find(ex[1].requestLines.begin(), ex[1].requestLines.end(), "Authorization: Basic ********"),
              ex[1].requestLines.end());
    // The encoded credentials are searched for in both outputs, the JSON and the -v lines, since
    // masking one would not prove the other.
    const std::string json = g.report.ToJson();
    EXPECT_EQ(json.find("dXNlcjpzZWNyZXQ="), std::string::npos) << "the encoded credentials are in the report";
    for (const auto& l : g.lines)
        EXPECT_EQ(l.find("dXNlcjpzZWNyZXQ="), std::string::npos) << l;
}

namespace {

// Each test gets its own certificates and its own nginx. pki_ is declared first and so outlives
// nginx_, which runs on its chain and key files.
class HttpReportTls : public ::testing::Test {
protected:
    void SetUp() override {
        LP_REQUIRE_PEER(NginxPeer::Installed() && ::access("/usr/bin/openssl", X_OK) == 0, "nginx or openssl");
        // pki_ was built with the fixture, before SetUp runs, so a failure in making the
        // certificates shows up only here.
        ASSERT_TRUE(pki_.Ok()) << "openssl could not make the test certificates";
        // The server is created here and not as a plain member because its arguments are the
        // finished certificate files.
        nginx_ = std::make_unique<NginxPeer>(RedirectConf, NginxPeer::Tls{pki_.ChainFile(), pki_.KeyFile()});
        ASSERT_TRUE(nginx_->Running());
        nginx_->WriteFile("page.txt", "the page\n");
    }
    ReportPki pki_;
    std::unique_ptr<NginxPeer> nginx_;
};

} // namespace

// Every form in which s_client names the key exchange's group, and the names one group goes by.
TEST(HttpReportOpensslView, TempKeyGroupInEveryForm) {
    // Each row pairs a printed form with the common key. "DH, 2048 bits" names no group at all, so
    // the size alone has to lead to ffdhe2048.
    const std::pair<const char*, const char*> rows[] = {
        {"X25519, 253 bits", "x25519"},         {"ECDH, secp384r1, 384 bits", "p-384"},
        {"ECDH, prime256v1, 256 bits", "p-256"}, {"ECDH, P-521, 521 bits", "p-521"},
        {"DH, ffdhe2048, 2048 bits", "ffdhe2048"}, {"DH, 2048 bits", "ffdhe2048"},
        {"X448, 448 bits", "x448"},
    };
    // Two steps: TempKeyGroup takes the group out of the printed text, then GroupKey brings its
    // spellings together, as prime256v1 to p-256 in the third row.
    for (const auto& [printed, key] : rows)
        EXPECT_EQ(GroupKey(TempKeyGroup(printed)), key) << printed;
    // Two names for the same curve, from SEC and from X9.62, must end in one key.
    EXPECT_EQ(GroupKey("secp256r1"), GroupKey("prime256v1"));
}

TEST_F(HttpReportTls, SessionAndChainMatchOpensslsView) {
    ReportedGet g;
    g.ctx.SetSslCAFile(pki_.CaFile());
    ASSERT_EQ(g.Get(nginx_->Url("/moved")), "");
    const auto& ex = g.report.Exchanges();
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(PhaseNames(ex[0]), (std::vector<std::string>{"name_lookup", "tcp_connect", "tls_handshake",
                                                            "request_sent", "waiting", "transfer"}));
    // Over TLS the server is addressed as localhost, the name the leaf is made for.
    EXPECT_EQ(ex[0].lookupName, "localhost");
    EXPECT_TRUE(ex[1].reusedConnection);
    EXPECT_EQ(PhaseNames(ex[1]), (std::vector<std::string>{"request_sent", "waiting", "transfer"}));
    for (const auto& e : ex)
        ExpectContiguous(e);

    ASSERT_TRUE(ex[0].tls.has_value());
    const TReportTls& tls = *ex[0].tls;
    // s_client opens a connection of its own, so only what both handshakes should agree on can be
    // compared, not values particular to one session.
    const SClientView s = SClient(nginx_->Port(), pki_.CaFile());
    // Asserted before comparing: two empty strings would otherwise count as a match.
    ASSERT_FALSE(s.version.empty()) << "s_client said nothing usable";
    EXPECT_EQ(tls.version, s.version);
    EXPECT_EQ(tls.cipher, s.cipher);
    ASSERT_FALSE(s.group.empty()) << "s_client named no group";
    // The two sides may spell the group differently, so their keys are compared and the raw names
    // are only printed on failure.
    EXPECT_EQ(GroupKey(tls.group), GroupKey(s.group)) << tls.group << " / " << s.group;
    EXPECT_EQ(tls.peerSignatureType, s.signatureType);
    EXPECT_EQ(tls.peerSignatureDigest, s.hash);
    // The URL's host goes to the server as its name, and the certificate is checked against it.
    EXPECT_EQ(tls.sni, "localhost");
    EXPECT_TRUE(tls.alpnOffered.empty());
    EXPECT_EQ(tls.alpnChosen, "");
    // The context is new with this ReportedGet and holds no earlier session to resume.
    EXPECT_FALSE(tls.resumed);
    // No call here turns verification on, so this also holds the default to checking the peer.
    EXPECT_TRUE(tls.verifyChecked);
    EXPECT_EQ(tls.verifyResult, 0);
    EXPECT_EQ(tls.verifyReason, "ok");
    // -1 stands for no failing certificate; 0 could not, as it is the leaf's depth.
    EXPECT_EQ(tls.verifyDepth, -1);
    // The reused connection runs on the same session.
    ASSERT_TRUE(ex[1].tls.has_value());
    EXPECT_EQ(ex[1].tls->cipher, tls.cipher);

    // The chain as sent: the leaf, then the CA.
    ASSERT_EQ(tls.chain.size(), 2u);
    const TCertInfo& leaf = tls.chain[0];
    const TCertInfo& ca = tls.chain[1];
    EXPECT_EQ(leaf.subject, ReportPki::Subject(pki_.LeafFile()));
    EXPECT_NE(leaf.subject.find("CN=localhost"), std::string::npos) << leaf.subject;
    EXPECT_EQ(leaf.issuer, "CN=LinkProbe Report Test CA");
    EXPECT_EQ(leaf.serialHex, ReportPki::Serial(pki_.LeafFile()));
    EXPECT_EQ(leaf.sha256Fingerprint, ReportPki::Fingerprint(pki_.LeafFile()));
    EXPECT_EQ(ca.serialHex, ReportPki::Serial(pki_.CaFile()));
    EXPECT_EQ(ca.sha256Fingerprint, ReportPki::Fingerprint(pki_.CaFile()));
    EXPECT_EQ(leaf.notAfterEpoch, static_cast<std::int64_t>(pki_.LeafNotAfter()));
    // Whole days, rounded down: the leaf ends more than 10 but less than 11 days from now.
    EXPECT_EQ(leaf.daysLeft, 10);
    // The validity spans 11.5 days, 993600 seconds. With 10 to 11 days left, it began between half
    // a day and a day and a half ago, and the half day keeps the count away from a day's edge
    // while the test runs.
    EXPECT_EQ(leaf.notAfterEpoch - leaf.notBeforeEpoch, 11 * 86400 + 12 * 3600);
    EXPECT_EQ(leaf.subjectAltNames, (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
    EXPECT_EQ(leaf.keyType, "EC");
    EXPECT_EQ(leaf.keyBits, 256);
    EXPECT_EQ(leaf.keyGroup, "prime256v1");
    // The signature is made with the issuer's key, so an EC leaf signed by the RSA test CA names
    // RSA here.
    EXPECT_EQ(leaf.signatureAlgorithm, "sha256WithRSAEncryption");
    EXPECT_FALSE(leaf.selfSigned);
    EXPECT_EQ(ca.keyType, "RSA");
    EXPECT_EQ(ca.keyBits, 2048);
    EXPECT_TRUE(ca.selfSigned);

    EXPECT_TRUE(g.Said("* TLS server name: localhost"));
    EXPECT_TRUE(g.Said("* SNI localhost, ALPN none, session new"));
    // Built from s_client's values, so the -v line is held to openssl's view and not just to the
    // report's own record.
    EXPECT_TRUE(g.Said("* TLS: " + s.version + ", cipher " + s.cipher));
    EXPECT_TRUE(g.Said("* Certificate 0: subject " + leaf.subject));
    EXPECT_TRUE(g.Said("* Certificate 0: valid " + leaf.notBefore + " to " + leaf.notAfter + " (10 days left)"));
    EXPECT_TRUE(g.Said("* Certificate 0: key EC 256 bits (prime256v1), signed sha256WithRSAEncryption"));
    // An RSA key has no curve, so nothing in brackets follows its size, unlike the EC line above.
    EXPECT_TRUE(g.Said("* Certificate 1: key RSA 2048 bits, signed sha256WithRSAEncryption"));
    EXPECT_TRUE(g.Said("* Verification: ok"));
}

TEST_F(HttpReportTls, VerificationOutcomes) {
    // In result, -1 is no code of the library: it marks the row where any non-zero result will do.
    struct Row {
        const char* name;
        bool verify;
        bool withCa;
        bool ok;         // the request succeeds
        int result;      // X509 verification result
        int depth;       // first failing depth reported
    } rows[] = {
        {"verified", true, true, true, 0, -1},
        // Not checked: whatever the library found is told, and no depth.
        {"not checked", false, false, true, -1, -1},
        // The CA the server sends is not trusted here: the chain fails where it ends.
        {"checked and failing", true, false, false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReportedGet g;
        if (r.withCa) g.ctx.SetSslCAFile(pki_.CaFile());
        g.ctx.SetSslVerifyPeer(r.verify);
        // The page is asked for directly, without the redirect, so the first exchange is the one
        // to look at.
        const std::string err = g.Get(nginx_->Url("/page.txt"));
        EXPECT_EQ(err.empty(), r.ok) << err;
        // A request refused during the handshake must leave an exchange too, or the report could
        // not tell why it failed.
        ASSERT_FALSE(g.report.Exchanges().empty());
        const auto& ex = g.report.Exchanges().front();
        ASSERT_TRUE(ex.tls.has_value());
        EXPECT_EQ(ex.tls->verifyChecked, r.verify);
        if (r.result >= 0)
            EXPECT_EQ(ex.tls->verifyResult, r.result) << ex.tls->verifyReason;
        else
            EXPECT_NE(ex.tls->verifyResult, 0);
        // In the failing row the depth is 1, the CA's place in the chain above the leaf at 0.
        EXPECT_EQ(ex.tls->verifyDepth, r.depth);
        EXPECT_EQ(ex.tls->chain.size(), 2u) << "the chain is read whether or not it was verified";
        // A certificate that came is told as it was judged, a refused one with its reason.
        EXPECT_TRUE(g.Said(!r.verify ? "* Verification: not checked (the chain would fail: "
                           : r.ok    ? "* Verification: ok"
                                     : "* Verification failed at depth 1: "));
        EXPECT_FALSE(g.Said("Verification: not done"));
        // A handshake that was refused leaves the exchange unfinished, so only rows that succeed
        // are checked for phases that add up.
        if (r.ok) ExpectContiguous(ex);
    }
}

// A handshake that fails before the server's certificate (a plain HTTP server answers, or a
// server refuses the handshake at its start) verified nothing, and -v says so: no "ok".
TEST(HttpReportTlsFailed, NoVerificationBeforeTheCertificate) {
    // The peer sends plain text without reading anything. The client finds "HTTP/" where a TLS
    // record should begin, and the handshake fails before any certificate.
    ScriptedHttpPeer plain([](PeerConn& conn, int) { conn.Send("HTTP/1.1 400 Bad Request\r\n\r\n"); });
    // Both settings must end alike, because neither handshake gets as far as a chain to judge.
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verifying" : "not verifying");
        ReportedGet g;
        g.ctx.SetSslVerifyPeer(verify);
        const std::string err = g.Get("https://localhost:" + plain.Port() + "/");
        // rfind with position 0 tests for a prefix: the message must begin with these words, and
        // what follows is left open.
        EXPECT_EQ(err.rfind("SSL handshake failed", 0), 0u) << err;
        EXPECT_TRUE(g.Said("* TLS handshake failed"));
        EXPECT_TRUE(
            g.Said("* Verification: not done (the handshake failed before the server's certificate)"));
        EXPECT_FALSE(g.Said("Verification: ok"));
        EXPECT_FALSE(g.Said("Verification: not checked"));
        ASSERT_FALSE(g.report.Exchanges().empty());
        ASSERT_TRUE(g.report.Exchanges().front().tls.has_value());
        EXPECT_TRUE(g.report.Exchanges().front().tls->chain.empty());
        EXPECT_EQ(g.report.Exchanges().front().tls->verifyReason, "not done");
    }
}

TEST_F(HttpReportTls, TunnelThroughSquid) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid (with basic_ncsa_auth and htpasswd)");
    SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running());
    ReportedGet g;
    g.ctx.SetSslCAFile(pki_.CaFile());
    g.cli.SetProxy("127.0.0.1");
    g.cli.SetProxyPort(squid.Port());
    ASSERT_EQ(g.Get(nginx_->Url("/page.txt")), "");
    const auto& ex = g.report.Exchanges();
    // The CONNECT is no exchange of its own; it appears as the proxy_connect phase and in
    // proxyConnectLines of the one request.
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(PhaseNames(ex[0]), (std::vector<std::string>{"name_lookup", "tcp_connect", "proxy_connect",
                                                            "tls_handshake", "request_sent", "waiting", "transfer"}));
    EXPECT_TRUE(ex[0].viaProxyConnect);
    EXPECT_EQ(ex[0].proxyConnectLines.front(), "CONNECT localhost:" + nginx_->Port() + " HTTP/1.1");
    // Through a proxy the request names the whole URL, tunnel or not.
    EXPECT_EQ(ex[0].requestLines.front(), "GET " + nginx_->Url("/page.txt") + " HTTP/1.1");
    // The client looks up the proxy's address, not the target's: localhost is only named to the
    // proxy in the CONNECT line.
    EXPECT_EQ(ex[0].lookupName, "127.0.0.1");
    ASSERT_TRUE(ex[0].tls.has_value());
    EXPECT_EQ(ex[0].tls->verifyResult, 0);
    ExpectContiguous(ex[0]);
}

// ALPN in the report: what the client offered and what the server chose, in the record, in the
// JSON (which still fits its schema) and in the -v lines beside the server name and after the
// handshake. nginx takes http/1.1 out of an offer; s_server without -alpn ignores the offer,
// which the report tells; with no offer the record is empty and nothing about ALPN is said.
TEST_F(HttpReportTls, AlpnOfferedAndChosen) {
    // Declared before the server, so the directory is removed only after the server in it has
    // ended. It also takes the JSON files written below.
    TempDir dir;
    SServer noAlpn;
    // With -www s_server answers a GET with a status page, so the request can succeed with a 200
    // just as against nginx.
    ASSERT_TRUE(noAlpn.Start(dir, "noalpn", pki_.LeafFile(), pki_.KeyFile(), {"-www"})) << noAlpn.Output();
    const std::string noAlpnUrl = "https://localhost:" + noAlpn.PortText() + "/";
    struct Row {
        const char* name;
        std::string url;
        std::vector<std::string> offered;
        std::string chosen;
        std::vector<std::string> said;    // -v lines, in this order
        std::vector<std::string> notSaid; // parts of no line
    };
    const std::vector<Row> rows = {
        {"nginx, http/1.1 offered",
         nginx_->Url("/page.txt"),
         {"http/1.1"},
         "http/1.1",
         {"* TLS server name: localhost", "* ALPN: offered http/1.1",
          "* SNI localhost, ALPN http/1.1, session new", "* ALPN: server accepted http/1.1"},
         {"did not agree"}},
        {"nginx, nothing offered",
         nginx_->Url("/page.txt"),
         {},
         "",
         {"* TLS server name: localhost", "* SNI localhost, ALPN none, session new"},
         {"* ALPN:"}},
        {"a server without ALPN",
         noAlpnUrl,
         {"h2", "http/1.1"},
         "",
         {"* TLS server name: localhost", "* ALPN: offered h2, http/1.1",
          "* SNI localhost, ALPN none, session new", "* ALPN: server did not agree on a protocol"},
         {"server accepted"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReportedGet g;
        g.ctx.SetSslCAFile(pki_.CaFile());
        g.cli.SetSslAlpnProtocols(row.offered);
        ASSERT_EQ(g.Get(row.url), "");
        EXPECT_EQ(g.cli.StatusCode(), 200);
        ASSERT_FALSE(g.report.Exchanges().empty());
        const TReportExchange& ex = g.report.Exchanges().front();
        ASSERT_TRUE(ex.tls.has_value());
        EXPECT_EQ(ex.tls->alpnOffered, row.offered);
        EXPECT_EQ(ex.tls->alpnChosen, row.chosen);

        // at is the index after the last match, so each search starts behind the line found
        // before: a match at 3 lets the next begin at 4. Other lines may stand between, but a
        // wrong order fails.
        std::size_t at = 0;
        for (const std::string& line : row.said) {
            const auto it = std::find(g.lines.begin() + static_cast<std::ptrdiff_t>(at), g.lines.end(), line);
            ASSERT_NE(it, g.lines.end()) << "no line \"" << line << "\" in its place";
            at = static_cast<std::size_t>(it - g.lines.begin()) + 1;
        }
        // These are searched as parts in all the lines, so "* ALPN:" rules out every line of that
        // kind, whatever follows it.
        for (const std::string& part : row.notSaid)
            EXPECT_FALSE(g.Said(part)) << part;

        const std::string json = g.report.ToJson();
        const nlohmann::json doc = nlohmann::json::parse(json);
        const nlohmann::json& tls = doc["exchanges"][0]["tls"];
        EXPECT_EQ(tls["alpnOffered"].get<std::vector<std::string>>(), row.offered);
        EXPECT_EQ(tls["alpnChosen"].get<std::string>(), row.chosen);
        // Without python3 only the schema check is left out; the checks of the values above have
        // already run.
        if (::access("/usr/bin/python3", X_OK) == 0) {
            const std::string file = dir.File("report.json");
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before the script reads it.
            std::ofstream(file) << json;
            const std::string src = std::string(LP_TESTS_DIR) + "/..";
            const ProcessResult check = RunProcess({"/usr/bin/python3", src + "/scripts/check-json-schema.py",
                                                    src + "/docs/report.schema.json", file},
                                                   EnvironmentWithout({}));
            EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        }
    }
}

// Whole days left around the end of a validity, counted from a given moment.
TEST(CertInfo, DaysLeftAroundTheEnd) {
    LP_REQUIRE_PEER(::access("/usr/bin/openssl", X_OK) == 0, "openssl");
    ReportPki pki;
    ASSERT_TRUE(pki.Ok());
    FILE* f = std::fopen(pki.LeafFile().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    // Closed before the result is asserted, so the file does not stay open when reading the
    // certificate fails.
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    const std::time_t end = pki.LeafNotAfter();
    struct Row {
        std::time_t now;
        std::int64_t days;
    } rows[] = {
        {end - 10 * 86400, 10}, {end - 10 * 86400 + 1, 9}, {end - 1, 0}, {end, 0}, {end + 1, -1}, {end + 86400, -1},
        {end + 86401, -2},
    };
    // Days are rounded down, not towards zero. One second past the end is -1 / 86400, which
    // integer division would make 0, but the row wants -1; 86401 seconds past gives -2. The exact
    // end still counts as 0.
    for (const Row& r : rows)
        EXPECT_EQ(DescribeCertificate(cert, r.now).daysLeft, r.days) << "at " << (r.now - end) << " s from the end";
    // PEM_read_X509 hands over ownership, so the certificate is freed here. The loop uses EXPECT
    // and not ASSERT, so a wrong row does not skip this line.
    X509_free(cert);
}
