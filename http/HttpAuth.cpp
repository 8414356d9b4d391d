// Authentication steps of the request driver. Six small state machines, one per scheme and side,
// decide which authorization line goes with the next request: credentials go out at once when
// ServerAuth / ProxyAuth name a scheme, or in answer to a challenge, after which the request is
// issued again (WM_HTTP_LOGIN) on the same connection when it stays open.
#include "http/HttpAuth.h"

#include <cctype>
#include <cstring>

#include "http/IcsBase64.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

bool IsAuthChallengeOf(const std::string& value, THttpAuthType scheme) {
    const char* word = nullptr;
    switch (scheme) {
    case THttpAuthType::httpAuthBasic:
        word = "basic";
        break;
    case THttpAuthType::httpAuthDigest:
        word = "digest";
        break;
    case THttpAuthType::httpAuthNtlm:
        word = "ntlm";
        break;
    case THttpAuthType::httpAuthNone:
        return false;
    }
    const std::size_t n = std::strlen(word);
    if (value.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    return true;
}

namespace {

// HTTP/1.0 on either side needs the connection asked to stay open for NTLM, which
// authenticates the connection rather than the request.
bool NeedsKeepAlive(const std::string& requestVer, const std::string& responseVer) {
    return requestVer == "1.0" || responseVer == "1.0" || responseVer.empty();
}

// The settling rule shared by the three schemes: "send" becomes "done" when the response does
// not challenge the side again; "done" goes back to "none" on a new challenge.
template <class S> void Settle(S& state, S send, S done, S none, int status, bool proxy) {
    const int challenge = proxy ? 407 : 401;
    if (state == send && (proxy ? status != 407 : status != 401 && status != 407))
        state = done;
    else if (state == done && status == challenge)
        state = none;
}

// "host:port" of a "scheme://host:port" origin.
std::string HostPortOf(const std::string& origin) {
    const std::size_t p = origin.find("://");
    return p == std::string::npos ? origin : origin.substr(p + 3);
}

} // namespace

// ------------------------------------------------------------------ set-up and settling

void THttpCli::SetupAuthForRequest(bool reusing) {
    authBasicState_ = proxyAuthBasicState_ = THttpBasicState::basicNone;
    authDigestState_ = proxyAuthDigestState_ = THttpDigestState::digestNone;
    authNTLMState_ = proxyAuthNTLMState_ = THttpNTLMState::ntlmNone;
    const bool keepAlive = NeedsKeepAlive(requestVer_, responseVer_);
    if (!proxy_.empty() && proxyAuth_ != THttpAuthType::httpAuthNone && !proxyUsername_.empty() &&
        !proxyPassword_.empty()) {
        // On a reused connection the proxy has accepted the credentials already.
        switch (proxyAuth_) {
        case THttpAuthType::httpAuthNtlm:
            proxyAuthNTLMState_ = reusing ? THttpNTLMState::ntlmDone : THttpNTLMState::ntlmMsg1;
            if (keepAlive) currProxyConnection_ = "Keep-alive";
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
    SetupServerAuth();
}

void THttpCli::SetupServerAuth() {
    authBasicState_ = THttpBasicState::basicNone;
    authDigestState_ = THttpDigestState::digestNone;
    authNTLMState_ = THttpNTLMState::ntlmNone;
    if (serverAuth_ == THttpAuthType::httpAuthNone || currUsername_.empty() || currPassword_.empty()) return;
    switch (serverAuth_) {
    case THttpAuthType::httpAuthNtlm:
        authNTLMState_ = THttpNTLMState::ntlmMsg1;
        if (NeedsKeepAlive(requestVer_, responseVer_)) currConnection_ = "Keep-alive";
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

std::string THttpCli::TargetOrigin() const {
    const std::string host = targetHost_.find(':') != std::string::npos ? "[" + targetHost_ + "]" : targetHost_;
    return IcsLowerCase(protocol_.empty() ? std::string("http") : protocol_) + "://" + IcsLowerCase(host) + ":" +
           targetPort_;
}

void THttpCli::RelocationCredentials(const std::string& user, const std::string& pass) {
    const std::string origin = TargetOrigin();
    if (!user.empty() && !pass.empty()) {
        // A Location that carries credentials names them for its own origin.
        currUsername_ = user;
        currPassword_ = pass;
        credOrigin_ = origin;
        credentialsWithheldFor_.clear();
        SetupServerAuth();
        return;
    }
    if (origin == credOrigin_) return;
    credOrigin_ = origin;
    if (locationTrusted_) {
        // The application lets the credentials go wherever a server sends the request; a new
        // server has its own exchange, which starts again.
        SetupServerAuth();
        return;
    }
    const bool had = (!currUsername_.empty() && !currPassword_.empty()) ||
                     (!userUsername_.empty() && !userPassword_.empty());
    if (origin == userOrigin_) {
        currUsername_ = userUsername_;
        currPassword_ = userPassword_;
        credentialsWithheldFor_.clear();
    } else {
        // A server must not get a secret given for another one by sending the client there.
        currUsername_.clear();
        currPassword_.clear();
        if (had) {
            // Host and port name the target, unless only the scheme differs.
            credentialsWithheldFor_ = HostPortOf(origin) == HostPortOf(userOrigin_) ? origin : HostPortOf(origin);
            if (CheckLogOptions(TLogOption::loProtSpecInfo))
                DebugLog(TLogOption::loProtSpecInfo,
                         "Credentials not sent to another host: " + credentialsWithheldFor_);
        }
    }
    SetupServerAuth();
}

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

// ------------------------------------------------------------------ answering a challenge

bool THttpCli::PrepareNTLMAuth(bool& retry) {
    const bool dump = CheckLogOptions(TLogOption::loProtSpecDump);
    auto logStates = [&](const char* when) {
        DebugLog(TLogOption::loProtSpecDump,
                 std::string("PrepareNTLMAuth ") + when + ", FStatusCode = " + std::to_string(statusCode_) +
                     " FProxyAuthNTLMState=" + std::to_string(static_cast<int>(proxyAuthNTLMState_)) +
                     " FAuthNTLMState=" + std::to_string(static_cast<int>(authNTLMState_)));
    };
    if (dump) logStates("begin");
    const bool taken = PrepareAuth(THttpAuthType::httpAuthNtlm, retry);
    if (CheckLogOptions(TLogOption::loProtSpecDump)) logStates("end");
    return taken;
}

bool THttpCli::PrepareDigestAuth(bool& retry) {
    return PrepareAuth(THttpAuthType::httpAuthDigest, retry);
}

bool THttpCli::PrepareBasicAuth(bool& retry) {
    return PrepareAuth(THttpAuthType::httpAuthBasic, retry);
}

bool THttpCli::PrepareAuth(THttpAuthType scheme, bool& retry) {
    THttpCliOption refuse = THttpCliOption::httpoNoBasicAuth;
    if (scheme == THttpAuthType::httpAuthDigest) refuse = THttpCliOption::httpoNoDigestAuth;
    if (scheme == THttpAuthType::httpAuthNtlm) refuse = THttpCliOption::httpoNoNTLMAuth;
    if (Options().Contains(refuse) &&
        ((statusCode_ == 401 && serverAuth_ == scheme) || (statusCode_ == 407 && proxyAuth_ == scheme)))
        return false;

    bool proxy;
    if (statusCode_ == 401)
        proxy = false;
    else if (statusCode_ == 407)
        proxy = true;
    else
        return false;
    // A side works on one scheme at a time.
    const bool basicNone = (proxy ? proxyAuthBasicState_ : authBasicState_) == THttpBasicState::basicNone;
    const bool digestNone =
        (proxy ? proxyAuthDigestState_ : authDigestState_) == THttpDigestState::digestNone;
    const bool ntlmNone = (proxy ? proxyAuthNTLMState_ : authNTLMState_) == THttpNTLMState::ntlmNone;
    bool othersNone = false;
    switch (scheme) {
    case THttpAuthType::httpAuthBasic:
        othersNone = digestNone && ntlmNone;
        break;
    case THttpAuthType::httpAuthDigest:
        othersNone = basicNone && ntlmNone;
        break;
    case THttpAuthType::httpAuthNtlm:
        othersNone = basicNone && digestNone;
        break;
    case THttpAuthType::httpAuthNone:
        return false;
    }
    const std::string& user = proxy ? proxyUsername_ : currUsername_;
    const std::string& pass = proxy ? proxyPassword_ : currPassword_;
    if (authChallenges_.empty() || !othersNone || user.empty() || pass.empty()) return false;

    // The last challenge of the scheme is answered first; OnBeforeAuth may pass it over.
    bool allow = false;
    for (std::size_t i = authChallenges_.size(); i-- > 0;) {
        const std::string value = authChallenges_[i]; // a refusal clears the list
        if (!IsAuthChallengeOf(value, scheme)) continue;
        allow = true;
        if (OnBeforeAuth) OnBeforeAuth(this, scheme, proxy, value, allow);
        if (!allow) continue;
        switch (scheme) {
        case THttpAuthType::httpAuthDigest:
            if (!AuthDigestParseChallenge(value, proxy ? proxyAuthDigestInfo_ : authDigestInfo_)) {
                allow = false;
                continue;
            }
            if (proxy) {
                StartProxyAuthDigest();
                retry = retry || proxyAuthDigestState_ == THttpDigestState::digestSend;
            } else {
                StartAuthDigest();
                retry = retry || authDigestState_ == THttpDigestState::digestSend;
            }
            break;
        case THttpAuthType::httpAuthNtlm: {
            if (proxy)
                StartProxyAuthNTLM();
            else
                StartAuthNTLM();
            const THttpNTLMState s = proxy ? proxyAuthNTLMState_ : authNTLMState_;
            retry = retry || s == THttpNTLMState::ntlmMsg1 || s == THttpNTLMState::ntlmMsg3;
            break;
        }
        default:
            if (proxy) {
                StartProxyAuthBasic();
                retry = retry || proxyAuthBasicState_ == THttpBasicState::basicSend;
            } else {
                StartAuthBasic();
                retry = retry || authBasicState_ == THttpBasicState::basicSend;
            }
            break;
        }
        break;
    }
    return allow;
}

void THttpCli::AdjustProxyAuthAfter401() {
    // Only a server challenge concerns the proxy side: the proxy passed that request.
    if (statusCode_ != 401) return;
    if (fCloseReq_ || socket_->State() == TSocketState::wsClosed) {
        // The retry goes on a new connection, which must authenticate to the proxy again.
        if (proxyAuthNTLMState_ == THttpNTLMState::ntlmDone)
            proxyAuthNTLMState_ = THttpNTLMState::ntlmMsg1;
        else if (proxyAuthDigestState_ == THttpDigestState::digestDone)
            proxyAuthDigestState_ = THttpDigestState::digestSend;
        else if (proxyAuthBasicState_ == THttpBasicState::basicDone)
            proxyAuthBasicState_ = THttpBasicState::basicSend;
    } else {
        if (proxyAuthNTLMState_ != THttpNTLMState::ntlmDone)
            proxyAuthNTLMState_ = THttpNTLMState::ntlmNone;
        else if (proxyAuthDigestState_ != THttpDigestState::digestDone)
            proxyAuthDigestState_ = THttpDigestState::digestNone;
        else if (proxyAuthBasicState_ != THttpBasicState::basicDone)
            proxyAuthBasicState_ = THttpBasicState::basicNone;
    }
}

void THttpCli::PostLogin() {
    if (!loginMessagePending_) loginMessagePending_ = PostMessageA(WindowHandle(), msgLogin_, 0, 0);
}

// ------------------------------------------------------------------ start steps

namespace {

// The start step of Basic or Digest on one side: a first challenge makes the credentials go
// with the retry; a challenge to credentials just sent means they were refused.
template <class S> bool StartSimple(S& state, S none, S send, bool& refused, const char* unexpected) {
    if (state == none) {
        state = send;
        return true;
    }
    if (state == send) {
        state = none;
        refused = true;
        return false;
    }
    throw EHttpException(unexpected, httperr::AuthState);
}

} // namespace

void THttpCli::StartAuthBasic() {
    bool refused = false;
    if (StartSimple(authBasicState_, THttpBasicState::basicNone, THttpBasicState::basicSend, refused,
                    "Unexpected AuthBasicState")) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting Basic authentication");
        authDigestState_ = THttpDigestState::digestNone;
        authNTLMState_ = THttpNTLMState::ntlmNone;
        PostLogin();
    } else if (refused) {
        authChallenges_.clear();
        PostRequestDone();
    }
}

void THttpCli::StartProxyAuthBasic() {
    bool refused = false;
    if (StartSimple(proxyAuthBasicState_, THttpBasicState::basicNone, THttpBasicState::basicSend, refused,
                    "Unexpected ProxyAuthBasicState")) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting Proxy Basic authentication");
        proxyAuthDigestState_ = THttpDigestState::digestNone;
        proxyAuthNTLMState_ = THttpNTLMState::ntlmNone;
        PostLogin();
    } else if (refused) {
        authChallenges_.clear();
        PostRequestDone();
    }
}

void THttpCli::StartAuthDigest() {
    bool refused = false;
    if (StartSimple(authDigestState_, THttpDigestState::digestNone, THttpDigestState::digestSend, refused,
                    "Unexpected AuthDigestState")) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting Digest authentication");
        authBasicState_ = THttpBasicState::basicNone;
        authNTLMState_ = THttpNTLMState::ntlmNone;
        PostLogin();
    } else if (refused) {
        authChallenges_.clear();
        PostRequestDone();
    }
}

void THttpCli::StartProxyAuthDigest() {
    bool refused = false;
    if (StartSimple(proxyAuthDigestState_, THttpDigestState::digestNone, THttpDigestState::digestSend,
                    refused, "Unexpected ProxyAuthDigestState")) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting Proxy Digest authentication");
        proxyAuthBasicState_ = THttpBasicState::basicNone;
        proxyAuthNTLMState_ = THttpNTLMState::ntlmNone;
        PostLogin();
    } else if (refused) {
        authChallenges_.clear();
        PostRequestDone();
    }
}

void THttpCli::StartAuthNTLM() {
    switch (authNTLMState_) {
    case THttpNTLMState::ntlmNone:
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting NTLM authentication");
        authNTLMState_ = THttpNTLMState::ntlmMsg1;
        authBasicState_ = THttpBasicState::basicNone;
        if (NeedsKeepAlive(requestVer_, responseVer_)) currConnection_ = "Keep-alive";
        PostLogin();
        break;
    case THttpNTLMState::ntlmMsg1:
        // The answer to the negotiate message carries the challenge.
        for (std::size_t i = authChallenges_.size(); i-- > 0;) {
            if (!IsAuthChallengeOf(authChallenges_[i], THttpAuthType::httpAuthNtlm)) continue;
            authNTLMInfo_ = NtlmGetMessage2(authChallenges_[i].size() > 5 ? authChallenges_[i].substr(5, 1000)
                                                                          : std::string());
            break;
        }
        authNTLMState_ = THttpNTLMState::ntlmMsg3;
        PostLogin();
        break;
    case THttpNTLMState::ntlmMsg3:
        authChallenges_.clear();
        authNTLMState_ = THttpNTLMState::ntlmNone;
        PostRequestDone();
        break;
    default:
        throw EHttpException("Unexpected AuthNTLMState", httperr::AuthState);
    }
}

void THttpCli::StartProxyAuthNTLM() {
    switch (proxyAuthNTLMState_) {
    case THttpNTLMState::ntlmNone:
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting Proxy NTLM authentication");
        proxyAuthNTLMState_ = THttpNTLMState::ntlmMsg1;
        proxyAuthBasicState_ = THttpBasicState::basicNone;
        proxyAuthDigestState_ = THttpDigestState::digestNone;
        if (NeedsKeepAlive(requestVer_, responseVer_)) currProxyConnection_ = "Keep-alive";
        PostLogin();
        break;
    case THttpNTLMState::ntlmMsg1:
        for (std::size_t i = authChallenges_.size(); i-- > 0;) {
            if (!IsAuthChallengeOf(authChallenges_[i], THttpAuthType::httpAuthNtlm)) continue;
            proxyNTLMInfo_ = NtlmGetMessage2(
                authChallenges_[i].size() > 5 ? authChallenges_[i].substr(5, 1000) : std::string());
            break;
        }
        proxyAuthNTLMState_ = THttpNTLMState::ntlmMsg3;
        PostLogin();
        break;
    case THttpNTLMState::ntlmMsg3:
        authChallenges_.clear();
        proxyAuthNTLMState_ = THttpNTLMState::ntlmNone;
        PostRequestDone();
        break;
    default:
        throw EHttpException("Unexpected ProxyAuthNTLMState", httperr::AuthState);
    }
}

// ------------------------------------------------------------------ authorization lines

std::string THttpCli::BasicAuthHeader(bool proxy) const {
    if (proxy) return "Proxy-Authorization: Basic " + Base64Encode(proxyUsername_ + ":" + proxyPassword_);
    return "Authorization: Basic " + Base64Encode(currUsername_ + ":" + currPassword_);
}

std::string THttpCli::DigestAuthHeader(bool proxy, const std::string& method) {
    if (proxy) {
        // The proxy's nonce count counts the lines sent since its challenge was read.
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
    std::string domain, user, host;
    NtlmSplitUserName(proxy ? proxyUsername_ : currUsername_, domain, user);
    try {
        host = LocalHostName();
    } catch (Exception&) {
        // The workstation name is optional in the message.
    }
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") +
           NtlmGetMessage3(domain, host, user, proxy ? proxyPassword_ : currPassword_,
                           proxy ? proxyNTLMInfo_ : authNTLMInfo_);
}

} // namespace lp
