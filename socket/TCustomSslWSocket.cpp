#include "socket/TCustomSslWSocket.h"

namespace lp {

TCustomSslWSocket::TCustomSslWSocket(TComponent* owner) : TCustomSocksWSocket(owner) {}

} // namespace lp
