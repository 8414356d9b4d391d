/*
 * Times a connect, and then the silence on the connection, with one thread timer that is created
 * on first use and kept until destruction. Connect starts it, the connected and closed hooks
 * restart or stop it, and TimeoutTick compares the tick count with either the start of the connect
 * or the counter's last activity. A report stops the timer first, so it is not repeated at the
 * next sampling. The connection hooks set the timer before they call the base class, whose event
 * handlers may close the socket again.
 */
#include "socket/TCustomTimeoutWSocket.h"

#include <algorithm>

namespace lp {

TCustomTimeoutWSocket::TCustomTimeoutWSocket(TComponent* owner) : TCustomSyncWSocket(owner) {}

TCustomTimeoutWSocket::~TCustomTimeoutWSocket() {
    delete timeoutTimer_;
    timeoutTimer_ = nullptr;
}

void TCustomTimeoutWSocket::SetSamplingIntervalMs(std::uint32_t value) {
    samplingIntervalMs_ = std::max<std::uint32_t>(value, TIcsClockPool::MinResolution);
}

void TCustomTimeoutWSocket::SetKeepTimerThreadAlive(bool value) {
    keepTimerThreadAlive_ = value;
    if (timeoutTimer_) timeoutTimer_->SetKeepClockRunning(value);
}

void TCustomTimeoutWSocket::TriggerTimeout(TTimeoutReason reason) {
    if (OnTimeout) OnTimeout(this, reason);
}

void TCustomTimeoutWSocket::StartTimeoutTimer() {
    if (!timeoutTimer_) {
        WindowHandle(); // the timer posts to the socket's window
        timeoutTimer_ = new TIcsThreadTimer(this);
        timeoutTimer_->SetEnabled(false);
        timeoutTimer_->SetKeepClockRunning(keepTimerThreadAlive_);
        timeoutTimer_->SetOnTimer([this](TObject*) { TimeoutTick(); });
    }
    // The counter must exist before the base class handles the connection, because SetConnected is
    // called on an existing counter only. Without one, TimeoutTick takes the present as the last
    // activity and sees no idle time.
    if (!counter_) CreateCounter();
    // Idle time counts from now, also for a counter that was just created with all its
    // ticks at 0 (which would read as idle since the clock began).
    if (counter_) counter_->LastSendTick = GetTickCount();
    if (timeoutTimer_->Interval() != samplingIntervalMs_) timeoutTimer_->SetInterval(samplingIntervalMs_);
    timeoutTimer_->SetEnabled(true);
}

void TCustomTimeoutWSocket::StopTimeoutTimer() {
    if (timeoutTimer_ && timeoutTimer_->Enabled()) timeoutTimer_->SetEnabled(false);
}

// The connect limit applies until the state is wsConnected; when it is 0, the idle limit covers
// the connecting phase too. The comparison is strict and made on ticks only: with a limit of 7000
// and sampling every 5000 ms, the tick at 5000 passes and the one near 10000 reports.
void TCustomTimeoutWSocket::TimeoutTick() {
    const std::uint32_t now = GetTickCount();
    if (connectTimeoutMs_ > 0 && state_ != TSocketState::wsConnected) {
        if (TickDiff(timeoutStartTick_, now) > connectTimeoutMs_) {
            StopTimeoutTimer();
            TriggerTimeout(TTimeoutReason::trConnect);
        }
    } else if (idleTimeoutMs_ > 0) {
        const std::uint32_t alive = counter_ ? counter_->LastAliveTick() : now;
        if (TickDiff(alive, now) > idleTimeoutMs_) {
            StopTimeoutTimer();
            TriggerTimeout(TTimeoutReason::trIdle);
        }
    } else {
        StopTimeoutTimer();
    }
}

void TCustomTimeoutWSocket::Connect() {
    if (connectTimeoutMs_ > 0) {
        StartTimeoutTimer();
        timeoutStartTick_ = GetTickCount();
    } else if (idleTimeoutMs_ > 0) {
        StartTimeoutTimer();
    }
    try {
        TCustomSyncWSocket::Connect();
    } catch (...) {
        StopTimeoutTimer();
        throw;
    }
    // A Connect refused on the spot (reported through OnError) has nothing to time.
    if (state_ == TSocketState::wsClosed) StopTimeoutTimer();
}

void TCustomTimeoutWSocket::TriggerSessionConnectedSpecial(std::uint16_t errCode) {
    if (errCode != 0 || idleTimeoutMs_ == 0)
        StopTimeoutTimer();
    else
        StartTimeoutTimer(); // the idle timing begins
    TCustomSyncWSocket::TriggerSessionConnectedSpecial(errCode);
}

void TCustomTimeoutWSocket::TriggerSessionClosed(std::uint16_t errCode) {
    StopTimeoutTimer();
    TCustomSyncWSocket::TriggerSessionClosed(errCode);
}

void TCustomTimeoutWSocket::DupConnected() {
    if (idleTimeoutMs_ > 0)
        StartTimeoutTimer();
    else
        StopTimeoutTimer();
    TCustomSyncWSocket::DupConnected();
}

void TCustomTimeoutWSocket::DetachThread() {
    // A call from another thread leaves the timer and the saved flag alone.
    if (timeoutTimer_ && GetCurrentThreadId() == OwningThread()) {
        timerWasEnabled_ = timeoutTimer_->Enabled();
        StopTimeoutTimer();
    }
    TCustomSyncWSocket::DetachThread();
}

void TCustomTimeoutWSocket::AttachThread() {
    TCustomSyncWSocket::AttachThread();
    if (timeoutTimer_ && timerWasEnabled_) timeoutTimer_->SetEnabled(true);
}

} // namespace lp
