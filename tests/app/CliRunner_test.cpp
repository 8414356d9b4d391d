// linkprobe-cli, run as a program against nginx and a scripted peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/CliRunner.h"
#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/HttpTestPeers.h"

using lp::test::NginxPeer;
using lp::test::PeerConn;
using lp::test::ProcessResult;
using lp::test::ScriptedHttpPeer;

namespace {

ProcessResult Cli(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), LP_LINKPROBE_CLI_EXE);
    return lp::test::RunProcess(args, lp::test::EnvironmentWithout({}), cwd);
}

} // namespace

TEST(CliArgs, UsageErrorsAndOptions) {
    struct Row {
        std::vector<std::string> args;
        const char* error; // empty: accepted
    } rows[] = {
        {{}, "no command: get or post"},
        {{"fetch", "http://x/"}, "unknown command \"fetch\": get or post"},
        {{"get"}, "no URL"},
        {{"get", "http://x/", "extra"}, "too many arguments: \"extra\""},
        {{"get", "http://x/", "--data", "a"}, "--data and --data-file go with post only"},
        {{"post", "http://x/", "--data", "a", "--data-file", "f"},
         "give the body once: --data or --data-file"},
        {{"get", "http://x/", "--timeout", "soon"},
         "--timeout needs a whole number of seconds, not \"soon\""},
        {{"get", "http://x/", "-o"}, "option -o needs a value"},
        {{"get", "http://x/", "--no-tls9"}, "unknown option --no-tls9"},
        {{"get", "http://x/", "--tls-version", "1.4"},
         "--tls-version takes default, 1, 1.1, 1.2 or 1.3, not \"1.4\""},
        {{"get", "http://x/", "--cacert"}, "option --cacert needs a value"},
        {{"get", "http://x/", "--proxy", "squid"}, "--proxy needs HOST:PORT, not \"squid\""},
        {{"get", "http://x/", "--proxy", "squid:3128", "--proxy-user", "p:w"}, ""},
        {{"get", "https://x/", "--insecure", "--cacert", "ca.pem", "--tls-version", "1.2", "--no-sslv2",
          "--no-sslv3", "--no-tls1", "--no-tls1_1", "--no-tls1_2", "--no-tls1_3"},
         ""},
        {{"post", "http://x/", "--user", "u:p:q", "-v", "--timeout", "5", "--log", "l.log", "--content-type",
          "text/plain", "-o", "out"},
         ""},
    };
    for (const Row& r : rows) {
        lp::TCliOptions o;
        std::string error;
        const bool ok = lp::ParseCliArgs(r.args, o, error);
        EXPECT_EQ(ok, std::string(r.error).empty()) << error;
        EXPECT_EQ(error, r.error);
    }
    lp::TCliOptions o;
    std::string error;
    ASSERT_TRUE(lp::ParseCliArgs({"post", "http://x/", "--user", "u:p:q", "--timeout", "5"}, o, error));
    EXPECT_EQ(o.user, "u");
    EXPECT_EQ(o.password, "p:q");
    EXPECT_EQ(o.timeout, 5u);
    EXPECT_EQ(o.contentType, "application/json");
    EXPECT_EQ(o.logFile, "IcsLog.log");
    EXPECT_EQ(o.tlsVersion, "default");
    EXPECT_TRUE(o.sslOptions.Empty());
    EXPECT_FALSE(o.insecure);

    using O = lp::TSslOption;
    lp::TCliOptions t;
    ASSERT_TRUE(lp::ParseCliArgs({"get", "https://x/", "--insecure", "--cacert", "ca.pem", "--tls-version",
                                  "1.3", "--no-tls1", "--no-tls1_2"},
                                 t, error));
    EXPECT_TRUE(t.insecure);
    EXPECT_EQ(t.caFile, "ca.pem");
    EXPECT_EQ(t.tlsVersion, "1.3");
    EXPECT_EQ(t.sslOptions, (lp::TSslOptions{O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_2}));
    lp::TSslVersionMethod m{};
    ASSERT_TRUE(lp::TlsVersionMethod("1.1", &m));
    EXPECT_EQ(m, lp::TSslVersionMethod::sslTLS_V1_1);

    lp::TCliOptions p;
    ASSERT_TRUE(
        lp::ParseCliArgs({"get", "https://x/", "--proxy", "::1:3128", "--proxy-user", "pu:p:w"}, p, error));
    EXPECT_EQ(p.proxyHost, "::1");
    EXPECT_EQ(p.proxyPort, "3128");
    EXPECT_EQ(p.proxyUser, "pu");
    EXPECT_EQ(p.proxyPassword, "p:w");
}

TEST(CliBodyStream, HoldsTakesBackAndFlushes) {
    lp::test::TempDir dir;
    const std::string path = dir.File("body");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        lp::TCliBodyStream s(fd);
        s.WriteString("abc");
        s.SetHold(true);
        s.WriteString("held");
        EXPECT_EQ(s.Size(), 7);
        s.SetSize(3); // a rewind takes the held bytes back, never the written ones
        s.SetSize(1);
        EXPECT_EQ(s.Size(), 3);
        s.WriteString("de");
        s.Flush();
        EXPECT_EQ(s.Written(), 5);
    }
    ::close(fd);
    EXPECT_EQ(lp::test::ReadFile(path), "abcde");
}

class CliNginx : public ::testing::Test {
protected:
    NginxPeer nginx;
    lp::test::TempDir cwd;
};

TEST_F(CliNginx, GetWritesTheBodyByteForByteAndLogs) {
    LP_REQUIRE_NGINX(nginx);
    std::string content(300000, '\0');
    lp::test::TestBytes(11).Fill(content.data(), content.size());
    nginx.WriteFile("data.bin", content);
    auto r = Cli({"get", nginx.Url("/data.bin")}, cwd.Path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == content);
    EXPECT_EQ(r.err, "");
    // The protocol log went to IcsLog.log in the current folder.
    const std::string log = lp::test::ReadFile(cwd.File("IcsLog.log"));
    EXPECT_NE(log.find("State = httpWaitingHeader"), std::string::npos);

    // -o writes the file instead; -v adds the status line and header to standard error.
    auto o =
        Cli({"get", nginx.Url("/data.bin"), "-o", cwd.File("out.bin"), "-v", "--log", cwd.File("other.log")},
            cwd.Path().string());
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(lp::test::ReadFile(cwd.File("out.bin")) == content);
    EXPECT_EQ(o.err.rfind("HTTP/1.1 200 OK\n", 0), 0u) << o.err; // nginx answers 1.0 with a 1.1 status line
    EXPECT_NE(o.err.find("\nContent-Length: 300000\n"), std::string::npos) << o.err;
    EXPECT_NE(lp::test::ReadFile(cwd.File("other.log")).find("RequestDone"), std::string::npos);
}

TEST_F(CliNginx, PostSendsJsonWithCredentials) {
    LP_REQUIRE_NGINX(nginx);
    auto r =
        Cli({"post", nginx.Url("/echo"), "--data", "{\"a\":1}", "--user", "bob:s3cret"}, cwd.Path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"a\":1}");
    const std::string log = lp::test::ReadFile(cwd.File("IcsLog.log"));
    EXPECT_NE(log.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(log.find("Authorization: Basic ********"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("Ym9iOnMzY3JldA=="), std::string::npos);

    lp::test::WriteFile(cwd.File("body.bin"), std::string(70000, 'z'));
    auto f =
        Cli({"post", nginx.Url("/echo"), "--data-file", cwd.File("body.bin"), "--content-type", "text/plain"},
            cwd.Path().string());
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_TRUE(f.out == std::string(70000, 'z'));

    auto h = Cli({"get", nginx.Url("/hdr"), "--user", "bob:s3cret"}, cwd.Path().string());
    EXPECT_EQ(h.out, "GET /hdr HTTP/1.0 conn= auth=Basic Ym9iOnMzY3JldA==\n");
}

TEST_F(CliNginx, FailuresExitOneWithTheWindowsTexts) {
    LP_REQUIRE_NGINX(nginx);
    auto g = Cli({"get", nginx.Url("/missing")}, cwd.Path().string());
    EXPECT_EQ(g.exitCode, 1);
    EXPECT_EQ(g.out, ""); // the error page is not the result
    EXPECT_EQ(g.err, "Error Code : 404\nNot Found\n");
    auto p = Cli({"post", nginx.Url("/status/404"), "--data", "x"}, cwd.Path().string());
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_EQ(p.err, "Not Found\n");
    auto u = Cli({"get"}, cwd.Path().string());
    EXPECT_EQ(u.exitCode, 2);
    EXPECT_EQ(u.err, "linkprobe-cli: no URL\nTry 'linkprobe-cli --help'.\n");
    auto help = Cli({"--help"}, cwd.Path().string());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: linkprobe-cli get URL", 0), 0u);
}

TEST(CliScripted, TimeoutCutShortAndMissingStatusLine) {
    lp::test::TempDir cwd;
    struct Row {
        const char* name;
        std::string response; // empty: stay silent
        std::string err;
    } rows[] = {
        {"silent", "", "Error Code : 8\nRequest aborted on timeout\n"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345",
         "Error Code : 10\nConnection closed before the end of the response\n"},
        {"no status line", "SPDY/3 200 OK\r\n\r\n",
         "Error Code : 9\nHTTP no status code (connection closed prematurely)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            if (r.response.empty()) {
                conn.ClientCloses(5000);
                return;
            }
            conn.Send(r.response);
        });
        auto res = Cli({"get", peer.Url("/"), "--timeout", "1"}, cwd.Path().string());
        EXPECT_EQ(res.exitCode, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, r.name == std::string("cut short") ? "12345" : "");
    }
}

namespace {

// openssl s_server serving files of its folder (-WWW) with a self-signed certificate for
// localhost, stopped by its process id.
class TlsFileServer {
public:
    explicit TlsFileServer(const std::string& dir) : dir_(dir) {
        const std::string mk = "cd '" + dir +
                               "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-nodes -keyout key.pem -out cert.pem -subj /CN=localhost "
                               "-addext subjectAltName=DNS:localhost -days 2 >/dev/null 2>&1";
        if (std::system(mk.c_str()) != 0) return;
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
            port_ = lp::test::FreeLoopbackPort();
            pid_t pid = ::fork();
            if (pid == 0) {
                if (::chdir(dir.c_str()) != 0) ::_exit(127);
                const int out = ::open("server.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(out, 1);
                ::dup2(out, 2);
                const std::string accept = "127.0.0.1:" + std::to_string(port_);
                ::execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                        "cert.pem", "-key", "key.pem", "-tls1_3", "-WWW", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (int i = 0; i < 100 && pid > 0; ++i) {
                if (lp::test::ReadFile(dir + "/server.out").find("ACCEPT") != std::string::npos) {
                    pid_ = pid;
                    break;
                }
                if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ <= 0 && pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ~TlsFileServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool Running() const { return pid_ > 0; }
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    std::string CaFile() const { return dir_ + "/cert.pem"; }

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace

TEST(CliTls, CaFileVersionsAndVerification) {
    if (::access("/usr/bin/openssl", X_OK) != 0) {
        if (lp::test::InCi()) FAIL() << "openssl is not installed";
        GTEST_SKIP() << "openssl is not installed";
    }
    lp::test::TempDir serverDir, cwd;
    lp::test::WriteFile(serverDir.File("page.txt"), "over tls\n");
    TlsFileServer server(serverDir.Path().string());
    ASSERT_TRUE(server.Running());
    const std::string url = server.Url("/page.txt");
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        const char* errText; // found in standard error
    } rows[] = {
        {{"get", url, "--cacert", server.CaFile(), "-v"}, 0, "TLS: TLSv1.3"},
        {{"get", url}, 1, "SSL handshake failed"},
        {{"get", url, "--insecure"}, 0, ""},
        {{"get", url, "--cacert", server.CaFile(), "--tls-version", "1.2"}, 1, "SSL handshake failed"},
        {{"get", url, "--cacert", server.CaFile(), "--no-tls1_3"}, 1, "SSL handshake failed"},
        {{"get", url, "--cacert", server.CaFile(), "--tls-version", "1.3"}, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.size() > 2 ? r.args[2] + " " + r.args.back() : "no options");
        auto p = Cli(r.args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        EXPECT_NE(p.err.find(r.errText), std::string::npos) << p.err;
        if (r.exitCode == 0) {
            EXPECT_NE(p.out.find("over tls\n"), std::string::npos) << p.out;
        } else {
            EXPECT_EQ(p.out, "");
        }
    }
}
