// The options of one connection test, as the window's controls and linkprobe-cli's command
// line give them: one record, applied to the client and its TLS context in one place, so that
// an option is added once for both programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/RunnerSettings.h"
#include "http/HttpAddressOverrides.h"
#include "http/IcsHttpProt.h"
#include "tls/SslContext.h"

namespace lp {

class TSslHttpCli;

// The window's request header values (those the client has of its own).
constexpr const char* WindowAgent = "Mozilla/4.0";
constexpr const char* WindowAccept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
constexpr const char* WindowHttpVersion = "1.0";

struct TRequestOptions {
    std::string url;
    // The method as given ("PUT", "PROPFIND"); empty: GET, or POST for a test that posts.
    std::string method;
    // "1.0" or "1.1", the version on the request line.
    std::string httpVersion = WindowHttpVersion;
    // HTTP/2: offered by ALPN over TLS, or spoken at once (prior knowledge); h2Off: HTTP/1.x.
    THttp2Use http2 = THttp2Use::h2Off;
    // ALPN offers "http/1.1" alone (--http1.1 given).
    bool alpnHttp11 = false;
    // The client's own lines; an empty value leaves the line out.
    std::string agent = WindowAgent;
    std::string accept = WindowAccept;
    std::string referer;
    std::string cookie; // "n=v; n2=v2"
    // Header lines of the user's: "Name: value" replaces or adds, "Name:" removes, "Name;"
    // sends the line empty (THttpCli::SetExtraHeaders).
    std::vector<std::string> headers;
    // The content type of a body.
    std::string contentType = RunnerContentType;

    // Server credentials, Basic at once unless another scheme is asked for (httpAuthNone:
    // whichever the server offers).
    bool haveUser = false;
    std::string user;
    std::string password;
    THttpAuthType serverAuth = THttpAuthType::httpAuthBasic;

    // Seconds of silence allowed; 0: no limit.
    std::uint32_t timeout = RunnerTimeout;
    // Relocation: followed up to maxRedirs times unless noFollow.
    bool noFollow = false;
    int maxRedirs = 5;
    // The server credentials go along to every host a redirect names, not only the URL's.
    bool locationTrusted = false;
    // Bytes per second in each direction; 0: no limit.
    std::uint32_t limitRate = 0;
    // Announce gzip, deflate and br and decode the body.
    bool compressed = false;

    // An HTTP proxy (CONNECT for https) and its credentials.
    std::string proxyHost;
    std::string proxyPort;
    bool haveProxyUser = false;
    std::string proxyUser;
    std::string proxyPassword;
    THttpAuthType proxyAuth = THttpAuthType::httpAuthBasic;
    // A SOCKS proxy on the client's socket: its level ("4", "4A" or "5") and, for SOCKS 5, a
    // user name and password.
    std::string socksHost;
    std::string socksPort;
    std::string socksLevel = "5";
    bool haveSocksUser = false;
    std::string socksUser;
    std::string socksPassword;

    // Where the connection goes: the address family (curl's -4, -6), addresses given for a
    // host and port (--resolve), another host and port connected to (--connect-to). The URL's
    // host stays in the Host line, the TLS server name and the certificate check.
    THttpIpResolve ipResolve = THttpIpResolve::ipWhatever;
    std::vector<THttpResolveEntry> resolve;
    std::vector<THttpConnectToEntry> connectTo;

    // TLS: the version method ("default" keeps the context's), options that switch versions
    // off, where the peer's certificate is checked from, and whether it is checked.
    std::string tlsVersion = "default";
    TSslOptions sslOptions;
    std::string caFile;
    std::string caPath;
    std::string crlFile;
    bool insecure = false;
    // OpenSSL's cipher list for TLS 1.2 and below, the TLS 1.3 suites, the key exchange groups
    // (empty: the library's own) and the highest version.
    std::string ciphers;
    std::string tls13Ciphers;
    std::string curves;
    TSslMaxVersion tlsMax = TSslMaxVersion::sslMaxVerDefault;
    // A client certificate (PEM, or PKCS#12 with its key inside), its key (empty: in the
    // certificate's file) and the pass phrase.
    std::string certFile;
    TSslCertType certType = TSslCertType::sslCertPEM;
    std::string keyFile;
    std::string keyPassword;
};

// The request kind that carries a method, and the custom method text the client sends in
// place of the kind's own name (empty when the kind's name is the method). withBody: a body
// is given (Post, or --data).
THttpRequest RequestKind(const std::string& method, bool withBody, std::string& customMethod);

// Why a -X method cannot be sent (it is not an HTTP token); empty when it can.
std::string MethodProblem(const std::string& method);
// Why a header line of the user's cannot be sent ("Name: value", "Name:" or "Name;"); empty
// when it can. The text is never repeated with a credential in it.
std::string HeaderLineProblem(const std::string& line);

// The version method of a --tls-version value ("default", "1", "1.1", "1.2", "1.3"); false for
// an unknown value.
bool TlsVersionMethod(const std::string& text, TSslVersionMethod* method);

// Header lines as a file or a text box gives them: a line each, a CR before the line end
// dropped, blank lines left out.
std::vector<std::string> HeaderLinesOfText(const std::string& text);

// Why a file the options name (a body, a certificate, a key) cannot be read from its start; empty
// when it can.
std::string ReadableFileProblem(const std::string& path);

// Sets the client and its context from the options and makes the context ready; the streams,
// the logger and the send body are the caller's. Raises ESslContextException for a TLS setting
// OpenSSL refuses (a cipher list, a certificate, a pass phrase), before anything is sent.
void ApplyRequestOptions(const TRequestOptions& options, TSslHttpCli& client, TSslContext& context);

} // namespace lp
