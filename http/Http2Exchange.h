// The exchange over HTTP/2: one stream of the connection's HTTP/2 session per request. The
// session (THttp2Session, no I/O of its own) takes the bytes the connection receives and gives
// the bytes to send; the request's lines become fields (THttpCli::RequestLines), the response's
// fields fill the same head and its DATA the same body path as over HTTP/1. One exchange object
// lives as long as its connection: a relocation to the same origin is the next stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/Http1Exchange.h"
#include "http/Http2Session.h"

namespace lp {

// What the connection's HTTP/2 session saw, for the report.
struct THttp2Counts {
    std::vector<THttp2Setting> settingsSent, settingsReceived;
    std::int64_t framesSent = 0, framesReceived = 0;
    std::int64_t pingsReceived = 0, windowUpdatesReceived = 0;
    bool goawayReceived = false;
    std::int32_t goawayLastStream = 0;
    std::uint32_t goawayCode = 0;
};

class THttp2Exchange final : public THttpExchange {
public:
    explicit THttp2Exchange(THttpCli& owner);

    std::string Protocol() const override { return "HTTP/2"; }
    void BeginResponse() override;
    void DropReceived() override;
    void SendRequest(const std::string& method, const std::string& version) override;
    void StartSendingBody() override;
    void DataSent(std::uint16_t errCode) override;
    void DataAvailable(std::uint16_t errCode) override;
    bool CutShortByClose() const override;
    void Abandon() override;
    std::uint32_t LastActivity(std::uint32_t socketTick) const override;

    // The stream of the request under way (or the last one).
    std::int32_t Stream() const { return stream_; }
    // The code of a RST_STREAM the server sent on it; none: resetReceived false.
    bool ResetReceived() const { return resetReceived_; }
    std::uint32_t ResetCode() const { return resetCode_; }
    const THttp2Counts& Counts() const { return counts_; }
    // The connection can carry another stream (no GOAWAY, no failure).
    bool Usable() const;

private:
    void Flush();
    void Fail(std::uint16_t code, const std::string& text);
    void HeaderField(std::string_view name, std::string_view value);
    void HeadersComplete(THttp2HeadersCategory category);
    void Data(std::string_view data);
    void EndStream();
    void StreamClosed(std::uint32_t errorCode);
    void Goaway(std::int32_t lastStream, std::uint32_t errorCode, std::string_view debug);
    THttp2BodyRead ReadBody(char* buf, std::size_t len);
    void LogFrame(bool sent, const THttp2FrameInfo& frame);

    THttp2Session session_;
    std::int32_t stream_ = 0;
    std::vector<char> receiveBuffer_;
    bool headerBegun_ = false;
    bool statusSeen_ = false;
    bool bodyForbidden_ = false;
    bool bodyBegun_ = false;
    bool ended_ = false;
    bool abandoned_ = false;
    bool resetReceived_ = false;
    std::uint32_t resetCode_ = 0;
    // The DATA payload the server sent on the stream, counted from the frame headers: what
    // came, also when nghttp2 refused it.
    std::int64_t dataFramed_ = 0;
    bool sendBody_ = false;
    bool bodyEnded_ = false;
    // The first bytes the connection received, kept until the server's SETTINGS arrived: what
    // a server that does not speak HTTP/2 answered instead.
    std::string firstBytes_;
    bool settingsSeen_ = false;
    // GetTickCount() of the last thing that moved on the stream: the request sent, a field, a
    // body piece either way.
    std::uint32_t streamTick_ = 0;
    THttp2Counts counts_;
};

} // namespace lp
