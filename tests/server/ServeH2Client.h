// An HTTP/2 client for the server tests: one clear-text connection to serve on a test socket,
// spoken by the project's own THttp2Session (client role) with every event recorded, so that a
// test sees each stream's head in its order, its body, its reset and the connection's GOAWAY as
// they came; and it can stop reading, reset a stream or drop the connection where it likes.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "http/Http2Session.h"
#include "http/Http2Wire.h"

namespace lp::test {

class H2SocketClient {
public:
    explicit H2SocketClient(const std::string& port, const THttp2Config& config = {})
        : session(THttp2Role::h2Client, config), port_(port) {
        rec.Attach(session);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~H2SocketClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    H2SocketClient(const H2SocketClient&) = delete;
    H2SocketClient& operator=(const H2SocketClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // The server closed the connection (or reset it).
    bool Closed() const { return eof_; }

    // A request on a new stream: the pseudo-header fields, then extra; body as the request's.
    std::int32_t Request(const std::string& method, const std::string& path, const THttp2Fields& extra = {},
                         const std::string& body = {}) {
        THttp2Fields fields = {
            {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1:" + port_}, {":path", path}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        const std::int32_t id =
            session.SubmitRequest(fields, body.empty() ? THttp2BodySource{} : StringBody(body));
        EXPECT_GT(id, 0) << session.SubmitError();
        return id;
    }

    // Sends what the session has to say; the first `pauseAfter` bytes the connection ever sends go
    // alone, with a pause after them, so that the server likely reads them by themselves.
    void Write() {
        while (fd_ >= 0 && session.WantWrite()) {
            const std::string_view out = session.PendingOutput();
            if (out.empty()) break;
            std::size_t n = out.size();
            if (written_ < pauseAfter) n = std::min(n, pauseAfter - written_);
            SendAll(out.data(), n);
            session.Consumed(n);
            written_ += n;
            if (written_ == pauseAfter) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Moves bytes both ways until done() holds, the server closes, or timeoutMs pass; done().
    bool Run(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done() && !eof_ && fd_ >= 0 && std::chrono::steady_clock::now() < end) {
            Write();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            session.Receive(buf, static_cast<std::size_t>(n));
        }
        Write();
        return done();
    }
    bool RunUntilClosed(std::int32_t stream, int timeoutMs = 10000) {
        return Run([&] { return rec.streams[stream].closed; }, timeoutMs);
    }
    // Until the server closes the connection.
    bool RunUntilEof(int timeoutMs = 10000) {
        return Run([] { return false; }, timeoutMs) || eof_;
    }

    // Drops the connection with a TCP reset.
    void Reset() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }

    THttp2Session session;
    H2Recorder rec;
    std::size_t pauseAfter = 0;

private:
    void SendAll(const char* data, std::size_t size) {
        while (fd_ >= 0 && size > 0) {
            const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                eof_ = true;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    std::string port_;
    int fd_ = -1;
    bool eof_ = false;
    std::size_t written_ = 0;
};

} // namespace lp::test
