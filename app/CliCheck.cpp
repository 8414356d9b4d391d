/*
 * Runs one HTTP request and reduces it to a line on standard output and an exit status for a
 * monitoring system. AddCheckOptions stores the option texts raw, and CheckCommandProblem reads
 * them into the limits inside TCliOptions, so it has to run before CheckMain. CheckMain sends the
 * request, lets TCheckBodyStream search the body as it arrives, and collects exchanges, failure
 * and search result in a TCheckRun. DecideCheck judges that run without touching the network, and
 * Emit writes the line. Usage errors leave through CheckUnknown and Emit too, so they have the
 * same form.
 */
#include "app/CliCheck.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <CLI/CLI.hpp>

#include "app/CliRunner.h"
#include "app/CliShared.h"
#include "app/RequestOptions.h"
#include "app/RunnerSettings.h"
#include "http/IcsUrl.h"
#include "http/SslHttpCli.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// Seconds of silence a check allows unless --timeout says otherwise: a monitoring system runs
// many checks and waits for each (check_http's default).
constexpr std::uint32_t CheckTimeout = 10;

// These ceilings also keep later arithmetic small: 86400000 ms times 1000 is 86400000000
// microseconds, well inside 64 bits.
constexpr std::int64_t MaxTimeLimitMs = 86400000; // a day
constexpr std::int64_t MaxDaysLimit = 36500;

// The comparison is exact, so name must carry its dashes, as in "--timeout".
bool Given(const std::vector<std::string>& given, const char* name) {
    return std::find(given.begin(), given.end(), name) != given.end();
}

// For usage messages: the user's own text is escaped before it goes between the quotes.
std::string Quoted(const std::string& s) {
    return "\"" + EscapeForMessage(s) + "\"";
}

// A whole number from low to high; false when the text is not one.
bool ParseWhole(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t& value) {
    // At most 12 digits reach stoll, so it can neither throw nor overflow. A sign, a space or a
    // decimal point fails the digit test; leading zeros pass, so "0200" reads as 200.
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoll(text);
    // value has been written even when the range test fails, so callers must look at the result
    // before they use it.
    return value >= low && value <= high;
}

// Milliseconds as the seconds of a limit: "0.5", "1.0", "0.25".
std::string LimitSeconds(std::int64_t ms) {
    // Works on whole numbers, so no rounding enters. 1500 gives "1." and "500", which is trimmed
    // to "1.5".
    std::string text = std::to_string(ms / 1000) + ".";
    char frac[8];
    // The three-digit padding carries the place value: 50 ms must become "050" and then "0.05",
    // not "0.5".
    std::snprintf(frac, sizeof frac, "%03d", static_cast<int>(ms % 1000));
    std::string digits = frac;
    // One digit always stays, so 1000 ms reads "1.0" rather than "1.".
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    return text + digits;
}

// Microseconds as measured seconds, three decimals: "0.012".
std::string MeasuredSeconds(std::int64_t us) {
    char buf[32];
    // Rounded for display only: DecideCheck compares the microseconds themselves, so 1000400 us
    // prints as "1.000" and is still above a limit of 1000 ms.
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(us) / 1e6);
    return buf;
}

// "200 OK" of "HTTP/1.1 200 OK"; the code alone when the line has no more (HTTP/2).
std::string StatusText(const TReportExchange& ex) {
    // The text begins after the first space, which drops the version. "HTTP/1.1 404 Not Found"
    // becomes "404 Not Found".
    const std::size_t space = ex.statusLine.find(' ');
    std::string text = space == std::string::npos ? std::string() : ex.statusLine.substr(space + 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    if (text.empty()) text = std::to_string(ex.statusCode);
    // The reason phrase comes from the server, so a "|" in it has to be escaped or it would begin
    // the performance data early.
    return CheckLineText(text);
}

bool StatusExpected(const TCheckLimits& limits, int code) {
    // An empty list stands for the default. The bounds must agree with the "200-399" that
    // expectStatusText holds by default, since that text is what the failure message shows.
    if (limits.expectStatus.empty()) return code >= 200 && code <= 399;
    // Both ends of a range count. Ranges may overlap or repeat, because one match is enough.
    return std::any_of(limits.expectStatus.begin(), limits.expectStatus.end(),
                       [code](const TStatusRange& r) { return code >= r.first && code <= r.last; });
}

// Worse first: CRITICAL, WARNING, UNKNOWN, OK (a limit that failed outweighs one that could not
// be checked).
int Severity(TCheckState state) {
    // The enum's own values cannot serve for sorting: csUnknown is 3 there, above csCritical, but
    // here it ranks below csWarning.
    switch (state) {
    case TCheckState::csCritical:
        return 3;
    case TCheckState::csWarning:
        return 2;
    case TCheckState::csUnknown:
        return 1;
    default:
        return 0;
    }
}

std::string OptionalLimit(const std::optional<std::int64_t>& value, bool seconds) {
    // An unset limit becomes an empty field whose semicolons stay, as in "time=0.012s;;1.0", so
    // the critical limit keeps its position.
    if (!value) return {};
    return seconds ? LimitSeconds(*value) : std::to_string(*value);
}

int Emit(const TCheckResult& result) {
    // The line end is added here, because TCheckResult::line is kept without one.
    const std::string text = result.line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The enum values are the exit statuses themselves, so renumbering TCheckState would change
    // what the calling system reads.
    return static_cast<int>(result.state);
}

} // namespace

// The names appear in the output line after "HTTP ", where DecideCheck puts them.
const char* CheckStateName(TCheckState state) {
    switch (state) {
    case TCheckState::csOk:
        return "OK";
    case TCheckState::csWarning:
        return "WARNING";
    case TCheckState::csCritical:
        return "CRITICAL";
    default:
        return "UNKNOWN";
    }
}

// Only stores texts: nothing is judged while CLI11 parses, so CheckCommandProblem can report a bad
// value in its own words. The callbacks write through pointers into args, which must therefore
// outlive the parsing.
void AddCheckOptions(CLI::App& app, TCheckArgs& args) {
    const struct {
        const char* name;
        std::optional<std::string>* text;
        const char* value;
        const char* help;
    } options[] = {
        {"--expect-status", &args.expectStatus, "LIST",
         "check: the statuses that are OK, as codes, ranges and classes (200,301-302,2xx); default 2xx and "
         "3xx"},
        {"--expect-body", &args.expectBody, "TEXT", "check: the body must hold TEXT, else CRITICAL"},
        {"--max-time-warn", &args.timeWarn, "MS",
         "check: WARNING when the request takes longer than MS milliseconds"},
        {"--max-time-crit", &args.timeCrit, "MS",
         "check: CRITICAL when the request takes longer than MS milliseconds"},
        {"--cert-days-warn", &args.daysWarn, "N",
         "check: WARNING when the server's certificate has fewer than N days left"},
        {"--cert-days-crit", &args.daysCrit, "N",
         "check: CRITICAL when the server's certificate has fewer than N days left"},
    };
    for (const auto& option : options) {
        // The pointer is copied out of the table and captured by value, because the table and the
        // loop variable are gone by the time the callback runs.
        std::optional<std::string>* target = option.text;
        app.add_option_function<std::string>(
               option.name, [target](const std::string& value) { *target = value; }, option.help)
            ->option_text(option.value);
    }
}

// Splits at commas and turns each item into one inclusive range: "200,301-302,2xx" gives 200 to
// 200, 301 to 302 and 200 to 299. The first bad item ends the reading, with the ranges before it
// still in the vector.
bool ParseStatusList(const std::string& text, std::vector<TStatusRange>& ranges, std::string& error) {
    ranges.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        // Spaces around an item are dropped. An empty item, from an empty text or a trailing
        // comma, stays empty and fails in ParseWhole.
        const std::string item =
            IcsTrim(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        std::int64_t first = 0;
        std::int64_t last = 0;
        const std::size_t dash = item.find('-');
        bool ok = false;
        // Classes run from 1xx to 5xx, with x in either case. Something like "6xx" falls through
        // to ParseWhole, which refuses its letters.
        if (item.size() == 3 && item[0] >= '1' && item[0] <= '5' && (item[1] == 'x' || item[1] == 'X') &&
            (item[2] == 'x' || item[2] == 'X')) {
            first = static_cast<std::int64_t>(item[0] - '0') * 100;
            last = first + 99;
            ok = true;
        } else if (dash == std::string::npos) {
            ok = ParseWhole(item, 100, 599, first);
            last = first;
        } else {
            // Both ends must be codes in their own right and in ascending order, so "308-301" and
            // "301-" are refused.
            ok = ParseWhole(IcsTrim(item.substr(0, dash)), 100, 599, first) &&
                 ParseWhole(IcsTrim(item.substr(dash + 1)), 100, 599, last) && first <= last;
        }
        if (!ok) {
            error = Quoted(item) +
                    " is not a status code (100 to 599), a range of them (301-308) or a class (2xx)";
            return false;
        }
        ranges.push_back({static_cast<int>(first), static_cast<int>(last)});
        // The end is tested after the item has been stored, so the last item, which has no comma
        // behind it, is not lost.
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

// Returns the first problem found. It changes options as it goes, the timeout first and then the
// limits, so after a non-empty result they may be partly filled and should not be used for a run.
// The command and the method must already be set in them.
std::string CheckCommandProblem(const std::vector<std::string>& given, const TCheckArgs& args,
                                TCliOptions& o) {
    static const char* const checkOnly[] = {"--expect-status", "--expect-body",    "--max-time-warn",
                                            "--max-time-crit", "--cert-days-warn", "--cert-days-crit"};
    // For other commands only misplaced check options are looked for, and the options stay
    // untouched.
    if (o.command != "check") {
        for (const char* name : checkOnly)
            if (Given(given, name)) return std::string(name) + " goes with check only";
        return {};
    }
    // The check's result is one line on standard output and its exit status: nothing else may
    // write there, and the answer's status is judged by --expect-status.
    static const char* const notWithCheck[] = {
        "--data",   "--data-file", "--content-type", "--output", "--include", "--write-out",    "--json",
        "--timing", "--silent",    "--show-error",   "--fail",   "--no-fail", "--show-settings"};
    for (const char* name : notWithCheck)
        if (Given(given, name)) return std::string(name) + " does not go with check";
    // Decided by whether the option was given, not by its value, so a --timeout equal to the
    // general default still holds.
    if (!Given(given, "--timeout")) o.timeout = CheckTimeout;

    TCheckLimits& limits = o.check;
    if (args.expectStatus) {
        std::string error;
        if (!ParseStatusList(*args.expectStatus, limits.expectStatus, error))
            return "--expect-status: " + error;
        // The user's own spelling is kept for the message "status not in ...", instead of being
        // rebuilt from the ranges.
        limits.expectStatusText = IcsTrim(*args.expectStatus);
    }
    if (args.expectBody) {
        // An empty text is refused because it would match any body, and TCheckBodyStream does not
        // search for one at all.
        if (args.expectBody->empty()) return "--expect-body needs a text";
        if (o.method == "HEAD")
            return "--expect-body needs a body, and the answer to a HEAD request has none";
        limits.expectBody = *args.expectBody;
    }
    // One row for each numeric option, so parsing, range and error text stay in step. Times start
    // at 1 ms, but 0 days is allowed: that limit fires only for a certificate whose count is
    // negative.
    const struct {
        const char* name;
        const std::optional<std::string>* text;
        std::optional<std::int64_t>* value;
        std::int64_t low, high;
        const char* unit;
    } numbers[] = {
        {"--max-time-warn", &args.timeWarn, &limits.timeWarnMs, 1, MaxTimeLimitMs, "milliseconds"},
        {"--max-time-crit", &args.timeCrit, &limits.timeCritMs, 1, MaxTimeLimitMs, "milliseconds"},
        {"--cert-days-warn", &args.daysWarn, &limits.daysWarn, 0, MaxDaysLimit, "days"},
        {"--cert-days-crit", &args.daysCrit, &limits.daysCrit, 0, MaxDaysLimit, "days"},
    };
    for (const auto& n : numbers) {
        // An option that was not given leaves its limit unset, which DecideCheck takes as no
        // limit.
        if (!*n.text) continue;
        std::int64_t value = 0;
        if (!ParseWhole(**n.text, n.low, n.high, value))
            return std::string(n.name) + " takes whole " + n.unit + " (" + std::to_string(n.low) + " to " +
                   std::to_string(n.high) + "), not " + Quoted(**n.text);
        *n.value = value;
    }
    // The warning comes before the critical state: a longer time, a count of days still larger.
    if (limits.timeWarnMs && limits.timeCritMs && *limits.timeWarnMs > *limits.timeCritMs)
        return "--max-time-warn " + std::to_string(*limits.timeWarnMs) + " is above --max-time-crit " +
               std::to_string(*limits.timeCritMs) + ": the warning limit must not be past the critical one";
    // Days run the other way from times: fewer is worse, so the warning limit must be the larger
    // one, as in 14 and 7. Equal limits are accepted, and then only the critical state can occur.
    if (limits.daysWarn && limits.daysCrit && *limits.daysWarn < *limits.daysCrit)
        return "--cert-days-warn " + std::to_string(*limits.daysWarn) + " is below --cert-days-crit " +
               std::to_string(*limits.daysCrit) + ": the warning limit must not be past the critical one";
    return {};
}

// Joins the non-empty lines first and escapes afterwards, because the line breaks must still be
// there to split at. "a\r\n\r\nb" becomes "a; b".
std::string CheckLineText(const std::string& text) {
    std::string joined;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
        if (lf == std::string::npos) break;
        at = lf + 1;
    }
    std::string out;
    for (const char c : EscapeForMessage(joined, 1000)) {
        if (c == '|')
            out += "\\x7C";
        else
            out += c;
    }
    return out;
}

// Gives no performance data, since there is no measured run to report.
TCheckResult CheckUnknown(const std::string& reason) {
    return {TCheckState::csUnknown, "HTTP UNKNOWN: " + CheckLineText(reason)};
}

// Judges in a fixed order: a failed request ends it at once, then status, body, time and
// certificate each add at most one problem. The worst problem sets the state, but all of them
// appear in the line.
TCheckResult DecideCheck(const TCheckLimits& limits, const TCheckRun& run) {
    if (!run.failure.empty())
        return {TCheckState::csCritical, "HTTP CRITICAL: " + CheckLineText(run.failure)};
    // Guards the call of back() below, which needs at least one exchange.
    if (run.exchanges.empty()) return CheckUnknown("the request made no exchange");
    const TReportExchange& last = run.exchanges.back();
    if (last.statusCode == 0)
        return {TCheckState::csCritical, "HTTP CRITICAL: the answer had no status line"};

    // From the first exchange's start (a redirect's hops count) to the final response's end.
    const std::int64_t us = last.startUs + last.totalUs;
    // A final exchange that starts at 120000 us and takes 80000 us gives 200000 us, shown as
    // "0.200".
    const std::string seconds = MeasuredSeconds(us);
    std::string summary = StatusText(last) + " in " + seconds + " s";
    std::optional<std::int64_t> days;
    if (last.tls && !last.tls->chain.empty()) {
        // The first certificate of the chain is the server's own. A negative count means it has
        // expired, so the sign is turned for the message.
        days = last.tls->chain.front().daysLeft;
        summary += *days >= 0 ? ", certificate " + std::to_string(*days) + " days"
                              : ", certificate expired " + std::to_string(-*days) + " days ago";
    }

    std::vector<std::pair<TCheckState, std::string>> problems;
    if (!StatusExpected(limits, last.statusCode))
        problems.emplace_back(TCheckState::csCritical,
                              "status not in " + CheckLineText(limits.expectStatusText));
    if (limits.expectBody && !run.bodyFound)
        problems.emplace_back(TCheckState::csCritical,
                              "body does not contain \"" + CheckLineText(*limits.expectBody) + "\"");
    // Only a time past the limit fails: with 500 ms, 500000 us passes and 500001 us does not. The
    // else keeps a time beyond both limits from being reported twice.
    if (limits.timeCritMs && us > *limits.timeCritMs * 1000)
        problems.emplace_back(TCheckState::csCritical,
                              "time above the critical limit of " + LimitSeconds(*limits.timeCritMs) + " s");
    else if (limits.timeWarnMs && us > *limits.timeWarnMs * 1000)
        problems.emplace_back(TCheckState::csWarning,
                              "time above the warning limit of " + LimitSeconds(*limits.timeWarnMs) + " s");
    if (days) {
        // A count equal to the limit passes: with a limit of 14, 14 days are fine and 13 are not.
        if (limits.daysCrit && *days < *limits.daysCrit)
            problems.emplace_back(TCheckState::csCritical, "certificate days below the critical limit of " +
                                                               std::to_string(*limits.daysCrit));
        else if (limits.daysWarn && *days < *limits.daysWarn)
            problems.emplace_back(TCheckState::csWarning, "certificate days below the warning limit of " +
                                                              std::to_string(*limits.daysWarn));
    } else if (limits.daysCrit || limits.daysWarn) {
        // A certificate limit that cannot be tested must not end as OK. UNKNOWN ranks lowest among
        // the problems, so a failed status or time still decides the state.
        problems.emplace_back(TCheckState::csUnknown,
                              "no certificate to check: the answer did not come over TLS");
    }
    // The sort is stable, so problems of equal severity keep the order in which they were tested.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const auto& a, const auto& b) { return Severity(a.first) > Severity(b.first); });

    TCheckResult result;
    // After the sort the first problem is the worst one, so its state is the state of the whole
    // check.
    result.state = problems.empty() ? TCheckState::csOk : problems.front().first;
    result.line = std::string("HTTP ") + CheckStateName(result.state) + ": " + summary;
    for (const auto& problem : problems)
        result.line += "; " + problem.second;
    // Performance data: 'label'=value[UOM];[warn];[crit], the limits in the value's unit.
    result.line += " | time=" + seconds + "s;" + OptionalLimit(limits.timeWarnMs, true) + ";" +
                   OptionalLimit(limits.timeCritMs, true) + " size=" + std::to_string(last.decodedBytes) +
                   "B;;;";
    // The days entry is left out when no certificate was seen, rather than written with a made-up
    // number.
    if (days)
        result.line += " days=" + std::to_string(*days) + ";" + OptionalLimit(limits.daysWarn, false) + ";" +
                       OptionalLimit(limits.daysCrit, false);
    return result;
}

// Finds the text even when it is split between writes. With "abc" wanted, a first piece "xxab"
// leaves "ab" in tail_, and a second piece "cd" makes "abcd", which matches. It reports the full
// count as written, since bytes that are not kept are no error.
std::int64_t TCheckBodyStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    size_ += count;
    // After a match, or without a text, only the size still grows.
    if (found_ || text_.empty()) return count;
    tail_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    if (tail_.find(text_) != std::string::npos) {
        found_ = true;
        tail_.clear();
    } else if (tail_.size() >= text_.size()) {
        // Only the bytes that may still begin a match are kept.
        tail_.erase(0, tail_.size() - (text_.size() - 1));
    }
    return count;
}

void TCheckBodyStream::SetSize(std::int64_t newSize) {
    // Any shrink starts from nothing, whatever the new size, because the earlier bytes are no
    // longer there to search again. Growing changes nothing.
    if (newSize < size_) Restart();
}

void TCheckBodyStream::Restart() {
    // All three belong to one response: a leftover tail_ could join with the next body into a
    // false match.
    tail_.clear();
    found_ = false;
    size_ = 0;
}

// Returns 3 by way of Emit, the value of csUnknown.
int CheckUsageError(const std::string& reason) {
    return Emit(CheckUnknown(reason));
}

int CheckMain(const TCliOptions& o) {
    // A reader that goes away is an error of the write, not a signal that kills.
    ::signal(SIGPIPE, SIG_IGN);
    // These objects stand outside the block, so the streams outlive the client that uses them, and
    // run survives for the decision.
    TCheckRun run;
    TCheckBodyStream body(o.check.expectBody.value_or(std::string()));
    TMemoryStream sendStream; // a check sends no body
    {
        // Locals are destroyed in reverse order, so the logger goes before the client. That is why
        // the client is detached from logger and context by hand on both ways out of this block.
        TSslContext context;
        TSslHttpCli client;
        TIcsLogger logger;
        ApplyRunnerSettings(client, logger,
                            o.logFile.empty() || o.logFile == "-" ? RunnerLogFileName : o.logFile);
        // The log helps; it never decides the state.
        if (std::string why; !UseCliLog(logger, o.logFile, why) && o.verbose)
            PrintErr("linkprobe-cli: warning: no protocol log: " + why + "\n");
        try {
            ApplyRequestOptions(o, client, context);
        } catch (Exception& e) {
            // A TLS setting the library refuses: nothing was sent, the check could not run.
            client.SetSslContext(nullptr);
            client.SetIcsLogger(nullptr);
            return Emit(CheckUnknown(SslErrorOneLine(e.Message())));
        }
        std::string customMethod;
        const THttpRequest kind = RequestKind(o.method, false, customMethod);
        client.SetCustomMethod(customMethod);
        client.SetSendStream(&sendStream);
        client.SetRcvdStream(&body);
        // Only the final response's body is searched: a redirect's or a challenge's is not.
        client.OnHeaderEnd = [&body](TObject*) { body.Restart(); };
        std::string socksError;
        // Kept aside because a SOCKS message alone decides nothing: it is only added to a failure
        // that already exists.
        client.OnSocksError = [&socksError](TObject*, int, const std::string& msg) { socksError = msg; };
        TRequestReport report;
        if (o.verbose) report.OnLine = [](const std::string& line) { PrintErr(line + "\n"); };
        report.Attach(client);
        try {
            client.Close();
            client.RunRequestSync(kind);
        } catch (EHttpException& e) {
            // A status of 400 or more is an answer, judged by --expect-status; anything else
            // ended the request without one.
            if (client.RequestDoneError() != 0 || client.StatusCode() < 400) run.failure = e.Message();
        } catch (Exception& e) {
            run.failure = e.Message();
        }
        const int code = client.StatusCode();
        // Looks for requests that ended without an exception but still without a final answer. The
        // reason caught above comes first and is not overwritten.
        if (!run.failure.empty()) {
            // Said already.
        } else if (!client.LocationError().empty()) {
            run.failure = client.LocationError();
        } else if (!o.noFollow && IsRedirectStatus(code) && HasHeader(client.ReceivedHeader(), "location") &&
                   client.LocationChangeCurCount() > client.LocationChangeMaxCount()) {
            run.failure = "Stopped after " + std::to_string(client.LocationChangeMaxCount()) + " redirects";
        }
        if (!run.failure.empty() && !socksError.empty()) run.failure += "; SOCKS: " + socksError;
        report.Detach();
        // Report and body are read out before the block ends, because the report is destroyed with
        // it.
        run.exchanges = report.Exchanges();
        run.bodyFound = body.Found();
        client.SetRcvdStream(nullptr);
        client.SetSendStream(nullptr);
        client.SetIcsLogger(nullptr);
        client.SetSslContext(nullptr);
        logger.CloseLogFile();
    }
    return Emit(DecideCheck(o.check, run));
}

} // namespace lp
