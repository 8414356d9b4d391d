/*
 * Provides window handles, messages and timers on Linux: windows live in a process-wide table, and
 * a thread gets its queue, built on epoll, an eventfd and a timerfd, when it first needs one.
 * Posts append to the owner's queue; sends from other threads leave a record there and sleep until
 * the owner has run the window procedure. The owner's peeks and waits also run sent messages,
 * descriptor callbacks and due timers. Where the table lock and a queue's lock are held together,
 * the table lock is taken first, and neither is held while a window procedure or watcher runs.
 */
#include "platform/Messaging.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lp {

namespace {

std::uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct QueuedMsg {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// A growable ring of messages: push and pop at the ends never allocate once the ring has
// reached its working size.
class MsgRing {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The capacity starts at 64 and doubles, so it stays a power of two and the mask can replace a
    // modulo. With capacity 64 and head_ at 62, elements 0, 1 and 2 lie in slots 62, 63 and 0.
    QueuedMsg& at(std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    void push_back(const QueuedMsg& m) {
        // A new ring has no buffer, so count and capacity are both 0 and the first push allocates
        // before the mask is used.
        if (count_ == buf_.size()) grow();
        buf_[(head_ + count_) & (buf_.size() - 1)] = m;
        ++count_;
    }
    // Removes element i, keeping the order of the others.
    void erase(std::size_t i) {
        if (i == 0) {
            head_ = (head_ + 1) & (buf_.size() - 1);
            --count_;
            return;
        }
        // Slides the later elements down one place: erasing index 2 of 5 copies 3 to 2 and 4 to 3.
        // Loops that erase several elements walk from the back, so the indexes still to visit do
        // not move.
        for (std::size_t k = i; k + 1 < count_; ++k)
            at(k) = at(k + 1);
        --count_;
    }

private:
    void grow() {
        std::vector<QueuedMsg> nb(buf_.empty() ? 64 : buf_.size() * 2);
        // Copying in logical order puts the oldest message in slot 0, which is why head_ can
        // restart there.
        for (std::size_t i = 0; i < count_; ++i)
            nb[i] = at(i);
        buf_.swap(nb);
        head_ = 0;
    }
    std::vector<QueuedMsg> buf_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// One SendMessageA call made from another thread. It lives on the sender's stack and the queue
// holds only a pointer, so nothing may touch it once done is set and the queue's mutex released.
struct SentMsg {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
};

struct TimerEntry {
    HWND hwnd;
    std::uintptr_t id;
    UINT elapse;
    // Measured on the NowMs clock, not on the wrapping 32-bit tick count.
    std::uint64_t due;
    bool pending; // a WM_TIMER for it waits in the queue
};

class ThreadQueue {
public:
    explicit ThreadQueue(DWORD tid) : threadId(tid) {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = evfd;
        epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev);
        ev.data.fd = tfd;
        epoll_ctl(epfd, EPOLL_CTL_ADD, tfd, &ev);
    }
    ~ThreadQueue() {
        close(tfd);
        close(evfd);
        close(epfd);
    }
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    void Wake() {
        std::uint64_t one = 1;
        ssize_t r = write(evfd, &one, sizeof one);
        (void)r;
    }
    // One read returns the counter and resets it to 0, however many writes came before. The
    // descriptor is non-blocking, so draining it when nothing was written returns at once.
    void DrainWake() {
        std::uint64_t v;
        ssize_t r = read(evfd, &v, sizeof v);
        (void)r;
    }

    const DWORD threadId;
    int epfd = -1;
    int evfd = -1;
    int tfd = -1;

    std::mutex mu; // guards everything below up to the owner-only part
    std::condition_variable sentCv;
    MsgRing posted;
    std::deque<SentMsg*> sent;
    bool signaled = false; // the eventfd has been written and not yet drained
    // Cleared under mu when the owner thread exits. A sender may have copied the queue's pointer
    // just before its windows left the table, and this flag keeps it from waiting for an answer
    // that cannot come.
    bool alive = true;
    // The watchers are not owned; each must stay alive for as long as it is listed here.
    std::unordered_map<int, FdWatcher*> watchers;
    std::vector<int> rechecks; // descriptors whose watcher wants a call at the next poll

    // Owner thread only.
    std::vector<TimerEntry> timers;
    bool quit = false;
    unsigned pollTick = 0;
};

struct Window {
    DWORD threadId;
    std::shared_ptr<ThreadQueue> queue;
    WNDPROC proc;
    void* userData;
    std::string className;
};

struct ClassInfo {
    WNDPROC proc;
    // Live windows of this class; UnregisterClassA refuses while it is above 0.
    std::size_t windows;
};

struct Globals {
    std::shared_mutex tableMu; // windows and classes
    std::unordered_map<HWND, Window> windows;
    std::unordered_map<std::string, ClassInfo> classes;
    // Starts at 1 because 0 stands for no window.
    std::atomic<HWND> nextHwnd{1};

    std::mutex fdMu; // descriptor -> watching queue
    // Weak pointers, so that an entry does not keep the queue of an ended thread alive.
    std::unordered_map<int, std::weak_ptr<ThreadQueue>> fdOwners;

    std::mutex regMu;
    std::unordered_map<std::string, UINT> registered;
    UINT nextRegistered = 0xC000;
};

Globals& G() {
    static Globals* g = new Globals; // never destroyed: thread exits may come after static teardown
    return *g;
}

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_lastError = 0;

void DestroyThreadWindows(DWORD tid, ThreadQueue& q);

struct QueueHolder {
    std::shared_ptr<ThreadQueue> q;
    // Runs at thread exit. The windows leave the table first, so new posts and sends fail at the
    // lookup; then alive is cleared and the senders still waiting are released with their result
    // left at 0. The descriptors are collected under the queue's lock but erased under fdMu
    // afterwards, so the two locks are not nested.
    ~QueueHolder() {
        if (!q) return;
        DestroyThreadWindows(q->threadId, *q);
        std::vector<int> fds;
        {
            std::lock_guard lk(q->mu);
            q->alive = false;
            for (SentMsg* s : q->sent)
                s->done = true;
            q->sent.clear();
            for (auto& [fd, w] : q->watchers)
                fds.push_back(fd);
            q->watchers.clear();
        }
        q->sentCv.notify_all();
        {
            std::lock_guard lk(G().fdMu);
            for (int fd : fds)
                G().fdOwners.erase(fd);
        }
    }
};
thread_local QueueHolder t_queue;

// Creates the queue on first use, so a thread that merely peeks or waits has one too, even without
// a window.
ThreadQueue& MyQueue() {
    if (!t_queue.q) t_queue.q = std::make_shared<ThreadQueue>(GetCurrentThreadId());
    return *t_queue.q;
}

void DestroyThreadWindows(DWORD tid, ThreadQueue&) {
    std::unique_lock lk(G().tableMu);
    for (auto it = G().windows.begin(); it != G().windows.end();) {
        if (it->second.threadId == tid) {
            auto c = G().classes.find(it->second.className);
            if (c != G().classes.end() && c->second.windows > 0) --c->second.windows;
            it = G().windows.erase(it);
        } else {
            ++it;
        }
    }
}

// A window filter also excludes messages queued with hwnd 0, such as WM_QUIT. The id range is
// inclusive: lo = hi = 275 takes only WM_TIMER, while 0 and 0 switch the range off.
bool Matches(const QueuedMsg& m, HWND hwnd, UINT lo, UINT hi) {
    if (hwnd != 0 && m.hwnd != hwnd) return false;
    if (lo == 0 && hi == 0) return true;
    return m.msg >= lo && m.msg <= hi;
}

// Sets the timerfd to the earliest due time among timers with no WM_TIMER waiting. Pending timers
// are left out, since waking for them would add nothing to the queue. When none is left the zero
// spec disarms the descriptor. A delta of 1500 ms becomes 1 s and 500000000 ns. Call it after each
// change to the timers, their due times or their pending flags.
void ArmTimerFd(ThreadQueue& q) {
    std::uint64_t earliest = UINT64_MAX;
    for (const TimerEntry& t : q.timers)
        if (!t.pending) earliest = std::min(earliest, t.due);
    itimerspec spec{};
    if (earliest != UINT64_MAX) {
        std::uint64_t now = NowMs();
        std::uint64_t delta = earliest > now ? earliest - now : 0;
        if (delta == 0) {
            // A value of zero would disarm the timerfd instead of firing it, hence one nanosecond.
            spec.it_value.tv_nsec = 1; // already due: fire at once
        } else {
            spec.it_value.tv_sec = static_cast<time_t>(delta / 1000);
            spec.it_value.tv_nsec = static_cast<long>((delta % 1000) * 1000000);
        }
    }
    timerfd_settime(q.tfd, 0, &spec, nullptr);
}

void GenerateTimerMessages(ThreadQueue& q) {
    if (q.timers.empty()) return;
    std::uint64_t now = NowMs();
    bool any = false;
    for (TimerEntry& t : q.timers) {
        if (t.pending || t.due > now) continue;
        std::lock_guard lk(q.mu);
        q.posted.push_back(QueuedMsg{t.hwnd, WM_TIMER, static_cast<WPARAM>(t.id), 0});
        t.pending = true;
        // Counted from now rather than from the old due time, so a late thread gets no burst of
        // missed ticks. A 100 ms timer due at 1000 but noticed at 1250 posts once and is next due
        // at 1350.
        t.due = now + t.elapse;
        any = true;
    }
    if (any) ArmTimerFd(q);
}

// Makes the timer eligible again once its WM_TIMER has left the queue. If the next due time passed
// while the message waited, ArmTimerFd makes the descriptor fire at once.
void TimerMessageTaken(ThreadQueue& q, const QueuedMsg& m) {
    for (TimerEntry& t : q.timers) {
        if (t.hwnd == m.hwnd && t.id == static_cast<std::uintptr_t>(m.wParam)) {
            t.pending = false;
            ArmTimerFd(q);
            return;
        }
    }
}

FdWatcher* WatcherOf(ThreadQueue& q, int fd) {
    std::lock_guard lk(q.mu);
    auto it = q.watchers.find(fd);
    return it != q.watchers.end() ? it->second : nullptr;
}

// Runs ready descriptor callbacks and due timers; waits at most timeoutMs (-1: forever).
// Asked re-checks come after, with the events 0, for descriptors epoll did not report.
void PollEvents(ThreadQueue& q, int timeoutMs) {
    std::vector<int> rechecks;
    {
        std::lock_guard lk(q.mu);
        if (!q.rechecks.empty()) rechecks.swap(q.rechecks);
    }
    epoll_event evs[32];
    // With re-checks to deliver the wait must not block, whatever timeout was asked for. At most
    // 32 events are taken per call; further ready descriptors are reported by a later one. An
    // interrupted wait returns -1, so the loop below is skipped.
    int n = epoll_wait(q.epfd, evs, 32, rechecks.empty() ? timeoutMs : 0);
    for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == q.evfd) continue; // drained by the wait preparation
        if (fd == q.tfd) {
            std::uint64_t v;
            ssize_t r = read(q.tfd, &v, sizeof v);
            (void)r;
            continue;
        }
        // The real event covers the requested look at this descriptor, so the call with events 0
        // is dropped.
        std::erase(rechecks, fd);
        // The watcher is looked up just before each call, because an earlier callback in the same
        // batch may have unwatched this descriptor. The lock is released again by then, so the
        // callback may post messages or change watches.
        if (FdWatcher* w = WatcherOf(q, fd)) w->OnFdReady(fd, evs[i].events);
    }
    for (int fd : rechecks)
        if (FdWatcher* w = WatcherOf(q, fd)) w->OnFdReady(fd, 0);
    GenerateTimerMessages(q);
}

// Answers waiting senders one at a time, on the owner's thread. Each record is taken off the queue
// before its procedure runs, so a nested peek or wait inside the procedure goes on with the next
// record instead of repeating this one. A window destroyed in the meantime yields 0.
void HandleSentMessages(ThreadQueue& q) {
    for (;;) {
        SentMsg* s;
        {
            std::lock_guard lk(q.mu);
            if (q.sent.empty()) return;
            s = q.sent.front();
            q.sent.pop_front();
        }
        LRESULT r = 0;
        WNDPROC proc = nullptr;
        {
            std::shared_lock lk(G().tableMu);
            auto it = G().windows.find(s->hwnd);
            if (it != G().windows.end()) proc = it->second.proc;
        }
        if (proc) r = proc(s->hwnd, s->msg, s->wParam, s->lParam);
        {
            std::lock_guard lk(q.mu);
            s->result = r;
            s->done = true;
        }
        // All waiting senders share this condition variable, so each is woken and checks its own
        // done flag.
        q.sentCv.notify_all();
    }
}

// Prepares to block: false when there is work already (nothing may be lost between the
// check and the sleep, because a poster writes the eventfd whenever signaled is false).
bool PrepareToBlock(ThreadQueue& q) {
    // The drain must come before signaled is cleared. In the reverse order a poster could see
    // false, write the eventfd and have that write drained here, and the thread would sleep on a
    // queued message. A post landing between the two steps is found by the check under the lock.
    q.DrainWake();
    std::lock_guard lk(q.mu);
    if (!q.posted.empty() || !q.sent.empty()) return false;
    q.signaled = false;
    return true;
}

// Finds the oldest posted message that passes the filter. Only removal has side effects: peeking
// at a WM_TIMER leaves its timer pending, and peeking at a WM_QUIT leaves quit unset.
bool TakeMessage(ThreadQueue& q, MSG& out, HWND hwnd, UINT lo, UINT hi, bool remove) {
    bool found = false;
    QueuedMsg m{};
    {
        std::lock_guard lk(q.mu);
        for (std::size_t i = 0; i < q.posted.size(); ++i) {
            if (Matches(q.posted.at(i), hwnd, lo, hi)) {
                m = q.posted.at(i);
                if (remove) q.posted.erase(i);
                found = true;
                break;
            }
        }
    }
    if (!found) return false;
    out.hwnd = m.hwnd;
    out.message = m.msg;
    out.wParam = m.wParam;
    out.lParam = m.lParam;
    if (remove) {
        if (m.msg == WM_TIMER) TimerMessageTaken(q, m);
        if (m.msg == WM_QUIT) q.quit = true;
    }
    return true;
}

} // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

DWORD GetTickCount() {
    // Keeps the low 32 bits, which wrap after 4294967296 ms, about 49.7 days. Unsigned
    // subtraction, as in TickDiff, still gives the right interval across one wrap.
    return static_cast<DWORD>(NowMs());
}

void Sleep(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool RegisterClassA(const std::string& className, WNDPROC proc) {
    std::unique_lock lk(G().tableMu);
    if (G().classes.count(className)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return false;
    }
    G().classes.emplace(className, ClassInfo{proc, 0});
    return true;
}

bool UnregisterClassA(const std::string& className) {
    std::unique_lock lk(G().tableMu);
    auto it = G().classes.find(className);
    if (it == G().classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    if (it->second.windows != 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return false;
    }
    G().classes.erase(it);
    return true;
}

bool IsClassRegistered(const std::string& className) {
    std::shared_lock lk(G().tableMu);
    return G().classes.count(className) != 0;
}

HWND CreateWindowA(const std::string& className) {
    // Called before the table lock is taken, and needed before t_queue.q is copied into the window
    // below, since that pointer is null until the queue exists.
    ThreadQueue& q = MyQueue();
    std::unique_lock lk(G().tableMu);
    auto c = G().classes.find(className);
    if (c == G().classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return 0;
    }
    HWND h = G().nextHwnd.fetch_add(1);
    G().windows.emplace(h, Window{q.threadId, t_queue.q, c->second.proc, nullptr, className});
    ++c->second.windows;
    return h;
}

// Restricted to the owning thread because the timer list is changed without a lock. The window
// leaves the table first: PostMessageA holds the table lock until its message is queued, so once
// the entry is gone no further post can slip in behind the purge below. A message already sent
// from another thread stays and is answered with 0. The window procedure is not told.
bool DestroyWindow(HWND hwnd) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::unique_lock lk(G().tableMu);
        auto it = G().windows.find(hwnd);
        if (it == G().windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (it->second.threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        q = it->second.queue;
        auto c = G().classes.find(it->second.className);
        if (c != G().classes.end() && c->second.windows > 0) --c->second.windows;
        G().windows.erase(it);
    }
    // Its timers and queued messages go with it.
    auto& timers = q->timers;
    timers.erase(
        std::remove_if(timers.begin(), timers.end(), [&](const TimerEntry& t) { return t.hwnd == hwnd; }),
        timers.end());
    ArmTimerFd(*q);
    std::lock_guard lk(q->mu);
    for (std::size_t i = q->posted.size(); i-- > 0;)
        if (q->posted.at(i).hwnd == hwnd) q->posted.erase(i);
    return true;
}

bool IsWindow(HWND hwnd) {
    std::shared_lock lk(G().tableMu);
    return G().windows.count(hwnd) != 0;
}

DWORD GetWindowThreadId(HWND hwnd) {
    std::shared_lock lk(G().tableMu);
    auto it = G().windows.find(hwnd);
    return it == G().windows.end() ? 0 : it->second.threadId;
}

void* GetWindowUserData(HWND hwnd) {
    std::shared_lock lk(G().tableMu);
    auto it = G().windows.find(hwnd);
    return it == G().windows.end() ? nullptr : it->second.userData;
}

bool SetWindowUserData(HWND hwnd, void* data) {
    std::unique_lock lk(G().tableMu);
    auto it = G().windows.find(hwnd);
    if (it == G().windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    it->second.userData = data;
    return true;
}

std::size_t LiveWindowCount() {
    std::shared_lock lk(G().tableMu);
    return G().windows.size();
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

bool PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    bool wake = false;
    ThreadQueue* q = nullptr;
    {
        std::shared_lock lk(G().tableMu);
        auto it = G().windows.find(hwnd);
        if (it == G().windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        q = it->second.queue.get();
        // Taken inside the table lock. Letting go of the table first would allow the window to be
        // destroyed between the lookup and the push, leaving a message for a window that no longer
        // exists.
        std::lock_guard qlk(q->mu);
        if (!q->alive) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (q->posted.size() >= MaxQueuedMessages) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        q->posted.push_back(QueuedMsg{hwnd, msg, wParam, lParam});
        // The owner thread is not blocked while it posts to itself: it checks its queue
        // before it sleeps, so only other threads need to wake it.
        if (!q->signaled && q->threadId != GetCurrentThreadId()) {
            q->signaled = true;
            wake = true;
        }
        if (wake) q->Wake(); // under the table lock the queue cannot go away
    }
    return true;
}

void PostQuitMessage(int exitCode) {
    ThreadQueue& q = MyQueue();
    std::lock_guard lk(q.mu);
    // Skips the queue limit, so a full queue cannot swallow the quit. No wake is needed, as the
    // thread posts to itself.
    q.posted.push_back(QueuedMsg{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> q;
    WNDPROC proc = nullptr;
    DWORD owner = 0;
    {
        std::shared_lock lk(G().tableMu);
        auto it = G().windows.find(hwnd);
        if (it == G().windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        q = it->second.queue;
        proc = it->second.proc;
        owner = it->second.threadId;
    }
    // The table lock is already released, so the procedure may itself create or destroy windows,
    // which need that lock exclusively.
    if (owner == GetCurrentThreadId()) return proc(hwnd, msg, wParam, lParam);
    SentMsg s{hwnd, msg, wParam, lParam};
    std::unique_lock lk(q->mu);
    if (!q->alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    q->sent.push_back(&s);
    if (!q->signaled) {
        q->signaled = true;
        q->Wake();
    }
    // The wait gives up the queue's lock so that the owner can take the record. It ends when
    // HandleSentMessages has stored a result or when the owner's exit marks the record done, which
    // leaves the result at 0.
    q->sentCv.wait(lk, [&] { return s.done; });
    return s.result;
}

bool PeekMessageA(MSG& msg, HWND hwnd, UINT msgMin, UINT msgMax, UINT removeFlags) {
    ThreadQueue& q = MyQueue();
    HandleSentMessages(q);
    // Descriptors and timers get a turn at least every few messages so that a busy queue
    // does not starve the sockets.
    if ((++q.pollTick & 15) == 0) PollEvents(q, 0);
    if (TakeMessage(q, msg, hwnd, msgMin, msgMax, (removeFlags & PM_REMOVE) != 0)) return true;
    PollEvents(q, 0);
    HandleSentMessages(q);
    return TakeMessage(q, msg, hwnd, msgMin, msgMax, (removeFlags & PM_REMOVE) != 0);
}

bool GetMessageA(MSG& msg, HWND hwnd, UINT msgMin, UINT msgMax) {
    for (;;) {
        if (PeekMessageA(msg, hwnd, msgMin, msgMax, PM_REMOVE)) return msg.message != WM_QUIT;
        MsgWaitForInput(INFINITE);
    }
}

void TranslateMessage(const MSG&) {}

LRESULT DispatchMessageA(const MSG& msg) {
    WNDPROC proc = nullptr;
    {
        // The window may have been destroyed since the message was taken; such a message is
        // dropped with the result 0, as is one with hwnd 0. The lock ends before the call because
        // the procedure may change the table.
        std::shared_lock lk(G().tableMu);
        auto it = G().windows.find(msg.hwnd);
        if (it == G().windows.end()) return 0;
        if (it->second.threadId != GetCurrentThreadId()) return 0;
        proc = it->second.proc;
    }
    return proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

std::size_t RemoveQueuedMessages(HWND hwnd, UINT msgId) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::shared_lock lk(G().tableMu);
        auto it = G().windows.find(hwnd);
        if (it == G().windows.end()) return 0;
        q = it->second.queue;
    }
    std::size_t n = 0;
    std::lock_guard lk(q->mu);
    for (std::size_t i = q->posted.size(); i-- > 0;) {
        const QueuedMsg& m = q->posted.at(i);
        if (m.hwnd == hwnd && m.msg == msgId) {
            q->posted.erase(i);
            ++n;
        }
    }
    return n;
}

std::size_t QueuedMessageCount() {
    ThreadQueue& q = MyQueue();
    std::lock_guard lk(q.mu);
    return q.posted.size();
}

UINT RegisterWindowMessageA(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Lookup and insertion share one lock, so two threads registering the same name at once get
    // the same id. The first name receives 0xC000, the next new one 0xC001.
    std::lock_guard lk(G().regMu);
    auto it = G().registered.find(name);
    if (it != G().registered.end()) return it->second;
    UINT id = G().nextRegistered++;
    G().registered.emplace(name, id);
    return id;
}

bool SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs) {
    DWORD owner = GetWindowThreadId(hwnd);
    if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (owner != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    ThreadQueue& q = MyQueue();
    // A zero period would leave the timer due again at the very moment it fired.
    if (elapseMs == 0) elapseMs = 1;
    std::uint64_t due = NowMs() + elapseMs;
    for (TimerEntry& t : q.timers) {
        // Restarts the period but keeps the pending flag, so a WM_TIMER already queued still
        // counts and a second one is not added beside it.
        if (t.hwnd == hwnd && t.id == id) {
            t.elapse = elapseMs;
            t.due = due;
            ArmTimerFd(q);
            return true;
        }
    }
    q.timers.push_back(TimerEntry{hwnd, id, elapseMs, due, false});
    ArmTimerFd(q);
    return true;
}

bool KillTimer(HWND hwnd, std::uintptr_t id) {
    ThreadQueue& q = MyQueue();
    auto it = std::find_if(q.timers.begin(), q.timers.end(),
                           [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (it->pending) {
        // A killed timer delivers nothing more, as with Windows' WM_TIMER that is only
        // made when the queue is read: drop the one already waiting.
        std::lock_guard lk(q.mu);
        for (std::size_t i = q.posted.size(); i-- > 0;) {
            const QueuedMsg& m = q.posted.at(i);
            if (m.hwnd == hwnd && m.msg == WM_TIMER && static_cast<std::uintptr_t>(m.wParam) == id)
                q.posted.erase(i);
        }
    }
    q.timers.erase(it);
    ArmTimerFd(q);
    return true;
}

// Each round first does all work that needs no sleep, then blocks only if PrepareToBlock finds the
// queue empty. Waking up is not enough to return true: a sent message or a callback that posted
// nothing leads to another round. Any posted message ends the wait, whichever window it is for.
bool MsgWaitForInput(DWORD timeoutMs) {
    ThreadQueue& q = MyQueue();
    const std::uint64_t start = NowMs();
    for (;;) {
        HandleSentMessages(q);
        PollEvents(q, 0);
        {
            std::lock_guard lk(q.mu);
            if (!q.posted.empty()) return true;
        }
        if (!PrepareToBlock(q)) continue;
        int wait = -1;
        if (timeoutMs != INFINITE) {
            std::uint64_t elapsed = NowMs() - start;
            if (elapsed >= timeoutMs) return false;
            // Only the rest of the time is waited for, so earlier wake-ups do not extend the
            // total: with a timeout of 250 and 100 ms elapsed, 150 remain.
            wait = static_cast<int>(timeoutMs - elapsed);
        }
        PollEvents(q, wait);
        HandleSentMessages(q);
        {
            std::lock_guard lk(q.mu);
            if (!q.posted.empty()) return true;
        }
        if (timeoutMs != INFINITE && NowMs() - start >= timeoutMs) return false;
    }
}

namespace {

// The queue that watches fd, if any; with forget, fd is no longer listed as watched.
std::shared_ptr<ThreadQueue> QueueWatching(int fd, bool forget) {
    std::lock_guard lk(G().fdMu);
    auto it = G().fdOwners.find(fd);
    if (it == G().fdOwners.end()) return nullptr;
    // Yields null when the watching thread has already ended.
    std::shared_ptr<ThreadQueue> q = it->second.lock();
    if (forget) G().fdOwners.erase(it);
    return q;
}

// Takes fd out of q's epoll set and watchers, with a re-check asked for it, so that a later
// watcher of the same number gets nothing meant for this one.
void StopWatching(ThreadQueue& q, int fd) {
    epoll_ctl(q.epfd, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(q.mu);
    q.watchers.erase(fd);
    std::erase(q.rechecks, fd);
}

} // namespace

bool WatchFd(HWND owner, int fd, std::uint32_t epollEvents, FdWatcher* watcher) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::shared_lock lk(G().tableMu);
        auto it = G().windows.find(owner);
        if (it == G().windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        q = it->second.queue;
    }
    // A descriptor moving to another thread's queue leaves the old one first.
    std::shared_ptr<ThreadQueue> old;
    {
        std::lock_guard lk(G().fdMu);
        auto it = G().fdOwners.find(fd);
        if (it != G().fdOwners.end()) old = it->second.lock();
        // The new owner is recorded before the old queue lets go, so a re-check asked for in
        // between goes to the new queue.
        G().fdOwners[fd] = q;
    }
    if (old && old != q) StopWatching(*old, fd);
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.fd = fd;
    bool existed;
    {
        std::lock_guard lk(q->mu);
        existed = q->watchers.count(fd) != 0;
        q->watchers[fd] = watcher;
    }
    int r = epoll_ctl(q->epfd, existed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // The kernel drops a closed descriptor from the epoll set while the watchers map may still
    // list its number, so a change can fail with ENOENT and is retried as an add. The next line
    // handles the opposite mismatch.
    if (r != 0 && errno == ENOENT) r = epoll_ctl(q->epfd, EPOLL_CTL_ADD, fd, &ev);
    if (r != 0 && errno == EEXIST) r = epoll_ctl(q->epfd, EPOLL_CTL_MOD, fd, &ev);
    if (r != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

void RequestFdRecheck(int fd) {
    std::shared_ptr<ThreadQueue> q = QueueWatching(fd, false);
    if (!q) return;
    std::lock_guard lk(q->mu);
    // Listed once at most, so several requests before a poll lead to a single call.
    if (std::find(q->rechecks.begin(), q->rechecks.end(), fd) == q->rechecks.end()) q->rechecks.push_back(fd);
    // The owning thread polls before it blocks; another thread must wake it.
    if (q->threadId != GetCurrentThreadId() && !q->signaled) {
        q->signaled = true;
        q->Wake();
    }
}

void UnwatchFd(int fd) {
    if (std::shared_ptr<ThreadQueue> q = QueueWatching(fd, true)) StopWatching(*q, fd);
}

namespace queue {

int EventFd() {
    // An epoll descriptor can itself be polled, so the other loop needs to watch just this one for
    // wake-ups, timers and sockets alike.
    return MyQueue().epfd;
}

// Clears the wake-up before doing the work, so a post arriving meanwhile writes the eventfd
// afresh. Posted messages are not dispatched here; DispatchBatch does that.
void PollIo() {
    ThreadQueue& q = MyQueue();
    q.DrainWake();
    {
        std::lock_guard lk(q.mu);
        q.signaled = false;
    }
    HandleSentMessages(q);
    PollEvents(q, 0);
}

// The limit lets the surrounding loop have its turn. Sent messages are handled before each posted
// one, and a WM_QUIT uses up one of the maxCount turns but is only noted, for QuitReceived to
// report.
bool DispatchBatch(std::size_t maxCount) {
    ThreadQueue& q = MyQueue();
    MSG m;
    for (std::size_t i = 0; i < maxCount; ++i) {
        HandleSentMessages(q);
        if (!TakeMessage(q, m, 0, 0, 0, true)) return false;
        if (m.message == WM_QUIT) continue;
        DispatchMessageA(m);
    }
    std::lock_guard lk(q.mu);
    return !q.posted.empty();
}

// Needed because a thread's posts and re-check requests to itself do not write the eventfd, and
// because PollIo clears the wake-up even if messages remain. Without it the other loop could sleep
// on a queue that has work.
void SignalIfPending() {
    ThreadQueue& q = MyQueue();
    std::lock_guard lk(q.mu);
    if ((!q.posted.empty() || !q.sent.empty() || !q.rechecks.empty()) && !q.signaled) {
        q.signaled = true;
        q.Wake();
    }
}

bool QuitReceived() {
    return MyQueue().quit;
}

} // namespace queue

} // namespace lp
