#include "http/Http2Exchange.h"

#include <cstring>

#include "http/Http2Names.h"
#include "http/HttpReasonPhrase.h"
#include "http/HttpRequestLines.h"
#include "http/IcsHttpProt.h"
#include "http/IcsUrl.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// Bytes received from the connection at a time.
constexpr int ReceiveSize = 262144;
// Our receive windows: a stream's and the connection's. Large enough that a fast server is not
// held back by our WINDOW_UPDATEs on a loopback or LAN path; they reopen as the body is taken.
constexpr std::uint32_t StreamWindow = 16 * 1024 * 1024;
constexpr std::int32_t ConnectionWindow = 32 * 1024 * 1024;

THttp2Config ClientConfig(const THttpRequestOptions& o) {
    THttp2Config c;
    c.maxHeaderListSize =
        static_cast<std::uint32_t>(o.maxHeaderSize > 0 ? o.maxHeaderSize : DefaultMaxHeaderSize);
    c.initialWindowSize = StreamWindow;
    c.connectionWindowSize = ConnectionWindow;
    return c;
}

bool IsNeverIndexed(const std::string& name) {
    return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

} // namespace

THttp2Exchange::THttp2Exchange(THttpCli& owner)
    : THttpExchange(owner), session_(THttp2Role::h2Client, ClientConfig(owner.opts_)) {
    const THttp2Config& c = session_.Config();
    counts_.settingsSent = {{Http2SettingMaxConcurrentStreams, c.maxConcurrentStreams},
                            {Http2SettingInitialWindowSize, c.initialWindowSize},
                            {Http2SettingMaxHeaderListSize, c.maxHeaderListSize},
                            {Http2SettingNoRfc7540Priorities, 1},
                            {Http2SettingEnablePush, 0}};
    session_.OnHeaderField = [this](std::int32_t stream, std::string_view name, std::string_view value) {
        if (stream != stream_) return;
        streamTick_ = GetTickCount();
        HeaderField(name, value);
    };
    session_.OnHeaderListTooLarge = [this](std::int32_t stream, std::size_t, std::size_t limit) {
        if (stream == stream_)
            Fail(httperr::HeaderTooLarge, "Response header larger than " + std::to_string(limit) + " bytes");
    };
    session_.OnHeadersComplete = [this](std::int32_t stream, THttp2HeadersCategory category) {
        if (stream == stream_) HeadersComplete(category);
    };
    session_.OnData = [this](std::int32_t stream, std::string_view data) {
        if (stream == stream_) {
            streamTick_ = GetTickCount();
            Data(data);
        }
        session_.Consume(stream, data.size());
    };
    session_.OnEndStream = [this](std::int32_t stream) {
        if (stream == stream_) EndStream();
    };
    session_.OnStreamClose = [this](std::int32_t stream, std::uint32_t code) {
        if (stream == stream_) StreamClosed(code);
    };
    session_.OnRstStream = [this](std::int32_t stream, std::uint32_t code) {
        if (stream != stream_) return;
        resetReceived_ = true;
        resetCode_ = code;
    };
    session_.OnGoaway = [this](std::int32_t lastStream, std::uint32_t code, std::string_view debug) {
        Goaway(lastStream, code, debug);
    };
    session_.OnSettings = [this](const std::vector<THttp2Setting>& settings) {
        settingsSeen_ = true;
        firstBytes_.clear();
        counts_.settingsReceived = settings;
    };
    session_.OnPing = [this](const std::uint8_t*, bool ack) {
        if (!ack) ++counts_.pingsReceived;
    };
    session_.OnWindowUpdate = [this](std::int32_t, std::int32_t) { ++counts_.windowUpdatesReceived; };
    session_.OnFrameReceived = [this](const THttp2FrameInfo& f) {
        ++counts_.framesReceived;
        if (f.type == Http2FrameData && f.stream == stream_)
            dataFramed_ += static_cast<std::int64_t>(f.length);
        LogFrame(false, f);
    };
    session_.OnFrameSent = [this](const THttp2FrameInfo& f) {
        ++counts_.framesSent;
        LogFrame(true, f);
        cli_.TriggerHttp2Frame(true, f);
    };
}

std::uint32_t THttp2Exchange::LastActivity(std::uint32_t) const {
    return streamTick_;
}

bool THttp2Exchange::Usable() const {
    return !session_.Failed() && !counts_.goawayReceived && session_.WantRead();
}

void THttp2Exchange::LogFrame(bool sent, const THttp2FrameInfo& f) {
    if (!sent) cli_.TriggerHttp2Frame(false, f);
    if (!cli_.CheckLogOptions(TLogOption::loProtSpecDump)) return;
    cli_.DebugLog(TLogOption::loProtSpecDump,
                  std::string(sent ? "HTTP/2 sent " : "HTTP/2 received ") + Http2FrameTypeName(f.type) +
                      " stream " + std::to_string(f.stream) + " length " + std::to_string(f.length) +
                      " flags " + Http2FlagsText(f.type, f.flags));
}

void THttp2Exchange::BeginResponse() {
    headerBegun_ = statusSeen_ = bodyForbidden_ = bodyBegun_ = ended_ = abandoned_ = false;
    resetReceived_ = false;
    resetCode_ = 0;
    dataFramed_ = 0;
}

void THttp2Exchange::DropReceived() {
    // The session keeps the connection's state; a stream that is dropped is no longer heard.
    abandoned_ = true;
}

void THttp2Exchange::Abandon() {
    abandoned_ = true;
    if (stream_ > 0 && !ended_) session_.SubmitRstStream(stream_, Http2Cancel);
}

bool THttp2Exchange::CutShortByClose() const {
    return statusSeen_ && !responseDone_;
}

void THttp2Exchange::SendRequest(const std::string& method, const std::string& version) {
    const std::vector<std::string> lines = cli_.RequestLines(method, version, true);
    THttp2Fields fields;
    fields.reserve(lines.size());
    for (const std::string& l : lines) {
        THttp2Field f;
        SplitHttp2Line(l, f.name, f.value);
        f.neverIndex = IsNeverIndexed(f.name);
        fields.push_back(std::move(f));
    }
    cli_.TriggerRequestHeaderEnd();
    sendBody_ = IsBodyRequest(cli_.requestType_) && cli_.sendStream_ && !cli_.auth_.BodyHeldBack();
    bodyEnded_ = false;
    THttp2BodySource body;
    if (sendBody_) body.Read = [this](char* buf, std::size_t len) { return ReadBody(buf, len); };
    BeginResponse();
    streamTick_ = GetTickCount();
    stream_ = session_.SubmitRequest(fields, std::move(body));
    if (stream_ < 0)
        throw EHttpException("HTTP/2 request not sent: " + session_.SubmitError(), httperr::RequestNotSent);
    if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo))
        cli_.DebugLog(TLogOption::loProtSpecInfo, "HTTP/2 stream " + std::to_string(stream_) + " opened");
    Flush();
}

void THttp2Exchange::StartSendingBody() {
    // The body went with the request: the session pulls it under the server's windows.
    if (!sendBody_) return;
    cli_.TriggerSendBegin();
    sendingBody_ = true;
    readyPending_ = false;
    session_.ResumeBody(stream_);
    Flush();
}

THttp2BodyRead THttp2Exchange::ReadBody(char* buf, std::size_t len) {
    THttp2BodyRead r;
    if (!sendingBody_) {
        // Pulled before StartSendingBody: it comes once the request has gone.
        r.state = THttp2BodyState::h2bDefer;
        return r;
    }
    const std::size_t block = std::min<std::size_t>(len, static_cast<std::size_t>(cli_.opts_.sendBlockSize));
    const std::int64_t n = cli_.sendStream_->Read(buf, static_cast<std::int64_t>(block));
    if (n > 0) {
        streamTick_ = GetTickCount();
        r.size = static_cast<std::size_t>(n);
        cli_.sentCount_ += n;
        cli_.TriggerSendData(buf, n);
        return r;
    }
    r.state = THttp2BodyState::h2bEnd;
    sendingBody_ = false;
    bodyEnded_ = true;
    cli_.TriggerSendEnd();
    return r;
}

void THttp2Exchange::Flush() {
    TWSocket* sock = cli_.Sock();
    // No more than a few blocks wait in the socket: the rest comes as it drains (DataSent).
    // QueuedByteCount counts every layer's (over TLS the bytes not yet encrypted too).
    const std::int32_t bound = 4 * cli_.opts_.sendBlockSize;
    bool put = false;
    while (session_.WantWrite() && sock->QueuedByteCount() < bound) {
        const std::string_view out = session_.PendingOutput();
        if (out.empty()) break;
        sock->PutDataInSendBuffer(out.data(), static_cast<int>(out.size()));
        session_.Consumed(out.size());
        put = true;
    }
    // What was queued before goes on by itself as the socket drains.
    if (put) sock->Send(nullptr, 0);
    if (readyPending_ && bodyEnded_ && !session_.WantWrite()) {
        // The response had come while the body was going out.
        readyPending_ = false;
        cli_.DocumentComplete();
    }
}

void THttp2Exchange::DataSent(std::uint16_t) {
    if (session_.WantWrite()) Flush();
}

void THttp2Exchange::DataAvailable(std::uint16_t) {
    if (receiveBuffer_.size() < static_cast<std::size_t>(ReceiveSize)) receiveBuffer_.resize(ReceiveSize);
    const int n = cli_.Sock()->Receive(receiveBuffer_.data(), ReceiveSize);
    if (n <= 0) return;
    if (!settingsSeen_ && firstBytes_.size() < 64)
        firstBytes_.append(receiveBuffer_.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 64));
    session_.Receive(receiveBuffer_.data(), static_cast<std::size_t>(n));
    // nghttp2 answers some faults of the server (a first frame that is no SETTINGS) with a
    // GOAWAY of its own, and the session fails as that goes out.
    if (!session_.Failed()) Flush();
    if (session_.Failed()) {
        if (cli_.state_ == THttpState::httpReady) return; // nobody waits for this connection
        if (!settingsSeen_ && firstBytes_.compare(0, 5, "HTTP/") == 0) {
            const std::string line = firstBytes_.substr(0, firstBytes_.find_first_of("\r\n"));
            Fail(httperr::Http2NotSpoken, "The server does not speak HTTP/2: it answered \"" +
                                              EscapeForMessage(line) + "\" to the HTTP/2 preface");
        } else {
            Fail(httperr::Http2Protocol, "HTTP/2 protocol error: " + session_.ErrorText());
        }
    }
}

void THttp2Exchange::Fail(std::uint16_t code, const std::string& text) {
    // Once the request failed, went again or was dropped, nothing of this stream counts.
    if (abandoned_) return;
    abandoned_ = true;
    cli_.FailRequest(code, text);
}

// ------------------------------------------------------------------ the response

void THttp2Exchange::HeaderField(std::string_view n, std::string_view v) {
    if (abandoned_) return;
    const std::string name(n);
    const std::string value(v);
    if (!headerBegun_) {
        headerBegun_ = true;
        cli_.TriggerHeaderBegin();
    }
    if (cli_.CheckLogOptions(TLogOption::loProtSpecDump))
        cli_.DebugLog(TLogOption::loProtSpecDump, ">|" + name + ": " + value + "|");
    THttpResponseHead& head = cli_.head_;
    if (name == ":status") {
        const int status = std::atoi(value.c_str());
        statusSeen_ = true;
        head.version = "2";
        cli_.fCloseReq_ = false; // the connection carries the next stream
        head.status = cli_.statusCode_ = status;
        head.reason = cli_.reasonPhrase_ = HttpReasonPhrase(status);
        head.lines.clear();
        head.lines.push_back("HTTP/2 " + value);
        cli_.lastResponse_ = head.lines.back();
        if (cli_.OnHeaderData) cli_.OnHeaderData(&cli_);
        return;
    }
    if (!name.empty() && name[0] == ':') return; // no other pseudo-header belongs in a response
    head.lines.push_back(name + ": " + value);
    cli_.lastResponse_ = head.lines.back();
    if (name == "content-length") {
        head.contentLength = THttpResponseParser::ParseContentLength(value);
    } else if (!cli_.ResponseField(name, value)) {
        return;
    }
    if (cli_.OnHeaderData) cli_.OnHeaderData(&cli_);
}

void THttp2Exchange::HeadersComplete(THttp2HeadersCategory category) {
    if (abandoned_) return;
    if (category == THttp2HeadersCategory::h2hcTrailers) {
        if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo))
            cli_.DebugLog(TLogOption::loProtSpecInfo, "HTTP/2 trailer fields read");
        return;
    }
    THttpResponseHead& head = cli_.head_;
    if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo)) {
        std::string text = std::to_string(head.lines.size()) + " header lines received";
        for (const std::string& h : head.lines)
            text += "\r\n" + h;
        cli_.DebugLog(TLogOption::loProtSpecInfo, text);
        cli_.DebugLog(TLogOption::loProtSpecInfo, "End of header");
    }
    if (category == THttp2HeadersCategory::h2hcInformational) {
        // A 1xx head: the final one follows on the same stream.
        head.lines.clear();
        statusSeen_ = false;
        return;
    }
    cli_.TriggerHeaderEnd();
    if (cli_.state_ == THttpState::httpReady) {
        abandoned_ = true;
        return;
    }
    const int status = head.status;
    bodyForbidden_ = cli_.requestType_ == THttpRequest::httpHEAD || status == 204 || status == 304;
    if (!bodyForbidden_) {
        cli_.DocumentNameForBody();
        cli_.EnterState(THttpState::httpWaitingBody);
    }
}

void THttp2Exchange::Data(std::string_view data) {
    if (abandoned_ || data.empty()) return;
    if (bodyForbidden_) return; // a body where none may be is no part of the answer
    if (!bodyBegun_) {
        bodyBegun_ = true;
        ++bodyLineCount_;
        cli_.TriggerDocBegin();
        codingError_.clear();
        codingCompleted_ = false;
        cli_.contCodHandler_->Prepare(cli_.head_.contentEncoding);
        cli_.rcvdStreamStartSize_ = cli_.rcvdStream_ ? cli_.rcvdStream_->Size() : 0;
    }
    cli_.rcvdCount_ += static_cast<std::int64_t>(data.size());
    DeliverBody(data.data(), static_cast<std::int64_t>(data.size()));
    if (!codingError_.empty()) Fail(httperr::ContentCoding, codingError_);
}

void THttp2Exchange::EndStream() {
    if (abandoned_ || ended_) return;
    ended_ = true;
    if (!statusSeen_) {
        Fail(httperr::NoStatusCode, "HTTP no status code (the HTTP/2 stream ended without one)");
        return;
    }
    const THttpResponseHead& head = cli_.head_;
    if (!bodyForbidden_ && head.contentLength >= 0 && cli_.rcvdCount_ != head.contentLength) {
        Fail(httperr::ResponseCutShort, "The HTTP/2 body (" + std::to_string(cli_.rcvdCount_) +
                                            " bytes) disagrees with its Content-Length (" +
                                            std::to_string(head.contentLength) + ")");
        return;
    }
    if (bodyBegun_) {
        if (!CompleteCoding()) {
            Fail(httperr::ContentCoding, codingError_);
            return;
        }
        bodyLineCount_ = 0;
        responseDone_ = true;
        cli_.EnterState(THttpState::httpBodyReceived);
        cli_.TriggerDocEnd();
    } else {
        responseDone_ = true;
    }
    if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo))
        cli_.DebugLog(TLogOption::loProtSpecInfo, "HTTP/2 stream " + std::to_string(stream_) + " ended");
    if (sendingBody_) {
        // The answer came before the body was all sent: the request goes on sending until it
        // has (or the server resets the stream), as over HTTP/1.
        readyPending_ = true;
        return;
    }
    cli_.DocumentComplete();
}

void THttp2Exchange::StreamClosed(std::uint32_t code) {
    if (abandoned_) return;
    if (ended_ && responseDone_) {
        // The answer was whole; a reset after it loses nothing. A server that answered before
        // the body was all sent ends the upload so (RST_STREAM NO_ERROR): nothing more of the
        // body can go, and the request is done.
        if (readyPending_) {
            readyPending_ = false;
            sendingBody_ = false;
            cli_.DocumentComplete();
        }
        return;
    }
    if (ended_ && code == Http2NoError) return;
    const std::string stream = "stream " + std::to_string(stream_);
    if (resetReceived_ && resetCode_ == Http2RefusedStream && !statusSeen_) {
        // Refused before the server did anything with it: safe to send again.
        abandoned_ = true;
        if (cli_.RetryOnNewConnection(stream + " refused by the server (REFUSED_STREAM)", false)) return;
        abandoned_ = false;
    }
    if (resetReceived_ && resetCode_ == Http2Http11Required) {
        if (cli_.opts_.http2 == THttp2Use::h2PriorKnowledge) {
            Fail(httperr::Http2StreamReset,
                 stream + " reset by the server: " + Http2ErrorText(resetCode_) +
                     ": it asks for HTTP/1.1, and --http2-prior-knowledge allows no other");
            return;
        }
        abandoned_ = true;
        if (cli_.RetryOnNewConnection(
                "the server asked for HTTP/1.1 (" + stream + " reset with HTTP_1_1_REQUIRED)", true))
            return;
        abandoned_ = false;
    }
    if (resetReceived_) {
        Fail(httperr::Http2StreamReset, stream + " reset by the server: " + Http2ErrorText(resetCode_));
        return;
    }
    // Our side reset the stream: nghttp2 holds the server's answer to HTTP/2's rules (a
    // :status of three digits, a body as long as its Content-Length), and says what it refused.
    const THttpResponseHead& head = cli_.head_;
    if (statusSeen_ && !bodyForbidden_ && head.contentLength >= 0 && dataFramed_ != head.contentLength) {
        Fail(httperr::ResponseCutShort, "The HTTP/2 body (" + std::to_string(dataFramed_) +
                                            " bytes) disagrees with its Content-Length (" +
                                            std::to_string(head.contentLength) + ")");
        return;
    }
    const std::string& words = session_.LibMessage();
    Fail(httperr::Http2Protocol, "HTTP/2 protocol error: " + (words.empty() ? std::string() : words + "; ") +
                                     "stream " + std::to_string(stream_) +
                                     " reset by the client: " + Http2ErrorText(code));
}

void THttp2Exchange::Goaway(std::int32_t lastStream, std::uint32_t code, std::string_view debug) {
    counts_.goawayReceived = true;
    counts_.goawayLastStream = lastStream;
    counts_.goawayCode = code;
    if (cli_.CheckLogOptions(TLogOption::loProtSpecInfo))
        cli_.DebugLog(TLogOption::loProtSpecInfo, "HTTP/2 GOAWAY " + Http2ErrorText(code) + ", last stream " +
                                                      std::to_string(lastStream) +
                                                      (debug.empty() ? "" : ": " + std::string(debug)));
    // A graceful GOAWAY that took our stream lets it finish; otherwise the request is lost.
    if (abandoned_ || ended_ || stream_ <= 0) return;
    if (code == Http2NoError && stream_ <= lastStream) return;
    if (code == Http2NoError && !statusSeen_) {
        // A graceful end that did not take our stream: nothing of it was done.
        abandoned_ = true;
        if (cli_.RetryOnNewConnection("the server ended the connection before it took stream " +
                                          std::to_string(stream_) + " (GOAWAY NO_ERROR, last stream " +
                                          std::to_string(lastStream) + ")",
                                      false))
            return;
        abandoned_ = false;
    }
    Fail(httperr::Http2Goaway, "the server ended the connection: GOAWAY " + Http2ErrorText(code) +
                                   ", last stream " + std::to_string(lastStream));
}

} // namespace lp
