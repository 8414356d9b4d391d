/*
 * Checks component ownership, the stream classes, pointer identities and the critical section. A
 * component subclass logs destruction and records removal notices, so both can be inspected after
 * the objects are gone. Within each stream test the steps build on one another, since every
 * expectation relies on the position or content left before it.
 */
#include "dispatch/IcsUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace lp;

namespace {

class TWatcher : public TComponent {
public:
    using TComponent::TComponent;
    ~TWatcher() override {
        // Runs before the base destructor, so an owner's entry precedes those of the children it
        // frees; a watcher without a log writes nothing.
        if (log) log->push_back("destroyed " + Name());
    }
    std::vector<std::string>* log = nullptr;
    std::vector<TComponent*> removed;

protected:
    void Notification(TComponent* c, TOperation op) override {
        if (op == TOperation::opRemove) removed.push_back(c);
    }
};

TEST(Component, OwnerFreesWhatItOwnsAndFreeNotificationWorksBothWays) {
    std::vector<std::string> log;
    auto* owner = new TWatcher(nullptr);
    owner->SetName("owner");
    owner->log = &log;
    auto* child = new TWatcher(owner);
    child->SetName("child");
    child->log = &log;
    EXPECT_EQ(owner->ComponentCount(), 1u);
    EXPECT_EQ(child->Owner(), owner);

    TWatcher outsider;
    outsider.FreeNotification(child);
    delete owner;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "destroyed owner");
    EXPECT_EQ(log[1], "destroyed child");
    ASSERT_EQ(outsider.removed.size(), 1u);
    // The child is already freed here, so only its address is compared.
    EXPECT_EQ(outsider.removed[0], child);

    // Removing the link stops the notification; freeing either side leaves no dangling link.
    auto* a = new TWatcher;
    a->FreeNotification(&outsider);
    a->RemoveFreeNotification(&outsider);
    delete a;
    EXPECT_EQ(outsider.removed.size(), 1u);
}

TEST(Streams, MemoryAndStringStreams) {
    TStringStream s("hello");
    EXPECT_EQ(s.Size(), 5);
    s.Seek(0, TSeekOrigin::soEnd);
    s.WriteString(" world");
    EXPECT_EQ(s.DataString(), "hello world");
    s.SetPosition(6);
    char buf[16] = {};
    // Position 6 of the 11 bytes leaves five, so the request for 100 stops there and fits the
    // 16-byte buffer, whose zero fill ends the string.
    EXPECT_EQ(s.Read(buf, 100), 5);
    EXPECT_EQ(std::string(buf), "world");
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_THROW(s.ReadBuffer(buf, 1), EStreamError);
    s.SetSize(5);
    EXPECT_EQ(s.DataString(), "hello");
    EXPECT_EQ(s.Position(), 5);

    TMemoryStream m;
    // A count of 0 copies the whole source, even though s stands at its end.
    m.CopyFrom(s, 0);
    EXPECT_EQ(m.ToString(), "hello");
}

TEST(Streams, FileStreamRefusesASecondWriterAndReportsWhy) {
    char tmpl[] = "/tmp/lp-utils-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        TFileStream first(tmpl, fmOpenReadWrite | fmShareDenyWrite);
        first.WriteString("abc");
        try {
            TFileStream second(tmpl, fmOpenReadWrite | fmShareDenyWrite);
            FAIL() << "second writer was let in";
        } catch (EStreamError& e) {
            EXPECT_NE(e.Message().find(tmpl), std::string::npos) << e.Message();
        }
        // A reader that asks for nothing is let in.
        TFileStream reader(tmpl, fmOpenRead);
        char b[3];
        reader.ReadBuffer(b, 3);
        EXPECT_EQ(std::string(b, 3), "abc");
    }
    // Leaving the scope closed both earlier streams and so ended the write denial; size 3 shows
    // that this mode keeps existing content.
    TFileStream again(tmpl, fmOpenReadWrite | fmShareDenyWrite);
    EXPECT_EQ(again.Size(), 3);
    std::remove(tmpl);

    try {
        TFileStream missing("/nonexistent-dir/x.log", fmOpenRead);
        FAIL();
    } catch (EStreamError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"/nonexistent-dir/x.log\". No such file or directory");
    }
}

TEST(Identity, EightUpperCaseHexDigitsOfTheLowWord) {
    // Only the low 32 bits count: 7f12 is dropped and ab34cd56 remains.
    EXPECT_EQ(IcsPtrIdentity(reinterpret_cast<void*>(std::uintptr_t{0x7f12ab34cd56ull})), "AB34CD56");
    EXPECT_EQ(IcsPtrIdentity(nullptr), "00000000");
}

TEST(CriticalSection, IsReentrantOnItsThread) {
    TIcsCriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());
    // Each successful entry needs its own Leave, hence two.
    cs.Leave();
    cs.Leave();
}

} // namespace
