// Connection handling of the HTTP client: the look-up, the connect, the reuse of an open
// connection and the end of a connection.
#include "http/IcsHttpProt.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

void THttpCli::Login() {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Login " + hostname_);
    loginMessagePending_ = false;
    statusCode_ = 0;
    relocationPending_ = false;
    socket_->OnSessionClosed = [this](TObject*, std::uint16_t e) { SocketSessionClosed(e); };
    if (socket_->State() == TSocketState::wsConnected && closeAsked_) {
        // The last response ended this connection and its close is still under way: the
        // request goes on a new connection once the old one has closed.
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Waiting for the connection to close");
        socket_->OnSessionClosed = [this](TObject*, std::uint16_t) {
            ConnectionGone();
            TriggerSessionClosed();
            PostLogin(); // once the socket has finished closing
        };
        return;
    }
    if (socket_->State() == TSocketState::wsConnected) {
        SocketSessionConnected(0);
        return;
    }
    dnsResult_.clear();
    bodyLeftUnsent_ = false; // a new connection is made
    nextAddressPending_ = false;
    route_ = PlanRoute();
    addrIndex_ = 0;
    EnterState(THttpState::httpDnsLookup);
    socket_->SetLocalAddr(opts_.localAddr);
    socket_->SetLocalAddr6(opts_.localAddr6);
    const std::string familyProblem = RouteFamilyProblem(route_);
    if (!familyProblem.empty()) {
        // Refused before anything is looked up or sent.
        requestDoneError_ = httperr::AddressFamily;
        statusCode_ = 404;
        reasonPhrase_ = "can't connect: " + familyProblem;
        if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, reasonPhrase_);
        SocketSessionClosed(httperr::AddressFamily);
        return;
    }
    if (route_.source == THttpLookupSource::ResolveOption) {
        // The user gave the addresses: nothing to look up.
        AddressesKnown(route_.addresses);
        return;
    }
    try {
        socket_->SetSocketFamily(LookupFamily());
        socket_->SetAddr(route_.connectHost);
        socket_->DnsLookup(route_.connectHost);
    } catch (Exception& e) {
        statusCode_ = 404;
        reasonPhrase_ = e.Message();
        connected_ = false;
        EnterState(THttpState::httpReady);
    }
}

THttpConnectRoute THttpCli::PlanRoute() const {
    THttpConnectRoute r;
    r.host = hostname_;
    r.port = port_;
    r.connectHost = hostname_;
    r.connectPort = port_;
    // Through a proxy the origin is not connected to: the proxy is, and it reaches the origin.
    if (opts_.proxy.empty()) {
        if (const THttpConnectToEntry* c = FindConnectToEntry(opts_.connectToEntries, hostname_, port_)) {
            if (!c->connectHost.empty()) r.connectHost = c->connectHost;
            if (!c->connectPort.empty()) r.connectPort = c->connectPort;
            r.connectTo = true;
            r.source = THttpLookupSource::ConnectToOption;
        }
    }
    if (const THttpResolveEntry* e = FindResolveEntry(opts_.resolveEntries, r.connectHost, r.connectPort)) {
        r.source = THttpLookupSource::ResolveOption;
        r.addresses = e->addrs;
    } else if (!r.connectTo) {
        TIPv6Address a6;
        std::uint32_t scope = 0;
        if (WSocketIsIPv4(r.connectHost) || WSocketStrToIPv6(r.connectHost, a6, scope))
            r.source = THttpLookupSource::Literal;
    }
    return r;
}

std::string THttpCli::RouteKey(const THttpConnectRoute& route) const {
    // The addresses count only where the user gave them; looked-up ones are the look-up's.
    std::string key = route.connectHost + "\n" + route.connectPort + "\n" +
                      std::to_string(static_cast<int>(route.source)) + "\n" +
                      std::to_string(static_cast<int>(opts_.ipResolve));
    if (route.source == THttpLookupSource::ResolveOption)
        for (const std::string& a : route.addresses)
            key += "\n" + a;
    return key;
}

TSocketFamily THttpCli::LookupFamily() const {
    switch (opts_.ipResolve) {
    case THttpIpResolve::ipV4Only:
        return TSocketFamily::sfIPv4;
    case THttpIpResolve::ipV6Only:
        return TSocketFamily::sfIPv6;
    case THttpIpResolve::ipWhatever:
        break;
    }
    return opts_.socketFamily;
}

std::string THttpCli::RouteFamilyProblem(THttpConnectRoute& route) const {
    if (opts_.ipResolve == THttpIpResolve::ipWhatever) return std::string();
    const bool v6Only = opts_.ipResolve == THttpIpResolve::ipV6Only;
    const char* allowed = v6Only ? "IPv6" : "IPv4";
    const char* other = v6Only ? "IPv4" : "IPv6";
    const auto isOther = [&](const std::string& a) {
        TIPv6Address a6;
        std::uint32_t scope = 0;
        return v6Only ? WSocketIsIPv4(a) : WSocketStrToIPv6(a, a6, scope);
    };
    if (route.source == THttpLookupSource::ResolveOption) {
        std::vector<std::string> kept;
        std::string dropped;
        for (const std::string& a : route.addresses) {
            if (!isOther(a))
                kept.push_back(a);
            else
                dropped += (dropped.empty() ? "" : ", ") + a;
        }
        if (kept.empty())
            return "the addresses given for " + route.connectHost + " port " + route.connectPort + " (" +
                   dropped + ") are " + other + " and the connection may use " + allowed + " only";
        route.addresses = std::move(kept);
        return std::string();
    }
    if (isOther(route.connectHost))
        return route.connectHost + " is an " + other + " address and the connection may use " + allowed +
               " only";
    return std::string();
}

void THttpCli::SocketDnsLookupDone(std::uint16_t errCode) {
    if (errCode == 0) {
        std::vector<std::string> addresses = socket_->DnsResultList();
        if (addresses.empty() && !socket_->DnsResult().empty()) addresses.push_back(socket_->DnsResult());
        AddressesKnown(std::move(addresses));
        return;
    }
    if (state_ == THttpState::httpAborting) return; // a cancelled look-up
    requestDoneError_ = errCode;
    statusCode_ = 404;
    reasonPhrase_ = "can't resolve hostname to IP address";
    // With one family only, say which: the name may well have addresses of the other.
    if (opts_.ipResolve != THttpIpResolve::ipWhatever)
        reasonPhrase_ += std::string(": no ") + (opts_.ipResolve == THttpIpResolve::ipV6Only ? "IPv6" : "IPv4") +
                         " address found for " + route_.connectHost;
    SocketSessionClosed(errCode);
}

void THttpCli::AddressesKnown(std::vector<std::string> addresses) {
    route_.addresses = std::move(addresses);
    addrIndex_ = 0;
    dnsResult_ = route_.addresses.empty() ? std::string() : route_.addresses.front();
    EnterState(THttpState::httpDnsLookupDone);
    if (route_.addresses.empty()) {
        // A look-up that succeeded with no address of a family we use.
        requestDoneError_ = winsock::WSAHOST_NOT_FOUND;
        statusCode_ = 404;
        reasonPhrase_ = "can't resolve hostname to IP address";
        SocketSessionClosed(winsock::WSAHOST_NOT_FOUND);
        return;
    }
    ConfigureSocket();
    currentHost_ = hostname_;
    currentPort_ = port_;
    currentProtocol_ = protocol_;
    // As the next request plans it (before the family dropped any --resolve address).
    currentRouteKey_ = RouteKey(PlanRoute());
    if (protocol_ != "http" && protocol_ != "https") {
        requestDoneError_ = socket_->LastError();
        statusCode_ = 501;
        reasonPhrase_ = "Protocol \"" + protocol_ + "\" not implemented";
        socket_->Close();
        SocketSessionClosed(static_cast<std::uint16_t>(socket_->LastError()));
        return;
    }
    ConnectAddress();
}

void THttpCli::ConnectNextAddress() {
    // Only the attempt that asked for it goes on; an abort or a new request since drops it.
    if (!nextAddressPending_) return;
    nextAddressPending_ = false;
    if (state_ != THttpState::httpDnsLookupDone || addrIndex_ + 1 >= route_.addresses.size()) return;
    ++addrIndex_;
    dnsResult_ = route_.addresses[addrIndex_];
    ConfigureSocket();
    ConnectAddress();
}

void THttpCli::ConnectAddress() {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "connect to " + dnsResult_ + "/" + route_.connectPort);
    // The socket reports a failed start through OnError when that is assigned, and then
    // never reports the connection: while connecting it raises instead, so the request
    // ends at once with the socket's own words.
    bool failed = false;
    std::string why;
    TNotifyEvent onError = std::move(socket_->OnError);
    socket_->OnError = nullptr;
    try {
        socket_->Connect();
        const TSocketState s = socket_->State();
        failed = s != TSocketState::wsConnecting && s != TSocketState::wsConnected &&
                 s != TSocketState::wsSocksConnected;
    } catch (Exception& e) {
        failed = true;
        why = e.Message();
    }
    socket_->OnError = std::move(onError);
    if (failed) {
        if (!why.empty() && OnSocketError) OnSocketError(this);
        const int err = socket_->LastError();
        requestDoneError_ = err;
        statusCode_ = 404;
        if (err != 0 || why.empty())
            reasonPhrase_ =
                "can't connect: " + WSocketErrorDesc(err) + " (Error #" + std::to_string(err) + ")";
        else
            reasonPhrase_ = "can't connect: " + why;
        socket_->Close();
        SocketSessionClosed(static_cast<std::uint16_t>(err));
    }
}

void THttpCli::ConfigureSocket() {
    socket_->SetAddr(dnsResult_);
    socket_->SetLocalAddr(opts_.localAddr);
    socket_->SetLocalAddr6(opts_.localAddr6);
    socket_->SetPort(route_.connectPort);
    socket_->SetProto("tcp");
    socket_->SetSocksServer(opts_.socksServer);
    socket_->SetSocksLevel(opts_.socksLevel);
    socket_->SetSocksPort(opts_.socksPort);
    socket_->SetSocksUsercode(opts_.socksUsercode);
    socket_->SetSocksPassword(opts_.socksPassword);
    socket_->SetSocksAuthentication(opts_.socksAuthentication);
    receiveLen_ = 0;
    trailerPending_ = false;
    closeAsked_ = false;
    if (Options().Contains(THttpCliOption::httpoBandwidthControl)) {
        socket_->SetBandwidthLimit(static_cast<std::uint32_t>(opts_.bandwidthLimit));
        socket_->SetBandwidthSampling(static_cast<std::uint32_t>(opts_.bandwidthSampling));
    } else {
        socket_->SetBandwidthLimit(0);
    }
}

void THttpCli::SocketSessionConnected(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "SessionConnected");
    if (errCode != 0) {
        if (state_ == THttpState::httpDnsLookupDone && opts_.socksServer.empty() &&
            addrIndex_ + 1 < route_.addresses.size()) {
            // Another address is left: the socket closes now, and the next one is tried then.
            if (CheckLogOptions(TLogOption::loProtSpecInfo))
                DebugLog(TLogOption::loProtSpecInfo, "connect to " + dnsResult_ + "/" + route_.connectPort +
                                                         " failed: " + WSocketErrorDesc(errCode) +
                                                         " (Error #" + std::to_string(errCode) +
                                                         "); trying " + route_.addresses[addrIndex_ + 1]);
            nextAddressPending_ = true;
            return;
        }
        requestDoneError_ = errCode;
        statusCode_ = 404;
        reasonPhrase_ = WSocketErrorDesc(errCode) + " (Error #" + std::to_string(errCode) + ")";
        TriggerSessionConnected();
        return;
    }
    relocationPending_ = false;
    connected_ = true;
    EnterState(THttpState::httpConnected);
    TriggerSessionConnected();
    try {
        BeginResponse();
        if (!opts_.proxy.empty() && protocol_ == "https" &&
            (!proxyConnected_ || auth_.ProxyHandshakeUnderWay())) {
            EnterState(THttpState::httpWaitingProxyConnect);
            headerBuffer_.clear();
            if (opts_.requestVer == "1.0" || responseVer_ == "1.0" || responseVer_.empty())
                currProxyConnection_ = "Keep-Alive";
            SendRequest("CONNECT", opts_.requestVer);
            return;
        }
        EnterState(THttpState::httpWaitingHeader);
        if (requestType_ == THttpRequest::httpABORT || requestType_ == THttpRequest::httpCLOSE) return;
        SendRequest(RequestMethod(), opts_.requestVer);
        if (IsBodyRequest(requestType_) && !auth_.BodyHeldBack()) StartSendingBody();
    } catch (Exception& e) {
        RequestNotComposed(e);
    }
}

void THttpCli::DropConnection() {
    socket_->Close();
    connected_ = false;
}

void THttpCli::RequestNotComposed(const Exception& e) {
    // Set before the close, which otherwise reports a connection that ended without an answer.
    requestDoneError_ = httperr::RequestNotSent;
    statusCode_ = 404;
    reasonPhrase_ = e.Message();
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, reasonPhrase_);
    DropConnection();
}

void THttpCli::ConnectionGone() {
    DropReceived();
    trailerPending_ = false;
    closeAsked_ = false;
    connected_ = false;
    proxyConnected_ = false;
}

void THttpCli::SocketSessionClosed(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "SessionClosed Error: " + std::to_string(errCode));
    if (nextAddressPending_) {
        // A failed attempt with another address left: the request goes on once the socket has
        // finished closing (it resets its values after this event).
        PostMessageA(WindowHandle(), msgConnectNext_, 0, 0);
        return;
    }
    // Whether the response was cut short, decided before the end events change the picture.
    const bool closeDelimitedBody = state_ == THttpState::httpWaitingBody &&
                                    nextLineHandler_ == TLineHandler::Body && contentLength_ < 0 &&
                                    transferEncoding_ != "chunked";
    const bool cutShort = statusCode_ != 0 && !responseDone_ && !closeDelimitedBody &&
                          (state_ == THttpState::httpWaitingHeader || state_ == THttpState::httpWaitingBody);
    if (errCode != 0 && responseDone_ && requestDoneError_ == 0) {
        // The whole response had come: a reset now loses nothing of it (a server that closes
        // with bytes of ours unread resets the connection), so the request keeps its outcome.
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo,
                     "Connection reset after the response: " + WSocketErrorDesc(errCode) + " (Error #" +
                         std::to_string(errCode) + ")");
        errCode = 0;
    }
    ConnectionGone();
    if (errCode != 0) {
        // A request that had not failed yet fails for the socket's reason, in the socket's
        // words: not with the status line's text, nor with an empty one.
        if (requestDoneError_ == 0 && state_ != THttpState::httpReady)
            reasonPhrase_ = WSocketErrorDesc(errCode) + " (Error #" + std::to_string(errCode) + ")";
        requestDoneError_ = errCode;
    }
    if (receivingHeader_)
        TriggerHeaderEnd();
    else if (bodyLineCount_ > 0)
        TriggerDocEnd();
    if (!codingError_.empty() && requestDoneError_ == 0) {
        requestDoneError_ = httperr::ContentCoding;
        reasonPhrase_ = codingError_;
    }
    if (relocationPending_) {
        RelocationSessionClosed(errCode);
        return;
    }
    TriggerSessionClosed();
    if (state_ != THttpState::httpReady) {
        if (requestDoneError_ == 0 && statusCode_ == 0) {
            requestDoneError_ = httperr::NoStatusCode;
            reasonPhrase_ = "HTTP no status code (connection closed prematurely)";
        } else if (requestDoneError_ == 0 && cutShort) {
            // A response the close cut off is no success, whatever arrived of it.
            requestDoneError_ = httperr::ResponseCutShort;
            reasonPhrase_ = "Connection closed before the end of the response";
            if (CheckLogOptions(TLogOption::loProtSpecErr))
                DebugLog(TLogOption::loProtSpecErr, reasonPhrase_);
        }
        nextLineHandler_ = TLineHandler::None;
        PostReady();
    }
}

void THttpCli::TriggerSessionConnected() {
    if (OnSessionConnected) OnSessionConnected(this);
}

void THttpCli::TriggerSessionClosed() {
    if (OnSessionClosed) OnSessionClosed(this);
}

} // namespace lp
