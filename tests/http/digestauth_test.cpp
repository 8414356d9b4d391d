/*
 * Tests the client side of HTTP Digest authentication, from a server's challenge to the finished
 * header line. A challenge is parsed into a TAuthDigestResponseInfo, which then supplies the
 * realm, nonce, opaque, algorithm and qop for the answer. The answer rests on two steps: HA1 is
 * computed from the credentials, and the response from HA1 and the request. Fixed digests pin
 * those two functions, and the header tests then use them to work out the text they expect.
 * Parsing therefore has to come before any header is generated.
 */
#include "http/IcsDigestAuth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <set>
#include <string>

using namespace lp;

namespace {

// RFC 2617, section 3.5.
const char kRfcChallenge[] = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(DigestAuth, Rfc2617Example) {
    TAuthDigestResponseInfo info;
    info.DigNc = 7; // parsing starts the count again
    ASSERT_TRUE(AuthDigestParseChallenge(kRfcChallenge, info));
    EXPECT_EQ(info.DigNc, 0u);
    EXPECT_EQ(info.Realm, "testrealm@host.com");
    // The challenge offers "auth,auth-int"; parsing keeps only the entry that will be used, and
    // that choice is what the header sends back.
    EXPECT_EQ(info.Qop, "auth");
    EXPECT_EQ(info.Algorithm, "");
    EXPECT_EQ(info.Nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(info.Opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    // The count 1 is written as eight hex digits, 00000001. No algorithm item appears because the
    // challenge named none.
    EXPECT_EQ(
        AuthDigestGenerateRequest("Mufasa", "Circle Of Life", "GET", "/dir/index.html", info, 1, "0a4f113b"),
        "username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\","
        "uri=\"/dir/index.html\",response=\"6629fae49393a05397450978507c4ef1\","
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\",qop=auth,nc=00000001,cnonce=\"0a4f113b\"");
}

// Known answers, checked against an independent MD5 implementation.
struct ResponseCase {
    const char* name;
    const char* algorithm;
    const char* qop;
    const char* method;
    const char* uri;
    // A number here; the test turns it into eight upper-case hex digits, so 10 becomes 0000000A.
    std::uint32_t nc;
    const char* ha1;
    const char* response;
};

// GoogleTest finds this through the type's namespace and prints the row's name when a case fails,
// instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ResponseCase& c) {
    return os << c.name;
}

class DigestResponses : public ::testing::TestWithParam<ResponseCase> {};

// Checks HA1 before the response built on it, so a failure shows which of the two steps went
// wrong.
TEST_P(DigestResponses, KnownAnswers) {
    const ResponseCase& c = GetParam();
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    // The nonce and cnonce enter HA1 only for MD5-sess; the plain MD5 rows ignore them.
    const std::string ha1 =
        AuthDigestCalcHA1(c.algorithm, "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0A4F113B");
    EXPECT_EQ(ha1, c.ha1);
    // Eight hex digits and the terminating null.
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08X", c.nc);
    EXPECT_EQ(AuthDigestCalcResponse(ha1, nonce, nc, "0A4F113B", c.qop, c.method, c.uri), c.response);
}

// Three rows share one HA1: an empty algorithm counts as MD5, and qop, method, URI and count
// change only the response.
const ResponseCase kResponses[] = {
    {"md5 auth", "MD5", "auth", "GET", "/dir/index.html", 1, "939e7578ed9e3c518a452acee763bce9",
     "6ef2b3c4c0bf6f0fe35b712ebb67446c"},
    {"no qop (RFC 2069 form)", "", "", "GET", "/dir/index.html", 1, "939e7578ed9e3c518a452acee763bce9",
     "670fd8c2df070c60b045671b8b24ff02"},
    // MD5-sess takes the 16 bytes of the first digest, not its hex text.
    {"md5-sess", "MD5-sess", "auth", "GET", "/dir/index.html", 3, "bdc8067cea5aa52899e532708a78e9ac",
     "1646cce7255739cbd24ea39f7e2b9fad"},
    {"post with query, nc 10", "MD5", "auth", "POST", "/api/v1?x=1", 10, "939e7578ed9e3c518a452acee763bce9",
     "07891a3fa55fbe0a1be5b756202ecbf3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DigestResponses, ::testing::ValuesIn(kResponses));

// Challenges as servers send them, and what is taken from them.
struct ChallengeCase {
    const char* name;
    std::string challenge;
    // The expected return value of the parser. The other fields are compared even when this is
    // false, so a refused challenge must still yield the items that were found.
    bool usable;
    const char* realm;
    const char* nonce;
    // Only a pointer, so text that is not a literal must outlive the table, as kLongOpaque does.
    const char* opaque;
    const char* algorithm;
    const char* qop;
    bool stale;
};

std::ostream& operator<<(std::ostream& os, const ChallengeCase& c) {
    return os << c.name;
}

class DigestChallenges : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(DigestChallenges, Parse) {
    const ChallengeCase& c = GetParam();
    // A new object for each row, so that a field expected to be empty cannot hold a value from
    // another challenge.
    TAuthDigestResponseInfo info;
    EXPECT_EQ(AuthDigestParseChallenge(c.challenge, info), c.usable);
    EXPECT_EQ(info.Realm, c.realm);
    EXPECT_EQ(info.Nonce, c.nonce);
    EXPECT_EQ(info.Opaque, c.opaque);
    EXPECT_EQ(info.Algorithm, c.algorithm);
    EXPECT_EQ(info.Qop, c.qop);
    EXPECT_EQ(info.Stale, c.stale);
}

const std::string kLongOpaque(975, 'o'); // its closing quote is the 996th character read

// The list rows fix how far a list is searched: only its first two entries count. "auth-int, auth"
// gives auth, but "auth-int,x,auth" keeps the first entry, auth-int, and is not usable; algorithm
// lists behave the same way. In the last row the reading limit falls inside the word nonce, so
// that item is not found.
const ChallengeCase kChallenges[] = {
    {"apache", "Digest realm=\"private area\", nonce=\"Xy+/1=\", algorithm=MD5, qop=\"auth\"", true,
     "private area", "Xy+/1=", "", "MD5", "auth", false},
    {"commas inside quoted values",
     "Digest realm=\"a, b, c\", nonce=\"n,1\", opaque=\"o,p\", algorithm=\"MD5-sess\", qop=\"auth\"", true,
     "a, b, c", "n,1", "o,p", "MD5-sess", "auth", false},
    {"any order, unquoted tokens, no spaces", "Digest qop=auth,algorithm=MD5-sess,nonce=\"N\",realm=\"R\"",
     true, "R", "N", "", "MD5-sess", "auth", false},
    {"token at the end", "Digest realm=\"R\", nonce=\"N\", algorithm=MD5 ", true, "R", "N", "", "MD5", "",
     false},
    {"no qop, no algorithm", "Digest realm=\"R\", nonce=\"N\"", true, "R", "N", "", "", "", false},
    {"qop list: auth second", "Digest realm=\"R\", nonce=\"N\", qop=\"auth-int, auth\"", true, "R", "N", "",
     "", "auth", false},
    {"qop list: auth third", "Digest realm=\"R\", nonce=\"N\", qop=\"auth-int,x,auth\"", false, "R", "N", "",
     "", "auth-int", false},
    {"qop auth-int only", "Digest realm=\"R\", nonce=\"N\", qop=\"auth-int\"", false, "R", "N", "", "",
     "auth-int", false},
    {"algorithm list: MD5 second", "Digest realm=\"R\", nonce=\"N\", algorithm=\"SHA-256, MD5\"", true, "R",
     "N", "", "MD5", "", false},
    {"algorithm list: MD5 third", "Digest realm=\"R\", nonce=\"N\", algorithm=\"SHA-256,SHA-512,MD5\"", false,
     "R", "N", "", "SHA-256", "", false},
    {"algorithm SHA-256", "Digest realm=\"R\", nonce=\"N\", algorithm=SHA-256", false, "R", "N", "",
     "SHA-256", "", false},
    {"no realm", "Digest nonce=\"N\", qop=\"auth\"", false, "", "N", "", "", "auth", false},
    {"empty realm", "Digest realm=\"\", nonce=\"N\"", false, "", "N", "", "", "", false},
    {"unterminated nonce", "Digest realm=\"R\", nonce=\"abc", true, "R", "", "", "", "", false},
    {"stale quoted, any case", "Digest realm=\"R\", nonce=\"N\", stale=\"TRUE\"", true, "R", "N", "", "", "",
     true},
    {"stale not true", "Digest realm=\"R\", nonce=\"N\", stale=\"false\"", true, "R", "N", "", "", "", false},
    // Names are found case-sensitively.
    {"upper-case names", "Digest Realm=\"R\", Nonce=\"N\"", false, "", "", "", "", "", false},
    {"empty", "", false, "", "", "", "", "", false},
    {"scheme only", "Digest", false, "", "", "", "", "", false},
    // Only 1000 characters after "Digest " are read.
    {"nonce past 1000 characters", "Digest realm=\"R\", opaque=\"" + kLongOpaque + "\", nonce=\"N\"", true,
     "R", "", kLongOpaque.c_str(), "", "", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DigestChallenges, ::testing::ValuesIn(kChallenges));

// Compares the whole text, so the order of the items, and which of them are quoted, are part of
// what is tested.
TEST(DigestAuth, HeaderItemsAndOrder) {
    TAuthDigestResponseInfo info;
    ASSERT_TRUE(AuthDigestParseChallenge(
        "Digest realm=\"R\", nonce=\"N\", opaque=\"O\", algorithm=MD5-sess, qop=\"auth\"", info));
    // 0x1A must come out as nc=0000001A. With MD5-sess the cnonce goes into HA1 as well as into
    // the response, so the same value is used in both calculations below.
    std::string text = AuthDigestGenerateRequest("u", "p", "GET", "/x", info, 0x1A, "00C0FFEE");
    const std::string ha1 = AuthDigestCalcHA1("MD5-sess", "u", "R", "p", "N", "00C0FFEE");
    EXPECT_EQ(text, "username=\"u\",realm=\"R\",nonce=\"N\",uri=\"/x\",response=\"" +
                        AuthDigestCalcResponse(ha1, "N", "0000001A", "00C0FFEE", "auth", "GET", "/x") +
                        "\",opaque=\"O\",algorithm=MD5-sess,qop=auth,nc=0000001A,cnonce=\"00C0FFEE\"");
    // Plain MD5 names no algorithm; without qop there is no nc and no cnonce; no opaque, none sent.
    ASSERT_TRUE(AuthDigestParseChallenge("Digest realm=\"R\", nonce=\"N\", algorithm=MD5", info));
    // The same info object was parsed into twice. The opaque, qop and algorithm of the first
    // challenge must be gone, or they would show up in this text.
    text = AuthDigestGenerateRequest("u", "p", "GET", "/x", info, 1, "00C0FFEE");
    EXPECT_EQ(text, "username=\"u\",realm=\"R\",nonce=\"N\",uri=\"/x\",response=\"" +
                        AuthDigestCalcResponse(AuthDigestCalcHA1("MD5", "u", "R", "p", "N", ""), "N", "", "",
                                               "", "GET", "/x") +
                        "\"");
}

// The header line draws its own cnonce, so no fixed response can be expected; the test reads the
// cnonce back and repeats the calculation with it.
TEST(DigestAuth, HeaderLineUsesThePathPartAndAFreshCNonce) {
    TAuthDigestResponseInfo info;
    ASSERT_TRUE(AuthDigestParseChallenge(kRfcChallenge, info));
    // A request through a proxy names the full URL, yet both forms must give the same uri item and
    // the same response.
    for (const char* path : {"/dir/index.html", "http://proxied.example:8080/dir/index.html"}) {
        std::string line = AuthDigestHeaderLine(false, "Mufasa", "Circle Of Life", "GET", path, info, 1);
        ASSERT_EQ(line.rfind("Authorization: Digest username=\"Mufasa\",", 0), 0u) << line;
        EXPECT_NE(line.find(",uri=\"/dir/index.html\","), std::string::npos) << line;
        // Recompute the response from the cnonce the line carries.
        std::size_t at = line.find(",cnonce=\"");
        ASSERT_NE(at, std::string::npos);
        // 9 is the length of the searched text ,cnonce=" and 8 the length of a cnonce.
        std::string cnonce = line.substr(at + 9, 8);
        std::string ha1 = AuthDigestCalcHA1("", "Mufasa", info.Realm, "Circle Of Life", info.Nonce, cnonce);
        EXPECT_NE(line.find("response=\"" +
                            AuthDigestCalcResponse(ha1, info.Nonce, "00000001", cnonce, "auth", "GET",
                                                   "/dir/index.html") +
                            "\""),
                  std::string::npos);
    }
    // The first argument selects the proxy's header name, and the last is the count to send: 2
    // becomes 00000002.
    std::string proxyLine = AuthDigestHeaderLine(true, "u", "p", "GET", "/", info, 2);
    EXPECT_EQ(proxyLine.rfind("Proxy-Authorization: Digest username=\"u\",", 0), 0u);
    EXPECT_NE(proxyLine.find(",nc=00000002,"), std::string::npos);
}

TEST(DigestAuth, CNonceIsEightUpperHexDigitsBelowTheBound) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string c = AuthDigestGenerateCNonce();
        // Small values must keep their leading zeros, since the header test above cuts out exactly
        // eight characters.
        ASSERT_EQ(c.size(), 8u);
        EXPECT_EQ(c.find_first_not_of("0123456789ABCDEF"), std::string::npos) << c;
        // The bound is 7FFFFFFF in hex, so the first digit is never above 7.
        EXPECT_LT(std::strtoul(c.c_str(), nullptr, 16), 2147483647ul) << c;
        seen.insert(c);
    }
    // The set drops repeats. More than 190 distinct values out of 200 leaves room for nine chance
    // repeats, while a constant would leave just one.
    EXPECT_GT(seen.size(), 190u); // random, not a counter or a constant
}

// Scheme, host and port are cut off and the query stays. A URL with no path gives an empty string,
// not "/".
TEST(DigestAuth, UriFromPath) {
    EXPECT_EQ(AuthDigestUriFromPath("/a/b?c=d"), "/a/b?c=d");
    EXPECT_EQ(AuthDigestUriFromPath("https://h:1/a?q"), "/a?q");
    EXPECT_EQ(AuthDigestUriFromPath("http://h"), "");
}

} // namespace
