// Connection handling of the HTTP client: the look-up, the connect, the reuse of an open
// connection and the end of a connection.
#include "http/IcsHttpProt.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

void THttpCli::Login() {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Login " + hostname_);
    loginMessagePending_ = false;
    statusCode_ = 0;
    relocationPending_ = false;
    conn_.SetCloseThen(THttpCloseThen::EndRequest);
    if (Sock()->State() == TSocketState::wsConnected && conn_.CloseAsked()) {
        // The last response ended this connection and its close is still under way: the
        // request goes on a new connection once the old one has closed.
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Waiting for the connection to close");
        conn_.SetCloseThen(THttpCloseThen::Reconnect);
        return;
    }
    if (Sock()->State() == TSocketState::wsConnected) {
        SocketSessionConnected(0);
        return;
    }
    conn_.Open(hostname_, port_);
}

void THttpCli::ConfigureSocket() {
    conn_.Configure();
    // A new connection: nothing of the last one's bytes is read on it.
    ex1_.NewConnection();
}

void THttpCli::SocketSessionConnected(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "SessionConnected");
    if (errCode != 0) {
        if (conn_.TryNextAddress(errCode)) return;
        requestDoneError_ = errCode;
        statusCode_ = 404;
        reasonPhrase_ = WSocketErrorDesc(errCode) + " (Error #" + std::to_string(errCode) + ")";
        TriggerSessionConnected();
        return;
    }
    relocationPending_ = false;
    conn_.connected = true;
    EnterState(THttpState::httpConnected);
    TriggerSessionConnected();
    try {
        if (!opts_.proxy.empty() && protocol_ == "https" &&
            (!conn_.proxyConnected || auth_.ProxyHandshakeUnderWay())) {
            // The proxy is spoken to in HTTP/1.1, whatever goes through the tunnel.
            ex_ = &ex1_;
            ex_->BeginResponse();
            EnterState(THttpState::httpWaitingProxyConnect);
            if (opts_.requestVer == "1.0" || head_.version == "1.0" || head_.version.empty())
                currProxyConnection_ = "Keep-Alive";
            ex_->SendRequest("CONNECT", opts_.requestVer);
            return;
        }
        // Over TLS the request is composed once the handshake has said what was agreed.
        if (conn_.TlsPending()) return;
        ConnectionReady();
    } catch (Exception& e) {
        RequestNotComposed(e);
    }
}

void THttpCli::ConnectionReady() {
    negotiated_ = conn_.Negotiated();
    // Only this connection's bytes wait to be read.
    if (!conn_.connected) dataBeforeReady_ = false;
    ex2Retired_.reset();
    // HTTP/2 when the server chose it, or at once with prior knowledge (but for http:// through
    // a proxy, which stays HTTP/1.1).
    const bool http2 =
        !forceHttp1_ && (negotiated_.alpn == "h2" || (opts_.http2 == THttp2Use::h2PriorKnowledge &&
                                                      (protocol_ == "https" || opts_.proxy.empty())));
    if (http2 && opts_.serverAuth == THttpAuthType::httpAuthNtlm) {
        // NTLM authenticates a connection, which HTTP/2 shares among requests.
        throw EHttpException("NTLM is not allowed over HTTP/2 (it authenticates the connection): use --http1.1",
                             httperr::Http2NtlmRefused);
    }
    if (http2) {
        if (!ex2_) ex2_ = std::make_unique<THttp2Exchange>(*this);
        ex_ = ex2_.get();
    } else {
        ex_ = &ex1_;
    }
    ex_->BeginResponse();
    EnterState(THttpState::httpWaitingHeader);
    if (requestType_ == THttpRequest::httpABORT || requestType_ == THttpRequest::httpCLOSE) return;
    ex_->SendRequest(RequestMethod(), opts_.requestVer);
    if (IsBodyRequest(requestType_) && !auth_.BodyHeldBack()) ex_->StartSendingBody();
    if (dataBeforeReady_) {
        dataBeforeReady_ = false;
        ex_->DataAvailable(0);
    }
}

void THttpCli::DropConnection() {
    Sock()->Close();
    conn_.connected = false;
}

void THttpCli::RequestNotComposed(const Exception& e) {
    // Set before the close, which otherwise reports a connection that ended without an answer.
    const auto* refusal = dynamic_cast<const EHttpException*>(&e);
    requestDoneError_ = refusal && refusal->ErrorCode() == httperr::Http2NtlmRefused ? httperr::Http2NtlmRefused
                                                                                     : httperr::RequestNotSent;
    statusCode_ = 404;
    reasonPhrase_ = e.Message();
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, reasonPhrase_);
    DropConnection();
}

void THttpCli::ConnectionGone() {
    dataBeforeReady_ = false;
    ex_->DropReceived();
    if (ex2_) ex2Retired_ = std::move(ex2_);
    ex_ = &ex1_;
    ex1_.NewConnection();
    conn_.Gone();
}

void THttpCli::SocketSessionClosed(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "SessionClosed Error: " + std::to_string(errCode));
    if (conn_.NextAddressPending()) {
        // A failed attempt with another address left: the request goes on once the socket has
        // finished closing (it resets its values after this event).
        PostMessageA(WindowHandle(), msgConnectNext_, 0, 0);
        return;
    }
    // Whether the response was cut short, decided before the end events change the picture.
    const bool cutShort = ex_->CutShortByClose();
    if (errCode != 0 && ex_->responseDone_ && requestDoneError_ == 0) {
        // The whole response had come: a reset now loses nothing of it (a server that closes
        // with bytes of ours unread resets the connection), so the request keeps its outcome.
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo,
                     "Connection reset after the response: " + WSocketErrorDesc(errCode) + " (Error #" +
                         std::to_string(errCode) + ")");
        errCode = 0;
    }
    // ConnectionGone makes HTTP/1's the exchange of what follows; an HTTP/2 one is kept until the
    // next connection is ready. The close's end events are those of the exchange it ended.
    THttpExchange* const ended = ex_;
    ConnectionGone();
    THttpExchange* const next = ex_;
    ex_ = ended;
    if (errCode != 0) {
        // A request that had not failed yet fails for the socket's reason, in the socket's
        // words: not with the status line's text, nor with an empty one.
        if (requestDoneError_ == 0 && state_ != THttpState::httpReady)
            reasonPhrase_ = WSocketErrorDesc(errCode) + " (Error #" + std::to_string(errCode) + ")";
        requestDoneError_ = errCode;
    }
    if (ex_->receivingHeader_)
        TriggerHeaderEnd();
    else if (ex_->bodyLineCount_ > 0)
        TriggerDocEnd();
    if (!ex_->codingError_.empty() && requestDoneError_ == 0) {
        requestDoneError_ = httperr::ContentCoding;
        reasonPhrase_ = ex_->codingError_;
    }
    ex_ = next;
    if (relocationPending_) {
        RelocationSessionClosed(errCode);
        return;
    }
    TriggerSessionClosed();
    if (state_ != THttpState::httpReady) {
        if (requestDoneError_ == 0 && statusCode_ == 0) {
            requestDoneError_ = httperr::NoStatusCode;
            reasonPhrase_ = "HTTP no status code (connection closed prematurely)";
        } else if (requestDoneError_ == 0 && cutShort) {
            // A response the close cut off is no success, whatever arrived of it.
            requestDoneError_ = httperr::ResponseCutShort;
            reasonPhrase_ = "Connection closed before the end of the response";
            if (CheckLogOptions(TLogOption::loProtSpecErr))
                DebugLog(TLogOption::loProtSpecErr, reasonPhrase_);
        }
        ex_->Abandon();
        PostReady();
    }
}

void THttpCli::TriggerSessionConnected() {
    if (OnSessionConnected) OnSessionConnected(this);
}

void THttpCli::TriggerSessionClosed() {
    if (OnSessionClosed) OnSessionClosed(this);
}

} // namespace lp
