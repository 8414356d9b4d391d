// Window handles, per-thread message queues, posted and sent messages, window timers
// and the thread's wait for input. This is what the network components use in place of
// hidden windows and the window-message API.
//
// Every thread that owns a window (or waits for messages) has one queue. The queue has
// one epoll descriptor holding its eventfd, a timerfd for the window timers and any
// descriptors registered with WatchFd, so a single descriptor tells whether the thread has
// something to do. Only posting (and SendMessage) is thread-safe; everything else is
// called on the thread that owns the queue.
#pragma once

#include <cstdint>
#include <string>

namespace lp {

using HWND = std::uint32_t;   // opaque window id from a process-wide table; never reused
using UINT = std::uint32_t;
using WPARAM = std::intptr_t; // wide enough for a pointer or a descriptor
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using DWORD = std::uint32_t;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113; // 275
constexpr UINT WM_USER = 0x0400;  // 1024, the first application message

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

constexpr DWORD INFINITE = 0xFFFFFFFFu;

// System error codes set by the functions below (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_TIMEOUT = 1460;

// Largest number of posted messages a queue holds; PostMessage fails beyond it.
constexpr std::size_t MaxQueuedMessages = 10000;

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

DWORD GetLastError();
void SetLastError(DWORD code);
// Small, process-unique id of the calling thread (never 0, never reused).
DWORD GetCurrentThreadId();
// 32-bit millisecond steady clock that wraps like the Windows one.
DWORD GetTickCount();
// Elapsed milliseconds from Start to Now on the wrapping 32-bit clock.
constexpr DWORD TickDiff(DWORD start, DWORD now) { return now - start; }
void Sleep(DWORD ms);

// Window classes and windows.
bool RegisterClassA(const std::string& className, WNDPROC proc);
bool UnregisterClassA(const std::string& className);
bool IsClassRegistered(const std::string& className);
// Creates a window of a registered class owned by the calling thread; 0 on failure.
HWND CreateWindowA(const std::string& className);
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// The thread that owns the window, 0 when there is no such window.
DWORD GetWindowThreadId(HWND hwnd);
// One pointer of per-window storage.
void* GetWindowUserData(HWND hwnd);
bool SetWindowUserData(HWND hwnd, void* data);
// Number of live windows in the process (for tests and leak checks).
std::size_t LiveWindowCount();

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Posting works from any thread. Fails (false, GetLastError) when the window does not
// exist (ERROR_INVALID_WINDOW_HANDLE) or its queue is full (ERROR_NOT_ENOUGH_QUOTA).
bool PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT to the calling thread's queue.
void PostQuitMessage(int exitCode);
// On the owning thread a direct call of the window procedure; from another thread it
// waits until the owning thread has handled the message. Returns 0 when the window does
// not exist or its thread ended before handling it.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Window filter 0 means every window of the thread; msgMin = msgMax = 0 means every id.
bool PeekMessageA(MSG& msg, HWND hwnd, UINT msgMin, UINT msgMax, UINT removeFlags);
// Waits for a message; false when it is WM_QUIT.
bool GetMessageA(MSG& msg, HWND hwnd, UINT msgMin, UINT msgMax);
void TranslateMessage(const MSG& msg);
LRESULT DispatchMessageA(const MSG& msg);
// Removes every queued message with this id for this window; returns how many.
std::size_t RemoveQueuedMessages(HWND hwnd, UINT msg);
// Number of posted messages waiting in the calling thread's queue.
std::size_t QueuedMessageCount();

// Process-wide registered messages: the same name gives the same id, from 0xC000 on.
UINT RegisterWindowMessageA(const std::string& name);

// Window timers of the calling thread's windows. SetTimer replaces a timer of the same
// window and id. WM_TIMER arrives through the queue with WParam = id; at most one
// WM_TIMER per timer waits in the queue. KillTimer also drops that waiting WM_TIMER.
bool SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs);
bool KillTimer(HWND hwnd, std::uintptr_t id);

// The wait for input: returns true when a message is queued (or a watched descriptor
// became ready and posted one), false when the time is up. Handles sent messages while
// waiting.
bool MsgWaitForInput(DWORD timeoutMs);

// Descriptor watching, for the socket reactor. The callback runs on the queue's thread
// inside a wait or a message poll. Register on the thread that owns the watcher.
class FdWatcher {
public:
    virtual ~FdWatcher() = default;
    // Called with the epoll event bits that are ready.
    virtual void OnFdReady(int fd, std::uint32_t events) = 0;
};
// Adds or changes a descriptor in the queue of the thread that owns hwnd.
bool WatchFd(HWND owner, int fd, std::uint32_t epollEvents, FdWatcher* watcher);
// Removes a descriptor from whichever queue watches it.
void UnwatchFd(int fd);
// Asks for a call of the descriptor's watcher with the events 0 at the next poll of its
// queue, unless epoll reports the descriptor in that poll anyway: an edge-triggered
// watcher that was not told of a state it now needs to know looks at it then. Any thread.
void RequestFdRecheck(int fd);

// Queue access for integrating another event loop (the Qt adaptor).
namespace queue {
// The calling thread's epoll descriptor: readable when the thread has work.
int EventFd();
// Runs ready descriptor callbacks and due timers without waiting.
void PollIo();
// Dispatches at most maxCount messages; returns true when more remain.
bool DispatchBatch(std::size_t maxCount);
// Ensures the descriptor is readable if messages are waiting (call before the thread
// blocks in another loop).
void SignalIfPending();
// True when a quit message has been taken from the queue.
bool QuitReceived();
} // namespace queue

} // namespace lp
