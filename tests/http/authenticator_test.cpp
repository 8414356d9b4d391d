// THttpAuthenticator without a connection: which credentials go to a relocation's target, and
// what the end of a response asks of the client (the next step, the Connection lines, the
// challenges and the reason). The wire-level tests (httpauth_test.cpp, credentialorigin_test.cpp)
// go through apache2, squid and scripted peers; these take the cases those cannot reach (a
// change of scheme alone, a detour back to the user's origin) and the answer's own fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/HttpAuthenticator.h"
#include "http/IcsBase64.h"

using namespace lp;

namespace {

// The lines the authenticator logs, at every level.
struct TLogLines {
    std::vector<std::string> lines;
    THttpLogHook Hook() {
        return THttpLogHook{[](TLogOption) { return true; },
                            [this](TLogOption, std::string_view m) { lines.emplace_back(m); }};
    }
};

// The one Authorization line of the next request, empty when it carries none.
std::string ServerLine(THttpAuthenticator& auth) {
    std::vector<std::string> lines;
    auth.AddAuthorizationLines(lines, false, true, "GET", "/");
    return lines.empty() ? std::string() : lines.front();
}

} // namespace

// From http://a.test:8080 with the user's credentials u:p (or none), through the targets of the
// steps in turn: the credentials the target gets, whom they were kept from, whether the server's
// exchange started again (the Connection line NTLM asks for under HTTP/1.0) and what was logged.
TEST(AuthenticatorCredentials, WhichTargetGetsThem) {
    struct Step {
        std::string origin, user, pass; // user and pass: those the Location carries
    };
    struct Case {
        const char* name;
        std::string settingsUser, urlUser; // the settings' user, the URL's
        bool trusted;
        std::vector<Step> steps;
        std::string user, pass, withheld; // after the last step
        bool startedAgain;                // by the last step
        std::vector<std::string> log;
    };
    const std::string a = "http://a.test:8080";
    const std::string kept = "Credentials not sent to another host: ";
    const Case cases[] = {
        {"same origin", "u", "", false, {{a, "", ""}}, "u", "p", "", false, {}},
        {"another host",
         "u",
         "",
         false,
         {{"http://b.test:8080", "", ""}},
         "",
         "",
         "b.test:8080",
         false,
         {kept + "b.test:8080"}},
        {"another port",
         "u",
         "",
         false,
         {{"http://a.test:8081", "", ""}},
         "",
         "",
         "a.test:8081",
         false,
         {kept + "a.test:8081"}},
        // Host and port the same: the scheme names the target.
        {"the scheme only",
         "u",
         "",
         false,
         {{"https://a.test:8080", "", ""}},
         "",
         "",
         "https://a.test:8080",
         false,
         {kept + "https://a.test:8080"}},
        {"trusted", "u", "", true, {{"https://b.test:443", "", ""}}, "u", "p", "", true, {}},
        {"credentials in the Location",
         "u",
         "",
         false,
         {{"http://b.test:8080", "loc", "pw"}},
         "loc",
         "pw",
         "",
         true,
         {}},
        // A user without a password is no credentials.
        {"a user alone in the Location",
         "u",
         "",
         false,
         {{"http://b.test:8080", "loc", ""}},
         "",
         "",
         "b.test:8080",
         false,
         {kept + "b.test:8080"}},
        {"back to the user's origin",
         "u",
         "",
         false,
         {{"http://b.test:8080", "", ""}, {a, "", ""}},
         "u",
         "p",
         "",
         true,
         {kept + "b.test:8080"}},
        // The Location's credentials are for its own origin alone.
        {"the Location's credentials elsewhere",
         "",
         "",
         false,
         {{"http://b.test:8080", "loc", "pw"}, {"http://c.test:8080", "", ""}},
         "",
         "",
         "c.test:8080",
         false,
         {kept + "c.test:8080"}},
        {"the URL's credentials are the user's",
         "u",
         "x",
         false,
         {{"http://b.test:8080", "", ""}, {a, "", ""}},
         "x",
         "p",
         "",
         true,
         {kept + "b.test:8080"}},
        // Nothing to keep: nothing said.
        {"no credentials", "", "", false, {{"http://b.test:8080", "", ""}}, "", "", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THttpRequestOptions opts;
        opts.username = c.settingsUser;
        opts.password = c.settingsUser.empty() ? "" : "p";
        opts.serverAuth = THttpAuthType::httpAuthNtlm;
        opts.requestVer = "1.1";
        opts.locationTrusted = c.trusted;
        TLogLines log;
        THttpAuthenticator auth(opts, log.Hook(), nullptr);
        auth.BeginRequest(c.urlUser, "", a);
        auth.SetupForRequest(false, "1.1");
        THttpAuthKeepAlive k;
        for (const Step& s : c.steps)
            k = auth.RelocationCredentials(s.origin, s.user, s.pass, "1.0");
        EXPECT_EQ(auth.Username(), c.user);
        EXPECT_EQ(auth.Password(), c.pass);
        EXPECT_EQ(auth.CredentialsWithheldFor(), c.withheld);
        EXPECT_EQ(k.connection, c.startedAgain);
        EXPECT_FALSE(k.proxyConnection);
        // The server's exchange is set up for what the target gets.
        EXPECT_EQ(auth.Server().ntlm, c.user.empty() ? THttpNTLMState::ntlmNone : THttpNTLMState::ntlmMsg1);
        EXPECT_EQ(log.lines, c.log);
    }
}

// The answer to the end of each response in turn: the client's next step and what it applies.
TEST(AuthenticatorAnswer, WhatTheEndOfAResponseAsks) {
    THttpRequestOptions opts;
    opts.username = "u";
    opts.password = "p";
    opts.requestVer = "1.0";
    std::vector<std::string> offered;
    bool allow = true;
    TLogLines log;
    THttpAuthenticator auth(opts, log.Hook(), [&](THttpAuthType, bool proxy, const std::string& c, bool& ok) {
        offered.push_back((proxy ? "proxy " : "server ") + c);
        ok = allow;
    });
    const std::vector<std::string> basic = {"Basic realm=\"r\""};

    // A first challenge is answered, a second one to the same credentials refuses them.
    auth.BeginRequest("", "", "http://a.test:80");
    auth.SetupForRequest(false, "");
    THttpAuthOutcome o = auth.ResponseEnded(401, basic, "1.1");
    EXPECT_EQ(o.next, THttpAuthNext::Retry);
    EXPECT_FALSE(o.clearChallenges);
    EXPECT_EQ(ServerLine(auth), "Authorization: Basic " + Base64Encode("u:p"));
    o = auth.ResponseEnded(401, basic, "1.1");
    EXPECT_EQ(o.next, THttpAuthNext::End);
    EXPECT_TRUE(o.clearChallenges);
    EXPECT_EQ(ServerLine(auth), "");
    EXPECT_EQ(offered, (std::vector<std::string>{"server " + basic[0], "server " + basic[0]}));
    // Passed over by the application, or no challenge at all: nothing taken.
    allow = false;
    auth.SetupForRequest(false, "");
    EXPECT_EQ(auth.ResponseEnded(401, basic, "1.1").next, THttpAuthNext::NotTaken);
    EXPECT_EQ(auth.ResponseEnded(200, {}, "1.1").next, THttpAuthNext::NotTaken);
    allow = true;

    // NTLM under HTTP/1.0 asks for the connection to stay; a bare answer to the negotiate message
    // starts it again once, a second one ends the request with a reason.
    auth.SetupForRequest(false, "");
    const std::vector<std::string> bare = {"NTLM"};
    o = auth.ResponseEnded(401, bare, "1.1");
    EXPECT_EQ(o.next, THttpAuthNext::Retry);
    EXPECT_TRUE(o.keepAlive.connection);
    EXPECT_FALSE(o.keepAlive.proxyConnection);
    EXPECT_TRUE(auth.BodyHeldBack());
    o = auth.ResponseEnded(401, bare, "1.1");
    EXPECT_EQ(o.next, THttpAuthNext::Retry);
    EXPECT_TRUE(o.reasonNote.empty());
    EXPECT_FALSE(auth.NtlmChallengeMissing());
    o = auth.ResponseEnded(401, bare, "1.1");
    EXPECT_EQ(o.next, THttpAuthNext::End);
    EXPECT_TRUE(o.clearChallenges);
    EXPECT_FALSE(o.keepAlive.connection);
    EXPECT_EQ(o.reasonNote,
              "the server sent no NTLM challenge (a bare \"NTLM\" answered the negotiate message)");
    EXPECT_TRUE(auth.NtlmChallengeMissing());
    EXPECT_FALSE(auth.BodyHeldBack());
    // A new request starts without it.
    auth.SetupForRequest(false, "");
    EXPECT_FALSE(auth.NtlmChallengeMissing());
}

// The proxy's side: its handshake is under way until the tunnel opens; a new proxy connection
// starts an NTLM exchange with it again, and the CONNECT carries no server line.
TEST(AuthenticatorAnswer, TheProxySide) {
    THttpRequestOptions opts;
    opts.proxy = "proxy.test";
    opts.proxyUsername = "pu";
    opts.proxyPassword = "pp";
    opts.username = "u";
    opts.password = "p";
    opts.serverAuth = THttpAuthType::httpAuthBasic;
    opts.requestVer = "1.1";
    THttpAuthenticator auth(opts, THttpLogHook{}, nullptr);
    auth.BeginRequest("", "", "https://a.test:443");
    auth.SetupForRequest(false, "1.1");
    EXPECT_FALSE(auth.ProxyHandshakeUnderWay());
    const THttpAuthOutcome o = auth.ResponseEnded(407, {"Basic realm=\"p\""}, "1.1");
    EXPECT_EQ(o.next, THttpAuthNext::Retry);
    EXPECT_TRUE(auth.ProxyHandshakeUnderWay());
    std::vector<std::string> lines;
    auth.AddAuthorizationLines(lines, true, false, "CONNECT", "");
    EXPECT_EQ(lines, (std::vector<std::string>{"Proxy-Authorization: Basic " + Base64Encode("pu:pp")}));
    auth.TunnelOpened();
    EXPECT_FALSE(auth.ProxyHandshakeUnderWay());
    EXPECT_EQ(auth.Proxy().basic, THttpBasicState::basicDone);
    lines.clear();
    auth.AddAuthorizationLines(lines, false, true, "GET", "/");
    EXPECT_EQ(lines, (std::vector<std::string>{"Authorization: Basic " + Base64Encode("u:p")}));

    opts.proxyAuth = THttpAuthType::httpAuthNtlm;
    EXPECT_TRUE(auth.SetupForRequest(false, "1.0").proxyConnection);
    EXPECT_EQ(auth.Proxy().ntlm, THttpNTLMState::ntlmMsg1);
    auth.TunnelOpened();
    EXPECT_EQ(auth.Proxy().ntlm, THttpNTLMState::ntlmDone);
    auth.NewProxyConnection();
    EXPECT_EQ(auth.Proxy().ntlm, THttpNTLMState::ntlmMsg1);
    EXPECT_TRUE(auth.BodyHeldBack());
    // On a reused connection the proxy has them already; the connection is still asked to stay.
    EXPECT_TRUE(auth.SetupForRequest(true, "1.0").proxyConnection);
    EXPECT_EQ(auth.Proxy().ntlm, THttpNTLMState::ntlmDone);
}
