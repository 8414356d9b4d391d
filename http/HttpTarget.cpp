/*
 * Splits the URL with ParseURL and fills in a default protocol and port, then connects either to
 * the origin or to the endpoint split out of the proxy string.
 */
#include "http/HttpTarget.h"

#include "http/IcsUrl.h"

namespace lp {

THttpTarget ParseHttpTarget(const std::string& fullUrl, const std::string& proxy,
                            const std::string& proxyPort) {
    THttpTarget t;
    // A fragment names a place in the document for the application; it never goes out.
    const std::string url = fullUrl.substr(0, fullUrl.find('#'));
    std::string proto, port, path;
    ParseURL(url, proto, t.user, t.pass, t.host, port, path);
    t.protocol = proto.empty() ? std::string("http") : proto;
    // Without a port, anything but "https" gets 80, a missing protocol included.
    t.port = port.empty() ? (proto == "https" ? "443" : "80") : port;
    t.documentPath = path;
    if (proxy.empty()) {
        t.requestTarget = path;
        t.connectHost = t.host;
        t.connectPort = t.port;
        return t;
    }
    // Tests the port as the URL gave it, not t.port, so a defaulted port stays out of the target;
    // user and password are left out too.
    t.requestTarget = t.protocol + "://" + UrlHost(t.host) + (port.empty() ? "" : ":" + port) + path;
    std::string pProto, pUser, pPass, pHost, pPort, pPath;
    ParseURL(proxy, pProto, pUser, pPass, pHost, pPort, pPath);
    t.connectHost = pHost;
    t.connectPort = pPort.empty() ? proxyPort : pPort;
    return t;
}

std::string ProxyPortOf(const std::string& proxy, const std::string& proxyPort) {
    std::string pProto, pUser, pPass, pHost, pPort, pPath;
    ParseURL(proxy, pProto, pUser, pPass, pHost, pPort, pPath);
    return pPort.empty() ? proxyPort : pPort;
}

} // namespace lp
