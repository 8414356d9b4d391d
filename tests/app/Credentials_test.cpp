// Server credentials and redirects: linkprobe-cli and the window's Get against python peers on
// 127.0.0.1 and 127.0.0.2 that log every Authorization line they receive and check the answers
// with code that is not ours (hashlib, impacket). Credentials go to the scheme, host and port
// they were given for; a redirect elsewhere goes without them unless --location-trusted.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/ProcessRunner.h"
#include "app/QtText.h"
#include "app/TestFiles.h"
#include "app/Unit2.h"
#include "http/AuthPeers.h"
#include "http/HttpTestPeers.h"
#include "http/ServerPeers.h"
#include "support/TestPki.h"

using lp::test::PeerConn;
using lp::test::Pki;
using lp::test::ProcessResult;
using lp::test::PythonPeer;
using lp::test::ScriptedHttpPeer;

namespace {

ProcessResult Cli(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), LP_LINKPROBE_CLI_EXE);
    return lp::test::RunProcess(args, lp::test::EnvironmentWithout({}), cwd);
}

// A URL as the value of a query parameter.
std::string Encoded(const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Via(const std::string& url, const std::string& to) {
    return url + "?to=" + Encoded(to);
}

// The peer's lines from offset on, each request's query left out (only its path is compared).
std::vector<std::string> LinesSince(const PythonPeer& peer, std::size_t offset) {
    std::vector<std::string> lines;
    std::istringstream in(peer.Output().substr(offset));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SEEN ", 0) == 0) {
            const std::size_t q = line.find('?');
            if (q != std::string::npos) line.erase(q, line.find(' ', q) - q);
        }
        lines.push_back(line);
    }
    return lines;
}

const std::string kUser = "alice";
const std::string kPassword = "S3cret!";

// Three peers: the first on 127.0.0.1 (speaking https and http on one port), one on 127.0.0.2
// and one more on 127.0.0.1 at another port.
class OriginPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PythonPeer::CanImport("hashlib, ssl, impacket.ntlm")) return;
        const std::vector<std::string> accounts = {"--account", kUser + ":" + kPassword, "--account", "carol:Pa55",
                                                   "--max-seconds", "600"};
        auto args = [&](const char* host, bool tls) {
            std::vector<std::string> a = {"--host", host};
            if (tls) a.insert(a.end(), {"--cert", Pki().chain, "--key", Pki().serverKey});
            a.insert(a.end(), accounts.begin(), accounts.end());
            return a;
        };
        first_ = new PythonPeer(lp::test::kOriginPeer, args("127.0.0.1", true));
        other_ = new PythonPeer(lp::test::kOriginPeer, args("127.0.0.2", false));
        port_ = new PythonPeer(lp::test::kOriginPeer, args("127.0.0.1", false));
    }
    static void TearDownTestSuite() {
        for (PythonPeer** p : {&first_, &other_, &port_}) {
            delete *p;
            *p = nullptr;
        }
    }
    void SetUp() override {
        LP_REQUIRE_PEER(PythonPeer::CanImport("hashlib, ssl, impacket.ntlm"), "python3 with python3-impacket");
        for (PythonPeer* p : {first_, other_, port_})
            ASSERT_TRUE(p->Running()) << p->Output();
    }

    static std::string Http(const PythonPeer* p, const std::string& path) {
        return std::string("http://") + (p == other_ ? "127.0.0.2:" : "127.0.0.1:") + p->Port() + path;
    }
    static std::string HostPort(const PythonPeer* p) {
        return std::string(p == other_ ? "127.0.0.2:" : "127.0.0.1:") + p->Port();
    }
    static std::string Seen(const PythonPeer* p, bool tls, const std::string& path, const std::string& auth) {
        return std::string("SEEN ") + (p == other_ ? "127.0.0.2 " : "127.0.0.1 ") + (tls ? "tls " : "plain ") +
               path + " auth=" + auth;
    }

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
        // Every line each peer logs in this run, in order.
        std::map<const PythonPeer*, std::vector<std::string>> lines;
    };
    void Run(const Case& c) {
        SCOPED_TRACE(c.name);
        std::map<const PythonPeer*, std::size_t> before;
        for (const PythonPeer* p : {first_, other_, port_})
            before[p] = p->Output().size();
        auto r = Cli(c.args, cwd_.Path().string());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        for (const PythonPeer* p : {first_, other_, port_}) {
            const auto want = c.lines.count(p) ? c.lines.at(p) : std::vector<std::string>{};
            EXPECT_EQ(LinesSince(*p, before[p]), want) << (p == first_ ? "first" : p == other_ ? "other" : "port");
        }
    }

    static PythonPeer* first_;
    static PythonPeer* other_;
    static PythonPeer* port_;
    lp::test::TempDir cwd_;
};

PythonPeer* OriginPeers::first_ = nullptr;
PythonPeer* OriginPeers::other_ = nullptr;
PythonPeer* OriginPeers::port_ = nullptr;

std::string Withheld(const std::string& where) {
    return "Error Code : 401\nUnauthorized\ncredentials are not sent to another host: " + where +
           "; --location-trusted sends them\n";
}

// What the peers log for one authenticated request, by the form of the answer.
struct AuthForm {
    const char* name;
    const char* flag; // nullptr: the default, Basic at once
    const char* want; // the peer's path prefix
    std::vector<std::string> auths;
};

const AuthForm kForms[] = {
    {"Basic at once", nullptr, "basic", {"Basic alice:S3cret!"}},
    {"Basic after a challenge", "--anyauth", "basic", {"-", "Basic alice:S3cret!"}},
    {"Digest", "--digest", "digest", {"-", "Digest user=alice"}},
    {"NTLM", "--ntlm", "ntlm", {"NTLM1", "NTLM3 user=alice"}},
};

} // namespace

// Each form of authentication on the first peer, then a redirect to another host, to the same
// host on another port, and from https to http on the same host and port: there the request
// goes without credentials and the 401 is final, with the reason; with --location-trusted the
// second server gets them (and a fresh exchange of its own).
TEST_F(OriginPeers, RedirectToAnotherOriginGoesWithoutCredentials) {
    struct Target {
        const char* name;
        const PythonPeer* peer;
        bool fromTls;
    };
    const Target targets[] = {
        {"another host", other_, false},
        {"another port", port_, false},
        {"https to http", first_, true},
    };
    std::vector<Case> cases;
    int n = 0;
    for (const AuthForm& f : kForms) {
        for (const Target& t : targets) {
            for (bool trusted : {false, true}) {
                const std::string tag = std::to_string(++n);
                const std::string from = "/" + std::string(f.want) + "/from" + tag;
                const std::string to = "/" + std::string(f.want) + "/to" + tag;
                const std::string start =
                    t.fromTls ? "https://127.0.0.1:" + first_->Port() + from : Http(first_, from);
                Case c{std::string(f.name) + ", " + t.name + (trusted ? ", trusted" : ""),
                       {"get", Via(start, Http(t.peer, to)), "-u", kUser + ":" + kPassword},
                       trusted ? 0 : 1,
                       trusted ? "OK " + std::string(t.peer == other_ ? "127.0.0.2 " : "127.0.0.1 ") + to +
                                     " user=alice\n"
                               : std::string("auth required at ") + (t.peer == other_ ? "127.0.0.2\n" : "127.0.0.1\n"),
                       trusted ? "" : Withheld(t.fromTls ? Http(t.peer, "") : HostPort(t.peer)),
                       {}};
                if (f.flag) c.args.push_back(f.flag);
                if (t.fromTls) c.args.insert(c.args.end(), {"--cacert", Pki().caCert});
                if (trusted) c.args.push_back("--location-trusted");
                auto& firstLines = c.lines[first_];
                for (const std::string& a : f.auths)
                    firstLines.push_back(Seen(first_, t.fromTls, from, a));
                firstLines.push_back("PASS " + std::string(f.want) + " user=alice");
                auto& lines = c.lines[t.peer];
                if (trusted) {
                    for (const std::string& a : f.auths)
                        lines.push_back(Seen(t.peer, false, to, a));
                    lines.push_back("PASS " + std::string(f.want) + " user=alice");
                } else {
                    lines.push_back(Seen(t.peer, false, to, "-"));
                }
                cases.push_back(c);
            }
        }
    }
    for (const Case& c : cases)
        Run(c);
}

// A redirect that comes back to the first origin sends the credentials there again; the
// credentials a Location carries are used for its own origin and for no other; credentials in
// the URL itself are the user's, for the URL's origin.
TEST_F(OriginPeers, CredentialsComeBackAndLocationCredentialsStayWithTheirOrigin) {
    const std::string user = kUser + ":" + kPassword;
    const std::string there = Http(port_, "/basic/c");
    const Case cases[] = {
        {"Basic at once, back to the first origin",
         {"get", Via(Http(first_, "/basic/a"), Via(Http(other_, "/open/b"), Http(first_, "/basic/c"))), "-u", user},
         0,
         "OK 127.0.0.1 /basic/c user=alice\n",
         "",
         {{first_,
           {Seen(first_, false, "/basic/a", "Basic alice:S3cret!"), "PASS basic user=alice",
            Seen(first_, false, "/basic/c", "Basic alice:S3cret!"), "PASS basic user=alice"}},
          {other_, {Seen(other_, false, "/open/b", "-")}}}},
        {"NTLM, a challenge on the way back is final",
         {"get", Via(Http(first_, "/ntlm/a"), Via(Http(other_, "/ntlm/b"), Http(first_, "/ntlm/c"))), "-u", user,
          "--ntlm"},
         1,
         "auth required at 127.0.0.2\n",
         Withheld(HostPort(other_)),
         {{first_, {Seen(first_, false, "/ntlm/a", "NTLM1"), Seen(first_, false, "/ntlm/a", "NTLM3 user=alice"),
                    "PASS ntlm user=alice"}},
          {other_, {Seen(other_, false, "/ntlm/b", "-")}}}},
        {"NTLM through an open page back to the first origin",
         {"get", Via(Http(first_, "/ntlm/a"), Via(Http(other_, "/open/b"), Http(first_, "/ntlm/c"))), "-u", user,
          "--ntlm"},
         0,
         "OK 127.0.0.1 /ntlm/c user=alice\n",
         "",
         {{first_,
           {Seen(first_, false, "/ntlm/a", "NTLM1"), Seen(first_, false, "/ntlm/a", "NTLM3 user=alice"),
            "PASS ntlm user=alice", Seen(first_, false, "/ntlm/c", "NTLM1"),
            Seen(first_, false, "/ntlm/c", "NTLM3 user=alice"), "PASS ntlm user=alice"}},
          {other_, {Seen(other_, false, "/open/b", "-")}}}},
        {"Location credentials, Basic at once",
         {"get", Via(Http(first_, "/basic/a"), "http://carol:Pa55@127.0.0.2:" + other_->Port() + "/basic/b"), "-u",
          user},
         0,
         "OK 127.0.0.2 /basic/b user=carol\n",
         "",
         {{first_, {Seen(first_, false, "/basic/a", "Basic alice:S3cret!"), "PASS basic user=alice"}},
          {other_, {Seen(other_, false, "/basic/b", "Basic carol:Pa55"), "PASS basic user=carol"}}}},
        {"Location credentials answer Digest, without --user",
         {"get", Via(Http(first_, "/open/a"), "http://carol:Pa55@127.0.0.2:" + other_->Port() + "/digest/b"),
          "--digest"},
         0,
         "OK 127.0.0.2 /digest/b user=carol\n",
         "",
         {{first_, {Seen(first_, false, "/open/a", "-")}},
          {other_,
           {Seen(other_, false, "/digest/b", "-"), Seen(other_, false, "/digest/b", "Digest user=carol"),
            "PASS digest user=carol"}}}},
        {"Location credentials go no further",
         {"get",
          Via(Http(first_, "/basic/a"),
              Via("http://carol:Pa55@127.0.0.2:" + other_->Port() + "/basic/b", there)),
          "-u", user},
         1,
         "auth required at 127.0.0.1\n",
         Withheld(HostPort(port_)),
         {{first_, {Seen(first_, false, "/basic/a", "Basic alice:S3cret!"), "PASS basic user=alice"}},
          {other_, {Seen(other_, false, "/basic/b", "Basic carol:Pa55"), "PASS basic user=carol"}},
          {port_, {Seen(port_, false, "/basic/c", "-")}}}},
        {"credentials in the URL are for its origin",
         {"get", Via("http://alice:S3cret!@127.0.0.1:" + first_->Port() + "/basic/a", Http(other_, "/basic/b"))},
         1,
         "auth required at 127.0.0.2\n",
         Withheld(HostPort(other_)),
         {{first_, {Seen(first_, false, "/basic/a", "Basic alice:S3cret!"), "PASS basic user=alice"}},
          {other_, {Seen(other_, false, "/basic/b", "-")}}}},
    };
    for (const Case& c : cases)
        Run(c);
}

// Proxy credentials are the proxy's: after a redirect to another host through the same proxy
// the proxy still gets them, the new host gets none of the server credentials.
TEST(OriginProxy, ProxyCredentialsFollowTheRedirect) {
    lp::test::TempDir cwd;
    ScriptedHttpPeer proxy([&](PeerConn& conn, int) {
        for (std::string req = conn.ReadRequest(); !req.empty(); req = conn.ReadRequest()) {
            proxy.Record(req);
            if (req.find("GET http://127.0.0.1:1/a ") == 0)
                conn.Send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:2/b\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend");
        }
    });
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        const std::size_t before = proxy.Requests().size();
        std::vector<std::string> args = {"get", "http://127.0.0.1:1/a", "-u", "alice:S3cret!", "-x",
                                         "127.0.0.1:" + proxy.Port(), "-U", "pat:Pr0xy"};
        if (trusted) args.push_back("--location-trusted");
        auto r = Cli(args, cwd.Path().string());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "end");
        const auto requests = proxy.Requests();
        ASSERT_EQ(requests.size(), before + 2);
        const std::string proxyLine = "\r\nProxy-Authorization: Basic cGF0OlByMHh5\r\n";
        const std::string serverLine = "\r\nAuthorization: Basic YWxpY2U6UzNjcmV0IQ==\r\n";
        EXPECT_NE(requests[before].find(proxyLine), std::string::npos) << requests[before];
        EXPECT_NE(requests[before].find(serverLine), std::string::npos) << requests[before];
        EXPECT_EQ(requests[before + 1].rfind("GET http://127.0.0.2:2/b ", 0), 0u) << requests[before + 1];
        EXPECT_NE(requests[before + 1].find(proxyLine), std::string::npos) << requests[before + 1];
        EXPECT_EQ(requests[before + 1].find(serverLine) != std::string::npos, trusted) << requests[before + 1];
    }
}

// The window has no switch: a press on Get with credentials, redirected to another host, sends
// none there; the pane shows that host's 401 page and the protocol log says why.
TEST_F(OriginPeers, WindowGetSendsNoCredentialsToAnotherHost) {
    lp::test::TempDir folder;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    {
        lp::test::TempDir settings;
        lp::TForm2 form(settings.File("none.ini"));
        std::vector<std::string> errors;
        form.ShowError = [&](const std::string& e) { errors.push_back(e); };
        form.EditUsername->setText(QString::fromStdString(kUser));
        form.EditPassword->setText(QString::fromStdString(kPassword));
        form.EditGetUrl->setText(lp::BytesToQString(Via(Http(first_, "/basic/w1"), Http(other_, "/basic/w2"))));
        const std::size_t firstBefore = first_->Output().size();
        const std::size_t otherBefore = other_->Output().size();
        form.ButtonGetClick();
        EXPECT_EQ(lp::QStringToBytes(form.Memo1->toPlainText()), "auth required at 127.0.0.2\n");
        EXPECT_EQ(LinesSince(*first_, firstBefore),
                  (std::vector<std::string>{Seen(first_, false, "/basic/w1", "Basic alice:S3cret!"),
                                            "PASS basic user=alice"}));
        EXPECT_EQ(LinesSince(*other_, otherBefore),
                  (std::vector<std::string>{Seen(other_, false, "/basic/w2", "-")}));
        const std::string log = lp::test::ReadFile(folder.File("IcsLog.log"));
        EXPECT_NE(log.find("Credentials not sent to another host: " + HostPort(other_)), std::string::npos);
        EXPECT_TRUE(errors.empty());
    }
    std::filesystem::current_path(old);
}
