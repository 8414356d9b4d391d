// The server's side of the authentication schemes serve checks: Basic, Digest (MD5, qop auth)
// and NTLM (the challenge message, and the check of the client's answer, version 1 and 2).
// The hashes and the NTLM responses come from the client's own Digest and NTLM code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace lp {

// "Basic dXNlcjpwYXNz" carries exactly user:password.
bool ServeBasicMatches(const std::string& authorization, const std::string& user,
                       const std::string& password);

// The parameters of an "Authorization: Digest ..." value, names in lower case; false when the
// value is not a Digest answer or its list cannot be read.
bool ServeParseDigestAnswer(const std::string& authorization, std::map<std::string, std::string>& params);

// Whether a Digest answer is right for this account, realm, method and request target, with qop
// "auth" and algorithm MD5. The caller checks that the nonce is one it issued.
bool ServeDigestMatches(const std::map<std::string, std::string>& params, const std::string& user,
                        const std::string& password, const std::string& realm, const std::string& method,
                        const std::string& target);

// The NTLM challenge (type 2) for this server challenge, as base64 for "WWW-Authenticate: NTLM ".
// unicode: the client's negotiate message offered Unicode.
std::string ServeNtlmChallenge(const std::array<std::uint8_t, 8>& challenge, bool unicode);

// The message type (1, 2 or 3) of a base64 NTLM message, 0 when it is not one.
int ServeNtlmMessageType(const std::string& base64, std::uint32_t* flags = nullptr);

struct TServeNtlmResult {
    bool ok = false;
    std::string user;   // the user name the client sent
    std::string domain; // the domain name the client sent
    std::string kind;   // "v1" or "v2"
    std::string reason; // why not ok
};

// Checks an authenticate message (type 3, base64) against the account and the challenge sent.
TServeNtlmResult ServeNtlmCheck(const std::string& base64, const std::array<std::uint8_t, 8>& challenge,
                                const std::string& user, const std::string& password);

// %XX escapes of a path segment decoded (a bad escape stays as it is).
std::string ServePercentDecode(const std::string& text);

} // namespace lp
