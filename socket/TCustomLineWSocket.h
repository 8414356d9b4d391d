// The line-mode layer: with LineMode on it cuts the received byte stream into lines ending in
// LineEnd and offers each line through OnDataAvailable, where Receive returns at most the
// current line. With LineMode off (the default) it passes everything through, apart from
// serving bytes it still holds from an earlier line-mode period first.
#pragma once

#include <vector>

#include "socket/TCustomSslWSocket.h"

namespace lp {

// (Sender, RcvdLength, ClearData): a line longer than LineLimit is building up; leave
// ClearData true to discard the bytes held, set it false to keep them.
using TLineLimitEvent = std::function<void(TObject* sender, int rcvdLength, bool& clearData)>;

class TCustomLineWSocket : public TCustomSslWSocket {
public:
    explicit TCustomLineWSocket(TComponent* owner = nullptr);

    bool LineMode() const { return lineMode_; }
    // Switching with bytes held re-offers them from the message loop.
    virtual void SetLineMode(bool value);
    const std::string& LineEnd() const { return lineEnd_; }
    void SetLineEnd(const std::string& value) { lineEnd_ = value; }
    // Bytes a line may reach before OnLineLimitExceeded; 0 or less: no limit.
    int LineLimit() const { return lineLimit_; }
    void SetLineLimit(int value) { lineLimit_ = value; }
    bool LineEcho() const { return lineEcho_; }
    void SetLineEcho(bool value) { lineEcho_ = value; }
    // Backspace and tab editing of the received bytes (a terminal-style input line).
    bool LineEdit() const { return lineEdit_; }
    void SetLineEdit(bool value) { lineEdit_ = value; }
    // Set when a line was found, and at close.
    bool LineReceived() const { return lineReceived_; }
    void SetLineReceived(bool value) { lineReceived_ = value; }
    // Bytes received and not yet delivered.
    int RcvdCount() const { return rcvdCnt_; }

    TLineLimitEvent OnLineLimitExceeded;

    // Sends Str followed by LineEnd; 0 for an empty Str (nothing sent), -1 on failure,
    // else the bytes queued.
    virtual int SendLine(const std::string& str);

    void HandleMessage(TMessage& msg) override;
    int GetRcvdCount() override;

protected:
    // The next read goes to the layer below: no bytes are held here, and line mode (which
    // serves only lines from the held bytes) is not in force.
    bool ReadsFromBelow() const { return !LineSplitting() && rcvdCnt_ == 0; }
    bool TriggerDataAvailable(std::uint16_t errCode) override;
    int DoRecv(void* buffer, int bufferSize, int flags) override;
    // Delivers a last line without LineEnd unless the socket was aborted, then frees the
    // buffer.
    void TriggerSessionClosed(std::uint16_t errCode) override;
    void InternalAbort(std::uint16_t errCode) override;

    virtual void TriggerLineLimitExceeded(int rcvdLength, bool& clearData);
    // Applies backspace and tab to the count bytes just received at the end of the buffer;
    // afterwards rcvdCnt_ + count is the edited length.
    virtual void EditLine(int& count);

private:
    // Line mode in force: on, with a LineEnd, and no proxy below still negotiating.
    bool LineSplitting() const;
    void DeliverLines(int searchFrom);
    // Makes room for more bytes after the held ones.
    void ReserveRoom(int more);
    void FreeBuffer();
    void WMTriggerDataAvailable();

    bool lineMode_ = false;
    std::string lineEnd_ = "\r\n";
    int lineLimit_ = 65536;
    bool lineEcho_ = false;
    bool lineEdit_ = false;
    // The held bytes are rcvdBuf_[rcvdOff_ .. rcvdOff_ + rcvdCnt_); reads take from the
    // front by moving rcvdOff_, so a line read in small pieces is not copied each time.
    std::vector<char> rcvdBuf_;
    int rcvdOff_ = 0;
    int rcvdCnt_ = 0;
    int lineLength_ = 0; // > 0: a complete line of this many bytes is at the front
    bool lineReceived_ = false;
    bool lineFound_ = false;     // a line was found in the current pass
    bool lineClearData_ = false; // set by an abort: no partial line at close
    bool delivering_ = false;    // a pass is delivering lines (re-entered passes only read)
};

} // namespace lp
