// Relocation steps of the request driver: the new target is worked out while the response
// header is read (ProcessLocation), the response is read to its end, and then the request is
// issued again (StartRelocation on the same connection, RelocationSessionClosed after closing
// it). Only the final response ends the request.
#include "http/HttpRelocation.h"

#include <algorithm>
#include <cctype>

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"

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

// A host as it stands in a URL: an IPv6 address goes in brackets.
std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

void THttpCli::ProcessLocation(const std::string& value) {
    std::string v = value;
    if (v.compare(0, 2, "//") == 0) v = protocol_ + ":" + v;
    if (requestType_ == THttpRequest::httpPUT || requestType_ == THttpRequest::httpPATCH) {
        // Reported, never followed: the body would go somewhere the application did not choose.
        location_ = v;
        return;
    }
    if (!followRelocation_) return;
    relocationPending_ = true;
    const bool absolute = StartsWithNoCase(v, "http://") || StartsWithNoCase(v, "https://");
    std::string proto, user, pass, host, port, path;

    if (proxy_.empty()) {
        if (!absolute) {
            path_ = !v.empty() && v[0] == '/' ? v : UrlDirectory(path_) + v;
            // Host, port and protocol stay; the port is named unless it is the protocol's own.
            location_ = protocol_ + "://" + UrlHost(hostname_) +
                        (port_ != DefaultPort(protocol_) ? ":" + port_ : std::string()) + path_;
            return;
        }
        ParseURL(v, proto, user, pass, host, port, path);
        if (host.empty()) {
            // "http:///x" and the like: the current server is meant.
            host = targetHost_;
            if (port.empty() && proto == protocol_)
                port = targetPort_ != DefaultPort(proto) ? targetPort_ : "";
        }
        hostname_ = host;
        path_ = path.empty() ? "/" : path;
        port_ = port.empty() ? DefaultPort(proto) : port;
        protocol_ = proto;
        if (!user.empty() && !pass.empty()) {
            currUsername_ = user;
            currPassword_ = pass;
        }
        targetHost_ = hostname_;
        targetPort_ = port_;
        location_ = proto + "://" + UrlHost(host) + (port.empty() ? std::string() : ":" + port) + path_;
        return;
    }

    // Through a proxy the request target is an absolute URL.
    if (!v.empty() && v[0] == '/') {
        ParseURL(path_, proto, user, pass, host, port, path);
        if (proto.empty()) proto = "http";
        location_ = proto + "://" + UrlHost(host) + (port.empty() ? std::string() : ":" + port) + v;
        path_ = location_;
        return;
    }
    if (!absolute) {
        std::string base = path_;
        // "http://host:81" has no directory of its own: its root is meant, not "http://host:".
        const std::size_t authority = base.find("://");
        if (authority != std::string::npos && base.find('/', authority + 3) == std::string::npos) {
            const std::size_t query = base.find('?', authority + 3);
            base.insert(query == std::string::npos ? base.size() : query, "/");
        }
        path_ = UrlDirectory(base) + v;
        location_ = path_;
        return;
    }
    ParseURL(v, proto, user, pass, host, port, path);
    if (host.empty()) host = targetHost_;
    // The port of the new target: unlike the proxy's, it makes the relocation close the
    // connection, which a tunnel to the old target needs; the close restores the proxy's port.
    port_ = port.empty() ? DefaultPort(proto) : port;
    protocol_ = proto;
    if (!user.empty() && !pass.empty()) {
        currUsername_ = user;
        currPassword_ = pass;
    }
    targetHost_ = host;
    targetPort_ = port_;
    location_ = proto + "://" + UrlHost(host) + (port.empty() ? std::string() : ":" + port) +
                (path.empty() ? "/" : path);
    path_ = location_;
}

void THttpCli::ApplyRelocationMethod() {
    if ((statusCode_ == 303 && requestType_ != THttpRequest::httpHEAD) ||
        (requestType_ == THttpRequest::httpPOST && (statusCode_ == 301 || statusCode_ == 302)))
        requestType_ = THttpRequest::httpGET;
}

bool THttpCli::CountRelocation() {
    ++locationChangeCurCount_;
    if (locationChangeCurCount_ <= locationChangeMaxCount_) return true;
    bool allowMore = false;
    if (OnLocationChangeExceeded) OnLocationChangeExceeded(this, locationChangeCurCount_, allowMore);
    if (allowMore) return true;
    // The redirecting response is the request's result; nothing may follow it later.
    relocationPending_ = false;
    PostReady();
    return false;
}

void THttpCli::StartRelocation() {
    const bool newConnection =
        hostname_ != currentHost_ || port_ != currentPort_ || protocol_ != currentProtocol_ || fCloseReq_;
    if (sendingBody_ && !newConnection) {
        // The answer came before the whole body was sent. The server reads what is left of it as
        // this request's body, so the rest must go out before the next request can follow on the
        // same connection: SocketDataSent goes on with the relocation once the body has ended.
        readyPending_ = true;
        return;
    }
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Starting relocation process");
    rcvdCount_ = 0;
    receiveLen_ = 0;
    headerLineCount_ = 0;
    bodyLineCount_ = 0;
    if (newConnection) {
        // Another endpoint, or a connection that ends: go on once it has closed.
        socket_->OnSessionClosed = [this](TObject*, std::uint16_t e) { RelocationSessionClosed(e); };
        socket_->CloseDelayed();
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
    if (proxyAuthNTLMState_ != THttpNTLMState::ntlmNone) proxyAuthNTLMState_ = THttpNTLMState::ntlmMsg1;
    if (loginMessagePending_) {
        // The next request is already on its way; only the old response goes.
        connected_ = false;
        proxyConnected_ = false;
        relocationPending_ = false;
        receivedHeader_.clear();
        headerLineCount_ = 0;
        bodyLineCount_ = 0;
        contentLength_ = -1;
        contentType_.clear();
        transferEncoding_.clear();
        contentEncoding_.clear();
        responseVer_.clear();
        return;
    }
    std::string proto, user, pass, host, port, path;
    ParseURL(target, proto, user, pass, host, port, path);
    documentName_ = path;
    ExtractDocumentName();
    connected_ = false;
    proxyConnected_ = false;
    relocationPending_ = false;
    ApplyRelocationMethod();
    socket_->OnSessionClosed = [this](TObject*, std::uint16_t e) { SocketSessionClosed(e); };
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
    responseVer_.clear();
    if (!proxy_.empty()) {
        std::string pProto, pUser, pPass, pHost, pPort, pPath;
        ParseURL(proxy_, pProto, pUser, pPass, pHost, pPort, pPath);
        port_ = pPort.empty() ? proxyPort_ : pPort;
    }
    PostLogin();
}

} // namespace lp
