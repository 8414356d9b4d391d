#include "socket/TWSocket.h"

namespace lp {

TWSocket::TWSocket(TComponent* owner) : TCustomThrottledWSocket(owner) {
    AcquireSocketWindow();
}

TWSocket::~TWSocket() {
    DestroySocket();
    FinalRelease(true);
}

} // namespace lp
