// linkprobe-cli serve: a small HTTP/1.0, 1.1 and 2 server on the project's own socket stack, the
// peer a tester runs where no real service gives the answers they need (a slow trickle, a
// redirect chain, a Digest or NTLM challenge, a body of a terabyte, a reset stream). One
// listening socket accepts into one TServeConnection per client; each connection parses its
// requests with TServeRequestParser (HTTP/1) or its TServeHttp2Framing's session (HTTP/2), has
// them answered by its TServeEndpoints (the endpoints listed by ServeEndpointHelp) as response
// records, and writes those with its TServeHttp1Writer or its TServeHttp2Framing.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "server/ServeAuth.h"
#include "socket/TWSocket.h"
#include "tls/SslContext.h"

namespace lp {

class TServeConnection;

struct TServeConfig {
    std::string addr = "127.0.0.1"; // an IPv4 or IPv6 literal
    std::string port = "8080";      // "0": any free port
    bool tls = false;
    std::string certFile; // PEM certificate (chain) and key of the TLS server
    std::string keyFile;
    // The one account /ntlm checks; without it /ntlm answers 503.
    bool haveNtlmUser = false;
    std::string ntlmUser;
    std::string ntlmPassword;
    // HTTP/2: our receive windows, each stream's (SETTINGS_INITIAL_WINDOW_SIZE) and the
    // connection's, 1 to 2^31-1; and the streams a client may open at once
    // (SETTINGS_MAX_CONCURRENT_STREAMS).
    std::uint32_t h2Window = 65535;
    std::uint32_t h2MaxStreams = 100;
};

// One line of text for the log (no line end).
using TServeLog = std::function<void(const std::string& line)>;

class TServeServer {
public:
    TServeServer(TServeConfig config, TServeLog log);
    ~TServeServer();
    TServeServer(const TServeServer&) = delete;
    TServeServer& operator=(const TServeServer&) = delete;

    // Opens the listening socket; raises (Exception or std::exception) with the reason.
    void Start();
    // The port listened on (the real one when 0 was asked).
    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:PORT/" or "https://[::1]:PORT/".
    std::string BaseUrl() const;
    // Runs the message loop until stop becomes non-zero (set by a signal handler), then closes
    // every connection and the listening socket.
    void Run(const volatile std::sig_atomic_t& stop);
    // Frees the connections that have ended; called from the loop, outside their events.
    void Reap();
    std::size_t ConnectionCount() const { return connections_.size(); }

    // For the connections.
    const TServeConfig& Config() const { return config_; }
    TSslContext* SslContextForConnections() const { return sslContext_.get(); }
    // The ALPN choice of every TLS connection: "h2" when the client offers it (whatever its
    // order), else "http/1.1" when it offers that, else none (serve speaks no other protocol,
    // and a client that offers only others gets no answer rather than a refused handshake; it
    // is then spoken to in HTTP/1).
    static TSslAlpnSelectEvent AlpnSelectForConnections();
    void Log(const std::string& line) const;
    TServeDigestNonces& DigestNonces() { return nonces_; }

private:
    void Accept();

    TServeConfig config_;
    TServeLog log_;
    std::unique_ptr<TSslContext> sslContext_;
    std::unique_ptr<TWSocket> listener_;
    std::list<std::unique_ptr<TServeConnection>> connections_;
    TServeDigestNonces nonces_;
    std::uint16_t port_ = 0;
};

// The endpoints, one line each, for --help and for the answer to "/".
const char* ServeEndpointHelp();

} // namespace lp
