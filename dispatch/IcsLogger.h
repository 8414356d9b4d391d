// The debug logger: components hand it messages with a category; it writes them to an
// event handler, a log file and the debugger output, each line whole even when several
// threads log at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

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

class TIcsLogger : public TComponent {
public:
    explicit TIcsLogger(TComponent* owner = nullptr);
    ~TIcsLogger() override;

    // Writes one message to every enabled destination.
    void WriteLog(TComponent* sender, TLogOption option, const std::string& msg);
    void OpenLogFile();
    void CloseLogFile();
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
    std::string Stamp();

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
    // The last stamp made, kept for the lines of the same millisecond (a busy connection
    // logs hundreds per millisecond).
    std::string stamp_;
    std::string stampFormat_;
    std::time_t stampSec_ = -1;
    int stampMs_ = -1;
};

// Formats the local time with the date-and-time format language (hh, nn, ss, zzz, yyyy,
// mm, dd and the rest copied as they stand).
std::string FormatTimeStamp(const std::string& format);
// The same for a given broken-down time and millisecond.
std::string FormatTimeStamp(const std::string& format, const std::tm& time, int milliseconds);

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
    void DebugLog(TLogOption option, const std::string& msg) const {
        if (logger_) logger_->WriteLog(self_, option, msg);
    }

private:
    TComponent* self_;
    TIcsLogger* logger_ = nullptr;
};

} // namespace lp
