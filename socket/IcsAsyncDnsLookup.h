// Host name look-ups off the owning thread: one pool of worker threads per thread that owns
// sockets, shared by those sockets, and the process-wide store that finds a thread's pool.
// Results reach the socket only through SendMessage to its window, so the completion always
// runs on the socket's thread, and the worker's result list is copied before it is reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/IcsUtils.h"
#include "platform/Messaging.h"
#include "platform/Threads.h"
#include "socket/IcsWSocketTypes.h"

struct addrinfo;

namespace lp {

enum class TDnsRequestState : std::uint8_t {
    drsQueued = 0,     // waiting for a worker
    drsResolving = 1,  // a worker resolves it
    drsDelivering = 2, // its result is being delivered
};

// One queued look-up.
struct TIcsAsyncDnsLookupRequest {
    HWND WndHandle = 0; // window to notify
    UINT MsgID = 0;     // message to send
    TSocketFamily SocketFamily = TSocketFamily::sfIPv4;
    int Protocol = 6;
    TDnsRequestState State = TDnsRequestState::drsQueued;
    bool Reverse = false;
    bool Canceled = false;
    std::string LookupName;
    // The worker's list while the result is delivered.
    const std::vector<std::string>* ResultList = nullptr;
};

class TIcsAsyncDnsLookup;

// A worker of a pool.
class TIcsAsyncDnsLookupThread {
public:
    explicit TIcsAsyncDnsLookupThread(TIcsAsyncDnsLookup* owner);
    void Start();
    void Terminate() { terminated_ = true; }
    // Waits for the thread to end, handling messages sent to this thread meanwhile (a
    // worker may be delivering a result to it).
    void WaitFor();

    TIcsAsyncDnsLookup* Owner;
    TEvent Event{true, true};
    std::atomic<bool> Busy{false};
    std::vector<std::string> DnsResultList; // reused for every request

private:
    void Execute();
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
};

// The resolution a worker runs; replaceable so that tests can hold a worker in the middle.
using TIcsDnsResolver = std::function<int(const std::string& name, bool reverse, TSocketFamily family,
                                          int protocol, std::vector<std::string>& list)>;

class TIcsAsyncDnsLookup {
public:
    TIcsAsyncDnsLookup(int maxThreads, std::uint32_t threadIdleTimeoutMsec = 60000, int minThreads = 0);
    ~TIcsAsyncDnsLookup();
    TIcsAsyncDnsLookup(const TIcsAsyncDnsLookup&) = delete;
    TIcsAsyncDnsLookup& operator=(const TIcsAsyncDnsLookup&) = delete;

    // Queues a look-up and wakes or starts a worker; nullptr with the last error set.
    TIcsAsyncDnsLookupRequest* Submit(HWND wndHandle, UINT msgId, int protocol, bool reverse,
                                      const std::string& name, TSocketFamily family);
    // 0, or -1 with the last error set (not queued: WSAEINVAL; delivering: WSAEALREADY).
    int Cancel(TIcsAsyncDnsLookupRequest* request);

    int MaxThreads() const { return maxThreads_; }
    void SetMaxThreads(int value) { maxThreads_ = value < 1 ? 1 : value; }
    int MinThreads() const { return minThreads_; }
    std::size_t ThreadCount();
    std::size_t QueueCount();

    static void SetResolverForTest(TIcsDnsResolver resolver);

private:
    friend class TIcsAsyncDnsLookupThread;

    TIcsCriticalSection queueLock_;
    TIcsCriticalSection threadsLock_;
    std::uint32_t threadIdleTimeoutMsec_;
    std::vector<TIcsAsyncDnsLookupRequest*> queue_; // oldest first
    std::vector<TIcsAsyncDnsLookupThread*> threads_;
    int minThreads_;
    int maxThreads_;
    std::atomic<bool> destroying_{false};
};

// The pool of the calling thread (created on first use); each call counts one user.
TIcsAsyncDnsLookup* IcsAcquireThreadDnsPool(DWORD& threadId);
// Drops one user of the thread's pool; the last one destroys it.
void IcsReleaseThreadDnsPool(DWORD threadId, TIcsAsyncDnsLookup* pool);
// Number of threads with a pool in the store (for tests).
std::size_t IcsThreadDnsPoolCount();

// The workers' resolution: 0 or a Winsock error; the list holds the addresses (forward)
// or the host names (reverse).
int WSocketResolveToList(const std::string& name, bool reverse, TSocketFamily family, int protocol,
                         std::vector<std::string>& list);
// Lists the IPv4 and IPv6 entries of a resolver result in the order the family asks for.
void WSocketBuildAddrList(const addrinfo* res, TSocketFamily family, std::vector<std::string>& list);

} // namespace lp
