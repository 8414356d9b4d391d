// linkprobe-cli --har: the archive made from a report built by hand, and the archives of real
// runs (a redirect by nginx to apache2's Digest location, HTTP/2 over TLS, failures) checked
// against the HAR 1.2 schema by har-validator and against the report of the same run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/CliHar.h"
#include "app/CliRunner.h"
#include "app/HarValidator.h"
#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/ServerPeers.h"
#include "support/Loopback.h"
#include "support/TestPki.h"
#include "support/Text.h"

using lp::test::Contains;
using lp::test::HarFaults;
using lp::test::NginxPeer;
using lp::test::RunCli;
using nlohmann::json;

namespace {

// What the timings of an entry add up to: every one but ssl (inside connect) and the -1s.
double TimingsSum(const json& timings) {
    double sum = 0;
    for (const char* name : {"blocked", "dns", "connect", "send", "wait", "receive"})
        if (timings.contains(name) && timings[name].get<double>() >= 0) sum += timings[name].get<double>();
    return sum;
}

// Each entry against the exchange of the report it came from: its time is the report's total,
// its timings add up to it, and a reused connection has neither look-up, connect nor handshake.
void ExpectEntriesMatchReport(const json& har, const json& report) {
    const json& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), report["exchanges"].size());
    static const std::regex iso(R"j(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)j");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const json& e = entries[i];
        const json& ex = report["exchanges"][i];
        const double total = ex["totalUs"].get<double>() / 1000.0;
        EXPECT_NEAR(e["time"].get<double>(), total, 1e-9);
        EXPECT_NEAR(TimingsSum(e["timings"]), total, 1e-6);
        EXPECT_EQ(e["timings"]["blocked"], -1);
        const bool reused = ex["reusedConnection"].get<bool>();
        EXPECT_EQ(e["timings"]["dns"] == -1, reused);
        EXPECT_EQ(e["timings"]["connect"] == -1, reused);
        // A handshake only on a connection of this exchange's own, and within its connect.
        EXPECT_EQ(e["timings"]["ssl"] == -1, reused || ex["tls"] == nullptr);
        if (e["timings"]["ssl"] != -1) {
            EXPECT_LE(e["timings"]["ssl"].get<double>(), e["timings"]["connect"].get<double>());
        }
        EXPECT_TRUE(std::regex_match(e["startedDateTime"].get<std::string>(), iso)) << e["startedDateTime"];
        // An exchange that failed before its request went has the method the test asked for.
        EXPECT_EQ(e["request"]["method"], ex["method"] == "" ? json("GET") : ex["method"]);
        EXPECT_EQ(e["response"]["status"], ex["response"]["statusCode"]);
        if (i > 0) {
            EXPECT_GE(e["startedDateTime"].get<std::string>(),
                      entries[i - 1]["startedDateTime"].get<std::string>());
        }
    }
}

std::string HeaderValue(const json& headers, const std::string& name) {
    for (const json& h : headers)
        if (h["name"] == name) return h["value"];
    return "(none)";
}

// An exchange of a made report: its phases one after the other from startUs.
lp::TReportExchange Exchange(std::int64_t startUs,
                             const std::vector<std::pair<const char*, std::int64_t>>& phases) {
    lp::TReportExchange ex;
    ex.startUs = startUs;
    std::int64_t at = startUs;
    for (const auto& [name, us] : phases) {
        ex.phases.push_back({name, at, us});
        at += us;
    }
    ex.totalUs = at - startUs;
    return ex;
}

json Dumped(const nlohmann::ordered_json& doc) {
    return json::parse(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace

// The mapping, from a report made by hand: a redirect over a new TLS connection through SOCKS,
// an HTTP/2 POST on the same connection with a coded binary answer, and a connection that was
// refused. Timings, versions, headers, cookies, the query, masked URL credentials, bodies cut
// at the bound, and the whole archive fits the schema.
TEST(HarMapping, FromAMadeReport) {
    std::vector<lp::TReportExchange> exchanges;
    {
        lp::TReportExchange ex = Exchange(0, {{"name_lookup", 1000},
                                              {"tcp_connect", 2000},
                                              {"socks", 500},
                                              {"tls_handshake", 3000},
                                              {"request_sent", 250},
                                              {"waiting", 4000},
                                              {"transfer", 1250}});
        ex.url = "https://joe:pw@localhost:8443/a?x=1&y=a%20b+c&flag#part";
        ex.method = "GET";
        ex.reusedConnection = false;
        ex.addressUsed = "127.0.0.1";
        ex.wallStartUs = 1700000000123456;
        ex.requestLines = {"GET /a?x=1&y=a%20b+c&flag HTTP/1.1", "Host: localhost:8443",
                           "Authorization: Basic ********", "Cookie: a=1; b=two"};
        ex.requestHeaderBytes = 120;
        ex.statusCode = 302;
        ex.statusLine = "HTTP/1.1 302 Found";
        ex.responseLines = {
            "Location: /b",
            "Set-Cookie: s=v; Path=/; HttpOnly; Secure; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
            "Set-Cookie: plain=1; Max-Age=60", "Content-Type: text/html"};
        ex.protocol = "HTTP/1.1";
        ex.wireBytes = 5;
        ex.decodedBytes = 5;
        ex.responseBody = "moved";
        ex.redirectTo = "https://localhost:8443/b\xc3\xa9";
        exchanges.push_back(ex);
    }
    {
        lp::TReportExchange ex =
            Exchange(12000, {{"request_sent", 100}, {"waiting", 900}, {"transfer", 1000}});
        ex.url = "https://localhost:8443/b";
        ex.method = "POST";
        ex.reusedConnection = true;
        ex.wallStartUs = 1700000000135456;
        ex.requestLines = {":method: POST", ":scheme: https",           ":authority: localhost:8443",
                           ":path: /b",     "content-type: text/plain", "authorization: Digest ********"};
        ex.requestHeaderBytes = 150;
        ex.requestBodyBytes = 10;
        ex.requestBody = "ab\xc3"; // cut inside the "é" that follows
        ex.statusCode = 200;
        ex.statusLine = "HTTP/2 200";
        ex.responseLines = {"content-type: application/octet-stream", "content-encoding: gzip"};
        ex.protocol = "HTTP/2";
        ex.contentCoding = "gzip";
        ex.wireBytes = 20;
        ex.decodedBytes = 300;
        ex.responseBody = std::string("\xff\x00\x01zz", 5);
        exchanges.push_back(ex);
    }
    {
        lp::TReportExchange ex =
            Exchange(14000, {{"name_lookup", 100}, {"tcp_connect", 200}, {"transfer", 50}});
        ex.url = "http://[::1]:9/";
        ex.reusedConnection = false;
        ex.addressUsed = "::1";
        ex.wallStartUs = 1700000000137456;
        exchanges.push_back(ex);
    }
    lp::THarOptions options;
    options.creatorVersion = "9.8.7";
    options.bodyMax = 1024;
    options.method = "POST";
    options.exitStatus = 1;
    options.message = "Error Code : 10061\nConnection refused";
    const json har = Dumped(lp::HarJson(exchanges, options));

    EXPECT_EQ(har["log"]["version"], "1.2");
    EXPECT_EQ(har["log"]["creator"], json({{"name", "linkprobe"}, {"version", "9.8.7"}}));
    EXPECT_EQ(har["log"]["comment"], "linkprobe-cli exit status 1: Error Code : 10061\nConnection refused");
    const json& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), 3u);

    // A new connection through SOCKS with TLS: connect holds the SOCKS step and the handshake.
    const json& first = entries[0];
    EXPECT_EQ(first["startedDateTime"], "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(first["time"], 12.0);
    EXPECT_EQ(first["timings"], json({{"blocked", -1},
                                      {"dns", 1.0},
                                      {"connect", 5.5},
                                      {"ssl", 3.0},
                                      {"send", 0.25},
                                      {"wait", 4.0},
                                      {"receive", 1.25}}));
    EXPECT_EQ(first["serverIPAddress"], "127.0.0.1");
    EXPECT_EQ(first["connection"], "1");
    EXPECT_EQ(first["cache"], json::object());
    const json& rq = first["request"];
    EXPECT_EQ(rq["url"], "https://joe:********@localhost:8443/a?x=1&y=a%20b+c&flag#part");
    EXPECT_EQ(rq["httpVersion"], "HTTP/1.1");
    EXPECT_EQ(rq["headers"], json::parse(R"j([{"name": "Host", "value": "localhost:8443"},
                                          {"name": "Authorization", "value": "Basic ********"},
                                          {"name": "Cookie", "value": "a=1; b=two"}])j"));
    EXPECT_EQ(rq["cookies"], json::parse(R"j([{"name":"a","value":"1"},{"name":"b","value":"two"}])j"));
    EXPECT_EQ(rq["queryString"],
              json::parse(
                  R"j([{"name":"x","value":"1"},{"name":"y","value":"a b c"},{"name":"flag","value":""}])j"));
    EXPECT_EQ(rq["headersSize"], 120);
    EXPECT_EQ(rq["bodySize"], 0);
    EXPECT_FALSE(rq.contains("postData"));
    const json& rs = first["response"];
    EXPECT_EQ(rs["status"], 302);
    EXPECT_EQ(rs["statusText"], "Found");
    EXPECT_EQ(rs["httpVersion"], "HTTP/1.1");
    EXPECT_EQ(rs["redirectURL"], "https://localhost:8443/b%C3%A9");
    EXPECT_EQ(rs["cookies"], json::array({json({{"name", "s"},
                                                {"value", "v"},
                                                {"path", "/"},
                                                {"httpOnly", true},
                                                {"secure", true},
                                                {"expires", "2015-10-21T07:28:00.000Z"}}),
                                          json({{"name", "plain"}, {"value", "1"}})}));
    EXPECT_EQ(rs["content"], json::parse(R"j({"size":5,"mimeType":"text/html","text":"moved"})j"));
    // "HTTP/1.1 302 Found" and four lines, each with its CR LF, and the empty line.
    EXPECT_EQ(rs["headersSize"], 18 + 2 + 12 + 2 + 80 + 2 + 31 + 2 + 23 + 2 + 2);
    EXPECT_EQ(rs["bodySize"], 5);

    // HTTP/2 on the reused connection: no look-up, connect or handshake; the fields as sent,
    // pseudo-header fields included, and no header size to count.
    const json& second = entries[1];
    EXPECT_EQ(second["timings"], json({{"blocked", -1},
                                       {"dns", -1},
                                       {"connect", -1},
                                       {"ssl", -1},
                                       {"send", 0.1},
                                       {"wait", 0.9},
                                       {"receive", 1.0}}));
    EXPECT_EQ(second["time"], 2.0);
    EXPECT_EQ(second["connection"], "1");
    EXPECT_EQ(second["serverIPAddress"], "127.0.0.1");
    EXPECT_EQ(second["request"]["httpVersion"], "HTTP/2");
    EXPECT_EQ(second["response"]["httpVersion"], "HTTP/2");
    EXPECT_EQ(second["response"]["statusText"], "");
    EXPECT_EQ(HeaderValue(second["request"]["headers"], ":path"), "/b");
    EXPECT_EQ(HeaderValue(second["request"]["headers"], "authorization"), "Digest ********");
    EXPECT_EQ(second["request"]["headersSize"], -1);
    EXPECT_EQ(second["response"]["headersSize"], -1);
    EXPECT_EQ(second["request"]["bodySize"], 10);
    // Cut inside a character: the text stops before it, and says how much of the body it is.
    EXPECT_EQ(second["request"]["postData"], json({{"mimeType", "text/plain"},
                                                   {"text", "ab"},
                                                   {"comment", "the first 2 of 10 bytes (--har-body-max)"}}));
    // Bytes that are not text go as base64; compression is what the coding saved.
    EXPECT_EQ(second["response"]["content"],
              json({{"size", 300},
                    {"mimeType", "application/octet-stream"},
                    {"compression", 280},
                    {"text", "/wABeno="},
                    {"encoding", "base64"},
                    {"comment", "the first 5 of 300 bytes (--har-body-max)"}}));
    EXPECT_EQ(second["response"]["bodySize"], 20);

    // Refused: no request went, no answer came; the method is the one the test asked for.
    const json& third = entries[2];
    EXPECT_EQ(third["connection"], "2");
    EXPECT_EQ(third["serverIPAddress"], "::1");
    EXPECT_EQ(third["request"]["method"], "POST");
    EXPECT_EQ(third["request"]["httpVersion"], "");
    EXPECT_EQ(third["request"]["headersSize"], -1);
    EXPECT_EQ(third["response"]["status"], 0);
    EXPECT_EQ(third["response"]["bodySize"], -1);
    EXPECT_EQ(third["response"]["headersSize"], -1);
    EXPECT_EQ(third["timings"], json({{"blocked", -1},
                                      {"dns", 0.1},
                                      {"connect", 0.2},
                                      {"ssl", -1},
                                      {"send", 0},
                                      {"wait", 0},
                                      {"receive", 0.05}}));
    for (const json& e : entries)
        EXPECT_NEAR(TimingsSum(e["timings"]), e["time"].get<double>(), 1e-9);

    // Without bodies: sizes stay, no text.
    options.bodyMax = 0;
    const json bare = Dumped(lp::HarJson(exchanges, options));
    EXPECT_FALSE(bare["log"]["entries"][0]["response"]["content"].contains("text"));
    EXPECT_EQ(bare["log"]["entries"][0]["response"]["content"]["size"], 5);
    EXPECT_EQ(bare["log"]["entries"][1]["request"]["postData"],
              json({{"mimeType", "text/plain"}, {"comment", "the body is not kept (--har-body-max 0)"}}));

    LP_REQUIRE_HAR_VALIDATOR();
    lp::test::TempDir dir;
    lp::test::WriteFile(dir.File("made.har"), har.dump(2));
    lp::test::WriteFile(dir.File("bare.har"), bare.dump(2));
    EXPECT_EQ(HarFaults(dir.File("made.har")), "");
    EXPECT_EQ(HarFaults(dir.File("bare.har")), "");
    // The validator does find faults: an entry without its time, a date that is none.
    json broken = har;
    broken["log"]["entries"][0].erase("time");
    broken["log"]["entries"][1]["startedDateTime"] = "yesterday";
    lp::test::WriteFile(dir.File("broken.har"), broken.dump(2));
    const std::string faults = HarFaults(dir.File("broken.har"));
    EXPECT_TRUE(Contains(faults, ".log.entries[0] should have required property 'time'")) << faults;
    EXPECT_TRUE(Contains(faults, ".log.entries[1].startedDateTime should match")) << faults;
}

TEST(HarMapping, DateTimeAndBodyBound) {
    EXPECT_EQ(lp::HarDateTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(lp::HarDateTime(951782400999999), "2000-02-29T00:00:00.999Z");
    struct Row {
        const char* text;
        bool ok;
        std::int64_t bytes;
    } rows[] = {{"0", true, 0},
                {"1", true, 1},
                {"64k", true, 65536},
                {"1M", true, 1048576},
                {"1G", true, 1073741824},
                {"1025M", false, 0},
                {"2G", false, 0},
                {"99999999999", false, 0},
                {"9999999999G", false, 0},
                {"-1", false, 0},
                {"", false, 0},
                {"1.5M", false, 0},
                {"k", false, 0},
                {"12 ", false, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::int64_t bytes = -7;
        EXPECT_EQ(lp::ParseHarBodyMax(r.text, bytes), r.ok);
        EXPECT_EQ(bytes, r.ok ? r.bytes : -7);
    }
}

TEST(HarArgs, UsageErrors) {
    struct Row {
        std::vector<std::string> args;
        const char* error; // found in the reason; empty: accepted
        std::int64_t bodyMax = 1024 * 1024;
    } rows[] = {
        {{"get", "http://x/", "--har", "a.har"}, ""},
        {{"get", "http://x/", "--har", "a.har", "--har-body-max", "64k"}, "", 65536},
        {{"get", "http://x/", "--har", "a.har", "--har-body-max", "0"}, "", 0},
        {{"get", "http://x/", "--har", ""}, "--har needs a file name"},
        {{"get", "http://x/", "--har", "-"}, "--har writes a file: give a file name, not '-'"},
        {{"get", "http://x/", "--har-body-max", "5"}, "--har-body-max goes with --har FILE"},
        {{"get", "http://x/", "--har", "a.har", "--har-body-max", "lots"},
         "--har-body-max takes bytes with an optional k, M or G suffix (0 to 1G; 0: no bodies), not "
         "\"lots\""},
        {{"get", "http://x/", "--har", "a.har", "--har-body-max", "2G"}, "not \"2G\""},
        {{"get", "http://x/", "--har", "a.har", "-o", "a.har"}, "--har and -o name the same file"},
        {{"get", "http://x/", "--har", "r.json", "--json", "r.json"}, "--har and --json name the same file"},
        {{"tls-scan", "https://x/", "--har", "a.har"}, "--har does not go with tls-scan"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.back());
        lp::TCliOptions o;
        std::string error;
        const bool ok = lp::ParseCliArgs(r.args, o, error);
        if (*r.error == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(o.harBodyMax, r.bodyMax);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(Contains(error, r.error)) << error;
        }
    }
}

// A HAR file that cannot be written is a usage error before anything is sent.
TEST(HarArgs, FileThatCannotBeWrittenIsRefusedFirst) {
    lp::test::TempDir cwd;
    std::filesystem::create_directories(cwd.File("folder"));
    // A port nobody listens on: a run that went ahead would fail with another text.
    const std::string url = "http://127.0.0.1:" + std::to_string(lp::test::FreeLoopbackPort()) + "/";
    struct Row {
        std::string file, error;
    } rows[] = {
        {cwd.File("folder"), "--har \"" + cwd.File("folder") + "\": it is a folder, not a file"},
        {cwd.File("missing/x.har"), "--har \"" + cwd.File("missing/x.har") + "\": cannot write in \"" +
                                        cwd.File("missing") + "\": No such file or directory"},
    };
    for (const Row& r : rows) {
        auto p = RunCli({"get", url, "--har", r.file}, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 2) << p.err;
        EXPECT_EQ(p.err, "linkprobe-cli: " + r.error + "\nTry 'linkprobe-cli --help'.\n");
    }
}

namespace {

// nginx sends POSTs to apache2's Digest location with a 307; apache2 asks for Digest, then
// echoes the body. Both run once for the tests of this file.
class CliHarPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!lp::test::ApachePeer::Installed() || !NginxPeer::Installed()) return;
        apache_ = new lp::test::ApachePeer("basic-user", "basic-pass", "har-user", "har-Pa55word");
        if (!apache_->Running()) return;
        nginx_ = new NginxPeer(
            "    location = /start { return 307 " + apache_->Url("/digest/echo") +
            "; }\n    location = /page.txt { default_type text/plain; return 200 \"the page\\n\"; }\n");
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete apache_;
        nginx_ = nullptr;
        apache_ = nullptr;
    }
    void SetUp() override {
        LP_REQUIRE_PEER(lp::test::ApachePeer::Installed(), lp::test::ApachePeer::Binary);
        LP_REQUIRE_PEER(NginxPeer::Installed(), NginxPeer::Binary);
        LP_REQUIRE_HAR_VALIDATOR();
        ASSERT_TRUE(apache_ && apache_->Running()) << "apache2 did not start";
        ASSERT_TRUE(nginx_ && nginx_->Running()) << "nginx did not start";
    }
    static lp::test::ApachePeer* apache_;
    static NginxPeer* nginx_;
    lp::test::TempDir cwd;
};

lp::test::ApachePeer* CliHarPeers::apache_ = nullptr;
NginxPeer* CliHarPeers::nginx_ = nullptr;

} // namespace

// A POST redirected by nginx (307) to apache2, which asks for Digest and then echoes the body:
// three entries that fit the schema, with the report's totals as their times, the credentials
// masked, and bodies as whole or as cut as --har-body-max says.
TEST_F(CliHarPeers, RedirectAndDigestFitTheSchemaAndTheReport) {
    std::string body;
    for (int i = 0; body.size() < 3000; ++i)
        body += "line " + std::to_string(i) + " of the posted body, caf\xc3\xa9\n";
    body.resize(3000);
    lp::test::WriteFile(cwd.File("body.txt"), body);
    struct Row {
        const char* name;
        std::vector<std::string> extra;
        std::size_t kept; // bytes of each body in the archive
        bool text = true;
    } rows[] = {
        {"default bound", {}, body.size()},
        {"cut", {"--har-body-max", "100"}, 100},
        {"none", {"--har-body-max", "0"}, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"post",
                                         nginx_->Url("/start"),
                                         "--digest",
                                         "-u",
                                         "har-user:har-Pa55word",
                                         "--location-trusted",
                                         "--data-file",
                                         cwd.File("body.txt"),
                                         "--content-type",
                                         "text/plain",
                                         "-o",
                                         cwd.File("out.bin"),
                                         "--har",
                                         cwd.File("run.har"),
                                         "--json",
                                         cwd.File("run.json")};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        auto p = RunCli(args, cwd.Path().string());
        ASSERT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(lp::test::ReadFile(cwd.File("out.bin")), body);
        EXPECT_EQ(HarFaults(cwd.File("run.har")), "");
        const std::string text = lp::test::ReadFile(cwd.File("run.har"));
        const json har = json::parse(text);
        const json report = json::parse(lp::test::ReadFile(cwd.File("run.json")));
        ExpectEntriesMatchReport(har, report);
        EXPECT_EQ(har["log"]["creator"], json({{"name", "linkprobe"}, {"version", LP_VERSION}}));
        EXPECT_FALSE(har["log"].contains("comment"));

        const json& entries = har["log"]["entries"];
        ASSERT_EQ(entries.size(), 3u);
        const std::vector<int> statuses = {307, 401, 200};
        const std::vector<std::string> urls = {nginx_->Url("/start"), apache_->Url("/digest/echo"),
                                               apache_->Url("/digest/echo")};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            const json& e = entries[i];
            EXPECT_EQ(e["request"]["method"], "POST");
            EXPECT_EQ(e["request"]["url"], urls[i]);
            // The report's own URL of the exchange too: the Location followed, through the challenge.
            EXPECT_EQ(report["exchanges"][i]["url"], urls[i]);
            EXPECT_EQ(e["request"]["httpVersion"], "HTTP/1.1");
            EXPECT_EQ(e["response"]["status"], statuses[i]);
            EXPECT_EQ(e["response"]["httpVersion"], "HTTP/1.1");
            EXPECT_EQ(e["serverIPAddress"], "127.0.0.1");
            EXPECT_EQ(e["request"]["bodySize"], static_cast<std::int64_t>(body.size()));
            EXPECT_EQ(e["request"]["headersSize"], report["exchanges"][i]["request"]["headerBytes"]);
            const json& post = e["request"]["postData"];
            EXPECT_EQ(post["mimeType"], "text/plain");
            EXPECT_EQ(post.value("text", std::string("(none)")), r.text ? body.substr(0, r.kept) : "(none)");
            EXPECT_EQ(post.contains("comment"), r.kept < body.size());
        }
        // nginx and apache2 are two connections; the Digest answer goes on apache2's again.
        EXPECT_EQ(entries[0]["connection"], "1");
        EXPECT_EQ(entries[1]["connection"], "2");
        EXPECT_EQ(entries[2]["connection"], "2");
        EXPECT_TRUE(report["exchanges"][2]["reusedConnection"].get<bool>());
        EXPECT_EQ(entries[0]["response"]["redirectURL"], apache_->Url("/digest/echo"));
        EXPECT_EQ(entries[1]["response"]["statusText"], "Unauthorized");
        EXPECT_EQ(HeaderValue(entries[1]["response"]["headers"], "WWW-Authenticate")
                      .rfind("Digest realm=\"digest-realm\"", 0),
                  0u);
        // The echo: the body as it came back, as far as the bound lets it.
        const json& content = entries[2]["response"]["content"];
        EXPECT_EQ(content["size"], static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(content["mimeType"], "application/octet-stream");
        EXPECT_EQ(content.value("text", std::string("(none)")), r.text ? body.substr(0, r.kept) : "(none)");
        // The credentials: the Authorization line's scheme only; neither the password nor the
        // Digest answer's fields are anywhere in the file.
        EXPECT_EQ(HeaderValue(entries[0]["request"]["headers"], "Authorization"), "(none)");
        EXPECT_EQ(HeaderValue(entries[2]["request"]["headers"], "Authorization"), "Digest ********");
        for (const char* secret : {"har-Pa55word", "response="})
            EXPECT_FALSE(Contains(text, secret)) << secret;
    }
}

// A test that fails still writes what ran: an answer of 404, and a connection refused before
// any answer. The file replaces the one that was there, and nothing else is left beside it.
TEST_F(CliHarPeers, FailedTestWritesWhatRan) {
    struct Row {
        const char* name;
        std::string url;
        int status;
        std::string message;
    } rows[] = {
        {"404", nginx_->Url("/status/404"), 404, "Error Code : 404\nNot Found"},
        {"refused", "http://127.0.0.1:" + std::to_string(lp::test::FreeLoopbackPort()) + "/nobody", 0,
         "Error Code : "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        lp::test::WriteFile(cwd.File("run.har"), "an older file\n");
        auto p = RunCli({"get", r.url, "--har", cwd.File("run.har"), "--json", cwd.File("run.json"), "-s"},
                        cwd.Path().string());
        EXPECT_EQ(p.exitCode, 1) << p.err;
        EXPECT_EQ(HarFaults(cwd.File("run.har")), "");
        const json har = json::parse(lp::test::ReadFile(cwd.File("run.har")));
        const json report = json::parse(lp::test::ReadFile(cwd.File("run.json")));
        ExpectEntriesMatchReport(har, report);
        ASSERT_EQ(har["log"]["entries"].size(), 1u);
        const json& e = har["log"]["entries"][0];
        EXPECT_EQ(e["response"]["status"], r.status);
        EXPECT_EQ(e["request"]["method"], "GET");
        EXPECT_EQ(e["request"]["url"], r.url);
        const std::string comment = har["log"]["comment"];
        EXPECT_EQ(comment.rfind("linkprobe-cli exit status 1: " + r.message, 0), 0u) << comment;
        if (r.status == 0) {
            EXPECT_EQ(e["response"]["bodySize"], -1);
            EXPECT_GE(e["timings"]["connect"].get<double>(), 0);
        } else {
            EXPECT_GT(e["response"]["content"]["size"].get<std::int64_t>(), 0);
            EXPECT_TRUE(Contains(e["response"]["content"]["text"].get<std::string>(), "404 Not Found"));
        }
        std::vector<std::string> names;
        for (const auto& f : std::filesystem::directory_iterator(cwd.Path()))
            names.push_back(f.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"run.har", "run.json"}));
    }
}

// HTTP/2 over TLS (nginx): both ends say HTTP/2, the fields go as sent with their
// pseudo-header fields, the handshake is within connect, and the redirect's second request
// on the same connection has none of them.
TEST(CliHarHttp2, VersionFieldsAndHandshake) {
    LP_REQUIRE_PEER(NginxPeer::Installed(), NginxPeer::Binary);
    LP_REQUIRE_HAR_VALIDATOR();
    const lp::test::TTestPki& pki = lp::test::Pki();
    // nginx of this release turns HTTP/2 on by its listen line: a second one, on a port of its own.
    std::unique_ptr<NginxPeer> nginx;
    std::uint16_t h2Port = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        h2Port = lp::test::FreeLoopbackPort();
        nginx = std::make_unique<NginxPeer>(
            "    listen 127.0.0.1:" + std::to_string(h2Port) +
                " ssl http2;\n    location = /moved { return 302 /page.txt; }\n"
                "    location = /page.txt { default_type text/plain; return 200 \"the page\\n\"; }\n",
            NginxPeer::Tls{pki.chain, pki.serverKey});
        if (nginx->Running() && lp::test::LoopbackPortAnswers(h2Port)) break;
        nginx.reset();
    }
    ASSERT_TRUE(nginx) << "nginx did not start";
    lp::test::TempDir cwd;
    const std::string base = "https://localhost:" + std::to_string(h2Port);
    auto p = RunCli({"get", base + "/moved", "--http2", "--cacert", pki.caCert, "--har", cwd.File("h2.har"),
                     "--json", cwd.File("h2.json")},
                    cwd.Path().string());
    ASSERT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "the page\n");
    EXPECT_EQ(HarFaults(cwd.File("h2.har")), "");
    const json har = json::parse(lp::test::ReadFile(cwd.File("h2.har")));
    const json report = json::parse(lp::test::ReadFile(cwd.File("h2.json")));
    ExpectEntriesMatchReport(har, report);
    const json& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    for (const json& e : entries) {
        EXPECT_EQ(e["request"]["httpVersion"], "HTTP/2");
        EXPECT_EQ(e["response"]["httpVersion"], "HTTP/2");
        EXPECT_EQ(e["request"]["headersSize"], -1);
        EXPECT_EQ(e["response"]["headersSize"], -1);
        EXPECT_EQ(HeaderValue(e["request"]["headers"], ":method"), "GET");
        EXPECT_EQ(HeaderValue(e["request"]["headers"], ":authority"), "localhost:" + std::to_string(h2Port));
        EXPECT_EQ(e["connection"], "1");
    }
    EXPECT_EQ(HeaderValue(entries[0]["request"]["headers"], ":path"), "/moved");
    EXPECT_EQ(HeaderValue(entries[1]["request"]["headers"], ":path"), "/page.txt");
    EXPECT_EQ(entries[0]["request"]["url"], base + "/moved");
    EXPECT_EQ(entries[1]["request"]["url"], base + "/page.txt");
    EXPECT_EQ(entries[0]["response"]["status"], 302);
    EXPECT_EQ(entries[0]["response"]["redirectURL"], base + "/page.txt");
    EXPECT_EQ(entries[1]["response"]["content"]["text"], "the page\n");
    const json& t = entries[0]["timings"];
    EXPECT_GT(t["ssl"].get<double>(), 0);
    EXPECT_GE(t["connect"].get<double>(), t["ssl"].get<double>());
    EXPECT_TRUE(report["exchanges"][1]["reusedConnection"].get<bool>());
    EXPECT_EQ(entries[1]["timings"]["ssl"], -1);
}
