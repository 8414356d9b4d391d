// The HTTP/1.0 and 1.1 client component. One request at a time moves through the client's
// states, driven by the events of its socket and three messages to its own hidden window;
// Get, Post and Close wait for the result by pumping messages.
//
// The implementation is split by concern:
//   IcsHttpProt.cpp        request driver: construction, states, start and end of a request,
//                          the synchronous wait, abort, messages
//   HttpCliConnection.cpp  look-up, connect, connection reuse and the end of a connection
//   HttpCliRequest.cpp     request header composition and body streaming
//   HttpCliResponse.cpp    what the client does with the response the parser reads
//   HttpResponseParser.cpp the response parser itself: lines, status, framing, body
//   HttpAuth.cpp           authentication: what the client does with THttpAuthenticator's answers
//   HttpAuthenticator.cpp  authentication: the credentials, one THttpAuthSide each for the server
//                          and the proxy, their start steps and the authorization lines
//   HttpRelocation.cpp     relocation: following Location headers (THttpRelocation decides)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/IcsLogger.h"
#include "dispatch/IcsWndControl.h"
#include "http/Http1Exchange.h"
#include "http/Http2Exchange.h"
#include "http/HttpAddressOverrides.h"
#include "http/HttpAuthenticator.h"
#include "http/HttpConnection.h"
#include "http/HttpRelocation.h"
#include "http/HttpRequestProperties.h"
#include "http/HttpResponseHead.h"
#include "http/HttpResponseParser.h"
#include "http/IcsDigestAuth.h"
#include "http/IcsHttpContCod.h"
#include "http/IcsNtlmMsgs.h"
#include "socket/TWSocket.h"

namespace lp {

enum class THttpRequest : std::uint8_t {
    httpABORT = 0,
    httpGET = 1,
    httpPOST = 2,
    httpPUT = 3,
    httpHEAD = 4,
    httpDELETE = 5,
    httpCLOSE = 6,
    httpPATCH = 7,
    httpOPTIONS = 8,
    httpTRACE = 9,
};

enum class THttpState : std::uint8_t {
    httpReady = 0,
    httpNotConnected = 1,
    httpConnected = 2,
    httpDnsLookup = 3,
    httpDnsLookupDone = 4,
    httpWaitingHeader = 5,
    httpWaitingBody = 6,
    httpBodyReceived = 7,
    httpWaitingProxyConnect = 8,
    httpClosing = 9,
    httpAborting = 10,
};

// Error codes of RequestDoneError and EHttpException beyond the socket's own codes.
namespace httperr {
constexpr std::uint16_t Busy = 1;
constexpr std::uint16_t NothingToPost = 2;
constexpr std::uint16_t Aborted = 3;
constexpr std::uint16_t BadVersion = 5;
constexpr std::uint16_t AuthState = 6;
constexpr std::uint16_t Timeout = 8;
constexpr std::uint16_t NoStatusCode = 9;
// The connection closed after the status line but before the response's end.
constexpr std::uint16_t ResponseCutShort = 10;
// A response header line longer than MaxHeaderLineLength.
constexpr std::uint16_t HeaderLineTooLong = 11;
// A chunk size beyond the 64-bit byte counts.
constexpr std::uint16_t ChunkSizeTooLarge = 12;
// A coded body (gzip, deflate, br) that is corrupt or ends before its coded end.
constexpr std::uint16_t ContentCoding = 13;
// The request could not be composed: an authorization line that cannot be built (NTLM without
// MD4 and DES), or a handler of the application that raised while the header was made.
constexpr std::uint16_t RequestNotSent = 14;
// A response header larger than MaxHeaderSize bytes, all its lines together.
constexpr std::uint16_t HeaderTooLarge = 15;
// A response with more authentication challenges than MaxAuthChallenges.
constexpr std::uint16_t TooManyChallenges = 16;
// The URL or a header property holds a CR, LF or NUL byte: the request is not started.
constexpr std::uint16_t LineBreakInRequest = 17;
// The host is an address of a family the connection may not use (IpResolve), or every address
// a --resolve entry gives for it is.
constexpr std::uint16_t AddressFamily = 18;
// HTTP/2: the server reset the request's stream (RST_STREAM), ended the connection before the
// request was done (GOAWAY), broke the protocol (nghttp2's words follow), or does not speak
// HTTP/2 at all (prior knowledge); NTLM asked for where only HTTP/2 may go.
constexpr std::uint16_t Http2StreamReset = 19;
constexpr std::uint16_t Http2Goaway = 20;
constexpr std::uint16_t Http2Protocol = 21;
constexpr std::uint16_t Http2NotSpoken = 22;
constexpr std::uint16_t Http2NtlmRefused = 23;
} // namespace httperr

class EHttpException : public Exception {
public:
    EHttpException(const std::string& msg, std::uint16_t errorCode) : Exception(msg), errorCode_(errorCode) {}
    std::uint16_t ErrorCode() const { return errorCode_; }

private:
    std::uint16_t errorCode_;
};

using THttpRequestDone = std::function<void(TObject* sender, THttpRequest rqType, std::uint16_t errCode)>;
using TBeforeHeaderSendEvent =
    std::function<void(TObject* sender, const std::string& method, std::vector<std::string>& headers)>;
using TOnCommand = std::function<void(TObject* sender, std::string& s)>;
using TDocDataEvent = std::function<void(TObject* sender, const char* buffer, std::int64_t len)>;
using TCookieRcvdEvent = std::function<void(TObject* sender, const std::string& data, bool& accept)>;
using THttpBeforeAuthEvent = std::function<void(TObject* sender, THttpAuthType authType, bool proxyAuth,
                                                const std::string& authHdr, bool& allow)>;
using TLocationChangeExceeded = std::function<void(TObject* sender, int relocationCount, bool& allowMore)>;

// The name logged for a state ("httpReady"...), "INVALID STATE" outside the enumeration.
std::string HttpStateName(THttpState state);
// The request kinds that send a body from SendStream: POST, PUT and PATCH.
constexpr bool IsBodyRequest(THttpRequest r) {
    return r == THttpRequest::httpPOST || r == THttpRequest::httpPUT || r == THttpRequest::httpPATCH;
}
// The method text of a request kind; empty for httpABORT and httpCLOSE.
std::string HttpMethodName(THttpRequest request);
// "Fri, 09 Oct 2015 14:05:09" for a date-time in days since 1899-12-30; no zone conversion.
std::string Rfc1123Date(double dateTime);
// The logged copy of a request header line: credentials after the scheme word of an
// Authorization or Proxy-Authorization line become asterisks ("Basic ********").
std::string MaskCredentials(const std::string& line);
// The header lines after the application's changes (see THttpCli::SetExtraHeaders); lines[0],
// the request line, stays as it is.
void ApplyExtraHeaders(std::vector<std::string>& lines, const std::vector<std::string>& extra);

// The events of the HTTP client, in the order a request fires them. The sender is the client.
struct THttpCliEvents {
    TNotifyEvent OnStateChange;
    TNotifyEvent OnSessionConnected;
    TNotifyEvent OnSessionClosed;
    TNotifyEvent OnRequestHeaderBegin;
    TBeforeHeaderSendEvent OnBeforeHeaderSend;
    TOnCommand OnCommand;
    TNotifyEvent OnRequestHeaderEnd;
    TNotifyEvent OnSendBegin;
    TDocDataEvent OnSendData;
    TNotifyEvent OnSendEnd;
    TNotifyEvent OnHeaderBegin;
    TNotifyEvent OnHeaderData;
    TCookieRcvdEvent OnCookie;
    TNotifyEvent OnHeaderEnd;
    TNotifyEvent OnDocBegin;
    TDocDataEvent OnDocData;
    TNotifyEvent OnDocEnd;
    THttpRequestDone OnRequestDone;
    THttpBeforeAuthEvent OnBeforeAuth;
    TNotifyEvent OnLocationChange;
    TLocationChangeExceeded OnLocationChangeExceeded;
    TNotifyEvent OnSocketError;
    TWSocketErrEvent OnSocksConnected;
    TSocksErrorEvent OnSocksError;
    TDataAvailable OnDataPush;
    TNotifyEvent OnDataPush2;
    // Settable, never fired.
    TNotifyEvent OnTrace;
    TSocksAuthStateEvent OnSocksAuthState;
    // Each HTTP/2 frame of the connection, sent or received.
    std::function<void(TObject* sender, bool sent, const THttp2FrameInfo& frame)> OnHttp2Frame;
};

class THttpCli : public TIcsWndControl, public THttpRequestProperties, public THttpCliEvents {
public:
    explicit THttpCli(TComponent* owner = nullptr);
    ~THttpCli() override;

    // ---------------------------------------------------------------- properties
    // The settings are THttpRequestProperties' (HttpRequestProperties.h); these need the client.
    // Only "1.0" and "1.1"; raises EHttpException code 5 otherwise.
    void SetRequestVer(const std::string& v);
    // A value below 1 gives the default.
    void SetSendBlockSize(int v);
    int LocationChangeCurCount() const { return relocation_.CurCount(); }
    // "host:port" of the relocation target the credentials were kept from in this request
    // ("scheme://host:port" when only the scheme differs); empty while none was.
    const std::string& CredentialsWithheldFor() const { return auth_.CredentialsWithheldFor(); }
    // Why the final response's Location was not followed although it would have been (it held
    // a CR, LF or NUL byte, or a host no request may name); empty otherwise.
    const std::string& LocationError() const { return relocation_.Error(); }
    // Reading takes the content-coding switches from the handler; writing sets them.
    THttpCliOptions Options() const;
    void SetOptions(THttpCliOptions v);
    // All the settings at once; set them between requests.
    THttpRequestOptions RequestOptions() const;
    void SetRequestOptions(const THttpRequestOptions& v);
    // Client and socket share one logger.
    TIcsLogger* IcsLogger() const;
    void SetIcsLogger(TIcsLogger* value);

    const std::string& ContentRangeBegin() const { return contentRangeBegin_; }
    void SetContentRangeBegin(const std::string& v) { contentRangeBegin_ = v; }
    const std::string& ContentRangeEnd() const { return contentRangeEnd_; }
    void SetContentRangeEnd(const std::string& v) { contentRangeEnd_ = v; }
    const std::string& AcceptRanges() const { return acceptRanges_; }

    // Streams supplied and owned by the caller; either may be none.
    TStream* SendStream() const { return sendStream_; }
    void SetSendStream(TStream* s) { sendStream_ = s; }
    TStream* RcvdStream() const { return rcvdStream_; }
    void SetRcvdStream(TStream* s) { rcvdStream_ = s; }

    // ---------------------------------------------------------------- state and response
    THttpState State() const { return state_; }
    int StatusCode() const { return statusCode_; }
    const std::string& ReasonPhrase() const { return reasonPhrase_; }
    int RequestDoneError() const { return requestDoneError_; }
    THttpRequest RequestType() const { return requestType_; }
    // The head of the last response as it was read (status, fields, framing, challenges).
    const THttpResponseHead& ResponseHead() const { return head_; }
    const std::vector<std::string>& ReceivedHeader() const { return head_.lines; }
    const std::vector<std::string>& AuthChallenges() const { return head_.challenges; }
    std::int64_t ContentLength() const { return head_.contentLength; }
    std::int64_t RcvdCount() const { return rcvdCount_; }
    std::int64_t SentCount() const { return sentCount_; }
    const std::string& ContentType() const { return head_.contentType; }
    const std::string& TransferEncoding() const { return head_.transferEncoding; }
    const std::string& ContentEncoding() const { return head_.contentEncoding; }
    const std::string& ResponseVer() const { return head_.version; }
    const std::string& Location() const { return location_; }
    const std::string& DocumentName() const { return documentName_; }
    const std::string& LastResponse() const { return lastResponse_; }
    bool Connected() const { return conn_.connected; }
    bool CloseReq() const { return fCloseReq_; }
    bool RelocationPending() const { return relocationPending_; }
    std::int64_t RcvdStreamStartSize() const { return rcvdStreamStartSize_; }
    THttpContCodHandler& ContentCodingHnd() { return *contCodHandler_; }
    TWSocket* CtrlSocket() const { return conn_.Socket(); }
    // What the connection of the request under way agreed with its peer (TLS version, ALPN),
    // as it stood when the request went out.
    const THttpNegotiated& Negotiated() const { return negotiated_; }
    // Why the request went again on a new connection (RetryOnNewConnection); empty when it did not.
    const std::string& RetryReason() const { return retryReason_; }
    // The protocol of the exchange under way (or the last): "HTTP/1.1", "HTTP/2".
    std::string ExchangeProtocol() const { return ex_->Protocol(); }
    // The HTTP/2 exchange of the connection (or of the one that just ended); none without HTTP/2.
    const THttp2Exchange* Http2Exchange() const { return ex2_ ? ex2_.get() : ex2Retired_.get(); }
    // The request lines HTTP/2 does not carry (Connection and the like), left out of the last
    // request that went over it.
    const std::vector<std::string>& Http2DroppedLines() const { return http2Dropped_; }
    // The connection requests go over.
    const THttpConnection& HttpConnection() const { return conn_; }
    // How the connection last opened (or being opened) found its address: valid from the
    // httpDnsLookupDone state of its request on.
    const THttpConnectRoute& ConnectRoute() const { return conn_.Route(); }
    THttpBasicState AuthBasicState() const { return auth_.Server().basic; }
    THttpBasicState ProxyAuthBasicState() const { return auth_.Proxy().basic; }
    THttpDigestState AuthDigestState() const { return auth_.Server().digest; }
    THttpDigestState ProxyAuthDigestState() const { return auth_.Proxy().digest; }
    THttpNTLMState AuthNTLMState() const { return auth_.Server().ntlm; }
    THttpNTLMState ProxyAuthNTLMState() const { return auth_.Proxy().ntlm; }
    // The request ended on a 401 (407) because the server (proxy) answered the NTLM negotiate
    // message twice without a challenge: no credentials were refused.
    bool NtlmChallengeMissing() const { return auth_.NtlmChallengeMissing(); }

    // ---------------------------------------------------------------- operations
    void Get();
    void Post();
    void Close();
    void Abort();
    // Starts any kind of request and returns at once; OnRequestDone tells the outcome.
    virtual void StartRequest(THttpRequest request);
    // Starts the request and waits for it, pumping messages; raises EHttpException on failure.
    virtual void RunRequestSync(THttpRequest request);

    // ---------------------------------------------------------------- base overrides
    void SetMultiThreaded(bool value) override;
    void SetTerminated(bool value) override;
    void SetOnPumpMessages(TNotifyEvent handler) override;
    void SetOnBgException(TIcsBgExceptionEvent handler) override;
    void HandleMessage(TMessage& msg) override;
    void AbortComponent() override;
    void AttachThread() override;
    void DetachThread() override;

    bool CheckLogOptions(TLogOption option) const;
    void DebugLog(TLogOption option, std::string_view msg) const;

protected:
    // At loProtSpecErr.
    void LogErrorLine(const std::string& line) const override;
    int MessageIdCount() override;
    void ReserveMessageIds() override;
    void ReleaseMessageIds() override;
    void Notification(TComponent* component, TOperation operation) override;

    // ----------------------------------------------------------- request driver
    // A response is complete: end the request, or wait for the body still being sent.
    virtual void ScheduleReady();
    // Creates the socket; the TLS client makes a TLS-capable one. Called once, by the constructor.
    virtual void CreateSocket();
    // Readies the socket before each connect; the TLS client extends it and calls on.
    virtual void ConfigureSocket();
    // Looks the host up and connects, or reuses the open connection (also WM_HTTP_LOGIN).
    virtual void Login();
    // Closes the socket after a failure while sending.
    virtual void DropConnection();
    // The request could not be composed or handed to the socket: it ends with that reason
    // (code RequestNotSent) and its connection goes.
    void RequestNotComposed(const Exception& e);
    virtual void ResetRequest();
    virtual void StartRelocation();
    virtual void SocketSessionClosed(std::uint16_t errCode);
    virtual void SocketSessionConnected(std::uint16_t errCode);
    // The connection is ready for the request (connected, its TLS handshake done, directly or
    // through a proxy's tunnel): what was agreed is kept and the request goes out.
    void ConnectionReady();
    // The request's header lines (the request line first) as they go out: composed from the
    // properties, with the authorization lines, the application's lines and OnBeforeHeaderSend's
    // changes; raises EHttpException when a line would hold a CR, LF or NUL byte.
    // http2: as HTTP/2 header lines (pseudo-header fields first, lower-cased names; the fields of
    // the connection left out and kept in Http2DroppedLines).
    std::vector<std::string> RequestLines(const std::string& method, const std::string& version,
                                          bool http2 = false);
    virtual void SocketDataSent(std::uint16_t errCode);
    virtual void SocketDataAvailable(std::uint16_t errCode);
    // The first data in httpWaitingProxyConnect (in the exchange's receive buffer): true when it opened a
    // tunnel and was consumed; otherwise the state is httpWaitingHeader and it is the response.
    virtual bool ProxyConnectAnswer();
    virtual void RelocationSessionClosed(std::uint16_t errCode);
    // Changes State and fires OnStateChange (nothing when it is the state already). It does
    // nothing else: the end of a request is EndRequest's.
    virtual void EnterState(THttpState newState);
    // How a state is entered: with its event unless it is the state already (Full), with the
    // event in any case, or silently.
    enum class TStateEntry : std::uint8_t { Full, EventOnly, Silent };
    // The one place State changes: EnterState(newState) is the Full form.
    void EnterState(THttpState newState, TStateEntry how);
    // Over HTTP/2 the server refused the request's stream (REFUSED_STREAM, or a GOAWAY that did
    // not take it) or asked for HTTP/1.1 (http1): the request goes again, once, on a new
    // connection (over HTTP/1.1 when http1). False when it went again already: the caller fails.
    bool RetryOnNewConnection(const std::string& why, bool http1);
    // The request begins again for its target: what it received and sent is rewound and its
    // response state reset; the document name and the Location stay.
    void RestartRequest();
    // Ends the request under way with code and reason: its look-up is cancelled or its
    // connection closed (Abort, a timeout, Terminated).
    void AbortUnderWay(std::uint16_t code, const std::string& reason);
    // The request driver's end of a request: the client becomes ready and RequestEnded runs
    // (nothing when it is ready already).
    void EndRequest();
    // The end-of-request step: a body left unsent is given up, the authentication states are
    // settled, and the request either ends (OnRequestDone is posted) or is issued again to
    // answer a challenge.
    virtual void RequestEnded();
    // The last response's challenges offer NTLM and nothing else the request could answer.
    bool NtlmOnlyChallenge() const;
    virtual void TriggerStateChange();
    virtual void TriggerCookie(const std::string& data, bool& accept);
    virtual void TriggerSessionConnected();
    virtual void TriggerSessionClosed();
    virtual void TriggerBeforeHeaderSend(const std::string& method, std::vector<std::string>& headers);
    virtual void TriggerRequestHeaderBegin();
    virtual void TriggerRequestHeaderEnd();
    virtual void TriggerHeaderBegin();
    virtual void TriggerHeaderEnd();
    virtual void TriggerDocBegin();
    virtual void TriggerDocData(const char* data, std::int64_t len);
    virtual void TriggerDocEnd();
    virtual void TriggerSendBegin();
    virtual void TriggerSendData(const char* data, std::int64_t len);
    virtual void TriggerSendEnd();
    virtual void PostRequestDone();
    virtual void PostReady();
    virtual void ExtractDocumentName();

    void TriggerRequestDone();
    // Ends the running request with an error of the client's own (a malformed or cut-short
    // response): the connection is not reusable and is aborted.
    void FailRequest(std::uint16_t code, const std::string& text);
    void RewindRcvdStream();
    void RewindSendStream();
    // The response ended with a complete document (or without a body): finish it.
    void DocumentComplete();
    // The connection has ended: nothing received or asked of it counts any more.
    void ConnectionGone();

    // "scheme://host:port" of the request's current target.
    std::string TargetOrigin() const;
    // The Connection and Proxy-Connection lines the authenticator asks for.
    void ApplyAuthKeepAlive(const THttpAuthKeepAlive& keepAlive);
    // The end-of-request step's authentication: the authenticator's answer to the response is
    // applied (challenges, reason, Connection lines) and its message posted, WM_HTTP_LOGIN for a
    // retry, the end of the request when the challenge ends it; NotTaken posts nothing.
    THttpAuthNext AnswerChallenges();
    // Posts WM_HTTP_LOGIN unless one is already queued.
    void PostLogin();
    // A response field apart from those that frame the message (Location, challenges,
    // Content-Type, Content-Encoding, Set-Cookie, ranges), by name (lower-cased): what it means
    // to the request, whatever protocol carried it. False when it ended the request.
    bool ResponseField(const std::string& name, const std::string& value);
    // A body follows the head: an HTML document named ".exe" or without an extension is named
    // ".htm" (DocumentName).
    void DocumentNameForBody();
    void TriggerHttp2Frame(bool sent, const THttp2FrameInfo& frame);
    // A Location header field while the header is read: relocation_ decides, the client follows.
    void ProcessLocation(const std::string& value);
    // Raises EHttpException (httperr::LineBreakInRequest) when the URL or a property that goes
    // into the request's header holds a CR, LF or NUL byte.
    void CheckRequestText() const;
    // The method of the request under way as it goes on the request line.
    std::string RequestMethod() const;
    // A 303 (but for HEAD), or a 301 or 302 to a POST, continues as a GET.
    void ApplyRelocationMethod();
    // Counts a relocation; false when it exceeds the limit and OnLocationChangeExceeded refuses.
    bool CountRelocation();

    // ----------------------------------------------------------- published values
    std::string currCustomMethod_; // the custom method of the request under way
    std::string contentRangeBegin_, contentRangeEnd_;
    std::string acceptRanges_;
    TStream* sendStream_ = nullptr;
    TStream* rcvdStream_ = nullptr;

    // ----------------------------------------------------------- request state
    THttpState state_ = THttpState::httpReady;
    int statusCode_ = 0;
    std::string reasonPhrase_;
    int requestDoneError_ = 0;
    THttpRequest requestType_ = THttpRequest::httpABORT;
    std::string hostname_, port_, protocol_; // where to connect
    std::string targetHost_, targetPort_;    // the URL's host and port
    std::string path_;
    std::string currConnection_, currProxyConnection_;
    bool fCloseReq_ = false;
    bool relocationPending_ = false;
    bool loginMessagePending_ = false;

    // Response.
    THttpResponseHead head_;
    std::int64_t rcvdCount_ = 0;
    std::int64_t sentCount_ = 0;
    std::int64_t rcvdStreamStartSize_ = 0;
    std::string location_;
    std::string documentName_;
    std::string lastResponse_;

    // Authentication: the request's credentials, the server's and the proxy's challenges and our
    // answers. It reads opts_ and logs and asks OnBeforeAuth through the client.
    THttpAuthenticator auth_{
        opts_,
        THttpLogHook{[this](TLogOption o) { return CheckLogOptions(o); },
                     [this](TLogOption o, std::string_view m) { DebugLog(o, m); }},
        [this](THttpAuthType scheme, bool proxy, const std::string& challenge, bool& allow) {
            if (OnBeforeAuth) OnBeforeAuth(this, scheme, proxy, challenge, allow);
        }};
    // Relocation: where a Location sends the request, the request's relocation count and why a
    // Location was refused.
    THttpRelocation relocation_;

    // Messages.
    UINT msgRequestDone_ = 0;
    UINT msgSetReady_ = 0;
    UINT msgLogin_ = 0;
    UINT msgConnectNext_ = 0;

    std::unique_ptr<THttpContCodHandler> contCodHandler_;
    THttpNegotiated negotiated_;
    std::vector<std::string> http2Dropped_;
    // The request went again on a new connection, and why; that connection speaks HTTP/1.1.
    bool retried_ = false;
    std::string retryReason_;
    bool forceHttp1_ = false;
    // Bytes came while the connection was not ready for the request: read once it is.
    bool dataBeforeReady_ = false;
    // The HTTP/1 exchange, and the exchange of the request under way (that one, or another
    // protocol's).
    THttp1Exchange ex1_;
    THttpExchange* ex_ = &ex1_;
    // The HTTP/2 exchange of the connection when it speaks HTTP/2; one that ended with its
    // connection is kept until the next request, as its own events may still be running.
    std::unique_ptr<THttp2Exchange> ex2_, ex2Retired_;
    // Declared after everything its socket's events reach: destroyed first.
    THttpConnection conn_;
    TWSocket* Sock() const { return conn_.Socket(); }
    friend class THttpConnection;
    friend class THttpExchange;
    friend class THttp1Exchange;
    friend class THttp2Exchange;
    bool destroying_ = false;
};

} // namespace lp
