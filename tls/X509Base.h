// TX509Base: one OpenSSL certificate, optionally with its private key, as the rest of the
// system sees it: subject, serial number, extensions, SHA-1 digest, PEM reading and writing,
// the verification result the TLS socket recorded for it, and a host-name check.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tls/IcsOpenSslPtr.h"
#include "tls/SslBaseComponent.h"

namespace lp {

struct TExtension {
    bool Critical = false;
    std::string ShortName;
    std::string Value;
};

// A SHA-1 digest: 20 bytes, or empty when not computed.
using THashBytes20 = std::vector<std::uint8_t>;

class TX509List;

class TX509Base : public TSslBaseComponent {
public:
    // OpenSSL's code for an application verification failure; here it means "not verified yet".
    static constexpr int NotVerifiedYet = X509_V_ERR_APPLICATION_VERIFICATION;
    static_assert(NotVerifiedYet == 50);

    // With cert, keeps a copy of it (and takes the library reference).
    explicit TX509Base(TComponent* owner = nullptr, ::X509* cert = nullptr);
    ~TX509Base() override;

    // The certificate (owned copy) and private key (owned reference); none when absent.
    ::X509* X509Handle() const { return x509_.get(); }
    EVP_PKEY* PrivateKey() const { return privateKey_.get(); }
    // Keeps a copy of cert (none empties); the caller keeps its own reference.
    void SetX509(::X509* cert);
    // Keeps a reference of key (none frees the one held).
    void SetPrivateKey(EVP_PKEY* key);
    void FreeX509();
    void FreePrivateKey();

    // The SHA-1 digest of the certificate, computed once; empty without a certificate.
    const THashBytes20& GetSha1Digest();
    // Lets the TLS socket hand over a digest already computed for the same certificate.
    void SetSha1Digest(const THashBytes20& digest) { sha1Digest_ = digest; }
    // The digest as upper-case hexadecimal text.
    std::string Sha1Hex();

    int VerifyResult() const { return verifyResult_; }
    void SetVerifyResult(int value) { verifyResult_ = value; }
    int VerifyDepth() const { return verifyDepth_; }
    void SetVerifyDepth(int value) { verifyDepth_ = value; }
    int FirstVerifyResult() const { return firstVerifyResult_; }
    void SetFirstVerifyResult(int value) { firstVerifyResult_ = value; }

    // -1 without a certificate or when the serial number does not fit.
    virtual std::int64_t SerialNum();
    // The serial number's every byte as upper-case hexadecimal, at least 8 digits (leading
    // zeros), "-" before a negative one; empty without a certificate.
    std::string SerialHex();
    std::string SubjectOneLine();
    // The subject as "CN=name" or "C=DE, O=Org, CN=name" (as stored, RFC 2253 escapes);
    // empty without a certificate.
    std::string SubjectText();
    // The names a host check accepts, as the certificate writes them: its DNS and IP subject
    // alternative names, and the common names before them when there is no DNS name.
    std::vector<std::string> HostNames();
    // The subject's common names, one a line (CR LF between them).
    std::string SubjectCNList();
    std::string VerifyErrMsg();
    int ExtensionCount();
    // Index of the first extension whose short name is name (ignoring case), else -1.
    int ExtensionIndexByName(const std::string& name);

    virtual void GetSubjectAltName(TExtension& ext);
    // Raises EX509Exception "Extension index out of bounds" outside 0 .. ExtensionCount - 1.
    virtual void GetExtension(int index, TExtension& ext);
    // Not verified yet: VerifyDepth 0, no digest, VerifyResult and FirstVerifyResult 50.
    virtual void ResetFields();
    // Reads a PEM certificate (and with includePrivateKey its key) from bio. A failure keeps
    // the certificate and key held before.
    virtual void ReadFromBio(BIO* bio, bool includePrivateKey, const std::string& password);
    // Writes, in this order: the certificate as text (addRawText), the key unencrypted
    // (includePrivateKey), the certificate as PEM.
    virtual void WriteToBio(BIO* bio, bool includePrivateKey, bool addRawText);
    // Whether a common name or a DNS or IP subject alternative name, taken as a file mask,
    // matches hostOrIp.
    virtual bool PostConnectionCheck(const std::string& hostOrIp);

private:
    friend class TX509List;

    TX509Ptr x509_;
    TEvpPkeyPtr privateKey_;
    THashBytes20 sha1Digest_;
    int verifyResult_ = NotVerifiedYet;
    int verifyDepth_ = 0;
    int firstVerifyResult_ = NotVerifiedYet;
    TX509List* list_ = nullptr; // the list holding this item, told when the item goes first
};

// Text of an ASN.1 string: octet strings as hex pairs with ":", UTF-8 as it is, BMP strings
// converted to UTF-8, any other type as its raw bytes.
std::string Asn1StringText(const ASN1_STRING* str);

// File-mask matching: "*" any run of characters, "?" any one, "[...]" one of a set (ranges
// "a-z", "!" first negates), ASCII case ignored.
bool IcsMatchesMask(const std::string& name, const std::string& mask);

} // namespace lp
