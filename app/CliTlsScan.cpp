/*
 * Finds out which TLS versions and application protocols a server takes by making one real
 * connection for each question. RunTlsScan tries the versions from oldest to newest, then uses the
 * newest accepted one for a handshake that checks the certificate and for one handshake per ALPN
 * protocol. Handshake does each connection and pumps the event loop until it has an answer, the
 * time is up or stop returns true. The findings gather in one TTlsScanResult, which TlsScanText
 * and TlsScanJson turn into output and TlsScanMain writes out.
 */
#include "app/CliTlsScan.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "http/HttpReport.h"
#include "http/IcsUrl.h"
#include "platform/Application.h"
#include "socket/IcsWSocketUtils.h"
#include "socket/TSslWSocket.h"

namespace lp {

namespace {

using Clock = std::chrono::steady_clock;

// One connection and handshake; the socket's events are pumped here until it is over.
struct THandshake {
    // Ends the pumping loop in Handshake, whatever the outcome; ok tells success from failure. The
    // first outcome recorded stands.
    bool done = false;
    bool ok = false;
    std::string cipher;
    std::string reason;
    // Counted from the TCP connection to the end of the handshake, so name lookup and connecting
    // are left out. Stays 0 when no handshake came to its end.
    double ms = 0;
    std::vector<TCertInfo> chain;
    std::string alpn;                   // the protocol the server chose
    bool noApplicationProtocol = false; // the server's alert refused every protocol offered
};

// Whether the failure the socket recorded is the server's no_application_protocol alert.
bool NoApplicationProtocolAlert(const TSslWSocket& sock) {
    // The error kept from the handshake comes first; the socket's last SSL error is used only when
    // that is 0.
    const unsigned long code = sock.SslHandshakeErr() != 0 ? sock.SslHandshakeErr() : sock.LastSslErrorCode();
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL;
}

THandshake Handshake(const TTlsScanResult& target, TSslContext& context, std::uint32_t timeoutSeconds,
                     bool wantChain, const std::function<bool()>& stop,
                     const std::vector<std::string>& alpn = {}) {
    // Filled by the socket's event handlers, which run inside ProcessMessages below. Failures come
    // back as a reason in it: an Exception from connecting is caught here and does not reach the
    // scan.
    THandshake h;
    TSslWSocket sock;
    sock.SetSslContext(&context);
    sock.SetSslAlpnProtocols(alpn);
    sock.SetSslExpectedHost(target.host);
    // The server name as the client sends it: a server with several names answers for this one.
    sock.SetSslServerName(WSocketTlsServerName(target.host));
    Clock::time_point connected{};
    bool closed = false;
    sock.OnSessionConnected = [&](TObject*, std::uint16_t err) {
        // The handshake follows the connection, so the clock starts here. After a failed
        // connection no handshake will come, and done must be set at once or the loop would run
        // until the timeout.
        connected = Clock::now();
        if (err != 0) {
            h.reason = "cannot connect: " + WSocketErrorDesc(err);
            h.done = true;
        }
    };
    sock.OnSslHandshakeDone = [&](TObject*, std::uint16_t err, TX509Base*, bool&) {
        h.ms = std::chrono::duration<double, std::milli>(Clock::now() - connected).count();
        h.ok = err == 0;
        if (h.ok) {
            h.cipher = sock.SslCipher();
            h.alpn = sock.SslAlpnProtocol();
            // Read while the connection is still open, as the SSL object belongs to the socket and
            // is not there once Handshake returns.
            if (wantChain) h.chain = DescribePeerChain(sock.Ssl(), std::time(nullptr));
        } else {
            h.reason = sock.SslHandshakeFailReason();
            if (h.reason.empty()) h.reason = sock.SslHandshakeRespMsg();
            h.noApplicationProtocol = NoApplicationProtocolAlert(sock);
        }
        h.done = true;
    };
    sock.OnSessionClosed = [&](TObject*, std::uint16_t err) {
        // Noted even after an outcome is known, so that Abort is not called on a closed socket.
        // The rest is for a close before the handshake was done, which counts as a failure: the
        // TLS reason is preferred, then the socket error, then the plain sentence.
        closed = true;
        if (!h.done) {
            h.reason = !sock.SslHandshakeFailReason().empty() ? sock.SslHandshakeFailReason()
                       : err != 0                             ? WSocketErrorDesc(err)
                                                              : "the server closed the connection";
            h.noApplicationProtocol = NoApplicationProtocolAlert(sock);
            h.done = true;
        }
    };
    try {
        sock.SetAddr(target.host);
        sock.SetPort(target.port);
        sock.SetSslEnable(true);
        sock.Connect();
    } catch (Exception& e) {
        h.reason = e.Message();
        if (!sock.SslHandshakeFailReason().empty()) h.reason += ": " + sock.SslHandshakeFailReason();
        return h;
    }
    // The deadline covers connecting and handshake together. The steady clock keeps it right when
    // the system time is changed.
    const auto end = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!h.done && Clock::now() < end && !(stop && stop())) {
        // As the application waits: in the window, its own events (Cancel) go on meanwhile.
        Application().WaitForInput(50);
        // Runs the handlers above. The wait before it is short, so stop and the deadline are
        // looked at again even when the server sends nothing.
        Application().ProcessMessages();
    }
    // Left without an outcome by stop or the deadline. Setting done before Abort matters, because
    // OnSessionClosed would otherwise replace this reason with its own.
    if (!h.done) {
        h.reason = stop && stop() ? "cancelled" : "no answer within " + std::to_string(timeoutSeconds) + " s";
        h.done = true; // what the abort reports changes nothing
    }
    if (!closed) sock.Abort();
    return h;
}

// One version to try: its name in the report, the method that limits a context to it, and the
// option by which the user excludes it.
struct TScanVersion {
    const char* name;
    TSslVersionMethod method;
    TSslOption excludedBy;
};

// The order from oldest to newest is relied on: RunTlsScan lets each accepted version replace the
// one before, so the last one accepted is the newest.
constexpr TScanVersion ScanVersions[] = {
    {"SSL 3", TSslVersionMethod::sslV3, TSslOption::sslOpt_NO_SSLv3},
    {"TLS 1.0", TSslVersionMethod::sslTLS_V1, TSslOption::sslOpt_NO_TLSv1},
    {"TLS 1.1", TSslVersionMethod::sslTLS_V1_1, TSslOption::sslOpt_NO_TLSv1_1},
    {"TLS 1.2", TSslVersionMethod::sslTLS_V1_2, TSslOption::sslOpt_NO_TLSv1_2},
    {"TLS 1.3", TSslVersionMethod::sslTLS_V1_3, TSslOption::sslOpt_NO_TLSv1_3},
};

// The words for the JSON report; the text report words its answers itself in AlpnScanLine. The
// return after the switch serves a value outside the enumeration.
const char* AlpnAnswerName(TAlpnAnswer answer) {
    switch (answer) {
    case TAlpnAnswer::accepted:
        return "accepted";
    case TAlpnAnswer::notAccepted:
        return "not accepted";
    case TAlpnAnswer::refused:
        return "refused";
    case TAlpnAnswer::failed:
        return "failed";
    }
    return "failed";
}

// Longer text is neither cut nor given a space, so a column must be wider than its longest entry:
// "accepted" in a width of 10 gets two spaces.
std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

} // namespace

// Returns CliExitOk once some version was accepted and the scan ran to its end, even when the
// certificate check failed; that shows only in result.verified and result.verification. Host and
// port are set in result first, because Handshake takes its target from there.
int RunTlsScan(const TCliOptions& o, TTlsScanResult& result, const std::function<bool()>& stop) {
    std::string proto, user, pass, path;
    ParseURL(o.url, proto, user, pass, result.host, result.port, path);
    // A bracketed IPv6 address is needed without its brackets from here on: "[::1]" becomes "::1".
    if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']')
        result.host = result.host.substr(1, result.host.size() - 2);
    if (result.port.empty()) result.port = "443";
    // A timeout of 0 would put the deadline at the start and end each handshake before it began,
    // so it becomes 4294967 seconds, about 49 days.
    const std::uint32_t timeout = o.timeout == 0 ? 4294967u : o.timeout;

    bool accepted = false;
    // Only a starting value: it is not used unless a version is accepted, and then it has been
    // replaced.
    TSslVersionMethod best = TSslVersionMethod::sslBestVer;
    std::string bestName;
    for (const TScanVersion& v : ScanVersions) {
        if (stop && stop()) {
            result.stopped = true;
            return CliExitFailed;
        }
        TTlsScanRow row;
        row.version = v.name;
        if (o.sslOptions.Contains(v.excludedBy)) {
            row.available = false;
            row.reason = "not tried (excluded)";
            result.rows.push_back(row);
            continue;
        }
        TSslContext context;
        // A certificate that fails its check would otherwise look like a refused version. The
        // check has its own handshake after the loop.
        context.SetSslVerifyPeer(false);
        try {
            context.SetSslVersionMethod(v.method);
            // Done here rather than left to the connection, so that a version the TLS library
            // cannot offer is told apart from one the server refuses.
            context.InitContext();
        } catch (Exception&) {
            row.available = false;
            row.reason = "not available in this build";
            result.rows.push_back(row);
            continue;
        }
        THandshake h = Handshake(result, context, timeout, true, stop);
        // The interrupted version gets no row, since its reason would read as the server's answer.
        // Rows already finished stay in the result.
        if (stop && stop()) {
            result.stopped = true;
            return CliExitFailed;
        }
        row.accepted = h.ok;
        row.cipher = h.cipher;
        row.reason = h.reason;
        row.handshakeMs = h.ms;
        if (h.ok) {
            result.chain = std::move(h.chain); // the newest accepted version's
            // With TLS 1.2 and 1.3 both accepted, best ends as TLS 1.3 and the chain is the one
            // sent in that handshake.
            best = v.method;
            bestName = v.name;
            accepted = true;
        }
        result.rows.push_back(row);
    }
    // Without an accepted version there is nothing to check a certificate or offer protocols with,
    // so verification and alpn stay as they were.
    if (!accepted) return CliExitFailed;

    if (o.insecure) {
        result.verification = "not checked (--insecure)";
    } else {
        // Once, with the newest version the server took, checked as a request would be.
        TSslContext context;
        // Peer verification is not switched off on this context, unlike in the other handshakes,
        // so a bad certificate makes the handshake fail and its reason becomes the result.
        context.SetSslVersionMethod(best);
        if (!o.caFile.empty()) context.SetSslCAFile(o.caFile);
        THandshake h = Handshake(result, context, timeout, false, stop);
        result.verified = h.ok;
        result.verification = h.ok ? "ok" : h.reason;
    }

    // Which application protocols the server takes: each offered alone, so that a server that
    // prefers one does not hide whether it takes the other.
    for (const std::string& protocol : AlpnScanProtocols()) {
        TSslContext context;
        context.SetSslVerifyPeer(false);
        context.SetSslVersionMethod(best);
        THandshake h = Handshake(result, context, timeout, false, stop, {protocol});
        if (stop && stop()) {
            // Half a list would read as the server's answer: none is shown.
            result.alpn.clear();
            result.stopped = true;
            return CliExitFailed;
        }
        result.alpnVersion = bestName;
        TTlsScanAlpn a;
        a.protocol = protocol;
        // A finished handshake is not enough: the server must have named the very protocol
        // offered. One that ignores ALPN also finishes, with no protocol chosen, and counts as not
        // accepted.
        if (h.ok && h.alpn == protocol) {
            a.answer = TAlpnAnswer::accepted;
        } else if (h.ok) {
            a.answer = TAlpnAnswer::notAccepted;
        } else {
            // The alert is a clear no to the protocol; a timeout or a reset says nothing about it,
            // so the two are kept apart.
            a.answer = h.noApplicationProtocol ? TAlpnAnswer::refused : TAlpnAnswer::failed;
            a.reason = h.reason;
        }
        result.alpn.push_back(a);
    }
    return CliExitOk;
}

std::string AlpnScanLine(const TTlsScanResult& r) {
    // Needed before all_of, which is true for an empty list and would report a server without ALPN
    // when none was tried.
    if (r.alpn.empty()) return {};
    const bool noneAgreed = std::all_of(r.alpn.begin(), r.alpn.end(), [](const TTlsScanAlpn& a) {
        return a.answer == TAlpnAnswer::notAccepted;
    });
    // Joins the names for the sentence: two give "a nor b", three give "a, b nor c".
    std::string offered;
    for (std::size_t i = 0; i < r.alpn.size(); ++i)
        offered += (i == 0 ? "" : i + 1 == r.alpn.size() ? " nor " : ", ") + r.alpn[i].protocol;
    const std::string how = "each offered alone, " + r.alpnVersion;
    // A server without ALPN answers every offer the same way: without a protocol.
    if (noneAgreed) return "ALPN: no ALPN (the server agreed on neither " + offered + "; " + how + ")";
    std::string line = "ALPN: ";
    for (std::size_t i = 0; i < r.alpn.size(); ++i) {
        const TTlsScanAlpn& a = r.alpn[i];
        if (i > 0) line += ", ";
        line += a.protocol;
        switch (a.answer) {
        case TAlpnAnswer::accepted:
            line += " accepted";
            break;
        case TAlpnAnswer::notAccepted:
            line += " not accepted";
            break;
        case TAlpnAnswer::refused:
            line += " refused (no_application_protocol alert)";
            break;
        case TAlpnAnswer::failed:
            line += " not known (the handshake failed: " + a.reason + ")";
            break;
        }
    }
    return line + " (" + how + ")";
}

std::string TlsScanText(const TTlsScanResult& r) {
    std::string text = "TLS versions of " + r.host + " port " + r.port + "\n";
    text += Pad("version", 9) + Pad("result", 10) + Pad("handshake", 11) + "cipher or reason\n";
    for (const TTlsScanRow& row : r.rows) {
        char ms[32] = "";
        // A failed handshake shows its time too, if it got as far as being timed; 0 means it did
        // not, and the column stays blank.
        if (row.available && (row.accepted || row.handshakeMs > 0)) std::snprintf(ms, sizeof ms, "%.1f ms", row.handshakeMs);
        // "refused" stands for each failed try, a timeout included; the last column gives the
        // reason.
        const char* result = !row.available ? "-" : row.accepted ? "accepted" : "refused";
        text += Pad(row.version, 9) + Pad(result, 10) + Pad(ms, 11) + (row.accepted ? row.cipher : row.reason) + "\n";
    }
    if (!r.chain.empty()) {
        text += "\nCertificate chain as sent:\n";
        for (std::size_t i = 0; i < r.chain.size(); ++i) {
            // The number stands before the certificate's first line only; after that the prefix is
            // turned into as many blanks, so the lines stay aligned with two-digit numbers as
            // well.
            std::string at = " " + std::to_string(i) + " ";
            for (const std::string& line : CertSummaryLines(r.chain[i])) {
                text += at + line + "\n";
                at.assign(at.size(), ' ');
            }
        }
    }
    if (!r.verification.empty()) text += "Verification: " + r.verification + "\n";
    if (const std::string alpn = AlpnScanLine(r); !alpn.empty()) text += alpn + "\n";
    if (r.stopped) text += "The scan was cancelled.\n";
    return text;
}

std::string TlsScanJson(const TTlsScanResult& r) {
    nlohmann::json doc;
    doc["host"] = r.host;
    doc["port"] = r.port;
    nlohmann::json versions = nlohmann::json::array();
    for (const TTlsScanRow& row : r.rows) {
        nlohmann::json v;
        v["version"] = row.version;
        v["available"] = row.available;
        v["accepted"] = row.accepted;
        // A version has either a cipher or a reason, never both, and handshakeMs only if it was
        // tried, so a reader of the JSON must expect missing keys.
        if (row.accepted) v["cipher"] = row.cipher;
        if (!row.accepted) v["reason"] = row.reason;
        if (row.available) v["handshakeMs"] = row.handshakeMs;
        versions.push_back(v);
    }
    doc["versions"] = versions;
    nlohmann::json chain = nlohmann::json::array();
    for (const TCertInfo& c : r.chain)
        chain.push_back(CertJson(c));
    doc["chain"] = chain;
    doc["verified"] = r.verified;
    doc["verification"] = r.verification;
    if (r.alpn.empty()) {
        // null says that no offers were recorded, which an empty list would leave open.
        doc["alpn"] = nullptr;
    } else {
        nlohmann::json offers = nlohmann::json::array();
        for (const TTlsScanAlpn& a : r.alpn) {
            nlohmann::json offer;
            offer["protocol"] = a.protocol;
            offer["result"] = AlpnAnswerName(a.answer);
            if (!a.reason.empty()) offer["reason"] = a.reason;
            offers.push_back(offer);
        }
        doc["alpn"] = {{"version", r.alpnVersion}, {"offers", offers}};
    }
    return doc.dump(2) + "\n";
}

int TlsScanMain(const TCliOptions& o) {
    TTlsScanResult result;
    int status = RunTlsScan(o, result);
    const std::string text = TlsScanText(result);
    // With --json - the JSON takes the place of the text, so that standard output holds one
    // document that can be parsed.
    if (o.jsonFile != "-") std::fwrite(text.data(), 1, text.size(), stdout);
    if (!o.jsonFile.empty()) {
        const std::string json = TlsScanJson(result);
        if (o.jsonFile == "-") {
            std::fwrite(json.data(), 1, json.size(), stdout);
        } else {
            std::FILE* f = std::fopen(o.jsonFile.c_str(), "wb");
            bool written = f && std::fwrite(json.data(), 1, json.size(), f) == json.size();
            // Kept before fclose, which may change errno. A failing fclose counts as well, because
            // buffered bytes may reach the disk only then; its error is taken only if the write
            // itself had gone well.
            int err = errno;
            if (f && std::fclose(f) != 0 && written) {
                written = false;
                err = errno;
            }
            if (!written) {
                std::fprintf(stderr, "linkprobe-cli: cannot write %s: %s\n", o.jsonFile.c_str(), std::strerror(err));
                status = CliExitFailed;
            }
        }
    }
    std::fflush(stdout);
    // A JSON file that could not be written gives the same status, so the empty chain is what
    // tells that no version was accepted.
    if (status != CliExitOk && result.chain.empty())
        std::fprintf(stderr, "No TLS version was accepted by %s port %s\n", result.host.c_str(), result.port.c_str());
    return status;
}

} // namespace lp
