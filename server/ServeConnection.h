// One client connection of serve: reads requests (pipelined ones wait their turn), answers each
// from the endpoints, and streams large bodies as the socket drains so that nothing near the
// size of the body is ever held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/IcsWndControl.h"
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

    // The fixed pattern of every generated body: byte k of a body is Pattern()[k % 64].
    static const std::string& Pattern();

private:
    enum class TStream : std::uint8_t { None, Identity, Chunked };
    using THeaders = std::vector<std::pair<std::string, std::string>>;

    void DataAvailable();
    void DataSent();
    void SessionClosed();
    void TimerFired();
    void ProcessInput();
    void Handle(const TServeRequest& req);
    void Refuse(int status, const std::string& reason);

    // A complete response with this body (none for HEAD, 1xx, 204 and 304).
    void Respond(const TServeRequest& req, int status, const std::string& contentType,
                 const std::string& body, const THeaders& extra = {});
    // The header of a response whose body of length bytes comes from the pattern; chunked
    // (when the client speaks 1.1) or closed at the end (1.0) when chunked is asked.
    void StartStream(const TServeRequest& req, int status, const std::string& contentType,
                     std::uint64_t length, bool chunked);
    std::string Header(const TServeRequest& req, int status, const std::string& contentType,
                       const std::string& lengthHeader, const THeaders& extra) const;
    void SendHeader(const TServeRequest& req, int status, const std::string& contentType,
                    const std::string& lengthHeader, const THeaders& extra);
    void PumpStream();
    // The response is complete in the send buffer: the next request may be read, or the
    // connection closes once everything is sent.
    void EndResponse();
    void CloseWhenSent();
    void LogRequest(const TServeRequest& req, int status, const std::string& size);

    // Endpoints that need more than one line.
    void Status(const TServeRequest& req, const std::string& arg);
    void BasicAuth(const TServeRequest& req, const std::string& user, const std::string& password);
    void DigestAuth(const TServeRequest& req, const std::string& user, const std::string& password);
    void Ntlm(const TServeRequest& req);
    void Echo(const TServeRequest& req);
    void Drip(const TServeRequest& req);

    TServeServer& server_;
    TSslWSocket sock_;
    TIcsTimer timer_;
    TServeRequestParser parser_;
    std::string peer_;      // "127.0.0.1:PORT" for the log
    std::string in_;        // received bytes not parsed yet
    bool busy_ = false;     // a response is being produced (streamed, delayed, dripped)
    bool keepAlive_ = true; // the current response leaves the connection open
    bool closing_ = false;  // close once everything is sent
    bool draining_ = false; // our side is shut; reading until the client closes
    bool ended_ = false;
    TServeRequest current_; // the request whose response is delayed or dripped
    TStream stream_ = TStream::None;
    std::uint64_t streamLeft_ = 0; // bytes of the body still to queue
    std::uint64_t streamPos_ = 0;  // bytes of the body queued so far (the pattern's phase)
    std::uint64_t chunkIndex_ = 0;
    std::string pendingHead_; // the header of a streamed body, sent with its first piece
    enum class TTimerJob : std::uint8_t { None, Delay, Drip, Linger } timerJob_ = TTimerJob::None;
    std::uint64_t delayMs_ = 0;
    std::array<std::uint8_t, 8> ntlmChallenge_{};
    bool ntlmChallenged_ = false;
};

} // namespace lp
