// One client connection of serve: reads requests (pipelined ones wait their turn), has each
// answered by the endpoints and writes the answers in HTTP/1 as the socket drains, so that
// nothing near the size of a body is ever held in memory. A connection that agreed on h2 by ALPN,
// or on clear text begins with the HTTP/2 client preface, is handed to a TServeHttp2Framing
// instead; the close (shut, linger) stays the connection's either way.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/IcsWndControl.h"
#include "server/ServeEndpoints.h"
#include "server/ServeHttp1Writer.h"
#include "server/ServeHttp2Framing.h"
#include "server/ServeRequestParser.h"
#include "socket/TSslWSocket.h"

namespace lp {

class TServeServer;

class TServeConnection {
public:
    // Adopts an accepted handle; with TLS, the handshake starts at once.
    TServeConnection(TServeServer& server, SOCKET handle);
    ~TServeConnection();
    TServeConnection(const TServeConnection&) = delete;
    TServeConnection& operator=(const TServeConnection&) = delete;

    // The connection has ended and may be freed (outside its own events).
    bool Ended() const { return ended_; }
    // Closes at once (server shutting down).
    void Abort();

private:
    void DataAvailable();
    void DataSent();
    void SessionClosed();
    void TimerFired();
    void ProcessInput();
    // Decides from the first bytes (or the ALPN choice) whether the connection speaks HTTP/2;
    // false while the bytes so far could still be the start of the client preface.
    bool ChooseProtocol();
    // After the HTTP/2 framing ran: the close it asks for, once the socket has sent everything.
    void CheckHttp2End();
    // Everything is out: shut our side, then linger (bounded) for the client's close.
    void Drain();
    // Has current_ answered.
    void Handle();
    void Refuse(int status, const std::string& reason);
    // The endpoints' answer to current_, written.
    void Send(TServeResponse response);
    // The answer is complete in the send buffer: the next request may be read, or the
    // connection closes once everything is sent.
    void AnswerDone();
    void Failed(const std::exception& e);
    void CloseWhenSent();
    void LogRequest(const TServeRequest& req, int status, const std::string& size);
    void LogLine(const std::string& line) const;

    TServeServer& server_;
    TSslWSocket sock_;
    TIcsTimer timer_; // the linger after our side was shut
    TServeRequestParser parser_;
    std::string peer_;        // "127.0.0.1:PORT" for the log
    std::string in_;          // received bytes not parsed yet
    bool busy_ = false;       // an answer is being produced (streamed, delayed, dripped)
    bool processing_ = false; // ProcessInput's loop runs: it takes the next request itself
    bool closing_ = false;    // close once everything is sent
    bool draining_ = false;   // our side is shut; reading until the client closes
    bool ended_ = false;
    bool protocolChosen_ = false;
    TServeRequest current_; // the request being answered
    TServeHttp1Writer writer_{sock_, [this] { AnswerDone(); },
                              [this](const std::exception& e) { Failed(e); }};
    TServeEndpoints endpoints_{server_, sock_, [this](const std::string& line) { LogLine(line); }};
    std::unique_ptr<TServeLater> later_; // an answer that waits (/delay)
    // Waits whose answer has gone, freed outside their own timer's event.
    std::vector<std::unique_ptr<TServeLater>> spentLater_;
    std::unique_ptr<TServeHttp2Framing> h2_; // the connection speaks HTTP/2
};

} // namespace lp
