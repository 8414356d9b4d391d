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

// The same request as HTTP/2 header lines: ":method: GET", ":scheme: https", ":authority: host"
// (from the Host line), ":path: /x" (origin form, also when target is an absolute URL), then the
// other lines with lower-cased names. The fields HTTP/2 forbids (Connection, Keep-Alive,
// Proxy-Connection, Transfer-Encoding, Upgrade; TE but for "trailers") are left out and their
// lines added to dropped.
std::vector<std::string> Http2RequestLines(const std::vector<std::string>& lines, const std::string& method,
                                           const std::string& scheme, const std::string& target,
                                           std::vector<std::string>& dropped);

// Splits an HTTP/2 header line ("name: value", ":path: /x") into its name and value.
void SplitHttp2Line(const std::string& line, std::string& name, std::string& value);

} // namespace lp
