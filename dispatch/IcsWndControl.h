// The base of every network component: a hidden window shared by the components of one
// thread, a private block of message ids in it, background-exception handling and the
// message pumping that synchronous operations use while they wait. Also the window timer
// TIcsTimer, which runs on its owner's window.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dispatch/IcsUtils.h"
#include "platform/Messaging.h"

namespace lp {

using TObject = TComponent;

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

class EIcsException : public Exception {
public:
    using Exception::Exception;
};

class TIcsWndControl;
class TIcsWndHandlerList;
class TIcsTimer;

constexpr int IcsMsgIdsPerWindow = 100;
constexpr UINT IcsMsgLowDefault = WM_USER + 1; // 1025
extern const char* const IcsWndControlWindowClassName;

using TIcsMsgMap = std::vector<TIcsWndControl*>;

// One hidden window whose 100 message ids are shared by components of one thread.
class TIcsWndHandler {
public:
    explicit TIcsWndHandler(TIcsWndHandlerList* ownerList);
    ~TIcsWndHandler();
    TIcsWndHandler(const TIcsWndHandler&) = delete;
    TIcsWndHandler& operator=(const TIcsWndHandler&) = delete;

    // Binds the lowest free slot to the component; returns MsgLow + slot.
    UINT RegisterMessageId(TIcsWndControl* component);
    // Frees the slot, drops queued messages of the id, sets id to 0; destroys the window
    // with the last id.
    void UnregisterMessageId(UINT& id);
    int FreeIdCount() const { return IcsMsgIdsPerWindow - registered_; }
    int RegisteredCount() const { return registered_; }
    HWND Handle() const { return handle_; }
    UINT MsgLow() const { return msgLow_; }
    TIcsWndHandlerList* OwnerList() const { return ownerList_; }
    // Creates the hidden window if there is none.
    void AllocateHWnd();
    void DeallocateHWnd();
    // Routes a message of its window to a component or a timer.
    void WndProc(TMessage& msg);

    // For tests of the failure table: a handler whose first id is not defined.
    void SetMsgLowForTest(UINT v) { msgLow_ = v; }

private:
    HWND handle_ = 0;
    TIcsMsgMap map_;
    UINT msgLow_ = IcsMsgLowDefault;
    int registered_ = 0;
    TIcsWndHandlerList* ownerList_;
};

// The handlers of one thread.
class TIcsWndHandlerList {
public:
    explicit TIcsWndHandlerList(DWORD threadId) : threadId(threadId) {}
    ~TIcsWndHandlerList();
    const DWORD threadId;
    std::vector<TIcsWndHandler*> handlers;
};

// The handler lists of all threads, guarded by one lock.
class TIcsWndHandlerPool {
public:
    ~TIcsWndHandlerPool();
    TIcsWndHandler* AcquireHandler(int count, DWORD threadId);
    void FreeHandler(TIcsWndHandler*& handler);
    TIcsCriticalSection& Lock() { return lock_; }
    std::size_t ListCount() const { return lists_.size(); }

private:
    TIcsCriticalSection lock_;
    std::vector<TIcsWndHandlerList*> lists_;
};

using TIcsBgExceptionEvent = std::function<void(TObject* sender, Exception& e, bool& canClose)>;
using TNotifyEvent = std::function<void(TObject* sender)>;
using TIcsBgAbortEvent = std::function<void()>;

class TIcsWndControl : public TComponent {
public:
    explicit TIcsWndControl(TComponent* owner = nullptr);
    ~TIcsWndControl() override;

    // The window of its handler; acquires it (attaching to the calling thread) when none.
    HWND WindowHandle();
    HWND CurrentWindowHandle() const { return handle_; }
    DWORD OwningThread() const { return threadId_; }
    TIcsWndHandler* Handler() const { return handler_; }
    UINT DeferredFreeMsg() const { return deferredFreeMsg_; }

    bool MultiThreaded() const { return multiThreaded_; }
    virtual void SetMultiThreaded(bool value);
    virtual bool Terminated() const;
    virtual void SetTerminated(bool value);
    virtual void SetOnPumpMessages(TNotifyEvent handler);
    virtual void SetOnBgException(TIcsBgExceptionEvent handler);

    TIcsBgExceptionEvent OnBgException;
    TNotifyEvent OnPumpMessages;
    TIcsBgAbortEvent OnBgAbort;

    // Handles a message of one of its ids. Overrides handle their own ids and pass the
    // rest on to the parent; the caller guards the call (see HandleMessageGuarded).
    virtual void HandleMessage(TMessage& msg);
    // Runs HandleMessage; an escaping exception goes to HandleBgException.
    void HandleMessageGuarded(TMessage& msg);
    // Logs the exception (EAbort excepted), lets OnBgException veto, else aborts the component.
    virtual void HandleBgException(Exception& e);
    virtual void AbortComponent();
    // An exception caught here and not passed on (call it inside the catch): "where: what" goes
    // to LogErrorLine. Never throws, so destructors and C callbacks may use it.
    void LogDroppedException(std::string_view where) const noexcept;
    // Posts the deferred-free message: the component frees itself on a later turn.
    void PostDeferredFree();

    // Binds the component to the calling thread; raises when already attached.
    virtual void AttachThread();
    // Releases its window; only the owning thread may.
    virtual void DetachThread();

    void RunMessageLoop();
    bool ProcessOneMessage();
    void ProcessPendingMessages();
    // What synchronous operations call while they wait.
    void PumpMessages();

protected:
    // Called from the destructor of every class that overrides it, and by the base.
    // Overrides call the parent.
    virtual void FinalRelease(bool destroying);
    virtual void FireBgException(Exception& e, bool& canClose);
    // One error line of the component. The base has no logger and writes to the debugger
    // output; a component with a logger writes it there at its error level (and to the
    // debugger output while it has none).
    virtual void LogErrorLine(const std::string& line) const;
    virtual void HandleDeferredFree(TMessage& msg);
    virtual void AcquireWindow();
    virtual void ReleaseWindow();
    // How many ids the class needs; overrides add their own to the parent's count.
    virtual int MessageIdCount();
    // Registers the ids; overrides call the parent first, then register theirs.
    virtual void ReserveMessageIds();
    // Unregisters the ids; overrides unregister theirs, then call the parent.
    virtual void ReleaseMessageIds();

    bool released_ = false;
    HWND handle_ = 0;
    DWORD threadId_ = 0;
    bool terminated_ = false;
    bool multiThreaded_ = false;
    TIcsWndHandler* handler_ = nullptr;
    UINT deferredFreeMsg_ = 0;
};

// Start-up and shut-down of the dispatch unit (idempotent start-up).
void IcsWndControlUnitInit();
void IcsWndControlUnitFinalize();
// For tests: undo a finalisation.
void IcsWndControlUnitResetForTest();
// Live hidden windows of the dispatch unit.
int IcsHiddenWindowCount();
// The registered thread-timer message "TIDEWELL_ICS_THREAD_TIMER".
UINT IcsThreadTimerMsg();

// Timer liveness, so that a timer message never reaches a timer that no longer exists:
// window timers by their id, thread timers by their identity.
void IcsRegisterWindowTimer(std::uintptr_t id, TIcsTimer* timer);
void IcsUnregisterWindowTimer(std::uintptr_t id);
void IcsRegisterThreadTimer(std::uintptr_t identity, TIcsTimer* timer);
void IcsUnregisterThreadTimer(std::uintptr_t identity);

class EIcsTimerException : public Exception {
public:
    using Exception::Exception;
};

// A timer on the operating system's window timers of its owner's window.
class TIcsTimer : public TComponent {
public:
    // Raises EIcsTimerException "Owner not assigned" without an owner.
    explicit TIcsTimer(TIcsWndControl* owner);
    ~TIcsTimer() override;

    bool Enabled() const { return enabled_; }
    std::uint32_t Interval() const { return interval_; }
    const TNotifyEvent& OnTimer() const { return onTimer_; }
    void SetEnabled(bool value);
    void SetInterval(std::uint32_t value);
    void SetOnTimer(TNotifyEvent handler);
    // The value timer messages must carry; 0 once the timer is being destroyed.
    std::uintptr_t Identity() const { return identity_; }
    TIcsWndControl* OwnerControl() const { return owner_; }

    virtual void HandleTimerMessage(TMessage& msg);

protected:
    // Stops the timer, then starts it again when it is enabled, has an interval and an
    // OnTimer handler. Overrides replace it entirely.
    virtual void UpdateTimer();
    // Raises "No window available" unless the owner has its window.
    void RequireWindow();
    // For thread timers: no window-timer id, no entry among the window timers; the
    // derived class sets the identity and registers it.
    TIcsTimer(TIcsWndControl* owner, bool threadTimer);

    std::uintptr_t identity_ = 0;
    std::uint32_t interval_ = 1000;
    bool enabled_ = true;
    TNotifyEvent onTimer_;
    TIcsWndControl* owner_;

private:
    const bool threadTimer_;
    // The window the window timer runs on (0: stopped). The owner lets its window go
    // before its timers are destroyed, and the window may be shared, so the timer is
    // killed where it was started.
    HWND timerWnd_ = 0;
};

} // namespace lp
