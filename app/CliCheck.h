// linkprobe-cli check: one request judged as a monitoring plugin judges it (check_http,
// check_curl): one line on standard output, the state as the exit status (0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN) and performance data after a "|". The state is decided from the
// request report alone, so the decision can be tried on made reports, without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/IcsUtils.h"
#include "http/HttpReport.h"

namespace CLI {
class App;
}

namespace lp {

struct TCliOptions;

enum class TCheckState { csOk = 0, csWarning = 1, csCritical = 2, csUnknown = 3 };

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* CheckStateName(TCheckState state);

// A range of status codes an answer may have; a single code is a range of one.
struct TStatusRange {
    int first = 0;
    int last = 0;
};

// What the answer must be for the check to be OK, and where WARNING and CRITICAL begin.
struct TCheckLimits {
    // Empty: 200 to 399 (2xx and 3xx). expectStatusText is the list as it is shown.
    std::vector<TStatusRange> expectStatus;
    std::string expectStatusText = "200-399";
    // The final body must hold this text (bytes as given, case counts).
    std::optional<std::string> expectBody;
    // Milliseconds from the first exchange's start to the end of the final response; a time
    // past the limit is WARNING or CRITICAL.
    std::optional<std::int64_t> timeWarnMs;
    std::optional<std::int64_t> timeCritMs;
    // Whole days the server's certificate (the leaf of the final exchange's chain) has left; a
    // count below the limit is WARNING or CRITICAL.
    std::optional<std::int64_t> daysWarn;
    std::optional<std::int64_t> daysCrit;
};

// The check's options as the command line gives them, before they are read.
struct TCheckArgs {
    std::optional<std::string> expectStatus, expectBody, timeWarn, timeCrit, daysWarn, daysCrit;
};

// Adds --expect-status, --expect-body, --max-time-warn, --max-time-crit, --cert-days-warn and
// --cert-days-crit to the command line's table; their texts go into args.
void AddCheckOptions(CLI::App& app, TCheckArgs& args);

// Reads the check's options into options.check and gives check its own defaults (a 10 s
// timeout unless --timeout is given). given: the names of the options on the command line
// ("--timeout", "--json"...). The reason of a usage error: a check option with another command,
// an option that does not go with check, a bad value, warning and critical limits in the wrong
// order; empty when there is none.
std::string CheckCommandProblem(const std::vector<std::string>& given, const TCheckArgs& args,
                                TCliOptions& options);

// Reads an --expect-status list: codes (100 to 599), ranges ("301-308") and classes ("2xx"),
// separated by commas. False with the reason.
bool ParseStatusList(const std::string& text, std::vector<TStatusRange>& ranges, std::string& error);

// What one run gave, as the decision needs it.
struct TCheckRun {
    // The report's exchanges, the final response's last.
    std::vector<TReportExchange> exchanges;
    // Why the request gave no answer to judge (connection, TLS, timeout, a redirect that could
    // not be followed); empty when an answer came.
    std::string failure;
    // Whether the final body held the --expect-body text.
    bool bodyFound = false;
};

struct TCheckResult {
    TCheckState state = TCheckState::csUnknown;
    std::string line; // without a line end
};

// The state and the line of a run:
//   HTTP OK: 200 OK in 0.012 s, certificate 41 days | time=0.012s;0.5;1.0 size=1234B;;; days=41;14;7
// A failed limit follows the summary after "; " ("time above the critical limit of 1.0 s"), the
// most severe first; a failed request is "HTTP CRITICAL: " and its reason, without
// performance data. Without TLS there is no certificate part.
TCheckResult DecideCheck(const TCheckLimits& limits, const TCheckRun& run);

// The UNKNOWN line of a check that could not run (a usage error among them).
TCheckResult CheckUnknown(const std::string& reason);

// Text on one line for the check's output: line breaks become "; ", control bytes C escapes
// and "|", which would begin the performance data, "\x7C".
std::string CheckLineText(const std::string& text);

// The final response's body as it passes: counted and searched for a text, nothing kept but
// the bytes that may begin a match across two pieces. Restart at each response.
class TCheckBodyStream : public TStream {
public:
    explicit TCheckBodyStream(std::string text) : text_(std::move(text)) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
    std::int64_t Size() override { return size_; }
    // A rewind drops what was received of the response: the search begins again.
    void SetSize(std::int64_t newSize) override;
    void Restart();
    bool Found() const { return found_; }

private:
    std::string text_;
    std::string tail_;
    bool found_ = false;
    std::int64_t size_ = 0;
};

// The command: runs the request with the options' settings and writes the line to standard
// output; returns the state as the exit status.
int CheckMain(const TCliOptions& options);

// Writes the UNKNOWN line of a usage error to standard output; returns 3.
int CheckUsageError(const std::string& reason);

} // namespace lp
