/*
 * Writes protocol log lines, optionally time-stamped, to an event handler, the debugger output and
 * a file, and supplies the line buffers and stamps they are built with. File lines pass through
 * one batch string, written after each line or, when batched, once it is large enough, after a
 * delay by a flusher thread, on request or at normal program end. lock_ guards settings, file and
 * batch; flushLock_ guards only the flusher's due time and stop flag, and may be taken while lock_
 * is held, never the other way round. Methods ending in Locked expect lock_ to be held.
 */
#include "dispatch/IcsLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Threads.h"

namespace lp {

namespace {

// Only s is folded to lower case, so token must be lower case already. pos must not exceed
// s.size(), or the subtraction wraps round.
bool StartsWithNoCase(std::string_view s, std::size_t pos, std::string_view token) {
    if (s.size() - pos < token.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != token[i]) return false;
    return true;
}

// Pads with zeros to width without counting the sign: 7 at width 3 gives "007", -5 at width 2
// gives "-05". Longer numbers are not cut.
void AppendNumber(std::string& out, int value, int width) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    int len = static_cast<int>(r.ptr - digits);
    if (value < 0) out += '-';
    for (int i = len; i < width; ++i)
        out += '0';
    out.append(digits, r.ptr);
}

// The buffers of TLogLine: one per line open at the same time on this thread.
struct TLogLineBuffers {
    // Held by pointer so that a string keeps its address when the vector grows, since open lines
    // point to theirs.
    std::vector<std::unique_ptr<std::string>> buffers;
    // The first inUse buffers belong to open lines; those after them are free for reuse.
    std::size_t inUse = 0;
};
thread_local TLogLineBuffers t_lineBuffers;

// A buffer that once held a huge line (a data dump) gives its memory back.
constexpr std::size_t KeptLineCapacity = std::size_t{64} * 1024;

// The batched loggers that still live, written out when the program ends normally.
struct TBatchedLoggers {
    std::mutex lock;
    std::vector<TIcsLogger*> loggers;
};
TBatchedLoggers& BatchedLoggers() {
    static TBatchedLoggers* list = new TBatchedLoggers; // never destroyed: used at exit
    return *list;
}

// Each logger has its own try, so one failure does not keep the others from being written, and no
// exception leaves the exit handler, which would terminate the program. The list's lock is held
// while FlushLog takes the logger's lock_, so nobody may register or unregister while holding
// lock_.
void FlushBatchedLoggersAtExit() {
    TBatchedLoggers& list = BatchedLoggers();
    std::lock_guard lk(list.lock);
    for (TIcsLogger* logger : list.loggers) {
        try {
            logger->FlushLog();
        } catch (const std::exception& e) {
            OutputDebugStringA(std::string("Protocol log not written at exit: ") + e.what());
        }
    }
}

void RegisterBatchedLogger(TIcsLogger* logger) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(FlushBatchedLoggersAtExit); });
    TBatchedLoggers& list = BatchedLoggers();
    std::lock_guard lk(list.lock);
    list.loggers.push_back(logger);
}

// Waits while the exit handler is writing, so a logger cannot be destroyed in the middle of its
// flush. A logger not in the list is no error.
void UnregisterBatchedLogger(TIcsLogger* logger) {
    TBatchedLoggers& list = BatchedLoggers();
    std::lock_guard lk(list.lock);
    std::erase(list.loggers, logger);
}

} // namespace

// Takes the buffer at the current nesting depth and makes one only when the depth is new to this
// thread; later lines reuse it without allocating.
TLogLine::TLogLine() {
    TLogLineBuffers& pool = t_lineBuffers;
    if (pool.inUse == pool.buffers.size()) {
        pool.buffers.push_back(std::make_unique<std::string>());
        pool.buffers.back()->reserve(256);
    }
    buf_ = pool.buffers[pool.inUse++].get();
    buf_->clear();
}

TLogLine::~TLogLine() {
    if (buf_->capacity() > KeptLineCapacity) {
        buf_->clear();
        buf_->shrink_to_fit();
    }
    // Only the count goes down, so lines must end in the reverse order of their start and on the
    // thread that opened them, as local variables do.
    --t_lineBuffers.inUse;
}

// Fills text from its end backwards, and the do loop makes 0 come out as "0". With 0x1F and
// minDigits 4, F and 1 are stored first, then two zeros in front: "001F". Padding stops at 32
// characters.
TLogLine& TLogLine::Hex(std::uint64_t value, int minDigits) {
    static constexpr char digitsOf[] = "0123456789ABCDEF";
    char text[32];
    char* end = text + sizeof text;
    char* p = end;
    do {
        *--p = digitsOf[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (end - p < minDigits && p > text)
        *--p = '0';
    buf_->append(p, end);
    return *this;
}

namespace {

// AppendTimeStamp that also stores where in out the milliseconds went (up to maxMarks
// places); returns their number, or -1 when there were more.
int AppendTimeStampMarked(std::string& out, std::string_view format, const std::tm& time, int milliseconds,
                          std::size_t* msAt, int maxMarks) {
    struct Token {
        std::string_view text;
        int width;
        int value;
    };
    // Minutes are "nn", as "mm" is the month. "hh:nn:ss:zzz" at 09:05:07 and 42 ms gives
    // "09:05:07:042", with the milliseconds marked at 9 when out was empty.
    const Token tokens[] = {
        {"yyyy", 4, time.tm_year + 1900}, {"zzz", 3, milliseconds}, {"hh", 2, time.tm_hour},
        {"nn", 2, time.tm_min},           {"ss", 2, time.tm_sec},   {"mm", 2, time.tm_mon + 1},
        {"dd", 2, time.tm_mday},
    };
    int marks = 0;
    std::size_t pos = 0;
    while (pos < format.size()) {
        bool matched = false;
        for (const Token& t : tokens) {
            if (StartsWithNoCase(format, pos, t.text)) {
                if (t.text == "zzz") {
                    // Once there are too many places, marks stays at -1 for the rest of the
                    // format. With maxMarks 0, msAt is not touched and may be null.
                    if (marks >= 0 && marks < maxMarks)
                        msAt[marks++] = out.size();
                    else
                        marks = -1;
                }
                AppendNumber(out, t.value, t.width);
                pos += t.text.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += format[pos++];
    }
    return marks;
}

} // namespace

void AppendTimeStamp(std::string& out, std::string_view format, const std::tm& time, int milliseconds) {
    AppendTimeStampMarked(out, format, time, milliseconds, nullptr, 0);
}

std::string FormatTimeStamp(const std::string& format, const std::tm& time, int milliseconds) {
    std::string out;
    out.reserve(format.size() + 8);
    AppendTimeStamp(out, format, time, milliseconds);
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
        // From here on WriteLog drops its lines and SetWriteBatched does nothing. The lock is
        // released again before StopFlusher, because the flusher may need it to finish a write
        // before it can be joined.
        std::lock_guard lk(lock_);
        destroying_ = true;
    }
    StopFlusher();
    if (batched_) UnregisterBatchedLogger(this);
    CloseLogFile();
    // Owned components go while the lock still exists; whatever they log now is dropped.
    DestroyComponents();
    // The base destructor then tells the served components to clear their reference.
}

// The lock is held across all destinations, the handler included, so lines of several threads keep
// the same order in each. The file comes last: if opening or writing it throws to the caller, the
// other destinations already have the line.
void TIcsLogger::WriteLog(TComponent* sender, TLogOption option, std::string_view msg) {
    std::lock_guard lk(lock_);
    if (destroying_) return;
    // Read once, so that a whole line is handled under one set of options.
    const TLogOptions opts = LogOptions();
    const bool stamp = opts.Contains(TLogOption::loAddStamp);
    // Each destination gets its own stamp, made just before it is used (the same text
    // within one millisecond).
    if (opts.Contains(TLogOption::loDestEvent) && onLogEvent_) {
        TLogLine text;
        if (stamp) text << Stamp() << timeStampSeparator_;
        text << msg;
        onLogEvent_(sender, option, text.Str());
    }
    if (opts.Contains(TLogOption::loDestOutDebug)) {
        TLogLine text;
        if (stamp) text << Stamp() << timeStampSeparator_;
        text << msg;
        OutputDebugStringA(text.Str());
    }
    if (opts.Contains(TLogOption::loDestFile)) {
        // Opened before the line joins the batch: opening first writes out what the batch holds,
        // and if it throws, this line is not left behind in it.
        if (!file_) OpenLogFileLocked();
        // Noted before the line is added, as only the first line of a batch starts the delay;
        // later ones go out with it.
        const bool first = batch_.empty();
        if (batched_ && batch_.capacity() < BatchBytes) batch_.reserve(BatchBytes + 4096);
        if (stamp) {
            batch_ += Stamp();
            batch_ += timeStampSeparator_;
        }
        batch_ += msg;
        batch_ += "\r\n";
        // Unbatched, one write per line: a line reaches the file whole.
        if (!batched_ || batch_.size() >= BatchBytes)
            WriteBatchLocked();
        else if (first)
            ScheduleFlushLocked();
    }
}

void TIcsLogger::OpenLogFile() {
    std::lock_guard lk(lock_);
    OpenLogFileLocked();
}

// A write failure is only reported on the debugger output. A later line for the file opens it
// again, which empties it unless the option is lfoAppend.
void TIcsLogger::CloseLogFile() {
    std::lock_guard lk(lock_);
    WriteBatchQuietlyLocked("closing");
    file_.reset();
}

// Unlike closing, this raises a failed write to the caller.
void TIcsLogger::FlushLog() {
    std::lock_guard lk(lock_);
    WriteBatchLocked();
}

void TIcsLogger::SetWriteBatched(bool value) {
    {
        std::lock_guard lk(lock_);
        if (value == batched_ || destroying_) return;
        batched_ = value;
        if (!value) WriteBatchQuietlyLocked("unbatching");
    }
    // Done after lock_ is released: the exit handler takes the list's lock first and then lock_,
    // so the opposite order here could deadlock.
    if (value)
        RegisterBatchedLogger(this);
    else
        UnregisterBatchedLogger(this);
}

void TIcsLogger::WriteBatchLocked() {
    if (batch_.empty()) return;
    if (batched_) {
        std::lock_guard fl(flushLock_);
        flushDue_.reset();
    }
    try {
        if (!file_) throw ELoggerException("Protocol log lines without an open file");
        file_->WriteBuffer(batch_.data(), static_cast<std::int64_t>(batch_.size()));
    } catch (...) {
        batch_.clear(); // the lines are lost, as one that fails unbatched is
        throw;
    }
    batch_.clear();
}

// For places where a failed write must not stop the work at hand, such as closing or renaming;
// when only names the occasion in the message.
void TIcsLogger::WriteBatchQuietlyLocked(const char* when) {
    try {
        WriteBatchLocked();
    } catch (const std::exception& e) {
        OutputDebugStringA(std::string("Protocol log lines lost on ") + when + ": " + e.what());
    }
}

void TIcsLogger::ScheduleFlushLocked() {
    {
        std::lock_guard fl(flushLock_);
        if (flushDue_) return;
        flushDue_ = std::chrono::steady_clock::now() + FlushDelay;
    }
    // The thread starts with the first batch that needs it. A new thread finds the due time
    // already set, so only a running one has to be notified.
    if (!flusher_.joinable())
        flusher_ = std::thread([this] { FlusherLoop(); });
    else
        flushWake_.notify_one();
}

void TIcsLogger::FlusherLoop() {
    std::unique_lock fl(flushLock_);
    for (;;) {
        flushWake_.wait(fl, [this] { return stopFlusher_ || flushDue_.has_value(); });
        if (stopFlusher_) return;
        const auto due = *flushDue_;
        // Only a stop ends this wait early. The lines still in the batch are then left to the
        // destructor, which closes the file after the thread has ended.
        if (flushWake_.wait_until(fl, due, [this] { return stopFlusher_; })) return;
        // The batch may have been written and begun again meanwhile: writing it a little
        // early does no harm.
        fl.unlock();
        {
            // flushLock_ is released first because WriteLog takes it while holding lock_; taking
            // them here in the opposite order could deadlock.
            std::lock_guard lk(lock_);
            // Nobody to raise to here: a failure is reported on the debugger output.
            WriteBatchQuietlyLocked("a timed write");
        }
        fl.lock();
    }
}

void TIcsLogger::StopFlusher() {
    {
        std::lock_guard fl(flushLock_);
        // Set under the lock so that the flusher cannot miss it between testing its condition and
        // going to sleep.
        stopFlusher_ = true;
    }
    flushWake_.notify_one();
    if (flusher_.joinable()) flusher_.join();
}

void TIcsLogger::OpenLogFileLocked() {
    // Lines gathered for the file open now belong in it.
    WriteBatchQuietlyLocked("reopening");
    file_.reset();
    if (logFileName_.empty()) throw ELoggerException("File name empty");
    struct stat st {};
    // Only a missing file is created here; other stat errors are left for the open below to
    // report.
    if (::stat(logFileName_.c_str(), &st) != 0 && errno == ENOENT) {
        // Created without truncation, so that a file made meanwhile by someone else survives.
        int fd = ::open(logFileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Saved at once, before building the message can change errno.
            int e = errno;
            throw ELoggerException("Cannot create file \"" + logFileName_ + "\". " + std::strerror(e));
        }
        ::close(fd);
    }
    // Becomes file_ only when it is positioned or emptied, so after a failure file_ stays null and
    // the next line tries again. Stream errors are turned into ELoggerException, the type the
    // other failures here use.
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

// Lines gathered so far go to the old file. The new one is opened by the next line meant for it;
// setting the same name again leaves the file open.
void TIcsLogger::SetLogFileName(const std::string& value) {
    std::lock_guard lk(lock_);
    if (value == logFileName_) return;
    WriteBatchQuietlyLocked("renaming");
    logFileName_ = value;
    file_.reset();
}

// Takes effect at the next opening; a file already open is left as it is.
void TIcsLogger::SetLogFileOption(TLogFileOption value) {
    std::lock_guard lk(lock_);
    fileOption_ = value;
}

void TIcsLogger::SetOnIcsLogEvent(TIcsLogEvent handler) {
    std::lock_guard lk(lock_);
    onLogEvent_ = std::move(handler);
}

// Returns a cached text that the next call may change, so lock_ must be held until it has been
// copied. The same millisecond reuses it, the same second patches it, anything else builds it
// anew.
const std::string& TIcsLogger::Stamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    if (ts.tv_sec == stampSec_ && ms == stampMs_ && timeStampFormat_ == stampFormat_) return stamp_;
    // A count of -1 means the format has more millisecond places than were recorded, so it must be
    // rebuilt. With 0 there are no such digits and the text stands.
    if (ts.tv_sec == stampSec_ && timeStampFormat_ == stampFormat_ && stampMsCount_ >= 0) {
        // Only the milliseconds changed: their digits are rewritten in place.
        for (int i = 0; i < stampMsCount_; ++i) {
            // For 42 ms the three digits are 0, 4 and 2.
            char* d = stamp_.data() + stampMsAt_[static_cast<std::size_t>(i)];
            d[0] = static_cast<char>('0' + ms / 100);
            d[1] = static_cast<char>('0' + ms / 10 % 10);
            d[2] = static_cast<char>('0' + ms % 10);
        }
        stampMs_ = ms;
        return stamp_;
    }
    // The local time is worked out once per second; a changed format within that second reuses it.
    if (ts.tv_sec != stampSec_) localtime_r(&ts.tv_sec, &stampTime_);
    stamp_.clear();
    stampMsCount_ = AppendTimeStampMarked(stamp_, timeStampFormat_, stampTime_, ms, stampMsAt_.data(),
                                          static_cast<int>(stampMsAt_.size()));
    stampFormat_ = timeStampFormat_;
    stampSec_ = ts.tv_sec;
    stampMs_ = ms;
    return stamp_;
}

TIcsLoggerClient::~TIcsLoggerClient() {
    if (logger_) logger_->RemoveLogClient(self_);
}

// Leaves the old logger before joining the new one, so the client is registered with one at most;
// null just detaches it.
void TIcsLoggerClient::SetIcsLogger(TIcsLogger* value) {
    if (value == logger_) return;
    if (logger_) logger_->RemoveLogClient(self_);
    if (value) value->AddLogClient(self_);
    logger_ = value;
}

} // namespace lp
