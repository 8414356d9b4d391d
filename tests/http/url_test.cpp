#include "http/IcsUrl.h"

#include <gtest/gtest.h>

#include "http/ReferenceExamples.h"

#include <ostream>
#include <string>

using namespace lp;

namespace {

struct UrlCase {
    const char* url;
    const char* base; // Path on entry
    const char* proto;
    const char* user;
    const char* pass;
    const char* host;
    const char* port;
    const char* path;
};

std::ostream& operator<<(std::ostream& os, const UrlCase& c) {
    return os << "\"" << c.url << "\" (base \"" << c.base << "\")";
}

class ParseUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTable, SplitsAsExpected) {
    const UrlCase& c = GetParam();
    // Outputs start dirty: every one must be overwritten, not appended to.
    std::string proto = "x", user = "x", pass = "x", host = "x", port = "x", path = c.base;
    ParseURL(c.url, proto, user, pass, host, port, path);
    EXPECT_EQ(proto, c.proto);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(pass, c.pass);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
}

// url, base, proto, user, pass, host, port, path
const UrlCase kCases[] = {
    // Every part present; the query stays on the path; the port is the digits only.
    {"https://joe:secret@www.example.com:8443/dir/page.htm?a=1&b=2", "", "https", "joe", "secret",
     "www.example.com", "8443", "/dir/page.htm?a=1&b=2"},
    {"http://www.example.com", "", "http", "", "", "www.example.com", "", ""},
    {"http://www.example.com/", "/old", "http", "", "", "www.example.com", "", "/"},
    // The scheme is lower-cased, the host keeps its case, nothing is decoded.
    {"HTTP://WWW.Example.COM/A%20B C", "", "http", "", "", "WWW.Example.COM", "", "/A%20B C"},
    {"Ftp+X-1.2://h/p", "", "ftp+x-1.2", "", "", "h", "", "/p"},
    // No scheme: host and port, empty protocol and path.
    {"example.com:8080", "", "", "", "", "example.com", "8080", ""},
    {"example.com", "", "", "", "", "example.com", "", ""},
    {"user@example.com", "", "", "user", "", "example.com", "", ""},
    // A query straight after the host.
    {"http://example.com?q=1/2", "", "http", "", "", "example.com", "", "?q=1/2"},
    {"http://example.com:81?q", "", "http", "", "", "example.com", "81", "?q"},
    // IPv6 literals: brackets go when the authority starts with "[", stay after user information.
    {"http://[::1]:8080/x", "", "http", "", "", "::1", "8080", "/x"},
    {"http://[fe80::1%25eth0]/", "", "http", "", "", "fe80::1%25eth0", "", "/"},
    {"http://[::1]", "", "http", "", "", "::1", "", ""},
    {"http://u:p@[::1]:8080/x", "", "http", "u", "p", "[::1]", "8080", "/x"},
    // Without a port the last ":" lies inside the brackets, so the split goes there.
    {"http://u@[::1]/x", "", "http", "u", "", "[:", "1]", "/x"},
    // User information with several "@" and ":": it ends at the last "@", the user at the first ":".
    {"http://a@b:c:d@e@host:99/p", "", "http", "a@b", "c:d@e", "host", "99", "/p"},
    {"http://a:b@c@host/p", "", "http", "a", "b@c", "host", "", "/p"},
    {"http://user:@host/", "", "http", "user", "", "host", "", "/"},
    {"http://:pw@host/", "", "http", "", "pw", "host", "", "/"},
    {"http://user:pw@host:/", "", "http", "user", "pw", "host", "", "/"},
    // A ":" before the last "@" with nothing after: host after the "@".
    {"http://us:er@host", "", "http", "us", "er", "host", "", ""},
    // A single "/" is a bare path; "//" has a host.
    {"/dir/page?x=1", "/base/", "http", "", "", "", "", "/dir/page?x=1"},
    {"/", "/base/", "http", "", "", "", "", "/"},
    {"//host:8/p", "", "http", "", "", "host", "8", "/p"},
    {"//host", "", "http", "", "", "host", "", ""},
    // A "scheme" with a character outside the allowed set is no scheme: authority and path.
    {"my app://host/p", "", "http", "", "", "my app", "", "//host/p"},
    {"a_b://h:1/p", "", "http", "", "", "a_b", "", "//h:1/p"},
    // An empty scheme is a valid (empty) one.
    {"://host/p", "", "", "", "", "host", "", "/p"},
    // "http:" without "//": a path when the seventh character is not "/".
    {"http:/index.htm", "", "http", "", "", "", "", "/index.htm"},
    {"HTTP:relative", "", "http", "", "", "", "", "relative"},
    {"http:/", "", "http", "", "", "", "", ""},
    {"http:x", "", "http", "", "", "", "", ""},
    // mailto.
    {"mailto:someone@example.com", "", "mailto", "someone", "", "example.com", "", ""},
    {"MAILTO:a:b@mx", "", "mailto", "a", "b", "mx", "", ""},
    // Relative forms against the base /a/b/c.htm.
    {"./d.htm", "/a/b/c.htm", "", "", "", "", "", "/a/b/d.htm"},
    {"../d.htm", "/a/b/c.htm", "", "", "", "", "", "/a/d.htm"},
    {"../../d.htm", "/a/b/c.htm", "", "", "", "", "", "/d.htm"},
    {"../../../../d.htm", "/a/b/c.htm", "", "", "", "", "", "/d.htm"},
    {"./", "/a/b/c.htm", "", "", "", "", "", "/a/b/"},
    {"../", "/a/b/", "", "", "", "", "", "/a/"},
    {"./x?q=../y", "/a/b/c.htm", "", "", "", "", "", "/a/b/x?q=../y"},
    // Base without any "/": it counts as "/".
    {"./d", "page.htm", "", "", "", "", "", "/d"},
    {"../d", "", "", "", "", "", "", "/d"},
    // "../" only counts at the front of what remains.
    {"../x/../d", "/a/b/c", "", "", "", "", "", "/a/x/../d"},
    // Empty URL: six empty outputs whatever the base.
    {"", "/a/b/c.htm", "", "", "", "", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseUrlTable, ::testing::ValuesIn(kCases));

// ============================================================================ references

TEST(ResolveReference, ExamplesOfRfc3986) {
    for (const auto& e : lp::test::kReferenceExamples)
        EXPECT_EQ(ResolveReference(lp::test::kReferenceBase, e.reference), e.target) << '"' << e.reference << '"';
}

// Bases and references beyond the RFC's examples: a base without a path, a query or fragment
// alone, IPv6 and port authorities, schemes compared without case, and texts that only look
// like schemes.
TEST(ResolveReference, OtherBasesAndReferences) {
    struct Row {
        const char* base;
        const char* reference;
        const char* target;
    } rows[] = {
        // A base with a host but no path has the root as its directory.
        {"http://h:8080", "next.htm", "http://h:8080/next.htm"},
        {"http://h:8080", "../x", "http://h:8080/x"},
        {"http://h:8080", "?y", "http://h:8080?y"},
        {"http://h?q", "g", "http://h/g"},
        {"http://h/a/b?q#f", "", "http://h/a/b?q"},
        {"http://h/a/b?q#f", "#g", "http://h/a/b?q#g"},
        {"http://h/a/b", "?", "http://h/a/b?"},
        {"http://[::1]:81/a/b", "../c/./d", "http://[::1]:81/c/d"},
        {"http://u:p@h/a/b", "c", "http://u:p@h/a/c"},
        // An absolute path or URL loses its dot segments too.
        {"http://h/a/b", "/x/y/../z", "http://h/x/z"},
        {"http://h/a/b", "https://o:1/x/./y/../../z?q=/../", "https://o:1/z?q=/../"},
        {"http://h/a/b", "//o/x/../y", "http://o/y"},
        // The base's scheme in another case is still the base's; another scheme stays absolute.
        {"http://h/a/b", "HTTP:g", "http://h/a/g"},
        {"http://h/a/b", "https:g", "https:g"},
        {"https://h/a/b", "mailto:x@y", "mailto:x@y"},
        // Not schemes: a digit first, a character outside the set, a "/" before the ":".
        {"http://h/a/b", "1x:y", "http://h/a/1x:y"},
        {"http://h/a/b", "x_y:z", "http://h/a/x_y:z"},
        {"http://h/a/b", "./x:y", "http://h/a/x:y"},
        // Nothing is decoded or case-folded.
        {"http://H/A/b", "%2E%2E/C", "http://H/A/%2E%2E/C"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ResolveReference(r.base, r.reference), r.target) << r.base << " + " << r.reference;
}

TEST(ResolveReference, RemoveDotSegments) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/x/y/../a", "/x/a"},
        {"/..", "/"},                 {"/../../a/..", "/"},            {"/a/b/.", "/a/b/"},
        {"/a//../b", "/a/b"},         {"..", ""},                      {"", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(RemoveDotSegments(r.in), r.out) << r.in;
}

// How a host is written in a URL, a Host line and a CONNECT target.
TEST(UrlHost, Ipv6InBrackets) {
    struct Row {
        const char* host;
        const char* written;
    } rows[] = {
        {"::1", "[::1]"},           {"fe80::1%25eth0", "[fe80::1%25eth0]"},
        {"[::1]", "[::1]"},         {"127.0.0.1", "127.0.0.1"},
        {"localhost", "localhost"}, {"", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(UrlHost(r.host), r.written) << r.host;
}

} // namespace
