/*
 * Builds the client's two messages of an NTLM login and parses the server's challenge between
 * them, each as base64 text. NtlmGetMessage1 offers both Unicode and OEM text; NtlmGetMessage2
 * reads the server's choice, its 8-byte challenge and its names into a TNTLM_Msg2_Info;
 * NtlmGetMessage3 takes that record and answers with the LM and NT responses. Both responses rest
 * on MD4 and DES from one shared TNtlmCrypto, which keeps OpenSSL's legacy provider in a library
 * context of its own. A malformed challenge comes back as a record with Valid false and an
 * ErrorText, while crypto failures and overlong names throw ENtlmException.
 */
#include "http/IcsNtlmMsgs.h"

#include "http/IcsBase64.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cctype>

namespace lp {

namespace {

// Deleters for unique_ptr, so that OpenSSL objects are released on every path, including when
// CryptoFailed throws halfway through a setup.
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
struct MdFree {
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// The oldest queued OpenSSL error as text (the queue is emptied).
std::string TakeOpenSslError() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

// Reads the OpenSSL queue before throwing, so the exception carries the library's own reason in
// brackets after what; with an empty queue the text is what alone.
[[noreturn]] void CryptoFailed(const std::string& what) {
    std::string detail = TakeOpenSslError();
    throw ENtlmException(what + (detail.empty() ? std::string() : " (" + detail + ")"));
}

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

// Writes the low 16 bits of v in little-endian order and silently drops the rest, so callers check
// lengths against 0xFFFF first. The string must already reach at + 2 bytes.
void PutU16(std::string& m, std::size_t at, std::uint32_t v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutU32(std::string& m, std::size_t at, std::uint32_t v) {
    PutU16(m, at, v & 0xFFFF);
    PutU16(m, at + 2, v >> 16);
}

// A security buffer: length, maximum length (the same), offset.
void PutBuffer(std::string& m, std::size_t at, std::size_t length, std::size_t offset) {
    PutU16(m, at, static_cast<std::uint32_t>(length));
    PutU16(m, at + 2, static_cast<std::uint32_t>(length));
    PutU32(m, at + 4, static_cast<std::uint32_t>(offset));
}

// Bytes go through unsigned char because a plain char may be signed: 0x80 would otherwise extend
// to 0xFFFFFF80 and spoil the upper bits. There is no bounds check; callers make sure that at + 1
// lies inside m.
std::uint32_t GetU16(const std::string& m, std::size_t at) {
    return static_cast<unsigned char>(m[at]) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(m[at + 1])) << 8;
}

std::uint32_t GetU32(const std::string& m, std::size_t at) {
    return GetU16(m, at) | GetU16(m, at + 2) << 16;
}

std::string UpperAscii(std::string s) {
    // toupper is undefined for negative values, hence the cast. It works byte by byte under the
    // current C locale, so the length never changes.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// UTF-16 little-endian bytes (length even) or single-byte text, as characters.
std::u16string WideFrom(const std::string& bytes, bool unicode) {
    std::u16string w;
    if (unicode) {
        // The bound i + 1 keeps GetU16 inside the string and would leave out a lone last byte.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            w += static_cast<char16_t>(GetU16(bytes, i));
    } else {
        for (char c : bytes)
            w += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return w;
}

void AppendU16(std::string& out, std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

// Marks info invalid with the reason and hands it back.
TNTLM_Msg2_Info& Invalid(TNTLM_Msg2_Info& info, const std::string& reason) {
    info.Valid = false;
    info.ErrorText = "NTLM challenge " + reason;
    return info;
}

} // namespace

// Members are destroyed in reverse order of declaration, so this order matters: if the TNtlmCrypto
// constructor throws, its destructor does not run, and it is this struct that releases the
// algorithms, then the provider, then the context.
struct TNtlmCrypto::Impl {
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> libCtx;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacy;
    std::unique_ptr<EVP_MD, MdFree> md4;
    std::unique_ptr<EVP_CIPHER, CipherFree> des;
};

TNtlmCrypto::TNtlmCrypto(const std::string& modulesDir) : impl_(std::make_unique<Impl>()) {
    // Drops errors left by earlier OpenSSL calls on this thread, which CryptoFailed would
    // otherwise report as the cause.
    ERR_clear_error();
    impl_->libCtx.reset(OSSL_LIB_CTX_new());
    if (!impl_->libCtx) CryptoFailed("NTLM: cannot create an OpenSSL library context");
    // The search path has to be set before the provider is loaded, since the load looks for the
    // module there. An empty modulesDir keeps OpenSSL's own default.
    if (!modulesDir.empty() &&
        OSSL_PROVIDER_set_default_search_path(impl_->libCtx.get(), modulesDir.c_str()) != 1)
        CryptoFailed("NTLM: cannot set the OpenSSL module folder " + modulesDir);
    // Loading into the private context leaves the process's default context, and other OpenSSL
    // users in it, unaffected.
    impl_->legacy.reset(OSSL_PROVIDER_load(impl_->libCtx.get(), "legacy"));
    if (!impl_->legacy)
        CryptoFailed("NTLM needs MD4 and DES from OpenSSL's legacy provider, which could not be loaded");
    impl_->md4.reset(EVP_MD_fetch(impl_->libCtx.get(), "MD4", nullptr));
    if (!impl_->md4) CryptoFailed("NTLM: the legacy provider offers no MD4");
    impl_->des.reset(EVP_CIPHER_fetch(impl_->libCtx.get(), "DES-ECB", nullptr));
    if (!impl_->des) CryptoFailed("NTLM: the legacy provider offers no DES-ECB");
}

TNtlmCrypto::~TNtlmCrypto() {
    if (!impl_) return;
    // Algorithms before their provider, the provider before its context.
    impl_->des.reset();
    impl_->md4.reset();
    impl_->legacy.reset();
    impl_->libCtx.reset();
}

TNtlmCrypto& TNtlmCrypto::Default() {
    // Built on first use, and thread-safe as a local static. If the constructor throws, the
    // exception reaches the caller and the next call tries again.
    static TNtlmCrypto crypto;
    return crypto;
}

std::array<std::uint8_t, 16> TNtlmCrypto::Md4(const std::string& data) const {
    std::array<std::uint8_t, 16> out{};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    // The chain stops at the first failure, a null ctx included, so no later call sees a context
    // that is not set up.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), impl_->md4.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        CryptoFailed("NTLM: MD4 failed");
    return out;
}

// Encrypts one 8-byte block under a 7-byte key. Both pointers must have that many readable bytes,
// as nothing here can check it.
std::array<std::uint8_t, 8> TNtlmCrypto::DesEncrypt(const std::uint8_t* key7,
                                                    const std::uint8_t* block8) const {
    // 56 key bits spread over 8 bytes, 7 bits each in the high bits, low bit for odd parity.
    std::uint8_t key[8] = {
        static_cast<std::uint8_t>(key7[0]),
        static_cast<std::uint8_t>(key7[0] << 7 | key7[1] >> 1),
        static_cast<std::uint8_t>(key7[1] << 6 | key7[2] >> 2),
        static_cast<std::uint8_t>(key7[2] << 5 | key7[3] >> 3),
        static_cast<std::uint8_t>(key7[3] << 4 | key7[4] >> 4),
        static_cast<std::uint8_t>(key7[4] << 3 | key7[5] >> 5),
        static_cast<std::uint8_t>(key7[5] << 2 | key7[6] >> 6),
        static_cast<std::uint8_t>(key7[6] << 1),
    };
    // Replaces the low bit, which holds a leftover key bit already copied to the next byte. Key
    // bytes 0x41 0x42 first spread to 0x41 and 0xA1; the upper seven bits of 0x41 hold one set
    // bit, so it becomes 0x40, while those of 0xA1 hold two, so its low bit is set and it stays
    // 0xA1.
    for (std::uint8_t& b : key) {
        int ones = 0;
        for (int bit = 1; bit < 8; ++bit)
            ones += (b >> bit) & 1;
        b = static_cast<std::uint8_t>((b & 0xFE) | (ones % 2 == 0 ? 1 : 0));
    }
    std::array<std::uint8_t, 8> out{};
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // With padding off and exactly one block of input, the update call delivers all 8 bytes and no
    // final call is needed.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), impl_->des.get(), key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, block8, 8) != 1 || len != 8)
        CryptoFailed("NTLM: DES failed");
    return out;
}

// Converts UTF-8 to UTF-16 little-endian bytes. A byte that does not start a well-formed sequence
// is taken as the character of the same number, so input in a single-byte encoding still converts:
// both C3 A9 and a lone E9 give E9 00.
std::string NtlmToUnicodeBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::uint32_t cp = c;
        std::size_t len = 1;
        // Lead bytes C0 and C1 could only begin overlong two-byte forms, so leaving them out here
        // spares the check below a case for need == 2.
        if (c >= 0xC2 && c <= 0xF4) {
            std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (i + need <= n) {
                std::uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
                bool ok = true;
                for (std::size_t k = 1; k < need && ok; ++k) {
                    ok = (p[i + k] & 0xC0) == 0x80;
                    v = v << 6 | (p[i + k] & 0x3F);
                }
                // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
                if (ok && ((need == 3 && v < 0x800) || (need == 4 && v < 0x10000) ||
                           (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF))
                    ok = false;
                // Only a fully checked sequence changes cp and len. Otherwise len stays 1, and the
                // bytes after the lead are examined again on their own.
                if (ok) {
                    cp = v;
                    len = need;
                }
            }
        }
        // Characters past U+FFFF become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, giving
        // D83D and DE00, stored as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            AppendU16(out, 0xD800 | (cp >> 10));
            AppendU16(out, 0xDC00 | (cp & 0x3FF));
        } else {
            AppendU16(out, cp);
        }
        i += len;
    }
    return out;
}

// Lays out a 32-byte header, then the workstation, then the domain, both as upper-cased single
// bytes because the encoding is not agreed yet. For host PC1 and domain CORP the workstation has
// length 3 at offset 32, the domain length 4 at offset 35, and the message is 39 bytes before
// base64.
std::string NtlmGetMessage1(const std::string& host, const std::string& domain) {
    std::uint32_t flags = NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET |
                          NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN;
    const std::string ws = UpperAscii(host);
    const std::string dom = UpperAscii(domain);
    if (!dom.empty()) flags |= NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED;
    if (!ws.empty()) flags |= NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED;
    // The length fields hold 16 bits, and PutU16 would cut a longer size without notice.
    if (ws.size() > 0xFFFF || dom.size() > 0xFFFF)
        throw ENtlmException("NTLM: workstation or domain name too long");
    std::string m(32, '\0');
    m.replace(0, 8, kSignature, 8);
    PutU32(m, 8, 1);
    PutU32(m, 12, flags);
    PutBuffer(m, 16, dom.size(), 32 + ws.size());
    PutBuffer(m, 24, ws.size(), 32);
    m += ws;
    m += dom;
    return Base64Encode(m);
}

TNTLM_Msg2_Info NtlmGetMessage2(const std::string& msg2Text) {
    TNTLM_Msg2_Info info;
    if (msg2Text.empty()) return Invalid(info, "is empty");
    std::string m;
    if (!Base64Decode(msg2Text, m)) return Invalid(info, "is not valid base64");
    const std::size_t size = m.size();
    // The fixed fields read below end at byte 48 (the target information offset at 44 takes four
    // bytes), so this one check covers all of them.
    if (size < 48)
        return Invalid(info, "is too short (" + std::to_string(size) + " bytes, at least 48 needed)");
    if (m.compare(0, 8, kSignature, 8) != 0 || GetU32(m, 8) != 2)
        return Invalid(info, "is not an NTLMSSP challenge message (type 2)");

    info.Flags = GetU32(m, 20);
    info.Unicode = (info.Flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;

    // 64-bit values keep the sum of offset and length from wrapping: in 32 bits, offset 0xFFFFFFFF
    // plus length 2 would be 1 and pass the range check.
    const std::uint64_t nameLen = GetU16(m, 12);
    const std::uint64_t nameOff = GetU32(m, 16);
    if (info.Unicode && nameLen % 2 != 0) return Invalid(info, "has an odd Unicode target name length");
    if (nameLen >= size) return Invalid(info, "has a target name longer than the message");
    // Also applies to an empty name, because substr throws when its start lies past the end of the
    // string.
    if (nameOff + nameLen > size)
        return Invalid(info, "has a target name that passes the end of the message");
    info.TargetName = WideFrom(m.substr(static_cast<std::size_t>(nameOff), static_cast<std::size_t>(nameLen)),
                               info.Unicode);

    for (std::size_t i = 0; i < 8; ++i)
        info.Challenge[i] = static_cast<std::uint8_t>(m[24 + i]);

    const std::uint64_t infoLen = GetU16(m, 42);
    const std::uint64_t infoOff = GetU32(m, 44);
    // Target information that is out of range is ignored rather than rejected: TargetInfo stays
    // empty, the loop below is skipped and the challenge still counts as valid.
    if (infoLen != 0 && infoOff + infoLen <= size)
        info.TargetInfo = m.substr(static_cast<std::size_t>(infoOff), static_cast<std::size_t>(infoLen));

    // The pairs of the target information: id, length, value; id 0 with length 0 ends them.
    const std::string& ti = info.TargetInfo;
    std::size_t pos = 0;
    while (!ti.empty()) {
        // pos never exceeds ti.size(), so the subtraction cannot wrap. A list that stops without
        // the closing pair is also rejected here, with 0 bytes left.
        if (ti.size() - pos < 4) return Invalid(info, "has target information that ends inside a pair");
        const std::uint32_t id = GetU16(ti, pos);
        const std::size_t len = GetU16(ti, pos + 2);
        pos += 4;
        if (id == 0 && len == 0) break;
        if (len > ti.size() - pos) return Invalid(info, "has a target information value that passes its end");
        if (info.Unicode && len % 2 != 0)
            return Invalid(info, "has an odd Unicode target information length");
        // Other ids are stepped over, and a repeated id overwrites the earlier value. For 02 00 04
        // 00 41 00 42 00 00 00 00 00 the domain becomes AB, pos moves from 4 to 8, and the closing
        // pair ends the loop at 12.
        if (id == 1) info.NetBIOSComputerName = WideFrom(ti.substr(pos, len), info.Unicode);
        if (id == 2) info.NetBIOSDomainName = WideFrom(ti.substr(pos, len), info.Unicode);
        pos += len;
    }
    // Set only after every check has passed. An earlier return may leave some fields filled in, so
    // Valid has to be tested before the others are used.
    info.Valid = true;
    return info;
}

std::string NtlmLmResponse(const std::string& password, const std::array<std::uint8_t, 8>& challenge,
                           const TNtlmCrypto& crypto) {
    static const std::uint8_t kLmConstant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    std::uint8_t pw[14] = {};
    // Only the first 14 bytes count, in upper case; shorter passwords keep the zero bytes of pw as
    // padding.
    const std::string upper = UpperAscii(password.substr(0, 14));
    for (std::size_t i = 0; i < upper.size(); ++i)
        pw[i] = static_cast<std::uint8_t>(upper[i]);
    // The two 8-byte results fill 16 bytes and the last five stay zero, which makes 21 bytes, or
    // three 7-byte DES keys. Each key encrypts the same challenge, for a response of 24 bytes.
    std::uint8_t hash[21] = {};
    auto h1 = crypto.DesEncrypt(pw, kLmConstant);
    auto h2 = crypto.DesEncrypt(pw + 7, kLmConstant);
    std::copy(h1.begin(), h1.end(), hash);
    std::copy(h2.begin(), h2.end(), hash + 8);
    std::string out;
    for (std::size_t k = 0; k < 3; ++k) {
        auto r = crypto.DesEncrypt(hash + 7 * k, challenge.data());
        out.append(reinterpret_cast<const char*>(r.data()), r.size());
    }
    return out;
}

std::string NtlmNtResponse(const std::string& password, const std::array<std::uint8_t, 8>& challenge,
                           const TNtlmCrypto& crypto) {
    std::uint8_t hash[21] = {};
    // Unlike the LM response, this hash takes the whole password with its case kept. The 16-byte
    // digest is then padded and split into three keys in the same way.
    auto md4 = crypto.Md4(NtlmToUnicodeBytes(password));
    std::copy(md4.begin(), md4.end(), hash);
    std::string out;
    for (std::size_t k = 0; k < 3; ++k) {
        auto r = crypto.DesEncrypt(hash + 7 * k, challenge.data());
        out.append(reinterpret_cast<const char*>(r.data()), r.size());
    }
    return out;
}

// Splits at the first backslash: CORP\joe gives CORP and joe, and A\B\c gives A and B\c. Without a
// backslash the domain is emptied. userName must not be the same object as domain, which is
// written before userName is last read.
void NtlmSplitUserName(const std::string& userName, std::string& domain, std::string& user) {
    std::size_t slash = userName.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        user = userName;
    } else {
        domain = userName.substr(0, slash);
        user = userName.substr(slash + 1);
    }
}

// Does not test info.Valid, so that check belongs to the caller. Throws ENtlmException if the
// crypto cannot be set up or a name, once encoded, exceeds 65535 bytes.
std::string NtlmGetMessage3(const std::string& domain, const std::string& host, const std::string& user,
                            const std::string& password, const TNTLM_Msg2_Info& info) {
    const TNtlmCrypto& crypto = TNtlmCrypto::Default();
    // Names go as UTF-16 when the server speaks it, else as the bytes they are.
    const std::string dom = info.Unicode ? NtlmToUnicodeBytes(domain) : domain;
    const std::string usr = info.Unicode ? NtlmToUnicodeBytes(user) : user;
    const std::string ws = info.Unicode ? NtlmToUnicodeBytes(host) : host;
    const std::string lm = NtlmLmResponse(password, info.Challenge, crypto);
    const std::string nt = NtlmNtResponse(password, info.Challenge, crypto);
    if (dom.size() > 0xFFFF) throw ENtlmException("NTLM: the domain name is too long");
    if (usr.size() > 0xFFFF) throw ENtlmException("NTLM: the user name is too long");
    if (ws.size() > 0xFFFF) throw ENtlmException("NTLM: the workstation name is too long");

    std::string m(64, '\0');
    m.replace(0, 8, kSignature, 8);
    PutU32(m, 8, 3);
    // at runs through the data area in the order domain, user, workstation, LM, NT, and the final
    // append must keep that order or the offsets point at the wrong data. In Unicode, CORP, joe
    // and PC1 take 8, 6 and 6 bytes at 64, 72 and 78; the responses follow at 84 and 108, and the
    // message ends at 132.
    std::size_t at = 64;
    PutBuffer(m, 28, dom.size(), at);
    at += dom.size();
    PutBuffer(m, 36, usr.size(), at);
    at += usr.size();
    PutBuffer(m, 44, ws.size(), at);
    at += ws.size();
    PutBuffer(m, 12, lm.size(), at);
    at += lm.size();
    PutBuffer(m, 20, nt.size(), at);
    at += nt.size();
    // The session key field is empty: length 0, with its offset at the end of the message.
    PutBuffer(m, 52, 0, at);
    // Names exactly one text encoding, the one used for the names above, where the first message
    // offered both.
    PutU32(m, 60,
           (info.Unicode ? NTLMSSP_NEGOTIATE_UNICODE : NTLMSSP_NEGOTIATE_OEM) | NTLMSSP_REQUEST_TARGET |
               NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN);
    m += dom + usr + ws + lm + nt;
    return Base64Encode(m);
}

} // namespace lp
