// TSslContext: one OpenSSL SSL_CTX and the settings it is built from (protocol versions,
// options, ciphers, peer verification, trust store, certificate and key, CRLs, DH and ECDH
// parameters, session cache). TLS sockets point to a context and share it; InitContext turns
// the properties into the SSL_CTX.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "dispatch/IcsUtils.h"
#include "dispatch/IcsWndControl.h"
#include "tls/IcsOpenSslPtr.h"
#include "dispatch/IcsSet.h"
#include "tls/SslBaseComponent.h"

namespace lp {

// Ordinals are fixed: settings store them. sslTLS_V1_3 was appended so that none moved.
enum class TSslVersionMethod : std::uint8_t {
    sslV2 = 0,
    sslV2_CLIENT = 1,
    sslV2_SERVER = 2,
    sslV3 = 3,
    sslV3_CLIENT = 4,
    sslV3_SERVER = 5,
    sslTLS_V1 = 6,
    sslTLS_V1_CLIENT = 7,
    sslTLS_V1_SERVER = 8,
    sslV23 = 9,
    sslV23_CLIENT = 10,
    sslV23_SERVER = 11,
    sslTLS_V1_1 = 12,
    sslTLS_V1_1_CLIENT = 13,
    sslTLS_V1_1_SERVER = 14,
    sslTLS_V1_2 = 15,
    sslTLS_V1_2_CLIENT = 16,
    sslTLS_V1_2_SERVER = 17,
    sslBestVer = 18,
    sslBestVer_CLIENT = 19,
    sslBestVer_SERVER = 20,
    sslTLS_V1_3 = 21, // TLS 1.3 only
};
static_assert(static_cast<int>(TSslVersionMethod::sslBestVer_SERVER) == 20);

// Ordinals are fixed; sslOpt_NO_TLSv1_3 was appended so that none moved.
enum class TSslOption : std::uint8_t {
    sslOpt_CIPHER_SERVER_PREFERENCE = 0,
    sslOpt_MICROSOFT_SESS_ID_BUG = 1,
    sslOpt_NETSCAPE_CHALLENGE_BUG = 2,
    sslOpt_NETSCAPE_REUSE_CIPHER_CHANGE_BUG = 3,
    sslOpt_SSLREF2_REUSE_CERT_TYPE_BUG = 4,
    sslOpt_MICROSOFT_BIG_SSLV3_BUFFER = 5,
    sslOpt_MSIE_SSLV2_RSA_PADDING = 6,
    sslOpt_SSLEAY_080_CLIENT_DH_BUG = 7,
    sslOpt_TLS_D5_BUG = 8,
    sslOpt_TLS_BLOCK_PADDING_BUG = 9,
    sslOpt_TLS_ROLLBACK_BUG = 10,
    sslOpt_DONT_INSERT_EMPTY_FRAGMENTS = 11,
    sslOpt_SINGLE_DH_USE = 12,
    sslOpt_EPHEMERAL_RSA = 13,
    sslOpt_NO_SSLv2 = 14,
    sslOpt_NO_SSLv3 = 15,
    sslOpt_NO_TLSv1 = 16,
    sslOpt_PKCS1_CHECK_1 = 17,
    sslOpt_PKCS1_CHECK_2 = 18,
    sslOpt_NETSCAPE_CA_DN_BUG = 19,
    sslOpt_NO_SESSION_RESUMPTION_ON_RENEGOTIATION = 20,
    sslOpt_NETSCAPE_DEMO_CIPHER_CHANGE_BUG = 21,
    sslOpt_ALLOW_UNSAFE_LEGACY_RENEGOTIATION = 22,
    sslOpt_NO_COMPRESSION = 23,
    sslOpt_TLSEXT_PADDING = 24,
    sslOpt_SAFARI_ECDHE_ECDSA_BUG = 25,
    sslOpt_CISCO_ANYCONNECT = 26,
    sslOpt_NO_TLSv1_1 = 27,
    sslOpt_NO_TLSv1_2 = 28,
    sslOpt_NO_TLSv1_3 = 29,
};
using TSslOptions = TIcsSet<TSslOption>;

enum class TSslVerifyPeerMode : std::uint8_t {
    SslVerifyMode_NONE = 0,
    SslVerifyMode_PEER = 1,
    SslVerifyMode_FAIL_IF_NO_PEER_CERT = 2,
    SslVerifyMode_CLIENT_ONCE = 3,
};
using TSslVerifyPeerModes = TIcsSet<TSslVerifyPeerMode>;

enum class TSslSessCacheMode : std::uint8_t {
    sslSESS_CACHE_CLIENT = 0,
    sslSESS_CACHE_SERVER = 1,
    sslSESS_CACHE_NO_AUTO_CLEAR = 2,
    sslSESS_CACHE_NO_INTERNAL_LOOKUP = 3,
    sslSESS_CACHE_NO_INTERNAL_STORE = 4,
};
using TSslSessCacheModes = TIcsSet<TSslSessCacheMode>;

enum class TSslVerifyFlag : std::uint8_t {
    sslX509_V_FLAG_CB_ISSUER_CHECK = 0,
    sslX509_V_FLAG_USE_CHECK_TIME = 1,
    sslX509_V_FLAG_CRL_CHECK = 2,
    sslX509_V_FLAG_CRL_CHECK_ALL = 3,
    sslX509_V_FLAG_IGNORE_CRITICAL = 4,
    sslX509_V_FLAG_X509_STRICT = 5,
    sslX509_V_FLAG_ALLOW_PROXY_CERTS = 6,
};
using TSslVerifyFlags = TIcsSet<TSslVerifyFlag>;

enum class TSslECDHMethod : std::uint8_t {
    sslECDHNone = 0,
    sslECDHAuto = 1,
    sslECDH_P256 = 2,
    sslECDH_P384 = 3,
    sslECDH_P521 = 4,
};

// What SslCertFile holds: a PEM certificate (chain), with its key there or in SslPrivKeyFile,
// or a PKCS#12 file with the certificate, its key and any chain, opened with SslPassPhrase.
enum class TSslCertType : std::uint8_t {
    sslCertPEM = 0,
    sslCertP12 = 1,
};
// "PEM" or "P12" (any case); false for another text.
bool SslCertTypeFromText(const std::string& text, TSslCertType* type);

// The highest protocol version a context offers; sslMaxVerDefault leaves it to the library
// (and to the version method).
enum class TSslMaxVersion : std::uint8_t {
    sslMaxVerDefault = 0,
    sslMaxVerTLS_V1 = 1,
    sslMaxVerTLS_V1_1 = 2,
    sslMaxVerTLS_V1_2 = 3,
    sslMaxVerTLS_V1_3 = 4,
};
// "default", "1.0" (or "1"), "1.1", "1.2", "1.3"; false for another text.
bool SslMaxVersionFromText(const std::string& text, TSslMaxVersion* version);

// A context exception's text on one line for a person: the message, then the reasons of the
// OpenSSL error queue that follows it ("Can't load private key file \"k\": bad decrypt").
std::string SslErrorOneLine(const std::string& message);

using TSslContextRemoveSession = std::function<void(TObject* sender, SSL_SESSION* sslSession)>;

// The OpenSSL 3 bit of each option member (0: the member has no effect on OpenSSL 3).
std::uint64_t SslOptionBit(TSslOption option);

class TSslContext : public TSslBaseComponent {
public:
    static constexpr const char* DefaultCipherList = "ALL:!ADH:RC4+RSA:+SSLv2:@STRENGTH";
    static constexpr int DefaultSessionCacheSize = 20480; // OpenSSL's own default
    static constexpr std::size_t MaxSessionIdContextLength = 32;

    explicit TSslContext(TComponent* owner = nullptr);
    ~TSslContext() override;

    // Builds SslCtx from the properties; on an existing SslCtx applies them again (all but
    // the protocol method). Raises on failure and leaves SslCtx none.
    void InitContext();
    // Removes the callbacks, frees SslCtx and gives the library reference back.
    void DeInitContext();
    SSL_CTX* SslCtx() const { return sslCtx_.get(); }

    void Lock() { lock_.Enter(); }
    void Unlock() { lock_.Leave(); }
    // A socket that uses this context registers, so that it learns of the context's end.
    void RegisterSocket(TComponent* socket);
    void UnregisterSocket(TComponent* socket);

    // The loaders; each needs SslCtx ("SSL context not initialized") and does nothing for an
    // empty name (LoadVerifyLocations with both empty loads the default trust store).
    void LoadVerifyLocations(const std::string& caFile, const std::string& caPath);
    void LoadCertChainFile(const std::string& fileName);
    void LoadPrivateKeyFile(const std::string& fileName);
    void LoadCrlFile(const std::string& fileName);
    void LoadCrlPath(const std::string& dir);
    void LoadDHParamFile(const std::string& fileName);
    // A PKCS#12 file: its certificate, key and chain become the context's own, opened with
    // SslPassPhrase.
    void LoadPkcs12File(const std::string& fileName);

    // Every CRL of a PEM file; none when the file holds no item.
    TX509CrlStackPtr LoadCrlStackFromInfoFile(const std::string& fileName);
    // Every certificate of a PEM file; none when the file holds no item.
    TX509StackPtr LoadCertStackFromInfoFile(const std::string& fileName);
    // A file BIO: "w+" for writing, "r" for reading.
    TBioPtr OpenFileBio(const std::string& fileName, bool write);

    // The exception a context callback could not let pass through OpenSSL (a failing
    // OnRemoveSession handler, a session callback without a socket), taken once.
    std::exception_ptr TakeCallbackException();
    void RaiseCallbackException();

    // Properties.
    std::string SslCertFile();
    void SetSslCertFile(const std::string& value);
    std::string SslPassPhrase();
    void SetSslPassPhrase(const std::string& value);
    std::string SslPrivKeyFile();
    void SetSslPrivKeyFile(const std::string& value);
    std::string SslCAFile();
    void SetSslCAFile(const std::string& value);
    std::string SslCAPath();
    void SetSslCAPath(const std::string& value);
    std::string SslCRLFile();
    void SetSslCRLFile(const std::string& value);
    std::string SslCRLPath();
    void SetSslCRLPath(const std::string& value);
    TSslCertType SslCertType();
    void SetSslCertType(TSslCertType value);
    std::string SslDHParamFile();
    void SetSslDHParamFile(const std::string& value);
    bool SslVerifyPeer();
    void SetSslVerifyPeer(bool value);
    int SslVerifyDepth();
    void SetSslVerifyDepth(int value);
    TSslVerifyFlags SslVerifyFlags();
    void SetSslVerifyFlags(TSslVerifyFlags value);
    TSslOptions SslOptions();
    void SetSslOptions(TSslOptions value);
    TSslVerifyPeerModes SslVerifyPeerModes();
    void SetSslVerifyPeerModes(TSslVerifyPeerModes value);
    TSslSessCacheModes SslSessionCacheModes();
    void SetSslSessionCacheModes(TSslSessCacheModes value);
    std::string SslCipherList();
    void SetSslCipherList(const std::string& value);
    // TLS 1.3 cipher suites ("TLS_AES_128_GCM_SHA256:..."), empty: the library's. The cipher
    // list above covers TLS 1.2 and below only.
    std::string SslCipherSuites();
    void SetSslCipherSuites(const std::string& value);
    // Key exchange groups in order of preference ("X25519:P-256"), empty: the library's.
    std::string SslGroups();
    void SetSslGroups(const std::string& value);
    // The highest version offered; it narrows the version method and the NO_TLS options
    // further, and InitContext refuses one below a version the method pins.
    TSslMaxVersion SslMaxVersion();
    void SetSslMaxVersion(TSslMaxVersion value);
    TSslVersionMethod SslVersionMethod();
    void SetSslVersionMethod(TSslVersionMethod value);
    TSslECDHMethod SslECDHMethod();
    void SetSslECDHMethod(TSslECDHMethod value);
    std::uint32_t SslSessionTimeout();
    void SetSslSessionTimeout(std::uint32_t value);
    int SslSessionCacheSize();
    void SetSslSessionCacheSize(int value);
    std::string SslDefaultSessionIDContext();
    void SetSslDefaultSessionIDContext(const std::string& value);

    // The integers derived from the set properties.
    std::uint64_t OptionsValue();
    long CacheModeValue();
    unsigned long VerifyFlagsValue();
    int VerifyModeValue();

    TSslContextRemoveSession OnRemoveSession;
    TNotifyEvent OnBeforeInit;

    // The OpenSSL callbacks the context installs.
    static int PasswordCallBack(char* buf, int size, int rwflag, void* userdata);
    static int PeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx);
    static void RemoveSessionCallback(SSL_CTX* ctx, SSL_SESSION* session);
    static int NewSessionCallback(SSL* ssl, SSL_SESSION* session);
    static SSL_SESSION* GetSessionCallback(SSL* ssl, const unsigned char* sessId, int idLen, int* copy);

private:
    TSslCtxPtr CreateSslCtx();
    void ApplyVerifyMode(TSslVerifyPeerModes modes);
    void ApplyMaxVersion();
    void ApplyOptionsAndSecurityLevel();
    // The client certificate and key from SslCertFile / SslPrivKeyFile (or a PKCS#12 file).
    void LoadCertificateAndKey();
    void FreeSslCtx();
    void StoreCallbackException(std::exception_ptr e);
    void RequireSslCtx();
    // The PEM items of a file; none when it holds no item.
    TX509InfoStackPtr ReadInfoFile(const std::string& fileName);

    TIcsCriticalSection lock_;
    TSslCtxPtr sslCtx_;
    int defaultSecurityLevel_ = 0; // the library's level for a new SSL_CTX, read at creation
    std::exception_ptr callbackException_;

    std::string sslCertFile_;
    std::string sslPassPhrase_;
    std::string sslPrivKeyFile_;
    std::string sslCAFile_;
    std::string sslCAPath_;
    std::string sslCRLFile_;
    std::string sslCRLPath_;
    std::string sslDHParamFile_;
    TSslCertType sslCertType_ = TSslCertType::sslCertPEM;
    std::string sslCipherSuites_;
    std::string sslGroups_;
    TSslMaxVersion sslMaxVersion_ = TSslMaxVersion::sslMaxVerDefault;
    int pinnedVersion_ = 0; // the version the method pins (lowest and highest), 0 for none
    bool sslVerifyPeer_ = true;
    int sslVerifyDepth_ = 9;
    TSslVerifyPeerModes sslVerifyPeerModes_;
    std::string sslCipherList_ = DefaultCipherList;
    TSslVersionMethod sslVersionMethod_ = TSslVersionMethod::sslBestVer;
    TSslECDHMethod sslECDHMethod_ = TSslECDHMethod::sslECDHNone;
    std::uint32_t sslSessionTimeout_ = 0;
    int sslSessionCacheSize_ = DefaultSessionCacheSize;
    std::string sslDefaultSessionIDContext_;

    std::uint64_t optionsValue_ = 0;
    long cacheModeValue_ = 0;
    unsigned long verifyFlagsValue_ = 0;
    int verifyModeValue_ = 0;
};

} // namespace lp
