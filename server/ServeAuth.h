// The server's side of the authentication schemes serve checks: Basic, Digest (MD5, qop auth)
// and NTLM (the challenge message, and the check of the client's answer, version 1 and 2), and
// the endpoints that ask for them, as response records. The hashes and the NTLM responses come
// from the client's own Digest and NTLM code.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "server/ServeRequestParser.h"
#include "server/ServeResponse.h"

namespace lp {

struct TServeConfig;

// The realm of every challenge serve sends.
inline constexpr const char* ServeRealm = "linkprobe-serve";

// The Digest nonces a server gave out (the last 4096), so that an answer is checked against
// one it issued. They are the server's, not a connection's: a client may answer on another.
class TServeDigestNonces {
public:
    // A fresh nonce, remembered; raises std::runtime_error without random bytes.
    std::string Issue();
    bool Known(const std::string& nonce) const;

private:
    std::deque<std::string> nonces_;
};

// /basic-auth/USER/PASS: 200 with the user for exactly those Basic credentials, else 401 with a
// Basic challenge.
TServeResponse ServeBasicAuthAnswer(const TServeRequest& req, const std::string& user,
                                    const std::string& password);

// /digest-auth/USER/PASS: 200 for a right answer to a nonce still known, else 401 with a fresh
// nonce (and stale=true when the answer was right but its nonce is no longer known).
TServeResponse ServeDigestAuthAnswer(const TServeRequest& req, const std::string& user,
                                     const std::string& password, TServeDigestNonces& nonces);

// /ntlm on one connection: the challenge sent on it is what the authenticate message that
// follows must answer.
class TServeNtlmEndpoint {
public:
    // 503 without an account (--ntlm-user); the challenge for a negotiate message; 200 for a
    // right authenticate message; else 401 "NTLM". refusal: why an authenticate message was
    // refused (for the log), else left empty. Raises std::runtime_error without random bytes.
    TServeResponse Answer(const TServeRequest& req, const TServeConfig& config, std::string& refusal);

private:
    std::array<std::uint8_t, 8> challenge_{};
    bool challenged_ = false;
};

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
