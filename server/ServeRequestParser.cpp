/*
 * Turns the bytes of one HTTP/1.x request, in pieces of whatever size they arrive, into a
 * TServeRequest, or into an error status and reason. Feed drives a state machine: header bytes
 * gather until the empty line, then the block is parsed as a whole and its framing fields choose
 * between no body, a counted body and chunks. Progress lives in the members, so a line or a chunk
 * may be split across calls. Once the request is done or has failed, Feed takes no more bytes
 * until Reset.
 */
#include "server/ServeRequestParser.h"

#include <algorithm>
#include <cstring>

#include "http/HttpReasonPhrase.h"

namespace lp {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for a negative value other than EOF, so a byte above 0x7F has
        // to be made unsigned first.
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// tchar of RFC 9110: the characters of a method or a header name.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), so one range
    // test covers both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating zero of its string, so NUL would pass as a token character
    // without the second test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Returns a view into the caller's storage, empty when s is all blanks. Only space and tab count
// as blanks here; a CR is kept, so that the tests for a bare CR still see it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A line without its end: LF or CR LF. A CR elsewhere is refused by the callers.
std::string_view StripCr(std::string_view line) {
    // Takes off one CR at most: "a\r\r" keeps a CR, which the callers then refuse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Each comma-separated element of a list header, trimmed, empty ones skipped.
template <class F> void ForEachElement(std::string_view value, F f) {
    // "a,, b" calls f with "a" and then "b". f has no way to stop the walk, so a callback that has
    // found a fault must ignore the later elements itself.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view item = Trim(value.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

// The first field of that name wins when it is repeated. The pointer leads into headers, so it
// holds only until that vector changes; null means the field is absent.
const std::string* TServeRequest::Header(std::string_view name) const {
    for (const auto& h : headers)
        if (EqualNoCase(h.first, name)) return &h.second;
    return nullptr;
}

// Needed before the next request on the same connection. header_ and lineStart_ must go back
// together: lineStart_ is an offset into header_, and blank lines are skipped only while both are
// at their start.
void TServeRequestParser::Reset() {
    state_ = TServeParseState::psHeader;
    request_ = TServeRequest();
    header_.clear();
    lineStart_ = 0;
    skippedBlank_ = 0;
    line_.clear();
    trailerBytes_ = 0;
    bodyLeft_ = 0;
    wantsContinue_ = false;
    errorStatus_ = 0;
    errorReason_.clear();
}

// What was parsed so far stays in request_, the request line included if it was reached. No 100
// Continue is wanted any more, since the body will not be read.
void TServeRequestParser::Fail(int status, std::string reason) {
    state_ = TServeParseState::psError;
    errorStatus_ = status;
    errorReason_ = std::move(reason);
    wantsContinue_ = false;
}

void TServeRequestParser::Finish() {
    state_ = TServeParseState::psDone;
    wantsContinue_ = false;
}

// Returns how many bytes were taken, which can be fewer than size: bytes after the end of the
// request, such as the start of a pipelined one, are left to the caller.
std::size_t TServeRequestParser::Feed(const char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        const char* p = data + used;
        const std::size_t left = size - used;
        switch (state_) {
        case TServeParseState::psHeader:
            used += FeedHeader(p, left);
            break;
        case TServeParseState::psBody:
        case TServeParseState::psChunkData: {
            // The minimum is taken in 64 bits because bodyLeft_ may be wider than size_t. The
            // result is at most left, so the cast loses nothing.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, left));
            request_.body.append(p, n);
            bodyLeft_ -= n;
            used += n;
            if (bodyLeft_ == 0) {
                // A counted body ends the request here, while chunk data still has its own line
                // end to come before the next size line.
                if (state_ == TServeParseState::psBody)
                    Finish();
                else
                    state_ = TServeParseState::psChunkDataEnd;
            }
            break;
        }
        case TServeParseState::psChunkDataEnd:
        case TServeParseState::psChunkSize:
            used += FeedChunkLine(p, left, false);
            break;
        case TServeParseState::psTrailer:
            used += FeedChunkLine(p, left, true);
            break;
        case TServeParseState::psDone:
        case TServeParseState::psError:
            return used;
        }
    }
    return used;
}

std::size_t TServeRequestParser::FeedHeader(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (header_.empty() && lineStart_ == 0 && (c == '\r' || c == '\n')) {
            // Blank lines before the request line are tolerated (a client's stray CR LF after
            // a body), up to the same limit as the header.
            if (++skippedBlank_ > MaxHeaderBytes) {
                Fail(431, "request header larger than 64 KiB");
                return i + 1;
            }
            continue;
        }
        // Skipped blank lines count against the same limit as the header, so they give a client no
        // extra room.
        if (header_.size() + skippedBlank_ >= MaxHeaderBytes) {
            Fail(431, "request header larger than 64 KiB");
            return i + 1;
        }
        header_.push_back(c);
        if (c != '\n') continue;
        // The length leaves out the LF just stored; StripCr then drops a CR before it.
        const std::string_view line =
            StripCr(std::string_view(header_).substr(lineStart_, header_.size() - 1 - lineStart_));
        if (line.empty() && lineStart_ > 0) {
            // Cuts off the empty line that ended the header. Each line left in the block is then
            // non-empty, which ParseHeaderLine relies on when it calls front().
            header_.resize(lineStart_);
            ParseHeaderBlock();
            return i + 1;
        }
        lineStart_ = header_.size();
    }
    return size;
}

bool TServeRequestParser::ParseHeaderBlock() {
    // The lines below are views into header_, so it must not change until the loop is over. What
    // outlives the loop is copied into request_.
    std::string_view block(header_);
    bool first = true;
    while (!block.empty()) {
        const std::size_t lf = block.find('\n');
        const std::string_view line = StripCr(block.substr(0, lf));
        block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
        // StripCr has already removed the CR of the line end, so one found here stands inside the
        // line.
        if (line.find('\r') != std::string_view::npos) {
            Fail(400, "a bare CR in the request header");
            return false;
        }
        if (line.find('\0') != std::string_view::npos) {
            Fail(400, "a NUL byte in the request header");
            return false;
        }
        if (first) {
            if (!ParseRequestLine(line)) return false;
            first = false;
        } else if (!ParseHeaderLine(line)) {
            return false;
        }
    }
    header_.clear();
    return ApplyFramingHeaders();
}

bool TServeRequestParser::ParseRequestLine(std::string_view line) {
    // Stored before the checks, so the line is at hand even when it is refused.
    request_.requestLine = std::string(line);
    // In "GET / HTTP/1.1" the spaces are at 3 and 5. With no first space sp2 is npos as well, and
    // a third space is refused, so doubled spaces fail too.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        Fail(400, "the request line is not METHOD TARGET VERSION");
        return false;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method)) {
        Fail(400, "the method is not a token");
        return false;
    }
    // The cast keeps bytes from 0x80 up out of the control range where char is signed; they are
    // let through.
    if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        })) {
        Fail(400, "the request target is empty or holds a control character");
        return false;
    }
    // The size is tested first, which makes the indexing after it valid.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9') {
        Fail(400, "the version is not HTTP/x.y");
        return false;
    }
    if (version[5] != '1') {
        Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
        return false;
    }
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.minorVersion = version[7] - '0';
    if (request_.minorVersion > 1) request_.minorVersion = 1; // HTTP/1.x is answered as 1.1
    // Only the default of the version: a Connection field can change it in ApplyFramingHeaders.
    request_.keepAlive = request_.minorVersion >= 1;

    std::string_view path = target;
    if (target == "*") {
        path = "*";
    } else if (target.front() != '/') {
        // The absolute form, as sent to a proxy: scheme://authority[/path].
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            Fail(400, "the request target is neither a path nor an absolute URL");
            return false;
        }
        const std::size_t slash = target.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t q = path.find('?');
    request_.path = std::string(path.substr(0, q));
    request_.query = q == std::string_view::npos ? std::string() : std::string(path.substr(q + 1));
    return true;
}

bool TServeRequestParser::ParseHeaderLine(std::string_view line) {
    if (line.front() == ' ' || line.front() == '\t') {
        Fail(400, "a folded header line");
        return false;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        Fail(400, "a header line without a colon");
        return false;
    }
    const std::string_view name = line.substr(0, colon);
    // This also refuses an empty name and a blank before the colon, as in "Host : x".
    if (!IsToken(name)) {
        Fail(400, "a header name that is not a token");
        return false;
    }
    const std::string_view value = Trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        })) {
        Fail(400, "a control character in a header value");
        return false;
    }
    // headerLines keeps the line as it came and headers the trimmed value. Both grow together, so
    // one index names the same field in each.
    request_.headerLines.emplace_back(line);
    request_.headers.emplace_back(std::string(name), std::string(value));
    return true;
}

// Runs once the whole block is parsed, because the checks after the loop depend on fields that may
// come in any order. It ends by choosing the state that reads the body, or finishes the request.
bool TServeRequestParser::ApplyFramingHeaders() {
    bool haveLength = false;
    std::uint64_t length = 0;
    bool chunked = false;
    bool haveTe = false;
    int hosts = 0;
    for (const auto& [name, value] : request_.headers) {
        if (EqualNoCase(name, "Content-Length")) {
            // "5" or "5, 5" (the same length repeated) is one length; anything else is refused.
            const char* fault = nullptr;
            bool any = false;
            ForEachElement(value, [&](std::string_view item) {
                if (fault) return;
                // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum
                // below cannot wrap.
                if (item.size() > 19 ||
                    !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    fault = "a Content-Length that is not a number";
                    return;
                }
                std::uint64_t n = 0;
                for (char c : item)
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                // haveLength and length outlive the field, so "5, 6" in one field and 5 and 6 in
                // two fields are both conflicts.
                if (haveLength && n != length) fault = "conflicting Content-Length values";
                haveLength = true;
                length = n;
                any = true;
            });
            // Catches an empty value or one of commas alone, for which the callback never ran.
            if (!fault && !any) fault = "a Content-Length that is not a number";
            if (fault) {
                Fail(400, fault);
                return false;
            }
        } else if (EqualNoCase(name, "Transfer-Encoding")) {
            haveTe = true;
            bool other = false;
            int count = 0;
            ForEachElement(value, [&](std::string_view item) {
                ++count;
                if (EqualNoCase(item, "chunked"))
                    chunked = true;
                else
                    other = true;
            });
            // A field must hold the one element "chunked": "gzip, chunked", "chunked, chunked" and
            // an empty value all get 501.
            if (other || count != 1 || (chunked && count > 1)) {
                Fail(501, "only Transfer-Encoding: chunked is understood");
                return false;
            }
        } else if (EqualNoCase(name, "Host")) {
            ++hosts;
        } else if (EqualNoCase(name, "Connection")) {
            ForEachElement(value, [&](std::string_view item) {
                // For a 1.1 request "close" holds whatever else is listed; for a 1.0 request the
                // last of the two options decides.
                if (EqualNoCase(item, "close")) request_.keepAlive = false;
                if (EqualNoCase(item, "keep-alive") && request_.minorVersion == 0) request_.keepAlive = true;
            });
        } else if (EqualNoCase(name, "Expect")) {
            // A 1.0 client does not know the interim answer, so its Expect is ignored.
            if (EqualNoCase(value, "100-continue")) wantsContinue_ = request_.minorVersion >= 1;
        }
    }
    if (request_.minorVersion >= 1 && hosts != 1) {
        Fail(400, hosts == 0 ? "an HTTP/1.1 request without Host" : "more than one Host header");
        return false;
    }
    // Each of the two fields would set the end of the body, and with it where the next request
    // starts, so neither is preferred.
    if (haveTe && haveLength) {
        Fail(400, "both Transfer-Encoding and Content-Length");
        return false;
    }
    if (haveTe && request_.minorVersion == 0) {
        Fail(400, "Transfer-Encoding in an HTTP/1.0 request");
        return false;
    }
    // Refused on the announced length alone, before a byte of the body is stored.
    if (haveLength && length > MaxBodyBytes) {
        Fail(413, "a body larger than 16 MiB");
        return false;
    }
    request_.chunked = chunked;
    if (chunked) {
        state_ = TServeParseState::psChunkSize;
    } else if (haveLength && length > 0) {
        bodyLeft_ = length;
        state_ = TServeParseState::psBody;
    } else {
        // Without a length, or with a length of 0, the request is complete now. Waiting in psBody
        // with nothing left would hold it back until Feed got another byte.
        Finish();
    }
    if (state_ == TServeParseState::psDone) wantsContinue_ = false;
    return true;
}

// Reads the three kinds of line in a chunked body: the line end after chunk data, the size line
// and the trailer lines. A line cut off by the end of the input waits in line_ for the next call.
std::size_t TServeRequestParser::FeedChunkLine(const char* data, std::size_t size, bool trailer) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (trailer) {
            // Counts over all trailer lines together, line ends included, whereas the limit below
            // is for one line.
            if (++trailerBytes_ > MaxHeaderBytes) {
                Fail(431, "request trailer larger than 64 KiB");
                return i + 1;
            }
        } else if (line_.size() >= MaxChunkLine) {
            Fail(400, "a chunk-size line longer than 4096 bytes");
            return i + 1;
        }
        if (c != '\n') {
            line_.push_back(c);
            continue;
        }
        // Must be a copy: StripCr returns a view into line_, which is cleared next.
        const std::string line(StripCr(line_));
        line_.clear();
        if (line.find('\r') != std::string::npos) {
            Fail(400, "a bare CR in the chunked body");
            return i + 1;
        }
        if (state_ == TServeParseState::psChunkDataEnd) {
            // Exactly the announced bytes were taken as data, so only the line end may stand here;
            // anything else means the size was too small.
            if (!line.empty()) {
                Fail(400, "chunk data longer than its size");
                return i + 1;
            }
            state_ = TServeParseState::psChunkSize;
            return i + 1;
        }
        if (trailer) {
            // Trailer fields are read and dropped; the empty line ends the request.
            if (line.empty()) {
                Finish();
                return i + 1;
            }
            continue;
        }
        ChunkSizeLine(line);
        return i + 1;
    }
    return size;
}

bool TServeRequestParser::ChunkSizeLine(std::string_view line) {
    // Drops a chunk extension: "1a;x=y" gives "1a". Without a semicolon find returns npos and the
    // whole line is kept.
    std::string_view size = line.substr(0, line.find(';'));
    size = Trim(size);
    // Fifteen hexadecimal digits are 60 bits, so n cannot overflow. Longer runs are refused even
    // if they are all zeros.
    if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        Fail(400, "a chunk size that is not a hexadecimal number");
        return false;
    }
    std::uint64_t n = 0;
    // Traced for "1F": 1, then 1 * 16 + 15 = 31.
    for (char c : size)
        n = n * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    // n is compared alone first, so the sum after it cannot wrap. The sum bounds the whole body,
    // not just this chunk, before any of the chunk's data is read.
    if (n > MaxBodyBytes || request_.body.size() + n > MaxBodyBytes) {
        Fail(413, "a body larger than 16 MiB");
        return false;
    }
    if (n == 0) {
        state_ = TServeParseState::psTrailer;
        return true;
    }
    bodyLeft_ = n;
    state_ = TServeParseState::psChunkData;
    return true;
}

// The HTTP/2 framing also uses it, for the text body of a refusal.
const char* ServeReasonPhrase(int status) {
    return HttpReasonPhrase(status);
}

} // namespace lp
