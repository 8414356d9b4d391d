// linkprobe-cli tls-scan: which TLS versions a server accepts, one handshake per version with
// only that version allowed, then its certificate chain and one verified handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/CliRunner.h"
#include "tls/CertInfo.h"

namespace lp {

struct TTlsScanRow {
    std::string version;       // "TLS 1.2"
    bool available = true;     // false: this build of OpenSSL cannot speak it (or it was excluded)
    bool accepted = false;
    std::string cipher;        // when accepted
    std::string reason;        // why not accepted, or why not tried
    double handshakeMs = 0;    // from the TCP connection to the handshake's end
};

// What became of one application protocol offered alone by ALPN.
enum class TAlpnAnswer : std::uint8_t {
    accepted,    // the server chose it
    notAccepted, // the handshake went on without a protocol agreed
    refused,     // the server ended the handshake with a no_application_protocol alert
    failed,      // the handshake failed otherwise (reason)
};

struct TTlsScanAlpn {
    std::string protocol; // "h2", "http/1.1"
    TAlpnAnswer answer = TAlpnAnswer::notAccepted;
    std::string reason; // refused or failed: the alert or why
};

struct TTlsScanResult {
    std::string host, port;
    std::vector<TTlsScanRow> rows;
    std::vector<TCertInfo> chain;    // as the server sent it, the server's own first
    bool verified = false;
    std::string verification;        // "ok", "not checked (--insecure)" or the reason
    bool stopped = false;            // stop() ended the scan early
    // ALPN, tried with the newest version accepted (alpnVersion): one handshake offering each
    // of AlpnScanProtocols alone. Empty when no version was accepted.
    std::string alpnVersion;
    std::vector<TTlsScanAlpn> alpn;
};

// The protocols tls-scan offers, each alone: HTTP/2 and HTTP/1.1.
inline const std::vector<std::string>& AlpnScanProtocols() {
    static const std::vector<std::string> protocols{"h2", "http/1.1"};
    return protocols;
}

// The ALPN line of the scan's text: "ALPN: h2 accepted, http/1.1 accepted (each offered alone,
// TLS 1.3)"; "no ALPN" when the server agreed on none; empty when ALPN was not tried.
std::string AlpnScanLine(const TTlsScanResult& result);

// Runs the scan the options ask for; fills result. stop, when given, is asked while the scan
// waits, and true ends it (the window's Cancel). The exit status: 0 when a version was
// accepted, 1 otherwise.
int RunTlsScan(const TCliOptions& options, TTlsScanResult& result, const std::function<bool()>& stop = {});
// The table, chain and verification as a person reads them.
std::string TlsScanText(const TTlsScanResult& result);
// The same as one JSON document.
std::string TlsScanJson(const TTlsScanResult& result);
// The command: scans, writes the text to standard output (or only the JSON with --json -) and
// the JSON to the --json file; returns the exit status.
int TlsScanMain(const TCliOptions& options);

} // namespace lp
