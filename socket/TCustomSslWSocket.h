// The TLS layer of the socket chain. With SslEnable off (or while a proxy layer below still
// negotiates) every override passes straight to the layer below. With it on, the layer runs
// TLS through a TSslEngine (tls/SslEngine.h): ciphertext moves between the system socket and
// the engine's BIO pair, plaintext between the application and the engine's filter BIO, and
// the core's read, write and close notifications are replaced by an event pump that posts
// synthetic read, write and close events (WM_SSL_ASYNCSELECT) to the socket itself whenever
// the engine's state says that work is possible.
//
// Files: TCustomSslWSocket.cpp (properties, set-up, handshake, callbacks, session reset),
// TCustomSslWSocketPump.cpp (event pump and data path), TCustomSslWSocketClose.cpp
// (shutdown and close).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socket/TCustomSocksWSocket.h"
#include "tls/SslContext.h"
#include "tls/SslEngine.h"
#include "tls/SslSocketCallbacks.h"
#include "tls/X509Base.h"
#include "tls/X509List.h"

namespace lp {

enum class TSslMode : std::uint8_t { sslModeClient = 0, sslModeServer = 1 };

enum class TSslState : std::uint8_t {
    sslStateNone = 0,
    sslStateInit = 1,
    sslStateHandshaking = 2,
    sslStateFailed = 3,
    sslStateEstablished = 4,
    sslStateShuttingDown = 5,
    sslStateShutDown = 6,
};
static_assert(static_cast<int>(TSslState::sslStateShutDown) == 6);

// The events the pump posts to itself; the values are the FD bits they carry.
enum class TSslEvent : std::uint8_t { sslFdRead = 1, sslFdWrite = 2, sslFdClose = 32 };

using TSslVerifyPeerEvent = std::function<void(TObject* sender, int& ok, TX509Base* cert)>;
using TSslHandshakeDoneEvent =
    std::function<void(TObject* sender, std::uint16_t errCode, TX509Base* peerCert, bool& disconnect)>;
using TSslCliGetSession = std::function<void(TObject* sender, SSL_SESSION*& sslSession, bool& freeSession)>;
using TSslCliNewSession =
    std::function<void(TObject* sender, SSL_SESSION* sslSession, bool wasReused, bool& incRefCount)>;
using TSslSvrNewSession =
    std::function<void(TObject* sender, SSL_SESSION* sslSession, const unsigned char* sessId, int idLen,
                       bool& addToInternalCache)>;
using TSslSvrGetSession = std::function<void(TObject* sender, SSL_SESSION*& sslSession,
                                             const unsigned char* sessId, int idLen, bool& incRefCount)>;
using TSslSetSessionIDContext = std::function<void(TObject* sender, std::string& sessionIDContext)>;
using TSslShutDownComplete = std::function<void(TObject* sender, bool bidirectional, int errCode)>;
using TSslCliCertRequest = std::function<void(TObject* sender, TX509Base*& cert)>;
using TSslServerNameEvent = std::function<void(TObject* sender, TSslContext*& ctx, std::uint8_t& errCode)>;
// Server: the protocols a client offered by ALPN, in its order; the handler sets chosen to one
// of them, or leaves it empty for none.
using TSslAlpnSelectEvent =
    std::function<void(TObject* sender, const std::vector<std::string>& offered, std::string& chosen)>;

// How far the TLS shutdown of a connection has come (the states are ordered).
enum class TSslShutDownState : std::uint8_t {
    sdNone = 0,     // not begun
    sdStarted = 1,  // our close_notify is on its way
    sdComplete = 2, // done: the connection may close
};

class TCustomSslWSocket : public TCustomSocksWSocket, public ISslSocketCallbacks, public ISslEngineHost {
public:
    explicit TCustomSslWSocket(TComponent* owner = nullptr);
    ~TCustomSslWSocket() override;

    // ---------------------------------------------------------------- properties
    TSslContext* SslContext() const { return sslContext_; }
    // Moves the socket's registration (free notification) to the new context.
    void SetSslContext(TSslContext* value);
    bool SslEnable() const { return sslEnable_; }
    void SetSslEnable(bool value) { sslEnable_ = value; }
    TSslMode SslMode() const { return sslMode_; }
    void SetSslMode(TSslMode value) { sslMode_ = value; }
    // Kept for the user; the layer never reads it.
    const std::vector<std::string>& SslAcceptableHosts() const { return sslAcceptableHosts_; }
    void SetSslAcceptableHosts(const std::vector<std::string>& value) { sslAcceptableHosts_ = value; }
    // Client: the name sent as SNI (none while empty). Server: the name the client asked for.
    const std::string& SslServerName() const { return sslServerName_; }
    void SetSslServerName(const std::string& value) { sslServerName_ = value; }
    // Client: the name the server certificate must match (never sent); empty means
    // SslServerName, else the host in Addr.
    const std::string& SslExpectedHost() const { return sslExpectedHost_; }
    void SetSslExpectedHost(const std::string& value) { sslExpectedHost_ = value; }
    // Client: the application protocols offered in the handshake (ALPN, RFC 7301), most
    // wanted first; none while empty (the default). Each name is 1 to 255 bytes: a list that
    // cannot be sent fails the start of the handshake, with the reason in
    // SslHandshakeFailReason. Read by each handshake started afterwards.
    const std::vector<std::string>& SslAlpnProtocols() const { return sslAlpnProtocols_; }
    void SetSslAlpnProtocols(std::vector<std::string> protocols) { sslAlpnProtocols_ = std::move(protocols); }
    // Both sides: the protocol agreed in the last handshake; empty when none was (nothing
    // offered, or the server chose none). Set before OnSslHandshakeDone; cleared with the
    // other connection fields (SslVersion) when the connection ends.
    std::string SslAlpnProtocol() const { return sslAlpnProtocol_; }

    // The peer certificate after the handshake (empty when none was sent), and every
    // certificate the verification saw, with its result.
    TX509Base* SslPeerCert() const { return sslPeerCert_.get(); }
    TX509List& SslCertChain() { return sslCertChain_; }

    const std::string& SslVersion() const { return sslVersion_; }
    const std::string& SslCipher() const { return sslCipher_; }
    int SslVersNum() const { return sslVersNum_; }
    const std::string& SslCipherDesc() const { return sslCipherDesc_; }
    const std::string& SslEncryption() const { return sslEncryption_; }
    const std::string& SslKeyExchange() const { return sslKeyExchange_; }
    const std::string& SslMessAuth() const { return sslMessAuth_; }
    int SslSecretBits() const { return sslSecretBits_; }
    int SslTotalBits() const { return sslTotalBits_; }
    bool SslSessionReused() const;
    bool SslSupportsSecureRenegotiation() const { return sslSupportsSecureRenegotiation_; }
    bool SslInRenegotiation() const { return sslInRenegotiation_; }
    unsigned long SslHandshakeErr() const { return sslHandshakeErr_; }
    const std::string& SslHandshakeRespMsg() const { return sslHandshakeRespMsg_; }
    // Why the last handshake failed, in a few words ("certificate has expired (depth 0,
    // subject CN=localhost)", "tlsv1 alert protocol version"...); empty while none failed.
    // Set before OnSslHandshakeDone reports the failure, or when the handshake could not
    // start (the connection is then aborted); kept until the next connection starts.
    const std::string& SslHandshakeFailReason() const { return sslHandshakeFailReason_; }
    // Client: the server asked for a certificate in the last handshake, and one was sent
    // (signed for: a CertificateVerify went out). Kept until the next connection starts.
    bool SslClientCertRequested() const { return sslClientCertRequested_; }
    bool SslClientCertSent() const { return sslClientCertSent_; }
    // Client: why the server ended the connection over the client certificate: "the server
    // asked for a client certificate and none was given", or "the server refused the client
    // certificate: " and its alert ("tlsv1 alert unknown ca"); empty when the end had nothing
    // to do with one. In TLS 1.3 the server judges the certificate after the client's
    // handshake is done, so its verdict comes on the first read; a connection ended before any
    // application data came counts as that verdict when none was given.
    std::string SslClientCertFailReason() const;
    TSslState SslState() const { return sslState_; }
    // The connection, none outside a TLS connection.
    SSL* Ssl() const { return engine_.Ssl(); }
    unsigned long LastSslErrorCode() const { return lastSslErrorCode_; }

    // Sizes of the data path (BIO pair halves, the largest single read from the system
    // socket, and the blocks in which plaintext waits to be written: at most one record
    // each), used by connections started afterwards; 0 or less keeps a size. Performance
    // settings only: every size gives the same events and bytes. Without BIO tracing the
    // received ciphertext goes straight to OpenSSL (the pair carries only the output), so the
    // read size applies to traced connections only.
    void SetSslBufferSizes(int bioPairSize, int recvSize, int sendBlockSize = 0);

    // ---------------------------------------------------------------- events
    TSslVerifyPeerEvent OnSslVerifyPeer;
    TSslHandshakeDoneEvent OnSslHandshakeDone;
    TSslCliGetSession OnSslCliGetSession;
    TSslCliNewSession OnSslCliNewSession;
    TSslSvrNewSession OnSslSvrNewSession;
    TSslSvrGetSession OnSslSvrGetSession;
    TSslSetSessionIDContext OnSslSetSessionIDContext;
    TSslShutDownComplete OnSslShutDownComplete;
    TSslCliCertRequest OnSslCliCertRequest;
    TSslServerNameEvent OnSslServerName;
    // Server: asked during the handshake when the client offered protocols by ALPN (never when
    // it offered none). A chosen name that is empty or not among the offered agrees on none;
    // without a handler no protocol is agreed either. Set it before the handshake starts.
    TSslAlpnSelectEvent OnSslAlpnSelect;

    // ---------------------------------------------------------------- operations
    // Begin TLS as client or server on a connected socket. The layer calls them itself when
    // the connection is reported up; a protocol that switches to TLS later calls them.
    virtual void StartSslHandshake();
    virtual void AcceptSslHandshake();
    // Frees the connection's OpenSSL objects and clears the connection fields (deferred while
    // an OpenSSL callback of this socket runs).
    void ResetSslSession();

    void Close() override;
    void Listen() override;
    void Dup(SOCKET newHSocket) override;
    void Shutdown(int how) override;
    void Resume() override;
    void PutDataInSendBuffer(const void* data, int len) override;
    std::int64_t QueuedByteCount() const override;
    int GetRcvdCount() override;
    void HandleMessage(TMessage& msg) override;
    void AttachThread() override;

    // ISslSocketCallbacks and ISslEngineHost.
    void SetInSslCallback(bool value) override { inCallback_ = value; }
    bool SslCheckLogOptions(TLogOption logOption) override { return CheckLogOptions(logOption); }
    void SslDebugLog(TLogOption logOption, std::string_view msg) override { DebugLog(logOption, msg); }
    int SslPeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx) override;
    bool SslSvrNewSessionCallback(SSL_SESSION* session, const unsigned char* sessId, unsigned idLen) override;
    SSL_SESSION* SslSvrGetSessionCallback(const unsigned char* sessId, int idLen, bool& incRefCount) override;
    void SslCallbackFailed(std::exception_ptr e) override;
    void RecordSslError() override;
    int SslNetworkRecv(char* buf, int len) override;

protected:
    void Notification(TComponent* component, TOperation operation) override;
    int MessageIdCount() override;
    void ReserveMessageIds() override;
    void ReleaseMessageIds() override;

    void TryToSend() override;
    // Not while TLS is on (the bytes are encrypted first) nor while its steps are traced.
    bool MaySendStraight() override;
    void AssignDefaultValue() override;
    void InternalClose(bool bShut, std::uint16_t error) override;
    void InternalAbort(std::uint16_t errCode) override;
    void TriggerSessionConnected(std::uint16_t errCode) override;
    int DoRecv(void* buffer, int bufferSize, int flags) override;
    void Do_FD_CONNECT(TMessage& msg) override;
    void Do_FD_READ(TMessage& msg) override;
    void Do_FD_WRITE(TMessage& msg) override;
    void Do_FD_ACCEPT(TMessage& msg) override;
    void Do_FD_CLOSE(TMessage& msg) override;
    void DupConnected() override;

    // New virtual operations of this layer. RaiseLastOpenSslError records the peeked error
    // code in LastSslErrorCode and raises cls with the error queue; overrides must raise too.
    [[noreturn]] virtual void RaiseLastOpenSslError(TExceptionClass cls, bool dump, const std::string& msg);
    // The handshake ended: 0 from the pump, 1 when the connection closed first.
    virtual void TriggerSslHandshakeDone(std::uint16_t errCode);
    virtual void TriggerSslVerifyPeer(int& ok, TX509Base* cert);
    virtual void TriggerSslCliNewSession();
    virtual void TriggerSslShutDownComplete(int errCode);

    // TLS runs on this connection: enabled and no proxy layer below still negotiating (the
    // HTTP tunnel layer never negotiates in this system).
    bool SslActive() const { return sslEnable_ && !SocksNegotiating(); }
    // ... and the connection exists.
    bool SslRunning() const { return SslActive() && engine_.HasSsl(); }

    // ---------------------------------------------------------------- the pump
    bool TriggerEvent(TSslEvent kind, std::uint16_t errCode);
    void TriggerEvents();
    void SslAsyncSelect(TMessage& msg);
    void PutDataInSslBuffer(const void* data, int len);
    void SslTryToSend();
    bool SslShutdownCompleted(int how);
    void SslInternalShutdown(int how);

private:
    void InitSSLConnection(bool client, SSL_CTX* ctx);
    void SetupClientConnection(SSL_CTX* ctx);
    void SetupServerConnection(SSL_CTX* ctx);
    // Fatal set-up failures of the connect hook and of Dup: close with 10053 and report.
    void HandshakeStartFailed(Exception& e);
    void RaiseCallbackFailure();
    // Winsock last error and LastError together.
    void SetSslLastError(int code);
    void LogCloseCalled();
    // Writes identity + the pieces at option; nothing is built while the option is off, so
    // the data path formats no text when logging is off.
    // Numbers are written in decimal.
    template <typename... Pieces> void LogLine(TLogOption option, const Pieces&... pieces) {
        if (!CheckLogOptions(option)) return;
        TLogLine line;
        AppendIdentity(line);
        (line << ... << pieces);
        DebugLog(option, line.Str());
    }
    bool LogOn(TLogOption option) { return CheckLogOptions(option); }
    std::string HandleText() const;
    int SocketRecv(void* buf, int len);
    // Do_FD_READ with direct input: OpenSSL's reads receive from the system themselves.
    void DirectRead(TMessage& msg);
    // After a drive of the state machine (a read that takes no data) returned res: false when
    // the read event ends here (the connection failed and its close is posted, or the peer's
    // close_notify is to be answered); peerClosed, when given, tells whether it was read.
    bool TakeDriveResult(int res, bool* peerClosed);
    // The end of a read event: decrypted data is offered, then the close or the next events.
    void EndReadEvent();
    // One untraced system read into two buffers in order; as SocketRecv.
    int SocketRecvInPlace(char* first, int firstLen, char* rest, int restLen);
    int TracedRealSend(const void* buf, int len);
    void ReadAndDiscardPlaintext();
    // A filter-BIO write that had to be repeated is done or given up.
    void EndBioWritePending();
    void ExtractCipherTokens();
    // The reason of a failed handshake, from what the connection recorded: a refused
    // certificate, else the OpenSSL error, else how the connection ended (closeErr).
    std::string HandshakeFailReason(int closeErr) const;
    // The reason text of the OpenSSL error this connection met; empty when it met none.
    std::string OpenSslErrorReason() const;
    // What a refused certificate says, as the verify callback saw it.
    std::string VerifyFailText(int err, int depth, TX509Base& cert) const;

    // OpenSSL callbacks installed by the socket.
    static void InfoCallback(const SSL* ssl, int where, int ret);
    static int ClientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey);
    static int ServerNameCallback(SSL* ssl, int* ad, void* arg);
    static int AlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outLen,
                                  const unsigned char* in, unsigned int inLen, void* arg);
    static TCustomSslWSocket* SocketOf(const SSL* ssl);
    void OnInfo(const SSL* ssl, int where, int ret);
    int OnClientCert(X509** x509, EVP_PKEY** pkey);
    int OnServerName(SSL* ssl);
    int OnAlpnSelect(const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                     unsigned int inLen);
    // Client: offers the ALPN list in the connection; raises when it cannot be sent.
    void SetupClientAlpn(SSL* ssl);
    // End of a callback: leave the callback mark, and ask for a deferred reset when the
    // handle went meanwhile.
    void LeaveCallback();

    TSslEngine engine_;
    TSslContext* sslContext_ = nullptr;
    bool sslEnable_ = false;
    TSslMode sslMode_ = TSslMode::sslModeClient;
    std::vector<std::string> sslAcceptableHosts_;
    std::string sslServerName_;
    std::string sslExpectedHost_;
    std::vector<std::string> sslAlpnProtocols_;
    std::string sslAlpnProtocol_; // agreed in the last handshake
    std::unique_ptr<TX509Base> sslPeerCert_;
    TX509List sslCertChain_{this};

    std::string sslVersion_ = "Unknown";
    std::string sslCipher_ = "Unknown";
    int sslVersNum_ = 0;
    std::string sslCipherDesc_;
    std::string sslEncryption_;
    std::string sslKeyExchange_;
    std::string sslMessAuth_;
    int sslSecretBits_ = 0;
    int sslTotalBits_ = 0;
    bool sslSupportsSecureRenegotiation_ = false;
    bool sslInRenegotiation_ = false;
    unsigned long sslHandshakeErr_ = 0;
    std::string sslHandshakeRespMsg_;
    std::string sslHandshakeFailReason_;
    std::string sslCheckedHost_;    // the host name or address the certificate is checked against
    std::string sslVerifyFailText_; // the first certificate refused during this handshake
    int handshakeCloseErr_ = 0;     // the close's error while the close reports a failed handshake
    bool sslClientCertRequested_ = false; // the server sent a CertificateRequest
    bool sslClientCertSent_ = false;      // and we answered it with a certificate of ours
    bool sslAppDataReceived_ = false;     // plaintext came on this connection
    std::string sslPeerAlert_;            // the fatal alert the peer sent, as OpenSSL words it
    TSslState sslState_ = TSslState::sslStateNone;

    std::unique_ptr<TIcsBufferHandler> sslSendBuffer_; // plaintext waiting for the filter BIO
    std::int64_t sslQueued_ = 0;                       // its bytes
    bool bSslAllSent_ = true;
    // Permission flags of the pump: the step may be posted / may run again.
    bool mayFdRead_ = true;
    bool mayDoRecv_ = true;
    bool mayFdWrite_ = true;
    bool maySslTryToSend_ = true;
    std::uint8_t pendingEvents_ = 0; // FD bits of events posted and not yet handled
    int bioWritePending_ = -1;       // a filter-BIO write that must be repeated with this length
    int networkError_ = 0;           // the Winsock error that ended the connection
    unsigned long lastSslErrorCode_ = 0;
    bool closeCalled_ = false;
    TSslShutDownState shutDownState_ = TSslShutDownState::sdNone;
    int shutDownHow_ = 1;
    int handshakeCount_ = 0;
    bool inHandshake_ = false;
    bool handshakeDonePending_ = false;
    bool dataSentPending_ = false;
    bool inCallback_ = false;
    bool sslLibRef_ = false;             // holds one LoadSsl reference
    std::exception_ptr callbackFailure_; // raised again once OpenSSL has returned
    bool fdCloseSeen_ = false;           // the system reported the peer's close
    bool systemReadUnanswered_ = false;  // a system FD_READ was taken and no recv made since
    int bioPairSize_ = TSslEngine::DefaultBioPairSize;
    int recvSize_ = TSslEngine::DefaultRecvSize;
    std::vector<char> netBuffer_ = std::vector<char>(TSslEngine::NetworkBufferSize);
    // Received ciphertext the pair had no room for yet: recvStage_[stageBegin_, stageEnd_)
    // goes into the pair before anything newer is read from the system.
    std::vector<char> recvStage_ = std::vector<char>(TSslEngine::DefaultRecvSize);
    int stageBegin_ = 0;
    int stageEnd_ = 0;
    // Direct input: OpenSSL's reads may receive from the system only while Do_FD_READ drives
    // the connection (elsewhere they find nothing, as with the pair); what they met.
    bool recvAllowed_ = false;
    bool recvStarved_ = false; // OpenSSL's last read of this drive found nothing
    bool recvEnded_ = false; // a receive found the peer's end of the stream
    int recvError_ = 0;      // a receive failed with this Winsock error
    int recvCount_ = 0;      // receives made, for the bound of one read event
    std::uint16_t deferredCloseErr_ = 0; // the system's close error, held while buffered input is read

    UINT msgTriggerDataSent_ = 0;
    UINT msgSslAsyncSelect_ = 0;
    UINT msgResetSsl_ = 0;
    UINT msgSslShutdown_ = 0;
    UINT msgShutdownComplete_ = 0;
};

} // namespace lp
