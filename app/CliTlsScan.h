// linkprobe-cli tls-scan: which TLS versions a server accepts, one handshake per version with
// only that version allowed, then its certificate chain and one verified handshake.
#pragma once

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

struct TTlsScanResult {
    std::string host, port;
    std::vector<TTlsScanRow> rows;
    std::vector<TCertInfo> chain;    // as the server sent it, the server's own first
    bool verified = false;
    std::string verification;        // "ok", "not checked (--insecure)" or the reason
    bool stopped = false;            // stop() ended the scan early
};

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
