// linkprobe-cli over HTTP/2 (--http2, --http2-prior-knowledge, --http1.1): the body to standard
// output or -o as over HTTP/1.1 (the file replaced only by a complete answer), -v with the
// fields as HTTP/2 carries them and a line per control frame, -w, the rate limit and the
// progress line on a terminal; against nginx and a python3-h2 peer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/ProcessRunner.h"
#include "http/HttpTestPeers.h"
#include "http/ServerPeers.h"
#include "support/TestPki.h"
#include "support/Text.h"

using lp::test::Contains;
using lp::test::CountOf;
using lp::test::NginxPeer;
using lp::test::PythonPeer;
using lp::test::RunCli;

namespace {

// nginx with HTTP/2 on its TLS port (ALPN) and a file of 2 MiB.
class CliHttp2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nginx_ =
            new NginxPeer("", NginxPeer::Tls{lp::test::Pki().chain, lp::test::Pki().serverKey}, {}, true);
        if (nginx_->Running()) {
            content_.assign(Size, '\0');
            lp::test::TestBytes(41).Fill(content_.data(), content_.size());
            nginx_->WriteFile("2MiB.bin", content_);
            nginx_->WriteFile("small.txt", "small file\n");
        }
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override { LP_REQUIRE_NGINX(*nginx_); }
    std::vector<std::string> Get(const std::string& path, std::vector<std::string> more) const {
        std::vector<std::string> args = {"get", nginx_->Url(path), "--cacert", lp::test::Pki().caCert};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    static constexpr std::size_t Size = 2u << 20;
    static NginxPeer* nginx_;
    static std::string content_;
    lp::test::TempDir cwd;
};

NginxPeer* CliHttp2::nginx_ = nullptr;
std::string CliHttp2::content_;

// A command line for the shell, each argument quoted.
std::string ShellLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        std::string q = "'";
        for (char ch : a)
            q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        line += (line.empty() ? "" : " ") + q + "'";
    }
    return line;
}

} // namespace

// --http2 over TLS: the body byte for byte, -v with the fields as HTTP/2 carries them and a line
// for each SETTINGS, -w as curl's variables read over HTTP/2; --http1.1 offers http/1.1 alone.
TEST_F(CliHttp2, GetVerboseAndWriteOut) {
    auto r = RunCli(Get("/2MiB.bin", {"--http2", "-v", "-w",
                                      "%{http_version} %{http_code} %{num_connects} "
                                      "%{size_download} %{content_type}\\n"}),
                    cwd.Path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // -w's text follows the body on standard output.
    const std::string tail = "2 200 1 " + std::to_string(Size) + " application/octet-stream\n";
    ASSERT_GE(r.out.size(), Size);
    EXPECT_TRUE(r.out.substr(0, Size) == content_);
    EXPECT_EQ(r.out.substr(Size), tail);
    EXPECT_TRUE(Contains(r.err, "* ALPN: server accepted h2\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\n> :method: GET\n> :scheme: https\n> :authority: localhost:" +
                                    nginx_->Port() + "\n> :path: /2MiB.bin\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "\n< HTTP/2 200\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\n* HTTP/2 received SETTINGS (stream 0, ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\n* HTTP/2 sent SETTINGS (stream 0, ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\n* HTTP/2 stream 1: ")) << r.err;
    EXPECT_FALSE(Contains(r.err, "> GET /2MiB.bin HTTP/1.1")) << r.err;

    // A POST body larger than nginx's first window: its WINDOW_UPDATEs show.
    lp::test::WriteFile(cwd.File("up.bin"), std::string(1u << 20, 'u'));
    auto post = RunCli({"post", nginx_->Url("/echo"), "--cacert", lp::test::Pki().caCert, "--http2",
                        "--data-file", cwd.File("up.bin"), "-v"},
                       cwd.Path().string());
    ASSERT_EQ(post.exitCode, 0) << post.err;
    EXPECT_TRUE(post.out == std::string(1u << 20, 'u')) << post.out.size();
    EXPECT_TRUE(Contains(post.err, "\n> :method: POST\n")) << post.err;
    EXPECT_TRUE(Contains(post.err, "\n* HTTP/2 received WINDOW_UPDATE (stream 1, 4 bytes)\n")) << post.err;

    auto h1 = RunCli(Get("/small.txt", {"--http1.1", "-v", "-w", "%{http_version}\\n"}), cwd.Path().string());
    ASSERT_EQ(h1.exitCode, 0) << h1.err;
    EXPECT_EQ(h1.out, "small file\n1.1\n");
    EXPECT_TRUE(Contains(h1.err, "\n> GET /small.txt HTTP/1.1\n")) << h1.err;
    EXPECT_FALSE(Contains(h1.err, "server accepted h2")) << h1.err;
}

// --limit-rate holds an HTTP/2 download to the rate, and on a terminal the progress line shows
// the way over HTTP/1.1 and ends with its last figures.
TEST_F(CliHttp2, LimitRateAndTheProgressLine) {
    LP_REQUIRE_PROGRAM("/usr/bin/script");
    const std::string out = cwd.File("out.bin");
    std::vector<std::string> args =
        Get("/2MiB.bin", {"--http2", "--limit-rate", "1M", "-o", out, "--log", cwd.File("rate.log")});
    args.insert(args.begin(), LP_LINKPROBE_CLI_EXE);
    const auto start = std::chrono::steady_clock::now();
    // script gives the program a terminal: standard error is one, so the progress line shows.
    auto r = lp::test::RunProcess({"/usr/bin/script", "-qec", ShellLine(args), "/dev/null"},
                                  lp::test::EnvironmentWithout({}), cwd.Path().string());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(lp::test::ReadFile(out) == content_);
    const double rate = static_cast<double>(Size) / seconds / 1048576.0;
    EXPECT_GT(rate, 0.7) << seconds << " s";
    EXPECT_LT(rate, 1.3) << seconds << " s";
    const std::string log = lp::test::ReadFile(cwd.File("rate.log"));
    EXPECT_GE(CountOf(log, " Bandwidth Paused on receive "), 1);
    EXPECT_TRUE(Contains(r.out, "\r")) << r.out;
    EXPECT_TRUE(Contains(r.out, " of 2.0 MiB  ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "2.0 MiB of 2.0 MiB  100%  ")) << r.out;
}

// -o is replaced only by a complete answer: a stream reset mid-body leaves the file as it was,
// and the failure says what the server did.
TEST(CliHttp2Peer, OutputReplacedOnlyByACompleteAnswer) {
    LP_REQUIRE_PEER(PythonPeer::CanImport("h2, hyperframe"), "python3-h2");
    PythonPeer peer(lp::test::PeerScriptFile{lp::test::PeerScript("h2_peer.py")}, {});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    lp::test::TempDir cwd;
    const std::string out = cwd.File("out.txt");
    lp::test::WriteFile(out, "precious\n");
    auto ok = RunCli({"get", peer.Url("/hello"), "--http2-prior-knowledge", "-o", out}, cwd.Path().string());
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(lp::test::ReadFile(out), "hello\n");

    auto cut =
        RunCli({"get", peer.Url("/rst-mid-body"), "--http2-prior-knowledge", "-o", out}, cwd.Path().string());
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, "Error Code : 19\nstream 1 reset by the server: INTERNAL_ERROR (0x2)\n" + out +
                           " was left as it was\n");
    EXPECT_EQ(lp::test::ReadFile(out), "hello\n");

    auto away = RunCli({"get", peer.Url("/goaway-after-head"), "--http2-prior-knowledge", "-o", out},
                       cwd.Path().string());
    EXPECT_EQ(away.exitCode, 1);
    // No body had begun: the file was never opened.
    EXPECT_EQ(away.err, "Error Code : 20\nthe server ended the connection: GOAWAY PROTOCOL_ERROR (0x1), last "
                        "stream 0\n");
    EXPECT_EQ(lp::test::ReadFile(out), "hello\n");

    // -v: a line for each control frame either way.
    auto v = RunCli({"get", peer.Url("/ping-first"), "--http2-prior-knowledge", "-v"}, cwd.Path().string());
    EXPECT_EQ(v.exitCode, 0) << v.err;
    EXPECT_EQ(v.out, "hello\n");
    EXPECT_TRUE(Contains(v.err, "\n* HTTP/2 received PING (stream 0, 8 bytes)\n")) << v.err;
    EXPECT_TRUE(Contains(v.err, "\n* HTTP/2 sent PING (stream 0, 8 bytes, ACK)\n")) << v.err;
    auto vr = RunCli({"get", peer.Url("/rst-mid-body"), "--http2-prior-knowledge", "-v", "-o", out},
                     cwd.Path().string());
    EXPECT_TRUE(Contains(vr.err, "\n* HTTP/2 received RST_STREAM (stream 1, 4 bytes)\n")) << vr.err;
    auto vg =
        RunCli({"get", peer.Url("/goaway-after-head"), "--http2-prior-knowledge", "-v"}, cwd.Path().string());
    EXPECT_TRUE(Contains(vg.err, "\n* HTTP/2 received GOAWAY (stream 0, 8 bytes)\n")) << vg.err;

    // NTLM cannot go where only HTTP/2 is spoken: refused before the request goes.
    auto ntlm = RunCli({"get", peer.Url("/hello"), "--http2-prior-knowledge", "--ntlm", "-u", "a:b"},
                       cwd.Path().string());
    EXPECT_EQ(ntlm.exitCode, 1) << ntlm.err;
    EXPECT_TRUE(Contains(ntlm.err,
                         "NTLM is not allowed over HTTP/2 (it authenticates the connection): use --http1.1"))
        << ntlm.err;
}
