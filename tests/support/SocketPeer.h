// Shared helpers of the socket tests: a scripted loopback peer on plain blocking sockets (the test
// decides when each byte goes, so timing is under its control) and an event recorder. The
// message pumping with a deadline is in Pump.h.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Messaging.h"
#include "socket/TWSocket.h"
#include "support/Loopback.h"
#include "support/Pump.h"

namespace lp::test {

// A plain blocking listener on a loopback port of the system's choosing, and the peer side of one
// connection.
class ScriptedPeer {
public:
    ScriptedPeer() = default;
    ~ScriptedPeer() { CloseConn(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string Port() const { return listener_.Port(); }
    // Takes the pending connection (pumping meanwhile, so the client side moves on).
    bool Accept(int timeoutMs = 5000) {
        CloseConn();
        if (!PumpUntil([&] { return listener_.Pending(); }, timeoutMs)) return false;
        fd_ = listener_.Accept();
        return fd_ >= 0;
    }
    int Fd() const { return fd_; }
    void Send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Reads what arrives until count bytes are in or the time is up, pumping meanwhile.
    std::string Read(std::size_t count, int timeoutMs = 5000) {
        std::string out;
        PumpUntil(
            [&] {
                char buf[65536];
                for (;;) {
                    pollfd p{fd_, POLLIN, 0};
                    if (out.size() >= count || ::poll(&p, 1, 0) != 1) break;
                    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                    if (n <= 0) return true;
                    out.append(buf, static_cast<std::size_t>(n));
                }
                return out.size() >= count;
            },
            timeoutMs);
        return out;
    }
    // True when the connection has been closed by the other side (all data read).
    bool SeesClose(int timeoutMs = 5000) {
        return PumpUntil(
            [&] {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 0) != 1) return false;
                char buf[4096];
                return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
            },
            timeoutMs);
    }
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        CloseConn();
    }
    void CloseConn() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int ListenFd() const { return listener_.Fd(); }

private:
    LoopbackListener listener_;
    int fd_ = -1;
};

inline const char* StateName(TSocketState s) {
    switch (s) {
    case TSocketState::wsInvalidState:
        return "invalid";
    case TSocketState::wsOpened:
        return "opened";
    case TSocketState::wsBound:
        return "bound";
    case TSocketState::wsConnecting:
        return "connecting";
    case TSocketState::wsSocksConnected:
        return "socksconnected";
    case TSocketState::wsConnected:
        return "connected";
    case TSocketState::wsAccepting:
        return "accepting";
    case TSocketState::wsListening:
        return "listening";
    case TSocketState::wsClosed:
        return "closed";
    }
    return "?";
}

// Records the socket's events in order as short texts.
struct Recorder {
    std::vector<std::string> events;
    int dataSent = 0;
    int closed = 0;
    int connected = 0;
    bool inSend = false;
    bool dataSentInsideSend = false;

    void Attach(TCustomWSocket& s, bool withDataAvailable = false) {
        s.OnChangeState = [this](TObject*, TSocketState, TSocketState n) {
            events.push_back(std::string("state:") + StateName(n));
        };
        s.OnSessionConnected = [this](TObject*, std::uint16_t e) {
            ++connected;
            events.push_back("connected:" + std::to_string(e));
        };
        s.OnSessionClosed = [this](TObject*, std::uint16_t e) {
            ++closed;
            events.push_back("closed:" + std::to_string(e));
        };
        s.OnDataSent = [this](TObject*, std::uint16_t e) {
            ++dataSent;
            if (inSend) dataSentInsideSend = true;
            events.push_back("datasent:" + std::to_string(e));
        };
        if (withDataAvailable)
            s.OnDataAvailable = [this, &s](TObject*, std::uint16_t) {
                char buf[8192];
                int n = s.Receive(buf, sizeof buf);
                if (n > 0) received.append(buf, static_cast<std::size_t>(n));
            };
    }
    bool Has(const std::string& e) const {
        for (const auto& x : events)
            if (x == e) return true;
        return false;
    }
    std::string received;
};

// Connects a fresh socket to the peer and waits for OnSessionConnected.
inline bool ConnectTo(TWSocket& s, ScriptedPeer& peer, Recorder& rec) {
    s.SetAddr("127.0.0.1");
    s.SetPort(peer.Port());
    s.Connect();
    if (!peer.Accept()) return false;
    return PumpUntil([&] { return rec.connected > 0; });
}

} // namespace lp::test
