// The layer of the synchronous wait operations; it adds operations only and overrides nothing.
#pragma once

#include "socket/TCustomLineWSocket.h"

namespace lp {

class TCustomSyncWSocket : public TCustomLineWSocket {
public:
    explicit TCustomSyncWSocket(TComponent* owner = nullptr);
};

} // namespace lp
