// The OpenSSL binding: the version window, the reference count and the clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tls/IcsLIBEAY.h"
#include "tls/IcsSSLEAY.h"
#include "tls/SslContext.h"
#include "tls/X509Base.h"
#include "support/TestPki.h"

using namespace lp;

namespace {

// Restores the library's own version number however a test ends.
struct VersionInjection {
    // The override lasts as long as this object does. The destructor sets 0 rather than the
    // previous value, so nested injections would not restore the outer one.
    explicit VersionInjection(std::uint32_t v) { SetSslVersionForTest(v); }
    ~VersionInjection() { SetSslVersionForTest(0); }
};

class SslLibraryTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so a reference leaked earlier is
    // reported as such and not as a string of wrong counts further on.
    void SetUp() override { ASSERT_EQ(SslRefCount(), 0) << "an earlier test kept a library reference"; }
    void TearDown() override { EXPECT_EQ(SslRefCount(), 0); }
};

} // namespace

TEST_F(SslLibraryTest, VersionWindowOfTheOpenSsl3Series) {
    struct Row {
        std::uint32_t version;
        bool accepted;
    };
    // The rows sit on both edges of the window: 0x30000000 and 0x3FFFFFFF are the first and last
    // accepted values, 0x2FFFFFFF and 0x40000000 their refused neighbours.
    const Row rows[] = {
        {0x30000000, true},  {0x30000160, true},  {0x3FFFFFFF, true},
        {0x2FFFFFFF, false}, {0x40000000, false}, {0x10002FFF, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(IcsIntToHex8(row.version));
        // The load and clean-up counters keep running from test to test, so they are compared with
        // a snapshot and not with fixed numbers.
        const TSslLibStats before = SslLibStats();
        {
            // The inner block ends the injection with each row, so the LoadSsl after the loop
            // meets the library's own version number.
            VersionInjection inject(row.version);
            if (row.accepted) {
                ASSERT_NO_THROW(LoadSsl());
                EXPECT_EQ(SslRefCount(), 1);
                EXPECT_EQ(SslLibVersion(), row.version);
                // Giving the reference back makes the next row a first load again; the refused
                // rows also expect a count of 0.
                UnloadSsl();
            } else {
                try {
                    LoadSsl();
                    ADD_FAILURE() << "version accepted";
                    // ADD_FAILURE does not leave the test, so the unexpected reference is returned
                    // here and cannot upset the rows that follow.
                    UnloadSsl();
                } catch (const EIcsLibeayException& e) {
                    EXPECT_EQ(e.Message(), "Unsupported OpenSSL version (0x" + IcsIntToHex8(row.version) +
                                               ") !\r\nSupported versions are 0x30000000 - 0x3FFFFFFF\r\n"
                                               "FileName: " +
                                               LibeayFileName());
                }
                // Nothing counted, nothing initialised.
                EXPECT_EQ(SslRefCount(), 0);
                EXPECT_EQ(SslLibVersion(), 0u);
                EXPECT_EQ(SslLibStats().loads, before.loads);
            }
        }
    }
    // A refused attempt leaves the way open for the next one.
    LoadSsl();
    EXPECT_EQ(SslLibVersion(), LibeayVersionNumber());
    UnloadSsl();
}

TEST_F(SslLibraryTest, VersionMessageShowsEightUpperCaseDigitsAndTheLibraryPath) {
    try {
        CheckLibeayVersion(0xABC, "/lib/x/libcrypto.so.3");
        FAIL();
    } catch (const EIcsLibeayException& e) {
        EXPECT_EQ(e.Message(), "Unsupported OpenSSL version (0x00000ABC) !\r\n"
                               "Supported versions are 0x30000000 - 0x3FFFFFFF\r\n"
                               "FileName: /lib/x/libcrypto.so.3");
    }
    EXPECT_NE(LibeayFileName().find("libcrypto"), std::string::npos) << LibeayFileName();
    EXPECT_EQ(LibeayFileName().front(), '/');
    EXPECT_NE(SsleayFileName().find("libssl"), std::string::npos) << SsleayFileName();
}

TEST_F(SslLibraryTest, ContextInitFailsWithTheVersionMessageAndHoldsNothing) {
    // Declared before the context and the certificate, the injection is destroyed after them and
    // still holds while their destructors run.
    VersionInjection inject(0x40000000);
    TSslContext ctx;
    EXPECT_THROW(ctx.InitContext(), EIcsLibeayException);
    EXPECT_FALSE(ctx.SslLoaded());
    EXPECT_EQ(ctx.SslCtx(), nullptr);
    TX509Base cert;
    // The temporary returned by ReadCert lives until the end of this full expression, so the raw
    // pointer stays valid during the call.
    EXPECT_THROW(cert.SetX509(test::ReadCert(test::Pki().serverCert).get()), EIcsLibeayException);
    EXPECT_EQ(cert.X509Handle(), nullptr);
}

TEST_F(SslLibraryTest, ReferencesCountedAcrossContextsAndCertificatesCleanUpOnce) {
    const auto cert = test::ReadCert(test::Pki().serverCert);
    const TSslLibStats start = SslLibStats();

    auto ctx1 = std::make_unique<TSslContext>();
    auto ctx2 = std::make_unique<TSslContext>();
    ctx1->SetSslVerifyPeer(false);
    ctx2->SetSslVerifyPeer(false);
    EXPECT_EQ(SslRefCount(), 0) << "constructing takes no reference";
    ctx1->InitContext();
    ctx1->InitContext(); // one reference per instance, however often it initialises
    ctx2->InitContext();
    auto x1 = std::make_unique<TX509Base>(nullptr, cert.get());
    auto x2 = std::make_unique<TX509Base>();
    x2->SetX509(cert.get());
    x2->SetX509(cert.get());
    auto x3 = std::make_unique<TX509Base>();
    // Four holders so far: ctx1, ctx2, x1 and x2. The repeated InitContext and SetX509 calls added
    // nothing.
    EXPECT_EQ(SslRefCount(), 4) << "an empty certificate object takes none";
    x3->SetX509(cert.get());
    EXPECT_EQ(SslRefCount(), 5);
    // Five references but one load: the counter moves only when the count leaves zero.
    EXPECT_EQ(SslLibStats().loads, start.loads + 1);

    ctx1->DeInitContext();
    ctx1->DeInitContext(); // gives back once
    // Destroying an initialised context returns its reference without a DeInitContext call.
    ctx2.reset();
    x1.reset();
    x2.reset();
    EXPECT_EQ(SslRefCount(), 1);
    EXPECT_EQ(SslLibStats().cleanups, start.cleanups) << "the libraries stay while a reference is held";

    x3.reset();
    EXPECT_EQ(SslRefCount(), 0);
    EXPECT_EQ(SslLibStats().cleanups, start.cleanups + 1);
    // The count stops at 0 instead of going to -1, which would throw off the next first load.
    UnloadSsl(); // one too many changes nothing
    EXPECT_EQ(SslRefCount(), 0);
    EXPECT_EQ(SslLibStats().cleanups, start.cleanups + 1);

    // A later first reference starts over, and OpenSSL still works after the clean-up.
    ctx1->InitContext();
    EXPECT_NE(ctx1->SslCtx(), nullptr);
    EXPECT_EQ(SslLibStats().loads, start.loads + 2);
    ctx1.reset();
    EXPECT_EQ(SslLibStats().cleanups, start.cleanups + 2);
}

TEST_F(SslLibraryTest, FailedInitContextKeepsItsReferenceUntilDeInit) {
    TSslContext ctx;
    ctx.SetSslCipherList("");
    // This failure comes after the library was loaded, unlike a refused version, which leaves
    // SslLoaded false and the count at 0.
    EXPECT_THROW(ctx.InitContext(), ESslContextException);
    EXPECT_TRUE(ctx.SslLoaded());
    EXPECT_EQ(SslRefCount(), 1);
    ctx.DeInitContext();
    EXPECT_EQ(SslRefCount(), 0);
}

TEST_F(SslLibraryTest, ConcurrentFirstUsesLoadOnce) {
    const TSslLibStats start = SslLibStats();
    constexpr int Threads = 4;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&] {
            ++ready;
            // Each thread waits until all four have started, so that their LoadSsl calls overlap
            // as closely as possible and compete for the first load.
            while (ready < Threads)
                std::this_thread::yield();
            LoadSsl();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(SslRefCount(), Threads);
    EXPECT_EQ(SslLibStats().loads, start.loads + 1);
    // The count goes 4, 3, 2, 1, 0, and only the last step runs the clean-up.
    for (int i = 0; i < Threads; ++i)
        UnloadSsl();
    EXPECT_EQ(SslLibStats().cleanups, start.cleanups + 1);
}
