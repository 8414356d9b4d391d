// THttpRelocation without a connection: where a Location sends the request (the next target's
// fields, what Location reports, or a refusal and its text), the method of the next request,
// and the relocation count. The wire-level tests (httprelocation_test.cpp) go through nginx and
// scripted peers; these pin the decision's own outputs, for the forms those peers do not send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpRelocation.h"
#include "http/IcsHttpProt.h"

using namespace lp;

namespace {

// A request for http://h.test:8080/a/b?q, directly or through a proxy.
THttpRelocationRequest RequestFor(THttpRequest kind, bool proxy) {
    THttpRelocationRequest r;
    r.protocol = "http";
    r.host = proxy ? "proxy.test" : "h.test";
    r.port = proxy ? "3128" : "8080";
    r.targetHost = "h.test";
    r.targetPort = "8080";
    r.path = proxy ? "http://h.test:8080/a/b?q" : "/a/b?q";
    r.request = kind;
    r.proxy = proxy;
    return r;
}

const char* KindName(THttpLocationKind k) {
    switch (k) {
    case THttpLocationKind::None:
        return "None";
    case THttpLocationKind::Reported:
        return "Reported";
    case THttpLocationKind::Refused:
        return "Refused";
    case THttpLocationKind::SameServer:
        return "SameServer";
    case THttpLocationKind::NewTarget:
        return "NewTarget";
    }
    return "?";
}

} // namespace

// One Location at a time, each to a fresh decision.
TEST(RelocationDecision, WhereALocationSendsTheRequest) {
    struct Case {
        const char* name;
        int status;
        std::string value;
        THttpRequest kind;
        bool proxy;
        bool follow;
        THttpLocationKind expect;
        std::string location;      // Location reported
        std::string requestTarget; // the next request's target
        std::string protocol, host, port, user, pass;
        std::string error; // Error() afterwards
    };
    const THttpRequest GET = THttpRequest::httpGET;
    const THttpLocationKind N = THttpLocationKind::None, Rep = THttpLocationKind::Reported,
                            Ref = THttpLocationKind::Refused, Same = THttpLocationKind::SameServer,
                            New = THttpLocationKind::NewTarget;
    const Case cases[] = {
        // The three forms of reference, and the default port of a new scheme.
        {"relative", 302, "c?x", GET, false, true, New, "http://h.test:8080/a/c?x", "/a/c?x", "http",
         "h.test", "8080", "", "", ""},
        {"absolute", 301, "https://other.test/p", GET, false, true, New, "https://other.test/p", "/p",
         "https", "other.test", "443", "", "", ""},
        {"protocol-relative", 307, "//other.test:81/p", GET, false, true, New, "http://other.test:81/p", "/p",
         "http", "other.test", "81", "", "", ""},
        // White space around the value is no part of it; a fragment is reported, never sent.
        {"trimmed, with a fragment", 308, "  /x#top \t", GET, false, true, New, "http://h.test:8080/x#top",
         "/x", "http", "h.test", "8080", "", "", ""},
        // No host: the current one, with its port under the same scheme.
        {"empty host", 302, "http:///x", GET, false, true, New, "http://h.test:8080/x", "/x", "http",
         "h.test", "8080", "", "", ""},
        {"empty host, other scheme", 302, "https:///x", GET, false, true, New, "https://h.test/x", "/x",
         "https", "h.test", "443", "", "", ""},
        // A query straight after the host gets the root before it.
        {"query after the host", 303, "http://q.test?k=v", GET, false, true, New, "http://q.test/?k=v",
         "/?k=v", "http", "q.test", "80", "", "", ""},
        {"credentials in the Location", 302, "http://u:p@c.test/x", GET, false, true, New, "http://c.test/x",
         "/x", "http", "c.test", "80", "u", "p", ""},
        {"escaped as it goes out", 302, "/a b/\xC3\xA9", GET, false, true, New,
         "http://h.test:8080/a b/\xC3\xA9", "/a%20b/%C3%A9", "http", "h.test", "8080", "", "", ""},
        // Through a proxy the request target is the absolute URL.
        {"proxy, same origin", 302, "/other", GET, true, true, Same, "http://h.test:8080/other",
         "http://h.test:8080/other", "", "", "", "", "", ""},
        {"proxy, another origin", 302, "http://o.test/p", GET, true, true, New, "http://o.test/p",
         "http://o.test/p", "http", "o.test", "80", "", "", ""},
        // Only a redirect is followed; the others are the final answer.
        {"200", 200, "/x", GET, false, true, N, "", "", "", "", "", "", "", ""},
        {"201", 201, "/x", GET, false, true, N, "", "", "", "", "", "", "", ""},
        {"304", 304, "/x", GET, false, true, N, "", "", "", "", "", "", "", ""},
        {"305", 305, "/x", GET, false, true, N, "", "", "", "", "", "", "", ""},
        {"not followed", 302, "/x", GET, false, false, N, "", "", "", "", "", "", "", ""},
        {"empty", 302, "  ", GET, false, true, N, "", "", "", "", "", "", "", ""},
        {"another scheme", 302, "ftp://f.test/x", GET, false, true, N, "", "", "", "", "", "", "", ""},
        // A PUT's and a PATCH's Location is reported, whatever the status and the switch.
        {"PUT", 302, " /x ", THttpRequest::httpPUT, false, true, Rep, "/x", "", "", "", "", "", "", ""},
        {"PATCH, not followed anyway", 201, "//n.test/x", THttpRequest::httpPATCH, false, false, Rep,
         "http://n.test/x", "", "", "", "", "", "", ""},
        // Refused: the response is the final one and Error says why.
        {"CR", 302, "/x\rSet-Cookie: a=b", GET, false, true, Ref, "", "", "", "", "", "", "",
         "Redirect not followed: its Location \"/x\\rSet-Cookie: a=b\" holds a CR, LF or NUL byte"},
        {"LF", 301, std::string("/x\nY: z"), GET, false, true, Ref, "", "", "", "", "", "", "",
         "Redirect not followed: its Location \"/x\\nY: z\" holds a CR, LF or NUL byte"},
        {"host with a space", 302, "http://a b.test/", GET, false, true, Ref, "", "", "", "", "", "", "",
         "Redirect not followed: its Location \"http://a b.test/\" names a host with a space or a control "
         "byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THttpRelocation relocation;
        THttpRelocationRequest request = RequestFor(c.kind, c.proxy);
        request.followRelocation = c.follow;
        const THttpRelocationStep step = relocation.Decide(c.status, c.value, request);
        EXPECT_STREQ(KindName(step.kind), KindName(c.expect));
        EXPECT_EQ(step.location, c.location);
        EXPECT_EQ(step.requestTarget, c.requestTarget);
        EXPECT_EQ(step.protocol, c.protocol);
        EXPECT_EQ(step.host, c.host);
        EXPECT_EQ(step.port, c.port);
        EXPECT_EQ(step.user, c.user);
        EXPECT_EQ(step.pass, c.pass);
        EXPECT_EQ(relocation.Error(), c.error);
    }
}

// A response whose Location was refused stays the final one: a later Location of it is not
// followed, until the error is cleared for the next response.
TEST(RelocationDecision, ARefusedLocationKeepsTheResponseFinal) {
    THttpRelocation relocation;
    const THttpRelocationRequest request = RequestFor(THttpRequest::httpGET, false);
    EXPECT_EQ(relocation.Decide(302, "/x\r\nY: z", request).kind, THttpLocationKind::Refused);
    const std::string error = relocation.Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(relocation.Decide(302, "/fine", request).kind, THttpLocationKind::None);
    EXPECT_EQ(relocation.Error(), error);
    relocation.ClearError();
    EXPECT_EQ(relocation.Decide(302, "/fine", request).kind, THttpLocationKind::NewTarget);
}

// 303 continues as a GET, but a HEAD stays a HEAD; 301 and 302 change only a POST.
TEST(RelocationDecision, WhichRedirectsChangeTheMethodToGet) {
    using R = THttpRequest;
    struct Case {
        int status;
        R request;
        bool get;
    } cases[] = {
        {303, R::httpGET, true},     {303, R::httpPOST, true},    {303, R::httpDELETE, true},
        {303, R::httpOPTIONS, true}, {303, R::httpHEAD, false},   {301, R::httpPOST, true},
        {302, R::httpPOST, true},    {301, R::httpDELETE, false}, {302, R::httpHEAD, false},
        {307, R::httpPOST, false},   {308, R::httpPOST, false},   {300, R::httpPOST, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(THttpRelocation::ChangesToGet(c.status, c.request), c.get)
            << c.status << " to " << HttpMethodName(c.request);
}

// Past the limit the hook is asked, with the count; without a hook, or refused, the count ends
// the relocations; allowed, they go on and it is asked again at the next.
TEST(RelocationDecision, TheCountAsksPastTheLimit) {
    THttpRelocation relocation;
    std::vector<int> asked;
    bool allow = false;
    const THttpRelocationExceededHook hook = [&](int count, bool& allowMore) {
        asked.push_back(count);
        allowMore = allow;
    };
    EXPECT_TRUE(relocation.Count(2, hook));
    EXPECT_TRUE(relocation.Count(2, hook));
    EXPECT_TRUE(asked.empty());
    allow = true;
    EXPECT_TRUE(relocation.Count(2, hook));
    allow = false;
    EXPECT_FALSE(relocation.Count(2, hook));
    EXPECT_EQ(asked, (std::vector<int>{3, 4}));
    EXPECT_EQ(relocation.CurCount(), 4);
    EXPECT_FALSE(relocation.Count(2, nullptr));
    relocation.ResetCount();
    EXPECT_EQ(relocation.CurCount(), 0);
    EXPECT_FALSE(relocation.Count(0, hook));
    EXPECT_EQ(asked.back(), 1);
}
