#include "http/HttpRequestLines.h"

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"

namespace lp {

std::vector<std::string>
ComposeRequestLines(const THttpRequestLinesInput& in, const THttpRequestOptions& opts,
                    const std::function<void(std::vector<std::string>&)>& addAuthorization) {
    std::vector<std::string> lines;
    const bool connect = in.method == "CONNECT";
    if (!connect) {
        lines.push_back(in.method + " " + in.target + " HTTP/" + in.version);
        if (!opts.sender.empty()) lines.push_back("From: " + opts.sender);
        if (!opts.accept.empty()) lines.push_back("Accept: " + opts.accept);
        if (!opts.reference.empty()) lines.push_back("Referer: " + opts.reference);
        if (!in.connection.empty()) lines.push_back("Connection: " + in.connection);
        if (!opts.acceptLanguage.empty()) lines.push_back("Accept-Language: " + opts.acceptLanguage);
        if (!in.acceptEncoding.empty()) lines.push_back("Accept-Encoding: " + in.acceptEncoding);
        if (in.body && !opts.contentTypePost.empty())
            lines.push_back("Content-Type: " + opts.contentTypePost);
    } else {
        lines.push_back("CONNECT " + UrlHost(in.host) + ":" + in.port + " HTTP/" + in.version);
    }
    if (!opts.agent.empty()) lines.push_back("User-Agent: " + opts.agent);
    if (!in.port.empty() && in.port != "80" && in.port != "443")
        lines.push_back("Host: " + UrlHost(in.host) + ":" + in.port);
    else
        lines.push_back("Host: " + UrlHost(in.host));
    if (opts.noCache) lines.push_back("Pragma: no-cache");
    if (!in.proxyConnection.empty()) lines.push_back("Proxy-Connection: " + in.proxyConnection);
    if (connect)
        lines.push_back("Content-Length: 0");
    else if (in.body)
        lines.push_back("Content-Length: " + std::to_string(in.bodyLength));
    if (opts.modifiedSince != 0)
        lines.push_back("If-Modified-Since: " + Rfc1123Date(opts.modifiedSince) + " GMT");
    addAuthorization(lines);
    if (!connect && !opts.cookie.empty()) lines.push_back("Cookie: " + opts.cookie);
    if (!in.rangeBegin.empty() || !in.rangeEnd.empty())
        lines.push_back("Range: bytes=" + in.rangeBegin + "-" + in.rangeEnd);
    if (!connect) ApplyExtraHeaders(lines, opts.extraHeaders);
    return lines;
}

} // namespace lp
