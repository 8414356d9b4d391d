// The SOCKS layer: connects through a SOCKS 4, 4A or 5 proxy. With no SOCKS server set every
// override passes straight to the tunnel layer below. With one, Connect goes to the proxy; once
// the TCP connection is up the layer runs the negotiation on its own, and only when the proxy
// reports the target connected does it pass the connect completion upwards, so the layers above
// and the application see OnSessionConnected only for the target.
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

// The layer's error codes; WSocketGetErrorMsg gives their texts.
constexpr int socksNoError = 20000;
constexpr int socksProtocolError = 20001;
constexpr int socksVersionError = 20002;
constexpr int socksAuthMethodError = 20003;
constexpr int socksGeneralFailure = 20004;
constexpr int socksConnectionNotAllowed = 20005;
constexpr int socksNetworkUnreachable = 20006;
constexpr int socksHostUnreachable = 20007;
constexpr int socksConnectionRefused = 20008;
constexpr int socksTtlExpired = 20009;
constexpr int socksUnknownCommand = 20010;
constexpr int socksUnknownAddressType = 20011;
constexpr int socksUnassignedError = 20012;
constexpr int socksInternalError = 20013;
constexpr int socksDataReceiveError = 20014;
constexpr int socksAuthenticationFailed = 20015;
constexpr int socksRejectedOrFailed = 20016;
constexpr int socksHostResolutionFailed = 20017;

// Where the negotiation with the SOCKS proxy stands.
enum class TSocksPhase : std::uint8_t {
    spIdle = 0,         // no negotiation: bytes go up the chain
    spGreetingSent = 1, // SOCKS 5 greeting sent (or the TCP connection to the proxy awaited)
    spAuthSent = 2,     // user name and password sent
    spRequestSent = 3,  // connect request sent
};

class TCustomSocksWSocket : public TCustomHttpTunnelWSocket {
public:
    // Replies are collected in a buffer of this size.
    static constexpr int SocksReplyBufferSize = 127;

    explicit TCustomSocksWSocket(TComponent* owner = nullptr);

    // "4", "4A" or "5" (stored upper-cased); only while closed.
    const std::string& SocksLevel() const { return socksLevel_; }
    void SetSocksLevel(const std::string& value);
    // Non-empty switches the layer on; only while closed; cleared by every close.
    const std::string& SocksServer() const { return socksServer_; }
    virtual void SetSocksServer(const std::string& value);
    const std::string& SocksPort() const { return socksPort_; }
    virtual void SetSocksPort(const std::string& value);
    // SOCKS 5 user name, SOCKS 4/4A user id; kept across closes.
    const std::string& SocksUsercode() const { return socksUsercode_; }
    void SetSocksUsercode(const std::string& value) { socksUsercode_ = value; }
    const std::string& SocksPassword() const { return socksPassword_; }
    void SetSocksPassword(const std::string& value) { socksPassword_ = value; }
    TSocksAuthentication SocksAuthentication() const { return socksAuthentication_; }
    void SetSocksAuthentication(TSocksAuthentication value) { socksAuthentication_ = value; }

    TSocksPhase SocksPhase() const { return socksPhase_; }
    // The proxy still negotiates: the layers above leave the received bytes to this one.
    bool SocksNegotiating() const { return socksPhase_ != TSocksPhase::spIdle; }
    // The bound address and port a SOCKS 5 proxy returned with its final reply.
    const std::string& SocksReplyAddr() const { return socksReplyAddr_; }
    const std::string& SocksReplyPort() const { return socksReplyPort_; }

    // The TCP connection to the proxy is made (0) or failed.
    TWSocketErrEvent OnSocksConnected;
    // The negotiation failed; error is one of the codes above.
    TSocksErrorEvent OnSocksError;
    TSocksAuthStateEvent OnSocksAuthState;

    // With a SOCKS server: checks and resolves the proxy, then connects to it.
    void Connect() override;
    // Refused through a SOCKS server.
    void Listen() override;

protected:
    void AssignDefaultValue() override;
    int GetRcvdCount() override;
    // While negotiating, the proxy's replies are read and answered here and never reach the
    // layers above.
    bool TriggerDataAvailable(std::uint16_t errCode) override;
    // The connection to the proxy: starts the negotiation instead of reporting upwards.
    void TriggerSessionConnectedSpecial(std::uint16_t errCode) override;
    // A close during the negotiation is reported as a general failure first.
    void TriggerSessionClosed(std::uint16_t errCode) override;
    // Serves the application bytes that came with the proxy's final reply first.
    int DoRecv(void* buffer, int bufferSize, int flags) override;

    virtual void TriggerSocksConnected(std::uint16_t errCode);
    virtual void TriggerSocksError(int error, const std::string& msg);
    void TriggerSocksAuthState(TSocksAuthState authState);

private:
    bool SocksLevel4() const { return !socksLevel_.empty() && socksLevel_[0] == '4'; }
    // Reads into the reply buffer, at most up to limit bytes held; false when nothing came.
    bool SocksReadReply(int limit);
    void SocksFail(int code, const std::string& msg);
    void SocksSendBytes(const std::string& bytes);
    void SocksSendAuthentication();
    void SocksSendConnectRequest();
    void SocksPhase3Level4();
    void SocksPhase3Level5();
    // Offers the leftover application bytes until they are taken or the reader stops taking.
    void SocksOfferLeftover();

    TSocksPhase socksPhase_ = TSocksPhase::spIdle;
    std::string socksServer_;
    std::string socksPort_;
    std::string socksLevel_ = "5";
    bool socksPortAssigned_ = false;
    bool socksServerAssigned_ = false;
    std::string socksUsercode_;
    std::string socksPassword_;
    TSocksAuthentication socksAuthentication_ = TSocksAuthentication::socksNoAuthentication;
    std::uint8_t socksAuthMethod_ = 0; // offered in the SOCKS 5 greeting: 0 or 2
    std::string socksReplyAddr_;
    std::string socksReplyPort_;
    std::uint8_t socksReplyBuffer_[SocksReplyBufferSize] = {};
    int socksReplyCount_ = 0;
    int socksLeftoverCount_ = 0;        // application bytes that came with the final reply
    int socksLeftoverOffset_ = 0;       // where they start in socksReplyBuffer_
    std::uint16_t socksTargetPort_ = 0; // the target's port for the request (host order)
};

} // namespace lp
