// Relocation: Location headers from nginx (every redirect status, every form of Location, both
// HTTP versions), the limit and its event, and the target rules through a proxy and after a
// close, against scripted peers; against a python3 peer that records every request target, the
// resolution of references, which answers are followed and which are final, and fragments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "http/HttpRelocation.h"
#include "http/HttpTestPeers.h"
#include "support/HttpClients.h"
#include "http/ReferenceExamples.h"
#include "http/ServerPeers.h"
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

using lp::test::NewClient;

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

// The bytes of a Location decide what the next request line carries, exactly as the peer reads
// it: spaces, control bytes and bytes outside ASCII go out as escapes (escapes already there stay
// as they are), through a proxy as well. A CR or NUL (an LF ends the line before the client sees
// it) or a host with a space or a control byte is never followed: the redirect, with its body, is
// the answer, and LocationError and the log say why.
TEST(RelocationRules, LocationBytesAreEscapedOrRefused) {
    struct Case {
        const char* name;
        std::string location;
        bool proxy;
        std::string next; // the next request line; empty: no next request
        std::string error;
    } cases[] = {
        {"a bare CR", "/next\rX-Injected: yes", false, "",
         "Redirect not followed: its Location \"/next\\rX-Injected: yes\" holds a CR, LF or NUL byte"},
        {"a NUL", std::string("/next\0X", 7), false, "",
         "Redirect not followed: its Location \"/next\\0X\" holds a CR, LF or NUL byte"},
        // (\x01 and b apart: "\x01b" would be one escape.)
        {"control bytes without a line end", std::string("/a\x01") + "b\x7f\tc", false, "GET /a%01b%7F%09c HTTP/1.1",
         ""},
        {"spaces in the path and the query", "/with space/x y?q=a b", false,
         "GET /with%20space/x%20y?q=a%20b HTTP/1.1", ""},
        {"UTF-8", "/caf\xC3\xA9/\xE2\x82\xAC", false, "GET /caf%C3%A9/%E2%82%AC HTTP/1.1", ""},
        {"escapes already there", "/a%20b/%zz%C3%A9", false, "GET /a%20b/%zz%C3%A9 HTTP/1.1", ""},
        {"a relative reference with a space", "x y.htm", false, "GET /dir/x%20y.htm HTTP/1.1", ""},
        {"through a proxy", "/p\x01q r", true, "GET http://origin.test/p%01q%20r HTTP/1.1", ""},
        {"a host with a control byte", "http://other\x01host/", false, "",
         "Redirect not followed: its Location \"http://other\\x01host/\" names a host with a space or a "
         "control byte"},
        {"a host with a space", "http://other host/", false, "",
         "Redirect not followed: its Location \"http://other host/\" names a host with a space or a control "
         "byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            for (;;) {
                const std::string req = conn.ReadRequest();
                if (req.empty()) return;
                peer.Record(req);
                if (peer.Requests().size() == 1)
                    conn.Send("HTTP/1.1 302 Found\r\nLocation: " + c.location +
                              "\r\nContent-Length: 5\r\n\r\nmoved");
                else
                    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
            }
        });
        TStringStream rcvd;
        auto c2 = NewClient(c.proxy ? "http://origin.test/dir/doc" : peer.Url("/dir/doc"), &rcvd);
        if (c.proxy) c2->SetProxy("127.0.0.1:" + peer.Port());
        c2->SetRequestVer("1.1");
        TIcsLogger logger;
        std::vector<std::string> errors;
        logger.SetOnIcsLogEvent([&](TComponent*, TLogOption option, const std::string& msg) {
            if (option == TLogOption::loProtSpecErr) errors.push_back(msg);
        });
        logger.SetLogOptions(TLogOptions{TLogOption::loProtSpecErr, TLogOption::loDestEvent});
        c2->SetIcsLogger(&logger);
        c2->Get();
        c2->SetIcsLogger(nullptr);
        const auto reqs = peer.Requests();
        if (c.next.empty()) {
            EXPECT_EQ(reqs.size(), 1u);
            EXPECT_EQ(c2->StatusCode(), 302);
            EXPECT_EQ(rcvd.DataString(), "moved");
            EXPECT_EQ(c2->LocationError(), c.error);
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
            EXPECT_EQ(c2->LocationChangeCurCount(), 0);
        } else {
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].substr(0, reqs[1].find("\r\n")), c.next);
            EXPECT_EQ(c2->StatusCode(), 200);
            EXPECT_EQ(rcvd.DataString(), "last");
            EXPECT_EQ(c2->LocationError(), "");
            EXPECT_TRUE(errors.empty());
        }
        // The header the server read has no line but its own.
        for (const std::string& r : reqs)
            EXPECT_EQ(r.find("X-Injected"), std::string::npos);
    }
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

// ============================================================================ python3 peer

namespace {

// Answers each request from a script chosen by the first word of its User-Agent: the n-th
// request with that whole agent gets the case's n-th answer, every later one "200" with the body
// "final METHOD TARGET". It prints every request it reads as
// "REQ agent|method|target|conn=N|len=N|body=..." (N counts the connections it accepted) and
// closes a connection after an HTTP/1.0 request. An answer whose headers name chunked coding
// gets its body in two chunks, any other a Content-Length.
const char* const kRedirectPeer = R"PY(
import json, socket, sys, threading

script = json.loads(sys.argv[1])
lock = threading.Lock()
seen = {}
accepted = [0]

def answer(status, headers, body):
    chunked = any(h.lower().replace(' ', '') == 'transfer-encoding:chunked' for h in headers)
    head = 'HTTP/1.1 %d Scripted\r\n' % status + ''.join(h + '\r\n' for h in headers)
    data = body.encode('latin-1')
    if chunked:
        half = len(data) // 2
        parts = [p for p in (data[:half], data[half:]) if p]
        out = b''.join(b'%x\r\n' % len(p) + p + b'\r\n' for p in parts) + b'0\r\n\r\n'
    else:
        head += 'Content-Length: %d\r\n' % len(data)
        out = data
    return head.encode('latin-1') + b'\r\n' + out

def serve(conn, number):
    buf = b''
    with conn:
        while True:
            while b'\r\n\r\n' not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b'\r\n\r\n', 1)
            lines = head.decode('latin-1').split('\r\n')
            method, target, version = lines[0].split(' ')
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(':')
                fields[name.strip().lower()] = value.strip()
            length = int(fields.get('content-length', '0'))
            while len(buf) < length:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            body, buf = buf[:length], buf[length:]
            agent = fields.get('user-agent', '')
            with lock:
                n = seen.get(agent, 0)
                seen[agent] = n + 1
                print('REQ %s|%s|%s|conn=%d|len=%d|body=%s'
                      % (agent, method, target, number, length, body.decode('latin-1')), flush=True)
            steps = script.get(agent.split(' ')[0], [])
            if n < len(steps):
                conn.sendall(answer(*steps[n]))
            else:
                conn.sendall(answer(200, [], 'final %s %s' % (method, target)))
            if version == 'HTTP/1.0':
                return

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', 0))
server.listen(64)
print('READY %d' % server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    accepted[0] += 1
    threading.Thread(target=serve, args=(conn, accepted[0]), daemon=True).start()
)PY";

struct Answer {
    int status;
    std::vector<std::string> headers;
    std::string body;
};

// A request as the peer read it.
struct Seen {
    std::string method, target;
    int conn = 0;
    std::string body;
};

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The peer's script: the answers of each case, by case name.
std::string ScriptJson(const std::map<std::string, std::vector<Answer>>& script) {
    std::string out = "{";
    for (const auto& [name, answers] : script) {
        if (out.size() > 1) out += ",";
        out += JsonText(name) + ":[";
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const Answer& a = answers[i];
            out += (i ? ",[" : "[") + std::to_string(a.status) + ",[";
            for (std::size_t k = 0; k < a.headers.size(); ++k)
                out += (k ? "," : "") + JsonText(a.headers[k]);
            out += "]," + JsonText(a.body) + "]";
        }
        out += "]";
    }
    return out + "}";
}

class RedirectPeer {
public:
    explicit RedirectPeer(const std::map<std::string, std::vector<Answer>>& script)
        : peer_(kRedirectPeer, {ScriptJson(script)}) {}
    bool Running() const { return peer_.Running(); }
    std::string Output() const { return peer_.Output(); }
    std::string Url(const std::string& path) const { return peer_.Url(path); }
    const std::string& Port() const { return peer_.Port(); }
    // What the peer read from the client whose User-Agent was agent, in order.
    std::vector<Seen> Requests(const std::string& agent) const {
        std::vector<Seen> out;
        std::istringstream in(peer_.Output());
        const std::string prefix = "REQ " + agent + "|";
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            std::vector<std::string> f;
            std::size_t from = prefix.size();
            for (int i = 0; i < 4; ++i) {
                const std::size_t bar = line.find('|', from);
                f.push_back(line.substr(from, bar - from));
                from = bar + 1;
            }
            Seen s;
            s.method = f[0];
            s.target = f[1];
            s.conn = std::atoi(f[2].c_str() + 5);
            s.body = line.substr(line.find("|body=", from - 1) + 6);
            out.push_back(s);
        }
        return out;
    }

private:
    lp::test::PythonPeer peer_;
};

// The outcome of one request of a case.
struct Outcome {
    int status = 0;
    int errorCode = -1; // of the EHttpException raised; -1 when none
    std::string result; // the receive stream
    int changes = 0;    // OnLocationChange
    int done = 0;       // OnRequestDone
    std::string location;
    std::vector<Seen> requests;
};

// Runs one request with the agent "name run" (a fresh step count at the peer for every run).
Outcome RunCase(const RedirectPeer& peer, const std::string& name, const std::string& run, const std::string& url,
                THttpRequest rq, const char* ver, const std::string& proxy = std::string(),
                const std::string& body = "{\"k\":\"posted\"}") {
    TStringStream rcvd;
    TStringStream send(body);
    auto c = NewClient(url, &rcvd);
    const std::string agent = name + " " + run;
    c->SetAgent(agent);
    c->SetRequestVer(ver);
    c->SetSendStream(&send);
    if (!proxy.empty()) c->SetProxy(proxy);
    Outcome o;
    c->OnLocationChange = [&](TObject*) { ++o.changes; };
    c->OnRequestDone = [&](TObject*, THttpRequest, std::uint16_t) { ++o.done; };
    try {
        c->RunRequestSync(rq);
    } catch (EHttpException& e) {
        o.errorCode = e.ErrorCode();
    }
    o.status = c->StatusCode();
    o.result = rcvd.DataString();
    o.location = c->Location();
    EXPECT_FALSE(c->RelocationPending());
    c.reset();
    o.requests = peer.Requests(agent);
    return o;
}

// The targets of the requests, one a line, for messages.
std::string Targets(const std::vector<Seen>& seen) {
    std::string out;
    for (const Seen& s : seen)
        out += s.method + " " + s.target + " conn=" + std::to_string(s.conn) + "\n";
    return out;
}

} // namespace

// Every resolution example of RFC 3986 whose result is an http URL on the peer's host, sent as
// the Location of a 302 to a request for /b/c/d;p?q: the second request goes to the resolved
// target without dot segments and without fragment, directly (HTTP/1.1 on the same connection,
// 1.0 on a new one) and through a proxy (absolute targets). Location keeps the fragment.
TEST(RelocationPeer, ReferencesResolveAsRfc3986) {
    LP_REQUIRE_PEER(::access(lp::test::PythonPeer::Python, X_OK) == 0, lp::test::PythonPeer::Python);
    std::map<std::string, std::vector<Answer>> script;
    struct Case {
        std::string name, reference, target; // target: path, query and fragment on the host
    };
    std::vector<Case> cases;
    const std::string host = "http://a/";
    for (const auto& e : lp::test::kReferenceExamples) {
        const std::string target = e.target;
        // An empty Location is no reference (its own test); another host or scheme is not ours.
        if (!*e.reference || target.compare(0, host.size(), host) != 0) continue;
        const std::string name = "rfc" + std::to_string(cases.size());
        cases.push_back({name, e.reference, target.substr(host.size() - 1)});
        script[name] = {{302, {std::string("Location: ") + e.reference}, "moved"}};
    }
    ASSERT_EQ(cases.size(), 39u);
    RedirectPeer peer(script);
    ASSERT_TRUE(peer.Running()) << peer.Output();
    const std::string origin = "http://127.0.0.1:" + peer.Port();
    struct Mode {
        const char* run;
        const char* ver;
        bool proxy;
    } modes[] = {{"1.1", "1.1", false}, {"1.0", "1.0", false}, {"proxy", "1.1", true}};
    for (const Case& k : cases) {
        for (const Mode& m : modes) {
            SCOPED_TRACE("Location: " + k.reference + " (" + m.run + ")");
            const std::string site = m.proxy ? "http://origin.test" : origin;
            const Outcome o = RunCase(peer, k.name, m.run, site + "/b/c/d;p?q", THttpRequest::httpGET, m.ver,
                                      m.proxy ? "127.0.0.1:" + peer.Port() : "");
            const std::string sent = (m.proxy ? site : "") + k.target.substr(0, k.target.find('#'));
            ASSERT_EQ(o.requests.size(), 2u) << Targets(o.requests);
            EXPECT_EQ(o.requests[0].target, (m.proxy ? site : "") + "/b/c/d;p?q");
            EXPECT_EQ(o.requests[1].target, sent);
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(o.result, "final GET " + sent);
            EXPECT_EQ(o.changes, 1);
            EXPECT_EQ(o.done, 1);
            EXPECT_EQ(o.location, site + k.target);
            if (std::string(m.ver) == "1.1")
                EXPECT_EQ(o.requests[1].conn, o.requests[0].conn);
            else
                EXPECT_NE(o.requests[1].conn, o.requests[0].conn);
        }
    }
}

// Each redirect status, with no body, a Content-Length body and a chunked body, to a GET and a
// POST, under both versions: one more request to the resolved target, where 303 and a POST
// through 301 or 302 become a GET without body and the others keep the method and the whole
// body; only the final response's body is the result.
TEST(RelocationPeer, EveryRedirectStatusWithAndWithoutBody) {
    LP_REQUIRE_PEER(::access(lp::test::PythonPeer::Python, X_OK) == 0, lp::test::PythonPeer::Python);
    const int codes[] = {300, 301, 302, 303, 307, 308};
    struct Body {
        const char* name;
        const char* text;
        bool chunked;
    } bodies[] = {{"none", "", false}, {"length", "moved elsewhere", false}, {"chunked", "moved elsewhere", true}};
    std::map<std::string, std::vector<Answer>> script;
    for (int code : codes) {
        for (const Body& b : bodies) {
            std::vector<std::string> headers = {"Location: ../next?n=1"};
            if (b.chunked) headers.push_back("Transfer-Encoding: chunked");
            script["s" + std::to_string(code) + b.name] = {{code, headers, b.text}};
        }
    }
    RedirectPeer peer(script);
    ASSERT_TRUE(peer.Running()) << peer.Output();
    const std::string posted = "{\"k\":\"posted\"}";
    for (int code : codes) {
        for (const Body& b : bodies) {
            for (THttpRequest rq : {THttpRequest::httpGET, THttpRequest::httpPOST}) {
                for (const char* ver : {"1.0", "1.1"}) {
                    const std::string run = HttpMethodName(rq) + ver;
                    SCOPED_TRACE(std::to_string(code) + " body " + b.name + " " + run);
                    const Outcome o = RunCase(peer, "s" + std::to_string(code) + b.name, run,
                                              peer.Url("/s/t/first"), rq, ver);
                    const bool keeps = rq == THttpRequest::httpPOST && code != 303 && code != 301 && code != 302;
                    const std::string method = keeps ? "POST" : "GET";
                    ASSERT_EQ(o.requests.size(), 2u) << Targets(o.requests);
                    EXPECT_EQ(o.requests[0].method, HttpMethodName(rq));
                    EXPECT_EQ(o.requests[1].method, method);
                    EXPECT_EQ(o.requests[1].target, "/s/next?n=1");
                    EXPECT_EQ(o.requests[1].body, keeps ? posted : "");
                    EXPECT_EQ(o.status, 200);
                    EXPECT_EQ(o.result, "final " + method + " /s/next?n=1");
                    EXPECT_EQ(o.changes, 1);
                    EXPECT_EQ(o.done, 1);
                    EXPECT_EQ(o.location, peer.Url("/s/next?n=1"));
                    if (std::string(ver) == "1.1") {
                        EXPECT_EQ(o.requests[1].conn, o.requests[0].conn);
                    }
                }
            }
        }
    }
}

// A Location on an answer that is not a redirect, an empty one, one of spaces, one of another
// scheme, and a 300 without one: the response is the final answer, its body the result, and
// nothing else is requested.
TEST(RelocationPeer, NotFollowedTheAnswerIsFinal) {
    LP_REQUIRE_PEER(::access(lp::test::PythonPeer::Python, X_OK) == 0, lp::test::PythonPeer::Python);
    struct Row {
        const char* name;
        int status;
        const char* location; // the whole header line; none when empty
        int raises;           // the EHttpException's code, -1 when none
    } rows[] = {
        {"ok200", 200, "Location: /elsewhere", -1},
        {"created201", 201, "Location: /items/7", -1},
        {"accepted202", 202, "Location: ../queue/7", -1},
        {"unauth401", 401, "Location: /login", -1},
        {"missing404", 404, "Location: /other", 404},
        {"error500", 500, "Location: /other", 500},
        {"choice300", 300, "", -1},
        {"empty302", 302, "Location:", -1},
        {"spaces301", 301, "Location:    ", -1},
        {"mailto303", 303, "Location: mailto:someone@example.com", -1},
        {"scheme307", 307, "Location: g:h", -1},
        {"ftp308", 308, "Location: ftp://127.0.0.1/file", -1},
    };
    std::map<std::string, std::vector<Answer>> script;
    for (const Row& r : rows) {
        std::vector<std::string> headers;
        if (*r.location) headers.push_back(r.location);
        script[r.name] = {{r.status, headers, std::string("the answer of ") + r.name}};
    }
    RedirectPeer peer(script);
    ASSERT_TRUE(peer.Running()) << peer.Output();
    for (const Row& r : rows) {
        for (THttpRequest rq : {THttpRequest::httpGET, THttpRequest::httpPOST}) {
            for (const char* ver : {"1.0", "1.1"}) {
                const std::string run = HttpMethodName(rq) + ver;
                SCOPED_TRACE(std::string(r.name) + " " + run);
                const std::string url = peer.Url("/a/b/start");
                const Outcome o = RunCase(peer, r.name, run, url, rq, ver);
                ASSERT_EQ(o.requests.size(), 1u) << Targets(o.requests);
                EXPECT_EQ(o.status, r.status);
                EXPECT_EQ(o.errorCode, r.raises);
                EXPECT_EQ(o.result, std::string("the answer of ") + r.name);
                EXPECT_EQ(o.changes, 0);
                EXPECT_EQ(o.done, 1);
                EXPECT_EQ(o.location, url);
            }
        }
    }
}

// A fragment never goes out: not in the URL of the first request, not from a Location, whether
// the next request goes on the same connection or a new one, directly or through a proxy.
TEST(RelocationPeer, FragmentsAreNeverSent) {
    LP_REQUIRE_PEER(::access(lp::test::PythonPeer::Python, X_OK) == 0, lp::test::PythonPeer::Python);
    std::map<std::string, std::vector<Answer>> script;
    script["first"] = {};
    script["relative"] = {{302, {"Location: next?x=1#part-2"}, ""}};
    script["twice"] = {{301, {"Location: /one#a"}, "moved"}, {307, {"Location: two#b"}, "moved"}};
    RedirectPeer peer(script);
    ASSERT_TRUE(peer.Running()) << peer.Output();
    // To another host name of the same peer: always a new connection.
    script["elsewhere"] = {{302, {"Location: http://localhost:" + peer.Port() + "/there#x"}, "moved"}};
    RedirectPeer peer2(script);
    ASSERT_TRUE(peer2.Running()) << peer2.Output();
    struct Row {
        const char* name;
        std::string path; // of the first request, fragment included
        std::vector<std::string> sent;
    };
    const std::vector<Row> rows = {
        {"first", "/doc?q=1#top", {"/doc?q=1"}},
        {"first", "/doc#", {"/doc"}},
        {"relative", "/a/b#frag", {"/a/b", "/a/next?x=1"}},
        {"twice", "/z#start", {"/z", "/one", "/two"}},
    };
    for (const Row& r : rows) {
        for (const char* ver : {"1.0", "1.1"}) {
            for (bool proxy : {false, true}) {
                const std::string run = std::string(ver) + (proxy ? "proxy" : "") + r.path;
                SCOPED_TRACE(std::string(r.name) + " " + run);
                const std::string site = proxy ? "http://origin.test" : "http://127.0.0.1:" + peer.Port();
                const Outcome o = RunCase(peer, r.name, run, site + r.path, THttpRequest::httpGET, ver,
                                          proxy ? "127.0.0.1:" + peer.Port() : "");
                ASSERT_EQ(o.requests.size(), r.sent.size()) << Targets(o.requests);
                for (std::size_t i = 0; i < r.sent.size(); ++i)
                    EXPECT_EQ(o.requests[i].target, (proxy ? site : "") + r.sent[i]);
                EXPECT_EQ(o.status, 200);
                EXPECT_EQ(o.result, "final GET " + (proxy ? site : "") + r.sent.back());
                for (std::size_t i = 1; i < o.requests.size(); ++i) {
                    if (std::string(ver) == "1.1")
                        EXPECT_EQ(o.requests[i].conn, o.requests[0].conn);
                    else
                        EXPECT_NE(o.requests[i].conn, o.requests[i - 1].conn);
                }
            }
        }
    }
    for (const char* ver : {"1.0", "1.1"}) {
        SCOPED_TRACE(ver);
        const Outcome o = RunCase(peer2, "elsewhere", ver, peer2.Url("/here#h"), THttpRequest::httpGET, ver);
        ASSERT_EQ(o.requests.size(), 1u) << Targets(o.requests);
        EXPECT_EQ(o.requests[0].target, "/here");
        const std::vector<Seen> there = peer.Requests(std::string("elsewhere ") + ver);
        ASSERT_EQ(there.size(), 1u) << peer.Output();
        EXPECT_EQ(there[0].target, "/there");
        EXPECT_EQ(o.result, "final GET /there");
        EXPECT_EQ(o.location, "http://localhost:" + peer.Port() + "/there#x");
    }
}
