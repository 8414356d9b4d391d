// The bandwidth throttling layer. With a limit of 0, the only setting this system uses, it
// passes everything through.
#pragma once

#include "socket/TCustomTimeoutWSocket.h"

namespace lp {

class TCustomThrottledWSocket : public TCustomTimeoutWSocket {
public:
    explicit TCustomThrottledWSocket(TComponent* owner = nullptr);

    // Bytes per second in each direction; 0: no limit.
    std::uint32_t BandwidthLimit() const { return bandwidthLimit_; }
    void SetBandwidthLimit(std::uint32_t value) { bandwidthLimit_ = value; }
    // Sampling period in milliseconds, at least 500.
    std::uint32_t BandwidthSampling() const { return bandwidthSampling_; }
    void SetBandwidthSampling(std::uint32_t value) { bandwidthSampling_ = value < 500 ? 500 : value; }

protected:
    std::uint32_t bandwidthLimit_ = 0;
    std::uint32_t bandwidthSampling_ = 1000;
};

} // namespace lp
