#include "socket/IcsWSockBuf.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace lp;

namespace {

// Bytes 0, 1, 2, ... wrapping at 251 (a prime, so block edges never line up with the pattern).
std::string Pattern(std::size_t start, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((start + i) % 251);
    return s;
}

std::string PeekString(const TIcsBufferHandler& h) {
    const char* p = nullptr;
    std::int32_t n = h.Peek(p);
    return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Drains the chain block by block as a sender does; returns all the bytes.
std::string Drain(TIcsBufferHandler& h) {
    std::string out;
    while (!h.IsEmpty()) {
        std::string block = PeekString(h);
        EXPECT_FALSE(block.empty());
        out += block;
        h.Remove(static_cast<std::int32_t>(block.size()));
    }
    return out;
}

} // namespace

TEST(IcsBuffer, Block) {
    for (std::int32_t cap : {0, -1, -1000})
        EXPECT_EQ(TIcsBuffer(cap).Capacity(), 1460) << cap;

    TIcsBuffer b(10);
    EXPECT_EQ(b.Capacity(), 10);
    const char* p = reinterpret_cast<const char*>(&b); // any marker
    const char* const marker = p;
    EXPECT_EQ(b.Peek(p), 0);
    EXPECT_EQ(p, marker); // untouched when there is nothing to read

    const std::string src = "..abcdefghijklmnop";
    EXPECT_EQ(b.Write(src.data(), 2, 4), 4);   // from the offset
    EXPECT_EQ(b.Write(src.data(), 6, 100), 6); // only what fits
    EXPECT_EQ(b.Write(src.data(), 12, 1), 0);  // full
    EXPECT_EQ(b.Write(src.data(), 0, -3), 0);
    ASSERT_EQ(b.Peek(p), 10);
    EXPECT_EQ(std::string(p, 10), "abcdefghij");

    EXPECT_EQ(b.Remove(3), 3);
    ASSERT_EQ(b.Peek(p), 7);
    EXPECT_EQ(std::string(p, 7), "defghij");
    EXPECT_EQ(b.Remove(-1), 0);
    EXPECT_EQ(b.Count(), 7);
    EXPECT_EQ(b.Write(src.data(), 0, 1), 0); // still full: the read part is not reused yet
    EXPECT_EQ(b.Remove(100), 7);
    EXPECT_EQ(b.Count(), 0);
    // Emptied, it is writable from its start again.
    EXPECT_EQ(b.Write(src.data(), 2, 10), 10);
    ASSERT_EQ(b.Peek(p), 10);
    EXPECT_EQ(std::string(p, 10), "abcdefghij");
}

TEST(IcsBufferLinkedList, Order) {
    TIcsBufferLinkedList list;
    EXPECT_EQ(list.RemoveFromHead(), nullptr);
    auto* a = new TIcsBuffer(1);
    auto* b = new TIcsBuffer(2);
    auto* c = new TIcsBuffer(3);
    list.AddToTail(b);
    list.AddToHead(a);
    list.AddToTail(c);
    EXPECT_EQ(list.Head(), a);
    EXPECT_EQ(list.Tail(), c);
    TIcsBuffer* first = list.RemoveFromHead();
    EXPECT_EQ(first, a);
    delete first;
    EXPECT_EQ(list.Head(), b);
    EXPECT_EQ(list.Count(), 2u);
    // b and c are freed by the list (the sanitizer build checks).
}

// One scenario, step by step: what is queued, what Peek shows, and how many blocks exist.
TEST(IcsBufferHandler, Scenario) {
    enum class Op { Write, Remove, DeleteAll, SetBufSize };
    struct Step {
        Op op;
        std::int32_t arg;
        std::int32_t peek;  // Peek count after the step
        std::size_t blocks; // blocks owned after the step
    };
    const Step steps[] = {
        {Op::Write, 3000, 1460, 3},      // 1460 + 1460 + 80
        {Op::Remove, 1000, 460, 3},      // partial: the rest stays at the head
        {Op::Remove, 460, 1460, 3},      // whole head block: the second block shows
        {Op::Remove, 5000, 80, 3},       // over-long: only the head block's bytes go
        {Op::Remove, 80, 0, 3},          // drained
        {Op::Write, 1, 1, 3},            // reuses a freed block
        {Op::Write, 2999, 1460, 3},      // 3000 again: packed behind the byte, no new block
        {Op::DeleteAll, 0, 0, 3},        // all three blocks to the free list
        {Op::Write, 1460, 1460, 3},      // one freed block, exactly full
        {Op::SetBufSize, 4096, 1460, 3}, // blocks that exist keep their size
        {Op::Write, 4000, 1460, 4},      // 2 freed blocks keep 1460 each, 1080 go to a new 4096 one
        {Op::Remove, 1460, 1460, 4},     // first 1460 block sent
        {Op::Remove, 1460, 1460, 4},     // second one sent
        {Op::Remove, 1460, 1080, 4},     // the new block at the head
        {Op::Write, 3016, 4096, 4},      // fills the 4096 block exactly
        {Op::Write, 1, 4096, 4},         // then a freed 1460 block (last freed first)
        {Op::SetBufSize, 0, 4096, 4},    // stored as given; new blocks would get 1460
        {Op::DeleteAll, 0, 0, 4},        // both sizes on the free list
    };
    TIcsBufferHandler h;
    EXPECT_EQ(h.BufSize(), 1460);
    EXPECT_TRUE(h.IsEmpty());
    EXPECT_EQ(PeekString(h), "");
    std::string model;
    std::size_t written = 0;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        switch (s.op) {
        case Op::Write: {
            std::string bytes = Pattern(written, static_cast<std::size_t>(s.arg));
            written += bytes.size();
            h.Write(bytes.data(), s.arg);
            model += bytes;
            break;
        }
        case Op::Remove: {
            std::size_t head = PeekString(h).size();
            h.Remove(s.arg);
            model.erase(0, std::min<std::size_t>(head, static_cast<std::size_t>(s.arg)));
            break;
        }
        case Op::DeleteAll:
            h.DeleteAllData();
            model.clear();
            break;
        case Op::SetBufSize:
            h.SetBufSize(s.arg);
            EXPECT_EQ(h.BufSize(), s.arg);
            break;
        }
        std::string peek = PeekString(h);
        EXPECT_EQ(static_cast<std::int32_t>(peek.size()), s.peek);
        EXPECT_EQ(peek, model.substr(0, peek.size()));
        EXPECT_EQ(h.IsEmpty(), model.empty());
        EXPECT_EQ(h.BlockCount(), s.blocks);
    }
}

TEST(IcsBufferHandler, FreedBlocksAreReusedLastFreedFirst) {
    TIcsBufferHandler h;
    const std::string data = Pattern(0, 3 * 1460);
    h.Write(data.data(), static_cast<std::int32_t>(data.size()));
    std::vector<const char*> blocks; // the storage of each block, oldest first
    while (!h.IsEmpty()) {
        const char* p = nullptr;
        std::int32_t n = h.Peek(p);
        blocks.push_back(p);
        h.Remove(n);
    }
    ASSERT_EQ(blocks.size(), 3u);

    // Freed in the order 0, 1, 2: taken again as 2, 1, 0.
    const std::string more = Pattern(7, 3 * 1460);
    h.Write(more.data(), static_cast<std::int32_t>(more.size()));
    EXPECT_EQ(h.BlockCount(), 3u);
    for (int expect : {2, 1, 0}) {
        const char* p = nullptr;
        ASSERT_EQ(h.Peek(p), 1460);
        EXPECT_EQ(p, blocks[static_cast<std::size_t>(expect)]);
        h.Remove(1460);
    }

    // DeleteAllData puts the data list's head on the free list first, so its tail comes back first.
    h.Write(more.data(), static_cast<std::int32_t>(more.size())); // blocks 0, 1, 2 in this order
    h.DeleteAllData();
    h.Write("x", 1);
    const char* p = nullptr;
    ASSERT_EQ(h.Peek(p), 1);
    EXPECT_EQ(p, blocks[2]);
}

TEST(IcsBufferHandler, SteadyFlowAllocatesNothingMore) {
    TIcsBufferHandler h;
    std::string sent;
    std::size_t written = 0;
    std::size_t blocksAfterFirstRound = 0;
    for (int round = 0; round < 500; ++round) {
        for (int w = 0; w < 3; ++w) { // 3 x 1000 bytes pending at most
            std::string bytes = Pattern(written, 1000);
            written += bytes.size();
            h.Write(bytes.data(), 1000);
        }
        sent += Drain(h);
        if (round == 0) blocksAfterFirstRound = h.BlockCount();
        ASSERT_EQ(h.BlockCount(), blocksAfterFirstRound) << "round " << round;
    }
    EXPECT_EQ(blocksAfterFirstRound, 3u);
    EXPECT_EQ(sent, Pattern(0, written));
}

TEST(IcsBufferHandler, RemoveErrorsLeaveTheChainUnchanged) {
    struct Row {
        std::int32_t queued;
        std::int32_t len;
        const char* message;
    };
    const Row rows[] = {
        {0, 0, "TIcsBufferHandler.Remove: nothing to remove"},
        {0, 10, "TIcsBufferHandler.Remove: nothing to remove"},
        {0, -5, "TIcsBufferHandler.Remove: Invalid Len -5"}, // the length is checked first
        {2000, -1, "TIcsBufferHandler.Remove: Invalid Len -1"},
        {2000, INT32_MIN, "TIcsBufferHandler.Remove: Invalid Len -2147483648"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        TIcsBufferHandler h;
        const std::string data = Pattern(3, static_cast<std::size_t>(r.queued));
        h.Write(data.data(), r.queued);
        const std::size_t blocks = h.BlockCount();
        try {
            h.Remove(r.len);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(typeid(e), typeid(Exception));
            EXPECT_STREQ(e.what(), r.message);
        }
        EXPECT_EQ(h.BlockCount(), blocks);
        EXPECT_EQ(Drain(h), data);
    }

    // A chain drained to empty refuses again, and a write of nothing changes that not.
    TIcsBufferHandler h;
    h.Write("ab", 2);
    h.Remove(2);
    h.Write("", 0);
    EXPECT_TRUE(h.IsEmpty());
    EXPECT_THROW(h.Remove(0), Exception);
}

TEST(IcsBufferHandler, RandomRoundTripAgainstAString) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::int32_t sizes[] = {-3, 0, 1, 7, 100, 1460, 4096};

    TIcsBufferHandler h;
    std::string model;
    for (int step = 0; step < 20000; ++step) {
        // Removal wins while much is queued, so that the model string stays small.
        int what = model.size() > 20000 ? 50 : rnd(0, 99);
        if (what < 45) {
            std::string bytes(static_cast<std::size_t>(rnd(0, 3000)), '\0');
            for (char& c : bytes)
                c = static_cast<char>(rnd(0, 255));
            h.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
            model += bytes;
        } else if (what < 92) {
            if (model.empty()) {
                ASSERT_THROW(h.Remove(rnd(0, 10)), Exception);
                continue;
            }
            std::int32_t len = rnd(0, 2500);
            std::size_t head = PeekString(h).size();
            h.Remove(len);
            model.erase(0, std::min(head, static_cast<std::size_t>(len)));
        } else if (what < 95) {
            h.SetBufSize(sizes[rnd(0, 6)]);
        } else if (what < 97) {
            h.DeleteAllData();
            model.clear();
        }
        const std::string peek = PeekString(h);
        ASSERT_EQ(h.IsEmpty(), model.empty()) << "step " << step;
        ASSERT_EQ(peek.empty(), model.empty()) << "step " << step;
        ASSERT_LE(peek.size(), 4096u);
        ASSERT_EQ(peek, model.substr(0, peek.size())) << "step " << step;
    }
    EXPECT_EQ(Drain(h), model);
}

// The socket appends on one thread while another drains, both under the chain's lock.
TEST(IcsBufferHandler, LockedProducerAndConsumer) {
    constexpr std::size_t kTotal = 2'000'000;
    TIcsBufferHandler h;
    std::thread producer([&] {
        std::mt19937 rng(1);
        std::size_t written = 0;
        while (written < kTotal) {
            std::size_t n = std::min<std::size_t>(kTotal - written, rng() % 5000 + 1);
            std::string bytes = Pattern(written, n);
            std::lock_guard lk(h);
            h.Write(bytes.data(), static_cast<std::int32_t>(n));
            written += n;
        }
    });
    std::string received;
    received.reserve(kTotal);
    while (received.size() < kTotal) {
        std::int32_t n;
        {
            std::lock_guard lk(h);
            const char* p = nullptr;
            n = h.Peek(p);
            std::int32_t take = std::min(n, 1000); // a partial send leaves the rest at the head
            if (take > 0) {
                received.append(p, static_cast<std::size_t>(take));
                h.Remove(take);
            }
        }
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(h.IsEmpty());
    EXPECT_TRUE(received == Pattern(0, kTotal));
}
