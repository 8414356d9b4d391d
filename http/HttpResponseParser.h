// Byte-fed reader of one HTTP/1.x response: splits the header into lines, reads the status line
// and the fields that decide the framing, and decodes the body (Content-Length, chunked, or up
// to the close). It knows no socket and no client: the owner hands it bytes and reacts to what
// it reports, so tests and fuzz targets drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/HttpChunkDecoder.h"

namespace lp {

enum class THttpParsePhase : std::uint8_t {
    Idle = 0,   // no response expected: takes nothing
    Header = 1, // header lines
    Body = 2,   // body bytes, framed as Framing() says
    Done = 3,   // the response has ended; what follows is no part of it
    Failed = 4, // ErrorText() says why; takes nothing more
};

enum class THttpBodyFraming : std::uint8_t {
    None = 0,    // no body follows the header
    Length = 1,  // Content-Length bytes
    Chunked = 2, // the chunked transfer coding (a Content-Length beside it is ignored)
    Close = 3,   // everything up to the connection's close
};

enum class THttpParseError : std::uint8_t {
    None = 0,
    HeaderLineTooLong = 1, // a line longer than MaxLineLength, or that much without a line end
    HeaderTooLarge = 2,    // the header's lines together beyond MaxHeaderSize
    BadStatusCode = 3,     // a status line whose code is not a number
    ChunkSizeTooLarge = 4, // a chunk size beyond the 64-bit byte counts
};

enum class THttpLineKind : std::uint8_t {
    Skipped = 0,        // an empty line before any status line (a stray line end)
    Status = 1,         // the "HTTP/1.0" or "HTTP/1.1" first line; StatusCode() and the rest are set
    BadStatus = 2,      // such a line whose code is not a number: the parser has failed
    NotStatus = 3,      // a first line that is no status line; the lines after it are read as fields
    Field = 4,          // "name: value"
    Other = 5,          // a later line without ":"
    HeaderlessHtml = 6, // a first line that opens an HTML document: the response is that document
    Interim = 7,        // the empty line that ends an HTTP/1.1 100 header: another header follows
    End = 8,            // the empty line that ends the header; Framing() says what follows
};

// One line split off the header, as reported to OnHeaderLine.
struct THttpHeaderLine {
    THttpLineKind kind = THttpLineKind::Skipped;
    std::string_view text;  // the line without its CR LF or bare LF
    bool hadCr = false;     // the line ended with CR LF
    bool first = false;     // the first line of a response's header (one per response, 100 skipped)
    std::string name;       // Field: the name, lower-cased
    std::string_view value; // Field: the value past the ":" and the spaces after it
};

class THttpResponseParser {
public:
    // Bound of one header line (and of a line end that does not come).
    static constexpr std::size_t MaxLineLength = 65536;

    // Each header line once it is split off and interpreted. A handler may call Reset or Start;
    // Put then returns at once.
    std::function<void(const THttpHeaderLine& line)> OnHeaderLine;
    // Body data, decoded from the chunked coding when it is used, in the order it arrives.
    std::function<void(const char* data, std::size_t len)> OnBody;
    // Each chunk's size, once its digits have been read.
    std::function<void(std::int64_t chunkLength)> OnChunkLength;

    THttpResponseParser();
    THttpResponseParser(const THttpResponseParser&) = delete;
    THttpResponseParser& operator=(const THttpResponseParser&) = delete;

    // Ready for the response to a request. A HEAD request's response has no body whatever its
    // header says; requestVer ("1.0" or "1.1") and closeReq (whether the connection is to close
    // after the response as things stand) start the close rule. keepAliveAsked: the request
    // asked for keep-alive (Connection or Proxy-Connection); an HTTP/1.1 answer to such a 1.0
    // request then persists unless it says close (RFC 9112 section 9.3).
    void Start(bool headRequest, const std::string& requestVer, bool closeReq, bool keepAliveAsked = false);
    // No response expected: Put takes nothing until the next Start.
    void Reset();
    void SetMaxHeaderSize(std::int64_t bytes) { maxHeaderSize_ = bytes; }
    // While the header is read: whether the client follows this response's Location. A 301 or
    // 302 it follows that has neither a Content-Length nor chunked coding is read as having no
    // body (the next request goes at once); one it does not follow is the answer, and its body
    // goes to the connection's close like any other.
    void SetRedirectFollowed(bool followed) { redirectFollowed_ = followed; }

    // Takes bytes and returns how many it consumed. In the header it consumes whole lines only
    // (the caller keeps the rest and hands it again with what follows) and returns right after
    // the header's end, so the caller sees the end before any body byte. In the body it consumes
    // the body's bytes: at most what a Content-Length leaves, the chunked coding up to the last
    // chunk's size line (the trailer after it is not interpreted) and everything up to the
    // close. Nothing once Done, Failed or Idle.
    std::size_t Put(const char* data, std::size_t len);
    // How many of avail bytes belong to the body as far as the framing tells before decoding:
    // what a Content-Length leaves, else all of them (Put may take fewer of a chunked body).
    std::size_t BodyBytesIn(std::size_t avail) const;

    THttpParsePhase Phase() const { return phase_; }
    bool Done() const { return phase_ == THttpParsePhase::Done; }
    bool Failed() const { return phase_ == THttpParsePhase::Failed; }
    THttpParseError Error() const { return error_; }
    const std::string& ErrorText() const { return errorText_; }

    // What the header said so far.
    int StatusCode() const { return statusCode_; }
    const std::string& ReasonPhrase() const { return reasonPhrase_; }
    const std::string& ResponseVer() const { return responseVer_; }
    std::int64_t ContentLength() const { return contentLength_; }
    const std::string& TransferEncoding() const { return transferEncoding_; }
    bool CloseReq() const { return closeReq_; }
    // Set at the header's end.
    THttpBodyFraming Framing() const { return framing_; }
    // The status or the request rules a body out (HEAD, 1xx, 204, 304): bytes after the header
    // are no part of this response.
    bool BodyForbidden() const { return bodyForbidden_; }
    // Body bytes delivered so far (decoded when chunked).
    std::int64_t BodyReceived() const { return bodyRcvd_; }
    // Bytes of the current header split off so far, line ends included.
    std::int64_t HeaderBytes() const { return headerBytes_; }

    // A decimal 64-bit value of the whole trimmed text; -1 when it is not one or negative.
    static std::int64_t ParseContentLength(std::string_view text);

private:
    std::size_t PutHeader(const char* data, std::size_t len);
    std::size_t PutBody(const char* data, std::size_t len);
    void Line(std::string_view text, bool hadCr);
    void StatusLine(THttpHeaderLine& l);
    void FieldLine(THttpHeaderLine& l);
    void HeaderEnd(THttpHeaderLine& l);
    void EnterBody(THttpBodyFraming framing);
    void Fail(THttpParseError error, std::string text);
    void Report(const THttpHeaderLine& l);

    THttpParsePhase phase_ = THttpParsePhase::Idle;
    // Bumped by Start and Reset: a Put running below a handler that called them stops.
    std::uint64_t epoch_ = 0;
    bool headRequest_ = false;
    std::string requestVer_;
    bool keepAliveAsked_ = false;
    std::int64_t maxHeaderSize_ = 262144;
    // Lines of the current header; -1 after a skipped 100 Continue (its successor fires no
    // second header begin).
    int lineCount_ = 0;
    std::int64_t headerBytes_ = 0;
    int statusCode_ = 0;
    std::string reasonPhrase_, responseVer_;
    std::int64_t contentLength_ = -1;
    std::string transferEncoding_;
    bool closeReq_ = false;
    bool redirectFollowed_ = false;
    THttpBodyFraming framing_ = THttpBodyFraming::None;
    bool bodyForbidden_ = false;
    std::int64_t bodyRcvd_ = 0;
    THttpChunkDecoder chunks_;
    THttpParseError error_ = THttpParseError::None;
    std::string errorText_;
};

} // namespace lp
