/*
 * Answers an HTTP Digest challenge with MD5 from OpenSSL. AuthDigestParseChallenge fills a
 * TAuthDigestResponseInfo; AuthDigestHeaderLine later combines it with the credentials, method and
 * path, drawing a client nonce and leaving AuthDigestGenerateRequest to hash and lay out the
 * items. The functions share no state: the caller holds the info and passes the nonce count, which
 * nothing here advances. Parsing has to come first and succeed, because the realm, nonce,
 * algorithm and qop all enter the answer.
 */
#include "http/IcsDigestAuth.h"

#include "dispatch/IcsUtils.h"
#include "http/IcsUrl.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace lp {

namespace {

// The case matters: the hex text of one digest is hashed again in the next step, so the digests
// here use the lower-case table.
std::string Hex(const unsigned char* p, std::size_t n, bool upper) {
    static const char lower[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    const char* digits = upper ? upperDigits : lower;
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

struct Md5Digest {
    unsigned char bytes[16];
};

Md5Digest Md5(const std::string& text) {
    Md5Digest d{};
    unsigned int len = 0;
    // EVP_Digest can fail at run time, for instance when the library's configuration refuses MD5.
    // Throwing keeps a zeroed digest from passing as a result.
    if (EVP_Digest(text.data(), text.size(), d.bytes, &len, EVP_md5(), nullptr) != 1 || len != 16)
        throw Exception("MD5 is not available from the crypto library");
    return d;
}

// Pads with zeros to eight digits, so 1 becomes "00000001". Serves both the nonce count and the
// client nonce.
std::string Hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// name="value": the first occurrence, up to the next double quote. An unterminated value is
// malformed and counts as missing.
bool QuotedParam(const std::string& s, const std::string& name, std::string& value) {
    // The key includes the opening quote, so an unquoted value is not found here. The output is
    // written only on success, so a missing item leaves the caller's value as it was.
    const std::string key = name + "=\"";
    std::size_t at = s.find(key);
    if (at == std::string::npos) return false;
    std::size_t start = at + key.size();
    std::size_t end = s.find('"', start);
    if (end == std::string::npos) return false;
    value = s.substr(start, end - start);
    return true;
}

// The quoted form, or else name=token up to the next ",".
std::string QuotedOrTokenParam(const std::string& s, const std::string& name) {
    std::string value;
    if (QuotedParam(s, name, value)) return value;
    const std::string key = name + "=";
    std::size_t at = s.find(key);
    if (at == std::string::npos) return std::string();
    std::size_t start = at + key.size();
    std::size_t end = s.find(',', start);
    // Without a comma the token runs to the end of the text.
    return Trim(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Of a list, the preferred item when it is first or second, else the first item.
std::string ChooseFromList(const std::string& list, const std::string& preferred) {
    if (list.find(',') == std::string::npos) return list;
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        items.push_back(
            Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A comma was found above, so there are at least two items and items[1] exists. With "auth"
    // preferred, "auth-int, auth" gives "auth", while "x, y, auth" gives "x".
    if (items[0] == preferred || items[1] == preferred) return preferred;
    return items[0];
}

// The casts to unsigned char are needed because tolower is undefined for negative values other
// than EOF.
bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

bool AuthDigestParseChallenge(const std::string& challenge, TAuthDigestResponseInfo& info) {
    // Skips the seven characters of "Digest ". A text of seven characters or fewer leaves s empty,
    // hence no realm and a false result.
    const std::string s = challenge.size() > 7 ? challenge.substr(7, 1000) : std::string();
    // Clears what an earlier challenge left, DigNc included, so counting starts over and items
    // missing from this challenge stay empty.
    info = TAuthDigestResponseInfo{};
    QuotedParam(s, "realm", info.Realm);
    QuotedParam(s, "domain", info.Domain);
    QuotedParam(s, "nonce", info.Nonce);
    QuotedParam(s, "opaque", info.Opaque);
    std::string stale;
    QuotedParam(s, "stale", stale);
    info.Stale = SameTextAscii(stale, "true");
    info.Algorithm = ChooseFromList(QuotedOrTokenParam(s, "algorithm"), "MD5");
    info.Qop = ChooseFromList(QuotedOrTokenParam(s, "qop"), "auth");
    // The info stays filled even when the result is false. A lone qop of "auth-int" is refused
    // here, since ChooseFromList returns a single item unchanged.
    return !info.Realm.empty() &&
           (info.Algorithm.empty() || info.Algorithm == "MD5" || info.Algorithm == "MD5-sess") &&
           (info.Qop.empty() || info.Qop == "auth");
}

std::string AuthDigestGenerateCNonce() {
    std::uint32_t v;
    do {
        unsigned char b[4];
        if (RAND_bytes(b, sizeof b) != 1) throw Exception("The random number generator failed");
        // Clearing the top bit gives 0 to 2147483647, so only that last value is redrawn. Taking a
        // remainder instead would make 0 twice as likely as the rest.
        v = (static_cast<std::uint32_t>(b[0] & 0x7F) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
            (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
    } while (v >= 2147483647u); // drawn evenly below the bound
    return Hex8(v);
}

std::string AuthDigestMd5Hex(const std::string& text) {
    return Hex(Md5(text).bytes, 16, false);
}

std::string AuthDigestCalcHA1(const std::string& algorithm, const std::string& userName,
                              const std::string& realm, const std::string& password, const std::string& nonce,
                              const std::string& cnonce) {
    Md5Digest base = Md5(userName + ":" + realm + ":" + password);
    if (algorithm != "MD5-sess") return Hex(base.bytes, 16, false);
    // The length is passed explicitly because the raw digest may contain zero bytes, which would
    // otherwise end the string early.
    std::string sess(reinterpret_cast<const char*>(base.bytes), 16);
    return AuthDigestMd5Hex(sess + ":" + nonce + ":" + cnonce);
}

std::string AuthDigestCalcResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                                   const std::string& cnonce, const std::string& qop,
                                   const std::string& method, const std::string& uri) {
    std::string ha2 = AuthDigestMd5Hex(method + ":" + uri);
    std::string text = ha1 + ":" + nonce;
    // Without a qop the shorter form is hashed, and nc and cnonce stay out of it.
    if (!qop.empty()) text += ":" + nc + ":" + cnonce + ":" + qop;
    return AuthDigestMd5Hex(text + ":" + ha2);
}

std::string AuthDigestGenerateRequest(const std::string& userName, const std::string& password,
                                      const std::string& method, const std::string& uri,
                                      const TAuthDigestResponseInfo& info, std::uint32_t nonceCount,
                                      const std::string& cnonce) {
    // The same nc text goes into the hash and into the line. If the two differed, the server would
    // compute another digest and refuse the answer.
    const std::string nc = Hex8(nonceCount);
    const std::string ha1 =
        AuthDigestCalcHA1(info.Algorithm, userName, info.Realm, password, info.Nonce, cnonce);
    const std::string response = AuthDigestCalcResponse(ha1, info.Nonce, nc, cnonce, info.Qop, method, uri);
    std::string text = "username=\"" + userName + "\",realm=\"" + info.Realm + "\",nonce=\"" + info.Nonce +
                       "\",uri=\"" + uri + "\",response=\"" + response + "\"";
    if (!info.Opaque.empty()) text += ",opaque=\"" + info.Opaque + "\"";
    // A server assumes MD5 when no algorithm is named, so only the session variant is spelled out.
    if (info.Algorithm == "MD5-sess") text += ",algorithm=" + info.Algorithm;
    if (!info.Qop.empty()) text += ",qop=" + info.Qop + ",nc=" + nc + ",cnonce=\"" + cnonce + "\"";
    return text;
}

std::string AuthDigestUriFromPath(const std::string& path) {
    std::string proto, user, pass, host, port, uri;
    ParseURL(path, proto, user, pass, host, port, uri);
    return uri;
}

std::string AuthDigestHeaderLine(bool proxy, const std::string& userName, const std::string& password,
                                 const std::string& method, const std::string& path,
                                 const TAuthDigestResponseInfo& info, std::uint32_t nonceCount) {
    // Since info is const here, the caller must raise nonceCount itself for each further answer to
    // the same server nonce.
    return std::string(proxy ? "Proxy-Authorization: Digest " : "Authorization: Digest ") +
           AuthDigestGenerateRequest(userName, password, method, AuthDigestUriFromPath(path), info,
                                     nonceCount, AuthDigestGenerateCNonce());
}

} // namespace lp
