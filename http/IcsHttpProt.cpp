// The request driver: construction, properties, the start of a request, the states and the
// end-of-request step, the synchronous wait, abort and the client's three messages.
#include "http/IcsHttpProt.h"

#include "http/HttpAuth.h"
#include "http/HttpTarget.h"
#include "http/IcsUrl.h"
#include "platform/Application.h"
#include "platform/Threads.h"

namespace lp {

std::string HttpStateName(THttpState state) {
    switch (state) {
    case THttpState::httpReady:
        return "httpReady";
    case THttpState::httpNotConnected:
        return "httpNotConnected";
    case THttpState::httpConnected:
        return "httpConnected";
    case THttpState::httpDnsLookup:
        return "httpDnsLookup";
    case THttpState::httpDnsLookupDone:
        return "httpDnsLookupDone";
    case THttpState::httpWaitingHeader:
        return "httpWaitingHeader";
    case THttpState::httpWaitingBody:
        return "httpWaitingBody";
    case THttpState::httpBodyReceived:
        return "httpBodyReceived";
    case THttpState::httpWaitingProxyConnect:
        return "httpWaitingProxyConnect";
    case THttpState::httpClosing:
        return "httpClosing";
    case THttpState::httpAborting:
        return "httpAborting";
    }
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point out a newly added state; only a value outside the enumeration gets here.
    return "INVALID STATE";
}

std::string HttpMethodName(THttpRequest request) {
    switch (request) {
    case THttpRequest::httpGET:
        return "GET";
    case THttpRequest::httpPOST:
        return "POST";
    case THttpRequest::httpPUT:
        return "PUT";
    case THttpRequest::httpHEAD:
        return "HEAD";
    case THttpRequest::httpDELETE:
        return "DELETE";
    case THttpRequest::httpPATCH:
        return "PATCH";
    case THttpRequest::httpOPTIONS:
        return "OPTIONS";
    case THttpRequest::httpTRACE:
        return "TRACE";
    case THttpRequest::httpABORT:
    case THttpRequest::httpCLOSE:
        // These two are commands to the client, not HTTP methods, so the result is an empty
        // string.
        break;
    }
    return std::string();
}

// ------------------------------------------------------------------ construction

THttpCli::THttpCli(TComponent* owner) : TIcsWndControl(owner), ex1_(*this), conn_(*this) {
    AcquireWindow();
    // The callback captures this client. The handler must therefore not outlive it, which is why
    // the destructor resets it explicitly.
    contCodHandler_ =
        std::make_unique<THttpContCodHandler>(&rcvdStream_, [this](const char* data, std::size_t count) {
            TriggerDocData(data, static_cast<std::int64_t>(count));
        });
    // Options() now reads the two content-coding flags from the handler just made, where both are
    // off, so the stored set starts in agreement with it.
    opts_.options = Options();
    CreateSocket();
}

void THttpCli::SetSendBlockSize(int v) {
    // Zero or a negative size selects the default. The value is kept even when there is no socket
    // to take it.
    opts_.sendBlockSize = v > 0 ? v : DefaultSendBlockSize;
    if (Sock()) Sock()->SetBufSize(opts_.sendBlockSize);
}

THttpCli::~THttpCli() {
    // The order counts: the mark is set before the socket goes, the socket goes before the
    // content-coding handler that body data passes through, and the window is released last.
    destroying_ = true;
    // The socket's close must not reach a client that is going away.
    conn_.DropSocket();
    contCodHandler_.reset();
    FinalRelease(true);
}

void THttpCli::CreateSocket() {
    // The socket gets no component owner because the unique_ptr handed to conn_ already owns it; a
    // second owner would destroy it twice.
    conn_.SetSocket(std::make_unique<TWSocket>(nullptr));
}

int THttpCli::MessageIdCount() {
    // The 4 must equal the number of ids that ReserveMessageIds registers on top of the base
    // class's own; change both together with ReleaseMessageIds.
    return TIcsWndControl::MessageIdCount() + 4;
}

void THttpCli::ReserveMessageIds() {
    TIcsWndControl::ReserveMessageIds();
    msgRequestDone_ = handler_->RegisterMessageId(this);
    msgSetReady_ = handler_->RegisterMessageId(this);
    msgLogin_ = handler_->RegisterMessageId(this);
    msgConnectNext_ = handler_->RegisterMessageId(this);
}

void THttpCli::ReleaseMessageIds() {
    // Ids are given back in the reverse order of their registration, the base class's last.
    handler_->UnregisterMessageId(msgConnectNext_);
    handler_->UnregisterMessageId(msgLogin_);
    handler_->UnregisterMessageId(msgSetReady_);
    handler_->UnregisterMessageId(msgRequestDone_);
    TIcsWndControl::ReleaseMessageIds();
}

void THttpCli::Notification(TComponent* component, TOperation operation) {
    TIcsWndControl::Notification(component, operation);
}

void THttpCli::HandleMessage(TMessage& msg) {
    // The tests against 0 keep a message numbered 0 from matching an id that holds 0, which would
    // end or start a request by accident. Whatever matches none of the four ids goes to the base
    // class.
    if (msg.Msg == msgRequestDone_ && msgRequestDone_ != 0)
        TriggerRequestDone();
    else if (msg.Msg == msgSetReady_ && msgSetReady_ != 0)
        EndRequest();
    else if (msg.Msg == msgLogin_ && msgLogin_ != 0)
        Login();
    else if (msg.Msg == msgConnectNext_ && msgConnectNext_ != 0)
        conn_.ConnectNextAddress();
    else
        TIcsWndControl::HandleMessage(msg);
}

// ------------------------------------------------------------------ forwarded settings

void THttpCli::SetMultiThreaded(bool value) {
    // The client and its socket each keep this setting, and RunRequestSync reads the client's copy
    // to choose how it waits, so both must be changed together. A socket must exist here.
    TIcsWndControl::SetMultiThreaded(value);
    Sock()->SetMultiThreaded(value);
}

void THttpCli::SetTerminated(bool value) {
    TIcsWndControl::SetTerminated(value);
    Sock()->SetTerminated(value);
}

void THttpCli::SetOnPumpMessages(TNotifyEvent handler) {
    // The base class gets a copy first; the move into the socket comes last because it may leave
    // the parameter empty.
    TIcsWndControl::SetOnPumpMessages(handler);
    Sock()->SetOnPumpMessages(std::move(handler));
}

void THttpCli::SetOnBgException(TIcsBgExceptionEvent handler) {
    TIcsWndControl::SetOnBgException(handler);
    Sock()->SetOnBgException(std::move(handler));
}

void THttpCli::AbortComponent() {
    try {
        // A failing Abort is logged and dropped so that the base class's part of the abort still
        // runs.
        Abort();
    } catch (...) {
        LogDroppedException("Abort");
    }
    TIcsWndControl::AbortComponent();
}

void THttpCli::LogErrorLine(const std::string& line) const {
    // Without a logger the line goes the base class's way. With one, it is written only if the
    // logger's options include protocol errors, and is otherwise discarded.
    if (!IcsLogger())
        TIcsWndControl::LogErrorLine(line);
    else if (CheckLogOptions(TLogOption::loProtSpecErr))
        DebugLog(TLogOption::loProtSpecErr, line);
}

void THttpCli::AttachThread() {
    TIcsWndControl::AttachThread();
    Sock()->AttachThread();
}

void THttpCli::DetachThread() {
    TIcsWndControl::DetachThread();
    Sock()->DetachThread();
}

TIcsLogger* THttpCli::IcsLogger() const {
    // The client keeps no logger of its own; the socket's is used for both, so replacing the
    // socket also replaces where the logger is looked up.
    return Sock()->IcsLogger();
}

void THttpCli::SetIcsLogger(TIcsLogger* value) {
    Sock()->SetIcsLogger(value);
}

bool THttpCli::CheckLogOptions(TLogOption option) const {
    TIcsLogger* logger = Sock() ? Sock()->IcsLogger() : nullptr;
    // Options beyond loProtSpecDump are refused before the set is asked, so Contains sees only
    // values up to that one.
    if (!logger || static_cast<unsigned>(option) > static_cast<unsigned>(TLogOption::loProtSpecDump))
        return false;
    return logger->LogOptions().Contains(option);
}

void THttpCli::DebugLog(TLogOption option, std::string_view msg) const {
    // No option is tested here. Callers ask CheckLogOptions first, which also spares them building
    // the text when nobody wants it.
    TIcsLogger* logger = Sock() ? Sock()->IcsLogger() : nullptr;
    if (logger) logger->WriteLog(const_cast<THttpCli*>(this), option, msg);
}

void THttpCli::SetRequestVer(const std::string& v) {
    // An unchanged value returns early; any other must be exactly "1.0" or "1.1". The choice also
    // affects the connection: ResetRequest sets fCloseReq_ for "1.0".
    if (v == opts_.requestVer) return;
    if (v != "1.0" && v != "1.1") throw EHttpException("Insupported HTTP version", httperr::BadVersion);
    opts_.requestVer = v;
}

THttpCliOptions THttpCli::Options() const {
    THttpCliOptions o = opts_.options;
    // The handler is the authority for these two flags, so the stored bits are cleared and set
    // again from it. During construction the handler does not exist yet and the stored set is
    // returned as it is.
    if (contCodHandler_) {
        o -= THttpCliOption::httpoEnableContentCoding;
        o -= THttpCliOption::httpoUseQuality;
        if (contCodHandler_->Enabled()) o += THttpCliOption::httpoEnableContentCoding;
        if (contCodHandler_->UseQuality()) o += THttpCliOption::httpoUseQuality;
    }
    return o;
}

void THttpCli::SetOptions(THttpCliOptions v) {
    opts_.options = v;
    contCodHandler_->SetEnabled(v.Contains(THttpCliOption::httpoEnableContentCoding));
    contCodHandler_->SetUseQuality(v.Contains(THttpCliOption::httpoUseQuality));
}

THttpRequestOptions THttpCli::RequestOptions() const {
    // The copy in opts_ may be behind the handler on the two content-coding flags, so they are
    // refreshed through Options().
    THttpRequestOptions o = opts_;
    o.options = Options();
    return o;
}

void THttpCli::SetRequestOptions(const THttpRequestOptions& v) {
    // The whole record is stored first, then the two parts with effects elsewhere go through their
    // setters: the block size reaches the socket (0 becomes the default), and the coding flags
    // reach the handler.
    opts_ = v;
    SetSendBlockSize(v.sendBlockSize);
    SetOptions(v.options);
}

// ------------------------------------------------------------------ starting a request

void THttpCli::StartRequest(THttpRequest request) {
    // Closing is allowed in any state; every other request needs an idle client. These checks come
    // before the first change, so a request they refuse leaves the members untouched.
    if (request != THttpRequest::httpCLOSE && state_ != THttpState::httpReady)
        throw EHttpException("HTTP component " + Name() + " is busy", httperr::Busy);
    if (IsBodyRequest(request) && !sendStream_)
        throw EHttpException("HTTP component has nothing to post, put or patch", httperr::NothingToPost);
    if (request != THttpRequest::httpCLOSE) CheckRequestText();

    if (request == THttpRequest::httpCLOSE) {
        statusCode_ = 200;
        reasonPhrase_ = "OK";
        requestType_ = THttpRequest::httpCLOSE;
        EnterState(THttpState::httpClosing);
        // A socket that is already closed has no close left to report, so the end of this request
        // is posted here instead.
        if (Sock()->State() == TSocketState::wsClosed) {
            relocationPending_ = false;
            ResetRequest();
            PostReady();
        } else {
            Sock()->CloseDelayed();
        }
        return;
    }

    requestType_ = request;
    // Taken as a copy, so that changing the option while the request runs does not change its
    // method.
    currCustomMethod_ = opts_.customMethod;
    // This allows one retry per request. It is cleared here and not in ResetRequest, because a
    // retry runs ResetRequest too and would otherwise permit itself again and again.
    retried_ = false;
    retryReason_.clear();
    forceHttp1_ = false;
    // Every request has its own relocation budget, whether it was started by Get, Post or directly.
    relocation_.ResetCount();
    // This must come before the target is stored below, since it clears documentName_.
    ResetRequest();
    currConnection_ = opts_.connection;
    currProxyConnection_ = opts_.proxyConnection;

    const THttpTarget target = ParseHttpTarget(opts_.url, opts_.proxy, opts_.proxyPort);
    protocol_ = target.protocol;
    targetHost_ = target.host;
    targetPort_ = target.port;
    path_ = target.requestTarget;
    documentName_ = target.documentPath;
    // The credentials of this request, the URL's own included, are for its origin alone.
    auth_.BeginRequest(target.user, target.pass, TargetOrigin());
    if (path_.empty()) path_ = "/";
    // Spaces, control bytes and bytes outside ASCII go out as escapes, as browsers send them.
    path_ = EncodeRequestTarget(path_);
    // The asterisk form of OPTIONS asks about the server as a whole, and has no leading slash on
    // the request line.
    if (path_ == "/*" && request == THttpRequest::httpOPTIONS) path_ = "*";
    ExtractDocumentName();
    // The address to connect to is kept apart from targetHost_ and targetPort_, because the target
    // is parsed together with the proxy settings and the two can differ.
    hostname_ = target.connectHost;
    port_ = target.connectPort;

    // An open connection is reused only if it serves this connect address, protocol and target,
    // given as "host:port", and if an HTTP/2 exchange, where there is one, can still take
    // requests.
    const bool reusable = conn_.Serves(hostname_, port_, protocol_, UrlHost(targetHost_) + ":" + targetPort_) &&
                          (!ex2_ || ex2_->Usable());
    conn_.bodyLeftUnsent = false;
    // head_.version is still the last response's version here, because ResetRequest carries it
    // over.
    ApplyAuthKeepAlive(auth_.SetupForRequest(reusable, head_.version));

    if (Sock()->State() == TSocketState::wsConnected) {
        // No connect event will come for a connection that is already open, so its handler is
        // called directly with error 0. A connection that does not fit is dropped before the new
        // login.
        if (reusable) {
            SocketSessionConnected(0);
            return;
        }
        Sock()->Abort();
    }
    conn_.proxyConnected = false;
    EnterState(THttpState::httpNotConnected);
    Login();
}

void THttpCli::CheckRequestText() const {
    // A line break inside one of these values would end its header line and let the rest pass as
    // further lines. The first bad entry in table order is the one reported. An option newly
    // written into the request as text belongs in this table.
    const std::pair<const char*, const std::string*> texts[] = {
        {"URL", &opts_.url},
        {"Proxy", &opts_.proxy},
        {"Agent", &opts_.agent},
        {"Accept", &opts_.accept},
        {"AcceptLanguage", &opts_.acceptLanguage},
        {"Reference", &opts_.reference},
        {"Sender", &opts_.sender},
        {"Connection", &opts_.connection},
        {"ProxyConnection", &opts_.proxyConnection},
        {"Cookie", &opts_.cookie},
        {"ContentTypePost", &opts_.contentTypePost},
        {"ContentRangeBegin", &contentRangeBegin_},
        {"ContentRangeEnd", &contentRangeEnd_},
        {"Username", &opts_.username},
        {"ProxyUsername", &opts_.proxyUsername},
    };
    for (const auto& [name, text] : texts)
        if (HasLineBreakOrNul(*text))
            throw EHttpException(std::string("The ") + name + " \"" + EscapeForMessage(*text) +
                                     "\" holds a CR, LF or NUL byte: the request is not sent",
                                 httperr::LineBreakInRequest);
}

// Clears what belongs to one attempt, both for a new request and for one sent again.
// RewindRcvdStream and RewindSendStream must run before it, since it overwrites the start size and
// the sent count they work from. Callers that need documentName_ or location_ afterwards save and
// restore them. The retry mark and the relocation count are left alone.
void THttpCli::ResetRequest() {
    ex_->Reset();
    // The last response's version stays: it decides whether the next one must ask for keep-alive.
    const std::string version = head_.version;
    head_ = THttpResponseHead();
    head_.version = version;
    requestDoneError_ = 0;
    documentName_.clear();
    statusCode_ = 0;
    rcvdCount_ = 0;
    sentCount_ = 0;
    relocation_.ClearError();
    location_ = opts_.url;
    // HTTP/1.0 closes the connection after a response by default, so a close is assumed from the
    // start.
    fCloseReq_ = opts_.requestVer == "1.0";
    // What the stream holds now is not this request's: a rewind before any document began
    // must not cut it off.
    rcvdStreamStartSize_ = rcvdStream_ ? rcvdStream_->Size() : 0;
}

void THttpCli::ExtractDocumentName() {
    // The query is cut first, so that a slash in it is not taken for a path separator. For
    // "/a/b/report.pdf?p=/x" this leaves "/a/b/report.pdf", the last slash is at 4, and the result
    // is "report.pdf". A path such as "/a/" names no document and gives "document.htm".
    std::string name = documentName_.substr(0, documentName_.find('?'));
    if (requestType_ == THttpRequest::httpOPTIONS) {
        documentName_ = "options.htm";
        return;
    }
    if (name.empty() || name.back() == '/') {
        documentName_ = "document.htm";
        return;
    }
    std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    name = name.substr(0, 255);
    documentName_ = name.substr(0, name.find('?'));
}

// ------------------------------------------------------------------ states and the end of a request

void THttpCli::EnterState(THttpState newState) {
    EnterState(newState, TStateEntry::Full);
}

void THttpCli::EnterState(THttpState newState, TStateEntry how) {
    // Silent changes the state without an event. Full raises the event only on a real change. The
    // remaining way, EventOnly, raises it even when the state is already the requested one.
    if (how == TStateEntry::Silent) {
        state_ = newState;
        return;
    }
    if (how == TStateEntry::Full && newState == state_) return;
    state_ = newState;
    TriggerStateChange();
}

void THttpCli::EndRequest() {
    // This makes a second call harmless: AbortUnderWay calls this directly, perhaps after the
    // close has already ended the request or with a ready message still queued.
    if (state_ == THttpState::httpReady) return;
    EnterState(THttpState::httpReady);
    RequestEnded();
}

void THttpCli::RequestEnded() {
    // The test of ex2_ itself is needed because two null pointers would also compare equal.
    if (ex_ == ex2_.get() && ex2_ && statusCode_ == 401 && NtlmOnlyChallenge()) {
        // NTLM authenticates a connection, which HTTP/2 shares among requests (RFC 9113
        // section 8.2.3): the request goes again over HTTP/1.1, where it can be answered.
        if (opts_.http2 == THttp2Use::h2PriorKnowledge) {
            // The error code makes a synchronous call throw with this phrase. A phrase
            // "Unauthorized" becomes "Unauthorized: the server asks for NTLM, ...", while an empty
            // one gets no leading colon.
            requestDoneError_ = httperr::Http2NtlmRefused;
            reasonPhrase_ += std::string(reasonPhrase_.empty() ? "" : ": ") +
                             "the server asks for NTLM, which HTTP/2 cannot carry (it authenticates the connection), "
                             "and --http2-prior-knowledge allows no HTTP/1.1";
            PostRequestDone();
            return;
        }
        // The second argument forces HTTP/1.1. If the request has already used its one retry this
        // returns false, and the 401 is handled like any other below.
        if (RetryOnNewConnection("the server asks for NTLM, which HTTP/2 cannot carry", true)) return;
    }
    if (ex_->sendingBody_) {
        // The request ended before its body was all sent (a final answer the server gave
        // early, or a broken connection). Nothing more is read from the application's stream,
        // and the connection carries no other request: the server may still take what would
        // follow on it as the rest of this body.
        ex_->sendingBody_ = false;
        ex_->readyPending_ = false;
        conn_.bodyLeftUnsent = true;
        if (CheckLogOptions(TLogOption::loProtSpecInfo))
            DebugLog(TLogOption::loProtSpecInfo, "Request ended before its body was sent");
    }

    const THttpAuthNext next = AnswerChallenges();
    if (next == THttpAuthNext::NotTaken) {
        PostRequestDone();
        return;
    }
    // Reached only when a challenge was taken up. The second argument tells whether the connection
    // is closing or already closed.
    auth_.AdjustProxyAuthAfter401(statusCode_, fCloseReq_ || Sock()->State() == TSocketState::wsClosed);
    if (next == THttpAuthNext::Retry) {
        // The refused answer's body is removed and the sent body wound back before ResetRequest
        // loses the counts. The document name is put back because the request is still for the
        // same document.
        RewindRcvdStream();
        RewindSendStream();
        std::string keep = documentName_;
        ResetRequest();
        documentName_ = keep;
    }
}

bool THttpCli::NtlmOnlyChallenge() const {
    // Without a user name there is nothing to answer NTLM with, so a move to HTTP/1.1 would gain
    // nothing.
    if (auth_.Username().empty() && opts_.username.empty()) return false;
    bool ntlm = false;
    for (const std::string& c : head_.challenges) {
        // One Basic or Digest challenge settles it, since those can be answered over HTTP/2:
        // "NTLM" alone gives true, "NTLM" with a Basic challenge gives false, and no challenge at
        // all gives false.
        if (IsAuthChallengeOf(c, THttpAuthType::httpAuthBasic) || IsAuthChallengeOf(c, THttpAuthType::httpAuthDigest))
            return false;
        ntlm = ntlm || IsAuthChallengeOf(c, THttpAuthType::httpAuthNtlm);
    }
    return ntlm;
}

void THttpCli::TriggerStateChange() {
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "State = " + HttpStateName(state_));
    if (OnStateChange) OnStateChange(this);
}

void THttpCli::ScheduleReady() {
    // After a 401 or 407 that arrives while the body is still going out, the end is only noted in
    // readyPending_. Ending at once would make RequestEnded mark the connection as holding an
    // unfinished body, unfit for the authenticated request. Other answers end the request without
    // waiting.
    if (ex_->sendingBody_ && (statusCode_ == 401 || statusCode_ == 407))
        ex_->readyPending_ = true;
    else
        PostReady();
}

void THttpCli::PostReady() {
    // Posted rather than called, so that EndRequest runs from the message loop after the handlers
    // now on the stack have returned.
    PostMessageA(WindowHandle(), msgSetReady_, 0, 0);
}

void THttpCli::PostRequestDone() {
    PostMessageA(WindowHandle(), msgRequestDone_, 0, 0);
}

void THttpCli::TriggerRequestDone() {
    if (CheckLogOptions(TLogOption::loProtSpecInfo)) DebugLog(TLogOption::loProtSpecInfo, "RequestDone");
    // A batching logger holds the request's last lines: they are in the file when the
    // application hears that the request is done.
    if (TIcsLogger* logger = IcsLogger(); logger && logger->WriteBatched()) {
        try {
            logger->FlushLog();
        } catch (const std::exception& e) {
            // The lines are lost; the request itself is not affected.
            OutputDebugStringA(std::string("Protocol log: ") + e.what());
        }
    }
    // Nothing follows the event, as its handler may start another request and change these
    // members.
    if (OnRequestDone) OnRequestDone(this, requestType_, static_cast<std::uint16_t>(requestDoneError_));
}

void THttpCli::RewindRcvdStream() {
    // Cuts off only what this request added. With 100 bytes there at the start and a 40-byte error
    // page received, the size goes from 140 back to 100, and writing continues at the end.
    if (rcvdStream_ && rcvdStream_->Size() != rcvdStreamStartSize_) {
        rcvdStream_->SetSize(rcvdStreamStartSize_);
        rcvdStream_->Seek(0, TSeekOrigin::soEnd);
    }
}

void THttpCli::RewindSendStream() {
    // Goes back by the number of bytes sent, to where the application had positioned its stream,
    // which need not be the beginning. Zeroing the count keeps a second call from moving it again.
    if (sendStream_ && sentCount_ > 0) sendStream_->Seek(-sentCount_, TSeekOrigin::soCurrent);
    sentCount_ = 0;
}

// ------------------------------------------------------------------ synchronous requests

void THttpCli::Get() {
    relocation_.ResetCount();
    RunRequestSync(THttpRequest::httpGET);
}

void THttpCli::Post() {
    relocation_.ResetCount();
    RunRequestSync(THttpRequest::httpPOST);
}

void THttpCli::Close() {
    RunRequestSync(THttpRequest::httpCLOSE);
}

void THttpCli::RunRequestSync(THttpRequest request) {
    StartRequest(request);
    if (!Sock()->Counter()) Sock()->CreateCounter();
    // The inactivity clock starts with the request, so that earlier idle time on a kept connection
    // is not held against it.
    Sock()->Counter()->LastSendTick = GetTickCount();
    // The timeout is in seconds and ticks are in milliseconds: 30 becomes 30000.
    const std::uint32_t limit = opts_.timeout * 1000u;
    while (state_ != THttpState::httpReady) {
        // Components of their own thread, or with their own pump, wait on the thread's queue;
        // the others wait as the application does (the window program's loop).
        if (multiThreaded_ || OnPumpMessages)
            MsgWaitForInput(1000);
        else
            Application().WaitForInput(1000);
        PumpMessages();
        // The messages just handled may have finished the request; without this test it could
        // still be aborted for a timeout.
        if (state_ == THttpState::httpReady) break;
        const bool terminated = Terminated();
        bool stop = terminated;
        if (!stop) {
            const DWORD now = GetTickCount();
            // This measures time since the last activity, not the length of the request, so a long
            // transfer that keeps moving is not stopped.
            stop = TickDiff(ex_->LastActivity(Sock()->Counter()->LastAliveTick()), now) >= limit;
        }
        if (!stop) continue;
        if (terminated)
            AbortUnderWay(httperr::Aborted, "Request aborted");
        else
            AbortUnderWay(httperr::Timeout, "Request aborted on timeout");
    }
    // An abort also sets status 404, so this test must come first for the exception to carry the
    // abort or timeout code.
    if (requestDoneError_ != 0)
        throw EHttpException(reasonPhrase_, static_cast<std::uint16_t>(requestDoneError_ & 0xFFFF));
    // A 404 throws with code 404, but 401 and 407 return normally, and the caller has to look at
    // the status code.
    if (statusCode_ >= 400 && statusCode_ != 401 && statusCode_ != 407)
        throw EHttpException(reasonPhrase_, static_cast<std::uint16_t>(statusCode_));
}

void THttpCli::RestartRequest() {
    RewindRcvdStream();
    RewindSendStream();
    const std::string documentName = documentName_;
    // ResetRequest would set location_ back to the configured URL; a request that is only sent
    // again keeps the one it had.
    const std::string location = location_;
    ResetRequest();
    documentName_ = documentName;
    location_ = location;
}

bool THttpCli::RetryOnNewConnection(const std::string& why, bool http1) {
    // The caller gets false on the second attempt and has to end the request itself.
    if (retried_) return false;
    retried_ = true;
    retryReason_ = why;
    if (http1) forceHttp1_ = true;
    if (CheckLogOptions(TLogOption::loProtSpecInfo))
        DebugLog(TLogOption::loProtSpecInfo, "Request again on a new connection: " + why);
    ex_->Abandon();
    relocationPending_ = false;
    RestartRequest();
    // The connection carries nothing more; Login waits for its close and connects again. The
    // peer may close it first (after its GOAWAY): that close, too, leads to the new connection.
    if (Sock()->State() == TSocketState::wsConnected) {
        conn_.SetCloseThen(THttpCloseThen::Reconnect);
        conn_.AskClose();
    }
    PostLogin();
    return true;
}

void THttpCli::AbortUnderWay(std::uint16_t code, const std::string& reason) {
    // Read before EnterState overwrites the state it depends on.
    const bool wasLookup = state_ == THttpState::httpDnsLookup;
    EnterState(THttpState::httpAborting);
    if (wasLookup) {
        try {
            Sock()->CancelDnsLookup();
        } catch (...) {
            LogDroppedException("Cancelling the look-up");
        }
    }
    // The result is stored before the close, so that whatever runs during it already sees the
    // reason for the end.
    statusCode_ = 404;
    reasonPhrase_ = reason;
    requestDoneError_ = code;
    // During a look-up there is no connection whose close would be reported, so the close handler
    // is called directly.
    if (wasLookup)
        SocketSessionClosed(0);
    else
        Sock()->Close();
    EndRequest();
}

void THttpCli::Abort() {
    // Cleared first, so that the close caused by the abort is not taken as a step of a pending
    // relocation.
    relocationPending_ = false;
    rcvdCount_ = 0;
    ex_->DropReceived();
    if (state_ != THttpState::httpReady) {
        AbortUnderWay(httperr::Aborted, "Connection aborted on request");
        return;
    }
    // An idle client: no event for the passing abort state, and the end is reported at once
    // rather than by the end-of-request step.
    EnterState(THttpState::httpAborting, TStateEntry::Silent);
    if (Sock()->State() != TSocketState::wsClosed) Sock()->Abort();
    statusCode_ = 200;
    reasonPhrase_ = "OK";
    requestDoneError_ = 0;
    EnterState(THttpState::httpReady, TStateEntry::EventOnly);
    TriggerRequestDone();
}

} // namespace lp
