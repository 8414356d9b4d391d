/*
 * Runs the listening side of serve on a single message loop. Start prepares the TLS context and
 * opens the listener, whose event makes Accept add a connection to the list; Run then dispatches
 * the messages that drive the sockets and, between batches, frees the connections that have ended.
 * Connections keep a reference to the server and reach the configuration, TLS context, nonces and
 * log through it, so they must go before it does. Start has to come before Run, and before Port or
 * BaseUrl give a real port.
 */
#include "server/ServeServer.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Messaging.h"
#include "server/ServeConnection.h"

namespace lp {

namespace {

constexpr int MessagesPerTurn = 256; // then the loop looks at the stop flag and reaps

} // namespace

const char* ServeEndpointHelp() {
    return "Endpoints (any method; HEAD gives the header only):\n"
           "  /                      this list\n"
           "  /bytes/N               N bytes (up to 2^40) of a fixed pattern, streamed, with Content-Length\n"
           "  /chunked/N             the same N bytes in chunks (HTTP/1.0: no length, closed at the end)\n"
           "  /status/CODE           that status (200-599); 3xx with a Location, 401 with a Basic challenge\n"
           "  /redirect/N            N redirects (302, relative Location) to /redirect/0, which answers 200\n"
           "  /basic-auth/USER/PASS  200 for those Basic credentials, else 401 with a Basic challenge\n"
           "  /digest-auth/USER/PASS 200 for those Digest credentials (MD5, qop auth), else 401 with a "
           "challenge\n"
           "  /ntlm                  NTLM (v1 or v2) for the user of --ntlm-user; 503 without it\n"
           "  /delay/MS              200 after MS milliseconds (up to 600000)\n"
           "  /drip?bytes=N&ms=M     N bytes (Content-Length), one every M milliseconds\n"
           "  /gzip, /brotli         a JSON body with Content-Encoding gzip / br, whatever the client "
           "accepts\n"
           "  /echo                  the request line, header lines and body as received, as JSON\n"
           "                         (a body that is not UTF-8 comes as body_base64)\n"
           "  /close                 a header that announces 1024 bytes, then the connection closes\n"
           "  /h2/rst/CODE           HTTP/2: the head, then RST_STREAM with CODE (a number or a name,\n"
           "                         INTERNAL_ERROR); over HTTP/1 404\n"
           "  /h2/goaway/CODE        HTTP/2: the head, then GOAWAY with CODE naming that stream, and\n"
           "                         the connection closes; over HTTP/1 404\n"
           "  /h2/ntlm               HTTP/2: RST_STREAM HTTP_1_1_REQUIRED; over HTTP/1 as /ntlm\n"
           "HTTP/2: with --tls by ALPN h2, on clear text with prior knowledge (the client preface).\n"
           "Bad requests get 400 with the reason and the connection closed; a request header over\n"
           "64 KiB gets 431; a body over 16 MiB gets 413.\n";
}

TServeServer::TServeServer(TServeConfig config, TServeLog log)
    : config_(std::move(config)), log_(std::move(log)) {}

// Connections are aborted and freed while the members they reach through the server still exist.
// After Run the list is already empty, but listener_ is still set, so Close is called again;
// without a Start there is no listener to close.
TServeServer::~TServeServer() {
    for (auto& c : connections_)
        c->Abort();
    connections_.clear();
    if (listener_) listener_->Close();
}

void TServeServer::Start() {
    if (config_.tls) {
        sslContext_ = std::make_unique<TSslContext>();
        sslContext_->SetSslCertFile(config_.certFile);
        sslContext_->SetSslPrivKeyFile(config_.keyFile);
        // On the server side this concerns client certificates: none is demanded.
        sslContext_->SetSslVerifyPeer(false);
        sslContext_->InitContext();
    }
    listener_ = std::make_unique<TWSocket>();
    listener_->SetAddr(config_.addr);
    listener_->SetPort(config_.port);
    listener_->SetProto("tcp");
    listener_->SetListenBacklog(128);
    // Set before Listen, so that no client can arrive without a handler to take it.
    listener_->OnSessionAvailable = [this](TObject*, std::uint16_t) { Accept(); };
    listener_->Listen();
    // Read back only after Listen, because with port "0" the system picks the number while the
    // socket is bound.
    port_ = static_cast<std::uint16_t>(std::stoi(listener_->GetXPort()));
}

TSslAlpnSelectEvent TServeServer::AlpnSelectForConnections() {
    // The outer loop runs over our own preference, not the client's list: offered "http/1.1", "h2"
    // still yields "h2". With no match chosen is left untouched. Nothing is captured, so the
    // handler does not depend on a server's lifetime.
    return [](TObject*, const std::vector<std::string>& offered, std::string& chosen) {
        // h2 whatever the client's order: a client that offers both takes either.
        for (const char* protocol : {"h2", "http/1.1"})
            if (std::find(offered.begin(), offered.end(), protocol) != offered.end()) {
                chosen = protocol;
                return;
            }
    };
}

std::string TServeServer::BaseUrl() const {
    // Only an IPv6 literal contains a colon; the brackets keep its colons apart from the one
    // before the port, as in "[::1]:8080".
    const std::string host =
        config_.addr.find(':') != std::string::npos ? "[" + config_.addr + "]" : config_.addr;
    return std::string(config_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/";
}

void TServeServer::Accept() {
    const SOCKET h = listener_->Accept();
    if (h == INVALID_SOCKET) return;
    try {
        // The connection is built before the list grows, so a constructor that throws leaves no
        // empty entry for Reap to trip over. The failure is logged and the server goes on
        // listening.
        connections_.push_back(std::make_unique<TServeConnection>(*this, h));
    } catch (const std::exception& e) {
        Log(std::string("cannot take a connection: ") + e.what());
    }
}

void TServeServer::Log(const std::string& line) const {
    // Calling an empty std::function would throw, so a server made without a log stays silent.
    if (log_) log_(line);
}

void TServeServer::Reap() {
    connections_.remove_if([](const std::unique_ptr<TServeConnection>& c) { return c->Ended(); });
}

void TServeServer::Run(const volatile std::sig_atomic_t& stop) {
    while (!stop) {
        MsgWaitForInput(200);
        MSG m;
        // The cap lets Reap run even when messages never stop coming: 600 queued messages take
        // turns of 256, 256 and 88. The stop flag is checked before each message, so a signal does
        // not have to wait for the batch to end.
        for (int i = 0; i < MessagesPerTurn && !stop && PeekMessageA(m, 0, 0, 0, PM_REMOVE); ++i)
            DispatchMessageA(m);
        Reap();
    }
    for (auto& c : connections_)
        c->Abort();
    connections_.clear();
    if (listener_) listener_->Close();
}

} // namespace lp
