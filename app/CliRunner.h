// linkprobe-cli: one GET or POST with the window's request settings, without a window.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/IcsUtils.h"
#include "tls/SslContext.h"

namespace lp {

struct TCliOptions {
    std::string command; // "get" or "post"
    std::string url;
    bool haveData = false;
    std::string data;
    std::string dataFile;
    std::string outFile; // empty: standard output
    bool haveUser = false;
    std::string user;
    std::string password;
    std::uint32_t timeout = 180;
    std::string contentType = "application/json";
    std::string logFile = "IcsLog.log";
    bool noLog = false; // no protocol log at all
    // TLS: the version method ("default" keeps the context's), options that switch versions
    // off, the CA file the peer's certificate is checked with, and whether it is checked.
    std::string tlsVersion = "default";
    TSslOptions sslOptions;
    std::string caFile;
    bool insecure = false;
    // An HTTP proxy (CONNECT for https) and its Basic credentials.
    std::string proxyHost;
    std::string proxyPort;
    bool haveProxyUser = false;
    std::string proxyUser;
    std::string proxyPassword;
    // A SOCKS proxy on the client's socket: its level ("4", "4A" or "5") and, for SOCKS 5, a
    // user name and password.
    std::string socksHost;
    std::string socksPort;
    std::string socksLevel = "5";
    bool haveSocksUser = false;
    std::string socksUser;
    std::string socksPassword;
    // Announce gzip, deflate and br and decode the body.
    bool compressed = false;
    // A HEAD request instead of the GET.
    bool head = false;
    // The response header before the body, in the body's place.
    bool includeHeader = false;
    bool verbose = false;
    bool help = false;
};

// Exit statuses.
constexpr int CliExitOk = 0;
constexpr int CliExitFailed = 1;
constexpr int CliExitUsage = 2;

// Reads the arguments after the program name; false with the reason on a usage error.
bool ParseCliArgs(const std::vector<std::string>& args, TCliOptions& options, std::string& error);

std::string CliUsage();
// The version method of a --tls-version value; false for an unknown value.
bool TlsVersionMethod(const std::string& text, TSslVersionMethod* method);
// The option of a --no-... argument; false when the argument is not one.
bool NoVersionOption(const std::string& arg, TSslOption* option);

// "12.0 MiB of 50.0 MiB  24%  3.1 MiB/s": received bytes, the length when it is known (negative:
// unknown) and the rate over the seconds so far.
std::string CliProgressText(std::int64_t bytes, std::int64_t total, double seconds);

// Where the body goes: a file descriptor, written as the body arrives. While a response is
// one that may still be replaced (a redirect, a challenge) or fails, its bytes are held back,
// so that only the final, successful body is written, and a rewind can take them back.
// A header given with SetHeader goes out just before the first body bytes that are written
// (or at Flush); it is not counted in the stream's size, which stays the body's.
class TCliBodyStream : public TStream {
public:
    explicit TCliBodyStream(int fd) : fd_(fd) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    // Raises EStreamError when the descriptor refuses the bytes.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return Size(); }
    std::int64_t Size() override { return written_ + static_cast<std::int64_t>(held_.size()); }
    // Only held bytes can be taken back.
    void SetSize(std::int64_t newSize) override;

    void SetHold(bool hold) { hold_ = hold; }
    // The header of the response now arriving; it replaces that of an earlier response.
    void SetHeader(std::string text) { header_ = std::move(text); }
    // Writes the header and what is held.
    void Flush();
    void Discard() {
        held_.clear();
        header_.clear();
    }
    std::int64_t Written() const { return written_; }
    // Why the last write failed; empty when none did.
    const std::string& Error() const { return error_; }

private:
    // Writes the pending header, then the bytes.
    void WriteOut(const char* p, std::size_t n);
    void WriteAll(const char* p, std::size_t n);

    int fd_;
    bool hold_ = false;
    std::string held_;
    std::string header_;
    std::int64_t written_ = 0;
    std::string error_;
};

// Runs the request; messages go to standard error. Returns the exit status.
int RunCli(const TCliOptions& options);

// The whole program: parse, run, exit status.
int CliMain(int argc, char** argv);

} // namespace lp
