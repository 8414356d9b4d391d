// The HTTP client over HTTP/2 against another implementation: nghttpd in clear text, the client
// with prior knowledge, several requests over one connection.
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
#include "support/Loopback.h"

using namespace lp;
using namespace lp::test;

namespace {

constexpr const char* Nghttpd = "/usr/sbin/nghttpd";

} // namespace

// Each request is the next stream of the one connection, and that connection sends without
// Nagle's algorithm: a request written while an earlier small frame (our SETTINGS
// acknowledgement) is still unacknowledged goes out at once instead of waiting for the peer's
// delayed ACK.
TEST(Http2ClientNghttpd, RequestsShareOneConnectionThatSendsAtOnce) {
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
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ASSERT_EQ(::getsockopt(static_cast<int>(cli->CtrlSocket()->HSocket()), IPPROTO_TCP, TCP_NODELAY, &noDelay,
                           &len),
              0);
    EXPECT_NE(noDelay, 0) << "TCP_NODELAY is off on the HTTP/2 connection";
    cli->Close();
    EXPECT_TRUE(peer.Alive()) << ReadFile(log);
}
