// Authentication of the HTTP client to the origin server (status 401, "Authorization:") and to
// an HTTP proxy (status 407, "Proxy-Authorization:") with Basic, Digest and NTLM. The state
// machines are THttpAuthenticator's (HttpAuthenticator.h); these helpers are what they share.
#pragma once

#include <string>

#include "http/IcsHttpProt.h"

namespace lp {

// Whether a WWW-Authenticate or Proxy-Authenticate value is a challenge of the scheme: its first
// characters are "Basic", "Digest" or "NTLM", compared without regard to case.
bool IsAuthChallengeOf(const std::string& value, THttpAuthType scheme);

} // namespace lp
