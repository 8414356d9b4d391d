#include "socket/TCustomSyncWSocket.h"

namespace lp {

TCustomSyncWSocket::TCustomSyncWSocket(TComponent* owner) : TCustomLineWSocket(owner) {}

} // namespace lp
