/*
 * Gives the commands their output to standard error, the choice of where the protocol log goes,
 * and two tests on a response's status and header lines; nothing here keeps state between calls.
 */
#include "app/CliShared.h"

#include <cstdio>

#include "app/RunnerSettings.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

void PrintErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void LogToStderr(TComponent*, TLogOption, const std::string& msg) {
    PrintErr(msg + "\n");
}

bool UseCliLog(TIcsLogger& logger, const std::string& logFile, std::string& error) {
    if (logFile.empty()) {
        logger.SetLogOptions(TLogOptions{});
    } else if (logFile == "-") {
        // What is logged stays as the runner settings have it; only the destination changes, from
        // the file to the event handler.
        TLogOptions options = RunnerLogOptions();
        options -= TLogOption::loDestFile;
        options += TLogOption::loDestEvent;
        logger.SetOnIcsLogEvent(LogToStderr);
        logger.SetLogOptions(options);
    } else {
        try {
            logger.OpenLogFile();
        } catch (Exception& e) {
            error = e.Message();
            logger.SetLogOptions(TLogOptions{});
            return false;
        }
    }
    return true;
}

bool IsRedirectStatus(int code) {
    // 300 counts by its number alone, as no header is seen here; 304 is not a redirect.
    return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool HasHeader(const std::vector<std::string>& lines, const std::string& lowerName) {
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        // "Location:" with nothing after it does not count. lowerName is compared as given, so
        // capitals in it would never match.
        if (colon != std::string::npos && IcsLowerCase(IcsTrim(line.substr(0, colon))) == lowerName &&
            !IcsTrim(line.substr(colon + 1)).empty())
            return true;
    }
    return false;
}

} // namespace lp
