// The HTTP/1 exchange's reading: the received bytes become header lines, the status line and
// the header fields the client acts on, and a body (identity, Content-Length, chunked or
// delimited by the close) that goes to the content-coding handler.
#include "http/Http1Exchange.h"

#include <cstring>

#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

THttp1Exchange::THttp1Exchange(THttpCli& owner) : THttpExchange(owner) {
    parser_.OnHeaderLine = [this](const THttpHeaderLine& line) { ProcessHeaderLine(line); };
    parser_.OnBody = [this](const char* data, std::size_t len) {
        cli_.rcvdCount_ += static_cast<std::int64_t>(len);
        DeliverBody(data, static_cast<std::int64_t>(len));
    };
    parser_.OnChunkLength = [this](std::int64_t len) {
        if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo))
            cli_.DebugLog(TLogOption::loProtSpecInfo, "ChunkLength = " + std::to_string(len));
    };
}

void THttpExchange::Reset() {
    codingError_.clear();
    codingCompleted_ = false;
    DropReceived();
    bodyLineCount_ = 0;
    sendingBody_ = false;
    readyPending_ = false;
    receivingHeader_ = false;
    responseDone_ = false;
}

void THttp1Exchange::Reset() {
    THttpExchange::Reset();
    bodyFollowsHeader_ = false;
}

void THttp1Exchange::Abandon() {
    DropReceived();
    bodyDataLen_ = 0;
    nextLineHandler_ = TLineHandler::None;
}

bool THttp1Exchange::CutShortByClose() const {
    const THttpState state = cli_.state_;
    const bool closeDelimitedBody = state == THttpState::httpWaitingBody &&
                                    nextLineHandler_ == TLineHandler::Body && cli_.head_.contentLength < 0 &&
                                    cli_.head_.transferEncoding != "chunked";
    return cli_.statusCode_ != 0 && !responseDone_ && !closeDelimitedBody &&
           (state == THttpState::httpWaitingHeader || state == THttpState::httpWaitingBody);
}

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

void THttp1Exchange::RemoveReceived(int count) {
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

void THttp1Exchange::BeginResponse() {
    nextLineHandler_ = TLineHandler::Header;
    bodyFollowsHeader_ = false;
    parser_.SetMaxHeaderSize(cli_.opts_.maxHeaderSize);
    // The request's own Connection (or Proxy-Connection) line asked the connection to stay.
    const auto asksKeepAlive = [](const std::string& value) {
        return IcsLowerCase(IcsTrim(value)) == "keep-alive";
    };
    parser_.Start(cli_.requestType_ == THttpRequest::httpHEAD, cli_.opts_.requestVer, cli_.fCloseReq_,
                  asksKeepAlive(cli_.currConnection_) || asksKeepAlive(cli_.currProxyConnection_));
}

void THttp1Exchange::DropReceived() {
    receiveLen_ = 0;
    parser_.Reset();
}

bool THttp1Exchange::SkipTrailer() {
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
        if (cli_.CheckLogOptions(TLogOption::loProtSpecDump))
            cli_.DebugLog(TLogOption::loProtSpecDump,
                          ">|" + std::string(buf, static_cast<std::size_t>(lineLen)) + "|");
        RemoveReceived(lfIndex + 1);
        if (lineLen == 0) {
            trailerPending_ = false;
            return true;
        }
    }
    return false;
}

void THttp1Exchange::TakeBodyBytes() {
    RemoveReceived(static_cast<int>(bodyDataLen_));
    bodyDataLen_ = 0;
    // After the last chunk its trailer is read past; what followed the trailer in the same
    // read is dropped, as it always was. A trailer not yet ended waits for the next read.
    if (trailerPending_ && SkipTrailer()) receiveLen_ = 0;
}

void THttp1Exchange::DataAvailable(std::uint16_t errCode) {
    const int room = cli_.state_ == THttpState::httpWaitingBody ? BodyReceiveSize : HeaderReceiveSize;
    if (static_cast<int>(receiveBuffer_.size()) < receiveLen_ + room + 1) {
        const auto used = static_cast<std::size_t>(receiveLen_) + static_cast<std::size_t>(room);
        receiveBuffer_.resize(used + 1);
        receiveBuffer_[used] = 0;
    }
    const int n = cli_.Sock()->Receive(receiveBuffer_.data() + receiveLen_,
                                       static_cast<int>(receiveBuffer_.size()) - receiveLen_ - 1);
    if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo))
        cli_.DebugLog(TLogOption::loProtSpecInfo,
                      (TLogLine() << (n > 0 ? "Data available. Len=" : "**data available. Len=") << n).Str());
    if (cli_.requestType_ == THttpRequest::httpABORT) return;
    if (n <= 0) return;
    receiveLen_ += n;
    receiveBuffer_[static_cast<std::size_t>(receiveLen_)] = 0;

    if (cli_.state_ == THttpState::httpWaitingProxyConnect && cli_.ProxyConnectAnswer()) return;

    while (receiveLen_ > 0 && cli_.state_ != THttpState::httpWaitingBody) {
        if (trailerPending_ && !SkipTrailer()) break; // the rest of a trailer comes first
        if (cli_.state_ == THttpState::httpWaitingHeader && nextLineHandler_ == TLineHandler::Header) {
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
                cli_.FailRequest(ParseErrorCode(parser_.Error()), parser_.ErrorText());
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
                    if (cli_.state_ == THttpState::httpReady || cli_.requestDoneError_ != 0) return;
                    TakeBodyBytes();
                }
                if (nextLineHandler_ != TLineHandler::Body) cli_.DocumentComplete();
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
            if (cli_.state_ == THttpState::httpReady || cli_.state_ == THttpState::httpAborting) {
                receiveLen_ = 0; // nobody waits for these bytes
                return;
            }
            cli_.FailRequest(httperr::HeaderLineTooLong, "Response header line too long (more than " +
                                                             std::to_string(MaxHeaderLineLength) + " bytes)");
            return;
        }
        if (lfIndex < 0) break; // the line is not complete yet
        int lineLen = lfIndex;
        lastLineHadCr_ = lineLen > 0 && buf[lineLen - 1] == '\r';
        if (lastLineHadCr_) --lineLen;
        cli_.lastResponse_.assign(buf, static_cast<std::size_t>(lineLen));
        if (cli_.CheckLogOptions(TLogOption::loProtSpecDump))
            cli_.DebugLog(TLogOption::loProtSpecDump, ">|" + cli_.lastResponse_ + "|");
        RemoveReceived(lfIndex + 1);
        if (cli_.state_ == THttpState::httpWaitingHeader) {
            // After a response without a body, before the request has ended.
            if (nextLineHandler_ == TLineHandler::None) cli_.ScheduleReady();
        } else if (cli_.OnDataPush) {
            cli_.OnDataPush(&cli_, errCode);
        }
    }

    if (cli_.state_ == THttpState::httpWaitingBody && receiveLen_ > 0) {
        if (cli_.requestType_ == THttpRequest::httpHEAD) {
            // A HEAD response has no body: whatever follows makes the connection unusable.
            receiveLen_ = 0;
            cli_.Sock()->Abort();
            return;
        }
        if (nextLineHandler_ != TLineHandler::Body) {
            receiveLen_ = 0;
            return;
        }
        bodyDataOffset_ = 0;
        bodyDataLen_ = static_cast<std::int64_t>(parser_.BodyBytesIn(static_cast<std::size_t>(receiveLen_)));
        GetBodyLineNext();
        if (cli_.state_ == THttpState::httpReady || cli_.requestDoneError_ != 0) return;
        TakeBodyBytes();
        if (nextLineHandler_ == TLineHandler::Body) return;
        cli_.DocumentComplete();
    }
}

void THttp1Exchange::ProcessHeaderLine(const THttpHeaderLine& l) {
    cli_.lastResponse_.assign(l.text);
    lastLineHadCr_ = l.hadCr;
    if (cli_.CheckLogOptions(TLogOption::loProtSpecDump))
        cli_.DebugLog(TLogOption::loProtSpecDump, ">|" + cli_.lastResponse_ + "|");
    if (l.kind == THttpLineKind::Skipped) return;
    if (l.first) cli_.TriggerHeaderBegin();
    const std::string& line = cli_.lastResponse_;

    if (l.kind == THttpLineKind::HeaderlessHtml) {
        if (cli_.head_.contentType.empty()) cli_.head_.contentType = "text/html";
        cli_.EnterState(THttpState::httpWaitingBody);
        nextLineHandler_ = TLineHandler::Body;
        cli_.TriggerHeaderEnd();
        // The line was split off before the body began; it is the document's first line.
        const std::string first = line + (lastLineHadCr_ ? "\r\n" : "\n");
        bodyDataLen_ = static_cast<std::int64_t>(parser_.BodyBytesIn(first.size()));
        GetBodyLineNextFrom(first.data());
        bodyDataLen_ = 0;
        return;
    }

    if (l.kind == THttpLineKind::Interim || l.kind == THttpLineKind::End) {
        if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo)) {
            // The status line and the header lines as received, as the request's are logged.
            std::string text = std::to_string(cli_.head_.lines.size()) + " header lines received";
            for (const std::string& h : cli_.head_.lines)
                text += "\r\n" + h;
            cli_.DebugLog(TLogOption::loProtSpecInfo, text);
            cli_.DebugLog(TLogOption::loProtSpecInfo, "End of header");
        }
        if (l.kind == THttpLineKind::Interim) {
            cli_.head_.lines.clear();
            return;
        }
        cli_.TriggerHeaderEnd();
        if (cli_.state_ == THttpState::httpReady) {
            DropReceived();
            return;
        }
        if (parser_.Framing() != THttpBodyFraming::None) {
            cli_.DocumentNameForBody();
            cli_.EnterState(THttpState::httpWaitingBody);
            nextLineHandler_ = TLineHandler::Body;
            // SocketDataAvailable hands the bytes after the header to the body.
            bodyFollowsHeader_ = true;
            return;
        }
        responseDone_ = true;
        nextLineHandler_ = TLineHandler::None;
        // Bytes after a response that may have no body are no part of it.
        if (parser_.BodyForbidden()) receiveLen_ = 0;
        if (cli_.fCloseReq_) {
            if (cli_.relocationPending_) {
                cli_.StartRelocation();
                return;
            }
            if (cli_.requestType_ == THttpRequest::httpHEAD) {
                receiveLen_ = 0;
                cli_.EnterState(THttpState::httpWaitingBody);
            }
            cli_.conn_.AskClose();
            return;
        }
        if (cli_.requestType_ == THttpRequest::httpHEAD) {
            receiveLen_ = 0;
            cli_.EnterState(THttpState::httpWaitingBody);
            // A pending relocation must go on (or be refused) now: left pending, the idle
            // connection's later close would start it.
            if (cli_.relocationPending_)
                cli_.StartRelocation();
            else
                cli_.PostReady();
            return;
        }
        cli_.DocumentComplete();
        return;
    }

    cli_.head_.lines.push_back(line);
    switch (l.kind) {
    case THttpLineKind::NotStatus:
        cli_.fCloseReq_ = parser_.CloseReq();
        if (cli_.OnDataPush2) cli_.OnDataPush2(&cli_);
        break;
    case THttpLineKind::Status:
    case THttpLineKind::BadStatus:
        cli_.head_.version = parser_.ResponseVer();
        cli_.fCloseReq_ = parser_.CloseReq();
        if (cli_.CheckLogOptions(TLogOption::loProtSpecDump))
            cli_.DebugLog(TLogOption::loProtSpecDump,
                          std::string("FCloseReq=") + (cli_.fCloseReq_ ? "1" : "0"));
        if (l.kind == THttpLineKind::BadStatus) throw Exception(parser_.ErrorText());
        cli_.head_.status = cli_.statusCode_ = parser_.StatusCode();
        cli_.head_.reason = cli_.reasonPhrase_ = parser_.ReasonPhrase();
        break;
    case THttpLineKind::Field: {
        // The fields that frame the message are the parser's; the others mean what they mean
        // whatever carried them.
        const std::string& name = l.name;
        if (name == "content-length") {
            cli_.head_.contentLength = parser_.ContentLength();
        } else if (name == "transfer-encoding") {
            cli_.head_.transferEncoding = parser_.TransferEncoding();
        } else if (name == "connection" || name == "proxy-connection") {
            cli_.fCloseReq_ = parser_.CloseReq();
        } else {
            if (!cli_.ResponseField(name, std::string(l.value))) return;
            if (name == "location") parser_.SetRedirectFollowed(cli_.relocationPending_);
        }
        break;
    }
    default:
        break;
    }
    if (cli_.OnHeaderData) cli_.OnHeaderData(&cli_);
}

void THttp1Exchange::GetBodyLineNext() {
    GetBodyLineNextFrom(receiveBuffer_.data() + bodyDataOffset_);
}

void THttp1Exchange::GetBodyLineNextFrom(const char* data) {
    const bool info = cli_.CheckLogOptions(TLogOption::loProtSpecInfo);
    if (info) cli_.DebugLog(TLogOption::loProtSpecInfo, "GetBodyLineNext begin");
    if (bodyLineCount_ == 0) {
        cli_.TriggerDocBegin();
        codingError_.clear();
        codingCompleted_ = false;
        cli_.contCodHandler_->Prepare(cli_.head_.contentEncoding);
        cli_.rcvdStreamStartSize_ = cli_.rcvdStream_ ? cli_.rcvdStream_->Size() : 0;
    }
    ++bodyLineCount_;
    if (info)
        cli_.DebugLog(TLogOption::loProtSpecInfo,
                      (TLogLine() << "GetBodyLineNext FBodyDataLen=" << bodyDataLen_).Str());
    // The parser passes the data on (decoded when chunked) to DeliverBody.
    std::size_t used = 0;
    if (bodyDataLen_ > 0) used = parser_.Put(data, static_cast<std::size_t>(bodyDataLen_));
    if (parser_.Failed()) {
        cli_.FailRequest(ParseErrorCode(parser_.Error()), parser_.ErrorText());
        return;
    }
    if (!codingError_.empty()) {
        cli_.FailRequest(httperr::ContentCoding, codingError_);
        return;
    }
    if (parser_.Done()) {
        if (parser_.Framing() == THttpBodyFraming::Chunked) {
            // The trailer after the last chunk stays in the buffer to be read past.
            trailerPending_ = true;
            bodyDataLen_ = static_cast<std::int64_t>(used);
        }
        if (info)
            cli_.DebugLog(TLogOption::loProtSpecInfo, parser_.Framing() == THttpBodyFraming::Chunked
                                                          ? "httpChunkDone, end of document"
                                                          : "End of document");
        if (!EndOfDocument()) return;
        if (cli_.fCloseReq_) {
            cli_.conn_.AskClose();
        }
    }
    if (info) cli_.DebugLog(TLogOption::loProtSpecInfo, "GetBodyLineNext end");
}

void THttpExchange::DeliverBody(const char* data, std::int64_t len) {
    if (!codingError_.empty()) return; // the rest of a failed coded body is dropped
    try {
        cli_.contCodHandler_->WriteBuffer(data, static_cast<std::size_t>(len));
    } catch (EHttpContentCodingException& e) {
        codingError_ = e.Message();
    }
}

bool THttpExchange::CompleteCoding() {
    if (!codingCompleted_ && codingError_.empty()) {
        codingCompleted_ = true;
        try {
            cli_.contCodHandler_->Complete();
        } catch (EHttpContentCodingException& e) {
            codingError_ = e.Message();
        }
    }
    return codingError_.empty();
}

bool THttp1Exchange::EndOfDocument() {
    // A coded body that does not decode whole is no success.
    if (!CompleteCoding()) {
        cli_.FailRequest(httperr::ContentCoding, codingError_);
        return false;
    }
    bodyLineCount_ = 0;
    nextLineHandler_ = TLineHandler::None;
    responseDone_ = true;
    cli_.EnterState(THttpState::httpBodyReceived);
    cli_.TriggerDocEnd();
    return true;
}

} // namespace lp
