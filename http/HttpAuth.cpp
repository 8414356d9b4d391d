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
    serverSide_.basic = proxySide_.basic = THttpBasicState::basicNone;
    serverSide_.digest = proxySide_.digest = THttpDigestState::digestNone;
    serverSide_.ntlm = proxySide_.ntlm = THttpNTLMState::ntlmNone;
    serverSide_.ntlmRestarted = proxySide_.ntlmRestarted = false;
    serverSide_.ntlmChallengeMissing = proxySide_.ntlmChallengeMissing = false;
    const bool keepAlive = NeedsKeepAlive(opts_.requestVer, head_.version);
    if (!opts_.proxy.empty() && opts_.proxyAuth != THttpAuthType::httpAuthNone && !opts_.proxyUsername.empty() &&
        !opts_.proxyPassword.empty()) {
        // On a reused connection the proxy has accepted the credentials already.
        switch (opts_.proxyAuth) {
        case THttpAuthType::httpAuthNtlm:
            proxySide_.ntlm = reusing ? THttpNTLMState::ntlmDone : THttpNTLMState::ntlmMsg1;
            if (keepAlive) currProxyConnection_ = "Keep-alive";
            break;
        case THttpAuthType::httpAuthDigest:
            proxySide_.digest = THttpDigestState::digestDone;
            break;
        case THttpAuthType::httpAuthBasic:
            proxySide_.basic = reusing ? THttpBasicState::basicDone : THttpBasicState::basicSend;
            break;
        case THttpAuthType::httpAuthNone:
            break;
        }
    }
    SetupServerAuth();
}

void THttpCli::SetupServerAuth() {
    serverSide_.basic = THttpBasicState::basicNone;
    serverSide_.digest = THttpDigestState::digestNone;
    serverSide_.ntlm = THttpNTLMState::ntlmNone;
    if (opts_.serverAuth == THttpAuthType::httpAuthNone || currUsername_.empty() || currPassword_.empty()) return;
    switch (opts_.serverAuth) {
    case THttpAuthType::httpAuthNtlm:
        serverSide_.ntlm = THttpNTLMState::ntlmMsg1;
        if (NeedsKeepAlive(opts_.requestVer, head_.version)) currConnection_ = "Keep-alive";
        break;
    case THttpAuthType::httpAuthDigest:
        // Digest needs the server's challenge first.
        serverSide_.digest = THttpDigestState::digestDone;
        break;
    case THttpAuthType::httpAuthBasic:
        serverSide_.basic = THttpBasicState::basicSend;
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
    if (opts_.locationTrusted) {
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
    for (const bool proxy : {false, true})
        Settle(AuthSide(proxy).ntlm, THttpNTLMState::ntlmMsg3, THttpNTLMState::ntlmDone,
               THttpNTLMState::ntlmNone, statusCode_, proxy);
}

void THttpCli::SettleDigestState() {
    for (const bool proxy : {false, true})
        Settle(AuthSide(proxy).digest, THttpDigestState::digestSend, THttpDigestState::digestDone,
               THttpDigestState::digestNone, statusCode_, proxy);
}

void THttpCli::SettleBasicState() {
    for (const bool proxy : {false, true})
        Settle(AuthSide(proxy).basic, THttpBasicState::basicSend, THttpBasicState::basicDone,
               THttpBasicState::basicNone, statusCode_, proxy);
}

// ------------------------------------------------------------------ answering a challenge

bool THttpCli::PrepareNTLMAuth(bool& retry) {
    const bool dump = CheckLogOptions(TLogOption::loProtSpecDump);
    auto logStates = [&](const char* when) {
        DebugLog(TLogOption::loProtSpecDump,
                 std::string("PrepareNTLMAuth ") + when + ", FStatusCode = " + std::to_string(statusCode_) +
                     " FProxyAuthNTLMState=" + std::to_string(static_cast<int>(proxySide_.ntlm)) +
                     " FAuthNTLMState=" + std::to_string(static_cast<int>(serverSide_.ntlm)));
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
        ((statusCode_ == 401 && opts_.serverAuth == scheme) || (statusCode_ == 407 && opts_.proxyAuth == scheme)))
        return false;

    bool proxy;
    if (statusCode_ == 401)
        proxy = false;
    else if (statusCode_ == 407)
        proxy = true;
    else
        return false;
    // A side works on one scheme at a time.
    THttpAuthSide& side = AuthSide(proxy);
    const bool basicNone = side.basic == THttpBasicState::basicNone;
    const bool digestNone = side.digest == THttpDigestState::digestNone;
    const bool ntlmNone = side.ntlm == THttpNTLMState::ntlmNone;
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
    const std::string& user = proxy ? opts_.proxyUsername : currUsername_;
    const std::string& pass = proxy ? opts_.proxyPassword : currPassword_;
    if (head_.challenges.empty() || !othersNone || user.empty() || pass.empty()) return false;

    // The last challenge of the scheme is answered first; OnBeforeAuth may pass it over.
    bool allow = false;
    for (std::size_t i = head_.challenges.size(); i-- > 0;) {
        const std::string value = head_.challenges[i]; // a refusal clears the list
        if (!IsAuthChallengeOf(value, scheme)) continue;
        allow = true;
        if (OnBeforeAuth) OnBeforeAuth(this, scheme, proxy, value, allow);
        if (!allow) continue;
        switch (scheme) {
        case THttpAuthType::httpAuthDigest:
            if (!AuthDigestParseChallenge(value, side.digestInfo)) {
                allow = false;
                continue;
            }
            if (proxy)
                StartProxyAuthDigest();
            else
                StartAuthDigest();
            retry = retry || side.digest == THttpDigestState::digestSend;
            break;
        case THttpAuthType::httpAuthNtlm:
            if (proxy)
                StartProxyAuthNTLM();
            else
                StartAuthNTLM();
            retry = retry || side.ntlm == THttpNTLMState::ntlmMsg1 || side.ntlm == THttpNTLMState::ntlmMsg3;
            break;
        default:
            if (proxy)
                StartProxyAuthBasic();
            else
                StartAuthBasic();
            retry = retry || side.basic == THttpBasicState::basicSend;
            break;
        }
        break;
    }
    return allow;
}

void THttpCli::AdjustProxyAuthAfter401() {
    // Only a server challenge concerns the proxy side: the proxy passed that request.
    if (statusCode_ != 401) return;
    if (fCloseReq_ || Sock()->State() == TSocketState::wsClosed) {
        // The retry goes on a new connection, which must authenticate to the proxy again.
        if (proxySide_.ntlm == THttpNTLMState::ntlmDone)
            proxySide_.ntlm = THttpNTLMState::ntlmMsg1;
        else if (proxySide_.digest == THttpDigestState::digestDone)
            proxySide_.digest = THttpDigestState::digestSend;
        else if (proxySide_.basic == THttpBasicState::basicDone)
            proxySide_.basic = THttpBasicState::basicSend;
    } else {
        if (proxySide_.ntlm != THttpNTLMState::ntlmDone)
            proxySide_.ntlm = THttpNTLMState::ntlmNone;
        else if (proxySide_.digest != THttpDigestState::digestDone)
            proxySide_.digest = THttpDigestState::digestNone;
        else if (proxySide_.basic != THttpBasicState::basicDone)
            proxySide_.basic = THttpBasicState::basicNone;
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
    StartSimpleAuth(THttpAuthType::httpAuthBasic, false);
}

void THttpCli::StartProxyAuthBasic() {
    StartSimpleAuth(THttpAuthType::httpAuthBasic, true);
}

void THttpCli::StartAuthDigest() {
    StartSimpleAuth(THttpAuthType::httpAuthDigest, false);
}

void THttpCli::StartProxyAuthDigest() {
    StartSimpleAuth(THttpAuthType::httpAuthDigest, true);
}

void THttpCli::StartAuthNTLM() {
    StartNTLMAuth(false);
}

void THttpCli::StartProxyAuthNTLM() {
    StartNTLMAuth(true);
}

void THttpCli::StartSimpleAuth(THttpAuthType scheme, bool proxy) {
    THttpAuthSide& side = AuthSide(proxy);
    const bool digest = scheme == THttpAuthType::httpAuthDigest;
    const std::string prefix = proxy ? "Proxy" : "";
    bool refused = false;
    const std::string unexpected = "Unexpected " + prefix + (digest ? "AuthDigestState" : "AuthBasicState");
    const bool started = digest ? StartSimple(side.digest, THttpDigestState::digestNone,
                                              THttpDigestState::digestSend, refused, unexpected.c_str())
                                : StartSimple(side.basic, THttpBasicState::basicNone,
                                              THttpBasicState::basicSend, refused, unexpected.c_str());
    if (started) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Starting " + (proxy ? prefix + " " : prefix) +
                                                     (digest ? "Digest" : "Basic") + " authentication");
        // A side works on one scheme at a time.
        if (digest)
            side.basic = THttpBasicState::basicNone;
        else
            side.digest = THttpDigestState::digestNone;
        side.ntlm = THttpNTLMState::ntlmNone;
        PostLogin();
    } else if (refused) {
        head_.challenges.clear();
        PostRequestDone();
    }
}

void THttpCli::StartNTLMAuth(bool proxy) {
    THttpAuthSide& side = AuthSide(proxy);
    switch (side.ntlm) {
    case THttpNTLMState::ntlmNone:
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo,
                     proxy ? "Starting Proxy NTLM authentication" : "Starting NTLM authentication");
        side.ntlm = THttpNTLMState::ntlmMsg1;
        side.basic = THttpBasicState::basicNone;
        // The server side has always left a Digest state as it was.
        if (proxy) side.digest = THttpDigestState::digestNone;
        if (NeedsKeepAlive(opts_.requestVer, head_.version))
            (proxy ? currProxyConnection_ : currConnection_) = "Keep-alive";
        PostLogin();
        break;
    case THttpNTLMState::ntlmMsg1: {
        // The answer to the negotiate message carries the challenge.
        std::string challenge;
        for (std::size_t i = head_.challenges.size(); i-- > 0;) {
            if (!IsAuthChallengeOf(head_.challenges[i], THttpAuthType::httpAuthNtlm)) continue;
            challenge = head_.challenges[i].size() > 5 ? head_.challenges[i].substr(5, 1000) : std::string();
            break;
        }
        if (IcsTrim(challenge).empty()) {
            // A bare "NTLM" holds no challenge, and an authenticate message made from nothing
            // cannot succeed. The handshake starts again once (on a new connection when this one
            // closed: the server may have lost what the negotiate message began); a second bare
            // answer ends the request with it.
            if (!side.ntlmRestarted) {
                side.ntlmRestarted = true;
                if (CheckLogOptions(TLogOption::loProtSpecInfo))
                    DebugLog(TLogOption::loProtSpecInfo, proxy ? "No Proxy NTLM challenge: starting again"
                                                               : "No NTLM challenge: starting again");
                PostLogin();
                break;
            }
            head_.challenges.clear();
            side.ntlm = THttpNTLMState::ntlmNone;
            side.ntlmChallengeMissing = true;
            reasonPhrase_ += std::string(reasonPhrase_.empty() ? "" : ": ") +
                             (proxy ? "the proxy" : "the server") +
                             " sent no NTLM challenge (a bare \"NTLM\" answered the negotiate message)";
            PostRequestDone();
            break;
        }
        side.ntlmInfo = NtlmGetMessage2(challenge);
        side.ntlm = THttpNTLMState::ntlmMsg3;
        PostLogin();
        break;
    }
    case THttpNTLMState::ntlmMsg3:
        head_.challenges.clear();
        side.ntlm = THttpNTLMState::ntlmNone;
        PostRequestDone();
        break;
    default:
        throw EHttpException(proxy ? "Unexpected ProxyAuthNTLMState" : "Unexpected AuthNTLMState",
                             httperr::AuthState);
    }
}

// ------------------------------------------------------------------ authorization lines

std::string THttpCli::BasicAuthHeader(bool proxy) const {
    if (proxy) return "Proxy-Authorization: Basic " + Base64Encode(opts_.proxyUsername + ":" + opts_.proxyPassword);
    return "Authorization: Basic " + Base64Encode(currUsername_ + ":" + currPassword_);
}

std::string THttpCli::DigestAuthHeader(bool proxy, const std::string& method) {
    if (proxy) {
        // The proxy's nonce count counts the lines sent since its challenge was read.
        ++proxySide_.digestInfo.DigNc;
        return AuthDigestHeaderLine(true, opts_.proxyUsername, opts_.proxyPassword, method, path_,
                                    proxySide_.digestInfo, proxySide_.digestInfo.DigNc);
    }
    return AuthDigestHeaderLine(false, currUsername_, currPassword_, method, path_, serverSide_.digestInfo,
                                1);
}

std::string THttpCli::NTLMMessage1Header(bool proxy) const {
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") + NtlmGetMessage1();
}

std::string THttpCli::NTLMMessage3Header(bool proxy) {
    std::string domain, user, host;
    NtlmSplitUserName(proxy ? opts_.proxyUsername : currUsername_, domain, user);
    try {
        host = LocalHostName();
    } catch (Exception&) {
        // The workstation name is optional in the message.
    }
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") +
           NtlmGetMessage3(domain, host, user, proxy ? opts_.proxyPassword : currPassword_,
                           proxy ? proxySide_.ntlmInfo : serverSide_.ntlmInfo);
}

} // namespace lp
