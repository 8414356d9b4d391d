// Where the client connects: --resolve and --connect-to entries, -4 / -6 (IpResolve), the
// next address when one refuses, and the reuse of a connection, against nginx listening on
// 127.0.0.1 and [::1]. nginx answers /who with the Host line it got and the address the
// connection came from, so each test sees what the server saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "http/HttpReport.h"
#include "http/SslHttpCli.h"
#include "support/HttpPeers.h"
#include "support/Loopback.h"
#include "support/TestPki.h"

using namespace lp;
using namespace lp::test;

namespace {

// Served on both families; /go and /go80 send the request on to another name.
std::string WhoConf(bool tls) {
    return std::string("    listen [::1]:@PORT@") + (tls ? " ssl" : "") +
           ";\n"
           "    location = /who { default_type text/plain; return 200 \"host=$http_host "
           "remote=$remote_addr\"; }\n"
           "    location = /go { return 302 $scheme://other.test:$server_port/who; }\n"
           "    location = /go80 { return 302 http://other.test/who; }\n"
           // A new connection for the hop: the override is applied again, not just kept.
           "    location = /go443 { keepalive_timeout 0; return 302 https://service.test/who; }\n"
           "    location = /again { keepalive_timeout 0; return 302 /who; }\n";
}

// One client (TLS-capable, plain for http URLs) with a report and the events counted.
struct RouteGet {
    TSslContext ctx;
    TSslHttpCli cli;
    TStringStream body;
    TRequestReport report;
    std::vector<std::string> lines;
    std::vector<THttpState> states;
    int sessionConnected = 0;
    int sessionClosed = 0;
    int errorCode = 0;

    RouteGet() {
        ctx.SetSslCAFile(Pki().caCert);
        cli.SetSslContext(&ctx);
        cli.SetRequestVer("1.1");
        cli.SetTimeout(10);
        cli.OnSessionConnected = [this](TObject*) { ++sessionConnected; };
        cli.OnSessionClosed = [this](TObject*) { ++sessionClosed; };
        cli.OnStateChange = [this](TObject*) { states.push_back(cli.State()); };
        report.OnLine = [this](const std::string& l) { lines.push_back(l); };
        report.Attach(cli);
    }
    ~RouteGet() {
        report.Detach();
        cli.SetSslContext(nullptr);
    }
    // A synchronous GET: the exception's text, or empty on success; the body in Body().
    std::string Get(const std::string& url) {
        body.Clear();
        states.clear();
        errorCode = 0;
        cli.SetRcvdStream(&body);
        cli.SetURL(url);
        try {
            cli.Get();
        } catch (EHttpException& e) {
            errorCode = e.ErrorCode();
            return e.Message();
        }
        return {};
    }
    std::string Body() const { return body.DataString(); }
    bool Said(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool LookedUp() const {
        return std::find(states.begin(), states.end(), THttpState::httpDnsLookup) != states.end();
    }
    const TReportExchange& Last() const { return report.Exchanges().back(); }
};

THttpResolveEntry Resolve(const std::string& text) {
    THttpResolveEntry e;
    std::string error;
    EXPECT_TRUE(ParseResolveEntry(text, e, error)) << error;
    return e;
}

THttpConnectToEntry ConnectTo(const std::string& text) {
    THttpConnectToEntry e;
    std::string error;
    EXPECT_TRUE(ParseConnectToEntry(text, e, error)) << error;
    return e;
}

} // namespace

// The certificate names service.test only: the check passes because the name stays the URL's
// while the connection goes to the given address.
TEST(ConnectRoute, ResolveReachesANameOnlyCertificateAtTheGivenAddress) {
    NginxPeer nginx(WhoConf(true), NginxPeer::Tls{Pki().serviceChain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    for (const char* addr : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(addr);
        RouteGet g;
        g.cli.SetResolveEntries({Resolve("service.test:" + port + ":" + addr)});
        ASSERT_EQ(g.Get("https://service.test:" + port + "/who"), "");
        EXPECT_EQ(g.cli.StatusCode(), 200);
        const std::string remote = std::string(addr) == "[::1]" ? "::1" : addr;
        EXPECT_EQ(g.Body(), "host=service.test:" + port + " remote=" + remote);
        const TReportExchange& ex = g.Last();
        EXPECT_EQ(ex.lookupName, "service.test");
        EXPECT_EQ(ex.lookupSource, "resolve option");
        EXPECT_EQ(ex.addresses, std::vector<std::string>{remote});
        EXPECT_EQ(ex.addressUsed, remote);
        ASSERT_TRUE(ex.tls.has_value());
        EXPECT_TRUE(ex.tls->verifyChecked);
        EXPECT_EQ(ex.tls->verifyResult, 0);
        EXPECT_TRUE(g.Said("* Name lookup: service.test -> " + remote + " (from --resolve)"));
        EXPECT_TRUE(g.Said("* service.test resolved to " + remote + "; using " + remote));
        const nlohmann::json doc = nlohmann::json::parse(g.report.ToJson());
        EXPECT_EQ(doc["exchanges"][0]["nameLookup"]["source"], "resolve option");
    }
    // The same server by its address fails the check: the certificate holds no address.
    RouteGet byAddress;
    EXPECT_NE(byAddress.Get("https://127.0.0.1:" + port + "/who"), "");
    EXPECT_NE(byAddress.cli.StatusCode(), 200);
}

TEST(ConnectRoute, ConnectToKeepsTheUrlsNameForHostLineAndCertificate) {
    NginxPeer nginx(WhoConf(true), NginxPeer::Tls{Pki().serviceChain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    for (const char* target : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(target);
        const std::string remote = std::string(target) == "[::1]" ? "::1" : target;
        RouteGet g;
        g.cli.SetConnectToEntries({ConnectTo("service.test:443:" + std::string(target) + ":" + port)});
        ASSERT_EQ(g.Get("https://service.test/who"), "");
        EXPECT_EQ(g.Body(), "host=service.test remote=" + remote);
        const TReportExchange& ex = g.Last();
        EXPECT_EQ(ex.lookupName, remote);
        EXPECT_EQ(ex.lookupSource, "connect-to option");
        EXPECT_EQ(ex.port, port);
        ASSERT_TRUE(ex.tls.has_value());
        EXPECT_EQ(ex.tls->verifyResult, 0);
        EXPECT_TRUE(g.Said("* Name lookup: service.test port 443 -> " + remote + " port " + port +
                           " (from --connect-to)"));

        // A redirect to the overridden name and port goes through the entry again, on a new
        // connection (the hop's response closes the old one).
        ASSERT_EQ(g.Get("https://service.test/go443"), "");
        EXPECT_EQ(g.Body(), "host=service.test remote=" + remote);
        ASSERT_GE(g.report.Exchanges().size(), 2u);
        EXPECT_FALSE(g.Last().reusedConnection);
        EXPECT_EQ(g.Last().lookupSource, "connect-to option");
        EXPECT_EQ(g.Last().statusCode, 200);
    }
}

// A connect-to entry whose target has a resolve entry takes the addresses from it, as curl does.
TEST(ConnectRoute, ConnectToTargetTakenFromResolve) {
    NginxPeer nginx(WhoConf(true), NginxPeer::Tls{Pki().serviceChain, Pki().serverKey});
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    RouteGet g;
    g.cli.SetConnectToEntries({ConnectTo("service.test:443:backend.test:" + port)});
    g.cli.SetResolveEntries({Resolve("backend.test:" + port + ":[::1]")});
    ASSERT_EQ(g.Get("https://service.test/who"), "");
    EXPECT_EQ(g.Body(), "host=service.test remote=::1");
    EXPECT_EQ(g.Last().lookupName, "backend.test");
    EXPECT_EQ(g.Last().lookupSource, "resolve option");
    EXPECT_TRUE(
        g.Said("* Name lookup: service.test port 443 -> backend.test port " + port + " (from --connect-to)"));
    EXPECT_TRUE(g.Said("* Name lookup: backend.test -> ::1 (from --resolve)"));
}

TEST(ConnectRoute, RedirectToAnotherNameFollowsItsOverride) {
    NginxPeer nginx(WhoConf(false));
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    {
        RouteGet g;
        g.cli.SetResolveEntries(
            {Resolve("start.test:" + port + ":127.0.0.1"), Resolve("other.test:" + port + ":[::1]")});
        ASSERT_EQ(g.Get("http://start.test:" + port + "/go"), "");
        EXPECT_EQ(g.Body(), "host=other.test:" + port + " remote=::1");
        const auto& ex = g.report.Exchanges();
        ASSERT_EQ(ex.size(), 2u);
        EXPECT_EQ(ex[0].addressUsed, "127.0.0.1");
        EXPECT_EQ(ex[0].statusCode, 302);
        EXPECT_FALSE(ex[1].reusedConnection); // another origin: another connection
        EXPECT_EQ(ex[1].lookupName, "other.test");
        EXPECT_EQ(ex[1].lookupSource, "resolve option");
        EXPECT_EQ(ex[1].addressUsed, "::1");
    }
    {
        RouteGet g;
        g.cli.SetResolveEntries({Resolve("start.test:" + port + ":127.0.0.1")});
        g.cli.SetConnectToEntries({ConnectTo("other.test:80:[::1]:" + port)});
        ASSERT_EQ(g.Get("http://start.test:" + port + "/go80"), "");
        EXPECT_EQ(g.Body(), "host=other.test remote=::1");
        EXPECT_EQ(g.Last().lookupSource, "connect-to option");
    }
}

// -4 and -6 choose the family of the connection: nginx tells which one it saw.
TEST(ConnectRoute, FamilyOfTheConnection) {
    NginxPeer nginx(WhoConf(false));
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    using R = THttpIpResolve;
    const struct Case {
        std::string name;
        std::string url;
        R family;
        std::vector<std::string> resolve;
        std::string remote; // empty: refused with error
        std::string source;
        std::string error;
    } cases[] = {
        {"localhost, any family",
         "http://localhost:" + port + "/who",
         R::ipWhatever,
         {},
         "127.0.0.1",
         "dns",
         ""},
        {"localhost, -4", "http://localhost:" + port + "/who", R::ipV4Only, {}, "127.0.0.1", "dns", ""},
        // The hosts file names localhost as 127.0.0.1 only; localhost is ::1 as well.
        {"localhost, -6", "http://localhost:" + port + "/who", R::ipV6Only, {}, "::1", "dns", ""},
        {"IPv6 literal", "http://[::1]:" + port + "/who", R::ipWhatever, {}, "::1", "literal", ""},
        {"IPv6 literal, -6", "http://[::1]:" + port + "/who", R::ipV6Only, {}, "::1", "literal", ""},
        {"IPv4 literal, -4",
         "http://127.0.0.1:" + port + "/who",
         R::ipV4Only,
         {},
         "127.0.0.1",
         "literal",
         ""},
        {"IPv6 literal, -4",
         "http://[::1]:" + port + "/who",
         R::ipV4Only,
         {},
         "",
         "",
         "can't connect: ::1 is an IPv6 address and the connection may use IPv4 only"},
        {"IPv4 literal, -6",
         "http://127.0.0.1:" + port + "/who",
         R::ipV6Only,
         {},
         "",
         "",
         "can't connect: 127.0.0.1 is an IPv4 address and the connection may use IPv6 only"},
        {"both given, any",
         "http://dual.test:" + port + "/who",
         R::ipWhatever,
         {"dual.test:" + port + ":127.0.0.1,[::1]"},
         "127.0.0.1",
         "resolve option",
         ""},
        {"both given, -6",
         "http://dual.test:" + port + "/who",
         R::ipV6Only,
         {"dual.test:" + port + ":127.0.0.1,[::1]"},
         "::1",
         "resolve option",
         ""},
        {"both given, -4",
         "http://dual.test:" + port + "/who",
         R::ipV4Only,
         {"dual.test:" + port + ":[::1],127.0.0.1"},
         "127.0.0.1",
         "resolve option",
         ""},
        {"IPv4 given, -6",
         "http://v4.test:" + port + "/who",
         R::ipV6Only,
         {"v4.test:" + port + ":127.0.0.1"},
         "",
         "",
         "can't connect: the addresses given for v4.test port " + port +
             " (127.0.0.1) are IPv4 and the connection may use IPv6 only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RouteGet g;
        g.cli.SetIpResolve(c.family);
        std::vector<THttpResolveEntry> entries;
        for (const std::string& r : c.resolve)
            entries.push_back(Resolve(r));
        g.cli.SetResolveEntries(entries);
        const std::string failure = g.Get(c.url);
        if (c.remote.empty()) {
            EXPECT_EQ(failure, c.error);
            EXPECT_EQ(g.cli.ReasonPhrase(), c.error);
            EXPECT_EQ(g.errorCode, httperr::AddressFamily);
            EXPECT_EQ(g.cli.RequestDoneError(), httperr::AddressFamily);
            EXPECT_EQ(g.sessionConnected, 0); // refused before any connection
            continue;
        }
        EXPECT_EQ(g.sessionConnected, 1);
        EXPECT_EQ(g.Last().lookupSource, c.source);
        EXPECT_EQ(g.Last().addressUsed, c.remote);
        if (c.source == "literal" && c.remote == "::1") {
            // What the Host line of an IPv6 literal looks like is not this test's business: the
            // connection went to ::1 and a response came back.
            EXPECT_GT(g.Last().statusCode, 0) << failure;
            continue;
        }
        ASSERT_EQ(failure, "");
        const std::string body = g.Body();
        EXPECT_EQ(body.substr(body.find(" remote=")), " remote=" + c.remote);
    }
}

// A name without an address of the family says which family was looked for.
TEST(ConnectRoute, NameWithoutAnAddressOfTheFamily) {
    RouteGet g;
    g.cli.SetIpResolve(THttpIpResolve::ipV6Only);
    EXPECT_EQ(g.Get("http://no-such-host.invalid/"),
              "can't resolve hostname to IP address: no IPv6 address found for no-such-host.invalid");
    EXPECT_EQ(g.errorCode, winsock::WSAHOST_NOT_FOUND);
}

// The addresses of an entry are tried in order until one connects.
TEST(ConnectRoute, NextAddressWhenOneRefuses) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // 127.0.0.1 only: [::1] refuses on its port.
        NginxPeer nginx(
            "", tls ? std::optional<NginxPeer::Tls>(NginxPeer::Tls{Pki().serviceChain, Pki().serverKey})
                    : std::nullopt);
        LP_REQUIRE_NGINX(nginx);
        nginx.WriteFile("page.txt", "page");
        RouteGet g;
        g.cli.SetResolveEntries({Resolve("service.test:" + nginx.Port() + ":[::1],127.0.0.1")});
        ASSERT_EQ(
            g.Get(std::string(tls ? "https" : "http") + "://service.test:" + nginx.Port() + "/page.txt"), "");
        EXPECT_EQ(g.Body(), "page");
        EXPECT_EQ(g.Last().addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
        EXPECT_EQ(g.Last().addressUsed, "127.0.0.1");
        EXPECT_EQ(g.sessionConnected, 1); // the refused attempt is no session of the client
        EXPECT_EQ(g.Last().tls.has_value(), tls);
    }

    // When every address refuses, the request fails with the last one's reason, once.
    const RefusingPort refusing;
    RouteGet none;
    none.cli.SetResolveEntries({Resolve("x.test:" + refusing.Port() + ":[::1],127.0.0.1")});
    EXPECT_EQ(none.Get("http://x.test:" + refusing.Port() + "/"), "Connection refused (Error #10061)");
    EXPECT_EQ(none.errorCode, 10061);
    EXPECT_EQ(none.sessionConnected, 1);
    EXPECT_EQ(none.sessionClosed, 1);
}

// A kept connection serves the next request only for the same host, port and scheme taking
// the same route: a changed entry makes a new connection to the new address.
TEST(ConnectRoute, ReuseOnlyOnTheSameRoute) {
    NginxPeer nginx(WhoConf(false));
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    const std::string url = "http://r.test:" + port + "/who";
    RouteGet g;
    g.cli.SetResolveEntries(
        {Resolve("r.test:" + port + ":127.0.0.1"), Resolve("s.test:" + port + ":127.0.0.1")});
    ASSERT_EQ(g.Get(url), "");
    EXPECT_TRUE(g.LookedUp());
    ASSERT_EQ(g.Get(url), "");
    EXPECT_FALSE(g.LookedUp()) << "the second request did not reuse the connection";
    EXPECT_TRUE(g.Last().reusedConnection);
    EXPECT_EQ(g.Body(), "host=r.test:" + port + " remote=127.0.0.1");

    // Another name on the same address is another origin.
    ASSERT_EQ(g.Get("http://s.test:" + port + "/who"), "");
    EXPECT_TRUE(g.LookedUp());

    g.cli.SetResolveEntries({Resolve("r.test:" + port + ":[::1]")});
    ASSERT_EQ(g.Get(url), "");
    EXPECT_TRUE(g.LookedUp());
    EXPECT_EQ(g.Body(), "host=r.test:" + port + " remote=::1");
    ASSERT_EQ(g.Get(url), "");
    EXPECT_FALSE(g.LookedUp());

    // A relocation on the same origin stays on the connection, also through an entry.
    ASSERT_EQ(g.Get("http://r.test:" + port + "/again"), "");
    EXPECT_EQ(g.Body(), "host=r.test:" + port + " remote=::1");
}

// Through a proxy the resolve entries apply to the proxy's name; the proxy connects to the
// origin, so a connect-to entry for the origin changes nothing.
TEST(ConnectRoute, ThroughAProxyTheEntriesApplyToTheProxy) {
    NginxPeer nginx(WhoConf(false)); // nginx takes the absolute request target as a proxy would
    LP_REQUIRE_NGINX(nginx);
    const std::string port = nginx.Port();
    const RefusingPort refusing;
    RouteGet g;
    g.cli.SetProxy("proxy.test");
    g.cli.SetProxyPort(port);
    g.cli.SetResolveEntries({Resolve("proxy.test:" + port + ":[::1]")});
    g.cli.SetConnectToEntries({ConnectTo("origin.test:" + port + ":127.0.0.1:" + refusing.Port())});
    ASSERT_EQ(g.Get("http://origin.test:" + port + "/who"), "");
    EXPECT_EQ(g.Body(), "host=origin.test:" + port + " remote=::1");
    EXPECT_EQ(g.Last().lookupName, "proxy.test");
    EXPECT_EQ(g.Last().lookupSource, "resolve option");
    EXPECT_EQ(g.Last().requestLines.front(), "GET http://origin.test:" + port + "/who HTTP/1.1");
}
