#include "socket/TSslWSocket.h"

namespace lp {

TSslWSocket::TSslWSocket(TComponent* owner) : TWSocket(owner) {}

} // namespace lp
