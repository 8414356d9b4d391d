/*
 * Turns the exchanges of a request report into an HTTP Archive (HAR 1.2) file. FinishHarOptions
 * and HarFileProblem test the options and the target folder. WriteCliHar then gathers the settings
 * in THarOptions, has HarJson build the document, and writes it through TCliOutFile, committing
 * only once every byte is out. HarJson makes one entry for each exchange from RequestJson,
 * ResponseJson and Timings, which rest on small parsers for headers, cookies, queries and bodies.
 * Those parsers may pass on bytes that are not UTF-8; the final dump replaces them.
 */
#include "app/CliHar.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/ProgramVersion.h"
#include "http/HttpRequestLines.h"
#include "http/IcsBase64.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

using json = nlohmann::ordered_json;

// One header field, in the order and spelling of the report; repeated names stay separate entries.
struct THeader {
    std::string name, value;
};

// "Name: value" as the report keeps a line; over HTTP/2 the pseudo-header fields too
// (":path: /x").
THeader SplitLine(const std::string& line) {
    THeader h;
    // A pseudo-header begins with a colon, so the split at the first colon below would give it an
    // empty name.
    if (!line.empty() && line[0] == ':') {
        SplitHttp2Line(line, h.name, h.value);
        return h;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon becomes a name with an empty value, because substr then takes the
    // whole line.
    h.name = IcsTrim(line.substr(0, colon));
    h.value = colon == std::string::npos ? std::string() : IcsTrim(line.substr(colon + 1));
    return h;
}

json HeadersJson(const std::vector<THeader>& headers) {
    // Started as an array on purpose: an empty list must be written as [], where a default json
    // value would be null.
    json list = json::array();
    for (const THeader& h : headers)
        list.push_back({{"name", h.name}, {"value", h.value}});
    return list;
}

// The value of the first field of that name (lower case); empty when there is none.
std::string FieldValue(const std::vector<THeader>& headers, const std::string& lowerName) {
    for (const THeader& h : headers)
        if (IcsLowerCase(h.name) == lowerName) return h.value;
    return {};
}

// The value 0 to 15 of a hex digit in either case, or -1, which FormDecoded uses to tell a real
// escape from a plain percent sign.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query string's part as a form reads it: %XX escapes undone, '+' a space.
std::string FormDecoded(const std::string& text) {
    std::string out;
    // "a%20b+c" becomes "a b c". A percent sign without two hex digits behind it stays as it is,
    // so "100%" survives. Escapes such as %FF can yield bytes that are not UTF-8; they are
    // replaced when WriteCliHar dumps the document.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Takes what lies between the "?" and a "#" or the end. "/p?a=1&&b#c" gives a with "1" and b with
// an empty value; the empty part between the two "&" is skipped.
json QueryJson(const std::string& url) {
    json list = json::array();
    const std::size_t q = url.find('?');
    if (q == std::string::npos) return list;
    // Without a "#" find returns npos, and min turns that into the end of the URL.
    const std::size_t end = std::min(url.find('#', q), url.size());
    const std::string query = url.substr(q + 1, end - q - 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string part = query.substr(at, amp - at);
        if (!part.empty()) {
            // Split at the first "=" and decoded afterwards, so an escaped %3D inside a name or
            // value does not split it.
            const std::size_t eq = part.find('=');
            list.push_back(
                {{"name", FormDecoded(part.substr(0, eq))},
                 {"value", eq == std::string::npos ? std::string() : FormDecoded(part.substr(eq + 1))}});
        }
        at = amp + 1;
    }
    return list;
}

// The URL as a URI reader takes it: a password in it masked as the report masks credentials,
// bytes that a URI cannot hold (beyond ASCII, spaces and the like from a server's Location) as
// %XX escapes.
std::string HarUrl(const std::string& url) {
    std::string text = url;
    const std::size_t sep = text.find("://");
    if (sep != std::string::npos) {
        const std::size_t hostBegin = sep + 3;
        // The search for credentials stays inside the authority, so an "@" in the path or query is
        // not mistaken for their end.
        const std::size_t authorityEnd = std::min(text.find_first_of("/?#", hostBegin), text.size());
        // The last "@" is taken, since a password may itself hold one; with the first, the rest of
        // it would stay readable.
        const std::size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
        if (at != std::string::npos && at >= hostBegin) {
            const std::size_t colon = text.find(':', hostBegin);
            // A user name without a password has no colon before the "@" and is left as it is.
            if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "********");
        }
    }
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The percent sign is not in this set, so escapes already in the URL are not escaped
        // twice. Bytes beyond ASCII go one by one: C3 A9 becomes "%C3%A9".
        if (c <= ' ' || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The length of the longest prefix of text that is whole UTF-8.
std::size_t Utf8Prefix(const std::string& text) {
    // i always stands at the start of a character, so an early return gives the offset of the
    // first bad or incomplete one. BodyText relies on that to look at its lead byte.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // n is the character's length in bytes as its lead byte tells it, and cp gathers the code
        // point. E2 82 AC has n 3 and builds 0x2, 0x82 and then 0x20AC.
        std::size_t n = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte in the lead position, or a value from F8 up, cannot begin a
            // character.
            return i;
        }
        // A character that runs past the end counts as incomplete, and its lead byte is not part
        // of the prefix.
        if (i + n > text.size()) return i;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        static const unsigned int least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least is indexed by n and holds the smallest code point that needs that many bytes. C0
        // 80 decodes to 0 with n 2, which is below 0x80, so it is refused.
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n;
    }
    return i;
}

// A kept body as HAR text: UTF-8 as it is; a body cut inside a character loses the character's
// first bytes (at most 3) rather than being written as base64. base64 is set when the bytes are
// not UTF-8.
std::string BodyText(const std::string& kept, bool cut, bool& base64) {
    // Three outcomes: all text, text without a broken last character, or base64 of everything
    // kept. For "abc" followed by E2 82 from a cut body, the prefix is 3, two bytes remain and
    // three are needed, so the result is "abc".
    const std::size_t whole = Utf8Prefix(kept);
    base64 = false;
    if (whole == kept.size()) return kept;
    if (cut && kept.size() - whole <= 3) {
        // Only a character cut short at the end: the rest reads as text.
        const auto lead = static_cast<unsigned char>(kept[whole]);
        // The length the remaining lead byte calls for; 0 when it is no lead byte, which makes the
        // test below fail and leads to base64.
        const std::size_t need = (lead & 0xE0) == 0xC0   ? 2
                                 : (lead & 0xF0) == 0xE0 ? 3
                                 : (lead & 0xF8) == 0xF0 ? 4
                                                         : 0;
        // Only when bytes are really missing is the tail put down to the cut. If the character has
        // its full length and is still invalid, the body is not UTF-8.
        if (need > kept.size() - whole) return kept.substr(0, whole);
    }
    base64 = true;
    return Base64Encode(kept);
}

// Callers pass the number of bytes actually shown, which can be up to 3 less than the number kept.
std::string KeptComment(std::int64_t kept, std::int64_t all) {
    return "the first " + std::to_string(kept) + " of " + std::to_string(all) + " bytes (--har-body-max)";
}

// Request cookies from the Cookie fields: "a=1; b=2".
json RequestCookies(const std::vector<THeader>& headers) {
    // A request may carry several Cookie fields; their pairs all go into one list. A pair is split
    // at the first "=", so "t=a=b" has the value "a=b", and one without "=" is a name with an
    // empty value.
    json list = json::array();
    for (const THeader& h : headers) {
        if (IcsLowerCase(h.name) != "cookie") continue;
        std::size_t at = 0;
        while (at < h.value.size()) {
            std::size_t semi = h.value.find(';', at);
            if (semi == std::string::npos) semi = h.value.size();
            const std::string pair = IcsTrim(h.value.substr(at, semi - at));
            if (!pair.empty()) {
                const std::size_t eq = pair.find('=');
                list.push_back(
                    {{"name", IcsTrim(pair.substr(0, eq))},
                     {"value", eq == std::string::npos ? std::string() : IcsTrim(pair.substr(eq + 1))}});
            }
            at = semi + 1;
        }
    }
    return list;
}

// An Expires date of a cookie (RFC 1123, or the old form with dashes) as ISO 8601; empty when
// it is neither.
std::string CookieExpires(const std::string& text) {
    for (const char* form :
         {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d-%b-%Y %H:%M:%S GMT", "%a, %d-%b-%y %H:%M:%S GMT"}) {
        // Cleared for each form, so fields set by a failed attempt do not leak into the next.
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), form, &tm);
        // The whole text has to match; a date with anything left over is not taken.
        if (end == nullptr || *end != '\0') continue;
        // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
        // "Wed, 21 Oct 2015 07:28:00 GMT" gives "2015-10-21T07:28:00.000Z".
        const std::time_t t = ::timegm(&tm);
        return HarDateTime(static_cast<std::int64_t>(t) * 1000000);
    }
    return {};
}

// Response cookies from the Set-Cookie fields, with the attributes HAR knows.
json ResponseCookies(const std::vector<THeader>& headers) {
    // Each Set-Cookie field makes one cookie: the first part is its name and value, the others are
    // attributes. Attributes that are not tested for below, such as Max-Age, are dropped here but
    // can still be read in the headers list.
    json list = json::array();
    for (const THeader& h : headers) {
        if (IcsLowerCase(h.name) != "set-cookie") continue;
        std::vector<std::string> parts;
        std::size_t at = 0;
        // The "<=" lets the loop run once even for an empty value, so parts[0] below always
        // exists.
        while (at <= h.value.size()) {
            std::size_t semi = h.value.find(';', at);
            if (semi == std::string::npos) semi = h.value.size();
            parts.push_back(IcsTrim(h.value.substr(at, semi - at)));
            at = semi + 1;
        }
        const std::size_t eq = parts[0].find('=');
        json cookie = {{"name", IcsTrim(parts[0].substr(0, eq))},
                       {"value", eq == std::string::npos ? std::string() : IcsTrim(parts[0].substr(eq + 1))}};
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::size_t e = parts[i].find('=');
            const std::string name = IcsLowerCase(IcsTrim(parts[i].substr(0, e)));
            const std::string value =
                e == std::string::npos ? std::string() : IcsTrim(parts[i].substr(e + 1));
            if (name == "path") cookie["path"] = value;
            if (name == "domain") cookie["domain"] = value;
            if (name == "httponly") cookie["httpOnly"] = true;
            if (name == "secure") cookie["secure"] = true;
            if (name == "expires") {
                const std::string iso = CookieExpires(value);
                // A date that cannot be read is left out instead of being written as an empty
                // string.
                if (!iso.empty()) cookie["expires"] = iso;
            }
        }
        list.push_back(std::move(cookie));
    }
    return list;
}

// An address as HAR's serverIPAddress takes it; empty when it is not a numeric address.
std::string IpAddress(std::string text) {
    // Brackets around an IPv6 address are removed, so "[::1]" becomes "::1".
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // Large enough for an IPv6 address. Only the success of the parse matters; the bytes are not
    // used.
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1)
        return text;
    return {};
}

// Report times are microseconds, HAR times milliseconds with a fraction: 1500 becomes 1.5.
double Ms(std::int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// Maps the report's phases to HAR's fixed set. Several phases can add to connect, and the TLS
// handshake counts there as well as in ssl: 20 ms of tcp_connect and 30 ms of tls_handshake give
// connect 50 and ssl 30.
json Timings(const TReportExchange& ex) {
    // -1 means that the phase did not take place, as on a reused connection, while send, wait and
    // receive start at 0.
    std::int64_t dns = -1, connect = -1, ssl = -1, send = 0, wait = 0, receive = 0;
    for (const TReportPhase& p : ex.phases) {
        const std::int64_t d = p.durationUs;
        if (p.name == "name_lookup") {
            dns = d;
        } else if (p.name == "tcp_connect" || p.name == "socks" || p.name == "proxy_connect" ||
                   p.name == "tls_handshake") {
            // The -1 marker is dropped before the first addition, or the sum would be one
            // microsecond short.
            connect = (connect < 0 ? 0 : connect) + d;
            if (p.name == "tls_handshake") ssl = d;
        } else if (p.name == "request_sent") {
            send += d;
        } else if (p.name == "waiting") {
            wait += d;
        } else if (p.name == "transfer") {
            receive += d;
        }
    }
    // The marker must stay exactly -1; run through Ms it would become -0.001.
    auto ms = [](std::int64_t us) { return us < 0 ? json(-1) : json(Ms(us)); };
    return {{"blocked", -1},    {"dns", ms(dns)},   {"connect", ms(connect)}, {"ssl", ms(ssl)},
            {"send", ms(send)}, {"wait", ms(wait)}, {"receive", ms(receive)}};
}

json RequestJson(const TReportExchange& ex, const THarOptions& o) {
    // HTTP/2 lines begin with a pseudo-header and hold no request line, so every one of them is a
    // header. Treating the first as a request line would lose it.
    const bool h2Lines =
        !ex.requestLines.empty() && !ex.requestLines[0].empty() && ex.requestLines[0][0] == ':';
    std::vector<THeader> headers;
    std::string version;
    for (std::size_t i = 0; i < ex.requestLines.size(); ++i) {
        if (i == 0 && !h2Lines) {
            // The request line: METHOD TARGET VERSION.
            const std::size_t space = ex.requestLines[0].rfind(' ');
            if (space != std::string::npos) version = ex.requestLines[0].substr(space + 1);
            continue;
        }
        headers.push_back(SplitLine(ex.requestLines[i]));
    }
    if (h2Lines || ex.protocol == "HTTP/2") version = "HTTP/2";
    // The exchange's own method comes first, as it can differ from the one asked for after a
    // redirect; the option's method fills in when the report has none.
    json r = {{"method", ex.method.empty() ? o.method : ex.method},
              {"url", HarUrl(ex.url)},
              {"httpVersion", version},
              {"cookies", RequestCookies(headers)},
              {"headers", HeadersJson(headers)},
              {"queryString", QueryJson(ex.url)},
              // HPACK leaves no header size to count.
              {"headersSize", ex.requestLines.empty() || h2Lines ? -1 : ex.requestHeaderBytes},
              {"bodySize", ex.requestBodyBytes}};
    if (ex.requestBodyBytes > 0) {
        json post = {{"mimeType", FieldValue(headers, "content-type")}};
        if (o.bodyMax > 0) {
            // requestBody may hold only the beginning of what was sent, while requestBodyBytes
            // counts it all; a smaller kept size means the body was cut.
            const bool cut = static_cast<std::int64_t>(ex.requestBody.size()) < ex.requestBodyBytes;
            bool base64 = false;
            const std::string text = BodyText(ex.requestBody, cut, base64);
            // HAR's posted data has no encoding: bytes that are not UTF-8 are written replaced.
            post["text"] = base64 ? ex.requestBody : text;
            std::string comment;
            // With base64 set the raw kept bytes are written, so their number is given; otherwise
            // the number of bytes left after BodyText dropped a broken last character.
            if (cut)
                comment = KeptComment(base64 ? static_cast<std::int64_t>(ex.requestBody.size())
                                             : static_cast<std::int64_t>(text.size()),
                                      ex.requestBodyBytes);
            if (base64)
                comment +=
                    std::string(comment.empty() ? "" : "; ") + "bytes that are not UTF-8 show as U+FFFD";
            if (!comment.empty()) post["comment"] = comment;
        } else {
            post["comment"] = "the body is not kept (--har-body-max 0)";
        }
        r["postData"] = std::move(post);
    }
    return r;
}

json ResponseJson(const TReportExchange& ex, const THarOptions& o) {
    std::vector<THeader> headers;
    for (const std::string& l : ex.responseLines)
        headers.push_back(SplitLine(l));
    // A request that failed before its answer still gets a response object, with an empty version
    // and status text and with -1 for the sizes.
    const bool answered = ex.statusCode > 0 && !ex.statusLine.empty();
    // "HTTP/1.1 200 OK", "HTTP/2 200".
    std::string version, statusText;
    // Cut at the first two spaces: "HTTP/1.1 404 Not Found" gives the version "HTTP/1.1" and the
    // text "Not Found". "HTTP/2 200" has no second space, so its text stays empty.
    if (answered) {
        const std::size_t first = ex.statusLine.find(' ');
        version = ex.statusLine.substr(0, first);
        const std::size_t second =
            first == std::string::npos ? std::string::npos : ex.statusLine.find(' ', first + 1);
        if (second != std::string::npos) statusText = ex.statusLine.substr(second + 1);
    }
    if (ex.protocol == "HTTP/2") version = "HTTP/2";
    std::int64_t headersSize = -1;
    if (answered && version != "HTTP/2") {
        // The lines are kept without their ends, so 2 bytes are added for each, and 2 for the
        // blank line that closes the headers. "HTTP/1.1 200 OK" with "Content-Length: 0" is 15 + 4
        // + 17 + 2 = 38.
        headersSize = static_cast<std::int64_t>(ex.statusLine.size()) + 2 + 2;
        for (const std::string& l : ex.responseLines)
            headersSize += static_cast<std::int64_t>(l.size()) + 2;
    }
    json content = {{"size", ex.decodedBytes}, {"mimeType", FieldValue(headers, "content-type")}};
    // The bytes saved by the coding: 1000 decoded from 300 on the wire gives 700. The number is
    // negative when the coding made the body larger.
    if (!ex.contentCoding.empty()) content["compression"] = ex.decodedBytes - ex.wireBytes;
    if (o.bodyMax > 0) {
        const bool cut = static_cast<std::int64_t>(ex.responseBody.size()) < ex.decodedBytes;
        bool base64 = false;
        const std::string text = BodyText(ex.responseBody, cut, base64);
        content["text"] = text;
        // Written only for base64, because without this field a reader takes the text as it
        // stands.
        if (base64) content["encoding"] = "base64";
        if (cut)
            content["comment"] = KeptComment(base64 ? static_cast<std::int64_t>(ex.responseBody.size())
                                                    : static_cast<std::int64_t>(text.size()),
                                             ex.decodedBytes);
    } else if (ex.decodedBytes > 0) {
        content["comment"] = "the body is not kept (--har-body-max 0)";
    }
    return {{"status", ex.statusCode},
            {"statusText", statusText},
            {"httpVersion", version},
            {"cookies", ResponseCookies(headers)},
            {"headers", HeadersJson(headers)},
            {"content", std::move(content)},
            {"redirectURL", ex.redirectTo.empty() ? std::string() : HarUrl(ex.redirectTo)},
            {"headersSize", headersSize},
            {"bodySize", answered ? ex.wireBytes : -1}};
}

} // namespace

// Unix time in microseconds as UTC with milliseconds. The rest is cut off, not rounded, so a time
// does not move into the next second.
std::string HarDateTime(std::int64_t unixUs) {
    std::int64_t seconds = unixUs / 1000000;
    std::int64_t micros = unixUs % 1000000;
    // Division rounds toward zero, so times before 1970 need one second borrowed: -1 becomes
    // second -1 with 999999 microseconds, that is 1969-12-31T23:59:59.999Z.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros / 1000));
    return buf;
}

// Builds the whole document in memory and opens no file. The entries keep the order of the
// exchanges, and the connection numbering depends on it.
nlohmann::ordered_json HarJson(const std::vector<TReportExchange>& exchanges, const THarOptions& o) {
    json entries = json::array();
    // The connection each exchange went on: numbered in the order they opened; a reused one
    // keeps the number and the address of the exchange that opened it.
    int connection = 0;
    std::string address;
    for (const TReportExchange& ex : exchanges) {
        // The first exchange opens number 1 even if it is marked as reused, so no entry carries
        // the number 0.
        if (!ex.reusedConnection || connection == 0) {
            ++connection;
            address = IpAddress(ex.addressUsed);
        }
        json e = {{"startedDateTime", HarDateTime(ex.wallStartUs)},
                  {"time", Ms(ex.totalUs)},
                  {"request", RequestJson(ex, o)},
                  {"response", ResponseJson(ex, o)},
                  {"cache", json::object()},
                  {"timings", Timings(ex)},
                  {"connection", std::to_string(connection)}};
        // Left out when the report had no numeric address, such as a host name, which IpAddress
        // turns into an empty text.
        if (!address.empty()) e["serverIPAddress"] = address;
        if (!ex.retryReason.empty()) e["comment"] = "sent again on a new connection: " + ex.retryReason;
        entries.push_back(std::move(e));
    }
    json log = {{"version", "1.2"},
                {"creator", {{"name", "linkprobe"}, {"version", o.creatorVersion}}},
                {"entries", std::move(entries)}};
    // Only a failed run is noted on the log itself, so a reader can see why entries may be missing
    // or incomplete.
    if (o.exitStatus != 0)
        log["comment"] = "linkprobe-cli exit status " + std::to_string(o.exitStatus) +
                         (o.message.empty() ? std::string() : ": " + o.message);
    return {{"log", std::move(log)}};
}

// "64k" gives 65536 and "1G" the largest value allowed. bytes is written only on success, so a
// refused text leaves the caller's default in place.
bool ParseHarBodyMax(const std::string& text, std::int64_t& bytes) {
    std::string digits = text;
    std::int64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k':
        case 'K':
            unit = 1024;
            break;
        case 'm':
        case 'M':
            unit = std::int64_t{1024} * 1024;
            break;
        case 'g':
        case 'G':
            unit = std::int64_t{1024} * 1024 * 1024;
            break;
        default:
            break;
        }
        // Removes the suffix so that only digits remain; "k" alone is then empty and refused.
        if (unit != 1) digits.pop_back();
    }
    // Ten digits at most keep stoll from overflowing.
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    constexpr std::int64_t most = std::int64_t{1024} * 1024 * 1024;
    const std::int64_t count = std::stoll(digits);
    // Divides instead of multiplying, so a huge count cannot overflow before it is refused: for
    // "2G", 2 is above 1.
    if (count > most / unit) return false;
    bytes = count * unit;
    return true;
}

// Returns false with error set at the first problem found. bodyMaxText is null when the option was
// not given, and then harBodyMax keeps its value.
bool FinishHarOptions(TCliOptions& o, bool harGiven, const std::string* bodyMaxText, std::string& error) {
    if (bodyMaxText) {
        if (!harGiven) {
            error = "--har-body-max goes with --har FILE";
            return false;
        }
        if (!ParseHarBodyMax(*bodyMaxText, o.harBodyMax)) {
            error = "--har-body-max takes bytes with an optional k, M or G suffix (0 to 1G; 0: no bodies), "
                    "not \"" +
                    EscapeForMessage(*bodyMaxText) + "\"";
            return false;
        }
    }
    if (!harGiven) return true;
    // Refused before the comparisons below, where an empty name would equal an empty outFile or
    // jsonFile and give a misleading reason.
    if (o.harFile.empty()) {
        error = "--har needs a file name";
        return false;
    }
    if (o.harFile == "-") {
        error = "--har writes a file: give a file name, not '-'";
        return false;
    }
    if (o.harFile == o.outFile) {
        error = "--har and -o name the same file";
        return false;
    }
    if (o.harFile == o.jsonFile) {
        error = "--har and --json name the same file";
        return false;
    }
    return true;
}

// Returns the reason why the file could not be written, or an empty text. A file that does not
// exist yet is no problem, since its folder is what gets tested.
std::string HarFileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a folder, not a file";
    const std::size_t slash = path.rfind('/');
    // "x.har" is looked for in ".", "/x.har" in "/" and "out/x.har" in "out". Without the middle
    // case a file in the root would give an empty folder name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Creating a file takes both the right to write in the folder and the right to pass through
    // it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot write in \"" + folder + "\": " + std::strerror(errno);
    return {};
}

// Reports its own failure on standard error and by returning false. exitStatus is that of the
// request and is only recorded in the document, so the caller decides what a failed write means.
bool WriteCliHar(const TCliOptions& options, const TRequestReport& report, int exitStatus,
                 const std::string& message) {
    THarOptions har;
    har.creatorVersion = ProgramVersion();
    har.bodyMax = options.harBodyMax;
    // An explicit method wins; otherwise the post command or given data means POST, and the rest
    // GET. RequestJson uses it for exchanges that carry no method.
    har.method = !options.method.empty()                         ? options.method
                 : options.command == "post" || options.haveData ? std::string("POST")
                                                                 : std::string("GET");
    har.exitStatus = exitStatus;
    har.message = message;
    // Bytes that are not UTF-8 (a header of a strange server) are replaced, never fatal.
    const std::string text = HarJson(report.Exchanges(), har)
                                 .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                             "\n";
    TCliOutFile file(options.harFile);
    try {
        const int fd = file.Fd();
        const char* p = text.data();
        std::size_t left = text.size();
        // write may take only part of the text, so the loop goes on from where it stopped until
        // nothing is left.
        while (left > 0) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                // A signal that interrupts the call before anything was written is no failure; the
                // same piece is tried again.
                if (errno == EINTR) continue;
                throw EStreamError(std::string("Cannot write file \"") + options.harFile + "\". " +
                                   std::strerror(errno));
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        // Reached only after the last byte. An EStreamError raised inside this block leads to
        // Abandon instead, so a partial text is not committed.
        file.Commit();
    } catch (EStreamError& e) {
        file.Abandon();
        const std::string line = "linkprobe-cli: cannot write the HAR file: " + e.Message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return false;
    }
    return true;
}

} // namespace lp
