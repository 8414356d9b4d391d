#include "server/ServeHttp2Framing.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "http/Http2Names.h"
#include "server/ServeServer.h"

namespace lp {

namespace {

// Output waits for the socket once this much is in its buffer, or once this much went to it
// since it last reported everything sent (over TLS the plain bytes wait in a buffer of their
// own, which the count does not see).
constexpr std::int32_t OutputBound = 4 * 64 * 1024;
constexpr std::size_t OutputPerDrain = std::size_t{16} * 64 * 1024;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Fields of HTTP/1's connection that HTTP/2 forbids in a message.
bool ConnectionSpecific(const std::string& lowerName) {
    return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
           lowerName == "transfer-encoding" || lowerName == "upgrade";
}

// A content-length over the body bound. nghttp2 lets only a number through, and checks the
// DATA against it; the digits are looked at all the same.
bool AnnouncesTooMuch(const std::string& length) {
    std::uint64_t n = 0;
    for (char c : length) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > TServeRequestParser::MaxBodyBytes) return true;
    }
    return false;
}

THttp2Config SessionConfig(const TServeConfig& config) {
    THttp2Config c;
    c.maxHeaderListSize = static_cast<std::uint32_t>(TServeRequestParser::MaxHeaderBytes);
    c.initialWindowSize = config.h2Window;
    c.connectionWindowSize = static_cast<std::int32_t>(config.h2Window);
    c.maxConcurrentStreams = config.h2MaxStreams;
    return c;
}

} // namespace

// One stream: its request as it comes, then its answer as it goes.
struct TServeHttp2Framing::TStream {
    THttp2Fields head;     // the request's header block as it is decoded
    bool headDone = false; // later blocks are trailers (read and dropped, as over HTTP/1)
    TServeRequest req;
    bool ended = false;             // the client's side ended: the request is whole
    bool answered = false;          // handed to the endpoints (or refused)
    bool resetWhenAnswered = false; // refused before its end: the upload is stopped after the answer
    int interimHeads = 0;           // 100 Continue heads submitted and not yet sent
    std::unique_ptr<TServeLater> later;
    // The answer's body: held whole, or a source.
    std::string body;
    std::size_t bodyAt = 0;
    std::unique_ptr<TServeBodySource> source;
    std::uint64_t written = 0;
    bool cutOwed = false; // the source ended short of its length: the stream ends otherwise
    bool closeAfter = false;
    TServeHttp2Action action = TServeHttp2Action::h2aNone;
    std::uint32_t code = 0;
};

TServeRequest ServeRequestFromHttp2(const THttp2Fields& fields) {
    TServeRequest req;
    req.majorVersion = 2;
    req.minorVersion = 0;
    std::string authority, path;
    bool haveHost = false;
    std::size_t cookieLine = 0;
    bool haveCookie = false;
    for (const THttp2Field& f : fields) {
        if (!f.name.empty() && f.name[0] == ':') {
            if (f.name == ":method") req.method = f.value;
            if (f.name == ":path") path = f.value;
            if (f.name == ":authority") authority = f.value;
            continue;
        }
        if (f.name == "host") haveHost = true;
        if (f.name == "cookie") {
            // HTTP/2 may split one cookie line into several fields.
            if (haveCookie) {
                req.headers[cookieLine].second += "; " + f.value;
                req.headerLines[cookieLine] += "; " + f.value;
                continue;
            }
            haveCookie = true;
            cookieLine = req.headers.size();
        }
        req.headers.emplace_back(f.name, f.value);
        req.headerLines.push_back(f.name + ": " + f.value);
    }
    if (!haveHost && !authority.empty()) {
        req.headers.insert(req.headers.begin(), {"host", authority});
        req.headerLines.insert(req.headerLines.begin(), "host: " + authority);
    }
    req.target = req.method == "CONNECT" ? authority : path;
    req.requestLine = req.method + " " + req.target + " HTTP/2";
    const std::size_t q = path.find('?');
    req.path = path.substr(0, q);
    req.query = q == std::string::npos ? std::string() : path.substr(q + 1);
    return req;
}

TServeHttp2Framing::TServeHttp2Framing(const TServeConfig& config, TCustomWSocket& sock,
                                       TServeEndpoints& endpoints,
                                       std::function<void(const std::string&)> log,
                                       std::function<void(const std::exception&)> failed)
    : sock_(sock), endpoints_(endpoints), log_(std::move(log)), failed_(std::move(failed)),
      session_(THttp2Role::h2Server, SessionConfig(config)) {
    session_.OnHeaderField = [this](std::int32_t id, std::string_view name, std::string_view value) {
        std::unique_ptr<TStream>& st = streams_[id];
        if (!st) st = std::make_unique<TStream>();
        if (!st->headDone) st->head.push_back({std::string(name), std::string(value)});
    };
    session_.OnHeadersComplete = [this](std::int32_t id, THttp2HeadersCategory category) {
        HeadersComplete(id, category);
    };
    session_.OnHeaderListTooLarge = [this](std::int32_t id, std::size_t size, std::size_t limit) {
        Log("stream " + std::to_string(id) + " reset (PROTOCOL_ERROR): its header list passed " +
            std::to_string(limit) + " bytes (" + std::to_string(size) + " so far)");
    };
    session_.OnData = [this](std::int32_t id, std::string_view data) { Data(id, data); };
    session_.OnEndStream = [this](std::int32_t id) { EndStream(id); };
    session_.OnStreamClose = [this](std::int32_t id, std::uint32_t) { StreamClosed(id); };
    session_.OnRstStream = [this](std::int32_t id, std::uint32_t code) {
        Log("stream " + std::to_string(id) + " reset by the client: " + Http2ErrorText(code));
    };
    session_.OnFrameSent = [this](const THttp2FrameInfo& frame) { FrameSent(frame); };
}

TServeHttp2Framing::~TServeHttp2Framing() = default;

void TServeHttp2Framing::Log(const std::string& line) const {
    if (log_) log_(line);
}

TServeHttp2Framing::TStream* TServeHttp2Framing::Find(std::int32_t stream) {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second.get();
}

bool TServeHttp2Framing::WantsClose() const {
    return session_.Failed() || session_.Finished() || (closeAfterGoaway_ && goawaySent_);
}

void TServeHttp2Framing::FreeSpent() {
    spent_.clear();
}

template <class F> void TServeHttp2Framing::FromEvent(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        failed_(e);
    }
}

void TServeHttp2Framing::Receive(const char* data, std::size_t size) {
    if (abandoned_ || session_.Failed()) return;
    ++inSession_;
    session_.Receive(data, size);
    --inSession_;
    Flush();
}

void TServeHttp2Framing::DataSent() {
    putSinceDrained_ = 0;
    Flush();
}

void TServeHttp2Framing::HeadersComplete(std::int32_t id, THttp2HeadersCategory category) {
    std::unique_ptr<TStream>& slot = streams_[id];
    if (!slot) slot = std::make_unique<TStream>();
    TStream& st = *slot;
    if (category != THttp2HeadersCategory::h2hcRequest || st.headDone) return;
    st.headDone = true;
    st.req = ServeRequestFromHttp2(st.head);
    st.head.clear();
    if (const std::string* length = st.req.Header("content-length"); length && AnnouncesTooMuch(*length)) {
        Refuse(id, 413, "a body larger than 16 MiB");
        return;
    }
    const std::string* expect = st.req.Header("expect");
    if (expect && Lower(*expect) == "100-continue") {
        // The END_STREAM of this block, if any, comes after: a client that waits has not ended.
        ++st.interimHeads;
        if (!session_.SubmitResponse(id, 100, {})) --st.interimHeads;
    }
}

void TServeHttp2Framing::Data(std::int32_t id, std::string_view data) {
    // Taken at once, held or dropped: the windows stay open and the bound below holds memory.
    session_.Consume(id, data.size());
    TStream* st = Find(id);
    if (st == nullptr || st->answered) return;
    if (st->req.body.size() + data.size() > TServeRequestParser::MaxBodyBytes) {
        Refuse(id, 413, "a body larger than 16 MiB");
        return;
    }
    st->req.body.append(data);
}

void TServeHttp2Framing::EndStream(std::int32_t id) {
    TStream* st = Find(id);
    if (st == nullptr) return;
    st->ended = true;
    st->resetWhenAnswered = false;
    if (st->headDone && !st->answered) Answer(id);
}

void TServeHttp2Framing::StreamClosed(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Kept until FreeSpent: this may run inside the source's or the wait's own event.
    spent_.push_back(std::move(it->second));
    streams_.erase(it);
}

void TServeHttp2Framing::FrameSent(const THttp2FrameInfo& frame) {
    if (frame.type == Http2FrameGoaway) {
        goawaySent_ = true;
        return;
    }
    TStream* st = Find(frame.stream);
    if (st == nullptr) return;
    if (frame.type == Http2FrameHeaders) {
        if (st->interimHeads > 0) {
            --st->interimHeads;
            return;
        }
        if (st->action == TServeHttp2Action::h2aResetAfterHead) Owe({frame.stream, false, st->code});
        if (st->action == TServeHttp2Action::h2aGoawayAfterHead) Owe({frame.stream, true, st->code});
    }
    const bool ends = (frame.type == Http2FrameHeaders || frame.type == Http2FrameData) &&
                      (frame.flags & Http2FlagEndStream) != 0;
    // The answer is out while the client still sends: the rest of its upload is not wanted.
    if (ends && st->resetWhenAnswered) Owe({frame.stream, false, Http2NoError});
    // An answer that ends the connection (HEAD /close), whole: the connection goes after it.
    if (ends && st->closeAfter) Owe({frame.stream, true, Http2NoError});
}

void TServeHttp2Framing::Answer(std::int32_t id) {
    TStream* st = Find(id);
    st->answered = true;
    try {
        std::unique_ptr<TServeLater> later = endpoints_.Answer(st->req, [this, id](TServeResponse response) {
            FromEvent([&] {
                if (abandoned_) return;
                Respond(id, std::move(response));
                Flush();
            });
        });
        // The answer may have gone at once; the stream is still there (nothing was sent).
        st = Find(id);
        if (later && st != nullptr) st->later = std::move(later);
    } catch (const std::exception& e) {
        Log("\"" + st->req.requestLine + "\" failed: " + e.what() + "; RST_STREAM INTERNAL_ERROR");
        session_.SubmitRstStream(id, Http2InternalError);
    }
}

void TServeHttp2Framing::Refuse(std::int32_t id, int status, const std::string& reason) {
    TStream* st = Find(id);
    st->answered = true;
    st->resetWhenAnswered = !st->ended;
    Log("stream " + std::to_string(id) + " refused: " + std::to_string(status) + " " + reason);
    Respond(id, MakeServeResponse(status, "text/plain",
                                  std::to_string(status) + " " + ServeReasonPhrase(status) + ": " + reason +
                                      "\n"));
}

void TServeHttp2Framing::Respond(std::int32_t id, TServeResponse response) {
    TStream* st = Find(id);
    if (st == nullptr) return; // the client reset the stream while its answer waited
    const TServeRequest& req = st->req;
    std::string line = "\"" + req.requestLine + "\" ";
    if (response.http2Action == TServeHttp2Action::h2aResetInsteadOfHead) {
        Log(line + "RST_STREAM " + Http2ErrorText(response.http2Code));
        session_.SubmitRstStream(id, response.http2Code);
        return;
    }
    const bool faultAfterHead = response.http2Action != TServeHttp2Action::h2aNone;
    const bool noBody = ServeNoBody(req, response.status) || faultAfterHead;
    const bool noContent = ServeNoContent(response.status);
    line += std::to_string(response.status) + " " + ServeLoggedSize(req, response);
    if (response.http2Action == TServeHttp2Action::h2aResetAfterHead)
        line += ", then RST_STREAM " + Http2ErrorText(response.http2Code);
    if (response.http2Action == TServeHttp2Action::h2aGoawayAfterHead)
        line += ", then GOAWAY " + Http2ErrorText(response.http2Code);
    Log(line);

    const std::optional<std::uint64_t> length =
        response.source ? response.source->Length() : std::optional<std::uint64_t>(response.body.size());
    THttp2Fields fields = {{"server", ServeServerName}};
    if (!noContent && !response.contentType.empty()) fields.push_back({"content-type", response.contentType});
    if (!noContent && length && !faultAfterHead)
        fields.push_back({"content-length", std::to_string(*length)});
    for (const TServeField& f : response.fields) {
        std::string name = Lower(f.name);
        if (!ConnectionSpecific(name)) fields.push_back({std::move(name), f.value});
    }
    st->action = response.http2Action;
    st->code = response.http2Code;
    st->closeAfter = response.closeAfter;
    THttp2BodySource body;
    if (faultAfterHead) {
        // The stream stays open after the head: the frame owed when it is out ends it.
        body.Read = [](char*, std::size_t) { return THttp2BodyRead{0, THttp2BodyState::h2bDefer}; };
    } else if (!noBody && (response.source || !response.body.empty())) {
        st->body = std::move(response.body);
        st->source = std::move(response.source);
        if (st->source) {
            const TServeBodySource* source = st->source.get();
            st->source->SetOnReady([this, id, source] { FromEvent([&] { SourceReady(id, source); }); });
        }
        body.Read = [this, id](char* buf, std::size_t len) { return ReadBody(id, buf, len); };
    }
    if (!session_.SubmitResponse(id, response.status, fields, std::move(body))) {
        Log("stream " + std::to_string(id) + ": " + session_.SubmitError() + "; RST_STREAM INTERNAL_ERROR");
        session_.SubmitRstStream(id, Http2InternalError);
    }
}

THttp2BodyRead TServeHttp2Framing::ReadBody(std::int32_t id, char* buf, std::size_t len) {
    TStream* st = Find(id);
    if (st == nullptr) return {0, THttp2BodyState::h2bEnd};
    if (!st->source) {
        const std::size_t n = std::min(len, st->body.size() - st->bodyAt);
        std::copy_n(st->body.data() + st->bodyAt, n, buf);
        st->bodyAt += n;
        return {n, st->bodyAt == st->body.size() ? THttp2BodyState::h2bEnd : THttp2BodyState::h2bMore};
    }
    TServeBodySource& source = *st->source;
    std::size_t n = 0;
    if (!source.Ended()) {
        const std::string_view piece = source.Next(len);
        n = std::min(piece.size(), len);
        std::copy_n(piece.data(), n, buf);
        st->written += n;
        if (n == 0 && !source.Ended()) return {0, THttp2BodyState::h2bDefer}; // it calls SourceReady
    }
    if (!source.Ended()) return {n, THttp2BodyState::h2bMore};
    const std::optional<std::uint64_t> announced = source.Length();
    if (announced && st->written < *announced) {
        // A body cut short of its length (/close): END_STREAM would pass it off as whole. The
        // stream waits for the frame owed, which ends it (or the connection) as a cut.
        if (!st->cutOwed) {
            st->cutOwed = true;
            Owe({id, st->closeAfter, st->closeAfter ? Http2NoError : Http2InternalError});
        }
        return {n, n > 0 ? THttp2BodyState::h2bMore : THttp2BodyState::h2bDefer};
    }
    return {n, THttp2BodyState::h2bEnd};
}

void TServeHttp2Framing::SourceReady(std::int32_t id, const TServeBodySource* source) {
    if (abandoned_) return;
    TStream* st = Find(id);
    if (st == nullptr || st->source.get() != source) return;
    session_.ResumeBody(id); // false when nghttp2 has not asked yet: it will
    Flush();
}

void TServeHttp2Framing::Owe(const TOwed& owed) {
    owed_.push_back(owed);
}

void TServeHttp2Framing::Flush() {
    if (abandoned_ || inSession_ > 0 || flushing_) return;
    flushing_ = true;
    struct TDone {
        bool& flag;
        ~TDone() { flag = false; }
    } done{flushing_};
    bool put = false;
    for (;;) {
        // What is owed goes after the frames that were out when it became owed.
        std::vector<TOwed> owed;
        owed.swap(owed_);
        for (const TOwed& o : owed) {
            if (o.goaway) {
                closeAfterGoaway_ = true;
                session_.SubmitGoaway(o.code, {}, o.stream);
            } else {
                session_.SubmitRstStream(o.stream, o.code);
            }
        }
        if (sock_.BufferedByteCount() >= OutputBound || putSinceDrained_ >= OutputPerDrain) break;
        const std::string_view out = session_.PendingOutput();
        if (out.empty()) {
            if (owed_.empty()) break;
            continue;
        }
        sock_.PutDataInSendBuffer(out.data(), static_cast<int>(out.size()));
        session_.Consumed(out.size());
        putSinceDrained_ += out.size();
        put = true;
    }
    if (session_.Failed() && !failureLogged_) {
        failureLogged_ = true;
        Log(session_.ErrorText());
    }
    // A send can meet the client's reset and report the close at once (Abandon).
    if (put) sock_.Send(nullptr, 0);
}

} // namespace lp
