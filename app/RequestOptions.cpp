#include "app/RequestOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/IcsUrl.h"
#include "http/SslHttpCli.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// A character of an HTTP token (RFC 9110 section 5.6.2).
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

} // namespace

bool TlsVersionMethod(const std::string& text, TSslVersionMethod* method) {
    static const std::pair<const char*, TSslVersionMethod> table[] = {
        {"default", TSslVersionMethod::sslBestVer}, {"1", TSslVersionMethod::sslTLS_V1},
        {"1.1", TSslVersionMethod::sslTLS_V1_1},    {"1.2", TSslVersionMethod::sslTLS_V1_2},
        {"1.3", TSslVersionMethod::sslTLS_V1_3},
    };
    for (const auto& [name, m] : table)
        if (text == name) {
            if (method) *method = m;
            return true;
        }
    return false;
}

std::vector<std::string> HeaderLinesOfText(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!IcsTrim(line).empty()) lines.push_back(std::move(line));
    }
    return lines;
}

THttpRequest RequestKind(const std::string& method, bool withBody, std::string& customMethod) {
    customMethod.clear();
    if (method.empty()) return withBody ? THttpRequest::httpPOST : THttpRequest::httpGET;
    // Kinds of their own: what the client knows of them (a HEAD's answer has no body, a PUT
    // or PATCH is not sent elsewhere by a redirect) holds for them.
    static const std::pair<const char*, THttpRequest> kinds[] = {
        {"GET", THttpRequest::httpGET},         {"HEAD", THttpRequest::httpHEAD},
        {"POST", THttpRequest::httpPOST},       {"PUT", THttpRequest::httpPUT},
        {"PATCH", THttpRequest::httpPATCH},     {"DELETE", THttpRequest::httpDELETE},
        {"OPTIONS", THttpRequest::httpOPTIONS}, {"TRACE", THttpRequest::httpTRACE},
    };
    for (const auto& [name, kind] : kinds) {
        if (method != name) continue;
        // A body goes only with a body request; the method's own name then goes on the line.
        if (withBody && !IsBodyRequest(kind)) {
            customMethod = method;
            return THttpRequest::httpPOST;
        }
        return kind;
    }
    customMethod = method;
    return withBody ? THttpRequest::httpPOST : THttpRequest::httpGET;
}

std::string MethodProblem(const std::string& method) {
    if (IsToken(method)) return {};
    return "the method \"" + EscapeForMessage(method) +
           "\" is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)";
}

std::string HeaderLineProblem(const std::string& line) {
    const std::size_t colon = line.find(':');
    const std::size_t semicolon = line.find(';');
    const bool colonForm = colon != std::string::npos && (semicolon == std::string::npos || colon < semicolon);
    const std::size_t nameEnd = colonForm ? colon : semicolon;
    // Only the name is ever shown: the value may be a credential.
    const std::string name = nameEnd == std::string::npos ? line : line.substr(0, nameEnd);
    const std::string shownName = "\"" + EscapeForMessage(name) + "\"";
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return "the header line " + shownName +
                   " holds a control character or a line break (CR, LF or NUL), which would end "
                   "the line early";
    }
    if (nameEnd == std::string::npos)
        return "the header line " + shownName + " is not 'Name: value', 'Name:' or 'Name;'";
    if (!colonForm && !IcsTrim(line.substr(semicolon + 1)).empty())
        return "the header line " + shownName + " is not 'Name: value', 'Name:' or 'Name;'";
    if (!IsToken(name))
        return "the header name " + shownName + " is not an HTTP token (no spaces, no separators)";
    return {};
}

std::string ReadableFileProblem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        problem = "it is a folder, not a file";
    else if (!S_ISREG(st.st_mode))
        problem = "it is not a regular file";
    ::close(fd);
    return problem;
}

void ApplyRequestOptions(const TRequestOptions& o, TSslHttpCli& client, TSslContext& context) {
    // TLS first: a setting the library refuses raises before anything is sent.
    context.SetSslOptions(o.sslOptions);
    TSslVersionMethod method{};
    if (o.tlsVersion != "default" && TlsVersionMethod(o.tlsVersion, &method)) context.SetSslVersionMethod(method);
    if (!o.caFile.empty()) context.SetSslCAFile(o.caFile);
    if (!o.caPath.empty()) context.SetSslCAPath(o.caPath);
    if (!o.crlFile.empty()) {
        // A CRL given is a CRL checked (curl's meaning): the leaf against it.
        context.SetSslCRLFile(o.crlFile);
        TSslVerifyFlags flags = context.SslVerifyFlags();
        flags += TSslVerifyFlag::sslX509_V_FLAG_CRL_CHECK;
        context.SetSslVerifyFlags(flags);
    }
    if (!o.ciphers.empty()) context.SetSslCipherList(o.ciphers);
    if (!o.tls13Ciphers.empty()) context.SetSslCipherSuites(o.tls13Ciphers);
    if (!o.curves.empty()) context.SetSslGroups(o.curves);
    context.SetSslMaxVersion(o.tlsMax);
    if (!o.certFile.empty()) {
        context.SetSslCertType(o.certType);
        context.SetSslCertFile(o.certFile);
        context.SetSslPrivKeyFile(o.keyFile);
        context.SetSslPassPhrase(o.keyPassword);
    }
    if (o.insecure) context.SetSslVerifyPeer(false);
    client.SetSslContext(&context);
    // Only an https request (or a redirect to one) uses the context: a setting it refuses
    // makes no plain request fail.
    if (StartsWithNoCase(o.url, "https:") || !o.certFile.empty() || !o.ciphers.empty() ||
        !o.tls13Ciphers.empty() || !o.curves.empty())
        context.InitContext();

    client.SetURL(o.url);
    client.SetRequestVer(o.httpVersion);
    client.SetHttp2(o.http2);
    client.SetSslAlpnProtocols(o.alpnHttp11 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{});
    client.SetAgent(o.agent);
    client.SetAccept(o.accept);
    client.SetReference(o.referer);
    client.SetCookie(o.cookie);
    client.SetExtraHeaders(o.headers);
    client.SetContentTypePost(o.contentType);
    // No limit is a limit beyond any test's patience (about 49 days).
    client.SetTimeout(o.timeout == 0 ? 4294967u : o.timeout);
    if (o.haveUser) {
        client.SetUsername(o.user);
        client.SetPassword(o.password);
    }
    client.SetServerAuth(o.serverAuth);
    client.SetFollowRelocation(!o.noFollow);
    client.SetLocationChangeMaxCount(o.maxRedirs);
    client.SetLocationTrusted(o.locationTrusted);
    if (!o.proxyHost.empty()) {
        client.SetProxy(o.proxyHost);
        client.SetProxyPort(o.proxyPort);
    }
    if (o.haveProxyUser) {
        client.SetProxyAuth(o.proxyAuth);
        client.SetProxyUsername(o.proxyUser);
        client.SetProxyPassword(o.proxyPassword);
    }
    if (!o.socksHost.empty()) {
        client.SetSocksServer(o.socksHost);
        client.SetSocksPort(o.socksPort);
        client.SetSocksLevel(o.socksLevel);
    }
    if (o.haveSocksUser) {
        client.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        client.SetSocksUsercode(o.socksUser);
        client.SetSocksPassword(o.socksPassword);
    }
    client.SetIpResolve(o.ipResolve);
    client.SetResolveEntries(o.resolve);
    client.SetConnectToEntries(o.connectTo);
    THttpCliOptions httpOptions;
    if (o.compressed) {
        httpOptions += THttpCliOption::httpoEnableContentCoding;
        httpOptions += THttpCliOption::httpoUseQuality;
    }
    if (o.limitRate > 0) {
        httpOptions += THttpCliOption::httpoBandwidthControl;
        client.SetBandwidthLimit(static_cast<int>(o.limitRate));
    }
    client.SetOptions(httpOptions);
    if (o.compressed) {
        // "identity;q=0" or "*;q=0" would forbid the uncoded body, and a server that has no
        // coded form of a document would have to refuse it (406).
        THttpContCodHandler& codings = client.ContentCodingHnd();
        for (std::size_t i = 0; i < codings.Count(); ++i) {
            const std::string name = codings.Items(i).Coding();
            if (name == "identity" || name == "*") codings.Items(i).SetEnabled(false);
        }
    }
}

} // namespace lp
