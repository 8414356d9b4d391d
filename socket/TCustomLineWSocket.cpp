#include "socket/TCustomLineWSocket.h"

namespace lp {

TCustomLineWSocket::TCustomLineWSocket(TComponent* owner) : TCustomSslWSocket(owner) {}

} // namespace lp
