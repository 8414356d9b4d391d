/*
 * Keeps the start of a body in memory while counting its full length. The kept bytes are an
 * unbroken prefix of what was written: once a byte is dropped, later ones are counted only, until
 * SetSize cuts the body back.
 */
#include "app/ShownBodyStream.h"

#include <algorithm>
#include <cstring>

namespace lp {

std::int64_t TShownBodyStream::Read(void* buffer, std::int64_t count) {
    const auto kept = static_cast<std::int64_t>(kept_.size());
    // Past the kept bytes a read returns 0 like the end of the stream, even when Size is larger.
    if (count <= 0 || position_ >= kept) return 0;
    const std::int64_t n = std::min(count, kept - position_);
    std::memcpy(buffer, kept_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int64_t TShownBodyStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    const auto kept = static_cast<std::int64_t>(kept_.size());
    // Bytes are kept only while nothing has been dropped before them.
    if (size_ == kept && kept < limit_)
        kept_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(std::min(count, limit_ - kept)));
    // With a limit of 10 and 8 bytes kept, a write of 5 keeps 2 and raises the size to 13; the
    // next write finds 13 against 10 and keeps nothing.
    size_ += count;
    position_ = size_;
    return count;
}

std::int64_t TShownBodyStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) base = position_;
    if (origin == TSeekOrigin::soEnd) base = size_;
    position_ = std::clamp<std::int64_t>(base + offset, 0, size_);
    return position_;
}

void TShownBodyStream::SetSize(std::int64_t newSize) {
    newSize = std::max<std::int64_t>(newSize, 0);
    // Cutting back to the kept length or less makes both counts equal again, so that new writes
    // are kept.
    if (newSize < static_cast<std::int64_t>(kept_.size())) kept_.resize(static_cast<std::size_t>(newSize));
    // Zeros that grow the body are kept like written ones, up to the limit.
    if (newSize > size_ && size_ == static_cast<std::int64_t>(kept_.size()))
        kept_.resize(static_cast<std::size_t>(std::min(newSize, limit_)), '\0');
    size_ = newSize;
    position_ = std::min(position_, size_);
}

std::string ShownBodyNote(const TShownBodyStream& body) {
    if (!body.Cut()) return {};
    return "Body: " + std::to_string(body.Received()) + " bytes received, first " +
           std::to_string(body.Kept().size()) + " shown";
}

std::int64_t ParseMaxShownBodyBytes(const std::string& text) {
    // At most 18 digits always fit in 64 bits, so stoll cannot overflow; a sign or a blank gives
    // the default.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return DefaultMaxShownBodyBytes;
    return std::stoll(text);
}

} // namespace lp
