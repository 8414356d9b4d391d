#include "app/CliTlsScan.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "http/IcsUrl.h"
#include "platform/Application.h"
#include "socket/IcsWSocketUtils.h"
#include "socket/TSslWSocket.h"
#include "tls/X509Base.h"

namespace lp {

namespace {

using Clock = std::chrono::steady_clock;

std::string NameText(const X509_NAME* name) {
    if (!name) return "";
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

std::string AsnTimeText(const ASN1_TIME* t) {
    if (!t) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "";
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Whole days from now until t; negative once it has passed.
long DaysUntil(const ASN1_TIME* t) {
    int days = 0, seconds = 0;
    if (!t || ASN1_TIME_diff(&days, &seconds, nullptr, t) != 1) return 0;
    return days;
}

TTlsScanCert CertOf(X509* cert) {
    TTlsScanCert c;
    TX509Base x(nullptr, cert);
    c.subject = NameText(X509_get_subject_name(cert));
    c.issuer = NameText(X509_get_issuer_name(cert));
    c.serial = x.SerialHex();
    c.notBefore = AsnTimeText(X509_get0_notBefore(cert));
    c.notAfter = AsnTimeText(X509_get0_notAfter(cert));
    c.daysLeft = DaysUntil(X509_get0_notAfter(cert));
    c.names = x.HostNames();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
        char hex[4];
        for (unsigned int i = 0; i < len; ++i) {
            std::snprintf(hex, sizeof hex, i + 1 < len ? "%02X:" : "%02X", md[i]);
            c.sha256 += hex;
        }
    }
    return c;
}

// One connection and handshake; the socket's events are pumped here until it is over.
struct THandshake {
    bool done = false;
    bool ok = false;
    std::string cipher;
    std::string reason;
    double ms = 0;
    std::vector<TTlsScanCert> chain;
};

THandshake Handshake(const TTlsScanResult& target, TSslContext& context, std::uint32_t timeoutSeconds,
                     bool wantChain, const std::function<bool()>& stop) {
    THandshake h;
    TSslWSocket sock;
    sock.SetSslContext(&context);
    sock.SetSslExpectedHost(target.host);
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
            if (wantChain)
                if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(sock.Ssl()))
                    for (int i = 0; i < sk_X509_num(chain); ++i)
                        h.chain.push_back(CertOf(sk_X509_value(chain, i)));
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
            const TTlsScanCert& c = r.chain[i];
            text += " " + std::to_string(i) + " subject " + c.subject + "\n";
            text += "   issuer  " + c.issuer + "\n";
            text += "   serial  " + c.serial + "\n";
            text += "   valid   from " + c.notBefore + " until " + c.notAfter + " (" +
                    (c.daysLeft >= 0 ? std::to_string(c.daysLeft) + " days left" : "expired") + ")\n";
            if (!c.names.empty()) {
                std::string names;
                for (const std::string& n : c.names)
                    names += (names.empty() ? "" : ", ") + n;
                text += "   names   " + names + "\n";
            }
            text += "   sha256  " + c.sha256 + "\n";
        }
    }
    if (!r.verification.empty()) text += "Verification: " + r.verification + "\n";
    if (r.stopped) text += "The scan was cancelled.\n";
    return text;
}

std::string TlsScanJson(const TTlsScanResult& r) {
    nlohmann::ordered_json doc;
    doc["host"] = r.host;
    doc["port"] = r.port;
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const TTlsScanRow& row : r.rows) {
        nlohmann::ordered_json v;
        v["version"] = row.version;
        v["available"] = row.available;
        v["accepted"] = row.accepted;
        if (row.accepted) v["cipher"] = row.cipher;
        if (!row.accepted) v["reason"] = row.reason;
        if (row.available) v["handshake_ms"] = row.handshakeMs;
        versions.push_back(v);
    }
    doc["versions"] = versions;
    nlohmann::ordered_json chain = nlohmann::ordered_json::array();
    for (const TTlsScanCert& c : r.chain) {
        chain.push_back({{"subject", c.subject},
                         {"issuer", c.issuer},
                         {"serial", c.serial},
                         {"not_before", c.notBefore},
                         {"not_after", c.notAfter},
                         {"days_left", c.daysLeft},
                         {"names", c.names},
                         {"sha256", c.sha256}});
    }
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
