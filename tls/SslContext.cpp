/*
 * Turns a set of TLS properties into a configured SSL_CTX and serves OpenSSL's callbacks for it.
 * Setters store values under lock_; InitContext creates the SSL_CTX and applies them in a fixed
 * order, while a few setters also act on a live context. Loaders bring in keys, certificates, CRLs
 * and DH parameters. The static callbacks find their target through user data or ex data and catch
 * the handlers' exceptions before they reach OpenSSL: these go to the socket, to the log, or into
 * callbackException_ for RaiseCallbackException. DeInitContext frees the SSL_CTX, then returns the
 * library reference.
 */
#include "tls/SslContext.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "tls/IcsLIBEAY.h"
#include "tls/IcsSSLEAY.h"
#include "tls/SslSocketCallbacks.h"

namespace lp {

namespace {

namespace fs = std::filesystem;

using Guard = std::lock_guard<TIcsCriticalSection>;

// The OpenSSL 3 bit of each TSslOption member, by ordinal. Members whose bit OpenSSL 3 no
// longer has are 0 there; their old numbers now mean other options and must never be sent.
constexpr std::uint64_t OptionBits[] = {
    SSL_OP_CIPHER_SERVER_PREFERENCE,
    SSL_OP_MICROSOFT_SESS_ID_BUG,
    SSL_OP_NETSCAPE_CHALLENGE_BUG,
    SSL_OP_NETSCAPE_REUSE_CIPHER_CHANGE_BUG,
    SSL_OP_SSLREF2_REUSE_CERT_TYPE_BUG,
    SSL_OP_MICROSOFT_BIG_SSLV3_BUFFER,
    SSL_OP_MSIE_SSLV2_RSA_PADDING,
    SSL_OP_SSLEAY_080_CLIENT_DH_BUG,
    SSL_OP_TLS_D5_BUG,
    SSL_OP_TLS_BLOCK_PADDING_BUG,
    SSL_OP_TLS_ROLLBACK_BUG,
    SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS,
    SSL_OP_SINGLE_DH_USE,
    SSL_OP_EPHEMERAL_RSA,
    SSL_OP_NO_SSLv2,
    SSL_OP_NO_SSLv3,
    SSL_OP_NO_TLSv1,
    SSL_OP_PKCS1_CHECK_1,
    SSL_OP_PKCS1_CHECK_2,
    SSL_OP_NETSCAPE_CA_DN_BUG,
    SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION,
    SSL_OP_NETSCAPE_DEMO_CIPHER_CHANGE_BUG,
    SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION,
    SSL_OP_NO_COMPRESSION,
    SSL_OP_TLSEXT_PADDING,
    SSL_OP_SAFARI_ECDHE_ECDSA_BUG,
    SSL_OP_CISCO_ANYCONNECT,
    SSL_OP_NO_TLSv1_1,
    SSL_OP_NO_TLSv1_2,
    SSL_OP_NO_TLSv1_3,
};
// Catches a table whose length no longer matches the enum, not one whose order is wrong: entry i
// must be the bit of the member with ordinal i, and sslOpt_NO_TLSv1_3 must stay the last member.
static_assert(std::size(OptionBits) == static_cast<std::size_t>(TSslOption::sslOpt_NO_TLSv1_3) + 1);

// These three tables have no length check. SetToValue and ValueToSet use the index as the enum
// ordinal, so a reordered or inserted member must be matched here. SSL_VERIFY_NONE is 0 and adds
// nothing to the value.
constexpr int VerifyModeBits[] = {SSL_VERIFY_NONE, SSL_VERIFY_PEER, SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                  SSL_VERIFY_CLIENT_ONCE};
constexpr long CacheModeBits[] = {SSL_SESS_CACHE_CLIENT, SSL_SESS_CACHE_SERVER, SSL_SESS_CACHE_NO_AUTO_CLEAR,
                                  SSL_SESS_CACHE_NO_INTERNAL_LOOKUP, SSL_SESS_CACHE_NO_INTERNAL_STORE};
constexpr unsigned long VerifyFlagBits[] = {X509_V_FLAG_CB_ISSUER_CHECK,  X509_V_FLAG_USE_CHECK_TIME,
                                            X509_V_FLAG_CRL_CHECK,        X509_V_FLAG_CRL_CHECK_ALL,
                                            X509_V_FLAG_IGNORE_CRITICAL,  X509_V_FLAG_X509_STRICT,
                                            X509_V_FLAG_ALLOW_PROXY_CERTS};

// The integer of a set: the OR of its members' bits.
template <class E, class V, std::size_t N> V SetToValue(TIcsSet<E> set, const V (&bits)[N]) {
    V value = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (set.Contains(static_cast<E>(i))) value |= bits[i];
    return value;
}

// The set of an integer: every member whose bit is non-zero and set.
template <class E, class V, std::size_t N> TIcsSet<E> ValueToSet(V value, const V (&bits)[N]) {
    TIcsSet<E> set;
    // The non-zero test matters: (value & 0) == 0 holds for any value, so without it each retired
    // option would be reported as set. Comparing with the whole pattern keeps an entry of several
    // bits from matching on one of them.
    for (std::size_t i = 0; i < N; ++i)
        if (bits[i] != 0 && (value & bits[i]) == bits[i]) set += static_cast<E>(i);
    return set;
}

enum class TMethodRole { Any, Client, Server };

struct TMethodInfo {
    TMethodRole role;
    int version; // pinned protocol version; 0 leaves the bounds open
};

constexpr int NoSsl2 = -2; // protocols OpenSSL 3 does not have
constexpr int NoSsl3 = -3;

// What each TSslVersionMethod stands for on OpenSSL 3, by ordinal.
constexpr TMethodInfo MethodInfos[] = {
    {TMethodRole::Any, NoSsl2},
    {TMethodRole::Client, NoSsl2},
    {TMethodRole::Server, NoSsl2},
    {TMethodRole::Any, NoSsl3},
    {TMethodRole::Client, NoSsl3},
    {TMethodRole::Server, NoSsl3},
    {TMethodRole::Any, TLS1_VERSION},
    {TMethodRole::Client, TLS1_VERSION},
    {TMethodRole::Server, TLS1_VERSION},
    {TMethodRole::Any, 0},
    {TMethodRole::Client, 0},
    {TMethodRole::Server, 0},
    {TMethodRole::Any, TLS1_1_VERSION},
    {TMethodRole::Client, TLS1_1_VERSION},
    {TMethodRole::Server, TLS1_1_VERSION},
    {TMethodRole::Any, TLS1_2_VERSION},
    {TMethodRole::Client, TLS1_2_VERSION},
    {TMethodRole::Server, TLS1_2_VERSION},
    {TMethodRole::Any, 0},
    {TMethodRole::Client, 0},
    {TMethodRole::Server, 0},
    {TMethodRole::Any, TLS1_3_VERSION},
};
static_assert(std::size(MethodInfos) == static_cast<std::size_t>(TSslVersionMethod::sslTLS_V1_3) + 1);

std::string Quoted(const std::string& name) {
    return "\"" + name + "\"";
}

bool FileExists(const std::string& name) {
    std::error_code ec;
    const fs::file_status st = fs::status(name, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool DirectoryExists(const std::string& name) {
    std::error_code ec;
    return fs::is_directory(name, ec);
}

int CurveNid(TSslECDHMethod method) {
    switch (method) {
    case TSslECDHMethod::sslECDH_P256:
        return NID_X9_62_prime256v1;
    case TSslECDHMethod::sslECDH_P384:
        return NID_secp384r1;
    case TSslECDHMethod::sslECDH_P521:
        return NID_secp521r1;
    default:
        return NID_undef;
    }
}

// The option that excludes a protocol version (0 for none).
std::uint64_t NoVersionOption(int version) {
    switch (version) {
    case TLS1_VERSION:
        return SSL_OP_NO_TLSv1;
    case TLS1_1_VERSION:
        return SSL_OP_NO_TLSv1_1;
    case TLS1_2_VERSION:
        return SSL_OP_NO_TLSv1_2;
    case TLS1_3_VERSION:
        return SSL_OP_NO_TLSv1_3;
    default:
        return 0;
    }
}

// An unlisted value, the default one included, gives 0, which SSL_CTX_set_max_proto_version takes
// as the highest version the library supports.
int MaxVersionNumber(TSslMaxVersion version) {
    switch (version) {
    case TSslMaxVersion::sslMaxVerTLS_V1:
        return TLS1_VERSION;
    case TSslMaxVersion::sslMaxVerTLS_V1_1:
        return TLS1_1_VERSION;
    case TSslMaxVersion::sslMaxVerTLS_V1_2:
        return TLS1_2_VERSION;
    case TSslMaxVersion::sslMaxVerTLS_V1_3:
        return TLS1_3_VERSION;
    default:
        return 0;
    }
}

std::string VersionText(int version) {
    switch (version) {
    case TLS1_VERSION:
        return "TLS 1.0";
    case TLS1_1_VERSION:
        return "TLS 1.1";
    case TLS1_2_VERSION:
        return "TLS 1.2";
    case TLS1_3_VERSION:
        return "TLS 1.3";
    default:
        return "version " + std::to_string(version);
    }
}

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The reason part of one line of the error queue's text: "error:1C800064:Provider
// routines::bad decrypt" gives "bad decrypt"; other lines stay as they are, and the line of
// an empty queue ("...:reason(0)") gives nothing.
std::string QueueLineReason(const std::string& line) {
    if (line.rfind("error:", 0) != 0) return line;
    std::size_t from = 0;
    // A queue line reads error:code:library:function:reason. The function may be empty, but its
    // colon is still there, so the reason starts after the fourth colon; colons inside the reason
    // survive. A line with fewer colons is not in that form and is returned whole.
    for (int colons = 0; colons < 4; ++colons) {
        const std::size_t at = line.find(':', from);
        if (at == std::string::npos) return line;
        from = at + 1;
    }
    if (line.compare(from, std::string::npos, "reason(0)") == 0) return {};
    return line.substr(from);
}

} // namespace

// The case of the text does not matter: "pem" and "Pem" both give sslCertPEM. On an unknown text
// *type is left as it was; type may be null when only the check is wanted.
bool SslCertTypeFromText(const std::string& text, TSslCertType* type) {
    const std::string name = Upper(text);
    TSslCertType t{};
    if (name == "PEM")
        t = TSslCertType::sslCertPEM;
    else if (name == "P12")
        t = TSslCertType::sslCertP12;
    else
        return false;
    if (type) *type = t;
    return true;
}

bool SslMaxVersionFromText(const std::string& text, TSslMaxVersion* version) {
    static const std::pair<const char*, TSslMaxVersion> table[] = {
        {"default", TSslMaxVersion::sslMaxVerDefault}, {"1", TSslMaxVersion::sslMaxVerTLS_V1},
        {"1.0", TSslMaxVersion::sslMaxVerTLS_V1},      {"1.1", TSslMaxVersion::sslMaxVerTLS_V1_1},
        {"1.2", TSslMaxVersion::sslMaxVerTLS_V1_2},    {"1.3", TSslMaxVersion::sslMaxVerTLS_V1_3},
    };
    for (const auto& [name, v] : table)
        if (text == name) {
            if (version) *version = v;
            return true;
        }
    return false;
}

// Folds a message of several lines into one: the first line that is not a queue entry becomes the
// head, and the reasons of the others follow, without repeats. The lines "Can't read it" and
// "error:0480006C:PEM routines::no start line" become "Can't read it: no start line". Without a
// head the reasons stand alone.
std::string SslErrorOneLine(const std::string& message) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= message.size()) {
        std::size_t end = message.find_first_of("\r\n", from);
        if (end == std::string::npos) end = message.size();
        if (end > from) lines.push_back(message.substr(from, end - from));
        from = end + 1;
    }
    std::string head;
    std::vector<std::string> reasons;
    for (const std::string& line : lines) {
        if (head.empty() && line.rfind("error:", 0) != 0) {
            head = line;
            continue;
        }
        std::string reason = QueueLineReason(line);
        if (!reason.empty() && std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
            reasons.push_back(std::move(reason));
    }
    std::string text = head;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0)
            text.append("; ");
        else if (!text.empty())
            text.append(": ");
        text.append(reasons[i]);
    }
    return text;
}

std::uint64_t SslOptionBit(TSslOption option) {
    const auto i = static_cast<std::size_t>(option);
    return i < std::size(OptionBits) ? OptionBits[i] : 0;
}

TSslContext::TSslContext(TComponent* owner) : TSslBaseComponent(owner) {
    SetSslVerifyPeerModes({TSslVerifyPeerMode::SslVerifyMode_PEER});
}

TSslContext::~TSslContext() {
    DeInitContext();
}

// ---- properties -------------------------------------------------------------------------------

std::string TSslContext::SslCertFile() {
    // Returned by value: the copy is made before the guard unlocks, so a setter on another thread
    // cannot change the string halfway through. The other getters work the same way.
    Guard g(lock_);
    return sslCertFile_;
}

// With a live SSL_CTX a new certificate file is loaded at once and a failure raises from the
// setter; otherwise the name waits for InitContext. An unchanged name loads nothing.
void TSslContext::SetSslCertFile(const std::string& value) {
    Guard g(lock_);
    if (value == sslCertFile_) return;
    sslCertFile_ = value;
    if (sslCtx_) LoadCertChainFile(sslCertFile_);
}

std::string TSslContext::SslPassPhrase() {
    Guard g(lock_);
    return sslPassPhrase_;
}

// Takes effect without a new InitContext, because PasswordCallBack asks for the phrase when
// OpenSSL needs it. On a live context set it before naming an encrypted key file.
void TSslContext::SetSslPassPhrase(const std::string& value) {
    Guard g(lock_);
    sslPassPhrase_ = value;
}

std::string TSslContext::SslPrivKeyFile() {
    Guard g(lock_);
    return sslPrivKeyFile_;
}

void TSslContext::SetSslPrivKeyFile(const std::string& value) {
    Guard g(lock_);
    if (value == sslPrivKeyFile_) return;
    sslPrivKeyFile_ = value;
    if (sslCtx_) LoadPrivateKeyFile(sslPrivKeyFile_);
}

std::string TSslContext::SslCAFile() {
    Guard g(lock_);
    return sslCAFile_;
}

// File and path go to OpenSSL together, so a change of either loads both again. When both end up
// empty, LoadVerifyLocations turns to the library's default locations.
void TSslContext::SetSslCAFile(const std::string& value) {
    Guard g(lock_);
    if (value == sslCAFile_) return;
    sslCAFile_ = value;
    if (sslCtx_) LoadVerifyLocations(sslCAFile_, sslCAPath_);
}

std::string TSslContext::SslCAPath() {
    Guard g(lock_);
    return sslCAPath_;
}

void TSslContext::SetSslCAPath(const std::string& value) {
    Guard g(lock_);
    if (value == sslCAPath_) return;
    sslCAPath_ = value;
    if (sslCtx_) LoadVerifyLocations(sslCAFile_, sslCAPath_);
}

std::string TSslContext::SslCRLFile() {
    Guard g(lock_);
    return sslCRLFile_;
}

// Only stored: unlike the CA setters this one does not touch a live SSL_CTX, and the file is read
// by the next InitContext.
void TSslContext::SetSslCRLFile(const std::string& value) {
    Guard g(lock_);
    sslCRLFile_ = value;
}

std::string TSslContext::SslCRLPath() {
    Guard g(lock_);
    return sslCRLPath_;
}

void TSslContext::SetSslCRLPath(const std::string& value) {
    Guard g(lock_);
    sslCRLPath_ = value;
}

TSslCertType TSslContext::SslCertType() {
    Guard g(lock_);
    return sslCertType_;
}

void TSslContext::SetSslCertType(TSslCertType value) {
    Guard g(lock_);
    sslCertType_ = value;
}

std::string TSslContext::SslCipherSuites() {
    Guard g(lock_);
    return sslCipherSuites_;
}

void TSslContext::SetSslCipherSuites(const std::string& value) {
    Guard g(lock_);
    sslCipherSuites_ = value;
}

std::string TSslContext::SslGroups() {
    Guard g(lock_);
    return sslGroups_;
}

void TSslContext::SetSslGroups(const std::string& value) {
    Guard g(lock_);
    sslGroups_ = value;
}

TSslMaxVersion TSslContext::SslMaxVersion() {
    Guard g(lock_);
    return sslMaxVersion_;
}

void TSslContext::SetSslMaxVersion(TSslMaxVersion value) {
    Guard g(lock_);
    sslMaxVersion_ = value;
}

std::string TSslContext::SslDHParamFile() {
    Guard g(lock_);
    return sslDHParamFile_;
}

void TSslContext::SetSslDHParamFile(const std::string& value) {
    Guard g(lock_);
    sslDHParamFile_ = value;
}

bool TSslContext::SslVerifyPeer() {
    Guard g(lock_);
    return sslVerifyPeer_;
}

void TSslContext::SetSslVerifyPeer(bool value) {
    Guard g(lock_);
    if (value == sslVerifyPeer_) return;
    sslVerifyPeer_ = value;
    ApplyVerifyMode(sslVerifyPeerModes_);
}

int TSslContext::SslVerifyDepth() {
    Guard g(lock_);
    return sslVerifyDepth_;
}

void TSslContext::SetSslVerifyDepth(int value) {
    Guard g(lock_);
    sslVerifyDepth_ = value;
}

TSslVerifyFlags TSslContext::SslVerifyFlags() {
    Guard g(lock_);
    // The set is rebuilt from the stored integer, so a flag whose constant is 0 in OpenSSL 3, such
    // as X509_V_FLAG_CB_ISSUER_CHECK, does not come back after being set.
    return ValueToSet<TSslVerifyFlag>(verifyFlagsValue_, VerifyFlagBits);
}

void TSslContext::SetSslVerifyFlags(TSslVerifyFlags value) {
    Guard g(lock_);
    verifyFlagsValue_ = SetToValue(value, VerifyFlagBits);
}

TSslOptions TSslContext::SslOptions() {
    Guard g(lock_);
    return ValueToSet<TSslOption>(optionsValue_, OptionBits);
}

// Stored for the next InitContext. Options that OpenSSL 3 retired have the bit 0 and vanish here,
// so SslOptions can return fewer members than were set.
void TSslContext::SetSslOptions(TSslOptions value) {
    Guard g(lock_);
    optionsValue_ = SetToValue(value, OptionBits);
}

TSslVerifyPeerModes TSslContext::SslVerifyPeerModes() {
    Guard g(lock_);
    return ValueToSet<TSslVerifyPeerMode>(verifyModeValue_, VerifyModeBits);
}

void TSslContext::SetSslVerifyPeerModes(TSslVerifyPeerModes value) {
    ApplyVerifyMode(value);
}

TSslSessCacheModes TSslContext::SslSessionCacheModes() {
    Guard g(lock_);
    return ValueToSet<TSslSessCacheMode>(cacheModeValue_, CacheModeBits);
}

void TSslContext::SetSslSessionCacheModes(TSslSessCacheModes value) {
    Guard g(lock_);
    cacheModeValue_ = SetToValue(value, CacheModeBits);
}

std::string TSslContext::SslCipherList() {
    Guard g(lock_);
    return sslCipherList_;
}

void TSslContext::SetSslCipherList(const std::string& value) {
    Guard g(lock_);
    if (value != sslCipherList_) sslCipherList_ = value;
}

TSslVersionMethod TSslContext::SslVersionMethod() {
    Guard g(lock_);
    return sslVersionMethod_;
}

// Within InitContext the method is read just when the SSL_CTX is created, so on a live context a
// change waits until DeInitContext has freed the old one.
void TSslContext::SetSslVersionMethod(TSslVersionMethod value) {
    Guard g(lock_);
    sslVersionMethod_ = value;
}

TSslECDHMethod TSslContext::SslECDHMethod() {
    Guard g(lock_);
    return sslECDHMethod_;
}

void TSslContext::SetSslECDHMethod(TSslECDHMethod value) {
    Guard g(lock_);
    // Libraries before 1.0.2 had no automatic curve selection; P-256 stood in for it.
    if (value == TSslECDHMethod::sslECDHAuto && LibeayVersionNumber() < 0x1000200F)
        value = TSslECDHMethod::sslECDH_P256;
    sslECDHMethod_ = value;
}

std::uint32_t TSslContext::SslSessionTimeout() {
    Guard g(lock_);
    return sslSessionTimeout_;
}

void TSslContext::SetSslSessionTimeout(std::uint32_t value) {
    Guard g(lock_);
    sslSessionTimeout_ = value;
}

int TSslContext::SslSessionCacheSize() {
    Guard g(lock_);
    return sslSessionCacheSize_;
}

void TSslContext::SetSslSessionCacheSize(int value) {
    Guard g(lock_);
    sslSessionCacheSize_ = value;
}

std::string TSslContext::SslDefaultSessionIDContext() {
    Guard g(lock_);
    return sslDefaultSessionIDContext_;
}

void TSslContext::SetSslDefaultSessionIDContext(const std::string& value) {
    Guard g(lock_);
    // OpenSSL refuses session id contexts longer than 32 bytes.
    const std::string cut = value.substr(0, MaxSessionIdContextLength);
    if (cut != sslDefaultSessionIDContext_) sslDefaultSessionIDContext_ = cut;
    // A live SSL_CTX gets the cut value at once; an empty one is passed as null with length 0 and
    // clears the id context.
    if (sslCtx_) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(sslDefaultSessionIDContext_.data());
        SSL_CTX_set_session_id_context(sslCtx_.get(), sslDefaultSessionIDContext_.empty() ? nullptr : bytes,
                                       static_cast<unsigned>(sslDefaultSessionIDContext_.size()));
    }
}

std::uint64_t TSslContext::OptionsValue() {
    Guard g(lock_);
    return optionsValue_;
}

long TSslContext::CacheModeValue() {
    Guard g(lock_);
    return cacheModeValue_;
}

unsigned long TSslContext::VerifyFlagsValue() {
    Guard g(lock_);
    return verifyFlagsValue_;
}

int TSslContext::VerifyModeValue() {
    Guard g(lock_);
    return verifyModeValue_;
}

// ---- life of the SSL_CTX ----------------------------------------------------------------------

void TSslContext::RegisterSocket(TComponent* socket) {
    Guard g(lock_);
    FreeNotification(socket);
}

void TSslContext::UnregisterSocket(TComponent* socket) {
    Guard g(lock_);
    RemoveFreeNotification(socket);
}

// Builds the SSL_CTX for the chosen version method; the caller holds lock_. It also sets
// pinnedVersion_, which ApplyMaxVersion reads, and defaultSecurityLevel_, which
// ApplyOptionsAndSecurityLevel restores. Null comes back when SSL_CTX_new fails; other failures
// raise, and the local handle then frees the SSL_CTX.
TSslCtxPtr TSslContext::CreateSslCtx() {
    const auto index = static_cast<std::size_t>(sslVersionMethod_);
    if (index >= std::size(MethodInfos)) throw ESslContextException("Unknown SslVersionMethod");
    const TMethodInfo info = MethodInfos[index];
    if (info.version == NoSsl2)
        throw ESslContextException("SSLv2 is not supported by this OpenSSL library (" + LibeayFileName() +
                                   ")");
    if (info.version == NoSsl3)
        throw ESslContextException("SSLv3 is not supported by this OpenSSL library (" + LibeayFileName() +
                                   ")");
    const SSL_METHOD* method = info.role == TMethodRole::Client   ? TLS_client_method()
                               : info.role == TMethodRole::Server ? TLS_server_method()
                                                                  : TLS_method();
    TSslCtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) return ctx;
    pinnedVersion_ = info.version;
    // A pinned version is both the lowest and the highest the context allows.
    if (info.version != 0 && (SSL_CTX_set_min_proto_version(ctx.get(), info.version) != 1 ||
                              SSL_CTX_set_max_proto_version(ctx.get(), info.version) != 1))
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true, "Error setting protocol version");
    // Read before anything lowers it, so a later InitContext on the same SSL_CTX can go back from
    // level 0 to the library's own default.
    defaultSecurityLevel_ = SSL_CTX_get_security_level(ctx.get());
    return ctx;
}

// Creates the SSL_CTX if there is none and applies the stored properties; a second call applies
// them to the same SSL_CTX. If an apply step fails the SSL_CTX is freed, so no half-configured
// context is left for reuse, and the exception goes on. The library reference stays held until
// DeInitContext.
void TSslContext::InitContext() {
    // Before lock_ is taken: LoadSsl holds the process-wide library lock, and waiting for that
    // lock while holding lock_ could deadlock with a thread that takes them in the other order.
    InitializeSsl();
    Guard g(lock_);
    if (CheckLogOptions(TLogOption::loSslInfo))
        DebugLog(TLogOption::loSslInfo,
                 std::string("InitCtx> OpenSSL version: ") + OpenSSL_version(OPENSSL_VERSION));
    if (!sslCtx_) {
        sslCtx_ = CreateSslCtx();
        if (!sslCtx_) throw ESslContextException("Failed to initialize context");
    }
    try {
        // The handler runs with lock_ held and before the properties below are read, so what it
        // sets is still applied. The SSL_CTX exists already: the version method is settled, and
        // setters that act on a live context do so at once.
        if (OnBeforeInit) OnBeforeInit(this);
        SSL_CTX* ctx = sslCtx_.get();

        // Must come before the key is loaded, because reading an encrypted PEM key calls it; with
        // no callback OpenSSL would ask for the phrase on the terminal. The user data is this
        // object, which is why FreeSslCtx clears both.
        SSL_CTX_set_default_passwd_cb(ctx, &TSslContext::PasswordCallBack);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

        LoadCertificateAndKey();
        LoadVerifyLocations(sslCAFile_, sslCAPath_);
        LoadCrlFile(sslCRLFile_);
        LoadCrlPath(sslCRLPath_);
        LoadDHParamFile(sslDHParamFile_);

        // ECDHE is always on in OpenSSL 3 and picks its group itself, which is what automatic
        // selection asked for; a named curve limits the groups to that one.
        const int nid = CurveNid(sslECDHMethod_);
        if (nid != NID_undef) {
            // The group object only proves that the library knows the curve; the handle frees it,
            // and the groups call below needs just the NID.
            TEcGroupPtr group(EC_GROUP_new_by_curve_name(nid));
            if (!group)
                RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                      "Error getting elliptic curve key");
            int groups[1] = {nid};
            if (SSL_CTX_set1_groups(ctx, groups, 1) != 1)
                RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                      "Error setting elliptic curve key");
        }

        // Named groups replace what a single ECDH curve asked for.
        if (!sslGroups_.empty() && SSL_CTX_set1_groups_list(ctx, sslGroups_.c_str()) != 1)
            RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                  "Error setting groups " + Quoted(sslGroups_));

        X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), verifyFlagsValue_);

        ApplyVerifyMode(sslVerifyPeerModes_);

        // The order counts: the highest version and the options decide the security level, and the
        // level decides below whether the cipher list is extended.
        ApplyMaxVersion();
        ApplyOptionsAndSecurityLevel();

        if (sslCipherList_.empty()) throw ESslContextException("Cipher list empty");
        // Extended as a copy, so the property keeps the caller's text: "HIGH" becomes
        // "HIGH:!aNULL" at level 0. The "!" removes those suites for good, whatever the list says
        // before it.
        std::string cipherList = sslCipherList_;
        // Security level 0 (kept for old protocol versions) also lets the anonymous ECDH
        // suites in, which "!ADH" does not name: they would skip the peer's authentication.
        if (SSL_CTX_get_security_level(ctx) == 0) cipherList += ":!aNULL";
        // This covers TLS 1.2 and below; TLS 1.3 suites are a separate list in OpenSSL and keep
        // the library's default when sslCipherSuites_ is empty.
        if (SSL_CTX_set_cipher_list(ctx, cipherList.c_str()) != 1)
            RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true, "Error loading cipher list");
        // OpenSSL refuses a list only when none of its names is a TLS 1.3 suite it knows.
        if (!sslCipherSuites_.empty() && SSL_CTX_set_ciphersuites(ctx, sslCipherSuites_.c_str()) != 1)
            RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                  "Error loading TLS 1.3 cipher suites " + Quoted(sslCipherSuites_));

        SSL_CTX_set_session_cache_mode(ctx, cacheModeValue_);

        const TSslSessCacheModes cacheModes = ValueToSet<TSslSessCacheMode>(cacheModeValue_, CacheModeBits);
        if (!cacheModes.Contains(TSslSessCacheMode::sslSESS_CACHE_NO_INTERNAL_STORE)) {
            // Session callbacks get no user data and find this object through slot 0 of the
            // SSL_CTX. With NO_INTERNAL_STORE OpenSSL stores no sessions itself, so the slot is
            // not filled here; the callbacks therefore check for null.
            if (SSL_CTX_set_ex_data(ctx, 0, this) != 1)
                RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                      "SSL_CTX_set_ex_data failed");
            SSL_CTX_sess_set_remove_cb(ctx, &TSslContext::RemoveSessionCallback);
            if (sslSessionCacheSize_ != DefaultSessionCacheSize)
                SSL_CTX_sess_set_cache_size(ctx, sslSessionCacheSize_);
        }

        if (cacheModes.Contains(TSslSessCacheMode::sslSESS_CACHE_SERVER)) {
            if (sslSessionTimeout_ > 0) SSL_CTX_set_timeout(ctx, static_cast<long>(sslSessionTimeout_));
            SSL_CTX_sess_set_new_cb(ctx, &TSslContext::NewSessionCallback);
            SSL_CTX_sess_set_get_cb(ctx, &TSslContext::GetSessionCallback);
            if (!sslDefaultSessionIDContext_.empty() &&
                SSL_CTX_set_session_id_context(
                    ctx, reinterpret_cast<const unsigned char*>(sslDefaultSessionIDContext_.data()),
                    static_cast<unsigned>(sslDefaultSessionIDContext_.size())) != 1)
                RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                      "ssl_ctx_set_session_id_context failed");
        }
    } catch (...) {
        FreeSslCtx();
        throw;
    }
}

// Sets the upper protocol bound, or checks it against a pinned version. Pinned TLS 1.2 (0x0303)
// with 1.1 (0x0302) asked for raises; with 1.3 asked for it stays at 1.2. Without a pin, the
// default gives 0, which also lifts a bound left by an earlier InitContext.
void TSslContext::ApplyMaxVersion() {
    SSL_CTX* ctx = sslCtx_.get();
    const int wanted = MaxVersionNumber(sslMaxVersion_);
    if (pinnedVersion_ != 0) {
        // The method's single version is the highest already; a lower highest leaves none.
        if (wanted != 0 && wanted < pinnedVersion_)
            throw ESslContextException("The highest TLS version asked for (" + VersionText(wanted) +
                                       ") is below the version method's " + VersionText(pinnedVersion_));
        return;
    }
    if (SSL_CTX_set_max_proto_version(ctx, wanted) != 1)
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true, "Error setting protocol version");
}

// Needs the protocol bounds already set: it finds the highest version still enabled and picks the
// security level from it. SSL_CTX_set_options only adds bits, so options already on in the SSL_CTX
// stay on.
void TSslContext::ApplyOptionsAndSecurityLevel() {
    SSL_CTX* ctx = sslCtx_.get();
    // Session tickets are always off.
    SSL_CTX_set_options(ctx, optionsValue_ | SSL_OP_NO_TICKET);

    // OpenSSL 3 refuses TLS 1.0 and 1.1 at its default security level. When the highest
    // version this context allows is below TLS 1.2, level 0 lets it really be tested.
    int highest = SSL_CTX_get_max_proto_version(ctx);
    if (highest == 0) highest = TLS1_3_VERSION;
    int lowest = SSL_CTX_get_min_proto_version(ctx);
    if (lowest == 0) lowest = TLS1_VERSION;
    const std::uint64_t options = SSL_CTX_get_options(ctx);
    // The protocol numbers are consecutive, 0x0301 to 0x0304, so subtracting 1 steps to the next
    // older version. With NO_TLSv1_3 and NO_TLSv1_2 set the walk goes 0x0304, 0x0303, 0x0302 and
    // stops at TLS 1.1, so level 0 is chosen.
    while (highest >= lowest && (options & NoVersionOption(highest)) != 0)
        --highest;
    // With all versions excluded highest falls below lowest; that is no reason to lower the level,
    // so the default stays.
    const bool oldOnly = highest >= lowest && highest < TLS1_2_VERSION;
    SSL_CTX_set_security_level(ctx, oldOnly ? 0 : defaultSecurityLevel_);
}

// Records the modes and brings a live SSL_CTX into line; without one, InitContext calls it again
// later. It locks lock_ although some callers already hold it, so lock_ has to be re-entrant.
void TSslContext::ApplyVerifyMode(TSslVerifyPeerModes modes) {
    Guard g(lock_);
    if (!(modes == sslVerifyPeerModes_)) {
        verifyModeValue_ = SetToValue(modes, VerifyModeBits);
        sslVerifyPeerModes_ = modes;
    }
    SSL_CTX* ctx = sslCtx_.get();
    if (!ctx) return;
    if (sslVerifyPeer_) {
        if (SSL_CTX_get_verify_mode(ctx) != verifyModeValue_) {
            SSL_CTX_set_verify(ctx, verifyModeValue_, &TSslContext::PeerVerifyCallback);
            SSL_CTX_set_verify_depth(ctx, sslVerifyDepth_);
        }
    } else {
        // The callback goes too: with SSL_VERIFY_NONE a client still examines the server's
        // certificate and would go on calling a callback that is set.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_verify_depth(ctx, 0);
    }
}

// The caller holds lock_. A connection has its own reference on the SSL_CTX, which can thus
// outlive this object: the callbacks and the pointers to this are cleared first, or a later
// session removal would call into a destroyed object. reset then drops this object's reference
// only.
void TSslContext::FreeSslCtx() {
    SSL_CTX* ctx = sslCtx_.get();
    if (!ctx) return;
    SSL_CTX_set_ex_data(ctx, 0, nullptr);
    SSL_CTX_sess_set_remove_cb(ctx, nullptr);
    SSL_CTX_sess_set_new_cb(ctx, nullptr);
    SSL_CTX_sess_set_get_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    sslCtx_.reset();
}

// FinalizeSsl runs after lock_ is released, as InitializeSsl runs before it is taken, and after
// the SSL_CTX is freed, because giving back the last library reference triggers the clean-up. A
// second call finds nothing to free.
void TSslContext::DeInitContext() {
    {
        Guard g(lock_);
        FreeSslCtx();
    }
    FinalizeSsl();
}

// ---- loaders ----------------------------------------------------------------------------------

void TSslContext::RequireSslCtx() {
    if (!sslCtx_) throw ESslContextException("SSL context not initialized");
}

// Chooses the CAs that peers are checked against. If either name is given, OpenSSL gets null for
// an empty one; if both are empty, the library's default locations are used. The existence checks
// come first, so a mistyped name is reported as such.
void TSslContext::LoadVerifyLocations(const std::string& caFile, const std::string& caPath) {
    Guard g(lock_);
    RequireSslCtx();
    if (!caFile.empty() && !FileExists(caFile))
        throw ESslContextException("File not found " + Quoted(caFile));
    if (!caPath.empty() && !DirectoryExists(caPath))
        throw ESslContextException("Directory not found " + Quoted(caPath));
    if (!caFile.empty() || !caPath.empty()) {
        if (SSL_CTX_load_verify_locations(sslCtx_.get(), caFile.empty() ? nullptr : caFile.c_str(),
                                          caPath.empty() ? nullptr : caPath.c_str()) == 0)
            RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                  "Can't read CA File " + Quoted(caFile) + " or CA Path " + Quoted(caPath));
    } else if (SSL_CTX_set_default_verify_paths(sslCtx_.get()) != 1) {
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                              "Error loading default CA file and/or directory");
    }
}

void TSslContext::LoadCertChainFile(const std::string& fileName) {
    Guard g(lock_);
    RequireSslCtx();
    if (fileName.empty()) return;
    if (!FileExists(fileName)) throw ESslContextException("File not found " + Quoted(fileName));
    if (SSL_CTX_use_certificate_chain_file(sslCtx_.get(), fileName.c_str()) == 0) {
        if (CheckLogOptions(TLogOption::loSslErr)) DebugLog(TLogOption::loSslErr, LastOpenSslErrMsg(true));
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                              "Can't read certificate file " + Quoted(fileName));
    }
}

void TSslContext::LoadPrivateKeyFile(const std::string& fileName) {
    Guard g(lock_);
    RequireSslCtx();
    if (fileName.empty()) return;
    if (!FileExists(fileName)) throw ESslContextException("File not found " + Quoted(fileName));
    if (SSL_CTX_use_PrivateKey_file(sslCtx_.get(), fileName.c_str(), SSL_FILETYPE_PEM) == 0) {
        if (CheckLogOptions(TLogOption::loSslInfo)) DebugLog(TLogOption::loSslInfo, LastOpenSslErrMsg(true));
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                              "Can't load private key file " + Quoted(fileName));
    }
}

// Handles three cases: a PKCS#12 file, a PEM certificate with its key in the same file, and a PEM
// certificate with a separate key file. A key file without a certificate is loaded but not
// compared with anything.
void TSslContext::LoadCertificateAndKey() {
    if (sslCertType_ == TSslCertType::sslCertP12) {
        // The file holds the key: a key file has nothing to add.
        LoadPkcs12File(sslCertFile_);
        return;
    }
    LoadPrivateKeyFile(sslPrivKeyFile_);
    LoadCertChainFile(sslCertFile_);
    if (sslCertFile_.empty()) return;
    SSL_CTX* ctx = sslCtx_.get();
    if (sslPrivKeyFile_.empty()) {
        // Without a key file the key is looked for in the certificate file.
        if (SSL_CTX_use_PrivateKey_file(ctx, sslCertFile_.c_str(), SSL_FILETYPE_PEM) != 1)
            RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                                  "No private key in certificate file " + Quoted(sslCertFile_) +
                                      " and no key file given");
        return;
    }
    // A key loaded before a certificate it does not belong to is dropped by OpenSSL without a
    // word; the connection would then go without a certificate.
    if (!SSL_CTX_get0_privatekey(ctx) || SSL_CTX_check_private_key(ctx) != 1) {
        // Entries left by the failed comparison would otherwise turn up in the text of a later,
        // unrelated OpenSSL error on this thread.
        ERR_clear_error();
        throw ESslContextException("Private key file " + Quoted(sslPrivKeyFile_) +
                                   " does not belong to certificate file " + Quoted(sslCertFile_));
    }
}

// Loads key, certificate and issuer chain from one file, opened with sslPassPhrase_ directly, not
// through PasswordCallBack. An empty file name does nothing; a file lacking either a certificate
// or a key is refused.
void TSslContext::LoadPkcs12File(const std::string& fileName) {
    Guard g(lock_);
    RequireSslCtx();
    if (fileName.empty()) return;
    if (!FileExists(fileName)) throw ESslContextException("File not found " + Quoted(fileName));
    TBioPtr bio = OpenFileBio(fileName, false);
    TPkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12)
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                              "Can't read PKCS#12 file " + Quoted(fileName));
    EVP_PKEY* keyOut = nullptr;
    X509* certOut = nullptr;
    STACK_OF(X509)* caOut = nullptr;
    const int parsed = PKCS12_parse(p12.get(), sslPassPhrase_.c_str(), &keyOut, &certOut, &caOut);
    // The outputs get their owners before the result is examined, so whatever was produced is
    // freed on each way out.
    TEvpPkeyPtr key(keyOut);
    TX509Ptr cert(certOut);
    TX509StackPtr chain(caOut);
    if (parsed != 1) {
        // Peeked, not taken: the entry must still be in the queue when RaiseLastOpenSslError
        // builds its text. The MAC check is what fails when the phrase does not fit.
        const unsigned long e = ERR_peek_error();
        const bool wrongPass =
            ERR_GET_LIB(e) == ERR_LIB_PKCS12 && ERR_GET_REASON(e) == PKCS12_R_MAC_VERIFY_FAILURE;
        RaiseLastOpenSslError(
            ExceptionClassOf<ESslContextException>, true,
            (wrongPass ? "Wrong pass phrase for PKCS#12 file " : "Can't read PKCS#12 file ") +
                Quoted(fileName));
    }
    if (!cert) throw ESslContextException("No certificate in PKCS#12 file " + Quoted(fileName));
    if (!key) throw ESslContextException("No private key in PKCS#12 file " + Quoted(fileName));
    SSL_CTX* ctx = sslCtx_.get();
    // The context takes its own references, so the handles still free theirs. The old chain is
    // cleared before issuers are added, or a second file would append to the first one's chain.
    // The first failing step skips the rest.
    bool ok = SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
    for (int i = 0; ok && chain && i < sk_X509_num(chain.get()); ++i)
        ok = SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain.get(), i)) == 1;
    if (!ok)
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                              "Can't use the certificate of PKCS#12 file " + Quoted(fileName));
}

// Unlike in the loaders, an empty name raises here. Mode "w+" creates the file or empties an
// existing one, so write must be false when the content is to be read. The result is not null.
TBioPtr TSslContext::OpenFileBio(const std::string& fileName, bool write) {
    if (fileName.empty()) throw ESslContextException("File name not specified");
    if (!write && !FileExists(fileName)) throw ESslContextException("File not found " + Quoted(fileName));
    // Reading needs no write access: certificate, CRL and DH files are often read-only.
    TBioPtr bio(BIO_new_file(fileName.c_str(), write ? "w+" : "r"));
    if (!bio)
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, false,
                              "Error on opening file " + Quoted(fileName));
    return bio;
}

// Null means the file was read but gave no items; PEM data that cannot be parsed raises instead.
// Callers must test the handle before they count items.
TX509InfoStackPtr TSslContext::ReadInfoFile(const std::string& fileName) {
    TBioPtr bio = OpenFileBio(fileName, false);
    TX509InfoStackPtr items(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!items) throw ESslContextException("Error reading info file " + Quoted(fileName));
    if (sk_X509_INFO_num(items.get()) == 0) items.reset();
    return items;
}

// Copies just the CRLs out of a PEM file that may mix certificates, keys and CRLs. Null when the
// file has no items, an empty stack when it has items but no CRL: LoadCrlFile refuses both.
TX509CrlStackPtr TSslContext::LoadCrlStackFromInfoFile(const std::string& fileName) {
    TX509InfoStackPtr items = ReadInfoFile(fileName);
    if (!items) return nullptr;
    TX509CrlStackPtr stack(sk_X509_CRL_new_null());
    if (!stack) throw ESslContextException("Error creating Stack");
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items.get(), i);
        if (!item->crl) continue;
        // A copy is needed because items frees its own CRLs on return. The handle lets go only
        // after the push worked; otherwise it frees the copy, and that CRL is left out.
        TX509CrlPtr copy(X509_CRL_dup(item->crl));
        if (copy && sk_X509_CRL_push(stack.get(), copy.get()) > 0)
            static_cast<void>(copy.release()); // the stack owns it now
    }
    return stack;
}

TX509StackPtr TSslContext::LoadCertStackFromInfoFile(const std::string& fileName) {
    TX509InfoStackPtr items = ReadInfoFile(fileName);
    if (!items) return nullptr;
    TX509StackPtr stack(sk_X509_new_null());
    if (!stack) throw ESslContextException("Error creating Stack");
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items.get(), i);
        if (!item->x509) continue;
        // Duplicated for the same reason as the CRLs above: the item's certificate is freed
        // together with items.
        TX509Ptr copy(X509_dup(item->x509));
        if (copy && sk_X509_push(stack.get(), copy.get()) > 0)
            static_cast<void>(copy.release()); // the stack owns it now
    }
    return stack;
}

void TSslContext::LoadCrlFile(const std::string& fileName) {
    Guard g(lock_);
    RequireSslCtx();
    if (fileName.empty()) return;
    if (!FileExists(fileName)) throw ESslContextException("CRL file not found " + Quoted(fileName));
    TX509CrlStackPtr crls = LoadCrlStackFromInfoFile(fileName);
    if (!crls || sk_X509_CRL_num(crls.get()) == 0)
        throw ESslContextException("Error on reading CRL file " + Quoted(fileName));
    X509_STORE* store = SSL_CTX_get_cert_store(sslCtx_.get());
    if (!store) throw ESslContextException("Error on opening store");
    while (sk_X509_CRL_num(crls.get()) > 0) {
        // Taking the first element out passes its ownership to crl. X509_STORE_add_crl takes its
        // own reference, so the handle frees this one each time round. A CRL the store refuses is
        // at most logged, and the rest are still added.
        TX509CrlPtr crl(sk_X509_CRL_delete(crls.get(), 0));
        if (X509_STORE_add_crl(store, crl.get()) != 1 && CheckLogOptions(TLogOption::loSslErr))
            DebugLog(TLogOption::loSslErr, LastOpenSslErrMsg(true));
    }
}

// Loads each non-directory entry of dir as a CRL file, without descending. LoadCrlFile raises for
// a file with no CRL in it, so one stray file, a readme for example, makes the whole call fail.
void TSslContext::LoadCrlPath(const std::string& dir) {
    Guard g(lock_);
    RequireSslCtx();
    if (dir.empty()) return;
    if (!DirectoryExists(dir)) throw ESslContextException("CRL directory not found " + Quoted(dir));
    std::vector<std::string> files;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        if (!entry.is_directory(ec2)) files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting fixes the load order, and so which file an error
    // names first.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files)
        LoadCrlFile(f);
}

void TSslContext::LoadDHParamFile(const std::string& fileName) {
    Guard g(lock_);
    RequireSslCtx();
    if (fileName.empty()) return;
    if (!FileExists(fileName)) throw ESslContextException("File not found " + Quoted(fileName));
    TBioPtr bio = OpenFileBio(fileName, false);
    TEvpPkeyPtr dh(PEM_read_bio_Parameters(bio.get(), nullptr));
    // PEM_read_bio_Parameters also reads EC or DSA parameters; those are dropped here and reported
    // like an unreadable file. That case raises EX509Exception, a refusal by the context
    // ESslContextException.
    if (dh && !EVP_PKEY_is_a(dh.get(), "DH") && !EVP_PKEY_is_a(dh.get(), "DHX")) dh.reset();
    if (!dh)
        RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true,
                              "Error reading DHparam file " + Quoted(fileName));
    // The context takes the parameters over when it accepts them.
    if (SSL_CTX_set0_tmp_dh_pkey(sslCtx_.get(), dh.get()) != 1) {
        if (CheckLogOptions(TLogOption::loSslInfo)) DebugLog(TLogOption::loSslInfo, LastOpenSslErrMsg(true));
        RaiseLastOpenSslError(ExceptionClassOf<ESslContextException>, true,
                              "Can't load DHParam file " + Quoted(fileName));
    }
    // Released only after success: on failure the handle still owns the parameters and frees them.
    // Without release both the handle and the SSL_CTX would free them.
    static_cast<void>(dh.release());
}

// ---- callbacks --------------------------------------------------------------------------------

void TSslContext::StoreCallbackException(std::exception_ptr e) {
    Guard g(lock_);
    // The first exception is kept and later ones are dropped until TakeCallbackException has
    // emptied the slot.
    if (!callbackException_) callbackException_ = std::move(e);
}

std::exception_ptr TSslContext::TakeCallbackException() {
    Guard g(lock_);
    std::exception_ptr e = callbackException_;
    callbackException_ = nullptr;
    return e;
}

// To be called once OpenSSL has returned, when throwing is possible again; does nothing when no
// exception is stored.
void TSslContext::RaiseCallbackException() {
    if (std::exception_ptr e = TakeCallbackException()) std::rethrow_exception(e);
}

// Writes the pass phrase and a terminating zero to buf and returns the length without the zero. An
// 8-character phrase needs a size of at least 9; one that does not fit is not cut short but
// answered with 0, as is an empty one. userdata is the pointer InitContext registered.
int TSslContext::PasswordCallBack(char* buf, int size, int /*rwflag*/, void* userdata) {
    Guard g(SslCallbackLocks().passPhrase);
    auto* context = static_cast<TSslContext*>(userdata);
    if (!context || !buf) return 0;
    try {
        // Takes lock_ again on a thread that already holds it when the call comes from
        // LoadPrivateKeyFile, one more reason for a re-entrant lock.
        const std::string pass = context->SslPassPhrase();
        if (pass.empty() || size < static_cast<int>(pass.size()) + 1) return 0;
        std::memcpy(buf, pass.c_str(), pass.size() + 1);
        return static_cast<int>(pass.size());
    } catch (...) {
        // Nothing may pass through OpenSSL: no pass phrase, and the reason in the log.
        try {
            const std::string line = "PasswordCallBack: " + CurrentExceptionText();
            if (!context->IcsLogger())
                WriteErrorFallback(line);
            else if (context->CheckLogOptions(TLogOption::loSslErr))
                context->DebugLog(TLogOption::loSslErr, line);
        } catch (...) {
            LogDroppedToDebugger("PasswordCallBack");
        }
        return 0;
    }
}

// The SSL is found through the store context, the socket through the SSL. Without a socket
// OpenSSL's own verdict ok stands; if the handler throws, the socket gets the exception and 0
// rejects the peer.
int TSslContext::PeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx) {
    Guard g(SslCallbackLocks().verifyPeer);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ISslSocketCallbacks* socket = SslCallbackTarget(ssl);
    if (!socket) return ok;
    try {
        return socket->SslPeerVerifyCallback(ok, storeCtx);
    } catch (...) {
        socket->SslCallbackFailed(std::current_exception());
        return 0;
    }
}

// OpenSSL passes no SSL here, so the owner comes from slot 0, which FreeSslCtx empties. An
// exception is stored in the context, as there is no socket at hand to take it.
void TSslContext::RemoveSessionCallback(SSL_CTX* ctx, SSL_SESSION* session) {
    Guard g(SslCallbackLocks().removeSession);
    auto* context = static_cast<TSslContext*>(SSL_CTX_get_ex_data(ctx, 0));
    if (!context) return;
    try {
        if (context->CheckLogOptions(TLogOption::loSslInfo))
            context->DebugLog(TLogOption::loSslInfo, "RSCB> Session removed");
        if (context->OnRemoveSession) context->OnRemoveSession(context, session);
    } catch (...) {
        context->StoreCallbackException(std::current_exception());
    }
}

// A result of 1 tells OpenSSL that the callback kept the session and its reference; 0 lets OpenSSL
// drop that reference. An exception or a missing socket must therefore give 0, or the session
// would leak.
int TSslContext::NewSessionCallback(SSL* ssl, SSL_SESSION* session) {
    Guard g(SslCallbackLocks().newSession);
    ISslSocketCallbacks* socket = SslCallbackTarget(ssl);
    if (!socket) {
        if (auto* context = static_cast<TSslContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0)))
            context->StoreCallbackException(
                std::make_exception_ptr(Exception("NewSessionCallback Obj not assigned")));
        return 0;
    }
    // Paired with the reset below, which is reached after a handler's exception too, because the
    // catch block does not rethrow.
    socket->SetInSslCallback(true);
    int result = 0;
    try {
        if (socket->SslCheckLogOptions(TLogOption::loSslInfo))
            socket->SslDebugLog(TLogOption::loSslInfo, "NSCB> New session created");
        unsigned int idLen = 0;
        const unsigned char* sessId = SSL_SESSION_get_id(session, &idLen);
        result = socket->SslSvrNewSessionCallback(session, sessId, idLen) ? 1 : 0;
    } catch (...) {
        socket->SslCallbackFailed(std::current_exception());
        result = 0;
    }
    socket->SetInSslCallback(false);
    return result;
}

// Looks a session up outside OpenSSL's internal cache. Null means not found, and the handshake
// goes on without resuming; that is also the answer on an exception or without a socket.
SSL_SESSION* TSslContext::GetSessionCallback(SSL* ssl, const unsigned char* sessId, int idLen, int* copy) {
    Guard g(SslCallbackLocks().getSession);
    ISslSocketCallbacks* socket = SslCallbackTarget(ssl);
    if (!socket) {
        if (auto* context = static_cast<TSslContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0)))
            context->StoreCallbackException(
                std::make_exception_ptr(Exception("GetSessionCallback Obj not assigned")));
        return nullptr;
    }
    socket->SetInSslCallback(true);
    SSL_SESSION* result = nullptr;
    try {
        if (socket->SslCheckLogOptions(TLogOption::loSslInfo))
            socket->SslDebugLog(TLogOption::loSslInfo, "GSCB> Get session");
        // *copy carries the reference question both ways: left at 1, OpenSSL adds a reference of
        // its own to the returned session; set to 0, it uses the one the callback hands over.
        bool incRefCount = copy && *copy != 0;
        result = socket->SslSvrGetSessionCallback(sessId, idLen, incRefCount);
        if (copy) *copy = incRefCount ? 1 : 0;
    } catch (...) {
        socket->SslCallbackFailed(std::current_exception());
        result = nullptr;
    }
    socket->SetInSslCallback(false);
    return result;
}

} // namespace lp
