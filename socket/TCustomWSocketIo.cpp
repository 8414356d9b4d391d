// The receive and send paths of the socket core: FD_READ and the receive loop, Receive and
// its relatives, Send over the send buffer chain, FD_WRITE, Flush, Pause and Resume.
#include <sys/ioctl.h>

#include <mutex>

#include "socket/IcsWSocketUtils.h"
#include "socket/TCustomWSocket.h"

namespace lp {

namespace ws = winsock;

// Moves data between the socket and its owner as FD_READ and FD_WRITE notifications arrive. On
// input, Do_FD_READ runs ASyncReceive, which calls OnDataAvailable again while bytes are waiting,
// and the handler fetches them with Receive or a relative. On output, Send appends to sendChain_
// and TryToSend passes the chain to the system until it is empty or the system takes no more; a
// later FD_WRITE continues from there. allSent_ links these steps: it is false while queued data
// may remain, and OnDataSent fires only once it is true.
static std::uint16_t NotifyError(const TMessage& msg) {
    return static_cast<std::uint16_t>((msg.LParam >> 16) & 0xFFFF);
}

// ------------------------------------------------------------------ receiving

void TCustomWSocket::Do_FD_READ(TMessage& msg) {
    // Data can be notified while the state is not yet connected. The state change and connected
    // event come first, so the data handler sees a connected socket.
    if (state_ != TSocketState::wsConnected) {
        ChangeState(TSocketState::wsConnected);
        TriggerSessionConnectedSpecial(NotifyError(msg));
    }
    ASyncReceive(NotifyError(msg), componentOptions_);
}

// Calls the handler until nothing is waiting. With 3000 bytes waiting and a handler that reads up
// to 1024 per call, it runs three times, taking 1024, 1024 and 952, and then FIONREAD reports 0.
void TCustomWSocket::ASyncReceive(std::uint16_t error, TWSocketOptions options) {
    for (;;) {
        try {
            // Reset on each pass, so the test after the handler sees only an error from this pass.
            lastError_ = 0;
            if (!TriggerDataAvailable(error)) {
                // Nobody reads: the input is drained and dropped.
                char junk[1024];
                // Drops up to 1024 bytes per pass. DoRecv does not touch readCount_, so dropped
                // bytes are not counted there.
                if (DoRecv(junk, sizeof junk, 0) == SOCKET_ERROR) {
                    lastError_ = WSocket_WSAGetLastError();
                    if (lastError_ == ws::WSAEWOULDBLOCK) {
                        lastError_ = 0;
                        break;
                    }
                }
            }
            // With this option the handler runs once per notification, however much is left
            // unread.
            if (options.Contains(TWSocketOption::wsoNoReceiveLoop)) break;
            if (lastError_ != 0) {
                // A value of -1 ends the loop without being kept as an error; other non-zero
                // values stay in lastError_.
                if (lastError_ == -1) lastError_ = 0;
                break;
            }
            // A handler that paused the socket wants no more events until Resume.
            if (paused_) break;
            ws::u_long waiting = 0;
            if (WSocket_ioctlsocket(hSocket_, FIONREAD, &waiting) == SOCKET_ERROR) {
                lastError_ = WSocket_WSAGetLastError();
                break;
            }
            if (waiting == 0) break;
        } catch (...) {
            // An exception ends this notification's loop and goes no further.
            LogDroppedException("Receive loop");
            break;
        }
    }
}

// The result tells whether a handler is assigned, not whether it read anything; on false,
// ASyncReceive drains the input itself.
bool TCustomWSocket::TriggerDataAvailable(std::uint16_t errCode) {
    if (!OnDataAvailable) return false;
    OnDataAvailable(this, errCode);
    return true;
}

int TCustomWSocket::DoRecv(void* buffer, int bufferSize, int flags) {
    int n = WSocket_recv(hSocket_, buffer, bufferSize, flags);
    // A filled buffer hints that more may be waiting: 1024 bytes into a 1024-byte buffer sets the
    // flag, while 500 bytes or an error clears it.
    rcvdFlag_ = n >= bufferSize;
    if (n > 0 && counter_) counter_->LastRecvTick = GetTickCount();
    return n;
}

int TCustomWSocket::DoRecvFrom(void* buffer, int bufferSize, int flags, sockaddr* from, int* fromLen) {
    int n = WSocket_recvfrom(hSocket_, buffer, bufferSize, flags, from, fromLen);
    rcvdFlag_ = n >= bufferSize;
    if (n > 0 && counter_) counter_->LastRecvTick = GetTickCount();
    return n;
}

int TCustomWSocket::Receive(void* buffer, int bufferSize) {
    int n = DoRecv(buffer, bufferSize, 0);
    // The sign is tested before the cast, since -1 as an unsigned 64-bit value would wreck the
    // running total.
    if (n < 0)
        lastError_ = WSocket_WSAGetLastError();
    else
        readCount_ += static_cast<std::uint64_t>(n);
    return n;
}

std::string TCustomWSocket::ReceiveStr() {
    int count = GetRcvdCount();
    if (count < 0) return std::string();
    // When nothing is reported as waiting, a read of up to 255 bytes is still tried.
    if (count == 0) count = 255;
    std::string s(static_cast<std::size_t>(count), '\0');
    int n = Receive(s.data(), count);
    if (n <= 0) return std::string();
    // Cuts the string to what actually arrived: 40 bytes read into a 255-byte buffer return 40
    // characters, embedded zeros included.
    s.resize(static_cast<std::size_t>(n));
    return s;
}

// fromLen works both ways: the caller sets it to the size of the address buffer, and recvfrom
// replaces it with the length of the sender's address.
int TCustomWSocket::ReceiveFrom(void* buffer, int bufferSize, sockaddr_in& from, int& fromLen) {
    int n = DoRecvFrom(buffer, bufferSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0)
        lastError_ = WSocket_WSAGetLastError();
    else
        readCount_ += static_cast<std::uint64_t>(n);
    return n;
}

int TCustomWSocket::ReceiveFrom6(void* buffer, int bufferSize, sockaddr_in6& from, int& fromLen) {
    int n = DoRecvFrom(buffer, bufferSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0)
        lastError_ = WSocket_WSAGetLastError();
    else
        readCount_ += static_cast<std::uint64_t>(n);
    return n;
}

int TCustomWSocket::GetRcvdCount() {
    ws::u_long n = 0;
    // FIONREAD only counts the bytes and leaves them in the socket. A result of -1 means the query
    // failed and SocketError has been called.
    if (WSocket_ioctlsocket(hSocket_, FIONREAD, &n) == SOCKET_ERROR) {
        SocketError("ioctlSocket");
        return -1;
    }
    return static_cast<int>(n);
}

void TCustomWSocket::WaitForClose() {
    // Both conditions are tested again on each turn because handlers run by PumpMessages may close
    // the socket.
    while (hSocket_ != INVALID_SOCKET && state_ != TSocketState::wsClosed) {
        PumpMessages();
        ws::u_long waiting = 0;
        if (WSocket_ioctlsocket(hSocket_, FIONREAD, &waiting) == SOCKET_ERROR) break;
        if (waiting > 0) TriggerDataAvailable(0);
        char c;
        if (DoRecv(&c, 1, 0) < 1) {
            lastError_ = WSocket_WSAGetLastError();
            if (lastError_ != ws::WSAEWOULDBLOCK) break;
            MsgWaitForInput(10); // nothing yet: wait for input rather than spin
        }
        PumpMessages();
    }
}

// ------------------------------------------------------------------ sending

int TCustomWSocket::Send(const void* data, int len) {
    if (state_ != TSocketState::wsConnected && state_ != TSocketState::wsSocksConnected) {
        WSocket_WSASetLastError(ws::WSAENOTCONN);
        SocketError("Send");
        return -1;
    }
    allSent_ = false;
    int result = 0;
    if (len > 0) {
        if (SendStraight(data, len)) {
            if (allSent_)
                PostMessageA(WindowHandle(), msgAsyncSelect_, static_cast<WPARAM>(hSocket_), ws::FD_WRITE);
            return len;
        }
        PutDataInSendBuffer(data, len);
        result = len;
    }
    if (allSent_) return result;
    TryToSend();
    // Everything went out at once: OnDataSent still comes from the message loop.
    if (allSent_) PostMessageA(WindowHandle(), msgAsyncSelect_, static_cast<WPARAM>(hSocket_), ws::FD_WRITE);
    return len > 0 ? len : 0;
}

int TCustomWSocket::SendStr(const std::string& str) {
    // An empty string never reaches Send, so no OnDataSent follows from it.
    if (str.empty()) return 0;
    return Send(str.data(), static_cast<int>(str.size()));
}

int TCustomWSocket::SendByte(std::uint8_t value) {
    return Send(&value, 1);
}

void TCustomWSocket::PutDataInSendBuffer(const void* data, int len) {
    if (len <= 0 || !data) return;
    // The chain, the byte count and allSent_ change under one lock, so TryToSend cannot see new
    // data with an outdated flag.
    std::lock_guard lk(*sendChain_);
    sendChain_->Write(data, len);
    bufferedByteCount_ += len;
    allSent_ = false;
}

int TCustomWSocket::PutStringInSendBuffer(const std::string& str) {
    if (!str.empty()) PutDataInSendBuffer(str.data(), static_cast<int>(str.size()));
    return static_cast<int>(str.size());
}

void TCustomWSocket::DeleteBufferedData() {
    if (!sendChain_) return;
    std::lock_guard lk(*sendChain_);
    sendChain_->DeleteAllData();
    // allSent_ is left as it was; the next TryToSend finds the chain empty and sets it.
    bufferedByteCount_ = 0;
}

void TCustomWSocket::TryToSend() {
    std::lock_guard lk(*sendChain_);
    if (hSocket_ == INVALID_SOCKET || sendChain_->IsEmpty()) {
        allSent_ = true;
        return;
    }
    for (;;) {
        const char* p = nullptr;
        const int count = sendChain_->Peek(p);
        if (count <= 0) {
            allSent_ = true;
            return;
        }
        const int n = RealSend(p, count);
        if (n > 0) {
            bufferedByteCount_ -= n;
            if (bufferedByteCount_ < 0) bufferedByteCount_ = 0;
        }
        if (n == 0) return;
        if (n < 0) {
            SendFailed(WSocket_WSAGetLastError());
            return;
        }
        sendChain_->Remove(n);
        if (n < count) return; // the system's buffer is full; FD_WRITE follows
    }
}

bool TCustomWSocket::SendStraight(const void* data, int len) {
    // A datagram keeps its queued form: the chain's blocks are its datagrams.
    if (protoType_ != SOCK_STREAM || hSocket_ == INVALID_SOCKET || !MaySendStraight()) return false;
    std::lock_guard lk(*sendChain_);
    // Queued bytes go first; new ones wait behind them.
    if (!sendChain_->IsEmpty()) return false;
    const int n = RealSend(data, len);
    if (n < 0) {
        const int err = WSocket_WSAGetLastError();
        if (err != ws::WSAEWOULDBLOCK) {
            SendFailed(err);
            return true;
        }
    }
    const int sent = n > 0 ? n : 0;
    if (sent == len) {
        allSent_ = true;
        return true;
    }
    // The system's buffer is full: the rest waits in the chain for FD_WRITE.
    sendChain_->Write(static_cast<const char*>(data) + sent, len - sent);
    bufferedByteCount_ += len - sent;
    return true;
}

void TCustomWSocket::SendFailed(int err) {
    if (err == ws::WSAECONNRESET || err == ws::WSAENOTSOCK || err == ws::WSAENOTCONN ||
        err == ws::WSAEINVAL || err == ws::WSAECONNABORTED) {
        if (CheckLogOptions(TLogOption::loWsockErr))
            DebugLog(TLogOption::loWsockErr, Name() + " Winsock Send failed - " + WSocketErrorDescCode(err));
        closeInvoked_ = true;
        Close();
        TriggerSessionClosed(static_cast<std::uint16_t>(err));
    } else if (err != ws::WSAEWOULDBLOCK) {
        SocketError("TryToSend failed", err);
    }
}

int TCustomWSocket::RealSend(const void* data, int len) {
    int n;
    // Datagram sockets name the peer on every send, with an address length that must match its
    // family.
    if (protoType_ == SOCK_DGRAM)
        n = WSocket_sendto(hSocket_, data, len, sendFlagsValue_, &peerSockAddr_.sa,
                           addrFormat_ == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                                   : static_cast<int>(sizeof(sockaddr_in)));
    else
        n = WSocket_send(hSocket_, data, len, sendFlagsValue_);
    // Only bytes the system accepted are counted and reported, so one Send may raise OnSendData
    // several times.
    if (n > 0) {
        writeCount_ += static_cast<std::uint64_t>(n);
        if (counter_) counter_->LastSendTick = GetTickCount();
        TriggerSendData(n);
    }
    return n;
}

void TCustomWSocket::TriggerSendData(int bytesSent) {
    if (OnSendData) OnSendData(this, bytesSent);
}

void TCustomWSocket::Do_FD_WRITE(TMessage& msg) {
    // This also serves the FD_WRITE that Send posts itself: the chain is then empty, allSent_
    // stays true and OnDataSent fires. If newer data is still queued, the event waits for a later
    // FD_WRITE.
    TryToSend();
    if (allSent_) TriggerDataSent(NotifyError(msg));
}

void TCustomWSocket::TriggerDataSent(std::uint16_t errCode) {
    if (CheckLogOptions(TLogOption::loWsockDump))
        DebugLog(TLogOption::loWsockDump, Identity() + " TriggerDataSent " + std::to_string(hSocket_));
    if (OnDataSent) OnDataSent(this, errCode);
}

void TCustomWSocket::Flush() {
    // Messages are pumped while waiting, so other event handlers can run inside this call.
    while (hSocket_ != INVALID_SOCKET && !allSent_) {
        TryToSend();
        PumpMessages();
        if (!allSent_) MsgWaitForInput(10); // the system's buffer is full: wait rather than spin
    }
}

// Bypasses the send chain: the data goes out at once or not at all, and the system's result is
// returned unchanged.
int TCustomWSocket::SendTo(const sockaddr_in& dest, int destLen, const void* data, int len) {
    int n = WSocket_sendto(hSocket_, data, len, sendFlagsValue_, reinterpret_cast<const sockaddr*>(&dest),
                           destLen);
    if (n > 0) {
        writeCount_ += static_cast<std::uint64_t>(n);
        TriggerSendData(n);
    }
    // With nothing queued, the posted FD_WRITE makes Do_FD_WRITE raise OnDataSent from the message
    // loop.
    if (allSent_ && protoType_ == SOCK_DGRAM)
        PostMessageA(WindowHandle(), msgAsyncSelect_, static_cast<WPARAM>(hSocket_), ws::FD_WRITE);
    return n;
}

int TCustomWSocket::SendTo6(const sockaddr_in6& dest, int destLen, const void* data, int len) {
    int n = WSocket_sendto(hSocket_, data, len, sendFlagsValue_, reinterpret_cast<const sockaddr*>(&dest),
                           destLen);
    if (n > 0) {
        writeCount_ += static_cast<std::uint64_t>(n);
        TriggerSendData(n);
    }
    if (allSent_ && protoType_ == SOCK_DGRAM)
        PostMessageA(WindowHandle(), msgAsyncSelect_, static_cast<WPARAM>(hSocket_), ws::FD_WRITE);
    return n;
}

void TCustomWSocket::SetBufSize(int value) {
    std::lock_guard lk(*sendChain_);
    sendChain_->SetBufSize(value);
}

int TCustomWSocket::GetBufSize() {
    return sendChain_->BufSize();
}

void TCustomWSocket::SetSocketRcvBufSize(int value) {
    if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0) {
        SocketError("setsockopt(SO_RCVBUF)");
        return;
    }
    // Stored only after the system accepts the value, so a failed call keeps the earlier setting.
    socketRcvBufSize_ = value;
}

void TCustomWSocket::SetSocketSndBufSize(int value) {
    if (WSocket_setsockopt(hSocket_, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0) {
        SocketError("setsockopt(SO_SNDBUF)");
        return;
    }
    socketSndBufSize_ = value;
}

// ------------------------------------------------------------------ pause and resume

void TCustomWSocket::Pause() {
    // The flag stops a receive loop already running, while the empty event mask below turns off
    // further notifications.
    paused_ = true;
    WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_, 0);
}

void TCustomWSocket::Resume() {
    // Cleared before events are enabled again, so the next notification does not find the socket
    // still paused.
    paused_ = false;
    WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_, static_cast<long>(selectEvent_));
}

} // namespace lp
