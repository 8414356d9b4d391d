// Error texts, address text functions and the synchronous resolve functions.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "socket/IcsAsyncDnsLookup.h"
#include "socket/IcsWSocketUtils.h"
#include "socket/IcsWinsock.h"
#include "support/Exceptions.h"

using namespace lp;

namespace {
// The message of the ESocketException that f raises.
const auto Thrown = &test::MessageOf<ESocketException>;
} // namespace

// The same code is looked up in three forms: the bare text, the text with "(#code)" after it, and
// the text behind a prefix for its source. The prefix depends on the code: 20008 and 20017 get
// "SOCKS - ", while 20018, one past the latter, gets "Winsock - " and the text for an unknown
// code.
TEST(IcsWSocketUtils, ErrorTexts) {
    EXPECT_EQ(WSocketErrorDesc(0), "No Error");
    EXPECT_EQ(WSocketErrorDesc(10061), "Connection refused");
    EXPECT_EQ(WSocketErrorDesc(11001), "Host not found");
    EXPECT_EQ(WSocketErrorDesc(424242), "Not a Winsocket error");
    EXPECT_EQ(WSocketErrorDescCode(10061), "Connection refused (#10061)");
    EXPECT_EQ(WSocketGetErrorMsg(20008), "SOCKS - Connection Refused");
    EXPECT_EQ(WSocketGetErrorMsg(20017), "SOCKS - Host Resolution Failed");
    EXPECT_EQ(WSocketGetErrorMsg(10054), "Winsock - Connection reset by peer");
    EXPECT_EQ(WSocketGetErrorMsg(20018), "Winsock - Not a Winsocket error");
}

TEST(IcsWSocketUtils, IPv4LiteralTests) {
    struct Row {
        const char* text;
        bool dotted;
        bool strict;
        bool parses;
    } rows[] = {
        {"10.0.0.1", true, true, true},
        {" 10.0.0.1 ", true, false, false},
        {"1.2.3", false, false, false},
        {"1.2.3.4.5", false, false, false},
        {".1.2.3", false, false, false},
        {"1.2.3.", false, true, false}, // the strict test looks at digits before dots only
        {"1..2.3", false, false, false},
        {"256.1.1.1", false, false, false},
        {"255.255.255.255", true, true, true},
        {"1.2.3.a", false, false, false},
        {"", false, false, false},
        {"0.0.0.0", true, true, true},
    };
    for (const Row& r : rows) {
        // Left without a value on purpose of the check below: the parser has to write ok on
        // failure as well as on success.
        bool ok;
        WSocketStrToIPv4(r.text, ok);
        EXPECT_EQ(WSocketIsDottedIP(r.text), r.dotted) << r.text;
        EXPECT_EQ(WSocketIsIPv4(r.text), r.strict) << r.text;
        EXPECT_EQ(ok, r.parses) << r.text;
    }
    bool ok;
    std::uint32_t a = WSocketStrToIPv4("192.168.0.1", ok);
    // The number is in network byte order, as inet_addr gives it, so it can go into s_addr without
    // htonl.
    EXPECT_EQ(a, inet_addr("192.168.0.1"));
    EXPECT_EQ(WSocketIPv4ToStr(a), "192.168.0.1");
    EXPECT_EQ(WSocketStrToIPv4("1.2.3", ok), 0xFFFFFFFFu);
}

// Each text is parsed to binary and written back, so the out column holds the writer's form, not
// the input's: lower case, with a run of zero groups shortened to "::". In "1:0:0:2:0:3:0:0" two
// runs are equally long and the first is shortened, giving "1::2:0:3:0:0". A single zero group is
// shortened too. A scope after "%" needs one to four digits: 9999 parses, while 12345 and a bare
// "%" fail.
TEST(IcsWSocketUtils, IPv6TextRoundTrips) {
    struct Row {
        const char* in;
        const char* out; // nullptr: the parse fails
        std::uint32_t scope;
    } rows[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 0},
        {"fe80:0:0:0:0:0:0:1", "fe80::1", 0},
        {"1:0:0:2:0:3:0:0", "1::2:0:3:0:0", 0},
        {"::", "::", 0},
        {"::1", "::1", 0},
        {"1::", "1::", 0},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 0},
        {"1:0:3:4:5:6:7:8", "1::3:4:5:6:7:8", 0},
        {"0:2:3:4:5:6:7:8", "::2:3:4:5:6:7:8", 0}, // written with eight colons, read back
        {"::2:3:4:5:6:7:8", "::2:3:4:5:6:7:8", 0},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::", 0},
        {"::1:2:3:4:5:6:7:8", nullptr, 0},
        {"1:2:3:4:5:6:7:8::", nullptr, 0},
        {"1::3:4:5:6:7:8:9", nullptr, 0},
        {"FE80::ABCD%12", "fe80::abcd", 12},
        {"fe80::1%9999", "fe80::1", 9999},
        {"fe80::1%12345", nullptr, 0},
        {"fe80::1%", nullptr, 0},
        {":1:2:3:4:5:6:7", nullptr, 0},
        {"1:2:3:4:5:6:7:", nullptr, 0},
        {"1:2:3:4:5:6:7:8:9", nullptr, 0},
        {"1::2::3", nullptr, 0},
        {"12345::1", nullptr, 0},
        {"1:2", nullptr, 0},
        {"g::1", nullptr, 0},
        {"", nullptr, 0},
        {"1:2:3:4:5:6:7", nullptr, 0},
        {"1111:2222:3333:4444:5555:6666:7777:88889", nullptr, 0},
    };
    for (const Row& r : rows) {
        TIPv6Address a;
        // No row expects 99, so a text without "%" passes only if the parser resets the scope to 0
        // itself.
        std::uint32_t scope = 99;
        bool ok = WSocketStrToIPv6(r.in, a, scope);
        EXPECT_EQ(ok, r.out != nullptr) << r.in;
        // Rows that must fail have no text to compare with; a wrong ok has already been reported
        // above.
        if (ok && r.out) {
            // The scope comes back apart from the address, so this text never has a "%" part:
            // "FE80::ABCD%12" gives "fe80::abcd" and 12.
            EXPECT_EQ(WSocketIPv6ToStr(a), r.out) << r.in;
            EXPECT_EQ(scope, r.scope) << r.in;
        }
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &sa.sin6_addr);
    EXPECT_EQ(WSocketSockAddrToStr(sa), "fe80::1");
    // With scope id 0 the text above had no suffix; a non-zero id is appended after "%".
    sa.sin6_scope_id = 3;
    EXPECT_EQ(WSocketSockAddrToStr(sa), "fe80::1%3");

    // The starting family matches neither expected result, and the second literal must change
    // sfIPv4 to sfIPv6, so each successful call is shown to write f.
    TSocketFamily f = TSocketFamily::sfAny;
    EXPECT_TRUE(WSocketAddrKind("10.1.2.3", f));
    EXPECT_EQ(f, TSocketFamily::sfIPv4);
    EXPECT_TRUE(WSocketAddrKind("::1", f));
    EXPECT_EQ(f, TSocketFamily::sfIPv6);
    EXPECT_FALSE(WSocketAddrKind("localhost", f));
}

// A DNS name is sent as the TLS server name (without its final dot), an address never.
TEST(IcsWSocketUtils, TlsServerName) {
    struct Row {
        const char* host;
        const char* name;
    } rows[] = {
        {"localhost", "localhost"},
        {"api.example.test", "api.example.test"},
        {"example.test.", "example.test"},
        {"127.0.0.1", ""},
        {"10.1.2.3", ""},
        {"::1", ""},
        {"[::1]", ""},
        {"fe80::1%25eth0", ""},
        {"", ""},
    };
    // An empty result means there is no name to send. Addresses in brackets or with a "%25" zone
    // must be recognised as well, or they would be taken for DNS names.
    for (const Row& r : rows)
        EXPECT_EQ(WSocketTlsServerName(r.host), r.name) << r.host;
}

TEST(IcsWSocketUtils, ResolvePortAndProto) {
    EXPECT_EQ(WSocketResolvePort("80", "tcp"), 80);
    // Leading digits are enough: the "x" is ignored. The result is in host byte order, so it needs
    // htons before it goes into a socket address.
    EXPECT_EQ(WSocketResolvePort("8080x", "tcp"), 8080);
    EXPECT_EQ(WSocketResolvePort("http", "tcp"), 80);
    EXPECT_EQ(Thrown([] { WSocketResolvePort("", "tcp"); }), "Winsock Resolve Port: Invalid Port.");
    // The protocol is checked even though a numeric port needs no service look-up.
    EXPECT_EQ(Thrown([] { WSocketResolvePort("80", ""); }), "Winsock Resolve Port: Invalid Proto.");
    EXPECT_EQ(Thrown([] { WSocketResolvePort("no-such-service", "tcp"); }),
              "Winsock Resolve Port: Cannot convert port 'no-such-service' - No Data (#11004)");
    // Case and the trailing blank do not matter for a protocol name.
    EXPECT_EQ(WSocketResolveProto("TCP "), 6);
    EXPECT_EQ(WSocketResolveProto("17"), 17);
    EXPECT_EQ(WSocketResolveProto("raw"), 255);
    EXPECT_EQ(WSocketResolveProto("icmp"), 1);
    EXPECT_EQ(Thrown([] { WSocketResolveProto(""); }), "Winsock Resolve Proto: Invalid Protocol.");
    EXPECT_EQ(Thrown([] { WSocketResolveProto("nonesuch"); }),
              "Winsock Resolve Proto: Cannot convert protocol 'nonesuch' - No Data (#11004)");
}

TEST(IcsWSocketUtils, ResolveHost) {
    EXPECT_EQ(WSocketResolveHost("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // Blanks around the literal are accepted here, although WSocketStrToIPv4 refuses the same
    // text.
    EXPECT_EQ(WSocketResolveHost(" 10.0.0.1 "), inet_addr("10.0.0.1"));
    // This valid address has the same value as the parser's failure result, so it must not be
    // mistaken for an error.
    EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(WSocketResolveHost("localhost"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(Thrown([] { WSocketResolveHost(""); }), "Winsock Resolve Host: '' Invalid Hostname.");
    EXPECT_EQ(
        Thrown([] { WSocketResolveHost("no-such-host.invalid"); }),
        "Winsock Resolve Host: Cannot convert host address 'no-such-host.invalid' - Host not found (#11001)");

    TSockAddrIn6 a{};
    a.in6.sin6_port = htons(1234);
    WSocketResolveHost6("::1", a, TSocketFamily::sfAny, 6);
    EXPECT_EQ(a.sa.sa_family, AF_INET6);
    EXPECT_EQ(WSocketSockAddrToStr(a.in6), "::1");
    EXPECT_EQ(a.in6.sin6_port, htons(1234)); // the port is left alone
    // The same variable held an IPv6 result before, so the family must be overwritten; sa_family
    // tells whether in4 or in6 is to be read.
    WSocketResolveHost6("127.0.0.1", a, TSocketFamily::sfAny, 6);
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    EXPECT_EQ(a.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    WSocketResolveHost6("localhost", a, TSocketFamily::sfAnyIPv6, 6);
    // sfAnyIPv6 admits both families, and which one comes first depends on the machine's resolver.
    EXPECT_TRUE(a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6);
    EXPECT_EQ(Thrown([&] { WSocketResolveHost6("", a, TSocketFamily::sfAny, 6); }),
              "WSocket Resolve Host: Invalid Hostname");
    // An IPv4 literal is refused when only IPv6 is asked for. rfind with position 0 returns 0 only
    // for a matching start, which leaves the error text at the end of the message open.
    EXPECT_EQ(Thrown([&] {
                  WSocketResolveHost6("127.0.0.1", a, TSocketFamily::sfIPv6, 6);
              }).rfind("Winsock Resolve Host: Cannot convert host address '127.0.0.1'", 0),
              0u);
    EXPECT_FALSE(LocalHostName().empty());
}

// A name counts as localhost when its last label is localhost, whatever the case, with blanks
// around it or one final dot allowed. The label must stand alone or follow a non-empty one:
// "a.localhost" passes, "xlocalhost" and ".localhost" do not. The fallback address is given for
// such names only when the look-up is limited to IPv6.
TEST(IcsWSocketUtils, LocalhostNames) {
    const struct {
        const char* name;
        bool localhost;
    } rows[] = {
        {"localhost", true},      {"LocalHost", true},       {"localhost.", true},  {"a.localhost", true},
        {"b.a.LOCALHOST.", true}, {" localhost ", true},     {"localhost6", false}, {"xlocalhost", false},
        {".localhost", false},    {"localhost.test", false}, {"127.0.0.1", false},  {"", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(WSocketIsLocalhostName(r.name), r.localhost) << r.name;
        EXPECT_EQ(WSocketLocalhostFallback(r.name, TSocketFamily::sfIPv6), r.localhost ? "::1" : "")
            << r.name;
        // Every hosts file names localhost in IPv4: that look-up keeps the resolver's answer.
        EXPECT_EQ(WSocketLocalhostFallback(r.name, TSocketFamily::sfIPv4), "") << r.name;
        // sfAny can be satisfied by an IPv4 answer, so it gets no substitute either.
        EXPECT_EQ(WSocketLocalhostFallback(r.name, TSocketFamily::sfAny), "") << r.name;
    }
}

// A hosts file that names localhost as 127.0.0.1 only (as this machine's does) still gives ::1
// to an IPv6-only look-up: localhost is the loopback in either family.
TEST(IcsWSocketUtils, IPv6OnlyLookUpOfLocalhostGivesTheIPv6Loopback) {
    // The second name shows that names below localhost get the same treatment as localhost itself.
    for (const char* name : {"localhost", "svc.localhost"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> list;
        ASSERT_EQ(WSocketResolveToList(name, false, TSocketFamily::sfIPv6, IPPROTO_TCP, list), 0);
        ASSERT_FALSE(list.empty());
        // A colon occurs in IPv6 text but not in dotted IPv4, so this catches an IPv4 entry left
        // in the list.
        for (const std::string& a : list)
            EXPECT_NE(a.find(':'), std::string::npos) << a << " is no IPv6 address";
        EXPECT_NE(std::find(list.begin(), list.end(), "::1"), list.end());

        TSockAddrIn6 a{};
        // The single-address function must give the same loopback as the list function, so a
        // change to one look-up path has to keep the other in step.
        WSocketResolveHost6(name, a, TSocketFamily::sfIPv6, IPPROTO_TCP);
        EXPECT_EQ(a.sa.sa_family, AF_INET6);
        EXPECT_EQ(WSocketSockAddrToStr(a.in6), "::1");
    }
    // Other names keep the resolver's failure.
    std::vector<std::string> list;
    // The list function reports failure through a non-zero result, not an ESocketException. The
    // .invalid domain is reserved and never resolves, which keeps this case independent of the
    // network's names.
    EXPECT_NE(WSocketResolveToList("no-such-host.invalid", false, TSocketFamily::sfIPv6, IPPROTO_TCP, list),
              0);
}
