// TSslBaseComponent: the base of the TLS context and of the certificate class. It attaches a
// debug logger, holds one reference on the OpenSSL libraries and raises exceptions that
// carry the OpenSSL error queue.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/IcsLogger.h"
#include "dispatch/IcsUtils.h"

namespace lp {

// Raised by the TLS context.
class ESslContextException : public Exception {
public:
    using Exception::Exception;
};

// Raised by the certificate classes.
class EX509Exception : public Exception {
public:
    using Exception::Exception;
};

// Raised by the TLS layer for OpenSSL failures that belong to no other class.
class EOpenSslError : public Exception {
public:
    using Exception::Exception;
};

// Stands for an exception class: raises that class with the given message.
using TExceptionClass = void (*)(const std::string& msg);
template <class E> void ExceptionClassOf(const std::string& msg) {
    throw E(msg);
}

class TSslBaseComponent : public TComponent {
public:
    explicit TSslBaseComponent(TComponent* owner = nullptr);
    ~TSslBaseComponent() override;

    TIcsLogger* IcsLogger() const { return logClient_.IcsLogger(); }
    // Leaves the old logger's clients and joins the new one's.
    virtual void SetIcsLogger(TIcsLogger* value);
    // Hands the message to the attached logger, if any.
    virtual void DebugLog(TLogOption logOption, std::string_view msg);
    // False without a logger; else whether the option is among the logger's options.
    virtual bool CheckLogOptions(TLogOption logOption);
    // Records ERR_peek_error in LastSslError and raises cls with
    // CR LF, msg, CR LF, error queue text, CR LF (without msg: CR LF, queue text, CR LF).
    // Dump takes the whole queue, else its first entry. Overrides must raise too.
    [[noreturn]] virtual void RaiseLastOpenSslError(TExceptionClass cls, bool dump, const std::string& msg);

    // Takes this instance's single library reference (LoadSsl) when it holds none.
    void InitializeSsl();
    // Gives it back (UnloadSsl) when held.
    void FinalizeSsl();
    bool SslLoaded() const { return sslLoaded_; }
    unsigned long LastSslError() const { return lastSslError_; }

    // The first entry of the OpenSSL error queue as text (120 bytes at most), and with dump
    // every further entry after CR LF; the entries read are removed from the queue.
    static std::string LastOpenSslErrMsg(bool dump);

protected:
    void Notification(TComponent* component, TOperation operation) override;
    void SetLastSslError(unsigned long code) { lastSslError_ = code; }

private:
    TIcsLoggerClient logClient_{this};
    bool sslLoaded_ = false;
    unsigned long lastSslError_ = 0;
};

} // namespace lp
