/*
 * Checks Base64 encoding and decoding against fixed vectors, by round trips over all byte values,
 * and with input the decoder must tolerate or refuse. Decoding reports success by its return value
 * and replaces the output string.
 */
#include "http/IcsBase64.h"

#include <gtest/gtest.h>

#include <string>

using namespace lp;

namespace {

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char* plain;
        const char* coded;
    } rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
    for (const auto& r : rows) {
        EXPECT_EQ(Base64Encode(r.plain), r.coded);
        std::string back;
        EXPECT_TRUE(Base64Decode(r.coded, back)) << r.coded;
        EXPECT_EQ(back, r.plain);
    }
    // Credentials as Basic authentication sends them.
    EXPECT_EQ(Base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // Takes suffixes of the 256 bytes, so the first byte changes with the length: length 3 gives
    // FD FE FF. Lengths 0 to 256 cover all three padding cases.
    for (std::size_t len = 0; len <= all.size(); ++len) {
        std::string part = all.substr(all.size() - len);
        std::string coded = Base64Encode(part);
        EXPECT_EQ(
            coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
        std::string back;
        ASSERT_TRUE(Base64Decode(coded, back));
        EXPECT_EQ(back, part);
    }
}

TEST(Base64, DecodeSkipsLineEndsAndAcceptsMissingPadding) {
    std::string out;
    EXPECT_TRUE(Base64Decode("Zm9v\r\nYmFy\n", out));
    EXPECT_EQ(out, "foobar");
    // Six characters are one full group plus two, which give 3 + 1 bytes.
    EXPECT_TRUE(Base64Decode("Zm9vYg", out));
    EXPECT_EQ(out, "foob");
    EXPECT_TRUE(Base64Decode("Zm9vYmE", out));
    EXPECT_EQ(out, "fooba");
}

TEST(Base64, DecodeRefusesWhatIsNotBase64) {
    // Covers blanks, foreign characters including the URL-safe "-" and "_", data after padding,
    // and a lone last character, whose 6 bits cannot make a byte.
    for (const char* bad :
         {"Zm9v YmFy", "Zm9v\tYg==", "Zm9v*mFy", "Zg==Zg==", "Zm9vY", "Z", "Zm-_", "Zg=a"}) {
        // Filled beforehand to show that a failed decode clears the output.
        std::string out = "left over";
        EXPECT_FALSE(Base64Decode(bad, out)) << bad;
        EXPECT_EQ(out, "") << bad;
    }
}

} // namespace
