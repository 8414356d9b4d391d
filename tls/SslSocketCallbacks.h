// What the TLS context's OpenSSL callbacks need from the socket of a connection. tls/ knows
// nothing of sockets: the TLS socket implements this interface and stores itself in slot 0
// of its connection's ex-data with SslSetCallbackTarget; the callbacks find it there.
#pragma once

#include <openssl/ssl.h>

#include <exception>
#include <string>

#include "dispatch/IcsLogger.h"

namespace lp {

class ISslSocketCallbacks {
public:
    // Set while an OpenSSL callback for this socket runs (the socket defers resets meanwhile).
    virtual void SetInSslCallback(bool value) = 0;
    // The socket's own logging, so the callbacks' lines carry its identity and logger.
    virtual bool SslCheckLogOptions(TLogOption logOption) = 0;
    virtual void SslDebugLog(TLogOption logOption, std::string_view msg) = 0;
    // The work of the peer verification callback that the context installs; returns the verdict
    // (1 accepts the certificate). Called under the verify-peer callback lock.
    virtual int SslPeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx) = 0;
    // Server side: fires OnSslSvrNewSession; returns the handler's AddToInternalCache.
    virtual bool SslSvrNewSessionCallback(SSL_SESSION* session, const unsigned char* sessId,
                                          unsigned idLen) = 0;
    // Server side: fires OnSslSvrGetSession; returns the handler's session (or none).
    virtual SSL_SESSION* SslSvrGetSessionCallback(const unsigned char* sessId, int idLen,
                                                  bool& incRefCount) = 0;
    // An exception that must not unwind through OpenSSL's frames; the socket raises it again
    // once the OpenSSL call in progress has returned.
    virtual void SslCallbackFailed(std::exception_ptr e) = 0;

protected:
    ~ISslSocketCallbacks() = default;
};

// Stores target in slot 0 of the connection's ex-data; false when OpenSSL refuses.
inline bool SslSetCallbackTarget(SSL* ssl, ISslSocketCallbacks* target) {
    return SSL_set_ex_data(ssl, 0, target) == 1;
}
// The socket stored in the connection, or none.
inline ISslSocketCallbacks* SslCallbackTarget(const SSL* ssl) {
    return ssl ? static_cast<ISslSocketCallbacks*>(SSL_get_ex_data(ssl, 0)) : nullptr;
}

} // namespace lp
