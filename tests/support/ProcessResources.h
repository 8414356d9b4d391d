// What the test process holds: open descriptors and threads, counted from /proc, so a test can
// show that a run left nothing behind.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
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

    // What the process holds once the counts have stopped moving (the same twice, 20 ms apart):
    // a baseline taken just after a peer's thread was joined may otherwise still count it.
    static Resources Steady() {
        Resources r = Now();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const Resources next = Now();
            if (next == r) break;
            r = next;
        }
        return r;
    }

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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long StatusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// The peak of the process's resident memory from the moment it is made: the kernel's high-water
// mark (VmHWM) is set back to the current size, so what came before does not count.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = StatusKiB("VmRSS");
    }
    // KiB the peak rose above the resident size at the start.
    long GrowthKiB() const { return StatusKiB("VmHWM") - start_; }

private:
    long start_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << r.fds << " descriptors, " << r.threads << " threads";
}

} // namespace lp::test
