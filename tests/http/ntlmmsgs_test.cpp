/*
 * Builds NTLM challenges byte by byte, has them decoded, and checks the negotiate and authenticate
 * messages and the hashes behind them. A challenge goes from MakeChallenge through base64 into
 * NtlmGetMessage2; the decoded info then feeds NtlmGetMessage3, whose result ReadMsg3 takes apart
 * again by its offsets. One fixed server challenge is shared throughout, so the responses inside
 * whole messages can be compared with the published vectors. The constants at namespace scope are
 * built from one another and depend on their order of declaration.
 */
#include "http/IcsBase64.h"
#include "http/IcsNtlmMsgs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

using namespace lp;

namespace {

// The loop variable is unsigned because a plain char of 0x80 or more can be negative, and the
// shift would then index before the digit table.
std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Little-endian: bytes 05 02 give 0x0205. The casts stop a byte of 0x80 or more from being
// sign-extended over the other half. The position is not checked, so at + 1 must lie inside the
// string.
std::uint32_t U16(const std::string& m, std::size_t at) {
    return static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
}
// U16 returns an unsigned 32-bit value, so shifting the high half up by 16 cannot overflow a
// signed int.
std::uint32_t U32(const std::string& m, std::size_t at) {
    return U16(m, at) | U16(m, at + 2) << 16;
}

// Overwrites two existing bytes and never grows the string, so callers size the message first.
// Bits above the lowest 16 are dropped.
void Put16(std::string& m, std::size_t at, std::uint32_t v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& m, std::size_t at, std::uint32_t v) {
    Put16(m, at, v & 0xFFFF);
    Put16(m, at + 2, v >> 16);
}

// Right for ASCII alone, since each byte simply gets a zero high byte: "DOMAIN" becomes 12 bytes.
// Expected values come from here and not from the converter under test.
std::string Utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Two-byte id, two-byte length, then the value, with the length counted in bytes and not
// characters: AvPair(1, Utf16("S")) is 01 00 02 00 53 00.
std::string AvPair(std::uint32_t id, const std::string& value) {
    std::string p(4, '\0');
    Put16(p, 0, id);
    Put16(p, 2, static_cast<std::uint32_t>(value.size()));
    return p + value;
}

const std::array<std::uint8_t, 8> kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A challenge message as a server builds it: 48-byte header, target name, target information.
std::string MakeChallenge(std::uint32_t flags, const std::string& targetName, const std::string& targetInfo) {
    // Starts as zeros, so the header bytes that are not written below stay zero.
    std::string m(48, '\0');
    // The explicit length keeps the terminating zero byte, which is part of the signature; a
    // string made from the bare literal would stop before it.
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    Put32(m, 8, 2);
    // The length is written twice, as actual and as maximum length, and the offset follows. The
    // target information further down uses the same layout.
    Put16(m, 12, static_cast<std::uint32_t>(targetName.size()));
    Put16(m, 14, static_cast<std::uint32_t>(targetName.size()));
    Put32(m, 16, 48);
    Put32(m, 20, flags);
    for (int i = 0; i < 8; ++i)
        m[24 + i] = static_cast<char>(kChallenge[i]);
    Put16(m, 40, static_cast<std::uint32_t>(targetInfo.size()));
    Put16(m, 42, static_cast<std::uint32_t>(targetInfo.size()));
    // The information starts where the name ends, so its offset moves with the name: 48 + 12 = 60
    // for "DOMAIN" in UTF-16.
    Put32(m, 44, static_cast<std::uint32_t>(48 + targetName.size()));
    return m + targetName + targetInfo;
}

// The decoder takes the domain name from pair 2 and the computer name from pair 1, and pair 0 ends
// the list. With their 4-byte headers the pairs take 16 + 16 + 26 + 4 = 62 bytes.
const std::string kTargetInfo =
    AvPair(2, Utf16("DOMAIN")) + AvPair(1, Utf16("SERVER")) + AvPair(4, Utf16("domain.test")) + AvPair(0, "");
// The base that the malformed cases alter: 48 bytes of header, 12 of name and 62 of information,
// 122 in all. It is built during start-up, so kTargetInfo has to come before it.
const std::string kUnicodeChallenge = MakeChallenge(0x00810205, Utf16("DOMAIN"), kTargetInfo);

TEST(NtlmMessages, NegotiateIsAlwaysTheSame) {
    EXPECT_EQ(NtlmGetMessage1(), "TlRMTVNTUAABAAAAB4IAAAAAAAAgAAAAAAAAACAAAAA=");
    std::string m;
    ASSERT_TRUE(Base64Decode(NtlmGetMessage1(), m));
    // Without names there is no data part, so the message is its 32-byte header alone.
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(U32(m, 12), 0x00008207u);
    // With a workstation and a domain (the HTTP client gives neither): upper case, workstation first.
    EXPECT_EQ(NtlmGetMessage1("ws01", "dom"), "TlRMTVNTUAABAAAAB7IAAAMAAwAkAAAABAAEACAAAABXUzAxRE9N");
}

TEST(NtlmMessages, DecodesAUnicodeChallenge) {
    TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(kUnicodeChallenge));
    EXPECT_TRUE(info.Valid) << info.ErrorText;
    EXPECT_EQ(info.ErrorText, "");
    EXPECT_EQ(info.Challenge, kChallenge);
    EXPECT_EQ(info.Flags, 0x00810205u);
    EXPECT_TRUE(info.Unicode);
    // This name comes from the message's own name buffer, whereas NetBIOSDomainName below comes
    // from pair 2. They hold the same text here but are read along different paths.
    EXPECT_EQ(info.TargetName, u"DOMAIN");
    EXPECT_EQ(info.TargetInfo, kTargetInfo);
    EXPECT_EQ(info.NetBIOSComputerName, u"SERVER");
    EXPECT_EQ(info.NetBIOSDomainName, u"DOMAIN");
}

TEST(NtlmMessages, DecodesAnOemChallengeAndOneWithoutTargetInformation) {
    TNTLM_Msg2_Info oem =
        NtlmGetMessage2(Base64Encode(MakeChallenge(0x00000206, "DOM\xC9", AvPair(1, "SRV") + AvPair(0, ""))));
    EXPECT_TRUE(oem.Valid) << oem.ErrorText;
    EXPECT_FALSE(oem.Unicode);
    // The single byte C9 is widened to U+00C9. In a message that is not Unicode the pair values
    // are single bytes as well, so the odd length of "SRV" is accepted.
    EXPECT_EQ(oem.TargetName, u"DOM\u00C9");
    EXPECT_EQ(oem.NetBIOSComputerName, u"SRV");
    // As many servers send it: no target information at all, its offset at the end.
    TNTLM_Msg2_Info bare = NtlmGetMessage2(Base64Encode(MakeChallenge(0x00000205, Utf16("TESTDOM"), "")));
    EXPECT_TRUE(bare.Valid) << bare.ErrorText;
    EXPECT_EQ(bare.TargetName, u"TESTDOM");
    // "TESTDOM" takes 14 bytes, so the information's offset is 62, exactly the size of the
    // message. An empty block there is no fault.
    EXPECT_EQ(bare.TargetInfo, "");
    EXPECT_EQ(bare.Challenge, kChallenge);
    // Line ends inside the base64 text are skipped.
    std::string text = Base64Encode(kUnicodeChallenge);
    text.insert(20, "\r\n");
    EXPECT_TRUE(NtlmGetMessage2(text).Valid);
}

// Malformed challenges: each one is refused with its reason, and nothing is read out of bounds.
struct BadChallenge {
    const char* name;
    std::string text; // as it comes after "NTLM "
    const char* error;
    bool challengeRead; // the server challenge was read before the fault
};

std::ostream& operator<<(std::ostream& os, const BadChallenge& c) {
    return os << c.name;
}

// Takes the message by value, so each case damages its own copy and the shared challenge stays
// intact.
std::string With16(std::string m, std::size_t at, std::uint32_t v) {
    Put16(m, at, v);
    return m;
}
std::string With32(std::string m, std::size_t at, std::uint32_t v) {
    Put32(m, at, v);
    return m;
}

// The name cases work on the 122-byte message. Offset 115 plus length 12 gives 127, just past the
// end. Offset 0xFFFFFFFE plus 12 would wrap to 10 in 32 bits and look valid, so the bound must not
// rest on such a sum. In the pair cases, one cut leaves a single byte of a 4-byte pair header, and
// the other leaves one byte of a value declared as two.
const BadChallenge kBadChallenges[] = {
    {"empty", "", "NTLM challenge is empty", false},
    {"not base64", "TlRMTVNTUAAC*AAA", "NTLM challenge is not valid base64", false},
    {"47 bytes", Base64Encode(kUnicodeChallenge.substr(0, 47)),
     "NTLM challenge is too short (47 bytes, at least 48 needed)", false},
    {"wrong signature", Base64Encode("XTLMSSP" + kUnicodeChallenge.substr(7)),
     "NTLM challenge is not an NTLMSSP challenge message (type 2)", false},
    {"type 3", Base64Encode(With32(kUnicodeChallenge, 8, 3)),
     "NTLM challenge is not an NTLMSSP challenge message (type 2)", false},
    {"odd unicode name length", Base64Encode(With16(kUnicodeChallenge, 12, 11)),
     "NTLM challenge has an odd Unicode target name length", false},
    {"name longer than the message", Base64Encode(With16(kUnicodeChallenge, 12, 0xFFFE)),
     "NTLM challenge has a target name longer than the message", false},
    {"name offset past the end", Base64Encode(With32(kUnicodeChallenge, 16, 115)),
     "NTLM challenge has a target name that passes the end of the message", false},
    {"name offset near 4 GiB", Base64Encode(With32(kUnicodeChallenge, 16, 0xFFFFFFFE)),
     "NTLM challenge has a target name that passes the end of the message", false},
    {"pair header cut", Base64Encode(MakeChallenge(0x205, "", AvPair(1, Utf16("S")) + "\x02")),
     "NTLM challenge has target information that ends inside a pair", true},
    {"no end pair", Base64Encode(MakeChallenge(0x205, "", AvPair(1, Utf16("S")))),
     "NTLM challenge has target information that ends inside a pair", true},
    {"pair value past the end", Base64Encode(MakeChallenge(0x205, "", AvPair(1, Utf16("S")).substr(0, 5))),
     "NTLM challenge has a target information value that passes its end", true},
    {"odd unicode pair length", Base64Encode(MakeChallenge(0x205, "", AvPair(1, "SRV") + AvPair(0, ""))),
     "NTLM challenge has an odd Unicode target information length", true},
};

class NtlmBadChallenges : public ::testing::TestWithParam<BadChallenge> {};

TEST_P(NtlmBadChallenges, RefusedWithTheReason) {
    const BadChallenge& c = GetParam();
    TNTLM_Msg2_Info info = NtlmGetMessage2(c.text);
    EXPECT_FALSE(info.Valid);
    EXPECT_EQ(info.ErrorText, c.error);
    // Value-initialised to zeros: a challenge refused before its server challenge was read must
    // leave that member zeroed.
    const std::array<std::uint8_t, 8> none{};
    EXPECT_EQ(info.Challenge, c.challengeRead ? kChallenge : none);
    // The authenticate message is still built, from what was read.
    std::string m;
    // Building the reply from a refused challenge must neither throw nor give text that cannot be
    // decoded.
    ASSERT_TRUE(Base64Decode(NtlmGetMessage3("", "WS", "user", "pw", info), m));
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
}

INSTANTIATE_TEST_SUITE_P(Cases, NtlmBadChallenges, ::testing::ValuesIn(kBadChallenges));

// Unlike a target name out of bounds, this is no error: the block is dropped and the names taken
// from it stay empty. The offset 0xFFFFFFF0 plus the length 62 would wrap to 46 in 32 bits, which
// again looks like a position inside the message.
TEST(NtlmMessages, TargetInformationOutsideTheMessageIsIgnored) {
    // Its length or offset points past the end: no block, the challenge is still good.
    TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(With32(kUnicodeChallenge, 44, 0xFFFFFFF0)));
    EXPECT_TRUE(info.Valid) << info.ErrorText;
    EXPECT_EQ(info.TargetInfo, "");
    EXPECT_EQ(info.NetBIOSComputerName, u"");
    EXPECT_EQ(info.Challenge, kChallenge);
}

TEST(NtlmMessages, EveryTruncationAndRandomDamageIsSafe) {
    // Run under the sanitizers this proves that no cut or damaged message is read out of bounds.
    for (std::size_t len = 0; len < kUnicodeChallenge.size(); ++len) {
        TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(kUnicodeChallenge.substr(0, len)));
        // Nothing is demanded of the longer cuts here, because a message whose target information
        // alone is cut off can still be valid.
        if (len < 48) {
            EXPECT_FALSE(info.Valid) << len;
        }
        // The rule callers depend on: a result is valid exactly when it carries no error text.
        EXPECT_EQ(info.Valid, info.ErrorText.empty()) << len;
    }
    // A fixed seed, and a generator whose sequence the standard defines, so a failing round comes
    // up again on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string m = kUnicodeChallenge;
        // One to four bytes are overwritten. A hit may fall on a harmless byte or write the value
        // already there, so a round may stay valid and only the agreement of flag and text is
        // checked.
        int hits = 1 + static_cast<int>(rng() % 4);
        for (int h = 0; h < hits; ++h)
            m[rng() % m.size()] = static_cast<char>(rng() & 0xFF);
        // About a third of the rounds are also cut, to any length from 0 up to one byte less than
        // the whole.
        if (rng() % 3 == 0) m.resize(rng() % m.size());
        TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(m));
        EXPECT_EQ(info.Valid, info.ErrorText.empty());
    }
}

// MS-NLMP 4.2.2: NTLM v1 with password "Password" and server challenge 0123456789abcdef.
TEST(NtlmMessages, ResponsesMatchThePublishedVectors) {
    EXPECT_EQ(Hex(NtlmLmResponse("Password", kChallenge)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(NtlmNtResponse("Password", kChallenge)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // The hash is checked apart from the response, so a failure tells whether MD4 and the UTF-16
    // conversion or the DES step after them is wrong.
    auto nthash = TNtlmCrypto::Default().Md4(NtlmToUnicodeBytes("Password"));
    EXPECT_EQ(Hex(std::string(nthash.begin(), nthash.end())), "a4f49c406510bdcab6824ee7c30fd852");
    // RFC 1320 test suite.
    auto md4 = TNtlmCrypto::Default().Md4("abc");
    EXPECT_EQ(Hex(std::string(md4.begin(), md4.end())), "a448017aaf21d8525fc10ae87aa6729d");
}

TEST(NtlmMessages, LmUsesTheFirstFourteenCharactersInUpperCase) {
    const std::string fourteen = Hex(NtlmLmResponse("Password123456", kChallenge));
    EXPECT_EQ(Hex(NtlmLmResponse("Password123456789", kChallenge)), fourteen);
    EXPECT_EQ(Hex(NtlmLmResponse("PASSWORD123456", kChallenge)), fourteen);
    // Thirteen characters must differ from fourteen, which shows that the last position still
    // counts and the cut is not made too early.
    EXPECT_NE(Hex(NtlmLmResponse("Password12345", kChallenge)), fourteen);
    // The NT response takes the whole password, case and all.
    EXPECT_NE(NtlmNtResponse("Password123456789", kChallenge), NtlmNtResponse("Password123456", kChallenge));
    EXPECT_NE(NtlmNtResponse("password", kChallenge), NtlmNtResponse("Password", kChallenge));
}

// The names are kept as the bytes that were sent, UTF-16 or single-byte, so a test compares the
// encoding along with the text.
struct Msg3Layout {
    std::string domain, user, workstation, lm, nt;
    std::uint32_t flags;
};

Msg3Layout ReadMsg3(const std::string& text) {
    std::string m;
    EXPECT_TRUE(Base64Decode(text, m));
    Msg3Layout out{};
    // The header is read up to byte 63 without bounds checks, so a shorter message has to return
    // here. An ASSERT cannot be used because it needs a function that returns void.
    if (m.size() < 64) {
        ADD_FAILURE() << "message too short";
        return out;
    }
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(U32(m, 8), 3u);
    // Each descriptor holds length, maximum length and offset. A failed EXPECT does not stop the
    // function, and substr then throws if the offset lies past the end.
    auto field = [&](std::size_t at) {
        EXPECT_EQ(U16(m, at), U16(m, at + 2)); // maximum length equals length
        EXPECT_LE(U32(m, at + 4) + U16(m, at), m.size());
        return m.substr(U32(m, at + 4), U16(m, at));
    };
    // The descriptors stand in the header in another order than the data they point to, which is
    // why each offset is checked below.
    out.lm = field(12);
    out.nt = field(20);
    out.domain = field(28);
    out.user = field(36);
    out.workstation = field(44);
    // Data in the order domain, user, workstation, LM, NT, right after the 64-byte header.
    EXPECT_EQ(U32(m, 32), 64u);
    // Each block must begin where the one before it ends. With "Domain", "User" and "COMPUTER" in
    // UTF-16, user starts at 76, workstation at 84, LM at 100 and NT at 124, and the message ends
    // at 148.
    EXPECT_EQ(U32(m, 40), 64u + out.domain.size());
    EXPECT_EQ(U32(m, 48), U32(m, 40) + out.user.size());
    EXPECT_EQ(U32(m, 16), U32(m, 48) + out.workstation.size());
    EXPECT_EQ(U32(m, 24), U32(m, 16) + 24);
    // The empty session key sits at the end.
    EXPECT_EQ(U16(m, 52), 0u);
    EXPECT_EQ(U32(m, 56), m.size());
    EXPECT_EQ(m.size(), 64 + out.domain.size() + out.user.size() + out.workstation.size() + 48);
    out.flags = U32(m, 60);
    return out;
}

TEST(NtlmMessages, AuthenticateMessageUnicode) {
    TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(kUnicodeChallenge));
    Msg3Layout l = ReadMsg3(NtlmGetMessage3("Domain", "COMPUTER", "User", "Password", info));
    EXPECT_EQ(l.domain, Utf16("Domain"));
    EXPECT_EQ(l.user, Utf16("User"));
    EXPECT_EQ(l.workstation, Utf16("COMPUTER"));
    EXPECT_EQ(Hex(l.lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(l.nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // The reply does not echo the challenge's flags, which were 0x00810205. The OEM test expects
    // the same value but for its last digit, 6 in place of 5, following the challenge it answers.
    EXPECT_EQ(l.flags, 0x00008205u);
}

TEST(NtlmMessages, AuthenticateMessageOem) {
    TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(MakeChallenge(0x00000206, "DOMAIN", "")));
    ASSERT_TRUE(info.Valid) << info.ErrorText;
    Msg3Layout l = ReadMsg3(NtlmGetMessage3("Domain", "COMPUTER", "User", "Password", info));
    EXPECT_EQ(l.domain, "Domain");
    EXPECT_EQ(l.user, "User");
    EXPECT_EQ(l.workstation, "COMPUTER");
    EXPECT_EQ(Hex(l.lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    // The NT hash is of the UTF-16 password whatever the names are sent as, or no server accepts it.
    EXPECT_EQ(Hex(l.nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(l.flags, 0x00008206u);
}

TEST(NtlmMessages, UserNameSplitsAtTheFirstBackslash) {
    const struct {
        const char* in;
        const char* domain;
        const char* user;
    } rows[] = {{"CORP\\alice", "CORP", "alice"},
                {"alice", "", "alice"},
                {"a\\b\\c", "a", "b\\c"},
                {"\\alice", "", "alice"},
                {"", "", ""}};
    for (const auto& r : rows) {
        // Preset to a value that no row expects, so an output left unwritten is noticed: "alice"
        // has to clear the domain and not leave it alone.
        std::string domain = "x", user = "x";
        NtlmSplitUserName(r.in, domain, user);
        EXPECT_EQ(domain, r.domain) << r.in;
        EXPECT_EQ(user, r.user) << r.in;
    }
    // Without a domain the message carries an empty domain buffer.
    TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(kUnicodeChallenge));
    std::string domain, user;
    NtlmSplitUserName("alice", domain, user);
    // An empty domain and workstation must still give well-formed descriptors, with offsets that
    // ReadMsg3 accepts.
    Msg3Layout l = ReadMsg3(NtlmGetMessage3(domain, "", user, "pw", info));
    EXPECT_EQ(l.domain, "");
    EXPECT_EQ(l.workstation, "");
    EXPECT_EQ(l.user, Utf16("alice"));
}

TEST(NtlmMessages, OverlongNamesAreRefused) {
    TNTLM_Msg2_Info info = NtlmGetMessage2(Base64Encode(kUnicodeChallenge));
    try {
        NtlmGetMessage3("", "", std::string(40000, 'u'), "pw", info); // 80000 bytes as UTF-16
        // Reached when nothing was thrown; it records the failure and leaves the test.
        FAIL() << "no exception";
    } catch (const ENtlmException& e) {
        EXPECT_STREQ(e.what(), "NTLM: the user name is too long");
    }
    // The longest name that fits: 32767 characters make 65534 bytes, while one more would make
    // 65536 and no longer fit the 16-bit length.
    EXPECT_NO_THROW(NtlmGetMessage3("", "", std::string(32767, 'u'), "pw", info));
}

// Output is little-endian UTF-16. For U+1D11E, taking off 0x10000 leaves 0xD11E; its upper bits
// 0x34 give D834 and its lower ten bits 0x11E give DD1E, stored as 34 d8 1e dd. Input that is not
// well-formed UTF-8 is no error here: its bytes are widened one by one, as in Latin-1.
TEST(NtlmMessages, Utf8ToUtf16) {
    const struct {
        const char* in;
        const char* hex;
    } rows[] = {
        {"Ab", "41006200"},
        {"\xC3\xA9", "e900"},             // é
        {"\xE2\x82\xAC", "ac20"},         // €
        {"\xF0\x9D\x84\x9E", "34d81edd"}, // U+1D11E as a surrogate pair
        {"\xE9t\xE9", "e9007400e900"},    // Latin-1 bytes that are not UTF-8
        {"\xC0\x80", "c0008000"},         // overlong form: bytes
        {"\xED\xA0\x80", "ed00a0008000"}, // a surrogate in UTF-8: bytes
        {"\xE2\x82", "e2008200"},         // cut sequence: bytes
    };
    for (const auto& r : rows)
        EXPECT_EQ(Hex(NtlmToUnicodeBytes(r.in)), r.hex) << r.hex;
}

TEST(NtlmCrypto, MissingLegacyProviderIsAClearError) {
    try {
        // The constructor itself must throw when the provider cannot be loaded, so the failure
        // does not wait for the first hash.
        TNtlmCrypto crypto("/nonexistent/ossl-modules");
        FAIL() << "no exception";
    } catch (const ENtlmException& e) {
        std::string text = e.what();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and the rest of the message is free to vary.
        EXPECT_EQ(
            text.rfind("NTLM needs MD4 and DES from OpenSSL's legacy provider, which could not be loaded", 0),
            0u)
            << text;
    }
    // The default algorithms of the process are untouched by the legacy context.
    EXPECT_EQ(Hex(NtlmNtResponse("Password", kChallenge)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(NtlmCrypto, DesKeyExpansion) {
    // MS-NLMP 4.2.2: the LM hash's halves are DES("KGS!@#$%") under the expanded password halves.
    const std::uint8_t kgs[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    // The upper-case password is split into halves of seven bytes, and the second is filled up
    // with zeros. Each half is 56 bits, which DesEncrypt has to spread over the 8 bytes of a DES
    // key.
    const std::uint8_t half1[7] = {'P', 'A', 'S', 'S', 'W', 'O', 'R'};
    const std::uint8_t half2[7] = {'D', 0, 0, 0, 0, 0, 0};
    auto a = TNtlmCrypto::Default().DesEncrypt(half1, kgs);
    auto b = TNtlmCrypto::Default().DesEncrypt(half2, kgs);
    // Each call gives 8 bytes; joined in this order they form the 16-byte LM hash. Comparing it
    // here pins down the key expansion apart from the challenge response built on it.
    EXPECT_EQ(Hex(std::string(a.begin(), a.end()) + std::string(b.begin(), b.end())),
              "e52cac67419a9a224a3b108f3fa6cb6d");
}

} // namespace
