// HTTP Digest access authentication (RFC 2617, MD5 and MD5-sess, qop "auth"): reading a
// challenge and computing the answer that goes in an Authorization or Proxy-Authorization line.
#pragma once

#include <cstdint>
#include <string>

namespace lp {

// What a Digest challenge said, and how many answers were sent since it was read.
struct TAuthDigestResponseInfo {
    std::uint32_t DigNc = 0; // nonce count
    std::string Realm;
    std::string Qop;       // the chosen one ("auth"), or empty
    std::string Algorithm; // the chosen one ("MD5", "MD5-sess"), or empty
    std::string Nonce;
    std::string Opaque;
    std::string Domain;
    bool Stale = false;
};

// Reads a WWW-Authenticate or Proxy-Authenticate value that begins with "Digest " into info
// (parameters from its 8th character, at most 1000 characters of them) and returns whether it
// can be answered: a realm, algorithm MD5 or MD5-sess or none, qop "auth" or none.
bool AuthDigestParseChallenge(const std::string& challenge, TAuthDigestResponseInfo& info);

// A fresh client nonce: 8 upper-case hexadecimal digits of a random number below 2147483647.
std::string AuthDigestGenerateCNonce();

// MD5 of text as 32 lower-case hexadecimal digits.
std::string AuthDigestMd5Hex(const std::string& text);

// H(A1): MD5 of user ":" realm ":" password; for "MD5-sess", MD5 of that digest's 16 bytes
// ":" nonce ":" cnonce. Lower-case hex.
std::string AuthDigestCalcHA1(const std::string& algorithm, const std::string& userName,
                              const std::string& realm, const std::string& password, const std::string& nonce,
                              const std::string& cnonce);

// The request digest: MD5 of H(A1) ":" nonce [":" nc ":" cnonce ":" qop] ":" H(method ":" uri).
std::string AuthDigestCalcResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                                   const std::string& cnonce, const std::string& qop,
                                   const std::string& method, const std::string& uri);

// The answer that follows "Digest " in the authorization line, with nonce count nonceCount and
// the given client nonce (used when a qop was chosen, and for MD5-sess).
std::string AuthDigestGenerateRequest(const std::string& userName, const std::string& password,
                                      const std::string& method, const std::string& uri,
                                      const TAuthDigestResponseInfo& info, std::uint32_t nonceCount,
                                      const std::string& cnonce);

// The request target for the "uri" item: the path part of the request's Path, which is
// absolute ("http://host/p") when a proxy is used.
std::string AuthDigestUriFromPath(const std::string& path);

// The complete header line "Authorization: Digest ..." (or "Proxy-Authorization: ..."),
// with a fresh client nonce.
std::string AuthDigestHeaderLine(bool proxy, const std::string& userName, const std::string& password,
                                 const std::string& method, const std::string& path,
                                 const TAuthDigestResponseInfo& info, std::uint32_t nonceCount);

} // namespace lp
