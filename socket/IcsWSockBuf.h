// The send buffer chain: bytes accepted for sending wait here in fixed-size blocks until the
// operating system takes them. Emptied blocks go to a free list and are reused, so that a
// steady flow allocates nothing once its blocks exist.
#pragma once

#include <cstdint>
#include <memory>

#include "dispatch/IcsUtils.h"

namespace lp {

constexpr std::int32_t IcsBufferDefaultSize = 1460;

// One block of the chain.
class TIcsBuffer {
public:
    // A capacity of 0 or less gives the default size.
    explicit TIcsBuffer(std::int32_t capacity);
    TIcsBuffer(const TIcsBuffer&) = delete;
    TIcsBuffer& operator=(const TIcsBuffer&) = delete;

    // Copies as much of data[offset, offset + len) as fits; returns the count (0 when full).
    std::int32_t Write(const void* data, std::int32_t offset, std::int32_t len);
    // p := the first unread byte; returns the unread count (0, p unchanged, when none).
    std::int32_t Peek(const char*& p) const;
    // Drops up to len unread bytes from the front; returns how many went.
    std::int32_t Remove(std::int32_t len);
    // Forgets the contents; the block is writable from its start again.
    void Clear() { writePos_ = readPos_ = 0; }

    std::int32_t Count() const { return writePos_ - readPos_; }
    std::int32_t Capacity() const { return capacity_; }

private:
    friend class TIcsBufferLinkedList;

    std::unique_ptr<char[]> data_;
    std::int32_t capacity_;
    std::int32_t writePos_ = 0;
    std::int32_t readPos_ = 0;
    TIcsBuffer* next_ = nullptr;
    TIcsBuffer* prev_ = nullptr;
};

// A doubly linked list of blocks; it owns them.
class TIcsBufferLinkedList {
public:
    TIcsBufferLinkedList() = default;
    ~TIcsBufferLinkedList();
    TIcsBufferLinkedList(const TIcsBufferLinkedList&) = delete;
    TIcsBufferLinkedList& operator=(const TIcsBufferLinkedList&) = delete;

    void AddToHead(TIcsBuffer* buf);
    void AddToTail(TIcsBuffer* buf);
    // Unlinks the head and hands it to the caller; none when the list is empty.
    TIcsBuffer* RemoveFromHead();
    TIcsBuffer* Head() const { return head_; }
    TIcsBuffer* Tail() const { return tail_; }
    std::size_t Count() const { return count_; }

private:
    TIcsBuffer* head_ = nullptr;
    TIcsBuffer* tail_ = nullptr;
    std::size_t count_ = 0;
};

// The chain. Its own operations do not lock: users hold Lock/Unlock around every sequence
// that reads or changes it, so that one thread may append while another drains.
class TIcsBufferHandler : public TComponent {
public:
    explicit TIcsBufferHandler(TComponent* owner = nullptr);
    ~TIcsBufferHandler() override;

    // Appends len bytes, packed behind the bytes already queued.
    void Write(const void* data, std::int32_t len);
    // The unread bytes of the oldest block, in place; 0 when nothing is queued.
    std::int32_t Peek(const char*& p) const;
    // Drops up to len bytes from the oldest block only; raises Exception on a negative len
    // or an empty chain, leaving the chain unchanged.
    void Remove(std::int32_t len);
    bool IsEmpty() const;
    // Empties the chain; its blocks go to the free list.
    void DeleteAllData();

    void Lock() { lock_.Enter(); }
    void Unlock() { lock_.Leave(); }
    // Lockable names, for std::lock_guard.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    // Capacity of blocks created from now on; blocks that exist keep theirs.
    std::int32_t BufSize() const { return bufSize_; }
    void SetBufSize(std::int32_t value) { bufSize_ = value; }
    // Blocks owned in both lists (for diagnostics and tests).
    std::size_t BlockCount() const { return dataList_.Count() + freeList_.Count(); }

private:
    // Appends a block to the data list, from the free list when it has one (last freed first).
    TIcsBuffer* AddBuffer();

    TIcsBufferLinkedList dataList_; // oldest unsent bytes at the head
    TIcsBufferLinkedList freeList_; // emptied blocks for reuse
    std::int32_t bufSize_ = IcsBufferDefaultSize;
    TIcsCriticalSection lock_;
};

} // namespace lp
