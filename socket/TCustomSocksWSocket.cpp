#include "socket/TCustomSocksWSocket.h"

namespace lp {

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* owner) : TCustomHttpTunnelWSocket(owner) {}

void TCustomSocksWSocket::Listen() {
    if (!socksServer_.empty()) {
        RaiseException("Listening is not supported thru socks server");
        return;
    }
    TCustomHttpTunnelWSocket::Listen();
}

} // namespace lp
