// har-validator as Debian packs it (node-har-validator), run by scripts/check-har.js: the HAR
// 1.2 schema check of the archives linkprobe-cli --har and the window's Save as HAR write.
#pragma once

#include <unistd.h>

#include <string>

#include "app/ProcessRunner.h"
#include "support/ChildProcess.h"

namespace lp::test {

inline bool HarValidatorInstalled() {
    return ::access("/usr/bin/node", X_OK) == 0 &&
           (::access("/usr/share/nodejs/har-validator/package.json", R_OK) == 0 ||
            ::access("/usr/lib/nodejs/har-validator/package.json", R_OK) == 0);
}

// The validator's faults for the file; empty when it fits the schema.
inline std::string HarFaults(const std::string& file) {
    const std::string src = LP_SOURCE_DIR;
    auto check =
        RunProcess({"/usr/bin/node", src + "/scripts/check-har.js", file}, EnvironmentWithout({}), src);
    return check.exitCode == 0 ? std::string()
                               : "exit " + std::to_string(check.exitCode) + ": " + check.out + check.err;
}

} // namespace lp::test

#define LP_REQUIRE_HAR_VALIDATOR()                                                                           \
    LP_REQUIRE_PEER(lp::test::HarValidatorInstalled(), "node-har-validator (with nodejs)")
