// Small shared basics of the component stack: the exception base, the re-entrant critical
// section, the component base with owner, name and free notification, and streams.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lp {

// What is known of the exception being handled (call it inside a catch): the what() of a
// std::exception (an Exception's message), else "unknown exception".
std::string CurrentExceptionText();
// The last resort of an error line that no logger could take: one line on standard error.
void WriteErrorFallback(std::string_view text) noexcept;
// An exception caught and not passed on where no component's logger is at hand (call it inside
// the catch): "where: what" on the debugger output. Never throws.
void LogDroppedToDebugger(std::string_view where) noexcept;

// Base of every exception the components raise; carries a message.
class Exception : public std::exception {
public:
    explicit Exception(std::string msg) : message_(std::move(msg)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

// The silent exception: background handling ignores it entirely.
class EAbort : public Exception {
public:
    explicit EAbort(std::string msg = "Operation aborted") : Exception(std::move(msg)) {}
};

// Raised where the design asserts a condition that callers must never break.
class EAssertionFailed : public Exception {
public:
    using Exception::Exception;
};

// Raised by streams on read, write and open failures.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};

[[noreturn]] void IcsAssertFailed(const std::string& text);

// The system's re-entrant lock: enter, leave, try-enter.
class TIcsCriticalSection {
public:
    void Enter() { mu_.lock(); }
    void Leave() { mu_.unlock(); }
    bool TryEnter() { return mu_.try_lock(); }
    // Lockable names, for std::lock_guard.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex mu_;
};

enum class TOperation { opInsert, opRemove };

// Component base: an owner frees the components it owns; free notification tells
// registered components when this one goes away.
class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    std::size_t ComponentCount() const { return components_.size(); }
    TComponent* Components(std::size_t i) const { return components_[i]; }

    // Both components are told (Notification opRemove) when the other one is destroyed.
    void FreeNotification(TComponent* other);
    void RemoveFreeNotification(TComponent* other);

protected:
    // Called when a component this one is linked to (owned or by free notification) goes.
    virtual void Notification(TComponent* component, TOperation operation);
    // Frees the owned components now; derived destructors call it while their own state
    // is still whole, since the owned ones may look at their owner while they go.
    void DestroyComponents();

private:
    void InsertComponent(TComponent* c);
    void RemoveComponent(TComponent* c);

    TComponent* owner_ = nullptr;
    std::string name_;
    std::vector<TComponent*> components_; // owned
    std::vector<TComponent*> freeNotifies_;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes; returns how many were read.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    // Writes count bytes; returns how many were written.
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t newSize) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
    void WriteString(const std::string& s) { WriteBuffer(s.data(), static_cast<std::int64_t>(s.size())); }
    // Raise EStreamError when fewer bytes move than asked.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);
    // Copies count bytes from source's position (0: the whole of source from its start).
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
public:
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    void SetSize(std::int64_t newSize) override;
    void Clear() { data_.clear(); pos_ = 0; }
    const char* Memory() const { return data_.data(); }
    std::string ToString() const { return data_; }

protected:
    std::string data_;
    std::int64_t pos_ = 0;
};

// A memory stream whose bytes are a string.
class TStringStream : public TMemoryStream {
public:
    TStringStream() = default;
    explicit TStringStream(std::string s) { data_ = std::move(s); }
    const std::string& DataString() const { return data_; }
};

// File open modes and sharing, as combinable flags.
constexpr std::uint32_t fmCreate = 0xFF00;
constexpr std::uint32_t fmOpenRead = 0x0000;
constexpr std::uint32_t fmOpenWrite = 0x0001;
constexpr std::uint32_t fmOpenReadWrite = 0x0002;
constexpr std::uint32_t fmShareDenyWrite = 0x0020;

class TFileStream : public TStream {
public:
    // Raises EStreamError "Cannot open file "<name>". <reason>" (or create) on failure.
    // fmShareDenyWrite refuses a second writer that also asks for it, in any process.
    TFileStream(const std::string& fileName, std::uint32_t mode);
    ~TFileStream() override;
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t newSize) override;
    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
    int fd_ = -1;
};

// Lower 32 bits of an address as 8 upper-case hex digits: the identity in log lines.
std::string IcsPtrIdentity(const void* p);
std::string IntToStr(std::int64_t v);

} // namespace lp
