// The HTTP CONNECT tunnel layer. With no tunnel server set, which is all this system uses,
// every operation passes through to the core; the layer keeps its properties and reserves
// its message id, which is never posted while it is idle.
#pragma once

#include "socket/TCustomWSocket.h"

namespace lp {

enum class THttpTunnelAuthType : std::uint8_t { htatDetect = 0, htatNone = 1, htatBasic = 2, htatNtlm = 3 };

class TCustomHttpTunnelWSocket : public TCustomWSocket {
public:
    explicit TCustomHttpTunnelWSocket(TComponent* owner = nullptr);
    ~TCustomHttpTunnelWSocket() override;

    const std::string& HttpTunnelServer() const { return httpTunnelServer_; }
    void SetHttpTunnelServer(const std::string& value) { httpTunnelServer_ = IcsTrimCopy(value); }
    const std::string& HttpTunnelPort() const { return httpTunnelPort_; }
    void SetHttpTunnelPort(const std::string& value) { httpTunnelPort_ = IcsTrimCopy(value); }
    const std::string& HttpTunnelUsercode() const { return httpTunnelUsercode_; }
    void SetHttpTunnelUsercode(const std::string& value) { httpTunnelUsercode_ = value; }
    const std::string& HttpTunnelPassword() const { return httpTunnelPassword_; }
    void SetHttpTunnelPassword(const std::string& value) { httpTunnelPassword_ = value; }
    THttpTunnelAuthType HttpTunnelAuthType() const { return httpTunnelAuthType_; }
    void SetHttpTunnelAuthType(THttpTunnelAuthType value) { httpTunnelAuthType_ = value; }

    TWSocketErrEvent OnHttpTunnelConnected;
    TWSocketErrEvent OnHttpTunnelError;

    // Refused through a tunnel server.
    void Listen() override;

protected:
    int MessageIdCount() override;
    void ReserveMessageIds() override;
    void ReleaseMessageIds() override;

    static std::string IcsTrimCopy(const std::string& s);

    UINT msgHttpTunnel_ = 0; // the layer's own deferred work; idle without a tunnel server
    std::string httpTunnelServer_;
    std::string httpTunnelPort_;
    std::string httpTunnelUsercode_;
    std::string httpTunnelPassword_;
    THttpTunnelAuthType httpTunnelAuthType_ = THttpTunnelAuthType::htatDetect;
};

} // namespace lp
