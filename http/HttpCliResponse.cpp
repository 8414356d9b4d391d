// Response reception: the received bytes become header lines, the status line and the header
// fields the client acts on, and a body (identity, Content-Length, chunked or delimited by the
// close) that goes to the content-coding handler.
#include <cstring>

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

void THttpCli::FailRequest(std::uint16_t code, const std::string& text) {
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, text);
    requestDoneError_ = code;
    reasonPhrase_ = text;
    ex_->Abandon();
    relocationPending_ = false;
    // A response that failed is answered by nobody: its challenges are not taken up.
    head_.challenges.clear();
    // What follows on this connection cannot be trusted: it goes, and its close ends the request.
    if (Sock()->State() != TSocketState::wsClosed)
        Sock()->Abort();
    else
        SocketSessionClosed(0);
}

bool THttpCli::ProxyConnectAnswer() {
    // Only the TLS client opens tunnels; here the answer is read as the response.
    EnterState(THttpState::httpWaitingHeader, TStateEntry::Silent);
    return false;
}

void THttpCli::SocketDataAvailable(std::uint16_t errCode) {
    if (state_ == THttpState::httpConnected) {
        // Connected, the request not composed yet (its TLS handshake has just ended): what came
        // is for the exchange the connection is about to choose (an HTTP/2 server's SETTINGS).
        dataBeforeReady_ = true;
        return;
    }
    ex_->DataAvailable(errCode);
}

void THttpCli::DocumentComplete() {
    if (relocationPending_)
        StartRelocation();
    else
        ScheduleReady();
}

void THttpCli::DocumentNameForBody() {
    std::string ext;
    const std::size_t dot = documentName_.rfind('.');
    if (dot != std::string::npos) ext = IcsLowerCase(documentName_.substr(dot));
    if ((ext == ".exe" || ext.empty()) && head_.contentType == "text/html") {
        if (dot == std::string::npos)
            documentName_ += ".htm";
        else
            documentName_ = documentName_.substr(0, dot) + ".htm";
    }
}

void THttpCli::TriggerHttp2Frame(bool sent, const THttp2FrameInfo& frame) {
    if (OnHttp2Frame) OnHttp2Frame(this, sent, frame);
}

bool THttpCli::ResponseField(const std::string& name, const std::string& value) {
    if (name == "location") {
        head_.location = value;
        ProcessLocation(value);
    } else if (name == "content-range") {
        const std::size_t d = value.find('-');
        const std::size_t e = value.find('/');
        if (d != std::string::npos && d >= 6) contentRangeBegin_ = value.substr(6, d - 6);
        if (d != std::string::npos && e != std::string::npos && e > d)
            contentRangeEnd_ = value.substr(d + 1, e - d - 1);
    } else if (name == "accept-ranges") {
        acceptRanges_ = value;
    } else if (name == "content-type") {
        head_.contentType = IcsLowerCase(value);
    } else if (name == "www-authenticate" || name == "proxy-authenticate") {
        if (static_cast<int>(head_.challenges.size()) >= opts_.maxAuthChallenges) {
            FailRequest(httperr::TooManyChallenges, "Response with more than " +
                                                        std::to_string(opts_.maxAuthChallenges) +
                                                        " authentication challenges");
            return false;
        }
        head_.challenges.push_back(value);
    } else if (name == "set-cookie") {
        bool accept = true;
        TriggerCookie(value, accept);
    } else if (name == "content-encoding") {
        head_.contentEncoding = value;
    }
    return true;
}

void THttpCli::TriggerHeaderBegin() {
    ex_->receivingHeader_ = true;
    if (OnHeaderBegin) OnHeaderBegin(this);
}

void THttpCli::TriggerHeaderEnd() {
    ex_->receivingHeader_ = false;
    if (OnHeaderEnd) OnHeaderEnd(this);
}

void THttpCli::TriggerCookie(const std::string& data, bool& accept) {
    if (OnCookie) OnCookie(this, data, accept);
}

void THttpCli::TriggerDocBegin() {
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "DocBegin");
    if (OnDocBegin) OnDocBegin(this);
}

void THttpCli::TriggerDocData(const char* data, std::int64_t len) {
    if (OnDocData) OnDocData(this, data, len);
}

void THttpCli::TriggerDocEnd() {
    ex_->CompleteCoding();
    if (IcsLogger() && rcvdStream_ && !head_.contentEncoding.empty() &&
        CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, head_.contentEncoding + " content uncompressed from " +
                                                 std::to_string(rcvdCount_) + " bytes to " +
                                                 std::to_string(rcvdStream_->Size()) + " bytes");
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "DocEnd");
    if (OnDocEnd) OnDocEnd(this);
}

} // namespace lp
