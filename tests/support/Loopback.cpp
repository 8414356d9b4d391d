/*
 * Gives the test peers their loopback ports. One helper binds a socket and reads back the port the
 * kernel chose; the listener, the refusing port and the free-port lookup differ in what they do
 * with that socket: listen on it, hold it or close it. Servers of other programs are started on
 * such a port and probed by connecting until they answer.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace lp::test {

namespace {

// A TCP socket bound to the loopback address and a port of the system's choosing.
int BindLoopback(bool ipv6, std::uint16_t& port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Only family and address are filled in below: the port stays 0, which makes bind pick a free
    // one.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    // The chosen port exists only after bind, so getsockname writes the address back over ss.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind to a loopback port: ") + std::strerror(e));
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

} // namespace

LoopbackListener::LoopbackListener(int backlog, bool ipv6) {
    fd_ = BindLoopback(ipv6, port_);
    if (::listen(fd_, backlog) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
}

LoopbackListener::~LoopbackListener() {
    ::close(fd_);
}

bool LoopbackListener::Pending(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both count as nothing waiting.
    return ::poll(&p, 1, timeoutMs) == 1;
}

int LoopbackListener::Accept() const {
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::Shutdown() const {
    ::shutdown(fd_, SHUT_RDWR);
}

RefusingPort::RefusingPort() {
    fd_ = BindLoopback(false, port_);
}

RefusingPort::~RefusingPort() {
    ::close(fd_);
}

std::uint16_t FreeLoopbackPort() {
    std::uint16_t port = 0;
    ::close(BindLoopback(false, port));
    return port;
}

bool LoopbackPortAnswers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool WaitForPort(ChildProcess& child, std::uint16_t port, int tenths) {
    for (int i = 0; i < tenths; ++i) {
        if (LoopbackPortAnswers(port)) return true;
        // Ends the wait early when the child has died; otherwise 50 tenths means about five
        // seconds of probing.
        if (!child.Alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int StartOnFreePort(ChildProcess& child, const std::string& outFile,
                    const std::function<std::vector<std::string>(int port)>& makeArgv, int tenths) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = FreeLoopbackPort();
        // A failed start is final; only a server that started but never answered gets another
        // port.
        if (!child.Start(makeArgv(port), outFile)) return -1;
        if (WaitForPort(child, static_cast<std::uint16_t>(port), tenths)) return port;
        // The child may still be running when the wait timed out, so it is stopped before the next
        // attempt.
        child.Stop();
    }
    return -1;
}

} // namespace lp::test
