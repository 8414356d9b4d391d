/*
 * Ties a component to the OpenSSL libraries and to a logger. A flag per instance makes repeated
 * InitializeSsl and FinalizeSsl calls harmless, so one object holds at most one library reference.
 * Errors are turned into exceptions by draining OpenSSL's per-thread error queue into text.
 */
#include "tls/SslBaseComponent.h"

#include <openssl/err.h>

#include "tls/IcsSSLEAY.h"

namespace lp {

TSslBaseComponent::TSslBaseComponent(TComponent* owner) : TComponent(owner) {}

TSslBaseComponent::~TSslBaseComponent() {
    FinalizeSsl();
    TSslBaseComponent::SetIcsLogger(nullptr);
}

void TSslBaseComponent::SetIcsLogger(TIcsLogger* value) {
    logClient_.SetIcsLogger(value);
}

void TSslBaseComponent::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    logClient_.Notification(component, operation);
}

void TSslBaseComponent::DebugLog(TLogOption logOption, std::string_view msg) {
    logClient_.DebugLog(logOption, msg);
}

bool TSslBaseComponent::CheckLogOptions(TLogOption logOption) {
    return logClient_.CheckLogOptions(logOption);
}

void TSslBaseComponent::InitializeSsl() {
    if (sslLoaded_) return;
    LoadSsl();
    // Set only after LoadSsl succeeds, so a failed load leaves nothing for FinalizeSsl to give
    // back.
    sslLoaded_ = true;
}

void TSslBaseComponent::FinalizeSsl() {
    if (!sslLoaded_) return;
    sslLoaded_ = false;
    UnloadSsl();
}

std::string TSslBaseComponent::LastOpenSslErrMsg(bool dump) {
    char buf[120];
    unsigned long code = ERR_get_error();
    ERR_error_string_n(code, buf, sizeof buf);
    std::string text = buf;
    if (dump) {
        while ((code = ERR_get_error()) != 0) {
            ERR_error_string_n(code, buf, sizeof buf);
            text += "\r\n";
            text += buf;
        }
    }
    return text;
}

void TSslBaseComponent::RaiseLastOpenSslError(TExceptionClass cls, bool dump, const std::string& msg) {
    // Peeked first, because LastOpenSslErrMsg removes the entries it reads and the code would be
    // gone afterwards.
    lastSslError_ = ERR_peek_error();
    const std::string queue = LastOpenSslErrMsg(dump);
    cls(msg.empty() ? "\r\n" + queue + "\r\n" : "\r\n" + msg + "\r\n" + queue + "\r\n");
    // cls always raises; this keeps the promise of [[noreturn]] should it ever not.
    throw Exception(msg);
}

} // namespace lp
