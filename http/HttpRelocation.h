// Relocation of the HTTP client: a response with a Location header makes the same request go
// to the new target, on the same connection when the endpoint stays the same and the connection
// stays open, otherwise after closing it. The steps are members of THttpCli (HttpRelocation.cpp).
#pragma once

#include <string>

namespace lp {

// S up to and including the last "/" or ":" before its first "?" (or its end); empty when there
// is none. The base against which a relative Location is resolved.
std::string UrlDirectory(const std::string& s);

} // namespace lp
