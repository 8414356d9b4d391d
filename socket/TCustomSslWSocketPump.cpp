// The TLS layer's event pump and data path. OpenSSL may need to read to write and write to
// read (handshake, alerts, renegotiation), so the system's notifications alone cannot drive
// it: permission flags say which step stopped for lack of data or room, and TriggerEvents
// posts a read, write or close event to the socket itself whenever the engine's state says
// that the step can go on. Real and posted events run the same handlers.
#include <mutex>

#include "socket/IcsWSocketUtils.h"
#include "socket/TCustomSslWSocket.h"

namespace lp {

namespace ws = winsock;

namespace {

// Bound on the system reads of one read event, so that a peer sending records without data
// cannot keep the thread in one handler.
constexpr int MaxReadsPerEvent = 16;

std::uint16_t NotifyError(const TMessage& msg) {
    return static_cast<std::uint16_t>((msg.LParam >> 16) & 0xFFFF);
}

const char* EventName(TSslEvent kind) {
    switch (kind) {
    case TSslEvent::sslFdRead:
        return "sslFdRead ";
    case TSslEvent::sslFdWrite:
        return "sslFdWrite ";
    case TSslEvent::sslFdClose:
        return "sslFdClose ";
    }
    return "";
}

const char* Flag(bool v) {
    return v ? "-1" : "0";
}

std::string HexText(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v & 0xFFFFFFFFu));
    return buf;
}

} // namespace

// ------------------------------------------------------------------ posting

bool TCustomSslWSocket::TriggerEvent(TSslEvent kind, std::uint16_t errCode) {
    if (!sslEnable_ || paused_) return false;
    const auto bit = static_cast<std::uint8_t>(kind);
    if (pendingEvents_ & bit) return false;
    const LPARAM lParam = static_cast<LPARAM>((static_cast<std::uint32_t>(errCode) << 16) | bit);
    if (!PostMessageA(WindowHandle(), msgSslAsyncSelect_, static_cast<WPARAM>(hSocket_), lParam))
        return false;
    pendingEvents_ |= bit;
    LogLine(TLogOption::loSslInfo, " TriggerEvent ", EventName(kind), hSocket_);
    return true;
}

void TCustomSslWSocket::SslAsyncSelect(TMessage& msg) {
    const auto events = static_cast<std::uint32_t>(msg.LParam & 0xFFFF);
    if (CheckLogOptions(TLogOption::loSslInfo)) {
        TLogLine line;
        AppendIdentity(line);
        line << " SslAsyncSelect " << msg.WParam << ", " << events;
        if (events & ws::FD_CONNECT) line << " FD_CONNECT";
        if (events & ws::FD_READ) line << " FD_READ";
        if (events & ws::FD_WRITE) line << " FD_WRITE";
        if (events & ws::FD_CLOSE) line << " FD_CLOSE";
        if (events & ws::FD_ACCEPT) line << " FD_ACCEPT";
        DebugLog(TLogOption::loSslInfo, line.Str());
    }
    if (static_cast<SOCKET>(msg.WParam) != hSocket_ || hSocket_ == INVALID_SOCKET) return;
    if (events & ws::FD_READ) {
        pendingEvents_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(TSslEvent::sslFdRead));
        // No system notification can arrive while the handler runs. Every recv re-enables
        // the system's FD_READ; only when one was taken without a recv since (the handler
        // served decrypted data instead) does registering again re-enable it and report
        // what is still true.
        Do_FD_READ(msg);
        if (systemReadUnanswered_ && !paused_ && hSocket_ != INVALID_SOCKET) {
            systemReadUnanswered_ = false;
            WSocket_WSAAsyncSelect(hSocket_, WindowHandle(), msgAsyncSelect_,
                                   ws::FD_READ | ws::FD_WRITE | ws::FD_CONNECT | ws::FD_CLOSE);
        }
    } else if (events & ws::FD_WRITE) {
        pendingEvents_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(TSslEvent::sslFdWrite));
        Do_FD_WRITE(msg);
    } else if (events & ws::FD_CLOSE) {
        pendingEvents_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(TSslEvent::sslFdClose));
        Do_FD_CLOSE(msg);
    }
}

void TCustomSslWSocket::AttachThread() {
    TCustomSocksWSocket::AttachThread();
    // Events posted to the old window are lost: post them again.
    const std::uint8_t pending = pendingEvents_;
    pendingEvents_ = 0;
    for (TSslEvent kind : {TSslEvent::sslFdRead, TSslEvent::sslFdWrite, TSslEvent::sslFdClose})
        if (pending & static_cast<std::uint8_t>(kind)) TriggerEvent(kind, 0);
}

void TCustomSslWSocket::Resume() {
    TCustomSocksWSocket::Resume();
    // Decrypted data offered while paused may not have been read (a reader that is held
    // back, such as the throttling layer, refuses): it is offered again, or nothing would
    // ever report it, since the system has nothing new to say about it.
    mayDoRecv_ = true;
    TriggerEvents();
}

void TCustomSslWSocket::TriggerEvents() {
    if (!engine_.HasSsl() || !sslEnable_) return;
    const bool complete = engine_.HandshakeComplete();
    if (CheckLogOptions(TLogOption::loSslInfo)) {
        SSL* ssl = engine_.Ssl();
        TLogLine line;
        AppendIdentity(line);
        line << " TriggerEvents " << hSocket_ << " SslState: ";
        if (complete)
            line << "SSL_ST_OK ";
        else if (SSL_in_init(ssl))
            line << "SSL_ST_INIT ";
        else
            line.Hex(static_cast<std::uint32_t>(SSL_get_state(ssl)));
        line << " // MayFD_Read=" << Flag(mayFdRead_) << " MayDoRecv=" << Flag(mayDoRecv_)
             << " MayFD_Write=" << Flag(mayFdWrite_) << " MaySslTryToSend=" << Flag(maySslTryToSend_)
             << " bSslAllSent=" << Flag(bSslAllSent_) << " bAllSent=" << Flag(allSent_);
        DebugLog(TLogOption::loSslInfo, line.Str());
    }
    if (handshakeDonePending_) {
        handshakeDonePending_ = false;
        TriggerSslHandshakeDone(0);
        sslInRenegotiation_ = false;
        if (!engine_.HasSsl() || !sslEnable_) return; // the handler ended the connection
    }

    // Output side.
    if (engine_.OutputPending() > 0) {
        if (mayFdWrite_ && TriggerEvent(TSslEvent::sslFdWrite, 0)) mayFdWrite_ = false;
    } else if (!allSent_ && complete && engine_.GetWriteGuarantee(TSslBioEnd::SslBio) > 0 && mayFdWrite_) {
        if (TriggerEvent(TSslEvent::sslFdWrite, 0)) mayFdWrite_ = false;
    } else if (!bSslAllSent_ && complete && maySslTryToSend_) {
        maySslTryToSend_ = false;
        TryToSend();
    } else if (allSent_ && bSslAllSent_ && dataSentPending_ && complete) {
        dataSentPending_ = false;
        TriggerDataSent(0);
    }
    if (!engine_.HasSsl() || !sslEnable_) return;

    // Input side.
    const int plain = engine_.PlainPending();
    if (!complete || plain <= 0) {
        if (engine_.InputRoom() > 0 && mayFdRead_ &&
            TriggerEvent(TSslEvent::sslFdRead, 0))
            mayFdRead_ = false;
    }
    if (plain > 0 && mayDoRecv_ && TriggerEvent(TSslEvent::sslFdRead, 0)) mayDoRecv_ = false;

    // Close side.
    if (((closeCalled_ && shutDownState_ == TSslShutDownState::sdNone) ||
         shutDownState_ == TSslShutDownState::sdComplete) &&
        complete && plain <= 0)
        TriggerEvent(TSslEvent::sslFdClose, 0);
}

// ------------------------------------------------------------------ receiving

int TCustomSslWSocket::SocketRecv(void* buf, int len) {
    systemReadUnanswered_ = false;
    const int r = WSocket_recv(hSocket_, buf, len, 0);
    if (r > 0 && counter_) counter_->LastRecvTick = GetTickCount();
    if (CheckLogOptions(TLogOption::loSslInfo)) {
        const int err = WSocket_WSAGetLastError();
        TLogLine line;
        AppendIdentity(line);
        line << " Winsock recv( " << hSocket_ << ", 0x";
        line.Hex(reinterpret_cast<std::uintptr_t>(buf) & 0xFFFFFFFFu)
            << ", " << len << ", 0) = " << r << "   [" << TSslEngine::NextTraceNumber() << "]";
        DebugLog(TLogOption::loSslInfo, line.Str());
        WSocket_WSASetLastError(err);
    }
    return r;
}

int TCustomSslWSocket::SocketRecvInPlace(char* first, int firstLen, char* rest, int restLen) {
    systemReadUnanswered_ = false;
    ws::WSABUF bufs[2] = {{static_cast<ws::u_long>(firstLen), first},
                          {static_cast<ws::u_long>(restLen), rest}};
    ws::u_long got = 0;
    ws::u_long flags = 0;
    if (WSocket_WSARecv(hSocket_, bufs, restLen > 0 ? 2 : 1, &got, &flags, nullptr, nullptr) == SOCKET_ERROR)
        return -1;
    if (got > 0 && counter_) counter_->LastRecvTick = GetTickCount();
    return static_cast<int>(got);
}

void TCustomSslWSocket::Do_FD_READ(TMessage& msg) {
    if (!SslRunning()) {
        TCustomSocksWSocket::Do_FD_READ(msg);
        return;
    }
    LogLine(TLogOption::loSslInfo, " TCustomSslWSocket.Do_FD_READ ", hSocket_);
    if (networkError_ > 0) return;
    if (msg.Msg == msgAsyncSelect_) systemReadUnanswered_ = true;
    // Only decrypted data is offered from here: the start of the next record, left in the
    // pair behind the one the application just read, needs more bytes first, and offering
    // it would cost the application a read that finds nothing.
    if (engine_.HandshakeComplete() && engine_.DecryptedPending() > 0) {
        LogLine(TLogOption::loSslInfo, " TriggerDataAvailable (Do_FD_READ_1) ", hSocket_);
        TriggerDataAvailable(0);
        return;
    }
    mayFdRead_ = false;
    if (engine_.DirectInput()) {
        DirectRead(msg);
        return;
    }
    char* stage = recvStage_.data();
    char* scratch = netBuffer_.data();
    // Each recv asks the system for a whole recvSize_, whatever room the pair has: what the
    // pair cannot take yet waits in the stage and goes in piece by piece, each piece taken
    // out of the pair by OpenSSL at once. So a record costs a couple of system calls rather
    // than one per pair's worth. One event goes on while a record is still incomplete, so
    // that it ends with data for the application (or nothing more to read) and the pieces
    // of a record do not each take a trip through the message queue.
    // Without tracing, one system read fills the pair's free room in place and the stage
    // after it, which saves copying the first part.
    const bool inPlace = !CheckLogOptions(TLogOption::loSslInfo) && !CheckLogOptions(TLogOption::loSslDump);
    int reads = 0;
    bool systemDry = false; // the last recv got less than asked: the system has no more now
    for (;;) {
        int n = engine_.GetWriteGuarantee(TSslBioEnd::NBio);
        if (n <= 0) {
            // The pair is full: what it holds is taken first, then the pump posts a read.
            mayFdRead_ = true;
            break;
        }
        if (stageBegin_ == stageEnd_) {
            if (systemDry) break;
            if (reads >= MaxReadsPerEvent) {
                // Stopped with more likely waiting: the pump posts the next read itself.
                mayFdRead_ = true;
                break;
            }
            char* direct = nullptr;
            int directLen = inPlace ? engine_.NetworkInputSpace(&direct) : 0;
            if (directLen > recvSize_) directLen = recvSize_;
            const int r = directLen > 0 ? SocketRecvInPlace(direct, directLen, stage, recvSize_ - directLen)
                                        : SocketRecv(stage, recvSize_);
            ++reads;
            if (r == 0) {
                if (state_ == TSocketState::wsConnected)
                    TriggerEvent(TSslEvent::sslFdClose, NotifyError(msg));
                break;
            }
            if (r < 0) {
                const int e = WSocket_WSAGetLastError();
                if (e > 10000 && e != ws::WSAEWOULDBLOCK && e != ws::WSAENOTCONN) {
                    networkError_ = e;
                    lastError_ = e;
                    TriggerEvent(TSslEvent::sslFdClose, 0);
                    LogLine(TLogOption::loSslErr, " NetworkError #", e);
                    return;
                }
                break;
            }
            systemDry = r < recvSize_;
            // After the system reported the peer's close it reports nothing more: keep reading
            // until the rest has come in (recv then returns 0 and posts the close).
            if (fdCloseSeen_) mayFdRead_ = true;
            const int inPair = r < directLen ? r : directLen;
            if (inPair > 0) engine_.NetworkInputWritten(inPair);
            stageBegin_ = 0;
            stageEnd_ = r - inPair;
            if (inPair > 0) n = 0; // this piece is in the pair already
        }
        if (n > stageEnd_ - stageBegin_) n = stageEnd_ - stageBegin_;
        if (n > 0) {
            engine_.Write(TSslBioEnd::NBio, stage + stageBegin_, n);
            stageBegin_ += n;
            if (stageBegin_ == stageEnd_) stageBegin_ = stageEnd_ = 0;
        }
        engine_.Ctrl(TSslBioEnd::NBio, BIO_CTRL_FLUSH, 0, nullptr);
        // Drive the state machine (handshake, alerts, the next record) without taking data. This
        // goes on while a write waits to be repeated: OpenSSL keeps the two directions apart
        // (a renegotiation does not start while a write is pending), and holding the input
        // back would stall a peer that sends its answer before it reads the rest of ours.
        if (bioWritePending_ >= 0 && CheckLogOptions(TLogOption::loSslInfo))
            DebugLog(TLogOption::loSslInfo,
                     "SslBio write operation pending: " + std::to_string(bioWritePending_));
        const int res = engine_.Read(TSslBioEnd::SslBio, scratch, 0);
        RaiseCallbackFailure();
        if (!TakeDriveResult(res, nullptr)) return;
        if (stageEnd_ == 0 && systemDry) break; // the system's FD_READ reports the next
        // (A drive that wants more has taken all the pair held: nothing can be decrypted.)
        if (!engine_.HasSsl() || !engine_.HandshakeComplete() || (res >= 0 && engine_.PlainPending() > 0)) {
            // Stopped with more received or likely waiting: the pump posts the next read
            // itself once the pair has room and the application has taken what is decrypted.
            mayFdRead_ = true;
            break;
        }
    }
    EndReadEvent();
}

void TCustomSslWSocket::EndReadEvent() {
    if (!engine_.HasSsl()) return;
    if (engine_.HandshakeComplete() && engine_.PlainPending() > 0) {
        LogLine(TLogOption::loSslInfo, " TriggerDataAvailable (Do_FD_READ_2) ", hSocket_);
        TriggerDataAvailable(0);
    }
    if (shutDownState_ == TSslShutDownState::sdStarted && SslShutdownCompleted(shutDownHow_))
        TriggerEvent(TSslEvent::sslFdClose, 0);
    else
        TriggerEvents();
}

bool TCustomSslWSocket::TakeDriveResult(int res, bool* peerClosed) {
    if (res < 0 && !engine_.ShouldRetry(TSslBioEnd::SslBio)) {
        RecordSslError();
        SetSslLastError(ws::WSAECONNABORTED);
        networkError_ = ws::WSAECONNABORTED;
        TriggerEvent(TSslEvent::sslFdClose, 0);
        LogLine(TLogOption::loSslInfo, " NetworkError #", networkError_);
        return false;
    }
    if (res < 0) {
        mayDoRecv_ = true;
        SetSslLastError(ws::WSAEWOULDBLOCK);
    } else if (sslVersNum_ >= 0x300) {
        const int err = SSL_get_error(engine_.Ssl(), res);
        if (err == SSL_ERROR_ZERO_RETURN && sslState_ < TSslState::sslStateShuttingDown) {
            // The peer's close_notify: answer with ours from a later turn.
            sslState_ = TSslState::sslStateShuttingDown;
            PostMessageA(WindowHandle(), msgSslShutdown_, 1, 1);
            SetSslLastError(ws::WSAEWOULDBLOCK);
            return false;
        }
        if (err == SSL_ERROR_ZERO_RETURN && shutDownState_ == TSslShutDownState::sdComplete)
            TriggerEvent(TSslEvent::sslFdClose, static_cast<std::uint16_t>(networkError_));
        if (peerClosed) *peerClosed = err == SSL_ERROR_ZERO_RETURN;
        SetSslLastError(ws::WSAEWOULDBLOCK);
        mayDoRecv_ = true;
    }
    return true;
}

int TCustomSslWSocket::SslNetworkRecv(char* buf, int len) {
    if (!recvAllowed_ || recvEnded_ || recvError_ != 0) {
        recvStarved_ = true;
        return -1;
    }
    ++recvCount_;
    const int r = SocketRecv(buf, len);
    recvStarved_ = r <= 0;
    if (r > 0) return r;
    if (r == 0) {
        recvEnded_ = true;
        return -1;
    }
    const int e = WSocket_WSAGetLastError();
    if (e > 10000 && e != ws::WSAEWOULDBLOCK && e != ws::WSAENOTCONN) recvError_ = e;
    return -1;
}

void TCustomSslWSocket::DirectRead(TMessage& msg) {
    // Each drive of the state machine reads what it needs itself, straight into OpenSSL's
    // record buffer, several records at a time; one event goes on while what came holds no
    // whole record, as with the pair.
    char* scratch = netBuffer_.data();
    recvCount_ = 0;
    int drives = 0;
    for (;;) {
        bool peerClosed = false; // the peer's close_notify has been read: no more data comes
        recvStarved_ = false;
        const int before = recvCount_;
        recvAllowed_ = true;
        const int res = engine_.Read(TSslBioEnd::SslBio, scratch, 0);
        recvAllowed_ = false;
        RaiseCallbackFailure();
        if (recvError_ != 0) {
            networkError_ = recvError_;
            lastError_ = recvError_;
            TriggerEvent(TSslEvent::sslFdClose, 0);
            LogLine(TLogOption::loSslErr, " NetworkError #", recvError_);
            return;
        }
        // After the system reported the peer's close it reports nothing more: keep reading
        // until the rest has come in (a receive then finds the end and posts the close).
        if (recvCount_ != before && fdCloseSeen_) mayFdRead_ = true;
        if (!TakeDriveResult(res, &peerClosed)) return;
        if (recvEnded_) {
            if (state_ == TSocketState::wsConnected) TriggerEvent(TSslEvent::sslFdClose, NotifyError(msg));
            break;
        }
        // OpenSSL receives only when what it holds makes no whole record: when its last
        // receive found nothing, all that came is taken and the system's FD_READ reports the
        // next. (Whether the read says so differs: before TLS 1.3 it may return 0.)
        if (!engine_.HasSsl() || recvStarved_ || peerClosed) break;
        if (res < 0 || !engine_.HandshakeComplete() || engine_.PlainPending() > 0 ||
            recvCount_ >= MaxReadsPerEvent || ++drives >= MaxReadsPerEvent) {
            // Stopped with more received (records read ahead) or likely waiting: the pump
            // posts the next read itself once the application has taken what is decrypted.
            mayFdRead_ = true;
            break;
        }
    }
    EndReadEvent();
}

int TCustomSslWSocket::DoRecv(void* buffer, int bufferSize, int flags) {
    if (!SslRunning()) return TCustomSocksWSocket::DoRecv(buffer, bufferSize, flags);
    LogLine(TLogOption::loSslInfo, " TCustomSslWSocket.DoRecv ", hSocket_);
    if (networkError_ > 0) {
        if (shutDownState_ == TSslShutDownState::sdNone && engine_.PlainPending() > 0)
            return engine_.Read(TSslBioEnd::SslBio, buffer, bufferSize);
        SetSslLastError(networkError_);
        return -1;
    }
    if (shutDownState_ == TSslShutDownState::sdStarted) {
        SetSslLastError(ws::WSAESHUTDOWN);
        return -1;
    }
    if (bufferSize == 0) return 0;
    if (!engine_.HandshakeComplete() || engine_.PlainPending() <= 0) {
        if (state_ == TSocketState::wsClosed) return 0;
        if (closeCalled_) {
            TriggerEvent(TSslEvent::sslFdClose, 0);
            return 0;
        }
        if (state_ != TSocketState::wsConnected) {
            SetSslLastError(networkError_);
            return -1;
        }
        mayDoRecv_ = true;
        TriggerEvents();
        SetSslLastError(ws::WSAEWOULDBLOCK);
        return -1;
    }
    const int r = engine_.Read(TSslBioEnd::SslBio, buffer, bufferSize);
    RaiseCallbackFailure();
    if (r == 0) {
        if (sslVersNum_ >= 0x300 && SSL_get_error(engine_.Ssl(), 0) == SSL_ERROR_ZERO_RETURN &&
            sslState_ < TSslState::sslStateShuttingDown) {
            sslState_ = TSslState::sslStateShuttingDown;
            PostMessageA(WindowHandle(), msgSslShutdown_, 1, 1);
            SetSslLastError(ws::WSAEWOULDBLOCK);
            return -1;
        }
        mayDoRecv_ = true;
        TriggerEvents();
        SetSslLastError(ws::WSAEWOULDBLOCK);
        return -1;
    }
    if (r < 0) {
        if (engine_.ShouldRetry(TSslBioEnd::SslBio)) {
            mayDoRecv_ = true;
            TriggerEvents();
            SetSslLastError(ws::WSAEWOULDBLOCK);
            return -1;
        }
        RecordSslError();
        networkError_ = ws::WSAECONNABORTED;
        SetSslLastError(ws::WSAECONNABORTED);
        TriggerEvent(TSslEvent::sslFdClose, 0);
        LogLine(TLogOption::loSslInfo, " NetworkError #", networkError_);
        return -1;
    }
    if (counter_) counter_->LastRecvTick = GetTickCount();
    if (r > 0) sslAppDataReceived_ = true;
    mayDoRecv_ = true;
    TriggerEvents();
    return r;
}

int TCustomSslWSocket::GetRcvdCount() {
    if (!SslRunning()) return TCustomSocksWSocket::GetRcvdCount();
    return engine_.PlainPending();
}

// ------------------------------------------------------------------ sending

void TCustomSslWSocket::PutDataInSendBuffer(const void* data, int len) {
    if (SslActive() && len > 0) {
        bSslAllSent_ = false;
        PutDataInSslBuffer(data, len);
        return;
    }
    if (CheckLogOptions(TLogOption::loSslInfo))
        DebugLog(TLogOption::loSslInfo, Identity() + " PutDataInSendBuffer " + HandleText() + "  len " +
                                            std::to_string(len) + " [" +
                                            std::to_string(TSslEngine::NextTraceNumber()) + "]");
    else if (CheckLogOptions(TLogOption::loSslDump))
        DebugLog(TLogOption::loSslDump, Identity() + " PutDataInSendBuffer " + HandleText() + " [" +
                                            std::to_string(TSslEngine::NextTraceNumber()) +
                                            "] Data:" + SslTraceData(data, len));
    TCustomSocksWSocket::PutDataInSendBuffer(data, len);
}

void TCustomSslWSocket::PutDataInSslBuffer(const void* data, int len) {
    dataSentPending_ = true;
    if (CheckLogOptions(TLogOption::loSslInfo))
        DebugLog(TLogOption::loSslInfo, Identity() + " PutDataInSslBuffer " + HandleText() + " len " +
                                            std::to_string(len) + "  [" +
                                            std::to_string(TSslEngine::NextTraceNumber()) + "] ");
    else if (CheckLogOptions(TLogOption::loSslDump))
        DebugLog(TLogOption::loSslDump, Identity() + " PutDataInSslBuffer " + HandleText() + " [" +
                                            std::to_string(TSslEngine::NextTraceNumber()) +
                                            "] Data:" + SslTraceData(data, len));
    if (len > 0 && data) {
        std::lock_guard lk(*sslSendBuffer_);
        sslSendBuffer_->Write(data, len);
        sslQueued_ += len;
        bSslAllSent_ = false;
    }
}

std::int64_t TCustomSslWSocket::QueuedByteCount() const {
    std::lock_guard lk(*sslSendBuffer_);
    return TCustomSocksWSocket::QueuedByteCount() + sslQueued_;
}

void TCustomSslWSocket::TryToSend() {
    if (!SslActive()) {
        LogLine(TLogOption::loSslInfo, " TryToSend ", hSocket_);
        TCustomSocksWSocket::TryToSend();
        return;
    }
    SslTryToSend();
}

bool TCustomSslWSocket::MaySendStraight() {
    return !SslActive() && !CheckLogOptions(TLogOption::loSslInfo) &&
           !CheckLogOptions(TLogOption::loSslDump) && TCustomSocksWSocket::MaySendStraight();
}

void TCustomSslWSocket::SslTryToSend() {
    LogLine(TLogOption::loSslInfo, " SslTryToSend ", hSocket_);
    bool pump = false; // the loop ended on a short write or the end of the data
    {
        std::lock_guard lk(*sslSendBuffer_);
        if (hSocket_ == INVALID_SOCKET || sslSendBuffer_->IsEmpty()) {
            bSslAllSent_ = true;
            return;
        }
        for (;;) {
            const char* p = nullptr;
            int n = sslSendBuffer_->Peek(p);
            if (n <= 0) {
                bSslAllSent_ = true;
                pump = true;
                break;
            }
            if (hSocket_ == INVALID_SOCKET) break;
            if (networkError_ > 0 || closeCalled_ || shutDownState_ > TSslShutDownState::sdNone) {
                if (networkError_ > 0)
                    SetSslLastError(networkError_);
                else if (shutDownState_ > TSslShutDownState::sdNone)
                    SetSslLastError(ws::WSAESHUTDOWN);
                // No write is repeated from here on.
                EndBioWritePending();
                TriggerEvent(TSslEvent::sslFdClose, 0);
                break;
            }
            if (!engine_.HasSsl() || !engine_.HandshakeComplete() ||
                SSL_renegotiate_pending(engine_.Ssl()) == 1) {
                // The data waits for the handshake.
                maySslTryToSend_ = true;
                SetSslLastError(ws::WSAEWOULDBLOCK);
                break;
            }
            // OpenSSL wants a write it could not finish repeated with the same length.
            if (bioWritePending_ > 0) n = bioWritePending_;
            const int w = engine_.Write(TSslBioEnd::SslBio, p, n);
            if (w == 0) {
                EndBioWritePending();
                engine_.Ctrl(TSslBioEnd::SslBio, BIO_CTRL_FLUSH, 0, nullptr);
                SetSslLastError(ws::WSAECONNABORTED);
                pump = true;
                break;
            }
            if (w < 0) {
                if (engine_.ShouldRetry(TSslBioEnd::SslBio)) {
                    bioWritePending_ = n;
                    if (state_ == TSocketState::wsConnected) {
                        maySslTryToSend_ = true;
                        TriggerEvents();
                        SetSslLastError(ws::WSAEWOULDBLOCK);
                    } else if (state_ != TSocketState::wsClosed) {
                        SetSslLastError(networkError_);
                    }
                } else {
                    RecordSslError();
                    if (state_ == TSocketState::wsConnected) {
                        SetSslLastError(ws::WSAECONNABORTED);
                        TriggerEvent(TSslEvent::sslFdClose, 0);
                    } else if (state_ != TSocketState::wsClosed) {
                        SetSslLastError(networkError_);
                    }
                }
                break;
            }
            engine_.Ctrl(TSslBioEnd::SslBio, BIO_CTRL_FLUSH, 0, nullptr);
            EndBioWritePending();
            sslSendBuffer_->Remove(w);
            sslQueued_ -= w;
            if (w < n) {
                pump = true;
                break;
            }
        }
    }
    RaiseCallbackFailure();
    if (pump) {
        maySslTryToSend_ = true;
        TriggerEvents();
    }
}

void TCustomSslWSocket::EndBioWritePending() {
    bioWritePending_ = -1;
}

int TCustomSslWSocket::TracedRealSend(const void* buf, int len) {
    const int s = RealSend(buf, len);
    if (CheckLogOptions(TLogOption::loSslInfo)) {
        const int err = WSocket_WSAGetLastError();
        DebugLog(TLogOption::loSslInfo, Identity() + " my_RealSend (0x" + HexText(hSocket_) + ", " +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(buf)) + ", " +
                                            std::to_string(len) + ") = " + std::to_string(s) + "   [" +
                                            std::to_string(TSslEngine::NextTraceNumber()) + "]");
        WSocket_WSASetLastError(err);
    }
    return s;
}

void TCustomSslWSocket::Do_FD_WRITE(TMessage& msg) {
    if (!SslRunning()) {
        TCustomSocksWSocket::Do_FD_WRITE(msg);
        return;
    }
    LogLine(TLogOption::loSslInfo, " TCustomSslWSocket.Do_FD_WRITE ", hSocket_);
    if (networkError_ > 0) return;
    mayFdWrite_ = false;
    // Ciphertext left over from an earlier short send goes first.
    TCustomWSocket::TryToSend();
    if (hSocket_ == INVALID_SOCKET) {
        LogLine(TLogOption::loSslInfo, " INVALID_SOCKET");
        return;
    }
    if (!allSent_) {
        LogLine(TLogOption::loSslInfo, " * Not bAllSent ", hSocket_);
        mayFdWrite_ = true;
        return;
    }
    // Without tracing, ciphertext is sent from the pair in place rather than copied out
    // first; the pair's ring may hold it in two pieces, one send each.
    const bool inPlace = !CheckLogOptions(TLogOption::loSslInfo) && !CheckLogOptions(TLogOption::loSslDump);
    char* buf = netBuffer_.data();
    const int cap = static_cast<int>(netBuffer_.size());
    int n = 0;
    int r;
    if (inPlace) {
        r = engine_.NetworkOutput(&buf);
    } else {
        n = engine_.OutputPending();
        r = engine_.Read(TSslBioEnd::NBio, buf, n < cap ? n : cap);
    }
    if (r <= 0) mayFdWrite_ = true;
    while (r > 0) {
        int s = TracedRealSend(buf, r);
        if (s == 0 && state_ == TSocketState::wsConnected) TriggerEvent(TSslEvent::sslFdClose, 0);
        if (s < 0) {
            const int e = WSocket_WSAGetLastError();
            if (e > 10000 && e != ws::WSAEWOULDBLOCK && e != ws::WSAENOTCONN) {
                networkError_ = e;
                lastError_ = e;
                TriggerEvent(TSslEvent::sslFdClose, 0);
                LogLine(TLogOption::loSslInfo, " Winsock Error ", WSocketErrorDesc(e), " ", hSocket_);
                return;
            }
            s = 0;
        }
        if (s < r) {
            // The system took part of it: the rest waits in the core's buffer, and nothing
            // newer may overtake it.
            allSent_ = false;
            TCustomWSocket::PutDataInSendBuffer(buf + s, r - s);
            if (inPlace) engine_.NetworkOutputTaken(r);
            break;
        }
        if (inPlace) {
            engine_.NetworkOutputTaken(r);
            r = engine_.NetworkOutput(&buf);
            if (r <= 0) mayFdWrite_ = true;
            continue;
        }
        n = engine_.OutputPending();
        if (n == 0) {
            mayFdWrite_ = true;
            break;
        }
        r = engine_.Read(TSslBioEnd::NBio, buf, n < cap ? n : cap);
        if (r <= 0) mayFdWrite_ = true;
    }
    if (!engine_.HasSsl()) return;
    if (engine_.HandshakeComplete()) {
        if (!bSslAllSent_) {
            TryToSend();
        } else if (allSent_ && engine_.OutputPending() == 0 && dataSentPending_) {
            dataSentPending_ = false;
            TriggerDataSent(0);
        }
    }
    if (!engine_.HasSsl()) return;
    if (shutDownState_ == TSslShutDownState::sdStarted && SslShutdownCompleted(shutDownHow_))
        TriggerEvent(TSslEvent::sslFdClose, 0);
    else
        TriggerEvents();
}

} // namespace lp
