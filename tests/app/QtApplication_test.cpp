/*
 * Tests that TQtApplication lets window messages and Qt's own events share one thread. The fixture
 * installs the application globally and owns a probe component with a window; tests post or send
 * the probe's message, often from another thread, and then run a Qt loop or WaitForInput until the
 * handler has recorded what they expect. They cover message order, the handling thread, timers,
 * nested waits and termination. Long limits such as 60000 ms are there so that a wait which misses
 * its wake-up fails on elapsed time.
 */
#include "app/QtApplication.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "dispatch/IcsThreadTimer.h"
#include "dispatch/IcsWndControl.h"

using lp::TQtApplication;

namespace {

// A component with a message id of its own, as every network component has.
class TProbe final : public lp::TIcsWndControl {
public:
    // Called while the object is still a TProbe: virtual calls made from a base destructor no
    // longer reach the overrides below.
    ~TProbe() override { FinalRelease(true); }
    lp::UINT MsgProbe = 0;
    std::function<void(lp::TMessage&)> OnProbe;

protected:
    // Has to match ReserveMessageIds, which takes one id beyond the base class's.
    int MessageIdCount() override { return TIcsWndControl::MessageIdCount() + 1; }
    void ReserveMessageIds() override {
        TIcsWndControl::ReserveMessageIds();
        MsgProbe = handler_->RegisterMessageId(this);
    }
    void ReleaseMessageIds() override {
        // Released in the reverse order of reserving: the probe's own id first, then the base's.
        handler_->UnregisterMessageId(MsgProbe);
        TIcsWndControl::ReleaseMessageIds();
    }
    void HandleMessage(lp::TMessage& msg) override {
        // MsgProbe is 0 until an id is reserved, so the second test keeps a message numbered 0
        // from being taken for the probe's. Other messages go on to the base class.
        if (msg.Msg == MsgProbe && MsgProbe != 0) {
            if (OnProbe) OnProbe(msg);
        } else {
            TIcsWndControl::HandleMessage(msg);
        }
    }
};

// Sets up and removes the global application around each test. TearDown clears the global pointer
// before destroying the object it points to; probe_ is a member, so it is destroyed only after
// that.
class QtApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<TQtApplication>();
        lp::SetApplication(app_.get());
        // Fetched once on the test's thread; the posting threads then use the stored handle.
        hwnd_ = probe_.WindowHandle();
        ASSERT_NE(hwnd_, 0u);
    }
    void TearDown() override {
        lp::SetApplication(nullptr);
        app_.reset();
    }
    // Runs a Qt event loop until Done returns true; false when the guard time ran out.
    bool RunUntil(const std::function<bool()>& done, int guardMs = 10000) {
        // Two timers drive the loop: poll asks done every 5 ms and guard ends the loop when time
        // is up. The condition is therefore checked between events, not at the moment it becomes
        // true.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        poll.start(5);
        QTimer guard;
        guard.setSingleShot(true);
        bool timedOut = false;
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            loop.quit();
        });
        guard.start(guardMs);
        // A condition that already holds returns true without running the loop, so no events are
        // processed in that case.
        if (!done()) loop.exec();
        return !timedOut;
    }

    std::unique_ptr<TQtApplication> app_;
    TProbe probe_;
    lp::HWND hwnd_ = 0;
};

} // namespace

TEST_F(QtApplicationTest, MessagesPostedFromAnotherThreadRunInQtsLoop) {
    const lp::DWORD mainThread = lp::GetCurrentThreadId();
    std::vector<lp::WPARAM> got;
    bool allOnMain = true;
    probe_.OnProbe = [&](lp::TMessage& m) {
        got.push_back(m.WParam);
        allOnMain = allOnMain && lp::GetCurrentThreadId() == mainThread;
    };
    std::atomic<bool> posted{true};
    std::thread poster([&] {
        // After a failed post the && skips the remaining ones, and posted stays false for the
        // check after the join.
        for (int i = 0; i < 300; ++i)
            posted = posted && lp::PostMessageA(hwnd_, probe_.MsgProbe, i, 0);
    });
    ASSERT_TRUE(RunUntil([&] { return got.size() == 300; }));
    poster.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(allOnMain);
    // The value posted is its index, so this checks that messages from one thread arrive in order,
    // with none lost or doubled.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(got[i], i);
}

TEST_F(QtApplicationTest, MessagesPostedOnTheMainThreadRunToo) {
    // Posts from the owning thread do not wake its descriptor; the loop still finds them.
    int count = 0;
    probe_.OnProbe = [&](lp::TMessage&) {
        // The test posts the first message and the handler the other 19, each from inside the
        // previous one; at count 20 it stops.
        if (++count < 20) lp::PostMessageA(hwnd_, probe_.MsgProbe, 0, 0);
    };
    ASSERT_TRUE(lp::PostMessageA(hwnd_, probe_.MsgProbe, 0, 0));
    EXPECT_TRUE(RunUntil([&] { return count == 20; }));
}

TEST_F(QtApplicationTest, QtEventsGetTheirTurnDuringAFlood) {
    constexpr int total = 5000;
    int handled = 0;
    int handledWhenQtRan = -1;
    probe_.OnProbe = [&](lp::TMessage&) {
        // The first message starts a zero timer, which notes how many messages had been handled
        // when Qt got to run it.
        if (++handled == 1) QTimer::singleShot(0, [&] { handledWhenQtRan = handled; });
    };
    std::thread poster([&] {
        for (int i = 0; i < total; ++i)
            lp::PostMessageA(hwnd_, probe_.MsgProbe, i, 0);
    });
    // Joining before the loop starts means the whole flood is already queued when the first
    // message is handled.
    poster.join();
    ASSERT_TRUE(RunUntil([&] { return handled == total && handledWhenQtRan >= 0; }));
    EXPECT_GT(handledWhenQtRan, 0);
    // A drain that emptied the queue in one go would leave 5000 here; a smaller number shows that
    // Qt ran in between.
    EXPECT_LT(handledWhenQtRan, total);
}

TEST_F(QtApplicationTest, SentMessagesFromAnotherThreadAreAnswered) {
    probe_.OnProbe = [&](lp::TMessage& m) { m.Result = m.WParam * 2; };
    std::atomic<lp::LRESULT> result{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        result = lp::SendMessageA(hwnd_, probe_.MsgProbe, 21, 0);
        done = true;
    });
    // The sender blocks until this thread has handled the message, so the loop must run before the
    // join, or both would wait forever. The handler's 21 * 2 comes back as the result.
    EXPECT_TRUE(RunUntil([&] { return done.load(); }));
    sender.join();
    EXPECT_EQ(result, 42);
}

TEST_F(QtApplicationTest, WindowTimerFiresInQtsLoop) {
    lp::TIcsTimer timer(&probe_);
    int fired = 0;
    timer.SetInterval(20);
    timer.SetOnTimer([&](lp::TObject*) { ++fired; });
    ASSERT_TRUE(RunUntil([&] { return fired >= 3; }));
    timer.SetEnabled(false);
    const int now = fired;
    // The condition is never true, so this just runs the loop for 100 ms, five timer intervals,
    // and the false result is expected.
    RunUntil([] { return false; }, 100);
    EXPECT_EQ(fired, now);
}

TEST_F(QtApplicationTest, ThreadTimerFiresInQtsLoop) {
    // Its clock thread posts to the owner's window; the handler runs on the main thread.
    const lp::DWORD mainThread = lp::GetCurrentThreadId();
    lp::TIcsThreadTimer timer(&probe_);
    int fired = 0;
    bool onMain = true;
    timer.SetInterval(100);
    timer.SetOnTimer([&](lp::TObject*) {
        ++fired;
        onMain = onMain && lp::GetCurrentThreadId() == mainThread;
    });
    ASSERT_TRUE(RunUntil([&] { return fired >= 2; }));
    EXPECT_TRUE(onMain);
}

TEST_F(QtApplicationTest, WaitEndsOnInputAndLetsQtRun) {
    bool handled = false;
    bool qtRan = false;
    probe_.OnProbe = [&](lp::TMessage&) { handled = true; };
    // Due at 10 ms, well before the message at 100 ms, so it can only have run inside the wait.
    QTimer::singleShot(10, [&] { qtRan = true; });
    std::thread poster([&] {
        lp::Sleep(100);
        lp::PostMessageA(hwnd_, probe_.MsgProbe, 0, 0);
    });
    QElapsedTimer clock;
    clock.start();
    // A long limit, so that only the posted message can end the wait in time.
    lp::Application().WaitForInput(60000);
    const auto elapsed = clock.elapsed();
    poster.join();
    EXPECT_LT(elapsed, 30000);
    // No loop or pump runs after the wait, so the message must have been handled within
    // WaitForInput.
    EXPECT_TRUE(handled);
    EXPECT_TRUE(qtRan);
    EXPECT_FALSE(lp::Application().Terminated());
    EXPECT_EQ(app_->ActiveWaitCount(), 0u);
}

TEST_F(QtApplicationTest, WaitEndsAtItsTimeoutWithoutInput) {
    QElapsedTimer clock;
    clock.start();
    lp::Application().WaitForInput(150);
    // Allows 10 ms less than the requested 150 for timer rounding.
    EXPECT_GE(clock.elapsed(), 140);
    EXPECT_FALSE(lp::Application().Terminated());
}

TEST_F(QtApplicationTest, WaitReturnsAtOnceWhenAMessageIsWaiting) {
    bool handled = false;
    probe_.OnProbe = [&](lp::TMessage&) { handled = true; };
    lp::PostMessageA(hwnd_, probe_.MsgProbe, 0, 0);
    QElapsedTimer clock;
    clock.start();
    lp::Application().WaitForInput(60000);
    EXPECT_LT(clock.elapsed(), 30000);
    // The wait is only required to return early; the message may still be queued, so it is
    // processed here before the check.
    lp::Application().ProcessMessages();
    EXPECT_TRUE(handled);
}

TEST_F(QtApplicationTest, AHandlerMayWaitAndMessagesArriveInsideItsWait) {
    // The synchronous requests wait inside message handlers: the drain must be re-entrant.
    std::vector<int> events;
    probe_.OnProbe = [&](lp::TMessage& m) {
        if (m.WParam == 1) {
            events.push_back(1);
            // The thread is detached, so it gets copies of the handle and id and touches nothing
            // of the fixture.
            std::thread([h = hwnd_, id = probe_.MsgProbe] {
                lp::Sleep(50);
                lp::PostMessageA(h, id, 2, 0);
            }).detach();
            // Message 2 re-enters this handler during the wait or the pump and makes the size 2,
            // which ends the loop. Only then is 3 added, giving 1, 2, 3. The 1000 ms limits one
            // turn, not the whole wait.
            while (events.size() < 2 && !lp::Application().Terminated()) {
                lp::Application().WaitForInput(1000);
                probe_.PumpMessages();
            }
            events.push_back(3);
        } else {
            events.push_back(static_cast<int>(m.WParam));
        }
    };
    std::thread([h = hwnd_, id = probe_.MsgProbe] { lp::PostMessageA(h, id, 1, 0); }).join();
    ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<int>{1, 2, 3}));
}

TEST_F(QtApplicationTest, PumpMessagesRunsWhatIsQueued) {
    int handled = 0;
    probe_.OnProbe = [&](lp::TMessage&) { ++handled; };
    for (int i = 0; i < 3; ++i)
        lp::PostMessageA(hwnd_, probe_.MsgProbe, i, 0);
    // Handles the queue directly, without a Qt loop running.
    probe_.PumpMessages();
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(lp::QueuedMessageCount(), 0u);
}

TEST_F(QtApplicationTest, TerminateEndsTheWaitAndLaterWaitsReturnAtOnce) {
    QTimer::singleShot(50, [&] { lp::Application().Terminate(); });
    QElapsedTimer clock;
    clock.start();
    lp::Application().WaitForInput(60000);
    EXPECT_LT(clock.elapsed(), 30000);
    EXPECT_TRUE(lp::Application().Terminated());
    EXPECT_TRUE(probe_.Terminated());
    clock.restart();
    // Termination is lasting: with nothing posted and no timer due, only the ended state can make
    // this second wait return early.
    lp::Application().WaitForInput(60000);
    EXPECT_LT(clock.elapsed(), 30000);
}

TEST_F(QtApplicationTest, ClosingTheWindowEndsARunningWait) {
    QWidget window;
    window.show();
    bool waitReturned = false;
    bool terminatedAfterWait = false;
    // Started from a timer so that the wait runs nested inside exec, as it does when a button
    // handler waits. The inner timer closes the window 50 ms into that wait.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(50, [&] { window.close(); });
        lp::Application().WaitForInput(60000);
        waitReturned = true;
        terminatedAfterWait = lp::Application().Terminated();
        // Once the application is ending a new wait must not block.
        lp::Application().WaitForInput(60000);
    });
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 2 tells a hang apart from the normal end, where closing the last window makes exec
    // return 0.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(30000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(waitReturned);
    EXPECT_TRUE(terminatedAfterWait);
}
