// linkprobe-cli get|post URL --repeat N: a series of whole tests over time. Each test is one
// request as a single run makes it (its redirects and authentication rounds included), with a
// report attached; up to --parallel tests run at once on this thread, each on a client of its
// own driven by its events (no thread per test), on a new connection each or, with --reuse, on
// the connection its client keeps. A line per test (or a progress line on a terminal), then a
// summary of the phases, the failures, the statuses, the connections and the totals.
//
// The figures of the summary are computed here without a socket, from the tests' reports, so
// that they can be checked on their own (SampleStats, Histogram, SummarizeTests).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
}

namespace lp {

struct TCliOptions;
struct TReportExchange;

// The series as the command line asks for it.
struct TRepeatOptions {
    // --repeat N; 0: no series, the single test of linkprobe-cli.
    int tests = 0;
    // --interval SECONDS: the least time between the starts of two tests.
    double intervalSeconds = 0;
    // --parallel C, capped at N: tests running at once.
    int parallel = 1;
    // --reuse: C clients that keep their connections, instead of a new connection per test.
    bool reuse = false;
    // --fail-under PERCENT: the share of tests that must pass for exit 0 (without it every one).
    bool haveFailUnder = false;
    double failUnderPercent = 100;
};

// The texts of the series' options as the command line gave them, until FinishRepeatOptions
// reads them.
struct TRepeatArgs {
    std::string tests, interval, parallel, failUnder;
    bool reuse = false;
};

// Adds --repeat, --interval, --parallel, --reuse and --fail-under to the command line's table.
void AddRepeatOptions(CLI::App& app, TRepeatArgs& args);

// Reads the series' options into options.repeat; false with the reason for a bad value (N or C
// below 1, a negative interval, a percent outside 0..100, a series option without --repeat) or
// an option that does not go with a series (the body and the per-test output options).
bool FinishRepeatOptions(const CLI::App& app, const TRepeatArgs& args, TCliOptions& options,
                         std::string& error);

// Runs the series; the lines go to standard error, the summary to standard output (to standard
// error when --json - takes standard output). Returns the exit status.
int RunRepeat(const TCliOptions& options);

// ------------------------------------------------------------------ statistics

// The quantities the summary shows for each test.
enum class TRepeatPhase : std::size_t {
    NameLookup, // name_lookup
    Connect,    // tcp_connect
    Tls,        // tls_handshake
    FirstByte,  // request_sent + waiting
    Transfer,   // transfer
    Total,      // from the start of the first exchange to the end of the last
};
constexpr std::size_t RepeatPhaseCount = 6;
// "name lookup", "connect", "TLS", "first byte", "transfer", "total".
const char* RepeatPhaseName(TRepeatPhase phase);
// The key of the summary's JSON: "nameLookup", "connect", "tls", "firstByte", "transfer", "total".
const char* RepeatPhaseKey(TRepeatPhase phase);

using TRepeatPhases = std::array<std::optional<double>, RepeatPhaseCount>;

// A test's quantities in milliseconds from its report's exchanges: each phase summed over the
// exchanges that had it (absent when none had it: a reused connection has no look-up, plain
// HTTP no TLS); the total is the end of the last exchange (its startUs + totalUs, counted from
// the start of the first), absent without an exchange.
TRepeatPhases TestPhases(const std::vector<TReportExchange>& exchanges);

// Percentiles are by nearest rank: of n samples sorted in ascending order, the p-th percentile
// is the sample at rank ceil(p * n / 100) (counted from 1, at least 1), the smallest sample
// with at least p % of the samples at or below it. No interpolation: every figure is a sample
// that was measured. The median is the 50th percentile so defined (of an even count, the lower
// of the two middle samples).
double NearestRank(const std::vector<double>& sorted, int percent);

struct TSampleStats {
    std::size_t count = 0;
    double min = 0, median = 0, p90 = 0, p99 = 0, max = 0;
};
// The samples in any order; all zeros and count 0 without a sample.
TSampleStats SampleStats(std::vector<double> samples);

struct THistogramBucket {
    double fromMs = 0;
    double toMs = 0;
    std::size_t count = 0;
};
constexpr std::size_t HistogramBuckets = 10;
// buckets buckets of equal width from the smallest sample to the largest; a sample on a bound
// between two goes into the upper one, the largest into the last. One bucket when all samples
// are equal, none without a sample.
std::vector<THistogramBucket> Histogram(const std::vector<double>& samples,
                                        std::size_t buckets = HistogramBuckets);
// One row per bucket: its range, a bar of '#' to scale of the fullest bucket (width characters
// at most, at least one for a bucket that is not empty) and its count.
std::string HistogramText(const std::vector<THistogramBucket>& buckets, std::size_t width = 40);

// One test as the summary counts it.
struct TRepeatTest {
    int number = 0; // 1.., in the order the tests started
    bool passed = false;
    int status = 0;      // the final response's status; 0: no status line came
    int errorCode = 0;   // of a failure: the client's error code, or the status
    std::string failure; // why the test failed, one line; empty when it passed
    int connectionsOpened = 0;
    double startMs = 0; // from the start of the series
    TRepeatPhases phases;
};

struct TRepeatSummary {
    // What ran, for the first line: "GET http://host/x, 5 at a time, a new connection each".
    std::string title;
    int requested = 0;
    int run = 0; // tests that ended, passed or failed
    int passed = 0;
    int failed = 0;
    int aborted = 0; // running at the second Ctrl-C, aborted: not counted in run
    bool interrupted = false;
    double seconds = 0; // the series' time
    std::array<TSampleStats, RepeatPhaseCount> phases;
    std::vector<std::pair<int, int>> statuses; // status, count; ascending, 0 (none) first
    struct TFailure {
        int errorCode = 0;
        std::string text;
        int count = 0;
    };
    std::vector<TFailure> failures; // most frequent first, then by code and text
    int connectionsOpened = 0;
    std::vector<THistogramBucket> histogram; // of the totals
};

TRepeatSummary SummarizeTests(const std::vector<TRepeatTest>& tests, int requested);
// The summary as a person reads it, lines ending in "\n".
std::string RepeatSummaryText(const TRepeatSummary& summary);
nlohmann::json RepeatSummaryJson(const TRepeatSummary& summary);
// 0 when every test passed (with --fail-under: when at least that share passed), 1 otherwise,
// 130 after Ctrl-C.
int RepeatExitStatus(const TRepeatSummary& summary, const TRepeatOptions& options);

// A test's line: "test 3: 200, 12.34 ms", "test 7: failed: 500 Internal Server Error, 1.02 ms".
std::string RepeatTestLine(const TRepeatTest& test);

// ------------------------------------------------------------------ the series for another caller

// What a caller that shows the series itself (the window) hears of it and how it stops it.
struct TRepeatHooks {
    // Each test as it ends, in the order they end (not their numbers' order).
    std::function<void(const TRepeatTest& test)> onTest;
    // Asked between two turns of the messages: 0 runs on, 1 starts no more tests and waits for
    // the running ones, 2 aborts the running ones too (they are not counted). Without it: 0.
    std::function<int()> stopLevel;
};

// Runs the series that options.repeat describes on this thread as RunRepeat does (the same
// clients, the same judgement of each test), but writes nothing: no lines, no summary, no
// --json file, no protocol log, and leaves SIGINT alone. The body of a post is options.data.
// Returns the summary of the tests that ended (interrupted when stopLevel stopped it) and
// fills tests with them in the order of their numbers. A TLS setting the library refuses
// throws lp::Exception before anything is sent.
TRepeatSummary RunRepeatSeries(const TCliOptions& options, const TRepeatHooks& hooks,
                               std::vector<TRepeatTest>& tests);

} // namespace lp
