// The request side of linkprobe-cli serve: an HTTP/1.0 and 1.1 request parser that is fed
// bytes, never a socket. It takes what arrived, says how much it used, and stops at the end of
// one request so that pipelined requests stay for the next round. Every length it is sent is
// checked against a bound before it is believed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lp {

struct TServeRequest {
    std::string requestLine;              // as received, without its line end
    std::string method;                   // "GET"
    std::string target;                   // "/bytes/10?x=1", as received
    std::string path;                     // the target's path ("/bytes/10"), origin or absolute form
    std::string query;                    // after '?', without it
    int majorVersion = 1;                 // 2: the request came on an HTTP/2 stream (minorVersion 0)
    int minorVersion = 1;                 // HTTP/<majorVersion>.<minorVersion>
    std::vector<std::string> headerLines; // as received, without line ends
    std::vector<std::pair<std::string, std::string>> headers; // name, value without surrounding blanks
    std::string body;                                         // identity or de-chunked
    bool chunked = false;                                     // the body came chunked
    bool keepAlive = true;                                    // the client leaves the connection open

    // The first header of that name (case-insensitive), or nullptr.
    const std::string* Header(std::string_view name) const;
};

enum class TServeParseState : std::uint8_t {
    psHeader = 0,    // reading the request line and header lines
    psBody = 1,      // Content-Length body
    psChunkSize = 2, // a chunk-size line
    psChunkData = 3,
    psChunkDataEnd = 4, // the CRLF after a chunk's data
    psTrailer = 5,      // trailer lines after the last chunk
    psDone = 6,         // one complete request; Reset for the next
    psError = 7,        // ErrorStatus and ErrorReason say why
};

class TServeRequestParser {
public:
    // A request header (request line and header lines) larger than this gets 431.
    static constexpr std::size_t MaxHeaderBytes = std::size_t{64} * 1024;
    // A body larger than this gets 413, announced or chunked.
    static constexpr std::uint64_t MaxBodyBytes = std::uint64_t{16} * 1024 * 1024;
    // A chunk-size line (with extensions) longer than this is refused.
    static constexpr std::size_t MaxChunkLine = 4096;

    // Takes bytes of the connection; returns how many it used. It uses nothing once Done or
    // Failed: the rest belongs to the next request (or is dropped with the connection).
    std::size_t Feed(const char* data, std::size_t size);
    std::size_t Feed(std::string_view bytes) { return Feed(bytes.data(), bytes.size()); }

    TServeParseState State() const { return state_; }
    bool Done() const { return state_ == TServeParseState::psDone; }
    bool Failed() const { return state_ == TServeParseState::psError; }
    // The header is complete and the client waits for "100 Continue" before its body. Set
    // once per request; ContinueSent clears it.
    bool WantsContinue() const { return wantsContinue_; }
    void ContinueSent() { wantsContinue_ = false; }
    // True once the request line and headers are read (the body may still follow).
    bool HeaderComplete() const { return state_ != TServeParseState::psHeader; }

    // Status and reason of a refused request: 400, 413, 431, 501 or 505.
    int ErrorStatus() const { return errorStatus_; }
    const std::string& ErrorReason() const { return errorReason_; }

    const TServeRequest& Request() const { return request_; }
    // Ready for the next request on the same connection.
    void Reset();

private:
    std::size_t FeedHeader(const char* data, std::size_t size);
    std::size_t FeedChunkLine(const char* data, std::size_t size, bool trailer);
    bool ParseHeaderBlock();
    bool ParseRequestLine(std::string_view line);
    bool ParseHeaderLine(std::string_view line);
    bool ApplyFramingHeaders();
    bool ChunkSizeLine(std::string_view line);
    void Fail(int status, std::string reason);
    void Finish();

    TServeParseState state_ = TServeParseState::psHeader;
    TServeRequest request_;
    std::string header_;           // the header block so far
    std::size_t lineStart_ = 0;    // where the current line of header_ begins
    std::size_t skippedBlank_ = 0; // blank lines before the request line (counted to the limit)
    std::string line_;             // a chunk-size or trailer line so far
    std::size_t trailerBytes_ = 0; // trailer bytes, counted against MaxHeaderBytes
    std::uint64_t bodyLeft_ = 0;   // of the Content-Length body or the current chunk
    bool wantsContinue_ = false;
    int errorStatus_ = 0;
    std::string errorReason_;
};

// The reason phrase of a status code ("Not Found"); "Unknown" for codes without one. The same
// words the client prints (HttpReasonPhrase).
const char* ServeReasonPhrase(int status);

} // namespace lp
