// The end of a TLS connection: a graceful close sends close_notify before the TCP send side
// is shut, decrypted data still waiting is delivered first, the peer's close_notify is
// answered with ours, and a close event that finds the handshake unfinished reports it as a
// failed handshake before OnSessionClosed. An abort sends nothing.
#include <sys/ioctl.h>

#include <mutex>

#include "socket/TCustomSslWSocket.h"

namespace lp {

namespace ws = winsock;

namespace {

std::uint16_t NotifyError(const TMessage& msg) {
    return static_cast<std::uint16_t>((msg.LParam >> 16) & 0xFFFF);
}

} // namespace

void TCustomSslWSocket::LogCloseCalled() {
    if (closeCalled_) return;
    closeCalled_ = true;
    LogLine(TLogOption::loSslInfo, " *CloseCalled " + HandleText());
}

void TCustomSslWSocket::Close() {
    LogCloseCalled();
    // Decrypted data still waiting is delivered first; the pump posts the close once it is read.
    if (SslRunning() && engine_.HandshakeComplete() && engine_.PlainPending() > 0) {
        TriggerEvents();
        return;
    }
    TCustomSocksWSocket::Close();
}

void TCustomSslWSocket::InternalClose(bool bShut, std::uint16_t error) {
    if (!SslRunning()) {
        TCustomSocksWSocket::InternalClose(bShut, error);
        return;
    }
    LogLine(TLogOption::loSslInfo, " SslInternalClose " + HandleText());
    if (hSocket_ == INVALID_SOCKET) {
        if (state_ != TSocketState::wsClosed) {
            ChangeState(TSocketState::wsClosed);
            AssignDefaultValue();
        }
        return;
    }
    if (state_ == TSocketState::wsClosed) return;
    if (!bShut) {
        TCustomSocksWSocket::InternalClose(false, error);
        return;
    }
    if (Destroying() || shutDownState_ != TSslShutDownState::sdNone) {
        if (shutDownState_ == TSslShutDownState::sdNone) TCustomSocksWSocket::Shutdown(ws::SD_SEND);
        TCustomSocksWSocket::InternalClose(false, error);
        return;
    }
    Shutdown(ws::SD_SEND);
}

void TCustomSslWSocket::Shutdown(int how) {
    if (hSocket_ != INVALID_SOCKET && SslRunning()) {
        LogLine(TLogOption::loSslInfo,
                " TCustomSslWSocket.ShutDown " + std::to_string(how) + " " + HandleText());
        shutDownHow_ = how;
        SslInternalShutdown(how);
        return;
    }
    TCustomSocksWSocket::Shutdown(how);
}

void TCustomSslWSocket::SslInternalShutdown(int how) {
    if (hSocket_ == INVALID_SOCKET || !SslRunning() || sslState_ == TSslState::sslStateShutDown) return;
    LogLine(TLogOption::loSslInfo, " SslInternalShutdown " + HandleText());
    if (shutDownState_ != TSslShutDownState::sdNone) {
        if (!SslShutdownCompleted(how)) {
            TriggerEvents();
            SetSslLastError(ws::WSAEWOULDBLOCK);
        }
        return;
    }
    shutDownState_ = TSslShutDownState::sdStarted;
    SSL* ssl = engine_.Ssl();
    // Also after the peer's close_notify: SSL_shutdown then writes ours (and reports the
    // shutdown complete), which is what answering the peer means.
    const int r = SSL_shutdown(ssl);
    RaiseCallbackFailure();
    if (r < 0) {
        const int e = SSL_get_error(ssl, -1);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || !SslShutdownCompleted(how)) {
            TriggerEvents();
            SetSslLastError(ws::WSAEWOULDBLOCK);
        }
        return;
    }
    if (r == 0) {
        sslState_ = TSslState::sslStateShuttingDown;
        SSL_shutdown(ssl);
        RaiseCallbackFailure();
    }
    if (!SslShutdownCompleted(how)) {
        mayFdWrite_ = true;
        TriggerEvents();
        SetSslLastError(ws::WSAEWOULDBLOCK);
    }
}

void TCustomSslWSocket::ReadAndDiscardPlaintext() {
    char buf[1024];
    while (engine_.Read(TSslBioEnd::SslBio, buf, sizeof buf) > 0) {
    }
}

bool TCustomSslWSocket::SslShutdownCompleted(int how) {
    if (SslActive()) {
        if (networkError_ == 0 && (shutDownState_ == TSslShutDownState::sdNone || !allSent_)) return false;
        ReadAndDiscardPlaintext();
        const bool done = engine_.OutputPending() < 1 || networkError_ != 0;
        LogLine(TLogOption::loSslInfo,
                std::string(" SslShutdownCompleted *") + (done ? "1" : "0") + "* " + HandleText());
        if (done && shutDownState_ < TSslShutDownState::sdComplete) {
            shutDownState_ = TSslShutDownState::sdComplete;
            sslState_ = TSslState::sslStateShutDown;
            TriggerSslShutDownComplete(networkError_);
            TCustomSocksWSocket::Shutdown(shutDownHow_);
            TriggerEvent(TSslEvent::sslFdClose, 0);
        }
        return done;
    }
    if (shutDownState_ < TSslShutDownState::sdComplete) {
        shutDownState_ = TSslShutDownState::sdComplete;
        if (engine_.HasSsl()) ResetSslSession();
        TriggerSslShutDownComplete(networkError_);
        if (state_ != TSocketState::wsClosed) {
            TCustomSocksWSocket::Shutdown(how);
            TCustomSocksWSocket::InternalClose(false, 0);
        }
    }
    return true;
}

void TCustomSslWSocket::TriggerSslShutDownComplete(int errCode) {
    LogLine(TLogOption::loSslInfo,
            " TriggerSslShutDownComplete(" + std::to_string(errCode) + ") " + HandleText());
    if (OnSslShutDownComplete) OnSslShutDownComplete(this, false, errCode);
}

void TCustomSslWSocket::InternalAbort(std::uint16_t errCode) {
    sslEnable_ = false;
    ResetSslSession();
    TCustomSocksWSocket::InternalAbort(errCode);
}

void TCustomSslWSocket::Do_FD_CONNECT(TMessage& msg) {
    closeCalled_ = false;
    shutDownState_ = TSslShutDownState::sdNone;
    fdCloseSeen_ = false;
    systemReadUnanswered_ = false;
    sslHandshakeFailReason_.clear(); // a new connection has failed nothing yet
    TCustomSocksWSocket::Do_FD_CONNECT(msg);
}

void TCustomSslWSocket::Do_FD_ACCEPT(TMessage& msg) {
    LogLine(TLogOption::loSslInfo, " Do_FD_ACCEPT " + HandleText());
    TCustomSocksWSocket::Do_FD_ACCEPT(msg);
}

void TCustomSslWSocket::Listen() {
    TCustomSocksWSocket::Listen();
    LogLine(TLogOption::loSslInfo, " Listening");
}

void TCustomSslWSocket::AssignDefaultValue() {
    ResetSslSession();
    TCustomSocksWSocket::AssignDefaultValue();
}

void TCustomSslWSocket::Do_FD_CLOSE(TMessage& msg) {
    if (!SslRunning()) {
        TCustomSocksWSocket::Do_FD_CLOSE(msg);
        return;
    }
    std::uint16_t errCode = NotifyError(msg);
    LogLine(TLogOption::loSslInfo,
            " TCustomSslWSocket.Do_FD_CLOSE error #" + std::to_string(errCode) + " " + HandleText());
    if (state_ == TSocketState::wsConnecting || hSocket_ == INVALID_SOCKET) return;
    // The system reports the peer's close once; from then on the pump reads on its own.
    if (msg.Msg == msgAsyncSelect_) fdCloseSeen_ = true;
    const bool ok = engine_.HandshakeComplete();
    LogCloseCalled();
    // Nothing is written any more (SslTryToSend stops at CloseCalled).
    EndBioWritePending();
    if (networkError_ == 0) {
        if (ok && engine_.PlainPending() > 0) {
            TriggerEvents(); // the application reads first
            return;
        }
        ws::u_long waiting = 0;
        if (WSocket_ioctlsocket(hSocket_, FIONREAD, &waiting) == SOCKET_ERROR) {
            lastError_ = WSocket_WSAGetLastError();
            if (lastError_ <= 10000 || lastError_ == ws::WSAEWOULDBLOCK || lastError_ == ws::WSAENOTCONN)
                lastError_ = 0;
        } else {
            lastError_ = 0;
        }
        LogLine(TLogOption::loSslInfo, " Socket data pending: " + std::to_string(waiting) +
                                           " Err: " + std::to_string(lastError_) + " " + HandleText());
        // Records read ahead and not yet taken count as waiting bytes, unless the peer's end
        // came after them (what is left then is no whole record).
        const bool buffered = stageEnd_ > stageBegin_ || (engine_.InputBuffered() && !recvEnded_);
        if ((waiting > 0 || buffered) && lastError_ == 0) {
            // The bytes are read first; the read that finds the end posts the close again,
            // with the error the system gave now (a reset is not reported twice).
            if (errCode != 0) deferredCloseErr_ = errCode;
            if (TriggerEvent(TSslEvent::sslFdRead, 0)) mayFdRead_ = false;
            return;
        }
        if (lastError_ > 10000) networkError_ = lastError_;
        if (ok && shutDownState_ < TSslShutDownState::sdComplete) {
            SslInternalShutdown(ws::SD_SEND);
            return;
        }
    }

    // Final close.
    if (networkError_ > 0 && errCode == 0) errCode = static_cast<std::uint16_t>(networkError_);
    if (errCode == 0) errCode = deferredCloseErr_;
    deferredCloseErr_ = 0;
    if (ok && handshakeDonePending_ && !Destroying()) {
        // The handshake completed in the read that then failed: it is reported before the close.
        handshakeDonePending_ = false;
        TriggerSslHandshakeDone(0);
    }
    if (!ok && !Destroying()) {
        handshakeCloseErr_ = errCode;
        TriggerSslHandshakeDone(1); // the connection ended before the handshake completed
        handshakeCloseErr_ = 0;
        if (state_ == TSocketState::wsConnected && shutDownState_ < TSslShutDownState::sdComplete &&
            errCode == 0)
            TCustomSocksWSocket::Shutdown(ws::SD_SEND);
    }
    LogLine(TLogOption::loSslInfo,
            std::string(" FCloseInvoked=") + (closeInvoked_ ? "1" : "0") + " " + HandleText());
    if (hSocket_ != INVALID_SOCKET && !closeInvoked_ && !Destroying()) {
        closeInvoked_ = true;
        TriggerSessionClosed(errCode);
    }
    sslEnable_ = false;
    ResetSslSession();
    if (state_ != TSocketState::wsClosed) TCustomSocksWSocket::InternalClose(false, errCode);
}

} // namespace lp
