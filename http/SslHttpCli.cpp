#include "http/SslHttpCli.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

#include <cctype>
#include <cstring>

namespace lp {

TSslHttpCli::TSslHttpCli(TComponent* owner) : THttpCli(owner) {
    // The base constructor cannot reach the override: the TLS-capable socket replaces its own.
    CreateSocket();
}

TSslHttpCli::~TSslHttpCli() {
    // The socket outlives this part of the client while the base destructor runs.
    UnhookSslEvents();
}

void TSslHttpCli::UnhookSslEvents() {
    if (!Sock()) return;
    Sock()->OnSslVerifyPeer = nullptr;
    Sock()->OnSslCliGetSession = nullptr;
    Sock()->OnSslCliNewSession = nullptr;
    Sock()->OnSslCliCertRequest = nullptr;
    Sock()->OnSslHandshakeDone = nullptr;
}

void TSslHttpCli::CreateSocket() {
    auto socket = std::make_unique<TSslWSocket>(nullptr);
    socket->SetSslEnable(true);
    conn_.SetSocket(std::move(socket));
}

TSslContext* TSslHttpCli::SslContext() const {
    return Sock()->SslContext();
}

void TSslHttpCli::SetSslContext(TSslContext* value) {
    Sock()->SetSslContext(value);
}

const std::vector<std::string>& TSslHttpCli::SslAcceptableHosts() const {
    return Sock()->SslAcceptableHosts();
}

void TSslHttpCli::SetSslAcceptableHosts(const std::vector<std::string>& value) {
    Sock()->SetSslAcceptableHosts(value);
}

void TSslHttpCli::ConfigureSocket() {
    THttpCli::ConfigureSocket();
    Sock()->OnSslVerifyPeer = [this](TObject* s, int& ok, TX509Base* cert) {
        ForwardSslVerifyPeer(s, ok, cert);
    };
    Sock()->OnSslCliGetSession = [this](TObject* s, SSL_SESSION*& session, bool& freeSession) {
        ForwardSslCliGetSession(s, session, freeSession);
    };
    Sock()->OnSslCliNewSession = [this](TObject* s, SSL_SESSION* session, bool wasReused, bool& incRefCount) {
        ForwardSslCliNewSession(s, session, wasReused, incRefCount);
    };
    Sock()->OnSslCliCertRequest = [this](TObject* s, TX509Base*& cert) { ForwardSslCliCertRequest(s, cert); };
    Sock()->OnSslHandshakeDone = [this](TObject* s, std::uint16_t e, TX509Base* peer, bool& disconnect) {
        SslHandshakeDone(s, e, peer, disconnect);
    };
    // The certificate must name what the user asked for, not the address or the proxy; the
    // same name goes to the server (SNI), so that a server with several names on one address
    // answers with the right one. Through a proxy it is the origin's, never the proxy's.
    Sock()->SetSslExpectedHost(targetHost_);
    Sock()->SetSslServerName(WSocketTlsServerName(targetHost_));
    // Given to each connection: a tunnel's handshake, started later, offers the same. HTTP/2 is
    // offered unless NTLM is asked for (it authenticates a connection, which HTTP/2 shares).
    if (forceHttp1_ && opts_.http2 != THttp2Use::h2Off)
        Sock()->SetSslAlpnProtocols({"http/1.1"});
    else if (opts_.http2 == THttp2Use::h2Alpn && opts_.serverAuth != THttpAuthType::httpAuthNtlm &&
             opts_.proxyAuth != THttpAuthType::httpAuthNtlm)
        Sock()->SetSslAlpnProtocols({"h2", "http/1.1"});
    else if (opts_.http2 == THttp2Use::h2Alpn)
        Sock()->SetSslAlpnProtocols({"http/1.1"});
    else if (opts_.http2 == THttp2Use::h2PriorKnowledge)
        Sock()->SetSslAlpnProtocols({"h2"});
    else
        Sock()->SetSslAlpnProtocols(sslAlpnProtocols_);
    Sock()->SetSslEnable(opts_.proxy.empty() && protocol_ == "https");
}

bool TSslHttpCli::ProxyConnectAnswer() {
    // The answer's whole header first, as the response parser splits it: a proxy may send it in
    // pieces, and its last line end must not reach the TLS layer as the server's first bytes.
    bool headerEnded = false;
    THttpResponseParser header;
    header.OnHeaderLine = [&headerEnded](const THttpHeaderLine& l) {
        if (l.kind == THttpLineKind::End) headerEnded = true;
    };
    header.SetMaxHeaderSize(opts_.maxHeaderSize);
    header.Start(false, opts_.requestVer, false);
    header.Put(ex1_.receiveBuffer_.data(), static_cast<std::size_t>(ex1_.receiveLen_));
    // A header too large or a status line without a number goes to the exchange, which says so.
    if (!headerEnded && !header.Failed()) return true; // the rest of it comes with the next read
    const std::string answer(ex1_.receiveBuffer_.data(), static_cast<std::size_t>(ex1_.receiveLen_));
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Proxy connected: \"" + answer + "\"");
    conn_.proxyConnected = true;
    conn_.tunnelOrigin = UrlHost(targetHost_) + ":" + targetPort_;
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
    ex1_.receiveLen_ = 0;
    Sock()->OnSslHandshakeDone = [this](TObject* s, std::uint16_t e, TX509Base* peer, bool& disconnect) {
        SslHandshakeDone(s, e, peer, disconnect);
    };
    Sock()->SetSslEnable(true);
    Sock()->StartSslHandshake();
    return true;
}

void TSslHttpCli::AbortComponent() {
    THttpCli::AbortComponent();
    const std::string& why = Sock()->SslHandshakeFailReason();
    if (!why.empty() && requestDoneError_ == httperr::Aborted &&
        reasonPhrase_ == "Connection aborted on request")
        reasonPhrase_ += ": " + why;
}

void TSslHttpCli::SocketSessionClosed(std::uint16_t errCode) {
    if (requestDoneError_ == 0 && statusCode_ == 0 && state_ != THttpState::httpReady && Sock()->Ssl() &&
        Sock()->SslState() >= TSslState::sslStateEstablished) {
        const std::string why = Sock()->SslClientCertFailReason();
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
    // Without a handler, ok keeps the value the socket passed in; the other Forward methods leave
    // their arguments alone in the same way.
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
            conn_.connected = false;
            return;
        }
        // The socket closes the connection; the request ends through SocketSessionClosed.
        statusCode_ = 404;
        if (disconnect) {
            reasonPhrase_ = "SSL custom abort";
        } else {
            const std::string& why = Sock()->SslHandshakeFailReason();
            reasonPhrase_ = why.empty() ? "SSL handshake failed" : "SSL handshake failed: " + why;
        }
        requestDoneError_ = httperr::Aborted;
        conn_.connected = false;
        return;
    }
    // Directly or inside a proxy's tunnel, the request follows the handshake.
    try {
        ConnectionReady();
    } catch (Exception& e) {
        RequestNotComposed(e);
    }
}

} // namespace lp
