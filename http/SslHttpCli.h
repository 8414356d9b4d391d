// The HTTP client over a TLS-capable socket: https URLs run TLS right after the TCP connection
// (or inside a CONNECT tunnel through a proxy); http URLs behave as on THttpCli. The socket's
// TLS settings and events are published on the client.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/IcsHttpProt.h"
#include "socket/TSslWSocket.h"
#include "tls/SslContext.h"

namespace lp {

class TSslHttpCli : public THttpCli {
public:
    explicit TSslHttpCli(TComponent* owner = nullptr);
    ~TSslHttpCli() override;

    // Both go to the socket, which registers itself with the context.
    TSslContext* SslContext() const;
    void SetSslContext(TSslContext* value);
    // Stored on the socket; the TLS layer does not consult it.
    const std::vector<std::string>& SslAcceptableHosts() const;
    void SetSslAcceptableHosts(const std::vector<std::string>& value);
    bool ProxyConnected() const { return conn_.proxyConnected; }
    // The application protocols offered by ALPN in each TLS handshake, direct or inside a
    // proxy's tunnel, most wanted first; none while empty (the default). What the server chose
    // is the socket's SslAlpnProtocol.
    const std::vector<std::string>& SslAlpnProtocols() const { return sslAlpnProtocols_; }
    void SetSslAlpnProtocols(std::vector<std::string> protocols) { sslAlpnProtocols_ = std::move(protocols); }

    // Forwarded from the socket with the client as sender.
    TSslVerifyPeerEvent OnSslVerifyPeer;
    TSslCliGetSession OnSslCliGetSession;
    TSslCliNewSession OnSslCliNewSession;
    TSslHandshakeDoneEvent OnSslHandshakeDone;
    TSslCliCertRequest OnSslCliCertRequest;

protected:
    void CreateSocket() override;
    void ConfigureSocket() override;
    bool ProxyConnectAnswer() override;
    // A handshake that could not even start (no protocol version left, say) aborts the
    // socket; the abort's text then says why.
    void AbortComponent() override;
    // A TLS 1.3 server judges the client certificate after our side of the handshake is
    // done: its refusal ends the connection before the response, and that is the reason.
    void SocketSessionClosed(std::uint16_t errCode) override;

    virtual void ForwardSslVerifyPeer(TObject* sender, int& ok, TX509Base* cert);
    virtual void ForwardSslCliGetSession(TObject* sender, SSL_SESSION*& session, bool& freeSession);
    virtual void ForwardSslCliNewSession(TObject* sender, SSL_SESSION* session, bool wasReused,
                                         bool& incRefCount);
    virtual void ForwardSslCliCertRequest(TObject* sender, TX509Base*& cert);
    // The socket's handshake result: a failure (or a handler's Disconnect) ends the request;
    // inside a proxy tunnel a success lets the request itself follow.
    virtual void SslHandshakeDone(TObject* sender, std::uint16_t errCode, TX509Base* peerCert,
                                  bool& disconnect);

private:
    void UnhookSslEvents();

    std::vector<std::string> sslAlpnProtocols_;
};

} // namespace lp
