// Every failure point of one request, layer by layer: a clean run counts the socket calls of each
// kind (connect, send, recv, the scatter receive, the resolver), then the same request runs once
// for each of those calls with that one call failing. Each run must end with the error its layer
// reports for that failure, fire its end event once, and leave no descriptor or thread behind (the
// sanitizer build adds LeakSanitizer's check of the heap at exit). Real peers: nginx, openssl
// s_server, microsocks and squid.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpTestPeers.h"
#include "http/ProcessResources.h"
#include "http/ServerPeers.h"
#include "http/SslHttpCli.h"
#include "platform/Winsock.h"
#include "socket/ProcessPeer.h"
#include "socket/TSslWSocket.h"
#include "socket/TlsPeerServers.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "tls/tls_test_support.h"

using namespace lp;
namespace ws = lp::winsock;
using lp::test::Resources;
using ws::test::CallKind;

namespace {

// How one run ended.
struct Outcome {
    int ends = 0;      // end events fired (OnRequestDone, or the socket's close)
    int err = -1;      // the error the end reported
    int closeErr = -1; // the socket layers: the error of the close
    std::string body;  // what arrived
    std::string raised; // an exception from the starting call
    std::vector<std::string> events; // the layer's own reports, in order
    std::string Text() const {
        std::string t = "ends=" + std::to_string(ends) + " err=" + std::to_string(err) + " body=" +
                        std::to_string(body.size()) + " raised='" + raised + "' events:";
        for (const std::string& e : events)
            t += " " + e;
        return t;
    }
};

// The error each kind fails with: distinct numbers, so that a run shows which one it reports.
int CodeFor(CallKind kind) {
    switch (kind) {
    case CallKind::Connect:
        return ws::WSAENETUNREACH;
    case CallKind::Send:
        return ws::WSAECONNRESET;
    case CallKind::Recv:
        return ws::WSAECONNABORTED;
    case CallKind::ScatterRecv:
        return ws::WSAENETRESET;
    case CallKind::Accept:
        return ws::WSAEMFILE;
    case CallKind::Resolve:
        return ws::WSAHOST_NOT_FOUND;
    }
    return 0;
}

constexpr CallKind kKinds[] = {CallKind::Connect, CallKind::Send, CallKind::Recv, CallKind::ScatterRecv,
                               CallKind::Accept, CallKind::Resolve};

// One layer's request and what it must end with.
struct Layer {
    const char* name;
    std::function<Outcome()> run;
    std::string expectedBody; // of a clean run (or of a run whose failure the layer rides over)
    // With the call of this kind failed: true when the outcome is the layer's documented one.
    std::function<bool(const Outcome&, CallKind, int code)> failedAsDocumented;
};

// Runs the clean request, then each failure point; returns the points exercised.
int SweepFailurePoints(const Layer& layer) {
    // The first run sets up what a process keeps (the thread's reactor, TLS, resolver pools).
    Outcome warm = layer.run();
    EXPECT_EQ(warm.body, layer.expectedBody) << layer.name << " warm-up: " << warm.Text();
    const Resources baseline = Resources::Settled(Resources::Now());

    std::map<CallKind, int> calls;
    for (CallKind k : kKinds)
        calls[k] = ws::test::CallCount(k);
    const Outcome clean = layer.run();
    for (CallKind k : kKinds)
        calls[k] = ws::test::CallCount(k) - calls[k];
    EXPECT_EQ(clean.ends, 1) << layer.name << " clean: " << clean.Text();
    EXPECT_EQ(clean.err, 0) << layer.name << " clean: " << clean.Text();
    EXPECT_EQ(clean.body, layer.expectedBody) << layer.name;

    int exercised = 0;
    std::string counts;
    for (CallKind k : kKinds) {
        counts += std::string(" ") + ws::test::CallKindName(k) + "=" + std::to_string(calls[k]);
        for (int n = 1; n <= calls[k]; ++n) {
            SCOPED_TRACE(std::string(layer.name) + ": " + ws::test::CallKindName(k) + " #" + std::to_string(n));
            const int code = CodeFor(k);
            const int firedBefore = ws::test::InjectedFailures();
            ws::test::FailNthCall(k, n, code);
            const Outcome o = layer.run();
            ws::test::ClearCallFailures();
            const bool fired = ws::test::InjectedFailures() > firedBefore;
            // One end event; none when the starting call raised instead.
            EXPECT_EQ(o.ends, o.raised.empty() ? 1 : 0) << o.Text();
            if (fired) {
                ++exercised;
                EXPECT_TRUE(layer.failedAsDocumented(o, k, code)) << o.Text();
            } else {
                // This run made fewer calls of the kind than the clean one: it must succeed.
                EXPECT_EQ(o.err, 0) << o.Text();
                EXPECT_EQ(o.body, layer.expectedBody) << o.Text();
            }
            EXPECT_EQ(Resources::Settled(baseline), baseline);
        }
    }
    std::cout << "[ failure points ] " << layer.name << ": " << exercised << " exercised (calls of a clean run:"
              << counts << ")\n";
    ::testing::Test::RecordProperty(std::string("failure_points_") + layer.name, exercised);
    return exercised;
}

// A pumped wait for a flag, then a short further pump in which a second end event would show.
void WaitForEnd(const Outcome& o) {
    lp::test::PumpUntilDone([&o] { return o.ends > 0; }, 15000);
    lp::test::PumpUntilDone([] { return false; }, 30);
}

// ------------------------------------------------------------------ HTTP client

Outcome RunHttpGet(const std::string& url, const std::string& proxy = std::string(),
                   const std::string& proxyPort = std::string(), THttp2Use http2 = THttp2Use::h2Off) {
    Outcome o;
    TStringStream rcvd;
    THttpCli c;
    c.SetURL(url);
    c.SetHttp2(http2);
    if (!proxy.empty()) {
        c.SetProxy(proxy);
        c.SetProxyPort(proxyPort);
    }
    c.SetRcvdStream(&rcvd);
    c.OnRequestDone = [&o](TObject*, THttpRequest, std::uint16_t err) {
        ++o.ends;
        o.err = err;
    };
    try {
        c.StartRequest(THttpRequest::httpGET);
    } catch (const Exception& e) {
        o.raised = e.Message();
    }
    WaitForEnd(o);
    o.body = rcvd.DataString();
    c.OnRequestDone = nullptr;
    return o;
}

// The HTTP client reports the failed call's error as the request's error; a receive that fails
// while the bytes are still there is read again at the next notification (a receive error is not
// an error of the connection), so the request may also complete whole.
bool HttpEndsAsDocumented(const Outcome& o, CallKind kind, int code, const std::string& body) {
    if (o.err == code) return true;
    return (kind == CallKind::Recv || kind == CallKind::ScatterRecv) && o.err == 0 && o.body == body;
}

const std::string kPage(3000, 'p');

} // namespace

TEST(FailurePoints, HttpClient) {
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("page.txt", kPage);
    const std::string url = "http://localhost:" + nginx.Port() + "/page.txt";
    Layer layer{"http", [&] { return RunHttpGet(url); }, kPage,
                [](const Outcome& o, CallKind k, int code) { return HttpEndsAsDocumented(o, k, code, kPage); }};
    EXPECT_GT(SweepFailurePoints(layer), 0);
}

// The same over HTTP/2 in clear text (prior knowledge), against nghttpd.
TEST(FailurePoints, Http2Client) {
    constexpr const char* Nghttpd = "/usr/sbin/nghttpd";
    LP_REQUIRE_PROGRAM(Nghttpd);
    lp::test::TempDir dir;
    dir.Write("page.txt", kPage);
    lp::test::ChildProcess peer;
    const int port = lp::test::StartOnFreePort(peer, dir.File("nghttpd.log"), [&](int p) {
        return std::vector<std::string>{Nghttpd, "--no-tls", "-a", "127.0.0.1", "-d", dir.Path(), std::to_string(p)};
    });
    ASSERT_GT(port, 0) << "nghttpd did not start";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page.txt";
    // Over HTTP/2 the client also sends while the answer comes (SETTINGS and WINDOW_UPDATE
    // frames): a send that fails once the whole answer is in loses nothing of it.
    Layer layer{"http2", [&] { return RunHttpGet(url, {}, {}, THttp2Use::h2PriorKnowledge); }, kPage,
                [](const Outcome& o, CallKind k, int code) {
                    return HttpEndsAsDocumented(o, k, code, kPage) ||
                           (k == CallKind::Send && o.err == 0 && o.body == kPage);
                }};
    EXPECT_GT(SweepFailurePoints(layer), 0);
}

TEST(FailurePoints, HttpClientThroughProxy) {
    LP_REQUIRE_PEER(lp::test::SquidPeer::Installed(), "squid");
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("page.txt", kPage);
    lp::test::SquidPeer squid("", "");
    ASSERT_TRUE(squid.Running());
    const std::string url = "http://127.0.0.1:" + nginx.Port() + "/page.txt";
    Layer layer{"proxy", [&] { return RunHttpGet(url, "localhost", squid.Port()); }, kPage,
                [](const Outcome& o, CallKind k, int code) { return HttpEndsAsDocumented(o, k, code, kPage); }};
    EXPECT_GT(SweepFailurePoints(layer), 0);
}

namespace {

// ------------------------------------------------------------------ socket layers

// A GET for /page.txt over a socket, read to the server's close; the body is what follows the
// header.
struct SocketGet {
    Outcome o;
    std::string data;
    int connectErr = 0;

    void Attach(TWSocket& s) {
        s.OnSessionConnected = [this, &s](TObject*, std::uint16_t e) {
            o.events.push_back("connected:" + std::to_string(e));
            if (e != 0) {
                if (connectErr == 0) connectErr = e;
                return;
            }
            if (!s.SslEnable()) s.SendStr("GET /page.txt HTTP/1.0\r\n\r\n");
        };
        s.OnSslHandshakeDone = [this, &s](TObject*, std::uint16_t e, TX509Base*, bool&) {
            o.events.push_back("handshake:" + std::to_string(e));
            if (e != 0) {
                if (connectErr == 0) connectErr = e;
                return;
            }
            s.SendStr("GET /page.txt HTTP/1.0\r\n\r\n");
        };
        s.OnSocksConnected = [this](TObject*, std::uint16_t e) {
            o.events.push_back("socksconnected:" + std::to_string(e));
        };
        s.OnSocksError = [this](TObject*, int e, const std::string& m) {
            o.events.push_back("sockserror:" + std::to_string(e) + ":" + m);
        };
        s.OnDataAvailable = [this, &s](TObject*, std::uint16_t) {
            char buf[16384];
            int n;
            while ((n = s.Receive(buf, sizeof buf)) > 0)
                data.append(buf, static_cast<std::size_t>(n));
        };
        s.OnSessionClosed = [this](TObject*, std::uint16_t e) {
            o.events.push_back("closed:" + std::to_string(e));
            ++o.ends;
            o.closeErr = e;
            o.err = connectErr != 0 ? connectErr : e;
        };
    }
    Outcome Run(TWSocket& s) {
        try {
            s.Connect();
        } catch (const Exception& e) {
            o.raised = e.Message();
        }
        if (o.raised.empty()) WaitForEnd(o);
        const std::size_t hdrEnd = data.find("\r\n\r\n");
        o.body = hdrEnd == std::string::npos ? std::string() : data.substr(hdrEnd + 4);
        return o;
    }
};

bool HasEvent(const Outcome& o, const std::string& prefix) {
    for (const std::string& e : o.events)
        if (e.rfind(prefix, 0) == 0) return true;
    return false;
}

class MicroSocksProxy {
public:
    static constexpr const char* Binary = "/usr/bin/microsocks";
    int Start(const std::string& user, const std::string& password) {
        port_ = lp::test::StartOnFreePort(child_, dir_.File("microsocks.out"), [&](int port) {
            return std::vector<std::string>{Binary, "-i", "127.0.0.1", "-p",    std::to_string(port),
                                            "-u",   user, "-P",        password};
        });
        return port_;
    }
    std::string Port() const { return std::to_string(port_); }

private:
    lp::test::TempDir dir_;
    lp::test::PeerProcess child_;
    int port_ = -1;
};

} // namespace

TEST(FailurePoints, Socks) {
    LP_REQUIRE_PROGRAM(MicroSocksProxy::Binary);
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("page.txt", kPage);
    MicroSocksProxy proxy;
    ASSERT_GT(proxy.Start("fpuser", "fp-pass"), 0);
    auto run = [&] {
        TWSocket s;
        SocketGet get;
        get.Attach(s);
        s.SetSocksServer("localhost");
        s.SetSocksPort(proxy.Port());
        s.SetSocksLevel("5");
        s.SetSocksUsercode("fpuser");
        s.SetSocksPassword("fp-pass");
        s.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        s.SetAddr("127.0.0.1");
        s.SetPort(nginx.Port());
        return get.Run(s);
    };
    Layer layer{"socks", run, kPage, [](const Outcome& o, CallKind k, int code) {
                    switch (k) {
                    case CallKind::Resolve: // the proxy's name: Connect raises
                        return o.raised.rfind("Connect: ", 0) == 0 && o.raised.find("#11001") != std::string::npos;
                    case CallKind::Connect: // the connect to the proxy fails at once: Connect raises
                        return o.raised.find("#" + std::to_string(code) + " in Connect") != std::string::npos;
                    case CallKind::Send:
                        // A failed send closes the connection with its error, also during the
                        // negotiation (the close ends the negotiation first, so no SOCKS error).
                        return o.closeErr == code && o.body.empty();
                    default: // a failed read changes nothing: the bytes are read at the next notice
                        return o.err == 0 && o.body == kPage;
                    }
                }};
    EXPECT_GT(SweepFailurePoints(layer), 0);
}

TEST(FailurePoints, Tls) {
    const lp::test::TTestPki& pki = lp::test::Pki();
    lp::test::NginxPeer nginx("", lp::test::NginxPeer::Tls{pki.chain, pki.serverKey});
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("page.txt", kPage);
    TSslContext ctx;
    ctx.SetSslCAFile(pki.caCert);
    auto run = [&] {
        TSslWSocket s;
        SocketGet get;
        get.Attach(s);
        s.SetSslContext(&ctx);
        s.SetSslEnable(true);
        s.SetAddr("localhost");
        s.SetPort(nginx.Port());
        return get.Run(s);
    };
    Layer layer{"tls", run, kPage, [](const Outcome& o, CallKind k, int code) {
                    switch (k) {
                    case CallKind::Resolve:
                        return o.raised.find("#11001") != std::string::npos;
                    case CallKind::Connect:
                        return o.raised.find("#" + std::to_string(code) + " in Connect") != std::string::npos;
                    default:
                        // A failed send or read ends the connection with its error; during the
                        // handshake OnSslHandshakeDone reports 1 (closed unexpectedly) first.
                        return o.closeErr == code &&
                               (HasEvent(o, "handshake:0") ? o.err == code : o.err == 1 && o.body.empty());
                    }
                }};
    EXPECT_GT(SweepFailurePoints(layer), 0);
}
