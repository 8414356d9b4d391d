// Test peers of the HTTP tests, shared by every test program that talks HTTP:
//   NginxPeer        a real nginx in a temporary folder on a free loopback port, plain or TLS
//   ScriptedHttpPeer a loopback server on its own thread whose handler decides every byte
//                    (split, delayed, malformed) and which records the requests it read
//   THashStream      a stream that keeps only the SHA-256 and the size of what is written
// and the message pumping a test needs while its client works asynchronously.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/IcsUtils.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/Pump.h"

namespace lp::test {

// Bytes in lower-case hex.
inline std::string LowerHex(const unsigned char* p, std::size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

// The end of a running digest, in lower-case hex.
inline std::string FinalHex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    return LowerHex(md, n);
}

// The digest of data by md, in lower-case hex.
inline std::string DigestHex(const std::string& data, const EVP_MD* md_type) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, md_type, nullptr);
    return LowerHex(md, n);
}

inline std::string Sha256Hex(const std::string& data) {
    return DigestHex(data, EVP_sha256());
}

// Deterministic pseudo-random bytes (xorshift), fast enough for files of hundreds of MiB.
class TestBytes {
public:
    explicit TestBytes(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void Fill(char* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            s_ ^= s_ << 13;
            s_ ^= s_ >> 7;
            s_ ^= s_ << 17;
            for (int k = 0; k < 8 && i < n; ++k, ++i)
                p[i] = static_cast<char>((s_ >> (8 * k)) & 0xFF);
        }
    }

private:
    std::uint64_t s_;
};

// Keeps the digest and size of what is written, and nothing else; a memory-flat receive stream.
class THashStream : public TStream {
public:
    THashStream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~THashStream() override { EVP_MD_CTX_free(ctx_); }
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        EVP_DigestUpdate(ctx_, buffer, static_cast<std::size_t>(count));
        size_ += count;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
    std::int64_t Size() override { return size_; }
    void SetSize(std::int64_t) override {}
    std::string HexDigest() { return FinalHex(ctx_); }

private:
    EVP_MD_CTX* ctx_;
    std::int64_t size_ = 0;
};

// nginx with its own configuration, started in the foreground and stopped by its process id.
class NginxPeer {
public:
    static constexpr const char* Binary = "/usr/sbin/nginx";

    static bool Installed() { return ::access(Binary, X_OK) == 0; }

    // The server's TLS setup: its port then speaks only TLS.
    struct Tls {
        std::string certChain; // PEM: the server's certificate, then its CA's
        std::string key;
        std::string protocols = "TLSv1.2 TLSv1.3";
    };
    // Server configuration (for extraServerConf, with TLS) that asks every client for a
    // certificate of the CA in caFile. nginx checks it after the handshake: with verify "on" a
    // request without one, or with a foreign one, gets a 400; "optional" serves it. GET
    // /client-cert answers "<verdict> <subject>" ("SUCCESS CN=test-client", "NONE ").
    static std::string ClientCertConf(const std::string& caFile, const std::string& verify = "on") {
        return "    ssl_verify_client " + verify + ";\n    ssl_client_certificate " + caFile +
               ";\n    location = /client-cert { default_type text/plain; "
               "return 200 \"$ssl_client_verify $ssl_client_s_dn\\n\"; }\n";
    }

    // Starts nginx; files are added to Root() before or after. Check Running() afterwards.
    // extraServerConf goes into the server block, with "@PORT@" standing for its port.
    explicit NginxPeer(std::string extraServerConf = std::string())
        : NginxPeer(std::move(extraServerConf), {}) {}
    // extraServers: whole server blocks after the first one, in the http block ("@PORT@" too),
    // for servers that share the port by name or listen elsewhere. http2: the port speaks
    // HTTP/2 too: with TLS chosen by ALPN (h2 or http/1.1), in clear text HTTP/2 alone, from
    // the connection's first byte (prior knowledge; nginx 1.22 answers nothing else there).
    NginxPeer(std::string extraServerConf, std::optional<Tls> tls, std::string extraServers = std::string(),
              bool http2 = false)
        : extra_(std::move(extraServerConf)), extraServers_(std::move(extraServers)), tls_(std::move(tls)),
          http2_(http2) {
        if (!Installed()) return;
        for (const char* sub : {"/tmp", "/www", "/logs"})
            std::filesystem::create_directories(dir_.Path() + sub);
        for (int attempt = 0; attempt < 3 && !running_; ++attempt)
            Start();
    }
    ~NginxPeer() { Stop(); }
    NginxPeer(const NginxPeer&) = delete;

    // A server block for extraServers that makes the TLS port's default server refuse every
    // handshake that names no server, or a name no other block has (ssl_reject_handshake): only
    // a client that sends "localhost" as the server name reaches the first server. Its versions
    // are those the handshake starts with, before the name picks the server.
    static std::string NamelessHandshakeRefused(const std::string& protocols = "TLSv1.2 TLSv1.3") {
        return "  server {\n    listen 127.0.0.1:@PORT@ ssl default_server;\n    ssl_reject_handshake on;\n"
               "    ssl_protocols " +
               protocols + ";\n  }\n";
    }
    NginxPeer& operator=(const NginxPeer&) = delete;

    bool Running() const { return running_; }
    std::uint16_t PortNum() const { return port_; }
    std::string Port() const { return std::to_string(port_); }
    // With TLS the URL names localhost, the name in the test certificates.
    std::string Url(const std::string& path) const {
        return tls_ ? "https://localhost:" + Port() + path : "http://127.0.0.1:" + Port() + path;
    }
    std::string Root() const { return dir_.Path() + "/www"; }
    const std::string& Dir() const { return dir_.Path(); }

    // The bodies that /echo received, oldest first, byte for byte as nginx read them.
    std::vector<std::string> EchoedBodies() const {
        std::ifstream in(dir_.Path() + "/logs/bodies.log", std::ios::binary);
        std::vector<std::string> bodies;
        std::string line;
        while (std::getline(in, line))
            bodies.push_back(UnescapeJson(line));
        return bodies;
    }

    void WriteFile(const std::string& name, const std::string& content) const {
        std::ofstream f(Root() + "/" + name, std::ios::binary);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // A file of pseudo-random bytes; returns its SHA-256.
    std::string WriteRandomFile(const std::string& name, std::int64_t size, std::uint64_t seed) const {
        TestBytes gen(seed);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::ofstream f(Root() + "/" + name, std::ios::binary);
        std::vector<char> buf(1 << 20);
        std::int64_t left = size;
        while (left > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
            gen.Fill(buf.data(), n);
            f.write(buf.data(), static_cast<std::streamsize>(n));
            EVP_DigestUpdate(ctx, buf.data(), n);
            left -= static_cast<std::int64_t>(n);
        }
        const std::string out = FinalHex(ctx);
        EVP_MD_CTX_free(ctx);
        return out;
    }

    void Stop() {
        child_.Stop();
        running_ = false;
    }

private:
    void Start() {
        port_ = FreeLoopbackPort();
        const std::string d = dir_.Path();
        std::ofstream conf(d + "/nginx.conf");
        conf << "worker_processes 1;\n"
                "daemon off;\n"
                "pid "
             << d << "/nginx.pid;\n"
             << "error_log " << d << "/logs/error.log warn;\n"
             << "events { worker_connections 256; }\n"
                "http {\n"
                "  default_type application/octet-stream;\n"
                "  types { text/html html; text/plain txt; application/json json; }\n"
                "  access_log off;\n"
                "  sendfile on;\n"
             << "  client_body_temp_path " << d << "/tmp/body;\n"
             << "  proxy_temp_path " << d << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << d << "/tmp/scgi;\n"
             << "  keepalive_requests 100000;\n"
                "  keepalive_timeout 65s;\n"
                "  log_format bodies escape=json '$request_body';\n"
                "  client_max_body_size 64m;\n"
                "  client_body_buffer_size 16m;\n"
                "  server {\n"
                "    listen 127.0.0.1:"
             << port_ << (tls_ ? " ssl" : "") << (http2_ ? " http2" : "") << ";\n";
        // /echo reaches its own server through HTTP/1: a clear-text HTTP/2 port cannot take
        // nginx's proxied request, a socket of its own does.
        const bool echoBySocket = http2_ && !tls_;
        if (echoBySocket) conf << "    listen unix:" << d << "/echo.sock;\n";
        conf << "    server_name localhost;\n";
        if (tls_)
            conf << "    ssl_certificate " << tls_->certChain << ";\n"
                 << "    ssl_certificate_key " << tls_->key << ";\n"
                 << "    ssl_protocols " << tls_->protocols
                 << ";\n"
                 // /echo goes through the server's own TLS port.
                 << "    proxy_ssl_protocols " << tls_->protocols << ";\n";
        conf << "    root " << d << "/www;\n"
             << "    location = /echo {\n"
                "      client_body_in_single_buffer on;\n"
                "      proxy_pass "
             << (echoBySocket
                     ? "http://unix:" + d + "/echo.sock:"
                     : (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_))
             << "/_teapot;\n"
             << "      proxy_intercept_errors on;\n"
                "      error_page 418 = @echo;\n"
                "    }\n"
                "    location = /_teapot { return 418; }\n"
                "    location @echo {\n"
                "      access_log "
             << d << "/logs/bodies.log bodies;\n"
             << "      default_type application/octet-stream;\n"
                "      return 200 $request_body;\n"
                "    }\n"
                "    location = /hdr { default_type text/plain; return 200 \"$request_method $request_uri "
                "$server_protocol conn=$http_connection auth=$http_authorization\\n\"; }\n"
                "    location = /status/404 { return 404; }\n"
             << Extra(extra_) << "  }\n"
             << Extra(extraServers_) << "}\n";
        conf.close();
        if (::getuid() == 0) {
            // As root the workers would run as nobody and could not read the 0700 parts.
            std::string text;
            {
                std::ifstream in(d + "/nginx.conf");
                text.assign(std::istreambuf_iterator<char>(in), {});
            }
            std::ofstream out(d + "/nginx.conf");
            out << "user root;\n" << text;
        }
        if (!child_.Start({Binary, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/logs/error.log"},
                          d + "/logs/stdout.log"))
            return;
        // A child that exits lost its port to another process: the caller tries another.
        running_ = WaitForPort(child_, port_, 50);
        if (!running_) child_.Stop();
    }

    // Undoes nginx's JSON escaping of a logged value.
    static std::string UnescapeJson(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\' || i + 1 >= text.size()) {
                out += text[i];
                continue;
            }
            const char c = text[++i];
            switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u':
                out += static_cast<char>(std::strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            default:
                out += c;
                break;
            }
        }
        return out;
    }

    std::string Extra(std::string text) const {
        for (std::size_t p = text.find("@PORT@"); p != std::string::npos; p = text.find("@PORT@", p))
            text.replace(p, 6, std::to_string(port_));
        return text;
    }

    TempFolder dir_;
    std::string extra_;
    std::string extraServers_;
    std::optional<Tls> tls_;
    bool http2_ = false;
    std::uint16_t port_ = 0;
    ChildProcess child_;
    bool running_ = false;
};

// Skips (or, on CI, fails) a test whose nginx could not be had.
#define LP_REQUIRE_NGINX(peer)                                                                               \
    do {                                                                                                     \
        if (!lp::test::NginxPeer::Installed()) {                                                             \
            if (lp::test::InCi())                                                                            \
                FAIL() << "nginx is not installed (" << lp::test::NginxPeer::Binary << ")";                  \
            GTEST_SKIP() << "nginx is not installed";                                                        \
        }                                                                                                    \
        ASSERT_TRUE((peer).Running()) << "nginx did not start";                                              \
    } while (0)

// One accepted connection of the scripted peer, used on the peer's thread.
class PeerConn {
public:
    explicit PeerConn(int fd) : fd_(fd) {}
    ~PeerConn() { Close(); }
    PeerConn(const PeerConn&) = delete;
    PeerConn& operator=(const PeerConn&) = delete;

    // Reads one request: the header to its blank line and a Content-Length body. Empty when
    // the client closed first or nothing came within the time.
    std::string ReadRequest(int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::size_t hdrEnd = pending_.find("\r\n\r\n");
            if (hdrEnd != std::string::npos) {
                std::size_t total = hdrEnd + 4 + BodyLength(pending_.substr(0, hdrEnd));
                if (pending_.size() >= total) {
                    std::string req = pending_.substr(0, total);
                    pending_.erase(0, total);
                    return req;
                }
            }
            if (!ReadSome(end)) return std::string();
        }
    }
    void Send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size() && fd_ >= 0) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Sends in pieces cut at the given offsets, with a pause between them so that each piece
    // arrives on its own.
    void SendSplit(const std::string& bytes, const std::vector<std::size_t>& cuts, int pauseMs = 15) {
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            if (cut <= from || cut >= bytes.size()) continue;
            Send(bytes.substr(from, cut - from));
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            from = cut;
        }
        Send(bytes.substr(from));
    }
    void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // True when the client closes (or resets) the connection within the time.
    bool ClientCloses(int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!ReadSome(end)) return closedByClient_;
        }
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void Reset() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    // Half-close: no more bytes from this side, while the client's still arrive.
    void ShutdownWrite() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }
    // For peers that speak more than plain bytes (TLS) on the connection.
    int Fd() const { return fd_; }

private:
    static std::size_t BodyLength(const std::string& header) {
        std::string lower;
        for (char c : header)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t p = lower.find("\r\ncontent-length:");
        if (p == std::string::npos) return 0;
        return static_cast<std::size_t>(std::strtoull(lower.c_str() + p + 17, nullptr, 10));
    }
    bool ReadSome(std::chrono::steady_clock::time_point end) {
        if (fd_ < 0) return false;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closedByClient_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
    bool closedByClient_ = false;
};

// A loopback server whose handler scripts each connection; connections are taken one after
// the other on the peer's own thread, so the test's thread is free to pump messages.
class ScriptedHttpPeer {
public:
    using Handler = std::function<void(PeerConn& conn, int connectionIndex)>;

    explicit ScriptedHttpPeer(Handler handler) : handler_(std::move(handler)), listener_(16) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedHttpPeer() {
        stop_ = true;
        listener_.Shutdown();
        if (thread_.joinable()) thread_.join();
    }
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

    std::string Port() const { return listener_.Port(); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + Port() + path; }
    int Connections() const { return connections_; }
    // Connections whose handler has returned.
    int Finished() const { return finished_; }
    // Lets the handler record what it read.
    void Record(const std::string& request) {
        std::lock_guard lk(mu_);
        requests_.push_back(request);
    }
    std::vector<std::string> Requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void Run() {
        while (!stop_) {
            if (!listener_.Pending(100)) continue;
            int fd = listener_.Accept();
            if (fd < 0) continue;
            const int index = connections_++;
            {
                PeerConn conn(fd);
                handler_(conn, index);
            }
            ++finished_;
        }
    }

    Handler handler_;
    LoopbackListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> finished_{0};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

} // namespace lp::test
