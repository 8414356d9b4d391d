// The request report: where the time of a test went and what was negotiated, exchange by
// exchange (each redirect hop and each authentication round is one). It attaches to a client
// by chaining the events the client already fires, keeping and calling the handlers that were
// set, and gives them back on Detach: a client nobody reports on pays nothing, and nothing is
// added to the path the data takes.
//
// Phases are contiguous: each starts where the one before it ended (the first at the
// exchange's start) and ends at the event that closes it, so they add up to the exchange's
// total. A phase that did not happen on an exchange (a reused connection has no look-up,
// connect or handshake) is absent.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/IcsHttpProt.h"
#include "tls/CertInfo.h"

namespace lp {

class TSslHttpCli;

// A certificate as a person reads it: subject, issuer, serial, validity with the days left,
// names, key and signature, SHA-256 fingerprint; one line each, without a prefix.
std::vector<std::string> CertSummaryLines(const TCertInfo& cert);
// The same as the JSON object the report writes for each certificate of a chain.
nlohmann::json CertJson(const TCertInfo& cert);

struct TReportPhase {
    std::string name;         // "name_lookup", "tcp_connect", "socks", "proxy_connect",
                              // "tls_handshake", "request_sent", "waiting", "transfer"
    std::int64_t startUs = 0; // from the start of the report's first exchange
    std::int64_t durationUs = 0;
};

struct TReportTls {
    std::string version;         // "TLSv1.3"
    std::string cipher;          // "TLS_AES_256_GCM_SHA384"
    std::string group;           // key exchange group: "x25519", "secp256r1"...
    std::string peerSignatureType;   // "RSA-PSS", "ECDSA"...
    std::string peerSignatureDigest; // "SHA256"
    std::string sni;             // the server name sent; empty when none
    std::vector<std::string> alpnOffered;
    std::string alpnChosen;
    bool resumed = false;
    // The server asked for a client certificate; one was sent; the subject of the one the
    // client had ("CN=test-client"), empty when it had none.
    bool clientCertRequested = false;
    bool clientCertSent = false;
    std::string clientCertSubject;
    bool verifyChecked = false;  // whether the context asked for the peer to be verified
    int verifyResult = 0;        // X509_V_OK (0) or the OpenSSL verification error
    std::string verifyReason;    // "ok" or the error's text
    int verifyDepth = -1;        // the depth of the first failing certificate; -1: none failed
    std::vector<TCertInfo> chain; // as the peer sent it, leaf first
};

struct TReportExchange {
    int index = 0;
    std::string url;
    std::string method;
    bool reusedConnection = false;
    // The look-up: the name asked for, what it gave and the address connected to.
    std::string lookupName;
    std::vector<std::string> addresses;
    std::string addressUsed;
    // Where the address came from: "dns", "resolve option", "connect-to option", "literal"
    // (LookupSourceName); empty on a reused connection.
    std::string lookupSource;
    std::string port;
    bool viaSocks = false;
    bool viaProxyConnect = false;

    std::int64_t startUs = 0;
    std::int64_t totalUs = 0;
    std::vector<TReportPhase> phases;

    // Request, credentials masked as the protocol log masks them.
    std::vector<std::string> proxyConnectLines; // the CONNECT request, when one opened a tunnel
    std::vector<std::string> requestLines;
    std::int64_t requestHeaderBytes = 0;
    std::int64_t requestBodyBytes = 0;

    // Response.
    int statusCode = 0;
    std::string statusLine;
    std::vector<std::string> responseLines; // after the status line
    std::string contentCoding;
    std::int64_t wireBytes = 0;    // body bytes as they came (coded), chunk framing removed
    std::int64_t decodedBytes = 0; // body bytes after content decoding
    std::string redirectTo;
    std::string challenge;         // the schemes a 401 or 407 offered ("Basic realm=..." lines)
    std::string challengeAnsweredWith; // the scheme the next exchange answered it with

    std::optional<TReportTls> tls; // on a reused TLS connection: the session it runs on

    // "HTTP/1.0", "HTTP/1.1" or "HTTP/2", and over HTTP/2 the stream, its DATA frames and the
    // code of a RST_STREAM the server sent on it (resetReceived).
    std::string protocol;
    // Why this exchange went again on a new connection (an HTTP/2 server's refusal); empty
    // for any other exchange.
    std::string retryReason;
    std::int32_t streamId = 0;
    std::int64_t dataFrames = 0;
    bool resetReceived = false;
    std::uint32_t resetCode = 0;
    // The HTTP/2 connection as it stood at the exchange's end: SETTINGS each way, GOAWAY, PING
    // and frame counts.
    std::optional<THttp2Counts> http2;

    // The exchange's start on the wall clock: microseconds since 1970-01-01 UTC.
    std::int64_t wallStartUs = 0;
    // With KeepBodies: the first bytes of the request body as sent and of the response body as
    // delivered (decoded), up to the bound; requestBodyBytes and decodedBytes say how many there
    // were in all.
    std::string requestBody;
    std::string responseBody;
};

class TRequestReport {
public:
    TRequestReport() = default;
    ~TRequestReport() { Detach(); }
    TRequestReport(const TRequestReport&) = delete;
    TRequestReport& operator=(const TRequestReport&) = delete;

    // Chains the client's events (the TLS ones too on a TSslHttpCli). Attach after the
    // application's handlers are set and Detach before they change: Detach puts back the
    // handlers found at Attach. Attaching again first detaches. A client must not go while a
    // report is attached to it: the report's destructor detaches.
    void Attach(THttpCli& client);
    void Detach();
    // Forgets what was recorded (the client stays attached).
    void Clear();
    // Forgets the exchanges and the outcome recorded, but not the connection the client keeps
    // open: the next request's exchanges on it still carry its TLS session. For a client that
    // runs one request after another on the connection it keeps, a report per request.
    void ClearExchanges();

    const std::vector<TReportExchange>& Exchanges() const { return exchanges_; }
    // Keeps up to maxBytes of each exchange's request and response bodies (requestBody,
    // responseBody) for a reader that shows them; 0, the default, keeps none. Set it before the
    // request starts.
    void KeepBodies(std::int64_t maxBytes) { keepBodies_ = maxBytes > 0 ? maxBytes : 0; }
    // The outcome given by OnRequestDone of the last request.
    int ErrorCode() const { return errorCode_; }
    int FinalStatus() const { return finalStatus_; }
    const std::string& Reason() const { return reason_; }

    // Each line of the readable form as the event behind it happens: "* " for connection and
    // TLS, "> " for request lines, "< " for response lines; no line end.
    std::function<void(const std::string& line)> OnLine;

    // The whole report as one JSON document (see docs/REPORT.md), indent < 0: one line.
    std::string ToJson(int indent = 2) const;
    // After the test: each exchange as a block of rows, one per phase with its duration and
    // a bar to scale of the longest exchange; width is the bar's full width in characters.
    std::string TimingText(int width = 40) const;

private:
    using Clock = std::chrono::steady_clock;
    // The moments of one exchange; phases are made of them when it ends.
    struct TMarks {
        Clock::time_point start;
        std::optional<Clock::time_point> dnsEnd, tcpEnd, socksEnd, connectEnd, tlsEnd, requestEnd, firstByte,
            last;
        bool headerSeen = false;
        bool finished = false;
        std::int64_t rcvdBase = 0;
    };

    // Opens an exchange unless one is open that has not received a response yet.
    TReportExchange& OpenIfNeeded();
    void Finish();
    void Emit(const std::string& line);
    // Adds what the bound leaves room for to a kept body.
    void KeepBody(std::string& kept, const char* data, std::int64_t len) const {
        const std::int64_t room = keepBodies_ - static_cast<std::int64_t>(kept.size());
        if (!data || len <= 0 || room <= 0) return;
        kept.append(data, static_cast<std::size_t>(std::min(len, room)));
    }
    std::int64_t Us(Clock::time_point t) const;
    void CaptureTls(TReportTls& tls);

    // Event handlers.
    void StateChanged();
    void SessionConnected();
    void SocksConnected();
    void BeforeHeaderSend(const std::string& method, const std::vector<std::string>& lines);
    void RequestHeaderEnd();
    void HeaderBegin();
    void HeaderEnd();
    void DocData(std::int64_t len);
    void DocEnd();
    void TlsStarts();
    void TlsDone(std::uint16_t errCode, TX509Base* peer);
    void VerifyPeer(TX509Base* cert);
    void RequestDone(std::uint16_t errCode);

    THttpCli* client_ = nullptr;
    TSslHttpCli* sslClient_ = nullptr;
    // The handlers found at Attach.
    struct TSaved {
        TNotifyEvent onStateChange, onSessionConnected, onRequestHeaderBegin, onRequestHeaderEnd, onSendBegin,
            onSendEnd, onHeaderBegin, onHeaderEnd, onDocBegin, onDocEnd, onLocationChange;
        TBeforeHeaderSendEvent onBeforeHeaderSend;
        TDocDataEvent onSendData, onDocData;
        THttpRequestDone onRequestDone;
        TWSocketErrEvent onSocksConnected;
        TSslVerifyPeerEvent onSslVerifyPeer;
        TSslCliGetSession onSslCliGetSession;
        TSslHandshakeDoneEvent onSslHandshakeDone;
        std::function<void(TObject*, bool, const THttp2FrameInfo&)> onHttp2Frame;
    } saved_;
    void Http2Frame(bool sent, const THttp2FrameInfo& frame);
    // The exchange's HTTP/2 stream and connection, read from the client.
    void Http2State(TReportExchange& ex);

    std::vector<TReportExchange> exchanges_;
    std::vector<TMarks> marks_;
    std::optional<Clock::time_point> origin_;
    THttpState lastState_ = THttpState::httpReady;
    // The TLS session of the open connection, given to the exchanges that reuse it.
    std::optional<TReportTls> connectionTls_;
    // The first failing verification of the handshake under way.
    int pendingVerifyDepth_ = -1;
    int pendingVerifyResult_ = 0;
    bool socksUsed_ = false;
    std::string retryReasonShown_;
    int errorCode_ = 0;
    int finalStatus_ = 0;
    std::string reason_;
    std::int64_t keepBodies_ = 0;
    // The Location of the redirect being followed: the URL of the exchanges that follow it.
    std::string followedUrl_;
};

} // namespace lp
