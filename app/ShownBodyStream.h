// The stream the window's request runner hands the client for the response body: it keeps the
// first bytes up to a limit (what the result pane shows) and only counts the rest, so that a
// body of any length takes no more memory than the limit.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/IcsUtils.h"

namespace lp {

// What the window keeps of a body when the settings file names no limit.
constexpr std::int64_t DefaultMaxShownBodyBytes = std::int64_t{4} * 1024 * 1024;

class TShownBodyStream : public TStream {
public:
    explicit TShownBodyStream(std::int64_t limit) : limit_(limit < 0 ? 0 : limit) {}

    // Reads what is kept, from the position on.
    std::int64_t Read(void* buffer, std::int64_t count) override;
    // Appends at the end, whatever the position: the bytes within the limit are kept, all are
    // counted. Always takes all of them.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // The count of the bytes received, those beyond the limit included.
    std::int64_t Size() override { return size_; }
    // Cuts the body back (a rewind before a relocated request); a larger size counts zero bytes.
    void SetSize(std::int64_t newSize) override;

    // The same count, for a reader that holds the stream const.
    std::int64_t Received() const { return size_; }
    const std::string& Kept() const { return kept_; }
    std::int64_t Limit() const { return limit_; }
    bool Cut() const { return size_ > static_cast<std::int64_t>(kept_.size()); }

private:
    std::int64_t limit_;
    std::string kept_;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
};

// "Body: 209715200 bytes received, first 4194304 shown"; empty when the whole body is kept.
std::string ShownBodyNote(const TShownBodyStream& body);

// The value of the MaxShownBodyBytes setting: a whole number of bytes; the default when the
// text is empty or not such a number.
std::int64_t ParseMaxShownBodyBytes(const std::string& text);

} // namespace lp
