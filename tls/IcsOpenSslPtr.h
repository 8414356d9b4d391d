// Owning handles for the OpenSSL objects the TLS layer keeps: each frees its object with the
// right OpenSSL function, so no code path has to remember to.
#pragma once

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lp {

namespace ossl_detail {
// SSL_CTX is reference counted: this gives back one reference, and connections made from the
// context keep it alive until they are freed.
struct SslCtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const noexcept { SSL_free(p); }
};
// Drops one reference; a session still held by a cache or a connection lives on.
struct SslSessionFree {
    void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); }
};
// Frees a single BIO, not the BIOs chained behind it, so a handle must not hold the head of a
// chain.
struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509CrlFree {
    void operator()(X509_CRL* p) const noexcept { X509_CRL_free(p); }
};
// Once an OpenSSL set0 function has taken the key over, the handle must let go with release(), or
// the key would be freed twice.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct EcGroupFree {
    void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
};
// Frees the items as well as the stack, so items taken from it by pointer die with it.
struct X509InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * p) const noexcept { sk_X509_INFO_pop_free(p, X509_INFO_free); }
};
// Each certificate loses one reference along with the stack: the stack must own its elements, not
// borrow them.
struct X509StackFree {
    void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
struct X509CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * p) const noexcept { sk_X509_CRL_pop_free(p, X509_CRL_free); }
};
struct ConfValueStackFree {
    void operator()(STACK_OF(CONF_VALUE) * p) const noexcept { sk_CONF_VALUE_pop_free(p, X509V3_conf_free); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
// For text allocated by OpenSSL, which has to go back to OpenSSL's own allocator rather than to
// delete[].
struct OpenSslStringFree {
    void operator()(char* p) const noexcept { OPENSSL_free(p); }
};
} // namespace ossl_detail

using TSslCtxPtr = std::unique_ptr<SSL_CTX, ossl_detail::SslCtxFree>;
using TSslPtr = std::unique_ptr<SSL, ossl_detail::SslFree>;
using TSslSessionPtr = std::unique_ptr<SSL_SESSION, ossl_detail::SslSessionFree>;
using TBioPtr = std::unique_ptr<BIO, ossl_detail::BioFree>;
using TX509Ptr = std::unique_ptr<X509, ossl_detail::X509Free>;
using TX509CrlPtr = std::unique_ptr<X509_CRL, ossl_detail::X509CrlFree>;
using TEvpPkeyPtr = std::unique_ptr<EVP_PKEY, ossl_detail::EvpPkeyFree>;
using TEcGroupPtr = std::unique_ptr<EC_GROUP, ossl_detail::EcGroupFree>;
using TX509InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), ossl_detail::X509InfoStackFree>;
using TX509StackPtr = std::unique_ptr<STACK_OF(X509), ossl_detail::X509StackFree>;
using TX509CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), ossl_detail::X509CrlStackFree>;
using TConfValueStackPtr = std::unique_ptr<STACK_OF(CONF_VALUE), ossl_detail::ConfValueStackFree>;
using TPkcs12Ptr = std::unique_ptr<PKCS12, ossl_detail::Pkcs12Free>;
using TOpenSslStringPtr = std::unique_ptr<char, ossl_detail::OpenSslStringFree>;

} // namespace lp
