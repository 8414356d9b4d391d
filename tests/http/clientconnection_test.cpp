// The client's connections send without Nagle's algorithm, over HTTP/1.1 (nginx) and over
// HTTP/2 (nghttpd in clear text, the client with prior knowledge, several requests on one
// connection): a small write behind one not yet acknowledged goes out at once instead of waiting
// for the server's delayed ACK.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/IcsHttpProt.h"
#include "http/SslHttpCli.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/HttpClients.h"
#include "support/HttpPeers.h"
#include "support/Loopback.h"
#include "support/TestPki.h"
#include "tls/SslContext.h"

using namespace lp;
using namespace lp::test;

namespace {

constexpr const char* Nghttpd = "/usr/sbin/nghttpd";

// TCP_NODELAY on the client's connection, or a failure of getsockopt.
::testing::AssertionResult NoDelayOn(THttpCli& cli) {
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    if (!cli.CtrlSocket() || ::getsockopt(static_cast<int>(cli.CtrlSocket()->HSocket()), IPPROTO_TCP,
                                          TCP_NODELAY, &noDelay, &len) != 0)
        return ::testing::AssertionFailure() << "no connection to ask";
    if (noDelay == 0) return ::testing::AssertionFailure() << "TCP_NODELAY is off on the connection";
    return ::testing::AssertionSuccess();
}

} // namespace

// A GET and a small POST (its body written after its head) over one keep-alive connection.
TEST(ClientConnection, Http1SendsAtOnce) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("page.txt", "a page\n");
    TStringStream rcvd;
    auto cli = NewClient(nginx.Url("/page.txt"), &rcvd);
    cli->SetRequestVer("1.1"); // keep-alive: the connection is there to ask afterwards
    cli->Get();
    EXPECT_EQ(cli->StatusCode(), 200);
    EXPECT_EQ(rcvd.DataString(), "a page\n");
    EXPECT_TRUE(NoDelayOn(*cli));
    TStringStream body("posted");
    cli->SetSendStream(&body);
    cli->SetURL(nginx.Url("/echo"));
    rcvd.Clear();
    cli->Post();
    EXPECT_EQ(cli->StatusCode(), 200);
    EXPECT_EQ(rcvd.DataString(), "posted");
    EXPECT_TRUE(NoDelayOn(*cli));
    cli->Close();
}

// Each request is the next stream of the one connection, and a request written while an earlier
// small frame (our SETTINGS acknowledgement) is unacknowledged goes out at once.
TEST(ClientConnection, Http2RequestsShareOneConnectionThatSendsAtOnce) {
    LP_REQUIRE_PROGRAM(Nghttpd);
    TempDir dir;
    dir.Write("small.txt", "small file\n");
    ChildProcess peer;
    const std::string log = dir.File("nghttpd.log");
    const int port = StartOnFreePort(peer, log, [&](int p) {
        return std::vector<std::string>{Nghttpd,    "--no-tls",       "-a", "127.0.0.1", "-d",
                                        dir.Path(), std::to_string(p)};
    });
    ASSERT_GT(port, 0) << "nghttpd did not start: " << ReadFile(log);

    TStringStream rcvd;
    auto cli = NewClient("http://127.0.0.1:" + std::to_string(port) + "/small.txt", &rcvd);
    cli->SetHttp2(THttp2Use::h2PriorKnowledge);
    int connections = 0;
    cli->OnStateChange = [&](TObject*) {
        if (cli->State() == THttpState::httpDnsLookup) ++connections;
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        rcvd.Clear();
        cli->Get();
        EXPECT_EQ(cli->StatusCode(), 200);
        EXPECT_EQ(cli->ExchangeProtocol(), "HTTP/2");
        EXPECT_EQ(rcvd.DataString(), "small file\n");
        ASSERT_NE(cli->Http2Exchange(), nullptr);
        EXPECT_EQ(cli->Http2Exchange()->Stream(), 2 * i + 1);
    }
    EXPECT_EQ(connections, 1);
    EXPECT_TRUE(NoDelayOn(*cli));
    cli->Close();
    EXPECT_TRUE(peer.Alive()) << ReadFile(log);
}

// An upload over HTTP/2 and TLS to a server whose windows would take the whole body at once
// (nghttpd with windows of 2^30 - 1, echoing the body back): the client queues no more than a few
// blocks ahead of what the connection has sent, whichever layer holds them (the TLS layer's
// plaintext included), and the body arrives byte-exact.
TEST(ClientConnection, Http2UploadOverTlsQueuesOnlyAFewBlocksAhead) {
    LP_REQUIRE_PROGRAM(Nghttpd);
    TempDir dir;
    ChildProcess peer;
    const std::string log = dir.File("nghttpd.log");
    const int port = StartOnFreePort(peer, log, [&](int p) {
        return std::vector<std::string>{Nghttpd,
                                        "-a",
                                        "127.0.0.1",
                                        "-d",
                                        dir.Path(),
                                        "--echo-upload",
                                        "-w",
                                        "30",
                                        "-W",
                                        "30",
                                        std::to_string(p),
                                        Pki().serverKey,
                                        Pki().serverCert};
    });
    ASSERT_GT(port, 0) << "nghttpd did not start: " << ReadFile(log);

    std::string body(16 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    TSslContext ctx;
    ctx.SetSslCAFile(Pki().caCert);
    TSslHttpCli cli;
    cli.SetSslContext(&ctx);
    cli.SetHttp2(THttp2Use::h2Alpn);
    cli.SetTimeout(30);
    TStringStream sent(body);
    TStringStream rcvd;
    cli.SetSendStream(&sent);
    cli.SetRcvdStream(&rcvd);
    cli.SetURL("https://localhost:" + std::to_string(port) + "/upload");
    std::int64_t mostQueued = 0;
    cli.OnSendData = [&](TObject*, const char*, std::int64_t) {
        if (cli.CtrlSocket()) mostQueued = std::max(mostQueued, cli.CtrlSocket()->QueuedByteCount());
    };
    cli.Post();
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_EQ(cli.ExchangeProtocol(), "HTTP/2");
    EXPECT_TRUE(rcvd.DataString() == body)
        << rcvd.DataString().size() << " bytes came back of " << body.size();
    // Four send blocks may wait, and the frame being made.
    EXPECT_LE(mostQueued, 5 * 65536) << "the upload ran ahead of the connection";
    EXPECT_GT(mostQueued, 0);
    cli.Close();
    EXPECT_TRUE(peer.Alive()) << ReadFile(log);
}
