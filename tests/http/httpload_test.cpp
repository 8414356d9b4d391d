// THttpCli and TSslHttpCli under load against nginx started by the test: thousands of requests
// on one kept connection with the heap flat after warm-up, and a thousand connections one
// after the other, plain and TLS, that leave no descriptor, no thread and no memory behind.
//
// The sanitizer build runs fewer new connections (see Counts); leaks show there through
// LeakSanitizer as well.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define LP_LOAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LP_LOAD_ASAN 1
#endif
#endif
#ifdef LP_LOAD_ASAN
// The sanitizer runtime's count of live heap bytes (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "http/HttpTestPeers.h"
#include "http/ProcessResources.h"
#include "http/SslHttpCli.h"
#include "socket/TlsPeerServers.h"
#include "support/TestPki.h"

using namespace lp;
using lp::test::NginxPeer;

namespace {

// Requests of each test: warm-up, then the total. The TLS library's own caches fill during
// the first two hundred or so connections and stay put after that. Under the sanitizer a TLS
// connection costs several times as much, so the new-connection tests run fewer.
struct Counts {
    static constexpr int KeepAliveWarmUp = 1000;
    static constexpr int KeepAliveTotal = 10000;
    static constexpr int NewConnWarmUp = 300;
#ifdef LP_LOAD_ASAN
    static constexpr int NewConnTotal = 600;
#else
    static constexpr int NewConnTotal = 1000;
#endif
};

// Bytes the allocator has handed out and not had back.
std::size_t HeapInUse() {
#ifdef LP_LOAD_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // Blocks above the allocator's mmap threshold (a body's receive buffer among them) are
    // counted apart from the arena's.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

int OpenFds() {
    return lp::test::Resources::Now().fds;
}

int Threads() {
    return lp::test::Resources::Now().threads;
}

// Growth allowed between the warm-up and the end: far below what one leaked block per
// request would add over the run (at least 16 bytes each).
constexpr std::size_t HeapMargin = 16 * 1024;

void Report(const char* what, std::size_t afterWarmUp, std::size_t atEnd, int warmUp, int total) {
    std::printf("[ heap     ] %s: %zu bytes in use after %d requests, %zu after %d (%+lld)\n", what,
                afterWarmUp, warmUp, atEnd, total,
                static_cast<long long>(atEnd) - static_cast<long long>(afterWarmUp));
    ::testing::Test::RecordProperty(std::string(what) + "_heap_after_warmup", std::to_string(afterWarmUp));
    ::testing::Test::RecordProperty(std::string(what) + "_heap_at_end", std::to_string(atEnd));
}

} // namespace

TEST(HttpLoad, KeepAliveRequestsOnOneConnectionKeepTheHeapFlat) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    const std::string content(1500, 'k');
    nginx.WriteFile("k.txt", content);
    // A body larger than one header read is received in the body's own reads, whose buffer
    // the client keeps for its life. A small one mostly comes with its header, and whether a
    // read ever finds its body alone depends on timing: the warm-up makes sure it has.
    const std::string large(2 * 1024 * 1024, 'L');
    nginx.WriteFile("large.bin", large);

    THttpCli c;
    c.SetURL(nginx.Url("/large.bin"));
    c.SetRequestVer("1.1");
    int lookups = 0;
    c.OnStateChange = [&](TObject*) {
        if (c.State() == THttpState::httpDnsLookup) ++lookups;
    };
    {
        TStringStream rcvd;
        c.SetRcvdStream(&rcvd);
        c.Get();
        c.SetURL(nginx.Url("/k.txt"));
        ASSERT_EQ(rcvd.DataString().size(), large.size());
    }
    std::size_t afterWarmUp = 0;
    for (int i = 1; i <= Counts::KeepAliveTotal; ++i) {
        TStringStream rcvd;
        c.SetRcvdStream(&rcvd);
        c.Get();
        if (rcvd.DataString() != content) {
            ADD_FAILURE() << "request " << i << " got " << rcvd.DataString().size() << " bytes";
            return;
        }
        if (i == Counts::KeepAliveWarmUp) afterWarmUp = HeapInUse();
    }
    c.SetRcvdStream(nullptr);
    const std::size_t atEnd = HeapInUse();
    Report("keep_alive", afterWarmUp, atEnd, Counts::KeepAliveWarmUp, Counts::KeepAliveTotal);
    EXPECT_EQ(lookups, 1) << "the connection was not kept";
    EXPECT_LE(atEnd, afterWarmUp + HeapMargin);
}

class HttpLoadNewConnections : public ::testing::TestWithParam<bool> {};

// Each request on a client, a TLS context and a connection of its own, as the window program
// makes them for every button press.
TEST_P(HttpLoadNewConnections, LeaveNoDescriptorThreadOrMemoryBehind) {
    const bool tls = GetParam();
    LP_REQUIRE_PROGRAM(lp::test::NginxProgram);
    lp::test::TempDir dir;
    lp::test::Nginx nginx;
    ASSERT_TRUE(nginx.Start(dir, lp::test::Pki().chain, lp::test::Pki().serverKey)) << nginx.ErrorLog();
    const std::string content = "a new connection for every request\n";
    {
        std::ofstream f(nginx.WwwFile("n.txt"), std::ios::binary);
        f << content;
    }
    const std::string url = tls ? "https://127.0.0.1:" + std::to_string(nginx.TlsPort()) + "/n.txt"
                                : "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/n.txt";

    int fdsAfterWarmUp = 0, threadsAfterWarmUp = 0;
    std::size_t heapAfterWarmUp = 0;
    for (int i = 1; i <= Counts::NewConnTotal; ++i) {
        TStringStream rcvd;
        std::string error;
        {
            TSslContext ctx;
            ctx.SetSslCAFile(lp::test::Pki().caCert);
            TSslHttpCli c;
            c.SetSslContext(&ctx);
            c.SetURL(url);
            c.SetRcvdStream(&rcvd);
            try {
                c.Get();
            } catch (EHttpException& e) {
                error = e.Message();
            }
        }
        if (!error.empty() || rcvd.DataString() != content) {
            ADD_FAILURE() << "request " << i << ": " << error << " (" << rcvd.DataString().size()
                          << " bytes)";
            return;
        }
        if (i == Counts::NewConnWarmUp) {
            fdsAfterWarmUp = OpenFds();
            threadsAfterWarmUp = Threads();
            heapAfterWarmUp = HeapInUse();
        }
    }
    const std::size_t heapAtEnd = HeapInUse();
    Report(tls ? "new_tls_connections" : "new_plain_connections", heapAfterWarmUp, heapAtEnd,
           Counts::NewConnWarmUp, Counts::NewConnTotal);
    EXPECT_EQ(OpenFds(), fdsAfterWarmUp);
    EXPECT_EQ(Threads(), threadsAfterWarmUp);
    EXPECT_LE(heapAtEnd, heapAfterWarmUp + HeapMargin);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpLoadNewConnections, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });
