// The debug logger: components hand it messages with a category; it writes them to an
// event handler, a log file and the debugger output, each line whole even when several
// threads log at once.
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dispatch/IcsUtils.h"

namespace lp {

enum class TLogOption : std::uint8_t {
    loDestEvent = 0,
    loDestFile = 1,
    loDestOutDebug = 2,
    loAddStamp = 3,
    loWsockErr = 4,
    loWsockInfo = 5,
    loWsockDump = 6,
    loSslErr = 7,
    loSslInfo = 8,
    loSslDump = 9,
    loProtSpecErr = 10,
    loProtSpecInfo = 11,
    loProtSpecDump = 12,
};

// A set of TLogOption: bit n stands for ordinal n.
class TLogOptions {
public:
    constexpr TLogOptions() = default;
    constexpr TLogOptions(std::initializer_list<TLogOption> opts) {
        for (TLogOption o : opts)
            bits_ |= Bit(o);
    }
    static constexpr TLogOptions FromBits(std::uint16_t bits) {
        TLogOptions o;
        o.bits_ = bits;
        return o;
    }
    constexpr std::uint16_t Bits() const { return bits_; }
    constexpr bool Contains(TLogOption o) const { return (bits_ & Bit(o)) != 0; }
    constexpr TLogOptions& operator+=(TLogOption o) {
        bits_ |= Bit(o);
        return *this;
    }
    constexpr TLogOptions& operator-=(TLogOption o) {
        bits_ &= static_cast<std::uint16_t>(~Bit(o));
        return *this;
    }
    constexpr bool operator==(const TLogOptions&) const = default;

private:
    static constexpr std::uint16_t Bit(TLogOption o) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(o));
    }
    std::uint16_t bits_ = 0;
};

enum class TLogFileOption : std::uint8_t { lfoAppend = 0, lfoOverwrite = 1 };

using TIcsLogEvent = std::function<void(TComponent* sender, TLogOption option, const std::string& msg)>;

class ELoggerException : public Exception {
public:
    using Exception::Exception;
};

// A log line built in a buffer that its thread keeps from line to line: once the buffer has
// grown to the longest line, building a line allocates nothing. A line built while another
// is still open on the thread (an event handler that logs) gets a buffer of its own, so lines
// live strictly nested, as locals do.
class TLogLine {
public:
    TLogLine();
    ~TLogLine();
    TLogLine(const TLogLine&) = delete;
    TLogLine& operator=(const TLogLine&) = delete;

    TLogLine& operator<<(std::string_view text) {
        buf_->append(text);
        return *this;
    }
    TLogLine& operator<<(const char* text) { return *this << std::string_view(text); }
    TLogLine& operator<<(const std::string& text) { return *this << std::string_view(text); }
    TLogLine& operator<<(char c) {
        buf_->push_back(c);
        return *this;
    }
    // Decimal.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    TLogLine& operator<<(T value) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, value);
        buf_->append(digits, r.ptr);
        return *this;
    }
    // Upper-case hexadecimal, at least minDigits digits (zeros in front).
    TLogLine& Hex(std::uint64_t value, int minDigits = 1);
    const std::string& Str() const { return *buf_; }

private:
    std::string* buf_;
};

class TIcsLogger : public TComponent {
public:
    explicit TIcsLogger(TComponent* owner = nullptr);
    ~TIcsLogger() override;

    // Writes one message to every enabled destination.
    void WriteLog(TComponent* sender, TLogOption option, std::string_view msg);
    void OpenLogFile();
    // Writes what the batch holds, then closes the file. A batch that cannot be written is
    // reported on the debugger output (the closing never raises).
    void CloseLogFile();
    // Hands the lines gathered in the batch to the file now; raises ELoggerException when
    // the file refuses them (they are dropped then, as an unbatched line that fails is).
    void FlushLog();
    // Off (the default): each line is handed to the file when it is logged. On: the file
    // lines gather in memory and go out together: when BatchBytes have gathered, at the
    // latest FlushDelay after the first of them (a thread of the logger sees to that, so a
    // hung program still shows its last lines), on FlushLog, CloseLogFile, a change of the
    // file, destruction and normal exit of the program. The other destinations are served
    // at once either way.
    bool WriteBatched() const { return batched_; }
    void SetWriteBatched(bool value);
    static constexpr std::size_t BatchBytes = std::size_t{64} * 1024;
    static constexpr std::chrono::milliseconds FlushDelay{100};
    void AddLogClient(TComponent* client);
    void RemoveLogClient(TComponent* client);

    // Read without the lock: components test it before they build a message.
    TLogOptions LogOptions() const {
        return TLogOptions::FromBits(logOptions_.load(std::memory_order_relaxed));
    }
    void SetLogOptions(TLogOptions value);
    const std::string& LogFileName() const { return logFileName_; }
    void SetLogFileName(const std::string& value);
    TLogFileOption LogFileOption() const { return fileOption_; }
    void SetLogFileOption(TLogFileOption value);
    const TIcsLogEvent& OnIcsLogEvent() const { return onLogEvent_; }
    void SetOnIcsLogEvent(TIcsLogEvent handler);
    const std::string& TimeStampFormatString() const { return timeStampFormat_; }
    void SetTimeStampFormatString(const std::string& value) { timeStampFormat_ = value; }
    const std::string& TimeStampSeparator() const { return timeStampSeparator_; }
    void SetTimeStampSeparator(const std::string& value) { timeStampSeparator_ = value; }

    // True when the file is open (for tests).
    bool LogFileOpen() const { return file_ != nullptr; }

private:
    void OpenLogFileLocked();
    // The stamp of now; called under the lock.
    const std::string& Stamp();
    // Writes the batch to the file and empties it; raises what the file raises (the batch
    // is emptied then too). Called under the lock.
    void WriteBatchLocked();
    // As WriteBatchLocked, but a failure is reported on the debugger output.
    void WriteBatchQuietlyLocked(const char* when);
    // The batch got its first line: the flusher is to write it FlushDelay from now.
    void ScheduleFlushLocked();
    void FlusherLoop();
    void StopFlusher();

    // Atomic so that the unlocked reads of other threads are no data race.
    std::atomic<std::uint16_t> logOptions_{0};
    TIcsLogEvent onLogEvent_;
    std::string logFileName_;
    std::unique_ptr<TFileStream> file_;
    TLogFileOption fileOption_ = TLogFileOption::lfoAppend;
    std::string timeStampFormat_ = "hh:nn:ss:zzz";
    std::string timeStampSeparator_ = " ";
    TIcsCriticalSection lock_;
    bool destroying_ = false; // from the start of destruction WriteLog writes nothing
    // The file lines not yet written (batched mode; else at most the line being written).
    std::string batch_;
    bool batched_ = false;
    // The flusher: sleeps until a batch has lines, then writes them FlushDelay later. Its
    // state is guarded by flushLock_, which is taken after lock_, never before it.
    std::thread flusher_;
    std::mutex flushLock_;
    std::condition_variable flushWake_;
    std::optional<std::chrono::steady_clock::time_point> flushDue_;
    bool stopFlusher_ = false;
    // The last stamp made, kept for the lines of the same millisecond (a busy connection
    // logs hundreds per millisecond).
    std::string stamp_;
    std::string stampFormat_;
    std::time_t stampSec_ = -1;
    std::tm stampTime_{}; // the broken-down time of stampSec_
    int stampMs_ = -1;
    // Where the milliseconds stand in stamp_ (-1: too many places, the stamp is made anew).
    std::array<std::size_t, 4> stampMsAt_{};
    int stampMsCount_ = -1;
};

// Formats the local time with the date-and-time format language (hh, nn, ss, zzz, yyyy,
// mm, dd and the rest copied as they stand).
std::string FormatTimeStamp(const std::string& format);
// The same for a given broken-down time and millisecond.
std::string FormatTimeStamp(const std::string& format, const std::tm& time, int milliseconds);
// The same, appended to out.
void AppendTimeStamp(std::string& out, std::string_view format, const std::tm& time, int milliseconds);

// The logging side of a component that logs (socket, TLS, HTTP): holds its IcsLogger
// reference and keeps it registered for free notification. The component owns one as a
// member, forwards its own Notification to it and its IcsLogger, CheckLogOptions and
// DebugLog members to the ones here.
class TIcsLoggerClient {
public:
    explicit TIcsLoggerClient(TComponent* self) : self_(self) {}
    ~TIcsLoggerClient();
    TIcsLoggerClient(const TIcsLoggerClient&) = delete;
    TIcsLoggerClient& operator=(const TIcsLoggerClient&) = delete;

    TIcsLogger* IcsLogger() const { return logger_; }
    void SetIcsLogger(TIcsLogger* value);
    // Clears the reference when the logger goes; call from the component's Notification.
    void Notification(TComponent* component, TOperation operation) {
        if (operation == TOperation::opRemove && component == logger_) logger_ = nullptr;
    }
    bool CheckLogOptions(TLogOption option) const {
        return logger_ != nullptr && logger_->LogOptions().Contains(option);
    }
    // Writes with the component as Sender; nothing without a logger.
    void DebugLog(TLogOption option, std::string_view msg) const {
        if (logger_) logger_->WriteLog(self_, option, msg);
    }

private:
    TComponent* self_;
    TIcsLogger* logger_ = nullptr;
};

} // namespace lp
