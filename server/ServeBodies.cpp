/*
 * Builds one repetitive JSON text and its gzip and Brotli codings, each on first use in a
 * function-local static that later calls return by reference. Both codings start from the same
 * text, so decoding either gives identical bytes. A failed compression throws out of the
 * initializer, and the next call tries again.
 */
#include "server/ServeBodies.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace lp {

const std::string& ServePlainCodedText() {
    static const std::string text = [] {
        std::string t = "{\n  \"coded\": true,\n  \"lines\": [\n";
        for (int i = 0; i < 64; ++i)
            t += "    \"line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\"" +
                 (i < 63 ? ",\n" : "\n");
        t += "  ]\n}\n";
        return t;
    }();
    return text;
}

const std::string& ServeGzipBody() {
    static const std::string body = [] {
        const std::string& in = ServePlainCodedText();
        z_stream z{};
        // Window bits 15 is the largest window; adding 16 makes zlib write a gzip header and
        // trailer instead of its own.
        if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("zlib: deflateInit2 failed");
        // deflateBound leaves room for the whole result, so a single Z_FINISH call must reach
        // Z_STREAM_END.
        std::string out(deflateBound(&z, in.size()) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
        return out;
    }();
    return body;
}

const std::string& ServeBrotliBody() {
    static const std::string body = [] {
        const std::string& in = ServePlainCodedText();
        // size goes in as the buffer's capacity and comes back as the coded length.
        std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
        std::string out(size, '\0');
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                   reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data())))
            throw std::runtime_error("brotli: encoding failed");
        out.resize(size);
        return out;
    }();
    return body;
}

} // namespace lp
