// serve's HTTP/1.x framing of the endpoints' response records, in one place: the status line,
// Server, Content-Type and the length field (Content-Length; without an announced length,
// chunks to a 1.1 client and the close to a 1.0 one), the endpoint's fields, Connection; what
// HEAD, 1xx, 204 and 304 leave out; and a body from a source written as the socket drains, so
// that nothing near its size is ever held.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/ServeRequestParser.h"
#include "server/ServeResponse.h"
#include "socket/TCustomWSocket.h"

namespace lp {

class TServeHttp1Writer {
public:
    // done: the answer is complete in the send buffer (from Start, DataSent or a source's own
    // event). failed: writing a body from a source's own event raised.
    TServeHttp1Writer(TCustomWSocket& sock, std::function<void()> done,
                      std::function<void(const std::exception&)> failed);
    TServeHttp1Writer(const TServeHttp1Writer&) = delete;
    TServeHttp1Writer& operator=(const TServeHttp1Writer&) = delete;

    // The interim answer a client waits for before it sends its body.
    void Continue();
    // Writes the answer to req: at once when its body is held whole, else as the socket drains.
    // Nothing of req is used after done.
    void Start(const TServeRequest& req, TServeResponse response);
    // The socket has drained: the next pieces of a body.
    void DataSent();
    // A body is being written (more of it to come).
    bool Busy() const { return source_ != nullptr; }
    // The connection stays open after the answer last started.
    bool KeepAlive() const { return keepAlive_; }
    // Stops writing the body (the connection goes at once).
    void Abandon();
    // Frees the sources of answers that are done. Not from within a source's own event: it may
    // be one of them.
    void FreeSpent() { spent_.clear(); }

private:
    void Pump();
    void Finish();

    TCustomWSocket& sock_;
    std::function<void()> done_;
    std::function<void(const std::exception&)> failed_;
    bool keepAlive_ = true;
    bool chunked_ = false;      // the body goes as chunks
    std::string head_;          // the header of a body in pieces, sent with the first of them
    std::uint64_t written_ = 0; // bytes of that body
    std::unique_ptr<TServeBodySource> source_;
    std::vector<std::unique_ptr<TServeBodySource>> spent_;
};

} // namespace lp
