// A resolver that holds every worker until the test opens the gate, so that a look-up can
// be caught while it runs. The system's resolver cannot be paused; this stands in for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "socket/IcsAsyncDnsLookup.h"

namespace lp::test {

class DnsGate {
public:
    DnsGate() {
        TIcsAsyncDnsLookup::SetResolverForTest(
            [this](const std::string& name, bool, TSocketFamily, int, std::vector<std::string>& list) {
                ++entered;
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return open_; });
                list.clear();
                if (name == "missing") return 11001;
                list.push_back(name == "second" ? "2.2.2.2" : "1.1.1.1");
                list.push_back("9.9.9.9");
                return 0;
            });
    }
    ~DnsGate() {
        Open();
        TIcsAsyncDnsLookup::SetResolverForTest(nullptr);
    }
    void Open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    std::atomic<int> entered{0};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace lp::test
