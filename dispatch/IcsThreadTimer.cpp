#include "dispatch/IcsThreadTimer.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

namespace lp {

namespace {

// Guards the pool. Never destroyed, so that a late finalisation or a timer freed during
// process exit still finds it.
TIcsCriticalSection& UnitLock() {
    static auto* lock = new TIcsCriticalSection;
    return *lock;
}

TIcsClockPool* g_pool = nullptr; // guarded by the unit lock
std::atomic<std::uintptr_t> g_timerSerial{1};

std::string SystemErrorText(DWORD code) {
    return "System error. Code: " + std::to_string(code) + ".";
}

} // namespace

// ---------------------------------------------------------------- unit

void IcsThreadTimerUnitInit() {
    UnitLock();
    if (IcsThreadTimerMsg() == 0) throw EIcsTimerException(SystemErrorText(GetLastError()));
}

void IcsThreadTimerUnitFinalize() {
    std::lock_guard lk(UnitLock());
    delete g_pool;
    g_pool = nullptr;
}

std::size_t IcsClockPoolClockCount() {
    std::lock_guard lk(UnitLock());
    return g_pool ? g_pool->ClockCount() : 0;
}

TIcsClock* AcquireClock() {
    std::lock_guard lk(UnitLock());
    if (!g_pool) g_pool = new TIcsClockPool;
    return g_pool->Acquire();
}

void ReleaseClock(TIcsClock* clock) {
    std::lock_guard lk(UnitLock());
    if (!g_pool || !clock) return;
    if (g_pool->Release(clock)) {
        delete g_pool;
        g_pool = nullptr;
    }
}

// ---------------------------------------------------------------- TIcsClockPool

TIcsClockPool::~TIcsClockPool() {
    // Stop the threads before anything of the clocks goes.
    for (TEntry& e : entries_)
        e.clock.reset();
}

TIcsClock* TIcsClockPool::Acquire() {
    for (TEntry& e : entries_) {
        if (e.users < MaxTimersPerClock) {
            ++e.users;
            return e.clock.get();
        }
    }
    entries_.push_back(TEntry{std::make_unique<TIcsClock>(this), 1});
    return entries_.back().clock.get();
}

bool TIcsClockPool::Release(TIcsClock* clock) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const TEntry& e) { return e.clock.get() == clock; });
    if (it == entries_.end()) return entries_.empty();
    // A keep-running clock is never given up by its users; only finalisation frees it.
    if (!(clock->KeepRunning() && it->users == 1)) --it->users;
    if (it->users == 0) entries_.erase(it);
    return entries_.empty();
}

// ---------------------------------------------------------------- TIcsClock

TIcsClock::TIcsClock(TIcsClockPool* pool) : pool_(pool) {}

TIcsClock::~TIcsClock() {
    thread_.reset();
}

void TIcsClock::RegisterTimer(TIcsThreadTimer* timer) {
    // Taken before the clock lock: acquiring a window takes the dispatch locks.
    HWND wnd = timer->OwnerControl()->WindowHandle();
    std::lock_guard lk(lock_);
    // A thread that ended on an error is replaced.
    if (thread_ && thread_->Finished()) thread_.reset();
    {
        std::lock_guard ll(listLock_);
        if (std::find(timers_.begin(), timers_.end(), timer) != timers_.end())
            throw EIcsTimerException("Timer already exists");
    }
    if (!thread_) {
        thread_ = std::make_unique<TIcsClockThread>(this, TIcsClockPool::MinResolution, IcsThreadTimerMsg());
        thread_->Start();
    }
    {
        std::lock_guard ll(listLock_);
        timer->startTick_ = GetTickCount();
        timer->messageQueued_ = false;
        timer->postWnd_ = wnd;
        timer->postWndInvalid_ = false;
        timer->period_ = timer->Interval();
        timers_.push_back(timer);
    }
    if (thread_->WaitInterval() == INFINITE) thread_->SetWaitInterval(TIcsClockPool::MinResolution);
}

void TIcsClock::UnregisterTimer(TIcsThreadTimer* timer) {
    std::lock_guard lk(lock_);
    bool empty;
    {
        std::lock_guard ll(listLock_);
        timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
        empty = timers_.empty();
    }
    if (!empty) return;
    // Not under the list lock: the thread takes it in its pass and on its way out.
    if (keepRunning_ && thread_)
        thread_->SetWaitInterval(INFINITE);
    else
        thread_.reset();
}

void TIcsClock::TimerHandled(TIcsThreadTimer* timer) {
    std::lock_guard ll(listLock_);
    timer->messageQueued_ = false;
    timer->startTick_ = GetTickCount();
}

std::size_t TIcsClock::TimerCount() {
    std::lock_guard ll(listLock_);
    return timers_.size();
}

bool TIcsClock::ThreadRunning() {
    std::lock_guard lk(lock_);
    return thread_ && !thread_->Finished();
}

bool TIcsClock::ThreadSleeping() {
    std::lock_guard lk(lock_);
    return thread_ && !thread_->Finished() && thread_->WaitInterval() == INFINITE;
}

// ---------------------------------------------------------------- TIcsClockThread

TIcsClockThread::TIcsClockThread(TIcsClock* clock, DWORD waitInterval, UINT timerMsg)
    : clock_(clock), waitInterval_(waitInterval), timerMsg_(timerMsg) {}

TIcsClockThread::~TIcsClockThread() {
    Terminate();
    wakeUp_.SetEvent();
    WaitFor();
}

void TIcsClockThread::SetWaitInterval(DWORD ms) {
    if (ms != INFINITE && ms < TIcsClockPool::MinResolution) ms = TIcsClockPool::MinResolution;
    waitInterval_ = ms;
    wakeUp_.SetEvent();
}

void TIcsClockThread::Execute() {
    // The name shows in debuggers and in ps; 15 characters is the limit.
    pthread_setname_np(pthread_self(), "TIcsClockThread");
    auto leave = [this] {
        if (!Terminated()) Terminate();
        std::lock_guard ll(clock_->listLock_);
        clock_->timers_.clear();
    };
    try {
        while (!Terminated()) {
            TWaitResult r = wakeUp_.WaitFor(waitInterval_);
            if (r == TWaitResult::wrSignaled) continue; // stop, or a new interval
            if (r == TWaitResult::wrAbandoned) break;
            if (r == TWaitResult::wrError) throw EIcsTimerException(SystemErrorText(GetLastError()));
            PostDueTimers();
            std::this_thread::yield();
        }
    } catch (...) {
        leave();
        throw;
    }
    leave();
}

void TIcsClockThread::PostDueTimers() {
    const DWORD now = GetTickCount();
    // Posting never waits for the receiver, so the list lock is held for the whole pass.
    std::lock_guard ll(clock_->listLock_);
    for (TIcsThreadTimer* t : clock_->timers_) {
        if (Terminated()) return;
        if (t->postWndInvalid_) continue;
        if (t->messageQueued_) {
            t->startTick_ = now;
            continue;
        }
        if (!IcsTimerElapsed(t->startTick_, now, t->period_)) continue;
        if (PostMessageA(t->postWnd_, timerMsg_, reinterpret_cast<WPARAM>(t),
                         static_cast<LPARAM>(t->Identity()))) {
            t->startTick_ = now;
            t->messageQueued_ = true;
            continue;
        }
        DWORD err = GetLastError();
        if (err == ERROR_INVALID_WINDOW_HANDLE)
            t->postWndInvalid_ = true;
        else if (err == ERROR_NOT_ENOUGH_QUOTA)
            return; // the queue is full: try again in the next pass
        // other failures are retried in the next pass
    }
}

// ---------------------------------------------------------------- TIcsThreadTimer

TIcsThreadTimer::TIcsThreadTimer(TIcsWndControl* owner) : TIcsTimer(owner, true) {
    IcsThreadTimerUnitInit();
    identity_ = g_timerSerial.fetch_add(1);
    clock_ = AcquireClock();
    IcsRegisterThreadTimer(identity_, this);
}

TIcsThreadTimer::~TIcsThreadTimer() {
    // First of all, so that a message already on its way finds no timer and is dropped.
    IcsUnregisterThreadTimer(identity_);
    enabled_ = false;
    try {
        clock_->UnregisterTimer(this);
    } catch (...) {
        LogDroppedToDebugger("Thread timer destructor");
    }
    ReleaseClock(clock_);
    clock_ = nullptr;
}

bool TIcsThreadTimer::KeepClockRunning() const {
    return clock_->KeepRunning();
}

void TIcsThreadTimer::SetKeepClockRunning(bool value) {
    clock_->SetKeepRunning(value);
}

bool TIcsThreadTimer::PostWindowInvalid() const {
    std::lock_guard ll(clock_->listLock_);
    return postWndInvalid_;
}

void TIcsThreadTimer::UpdateTimer() {
    clock_->UnregisterTimer(this);
    if (!enabled_ || interval_ == 0 || !onTimer_) return;
    try {
        clock_->RegisterTimer(this);
    } catch (...) {
        enabled_ = false;
        throw;
    }
}

void TIcsThreadTimer::HandleTimerMessage(TMessage&) {
    try {
        if (enabled_ && onTimer_) onTimer_(this);
    } catch (...) {
        clock_->TimerHandled(this);
        throw;
    }
    clock_->TimerHandled(this);
}

} // namespace lp
