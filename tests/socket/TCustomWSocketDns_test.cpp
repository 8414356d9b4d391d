// The socket's look-ups: literals inside the call, names later on the owning thread,
// cancelling, replacing, more look-ups than workers, reverse look-ups.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "DnsTestGate.h"
#include "SocketTestPeer.h"
#include "support/Exceptions.h"

using namespace lp;
using namespace lp::test;
namespace ws = lp::winsock;

namespace {

// The message of the ESocketException that f raises.
const auto Thrown = &test::MessageOf<ESocketException>;

// Keeps the codes in arrival order, so a test can tell a missing, an extra and a wrong completion
// apart; thread holds the id of the thread that ran the latest one.
struct Done {
    std::vector<int> codes;
    DWORD thread = 0;
    void Attach(TWSocket& s) {
        // The handler holds a pointer to this object, so a Done must neither move nor die while
        // its socket can still complete a look-up. The tests declare it before the socket, which
        // destroys it after the socket.
        s.OnDnsLookupDone = [this](TObject*, std::uint16_t e) {
            codes.push_back(e);
            thread = GetCurrentThreadId();
        };
    }
};

} // namespace

TEST(TCustomWSocketDns, LiteralsCompleteInsideTheCall) {
    Done d;
    TWSocket s;
    d.Attach(s);
    s.DnsLookup("10.0.0.1");
    // Nothing has pumped messages yet, so the code can only have been added inside DnsLookup.
    EXPECT_EQ(d.codes, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "10.0.0.1");
    EXPECT_EQ(s.DnsResultList(), std::vector<std::string>{"10.0.0.1"});

    s.SetSocketFamily(TSocketFamily::sfAny);
    // The spaces show that the text is trimmed before it is recognised as a literal.
    s.DnsLookup(" ::1 ");
    EXPECT_EQ(d.codes, (std::vector<int>{0, 0}));
    EXPECT_EQ(s.DnsResult(), "::1");

    // An IPv6 literal under the IPv4 family is looked up as a name, later.
    s.SetSocketFamily(TSocketFamily::sfIPv4);
    s.DnsLookup("::1");
    EXPECT_EQ(d.codes.size(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return d.codes.size() == 3; }));
    EXPECT_NE(d.codes[2], 0);
    EXPECT_EQ(s.DnsResult(), "");
}

TEST(TCustomWSocketDns, NameCompletesLaterOnTheOwningThread) {
    Done d;
    TWSocket s;
    d.Attach(s);
    s.DnsLookup("localhost");
    // The look-up may already be resolved on a worker, but its result must wait until this thread
    // pumps messages.
    EXPECT_TRUE(d.codes.empty());
    ASSERT_TRUE(PumpUntil([&] { return !d.codes.empty(); }));
    EXPECT_EQ(d.codes, std::vector<int>{0});
    EXPECT_EQ(d.thread, GetCurrentThreadId());
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");

    s.DnsLookup("no-such-host.invalid");
    ASSERT_TRUE(PumpUntil([&] { return d.codes.size() == 2; }));
    EXPECT_EQ(d.codes[1], ws::WSAHOST_NOT_FOUND);
    EXPECT_EQ(s.DnsResult(), "");
}

TEST(TCustomWSocketDns, EmptyNameIsRefused) {
    Done d;
    TWSocket s;
    d.Attach(s);
    // Without OnError the refusal raises and OnDnsLookupDone stays silent. With OnError set, the
    // same call returns, and both OnError and OnDnsLookupDone are called, the latter with
    // WSAEINVAL.
    EXPECT_EQ(Thrown([&] { s.DnsLookup(""); }), "DNS lookup: invalid host name.");
    EXPECT_TRUE(d.codes.empty());
    int errors = 0;
    s.OnError = [&](TObject*) { ++errors; };
    s.DnsLookup("");
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(d.codes, std::vector<int>{ws::WSAEINVAL});
    s.ReverseDnsLookup("");
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(d.codes.back(), ws::WSAEINVAL);
}

TEST(TCustomWSocketDns, CancelGives10004AndTheLateResultIsIgnored) {
    DnsGate gate;
    Done d;
    TWSocket s;
    d.Attach(s);
    s.DnsLookup("first");
    // Cancelling only after the resolver has been entered tests a look-up that is already running,
    // not one that could simply be dropped from the queue.
    ASSERT_TRUE(PumpUntil([&] { return gate.entered == 1; }));
    EXPECT_EQ(Thrown([&] { s.SetSocketFamily(TSocketFamily::sfAny); }),
              "Cannot change SocketFamily when not closed or in DNS lookup");
    s.CancelDnsLookup();
    EXPECT_EQ(d.codes, std::vector<int>{ws::WSAEINTR});
    gate.Open();
    // That no second completion comes can only be shown by pumping for a while after the gate
    // opens. The 150 ms give the late result time to arrive and be dropped.
    PumpFor(150);
    EXPECT_EQ(d.codes, std::vector<int>{ws::WSAEINTR});
    EXPECT_EQ(s.DnsResult(), "");
    s.CancelDnsLookup(); // nothing runs: nothing happens
    EXPECT_EQ(d.codes.size(), 1u);
}

TEST(TCustomWSocketDns, SecondLookupSilentlyReplacesTheFirst) {
    DnsGate gate;
    Done d;
    TWSocket s;
    d.Attach(s);
    s.DnsLookup("first");
    ASSERT_TRUE(PumpUntil([&] { return gate.entered == 1; }));
    s.DnsLookup("second");
    // A replaced look-up reports nothing, unlike CancelDnsLookup, which reports WSAEINTR at once.
    EXPECT_TRUE(d.codes.empty());
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] { return !d.codes.empty(); }));
    // Pumping on after the first completion would expose a late result of "first" as a second
    // code.
    PumpFor(150);
    EXPECT_EQ(d.codes, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "2.2.2.2");
    EXPECT_EQ(s.DnsResultList(), (std::vector<std::string>{"2.2.2.2", "9.9.9.9"}));
}

TEST(TCustomWSocketDns, MoreLookupsThanWorkersAreQueuedAndAllComplete) {
    std::vector<Done> done(1);
    std::vector<std::unique_ptr<TWSocket>> sockets;
    {
        DnsGate gate;
        auto first = std::make_unique<TWSocket>();
        first->DnsLookup("first");
        TIcsAsyncDnsLookup* pool = first->AsyncDnsLookup();
        ASSERT_NE(pool, nullptr);
        // With 4 workers, for example, n is 13: 4 look-ups are held at the gate and 9 wait behind
        // them.
        const int n = pool->MaxThreads() * 3 + 1;
        // The vector must have its final size before the first Attach, since growing it later
        // would move the Done objects the handlers point to.
        done.resize(static_cast<std::size_t>(n));
        // Attaching after DnsLookup loses nothing, because no message has been pumped since.
        done[0].Attach(*first);
        sockets.push_back(std::move(first));
        for (int i = 1; i < n; ++i) {
            sockets.push_back(std::make_unique<TWSocket>());
            done[static_cast<std::size_t>(i)].Attach(*sockets.back());
            sockets.back()->DnsLookup("first");
            EXPECT_EQ(sockets.back()->AsyncDnsLookup(), pool); // one pool per thread
        }
        ASSERT_TRUE(PumpUntil([&] { return gate.entered == pool->MaxThreads(); }));
        EXPECT_EQ(static_cast<int>(pool->ThreadCount()), pool->MaxThreads());
        // QueueCount equals n while MaxThreads look-ups are already at the gate, so it counts
        // those in progress as well as those waiting.
        EXPECT_EQ(static_cast<int>(pool->QueueCount()), n);
        gate.Open();
        ASSERT_TRUE(PumpUntil([&] {
            for (const Done& x : done)
                if (x.codes.empty()) return false;
            return true;
        }));
    }
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].codes, std::vector<int>{0});
        EXPECT_EQ(sockets[i]->DnsResult(), "1.1.1.1");
    }
    EXPECT_EQ(IcsThreadDnsPoolCount(), 1u);
    sockets.clear();
    EXPECT_EQ(IcsThreadDnsPoolCount(), 0u); // the last socket of the thread frees its pool
}

TEST(TCustomWSocketDns, ReverseLookups) {
    Done d;
    TWSocket s;
    d.Attach(s);
    // The Sync form completes before it returns, whereas ReverseDnsLookup below needs the message
    // loop. Both add to the same codes, hence the growing counts.
    s.ReverseDnsLookupSync("127.0.0.1");
    ASSERT_EQ(d.codes, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "localhost");
    s.ReverseDnsLookup("127.0.0.1");
    ASSERT_TRUE(PumpUntil([&] { return d.codes.size() == 2; }));
    EXPECT_EQ(d.codes[1], 0);
    EXPECT_EQ(s.DnsResult(), "localhost");

    s.SetSocketFamily(TSocketFamily::sfAny);
    s.ReverseDnsLookupSync("127.0.0.1");
    EXPECT_EQ(d.codes.back(), 0);
    EXPECT_EQ(s.DnsResult(), "localhost");
    s.ReverseDnsLookup("127.0.0.1");
    ASSERT_TRUE(PumpUntil([&] { return d.codes.size() == 4; }));
    EXPECT_EQ(s.DnsResult(), "localhost");
    EXPECT_EQ(Thrown([&] { s.ReverseDnsLookupSync(std::string(257, '1')); }),
              "Reverse DNS Lookup: Invalid host name.");
}

TEST(TCustomWSocketDns, AbortCancelsTheLookupWith10004) {
    // Locals are destroyed in reverse order, so the socket goes before the gate. The gate
    // therefore has to be opened explicitly before the test ends.
    DnsGate gate;
    Done d;
    TWSocket s;
    d.Attach(s);
    s.DnsLookup("first");
    ASSERT_TRUE(PumpUntil([&] { return gate.entered == 1; }));
    s.Abort();
    // The code is there without pumping, so Abort reports the cancelled look-up inside the call,
    // even on a socket that never connected.
    EXPECT_EQ(d.codes, std::vector<int>{ws::WSAEINTR});
    gate.Open(); // the pool goes with the socket and waits for a worker in mid-resolution
}
