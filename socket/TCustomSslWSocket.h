// The TLS layer of the socket chain. TLS is not switched on here yet: the layer passes every operation
// through to the SOCKS layer below.
#pragma once

#include "socket/TCustomSocksWSocket.h"

namespace lp {

class TCustomSslWSocket : public TCustomSocksWSocket {
public:
    explicit TCustomSslWSocket(TComponent* owner = nullptr);
};

} // namespace lp
