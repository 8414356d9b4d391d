#include "http/HttpResponseParser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lp {

namespace {

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Without the control characters and spaces at both ends.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::int64_t THttpResponseParser::ParseContentLength(std::string_view text) {
    const std::string t(Trim(text));
    if (t.empty()) return -1;
    const std::size_t i = (t[0] == '+') ? 1 : 0;
    if (i >= t.size()) return -1;
    for (std::size_t k = i; k < t.size(); ++k)
        if (!IsDigit(t[k])) return -1;
    errno = 0;
    const long long v = std::strtoll(t.c_str() + i, nullptr, 10);
    if (errno == ERANGE) return -1;
    return v;
}

THttpResponseParser::THttpResponseParser() {
    chunks_.OnData = [this](const char* data, std::size_t len) {
        // A handler that reset the parser wants no more of this piece.
        if (phase_ != THttpParsePhase::Body) return;
        bodyRcvd_ += static_cast<std::int64_t>(len);
        if (OnBody) OnBody(data, len);
    };
    chunks_.OnChunkLength = [this](std::int64_t len) {
        if (OnChunkLength) OnChunkLength(len);
    };
}

void THttpResponseParser::Start(bool headRequest, const std::string& requestVer, bool closeReq,
                                bool keepAliveAsked) {
    Reset();
    phase_ = THttpParsePhase::Header;
    headRequest_ = headRequest;
    requestVer_ = requestVer;
    keepAliveAsked_ = keepAliveAsked;
    closeReq_ = closeReq;
}

void THttpResponseParser::Reset() {
    ++epoch_;
    phase_ = THttpParsePhase::Idle;
    lineCount_ = 0;
    headerBytes_ = 0;
    statusCode_ = 0;
    reasonPhrase_.clear();
    responseVer_.clear();
    contentLength_ = -1;
    transferEncoding_.clear();
    framing_ = THttpBodyFraming::None;
    bodyForbidden_ = false;
    redirectFollowed_ = false;
    bodyRcvd_ = 0;
    // The chunk decoder may be below this call (a handler of its data): it is reset when the
    // next body begins.
    error_ = THttpParseError::None;
    errorText_.clear();
}

std::size_t THttpResponseParser::Put(const char* data, std::size_t len) {
    switch (phase_) {
    case THttpParsePhase::Header:
        return PutHeader(data, len);
    case THttpParsePhase::Body:
        return PutBody(data, len);
    case THttpParsePhase::Idle:
    case THttpParsePhase::Done:
    case THttpParsePhase::Failed:
        break;
    }
    return 0;
}

std::size_t THttpResponseParser::BodyBytesIn(std::size_t avail) const {
    if (phase_ != THttpParsePhase::Body) return 0;
    if (framing_ != THttpBodyFraming::Length) return avail;
    const std::int64_t left = std::max<std::int64_t>(contentLength_ - bodyRcvd_, 0);
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(avail), left));
}

std::size_t THttpResponseParser::PutHeader(const char* data, std::size_t len) {
    const std::uint64_t epoch = epoch_;
    std::size_t pos = 0;
    while (phase_ == THttpParsePhase::Header && pos < len) {
        const char* p = data + pos;
        const std::size_t avail = len - pos;
        const void* lf = std::memchr(p, '\n', avail);
        const std::size_t lfIndex = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : avail;
        if (lfIndex > MaxLineLength) {
            Fail(THttpParseError::HeaderLineTooLong,
                 "Response header line too long (more than " + std::to_string(MaxLineLength) + " bytes)");
            return pos;
        }
        // The whole header is bounded too: short lines without end would otherwise all be kept.
        const std::size_t take = lf ? lfIndex + 1 : avail;
        if (headerBytes_ + static_cast<std::int64_t>(take) > maxHeaderSize_) {
            Fail(THttpParseError::HeaderTooLarge,
                 "Response header larger than " + std::to_string(maxHeaderSize_) + " bytes");
            return pos;
        }
        if (!lf) break; // the line is not complete yet
        headerBytes_ += static_cast<std::int64_t>(take);
        std::size_t lineLen = lfIndex;
        const bool hadCr = lineLen > 0 && p[lineLen - 1] == '\r';
        if (hadCr) --lineLen;
        pos += take;
        Line(std::string_view(p, lineLen), hadCr);
        if (epoch != epoch_) break; // a handler reset or restarted the parser
    }
    return pos;
}

void THttpResponseParser::Line(std::string_view text, bool hadCr) {
    THttpHeaderLine l;
    l.text = text;
    l.hadCr = hadCr;
    // Empty lines before a status line are not a header's end (a stray line end of the
    // previous exchange, or one the server sends first).
    if (text.empty() && lineCount_ <= 0 && statusCode_ == 0) {
        Report(l);
        return;
    }
    if (lineCount_ == 0)
        l.first = true;
    else if (lineCount_ == -1)
        lineCount_ = 0;
    ++lineCount_;

    if (lineCount_ == 1 && !text.empty() && text[0] == '<' &&
        (StartsNoCase(text, "<HTML>") || StartsNoCase(text, "<!DOCTYPE"))) {
        // No header at all: the rest of the response is the document. The line itself was
        // split off before the body began; the owner hands it back as the first body bytes.
        l.kind = THttpLineKind::HeaderlessHtml;
        EnterBody(transferEncoding_ == "chunked" ? THttpBodyFraming::Chunked
                  : contentLength_ >= 0          ? THttpBodyFraming::Length
                                                 : THttpBodyFraming::Close);
        Report(l);
        return;
    }
    if (text.empty()) {
        HeaderEnd(l);
        return;
    }
    if (lineCount_ == 1)
        StatusLine(l);
    else
        FieldLine(l);
}

void THttpResponseParser::StatusLine(THttpHeaderLine& l) {
    const std::string_view line = l.text;
    if (line.substr(0, 8) != "HTTP/1.0" && line.substr(0, 8) != "HTTP/1.1") {
        // No version, no persistence: whatever follows, the connection ends with this answer.
        closeReq_ = true;
        l.kind = THttpLineKind::NotStatus;
        Report(l);
        return;
    }
    responseVer_ = std::string(line.substr(5, 3));
    // A 1.0 request closes its connection unless it asked for keep-alive and the answer is a
    // 1.1 one, which persists by default; a 1.0 answer must say keep-alive itself.
    closeReq_ =
        responseVer_ == "1.0" || (requestVer_ == "1.0" && !(keepAliveAsked_ && responseVer_ == "1.1"));
    std::size_t i = 9;
    while (i < line.size() && !IsDigit(line[i]))
        ++i;
    const std::string_view code = i < line.size() ? line.substr(i, 3) : std::string_view();
    const bool numeric = !code.empty() && std::all_of(code.begin(), code.end(), IsDigit);
    if (!numeric) {
        Fail(THttpParseError::BadStatusCode, "'" + std::string(code) + "' is not a valid integer value");
        l.kind = THttpLineKind::BadStatus;
        Report(l);
        return;
    }
    statusCode_ = std::stoi(std::string(code));
    reasonPhrase_ = i + 4 <= line.size() ? std::string(line.substr(i + 4)) : std::string();
    l.kind = THttpLineKind::Status;
    Report(l);
}

void THttpResponseParser::FieldLine(THttpHeaderLine& l) {
    const std::string_view line = l.text;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        l.kind = THttpLineKind::Other;
        Report(l);
        return;
    }
    l.kind = THttpLineKind::Field;
    l.name = Lower(line.substr(0, colon));
    // Spaces after the ":" are skipped, tabs are not; the line's last character always belongs
    // to the value.
    std::size_t v = colon + 1;
    while (v + 1 < line.size() && line[v] == ' ')
        ++v;
    l.value = v < line.size() ? line.substr(v) : std::string_view();
    if (l.name == "content-length") {
        contentLength_ = ParseContentLength(l.value);
    } else if (l.name == "transfer-encoding") {
        transferEncoding_ = Lower(l.value);
    } else if (l.name == "connection" || l.name == "proxy-connection") {
        const std::string c = Lower(Trim(l.value));
        if (c == "close")
            closeReq_ = true;
        else if (c == "keep-alive")
            closeReq_ = false;
    }
    Report(l);
}

void THttpResponseParser::HeaderEnd(THttpHeaderLine& l) {
    if (responseVer_ == "1.1" && statusCode_ == 100) {
        // The final response's header follows, with a bound of its own.
        lineCount_ = -1;
        headerBytes_ = 0;
        redirectFollowed_ = false;
        l.kind = THttpLineKind::Interim;
        Report(l);
        return;
    }
    // HEAD, 1xx, 204 and 304 never carry a body, whatever the framing fields say.
    bodyForbidden_ =
        headRequest_ || (statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 || statusCode_ == 304;
    const bool chunked = transferEncoding_ == "chunked";
    const bool followedMove = redirectFollowed_ && (statusCode_ == 301 || statusCode_ == 302);
    const bool announced =
        !bodyForbidden_ &&
        (contentLength_ != -1 || chunked ||
         (statusCode_ >= 200 && statusCode_ != 204 && !followedMove && statusCode_ != 304));
    if (announced && contentLength_ != 0) {
        // A chunked body carries its own framing and a Content-Length beside it is ignored:
        // cutting the chunk stream at that length would make the outcome depend on how the
        // bytes happen to be split.
        EnterBody(chunked              ? THttpBodyFraming::Chunked
                  : contentLength_ < 0 ? THttpBodyFraming::Close
                                       : THttpBodyFraming::Length);
    } else {
        framing_ = THttpBodyFraming::None;
        phase_ = THttpParsePhase::Done;
    }
    l.kind = THttpLineKind::End;
    Report(l);
}

void THttpResponseParser::EnterBody(THttpBodyFraming framing) {
    framing_ = framing;
    phase_ = THttpParsePhase::Body;
    bodyRcvd_ = 0;
    chunks_.Reset();
}

std::size_t THttpResponseParser::PutBody(const char* data, std::size_t len) {
    const std::size_t n = BodyBytesIn(len);
    if (n == 0) return 0;
    const std::uint64_t epoch = epoch_;
    if (framing_ == THttpBodyFraming::Chunked) {
        const std::size_t used = chunks_.Put(data, n);
        if (epoch != epoch_) return used; // a handler reset or restarted the parser
        if (chunks_.Failed())
            Fail(THttpParseError::ChunkSizeTooLarge, chunks_.ErrorText());
        else if (chunks_.Done())
            phase_ = THttpParsePhase::Done;
        // What follows the last chunk's size line (the trailer) is left to the caller.
        return used;
    }
    bodyRcvd_ += static_cast<std::int64_t>(n);
    if (OnBody) OnBody(data, n);
    if (epoch == epoch_ && framing_ == THttpBodyFraming::Length && bodyRcvd_ == contentLength_)
        phase_ = THttpParsePhase::Done;
    return n;
}

void THttpResponseParser::Fail(THttpParseError error, std::string text) {
    phase_ = THttpParsePhase::Failed;
    error_ = error;
    errorText_ = std::move(text);
}

void THttpResponseParser::Report(const THttpHeaderLine& l) {
    if (OnHeaderLine) OnHeaderLine(l);
}

} // namespace lp
