// Authentication and relocation steps of the request driver. Credentials given for the first
// request (ServerAuth, ProxyAuth) go out and are settled here; answering a challenge and
// following a Location are not done yet: those steps find nothing to do, so a 401, 407 or
// redirecting response is the request's result.
#include "http/IcsBase64.h"
#include "http/IcsHttpProt.h"

namespace lp {

void THttpCli::SetupAuthForRequest(bool reusing) {
    authBasicState_ = proxyAuthBasicState_ = THttpBasicState::basicNone;
    authDigestState_ = proxyAuthDigestState_ = THttpDigestState::digestNone;
    authNTLMState_ = proxyAuthNTLMState_ = THttpNTLMState::ntlmNone;
    const bool keepAliveVersion = requestVer_ == "1.0" || responseVer_ == "1.0" || responseVer_.empty();
    if (!proxy_.empty() && proxyAuth_ != THttpAuthType::httpAuthNone && !proxyUsername_.empty() &&
        !proxyPassword_.empty()) {
        switch (proxyAuth_) {
        case THttpAuthType::httpAuthNtlm:
            proxyAuthNTLMState_ = reusing ? THttpNTLMState::ntlmDone : THttpNTLMState::ntlmMsg1;
            if (keepAliveVersion) currProxyConnection_ = "Keep-alive";
            break;
        case THttpAuthType::httpAuthDigest:
            proxyAuthDigestState_ = THttpDigestState::digestDone;
            break;
        case THttpAuthType::httpAuthBasic:
            proxyAuthBasicState_ = reusing ? THttpBasicState::basicDone : THttpBasicState::basicSend;
            break;
        case THttpAuthType::httpAuthNone:
            break;
        }
    }
    if (serverAuth_ != THttpAuthType::httpAuthNone && !currUsername_.empty() && !currPassword_.empty()) {
        switch (serverAuth_) {
        case THttpAuthType::httpAuthNtlm:
            authNTLMState_ = THttpNTLMState::ntlmMsg1;
            if (keepAliveVersion) currConnection_ = "Keep-alive";
            break;
        case THttpAuthType::httpAuthDigest:
            // Digest needs the server's challenge first.
            authDigestState_ = THttpDigestState::digestDone;
            break;
        case THttpAuthType::httpAuthBasic:
            authBasicState_ = THttpBasicState::basicSend;
            break;
        case THttpAuthType::httpAuthNone:
            break;
        }
    }
}

namespace {

// The settling rule shared by the three schemes: "send" becomes "done" when the response
// does not challenge again; "done" goes back to "none" on a new challenge.
template <class S> void Settle(S& state, S send, S done, S none, int status, bool proxy) {
    const int challenge = proxy ? 407 : 401;
    if (state == send && (proxy ? status != 407 : status != 401 && status != 407))
        state = done;
    else if (state == done && status == challenge)
        state = none;
}

} // namespace

void THttpCli::SettleNTLMState() {
    Settle(authNTLMState_, THttpNTLMState::ntlmMsg3, THttpNTLMState::ntlmDone, THttpNTLMState::ntlmNone,
           statusCode_, false);
    Settle(proxyAuthNTLMState_, THttpNTLMState::ntlmMsg3, THttpNTLMState::ntlmDone, THttpNTLMState::ntlmNone,
           statusCode_, true);
}

void THttpCli::SettleDigestState() {
    Settle(authDigestState_, THttpDigestState::digestSend, THttpDigestState::digestDone,
           THttpDigestState::digestNone, statusCode_, false);
    Settle(proxyAuthDigestState_, THttpDigestState::digestSend, THttpDigestState::digestDone,
           THttpDigestState::digestNone, statusCode_, true);
}

void THttpCli::SettleBasicState() {
    Settle(authBasicState_, THttpBasicState::basicSend, THttpBasicState::basicDone,
           THttpBasicState::basicNone, statusCode_, false);
    Settle(proxyAuthBasicState_, THttpBasicState::basicSend, THttpBasicState::basicDone,
           THttpBasicState::basicNone, statusCode_, true);
}

// Answering challenges comes with the authentication work; until then no challenge is taken.
bool THttpCli::PrepareNTLMAuth(bool&) {
    return false;
}

bool THttpCli::PrepareDigestAuth(bool&) {
    return false;
}

bool THttpCli::PrepareBasicAuth(bool&) {
    return false;
}

void THttpCli::AdjustProxyAuthAfter401() {}

void THttpCli::StartAuthNTLM() {}
void THttpCli::StartProxyAuthNTLM() {}
void THttpCli::StartAuthDigest() {}
void THttpCli::StartProxyAuthDigest() {}
void THttpCli::StartAuthBasic() {}
void THttpCli::StartProxyAuthBasic() {}

std::string THttpCli::BasicAuthHeader(bool proxy) const {
    if (proxy) return "Proxy-Authorization: Basic " + Base64Encode(proxyUsername_ + ":" + proxyPassword_);
    return "Authorization: Basic " + Base64Encode(currUsername_ + ":" + currPassword_);
}

std::string THttpCli::DigestAuthHeader(bool proxy, const std::string& method) {
    if (proxy) {
        ++proxyAuthDigestInfo_.DigNc;
        return AuthDigestHeaderLine(true, proxyUsername_, proxyPassword_, method, path_, proxyAuthDigestInfo_,
                                    proxyAuthDigestInfo_.DigNc);
    }
    return AuthDigestHeaderLine(false, currUsername_, currPassword_, method, path_, authDigestInfo_, 1);
}

std::string THttpCli::NTLMMessage1Header(bool proxy) const {
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") + NtlmGetMessage1();
}

std::string THttpCli::NTLMMessage3Header(bool proxy) {
    // The authenticate message needs a decoded challenge, which the challenge step records.
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ");
}

void THttpCli::ProcessLocation(const std::string& value) {
    std::string v = value;
    if (v.compare(0, 2, "//") == 0) v = protocol_ + ":" + v;
    if (requestType_ == THttpRequest::httpPUT || requestType_ == THttpRequest::httpPATCH) {
        location_ = v;
        return;
    }
    // Following a Location comes with the relocation work: the redirecting response is the
    // result, and Location keeps the request's URL.
}

void THttpCli::StartRelocation() {
    relocationPending_ = false;
    ScheduleReady();
}

void THttpCli::RelocationSessionClosed(std::uint16_t) {
    relocationPending_ = false;
    socket_->OnSessionClosed = [this](TObject*, std::uint16_t e) { SocketSessionClosed(e); };
    if (state_ != THttpState::httpReady) PostReady();
}

} // namespace lp
