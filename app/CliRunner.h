// linkprobe-cli: one GET or POST with the window's request settings, without a window.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/IcsUtils.h"
#include "app/CliCheck.h"
#include "app/CliRepeat.h"
#include "app/RequestOptions.h"
#include "http/IcsHttpProt.h"
#include "tls/SslContext.h"

namespace lp {

// The command line: the request's options and what linkprobe-cli does around the request.
// Its defaults are curl's (HTTP/1.1, "linkprobe/VERSION", "*/*"), not the window's.
struct TCliOptions : TRequestOptions {
    TCliOptions();
    std::string command; // "get", "post", "tls-scan" or "check"
    bool haveData = false;
    std::string data;
    std::string dataFile; // "-": standard input
    std::string outFile;  // empty or "-": standard output
    // A user name given without a colon has no password yet and is asked for on the terminal.
    bool userNeedsPassword = false;
    bool proxyUserNeedsPassword = false;
    // Header lines as given: "@FILE" stands for the lines of FILE until CheckCliInput reads it.
    std::vector<std::string> headerArgs;
    // Protocol log: none unless a file is named; "-" is standard error.
    std::string logFile;
    // A HEAD request instead of the GET.
    bool head = false;
    // The response header before the body, in the body's place.
    bool includeHeader = false;
    // The request report: -v as it happens on standard error, --timing after the test,
    // --json into a file ("-": standard output, the body then going only to -o).
    bool verbose = false;
    bool timing = false;
    std::string jsonFile;
    // --har: the exchanges as an HTTP Archive in this file, each body up to harBodyMax bytes.
    std::string harFile;
    std::int64_t harBodyMax = std::int64_t{1024} * 1024;
    // -w: what is written to standard output after the test ("@FILE": read from FILE by
    // CheckCliInput).
    std::string writeOut;
    bool haveWriteOut = false;
    // -s: no progress line and no error text; -S: the error text all the same.
    bool silent = false;
    bool showError = false;
    // A status of 400 or more is a failure (exit 1) unless --no-fail.
    bool failOnStatus = true;
    // The settings file of the window (--settings): the URL, the POST body and the server
    // credentials when the command line does not give them; --show-settings prints what it
    // gives instead of running a test.
    std::string settingsFile;
    bool showSettings = false;
    bool help = false;
    bool version = false;
    // check: what the answer must be, and its limits.
    TCheckLimits check;
    // --repeat N and the options of a series (app/CliRepeat.h).
    TRepeatOptions repeat;
};

// Exit statuses.
constexpr int CliExitOk = 0;
constexpr int CliExitFailed = 1;
constexpr int CliExitUsage = 2;

// Reads the arguments after the program name; false with the reason on a usage error. Looks
// at no file: CheckCliInput does that.
bool ParseCliArgs(const std::vector<std::string>& args, TCliOptions& options, std::string& error);

// Takes what the command line leaves open from the settings file named by --settings: the URL
// (GetUrl for get, PostUrl for post), the POST body (PostLine) and the server credentials
// (Username, Password). False with the reason when the file cannot be read, gives no URL where
// one is needed, or gives a value that cannot go into the request; the reason never holds the
// password.
bool ApplyCliSettings(TCliOptions& options, std::string& error);

// What --show-settings prints: the values the settings file gives, one "Key=value" line
// each, the password as asterisks.
std::string CliSettingsText(const std::string& settingsFile);

// Checks what the options name on this machine before anything is sent: the body file, the
// CA file and the folder of the output file; reads the header lines of -H @FILE and the
// format of -w @FILE into the options. False with the reason.
bool CheckCliInput(TCliOptions& options, std::string& error);

// The generated help text.
std::string CliUsage();
// "1000", "100k", "1M", "2G" (binary multiples, as curl reads them) as bytes per second;
// false when the text is not one or is 0 or beyond 2^31-1.
bool ParseRate(const std::string& text, std::uint32_t& rate);
// Why a URL cannot be requested ("port \"85616\" is not a number in 1..65535"); empty when
// it can.
std::string UrlProblem(const std::string& url);

// "12.0 MiB of 50.0 MiB  24%  3.1 MiB/s": received bytes, the length when it is known (negative:
// unknown) and the rate over the seconds so far.
std::string CliProgressText(std::int64_t bytes, std::int64_t total, double seconds);

// The reason that follows a final 401 or 407: the schemes the server (or proxy) offered, taken
// from the challenge header lines of the response, and what to try. proxy: a 407.
std::string ChallengeAdvice(const std::vector<std::string>& headerLines, bool proxy, bool haveCredentials,
                            THttpAuthType used);

// The file given with -o. Nothing is touched until the body begins: then the bytes go to a
// new file beside it, which replaces the file at Commit; Abandon removes it and leaves the
// file as it was. A path that is not a regular file (/dev/null, a pipe) is written directly.
class TCliOutFile {
public:
    explicit TCliOutFile(std::string path) : path_(std::move(path)) {}
    ~TCliOutFile() { Abandon(); }
    TCliOutFile(const TCliOutFile&) = delete;
    TCliOutFile& operator=(const TCliOutFile&) = delete;
    // The descriptor to write to, opened on first use; raises EStreamError with the reason.
    int Fd();
    // Puts what was written in the file's place (creating it empty when nothing was).
    void Commit();
    void Abandon();
    bool Opened() const { return fd_ >= 0; }
    // Whether the bytes go to a new file that replaces the named one (not to a device or pipe).
    bool Replaces() const { return !temp_.empty(); }

private:
    std::string path_;
    std::string temp_; // empty when the path is written directly
    int fd_ = -1;
};

// Where the body goes: a file descriptor (or an output file opened at the first write),
// written as the body arrives. Bytes are gathered and go out in large writes: when OutBufferSize
// bytes are waiting, at WritePending (the runner calls it when the socket has nothing more to
// give at once, so a live stream still shows as it arrives) and at Flush. While a response is
// one that may still be replaced (a redirect, a challenge) or fails, its bytes are held back, so
// that only the final body is written and a rewind can take them back. A header given with
// SetHeader goes out just before the first body bytes that are written (or at Flush); it is not
// counted in the stream's size, which stays the body's.
class TCliBodyStream : public TStream {
public:
    static constexpr std::size_t OutBufferSize = 65536;
    // Pieces of at least this size are written as they come, without a copy.
    static constexpr std::size_t DirectWriteSize = 16384;

    explicit TCliBodyStream(int fd) : fd_(fd) {}
    explicit TCliBodyStream(TCliOutFile* file) : file_(file) {}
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
    // Writes the gathered bytes (not the held ones); raises EStreamError as Write does.
    void WritePending();
    bool HasPending() const { return !out_.empty(); }
    // Writes the header, what is held and what is gathered.
    void Flush();
    // Drops the held bytes and the header; what was gathered to be written stays.
    void Discard() {
        held_.clear();
        header_.clear();
    }
    // Bytes given to the output, gathered ones included.
    std::int64_t Written() const { return written_; }
    // write() calls made so far.
    std::int64_t WriteCalls() const { return writeCalls_; }
    // Why the last write failed; empty when none did.
    const std::string& Error() const { return error_; }

private:
    // Gathers the pending header, then the bytes.
    void WriteOut(const char* p, std::size_t n);
    void Gather(const char* p, std::size_t n);
    void WriteAll(const char* p, std::size_t n);

    int fd_ = -1;
    TCliOutFile* file_ = nullptr;
    bool hold_ = false;
    std::string held_;
    std::string header_;
    std::string out_; // gathered, not yet written
    std::int64_t written_ = 0;
    std::int64_t writeCalls_ = 0;
    std::string error_;
};

// Runs the request; messages go to standard error. Returns the exit status.
int RunCli(const TCliOptions& options);

// The whole program: parse, check, ask for passwords, run, exit status.
int CliMain(int argc, char** argv);

} // namespace lp
