#include "http/SslHttpCli.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

#include <cctype>
#include <cstring>

namespace lp {

TSslHttpCli::TSslHttpCli(TComponent* owner) : THttpCli(owner) {
    CreateSocket();
    HookSocket();
}

TSslHttpCli::~TSslHttpCli() {
    // The socket outlives this part of the client while the base destructor runs.
    UnhookSslEvents();
}

void TSslHttpCli::UnhookSslEvents() {
    if (!socket_) return;
    socket_->OnSslVerifyPeer = nullptr;
    socket_->OnSslCliGetSession = nullptr;
    socket_->OnSslCliNewSession = nullptr;
    socket_->OnSslCliCertRequest = nullptr;
    socket_->OnSslHandshakeDone = nullptr;
}

void TSslHttpCli::CreateSocket() {
    socket_ = std::make_unique<TSslWSocket>(nullptr);
    socket_->SetSslEnable(true);
}

TSslContext* TSslHttpCli::SslContext() const {
    return socket_->SslContext();
}

void TSslHttpCli::SetSslContext(TSslContext* value) {
    socket_->SetSslContext(value);
}

const std::vector<std::string>& TSslHttpCli::SslAcceptableHosts() const {
    return socket_->SslAcceptableHosts();
}

void TSslHttpCli::SetSslAcceptableHosts(const std::vector<std::string>& value) {
    socket_->SetSslAcceptableHosts(value);
}

void TSslHttpCli::ConfigureSocket() {
    THttpCli::ConfigureSocket();
    socket_->OnSslVerifyPeer = [this](TObject* s, int& ok, TX509Base* cert) {
        ForwardSslVerifyPeer(s, ok, cert);
    };
    socket_->OnSslCliGetSession = [this](TObject* s, SSL_SESSION*& session, bool& freeSession) {
        ForwardSslCliGetSession(s, session, freeSession);
    };
    socket_->OnSslCliNewSession = [this](TObject* s, SSL_SESSION* session, bool wasReused,
                                         bool& incRefCount) {
        ForwardSslCliNewSession(s, session, wasReused, incRefCount);
    };
    socket_->OnSslCliCertRequest = [this](TObject* s, TX509Base*& cert) {
        ForwardSslCliCertRequest(s, cert);
    };
    socket_->OnSslHandshakeDone = [this](TObject* s, std::uint16_t e, TX509Base* peer, bool& disconnect) {
        SslHandshakeDone(s, e, peer, disconnect);
    };
    // The certificate must name what the user asked for, not the address or the proxy; the
    // same name goes to the server (SNI), so that a server with several names on one address
    // answers with the right one. Through a proxy it is the origin's, never the proxy's.
    socket_->SetSslExpectedHost(targetHost_);
    socket_->SetSslServerName(WSocketTlsServerName(targetHost_));
    socket_->SetSslEnable(opts_.proxy.empty() && protocol_ == "https");
}

bool TSslHttpCli::ProxyConnectAnswer() {
    const std::string answer(receiveBuffer_.data(), static_cast<std::size_t>(receiveLen_));
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Proxy connected: \"" + answer + "\"");
    proxyConnected_ = true;
    bool opens = false;
    for (const char* p : {"HTTP/1.0 200", "HTTP/1.1 200", "HTTP/1.0  200", "HTTP/1.1  200"})
        opens = opens || StartsWithNoCase(answer, p);
    // A 200 OK that announces a body is an ordinary response, not the tunnel.
    if (opens &&
        (StartsWithNoCase(answer, "HTTP/1.1 200 OK") || StartsWithNoCase(answer, "HTTP/1.0 200 OK")) &&
        answer.find("Content-Length:") != std::string::npos &&
        answer.find("Content-Length: 0") == std::string::npos)
        opens = false;
    EnterState(THttpState::httpWaitingHeader, TStateEntry::Silent);
    if (!opens) return false;
    auth_.TunnelOpened();
    currProxyConnection_.clear();
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Start SSL handshake");
    receiveLen_ = 0;
    socket_->OnSslHandshakeDone = [this](TObject* s, std::uint16_t e, TX509Base* peer, bool& disconnect) {
        SslHandshakeDone(s, e, peer, disconnect);
    };
    socket_->SetSslEnable(true);
    socket_->StartSslHandshake();
    return true;
}

void TSslHttpCli::AbortComponent() {
    THttpCli::AbortComponent();
    const std::string& why = socket_->SslHandshakeFailReason();
    if (!why.empty() && requestDoneError_ == httperr::Aborted && reasonPhrase_ == "Connection aborted on request")
        reasonPhrase_ += ": " + why;
}

void TSslHttpCli::SocketSessionClosed(std::uint16_t errCode) {
    if (requestDoneError_ == 0 && statusCode_ == 0 && state_ != THttpState::httpReady && socket_->Ssl() &&
        socket_->SslState() >= TSslState::sslStateEstablished) {
        const std::string why = socket_->SslClientCertFailReason();
        if (!why.empty()) {
            // As a handshake that failed outright (SslHandshakeDone).
            statusCode_ = 404;
            reasonPhrase_ = "SSL handshake failed: " + why;
            requestDoneError_ = httperr::Aborted;
        }
    }
    THttpCli::SocketSessionClosed(errCode);
}

void TSslHttpCli::ForwardSslVerifyPeer(TObject*, int& ok, TX509Base* cert) {
    if (OnSslVerifyPeer) OnSslVerifyPeer(this, ok, cert);
}

void TSslHttpCli::ForwardSslCliGetSession(TObject*, SSL_SESSION*& session, bool& freeSession) {
    if (OnSslCliGetSession) OnSslCliGetSession(this, session, freeSession);
}

void TSslHttpCli::ForwardSslCliNewSession(TObject*, SSL_SESSION* session, bool wasReused, bool& incRefCount) {
    if (OnSslCliNewSession) OnSslCliNewSession(this, session, wasReused, incRefCount);
}

void TSslHttpCli::ForwardSslCliCertRequest(TObject*, TX509Base*& cert) {
    if (OnSslCliCertRequest) OnSslCliCertRequest(this, cert);
}

void TSslHttpCli::SslHandshakeDone(TObject*, std::uint16_t errCode, TX509Base* peerCert, bool& disconnect) {
    if (OnSslHandshakeDone) OnSslHandshakeDone(this, errCode, peerCert, disconnect);
    if (errCode != 0 || disconnect) {
        // A handshake cut off by our own abort or timeout: the request has its outcome already,
        // and what OnRequestDone reports must be that outcome.
        if (state_ == THttpState::httpReady || state_ == THttpState::httpAborting) {
            connected_ = false;
            return;
        }
        // The socket closes the connection; the request ends through SocketSessionClosed.
        statusCode_ = 404;
        if (disconnect) {
            reasonPhrase_ = "SSL custom abort";
        } else {
            const std::string& why = socket_->SslHandshakeFailReason();
            reasonPhrase_ = why.empty() ? "SSL handshake failed" : "SSL handshake failed: " + why;
        }
        requestDoneError_ = httperr::Aborted;
        connected_ = false;
        return;
    }
    if (!proxyConnected_) return; // direct TLS: the request went out already
    try {
        BeginResponse();
        EnterState(THttpState::httpWaitingHeader);
        SendRequest(RequestMethod(), opts_.requestVer);
        if (IsBodyRequest(requestType_) && !auth_.BodyHeldBack()) StartSendingBody();
    } catch (Exception& e) {
        RequestNotComposed(e);
    }
}

} // namespace lp
