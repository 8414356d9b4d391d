// The TLS layer of the socket against real peers: openssl s_server and nginx started by the tests
// on free loopback ports, with certificates made at run time. Each test groups the cases that
// one set of servers can serve, since every test runs in a process of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "SocketTestPeer.h"
#include "TlsPeerServers.h"
#include "socket/TSslWSocket.h"
#include "support/TestPki.h"

using namespace lp;
using namespace lp::test;

namespace {

// ---------------------------------------------------------------- helpers

// A deterministic byte stream, the same wherever it is made again.
class TPattern {
public:
    explicit TPattern(std::uint64_t seed = 0x9E3779B97F4A7C15ull) : s_(seed) {}
    void Fill(char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            s_ ^= s_ << 13;
            s_ ^= s_ >> 7;
            s_ ^= s_ << 17;
            std::memcpy(p + i, &s_, n - i < 8 ? n - i : 8);
        }
    }

private:
    std::uint64_t s_;
};

class TSha256 {
public:
    TSha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~TSha256() { EVP_MD_CTX_free(ctx_); }
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string Hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string FileSha256(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    TSha256 sha;
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        sha.Update(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    return sha.Hex();
}

// Writes size pattern bytes to file; returns their digest.
std::string WritePatternFile(const std::string& file, std::size_t size, std::uint64_t seed) {
    std::ofstream out(file, std::ios::binary);
    TPattern pattern(seed);
    TSha256 sha;
    std::vector<char> buf(1 << 20);
    for (std::size_t done = 0; done < size; done += buf.size()) {
        const std::size_t n = std::min(buf.size(), size - done);
        pattern.Fill(buf.data(), n);
        sha.Update(buf.data(), n);
        out.write(buf.data(), static_cast<std::streamsize>(n));
    }
    return sha.Hex();
}

TSslOptions OnlyVersion(TSslVersionMethod v) {
    TSslOptions o{TSslOption::sslOpt_NO_TLSv1, TSslOption::sslOpt_NO_TLSv1_1, TSslOption::sslOpt_NO_TLSv1_2,
                  TSslOption::sslOpt_NO_TLSv1_3};
    switch (v) {
    case TSslVersionMethod::sslTLS_V1:
        o -= TSslOption::sslOpt_NO_TLSv1;
        break;
    case TSslVersionMethod::sslTLS_V1_1:
        o -= TSslOption::sslOpt_NO_TLSv1_1;
        break;
    case TSslVersionMethod::sslTLS_V1_2:
        o -= TSslOption::sslOpt_NO_TLSv1_2;
        break;
    default:
        o -= TSslOption::sslOpt_NO_TLSv1_3;
        break;
    }
    return o;
}

// One TLS client socket with its own context and logger, and a record of what it saw.
struct TlsClient {
    TIcsLogger logger;
    TSslContext ctx;
    TSslWSocket sock;

    std::vector<std::string> order; // event names in order
    std::vector<std::string> log;   // logger lines
    int handshakes = 0;
    std::uint16_t handshakeErr = 0xFFFF;
    std::string handshakeMsg;
    std::string version;
    bool reused = false;
    std::vector<std::pair<int, int>> verified; // (ok as OpenSSL saw it, VerifyResult)
    int acceptAll = -1;                        // >= 0: the verify handler sets Ok to it
    int closed = 0;
    std::uint16_t closeErr = 0xFFFF;
    int shutdownComplete = 0;
    bool bidirectional = true;
    int shutdownErr = -1;
    int dataSent = 0;
    std::string received;
    std::function<void()> onConnected;
    std::function<void()> onData; // replaces the default reading

    TlsClient() {
        sock.SetSslContext(&ctx);
        ctx.SetSslCAFile(Pki().caCert);
        sock.OnSessionConnected = [this](TObject*, std::uint16_t e) {
            order.push_back("connected:" + std::to_string(e));
            if (onConnected) onConnected();
        };
        sock.OnSslVerifyPeer = [this](TObject*, int& ok, TX509Base* cert) {
            order.push_back("verify");
            verified.emplace_back(ok, cert->VerifyResult());
            if (acceptAll >= 0) ok = acceptAll;
        };
        sock.OnSslHandshakeDone = [this](TObject*, std::uint16_t e, TX509Base*, bool&) {
            order.push_back("handshake:" + std::to_string(e));
            ++handshakes;
            handshakeErr = e;
            handshakeMsg = sock.SslHandshakeRespMsg();
            version = sock.SslVersion();
            reused = sock.SslSessionReused();
        };
        sock.OnSslShutDownComplete = [this](TObject*, bool bidir, int e) {
            order.push_back("shutdown:" + std::to_string(e));
            ++shutdownComplete;
            bidirectional = bidir;
            shutdownErr = e;
        };
        sock.OnSessionClosed = [this](TObject*, std::uint16_t e) {
            order.push_back("closed:" + std::to_string(e));
            ++closed;
            closeErr = e;
        };
        sock.OnDataSent = [this](TObject*, std::uint16_t) { ++dataSent; };
        sock.OnDataAvailable = [this](TObject*, std::uint16_t) {
            if (onData) {
                onData();
                return;
            }
            char buf[65536];
            int n;
            while ((n = sock.Receive(buf, sizeof buf)) > 0)
                received.append(buf, static_cast<std::size_t>(n));
        };
    }
    void Log(TLogOptions options) {
        logger.SetLogOptions(options);
        logger.SetOnIcsLogEvent([this](TComponent*, TLogOption, const std::string& m) { log.push_back(m); });
        sock.SetIcsLogger(&logger);
    }
    // Connects with TLS and waits for the handshake's end (or the close); true on success.
    bool Connect(int port, const std::string& addr = "127.0.0.1") {
        sock.SetAddr(addr);
        sock.SetPort(std::to_string(port));
        sock.SetSslEnable(true);
        sock.Connect();
        PumpUntil([&] { return handshakes > 0 || closed > 0; }, 15000);
        return handshakes > 0 && handshakeErr == 0;
    }
    bool WaitClosed(int ms = 15000) {
        return PumpUntil([&] { return closed > 0; }, ms);
    }
    bool Has(const std::string& event) const {
        return std::find(order.begin(), order.end(), event) != order.end();
    }
    int Index(const std::string& event) const {
        auto it = std::find(order.begin(), order.end(), event);
        return it == order.end() ? -1 : static_cast<int>(it - order.begin());
    }
    bool LogHas(const std::string& text) const {
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

const char* const HttpGet = "GET / HTTP/1.0\r\n\r\n";
const char* const ReceivedCloseNotify = "<<< TLS 1.3, Alert [length 0002], warning close_notify";

std::string VersionText(TSslVersionMethod v) {
    switch (v) {
    case TSslVersionMethod::sslTLS_V1:
        return "TLSv1";
    case TSslVersionMethod::sslTLS_V1_1:
        return "TLSv1.1";
    case TSslVersionMethod::sslTLS_V1_2:
        return "TLSv1.2";
    default:
        return "TLSv1.3";
    }
}

} // namespace

// ---------------------------------------------------------------- protocol versions

// Each forced version, and sslBestVer narrowed to it with the NO_ options, connects to the
// server that allows only that version, names it in SslVersion, carries data, and fails
// against the other servers with a non-zero code before the close.
TEST(TCustomSslWSocket, ForcedVersionsAgainstSingleVersionServers) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    const std::vector<TSslVersionMethod> versions = {
        TSslVersionMethod::sslTLS_V1, TSslVersionMethod::sslTLS_V1_1, TSslVersionMethod::sslTLS_V1_2,
        TSslVersionMethod::sslTLS_V1_3};
    const std::vector<std::vector<std::string>> serverOptions = {
        {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"},
        {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
        {"-tls1_2"},
        {"-tls1_3"}};
    std::vector<std::unique_ptr<SServer>> servers;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        servers.push_back(std::make_unique<SServer>());
        std::vector<std::string> opts = serverOptions[i];
        opts.push_back("-www");
        ASSERT_TRUE(servers[i]->Start(dir, "v" + std::to_string(i), pki.serverCert, pki.serverKey, opts))
            << servers[i]->Output();
    }
    for (bool viaOptions : {false, true}) {
        for (std::size_t c = 0; c < versions.size(); ++c) {
            for (std::size_t s = 0; s < versions.size(); ++s) {
                SCOPED_TRACE((viaOptions ? "sslBestVer narrowed to " : "forced ") + VersionText(versions[c]) +
                             " against a " + VersionText(versions[s]) + " server");
                TlsClient client;
                if (viaOptions) {
                    client.ctx.SetSslVersionMethod(TSslVersionMethod::sslBestVer);
                    client.ctx.SetSslOptions(OnlyVersion(versions[c]));
                } else {
                    client.ctx.SetSslVersionMethod(versions[c]);
                }
                const bool ok = client.Connect(servers[s]->Port());
                if (c == s) {
                    ASSERT_TRUE(ok) << client.handshakeMsg;
                    EXPECT_EQ(client.version, VersionText(versions[c]));
                    EXPECT_EQ(client.sock.SslState(), TSslState::sslStateEstablished);
                    client.sock.SendStr(HttpGet);
                    ASSERT_TRUE(client.WaitClosed());
                    EXPECT_EQ(client.received.rfind("HTTP/1.0 200 ok", 0), 0u)
                        << client.received.substr(0, 200);
                    EXPECT_EQ(client.closeErr, 0);
                } else {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(client.handshakes, 1);
                    EXPECT_NE(client.handshakeErr, 0);
                    EXPECT_FALSE(client.handshakeMsg.empty());
                    ASSERT_TRUE(client.WaitClosed());
                    EXPECT_LT(client.Index("handshake:" + std::to_string(client.handshakeErr)),
                              client.Index("closed:" + std::to_string(client.closeErr)));
                }
                EXPECT_FALSE(client.sock.SslEnable()); // every end of a connection switches TLS off
                EXPECT_EQ(client.sock.SslVersion(), "Unknown");
            }
        }
    }
}

// ---------------------------------------------------------------- verification

// With the default context and the test CA, a good certificate passes with every check Ok; each
// bad one reaches OnSslVerifyPeer with Ok 0 and its own error and fails the handshake, unless
// the handler accepts it; SslVerifyPeer false accepts all without asking. The expected host is
// SslExpectedHost, else SslServerName, else Addr (an address literal is matched to IP names).
TEST(TCustomSslWSocket, PeerVerification) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    struct TServerRow {
        const char* name;
        std::string cert;
        std::string key;
    };
    const std::vector<TServerRow> serverRows = {
        {"good", pki.serverCert, pki.serverKey},           {"expired", pki.expiredCert, pki.serverKey},
        {"notyet", pki.notYetCert, pki.serverKey},         {"wronghost", pki.wrongHostCert, pki.serverKey},
        {"selfsigned", pki.selfSignedCert, pki.serverKey}, {"unknownca", pki.unknownCaCert, pki.serverKey},
        {"ipcert", pki.ipCert, pki.dir + "/ip.key"},
    };
    std::map<std::string, std::unique_ptr<SServer>> servers;
    for (const TServerRow& row : serverRows) {
        auto server = std::make_unique<SServer>();
        ASSERT_TRUE(server->Start(dir, row.name, row.cert, row.key, {"-www"})) << server->Output();
        servers[row.name] = std::move(server);
    }

    struct TCase {
        const char* server;
        const char* serverName;   // SslServerName
        const char* expectedHost; // SslExpectedHost
        int verifyError;          // 0: passes; else the error some certificate shows with Ok 0
        const char* reason;       // SslHandshakeFailReason of the refused handshake
    };
    const std::vector<TCase> cases = {
        {"good", "localhost", "", 0, ""},
        {"expired", "localhost", "", X509_V_ERR_CERT_HAS_EXPIRED,
         "certificate has expired (depth 0, subject CN=localhost)"},
        {"notyet", "localhost", "", X509_V_ERR_CERT_NOT_YET_VALID,
         "certificate is not yet valid (depth 0, subject CN=localhost)"},
        {"wronghost", "localhost", "", X509_V_ERR_HOSTNAME_MISMATCH,
         "host name mismatch: the certificate is for wrong.example.invalid, not localhost"},
        {"selfsigned", "localhost", "", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "self-signed certificate (depth 0, subject CN=localhost)"},
        {"unknownca", "localhost", "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "unable to get local issuer certificate (depth 0, subject CN=localhost)"},
        // The expected host goes before the server name.
        {"wronghost", "localhost", "wrong.example.invalid", 0, ""},
        {"good", "localhost", "other.example.test", X509_V_ERR_HOSTNAME_MISMATCH,
         "host name mismatch: the certificate is for localhost, 127.0.0.1, ::1, not other.example.test"},
        // No names: the address literal in Addr is matched to the IP names.
        {"good", "", "", 0, ""},
        {"ipcert", "", "", 0, ""},
        {"wronghost", "", "", X509_V_ERR_IP_ADDRESS_MISMATCH,
         "host name mismatch: the certificate is for wrong.example.invalid, not 127.0.0.1"},
        {"ipcert", "localhost", "", X509_V_ERR_HOSTNAME_MISMATCH,
         "host name mismatch: the certificate is for ipcert, 127.0.0.1, not localhost"},
    };
    for (const TCase& tc : cases) {
        for (int mode = 0; mode < 3; ++mode) { // 0: handler keeps Ok, 1: handler accepts, 2: no verification
            if (tc.verifyError == 0 && mode > 0) continue;
            SCOPED_TRACE(std::string(tc.server) + " name=" + tc.serverName + " expected=" + tc.expectedHost +
                         " mode=" + std::to_string(mode));
            TlsClient client;
            client.sock.SetSslServerName(tc.serverName);
            client.sock.SetSslExpectedHost(tc.expectedHost);
            if (mode == 1) client.acceptAll = 1;
            if (mode == 2) client.ctx.SetSslVerifyPeer(false);
            const bool ok = client.Connect(servers[tc.server]->Port());
            if (mode == 2) {
                EXPECT_TRUE(ok) << client.handshakeMsg;
                EXPECT_TRUE(client.verified.empty());
                // Kept though nothing was checked.
                ASSERT_NE(client.sock.SslPeerCert()->X509Handle(), nullptr);
                EXPECT_EQ(client.sock.SslPeerCert()->SubjectOneLine(),
                          tc.server == std::string("ipcert") ? "/CN=ipcert" : "/CN=localhost");
                EXPECT_EQ(client.sock.SslHandshakeFailReason(), "");
            } else if (tc.verifyError == 0) {
                EXPECT_TRUE(ok) << client.handshakeMsg;
                ASSERT_FALSE(client.verified.empty());
                for (const auto& [okSeen, result] : client.verified)
                    EXPECT_EQ(okSeen, 1) << "verify result " << result;
                ASSERT_NE(client.sock.SslPeerCert()->X509Handle(), nullptr);
                EXPECT_EQ(client.sock.SslPeerCert()->VerifyResult(), 0);
                EXPECT_EQ(client.sock.SslPeerCert()->VerifyDepth(), 0);
            } else {
                bool seen = false;
                for (const auto& [okSeen, result] : client.verified)
                    seen = seen || (okSeen == 0 && result == tc.verifyError);
                EXPECT_TRUE(seen) << "no Ok 0 with error " << tc.verifyError;
                EXPECT_LT(client.Index("verify"),
                          client.Index("handshake:" + std::to_string(client.handshakeErr)));
                if (mode == 0) {
                    EXPECT_FALSE(ok);
                    EXPECT_NE(client.handshakeErr, 0);
                    EXPECT_FALSE(client.handshakeMsg.empty());
                    EXPECT_EQ(client.sock.SslHandshakeFailReason(), tc.reason);
                } else {
                    EXPECT_TRUE(ok) << client.handshakeMsg;
                    ASSERT_NE(client.sock.SslPeerCert()->X509Handle(), nullptr);
                    EXPECT_NE(client.sock.SslPeerCert()->FirstVerifyResult(), 0);
                }
            }
            client.sock.Close();
            EXPECT_TRUE(client.WaitClosed());
        }
    }
}

// ---------------------------------------------------------------- SNI, client certificates, sessions

TEST(TCustomSslWSocket, ServerNameClientCertificateAndSessionReuse) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const TTestPki& pki = Pki();
    TempDir dir;

    // SNI: the server answers "localhost" with the good certificate and anything else with one
    // for another host, so only a name that reached it passes the host check.
    SServer sni;
    ASSERT_TRUE(sni.Start(
        dir, "sni", pki.wrongHostCert, pki.serverKey,
        {"-www", "-msg", "-servername", "localhost", "-cert2", pki.serverCert, "-key2", pki.serverKey}))
        << sni.Output();
    {
        TlsClient client;
        client.sock.SetSslServerName("localhost");
        ASSERT_TRUE(client.Connect(sni.Port())) << client.handshakeMsg;
        EXPECT_TRUE(sni.WaitForOutput("Hostname in TLS extension: \"localhost\""));
        client.sock.SendStr(HttpGet);
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        // The expected host is checked but never sent.
        TlsClient client;
        client.sock.SetSslExpectedHost("localhost");
        EXPECT_FALSE(client.Connect(sni.Port()));
        EXPECT_NE(client.handshakeErr, 0);
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(CountOf(sni.Output(), "Hostname in TLS extension"), 1);
    }

    // A client certificate that the server requires comes from OnSslCliCertRequest.
    SServer certServer;
    ASSERT_TRUE(certServer.Start(dir, "clientcert", pki.serverCert, pki.serverKey,
                                 {"-www", "-Verify", "1", "-verify_return_error", "-CAfile", pki.caCert}))
        << certServer.Output();
    TX509Base clientCert;
    {
        TX509Ptr cert = ReadCert(pki.clientCert);
        TEvpPkeyPtr key = ReadKey(pki.clientKey);
        clientCert.SetX509(cert.get());
        clientCert.SetPrivateKey(key.get());
    }
    for (TSslVersionMethod v : {TSslVersionMethod::sslTLS_V1_2, TSslVersionMethod::sslTLS_V1_3}) {
        SCOPED_TRACE(VersionText(v));
        TlsClient client;
        client.ctx.SetSslVersionMethod(v);
        int asked = 0;
        client.sock.OnSslCliCertRequest = [&](TObject*, TX509Base*& cert) {
            ++asked;
            cert = &clientCert;
        };
        ASSERT_TRUE(client.Connect(certServer.Port())) << client.handshakeMsg;
        EXPECT_EQ(asked, 1);
        client.sock.SendStr(HttpGet);
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.received.rfind("HTTP/1.0 200 ok", 0), 0u) << client.received.substr(0, 200);
        EXPECT_NE(client.received.find("test-client"), std::string::npos);
    }
    {
        // Without a certificate a TLS 1.2 server refuses the handshake.
        TlsClient client;
        client.ctx.SetSslVersionMethod(TSslVersionMethod::sslTLS_V1_2);
        EXPECT_FALSE(client.Connect(certServer.Port()));
        EXPECT_NE(client.handshakeErr, 0);
        EXPECT_TRUE(client.WaitClosed());
    }

    // A session kept from OnSslCliNewSession and handed back by OnSslCliGetSession is resumed.
    SServer sessions;
    ASSERT_TRUE(sessions.Start(dir, "sessions", pki.serverCert, pki.serverKey, {"-www", "-tls1_2"}))
        << sessions.Output();
    SSL_SESSION* kept = nullptr;
    {
        TlsClient client;
        int newSessions = 0;
        client.sock.OnSslCliNewSession = [&](TObject*, SSL_SESSION* session, bool wasReused,
                                             bool& incRefCount) {
            ++newSessions;
            EXPECT_FALSE(wasReused);
            kept = session;
            incRefCount = true; // the reference is ours now
        };
        ASSERT_TRUE(client.Connect(sessions.Port())) << client.handshakeMsg;
        EXPECT_FALSE(client.reused);
        EXPECT_EQ(newSessions, 1);
        EXPECT_LT(client.Index("handshake:0"), static_cast<int>(client.order.size()));
        client.sock.SendStr(HttpGet);
        EXPECT_TRUE(client.WaitClosed());
    }
    ASSERT_NE(kept, nullptr);
    {
        TlsClient client;
        client.Log({TLogOption::loDestEvent, TLogOption::loSslInfo});
        bool reusedInNew = false;
        client.sock.OnSslCliGetSession = [&](TObject*, SSL_SESSION*& session, bool& freeSession) {
            session = kept;
            freeSession = true; // the socket releases our reference
        };
        client.sock.OnSslCliNewSession = [&](TObject*, SSL_SESSION*, bool wasReused, bool&) {
            reusedInNew = wasReused;
        };
        ASSERT_TRUE(client.Connect(sessions.Port())) << client.handshakeMsg;
        EXPECT_TRUE(client.reused);
        EXPECT_TRUE(reusedInNew);
        EXPECT_TRUE(client.LogHas(" Reuse session ["));
        EXPECT_TRUE(client.LogHas("session reused=True"));
        client.sock.SendStr(HttpGet);
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        TlsClient client; // nothing supplied: a full handshake
        ASSERT_TRUE(client.Connect(sessions.Port()));
        EXPECT_FALSE(client.reused);
        client.sock.Close();
        EXPECT_TRUE(client.WaitClosed());
    }
}

// ---------------------------------------------------------------- shutdown and close

// Against s_server -www -msg, which logs every close_notify it receives and sends its own after
// the page: data sent before the handshake goes out after it; the peer's close_notify is
// answered; Close sends close_notify and delivers decrypted data first; Abort sends none.
TEST(TCustomSslWSocket, ShutdownAndClose) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    SServer server;
    ASSERT_TRUE(server.Start(dir, "close", pki.serverCert, pki.serverKey, {"-www", "-msg"}))
        << server.Output();
    auto closeNotifies = [&] { return CountOf(server.Output(), ReceivedCloseNotify); };
    auto waitCloseNotifies = [&](int n) {
        return PumpUntil([&] { return closeNotifies() >= n; }, 10000) && closeNotifies() == n;
    };

    std::string page;
    {
        SCOPED_TRACE("request sent from OnSessionConnected, before the handshake");
        TlsClient client;
        client.Log({TLogOption::loDestEvent, TLogOption::loSslInfo, TLogOption::loSslErr});
        client.onConnected = [&] { EXPECT_EQ(client.sock.SendStr(HttpGet), 18); };
        ASSERT_TRUE(client.Connect(server.Port())) << client.handshakeMsg;
        ASSERT_TRUE(client.WaitClosed());
        page = client.received;
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
        EXPECT_NE(page.find("</BODY></HTML>"), std::string::npos);
        EXPECT_GT(page.size(), 4096u);
        // The server's close_notify came after the page: ours answered it.
        EXPECT_TRUE(waitCloseNotifies(1));
        EXPECT_EQ(client.shutdownComplete, 1);
        EXPECT_FALSE(client.bidirectional);
        EXPECT_EQ(client.shutdownErr, 0);
        EXPECT_EQ(client.closeErr, 0);
        EXPECT_EQ(client.dataSent, 1);
        const std::vector<std::string> expected = {"connected:0", "verify", "handshake:0", "shutdown:0",
                                                   "closed:0"};
        std::vector<std::string> seen;
        for (const std::string& e : client.order)
            if (std::find(expected.begin(), expected.end(), e) != expected.end() &&
                (seen.empty() || seen.back() != e))
                seen.push_back(e);
        EXPECT_EQ(seen, expected);

        // The log lines of the layer, with the socket's identity and the BIO trace counter.
        const std::string id = IcsPtrIdentity(static_cast<TCustomWSocket*>(&client.sock));
        for (const char* text : {" StartSslHandshake ", " InitSSLConnection ", " ICB> SSL_connect: ",
                                 " ICB> SSL_CB_HANDSHAKE_START", " ICB> SSL_CB_HANDSHAKE_DONE, Error ok",
                                 " TriggerEvent sslFdRead ", " SslAsyncSelect ",
                                 " TCustomSslWSocket.Do_FD_READ ", " PutDataInSslBuffer ", " SslTryToSend ",
                                 " TriggerSslShutDownComplete(0) ", " ResetSslSession ", " FCloseInvoked=0 "})
            EXPECT_TRUE(client.LogHas(id + text)) << text;
        EXPECT_TRUE(client.LogHas("VCB> VerifyPeer: Subject = /CN=localhost"));
        EXPECT_TRUE(client.LogHas("TriggerSslVerifyPeer"));
        EXPECT_TRUE(client.LogHas(id + " SslHandshakeDone(0) "));
        EXPECT_TRUE(client.LogHas(". Secure connection with TLSv1.3, cipher TLS_"));
        EXPECT_TRUE(client.LogHas("session reused=False"));
        int last = 0;
        int traced = 0;
        for (const std::string& l : client.log) {
            if (l.find(id + " BIO_") != 0 && l.find(id + " Winsock recv(") != 0) continue;
            const std::size_t open = l.rfind("   [");
            ASSERT_NE(open, std::string::npos) << l;
            const int n = std::stoi(l.substr(open + 4));
            EXPECT_GT(n, last) << l;
            last = n;
            ++traced;
        }
        EXPECT_GT(traced, 10);
    }
    {
        SCOPED_TRACE("Close right after the handshake");
        TlsClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << client.handshakeMsg;
        client.sock.Close();
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_TRUE(waitCloseNotifies(2));
        EXPECT_EQ(client.shutdownComplete, 1);
        EXPECT_FALSE(client.bidirectional);
        EXPECT_LT(client.Index("shutdown:0"), client.Index("closed:0"));
    }
    {
        SCOPED_TRACE("Abort sends no close_notify");
        TlsClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << client.handshakeMsg;
        client.sock.Abort();
        EXPECT_EQ(client.closed, 1);
        EXPECT_EQ(client.shutdownComplete, 0);
        EXPECT_FALSE(client.sock.SslEnable());
        EXPECT_EQ(client.sock.Ssl(), nullptr);
        // The server serves connections one after the other: once the next one's close_notify
        // shows, the aborted one is over, and it added none.
        TlsClient next;
        ASSERT_TRUE(next.Connect(server.Port())) << next.handshakeMsg;
        next.sock.Close();
        ASSERT_TRUE(next.WaitClosed());
        EXPECT_TRUE(waitCloseNotifies(3));
        EXPECT_EQ(client.shutdownComplete, 0);
    }
    {
        SCOPED_TRACE("Close while decrypted data waits");
        TlsClient client;
        client.Log({TLogOption::loDestEvent, TLogOption::loSslInfo, TLogOption::loSslErr});
        bool closing = false;
        int afterClose = 0;
        client.onData = [&] {
            char buf[65536];
            if (!closing) {
                // Take one byte, leave the rest of the record waiting, and close.
                ASSERT_EQ(client.sock.Receive(buf, 1), 1);
                client.received.append(buf, 1);
                closing = true;
                client.sock.Close();
                EXPECT_GT(client.sock.GetRcvdCount(), 0);
                return;
            }
            ++afterClose;
            int n;
            while ((n = client.sock.Receive(buf, sizeof buf)) > 0)
                client.received.append(buf, static_cast<std::size_t>(n));
        };
        ASSERT_TRUE(client.Connect(server.Port())) << client.handshakeMsg;
        client.sock.SendStr(HttpGet);
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_GT(afterClose, 0);
        EXPECT_GT(client.received.size(), 1u);
        EXPECT_EQ(client.received.rfind("HTTP/1.0 200 ok", 0), 0u);
        // The server may still be writing the page and miss it, so our own log shows the
        // close_notify go out (the peer's view of it is shown above).
        EXPECT_TRUE(client.LogHas(" ICB> SSL3 alert write warning close notify"));
        EXPECT_EQ(client.shutdownComplete, 1);
        EXPECT_LT(client.Index("shutdown:0"), client.Index("closed:0"));
    }
}

// s_server reads the request line, answers, sends close_notify and shuts its side while
// most of what we sent is unread and a write of ours waits for room: the answer is read and
// the connection ends (the server drains for a moment, then resets).
TEST(TCustomSslWSocket, ServerAnswersAndClosesWhileOurWriteIsPending) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    SServer server;
    ASSERT_TRUE(server.Start(dir, "close", pki.serverCert, pki.serverKey, {"-www", "-msg"}))
        << server.Output();
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.Port())) << client.handshakeMsg;
    client.sock.SendStr(std::string(HttpGet) + std::string(8 << 20, 'x'));
    ASSERT_TRUE(client.WaitClosed(30000));
    EXPECT_EQ(client.received.rfind("HTTP/1.0 200 ok", 0), 0u) << client.received.substr(0, 200);
}

// The answer arrives while a write of ours waits for room (the server reads our body only
// after it has answered): it is read while the write waits, on a connection that stays
// open. With a 16 MiB answer both directions outgrow the kernel's buffers, so the server
// can only finish its answer (and go on to read) if we read while our write is pending.
TEST(TCustomSslWSocket, AnswerThatArrivesWhileOurWriteIsPendingIsRead) {
    constexpr const char* Python = "/usr/bin/python3";
    LP_REQUIRE_PROGRAM(Python);
    const TTestPki& pki = Pki();
    constexpr int BodyBytes = 16 << 20;
    for (int replyBytes : {32768, 16 << 20}) {
        SCOPED_TRACE("an answer of " + std::to_string(replyBytes) + " bytes");
        TempDir dir;
        PeerProcess peer;
        ASSERT_TRUE(
            peer.Start({Python, SocketTestDir() + "/peers/tls_answer_first_peer.py", "--cert", pki.serverCert,
                        "--key", pki.serverKey, "--reply-bytes", std::to_string(replyBytes)},
                       dir.File("peer.err"), true));
        const std::string ready = peer.ReadLine(10000);
        ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready << ReadFile(dir.File("peer.err"));

        TlsClient client;
        ASSERT_TRUE(client.Connect(std::stoi(ready.substr(6)))) << client.handshakeMsg;
        client.sock.SendStr("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(BodyBytes) + "\r\n\r\n" +
                            std::string(BodyBytes, 'x'));
        std::string expected =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(replyBytes) + "\r\n\r\n";
        for (int i = 0; i < replyBytes; ++i)
            expected += static_cast<char>(i % 251);
        EXPECT_TRUE(PumpUntil([&] { return client.received.size() >= expected.size(); }, 30000))
            << client.received.size();
        EXPECT_TRUE(client.received == expected);
        EXPECT_EQ(client.closed, 0);
        // The peer reports the body once the last byte has left here.
        EXPECT_TRUE(PumpUntil([&] { return client.dataSent > 0; }, 30000));
        EXPECT_EQ(peer.ReadLine(10000), "BODY " + std::to_string(BodyBytes));
        client.sock.Close();
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.closeErr, 0);
    }
}

// Many small records and the peer's close arrive together: one recv takes in far more than
// the pair holds, and the close is seen while received records still wait their turn. Every
// byte must come out in order before OnSessionClosed, also for an application that reads a
// little at a time.
TEST(TCustomSslWSocket, BurstOfSmallRecordsThenTheCloseIsReadToTheEnd) {
    constexpr const char* Python = "/usr/bin/python3";
    LP_REQUIRE_PROGRAM(Python);
    const TTestPki& pki = Pki();
    for (int perEvent : {65536, 100}) {
        SCOPED_TRACE("the application takes at most " + std::to_string(perEvent) + " bytes per event");
        TempDir dir;
        PeerProcess peer;
        ASSERT_TRUE(peer.Start({Python, SocketTestDir() + "/peers/tls_burst_peer.py", "--cert",
                                pki.serverCert, "--key", pki.serverKey, "--records", "2000"},
                               dir.File("peer.err"), true));
        const std::string ready = peer.ReadLine(10000);
        ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready << ReadFile(dir.File("peer.err"));

        TlsClient client;
        std::string closedAt;
        client.onData = [&] {
            char buf[65536];
            const int n = client.sock.Receive(buf, perEvent);
            if (n > 0) client.received.append(buf, static_cast<std::size_t>(n));
        };
        client.sock.OnSessionClosed = [&](TObject*, std::uint16_t e) {
            closedAt = std::to_string(client.received.size());
            ++client.closed;
            client.closeErr = e;
        };
        ASSERT_TRUE(client.Connect(std::stoi(ready.substr(6)))) << client.handshakeMsg;
        ASSERT_TRUE(client.WaitClosed());
        const std::string sent = peer.ReadLine(10000);
        ASSERT_EQ(sent.rfind("SENT ", 0), 0u) << sent << ReadFile(dir.File("peer.err"));
        const std::size_t total = std::stoul(sent.substr(5));
        std::string expected(total, '\0');
        for (std::size_t k = 0; k < total; ++k)
            expected[k] = static_cast<char>(k % 251);
        EXPECT_EQ(client.received.size(), total);
        EXPECT_TRUE(client.received == expected);
        EXPECT_EQ(closedAt, std::to_string(total)); // nothing came after OnSessionClosed
        EXPECT_EQ(client.closed, 1);
    }
}

// The same burst through a bandwidth limit: the reader takes all it can in each event, so
// reception pauses with decrypted records still held by TLS (and later with the close
// already seen); every resume must offer them again, or the transfer stalls.
TEST(TCustomSslWSocket, ThrottledBurstIsReadToTheEnd) {
    constexpr const char* Python = "/usr/bin/python3";
    LP_REQUIRE_PROGRAM(Python);
    const TTestPki& pki = Pki();
    // The peer's 2000 records hold 300900 bytes; periods of 500 ms.
    struct Row {
        std::uint32_t limit;
        int pauses;    // at least
        bool onePiece; // one Receive per event (as the HTTP client reads)
    } rows[] = {
        {200000, 3, false}, // 100000 bytes per period
        // One pause with the last 100 bytes already taken in by TLS, the close behind
        // them: only the resume can offer them.
        {601600, 1, false},
        {601600, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.limit) + (r.onePiece ? ", one read per event" : ""));
        const std::size_t cap = r.limit / 2;
        TempDir dir;
        PeerProcess peer;
        ASSERT_TRUE(peer.Start({Python, SocketTestDir() + "/peers/tls_burst_peer.py", "--cert", pki.serverCert,
                                "--key", pki.serverKey, "--records", "2000"},
                               dir.File("peer.err"), true));
        const std::string ready = peer.ReadLine(10000);
        ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready << ReadFile(dir.File("peer.err"));

        TlsClient client;
        client.Log({TLogOption::loDestEvent, TLogOption::loWsockInfo});
        client.sock.SetBandwidthLimit(r.limit);
        client.sock.SetBandwidthSampling(500);
        std::size_t most = 0, period = 0, logged = 0;
        std::string closedAt;
        client.onData = [&] {
            for (; logged < client.log.size(); ++logged)
                if (client.log[logged].find(" Bandwidth Resume ") != std::string::npos) period = 0;
            char buf[65536];
            int n;
            while ((n = client.sock.Receive(buf, sizeof buf)) > 0) {
                client.received.append(buf, static_cast<std::size_t>(n));
                period += static_cast<std::size_t>(n);
                most = std::max(most, period);
                if (r.onePiece) break;
            }
        };
        client.sock.OnSessionClosed = [&](TObject*, std::uint16_t e) {
            closedAt = std::to_string(client.received.size());
            ++client.closed;
            client.closeErr = e;
        };
        ASSERT_TRUE(client.Connect(std::stoi(ready.substr(6)))) << client.handshakeMsg;
        ASSERT_TRUE(client.WaitClosed()) << client.received.size();
        const std::string sent = peer.ReadLine(10000);
        ASSERT_EQ(sent.rfind("SENT ", 0), 0u) << sent << ReadFile(dir.File("peer.err"));
        const std::size_t total = std::stoul(sent.substr(5));
        std::string expected(total, '\0');
        for (std::size_t k = 0; k < total; ++k)
            expected[k] = static_cast<char>(k % 251);
        EXPECT_TRUE(client.received == expected) << client.received.size() << " of " << total;
        EXPECT_EQ(closedAt, std::to_string(total));
        EXPECT_EQ(client.closed, 1);
        EXPECT_LE(most, cap);
        std::string log;
        for (const auto& line : client.log)
            log += line + "\n";
        EXPECT_GE(CountOf(log, " Bandwidth Paused on receive "), r.pauses) << log;
        EXPECT_GE(CountOf(log, " Bandwidth Resume "), r.pauses);
        EXPECT_EQ(CountOf(log, " Bandwidth ON "), 1);
        EXPECT_EQ(CountOf(log, " Bandwidth OFF "), 1);
    }
}

// ---------------------------------------------------------------- failures and bulk data (nginx)

TEST(TCustomSslWSocket, HandshakeFailuresAndBulkData) {
    LP_REQUIRE_PROGRAM(NginxProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(dir, pki.chain, pki.serverKey)) << nginx.ErrorLog();

    {
        SCOPED_TRACE("TLS against the plain HTTP port");
        TlsClient client;
        EXPECT_FALSE(client.Connect(nginx.Port()));
        EXPECT_TRUE(client.handshakeErr == 267 || client.handshakeErr == 252) << client.handshakeErr;
        EXPECT_EQ(client.handshakeMsg,
                  client.handshakeErr == 267 ? "Error, wrong SSL version" : "Error, unknown SSL protocol");
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_LT(client.Index("handshake:" + std::to_string(client.handshakeErr)),
                  client.Index("closed:" + std::to_string(client.closeErr)));
    }
    {
        SCOPED_TRACE("the peer closes the TCP connection during the handshake");
        ScriptedPeer peer;
        TlsClient client;
        client.sock.SetAddr("127.0.0.1");
        client.sock.SetPort(peer.Port());
        client.sock.SetSslEnable(true);
        client.sock.Connect();
        ASSERT_TRUE(peer.Accept());
        EXPECT_FALSE(peer.Read(5).empty()); // the client hello's record header
        peer.CloseConn();
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.handshakes, 1);
        EXPECT_EQ(client.handshakeErr, 1);
        EXPECT_EQ(client.handshakeMsg, "Error, connection closed unexpectedly");
        EXPECT_LT(client.Index("handshake:1"), client.Index("closed:" + std::to_string(client.closeErr)));
        EXPECT_EQ(client.shutdownComplete, 0);
    }

    constexpr std::size_t Big = 256u << 20;
    const std::string bigDigest = WritePatternFile(nginx.WwwFile("big.bin"), Big, 1);
    for (TSslVersionMethod v : {TSslVersionMethod::sslTLS_V1_3, TSslVersionMethod::sslTLS_V1_2}) {
        SCOPED_TRACE("256 MiB download over " + VersionText(v));
        TlsClient client;
        client.ctx.SetSslVersionMethod(v);
        TSha256 sha;
        std::string header;
        std::size_t body = 0;
        int events = 0;
        client.onData = [&] {
            ++events;
            static char buf[65536];
            int n;
            while ((n = client.sock.Receive(buf, sizeof buf)) > 0) {
                const char* p = buf;
                std::size_t len = static_cast<std::size_t>(n);
                if (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
                    std::size_t i = 0;
                    while (i < len &&
                           (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0))
                        header += p[i++];
                    p += i;
                    len -= i;
                }
                sha.Update(p, len);
                body += len;
            }
        };
        ASSERT_TRUE(client.Connect(nginx.TlsPort())) << client.handshakeMsg;
        EXPECT_EQ(client.version, VersionText(v));
        client.sock.SendStr("GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(client.WaitClosed(600000)) << body;
        EXPECT_EQ(header.rfind("HTTP/1.1 200 OK", 0), 0u) << header;
        EXPECT_EQ(body, Big);
        EXPECT_EQ(sha.Hex(), bigDigest);
        EXPECT_GT(events, 1000);
        EXPECT_EQ(client.closeErr, 0);
    }

    {
        SCOPED_TRACE("100 kB in one Send: one OnDataSent after the last byte");
        TlsClient client;
        ASSERT_TRUE(client.Connect(nginx.TlsPort())) << client.handshakeMsg;
        std::string body(100000, '\0');
        TPattern(2).Fill(body.data(), body.size());
        const std::string request =
            "POST /upload HTTP/1.0\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        EXPECT_EQ(client.sock.SendStr(request), static_cast<int>(request.size()));
        ASSERT_TRUE(client.WaitClosed(60000));
        EXPECT_EQ(client.dataSent, 1);
        EXPECT_NE(client.received.find("stored"), std::string::npos) << client.received;
        const std::vector<std::string> stored = nginx.StoredBodies();
        ASSERT_EQ(stored.size(), 1u);
        TSha256 sha;
        sha.Update(body.data(), body.size());
        EXPECT_EQ(FileSha256(stored[0]), sha.Hex());
    }
    {
        SCOPED_TRACE("256 MiB upload, sent in blocks from OnDataSent");
        TlsClient client;
        ASSERT_TRUE(client.Connect(nginx.TlsPort())) << client.handshakeMsg;
        TPattern pattern(3);
        TSha256 sha;
        std::size_t sent = 0;
        std::vector<char> block(1 << 16);
        client.sock.OnDataSent = [&](TObject*, std::uint16_t) {
            ++client.dataSent;
            if (sent >= Big) return;
            const std::size_t n = std::min(block.size(), Big - sent);
            pattern.Fill(block.data(), n);
            sha.Update(block.data(), n);
            sent += n;
            client.sock.Send(block.data(), static_cast<int>(n));
        };
        client.sock.SendStr("POST /upload HTTP/1.0\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(Big) + "\r\n\r\n");
        ASSERT_TRUE(client.WaitClosed(600000)) << sent;
        EXPECT_EQ(sent, Big);
        EXPECT_NE(client.received.find("stored"), std::string::npos) << client.received;
        const std::vector<std::string> stored = nginx.StoredBodies();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(FileSha256(stored[1]), sha.Hex());
    }
}

// The sizes of the data path are performance settings: with odd small ones (records split
// across the pair, the pair's ring wrapping under in-place sends and reads), the old ones
// and the defaults, the same bytes go both ways, each in one OnDataSent, with and without
// the trace (which moves the bytes through copies instead).
TEST(TCustomSslWSocket, DataPathSizesChangeNoByte) {
    LP_REQUIRE_PROGRAM(NginxProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(dir, pki.chain, pki.serverKey)) << nginx.ErrorLog();
    constexpr std::size_t Size = 3u << 20;
    const std::string digest = WritePatternFile(nginx.WwwFile("mid.bin"), Size, 4);
    struct Row {
        int pair, recv, block; // 0: the default
        bool traced;
    } rows[] = {
        {0, 0, 0, false}, {4096, 8192, 4096, false}, {1000, 3000, 700, false}, {16384, 16384, 16384, true},
    };
    std::size_t uploads = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.pair) + "/" + std::to_string(r.recv) + "/" + std::to_string(r.block) +
                     (r.traced ? " traced" : ""));
        for (bool upload : {false, true}) {
            TlsClient client;
            if (r.traced) client.Log({TLogOption::loDestEvent, TLogOption::loSslInfo});
            client.sock.SetSslBufferSizes(r.pair, r.recv, r.block);
            ASSERT_TRUE(client.Connect(nginx.TlsPort())) << client.handshakeMsg;
            std::string body;
            if (upload) {
                body.resize(Size);
                TPattern(5).Fill(body.data(), body.size());
                client.sock.SendStr("POST /upload HTTP/1.0\r\nHost: localhost\r\nContent-Length: " +
                                    std::to_string(Size) + "\r\n\r\n" + body);
            } else {
                client.sock.SendStr("GET /mid.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
            }
            ASSERT_TRUE(client.WaitClosed(60000));
            EXPECT_EQ(client.closeErr, 0);
            EXPECT_EQ(client.dataSent, 1);
            if (upload) {
                EXPECT_NE(client.received.find("stored"), std::string::npos) << client.received.substr(0, 200);
                const std::vector<std::string> stored = nginx.StoredBodies();
                ASSERT_EQ(stored.size(), ++uploads);
                TSha256 sha;
                sha.Update(body.data(), body.size());
                EXPECT_EQ(FileSha256(stored.back()), sha.Hex());
            } else {
                const std::size_t at = client.received.find("\r\n\r\n");
                ASSERT_NE(at, std::string::npos);
                EXPECT_EQ(client.received.size() - at - 4, Size);
                TSha256 sha;
                sha.Update(client.received.data() + at + 4, client.received.size() - at - 4);
                EXPECT_EQ(sha.Hex(), digest);
            }
        }
    }
}

// ---------------------------------------------------------------- server side, both ends ours

// A listening socket hands each accepted handle to a TLS socket in server mode (Dup): the
// server-name handler switches the connection to another context, whose certificate the
// client's host check then sees; the session id context is set; data goes both ways; the
// client's close_notify is answered.
TEST(TCustomSslWSocket, ServerModeWithNameSwitchAndSessionIdContext) {
    const TTestPki& pki = Pki();
    TSslContext serverCtx;
    serverCtx.SetSslCertFile(pki.serverCert);
    serverCtx.SetSslPrivKeyFile(pki.serverKey);
    serverCtx.SetSslVerifyPeer(false);
    TSslContext wildCtx; // for names under example.test
    wildCtx.SetSslCertFile(pki.wildCert);
    wildCtx.SetSslPrivKeyFile(pki.wildKey);
    wildCtx.SetSslVerifyPeer(false);
    wildCtx.InitContext();

    TWSocket listener;
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    TIcsLogger serverLogger;
    std::vector<std::string> serverLog;
    serverLogger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loSslInfo});
    serverLogger.SetOnIcsLogEvent(
        [&](TComponent*, TLogOption, const std::string& m) { serverLog.push_back(m); });
    std::unique_ptr<TSslWSocket> server;
    std::string serverGot;
    std::string askedName;
    int serverHandshake = -1;
    int serverClosed = 0;
    listener.OnSessionAvailable = [&](TObject*, std::uint16_t) {
        server = std::make_unique<TSslWSocket>();
        server->SetIcsLogger(&serverLogger);
        server->SetSslContext(&serverCtx);
        server->SetSslMode(TSslMode::sslModeServer);
        server->SetSslEnable(true);
        server->OnSslSetSessionIDContext = [](TObject*, std::string& id) { id = "linkprobe-test"; };
        server->OnSslServerName = [&](TObject* sender, TSslContext*& ctx, std::uint8_t&) {
            askedName = static_cast<TSslWSocket*>(sender)->SslServerName();
            if (askedName.size() > 13 && askedName.substr(askedName.size() - 13) == ".example.test")
                ctx = &wildCtx;
        };
        server->OnSslHandshakeDone = [&](TObject*, std::uint16_t e, TX509Base*, bool&) {
            serverHandshake = e;
        };
        server->OnDataAvailable = [&](TObject*, std::uint16_t) {
            char buf[4096];
            int n;
            while ((n = server->Receive(buf, sizeof buf)) > 0) {
                serverGot.append(buf, static_cast<std::size_t>(n));
                std::string answer(buf, static_cast<std::size_t>(n));
                for (char& c : answer)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                server->SendStr(answer);
            }
        };
        server->OnSessionClosed = [&](TObject*, std::uint16_t) { ++serverClosed; };
        server->Dup(listener.Accept());
    };
    listener.Listen();

    TlsClient client;
    client.sock.SetSslServerName("host.example.test");
    ASSERT_TRUE(client.Connect(std::stoi(listener.GetXPort()))) << client.handshakeMsg;
    ASSERT_TRUE(PumpUntil([&] { return serverHandshake >= 0; }));
    EXPECT_EQ(serverHandshake, 0);
    EXPECT_EQ(askedName, "host.example.test");
    EXPECT_EQ(server->SslServerName(), "host.example.test");
    EXPECT_EQ(server->SslContext(), &wildCtx);
    ASSERT_NE(client.sock.SslPeerCert()->X509Handle(), nullptr);
    EXPECT_EQ(client.sock.SslPeerCert()->SubjectOneLine(), "/CN=wild.example.test");
    EXPECT_EQ(server->SslState(), TSslState::sslStateEstablished);

    const std::string message(20000, 'q'); // more than one BIO pair's worth each way
    client.sock.SendStr(message);
    ASSERT_TRUE(PumpUntil([&] { return client.received.size() == message.size(); }));
    EXPECT_EQ(serverGot, message);
    EXPECT_EQ(client.received, std::string(message.size(), 'Q'));

    client.sock.Close();
    ASSERT_TRUE(client.WaitClosed());
    ASSERT_TRUE(PumpUntil([&] { return serverClosed > 0; }));
    EXPECT_EQ(client.shutdownComplete, 1);
    auto has = [&](const std::string& text) {
        return std::any_of(serverLog.begin(), serverLog.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has(" Dup accepting accepted socket = "));
    EXPECT_TRUE(has(" AcceptSslHandshake "));
    EXPECT_TRUE(has(" SessionIDContext: linkprobe-test "));
    EXPECT_TRUE(has("SNICB> Switching context server_name \"host.example.test\""));
    EXPECT_TRUE(has(" ICB> SSL_accept: "));
    // The server read the client's close_notify and answered with its own.
    EXPECT_TRUE(has(" ICB> SSL3 alert read warning close notify"));
    EXPECT_TRUE(has(" ICB> SSL3 alert write warning close notify"));
}

// An exception from a handler that OpenSSL calls back (here OnSslVerifyPeer) does not unwind
// through OpenSSL: the verification fails, and once OpenSSL has returned the exception reaches
// the socket's background-exception handling, which aborts the socket.
TEST(TCustomSslWSocket, HandlerFailureInsideOpenSslReachesBgException) {
    const TTestPki& pki = Pki();
    TSslContext serverCtx;
    serverCtx.SetSslCertFile(pki.serverCert);
    serverCtx.SetSslPrivKeyFile(pki.serverKey);
    serverCtx.SetSslVerifyPeer(false);
    TWSocket listener;
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    std::unique_ptr<TSslWSocket> server;
    listener.OnSessionAvailable = [&](TObject*, std::uint16_t) {
        server = std::make_unique<TSslWSocket>();
        server->SetSslContext(&serverCtx);
        server->SetSslMode(TSslMode::sslModeServer);
        server->SetSslEnable(true);
        server->Dup(listener.Accept());
    };
    listener.Listen();

    TlsClient client;
    client.sock.OnSslVerifyPeer = [](TObject*, int&, TX509Base*) {
        throw Exception("verify handler failed");
    };
    std::vector<std::string> bg;
    client.sock.OnBgException = [&](TObject*, Exception& e, bool& canClose) {
        bg.push_back(e.Message());
        canClose = true;
    };
    client.sock.SetAddr("127.0.0.1");
    client.sock.SetPort(listener.GetXPort());
    client.sock.SetSslEnable(true);
    client.sock.Connect();
    ASSERT_TRUE(client.WaitClosed());
    ASSERT_EQ(bg.size(), 1u);
    EXPECT_EQ(bg[0], "verify handler failed");
    EXPECT_EQ(client.handshakes, 0);
    EXPECT_EQ(client.sock.State(), TSocketState::wsClosed);
    EXPECT_EQ(client.sock.Ssl(), nullptr);
}

// ---------------------------------------------------------------- ALPN

// Our client offering protocols by ALPN to our server socket, whose handler chooses: both ends
// report what the server chose, when it is one of the offered; a choice of none, or of a name
// not offered, agrees on none and the handshake still succeeds; a client that offers nothing
// never reaches the handler; a server without a handler agrees on none. A connection that the
// server-name handler moves to another context still gets the choice.
TEST(TCustomSslWSocket, AlpnChosenByOurServerSocket) {
    const TTestPki& pki = Pki();
    TSslContext serverCtx;
    serverCtx.SetSslCertFile(pki.serverCert);
    serverCtx.SetSslPrivKeyFile(pki.serverKey);
    serverCtx.SetSslVerifyPeer(false);
    TSslContext wildCtx; // for names under example.test
    wildCtx.SetSslCertFile(pki.wildCert);
    wildCtx.SetSslPrivKeyFile(pki.wildKey);
    wildCtx.SetSslVerifyPeer(false);
    wildCtx.InitContext();

    struct TCase {
        const char* name;
        std::vector<std::string> offered; // by the client
        bool handler;                     // the server socket has an OnSslAlpnSelect
        std::string pick;                 // what the handler chooses
        const char* serverName;           // the client's SNI; under example.test: another context
        std::string agreed;               // on both ends
    };
    const std::vector<TCase> cases = {
        {"http/1.1 of two", {"h2", "http/1.1"}, true, "http/1.1", "", "http/1.1"},
        {"the server's choice, not the client's first", {"http/1.1", "h2"}, true, "h2", "", "h2"},
        {"the handler picks none", {"h2", "http/1.1"}, true, "", "", ""},
        {"the handler picks one not offered", {"h2"}, true, "http/1.1", "", ""},
        {"nothing offered", {}, true, "http/1.1", "", ""},
        {"no handler", {"h2", "http/1.1"}, false, "", "", ""},
        {"after a switch of context by name",
         {"h2", "http/1.1"},
         true,
         "http/1.1",
         "host.example.test",
         "http/1.1"},
    };

    TWSocket listener;
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    const TCase* current = nullptr;
    std::unique_ptr<TSslWSocket> server;
    int serverHandshake = -1;
    int handlerCalls = 0;
    std::vector<std::string> handlerSaw;
    std::string serverAgreedAtDone = "unset";
    listener.OnSessionAvailable = [&](TObject*, std::uint16_t) {
        server = std::make_unique<TSslWSocket>();
        server->SetSslContext(&serverCtx);
        server->SetSslMode(TSslMode::sslModeServer);
        server->SetSslEnable(true);
        server->OnSslServerName = [&](TObject* sender, TSslContext*& ctx, std::uint8_t&) {
            const std::string name = static_cast<TSslWSocket*>(sender)->SslServerName();
            if (name.size() > 13 && name.substr(name.size() - 13) == ".example.test") ctx = &wildCtx;
        };
        if (current->handler)
            server->OnSslAlpnSelect = [&](TObject* sender, const std::vector<std::string>& offered,
                                          std::string& chosen) {
                EXPECT_EQ(sender, server.get());
                ++handlerCalls;
                handlerSaw = offered;
                chosen = current->pick;
            };
        server->OnSslHandshakeDone = [&](TObject*, std::uint16_t e, TX509Base*, bool&) {
            serverHandshake = e;
            serverAgreedAtDone = server->SslAlpnProtocol();
        };
        server->Dup(listener.Accept());
    };
    listener.Listen();

    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        current = &tc;
        serverHandshake = -1;
        handlerCalls = 0;
        handlerSaw.clear();
        serverAgreedAtDone = "unset";
        TlsClient client;
        client.sock.SetSslServerName(tc.serverName);
        client.sock.SetSslAlpnProtocols(tc.offered);
        std::string clientAgreedAtDone = "unset";
        client.sock.OnSslHandshakeDone = [&](TObject*, std::uint16_t e, TX509Base*, bool&) {
            ++client.handshakes;
            client.handshakeErr = e;
            client.handshakeMsg = client.sock.SslHandshakeRespMsg();
            clientAgreedAtDone = client.sock.SslAlpnProtocol();
        };
        ASSERT_TRUE(client.Connect(std::stoi(listener.GetXPort()))) << client.handshakeMsg;
        ASSERT_TRUE(PumpUntil([&] { return serverHandshake >= 0; }));
        EXPECT_EQ(serverHandshake, 0);
        EXPECT_EQ(client.sock.SslAlpnProtocols(), tc.offered);
        // Known when the handshake is reported done, and afterwards.
        EXPECT_EQ(clientAgreedAtDone, tc.agreed);
        EXPECT_EQ(serverAgreedAtDone, tc.agreed);
        EXPECT_EQ(client.sock.SslAlpnProtocol(), tc.agreed);
        EXPECT_EQ(server->SslAlpnProtocol(), tc.agreed);
        // The handler is asked only about an offer, and sees it in the client's order.
        EXPECT_EQ(handlerCalls, tc.handler && !tc.offered.empty() ? 1 : 0);
        if (handlerCalls > 0) {
            EXPECT_EQ(handlerSaw, tc.offered);
        }
        if (*tc.serverName) {
            EXPECT_EQ(server->SslContext(), &wildCtx);
        }

        // The connection still carries data, and the protocol goes with it when it ends.
        client.sock.SendStr("ping");
        ASSERT_TRUE(PumpUntil([&] { return server->GetRcvdCount() > 0; }));
        client.sock.Close();
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.sock.SslAlpnProtocol(), "");
        server.reset();
    }
}

namespace {

// The extensions of the ClientHello in one TLS record, by type; empty when it is no hello.
std::map<int, std::string> HelloExtensions(const std::string& record) {
    std::map<int, std::string> ext;
    auto byte = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(record[at]));
    };
    // Record header (5), handshake header (4), version (2), random (32).
    std::size_t at = 5 + 4 + 2 + 32;
    if (record.size() < at + 1 || byte(0) != 22 || byte(5) != 1) return ext;
    at += 1 + byte(at);                       // session id
    at += 2 + (byte(at) << 8 | byte(at + 1)); // cipher suites
    at += 1 + byte(at);                       // compression methods
    const std::size_t end = at + 2 + (byte(at) << 8 | byte(at + 1));
    for (at += 2; at + 4 <= end && end <= record.size();) {
        const int type = static_cast<int>(byte(at) << 8 | byte(at + 1));
        const std::size_t len = byte(at + 2) << 8 | byte(at + 3);
        ext[type] = record.substr(at + 4, len);
        at += 4 + len;
    }
    return ext;
}

} // namespace

// The offer as it goes out: the ALPN extension (16) holds the names in the client's order, each
// after its length; with no offer the hello has no such extension at all.
TEST(TCustomSslWSocket, AlpnOfferInTheClientHello) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"h2", "http/1.1"}, std::string("\x00\x0c\x02h2\x08http/1.1", 14)},
        {{"http/1.1"}, std::string("\x00\x09\x08http/1.1", 11)},
        {{}, ""},
    };
    for (const auto& [offered, extension] : rows) {
        SCOPED_TRACE(offered.empty() ? std::string("nothing offered") : offered.front());
        ScriptedPeer peer;
        TlsClient client;
        client.sock.SetSslAlpnProtocols(offered);
        client.sock.SetSslServerName("localhost"); // an extension known to be there
        client.sock.SetAddr("127.0.0.1");
        client.sock.SetPort(peer.Port());
        client.sock.SetSslEnable(true);
        client.sock.Connect();
        ASSERT_TRUE(peer.Accept());
        std::string record = peer.Read(5);
        ASSERT_GE(record.size(), 5u);
        const std::size_t size = 5 + (static_cast<std::size_t>(static_cast<unsigned char>(record[3])) << 8 |
                                      static_cast<unsigned char>(record[4]));
        while (record.size() < size) {
            const std::string more = peer.Read(size - record.size());
            if (more.empty()) break;
            record += more;
        }
        const std::map<int, std::string> ext = HelloExtensions(record);
        ASSERT_EQ(ext.count(0), 1u) << "no server name extension: the hello was not parsed";
        if (extension.empty())
            EXPECT_EQ(ext.count(16), 0u);
        else
            EXPECT_EQ(ext.count(16) ? ext.at(16) : "(none)", extension);
        peer.CloseConn();
        ASSERT_TRUE(client.WaitClosed());
    }
}

// Against openssl s_server -alpn http/1.1: the server takes http/1.1 out of our offer; with no
// offer nothing is agreed; an offer of only h2 is refused by this server (its alert is the
// reason), or, where another OpenSSL answers without a choice, agrees on none. A list that
// cannot be offered fails the start of the handshake with the reason, and nothing is sent.
TEST(TCustomSslWSocket, AlpnAgainstOpensslServer) {
    LP_REQUIRE_PROGRAM(OpensslProgram);
    const TTestPki& pki = Pki();
    TempDir dir;
    SServer sserver;
    ASSERT_TRUE(sserver.Start(dir, "alpn", pki.serverCert, pki.serverKey, {"-www", "-alpn", "http/1.1"}))
        << sserver.Output();
    {
        SCOPED_TRACE("h2 and http/1.1 offered");
        TlsClient client;
        client.sock.SetSslAlpnProtocols({"h2", "http/1.1"});
        ASSERT_TRUE(client.Connect(sserver.Port())) << client.handshakeMsg;
        EXPECT_EQ(client.sock.SslAlpnProtocol(), "http/1.1");
        client.sock.SendStr(HttpGet);
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.received.rfind("HTTP/1.0 200 ok", 0), 0u) << client.received.substr(0, 200);
    }
    {
        SCOPED_TRACE("nothing offered");
        TlsClient client;
        ASSERT_TRUE(client.Connect(sserver.Port())) << client.handshakeMsg;
        EXPECT_EQ(client.sock.SslAlpnProtocol(), "");
        client.sock.Close();
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        SCOPED_TRACE("only h2 offered");
        TlsClient client;
        client.sock.SetSslAlpnProtocols({"h2"});
        if (client.Connect(sserver.Port())) {
            EXPECT_EQ(client.sock.SslAlpnProtocol(), "");
            client.sock.Close();
        } else {
            EXPECT_EQ(client.handshakes, 1);
            EXPECT_EQ(client.sock.SslHandshakeFailReason(), "tlsv1 alert no application protocol");
        }
        EXPECT_TRUE(client.WaitClosed());
    }
    struct TBadList {
        const char* name;
        std::vector<std::string> offered;
        std::string reason;
    };
    const std::vector<TBadList> bad = {
        {"an empty name",
         {"http/1.1", ""},
         "ALPN protocol names are 1 to 255 bytes long; an empty name was given"},
        {"a name too long",
         {std::string(256, 'x')},
         "ALPN protocol names are 1 to 255 bytes long; one of 256 bytes was given"},
        {"a list too long", std::vector<std::string>(300, std::string(255, 'x')),
         "the ALPN protocol list takes 76800 bytes in the handshake; at most 65533 fit"},
    };
    for (const TBadList& b : bad) {
        SCOPED_TRACE(b.name);
        TlsClient client;
        std::vector<std::string> bg;
        client.sock.OnBgException = [&](TObject*, Exception& e, bool& canClose) {
            bg.push_back(e.Message());
            canClose = true;
        };
        client.sock.SetSslAlpnProtocols(b.offered);
        EXPECT_FALSE(client.Connect(sserver.Port()));
        ASSERT_TRUE(client.WaitClosed());
        EXPECT_EQ(client.handshakes, 0);
        EXPECT_EQ(client.sock.SslHandshakeFailReason(), b.reason);
        ASSERT_EQ(bg.size(), 1u);
        EXPECT_EQ(bg[0], b.reason);
        EXPECT_EQ(client.sock.Ssl(), nullptr);
    }
    // A name of 255 bytes is still allowed (the server agrees on none of ours).
    TlsClient longest;
    longest.sock.SetSslAlpnProtocols({std::string(255, 'x'), "http/1.1"});
    ASSERT_TRUE(longest.Connect(sserver.Port())) << longest.handshakeMsg;
    EXPECT_EQ(longest.sock.SslAlpnProtocol(), "http/1.1");
}
