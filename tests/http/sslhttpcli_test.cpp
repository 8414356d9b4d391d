// The TLS HTTP client against nginx started by the test with a certificate of the run-time test
// PKI: direct TLS, connection reuse, verification failures and the handshake handler's abort.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "http/SslHttpCli.h"
#include "socket/TlsPeerServers.h"
#include "tls/tls_test_support.h"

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

    // A plain URL on the same client runs no TLS.
    r = t.Get("http://127.0.0.1:" + std::to_string(nginx_.Port()) + "/a.txt");
    ASSERT_EQ(r.first, "") << r.second;
    EXPECT_EQ(t.bodyStream->DataString(), "first file\n");
    EXPECT_EQ(t.handshakes, 1);
}

TEST_F(SslHttpCliTest, RefusedHandshakesEndTheRequestWithAClearError) {
    struct Case {
        const char* name;
        std::string caFile;
        std::string host;
        bool disconnect;
        std::string reason;
    };
    const Case cases[] = {
        {"untrusted CA", Pki().otherCaCert, "localhost", false, "SSL handshake failed"},
        {"handler disconnects", Pki().caCert, "localhost", true, "SSL custom abort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsGet t;
        t.ctx.SetSslCAFile(c.caFile);
        t.disconnect = c.disconnect;
        auto r = t.Get(Https(c.host, "/a.txt"));
        EXPECT_EQ(r.first, c.reason);
        EXPECT_EQ(t.cli.StatusCode(), 404);
        EXPECT_EQ(t.cli.ReasonPhrase(), c.reason);
        EXPECT_EQ(t.bodyStream->DataString(), "");
        EXPECT_EQ(t.handshakes, 1);
        EXPECT_FALSE(t.cli.Connected());
    }
}
