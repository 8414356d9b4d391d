// The bandwidth throttling layer. With a limit of 0 (the default) it passes everything
// through and keeps its timer off. With a limit, the connection's time is cut into sampling
// periods on a fixed schedule from the connection (a thread timer looks every 100 ms whether
// a period has ended); in each period at most limit * period / 1000 bytes are received
// (counted where the application reads: Receive) and at most as many sent (counted where
// the bytes go to the system: RealSend). A direction that reached its cap is paused until
// the next period: reception by pausing the socket's notifications, sending by keeping the
// bytes in the send buffer chain as if the system's buffer were full.
#pragma once

#include "dispatch/IcsThreadTimer.h"
#include "socket/TCustomTimeoutWSocket.h"

namespace lp {

class TCustomThrottledWSocket : public TCustomTimeoutWSocket {
public:
    // The smallest sampling period, in milliseconds.
    static constexpr std::uint32_t MinBandwidthSampling = 500;
    // How often the timer looks whether a period has ended, in milliseconds.
    static constexpr std::uint32_t BandwidthTickInterval = 100;

    explicit TCustomThrottledWSocket(TComponent* owner = nullptr);
    ~TCustomThrottledWSocket() override;

    // Bytes per second in each direction; 0: no limit. A change applies at once to a
    // connected socket.
    std::uint32_t BandwidthLimit() const { return bandwidthLimit_; }
    void SetBandwidthLimit(std::uint32_t value);
    // Sampling period in milliseconds (default 1000); smaller values become 500.
    std::uint32_t BandwidthSampling() const { return bandwidthSampling_; }
    void SetBandwidthSampling(std::uint32_t value);

    // The bytes one period allows in each direction (at least 1); 0 without a limit.
    std::uint64_t BandwidthCap() const;
    // Throttling runs on this connection (a limit was set when it connected, or since).
    bool Throttling() const { return throttling_; }
    bool ReceivePaused() const { return rcvPaused_; }
    bool SendPaused() const { return sndPaused_; }
    // Bytes received and sent in the current period.
    std::uint64_t PeriodReceived() const { return periodRcvd_; }
    std::uint64_t PeriodSent() const { return periodSent_; }
    // Created by the first throttled connection, owned by the socket.
    TIcsThreadTimer* BandwidthTimer() const { return bandwidthTimer_; }

    // While reception is paused, a read that would take new bytes from the system (or from
    // the TLS layer) is refused with WSAEWOULDBLOCK; bytes the line layer already holds are
    // still served. Otherwise a read is cut to what the period still allows.
    int Receive(void* buffer, int bufferSize) override;
    void AttachThread() override;
    void DetachThread() override;

protected:
    int RealSend(const void* data, int len) override;
    void TriggerSessionConnectedSpecial(std::uint16_t errCode) override;
    void TriggerSessionClosed(std::uint16_t errCode) override;
    void DupConnected() override;
    // A close reported while reception is paused with bytes still waiting is left for the
    // resume, which reports it again, so that no received byte is lost to the throttle.
    void Do_FD_CLOSE(TMessage& msg) override;
    void AssignDefaultValue() override;

    void StartThrottling();
    void StopThrottling();
    // The timer's handler: a new period begins once the current one has run its time.
    void BandwidthTick();

private:
    void CountReceived(int n);
    void PauseReceive();
    void LogBandwidth(const char* text) const;

    std::uint32_t bandwidthLimit_ = 0;
    std::uint32_t bandwidthSampling_ = 1000;
    TIcsThreadTimer* bandwidthTimer_ = nullptr; // owned: freed by the destructor
    bool throttling_ = false;
    std::uint64_t periodRcvd_ = 0;
    std::uint64_t periodSent_ = 0;
    DWORD periodStart_ = 0; // when the current period began (GetTickCount)
    bool rcvPaused_ = false;
    bool sndPaused_ = false;
    bool pausedByThrottle_ = false;       // the socket's Pause was ours: the tick resumes it
    bool bandwidthTimerWasEnabled_ = false; // saved by DetachThread for AttachThread
};

} // namespace lp
