// Linked into every libFuzzer target.
#include "fuzz/FuzzTarget.h"

#include <cstdio>
#include <cstdlib>

namespace lp::fuzz {

void CheckFailed(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", expr, file, line);
    std::abort();
}

} // namespace lp::fuzz
