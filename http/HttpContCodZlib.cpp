/*
 * Decodes gzip and deflate bodies with zlib, piece by piece, as a state machine on phase_.
 * WriteBuffer calls Feed until the piece is used up; Feed either collects a stream's first bytes
 * in head_ or passes data to Inflate, which sends decoded bytes to Output. A gzip body starts in
 * Stream and goes to NextMember when a member ends, while a deflate body starts in Sniff and ends
 * in Done. Complete, called after the last piece, judges from the phase whether the body was
 * whole.
 */
#include "http/HttpContCodZlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace lp {

struct THttpCCodInflate::TZStream {
    z_stream s{};
    // Set once inflateInit2 has succeeded: tells the destructor whether to call inflateEnd, and
    // StartStream whether to reset instead.
    bool live = false;
    ~TZStream() {
        if (live) inflateEnd(&s);
    }
};

THttpCCodInflate::THttpCCodInflate(THttpContCodBufferProc outputProc, TInflateKind kind)
    : THttpContentCoding(std::move(outputProc)), kind_(kind), phase_(TPhase::Sniff),
      z_(std::make_unique<TZStream>()), out_(std::make_unique<unsigned char[]>(OutputPieceSize)) {
    if (kind_ == TInflateKind::Gzip) {
        // 16 + window bits: the gzip wrapper only, its CRC and length checked by zlib.
        StartStream(16 + MAX_WBITS);
        phase_ = TPhase::Stream;
    }
}

THttpCCodInflate::~THttpCCodInflate() = default;

void THttpCCodInflate::Fail(const std::string& text) {
    phase_ = TPhase::Failed;
    error_ = text;
    throw EHttpContentCodingException(error_);
}

void THttpCCodInflate::StartStream(int windowBits) {
    if (z_->live) {
        if (inflateReset2(&z_->s, windowBits) != Z_OK)
            Fail(std::string("Cannot reset the ") + Name() + " decoder");
        return;
    }
    if (inflateInit2(&z_->s, windowBits) != Z_OK)
        Fail(std::string("Cannot start the ") + Name() +
             " decoder: " + (z_->s.msg ? z_->s.msg : "out of memory"));
    z_->live = true;
}

void THttpCCodInflate::WriteBuffer(const char* data, std::size_t count) {
    if (phase_ == TPhase::Failed) throw EHttpContentCodingException(error_);
    if (count == 0) return;
    gotInput_ = true;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    try {
        while (count > 0) {
            const std::size_t used = Feed(p, count);
            p += used;
            count -= used;
        }
    } catch (...) {
        // The output refused a piece (a full disk, say): what it lost cannot be decoded again.
        if (phase_ != TPhase::Failed) {
            phase_ = TPhase::Failed;
            error_ = std::string("The decoded ") + Name() + " content could not be delivered";
        }
        throw;
    }
}

// Returns how many bytes of data were taken, which may be fewer than count: a member can end
// mid-piece, and the next call handles the rest in the new phase.
std::size_t THttpCCodInflate::Feed(const unsigned char* data, std::size_t count) {
    switch (phase_) {
    case TPhase::Stream:
        return Inflate(data, count);
    case TPhase::Sniff:
    case TPhase::NextMember: {
        const std::size_t used = std::min(count, sizeof head_ - headLen_);
        std::copy(data, data + used, head_ + headLen_);
        headLen_ += used;
        // Tested from the first byte on, so a single stray byte after a gzip member fails at once
        // instead of waiting for head_ to fill.
        if (phase_ == TPhase::NextMember && head_[0] != 0x1f)
            Fail(std::string("Corrupt ") + Name() + " content: data after the end of the compressed data");
        if (headLen_ < sizeof head_) return used;
        if (phase_ == TPhase::NextMember) {
            StartStream(16 + MAX_WBITS);
        } else {
            // A zlib header: compression method 8, a window of at most 32 KiB, and a check
            // making the first 16 bits a multiple of 31. Bare deflate data from any real
            // compressor never starts so (its first block would be stored with non-zero padding).
            const unsigned cmf = head_[0], flg = head_[1];
            // For example 78 9c: the low four bits of 78 are 8, the high ones 7, and 0x789c =
            // 30876 = 31 * 996, so it is read as zlib.
            const bool zlibForm = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
            // Negative window bits make zlib expect bare deflate data, without header or checksum.
            StartStream(zlibForm ? MAX_WBITS : -MAX_WBITS);
        }
        // Set before Inflate runs, because Inflate moves phase_ on when the stream ends and a
        // later assignment would undo that.
        phase_ = TPhase::Stream;
        headLen_ = 0;
        const std::size_t headUsed = Inflate(head_, sizeof head_);
        if (headUsed < sizeof head_)
            Fail(std::string("Corrupt ") + Name() + " content: data after the end of the compressed data");
        return used;
    }
    case TPhase::Done:
        Fail(std::string("Corrupt ") + Name() + " content: data after the end of the compressed data");
    case TPhase::Failed:
        break;
    }
    throw EHttpContentCodingException(error_);
}

std::size_t THttpCCodInflate::Inflate(const unsigned char* data, std::size_t count) {
    z_stream& z = z_->s;
    // avail_in is a uInt, so a larger piece is cut here and WriteBuffer's loop brings the rest.
    const auto n = static_cast<uInt>(std::min<std::size_t>(count, UINT_MAX));
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = n;
    for (;;) {
        z.next_out = out_.get();
        z.avail_out = static_cast<uInt>(OutputPieceSize);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = OutputPieceSize - z.avail_out;
        if (produced > 0) Output(reinterpret_cast<const char*>(out_.get()), produced);
        switch (rc) {
        case Z_OK:
            break;
        case Z_STREAM_END:
            phase_ = kind_ == TInflateKind::Gzip ? TPhase::NextMember : TPhase::Done;
            return n - z.avail_in;
        case Z_BUF_ERROR: // no progress possible: all input taken and all output given
            return n - z.avail_in;
        case Z_NEED_DICT:
            Fail(std::string("Corrupt ") + Name() + " content: it needs a preset dictionary");
        case Z_DATA_ERROR:
            Fail(std::string("Corrupt ") + Name() + " content: " + (z.msg ? z.msg : "invalid data"));
        case Z_MEM_ERROR:
            Fail(std::string("Out of memory decoding ") + Name() + " content");
        default:
            Fail(std::string("The ") + Name() + " decoder failed with zlib error " + std::to_string(rc));
        }
        // A full output buffer may mean inflate holds more, so another round runs even with no
        // input left; if nothing was held, that round ends in Z_BUF_ERROR.
        if (z.avail_in == 0 && z.avail_out != 0) return n;
    }
}

// A body without input passes. A gzip body is whole in NextMember with headLen_ 0, where a member
// has just ended; a byte in head_ means another had begun.
void THttpCCodInflate::Complete() {
    if (phase_ == TPhase::Failed) throw EHttpContentCodingException(error_);
    if (!gotInput_) return;
    // Every decoded byte went out already: inflate holds nothing back once its output has room.
    if (phase_ == TPhase::Sniff || phase_ == TPhase::Stream || (phase_ == TPhase::NextMember && headLen_ > 0))
        Fail(std::string("Truncated ") + Name() +
             " content: the body ended before the end of the compressed data");
}

} // namespace lp
