// Events, threads and the debugger-output channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace lp {

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// A Win32-style event: automatic reset releases one waiter and clears itself.
class TEvent {
public:
    TEvent(bool manualReset, bool initialState) : manual_(manualReset), state_(initialState) {}
    void SetEvent();
    void ResetEvent();
    // 0xFFFFFFFF waits without a time limit.
    TWaitResult WaitFor(std::uint32_t timeoutMs);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const bool manual_;
    bool state_;
};

// A thread with a stop flag. Derive, implement Execute, call Start.
class TThread {
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    // Asks the thread to stop; Execute reads Terminated.
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    // True once Execute has returned.
    bool Finished() const { return finished_; }
    // Waits until Execute has returned and joins the thread.
    void WaitFor();

protected:
    virtual void Execute() = 0;

private:
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
};

// Stands for OutputDebugStringA: one line on standard error.
void OutputDebugStringA(const std::string& text);

} // namespace lp
