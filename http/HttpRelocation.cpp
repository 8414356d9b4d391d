// Relocation: the decision (THttpRelocation) and the steps of the request driver. The new target
// is worked out while the response header is read (ProcessLocation), the response is read to
// its end, and then the request is issued again (StartRelocation on the same connection,
// RelocationSessionClosed after closing it). Only the final response ends the request.
#include "http/HttpRelocation.h"

#include <algorithm>
#include <cctype>

#include "http/HttpTarget.h"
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

// ------------------------------------------------------------------ the decision

THttpRelocationStep THttpRelocation::Decide(int status, const std::string& value,
                                            const THttpRelocationRequest& current) {
    THttpRelocationStep step;
    // White space around the value is no part of it; an empty value names no target.
    std::string v = IcsTrim(value);
    if (v.empty()) return step;
    if (v.compare(0, 2, "//") == 0) v = current.protocol + ":" + v;
    if (current.request == THttpRequest::httpPUT || current.request == THttpRequest::httpPATCH) {
        // Reported, never followed: the body would go somewhere the application did not choose.
        step.kind = THttpLocationKind::Reported;
        step.location = v;
        return step;
    }
    if (!current.followRelocation) return step;
    // Only a redirect sends the request elsewhere. Any other answer that names a Location (a
    // 201 naming what it created, a 200 naming where its content lives) is the final one. The
    // status line came before this header line.
    if (!IsRedirectStatus(status)) return step;
    // A response whose Location was refused stays the final one, whatever else it names.
    if (!error_.empty()) return step;
    // A line break would end the next request's line early and make the rest of the value a
    // header line of the server's choosing (a bare CR is a line end to some servers).
    if (HasLineBreakOrNul(v)) return Refuse(v, "holds a CR, LF or NUL byte");

    // The reference is resolved against the URL of the request that got it; through a proxy
    // the request target is that URL already.
    const std::string base =
        !current.proxy
            ? current.protocol + "://" + UrlHost(current.host) +
                  (current.port != DefaultPort(current.protocol) ? ":" + current.port : std::string()) +
                  current.path
            : current.path;
    const std::string resolved = ResolveReference(base, v);
    // Targets of another kind ("mailto:", "ftp://"...) are not followed: this is the answer.
    if (!StartsWithNoCase(resolved, "http://") && !StartsWithNoCase(resolved, "https://")) return step;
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
    if (unfit(host) || unfit(port)) return Refuse(v, "names a host with a space or a control byte");

    if (current.proxy && UrlOrigin(target) == UrlOrigin(current.path)) {
        // The same server through the same proxy: only the request target changes.
        step.kind = THttpLocationKind::SameServer;
        step.requestTarget = EncodeRequestTarget(target);
        step.location = resolved;
        return step;
    }
    if (host.empty()) {
        // "http:///x" and the like: the current server is meant.
        host = current.targetHost;
        if (port.empty() && proto == current.protocol)
            port = current.targetPort != DefaultPort(proto) ? current.targetPort : "";
    }
    // A query straight after the host ("http://h?q") still needs the root before it.
    if (path.empty() || path[0] == '?') path.insert(0, "/");
    step.kind = THttpLocationKind::NewTarget;
    step.host = host;
    // The port of the new target. Through a proxy it differs from the proxy's, which makes the
    // relocation close the connection, as a tunnel to the old target needs; the close restores
    // the proxy's port.
    step.port = port.empty() ? DefaultPort(proto) : port;
    step.protocol = proto;
    step.user = user;
    step.pass = pass;
    const std::string url =
        proto + "://" + UrlHost(host) + (port.empty() ? std::string() : ":" + port) + path;
    // Spaces, control bytes and bytes outside ASCII go out as escapes, as browsers send them.
    step.requestTarget = EncodeRequestTarget(current.proxy ? url : path);
    step.location = url + fragment;
    return step;
}

THttpRelocationStep THttpRelocation::Refuse(const std::string& value, const std::string& why) {
    error_ = "Redirect not followed: its Location \"" + EscapeForMessage(value) + "\" " + why;
    THttpRelocationStep step;
    step.kind = THttpLocationKind::Refused;
    return step;
}

bool THttpRelocation::ChangesToGet(int status, THttpRequest request) {
    return (status == 303 && request != THttpRequest::httpHEAD) ||
           (request == THttpRequest::httpPOST && (status == 301 || status == 302));
}

bool THttpRelocation::Count(int maxCount, const THttpRelocationExceededHook& exceeded) {
    ++count_;
    if (count_ <= maxCount) return true;
    bool allowMore = false;
    if (exceeded) exceeded(count_, allowMore);
    return allowMore;
}

// ------------------------------------------------------------------ the client's steps

void THttpCli::ProcessLocation(const std::string& value) {
    const THttpRelocationStep step = relocation_.Decide(
        statusCode_, value,
        THttpRelocationRequest{protocol_, hostname_, port_, targetHost_, targetPort_, path_, requestType_,
                               !opts_.proxy.empty(), opts_.followRelocation});
    switch (step.kind) {
    case THttpLocationKind::None:
        return;
    case THttpLocationKind::Reported:
        location_ = step.location;
        return;
    case THttpLocationKind::Refused:
        // The response is the final one, and why is logged and kept in LocationError.
        relocationPending_ = false;
        if (CheckLogOptions(TLogOption::loProtSpecErr))
            DebugLog(TLogOption::loProtSpecErr, relocation_.Error());
        return;
    case THttpLocationKind::SameServer:
        relocationPending_ = true;
        path_ = step.requestTarget;
        location_ = step.location;
        return;
    case THttpLocationKind::NewTarget:
        relocationPending_ = true;
        targetHost_ = step.host;
        port_ = step.port;
        targetPort_ = port_;
        protocol_ = step.protocol;
        // Which credentials go to the target, once its protocol, host and port are known.
        ApplyAuthKeepAlive(auth_.RelocationCredentials(TargetOrigin(), step.user, step.pass, head_.version));
        if (opts_.proxy.empty()) hostname_ = step.host;
        path_ = step.requestTarget;
        location_ = step.location;
        return;
    }
}

void THttpCli::ApplyRelocationMethod() {
    if (THttpRelocation::ChangesToGet(statusCode_, requestType_)) {
        // The redirect asks for a GET, whatever method the first request had.
        currCustomMethod_.clear();
        requestType_ = THttpRequest::httpGET;
    }
}

bool THttpCli::CountRelocation() {
    if (relocation_.Count(opts_.locationChangeMaxCount, [this](int count, bool& allowMore) {
            if (OnLocationChangeExceeded) OnLocationChangeExceeded(this, count, allowMore);
        }))
        return true;
    // The redirecting response is the request's result; nothing may follow it later.
    relocationPending_ = false;
    PostReady();
    return false;
}

void THttpCli::StartRelocation() {
    const bool newConnection = !conn_.SameEndpoint(hostname_, port_, protocol_) || fCloseReq_;
    if (ex_->sendingBody_ && !newConnection) {
        // The answer came before the whole body was sent. The server reads what is left of it as
        // this request's body, so the rest must go out before the next request can follow on the
        // same connection: SocketDataSent goes on with the relocation once the body has ended.
        ex_->readyPending_ = true;
        return;
    }
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Starting relocation process");
    rcvdCount_ = 0;
    ex_->DropReceived();
    ex_->bodyLineCount_ = 0;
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
    auth_.NewProxyConnection();
    if (loginMessagePending_) {
        // The next request is already on its way; only the old response goes.
        conn_.connected = false;
        conn_.proxyConnected = false;
        relocationPending_ = false;
        head_.lines.clear();
        ex_->DropReceived();
        ex_->bodyLineCount_ = 0;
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
    // Nothing of the old response or its connection (an error of its close included) carries
    // over into the new request.
    RestartRequest();
    head_.version.clear();
    if (!opts_.proxy.empty()) port_ = ProxyPortOf(opts_.proxy, opts_.proxyPort);
    PostLogin();
}

} // namespace lp
