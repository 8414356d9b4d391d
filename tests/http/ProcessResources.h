// What the test process holds: open descriptors and threads, counted from /proc, so a test can
// show that a run left nothing behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

namespace lp::test {

inline int CountEntries(const char* dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
        ++n;
    return n;
}

struct Resources {
    int fds = 0;
    int threads = 0;
    bool operator==(const Resources&) const = default;

    static Resources Now() { return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task")}; }

    // What the process holds once threads on their way out have gone (a peer's thread is joined
    // by its destructor, but the kernel may list it a moment longer).
    static Resources Settled(const Resources& baseline) {
        Resources r = Now();
        for (int i = 0; i < 200 && !(r == baseline); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r = Now();
        }
        return r;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << r.fds << " descriptors, " << r.threads << " threads";
}

} // namespace lp::test
