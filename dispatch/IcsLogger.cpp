#include "dispatch/IcsLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Threads.h"

namespace lp {

namespace {

bool StartsWithNoCase(const std::string& s, std::size_t pos, const char* token) {
    std::size_t n = std::strlen(token);
    if (s.size() - pos < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != token[i]) return false;
    return true;
}

void AppendNumber(std::string& out, int value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out += buf;
}

} // namespace

std::string FormatTimeStamp(const std::string& format, const std::tm& time, int milliseconds) {
    struct Token {
        const char* text;
        int width;
        int value;
    };
    const Token tokens[] = {
        {"yyyy", 4, time.tm_year + 1900}, {"zzz", 3, milliseconds}, {"hh", 2, time.tm_hour},
        {"nn", 2, time.tm_min},           {"ss", 2, time.tm_sec},   {"mm", 2, time.tm_mon + 1},
        {"dd", 2, time.tm_mday},
    };
    std::string out;
    out.reserve(format.size() + 8);
    std::size_t pos = 0;
    while (pos < format.size()) {
        bool matched = false;
        for (const Token& t : tokens) {
            if (StartsWithNoCase(format, pos, t.text)) {
                AppendNumber(out, t.value, t.width);
                pos += std::strlen(t.text);
                matched = true;
                break;
            }
        }
        if (!matched) out += format[pos++];
    }
    return out;
}

std::string FormatTimeStamp(const std::string& format) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    return FormatTimeStamp(format, tm, static_cast<int>(ts.tv_nsec / 1000000));
}

TIcsLogger::TIcsLogger(TComponent* owner) : TComponent(owner) {}

TIcsLogger::~TIcsLogger() {
    {
        std::lock_guard lk(lock_);
        destroying_ = true;
    }
    CloseLogFile();
    // Owned components go while the lock still exists; whatever they log now is dropped.
    DestroyComponents();
    // The base destructor then tells the served components to clear their reference.
}

void TIcsLogger::WriteLog(TComponent* sender, TLogOption option, const std::string& msg) {
    std::lock_guard lk(lock_);
    if (destroying_) return;
    const TLogOptions opts = LogOptions();
    const bool stamp = opts.Contains(TLogOption::loAddStamp);
    // Each destination gets its own stamp, made just before it is used.
    auto text = [&]() { return stamp ? Stamp() + timeStampSeparator_ + msg : msg; };

    if (opts.Contains(TLogOption::loDestEvent) && onLogEvent_) onLogEvent_(sender, option, text());
    if (opts.Contains(TLogOption::loDestOutDebug)) OutputDebugStringA(text());
    if (opts.Contains(TLogOption::loDestFile)) {
        if (!file_) OpenLogFileLocked();
        // One write per line: a line reaches the file whole.
        file_->WriteString(text() + "\r\n");
    }
}

void TIcsLogger::OpenLogFile() {
    std::lock_guard lk(lock_);
    OpenLogFileLocked();
}

void TIcsLogger::CloseLogFile() {
    std::lock_guard lk(lock_);
    file_.reset();
}

void TIcsLogger::OpenLogFileLocked() {
    file_.reset();
    if (logFileName_.empty()) throw ELoggerException("File name empty");
    struct stat st {};
    if (::stat(logFileName_.c_str(), &st) != 0 && errno == ENOENT) {
        // Created without truncation, so that a file made meanwhile by someone else survives.
        int fd = ::open(logFileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            int e = errno;
            throw ELoggerException("Cannot create file \"" + logFileName_ + "\". " + std::strerror(e));
        }
        ::close(fd);
    }
    std::unique_ptr<TFileStream> f;
    try {
        f = std::make_unique<TFileStream>(logFileName_, fmOpenReadWrite | fmShareDenyWrite);
        if (fileOption_ == TLogFileOption::lfoAppend)
            f->Seek(0, TSeekOrigin::soEnd);
        else
            f->SetSize(0);
    } catch (const EStreamError& e) {
        throw ELoggerException(e.Message());
    }
    file_ = std::move(f);
}

void TIcsLogger::AddLogClient(TComponent* client) {
    std::lock_guard lk(lock_);
    FreeNotification(client);
}

void TIcsLogger::RemoveLogClient(TComponent* client) {
    std::lock_guard lk(lock_);
    RemoveFreeNotification(client);
}

void TIcsLogger::SetLogOptions(TLogOptions value) {
    std::lock_guard lk(lock_);
    logOptions_.store(value.Bits(), std::memory_order_relaxed);
}

void TIcsLogger::SetLogFileName(const std::string& value) {
    std::lock_guard lk(lock_);
    if (value == logFileName_) return;
    logFileName_ = value;
    file_.reset();
}

void TIcsLogger::SetLogFileOption(TLogFileOption value) {
    std::lock_guard lk(lock_);
    fileOption_ = value;
}

void TIcsLogger::SetOnIcsLogEvent(TIcsLogEvent handler) {
    std::lock_guard lk(lock_);
    onLogEvent_ = std::move(handler);
}

std::string TIcsLogger::Stamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    if (ts.tv_sec != stampSec_ || ms != stampMs_ || timeStampFormat_ != stampFormat_) {
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        stamp_ = FormatTimeStamp(timeStampFormat_, tm, ms);
        stampFormat_ = timeStampFormat_;
        stampSec_ = ts.tv_sec;
        stampMs_ = ms;
    }
    return stamp_;
}

TIcsLoggerClient::~TIcsLoggerClient() {
    if (logger_) logger_->RemoveLogClient(self_);
}

void TIcsLoggerClient::SetIcsLogger(TIcsLogger* value) {
    if (value == logger_) return;
    if (logger_) logger_->RemoveLogClient(self_);
    if (value) value->AddLogClient(self_);
    logger_ = value;
}

} // namespace lp
