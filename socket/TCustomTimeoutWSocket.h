// The connect and idle timeout layer. With both timeouts 0, which is all it does so far, it passes everything
// through.
#pragma once

#include "socket/TCustomSyncWSocket.h"

namespace lp {

class TCustomTimeoutWSocket : public TCustomSyncWSocket {
public:
    explicit TCustomTimeoutWSocket(TComponent* owner = nullptr);
};

} // namespace lp
