// Response reception: the received bytes become header lines, the status line and the header
// fields the client acts on, and a body (identity, Content-Length, chunked or delimited by the
// close) that goes to the content-coding handler.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// A body is read in pieces of up to this many bytes (fewer, larger receives cost far less
// than 8 KiB ones; the buffer stays this size for the client's life), the header in pieces
// of 8192.
constexpr int BodyReceiveSize = 1048576;
constexpr int HeaderReceiveSize = 8192;

// A decimal 64-bit value of the whole trimmed text; -1 when it is not one or negative.
std::int64_t ParseContentLength(const std::string& text) {
    const std::string t = IcsTrim(text);
    if (t.empty()) return -1;
    std::size_t i = (t[0] == '+') ? 1 : 0;
    if (i >= t.size()) return -1;
    for (std::size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return -1;
    errno = 0;
    const long long v = std::strtoll(t.c_str() + i, nullptr, 10);
    if (errno == ERANGE) return -1;
    return v;
}

} // namespace

void THttpCli::RemoveReceived(int count) {
    if (count <= 0) return;
    if (count >= receiveLen_) {
        receiveLen_ = 0;
    } else {
        std::memmove(receiveBuffer_.data(), receiveBuffer_.data() + count,
                     static_cast<std::size_t>(receiveLen_ - count));
        receiveLen_ -= count;
    }
    if (!receiveBuffer_.empty()) receiveBuffer_[static_cast<std::size_t>(receiveLen_)] = 0;
}

void THttpCli::FailRequest(std::uint16_t code, const std::string& text) {
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, text);
    requestDoneError_ = code;
    reasonPhrase_ = text;
    receiveLen_ = 0;
    bodyDataLen_ = 0;
    relocationPending_ = false;
    // A response that failed is answered by nobody: its challenges are not taken up.
    authChallenges_.clear();
    nextLineHandler_ = TLineHandler::None;
    // What follows on this connection cannot be trusted: it goes, and its close ends the request.
    if (socket_->State() != TSocketState::wsClosed)
        socket_->Abort();
    else
        SocketSessionClosed(0);
}

bool THttpCli::ProxyConnectAnswer() {
    // Only the TLS client opens tunnels; here the answer is read as the response.
    state_ = THttpState::httpWaitingHeader;
    return false;
}

void THttpCli::SocketDataAvailable(std::uint16_t errCode) {
    const int room = state_ == THttpState::httpWaitingBody ? BodyReceiveSize : HeaderReceiveSize;
    if (static_cast<int>(receiveBuffer_.size()) < receiveLen_ + room + 1) {
        receiveBuffer_.resize(static_cast<std::size_t>(receiveLen_ + room + 1));
        receiveBuffer_[static_cast<std::size_t>(receiveLen_ + room)] = 0;
    }
    const int n = socket_->Receive(receiveBuffer_.data() + receiveLen_,
                                   static_cast<int>(receiveBuffer_.size()) - receiveLen_ - 1);
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo,
                 (TLogLine() << (n > 0 ? "Data available. Len=" : "**data available. Len=") << n).Str());
    if (requestType_ == THttpRequest::httpABORT) return;
    if (n <= 0) return;
    receiveLen_ += n;
    receiveBuffer_[static_cast<std::size_t>(receiveLen_)] = 0;

    if (state_ == THttpState::httpWaitingProxyConnect && ProxyConnectAnswer()) return;

    while (receiveLen_ > 0 && state_ != THttpState::httpWaitingBody) {
        char* buf = receiveBuffer_.data();
        const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(receiveLen_));
        const int lfIndex = lf ? static_cast<int>(static_cast<const char*>(lf) - buf) : -1;
        if (lfIndex > MaxHeaderLineLength || (lfIndex < 0 && receiveLen_ > MaxHeaderLineLength)) {
            if (state_ == THttpState::httpReady || state_ == THttpState::httpAborting) {
                receiveLen_ = 0; // nobody waits for these bytes
                return;
            }
            FailRequest(httperr::HeaderLineTooLong, "Response header line too long (more than " +
                                                        std::to_string(MaxHeaderLineLength) + " bytes)");
            return;
        }
        // The whole header is bounded too: short lines without end would otherwise all be kept.
        if (state_ == THttpState::httpWaitingHeader &&
            headerBytes_ + (lfIndex < 0 ? receiveLen_ : lfIndex + 1) > maxHeaderSize_) {
            FailRequest(httperr::HeaderTooLarge,
                        "Response header larger than " + std::to_string(maxHeaderSize_) + " bytes");
            return;
        }
        if (lfIndex < 0) break; // the line is not complete yet
        if (state_ == THttpState::httpWaitingHeader) headerBytes_ += lfIndex + 1;
        int lineLen = lfIndex;
        lastLineHadCr_ = lineLen > 0 && buf[lineLen - 1] == '\r';
        if (lastLineHadCr_) --lineLen;
        lastResponse_.assign(buf, static_cast<std::size_t>(lineLen));
        if (CheckLogOptions(TLogOption::loProtSpecDump))
            DebugLog(TLogOption::loProtSpecDump, ">|" + lastResponse_ + "|");
        RemoveReceived(lfIndex + 1);
        if (state_ == THttpState::httpWaitingHeader) {
            if (nextLineHandler_ == TLineHandler::Header)
                ProcessHeaderLine();
            else if (nextLineHandler_ == TLineHandler::None)
                ScheduleReady();
        } else if (OnDataPush) {
            OnDataPush(this, errCode);
        }
    }

    if (state_ == THttpState::httpWaitingBody && receiveLen_ > 0) {
        if (requestType_ == THttpRequest::httpHEAD) {
            // A HEAD response has no body: whatever follows makes the connection unusable.
            receiveLen_ = 0;
            socket_->Abort();
            return;
        }
        if (nextLineHandler_ != TLineHandler::Body) {
            receiveLen_ = 0;
            return;
        }
        bodyDataOffset_ = 0;
        // A chunked body carries its own framing and a Content-Length beside it is ignored:
        // cutting the chunk stream at that length would make the outcome depend on how the
        // bytes happen to be split into receptions.
        bodyDataLen_ = contentLength_ < 0 || transferEncoding_ == "chunked"
                           ? receiveLen_
                           : std::min<std::int64_t>(receiveLen_, contentLength_ - rcvdCount_);
        GetBodyLineNext();
        if (state_ == THttpState::httpReady || requestDoneError_ != 0) return;
        RemoveReceived(static_cast<int>(bodyDataLen_));
        bodyDataLen_ = 0;
        if (nextLineHandler_ == TLineHandler::Body) return;
        DocumentComplete();
    }
}

void THttpCli::DocumentComplete() {
    if (relocationPending_)
        StartRelocation();
    else
        ScheduleReady();
}

void THttpCli::ProcessHeaderLine() {
    const std::string& line = lastResponse_;
    // Empty lines before a status line are not a header's end (a stray line end of the
    // previous exchange, or one the server sends first).
    if (line.empty() && headerLineCount_ <= 0 && statusCode_ == 0) return;
    if (headerLineCount_ == 0)
        TriggerHeaderBegin();
    else if (headerLineCount_ == -1)
        headerLineCount_ = 0;
    ++headerLineCount_;

    if (headerLineCount_ == 1 && !line.empty() && line[0] == '<' &&
        (StartsWithNoCase(line, "<HTML>") || StartsWithNoCase(line, "<!DOCTYPE"))) {
        if (contentType_.empty()) contentType_ = "text/html";
        EnterState(THttpState::httpWaitingBody);
        nextLineHandler_ = TLineHandler::Body;
        TriggerHeaderEnd();
        // The line was split off before the body began; it is the document's first line.
        const std::string first = line + (lastLineHadCr_ ? "\r\n" : "\n");
        bodyDataLen_ = static_cast<std::int64_t>(first.size());
        GetBodyLineNextFrom(first.data());
        bodyDataLen_ = 0;
        return;
    }

    if (line.empty()) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo)) {
            // The status line and the header lines as received, as the request's are logged.
            std::string text = std::to_string(receivedHeader_.size()) + " header lines received";
            for (const std::string& l : receivedHeader_)
                text += "\r\n" + l;
            DebugLog(TLogOption::loProtSpecInfo, text);
            DebugLog(TLogOption::loProtSpecInfo, "End of header");
        }
        if (responseVer_ == "1.1" && statusCode_ == 100) {
            receivedHeader_.clear();
            headerLineCount_ = -1;
            headerBytes_ = 0; // the final response's header has a bound of its own
            return;
        }
        TriggerHeaderEnd();
        if (state_ == THttpState::httpReady) {
            receiveLen_ = 0;
            return;
        }
        // HEAD, 1xx, 204 and 304 never carry a body, whatever the framing fields say.
        const bool bodyForbidden = requestType_ == THttpRequest::httpHEAD ||
                                   (statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 ||
                                   statusCode_ == 304;
        const bool announced =
            !bodyForbidden && (contentLength_ != -1 || transferEncoding_ == "chunked" ||
                               (statusCode_ >= 200 && statusCode_ != 204 && statusCode_ != 301 &&
                                statusCode_ != 302 && statusCode_ != 304));
        if (announced && contentLength_ != 0) {
            std::string ext;
            const std::size_t dot = documentName_.rfind('.');
            if (dot != std::string::npos) ext = IcsLowerCase(documentName_.substr(dot));
            if ((ext == ".exe" || ext.empty()) && contentType_ == "text/html") {
                if (dot == std::string::npos)
                    documentName_ += ".htm";
                else
                    documentName_ = documentName_.substr(0, dot) + ".htm";
            }
            EnterState(THttpState::httpWaitingBody);
            nextLineHandler_ = TLineHandler::Body;
            if (receiveLen_ > 0) {
                bodyDataOffset_ = 0;
                bodyDataLen_ = contentLength_ < 0 || transferEncoding_ == "chunked"
                                   ? receiveLen_
                                   : std::min<std::int64_t>(receiveLen_, contentLength_ - rcvdCount_);
                GetBodyLineNext();
                if (state_ == THttpState::httpReady || requestDoneError_ != 0) return;
                RemoveReceived(static_cast<int>(std::max<std::int64_t>(bodyDataLen_, 0)));
                bodyDataLen_ = 0;
            }
            if (nextLineHandler_ == TLineHandler::Body) return;
            DocumentComplete();
            return;
        }
        responseDone_ = true;
        nextLineHandler_ = TLineHandler::None;
        // Bytes after a response that may have no body are no part of it.
        if (bodyForbidden) receiveLen_ = 0;
        if (fCloseReq_) {
            if (relocationPending_) {
                StartRelocation();
                return;
            }
            if (requestType_ == THttpRequest::httpHEAD) {
                receiveLen_ = 0;
                EnterState(THttpState::httpWaitingBody);
            }
            socket_->CloseDelayed();
            return;
        }
        if (requestType_ == THttpRequest::httpHEAD) {
            receiveLen_ = 0;
            EnterState(THttpState::httpWaitingBody);
            // A pending relocation must go on (or be refused) now: left pending, the idle
            // connection's later close would start it.
            if (relocationPending_)
                StartRelocation();
            else
                PostReady();
            return;
        }
        DocumentComplete();
        return;
    }

    receivedHeader_.push_back(line);
    if (headerLineCount_ == 1) {
        if (line.compare(0, 8, "HTTP/1.0") != 0 && line.compare(0, 8, "HTTP/1.1") != 0) {
            if (OnDataPush2) OnDataPush2(this);
            if (OnHeaderData) OnHeaderData(this);
            return;
        }
        responseVer_ = line.substr(5, 3);
        fCloseReq_ = requestVer_ == "1.0" || responseVer_ == "1.0";
        if (CheckLogOptions(TLogOption::loProtSpecDump))
            DebugLog(TLogOption::loProtSpecDump, std::string("FCloseReq=") + (fCloseReq_ ? "1" : "0"));
        std::size_t i = 9;
        while (i < line.size() && !std::isdigit(static_cast<unsigned char>(line[i])))
            ++i;
        const std::string code = i < line.size() ? line.substr(i, 3) : std::string();
        bool numeric = !code.empty();
        for (char c : code)
            numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
        if (!numeric) throw Exception("'" + code + "' is not a valid integer value");
        statusCode_ = std::stoi(code);
        reasonPhrase_ = i + 4 <= line.size() ? line.substr(i + 4) : std::string();
    } else {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = IcsLowerCase(line.substr(0, colon));
            std::size_t v = colon + 1;
            while (v + 1 < line.size() && line[v] == ' ')
                ++v;
            const std::string value = v < line.size() ? line.substr(v) : std::string();
            if (name == "location") {
                ProcessLocation(value);
            } else if (name == "content-length") {
                contentLength_ = ParseContentLength(value);
            } else if (name == "transfer-encoding") {
                transferEncoding_ = IcsLowerCase(value);
            } else if (name == "content-range") {
                const std::size_t d = value.find('-');
                const std::size_t e = value.find('/');
                if (d != std::string::npos && d >= 6) contentRangeBegin_ = value.substr(6, d - 6);
                if (d != std::string::npos && e != std::string::npos && e > d)
                    contentRangeEnd_ = value.substr(d + 1, e - d - 1);
            } else if (name == "accept-ranges") {
                acceptRanges_ = value;
            } else if (name == "content-type") {
                contentType_ = IcsLowerCase(value);
            } else if (name == "www-authenticate" || name == "proxy-authenticate") {
                if (static_cast<int>(authChallenges_.size()) >= maxAuthChallenges_) {
                    FailRequest(httperr::TooManyChallenges, "Response with more than " +
                                                                std::to_string(maxAuthChallenges_) +
                                                                " authentication challenges");
                    return;
                }
                authChallenges_.push_back(value);
            } else if (name == "set-cookie") {
                bool accept = true;
                TriggerCookie(value, accept);
            } else if (name == "connection" || name == "proxy-connection") {
                const std::string c = IcsLowerCase(IcsTrim(value));
                if (c == "close")
                    fCloseReq_ = true;
                else if (c == "keep-alive")
                    fCloseReq_ = false;
            } else if (name == "content-encoding") {
                contentEncoding_ = value;
            }
        }
    }
    if (OnHeaderData) OnHeaderData(this);
}

void THttpCli::GetBodyLineNext() {
    GetBodyLineNextFrom(receiveBuffer_.data() + bodyDataOffset_);
}

void THttpCli::GetBodyLineNextFrom(const char* data) {
    const bool info = CheckLogOptions(TLogOption::loProtSpecInfo);
    if (info) DebugLog(TLogOption::loProtSpecInfo, "GetBodyLineNext begin");
    if (bodyLineCount_ == 0) {
        chunkDecoder_.Reset();
        TriggerDocBegin();
        codingError_.clear();
        codingCompleted_ = false;
        contCodHandler_->Prepare(contentEncoding_);
        rcvdStreamStartSize_ = rcvdStream_ ? rcvdStream_->Size() : 0;
    }
    ++bodyLineCount_;
    if (info)
        DebugLog(TLogOption::loProtSpecInfo, (TLogLine() << "GetBodyLineNext FBodyDataLen=" << bodyDataLen_).Str());
    if (transferEncoding_ != "chunked") {
        if (bodyDataLen_ > 0) {
            rcvdCount_ += bodyDataLen_;
            DeliverBody(data, bodyDataLen_);
            if (!codingError_.empty()) {
                FailRequest(httperr::ContentCoding, codingError_);
                return;
            }
        }
        if (rcvdCount_ == contentLength_) {
            if (info) DebugLog(TLogOption::loProtSpecInfo, "End of document");
            if (!EndOfDocument()) return;
            if (fCloseReq_) socket_->CloseDelayed();
        }
    } else if (bodyDataLen_ > 0) {
        chunkDecoder_.Put(data, static_cast<std::size_t>(bodyDataLen_));
        if (chunkDecoder_.Failed()) {
            FailRequest(httperr::ChunkSizeTooLarge, chunkDecoder_.ErrorText());
            return;
        }
        if (!codingError_.empty()) {
            FailRequest(httperr::ContentCoding, codingError_);
            return;
        }
        if (chunkDecoder_.Done()) {
            if (info) DebugLog(TLogOption::loProtSpecInfo, "httpChunkDone, end of document");
            if (!EndOfDocument()) return;
            if (fCloseReq_) socket_->CloseDelayed();
        }
    }
    if (info) DebugLog(TLogOption::loProtSpecInfo, "GetBodyLineNext end");
}

void THttpCli::DeliverBody(const char* data, std::int64_t len) {
    if (!codingError_.empty()) return; // the rest of a failed coded body is dropped
    try {
        contCodHandler_->WriteBuffer(data, static_cast<std::size_t>(len));
    } catch (EHttpContentCodingException& e) {
        codingError_ = e.Message();
    }
}

bool THttpCli::CompleteCoding() {
    if (!codingCompleted_ && codingError_.empty()) {
        codingCompleted_ = true;
        try {
            contCodHandler_->Complete();
        } catch (EHttpContentCodingException& e) {
            codingError_ = e.Message();
        }
    }
    return codingError_.empty();
}

bool THttpCli::EndOfDocument() {
    // A coded body that does not decode whole is no success.
    if (!CompleteCoding()) {
        FailRequest(httperr::ContentCoding, codingError_);
        return false;
    }
    bodyLineCount_ = 0;
    nextLineHandler_ = TLineHandler::None;
    responseDone_ = true;
    EnterState(THttpState::httpBodyReceived);
    TriggerDocEnd();
    return true;
}

void THttpCli::TriggerHeaderBegin() {
    receivingHeader_ = true;
    if (OnHeaderBegin) OnHeaderBegin(this);
}

void THttpCli::TriggerHeaderEnd() {
    receivingHeader_ = false;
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
    CompleteCoding();
    if (IcsLogger() && rcvdStream_ && !contentEncoding_.empty() &&
        CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, contentEncoding_ + " content uncompressed from " +
                                                 std::to_string(rcvdCount_) + " bytes to " +
                                                 std::to_string(rcvdStream_->Size()) + " bytes");
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "DocEnd");
    if (OnDocEnd) OnDocEnd(this);
}

} // namespace lp
