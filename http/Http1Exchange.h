// One request and its response on a ready connection. THttpExchange is what the request driver
// (THttpCli) asks of an exchange, whatever protocol carries it; THttp1Exchange carries it as
// HTTP/1.0 or 1.1: the request header as lines and the body in blocks, the response read by the
// byte-fed parser (HttpResponseParser.h). What a field means is the driver's (ResponseField); the
// exchange decides only what frames the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/HttpResponseParser.h"

namespace lp {

class THttpCli;

class THttpExchange {
public:
    explicit THttpExchange(THttpCli& owner) : cli_(owner) {}
    virtual ~THttpExchange() = default;
    THttpExchange(const THttpExchange&) = delete;
    THttpExchange& operator=(const THttpExchange&) = delete;

    // "HTTP/1.1" and the like: the protocol the exchange speaks.
    virtual std::string Protocol() const = 0;
    // A response is expected now: reading starts on it.
    virtual void BeginResponse() = 0;
    // Received bytes are dropped and nothing more of this response is expected.
    virtual void DropReceived() = 0;
    // Composes the request (THttpCli::RequestLines) and hands it to the connection.
    virtual void SendRequest(const std::string& method, const std::string& version) = 0;
    // Streams the request body from the client's SendStream as the connection takes it.
    virtual void StartSendingBody() = 0;
    // The connection took what was handed to it.
    virtual void DataSent(std::uint16_t errCode) = 0;
    // The connection has bytes for the response.
    virtual void DataAvailable(std::uint16_t errCode) = 0;
    // A close of the connection now would cut the response short: its status came, it has not
    // ended, and its body is not one that ends with the close.
    virtual bool CutShortByClose() const = 0;
    // The request failed: nothing more of this response is read.
    virtual void Abandon() = 0;
    // Nothing of a response read yet or pending: ready for the next request. Overrides call on.
    virtual void Reset();
    // The tick of the last sign of life of this request, given the socket's: over HTTP/1 the
    // socket's; over HTTP/2 what moved on the request's stream (a PING keeps a connection
    // alive, not a request).
    virtual std::uint32_t LastActivity(std::uint32_t socketTick) const { return socketTick; }

    // The body path every protocol shares: body bytes as they arrived go to the content-coding
    // handler; CompleteCoding finishes the decoders once (false when a coding error was recorded).
    void DeliverBody(const char* data, std::int64_t len);
    bool CompleteCoding();

    // Where the exchange stands; the driver reads and resets these between requests.
    int bodyLineCount_ = 0;
    bool receivingHeader_ = false;
    // The current response has ended (complete document, or no body at all): a close
    // from now on cuts nothing short.
    bool responseDone_ = false;
    // The first content-coding error of the current document, empty while none.
    std::string codingError_;
    // The decoders of the current document have been finished.
    bool codingCompleted_ = false;
    // The request body is going out; the response came while it still was (readyPending_).
    bool sendingBody_ = false;
    bool readyPending_ = false;

protected:
    THttpCli& cli_;
};

class THttp1Exchange final : public THttpExchange {
public:
    explicit THttp1Exchange(THttpCli& owner);

    std::string Protocol() const override;
    void BeginResponse() override;
    void DropReceived() override;
    void SendRequest(const std::string& method, const std::string& version) override;
    void StartSendingBody() override;
    void DataSent(std::uint16_t errCode) override;
    void DataAvailable(std::uint16_t errCode) override;
    void Reset() override;
    bool CutShortByClose() const override;
    void Abandon() override;
    // A new connection: bytes of the last one (a trailer still to come among them) are not read.
    void NewConnection() {
        receiveLen_ = 0;
        trailerPending_ = false;
    }

    // One line handed to the connection, after the client's OnCommand saw it.
    void SendCommand(const std::string& cmd);
    // One header line the parser split off and read (it sets the client's LastResponse): the
    // client's events, fields and, at the header's end, what becomes of the request.
    void ProcessHeaderLine(const THttpHeaderLine& line);
    // Hands bodyDataLen_ bytes at bodyDataOffset_ to the parser while a body is read.
    void GetBodyLineNext();
    // GetBodyLineNext over bytes that are not in the receive buffer.
    void GetBodyLineNextFrom(const char* data);
    // False when the body's content coding failed (the request then fails).
    bool EndOfDocument();
    void RemoveReceived(int count);
    // Reads past the trailer of a chunked body (fields, then an empty line) at the front of
    // what was received: true once it has ended, false while its end has not come yet.
    bool SkipTrailer();
    // Removes the body bytes GetBodyLineNext took (and, after the last chunk, the trailer
    // that came with them).
    void TakeBodyBytes();

    // What the reading stands at; the driver reads and resets these between requests.
    enum class TLineHandler : std::uint8_t { None, Header, Body };
    TLineHandler nextLineHandler_ = TLineHandler::None;
    // Receive buffer: unconsumed bytes from index 0, followed by one zero byte.
    std::vector<char> receiveBuffer_;
    int receiveLen_ = 0;
    std::int64_t bodyDataLen_ = 0;
    int bodyDataOffset_ = 0;
    // Reads the response from the received bytes; the exchange reacts to what it reports.
    THttpResponseParser parser_;
    bool lastLineHadCr_ = false; // the last line ended with CR LF, not a bare LF
    // A chunked body has ended and the end of its trailer has not been read: what comes next on
    // the connection is trailer first, the next response after it.
    bool trailerPending_ = false;
    // The header that just ended announced a body: the bytes after it go to the body at once.
    bool bodyFollowsHeader_ = false;

private:
    std::string headerBuffer_;
    std::vector<char> sendBuffer_;
};

} // namespace lp
