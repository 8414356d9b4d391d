#include "socket/TCustomThrottledWSocket.h"

namespace lp {

TCustomThrottledWSocket::TCustomThrottledWSocket(TComponent* owner) : TCustomTimeoutWSocket(owner) {}

} // namespace lp
