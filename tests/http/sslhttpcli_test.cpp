// The TLS HTTP client against nginx started by the test with a certificate of the run-time test
// PKI: direct TLS, connection reuse, verification failures, the handshake handler's abort, and
// tunnels through a scripted CONNECT proxy and through squid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatch/IcsLogger.h"
#include "http/ServerPeers.h"
#include "http/SslHttpCli.h"
#include "socket/TlsPeerServers.h"
#include "support/TestPki.h"

using namespace lp;
using namespace lp::test;

namespace {

struct TlsGet {
    TSslContext ctx;
    TSslHttpCli cli;
    std::unique_ptr<TStringStream> bodyStream = std::make_unique<TStringStream>();
    int handshakes = 0;
    std::vector<std::uint16_t> handshakeErrs;
    TObject* handshakeSender = nullptr;
    bool disconnect = false;

    TlsGet() {
        cli.SetSslContext(&ctx);
        cli.SetRequestVer("1.1");
        cli.OnSslHandshakeDone = [this](TObject* s, std::uint16_t e, TX509Base*, bool& d) {
            ++handshakes;
            handshakeErrs.push_back(e);
            handshakeSender = s;
            if (disconnect) d = true;
        };
    }
    // Runs one synchronous GET; the exception's text and code, or empty text on success.
    std::pair<std::string, int> Get(const std::string& url) {
        bodyStream = std::make_unique<TStringStream>();
        cli.SetRcvdStream(bodyStream.get());
        cli.SetURL(url);
        try {
            cli.Get();
        } catch (EHttpException& e) {
            return {e.Message(), e.ErrorCode()};
        }
        return {"", 0};
    }
};

// What the client logs of its protocol and TLS work, as text.
struct TlsLog {
    TIcsLogger logger;
    std::string text;
    explicit TlsLog(THttpCli& c) {
        logger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loProtSpecErr, TLogOption::loProtSpecInfo,
                              TLogOption::loSslErr, TLogOption::loSslInfo});
        logger.SetOnIcsLogEvent([this](TComponent*, TLogOption, const std::string& m) { text += m + "\n"; });
        c.SetIcsLogger(&logger);
    }
    bool Has(const std::string& s) const { return text.find(s) != std::string::npos; }
};

class SslHttpCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(NginxProgram, X_OK) != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "test peer missing: " << NginxProgram;
            GTEST_SKIP() << "test peer missing: " << NginxProgram;
        }
        ASSERT_TRUE(nginx_.Start(dir_, Pki().chain, Pki().serverKey)) << nginx_.ErrorLog();
        std::ofstream(nginx_.WwwFile("a.txt")) << "first file\n";
        std::ofstream(nginx_.WwwFile("b.txt")) << "second file\n";
    }
    std::string Https(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(nginx_.TlsPort()) + path;
    }
    TempDir dir_;
    Nginx nginx_;
};

} // namespace

TEST_F(SslHttpCliTest, GetsOverTlsAndReusesTheConnection) {
    TlsGet t;
    t.ctx.SetSslCAFile(Pki().caCert);
    TlsLog log(t.cli);
    // The certificate names localhost: it is checked against the URL's host, not the address.
    auto r = t.Get(Https("localhost", "/a.txt"));
    ASSERT_EQ(r.first, "") << r.second;
    EXPECT_EQ(t.cli.StatusCode(), 200);
    EXPECT_EQ(t.bodyStream->DataString(), "first file\n");
    EXPECT_EQ(t.handshakes, 1);
    EXPECT_EQ(t.handshakeSender, &t.cli);
    EXPECT_EQ(t.cli.CtrlSocket()->SslVersion().rfind("TLSv1.3", 0), 0u) << t.cli.CtrlSocket()->SslVersion();

    r = t.Get(Https("localhost", "/b.txt"));
    ASSERT_EQ(r.first, "") << r.second;
    EXPECT_EQ(t.bodyStream->DataString(), "second file\n");
    EXPECT_EQ(t.handshakes, 1) << "the second request made a new handshake";
    EXPECT_EQ(CountOf(log.text, "StartSslHandshake"), 1) << log.text;

    // A plain URL on the same client runs no TLS.
    r = t.Get("http://127.0.0.1:" + std::to_string(nginx_.Port()) + "/a.txt");
    ASSERT_EQ(r.first, "") << r.second;
    EXPECT_EQ(t.bodyStream->DataString(), "first file\n");
    EXPECT_EQ(t.handshakes, 1);
    EXPECT_EQ(CountOf(log.text, "StartSslHandshake"), 1);
    t.cli.SetIcsLogger(nullptr);
}

TEST_F(SslHttpCliTest, RefusedHandshakesEndTheRequestWithAClearError) {
    using O = TSslOption;
    struct Case {
        const char* name;
        std::string caFile;
        std::string host;
        TSslOptions options; // none: the context's default
        bool disconnect;
        int handshakes;
        std::string reason;
    };
    const Case cases[] = {
        // The server sends its CA along; the client trusts another one.
        {"untrusted CA", Pki().otherCaCert, "localhost", {}, false, 1,
         "SSL handshake failed: self-signed certificate in certificate chain (depth 1, subject CN=LinkProbe Test "
         "Root CA)"},
        // nginx speaks TLS 1.2 and 1.3 only.
        {"versions the server does not speak", Pki().caCert, "localhost",
         {O::sslOpt_NO_SSLv2, O::sslOpt_NO_SSLv3, O::sslOpt_NO_TLSv1_2, O::sslOpt_NO_TLSv1_3}, false, 1,
         "SSL handshake failed: tlsv1 alert protocol version"},
        // Nothing can be offered: the handshake never starts, and the connection is aborted.
        {"every version excluded", Pki().caCert, "localhost",
         {O::sslOpt_NO_SSLv2, O::sslOpt_NO_SSLv3, O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_1, O::sslOpt_NO_TLSv1_2,
          O::sslOpt_NO_TLSv1_3},
         false, 0, "Connection aborted on request: no protocols available"},
        {"handler disconnects", Pki().caCert, "localhost", {}, true, 1, "SSL custom abort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsGet t;
        t.ctx.SetSslCAFile(c.caFile);
        if (!c.options.Empty()) t.ctx.SetSslOptions(c.options);
        t.disconnect = c.disconnect;
        auto r = t.Get(Https(c.host, "/a.txt"));
        EXPECT_EQ(r.first, c.reason);
        EXPECT_EQ(t.cli.StatusCode(), 404);
        EXPECT_EQ(t.cli.ReasonPhrase(), c.reason);
        EXPECT_EQ(t.bodyStream->DataString(), "");
        EXPECT_EQ(t.handshakes, c.handshakes);
        EXPECT_FALSE(t.cli.Connected());
    }
}

namespace {

// A CONNECT proxy for one tunnel at a time: reads the CONNECT request, gives the scripted
// answer (in two pieces, split at splitAt, when that is not 0), then relays bytes between the
// client and the target port until either side ends.
class ConnectProxy {
public:
    ConnectProxy(int targetPort, std::string answer, std::size_t splitAt = 0)
        : targetPort_(targetPort), answer_(std::move(answer)), splitAt_(splitAt), listener_(4) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~ConnectProxy() {
        listener_.Shutdown();
        thread_.join();
    }
    std::string Port() const { return listener_.Port(); }
    std::string Request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    void Serve() {
        const int c = listener_.Accept();
        if (c < 0) return;
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = head;
        }
        const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto sendAnswer = [&] {
            const std::size_t cut = splitAt_ > 0 && splitAt_ < answer_.size() ? splitAt_ : answer_.size();
            if (::send(c, answer_.data(), cut, MSG_NOSIGNAL) != static_cast<ssize_t>(cut)) return false;
            if (cut == answer_.size()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::size_t rest = answer_.size() - cut;
            return ::send(c, answer_.data() + cut, rest, MSG_NOSIGNAL) == static_cast<ssize_t>(rest);
        };
        if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && sendAnswer()) {
            pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
            bool open = true;
            while (open && ::poll(fds, 2, 10000) > 0) {
                for (int i = 0; i < 2 && open; ++i) {
                    if (!fds[i].revents) continue;
                    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    open =
                        n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
            }
        }
        ::close(t);
        ::close(c);
    }

    int targetPort_;
    std::string answer_;
    std::size_t splitAt_;
    lp::test::LoopbackListener listener_;
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

} // namespace

// Which proxy answers open the tunnel: a 200 in either version, with one or two spaces, in any
// case; a "200 OK" with a non-zero Content-Length is an ordinary response instead. An answer that
// comes in pieces is read whole before the handshake starts: its last line end is no TLS record.
TEST_F(SslHttpCliTest, TunnelsThroughAProxyAndChecksTheUrlsHost) {
    struct Row {
        const char* answer;
        bool tunnel;
        const char* body;
        std::size_t split = 0;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "first file\n"},
        {"HTTP/1.1 200 OK\r\n\r\n", true, "first file\n"},
        {"HTTP/1.0 200 OK\r\nProxy-Agent: scripted\r\n\r\n", true, "first file\n"},
        {"HTTP/1.1 200 Connection established\r\n\r\n", true, "first file\n"},
        {"http/1.0  200 connection established\r\n\r\n", true, "first file\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy", false, "proxy"},
        {"HTTP/1.1 200 Connection established\r\n\r\n", true, "first file\n", 37},
        {"HTTP/1.1 200 OK\r\nProxy-Agent: scripted\r\n\r\n", true, "first file\n", 10},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy", false, "proxy", 17},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.answer) + " split at " + std::to_string(row.split));
        ConnectProxy proxy(nginx_.TlsPort(), row.answer, row.split);
        TlsGet t;
        t.ctx.SetSslCAFile(Pki().caCert);
        t.cli.SetProxy("127.0.0.1");
        t.cli.SetProxyPort(proxy.Port());
        auto r = t.Get(Https("localhost", "/a.txt"));
        EXPECT_EQ(r.first, "") << r.second;
        EXPECT_EQ(t.bodyStream->DataString(), row.body);
        EXPECT_EQ(t.handshakes, row.tunnel ? 1 : 0);
        EXPECT_TRUE(t.cli.ProxyConnected());
        EXPECT_EQ(proxy.Request().rfind("CONNECT localhost:" + std::to_string(nginx_.TlsPort()) + " ", 0), 0u)
            << proxy.Request();
    }
}

namespace {

// Waits (bounded) until the text shows in what read() returns; squid logs a tunnel when it ends.
template <typename Read> bool EventuallyHas(Read read, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
        if (read().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

// squid as the proxy of https URLs, open and asking for Basic credentials: CONNECT to the URL's
// host, TLS inside the tunnel, and the second request goes through the same tunnel and session.
TEST_F(SslHttpCliTest, TunnelsThroughSquidWithAndWithoutProxyCredentials) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid (with basic_ncsa_auth and htpasswd)");
    const std::string target = "localhost:" + std::to_string(nginx_.TlsPort());
    for (const bool auth : {false, true}) {
        SCOPED_TRACE(auth ? "Basic proxy credentials" : "open proxy");
        SquidPeer squid(auth ? "puser" : "", auth ? "pp@ss" : "");
        ASSERT_TRUE(squid.Running()) << "squid did not start";
        {
            TlsGet t;
            t.ctx.SetSslCAFile(Pki().caCert);
            t.cli.SetProxy("127.0.0.1");
            t.cli.SetProxyPort(squid.Port());
            if (auth) {
                t.cli.SetProxyUsername("puser");
                t.cli.SetProxyPassword("pp@ss");
            }
            TlsLog log(t.cli);
            auto r = t.Get(Https("localhost", "/a.txt"));
            ASSERT_EQ(r.first, "") << r.second << "\n" << log.text;
            EXPECT_EQ(t.cli.StatusCode(), 200);
            EXPECT_EQ(t.bodyStream->DataString(), "first file\n");
            EXPECT_TRUE(t.cli.ProxyConnected());
            EXPECT_TRUE(log.Has("Proxy connected: \"HTTP/1.1 200 ")) << log.text;
            EXPECT_TRUE(log.Has("Start SSL handshake")) << log.text;
            EXPECT_EQ(auth, log.Has("Starting Proxy Basic authentication")) << log.text;
            EXPECT_EQ(auth, log.Has("Proxy-Authorization: Basic ********")) << log.text;
            EXPECT_FALSE(log.Has("pp@ss"));
            EXPECT_FALSE(log.Has("cHVzZXI6cHBAc3M=")) << "the encoded proxy credentials were logged";

            r = t.Get(Https("localhost", "/b.txt"));
            ASSERT_EQ(r.first, "") << r.second;
            EXPECT_EQ(t.bodyStream->DataString(), "second file\n");
            EXPECT_EQ(t.handshakes, 1) << "the second request made a new handshake";
            EXPECT_EQ(CountOf(log.text, "StartSslHandshake"), 1) << log.text;
            t.cli.SetIcsLogger(nullptr);
        }
        // The client is gone and with it the tunnel, which squid logs now.
        const std::string tunnel = "CONNECT " + target + (auth ? " puser " : " - ");
        EXPECT_TRUE(EventuallyHas([&] { return squid.AccessLog(); }, tunnel)) << squid.AccessLog();
        const std::string log = squid.AccessLog();
        EXPECT_EQ(CountOf(log, "/200 "), 1) << log;
        EXPECT_EQ(CountOf(log, "/407 "), auth ? 1 : 0) << log;
    }
}

// Through the proxy the server's certificate is checked against the URL's host, not against the
// address that the socket connected to: a certificate for 127.0.0.1 alone fails for localhost.
TEST_F(SslHttpCliTest, TunnelChecksTheCertificateAgainstTheUrlsHost) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid (with basic_ncsa_auth and htpasswd)");
    TempDir ipDir;
    {
        std::ofstream chain(ipDir.File("chain.pem"));
        chain << ReadFile(Pki().ipCert) << ReadFile(Pki().caCert);
    }
    Nginx ipNginx;
    ASSERT_TRUE(ipNginx.Start(ipDir, ipDir.File("chain.pem"), Pki().ipKey)) << ipNginx.ErrorLog();
    std::ofstream(ipNginx.WwwFile("a.txt")) << "ip only\n";
    SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running()) << "squid did not start";
    struct Row {
        const char* host;
        const char* error;
    } rows[] = {
        {"localhost",
         "SSL handshake failed: host name mismatch: the certificate is for ipcert, 127.0.0.1, not localhost"},
        {"127.0.0.1", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        TlsGet t;
        t.ctx.SetSslCAFile(Pki().caCert);
        t.cli.SetProxy("127.0.0.1");
        t.cli.SetProxyPort(squid.Port());
        auto r =
            t.Get(std::string("https://") + row.host + ":" + std::to_string(ipNginx.TlsPort()) + "/a.txt");
        EXPECT_EQ(r.first, row.error);
        EXPECT_EQ(t.handshakes, 1);
        EXPECT_EQ(t.bodyStream->DataString(), *row.error ? "" : "ip only\n");
    }
}

// An IPv6 address through a proxy: the CONNECT line and the Host line inside the tunnel have it
// in brackets (nginx answers a Host line without them with 400), no server name is sent for an
// address, and the certificate is checked against the address (its names hold IP:::1).
TEST_F(SslHttpCliTest, TunnelToAnIpv6AddressWritesItInBrackets) {
    struct Row {
        std::string url, connectLine;
    } rows[] = {
        {"https://[::1]/a.txt", "CONNECT [::1]:443 HTTP/1.1\r\n"},
        {"https://[::1]:" + std::to_string(nginx_.TlsPort()) + "/a.txt",
         "CONNECT [::1]:" + std::to_string(nginx_.TlsPort()) + " HTTP/1.1\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // The proxy takes the tunnel to nginx's TLS port whatever port the line names.
        ConnectProxy proxy(nginx_.TlsPort(), "HTTP/1.1 200 Connection established\r\n\r\n");
        TlsGet t;
        t.ctx.SetSslCAFile(Pki().caCert);
        t.cli.SetProxy("127.0.0.1");
        t.cli.SetProxyPort(proxy.Port());
        auto r = t.Get(row.url);
        EXPECT_EQ(r.first, "") << r.second;
        EXPECT_EQ(t.cli.StatusCode(), 200);
        EXPECT_EQ(t.bodyStream->DataString(), "first file\n");
        EXPECT_EQ(proxy.Request().rfind(row.connectLine, 0), 0u) << proxy.Request();
        const std::string port =
            row.url.find("]:") == std::string::npos ? "" : ":" + std::to_string(nginx_.TlsPort());
        EXPECT_NE(proxy.Request().find("\r\nHost: [::1]" + port + "\r\n"), std::string::npos)
            << proxy.Request();
        EXPECT_EQ(t.cli.CtrlSocket()->SslServerName(), "");
    }
}

namespace {

// nginx whose default server on its TLS port refuses every handshake that names no server (or
// a name it does not have), beside the server "localhost" with the test certificate: a client
// must send the server name to be answered at all.
class NamedTlsNginx {
public:
    NamedTlsNginx()
        : nginx_("", NginxPeer::Tls{Pki().chain, Pki().serverKey}, NginxPeer::NamelessHandshakeRefused()) {
        nginx_.WriteFile("a.txt", "named server\n");
    }
    NginxPeer& Peer() { return nginx_; }
    std::string Url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + nginx_.Port() + path;
    }

private:
    NginxPeer nginx_;
};

} // namespace

// The URL's host goes to the server as its name (SNI): directly, through a proxy's tunnel (the
// origin's name, not the proxy's), and after a redirect from another host (the new host's); an
// address sends none, which this server refuses ("unrecognized name").
TEST(SslHttpCliServerName, TheUrlsHostIsSentAsTheServerName) {
    NamedTlsNginx named;
    LP_REQUIRE_NGINX(named.Peer());
    const std::string target = named.Url("localhost", "/a.txt");
    ScriptedHttpPeer redirect([&](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 302 Found\r\nLocation: " + target +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    ConnectProxy proxy(named.Peer().PortNum(), "HTTP/1.1 200 Connection established\r\n\r\n");
    struct Row {
        const char* name;
        std::string url;
        bool viaProxy;
        const char* error; // the start of the exception's text; empty: success
        const char* sent;  // the server name sent
    } rows[] = {
        {"direct", target, false, "", "localhost"},
        {"through a proxy", target, true, "", "localhost"},
        {"redirected from 127.0.0.1", redirect.Url("/moved"), false, "", "localhost"},
        {"an address", named.Url("127.0.0.1", "/a.txt"), false, "SSL handshake failed: ", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsGet t;
        t.ctx.SetSslCAFile(Pki().caCert);
        if (row.viaProxy) {
            t.cli.SetProxy("127.0.0.1");
            t.cli.SetProxyPort(proxy.Port());
        }
        auto r = t.Get(row.url);
        EXPECT_EQ(r.first.rfind(row.error, 0), 0u) << r.first;
        EXPECT_EQ(t.cli.CtrlSocket()->SslServerName(), row.sent);
        if (*row.error) {
            EXPECT_NE(r.first.find("unrecognized name"), std::string::npos) << r.first;
            EXPECT_EQ(t.bodyStream->DataString(), "");
        } else {
            EXPECT_EQ(t.cli.StatusCode(), 200);
            EXPECT_EQ(t.bodyStream->DataString(), "named server\n");
        }
    }
    EXPECT_EQ(proxy.Request().rfind("CONNECT localhost:" + named.Peer().Port() + " HTTP/1.1\r\n", 0), 0u)
        << proxy.Request();
}

// ALPN: the client's list goes to the socket for each TLS connection, direct and inside squid's
// tunnel; nginx (HTTP/1.1 only on this listener) takes http/1.1 out of an offer, and with no
// offer nothing is agreed. A new connection of the same client (to another host) offers again.
// A list that cannot be sent aborts the request before anything goes out, and says why.
TEST_F(SslHttpCliTest, AlpnOfferedOnEachTlsConnectionDirectAndInATunnel) {
    LP_REQUIRE_PEER(SquidPeer::Installed(), "squid (with basic_ncsa_auth and htpasswd)");
    SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running()) << "squid did not start";
    struct Row {
        const char* name;
        bool viaSquid;
        std::vector<std::string> offered;
        const char* agreed;
    } rows[] = {
        {"direct, http/1.1 offered", false, {"http/1.1"}, "http/1.1"},
        {"direct, h2 and http/1.1 offered", false, {"h2", "http/1.1"}, "http/1.1"},
        {"direct, nothing offered", false, {}, ""},
        {"tunnel, http/1.1 offered", true, {"http/1.1"}, "http/1.1"},
        {"tunnel, nothing offered", true, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsGet t;
        t.ctx.SetSslCAFile(Pki().caCert);
        if (row.viaSquid) {
            t.cli.SetProxy("127.0.0.1");
            t.cli.SetProxyPort(squid.Port());
        }
        t.cli.SetSslAlpnProtocols(row.offered);
        EXPECT_EQ(t.cli.SslAlpnProtocols(), row.offered);
        // A second host needs a connection, and a handshake, of its own: directly, and through
        // the proxy, whose tunnel (and the TLS session in it) leads to the first host only.
        const std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
        for (const std::string& host : hosts) {
            SCOPED_TRACE(host);
            auto r = t.Get(Https(host, "/a.txt"));
            ASSERT_EQ(r.first, "") << r.second;
            EXPECT_EQ(t.bodyStream->DataString(), "first file\n");
            EXPECT_EQ(t.cli.ProxyConnected(), row.viaSquid);
            EXPECT_EQ(t.cli.CtrlSocket()->SslAlpnProtocols(), row.offered);
            EXPECT_EQ(t.cli.CtrlSocket()->SslAlpnProtocol(), row.agreed);
        }
        EXPECT_EQ(t.handshakes, static_cast<int>(hosts.size()));
    }

    TlsGet bad;
    bad.ctx.SetSslCAFile(Pki().caCert);
    bad.cli.SetSslAlpnProtocols({"http/1.1", ""});
    auto r = bad.Get(Https("localhost", "/a.txt"));
    EXPECT_EQ(r.first, "Connection aborted on request: ALPN protocol names are 1 to 255 bytes long; an empty "
                       "name was given");
    EXPECT_EQ(bad.handshakes, 0);
    EXPECT_FALSE(bad.cli.Connected());
}
