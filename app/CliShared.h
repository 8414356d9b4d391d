// Small pieces every linkprobe-cli command uses: writing to standard error, the protocol log's
// "--log -" handler, and the reading of a response header the judges of a test share.
#pragma once

#include <string>
#include <vector>

#include "dispatch/IcsLogger.h"

namespace lp {

// Writes text to standard error at once.
void PrintErr(const std::string& text);
// The protocol log's event handler for "--log -": each line to standard error.
void LogToStderr(TComponent* sender, TLogOption option, const std::string& msg);
// 300 (with a Location), 301, 302, 303, 307, 308: a status that sends the request elsewhere.
bool IsRedirectStatus(int code);
// A header line of the name (lower-case) with a value that is not empty.
bool HasHeader(const std::vector<std::string>& lines, const std::string& lowerName);

// The protocol log as --log asks, on a logger the runner settings have readied (its file
// named): none for an empty logFile, standard error for "-", else the file, opened now. False
// with the reason when the file cannot be opened: the logger then logs nothing.
bool UseCliLog(TIcsLogger& logger, const std::string& logFile, std::string& error);

} // namespace lp
