// serve's HTTP/2 framing, beside TServeHttp1Writer: one connection's THttp2Session (server role),
// each stream's request made into the TServeRequest an HTTP/1 request gives, answered by the
// connection's TServeEndpoints, and the response record written as HEADERS and DATA with what
// the HTTP/1 writer writes too (Server, Content-Type, the length when it is known; nothing of a
// body for HEAD, 1xx, 204 and 304) and nothing HTTP/2 forbids (Connection, Transfer-Encoding).
// A body held whole or given by a source is pulled as the peer's windows and the socket allow,
// many streams at once, never more than a few blocks waiting in the socket. The faults of the
// /h2/ endpoints (RST_STREAM, GOAWAY) are the framing's too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/Http2Session.h"
#include "server/ServeEndpoints.h"
#include "server/ServeRequestParser.h"
#include "server/ServeResponse.h"
#include "socket/TCustomWSocket.h"

namespace lp {

struct TServeConfig;

// The 24 bytes an HTTP/2 client sends first; on clear text they tell serve to speak HTTP/2.
inline constexpr const char ServeHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t ServeHttp2PrefaceSize = sizeof ServeHttp2Preface - 1;

// The request of an HTTP/2 stream (its header block, pseudo-header fields first) as an HTTP/1
// request gives it to the endpoints: the request line "METHOD TARGET HTTP/2" (TARGET is :path,
// or :authority for CONNECT), majorVersion 2 and minorVersion 0, a "host: AUTHORITY" line first
// when :authority came without a host field, then every regular field as a "name: value" line
// in its order, the cookie fields joined into one (with "; ", where the first one was).
TServeRequest ServeRequestFromHttp2(const THttp2Fields& fields);

class TServeHttp2Framing {
public:
    // log: a line about this connection (no line end). failed: writing from a source's or a
    // wait's own event raised; the connection should go.
    TServeHttp2Framing(const TServeConfig& config, TCustomWSocket& sock, TServeEndpoints& endpoints,
                       std::function<void(const std::string&)> log,
                       std::function<void(const std::exception&)> failed);
    ~TServeHttp2Framing();
    TServeHttp2Framing(const TServeHttp2Framing&) = delete;
    TServeHttp2Framing& operator=(const TServeHttp2Framing&) = delete;

    // Bytes the connection received, the client preface first.
    void Receive(const char* data, std::size_t size);
    // The socket has sent everything it was given: more output.
    void DataSent();
    // The connection closes once what was put in the socket is sent: the session ended (a GOAWAY
    // either way, a fault of the client's) or an answer asked for it (/h2/goaway, /close).
    bool WantsClose() const;
    // Nothing was put in the socket since it last reported everything sent.
    bool Drained() const { return putSinceDrained_ == 0; }
    // The connection is gone: nothing more is written, no answer that waits goes.
    void Abandon() { abandoned_ = true; }
    // Frees what closed streams left (their body sources, their waits). Not from within a
    // source's or a wait's own event: it may be one of them.
    void FreeSpent();

private:
    struct TStream;
    // A frame owed once the frames before it are out: the fault after a head, the end of a cut
    // body, the reset that stops a refused upload.
    struct TOwed {
        std::int32_t stream = 0;
        bool goaway = false; // else RST_STREAM
        std::uint32_t code = 0;
    };

    TStream* Find(std::int32_t stream);
    void HeadersComplete(std::int32_t stream, THttp2HeadersCategory category);
    void Data(std::int32_t stream, std::string_view data);
    void EndStream(std::int32_t stream);
    void StreamClosed(std::int32_t stream);
    void FrameSent(const THttp2FrameInfo& frame);
    // Has the endpoints answer the stream's request.
    void Answer(std::int32_t stream);
    // Answers before the request is whole (a body over the bound) and stops the upload.
    void Refuse(std::int32_t stream, int status, const std::string& reason);
    // The endpoints' answer to the stream, submitted.
    void Respond(std::int32_t stream, TServeResponse response);
    THttp2BodyRead ReadBody(std::int32_t stream, char* buf, std::size_t len);
    void SourceReady(std::int32_t stream, const TServeBodySource* source);
    void Owe(const TOwed& owed);
    // Submits what is owed and hands the session's output to the socket, up to the bounds.
    void Flush();
    // Runs f from a source's or a wait's own event: a failure goes to failed_.
    template <class F> void FromEvent(F&& f);
    void Log(const std::string& line) const;

    TCustomWSocket& sock_;
    TServeEndpoints& endpoints_;
    std::function<void(const std::string&)> log_;
    std::function<void(const std::exception&)> failed_;
    // Declared before the session: freed after it (the session's end tells nothing).
    std::map<std::int32_t, std::unique_ptr<TStream>> streams_;
    std::vector<std::unique_ptr<TStream>> spent_;
    std::vector<TOwed> owed_;
    std::size_t putSinceDrained_ = 0;
    int inSession_ = 0; // a session call runs: its events may submit, the output waits
    bool flushing_ = false;
    bool abandoned_ = false;
    bool goawaySent_ = false;
    bool closeAfterGoaway_ = false; // an answer asked that the connection end
    bool failureLogged_ = false;
    THttp2Session session_;
};

} // namespace lp
