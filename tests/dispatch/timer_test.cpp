// Window timers (TIcsTimer) and thread timers (TIcsThreadTimer with its clocks). Timing
// checks use lower bounds that the design guarantees and generous upper bounds, so that
// a loaded machine does not fail them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dispatch/IcsThreadTimer.h"
#include "dispatch/IcsWndControl.h"
#include "platform/Messaging.h"
#include "support/Exceptions.h"

using namespace lp;

namespace {

using SteadyClock = std::chrono::steady_clock;

void PumpOnce(DWORD waitMs) {
    MsgWaitForInput(waitMs);
    MSG m;
    while (PeekMessageA(m, 0, 0, 0, PM_REMOVE)) {
        TranslateMessage(m);
        DispatchMessageA(m);
    }
}

// Dispatches the thread's messages until pred() holds or the time is up.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
        if (left <= 0) return pred();
        PumpOnce(static_cast<DWORD>(std::min<long long>(left, 20)));
    }
    return true;
}

void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

// Waits without dispatching anything.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (SteadyClock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

const auto TimerErrorOf = &test::MessageOf<EIcsTimerException>;

// Counts the restarts that the property writers cause.
class TCountingTimer : public TIcsTimer {
public:
    using TIcsTimer::TIcsTimer;
    int updates = 0;

protected:
    void UpdateTimer() override {
        ++updates;
        TIcsTimer::UpdateTimer();
    }
};

class TimerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Every timer is gone by now: frees kept clocks so the next test starts clean.
        IcsThreadTimerUnitFinalize();
        EXPECT_EQ(IcsClockPoolClockCount(), 0u);
    }
};

// ---------------------------------------------------------------- window timers

TEST_F(TimerTest, WindowTimerRunsOnlyWithOnTimerAndStartsAtTheDefaultInterval) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsTimer(&owner);
    EXPECT_TRUE(t->Enabled());
    EXPECT_EQ(t->Interval(), 1000u);

    // Enabled, with an interval, but no handler: no timer runs.
    t->SetInterval(30);
    EXPECT_FALSE(MsgWaitForInput(250));
    EXPECT_EQ(QueuedMessageCount(), 0u);

    t->SetInterval(1000);
    std::vector<DWORD> fired;
    const DWORD started = GetTickCount();
    t->SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, t);
        fired.push_back(GetTickCount());
    });
    ASSERT_TRUE(PumpUntil([&] { return !fired.empty(); }, 6000));
    EXPECT_GE(TickDiff(started, fired[0]), 995u);
    EXPECT_LT(TickDiff(started, fired[0]), 5000u);
}

TEST_F(TimerTest, WindowTimerIntervalZeroStopsAndSettingItBackStarts) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsTimer(&owner);
    int calls = 0;
    t->SetInterval(50);
    t->SetOnTimer([&](TObject*) { ++calls; });
    ASSERT_TRUE(PumpUntil([&] { return calls >= 2; }, 5000));

    // Let a WM_TIMER wait in the queue, then stop: that one is not delivered either.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    MSG m;
    ASSERT_TRUE(PeekMessageA(m, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    const int before = calls;
    t->SetInterval(0);
    EXPECT_EQ(QueuedMessageCount(), 0u);
    PumpFor(300);
    EXPECT_EQ(calls, before);

    t->SetInterval(50);
    EXPECT_TRUE(PumpUntil([&] { return calls > before; }, 5000));
}

TEST_F(TimerTest, OnlyChangedValuesRestartButOnTimerAlwaysDoes) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TCountingTimer(&owner);
    TNotifyEvent handler = [](TObject*) {};
    struct Step {
        const char* what;
        std::function<void()> apply;
        int restarts;
    };
    const Step steps[] = {
        {"Enabled unchanged", [&] { t->SetEnabled(true); }, 0},
        {"Interval unchanged", [&] { t->SetInterval(1000); }, 0},
        {"OnTimer assigned", [&] { t->SetOnTimer(handler); }, 1},
        {"OnTimer assigned again", [&] { t->SetOnTimer(handler); }, 1},
        {"Enabled changed", [&] { t->SetEnabled(false); }, 1},
        {"Enabled unchanged (false)", [&] { t->SetEnabled(false); }, 0},
        {"Interval changed", [&] { t->SetInterval(400); }, 1},
    };
    for (const Step& s : steps) {
        const int before = t->updates;
        s.apply();
        EXPECT_EQ(t->updates - before, s.restarts) << s.what;
    }
}

TEST_F(TimerTest, AssigningOnTimerRestartsTheRunningPeriod) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsTimer(&owner);
    DWORD firedAt = 0;
    TNotifyEvent handler = [&](TObject*) {
        if (!firedAt) firedAt = GetTickCount();
    };
    t->SetInterval(600);
    t->SetOnTimer(handler);
    PumpFor(200);
    ASSERT_EQ(firedAt, 0u);
    const DWORD restarted = GetTickCount();
    t->SetOnTimer(handler);
    ASSERT_TRUE(PumpUntil([&] { return firedAt != 0; }, 5000));
    EXPECT_GE(TickDiff(restarted, firedAt), 599u);
}

// Both kinds of timer check their owner and its window in the same way.
TEST_F(TimerTest, OwnerAndWindowAreRequired) {
    using Factory = std::function<TIcsTimer*(TIcsWndControl*)>;
    const std::pair<const char*, Factory> kinds[] = {
        {"window timer", [](TIcsWndControl* o) { return new TIcsTimer(o); }},
        {"thread timer", [](TIcsWndControl* o) { return new TIcsThreadTimer(o); }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TimerErrorOf([&] { make(nullptr); }), "Owner not assigned");
        EXPECT_EQ(IcsClockPoolClockCount(), 0u);

        TIcsWndControl owner; // never asked for its window
        TIcsTimer* t = make(&owner);
        EXPECT_EQ(TimerErrorOf([&] { t->SetInterval(10); }), "No window available");
        EXPECT_EQ(TimerErrorOf([&] { t->SetEnabled(false); }), "No window available");
        EXPECT_EQ(TimerErrorOf([&] { t->SetOnTimer([](TObject*) {}); }), "No window available");
        EXPECT_EQ(t->Interval(), 1000u);
        EXPECT_TRUE(t->Enabled());
        EXPECT_FALSE(t->OnTimer());
        EXPECT_EQ(owner.CurrentWindowHandle(), 0u);
        t->SetEnabled(true); // unchanged: no check, nothing to do
    }
}

TEST_F(TimerTest, RefusedWindowTimerIsDisabled) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsTimer(&owner);
    // Window timers belong to the window's thread; from another one the system refuses.
    std::string error;
    std::thread([&] { error = TimerErrorOf([&] { t->SetOnTimer([](TObject*) {}); }); }).join();
    EXPECT_EQ(error, "No more timers");
    EXPECT_FALSE(t->Enabled());
    EXPECT_TRUE(t->OnTimer());
}

TEST_F(TimerTest, WindowTimerOfAFreedOwnerStopsAndItsMessagesAreDropped) {
    TIcsWndControl keeper;
    auto* owner = new TIcsWndControl;
    const HWND wnd = owner->WindowHandle();
    ASSERT_EQ(keeper.WindowHandle(), wnd); // one hidden window for both
    auto* t = new TIcsTimer(owner);
    int calls = 0;
    t->SetInterval(30);
    t->SetOnTimer([&](TObject*) { ++calls; });
    ASSERT_TRUE(PumpUntil([&] { return calls >= 1; }, 5000));
    const std::uintptr_t oldId = t->Identity();
    const int callsAtDelete = calls;

    // The owner lets the shared window go before its timers are destroyed; the timer must
    // still stop on that window.
    delete owner;
    EXPECT_FALSE(MsgWaitForInput(300));

    auto* other = new TIcsTimer(&keeper);
    int otherCalls = 0;
    other->SetInterval(60000);
    other->SetOnTimer([&](TObject*) { ++otherCalls; });
    EXPECT_NE(other->Identity(), oldId);
    ASSERT_TRUE(PostMessageA(wnd, WM_TIMER, static_cast<WPARAM>(oldId), 0));
    PumpFor(100);
    EXPECT_EQ(calls, callsAtDelete);
    EXPECT_EQ(otherCalls, 0);
    ASSERT_TRUE(PostMessageA(wnd, WM_TIMER, static_cast<WPARAM>(other->Identity()), 0));
    PumpFor(100);
    EXPECT_EQ(otherCalls, 1);
}

// Window timers and thread timers number themselves independently; a thread timer going
// away must not take a window timer with the same number along.
TEST_F(TimerTest, ThreadTimerLeavesTheWindowTimerWithTheSameNumberAlone) {
    TIcsWndControl owner;
    owner.WindowHandle();
    std::vector<TIcsTimer*> windowTimers{new TIcsTimer(&owner)};
    std::vector<TIcsThreadTimer*> threadTimers{new TIcsThreadTimer(&owner)};
    while (windowTimers.back()->Identity() != threadTimers.back()->Identity()) {
        if (windowTimers.back()->Identity() < threadTimers.back()->Identity())
            windowTimers.push_back(new TIcsTimer(&owner));
        else
            threadTimers.push_back(new TIcsThreadTimer(&owner));
    }
    TIcsTimer* w = windowTimers.back();
    int calls = 0;
    w->SetInterval(30);
    w->SetOnTimer([&](TObject*) { ++calls; });
    delete threadTimers.back();
    EXPECT_TRUE(PumpUntil([&] { return calls >= 1; }, 5000));
}

// ---------------------------------------------------------------- thread timers

TEST_F(TimerTest, ThreadTimerBelowTheResolutionFiresAboutEvery100ms) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsThreadTimer(&owner);
    std::vector<DWORD> fired;
    t->SetInterval(30);
    t->SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, t);
        fired.push_back(GetTickCount());
    });
    ASSERT_TRUE(PumpUntil([&] { return fired.size() >= 6; }, 10000));
    const DWORD average = TickDiff(fired[0], fired[5]) / 5;
    EXPECT_GE(average, 70u);
    EXPECT_LE(average, 400u);
}

TEST_F(TimerTest, SlowHandlerDelaysTheNextCallWithoutBacklog) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsThreadTimer(&owner);
    struct Call {
        DWORD start, end;
        std::size_t queuedAtEnd;
    };
    std::vector<Call> calls;
    t->SetInterval(150);
    t->SetOnTimer([&](TObject*) {
        Call c{GetTickCount(), 0, 0};
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        c.queuedAtEnd = QueuedMessageCount();
        c.end = GetTickCount();
        calls.push_back(c);
    });
    ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 3; }, 15000));
    for (std::size_t k = 0; k < calls.size(); ++k) {
        // While a call runs, nothing more is posted for the timer.
        EXPECT_EQ(calls[k].queuedAtEnd, 0u) << k;
        if (k == 0) continue;
        const DWORD gap = TickDiff(calls[k - 1].end, calls[k].start);
        EXPECT_GE(gap, 150u) << k;
        EXPECT_LT(gap, 2000u) << k;
    }
}

TEST_F(TimerTest, QueuedMessageOfADestroyedOrDisabledTimerIsNotDelivered) {
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disabled");
        TIcsWndControl owner;
        owner.WindowHandle();
        auto* a = new TIcsThreadTimer(&owner);
        int callsA = 0;
        a->SetInterval(100);
        a->SetOnTimer([&](TObject*) { ++callsA; });
        // Nothing is dispatched until the clock has posted.
        ASSERT_TRUE(WaitUntil([] { return QueuedMessageCount() > 0; }, 5000));
        const std::uintptr_t idA = a->Identity();
        if (destroy) {
            delete a;
            a = nullptr;
        } else {
            a->SetEnabled(false);
        }
        EXPECT_EQ(QueuedMessageCount(), 1u);

        // A new timer, quite possibly at the freed address, must not get the old message.
        auto* b = new TIcsThreadTimer(&owner);
        int callsB = 0;
        b->SetInterval(60000);
        b->SetOnTimer([&](TObject*) { ++callsB; });
        EXPECT_NE(b->Identity(), idA);
        PumpFor(300);
        EXPECT_EQ(callsA, 0);
        EXPECT_EQ(callsB, 0);
        EXPECT_EQ(QueuedMessageCount(), 0u);

        // The same message shape with b's own identity does arrive.
        ASSERT_TRUE(PostMessageA(owner.WindowHandle(), IcsThreadTimerMsg(), reinterpret_cast<WPARAM>(b),
                                 static_cast<LPARAM>(b->Identity())));
        PumpFor(50);
        EXPECT_EQ(callsB, 1);
    }
}

TEST_F(TimerTest, RaisingHandlerDoesNotStopTheThreadTimer) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsThreadTimer(&owner);
    int calls = 0;
    t->SetInterval(100);
    t->SetOnTimer([&](TObject*) {
        if (++calls == 1) throw Exception("first call fails");
    });
    EXPECT_TRUE(PumpUntil([&] { return calls >= 2; }, 5000));
}

TEST_F(TimerTest, TheThousandAndFirstTimerGetsASecondClockAndThread) {
    auto* owner = new TIcsWndControl;
    owner->WindowHandle();
    std::vector<TIcsThreadTimer*> timers;
    for (int i = 0; i < 1001; ++i)
        timers.push_back(new TIcsThreadTimer(owner));
    TIcsClock* first = timers[0]->Clock();
    for (int i = 1; i < 1000; ++i)
        ASSERT_EQ(timers[i]->Clock(), first) << i;
    TIcsClock* second = timers[1000]->Clock();
    EXPECT_NE(second, first);
    EXPECT_EQ(IcsClockPoolClockCount(), 2u);
    EXPECT_FALSE(first->ThreadRunning());

    int callsFirst = 0, callsSecond = 0;
    timers[999]->SetInterval(100);
    timers[999]->SetOnTimer([&](TObject*) { ++callsFirst; });
    timers[1000]->SetInterval(100);
    timers[1000]->SetOnTimer([&](TObject*) { ++callsSecond; });
    EXPECT_TRUE(first->ThreadRunning());
    EXPECT_TRUE(second->ThreadRunning());
    EXPECT_TRUE(PumpUntil([&] { return callsFirst >= 1 && callsSecond >= 1; }, 5000));

    delete timers[1000]; // the second clock's only user
    EXPECT_EQ(IcsClockPoolClockCount(), 1u);
    delete owner; // frees the other thousand
    EXPECT_EQ(IcsClockPoolClockCount(), 0u);
}

TEST_F(TimerTest, KeepClockRunningLeavesTheIdleThreadAsleep) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        TIcsWndControl owner;
        owner.WindowHandle();
        auto* t = new TIcsThreadTimer(&owner);
        t->SetKeepClockRunning(keep);
        EXPECT_EQ(t->KeepClockRunning(), keep);
        int calls = 0;
        t->SetInterval(100);
        t->SetOnTimer([&](TObject*) { ++calls; });
        TIcsClock* clock = t->Clock();
        EXPECT_TRUE(clock->ThreadRunning());
        EXPECT_FALSE(clock->ThreadSleeping());

        t->SetEnabled(false); // the clock's last timer leaves
        EXPECT_EQ(clock->ThreadRunning(), keep);
        EXPECT_EQ(clock->ThreadSleeping(), keep);

        t->SetEnabled(true); // wakes the sleeping thread, or starts a new one
        EXPECT_TRUE(clock->ThreadRunning());
        EXPECT_FALSE(clock->ThreadSleeping());
        EXPECT_TRUE(PumpUntil([&] { return calls >= 1; }, 5000));

        delete t;
        EXPECT_EQ(IcsClockPoolClockCount(), keep ? 1u : 0u);
        if (keep) {
            // The clock outlives its last user, asleep, and serves the next timer.
            EXPECT_TRUE(clock->ThreadSleeping());
            auto* next = new TIcsThreadTimer(&owner);
            EXPECT_EQ(next->Clock(), clock);
            delete next;
            EXPECT_EQ(IcsClockPoolClockCount(), 1u);
        }
        IcsThreadTimerUnitFinalize();
        EXPECT_EQ(IcsClockPoolClockCount(), 0u);
    }
}

TEST_F(TimerTest, TimerWhoseWindowWentIsNotPostedToUntilRegisteredAgain) {
    TIcsWndControl owner;
    const HWND oldWnd = owner.WindowHandle();
    auto* t = new TIcsThreadTimer(&owner);
    int calls = 0;
    t->SetInterval(1000); // long enough that nothing is posted before the window goes
    t->SetOnTimer([&](TObject*) { ++calls; });
    owner.DetachThread(); // its only component: the window is destroyed
    ASSERT_FALSE(IsWindow(oldWnd));
    ASSERT_TRUE(WaitUntil([&] { return t->PostWindowInvalid(); }, 5000));

    ASSERT_NE(owner.WindowHandle(), oldWnd);
    PumpFor(400);
    EXPECT_EQ(calls, 0);

    t->SetInterval(100); // registered anew, with the owner's new window
    EXPECT_FALSE(t->PostWindowInvalid());
    EXPECT_TRUE(PumpUntil([&] { return calls >= 1; }, 5000));
}

TEST_F(TimerTest, FullQueueEndsThePassAndIsRetried) {
    TIcsWndControl owner;
    const HWND wnd = owner.WindowHandle();
    // Fill the queue first, so that no message of the timer can be in it already. The
    // filler id belongs to no component: default processing.
    const UINT filler = WM_USER + 500;
    std::size_t posted = 0;
    while (PostMessageA(wnd, filler, 0, 0))
        ++posted;
    ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    ASSERT_EQ(posted, MaxQueuedMessages);

    auto* a = new TIcsThreadTimer(&owner);
    int callsA = 0;
    a->SetInterval(100);
    a->SetOnTimer([&](TObject*) { ++callsA; });

    // A second timer behind a in the same clock, owned by a thread whose queue has room.
    std::atomic<int> callsB{0};
    std::atomic<bool> stop{false};
    std::atomic<TIcsClock*> clockB{nullptr};
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joiner() {
            stop = true;
            if (t.joinable()) t.join();
        }
    };
    std::thread other;
    Joiner joiner{stop, other};
    other = std::thread([&] {
        TIcsWndControl otherOwner;
        otherOwner.WindowHandle();
        auto* b = new TIcsThreadTimer(&otherOwner);
        b->SetInterval(100);
        b->SetOnTimer([&](TObject*) { ++callsB; });
        clockB = b->Clock();
        while (!stop)
            PumpOnce(20);
    });
    ASSERT_TRUE(WaitUntil([&] { return clockB != nullptr; }, 5000));
    EXPECT_EQ(clockB.load(), a->Clock());

    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // several passes
    EXPECT_EQ(callsB, 0);
    EXPECT_FALSE(a->PostWindowInvalid());

    // Once the queue drains, both are served again.
    EXPECT_TRUE(PumpUntil([&] { return callsA >= 1 && callsB >= 1; }, 5000));
}

TEST_F(TimerTest, RegisteringATimerTwiceIsRefused) {
    TIcsWndControl owner;
    owner.WindowHandle();
    auto* t = new TIcsThreadTimer(&owner);
    t->SetOnTimer([](TObject*) {});
    ASSERT_EQ(t->Clock()->TimerCount(), 1u);
    EXPECT_EQ(TimerErrorOf([&] { t->Clock()->RegisterTimer(t); }), "Timer already exists");
    EXPECT_EQ(t->Clock()->TimerCount(), 1u);
}

TEST(TimerTicks, ElapsedTimeIsTakenModulo2To32) {
    struct Row {
        DWORD start, now, interval;
        bool due;
    };
    const Row rows[] = {
        {5, 105, 100, true},
        {5, 104, 100, false},
        {0xFFFFFFFFu, 0x00000000u, 1, true},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, false},
        {0xFFFFFF9Cu, 0x00000000u, 100, true}, // exactly 100 ms across the wrap
        {0xFFFFFF9Cu, 0xFFFFFFFFu, 100, false},
        {0xFFFFFFF0u, 0x00000050u, 0x60, true},
        {0xFFFFFFF0u, 0x00000050u, 0x61, false},
        {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(IcsTimerElapsed(r.start, r.now, r.interval), r.due)
            << std::hex << r.start << " -> " << r.now << " / " << r.interval;
}

} // namespace
