// The TLS layer: properties, message ids, the start of a connection (set-up of the engine,
// SNI, host check, sessions), the OpenSSL callbacks of the socket, the end of the handshake
// and the session reset. The pump is in TCustomSslWSocketPump.cpp, the end of a connection
// in TCustomSslWSocketClose.cpp.
#include "socket/TCustomSslWSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cxxabi.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "socket/IcsWSocketUtils.h"
#include "tls/IcsSSLEAY.h"

namespace lp {

namespace {

using Guard = std::lock_guard<TIcsCriticalSection>;

// A failure inside an info callback that found no socket to carry it.
thread_local std::exception_ptr t_orphanCallbackFailure;

// Keeps the low 32 bits of the address as eight upper-case digits with leading zeros, so log lines
// stay equally wide: 0x7F12345678AB gives "345678AB", and a null pointer gives "00000000". On a
// 64-bit platform two objects can therefore show the same text; it serves the log and is no key.
std::string Hex8(const void* p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu));
    return buf;
}

std::string BoolText(bool v) {
    return v ? "True" : "False";
}

// The class name of an exception as the log shows it: without the namespace.
std::string ExceptionClassName(const std::exception& e) {
    // typeid on the reference yields the dynamic class, so a derived exception is named as itself
    // even when it was caught as a base.
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A failed demangle leaves the pointer null, and the mangled name is logged instead. The
    // buffer comes from malloc, hence free below, which accepts null as well.
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    const std::size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// True only for a bare address that inet_pton can parse in full. A host in square brackets is not
// recognised, which is why SetupClientConnection strips the brackets before it asks.
bool IsIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The value after key in an OpenSSL cipher description: up to the first blank, or without
// one up to the first line feed; at most 99 characters; empty without the key.
std::string CipherToken(const std::string& desc, const std::string& key) {
    const std::size_t at = desc.find(key);
    if (at == std::string::npos) return "";
    std::string value = desc.substr(at + key.size(), 99);
    // In "Enc=AESGCM(256) Mac=AEAD" followed by a line feed, the key "Enc=" stops at the blank and
    // gives "AESGCM(256)". "Mac=" has no blank after it and stops at the line feed, giving "AEAD".
    std::size_t end = value.find(' ');
    if (end == std::string::npos) end = value.find('\n');
    if (end != std::string::npos) value.resize(end);
    return value;
}

// A protocol list as the log shows it: "h2, http/1.1".
std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The text of an alert the peer sent ("tlsv1 alert unknown ca"); empty for another error.
// OpenSSL reports a received alert as its reason code offset by SSL_AD_REASON_OFFSET.
std::string AlertReason(unsigned long code) {
    // The offset is 1000 and the alert number is added to it, so alert 48 arrives as reason 1048
    // and passes. A reason below 1000 is an error found on this side and gives the empty text.
    if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_SSL || ERR_GET_REASON(code) < SSL_AD_REASON_OFFSET)
        return "";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "";
}

} // namespace

// ------------------------------------------------------------------ creation

TCustomSslWSocket::TCustomSslWSocket(TComponent* owner)
    : TCustomSocksWSocket(owner), engine_(*this, Identity()) {
    sslSendBuffer_ = std::make_unique<TIcsBufferHandler>(nullptr);
    sslSendBuffer_->SetBufSize(TSslEngine::DefaultSendBlockSize);
}

// Takes the layer down in dependency order: the socket first, then the context registration, the
// queued data and the SSL object, and the library reference at the very end, since freeing the SSL
// object still needs the library.
TCustomSslWSocket::~TCustomSslWSocket() {
    // Close while this layer's overrides still take part, and give back this layer's ids.
    DestroySocket();
    FinalRelease(true);
    sslPeerCert_.reset();
    SetSslContext(nullptr);
    {
        // The buffer handler is its own lock. The queue and its byte count sslQueued_ change under
        // the same hold, so no other thread can see one without the other.
        std::lock_guard lk(*sslSendBuffer_);
        sslSendBuffer_->DeleteAllData();
        sslQueued_ = 0;
    }
    sslCertChain_.Clear();
    // ResetSslSession refuses to run inside a callback or in sslStateInit. Both conditions are
    // lifted here, otherwise it would return at once and leave the SSL object unfreed.
    inCallback_ = false;
    if (sslState_ == TSslState::sslStateInit) sslState_ = TSslState::sslStateNone;
    ResetSslSession();
    if (sslLibRef_) {
        sslLibRef_ = false;
        UnloadSsl();
    }
}

// Keeps the context's list of sockets in step with the pointer: the socket leaves the old context
// before it joins the new one. Setting the same context again does nothing, so it is never
// registered twice in a row. Null just detaches.
void TCustomSslWSocket::SetSslContext(TSslContext* value) {
    if (value == sslContext_) return;
    if (sslContext_) sslContext_->UnregisterSocket(this);
    sslContext_ = value;
    if (sslContext_) sslContext_->RegisterSocket(this);
}

void TCustomSslWSocket::Notification(TComponent* component, TOperation operation) {
    TCustomSocksWSocket::Notification(component, operation);
    // The context is being removed, so the pointer is dropped directly instead of through
    // SetSslContext, which would call back into that object to unregister.
    if (operation == TOperation::opRemove && component == sslContext_) sslContext_ = nullptr;
}

// A size of zero or less keeps the present value. Both byte buffers are filled anew with zeros on
// each call, so whatever they held is gone: call it while no connection uses them. The pair size
// is read when the BIOs are created and so takes effect with the next handshake.
void TCustomSslWSocket::SetSslBufferSizes(int bioPairSize, int recvSize, int sendBlockSize) {
    if (bioPairSize > 0) bioPairSize_ = bioPairSize;
    if (recvSize > 0) recvSize_ = recvSize;
    if (sendBlockSize > 0) {
        std::lock_guard lk(*sslSendBuffer_);
        sslSendBuffer_->SetBufSize(sendBlockSize);
    }
    // The network buffer never gets smaller than the engine's NetworkBufferSize, however small a
    // pair is asked for; a larger pair makes it grow along.
    netBuffer_.assign(static_cast<std::size_t>(std::max(bioPairSize_, TSslEngine::NetworkBufferSize)), 0);
    recvStage_.assign(static_cast<std::size_t>(recvSize_), 0);
}

bool TCustomSslWSocket::SslSessionReused() const {
    return sslEnable_ && engine_.HasSsl() && SSL_session_reused(engine_.Ssl()) == 1;
}

// ------------------------------------------------------------------ messages

int TCustomSslWSocket::MessageIdCount() {
    // The 5 must equal the number of ids that ReserveMessageIds registers below. Adding a message
    // means changing this count, the reservation, the release and HandleMessage together.
    return TCustomSocksWSocket::MessageIdCount() + 5;
}

// The base reserves its ids first and ReleaseMessageIds goes backwards, this layer's ids before
// the base's. Both need handler_ to be alive.
void TCustomSslWSocket::ReserveMessageIds() {
    TCustomSocksWSocket::ReserveMessageIds();
    msgTriggerDataSent_ = handler_->RegisterMessageId(this);
    msgSslAsyncSelect_ = handler_->RegisterMessageId(this);
    msgResetSsl_ = handler_->RegisterMessageId(this);
    msgSslShutdown_ = handler_->RegisterMessageId(this);
    msgShutdownComplete_ = handler_->RegisterMessageId(this);
}

void TCustomSslWSocket::ReleaseMessageIds() {
    handler_->UnregisterMessageId(msgShutdownComplete_);
    handler_->UnregisterMessageId(msgSslShutdown_);
    handler_->UnregisterMessageId(msgResetSsl_);
    handler_->UnregisterMessageId(msgSslAsyncSelect_);
    handler_->UnregisterMessageId(msgTriggerDataSent_);
    TCustomSocksWSocket::ReleaseMessageIds();
}

void TCustomSslWSocket::HandleMessage(TMessage& msg) {
    // The ids are handed out at run time, so they are compared one by one instead of in a switch.
    // Message 0 goes to the base before any comparison, so an id field that holds 0 can never
    // claim it.
    if (msg.Msg == 0) {
        TCustomSocksWSocket::HandleMessage(msg);
    } else if (msg.Msg == msgTriggerDataSent_) {
        TriggerDataSent(0);
    } else if (msg.Msg == msgSslAsyncSelect_) {
        SslAsyncSelect(msg);
    } else if (msg.Msg == msgResetSsl_) {
        ResetSslSession();
    } else if (msg.Msg == msgSslShutdown_) {
        // The message was posted earlier and the connection may have changed since: it is dropped
        // when TLS no longer runs or a shutdown has already begun. WParam carries the argument for
        // the shutdown.
        if (SslRunning() && shutDownState_ == TSslShutDownState::sdNone)
            SslInternalShutdown(static_cast<int>(msg.WParam));
    } else if (msg.Msg == msgShutdownComplete_) {
        TriggerSslShutDownComplete(static_cast<int>(msg.LParam));
    } else {
        TCustomSocksWSocket::HandleMessage(msg);
    }
}

// ------------------------------------------------------------------ helpers

std::string TCustomSslWSocket::HandleText() const {
    return std::to_string(hSocket_);
}

void TCustomSslWSocket::SetSslLastError(int code) {
    WSocket_WSASetLastError(code);
    lastError_ = code;
}

// An exception must not unwind through OpenSSL's C frames, so a callback parks it here and
// RaiseCallbackFailure throws it once control is back in C++ code. Only the first is kept; later
// ones are usually consequences of it.
void TCustomSslWSocket::SslCallbackFailed(std::exception_ptr e) {
    if (!callbackFailure_) callbackFailure_ = e;
}

void TCustomSslWSocket::RaiseCallbackFailure() {
    // The socket's own failure goes before one that found no socket. Both slots are emptied before
    // the throw, so the same failure cannot surface a second time at a later, unrelated call.
    std::exception_ptr e = callbackFailure_ ? callbackFailure_ : t_orphanCallbackFailure;
    if (!e) return;
    callbackFailure_ = nullptr;
    t_orphanCallbackFailure = nullptr;
    std::rethrow_exception(e);
}

void TCustomSslWSocket::RaiseLastOpenSslError(TExceptionClass cls, bool dump, const std::string& msg) {
    // Peeked before the message text is built, because building the text takes errors off the
    // queue. OpenSslErrorReason relies on this saved code afterwards.
    lastSslErrorCode_ = ERR_peek_error();
    const std::string queue = TSslBaseComponent::LastOpenSslErrMsg(dump);
    cls(msg.empty() ? "\r\n" + queue + "\r\n" : "\r\n" + msg + "\r\n" + queue + "\r\n");
    throw Exception(msg); // cls always raises
}

// Notes the error at the head of OpenSSL's queue for the reports made later; an empty queue
// changes nothing but lastSslErrorCode_. The first alert text is kept, while the handshake error
// and its message always follow the latest call.
void TCustomSslWSocket::RecordSslError() {
    lastSslErrorCode_ = ERR_peek_error();
    if (lastSslErrorCode_ == 0) return;
    if (sslPeerAlert_.empty()) sslPeerAlert_ = AlertReason(lastSslErrorCode_);
    sslHandshakeErr_ = lastSslErrorCode_;
    sslHandshakeRespMsg_ = TSslBaseComponent::LastOpenSslErrMsg(true);
    if (CheckLogOptions(TLogOption::loSslErr))
        DebugLog(TLogOption::loSslErr, Identity() + "  " + HandleText() + "  [" +
                                           std::to_string(TSslEngine::NextTraceNumber()) + "] " +
                                           sslHandshakeRespMsg_);
}

// ------------------------------------------------------------------ starting TLS

void TCustomSslWSocket::TriggerSessionConnected(std::uint16_t errCode) {
    // The base runs first, so the application hears of the connection before TLS starts. Its
    // handler may also have started TLS itself, in which case the SSL object exists already and is
    // left alone.
    TCustomSocksWSocket::TriggerSessionConnected(errCode);
    // A handler may have closed the socket meanwhile: there is nothing to start TLS on.
    if (!SslActive() || errCode != 0 || engine_.HasSsl() || hSocket_ == INVALID_SOCKET) return;
    try {
        if (sslMode_ == TSslMode::sslModeServer)
            AcceptSslHandshake();
        else
            StartSslHandshake();
    } catch (Exception& e) {
        HandshakeStartFailed(e);
    }
}

// The common way out when TLS could not start, for connected and for adopted sockets. TLS is
// switched off first and the base's InternalClose is named explicitly, so no close of this layer
// runs on a connection whose TLS was never set up. The exception is handed on only when the socket
// is already closed.
void TCustomSslWSocket::HandshakeStartFailed(Exception& e) {
    sslEnable_ = false;
    ResetSslSession();
    TCustomSocksWSocket::InternalClose(false, 10053);
    HandleBgException(e);
}

void TCustomSslWSocket::Dup(SOCKET newHSocket) {
    LogLine(TLogOption::loSslInfo, " Dup accepting accepted socket = " + std::to_string(newHSocket));
    TCustomSocksWSocket::Dup(newHSocket);
    // Must come before the handshake starts: InitSSLConnection raises its first read and write
    // events only in state wsConnected, and without them nothing would set the adopted connection
    // going.
    ChangeState(TSocketState::wsConnected);
    if (!sslEnable_) return;
    try {
        if (sslMode_ == TSslMode::sslModeClient)
            StartSslHandshake();
        else if (sslMode_ == TSslMode::sslModeServer)
            AcceptSslHandshake();
        else
            throw Exception("Invalid SslMode");
    } catch (Exception& e) {
        HandshakeStartFailed(e);
    }
}

void TCustomSslWSocket::DupConnected() {
    LogLine(TLogOption::loSslInfo, " DupConnected");
    TCustomSocksWSocket::DupConnected();
}

// Starts TLS as the client, from TriggerSessionConnected, from Dup or by a direct call on an open
// connection. It does nothing with TLS disabled. On failure it records a one-line reason, logs and
// rethrows, and the caller decides about the socket.
void TCustomSslWSocket::StartSslHandshake() {
    LogLine(TLogOption::loSslInfo, " StartSslHandshake " + HandleText());
    if (!sslEnable_) return;
    sslHandshakeFailReason_.clear();
    try {
        if (!sslContext_) throw ESslContextException("SSL requires a context object");
        // An earlier TLS session is dropped before the state changes: ResetSslSession does nothing
        // in sslStateInit, and it would also set the state back to sslStateNone.
        if (engine_.HasSsl()) ResetSslSession();
        sslState_ = TSslState::sslStateInit;
        sslMode_ = TSslMode::sslModeClient;
        // The context is built on first use, so an error in its settings, such as an unreadable
        // key file, shows up here and not when the property was set.
        if (!sslContext_->SslCtx()) sslContext_->InitContext();
        InitSSLConnection(true, sslContext_->SslCtx());
    } catch (Exception& e) {
        // Leaves sslStateInit, or the reset that follows in HandshakeStartFailed would be refused
        // and the SSL object kept.
        sslState_ = TSslState::sslStateNone;
        // A context that could not be built (a bad cipher list, a key it could not read) is
        // the reason the connection goes.
        if (sslHandshakeFailReason_.empty()) sslHandshakeFailReason_ = SslErrorOneLine(e.Message());
        LogLine(TLogOption::loSslInfo, " Fatal error SSL handshake " + HandleText() + " " +
                                           ExceptionClassName(e) + " " + e.Message());
        throw;
    }
}

// The server's counterpart of StartSslHandshake, with the same order of steps: context check,
// reset of an old session, sslStateInit, lazily built context, connection set-up. Nothing is sent
// at this point, since a server waits for the client's hello.
void TCustomSslWSocket::AcceptSslHandshake() {
    LogLine(TLogOption::loSslInfo, " AcceptSslHandshake " + HandleText());
    if (!sslEnable_) return;
    try {
        if (!sslContext_) throw ESslContextException("SSL requires a context object");
        if (engine_.HasSsl()) ResetSslSession();
        sslState_ = TSslState::sslStateInit;
        sslMode_ = TSslMode::sslModeServer;
        if (!sslContext_->SslCtx()) sslContext_->InitContext();
        InitSSLConnection(false, sslContext_->SslCtx());
    } catch (Exception& e) {
        sslState_ = TSslState::sslStateNone;
        LogLine(TLogOption::loSslInfo, " Fatal error SSL handshake " + HandleText() + " " +
                                           ExceptionClassName(e) + ": " + e.Message());
        throw;
    }
}

// Builds one TLS connection: clears what the last one left, creates the SSL object and its BIOs,
// applies the client or server settings, and gives OpenSSL a first push. It returns in
// sslStateHandshaking with the handshake still under way; the rest is driven by socket events. Any
// failure frees the SSL object and is rethrown.
void TCustomSslWSocket::InitSSLConnection(bool client, SSL_CTX* ctx) {
    if (!sslEnable_) return;
    LogLine(TLogOption::loSslInfo, " InitSSLConnection " + HandleText());

    // The verify callback fills this chain during the handshake. It must start empty, or
    // certificates of the previous peer would be found there and keep their old first result.
    sslCertChain_.Clear();
    sslCertChain_.SetX509Class(&X509ClassOf<TX509Base>);
    sslCertChain_.SetLastVerifyResult(0);
    if (!sslPeerCert_) sslPeerCert_ = std::make_unique<TX509Base>(nullptr);
    sslPeerCert_->SetX509(nullptr);

    shutDownHow_ = 1;
    shutDownState_ = TSslShutDownState::sdNone;
    networkError_ = 0;
    lastSslErrorCode_ = 0;
    closeCalled_ = false;
    fdCloseSeen_ = false;
    sslHandshakeRespMsg_.clear();
    sslHandshakeErr_ = 0;
    // The reason, the verify text, the alert and the client certificate flags are cleared here and
    // not in ResetSslSession, so the application can still ask why a connection failed after its
    // SSL object is gone.
    sslHandshakeFailReason_.clear();
    sslCheckedHost_.clear();
    sslVerifyFailText_.clear();
    sslClientCertRequested_ = false;
    sslClientCertSent_ = false;
    sslAppDataReceived_ = false;
    sslPeerAlert_.clear();
    sslAlpnProtocol_.clear();
    sslCipherDesc_.clear();
    sslEncryption_.clear();
    sslKeyExchange_.clear();
    sslMessAuth_.clear();
    pendingEvents_ = 0;
    stageBegin_ = stageEnd_ = 0;
    recvAllowed_ = recvStarved_ = recvEnded_ = false;
    recvError_ = 0;
    deferredCloseErr_ = 0;
    mayFdRead_ = mayDoRecv_ = mayFdWrite_ = maySslTryToSend_ = true;
    callbackFailure_ = nullptr;

    // One library reference per socket, however many connections it makes; the destructor returns
    // it. Without the flag each reconnect would take another one that nobody gives back.
    if (!sslLibRef_) {
        LoadSsl();
        sslLibRef_ = true;
    }

    // Held for the whole set-up, including the handlers OnSslCliGetSession and
    // OnSslSetSessionIDContext that run inside it. Such a handler must not wait for another thread
    // that needs this lock.
    Guard lock(SslLibLock());
    try {
        if (!engine_.CreateSsl(ctx))
            RaiseLastOpenSslError(&ExceptionClassOf<Exception>, true, "Error on creating the Ssl object");
        // Without BIO tracing, ciphertext is received straight into OpenSSL's record buffer
        // (the trace shows every pair call, so a traced connection keeps the pair both ways).
        const bool direct = !LogOn(TLogOption::loSslInfo) && !LogOn(TLogOption::loSslDump);
        if (!engine_.CreateBios(bioPairSize_, direct))
            RaiseLastOpenSslError(&ExceptionClassOf<Exception>, true, "Creating BIOs failed");
        // Ties the SSL object to this socket. The static callbacks get nothing but the SSL pointer
        // and find their socket through it, so the tie has to exist before the first handshake
        // step.
        if (!SslSetCallbackTarget(engine_.Ssl(), this))
            RaiseLastOpenSslError(&ExceptionClassOf<Exception>, true, "SSL_set_ex_data failed");
        if (client)
            SetupClientConnection(ctx);
        else
            SetupServerConnection(ctx);
        engine_.AttachBios();
        SSL_set_info_callback(engine_.Ssl(), &TCustomSslWSocket::InfoCallback);
        // OpenSSL's error queue belongs to the thread and keeps old entries. Emptied here, so that
        // an error seen after the read below stems from that read.
        ERR_clear_error();
        // A zero-length read starts the handshake: a client's hello now waits in the pair.
        char dummy[1];
        const int r = engine_.Read(TSslBioEnd::SslBio, dummy, 0);
        // Comes before the result is looked at: if a handler raised inside a callback, its own
        // exception is reported and not the general OpenSSL error that it caused.
        RaiseCallbackFailure();
        // A negative result with a retry flag is the normal case, as the handshake now waits for
        // bytes from the peer. Without the flag the handshake has really failed.
        if (r < 0 && !engine_.ShouldRetry(TSslBioEnd::SslBio))
            RaiseLastOpenSslError(&ExceptionClassOf<EOpenSslError>, true, "InitSSLConnection:");
        if (state_ == TSocketState::wsConnected) {
            // These two events are raised by hand, because the connection was up before the SSL
            // object existed and an earlier readiness notice may not be repeated.
            TriggerEvent(TSslEvent::sslFdRead, 0);
            TriggerEvent(TSslEvent::sslFdWrite, 0);
        }
        lastError_ = -1;
        sslState_ = TSslState::sslStateHandshaking;
    } catch (...) {
        // Refused before a byte went out ("no protocols available"): the reset below clears
        // what OpenSSL recorded. A set-up step that found the reason itself has given it.
        if (sslHandshakeFailReason_.empty()) sslHandshakeFailReason_ = OpenSslErrorReason();
        // Set twice on purpose: the first assignment leaves sslStateInit so that the reset is
        // carried out, the second restores the failed state, which the reset has turned into
        // sslStateNone.
        sslState_ = TSslState::sslStateFailed;
        ResetSslSession();
        sslState_ = TSslState::sslStateFailed;
        throw;
    }
}

void TCustomSslWSocket::SetupClientConnection(SSL_CTX* ctx) {
    SSL* ssl = engine_.Ssl();
    // The callback sits on the context, so every socket that shares the context gets it;
    // OnClientCert therefore checks for a handler again. A certificate file in the context, or a
    // callback that is already installed, takes precedence.
    if (sslContext_->SslCertFile().empty() && OnSslCliCertRequest && !SSL_CTX_get_client_cert_cb(ctx))
        SSL_CTX_set_client_cert_cb(ctx, &TCustomSslWSocket::ClientCertCallback);

    SSL_SESSION* session = nullptr;
    bool freeSession = true;
    // The handler may offer a session from an earlier connection for resumption. By default the
    // reference it delivers is released below; a handler that wants to keep its own sets
    // freeSession to false.
    if (OnSslCliGetSession) OnSslCliGetSession(this, session, freeSession);
    if (session && SSL_set_session(ssl, session) == 1) {
        LogLine(TLogOption::loSslInfo, " Reuse session [" + Hex8(session) + "]");
    } else {
        // No session was offered or OpenSSL refused it: the connection goes on with a full
        // handshake.
        SSL_set_session(ssl, nullptr);
    }
    // The handler handed its reference over: it goes whether the session was taken or not.
    if (session && freeSession) SSL_SESSION_free(session);

    if (!sslServerName_.empty() && SSL_set_tlsext_host_name(ssl, sslServerName_.c_str()) == 0)
        RaiseLastOpenSslError(&ExceptionClassOf<EOpenSslError>, true,
                              "Unable to set TLS servername extension");
    SetupClientAlpn(ssl);

    if (sslContext_->SslVerifyPeer()) {
        std::string host = !sslExpectedHost_.empty() ? sslExpectedHost_
                           : !sslServerName_.empty() ? sslServerName_
                                                     : addr_;
        // An IPv6 literal may come in brackets, which the address parser rejects. Of "[abcd]", six
        // characters long, substr(1, 4) keeps "abcd". A bare "[]" is too short and stays as it is.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (!host.empty()) {
            sslCheckedHost_ = host;
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            // A wildcard counts only as the whole left-most label.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // An address is compared with the address entries of the certificate, a name with its
            // host names, so the kind has to be settled first. OpenSSL makes the comparison during
            // verification, and a mismatch arrives in SslPeerVerifyCallback like any other verify
            // error.
            const int ok = IsIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            if (ok != 1)
                RaiseLastOpenSslError(&ExceptionClassOf<EOpenSslError>, true,
                                      "Unable to set the expected host name \"" + host + "\"");
        }
    }
    // Fixes the role. OpenSSL has to know it before the first read in InitSSLConnection, which
    // otherwise could not start a handshake.
    SSL_set_connect_state(ssl);
}

void TCustomSslWSocket::SetupServerConnection(SSL_CTX* ctx) {
    SSL* ssl = engine_.Ssl();
    if (OnSslSetSessionIDContext) {
        std::string idContext;
        OnSslSetSessionIDContext(this, idContext);
        if (!idContext.empty()) {
            // OpenSSL takes at most 32 bytes, so a 40-byte id is cut to its first 32. Ids that
            // differ only after that point count as equal. A failure to set the id is logged and
            // does not stop the connection.
            if (idContext.size() > SSL_MAX_SID_CTX_LENGTH) idContext.resize(SSL_MAX_SID_CTX_LENGTH);
            if (SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(idContext.data()),
                                           static_cast<unsigned>(idContext.size())) != 1)
                LogLine(TLogOption::loSslErr, " ssl_set_session_id_context failed" + HandleText());
            else
                LogLine(TLogOption::loSslInfo, " SessionIDContext: " + idContext + " " + HandleText());
        }
    }
    // On a server the name comes from the client: OnServerName stores it when the hello has been
    // read. Emptied here, so that a client which sends no name does not appear under the previous
    // one's.
    sslServerName_.clear();
    if (OnSslServerName &&
        SSL_CTX_set_tlsext_servername_callback(ctx, &TCustomSslWSocket::ServerNameCallback) == 0)
        RaiseLastOpenSslError(&ExceptionClassOf<EOpenSslError>, true,
                              "Unable to initialize servername callback for SNI");
    // Installed on the context, which other sockets may share: the callback asks the handler
    // of the socket whose connection it is, and without one agrees on nothing.
    if (OnSslAlpnSelect) SSL_CTX_set_alpn_select_cb(ctx, &TCustomSslWSocket::AlpnSelectCallback, nullptr);
    SSL_set_accept_state(ssl);
}

void TCustomSslWSocket::SetupClientAlpn(SSL* ssl) {
    // Nothing offered: no extension at all, the hello stays as it was.
    if (sslAlpnProtocols_.empty()) return;
    // Stores the reason before it throws. The handler in InitSSLConnection fills the reason only
    // if it is empty, so this precise text survives and is not replaced by OpenSSL's.
    auto fail = [this](const std::string& reason) {
        sslHandshakeFailReason_ = reason;
        throw EOpenSslError(reason);
    };
    // The wire form: each name after its length byte.
    std::vector<unsigned char> wire;
    for (const std::string& name : sslAlpnProtocols_) {
        if (name.empty() || name.size() > 255)
            fail("ALPN protocol names are 1 to 255 bytes long; " +
                 (name.empty() ? std::string("an empty name")
                               : "one of " + std::to_string(name.size()) + " bytes") +
                 " was given");
        // For "h2" and "http/1.1" this makes 02 h2 08 http/1.1, which is 1 + 2 + 1 + 8 = 12 bytes.
        // The 255 limit above is what lets each length fit into its single byte.
        wire.push_back(static_cast<unsigned char>(name.size()));
        wire.insert(wire.end(), name.begin(), name.end());
    }
    // The list and its own two-byte length make the extension's data, whose length has two bytes.
    constexpr std::size_t MaxWire = 65535 - 2;
    // The limit is 65533 bytes. Checked here, so that a list that is too long fails with a clear
    // text before any of it is handed to OpenSSL.
    if (wire.size() > MaxWire)
        fail("the ALPN protocol list takes " + std::to_string(wire.size()) +
             " bytes in the handshake; at most " + std::to_string(MaxWire) + " fit");
    // SSL_set_alpn_protos returns 0 on success, unlike most of OpenSSL.
    if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
        // The call can fail without leaving an error in the queue; the message then ends without a
        // cause.
        const unsigned long code = ERR_peek_error();
        const char* why = code != 0 ? ERR_reason_error_string(code) : nullptr;
        fail("the ALPN protocol list could not be set" + (why ? ": " + std::string(why) : std::string()));
    }
    LogLine(TLogOption::loSslInfo, " ALPN offered: " + JoinNames(sslAlpnProtocols_));
}

// ------------------------------------------------------------------ end of the handshake

void TCustomSslWSocket::ExtractCipherTokens() {
    // Each field comes out empty when its key is missing from the description, so a log line can
    // show gaps but never a value of the previous connection.
    sslEncryption_ = CipherToken(sslCipherDesc_, "Enc=");
    sslKeyExchange_ = CipherToken(sslCipherDesc_, "Kx=");
    sslMessAuth_ = CipherToken(sslCipherDesc_, "Mac=");
}

// Ends the handshake either way. It settles the final error code, records the negotiated
// parameters or the reason for the failure, fills the peer certificate and then calls the
// application. Everything the handler may want to read has to be stored before that call.
void TCustomSslWSocket::TriggerSslHandshakeDone(std::uint16_t errCode) {
    // A socket that closed during the handshake counts as failed, whatever code the caller passed.
    if (hSocket_ == INVALID_SOCKET) errCode = 1;
    if (sslHandshakeErr_ > 0) {
        // A recorded OpenSSL error overrides the code passed in. The mask keeps the value within
        // 12 bits so it fits the 16-bit parameter: reason 1048 stays 1048.
        errCode = static_cast<std::uint16_t>(ERR_GET_REASON(sslHandshakeErr_) & 0xFFF);
        switch (errCode) {
        case 155:
            sslHandshakeRespMsg_ = "Error, HTTPS proxy request, no SSL handshake";
            break;
        case 156:
            sslHandshakeRespMsg_ = "Error, HTTP request, no SSL handshake";
            break;
        case 252:
            sslHandshakeRespMsg_ = "Error, unknown SSL protocol";
            break;
        case 267:
            sslHandshakeRespMsg_ = "Error, wrong SSL version";
            break;
        default:
            break;
        }
        // A code whose reason part is 0 still ended the handshake.
        if (errCode == 0) errCode = 1;
    }
    SSL* ssl = engine_.Ssl();
    // Success needs both a zero code and a living SSL object; the queries in the branch below use
    // the pointer without another check.
    const bool established = errCode == 0 && ssl;
    sslState_ = established ? TSslState::sslStateEstablished : TSslState::sslStateFailed;
    TX509Ptr peer;
    if (established) {
        sslSupportsSecureRenegotiation_ = SSL_get_secure_renegotiation_support(ssl) == 1;
        const unsigned char* alpn = nullptr;
        unsigned int alpnLen = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
        // OpenSSL returns a pointer into its own data without a closing zero, so the length has to
        // be used. No agreed protocol gives a null pointer and thus an empty string.
        sslAlpnProtocol_.assign(alpn ? reinterpret_cast<const char*>(alpn) : "", alpn ? alpnLen : 0);
        sslVersion_ = SSL_get_version(ssl);
        sslVersNum_ = SSL_version(ssl);
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
            sslCipher_ = SSL_CIPHER_get_name(cipher);
            sslSecretBits_ = SSL_CIPHER_get_bits(cipher, &sslTotalBits_);
            // SSL_CIPHER_description needs at least 128 bytes in the caller's buffer and returns
            // null for less, so this array must not shrink.
            char buf[128];
            sslCipherDesc_ = SSL_CIPHER_description(cipher, buf, sizeof buf) ? buf : "";
            ExtractCipherTokens();
        }
        // Kept also when nothing was checked: the user may still want to see it.
        peer.reset(SSL_get1_peer_certificate(ssl));
        sslHandshakeRespMsg_ = "SSL Connected OK with " + sslVersion_ + ", cipher " + sslCipher_ +
                               ", key exchange " + sslKeyExchange_ + ", encryption " + sslEncryption_ +
                               ", message authentication " + sslMessAuth_;
    } else {
        sslHandshakeFailReason_ = HandshakeFailReason(handshakeCloseErr_);
        if (sslHandshakeRespMsg_.empty())
            sslHandshakeRespMsg_ = errCode == 1 ? "Error, connection closed unexpectedly"
                                                : TSslBaseComponent::LastOpenSslErrMsg(true);
    }
    if (CheckLogOptions(TLogOption::loSslInfo))
        DebugLog(TLogOption::loSslInfo, Identity() + " SslHandshakeDone(" + std::to_string(errCode) + ") " +
                                            HandleText() + ". Secure connection with " + sslVersion_ +
                                            ", cipher " + sslCipher_ + ", " + std::to_string(sslSecretBits_) +
                                            " secret bits (" + std::to_string(sslTotalBits_) +
                                            " total), session reused=" + BoolText(SslSessionReused()));
    if (!sslPeerCert_) sslPeerCert_ = std::make_unique<TX509Base>(nullptr);
    sslPeerCert_->SetX509(peer.get());
    if (peer) {
        // If the verify callback saw this certificate, its recorded results are carried over,
        // including the first one. Otherwise OpenSSL's overall verify result is all there is.
        if (TX509Base* entry = sslCertChain_.FindByX509(peer.get())) {
            sslPeerCert_->SetSha1Digest(entry->GetSha1Digest());
            sslPeerCert_->SetVerifyResult(entry->VerifyResult());
            sslPeerCert_->SetVerifyDepth(entry->VerifyDepth());
            sslPeerCert_->SetFirstVerifyResult(entry->FirstVerifyResult());
        } else {
            sslPeerCert_->SetVerifyResult(static_cast<int>(SSL_get_verify_result(ssl)));
        }
        peer.reset();
    }
    bool disconnect = false;
    // The certificate object passed here stays the property of the socket. The handler's wish to
    // disconnect is heeded only after a success.
    if (OnSslHandshakeDone) OnSslHandshakeDone(this, errCode, sslPeerCert_.get(), disconnect);
    if (errCode == 0) {
        if (disconnect)
            Close();
        else
            TriggerSslCliNewSession();
    }
}

std::string TCustomSslWSocket::VerifyFailText(int err, int depth, TX509Base& cert) const {
    // For a wrong host the useful facts are the names on both sides: a certificate for a.example
    // and b.example checked against c.example gives "host name mismatch: the certificate is for
    // a.example, b.example, not c.example".
    if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        std::string names;
        for (const std::string& name : cert.HostNames())
            names += (names.empty() ? "" : ", ") + name;
        return "host name mismatch: the certificate is " + (names.empty() ? "for no host" : "for " + names) +
               ", not " + sslCheckedHost_;
    }
    // A handler may refuse a certificate that OpenSSL accepted.
    const std::string what =
        err == X509_V_OK ? "certificate refused by the application" : X509_verify_cert_error_string(err);
    return what + " (depth " + std::to_string(depth) + ", subject " + cert.SubjectText() + ")";
}

std::string TCustomSslWSocket::OpenSslErrorReason() const {
    // The error recorded during the handshake, else the one a raise took from the queue, else
    // one still waiting there.
    const unsigned long code = sslHandshakeErr_ != 0    ? sslHandshakeErr_
                               : lastSslErrorCode_ != 0 ? lastSslErrorCode_
                                                        : ERR_peek_error();
    if (code == 0) return "";
    // OpenSSL has no text for every code, for instance when a provider defined it. The fallback
    // writes the code in its numeric form, so a nonzero code never yields an empty reason.
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string TCustomSslWSocket::SslClientCertFailReason() const {
    // Applies to a client that was actually asked for a certificate; OnInfo sets both flags while
    // it follows the handshake states. In every other case the empty text sends
    // HandshakeFailReason on to the next source.
    if (sslMode_ != TSslMode::sslModeClient || !sslClientCertRequested_) return "";
    // The alert may still wait in the error queue when the close came first.
    const unsigned long code = sslHandshakeErr_ != 0    ? sslHandshakeErr_
                               : lastSslErrorCode_ != 0 ? lastSslErrorCode_
                                                        : ERR_peek_error();
    const std::string alert = !sslPeerAlert_.empty() ? sslPeerAlert_ : AlertReason(code);
    if (!sslClientCertSent_) {
        // The server's alert, or an end without one before anything came: a local failure of
        // OpenSSL is no verdict of the server.
        if (!alert.empty() || (!sslAppDataReceived_ && code == 0))
            return "the server asked for a client certificate and none was given";
        return "";
    }
    if (!alert.empty()) return "the server refused the client certificate: " + alert;
    return "";
}

// Goes from the most specific cause to the most general: the refused certificate, the client
// certificate, OpenSSL's error, the network error, a plain close. The order matters, since a
// refused certificate also leaves a general OpenSSL error that would otherwise hide the real
// cause. A recorded network error goes before the code of the close.
std::string TCustomSslWSocket::HandshakeFailReason(int closeErr) const {
    if (!sslVerifyFailText_.empty()) return sslVerifyFailText_;
    if (std::string reason = SslClientCertFailReason(); !reason.empty()) return reason;
    if (std::string reason = OpenSslErrorReason(); !reason.empty()) return reason;
    const int err = networkError_ > 0 ? networkError_ : closeErr;
    if (err > 0) return WSocketErrorDesc(err);
    return "the peer closed the connection";
}

void TCustomSslWSocket::TriggerSslVerifyPeer(int& ok, TX509Base* cert) {
    if (CheckLogOptions(TLogOption::loSslInfo)) DebugLog(TLogOption::loSslInfo, "TriggerSslVerifyPeer");
    if (OnSslVerifyPeer) OnSslVerifyPeer(this, ok, cert);
}

void TCustomSslWSocket::TriggerSslCliNewSession() {
    if (sslMode_ != TSslMode::sslModeClient || !OnSslCliNewSession || !engine_.HasSsl()) return;
    SSL* ssl = engine_.Ssl();
    // The handler is called in any state, but outside sslStateEstablished it gets a null session.
    SSL_SESSION* session = sslState_ == TSslState::sslStateEstablished ? SSL_get_session(ssl) : nullptr;
    const bool reused = SslSessionReused();
    LogLine(TLogOption::loSslInfo, " CliNewSession [" + Hex8(session) + "] Reused: " + BoolText(reused));
    Guard lock(SslLibLock());
    bool incRefCount = false;
    OnSslCliNewSession(this, session, reused, incRefCount);
    // The call is made for its side effect of adding one reference; the handler already has the
    // pointer. A handler that keeps the session must set incRefCount and later free it with
    // SSL_SESSION_free, otherwise the pointer is only borrowed.
    if (incRefCount && session) SSL_get1_session(ssl);
}

// ------------------------------------------------------------------ callbacks

TCustomSslWSocket* TCustomSslWSocket::SocketOf(const SSL* ssl) {
    // Null when no target was set or when the target is of another class. Each caller has to deal
    // with that case.
    return dynamic_cast<TCustomSslWSocket*>(SslCallbackTarget(ssl));
}

// ResetSslSession refuses to act inside a callback, as it would free the SSL object that OpenSSL
// is still working on. If the socket was closed meanwhile, that reset is made up for here by a
// posted message, which HandleMessage serves after OpenSSL has returned.
void TCustomSslWSocket::LeaveCallback() {
    inCallback_ = false;
    if (hSocket_ == INVALID_SOCKET && handle_) PostMessageA(handle_, msgResetSsl_, 0, 0);
}

void TCustomSslWSocket::InfoCallback(const SSL* ssl, int where, int ret) {
    // This lock is shared by all sockets, so info callbacks of different connections run one after
    // the other.
    Guard lock(SslCallbackLocks().info);
    TCustomSslWSocket* socket = SocketOf(ssl);
    if (!socket) {
        // There is no socket to hold the failure, so it goes into a variable of this thread.
        // OpenSSL calls back on the thread that called it, so the RaiseCallbackFailure that
        // follows there will find it.
        if (!t_orphanCallbackFailure)
            t_orphanCallbackFailure =
                std::make_exception_ptr(Exception("ICB> Extended data not assigned fatal error!"));
        return;
    }
    try {
        socket->OnInfo(ssl, where, ret);
    } catch (...) {
        socket->SslCallbackFailed(std::current_exception());
        socket->LeaveCallback();
    }
}

void TCustomSslWSocket::OnInfo(const SSL* ssl, int where, int ret) {
    inCallback_ = true;
    // Kept outside the logging block, because SslClientCertFailReason needs these flags whether or
    // not anything is logged. SSL_CB_LOOP reports every change of state, so each message passes
    // here.
    if ((where & SSL_CB_LOOP) && sslMode_ == TSslMode::sslModeClient) {
        // A CertificateRequest read; a CertificateVerify written only when a certificate went
        // with the answer (an empty Certificate message has nothing to sign for).
        const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
        if (state == TLS_ST_CR_CERT_REQ)
            sslClientCertRequested_ = true;
        else if (state == TLS_ST_CW_CERT_VRFY)
            sslClientCertSent_ = true;
    }
    const bool info = CheckLogOptions(TLogOption::loSslInfo);
    const bool logging = info || CheckLogOptions(TLogOption::loSslErr);
    const std::string prefix = Identity() + " ICB> ";
    if (logging) {
        const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect: "
                           : (where & SSL_ST_ACCEPT) ? "SSL_accept: "
                                                     : "undefined: ";
        if (where & SSL_CB_LOOP) {
            if (info) DebugLog(TLogOption::loSslInfo, prefix + side + SSL_state_string_long(ssl));
        } else if (where & SSL_CB_ALERT) {
            if (info)
                DebugLog(TLogOption::loSslInfo,
                         prefix + "SSL3 alert " + ((where & SSL_CB_READ) ? "read " : "write ") +
                             SSL_alert_type_string_long(ret) + " " + SSL_alert_desc_string_long(ret));
        } else if (where & SSL_CB_EXIT) {
            if (ret == 0) {
                if (info)
                    DebugLog(TLogOption::loSslInfo,
                             prefix + side + "failed in " + SSL_state_string_long(ssl));
            } else if (ret < 0) {
                // WANT_READ and WANT_WRITE only mean that the handshake waits for the network,
                // which is routine on a non-blocking connection, so they are left out of the log.
                const int e = SSL_get_error(ssl, ret);
                if (e == SSL_ERROR_SSL)
                    RecordSslError();
                else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && info)
                    DebugLog(TLogOption::loSslInfo, prefix + side + "error " + std::to_string(e) + " in " +
                                                        SSL_state_string_long(ssl));
            }
        }
    }
    if (where & SSL_CB_HANDSHAKE_START) {
        inHandshake_ = true;
        ++handshakeCount_;
        // The first handshake brings the count to 1 and is the normal one. From 2 on it is a
        // renegotiation; ResetSslSession sets the count back to 0 for the next connection.
        if (handshakeCount_ > 1) {
            if (!sslSupportsSecureRenegotiation_ &&
                (SSL_get_options(ssl) & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION) == 0) {
                // Delayed, because OpenSSL is still in the middle of this call and its SSL object
                // must outlive it.
                CloseDelayed();
                if (logging && info)
                    DebugLog(TLogOption::loSslInfo, prefix + "Renegotiaton not supported " +
                                                        "or not allowed. Connection " + "closed delayed");
            }
            sslInRenegotiation_ = true;
        }
        if (info) DebugLog(TLogOption::loSslInfo, prefix + "SSL_CB_HANDSHAKE_START");
    }
    if (where & SSL_CB_HANDSHAKE_DONE) {
        inHandshake_ = false;
        // Just a flag: TriggerSslHandshakeDone calls the application and may close the socket,
        // which must not happen from within OpenSSL.
        handshakeDonePending_ = true;
        if (logging) {
            const long v = SSL_get_verify_result(ssl);
            if (info || v != 0)
                DebugLog(TLogOption::loSslInfo,
                         prefix + "SSL_CB_HANDSHAKE_DONE, Error " + X509_verify_cert_error_string(v));
        }
    }
    LeaveCallback();
}

// OpenSSL calls this while it checks the chain, possibly several times for one certificate. Each
// call is recorded in sslCertChain_, then the application may overrule the verdict. The value
// returned decides whether verification goes on.
int TCustomSslWSocket::SslPeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx) {
    Pause();
    inCallback_ = true;
    // Leaves the callback however it ends, also when a user handler raises.
    struct Leave {
        TCustomSslWSocket* s;
        ~Leave() {
            // The base's Resume is named explicitly, so an override of this class is bypassed
            // while the callback is still running.
            s->TCustomSocksWSocket::Resume();
            s->LeaveCallback();
        }
    } leave{this};
    X509* cert = X509_STORE_CTX_get_current_cert(storeCtx);
    const int err = X509_STORE_CTX_get_error(storeCtx);
    // If one certificate is reported with error 20 and later with 21, there is still a single
    // entry: its first result stays 20 and its verify result becomes 21.
    TX509Base* entry = sslCertChain_.FindByX509(cert);
    if (!entry) {
        entry = sslCertChain_.Add(cert);
        entry->SetVerifyResult(err);
        entry->SetFirstVerifyResult(err);
    } else {
        entry->SetVerifyResult(err);
    }
    entry->SetVerifyDepth(X509_STORE_CTX_get_error_depth(storeCtx));
    sslCertChain_.SetLastVerifyResult(entry->VerifyResult());
    if (CheckLogOptions(TLogOption::loSslInfo)) {
        DebugLog(TLogOption::loSslInfo, "VCB> VerifyPeer: Subject = " + entry->SubjectOneLine());
        DebugLog(TLogOption::loSslInfo, "VCB> VerifyPeer: Serial  = $" + entry->SerialHex());
        DebugLog(TLogOption::loSslInfo, "VCB> VerifyPeer: Error   = " + entry->VerifyErrMsg());
    }
    // The handler may turn ok either way: 1 accepts a certificate despite its error, 0 refuses one
    // that OpenSSL found valid. That second case reaches VerifyFailText with X509_V_OK.
    TriggerSslVerifyPeer(ok, entry);
    // The first refusal ends the handshake: it is the reason to report.
    if (ok == 0 && sslVerifyFailText_.empty() && sslContext_ && sslContext_->SslVerifyPeer())
        sslVerifyFailText_ = VerifyFailText(err, X509_STORE_CTX_get_error_depth(storeCtx), *entry);
    return ok;
}

int TCustomSslWSocket::ClientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
    Guard lock(SslCallbackLocks().clientCert);
    TCustomSslWSocket* socket = SocketOf(ssl);
    // 0 tells OpenSSL that there is no certificate to send; the server then decides whether it
    // goes on without one.
    if (!socket) return 0;
    return socket->OnClientCert(x509, pkey);
}

int TCustomSslWSocket::OnClientCert(X509** x509, EVP_PKEY** pkey) {
    inCallback_ = true;
    Pause();
    int result = 0;
    try {
        if (OnSslCliCertRequest) {
            TX509Base* cert = nullptr;
            OnSslCliCertRequest(this, cert);
            // A certificate without its private key is useless here, since the client has to sign
            // with it. An incomplete pair counts as no certificate.
            if (cert && cert->X509Handle() && cert->PrivateKey()) {
                // OpenSSL takes over and later frees both results. It therefore gets a duplicate
                // of the certificate and an extra reference to the key, and the handler's object
                // stays intact. Should the key reference fail, TX509Ptr frees the duplicate.
                TX509Ptr copy(X509_dup(cert->X509Handle()));
                if (copy && EVP_PKEY_up_ref(cert->PrivateKey()) == 1) {
                    *x509 = copy.release();
                    *pkey = cert->PrivateKey();
                    result = 1;
                }
            }
        }
    } catch (...) {
        // Nothing may pass through OpenSSL: the handshake goes on without a certificate.
        LogDroppedException("OnSslCliCertRequest");
        result = 0;
    }
    TCustomSocksWSocket::Resume();
    LeaveCallback();
    return result;
}

int TCustomSslWSocket::ServerNameCallback(SSL* ssl, int* /*ad*/, void* /*arg*/) {
    Guard lock(SslCallbackLocks().serverName);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    TCustomSslWSocket* socket = SocketOf(ssl);
    // A client that sends no name is no error: the connection stays with the context it has.
    if (!name || !socket) return SSL_TLSEXT_ERR_OK;
    try {
        return socket->OnServerName(ssl);
    } catch (...) {
        socket->SslCallbackFailed(std::current_exception());
        socket->LeaveCallback();
        // The alert ends the handshake at the client, and the stored exception is thrown on this
        // side once OpenSSL has returned.
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
}

int TCustomSslWSocket::OnServerName(SSL* ssl) {
    inCallback_ = true;
    const std::string name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    sslServerName_ = name;
    TSslContext* ctx = nullptr;
    // The answer if the handler supplies neither a usable context nor a code of its own. A context
    // that has been built turns the answer into OK further down, also when it is the present one.
    std::uint8_t errCode = SSL_TLSEXT_ERR_ALERT_WARNING;
    if (OnSslServerName) OnSslServerName(this, ctx, errCode);
    int result = errCode;
    if (ctx && ctx->SslCtx()) {
        if (ctx != sslContext_) {
            // The SSL object took over the old context's options when it was created, and
            // SSL_set_SSL_CTX does not exchange them. They are cleared while sslContext_ still
            // points to the old context, and the new context's options are added after the switch.
            if (sslContext_ && sslContext_->SslCtx())
                SSL_clear_options(ssl, SSL_CTX_get_options(sslContext_->SslCtx()));
            SetSslContext(ctx);
            SSL_set_SSL_CTX(ssl, ctx->SslCtx());
            SSL_set_options(ssl, SSL_CTX_get_options(ctx->SslCtx()));
            SSL_CTX_set_tlsext_servername_callback(ctx->SslCtx(), &TCustomSslWSocket::ServerNameCallback);
            // ALPN is settled after the name, by the context the connection has then.
            if (OnSslAlpnSelect)
                SSL_CTX_set_alpn_select_cb(ctx->SslCtx(), &TCustomSslWSocket::AlpnSelectCallback, nullptr);
            if (CheckLogOptions(TLogOption::loSslInfo))
                DebugLog(TLogOption::loSslInfo, "SNICB> Switching context server_name \"" + name + "\"");
        }
        result = SSL_TLSEXT_ERR_OK;
    }
    LeaveCallback();
    return result;
}

int TCustomSslWSocket::AlpnSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outLen,
                                          const unsigned char* in, unsigned int inLen, void* /*arg*/) {
    Guard lock(SslCallbackLocks().alpnSelect);
    TCustomSslWSocket* socket = SocketOf(ssl);
    // NOACK means that the handshake goes on with no protocol agreed; it is not a failure.
    if (!socket) return SSL_TLSEXT_ERR_NOACK;
    try {
        return socket->OnAlpnSelect(out, outLen, in, inLen);
    } catch (...) {
        socket->SslCallbackFailed(std::current_exception());
        socket->LeaveCallback();
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
}

int TCustomSslWSocket::OnAlpnSelect(const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                                    unsigned int inLen) {
    inCallback_ = true;
    // OpenSSL has checked the list's form: each name is its length byte and that many bytes.
    std::vector<std::string> offered;
    std::vector<unsigned int> at; // where each name starts in the client's list
    // With the list 02 h2 08 http/1.1, i is 0 and then 3, the names start at 1 and 4, and the walk
    // ends at i = 12. A zero length or a name that would run past the end stops it, so in is never
    // read beyond inLen.
    for (unsigned int i = 0; i < inLen && in[i] != 0 && i + 1 + in[i] <= inLen; i += 1u + in[i]) {
        at.push_back(i + 1);
        offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    std::string chosen;
    if (OnSslAlpnSelect) OnSslAlpnSelect(this, offered, chosen);
    int result = SSL_TLSEXT_ERR_NOACK;
    // The handler's choice counts only if it matches an offered name byte for byte. An empty
    // choice or a name the client did not offer ends in NOACK.
    for (std::size_t k = 0; k < offered.size() && !chosen.empty(); ++k)
        if (offered[k] == chosen) {
            // The answer points into the client's list, which lives as long as the handshake.
            *out = in + at[k];
            *outLen = static_cast<unsigned char>(offered[k].size());
            result = SSL_TLSEXT_ERR_OK;
            break;
        }
    if (CheckLogOptions(TLogOption::loSslInfo))
        DebugLog(TLogOption::loSslInfo, "ALPNCB> offered " + JoinNames(offered) + "; " +
                                            (result == SSL_TLSEXT_ERR_OK ? "chose " + chosen : "chose none"));
    LeaveCallback();
    return result;
}

bool TCustomSslWSocket::SslSvrNewSessionCallback(SSL_SESSION* session, const unsigned char* sessId,
                                                 unsigned idLen) {
    // Without a handler the answer is false, so the session is not added to the internal cache.
    bool addToInternalCache = false;
    if (OnSslSvrNewSession)
        OnSslSvrNewSession(this, session, sessId, static_cast<int>(idLen), addToInternalCache);
    return addToInternalCache;
}

SSL_SESSION* TCustomSslWSocket::SslSvrGetSessionCallback(const unsigned char* sessId, int idLen,
                                                         bool& incRefCount) {
    // Without a handler, or when it finds nothing, null is returned and the client gets a full
    // handshake. incRefCount keeps the caller's value unless the handler changes it.
    SSL_SESSION* session = nullptr;
    if (OnSslSvrGetSession) OnSslSvrGetSession(this, session, sessId, idLen, incRefCount);
    return session;
}

// ------------------------------------------------------------------ reset

void TCustomSslWSocket::ResetSslSession() {
    // Inside a callback the SSL object is in use, and in sslStateInit a new connection is just
    // being set up. LeaveCallback posts a later reset for the first case; for the second, the
    // callers change the state themselves.
    if (inCallback_ || sslState_ == TSslState::sslStateInit) return;
    if (engine_.HasSsl()) LogLine(TLogOption::loSslInfo, " ResetSslSession " + HandleText());
    {
        std::lock_guard lk(*sslSendBuffer_);
        sslSendBuffer_->DeleteAllData();
        sslQueued_ = 0;
    }
    bSslAllSent_ = true;
    // From here the fields return to their idle values even if there was no SSL object, so calling
    // it repeatedly does no harm. The failure reason and the alert text are left alone for the
    // application to read.
    sslVersion_ = "Unknown";
    sslCipher_ = "Unknown";
    sslTotalBits_ = 0;
    sslSecretBits_ = 0;
    sslVersNum_ = 0;
    sslHandshakeErr_ = 0;
    networkError_ = 0;
    handshakeCount_ = 0;
    sslCipherDesc_.clear();
    sslEncryption_.clear();
    sslKeyExchange_.clear();
    sslMessAuth_.clear();
    sslHandshakeRespMsg_.clear();
    sslAlpnProtocol_.clear();
    inHandshake_ = false;
    handshakeDonePending_ = false;
    sslInRenegotiation_ = false;
    sslSupportsSecureRenegotiation_ = false;
    bioWritePending_ = -1;
    stageBegin_ = stageEnd_ = 0;
    recvAllowed_ = recvStarved_ = recvEnded_ = false;
    recvError_ = 0;
    deferredCloseErr_ = 0;
    sslState_ = TSslState::sslStateNone;
    engine_.Free();
}

} // namespace lp
