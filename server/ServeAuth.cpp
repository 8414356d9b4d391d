/*
 * Checks the Authorization headers of Basic, Digest and NTLM clients and builds the 200, 401 or
 * 503 answers. The endpoint functions read the header, hand its text to a parser and a matcher,
 * and turn a refusal into a new challenge. Basic and the matchers keep no state; Digest relies on
 * the shared list of issued nonces, and NTLM on the challenge held by its endpoint object. That
 * object must therefore see the negotiate message before the authenticate message. NTLM messages
 * are built and read as raw little-endian bytes, with base64 as the outer layer.
 */
#include "server/ServeAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/IcsBase64.h"
#include "http/IcsDigestAuth.h"
#include "http/IcsNtlmMsgs.h"
#include "http/IcsUrl.h"
#include "server/ServeServer.h"

namespace lp {

namespace {

// Compares without telling through timing where the first difference is.
bool SameSecret(const std::string& a, const std::string& b) {
    // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both strings. A
    // difference in length does return early.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Does no bounds check: the caller must know that at + 1 is inside the message. The casts to
// unsigned char stop bytes from 0x80 up from being sign-extended into the high half.
std::uint16_t Le16(const std::string& m, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) |
                                      static_cast<unsigned char>(m[at + 1]) << 8);
}

std::uint32_t Le32(const std::string& m, std::size_t at) {
    return static_cast<std::uint32_t>(Le16(m, at)) | static_cast<std::uint32_t>(Le16(m, at + 2)) << 16;
}

void PutLe16(std::string& m, std::uint16_t v) {
    m.push_back(static_cast<char>(v & 0xff));
    m.push_back(static_cast<char>(v >> 8));
}

void PutLe32(std::string& m, std::uint32_t v) {
    PutLe16(m, static_cast<std::uint16_t>(v & 0xffff));
    PutLe16(m, static_cast<std::uint16_t>(v >> 16));
}

// A security buffer (length, allocated, offset) of a message; false when it points outside.
bool Field(const std::string& m, std::size_t at, std::string& out) {
    // The descriptor is 8 bytes: length at 0, allocated size at 2 (not read) and offset at 4.
    if (m.size() < at + 8) return false;
    const std::size_t len = Le16(m, at);
    const std::size_t off = Le32(m, at + 4);
    // Testing off first keeps m.size() - off from wrapping around. With a 100-byte message, offset
    // 90 and length 20, only 10 bytes remain, so the field is refused; an empty field at offset
    // 100 is accepted.
    if (off > m.size() || len > m.size() - off) return false;
    out = m.substr(off, len);
    return true;
}

// UTF-16LE bytes to UTF-8 (surrogate pairs kept apart: names here are short and plain).
std::string FromUtf16(const std::string& bytes) {
    std::string out;
    // Takes whole 2-byte units, so an odd last byte is dropped. The bytes E9 00 give 0x00E9, which
    // the two-byte branch writes as C3 A9.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned c = Le16(bytes, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xe0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Returns the raw digest bytes, not hex, so that one result can be the key of the next call, as
// the NTLMv2 check needs. The result is empty when HMAC fails.
std::string HmacMd5(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        return std::string();
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool DecodeNtlm(const std::string& base64, std::string& msg) {
    if (!Base64Decode(base64, msg)) return false;
    // Twelve bytes cover the 8-byte signature and the 4-byte type, so after a true result callers
    // may read Le32(m, 8) without another check. Fields further on need their own size test.
    return msg.size() >= 12 && std::memcmp(msg.data(), "NTLMSSP\0", 8) == 0;
}

constexpr const char* TargetName = "LINKPROBE";
constexpr std::size_t MaxNonces = 4096;

// Writes two digits for each byte, high half first: 0x0a becomes "0a". The 16 random bytes of a
// nonce give 32 characters, none of which needs escaping inside the quoted challenge parameter.
std::string HexBytes(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

TServeResponse Authenticated(const std::string& user) {
    nlohmann::json j;
    j["authenticated"] = true;
    j["user"] = user;
    return MakeServeResponse(200, "application/json", ServeJsonText(j));
}

} // namespace

std::string TServeDigestNonces::Issue() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a Digest nonce");
    nonces_.push_back(HexBytes(raw, sizeof raw));
    // Drops the oldest nonce once the list passes MaxNonces, so number 4097 pushes out the first.
    // A client still using that one gets the stale answer instead of a plain refusal.
    if (nonces_.size() > MaxNonces) nonces_.pop_front();
    return nonces_.back();
}

bool TServeDigestNonces::Known(const std::string& nonce) const {
    return std::find(nonces_.begin(), nonces_.end(), nonce) != nonces_.end();
}

TServeResponse ServeBasicAuthAnswer(const TServeRequest& req, const std::string& user,
                                    const std::string& password) {
    const std::string* auth = req.Header("Authorization");
    if (auth && ServeBasicMatches(*auth, user, password)) return Authenticated(user);
    return MakeServeResponse(401, "text/plain", "Basic credentials needed\n",
                             {{"WWW-Authenticate", std::string("Basic realm=\"") + ServeRealm + "\""}});
}

TServeResponse ServeDigestAuthAnswer(const TServeRequest& req, const std::string& user,
                                     const std::string& password, TServeDigestNonces& nonces) {
    const std::string* auth = req.Header("Authorization");
    std::map<std::string, std::string> params;
    bool stale = false;
    if (auth && ServeParseDigestAnswer(*auth, params)) {
        // The whole answer is verified before the nonce is looked up. That order keeps stale for
        // clients that proved they know the password; a wrong password with an old nonce gets an
        // ordinary challenge.
        if (ServeDigestMatches(params, user, password, ServeRealm, req.method, req.target)) {
            if (nonces.Known(params["nonce"])) return Authenticated(user);
            stale = true; // right answer to a nonce this server no longer knows
        }
    }
    std::string challenge = std::string("Digest realm=\"") + ServeRealm +
                            "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonces.Issue() +
                            "\", opaque=\"6c696e6b70726f6265\"";
    // By the Digest standard, stale=true tells the client to repeat the request with the new nonce
    // without asking its user for the password again.
    if (stale) challenge += ", stale=true";
    return MakeServeResponse(401, "text/plain", "Digest credentials needed\n",
                             {{"WWW-Authenticate", challenge}});
}

TServeResponse TServeNtlmEndpoint::Answer(const TServeRequest& req, const TServeConfig& config,
                                          std::string& refusal) {
    if (!config.haveNtlmUser)
        return MakeServeResponse(
            503, "text/plain", "/ntlm has no account to check: start serve with --ntlm-user USER:PASSWORD\n");
    const std::string* auth = req.Header("Authorization");
    std::string token;
    // The scheme is matched in these two spellings, and the size test demands at least one
    // character after the space. Anything else leaves the token empty, which gives type 0 and the
    // bare "NTLM" answer at the end.
    if (auth && auth->size() > 5 && (auth->compare(0, 5, "NTLM ") == 0 || auth->compare(0, 5, "ntlm ") == 0))
        token = auth->substr(5);
    std::uint32_t flags = 0;
    const int type = token.empty() ? 0 : ServeNtlmMessageType(token, &flags);
    // A negotiate message starts the exchange afresh: a new random challenge replaces any earlier
    // one that is still unanswered.
    if (type == 1) {
        if (RAND_bytes(challenge_.data(), static_cast<int>(challenge_.size())) != 1)
            throw std::runtime_error("no random bytes for the NTLM challenge");
        challenged_ = true;
        // The lowest flag bit is the client's offer of Unicode. A message too short to hold flags
        // reports 0 and so gets the target name in OEM form.
        const bool unicode = (flags & 0x00000001u) != 0;
        return MakeServeResponse(401, "text/plain", "NTLM challenge\n",
                                 {{"WWW-Authenticate", "NTLM " + ServeNtlmChallenge(challenge_, unicode)}});
    }
    if (type == 3 && challenged_) {
        // Each challenge is good for one authenticate message, right or wrong. After a refusal the
        // client has to send a negotiate message again; a type 3 without a pending challenge falls
        // through to the 401 and leaves refusal untouched.
        challenged_ = false;
        const TServeNtlmResult r = ServeNtlmCheck(token, challenge_, config.ntlmUser, config.ntlmPassword);
        if (r.ok) {
            nlohmann::json j;
            j["authenticated"] = true;
            j["user"] = r.user;
            j["domain"] = r.domain;
            j["ntlm"] = r.kind;
            return MakeServeResponse(200, "application/json", ServeJsonText(j));
        }
        refusal = r.reason;
    }
    return MakeServeResponse(401, "text/plain", "NTLM credentials needed\n", {{"WWW-Authenticate", "NTLM"}});
}

bool ServeBasicMatches(const std::string& authorization, const std::string& user,
                       const std::string& password) {
    if (!StartsWithNoCase(authorization, "Basic ")) return false;
    std::string text = authorization.substr(6);
    while (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    std::string decoded;
    if (!Base64Decode(text, decoded)) return false;
    // Compares the whole decoded text instead of splitting it at a colon, so a password that
    // contains colons needs no special handling.
    return SameSecret(decoded, user + ":" + password);
}

// Walks the list with one cursor, i, that the steps below share. For: Digest username="bob",
// qop=auth it stores username as bob and qop as auth. The map should be empty on entry, since a
// name already in it counts as a duplicate, and after a false result it may hold the parameters
// read so far. A bare "Digest " yields true with no parameters, which ServeDigestMatches then
// refuses for lack of qop.
bool ServeParseDigestAnswer(const std::string& authorization, std::map<std::string, std::string>& params) {
    if (!StartsWithNoCase(authorization, "Digest ")) return false;
    const std::string& s = authorization;
    std::size_t i = 7;
    auto skip = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            ++i;
    };
    for (skip(); i < s.size(); skip()) {
        const std::size_t nameStart = i;
        while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != ',')
            ++i;
        std::string name = s.substr(nameStart, i - nameStart);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (i < s.size() && s[i] == ' ')
            ++i;
        // Refuses a name with no equals sign after it, as in "foo, qop=auth", and a value with no
        // name before it.
        if (name.empty() || i >= s.size() || s[i] != '=') return false;
        ++i;
        while (i < s.size() && s[i] == ' ')
            ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. Commas and spaces inside the quotes are kept as well.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    value.push_back(s[i + 1]);
                    i += 2;
                } else if (s[i] == '"') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    value.push_back(s[i++]);
                }
            }
            // The text ran out before the closing quote, so the value may be cut short and the
            // whole list is refused.
            if (!closed) return false;
        } else {
            while (i < s.size() && s[i] != ',' && s[i] != ' ')
                value.push_back(s[i++]);
        }
        if (params.count(name)) return false; // a parameter twice
        params[name] = value;
    }
    return true;
}

bool ServeDigestMatches(const std::map<std::string, std::string>& params, const std::string& user,
                        const std::string& password, const std::string& realm, const std::string& method,
                        const std::string& target) {
    // A missing parameter reads as an empty string, so the tests below treat absent and empty
    // alike.
    auto get = [&](const char* name) {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string algorithm = get("algorithm");
    // An absent algorithm is accepted because the Digest standard makes MD5 the default.
    if (!algorithm.empty() && Upper(algorithm) != "MD5") return false;
    if (get("qop") != "auth" || get("nc").empty() || get("cnonce").empty()) return false;
    // The uri must equal the request target character for character, query included. Without this
    // test an answer computed for one target would also pass on another.
    if (get("username") != user || get("realm") != realm || get("uri") != target) return false;
    const std::string ha1 = AuthDigestCalcHA1("MD5", user, realm, password, get("nonce"), get("cnonce"));
    const std::string expected =
        AuthDigestCalcResponse(ha1, get("nonce"), get("nc"), get("cnonce"), "auth", method, get("uri"));
    std::string answer = get("response");
    // Lower-cases the client's hex digits so that their case does not decide the comparison.
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return SameSecret(answer, expected);
}

std::string ServeNtlmChallenge(const std::array<std::uint8_t, 8>& challenge, bool unicode) {
    const std::string target = unicode ? NtlmToUnicodeBytes(TargetName) : std::string(TargetName);
    // No target information and no extended session security: clients answer with NTLMv1 (or
    // v2 when they insist), both of which are checked.
    const std::uint32_t flags = (unicode ? NTLMSSP_NEGOTIATE_UNICODE : NTLMSSP_NEGOTIATE_OEM) |
                                NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_NTLM |
                                NTLMSSP_NEGOTIATE_ALWAYS_SIGN | 0x00010000u; // target type domain
    // The explicit length of 8 keeps the signature's closing zero byte, which a plain C string
    // constructor would leave out.
    std::string m("NTLMSSP\0", 8);
    PutLe32(m, 2);
    // Length and allocated size of the target name, written as the same value: 9 for "LINKPROBE"
    // in OEM form, 18 in UTF-16.
    PutLe16(m, static_cast<std::uint16_t>(target.size()));
    PutLe16(m, static_cast<std::uint16_t>(target.size()));
    // The offset of the target name, equal to the size of everything before it: 8 signature, 4
    // type, 8 target descriptor, 4 flags, 8 challenge, 8 context and 8 target information make 48.
    // It has to change with any field added or removed ahead of the name.
    PutLe32(m, 48);
    PutLe32(m, flags);
    m.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    m.append(8, '\0'); // context
    m.append(8, '\0'); // no target information
    m += target;
    return Base64Encode(m);
}

int ServeNtlmMessageType(const std::string& base64, std::uint32_t* flags) {
    std::string m;
    if (!DecodeNtlm(base64, m)) return 0;
    const std::uint32_t type = Le32(m, 8);
    // Offset 12 holds the flags in a negotiate message only; in an authenticate message the LM
    // descriptor is there, so the value has no meaning for type 3. When decoding fails, *flags is
    // not written.
    if (flags) *flags = m.size() >= 16 ? Le32(m, 12) : 0;
    return type >= 1 && type <= 3 ? static_cast<int>(type) : 0;
}

TServeNtlmResult ServeNtlmCheck(const std::string& base64, const std::array<std::uint8_t, 8>& challenge,
                                const std::string& user, const std::string& password) {
    TServeNtlmResult r;
    std::string m;
    // 64 bytes reach just past the flags at offset 60, so the fixed reads below stay inside the
    // message.
    if (!DecodeNtlm(base64, m) || Le32(m, 8) != 3 || m.size() < 64) {
        r.reason = "not an NTLM authenticate message";
        return r;
    }
    std::string lm, nt, domain, name;
    // Reads the descriptors of the LM response, NT response, domain and user name. The LM response
    // has to lie inside the message but is not compared with anything.
    if (!Field(m, 12, lm) || !Field(m, 20, nt) || !Field(m, 28, domain) || !Field(m, 36, name)) {
        r.reason = "a field of the authenticate message points outside it";
        return r;
    }
    const bool unicode = (Le32(m, 60) & NTLMSSP_NEGOTIATE_UNICODE) != 0;
    r.user = unicode ? FromUtf16(name) : name;
    r.domain = unicode ? FromUtf16(domain) : domain;
    // User names are compared without regard to case, and r.user keeps the client's spelling for
    // the result.
    if (Upper(r.user) != Upper(user)) {
        r.reason = "unknown user";
        return r;
    }
    try {
        // The length of the NT response tells the versions apart: version 1 is 24 bytes exactly,
        // while version 2 is a 16-byte proof followed by a blob of variable length.
        if (nt.size() == 24) {
            r.kind = "v1";
            r.ok = SameSecret(nt, NtlmNtResponse(password, challenge));
        } else if (nt.size() > 24) {
            // NTLMv2: HMAC-MD5 of the challenge and the client's blob under the v2 key.
            r.kind = "v2";
            const auto md4 = TNtlmCrypto::Default().Md4(NtlmToUnicodeBytes(password));
            const std::string ntHash(reinterpret_cast<const char*>(md4.data()), md4.size());
            // The v2 key is an HMAC under the MD4 hash of the UTF-16 password, over the
            // upper-cased user name and the domain. The domain goes in as the client sent it, so
            // any domain name can succeed as long as the client used the same one in its own
            // computation.
            const std::string key = HmacMd5(ntHash, NtlmToUnicodeBytes(Upper(r.user)) +
                                                        (unicode ? domain : NtlmToUnicodeBytes(domain)));
            const std::string blob = nt.substr(16);
            // The client's proof covers the server challenge followed by the blob, in that order.
            // Recomputing it over this connection's challenge ties the answer to the exchange.
            const std::string proof = HmacMd5(
                key, std::string(reinterpret_cast<const char*>(challenge.data()), challenge.size()) + blob);
            r.ok = SameSecret(proof, nt.substr(0, 16));
        } else {
            r.reason = "no NT response";
            return r;
        }
    } catch (const Exception& e) {
        r.ok = false;
        r.reason = e.Message();
        return r;
    }
    if (!r.ok) r.reason = "wrong password";
    return r;
}

std::string ServePercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked first, so std::stoi cannot throw here. "%2F" becomes "/", while
        // "%2" at the end or "%zz" is copied as it stands. The output is not decoded again:
        // "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace lp
