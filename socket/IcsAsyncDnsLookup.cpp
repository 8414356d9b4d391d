#include "socket/IcsAsyncDnsLookup.h"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <typeinfo>

#include "socket/IcsWSocketUtils.h"
#include "socket/IcsWinsock.h"

namespace lp {

namespace {

std::mutex g_resolverMu;
TIcsDnsResolver g_testResolver;

// The reverse look-up of an IPv4 address gives the official name, then the aliases.
int ReverseIPv4ToList(const std::string& name, std::vector<std::string>& list) {
    list.clear();
    std::uint32_t a = WSocket_inet_addr(IcsTrim(name).c_str());
    hostent* he = WSocket_gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET);
    if (!he) return WSocket_WSAGetLastError();
    list.push_back(he->h_name ? he->h_name : "");
    for (char** p = he->h_aliases; p && *p; ++p)
        list.push_back(*p);
    return 0;
}

int Resolve(const std::string& name, bool reverse, TSocketFamily family, int protocol,
            std::vector<std::string>& list) {
    TIcsDnsResolver replaced;
    {
        // Copied under the lock and called after it, so a replacement that blocks holds up neither
        // other workers nor SetResolverForTest.
        std::lock_guard lk(g_resolverMu);
        replaced = g_testResolver;
    }
    if (replaced) return replaced(name, reverse, family, protocol, list);
    if (reverse && family == TSocketFamily::sfIPv4) return ReverseIPv4ToList(name, list);
    return WSocketResolveToList(name, reverse, family, protocol, list);
}

} // namespace

// ------------------------------------------------------------------ resolution

void WSocketBuildAddrList(const addrinfo* res, TSocketFamily family, std::vector<std::string>& list) {
    // They double as insert positions for the preferred family, which holds as long as the list
    // comes in empty. With sfAnyIPv4 and the results 6a, 4a, 6b, 4b: 4a goes in at 0, 6b to the
    // end, 4b at 1, giving 4a, 4b, 6a, 6b.
    std::size_t v4 = 0, v6 = 0; // entries of each family listed so far
    for (const addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            const auto* s4 = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            std::string text = WSocketIPv4ToStr(s4->sin_addr.s_addr);
            if (family == TSocketFamily::sfAnyIPv4)
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(v4), text);
            else
                list.push_back(text);
            ++v4;
        } else if (p->ai_family == AF_INET6) {
            std::string text = WSocketSockAddrToStr(*reinterpret_cast<const sockaddr_in6*>(p->ai_addr));
            if (family == TSocketFamily::sfAnyIPv6)
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(v6), text);
            else
                list.push_back(text);
            ++v6;
        }
    }
}

int WSocketResolveToList(const std::string& name, bool reverse, TSocketFamily family, int protocol,
                         std::vector<std::string>& list) {
    list.clear();
    addrinfo hints{};
    hints.ai_flags = reverse ? AI_NUMERICHOST : 0;
    hints.ai_family = family == TSocketFamily::sfIPv4   ? AF_INET
                      : family == TSocketFamily::sfIPv6 ? AF_INET6
                                                        : AF_UNSPEC;
    hints.ai_protocol = protocol;
    addrinfo* res = nullptr;
    int err = WSocket_getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // A localhost name is the loopback in either family, also where the hosts file names it in
    // IPv4 only (127.0.0.1 alone is common): an IPv6-only look-up gets ::1.
    const std::string loopback = reverse ? std::string() : WSocketLocalhostFallback(name, family);
    if (err != 0 && !loopback.empty()) {
        list.push_back(loopback);
        return 0;
    }
    if (err != 0) return err;
    if (reverse) {
        for (const addrinfo* p = res; p; p = p->ai_next) {
            if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
            char host[1025];
            err = WSocket_getnameinfo(p->ai_addr, p->ai_addrlen, host, sizeof host, nullptr, 0, 0);
            if (err != 0) break;
            list.push_back(host);
        }
    } else {
        WSocketBuildAddrList(res, family, list);
    }
    WSocket_freeaddrinfo(res);
    return err;
}

// ------------------------------------------------------------------ worker

TIcsAsyncDnsLookupThread::TIcsAsyncDnsLookupThread(TIcsAsyncDnsLookup* owner) : Owner(owner) {}

void TIcsAsyncDnsLookupThread::Start() {
    thread_ = std::thread([this] { Execute(); });
}

void TIcsAsyncDnsLookupThread::WaitFor() {
    MSG m;
    while (!finished_.load()) {
        // A worker inside SendMessageA returns only when this thread handles the message, so a
        // plain join here could block both for good. PM_NOREMOVE leaves posted messages in the
        // queue for the normal loop.
        PeekMessageA(m, 0, 0, 0, PM_NOREMOVE); // handles messages sent to this thread
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
}

void TIcsAsyncDnsLookupThread::Execute() {
    TIcsAsyncDnsLookup& pool = *Owner;
    bool freeSelf = false;
    while (!terminated_) {
        // The event stays set while there is work, so after a request the wait returns at once and
        // the queue is looked at again; a timeout therefore means a full idle period.
        TWaitResult w = Event.WaitFor(pool.threadIdleTimeoutMsec_);
        if (w == TWaitResult::wrTimeout) {
            if (pool.threadsLock_.TryEnter()) {
                // Submit sets Busy under this same lock, so a worker just given a request cannot
                // retire. With minThreads_ 1 and three idle workers, the size goes 3, 2, 1 and the
                // last one stays.
                if (!Busy && !terminated_ && static_cast<int>(pool.threads_.size()) > pool.minThreads_) {
                    auto& ts = pool.threads_;
                    // Once out of the list, neither Submit nor the pool's destructor can reach
                    // this worker, so it has to delete itself.
                    ts.erase(std::remove(ts.begin(), ts.end(), this), ts.end());
                    freeSelf = true;
                    pool.threadsLock_.Leave();
                    break;
                }
                pool.threadsLock_.Leave();
            }
            continue;
        }
        if (w != TWaitResult::wrSignaled) break;
        if (terminated_) break;

        TIcsAsyncDnsLookupRequest* req = nullptr;
        {
            std::lock_guard lk(pool.queueLock_);
            if (!pool.destroying_) {
                for (TIcsAsyncDnsLookupRequest* r : pool.queue_) {
                    if (r->State == TDnsRequestState::drsQueued) {
                        // Changing the state under the lock keeps a second worker from claiming
                        // the request, and Cancel from deleting it while it is in use.
                        r->State = TDnsRequestState::drsResolving;
                        req = r;
                        break;
                    }
                }
            }
            if (!req) {
                // Under the queue lock, so that a request queued meanwhile sees this
                // worker idle and wakes it.
                Event.ResetEvent();
                // After the reset, not before: Submit sets the event as soon as it sees Busy
                // false, and a reset following that would wipe out the wake-up.
                Busy = false;
                continue;
            }
        }
        try {
            bool canceled;
            {
                std::lock_guard lk(pool.queueLock_);
                canceled = req->Canceled;
            }
            if (!canceled) {
                int err;
                {
                    TWSocketUse use;
                    WSocket_EnsureLoaded();
                    err = Resolve(req->LookupName, req->Reverse, req->SocketFamily, req->Protocol,
                                  DnsResultList);
                }
                if (!terminated_ && IsWindow(req->WndHandle)) {
                    bool deliver;
                    {
                        std::lock_guard lk(pool.queueLock_);
                        // Checked and marked in one locked step: a Cancel before it drops the
                        // result, a Cancel after it gets WSAEALREADY.
                        deliver = !req->Canceled;
                        if (deliver) req->State = TDnsRequestState::drsDelivering;
                    }
                    if (deliver) {
                        req->ResultList = &DnsResultList;
                        // The error goes in the high word of LPARAM: 11001 (0x2AF9) is sent as
                        // 0x2AF90000. The call returns after the window has handled the message,
                        // so DnsResultList stays unchanged until then.
                        SendMessageA(req->WndHandle, req->MsgID, reinterpret_cast<WPARAM>(req),
                                     static_cast<LPARAM>(err & 0xFFFF) << 16);
                    }
                }
            }
        } catch (const std::exception& e) {
            // An exception must not leave the thread function, as that would end the process; the
            // request is still removed below.
            OutputDebugStringA(std::string("[") + typeid(e).name() + "] " + e.what());
        }
        {
            std::lock_guard lk(pool.queueLock_);
            auto& q = pool.queue_;
            // Unlinked before the delete, so that a late Cancel no longer finds the pointer and
            // answers WSAEINVAL without reading it.
            q.erase(std::remove(q.begin(), q.end(), req), q.end());
        }
        delete req;
    }
    finished_ = true;
    if (freeSelf) {
        // Free-on-terminate: nobody waits for this worker any more.
        thread_.detach();
        // Last step, since no member may be touched afterwards; the detach has to precede it
        // because destroying a joinable std::thread terminates the process.
        delete this;
    }
}

// ------------------------------------------------------------------ pool

TIcsAsyncDnsLookup::TIcsAsyncDnsLookup(int maxThreads, std::uint32_t threadIdleTimeoutMsec, int minThreads)
    : threadIdleTimeoutMsec_(threadIdleTimeoutMsec), minThreads_(minThreads),
      maxThreads_(maxThreads < 1 ? 1 : maxThreads) {}

TIcsAsyncDnsLookup::~TIcsAsyncDnsLookup() {
    destroying_ = true;
    std::vector<TIcsAsyncDnsLookupThread*> workers;
    {
        std::lock_guard lk(threadsLock_);
        // With the list emptied, a worker that times out now sees size 0 and, with minThreads_ at
        // 0 or more, does not retire and delete itself while its pointer is held here.
        workers.swap(threads_);
    }
    for (TIcsAsyncDnsLookupThread* t : workers) {
        // Terminate comes before SetEvent: a worker that resets the event on its way to idle still
        // sees the flag in its loop condition and ends without waiting out the timeout.
        t->Terminate();
        t->Event.SetEvent();
    }
    for (TIcsAsyncDnsLookupThread* t : workers) {
        t->WaitFor();
        delete t;
    }
    std::lock_guard lk(queueLock_);
    for (TIcsAsyncDnsLookupRequest* r : queue_)
        delete r;
    queue_.clear();
}

TIcsAsyncDnsLookupRequest* TIcsAsyncDnsLookup::Submit(HWND wndHandle, UINT msgId, int protocol, bool reverse,
                                                      const std::string& name, TSocketFamily family) {
    auto* req = new TIcsAsyncDnsLookupRequest;
    {
        std::lock_guard lk(queueLock_);
        if (!IPv6ApiAvailable()) {
            delete req;
            winsock::WSASetLastError(winsock::WSAVERNOTSUPPORTED);
            return nullptr;
        }
        req->WndHandle = wndHandle;
        req->MsgID = msgId;
        req->SocketFamily = family;
        req->Protocol = protocol;
        req->Reverse = reverse;
        req->LookupName = name;
        queue_.push_back(req);
    }
    std::lock_guard lk(threadsLock_);
    for (TIcsAsyncDnsLookupThread* t : threads_) {
        if (!t->Busy) {
            t->Busy = true;
            t->Event.SetEvent();
            return req;
        }
    }
    // At the limit nothing is started: a busy worker scans the queue again before it goes idle and
    // takes the request then.
    if (static_cast<int>(threads_.size()) < maxThreads_) {
        auto* t = new TIcsAsyncDnsLookupThread(this);
        t->Busy = true;
        threads_.push_back(t);
        t->Start();
    }
    return req;
}

int TIcsAsyncDnsLookup::Cancel(TIcsAsyncDnsLookupRequest* request) {
    std::lock_guard lk(queueLock_);
    if (!IPv6ApiAvailable()) {
        winsock::WSASetLastError(winsock::WSAVERNOTSUPPORTED);
        return -1;
    }
    auto it = std::find(queue_.begin(), queue_.end(), request);
    if (it == queue_.end()) {
        winsock::WSASetLastError(winsock::WSAEINVAL);
        return -1;
    }
    switch (request->State) {
    case TDnsRequestState::drsQueued:
        // No worker has it yet, so it is freed here and no message will be sent; in the resolving
        // state the worker frees it.
        queue_.erase(it);
        delete request;
        return 0;
    case TDnsRequestState::drsResolving:
        request->Canceled = true; // the worker drops its result
        return 0;
    case TDnsRequestState::drsDelivering:
        break;
    }
    winsock::WSASetLastError(winsock::WSAEALREADY);
    return -1;
}

std::size_t TIcsAsyncDnsLookup::ThreadCount() {
    std::lock_guard lk(threadsLock_);
    return threads_.size();
}

// Counts requests being resolved or delivered too, as they leave the queue only when finished.
std::size_t TIcsAsyncDnsLookup::QueueCount() {
    std::lock_guard lk(queueLock_);
    return queue_.size();
}

void TIcsAsyncDnsLookup::SetResolverForTest(TIcsDnsResolver resolver) {
    std::lock_guard lk(g_resolverMu);
    g_testResolver = std::move(resolver);
}

// ------------------------------------------------------------------ thread-local store

namespace {

struct StoreEntry {
    int RefCount = 0;
    TIcsAsyncDnsLookup* Pool = nullptr;
};

struct ThreadLocalStore {
    TIcsCriticalSection lock;
    std::map<DWORD, StoreEntry> tree; // ordered by thread id
};

ThreadLocalStore& Store() {
    // Never deleted, so the store still exists while other static objects are being destroyed.
    static ThreadLocalStore* s = new ThreadLocalStore;
    return *s;
}

int ProcessorCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

} // namespace

TIcsAsyncDnsLookup* IcsAcquireThreadDnsPool(DWORD& threadId) {
    std::lock_guard lk(Store().lock);
    threadId = GetCurrentThreadId();
    StoreEntry& e = Store().tree[threadId];
    ++e.RefCount;
    if (!e.Pool) e.Pool = new TIcsAsyncDnsLookup(ProcessorCount(), 60000, 0);
    return e.Pool;
}

void IcsReleaseThreadDnsPool(DWORD threadId, TIcsAsyncDnsLookup* pool) {
    TIcsAsyncDnsLookup* doomed = nullptr;
    {
        std::lock_guard lk(Store().lock);
        auto it = Store().tree.find(threadId);
        if (it == Store().tree.end()) return;
        // Two acquires need two releases: the count goes from 2 to 1 and returns here, then to 0
        // and the entry is removed.
        if (--it->second.RefCount > 0) return;
        if (it->second.Pool == pool) doomed = pool;
        Store().tree.erase(it);
    }
    // Outside the store's lock: the workers may be delivering to this thread meanwhile.
    delete doomed;
}

std::size_t IcsThreadDnsPoolCount() {
    std::lock_guard lk(Store().lock);
    return Store().tree.size();
}

} // namespace lp
