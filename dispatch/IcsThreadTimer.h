// Thread timers: timers that need no operating-system timer each. A few clock threads
// measure the intervals of many timers and post the registered thread-timer message to
// each timer's owner window, so the callbacks run on the owner's thread. One clock (and
// one thread) serves up to 1000 timers and wakes every 100 ms while it has timers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dispatch/IcsWndControl.h"
#include "platform/Threads.h"

namespace lp {

class TIcsClock;
class TIcsClockThread;
class TIcsClockPool;

// Whether a timer started at startTick has run for interval ms by now, on the 32-bit
// tick count that wraps about every 49.7 days.
constexpr bool IcsTimerElapsed(DWORD startTick, DWORD now, DWORD interval) {
    return TickDiff(startTick, now) >= interval;
}

// A timer whose OnTimer runs on its owner's thread, driven by a pooled clock thread. At
// most one message per timer is on its way; the next interval counts from the moment the
// previous call was handled. Intervals below 100 ms behave like 100 ms.
class TIcsThreadTimer : public TIcsTimer {
public:
    // Raises EIcsTimerException "Owner not assigned" without an owner.
    explicit TIcsThreadTimer(TIcsWndControl* owner);
    ~TIcsThreadTimer() override;

    bool KeepClockRunning() const;
    // With the flag, the clock and its thread (asleep while idle) stay until the unit is
    // finalised, so timers that come and go do not start a thread each time.
    void SetKeepClockRunning(bool value);

    // Calls OnTimer while enabled, then tells the clock the message was handled (also
    // when the handler raised).
    void HandleTimerMessage(TMessage& msg) override;

    TIcsClock* Clock() const { return clock_; }
    // True once a post failed because the window no longer exists; the timer is not posted
    // to again until it is registered anew.
    bool PostWindowInvalid() const;

protected:
    // Leaves the clock, then registers again when enabled, with an interval and OnTimer.
    void UpdateTimer() override;

private:
    friend class TIcsClock;
    friend class TIcsClockThread;

    // Guarded by the clock's timer-list lock; the clock thread reads them in its passes.
    bool messageQueued_ = false; // a message is on its way and not yet handled
    DWORD startTick_ = 0;        // the current interval counts from here
    TIcsClock* clock_ = nullptr;
    HWND postWnd_ = 0;
    bool postWndInvalid_ = false;
    DWORD period_ = 0; // the interval as registered, so the clock never reads interval_
};

// Measures the intervals of up to 1000 thread timers with one thread.
class TIcsClock {
public:
    explicit TIcsClock(TIcsClockPool* pool);
    // Stops the thread.
    ~TIcsClock();
    TIcsClock(const TIcsClock&) = delete;
    TIcsClock& operator=(const TIcsClock&) = delete;

    // Raises EIcsTimerException "Timer already exists" when the timer is in the list.
    // Starts the thread when there is none and wakes one that sleeps with no time limit.
    void RegisterTimer(TIcsThreadTimer* timer);
    // With the list empty, stops the thread, or with keep-running lets it sleep.
    void UnregisterTimer(TIcsThreadTimer* timer);
    // The owner has handled the timer's message: the next interval starts now.
    void TimerHandled(TIcsThreadTimer* timer);

    bool KeepRunning() const { return keepRunning_; }
    void SetKeepRunning(bool value) { keepRunning_ = value; }
    TIcsClockPool* Pool() const { return pool_; }

    // Read-only views for diagnostics and tests.
    std::size_t TimerCount();
    bool ThreadRunning();
    // The thread exists and waits with no time limit.
    bool ThreadSleeping();

private:
    friend class TIcsClockThread;
    friend class TIcsThreadTimer;

    std::unique_ptr<TIcsClockThread> thread_;
    TIcsClockPool* pool_;
    std::vector<TIcsThreadTimer*> timers_;
    TIcsCriticalSection listLock_; // guards timers_ and the timers' clock fields
    TIcsCriticalSection lock_;     // serialises registration against starting and stopping the thread
    std::atomic<bool> keepRunning_{false};
};

// The thread of a clock: wakes every wait interval and posts to the timers that are due.
class TIcsClockThread final : public TThread {
public:
    TIcsClockThread(TIcsClock* clock, DWORD waitInterval, UINT timerMsg);
    // Tells the thread to stop, wakes it and waits for it to end.
    ~TIcsClockThread() override;

    DWORD WaitInterval() const { return waitInterval_; }
    // Raised to the minimum resolution (INFINITE stays INFINITE); wakes the thread so the
    // new interval applies at once.
    void SetWaitInterval(DWORD ms);

protected:
    void Execute() override;

private:
    void PostDueTimers();

    TIcsClock* clock_;
    TEvent wakeUp_{false, false};
    std::atomic<DWORD> waitInterval_;
    const UINT timerMsg_;
};

// The clocks of the process, each with its number of users (timers).
class TIcsClockPool {
public:
    static constexpr int MaxTimersPerClock = 1000;
    static constexpr DWORD MinResolution = 100;

    TIcsClockPool() = default;
    // Frees every clock, stopping its thread.
    ~TIcsClockPool();
    TIcsClockPool(const TIcsClockPool&) = delete;
    TIcsClockPool& operator=(const TIcsClockPool&) = delete;

    // The first clock with room, or a new one.
    TIcsClock* Acquire();
    // One user less; frees the clock with its last user (a keep-running clock keeps its
    // last count). Returns true when no clock is left.
    bool Release(TIcsClock* clock);
    std::size_t ClockCount() const { return entries_.size(); }

private:
    struct TEntry {
        std::unique_ptr<TIcsClock> clock;
        int users;
    };
    std::vector<TEntry> entries_;
};

// Under the unit lock; the pool is created with the first clock and freed with the last.
TIcsClock* AcquireClock();
void ReleaseClock(TIcsClock* clock);

// Unit start-up (idempotent): the unit lock and the registered thread-timer message.
// Raises EIcsTimerException when the message cannot be registered.
void IcsThreadTimerUnitInit();
// Frees the pool, stopping every clock thread. Call once no thread timer exists any more.
void IcsThreadTimerUnitFinalize();
// Number of clocks in the pool (0 when there is no pool).
std::size_t IcsClockPoolClockCount();

} // namespace lp
