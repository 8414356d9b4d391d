// The connection a request of THttpCli goes over: the socket and everything about reaching the
// peer (the route, the name look-up, the connect to one address after another, SOCKS through the
// socket, the TLS start), whether an open connection serves the next request, and the one
// handler of the connection's close. The request driver (THttpCli) hears of what happens
// through its Socket... steps; the connection knows nothing of HTTP messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpAddressOverrides.h"
#include "http/HttpRequestOptions.h"
#include "socket/TWSocket.h"

namespace lp {

class THttpCli;

// What a close of the connection leads to. The request driver says so before it closes the
// connection itself or waits for a close; a close the peer makes finds EndRequest.
enum class THttpCloseThen : std::uint8_t {
    EndRequest = 0, // the request under way hears of it (THttpCli::SocketSessionClosed)
    Reconnect = 1,  // a close the request waited for: it goes on a new connection
    Relocate = 2,   // a relocation to another endpoint closed it (THttpCli::RelocationSessionClosed)
};

// What the connection agreed with its peer, known once it is ready for a request.
struct THttpNegotiated {
    bool tls = false;
    std::string tlsVersion; // "TLSv1.3" and the like; empty without TLS
    std::string alpn;       // the protocol agreed by ALPN; empty when none was
};

class THttpConnection {
public:
    explicit THttpConnection(THttpCli& owner);
    ~THttpConnection();
    THttpConnection(const THttpConnection&) = delete;
    THttpConnection& operator=(const THttpConnection&) = delete;

    TWSocket* Socket() const { return socket_.get(); }
    // Takes the socket the client made (THttpCli::CreateSocket) and points its events at the
    // client: the only place they are assigned.
    void SetSocket(std::unique_ptr<TWSocket> socket);
    // The socket's events reach nobody any more (the client is going away).
    void Unhook();
    // Unhooks and destroys the socket.
    void DropSocket() {
        Unhook();
        socket_.reset();
    }

    // ------------------------------------------------------------------ the route
    // Where host and port connect by the entries and IpResolve, with the addresses when no
    // look-up is needed for them (a --resolve entry).
    THttpConnectRoute PlanRoute(const std::string& host, const std::string& port) const;
    // What makes two connections to the same request host interchangeable: the route.
    std::string RouteKey(const THttpConnectRoute& route) const;
    // Why the route cannot be taken under IpResolve (a literal or --resolve addresses of the
    // other family only); empty when it can. Drops --resolve addresses of the other family.
    std::string RouteFamilyProblem(THttpConnectRoute& route) const;
    // The look-up family IpResolve and SocketFamily give.
    TSocketFamily LookupFamily() const;
    // How the connection last opened (or being opened) found its address.
    const THttpConnectRoute& Route() const { return route_; }
    const std::string& Address() const { return dnsResult_; }

    // ------------------------------------------------------------------ opening
    // Looks host:port up (or takes the addresses a --resolve entry gives) and connects.
    void Open(const std::string& host, const std::string& port);
    // The socket's look-up ended.
    void LookupDone(std::uint16_t errCode);
    // A connection attempt failed with errCode: true when another address is left, which is
    // tried once the socket has closed.
    bool TryNextAddress(std::uint16_t errCode);
    // The close after a failed attempt has come: on to the next address (a message of the
    // client's, msgConnectNext_).
    void ConnectNextAddress();
    bool NextAddressPending() const { return nextAddressPending_; }
    // Readies the socket before each connect: address, port, SOCKS, bandwidth.
    void Configure();

    // ------------------------------------------------------------------ reuse and the end
    // The open connection serves a request to host:port over protocol whose origin is
    // "host:port" origin: nothing was left unsent on it, its close was not asked for, the route
    // is the same, and a proxy's tunnel leads to that origin (its TLS session was made for it).
    bool Serves(const std::string& host, const std::string& port, const std::string& protocol,
                const std::string& origin) const;
    // The connection last opened went to host:port over protocol by the route they plan now.
    bool SameEndpoint(const std::string& host, const std::string& port, const std::string& protocol) const;
    // The last response ended the connection and our close of it has been asked for: it may
    // still look open (a TLS shutdown waits for the peer) but carries nothing more.
    bool CloseAsked() const { return closeAsked_; }
    void AskClose();
    THttpCloseThen CloseThen() const { return closeThen_; }
    void SetCloseThen(THttpCloseThen then) { closeThen_ = then; }
    // The connection has ended: nothing asked of it counts any more.
    void Gone();
    // The socket runs TLS and its handshake has not ended yet.
    bool TlsPending() const {
        return socket_->SslEnable() && socket_->SslState() < TSslState::sslStateEstablished;
    }
    // What was agreed with the peer (TLS version, ALPN), read from the socket.
    THttpNegotiated Negotiated() const;

    // The request runs on an open connection (or its TLS is up through the tunnel).
    bool connected = false;
    // A proxy's CONNECT answer opened the tunnel of this connection, to tunnelOrigin
    // ("host:port" of its CONNECT line).
    bool proxyConnected = false;
    std::string tunnelOrigin;
    // The last request ended before its body was all sent: the connection is not reused.
    bool bodyLeftUnsent = false;

private:
    void AddressesKnown(std::vector<std::string> addresses);
    void ConnectAddress();
    // The socket's close: what it leads to as CloseThen says.
    void Closed(std::uint16_t errCode);

    THttpCli& cli_;
    std::unique_ptr<TWSocket> socket_;
    THttpConnectRoute route_;
    std::size_t addrIndex_ = 0;
    std::string dnsResult_;
    // Of the connection last opened: the request host, port and scheme and the key of its route.
    std::string currentHost_, currentPort_, currentProtocol_, currentRouteKey_;
    bool nextAddressPending_ = false;
    bool closeAsked_ = false;
    THttpCloseThen closeThen_ = THttpCloseThen::EndRequest;
};

} // namespace lp
