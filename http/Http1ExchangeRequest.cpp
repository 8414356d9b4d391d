// The HTTP/1 exchange's writing: the request header as lines on the connection, then the body
// streamed from SendStream in blocks as the socket drains.
#include "http/Http1Exchange.h"

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

std::string THttp1Exchange::Protocol() const {
    return "HTTP/" + cli_.opts_.requestVer;
}

void THttp1Exchange::SendCommand(const std::string& cmd) {
    std::string s = cmd;
    if (cli_.OnCommand) cli_.OnCommand(&cli_, s);
    headerBuffer_ += s;
    headerBuffer_ += "\r\n";
}

void THttp1Exchange::SendRequest(const std::string& method, const std::string& version) {
    // "SendRequest Done" is logged however the composition ends.
    struct DoneLog {
        THttpCli* self;
        ~DoneLog() {
            try {
                if (self->CheckLogOptions(TLogOption::loProtSpecInfo))
                    self->DebugLog(TLogOption::loProtSpecInfo, "SendRequest Done");
            } catch (...) {
                self->LogDroppedException("Logging the end of SendRequest");
            }
        }
    } doneLog{&cli_};

    headerBuffer_.clear();
    const std::vector<std::string> lines = cli_.RequestLines(method, version);
    for (const std::string& l : lines)
        SendCommand(l);
    cli_.TriggerRequestHeaderEnd();
    SendCommand(std::string());
    cli_.Sock()->PutDataInSendBuffer(headerBuffer_.data(), static_cast<int>(headerBuffer_.size()));
    headerBuffer_.clear();
    cli_.Sock()->Send(nullptr, 0);
}

void THttp1Exchange::StartSendingBody() {
    cli_.TriggerSendBegin();
    sendingBody_ = true;
    readyPending_ = false;
    DataSent(0);
}

void THttp1Exchange::DataSent(std::uint16_t) {
    if (!sendingBody_) return;
    if (sendBuffer_.size() != static_cast<std::size_t>(cli_.opts_.sendBlockSize))
        sendBuffer_.resize(static_cast<std::size_t>(cli_.opts_.sendBlockSize));
    const std::int64_t count =
        cli_.sendStream_ ? cli_.sendStream_->Read(sendBuffer_.data(), cli_.opts_.sendBlockSize) : 0;
    if (count > 0) {
        cli_.sentCount_ += count;
        cli_.TriggerSendData(sendBuffer_.data(), count);
        cli_.Sock()->Send(sendBuffer_.data(), static_cast<int>(count));
        return;
    }
    sendingBody_ = false;
    cli_.TriggerSendEnd();
    if (readyPending_) {
        // The response had already arrived: a challenge, or a relocation on this connection.
        readyPending_ = false;
        if (cli_.relocationPending_)
            cli_.StartRelocation();
        else
            cli_.PostReady();
    }
}

} // namespace lp
