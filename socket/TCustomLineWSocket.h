// The line-mode layer. With line mode off, which is all it does so far, it passes everything through.
#pragma once

#include "socket/TCustomSslWSocket.h"

namespace lp {

class TCustomLineWSocket : public TCustomSslWSocket {
public:
    explicit TCustomLineWSocket(TComponent* owner = nullptr);
};

} // namespace lp
