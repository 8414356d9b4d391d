// Digest challenge parsing. Input: a WWW-Authenticate value ("Digest realm=...").
#include "fuzz/FuzzTarget.h"
#include "http/IcsDigestAuth.h"

LP_FUZZ_TARGET(digest) {
    const std::string challenge(reinterpret_cast<const char*>(data), size);
    lp::TAuthDigestResponseInfo info;
    info.Realm = "left over";
    info.DigNc = 7;
    const bool ok = lp::AuthDigestParseChallenge(challenge, info);

    // Everything read comes from the parameters, which are at most 1000 characters long.
    const std::string params = challenge.size() > 7 ? challenge.substr(7, 1000) : std::string();
    for (const std::string* s :
         {&info.Realm, &info.Domain, &info.Nonce, &info.Opaque, &info.Qop, &info.Algorithm})
        LP_FUZZ_CHECK(s->size() <= params.size() && params.find(*s) != std::string::npos);
    LP_FUZZ_CHECK(info.DigNc == 0);
    if (!ok) return 0;
    LP_FUZZ_CHECK(!info.Realm.empty());
    LP_FUZZ_CHECK(info.Algorithm.empty() || info.Algorithm == "MD5" || info.Algorithm == "MD5-sess");
    LP_FUZZ_CHECK(info.Qop.empty() || info.Qop == "auth");

    // An accepted challenge can be answered, and the answer carries what it said.
    const std::string answer =
        lp::AuthDigestGenerateRequest("user", "secret", "GET", "/dir/index.html", info, 1, "0A4F113B");
    LP_FUZZ_CHECK(answer.find("realm=\"" + info.Realm + "\"") != std::string::npos);
    LP_FUZZ_CHECK(answer.find("response=\"") != std::string::npos);
    // No quoted value holds a quote, so only a chosen qop can end the answer with the cnonce.
    const std::string tail = ",cnonce=\"0A4F113B\"";
    const bool endsWithCnonce =
        answer.size() >= tail.size() && answer.compare(answer.size() - tail.size(), tail.size(), tail) == 0;
    LP_FUZZ_CHECK(info.Qop.empty() != endsWithCnonce);
    return 0;
}
