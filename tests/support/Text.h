// Small text helpers the tests of every part use on logs and outputs.
#pragma once

#include <string>

namespace lp::test {

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts the occurrences of text in s (not overlapping).
inline int CountOf(const std::string& s, const std::string& text) {
    int n = 0;
    for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
        ++n;
    return n;
}

} // namespace lp::test
