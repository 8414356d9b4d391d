/*
 * Builds a report of an HTTP client's requests, with a running text trace, by putting its own
 * handlers in front of the application's. Events open an exchange through OpenIfNeeded, and later
 * ones fill in the last element of exchanges_ and stamp moments in the matching element of marks_;
 * the two vectors grow and are cleared together. Finish turns those moments into consecutive
 * phases, which TimingText draws as bars. TLS details are read once the handshake ends and kept in
 * connectionTls_, so that later exchanges on the same connection can show them too.
 */
#include "http/HttpReport.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "http/SslHttpCli.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

// The part before the first colon, trimmed and in lower case, so that names compare without regard
// to case: "WWW-Authenticate: Basic" gives "www-authenticate". A line without a colon gives an
// empty name, which matches no field looked for here.
std::string LowerHeaderName(const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : IcsLowerCase(IcsTrim(line.substr(0, colon)));
}

std::string HeaderValue(const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : IcsTrim(line.substr(colon + 1));
}

// The separator depends on the text so far being non-empty, not on the position: empty parts at
// the front leave no separator behind, while one in the middle does.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string text;
    for (const std::string& p : parts) {
        if (!text.empty()) text += sep;
        text += p;
    }
    return text;
}

// The names openssl s_client gives the kinds of server signature.
std::string SignatureTypeName(int nid) {
    switch (nid) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_DSA: return "DSA";
    default: {
        // A type not listed falls back to OpenSSL's short name, which is null for a number the
        // library does not know.
        const char* sn = OBJ_nid2sn(nid);
        return sn ? sn : "unknown";
    }
    }
}

// Microseconds shown as milliseconds with three decimals, so nothing is rounded away: 1500 gives
// "1.500 ms". The longest 64-bit value fits the buffer.
std::string Millis(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(us) / 1000.0);
    return buf;
}

} // namespace

// One certificate as text lines without any prefix; TlsDone puts the certificate's place in the
// chain in front of each.
std::vector<std::string> CertSummaryLines(const TCertInfo& c) {
    std::vector<std::string> lines = {"subject " + c.subject, "issuer " + c.issuer, "serial " + c.serialHex};
    // Negative days mean expired; 0 still counts as valid and reads "0 days left", 1 reads "1 day
    // left".
    lines.push_back("valid " + c.notBefore + " to " + c.notAfter + " (" +
                    (c.daysLeft < 0 ? "expired"
                                    : std::to_string(c.daysLeft) + (c.daysLeft == 1 ? " day left" : " days left")) +
                    ")");
    if (!c.subjectAltNames.empty()) lines.push_back("names " + Join(c.subjectAltNames, ", "));
    lines.push_back("key " + c.keyType + " " + std::to_string(c.keyBits) + " bits" +
                    (c.keyGroup.empty() ? std::string() : " (" + c.keyGroup + ")") + ", signed " +
                    c.signatureAlgorithm);
    lines.push_back("SHA-256 " + c.sha256Fingerprint);
    return lines;
}

// ------------------------------------------------------------------ attaching

void TRequestReport::Attach(THttpCli& client) {
    // Has to come first: attaching twice to the same client would otherwise save the report's own
    // handlers as the application's, and each would then call itself without end.
    Detach();
    client_ = &client;
    // Null for a client without TLS; the TLS handlers are installed, and later put back, only when
    // this is set.
    sslClient_ = dynamic_cast<TSslHttpCli*>(&client);
    THttpCli& c = client;
    // The application's handlers are copied before any is replaced, and the new ones call them
    // through saved_. A handler the application sets after this point displaces the report's and
    // is itself overwritten by Detach. The new handlers capture this, so the report must stay
    // where it is while attached.
    saved_.onStateChange = c.OnStateChange;
    saved_.onSessionConnected = c.OnSessionConnected;
    saved_.onRequestHeaderBegin = c.OnRequestHeaderBegin;
    saved_.onRequestHeaderEnd = c.OnRequestHeaderEnd;
    saved_.onSendBegin = c.OnSendBegin;
    saved_.onSendEnd = c.OnSendEnd;
    saved_.onHeaderBegin = c.OnHeaderBegin;
    saved_.onHeaderEnd = c.OnHeaderEnd;
    saved_.onDocBegin = c.OnDocBegin;
    saved_.onDocEnd = c.OnDocEnd;
    saved_.onLocationChange = c.OnLocationChange;
    saved_.onBeforeHeaderSend = c.OnBeforeHeaderSend;
    saved_.onSendData = c.OnSendData;
    saved_.onDocData = c.OnDocData;
    saved_.onRequestDone = c.OnRequestDone;
    saved_.onSocksConnected = c.OnSocksConnected;
    saved_.onHttp2Frame = c.OnHttp2Frame;

    // The usual pattern below: record first, then pass the event on, so that an application
    // handler looking at the report finds it up to date.
    c.OnStateChange = [this](TObject* s) {
        StateChanged();
        if (saved_.onStateChange) saved_.onStateChange(s);
    };
    c.OnSessionConnected = [this](TObject* s) {
        SessionConnected();
        if (saved_.onSessionConnected) saved_.onSessionConnected(s);
    };
    c.OnSocksConnected = [this](TObject* s, std::uint16_t e) {
        // A failed negotiation is not recorded here; SessionConnected reports failures of the
        // connection.
        if (e == 0) SocksConnected();
        if (saved_.onSocksConnected) saved_.onSocksConnected(s, e);
    };
    c.OnRequestHeaderBegin = [this](TObject* s) {
        // On a kept connection no look-up comes first, so this event can be the one that opens the
        // exchange, which then stays marked as reused.
        OpenIfNeeded();
        if (saved_.onRequestHeaderBegin) saved_.onRequestHeaderBegin(s);
    };
    // The lines as they go out: after the application's handler has had its say.
    c.OnBeforeHeaderSend = [this](TObject* s, const std::string& method, std::vector<std::string>& lines) {
        if (saved_.onBeforeHeaderSend) saved_.onBeforeHeaderSend(s, method, lines);
        BeforeHeaderSend(method, lines);
    };
    c.OnRequestHeaderEnd = [this](TObject* s) {
        RequestHeaderEnd();
        if (saved_.onRequestHeaderEnd) saved_.onRequestHeaderEnd(s);
    };
    c.OnSendBegin = [this](TObject* s) {
        // Passed on without a mark: the request_sent phase needs only the moment sending ends.
        if (saved_.onSendBegin) saved_.onSendBegin(s);
    };
    c.OnSendData = [this](TObject* s, const char* data, std::int64_t len) {
        if (!exchanges_.empty()) {
            exchanges_.back().requestBodyBytes += len;
            KeepBody(exchanges_.back().requestBody, data, len);
        }
        if (saved_.onSendData) saved_.onSendData(s, data, len);
    };
    c.OnSendEnd = [this](TObject* s) {
        // Stamps the request's end a second time, after the body, so that request_sent covers
        // header and body together.
        RequestHeaderEnd();
        if (saved_.onSendEnd) saved_.onSendEnd(s);
    };
    c.OnHeaderBegin = [this](TObject* s) {
        HeaderBegin();
        if (saved_.onHeaderBegin) saved_.onHeaderBegin(s);
    };
    c.OnHeaderEnd = [this](TObject* s) {
        HeaderEnd();
        if (saved_.onHeaderEnd) saved_.onHeaderEnd(s);
    };
    c.OnDocBegin = [this](TObject* s) {
        // Moves the base for counting body bytes to where the body begins; DocEnd subtracts it
        // from the client's running count.
        if (!marks_.empty()) marks_.back().rcvdBase = client_->RcvdCount();
        if (saved_.onDocBegin) saved_.onDocBegin(s);
    };
    c.OnDocData = [this](TObject* s, const char* data, std::int64_t len) {
        DocData(len);
        if (!exchanges_.empty()) KeepBody(exchanges_.back().responseBody, data, len);
        if (saved_.onDocData) saved_.onDocData(s, data, len);
    };
    c.OnDocEnd = [this](TObject* s) {
        DocEnd();
        if (saved_.onDocEnd) saved_.onDocEnd(s);
    };
    c.OnLocationChange = [this](TObject* s) {
        // The target is stored twice: in the exchange that was redirected, and in followedUrl_,
        // from which OpenIfNeeded takes the URL of the exchange that follows.
        if (!exchanges_.empty()) {
            exchanges_.back().redirectTo = client_->Location();
            followedUrl_ = client_->Location();
            Emit("* Redirected to " + client_->Location());
        }
        if (saved_.onLocationChange) saved_.onLocationChange(s);
    };
    c.OnHttp2Frame = [this](TObject* s, bool sent, const THttp2FrameInfo& f) {
        Http2Frame(sent, f);
        if (saved_.onHttp2Frame) saved_.onHttp2Frame(s, sent, f);
    };
    c.OnRequestDone = [this](TObject* s, THttpRequest rq, std::uint16_t e) {
        // Closes the last exchange before the application hears of the end, so its handler can
        // already read phases and totals.
        RequestDone(e);
        if (saved_.onRequestDone) saved_.onRequestDone(s, rq, e);
    };

    if (sslClient_) {
        TSslHttpCli& t = *sslClient_;
        saved_.onSslVerifyPeer = t.OnSslVerifyPeer;
        saved_.onSslCliGetSession = t.OnSslCliGetSession;
        saved_.onSslHandshakeDone = t.OnSslHandshakeDone;
        t.OnSslVerifyPeer = [this](TObject* s, int& ok, TX509Base* cert) {
            // The report only looks at the result here: ok goes on to the application's handler as
            // it came.
            VerifyPeer(cert);
            if (saved_.onSslVerifyPeer) saved_.onSslVerifyPeer(s, ok, cert);
        };
        // Asked for a session to resume just before the first handshake message: the
        // handshake's start.
        t.OnSslCliGetSession = [this](TObject* s, SSL_SESSION*& session, bool& freeSession) {
            TlsStarts();
            if (saved_.onSslCliGetSession) saved_.onSslCliGetSession(s, session, freeSession);
        };
        t.OnSslHandshakeDone = [this](TObject* s, std::uint16_t e, TX509Base* peer, bool& disconnect) {
            TlsDone(e, peer);
            if (saved_.onSslHandshakeDone) saved_.onSslHandshakeDone(s, e, peer, disconnect);
        };
    }
}

// Puts the saved handlers back and closes an exchange still open. Does nothing when not attached,
// so it may be called repeatedly. The client is used here and so must still exist.
void TRequestReport::Detach() {
    if (!client_) return;
    THttpCli& c = *client_;
    c.OnStateChange = std::move(saved_.onStateChange);
    c.OnSessionConnected = std::move(saved_.onSessionConnected);
    c.OnRequestHeaderBegin = std::move(saved_.onRequestHeaderBegin);
    c.OnRequestHeaderEnd = std::move(saved_.onRequestHeaderEnd);
    c.OnSendBegin = std::move(saved_.onSendBegin);
    c.OnSendEnd = std::move(saved_.onSendEnd);
    c.OnHeaderBegin = std::move(saved_.onHeaderBegin);
    c.OnHeaderEnd = std::move(saved_.onHeaderEnd);
    c.OnDocBegin = std::move(saved_.onDocBegin);
    c.OnDocEnd = std::move(saved_.onDocEnd);
    c.OnLocationChange = std::move(saved_.onLocationChange);
    c.OnBeforeHeaderSend = std::move(saved_.onBeforeHeaderSend);
    c.OnSendData = std::move(saved_.onSendData);
    c.OnDocData = std::move(saved_.onDocData);
    c.OnRequestDone = std::move(saved_.onRequestDone);
    c.OnSocksConnected = std::move(saved_.onSocksConnected);
    c.OnHttp2Frame = std::move(saved_.onHttp2Frame);
    if (sslClient_) {
        sslClient_->OnSslVerifyPeer = std::move(saved_.onSslVerifyPeer);
        sslClient_->OnSslCliGetSession = std::move(saved_.onSslCliGetSession);
        sslClient_->OnSslHandshakeDone = std::move(saved_.onSslHandshakeDone);
    }
    // A moved-from std::function has an unspecified content, so the saved set is replaced by an
    // empty one.
    saved_ = TSaved{};
    // Must run before client_ is set to null: Finish asks the client for the final HTTP/2 counts.
    Finish();
    client_ = nullptr;
    sslClient_ = nullptr;
}

// Unlike ClearExchanges, this also forgets the connection (its TLS details and SOCKS use) and a
// redirect being followed, so a reused connection would afterwards be reported without TLS
// details.
void TRequestReport::Clear() {
    exchanges_.clear();
    marks_.clear();
    origin_.reset();
    connectionTls_.reset();
    lastState_ = THttpState::httpReady;
    socksUsed_ = false;
    errorCode_ = 0;
    finalStatus_ = 0;
    reason_.clear();
    followedUrl_.clear();
}

// Drops the recorded exchanges and the result but keeps connectionTls_, socksUsed_ and
// followedUrl_: the connection may live on, and the next exchange on it still has to report its
// TLS details, for which no new handshake event comes.
void TRequestReport::ClearExchanges() {
    exchanges_.clear();
    marks_.clear();
    origin_.reset();
    lastState_ = THttpState::httpReady;
    errorCode_ = 0;
    finalStatus_ = 0;
    reason_.clear();
}

// ------------------------------------------------------------------ exchanges

std::int64_t TRequestReport::Us(Clock::time_point t) const {
    // Times count from the start of the first exchange recorded since the last clearing, so that
    // exchange starts at 0. Without an origin the result is 0.
    return origin_ ? std::chrono::duration_cast<std::chrono::microseconds>(t - *origin_).count() : 0;
}

void TRequestReport::Emit(const std::string& line) {
    if (OnLine) OnLine(line);
}

// Gives the exchange that events belong to. The last one is still current while it is unfinished
// and its response header has not begun; after that, the next event that calls this belongs to a
// new request, such as the answer to a 401, so the old one is closed and another opened. The
// reference points into exchanges_ and is invalid once another exchange is added.
TReportExchange& TRequestReport::OpenIfNeeded() {
    if (!marks_.empty() && !marks_.back().finished && !marks_.back().headerSeen) return exchanges_.back();
    Finish();
    const Clock::time_point now = Clock::now();
    if (!origin_) origin_ = now;
    TReportExchange ex;
    // Counts from 0, equal to the position in exchanges_; the printed texts add 1.
    ex.index = static_cast<int>(exchanges_.size());
    // Where this exchange goes: after a redirect the Location followed, not the URL first asked
    // for (the client's Location goes back to that URL when it answers a challenge).
    ex.url = !followedUrl_.empty() ? followedUrl_ : client_ ? client_->URL() : std::string();
    ex.reusedConnection = true; // until a look-up or a connect says otherwise
    ex.startUs = Us(now);
    // The calendar time in microseconds since the system clock's epoch, to place the exchange in
    // real time; durations are taken from Clock instead.
    ex.wallStartUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    TMarks m;
    m.start = now;
    // The two vectors must be extended together: the code elsewhere takes the back of both as a
    // pair.
    exchanges_.push_back(std::move(ex));
    marks_.push_back(m);
    return exchanges_.back();
}

// Turns the moments of the last exchange into phases and its total. The finished flag makes a
// second call harmless, which matters because OpenIfNeeded, RequestDone and Detach all call it.
void TRequestReport::Finish() {
    if (marks_.empty() || marks_.back().finished) return;
    TMarks& m = marks_.back();
    TReportExchange& ex = exchanges_.back();
    m.finished = true;
    // Read once more after HeaderEnd, because the stream's counts and a reset can still change
    // while the body arrives.
    if (client_ && ex.statusCode > 0) Http2State(ex);
    // Each phase runs from where the one before ended to its own closing moment; a moment
    // that came earlier (a request composed before the TLS handshake it waits for) makes an
    // empty phase, never a negative one. Whole microseconds throughout, so that the phases
    // add up to the total exactly.
    std::int64_t at = ex.startUs;
    // A moment never stamped adds no phase, and its time falls into the next one. Example in
    // microseconds: start 0, look-up 200, connect 1200, request composed 1300, TLS done 5000 gives
    // name_lookup 200, tcp_connect 1000, tls_handshake 3800 and request_sent 0, as max(5000, 1300)
    // leaves the position at 5000.
    auto add = [&](const char* name, const std::optional<Clock::time_point>& end) {
        if (!end) return;
        const std::int64_t stop = std::max(at, Us(*end));
        ex.phases.push_back({name, at, stop - at});
        at = stop;
    };
    // The order of these calls is the order of the stages on the wire; since each phase starts
    // where the previous one stopped, swapping two would assign time to the wrong one.
    add("name_lookup", m.dnsEnd);
    add("tcp_connect", m.tcpEnd);
    add("socks", m.socksEnd);
    add("proxy_connect", m.connectEnd);
    add("tls_handshake", m.tlsEnd);
    add("request_sent", m.requestEnd);
    add("waiting", m.firstByte);
    add("transfer", m.last);
    // Ends with the last stamped moment, not with the call of Finish, so idle time before the next
    // request is not counted.
    ex.totalUs = at - ex.startUs;
    // An exchange without a response status, such as a failed connection, gets its phases but no
    // summary line.
    if (ex.statusCode > 0) {
        std::string line = "* Exchange " + std::to_string(ex.index + 1) + ": " + std::to_string(ex.wireBytes) +
                           " body bytes";
        if (!ex.contentCoding.empty()) line += " (" + std::to_string(ex.decodedBytes) + " decoded)";
        Emit(line + " in " + Millis(ex.totalUs));
    }
}

// ------------------------------------------------------------------ events

void TRequestReport::StateChanged() {
    const THttpState state = client_->State();
    // The event may come again with the state unchanged; without this check a look-up could be
    // recorded and printed twice.
    if (state == lastState_) return;
    lastState_ = state;
    if (state == THttpState::httpDnsLookup) {
        // A new connection: whatever was open before is gone.
        TReportExchange& ex = OpenIfNeeded();
        ex.reusedConnection = false;
        // The TLS details belong to the previous connection; left in place, they could be shown
        // for an exchange on another one.
        connectionTls_.reset();
        // The reason is compared with the one last shown, so that a further look-up with the same
        // reason does not repeat the line.
        if (!client_->RetryReason().empty() && client_->RetryReason() != retryReasonShown_) {
            retryReasonShown_ = client_->RetryReason();
            ex.retryReason = retryReasonShown_;
            Emit("* Request again on a new connection: " + ex.retryReason);
        }
        socksUsed_ = false;
    } else if (state == THttpState::httpDnsLookupDone) {
        TReportExchange& ex = OpenIfNeeded();
        marks_.back().dnsEnd = Clock::now();
        // The client's route, not the socket: --resolve addresses were never looked up.
        const THttpConnectRoute& route = client_->HttpConnection().Route();
        ex.reusedConnection = false;
        ex.lookupName = route.connectHost;
        ex.addresses = route.addresses;
        // Provisional: the first address is the one to be tried, and SessionConnected replaces it
        // with the address that really connected.
        ex.addressUsed = route.addresses.empty() ? std::string() : route.addresses.front();
        ex.lookupSource = LookupSourceName(route.source);
        ex.viaSocks = !client_->SocksServer().empty();
        Emit("* " + ex.lookupName + " resolved to " + Join(ex.addresses, ", ") + "; using " + ex.addressUsed);
        // An address or host that did not come from an ordinary look-up is explained in an extra
        // line, so the trace shows why the connection goes elsewhere.
        if (route.connectTo)
            Emit("* Name lookup: " + route.host + " port " + route.port + " -> " + route.connectHost +
                 " port " + route.connectPort + " (from --connect-to)");
        if (route.source == THttpLookupSource::ResolveOption)
            Emit("* Name lookup: " + route.connectHost + " -> " + Join(ex.addresses, ", ") +
                 " (from --resolve)");
    }
}

// Ends the tcp_connect phase at the SOCKS server. The negotiation that follows becomes the socks
// phase, closed in SessionConnected, which tells the two cases apart by socksUsed_.
void TRequestReport::SocksConnected() {
    TReportExchange& ex = OpenIfNeeded();
    marks_.back().tcpEnd = Clock::now();
    ex.viaSocks = true;
    socksUsed_ = true;
    Emit("* Connected to the SOCKS server " + client_->SocksServer() + " port " + client_->SocksPort());
}

void TRequestReport::SessionConnected() {
    TReportExchange& ex = OpenIfNeeded();
    TMarks& m = marks_.back();
    const TWSocket* sock = client_->CtrlSocket();
    ex.port = sock->Port();
    // Still true only if no look-up was seen for this exchange, so the connection was already
    // open. No handshake will follow to fill in the TLS details; they are copied from the
    // connection's, and no connect moment is stamped.
    if (ex.reusedConnection) {
        ex.tls = connectionTls_;
        Emit("* Reusing the connection to " + sock->Addr() + " port " + sock->Port());
        return;
    }
    // The client marks itself connected before it tells of a connection that worked.
    const bool ok = client_->HttpConnection().connected;
    const std::string where = sock->Addr() + " port " + sock->Port();
    // Of several addresses, the one that connected (the first may have refused).
    if (ok && !socksUsed_ && !sock->Addr().empty()) ex.addressUsed = sock->Addr();
    // With SOCKS tcpEnd is already set, so only the end of the negotiation is stamped. A failure
    // is stamped as well, which keeps the time it took in the report.
    if (socksUsed_) {
        m.socksEnd = Clock::now();
        Emit("* SOCKS " + client_->SocksLevel() + (ok ? " tunnel open to " + where : " negotiation failed"));
    } else {
        m.tcpEnd = Clock::now();
        Emit(ok ? "* Connected to " + where : "* Connection to " + where + " failed");
    }
}

// Records the header lines as they are sent and prints them. What is stored or printed has gone
// through MaskCredentials; the unmasked lines serve for the size and for finding the
// authentication scheme.
void TRequestReport::BeforeHeaderSend(const std::string& method, const std::vector<std::string>& lines) {
    TReportExchange& ex = OpenIfNeeded();
    std::vector<std::string> masked;
    masked.reserve(lines.size());
    for (const std::string& l : lines)
        masked.push_back(MaskCredentials(l));
    // Counts the line ends too: "GET / HTTP/1.1" (14) and "Host: example.org" (17) give 2 + 16 +
    // 19 = 37 bytes.
    std::int64_t bytes = 2; // the empty line
    for (const std::string& l : lines)
        bytes += static_cast<std::int64_t>(l.size()) + 2;
    // The CONNECT to the proxy is kept apart so that it does not pass for the request itself. The
    // flag also tells TlsStarts to close the proxy_connect phase.
    if (method == "CONNECT") {
        ex.viaProxyConnect = true;
        ex.proxyConnectLines = masked;
    } else {
        ex.method = method;
        ex.requestLines = masked;
        ex.requestHeaderBytes = bytes;
        // The answer to the challenge of the exchange before.
        if (exchanges_.size() >= 2) {
            // Whether a challenge was answered shows only in the next request, so the earlier
            // exchange is completed from here. A 401 is matched with Authorization, a 407 with
            // Proxy-Authorization.
            TReportExchange& before = exchanges_[exchanges_.size() - 2];
            if (!before.challenge.empty())
                for (const std::string& l : lines) {
                    const std::string name = LowerHeaderName(l);
                    if ((before.statusCode == 401 && name == "authorization") ||
                        (before.statusCode == 407 && name == "proxy-authorization")) {
                        const std::string value = HeaderValue(l);
                        // Only the scheme is kept, up to the first space: "Basic abc" is stored as
                        // "Basic".
                        before.challengeAnsweredWith = value.substr(0, value.find(' '));
                    }
                }
        }
    }
    for (const std::string& l : masked)
        Emit("> " + l);
    Emit(">");
    if (method != "CONNECT")
        for (const std::string& l : client_->Http2DroppedLines())
            Emit("* Not sent over HTTP/2 (a field of the connection): " + MaskCredentials(l));
}

// Called after the header and again after the body; the later call overwrites the earlier, so the
// phase ends when the whole request is out.
void TRequestReport::RequestHeaderEnd() {
    if (marks_.empty()) return;
    marks_.back().requestEnd = Clock::now();
}

void TRequestReport::TlsStarts() {
    TReportExchange& ex = OpenIfNeeded();
    TMarks& m = marks_.back();
    // Forgets a verification failure of an earlier handshake; -1 means none seen yet, and
    // VerifyPeer records only in that state.
    pendingVerifyDepth_ = -1;
    pendingVerifyResult_ = 0;
    // Inside a proxy tunnel the handshake begins when the proxy's answer opened it.
    if (ex.viaProxyConnect) m.connectEnd = Clock::now();
    const TWSocket& socket = *client_->CtrlSocket();
    Emit("* TLS handshake with " + socket.SslExpectedHost());
    // Said before the handshake's outcome: a server that refuses a handshake without a name (or
    // with another one) is seen for what it is.
    const std::string& name = socket.SslServerName();
    Emit("* TLS server name: " +
         (!name.empty() ? name
          : !socket.SslExpectedHost().empty() && WSocketTlsServerName(socket.SslExpectedHost()).empty()
              ? std::string("none (IP address)")
              : std::string("none")));
    const std::vector<std::string>& offered = socket.SslAlpnProtocols();
    if (!offered.empty()) {
        std::string list;
        for (const std::string& protocol : offered)
            list += (list.empty() ? "" : ", ") + protocol;
        Emit("* ALPN: offered " + list);
    }
}

// Keeps the first failure of a handshake. The callback can come several times, for different
// certificates of the chain, and a later call must not replace the depth at which the trouble was
// first found.
void TRequestReport::VerifyPeer(TX509Base* cert) {
    if (!cert || pendingVerifyDepth_ >= 0) return;
    if (cert->VerifyResult() != X509_V_OK) {
        pendingVerifyDepth_ = cert->VerifyDepth();
        pendingVerifyResult_ = cert->VerifyResult();
    }
}

// Copies the negotiated values out of the live SSL object, so it has to run while the connection
// still has one; without one, tls keeps its defaults. After a failed handshake many values are
// missing, hence the checks before each name is used.
void TRequestReport::CaptureTls(TReportTls& tls) {
    const SSL* ssl = client_->CtrlSocket()->Ssl();
    if (!ssl) return;
    tls.version = SSL_get_version(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) tls.cipher = SSL_CIPHER_get_name(c);
    const int group = SSL_get_negotiated_group(const_cast<SSL*>(ssl));
    if (group != 0 && group != NID_undef) {
        const char* name = SSL_group_to_name(const_cast<SSL*>(ssl), group);
        // For a group OpenSSL has no NID for, it returns the group's number combined with a marker
        // bit; the bit is removed before this last attempt at a name.
        if (!name) name = OBJ_nid2sn(group & ~TLSEXT_nid_unknown);
        tls.group = name ? name : "";
    }
    // Shared by the two queries below; each uses it only when its own call reports success.
    int nid = NID_undef;
    if (SSL_get_peer_signature_type_nid(ssl, &nid) == 1 && nid != NID_undef) tls.peerSignatureType = SignatureTypeName(nid);
    if (SSL_get_peer_signature_nid(const_cast<SSL*>(ssl), &nid) == 1 && nid != NID_undef)
        tls.peerSignatureDigest = OBJ_nid2sn(nid);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) tls.sni = sni;
    tls.alpnOffered = client_->CtrlSocket()->SslAlpnProtocols();
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    // The protocol name belongs to the SSL object and has no terminating NUL, so it is copied by
    // length.
    if (alpn && alpnLen) tls.alpnChosen.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    tls.resumed = SSL_session_reused(const_cast<SSL*>(ssl)) == 1;
    tls.clientCertRequested = client_->CtrlSocket()->SslClientCertRequested();
    tls.clientCertSent = client_->CtrlSocket()->SslClientCertSent();
    if (X509* own = SSL_get_certificate(ssl))
        tls.clientCertSubject = DescribeCertificate(own, std::time(nullptr)).subject;
    // Tells whether verification was demanded, which is separate from its result; TlsDone words
    // its message from both.
    tls.verifyChecked = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
    // The library checks the chain even when told not to insist: the result says what it found.
    tls.verifyResult = static_cast<int>(SSL_get_verify_result(ssl));
    tls.verifyReason = X509_verify_cert_error_string(tls.verifyResult);
    // The depth comes from the failure VerifyPeer kept; -1 when the chain passed or when no
    // callback reported one.
    tls.verifyDepth = tls.verifyResult == X509_V_OK ? -1 : pendingVerifyDepth_;
    tls.chain = DescribePeerChain(ssl, std::time(nullptr));
}

// Stamps the end and captures the details even when the handshake failed, so that the time spent
// and whatever was negotiated up to then still appear.
void TRequestReport::TlsDone(std::uint16_t errCode, TX509Base*) {
    TReportExchange& ex = OpenIfNeeded();
    marks_.back().tlsEnd = Clock::now();
    TReportTls tls;
    CaptureTls(tls);
    if (errCode != 0) {
        Emit("* TLS handshake failed" + (tls.verifyResult != X509_V_OK ? ": " + tls.verifyReason : std::string()));
    } else {
        std::string line = "* TLS: " + tls.version + ", cipher " + tls.cipher;
        if (!tls.group.empty()) line += ", group " + tls.group;
        if (!tls.peerSignatureType.empty())
            line += ", server signature " + tls.peerSignatureType +
                    (tls.peerSignatureDigest.empty() ? "" : "+" + tls.peerSignatureDigest);
        Emit(line);
        Emit("* SNI " + (tls.sni.empty() ? std::string("none") : tls.sni) + ", ALPN " +
             (tls.alpnChosen.empty() ? std::string("none") : tls.alpnChosen) + ", session " +
             (tls.resumed ? "resumed" : "new"));
        // What became of the offer said as the handshake starts.
        if (!tls.alpnChosen.empty())
            Emit("* ALPN: server accepted " + tls.alpnChosen);
        else if (!tls.alpnOffered.empty())
            Emit("* ALPN: server did not agree on a protocol");
    }
    // Silent when the server asked for no certificate and the client has none; a certificate held
    // but not asked for is mentioned, since that explains why it was not sent.
    if (tls.clientCertRequested)
        Emit("* Client certificate: requested by the server, " +
             (tls.clientCertSent ? "sent " + tls.clientCertSubject : std::string("none given")));
    else if (!tls.clientCertSubject.empty())
        Emit("* Client certificate: not requested by the server, " + tls.clientCertSubject + " not sent");
    for (std::size_t i = 0; i < tls.chain.size(); ++i)
        for (const std::string& line : CertSummaryLines(tls.chain[i]))
            Emit("* Certificate " + std::to_string(i) + ": " + line);
    // A handshake that failed before the server's certificate came verified nothing: the
    // library's result is then only its initial "ok".
    if (errCode != 0 && tls.chain.empty() && tls.verifyResult == X509_V_OK) {
        tls.verifyReason = "not done";
        Emit("* Verification: not done (the handshake failed before the server's certificate)");
    }
    else if (!tls.verifyChecked)
        Emit("* Verification: not checked (the chain " +
             (tls.verifyResult == X509_V_OK ? std::string("would pass") : "would fail: " + tls.verifyReason) + ")");
    else if (tls.verifyResult == X509_V_OK)
        Emit("* Verification: ok");
    else
        Emit("* Verification failed at depth " + std::to_string(tls.verifyDepth) + ": " + tls.verifyReason);
    // Copied before the move on the next line empties tls; exchanges reusing this connection take
    // their details from here.
    connectionTls_ = tls;
    ex.tls = std::move(tls);
}

// Ends the waiting phase. Setting headerSeen makes the next call of OpenIfNeeded start a new
// exchange, while body events still go to this one because they use the last element directly.
void TRequestReport::HeaderBegin() {
    OpenIfNeeded();
    marks_.back().firstByte = Clock::now();
    marks_.back().headerSeen = true;
}

void TRequestReport::HeaderEnd() {
    if (marks_.empty()) return;
    TMarks& m = marks_.back();
    TReportExchange& ex = exchanges_.back();
    // Provisional end of the transfer, which stands for a response without a body; DocEnd moves it
    // on.
    m.last = Clock::now();
    // Likewise a first base for the body count, replaced when the body begins.
    m.rcvdBase = client_->RcvdCount();
    const THttpResponseHead& head = client_->ResponseHead();
    const std::vector<std::string>& lines = head.lines;
    ex.statusCode = head.status;
    // Emptied first, so that a second header for the same exchange replaces the lines instead of
    // adding to them.
    ex.responseLines.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0)
            ex.statusLine = lines[i];
        else
            ex.responseLines.push_back(lines[i]);
        Emit("< " + lines[i]);
    }
    Emit("<");
    ex.contentCoding = head.contentEncoding;
    // Stored before Http2State, which relies on the exchange's own protocol once it is known.
    ex.protocol = client_->ExchangeProtocol();
    Http2State(ex);
    if (ex.statusCode == 401 || ex.statusCode == 407) {
        // A server may offer several schemes in separate fields. They are joined with "; " because
        // a single value can itself contain commas.
        const char* wanted = ex.statusCode == 401 ? "www-authenticate" : "proxy-authenticate";
        std::vector<std::string> offers;
        for (std::size_t i = 1; i < lines.size(); ++i)
            if (LowerHeaderName(lines[i]) == wanted) offers.push_back(HeaderValue(lines[i]));
        ex.challenge = Join(offers, "; ");
    }
}

// Counts the body data as handed to the application; the bytes received are taken from the
// client's counter in DocEnd, so a compressed response shows two different sizes.
void TRequestReport::DocData(std::int64_t len) {
    if (exchanges_.empty()) return;
    exchanges_.back().decodedBytes += len;
}

void TRequestReport::DocEnd() {
    if (marks_.empty() || marks_.back().finished) return;
    TMarks& m = marks_.back();
    m.last = Clock::now();
    const std::int64_t count = client_->RcvdCount();
    TReportExchange& ex = exchanges_.back();
    // Normally the difference to the base: 1300 received with base 300 gives 1000. If the counter
    // is below the base it has started again, and its value is taken as it is.
    ex.wireBytes = count >= m.rcvdBase ? count - m.rcvdBase : count;
    if (ex.streamId > 0)
        Emit("* HTTP/2 stream " + std::to_string(ex.streamId) + ": " + std::to_string(ex.dataFrames) +
             " DATA frames, " + std::to_string(ex.wireBytes) + " bytes");
}

void TRequestReport::Http2State(TReportExchange& ex) {
    // The exchange's own protocol, once its head came: after a failure its connection is gone and
    // the client's exchange is HTTP/1's until the next connection chooses, while the HTTP/2 one
    // is kept (Http2Exchange) with the stream's reset and the connection's last counts.
    const std::string protocol = ex.protocol.empty() ? client_->ExchangeProtocol() : ex.protocol;
    const THttp2Exchange* h2 = protocol == "HTTP/2" ? client_->Http2Exchange() : nullptr;
    // Over HTTP/1, or with no HTTP/2 exchange at hand, the values read earlier stay as they are.
    if (!h2) return;
    ex.streamId = h2->Stream();
    ex.resetReceived = h2->ResetReceived();
    ex.resetCode = h2->ResetCode();
    ex.http2 = h2->Counts();
}

void TRequestReport::Http2Frame(bool sent, const THttp2FrameInfo& f) {
    if (exchanges_.empty()) return;
    TReportExchange& ex = exchanges_.back();
    // DATA frames are only counted, not printed, as a large body would flood the trace; just the
    // received ones count, for the line DocEnd prints.
    if (f.type == Http2FrameData) {
        if (!sent) ++ex.dataFrames;
        return;
    }
    // The header frames carry what the "<" and ">" lines already show, so they get no line of
    // their own.
    if (f.type == Http2FrameHeaders || f.type == Http2FrameContinuation || f.type == Http2FramePriority)
        return;
    Emit(std::string("* HTTP/2 ") + (sent ? "sent " : "received ") + Http2FrameTypeName(f.type) + " (stream " +
         std::to_string(f.stream) + ", " + std::to_string(f.length) + " bytes" +
         (f.flags ? ", " + Http2FlagsText(f.type, f.flags) : std::string()) + ")");
}

// Sets the outcome of the whole request, which may span several exchanges, and closes the last of
// them. The followed URL is dropped so that the next request starts from the client's own URL
// again.
void TRequestReport::RequestDone(std::uint16_t errCode) {
    followedUrl_.clear();
    errorCode_ = errCode;
    finalStatus_ = client_->StatusCode();
    reason_ = client_->ReasonPhrase();
    // Only when no later moment was stamped, as after a failure before the response header: the
    // time up to the error then shows up as transfer instead of being lost.
    if (!marks_.empty() && !marks_.back().finished && !marks_.back().last) marks_.back().last = Clock::now();
    Finish();
}

// ------------------------------------------------------------------ output

std::string TRequestReport::TimingText(int width) const {
    if (width < 10) width = 10;
    // Starts at 1 so that the divisions below are defined even if no exchange took any time. One
    // scale serves the whole report, which makes bars comparable between exchanges.
    std::int64_t longest = 1;
    for (const TReportExchange& ex : exchanges_)
        longest = std::max(longest, ex.totalUs);
    std::string text;
    for (const TReportExchange& ex : exchanges_) {
        text += "Exchange " + std::to_string(ex.index + 1) + ": " + ex.method + " " + ex.url;
        if (ex.statusCode) text += " -> " + std::to_string(ex.statusCode);
        // The protocol the exchange spoke, known once its answer began; over HTTP/2 its stream.
        if (!ex.protocol.empty()) text += " over " + ex.protocol;
        if (ex.protocol == "HTTP/2" && ex.streamId > 0)
            text += " (stream " + std::to_string(ex.streamId) + ")";
        if (ex.reusedConnection) text += " (reused connection)";
        text += "\n";
        for (const TReportPhase& p : ex.phases) {
            // The bar's offset is measured from the start of its own exchange. With width 40 and a
            // longest exchange of 8000 us, a phase starting at 2000 and lasting 1000 gets 10
            // spaces and 5 marks.
            const int from = static_cast<int>(static_cast<double>(p.startUs - ex.startUs) * width / longest);
            int len = static_cast<int>(static_cast<double>(p.durationUs) * width / longest);
            // A phase too short for a full column still shows one mark; only an empty phase has
            // none.
            if (len == 0 && p.durationUs > 0) len = 1;
            const int lead = std::min(from, width);
            // One column beyond the width is allowed, so that a short phase at the very end, with
            // a lead equal to the width, still has room for its mark.
            const int bar = std::min(len, width + 1 - lead);
            char row[128];
            std::snprintf(row, sizeof row, "  %-14s %12s  ", p.name.c_str(), Millis(p.durationUs).c_str());
            // The bar is appended as a string outside row, so a large width cannot cut it off at
            // the buffer's size.
            text += row + std::string(static_cast<std::size_t>(lead), ' ') +
                    std::string(static_cast<std::size_t>(std::max(bar, 0)), '#') + "\n";
        }
        char total[128];
        std::snprintf(total, sizeof total, "  %-14s %12s\n", "total", Millis(ex.totalUs).c_str());
        text += total;
    }
    return text;
}

} // namespace lp
