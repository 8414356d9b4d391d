// The connect and idle timeout layer. With both timeouts 0 (the default) it passes
// everything through. Otherwise a thread timer samples the connection every
// SamplingIntervalMs and reports through OnTimeout a connect that has not completed in
// ConnectTimeoutMs, or a connection without reception or sending for IdleTimeoutMs. The layer
// only reports: closing the socket is the handler's decision.
#pragma once

#include "dispatch/IcsThreadTimer.h"
#include "socket/TCustomSyncWSocket.h"

namespace lp {

enum class TTimeoutReason : std::uint8_t { trConnect = 0, trIdle = 1 };
using TTimeoutEvent = std::function<void(TObject* sender, TTimeoutReason reason)>;

class TCustomTimeoutWSocket : public TCustomSyncWSocket {
public:
    explicit TCustomTimeoutWSocket(TComponent* owner = nullptr);
    ~TCustomTimeoutWSocket() override;

    // Longest time from Connect to the connection, in milliseconds; 0: none. Applies from
    // the next Connect.
    std::uint32_t ConnectTimeoutMs() const { return connectTimeoutMs_; }
    void SetConnectTimeoutMs(std::uint32_t value) { connectTimeoutMs_ = value; }
    // Longest time without reception or sending, in milliseconds; 0: none. Applies from the
    // next Connect or connection.
    std::uint32_t IdleTimeoutMs() const { return idleTimeoutMs_; }
    void SetIdleTimeoutMs(std::uint32_t value) { idleTimeoutMs_ = value; }
    // How often the timeouts are checked, in milliseconds (default 5000); a timeout is
    // reported at the first check after it passed. Values below the thread timers'
    // resolution (100 ms) are raised to it.
    std::uint32_t SamplingIntervalMs() const { return samplingIntervalMs_; }
    void SetSamplingIntervalMs(std::uint32_t value);
    // Passed to the thread timer: its clock thread stays (asleep) when no timing runs.
    bool KeepTimerThreadAlive() const { return keepTimerThreadAlive_; }
    void SetKeepTimerThreadAlive(bool value);
    // Created by the first timing, owned by the socket.
    TIcsThreadTimer* TimeoutTimer() const { return timeoutTimer_; }

    TTimeoutEvent OnTimeout;

    void Connect() override;
    void AttachThread() override;
    void DetachThread() override;

protected:
    void TriggerSessionConnectedSpecial(std::uint16_t errCode) override;
    void TriggerSessionClosed(std::uint16_t errCode) override;
    void DupConnected() override;

    virtual void TriggerTimeout(TTimeoutReason reason);
    void StartTimeoutTimer();
    void StopTimeoutTimer();
    // The timer's handler.
    void TimeoutTick();

private:
    std::uint32_t connectTimeoutMs_ = 0;
    std::uint32_t idleTimeoutMs_ = 0;
    std::uint32_t samplingIntervalMs_ = 5000;
    TIcsThreadTimer* timeoutTimer_ = nullptr; // owned: freed by the destructor
    std::uint32_t timeoutStartTick_ = 0;      // when Connect started the connect timing
    bool timerWasEnabled_ = false;            // saved by DetachThread for AttachThread
    bool keepTimerThreadAlive_ = true;
};

} // namespace lp
