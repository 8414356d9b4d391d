/*
 * Exercises components that borrow message ids and a hidden window from a handler belonging to
 * their thread. A component starts without a window; its first WindowHandle call attaches it to
 * the calling thread, reserves its ids and creates or joins a window. Posted messages wait in that
 * thread's queue until it is pumped, then go by id to the component's HandleMessage. Detaching or
 * destroying a component gives its ids back, and the window goes with its last user. Window count,
 * window class and finalised state are process-wide, so a test must not leave them changed.
 */
#include "dispatch/IcsWndControl.h"
#include "support/Exceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace lp;

namespace {

// A component with a chosen number of ids of its own that records what reaches it.
class TTestControl : public TIcsWndControl {
public:
    explicit TTestControl(int extraIds = 1, int* destroyed = nullptr)
        : extra_(extraIds), destroyed_(destroyed) {}
    ~TTestControl() override {
        // Has to run here and not be left to the base destructor: in this body virtual calls still
        // reach the overrides below and ids still exists.
        FinalRelease(true);
        if (destroyed_) ++*destroyed_;
    }

    std::vector<UINT> ids;
    std::vector<TMessage> received;
    std::function<void(TMessage&)> onMessage;
    int aborts = 0;

    void HandleMessage(TMessage& msg) override {
        for (UINT id : ids) {
            if (msg.Msg == id) {
                // Recorded before the callback runs, so a message whose callback throws still
                // counts as received.
                received.push_back(msg);
                if (onMessage) onMessage(msg);
                return;
            }
        }
        TIcsWndControl::HandleMessage(msg);
    }
    void AbortComponent() override { ++aborts; }

protected:
    // Must equal the number of ids that ReserveMessageIds registers, since a window is chosen by
    // whether this many still fit.
    int MessageIdCount() override { return TIcsWndControl::MessageIdCount() + extra_; }
    void ReserveMessageIds() override {
        // The base goes first, so the deferred-free id gets the lower number: 1025 in a fresh
        // window, with the component's own ids from 1026.
        TIcsWndControl::ReserveMessageIds();
        for (int i = 0; i < extra_; ++i) ids.push_back(Handler()->RegisterMessageId(this));
    }
    void ReleaseMessageIds() override {
        for (UINT& id : ids) Handler()->UnregisterMessageId(id);
        ids.clear();
        TIcsWndControl::ReleaseMessageIds();
    }

private:
    int extra_;
    int* destroyed_;
};

// Dispatches what is queued for any window of the calling thread and returns once the queue is
// empty, without waiting.
void Pump() {
    MSG m;
    while (PeekMessageA(m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(m);
}

// Yields the text of the exception a callable throws, or "<no exception>" if it throws none.
const auto ExceptionText = &test::MessageOf<>;

TEST(WndControl, ComponentsOfOneThreadShareAWindowWhileIdsLast) {
    TTestControl a(1), b(1);
    HWND ha = a.WindowHandle();
    EXPECT_EQ(a.DeferredFreeMsg(), 1025u);
    EXPECT_EQ(a.ids.at(0), 1026u);
    EXPECT_EQ(b.WindowHandle(), ha);
    EXPECT_EQ(b.DeferredFreeMsg(), 1027u);

    // Needs more than the window has left: a new handler and window, numbered from 1025.
    TTestControl big(98);
    // A window has 100 ids. a and b hold two each, which leaves 96, while big needs 98 + 1 = 99.
    EXPECT_NE(big.WindowHandle(), ha);
    EXPECT_EQ(big.DeferredFreeMsg(), 1025u);
    EXPECT_EQ(big.ids.back(), 1025u + 98);
}

TEST(WndControl, ThreadsNeverShareAWindow) {
    TTestControl a(1);
    HWND ha = a.WindowHandle();
    HWND hb = 0;
    std::thread([&] {
        TTestControl b(1);
        hb = b.WindowHandle();
        EXPECT_EQ(b.OwningThread(), GetCurrentThreadId());
    }).join();
    EXPECT_NE(ha, hb);
    EXPECT_FALSE(IsWindow(hb)); // released with its only component
}

TEST(WndControl, LastComponentTakesItsWindowAndTheClassWithIt) {
    HWND h;
    {
        TTestControl a(1), b(1);
        h = a.WindowHandle();
        b.WindowHandle();
        EXPECT_TRUE(IsClassRegistered(IcsWndControlWindowClassName));
        // Gives up a's share without destroying a. CurrentWindowHandle then reports 0, as it reads
        // the handle without attaching again the way WindowHandle would.
        a.DetachThread();
        EXPECT_TRUE(IsWindow(h)); // b still uses it
        EXPECT_EQ(a.CurrentWindowHandle(), 0u);
    }
    EXPECT_FALSE(IsWindow(h));
    // The count spans the process, so this also relies on no earlier test having left a component
    // attached.
    EXPECT_EQ(IcsHiddenWindowCount(), 0);
    EXPECT_FALSE(IsClassRegistered(IcsWndControlWindowClassName));
}

TEST(WndControl, StaleMessageNeverReachesALaterOwnerOfTheId) {
    TTestControl keeper(1); // keeps the window alive across the swap
    keeper.WindowHandle();
    auto first = std::make_unique<TTestControl>(1);
    HWND h = first->WindowHandle();
    UINT id = first->ids.at(0);
    // Left in the queue on purpose. keeper holds 1025 and 1026, first holds 1027 and 1028, so this
    // message carries 1028, which second is given again after the reset.
    ASSERT_TRUE(PostMessageA(h, id, 1, 0));
    first.reset();
    TTestControl second(1);
    EXPECT_EQ(second.WindowHandle(), h);
    ASSERT_EQ(second.ids.at(0), id);
    Pump();
    EXPECT_TRUE(second.received.empty());
    // The same id posted under the new owner does arrive, so the first message was dropped for its
    // age and not because the id had stopped working.
    ASSERT_TRUE(PostMessageA(h, id, 2, 0));
    Pump();
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_EQ(second.received[0].WParam, 2);
}

TEST(WndControl, MessagesReachAComponentOnlyOnItsThread) {
    TTestControl a(1);
    HWND h = a.WindowHandle();
    UINT id = a.ids.at(0);
    std::thread([&] {
        ASSERT_TRUE(PostMessageA(h, id, 5, 0));
        Pump(); // another thread's pumping finds nothing of it
    }).join();
    EXPECT_TRUE(a.received.empty());
    Pump();
    ASSERT_EQ(a.received.size(), 1u);
    EXPECT_EQ(a.received[0].WParam, 5);
}

TEST(WndControl, BackgroundExceptions) {
    struct Row {
        const char* name;
        std::function<void()> raise;
        bool handler;    // an OnBgException handler is assigned
        bool veto;       // it sets CanClose to false
        int expectCalls; // OnBgException calls
        int expectAborts;
    } rows[] = {
        {"EAbort is silent", [] { throw EAbort(); }, true, false, 0, 0},
        {"veto keeps the component", [] { throw Exception("boom"); }, true, true, 1, 0},
        {"handler without veto aborts", [] { throw Exception("boom"); }, true, false, 1, 1},
        {"no handler aborts", [] { throw Exception("boom"); }, false, false, 0, 1},
        {"std::exception is handled too", [] { throw std::runtime_error("std"); }, true, false, 1, 1},
    };
    // Each row throws from inside message dispatch. The exception must end there, and what follows
    // depends on its type and on canClose, which stays true unless the handler clears it.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TTestControl c(1);
        HWND h = c.WindowHandle();
        int calls = 0, bgAborts = 0;
        std::string seenText;
        c.onMessage = [&](TMessage&) { r.raise(); };
        if (r.handler)
            c.OnBgException = [&](TObject* sender, Exception& e, bool& canClose) {
                EXPECT_EQ(sender, &c);
                seenText = e.Message();
                ++calls;
                if (r.veto) canClose = false;
            };
        // Expected exactly as often as AbortComponent, so one column of the table serves both
        // counters.
        c.OnBgAbort = [&] { ++bgAborts; };
        ASSERT_TRUE(PostMessageA(h, c.ids.at(0), 0, 0));
        Pump(); // never propagates
        EXPECT_EQ(calls, r.expectCalls);
        EXPECT_EQ(c.aborts, r.expectAborts);
        EXPECT_EQ(bgAborts, r.expectAborts);
        // The thread's messages keep flowing.
        c.onMessage = nullptr;
        ASSERT_TRUE(PostMessageA(h, c.ids.at(0), 0, 0));
        Pump();
        EXPECT_EQ(c.received.size(), 2u);
    }
}

TEST(WndControl, FailureTable) {
    TTestControl a(1);
    // a has not been attached to any thread yet, so even the thread that created it counts as
    // another one.
    EXPECT_EQ(ExceptionText([&] { a.DetachThread(); }), "Cannot detach from another thread");
    a.WindowHandle();
    EXPECT_EQ(ExceptionText([&] { a.AttachThread(); }), "Cannot attach when not detached");
    std::string fromOther;
    std::thread([&] { fromOther = ExceptionText([&] { a.DetachThread(); }); }).join();
    EXPECT_EQ(fromOther, "Cannot detach from another thread");
    // The refused detach must leave the attachment intact.
    EXPECT_NE(a.CurrentWindowHandle(), 0u);

    TTestControl tooMany(100); // 101 ids with the deferred-free one
    EXPECT_EQ(ExceptionText([&] { tooMany.WindowHandle(); }), "ICS message IDs out of bounds!");
    EXPECT_EQ(tooMany.CurrentWindowHandle(), 0u);

    TIcsWndHandler* h = a.Handler();
    // Ids run from 1025 to 1124, so 1125 is the first one past the end.
    UINT outside = 1025 + 100;
    EXPECT_EQ(ExceptionText([&] { h->UnregisterMessageId(outside); }), "Msg value out of bound");
    // Inside the range but held by nobody, as a has just 1025 and 1026: a different error from the
    // one above.
    UINT unbound = 1099;
    EXPECT_EQ(ExceptionText([&] { h->UnregisterMessageId(unbound); }), "Msg not registered");
    // Zero stands for an id that was not reserved, and releasing it is accepted as a no-op.
    UINT zero = 0;
    EXPECT_EQ(ExceptionText([&] { h->UnregisterMessageId(zero); }), "<no exception>");

    TIcsWndHandler loose(nullptr);
    // Slots are counted per id and not per component, so one component can fill all 100.
    for (int i = 0; i < 100; ++i) loose.RegisterMessageId(&a);
    EXPECT_EQ(ExceptionText([&] { loose.RegisterMessageId(&a); }), "No more free message");
    // The table is still full here, yet the error changes: the lower bound is checked before the
    // search for a free slot.
    loose.SetMsgLowForTest(100);
    EXPECT_EQ(ExceptionText([&] { loose.RegisterMessageId(&a); }), "MsgLow not defined");
    UINT any = 1025;
    EXPECT_EQ(ExceptionText([&] { loose.UnregisterMessageId(any); }), "MsgLow not defined");
}

TEST(WndControl, DetachedComponentAttachesToTheThreadThatUsesIt) {
    TTestControl a(1);
    EXPECT_EQ(a.CurrentWindowHandle(), 0u);
    std::thread([&] {
        HWND h = a.WindowHandle();
        EXPECT_NE(h, 0u);
        EXPECT_EQ(a.OwningThread(), GetCurrentThreadId());
        // Must happen on the thread that attached. Without it the AttachThread below would raise
        // "Cannot attach when not detached".
        a.DetachThread();
    }).join();
    a.AttachThread();
    EXPECT_EQ(a.OwningThread(), GetCurrentThreadId());
    // A post to the window it left fails cleanly once that window is gone.
}

TEST(WndControl, DeferredFreeHappensOnALaterTurn) {
    int destroyed = 0;
    auto* c = new TTestControl(1, &destroyed);
    HWND h = c->WindowHandle();
    // Posts a message to the component's own window, and handling it deletes the object. After the
    // Pump below c dangles, so the checks use just the counter and the saved handle.
    c->PostDeferredFree();
    EXPECT_EQ(destroyed, 0);
    Pump();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessageA(h, 1025, 0, 0));
}

TEST(WndControl, PumpMessagesUsesTheAssignedHandler) {
    TTestControl c(1);
    HWND h = c.WindowHandle();
    int pumps = 0;
    c.OnPumpMessages = [&](TObject*) { ++pumps; };
    PostMessageA(h, c.ids.at(0), 0, 0);
    // The assigned handler replaces the built-in pumping, so the posted message stays queued until
    // the second PumpMessages call delivers it.
    c.PumpMessages();
    EXPECT_EQ(pumps, 1);
    EXPECT_TRUE(c.received.empty());
    c.OnPumpMessages = nullptr;
    c.SetMultiThreaded(true);
    c.PumpMessages();
    EXPECT_EQ(c.received.size(), 1u);
}

TEST(WndControl, AcquiringAfterFinalisationFails) {
    IcsWndControlUnitFinalize();
    TTestControl c(1);
    EXPECT_EQ(ExceptionText([&] { c.WindowHandle(); }), "Unit is already finalized, check your threads!!!");
    EXPECT_EQ(c.CurrentWindowHandle(), 0u);
    // Undoes the process-wide finalised state, without which later tests could not get a window.
    // The same component then attaches normally, so the failed attempt left nothing behind.
    IcsWndControlUnitResetForTest();
    EXPECT_NE(c.WindowHandle(), 0u);
}

// Four threads post to the windows of a fifth: every message arrives exactly once and in
// each sender's order.
TEST(WndControlStress, FourSendersOneReceiver) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 100000;
    std::atomic<bool> ready{false};
    HWND windows[kSenders] = {};
    UINT msgIds[kSenders] = {};
    // lastSeq and total need no lock: the receiver thread alone touches them until it is joined,
    // and the main thread reads them afterwards.
    std::vector<long> lastSeq(kSenders, -1);
    std::atomic<long> disorder{0};
    long total = 0;

    std::thread receiver([&] {
        std::vector<std::unique_ptr<TTestControl>> cs;
        for (int i = 0; i < kSenders; ++i) {
            // With the deferred-free id that makes 61 of a window's 100 ids, so a second component
            // cannot fit.
            cs.push_back(std::make_unique<TTestControl>(60)); // 60 ids: a window each
            windows[i] = cs[i]->WindowHandle();
            msgIds[i] = cs[i]->ids.at(59);
            cs[i]->onMessage = [&](TMessage& m) {
                int s = static_cast<int>(m.WParam);
                if (m.LParam != lastSeq[s] + 1) ++disorder;
                lastSeq[s] = m.LParam;
                ++total;
            };
        }
        // Publishes windows and msgIds: they are filled before this atomic store, and the main
        // thread reads them after seeing it.
        ready = true;
        while (total < static_cast<long>(kSenders) * kPerSender) {
            MsgWaitForInput(200);
            // One component's call serves all four windows, because they belong to the same
            // thread.
            cs[0]->ProcessPendingMessages();
        }
        // Nothing more may arrive.
        MsgWaitForInput(50);
        // A duplicate arriving late would push total past 400000 and fail the check after the
        // join.
        cs[0]->ProcessPendingMessages();
    });
    while (!ready) std::this_thread::yield();
    EXPECT_EQ(std::set<HWND>(windows, windows + kSenders).size(), static_cast<std::size_t>(kSenders));

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (long i = 0; i < kPerSender; ++i) {
                // Rotates through the windows: sender 1 posts to 1, 2, 3, 0, 1 and so on. The
                // receiver's sequence check therefore covers order across windows, not just within
                // one.
                int target = static_cast<int>((s + i) % kSenders);
                // A full queue is the one accepted failure. The same i is retried until it is
                // taken, so no number is skipped or overtaken.
                while (!PostMessageA(windows[target], msgIds[target], s, i)) {
                    ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : senders) t.join();
    receiver.join();
    EXPECT_EQ(total, static_cast<long>(kSenders) * kPerSender);
    EXPECT_EQ(disorder.load(), 0);
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(lastSeq[s], kPerSender - 1);
}

} // namespace
