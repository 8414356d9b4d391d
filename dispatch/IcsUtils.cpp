/*
 * Implements component ownership with two-way free notification, and memory and file streams that
 * report failures as exceptions. An owner deletes what it owns, while a component that goes first
 * takes itself out of its owner's list, so the links are cut before the memory goes. The streams'
 * exact-count transfers, copying and default size query are built on the virtual Read, Write and
 * Seek. The text for a caught exception is found by rethrowing it, so the helpers that need it
 * must be called inside a catch.
 */
#include "dispatch/IcsUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lp {

std::string CurrentExceptionText() {
    try {
        // With no exception being handled, a bare throw ends in std::terminate instead of reaching
        // the handlers below.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void WriteErrorFallback(std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

void LogDroppedToDebugger(std::string_view where) noexcept {
    try {
        WriteErrorFallback(std::string(where) + ": " + CurrentExceptionText());
    } catch (...) {
        WriteErrorFallback(where); // the line itself could not be made
    }
}

void IcsAssertFailed(const std::string& text) { throw EAssertionFailed(text); }

TComponent::TComponent(TComponent* owner) {
    if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
    // Tell every linked component, then free what this one owns.
    while (!freeNotifies_.empty()) {
        // The link is cut on both sides before Notification runs, so a callback that destroys or
        // unlinks more components finds consistent lists. The loop rereads back() and holds no
        // iterator.
        TComponent* other = freeNotifies_.back();
        freeNotifies_.pop_back();
        auto& back = other->freeNotifies_;
        back.erase(std::remove(back.begin(), back.end(), this), back.end());
        other->Notification(this, TOperation::opRemove);
    }
    DestroyComponents();
    // Here, as in the loop above, the derived parts are already destroyed: the receiver may
    // compare the pointer but must not cast it down and use it.
    if (owner_) owner_->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        TComponent* c = components_.back();
        components_.pop_back();
        // With owner_ cleared, the child's destructor skips RemoveComponent. Children go in
        // reverse order, the last added first.
        c->owner_ = nullptr;
        delete c;
    }
}

void TComponent::InsertComponent(TComponent* c) {
    components_.push_back(c);
    c->owner_ = this;
}

void TComponent::RemoveComponent(TComponent* c) {
    components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
    c->owner_ = nullptr;
    Notification(c, TOperation::opRemove);
}

void TComponent::FreeNotification(TComponent* other) {
    if (!other || other == this) return;
    // Each direction is checked on its own, so linking twice, or from both sides, still leaves one
    // entry per list and one notification.
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end())
        freeNotifies_.push_back(other);
    if (std::find(other->freeNotifies_.begin(), other->freeNotifies_.end(), this) == other->freeNotifies_.end())
        other->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
    if (!other) return;
    freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), other), freeNotifies_.end());
    auto& back = other->freeNotifies_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

std::int64_t TStream::Size() {
    // The end is found by seeking, so the position is saved and put back; a caller in mid-read
    // would otherwise go on from the end.
    std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    std::int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return end;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    if (count > 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    std::int64_t done = 0;
    char buf[16384];
    while (done < count) {
        // 40000 bytes go in three rounds of 16384, 16384 and 7232. An empty source leaves count at
        // 0 and skips the loop.
        std::int64_t n = std::min<std::int64_t>(sizeof buf, count - done);
        source.ReadBuffer(buf, n);
        WriteBuffer(buf, n);
        done += n;
    }
    return done;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    // A position past the end makes avail negative and the result 0. With 10 bytes, pos_ 8 and
    // count 5, avail is 2 and 2 bytes are copied.
    std::int64_t avail = static_cast<std::int64_t>(data_.size()) - pos_;
    std::int64_t n = std::max<std::int64_t>(0, std::min(avail, count));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    std::size_t end = static_cast<std::size_t>(pos_ + count);
    // A gap left by seeking past the end is filled with zero bytes: 4 bytes of data, pos_ 6 and
    // count 2 give size 8, with bytes 4 and 5 zero.
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
    pos_ += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                        : origin == TSeekOrigin::soCurrent ? pos_
                                                           : static_cast<std::int64_t>(data_.size());
    pos_ = std::max<std::int64_t>(0, base + offset);
    return pos_;
}

void TMemoryStream::SetSize(std::int64_t newSize) {
    data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, newSize)));
    if (pos_ > newSize) pos_ = newSize;
}

TFileStream::TFileStream(const std::string& fileName, std::uint32_t mode) : fileName_(fileName) {
    int flags = O_CLOEXEC;
    // Tested first because the low two bits of fmCreate are 0 and would read as fmOpenRead. The
    // mask ignores the share flag: 0xFF20 still counts as create.
    bool create = (mode & 0xFF00) == fmCreate;
    if (create)
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    else if ((mode & 3) == fmOpenReadWrite)
        flags |= O_RDWR;
    else if ((mode & 3) == fmOpenWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    fd_ = ::open(fileName.c_str(), flags, 0644);
    if (fd_ < 0) {
        // Copied at once, since building the message may change errno.
        int e = errno;
        throw EStreamError(std::string(create ? "Cannot create file \"" : "Cannot open file \"") + fileName +
                           "\". " + std::strerror(e));
    }
    if (mode & fmShareDenyWrite) {
        // An open-file-description lock, so that it also holds between handles of one process.
        struct flock fl {};
        // Read-only handles share the lock, while a writable one needs it alone. The zeroed start
        // and length cover the whole file, however it grows.
        fl.l_type = (flags & (O_RDWR | O_WRONLY)) ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        // The destructor does not run when a constructor throws, so a refused lock must close the
        // descriptor by hand.
        if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw EStreamError("Cannot open file \"" + fileName +
                               "\". The file is in use by another writer");
        }
    }
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    ssize_t r = ::read(fd_, buffer, static_cast<std::size_t>(count));
    return r < 0 ? 0 : r;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    const char* p = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        ssize_t r = ::write(fd_, p + done, static_cast<std::size_t>(count - done));
        if (r < 0) {
            // An interrupted call wrote nothing, so the same rest is tried again. Other errors end
            // the loop, and WriteBuffer turns the short total into an exception.
            if (errno == EINTR) continue;
            break;
        }
        done += r;
    }
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(fd_, offset, whence);
}

void TFileStream::SetSize(std::int64_t newSize) {
    if (::ftruncate(fd_, newSize) != 0) throw EStreamError("Cannot set the size of \"" + fileName_ + "\"");
    // ftruncate leaves the offset alone. After a cut from 100 to 40 bytes with the offset at 80,
    // the next write would otherwise leave a hole from 40 to 80.
    if (Position() > newSize) Seek(newSize, TSeekOrigin::soBeginning);
}

std::string IcsPtrIdentity(const void* p) {
    char buf[16];
    // 0x7F12ABCD3456 gives "ABCD3456"; addresses that differ only above the low 32 bits give the
    // same text.
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu));
    return buf;
}

std::string IntToStr(std::int64_t v) { return std::to_string(v); }

} // namespace lp
