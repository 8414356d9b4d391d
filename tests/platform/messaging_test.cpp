/*
 * Runs the message queue, windows, timers, descriptor watches and threads for real and checks what
 * comes out. The fixture registers one window class whose procedure appends each message it is
 * handed to a vector, reached through a thread-local pointer that SetUp sets and TearDown clears.
 * A typical test creates windows, posts to them, pumps the queue on its own thread and compares
 * the record with what was posted. Because the pointer is per thread, a message is recorded just
 * when the procedure runs on the thread that ran SetUp, which the cross-thread test relies on. The
 * last two tests need no window: tick arithmetic across the 32-bit wrap, and a thread whose work
 * throws.
 */
#include "platform/Messaging.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace lp;

namespace {

struct Seen {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
};
// Null on a thread that has not run SetUp, so a procedure run there records nothing instead of
// racing on the fixture's vector.
thread_local std::vector<Seen>* t_seen = nullptr;

LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (t_seen) t_seen->push_back({h, m, w, l});
    // The sum lets a sender check that both parameters arrived and the result came back: 40 and 2
    // give 42.
    return static_cast<LRESULT>(w + l);
}

const char* const kClass = "MessagingTestClass";

class MessagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture never unregisters the class, so a later test in the same process finds it
        // present and must not register it again.
        if (!IsClassRegistered(kClass)) {
            ASSERT_TRUE(RegisterClassA(kClass, RecordingProc));
        }
        t_seen = &seen;
    }
    void TearDown() override {
        MSG m;
        // Leftovers are dropped without dispatch, so the next test on this thread starts from an
        // empty queue and its counts are its own.
        while (PeekMessageA(m, 0, 0, 0, PM_REMOVE)) {
        }
        // The vector dies with the fixture; a procedure call after that must not write through the
        // old pointer.
        t_seen = nullptr;
    }
    // Zero for the window and both ids means no filter. It returns once the queue is empty and
    // does not wait for messages still to come.
    void DrainAndDispatch() {
        MSG m;
        while (PeekMessageA(m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(m);
    }
    std::vector<Seen> seen;
};

TEST_F(MessagingTest, PostedMessagesArriveInOrderAndFiltersSelect) {
    HWND a = CreateWindowA(kClass);
    HWND b = CreateWindowA(kClass);
    ASSERT_NE(a, 0u);
    ASSERT_NE(a, b);
    ASSERT_TRUE(PostMessageA(a, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageA(b, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostMessageA(a, WM_USER + 3, 3, 0));

    MSG m;
    // A window filter and an id range pick the matching message, leaving the rest queued.
    ASSERT_TRUE(PeekMessageA(m, b, 0, 0, PM_NOREMOVE));
    // PM_NOREMOVE left this one queued, so of the three posted just WM_USER + 3 is taken out
    // below, and the count is 2.
    EXPECT_EQ(m.message, WM_USER + 2);
    ASSERT_TRUE(PeekMessageA(m, a, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3);
    EXPECT_EQ(QueuedMessageCount(), 2u);
    EXPECT_FALSE(PeekMessageA(m, a, WM_USER + 3, WM_USER + 3, PM_REMOVE));

    DrainAndDispatch();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, WM_USER + 1);
    EXPECT_EQ(seen[0].hwnd, a);
    EXPECT_EQ(seen[1].msg, WM_USER + 2);
    EXPECT_EQ(seen[1].hwnd, b);
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(MessagingTest, DestroyedWindowRefusesPostsAndIdsAreNeverReused) {
    HWND a = CreateWindowA(kClass);
    ASSERT_TRUE(PostMessageA(a, WM_USER + 1, 0, 0));
    ASSERT_TRUE(DestroyWindow(a));
    EXPECT_FALSE(IsWindow(a));
    // Its queued messages went with it.
    EXPECT_EQ(QueuedMessageCount(), 0u);
    EXPECT_FALSE(PostMessageA(a, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    HWND b = CreateWindowA(kClass);
    EXPECT_NE(a, b);
    // Greater, not merely different: handles are expected to climb, so a stale one cannot come to
    // name a newer window.
    EXPECT_GT(b, a);
    DestroyWindow(b);
}

TEST_F(MessagingTest, FullQueueRefusesPostsAndLosesNothing) {
    HWND a = CreateWindowA(kClass);
    for (std::size_t i = 0; i < MaxQueuedMessages; ++i) ASSERT_TRUE(PostMessageA(a, WM_USER, static_cast<WPARAM>(i), 0));
    // The -1 marks the refused post. Had it been appended, the size check below would fail; had it
    // pushed out an older message, the order check would.
    EXPECT_FALSE(PostMessageA(a, WM_USER, -1, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    DrainAndDispatch();
    ASSERT_EQ(seen.size(), MaxQueuedMessages);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].w, static_cast<WPARAM>(i));
    // The refusal must not stick: once drained, the queue takes posts again.
    EXPECT_TRUE(PostMessageA(a, WM_USER, 0, 0));
    DestroyWindow(a);
}

TEST_F(MessagingTest, RemoveQueuedMessagesDropsOneIdOfOneWindow) {
    HWND a = CreateWindowA(kClass);
    HWND b = CreateWindowA(kClass);
    for (int i = 0; i < 5; ++i) {
        PostMessageA(a, WM_USER + 1, i, 0);
        PostMessageA(a, WM_USER + 2, i, 0);
        PostMessageA(b, WM_USER + 1, i, 0);
    }
    // Of 15 posts five match both keys. The ten left are WM_USER + 2 for a and WM_USER + 1 for b,
    // so a match on the id alone or the window alone would show.
    EXPECT_EQ(RemoveQueuedMessages(a, WM_USER + 1), 5u);
    DrainAndDispatch();
    ASSERT_EQ(seen.size(), 10u);
    for (const Seen& s : seen) EXPECT_FALSE(s.hwnd == a && s.msg == WM_USER + 1);
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(MessagingTest, SendMessageAcrossThreadsWaitsForTheOwner) {
    HWND a = CreateWindowA(kClass);
    // Same thread: a direct call.
    EXPECT_EQ(SendMessageA(a, WM_USER + 9, 40, 2), 42);
    ASSERT_EQ(seen.size(), 1u);

    // Zero means no answer yet, which works because the expected answer, 5 + 6 = 11, is not zero.
    // The loop below calls nothing but MsgWaitForInput, so that wait has to run the sent message
    // itself.
    std::atomic<LRESULT> result{0};
    std::thread other([&] { result = SendMessageA(a, WM_USER + 9, 5, 6); });
    // The sent message is handled when the owner pumps.
    while (result == 0) MsgWaitForInput(50);
    other.join();
    EXPECT_EQ(result.load(), 11);
    // The second record went through this thread's t_seen, so the procedure ran here and not on
    // the sending thread.
    ASSERT_EQ(seen.size(), 2u);
    DestroyWindow(a);
}

TEST_F(MessagingTest, RegisteredMessagesAreStableAndDistinct) {
    UINT a = RegisterWindowMessageA("LinkProbe.Test.A");
    UINT b = RegisterWindowMessageA("LinkProbe.Test.B");
    EXPECT_GE(a, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(RegisterWindowMessageA("LinkProbe.Test.A"), a);
    UINT fromThread = 0;
    std::thread([&] { fromThread = RegisterWindowMessageA("LinkProbe.Test.A"); }).join();
    EXPECT_EQ(fromThread, a);
    EXPECT_EQ(RegisterWindowMessageA(""), 0u);
}

TEST_F(MessagingTest, WaitEndsOnTimeoutOrOnAPostFromAnotherThread) {
    HWND a = CreateWindowA(kClass);
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(MsgWaitForInput(60));
    // Asks for 55 of the 60 ms, leaving room for the granularity of the tick clock.
    EXPECT_GE(TickDiff(t0, GetTickCount()), 55u);

    std::thread poster([&] {
        Sleep(30);
        PostMessageA(a, WM_USER + 5, 0, 0);
    });
    EXPECT_TRUE(MsgWaitForInput(5000));
    poster.join();
    DrainAndDispatch();
    ASSERT_EQ(seen.size(), 1u);
    DestroyWindow(a);
}

TEST_F(MessagingTest, WindowTimerDeliversAtMostOneQueuedTick) {
    HWND a = CreateWindowA(kClass);
    ASSERT_TRUE(SetTimer(a, 7, 20));
    Sleep(120); // several periods pass while nobody pumps
    MSG m;
    int timers = 0;
    while (PeekMessageA(m, 0, 0, 0, PM_REMOVE))
        if (m.message == WM_TIMER && m.wParam == 7) ++timers;
    // In 120 ms a 20 ms timer falls due about six times, yet one tick is found: ticks do not pile
    // up behind one still waiting.
    EXPECT_EQ(timers, 1);
    // And it keeps running.
    ASSERT_TRUE(MsgWaitForInput(2000));
    ASSERT_TRUE(PeekMessageA(m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_TRUE(KillTimer(a, 7));
    EXPECT_FALSE(KillTimer(a, 7));
    // Four periods long, so a timer that survived KillTimer would end this wait.
    EXPECT_FALSE(MsgWaitForInput(80));
    DestroyWindow(a);
}

TEST_F(MessagingTest, WatchedDescriptorRunsItsCallbackInTheWait) {
    HWND a = CreateWindowA(kClass);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Takes the byte out in the callback, since a descriptor left readable could call back again,
    // and posts a message so that the effect also shows in the queue. WatchFd gets its address, so
    // it has to outlive the watch.
    struct Watcher : FdWatcher {
        HWND target;
        int calls = 0;
        void OnFdReady(int fd, std::uint32_t) override {
            ++calls;
            char c;
            (void)!read(fd, &c, 1);
            PostMessageA(target, WM_USER + 77, fd, 0);
        }
    } w;
    w.target = a;
    ASSERT_TRUE(WatchFd(a, sv[0], 0x001 /* EPOLLIN */, &w));
    EXPECT_FALSE(MsgWaitForInput(30));
    std::thread writer([&] {
        Sleep(20);
        (void)!write(sv[1], "x", 1);
    });
    EXPECT_TRUE(MsgWaitForInput(5000));
    writer.join();
    EXPECT_EQ(w.calls, 1);
    DrainAndDispatch();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, WM_USER + 77);
    UnwatchFd(sv[0]);
    (void)!write(sv[1], "y", 1);
    // A byte is waiting at sv[0] again, but with the watch removed it must not end the wait.
    EXPECT_FALSE(MsgWaitForInput(30));
    close(sv[0]);
    close(sv[1]);
    DestroyWindow(a);
}

TEST_F(MessagingTest, WindowsOfAnEndedThreadAreGone) {
    HWND fromThread = 0;
    // The join puts the thread's end before the checks; no one calls DestroyWindow, so the end
    // alone must remove the window.
    std::thread([&] { fromThread = CreateWindowA(kClass); }).join();
    ASSERT_NE(fromThread, 0u);
    EXPECT_FALSE(IsWindow(fromThread));
    EXPECT_FALSE(PostMessageA(fromThread, WM_USER, 0, 0));
}

TEST_F(MessagingTest, QuitMessageEndsGetMessage) {
    HWND a = CreateWindowA(kClass);
    PostMessageA(a, WM_USER + 1, 0, 0);
    PostQuitMessage(3);
    MSG m;
    // The ordinary message comes out before the quit, which then makes GetMessageA return false
    // with the exit code 3 in wParam.
    ASSERT_TRUE(GetMessageA(m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_FALSE(GetMessageA(m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3);
    DestroyWindow(a);
}

TEST(TickCount, DifferenceSurvivesTheWrap) {
    // The wanted results are those of unsigned 32-bit subtraction: 0x10 - 0xFFFFFFF0 wraps to
    // 0x20, and 0 - 1 to 0xFFFFFFFF.
    struct Row {
        DWORD start, now, elapsed;
    } rows[] = {
        {0, 0, 0},
        {100, 250, 150},
        {0xFFFFFFF0u, 0x00000010u, 0x20},
        {0xFFFFFFFFu, 0, 1},
        {1, 0, 0xFFFFFFFFu},
    };
    for (const Row& r : rows) EXPECT_EQ(TickDiff(r.start, r.now), r.elapsed) << r.start << " " << r.now;
}

} // namespace

// A thread whose work throws ends, is seen finished, and says why on standard error.
TEST(Thread, AnExceptionEndsItAndIsReported) {
    // Throws either a standard exception, whose text must appear in the report, or an int, which
    // has no text to give.
    struct Throwing : TThread {
        bool typed = true;
        void Execute() override {
            if (typed) throw std::runtime_error("the work failed");
            throw 42;
        }
    };
    for (const bool typed : {true, false}) {
        // Capture starts before the thread does, and WaitFor precedes reading it back, so the
        // whole report falls inside.
        testing::internal::CaptureStderr();
        Throwing t;
        t.typed = typed;
        t.Start();
        t.WaitFor();
        EXPECT_TRUE(t.Finished());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  typed ? "A thread ended on an exception: the work failed\n"
                        : "A thread ended on an exception of an unknown type\n");
    }
}
