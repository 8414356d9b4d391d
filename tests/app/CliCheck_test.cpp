// linkprobe-cli check: the state decided from made reports (each state and its line), the
// body search across pieces, the option reading; then the program against linkprobe-cli serve
// (/status/CODE, /delay/MS, /redirect/N) and nginx with TLS (certificates of known validity):
// exit status 0 to 3 and the exact line of each state, nothing on standard error.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/CliCheck.h"
#include "app/CliRunner.h"
#include "app/ProcessRunner.h"
#include "server/ServeProcess.h"
#include "support/HttpPeers.h"
#include "support/Loopback.h"
#include "support/ReportPki.h"
#include "support/TestPki.h"

using lp::TCheckLimits;
using lp::TCheckRun;
using lp::TCheckState;
using lp::TReportExchange;
using lp::test::NginxPeer;
using lp::test::RunCli;

namespace {

// An exchange as the report records it: the status line, when it began and how long it took
// (microseconds), the body's size, and the days the server's certificate has left (none:
// plain HTTP).
TReportExchange Exchange(const std::string& statusLine, std::int64_t startUs, std::int64_t totalUs,
                         std::int64_t bodyBytes = 1234, std::optional<std::int64_t> daysLeft = std::nullopt) {
    TReportExchange ex;
    ex.statusLine = statusLine;
    ex.statusCode = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    ex.startUs = startUs;
    ex.totalUs = totalUs;
    ex.wireBytes = bodyBytes;
    ex.decodedBytes = bodyBytes;
    if (daysLeft) {
        ex.tls.emplace();
        ex.tls->version = "TLSv1.3";
        lp::TCertInfo leaf;
        leaf.subject = "CN=localhost";
        leaf.daysLeft = *daysLeft;
        lp::TCertInfo ca;
        ca.subject = "CN=Test CA";
        ca.daysLeft = 3000; // only the server's own certificate counts
        ex.tls->chain = {leaf, ca};
    }
    return ex;
}

TCheckLimits Limits(std::optional<std::int64_t> timeWarn, std::optional<std::int64_t> timeCrit,
                    std::optional<std::int64_t> daysWarn = std::nullopt,
                    std::optional<std::int64_t> daysCrit = std::nullopt) {
    TCheckLimits l;
    l.timeWarnMs = timeWarn;
    l.timeCritMs = timeCrit;
    l.daysWarn = daysWarn;
    l.daysCrit = daysCrit;
    return l;
}

// A line with "{t}" for a measured time: three decimals, any digits before them.
bool LineMatches(const std::string& line, const std::string& pattern) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string re;
    std::size_t at = 0;
    for (;;) {
        const std::size_t t = pattern.find("{t}", at);
        re += std::regex_replace(pattern.substr(at, t == std::string::npos ? std::string::npos : t - at),
                                 special, R"(\$&)");
        if (t == std::string::npos) break;
        re += "[0-9]+\\.[0-9]{3}";
        at = t + 3;
    }
    return std::regex_match(line, std::regex(re));
}

} // namespace

TEST(CheckDecision, EachStateFromAMadeReport) {
    TCheckLimits expect404;
    std::string error;
    ASSERT_TRUE(lp::ParseStatusList("404", expect404.expectStatus, error)) << error;
    expect404.expectStatusText = "404";
    TCheckLimits body;
    body.expectBody = "all is well";
    TCheckLimits daysOnly = Limits(std::nullopt, std::nullopt, 14, 7);
    struct Row {
        const char* what;
        TCheckLimits limits;
        std::vector<TReportExchange> exchanges;
        std::string failure;
        bool bodyFound;
        TCheckState state;
        std::string line;
    } rows[] = {
        {"OK over TLS, every limit given",
         Limits(500, 1000, 14, 7),
         {Exchange("HTTP/1.1 200 OK", 0, 12000, 1234, 41)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 200 OK in 0.012 s, certificate 41 days | time=0.012s;0.5;1.0 size=1234B;;; days=41;14;7"},
        {"OK without TLS and without limits: no certificate part",
         {},
         {Exchange("HTTP/1.1 204 No Content", 0, 3456, 0)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 204 No Content in 0.003 s | time=0.003s;; size=0B;;;"},
        {"a limit that is reached is not passed",
         Limits(12, 13, 41, 41),
         {Exchange("HTTP/1.1 200 OK", 0, 12000, 1234, 41)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 200 OK in 0.012 s, certificate 41 days | time=0.012s;0.012;0.013 size=1234B;;; "
         "days=41;41;41"},
        {"WARNING by time",
         Limits(500, 1000),
         {Exchange("HTTP/1.1 200 OK", 0, 612345)},
         "",
         false,
         TCheckState::csWarning,
         "HTTP WARNING: 200 OK in 0.612 s; time above the warning limit of 0.5 s | time=0.612s;0.5;1.0 "
         "size=1234B;;;"},
        {"CRITICAL by time",
         Limits(500, 1250),
         {Exchange("HTTP/1.1 200 OK", 0, 1250001)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 200 OK in 1.250 s; time above the critical limit of 1.25 s | time=1.250s;0.5;1.25 "
         "size=1234B;;;"},
        {"the time runs from the first exchange's start: a redirect's hop counts",
         Limits(std::nullopt, 100),
         {Exchange("HTTP/1.1 302 Found", 0, 60000, 0), Exchange("HTTP/1.1 200 OK", 60000, 50000, 5)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 200 OK in 0.110 s; time above the critical limit of 0.1 s | time=0.110s;;0.1 "
         "size=5B;;;"},
        {"CRITICAL by status (2xx and 3xx by default)",
         {},
         {Exchange("HTTP/1.1 404 Not Found", 0, 2000, 153)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 404 Not Found in 0.002 s; status not in 200-399 | time=0.002s;; size=153B;;;"},
        {"a 3xx that is the answer is OK by default",
         {},
         {Exchange("HTTP/1.1 301 Moved Permanently", 0, 2000, 0)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 301 Moved Permanently in 0.002 s | time=0.002s;; size=0B;;;"},
        {"OK by an expected status",
         expect404,
         {Exchange("HTTP/1.1 404 Not Found", 0, 2000, 153)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 404 Not Found in 0.002 s | time=0.002s;; size=153B;;;"},
        {"CRITICAL: the expected status list leaves 200 out",
         expect404,
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 200 OK in 0.002 s; status not in 404 | time=0.002s;; size=5B;;;"},
        {"CRITICAL by body",
         body,
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 200 OK in 0.002 s; body does not contain \"all is well\" | time=0.002s;; "
         "size=5B;;;"},
        {"the body found",
         body,
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5)},
         "",
         true,
         TCheckState::csOk,
         "HTTP OK: 200 OK in 0.002 s | time=0.002s;; size=5B;;;"},
        {"WARNING by the certificate's days",
         daysOnly,
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5, 13)},
         "",
         false,
         TCheckState::csWarning,
         "HTTP WARNING: 200 OK in 0.002 s, certificate 13 days; certificate days below the warning limit of "
         "14 | "
         "time=0.002s;; size=5B;;; days=13;14;7"},
        {"CRITICAL by the certificate's days",
         daysOnly,
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5, 6)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 200 OK in 0.002 s, certificate 6 days; certificate days below the critical limit of "
         "7 | "
         "time=0.002s;; size=5B;;; days=6;14;7"},
        {"an expired certificate (not checked, -k)",
         Limits(std::nullopt, std::nullopt, std::nullopt, 0),
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5, -3)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 200 OK in 0.002 s, certificate expired 3 days ago; certificate days below the "
         "critical "
         "limit of 0 | time=0.002s;; size=5B;;; days=-3;;0"},
        {"the final exchange's certificate, after a redirect from another server",
         daysOnly,
         {Exchange("HTTP/1.1 302 Found", 0, 1000, 0, 2), Exchange("HTTP/1.1 200 OK", 1000, 1000, 5, 30)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 200 OK in 0.002 s, certificate 30 days | time=0.002s;; size=5B;;; days=30;14;7"},
        {"UNKNOWN: certificate limits, and the answer came without TLS",
         daysOnly,
         {Exchange("HTTP/1.1 200 OK", 0, 2000, 5)},
         "",
         false,
         TCheckState::csUnknown,
         "HTTP UNKNOWN: 200 OK in 0.002 s; no certificate to check: the answer did not come over TLS | "
         "time=0.002s;; size=5B;;;"},
        {"every failed limit, the most severe first",
         Limits(1, 1000, 14, 7),
         {Exchange("HTTP/1.1 503 Service Unavailable", 0, 2000, 5, 10)},
         "",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: 503 Service Unavailable in 0.002 s, certificate 10 days; status not in 200-399; "
         "time above "
         "the warning limit of 0.001 s; certificate days below the warning limit of 14 | "
         "time=0.002s;0.001;1.0 "
         "size=5B;;; days=10;14;7"},
        {"an HTTP/2 status line has no reason phrase",
         {},
         {Exchange("HTTP/2 200", 0, 2000, 5)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 200 in 0.002 s | time=0.002s;; size=5B;;;"},
        {"a server's '|' cannot begin the performance data",
         {},
         {Exchange("HTTP/1.1 200 O|K", 0, 2000, 5)},
         "",
         false,
         TCheckState::csOk,
         "HTTP OK: 200 O\\x7CK in 0.002 s | time=0.002s;; size=5B;;;"},
        {"CRITICAL: the request failed, the reason on one line, no performance data",
         Limits(500, 1000),
         {Exchange("HTTP/1.1 200 OK", 0, 2000)},
         "SSL handshake failed: certificate has expired\nSOCKS: x|y",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: SSL handshake failed: certificate has expired; SOCKS: x\\x7Cy"},
        {"CRITICAL: connection refused, no exchange at all",
         {},
         {},
         "Connection refused (Error #10061)",
         false,
         TCheckState::csCritical,
         "HTTP CRITICAL: Connection refused (Error #10061)"},
        {"UNKNOWN: nothing was recorded",
         {},
         {},
         "",
         false,
         TCheckState::csUnknown,
         "HTTP UNKNOWN: the request made no exchange"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TCheckRun run;
        run.exchanges = r.exchanges;
        run.failure = r.failure;
        run.bodyFound = r.bodyFound;
        const lp::TCheckResult result = lp::DecideCheck(r.limits, run);
        EXPECT_EQ(result.state, r.state);
        EXPECT_EQ(result.line, r.line);
    }
}

TEST(CheckDecision, StatusListsAndTheirMistakes) {
    struct Row {
        const char* text;
        bool ok;
        std::vector<std::pair<int, int>> ranges;
    } rows[] = {
        {"200", true, {{200, 200}}},
        {"2xx,3XX", true, {{200, 299}, {300, 399}}},
        {"200, 301-308 ,404", true, {{200, 200}, {301, 308}, {404, 404}}},
        {"99", false, {}},
        {"600", false, {}},
        {"308-301", false, {}},
        {"6xx", false, {}},
        {"200,", false, {}},
        {"", false, {}},
        {"abc", false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<lp::TStatusRange> ranges;
        std::string error;
        EXPECT_EQ(lp::ParseStatusList(r.text, ranges, error), r.ok) << error;
        if (!r.ok) {
            EXPECT_NE(error.find("is not a status code (100 to 599)"), std::string::npos) << error;
            continue;
        }
        std::vector<std::pair<int, int>> got;
        for (const auto& range : ranges)
            got.emplace_back(range.first, range.last);
        EXPECT_EQ(got, r.ranges);
    }
}

TEST(CheckDecision, TheBodyIsSearchedAcrossPiecesAndEachResponseAnew) {
    lp::TCheckBodyStream body("needle");
    for (const char* piece : {"hay ne", "e", "dle hay"})
        body.WriteString(piece);
    EXPECT_TRUE(body.Found());
    EXPECT_EQ(body.Size(), 14);
    // A new response (the answer after a redirect): what the last one held does not count.
    body.Restart();
    body.WriteString("need");
    EXPECT_FALSE(body.Found());
    body.WriteString("le");
    EXPECT_TRUE(body.Found());
    // A rewind drops the response's bytes, and what they matched.
    body.SetSize(0);
    EXPECT_FALSE(body.Found());
    EXPECT_EQ(body.Size(), 0);
    // A piece much longer than the text, the text at its very end; then near misses only.
    body.WriteString(std::string(100000, 'n') + "needl");
    EXPECT_FALSE(body.Found());
    body.WriteString("e");
    EXPECT_TRUE(body.Found());
    lp::TCheckBodyStream other("abcabd");
    other.WriteString("abcab");
    other.WriteString("cabd");
    EXPECT_TRUE(other.Found());
}

// The options as the command line gives them: what they become, and each usage error, in the
// program's parser (no request is made).
TEST(CheckDecision, OptionsAndTheirUsageErrors) {
    {
        lp::TCliOptions o;
        std::string error;
        ASSERT_TRUE(lp::ParseCliArgs({"check", "http://127.0.0.1:1/", "--expect-status", "2xx,404",
                                      "--expect-body", "a b", "--max-time-warn", "500", "--max-time-crit",
                                      "1000", "--cert-days-warn", "14", "--cert-days-crit", "7"},
                                     o, error))
            << error;
        EXPECT_EQ(o.check.expectStatusText, "2xx,404");
        EXPECT_EQ(o.check.expectStatus.size(), 2u);
        EXPECT_EQ(o.check.expectBody, "a b");
        EXPECT_EQ(o.check.timeWarnMs, 500);
        EXPECT_EQ(o.check.timeCritMs, 1000);
        EXPECT_EQ(o.check.daysWarn, 14);
        EXPECT_EQ(o.check.daysCrit, 7);
        // A check waits less than a download: check_http's 10 s unless --timeout says otherwise.
        EXPECT_EQ(o.timeout, 10u);
    }
    {
        lp::TCliOptions o;
        std::string error;
        ASSERT_TRUE(lp::ParseCliArgs({"check", "http://127.0.0.1:1/", "--timeout", "30"}, o, error)) << error;
        EXPECT_EQ(o.timeout, 30u);
        EXPECT_FALSE(o.check.expectBody);
        EXPECT_TRUE(o.check.expectStatus.empty());
        EXPECT_EQ(o.check.expectStatusText, "200-399");
    }
    struct Row {
        std::vector<std::string> args;
        const char* error;
    } rows[] = {
        {{"check"}, "URL is required (or --settings FILE with a GetUrl)"},
        {{"check", "http://h/", "--max-time-warn", "2000", "--max-time-crit", "1000"},
         "--max-time-warn 2000 is above --max-time-crit 1000: the warning limit must not be past the "
         "critical one"},
        {{"check", "http://h/", "--cert-days-warn", "7", "--cert-days-crit", "14"},
         "--cert-days-warn 7 is below --cert-days-crit 14: the warning limit must not be past the critical "
         "one"},
        {{"check", "http://h/", "--max-time-crit", "1.5"},
         "--max-time-crit takes whole milliseconds (1 to 86400000), not \"1.5\""},
        {{"check", "http://h/", "--max-time-warn", "0"},
         "--max-time-warn takes whole milliseconds (1 to 86400000), not \"0\""},
        {{"check", "http://h/", "--cert-days-warn", "-1"},
         "--cert-days-warn takes whole days (0 to 36500), not \"-1\""},
        {{"check", "http://h/", "--expect-status", "2xx,700"},
         "--expect-status: \"700\" is not a status code (100 to 599), a range of them (301-308) or a class "
         "(2xx)"},
        {{"check", "http://h/", "--expect-body", ""}, "--expect-body needs a text"},
        {{"check", "http://h/", "-I", "--expect-body", "x"},
         "--expect-body needs a body, and the answer to a HEAD request has none"},
        {{"check", "http://h/", "--json", "report.json"}, "--json does not go with check"},
        {{"check", "http://h/", "-o", "f"}, "--output does not go with check"},
        {{"check", "http://h/", "--data", "x"}, "--data does not go with check"},
        {{"check", "http://h/", "-w", "%{http_code}"}, "--write-out does not go with check"},
        {{"get", "http://h/", "--expect-body", "x"}, "--expect-body goes with check only"},
        {{"post", "http://h/", "--cert-days-crit", "3"}, "--cert-days-crit goes with check only"},
        {{"tls-scan", "https://h/", "--cert-days-crit", "3"}, "--cert-days-crit does not go with tls-scan"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        lp::TCliOptions o;
        std::string error;
        EXPECT_FALSE(lp::ParseCliArgs(r.args, o, error));
        EXPECT_EQ(error, r.error);
    }
}

namespace {

class CliCheck : public ::testing::Test {
protected:
    lp::test::TempDir cwd;

    lp::test::ProcessResult Check(std::vector<std::string> args) {
        args.insert(args.begin(), "check");
        return RunCli(args, cwd.Path().string());
    }
};

// linkprobe-cli serve on a free loopback port, plain HTTP.
class Serve {
public:
    Serve() : process_({"--listen", "127.0.0.1:0"}) { ready_ = process_.Ready(false); }
    bool Ready() const { return ready_; }
    std::string Url(const std::string& path) const { return process_.Url() + path; }

private:
    lp::test::ServeProcess process_;
    bool ready_ = false;
};

} // namespace

// A usage error of check is UNKNOWN, on one line of standard output (exit 3, where get and post
// exit 2 and write to standard error); so is a check that cannot run.
TEST_F(CliCheck, UsageErrorsAreUnknownOnStandardOutput) {
    struct Row {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"check"}, "HTTP UNKNOWN: URL is required (or --settings FILE with a GetUrl)"},
        {{"check", "http://127.0.0.1:1/", "--max-time-warn", "900", "--max-time-crit", "300"},
         "HTTP UNKNOWN: --max-time-warn 900 is above --max-time-crit 300: the warning limit must not be past "
         "the "
         "critical one"},
        {{"check", "http://127.0.0.1:1/", "--cert-days-crit", "soon"},
         "HTTP UNKNOWN: --cert-days-crit takes whole days (0 to 36500), not \"soon\""},
        {{"check", "http://127.0.0.1:1/", "--bogus"}, "HTTP UNKNOWN: unknown option --bogus"},
        {{"check", "ftp://127.0.0.1/"},
         "HTTP UNKNOWN: bad URL \"ftp://127.0.0.1/\": scheme \"ftp\" is not http or https"},
        {{"check", "http://127.0.0.1:1/", "--cacert", cwd.File("missing.pem")},
         "HTTP UNKNOWN: --cacert \"" + cwd.File("missing.pem") + "\": No such file or directory"},
        // Options first, the command after them.
        {{"--timeout", "x", "check", "http://127.0.0.1:1/"},
         "HTTP UNKNOWN: --timeout needs a whole number of seconds (0 to 4294967), not \"x\""},
        // The library refuses a setting: the check could not run, nothing was sent.
        {{"check", "https://127.0.0.1:1/", "--ciphers", "NO-SUCH-CIPHER"},
         "HTTP UNKNOWN: Error loading cipher list: no cipher match"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        const auto p = RunCli(r.args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 3);
        EXPECT_EQ(p.out, r.line + "\n");
        EXPECT_EQ(p.err, "");
    }
    // get keeps its own convention.
    const auto get = RunCli({"get", "http://127.0.0.1:1/", "--max-time-warn", "5"}, cwd.Path().string());
    EXPECT_EQ(get.exitCode, 2);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, "linkprobe-cli: --max-time-warn goes with check only\nTry 'linkprobe-cli --help'.\n");
}

TEST_F(CliCheck, StatesAgainstServe) {
    Serve serve;
    ASSERT_TRUE(serve.Ready()) << "linkprobe-cli serve did not start";
    struct Row {
        std::vector<std::string> args; // after the URL
        std::string path;
        int exitCode;
        std::string line; // "{t}": a measured time
    } rows[] = {
        {{}, "status/200", 0, "HTTP OK: 200 OK in {t} s | time={t}s;; size=7B;;;"},
        {{"--max-time-warn", "60000", "--max-time-crit", "120000", "--expect-body", "200 OK"},
         "status/200",
         0,
         "HTTP OK: 200 OK in {t} s | time={t}s;60.0;120.0 size=7B;;;"},
        {{},
         "status/404",
         2,
         "HTTP CRITICAL: 404 Not Found in {t} s; status not in 200-399 | time={t}s;; size=14B;;;"},
        {{"--expect-status", "404,410"},
         "status/404",
         0,
         "HTTP OK: 404 Not Found in {t} s | time={t}s;; size=14B;;;"},
        {{},
         "status/503",
         2,
         "HTTP CRITICAL: 503 Service Unavailable in {t} s; status not in 200-399 | time={t}s;; size=24B;;;"},
        // A challenge nobody answers is an answer too.
        {{"--expect-status", "401"},
         "status/401",
         0,
         "HTTP OK: 401 Unauthorized in {t} s | time={t}s;; size=17B;;;"},
        {{"--expect-body", "delay_ms"}, "delay/0", 0, "HTTP OK: 200 OK in {t} s | time={t}s;; size=20B;;;"},
        {{"--expect-body", "all is well"},
         "delay/0",
         2,
         "HTTP CRITICAL: 200 OK in {t} s; body does not contain \"all is well\" | time={t}s;; size=20B;;;"},
        // The answer takes at least 300 ms: past 100 ms whatever the machine's speed.
        {{"--max-time-warn", "100", "--max-time-crit", "60000"},
         "delay/300",
         1,
         "HTTP WARNING: 200 OK in {t} s; time above the warning limit of 0.1 s | time={t}s;0.1;60.0 "
         "size=22B;;;"},
        {{"--max-time-warn", "50", "--max-time-crit", "100"},
         "delay/300",
         2,
         "HTTP CRITICAL: 200 OK in {t} s; time above the critical limit of 0.1 s | time={t}s;0.05;0.1 "
         "size=22B;;;"},
        // Redirects are followed; the final answer is judged, and only its body searched.
        {{"--expect-body", "redirect"},
         "redirect/2",
         0,
         "HTTP OK: 200 OK in {t} s | time={t}s;; size=15B;;;"},
        {{"--expect-body", "302 Found"},
         "status/302",
         2,
         "HTTP CRITICAL: 200 OK in {t} s; body does not contain \"302 Found\" | time={t}s;; size=15B;;;"},
        {{"--no-follow"}, "redirect/2", 0, "HTTP OK: 302 Found in {t} s | time={t}s;; size=9B;;;"},
        {{"--no-follow", "--expect-status", "2xx"},
         "redirect/2",
         2,
         "HTTP CRITICAL: 302 Found in {t} s; status not in 2xx | time={t}s;; size=9B;;;"},
        {{"--max-redirs", "1"}, "redirect/2", 2, "HTTP CRITICAL: Stopped after 1 redirects"},
        {{"--cert-days-warn", "30"},
         "status/200",
         3,
         "HTTP UNKNOWN: 200 OK in {t} s; no certificate to check: the answer did not come over TLS | "
         "time={t}s;; "
         "size=7B;;;"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path + " " + ::testing::PrintToString(r.args));
        std::vector<std::string> args = {serve.Url(r.path)};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto p = Check(args);
        EXPECT_EQ(p.exitCode, r.exitCode);
        EXPECT_TRUE(LineMatches(p.out, r.line + "\n")) << p.out;
        EXPECT_EQ(p.err, "");
    }
}

// -v writes the report to standard error as get does; standard output still has the line alone.
TEST_F(CliCheck, VerboseGoesToStandardError) {
    Serve serve;
    ASSERT_TRUE(serve.Ready()) << "linkprobe-cli serve did not start";
    const auto p = Check({serve.Url("status/200"), "-v"});
    EXPECT_EQ(p.exitCode, 0);
    EXPECT_TRUE(LineMatches(p.out, "HTTP OK: 200 OK in {t} s | time={t}s;; size=7B;;;\n")) << p.out;
    EXPECT_NE(p.err.find("> GET /status/200 HTTP/1.1\n"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("< HTTP/1.1 200 OK\n"), std::string::npos) << p.err;
}

TEST_F(CliCheck, RequestsThatFailAreCritical) {
    const lp::test::RefusingPort refusing;
    // Takes the connection (the backlog does) and never answers.
    const lp::test::LoopbackListener silent;
    struct Row {
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {{"http://127.0.0.1:" + refusing.Port() + "/"}, "HTTP CRITICAL: Connection refused (Error #10061)"},
        {{"http://127.0.0.1:" + silent.Port() + "/", "--timeout", "1"},
         "HTTP CRITICAL: Request aborted on timeout"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        const auto p = Check(r.args);
        EXPECT_EQ(p.exitCode, 2);
        EXPECT_EQ(p.out, r.line + "\n");
        EXPECT_EQ(p.err, "");
    }
}

// The server's certificate as nginx sends it: made for this test with 10 whole days left
// (ReportPki), so each limit falls on a known side.
TEST_F(CliCheck, CertificateDaysAgainstNginx) {
    LP_REQUIRE_PEER(::access("/usr/bin/openssl", X_OK) == 0, "openssl");
    const lp::test::ReportPki pki;
    ASSERT_TRUE(pki.Ok()) << "the openssl program could not make the certificates";
    NginxPeer nginx("    location = /ok { default_type text/plain; return 200 \"all is well\\n\"; }\n",
                    NginxPeer::Tls{pki.ChainFile(), pki.KeyFile()});
    LP_REQUIRE_NGINX(nginx);
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string line;
    } rows[] = {
        {{}, 0, "HTTP OK: 200 OK in {t} s, certificate 10 days | time={t}s;; size=12B;;; days=10;;"},
        {{"--cert-days-warn", "10", "--cert-days-crit", "5", "--expect-body", "all is well"},
         0,
         "HTTP OK: 200 OK in {t} s, certificate 10 days | time={t}s;; size=12B;;; days=10;10;5"},
        {{"--cert-days-warn", "14", "--cert-days-crit", "7"},
         1,
         "HTTP WARNING: 200 OK in {t} s, certificate 10 days; certificate days below the warning limit of 14 "
         "| "
         "time={t}s;; size=12B;;; days=10;14;7"},
        {{"--cert-days-warn", "30", "--cert-days-crit", "11"},
         2,
         "HTTP CRITICAL: 200 OK in {t} s, certificate 10 days; certificate days below the critical limit of "
         "11 | "
         "time={t}s;; size=12B;;; days=10;30;11"},
        {{"--cert-days-crit", "11", "--expect-body", "broken"},
         2,
         "HTTP CRITICAL: 200 OK in {t} s, certificate 10 days; body does not contain \"broken\"; certificate "
         "days "
         "below the critical limit of 11 | time={t}s;; size=12B;;; days=10;;11"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        std::vector<std::string> args = {nginx.Url("/ok"), "--cacert", pki.CaFile()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto p = Check(args);
        EXPECT_EQ(p.exitCode, r.exitCode);
        EXPECT_TRUE(LineMatches(p.out, r.line + "\n")) << p.out;
        EXPECT_EQ(p.err, "");
    }
    // A certificate from a CA not trusted: the handshake fails, and says why.
    const auto p = Check({nginx.Url("/ok"), "--cacert", lp::test::Pki().caCert});
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_EQ(p.out.rfind("HTTP CRITICAL: SSL handshake failed: ", 0), 0u) << p.out;
    EXPECT_EQ(p.out.find('\n'), p.out.size() - 1) << p.out;
}

// The test PKI's expired certificate: refused by the handshake unless -k, and then its days are
// negative, below any critical limit.
TEST_F(CliCheck, AnExpiredCertificateAgainstNginx) {
    const lp::test::TTestPki& pki = lp::test::Pki();
    NginxPeer nginx("    location = /ok { default_type text/plain; return 200 \"all is well\\n\"; }\n",
                    NginxPeer::Tls{pki.expiredCert, pki.serverKey});
    LP_REQUIRE_NGINX(nginx);
    const auto refused = Check({nginx.Url("/ok"), "--cacert", pki.caCert});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "HTTP CRITICAL: SSL handshake failed: certificate has expired (depth 0, subject "
                           "CN=localhost)\n");
    EXPECT_EQ(refused.err, "");
    const auto unchecked = Check({nginx.Url("/ok"), "-k", "--cert-days-crit", "0"});
    EXPECT_EQ(unchecked.exitCode, 2);
    EXPECT_TRUE(std::regex_match(
        unchecked.out, std::regex("HTTP CRITICAL: 200 OK in [0-9]+\\.[0-9]{3} s, certificate expired "
                                  "([0-9]+) days ago; certificate days below the critical limit of 0 \\| "
                                  "time=[0-9]+\\.[0-9]{3}s;; size=12B;;; days=-\\1;;0\n")))
        << unchecked.out;
}
