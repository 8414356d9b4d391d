// The authentication of a request: the credentials decision, the six state machines and the
// authorization lines.
#include "http/HttpAuthenticator.h"

#include <utility>

#include "http/HttpAuth.h"
#include "http/IcsBase64.h"
#include "http/IcsHttpProt.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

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

THttpAuthenticator::THttpAuthenticator(const THttpRequestOptions& opts, THttpLogHook log,
                                       THttpAuthAllowHook beforeAuth)
    : opts_(opts), log_(std::move(log)), beforeAuth_(std::move(beforeAuth)) {}

std::string THttpAuthenticator::Origin(const std::string& protocol, const std::string& host,
                                       const std::string& port) {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return IcsLowerCase(protocol.empty() ? std::string("http") : protocol) + "://" + IcsLowerCase(h) + ":" +
           port;
}

// ------------------------------------------------------------------ set-up

void THttpAuthenticator::BeginRequest(const std::string& urlUser, const std::string& urlPass,
                                      const std::string& origin) {
    currUsername_ = urlUser.empty() ? opts_.username : urlUser;
    currPassword_ = urlPass.empty() ? opts_.password : urlPass;
    // The credentials of this request, the URL's own included, are for its origin alone.
    userUsername_ = currUsername_;
    userPassword_ = currPassword_;
    userOrigin_ = credOrigin_ = origin;
    credentialsWithheldFor_.clear();
}

THttpAuthKeepAlive THttpAuthenticator::SetupForRequest(bool reusing, const std::string& responseVer) {
    server_.basic = proxy_.basic = THttpBasicState::basicNone;
    server_.digest = proxy_.digest = THttpDigestState::digestNone;
    server_.ntlm = proxy_.ntlm = THttpNTLMState::ntlmNone;
    server_.ntlmRestarted = proxy_.ntlmRestarted = false;
    server_.ntlmChallengeMissing = proxy_.ntlmChallengeMissing = false;
    const bool keepAlive = NeedsKeepAlive(opts_.requestVer, responseVer);
    bool proxyKeepAlive = false;
    if (!opts_.proxy.empty() && opts_.proxyAuth != THttpAuthType::httpAuthNone &&
        !opts_.proxyUsername.empty() && !opts_.proxyPassword.empty()) {
        // On a reused connection the proxy has accepted the credentials already.
        switch (opts_.proxyAuth) {
        case THttpAuthType::httpAuthNtlm:
            proxy_.ntlm = reusing ? THttpNTLMState::ntlmDone : THttpNTLMState::ntlmMsg1;
            if (keepAlive) proxyKeepAlive = true;
            break;
        case THttpAuthType::httpAuthDigest:
            proxy_.digest = THttpDigestState::digestDone;
            break;
        case THttpAuthType::httpAuthBasic:
            proxy_.basic = reusing ? THttpBasicState::basicDone : THttpBasicState::basicSend;
            break;
        case THttpAuthType::httpAuthNone:
            break;
        }
    }
    THttpAuthKeepAlive k = SetupServerAuth(responseVer);
    k.proxyConnection = proxyKeepAlive;
    return k;
}

THttpAuthKeepAlive THttpAuthenticator::SetupServerAuth(const std::string& responseVer) {
    THttpAuthKeepAlive k;
    server_.basic = THttpBasicState::basicNone;
    server_.digest = THttpDigestState::digestNone;
    server_.ntlm = THttpNTLMState::ntlmNone;
    if (opts_.serverAuth == THttpAuthType::httpAuthNone || currUsername_.empty() || currPassword_.empty())
        return k;
    switch (opts_.serverAuth) {
    case THttpAuthType::httpAuthNtlm:
        server_.ntlm = THttpNTLMState::ntlmMsg1;
        if (NeedsKeepAlive(opts_.requestVer, responseVer)) k.connection = true;
        break;
    case THttpAuthType::httpAuthDigest:
        // Digest needs the server's challenge first.
        server_.digest = THttpDigestState::digestDone;
        break;
    case THttpAuthType::httpAuthBasic:
        server_.basic = THttpBasicState::basicSend;
        break;
    case THttpAuthType::httpAuthNone:
        break;
    }
    return k;
}

THttpAuthKeepAlive THttpAuthenticator::RelocationCredentials(const std::string& origin,
                                                             const std::string& user, const std::string& pass,
                                                             const std::string& responseVer) {
    if (!user.empty() && !pass.empty()) {
        // A Location that carries credentials names them for its own origin.
        currUsername_ = user;
        currPassword_ = pass;
        credOrigin_ = origin;
        credentialsWithheldFor_.clear();
        return SetupServerAuth(responseVer);
    }
    if (origin == credOrigin_) return {};
    credOrigin_ = origin;
    if (opts_.locationTrusted) {
        // The application lets the credentials go wherever a server sends the request; a new
        // server has its own exchange, which starts again.
        return SetupServerAuth(responseVer);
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
            credentialsWithheldFor_ =
                HostPortOf(origin) == HostPortOf(userOrigin_) ? origin : HostPortOf(origin);
            if (log_.Check(TLogOption::loProtSpecInfo))
                log_.Write(TLogOption::loProtSpecInfo,
                           "Credentials not sent to another host: " + credentialsWithheldFor_);
        }
    }
    return SetupServerAuth(responseVer);
}

// ------------------------------------------------------------------ the request's lines

bool THttpAuthenticator::BodyHeldBack() const {
    return server_.ntlm == THttpNTLMState::ntlmMsg1 || proxy_.ntlm == THttpNTLMState::ntlmMsg1;
}

bool THttpAuthenticator::ProxyHandshakeUnderWay() const {
    return proxy_.ntlm == THttpNTLMState::ntlmMsg1 || proxy_.ntlm == THttpNTLMState::ntlmMsg3 ||
           proxy_.digest == THttpDigestState::digestSend || proxy_.basic == THttpBasicState::basicSend;
}

void THttpAuthenticator::AddAuthorizationLines(std::vector<std::string>& lines, bool connect,
                                               bool proxyConnected, const std::string& method,
                                               const std::string& target) {
    if (!proxyConnected && proxy_.ntlm == THttpNTLMState::ntlmDone) proxy_.ntlm = THttpNTLMState::ntlmMsg1;
    if (!connect && proxy_.ntlm != THttpNTLMState::ntlmMsg1) {
        if (server_.ntlm == THttpNTLMState::ntlmMsg1)
            lines.push_back(NTLMMessage1Header(false));
        else if (server_.ntlm == THttpNTLMState::ntlmMsg3)
            lines.push_back(NTLMMessage3Header(false));
        else if (server_.digest == THttpDigestState::digestSend)
            lines.push_back(DigestAuthHeader(false, method, target));
        else if (server_.basic == THttpBasicState::basicSend)
            lines.push_back(BasicAuthHeader(false));
    }
    if (proxy_.ntlm == THttpNTLMState::ntlmMsg1)
        lines.push_back(NTLMMessage1Header(true));
    else if (proxy_.ntlm == THttpNTLMState::ntlmMsg3)
        lines.push_back(NTLMMessage3Header(true));
    else if (proxy_.digest == THttpDigestState::digestSend)
        lines.push_back(DigestAuthHeader(true, method, target));
    else if (proxy_.basic == THttpBasicState::basicSend)
        lines.push_back(BasicAuthHeader(true));
}

std::string THttpAuthenticator::BasicAuthHeader(bool proxy) const {
    if (proxy)
        return "Proxy-Authorization: Basic " + Base64Encode(opts_.proxyUsername + ":" + opts_.proxyPassword);
    return "Authorization: Basic " + Base64Encode(currUsername_ + ":" + currPassword_);
}

std::string THttpAuthenticator::DigestAuthHeader(bool proxy, const std::string& method,
                                                 const std::string& target) {
    if (proxy) {
        // The proxy's nonce count counts the lines sent since its challenge was read.
        ++proxy_.digestInfo.DigNc;
        return AuthDigestHeaderLine(true, opts_.proxyUsername, opts_.proxyPassword, method, target,
                                    proxy_.digestInfo, proxy_.digestInfo.DigNc);
    }
    return AuthDigestHeaderLine(false, currUsername_, currPassword_, method, target, server_.digestInfo, 1);
}

std::string THttpAuthenticator::NTLMMessage1Header(bool proxy) const {
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") + NtlmGetMessage1();
}

std::string THttpAuthenticator::NTLMMessage3Header(bool proxy) {
    std::string domain, user, host;
    NtlmSplitUserName(proxy ? opts_.proxyUsername : currUsername_, domain, user);
    try {
        host = LocalHostName();
    } catch (Exception&) {
        // The workstation name is optional in the message.
    }
    return std::string(proxy ? "Proxy-Authorization: NTLM " : "Authorization: NTLM ") +
           NtlmGetMessage3(domain, host, user, proxy ? opts_.proxyPassword : currPassword_,
                           proxy ? proxy_.ntlmInfo : server_.ntlmInfo);
}

// ------------------------------------------------------------------ settling

THttpAuthOutcome THttpAuthenticator::ResponseEnded(int status, const std::vector<std::string>& challenges,
                                                   const std::string& responseVer) {
    SettleNTLMState(status);
    SettleDigestState(status);
    SettleBasicState(status);
    // The start step of the challenge taken up (if any) gives the outcome: a retry where the
    // request goes again with the answer, the end where the challenge ends it.
    TResponse r{status, challenges, responseVer, {}};
    if (!PrepareNTLMAuth(r) && !PrepareDigestAuth(r)) PrepareBasicAuth(r);
    return r.out;
}

void THttpAuthenticator::SettleNTLMState(int status) {
    for (const bool proxy : {false, true})
        Settle(Side(proxy).ntlm, THttpNTLMState::ntlmMsg3, THttpNTLMState::ntlmDone, THttpNTLMState::ntlmNone,
               status, proxy);
}

void THttpAuthenticator::SettleDigestState(int status) {
    for (const bool proxy : {false, true})
        Settle(Side(proxy).digest, THttpDigestState::digestSend, THttpDigestState::digestDone,
               THttpDigestState::digestNone, status, proxy);
}

void THttpAuthenticator::SettleBasicState(int status) {
    for (const bool proxy : {false, true})
        Settle(Side(proxy).basic, THttpBasicState::basicSend, THttpBasicState::basicDone,
               THttpBasicState::basicNone, status, proxy);
}

void THttpAuthenticator::AdjustProxyAuthAfter401(int status, bool newConnection) {
    // Only a server challenge concerns the proxy side: the proxy passed that request.
    if (status != 401) return;
    if (newConnection) {
        // The retry goes on a new connection, which must authenticate to the proxy again.
        if (proxy_.ntlm == THttpNTLMState::ntlmDone)
            proxy_.ntlm = THttpNTLMState::ntlmMsg1;
        else if (proxy_.digest == THttpDigestState::digestDone)
            proxy_.digest = THttpDigestState::digestSend;
        else if (proxy_.basic == THttpBasicState::basicDone)
            proxy_.basic = THttpBasicState::basicSend;
    } else {
        if (proxy_.ntlm != THttpNTLMState::ntlmDone)
            proxy_.ntlm = THttpNTLMState::ntlmNone;
        else if (proxy_.digest != THttpDigestState::digestDone)
            proxy_.digest = THttpDigestState::digestNone;
        else if (proxy_.basic != THttpBasicState::basicDone)
            proxy_.basic = THttpBasicState::basicNone;
    }
}

void THttpAuthenticator::TunnelOpened() {
    if (proxy_.ntlm != THttpNTLMState::ntlmNone) proxy_.ntlm = THttpNTLMState::ntlmDone;
    if (proxy_.digest != THttpDigestState::digestNone) proxy_.digest = THttpDigestState::digestDone;
    if (proxy_.basic != THttpBasicState::basicNone) proxy_.basic = THttpBasicState::basicDone;
}

void THttpAuthenticator::NewProxyConnection() {
    if (proxy_.ntlm != THttpNTLMState::ntlmNone) proxy_.ntlm = THttpNTLMState::ntlmMsg1;
}

// ------------------------------------------------------------------ answering a challenge

bool THttpAuthenticator::PrepareNTLMAuth(TResponse& r) {
    const bool dump = log_.Check(TLogOption::loProtSpecDump);
    auto logStates = [&](const char* when) {
        log_.Write(TLogOption::loProtSpecDump,
                   std::string("PrepareNTLMAuth ") + when + ", FStatusCode = " + std::to_string(r.status) +
                       " FProxyAuthNTLMState=" + std::to_string(static_cast<int>(proxy_.ntlm)) +
                       " FAuthNTLMState=" + std::to_string(static_cast<int>(server_.ntlm)));
    };
    if (dump) logStates("begin");
    const bool taken = PrepareAuth(THttpAuthType::httpAuthNtlm, r);
    if (log_.Check(TLogOption::loProtSpecDump)) logStates("end");
    return taken;
}

bool THttpAuthenticator::PrepareDigestAuth(TResponse& r) {
    return PrepareAuth(THttpAuthType::httpAuthDigest, r);
}

bool THttpAuthenticator::PrepareBasicAuth(TResponse& r) {
    return PrepareAuth(THttpAuthType::httpAuthBasic, r);
}

bool THttpAuthenticator::PrepareAuth(THttpAuthType scheme, TResponse& r) {
    THttpCliOption refuse = THttpCliOption::httpoNoBasicAuth;
    if (scheme == THttpAuthType::httpAuthDigest) refuse = THttpCliOption::httpoNoDigestAuth;
    if (scheme == THttpAuthType::httpAuthNtlm) refuse = THttpCliOption::httpoNoNTLMAuth;
    if (opts_.options.Contains(refuse) &&
        ((r.status == 401 && opts_.serverAuth == scheme) || (r.status == 407 && opts_.proxyAuth == scheme)))
        return false;

    bool proxy;
    if (r.status == 401)
        proxy = false;
    else if (r.status == 407)
        proxy = true;
    else
        return false;
    // A side works on one scheme at a time.
    THttpAuthSide& side = Side(proxy);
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
    if (r.challenges.empty() || !othersNone || user.empty() || pass.empty()) return false;

    // The last challenge of the scheme is answered first; OnBeforeAuth may pass it over.
    bool allow = false;
    for (std::size_t i = r.challenges.size(); i-- > 0;) {
        const std::string value = r.challenges[i];
        if (!IsAuthChallengeOf(value, scheme)) continue;
        allow = true;
        if (beforeAuth_) beforeAuth_(scheme, proxy, value, allow);
        if (!allow) continue;
        switch (scheme) {
        case THttpAuthType::httpAuthDigest:
            if (!AuthDigestParseChallenge(value, side.digestInfo)) {
                allow = false;
                continue;
            }
            StartSimpleAuth(scheme, proxy, r);
            break;
        case THttpAuthType::httpAuthNtlm:
            StartNTLMAuth(proxy, r);
            break;
        default:
            StartSimpleAuth(scheme, proxy, r);
            break;
        }
        break;
    }
    return allow;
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

void THttpAuthenticator::StartSimpleAuth(THttpAuthType scheme, bool proxy, TResponse& r) {
    THttpAuthSide& side = Side(proxy);
    const bool digest = scheme == THttpAuthType::httpAuthDigest;
    const std::string prefix = proxy ? "Proxy" : "";
    bool refused = false;
    const std::string unexpected = "Unexpected " + prefix + (digest ? "AuthDigestState" : "AuthBasicState");
    const bool started = digest ? StartSimple(side.digest, THttpDigestState::digestNone,
                                              THttpDigestState::digestSend, refused, unexpected.c_str())
                                : StartSimple(side.basic, THttpBasicState::basicNone,
                                              THttpBasicState::basicSend, refused, unexpected.c_str());
    if (started) {
        if (log_.Check(TLogOption::loProtSpecInfo))
            log_.Write(TLogOption::loProtSpecInfo, "Starting " + (proxy ? prefix + " " : prefix) +
                                                       (digest ? "Digest" : "Basic") + " authentication");
        // A side works on one scheme at a time.
        if (digest)
            side.basic = THttpBasicState::basicNone;
        else
            side.digest = THttpDigestState::digestNone;
        side.ntlm = THttpNTLMState::ntlmNone;
        r.out.next = THttpAuthNext::Retry;
    } else if (refused) {
        r.out.clearChallenges = true;
        r.out.next = THttpAuthNext::End;
    }
}

void THttpAuthenticator::StartNTLMAuth(bool proxy, TResponse& r) {
    THttpAuthSide& side = Side(proxy);
    switch (side.ntlm) {
    case THttpNTLMState::ntlmNone:
        if (log_.Check(TLogOption::loProtSpecInfo))
            log_.Write(TLogOption::loProtSpecInfo,
                       proxy ? "Starting Proxy NTLM authentication" : "Starting NTLM authentication");
        side.ntlm = THttpNTLMState::ntlmMsg1;
        side.basic = THttpBasicState::basicNone;
        // The server side has always left a Digest state as it was.
        if (proxy) side.digest = THttpDigestState::digestNone;
        if (NeedsKeepAlive(opts_.requestVer, r.responseVer))
            (proxy ? r.out.keepAlive.proxyConnection : r.out.keepAlive.connection) = true;
        r.out.next = THttpAuthNext::Retry;
        break;
    case THttpNTLMState::ntlmMsg1: {
        // The answer to the negotiate message carries the challenge.
        std::string challenge;
        for (std::size_t i = r.challenges.size(); i-- > 0;) {
            if (!IsAuthChallengeOf(r.challenges[i], THttpAuthType::httpAuthNtlm)) continue;
            challenge = r.challenges[i].size() > 5 ? r.challenges[i].substr(5, 1000) : std::string();
            break;
        }
        if (IcsTrim(challenge).empty()) {
            // A bare "NTLM" holds no challenge, and an authenticate message made from nothing
            // cannot succeed. The handshake starts again once (on a new connection when this one
            // closed: the server may have lost what the negotiate message began); a second bare
            // answer ends the request with it.
            if (!side.ntlmRestarted) {
                side.ntlmRestarted = true;
                if (log_.Check(TLogOption::loProtSpecInfo))
                    log_.Write(TLogOption::loProtSpecInfo, proxy ? "No Proxy NTLM challenge: starting again"
                                                                 : "No NTLM challenge: starting again");
                r.out.next = THttpAuthNext::Retry;
                break;
            }
            r.out.clearChallenges = true;
            side.ntlm = THttpNTLMState::ntlmNone;
            side.ntlmChallengeMissing = true;
            r.out.reasonNote = std::string(proxy ? "the proxy" : "the server") +
                               " sent no NTLM challenge (a bare \"NTLM\" answered the negotiate message)";
            r.out.next = THttpAuthNext::End;
            break;
        }
        side.ntlmInfo = NtlmGetMessage2(challenge);
        side.ntlm = THttpNTLMState::ntlmMsg3;
        r.out.next = THttpAuthNext::Retry;
        break;
    }
    case THttpNTLMState::ntlmMsg3:
        r.out.clearChallenges = true;
        side.ntlm = THttpNTLMState::ntlmNone;
        r.out.next = THttpAuthNext::End;
        break;
    default:
        throw EHttpException(proxy ? "Unexpected ProxyAuthNTLMState" : "Unexpected AuthNTLMState",
                             httperr::AuthState);
    }
}

} // namespace lp
