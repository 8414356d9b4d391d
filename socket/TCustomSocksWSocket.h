// The SOCKS layer. With no SOCKS server set it passes everything through to the tunnel
// layer below; the negotiation itself belongs to this layer's later work.
#pragma once

#include "socket/TCustomHttpTunnelWSocket.h"

namespace lp {

enum class TSocksAuthentication : std::uint8_t { socksNoAuthentication = 0, socksAuthenticateUsercode = 1 };
enum class TSocksAuthState : std::uint8_t {
    socksAuthStart = 0,
    socksAuthSuccess = 1,
    socksAuthFailure = 2,
    socksAuthNotRequired = 3
};

using TSocksErrorEvent = std::function<void(TObject* sender, int error, const std::string& msg)>;
using TSocksAuthStateEvent = std::function<void(TObject* sender, TSocksAuthState authState)>;

class TCustomSocksWSocket : public TCustomHttpTunnelWSocket {
public:
    explicit TCustomSocksWSocket(TComponent* owner = nullptr);

    const std::string& SocksLevel() const { return socksLevel_; }
    void SetSocksLevel(const std::string& value) { socksLevel_ = value; }
    const std::string& SocksServer() const { return socksServer_; }
    void SetSocksServer(const std::string& value) { socksServer_ = IcsTrimCopy(value); }
    const std::string& SocksPort() const { return socksPort_; }
    void SetSocksPort(const std::string& value) { socksPort_ = IcsTrimCopy(value); }
    const std::string& SocksUsercode() const { return socksUsercode_; }
    void SetSocksUsercode(const std::string& value) { socksUsercode_ = value; }
    const std::string& SocksPassword() const { return socksPassword_; }
    void SetSocksPassword(const std::string& value) { socksPassword_ = value; }
    TSocksAuthentication SocksAuthentication() const { return socksAuthentication_; }
    void SetSocksAuthentication(TSocksAuthentication value) { socksAuthentication_ = value; }

    TWSocketErrEvent OnSocksConnected;
    TSocksErrorEvent OnSocksError;
    TSocksAuthStateEvent OnSocksAuthState;

    // Refused through a SOCKS server.
    void Listen() override;

protected:
    std::string socksLevel_ = "5";
    std::string socksServer_;
    std::string socksPort_;
    std::string socksUsercode_;
    std::string socksPassword_;
    TSocksAuthentication socksAuthentication_ = TSocksAuthentication::socksNoAuthentication;
};

} // namespace lp
