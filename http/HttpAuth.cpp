// Authentication steps of the request driver: the client's THttpAuthenticator decides which
// authorization line goes with the next request and what a challenge asks; the client applies
// its answer and issues the request again (WM_HTTP_LOGIN) on the same connection when it stays
// open.
#include "http/HttpAuth.h"

#include <cctype>
#include <cstring>

namespace lp {

bool IsAuthChallengeOf(const std::string& value, THttpAuthType scheme) {
    const char* word = nullptr;
    switch (scheme) {
    case THttpAuthType::httpAuthBasic:
        word = "basic";
        break;
    case THttpAuthType::httpAuthDigest:
        word = "digest";
        break;
    case THttpAuthType::httpAuthNtlm:
        word = "ntlm";
        break;
    case THttpAuthType::httpAuthNone:
        return false;
    }
    const std::size_t n = std::strlen(word);
    if (value.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    return true;
}

// ------------------------------------------------------------------ the client's side

std::string THttpCli::TargetOrigin() const {
    return THttpAuthenticator::Origin(protocol_, targetHost_, targetPort_);
}

void THttpCli::ApplyAuthKeepAlive(const THttpAuthKeepAlive& keepAlive) {
    if (keepAlive.proxyConnection) currProxyConnection_ = "Keep-alive";
    if (keepAlive.connection) currConnection_ = "Keep-alive";
}

THttpAuthNext THttpCli::AnswerChallenges() {
    const THttpAuthOutcome outcome = auth_.ResponseEnded(statusCode_, head_.challenges, head_.version);
    ApplyAuthKeepAlive(outcome.keepAlive);
    if (outcome.clearChallenges) head_.challenges.clear();
    if (!outcome.reasonNote.empty())
        reasonPhrase_ += std::string(reasonPhrase_.empty() ? "" : ": ") + outcome.reasonNote;
    // The answer's own message; a challenge not taken up leaves the end to the caller.
    if (outcome.next == THttpAuthNext::Retry)
        PostLogin();
    else if (outcome.next == THttpAuthNext::End)
        PostRequestDone();
    return outcome.next;
}

void THttpCli::PostLogin() {
    if (!loginMessagePending_) loginMessagePending_ = PostMessageA(WindowHandle(), msgLogin_, 0, 0);
}

} // namespace lp
