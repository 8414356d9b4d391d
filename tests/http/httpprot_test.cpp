// THttpCli: requests against nginx started by the test, and the edges of response reception
// against a scripted peer that controls every byte.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <map>
#include <memory>

#include "http/HttpTestPeers.h"
#include "support/HttpClients.h"
#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"

using namespace lp;
using lp::test::NginxPeer;
using lp::test::PeerConn;
using lp::test::ScriptedHttpPeer;

namespace {

// What a synchronous request ended with, as a plain value, so that a test can go on checking the
// client after a failure. The defaults stand for success: not raised, code 0 and an empty message.
struct Outcome {
    bool raised = false;
    int code = 0;
    std::string message;
};

// Catches EHttpException alone, so an exception of another type still ends the test as a failure.
// Tests that expect success often call Get or Post directly instead, where an exception fails them
// by itself.
Outcome RunSync(THttpCli& c, THttpRequest r) {
    try {
        c.RunRequestSync(r);
    } catch (EHttpException& e) {
        return {true, e.ErrorCode(), e.Message()};
    }
    return {};
}

// Records what a client reports, in order.
struct Events {
    // Holds what was recorded since the last clear. Tests that make several requests empty it
    // between them, so that front() and SawState speak of the later request only.
    std::vector<std::string> states;
    std::vector<std::string> log;
    int requestDone = 0;
    THttpRequest lastRqType = THttpRequest::httpABORT;
    // The error arrives as an unsigned 16-bit number, so -1 can only mean that OnRequestDone never
    // ran; a check for 0 cannot pass by default.
    int lastErr = -1;
    int headerBegin = 0, headerEnd = 0, docBegin = 0, docEnd = 0, docData = 0;
    int sessionConnected = 0, sessionClosed = 0, sendData = 0;
    std::vector<std::int64_t> sendBlocks;

    // Must run before the request whose events are to be counted. The handlers reach this object
    // through the captured this and the client by reference, so an Events must not be copied or
    // moved to take over the recording, and both objects have to exist whenever an event fires.
    void Attach(THttpCli& c) {
        c.OnStateChange = [this, &c](TObject*) {
            states.push_back(HttpStateName(c.State()));
            log.push_back("state:" + HttpStateName(c.State()));
        };
        c.OnRequestDone = [this](TObject*, THttpRequest rq, std::uint16_t err) {
            ++requestDone;
            lastRqType = rq;
            lastErr = err;
            log.push_back("done:" + std::to_string(err));
        };
        c.OnHeaderBegin = [this](TObject*) { ++headerBegin; };
        c.OnHeaderEnd = [this](TObject*) { ++headerEnd; };
        c.OnDocBegin = [this](TObject*) { ++docBegin; };
        c.OnDocEnd = [this](TObject*) { ++docEnd; };
        // Counts calls and not bytes, which lets a test tell a body delivered in one piece from
        // the same body delivered in several.
        c.OnDocData = [this](TObject*, const char*, std::int64_t) { ++docData; };
        c.OnSessionConnected = [this](TObject*) {
            ++sessionConnected;
            log.push_back("connected");
        };
        c.OnSessionClosed = [this](TObject*) {
            ++sessionClosed;
            log.push_back("closed");
        };
        // Keeps the length of each block in sending order; the block size tests compare the whole
        // list, and an empty list means that no body block went out.
        c.OnSendData = [this](TObject*, const char*, std::int64_t len) { sendBlocks.push_back(len); };
    }
    bool SawState(const std::string& s) const {
        for (const auto& x : states)
            if (x == s) return true;
        return false;
    }
};

// A peer that answers every request on a connection with the same canned bytes.
ScriptedHttpPeer::Handler Answer(const std::string& response, bool closeAfter = true) {
    // The response is captured by value because callers pass temporaries, while the handler runs
    // later, when a client connects. An empty string from ReadRequest ends the loop. With
    // closeAfter the handler returns after one answer, which ends the connection from the peer's
    // side; without it the connection stays open and the client alone decides whether to reuse it.
    return [response, closeAfter](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            conn.Send(response);
            if (closeAfter) return;
        }
    };
}

using lp::test::NewClient;

} // namespace

// ============================================================================ nginx

class HttpCliNginx : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test has its own NginxPeer
    // and the files one test writes are not there by way of another.
    NginxPeer nginx;
};

TEST_F(HttpCliNginx, GetSmallFileTwiceOnOneConnectionAndTellsHead) {
    LP_REQUIRE_NGINX(nginx);
    const std::string content = "LinkProbe small file\r\nsecond line\n";
    nginx.WriteFile("small.txt", content);
    TStringStream rcvd;
    auto c = NewClient(nginx.Url("/small.txt"), &rcvd);
    // Version 1.1 is what keeps the connection open after the response. Under 1.0 without a
    // keep-alive field it would be closed, and the second request would need a look-up again.
    c->SetRequestVer("1.1");
    Events ev;
    ev.Attach(*c);
    ASSERT_FALSE(RunSync(*c, THttpRequest::httpGET).raised);
    EXPECT_EQ(rcvd.DataString(), content);
    EXPECT_EQ(c->StatusCode(), 200);
    EXPECT_EQ(c->ContentLength(), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(c->ContentType(), "text/plain");
    EXPECT_TRUE(ev.SawState("httpDnsLookup"));
    EXPECT_EQ(c->CtrlSocket()->State(), TSocketState::wsConnected);

    // The same server again: the open connection carries it, no look-up.
    ev.states.clear();
    TStringStream second;
    c->SetRcvdStream(&second);
    ASSERT_FALSE(RunSync(*c, THttpRequest::httpGET).raised);
    EXPECT_EQ(second.DataString(), content);
    EXPECT_FALSE(ev.SawState("httpDnsLookup"));
    // On a reused connection the first state reported is the connected one; the look-up state is
    // skipped altogether.
    EXPECT_EQ(ev.states.front(), "httpConnected");
    // OnSessionConnected fires once per request, also when the request goes over a connection that
    // is already open, so this is a count of requests and not of TCP connections.
    EXPECT_EQ(ev.sessionConnected, 2);

    // HEAD: the length of the document, no body, on the same connection.
    TStringStream head;
    c->SetRcvdStream(&head);
    ASSERT_FALSE(RunSync(*c, THttpRequest::httpHEAD).raised);
    EXPECT_EQ(c->StatusCode(), 200);
    EXPECT_EQ(c->ContentLength(), static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(head.DataString().empty());
    // Still 2 after three requests: one for each GET and none for the HEAD, which has a length but
    // no document.
    EXPECT_EQ(ev.docBegin, 2);

    // Close ends the kept connection gracefully.
    c->Close();
    // Close is reported through OnRequestDone like a request of its own, with httpCLOSE as its
    // type.
    EXPECT_EQ(ev.lastRqType, THttpRequest::httpCLOSE);
    EXPECT_EQ(ev.lastErr, 0);
    EXPECT_EQ(c->CtrlSocket()->State(), TSocketState::wsClosed);
}

TEST_F(HttpCliNginx, Get64MiBByteExact) {
    LP_REQUIRE_NGINX(nginx);
    const std::int64_t size = 64ll << 20;
    // The shift is done on a 64-bit literal and gives 67108864 bytes. The same call that writes
    // the file returns its digest, so the received bytes are checked against what was written; the
    // two size checks come first and tell a short body from an altered one.
    const std::string digest = nginx.WriteRandomFile("big.bin", size, 7);
    lp::test::THashStream rcvd;
    auto c = NewClient(nginx.Url("/big.bin"), &rcvd);
    c->Get();
    EXPECT_EQ(rcvd.Size(), size);
    EXPECT_EQ(c->RcvdCount(), size);
    EXPECT_EQ(rcvd.HexDigest(), digest);
}

// An error status from the server raises with the HTTP status as the code and the reason phrase as
// the message. RequestDoneError is nevertheless 0, because the exchange itself ran to its end; the
// non-zero values are for requests that broke off, such as 8 for a timeout or 10 for an early
// close.
TEST_F(HttpCliNginx, NotFoundRaisesWithTheStatusAndNginxsReason) {
    LP_REQUIRE_NGINX(nginx);
    for (const char* path : {"/missing.txt", "/status/404"}) {
        SCOPED_TRACE(path);
        TStringStream rcvd;
        auto c = NewClient(nginx.Url(path), &rcvd);
        Outcome o = RunSync(*c, THttpRequest::httpGET);
        EXPECT_TRUE(o.raised);
        EXPECT_EQ(o.code, 404);
        EXPECT_EQ(o.message, "Not Found");
        EXPECT_EQ(c->StatusCode(), 404);
        EXPECT_EQ(c->RequestDoneError(), 0);
    }
}

TEST_F(HttpCliNginx, PostBodyComesBackUnderBothVersions) {
    LP_REQUIRE_NGINX(nginx);
    std::string body(100000, '\0');
    lp::test::TestBytes(3).Fill(body.data(), body.size());
    for (const char* ver : {"1.0", "1.1"}) {
        SCOPED_TRACE(ver);
        TStringStream send(body);
        TStringStream rcvd;
        auto c = NewClient(nginx.Url("/echo"), &rcvd);
        c->SetRequestVer(ver);
        c->SetSendStream(&send);
        Events ev;
        ev.Attach(*c);
        c->Post();
        EXPECT_EQ(rcvd.DataString().size(), body.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings of
        // 100000 bytes each.
        EXPECT_TRUE(rcvd.DataString() == body);
        EXPECT_EQ(c->SentCount(), static_cast<std::int64_t>(body.size()));
        // Blocks of the client's block size, the last one shorter.
        const auto block = static_cast<std::size_t>(c->SendBlockSize());
        // The division rounds up, so a last partial block counts as one. With the default block of
        // 65536 bytes the 100000 bytes make (100000 + 65535) / 65536 = 2 blocks, of 65536 and
        // 34464 bytes.
        ASSERT_EQ(ev.sendBlocks.size(), (body.size() + block - 1) / block);
        // The minimum covers a block size larger than the whole body, where the first block is
        // also the last and carries the body's own length.
        EXPECT_EQ(ev.sendBlocks.front(), static_cast<std::int64_t>(std::min(block, body.size())));
    }
}

TEST_F(HttpCliNginx, RequestVersionReachesTheServerAndDecidesTheConnection) {
    LP_REQUIRE_NGINX(nginx);
    // Each row pairs a version and a Connection value with the line the server echoes and the fate
    // of the connection. The version sets the default, closed for 1.0 and open for 1.1, and an
    // explicit field overrides it in either direction. An empty value sends no field, which the
    // echo shows as an empty conn.
    struct Row {
        const char* ver;
        const char* connection;
        const char* expect;
        bool keptOpen;
    } rows[] = {
        {"1.0", "", "GET /hdr HTTP/1.0 conn= auth=\n", false},
        {"1.1", "", "GET /hdr HTTP/1.1 conn= auth=\n", true},
        {"1.0", "keep-alive", "GET /hdr HTTP/1.0 conn=keep-alive auth=\n", true},
        {"1.1", "close", "GET /hdr HTTP/1.1 conn=close auth=\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.ver) + " " + r.connection);
        TStringStream rcvd;
        auto c = NewClient(nginx.Url("/hdr"), &rcvd);
        c->SetRequestVer(r.ver);
        c->SetConnection(r.connection);
        c->Get();
        EXPECT_EQ(rcvd.DataString(), r.expect);
        EXPECT_EQ(c->CtrlSocket()->State() == TSocketState::wsConnected, r.keptOpen);
    }
}

TEST_F(HttpCliNginx, BasicCredentialsGoWithTheFirstRequest) {
    LP_REQUIRE_NGINX(nginx);
    TStringStream rcvd;
    auto c = NewClient(nginx.Url("/hdr"), &rcvd);
    // Choosing Basic up front makes the client send the credentials without waiting for a 401. The
    // scheme joins user name and password with a colon and encodes the result in Base64, so the
    // special characters and the space in the password need no escaping.
    c->SetServerAuth(THttpAuthType::httpAuthBasic);
    c->SetUsername("alice");
    c->SetPassword("p@ss w0rd");
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "GET /hdr HTTP/1.0 conn= auth=Basic YWxpY2U6cEBzcyB3MHJk\n");
}

// An IPv6 address goes in brackets wherever the request names its host: nginx on [::1] refuses a
// "Host: ::1:PORT" line (400, "client sent invalid host header") and answers "[::1]:PORT"; a
// proxy gets the absolute target with the brackets, and the Host line without the default port.
TEST(HttpCliIpv6, HostIsWrittenInBrackets) {
    // The extra configuration opens a second listener on the IPv6 loopback, on the same port as
    // the peer's own, and a location that returns the Host field as the client sent it. The 200
    // and the echoed text together show that nginx accepted the field and what it held.
    NginxPeer nginx("    listen [::1]:@PORT@;\n"
                    "    location = /host { default_type text/plain; return 200 \"host=$http_host\\n\"; }\n");
    LP_REQUIRE_NGINX(nginx);
    for (const char* ver : {"1.0", "1.1"}) {
        SCOPED_TRACE(ver);
        TStringStream rcvd;
        auto c = NewClient("http://[::1]:" + nginx.Port() + "/host", &rcvd);
        c->SetRequestVer(ver);
        const Outcome o = RunSync(*c, THttpRequest::httpGET);
        EXPECT_FALSE(o.raised) << o.code << " " << o.message;
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), "host=[::1]:" + nginx.Port() + "\n");
    }

    // The handler refers to the very object it is passed to, so it must not run before the
    // constructor has finished. That holds because no connection arrives until a client is started
    // further down.
    ScriptedHttpPeer proxy([&](PeerConn& conn, int) {
        const std::string req = conn.ReadRequest();
        proxy.Record(req);
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    // The first row keeps the explicit port 8081 in both places, the second leaves out the default
    // port, and the third carries a zone whose percent sign stays written as %25. The host text
    // begins and ends with CR LF so that it can only match a complete header line.
    struct Row {
        std::string url, requestLine, host;
    } rows[] = {
        {"http://[::1]:8081/p?q=1", "GET http://[::1]:8081/p?q=1 HTTP/1.1\r\n", "\r\nHost: [::1]:8081\r\n"},
        {"http://[::1]/p", "GET http://[::1]/p HTTP/1.1\r\n", "\r\nHost: [::1]\r\n"},
        {"http://[fe80::1%25eth0]:81/", "GET http://[fe80::1%25eth0]:81/ HTTP/1.1\r\n",
         "\r\nHost: [fe80::1%25eth0]:81\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        TStringStream rcvd;
        auto c = NewClient(r.url, &rcvd);
        c->SetRequestVer("1.1");
        c->SetProxy("127.0.0.1");
        c->SetProxyPort(proxy.Port());
        const Outcome o = RunSync(*c, THttpRequest::httpGET);
        EXPECT_FALSE(o.raised) << o.code << " " << o.message;
        EXPECT_EQ(rcvd.DataString(), "ok");
        // One proxy serves all rows, so its list grows and the newest entry belongs to the current
        // row. The assertion keeps back() from being called on an empty list.
        ASSERT_FALSE(proxy.Requests().empty());
        const std::string req = proxy.Requests().back();
        // A search backwards that starts at position 0 can only match there, so a result of 0
        // means that the request begins with this line.
        EXPECT_EQ(req.rfind(r.requestLine, 0), 0u) << req;
        EXPECT_NE(req.find(r.host), std::string::npos) << req;
    }
}

// ============================================================================ scripted peer

TEST(HttpCliScripted, SendsTheTwoSampleRequestsExactly) {
    // The handler answers a single request and returns, so the GET and the POST each come on a
    // connection of their own.
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        std::string req = conn.ReadRequest();
        peer.Record(req);
        conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/a/b.htm?x=1"), &rcvd);
    c->Get();
    TStringStream body("hello");
    c->SetURL(peer.Url("/post"));
    c->SetSendStream(&body);
    c->SetContentTypePost("application/json");
    c->SetServerAuth(THttpAuthType::httpAuthBasic);
    c->SetUsername("user");
    c->SetPassword("secret");
    c->Post();
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + peer.Port() + "\r\n";
    // The whole request is compared as one string, which fixes the order and spelling of the
    // header lines and also proves that no further line is sent. A new header line in the client,
    // or a different order, has to be followed here.
    EXPECT_EQ(reqs[0], "GET /a/b.htm?x=1 HTTP/1.0\r\n"
                       "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                       "User-Agent: Mozilla/4.0\r\n" +
                           host + "\r\n");
    EXPECT_EQ(reqs[1], "POST /post HTTP/1.0\r\n"
                       "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                       "Content-Type: application/json\r\n"
                       "User-Agent: Mozilla/4.0\r\n" +
                           host +
                           "Content-Length: 5\r\n"
                           "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                           "\r\n"
                           "hello");
    // The document name is the last part of the URL's path. A path that ends in a slash has none,
    // and the client then makes one up, as the test with /dir/ shows.
    EXPECT_EQ(c->DocumentName(), "post");
}

TEST(HttpCliScripted, HeaderLinesOfTheRequestFollowTheProperties) {
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            peer.Record(req);
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/r"), &rcvd);
    c->SetRequestVer("1.1");
    // Only the start of the range is set, so the header line leaves the end open: "bytes=100-"
    // asks for everything from offset 100.
    c->SetContentRangeBegin("100");
    c->SetModifiedSince(36526.0); // 1 January 2000 00:00:00
    // An empty Agent or Accept drops its header line altogether instead of sending it with an
    // empty value; neither name appears in the expected request below.
    c->SetAgent("");
    c->SetAccept("");
    c->SetNoCache(true);
    c->SetCookie("a=b");
    c->Get();
    c->Get(); // the range applies to one request only
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "GET /r HTTP/1.1\r\nHost: 127.0.0.1:" + peer.Port() +
                           "\r\nPragma: no-cache\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
                           "Cookie: a=b\r\nRange: bytes=100-\r\n\r\n");
    EXPECT_EQ(reqs[1].find("Range:"), std::string::npos);
    // The client clears the property itself once the request has used it. A caller that wants a
    // range on the next request must set it again.
    EXPECT_EQ(c->ContentRangeBegin(), "");
    EXPECT_EQ(peer.Connections(), 1);
}

// The request target of the URL goes out with spaces, control bytes and bytes outside ASCII as
// escapes; escapes already there are not escaped again.
TEST(HttpCliScripted, RequestTargetIsEscapedAsBrowsersDo) {
    // Each case gives a path and the request line expected for it. Escapes are written with
    // capital hex digits, so byte 0x7F becomes %7F. A percent sign is passed through even when no
    // valid escape follows it, as in %zz, and brackets, quotes and the other printable characters
    // stay as they are.
    struct Case {
        const char* name;
        std::string path;
        std::string line;
    } cases[] = {
        {"spaces", "/a b/c d?x=1 2", "GET /a%20b/c%20d?x=1%202 HTTP/1.0"},
        {"UTF-8", "/caf\xC3\xA9", "GET /caf%C3%A9 HTTP/1.0"},
        {"control bytes", "/t\tx\x01\x7f", "GET /t%09x%01%7F HTTP/1.0"},
        {"escapes kept", "/a%20b%2Fc%zz", "GET /a%20b%2Fc%zz HTTP/1.0"},
        {"printable ASCII unchanged", "/~a-b_c.d!$&'()*+,;=:@[]{}|^`\"<>",
         "GET /~a-b_c.d!$&'()*+,;=:@[]{}|^`\"<> HTTP/1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            const std::string req = conn.ReadRequest();
            if (req.empty()) return;
            peer.Record(req);
            conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        TStringStream rcvd;
        auto cli = NewClient(peer.Url(c.path), &rcvd);
        cli->Get();
        const auto reqs = peer.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Cuts the request at its first CR LF, which leaves the request line alone for the
        // comparison.
        EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), c.line);
    }
    // Encoding twice gives the same as encoding once, because the percent signs from the first
    // pass are left alone. A target that went through the function already can therefore be passed
    // through it again.
    EXPECT_EQ(EncodeRequestTarget(EncodeRequestTarget("/a b\xC3\xA9")), "/a%20b%C3%A9");
}

// A CR, LF or NUL in the URL or in a property that goes into the header ends the request before
// anything is sent: the peer sees no connection at all. One that a server slips in (a Digest
// realm with a bare CR) ends the answer to it before its header goes out.
TEST(HttpCliScripted, LineBreaksInRequestTextAreRefused) {
    // Each case spoils one property through set and gives the exact message. The peer's port is
    // not known when the table is built, so the text holds @PORT@ and the loop fills it in. The
    // message shows the refused bytes as \r, \n and \0. The agent string is built with an explicit
    // length, since a plain literal would end at its NUL.
    struct Case {
        const char* name;
        std::function<void(THttpCli&, const std::string& port)> set;
        std::string message;
    } cases[] = {
        {"CR LF in the URL's path",
         [](THttpCli& c, const std::string& port) {
             c.SetURL("http://127.0.0.1:" + port + "/a\r\nX-Injected: yes");
         },
         "The URL \"http://127.0.0.1:@PORT@/a\\r\\nX-Injected: yes\" holds a CR, LF or NUL byte: the request "
         "is not sent"},
        {"LF in the URL's host",
         [](THttpCli& c, const std::string& port) { c.SetURL("http://127.0.0.1\n:" + port + "/"); },
         "The URL \"http://127.0.0.1\\n:@PORT@/\" holds a CR, LF or NUL byte: the request is not sent"},
        {"CR LF in the content type",
         [](THttpCli& c, const std::string&) { c.SetContentTypePost("text/plain\r\nX-Injected: yes"); },
         "The ContentTypePost \"text/plain\\r\\nX-Injected: yes\" holds a CR, LF or NUL byte: the request is "
         "not sent"},
        {"a NUL in the agent", [](THttpCli& c, const std::string&) { c.SetAgent(std::string("a\0b", 3)); },
         "The Agent \"a\\0b\" holds a CR, LF or NUL byte: the request is not sent"},
        {"CR in the referer", [](THttpCli& c, const std::string&) { c.SetReference("http://x/\r"); },
         "The Reference \"http://x/\\r\" holds a CR, LF or NUL byte: the request is not sent"},
        {"LF in the cookie", [](THttpCli& c, const std::string&) { c.SetCookie("a=b\nc=d"); },
         "The Cookie \"a=b\\nc=d\" holds a CR, LF or NUL byte: the request is not sent"},
        {"CR LF in the user name", [](THttpCli& c, const std::string&) { c.SetUsername("u\r\nX: y"); },
         "The Username \"u\\r\\nX: y\" holds a CR, LF or NUL byte: the request is not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
        TStringStream rcvd;
        TStringStream body("x");
        auto cli = NewClient(peer.Url("/"), &rcvd);
        // A POST without a stream fails with code 2 before anything else; with a body present, the
        // refusal seen here can only come from the spoiled property.
        cli->SetSendStream(&body);
        c.set(*cli, peer.Port());
        Outcome o = RunSync(*cli, THttpRequest::httpPOST);
        EXPECT_TRUE(o.raised);
        EXPECT_EQ(o.code, httperr::LineBreakInRequest);
        std::string message = c.message;
        if (const std::size_t at = message.find("@PORT@"); at != std::string::npos)
            message.replace(at, 6, peer.Port());
        EXPECT_EQ(o.message, message);
        EXPECT_EQ(cli->State(), THttpState::httpReady);
        // The condition never holds, so messages are pumped for the full 100 ms. A connection that
        // started in spite of the error would have that time to reach the peer before the count is
        // read.
        lp::test::PumpUntilDone([] { return false; }, 100);
        EXPECT_EQ(peer.Connections(), 0);
    }

    // A realm with a bare CR would put it into the Digest line of the answer.
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        const std::string req = conn.ReadRequest();
        if (req.empty()) return;
        peer.Record(req);
        conn.Send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\rX-Injected: yes\", "
                  "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n");
    });
    TStringStream rcvd;
    auto cli = NewClient(peer.Url("/"), &rcvd);
    cli->SetUsername("user");
    cli->SetPassword("secret");
    Outcome o = RunSync(*cli, THttpRequest::httpGET);
    EXPECT_TRUE(o.raised);
    EXPECT_EQ(o.code, httperr::RequestNotSent);
    EXPECT_EQ(
        o.message.rfind("A request header line would hold a CR, LF or NUL byte: \"Authorization: Digest ", 0),
        0u)
        << o.message;
    // The message quotes the header line that was refused, and the password must not turn up in
    // it.
    EXPECT_EQ(o.message.find("secret"), std::string::npos);
    // Only the first request reached the peer; the second was given up before its header went out.
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(HttpCliScripted, Rfc1123Date) {
    // The number counts days from 30 December 1899, so 2.0 is 1 January 1900, and its fraction is
    // the time of day. For example 0.586909722 times 86400 is just under 50709 seconds, which is
    // 14:05:09; cutting the fraction off instead of rounding would give 14:05:08. The result has
    // no zone, and the If-Modified-Since line carries GMT after it.
    struct Row {
        double dt;
        const char* text;
    } rows[] = {
        {36526.0, "Sat, 01 Jan 2000 00:00:00"},
        {42286.586909722, "Fri, 09 Oct 2015 14:05:09"},
        {2.0, "Mon, 01 Jan 1900 00:00:00"},
        {51544.999988426, "Tue, 12 Feb 2041 23:59:59"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Rfc1123Date(r.dt), r.text) << r.dt;
}

TEST(HttpCliScripted, CredentialsAreMaskedInTheLog) {
    ScriptedHttpPeer peer(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    TIcsLogger logger;
    std::string logged;
    logger.SetLogOptions({TLogOption::loDestEvent, TLogOption::loProtSpecInfo, TLogOption::loProtSpecDump});
    logger.SetOnIcsLogEvent([&](TComponent*, TLogOption, const std::string& m) { logged += m + "\n"; });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    c->SetIcsLogger(&logger);
    c->SetServerAuth(THttpAuthType::httpAuthBasic);
    c->SetUsername("user");
    c->SetPassword("secret");
    // The hook receives the header lines by reference before they are sent and may add to them,
    // which puts a second line with credentials into the request.
    c->OnBeforeHeaderSend = [](TObject*, const std::string&, std::vector<std::string>& h) {
        h.push_back("Proxy-Authorization: Basic c2VjcmV0");
    };
    c->Get();
    EXPECT_NE(logged.find("Authorization: Basic ********"), std::string::npos) << logged;
    // The encoded form must be absent as well as the plain one, since Base64 can be turned back
    // into the password by anybody who reads the log.
    EXPECT_EQ(logged.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    EXPECT_NE(logged.find("5 header lines to send"), std::string::npos);
    EXPECT_NE(logged.find("State = httpWaitingHeader"), std::string::npos);
    EXPECT_NE(logged.find("RequestDone"), std::string::npos);
    c->SetIcsLogger(nullptr);
}

// The parser's own table reads each response split at every byte; here the client hands it
// receptions that break where the client itself must keep bytes back or move them on: inside a
// header line, right after the header's end, inside a chunk size, its data and its CR LF.
TEST(HttpCliScripted, ResponsesDecodeTheSameWhereverThePacketsBreak) {
    // Two chunks, one of 5 bytes with an extension that must not reach the body and one of 1a,
    // which is hexadecimal for the 26 letters. The decoded body is therefore 31 bytes long.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
                                "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
    const std::string length =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // The cuts are byte offsets into the response at which one piece ends and the next begins; an
    // empty list sends it whole. Offset 20 lies three bytes into the Transfer-Encoding line, since
    // the status line takes 17 bytes. Offset 24 lies between the CR and the LF of the empty line
    // that ends the interim response. The response is held by reference, so both strings must live
    // as long as the table.
    struct Row {
        const char* name;
        const std::string& response;
        std::vector<std::size_t> cuts;
        std::string body;
    } rows[] = {
        {"chunked whole",
         chunked,
         {},
         "hello"
         "abcdefghijklmnopqrstuvwxyz"},
        {"chunked in a header line",
         chunked,
         {5, 20},
         "hello"
         "abcdefghijklmnopqrstuvwxyz"},
        {"chunked after the header",
         chunked,
         {chunked.find("5;")},
         "hello"
         "abcdefghijklmnopqrstuvwxyz"},
        {"chunked in size, data, CR LF",
         chunked,
         {chunked.find("1a") + 1, chunked.find("abc") + 3, chunked.find("z\r\n") + 2},
         "hello"
         "abcdefghijklmnopqrstuvwxyz"},
        {"length after 100, in the interim's end", length, {24, length.find("hel") + 2}, "hello"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            conn.SendSplit(r.response, r.cuts, 10);
            // The peer keeps its side open, so the request can only finish because the client
            // recognised the end of the body by length or last chunk, and not because the
            // connection ended.
            conn.ClientCloses(3000);
        });
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        c->SetRequestVer("1.1");
        Events ev;
        ev.Attach(*c);
        Outcome o = RunSync(*c, THttpRequest::httpGET);
        EXPECT_FALSE(o.raised) << o.message;
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), r.body);
        // Also 1 for the response that follows a 100 Continue: the interim header raises no events
        // of its own, so an application sees only the final one.
        EXPECT_EQ(ev.headerBegin, 1);
        EXPECT_EQ(ev.headerEnd, 1);
        EXPECT_EQ(ev.docBegin, 1);
        EXPECT_EQ(ev.docEnd, 1);
        EXPECT_EQ(c->CtrlSocket()->State(), TSocketState::wsConnected); // nothing waits on the close
        // Drops the connection at once, so that the peer's wait for the client to close ends here
        // and does not run to its limit.
        c->CtrlSocket()->Abort();
    }
}

TEST(HttpCliScripted, BodyInOnePacketIsOneDocData) {
    ScriptedHttpPeer peer(Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    Events ev;
    ev.Attach(*c);
    c->Get();
    EXPECT_EQ(ev.docData, 1);
    EXPECT_EQ(rcvd.DataString(), "hello");

    ScriptedHttpPeer empty(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    Events ev2;
    auto c2 = NewClient(empty.Url("/"), &rcvd);
    ev2.Attach(*c2);
    c2->Get();
    // With a length of 0 there is no document, so the document events stay out. Code that has to
    // run after every request belongs in OnRequestDone, which does fire.
    EXPECT_EQ(ev2.docBegin, 0);
    EXPECT_EQ(ev2.requestDone, 1);
}

// Interim responses came with HTTP/1.1. A 100 that calls itself HTTP/1.0 is therefore taken as the
// final answer, and the 200 behind it is not read as a response. Compare the 1.1 form in the
// packet test above, where the 100 is skipped.
TEST(HttpCliScripted, HttpOneZeroHundredContinueEndsTheRequest) {
    ScriptedHttpPeer peer(Answer("HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\nlater"));
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    c->SetRequestVer("1.1");
    c->Get();
    EXPECT_EQ(c->StatusCode(), 100);
    EXPECT_EQ(rcvd.DataString(), "");
}

TEST(HttpCliScripted, BodyDelimitedByTheCloseAndHeaderFields) {
    ScriptedHttpPeer peer([](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send(
            "HTTP/1.1 200 Fine here\r\nContent-Type: Text/HTML\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
            "Set-Cookie: k=v\r\nAccept-Ranges: bytes\r\nWWW-Authenticate:  Digest realm=\"b\"\r\n"
            "Content-Range: bytes 10-19/100\r\nX-Empty: \r\n\r\npart one ");
        // The pause makes the second half arrive in a reception of its own. With no length and no
        // chunks, only the end of the connection, when the handler returns, can complete this
        // body.
        conn.Pause(50);
        conn.Send("part two");
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/dir/"), &rcvd);
    c->SetRequestVer("1.1");
    std::vector<std::string> cookies;
    c->OnCookie = [&](TObject*, const std::string& v, bool&) { cookies.push_back(v); };
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "part one part two");
    EXPECT_EQ(c->ReasonPhrase(), "Fine here");
    // The content type is turned to lower case while the reason phrase keeps its spelling, so
    // callers may compare the type with lower-case text.
    EXPECT_EQ(c->ContentType(), "text/html");
    EXPECT_EQ(c->DocumentName(), "document.htm");
    // A repeated field is collected in order of arrival and does not replace the one before, and
    // the extra space before Digest is trimmed.
    EXPECT_EQ(c->AuthChallenges(), (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"b\""}));
    EXPECT_EQ(cookies, std::vector<std::string>{"k=v"});
    EXPECT_EQ(c->AcceptRanges(), "bytes");
    EXPECT_EQ(c->ContentRangeBegin(), "10");
    EXPECT_EQ(c->ContentRangeEnd(), "19");
    // The status line counts as the first entry and the seven fields follow. The lines are kept as
    // received apart from their line ends, so X-Empty still has its trailing space.
    EXPECT_EQ(c->ReceivedHeader().size(), 8u);
    EXPECT_EQ(c->ReceivedHeader().back(), "X-Empty: ");
}

TEST(HttpCliScripted, HeadIgnoresBodyBytes) {
    // Body bytes in the header's packet are dropped; the request completes at the header's end.
    ScriptedHttpPeer peer([](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
        conn.ClientCloses(2000);
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    c->SetRequestVer("1.1");
    ASSERT_FALSE(RunSync(*c, THttpRequest::httpHEAD).raised);
    EXPECT_EQ(c->StatusCode(), 200);
    EXPECT_EQ(c->ContentLength(), 10);
    EXPECT_EQ(rcvd.DataString(), "");

    // Body bytes that come afterwards make the client drop the connection.
    std::atomic<bool> sendLate{false};
    ScriptedHttpPeer late([&](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        while (!sendLate)
            conn.Pause(5);
        conn.Send("0123456789");
        conn.ClientCloses(2000);
    });
    auto c2 = NewClient(late.Url("/"), &rcvd);
    c2->SetRequestVer("1.1");
    Events ev;
    ev.Attach(*c2);
    c2->StartRequest(THttpRequest::httpHEAD);
    // The body bytes are held back until the header has been handled. Sent earlier, they could
    // arrive in the header's packet, which is the case tested above, where they are merely
    // dropped.
    ASSERT_TRUE(lp::test::PumpUntilDone([&] { return ev.headerEnd == 1; }));
    sendLate = true;
    ASSERT_TRUE(lp::test::PumpUntilDone([&] { return ev.requestDone == 1 && ev.sessionClosed == 1; }));
    // The response was complete at the end of its header, so the stray bytes cost the connection
    // but do not turn the request into a failure.
    EXPECT_EQ(ev.lastErr, 0);
    EXPECT_EQ(c2->CtrlSocket()->State(), TSocketState::wsClosed);
}

TEST(HttpCliScripted, ConnectionFieldDecidesWhetherTheConnectionStays) {
    // Without a Connection field the connection stays only when request and response are both 1.1;
    // either side at 1.0 ends it. A field in the response settles it otherwise: close ends a 1.1
    // connection, and Keep-Alive holds a 1.0 one.
    struct Row {
        const char* ver;
        const char* responseHead;
        int connections; // for two requests
    } rows[] = {
        {"1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", 1},
        {"1.1", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n", 2},
        {"1.1", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n", 2},
        {"1.0", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", 2},
        {"1.0", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.ver) + " / " + r.responseHead);
        // The row leaves the header open, so the CR LF added here is its empty line and x is the
        // body of one byte. The peer does not close by itself, so a second connection can only
        // come from the client's decision.
        ScriptedHttpPeer peer(Answer(std::string(r.responseHead) + "\r\nx", false));
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        c->SetRequestVer(r.ver);
        c->Get();
        c->Get();
        EXPECT_EQ(rcvd.DataString(), "xx");
        EXPECT_EQ(peer.Connections(), r.connections);
    }
}

TEST(HttpCliScripted, TimeoutAgainstASilentPeer) {
    ScriptedHttpPeer peer([](PeerConn& conn, int) {
        conn.ReadRequest();
        conn.ClientCloses(8000);
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    c->SetTimeout(1);
    Events ev;
    ev.Attach(*c);
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunSync(*c, THttpRequest::httpGET);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.raised);
    EXPECT_EQ(o.code, 8);
    EXPECT_EQ(o.message, "Request aborted on timeout");
    // The server sent nothing: the client sets 404 itself when a request fails this way, as it
    // also does for a refused connection. The error code and not the status tells this apart from
    // a real 404.
    EXPECT_EQ(c->StatusCode(), 404);
    // The limit lies below the 8 seconds the peer is ready to wait, so a pass shows that the
    // client's timeout ended the request and not the peer.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(ev.SawState("httpAborting"));
}

// Every way a connection can end before the response does: the request fails, its own error
// says why, and what did arrive is kept.
TEST(HttpCliScripted, ResponsesCutShortOrMalformedFailWithTheirOwnError) {
    const std::string longLine = "X-Long: " + std::string(70000, 'a') + "\r\n";
    // Codes 9 and 10 separate a connection that ended before any status line from one that ended
    // later. Code 11 must come up even when no LF ever arrives, or an endless line would be
    // buffered without limit; 70000 bytes are enough to pass the 65536 allowed. The last row's
    // chunk size does not fit in 63 bits and has to be refused before it wraps round to a small
    // number.
    struct Row {
        const char* name;
        std::string bytes;
        int code;
        const char* reason;
        std::string kept;
    } rows[] = {
        {"no status line", "", 9, "HTTP no status code (connection closed prematurely)", ""},
        {"inside the header", "HTTP/1.1 200 OK\r\nContent-Le", 10,
         "Connection closed before the end of the response", ""},
        {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", 10,
         "Connection closed before the end of the response", "12345"},
        {"chunked without last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         10, "Connection closed before the end of the response", "abc"},
        {"header line too long", "HTTP/1.1 200 OK\r\n" + longLine + "\r\n", 11,
         "Response header line too long (more than 65536 bytes)", ""},
        {"header line too long without LF", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'b'), 11,
         "Response header line too long (more than 65536 bytes)", ""},
        {"chunk size overflow",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1000000000000000000\r\nzz", 12,
         "Chunk size too large (more than 0x7FFFFFFFFFFFFFFF bytes)", "ok"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            conn.Send(r.bytes);
            // For the other rows the handler returns here, and the end of the connection is what
            // breaks the response. For codes 11 and 12 it stays open, so the client has to find
            // the fault from the bytes alone.
            if (r.code == 11 || r.code == 12) conn.ClientCloses(3000); // the client must hang up itself
        });
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        c->SetRequestVer("1.1");
        Events ev;
        ev.Attach(*c);
        Outcome o = RunSync(*c, THttpRequest::httpGET);
        EXPECT_TRUE(o.raised);
        EXPECT_EQ(o.code, r.code);
        EXPECT_EQ(o.message, r.reason);
        EXPECT_EQ(ev.lastErr, r.code);
        EXPECT_EQ(rcvd.DataString(), r.kept);
        EXPECT_EQ(c->CtrlSocket()->State(), TSocketState::wsClosed);
    }
}

TEST(HttpCliScripted, StatusLineWithoutANumberAbortsTheRequest) {
    ScriptedHttpPeer peer([](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.1 abc OK\r\n\r\n");
        conn.ClientCloses(3000);
    });
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    Outcome o = RunSync(*c, THttpRequest::httpGET);
    EXPECT_TRUE(o.raised);
    // A status line that can't be read ends the request with the code and message of an abort, not
    // with one of the reception errors 9 to 13.
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.message, "Connection aborted on request");
}

TEST(HttpCliScripted, HeaderlessHtmlIsReadAsTheBodyFromItsFirstLine) {
    ScriptedHttpPeer peer(Answer("<HTML>\r\n<body>hi</body>\n</html>"));
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/page"), &rcvd);
    Outcome o = RunSync(*c, THttpRequest::httpGET);
    // The request fails, yet the body has been delivered in full, including the line that took the
    // place of the status line. A caller that accepts such servers has to look at the stream in
    // spite of the error.
    EXPECT_EQ(rcvd.DataString(), "<HTML>\r\n<body>hi</body>\n</html>");
    EXPECT_EQ(c->ContentType(), "text/html");
    // No status line ever came: the close reports it.
    EXPECT_EQ(o.code, 9);
}

TEST(HttpCliScripted, DriverRulesWithoutNetwork) {
    THttpCli c;
    c.SetName("HttpCli1");
    Events ev;
    ev.Attach(c);
    // Close on a fresh client: no network, closing then ready, done with error 0.
    c.Close();
    // With no connection open, Close still runs through its states and reports its end before it
    // returns, so the checks need no message pump.
    EXPECT_EQ(ev.states, (std::vector<std::string>{"httpClosing", "httpReady"}));
    EXPECT_EQ(ev.requestDone, 1);
    EXPECT_EQ(ev.lastRqType, THttpRequest::httpCLOSE);
    // Post without a stream: raised before any state change.
    ev.states.clear();
    Outcome o = RunSync(c, THttpRequest::httpPOST);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.message, "HTTP component has nothing to post, put or patch");
    EXPECT_TRUE(ev.states.empty());
    // Abort of an idle client reports inside the call.
    c.Abort();
    // Close made the first report and Abort the second. The refused Post added none, because it
    // raised before the request began.
    EXPECT_EQ(ev.requestDone, 2);
    EXPECT_EQ(ev.states, std::vector<std::string>{"httpReady"});
    // The version writer.
    EXPECT_THROW(c.SetRequestVer("2.0"), EHttpException);
    // The refused version leaves the property at its former value, here the default.
    EXPECT_EQ(c.RequestVer(), "1.0");
    c.SetRequestVer("1.1");
    EXPECT_EQ(c.RequestVer(), "1.1");
}

TEST(HttpCliScripted, BusyRefusalLeavesTheRunningRequestAlone) {
    ScriptedHttpPeer peer([](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Pause(200);
        conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TStringStream rcvd;
    THttpCli c;
    c.SetName("Busy1");
    c.SetURL(peer.Url("/"));
    c.SetRcvdStream(&rcvd);
    Events ev;
    ev.Attach(c);
    // Only starts the request and returns. The peer holds its answer back for 200 ms, so the Get
    // that follows meets a client that is still busy.
    c.StartRequest(THttpRequest::httpGET);
    try {
        c.Get();
        ADD_FAILURE() << "no exception";
    } catch (EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), 1);
        EXPECT_EQ(e.Message(), "HTTP component Busy1 is busy");
    }
    ASSERT_TRUE(lp::test::PumpUntilDone([&] { return ev.requestDone == 1; }));
    // The refused call must not disturb the first request: its error stays 0, its body arrives
    // whole, and the refusal itself does not show up as a second OnRequestDone.
    EXPECT_EQ(ev.lastErr, 0);
    EXPECT_EQ(rcvd.DataString(), "ok");
}

TEST(HttpCliScripted, ConnectionFailuresEndTheRequest) {
    // Nothing listens: the connect fails, OnSessionConnected once, then OnSessionClosed.
    const lp::test::RefusingPort refusing;
    const std::string port = refusing.Port();
    TStringStream rcvd;
    auto c = NewClient("http://127.0.0.1:" + port + "/", &rcvd);
    Events ev;
    ev.Attach(*c);
    Outcome o = RunSync(*c, THttpRequest::httpGET);
    EXPECT_TRUE(o.raised);
    // 10061 is the Winsock number for a refused connection; the socket's error is passed on as the
    // request's code and repeated in the message.
    EXPECT_EQ(o.code, 10061);
    EXPECT_EQ(c->StatusCode(), 404);
    // OnSessionConnected also reports an attempt that failed, so a handler can't take the event as
    // proof of an open connection.
    EXPECT_EQ(ev.sessionConnected, 1);
    EXPECT_EQ(ev.sessionClosed, 1);
    EXPECT_NE(o.message.find("(Error #10061)"), std::string::npos) << o.message;

    // A port the socket refuses before connecting ends the request at once, not at the timeout.
    auto bad = NewClient("http://127.0.0.1:nosuchport/", &rcvd);
    Events badEv;
    badEv.Attach(*bad);
    Outcome bo = RunSync(*bad, THttpRequest::httpGET);
    EXPECT_TRUE(bo.raised);
    // Code 8 would mean that the request sat waiting for its timeout although the port could never
    // have worked.
    EXPECT_NE(bo.code, 8);
    EXPECT_EQ(bo.message.rfind("can't connect: ", 0), 0u) << bo.message;
    EXPECT_NE(bo.message.find("'nosuchport'"), std::string::npos) << bo.message;
    EXPECT_EQ(badEv.requestDone, 1);

    // An unknown scheme is looked up and then refused.
    auto f = NewClient("ftp://127.0.0.1:" + port + "/x", &rcvd);
    Outcome fo = RunSync(*f, THttpRequest::httpGET);
    // The 501 and its text are made by the client itself; the port is one where nothing listens,
    // so no server can have sent them.
    EXPECT_EQ(f->StatusCode(), 501);
    EXPECT_EQ(f->ReasonPhrase(), "Protocol \"ftp\" not implemented");
    EXPECT_TRUE(fo.raised);
}

TEST(HttpCliScripted, BodyGoesOutInBlocksOfTheBlockSize) {
    // A body that fits exactly makes one block with no empty one after it, and one byte more makes
    // a second block of 1. An empty body sends no block at all, but the request still goes out and
    // announces a length of 0.
    struct Row {
        int blockSize; // 0: the default
        std::size_t size;
        std::vector<std::int64_t> blocks;
    } rows[] = {
        {8192, 8192, {8192}},
        {8192, 8193, {8192, 1}},
        {8192, 0, {}},
        {0, 65536, {65536}},
        {0, 65537, {65536, 1}},
        {100000, 250000, {100000, 100000, 50000}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.blockSize) + " " + std::to_string(r.size));
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            std::string req = conn.ReadRequest();
            peer.Record(req);
            conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        TStringStream send(std::string(r.size, 'q'));
        send.SetPosition(0);
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        if (r.blockSize > 0) c->SetSendBlockSize(r.blockSize);
        // The socket's blocks follow, so that a body block is one system call.
        EXPECT_EQ(c->CtrlSocket()->GetBufSize(), c->SendBlockSize());
        c->SetSendStream(&send);
        Events ev;
        ev.Attach(*c);
        c->Post();
        EXPECT_EQ(ev.sendBlocks, r.blocks);
        ASSERT_EQ(peer.Requests().size(), 1u);
        EXPECT_NE(peer.Requests()[0].find("Content-Length: " + std::to_string(r.size) + "\r\n"),
                  std::string::npos);
    }
    // A stream positioned past its start announces and sends only the rest.
    ScriptedHttpPeer peer([&](PeerConn& conn, int) {
        std::string req = conn.ReadRequest();
        peer.Record(req);
        conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    TStringStream send("0123456789");
    send.SetPosition(4);
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/"), &rcvd);
    c->SetSendStream(&send);
    c->Post();
    ASSERT_EQ(peer.Requests().size(), 1u);
    const std::string req = peer.Requests()[0];
    // Ten bytes less the four already passed leave 6, and the request must end with exactly those.
    EXPECT_NE(req.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - 6), "456789");
}

// A final answer before the body is all sent ends the request: nothing more is read from the
// application's stream, and the connection, where the server may still wait for the rest of
// that body, carries no other request.
TEST(HttpCliScripted, AnAnswerBeforeTheBodyEndsTheRequestAndItsConnection) {
    // The first handler never reads, so the body can only go as far as the socket buffers on both
    // sides take it. It has to be much larger than they are, or it would all be sent before the
    // early answer is seen and nothing would be left to stop.
    std::string body(8 * 1024 * 1024, 'b');
    std::atomic<bool> firstClosed{false};
    ScriptedHttpPeer peer([&](PeerConn& conn, int index) {
        if (index == 0) {
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly");
            firstClosed = conn.ClientCloses(20000);
            return;
        }
        for (;;) {
            std::string req = conn.ReadRequest();
            if (req.empty()) return;
            peer.Record(req);
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
        }
    });
    TStringStream send(body);
    TStringStream rcvd;
    auto c = NewClient(peer.Url("/up"), &rcvd);
    c->SetRequestVer("1.1");
    c->SetSendStream(&send);
    Events ev;
    ev.Attach(*c);
    c->Post();
    EXPECT_EQ(c->StatusCode(), 200);
    EXPECT_EQ(rcvd.DataString(), "early");
    // Taken right after the request ended and compared again below; an equal value shows that no
    // block was read from the application's stream in between.
    const std::int64_t position = send.Position();
    EXPECT_LT(position, static_cast<std::int64_t>(body.size()));
    // The socket keeps reporting sent blocks for a while; none of them reads on.
    lp::test::PumpUntilDone([] { return false; }, 300);
    EXPECT_EQ(send.Position(), position);

    c->SetURL(peer.Url("/next"));
    c->Get();
    EXPECT_EQ(rcvd.DataString(), "earlyagain");
    auto reqs = peer.Requests();
    // Only the second handler records, so this one entry is the GET. That it starts with its own
    // request line shows that no leftover of the first body got in front of it.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].compare(0, 20, "GET /next HTTP/1.1\r\n"), 0) << reqs[0].substr(0, 60);
    EXPECT_EQ(peer.Connections(), 2);
    // The first handler stores its result just before it returns, so the flag can only be read
    // once a handler has finished.
    ASSERT_TRUE(lp::test::PumpUntilDone([&] { return peer.Finished() >= 1; }));
    EXPECT_TRUE(firstClosed);
    EXPECT_EQ(ev.requestDone, 2);
}

// A gzip body through the client: decoded as it arrives when coding is on; corrupt or cut
// short, the request fails with its own code instead of ending with a short body.
TEST(HttpCliScripted, CodedBodiesDecodeOrFailTheRequest) {
    std::string plain;
    for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i) + "\n";
    // compressBound allows for zlib's own wrapper, and the gzip header and trailer are larger,
    // hence the 64 bytes more. With room for everything, the single deflate call can finish the
    // stream and return Z_STREAM_END.
    std::string gz(compressBound(plain.size()) + 64, '\0');
    {
        z_stream z{};
        // Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip
        // wrapper in place of its own.
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(plain.data());
        z.avail_in = static_cast<uInt>(plain.size());
        z.next_out = reinterpret_cast<Bytef*>(gz.data());
        z.avail_out = static_cast<uInt>(gz.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        gz.resize(z.total_out);
        deflateEnd(&z);
    }
    std::string corrupt = gz;
    // A gzip stream ends with 4 bytes of CRC and 4 bytes of length, so the sixth byte from the end
    // is the third of the CRC. The compressed data is intact, and the fault can only show when the
    // whole body has been decoded.
    corrupt[corrupt.size() - 6] ^= 0x55; // the CRC no longer matches
    // The peer announces the length of this half, or closes its chunks properly, so by HTTP's
    // rules the response is complete. Only the decoder can tell that the gzip stream has not
    // reached its end.
    const std::string truncated = gz.substr(0, gz.size() / 2);
    struct Row {
        const char* name;
        std::string body;
        bool chunked;
        int code; // 0: success with the plain text
    } rows[] = {
        {"whole, by length", gz, false, 0},
        {"whole, chunked", gz, true, 0},
        {"corrupt", corrupt, false, 13},
        {"corrupt, chunked", corrupt, true, 13},
        {"truncated, by length", truncated, false, 13},
        {"truncated, chunked", truncated, true, 13},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            conn.ReadRequest();
            std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
            if (r.chunked) {
                std::string body;
                for (std::size_t at = 0; at < r.body.size(); at += 1000) {
                    std::string piece = r.body.substr(at, 1000);
                    char size[32];
                    // Chunk sizes are hexadecimal: a full piece of 1000 bytes goes out as 3e8. The
                    // pieces do not line up with anything in the gzip data, so the decoder has to
                    // carry its state from one chunk to the next.
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    body += size + piece + "\r\n";
                }
                conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n");
            } else {
                conn.Send(head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
            }
        });
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        c->SetOptions({THttpCliOption::httpoEnableContentCoding});
        Outcome o = RunSync(*c, THttpRequest::httpGET);
        if (r.code == 0) {
            EXPECT_FALSE(o.raised) << o.message;
            EXPECT_TRUE(rcvd.DataString() == plain);
        } else {
            EXPECT_TRUE(o.raised);
            EXPECT_EQ(o.code, r.code);
            EXPECT_NE(o.message.find("gzip content"), std::string::npos) << o.message;
            // What decoded before the fault stays.
            EXPECT_EQ(plain.compare(0, rcvd.DataString().size(), rcvd.DataString()), 0);
        }
    }
}

TEST(HttpCliScripted, ContentCodingOffersAndDelivers) {
    // The explicit length keeps the NUL bytes, which would otherwise cut the string short. None of
    // the rows leads to decoding, so these ten bytes must reach the stream unchanged.
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // With the default options nothing is offered and even a gzip body is passed through as it
    // came. With coding on, a name that has no decoder also leaves the body untouched instead of
    // failing the request. The quality option changes the offer only: the codings get q=1, and
    // identity and everything else q=0.
    struct Row {
        const char* name;
        THttpCliOptions options;
        const char* encoding;
        const char* acceptEncoding; // the request's line, or empty for none
    } rows[] = {
        {"default, gzip", {}, "gzip", ""},
        {"enabled, unregistered", {THttpCliOption::httpoEnableContentCoding}, "compress",
         "Accept-Encoding: gzip, x-gzip, deflate, br\r\n"},
        {"enabled, identity", {THttpCliOption::httpoEnableContentCoding}, "identity",
         "Accept-Encoding: gzip, x-gzip, deflate, br\r\n"},
        {"enabled, star", {THttpCliOption::httpoEnableContentCoding}, "*",
         "Accept-Encoding: gzip, x-gzip, deflate, br\r\n"},
        {"quality",
         {THttpCliOption::httpoEnableContentCoding, THttpCliOption::httpoUseQuality},
         "identity",
         "Accept-Encoding: identity;q=0, *;q=0, gzip;q=1, x-gzip;q=1, deflate;q=1, br;q=1\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            std::string req = conn.ReadRequest();
            peer.Record(req);
            conn.Send("HTTP/1.0 200 OK\r\nContent-Encoding: " + std::string(r.encoding) +
                      "\r\nContent-Length: 10\r\n\r\n" + gz);
        });
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        c->SetOptions(r.options);
        EXPECT_EQ(c->Options(), r.options);
        c->Get();
        EXPECT_TRUE(rcvd.DataString() == gz);
        EXPECT_EQ(c->ContentEncoding(), r.encoding);
        ASSERT_EQ(peer.Requests().size(), 1u);
        const std::string req = peer.Requests()[0];
        const std::size_t at = req.find("Accept-Encoding:");
        if (std::string(r.acceptEncoding).empty())
            EXPECT_EQ(at, std::string::npos);
        else
            EXPECT_NE(req.find(r.acceptEncoding), std::string::npos) << req;
    }
}

TEST(HttpCliScripted, TimeoutCountsSilenceNotTheWholeExchange) {
    // A peer that sends a little every 300 ms for 2.5 s is never cut off by a 1 s timeout.
    ScriptedHttpPeer slow([](PeerConn& conn, int) {
        if (conn.ReadRequest().empty()) return;
        conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n");
        // Each pause is well under the timeout of one second while their sum is above it, so the
        // test passes only if every reception starts the count again.
        for (int i = 0; i < 9; ++i) {
            conn.Pause(300);
            conn.Send(std::string(1, static_cast<char>('1' + i)));
        }
    });
    TStringStream rcvd;
    auto c = NewClient(slow.Url("/"), &rcvd);
    c->SetTimeout(1);
    Outcome o = RunSync(*c, THttpRequest::httpGET);
    EXPECT_FALSE(o.raised) << o.message;
    EXPECT_EQ(rcvd.DataString(), "123456789");

    // Timeout 0 gives up at the first check.
    ScriptedHttpPeer silent([](PeerConn& conn, int) {
        conn.ReadRequest();
        conn.ClientCloses(5000);
    });
    auto z = NewClient(silent.Url("/"), &rcvd);
    z->SetTimeout(0);
    Outcome zo = RunSync(*z, THttpRequest::httpGET);
    EXPECT_EQ(zo.code, 8);
}

// The trailer after the last chunk may come in later pieces than the chunk itself: it is read
// past wherever it breaks, and the next response on the connection is read as the response.
TEST(HttpCliScripted, ChunkedTrailerInLaterPiecesStaysOutOfTheNextResponse) {
    // Stops after the line of the last chunk. The empty line that closes the chunked body is
    // missing on purpose, since where the rest arrives is what the rows vary.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    struct Row {
        const char* name;
        std::vector<std::string> pieces; // after the head, each sent 150 ms after the one before
    } rows[] = {
        {"trailer with the last chunk", {"X-Sum: 1\r\n\r\n"}},
        {"trailer in a later piece", {"", "X-Sum: 1\r\nX-More: 2\r\n\r\n"}},
        {"trailer cut inside a field", {"X-Su", "m: 1\r\n", "\r\n"}},
        {"only the empty line later", {"", "\r\n"}},
        // A server that leaves out the empty line: its next response still reads as one.
        {"no empty line", {""}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedHttpPeer peer([&](PeerConn& conn, int) {
            if (conn.ReadRequest().empty()) return;
            std::string first = head;
            // The first piece is joined to the head, and each later one is sent alone after a
            // pause. For the row cut inside a field, the peer sends the head with "X-Su", then "m:
            // 1" with its line end, then the empty line. A first piece that is empty sends the
            // head by itself.
            for (std::size_t i = 0; i < r.pieces.size(); ++i) {
                if (i > 0) {
                    conn.Send(first);
                    first.clear();
                    conn.Pause(150);
                }
                first += r.pieces[i];
            }
            conn.Send(first);
            if (conn.ReadRequest().empty()) return;
            conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
            conn.ClientCloses(3000);
        });
        TStringStream rcvd;
        auto c = NewClient(peer.Url("/"), &rcvd);
        c->SetRequestVer("1.1");
        c->Get();
        EXPECT_EQ(c->StatusCode(), 200);
        EXPECT_EQ(rcvd.DataString(), "abc");
        c->Get();
        EXPECT_EQ(c->StatusCode(), 200);
        // A trailer line taken for the start of the next response would spoil the status or this
        // length, even if the body happened to look right.
        EXPECT_EQ(c->ContentLength(), 1);
        EXPECT_EQ(rcvd.DataString(), "abcx");
        // Without this check a client that dropped the connection and opened another would pass as
        // well, and the trailer would never have been read past.
        EXPECT_EQ(peer.Connections(), 1);
    }
}
