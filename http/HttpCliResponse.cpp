// Response reception: the received bytes become header lines, the status line and the header
// fields the client acts on, and a body (identity, Content-Length, chunked or delimited by the
// close) that goes to the content-coding handler.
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

std::uint16_t ParseErrorCode(THttpParseError e) {
    switch (e) {
    case THttpParseError::HeaderLineTooLong:
        return httperr::HeaderLineTooLong;
    case THttpParseError::HeaderTooLarge:
        return httperr::HeaderTooLarge;
    case THttpParseError::ChunkSizeTooLarge:
        return httperr::ChunkSizeTooLarge;
    case THttpParseError::BadStatusCode:
    case THttpParseError::None:
        break;
    }
    return httperr::NoStatusCode;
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

void THttpCli::BeginResponse() {
    nextLineHandler_ = TLineHandler::Header;
    bodyFollowsHeader_ = false;
    parser_.SetMaxHeaderSize(opts_.maxHeaderSize);
    // The request's own Connection (or Proxy-Connection) line asked the connection to stay.
    const auto asksKeepAlive = [](const std::string& value) {
        return IcsLowerCase(IcsTrim(value)) == "keep-alive";
    };
    parser_.Start(requestType_ == THttpRequest::httpHEAD, opts_.requestVer, fCloseReq_,
                  asksKeepAlive(currConnection_) || asksKeepAlive(currProxyConnection_));
}

void THttpCli::DropReceived() {
    receiveLen_ = 0;
    parser_.Reset();
}

bool THttpCli::SkipTrailer() {
    while (receiveLen_ > 0) {
        const char* buf = receiveBuffer_.data();
        const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(receiveLen_));
        if (!lf) {
            // A line longer than any header line is no trailer: it is read as what it is.
            if (receiveLen_ > MaxHeaderLineLength) trailerPending_ = false;
            return !trailerPending_;
        }
        const int lfIndex = static_cast<int>(static_cast<const char*>(lf) - buf);
        // A status line is no trailer field (a name holds no '/'): a server that left out the
        // trailer's empty line has begun its next response.
        if (lfIndex >= 5 && std::memcmp(buf, "HTTP/", 5) == 0) {
            trailerPending_ = false;
            return true;
        }
        const int lineLen = lfIndex > 0 && buf[lfIndex - 1] == '\r' ? lfIndex - 1 : lfIndex;
        if (CheckLogOptions(TLogOption::loProtSpecDump))
            DebugLog(TLogOption::loProtSpecDump, ">|" + std::string(buf, static_cast<std::size_t>(lineLen)) + "|");
        RemoveReceived(lfIndex + 1);
        if (lineLen == 0) {
            trailerPending_ = false;
            return true;
        }
    }
    return false;
}

void THttpCli::TakeBodyBytes() {
    RemoveReceived(static_cast<int>(bodyDataLen_));
    bodyDataLen_ = 0;
    // After the last chunk its trailer is read past; what followed the trailer in the same
    // read is dropped, as it always was. A trailer not yet ended waits for the next read.
    if (trailerPending_ && SkipTrailer()) receiveLen_ = 0;
}

void THttpCli::FailRequest(std::uint16_t code, const std::string& text) {
    if (CheckLogOptions(TLogOption::loProtSpecErr)) DebugLog(TLogOption::loProtSpecErr, text);
    requestDoneError_ = code;
    reasonPhrase_ = text;
    DropReceived();
    bodyDataLen_ = 0;
    relocationPending_ = false;
    // A response that failed is answered by nobody: its challenges are not taken up.
    authChallenges_.clear();
    nextLineHandler_ = TLineHandler::None;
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
    const int room = state_ == THttpState::httpWaitingBody ? BodyReceiveSize : HeaderReceiveSize;
    if (static_cast<int>(receiveBuffer_.size()) < receiveLen_ + room + 1) {
        const auto used = static_cast<std::size_t>(receiveLen_) + static_cast<std::size_t>(room);
        receiveBuffer_.resize(used + 1);
        receiveBuffer_[used] = 0;
    }
    const int n = Sock()->Receive(receiveBuffer_.data() + receiveLen_,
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
        if (trailerPending_ && !SkipTrailer()) break; // the rest of a trailer comes first
        if (state_ == THttpState::httpWaitingHeader && nextLineHandler_ == TLineHandler::Header) {
            // The parser takes the header's lines; ProcessHeaderLine hears of each.
            std::size_t used = 0;
            try {
                used = parser_.Put(receiveBuffer_.data(), static_cast<std::size_t>(receiveLen_));
            } catch (...) {
                // A status line without a number (or a handler that raised): nothing more of
                // this response is read; the exception goes on to the socket's handling.
                DropReceived();
                throw;
            }
            if (parser_.Failed()) {
                FailRequest(ParseErrorCode(parser_.Error()), parser_.ErrorText());
                return;
            }
            RemoveReceived(static_cast<int>(used));
            if (bodyFollowsHeader_) {
                bodyFollowsHeader_ = false;
                if (receiveLen_ > 0) {
                    bodyDataOffset_ = 0;
                    bodyDataLen_ =
                        static_cast<std::int64_t>(parser_.BodyBytesIn(static_cast<std::size_t>(receiveLen_)));
                    GetBodyLineNext();
                    if (state_ == THttpState::httpReady || requestDoneError_ != 0) return;
                    TakeBodyBytes();
                }
                if (nextLineHandler_ != TLineHandler::Body) DocumentComplete();
                continue;
            }
            if (used == 0) break; // the line is not complete yet
            continue;
        }
        // A line while no header is read: nobody parses it.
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
        if (lfIndex < 0) break; // the line is not complete yet
        int lineLen = lfIndex;
        lastLineHadCr_ = lineLen > 0 && buf[lineLen - 1] == '\r';
        if (lastLineHadCr_) --lineLen;
        lastResponse_.assign(buf, static_cast<std::size_t>(lineLen));
        if (CheckLogOptions(TLogOption::loProtSpecDump))
            DebugLog(TLogOption::loProtSpecDump, ">|" + lastResponse_ + "|");
        RemoveReceived(lfIndex + 1);
        if (state_ == THttpState::httpWaitingHeader) {
            // After a response without a body, before the request has ended.
            if (nextLineHandler_ == TLineHandler::None) ScheduleReady();
        } else if (OnDataPush) {
            OnDataPush(this, errCode);
        }
    }

    if (state_ == THttpState::httpWaitingBody && receiveLen_ > 0) {
        if (requestType_ == THttpRequest::httpHEAD) {
            // A HEAD response has no body: whatever follows makes the connection unusable.
            receiveLen_ = 0;
            Sock()->Abort();
            return;
        }
        if (nextLineHandler_ != TLineHandler::Body) {
            receiveLen_ = 0;
            return;
        }
        bodyDataOffset_ = 0;
        bodyDataLen_ = static_cast<std::int64_t>(parser_.BodyBytesIn(static_cast<std::size_t>(receiveLen_)));
        GetBodyLineNext();
        if (state_ == THttpState::httpReady || requestDoneError_ != 0) return;
        TakeBodyBytes();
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

void THttpCli::ProcessHeaderLine(const THttpHeaderLine& l) {
    lastResponse_.assign(l.text);
    lastLineHadCr_ = l.hadCr;
    if (CheckLogOptions(TLogOption::loProtSpecDump))
        DebugLog(TLogOption::loProtSpecDump, ">|" + lastResponse_ + "|");
    if (l.kind == THttpLineKind::Skipped) return;
    if (l.first) TriggerHeaderBegin();
    const std::string& line = lastResponse_;

    if (l.kind == THttpLineKind::HeaderlessHtml) {
        if (contentType_.empty()) contentType_ = "text/html";
        EnterState(THttpState::httpWaitingBody);
        nextLineHandler_ = TLineHandler::Body;
        TriggerHeaderEnd();
        // The line was split off before the body began; it is the document's first line.
        const std::string first = line + (lastLineHadCr_ ? "\r\n" : "\n");
        bodyDataLen_ = static_cast<std::int64_t>(parser_.BodyBytesIn(first.size()));
        GetBodyLineNextFrom(first.data());
        bodyDataLen_ = 0;
        return;
    }

    if (l.kind == THttpLineKind::Interim || l.kind == THttpLineKind::End) {
        if (CheckLogOptions(TLogOption::loProtSpecInfo)) {
            // The status line and the header lines as received, as the request's are logged.
            std::string text = std::to_string(receivedHeader_.size()) + " header lines received";
            for (const std::string& h : receivedHeader_)
                text += "\r\n" + h;
            DebugLog(TLogOption::loProtSpecInfo, text);
            DebugLog(TLogOption::loProtSpecInfo, "End of header");
        }
        if (l.kind == THttpLineKind::Interim) {
            receivedHeader_.clear();
            return;
        }
        TriggerHeaderEnd();
        if (state_ == THttpState::httpReady) {
            DropReceived();
            return;
        }
        if (parser_.Framing() != THttpBodyFraming::None) {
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
            // SocketDataAvailable hands the bytes after the header to the body.
            bodyFollowsHeader_ = true;
            return;
        }
        responseDone_ = true;
        nextLineHandler_ = TLineHandler::None;
        // Bytes after a response that may have no body are no part of it.
        if (parser_.BodyForbidden()) receiveLen_ = 0;
        if (fCloseReq_) {
            if (relocationPending_) {
                StartRelocation();
                return;
            }
            if (requestType_ == THttpRequest::httpHEAD) {
                receiveLen_ = 0;
                EnterState(THttpState::httpWaitingBody);
            }
            conn_.AskClose();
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
    switch (l.kind) {
    case THttpLineKind::NotStatus:
        if (OnDataPush2) OnDataPush2(this);
        break;
    case THttpLineKind::Status:
    case THttpLineKind::BadStatus:
        responseVer_ = parser_.ResponseVer();
        fCloseReq_ = parser_.CloseReq();
        if (CheckLogOptions(TLogOption::loProtSpecDump))
            DebugLog(TLogOption::loProtSpecDump, std::string("FCloseReq=") + (fCloseReq_ ? "1" : "0"));
        if (l.kind == THttpLineKind::BadStatus) throw Exception(parser_.ErrorText());
        statusCode_ = parser_.StatusCode();
        reasonPhrase_ = parser_.ReasonPhrase();
        break;
    case THttpLineKind::Field: {
        // The fields that frame the message are the parser's; the others mean what they mean
        // whatever carried them.
        const std::string& name = l.name;
        if (name == "content-length") {
            contentLength_ = parser_.ContentLength();
        } else if (name == "transfer-encoding") {
            transferEncoding_ = parser_.TransferEncoding();
        } else if (name == "connection" || name == "proxy-connection") {
            fCloseReq_ = parser_.CloseReq();
        } else {
            if (!ResponseField(name, std::string(l.value))) return;
            if (name == "location") parser_.SetRedirectFollowed(relocationPending_);
        }
        break;
    }
    default:
        break;
    }
    if (OnHeaderData) OnHeaderData(this);
}

bool THttpCli::ResponseField(const std::string& name, const std::string& value) {
    if (name == "location") {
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
        contentType_ = IcsLowerCase(value);
    } else if (name == "www-authenticate" || name == "proxy-authenticate") {
        if (static_cast<int>(authChallenges_.size()) >= opts_.maxAuthChallenges) {
            FailRequest(httperr::TooManyChallenges, "Response with more than " +
                                                        std::to_string(opts_.maxAuthChallenges) +
                                                        " authentication challenges");
            return false;
        }
        authChallenges_.push_back(value);
    } else if (name == "set-cookie") {
        bool accept = true;
        TriggerCookie(value, accept);
    } else if (name == "content-encoding") {
        contentEncoding_ = value;
    }
    return true;
}

void THttpCli::GetBodyLineNext() {
    GetBodyLineNextFrom(receiveBuffer_.data() + bodyDataOffset_);
}

void THttpCli::GetBodyLineNextFrom(const char* data) {
    const bool info = CheckLogOptions(TLogOption::loProtSpecInfo);
    if (info) DebugLog(TLogOption::loProtSpecInfo, "GetBodyLineNext begin");
    if (bodyLineCount_ == 0) {
        TriggerDocBegin();
        codingError_.clear();
        codingCompleted_ = false;
        contCodHandler_->Prepare(contentEncoding_);
        rcvdStreamStartSize_ = rcvdStream_ ? rcvdStream_->Size() : 0;
    }
    ++bodyLineCount_;
    if (info)
        DebugLog(TLogOption::loProtSpecInfo, (TLogLine() << "GetBodyLineNext FBodyDataLen=" << bodyDataLen_).Str());
    // The parser passes the data on (decoded when chunked) to DeliverBody.
    std::size_t used = 0;
    if (bodyDataLen_ > 0) used = parser_.Put(data, static_cast<std::size_t>(bodyDataLen_));
    if (parser_.Failed()) {
        FailRequest(ParseErrorCode(parser_.Error()), parser_.ErrorText());
        return;
    }
    if (!codingError_.empty()) {
        FailRequest(httperr::ContentCoding, codingError_);
        return;
    }
    if (parser_.Done()) {
        if (parser_.Framing() == THttpBodyFraming::Chunked) {
            // The trailer after the last chunk stays in the buffer to be read past.
            trailerPending_ = true;
            bodyDataLen_ = static_cast<std::int64_t>(used);
        }
        if (info)
            DebugLog(TLogOption::loProtSpecInfo, parser_.Framing() == THttpBodyFraming::Chunked
                                                     ? "httpChunkDone, end of document"
                                                     : "End of document");
        if (!EndOfDocument()) return;
        if (fCloseReq_) {
            conn_.AskClose();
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
