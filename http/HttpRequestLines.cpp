/*
 * Turns the settings of a request into its header text, kept as a list of lines without line ends.
 * The HTTP/1 form is composed first, authorization and application lines included, and the HTTP/2
 * form is derived from such a list, so whatever was added there carries over. That conversion
 * counts on the request line being first and takes the authority from the Host line. A last
 * function takes one converted line apart again. The functions keep no state between calls.
 */
#include "http/HttpRequestLines.h"

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

// The order of the statements is the order of the lines. addAuthorization is called for every
// request, CONNECT included, so it must hold a function: calling an empty std::function throws.
std::vector<std::string>
ComposeRequestLines(const THttpRequestLinesInput& in, const THttpRequestOptions& opts,
                    const std::function<void(std::vector<std::string>&)>& addAuthorization) {
    std::vector<std::string> lines;
    // A CONNECT is read by the proxy, so the origin's cookie, Referer and the application's own
    // lines are kept out of it by this flag.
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
    // A body of length 0 still announces "Content-Length: 0"; a request without a body, other than
    // CONNECT, gets no such line.
    if (connect)
        lines.push_back("Content-Length: 0");
    else if (in.body)
        lines.push_back("Content-Length: " + std::to_string(in.bodyLength));
    if (opts.modifiedSince != 0)
        lines.push_back("If-Modified-Since: " + Rfc1123Date(opts.modifiedSince) + " GMT");
    addAuthorization(lines);
    if (!connect && !opts.cookie.empty()) lines.push_back("Cookie: " + opts.cookie);
    // Either end may be empty: begin "500" alone gives "bytes=500-", from there to the end, and
    // end "200" alone gives "bytes=-200", the last 200 bytes.
    if (!in.rangeBegin.empty() || !in.rangeEnd.empty())
        lines.push_back("Range: bytes=" + in.rangeBegin + "-" + in.rangeEnd);
    // Must come last, as it can replace or remove lines added above.
    if (!connect) ApplyExtraHeaders(lines, opts.extraHeaders);
    return lines;
}

// Method and target come as arguments, since the request line is skipped. dropped is added to, not
// cleared. Without a Host line the authority stays empty.
std::vector<std::string> Http2RequestLines(const std::vector<std::string>& lines, const std::string& method,
                                           const std::string& scheme, const std::string& target,
                                           std::vector<std::string>& dropped) {
    std::string authority;
    std::vector<std::string> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const std::size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = IcsLowerCase(IcsTrim(l.substr(0, colon)));
        const std::string value = IcsTrim(l.substr(colon + 1));
        if (name == "host") {
            authority = value;
        } else if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
                   name == "transfer-encoding" || name == "upgrade" ||
                   (name == "te" && IcsLowerCase(value) != "trailers")) {
            dropped.push_back(l);
        } else {
            std::string field = name;
            field += ": ";
            field += value;
            fields.push_back(std::move(field));
        }
    }
    // An absolute URL (through a proxy's tunnel) goes as its path.
    std::string path = target;
    if (const std::size_t p = path.find("://"); p != std::string::npos && path.compare(0, 4, "http") == 0) {
        const std::size_t slash = path.find('/', p + 3);
        path = slash == std::string::npos ? std::string("/") : path.substr(slash);
    }
    // HTTP/2 wants the pseudo-header fields ahead of all others; the rest keep their order.
    std::vector<std::string> out = {":method: " + method, ":scheme: " + scheme, ":authority: " + authority,
                                    ":path: " + path};
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

// A leading colon belongs to the name, so the search then starts at 1: ":path: /x" splits at 5
// into ":path" and "/x". A line without a separator becomes the name with an empty value. Neither
// output may be the same string as line, which is read again after name is written.
void SplitHttp2Line(const std::string& line, std::string& name, std::string& value) {
    const std::size_t colon = line.find(':', line.empty() || line[0] != ':' ? 0 : 1);
    if (colon == std::string::npos) {
        name = line;
        value.clear();
        return;
    }
    name = line.substr(0, colon);
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ')
        ++v;
    value = line.substr(v);
}

} // namespace lp
