// TX509Base: reading certificates made by the tests, their names and extensions, PEM in and
// out, the host-name check with file masks.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tls/IcsSSLEAY.h"
#include "tls/X509Base.h"
#include "support/TestPki.h"
#include "support/Exceptions.h"

using namespace lp;
using test::Pki;

using test::MessageOf;

namespace {

class X509BaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pki();
        ERR_clear_error();
    }
    void TearDown() override { EXPECT_EQ(SslRefCount(), 0); }
};

std::unique_ptr<TX509Base> Load(const std::string& file) {
    return std::make_unique<TX509Base>(nullptr, test::ReadCert(file).get());
}

// A memory BIO holding its own copy of text; a reset rewinds it instead of emptying it.
TBioPtr MemBio(const std::string& text) {
    TBioPtr bio(BIO_new(BIO_s_mem()));
    BIO_write(bio.get(), text.data(), static_cast<int>(text.size()));
    BIO_set_flags(bio.get(), BIO_FLAGS_NONCLEAR_RST);
    return bio;
}

std::string BioString(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

} // namespace

TEST_F(X509BaseTest, EmptyObjectAnswers) {
    TX509Base x;
    EXPECT_EQ(x.X509Handle(), nullptr);
    EXPECT_EQ(x.SerialNum(), -1);
    EXPECT_EQ(x.SubjectOneLine(), "");
    EXPECT_EQ(x.SubjectCNList(), "");
    EXPECT_EQ(x.VerifyErrMsg(), "");
    EXPECT_EQ(x.ExtensionCount(), 0);
    EXPECT_EQ(x.ExtensionIndexByName("subjectAltName"), -1);
    EXPECT_FALSE(x.PostConnectionCheck("localhost"));
    EXPECT_EQ(x.VerifyResult(), 50);
    EXPECT_EQ(x.FirstVerifyResult(), 50);
    EXPECT_EQ(x.VerifyDepth(), 0);
    EXPECT_TRUE(x.GetSha1Digest().empty());
    TExtension ext{true, "x", "y"};
    x.GetExtension(0, ext); // no certificate: cleared, no bounds check
    EXPECT_FALSE(ext.Critical);
    EXPECT_EQ(ext.ShortName, "");
    EXPECT_FALSE(x.SslLoaded()) << "an empty object holds no library reference";
}

TEST_F(X509BaseTest, NamesAndSerialNumbers) {
    struct Row {
        std::string file;
        std::int64_t serial;
        std::string serialHex;
        std::string oneLine;
        std::string cnList;
        std::string subject;
        std::vector<std::string> hostNames;
    };
    const Row rows[] = {
        {Pki().caCert, 1, "00000001", "/CN=LinkProbe Test Root CA", "LinkProbe Test Root CA",
         "CN=LinkProbe Test Root CA", {"LinkProbe Test Root CA"}},
        {Pki().serverCert, 4097, "00001001", "/CN=localhost", "localhost", "CN=localhost",
         {"localhost", "127.0.0.1", "::1"}},
        {Pki().wildCert, 4098, "00001002", "/CN=wild.example.test", "wild.example.test", "CN=wild.example.test",
         {"*.example.test"}},
        // No DNS name: the common name counts beside the address.
        {Pki().ipCert, 4099, "00001003", "/CN=ipcert", "ipcert", "CN=ipcert", {"ipcert", "127.0.0.1"}},
        {Pki().cnOnlyCert, 4100, "00001004", "/CN=cn.example.test/CN=*.cn.example.test",
         "cn.example.test\r\n*.cn.example.test", "CN=cn.example.test, CN=*.cn.example.test",
         {"cn.example.test", "*.cn.example.test"}},
        // Too long for 64 bits: the number is -1, the text has every byte.
        {Pki().longSerialCert, -1, "7F0102030405060708090A0B0C0D0E0F10111213", "/CN=localhost", "localhost",
         "CN=localhost", {"localhost", "127.0.0.1", "::1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        auto x = Load(row.file);
        EXPECT_EQ(x->SerialNum(), row.serial);
        EXPECT_EQ(x->SerialHex(), row.serialHex);
        EXPECT_EQ(x->SubjectOneLine(), row.oneLine);
        EXPECT_EQ(x->SubjectCNList(), row.cnList);
        EXPECT_EQ(x->SubjectText(), row.subject);
        EXPECT_EQ(x->HostNames(), row.hostNames);
        EXPECT_EQ(x->VerifyErrMsg(), "application verification failure") << "not verified yet";
        x->SetVerifyResult(0);
        EXPECT_EQ(x->VerifyErrMsg(), "ok");
    }
}

TEST_F(X509BaseTest, SubjectAltNames) {
    struct Row {
        std::string file;
        std::string value; // empty: no subjectAltName extension
    };
    const Row rows[] = {
        {Pki().serverCert, "DNS=localhost\r\nIP Address=127.0.0.1\r\nIP Address=0:0:0:0:0:0:0:1"},
        {Pki().wildCert, "DNS=*.example.test"},
        {Pki().ipCert, "IP Address=127.0.0.1"},
        {Pki().cnOnlyCert, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        auto x = Load(row.file);
        TExtension ext{true, "stale", "stale"};
        x->GetSubjectAltName(ext);
        EXPECT_EQ(ext.Value, row.value);
        EXPECT_EQ(ext.ShortName, row.value.empty() ? "" : "subjectAltName");
        EXPECT_FALSE(ext.Critical);
    }
}

TEST_F(X509BaseTest, ExtensionsByIndexAndName) {
    auto x = Load(Pki().serverCert);
    const int count = x->ExtensionCount();
    ASSERT_GE(count, 4);
    const int san = x->ExtensionIndexByName("subjectAltName");
    ASSERT_GE(san, 0);
    EXPECT_EQ(x->ExtensionIndexByName("SUBJECTALTNAME"), san) << "names compare without case";
    EXPECT_EQ(x->ExtensionIndexByName("nameConstraints"), -1);

    TExtension ext;
    x->GetExtension(x->ExtensionIndexByName("keyUsage"), ext);
    EXPECT_TRUE(ext.Critical);
    EXPECT_EQ(ext.ShortName, "keyUsage");
    EXPECT_EQ(ext.Value, "Digital Signature");
    x->GetExtension(x->ExtensionIndexByName("basicConstraints"), ext);
    EXPECT_EQ(ext.Value, "CA=FALSE"); // name/value pairs as name=value
    x->GetExtension(x->ExtensionIndexByName("extendedKeyUsage"), ext);
    EXPECT_EQ(ext.Value, "TLS Web Server Authentication");

    for (int bad : {-1, count, count + 5}) {
        SCOPED_TRACE(bad);
        ext = TExtension{true, "stale", "stale"};
        EXPECT_EQ(MessageOf<EX509Exception>([&] { x->GetExtension(bad, ext); }),
                  "Extension index out of bounds");
        EXPECT_EQ(ext.ShortName, "") << "cleared before the check";
    }

    // An extension OpenSSL does not know: its dotted name and its raw bytes as hex pairs.
    auto odd = Load(Pki().oddExtCert);
    const int i = odd->ExtensionIndexByName("1.2.3.4");
    ASSERT_GE(i, 0);
    odd->GetExtension(i, ext);
    EXPECT_EQ(ext.ShortName, "1.2.3.4");
    EXPECT_EQ(ext.Value, "0C:09:68:65:6C:6C:6F:20:6F:64:64"); // UTF8String "hello odd", DER-encoded

    // A known extension whose contents do not decode: its raw bytes as well.
    odd->GetSubjectAltName(ext);
    EXPECT_EQ(ext.ShortName, "subjectAltName");
    EXPECT_EQ(ext.Value, "01:02:03");
    EXPECT_FALSE(odd->PostConnectionCheck("01:02:03"));
    // No names from it: the common name stands alone.
    EXPECT_EQ(odd->HostNames(), std::vector<std::string>{"odd.example.test"});
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(X509BaseTest, PostConnectionCheckWithMasks) {
    struct Row {
        std::string file;
        std::string host;
        bool match;
    };
    const Row rows[] = {
        // "*." masks: "*" spans dots, the bare domain does not match.
        {Pki().wildCert, "a.example.test", true},
        {Pki().wildCert, "a.b.c.example.test", true},
        {Pki().wildCert, "A.Example.TEST", true},
        {Pki().wildCert, "example.test", false},
        {Pki().wildCert, "aexample.test", false},
        {Pki().wildCert, "a.example.test.evil", false},
        {Pki().wildCert, "wild.example.test", true}, // its common name
        {Pki().serverCert, "localhost", true},
        {Pki().serverCert, "127.0.0.1", true},
        {Pki().serverCert, "127.0.0.2", false},
        {Pki().serverCert, "", false},
        {Pki().ipCert, "127.0.0.1", true},
        {Pki().ipCert, "ipcert", true},
        {Pki().ipCert, "localhost", false},
        {Pki().cnOnlyCert, "cn.example.test", true},
        {Pki().cnOnlyCert, "x.y.cn.example.test", true}, // the second common name is a mask
        {Pki().cnOnlyCert, "other.example.test", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file + " " + row.host);
        EXPECT_EQ(Load(row.file)->PostConnectionCheck(row.host), row.match);
    }
}

TEST_F(X509BaseTest, FileMasks) {
    struct Row {
        const char* name;
        const char* mask;
        bool match;
    };
    const Row rows[] = {
        {"abc", "abc", true},
        {"abc", "ABC", true},
        {"abc", "ab", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"", "*", true},
        {"abc", "*", true},
        {"a.b.c", "*.c", true},
        {"abc", "a*b*c*", true},
        {"abc", "*x*", false},
        {"b", "[abc]", true},
        {"d", "[abc]", false},
        {"D", "[a-f]", true},
        {"g", "[a-f]", false},
        {"g", "[!a-f]", true},
        {"a", "[!a-f]", false},
        {"[x", "[x", true},
        {"host1", "host[0-9]", true},
        {"hostx", "host[0-9]", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " ~ " + row.mask);
        EXPECT_EQ(IcsMatchesMask(row.name, row.mask), row.match);
    }
}

TEST_F(X509BaseTest, AsnStringText) {
    auto make = [](int type, const std::string& bytes) {
        ASN1_STRING* s = ASN1_STRING_type_new(type);
        ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
        return std::unique_ptr<ASN1_STRING, void (*)(ASN1_STRING*)>(s, ASN1_STRING_free);
    };
    EXPECT_EQ(Asn1StringText(make(V_ASN1_OCTET_STRING, "\x01\xAB\xff").get()), "01:AB:FF");
    EXPECT_EQ(Asn1StringText(make(V_ASN1_UTF8STRING, "caf\xC3\xA9").get()), "caf\xC3\xA9");
    EXPECT_EQ(Asn1StringText(make(V_ASN1_BMPSTRING, std::string("\x00h\x00\xE9\x20\xAC", 6)).get()),
              "h\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(Asn1StringText(make(V_ASN1_PRINTABLESTRING, "plain").get()), "plain");
    EXPECT_EQ(Asn1StringText(make(V_ASN1_UTF8STRING, "").get()), "");
    EXPECT_EQ(Asn1StringText(nullptr), "");
}

TEST_F(X509BaseTest, Sha1DigestIsCachedAndClearedWithTheCertificate) {
    auto x = Load(Pki().serverCert);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(X509_digest(x->X509Handle(), EVP_sha1(), md, &len), 1);
    EXPECT_EQ(x->GetSha1Digest(), THashBytes20(md, md + len));
    EXPECT_EQ(x->Sha1Hex().size(), 40u);
    x->SetX509(test::ReadCert(Pki().wildCert).get());
    EXPECT_NE(x->GetSha1Digest(), THashBytes20(md, md + len));
    x->FreeX509();
    EXPECT_TRUE(x->GetSha1Digest().empty());
}

TEST_F(X509BaseTest, SetX509KeepsACopyAndResetsTheVerification) {
    TX509Ptr cert = test::ReadCert(Pki().serverCert);
    TX509Base x;
    x.SetX509(cert.get());
    EXPECT_NE(x.X509Handle(), cert.get()) << "a copy, not the caller's object";
    EXPECT_EQ(X509_cmp(x.X509Handle(), cert.get()), 0);
    x.SetVerifyResult(0);
    x.SetFirstVerifyResult(0);
    x.SetVerifyDepth(2);
    x.SetX509(cert.get());
    EXPECT_EQ(x.VerifyResult(), 50);
    EXPECT_EQ(x.FirstVerifyResult(), 50);
    EXPECT_EQ(x.VerifyDepth(), 0);
    cert.reset(); // the object's copy lives on
    EXPECT_EQ(x.SerialNum(), 4097);
    x.SetX509(nullptr);
    EXPECT_EQ(x.X509Handle(), nullptr);
}

TEST_F(X509BaseTest, WriteAndReadBackWithAndWithoutTheKey) {
    TX509Base source;
    {
        const std::string pem = test::ReadFile(Pki().serverCert) + test::ReadFile(Pki().serverKey);
        auto bio = MemBio(pem);
        source.ReadFromBio(bio.get(), true, "");
    }
    ASSERT_NE(source.PrivateKey(), nullptr);

    TBioPtr out(BIO_new(BIO_s_mem()));
    source.WriteToBio(out.get(), true, true);
    const std::string text = BioString(out.get());
    const auto rawAt = text.find("Certificate:");
    const auto keyAt = text.find("-----BEGIN PRIVATE KEY-----");
    const auto certAt = text.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(rawAt, std::string::npos);
    ASSERT_NE(keyAt, std::string::npos) << "the key is written unencrypted";
    ASSERT_NE(certAt, std::string::npos);
    EXPECT_LT(rawAt, keyAt);
    EXPECT_LT(keyAt, certAt);

    TX509Base copy;
    auto in = MemBio(text);
    copy.ReadFromBio(in.get(), true, "");
    EXPECT_EQ(X509_cmp(copy.X509Handle(), source.X509Handle()), 0);
    EXPECT_EQ(EVP_PKEY_eq(copy.PrivateKey(), source.PrivateKey()), 1);

    // Without the key: only the certificate goes out and comes back.
    TBioPtr certOnly(BIO_new(BIO_s_mem()));
    source.WriteToBio(certOnly.get(), false, false);
    const std::string certText = BioString(certOnly.get());
    EXPECT_EQ(certText.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(certText.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    TX509Base certCopy;
    auto in2 = MemBio(certText);
    certCopy.ReadFromBio(in2.get(), false, "");
    EXPECT_EQ(X509_cmp(certCopy.X509Handle(), source.X509Handle()), 0);
    EXPECT_EQ(certCopy.PrivateKey(), nullptr);
    auto in3 = MemBio(certText);
    EXPECT_EQ(MessageOf<EX509Exception>([&] {
                  certCopy.ReadFromBio(in3.get(), true, "");
              }).rfind("\r\nError reading private key from BIO\r\n", 0),
              0u);
}

TEST_F(X509BaseTest, ReadingAnEncryptedKeyNeedsItsPassword) {
    const std::string pem = test::ReadFile(Pki().serverCert) + test::ReadFile(Pki().serverKeyEnc);
    TX509Base x;
    auto wrong = MemBio(pem);
    const std::string msg = MessageOf<EX509Exception>([&] { x.ReadFromBio(wrong.get(), true, ""); });
    EXPECT_EQ(msg.rfind("\r\nError reading private key from BIO\r\n", 0), 0u) << msg;
    EXPECT_EQ(x.X509Handle(), nullptr);
    auto right = MemBio(pem);
    x.ReadFromBio(right.get(), true, test::TTestPki::EncPass);
    EXPECT_NE(x.PrivateKey(), nullptr);
}

TEST_F(X509BaseTest, MismatchedKeyRefusedAndOldCertificateKept) {
    TX509Base x;
    {
        auto bio = MemBio(test::ReadFile(Pki().serverCert) + test::ReadFile(Pki().serverKey));
        x.ReadFromBio(bio.get(), true, "");
    }
    EVP_PKEY* key = x.PrivateKey();

    // A certificate alone that does not belong to the key held.
    auto wild = MemBio(test::ReadFile(Pki().wildCert));
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.ReadFromBio(wild.get(), false, ""); }),
              "Certificate and private key do not match");
    EXPECT_EQ(x.SerialNum(), 4097);
    EXPECT_EQ(x.PrivateKey(), key);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // A certificate with a key of its own that does not belong to it.
    auto mixed = MemBio(test::ReadFile(Pki().wildCert) + test::ReadFile(Pki().otherKey));
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x.ReadFromBio(mixed.get(), true, ""); }),
              "Certificate and private key do not match");
    EXPECT_EQ(x.SerialNum(), 4097);
    EXPECT_EQ(x.PrivateKey(), key);

    // The matching pair replaces both.
    auto good = MemBio(test::ReadFile(Pki().wildKey) + test::ReadFile(Pki().wildCert));
    x.ReadFromBio(good.get(), true, "");
    EXPECT_EQ(x.SerialNum(), 4098);
    EXPECT_NE(x.PrivateKey(), key);
}

TEST_F(X509BaseTest, BioFailures) {
    TX509Base empty;
    TBioPtr out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(MessageOf<EX509Exception>([&] { empty.ReadFromBio(nullptr, false, ""); }), "BIO not assigned");
    EXPECT_EQ(MessageOf<EX509Exception>([&] { empty.WriteToBio(nullptr, false, false); }),
              "BIO not assigned");
    EXPECT_EQ(MessageOf<EX509Exception>([&] { empty.WriteToBio(out.get(), false, false); }),
              "X509 not assigned");
    auto x = Load(Pki().serverCert);
    EXPECT_EQ(MessageOf<EX509Exception>([&] { x->WriteToBio(out.get(), true, false); }),
              "Private key not assigned");
    EXPECT_EQ(BIO_pending(out.get()), 0) << "nothing written before the checks";

    auto garbage = MemBio("this is not PEM\n");
    const std::string msg = MessageOf<EX509Exception>([&] { x->ReadFromBio(garbage.get(), false, ""); });
    EXPECT_EQ(msg.rfind("\r\nError reading certificate from BIO\r\n", 0), 0u) << msg;
    EXPECT_EQ(x->SerialNum(), 4097);
    EXPECT_NE(x->LastSslError(), 0u);
}

TEST_F(X509BaseTest, FileBioRewindsForTheKey) {
    // The key before the certificate in a file: reading rewinds to find it.
    const std::string file = Pki().dir + "/key-then-cert.pem";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        const std::string pem = test::ReadFile(Pki().serverKey) + test::ReadFile(Pki().serverCert);
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
    }
    TBioPtr bio(BIO_new_file(file.c_str(), "r"));
    TX509Base x;
    x.ReadFromBio(bio.get(), true, "");
    EXPECT_EQ(x.SerialNum(), 4097);
    EXPECT_NE(x.PrivateKey(), nullptr);
}
