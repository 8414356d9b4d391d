#include "http/IcsHttpContCod.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>
#include <vector>

using namespace lp;

namespace {

// Test codings. Each wraps every piece it passes on in "<name:" ... ">" and says "!name" when
// completed, so the output shows the order of the chain and of the completions.
std::vector<std::string> gCompleted;

template <const char* kName, const char* kCoding> class TTagCoding : public THttpContentCoding {
public:
    using THttpContentCoding::THttpContentCoding;
    static const char* ClassName() { return kName; }
    void WriteBuffer(const char* data, std::size_t count) override {
        std::string s = std::string("<") + kCoding + ":" + std::string(data, count) + ">";
        Output(s.data(), s.size());
    }
    void Complete() override {
        gCompleted.push_back(kCoding);
        std::string s = std::string("!") + kCoding;
        Output(s.data(), s.size());
    }
};

// Named THttpContentCoding + suffix and not declaring GetCoding: found under the suffix.
constexpr char kGzipName[] = "THttpContentCodingGzip";
constexpr char kGzip[] = "Gzip";
using THttpContentCodingGzip = TTagCoding<kGzipName, kGzip>;

constexpr char kAName[] = "THttpContentCodingA";
constexpr char kA[] = "A";
using TCodingA = TTagCoding<kAName, kA>;
constexpr char kBName[] = "THttpContentCodingB";
constexpr char kB[] = "B";
using TCodingB = TTagCoding<kBName, kB>;

// Two names in one coding.
class TCodingXz : public TTagCoding<kAName, kA> {
public:
    using TTagCoding::TTagCoding;
    static const char* ClassName() { return "TCodingXz"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "x-xz , xz"; }
};

// Also claims "xz": registered later, so it wins the look-up.
class TCodingXz2 : public TTagCoding<kBName, kB> {
public:
    using TTagCoding::TTagCoding;
    static const char* ClassName() { return "TCodingXz2"; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "xz"; }
};

// Neither named after the prefix nor declaring GetCoding.
class TMyCoding : public TTagCoding<kAName, kA> {
public:
    using TTagCoding::TTagCoding;
    static const char* ClassName() { return "TMyCoding"; }
};

// Registered with a quality but inactive (say its library is missing).
class TCodingOff : public TTagCoding<kAName, kA> {
public:
    using TTagCoding::TTagCoding;
    static const char* ClassName() { return "TCodingOff"; }
    static bool GetActive(const THttpContentCodingClass&) { return false; }
    static std::string GetCoding(const THttpContentCodingClass&) { return "off"; }
};

// Registers for the life of a test, so other tests see the registry as it ships.
class TRegistration {
public:
    TRegistration(float quality, const THttpContentCodingClass* c) : c_(c) {
        RegisterContentCoding(quality, c);
    }
    ~TRegistration() { UnregisterContentCoding(c_); }

private:
    const THttpContentCodingClass* c_;
};

// A handler with a stand-in for the client's stream member and data event.
struct Rig {
    TStream* stream = nullptr;
    std::vector<std::string> docData;
    THttpContCodHandler handler{&stream,
                                [this](const char* p, std::size_t n) { docData.emplace_back(p, n); }};

    void Feed(const std::string& s) { handler.WriteBuffer(s.data(), s.size()); }
    std::string Joined() const {
        std::string all;
        for (const auto& s : docData)
            all += s;
        return all;
    }
    // Leaves only "identity" and "*" offered, for the tests of the text's composition.
    void OfferOnlyPseudoCodings() {
        for (std::size_t i = 2; i < handler.Count(); ++i)
            if (handler.Items(i).Coding() != "Gzip" && handler.Items(i).Coding() != "off")
                handler.Items(i).SetEnabled(false);
    }
};

TEST(ContCodRegistry, HoldsThePseudoCodingsThenGzipDeflateBr) {
    auto entries = ContCodings().Entries();
    ASSERT_EQ(entries.size(), 5u);
    const struct {
        const char* coding;
        float quality;
    } expected[] = {{"identity", 0.0f}, {"*", 0.0f}, {"gzip, x-gzip", 1.0f}, {"deflate", 1.0f}, {"br", 1.0f}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].ContClass->GetCoding(), expected[i].coding) << i;
        EXPECT_EQ(entries[i].Quality, expected[i].quality) << i;
        EXPECT_TRUE(entries[i].ContClass->GetActive()) << i;
    }
    Rig r;
    ASSERT_EQ(r.handler.Count(), 5u);
    EXPECT_TRUE(r.handler.Items(0).Enabled());
    EXPECT_EQ(r.handler.Items(1).Coding(), "*");
}

TEST(ContCodHeader, DefaultsSendNothing) {
    Rig r;
    EXPECT_FALSE(r.handler.Enabled());
    EXPECT_FALSE(r.handler.UseQuality());
    EXPECT_EQ(r.handler.HeaderText(), "");
    r.handler.SetUseQuality(true); // quality alone does not switch coding on
    EXPECT_EQ(r.handler.HeaderText(), "");
    r.handler.SetUseQuality(false);
    r.handler.SetEnabled(true); // the pseudo-codings' quality 0 keeps them out
    EXPECT_EQ(r.handler.HeaderText(), "gzip, x-gzip, deflate, br");
    r.handler.SetUseQuality(true); // each name of gzip with its own quality
    EXPECT_EQ(r.handler.HeaderText(), "identity;q=0, *;q=0, gzip;q=1, x-gzip;q=1, deflate;q=1, br;q=1");
    r.handler.Items(2).SetQuality(0.5f);
    EXPECT_EQ(r.handler.HeaderText(), "identity;q=0, *;q=0, gzip;q=0.5, x-gzip;q=0.5, deflate;q=1, br;q=1");
    r.OfferOnlyPseudoCodings(); // both qualities are 0: nothing to offer without quality values
    r.handler.SetUseQuality(false);
    EXPECT_EQ(r.handler.HeaderText(), "");
    r.handler.SetUseQuality(true);
    EXPECT_EQ(r.handler.HeaderText(), "identity;q=0, *;q=0");
}

TEST(ContCodHeader, QualityFormats) {
    // Formatting must not depend on the locale: run under one with a "," separator too.
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const struct {
        float q;
        const char* text;
    } rows[] = {{0.5f, "0.5"},     {1.0f, "1"},    {0.0f, "0"},        {0.25f, "0.25"}, {0.1f, "0.1"},
                {0.001f, "0.001"}, {0.0004f, "0"}, {0.3333f, "0.333"}, {0.9999f, "1"},  {2.0f, "2"}};
    for (const auto& row : rows) {
        Rig r;
        r.OfferOnlyPseudoCodings();
        r.handler.SetEnabled(true);
        r.handler.SetUseQuality(true);
        r.handler.Items(0).SetQuality(row.q);
        r.handler.Items(1).SetQuality(1.0f);
        EXPECT_EQ(r.handler.HeaderText(), std::string("identity;q=") + row.text + ", *;q=1") << row.q;
    }
    std::locale::global(saved);
}

TEST(ContCodHeader, WithoutQualityOnlyPositiveItemsAndChangesRecompute) {
    Rig r;
    r.OfferOnlyPseudoCodings();
    r.handler.SetEnabled(true);
    r.handler.Items(0).SetQuality(0.5f);
    EXPECT_EQ(r.handler.HeaderText(), "identity");
    r.handler.Items(1).SetQuality(0.2f);
    EXPECT_EQ(r.handler.HeaderText(), "identity, *");
    r.handler.SetUseQuality(true);
    EXPECT_EQ(r.handler.HeaderText(), "identity;q=0.5, *;q=0.2");
    // One enabled item: no quality values even with UseQuality.
    r.handler.Items(0).SetEnabled(false);
    EXPECT_EQ(r.handler.HeaderText(), "*");
    r.handler.SetEnabled(false);
    EXPECT_EQ(r.handler.HeaderText(), "");
    r.handler.SetEnabled(true);
    r.handler.Items(0).SetEnabled(true);
    EXPECT_EQ(r.handler.HeaderText(), "identity;q=0.5, *;q=0.2");
}

TEST(ContCodHeader, InactiveCodingIsNotOffered) {
    TRegistration reg(1.0f, ContentCodingClass<TCodingOff>());
    TRegistration gz(0.8f, ContentCodingClass<THttpContentCodingGzip>());
    Rig r;
    r.OfferOnlyPseudoCodings();
    r.handler.SetEnabled(true);
    EXPECT_EQ(r.handler.HeaderText(), "Gzip");
    r.handler.SetUseQuality(true);
    EXPECT_EQ(r.handler.HeaderText(), "identity;q=0, *;q=0, Gzip;q=0.8");
}

TEST(ContCodDecode, DisabledStoresTheBodyAsReceived) {
    TRegistration gz(1.0f, ContentCodingClass<THttpContentCodingGzip>());
    Rig r;
    TStringStream s1;
    r.stream = &s1;
    r.handler.Prepare("gzip");
    EXPECT_EQ(r.handler.ActiveCount(), 0u);
    r.Feed(std::string("\x1f\x8b\0\1", 4));
    r.Feed("rest");
    r.handler.Complete();
    EXPECT_EQ(s1.DataString(), std::string("\x1f\x8b\0\1rest", 8));
    EXPECT_EQ(r.docData, (std::vector<std::string>{std::string("\x1f\x8b\0\1", 4), "rest"}));
}

TEST(ContCodDecode, UnknownCodingIsDeliveredUndecoded) {
    TRegistration a(1.0f, ContentCodingClass<TCodingA>());
    Rig r;
    TStringStream s;
    r.stream = &s;
    r.handler.SetEnabled(true);
    for (const char* enc : {"zstd", "a, zstd", "zstd, a", "a,,a", "a, "}) {
        r.docData.clear();
        r.handler.Prepare(enc);
        EXPECT_EQ(r.handler.ActiveCount(), 0u) << enc;
        r.Feed("xyz");
        r.handler.Complete();
        EXPECT_EQ(r.Joined(), "xyz") << enc;
    }
    EXPECT_EQ(s.DataString(), "xyzxyzxyzxyzxyz");
}

TEST(ContCodDecode, IdentityAndStarPassTheBodyThrough) {
    Rig r;
    TStringStream s;
    r.stream = &s;
    r.handler.SetEnabled(true);
    for (const char* enc : {"identity", "*", "IDENTITY", " identity , * "}) {
        r.docData.clear();
        r.handler.Prepare(enc);
        EXPECT_GE(r.handler.ActiveCount(), 1u) << enc;
        r.Feed("ab");
        r.Feed("c");
        r.handler.Complete();
        EXPECT_EQ(r.docData, (std::vector<std::string>{"ab", "c"})) << enc;
    }
    EXPECT_EQ(s.DataString(), "abcabcabcabc");
}

TEST(ContCodDecode, FoundByClassNameWithoutRegardToCase) {
    TRegistration gz(1.0f, ContentCodingClass<THttpContentCodingGzip>());
    EXPECT_EQ(ContentCodingClass<THttpContentCodingGzip>()->GetCoding(), "Gzip");
    Rig r;
    r.handler.SetEnabled(true);
    for (const char* enc : {"Gzip", "gzip", "GZIP"}) {
        r.docData.clear();
        r.handler.Prepare(enc);
        ASSERT_EQ(r.handler.ActiveCount(), 1u) << enc;
        r.Feed("data");
        EXPECT_EQ(r.Joined(), "<Gzip:data>") << enc;
    }
}

TEST(ContCodDecode, ChainUndoesCodingsInReverseOrder) {
    TRegistration a(1.0f, ContentCodingClass<TCodingA>());
    TRegistration b(1.0f, ContentCodingClass<TCodingB>());
    Rig r;
    TStringStream s;
    r.stream = &s;
    r.handler.SetEnabled(true);
    // Coded first with A, then with B: B is undone first, so B sees the raw bytes.
    r.handler.Prepare("a, b");
    ASSERT_EQ(r.handler.ActiveCount(), 2u);
    gCompleted.clear();
    r.Feed("x");
    r.handler.Complete();
    EXPECT_EQ(gCompleted, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(r.docData, (std::vector<std::string>{"<A:<B:x>>", "<A:!B>", "!A"}));
    EXPECT_EQ(s.DataString(), "<A:<B:x>><A:!B>!A");
    // The next document starts without the previous decoders.
    r.handler.Prepare("");
    EXPECT_EQ(r.handler.ActiveCount(), 0u);
    gCompleted.clear();
    r.handler.Complete();
    EXPECT_TRUE(gCompleted.empty());
}

TEST(ContCodDecode, SeveralNamesAndLastRegisteredWins) {
    TRegistration xz(1.0f, ContentCodingClass<TCodingXz>());
    Rig r1;
    r1.handler.SetEnabled(true);
    r1.handler.Prepare("X-XZ");
    r1.Feed("1");
    EXPECT_EQ(r1.Joined(), "<A:1>");
    TRegistration xz2(1.0f, ContentCodingClass<TCodingXz2>());
    Rig r2;
    r2.handler.SetEnabled(true);
    r2.handler.Prepare("xz");
    r2.Feed("2");
    EXPECT_EQ(r2.Joined(), "<B:2>");
    r2.docData.clear();
    r2.handler.Prepare("x-xz");
    r2.Feed("3");
    EXPECT_EQ(r2.Joined(), "<A:3>");
}

TEST(ContCodDecode, BaseGetCodingRaisesForOtherClassNames) {
    try {
        ContentCodingClass<TMyCoding>()->GetCoding();
        FAIL() << "no exception";
    } catch (const EHttpContentCodingException& e) {
        EXPECT_STREQ(e.what(), "GetCoding must be overridden in TMyCoding");
    }
}

// Takes at most limit bytes per write, like a full device.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::int64_t limit) : limit_(limit) {}
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        return TMemoryStream::Write(buffer, std::min(count, limit_));
    }

private:
    std::int64_t limit_;
};

TEST(ContCodDecode, WritesToTheStreamAssignedAtTheTime) {
    Rig r;
    r.handler.Prepare("");
    r.Feed("none;"); // no stream: only the data callback
    TStringStream s1, s2;
    r.stream = &s1;
    r.Feed("one;");
    r.stream = &s2;
    r.Feed("two;");
    EXPECT_EQ(s1.DataString(), "one;");
    EXPECT_EQ(s2.DataString(), "two;");
    EXPECT_EQ(r.Joined(), "none;one;two;");
    // A short write raises and the callback does not see bytes the stream lost.
    TShortStream shortStream(2);
    r.stream = &shortStream;
    EXPECT_THROW(r.Feed("abcdef"), EStreamError);
    EXPECT_EQ(r.Joined(), "none;one;two;");
}

} // namespace
