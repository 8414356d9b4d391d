// The look-up pool and the list building of the workers' resolution.
#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include "DnsTestGate.h"
#include "SocketTestPeer.h"
#include "socket/IcsAsyncDnsLookup.h"
#include "socket/IcsWinsock.h"

using namespace lp;
using namespace lp::test;
namespace ws = lp::winsock;

namespace {

// A resolver result built by hand, so that the order does not depend on the machine.
struct FakeResult {
    // The entries point into addrs through ai_addr and at each other through ai_next, so neither
    // vector may be resized once the constructor has run. A copied FakeResult would still point
    // into the one it was copied from.
    std::vector<sockaddr_in6> addrs;
    std::vector<addrinfo> entries;
    FakeResult(std::initializer_list<const char*> texts) {
        // Both vectors get their full size before any pointer is taken. Growing them inside the
        // loop could move the elements and leave the stored pointers dangling.
        addrs.resize(texts.size());
        entries.resize(texts.size());
        std::size_t i = 0;
        for (const char* t : texts) {
            sockaddr_in6& a = addrs[i];
            a = {};
            addrinfo& e = entries[i];
            e = {};
            if (std::string(t).find(':') != std::string::npos) {
                a.sin6_family = AF_INET6;
                inet_pton(AF_INET6, t, &a.sin6_addr);
                e.ai_family = AF_INET6;
                e.ai_addrlen = sizeof(sockaddr_in6);
            } else {
                // An IPv4 address reuses the larger IPv6 slot; ai_family and ai_addrlen tell a
                // reader which layout is in it.
                auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
                a4->sin_family = AF_INET;
                inet_pton(AF_INET, t, &a4->sin_addr);
                e.ai_family = AF_INET;
                e.ai_addrlen = sizeof(sockaddr_in);
            }
            e.ai_addr = reinterpret_cast<sockaddr*>(&a);
            // The last entry keeps the null ai_next from its zeroing, which ends the list.
            if (i > 0) entries[i - 1].ai_next = &e;
            ++i;
        }
    }
};

// Starts at entries[0], so r needs at least one address.
std::vector<std::string> Build(const FakeResult& r, TSocketFamily f) {
    std::vector<std::string> list;
    WSocketBuildAddrList(&r.entries[0], f, list);
    return list;
}

// A window procedure is a plain function without an object, so it finds the current Window's list
// through this global. Two Windows alive at once would both write to the newer one's list.
std::vector<std::pair<WPARAM, int>>* g_msgs = nullptr;
std::function<void(WPARAM)> g_onMsg;
// The first half of each pair is wParam, the request pointer; the second is the error code from
// bits 16 to 31 of lParam. An lParam of 0x2AF90000 is recorded as 11001, and 0 means success.
LRESULT CollectProc(HWND, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_USER + 3 && g_msgs) {
        g_msgs->push_back({w, static_cast<int>((l >> 16) & 0xFFFF)});
        if (g_onMsg) g_onMsg(w);
    }
    return 0;
}

struct Window {
    HWND h;
    std::vector<std::pair<WPARAM, int>> msgs;
    Window() {
        // The class registration outlives the Window, so a second test in the same process finds
        // it already there.
        if (!IsClassRegistered("DnsPoolTest")) RegisterClassA("DnsPoolTest", CollectProc);
        h = CreateWindowA("DnsPoolTest");
        g_msgs = &msgs;
    }
    ~Window() {
        // Cleared before msgs is destroyed, so a message handled during DestroyWindow is not
        // stored.
        g_msgs = nullptr;
        g_onMsg = nullptr;
        DestroyWindow(h);
    }
};

} // namespace

TEST(IcsAsyncDnsLookup, ListOrderFollowsTheFamily) {
    FakeResult r{"2001:db8::a", "10.0.0.1", "2001:db8::b", "10.0.0.2"};
    using V = std::vector<std::string>;
    // The preferred family moves to the front, while inside each family the resolver's order
    // stays. sfAny below leaves the mixed order as it came.
    EXPECT_EQ(Build(r, TSocketFamily::sfAnyIPv4), (V{"10.0.0.1", "10.0.0.2", "2001:db8::a", "2001:db8::b"}));
    EXPECT_EQ(Build(r, TSocketFamily::sfAnyIPv6), (V{"2001:db8::a", "2001:db8::b", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(Build(r, TSocketFamily::sfAny), (V{"2001:db8::a", "10.0.0.1", "2001:db8::b", "10.0.0.2"}));
    FakeResult v4first{"10.0.0.1", "2001:db8::a", "10.0.0.2"};
    EXPECT_EQ(Build(v4first, TSocketFamily::sfAnyIPv6), (V{"2001:db8::a", "10.0.0.1", "10.0.0.2"}));
}

TEST(IcsAsyncDnsLookup, CancelDependsOnTheRequestsState) {
    DnsGate gate;
    Window w;
    TIcsAsyncDnsLookup pool(1, 60000, 0);
    TIcsAsyncDnsLookupRequest* a = pool.Submit(w.h, WM_USER + 3, 6, false, "first", TSocketFamily::sfIPv4);
    TIcsAsyncDnsLookupRequest* b = pool.Submit(w.h, WM_USER + 3, 6, false, "second", TSocketFamily::sfIPv4);
    ASSERT_TRUE(a && b);
    // Until a worker has entered the gate, the first request could still be queued too, and the
    // two cancels would not test different states.
    ASSERT_TRUE(PumpUntil([&] { return gate.entered == 1; }));
    EXPECT_EQ(pool.Cancel(b), 0); // queued: removed at once
    // The request being resolved still counts, so one is left.
    EXPECT_EQ(pool.QueueCount(), 1u);
    EXPECT_EQ(pool.Cancel(b), -1);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
    EXPECT_EQ(pool.Cancel(a), 0); // resolving: its result is dropped
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] { return pool.QueueCount() == 0; }));
    // The count alone does not prove silence; this gives a wrongly posted message time to arrive.
    PumpFor(50);
    EXPECT_TRUE(w.msgs.empty());

    // While its result is delivered a request can no longer be cancelled.
    int cancelDuringDelivery = 0, lastError = 0;
    // Runs inside CollectProc, thus in the middle of the delivery, with wParam as the request to
    // cancel.
    g_onMsg = [&](WPARAM p) {
        cancelDuringDelivery = pool.Cancel(reinterpret_cast<TIcsAsyncDnsLookupRequest*>(p));
        lastError = ws::WSAGetLastError();
    };
    TIcsAsyncDnsLookupRequest* c = pool.Submit(w.h, WM_USER + 3, 6, false, "second", TSocketFamily::sfIPv4);
    ASSERT_TRUE(PumpUntil([&] { return !w.msgs.empty(); }));
    EXPECT_EQ(w.msgs[0].first, reinterpret_cast<WPARAM>(c));
    EXPECT_EQ(w.msgs[0].second, 0);
    EXPECT_EQ(cancelDuringDelivery, -1);
    EXPECT_EQ(lastError, ws::WSAEALREADY);
}

TEST(IcsAsyncDnsLookup, IdleWorkersEnd) {
    Window w;
    TIcsAsyncDnsLookup pool(2, 100, 0);
    pool.Submit(w.h, WM_USER + 3, 6, false, "localhost", TSocketFamily::sfIPv4);
    ASSERT_TRUE(PumpUntil([&] { return w.msgs.size() == 1; }));
    // One request starts one thread, although the pool was built with 2 as its first argument.
    EXPECT_EQ(pool.ThreadCount(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return pool.ThreadCount() == 0; }, 3000));
}
