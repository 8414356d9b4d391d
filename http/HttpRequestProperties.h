// The published settings of the HTTP client as properties: each reads or writes one value of
// the request's THttpRequestOptions record. THttpCli inherits them; the few whose change reaches
// further (the version, the send block, the option switches) are its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/HttpRequestOptions.h"

namespace lp {

class THttpRequestProperties {
public:
    const std::string& URL() const { return opts_.url; }
    void SetURL(const std::string& v) { opts_.url = v; }
    const std::string& Proxy() const { return opts_.proxy; }
    void SetProxy(const std::string& v) { opts_.proxy = v; }
    const std::string& ProxyPort() const { return opts_.proxyPort; }
    void SetProxyPort(const std::string& v) { opts_.proxyPort = v; }
    const std::string& LocalAddr() const { return opts_.localAddr; }
    void SetLocalAddr(const std::string& v) { opts_.localAddr = v; }
    const std::string& LocalAddr6() const { return opts_.localAddr6; }
    void SetLocalAddr6(const std::string& v) { opts_.localAddr6 = v; }
    TSocketFamily SocketFamily() const { return opts_.socketFamily; }
    void SetSocketFamily(TSocketFamily v) { opts_.socketFamily = v; }
    // curl's -4 / -6 (http/HttpAddressOverrides.h): ipV4Only and ipV6Only override SocketFamily.
    THttpIpResolve IpResolve() const { return opts_.ipResolve; }
    void SetIpResolve(THttpIpResolve v) { opts_.ipResolve = v; }
    // curl's --resolve and --connect-to entries, applied to every request and relocation; set
    // them between requests. Without a proxy, a connect-to entry for the request's host and
    // port names the host and port connected to, and a resolve entry for that host and port
    // gives its addresses. Through an HTTP proxy only the resolve entries apply, to the proxy's
    // own host and port: the proxy connects to the origin (and a tunnel's CONNECT names the
    // URL's host and port). The URL's host stays in the Host line, the TLS server name and the
    // certificate check. An open connection is reused only for the same request host, port and
    // scheme whose entries still give the same route.
    const std::vector<THttpResolveEntry>& ResolveEntries() const { return opts_.resolveEntries; }
    void SetResolveEntries(std::vector<THttpResolveEntry> v) { opts_.resolveEntries = std::move(v); }
    const std::vector<THttpConnectToEntry>& ConnectToEntries() const { return opts_.connectToEntries; }
    void SetConnectToEntries(std::vector<THttpConnectToEntry> v) { opts_.connectToEntries = std::move(v); }
    const std::string& Username() const { return opts_.username; }
    void SetUsername(const std::string& v) { opts_.username = v; }
    const std::string& Password() const { return opts_.password; }
    void SetPassword(const std::string& v) { opts_.password = v; }
    const std::string& ProxyUsername() const { return opts_.proxyUsername; }
    void SetProxyUsername(const std::string& v) { opts_.proxyUsername = v; }
    const std::string& ProxyPassword() const { return opts_.proxyPassword; }
    void SetProxyPassword(const std::string& v) { opts_.proxyPassword = v; }
    THttpAuthType ServerAuth() const { return opts_.serverAuth; }
    void SetServerAuth(THttpAuthType v) { opts_.serverAuth = v; }
    THttpAuthType ProxyAuth() const { return opts_.proxyAuth; }
    void SetProxyAuth(THttpAuthType v) { opts_.proxyAuth = v; }
    const std::string& RequestVer() const { return opts_.requestVer; }
    // HTTP/2 (THttp2Use). Through an HTTP proxy only https requests use it, inside the tunnel.
    THttp2Use Http2() const { return opts_.http2; }
    void SetHttp2(THttp2Use v) { opts_.http2 = v; }
    // Bytes of the request body read from SendStream and handed to the socket at a time; the
    // socket's send blocks take the same size, so that a block goes out in one system call
    // (over TLS, as full records). At most about one block of the body is held at a time.
    int SendBlockSize() const { return opts_.sendBlockSize; }
    const std::string& Connection() const { return opts_.connection; }
    void SetConnection(const std::string& v) { opts_.connection = v; }
    const std::string& ProxyConnection() const { return opts_.proxyConnection; }
    void SetProxyConnection(const std::string& v) { opts_.proxyConnection = v; }
    // Seconds of silence a synchronous request allows.
    std::uint32_t Timeout() const { return opts_.timeout; }
    void SetTimeout(std::uint32_t v) { opts_.timeout = v; }
    bool FollowRelocation() const { return opts_.followRelocation; }
    void SetFollowRelocation(bool v) { opts_.followRelocation = v; }
    int LocationChangeMaxCount() const { return opts_.locationChangeMaxCount; }
    void SetLocationChangeMaxCount(int v) { opts_.locationChangeMaxCount = v; }
    // The credentials of Username / Password (or of the request's URL) are for the origin
    // (scheme, host and port) of the request's URL. A relocation to another origin goes
    // without them unless this is true.
    bool LocationTrusted() const { return opts_.locationTrusted; }
    void SetLocationTrusted(bool v) { opts_.locationTrusted = v; }
    // Bytes a response header may have, its line ends and the blank line included; past it the
    // request ends with httperr::HeaderTooLarge and the connection is aborted.
    int MaxHeaderSize() const { return opts_.maxHeaderSize; }
    void SetMaxHeaderSize(int v) { opts_.maxHeaderSize = v; }
    // WWW-Authenticate and Proxy-Authenticate values a response may bring; one more ends the
    // request with httperr::TooManyChallenges and the connection is aborted.
    int MaxAuthChallenges() const { return opts_.maxAuthChallenges; }
    void SetMaxAuthChallenges(int v) { opts_.maxAuthChallenges = v; }
    int BandwidthLimit() const { return opts_.bandwidthLimit; }
    void SetBandwidthLimit(int v) { opts_.bandwidthLimit = v; }
    int BandwidthSampling() const { return opts_.bandwidthSampling; }
    void SetBandwidthSampling(int v) { opts_.bandwidthSampling = v; }
    const std::string& SocksServer() const { return opts_.socksServer; }
    void SetSocksServer(const std::string& v) { opts_.socksServer = v; }
    const std::string& SocksLevel() const { return opts_.socksLevel; }
    void SetSocksLevel(const std::string& v) { opts_.socksLevel = v; }
    const std::string& SocksPort() const { return opts_.socksPort; }
    void SetSocksPort(const std::string& v) { opts_.socksPort = v; }
    const std::string& SocksUsercode() const { return opts_.socksUsercode; }
    void SetSocksUsercode(const std::string& v) { opts_.socksUsercode = v; }
    const std::string& SocksPassword() const { return opts_.socksPassword; }
    void SetSocksPassword(const std::string& v) { opts_.socksPassword = v; }
    TSocksAuthentication SocksAuthentication() const { return opts_.socksAuthentication; }
    void SetSocksAuthentication(TSocksAuthentication v) { opts_.socksAuthentication = v; }
    // Header properties.
    const std::string& Agent() const { return opts_.agent; }
    void SetAgent(const std::string& v) { opts_.agent = v; }
    const std::string& Accept() const { return opts_.accept; }
    void SetAccept(const std::string& v) { opts_.accept = v; }
    const std::string& AcceptLanguage() const { return opts_.acceptLanguage; }
    void SetAcceptLanguage(const std::string& v) { opts_.acceptLanguage = v; }
    const std::string& Reference() const { return opts_.reference; }
    void SetReference(const std::string& v) { opts_.reference = v; }
    const std::string& Sender() const { return opts_.sender; }
    void SetSender(const std::string& v) { opts_.sender = v; }
    bool NoCache() const { return opts_.noCache; }
    void SetNoCache(bool v) { opts_.noCache = v; }
    // Days since 1899-12-30; 0: no If-Modified-Since line.
    double ModifiedSince() const { return opts_.modifiedSince; }
    void SetModifiedSince(double v) { opts_.modifiedSince = v; }
    const std::string& Cookie() const { return opts_.cookie; }
    void SetCookie(const std::string& v) { opts_.cookie = v; }
    const std::string& ContentTypePost() const { return opts_.contentTypePost; }
    void SetContentTypePost(const std::string& v) { opts_.contentTypePost = v; }
    // The method sent on the request line in place of the request kind's own name ("PROPFIND",
    // "DELETE" on a request with a body); the kind still decides whether a body goes and what a
    // response to it holds. Empty: the kind's name. A relocation that changes the kind (a 303
    // turns a POST into a GET) drops it.
    const std::string& CustomMethod() const { return opts_.customMethod; }
    void SetCustomMethod(const std::string& v) { opts_.customMethod = v; }
    // Header lines of the application, applied to every request (not to a proxy's CONNECT):
    // "Name: value" replaces the client's own line of that name (compared without regard to
    // case) or is added after them; "Name:" removes the client's line; "Name;" sends the line
    // with an empty value.
    const std::vector<std::string>& ExtraHeaders() const { return opts_.extraHeaders; }
    void SetExtraHeaders(const std::vector<std::string>& v) { opts_.extraHeaders = v; }

protected:
    THttpRequestOptions opts_;
};

} // namespace lp
