// The head of a response as the request driver acts on it, whatever protocol carried it: the
// exchange fills it while the header is read (the status, the fields that frame the message),
// the driver the fields whose meaning is the request's (THttpCli::ResponseField).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lp {

struct THttpResponseHead {
    int status = 0;
    std::string reason;
    // "1.0", "1.1"; empty before a status line.
    std::string version;
    // The status line and the header lines as received, the last header's only.
    std::vector<std::string> lines;
    // WWW-Authenticate and Proxy-Authenticate values, in order.
    std::vector<std::string> challenges;
    // -1: none given.
    std::int64_t contentLength = -1;
    std::string contentType; // lower-cased
    std::string transferEncoding;
    std::string contentEncoding;
    // The Location field as received; empty when there was none.
    std::string location;
};

} // namespace lp
