// The parsers of curl's --resolve and --connect-to syntax and the choice of the entry that
// applies to a host and port.
#include <gtest/gtest.h>

#include "http/HttpAddressOverrides.h"

using namespace lp;

namespace {

// One row of the --resolve table. host, port and addrs are compared only when ok is true, and
// errorPart only when it is false, so each row leaves the unused side empty.
struct ResolveCase {
    const char* text;
    bool ok;
    const char* host;
    // Text rather than a number, because "*" is an accepted port and the parsed entry keeps it as
    // written.
    const char* port;
    std::vector<std::string> addrs;
    const char* errorPart; // a part of the error text when !ok
};

const ResolveCase kResolveCases[] = {
    {"example.test:443:127.0.0.1", true, "example.test", "443", {"127.0.0.1"}, ""},
    {"example.test:8443:127.0.0.1,::1", true, "example.test", "8443", {"127.0.0.1", "::1"}, ""},
    {"example.test:80:[::1],127.0.0.1", true, "example.test", "80", {"::1", "127.0.0.1"}, ""},
    {"example.test:80:[::1], 127.0.0.1", true, "example.test", "80", {"::1", "127.0.0.1"}, ""},
    {"+example.test:80:127.0.0.1", true, "example.test", "80", {"127.0.0.1"}, ""},
    {"*:443:127.0.0.1", true, "*", "443", {"127.0.0.1"}, ""},
    {"example.test:*:127.0.0.1", true, "example.test", "*", {"127.0.0.1"}, ""},
    {"[::1]:80:127.0.0.1", true, "::1", "80", {"127.0.0.1"}, ""},
    {"Example.TEST:80:127.0.0.1", true, "Example.TEST", "80", {"127.0.0.1"}, ""},
    {"", false, "", "", {}, "the entry is empty: give HOST:PORT:ADDR[,ADDR]..."},
    {"-example.test:80", false, "", "", {}, "removes an entry (-HOST:PORT), which is not supported"},
    {"example.test", false, "", "", {}, "\"example.test\" has no PORT after the host"},
    {"example.test:80", false, "", "", {}, "\"example.test:80\" has no address after HOST:PORT"},
    {"example.test:80:", false, "", "", {}, "\"example.test:80:\" has no address after HOST:PORT"},
    {":80:127.0.0.1", false, "", "", {}, "\":80:127.0.0.1\" has no HOST"},
    {"::1:80:127.0.0.1", false, "", "", {}, "an IPv6 address goes in brackets: [::1]"},
    {"example.test:http:127.0.0.1", false, "", "", {}, "the port \"http\" of"},
    {"example.test:0:127.0.0.1", false, "", "", {}, "is not a number from 1 to 65535 (or *)"},
    {"example.test:65536:127.0.0.1", false, "", "", {}, "is not a number from 1 to 65535 (or *)"},
    {"example.test:80:localhost",
     false,
     "",
     "",
     {},
     "\"localhost\" is not a numeric IPv4 or IPv6 address (--resolve takes addresses, not names"},
    {"example.test:80:127.0.0.1,,::1", false, "", "", {}, "has an empty address in its list"},
    {"example.test:80:127.0.0.1,", false, "", "", {}, "has an empty address in its list"},
    {"example.test:80:[127.0.0.1]", false, "", "", {}, "\"[127.0.0.1]\" is no IPv6 address"},
    {"example.test:80:256.1.1.1", false, "", "", {}, "\"256.1.1.1\" is not a numeric IPv4 or IPv6 address"},
    {"[::1:80:127.0.0.1", false, "", "", {}, "has no closing ']'"},
    {"exa mple.test:80:127.0.0.1", false, "", "", {}, "holds a space or a control byte"},
};

// Runs each row through ParseResolveEntry with a fresh entry and error string, so nothing carries
// over from one row to the next.
TEST(ResolveEntryParse, CurlSyntaxAndClearErrors) {
    for (const ResolveCase& c : kResolveCases) {
        SCOPED_TRACE(c.text);
        THttpResolveEntry e;
        // A marker no row expects as a host; finding it after a refusal shows that the parser did
        // not write to the host before it failed.
        e.host = "untouched";
        std::string error;
        // ASSERT leaves the whole test at the first row with the wrong verdict, so later rows do
        // not run; the trace above names the row that stopped it.
        ASSERT_EQ(ParseResolveEntry(c.text, e, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(e.host, c.host);
            EXPECT_EQ(e.port, c.port);
            // Compares the whole vector, so the order of the addresses counts as well as their
            // values.
            EXPECT_EQ(e.addrs, c.addrs);
        } else {
            // A substring search, so a row may quote just the telling part of the message. An
            // empty errorPart would match any text, so a refused row must give one.
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            EXPECT_EQ(e.host, "untouched"); // a refused entry leaves out as it was
        }
    }
}

// One row of the --connect-to table. want is filled in the order host, port, connectHost,
// connectPort, and stays empty for refused rows, where it is not read.
struct ConnectToCase {
    const char* text;
    bool ok;
    THttpConnectToEntry want;
    const char* errorPart;
};

const ConnectToCase kConnectToCases[] = {
    {"example.test:443:127.0.0.1:8443", true, {"example.test", "443", "127.0.0.1", "8443"}, ""},
    {"example.test:443:other.test:", true, {"example.test", "443", "other.test", ""}, ""},
    {"example.test:443:other.test", true, {"example.test", "443", "other.test", ""}, ""},
    {"example.test:443::8443", true, {"example.test", "443", "", "8443"}, ""},
    {"::127.0.0.1:8443", true, {"", "", "127.0.0.1", "8443"}, ""},
    {":443:127.0.0.1:8443", true, {"", "443", "127.0.0.1", "8443"}, ""},
    {"example.test::127.0.0.1:8443", true, {"example.test", "", "127.0.0.1", "8443"}, ""},
    {"[::1]:80:[::1]:8080", true, {"::1", "80", "::1", "8080"}, ""},
    {"example.test:443:[::1]:8443", true, {"example.test", "443", "::1", "8443"}, ""},
    {"", false, {}, "the entry is empty: give HOST:PORT:CONNECT_HOST:CONNECT_PORT"},
    {"example.test", false, {}, "has no PORT after the host"},
    {"example.test:443", false, {}, "has no CONNECT_HOST after HOST:PORT"},
    {"example.test:443:::1:8443", false, {}, "has too many ':' (an IPv6 address goes in brackets: [::1])"},
    {"example.test:https:127.0.0.1:8443", false, {}, "the port \"https\" of"},
    {"example.test:443:127.0.0.1:99999", false, {}, "the port \"99999\" of"},
    {"example.test:443:[::1:8443", false, {}, "has no closing ']'"},
    {"example.test:443:[other.test]:8443", false, {}, "\"[other.test]\" is no IPv6 address"},
    {"example.test:443:oth er.test:8443", false, {}, "holds a space or a control byte"},
};

TEST(ConnectToEntryParse, CurlSyntaxAndClearErrors) {
    for (const ConnectToCase& c : kConnectToCases) {
        SCOPED_TRACE(c.text);
        THttpConnectToEntry e;
        // The same marker as in the --resolve test, checked again when the entry is refused.
        e.host = "untouched";
        std::string error;
        ASSERT_EQ(ParseConnectToEntry(c.text, e, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(e.host, c.want.host);
            EXPECT_EQ(e.port, c.want.port);
            EXPECT_EQ(e.connectHost, c.want.connectHost);
            EXPECT_EQ(e.connectPort, c.want.connectPort);
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            EXPECT_EQ(e.host, "untouched");
        }
    }
}

TEST(ResolveEntryFind, NamedHostFirstThenTheWildcardAnyCaseAnyPortStar) {
    const std::vector<THttpResolveEntry> entries = {
        {"*", "443", {"127.0.0.9"}},
        {"a.test", "443", {"127.0.0.1"}},
        {"a.test", "443", {"127.0.0.2"}}, // a later entry for the same pair is never taken
        {"b.test", "*", {"::1"}},
    };
    // "0443" must find the entry for "443", so a leading zero in the port makes no difference.
    // a.test:80 finds nothing, because its own entries and the wildcard host are all for port 443,
    // while b.test matches on both ports through its "*".
    const struct {
        const char* host;
        const char* port;
        const char* addr; // nullptr: no entry
    } cases[] = {
        {"a.test", "443", "127.0.0.1"}, {"A.Test", "443", "127.0.0.1"}, {"a.test", "0443", "127.0.0.1"},
        {"c.test", "443", "127.0.0.9"}, {"a.test", "80", nullptr},      {"b.test", "80", "::1"},
        {"b.test", "8443", "::1"},      {"c.test", "80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port);
        const THttpResolveEntry* e = FindResolveEntry(entries, c.host, c.port);
        if (!c.addr) {
            EXPECT_EQ(e, nullptr);
            // Goes on to the next case, so that the null pointer is not dereferenced below.
            continue;
        }
        ASSERT_NE(e, nullptr);
        // Each entry's first address is different, so this one value tells which entry was picked.
        EXPECT_EQ(e->addrs.front(), c.addr);
    }
}

// Here list order alone decides. a.test:443 fits both the first and the second entry and takes
// x.test; with those two swapped it would get y.test. a.test:80 fails the first entry on its port
// and falls through to the second.
TEST(ConnectToEntryFind, FirstMatchEmptyMatchesAny) {
    const std::vector<THttpConnectToEntry> entries = {
        {"a.test", "443", "x.test", "1"},
        {"a.test", "", "y.test", "2"},
        {"", "8080", "z.test", "3"},
    };
    // b.test matches only through the empty host of the third entry, which still demands port
    // 8080, so b.test:80 finds nothing.
    const struct {
        const char* host;
        const char* port;
        const char* connectHost; // nullptr: no entry
    } cases[] = {
        {"a.test", "443", "x.test"},  {"A.TEST", "443", "x.test"}, {"a.test", "80", "y.test"},
        {"b.test", "8080", "z.test"}, {"b.test", "80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port);
        const THttpConnectToEntry* e = FindConnectToEntry(entries, c.host, c.port);
        if (!c.connectHost) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        // The connect hosts all differ, so the name identifies the chosen entry.
        EXPECT_EQ(e->connectHost, c.connectHost);
    }
}

// Pins the exact wording of each name, so changing one means changing it here too.
TEST(LookupSource, Names) {
    EXPECT_EQ(LookupSourceName(THttpLookupSource::Dns), "dns");
    EXPECT_EQ(LookupSourceName(THttpLookupSource::ResolveOption), "resolve option");
    EXPECT_EQ(LookupSourceName(THttpLookupSource::ConnectToOption), "connect-to option");
    EXPECT_EQ(LookupSourceName(THttpLookupSource::Literal), "literal");
}

} // namespace
