// Authentication of one request of the HTTP client, apart from the client that carries it: the
// request's credentials and which origin they are for, one THttpAuthSide each for the server
// (status 401, "Authorization:") and the proxy (status 407, "Proxy-Authorization:"), and the
// six small state machines (Basic, Digest, NTLM on either side) that decide which
// authorization line goes with the next request. Credentials go out at once when ServerAuth /
// ProxyAuth name a scheme, or in answer to a challenge, after which the request is issued again.
//
// The authenticator sends nothing and posts nothing: it says what the client does (send these
// lines, hold the body back, issue the request again, end it) and the client does it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/HttpLogHook.h"
#include "http/HttpRequestOptions.h"
#include "http/IcsDigestAuth.h"
#include "http/IcsNtlmMsgs.h"

namespace lp {

enum class THttpBasicState : std::uint8_t { basicNone = 0, basicSend = 1, basicDone = 2 };
enum class THttpDigestState : std::uint8_t { digestNone = 0, digestSend = 1, digestDone = 2 };
enum class THttpNTLMState : std::uint8_t { ntlmNone = 0, ntlmMsg1 = 1, ntlmMsg3 = 2, ntlmDone = 3 };

// Where authentication stands with one side, the server or the proxy: the state of each
// scheme and what the last challenge of Digest and NTLM said.
struct THttpAuthSide {
    THttpBasicState basic = THttpBasicState::basicNone;
    THttpDigestState digest = THttpDigestState::digestNone;
    THttpNTLMState ntlm = THttpNTLMState::ntlmNone;
    // This request's NTLM handshake was started again after an answer to the negotiate message
    // that held no challenge.
    bool ntlmRestarted = false;
    // ... and the answer to the second negotiate message held none either: the request ended.
    bool ntlmChallengeMissing = false;
    TAuthDigestResponseInfo digestInfo;
    TNTLM_Msg2_Info ntlmInfo;
};

// What the client does once a response has ended, as far as authentication decides it.
enum class THttpAuthNext : std::uint8_t {
    NotTaken, // no challenge was taken up: the request is done with this response
    Retry,    // a challenge is answered: the request is issued again (WM_HTTP_LOGIN)
    End,      // the challenge ends the request (credentials refused, no NTLM challenge)
};

// The request lines NTLM needs: it authenticates the connection, not the request, and HTTP/1.0
// on either side closes the connection unless the request asks to keep it.
struct THttpAuthKeepAlive {
    bool connection = false;      // "Connection: Keep-alive"
    bool proxyConnection = false; // "Proxy-Connection: Keep-alive"
};

// The answer to a response that has ended.
struct THttpAuthOutcome {
    THttpAuthNext next = THttpAuthNext::NotTaken;
    THttpAuthKeepAlive keepAlive;
    // The challenges are used up (refused credentials, an NTLM handshake that ended): the client
    // clears its list of them.
    bool clearChallenges = false;
    // Said of the response's end (an NTLM challenge that never came); the client adds it to the
    // reason phrase, after ": " when that is not empty.
    std::string reasonNote;
};

// The application's say before a challenge is answered (the client's OnBeforeAuth): allow comes
// in true; false passes the challenge over.
using THttpAuthAllowHook =
    std::function<void(THttpAuthType scheme, bool proxy, const std::string& challenge, bool& allow)>;

class THttpAuthenticator {
public:
    // The settings are read where they are, at each step: the client's record, changed between
    // requests.
    THttpAuthenticator(const THttpRequestOptions& opts, THttpLogHook log, THttpAuthAllowHook beforeAuth);

    const THttpAuthSide& Server() const { return server_; }
    const THttpAuthSide& Proxy() const { return proxy_; }
    // The request ended on a 401 (407) because the server (proxy) answered the NTLM negotiate
    // message twice without a challenge.
    bool NtlmChallengeMissing() const { return server_.ntlmChallengeMissing || proxy_.ntlmChallengeMissing; }
    // The credentials the server gets with the current target; empty when it gets none.
    const std::string& Username() const { return currUsername_; }
    const std::string& Password() const { return currPassword_; }
    // "host:port" of the relocation target the credentials were kept from in this request
    // ("scheme://host:port" when only the scheme differs); empty while none was.
    const std::string& CredentialsWithheldFor() const { return credentialsWithheldFor_; }

    // "scheme://host:port" of a target, lower-cased, an IPv6 host in brackets; no scheme is "http".
    static std::string Origin(const std::string& protocol, const std::string& host, const std::string& port);

    // ------------------------------------------------------------ a request starts
    // The request's credentials: the URL's user and password where it names them, the settings'
    // otherwise; they are the user's, for origin alone.
    void BeginRequest(const std::string& urlUser, const std::string& urlPass, const std::string& origin);
    // Every state as a new request starts it; on a reused connection the proxy has accepted the
    // credentials already. responseVer: of the last response on the connection.
    THttpAuthKeepAlive SetupForRequest(bool reusing, const std::string& responseVer);
    // Which credentials go to a relocation's target of origin, once its protocol, host and port
    // are known; user and pass are those the Location itself carries. The server side starts
    // again for them.
    THttpAuthKeepAlive RelocationCredentials(const std::string& origin, const std::string& user,
                                             const std::string& pass, const std::string& responseVer);

    // ------------------------------------------------------------ a request goes out
    // The request carries an NTLM negotiate message (either side): its body is held back, and
    // announced as Content-Length: 0.
    bool BodyHeldBack() const;
    // The proxy's handshake is under way: a tunnel's CONNECT goes (again) before the request.
    bool ProxyHandshakeUnderWay() const;
    // Adds the authorization lines of the request (a CONNECT when connect: no server line) for
    // method and target (the request line's). proxyConnected: the proxy has answered a tunnel's
    // CONNECT on this connection; while it has not, a finished NTLM handshake with the proxy
    // starts again.
    void AddAuthorizationLines(std::vector<std::string>& lines, bool connect, bool proxyConnected,
                               const std::string& method, const std::string& target);
    std::string BasicAuthHeader(bool proxy) const;
    std::string DigestAuthHeader(bool proxy, const std::string& method, const std::string& target);
    std::string NTLMMessage1Header(bool proxy) const;
    std::string NTLMMessage3Header(bool proxy);

    // ------------------------------------------------------------ a response has ended
    // Settles the states by the status, then answers the last challenge of the first scheme
    // (NTLM, Digest, Basic) that can be answered. Raises EHttpException (httperr::AuthState)
    // when a state machine is where no challenge can reach it.
    THttpAuthOutcome ResponseEnded(int status, const std::vector<std::string>& challenges,
                                   const std::string& responseVer);
    // After a challenge was taken up: only a server's (401) concerns the proxy side, which the
    // request passed. newConnection: the retry goes on a new connection, which must
    // authenticate to the proxy again.
    void AdjustProxyAuthAfter401(int status, bool newConnection);
    // The proxy opened the tunnel: its handshake is done.
    void TunnelOpened();
    // A new connection to the proxy: an NTLM exchange with it starts again.
    void NewProxyConnection();

private:
    // The response being answered and what the answer is so far.
    struct TResponse {
        int status;
        const std::vector<std::string>& challenges;
        const std::string& responseVer;
        THttpAuthOutcome out;
    };

    THttpAuthSide& Side(bool proxy) { return proxy ? proxy_ : server_; }
    // The server side's states for the current credentials, as a new request starts them.
    THttpAuthKeepAlive SetupServerAuth(const std::string& responseVer);
    void SettleNTLMState(int status);
    void SettleDigestState(int status);
    void SettleBasicState(int status);
    // True when the scheme's challenge was taken up; its start step has set r.out.
    bool PrepareNTLMAuth(TResponse& r);
    bool PrepareDigestAuth(TResponse& r);
    bool PrepareBasicAuth(TResponse& r);
    // The shape PrepareNTLMAuth, PrepareDigestAuth and PrepareBasicAuth share.
    bool PrepareAuth(THttpAuthType scheme, TResponse& r);
    // The start steps of one side (Basic or Digest, and NTLM): r.out.next is Retry where the
    // request goes again with the answer, End where the challenge ends it.
    void StartSimpleAuth(THttpAuthType scheme, bool proxy, TResponse& r);
    void StartNTLMAuth(bool proxy, TResponse& r);

    const THttpRequestOptions& opts_;
    THttpLogHook log_;
    THttpAuthAllowHook beforeAuth_;
    THttpAuthSide server_; // the server's challenges and our answers
    THttpAuthSide proxy_;  // the proxy's
    std::string currUsername_, currPassword_;
    // The origin the current credentials are for; the user's credentials and their origin.
    std::string credOrigin_;
    std::string userUsername_, userPassword_, userOrigin_;
    std::string credentialsWithheldFor_;
};

} // namespace lp
