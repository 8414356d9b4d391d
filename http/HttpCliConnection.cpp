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
    socket_->OnSessionClosed = [this](TObject*, std::uint16_t e) { SocketSessionClosed(e); };
    if (socket_->State() == TSocketState::wsConnected && closeAsked_) {
        // The last response ended this connection and its close is still under way: the
        // request goes on a new connection once the old one has closed.
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Waiting for the connection to close");
        socket_->OnSessionClosed = [this](TObject*, std::uint16_t) {
            ConnectionGone();
            TriggerSessionClosed();
            PostLogin(); // once the socket has finished closing
        };
        return;
    }
    if (socket_->State() == TSocketState::wsConnected) {
        SocketSessionConnected(0);
        return;
    }
    dnsResult_.clear();
    bodyLeftUnsent_ = false; // a new connection is made
    EnterState(THttpState::httpDnsLookup);
    socket_->SetLocalAddr(localAddr_);
    socket_->SetLocalAddr6(localAddr6_);
    try {
        socket_->SetSocketFamily(socketFamily_);
        socket_->SetAddr(hostname_);
        socket_->DnsLookup(hostname_);
    } catch (Exception& e) {
        statusCode_ = 404;
        reasonPhrase_ = e.Message();
        connected_ = false;
        EnterState(THttpState::httpReady);
    }
}

void THttpCli::SocketDnsLookupDone(std::uint16_t errCode) {
    if (errCode == 0) {
        dnsResult_ = socket_->DnsResult();
        EnterState(THttpState::httpDnsLookupDone);
        ConfigureSocket();
        currentHost_ = hostname_;
        currentPort_ = port_;
        currentProtocol_ = protocol_;
        if (protocol_ != "http" && protocol_ != "https") {
            requestDoneError_ = socket_->LastError();
            statusCode_ = 501;
            reasonPhrase_ = "Protocol \"" + protocol_ + "\" not implemented";
            socket_->Close();
            SocketSessionClosed(static_cast<std::uint16_t>(socket_->LastError()));
            return;
        }
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "connect to " + dnsResult_ + "/" + port_);
        // The socket reports a failed start through OnError when that is assigned, and then
        // never reports the connection: while connecting it raises instead, so the request
        // ends at once with the socket's own words.
        bool failed = false;
        std::string why;
        TNotifyEvent onError = std::move(socket_->OnError);
        socket_->OnError = nullptr;
        try {
            socket_->Connect();
            const TSocketState s = socket_->State();
            failed = s != TSocketState::wsConnecting && s != TSocketState::wsConnected &&
                     s != TSocketState::wsSocksConnected;
        } catch (Exception& e) {
            failed = true;
            why = e.Message();
        }
        socket_->OnError = std::move(onError);
        if (failed) {
            if (!why.empty() && OnSocketError) OnSocketError(this);
            const int err = socket_->LastError();
            requestDoneError_ = err;
            statusCode_ = 404;
            if (err != 0 || why.empty())
                reasonPhrase_ =
                    "can't connect: " + WSocketErrorDesc(err) + " (Error #" + std::to_string(err) + ")";
            else
                reasonPhrase_ = "can't connect: " + why;
            socket_->Close();
            SocketSessionClosed(static_cast<std::uint16_t>(err));
        }
        return;
    }
    if (state_ == THttpState::httpAborting) return; // a cancelled look-up
    requestDoneError_ = errCode;
    statusCode_ = 404;
    reasonPhrase_ = "can't resolve hostname to IP address";
    SocketSessionClosed(errCode);
}

void THttpCli::ConfigureSocket() {
    socket_->SetAddr(dnsResult_);
    socket_->SetLocalAddr(localAddr_);
    socket_->SetLocalAddr6(localAddr6_);
    socket_->SetPort(port_);
    socket_->SetProto("tcp");
    socket_->SetSocksServer(socksServer_);
    socket_->SetSocksLevel(socksLevel_);
    socket_->SetSocksPort(socksPort_);
    socket_->SetSocksUsercode(socksUsercode_);
    socket_->SetSocksPassword(socksPassword_);
    socket_->SetSocksAuthentication(socksAuthentication_);
    receiveLen_ = 0;
    trailerPending_ = false;
    closeAsked_ = false;
    if (Options().Contains(THttpCliOption::httpoBandwidthControl)) {
        socket_->SetBandwidthLimit(static_cast<std::uint32_t>(bandwidthLimit_));
        socket_->SetBandwidthSampling(static_cast<std::uint32_t>(bandwidthSampling_));
    } else {
        socket_->SetBandwidthLimit(0);
    }
}

void THttpCli::SocketSessionConnected(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "SessionConnected");
    if (errCode != 0) {
        requestDoneError_ = errCode;
        statusCode_ = 404;
        reasonPhrase_ = WSocketErrorDesc(errCode) + " (Error #" + std::to_string(errCode) + ")";
        TriggerSessionConnected();
        return;
    }
    relocationPending_ = false;
    connected_ = true;
    EnterState(THttpState::httpConnected);
    TriggerSessionConnected();
    try {
        BeginResponse();
        if (!proxy_.empty() && protocol_ == "https" &&
            (!proxyConnected_ || proxySide_.ntlm == THttpNTLMState::ntlmMsg1 ||
             proxySide_.ntlm == THttpNTLMState::ntlmMsg3 ||
             proxySide_.digest == THttpDigestState::digestSend ||
             proxySide_.basic == THttpBasicState::basicSend)) {
            EnterState(THttpState::httpWaitingProxyConnect);
            headerBuffer_.clear();
            if (requestVer_ == "1.0" || responseVer_ == "1.0" || responseVer_.empty())
                currProxyConnection_ = "Keep-Alive";
            SendRequest("CONNECT", requestVer_);
            return;
        }
        EnterState(THttpState::httpWaitingHeader);
        if (requestType_ == THttpRequest::httpABORT || requestType_ == THttpRequest::httpCLOSE) return;
        SendRequest(RequestMethod(), requestVer_);
        if (IsBodyRequest(requestType_) && serverSide_.ntlm != THttpNTLMState::ntlmMsg1 &&
            proxySide_.ntlm != THttpNTLMState::ntlmMsg1)
            StartSendingBody();
    } catch (Exception& e) {
        RequestNotComposed(e);
    }
}

void THttpCli::DropConnection() {
    socket_->Close();
    connected_ = false;
}

void THttpCli::RequestNotComposed(const Exception& e) {
    // Set before the close, which otherwise reports a connection that ended without an answer.
    requestDoneError_ = httperr::RequestNotSent;
    statusCode_ = 404;
    reasonPhrase_ = e.Message();
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, reasonPhrase_);
    DropConnection();
}

void THttpCli::ConnectionGone() {
    DropReceived();
    trailerPending_ = false;
    closeAsked_ = false;
    connected_ = false;
    proxyConnected_ = false;
}

void THttpCli::SocketSessionClosed(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "SessionClosed Error: " + std::to_string(errCode));
    // Whether the response was cut short, decided before the end events change the picture.
    const bool closeDelimitedBody = state_ == THttpState::httpWaitingBody &&
                                    nextLineHandler_ == TLineHandler::Body && contentLength_ < 0 &&
                                    transferEncoding_ != "chunked";
    const bool cutShort = statusCode_ != 0 && !responseDone_ && !closeDelimitedBody &&
                          (state_ == THttpState::httpWaitingHeader || state_ == THttpState::httpWaitingBody);
    if (errCode != 0 && responseDone_ && requestDoneError_ == 0) {
        // The whole response had come: a reset now loses nothing of it (a server that closes
        // with bytes of ours unread resets the connection), so the request keeps its outcome.
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo,
                     "Connection reset after the response: " + WSocketErrorDesc(errCode) + " (Error #" +
                         std::to_string(errCode) + ")");
        errCode = 0;
    }
    ConnectionGone();
    if (errCode != 0) {
        // A request that had not failed yet fails for the socket's reason, in the socket's
        // words: not with the status line's text, nor with an empty one.
        if (requestDoneError_ == 0 && state_ != THttpState::httpReady)
            reasonPhrase_ = WSocketErrorDesc(errCode) + " (Error #" + std::to_string(errCode) + ")";
        requestDoneError_ = errCode;
    }
    if (receivingHeader_)
        TriggerHeaderEnd();
    else if (bodyLineCount_ > 0)
        TriggerDocEnd();
    if (!codingError_.empty() && requestDoneError_ == 0) {
        requestDoneError_ = httperr::ContentCoding;
        reasonPhrase_ = codingError_;
    }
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
        nextLineHandler_ = TLineHandler::None;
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
