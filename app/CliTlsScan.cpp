#include "app/CliTlsScan.h"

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
    bool done = false;
    bool ok = false;
    std::string cipher;
    std::string reason;
    double ms = 0;
    std::vector<TCertInfo> chain;
};

THandshake Handshake(const TTlsScanResult& target, TSslContext& context, std::uint32_t timeoutSeconds,
                     bool wantChain, const std::function<bool()>& stop) {
    THandshake h;
    TSslWSocket sock;
    sock.SetSslContext(&context);
    sock.SetSslExpectedHost(target.host);
    // The server name as the client sends it: a server with several names answers for this one.
    sock.SetSslServerName(WSocketTlsServerName(target.host));
    Clock::time_point connected{};
    bool closed = false;
    sock.OnSessionConnected = [&](TObject*, std::uint16_t err) {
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
            if (wantChain) h.chain = DescribePeerChain(sock.Ssl(), std::time(nullptr));
        } else {
            h.reason = sock.SslHandshakeFailReason();
            if (h.reason.empty()) h.reason = sock.SslHandshakeRespMsg();
        }
        h.done = true;
    };
    sock.OnSessionClosed = [&](TObject*, std::uint16_t err) {
        closed = true;
        if (!h.done) {
            h.reason = !sock.SslHandshakeFailReason().empty() ? sock.SslHandshakeFailReason()
                       : err != 0                             ? WSocketErrorDesc(err)
                                                              : "the server closed the connection";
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
    const auto end = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!h.done && Clock::now() < end && !(stop && stop())) {
        // As the application waits: in the window, its own events (Cancel) go on meanwhile.
        Application().WaitForInput(50);
        Application().ProcessMessages();
    }
    if (!h.done) {
        h.reason = stop && stop() ? "cancelled" : "no answer within " + std::to_string(timeoutSeconds) + " s";
        h.done = true; // what the abort reports changes nothing
    }
    if (!closed) sock.Abort();
    return h;
}

struct TScanVersion {
    const char* name;
    TSslVersionMethod method;
    TSslOption excludedBy;
};

constexpr TScanVersion ScanVersions[] = {
    {"SSL 3", TSslVersionMethod::sslV3, TSslOption::sslOpt_NO_SSLv3},
    {"TLS 1.0", TSslVersionMethod::sslTLS_V1, TSslOption::sslOpt_NO_TLSv1},
    {"TLS 1.1", TSslVersionMethod::sslTLS_V1_1, TSslOption::sslOpt_NO_TLSv1_1},
    {"TLS 1.2", TSslVersionMethod::sslTLS_V1_2, TSslOption::sslOpt_NO_TLSv1_2},
    {"TLS 1.3", TSslVersionMethod::sslTLS_V1_3, TSslOption::sslOpt_NO_TLSv1_3},
};

std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

} // namespace

int RunTlsScan(const TCliOptions& o, TTlsScanResult& result, const std::function<bool()>& stop) {
    std::string proto, user, pass, path;
    ParseURL(o.url, proto, user, pass, result.host, result.port, path);
    if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']')
        result.host = result.host.substr(1, result.host.size() - 2);
    if (result.port.empty()) result.port = "443";
    const std::uint32_t timeout = o.timeout == 0 ? 4294967u : o.timeout;

    bool accepted = false;
    TSslVersionMethod best = TSslVersionMethod::sslBestVer;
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
        context.SetSslVerifyPeer(false);
        try {
            context.SetSslVersionMethod(v.method);
            context.InitContext();
        } catch (Exception&) {
            row.available = false;
            row.reason = "not available in this build";
            result.rows.push_back(row);
            continue;
        }
        THandshake h = Handshake(result, context, timeout, true, stop);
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
            best = v.method;
            accepted = true;
        }
        result.rows.push_back(row);
    }
    if (!accepted) return CliExitFailed;

    if (o.insecure) {
        result.verification = "not checked (--insecure)";
    } else {
        // Once, with the newest version the server took, checked as a request would be.
        TSslContext context;
        context.SetSslVersionMethod(best);
        if (!o.caFile.empty()) context.SetSslCAFile(o.caFile);
        THandshake h = Handshake(result, context, timeout, false, stop);
        result.verified = h.ok;
        result.verification = h.ok ? "ok" : h.reason;
    }
    return CliExitOk;
}

std::string TlsScanText(const TTlsScanResult& r) {
    std::string text = "TLS versions of " + r.host + " port " + r.port + "\n";
    text += Pad("version", 9) + Pad("result", 10) + Pad("handshake", 11) + "cipher or reason\n";
    for (const TTlsScanRow& row : r.rows) {
        char ms[32] = "";
        if (row.available && (row.accepted || row.handshakeMs > 0)) std::snprintf(ms, sizeof ms, "%.1f ms", row.handshakeMs);
        const char* result = !row.available ? "-" : row.accepted ? "accepted" : "refused";
        text += Pad(row.version, 9) + Pad(result, 10) + Pad(ms, 11) + (row.accepted ? row.cipher : row.reason) + "\n";
    }
    if (!r.chain.empty()) {
        text += "\nCertificate chain as sent:\n";
        for (std::size_t i = 0; i < r.chain.size(); ++i) {
            std::string at = " " + std::to_string(i) + " ";
            for (const std::string& line : CertSummaryLines(r.chain[i])) {
                text += at + line + "\n";
                at.assign(at.size(), ' ');
            }
        }
    }
    if (!r.verification.empty()) text += "Verification: " + r.verification + "\n";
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
    return doc.dump(2) + "\n";
}

int TlsScanMain(const TCliOptions& o) {
    TTlsScanResult result;
    int status = RunTlsScan(o, result);
    const std::string text = TlsScanText(result);
    if (o.jsonFile != "-") std::fwrite(text.data(), 1, text.size(), stdout);
    if (!o.jsonFile.empty()) {
        const std::string json = TlsScanJson(result);
        if (o.jsonFile == "-") {
            std::fwrite(json.data(), 1, json.size(), stdout);
        } else {
            std::FILE* f = std::fopen(o.jsonFile.c_str(), "wb");
            bool written = f && std::fwrite(json.data(), 1, json.size(), f) == json.size();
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
    if (status != CliExitOk && result.chain.empty())
        std::fprintf(stderr, "No TLS version was accepted by %s port %s\n", result.host.c_str(), result.port.c_str());
    return status;
}

} // namespace lp
