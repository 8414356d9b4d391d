// The client's credentials belong to the origin (scheme, host, port) of the request's URL: which
// forms of Location keep that origin, which leave it, and what LocationTrusted and credentials
// in the Location change. Two scripted peers on loopback record every request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpTestPeers.h"
#include "http/IcsBase64.h"
#include "http/IcsHttpProt.h"

using namespace lp;
using lp::test::PeerConn;
using lp::test::ScriptedHttpPeer;

namespace {

// The Authorization line of a recorded request, empty when it had none.
std::string AuthorizationOf(const std::string& request) {
    // The leading line break ties the match to the start of a header line, so a
    // Proxy-Authorization line is not taken for this one.
    const std::string name = "\r\nAuthorization: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

} // namespace

// Each case uses a new client, which asks the first peer for /go and follows the redirect to
// /next. The first request must carry the user's credentials; the second shows what the redirect
// did to them.
TEST(CredentialOrigin, WhichLocationsKeepTheCredentials) {
    // The first peer's handler holds this by reference and reads it when /go arrives, so each case
    // must set it before its Get.
    std::string location; // the first peer's answer to /go
    ScriptedHttpPeer second([&](PeerConn& conn, int) {
        for (std::string req = conn.ReadRequest(); !req.empty(); req = conn.ReadRequest()) {
            second.Record(req);
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    ScriptedHttpPeer first([&](PeerConn& conn, int) {
        for (std::string req = conn.ReadRequest(); !req.empty(); req = conn.ReadRequest()) {
            first.Record(req);
            // The space after the path makes this match /go alone; /next falls through to the 200.
            if (req.rfind("GET /go ", 0) == 0)
                conn.Send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    // The ports are known only once both peers exist, so the cases that name a port are built
    // after them.
    const std::string p = first.Port(), q = second.Port();
    const std::string user = "Basic " + Base64Encode("u:p");
    struct Case {
        const char* name;
        std::string location;
        bool trusted;
        // False for localhost although the credentials are withheld there: the name leads to the
        // first peer, but the origin compares host names, not the addresses behind them.
        bool toSecond;         // the second request goes to the second peer
        std::string sent;      // its Authorization line
        std::string withheld;  // CredentialsWithheldFor() afterwards
    } cases[] = {
        {"absolute path", "/next", false, false, user, ""},
        {"same origin, scheme in capitals", "HTTP://127.0.0.1:" + p + "/next", false, false, user, ""},
        {"another port", "http://127.0.0.1:" + q + "/next", false, true, "", "127.0.0.1:" + q},
        {"another port by //", "//127.0.0.1:" + q + "/next", false, true, "", "127.0.0.1:" + q},
        {"another name for the same address", "http://localhost:" + p + "/next", false, false, "",
         "localhost:" + p},
        {"another port, trusted", "http://127.0.0.1:" + q + "/next", true, true, user, ""},
        {"credentials in the Location", "http://loc:pw@127.0.0.1:" + q + "/next", false, true,
         "Basic " + Base64Encode("loc:pw"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        location = c.location;
        // The peers keep their records across all cases, so each case counts from where the last
        // one ended.
        const std::size_t firstBefore = first.Requests().size(), secondBefore = second.Requests().size();
        TStringStream rcvd;
        THttpCli client;
        client.SetURL(first.Url("/go"));
        client.SetRcvdStream(&rcvd);
        client.SetTimeout(10);
        client.SetUsername("u");
        client.SetPassword("p");
        // Neither peer ever sends a 401, so the credentials appear only because Basic is chosen up
        // front.
        client.SetServerAuth(THttpAuthType::httpAuthBasic);
        client.SetLocationTrusted(c.trusted);
        client.Get();
        EXPECT_EQ(client.StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), "ok");
        EXPECT_EQ(client.CredentialsWithheldFor(), c.withheld);
        const auto firstSeen = first.Requests();
        const auto secondSeen = second.Requests();
        // A redirect to the second peer leaves one new request at each peer; otherwise the first
        // peer gets both /go and /next. These are assertions because the indexing below relies on
        // the counts.
        ASSERT_EQ(firstSeen.size(), firstBefore + (c.toSecond ? 1 : 2));
        ASSERT_EQ(secondSeen.size(), secondBefore + (c.toSecond ? 1 : 0));
        EXPECT_EQ(AuthorizationOf(firstSeen[firstBefore]), user);
        const std::string& next = c.toSecond ? secondSeen.back() : firstSeen.back();
        EXPECT_EQ(next.rfind("GET /next ", 0), 0u) << next;
        EXPECT_EQ(AuthorizationOf(next), c.sent) << next;
    }
}
