/*
 * Bytes go in at the tail block and come out at the head. Write fills the tail and adds blocks as
 * needed; a reader calls Peek for a contiguous run, uses part of it, then calls Remove with the
 * number used, after which the pointer must be fetched again. A drained block moves to the free
 * list, so blocks in the data list hold at least one unread byte.
 */
#include "socket/IcsWSockBuf.h"

#include <algorithm>
#include <cstring>

namespace lp {

TIcsBuffer::TIcsBuffer(std::int32_t capacity) : capacity_(capacity > 0 ? capacity : IcsBufferDefaultSize) {
    data_ = std::make_unique<char[]>(static_cast<std::size_t>(capacity_));
}

std::int32_t TIcsBuffer::Write(const void* data, std::int32_t offset, std::int32_t len) {
    std::int32_t n = std::min(capacity_ - writePos_, len);
    if (n <= 0) return 0;
    std::memcpy(data_.get() + writePos_, static_cast<const char*>(data) + offset,
                static_cast<std::size_t>(n));
    writePos_ += n;
    return n;
}

std::int32_t TIcsBuffer::Peek(const char*& p) const {
    std::int32_t n = Count();
    if (n > 0) p = data_.get() + readPos_;
    return n;
}

std::int32_t TIcsBuffer::Remove(std::int32_t len) {
    std::int32_t n = std::clamp(len, 0, Count());
    readPos_ += n;
    // Space before readPos_ is reclaimed only here: a full block of 1460 with 1000 removed holds
    // 460 bytes but still has no room to write.
    if (readPos_ == writePos_) Clear();
    return n;
}

TIcsBufferLinkedList::~TIcsBufferLinkedList() {
    while (TIcsBuffer* b = RemoveFromHead())
        delete b;
}

void TIcsBufferLinkedList::AddToHead(TIcsBuffer* buf) {
    buf->prev_ = nullptr;
    buf->next_ = head_;
    if (head_)
        head_->prev_ = buf;
    else
        tail_ = buf;
    head_ = buf;
    ++count_;
}

void TIcsBufferLinkedList::AddToTail(TIcsBuffer* buf) {
    buf->next_ = nullptr;
    buf->prev_ = tail_;
    if (tail_)
        tail_->next_ = buf;
    else
        head_ = buf;
    tail_ = buf;
    ++count_;
}

TIcsBuffer* TIcsBufferLinkedList::RemoveFromHead() {
    TIcsBuffer* b = head_;
    if (!b) return nullptr;
    head_ = b->next_;
    if (head_)
        head_->prev_ = nullptr;
    else
        tail_ = nullptr;
    b->next_ = b->prev_ = nullptr;
    --count_;
    return b;
}

TIcsBufferHandler::TIcsBufferHandler(TComponent* owner) : TComponent(owner) {}

TIcsBufferHandler::~TIcsBufferHandler() = default;

TIcsBuffer* TIcsBufferHandler::AddBuffer() {
    TIcsBuffer* b = freeList_.RemoveFromHead();
    if (!b) b = new TIcsBuffer(bufSize_);
    dataList_.AddToTail(b);
    return b;
}

void TIcsBufferHandler::Write(const void* data, std::int32_t len) {
    // Nothing to copy: no block is taken, so an empty chain stays without blocks.
    if (len <= 0) return;
    TIcsBuffer* b = dataList_.Tail();
    if (!b) b = AddBuffer();
    std::int32_t done = 0;
    // Ends because a new block has room for at least one byte. With blocks of 1460, 3000 bytes
    // into an empty chain go as 1460, 1460 and 80.
    for (;;) {
        done += b->Write(data, done, len - done);
        if (done >= len) break;
        b = AddBuffer();
    }
}

std::int32_t TIcsBufferHandler::Peek(const char*& p) const {
    TIcsBuffer* b = dataList_.Head();
    return b ? b->Peek(p) : 0;
}

void TIcsBufferHandler::Remove(std::int32_t len) {
    if (len < 0) throw Exception("TIcsBufferHandler.Remove: Invalid Len " + IntToStr(len));
    TIcsBuffer* b = dataList_.Head();
    if (!b) throw Exception("TIcsBufferHandler.Remove: nothing to remove");
    // Clamped to this block: with 460 bytes in it, a len of 2000 drops 460 and leaves the next
    // block alone.
    b->Remove(len);
    if (b->Count() == 0) freeList_.AddToHead(dataList_.RemoveFromHead());
}

bool TIcsBufferHandler::IsEmpty() const {
    TIcsBuffer* b = dataList_.Head();
    return !b || b->Count() == 0;
}

void TIcsBufferHandler::DeleteAllData() {
    while (TIcsBuffer* b = dataList_.RemoveFromHead()) {
        // AddBuffer hands out free blocks as they are, so they must be empty first.
        b->Clear();
        freeList_.AddToHead(b);
    }
}

} // namespace lp
