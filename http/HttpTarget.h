// Where a request goes, worked out from its URL and the proxy: the origin it is for, the
// endpoint the connection is made to, and the target on its request line.
#pragma once

#include <string>

namespace lp {

struct THttpTarget {
    std::string protocol; // "http" when the URL names none
    std::string host;     // the URL's host
    std::string port;     // the URL's port, else the protocol's
    // Connected to: the URL's host and port, or the proxy's.
    std::string connectHost, connectPort;
    // The request line's target before escaping: the path (and query) of the URL, or through a
    // proxy the absolute URL; empty when the URL has no path.
    std::string requestTarget;
    // The path (and query) of the URL, whatever the proxy: where the document's name comes from.
    std::string documentPath;
    // Credentials the URL itself carries.
    std::string user, pass;
};

// The target of url (its fragment dropped) directly, or through proxy ("host[:port]", its port
// else proxyPort) when that is not empty.
THttpTarget ParseHttpTarget(const std::string& url, const std::string& proxy, const std::string& proxyPort);

// The port of proxy ("host[:port]"), else proxyPort.
std::string ProxyPortOf(const std::string& proxy, const std::string& proxyPort);

} // namespace lp
