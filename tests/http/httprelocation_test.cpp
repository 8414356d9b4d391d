// Relocation: Location headers from nginx (every redirect status, every form of Location, both
// HTTP versions), the limit and its event, and the target rules through a proxy and after a
// close, against scripted peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "http/HttpRelocation.h"
#include "http/HttpTestPeers.h"
#include "http/IcsHttpProt.h"
#include "socket/IcsWSocketUtils.h"

using namespace lp;
using lp::test::NginxPeer;
using lp::test::PeerConn;
using lp::test::ScriptedHttpPeer;

namespace {

// /a/b/r30x?to=X answers with that status and "Location: X" as given (no absolute form made of
// it) and the connection's number in X-Conn; any path ending in /rq answers with what the
// request was: method, target, body length, connection, Host and body.
const char* const kRedirects = R"(
    location ~ /r301$ { absolute_redirect off; add_header X-Conn $connection always; return 301 $arg_to; }
    location ~ /r302$ { absolute_redirect off; add_header X-Conn $connection always; return 302 $arg_to; }
    location ~ /r303$ { absolute_redirect off; add_header X-Conn $connection always; return 303 $arg_to; }
    location ~ /r307$ { absolute_redirect off; add_header X-Conn $connection always; return 307 $arg_to; }
    location ~ /r308$ { absolute_redirect off; add_header X-Conn $connection always; return 308 $arg_to; }
    location ~ /rq$ {
      client_body_in_single_buffer on;
      rewrite ^ /_teapot break;
      proxy_pass http://127.0.0.1:@PORT@;
      proxy_intercept_errors on;
      error_page 418 = @rq;
    }
    location @rq {
      default_type text/plain;
      return 200 "$request_method $request_uri len=$content_length conn=$connection host=$http_host body=$request_body";
    }
)";

std::unique_ptr<THttpCli> NewClient(const std::string& url, TStream* rcvd) {
    auto c = std::make_unique<THttpCli>();
    c->SetURL(url);
    c->SetRcvdStream(rcvd);
    c->SetTimeout(10);
    return c;
}

// The value of a response header line, empty when absent.
std::string HeaderValue(const THttpCli& c, const std::string& name) {
    for (const std::string& line : c.ReceivedHeader())
        if (line.compare(0, name.size() + 1, name + ":") == 0) return IcsTrim(line.substr(name.size() + 1));
    return std::string();
}

} // namespace

class Relocation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nginx = new NginxPeer(kRedirects); }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }
    static NginxPeer* nginx;
};
NginxPeer* Relocation::nginx = nullptr;

// Every redirect status with every form of Location, for GET and POST, under both versions.
// A POST through 301, 302 or 303 arrives as a GET without a body, through 307 and 308 with its
// whole body; with HTTP/1.1 the same connection carries the second request.
TEST_F(Relocation, EveryStatusAndFormOfLocation) {
    LP_REQUIRE_NGINX(*nginx);
    const std::string p = nginx->Port();
    struct Form {
        const char* name;
        std::string to;
    } forms[] = {
        {"absolute URL", "http://127.0.0.1:" + p + "/rq"},
        {"absolute path", "/a/rq"},
        {"relative", "rq"},
        {"//", "//127.0.0.1:" + p + "/x/rq"},
    };
    const std::string body = "{\"probe\":\"relocated body\"}";
    for (const char* ver : {"1.0", "1.1"}) {
        for (int code : {301, 302, 303, 307, 308}) {
            for (const Form& f : forms) {
                for (THttpRequest rq : {THttpRequest::httpGET, THttpRequest::httpPOST}) {
                    SCOPED_TRACE(std::string(ver) + " " + std::to_string(code) + " " + f.name + " " +
                                 HttpMethodName(rq));
                    TStringStream rcvd;
                    TStringStream send(body);
                    auto c = NewClient(nginx->Url("/a/b/r" + std::to_string(code) + "?to=" + f.to), &rcvd);
                    c->SetRequestVer(ver);
                    c->SetSendStream(&send);
                    int changes = 0;
                    std::string locationSeen;
                    std::string redirectConn;
                    c->OnLocationChange = [&](TObject*) {
                        ++changes;
                        locationSeen = c->Location();
                    };
                    c->OnHeaderEnd = [&](TObject*) {
                        if (c->StatusCode() == code) redirectConn = HeaderValue(*c, "X-Conn");
                    };
                    int done = 0;
                    c->OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t) { ++done; };
                    c->RunRequestSync(rq);
                    ASSERT_EQ(c->StatusCode(), 200);
                    EXPECT_EQ(changes, 1);
                    EXPECT_EQ(done, 1);
                    EXPECT_EQ(c->LocationChangeCurCount(), 1);
                    std::string target = "/rq";
                    if (std::string(f.name) == "absolute path") target = "/a/rq";
                    if (std::string(f.name) == "relative") target = "/a/b/rq";
                    if (std::string(f.name) == "//") target = "/x/rq";
                    EXPECT_EQ(locationSeen, "http://127.0.0.1:" + p + target);
                    const bool keepsBody = rq == THttpRequest::httpPOST && (code == 307 || code == 308);
                    const std::string expect = (keepsBody ? "POST " : "GET ") + target +
                                               " len=" + (keepsBody ? std::to_string(body.size()) : "") +
                                               " conn=";
                    // Only the final response is in the stream: the redirect's page was cut off.
                    const std::string got = rcvd.DataString();
                    ASSERT_EQ(got.compare(0, expect.size(), expect), 0) << got;
                    EXPECT_NE(got.find(" host=127.0.0.1:" + p + " "), std::string::npos) << got;
                    EXPECT_EQ(got.substr(got.find(" body=") + 6), keepsBody ? body : "") << got;
                    EXPECT_EQ(c->RequestType(),
                              keepsBody || rq == THttpRequest::httpGET ? rq : THttpRequest::httpGET);
                    // HTTP/1.1 keeps the connection for the same endpoint; 1.0 closes it.
                    const std::string conn =
                        got.substr(expect.size(), got.find(' ', expect.size()) - expect.size());
                    if (std::string(ver) == "1.1")
                        EXPECT_EQ(conn, redirectConn);
                    else
                        EXPECT_NE(conn, redirectConn);
                }
            }
        }
    }
}

// Two 307 in a row send the whole body each time. nginx answers each 307 before it has read
// the body; on a kept-alive connection the rest of the body must still go out before the next
// request, or nginx takes it for that request.
TEST_F(Relocation, TwoTemporaryRedirectsSendTheWholeBodyTwice) {
    LP_REQUIRE_NGINX(*nginx);
    std::string body(1000000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    for (const char* ver : {"1.0", "1.1"}) {
        TStringStream rcvd;
        TStringStream send(body);
        auto c = NewClient(nginx->Url("/r307?to=/r307?to=/rq"), &rcvd);
        c->SetRequestVer(ver);
        c->SetSendStream(&send);
        c->Post();
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(c->LocationChangeCurCount(), 2);
        const std::string got = rcvd.DataString();
        EXPECT_EQ(got.compare(0, 23, "POST /rq len=1000000 co"), 0) << got.substr(0, 80);
        EXPECT_EQ(got.substr(got.find(" body=") + 6), body);
        EXPECT_EQ(c->SentCount(), static_cast<std::int64_t>(body.size()));
    }
}

// With a limit of 1 the second relocation asks; refused, the request ends with that redirect
// (no exception: its status is below 400), allowed, it goes on.
TEST_F(Relocation, LimitAsksAndEndsWithTheRedirectWhenRefused) {
    LP_REQUIRE_NGINX(*nginx);
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        TStringStream rcvd;
        auto c = NewClient(nginx->Url("/r301?to=/r302?to=/rq"), &rcvd);
        c->SetRequestVer("1.1");
        c->SetLocationChangeMaxCount(1);
        std::vector<int> asked;
        c->OnLocationChangeExceeded = [&](TObject*, int count, bool& more) {
            asked.push_back(count);
            more = allow;
        };
        int done = 0;
        c->OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t) { ++done; };
        c->Get();
        EXPECT_EQ(asked, std::vector<int>{2});
        EXPECT_EQ(done, 1);
        if (allow) {
            EXPECT_EQ(c->StatusCode(), 200);
            EXPECT_EQ(rcvd.DataString().compare(0, 7, "GET /rq"), 0);
        } else {
            EXPECT_EQ(c->StatusCode(), 302);
            EXPECT_EQ(c->RequestDoneError(), 0);
            // The redirect's own page stays as the result.
            EXPECT_NE(rcvd.DataString().find("302 Found"), std::string::npos) << rcvd.DataString();
            EXPECT_FALSE(c->RelocationPending());
        }
    }
}

TEST_F(Relocation, NotFollowedEndsWithTheRedirect) {
    LP_REQUIRE_NGINX(*nginx);
    TStringStream rcvd;
    const std::string url = nginx->Url("/r302?to=/rq");
    auto c = NewClient(url, &rcvd);
    c->SetFollowRelocation(false);
    int changes = 0;
    c->OnLocationChange = [&](TObject*) { ++changes; };
    c->Get();
    EXPECT_EQ(c->StatusCode(), 302);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(c->Location(), url);
    EXPECT_EQ(HeaderValue(*c, "Location"), "/rq");
    EXPECT_NE(rcvd.DataString().find("302 Found"), std::string::npos);
}

// A relocation to another port leaves the kept-alive connection for a new one, with the new
// Host line.
TEST_F(Relocation, AnotherPortOpensANewConnection) {
    LP_REQUIRE_NGINX(*nginx);
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            peer.Record(req);
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere");
        }
    });
    TStringStream rcvd;
    auto c = NewClient(nginx->Url("/r302?to=" + peer.Url("/there?q=1")), &rcvd);
    c->SetRequestVer("1.1");
    std::vector<std::string> states;
    c->OnStateChange = [&](TObject*) { states.push_back(HttpStateName(c->State())); };
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "there");
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].compare(0, 28, "GET /there?q=1 HTTP/1.1\r\nAcc"), 0) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nHost: 127.0.0.1:" + peer.Port() + "\r\n"), std::string::npos) << reqs[0];
    EXPECT_EQ(peer.Connections(), 1);
    // A second look-up and connect: the nginx connection was not reused for the new endpoint.
    EXPECT_EQ(std::count(states.begin(), states.end(), "httpDnsLookup"), 2);
    EXPECT_EQ(c->DocumentName(), "there");
}

// ============================================================================ scripted peers

TEST(RelocationRules, UrlDirectory) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"/a/b/c.htm", "/a/b/"},
        {"/a/b/c.htm?x=/y/z", "/a/b/"},
        {"/", "/"},
        {"c.htm", ""},
        {"", ""},
        {"http://h:81/a/b", "http://h:81/a/"},
        {"http://h:81", "http://h:"},
        {"?x/y", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(UrlDirectory(r.in), r.out) << r.in;
}

// Through a proxy the target is an absolute URL: a relative or absolute-path Location is
// resolved against it and goes on the proxy connection; an absolute URL elsewhere closes the
// connection and opens a new one to the same proxy (whose port came from the Proxy setting).
TEST(RelocationRules, ThroughAProxy) {
    ScriptedHttpPeer proxy([&](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            proxy.Record(req);
            const std::string line = req.substr(0, req.find("\r\n"));
            if (line == "GET http://origin.test:8080 HTTP/1.1")
                conn.Send("HTTP/1.1 302 Found\r\nLocation: next.htm\r\nContent-Length: 0\r\n\r\n");
            else if (line == "GET http://origin.test:8080/next.htm HTTP/1.1")
                conn.Send("HTTP/1.1 301 Moved\r\nLocation: /d/e.htm\r\nContent-Length: 3\r\n\r\nold");
            else if (line == "GET http://origin.test:8080/d/e.htm HTTP/1.1")
                conn.Send("HTTP/1.1 302 Found\r\nLocation: http://other.test/f\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
        }
    });
    TStringStream rcvd;
    auto c = NewClient("http://origin.test:8080", &rcvd);
    c->SetProxy("127.0.0.1:" + proxy.Port());
    c->SetRequestVer("1.1");
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "last");
    auto reqs = proxy.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].substr(0, reqs[1].find("\r\n")), "GET http://origin.test:8080/next.htm HTTP/1.1");
    EXPECT_EQ(reqs[2].substr(0, reqs[2].find("\r\n")), "GET http://origin.test:8080/d/e.htm HTTP/1.1");
    EXPECT_NE(reqs[2].find("\r\nHost: origin.test:8080\r\n"), std::string::npos);
    EXPECT_EQ(reqs[3].substr(0, reqs[3].find("\r\n")), "GET http://other.test/f HTTP/1.1");
    EXPECT_NE(reqs[3].find("\r\nHost: other.test\r\n"), std::string::npos) << reqs[3];
    EXPECT_EQ(proxy.Connections(), 2);
    EXPECT_EQ(c->Location(), "http://other.test/f");
    EXPECT_EQ(c->LocationChangeCurCount(), 3);
}

// A 307 that arrives while the body is still going out, on a kept-alive connection: the body is
// finished first, then the request follows on the same connection with its whole body again.
TEST(RelocationRules, RedirectDuringTheBodyFinishesItFirst) {
    // Larger than what the socket buffers take while the peer reads nothing.
    std::string body(8 * 1024 * 1024, '\0');
    lp::test::TestBytes(5).Fill(body.data(), body.size());
    std::atomic<bool> redirected{false};
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        // The redirect goes out at once; the body is taken only once the client has read it.
        conn.Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /two\r\nContent-Length: 0\r\n\r\n");
        for (int i = 0; i < 1000 && !redirected; ++i)
            conn.Pause(10);
        peer.Record(conn.ReadRequest(20000));
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            peer.Record(req);
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    TStringStream send(body);
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/one"), &rcvd);
    c->SetRequestVer("1.1");
    c->SetSendStream(&send);
    std::vector<std::string> events;
    c->OnSendEnd = [&](TObject*) { events.push_back("send end"); };
    c->OnHeaderEnd = [&](TObject*) {
        events.push_back("header " + std::to_string(c->StatusCode()));
        if (c->StatusCode() == 307) redirected = true;
    };
    c->Post();
    EXPECT_EQ(c->StatusCode(), 200);
    EXPECT_EQ(rcvd.DataString(), "ok");
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].compare(0, 15, "POST /one HTTP/"), 0) << reqs[0].substr(0, 40);
    EXPECT_EQ(reqs[1].compare(0, 15, "POST /two HTTP/"), 0) << reqs[1].substr(0, 40);
    for (const std::string& r : reqs) {
        EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == body);
    }
    EXPECT_EQ(peer.Connections(), 1);
    // The redirect came before the first body was out, and the relocation waited for it.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "header 307");
    EXPECT_EQ(events[1], "send end");
    EXPECT_EQ(c->SentCount(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(c->LocationChangeCurCount(), 1);
}

// What a receive stream held before the request stays when a redirect or a challenge without a
// body of its own is cut off it.
TEST(RelocationRules, EarlierContentOfTheStreamSurvives) {
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            if (req.compare(0, 8, "GET /one") == 0)
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
            else if (req.compare(0, 8, "GET /two") == 0)
                conn.Send("HTTP/1.1 302 Found\r\nLocation: /three\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndef");
        }
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/one"), &rcvd);
    c->SetRequestVer("1.1");
    c->Get();
    c->SetURL(peer.Url("/two"));
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "abcdef");
}

// Each request started directly has its own relocation budget, as Get and Post do; a HEAD on a
// kept-alive connection follows its Location too.
TEST(RelocationRules, DirectRequestsHaveTheirOwnBudgetAndHeadFollows) {
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            if (req.compare(0, 6, "HEAD /") == 0 && req.compare(0, 10, "HEAD /end ") != 0)
                conn.Send("HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n");
            else
                conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
    });
    auto c = NewClient(peer.Url("/start"), nullptr);
    c->SetRequestVer("1.1");
    c->SetLocationChangeMaxCount(1);
    int asked = 0;
    c->OnLocationChangeExceeded = [&](TObject*, int, bool&) { ++asked; };
    for (int i = 0; i < 3; ++i) {
        c->RunRequestSync(THttpRequest::httpHEAD);
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(c->LocationChangeCurCount(), 1);
    }
    EXPECT_EQ(asked, 0);
}
