// Splitting of URL texts into protocol, credentials, host, port and path.
#pragma once

#include <string>

namespace lp {

// Splits URL into its parts. On entry Path holds the base path against which the relative
// forms "./x" and "../x" are resolved; on return every output, Path included, holds only what
// this call found, and a part the text lacks comes back empty. Never fails. Nothing is decoded:
// percent escapes, spaces and the case of everything but the protocol are returned unchanged.
// The caller supplies the defaults (protocol "http", path "/", port 80 or 443).
void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path);

// True when s begins with prefix, ASCII letters compared without regard to case.
bool StartsWithNoCase(const std::string& s, const char* prefix);

} // namespace lp
