// TX509List: owning list of certificates found again by SHA-1 digest.
#include <gtest/gtest.h>

#include "tls/IcsSSLEAY.h"
#include "tls/X509List.h"
#include "support/TestPki.h"

using namespace lp;
using test::Pki;

namespace {

class X509ListTest : public ::testing::Test {
protected:
    void SetUp() override { Pki(); }
    void TearDown() override { EXPECT_EQ(SslRefCount(), 0); }
};

struct TTaggedX509 : TX509Base {
    using TX509Base::TX509Base;
    int tag = 7;
};

} // namespace

TEST_F(X509ListTest, FindByX509ComparesDigestsNotObjects) {
    TComponent owner;
    TX509List list(&owner);
    TX509Ptr server = test::ReadCert(Pki().serverCert);
    TX509Ptr ca = test::ReadCert(Pki().caCert);
    TX509Base* a = list.Add(server.get());
    TX509Base* b = list.Add(ca.get());
    EXPECT_EQ(list.Count(), 2);
    EXPECT_NE(a->X509Handle(), server.get()) << "the list keeps copies";
    EXPECT_EQ(a->Owner(), &owner);

    // The same certificate read again into a different object.
    TX509Ptr again = test::ReadCert(Pki().caCert);
    EXPECT_EQ(list.FindByX509(again.get()), b);
    EXPECT_EQ(list.FindByX509(test::ReadCert(Pki().wildCert).get()), nullptr);
    EXPECT_EQ(list.FindByX509(nullptr), nullptr);

    EXPECT_EQ(list.FindBySha1(a->GetSha1Digest()), a);
    THashBytes20 shortDigest = a->GetSha1Digest();
    shortDigest.pop_back();
    EXPECT_EQ(list.FindBySha1(shortDigest), nullptr);
    EXPECT_EQ(list.FindBySha1({}), nullptr);

    list.SetLastVerifyResult(20);
    EXPECT_EQ(list.LastVerifyResult(), 20);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(owner.ComponentCount(), 0u) << "freed items left their owner";
}

TEST_F(X509ListTest, ItemClassSetOnlyWhileEmpty) {
    TX509List list;
    EXPECT_EQ(list.X509Class(), &X509ClassOf<TX509Base>);
    list.SetX509Class(&X509ClassOf<TTaggedX509>);
    TX509Base* item = list.Add(test::ReadCert(Pki().serverCert).get());
    ASSERT_NE(dynamic_cast<TTaggedX509*>(item), nullptr);
    EXPECT_EQ(dynamic_cast<TTaggedX509*>(item)->tag, 7);

    list.SetX509Class(&X509ClassOf<TTaggedX509>); // the same class is no change
    try {
        list.SetX509Class(&X509ClassOf<TX509Base>);
        FAIL() << "no assertion";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "The X509 class should only be set when the list is empty");
    }
    EXPECT_EQ(list.X509Class(), &X509ClassOf<TTaggedX509>);
    list.Clear();
    list.SetX509Class(&X509ClassOf<TX509Base>);
}

TEST_F(X509ListTest, ItemFreedByItsOwnerLeavesTheList) {
    auto owner = std::make_unique<TComponent>();
    TX509List list(owner.get());
    list.Add(test::ReadCert(Pki().serverCert).get());
    TX509Base* kept = list.Add(test::ReadCert(Pki().caCert).get());
    delete list.Items(0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0), kept);
    // The owner goes before the list: its items go with it, the list forgets them.
    owner.reset();
    EXPECT_EQ(list.Count(), 0);
}
