// linkprobe-cli's request options (-X, -H, -A, -e, -b, --http1.0), run as a program against a
// peer that records the request bytes; -w against the report it is filled from; the exit
// status and messages of --no-fail, -s and -S; what a usage error leaves unsent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/HttpTestPeers.h"
#include "support/Text.h"

using lp::test::Contains;
using lp::test::PeerConn;
using lp::test::RunCli;
using lp::test::ScriptedHttpPeer;

namespace {

// Answers every request on its connection with a small 200 and records it.
struct RecordingPeer {
    ScriptedHttpPeer peer{[this](PeerConn& conn, int) {
        for (;;) {
            const std::string request = conn.ReadRequest(3000);
            if (request.empty()) return;
            peer.Record(request);
            const bool head = request.rfind("HEAD ", 0) == 0;
            conn.Send(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") + (head ? "" : "ok"));
        }
    }};
    std::string Host() const { return "127.0.0.1:" + peer.Port(); }
    std::string Last() const {
        const auto all = peer.Requests();
        return all.empty() ? std::string() : all.back();
    }
};

class CliRequest : public ::testing::Test {
protected:
    lp::test::TempDir cwd;
};

} // namespace

TEST_F(CliRequest, EveryMethodWithAndWithoutABody) {
    lp::test::WriteFile(cwd.File("body.json"), "{\"f\":1}");
    struct Row {
        std::vector<std::string> args; // after the command's URL
        const char* command;
        const char* line;              // the request line's method
        const char* body;              // nullptr: no Content-Length line at all
    } rows[] = {
        {{}, "get", "GET", nullptr},
        {{"-X", "GET"}, "get", "GET", nullptr},
        {{"-X", "HEAD"}, "get", "HEAD", nullptr},
        {{"-I"}, "get", "HEAD", nullptr},
        {{"--data", "abc"}, "post", "POST", "abc"},
        {{"-X", "POST"}, "get", "POST", ""},
        {{"-X", "PUT", "--data", "abc"}, "get", "PUT", "abc"},
        {{"-X", "PUT"}, "get", "PUT", ""},
        {{"-X", "PATCH", "--data-file", cwd.File("body.json")}, "get", "PATCH", "{\"f\":1}"},
        {{"-X", "DELETE"}, "get", "DELETE", nullptr},
        {{"-X", "DELETE", "--data", "x"}, "get", "DELETE", "x"},
        {{"-X", "OPTIONS"}, "get", "OPTIONS", nullptr},
        {{"-X", "PROPFIND"}, "get", "PROPFIND", nullptr},
        {{"-X", "PROPFIND", "--data", "<a/>"}, "post", "PROPFIND", "<a/>"},
    };
    RecordingPeer p;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.line + " " + (r.body ? r.body : "(no body)"));
        std::vector<std::string> args = {r.command, p.peer.Url("/m")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = RunCli(args, cwd.Path().string());
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string req = p.Last();
        EXPECT_EQ(req.rfind(std::string(r.line) + " /m HTTP/1.1\r\n", 0), 0u) << req;
        const bool hasLength = Contains(req, "\r\nContent-Length: ");
        EXPECT_EQ(hasLength, r.body != nullptr) << req;
        if (r.body) {
            EXPECT_TRUE(Contains(req, "\r\nContent-Length: " + std::to_string(std::string(r.body).size()) + "\r\n"))
                << req;
            EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), r.body);
        }
        EXPECT_EQ(result.out, std::string(r.line) == "HEAD" ? "" : "ok");
    }
}

TEST_F(CliRequest, HeaderLinesAddedReplacedEmptiedAndRemovedByteForByte) {
    RecordingPeer p;
    const std::string url = p.peer.Url("/h");
    // The client's own request, as curl makes it.
    auto plain = RunCli({"get", url}, cwd.Path().string());
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(p.Last(), "GET /h HTTP/1.1\r\nAccept: */*\r\nUser-Agent: linkprobe/" LP_VERSION "\r\nHost: " + p.Host() +
                            "\r\n\r\n");

    // Replaced in their place, removed, sent empty, added after the client's lines; the
    // name's case does not matter.
    const std::vector<std::string> edits = {"x-added: 1",     "user-agent: replaced/2", "Accept:",
                                            "X-Empty;",       "Host: other.test:81",    "X-Spaced:   two  words"};
    std::vector<std::string> args = {"get", url};
    for (const std::string& e : edits) {
        args.push_back("-H");
        args.push_back(e);
    }
    auto edited = RunCli(args, cwd.Path().string());
    ASSERT_EQ(edited.exitCode, 0) << edited.err;
    const std::string expected = "GET /h HTTP/1.1\r\nuser-agent: replaced/2\r\nHost: other.test:81\r\nx-added: 1\r\n"
                                 "X-Empty:\r\nX-Spaced:   two  words\r\n\r\n";
    EXPECT_EQ(p.Last(), expected);

    // The same lines from a file (CR LF or LF line ends, empty lines left out).
    lp::test::WriteFile(cwd.File("lines.txt"), "x-added: 1\r\nuser-agent: replaced/2\n\nAccept:\nX-Empty;\n"
                                                "Host: other.test:81\r\nX-Spaced:   two  words\n");
    auto fromFile = RunCli({"get", url, "-H", "@" + cwd.File("lines.txt")}, cwd.Path().string());
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(p.Last(), expected);

    // -A, -e and -b go into the client's own lines; -A '' leaves the agent out.
    auto named = RunCli({"get", url, "-A", "probe/9", "-e", "http://from.test/", "-b", "a=1; b=2"}, cwd.Path().string());
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(p.Last(), "GET /h HTTP/1.1\r\nAccept: */*\r\nReferer: http://from.test/\r\nUser-Agent: probe/9\r\nHost: " +
                            p.Host() + "\r\nCookie: a=1; b=2\r\n\r\n");
    auto noAgent = RunCli({"get", url, "-A", ""}, cwd.Path().string());
    EXPECT_FALSE(Contains(p.Last(), "User-Agent")) << p.Last();
}

TEST_F(CliRequest, TheWindowsRequestReproduced) {
    RecordingPeer p;
    // The options the README gives for the window's Get.
    auto r = RunCli({"get", p.peer.Url("/w"), "--http1.0", "-A", "Mozilla/4.0", "-H",
                     "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*", "-u", "alice:pw"},
                    cwd.Path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(p.Last(), "GET /w HTTP/1.0\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                        "User-Agent: Mozilla/4.0\r\nHost: " +
                            p.Host() + "\r\nAuthorization: Basic YWxpY2U6cHc=\r\n\r\n");
}

TEST_F(CliRequest, CredentialsInHeaderLinesAreMaskedInTheReportAndTheLog) {
    RecordingPeer p;
    auto r = RunCli({"get", p.peer.Url("/c"), "-v", "--log", cwd.File("c.log"), "-H", "authorization: Bearer tok3n",
                     "-H", "Proxy-Authorization:Basic cHJveHk6cHc="},
                    cwd.Path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(p.Last(), "\r\nauthorization: Bearer tok3n\r\n")) << p.Last();
    EXPECT_TRUE(Contains(r.err, "> authorization: Bearer ********\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "> Proxy-Authorization:Basic ********\n")) << r.err;
    const std::string log = lp::test::ReadFile(cwd.File("c.log"));
    for (const char* secret : {"tok3n", "cHJveHk6cHc="}) {
        EXPECT_FALSE(Contains(r.err, secret));
        EXPECT_FALSE(Contains(log, secret));
    }
}

TEST_F(CliRequest, RedirectsFollowEachMethodsRules) {
    // 302 and 303 turn the method into a GET without a body; a PUT is not sent elsewhere.
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            const std::string request = conn.ReadRequest(3000);
            if (request.empty()) return;
            peer.Record(request);
            if (request.find(" /start") != std::string::npos)
                conn.Send("HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        }
    });
    struct Row {
        std::vector<std::string> args;
        const char* second; // the second request's line; empty: none
        const char* out;
    } rows[] = {
        {{"post", peer.Url("/start"), "-X", "PROPFIND", "--data", "x"}, "GET /next HTTP/1.1", "next"},
        {{"get", peer.Url("/start"), "-X", "DELETE"}, "GET /next HTTP/1.1", "next"},
        {{"get", peer.Url("/start"), "-X", "PUT", "--data", "x"}, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[3]);
        const std::size_t before = peer.Requests().size();
        const auto result = RunCli(r.args, cwd.Path().string());
        const auto requests = peer.Requests();
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests[before].rfind(r.args[3] + " /start HTTP/1.1\r\n", 0), 0u) << requests[before];
        if (*r.second) {
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests[before + 1].rfind(std::string(r.second) + "\r\n", 0), 0u) << requests[before + 1];
            EXPECT_FALSE(Contains(requests[before + 1], "Content-Length")) << requests[before + 1];
        } else {
            EXPECT_EQ(requests.size(), before + 1);
        }
        EXPECT_EQ(result.out, r.out);
    }
}

TEST_F(CliRequest, WriteOutMatchesTheReport) {
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            const std::string request = conn.ReadRequest(3000);
            if (request.empty()) return;
            if (request.find(" /first") != std::string::npos)
                conn.Send("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
        }
    });
    auto r = RunCli({"get", peer.Url("/first"), "-o", cwd.File("body"), "--json", cwd.File("r.json"), "-w",
                     "code=%{http_code} n=%{num_redirects} 100%%\\n%{json}"},
                    cwd.Path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, nl), "code=201 n=1 100%");
    const auto w = nlohmann::json::parse(r.out.substr(nl + 1));
    const auto report = nlohmann::json::parse(lp::test::ReadFile(cwd.File("r.json")));
    const auto& last = report["exchanges"].back();
    EXPECT_EQ(w["http_code"], "201");
    EXPECT_EQ(w["num_redirects"], 1);
    EXPECT_EQ(w["num_connects"], 1); // the redirect went on the kept connection
    EXPECT_EQ(w["url_effective"], last["url"]);
    EXPECT_EQ(w["remote_ip"], "127.0.0.1");
    EXPECT_EQ(w["remote_port"], peer.Port());
    EXPECT_EQ(w["size_download"], 5);
    EXPECT_EQ(w["content_type"], "text/plain");
    EXPECT_EQ(w["http_version"], "1.1");
    EXPECT_EQ(w["ssl_verify_result"], 0);
    EXPECT_EQ(w["exitcode"], 0);
    // Times are the report's, in seconds from the test's start.
    const double total = (last["startUs"].get<double>() + last["totalUs"].get<double>()) / 1e6;
    EXPECT_NEAR(w["time_total"].get<double>(), total, 1e-6);
    double firstByte = 0;
    for (const auto& phase : last["phases"])
        if (phase["name"] == "waiting") firstByte = (phase["startUs"].get<double>() + phase["durationUs"].get<double>()) / 1e6;
    EXPECT_NEAR(w["time_starttransfer"].get<double>(), firstByte, 1e-6);
    // The final exchange went on the kept connection: no look-up of its own, so the look-up
    // and the connect count as done when it started.
    ASSERT_TRUE(last["reusedConnection"].get<bool>());
    EXPECT_NEAR(w["time_namelookup"].get<double>(), last["startUs"].get<double>() / 1e6, 1e-6);
    EXPECT_NEAR(w["time_connect"].get<double>(), last["startUs"].get<double>() / 1e6, 1e-6);
    EXPECT_EQ(w["time_appconnect"].get<double>(), 0.0);
}

TEST_F(CliRequest, NoFailSilentAndShowError) {
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            if (conn.ReadRequest(3000).empty()) return;
            conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing");
        }
    });
    struct Row {
        std::vector<std::string> options;
        int exitCode;
        bool errorShown;
    } rows[] = {
        {{}, 1, true},
        {{"--fail"}, 1, true},
        {{"--no-fail"}, 0, false},
        {{"-s"}, 1, false},
        {{"-s", "-S"}, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.options));
        std::vector<std::string> args = {"get", peer.Url("/gone")};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto result = RunCli(args, cwd.Path().string());
        EXPECT_EQ(result.exitCode, r.exitCode);
        EXPECT_EQ(result.out, "missing"); // the service's answer is written in every case
        EXPECT_EQ(Contains(result.err, "Error Code : 404\nNot Found"), r.errorShown) << result.err;
        if (!r.errorShown) {
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(CliRequest, UsageErrorsSendNothing) {
    RecordingPeer p;
    lp::test::WriteFile(cwd.File("bad.txt"), "X-Fine: 1\nX-Bad\x01: 2\n");
    const std::vector<std::vector<std::string>> rows = {
        {"get", p.peer.Url("/"), "-Z"},
        {"get", p.peer.Url("/"), "-H", "X-A: 1\r\nX-Injected: yes"},
        {"get", p.peer.Url("/"), "-H", "@" + cwd.File("bad.txt")},
        {"get", p.peer.Url("/"), "-H", "@" + cwd.File("missing.txt")},
        {"get", p.peer.Url("/"), "-X", "GET /evil HTTP/1.1\r\n"},
        {"get", p.peer.Url("/"), "-w", "%{nope}"},
        {"get", p.peer.Url("/"), "--cert", cwd.File("missing.pem")},
        {"get", p.peer.Url("/"), "--capath", cwd.File("missing")},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : ""));
        const auto result = RunCli(args, cwd.Path().string());
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_TRUE(Contains(result.err, "Try 'linkprobe-cli --help'.")) << result.err;
    }
    EXPECT_EQ(p.peer.Connections(), 0);
}
