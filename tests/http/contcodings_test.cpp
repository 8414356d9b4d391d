// The gzip, deflate and br codings, driven through the handler as the client drives them: bodies
// compressed here with zlib and brotli, fed in pieces, decoded into a stream and the data event.
#include "http/HttpContCodBrotli.h"
#include "http/HttpContCodZlib.h"
#include "http/IcsHttpContCod.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header for it): its allocator's bytes in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace lp;

namespace {

// ------------------------------------------------------------------ making coded bodies

struct TZlibOptions {
    int windowBits = MAX_WBITS; // +16 for gzip, negative for bare deflate
    int level = Z_DEFAULT_COMPRESSION;
    gz_header* header = nullptr;
    const std::string* dictionary = nullptr;
};

// Compresses count bytes produced by next (which fills up to the size asked and returns how many).
std::string ZlibCompressFrom(const TZlibOptions& o, std::uint64_t count,
                             const std::function<std::size_t(char*, std::size_t)>& next) {
    z_stream z{};
    if (deflateInit2(&z, o.level, Z_DEFLATED, o.windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw 1;
    if (o.header) deflateSetHeader(&z, o.header);
    if (o.dictionary)
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(o.dictionary->data()),
                             static_cast<uInt>(o.dictionary->size()));
    std::string out;
    std::vector<char> in(1 << 20), buf(1 << 16);
    int rc = Z_OK;
    do {
        const std::size_t n = count > 0 ? next(in.data(), std::min<std::uint64_t>(count, in.size())) : 0;
        count -= n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, count == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    return out;
}

std::string ZlibCompress(const std::string& data, const TZlibOptions& o) {
    std::size_t at = 0;
    return ZlibCompressFrom(o, data.size(), [&](char* p, std::size_t n) {
        std::copy(data.data() + at, data.data() + at + n, p);
        at += n;
        return n;
    });
}

std::string Gzip(const std::string& d) {
    TZlibOptions o;
    o.windowBits = 16 + MAX_WBITS;
    return ZlibCompress(d, o);
}
std::string ZlibWrapped(const std::string& d) {
    return ZlibCompress(d, TZlibOptions{});
}
std::string RawDeflate(const std::string& d) {
    TZlibOptions o;
    o.windowBits = -MAX_WBITS;
    return ZlibCompress(d, o);
}
// A gzip member with every optional header field, and its header CRC.
std::string GzipWithHeaderFields(const std::string& d) {
    static char extra[] = "\x41\x70\x02\x00xy";
    static char name[] = "report.txt";
    static char comment[] = "made by a test";
    gz_header h{};
    h.text = 1;
    h.time = 1700000000;
    h.os = 3;
    h.extra = reinterpret_cast<Bytef*>(extra);
    h.extra_len = 6;
    h.name = reinterpret_cast<Bytef*>(name);
    h.comment = reinterpret_cast<Bytef*>(comment);
    h.hcrc = 1;
    TZlibOptions o;
    o.windowBits = 16 + MAX_WBITS;
    o.header = &h;
    return ZlibCompress(d, o);
}

std::string Brotli(const std::string& d, int quality = BROTLI_DEFAULT_QUALITY) {
    std::string out(BrotliEncoderMaxCompressedSize(d.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, d.size(),
                               reinterpret_cast<const std::uint8_t*>(d.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw 1;
    out.resize(size);
    return out;
}

// count zero bytes in brotli, without holding them all.
std::string BrotliZeros(std::uint64_t count) {
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 5);
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    std::string out;
    for (;;) {
        const std::size_t n = std::min<std::uint64_t>(count, zeros.size());
        count -= n;
        std::size_t availIn = n;
        const std::uint8_t* nextIn = zeros.data();
        const BrotliEncoderOperation op = count == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            std::size_t availOut = 0;
            BrotliEncoderCompressStream(s, op, &availIn, &nextIn, &availOut, nullptr, nullptr);
            std::size_t size = 0;
            const std::uint8_t* p = BrotliEncoderTakeOutput(s, &size);
            out.append(reinterpret_cast<const char*>(p), size);
        } while (availIn > 0 || BrotliEncoderHasMoreOutput(s));
        if (count == 0 && BrotliEncoderIsFinished(s)) break;
    }
    BrotliEncoderDestroyInstance(s);
    return out;
}

// Text with runs of random bytes: both compressed and stored blocks, several window lengths apart.
std::string MixedData(std::size_t size, unsigned seed) {
    static const char* words[] = {"link ", "probe ", "header ", "Content-Encoding ", "\r\n", "0123456789 "};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size) {
        if (rng() % 8 == 0) {
            const std::size_t n = 1 + rng() % 3000;
            for (std::size_t i = 0; i < n; ++i)
                s.push_back(static_cast<char>(rng()));
        } else {
            for (int i = 0; i < 40; ++i)
                s += words[rng() % std::size(words)];
        }
    }
    s.resize(size);
    return s;
}

// ------------------------------------------------------------------ decoding through the handler

struct TDecoded {
    std::string out;         // what reached the stream
    std::string error;       // the coding error, empty when none
    bool inComplete = false; // the error came from Complete (the body ended short)
    std::size_t maxPiece = 0;
};

// Feeds the pieces and completes, as the client does with one document.
TDecoded Decode(const std::string& encoding, const std::vector<std::string>& pieces) {
    TStringStream stream;
    TStream* current = &stream;
    TDecoded d;
    std::string viaEvent;
    THttpContCodHandler handler(&current, [&](const char* p, std::size_t n) {
        viaEvent.append(p, n);
        d.maxPiece = std::max(d.maxPiece, n);
    });
    handler.SetEnabled(true);
    handler.Prepare(encoding);
    EXPECT_GE(handler.ActiveCount(), 1u) << encoding;
    try {
        for (const std::string& p : pieces)
            handler.WriteBuffer(p.data(), p.size());
        d.inComplete = true;
        handler.Complete();
    } catch (const EHttpContentCodingException& e) {
        d.error = e.what();
        // Once failed, the decoder never reports a good end.
        try {
            handler.Complete();
            ADD_FAILURE() << "Complete after the error did not raise";
        } catch (const EHttpContentCodingException& again) {
            EXPECT_EQ(d.error, again.what());
        }
    }
    d.out = stream.DataString();
    EXPECT_EQ(d.out, viaEvent);
    return d;
}

TDecoded DecodeWhole(const std::string& encoding, const std::string& body) {
    return Decode(encoding, {body});
}

// The body cut at the given positions.
std::vector<std::string> Cut(const std::string& body, std::vector<std::size_t> at) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t to : at) {
        pieces.push_back(body.substr(from, to - from));
        from = to;
    }
    pieces.push_back(body.substr(from));
    return pieces;
}

// ------------------------------------------------------------------ the codings under test

struct TCodec {
    const char* label;
    const char* encoding; // the Content-Encoding value
    std::string (*encode)(const std::string&);
    const char* name; // the coding as its errors name it
};

std::string BrotliDefault(const std::string& d) {
    return Brotli(d);
}

const TCodec kCodecs[] = {
    {"gzip", "gzip", Gzip, "gzip"},
    {"xgzip", "X-Gzip", Gzip, "gzip"},
    {"gzipHeaderFields", "gzip", GzipWithHeaderFields, "gzip"},
    {"deflateZlib", "deflate", ZlibWrapped, "deflate"},
    {"deflateRaw", "deflate", RawDeflate, "deflate"},
    {"br", "br", BrotliDefault, "br"},
};

class ContCodings : public ::testing::TestWithParam<TCodec> {};

INSTANTIATE_TEST_SUITE_P(All, ContCodings, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<TCodec>& i) {
                             return std::string(i.param.label);
                         });

TEST_P(ContCodings, SmallBodiesSplitAtEveryPosition) {
    const TCodec& c = GetParam();
    std::string allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<char>(i));
    const std::string inputs[] = {"", "a", std::string(1000, 'z'), allBytes, MixedData(5000, 7)};
    for (const std::string& input : inputs) {
        const std::string coded = c.encode(input);
        for (std::size_t i = 0; i <= coded.size(); ++i) {
            const TDecoded d = Decode(c.encoding, Cut(coded, {i}));
            ASSERT_EQ(d.error, "") << input.size() << " cut at " << i;
            ASSERT_EQ(d.out, input) << input.size() << " cut at " << i;
        }
        // And a byte at a time.
        std::vector<std::string> bytes;
        for (char ch : coded)
            bytes.emplace_back(1, ch);
        const TDecoded d = Decode(c.encoding, bytes);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.out, input);
    }
}

TEST_P(ContCodings, MebibytesInRandomPiecesComeOutAsTheyArrive) {
    const TCodec& c = GetParam();
    const std::string input = MixedData(6 << 20, 11);
    const std::string coded = c.encoding == std::string("br") ? Brotli(input, 5) : c.encode(input);
    std::mt19937 rng(5);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
        at += 1 + rng() % (rng() % 4 == 0 ? 70000 : 3000);
        if (at >= coded.size()) break;
        cuts.push_back(at);
    }
    // Decoded bytes must leave while input still comes, not pile up until the end.
    std::vector<std::string> pieces = Cut(coded, cuts);
    TStringStream stream;
    TStream* current = &stream;
    std::size_t maxPiece = 0;
    THttpContCodHandler handler(&current,
                                [&](const char*, std::size_t n) { maxPiece = std::max(maxPiece, n); });
    handler.SetEnabled(true);
    handler.Prepare(c.encoding);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        handler.WriteBuffer(pieces[i].data(), pieces[i].size());
        if (i == pieces.size() / 2) {
            EXPECT_GT(stream.Size(), static_cast<std::int64_t>(input.size() / 4));
            EXPECT_EQ(stream.DataString(), input.substr(0, static_cast<std::size_t>(stream.Size())));
        }
    }
    handler.Complete();
    EXPECT_TRUE(stream.DataString() == input);
    EXPECT_LE(maxPiece, std::size_t{64 * 1024});
}

TEST_P(ContCodings, TruncatedAnywhereEndsWithTheError) {
    const TCodec& c = GetParam();
    const std::string input = MixedData(3000, 3);
    const std::string coded = c.encode(input);
    const std::string expected =
        std::string("Truncated ") + c.name + " content: the body ended before the end of the compressed data";
    for (std::size_t len = 1; len < coded.size(); ++len) {
        const TDecoded d = Decode(c.encoding, Cut(coded.substr(0, len), {len / 2}));
        ASSERT_EQ(d.error, expected) << "length " << len;
        EXPECT_TRUE(d.inComplete);
        // What came out is the true start of the body, nothing invented.
        ASSERT_EQ(d.out, input.substr(0, d.out.size())) << "length " << len;
    }
}

TEST_P(ContCodings, CorruptBodiesEndWithTheError) {
    const TCodec& c = GetParam();
    const std::string input = MixedData(20000, 4);
    const std::string coded = c.encode(input);
    const std::string prefix = std::string("Corrupt ") + c.name + " content: ";
    // With gzip and zlib every flipped byte is caught, by the format or by the checksum. Bare
    // deflate and br carry no checksum: a flip there may decode to other bytes unnoticed.
    const bool checked = c.encode != RawDeflate && c.encode != BrotliDefault;
    int errors = 0;
    for (std::size_t at = 0; at < coded.size(); at += 1 + coded.size() / 300) {
        std::string bad = coded;
        bad[at] = static_cast<char>(bad[at] ^ 0x5a);
        const TDecoded d = DecodeWhole(c.encoding, bad);
        if (d.error.empty()) {
            EXPECT_FALSE(checked) << "flip at " << at << " passed";
            continue;
        }
        ++errors;
        EXPECT_TRUE(d.error.rfind(prefix, 0) == 0 || d.error.rfind("Truncated ", 0) == 0)
            << d.error << " (flip at " << at << ")";
    }
    EXPECT_GT(errors, 0);
    // Bytes that are no coded data at all, and data after the end of the stream.
    const struct {
        std::string body;
        std::string error;
    } rows[] = {
        {"plain text, not coded", ""},
        {coded + "x", prefix + "data after the end of the compressed data"},
    };
    for (const auto& row : rows) {
        const TDecoded d = DecodeWhole(c.encoding, row.body);
        EXPECT_EQ(d.error.rfind(prefix, 0), 0u) << d.error;
        if (!row.error.empty()) {
            EXPECT_EQ(d.error, row.error);
            EXPECT_EQ(d.out, input); // the whole body came out before the stray byte
        }
    }
}

TEST_P(ContCodings, EmptyBodyDecodesToNothing) {
    // HEAD-like answers and empty documents still name their coding.
    const TDecoded d = Decode(GetParam().encoding, {});
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(Decode(GetParam().encoding, {"", ""}).error, "");
}

// ------------------------------------------------------------------ coding specifics

TEST(ContCodingsExact, ErrorTexts) {
    const std::string input = MixedData(5000, 9);
    std::string gz = Gzip(input);
    gz[gz.size() - 6] ^= 1; // in the CRC of the trailer
    std::string zl = ZlibWrapped(input);
    zl[zl.size() - 1] ^= 1; // in the Adler-32 trailer
    std::string gzLength = Gzip(input);
    gzLength[gzLength.size() - 2] ^= 1; // in the length of the trailer
    const std::string dictionary = "dictionary words dictionary";
    TZlibOptions withDictionary;
    withDictionary.dictionary = &dictionary;
    const struct {
        const char* encoding;
        std::string body;
        std::string error;
        std::string out; // what was delivered before the error
    } rows[] = {
        {"gzip", gz, "Corrupt gzip content: incorrect data check", input},
        {"gzip", gzLength, "Corrupt gzip content: incorrect length check", input},
        {"deflate", zl, "Corrupt deflate content: incorrect data check", input},
        {"gzip", "plain", "Corrupt gzip content: incorrect header check", ""},
        {"deflate", "\x07garbage", "Corrupt deflate content: invalid block type", ""},
        {"deflate", ZlibCompress("abc", withDictionary),
         "Corrupt deflate content: it needs a preset dictionary", ""},
        {"br", "\xff\xff\xff\xff", "Corrupt br content: format error PADDING_2", ""},
        {"br", Brotli(input) + "x", "Corrupt br content: data after the end of the compressed data", input},
    };
    for (const auto& row : rows) {
        const TDecoded d = DecodeWhole(row.encoding, row.body);
        EXPECT_EQ(d.error, row.error) << row.encoding;
        EXPECT_TRUE(d.out == row.out) << row.error;
    }
}

TEST(ContCodingsExact, GzipMembersOneAfterAnotherAreOneBody) {
    const std::string a = MixedData(3000, 1), b = "second member", c = MixedData(100, 2);
    const std::string coded = Gzip(a) + Gzip(b) + Gzip("") + GzipWithHeaderFields(c);
    for (std::size_t i = 0; i <= coded.size(); ++i) {
        const TDecoded d = Decode("gzip", Cut(coded, {i}));
        ASSERT_EQ(d.error, "") << i;
        ASSERT_TRUE(d.out == a + b + c) << i;
    }
    // After a member only another member may follow: a stray byte, or one cut short.
    const struct {
        std::string tail;
        std::string error;
    } rows[] = {
        {"x", "Corrupt gzip content: data after the end of the compressed data"},
        {std::string(1, '\0'), "Corrupt gzip content: data after the end of the compressed data"},
        {"\x1f", "Truncated gzip content: the body ended before the end of the compressed data"},
        {"\x1f\x8b", "Truncated gzip content: the body ended before the end of the compressed data"},
        {Gzip(b).substr(0, 12),
         "Truncated gzip content: the body ended before the end of the compressed data"},
        {"\x1f\x8c\x08", "Corrupt gzip content: incorrect header check"},
    };
    for (const auto& row : rows) {
        const std::string body = Gzip(a) + row.tail;
        for (std::size_t i = 0; i <= body.size(); i += body.size() / 7 + 1) {
            const TDecoded d = Decode("gzip", Cut(body, {i, body.size() - row.tail.size()}));
            EXPECT_EQ(d.error, row.error) << i;
            // The first member whole, then at most the true start of the cut one.
            EXPECT_TRUE(d.out.substr(0, a.size()) == a && (a + b).rfind(d.out, 0) == 0) << row.error;
        }
    }
}

TEST(ContCodingsExact, DeflateAfterItsEndTakesNothingMore) {
    // Two streams back to back are no deflate body, in either form.
    for (auto encode : {ZlibWrapped, RawDeflate}) {
        const std::string body = encode("one") + encode("two");
        const TDecoded d = Decode("deflate", Cut(body, {body.size() / 2}));
        EXPECT_EQ(d.error, "Corrupt deflate content: data after the end of the compressed data");
        EXPECT_EQ(d.out, "one");
    }
    // The shortest bare stream (an empty final block) is two bytes.
    EXPECT_EQ(DecodeWhole("deflate", std::string("\x03\x00", 2)).error, "");
    EXPECT_EQ(DecodeWhole("deflate", std::string("\x03\x00\x00", 3)).error,
              "Corrupt deflate content: data after the end of the compressed data");
    EXPECT_EQ(DecodeWhole("deflate", "\x03").error,
              "Truncated deflate content: the body ended before the end of the compressed data");
}

TEST(ContCodingsExact, ChainOfRealCodings) {
    // Coded with gzip, then br: the listed order, undone from the last.
    const std::string input = MixedData(40000, 8);
    const std::string coded = Brotli(Gzip(input));
    for (std::size_t i = 0; i <= coded.size(); i += 97) {
        const TDecoded d = Decode("gzip, br", Cut(coded, {i}));
        ASSERT_EQ(d.error, "") << i;
        ASSERT_TRUE(d.out == input) << i;
    }
    const TDecoded cut = DecodeWhole("gzip, br", Brotli(Gzip(input).substr(0, 1000)));
    EXPECT_EQ(cut.error, "Truncated gzip content: the body ended before the end of the compressed data");
}

// A stream that takes at most limit bytes per write, like a full device.
class TShortStream : public TMemoryStream {
public:
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        return TMemoryStream::Write(buffer, std::min<std::int64_t>(count, 10));
    }
};

TEST(ContCodingsExact, OutputThatFailsFailsTheDecoder) {
    const std::string input = MixedData(1000, 1);
    for (const char* encoding : {"gzip", "br"}) {
        const std::string body = encoding == std::string("br") ? Brotli(input) : Gzip(input);
        TShortStream shortStream;
        TStream* current = &shortStream;
        THttpContCodHandler handler(&current, nullptr);
        handler.SetEnabled(true);
        handler.Prepare(encoding);
        EXPECT_THROW(handler.WriteBuffer(body.data(), body.size() - 1), EStreamError) << encoding;
        // What the stream lost cannot come back: the rest of the body and the end fail.
        const std::string error = std::string("The decoded ") + encoding + " content could not be delivered";
        try {
            handler.WriteBuffer(body.data() + body.size() - 1, 1);
            ADD_FAILURE() << "no error";
        } catch (const EHttpContentCodingException& e) {
            EXPECT_EQ(e.what(), error);
        }
        try {
            handler.Complete();
            ADD_FAILURE() << "no error";
        } catch (const EHttpContentCodingException& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
}

// ------------------------------------------------------------------ decompression bombs

// Bytes allocated and not freed, as the allocator in use counts them.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// mebibytes MiB of zero bytes as bare deflate data, made quickly: one MiB compressed by zlib and
// ended with a full flush (so it refers to nothing before it), repeated, then an empty final block.
std::string RawDeflateZeros(std::size_t mebibytes) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::vector<char> zeros(1 << 20, '\0'), buf(deflateBound(&z, 1 << 20) + 64);
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, Z_FULL_FLUSH);
    const std::string segment(buf.data(), buf.size() - z.avail_out);
    deflateEnd(&z);
    std::string raw;
    for (std::size_t i = 0; i < mebibytes; ++i)
        raw += segment;
    return raw + std::string("\x03\x00", 2);
}

std::string BigEndian32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string LittleEndian32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// The zlib and gzip forms of RawDeflateZeros, with their checksums.
std::string ZlibZeros(std::size_t mebibytes) {
    const std::vector<Bytef> zeros(1 << 20, 0);
    const uLong one = adler32(1, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong sum = one;
    for (std::size_t i = 1; i < mebibytes; ++i)
        sum = adler32_combine(sum, one, 1 << 20);
    return std::string("\x78\xda") + RawDeflateZeros(mebibytes) +
           BigEndian32(static_cast<std::uint32_t>(sum));
}
std::string GzipZeros(std::size_t mebibytes) {
    const std::vector<Bytef> zeros(1 << 20, 0);
    const uLong one = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = one;
    for (std::size_t i = 1; i < mebibytes; ++i)
        crc = crc32_combine(crc, one, 1 << 20);
    return std::string("\x1f\x8b\x08\0\0\0\0\0\x02\x03", 10) + RawDeflateZeros(mebibytes) +
           LittleEndian32(static_cast<std::uint32_t>(crc)) +
           LittleEndian32(static_cast<std::uint32_t>(std::uint64_t{mebibytes} << 20));
}

TEST(ContCodingsBomb, TinyBodiesExpandingHugelyAreStreamedInBoundedMemory) {
    const std::size_t mebibytes = 256;
    const std::uint64_t expanded = std::uint64_t{mebibytes} << 20;
    const struct {
        const char* encoding;
        std::string body;
        std::size_t bound; // the decoder's own state: zlib's 32 KiB window, brotli's 4 MiB one
    } rows[] = {
        {"gzip", GzipZeros(mebibytes), 512 * 1024},
        {"deflate", ZlibZeros(mebibytes), 512 * 1024},
        {"deflate", RawDeflateZeros(mebibytes), 512 * 1024},
        {"br", BrotliZeros(expanded), 8 << 20},
        // Members one after another, each a bomb of its own.
        {"gzip",
         GzipZeros(mebibytes / 4) + GzipZeros(mebibytes / 4) + GzipZeros(mebibytes / 4) +
             GzipZeros(mebibytes / 4),
         512 * 1024},
    };
    for (const auto& row : rows) {
        ASSERT_LT(row.body.size(), expanded / 900) << row.encoding;
        std::uint64_t total = 0, nonZero = 0;
        std::size_t pieces = 0, maxPiece = 0, peak = 0;
        const std::size_t before = HeapInUse();
        {
            TStream* none = nullptr;
            THttpContCodHandler handler(&none, [&](const char* p, std::size_t n) {
                total += n;
                ++pieces;
                maxPiece = std::max(maxPiece, n);
                nonZero += static_cast<std::uint64_t>(
                    std::count_if(p, p + std::min<std::size_t>(n, 64), [](char ch) { return ch != 0; }));
                peak = std::max(peak, HeapInUse());
            });
            handler.SetEnabled(true);
            handler.Prepare(row.encoding);
            for (std::size_t at = 0; at < row.body.size(); at += 16 * 1024)
                handler.WriteBuffer(row.body.data() + at,
                                    std::min<std::size_t>(16 * 1024, row.body.size() - at));
            handler.Complete();
        }
        EXPECT_EQ(total, expanded) << row.encoding;
        EXPECT_EQ(nonZero, 0u);
        EXPECT_LE(maxPiece, std::size_t{64 * 1024});
        EXPECT_GE(pieces, expanded / (64 * 1024));
        EXPECT_LT(peak - std::min(peak, before), row.bound)
            << row.encoding << ": grew by " << (peak - std::min(peak, before)) << " bytes";
    }
}

// ------------------------------------------------------------------ bodies from the command-line tools

std::string RunToString(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(ContCodingsTools, BodiesMadeByGzipAndBrotliCommands) {
    const struct {
        const char* tool;
        const char* encoding;
        const char* command; // %s is the input file
    } rows[] = {
        {"/usr/bin/gzip", "gzip", "/usr/bin/gzip -c -9 -N %s"},
        {"/usr/bin/brotli", "br", "/usr/bin/brotli -c %s"},
    };
    char dir[] = "/tmp/lp-contcod-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/body.txt";
    const std::string input = MixedData(300000, 12);
    std::ofstream(file, std::ios::binary) << input;
    std::vector<std::string> missing;
    for (const auto& row : rows) {
        if (::access(row.tool, X_OK) != 0) {
            missing.push_back(row.tool);
            continue;
        }
        char command[256];
        std::snprintf(command, sizeof command, row.command, file.c_str());
        const std::string coded = RunToString(command);
        ASSERT_FALSE(coded.empty()) << command;
        const TDecoded d = Decode(row.encoding, Cut(coded, {1, coded.size() / 3, coded.size() - 1}));
        EXPECT_EQ(d.error, "") << row.tool;
        EXPECT_TRUE(d.out == input) << row.tool;
    }
    std::remove(file.c_str());
    ::rmdir(dir);
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing)
            list += " " + m;
        GTEST_SKIP() << "not installed, their bodies unchecked:" << list;
    }
}

} // namespace
