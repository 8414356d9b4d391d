#include "server/ServeConnection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/IcsBase64.h"

#include "server/ServeAuth.h"
#include "server/ServeBodies.h"
#include "server/ServeServer.h"

namespace lp {

namespace {

constexpr std::size_t BlockSize = std::size_t{64} * 1024; // one send of a streamed body
constexpr std::size_t BlocksPerTurn = 16;                 // queued each time the socket drained
constexpr std::size_t MaxWaitingInput = 1 << 20;          // pipelined bytes held while a response runs
constexpr std::uint64_t MaxBytes = 1ull << 40;            // /bytes/N and /chunked/N
constexpr std::uint64_t MaxDelayMs = 600000;
constexpr std::uint64_t MaxDripBytes = std::uint64_t{16} * 1024 * 1024;
constexpr std::uint64_t MaxDripMs = 60000;
constexpr std::uint64_t MaxRedirects = 1000;
constexpr std::uint32_t LingerMs = 2000; // how long a refused client may go on sending
constexpr const char* DigestRealm = "linkprobe-serve";

// Digits only, at most max; false for anything else.
bool ParseCount(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(text);
    return value <= max;
}

// The value of name in a query "a=1&b=2"; empty when absent.
std::string QueryValue(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t amp = std::min(query.find('&', at), query.size());
        const std::string item = query.substr(at, amp - at);
        const std::size_t eq = item.find('=');
        if (item.substr(0, eq) == name) return eq == std::string::npos ? std::string() : item.substr(eq + 1);
        at = amp + 1;
    }
    return std::string();
}

// The path split at "/" after the leading one: "/a/b" -> {"a", "b"}.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

bool NoBody(const TServeRequest& req, int status) {
    return req.method == "HEAD" || status < 200 || status == 204 || status == 304;
}

std::string Json(const nlohmann::json& j) {
    return j.dump(2) + "\n";
}

} // namespace

const std::string& TServeConnection::Pattern() {
    static const std::string pattern = [] {
        const std::string line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.\n";
        std::string p;
        p.reserve(BlockSize + line.size());
        while (p.size() < BlockSize + line.size())
            p += line;
        return p;
    }();
    return pattern;
}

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
    timer_.SetEnabled(false);
    sock_.OnDataAvailable = nullptr;
    sock_.OnDataSent = nullptr;
    sock_.OnSessionClosed = nullptr;
    sock_.OnSslHandshakeDone = nullptr;
}

void TServeConnection::Abort() {
    timer_.SetEnabled(false);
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
        char buf[64 * 1024];
        int n;
        while ((n = sock_.Receive(buf, sizeof buf)) > 0) {
            if (draining_ || closing_ || ended_) continue; // refused or closing: read and forget
            in_.append(buf, static_cast<std::size_t>(n));
            if (busy_ && in_.size() > MaxWaitingInput) {
                server_.Log(peer_ + " more than 1 MiB of pipelined requests waiting: connection closed");
                Abort();
                return;
            }
        }
        ProcessInput();
    });
}

void TServeConnection::DataSent() {
    LP_SERVE_GUARD({
        if (stream_ != TStream::None) {
            PumpStream();
        } else if (closing_ && !draining_ && !ended_) {
            // Everything is out: shut our side, then wait (bounded) for the client to close, so
            // that bytes it still sends do not turn the close into a reset that loses the answer.
            draining_ = true;
            sock_.Shutdown(1);
            timerJob_ = TTimerJob::Linger;
            timer_.SetInterval(LingerMs);
            timer_.SetEnabled(true);
        }
    });
}

void TServeConnection::SessionClosed() {
    timer_.SetEnabled(false);
    ended_ = true;
}

void TServeConnection::TimerFired() {
    LP_SERVE_GUARD({
        const TTimerJob job = timerJob_;
        if (job != TTimerJob::Drip) {
            timer_.SetEnabled(false);
            timerJob_ = TTimerJob::None;
        }
        switch (job) {
        case TTimerJob::Linger:
            sock_.Close();
            ended_ = true;
            break;
        case TTimerJob::Delay: {
            nlohmann::json j;
            j["delay_ms"] = delayMs_;
            Respond(current_, 200, "application/json", Json(j));
            busy_ = false;
            ProcessInput();
            break;
        }
        case TTimerJob::Drip: {
            const std::string& p = Pattern();
            sock_.Send(&p[streamPos_ % 64], 1);
            ++streamPos_;
            if (--streamLeft_ == 0) {
                timer_.SetEnabled(false);
                timerJob_ = TTimerJob::None;
                EndResponse();
                busy_ = false;
                ProcessInput();
            }
            break;
        }
        case TTimerJob::None:
            break;
        }
    });
}

void TServeConnection::ProcessInput() {
    while (!busy_ && !closing_ && !ended_ && !in_.empty()) {
        const std::size_t used = parser_.Feed(in_);
        in_.erase(0, used);
        if (parser_.WantsContinue()) {
            parser_.ContinueSent();
            sock_.SendStr("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (parser_.Failed()) {
            Refuse(parser_.ErrorStatus(), parser_.ErrorReason());
            return;
        }
        if (!parser_.Done()) return;
        const TServeRequest req = parser_.Request();
        parser_.Reset();
        Handle(req);
    }
}

void TServeConnection::Refuse(int status, const std::string& reason) {
    TServeRequest req;
    req.requestLine = parser_.Request().requestLine;
    req.keepAlive = false;
    in_.clear();
    server_.Log(peer_ + " refused: " + std::to_string(status) + " " + reason);
    Respond(req, status, "text/plain",
            std::to_string(status) + " " + ServeReasonPhrase(status) + ": " + reason + "\n");
}

std::string TServeConnection::Header(const TServeRequest& req, int status, const std::string& contentType,
                                     const std::string& lengthHeader, const THeaders& extra) const {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + ServeReasonPhrase(status) + "\r\n";
    h += "Server: linkprobe-serve\r\n";
    if (!contentType.empty()) h += "Content-Type: " + contentType + "\r\n";
    if (!lengthHeader.empty()) h += lengthHeader + "\r\n";
    for (const auto& [name, value] : extra)
        h.append(name).append(": ").append(value).append("\r\n");
    if (!keepAlive_)
        h += "Connection: close\r\n";
    else if (req.minorVersion == 0)
        h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

void TServeConnection::SendHeader(const TServeRequest& req, int status, const std::string& contentType,
                                  const std::string& lengthHeader, const THeaders& extra) {
    sock_.SendStr(Header(req, status, contentType, lengthHeader, extra));
}

void TServeConnection::Respond(const TServeRequest& req, int status, const std::string& contentType,
                               const std::string& body, const THeaders& extra) {
    keepAlive_ = req.keepAlive && !closing_;
    const bool noBody = NoBody(req, status);
    const bool noLength = status < 200 || status == 204;
    // Header and body in one send: one segment for a small answer.
    std::string out =
        Header(req, status, noLength ? std::string() : contentType,
               noLength ? std::string() : "Content-Length: " + std::to_string(body.size()), extra);
    if (!noBody) out += body;
    sock_.SendStr(out);
    LogRequest(req, status, std::to_string(noBody ? 0 : body.size()));
    EndResponse();
}

void TServeConnection::StartStream(const TServeRequest& req, int status, const std::string& contentType,
                                   std::uint64_t length, bool chunked) {
    keepAlive_ = req.keepAlive && !closing_;
    std::string lengthHeader = "Content-Length: " + std::to_string(length);
    if (chunked) {
        if (req.minorVersion >= 1) {
            lengthHeader = "Transfer-Encoding: chunked";
        } else {
            lengthHeader.clear(); // an HTTP/1.0 client reads to the close
            keepAlive_ = false;
        }
    }
    std::string head = Header(req, status, contentType, lengthHeader, {});
    LogRequest(req, status, std::to_string(req.method == "HEAD" ? 0 : length));
    if (req.method == "HEAD") {
        sock_.SendStr(head);
        EndResponse();
        return;
    }
    pendingHead_ = std::move(head);
    stream_ = chunked && req.minorVersion >= 1 ? TStream::Chunked : TStream::Identity;
    streamLeft_ = length;
    streamPos_ = 0;
    chunkIndex_ = 0;
    busy_ = true;
    PumpStream();
}

void TServeConnection::PumpStream() {
    const std::string& p = Pattern();
    static constexpr std::uint64_t FirstChunks[] = {1, 10, 100, 1000, 10000};
    // The header waits to go out with the first piece (one segment for a small answer); a
    // large block goes out by itself after it.
    std::string out = std::move(pendingHead_);
    pendingHead_.clear();
    for (std::size_t i = 0; i < BlocksPerTurn && streamLeft_ > 0; ++i) {
        std::uint64_t n = std::min<std::uint64_t>(streamLeft_, BlockSize);
        if (stream_ == TStream::Chunked) {
            // A few small chunks first, so that a client meets chunk boundaries of every size.
            if (chunkIndex_ < std::size(FirstChunks)) n = std::min(n, FirstChunks[chunkIndex_]);
            ++chunkIndex_;
            char size[32];
            std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
            out += size;
        }
        if (n <= 16384) {
            out.append(&p[streamPos_ % 64], static_cast<std::size_t>(n));
        } else {
            if (!out.empty()) sock_.SendStr(out);
            out.clear();
            sock_.Send(&p[streamPos_ % 64], static_cast<int>(n));
        }
        if (stream_ == TStream::Chunked) out += "\r\n";
        streamLeft_ -= n;
        streamPos_ += n;
    }
    if (streamLeft_ == 0 && stream_ == TStream::Chunked) out += "0\r\n\r\n";
    if (!out.empty()) sock_.SendStr(out);
    if (streamLeft_ > 0) return; // more when the socket has drained
    stream_ = TStream::None;
    EndResponse();
    busy_ = false;
    ProcessInput();
}

void TServeConnection::EndResponse() {
    if (!keepAlive_) CloseWhenSent();
}

void TServeConnection::CloseWhenSent() {
    closing_ = true;
    in_.clear();
}

void TServeConnection::LogRequest(const TServeRequest& req, int status, const std::string& size) {
    server_.Log(peer_ + " \"" + req.requestLine + "\" " + std::to_string(status) + " " + size);
}

void TServeConnection::Handle(const TServeRequest& req) {
    const std::vector<std::string> seg = Segments(req.path);
    const std::string& first = seg.empty() ? std::string() : seg[0];
    const std::size_t n = seg.size();
    std::uint64_t count = 0;
    if (req.path == "/") {
        Respond(req, 200, "text/plain", std::string("linkprobe-cli serve\n\n") + ServeEndpointHelp());
    } else if (first == "bytes" && n == 2) {
        if (!ParseCount(seg[1], MaxBytes, count))
            return Respond(req, 400, "text/plain", "/bytes/N: N is a number up to 2^40\n");
        StartStream(req, 200, "application/octet-stream", count, false);
    } else if (first == "chunked" && n == 2) {
        if (!ParseCount(seg[1], MaxBytes, count))
            return Respond(req, 400, "text/plain", "/chunked/N: N is a number up to 2^40\n");
        StartStream(req, 200, "application/octet-stream", count, true);
    } else if (first == "status" && n == 2) {
        Status(req, seg[1]);
    } else if (first == "redirect" && n == 2) {
        if (!ParseCount(seg[1], MaxRedirects, count))
            return Respond(req, 400, "text/plain", "/redirect/N: N is a number up to 1000\n");
        if (count == 0) return Respond(req, 200, "text/plain", "redirects done\n");
        Respond(req, 302, "text/plain", "redirect\n",
                {{"Location", "/redirect/" + std::to_string(count - 1)}});
    } else if (first == "basic-auth" && n == 3) {
        BasicAuth(req, ServePercentDecode(seg[1]), ServePercentDecode(seg[2]));
    } else if (first == "digest-auth" && n == 3) {
        DigestAuth(req, ServePercentDecode(seg[1]), ServePercentDecode(seg[2]));
    } else if (req.path == "/ntlm") {
        Ntlm(req);
    } else if (first == "delay" && n == 2) {
        if (!ParseCount(seg[1], MaxDelayMs, count))
            return Respond(req, 400, "text/plain", "/delay/MS: MS is a number up to 600000\n");
        current_ = req;
        delayMs_ = count;
        busy_ = true;
        timerJob_ = TTimerJob::Delay;
        timer_.SetInterval(static_cast<std::uint32_t>(std::max<std::uint64_t>(count, 1)));
        timer_.SetEnabled(true);
    } else if (req.path == "/drip") {
        Drip(req);
    } else if (req.path == "/gzip") {
        Respond(req, 200, "application/json", ServeGzipBody(),
                {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
    } else if (req.path == "/brotli") {
        Respond(req, 200, "application/json", ServeBrotliBody(),
                {{"Content-Encoding", "br"}, {"Vary", "Accept-Encoding"}});
    } else if (req.path == "/echo") {
        Echo(req);
    } else if (req.path == "/close") {
        // The header announces a body that never comes: the client must report the cut.
        keepAlive_ = false;
        SendHeader(req, 200, "text/plain", "Content-Length: 1024", {});
        LogRequest(req, 200, "0");
        CloseWhenSent();
    } else {
        Respond(req, 404, "text/plain", "no such endpoint: " + req.path + " (see /)\n");
    }
}

void TServeConnection::Status(const TServeRequest& req, const std::string& arg) {
    std::uint64_t code = 0;
    if (!ParseCount(arg, 599, code) || code < 200)
        return Respond(req, 400, "text/plain", "/status/CODE: CODE is a number from 200 to 599\n");
    const int status = static_cast<int>(code);
    THeaders extra;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
        extra.emplace_back("Location", "/redirect/0");
    if (status == 401) extra.emplace_back("WWW-Authenticate", "Basic realm=\"linkprobe-serve\"");
    if (status == 407) extra.emplace_back("Proxy-Authenticate", "Basic realm=\"linkprobe-serve\"");
    Respond(req, status, "text/plain", std::to_string(status) + " " + ServeReasonPhrase(status) + "\n",
            extra);
}

void TServeConnection::BasicAuth(const TServeRequest& req, const std::string& user,
                                 const std::string& password) {
    const std::string* auth = req.Header("Authorization");
    if (auth && ServeBasicMatches(*auth, user, password)) {
        nlohmann::json j;
        j["authenticated"] = true;
        j["user"] = user;
        return Respond(req, 200, "application/json", Json(j));
    }
    Respond(req, 401, "text/plain", "Basic credentials needed\n",
            {{"WWW-Authenticate", "Basic realm=\"linkprobe-serve\""}});
}

void TServeConnection::DigestAuth(const TServeRequest& req, const std::string& user,
                                  const std::string& password) {
    const std::string* auth = req.Header("Authorization");
    std::map<std::string, std::string> params;
    bool stale = false;
    if (auth && ServeParseDigestAnswer(*auth, params)) {
        if (ServeDigestMatches(params, user, password, DigestRealm, req.method, req.target)) {
            if (server_.KnownDigestNonce(params["nonce"])) {
                nlohmann::json j;
                j["authenticated"] = true;
                j["user"] = user;
                return Respond(req, 200, "application/json", Json(j));
            }
            stale = true; // right answer to a nonce this server no longer knows
        }
    }
    std::string challenge = std::string("Digest realm=\"") + DigestRealm +
                            "\", qop=\"auth\", algorithm=MD5, nonce=\"" + server_.NewDigestNonce() +
                            "\", opaque=\"6c696e6b70726f6265\"";
    if (stale) challenge += ", stale=true";
    Respond(req, 401, "text/plain", "Digest credentials needed\n", {{"WWW-Authenticate", challenge}});
}

void TServeConnection::Ntlm(const TServeRequest& req) {
    const TServeConfig& config = server_.Config();
    if (!config.haveNtlmUser)
        return Respond(req, 503, "text/plain",
                       "/ntlm has no account to check: start serve with --ntlm-user USER:PASSWORD\n");
    const std::string* auth = req.Header("Authorization");
    std::string token;
    if (auth && auth->size() > 5 && (auth->compare(0, 5, "NTLM ") == 0 || auth->compare(0, 5, "ntlm ") == 0))
        token = auth->substr(5);
    std::uint32_t flags = 0;
    const int type = token.empty() ? 0 : ServeNtlmMessageType(token, &flags);
    if (type == 1) {
        if (RAND_bytes(ntlmChallenge_.data(), static_cast<int>(ntlmChallenge_.size())) != 1)
            throw std::runtime_error("no random bytes for the NTLM challenge");
        ntlmChallenged_ = true;
        const bool unicode = (flags & 0x00000001u) != 0;
        return Respond(req, 401, "text/plain", "NTLM challenge\n",
                       {{"WWW-Authenticate", "NTLM " + ServeNtlmChallenge(ntlmChallenge_, unicode)}});
    }
    if (type == 3 && ntlmChallenged_) {
        ntlmChallenged_ = false;
        const TServeNtlmResult r =
            ServeNtlmCheck(token, ntlmChallenge_, config.ntlmUser, config.ntlmPassword);
        if (r.ok) {
            nlohmann::json j;
            j["authenticated"] = true;
            j["user"] = r.user;
            j["domain"] = r.domain;
            j["ntlm"] = r.kind;
            return Respond(req, 200, "application/json", Json(j));
        }
        server_.Log(peer_ + " NTLM refused: " + r.reason);
    }
    Respond(req, 401, "text/plain", "NTLM credentials needed\n", {{"WWW-Authenticate", "NTLM"}});
}

void TServeConnection::Echo(const TServeRequest& req) {
    nlohmann::ordered_json j;
    j["request_line"] = req.requestLine;
    j["method"] = req.method;
    j["target"] = req.target;
    j["version"] = req.minorVersion == 0 ? "HTTP/1.0" : "HTTP/1.1";
    j["headers"] = req.headerLines;
    j["body_length"] = req.body.size();
    j["body"] = req.body;
    std::string text;
    try {
        text = j.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        // Not UTF-8: the text of the request stays readable, the body goes as base64.
        j.erase("body");
        j["body_base64"] = Base64Encode(req.body);
        text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    Respond(req, 200, "application/json", text);
}

void TServeConnection::Drip(const TServeRequest& req) {
    std::uint64_t bytes = 0, ms = 0;
    if (!ParseCount(QueryValue(req.query, "bytes"), MaxDripBytes, bytes) ||
        !ParseCount(QueryValue(req.query, "ms"), MaxDripMs, ms))
        return Respond(req, 400, "text/plain", "/drip?bytes=N&ms=M: N up to 16777216, M up to 60000\n");
    keepAlive_ = req.keepAlive && !closing_;
    SendHeader(req, 200, "application/octet-stream", "Content-Length: " + std::to_string(bytes), {});
    LogRequest(req, 200, std::to_string(req.method == "HEAD" ? 0 : bytes));
    if (bytes == 0 || req.method == "HEAD") return EndResponse();
    current_ = req;
    streamLeft_ = bytes;
    streamPos_ = 0;
    busy_ = true;
    timerJob_ = TTimerJob::Drip;
    timer_.SetInterval(static_cast<std::uint32_t>(std::max<std::uint64_t>(ms, 1)));
    timer_.SetEnabled(true);
}

} // namespace lp
