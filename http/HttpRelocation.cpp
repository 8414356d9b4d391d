// Relocation steps of the request driver: the new target is worked out while the response
// header is read (ProcessLocation), the response is read to its end, and then the request is
// issued again (StartRelocation on the same connection, RelocationSessionClosed after closing
// it). Only the final response ends the request.
#include "http/HttpRelocation.h"

#include <algorithm>
#include <cctype>

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

std::string UrlDirectory(const std::string& s) {
    const std::size_t end = std::min(s.find('?'), s.size());
    if (end == 0) return std::string();
    const std::size_t p = s.find_last_of("/:", end - 1);
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

namespace {

std::string DefaultPort(const std::string& protocol) {
    return protocol == "https" ? "443" : "80";
}

bool IsRedirectStatus(int status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme and authority of an absolute URL, lower-cased: two URLs with the same origin are
// served by the same server.
std::string UrlOrigin(const std::string& url) {
    const std::size_t authority = url.find("://");
    if (authority == std::string::npos) return std::string();
    const std::size_t end = std::min(url.find_first_of("/?#", authority + 3), url.size());
    return IcsLowerCase(url.substr(0, end));
}

} // namespace

void THttpCli::ProcessLocation(const std::string& value) {
    // White space around the value is no part of it; an empty value names no target.
    std::string v = IcsTrim(value);
    if (v.empty()) return;
    if (v.compare(0, 2, "//") == 0) v = protocol_ + ":" + v;
    if (requestType_ == THttpRequest::httpPUT || requestType_ == THttpRequest::httpPATCH) {
        // Reported, never followed: the body would go somewhere the application did not choose.
        location_ = v;
        return;
    }
    if (!opts_.followRelocation) return;
    // Only a redirect sends the request elsewhere. Any other answer that names a Location (a
    // 201 naming what it created, a 200 naming where its content lives) is the final one. The
    // status line came before this header line.
    if (!IsRedirectStatus(statusCode_)) return;
    // A response whose Location was refused stays the final one, whatever else it names.
    if (!locationError_.empty()) return;
    // A line break would end the next request's line early and make the rest of the value a
    // header line of the server's choosing (a bare CR is a line end to some servers).
    if (HasLineBreakOrNul(v)) {
        RefuseLocation(v, "holds a CR, LF or NUL byte");
        return;
    }

    // The reference is resolved against the URL of the request that got it; through a proxy
    // the request target is that URL already.
    const std::string base = opts_.proxy.empty() ? protocol_ + "://" + UrlHost(hostname_) +
                                                  (port_ != DefaultPort(protocol_) ? ":" + port_ : std::string()) +
                                                  path_
                                            : path_;
    const std::string resolved = ResolveReference(base, v);
    // Targets of another kind ("mailto:", "ftp://"...) are not followed: this is the answer.
    if (!StartsWithNoCase(resolved, "http://") && !StartsWithNoCase(resolved, "https://")) return;
    // The fragment is for the application (it stays in Location) and never goes out.
    const std::size_t hash = resolved.find('#');
    const std::string fragment = hash == std::string::npos ? std::string() : resolved.substr(hash);
    const std::string target = resolved.substr(0, hash);
    std::string proto, user, pass, host, port, path;
    ParseURL(target, proto, user, pass, host, port, path);
    // The host and port go into the Host line as they are: no space or control byte may.
    const auto unfit = [](const std::string& s) {
        return std::any_of(s.begin(), s.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
        });
    };
    if (unfit(host) || unfit(port)) {
        RefuseLocation(v, "names a host with a space or a control byte");
        return;
    }
    relocationPending_ = true;

    if (!opts_.proxy.empty() && UrlOrigin(target) == UrlOrigin(path_)) {
        // The same server through the same proxy: only the request target changes.
        path_ = EncodeRequestTarget(target);
        location_ = resolved;
        return;
    }
    if (host.empty()) {
        // "http:///x" and the like: the current server is meant.
        host = targetHost_;
        if (port.empty() && proto == protocol_)
            port = targetPort_ != DefaultPort(proto) ? targetPort_ : "";
    }
    // A query straight after the host ("http://h?q") still needs the root before it.
    if (path.empty() || path[0] == '?') path.insert(0, "/");
    targetHost_ = host;
    // The port of the new target. Through a proxy it differs from the proxy's, which makes the
    // relocation close the connection, as a tunnel to the old target needs; the close restores
    // the proxy's port.
    port_ = port.empty() ? DefaultPort(proto) : port;
    targetPort_ = port_;
    protocol_ = proto;
    RelocationCredentials(user, pass);
    const std::string url = proto + "://" + UrlHost(host) + (port.empty() ? std::string() : ":" + port) + path;
    // Spaces, control bytes and bytes outside ASCII go out as escapes, as browsers send them.
    if (opts_.proxy.empty()) {
        hostname_ = host;
        path_ = EncodeRequestTarget(path);
    } else {
        path_ = EncodeRequestTarget(url);
    }
    location_ = url + fragment;
}

void THttpCli::RefuseLocation(const std::string& value, const std::string& why) {
    relocationPending_ = false;
    locationError_ = "Redirect not followed: its Location \"" + EscapeForMessage(value) + "\" " + why;
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, locationError_);
}

void THttpCli::ApplyRelocationMethod() {
    if ((statusCode_ == 303 && requestType_ != THttpRequest::httpHEAD) ||
        (requestType_ == THttpRequest::httpPOST && (statusCode_ == 301 || statusCode_ == 302))) {
        // The redirect asks for a GET, whatever method the first request had.
        currCustomMethod_.clear();
        requestType_ = THttpRequest::httpGET;
    }
}

bool THttpCli::CountRelocation() {
    ++locationChangeCurCount_;
    if (locationChangeCurCount_ <= opts_.locationChangeMaxCount) return true;
    bool allowMore = false;
    if (OnLocationChangeExceeded) OnLocationChangeExceeded(this, locationChangeCurCount_, allowMore);
    if (allowMore) return true;
    // The redirecting response is the request's result; nothing may follow it later.
    relocationPending_ = false;
    PostReady();
    return false;
}

void THttpCli::StartRelocation() {
    const bool newConnection = !conn_.SameEndpoint(hostname_, port_, protocol_) || fCloseReq_;
    if (ex_.sendingBody_ && !newConnection) {
        // The answer came before the whole body was sent. The server reads what is left of it as
        // this request's body, so the rest must go out before the next request can follow on the
        // same connection: SocketDataSent goes on with the relocation once the body has ended.
        ex_.readyPending_ = true;
        return;
    }
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Starting relocation process");
    rcvdCount_ = 0;
    ex_.DropReceived();
    ex_.bodyLineCount_ = 0;
    if (newConnection) {
        // Another endpoint, or a connection that ends: go on once it has closed.
        conn_.SetCloseThen(THttpCloseThen::Relocate);
        Sock()->CloseDelayed();
        return;
    }
    if (!CountRelocation()) return;
    if (OnLocationChange) OnLocationChange(this);
    ApplyRelocationMethod();
    RewindRcvdStream();
    RewindSendStream();
    const std::string location = location_;
    ResetRequest();
    location_ = location;
    documentName_ = path_;
    ExtractDocumentName();
    PostLogin();
}

void THttpCli::RelocationSessionClosed(std::uint16_t) {
    const std::string target = location_.substr(0, location_.find('#'));
    // A new proxy connection needs a new NTLM exchange.
    if (proxySide_.ntlm != THttpNTLMState::ntlmNone) proxySide_.ntlm = THttpNTLMState::ntlmMsg1;
    if (loginMessagePending_) {
        // The next request is already on its way; only the old response goes.
        conn_.connected = false;
        conn_.proxyConnected = false;
        relocationPending_ = false;
        head_.lines.clear();
        ex_.parser_.Reset();
        ex_.bodyLineCount_ = 0;
        head_.contentLength = -1;
        head_.contentType.clear();
        head_.transferEncoding.clear();
        head_.contentEncoding.clear();
        head_.version.clear();
        return;
    }
    std::string proto, user, pass, host, port, path;
    ParseURL(target, proto, user, pass, host, port, path);
    documentName_ = path;
    ExtractDocumentName();
    conn_.connected = false;
    conn_.proxyConnected = false;
    relocationPending_ = false;
    ApplyRelocationMethod();
    conn_.SetCloseThen(THttpCloseThen::EndRequest);
    if (!CountRelocation()) return;
    if (OnLocationChange) OnLocationChange(this);
    RewindRcvdStream();
    RewindSendStream();
    // Nothing of the old response or its connection (an error of its close included) carries
    // over into the new request.
    const std::string documentName = documentName_;
    const std::string location = location_;
    ResetRequest();
    location_ = location;
    documentName_ = documentName;
    head_.version.clear();
    if (!opts_.proxy.empty()) {
        std::string pProto, pUser, pPass, pHost, pPort, pPath;
        ParseURL(opts_.proxy, pProto, pUser, pPass, pHost, pPort, pPath);
        port_ = pPort.empty() ? opts_.proxyPort : pPort;
    }
    PostLogin();
}

} // namespace lp
