#include "socket/TCustomThrottledWSocket.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace lp {

namespace ws = winsock;

TCustomThrottledWSocket::TCustomThrottledWSocket(TComponent* owner) : TCustomTimeoutWSocket(owner) {}

TCustomThrottledWSocket::~TCustomThrottledWSocket() {
    delete bandwidthTimer_;
    bandwidthTimer_ = nullptr;
}

void TCustomThrottledWSocket::SetBandwidthLimit(std::uint32_t value) {
    if (value == bandwidthLimit_) return;
    bandwidthLimit_ = value;
    if (value == 0)
        StopThrottling();
    else if (!throttling_ && state_ == TSocketState::wsConnected && hSocket_ != INVALID_SOCKET)
        StartThrottling();
}

void TCustomThrottledWSocket::SetBandwidthSampling(std::uint32_t value) {
    bandwidthSampling_ = std::max(value, MinBandwidthSampling);
}

std::uint64_t TCustomThrottledWSocket::BandwidthCap() const {
    if (bandwidthLimit_ == 0) return 0;
    return std::max<std::uint64_t>(1, std::uint64_t{bandwidthLimit_} * bandwidthSampling_ / 1000);
}

void TCustomThrottledWSocket::LogBandwidth(const char* text) const {
    if (CheckLogOptions(TLogOption::loWsockInfo)) DebugLog(TLogOption::loWsockInfo, Identity() + text);
}

// ------------------------------------------------------------------ periods

void TCustomThrottledWSocket::StartThrottling() {
    if (!bandwidthTimer_) {
        WindowHandle(); // the timer posts to the socket's window
        bandwidthTimer_ = new TIcsThreadTimer(this);
        bandwidthTimer_->SetEnabled(false);
        bandwidthTimer_->SetOnTimer([this](TObject*) { BandwidthTick(); });
    }
    periodRcvd_ = 0;
    periodSent_ = 0;
    periodStart_ = GetTickCount();
    rcvPaused_ = false;
    sndPaused_ = false;
    pausedByThrottle_ = false;
    if (bandwidthTimer_->Interval() != BandwidthTickInterval) bandwidthTimer_->SetInterval(BandwidthTickInterval);
    // Re-enabling starts a fresh period: the first one counts from the connection.
    bandwidthTimer_->SetEnabled(false);
    bandwidthTimer_->SetEnabled(true);
    if (!throttling_) {
        throttling_ = true;
        LogBandwidth(" Bandwidth ON ");
    }
}

void TCustomThrottledWSocket::StopThrottling() {
    if (bandwidthTimer_ && bandwidthTimer_->Enabled()) bandwidthTimer_->SetEnabled(false);
    bandwidthTimerWasEnabled_ = false;
    if (!throttling_) return;
    throttling_ = false;
    const bool resumeReception = rcvPaused_ && pausedByThrottle_;
    const bool resumeSending = sndPaused_;
    rcvPaused_ = false;
    sndPaused_ = false;
    pausedByThrottle_ = false;
    periodRcvd_ = 0;
    periodSent_ = 0;
    LogBandwidth(" Bandwidth OFF ");
    // Limit removed on an open connection: whatever was held back goes on at once.
    if (hSocket_ == INVALID_SOCKET || state_ != TSocketState::wsConnected) return;
    if (resumeReception && paused_) Resume();
    if (resumeSending)
        PostMessageA(WindowHandle(), msgAsyncSelect_, static_cast<WPARAM>(hSocket_), ws::FD_WRITE);
}

void TCustomThrottledWSocket::BandwidthTick() {
    if (!throttling_ || hSocket_ == INVALID_SOCKET) {
        if (bandwidthTimer_) bandwidthTimer_->SetEnabled(false);
        return;
    }
    // Periods follow one another on a fixed schedule from the connection: a tick handled late
    // (a busy thread, the timer's granularity) shortens the period after it rather than
    // stretching the schedule, so the rate over a transfer is the limit.
    const DWORD elapsed = TickDiff(periodStart_, GetTickCount());
    if (elapsed < bandwidthSampling_) return;
    periodStart_ += elapsed / bandwidthSampling_ * bandwidthSampling_;
    periodRcvd_ = 0;
    periodSent_ = 0;
    const bool resumeReception = rcvPaused_;
    const bool resumeSending = sndPaused_;
    if (!resumeReception && !resumeSending) return;
    rcvPaused_ = false;
    sndPaused_ = false;
    LogBandwidth(" Bandwidth Resume ");
    if (resumeReception && pausedByThrottle_ && paused_) {
        pausedByThrottle_ = false;
        // Registering again makes the system report what waits (and a close); the TLS layer
        // also offers what it has decrypted already.
        Resume();
    }
    pausedByThrottle_ = false;
    // The bytes held back are sent as on the system's FD_WRITE; its OnDataSent follows
    // once they are all gone.
    if (resumeSending && hSocket_ != INVALID_SOCKET)
        PostMessageA(WindowHandle(), msgAsyncSelect_, static_cast<WPARAM>(hSocket_), ws::FD_WRITE);
}

// ------------------------------------------------------------------ receiving

void TCustomThrottledWSocket::PauseReceive() {
    if (!rcvPaused_) {
        rcvPaused_ = true;
        LogBandwidth(" Bandwidth Paused on receive ");
    }
    // Paused by someone else already: that pause is theirs to end.
    if (!paused_ && hSocket_ != INVALID_SOCKET) {
        Pause();
        pausedByThrottle_ = true;
    }
}

void TCustomThrottledWSocket::CountReceived(int n) {
    if (n <= 0) return;
    periodRcvd_ += static_cast<std::uint64_t>(n);
    if (periodRcvd_ >= BandwidthCap()) PauseReceive();
}

int TCustomThrottledWSocket::Receive(void* buffer, int bufferSize) {
    if (!throttling_ || bufferSize <= 0) return TCustomTimeoutWSocket::Receive(buffer, bufferSize);
    if (!ReadsFromBelow()) {
        // Bytes the line layer holds were taken from below without a read of the
        // application: they count now, and are never refused (its delivery loop relies on
        // the reader taking them).
        const int n = TCustomTimeoutWSocket::Receive(buffer, bufferSize);
        CountReceived(n);
        return n;
    }
    const std::uint64_t cap = BandwidthCap();
    if (rcvPaused_ || periodRcvd_ >= cap) {
        // A notification that was already on its way (or the TLS layer's own read event)
        // brings the reader here: nothing more this period. Make sure the socket stays
        // paused, so that the receive loop ends rather than offering the bytes again.
        PauseReceive();
        WSocket_WSASetLastError(ws::WSAEWOULDBLOCK);
        lastError_ = ws::WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    const std::uint64_t room = cap - periodRcvd_;
    const int size = room < static_cast<std::uint64_t>(bufferSize) ? static_cast<int>(room) : bufferSize;
    const int n = TCustomTimeoutWSocket::Receive(buffer, size);
    CountReceived(n);
    return n;
}

void TCustomThrottledWSocket::Do_FD_CLOSE(TMessage& msg) {
    // The TLS layer reads on its own after the close and offers its data through the pump,
    // which the pause holds and the resume restarts.
    if (throttling_ && !SslRunning() && hSocket_ != INVALID_SOCKET && state_ == TSocketState::wsConnected) {
        if (!rcvPaused_) ASyncReceive(0, componentOptions_ - TWSocketOption::wsoNoReceiveLoop);
        if (rcvPaused_ && pausedByThrottle_ && hSocket_ != INVALID_SOCKET) {
            ws::u_long waiting = 0;
            if (WSocket_ioctlsocket(hSocket_, FIONREAD, &waiting) == 0 && waiting > 0) return;
        }
    }
    TCustomTimeoutWSocket::Do_FD_CLOSE(msg);
}

// ------------------------------------------------------------------ sending

int TCustomThrottledWSocket::RealSend(const void* data, int len) {
    if (!throttling_ || len <= 0 || protoType_ != SOCK_STREAM) return TCustomTimeoutWSocket::RealSend(data, len);
    const std::uint64_t cap = BandwidthCap();
    if (sndPaused_ || periodSent_ >= cap) {
        sndPaused_ = true;
        // As if the system's buffer were full: the bytes stay queued, and the next period
        // sends them. (0 would read as a closed connection to the TLS layer.)
        WSocket_WSASetLastError(ws::WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    const std::uint64_t room = cap - periodSent_;
    const int size = room < static_cast<std::uint64_t>(len) ? static_cast<int>(room) : len;
    const int n = TCustomTimeoutWSocket::RealSend(data, size);
    if (n > 0) {
        periodSent_ += static_cast<std::uint64_t>(n);
        if (periodSent_ >= cap) {
            sndPaused_ = true;
            LogBandwidth(" Bandwidth Paused on send ");
        }
    }
    return n;
}

// ------------------------------------------------------------------ connection

void TCustomThrottledWSocket::TriggerSessionConnectedSpecial(std::uint16_t errCode) {
    if (errCode == 0 && bandwidthLimit_ > 0)
        StartThrottling();
    else
        StopThrottling();
    TCustomTimeoutWSocket::TriggerSessionConnectedSpecial(errCode);
}

void TCustomThrottledWSocket::TriggerSessionClosed(std::uint16_t errCode) {
    StopThrottling();
    TCustomTimeoutWSocket::TriggerSessionClosed(errCode);
}

void TCustomThrottledWSocket::DupConnected() {
    if (bandwidthLimit_ > 0)
        StartThrottling();
    else
        StopThrottling();
    TCustomTimeoutWSocket::DupConnected();
}

void TCustomThrottledWSocket::AssignDefaultValue() {
    // Every close ends here, also those that fire no OnSessionClosed (destruction).
    StopThrottling();
    TCustomTimeoutWSocket::AssignDefaultValue();
}

// ------------------------------------------------------------------ threads

void TCustomThrottledWSocket::DetachThread() {
    if (bandwidthTimer_ && GetCurrentThreadId() == OwningThread()) {
        bandwidthTimerWasEnabled_ = bandwidthTimer_->Enabled();
        bandwidthTimer_->SetEnabled(false);
    }
    TCustomTimeoutWSocket::DetachThread();
}

void TCustomThrottledWSocket::AttachThread() {
    TCustomTimeoutWSocket::AttachThread();
    if (bandwidthTimer_ && bandwidthTimerWasEnabled_ && throttling_) bandwidthTimer_->SetEnabled(true);
    bandwidthTimerWasEnabled_ = false;
}

} // namespace lp
