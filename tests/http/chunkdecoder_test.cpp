#include "http/HttpChunkDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace lp;

namespace {

struct Outcome {
    std::string body;
    std::size_t consumed = 0;
    std::vector<std::int64_t> lengths;
    bool done = false;
    bool failed = false;
};

// Feeds the input in pieces ending at the given cut positions, as a client would: each call
// gets the piece, and whatever a call leaves unconsumed is not offered again.
Outcome Feed(const std::string& in, const std::vector<std::size_t>& cuts) {
    THttpChunkDecoder d;
    Outcome o;
    d.OnData = [&](const char* p, std::size_t n) {
        EXPECT_GT(n, 0u);
        o.body.append(p, n);
    };
    d.OnChunkLength = [&](std::int64_t n) { o.lengths.push_back(n); };
    std::size_t start = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(in.size());
    for (std::size_t end : ends) {
        std::size_t used = d.Put(in.data() + start, end - start);
        EXPECT_LE(used, end - start);
        o.consumed += used;
        if (used < end - start) break; // done or failed: the rest is not the decoder's
        start = end;
    }
    o.done = d.Done();
    o.failed = d.Failed();
    return o;
}

struct ChunkCase {
    const char* name;
    std::string input;
    std::string body;
    std::size_t consumed; // bytes the decoder takes: up to the end of the last size line
    bool done;
};

std::ostream& operator<<(std::ostream& os, const ChunkCase& c) {
    return os << c.name;
}

class ChunkTable : public ::testing::TestWithParam<ChunkCase> {};

const std::string kTrailer = "X-Trailer: 1\r\n\r\n";

const ChunkCase kChunkCases[] = {
    {"simple", "5\r\nhello\r\n0\r\n\r\n", "hello", 13, true},
    {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg", 20, true},
    {"upper and lower hex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", 34,
     true},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", 18, true},
    {"extensions", "5;name=val;x\r\nhello\r\n0;last\r\n" + kTrailer, "hello", 29, true},
    {"LF alone", "5\nhello\n0\n\n", "hello", 10, true},
    {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 12, true},
    {"binary data", std::string("3\r\n\0\xff\n\r\n0\r\n\r\n", 13), std::string("\0\xff\n", 3), 11, true},
    // The trailer and the final empty line stay unconsumed.
    {"trailer not consumed", "2\r\nhi\r\n0\r\n" + kTrailer, "hi", 10, true},
    // A size line without any hex digit counts as the last chunk.
    {"no digits", "zz\r\nhello\r\n", "", 4, true},
    // Not finished: everything is taken and the decoder waits for more.
    {"incomplete data", "8\r\nabcd", "abcd", 7, false},
    {"incomplete size", "1F", "", 2, false},
    {"no CR LF after data yet", "2\r\nab", "ab", 5, false},
};

TEST_P(ChunkTable, SameResultAtEverySplit) {
    const ChunkCase& c = GetParam();
    Outcome whole = Feed(c.input, {});
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(whole.consumed, c.consumed);
    EXPECT_EQ(whole.done, c.done);
    EXPECT_FALSE(whole.failed);
    // Every single cut, then every byte on its own.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
        Outcome o = Feed(c.input, {cut});
        EXPECT_EQ(o.body, c.body) << "cut at " << cut;
        EXPECT_EQ(o.consumed, c.consumed) << "cut at " << cut;
        EXPECT_EQ(o.done, c.done) << "cut at " << cut;
        EXPECT_EQ(o.lengths, whole.lengths) << "cut at " << cut;
    }
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < c.input.size(); ++i)
        bytes.push_back(i);
    Outcome o = Feed(c.input, bytes);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.consumed, c.consumed);
    EXPECT_EQ(o.done, c.done);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkTable, ::testing::ValuesIn(kChunkCases));

TEST(ChunkDecoder, ReportsEachChunkLength) {
    Outcome o =
        Feed("1a\r\n" + std::string(26, 'x') + "\r\nFF;e\r\n" + std::string(255, 'y') + "\r\n0\r\n\r\n", {});
    EXPECT_EQ(o.lengths, (std::vector<std::int64_t>{26, 255, 0}));
    EXPECT_EQ(o.body.size(), 281u);
    EXPECT_TRUE(o.done);
}

TEST(ChunkDecoder, OversizedChunkIsAClearErrorAndKeepsEarlierData) {
    // 7FFFFFFFFFFFFFFF is the largest size; one more digit overflows.
    const std::string big = "7FFFFFFFFFFFFFFF";
    const std::string input = "3\r\nabc\r\n" + big + "0\r\nxyz";
    for (std::size_t cut = 0; cut < input.size(); ++cut) {
        THttpChunkDecoder d;
        std::string body;
        d.OnData = [&](const char* p, std::size_t n) { body.append(p, n); };
        std::size_t used = d.Put(input.data(), cut);
        if (used == cut) used += d.Put(input.data() + cut, input.size() - cut);
        ASSERT_TRUE(d.Failed()) << "cut at " << cut;
        EXPECT_EQ(d.ErrorText(), "Chunk size too large (more than 0x7FFFFFFFFFFFFFFF bytes)");
        EXPECT_EQ(body, "abc"); // what came before stays delivered
        // Everything up to the offending digit is consumed, nothing after it.
        EXPECT_EQ(used, 8 + big.size()) << "cut at " << cut;
        EXPECT_EQ(d.ChunkLength(), INT64_MAX);
        EXPECT_EQ(d.Put("0\r\n", 3), 0u); // stays failed
        EXPECT_FALSE(d.Done());
    }
}

TEST(ChunkDecoder, LargestSizeIsAccepted) {
    THttpChunkDecoder d;
    std::string body;
    d.OnData = [&](const char* p, std::size_t n) { body.append(p, n); };
    const std::string input = "7fffffffffffffff\r\nabc";
    EXPECT_EQ(d.Put(input.data(), input.size()), input.size());
    EXPECT_FALSE(d.Failed());
    EXPECT_EQ(d.State(), THttpChunkState::httpChunkReadData);
    EXPECT_EQ(d.ChunkRcvd(), 3);
    EXPECT_EQ(body, "abc");
}

// Short chunks are handed on together, once per piece (or per 16 KiB), and in order with a
// long chunk between them: a body of one-byte chunks costs one call per piece, not per byte.
TEST(ChunkDecoder, ShortChunksOfAPieceComeOutInOneRun) {
    std::string input, body;
    for (int i = 0; i < 1000; ++i) {
        input += "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
        body += static_cast<char>('a' + i % 26);
    }
    const std::string longChunk(600, 'L');
    const std::string many = input;
    input += "258\r\n" + longChunk + "\r\n" + many + "0\r\n\r\n";
    body += longChunk + body;
    THttpChunkDecoder d;
    std::vector<std::size_t> runs;
    std::string got;
    d.OnData = [&](const char* p, std::size_t n) {
        runs.push_back(n);
        got.append(p, n);
    };
    EXPECT_EQ(d.Put(input.data(), input.size()), input.size() - 2); // the trailer's line end stays
    EXPECT_TRUE(d.Done());
    EXPECT_EQ(got, body);
    EXPECT_EQ(runs, (std::vector<std::size_t>{1000, 600, 1000}));

    // Beyond 16 KiB of short chunks in one piece, the gathered bytes go on as they fill up.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "1\r\nz\r\n";
    runs.clear();
    got.clear();
    d.Reset();
    EXPECT_EQ(d.Put(big.data(), big.size()), big.size());
    EXPECT_EQ(got, std::string(20000, 'z'));
    EXPECT_EQ(runs, (std::vector<std::size_t>{16384, 20000 - 16384}));
}

TEST(ChunkDecoder, ResetStartsANewBody) {
    THttpChunkDecoder d;
    std::string body;
    d.OnData = [&](const char* p, std::size_t n) { body.append(p, n); };
    std::string first = "FFFFFFFFFFFFFFFFF";
    d.Put(first.data(), first.size());
    ASSERT_TRUE(d.Failed());
    d.Reset();
    EXPECT_FALSE(d.Failed());
    std::string second = "2\r\nok\r\n0\r\n\r\n";
    EXPECT_EQ(d.Put(second.data(), second.size()), 10u);
    EXPECT_TRUE(d.Done());
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(d.Put("1\r\nx", 4), 0u); // done: nothing more is taken
}

} // namespace
