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

// The target that reference names when it is found in the document at the absolute URL base,
// as RFC 3986 section 5.2 resolves it: "." and ".." segments are removed (never above the root),
// the reference's query and fragment are kept, and its missing parts come from base. A
// reference with a scheme other than base's stays absolute ("g:h" gives "g:h"); one with base's
// own scheme but no authority ("http:g") is read as relative, the lenient reading that old
// references need. Never fails; nothing is decoded or case-folded.
std::string ResolveReference(const std::string& base, const std::string& reference);

// path without its "." and ".." segments (RFC 3986 section 5.2.4): "/a/b/../c/./d" gives
// "/a/c/d"; ".." at the root stays at the root.
std::string RemoveDotSegments(const std::string& path);

// host as it stands in a URL's authority, a Host field and a CONNECT target: an IPv6 address
// goes in brackets ("::1" gives "[::1]"), since its colons would otherwise read as the port's;
// a name, an IPv4 address and a host already in brackets stay as they are.
std::string UrlHost(const std::string& host);

// True when s begins with prefix, ASCII letters compared without regard to case.
bool StartsWithNoCase(const std::string& s, const char* prefix);

// A request target as it may stand on a request line: spaces, control bytes and bytes outside
// printable ASCII become "%XX" escapes (upper-case hex), as browsers send them; everything else,
// "%XX" escapes already there included, stays as it is, so encoding twice changes nothing.
std::string EncodeRequestTarget(const std::string& target);

// True when s holds a CR, an LF or a NUL byte: in a request line or a header value they would
// end the line early (or cut it), so that text of the sender's choice becomes a line of its own.
bool HasLineBreakOrNul(const std::string& s);

// s with its control bytes, DEL and bytes outside ASCII written as C escapes ("\r", "\n", "\0",
// "\x7F"), cut after maxLength bytes with "..." added: for messages that quote outside input.
std::string EscapeForMessage(const std::string& s, std::size_t maxLength = 200);

} // namespace lp
