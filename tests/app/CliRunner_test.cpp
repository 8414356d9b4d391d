// linkprobe-cli, run as a program against nginx, squid, dante, microsocks, scripted peers and
// the peers that check Digest and NTLM answers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/CliRunner.h"
#include "app/Http2Tests.h"
#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/AuthPeers.h"
#include "http/ReportPki.h"
#include "http/HttpTestPeers.h"
#include "http/IcsUrl.h"
#include "http/ServerPeers.h"
#include "support/TestPki.h"
#include "support/Text.h"
#include "support/TlsPeers.h"

using lp::test::NginxPeer;
using lp::test::PeerConn;
using lp::test::ProcessResult;
using lp::test::PythonPeer;
using lp::test::RunCli;
using lp::test::ScriptedHttpPeer;

using lp::test::Contains;

namespace {

using lp::test::CountOf;

// A self-signed certificate for localhost (cert.pem, key.pem) in dir; false when openssl failed.
bool MakeLocalhostCertificate(const std::string& dir) {
    const std::string mk = "cd '" + dir +
                           "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                           "-nodes -keyout key.pem -out cert.pem -subj /CN=localhost "
                           "-addext subjectAltName=DNS:localhost -days 2 >/dev/null 2>&1";
    return std::system(mk.c_str()) == 0;
}

// Text that gzip shrinks well, the same for the same seed.
std::string TextBody(std::size_t size, std::uint64_t seed) {
    static const char* const words[] = {"probe ",  "link ",  "header ", "chunk ",  "socket ",
                                        "window ", "timer ", "proxy ",  "tunnel ", "body\n"};
    lp::test::TestBytes gen(seed);
    std::string text;
    text.reserve(size + 16);
    unsigned char pick[256];
    while (text.size() < size) {
        gen.Fill(reinterpret_cast<char*>(pick), sizeof pick);
        for (unsigned char c : pick)
            text += words[c % 10];
    }
    text.resize(size);
    return text;
}

std::string Gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

TEST(CliArgs, UsageErrorsAndOptions) {
    struct Row {
        std::vector<std::string> args;
        const char* error; // found in the reason; empty: accepted
    } rows[] = {
        {{}, "command is required"},
        {{"fetch", "http://x/"}, "fetch not in {get,post,tls-scan,check}"},
        {{"tls-scan", "http://x/"}, "tls-scan needs an https:// URL, not \"http://x/\""},
        {{"tls-scan", "https://x/", "--data", "a"}, "--data does not go with tls-scan"},
        {{"tls-scan", "https://x/", "-u", "a:b"}, "--user does not go with tls-scan"},
        {{"tls-scan", "https://x:8443/", "--cacert", "ca.pem", "--no-tls1", "--json", "-", "--timeout", "3"}, ""},
        {{"tls-scan", "https://x/", "--json", ""}, "--json needs a file name"},
        {{"get", "http://x/", "--json", "r.json"}, ""},
        {{"get"}, "URL is required (or --settings FILE with a GetUrl)"},
        {{"get", "http://x/", "extra"}, "unexpected argument \"extra\""},
        {{"get", "http://x/", "-Z", "-H", "a: b"}, "unknown option -Z"},
        {{"get", "http://x/", "--frobnicate=1"}, "unknown option --frobnicate"},
        {{"get", "http://x/", "--data", "a"}, "--data and --data-file go with post, or with -X METHOD"},
        {{"get", "http://x/", "-X", "PUT", "--data", "a"}, ""},
        {{"get", "http://x/", "-X", "GET /x"}, "-X: the method \"GET /x\" is not an HTTP token"},
        {{"get", "http://x/", "-X", "PROPFIND", "--http1.0"}, ""},
        {{"get", "http://x/", "--http1.0", "--http1.1"}, "--http1.0 excludes --http1.1"},
        {{"get", "http://x/", "-I", "-X", "PUT"}, "--head and -X PUT ask for two methods"},
        {{"get", "http://x/", "-X", "HEAD", "--data", "a"}, "a HEAD request carries no body"},
        {{"get", "http://x/", "-H", "X-A: 1", "-H", "Accept:", "-H", "X-Empty;", "-H", "@lines.txt"}, ""},
        {{"get", "http://x/", "-H", "X-A: 1\r\nX-B: 2"}, "-H: the header line \"X-A\" holds a control character"},
        {{"get", "http://x/", "-H", "Authorization: Bearer s3cret\n"}, "\"Authorization\" holds a control"},
        {{"get", "http://x/", "-H", "no colon"}, "is not 'Name: value', 'Name:' or 'Name;'"},
        {{"get", "http://x/", "-H", "Bad Name: x"}, "the header name \"Bad Name\" is not an HTTP token"},
        {{"get", "http://x/", "-A", "probe/1", "-e", "http://r/", "-b", "a=1; b=2"}, ""},
        {{"get", "http://x/", "-b", "cookies.txt"}, "a cookie file is not read"},
        {{"get", "http://x/", "-A", "a\rb"}, "--user-agent \"a\\rb\" holds a line break"},
        {{"get", "http://x/", "-4", "-6"}, "--ipv4 excludes --ipv6"},
        {{"get", "https://x.test/", "--resolve", "x.test:443:127.0.0.1,[::1]", "--resolve", "*:80:127.0.0.2",
          "--connect-to", "x.test:443:127.0.0.1:8443", "-6"},
         ""},
        {{"get", "http://x/", "--resolve", "x.test:443"}, "--resolve \"x.test:443\": \"x.test:443\" has no address"},
        {{"get", "http://x/", "--resolve", "x.test:443:name.test"}, "is not a numeric IPv4 or IPv6 address"},
        {{"get", "http://x/", "--connect-to", "a:1:b:2:3"}, "--connect-to \"a:1:b:2:3\": "},
        {{"get", "http://x/", "-s", "-S", "--no-fail", "-w", "%{http_code} %{time_total}\\n"}, ""},
        {{"get", "http://x/", "-w", "%{http_kode}"}, "-w: unknown variable %{http_kode}"},
        {{"get", "http://x/", "-w", "%{http_code"}, "-w: \"%{\" without its closing \"}\""},
        {{"get", "http://x/", "--fail", "--no-fail"}, "--fail excludes --no-fail"},
        {{"get", "https://x/", "--cert", "c.pem:pw", "--key", "k.pem", "--capath", "d", "--crlfile", "c.crl",
          "--ciphers", "ECDHE+AESGCM"},
         ""},
        {{"post", "http://x/", "--data", "a", "--data-file", "f"}, "--data excludes --data-file"},
        {{"get", "http://x/", "--timeout", "soon"},
         "--timeout needs a whole number of seconds (0 to 4294967), not \"soon\""},
        {{"get", "http://x/", "--timeout", "4294968"}, "not \"4294968\""},
        {{"get", "http://x/", "--timeout", "0"}, ""},
        {{"get", "http://x/", "-o"}, "-o"},
        {{"get", "http://x/", "--no-tls9"}, "--no-tls9"},
        {{"get", "http://x/", "--tls-version", "1.4"},
         "--tls-version takes default, 1, 1.1, 1.2 or 1.3, not \"1.4\""},
        {{"get", "http://x/", "--proxy", "squid"}, "--proxy needs HOST:PORT, not \"squid\""},
        {{"get", "http://x/", "--proxy", "squid:99999"}, "--proxy: port \"99999\" is not a number in 1..65535"},
        {{"get", "http://x/", "--proxy", "http://squid:3128/", "--proxy-user", "p:w", "--proxy-digest"}, ""},
        {{"get", "http://x/", "--socks", "1080"}, "--socks needs HOST:PORT, not \"1080\""},
        {{"get", "http://x/", "--socks", "h:1080", "--socks-level", "4b"}, "4b not in {4,4A,5}"},
        {{"get", "http://x/", "--socks", "h:1080", "--socks-level", "4a", "--socks-user", "u:p"}, ""},
        {{"get", "http://x/", "--socks4", "h:1080", "--socks5", "h:1081"}, "excludes"},
        {{"post", "http://x/", "--head"}, "--head goes with get only"},
        {{"get", "http://x/", "--log", "l.log", "--no-log"}, "--log excludes --no-log"},
        {{"get", "http://x/", "--digest", "--anyauth"}, "--digest excludes --anyauth"},
        {{"get", "http://x/", "--proxy-ntlm", "--proxy-basic"}, "excludes --proxy-"},
        {{"get", "http://x/", "--no-follow", "-L"}, "--no-follow excludes --location"},
        {{"get", "http://x/", "--max-redirs", "-1"}, "--max-redirs"},
        {{"get", "http://x/", "--limit-rate", "fast"}, "--limit-rate takes bytes per second"},
        {{"get", "http://x/", "--limit-rate", "0"}, "--limit-rate takes bytes per second"},
        {{"get", "http://x/", "--no-log"}, ""},
        // Standard output carries the report: the body needs a file.
        {{"get", "http://x/", "--json", "-"}, "--json - writes the report to standard output: give -o FILE"},
        {{"get", "http://x/", "--json", "-", "-o", "-"}, "--json - writes the report to standard output"},
        {{"get", "http://x/", "--json", "-", "-o", "body.bin", "--timing", "-v"}, ""},
        {{"get", "http://x/", "--json", "r.json", "-o", "r.json"}, "--json and -o name the same file"},
        {{"get", "http://x/", "--json"}, "--json"},
        {{"get", "http://x/", "-I", "-i", "--compressed", "--max-redirs", "0", "--limit-rate", "512k"}, ""},
        {{"get", "https://x/", "-k", "--cacert", "ca.pem", "--tls-version", "1.2", "--no-sslv2", "--no-sslv3",
          "--no-tls1", "--no-tls1_1", "--no-tls1_2", "--no-tls1_3"},
         ""},
        {{"post", "http://x/", "-u", "u:p:q", "-v", "--timeout", "5", "--log", "l.log", "--content-type",
          "text/plain", "-o", "out", "--ntlm"},
         ""},
        // URLs are checked before anything is sent.
        {{"get", "http://x:85616/"}, "bad URL \"http://x:85616/\": port \"85616\" is not a number in 1..65535"},
        {{"get", "http://x:0/"}, "port \"0\" is not a number in 1..65535"},
        {{"get", "http://x:8o/"}, "port \"8o\" is not a number in 1..65535"},
        {{"get", "http://x:/"}, "port \"\" is not a number in 1..65535"},
        {{"get", "http:///path"}, "bad URL \"http:///path\": no host"},
        {{"get", "ftp://x/"}, "scheme \"ftp\" is not http or https"},
        {{"get", "http://a b/"}, "it holds a space or a control character"},
        {{"get", "HTTPS://[::1]:8443/x?y#z"}, ""},
        {{"get", "http://user:pw@host:65535/"}, ""},
    };
    for (const Row& r : rows) {
        lp::TCliOptions o;
        std::string error;
        const bool ok = lp::ParseCliArgs(r.args, o, error);
        SCOPED_TRACE(r.args.empty() ? std::string("no arguments") : r.args.back());
        EXPECT_EQ(ok, std::string(r.error).empty()) << error;
        EXPECT_TRUE(Contains(error, r.error)) << error;
    }
    lp::TCliOptions o;
    std::string error;
    ASSERT_TRUE(lp::ParseCliArgs({"post", "http://x/", "--user", "u:p:q", "--timeout", "0", "--digest"}, o, error));
    EXPECT_EQ(o.user, "u");
    EXPECT_EQ(o.password, "p:q");
    EXPECT_FALSE(o.userNeedsPassword);
    EXPECT_EQ(o.serverAuth, lp::THttpAuthType::httpAuthDigest);
    EXPECT_EQ(o.timeout, 0u);
    EXPECT_EQ(o.contentType, "application/json");
    EXPECT_EQ(o.logFile, ""); // no protocol log unless asked for
    EXPECT_EQ(o.tlsVersion, "default");
    EXPECT_EQ(o.maxRedirs, 5);
    EXPECT_FALSE(o.noFollow || o.insecure || o.locationTrusted);
    EXPECT_TRUE(o.sslOptions.Empty());

    // Defaults of the authentication: Basic at once, as the window does.
    lp::TCliOptions a;
    ASSERT_TRUE(lp::ParseCliArgs({"get", "http://x/", "-u", "bob", "--anyauth", "-U", "pu:pw", "--proxy-ntlm",
                                  "-x", "[::1]:3128", "--no-follow", "--max-redirs", "2", "--limit-rate", "1M"},
                                 a, error));
    EXPECT_TRUE(a.haveUser && a.userNeedsPassword);
    EXPECT_EQ(a.serverAuth, lp::THttpAuthType::httpAuthNone);
    EXPECT_EQ(a.proxyAuth, lp::THttpAuthType::httpAuthNtlm);
    EXPECT_EQ(a.proxyHost, "::1");
    EXPECT_EQ(a.proxyPort, "3128");
    EXPECT_TRUE(a.noFollow);
    EXPECT_EQ(a.maxRedirs, 2);
    EXPECT_EQ(a.limitRate, 1048576u);
    lp::TCliOptions plain;
    ASSERT_TRUE(lp::ParseCliArgs({"get", "http://x/", "-u", "bob:pw", "-U", "p:q", "--location-trusted"}, plain,
                                 error));
    EXPECT_EQ(plain.serverAuth, lp::THttpAuthType::httpAuthBasic);
    EXPECT_EQ(plain.proxyAuth, lp::THttpAuthType::httpAuthBasic);
    EXPECT_TRUE(plain.locationTrusted);

    using O = lp::TSslOption;
    lp::TCliOptions t;
    ASSERT_TRUE(lp::ParseCliArgs({"get", "https://x/", "--insecure", "--cacert", "ca.pem", "--tls-version",
                                  "1.3", "--no-tls1", "--no-tls1_2", "-o", "-"},
                                 t, error));
    EXPECT_TRUE(t.insecure);
    EXPECT_EQ(t.caFile, "ca.pem");
    EXPECT_EQ(t.tlsVersion, "1.3");
    EXPECT_EQ(t.outFile, ""); // "-": standard output
    EXPECT_EQ(t.sslOptions, (lp::TSslOptions{O::sslOpt_NO_TLSv1, O::sslOpt_NO_TLSv1_2}));
    lp::TSslVersionMethod m{};
    ASSERT_TRUE(lp::TlsVersionMethod("1.1", &m));
    EXPECT_EQ(m, lp::TSslVersionMethod::sslTLS_V1_1);

    lp::TCliOptions k;
    ASSERT_TRUE(lp::ParseCliArgs({"get", "https://x/", "--socks4a", "::1:1080", "--socks-user", "su:s:p",
                                  "--compressed", "--head", "-i"},
                                 k, error));
    EXPECT_EQ(k.socksHost, "::1");
    EXPECT_EQ(k.socksPort, "1080");
    EXPECT_EQ(k.socksLevel, "4A");
    EXPECT_TRUE(k.haveSocksUser);
    EXPECT_EQ(k.socksUser, "su");
    EXPECT_EQ(k.socksPassword, "s:p");
    EXPECT_TRUE(k.compressed && k.head && k.includeHeader);

    // Rates as curl reads them.
    const std::pair<const char*, std::uint32_t> rates[] = {
        {"1000", 1000}, {"100k", 102400}, {"1M", 1048576}, {"2m", 2097152}, {"1G", 1073741824}};
    for (const auto& [text, value] : rates) {
        std::uint32_t rate = 0;
        EXPECT_TRUE(lp::ParseRate(text, rate)) << text;
        EXPECT_EQ(rate, value) << text;
    }
    for (const char* bad : {"", "k", "-1", "1.5M", "2G", "99999999999", "1T"}) {
        std::uint32_t rate = 0;
        EXPECT_FALSE(lp::ParseRate(bad, rate)) << bad;
    }

    // The help is made from the same table and names every option.
    const std::string usage = lp::CliUsage();
    for (const char* option : {"--socks HOST:PORT", "--socks-level", "--socks-user", "--compressed", "-I,--head",
                               "-i,--include", "--digest", "--anyauth", "--proxy-ntlm", "--max-redirs N",
                               "--no-follow", "--location-trusted", "--limit-rate RATE", "-k,--insecure", "progress"})
        EXPECT_TRUE(Contains(usage, option)) << option;
}

TEST(CliArgs, ChallengeAdvice) {
    const std::vector<std::string> digest = {"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""};
    const std::vector<std::string> several = {"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Negotiate",
                                              "WWW-Authenticate: NTLM", "www-authenticate: basic realm=\"r\""};
    const std::vector<std::string> proxy = {"HTTP/1.1 407 Proxy Authentication Required",
                                            "Proxy-Authenticate: Digest realm=\"p\""};
    using A = lp::THttpAuthType;
    struct Row {
        const std::vector<std::string>* lines;
        bool proxy, credentials;
        A used;
        const char* advice;
    } rows[] = {
        {&digest, false, true, A::httpAuthBasic, "the server asks for Digest; try --digest or --anyauth"},
        {&digest, false, true, A::httpAuthDigest, "the server refused the credentials (Digest)"},
        {&digest, false, false, A::httpAuthBasic, "the server asks for Digest; give --user NAME:PASSWORD"},
        {&several, false, true, A::httpAuthDigest,
         "the server asks for Negotiate, NTLM and Basic; try --ntlm or --anyauth"},
        {&several, false, true, A::httpAuthNone, "the server refused the credentials (NTLM)"},
        {&proxy, true, true, A::httpAuthBasic, "the proxy asks for Digest; try --proxy-digest or --proxy-anyauth"},
        {&digest, true, true, A::httpAuthBasic, "the proxy sent no challenge"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(lp::ChallengeAdvice(*r.lines, r.proxy, r.credentials, r.used), r.advice);
}

TEST(CliProgress, Text) {
    struct Row {
        std::int64_t bytes, total;
        double seconds;
        const char* text;
    } rows[] = {
        {512, -1, 1.0, "512 B  512 B/s"},
        {1536, 4096, 2.0, "1.5 KiB of 4.0 KiB  37%  768 B/s"},
        {3 << 20, 12 << 20, 1.5, "3.0 MiB of 12.0 MiB  25%  2.0 MiB/s"},
        {5ll << 30, 5ll << 30, 2.0, "5.0 GiB of 5.0 GiB  100%  2.5 GiB/s"},
        {0, 0, 0.0, "0 B of 0 B  100%  0 B/s"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(lp::CliProgressText(r.bytes, r.total, r.seconds), r.text);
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

    // A header goes out before the first written bytes and is not counted in the size; the
    // header of a replaced response goes with its held body.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    {
        lp::TCliBodyStream s(fd);
        s.SetHold(true);
        s.SetHeader("H302\r\n\r\n");
        s.WriteString("moved");
        s.SetSize(0);
        s.SetHold(false);
        s.SetHeader("H200\r\n\r\n");
        s.WriteString("body");
        EXPECT_EQ(s.Size(), 4);
        s.WriteString("more");
        s.Flush();
        EXPECT_EQ(s.Written(), 8);
    }
    ::close(fd);
    EXPECT_EQ(lp::test::ReadFile(path), "H200\r\n\r\nbodymore");

    // An empty body (HEAD, 204) writes its header at the flush; a discarded one writes nothing.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    {
        lp::TCliBodyStream s(fd);
        s.SetHeader("H\r\n\r\n");
        s.Flush();
        s.SetHeader("gone");
        s.SetHold(true);
        s.WriteString("gone too");
        s.Discard();
        s.Flush();
        EXPECT_EQ(s.Size(), 0);
    }
    ::close(fd);
    EXPECT_EQ(lp::test::ReadFile(path), "H\r\n\r\n");

    // Small pieces are gathered: one write for all of them, then one for each full buffer; a
    // large piece goes out by itself, after what was gathered before it.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    std::string expected;
    {
        lp::TCliBodyStream s(fd);
        for (int i = 0; i < 1000; ++i)
            s.WriteString(std::string(1, static_cast<char>('a' + i % 26)));
        s.WritePending();
        EXPECT_EQ(s.WriteCalls(), 1);
        const std::string big(lp::TCliBodyStream::OutBufferSize + 1, 'B');
        s.WriteString("x");
        s.WriteString(big);
        s.Flush();
        EXPECT_EQ(s.WriteCalls(), 3);
        for (int i = 0; i < 1000; ++i)
            expected += static_cast<char>('a' + i % 26);
        expected += "x" + big;
    }
    ::close(fd);
    EXPECT_TRUE(lp::test::ReadFile(path) == expected);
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
    auto r = RunCli({"get", nginx.Url("/data.bin")}, cwd.Path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == content);
    EXPECT_EQ(r.err, "");
    // No protocol log unless one is asked for.
    EXPECT_FALSE(std::filesystem::exists(cwd.File("IcsLog.log")));

    // -o writes the file instead; -v adds the report, with the status line and header, to
    // standard error.
    auto o = RunCli(
        {"get", nginx.Url("/data.bin"), "-o", cwd.File("out.bin"), "-v", "--log", cwd.File("other.log")},
        cwd.Path().string());
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(lp::test::ReadFile(cwd.File("out.bin")) == content);
    EXPECT_EQ(o.err.rfind("* 127.0.0.1 resolved to 127.0.0.1; using 127.0.0.1\n* Connected to 127.0.0.1 port ", 0), 0u)
        << o.err;
    // curl's request: HTTP/1.1, its own agent, any type.
    EXPECT_TRUE(Contains(o.err, "\n> GET /data.bin HTTP/1.1\n> Accept: */*\n> User-Agent: linkprobe/" LP_VERSION "\n"))
        << o.err;
    EXPECT_TRUE(Contains(o.err, "\n< HTTP/1.1 200 OK\n")) << o.err; // nginx answers 1.0 with a 1.1 status line
    EXPECT_NE(o.err.find("\n< Content-Length: 300000\n"), std::string::npos) << o.err;
    EXPECT_TRUE(Contains(o.err, "\n* Exchange 1: 300000 body bytes in ")) << o.err;
    const std::string log = lp::test::ReadFile(cwd.File("other.log"));
    EXPECT_TRUE(Contains(log, "RequestDone"));
    EXPECT_TRUE(Contains(log, "State = httpWaitingHeader"));
    // The log holds the response's status line and header lines.
    EXPECT_TRUE(Contains(log, " header lines received\r\nHTTP/1.1 200 OK\r\n")) << log;
    EXPECT_TRUE(Contains(log, "\r\nContent-Length: 300000\r\n")) << log;

    // "--log -": the log goes to standard error; a log that cannot be opened only warns.
    auto e = RunCli({"get", nginx.Url("/data.bin"), "--log", "-"}, cwd.Path().string());
    EXPECT_EQ(e.exitCode, 0) << e.err;
    EXPECT_TRUE(e.out == content);
    EXPECT_TRUE(Contains(e.err, "State = httpWaitingHeader\n")) << e.err;
    auto w =
        RunCli({"get", nginx.Url("/data.bin"), "--log", cwd.File("no/such/folder.log")}, cwd.Path().string());
    EXPECT_EQ(w.exitCode, 0) << w.err;
    EXPECT_TRUE(w.out == content);
    EXPECT_EQ(w.err.rfind("linkprobe-cli: warning: no protocol log: Cannot create file", 0), 0u) << w.err;
    EXPECT_TRUE(Contains(w.err, "No such file or directory\n")) << w.err;

    // --no-log: the same body, and no log file anywhere.
    std::filesystem::remove(cwd.File("IcsLog.log"));
    auto n = RunCli({"get", nginx.Url("/data.bin"), "--no-log"}, cwd.Path().string());
    EXPECT_EQ(n.exitCode, 0) << n.err;
    EXPECT_TRUE(n.out == content);
    EXPECT_FALSE(std::filesystem::exists(cwd.File("IcsLog.log")));
}

// --limit-rate 1M: the 4 MiB body takes about four seconds, arrives whole, and the log
// shows reception paused and resumed.
TEST_F(CliNginx, LimitRateHoldsTheDownloadToTheRate) {
    LP_REQUIRE_NGINX(nginx);
    constexpr std::size_t Size = 4u << 20;
    std::string content(Size, '\0');
    lp::test::TestBytes(12).Fill(content.data(), content.size());
    nginx.WriteFile("4MiB.bin", content);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunCli({"get", "--limit-rate", "1M", "--log", cwd.File("rate.log"), "-o", cwd.File("out.bin"),
                     nginx.Url("/4MiB.bin")},
                    cwd.Path().string());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(lp::test::ReadFile(cwd.File("out.bin")) == content);
    const double rate = static_cast<double>(Size) / seconds / 1048576.0;
    EXPECT_GT(rate, 0.8) << seconds << " s";
    EXPECT_LT(rate, 1.2) << seconds << " s";
    const std::string log = lp::test::ReadFile(cwd.File("rate.log"));
    EXPECT_EQ(CountOf(log, " Bandwidth ON "), 1) << log;
    EXPECT_GE(CountOf(log, " Bandwidth Paused on receive "), 3);
    EXPECT_GE(CountOf(log, " Bandwidth Resume "), 3);
}

TEST_F(CliNginx, PostSendsJsonWithCredentials) {
    LP_REQUIRE_NGINX(nginx);
    auto r = RunCli(
        {"post", nginx.Url("/echo"), "--data", "{\"a\":1}", "--user", "bob:s3cret", "--log", "IcsLog.log"},
        cwd.Path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"a\":1}");
    const std::string log = lp::test::ReadFile(cwd.File("IcsLog.log"));
    EXPECT_NE(log.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(log.find("Authorization: Basic ********"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("Ym9iOnMzY3JldA=="), std::string::npos);

    lp::test::WriteFile(cwd.File("body.bin"), std::string(70000, 'z'));
    auto f = RunCli(
        {"post", nginx.Url("/echo"), "--data-file", cwd.File("body.bin"), "--content-type", "text/plain"},
        cwd.Path().string());
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_TRUE(f.out == std::string(70000, 'z'));

    auto h = RunCli({"get", nginx.Url("/hdr"), "--user", "bob:s3cret"}, cwd.Path().string());
    EXPECT_EQ(h.out, "GET /hdr HTTP/1.1 conn= auth=Basic Ym9iOnMzY3JldA==\n");
}

TEST_F(CliNginx, FailuresExitOneWithTheWindowsTexts) {
    LP_REQUIRE_NGINX(nginx);
    auto g = RunCli({"get", nginx.Url("/missing")}, cwd.Path().string());
    EXPECT_EQ(g.exitCode, 1);
    // The final answer's body is written whatever its status: a service's error document is
    // what its user needs to see.
    EXPECT_TRUE(Contains(g.out, "404 Not Found")) << g.out;
    EXPECT_EQ(g.err, "Error Code : 404\nNot Found\n");
    auto p = RunCli({"post", nginx.Url("/status/404"), "--data", "x"}, cwd.Path().string());
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_EQ(p.err, "Not Found\n");
    auto u = RunCli({"get"}, cwd.Path().string());
    EXPECT_EQ(u.exitCode, 2);
    EXPECT_EQ(u.err,
              "linkprobe-cli: URL is required (or --settings FILE with a GetUrl)\nTry 'linkprobe-cli --help'.\n");
    auto help = RunCli({"--help"}, cwd.Path().string());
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
        auto res = RunCli({"get", peer.Url("/"), "--timeout", "1"}, cwd.Path().string());
        EXPECT_EQ(res.exitCode, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, r.name == std::string("cut short") ? "12345" : "");
    }
}

// A redirect status that is not followed (no Location, an empty one, one of another scheme, or
// --no-follow) is the answer: its body is written whatever frames it, the connection's close, a
// Content-Length or the chunked coding, and the exit status is 0. One that is followed with a
// body up to the close leads to the next document.
TEST(CliScripted, BodyOfARedirectNotFollowedIsTheAnswer) {
    lp::test::TempDir cwd;
    const auto HexSize = [](std::size_t n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%zx", n);
        return std::string(buf);
    };
    // Requests on one connection are answered in turn, as a server does that keeps it: the
    // redirect is followed on the same connection unless its body ends with the close.
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            const std::string req = conn.ReadRequest();
            if (req.empty()) return;
            const std::string target = req.substr(4, req.find(' ', 4) - 4);
            if (target == "/next") {
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnext\n");
                continue;
            }
            // /<status>/<framing>/<location>: "none" for no Location line, "empty" for an empty one.
            const std::vector<std::string> part = [&] {
                std::vector<std::string> v;
                std::size_t at = 1;
                for (std::size_t slash; (slash = target.find('/', at)) != std::string::npos; at = slash + 1)
                    v.push_back(target.substr(at, slash - at));
                v.push_back(target.substr(at));
                return v;
            }();
            const std::string body = "body of " + target + "\n";
            std::string head = "HTTP/1.1 " + part[0] + " Moved\r\n";
            if (part[2] == "empty") head += "Location:\r\n";
            if (part[2] == "mailto") head += "Location: mailto:someone@example.com\r\n";
            if (part[2] == "next") head += "Location: /next\r\n";
            if (part[1] == "close") {
                conn.Send(head + "Connection: close\r\n\r\n" + body);
                return;
            }
            if (part[1] == "length")
                conn.Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            if (part[1] == "chunked")
                conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + HexSize(body.size()) + "\r\n" + body +
                          "\r\n0\r\n\r\n");
        }
    });
    for (const char* status : {"300", "301", "302", "303", "307", "308"}) {
        for (const char* framing : {"close", "length", "chunked"}) {
            for (const char* location : {"none", "empty", "mailto", "next"}) {
                const std::string path = std::string("/") + status + "/" + framing + "/" + location;
                SCOPED_TRACE(path);
                const bool follows = std::string(location) == "next";
                auto res = RunCli({"get", peer.Url(path)}, cwd.Path().string());
                EXPECT_EQ(res.exitCode, 0) << res.err;
                EXPECT_EQ(res.out, follows ? "next\n" : "body of " + path + "\n");
                if (follows) {
                    auto kept = RunCli({"get", peer.Url(path), "--no-follow"}, cwd.Path().string());
                    EXPECT_EQ(kept.exitCode, 0) << kept.err;
                    EXPECT_EQ(kept.out, "body of " + path + "\n");
                }
            }
        }
    }
}

// A bare "NTLM" in answer to the negotiate message, twice: the test fails with the 401, whose
// reason line says that no challenge came, and its body.
TEST(CliScripted, BareNtlmChallengeIsTheReason) {
    lp::test::TempDir cwd;
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        while (!conn.ReadRequest().empty())
            conn.Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 3\r\n\r\nno\n");
    });
    for (const char* scheme : {"--ntlm", "--anyauth"}) {
        SCOPED_TRACE(scheme);
        auto res = RunCli({"get", peer.Url("/"), "--user", "alice:S3cret!", scheme}, cwd.Path().string());
        EXPECT_EQ(res.exitCode, 1);
        EXPECT_EQ(res.out, "no\n");
        EXPECT_EQ(res.err.rfind(
                      "Error Code : 401\nUnauthorized: the server sent no NTLM challenge (a bare \"NTLM\" "
                      "answered the negotiate message)\n",
                      0),
                  0u)
            << res.err;
    }
}

// Answers that try the client's limits end with exit 1 and a text of their own: a header beyond
// its bound, more challenges than are kept, and a redirect whose Location holds a bare CR, which
// is not followed (the server sees no second request), and like a redirect beyond --max-redirs
// writes no body.
TEST(CliScripted, HostileAnswersFailWithTheirOwnText) {
    lp::test::TempDir cwd;
    std::string flood = "HTTP/1.1 200 OK\r\n";
    while (flood.size() < 300000)
        flood += "X-Flood: 1\r\n";
    std::string challenges = "HTTP/1.1 401 Unauthorized\r\n";
    for (int i = 0; i < 1000; ++i)
        challenges += "WWW-Authenticate: Basic realm=\"r\"\r\n";
    struct Row {
        const char* name;
        std::string response;
        std::string err;
    } rows[] = {
        {"header flood", flood + "\r\n", "Error Code : 15\nResponse header larger than 262144 bytes\n"},
        {"challenge flood", challenges + "Content-Length: 0\r\n\r\n",
         "Error Code : 16\nResponse with more than 64 authentication challenges\n"},
        {"redirect with a bare CR",
         "HTTP/1.1 302 Found\r\nLocation: /next\rX-Injected: yes\r\nContent-Length: 5\r\n\r\nmoved",
         "Error Code : 302\nRedirect not followed: its Location \"/next\\rX-Injected: yes\" holds a CR, LF "
         "or NUL byte\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            for (std::string request = conn.ReadRequest(); !request.empty(); request = conn.ReadRequest()) {
                peer.Record(request);
                conn.Send(r.response);
            }
        });
        auto res = RunCli({"get", peer.Url("/"), "--user", "bob:secret", "--anyauth"}, cwd.Path().string());
        EXPECT_EQ(res.exitCode, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(peer.Requests().size(), 1u);
    }
}

TEST(CliScripted, ChallengeStandingAtTheEndFails) {
    lp::test::TempDir cwd;
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        while (!conn.ReadRequest().empty())
            conn.Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                      "Content-Length: 6\r\n\r\ndenied");
    });
    struct Row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{"get", peer.Url("/"), "--user", "u:wrong"},
         "Error Code : 401\nUnauthorized\nthe server refused the credentials (Basic)\n"},
        {{"get", peer.Url("/"), "-i"},
         "Error Code : 401\nUnauthorized\nthe server asks for Basic; give --user NAME:PASSWORD\n"},
        {{"post", peer.Url("/"), "--user", "u:wrong", "--data", "x", "--digest"},
         "Unauthorized\nthe server asks for Basic; try --basic or --anyauth\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[2]);
        auto p = RunCli(r.args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 1);
        // The challenge's page is the final answer, and written as such.
        EXPECT_EQ(p.out.substr(p.out.size() >= 6 ? p.out.size() - 6 : 0), "denied");
        EXPECT_EQ(p.err, r.err);
    }
}

namespace {

// The Digest and NTLM peers judge every answer with code that is not ours (hashlib, impacket)
// and log their verdicts; a case looks at the lines its own run added.
class CliAuthPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PythonPeer::CanImport("hashlib, impacket.ntlm")) return;
        digest_ = new PythonPeer(lp::test::kDigestPeer, {"--user", "bob", "--password", "s3cret", "--max-seconds", "600"});
        ntlm_ = new PythonPeer(lp::test::kNtlmPeer, {"--user", "alice", "--password", "S3cret!", "--max-seconds", "600"});
    }
    static void TearDownTestSuite() {
        delete digest_;
        delete ntlm_;
        digest_ = ntlm_ = nullptr;
    }
    void SetUp() override {
        LP_REQUIRE_PEER(PythonPeer::CanImport("hashlib, impacket.ntlm"), "python3 with python3-impacket");
        ASSERT_TRUE(digest_->Running()) << digest_->Output();
        ASSERT_TRUE(ntlm_->Running()) << ntlm_->Output();
    }
    struct Case {
        std::string name;
        const PythonPeer* peer;
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
        std::string first;                  // the peer's first line for this run begins so
        std::vector<std::string> seen, notSeen; // in the peer's lines for this run
    };
    void Run(const Case& c) {
        SCOPED_TRACE(c.name);
        const std::size_t before = c.peer->Output().size();
        auto p = RunCli(c.args, cwd.Path().string());
        const std::string lines = c.peer->Output().substr(before);
        EXPECT_EQ(p.exitCode, c.exitCode) << p.err;
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(lines.rfind(c.first, 0), 0u) << lines;
        for (const std::string& s : c.seen)
            EXPECT_TRUE(Contains(lines, s)) << s << "\n" << lines;
        for (const std::string& s : c.notSeen)
            EXPECT_FALSE(Contains(lines, s)) << s << "\n" << lines;
    }
    static PythonPeer* digest_;
    static PythonPeer* ntlm_;
    lp::test::TempDir cwd;
};

PythonPeer* CliAuthPeers::digest_ = nullptr;
PythonPeer* CliAuthPeers::ntlm_ = nullptr;

} // namespace

// Digest (MD5 and MD5-sess, with and without qop) and NTLM, chosen by their own flag or by
// --anyauth, at the server and at a proxy; a wrong password ends with the refusal, its page and
// the advice. NTLM by its flag sends the negotiate message at once; Digest cannot go before a
// challenge.
TEST_F(CliAuthPeers, DigestAndNtlmByFlagAndByAnyauth) {
    const std::string data = "{\"probe\":\"auth\"}";
    struct Form {
        const char* dir;
        const char* verdict; // the peer's judgement after "uri=PATH "
    } forms[] = {
        {"/plain/", "alg=None qop=auth nc=00000001"},
        {"/md5-sess/", "alg=MD5-sess qop=auth nc=00000001"},
        {"/noqop/", "alg=None qop=None nc=None"},
    };
    std::vector<Case> cases;
    int n = 0;
    for (bool proxy : {false, true}) {
        const std::string who = proxy ? "the proxy" : "the server";
        const std::string base = proxy ? "http://origin.test" : digest_->Url("");
        for (const char* flag : {"digest", "anyauth"}) {
            for (const Form& f : forms) {
                for (bool right : {true, false}) {
                    const std::string path = std::string(f.dir) + "d" + std::to_string(++n);
                    const std::string credentials = std::string("bob:") + (right ? "s3cret" : "wrong");
                    std::vector<std::string> args = {"post", base + path, "--data", data};
                    if (proxy)
                        args.insert(args.end(), {"-x", "127.0.0.1:" + digest_->Port(), "--proxy-user", credentials,
                                                 std::string("--proxy-") + flag});
                    else
                        args.insert(args.end(), {"--user", credentials, std::string("--") + flag});
                    const std::string verdict =
                        right ? std::string(f.dir) == "/md5-sess/" ? "form=sess-binary" : "form=plain" : "form=None";
                    cases.push_back({std::string(proxy ? "proxy " : "server ") + flag + " " + path,
                                     digest_,
                                     args,
                                     right ? 0 : 1,
                                     right ? data : "auth required\n",
                                     right ? ""
                                           : (proxy ? "Proxy Authentication Required\n" : "Unauthorized\n") + who +
                                                 " refused the credentials (Digest)\n",
                                     "PLAIN method=POST",
                                     {"AUTH ok=" + std::string(right ? "True " : "False ") + verdict +
                                      " user=bob uri=" + path + (right ? " " + std::string(f.verdict) : "")},
                                     {}});
                }
            }
        }
        const std::string ntlmBase = proxy ? "http://origin.test" : ntlm_->Url("");
        for (const char* flag : {"ntlm", "anyauth"}) {
            for (bool right : {true, false}) {
                const std::string path = "/uni/n" + std::to_string(++n);
                const std::string credentials = std::string("alice:") + (right ? "S3cret!" : "wrong");
                std::vector<std::string> args = {"get", ntlmBase + path};
                if (proxy)
                    args.insert(args.end(), {"-x", "127.0.0.1:" + ntlm_->Port(), "-U", credentials,
                                             std::string("--proxy-") + flag});
                else
                    args.insert(args.end(), {"-u", credentials, std::string("--") + flag});
                const bool atOnce = std::string(flag) == "ntlm";
                cases.push_back(
                    {std::string(proxy ? "proxy " : "server ") + flag + " " + path,
                     ntlm_,
                     args,
                     right ? 0 : 1,
                     right ? "NTLM OK user=alice body=0 sha=" + lp::test::Sha256Hex("") : "bad NTLM response\n",
                     right ? ""
                           : "Error Code : " + std::string(proxy ? "407\nProxy Authentication Required\n"
                                                                  : "401\nUnauthorized\n") +
                                 who + " refused the credentials (NTLM)\n",
                     "REQUEST GET " + (proxy ? ntlmBase + path : path) + " len=0 auth=" + (atOnce ? "NTLM" : "\n"),
                     {"TYPE1 flags=0x00008207 len=0",
                      std::string("TYPE3 user=alice domain= unicode=True ") +
                          (right ? "nt=True lm=True ok=True" : "nt=False lm=False ok=False")},
                     {}});
            }
        }
    }
    for (const Case& c : cases)
        Run(c);
}

// Offered several schemes, --anyauth answers NTLM before Digest before Basic, whatever their
// order in the challenge; --basic sends Basic at once and, against a server that wants Digest,
// ends with the advice to change the flag.
TEST_F(CliAuthPeers, AnyauthPrefersNtlmThenDigestThenBasic) {
    const std::string data = "[1,2,3]";
    const std::vector<std::string> post = {"--data", data, "-u", "bob:s3cret"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"NTLM among Negotiate, NTLM, Basic, Digest",
         ntlm_,
         {"get", ntlm_->Url("/offer-digest/a"), "-u", "alice:S3cret!", "--anyauth"},
         0,
         "NTLM OK user=alice body=0 sha=" + lp::test::Sha256Hex(""),
         "",
         "REQUEST GET /offer-digest/a len=0 auth=\n",
         {"auth=NTLM", "TYPE3 user=alice domain= unicode=True nt=True lm=True ok=True"},
         {"auth=Dige", "auth=Basi"}},
        {"Digest before Basic",
         digest_,
         with({"post", digest_->Url("/offer-basic/b"), "--anyauth"}, post),
         0,
         data,
         "",
         "PLAIN method=POST path=/offer-basic/b",
         {"AUTH ok=True form=plain user=bob uri=/offer-basic/b"},
         {"BASIC"}},
        {"Basic alone",
         digest_,
         with({"post", digest_->Url("/basic-only/c"), "--anyauth"}, post),
         0,
         data,
         "",
         "PLAIN method=POST path=/basic-only/c",
         {"BASIC ok=True offered=True user=bob method=POST path=/basic-only/c body=" + std::to_string(data.size())},
         {"AUTH"}},
        {"--basic against Digest",
         digest_,
         with({"post", digest_->Url("/plain/d"), "--basic"}, post),
         1,
         "auth required\n",
         "Unauthorized\nthe server asks for Digest; try --digest or --anyauth\n",
         "BASIC ok=True offered=False user=bob method=POST path=/plain/d",
         {},
         {"AUTH", "PLAIN"}},
    };
    for (const Case& c : cases)
        Run(c);
}

namespace {

// openssl s_server serving files of its folder (-WWW) with a self-signed certificate for
// localhost, on a port of the system's choosing, stopped by its process id.
class TlsFileServer {
public:
    explicit TlsFileServer(const std::string& dir) : dir_(dir) {
        if (!MakeLocalhostCertificate(dir)) return;
        if (!child_.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key",
                           "key.pem", "-tls1_3", "-WWW"},
                          dir + "/server.out", false, dir))
            return;
        for (int i = 0; i < 100 && port_ == 0 && child_.Alive(); ++i) {
            port_ = lp::test::SServerPort(lp::test::ReadFile(dir + "/server.out"));
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool Running() const { return port_ > 0; }
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    std::string CaFile() const { return dir_ + "/cert.pem"; }

private:
    std::string dir_;
    lp::test::ChildProcess child_;
    int port_ = 0;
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
        // Not checked, and still shown.
        {{"get", url, "--insecure", "-v"}, 0, "* Certificate 0: subject CN=localhost\n"},
        {{"get", url, "-k", "-v"}, 0, "* Verification: not checked (the chain would fail: "},
        {{"get", url, "-k", "-v"}, 0, "* Certificate 0: valid "},
        {{"get", url, "--cacert", server.CaFile(), "--tls-version", "1.2"}, 1, "SSL handshake failed"},
        {{"get", url, "--cacert", server.CaFile(), "--no-tls1_3"}, 1, "SSL handshake failed"},
        {{"get", url, "--cacert", server.CaFile(), "--tls-version", "1.3"}, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.size() > 2 ? r.args[2] + " " + r.args.back() : "no options");
        auto p = RunCli(r.args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        EXPECT_NE(p.err.find(r.errText), std::string::npos) << p.err;
        if (r.exitCode == 0) {
            EXPECT_NE(p.out.find("over tls\n"), std::string::npos) << p.out;
        } else {
            EXPECT_EQ(p.out, "");
        }
    }
}

namespace {

// nginx with a TLS port beside its plain one, a certificate for localhost, gzip for text and
// a location that answers the request's Accept-Encoding.
class HttpsNginx {
public:
    HttpsNginx() {
        if (!NginxPeer::Installed() || !MakeLocalhostCertificate(certs_.Path())) return;
        for (int attempt = 0; attempt < 3 && !Running(); ++attempt) {
            tlsPort_ = lp::test::FreeLoopbackPort();
            nginx_ = std::make_unique<NginxPeer>(
                "    listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n" + "    ssl_certificate " +
                CaFile() + ";\n    ssl_certificate_key " + certs_.Path() +
                "/key.pem;\n"
                "    gzip on; gzip_http_version 1.0; gzip_min_length 1; gzip_proxied any;\n"
                "    gzip_types text/plain;\n"
                "    location = /ae { default_type text/plain; return 200 \"ae=$http_accept_encoding\\n\"; "
                "}\n"
                "    location = /moved { return 302 /page.txt; }\n");
            if (nginx_->Running() && !lp::test::LoopbackPortAnswers(tlsPort_)) nginx_.reset();
        }
    }
    bool Running() const { return nginx_ && nginx_->Running(); }
    NginxPeer& Plain() { return *nginx_; }
    std::string TlsPort() const { return std::to_string(tlsPort_); }
    std::string Https(const std::string& path) const { return "https://localhost:" + TlsPort() + path; }
    std::string CaFile() const { return certs_.Path() + "/cert.pem"; }

private:
    lp::test::TempFolder certs_;
    std::unique_ptr<NginxPeer> nginx_;
    std::uint16_t tlsPort_ = 0;
};

// A proxy program on a free port, started again on another port when it loses the race.
class ProxyProgram {
public:
    template <class Args> bool Start(const std::string& logName, Args argsForPort) {
        port_ = lp::test::StartOnFreePort(child_, dir_.File(logName), [&](int port) {
            return argsForPort(static_cast<std::uint16_t>(port));
        });
        return port_ > 0;
    }
    std::string Port() const { return std::to_string(port_); }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    lp::test::TempFolder dir_;
    lp::test::ChildProcess child_;
    int port_ = 0;
};

constexpr const char* Microsocks = "/usr/bin/microsocks";

// microsocks: SOCKS 5 with a user name and password.
bool StartMicrosocks(ProxyProgram& p, const std::string& user, const std::string& password) {
    return p.Start("microsocks.out", [&](std::uint16_t port) {
        return std::vector<std::string>{Microsocks, "-i", "127.0.0.1", "-p",    std::to_string(port),
                                        "-u",       user, "-P",        password};
    });
}

class CliHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nginx_ = new HttpsNginx; }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        LP_REQUIRE_PEER(NginxPeer::Installed() && ::access("/usr/bin/openssl", X_OK) == 0,
                        "nginx or openssl");
        ASSERT_TRUE(nginx_->Running()) << "nginx did not start";
    }
    static HttpsNginx* nginx_;
    lp::test::TempDir cwd;
};

HttpsNginx* CliHttps::nginx_ = nullptr;

} // namespace

// A refused handshake says why after "SSL handshake failed": the certificate's fault with its
// depth and subject, the names it is for, the peer's alert, or the local refusal. Each row runs
// its own openssl s_server.
TEST(CliTls, HandshakeFailuresSayWhy) {
    LP_REQUIRE_PEER(::access("/usr/bin/openssl", X_OK) == 0, "openssl");
    const lp::test::TTestPki& pki = lp::test::Pki();
    lp::test::TempDir own, cwd;
    ASSERT_TRUE(MakeLocalhostCertificate(own.Path().string())); // DNS:localhost only
    const std::string ownCert = own.File("cert.pem"), ownKey = own.File("key.pem");
    const std::vector<std::string> trustCa = {"--cacert", pki.caCert};
    const std::vector<std::string> only13 = {"--cacert", pki.caCert, "--no-tls1", "--no-tls1_1", "--no-tls1_2"};
    const std::vector<std::string> none = {"--cacert",   pki.caCert,   "--no-tls1",
                                           "--no-tls1_1", "--no-tls1_2", "--no-tls1_3"};
    auto failed = [](const std::string& why) { return "Error Code : 10053\nSSL handshake failed: " + why + "\n"; };
    struct Row {
        const char* name;
        std::string cert, key;
        std::vector<std::string> serverOptions;
        const char* host;
        std::vector<std::string> clientOptions;
        int exitCode;
        std::string err;     // standard error, whole
        std::string logText; // found in the protocol log
    } rows[] = {
        {"expired", pki.expiredCert, pki.serverKey, {}, "localhost", trustCa, 1,
         failed("certificate has expired (depth 0, subject CN=localhost)"), ""},
        {"not yet valid", pki.notYetCert, pki.serverKey, {}, "localhost", trustCa, 1,
         failed("certificate is not yet valid (depth 0, subject CN=localhost)"), ""},
        {"self-signed", pki.selfSignedCert, pki.serverKey, {}, "localhost", trustCa, 1,
         failed("self-signed certificate (depth 0, subject CN=localhost)"), ""},
        {"unknown CA", pki.unknownCaCert, pki.serverKey, {}, "localhost", trustCa, 1,
         failed("unable to get local issuer certificate (depth 0, subject CN=localhost)"), ""},
        {"name for a host, URL with an address", ownCert, ownKey, {}, "127.0.0.1", {"--cacert", ownCert}, 1,
         failed("host name mismatch: the certificate is for localhost, not 127.0.0.1"), ""},
        {"address only, URL with a host name", pki.ipCert, pki.ipKey, {}, "localhost", trustCa, 1,
         failed("host name mismatch: the certificate is for ipcert, 127.0.0.1, not localhost"), ""},
        {"server 1.2 only, client 1.3 only", pki.serverCert, pki.serverKey, {"-tls1_2"}, "localhost",
         {"--cacert", pki.caCert, "--tls-version", "1.3"}, 1, failed("tlsv1 alert protocol version"), ""},
        {"server 1.2 only, client excludes all but 1.3", pki.serverCert, pki.serverKey, {"-tls1_2"}, "localhost",
         only13, 1, failed("tlsv1 alert protocol version"), ""},
        {"server 1.3 only, client 1.2 only", pki.serverCert, pki.serverKey, {"-tls1_3"}, "localhost",
         {"--cacert", pki.caCert, "--tls-version", "1.2"}, 1, failed("tlsv1 alert protocol version"), ""},
        // Nothing to offer: the handshake never starts and the connection is aborted.
        {"every version excluded", pki.serverCert, pki.serverKey, {}, "localhost", none, 1,
         "Error Code : 3\nConnection aborted on request: no protocols available\n", ""},
        // Too long for a number: the log shows every byte.
        {"serial of 20 bytes", pki.longSerialCert, pki.serverKey, {}, "localhost",
         {"--cacert", pki.caCert, "--log", "probe.log"}, 0, "",
         "VCB> VerifyPeer: Serial  = $7F0102030405060708090A0B0C0D0E0F10111213\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProgram server;
        ASSERT_TRUE(server.Start("s_server.out", [&](std::uint16_t port) {
            std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept",
                                             "127.0.0.1:" + std::to_string(port), "-cert", r.cert, "-key", r.key,
                                             "-www"};
            args.insert(args.end(), r.serverOptions.begin(), r.serverOptions.end());
            return args;
        }));
        std::vector<std::string> args = {"get", std::string("https://") + r.host + ":" + server.Port() + "/"};
        args.insert(args.end(), r.clientOptions.begin(), r.clientOptions.end());
        ::unlink((cwd.Path() / "probe.log").c_str());
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        EXPECT_EQ(p.err, r.err);
        if (r.exitCode != 0) {
            EXPECT_EQ(p.out, "");
        }
        if (!r.logText.empty()) {
            const std::string log = lp::test::ReadFile((cwd.Path() / "probe.log").string());
            EXPECT_TRUE(Contains(log, r.logText)) << log;
        }
    }
}

// tls-scan finds exactly the versions a server takes: s_server with TLS 1.0 alone (at security
// level 0, where OpenSSL still speaks it), with 1.3 alone, and nginx with 1.2 and 1.3; then the
// chain as sent (serial and fingerprint as openssl reads the file) and one verified handshake.
TEST(CliTls, ScanFindsExactlyTheVersionsAServerTakes) {
    LP_REQUIRE_PEER(::access("/usr/bin/openssl", X_OK) == 0, "openssl");
    const lp::test::TTestPki& pki = lp::test::Pki();
    lp::test::TempDir cwd;
    auto scanned = [](const std::string& out, const std::string& version) {
        const std::size_t at = out.find("\n" + version + " ");
        if (at == std::string::npos) return std::string("missing");
        const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        return std::string(Contains(line, " accepted ") ? "accepted" : Contains(line, " refused ") ? "refused" : "-");
    };
    auto opensslSays = [&](const std::string& args) {
        const std::string cmd = "/usr/bin/openssl x509 -noout " + args + " -in '" + pki.serverCert + "'";
        std::string text;
        if (FILE* f = ::popen(cmd.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f))
                text += buf;
            ::pclose(f);
        }
        return text.substr(text.find('=') + 1, text.find('\n') - text.find('=') - 1);
    };
    struct Row {
        const char* name;
        std::vector<std::string> serverOptions; // empty: nginx
        std::vector<std::string> accepted;
    } rows[] = {
        {"TLS 1.0 alone", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, {"TLS 1.0"}},
        {"TLS 1.3 alone", {"-tls1_3"}, {"TLS 1.3"}},
        {"nginx with 1.2 and 1.3", {}, {"TLS 1.2", "TLS 1.3"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProgram server;
        std::unique_ptr<NginxPeer> nginx;
        std::string port;
        if (r.serverOptions.empty()) {
            LP_REQUIRE_PEER(NginxPeer::Installed(), "nginx");
            // The TLS port is picked free; nginx is started again on another when it loses it.
            std::uint16_t p = 0;
            for (int attempt = 0; attempt < 3 && !(nginx && nginx->Running() && lp::test::LoopbackPortAnswers(p));
                 ++attempt) {
                p = lp::test::FreeLoopbackPort();
                nginx = std::make_unique<NginxPeer>("    listen 127.0.0.1:" + std::to_string(p) +
                                                    " ssl;\n    ssl_certificate " + pki.serverCert +
                                                    ";\n    ssl_certificate_key " + pki.serverKey +
                                                    ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n");
            }
            ASSERT_TRUE(nginx->Running() && lp::test::LoopbackPortAnswers(p));
            port = std::to_string(p);
        } else {
            ASSERT_TRUE(server.Start("s_server.out", [&](std::uint16_t p) {
                std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept",
                                                 "127.0.0.1:" + std::to_string(p), "-cert", pki.serverCert,
                                                 "-key", pki.serverKey, "-www"};
                args.insert(args.end(), r.serverOptions.begin(), r.serverOptions.end());
                return args;
            }));
            port = server.Port();
        }
        auto p = RunCli(
            {"tls-scan", "https://localhost:" + port + "/", "--cacert", pki.caCert, "--json", "scan.json"},
            cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(scanned(p.out, "SSL 3"), "-") << p.out;
        for (const char* v : {"TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"}) {
            const bool taken = std::find(r.accepted.begin(), r.accepted.end(), v) != r.accepted.end();
            EXPECT_EQ(scanned(p.out, v), taken ? "accepted" : "refused") << v << "\n" << p.out;
        }
        EXPECT_TRUE(Contains(p.out, " 0 subject CN=localhost\n")) << p.out;
        EXPECT_TRUE(Contains(p.out, "   serial " + opensslSays("-serial") + "\n")) << p.out;
        EXPECT_TRUE(Contains(p.out, "   SHA-256 " + opensslSays("-fingerprint -sha256") + "\n")) << p.out;
        EXPECT_TRUE(Contains(p.out, "\nVerification: ok\n")) << p.out;
        // The JSON says the same, and python reads it.
        auto py = lp::test::RunProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys; d=json.load(open(sys.argv[1])); "
             "print(','.join(v['version'] for v in d['versions'] if v['accepted']), d['verified'])",
             cwd.File("scan.json")},
            lp::test::EnvironmentWithout({}), cwd.Path().string());
        std::string expected;
        for (const std::string& v : r.accepted)
            expected += (expected.empty() ? "" : ",") + v;
        EXPECT_EQ(py.out, expected + " True\n") << py.err;
    }
    // Nothing answers TLS there: no version accepted, exit 1, each row says why.
    ScriptedHttpPeer plain([](PeerConn& conn, int) { conn.Send("HTTP/1.1 400 Bad Request\r\n\r\n"); });
    const std::string url = plain.Url("/");
    auto none = RunCli({"tls-scan", "https://" + url.substr(7), "--timeout", "5"}, cwd.Path().string());
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(CountOf(none.out, " refused "), 4) << none.out;
    EXPECT_TRUE(Contains(none.err, "No TLS version was accepted by 127.0.0.1 port ")) << none.err;
}

// --timing names the protocol each answer came in: HTTP/2 with its stream (a redirect and its
// document on one connection, streams 1 and 3) where h2 is chosen by ALPN or spoken at once,
// HTTP/1.1 or HTTP/1.0 as asked otherwise, and HTTP/1.1 where the server does not take h2.
TEST(CliTls, TimingNamesTheProtocolOfEachExchange) {
    LP_REQUIRE_PEER(NginxPeer::Installed(), "nginx");
    const lp::test::TTestPki& pki = lp::test::Pki();
    lp::test::TempDir cwd;
    const std::string conf = "    location = /moved { return 302 /a.txt; }\n";
    NginxPeer h2(conf, NginxPeer::Tls{pki.chain, pki.serverKey}, lp::test::Http2OnTheTlsPort());
    NginxPeer h1(conf, NginxPeer::Tls{pki.chain, pki.serverKey});
    ASSERT_TRUE(h2.Running() && h1.Running()) << "nginx did not start";
    for (const NginxPeer* n : {&h2, &h1})
        n->WriteFile("a.txt", "page\n");
    struct Row {
        const char* name;
        const NginxPeer* server;
        std::vector<std::string> options;
        const char* path;
        std::vector<std::string> ends; // how each exchange's first line ends
    } rows[] = {
        {"--http2", &h2, {"--http2"}, "/a.txt", {" -> 200 over HTTP/2 (stream 1)"}},
        {"--http2-prior-knowledge", &h2, {"--http2-prior-knowledge"}, "/a.txt",
         {" -> 200 over HTTP/2 (stream 1)"}},
        {"--http2, a redirect", &h2, {"--http2"}, "/moved",
         {" -> 302 over HTTP/2 (stream 1)", " -> 200 over HTTP/2 (stream 3) (reused connection)"}},
        {"the default", &h2, {}, "/a.txt", {" -> 200 over HTTP/1.1"}},
        {"--http1.1, ALPN http/1.1", &h2, {"--http1.1"}, "/a.txt", {" -> 200 over HTTP/1.1"}},
        {"--http1.0", &h2, {"--http1.0"}, "/a.txt", {" -> 200 over HTTP/1.0"}},
        {"--http2, a server without HTTP/2", &h1, {"--http2"}, "/a.txt", {" -> 200 over HTTP/1.1"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"get", r.server->Url(r.path), "--cacert", pki.caCert, "--timing"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        auto p = RunCli(args, cwd.Path().string());
        ASSERT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.out, "page\n");
        EXPECT_EQ(CountOf(p.err, "Exchange "), r.ends.size()) << p.err;
        for (std::size_t i = 0; i < r.ends.size(); ++i) {
            const std::string line = lp::test::TimingExchangeLine(p.err, static_cast<int>(i) + 1);
            EXPECT_THAT(line, ::testing::StartsWith("Exchange " + std::to_string(i + 1) + ": GET https://"));
            EXPECT_THAT(line, ::testing::EndsWith(r.ends[i])) << p.err;
        }
    }
}

// tls-scan's ALPN line: h2 and http/1.1 each offered alone with the newest version taken, against
// nginx with HTTP/2 (both taken), nginx without (http/1.1; h2 refused by its
// no_application_protocol alert, or left unanswered), s_server -alpn http/1.1 (http/1.1; h2 left
// unanswered or refused), and s_server without ALPN (nothing agreed). The JSON says the same.
TEST(CliTls, ScanSaysWhichApplicationProtocolsTheServerTakes) {
    LP_REQUIRE_PEER(NginxPeer::Installed() && ::access("/usr/bin/openssl", X_OK) == 0, "nginx or openssl");
    const lp::test::TTestPki& pki = lp::test::Pki();
    lp::test::TempDir cwd;
    const std::vector<std::string> h2Refused = {"refused (no_application_protocol alert)", "not accepted"};
    struct Row {
        const char* name;
        const char* server;                  // "nginx", "nginx-h2" or "s_server"
        std::vector<std::string> serverOptions; // s_server's
        // Each protocol's word in the text and in the JSON, in any of the forms given; an empty
        // list: the whole line is "no ALPN".
        std::vector<std::string> h2, http11;
    } rows[] = {
        {"nginx with HTTP/2", "nginx-h2", {}, {"accepted"}, {"accepted"}},
        {"nginx without HTTP/2", "nginx", {}, h2Refused, {"accepted"}},
        {"s_server -alpn http/1.1", "s_server", {"-alpn", "http/1.1"}, h2Refused, {"accepted"}},
        {"s_server without ALPN", "s_server", {}, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProgram sServer;
        std::unique_ptr<NginxPeer> nginx;
        std::string port;
        if (std::string(r.server) == "s_server") {
            ASSERT_TRUE(sServer.Start("s_server.out", [&](std::uint16_t p) {
                std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept",
                                                 "127.0.0.1:" + std::to_string(p), "-cert", pki.serverCert,
                                                 "-key", pki.serverKey, "-www"};
                args.insert(args.end(), r.serverOptions.begin(), r.serverOptions.end());
                return args;
            }));
            port = sServer.Port();
        } else {
            nginx = std::make_unique<NginxPeer>(
                "", NginxPeer::Tls{pki.chain, pki.serverKey},
                std::string(r.server) == "nginx-h2" ? lp::test::Http2OnTheTlsPort() : std::string());
            ASSERT_TRUE(nginx->Running()) << "nginx did not start";
            port = nginx->Port();
        }
        auto p = RunCli(
            {"tls-scan", "https://localhost:" + port + "/", "--cacert", pki.caCert, "--json", "scan.json"},
            cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.err, "");
        // The newest version the table shows accepted is the one ALPN was tried with.
        std::string newest;
        for (const char* v : {"TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"})
            if (Contains(p.out, std::string("\n") + v + "  accepted ")) newest = v;
        ASSERT_FALSE(newest.empty()) << p.out;
        const std::size_t at = p.out.find("\nALPN: ");
        ASSERT_NE(at, std::string::npos) << p.out;
        const std::string line = p.out.substr(at + 1, p.out.find('\n', at + 1) - at - 1);
        const std::string how = "each offered alone, " + newest;
        std::vector<std::string> forms;
        if (r.h2.empty()) {
            forms.push_back("ALPN: no ALPN (the server agreed on neither h2 nor http/1.1; " + how + ")");
        } else {
            for (const std::string& h2 : r.h2)
                for (const std::string& h11 : r.http11)
                    forms.push_back("ALPN: h2 " + h2 + ", http/1.1 " + h11 + " (" + how + ")");
        }
        EXPECT_NE(std::find(forms.begin(), forms.end(), line), forms.end())
            << line << "\nnot one of " << ::testing::PrintToString(forms);
        // The verification line stays before it, the last line of the text.
        EXPECT_TRUE(Contains(p.out, "\nVerification: ok\n" + line + "\n")) << p.out;

        const auto doc = nlohmann::json::parse(lp::test::ReadFile(cwd.File("scan.json")));
        ASSERT_TRUE(doc["alpn"].is_object()) << doc.dump(2);
        EXPECT_EQ(doc["alpn"]["version"], newest);
        const auto& offers = doc["alpn"]["offers"];
        ASSERT_EQ(offers.size(), 2u) << doc.dump(2);
        EXPECT_EQ(offers[0]["protocol"], "h2");
        EXPECT_EQ(offers[1]["protocol"], "http/1.1");
        const std::vector<std::string> notAccepted = {"not accepted"};
        const std::pair<const std::vector<std::string>*, const nlohmann::json*> checks[] = {
            {r.h2.empty() ? &notAccepted : &r.h2, &offers[0]},
            {r.http11.empty() ? &notAccepted : &r.http11, &offers[1]}};
        for (const auto& [words, offer] : checks) {
            const std::string result = (*offer)["result"].get<std::string>();
            // The text's word for a refusal carries the alert; the JSON says "refused" and gives
            // the reason beside it.
            const bool known = std::any_of(words->begin(), words->end(), [&](const std::string& w) {
                return w.rfind(result, 0) == 0;
            });
            EXPECT_TRUE(known) << offer->dump();
            EXPECT_EQ(offer->contains("reason"), result == "refused") << offer->dump();
            if (result == "refused") {
                EXPECT_TRUE(Contains((*offer)["reason"].get<std::string>(), "no application protocol"))
                    << offer->dump();
            }
        }
    }
}

// A server with several names on one port, whose default server refuses a handshake that names
// none (nginx's ssl_reject_handshake): get and tls-scan send the URL's host as the server name
// and are answered; -v says which name went. An address sends none, and is refused.
TEST(CliTls, ServerNameReachesANameBasedServer) {
    LP_REQUIRE_PEER(NginxPeer::Installed() && ::access("/usr/bin/openssl", X_OK) == 0, "nginx or openssl");
    const lp::test::TTestPki& pki = lp::test::Pki();
    lp::test::TempDir cwd;
    NginxPeer nginx("", NginxPeer::Tls{pki.chain, pki.serverKey}, NginxPeer::NamelessHandshakeRefused());
    ASSERT_TRUE(nginx.Running()) << "nginx did not start";
    nginx.WriteFile("page.txt", "named\n");
    const std::string url = "https://localhost:" + nginx.Port() + "/page.txt";

    auto get = RunCli({"get", url, "--cacert", pki.caCert, "-v"}, cwd.Path().string());
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, "named\n");
    EXPECT_TRUE(Contains(get.err, "\n* TLS server name: localhost\n")) << get.err;
    // get offers no application protocol, so -v says nothing about ALPN beyond "ALPN none".
    EXPECT_FALSE(Contains(get.err, "* ALPN:")) << get.err;
    EXPECT_TRUE(Contains(get.err, ", ALPN none, ")) << get.err;

    auto scan = RunCli({"tls-scan", url, "--cacert", pki.caCert}, cwd.Path().string());
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    // The table's rows (the ALPN line beneath says "accepted" too).
    EXPECT_EQ(CountOf(scan.out, "  accepted  "), 2) << scan.out;
    EXPECT_TRUE(Contains(scan.out, "\nVerification: ok\n")) << scan.out;

    auto address =
        RunCli({"get", "https://127.0.0.1:" + nginx.Port() + "/page.txt", "--cacert", pki.caCert, "-v"},
               cwd.Path().string());
    EXPECT_EQ(address.exitCode, 1);
    EXPECT_EQ(address.out, "");
    EXPECT_TRUE(Contains(address.err, "\n* TLS server name: none (IP address)\n")) << address.err;
    EXPECT_TRUE(Contains(address.err, "SSL handshake failed: ")) << address.err;
    EXPECT_TRUE(Contains(address.err, "unrecognized name")) << address.err;
    // No certificate came: nothing was verified.
    EXPECT_TRUE(Contains(address.err, "\n* Verification: not done (the handshake failed before the server's "
                                      "certificate)\n"))
        << address.err;
    EXPECT_FALSE(Contains(address.err, "Verification: ok")) << address.err;
}

TEST_F(CliHttps, ReachesHttpsThroughSocksProxies) {
    LP_REQUIRE_PEER(lp::test::DantePeer::Installed(), lp::test::DantePeer::Binary);
    LP_REQUIRE_PEER(::access(Microsocks, X_OK) == 0, Microsocks);
    nginx_->Plain().WriteFile("page.txt", "through the proxy\n");
    LP_REQUIRE_PEER(::access(lp::test::PythonPeer::Python, X_OK) == 0, lp::test::PythonPeer::Python);
    lp::test::DantePeer dante;
    ProxyProgram micro;
    ASSERT_TRUE(dante.Running());
    ASSERT_TRUE(StartMicrosocks(micro, "tuser", "tp@ss"));
    // dante has no SOCKS 4A: the project's own small 4/4A proxy stands in for it.
    lp::test::PythonPeer socks4a(
        lp::test::ReadFile(std::string(LP_SOURCE_DIR) + "/tests/socket/peers/socks4a_peer.py"),
        {"--max-seconds", "120"});
    ASSERT_TRUE(socks4a.Running());
    const std::string url = nginx_->Https("/page.txt");
    struct Row {
        const char* name;
        std::vector<std::string> options;
        bool ok;
        const char* err; // found in standard error on failure
    } rows[] = {
        {"dante, SOCKS 5", {"--socks", "127.0.0.1:" + dante.Port()}, true, ""},
        {"dante, SOCKS 4", {"--socks", "127.0.0.1:" + dante.Port(), "--socks-level", "4"}, true, ""},
        {"4A proxy", {"--socks", "127.0.0.1:" + socks4a.Port(), "--socks-level", "4A"}, true, ""},
        {"microsocks, user",
         {"--socks", "127.0.0.1:" + micro.Port(), "--socks-user", "tuser:tp@ss"},
         true,
         ""},
        {"microsocks, wrong password",
         {"--socks", "127.0.0.1:" + micro.Port(), "--socks-user", "tuser:wrong"},
         false,
         "\nSOCKS: socks authentication failed\n"},
        {"microsocks, no user",
         {"--socks", "127.0.0.1:" + micro.Port()},
         false,
         "\nSOCKS: authentification method not acceptable\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"get", url, "--cacert", nginx_->CaFile(), "-v"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.ok ? 0 : 1) << p.err;
        EXPECT_EQ(p.out, r.ok ? "through the proxy\n" : "");
        if (r.ok) {
            // The certificate was checked against the URL's host at the far end of the proxy.
            EXPECT_TRUE(Contains(p.err, "\n* TLS: TLSv1.")) << p.err;
            EXPECT_TRUE(Contains(p.err, "\n* Verification: ok\n")) << p.err;
        } else {
            // After the report's lines of what happened.
            EXPECT_EQ(p.err.rfind("* localhost resolved to ", 0), 0u) << p.err;
            EXPECT_TRUE(Contains(p.err, "\n* SOCKS 5 negotiation failed\nError Code : ")) << p.err;
            EXPECT_TRUE(Contains(p.err, r.err)) << p.err;
        }
    }
    // Both successful dante runs went through it to the TLS port.
    const std::string danteLog = dante.Log();
    EXPECT_GE(CountOf(danteLog, "127.0.0.1." + nginx_->TlsPort()), 2) << danteLog;
    EXPECT_TRUE(Contains(lp::test::ReadFile(micro.File("microsocks.out")), "connected to")) << "microsocks";
    EXPECT_TRUE(Contains(socks4a.Output(), "REQUEST vn=4 cd=1")) << socks4a.Output();
}

TEST_F(CliHttps, ReachesHttpsThroughSquid) {
    LP_REQUIRE_PEER(lp::test::SquidPeer::Installed(), "squid");
    nginx_->Plain().WriteFile("page.txt", "through the proxy\n");
    lp::test::SquidPeer squid("puser", "pp:ss");
    ASSERT_TRUE(squid.Running());
    // Basic at once (the default, or named), or in answer to the proxy's challenge.
    for (const char* flag : {"", "--proxy-basic", "--proxy-anyauth"}) {
        SCOPED_TRACE(flag);
        std::vector<std::string> args = {"get", nginx_->Https("/page.txt"), "--cacert", nginx_->CaFile(), "--proxy",
                                         "127.0.0.1:" + squid.Port(), "--proxy-user", "puser:pp:ss"};
        if (*flag) args.push_back(flag);
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.out, "through the proxy\n");
    }
    auto denied = RunCli({"get", nginx_->Https("/page.txt"), "--cacert", nginx_->CaFile(), "--proxy",
                          "127.0.0.1:" + squid.Port(), "--proxy-user", "puser:wrong"},
                         cwd.Path().string());
    // A challenge still standing at the end is a failure.
    EXPECT_EQ(denied.exitCode, 1);
    EXPECT_EQ(denied.err,
              "Error Code : 407\nProxy Authentication Required\nthe proxy refused the credentials (Basic)\n");
    EXPECT_TRUE(Contains(squid.AccessLog(), "CONNECT localhost:" + nginx_->TlsPort())) << squid.AccessLog();
}

// The limit under TLS: a small body still arrives whole, held back once on the way.
TEST_F(CliHttps, LimitRateOverTls) {
    std::string content(300000, '\0');
    lp::test::TestBytes(13).Fill(content.data(), content.size());
    nginx_->Plain().WriteFile("300k.bin", content);
    auto r = RunCli({"get", "--limit-rate", "200k", "--cacert", nginx_->CaFile(), "--log",
                     cwd.File("tls.log"), "-o", cwd.File("out.bin"), nginx_->Https("/300k.bin")},
                    cwd.Path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(lp::test::ReadFile(cwd.File("out.bin")) == content);
    const std::string log = lp::test::ReadFile(cwd.File("tls.log"));
    EXPECT_GE(CountOf(log, " Bandwidth Paused on receive "), 1) << log.size();
    EXPECT_GE(CountOf(log, " Bandwidth Resume "), 1);
}

TEST_F(CliHttps, CompressedAnnouncesTheCodingsAndDecodes) {
    const std::string text = TextBody(1000000, 5);
    nginx_->Plain().WriteFile("text.txt", text);
    // What the request announces: the three codings, each with its quality, and nothing that
    // would forbid the uncoded body.
    auto ae = RunCli({"get", nginx_->Plain().Url("/ae"), "--compressed"}, cwd.Path().string());
    EXPECT_EQ(ae.exitCode, 0) << ae.err;
    EXPECT_EQ(ae.out, "ae=gzip;q=1, x-gzip;q=1, deflate;q=1, br;q=1\n");
    auto none = RunCli({"get", nginx_->Plain().Url("/ae")}, cwd.Path().string());
    EXPECT_EQ(none.out, "ae=\n");

    for (const std::string& url : {nginx_->Plain().Url("/text.txt"), nginx_->Https("/text.txt")}) {
        SCOPED_TRACE(url);
        const std::string log = cwd.File("gz.log");
        std::remove(log.c_str());
        auto p = RunCli({"get", url, "--compressed", "--cacert", nginx_->CaFile(), "-v", "--log", log},
                        cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_TRUE(p.out == text) << p.out.size();
        EXPECT_TRUE(Contains(p.err, "\n< Content-Encoding: gzip\n")) << p.err;
        // nginx streams the coded body without a length: the log's first figure is what came.
        const std::string logText = lp::test::ReadFile(log);
        const std::string head = "gzip content uncompressed from ";
        const std::size_t at = logText.find(head);
        ASSERT_NE(at, std::string::npos) << logText;
        const long long coded = std::atoll(logText.c_str() + at + head.size());
        EXPECT_GT(coded, 1000);
        EXPECT_LT(coded, 500000);
        EXPECT_TRUE(Contains(logText, head + std::to_string(coded) + " bytes to 1000000 bytes"));
    }
    // Without the option the body comes as stored and uncoded.
    auto plain = RunCli({"get", nginx_->Plain().Url("/text.txt"), "-v"}, cwd.Path().string());
    EXPECT_TRUE(plain.out == text);
    EXPECT_FALSE(Contains(plain.err, "Content-Encoding"));
}

TEST_F(CliHttps, HeadAndIncludedHeader) {
    nginx_->Plain().WriteFile("page.txt", "the page\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string outStart; // standard output begins with it
        std::string outEnd;   // and ends with it
        const char* errPart;  // found in standard error
    } rows[] = {
        {"head", {"get", nginx_->Https("/page.txt"), "--head"}, "", "", ""},
        {"head -v", {"get", nginx_->Https("/page.txt"), "--head", "-v"}, "", "", "\n< Content-Length: 9\n"},
        {"head -i",
         {"get", nginx_->Https("/page.txt"), "--head", "-i"},
         "HTTP/1.1 200 OK\r\n",
         "\r\n\r\n",
         ""},
        {"get -i",
         {"get", nginx_->Https("/page.txt"), "-i"},
         "HTTP/1.1 200 OK\r\n",
         "\r\n\r\nthe page\n",
         ""},
        // A followed redirect: only the header of the answer whose body is written.
        {"redirect -i",
         {"get", nginx_->Plain().Url("/moved"), "-i"},
         "HTTP/1.1 200 OK\r\n",
         "\r\n\r\nthe page\n",
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = r.args;
        args.push_back("--cacert");
        args.push_back(nginx_->CaFile());
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.out.rfind(r.outStart, 0), 0u) << p.out;
        EXPECT_TRUE(p.out.size() >= r.outEnd.size() &&
                    p.out.compare(p.out.size() - r.outEnd.size(), r.outEnd.size(), r.outEnd) == 0)
            << p.out;
        EXPECT_TRUE(Contains(p.err, r.errPart)) << p.err;
        if (!r.outStart.empty()) {
            EXPECT_TRUE(Contains(p.out, "\r\nContent-Length: 9\r\n")) << p.out;
            EXPECT_EQ(CountOf(p.out, "HTTP/1.1 "), 1) << p.out;
        }
    }
    // A failed request's final answer is written too: here its header.
    auto missing = RunCli({"get", nginx_->Plain().Url("/missing"), "-i", "--head"}, cwd.Path().string());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing.out;
    EXPECT_EQ(missing.err, "Error Code : 404\nNot Found\n");
}

TEST(CliScripted, CodedBodyInPiecesAndTheLogFigures) {
    lp::test::TempDir cwd;
    const std::string text = TextBody(300000, 9);
    const std::string coded = Gzip(text);
    std::string corrupt = coded;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    struct Row {
        const char* name;
        std::string body;
        int exitCode;
    } rows[] = {{"whole", coded, 0}, {"corrupt", corrupt, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                       std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                                       r.body;
            conn.SendSplit(answer, {20, 70, 71, 1000, 5000, answer.size() / 2, answer.size() - 3});
        });
        const std::string log = cwd.File(std::string(r.name) + ".log");
        auto p = RunCli({"get", peer.Url("/t"), "--compressed", "-i", "--log", log}, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        const std::string header =
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(p.out.rfind(header, 0), 0u) << p.out.substr(0, 200);
        const std::string decoded = p.out.substr(header.size());
        if (r.exitCode == 0) {
            EXPECT_TRUE(decoded == text);
            // The figures are the body's, without the header written before it.
            EXPECT_TRUE(Contains(lp::test::ReadFile(log), "gzip content uncompressed from " +
                                                              std::to_string(coded.size()) + " bytes to " +
                                                              std::to_string(text.size()) + " bytes"));
        } else {
            // The body streams out as it is decoded: the fault (here found only by the check
            // sum at the end) turns the exit status and the message, not what was written.
            EXPECT_FALSE(decoded == text);
            EXPECT_EQ(p.err.rfind("Error Code : 13\nCorrupt gzip content", 0), 0u) << p.err;
        }
    }
}

namespace {

// A 300,000-byte body sent in 15 pieces over about 1.5 s.
void SendSlowly(PeerConn& conn, const std::string& body) {
    if (conn.ReadRequest().empty()) return;
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::size_t piece = body.size() / 15;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        conn.Send(body.substr(at, piece));
        conn.Pause(100);
    }
}

// Runs a program with its standard error on a terminal (a pseudo-terminal) and its standard
// output into a file; prints what came on the terminal and exits with the program's status.
constexpr const char* PtyRunner = R"PY(
import os, pty, subprocess, sys
master, slave = pty.openpty()
with open(sys.argv[1], "wb") as out:
    p = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=out, stderr=slave)
os.close(slave)
got = b""
while True:
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    got += data
sys.stdout.buffer.write(got)
sys.exit(p.wait())
)PY";

} // namespace

TEST(CliScripted, ProgressOnlyOnATerminal) {
    lp::test::TempDir cwd;
    const std::string body = TextBody(300000, 3);
    ScriptedHttpPeer peer([&](PeerConn& conn, int) { SendSlowly(conn, body); });

    auto piped = RunCli({"get", peer.Url("/slow")}, cwd.Path().string());
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(piped.out == body);
    EXPECT_EQ(piped.err, "");

    if (::access("/usr/bin/python3", X_OK) != 0) {
        if (lp::test::InCi()) FAIL() << "/usr/bin/python3 is not installed";
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }
    lp::test::WriteFile(cwd.File("on_terminal.py"), PtyRunner);
    auto tty = lp::test::RunProcess({"/usr/bin/python3", cwd.File("on_terminal.py"), cwd.File("out.bin"),
                                     LP_LINKPROBE_CLI_EXE, "get", peer.Url("/slow")},
                                    lp::test::EnvironmentWithout({}), cwd.Path().string());
    EXPECT_EQ(tty.exitCode, 0) << tty.out;
    EXPECT_TRUE(lp::test::ReadFile(cwd.File("out.bin")) == body);
    // Redrawn in place, with the length and the percentage, ending at 100% and a line break
    // (the terminal writes CR LF for it).
    EXPECT_GE(CountOf(tty.out, "\r"), 2) << tty.out;
    EXPECT_TRUE(Contains(tty.out, " of 293.0 KiB  ")) << tty.out;
    EXPECT_TRUE(Contains(tty.out, "293.0 KiB of 293.0 KiB  100%  ")) << tty.out;
    EXPECT_TRUE(Contains(tty.out, "/s")) << tty.out;
    EXPECT_EQ(tty.out.substr(tty.out.size() >= 2 ? tty.out.size() - 2 : 0), "\r\n") << tty.out;
}

namespace {

lp::test::ProcessResult CliWithInput(std::vector<std::string> args, const std::string& cwd,
                                     const std::string& stdinPath) {
    args.insert(args.begin(), LP_LINKPROBE_CLI_EXE);
    return lp::test::RunProcess(args, lp::test::EnvironmentWithout({}), cwd, stdinPath);
}

} // namespace

TEST(CliScripted, BadInputIsRefusedBeforeAnythingIsSent) {
    lp::test::TempDir cwd;
    ScriptedHttpPeer peer([&](PeerConn& conn, int) { conn.ReadRequest(); });
    lp::test::WriteFile(cwd.File("keep.txt"), "precious\n");
    ::mkdir(cwd.File("folder").c_str(), 0755);
    const std::string url = peer.Url("/x");
    const std::string lineBreak = " holds a line break (CR or LF) or a NUL byte: it goes into a line of the "
                                  "request, which it would end early";
    struct Row {
        std::vector<std::string> args;
        std::string err; // the reason, after "linkprobe-cli: "
    } rows[] = {
        // A line break in what goes into the request line or a header line would start a line of
        // its own there.
        {{"get", url + "\r\nX-Injected: yes"}, "the URL \"" + url + "\\r\\nX-Injected: yes\"" + lineBreak},
        {{"get", "http://127.0.0.1\r\n:" + peer.Port() + "/"},
         "the URL \"http://127.0.0.1\\r\\n:" + peer.Port() + "/\"" + lineBreak},
        {{"post", url, "--data", "{}", "--content-type", "application/json\r\nX-Injected: yes"},
         "--content-type \"application/json\\r\\nX-Injected: yes\"" + lineBreak},
        {{"get", url, "--content-type", "text/plain\n"}, "--content-type \"text/plain\\n\"" + lineBreak},
        {{"get", url, "--digest", "--user", "bob\r\nX: y:secret"},
         "--user \"bob\\r\\nX:********\"" + lineBreak},
        {{"get", url, "-x", "127.0.0.1:1", "--proxy-user", "pat\r:pw"},
         "--proxy-user \"pat\\r:********\"" + lineBreak},
        {{"get", url, "-x", "127.0.0.1\r\n:1"}, "--proxy \"127.0.0.1\\r\\n:1\"" + lineBreak},
        {{"post", url, "--data-file", cwd.File("folder")}, "--data-file \"FOLDER\": it is a folder, not a file"},
        {{"post", url, "--data-file", cwd.File("none")}, "--data-file \"NONE\": No such file or directory"},
        {{"get", url, "--cacert", cwd.File("none")}, "--cacert \"NONE\": No such file or directory"},
        {{"get", url, "--cacert", cwd.File("folder")}, "--cacert \"FOLDER\": it is a folder, not a file"},
        {{"get", url, "-o", cwd.File("folder")}, "-o \"FOLDER\": it is a folder, not a file"},
        {{"get", url, "-o", cwd.File("none/out")}, "-o \"NONE/out\": cannot write in \"NONE\": No such file or directory"},
        {{"get", url, "--user", "bob"}, "--user bob has no password and there is no terminal to ask for it"},
        {{"get", url, "--proxy-user", "pat", "-x", "127.0.0.1:1"}, "--proxy-user pat has no password"},
        // A port beyond 65535 once wrapped round to another one and reached a server.
        {{"get", "http://127.0.0.1:" + std::to_string(65536 + std::stoi(peer.Port())) + "/"}, "bad URL"},
    };
    auto expand = [&](std::string text) {
        for (const auto& [word, name] : {std::pair<std::string, std::string>{"FOLDER", "folder"}, {"NONE", "none"}})
            for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word))
                text.replace(at, word.size(), cwd.File(name));
        return text;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(lp::EscapeForMessage(r.args.back()));
        auto p = RunCli(r.args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err.rfind("linkprobe-cli: " + expand(r.err), 0), 0u) << p.err;
        EXPECT_EQ(p.err.find("secret"), std::string::npos) << "a password repeated back: " << p.err;
    }
    EXPECT_EQ(peer.Connections(), 0);
}

TEST(CliScripted, OutputFileIsReplacedOnlyByACompleteAnswer) {
    lp::test::TempDir cwd;
    // Connection 0: a whole answer; 1: cut short in the body; 2: a 500 with a JSON error.
    ScriptedHttpPeer peer([&](PeerConn& conn, int index) {
        const std::string request = conn.ReadRequest();
        if (request.empty()) return;
        if (index == 0) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfresh");
        if (index == 1) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\npart");
        if (index == 2)
            conn.Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                      "{\"error\":\"db\"}\n");
        if (index == 3) {
            // The body of the POST came from standard input.
            const std::size_t body = request.find("\r\n\r\n");
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size() - body - 4) +
                      "\r\nConnection: close\r\n\r\n" + request.substr(body + 4));
        }
    });
    const std::string out = cwd.File("out.txt");
    lp::test::WriteFile(out, "precious\n");
    ::chmod(out.c_str(), 0640);

    // Nobody answers on this port: the file stays as it was.
    const lp::test::RefusingPort refusing;
    auto refused =
        RunCli({"get", "http://127.0.0.1:" + refusing.Port() + "/", "-o", out}, cwd.Path().string());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(lp::test::ReadFile(out), "precious\n");

    auto ok = RunCli({"get", peer.Url("/a"), "-o", out}, cwd.Path().string());
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(lp::test::ReadFile(out), "fresh");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the replaced file keeps its rights

    // Cut short after the body began: the file keeps the last complete answer.
    auto cut = RunCli({"get", peer.Url("/b"), "-o", out}, cwd.Path().string());
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, "Error Code : 10\nConnection closed before the end of the response\n" + out +
                           " was left as it was\n");
    EXPECT_EQ(lp::test::ReadFile(out), "fresh");

    // A service's error document is the answer: written, and the exit status says it failed.
    auto error = RunCli({"get", peer.Url("/c"), "-o", "-"}, cwd.Path().string());
    EXPECT_EQ(error.exitCode, 1);
    EXPECT_EQ(error.out, "{\"error\":\"db\"}\n");
    EXPECT_EQ(error.err, "Error Code : 500\nInternal Server Error\n");

    lp::test::WriteFile(cwd.File("body.json"), "{\"from\":\"stdin\"}");
    auto piped = CliWithInput({"post", peer.Url("/d"), "--data-file", "-"}, cwd.Path().string(), cwd.File("body.json"));
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "{\"from\":\"stdin\"}");

    // No file is left behind beside the output.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cwd.Path()))
        ++entries;
    EXPECT_EQ(entries, 2); // out.txt and body.json
}

TEST(CliScripted, RedirectLimitAndNoFollow) {
    lp::test::TempDir cwd;
    // Every /hop/N sends on to /hop/N+1; /hop/3 is the document.
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (std::string request = conn.ReadRequest(); !request.empty(); request = conn.ReadRequest()) {
            const std::size_t at = request.find("/hop/");
            const int n = at == std::string::npos ? 0 : request[at + 5] - '0';
            if (n >= 3)
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
            else
                conn.Send("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) +
                          "\r\nContent-Length: 5\r\n\r\nmoved");
        }
    });
    struct Row {
        std::vector<std::string> extra;
        int exitCode;
        const char* out;
        const char* err;
    } rows[] = {
        {{}, 0, "done", ""},
        {{"--max-redirs", "3"}, 0, "done", ""},
        {{"--max-redirs", "2"}, 1, "", "Error Code : 302\nStopped after 2 redirects\n"},
        {{"--max-redirs", "0"}, 1, "", "Error Code : 302\nStopped after 0 redirects\n"},
        {{"--no-follow"}, 0, "moved", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.extra.empty() ? "default" : r.extra.back());
        std::vector<std::string> args = {"get", peer.Url("/hop/0"), "-o", cwd.File("doc")};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        std::filesystem::remove(cwd.File("doc"));
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        EXPECT_EQ(p.err, r.err);
        EXPECT_EQ(std::filesystem::exists(cwd.File("doc")), r.exitCode == 0);
        if (r.exitCode == 0) {
            EXPECT_EQ(lp::test::ReadFile(cwd.File("doc")), r.out);
        }
    }
}

namespace {

// Runs a program on a pseudo-terminal, answers its first prompt that ends in ": " with
// argv[1], and prints what the terminal showed, then the program's standard output after a
// line "--out--".
constexpr const char* PromptAnswerer = R"PY(
import os, pty, select, subprocess, sys, time
master, slave = pty.openpty()
p = subprocess.Popen(sys.argv[2:], stdin=slave, stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
shown = b""
answered = False
deadline = time.time() + 20
while time.time() < deadline:
    if not select.select([master], [], [], max(0.0, deadline - time.time()))[0]:
        p.kill()
        break
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    shown += data
    if not answered and shown.rstrip(b" ").endswith(b":"):
        os.write(master, sys.argv[1].encode() + b"\n")
        answered = True
out = p.stdout.read()
sys.stdout.buffer.write(shown + b"--out--" + out)
sys.exit(p.wait())
)PY";

} // namespace

TEST(CliScripted, PasswordAskedOnTheTerminalWithoutEcho) {
    if (::access("/usr/bin/python3", X_OK) != 0) {
        if (lp::test::InCi()) FAIL() << "/usr/bin/python3 is not installed";
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }
    lp::test::TempDir cwd;
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        const std::string request = conn.ReadRequest();
        // "bob:typed secret" in base64.
        const bool right = request.find("Authorization: Basic Ym9iOnR5cGVkIHNlY3JldA==\r\n") != std::string::npos;
        conn.Send(right ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nin"
                        : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    lp::test::WriteFile(cwd.File("answer.py"), PromptAnswerer);
    auto p = lp::test::RunProcess({"/usr/bin/python3", cwd.File("answer.py"), "typed secret", LP_LINKPROBE_CLI_EXE,
                                   "get", peer.Url("/"), "--user", "bob"},
                                  lp::test::EnvironmentWithout({}), cwd.Path().string());
    EXPECT_EQ(p.exitCode, 0) << p.out;
    EXPECT_TRUE(Contains(p.out, "Enter host password for user 'bob':")) << p.out;
    EXPECT_FALSE(Contains(p.out, "typed secret")) << p.out; // not echoed
    EXPECT_TRUE(Contains(p.out, "--out--in")) << p.out;
}

namespace {

// The report's JSON checked against docs/report.schema.json by our checker; its faults, or
// empty when it fits.
std::string SchemaFaults(const std::string& jsonFile) {
    const std::string src = LP_SOURCE_DIR;
    auto check = lp::test::RunProcess({"/usr/bin/python3", src + "/scripts/check-json-schema.py",
                                       src + "/docs/report.schema.json", jsonFile},
                                      lp::test::EnvironmentWithout({}), src);
    return check.exitCode == 0 ? std::string() : "exit " + std::to_string(check.exitCode) + ": " + check.out + check.err;
}

std::vector<std::string> PhaseNames(const nlohmann::json& exchange) {
    std::vector<std::string> names;
    for (const auto& p : exchange["phases"])
        names.push_back(p["name"].get<std::string>());
    return names;
}

// Phases in order, each from where the one before ended, adding up to the total within 1 ms.
void ExpectPhasesAddUp(const nlohmann::json& exchange) {
    std::int64_t at = exchange["startUs"].get<std::int64_t>(), sum = 0;
    for (const auto& p : exchange["phases"]) {
        EXPECT_EQ(p["startUs"].get<std::int64_t>(), at) << p["name"];
        at += p["durationUs"].get<std::int64_t>();
        sum += p["durationUs"].get<std::int64_t>();
    }
    EXPECT_LE(std::llabs(sum - exchange["totalUs"].get<std::int64_t>()), 1000);
}

} // namespace

TEST_F(CliHttps, ReportThroughDanteMatchesOpenssl) {
    LP_REQUIRE_PEER(lp::test::DantePeer::Installed(), lp::test::DantePeer::Binary);
    LP_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    nginx_->Plain().WriteFile("page.txt", "through the proxy\n");
    lp::test::DantePeer dante;
    ASSERT_TRUE(dante.Running());
    const std::string json = cwd.File("report.json");
    auto p = RunCli({"get", nginx_->Https("/page.txt"), "--cacert", nginx_->CaFile(), "--socks",
                     "127.0.0.1:" + dante.Port(), "--json", json, "--timing"},
                    cwd.Path().string());
    ASSERT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "through the proxy\n");
    EXPECT_EQ(SchemaFaults(json), "");
    const auto doc = nlohmann::json::parse(lp::test::ReadFile(json));
    EXPECT_EQ(doc["cli"]["exitStatus"], 0);
    EXPECT_EQ(doc["result"]["statusCode"], 200);
    ASSERT_EQ(doc["exchanges"].size(), 1u);
    const auto& ex = doc["exchanges"][0];
    EXPECT_EQ(PhaseNames(ex), (std::vector<std::string>{"name_lookup", "tcp_connect", "socks", "tls_handshake",
                                                         "request_sent", "waiting", "transfer"}));
    ExpectPhasesAddUp(ex);
    EXPECT_TRUE(ex["connection"]["viaSocks"].get<bool>());
    EXPECT_EQ(ex["response"]["wireBytes"], 18);
    // The session and the certificate as openssl sees them.
    const auto view = lp::test::SClient(nginx_->TlsPort(), nginx_->CaFile());
    EXPECT_EQ(ex["tls"]["version"], view.version);
    EXPECT_EQ(ex["tls"]["cipher"], view.cipher);
    EXPECT_EQ(ex["tls"]["verification"]["result"], 0);
    ASSERT_EQ(ex["tls"]["chain"].size(), 1u);
    const auto& cert = ex["tls"]["chain"][0];
    EXPECT_EQ(cert["serial"], lp::test::ReportPki::Serial(nginx_->CaFile()));
    EXPECT_EQ(cert["sha256Fingerprint"], lp::test::ReportPki::Fingerprint(nginx_->CaFile()));
    // Made for 2 days moments ago.
    const std::int64_t days = cert["daysLeft"].get<std::int64_t>();
    EXPECT_TRUE(days == 1 || days == 2) << days;
    // The waterfall: one block, a row per phase, the total.
    const std::string first = "Exchange 1: GET " + nginx_->Https("/page.txt") + " -> 200 over HTTP/1.1\n";
    EXPECT_EQ(p.err.rfind(first + "  name_lookup ", 0), 0u) << p.err;
    for (const char* row : {"\n  socks ", "\n  tls_handshake ", "\n  transfer ", "\n  total "})
        EXPECT_TRUE(Contains(p.err, row)) << row << "\n" << p.err;
}

TEST_F(CliHttps, ReportOnStandardOutputAndOfAFailure) {
    LP_REQUIRE_PEER(::access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    nginx_->Plain().WriteFile("page.txt", "the page\n");
    struct Row {
        const char* name;
        std::string url;
        int exitCode;
        std::vector<int> statuses; // of the exchanges
    } rows[] = {
        {"redirect", nginx_->Plain().Url("/moved"), 0, {302, 200}},
        {"missing", nginx_->Plain().Url("/missing"), 1, {404}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = RunCli({"get", r.url, "--json", "-", "-o", cwd.File("body.txt"), "-v"}, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        lp::test::WriteFile(cwd.File("out.json"), p.out);
        EXPECT_EQ(SchemaFaults(cwd.File("out.json")), "");
        const auto doc = nlohmann::json::parse(p.out); // standard output is the document alone
        EXPECT_EQ(doc["cli"]["exitStatus"], r.exitCode);
        ASSERT_EQ(doc["exchanges"].size(), r.statuses.size());
        for (std::size_t i = 0; i < r.statuses.size(); ++i) {
            const auto& ex = doc["exchanges"][i];
            EXPECT_EQ(ex["response"]["statusCode"], r.statuses[i]);
            EXPECT_EQ(ex["tls"], nullptr);
            ExpectPhasesAddUp(ex);
            EXPECT_TRUE(Contains(p.err, "\n< " + ex["response"]["statusLine"].get<std::string>() + "\n")) << p.err;
        }
        if (r.exitCode == 0) {
            EXPECT_EQ(lp::test::ReadFile(cwd.File("body.txt")), "the page\n");
            EXPECT_EQ(doc["exchanges"][0]["response"]["redirectTo"], nginx_->Plain().Url("/page.txt"));
        } else {
            EXPECT_EQ(doc["cli"]["message"], "Error Code : 404\nNot Found");
        }
    }
}

namespace {

// A chunked answer of the body in chunks of the given size (the last one may be shorter);
// without the last chunk when cutShort.
std::string ChunkedAnswer(const std::string& body, std::size_t chunk, bool cutShort = false) {
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        answer += size + piece + "\r\n";
    }
    if (!cutShort) answer += "0\r\n\r\n";
    return answer;
}

} // namespace

// The body is gathered into large writes: bytes identical for chunks smaller and larger than
// the gathering buffer, to standard output and to -o; a file is replaced only by a complete
// answer, and a write that fails (a full disk) is reported.
TEST(CliScripted, ChunkedBodiesWrittenWhole) {
    lp::test::TempDir cwd;
    std::string body(300000, '\0');
    lp::test::TestBytes(11).Fill(body.data(), body.size());
    const std::size_t big = lp::TCliBodyStream::OutBufferSize + 4465;
    struct Row {
        const char* name;
        std::size_t chunk;
        bool cutShort;
        std::string out; // "-" standard output
        int exitCode;
        std::string err;
    } rows[] = {
        {"one-byte chunks", 1, false, "-", 0, ""},
        {"one-byte chunks to a file", 1, false, cwd.File("out.bin"), 0, ""},
        {"chunks beyond the buffer", big, false, "-", 0, ""},
        {"chunks beyond the buffer to a file", big, false, cwd.File("out.bin"), 0, ""},
        {"cut short", 1, true, cwd.File("out.bin"), 1,
         "Error Code : 10\nConnection closed before the end of the response\n" + cwd.File("out.bin") +
             " was left as it was\n"},
        {"disk full", 1, false, "/dev/full", 1, "Cannot write the body: No space left on device\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string answer = ChunkedAnswer(body, r.chunk, r.cutShort);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            // Pieces that split chunk sizes, data and line ends anywhere.
            conn.SendSplit(answer, {7, 100, 101, 4097, 70000, 70003, answer.size() / 2, answer.size() - 2}, 5);
        });
        lp::test::WriteFile(cwd.File("out.bin"), "before");
        auto p = RunCli({"get", peer.Url("/c"), "-o", r.out}, cwd.Path().string());
        EXPECT_EQ(p.exitCode, r.exitCode) << p.err;
        EXPECT_EQ(p.err, r.err);
        const std::string written = r.out == "-" ? p.out : lp::test::ReadFile(cwd.File("out.bin"));
        if (r.exitCode == 0) {
            EXPECT_TRUE(written == body) << written.size();
        } else if (r.out != "/dev/full") {
            EXPECT_EQ(written, "before");
        }
    }
    // No temporary file is left beside the output.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.Path()), {}), 1);
}

// A stream that drips: each byte is on standard output before the next one is sent (the peer
// sends the next only once the test has read the one before, so a byte held back stops it).
TEST(CliScripted, DripShowsEachByteAsItArrives) {
    const std::string drip = "drip!";
    std::mutex mu;
    std::condition_variable cv;
    std::size_t seen = 0;
    bool stalled = false;
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (std::size_t i = 0; i < drip.size(); ++i) {
            conn.Send("1\r\n" + drip.substr(i, 1) + "\r\n");
            std::unique_lock lk(mu);
            if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen > i; })) {
                stalled = true;
                break;
            }
        }
        conn.Send("0\r\n\r\n");
    });

    int outPipe[2];
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    const std::string url = peer.Url("/drip");
    std::vector<std::string> argv = {LP_LINKPROBE_CLI_EXE, "get", url};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ASSERT_EQ(rc, 0);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lk(mu);
        seen = out.size();
        cv.notify_all();
    }
    ::close(outPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, drip);
    std::lock_guard lk(mu);
    EXPECT_FALSE(stalled) << "a byte was held back until more came (after \"" << out.substr(0, seen) << "\")";
}
