// The client's connections send without Nagle's algorithm, over HTTP/1.1 (nginx) and over
// HTTP/2 (nghttpd in clear text, the client with prior knowledge, several requests on one
// connection): a small write behind one not yet acknowledged goes out at once instead of waiting
// for the server's delayed ACK.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/IcsHttpProt.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/HttpClients.h"
#include "support/HttpPeers.h"
#include "support/Loopback.h"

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
