// What an endpoint of serve answers, apart from the protocol that carries it: a status, header
// fields in order, and a body that is either held whole or handed out in pieces as the
// connection can take them. The endpoints (ServeEndpoints, ServeAuth) make these records and
// know nothing of status lines or chunks; a framing turns them into bytes on one connection
// (TServeHttp1Writer for HTTP/1.x, TServeHttp2Framing for HTTP/2) and decides what its protocol
// decides: the length field or the chunks, whether the connection stays open. What HEAD, 1xx,
// 204 and 304 leave out is the same for both (ServeNoBody, ServeNoContent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lp {

struct TServeRequest;

// The product named in the Server field of every answer.
inline constexpr const char* ServeServerName = "linkprobe-serve";

struct TServeField {
    std::string name;
    std::string value;
};
using TServeFields = std::vector<TServeField>;

// A body produced in pieces and never held whole: a terabyte of the pattern, bytes that
// trickle. The framing pulls the pieces as the connection drains; a source that has nothing to
// give at the moment calls its ready handler once it has.
class TServeBodySource {
public:
    TServeBodySource() = default;
    virtual ~TServeBodySource() = default;
    TServeBodySource(const TServeBodySource&) = delete;
    TServeBodySource& operator=(const TServeBodySource&) = delete;

    // The length announced before the body (Content-Length). None: the length is not told and
    // the framing marks the end (chunks, the close of the connection, the end of a stream).
    virtual std::optional<std::uint64_t> Length() const = 0;
    // The bytes the source gives in all, when known (the log names it). Less than Length for
    // a body that is meant to be cut: the framing then cannot end the answer but by closing.
    virtual std::optional<std::uint64_t> Size() const { return Length(); }
    // The next piece, at most max bytes (max > 0), valid until the next call. Empty when there is
    // none now: at the end (Ended), or until the source calls its ready handler.
    virtual std::string_view Next(std::size_t max) = 0;
    // Every piece has been given.
    virtual bool Ended() const = 0;

    // Who is told, from the message loop, that a piece is ready after Next gave none. Set by the
    // framing before its first Next.
    void SetOnReady(std::function<void()> onReady) { onReady_ = std::move(onReady); }

protected:
    void Ready() const {
        if (onReady_) onReady_();
    }

private:
    std::function<void()> onReady_;
};

// What an answer over HTTP/2 does with its stream or its connection besides the head and the
// body: the faults of the /h2/ endpoints. HTTP/1 has no such frames: those endpoints answer it
// otherwise, and its writer never looks at this.
enum class TServeHttp2Action : std::uint8_t {
    h2aNone = 0,
    h2aResetInsteadOfHead = 1, // RST_STREAM with http2Code and nothing else
    h2aResetAfterHead = 2,     // the head, then RST_STREAM with http2Code
    h2aGoawayAfterHead = 3,    // the head, then GOAWAY with http2Code naming this stream the last;
                               // the connection closes once it is sent
};

struct TServeResponse {
    int status = 200;
    std::string reason;      // of the status line ("OK"); a framing without one ignores it
    std::string contentType; // of the body; empty: no Content-Type
    TServeFields fields;     // the endpoint's own fields, in order (Location, WWW-Authenticate, ...)
    std::string body;        // the body held whole, unless source is set
    std::unique_ptr<TServeBodySource> source; // the body in pieces
    bool closeAfter = false;                  // the endpoint ends the connection with this answer (/close)
    TServeHttp2Action http2Action = TServeHttp2Action::h2aNone;
    std::uint32_t http2Code = 0; // the error code of that RST_STREAM or GOAWAY
};

// An answer with this body held whole; the reason is the status's own phrase.
TServeResponse MakeServeResponse(int status, std::string contentType, std::string body,
                                 TServeFields fields = {});
// An answer whose body comes from source.
TServeResponse MakeServeStream(int status, std::string contentType, std::unique_ptr<TServeBodySource> source);

// The answer to req carries no body, whatever the record holds: HEAD, 1xx, 204, 304.
bool ServeNoBody(const TServeRequest& req, int status);
// The answer has neither Content-Type nor a length field: 1xx, 204.
bool ServeNoContent(int status);
// The body bytes the answer to req carries (0 when ServeNoBody), as the log names them; "-" for
// a body of unknown size.
std::string ServeLoggedSize(const TServeRequest& req, const TServeResponse& response);

// A JSON body as the endpoints write it: indented by 2, with a line end.
std::string ServeJsonText(const nlohmann::json& value);

} // namespace lp
