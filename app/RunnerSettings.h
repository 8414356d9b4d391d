// The settings every connection test runs with, shared by the window's request runner and
// linkprobe-cli so that both send the same requests and write the same protocol log.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/IcsLogger.h"
#include "http/IcsHttpProt.h"

namespace lp {

// Seconds of silence a test allows.
constexpr std::uint32_t RunnerTimeout = 180;
constexpr const char* RunnerContentType = "application/json";
constexpr const char* RunnerLogFileName = "IcsLog.log";

// File destination with time stamps, errors and information of the socket, TLS and HTTP
// layers (the set value 3514).
constexpr TLogOptions RunnerLogOptions() {
    return {TLogOption::loDestFile,    TLogOption::loAddStamp,    TLogOption::loWsockErr,
            TLogOption::loWsockInfo,   TLogOption::loSslErr,      TLogOption::loSslInfo,
            TLogOption::loProtSpecErr, TLogOption::loProtSpecInfo};
}
static_assert(RunnerLogOptions().Bits() == 3514);

// The [CONNECTION] section of the settings file, as the window and linkprobe-cli --settings
// take it: every value as the INI reader gives it, empty when its key is missing. The file is
// read once and never written.
struct TConnectionSettings {
    std::string getUrl;
    std::string postUrl;
    std::string postLine;
    std::string username;
    std::string password;
    // The result pane's limit, as text: the window parses it (ParseMaxShownBodyBytes).
    std::string maxShownBodyBytes;
};
constexpr const char* ConnectionSection = "CONNECTION";

// Reads the settings file; a missing or unreadable file gives every value empty.
TConnectionSettings ReadConnectionSettings(const std::string& fileName);

// Timeout, logger (options and file name), Basic credentials sent at once and the body's
// content type; the URL, the credentials themselves and the streams are the caller's.
void ApplyRunnerSettings(THttpCli& client, TIcsLogger& logger,
                         const std::string& logFileName = RunnerLogFileName);

} // namespace lp
