// Loopback ports for the test peers: one listener of our own on a port the system picked, a port
// that refuses connections, and servers of other programs started until they hold their port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace lp::test {

// A listening socket on 127.0.0.1 (or ::1) and a port the system chose: no other process can
// take the port between choosing and listening.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 1024, bool ipv6 = false);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Fd() const { return fd_; }
    std::uint16_t PortNum() const { return port_; }
    std::string Port() const { return std::to_string(port_); }
    // True when a connection waits, after at most timeoutMs.
    bool Pending(int timeoutMs = 0) const;
    // Takes the next connection (blocking); -1 on failure.
    int Accept() const;
    // Wakes a thread that waits in Pending, and refuses further connections.
    void Shutdown() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that is bound but never listens: a connection there is refused, and no other
// process can start listening on it while this lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t PortNum() const { return port_; }
    std::string Port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that was free a moment ago, for servers that cannot report a port of the system's
// choosing (nginx, apache2, squid, dante): the caller starts them again on another port when they
// lose it (StartOnFreePort).
std::uint16_t FreeLoopbackPort();

// True when a server accepts connections on 127.0.0.1:port.
bool LoopbackPortAnswers(std::uint16_t port);

// Waits (bounded, tenths of a second) until the port accepts or the child exits.
bool WaitForPort(ChildProcess& child, std::uint16_t port, int tenths = 100);

// Starts a server that takes its port from the command line on a free port and waits until the
// port answers; a server that exits (it lost the port to another process) is started again on
// another port, three times at most. The port, or -1.
int StartOnFreePort(ChildProcess& child, const std::string& outFile,
                    const std::function<std::vector<std::string>(int port)>& makeArgv, int tenths = 100);

} // namespace lp::test
