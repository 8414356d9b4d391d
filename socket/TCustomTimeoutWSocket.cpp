#include "socket/TCustomTimeoutWSocket.h"

namespace lp {

TCustomTimeoutWSocket::TCustomTimeoutWSocket(TComponent* owner) : TCustomSyncWSocket(owner) {}

} // namespace lp
