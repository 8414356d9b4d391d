// Relocation of the HTTP client: a redirect (300 with a Location, 301, 302, 303, 307, 308)
// makes the same request go to the target its Location names, resolved against the request's
// URL, on the same connection when the endpoint stays the same and the connection
// stays open, otherwise after closing it. The steps are members of THttpCli (HttpRelocation.cpp).
#pragma once

#include <string>

namespace lp {

// S up to and including the last "/" or ":" before its first "?" (or its end); empty when there
// is none. (A Location is resolved with ResolveReference, which takes the directory of the path
// alone.)
std::string UrlDirectory(const std::string& s);

} // namespace lp
