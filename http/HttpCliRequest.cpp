// Request composition and sending: the header lines from the client's properties, the
// application's chance to change them, and the body streamed from SendStream in blocks.
#include <cmath>
#include <cstdio>

#include "http/HttpRequestLines.h"
#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// Civil date from a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    // Counts from 1 March of year 0, so that a leap day is the last day of its year. Day 0 becomes
    // 719468, which is era 4, day 135080 of it, year 369, day 306, and comes out as 1 January
    // 1970.
    z += 719468;
    // An era is 400 years or 146097 days; the adjustment makes the division round down for
    // negative counts too.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365; without this the last days of a long span
    // would fall into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months starting in March have 153 days, so this linear formula finds the month without
    // a table, 0 being March.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, so they get one more.
    y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

} // namespace

std::string MaskCredentials(const std::string& line) {
    // Whatever the case of the name: the application's own lines are masked too.
    static const char* const prefixes[] = {"Authorization:", "Proxy-Authorization:"};
    for (const char* p : prefixes) {
        const std::string prefix(p);
        if (!StartsWithNoCase(line, p)) continue;
        std::size_t valueBegin = prefix.size();
        while (valueBegin < line.size() && line[valueBegin] == ' ')
            ++valueBegin;
        const std::size_t schemeEnd = line.find(' ', valueBegin);
        if (schemeEnd == std::string::npos) return line.substr(0, prefix.size()) + " ********";
        return line.substr(0, schemeEnd + 1) + "********";
    }
    return line;
}

namespace {

// The name of a header line ("Host" of "Host: x"); empty for a line without a colon.
std::string LineName(const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : IcsTrim(line.substr(0, colon));
}

} // namespace

void ApplyExtraHeaders(std::vector<std::string>& lines, const std::vector<std::string>& extra) {
    for (const std::string& given : extra) {
        const std::size_t colon = given.find(':');
        const std::size_t semicolon = given.find(';');
        std::string name;
        std::string line; // what goes out in the place of the client's line; empty: removed
        if (colon != std::string::npos && (semicolon == std::string::npos || colon < semicolon)) {
            name = IcsTrim(given.substr(0, colon));
            if (!IcsTrim(given.substr(colon + 1)).empty()) line = given;
        } else if (semicolon != std::string::npos && IcsTrim(given.substr(semicolon + 1)).empty()) {
            name = IcsTrim(given.substr(0, semicolon));
            line = name + ":";
        }
        if (name.empty()) continue; // not a header line: the caller refuses such a text
        bool placed = line.empty(); // a removal places nothing
        for (std::size_t i = 1; i < lines.size();) {
            if (IcsLowerCase(LineName(lines[i])) != IcsLowerCase(name)) {
                ++i;
            } else if (!placed) {
                lines[i++] = line;
                placed = true;
            } else {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (!placed) lines.push_back(line);
    }
}

std::string THttpCli::RequestMethod() const {
    return currCustomMethod_.empty() ? HttpMethodName(requestType_) : currCustomMethod_;
}

// Takes days since 1899-12-30 with the time of day as the fraction: 25569.5 gives "Thu, 01 Jan
// 1970 12:00:00". No zone is applied or written; SendRequest appends " GMT", so the value must
// already be in GMT.
std::string Rfc1123Date(double dateTime) {
    static const char days[] = "MonTueWedThuFriSatSun";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const double whole = std::floor(dateTime);
    const auto dayNumber = static_cast<std::int64_t>(whole);
    // Milliseconds of the day, rounded as the date-time decoding rounds.
    auto ms = static_cast<std::int64_t>(std::llround((dateTime - whole) * 86400000.0));
    std::int64_t dayOffset = 0;
    if (ms >= 86400000) {
        ms -= 86400000;
        dayOffset = 1;
    }
    const std::int64_t day = dayNumber + dayOffset;
    int y;
    unsigned m, d;
    CivilFromDays(day - 25569, y, m, d); // 25569: days from 1899-12-30 to 1970-01-01
    // The day-count origin, 30 December 1899, is a Saturday: entry (D - 2) mod 7 from Monday.
    const auto dow = static_cast<std::size_t>((((dayNumber - 2) % 7) + 7) % 7);
    const long secs = static_cast<long>(ms / 1000);
    char buf[64];
    // The precision of 3 cuts one name out of the packed tables: weekday 3 starts at offset 9,
    // "Thu". The names stay English whatever the locale.
    std::snprintf(buf, sizeof buf, "%.3s, %2.2u %.3s %4.4d %2.2ld:%2.2ld:%2.2ld", days + dow * 3, d,
                  months + (std::size_t{m} - 1) * 3, y, secs / 3600, (secs / 60) % 60, secs % 60);
    return buf;
}

std::vector<std::string> THttpCli::RequestLines(const std::string& method, const std::string& version,
                                                bool http2) {
    TriggerRequestHeaderBegin();
    const bool connect = method == "CONNECT";
    THttpRequestLinesInput in;
    in.method = method;
    in.version = version;
    in.target = path_;
    in.host = targetHost_;
    in.port = targetPort_;
    in.connection = currConnection_;
    in.proxyConnection = currProxyConnection_;
    if (requestType_ != THttpRequest::httpHEAD) in.acceptEncoding = contCodHandler_->HeaderText();
    in.body = !connect && IsBodyRequest(requestType_);
    // NTLM's negotiate message goes without the body, which follows the authenticate message.
    if (in.body && !auth_.BodyHeldBack()) in.bodyLength = sendStream_->Size() - sendStream_->Position();
    in.rangeBegin = contentRangeBegin_;
    in.rangeEnd = contentRangeEnd_;
    std::vector<std::string> lines = ComposeRequestLines(in, opts_, [&](std::vector<std::string>& l) {
        auth_.AddAuthorizationLines(l, connect, conn_.proxyConnected, method, path_);
    });
    // A range asked for goes with one request (a CONNECT's is the request's own).
    if (!connect) {
        contentRangeBegin_.clear();
        contentRangeEnd_.clear();
    }
    acceptRanges_.clear();
    http2Dropped_.clear();
    if (http2) {
        lines = Http2RequestLines(lines, method, protocol_, path_, http2Dropped_);
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            for (const std::string& l : http2Dropped_)
                DebugLog(TLogOption::loProtSpecInfo,
                         "Not sent over HTTP/2 (a field of the connection): " + MaskCredentials(l));
    }
    // The values were checked when the request started; what a server sent since (a Digest
    // nonce or realm, credentials in a Location) goes into these lines too.
    for (const std::string& l : lines)
        if (HasLineBreakOrNul(l))
            throw EHttpException("A request header line would hold a CR, LF or NUL byte: \"" +
                                     EscapeForMessage(MaskCredentials(l)) + "\"",
                                 httperr::LineBreakInRequest);

    if (CheckLogOptions(TLogOption::loProtSpecInfo)) {
        std::string text = std::to_string(lines.size()) + " header lines to send";
        for (const std::string& l : lines)
            text += "\r\n" + MaskCredentials(l);
        DebugLog(TLogOption::loProtSpecInfo, text);
    }
    TriggerBeforeHeaderSend(method, lines);
    return lines;
}

void THttpCli::SocketDataSent(std::uint16_t errCode) {
    ex_->DataSent(errCode);
}

// The list is SendRequest's own, passed by reference: what it holds on return is what gets sent.
void THttpCli::TriggerBeforeHeaderSend(const std::string& method, std::vector<std::string>& headers) {
    if (OnBeforeHeaderSend) OnBeforeHeaderSend(this, method, headers);
}

void THttpCli::TriggerRequestHeaderBegin() {
    if (OnRequestHeaderBegin) OnRequestHeaderBegin(this);
}

void THttpCli::TriggerRequestHeaderEnd() {
    if (OnRequestHeaderEnd) OnRequestHeaderEnd(this);
}

void THttpCli::TriggerSendBegin() {
    if (OnSendBegin) OnSendBegin(this);
}

void THttpCli::TriggerSendData(const char* data, std::int64_t len) {
    if (OnSendData) OnSendData(this, data, len);
}

// Fires for an empty body too, and before a postponed StartRelocation or PostReady.
void THttpCli::TriggerSendEnd() {
    if (OnSendEnd) OnSendEnd(this);
}

} // namespace lp
