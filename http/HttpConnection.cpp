// The connection of the HTTP client: route, look-up, connect, reuse and close.
#include "http/HttpConnection.h"

#include "http/IcsHttpProt.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

THttpConnection::THttpConnection(THttpCli& owner) : cli_(owner) {}

THttpConnection::~THttpConnection() {
    Unhook();
}

void THttpConnection::SetSocket(std::unique_ptr<TWSocket> socket) {
    Unhook();
    socket_ = std::move(socket);
    THttpCli& c = cli_;
    // A body block goes to the system in one piece rather than in blocks of the socket's own
    // default size.
    socket_->SetBufSize(c.opts_.sendBlockSize);
    // Without Nagle's algorithm: the client writes whole heads, body blocks and HTTP/2 frames,
    // and a small write behind one not yet acknowledged (the tail of a body block, a small POST
    // body after its head, the next request's HEADERS after our SETTINGS acknowledgement) would
    // wait for the server's delayed ACK, up to 40 ms.
    TWSocketOptions options = socket_->ComponentOptions();
    options += TWSocketOption::wsoTcpNoDelay;
    socket_->SetComponentOptions(options);
    socket_->OnSessionClosed = [this](TObject*, std::uint16_t e) { Closed(e); };
    // Exceptions of a data handler reach the socket's background-exception handling, as
    // they would from the socket's own message dispatch.
    socket_->OnDataAvailable = [this, &c](TObject*, std::uint16_t e) {
        try {
            c.SocketDataAvailable(e);
        } catch (Exception& ex) {
            socket_->HandleBgException(ex);
        } catch (std::exception& ex) {
            Exception wrapped(ex.what());
            socket_->HandleBgException(wrapped);
        }
    };
    socket_->OnSessionConnected = [&c](TObject*, std::uint16_t e) { c.SocketSessionConnected(e); };
    socket_->OnDataSent = [&c](TObject*, std::uint16_t e) { c.SocketDataSent(e); };
    socket_->OnDnsLookupDone = [this](TObject*, std::uint16_t e) { LookupDone(e); };
    socket_->OnSocksError = [&c](TObject* s, int error, const std::string& msg) {
        if (c.OnSocksError) c.OnSocksError(s, error, msg);
    };
    socket_->OnSocksConnected = [&c](TObject* s, std::uint16_t e) {
        if (c.OnSocksConnected) c.OnSocksConnected(s, e);
    };
    socket_->OnError = [&c](TObject*) {
        if (c.OnSocketError) c.OnSocketError(&c);
    };
    socket_->OnBgAbort = [&c] { c.AbortComponent(); };
}

void THttpConnection::Unhook() {
    if (!socket_) return;
    // The socket's close must not reach a client that is going away.
    socket_->OnSessionClosed = nullptr;
    socket_->OnDataAvailable = nullptr;
    socket_->OnSessionConnected = nullptr;
    socket_->OnDataSent = nullptr;
    socket_->OnDnsLookupDone = nullptr;
    socket_->OnSocksError = nullptr;
    socket_->OnSocksConnected = nullptr;
    socket_->OnError = nullptr;
    socket_->OnBgAbort = nullptr;
}

void THttpConnection::Closed(std::uint16_t errCode) {
    switch (closeThen_) {
    case THttpCloseThen::EndRequest:
        cli_.SocketSessionClosed(errCode);
        return;
    case THttpCloseThen::Reconnect:
        cli_.ConnectionGone();
        cli_.TriggerSessionClosed();
        cli_.PostLogin(); // once the socket has finished closing
        return;
    case THttpCloseThen::Relocate:
        // The next hop opens a connection of its own: nothing of this one's exchange (an HTTP/2
        // session with its streams) may carry over to it.
        cli_.ConnectionGone();
        cli_.RelocationSessionClosed(errCode);
        return;
    }
}

// ------------------------------------------------------------------ the route

THttpConnectRoute THttpConnection::PlanRoute(const std::string& host, const std::string& port) const {
    const THttpRequestOptions& o = cli_.opts_;
    THttpConnectRoute r;
    r.host = host;
    r.port = port;
    r.connectHost = host;
    r.connectPort = port;
    // Through a proxy the origin is not connected to: the proxy is, and it reaches the origin.
    if (o.proxy.empty()) {
        if (const THttpConnectToEntry* c = FindConnectToEntry(o.connectToEntries, host, port)) {
            if (!c->connectHost.empty()) r.connectHost = c->connectHost;
            if (!c->connectPort.empty()) r.connectPort = c->connectPort;
            r.connectTo = true;
            r.source = THttpLookupSource::ConnectToOption;
        }
    }
    if (const THttpResolveEntry* e = FindResolveEntry(o.resolveEntries, r.connectHost, r.connectPort)) {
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

std::string THttpConnection::RouteKey(const THttpConnectRoute& route) const {
    // The addresses count only where the user gave them; looked-up ones are the look-up's.
    std::string key = route.connectHost + "\n" + route.connectPort + "\n" +
                      std::to_string(static_cast<int>(route.source)) + "\n" +
                      std::to_string(static_cast<int>(cli_.opts_.ipResolve));
    if (route.source == THttpLookupSource::ResolveOption)
        for (const std::string& a : route.addresses)
            key += "\n" + a;
    return key;
}

TSocketFamily THttpConnection::LookupFamily() const {
    switch (cli_.opts_.ipResolve) {
    case THttpIpResolve::ipV4Only:
        return TSocketFamily::sfIPv4;
    case THttpIpResolve::ipV6Only:
        return TSocketFamily::sfIPv6;
    case THttpIpResolve::ipWhatever:
        break;
    }
    return cli_.opts_.socketFamily;
}

std::string THttpConnection::RouteFamilyProblem(THttpConnectRoute& route) const {
    const THttpIpResolve ipResolve = cli_.opts_.ipResolve;
    if (ipResolve == THttpIpResolve::ipWhatever) return std::string();
    const bool v6Only = ipResolve == THttpIpResolve::ipV6Only;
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

// ------------------------------------------------------------------ opening

void THttpConnection::Open(const std::string& host, const std::string& port) {
    THttpCli& c = cli_;
    dnsResult_.clear();
    bodyLeftUnsent = false; // a new connection is made
    nextAddressPending_ = false;
    route_ = PlanRoute(host, port);
    addrIndex_ = 0;
    c.EnterState(THttpState::httpDnsLookup);
    socket_->SetLocalAddr(c.opts_.localAddr);
    socket_->SetLocalAddr6(c.opts_.localAddr6);
    const std::string familyProblem = RouteFamilyProblem(route_);
    if (!familyProblem.empty()) {
        // Refused before anything is looked up or sent.
        c.requestDoneError_ = httperr::AddressFamily;
        c.statusCode_ = 404;
        c.reasonPhrase_ = "can't connect: " + familyProblem;
        if (c.CheckLogOptions(TLogOption::loProtSpecErr))
            c.DebugLog(TLogOption::loProtSpecErr, c.reasonPhrase_);
        c.SocketSessionClosed(httperr::AddressFamily);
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
        c.statusCode_ = 404;
        c.reasonPhrase_ = e.Message();
        connected = false;
        c.EndRequest();
    }
}

void THttpConnection::LookupDone(std::uint16_t errCode) {
    THttpCli& c = cli_;
    if (errCode == 0) {
        std::vector<std::string> addresses = socket_->DnsResultList();
        if (addresses.empty() && !socket_->DnsResult().empty()) addresses.push_back(socket_->DnsResult());
        AddressesKnown(std::move(addresses));
        return;
    }
    if (c.state_ == THttpState::httpAborting) return; // a cancelled look-up
    c.requestDoneError_ = errCode;
    c.statusCode_ = 404;
    c.reasonPhrase_ = "can't resolve hostname to IP address";
    // With one family only, say which: the name may well have addresses of the other.
    const THttpIpResolve ipResolve = c.opts_.ipResolve;
    if (ipResolve != THttpIpResolve::ipWhatever)
        c.reasonPhrase_ += std::string(": no ") + (ipResolve == THttpIpResolve::ipV6Only ? "IPv6" : "IPv4") +
                           " address found for " + route_.connectHost;
    c.SocketSessionClosed(errCode);
}

void THttpConnection::AddressesKnown(std::vector<std::string> addresses) {
    THttpCli& c = cli_;
    route_.addresses = std::move(addresses);
    addrIndex_ = 0;
    dnsResult_ = route_.addresses.empty() ? std::string() : route_.addresses.front();
    c.EnterState(THttpState::httpDnsLookupDone);
    if (route_.addresses.empty()) {
        // A look-up that succeeded with no address of a family we use.
        c.requestDoneError_ = winsock::WSAHOST_NOT_FOUND;
        c.statusCode_ = 404;
        c.reasonPhrase_ = "can't resolve hostname to IP address";
        c.SocketSessionClosed(winsock::WSAHOST_NOT_FOUND);
        return;
    }
    c.ConfigureSocket();
    currentHost_ = route_.host;
    currentPort_ = route_.port;
    currentProtocol_ = c.protocol_;
    // As the next request plans it (before the family dropped any --resolve address).
    currentRouteKey_ = RouteKey(PlanRoute(route_.host, route_.port));
    if (c.protocol_ != "http" && c.protocol_ != "https") {
        c.requestDoneError_ = socket_->LastError();
        c.statusCode_ = 501;
        c.reasonPhrase_ = "Protocol \"" + c.protocol_ + "\" not implemented";
        socket_->Close();
        c.SocketSessionClosed(static_cast<std::uint16_t>(socket_->LastError()));
        return;
    }
    ConnectAddress();
}

bool THttpConnection::TryNextAddress(std::uint16_t errCode) {
    THttpCli& c = cli_;
    if (c.state_ != THttpState::httpDnsLookupDone || !c.opts_.socksServer.empty() ||
        addrIndex_ + 1 >= route_.addresses.size())
        return false;
    // Another address is left: the socket closes now, and the next one is tried then.
    if (c.CheckLogOptions(TLogOption::loProtSpecInfo))
        c.DebugLog(TLogOption::loProtSpecInfo, "connect to " + dnsResult_ + "/" + route_.connectPort +
                                                   " failed: " + WSocketErrorDesc(errCode) + " (Error #" +
                                                   std::to_string(errCode) + "); trying " +
                                                   route_.addresses[addrIndex_ + 1]);
    nextAddressPending_ = true;
    return true;
}

void THttpConnection::ConnectNextAddress() {
    // Only the attempt that asked for it goes on; an abort or a new request since drops it.
    if (!nextAddressPending_) return;
    nextAddressPending_ = false;
    if (cli_.state_ != THttpState::httpDnsLookupDone || addrIndex_ + 1 >= route_.addresses.size()) return;
    ++addrIndex_;
    dnsResult_ = route_.addresses[addrIndex_];
    cli_.ConfigureSocket();
    ConnectAddress();
}

void THttpConnection::ConnectAddress() {
    THttpCli& c = cli_;
    if (c.CheckLogOptions(TLogOption::loProtSpecInfo))
        c.DebugLog(TLogOption::loProtSpecInfo, "connect to " + dnsResult_ + "/" + route_.connectPort);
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
        if (!why.empty() && c.OnSocketError) c.OnSocketError(&c);
        const int err = socket_->LastError();
        c.requestDoneError_ = err;
        c.statusCode_ = 404;
        if (err != 0 || why.empty())
            c.reasonPhrase_ =
                "can't connect: " + WSocketErrorDesc(err) + " (Error #" + std::to_string(err) + ")";
        else
            c.reasonPhrase_ = "can't connect: " + why;
        socket_->Close();
        c.SocketSessionClosed(static_cast<std::uint16_t>(err));
    }
}

void THttpConnection::Configure() {
    const THttpRequestOptions& o = cli_.opts_;
    socket_->SetAddr(dnsResult_);
    socket_->SetLocalAddr(o.localAddr);
    socket_->SetLocalAddr6(o.localAddr6);
    socket_->SetPort(route_.connectPort);
    socket_->SetProto("tcp");
    socket_->SetSocksServer(o.socksServer);
    socket_->SetSocksLevel(o.socksLevel);
    socket_->SetSocksPort(o.socksPort);
    socket_->SetSocksUsercode(o.socksUsercode);
    socket_->SetSocksPassword(o.socksPassword);
    socket_->SetSocksAuthentication(o.socksAuthentication);
    closeAsked_ = false;
    if (cli_.Options().Contains(THttpCliOption::httpoBandwidthControl)) {
        socket_->SetBandwidthLimit(static_cast<std::uint32_t>(o.bandwidthLimit));
        socket_->SetBandwidthSampling(static_cast<std::uint32_t>(o.bandwidthSampling));
    } else {
        socket_->SetBandwidthLimit(0);
    }
}

// ------------------------------------------------------------------ reuse and the end

bool THttpConnection::SameEndpoint(const std::string& host, const std::string& port,
                                   const std::string& protocol) const {
    return host == currentHost_ && port == currentPort_ && protocol == currentProtocol_ &&
           RouteKey(PlanRoute(host, port)) == currentRouteKey_;
}

bool THttpConnection::Serves(const std::string& host, const std::string& port, const std::string& protocol,
                             const std::string& origin) const {
    return socket_->State() == TSocketState::wsConnected && !bodyLeftUnsent && !closeAsked_ &&
           SameEndpoint(host, port, protocol) && (!proxyConnected || tunnelOrigin == origin);
}

void THttpConnection::AskClose() {
    closeAsked_ = true;
    socket_->CloseDelayed();
}

void THttpConnection::Gone() {
    closeAsked_ = false;
    connected = false;
    proxyConnected = false;
    tunnelOrigin.clear();
}

THttpNegotiated THttpConnection::Negotiated() const {
    THttpNegotiated n;
    const SSL* ssl = socket_->Ssl();
    if (!ssl || socket_->SslState() < TSslState::sslStateEstablished) return n;
    n.tls = true;
    n.tlsVersion = SSL_get_version(ssl);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    if (alpn && alpnLen) n.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    return n;
}

} // namespace lp
