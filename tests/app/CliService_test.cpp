// linkprobe-cli against nginx set up as real services are: a client certificate it insists on,
// a certificate for a name only (reached with --resolve and --connect-to), both address
// families, and a CA folder hashed by openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/HttpTestPeers.h"
#include "support/TestPki.h"
#include "support/Text.h"

using lp::test::Contains;
using lp::test::NginxPeer;
using lp::test::Pki;
using lp::test::RunCli;

namespace {

class CliService : public ::testing::Test {
protected:
    lp::test::TempDir cwd;
    std::string Cwd() const { return cwd.Path().string(); }
};

// Served on 127.0.0.1 and [::1]: who asked, and for which host.
const char* WhoConf = "    listen [::1]:@PORT@ ssl;\n"
                      "    location = /who { default_type text/plain; return 200 \"host=$http_host "
                      "remote=$remote_addr\"; }\n";

} // namespace

TEST_F(CliService, ClientCertificateAcceptedAndTheFailureWithoutOne) {
    NginxPeer nginx(NginxPeer::ClientCertConf(Pki().caCert), NginxPeer::Tls{Pki().chain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    const std::string url = nginx.Url("/client-cert");
    const std::string pass = lp::test::TTestPki::EncPass;
    struct Row {
        const char* name;
        std::vector<std::string> options;
    } accepted[] = {
        {"PEM and its key", {"--cert", Pki().clientCert, "--key", Pki().clientKey}},
        {"encrypted key", {"--cert", Pki().clientCert, "--key", Pki().clientKeyEnc, "--pass", pass}},
        {"key in the certificate's file", {"--cert", Pki().clientCombined}},
        {"PKCS#12 with its pass phrase after a colon", {"--cert", Pki().clientP12 + ":" + pass, "--cert-type", "P12"}},
    };
    for (const Row& r : accepted) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"get", url, "--cacert", Pki().caCert, "-v"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto result = RunCli(args, Cwd());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "SUCCESS CN=test-client\n");
        EXPECT_TRUE(Contains(result.err, "* Client certificate: requested by the server, sent CN=test-client"))
            << result.err;
    }
    // nginx takes the handshake and refuses the request.
    const auto none = RunCli({"get", url, "--cacert", Pki().caCert, "-v"}, Cwd());
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(Contains(none.err, "* Client certificate: requested by the server, none given")) << none.err;
    EXPECT_TRUE(Contains(none.err, "Error Code : 400")) << none.err;
    // A pass phrase that does not open the key: a clear error before anything is sent.
    const auto wrong =
        RunCli({"get", url, "--cacert", Pki().caCert, "--cert", Pki().clientCert, "--key", Pki().clientKeyEnc,
                "--pass", "not-it"},
               Cwd());
    EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
    EXPECT_TRUE(Contains(wrong.err, "Can't load private key file \"" + Pki().clientKeyEnc + "\"")) << wrong.err;
}

TEST_F(CliService, ResolveAndConnectToReachANameOnlyCertificate) {
    NginxPeer nginx(WhoConf, NginxPeer::Tls{Pki().serviceChain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    // The certificate names service.test only: the address alone fails its check.
    const auto byAddress = RunCli({"get", "https://127.0.0.1:" + port + "/who", "--cacert", Pki().caCert}, Cwd());
    EXPECT_EQ(byAddress.exitCode, 1);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"--resolve",
         {"https://service.test:" + port + "/who", "--resolve", "service.test:" + port + ":127.0.0.1"},
         "host=service.test:" + port + " remote=127.0.0.1"},
        {"--resolve to IPv6",
         {"https://service.test:" + port + "/who", "--resolve", "service.test:" + port + ":[::1]"},
         "host=service.test:" + port + " remote=::1"},
        {"--connect-to",
         {"https://service.test/who", "--connect-to", "service.test:443:127.0.0.1:" + port},
         "host=service.test remote=127.0.0.1"},
        {"-6 with localhost as the connect-to host",
         {"https://service.test/who", "--connect-to", "service.test:443:localhost:" + port, "-6"},
         "host=service.test remote=::1"},
        {"-4 with localhost as the connect-to host",
         {"https://service.test/who", "--connect-to", "service.test:443:localhost:" + port, "-4"},
         "host=service.test remote=127.0.0.1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"get", "--cacert", Pki().caCert, "-w", "\n%{remote_ip}"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = RunCli(args, Cwd());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string remote = r.out.substr(r.out.rfind("remote=") + 7);
        EXPECT_EQ(result.out, r.out + "\n" + remote);
    }
}

TEST_F(CliService, CaPathWithAHashedFolder) {
    NginxPeer nginx("", NginxPeer::Tls{Pki().chain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "from nginx");
    const std::string folder = cwd.File("cas");
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(Pki().caCert, folder + "/ca.pem");
    // Not hashed yet: OpenSSL finds no CA in the folder.
    const auto before = RunCli({"get", nginx.Url("/a.txt"), "--capath", folder}, Cwd());
    EXPECT_EQ(before.exitCode, 1) << before.err;
    ASSERT_EQ(std::system(("openssl rehash '" + folder + "' >/dev/null 2>&1").c_str()), 0);
    const auto after = RunCli({"get", nginx.Url("/a.txt"), "--capath", folder}, Cwd());
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "from nginx");
}
