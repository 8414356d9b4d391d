// linkprobe-cli --repeat N: the summary's statistics on their own (nearest-rank percentiles, the
// histogram, the grouping of failures, the exit status), then series run as a program against
// nginx, linkprobe-cli serve, nghttpd and a python3 peer that fails one request in ten or holds
// its answers until enough connections are open at once; Ctrl-C during a series; the usage
// errors, before anything is sent.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/CliRepeat.h"
#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/HttpReport.h"
#include "http/HttpTestPeers.h"
#include "server/ServeProcess.h"
#include "support/ServerPeers.h"
#include "support/TestPki.h"
#include "support/Text.h"

using lp::test::Contains;
using lp::test::CountOf;
using lp::test::RunCli;
using nlohmann::json;

namespace {

// One script serves four tests, which pick its behaviour by flags: which requests fail and how, or
// how many connections must be open before any answer goes. A test that needs fresh counts starts
// its own process from it.
const lp::test::PeerScriptFile kSeriesPeer{lp::test::PeerScript("series_peer.py")};

// ------------------------------------------------------------------ statistics, no socket

TEST(RepeatStatistics, NearestRankPercentiles) {
    // The expected values are compared with plain equality, which works because a nearest-rank
    // percentile is one of the samples and not a mean of two. For {2, 1} the median has rank
    // ceil(0.5 * 2) = 1, so it is 1 and not 1.5. In the outlier row, with twenty samples, p90 has
    // rank 18 and is still 1, while p99 has rank ceil(19.8) = 20 and is 100.
    struct Row {
        const char* name;
        std::vector<double> samples; // in any order
        double min, median, p90, p99, max;
    } rows[] = {
        {"one sample is every percentile", {7.5}, 7.5, 7.5, 7.5, 7.5, 7.5},
        {"two: the median is the lower", {2, 1}, 1, 1, 2, 2, 2},
        {"four", {4, 1, 3, 2}, 1, 2, 4, 4, 4},
        {"ties", {3, 3, 3, 7}, 3, 3, 7, 7, 7},
        {"all equal", {5, 5, 5, 5, 5}, 5, 5, 5, 5, 5},
        {"ten: rank 9 is the 90th", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1, 5, 9, 10, 10},
        {"eleven: rank ceil(9.9) = 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1, 6, 10, 11, 11},
        {"an outlier only shows at p99 and max",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 100},
         1,
         1,
         1,
         100,
         100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The samples go in unsorted, as the rows hold them; putting them in order is SampleStats'
        // own work.
        const lp::TSampleStats s = lp::SampleStats(r.samples);
        EXPECT_EQ(s.count, r.samples.size());
        EXPECT_EQ(s.min, r.min);
        EXPECT_EQ(s.median, r.median);
        EXPECT_EQ(s.p90, r.p90);
        EXPECT_EQ(s.p99, r.p99);
        EXPECT_EQ(s.max, r.max);
    }
    // A hundred samples 1..100: the p-th percentile is p itself, for every p.
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    // NearestRank, unlike SampleStats, counts positions in the list as given, so it needs the
    // samples in ascending order.
    std::vector<double> sorted = hundred;
    std::sort(sorted.begin(), sorted.end());
    // The loop guards the rounding of the rank. In doubles 0.07 * 100 is slightly more than 7, so
    // a rank computed that way and rounded up would be 8 and name the wrong sample.
    for (int p = 1; p <= 100; ++p)
        EXPECT_EQ(lp::NearestRank(sorted, p), p) << p;
    // Percent 0 still names a sample: the smallest.
    EXPECT_EQ(lp::NearestRank(sorted, 0), 1);
    // No samples must give zeros instead of a read from an empty list; count is what tells this
    // apart from samples that really are 0.
    const lp::TSampleStats none = lp::SampleStats({});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.max, 0);
}

TEST(RepeatStatistics, HistogramBucketsAndBars) {
    // Ten buckets of width 1 from 0 to 10: a sample on a bound goes up, the largest into the last.
    const std::vector<double> samples = {0, 0.5, 1, 1.99, 2, 9.99, 10, 10};
    const auto h = lp::Histogram(samples);
    ASSERT_EQ(h.size(), lp::HistogramBuckets);
    // The samples in order of bucket: 0 and 0.5; 1 and 1.99; 2 alone; then 9.99 and both 10s. A 10
    // divided by the width 1 would be index 10, one past the end, so it has to be held in bucket
    // 9, which makes three there.
    const std::size_t counts[] = {2, 2, 1, 0, 0, 0, 0, 0, 0, 3};
    std::size_t total = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h[i].count, counts[i]) << i;
        EXPECT_DOUBLE_EQ(h[i].fromMs, static_cast<double>(i));
        total += h[i].count;
    }
    // The sum catches a sample that was dropped or counted twice at a bound.
    EXPECT_EQ(total, samples.size());
    // The upper end must be exactly the largest sample, while the inner bounds are computed and
    // only compared within rounding.
    EXPECT_EQ(h.back().toMs, 10);
    // Bars to scale of the fullest bucket; a bucket with one sample still shows.
    const std::string text = lp::HistogramText(h, 30);
    std::istringstream lines(text);
    std::string line;
    // One text line per bucket, and the bar's length is the number of '#' in it. The labels on the
    // line must therefore hold no '#' of their own.
    std::vector<std::size_t> bars;
    while (std::getline(lines, line))
        bars.push_back(static_cast<std::size_t>(std::count(line.begin(), line.end(), '#')));
    ASSERT_EQ(bars.size(), 10u);
    // The fullest bucket has 3 samples and gets the whole width of 30, so each sample is worth 10
    // marks: 2 samples give 20, 1 gives 10 and an empty bucket gives none.
    EXPECT_EQ(bars[9], 30u);
    EXPECT_EQ(bars[0], 20u);
    EXPECT_EQ(bars[2], 10u);
    EXPECT_EQ(bars[3], 0u);
    // All the same: one bucket; nothing: none.
    const auto same = lp::Histogram({4, 4, 4});
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].count, 3u);
    EXPECT_TRUE(lp::Histogram({}).empty());
}

// Builds a finished test by hand. Whether it passed follows from the failure text alone: an empty
// text is a pass, whatever the status. Status 0 stands for a test that got no status line. Only
// the Total phase is filled in, and each test counts one connection, so the sum of connections
// equals the number of tests.
lp::TRepeatTest TestOf(int number, int status, int errorCode = 0, const std::string& failure = {},
                       double total = 1) {
    lp::TRepeatTest t;
    t.number = number;
    t.status = status;
    t.passed = failure.empty();
    t.errorCode = errorCode;
    t.failure = failure;
    t.connectionsOpened = 1;
    t.phases[static_cast<std::size_t>(lp::TRepeatPhase::Total)] = total;
    return t;
}

TEST(RepeatStatistics, FailuresGroupedStatusesCountedAndTheExitStatus) {
    const std::vector<lp::TRepeatTest> tests = {
        TestOf(1, 200),
        TestOf(2, 500, 500, "Internal Server Error"),
        TestOf(3, 0, 10061, "Connection refused (Error #10061)"),
        TestOf(4, 200),
        TestOf(5, 500, 500, "Internal Server Error"),
        TestOf(6, 0, 9, "HTTP no status code (connection closed prematurely)"),
        TestOf(7, 0, 10061, "Connection refused (Error #10061)"),
        TestOf(8, 500, 500, "Internal Server Error"),
    };
    // The second argument is the number asked for. It is larger than the list on purpose of the
    // check: requested must stay 10 while run, passed and failed are counted from the 8 tests that
    // are there.
    const lp::TRepeatSummary s = lp::SummarizeTests(tests, 10);
    EXPECT_EQ(s.requested, 10);
    EXPECT_EQ(s.run, 8);
    EXPECT_EQ(s.passed, 2);
    EXPECT_EQ(s.failed, 6);
    EXPECT_EQ(s.connectionsOpened, 8);
    // Statuses come in ascending order, with 0 first for the three tests that got no answer
    // (numbers 3, 6 and 7). The text shows that 0 as "no status".
    const std::vector<std::pair<int, int>> statuses = {{0, 3}, {200, 2}, {500, 3}};
    EXPECT_EQ(s.statuses, statuses);
    // Groups are checked by position, with counts 3, 2 and 1. That is not the order of the codes,
    // as 9 comes last. Tests 3 and 7 share both code and text and so fall into one group.
    ASSERT_EQ(s.failures.size(), 3u);
    EXPECT_EQ(s.failures[0].errorCode, 500);
    EXPECT_EQ(s.failures[0].count, 3);
    EXPECT_EQ(s.failures[1].errorCode, 10061);
    EXPECT_EQ(s.failures[1].count, 2);
    EXPECT_EQ(s.failures[2].errorCode, 9);
    EXPECT_EQ(s.failures[2].count, 1);
    const std::string text = lp::RepeatSummaryText(s);
    EXPECT_TRUE(Contains(text, "8 tests: 2 passed, 6 failed in ")) << text;
    EXPECT_TRUE(Contains(text, "statuses: no status x3, 200 x2, 500 x3\n")) << text;
    EXPECT_TRUE(Contains(text, "      3  500 Internal Server Error\n")) << text;
    EXPECT_TRUE(Contains(text, "      2  10061 Connection refused (Error #10061)\n")) << text;
    EXPECT_TRUE(Contains(text, "connections opened: 8\n")) << text;

    // Without a threshold one failed test is enough for exit status 1. With one, the passed share
    // must reach it, equality included: 9 of 10 satisfies 90 but not 90.5. The 99.9 rows stand
    // right at a bound that doubles can't hold exactly, so a careless comparison shows there. An
    // interrupted series gives 130 even when every test that ran has passed.
    struct Row {
        int passed, run;
        bool failUnder;
        double percent;
        bool interrupted;
        int exit;
    } rows[] = {
        {10, 10, false, 0, false, 0},      {9, 10, false, 0, false, 1},       {9, 10, true, 90, false, 0},
        {9, 10, true, 90.5, false, 1},     {0, 10, true, 0, false, 0},        {10, 10, true, 100, false, 0},
        {999, 1000, true, 99.9, false, 0}, {998, 1000, true, 99.9, false, 1}, {10, 10, false, 0, true, 130},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.passed) + " of " + std::to_string(r.run) + " at " +
                     std::to_string(r.percent));
        lp::TRepeatSummary sum;
        sum.run = r.run;
        sum.passed = r.passed;
        sum.failed = r.run - r.passed;
        sum.interrupted = r.interrupted;
        lp::TRepeatOptions o;
        // The flag is separate from the percent because 0 is a valid threshold: 0 of 10 with a
        // threshold of 0 exits 0, while 9 of 10 with no threshold exits 1.
        o.haveFailUnder = r.failUnder;
        o.failUnderPercent = r.percent;
        EXPECT_EQ(lp::RepeatExitStatus(sum, o), r.exit);
    }
}

TEST(RepeatStatistics, PhasesOfATestAddUpOverItsExchanges) {
    // A redirect on a new connection, then the page on the same one.
    std::vector<lp::TReportExchange> exchanges(2);
    exchanges[0].startUs = 0;
    exchanges[0].totalUs = 900;
    exchanges[0].phases = {{"name_lookup", 0, 100},
                           {"tcp_connect", 100, 200},
                           {"request_sent", 300, 50},
                           {"waiting", 350, 500},
                           {"transfer", 850, 50}};
    exchanges[1].startUs = 1000;
    exchanges[1].totalUs = 1500;
    exchanges[1].phases = {{"request_sent", 1000, 10}, {"waiting", 1010, 990}, {"transfer", 2000, 500}};
    const lp::TRepeatPhases p = lp::TestPhases(exchanges);
    auto at = [&](lp::TRepeatPhase phase) { return p[static_cast<std::size_t>(phase)]; };
    EXPECT_EQ(at(lp::TRepeatPhase::NameLookup), 0.1);
    EXPECT_EQ(at(lp::TRepeatPhase::Connect), 0.2);
    // A phase that occurred in no exchange has no value, which differs from a phase that took 0
    // ms; the statistics can then leave the test out of that row.
    EXPECT_FALSE(at(lp::TRepeatPhase::Tls).has_value());
    // First byte is the time spent sending plus the time waiting, over both exchanges: 50 + 500 +
    // 10 + 990 = 1550 us. Transfer is 50 + 500 = 550 us.
    EXPECT_EQ(at(lp::TRepeatPhase::FirstByte), 1.55);
    EXPECT_EQ(at(lp::TRepeatPhase::Transfer), 0.55);
    // From the first exchange's start to the last one's end, the pause between them included.
    EXPECT_EQ(at(lp::TRepeatPhase::Total), 2.5);
    // Without exchanges there is no first start or last end to subtract, so even the total has no
    // value.
    EXPECT_FALSE(lp::TestPhases({})[static_cast<std::size_t>(lp::TRepeatPhase::Total)].has_value());
}

// ------------------------------------------------------------------ series as a program

class CliRepeat : public ::testing::Test {
protected:
    // Serves as the program's working directory and holds the JSON file, the logs and the pages to
    // serve. GoogleTest makes a new fixture for each test, so no file passes from one test to
    // another.
    lp::test::TempDir dir;

    struct Series {
        lp::test::ProcessResult result;
        // Stays null when the program wrote no file. Looking up a key in a const null document
        // throws, so a test that goes on regardless still fails.
        json doc; // the --json file
    };
    // linkprobe-cli with --json into the test's folder; the document read back.
    Series Run(std::vector<std::string> args) {
        const std::string file = dir.File("series.json");
        // Tests call Run() in a loop with the same file name. Were the old file left in place, a
        // run that wrote nothing would be judged by the previous row's document.
        std::remove(file.c_str());
        args.push_back("--json");
        args.push_back(file);
        Series s;
        s.result = RunCli(args, dir.Path());
        const std::string text = lp::test::ReadFile(file);
        // A usage error or a crash can leave no document, and parsing an empty text would throw
        // here and hide the exit code and the error output from the test's own checks.
        if (!text.empty()) s.doc = json::parse(text);
        return s;
    }
};

// Each test's quantity as the README defines it, recomputed from its report in the --json
// document: phases summed over the exchanges, the total from the first start to the last end.
std::vector<double> FromReports(const json& doc, const std::string& quantity) {
    std::vector<double> values;
    for (const json& t : doc["tests"]) {
        // Sums stay in whole microseconds and are divided by 1000 once, at the end. Adding up
        // milliseconds would gather rounding errors, and the callers compare the results for exact
        // equality.
        std::int64_t us = 0;
        bool present = false;
        for (const json& ex : t["report"]["exchanges"]) {
            if (quantity == "total") {
                // The latest end over the exchanges, so pauses between them are included. This is
                // the test's total because startUs counts from the start of the first exchange.
                // With exchanges 0 + 900 and 1000 + 1500 it gives 2500.
                us = std::max<std::int64_t>(us, ex["startUs"].get<std::int64_t>() +
                                                    ex["totalUs"].get<std::int64_t>());
                present = true;
            }
            for (const json& p : ex["phases"]) {
                const std::string name = p["name"];
                const bool counts =
                    (quantity == "nameLookup" && name == "name_lookup") ||
                    (quantity == "connect" && name == "tcp_connect") ||
                    (quantity == "tls" && name == "tls_handshake") ||
                    (quantity == "firstByte" && (name == "request_sent" || name == "waiting")) ||
                    (quantity == "transfer" && name == "transfer");
                // For "total" no phase name qualifies, so this loop adds nothing to the value
                // found above.
                if (!counts) continue;
                us += p["durationUs"].get<std::int64_t>();
                present = true;
            }
        }
        // A test without the phase gives no sample. Counting it as 0 would pull down the
        // percentiles of, say, the handshakes in a series that keeps its connections.
        if (present) values.push_back(static_cast<double>(us) / 1000.0);
    }
    std::sort(values.begin(), values.end());
    return values;
}

// The sample at rank ceil(p * n / 100), counted from 1.
double Rank(const std::vector<double>& sorted, int p) {
    const std::size_t n = sorted.size();
    // Rounds up in whole numbers, so no floating point can push the rank off by one. For 37
    // samples: p = 50 gives (1850 + 99) / 100 = 19, p = 90 gives 34 and p = 99 gives 37, the
    // largest. The list must be sorted and not empty, which callers check by its size first.
    std::size_t rank = (static_cast<std::size_t>(p) * n + 99) / 100;
    // Percent 0 gives rank 0, and rank - 1 would then wrap around; it names the smallest sample
    // instead.
    rank = std::max<std::size_t>(rank, 1);
    return sorted[rank - 1];
}

// Three decimals of a millisecond are whole microseconds, the resolution of the reports, so the
// text loses nothing against the JSON values.
std::string Ms3(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The words of the summary row that starts with name.
std::vector<std::string> SummaryRow(const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The space after the name matters: without it "connect" would also match the line
        // "connections opened: ...". rfind with position 0 only looks at the start of the line.
        if (line.rfind(name + " ", 0) != 0) continue;
        // The name is cut off by its length and not as a word, since names such as "first byte"
        // are two words. What remains is the count followed by min, median, p90, p99 and max.
        std::istringstream words(line.substr(name.size()));
        std::vector<std::string> row;
        for (std::string w; words >> w;)
            row.push_back(w);
        return row;
    }
    return {};
}

// Turns the list of status and count pairs into a map, so that one comparison checks the counts
// and also that no other status turned up.
std::map<int, int> Statuses(const json& summary) {
    std::map<int, int> m;
    for (const json& s : summary["statuses"])
        m[s["status"].get<int>()] = s["count"].get<int>();
    return m;
}

// Finds a response header's value among the lines of one exchange. The name is matched with its
// exact case and the first match wins; the 2 skips the colon and the space. A missing header gives
// an empty string, which the caller's set would count as a connection of its own.
std::string Response(const json& exchange, const std::string& name) {
    for (const json& line : exchange["response"]["lines"]) {
        const std::string l = line;
        if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    }
    return {};
}

// $connection is nginx's serial number of the connection, so two answers with the same X-Conn came
// over the same one. The doubled backslash leaves the \n for nginx to interpret.
const char* const kConnConf =
    "    location = /conn { add_header X-Conn $connection always; return 200 \"ok\\n\"; }\n";

TEST_F(CliRepeat, CountsAndConnectionsAgainstNginxAsTheServerSawThem) {
    lp::test::NginxPeer nginx(kConnConf);
    LP_REQUIRE_NGINX(nginx);
    // Without --reuse each test opens its own connection, so 12 tests make 12 whatever the
    // parallelism. With it each client keeps one, so 3 clients make 3.
    struct Row {
        std::vector<std::string> args;
        int tests;
        int connections;
    } rows[] = {
        {{"--parallel", "3"}, 12, 12},
        {{"--parallel", "3", "--reuse"}, 12, 3},
        {{"--reuse"}, 5, 1},
        // More at once than there are tests: capped, one connection per test.
        {{"--parallel", "50", "--reuse"}, 4, 4},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = {"get", nginx.Url("/conn"), "--repeat", std::to_string(r.tests)};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(args.back() + " " + std::to_string(r.tests));
        const Series s = Run(args);
        ASSERT_EQ(s.result.exitCode, 0) << s.result.err << s.result.out;
        const json& sum = s.doc["summary"];
        EXPECT_EQ(sum["run"], r.tests);
        EXPECT_EQ(sum["passed"], r.tests);
        EXPECT_EQ(sum["failed"], 0);
        EXPECT_EQ(Statuses(sum), (std::map<int, int>{{200, r.tests}}));
        EXPECT_EQ(sum["connectionsOpened"], r.connections);
        EXPECT_TRUE(Contains(s.result.out, "connections opened: " + std::to_string(r.connections) + "\n"))
            << s.result.out;
        EXPECT_TRUE(Contains(s.result.out, std::to_string(r.tests) + " tests: " + std::to_string(r.tests) +
                                               " passed, 0 failed in "))
            << s.result.out;
        // nginx numbers its connections: the answers name exactly that many.
        std::set<std::string> serverConnections;
        int opened = 0;
        int newConnections = 0;
        ASSERT_EQ(s.doc["tests"].size(), static_cast<std::size_t>(r.tests));
        for (const json& t : s.doc["tests"]) {
            opened += t["connectionsOpened"].get<int>();
            for (const json& ex : t["report"]["exchanges"]) {
                serverConnections.insert(Response(ex, "X-Conn"));
                newConnections += ex["reusedConnection"].get<bool>() ? 0 : 1;
            }
        }
        EXPECT_EQ(serverConnections.size(), static_cast<std::size_t>(r.connections));
        EXPECT_EQ(opened, r.connections);
        EXPECT_EQ(newConnections, r.connections);
        // One line per test on standard error, which is no terminal here.
        for (int i = 1; i <= r.tests; ++i)
            EXPECT_TRUE(Contains(s.result.err, "test " + std::to_string(i) + ": 200, ")) << s.result.err;
    }
}

TEST_F(CliRepeat, PercentilesAgreeWithThePerTestReports) {
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteRandomFile("page.bin", 300000, 7);
    // With 37 samples the ranks for 50, 90 and 99 percent are 19, 34 and 37. No percentile falls
    // on a whole rank by itself, so rounding down instead of up would show.
    const int tests = 37;
    const Series s =
        Run({"get", nginx.Url("/page.bin"), "--repeat", std::to_string(tests), "--parallel", "4"});
    ASSERT_EQ(s.result.exitCode, 0) << s.result.err;
    const json& phases = s.doc["summary"]["phases"];
    // Each pair is the key in the JSON document and the name of the row in the printed table.
    const std::pair<const char*, const char*> quantities[] = {{"nameLookup", "name lookup"},
                                                              {"connect", "connect"},
                                                              {"firstByte", "first byte"},
                                                              {"transfer", "transfer"},
                                                              {"total", "total"}};
    for (const auto& [key, row] : quantities) {
        SCOPED_TRACE(key);
        const std::vector<double> v = FromReports(s.doc, key);
        // Without --reuse each test looks up, connects, waits and transfers on its own, so each
        // quantity must have a sample from every test.
        ASSERT_EQ(v.size(), static_cast<std::size_t>(tests));
        const json& p = phases[key];
        EXPECT_EQ(p["count"], tests);
        // Exact equality is meant here: both sides choose one of the same samples, each a whole
        // number of microseconds divided by 1000. An interpolated or re-rounded figure would fail.
        EXPECT_EQ(p["minMs"].get<double>(), v.front());
        EXPECT_EQ(p["medianMs"].get<double>(), Rank(v, 50));
        EXPECT_EQ(p["p90Ms"].get<double>(), Rank(v, 90));
        EXPECT_EQ(p["p99Ms"].get<double>(), Rank(v, 99));
        EXPECT_EQ(p["maxMs"].get<double>(), v.back());
        // The text shows the same figures.
        const std::vector<std::string> words = SummaryRow(s.result.out, row);
        const std::vector<std::string> expected = {std::to_string(tests), Ms3(v.front()),   Ms3(Rank(v, 50)),
                                                   Ms3(Rank(v, 90)),      Ms3(Rank(v, 99)), Ms3(v.back())};
        EXPECT_EQ(words, expected) << s.result.out;
    }
    // Plain HTTP: no handshake in any test.
    EXPECT_EQ(phases["tls"]["count"], 0);
    // With no samples the row shows a count of 0 and dashes, so that a missing phase isn't read as
    // one of 0.000 ms.
    EXPECT_EQ(SummaryRow(s.result.out, "TLS"), (std::vector<std::string>{"0", "-", "-", "-", "-", "-"}));
    // The histogram holds every total, from the fastest to the slowest.
    const json& h = s.doc["summary"]["histogram"];
    ASSERT_EQ(h.size(), lp::HistogramBuckets);
    int counted = 0;
    for (const json& b : h)
        counted += b["count"].get<int>();
    EXPECT_EQ(counted, tests);
    const std::vector<double> totals = FromReports(s.doc, "total");
    EXPECT_EQ(h.front()["fromMs"].get<double>(), totals.front());
    EXPECT_EQ(h.back()["toMs"].get<double>(), totals.back());
    EXPECT_TRUE(Contains(s.result.out, "totals (ms):\n")) << s.result.out;
    // Each histogram line has one " | " between its label and its bar, so the separators count the
    // buckets in the text.
    EXPECT_EQ(CountOf(s.result.out, " | "), static_cast<int>(lp::HistogramBuckets)) << s.result.out;
}

TEST_F(CliRepeat, StatusesAndFailuresOfServe) {
    lp::test::ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    struct Row {
        std::string path;
        std::vector<std::string> args;
        int exit;
        int passed;
        std::map<int, int> statuses;
        // The expected failure groups as JSON objects. An empty vector becomes an empty array,
        // which is what a series without failures must have in its document.
        std::vector<json> failures;
    } rows[] = {
        {"status/503",
         {},
         1,
         0,
         {{503, 6}},
         {{{"errorCode", 503}, {"text", "Service Unavailable"}, {"count", 6}}}},
        {"status/503", {"--no-fail"}, 0, 6, {{503, 6}}, {}},
        {"status/503",
         {"--fail-under", "0"},
         0,
         0,
         {{503, 6}},
         {{{"errorCode", 503}, {"text", "Service Unavailable"}, {"count", 6}}}},
        {"status/204", {}, 0, 6, {{204, 6}}, {}},
        {"delay/30", {"--reuse"}, 0, 6, {{200, 6}}, {}},
        {"redirect/3",
         {"--max-redirs", "1"},
         1,
         0,
         {{302, 6}},
         {{{"errorCode", 302}, {"text", "Stopped after 1 redirects"}, {"count", 6}}}},
        {"basic-auth/u/p",
         {},
         1,
         0,
         {{401, 6}},
         {{{"errorCode", 401},
           {"text", "Unauthorized; the server asks for Basic; give --user NAME:PASSWORD"},
           {"count", 6}}}},
        {"basic-auth/u/p", {"-u", "u:p", "--reuse"}, 0, 6, {{200, 6}}, {}},
    };
    // Each row is a series of 6. The 503 rows show that --no-fail makes the tests themselves pass,
    // while --fail-under 0 leaves passed at 0 and changes only the exit status. The redirect row
    // follows one redirect and stops at the next, so each test has more than one exchange but is
    // counted once, with its last status, 302.
    for (const Row& r : rows) {
        std::vector<std::string> args = {"get", serve.Url() + r.path, "--repeat", "6", "--parallel", "2"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.path + (r.args.empty() ? "" : " " + r.args.front()));
        const Series s = Run(args);
        EXPECT_EQ(s.result.exitCode, r.exit) << s.result.err << s.result.out;
        const json& sum = s.doc["summary"];
        EXPECT_EQ(sum["run"], 6);
        EXPECT_EQ(sum["passed"], r.passed);
        EXPECT_EQ(sum["failed"], 6 - r.passed);
        EXPECT_EQ(Statuses(sum), r.statuses);
        EXPECT_EQ(sum["failures"], json(r.failures)) << sum.dump(2);
        // The document carries the exit status too, so it has to be settled before the file is
        // written.
        EXPECT_EQ(s.doc["cli"]["exitStatus"], r.exit);
    }
}

// The same reason as a single run of the same request gives: "Error Code : N" and its text.
std::pair<int, std::string> SingleRunReason(const std::string& url, const std::string& cwd) {
    // Reads the reason from standard error, where the code ends one line and the text is the whole
    // next one: "Error Code : 7\nsome text\n" gives {7, "some text"}. Without that prefix the code
    // is 0 and the text is all of standard error, so the caller can assert on the code and show
    // what came instead.
    const auto r = RunCli({"get", url}, cwd);
    const std::string prefix = "Error Code : ";
    const std::size_t at = r.err.find(prefix);
    if (at == std::string::npos) return {0, r.err};
    const std::size_t eol = r.err.find('\n', at);
    const int code = std::stoi(r.err.substr(at + prefix.size(), eol - at - prefix.size()));
    return {code, r.err.substr(eol + 1, r.err.find('\n', eol + 1) - eol - 1)};
}

TEST_F(CliRepeat, OneRequestInTenFailsAndTheCountsAreExact) {
    LP_REQUIRE_PEER(lp::test::PythonPeer::CanImport("socket"), "python3");
    // One peer serves all the rows, so its count of requests runs on from series to series. Fifty
    // requests in a row hold five tenth ones wherever the count stands; a series length that isn't
    // a multiple of 10 would lose that.
    lp::test::PythonPeer peer(kSeriesPeer, {"--fail-every", "10"});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    // Every run sends 50 requests: five of them fail, whatever the order they arrive in.
    struct Row {
        // 45 of 50 is 90 percent exactly: it meets a threshold of 90, misses 90.5 and 100, and
        // without a threshold any failure gives 1.
        std::vector<std::string> args;
        int exit;
    } rows[] = {
        {{}, 1},
        {{"--fail-under", "90"}, 0},
        {{"--fail-under", "90.5"}, 1},
        {{"--fail-under", "100", "--reuse"}, 1},
        {{"--fail-under", "0"}, 0},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = {"get", peer.Url("/x"), "--repeat", "50", "--parallel", "5"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        // A row's options are either empty or begin with --fail-under and its value, so args[1] is
        // the percent.
        SCOPED_TRACE(r.args.empty() ? "all must pass" : r.args[1]);
        const Series s = Run(args);
        EXPECT_EQ(s.result.exitCode, r.exit) << s.result.err;
        const json& sum = s.doc["summary"];
        EXPECT_EQ(sum["run"], 50);
        EXPECT_EQ(sum["passed"], 45);
        EXPECT_EQ(sum["failed"], 5);
        EXPECT_EQ(Statuses(sum), (std::map<int, int>{{200, 45}, {500, 5}}));
        EXPECT_EQ(sum["failures"],
                  json::array({{{"errorCode", 500}, {"text", "Internal Server Error"}, {"count", 5}}}));
        EXPECT_TRUE(Contains(s.result.out, "      5  500 Internal Server Error\n")) << s.result.out;
        EXPECT_TRUE(Contains(s.result.out, "statuses: 200 x45, 500 x5\n")) << s.result.out;
        // Standard error is no terminal here, so each failed test has a line of its own with its
        // reason, and these can be counted.
        EXPECT_EQ(CountOf(s.result.err, ": failed: 500 Internal Server Error, "), 5) << s.result.err;
        int failedEntries = 0;
        for (const json& t : s.doc["tests"])
            failedEntries += t["passed"].get<bool>() ? 0 : 1;
        EXPECT_EQ(failedEntries, 5);
    }
}

TEST_F(CliRepeat, AConnectionClosedWithoutAnAnswerFailsForItsRealReason) {
    LP_REQUIRE_PEER(lp::test::PythonPeer::CanImport("socket"), "python3");
    // This peer closes on every request, so a single run is certain to meet the failure. The other
    // one closes on every tenth and serves the series.
    lp::test::PythonPeer always(kSeriesPeer, {"--fail-every", "1", "--fail-how", "close"});
    lp::test::PythonPeer peer(kSeriesPeer, {"--fail-every", "10", "--fail-how", "close"});
    ASSERT_TRUE(always.Running() && peer.Running()) << peer.Output();
    // The expected code and text come from a single run and aren't written down here, so the test
    // demands that both ways of running give the same reason, whatever its wording.
    const auto [code, text] = SingleRunReason(always.Url("/x"), dir.Path());
    ASSERT_NE(code, 0) << text;
    const Series s = Run({"get", peer.Url("/x"), "--repeat", "30", "--parallel", "3"});
    EXPECT_EQ(s.result.exitCode, 1);
    const json& sum = s.doc["summary"];
    EXPECT_EQ(sum["passed"], 27);
    EXPECT_EQ(sum["failed"], 3);
    // No status line came on those connections.
    EXPECT_EQ(Statuses(sum), (std::map<int, int>{{0, 3}, {200, 27}}));
    EXPECT_EQ(sum["failures"], json::array({{{"errorCode", code}, {"text", text}, {"count", 3}}}));
    // A connection that closed without an answer still counts as opened. The number also shows
    // that no failed test was quietly repeated on a new connection, which would have made it more
    // than 30.
    EXPECT_EQ(sum["connectionsOpened"], 30);
}

TEST_F(CliRepeat, TwentyAtOnceHoldTwentyConnectionsAtOnce) {
    LP_REQUIRE_PEER(lp::test::PythonPeer::CanImport("socket"), "python3");
    struct Row {
        std::vector<std::string> args;
        // Twenty tests fill the twenty connections once. Sixty with --reuse must go over the same
        // twenty, so connections and requests differ and can be told apart in the peer's log.
        int tests;
    } rows[] = {{{}, 20}, {{"--reuse"}, 60}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tests);
        // No answer goes before twenty connections are open at the same time.
        lp::test::PythonPeer peer(kSeriesPeer, {"--hold-until", "20", "--hold-ms", "20000"});
        ASSERT_TRUE(peer.Running()) << peer.Output();
        std::vector<std::string> args = {
            "get", peer.Url("/x"), "--repeat", std::to_string(r.tests), "--parallel", "20"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Series s = Run(args);
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_EQ(s.doc["summary"]["passed"], r.tests);
        EXPECT_EQ(s.doc["summary"]["connectionsOpened"], 20);
        // The server saw twenty connections open at once, and never more, and no others.
        const std::string out = peer.Output();
        // The peer writes an ACTIVE line with the current number for each connection it gets.
        // Twenty such lines, one of them reading 20, mean that all were open together.
        EXPECT_EQ(CountOf(out, "ACTIVE "), 20) << out;
        EXPECT_TRUE(Contains(out, "ACTIVE 20\n")) << out;
        EXPECT_FALSE(Contains(out, "ACTIVE 21\n")) << out;
        EXPECT_EQ(CountOf(out, "REQUEST "), r.tests);
    }
}

TEST_F(CliRepeat, TheIntervalSpacesTheStarts) {
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "a");
    for (const char* parallel : {"1", "3"}) {
        SCOPED_TRACE(parallel);
        const Series s =
            Run({"get", nginx.Url("/a.txt"), "--repeat", "4", "--interval", "0.1", "--parallel", parallel});
        ASSERT_EQ(s.result.exitCode, 0) << s.result.err;
        ASSERT_EQ(s.doc["tests"].size(), 4u);
        // Far enough in the past for the first test to meet the gap check without a special case.
        double last = -1e9;
        for (const json& t : s.doc["tests"]) {
            const double at = t["startMs"];
            // The interval lies between any two successive starts of the series, not between those
            // of one client, so it holds for 3 at once as for 1. The check relies on the tests
            // being listed in the order they started.
            EXPECT_GE(at - last, 100.0) << t["test"];
            last = at;
        }
        EXPECT_TRUE(Contains(s.result.out, "starts 0.100 s apart at least")) << s.result.out;
    }
}

// True once the child has ended (it is not reaped: Wait() gives its exit status then).
bool Ended(pid_t pid, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child to be reaped by Wait() later. With WNOHANG the call also
        // returns 0 while the child is still running, and si_pid then stays 0 from the
        // initialisation above; so the return value alone would report the end too early.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Reads the whole file again every 20 ms, as the program is still writing to it. Gives false only
// when the time is up, so callers can wait for a line instead of sleeping for a guessed time.
bool OutputShows(const std::string& file, const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Contains(lp::test::ReadFile(file), text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(CliRepeat, CtrlCEndsTheSeriesWithTheSummaryOfWhatRan) {
    lp::test::ServeProcess serve({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.Ready(false)) << serve.Log();
    lp::test::ChildProcess cli;
    const std::string out = dir.File("out.txt");
    // At 150 ms per answer and two at once, 1000 tests need some 75 seconds, so the signal surely
    // comes in the middle. Output and error output go to the same file, which is why progress
    // lines and summary are both looked up there.
    ASSERT_TRUE(cli.Start({LP_LINKPROBE_CLI_EXE, "get", serve.Url() + "delay/150", "--repeat", "1000",
                           "--parallel", "2", "--json", dir.File("series.json")},
                          out));
    // Waiting for the third test's line makes sure that the series is under way before the signal,
    // and it is what the check for at least 3 tests rests on.
    ASSERT_TRUE(OutputShows(out, "test 3: ", 20000)) << lp::test::ReadFile(out);
    ::kill(cli.Pid(), SIGINT);
    // The running tests end on their own, then the summary.
    ASSERT_TRUE(Ended(cli.Pid(), 10000)) << lp::test::ReadFile(out);
    // 130 is 128 + 2, the shell's convention for a program ended by SIGINT. Ended() comes first
    // because it has a time limit, so a program that ignored the signal fails the test there.
    EXPECT_EQ(cli.Wait(), 130);
    const std::string text = lp::test::ReadFile(out);
    const json doc = json::parse(lp::test::ReadFile(dir.File("series.json")));
    const json& sum = doc["summary"];
    const int ran = sum["run"];
    EXPECT_TRUE(sum["interrupted"].get<bool>());
    EXPECT_EQ(sum["aborted"], 0);
    EXPECT_GE(ran, 3);
    EXPECT_LT(ran, 1000);
    // Tests that were running at the signal finish and count as passed; none may be cut off or
    // reported as failed. Hence run, passed, the listed tests, the progress lines and the
    // connections are all the same number.
    EXPECT_EQ(sum["passed"], ran);
    EXPECT_EQ(doc["tests"].size(), static_cast<std::size_t>(ran));
    EXPECT_EQ(CountOf(text, ": 200, "), ran) << text;
    EXPECT_TRUE(Contains(text, "interrupted: no more tests start")) << text;
    EXPECT_TRUE(Contains(text, "Interrupted: " + std::to_string(ran) + " of 1000 tests ran\n")) << text;
    EXPECT_TRUE(Contains(text, std::to_string(ran) + " tests: " + std::to_string(ran) + " passed, 0 failed"))
        << text;
    EXPECT_TRUE(Contains(text, "connections opened: " + std::to_string(ran) + "\n")) << text;
}

TEST_F(CliRepeat, ASecondCtrlCAbortsTheRunningTests) {
    LP_REQUIRE_PEER(lp::test::PythonPeer::CanImport("socket"), "python3");
    // Never twenty at once: the answers would wait a minute.
    lp::test::PythonPeer peer(kSeriesPeer, {"--hold-until", "20", "--hold-ms", "60000"});
    ASSERT_TRUE(peer.Running()) << peer.Output();
    lp::test::ChildProcess cli;
    const std::string out = dir.File("out.txt");
    ASSERT_TRUE(cli.Start({LP_LINKPROBE_CLI_EXE, "get", peer.Url("/x"), "--repeat", "10", "--parallel", "3",
                           "--json", dir.File("series.json")},
                          out));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until all three requests have reached the peer. Only then is the number running at the
    // first signal certain, and the messages checked below name it.
    while (CountOf(peer.Output(), "REQUEST ") < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(CountOf(peer.Output(), "REQUEST "), 3) << peer.Output();
    ::kill(cli.Pid(), SIGINT);
    // The second signal must wait until the first has been acted on. Two SIGINTs sent in quick
    // succession can merge into one, as a pending standard signal isn't queued.
    ASSERT_TRUE(OutputShows(out, "waiting for the 3 running (Ctrl-C again aborts them)", 10000))
        << lp::test::ReadFile(out);
    ::kill(cli.Pid(), SIGINT);
    // The peer holds its answers for 60 seconds, so ending within 10 shows that the tests were
    // aborted and not waited for.
    ASSERT_TRUE(Ended(cli.Pid(), 10000)) << lp::test::ReadFile(out);
    EXPECT_EQ(cli.Wait(), 130);
    const std::string text = lp::test::ReadFile(out);
    EXPECT_TRUE(Contains(text, "Interrupted: 0 of 10 tests ran, 3 running were aborted\n")) << text;
    const json doc = json::parse(lp::test::ReadFile(dir.File("series.json")));
    // Aborted tests are counted on their own: they are not among those run, and they get no entry
    // in the list.
    EXPECT_EQ(doc["summary"]["run"], 0);
    EXPECT_EQ(doc["summary"]["aborted"], 3);
    EXPECT_TRUE(doc["tests"].empty());
}

TEST_F(CliRepeat, Http2KeptConnectionsCarryTheTestsAsStreams) {
    constexpr const char* Nghttpd = "/usr/sbin/nghttpd";
    LP_REQUIRE_PROGRAM(Nghttpd);
    const lp::test::TTestPki& pki = lp::test::Pki();
    dir.Write("page.txt", "over HTTP/2\n");
    lp::test::ChildProcess server;
    // The callback builds the command line for whichever port is tried, since the port must stand
    // among nghttpd's arguments. The folder served is the test's own, with page.txt in it.
    const int port = lp::test::StartOnFreePort(server, dir.File("nghttpd.log"), [&](int p) {
        return std::vector<std::string>{Nghttpd,           "-a",          "127.0.0.1", "-d", dir.Path(),
                                        std::to_string(p), pki.serverKey, pki.chain};
    });
    ASSERT_GT(port, 0) << "nghttpd did not start";
    // The server's certificate is checked against the test CA, so the URL needs a host name that
    // the certificate covers, though the server listens on 127.0.0.1.
    const std::string url = "https://localhost:" + std::to_string(port) + "/page.txt";
    const Series s =
        Run({"get", url, "--http2", "--cacert", pki.caCert, "--repeat", "6", "--parallel", "2", "--reuse"});
    ASSERT_EQ(s.result.exitCode, 0) << s.result.err;
    const json& sum = s.doc["summary"];
    EXPECT_EQ(sum["passed"], 6);
    EXPECT_EQ(sum["connectionsOpened"], 2);
    // Two handshakes, one per connection; each connection's requests are its streams 1, 3, 5.
    EXPECT_EQ(sum["phases"]["tls"]["count"], 2);
    // A multiset, because both connections number their streams from 1 and the same id is expected
    // twice. If the tests split 4 and 2, the ids are 1, 3, 5, 7 and 1, 3.
    std::multiset<int> streams;
    for (const json& t : s.doc["tests"])
        for (const json& ex : t["report"]["exchanges"]) {
            EXPECT_EQ(ex["protocol"], "HTTP/2");
            streams.insert(ex["http2"]["streamId"].get<int>());
            // A kept connection still says which TLS session it runs on.
            EXPECT_FALSE(ex["tls"].is_null());
        }
    // Which client takes the next test depends on which is free first: the two connections'
    // streams are 1, 3, 5... each, however the six tests fell to them.
    EXPECT_EQ(streams.size(), 6u);
    // Stream 1 twice means that both connections carried at least one test.
    EXPECT_EQ(streams.count(1), 2u);
    // An id can't occur more often than the one before it, or a connection would have skipped a
    // stream. The loop stops at 11, the sixth stream, which six tests can't exceed.
    for (int id = 3; id <= 11; id += 2)
        EXPECT_LE(streams.count(id), streams.count(id - 2)) << "stream " << id;
    // In HTTP/2 the streams a client opens have odd numbers.
    for (const int id : streams)
        EXPECT_EQ(id % 2, 1) << id;
}

TEST_F(CliRepeat, BadValuesAreUsageErrorsBeforeAnythingIsSent) {
    // The peer answers every request properly, so an option that was wrongly accepted would show
    // as a successful run and a connection, not as some network error that might pass for a
    // refusal.
    lp::test::ScriptedHttpPeer peer([](lp::test::PeerConn& conn, int) {
        while (!conn.ReadRequest(3000).empty())
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    struct Row {
        std::vector<std::string> args;
        // Part of the message expected on standard error. Rows with only its beginning check which
        // option is named; "1e3" is refused for its form, as 1000 seconds would be within the
        // range.
        const char* error;
    } rows[] = {
        {{"--repeat", "0"}, "--repeat needs a whole number of tests from 1 to 1000000000, not \"0\""},
        {{"--repeat", "-3"}, "--repeat needs a whole number of tests"},
        {{"--repeat", "2x"}, "--repeat needs a whole number of tests from 1 to 1000000000, not \"2x\""},
        {{"--repeat", "5", "--parallel", "0"},
         "--parallel needs a whole number of tests at once from 1 to 1000, not \"0\""},
        {{"--repeat", "5", "--parallel", "1001"},
         "--parallel needs a whole number of tests at once from 1 to 1000"},
        {{"--repeat", "5", "--interval", "-1"},
         "--interval needs seconds from 0 to 86400 (0.5: half a second), not \"-1\""},
        {{"--repeat", "5", "--interval", "1e3"}, "--interval needs seconds from 0 to 86400"},
        {{"--repeat", "5", "--fail-under", "101"}, "--fail-under needs a percent from 0 to 100, not \"101\""},
        {{"--repeat", "5", "--fail-under", "-1"}, "--fail-under needs a percent from 0 to 100"},
        {{"--parallel", "2"}, "--parallel goes with --repeat N"},
        {{"--reuse"}, "--reuse goes with --repeat N"},
        {{"--interval", "1"}, "--interval goes with --repeat N"},
        {{"--fail-under", "50"}, "--fail-under goes with --repeat N"},
        {{"--repeat", "5", "-o", "x.bin"}, "-o does not go with --repeat"},
        {{"--repeat", "5", "-v"}, "-v does not go with --repeat"},
        {{"--repeat", "5", "-w", "%{http_code}"}, "-w does not go with --repeat"},
        {{"--repeat", "5", "--ciphers", "NO-SUCH-CIPHER"}, "cipher"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = {"get", peer.Url("/x")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.args.back());
        const auto result = RunCli(args, dir.Path());
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_TRUE(Contains(result.err, r.error)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // Checked once after all the rows: even the unknown cipher name must be noticed before a
    // connection is opened.
    EXPECT_EQ(peer.Connections(), 0);
    // tls-scan makes no series.
    const auto scan = RunCli({"tls-scan", "https://127.0.0.1:1/", "--repeat", "2"}, dir.Path());
    EXPECT_EQ(scan.exitCode, 2);
    EXPECT_TRUE(Contains(scan.err, "--repeat does not go with tls-scan")) << scan.err;
}

TEST_F(CliRepeat, OnATerminalAProgressLineIsRewrittenInPlace) {
    lp::test::NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("a.txt", "a");
    // The program's standard error (and output) on a terminal of its own.
    const std::string url = nginx.Url("/a.txt");
    int master = -1;
    // The child gets the new terminal as standard input, output and error, which is what makes the
    // program choose the progress line. The URL is built before the fork, so the child has nothing
    // left to do but start the program.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // _exit is reached only if the program can't be started. It leaves the child without running
    // destructors or exit handlers, which would otherwise act on things the parent still uses,
    // such as the nginx peer.
    if (pid == 0) {
        ::execl(LP_LINKPROBE_CLI_EXE, LP_LINKPROBE_CLI_EXE, "get", url.c_str(), "--repeat", "5",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    char buf[4096];
    // The terminal is read to its end before waitpid: its buffer is small, and a program blocked
    // on writing to it would never exit.
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the program has ended
        screen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    // No line per test: one line, redrawn from its start, ended once before the summary.
    EXPECT_FALSE(Contains(screen, "\ntest 1: ")) << screen;
    // The carriage return shows that the line was redrawn from its start, and 5/5 with 0 running
    // that the last state was drawn before the summary came.
    EXPECT_TRUE(Contains(screen, "\r5/5 done, 5 passed, 0 failed, 0 running; last test ")) << screen;
    EXPECT_TRUE(Contains(screen, "5 tests: 5 passed, 0 failed in ")) << screen;
    // Without --parallel the tests run one after another, so the last to finish is number 5.
    EXPECT_TRUE(Contains(screen, "last test 5: 200, ")) << screen;
}

} // namespace
