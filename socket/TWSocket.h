// The socket that components use: the whole layer chain, with its properties published.
#pragma once

#include "socket/TCustomThrottledWSocket.h"

namespace lp {

class TWSocket : public TCustomThrottledWSocket {
public:
    // Acquires the hidden window and every layer's message ids.
    explicit TWSocket(TComponent* owner = nullptr);
    // Closes the socket while every layer's overrides still take part.
    ~TWSocket() override;
};

} // namespace lp
