// The header lines of a request, composed from its settings: the request line (or a proxy's
// CONNECT line), the fields the options give, the authorization lines and the application's
// own lines, in the order they go out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/HttpRequestOptions.h"

namespace lp {

struct THttpRequestLinesInput {
    std::string method;  // "CONNECT" composes a proxy's tunnel request
    std::string version; // "1.0", "1.1"
    std::string target;  // the request line's target, escaped
    // The origin: the Host line, and the CONNECT line's target.
    std::string host, port;
    // The Connection and Proxy-Connection values of this request; empty: no line.
    std::string connection, proxyConnection;
    // The Accept-Encoding value; empty: no line.
    std::string acceptEncoding;
    // A request with a body (its Content-Type goes too) and the length announced for it.
    bool body = false;
    std::int64_t bodyLength = 0;
    std::string rangeBegin, rangeEnd;
};

// The lines of in, the settings of opts; addAuthorization adds the authorization lines in
// their place (after If-Modified-Since).
std::vector<std::string>
ComposeRequestLines(const THttpRequestLinesInput& in, const THttpRequestOptions& opts,
                    const std::function<void(std::vector<std::string>&)>& addAuthorization);

} // namespace lp
