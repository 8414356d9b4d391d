#include "socket/TCustomLineWSocket.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace lp {

namespace ws = winsock;

TCustomLineWSocket::TCustomLineWSocket(TComponent* owner) : TCustomSslWSocket(owner) {}

bool TCustomLineWSocket::LineSplitting() const {
    return lineMode_ && !lineEnd_.empty() && !SocksNegotiating();
}

void TCustomLineWSocket::SetLineMode(bool value) {
    if (value == lineMode_) return;
    lineMode_ = value;
    if (rcvdCnt_ > 0 || lineLength_ > 0) PostMessageA(WindowHandle(), msgTriggerDataAvailable_, 0, 0);
}

void TCustomLineWSocket::HandleMessage(TMessage& msg) {
    if (msg.Msg == msgTriggerDataAvailable_ && msg.Msg != 0) {
        try {
            WMTriggerDataAvailable();
        } catch (Exception& e) {
            HandleBgException(e);
        }
        return;
    }
    TCustomSslWSocket::HandleMessage(msg);
}

void TCustomLineWSocket::WMTriggerDataAvailable() {
    // Re-offers what is held after LineMode changed. In line mode a pass that finds no
    // line ends it, once a few passes have had the chance to read more.
    int pass = 0;
    while (rcvdCnt_ > 0) {
        ++pass;
        lineFound_ = false;
        if (!TriggerDataAvailable(0)) return;
        if (lineMode_ && pass >= 4 && !lineFound_) return;
    }
}

void TCustomLineWSocket::ReserveRoom(int more) {
    if (rcvdOff_ > 0) {
        if (rcvdCnt_ > 0)
            std::memmove(rcvdBuf_.data(), rcvdBuf_.data() + rcvdOff_, static_cast<std::size_t>(rcvdCnt_));
        rcvdOff_ = 0;
    }
    const std::size_t need = static_cast<std::size_t>(rcvdCnt_) + static_cast<std::size_t>(more) + 1;
    if (rcvdBuf_.size() < need) rcvdBuf_.resize(need);
}

void TCustomLineWSocket::FreeBuffer() {
    std::vector<char>().swap(rcvdBuf_);
    rcvdOff_ = 0;
    rcvdCnt_ = 0;
    lineLength_ = 0;
}

bool TCustomLineWSocket::TriggerDataAvailable(std::uint16_t errCode) {
    if (!LineSplitting()) return TCustomSslWSocket::TriggerDataAvailable(errCode);

    int n = TCustomSslWSocket::GetRcvdCount();
    if (n < 0) return true;
    if (n == 0) n = 255;
    ReserveRoom(n);
    // Straight from the layer below rather than through Receive: the application's own
    // Receive of the line is what counts the bytes as read.
    int k = TCustomSslWSocket::DoRecv(rcvdBuf_.data() + rcvdCnt_, n, 0);
    if (k < 0) lastError_ = WSocket_WSAGetLastError();
    if (k < 1) {
        if (rcvdCnt_ == 0) return true;
        k = 0; // nothing new, but held lines are still delivered
    }
    if (k > 0) {
        if (lineEdit_)
            EditLine(k);
        else if (lineEcho_)
            Send(rcvdBuf_.data() + rcvdOff_ + rcvdCnt_, k);
    }
    // A LineEnd split across two receptions starts just before the old end.
    const int searchFrom = std::max(0, rcvdCnt_ - static_cast<int>(lineEnd_.size()));
    rcvdCnt_ += k;
    // A handler that pumps messages may bring us here again: that pass only reads, and
    // the outer pass delivers what it added.
    if (delivering_) return true;
    delivering_ = true;
    try {
        DeliverLines(searchFrom);
    } catch (...) {
        delivering_ = false;
        throw;
    }
    delivering_ = false;

    if (lineLimit_ > 0 && rcvdCnt_ > lineLimit_) {
        lineClearData_ = true;
        TriggerLineLimitExceeded(rcvdCnt_, lineClearData_);
        if (lineClearData_) {
            lineLength_ = 0;
            rcvdCnt_ = 0;
            rcvdOff_ = 0;
            lineClearData_ = false;
        }
    }
    return true;
}

void TCustomLineWSocket::DeliverLines(int searchFrom) {
    int from = searchFrom;
    while (lineMode_) {
        if (rcvdCnt_ <= 0 || lineEnd_.empty()) return;
        const std::string_view held(rcvdBuf_.data() + rcvdOff_, static_cast<std::size_t>(rcvdCnt_));
        const std::size_t pos = held.find(lineEnd_, static_cast<std::size_t>(std::min(from, rcvdCnt_)));
        if (pos == std::string_view::npos) return;
        lineLength_ = static_cast<int>(pos + lineEnd_.size());
        lineReceived_ = true;
        lineFound_ = true;
        // The handler reads the line with Receive, which takes it from the front.
        while (lineMode_ && lineLength_ > 0) {
            if (!TCustomSslWSocket::TriggerDataAvailable(0)) {
                // Nobody reads: the line is dropped.
                rcvdOff_ += lineLength_;
                rcvdCnt_ -= lineLength_;
                lineLength_ = 0;
            }
        }
        // LineMode went off with part of the line unread: that part is plain held bytes
        // now, still in front of what followed it.
        lineLength_ = 0;
        while (!lineMode_ && rcvdCnt_ > 0) {
            if (!TCustomSslWSocket::TriggerDataAvailable(0)) break;
        }
        from = 0;
    }
}

int TCustomLineWSocket::DoRecv(void* buffer, int bufferSize, int flags) {
    int n = -1;
    if (lineMode_ && lineLength_ > 0)
        n = std::min(bufferSize, lineLength_); // never past the current line
    else if (rcvdCnt_ > 0 && !LineSplitting())
        n = std::min(bufferSize, rcvdCnt_); // bytes held from line mode come before new input
    if (n >= 0) {
        if (n > 0) std::memcpy(buffer, rcvdBuf_.data() + rcvdOff_, static_cast<std::size_t>(n));
        rcvdOff_ += n;
        rcvdCnt_ -= n;
        if (lineLength_ > 0) lineLength_ -= n;
        if (rcvdCnt_ == 0) rcvdOff_ = 0;
        return n;
    }
    if (LineSplitting()) {
        // In line mode bytes come only as lines: a raw read from below would pass the bytes
        // still held and put the stream out of order.
        WSocket_WSASetLastError(ws::WSAEWOULDBLOCK);
        return -1;
    }
    return TCustomSslWSocket::DoRecv(buffer, bufferSize, flags);
}

int TCustomLineWSocket::GetRcvdCount() {
    if (lineMode_) return lineLength_;
    return TCustomSslWSocket::GetRcvdCount();
}

void TCustomLineWSocket::TriggerSessionClosed(std::uint16_t errCode) {
    lineReceived_ = true;
    if (!rcvdBuf_.empty()) {
        if (lineMode_ && rcvdCnt_ > 0 && !lineClearData_) {
            // The last line had no LineEnd: it is delivered as it is.
            lineLength_ = rcvdCnt_;
            while (lineMode_ && lineLength_ > 0) {
                if (!TCustomSslWSocket::TriggerDataAvailable(0)) break;
            }
        }
        FreeBuffer();
    }
    // An abort discards only its own connection's partial line.
    lineClearData_ = false;
    TCustomSslWSocket::TriggerSessionClosed(errCode);
}

void TCustomLineWSocket::InternalAbort(std::uint16_t errCode) {
    lineClearData_ = true;
    try {
        TCustomSslWSocket::InternalAbort(errCode);
    } catch (...) {
        lineClearData_ = false;
        throw;
    }
    lineClearData_ = false;
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int rcvdLength, bool& clearData) {
    if (OnLineLimitExceeded) OnLineLimitExceeded(this, rcvdLength, clearData);
}

void TCustomLineWSocket::EditLine(int& count) {
    const char* fresh = rcvdBuf_.data() + rcvdOff_ + rcvdCnt_;
    bool special = false;
    for (int i = 0; i < count && !special; ++i)
        special = fresh[i] == '\b' || fresh[i] == '\t';
    if (!special) {
        if (lineEcho_) Send(fresh, count);
        return;
    }
    // The line so far, then the new bytes applied to it one by one.
    std::string line(rcvdBuf_.data() + rcvdOff_, static_cast<std::size_t>(rcvdCnt_));
    const std::string input(fresh, static_cast<std::size_t>(count));
    std::string echo;
    std::size_t low = line.size();
    for (char c : input) {
        if (c == '\b') {
            if (line.empty()) continue;
            if (lineEcho_) echo += "\b \b";
            line.pop_back();
            low = std::min(low, line.size());
        } else if (c == '\t') {
            const std::size_t spaces = 8 - line.size() % 8;
            line.append(spaces, ' ');
            if (lineEcho_) echo.append(spaces, ' ');
        } else {
            line += c;
            if (lineEcho_) echo += c;
        }
    }
    const int edited = static_cast<int>(line.size() - low);
    rcvdCnt_ = static_cast<int>(low);
    ReserveRoom(edited);
    if (edited > 0)
        std::memcpy(rcvdBuf_.data() + rcvdCnt_, line.data() + low, static_cast<std::size_t>(edited));
    count = edited;
    if (!echo.empty()) Send(echo.data(), static_cast<int>(echo.size()));
}

int TCustomLineWSocket::SendLine(const std::string& str) {
    if (str.empty()) return 0;
    PutStringInSendBuffer(str);
    // Send rather than SendStr, which would leave Str queued when LineEnd is empty.
    if (Send(lineEnd_.data(), static_cast<int>(lineEnd_.size())) < 0) return -1;
    return static_cast<int>(str.size() + lineEnd_.size());
}

} // namespace lp
