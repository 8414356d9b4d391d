#include "app/CliRepeat.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "app/CliRunner.h"
#include "app/CliShared.h"
#include "app/RunnerSettings.h"
#include "http/HttpReport.h"
#include "http/IcsUrl.h"
#include "http/SslHttpCli.h"
#include "platform/Application.h"
#include "platform/Messaging.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

constexpr const char* Program = "linkprobe-cli";

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::string Fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// A whole number in 1..limit, as the option's text gives it.
bool WholeNumber(const std::string& text, long long limit, int& value) {
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long long v = std::stoll(text);
    if (v < 1 || v > limit) return false;
    value = static_cast<int>(v);
    return true;
}

// A decimal number without a sign or an exponent ("2", "0.5", ".25"), in 0..limit.
bool DecimalNumber(const std::string& text, double limit, double& value) {
    bool digit = false;
    bool point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digit || text.size() > 20) return false;
    const double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v) || v > limit) return false;
    value = v;
    return true;
}

// Tests at once beyond this would run out of descriptors long before they measured anything.
constexpr int MaxParallel = 1000;
constexpr int MaxTests = 1000000000;
constexpr double MaxIntervalSeconds = 86400;

} // namespace

void AddRepeatOptions(CLI::App& app, TRepeatArgs& args) {
    app.add_option(
           "--repeat", args.tests,
           "run N whole tests (each with its redirects and authentication rounds), a line for each, then "
           "a summary; exit 1 when a test failed, 130 after Ctrl-C (see README)")
        ->option_text("N");
    app.add_option("--interval", args.interval,
                   "with --repeat: at least SECONDS (0.5: half a second) between two starts")
        ->option_text("SECONDS");
    app.add_option("--parallel", args.parallel, "with --repeat: C tests at once (default 1; at most N)")
        ->option_text("C");
    app.add_flag("--reuse", args.reuse,
                 "with --repeat: C clients that keep their connections (HTTP/2: one connection each, its "
                 "requests as streams) instead of a new connection for each test");
    app.add_option("--fail-under", args.failUnder,
                   "with --repeat: exit 0 when at least PERCENT of the tests passed (default: all must)")
        ->option_text("PERCENT");
}

bool FinishRepeatOptions(const CLI::App& app, const TRepeatArgs& args, TCliOptions& o, std::string& error) {
    const bool series = app.count("--repeat") > 0;
    if (!series) {
        for (const char* name : {"--interval", "--parallel", "--reuse", "--fail-under"})
            if (app.count(name) > 0) {
                error = std::string(name) + " goes with --repeat N";
                return false;
            }
        return true;
    }
    TRepeatOptions& r = o.repeat;
    if (!WholeNumber(args.tests, MaxTests, r.tests)) {
        error = "--repeat needs a whole number of tests from 1 to " + std::to_string(MaxTests) + ", not " +
                Quoted(EscapeForMessage(args.tests));
        return false;
    }
    if (app.count("--parallel") && !WholeNumber(args.parallel, MaxParallel, r.parallel)) {
        error = "--parallel needs a whole number of tests at once from 1 to " + std::to_string(MaxParallel) +
                ", not " + Quoted(EscapeForMessage(args.parallel));
        return false;
    }
    // More at once than there are tests would only open clients that never run one.
    r.parallel = std::min(r.parallel, r.tests);
    if (app.count("--interval") && !DecimalNumber(args.interval, MaxIntervalSeconds, r.intervalSeconds)) {
        error = "--interval needs seconds from 0 to 86400 (0.5: half a second), not " +
                Quoted(EscapeForMessage(args.interval));
        return false;
    }
    if (app.count("--fail-under")) {
        if (!DecimalNumber(args.failUnder, 100, r.failUnderPercent)) {
            error =
                "--fail-under needs a percent from 0 to 100, not " + Quoted(EscapeForMessage(args.failUnder));
            return false;
        }
        r.haveFailUnder = true;
    }
    r.reuse = args.reuse;
    // What a single test writes of its own has no place in a series: the bodies are read and
    // dropped, and --json keeps every test's report.
    const std::pair<const char*, const char*> single[] = {
        {"--output", "-o does not go with --repeat: the bodies of a series are read and dropped"},
        {"--include", "-i does not go with --repeat: the bodies of a series are read and dropped"},
        {"--verbose", "-v does not go with --repeat: --json FILE keeps every test's report"},
        {"--timing",
         "--timing does not go with --repeat: the summary shows the phases, --json FILE every test's"},
        {"--write-out", "-w does not go with --repeat: --json FILE keeps every test's report"},
    };
    for (const auto& [name, text] : single)
        if (app.count(name) > 0) {
            error = text;
            return false;
        }
    return true;
}

// ------------------------------------------------------------------ statistics

const char* RepeatPhaseName(TRepeatPhase phase) {
    static const char* const names[] = {"name lookup", "connect", "TLS", "first byte", "transfer", "total"};
    return names[static_cast<std::size_t>(phase)];
}

const char* RepeatPhaseKey(TRepeatPhase phase) {
    static const char* const keys[] = {"nameLookup", "connect", "tls", "firstByte", "transfer", "total"};
    return keys[static_cast<std::size_t>(phase)];
}

TRepeatPhases TestPhases(const std::vector<TReportExchange>& exchanges) {
    std::array<std::optional<std::int64_t>, RepeatPhaseCount> us;
    auto add = [&](TRepeatPhase phase, std::int64_t value) {
        auto& slot = us[static_cast<std::size_t>(phase)];
        slot = slot.value_or(0) + value;
    };
    for (const TReportExchange& ex : exchanges) {
        for (const TReportPhase& p : ex.phases) {
            if (p.name == "name_lookup") add(TRepeatPhase::NameLookup, p.durationUs);
            if (p.name == "tcp_connect") add(TRepeatPhase::Connect, p.durationUs);
            if (p.name == "tls_handshake") add(TRepeatPhase::Tls, p.durationUs);
            if (p.name == "request_sent" || p.name == "waiting") add(TRepeatPhase::FirstByte, p.durationUs);
            if (p.name == "transfer") add(TRepeatPhase::Transfer, p.durationUs);
        }
        auto& total = us[static_cast<std::size_t>(TRepeatPhase::Total)];
        total = std::max(total.value_or(0), ex.startUs + ex.totalUs);
    }
    TRepeatPhases ms;
    for (std::size_t i = 0; i < RepeatPhaseCount; ++i)
        if (us[i]) ms[i] = static_cast<double>(*us[i]) / 1000.0;
    return ms;
}

double NearestRank(const std::vector<double>& sorted, int percent) {
    if (sorted.empty()) return 0;
    const auto n = static_cast<long long>(sorted.size());
    // ceil(percent * n / 100) in whole numbers: no rounding of a product can move the rank.
    long long rank = (static_cast<long long>(percent) * n + 99) / 100;
    rank = std::clamp(rank, 1LL, n);
    return sorted[static_cast<std::size_t>(rank - 1)];
}

TSampleStats SampleStats(std::vector<double> samples) {
    TSampleStats s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.count = samples.size();
    s.min = samples.front();
    s.max = samples.back();
    s.median = NearestRank(samples, 50);
    s.p90 = NearestRank(samples, 90);
    s.p99 = NearestRank(samples, 99);
    return s;
}

std::vector<THistogramBucket> Histogram(const std::vector<double>& samples, std::size_t buckets) {
    std::vector<THistogramBucket> out;
    if (samples.empty() || buckets == 0) return out;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    const double min = *lo;
    const double max = *hi;
    if (min == max) {
        out.push_back({min, max, samples.size()});
        return out;
    }
    const double width = (max - min) / static_cast<double>(buckets);
    for (std::size_t i = 0; i < buckets; ++i)
        out.push_back({min + width * static_cast<double>(i),
                       i + 1 == buckets ? max : min + width * static_cast<double>(i + 1), 0});
    for (double x : samples) {
        auto i = static_cast<std::size_t>((x - min) / width);
        // A sample just below a bound may compute into the next bucket, or the largest one past
        // the last: the bounds shown decide.
        i = std::min(i, buckets - 1);
        while (i > 0 && x < out[i].fromMs)
            --i;
        while (i + 1 < buckets && x >= out[i + 1].fromMs)
            ++i;
        ++out[i].count;
    }
    return out;
}

std::string HistogramText(const std::vector<THistogramBucket>& buckets, std::size_t width) {
    std::size_t fullest = 0;
    for (const THistogramBucket& b : buckets)
        fullest = std::max(fullest, b.count);
    std::string text;
    for (const THistogramBucket& b : buckets) {
        std::size_t bar = fullest == 0 ? 0 : (b.count * width + fullest / 2) / fullest;
        if (b.count > 0) bar = std::max<std::size_t>(bar, 1);
        char range[96];
        std::snprintf(range, sizeof range, "  %10.3f - %10.3f | ", b.fromMs, b.toMs);
        text += range + std::string(bar, '#') + std::string(width - bar, ' ') + " " +
                std::to_string(b.count) + "\n";
    }
    return text;
}

namespace {

// The summary's figures gathered test by test: a series keeps of each test only the phases'
// samples that its percentiles need, not the test, so that a long series' memory grows by a
// few numbers a test.
class TTally {
public:
    void Add(const TRepeatTest& t) {
        ++run_;
        if (t.passed) {
            ++passed_;
        } else {
            ++failures_[{t.errorCode, t.failure}];
        }
        ++statuses_[t.status];
        connectionsOpened_ += t.connectionsOpened;
        for (std::size_t i = 0; i < RepeatPhaseCount; ++i)
            if (t.phases[i]) samples_[i].push_back(*t.phases[i]);
    }
    int Run() const { return run_; }
    int Failed() const { return run_ - passed_; }

    // Takes the samples: the tally is spent.
    TRepeatSummary Summary(int requested) {
        TRepeatSummary s;
        s.requested = requested;
        s.run = run_;
        s.passed = passed_;
        s.failed = run_ - passed_;
        s.connectionsOpened = connectionsOpened_;
        s.histogram = Histogram(samples_[static_cast<std::size_t>(TRepeatPhase::Total)]);
        for (std::size_t i = 0; i < RepeatPhaseCount; ++i)
            s.phases[i] = SampleStats(std::move(samples_[i]));
        s.statuses.assign(statuses_.begin(), statuses_.end());
        for (const auto& [key, count] : failures_)
            s.failures.push_back({key.first, key.second, count});
        std::stable_sort(s.failures.begin(), s.failures.end(),
                         [](const TRepeatSummary::TFailure& a, const TRepeatSummary::TFailure& b) {
                             return a.count > b.count;
                         });
        return s;
    }

private:
    int run_ = 0;
    int passed_ = 0;
    int connectionsOpened_ = 0;
    std::array<std::vector<double>, RepeatPhaseCount> samples_;
    std::map<int, int> statuses_;
    std::map<std::pair<int, std::string>, int> failures_;
};

} // namespace

TRepeatSummary SummarizeTests(const std::vector<TRepeatTest>& tests, int requested) {
    TTally tally;
    for (const TRepeatTest& t : tests)
        tally.Add(t);
    return tally.Summary(requested);
}

std::string RepeatSummaryText(const TRepeatSummary& s) {
    std::string text;
    if (!s.title.empty()) text += s.title + "\n";
    if (s.interrupted)
        text += "Interrupted: " + std::to_string(s.run) + " of " + std::to_string(s.requested) +
                " tests ran" +
                (s.aborted > 0 ? ", " + std::to_string(s.aborted) + " running were aborted" : std::string()) +
                "\n";
    text += std::to_string(s.run) + " tests: " + std::to_string(s.passed) + " passed, " +
            std::to_string(s.failed) + " failed in " + Fixed(s.seconds, 2) + " s\n";
    char row[160];
    std::snprintf(row, sizeof row, "%-12s %7s %10s %10s %10s %10s %10s\n", "(ms)", "tests", "min", "median",
                  "p90", "p99", "max");
    text += row;
    for (std::size_t i = 0; i < RepeatPhaseCount; ++i) {
        const TSampleStats& p = s.phases[i];
        const char* name = RepeatPhaseName(static_cast<TRepeatPhase>(i));
        if (p.count == 0)
            std::snprintf(row, sizeof row, "%-12s %7d %10s %10s %10s %10s %10s\n", name, 0, "-", "-", "-",
                          "-", "-");
        else
            std::snprintf(row, sizeof row, "%-12s %7zu %10.3f %10.3f %10.3f %10.3f %10.3f\n", name, p.count,
                          p.min, p.median, p.p90, p.p99, p.max);
        text += row;
    }
    text += "statuses:";
    if (s.statuses.empty()) text += " none";
    for (std::size_t i = 0; i < s.statuses.size(); ++i) {
        const auto& [status, count] = s.statuses[i];
        text += (i == 0 ? " " : ", ") + (status == 0 ? std::string("no status") : std::to_string(status)) +
                " x" + std::to_string(count);
    }
    text += "\n";
    text += "failed: " + std::to_string(s.failed) + "\n";
    for (const TRepeatSummary::TFailure& f : s.failures) {
        std::snprintf(row, sizeof row, "%7d  ", f.count);
        text += row + (f.errorCode != 0 ? std::to_string(f.errorCode) + " " : std::string()) + f.text + "\n";
    }
    text += "connections opened: " + std::to_string(s.connectionsOpened) + "\n";
    if (!s.histogram.empty()) {
        text += "totals (ms):\n";
        text += HistogramText(s.histogram);
    }
    return text;
}

nlohmann::json RepeatSummaryJson(const TRepeatSummary& s) {
    using nlohmann::json;
    json phases = json::object();
    for (std::size_t i = 0; i < RepeatPhaseCount; ++i) {
        const TSampleStats& p = s.phases[i];
        phases[RepeatPhaseKey(static_cast<TRepeatPhase>(i))] = {{"count", p.count},     {"minMs", p.min},
                                                                {"medianMs", p.median}, {"p90Ms", p.p90},
                                                                {"p99Ms", p.p99},       {"maxMs", p.max}};
    }
    json statuses = json::array();
    for (const auto& [status, count] : s.statuses)
        statuses.push_back({{"status", status}, {"count", count}});
    json failures = json::array();
    for (const TRepeatSummary::TFailure& f : s.failures)
        failures.push_back({{"errorCode", f.errorCode}, {"text", f.text}, {"count", f.count}});
    json histogram = json::array();
    for (const THistogramBucket& b : s.histogram)
        histogram.push_back({{"fromMs", b.fromMs}, {"toMs", b.toMs}, {"count", b.count}});
    return {{"requested", s.requested},
            {"run", s.run},
            {"passed", s.passed},
            {"failed", s.failed},
            {"aborted", s.aborted},
            {"interrupted", s.interrupted},
            {"seconds", s.seconds},
            {"phases", phases},
            {"statuses", statuses},
            {"failures", failures},
            {"connectionsOpened", s.connectionsOpened},
            {"histogram", histogram}};
}

int RepeatExitStatus(const TRepeatSummary& s, const TRepeatOptions& o) {
    if (s.interrupted) return 128 + SIGINT;
    if (o.haveFailUnder) {
        // A share given with decimals ("99.9") is met by the count it names, not missed by the
        // last bit of a product.
        const double needed = o.failUnderPercent * static_cast<double>(s.run) / 100.0;
        return static_cast<double>(s.passed) + 1e-9 >= needed ? CliExitOk : CliExitFailed;
    }
    return s.failed > 0 ? CliExitFailed : CliExitOk;
}

std::string RepeatTestLine(const TRepeatTest& t) {
    std::string line = "test " + std::to_string(t.number) + ": ";
    if (t.passed)
        line += t.status == 0 ? std::string("passed") : std::to_string(t.status);
    else
        line +=
            "failed: " + (t.errorCode != 0 ? std::to_string(t.errorCode) + " " : std::string()) + t.failure;
    const auto& total = t.phases[static_cast<std::size_t>(TRepeatPhase::Total)];
    if (total) line += ", " + Fixed(*total, 2) + " ms";
    return line;
}

// ------------------------------------------------------------------ the series

namespace {

volatile std::sig_atomic_t g_interrupts = 0;

extern "C" void OnInterrupt(int) {
    if (g_interrupts < 2) g_interrupts = g_interrupts + 1;
}

// The bodies of a series are read to their end (decoded with --compressed) and dropped.
class TDropStream : public TStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t count) override {
        size_ += count;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
    std::int64_t Size() override { return size_; }
    // A rewind (a redirect's body replaced by the next) takes the count back.
    void SetSize(std::int64_t newSize) override { size_ = std::min(size_, newSize); }
    void Reset() { size_ = 0; }

private:
    std::int64_t size_ = 0;
};

// The client of one running test, driven by its events as RunRequestSync drives it, without
// waiting: the inactivity limit is checked by the series between two turns of the messages.
class TSeriesClient final : public TSslHttpCli {
public:
    void Begin(THttpRequest kind) {
        StartRequest(kind);
        if (!Sock()->Counter()) Sock()->CreateCounter();
        Sock()->Counter()->LastSendTick = GetTickCount();
    }
    // Silence on the request for limitMs or more (over HTTP/2 on its own stream).
    bool Silent(std::uint32_t limitMs) const {
        const TWSocketCounter* counter = Sock()->Counter();
        return counter && TickDiff(ex_->LastActivity(counter->LastAliveTick()), GetTickCount()) >= limitMs;
    }
    void AbortOnTimeout() { AbortUnderWay(httperr::Timeout, "Request aborted on timeout"); }
};

// One line of a reason that may have several.
std::string OneLine(std::string text) {
    for (std::size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p))
        text.replace(p, 1, "; ");
    return text;
}

class TSeries {
public:
    TSeries(const TCliOptions& o, TRepeatHooks hooks) : o_(o), r_(o.repeat), hooks_(std::move(hooks)) {}
    ~TSeries() {
        for (auto& s : slots_)
            Close(*s);
    }
    TSeries(const TSeries&) = delete;
    TSeries& operator=(const TSeries&) = delete;

    // linkprobe-cli's series: its lines, its summary, its --json and Ctrl-C.
    int Run();
    // The series alone, for a caller that shows it itself.
    TRepeatSummary RunQuiet(std::vector<TRepeatTest>& tests);

private:
    using Clock = std::chrono::steady_clock;

    struct TSlot {
        std::unique_ptr<TSslContext> context;
        std::unique_ptr<TSeriesClient> client;
        std::unique_ptr<TRequestReport> report;
        std::unique_ptr<TStream> sendStream;
        TDropStream body;
        int number = 0; // of the running test; 0: none runs
        bool done = false;
        bool timedOut = false;
        bool abortedByUser = false;
        int connections = 0;
        // The test could not start (its client could not be set up, or refused the request).
        bool startFailed = false;
        int startErrorCode = 0;
        std::string startError;
        std::string socksError;
        double startMs = 0;
    };

    bool Prepare();
    // Throws the library's refusal of a TLS setting before anything is sent.
    void CheckTlsSettings() const;
    // Runs the tests until all ended or the stop level ended the series.
    TRepeatSummary Loop();
    int StopLevel() const { return hooks_.stopLevel ? hooks_.stopLevel() : 0; }
    void Open(TSlot& s);
    void Close(TSlot& s);
    void Start(TSlot& s, int number, Clock::time_point at);
    void Harvest(TSlot& s);
    void Judge(TSlot& s, TRepeatTest& t) const;
    std::unique_ptr<TStream> SendStream() const;
    int Running() const {
        return static_cast<int>(
            std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->number != 0; }));
    }
    void Progress(bool force);
    void EndProgress();
    bool WriteJson(const TRepeatSummary& summary, int status) const;

    const TCliOptions& o_;
    const TRepeatOptions& r_;
    TRepeatHooks hooks_;
    TIcsLogger logger_;
    THttpRequest kind_ = THttpRequest::httpGET;
    std::string customMethod_;
    std::string body_; // --data or standard input; a file is read by each test
    std::vector<std::unique_ptr<TSlot>> slots_;
    TTally tally_;
    bool keepTests_ = false;
    std::vector<TRepeatTest> tests_;
    // Each test's entry of --json, by its number; empty for a test that did not end.
    std::vector<std::string> testJson_;
    Clock::time_point start_ = Clock::now();
    bool progressLine_ = false;
    bool lines_ = false;
    std::size_t progressWidth_ = 0;
    Clock::time_point lastProgress_;
    std::string lastText_;
};

bool TSeries::Prepare() {
    if (o_.dataFile == "-") {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                PrintErr(std::string("Cannot read the body from standard input: ") + std::strerror(errno) +
                         "\n");
                return false;
            }
            body_.append(buf, static_cast<std::size_t>(n));
        }
    } else if (o_.dataFile.empty()) {
        body_ = o_.data;
    }
    kind_ = RequestKind(o_.method, o_.command == "post" || o_.haveData, customMethod_);
    if (!o_.logFile.empty() && o_.logFile != "-") {
        logger_.SetLogOptions(RunnerLogOptions());
        logger_.SetLogFileName(o_.logFile);
        logger_.SetWriteBatched(true);
    }
    if (std::string why; !UseCliLog(logger_, o_.logFile, why) && !o_.silent)
        PrintErr(std::string(Program) + ": warning: no protocol log: " + why + "\n");
    return true;
}

std::unique_ptr<TStream> TSeries::SendStream() const {
    if (!o_.dataFile.empty() && o_.dataFile != "-")
        return std::make_unique<TFileStream>(o_.dataFile, fmOpenRead);
    auto m = std::make_unique<TMemoryStream>();
    m->WriteString(body_);
    m->SetPosition(0);
    return m;
}

void TSeries::Open(TSlot& s) {
    s.context = std::make_unique<TSslContext>();
    s.client = std::make_unique<TSeriesClient>();
    TSeriesClient& c = *s.client;
    c.SetIcsLogger(&logger_);
    ApplyRequestOptions(o_, c, *s.context);
    c.SetCustomMethod(customMethod_);
    // The socket's own connect event: a request on a kept connection does not fire it, a
    // connect that failed fires it with its error.
    TWSocket* socket = c.CtrlSocket();
    socket->OnSessionConnected = [&s, connected = socket->OnSessionConnected](TObject* sender,
                                                                              std::uint16_t error) {
        if (error == 0) ++s.connections;
        if (connected) connected(sender, error);
    };
    c.OnSocksError = [&s](TObject*, int, const std::string& msg) { s.socksError = msg; };
    c.OnRequestDone = [&s](TObject*, THttpRequest, std::uint16_t) { s.done = true; };
    // After the handlers above, which it keeps calling.
    s.report = std::make_unique<TRequestReport>();
    s.report->Attach(c);
}

void TSeries::Close(TSlot& s) {
    s.report.reset();
    if (s.client) {
        s.client->SetRcvdStream(nullptr);
        s.client->SetSendStream(nullptr);
        s.client->SetIcsLogger(nullptr);
        s.client->SetSslContext(nullptr);
    }
    s.client.reset();
    s.context.reset();
    s.sendStream.reset();
}

void TSeries::Start(TSlot& s, int number, Clock::time_point at) {
    s.number = number;
    s.done = false;
    s.timedOut = false;
    s.abortedByUser = false;
    s.connections = 0;
    s.startFailed = false;
    s.startErrorCode = 0;
    s.startError.clear();
    s.socksError.clear();
    s.startMs = std::chrono::duration<double, std::milli>(at - start_).count();
    const bool fresh = !s.client;
    try {
        if (fresh) {
            Open(s);
        } else {
            // A kept client: a redirect of the last test moved its URL.
            s.report->ClearExchanges();
            s.client->SetURL(o_.url);
        }
        s.sendStream = SendStream();
        s.client->SetSendStream(s.sendStream.get());
        s.body.Reset();
        s.client->SetRcvdStream(&s.body);
        s.client->Begin(kind_);
    } catch (EHttpException& e) {
        s.startErrorCode = e.ErrorCode();
        s.startError = e.Message();
        s.startFailed = true;
    } catch (Exception& e) {
        s.startError = SslErrorOneLine(e.Message());
        s.startFailed = true;
    }
    if (!s.startFailed) return;
    s.done = true;
    // A client half set up is not kept for the next test.
    if (fresh) Close(s);
}

// The outcome of the test that ended, as a single run judges it.
void TSeries::Judge(TSlot& s, TRepeatTest& t) const {
    bool failed = true;
    bool statusFailure = false;
    if (s.startFailed || !s.client) {
        t.errorCode = s.startErrorCode;
        t.failure = s.startError;
    } else {
        const TSeriesClient& c = *s.client;
        const int error = c.RequestDoneError();
        const int code = c.StatusCode();
        if (error != 0) {
            t.errorCode = error & 0xFFFF;
            t.failure = c.ReasonPhrase();
        } else if (code >= 400 && code != 401 && code != 407) {
            statusFailure = true;
            t.errorCode = code;
            t.failure = c.ReasonPhrase();
        } else if (code == 0) {
            t.failure = "HTTP no status code (the answer had no status line)";
        } else if (code == 401 || code == 407) {
            statusFailure = true;
            const bool proxy = code == 407;
            t.errorCode = code;
            t.failure = c.ReasonPhrase();
            const std::string& withheld = c.CredentialsWithheldFor();
            if (c.NtlmChallengeMissing()) {
                // The reason says it all.
            } else if (!proxy && !withheld.empty()) {
                t.failure += "; credentials are not sent to another host: " + withheld +
                             "; --location-trusted sends them";
            } else {
                t.failure +=
                    "; " + ChallengeAdvice(c.ReceivedHeader(), proxy, proxy ? o_.haveProxyUser : o_.haveUser,
                                           proxy ? o_.proxyAuth : o_.serverAuth);
            }
        } else if (!c.LocationError().empty()) {
            t.errorCode = code;
            t.failure = c.LocationError();
        } else if (!o_.noFollow && IsRedirectStatus(code) && HasHeader(c.ReceivedHeader(), "location") &&
                   c.LocationChangeCurCount() > c.LocationChangeMaxCount()) {
            t.errorCode = code;
            t.failure = "Stopped after " + std::to_string(c.LocationChangeMaxCount()) + " redirects";
        } else {
            failed = false;
        }
    }
    if (statusFailure && !o_.failOnStatus) failed = false;
    t.passed = !failed;
    if (t.passed) {
        t.errorCode = 0;
        t.failure.clear();
        return;
    }
    if (t.failure.empty()) t.failure = "(no reason given)";
    if (!s.socksError.empty()) t.failure += "; SOCKS: " + s.socksError;
    t.failure = OneLine(t.failure);
}

void TSeries::Harvest(TSlot& s) {
    const int number = s.number;
    s.number = 0;
    if (s.abortedByUser) {
        Close(s);
        return;
    }
    TRepeatTest t;
    t.number = number;
    t.startMs = s.startMs;
    Judge(s, t);
    if (s.report) {
        const std::vector<TReportExchange>& exchanges = s.report->Exchanges();
        t.phases = TestPhases(exchanges);
        // The status of the last response that came: the client's own code stands for a
        // connection that gave none.
        for (auto it = exchanges.rbegin(); it != exchanges.rend() && t.status == 0; ++it)
            t.status = it->statusCode;
    }
    t.connectionsOpened = s.connections;
    if (!o_.jsonFile.empty()) {
        nlohmann::json entry = {
            {"test", t.number},
            {"passed", t.passed},
            {"status", t.status},
            {"failure", t.passed ? nlohmann::json(nullptr)
                                 : nlohmann::json{{"errorCode", t.errorCode}, {"text", t.failure}}},
            {"connectionsOpened", t.connectionsOpened},
            {"startMs", t.startMs},
            {"report", s.report ? nlohmann::json::parse(s.report->ToJson(-1)) : nlohmann::json(nullptr)},
        };
        testJson_[static_cast<std::size_t>(number - 1)] =
            entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    lastText_ = RepeatTestLine(t);
    if (lines_) PrintErr(lastText_ + "\n");
    tally_.Add(t);
    if (hooks_.onTest) hooks_.onTest(t);
    // The window draws every test; the command line keeps only what its summary needs.
    if (keepTests_) tests_.push_back(std::move(t));
    // Without --reuse the next test has a client of its own, and so a new connection.
    if (!r_.reuse) Close(s);
    Progress(false);
}

void TSeries::Progress(bool force) {
    if (!progressLine_) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - lastProgress_ < std::chrono::milliseconds(100)) return;
    lastProgress_ = now;
    const int failed = tally_.Failed();
    std::string text = std::to_string(tally_.Run()) + "/" + std::to_string(r_.tests) + " done, " +
                       std::to_string(tally_.Run() - failed) + " passed, " + std::to_string(failed) +
                       " failed, " + std::to_string(Running()) + " running";
    if (!lastText_.empty()) text += "; last " + lastText_;
    const std::size_t width = text.size();
    if (text.size() < progressWidth_) text.append(progressWidth_ - text.size(), ' ');
    progressWidth_ = width;
    PrintErr("\r" + text);
}

void TSeries::EndProgress() {
    if (!progressLine_ || progressWidth_ == 0) return;
    Progress(true);
    PrintErr("\n");
    progressWidth_ = 0;
}

bool TSeries::WriteJson(const TRepeatSummary& summary, int status) const {
    nlohmann::json series = {{"url", o_.url},
                             {"tests", r_.tests},
                             {"parallel", r_.parallel},
                             {"intervalSeconds", r_.intervalSeconds},
                             {"reuse", r_.reuse}};
    nlohmann::json cli = {{"exitStatus", status}};
    // The tests' entries are kept as text: they are written as they are, one per line.
    std::string text = "{\n  \"version\": 1,\n  \"series\": " + series.dump() + ",\n  \"tests\": [";
    bool first = true;
    for (const std::string& entry : testJson_) {
        if (entry.empty()) continue;
        text += (first ? "\n    " : ",\n    ") + entry;
        first = false;
    }
    text += first ? "],\n" : "\n  ],\n";
    text += "  \"summary\": " +
            RepeatSummaryJson(summary).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            ",\n  \"cli\": " + cli.dump() + "\n}\n";
    if (o_.jsonFile == "-") {
        const bool ok =
            std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
        if (!ok) PrintErr(std::string(Program) + ": cannot write the report to standard output\n");
        return ok;
    }
    std::ofstream out(o_.jsonFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        PrintErr(std::string(Program) + ": cannot write the report to " + Quoted(o_.jsonFile) + "\n");
        return false;
    }
    return true;
}

void TSeries::CheckTlsSettings() const {
    TSslContext context;
    TSslHttpCli probe;
    try {
        ApplyRequestOptions(o_, probe, context);
    } catch (...) {
        probe.SetSslContext(nullptr);
        throw;
    }
    probe.SetSslContext(nullptr);
}

int TSeries::Run() {
    if (!Prepare()) return CliExitFailed;
    // A TLS setting the library refuses is a usage error, before anything is sent.
    try {
        CheckTlsSettings();
    } catch (Exception& e) {
        PrintErr(std::string(Program) + ": " + SslErrorOneLine(e.Message()) + "\n");
        return CliExitUsage;
    }
    progressLine_ = !o_.silent && ::isatty(STDERR_FILENO) == 1;
    lines_ = !o_.silent && !progressLine_;
    if (!o_.jsonFile.empty()) testJson_.resize(static_cast<std::size_t>(r_.tests));

    g_interrupts = 0;
    hooks_.stopLevel = [] { return static_cast<int>(g_interrupts); };
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous);
    TRepeatSummary summary = Loop();
    ::sigaction(SIGINT, &previous, nullptr);

    int status = RepeatExitStatus(summary, r_);
    const std::string text = RepeatSummaryText(summary);
    if (o_.jsonFile == "-") {
        PrintErr(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    if (!o_.jsonFile.empty() && !WriteJson(summary, status) && status == CliExitOk) status = CliExitFailed;
    logger_.CloseLogFile();
    return status;
}

TRepeatSummary TSeries::RunQuiet(std::vector<TRepeatTest>& tests) {
    if (!Prepare()) throw Exception("Cannot read the body of the series");
    CheckTlsSettings();
    keepTests_ = true;
    TRepeatSummary summary = Loop();
    tests = tests_;
    return summary;
}

TRepeatSummary TSeries::Loop() {
    for (int i = 0; i < r_.parallel; ++i)
        slots_.push_back(std::make_unique<TSlot>());
    // No limit is a limit beyond any test's patience, as ApplyRequestOptions sets it.
    const std::uint32_t limitMs = (o_.timeout == 0 ? 4294967u : o_.timeout) * 1000u;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r_.intervalSeconds));
    start_ = Clock::now();
    Clock::time_point nextStart = start_;
    int next = 1;
    bool stopping = false;
    bool aborting = false;
    for (;;) {
        if (StopLevel() >= 1 && !stopping) {
            stopping = true;
            const int running = Running();
            if (running > 0 && !o_.silent) {
                EndProgress();
                PrintErr(std::string(Program) + ": interrupted: no more tests start; waiting for the " +
                         std::to_string(running) + " running (Ctrl-C again aborts them)\n");
            }
        }
        if (StopLevel() >= 2 && !aborting) {
            aborting = true;
            for (auto& s : slots_)
                if (s->number != 0 && !s->done) {
                    s->abortedByUser = true;
                    if (s->client && s->client->State() != THttpState::httpReady) s->client->Abort();
                }
        }
        for (auto& s : slots_)
            if (s->number != 0 && s->done) Harvest(*s);
        for (auto& s : slots_)
            if (s->number != 0 && !s->timedOut && s->client && s->client->State() != THttpState::httpReady &&
                s->client->Silent(limitMs)) {
                s->timedOut = true;
                s->client->AbortOnTimeout();
            }
        // Each start at least the interval after the one before, and only in a free slot.
        while (!stopping && next <= r_.tests && Clock::now() >= nextStart) {
            auto free =
                std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->number == 0; });
            if (free == slots_.end()) break;
            const Clock::time_point started = Clock::now();
            Start(**free, next++, started);
            nextStart = started + interval;
            Progress(false);
        }
        const int running = Running();
        if (running == 0 && (next > r_.tests || stopping)) break;
        if (std::any_of(slots_.begin(), slots_.end(),
                        [](const auto& s) { return s->number != 0 && s->done; }))
            continue;
        // A Ctrl-C is seen within this wait's bound; a start that is due comes no later.
        auto wait = std::chrono::milliseconds(50);
        const bool freeSlot = running < r_.parallel;
        if (!stopping && next <= r_.tests && freeSlot) {
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(nextStart - Clock::now());
            wait = std::clamp(due, std::chrono::milliseconds(0), wait);
        }
        if (wait.count() > 0) Application().WaitForInput(static_cast<std::uint32_t>(wait.count()));
        Application().ProcessMessages();
        Progress(false);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    EndProgress();
    for (auto& s : slots_)
        Close(*s);

    TRepeatSummary summary = tally_.Summary(r_.tests);
    summary.interrupted = stopping;
    // Started and not ended: running at the second Ctrl-C.
    summary.aborted = (next - 1) - summary.run;
    summary.seconds = seconds;
    summary.title =
        (customMethod_.empty() ? HttpMethodName(kind_) : customMethod_) + " " + o_.url + ", " +
        (r_.parallel == 1 ? std::string("one at a time") : std::to_string(r_.parallel) + " at a time") +
        (r_.reuse ? ", on " + std::string(r_.parallel == 1 ? "a kept connection" : "kept connections")
                  : std::string(", a new connection each"));
    if (r_.intervalSeconds > 0)
        summary.title += ", starts " + Fixed(r_.intervalSeconds, 3) + " s apart at least";
    return summary;
}

} // namespace

int RunRepeat(const TCliOptions& options) {
    // A reader that goes away is an error of the write, not a signal that kills.
    ::signal(SIGPIPE, SIG_IGN);
    TSeries series(options, TRepeatHooks{});
    return series.Run();
}

TRepeatSummary RunRepeatSeries(const TCliOptions& options, const TRepeatHooks& hooks,
                               std::vector<TRepeatTest>& tests) {
    TSeries series(options, hooks);
    return series.RunQuiet(tests);
}

} // namespace lp
