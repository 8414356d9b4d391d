/*
 * Adds one message id to the core socket's set and refuses to listen when a tunnel server is set.
 */
#include "socket/TCustomHttpTunnelWSocket.h"

#include "socket/IcsWSocketUtils.h"

namespace lp {

TCustomHttpTunnelWSocket::TCustomHttpTunnelWSocket(TComponent* owner) : TCustomWSocket(owner) {}

TCustomHttpTunnelWSocket::~TCustomHttpTunnelWSocket() {
    DestroySocket();
    FinalRelease(true); // while this layer's id release is still the one called
}

std::string TCustomHttpTunnelWSocket::IcsTrimCopy(const std::string& s) {
    return IcsTrim(s);
}

// Must match the number of ids ReserveMessageIds registers here: the core's plus one.
int TCustomHttpTunnelWSocket::MessageIdCount() {
    return TCustomWSocket::MessageIdCount() + 1;
}

void TCustomHttpTunnelWSocket::ReserveMessageIds() {
    TCustomWSocket::ReserveMessageIds();
    msgHttpTunnel_ = handler_->RegisterMessageId(this);
}

// Releases in the reverse order of reserving, this layer's id first.
void TCustomHttpTunnelWSocket::ReleaseMessageIds() {
    handler_->UnregisterMessageId(msgHttpTunnel_);
    TCustomWSocket::ReleaseMessageIds();
}

void TCustomHttpTunnelWSocket::Listen() {
    if (!httpTunnelServer_.empty()) {
        RaiseException("Listening is not supported thru HTTP proxy servers");
        // Keeps the core from listening even if RaiseException returns.
        return;
    }
    TCustomWSocket::Listen();
}

} // namespace lp
