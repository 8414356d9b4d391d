/*
 * Gives components a hidden window whose messages are routed back to them by message id, and
 * builds timers on top of it. A component that needs a window takes a handler for its own thread
 * from the shared pool, reserves ids there and returns them on release; the last id to go takes
 * the window with it, and the handler follows. The window procedure finds a component by id, or a
 * timer through a registry keyed by a number in the message. A window has to be released on the
 * thread that acquired it, which DetachThread checks.
 */
#include "dispatch/IcsWndControl.h"

#include "platform/Application.h"
#include "platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace lp {

const char* const IcsWndControlWindowClassName = "IcsWndControlWindowClass";

namespace {

std::atomic<bool> g_initialised{false};
// Once set, AcquireWindow refuses new windows and ReleaseWindow frees the pool as soon as it is
// empty.
bool g_finalised = false;
TIcsWndHandlerPool* g_pool = nullptr;
TIcsCriticalSection* g_classLock = nullptr;
// Counts the live windows of all threads under g_classLock; the window class is dropped when it
// returns to 0.
int g_hiddenWindows = 0;
UINT g_threadTimerMsg = 0;

// Live timers by the value their messages carry; guarded by its own mutex because thread
// timers are created on any thread.
std::mutex& TimerRegistryMutex() {
    // Allocated and not freed, like the two maps below, so a timer destroyed during static
    // destruction still finds them.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_map<std::uintptr_t, TIcsTimer*>& WindowTimers() {
    static auto* m = new std::unordered_map<std::uintptr_t, TIcsTimer*>;
    return *m;
}
std::unordered_map<std::uintptr_t, TIcsTimer*>& ThreadTimers() {
    static auto* m = new std::unordered_map<std::uintptr_t, TIcsTimer*>;
    return *m;
}

// Starts at 1, which leaves 0 for a timer that is being destroyed.
std::atomic<std::uintptr_t> g_windowTimerSerial{1};

LRESULT IcsHiddenWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* handler = static_cast<TIcsWndHandler*>(GetWindowUserData(hwnd));
    // The handler is stored after CreateWindowA returns and cleared before DestroyWindow, so
    // messages sent during either take the default path.
    if (!handler) return DefWindowProcA(hwnd, msg, wParam, lParam);
    TMessage m{msg, wParam, lParam, 0};
    handler->WndProc(m);
    // m lives on this stack, so its result can be read even if the message deleted the handler.
    return m.Result;
}

void EnsureUnitStarted() {
    // Only the call that flips the flag does the setup. A pool freed later is not rebuilt here.
    if (g_initialised.exchange(true)) return;
    g_pool = new TIcsWndHandlerPool;
    g_classLock = new TIcsCriticalSection;
    g_threadTimerMsg = RegisterWindowMessageA("TIDEWELL_ICS_THREAD_TIMER");
}

void FreePoolIfEmpty() {
    if (g_pool && g_pool->ListCount() == 0) {
        delete g_pool;
        g_pool = nullptr;
    }
}

} // namespace

void IcsWndControlUnitInit() { EnsureUnitStarted(); }

void IcsWndControlUnitFinalize() {
    EnsureUnitStarted();
    // A pool still in use survives this; ReleaseWindow frees it when the last component lets go.
    FreePoolIfEmpty();
    g_finalised = true;
}

void IcsWndControlUnitResetForTest() {
    g_finalised = false;
    if (!g_pool) g_pool = new TIcsWndHandlerPool;
}

int IcsHiddenWindowCount() {
    EnsureUnitStarted();
    std::lock_guard lk(*g_classLock);
    return g_hiddenWindows;
}

UINT IcsThreadTimerMsg() {
    EnsureUnitStarted();
    return g_threadTimerMsg;
}

void IcsRegisterWindowTimer(std::uintptr_t id, TIcsTimer* timer) {
    std::lock_guard lk(TimerRegistryMutex());
    WindowTimers()[id] = timer;
}
void IcsUnregisterWindowTimer(std::uintptr_t id) {
    std::lock_guard lk(TimerRegistryMutex());
    WindowTimers().erase(id);
}
void IcsRegisterThreadTimer(std::uintptr_t identity, TIcsTimer* timer) {
    std::lock_guard lk(TimerRegistryMutex());
    ThreadTimers()[identity] = timer;
}
void IcsUnregisterThreadTimer(std::uintptr_t identity) {
    std::lock_guard lk(TimerRegistryMutex());
    ThreadTimers().erase(identity);
}

// ---------------------------------------------------------------- TIcsWndHandler

TIcsWndHandler::TIcsWndHandler(TIcsWndHandlerList* ownerList)
    : map_(IcsMsgIdsPerWindow, nullptr), ownerList_(ownerList) {}

TIcsWndHandler::~TIcsWndHandler() {
    if (handle_) DeallocateHWnd();
}

UINT TIcsWndHandler::RegisterMessageId(TIcsWndControl* component) {
    if (msgLow_ < WM_USER) throw EIcsException("MsgLow not defined");
    if (registered_ >= IcsMsgIdsPerWindow) throw EIcsException("No more free message");
    for (int i = 0; i < IcsMsgIdsPerWindow; ++i) {
        // Takes the lowest free slot, so returned ids are used again: with slots 0 and 2 taken,
        // the next id is msgLow_ + 1.
        if (!map_[i]) {
            map_[i] = component;
            ++registered_;
            return msgLow_ + static_cast<UINT>(i);
        }
    }
    throw EIcsException("No more free message");
}

void TIcsWndHandler::UnregisterMessageId(UINT& id) {
    if (id == 0) return;
    if (msgLow_ < WM_USER) throw EIcsException("MsgLow not defined");
    if (id < msgLow_ || id >= msgLow_ + IcsMsgIdsPerWindow) throw EIcsException("Msg value out of bound");
    UINT slot = id - msgLow_;
    if (!map_[slot]) throw EIcsException("Msg not registered");
    map_[slot] = nullptr;
    --registered_;
    // A later owner of the same id must never see a message posted for the old one.
    if (handle_) RemoveQueuedMessages(handle_, id);
    // id is the caller's own variable; at 0, a second release of it returns at the top instead of
    // hitting a slot that may have a new owner.
    id = 0;
    // Only the window goes here. The handler object stays until it is passed to FreeHandler.
    if (registered_ == 0) DeallocateHWnd();
}

void TIcsWndHandler::AllocateHWnd() {
    // Components that share a handler share its window, so only the first of them creates it.
    if (handle_) return;
    std::lock_guard lk(*g_classLock);
    // The class is shared by all threads. Test, registration and count stay under one lock so that
    // a DeallocateHWnd elsewhere cannot drop the class in between.
    if (!IsClassRegistered(IcsWndControlWindowClassName)) {
        if (!RegisterClassA(IcsWndControlWindowClassName, IcsHiddenWndProc))
            throw EIcsException("Unable to register TIcsWndControl hidden window class. Error #" +
                                std::to_string(GetLastError()) + ".");
    }
    HWND h = CreateWindowA(IcsWndControlWindowClassName);
    if (!h)
        throw EIcsException("Unable to create TIcsWndControl hidden window.  Error #" +
                            std::to_string(GetLastError()) + ".");
    SetWindowUserData(h, this);
    handle_ = h;
    ++g_hiddenWindows;
}

void TIcsWndHandler::DeallocateHWnd() {
    if (!handle_) return;
    std::fill(map_.begin(), map_.end(), nullptr);
    SetWindowUserData(handle_, nullptr);
    DestroyWindow(handle_);
    handle_ = 0;
    std::lock_guard lk(*g_classLock);
    // A class cannot be unregistered while windows of it exist, so this waits for the last one on
    // any thread.
    if (--g_hiddenWindows == 0) UnregisterClassA(IcsWndControlWindowClassName);
}

void TIcsWndHandler::WndProc(TMessage& msg) {
    if (msg.Msg >= msgLow_ && msg.Msg < msgLow_ + IcsMsgIdsPerWindow) {
        TIcsWndControl* c = map_[msg.Msg - msgLow_];
        if (c) {
            // A deferred free deletes the component and, if that held the last id, this handler
            // too, so no member may be touched after the call.
            c->HandleMessageGuarded(msg);
            return;
        }
    }
    try {
        if (msg.Msg == WM_TIMER) {
            TIcsTimer* t = nullptr;
            {
                // The mutex is let go before the timer runs: an OnTimer handler that creates or
                // destroys a window timer locks it again and would deadlock. Looking up a number,
                // not a pointer, means a WM_TIMER left by a destroyed timer finds no entry.
                std::lock_guard lk(TimerRegistryMutex());
                auto it = WindowTimers().find(static_cast<std::uintptr_t>(msg.WParam));
                if (it != WindowTimers().end()) t = it->second;
            }
            if (t && t->Identity() == static_cast<std::uintptr_t>(msg.WParam)) t->HandleTimerMessage(msg);
            return;
        }
        // The test on 0 keeps message 0 from matching when no message value was registered.
        if (msg.Msg == g_threadTimerMsg && g_threadTimerMsg != 0) {
            TIcsTimer* t = nullptr;
            {
                std::lock_guard lk(TimerRegistryMutex());
                auto it = ThreadTimers().find(static_cast<std::uintptr_t>(msg.LParam));
                if (it != ThreadTimers().end()) t = it->second;
            }
            // LParam finds the entry, and WParam must name the same object; a message on which the
            // two disagree is dropped.
            if (t && reinterpret_cast<WPARAM>(t) == msg.WParam &&
                t->Identity() == static_cast<std::uintptr_t>(msg.LParam))
                t->HandleTimerMessage(msg);
            return;
        }
    } catch (...) {
        // A timer handler's exception goes no further than the hidden window.
        LogDroppedToDebugger("Timer handler");
        return;
    }
    msg.Result = DefWindowProcA(handle_, msg.Msg, msg.WParam, msg.LParam);
}

TIcsWndHandlerList::~TIcsWndHandlerList() {
    for (TIcsWndHandler* h : handlers) delete h;
}

TIcsWndHandlerPool::~TIcsWndHandlerPool() {
    // Each list deletes its handlers, and a handler closes the window it still has.
    for (TIcsWndHandlerList* l : lists_) delete l;
}

TIcsWndHandler* TIcsWndHandlerPool::AcquireHandler(int count, DWORD threadId) {
    if (count > IcsMsgIdsPerWindow) IcsAssertFailed("ICS message IDs out of bounds!");
    TIcsWndHandlerList* list = nullptr;
    for (auto it = lists_.rbegin(); it != lists_.rend(); ++it) {
        // Handlers are grouped by thread because a window's messages are delivered to the thread
        // that created it.
        if ((*it)->threadId == threadId) {
            list = *it;
            break;
        }
    }
    if (!list) {
        list = new TIcsWndHandlerList(threadId);
        lists_.push_back(list);
    }
    // A component's ids must all lie behind one window, so a handler with 2 free ids is passed
    // over for a count of 3. Nothing is reserved yet: the caller keeps the pool lock until it has
    // registered its ids.
    for (TIcsWndHandler* h : list->handlers)
        if (h->FreeIdCount() >= count) return h;
    auto* h = new TIcsWndHandler(list);
    list->handlers.push_back(h);
    return h;
}

void TIcsWndHandlerPool::FreeHandler(TIcsWndHandler*& handler) {
    if (!handler) return;
    TIcsWndHandlerList* list = handler->OwnerList();
    auto& hs = list->handlers;
    hs.erase(std::remove(hs.begin(), hs.end(), handler), hs.end());
    delete handler;
    handler = nullptr;
    // A thread's list goes with its last handler, which is what lets FreePoolIfEmpty find the pool
    // empty.
    if (hs.empty()) {
        lists_.erase(std::remove(lists_.begin(), lists_.end(), list), lists_.end());
        delete list;
    }
}

// ---------------------------------------------------------------- TIcsWndControl

TIcsWndControl::TIcsWndControl(TComponent* owner) : TComponent(owner) { EnsureUnitStarted(); }

TIcsWndControl::~TIcsWndControl() {
    FinalRelease(true);
    DestroyComponents();
}

HWND TIcsWndControl::WindowHandle() {
    // The window is made on first use and belongs to the thread that makes this call.
    if (!handle_) AcquireWindow();
    return handle_;
}

void TIcsWndControl::SetMultiThreaded(bool value) { multiThreaded_ = value; }

bool TIcsWndControl::Terminated() const { return terminated_ || Application().Terminated(); }

void TIcsWndControl::SetTerminated(bool value) { terminated_ = value; }

void TIcsWndControl::SetOnPumpMessages(TNotifyEvent handler) { OnPumpMessages = std::move(handler); }

void TIcsWndControl::SetOnBgException(TIcsBgExceptionEvent handler) { OnBgException = std::move(handler); }

void TIcsWndControl::FinalRelease(bool) {
    if (released_) return;
    ReleaseWindow();
    // Set last, so that a throw from ReleaseWindow leaves the release open to another try. Once
    // set, a repeated call, such as the destructor's, does nothing.
    released_ = true;
}

void TIcsWndControl::HandleMessage(TMessage& msg) {
    // Without the test on 0, message 0 would delete a component that has no id reserved.
    if (msg.Msg == deferredFreeMsg_ && deferredFreeMsg_ != 0)
        HandleDeferredFree(msg);
    else
        msg.Result = DefWindowProcA(handle_, msg.Msg, msg.WParam, msg.LParam);
}

void TIcsWndControl::HandleMessageGuarded(TMessage& msg) {
    // Exception is caught first because it is itself a std::exception. Passing it by reference
    // keeps its real type, by which HandleBgException knows an EAbort; other standard exceptions
    // keep only their text.
    try {
        HandleMessage(msg);
    } catch (Exception& e) {
        HandleBgException(e);
    } catch (std::exception& e) {
        Exception wrapped(e.what());
        HandleBgException(wrapped);
    }
}

void TIcsWndControl::HandleBgException(Exception& e) {
    if (dynamic_cast<EAbort*>(&e)) return;
    // Each step has its own catch, so a failure in logging or in a user's event does not stop the
    // steps after it.
    try {
        LogErrorLine("Exception in a message handler: " + e.Message());
    } catch (...) {
        LogDroppedException("Logging an exception of a message handler");
    }
    // Stays true without a handler, or when the handler throws before changing it, and the
    // component is then aborted.
    bool canClose = true;
    if (OnBgException) {
        try {
            FireBgException(e, canClose);
        } catch (...) {
            LogDroppedException("OnBgException");
        }
    }
    // A handler that sets canClose to false keeps the component going: neither OnBgAbort nor
    // AbortComponent runs.
    if (!canClose) return;
    try {
        if (OnBgAbort) OnBgAbort();
    } catch (...) {
        LogDroppedException("OnBgAbort");
    }
    try {
        AbortComponent();
    } catch (...) {
        LogDroppedException("AbortComponent");
    }
}

void TIcsWndControl::LogDroppedException(std::string_view where) const noexcept {
    try {
        LogErrorLine(std::string(where) + ": " + CurrentExceptionText());
    } catch (...) {
        // Not even the line could be made or written: standard error is all that is left.
        WriteErrorFallback(where);
    }
}

void TIcsWndControl::LogErrorLine(const std::string& line) const {
    OutputDebugStringA(line);
}

void TIcsWndControl::FireBgException(Exception& e, bool& canClose) {
    if (OnBgException) OnBgException(this, e, canClose);
}

// The component must have been created with new. HandleMessage, HandleMessageGuarded and WndProc
// return from here without touching a member, and code added after those calls must do the same.
void TIcsWndControl::HandleDeferredFree(TMessage&) { delete this; }

void TIcsWndControl::AbortComponent() {}

void TIcsWndControl::PostDeferredFree() { PostMessageA(WindowHandle(), deferredFreeMsg_, 0, 0); }

void TIcsWndControl::AcquireWindow() {
    if (handle_) return;
    EnsureUnitStarted();
    if (g_finalised) IcsAssertFailed("Unit is already finalized, check your threads!!!");
    threadId_ = GetCurrentThreadId();
    // Taken outside the try, so the undo in the catch block still runs under the pool lock.
    std::lock_guard lk(g_pool->Lock());
    try {
        if (!handler_) handler_ = g_pool->AcquireHandler(MessageIdCount(), threadId_);
        handler_->AllocateHWnd();
        handle_ = handler_->Handle();
        ReserveMessageIds();
    } catch (...) {
        // Stay detached: undo what was taken.
        if (handler_) {
            if (handle_) {
                try {
                    // ReserveMessageIds may have stopped partway. An id it never got is still 0,
                    // which UnregisterMessageId skips.
                    ReleaseMessageIds();
                } catch (...) {
                    LogDroppedException("ReleaseMessageIds while undoing AcquireWindow");
                }
            }
            // Other components of this thread may still have ids in the handler, and then it
            // stays.
            if (handler_->RegisteredCount() == 0) g_pool->FreeHandler(handler_);
        }
        handler_ = nullptr;
        handle_ = 0;
        threadId_ = 0;
        throw;
    }
}

void TIcsWndControl::ReleaseWindow() {
    if (!handle_) return;
    {
        // The inner block ends the lock before FreePoolIfEmpty, which may delete the pool the lock
        // came from.
        std::lock_guard lk(g_pool->Lock());
        ReleaseMessageIds();
        if (handler_ && handler_->RegisteredCount() == 0) g_pool->FreeHandler(handler_);
        handle_ = 0;
        handler_ = nullptr;
        threadId_ = 0;
    }
    if (g_finalised) FreePoolIfEmpty();
}

// Must cover the ids that ReserveMessageIds takes, since AcquireHandler looks for a handler with
// this much room.
int TIcsWndControl::MessageIdCount() { return 1; }

void TIcsWndControl::ReserveMessageIds() { deferredFreeMsg_ = handler_->RegisterMessageId(this); }

void TIcsWndControl::ReleaseMessageIds() { handler_->UnregisterMessageId(deferredFreeMsg_); }

void TIcsWndControl::AttachThread() {
    // To move a component, call DetachThread on the old thread and then this on the new one, whose
    // id AcquireWindow records.
    if (handle_) throw EIcsException("Cannot attach when not detached");
    AcquireWindow();
}

void TIcsWndControl::DetachThread() {
    // threadId_ is 0 while no window is held, so a component that is already detached is refused
    // too.
    if (threadId_ != GetCurrentThreadId() || threadId_ == 0)
        throw EIcsException("Cannot detach from another thread");
    ReleaseWindow();
}

void TIcsWndControl::RunMessageLoop() {
    MSG m;
    // The flag is looked at between messages: set by a handler, it ends the loop once that message
    // is done. GetMessageA returns false for WM_QUIT, which ends it as well.
    while (!Terminated()) {
        if (!GetMessageA(m, 0, 0, 0)) break;
        TranslateMessage(m);
        DispatchMessageA(m);
    }
    terminated_ = true;
}

bool TIcsWndControl::ProcessOneMessage() {
    MSG m;
    if (!PeekMessageA(m, 0, 0, 0, PM_REMOVE)) return false;
    if (m.message == WM_QUIT) {
        // PeekMessageA hands out WM_QUIT like other messages, so the end is noted here. The result
        // is still true because a message was taken.
        terminated_ = true;
    } else {
        TranslateMessage(m);
        DispatchMessageA(m);
    }
    return true;
}

void TIcsWndControl::ProcessPendingMessages() {
    // Goes on until the queue is empty, so messages posted by the handlers meanwhile are handled
    // too, and WM_QUIT does not cut it short.
    while (ProcessOneMessage()) {
    }
}

void TIcsWndControl::PumpMessages() {
    // A set event replaces the pumping entirely; the other two branches choose between the calling
    // thread's queue and the application's own pump.
    if (OnPumpMessages)
        OnPumpMessages(this);
    else if (multiThreaded_)
        ProcessPendingMessages();
    else
        Application().ProcessMessages();
}

// ---------------------------------------------------------------- TIcsTimer

TIcsTimer::TIcsTimer(TIcsWndControl* owner) : TIcsTimer(owner, false) {}

TIcsTimer::TIcsTimer(TIcsWndControl* owner, bool threadTimer)
    : TComponent(owner), owner_(owner), threadTimer_(threadTimer) {
    if (!owner) throw EIcsTimerException("Owner not assigned");
    if (!threadTimer) {
        // A serial rather than the address: a WM_TIMER of a destroyed timer can never
        // reach a new timer that happens to get the same address.
        identity_ = g_windowTimerSerial.fetch_add(1);
        IcsRegisterWindowTimer(identity_, this);
    }
}

TIcsTimer::~TIcsTimer() {
    // Saved because identity_ is zeroed first, while the registry and KillTimer still need the
    // number.
    std::uintptr_t id = identity_;
    identity_ = 0;
    if (threadTimer_) return; // the thread timer has already let go of its clock and registry entry
    IcsUnregisterWindowTimer(id);
    enabled_ = false;
    if (timerWnd_) KillTimer(timerWnd_, id);
}

void TIcsTimer::RequireWindow() {
    if (!owner_ || !owner_->CurrentWindowHandle()) throw EIcsTimerException("No window available");
}

void TIcsTimer::SetEnabled(bool value) {
    if (value == enabled_) return;
    // Checked before the change, so a throw leaves the timer as it was; the other setters do the
    // same.
    RequireWindow();
    enabled_ = value;
    UpdateTimer();
}

void TIcsTimer::SetInterval(std::uint32_t value) {
    if (value == interval_) return;
    RequireWindow();
    interval_ = value;
    UpdateTimer();
}

void TIcsTimer::SetOnTimer(TNotifyEvent handler) {
    RequireWindow();
    onTimer_ = std::move(handler);
    UpdateTimer();
}

void TIcsTimer::UpdateTimer() {
    // The old clock is stopped first, so a changed setting starts a full new interval.
    if (timerWnd_) {
        KillTimer(timerWnd_, identity_);
        timerWnd_ = 0;
    }
    // An enabled timer may have no clock: with interval 1000 and no handler, nothing starts until
    // SetOnTimer comes here again.
    if (interval_ == 0 || !enabled_ || !onTimer_) return;
    HWND h = owner_->WindowHandle();
    if (!SetTimer(h, identity_, interval_)) {
        // If this stayed true, a later SetEnabled(true) would see no change and return without
        // another attempt.
        enabled_ = false;
        throw EIcsTimerException("No more timers");
    }
    timerWnd_ = h;
}

void TIcsTimer::HandleTimerMessage(TMessage&) {
    // A message queued before the handler was cleared can still arrive, so onTimer_ may be empty
    // here.
    if (onTimer_) onTimer_(this);
}

} // namespace lp
