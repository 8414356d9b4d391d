// What both programs print for --version.
#pragma once

#include <string>

namespace lp {

// The project's version, set in the top CMakeLists.txt.
const char* ProgramVersion();

// "linkprobe-cli 1.0.0" and "OpenSSL 3.0.11 19 Sep 2023" (the library in use, which may be
// newer than the one built against), one per line, each ending in a line break.
std::string ProgramVersionText(const std::string& program);

} // namespace lp
