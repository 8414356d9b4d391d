/*
 * Builds the version text from a macro that the build must define and the library's own version
 * string.
 */
#include "app/ProgramVersion.h"

#include "tls/IcsLIBEAY.h"

#ifndef LP_VERSION
#error "LP_VERSION comes from the build (app/CMakeLists.txt)"
#endif

namespace lp {

const char* ProgramVersion() {
    return LP_VERSION;
}

std::string ProgramVersionText(const std::string& program) {
    return program + " " + ProgramVersion() + "\n" + LibeayVersionText() + "\n";
}

} // namespace lp
