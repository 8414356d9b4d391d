#include "server/ServeConnection.h"

#include <algorithm>

#include "server/ServeServer.h"

namespace lp {

namespace {

constexpr std::size_t BlockSize = std::size_t{64} * 1024; // one piece of a streamed body
constexpr std::size_t MaxWaitingInput = 1 << 20;          // pipelined bytes held while a response runs
constexpr std::uint32_t LingerMs = 2000;                  // how long a refused client may go on sending

} // namespace

TServeConnection::TServeConnection(TServeServer& server, SOCKET handle) : server_(server), timer_(&sock_) {
    timer_.SetEnabled(false);
    timer_.SetOnTimer([this](TObject*) { TimerFired(); });
    sock_.OnDataAvailable = [this](TObject*, std::uint16_t) { DataAvailable(); };
    sock_.OnDataSent = [this](TObject*, std::uint16_t) { DataSent(); };
    sock_.OnSessionClosed = [this](TObject*, std::uint16_t) { SessionClosed(); };
    sock_.OnBgException = [this](TObject*, Exception& e, bool& canClose) {
        server_.Log(peer_ + " error: " + e.Message());
        canClose = true;
        ended_ = true;
    };
    // A close lets the system finish sending what is queued (linger on with 0 s would reset the
    // connection and drop the end of a body still in the system's buffer).
    sock_.SetLingerOnOff(TSocketLingerOnOff::wsLingerOff);
    // Send-chain blocks of a whole body block: one system send per block, not one per 1460 bytes.
    sock_.SetBufSize(static_cast<int>(BlockSize));
    TWSocketOptions options = sock_.ComponentOptions();
    options += TWSocketOption::wsoTcpNoDelay;
    sock_.SetComponentOptions(options);
    if (server_.Config().tls) {
        sock_.SetSslContext(server.SslContextForConnections());
        sock_.SetSslMode(TSslMode::sslModeServer);
        sock_.SetSslEnable(true);
        sock_.OnSslAlpnSelect = TServeServer::AlpnSelectForConnections();
        sock_.OnSslHandshakeDone = [this](TObject*, std::uint16_t err, TX509Base*, bool&) {
            if (err != 0) {
                const std::string why = sock_.SslHandshakeFailReason();
                server_.Log(peer_ + " TLS handshake failed" + (why.empty() ? std::string() : ": " + why));
            }
        };
    }
    sock_.Dup(handle);
    const std::string addr = sock_.GetPeerAddr();
    peer_ = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + sock_.GetPeerPort();
}

TServeConnection::~TServeConnection() {
    // The timer and these handlers are switched off before the members are destroyed, so that
    // closing the socket does not call them on a half-destroyed connection.
    timer_.SetEnabled(false);
    sock_.OnDataAvailable = nullptr;
    sock_.OnDataSent = nullptr;
    sock_.OnSessionClosed = nullptr;
    sock_.OnSslHandshakeDone = nullptr;
}

void TServeConnection::Abort() {
    timer_.SetEnabled(false);
    writer_.Abandon();
    if (h2_) h2_->Abandon();
    if (sock_.State() != TSocketState::wsClosed) sock_.Abort();
    ended_ = true;
}

// Every handler catches what escapes it: a failure ends this connection, never the server.
#define LP_SERVE_GUARD(body)                                                                                 \
    try {                                                                                                    \
        body;                                                                                                \
    } catch (const std::exception& e) {                                                                      \
        server_.Log(peer_ + " error: " + e.what());                                                          \
        Abort();                                                                                             \
    }

void TServeConnection::DataAvailable() {
    LP_SERVE_GUARD({
        writer_.FreeSpent();
        spentLater_.clear();
        if (h2_) h2_->FreeSpent();
        char buf[64 * 1024];
        int n;
        while ((n = sock_.Receive(buf, sizeof buf)) > 0) {
            if (draining_ || closing_ || ended_) continue; // refused or closing: read and forget
            if (h2_) {
                h2_->Receive(buf, static_cast<std::size_t>(n));
                if (h2_->WantsClose()) CloseWhenSent();
                continue;
            }
            in_.append(buf, static_cast<std::size_t>(n));
            if (!protocolChosen_ && !ChooseProtocol()) continue;
            if (h2_) {
                const std::string first = std::move(in_);
                in_.clear();
                h2_->Receive(first.data(), first.size());
                if (h2_->WantsClose()) CloseWhenSent();
                continue;
            }
            if (busy_ && in_.size() > MaxWaitingInput) {
                server_.Log(peer_ + " more than 1 MiB of pipelined requests waiting: connection closed");
                Abort();
                return;
            }
        }
        if (h2_)
            CheckHttp2End();
        else if (protocolChosen_) // a piece of the preface so far: nothing is parsed yet
            ProcessInput();
    });
}

bool TServeConnection::ChooseProtocol() {
    if (server_.Config().tls) {
        protocolChosen_ = true;
        if (sock_.SslAlpnProtocol() != "h2") return true;
    } else {
        // The preface may come in pieces: a prefix of it decides nothing yet.
        const std::size_t k = std::min(in_.size(), ServeHttp2PrefaceSize);
        protocolChosen_ = true;
        if (in_.compare(0, k, ServeHttp2Preface, k) != 0) return true;
        if (k < ServeHttp2PrefaceSize) {
            protocolChosen_ = false;
            return false;
        }
    }
    h2_ = std::make_unique<TServeHttp2Framing>(
        server_.Config(), sock_, endpoints_, [this](const std::string& line) { LogLine(line); },
        [this](const std::exception& e) { Failed(e); });
    return true;
}

void TServeConnection::CheckHttp2End() {
    if (ended_) return;
    if (h2_->WantsClose()) CloseWhenSent();
    if (closing_ && !draining_ && h2_->Drained()) Drain();
}

void TServeConnection::DataSent() {
    LP_SERVE_GUARD({
        writer_.FreeSpent();
        spentLater_.clear();
        if (h2_) {
            h2_->FreeSpent();
            h2_->DataSent();
            CheckHttp2End();
        } else if (writer_.Busy()) {
            writer_.DataSent();
        } else if (closing_ && !draining_ && !ended_) {
            Drain();
        }
    });
}

void TServeConnection::Drain() {
    // Shut our side, then wait (bounded) for the client to close, so that bytes it still sends
    // do not turn the close into a reset that loses the answer.
    draining_ = true;
    sock_.Shutdown(1);
    timer_.SetInterval(LingerMs);
    timer_.SetEnabled(true);
}

void TServeConnection::SessionClosed() {
    timer_.SetEnabled(false);
    writer_.Abandon();
    if (h2_) h2_->Abandon();
    ended_ = true;
}

void TServeConnection::TimerFired() {
    // Only the linger after our side was shut runs on this timer.
    LP_SERVE_GUARD({
        timer_.SetEnabled(false);
        sock_.Close();
        ended_ = true;
    });
}

void TServeConnection::ProcessInput() {
    if (processing_) return; // called back from within the loop below: it goes on by itself
    processing_ = true;
    struct TDone {
        bool& flag;
        ~TDone() { flag = false; }
    } done{processing_};
    while (!busy_ && !closing_ && !ended_ && !in_.empty()) {
        const std::size_t used = parser_.Feed(in_);
        in_.erase(0, used);
        if (parser_.WantsContinue()) {
            parser_.ContinueSent();
            writer_.Continue();
        }
        if (parser_.Failed()) {
            Refuse(parser_.ErrorStatus(), parser_.ErrorReason());
            return;
        }
        if (!parser_.Done()) return;
        current_ = parser_.Request();
        parser_.Reset();
        Handle();
    }
}

void TServeConnection::Handle() {
    busy_ = true;
    if (later_) spentLater_.push_back(std::move(later_)); // its answer may be the one running now
    later_ = endpoints_.Answer(
        current_, [this](TServeResponse response) { LP_SERVE_GUARD(Send(std::move(response))); });
}

void TServeConnection::Refuse(int status, const std::string& reason) {
    TServeRequest req;
    req.requestLine = parser_.Request().requestLine;
    req.keepAlive = false;
    in_.clear();
    server_.Log(peer_ + " refused: " + std::to_string(status) + " " + reason);
    TServeResponse response =
        MakeServeResponse(status, "text/plain",
                          std::to_string(status) + " " + ServeReasonPhrase(status) + ": " + reason + "\n");
    response.closeAfter = true;
    current_ = std::move(req);
    busy_ = true;
    Send(std::move(response));
}

void TServeConnection::Send(TServeResponse response) {
    if (ended_) return;
    LogRequest(current_, response.status, ServeLoggedSize(current_, response));
    writer_.Start(current_, std::move(response));
}

void TServeConnection::AnswerDone() {
    if (!writer_.KeepAlive()) CloseWhenSent();
    busy_ = false;
    ProcessInput();
}

void TServeConnection::Failed(const std::exception& e) {
    server_.Log(peer_ + " error: " + e.what());
    Abort();
}

// Only marks the close: the queued output still has to leave, and DataSent does the rest.
// Pipelined requests behind this answer are dropped.
void TServeConnection::CloseWhenSent() {
    closing_ = true;
    in_.clear();
}

void TServeConnection::LogRequest(const TServeRequest& req, int status, const std::string& size) {
    server_.Log(peer_ + " \"" + req.requestLine + "\" " + std::to_string(status) + " " + size);
}

void TServeConnection::LogLine(const std::string& line) const {
    server_.Log(peer_ + " " + line);
}

} // namespace lp
