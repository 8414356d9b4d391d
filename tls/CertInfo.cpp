#include "tls/CertInfo.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "tls/IcsOpenSslPtr.h"

namespace lp {

namespace {

std::string NameText(const X509_NAME* name) {
    if (!name) return {};
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// ASN.1 time as seconds since 1970 and as ISO 8601 text in UTC.
void TimeOf(const ASN1_TIME* t, std::int64_t& epoch, std::string& text) {
    epoch = 0;
    text.clear();
    struct tm tmv {};
    if (!t || ASN1_TIME_to_tm(t, &tmv) != 1) return;
    epoch = static_cast<std::int64_t>(timegm(&tmv));
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    text = buf;
}

std::string SerialHex(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial) return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn) return {};
    char* hex = BN_bn2hex(bn);
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return text;
}

std::vector<std::string> AltNames(X509* cert) {
    std::vector<std::string> names;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!gens) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        int type = 0;
        const ASN1_STRING* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(g, &type));
        switch (type) {
        case GEN_DNS:
        case GEN_EMAIL:
        case GEN_URI: {
            const char* prefix = type == GEN_DNS ? "DNS:" : type == GEN_EMAIL ? "email:" : "URI:";
            names.push_back(prefix + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                 static_cast<std::size_t>(ASN1_STRING_length(s))));
            break;
        }
        case GEN_IPADD: {
            const unsigned char* p = ASN1_STRING_get0_data(s);
            const int len = ASN1_STRING_length(s);
            char buf[64] = {};
            if (len == 4) {
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            } else if (len == 16) {
                int at = 0;
                for (int k = 0; k < 16; k += 2)
                    at += std::snprintf(buf + at, sizeof buf - static_cast<std::size_t>(at), k ? ":%X" : "%X",
                                        (p[k] << 8) | p[k + 1]);
            }
            names.push_back(std::string("IP:") + buf);
            break;
        }
        default:
            names.push_back("other:" + std::to_string(type));
        }
    }
    GENERAL_NAMES_free(gens);
    return names;
}

void KeyOf(X509* cert, TCertInfo& info) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) return;
    info.keyBits = EVP_PKEY_get_bits(key);
    const int id = EVP_PKEY_get_base_id(key);
    switch (id) {
    case EVP_PKEY_RSA: info.keyType = "RSA"; break;
    case EVP_PKEY_RSA_PSS: info.keyType = "RSA-PSS"; break;
    case EVP_PKEY_EC: info.keyType = "EC"; break;
    case EVP_PKEY_DSA: info.keyType = "DSA"; break;
    case EVP_PKEY_ED25519: info.keyType = "ED25519"; break;
    case EVP_PKEY_ED448: info.keyType = "ED448"; break;
    default: {
        const char* name = EVP_PKEY_get0_type_name(key);
        info.keyType = name ? name : "unknown";
    }
    }
    if (id == EVP_PKEY_EC) {
        char group[80] = {};
        std::size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) info.keyGroup.assign(group, len);
    }
}

std::string Sha256Fingerprint(const X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < len; ++i) {
        if (i) text += ':';
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

} // namespace

TCertInfo DescribeCertificate(X509* cert, std::time_t now) {
    TCertInfo info;
    if (!cert) return info;
    info.subject = NameText(X509_get_subject_name(cert));
    info.issuer = NameText(X509_get_issuer_name(cert));
    info.serialHex = SerialHex(cert);
    TimeOf(X509_get0_notBefore(cert), info.notBeforeEpoch, info.notBefore);
    TimeOf(X509_get0_notAfter(cert), info.notAfterEpoch, info.notAfter);
    // Whole days, rounded towards the past: 23 hours left is 0 days, an hour past is -1.
    const std::int64_t left = info.notAfterEpoch - static_cast<std::int64_t>(now);
    info.daysLeft = left >= 0 ? left / 86400 : -((-left + 86399) / 86400);
    info.subjectAltNames = AltNames(cert);
    KeyOf(cert, info);
    const int sigNid = X509_get_signature_nid(cert);
    info.signatureAlgorithm = sigNid != NID_undef ? OBJ_nid2ln(sigNid) : "unknown";
    info.sha256Fingerprint = Sha256Fingerprint(cert);
    info.selfSigned = X509_check_issued(cert, cert) == X509_V_OK;
    return info;
}

std::vector<TCertInfo> DescribePeerChain(const SSL* ssl, std::time_t now) {
    std::vector<TCertInfo> chain;
    if (!ssl) return chain;
    // On a client the stack holds the leaf as well; on a server it would not, which is why the
    // leaf is taken apart when the two differ.
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
    const int n = sent ? sk_X509_num(sent) : 0;
    if (n == 0) {
        TX509Ptr leaf(SSL_get1_peer_certificate(ssl));
        if (leaf) chain.push_back(DescribeCertificate(leaf.get(), now));
        return chain;
    }
    for (int i = 0; i < n; ++i)
        chain.push_back(DescribeCertificate(sk_X509_value(sent, i), now));
    return chain;
}

} // namespace lp
