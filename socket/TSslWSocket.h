// The TLS socket that components use: the whole layer chain with the TLS layer's properties
// and events published. It adds no behaviour of its own.
#pragma once

#include "socket/TWSocket.h"

namespace lp {

class TSslWSocket final : public TWSocket {
public:
    explicit TSslWSocket(TComponent* owner = nullptr);
};

} // namespace lp
