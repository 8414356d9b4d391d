// The TLS HTTP client's own certificate and its TLS settings against real servers: nginx that
// asks for a client certificate (it answers a missing or foreign one with a 400 after the
// handshake), openssl s_server that refuses them in the handshake (TLS 1.2) or right after it
// (TLS 1.3), a hashed CA folder, a CRL that revokes the server, and the cipher suites, groups
// and highest version the request report then shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "http/HttpReport.h"
#include "http/HttpTestPeers.h"
#include "http/SslHttpCli.h"
#include "support/TestPki.h"
#include "support/TlsPeers.h"

using namespace lp;
using namespace lp::test;

namespace {

// The client credentials as the command line names them.
struct Credentials {
    const char* name;
    TSslCertType type;
    std::string cert, key, pass;
};

std::vector<Credentials> AcceptedForms() {
    const std::string pass = TTestPki::EncPass;
    return {
        {"PEM certificate and key", TSslCertType::sslCertPEM, Pki().clientCert, Pki().clientKey, ""},
        {"encrypted PEM key", TSslCertType::sslCertPEM, Pki().clientCert, Pki().clientKeyEnc, pass},
        {"key in the certificate file", TSslCertType::sslCertPEM, Pki().clientCombined, "", ""},
        {"PKCS#12", TSslCertType::sslCertP12, Pki().clientP12, "", pass},
    };
}

// Both versions a client certificate is asked for in differently: in TLS 1.3 the server judges
// it after the client's handshake is done.
struct Version {
    const char* name;
    TSslMaxVersion max;
    const char* negotiated;
};
const Version Versions[] = {{"TLS 1.2", TSslMaxVersion::sslMaxVerTLS_V1_2, "TLSv1.2"},
                            {"TLS 1.3", TSslMaxVersion::sslMaxVerDefault, "TLSv1.3"}};

// One request with its own context and report.
struct CertGet {
    TSslContext ctx;
    TSslHttpCli cli;
    TStringStream body;
    TRequestReport report;
    std::vector<std::string> lines;

    CertGet() {
        ctx.SetSslCAFile(Pki().caCert);
        cli.SetSslContext(&ctx);
        cli.SetRequestVer("1.1");
        cli.SetRcvdStream(&body);
        report.OnLine = [this](const std::string& l) { lines.push_back(l); };
        report.Attach(cli);
    }
    ~CertGet() {
        report.Detach();
        cli.SetSslContext(nullptr);
    }
    void Use(const Credentials& c) {
        ctx.SetSslCertType(c.type);
        ctx.SetSslCertFile(c.cert);
        ctx.SetSslPrivKeyFile(c.key);
        ctx.SetSslPassPhrase(c.pass);
    }
    // The exception's text, empty on success.
    std::string Get(const std::string& url) {
        cli.SetURL(url);
        try {
            cli.Get();
        } catch (EHttpException& e) {
            return e.Message();
        }
        return {};
    }
    const TReportTls& Tls() const {
        static const TReportTls none;
        return report.Exchanges().empty() || !report.Exchanges().back().tls ? none
                                                                            : *report.Exchanges().back().tls;
    }
    bool Said(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string Lines() const {
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }
};

NginxPeer::Tls ServerTls(const std::string& chain = Pki().chain) {
    NginxPeer::Tls tls;
    tls.certChain = chain;
    tls.key = Pki().serverKey;
    return tls;
}

const std::string Requested = "* Client certificate: requested by the server, ";

} // namespace

TEST(SslClientCert, NginxAcceptsEveryFormInTls12And13) {
    NginxPeer nginx(NginxPeer::ClientCertConf(Pki().caCert), ServerTls());
    LP_REQUIRE_NGINX(nginx);
    for (const Version& v : Versions)
        for (const Credentials& c : AcceptedForms()) {
            SCOPED_TRACE(std::string(v.name) + ", " + c.name);
            CertGet g;
            g.ctx.SetSslMaxVersion(v.max);
            g.Use(c);
            ASSERT_EQ(g.Get(nginx.Url("/client-cert")), "");
            EXPECT_EQ(g.cli.StatusCode(), 200);
            EXPECT_EQ(g.body.DataString(), "SUCCESS CN=test-client\n");
            EXPECT_EQ(g.Tls().version, v.negotiated);
            EXPECT_TRUE(g.Tls().clientCertRequested);
            EXPECT_TRUE(g.Tls().clientCertSent);
            EXPECT_EQ(g.Tls().clientCertSubject, "CN=test-client");
            EXPECT_TRUE(g.Said(Requested + "sent CN=test-client")) << g.Lines();
            const std::string json = g.report.ToJson(-1);
            EXPECT_NE(json.find("\"clientCertRequested\":true,\"clientCertSent\":true,"
                                "\"clientCertSubject\":\"CN=test-client\""),
                      std::string::npos)
                << json;
        }
}

// nginx asks, takes what comes and answers a missing or foreign certificate with a 400 after
// the handshake: the report tells which it was.
TEST(SslClientCert, NginxAnswersAMissingOrForeignCertificateWith400) {
    NginxPeer nginx(NginxPeer::ClientCertConf(Pki().caCert), ServerTls());
    LP_REQUIRE_NGINX(nginx);
    const Credentials foreign = {"another CA's", TSslCertType::sslCertPEM, Pki().otherClientCert,
                                 Pki().otherClientKey, ""};
    for (const Version& v : Versions) {
        SCOPED_TRACE(v.name);
        {
            CertGet g;
            g.ctx.SetSslMaxVersion(v.max);
            ASSERT_EQ(g.Get(nginx.Url("/client-cert")), "Bad Request");
            EXPECT_EQ(g.cli.StatusCode(), 400);
            EXPECT_NE(g.body.DataString().find("No required SSL certificate was sent"), std::string::npos);
            EXPECT_TRUE(g.Tls().clientCertRequested);
            EXPECT_FALSE(g.Tls().clientCertSent);
            EXPECT_EQ(g.Tls().clientCertSubject, "");
            EXPECT_TRUE(g.Said(Requested + "none given")) << g.Lines();
        }
        {
            CertGet g;
            g.ctx.SetSslMaxVersion(v.max);
            g.Use(foreign);
            ASSERT_EQ(g.Get(nginx.Url("/client-cert")), "Bad Request");
            EXPECT_EQ(g.cli.StatusCode(), 400);
            EXPECT_NE(g.body.DataString().find("The SSL certificate error"), std::string::npos);
            EXPECT_TRUE(g.Tls().clientCertSent);
            EXPECT_TRUE(g.Said(Requested + "sent CN=other-client")) << g.Lines();
        }
    }
    // A server that does not ask gets nothing, and the report says the certificate stayed home.
    NginxPeer plain("", ServerTls());
    LP_REQUIRE_NGINX(plain);
    plain.WriteFile("a.txt", "plain\n");
    CertGet g;
    g.Use(AcceptedForms().front());
    ASSERT_EQ(g.Get(plain.Url("/a.txt")), "");
    EXPECT_FALSE(g.Tls().clientCertRequested);
    EXPECT_FALSE(g.Tls().clientCertSent);
    EXPECT_TRUE(g.Said("* Client certificate: not requested by the server, CN=test-client not sent"))
        << g.Lines();
}

// openssl s_server insists (-Verify) and refuses what its CA did not sign: in TLS 1.2 within
// the handshake, in TLS 1.3 with an alert that comes on the first read after it.
TEST(SslClientCert, ServerRefusalsAreTheRequestsReason) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const Credentials foreign = {"another CA's", TSslCertType::sslCertPEM, Pki().otherClientCert,
                                 Pki().otherClientKey, ""};
    struct Case {
        const char* flag;
        const char* name;
    };
    for (const Case& server : {Case{"-tls1_2", "TLS 1.2"}, Case{"-tls1_3", "TLS 1.3"}}) {
        SCOPED_TRACE(server.name);
        TempDir dir;
        SServer s;
        ASSERT_TRUE(
            s.Start(dir, "s_server", Pki().serverCert, Pki().serverKey,
                    {server.flag, "-Verify", "1", "-verify_return_error", "-CAfile", Pki().caCert, "-www"}))
            << s.Output();
        const std::string url = "https://localhost:" + s.PortText() + "/";
        {
            CertGet g;
            const std::string why =
                "SSL handshake failed: the server asked for a client certificate and none was given";
            EXPECT_EQ(g.Get(url), why);
            EXPECT_EQ(g.cli.ReasonPhrase(), why);
            EXPECT_EQ(g.report.Reason(), why);
            EXPECT_TRUE(g.Said(Requested + "none given")) << g.Lines();
        }
        {
            CertGet g;
            g.Use(foreign);
            const std::string why =
                "SSL handshake failed: the server refused the client certificate: tlsv1 alert unknown ca";
            EXPECT_EQ(g.Get(url), why);
            EXPECT_EQ(g.cli.ReasonPhrase(), why);
            EXPECT_TRUE(g.Said(Requested + "sent CN=other-client")) << g.Lines();
        }
        {
            CertGet g;
            g.Use(AcceptedForms().back());
            EXPECT_EQ(g.Get(url), "");
            EXPECT_EQ(g.cli.StatusCode(), 200);
            EXPECT_TRUE(g.Said(Requested + "sent CN=test-client")) << g.Lines();
        }
    }
}

TEST(SslTlsSettings, HashedCaFolderAndARevokingCrl) {
    NginxPeer nginx("", ServerTls());
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "checked\n");
    TempDir dir;
    WriteFile(dir.File("revoked-chain.pem"), ReadFile(Pki().revokedCert) + ReadFile(Pki().caCert));
    NginxPeer revoked("", ServerTls(dir.File("revoked-chain.pem")));
    LP_REQUIRE_NGINX(revoked);
    revoked.WriteFile("a.txt", "revoked\n");

    // A folder of CA files is looked up by subject hash: without the links nothing is found.
    std::filesystem::create_directories(dir.File("cas"));
    std::filesystem::copy_file(Pki().caCert, dir.File("cas/test-ca.pem"));
    {
        CertGet g;
        g.ctx.SetSslCAFile("");
        g.ctx.SetSslCAPath(dir.File("cas"));
        EXPECT_EQ(g.Get(nginx.Url("/a.txt")), "SSL handshake failed: self-signed certificate in certificate "
                                              "chain (depth 1, subject CN=LinkProbe "
                                              "Test Root CA)");
    }
    ASSERT_EQ(std::system(("openssl rehash '" + dir.File("cas") + "' >/dev/null 2>&1").c_str()), 0);
    {
        CertGet g;
        g.ctx.SetSslCAFile("");
        g.ctx.SetSslCAPath(dir.File("cas"));
        EXPECT_EQ(g.Get(nginx.Url("/a.txt")), "");
        EXPECT_EQ(g.body.DataString(), "checked\n");
    }

    // The CRL is consulted for the server's certificate once CRL checking is on.
    const struct {
        const NginxPeer& peer;
        std::string error;
    } cases[] = {{nginx, ""},
                 {revoked, "SSL handshake failed: certificate revoked (depth 0, subject CN=localhost)"}};
    for (const auto& c : cases) {
        CertGet g;
        g.ctx.SetSslCRLFile(Pki().revokingCrl);
        g.ctx.SetSslVerifyFlags({TSslVerifyFlag::sslX509_V_FLAG_CRL_CHECK});
        EXPECT_EQ(g.Get(c.peer.Url("/a.txt")), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(g.body.DataString(), "checked\n");
        }
    }
}

// Whatever this machine's OpenSSL prefers, the client offers only what it was given, and the
// report shows what was used.
TEST(SslTlsSettings, SuitesGroupsAndHighestVersionAsTheReportShowsThem) {
    NginxPeer nginx("", ServerTls());
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "x\n");
    struct Case {
        const char* name;
        std::string suites, groups, cipherList;
        TSslMaxVersion max;
        std::string version, cipher, group;
    };
    const Case cases[] = {
        {"X25519 only", "", "X25519", TSslContext::DefaultCipherList, TSslMaxVersion::sslMaxVerDefault,
         "TLSv1.3", "", "x25519"},
        {"one TLS 1.3 suite", "TLS_CHACHA20_POLY1305_SHA256", "", TSslContext::DefaultCipherList,
         TSslMaxVersion::sslMaxVerDefault, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", ""},
        // In TLS 1.2 the groups must also name the curve of the server's ECDSA key.
        {"TLS 1.2 at most, one cipher", "", "X25519:P-256", "ECDHE-ECDSA-AES128-GCM-SHA256",
         TSslMaxVersion::sslMaxVerTLS_V1_2, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "x25519"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertGet g;
        g.ctx.SetSslCipherSuites(c.suites);
        g.ctx.SetSslGroups(c.groups);
        g.ctx.SetSslCipherList(c.cipherList);
        g.ctx.SetSslMaxVersion(c.max);
        ASSERT_EQ(g.Get(nginx.Url("/a.txt")), "");
        EXPECT_EQ(g.Tls().version, c.version);
        if (!c.cipher.empty()) {
            EXPECT_EQ(g.Tls().cipher, c.cipher);
        }
        if (!c.group.empty()) {
            EXPECT_EQ(g.Tls().group, c.group);
        }
    }
    // A list OpenSSL refuses ends the request before the handshake, for that reason.
    CertGet g;
    g.ctx.SetSslCipherSuites("TLS_NO_SUCH_SUITE");
    EXPECT_EQ(
        g.Get(nginx.Url("/a.txt")),
        "Connection aborted on request: Error loading TLS 1.3 cipher suites \"TLS_NO_SUCH_SUITE\": no cipher "
        "match");
}
