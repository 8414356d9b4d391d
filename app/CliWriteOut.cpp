/*
 * Expands a write-out format into text from one request report. Values turns the report, exit code
 * and error message into a map from variable name to number or text. Walk reads the format once
 * from left to right, copies text and escapes, and hands variable names to a callback.
 * WriteOutProblem runs Walk with a callback that just looks names up, WriteOutText with one that
 * appends values. Values sets the same names whatever the report holds, so a format accepted
 * against an empty report also expands against a full one.
 */
#include "app/CliWriteOut.h"

#include <cstdio>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

using nlohmann::json;

// One variable's value: a number (seconds, counts) or a text.
struct TValue {
    // isSeconds matters only when isNumber is set. Seconds, Count and Str fill the fields by
    // position, so their order must stay.
    bool isNumber = false;
    bool isSeconds = false;
    double number = 0;
    std::string text;
};

// Seconds get six decimals and counts none: 1.5 seconds gives "1.500000", a count of 42 gives
// "42".
std::string Text(const TValue& v) {
    if (!v.isNumber) return v.text;
    char buf[64];
    if (v.isSeconds)
        std::snprintf(buf, sizeof buf, "%.6f", v.number);
    else
        std::snprintf(buf, sizeof buf, "%.0f", v.number);
    return buf;
}

// us is in microseconds, so 1234567 becomes 1.234567.
TValue Seconds(std::int64_t us) {
    return {true, true, static_cast<double>(us) / 1e6, {}};
}

TValue Count(std::int64_t n) {
    return {true, false, static_cast<double>(n), {}};
}

TValue Str(std::string s) {
    return {false, false, 0, std::move(s)};
}

// The end of a phase of the exchange, from the test's start; none when it did not happen.
bool PhaseEnd(const TReportExchange& ex, const char* name, std::int64_t& end) {
    // The first phase with the name wins; without one, end keeps its value and the caller picks
    // the fallback.
    for (const TReportPhase& p : ex.phases)
        if (p.name == name) {
            end = p.startUs + p.durationUs;
            return true;
        }
    return false;
}

bool PhaseStart(const TReportExchange& ex, const char* name, std::int64_t& start) {
    for (const TReportPhase& p : ex.phases)
        if (p.name == name) {
            start = p.startUs;
            return true;
        }
    return false;
}

// The name in the line is lowered before the comparison, so lowerName must be lower case already.
// Lines without a colon are skipped, the first match wins, and no match gives an empty text.
std::string HeaderValue(const std::vector<std::string>& lines, const std::string& lowerName) {
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && IcsLowerCase(IcsTrim(line.substr(0, colon))) == lowerName)
            return IcsTrim(line.substr(colon + 1));
    }
    return {};
}

using TValues = std::map<std::string, TValue>;

// Every variable, from the report's last exchange (the final answer) and the whole test.
TValues Values(const TRequestReport& report, int exitCode, const std::string& errorMessage) {
    TValues v;
    const auto& exchanges = report.Exchanges();
    char code[16];
    // A status of 0 becomes "000". Stored as text, it keeps its leading zeros in the JSON too.
    std::snprintf(code, sizeof code, "%03d", report.FinalStatus());
    v["http_code"] = Str(code);
    v["exitcode"] = Count(exitCode);
    v["errormsg"] = Str(errorMessage);
    // Stands in when there was no exchange, so the code below needs no special case; last refers
    // to it, so it must live as long.
    TReportExchange none;
    const TReportExchange& last = exchanges.empty() ? none : exchanges.back();
    std::int64_t lookup = last.startUs, connect = 0, app = 0, pre = 0, first = 0;
    // A missing lookup falls back to the exchange's start and a missing connect to the lookup's
    // end, so the times do not run backwards. A missing handshake gives 0 instead, and max then
    // picks the connect time for pre: connect 30000 and app 0 give 30000.
    if (!PhaseEnd(last, "name_lookup", lookup)) lookup = last.startUs;
    if (!PhaseEnd(last, "tcp_connect", connect)) connect = lookup;
    if (!PhaseEnd(last, "tls_handshake", app)) app = 0;
    if (!PhaseStart(last, "request_sent", pre)) pre = std::max(connect, app);
    if (!PhaseEnd(last, "waiting", first)) first = pre;
    v["time_namelookup"] = Seconds(lookup);
    v["time_connect"] = Seconds(connect);
    v["time_appconnect"] = Seconds(app);
    v["time_pretransfer"] = Seconds(pre);
    v["time_starttransfer"] = Seconds(first);
    v["time_total"] = Seconds(last.startUs + last.totalUs);
    v["size_download"] = Count(last.wireBytes);
    v["size_upload"] = Count(last.requestBodyBytes);
    v["size_request"] = Count(last.requestHeaderBytes + last.requestBodyBytes);
    // A reused connection was made by an earlier exchange.
    std::string ip, port;
    for (auto it = exchanges.rbegin(); it != exchanges.rend() && ip.empty(); ++it) {
        ip = it->addressUsed;
        port = it->port;
    }
    v["remote_ip"] = Str(ip);
    v["remote_port"] = Str(port);
    v["ssl_verify_result"] = Count(last.tls ? last.tls->verifyResult : 0);
    v["url_effective"] = Str(last.url);
    int redirects = 0, connects = 0;
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        // A redirect counts only when another exchange followed it: three exchanges that all name
        // a target give 2.
        if (i + 1 < exchanges.size() && !exchanges[i].redirectTo.empty()) ++redirects;
        if (!exchanges[i].reusedConnection) ++connects;
    }
    v["num_redirects"] = Count(redirects);
    v["num_connects"] = Count(connects);
    v["content_type"] = Str(HeaderValue(last.responseLines, "content-type"));
    std::string version;
    // In "HTTP/1.1 200 OK" the space is at 8, so 3 characters from position 5 give "1.1". Without
    // a space the length is huge and substr takes the rest.
    if (StartsWithNoCase(last.statusLine, "HTTP/")) version = last.statusLine.substr(5, last.statusLine.find(' ') - 5);
    v["http_version"] = Str(version);
    // Built before "json" joins the map, so the object does not contain itself.
    json all = json::object();
    for (const auto& [name, value] : v)
        if (value.isNumber)
            all[name] = value.number;
        else
            all[name] = value.text;
    // Header or error text may not be valid UTF-8; replace substitutes the bad bytes where dump
    // would otherwise throw.
    v["json"] = Str(all.dump(-1, ' ', false, json::error_handler_t::replace));
    return v;
}

// Walks the format: text and escapes to out, each variable's name to onVariable; false with the
// reason for a format that cannot be read.
bool Walk(const std::string& format, std::string& out, const std::function<bool(const std::string&)>& onVariable,
          std::string& error) {
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // Tested before "%{", so "%%{x}" comes out as the literal "%{x}".
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '{') {
            const std::size_t close = format.find('}', i + 2);
            if (close == std::string::npos) {
                error = "-w: \"%{\" without its closing \"}\"";
                return false;
            }
            const std::string name = format.substr(i + 2, close - i - 2);
            if (!onVariable(name)) {
                error = "-w: unknown variable %{" + name + "}";
                return false;
            }
            // Lands on the closing brace; the loop's own step then moves past it.
            i = close;
        } else if (c == '\\' && i + 1 < format.size()) {
            const char e = format[i + 1];
            if (e == 'n') out += '\n';
            else if (e == 'r') out += '\r';
            else if (e == 't') out += '\t';
            else if (e == '\\') out += '\\';
            else out += std::string{c, e};
            ++i;
        } else {
            // A lone "%" and a backslash at the very end also arrive here and are copied as they
            // are.
            out += c;
        }
    }
    return true;
}

} // namespace

std::string WriteOutProblem(const std::string& format) {
    const TRequestReport empty;
    const TValues known = Values(empty, 0, {});
    std::string out, error;
    Walk(format, out, [&](const std::string& name) { return known.count(name) > 0; }, error);
    return error;
}

// A format that cannot be read yields the text before the bad place: "a%{nope}b" gives "a". The
// reason is dropped here, so ask WriteOutProblem first.
std::string WriteOutText(const std::string& format, const TRequestReport& report, int exitCode,
                         const std::string& errorMessage) {
    const TValues values = Values(report, exitCode, errorMessage);
    std::string out, error;
    // The callback appends to the same string Walk writes to, which puts values in their place
    // between the literal text.
    Walk(format, out,
         [&](const std::string& name) {
             const auto it = values.find(name);
             if (it == values.end()) return false;
             out += Text(it->second);
             return true;
         },
         error);
    return out;
}

} // namespace lp
