// Temporary folders and whole-file reads and writes for the app tests (shared with the other
// test programs), and the hex text of bytes.
#pragma once

#include <string>

#include "support/Files.h"

namespace lp::test {

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

} // namespace lp::test
