/*
 * Builds a Win32-style event on a mutex and a condition variable, and a stoppable thread on
 * std::thread. Terminate just sets a flag, so joining waits until Execute notices it and returns.
 */
#include "platform/Threads.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace lp {

void TEvent::SetEvent() {
    {
        // The lock ends before the notify, so a woken waiter does not run straight into a held
        // mutex.
        std::lock_guard lk(mu_);
        state_ = true;
    }
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard lk(mu_);
    state_ = false;
}

TWaitResult TEvent::WaitFor(std::uint32_t timeoutMs) {
    std::unique_lock lk(mu_);
    if (timeoutMs == 0xFFFFFFFFu) {
        cv_.wait(lk, [&] { return state_; });
    } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return state_; })) {
        return TWaitResult::wrTimeout;
    }
    // Cleared under the lock that saw it set, so one automatic-reset signal lets one waiter
    // through.
    if (!manual_) state_ = false;
    return TWaitResult::wrSignaled;
}

TThread::~TThread() {
    if (thread_.joinable()) {
        Terminate();
        thread_.join();
    }
}

void TThread::Start() {
    thread_ = std::thread([this] {
        // An exception ends the thread; the owner sees Finished, and standard error says why.
        try {
            Execute();
        } catch (const std::exception& e) {
            OutputDebugStringA(std::string("A thread ended on an exception: ") + e.what());
        } catch (...) {
            OutputDebugStringA("A thread ended on an exception of an unknown type");
        }
        finished_ = true;
    });
}

void TThread::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

void OutputDebugStringA(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace lp
