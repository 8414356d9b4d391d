#include "dispatch/IcsLogger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace lp;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using LO = TLogOption;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// A component that logs, wired the way the socket, TLS and HTTP components are.
class LoggingComponent : public TComponent {
public:
    using TComponent::TComponent;
    TIcsLoggerClient log{this};

protected:
    void Notification(TComponent* component, TOperation operation) override {
        log.Notification(component, operation);
        TComponent::Notification(component, operation);
    }
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lp_logger_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Sends standard error (the debugger-output channel) to a file while it lives.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved_, 2);
        ::close(saved_);
    }
    std::string Text() const {
        std::fflush(stderr);
        return ReadFile(path_);
    }

private:
    std::string path_;
    int saved_;
};

int MsOfDayNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    return ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + static_cast<int>(ts.tv_nsec / 1000000);
}

// Milliseconds of the day from a leading "hh:nn:ss:zzz", or -1 when the text does not start so.
int ParseStamp(const std::string& s) {
    static const char shape[] = "dd:dd:dd:ddd";
    if (s.size() < 12) return -1;
    for (int i = 0; i < 12; ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != ':') return -1;
    int h = std::stoi(s.substr(0, 2)), n = std::stoi(s.substr(3, 2)), sec = std::stoi(s.substr(6, 2));
    if (h > 23 || n > 59 || sec > 59) return -1;
    return ((h * 60 + n) * 60 + sec) * 1000 + std::stoi(s.substr(9, 3));
}

} // namespace

TEST(LoggerTimeStamp, FormatElements) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 9;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    struct Row {
        const char* format;
        int ms;
        const char* expected;
    };
    const Row rows[] = {
        {"hh:nn:ss:zzz", 45, "14:03:07:045"},
        {"hh:nn:ss:zzz", 999, "14:03:07:999"},
        {"yyyy-mm-dd hh:nn", 0, "2024-03-09 14:03"},
        {"HH.NN.SS", 0, "14.03.07"},   // letters in either case
        {"[h] x hhh", 0, "[h] x 14h"}, // what is no element stays as it is
        {"", 0, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FormatTimeStamp(r.format, tm, r.ms), r.expected) << r.format;

    std::tm midnight{};
    midnight.tm_mday = 1;
    EXPECT_EQ(FormatTimeStamp("hh:nn:ss:zzz", midnight, 0), "00:00:00:000");
}

TEST_F(LoggerTest, Defaults) {
    TIcsLogger logger;
    EXPECT_EQ(logger.LogOptions().Bits(), 0);
    EXPECT_EQ(logger.LogFileName(), "");
    EXPECT_EQ(logger.LogFileOption(), TLogFileOption::lfoAppend);
    EXPECT_EQ(logger.TimeStampFormatString(), "hh:nn:ss:zzz");
    EXPECT_EQ(logger.TimeStampSeparator(), " ");
    EXPECT_FALSE(logger.OnIcsLogEvent());
    EXPECT_FALSE(logger.LogFileOpen());
    TLogOptions usual{LO::loDestFile, LO::loAddStamp, LO::loWsockErr,    LO::loWsockInfo,
                      LO::loSslErr,   LO::loSslInfo,  LO::loProtSpecErr, LO::loProtSpecInfo};
    EXPECT_EQ(usual.Bits(), 3514);
}

TEST_F(LoggerTest, LineFormat) {
    struct Row {
        bool stamp;
        std::string separator;
        std::string msg;
    };
    const Row rows[] = {
        {false, " ", "hello"}, {false, " ", "two\r\nlines"}, // written as it is, one CR LF added
        {false, " ", ""},      {true, " ", "hello"},         {true, " ", "two\r\nlines"},
        {true, " | ", "sep"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE("row " + std::to_string(n));
        std::string path = Path("line" + std::to_string(n++) + ".log");
        TIcsLogger logger;
        TLogOptions opts{LO::loDestFile};
        if (r.stamp) opts += LO::loAddStamp;
        logger.SetLogOptions(opts);
        logger.SetLogFileName(path);
        logger.SetTimeStampSeparator(r.separator);
        int before = MsOfDayNow();
        logger.WriteLog(nullptr, LO::loWsockInfo, r.msg);
        int after = MsOfDayNow();
        std::string line = ReadFile(path);
        if (!r.stamp) {
            EXPECT_EQ(line, r.msg + "\r\n");
            continue;
        }
        int stamp = ParseStamp(line);
        ASSERT_GE(stamp, 0) << line;
        EXPECT_EQ(line.substr(12), r.separator + r.msg + "\r\n");
        if (after >= before) { // the local time of the write, unless midnight fell in between
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
        }
    }
}

TEST_F(LoggerTest, DestinationsDecideAndCategoriesDoNot) {
    std::string path = Path("none.log");
    TIcsLogger logger;
    int events = 0;
    logger.SetOnIcsLogEvent([&](TComponent*, LO, const std::string&) { ++events; });
    logger.SetLogFileName(path);
    // Categories and the stamp switch but no destination: nothing happens, no file appears.
    logger.SetLogOptions({LO::loAddStamp, LO::loWsockInfo, LO::loSslErr, LO::loProtSpecDump});
    logger.WriteLog(nullptr, LO::loWsockInfo, "dropped");
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(logger.LogFileOpen());
    EXPECT_FALSE(fs::exists(path));

    // A destination without any category: every message is written, whatever its option.
    logger.SetLogOptions({LO::loDestEvent, LO::loDestFile});
    logger.WriteLog(nullptr, LO::loProtSpecDump, "kept");
    EXPECT_EQ(events, 1);
    EXPECT_EQ(ReadFile(path), "kept\r\n");
}

TEST_F(LoggerTest, EmptyFileNameRaisesAndReleasesTheLock) {
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestFile});
    try {
        logger.WriteLog(nullptr, LO::loWsockErr, "x");
        FAIL() << "no exception";
    } catch (const ELoggerException& e) {
        EXPECT_STREQ(e.what(), "File name empty");
    }
    try {
        logger.OpenLogFile();
        FAIL() << "no exception";
    } catch (const ELoggerException& e) {
        EXPECT_STREQ(e.what(), "File name empty");
    }
    EXPECT_FALSE(logger.LogFileOpen());

    // Another thread gets the lock, so neither failure left it held.
    std::string path = Path("later.log");
    auto other = std::async(std::launch::async, [&] {
        logger.SetLogFileName(path);
        logger.WriteLog(nullptr, LO::loWsockErr, "later");
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    other.get();
    EXPECT_EQ(ReadFile(path), "later\r\n");
}

TEST_F(LoggerTest, OverwriteTruncatesAtEachOpening) {
    std::string path = Path("over.log");
    WriteFile(path, "old\r\n");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestFile});
    logger.SetLogFileName(path);
    logger.SetLogFileOption(TLogFileOption::lfoOverwrite);
    logger.OpenLogFile();
    EXPECT_EQ(ReadFile(path), "");
    logger.WriteLog(nullptr, LO::loWsockInfo, "one");
    logger.WriteLog(nullptr, LO::loWsockInfo, "two");
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
    logger.OpenLogFile();
    EXPECT_EQ(ReadFile(path), "");
    logger.WriteLog(nullptr, LO::loWsockInfo, "three");
    EXPECT_EQ(ReadFile(path), "three\r\n");

    // A changed option waits for the next opening.
    logger.SetLogFileOption(TLogFileOption::lfoAppend);
    logger.OpenLogFile();
    logger.WriteLog(nullptr, LO::loWsockInfo, "four");
    EXPECT_EQ(ReadFile(path), "three\r\nfour\r\n");
    logger.SetLogFileOption(TLogFileOption::lfoOverwrite);
    logger.WriteLog(nullptr, LO::loWsockInfo, "five");
    EXPECT_EQ(ReadFile(path), "three\r\nfour\r\nfive\r\n");
}

TEST_F(LoggerTest, AppendContinuesTheFileOfAnEarlierRun) {
    std::string path = Path("append.log");
    for (const char* msg : {"first run", "second run", "third run"}) {
        TIcsLogger logger; // a new logger each time, as a restarted program makes
        logger.SetLogOptions({LO::loDestFile});
        logger.SetLogFileName(path);
        if (std::string(msg) == "third run") logger.OpenLogFile(); // opening never truncates
        logger.WriteLog(nullptr, LO::loWsockInfo, msg);
    }
    EXPECT_EQ(ReadFile(path), "first run\r\nsecond run\r\nthird run\r\n");
}

TEST_F(LoggerTest, RenamingClosesTheFileAndTheNextLineGoesToTheNewName) {
    std::string a = Path("a.log"), b = Path("b.log");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestFile});
    logger.SetLogFileName(a);
    logger.WriteLog(nullptr, LO::loWsockInfo, "to a");
    ASSERT_TRUE(logger.LogFileOpen());

    logger.SetLogFileName(a); // the same name: stays open
    EXPECT_TRUE(logger.LogFileOpen());
    logger.WriteLog(nullptr, LO::loWsockInfo, "still a");

    logger.SetLogFileName(b);
    EXPECT_FALSE(logger.LogFileOpen());
    EXPECT_FALSE(fs::exists(b)); // opened only by the next line
    logger.WriteLog(nullptr, LO::loWsockInfo, "to b");
    EXPECT_EQ(ReadFile(a), "to a\r\nstill a\r\n");
    EXPECT_EQ(ReadFile(b), "to b\r\n");

    // The old file was really let go: another logger may write it now.
    TIcsLogger other;
    other.SetLogOptions({LO::loDestFile});
    other.SetLogFileName(a);
    EXPECT_NO_THROW(other.WriteLog(nullptr, LO::loWsockInfo, "other"));
    EXPECT_EQ(ReadFile(a), "to a\r\nstill a\r\nother\r\n");

    // Names differ by case on this file system.
    logger.SetLogFileName(Path("B.log"));
    EXPECT_FALSE(logger.LogFileOpen());
}

TEST_F(LoggerTest, SecondLoggerOfTheSameFileReportsTheFileSystemError) {
    std::string path = Path("shared.log");
    TIcsLogger first, second;
    for (TIcsLogger* l : {&first, &second}) {
        l->SetLogOptions({LO::loDestFile});
        l->SetLogFileName(path);
    }
    first.WriteLog(nullptr, LO::loWsockInfo, "first");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                second.OpenLogFile();
            else
                second.WriteLog(nullptr, LO::loWsockInfo, "lost");
            FAIL() << "no exception";
        } catch (const ELoggerException& e) {
            EXPECT_THAT(e.what(), HasSubstr("Cannot open file \"" + path + "\""));
            EXPECT_THAT(e.what(), HasSubstr("in use"));
        }
        EXPECT_FALSE(second.LogFileOpen());
    }
    first.WriteLog(nullptr, LO::loWsockInfo, "first again");
    EXPECT_EQ(ReadFile(path), "first\r\nfirst again\r\n");

    // Once the first lets go, the second's next write opens the file.
    first.CloseLogFile();
    second.WriteLog(nullptr, LO::loWsockInfo, "second");
    EXPECT_EQ(ReadFile(path), "first\r\nfirst again\r\nsecond\r\n");
}

TEST_F(LoggerTest, DestinationsInOrderEventDebugFile) {
    StderrToFile debug(Path("stderr.txt"));
    std::string path = Path("missing/order.log");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestEvent, LO::loDestOutDebug, LO::loDestFile});
    logger.SetLogFileName(path);
    std::vector<std::string> seen;
    TComponent sender;
    logger.SetOnIcsLogEvent([&](TComponent* s, LO opt, const std::string& msg) {
        EXPECT_EQ(s, &sender);
        EXPECT_EQ(opt, LO::loSslInfo);
        // Neither of the other destinations has had the message yet.
        seen.push_back(msg + "|debug:" + debug.Text() + "|file:" + (fs::exists(path) ? ReadFile(path) : "-"));
    });

    // The file cannot be created: the event and the debugger output were served before.
    try {
        logger.WriteLog(&sender, LO::loSslInfo, "first");
        FAIL() << "no exception";
    } catch (const ELoggerException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path + "\". No such file or directory");
    }
    EXPECT_FALSE(logger.LogFileOpen());
    EXPECT_EQ(debug.Text(), "first\n");

    // The next write tries again and succeeds once the folder exists.
    fs::create_directory(dir_ / "missing");
    logger.WriteLog(&sender, LO::loSslInfo, "second");
    EXPECT_EQ(debug.Text(), "first\nsecond\n");
    EXPECT_EQ(ReadFile(path), "second\r\n");
    EXPECT_THAT(seen, ::testing::ElementsAre("first|debug:|file:-", "second|debug:first\n|file:-"));
}

TEST_F(LoggerTest, EventHandlerMayLogItself) {
    std::string path = Path("reentrant.log");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestEvent, LO::loDestFile});
    logger.SetLogFileName(path);
    std::vector<std::string> events;
    logger.SetOnIcsLogEvent([&](TComponent* s, LO, const std::string& msg) {
        events.push_back(msg);
        if (msg == "outer") logger.WriteLog(s, LO::loProtSpecInfo, "inner");
    });
    logger.WriteLog(nullptr, LO::loProtSpecInfo, "outer");
    EXPECT_THAT(events, ::testing::ElementsAre("outer", "inner"));
    // The inner message finished all its destinations before the outer one reached the file.
    EXPECT_EQ(ReadFile(path), "inner\r\nouter\r\n");
}

TEST_F(LoggerTest, ClientContract) {
    auto* logger = new TIcsLogger;
    std::vector<std::pair<TComponent*, std::string>> lines;
    logger->SetLogOptions({LO::loDestEvent, LO::loWsockInfo});
    logger->SetOnIcsLogEvent([&](TComponent* s, LO, const std::string& msg) { lines.emplace_back(s, msg); });

    LoggingComponent client;
    EXPECT_FALSE(client.log.CheckLogOptions(LO::loWsockInfo));
    EXPECT_NO_THROW(client.log.DebugLog(LO::loWsockInfo, "no logger yet"));
    client.log.SetIcsLogger(logger);
    client.log.SetIcsLogger(logger); // unchanged: nothing happens
    EXPECT_TRUE(client.log.CheckLogOptions(LO::loWsockInfo));
    EXPECT_FALSE(client.log.CheckLogOptions(LO::loWsockDump));
    client.log.DebugLog(LO::loWsockInfo, "hello");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, &client);
    EXPECT_EQ(lines[0].second, "hello");

    // Options changed later are seen at once by the client's check.
    logger->SetLogOptions({LO::loDestEvent, LO::loWsockDump});
    EXPECT_FALSE(client.log.CheckLogOptions(LO::loWsockInfo));
    EXPECT_TRUE(client.log.CheckLogOptions(LO::loWsockDump));

    // The logger goes first: the client forgets it and logs into nothing.
    delete logger;
    EXPECT_EQ(client.log.IcsLogger(), nullptr);
    EXPECT_FALSE(client.log.CheckLogOptions(LO::loWsockDump));
    EXPECT_NO_THROW(client.log.DebugLog(LO::loWsockDump, "after"));
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LoggerTest, ClientSwitchesLoggersAndGoesFirst) {
    auto* first = new TIcsLogger;
    TIcsLogger second;
    int secondLines = 0;
    second.SetLogOptions({LO::loDestEvent});
    second.SetOnIcsLogEvent([&](TComponent*, LO, const std::string&) { ++secondLines; });
    {
        LoggingComponent client;
        client.log.SetIcsLogger(first);
        client.log.SetIcsLogger(&second);
        delete first; // no longer linked: the client keeps the second
        EXPECT_EQ(client.log.IcsLogger(), &second);
        client.log.DebugLog(LO::loWsockInfo, "x");
        EXPECT_EQ(secondLines, 1);

        // A client that the logger owns is freed by it while it still can unregister.
        auto* owned = new LoggingComponent(&second);
        owned->log.SetIcsLogger(&second);
    }
    // The client went first; the logger has no dangling link to it (the sanitizer build checks).
    second.WriteLog(nullptr, LO::loWsockInfo, "y");
    EXPECT_EQ(secondLines, 2);
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
    constexpr int kThreads = 4, kLines = 2000;
    std::string path = Path("threads.log");
    WriteFile(path, "a second opening would cut this and lines after it\r\n");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestFile, LO::loAddStamp, LO::loWsockInfo});
    logger.SetLogFileName(path);
    logger.SetLogFileOption(TLogFileOption::lfoOverwrite);
    std::vector<std::unique_ptr<LoggingComponent>> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.push_back(std::make_unique<LoggingComponent>());
        clients.back()->log.SetIcsLogger(&logger);
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string fill(150, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                if (clients[t]->log.CheckLogOptions(LO::loWsockInfo))
                    clients[t]->log.DebugLog(LO::loWsockInfo,
                                             "T" + std::to_string(t) + " " + std::to_string(i) + " " + fill);
        });
    }
    for (auto& th : threads)
        th.join();
    logger.CloseLogFile();

    const std::string text = ReadFile(path);
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0;
    int lines = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        // "hh:nn:ss:zzz T<thread> <number> <150 letters of the thread>"
        ASSERT_GE(ParseStamp(line), 0) << "broken line " << lines << ": " << line;
        ASSERT_TRUE(line.size() > 15 && line.compare(12, 2, " T") == 0 && line[15] == ' ') << line;
        int t = line[14] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        std::size_t sp = line.find(' ', 16);
        ASSERT_NE(sp, std::string::npos) << line;
        EXPECT_EQ(line.substr(16, sp - 16), std::to_string(next[t])) << "thread " << t;
        ++next[t];
        EXPECT_EQ(line.substr(sp + 1), std::string(150, static_cast<char>('a' + t))) << line;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines);
}

// A batching logger keeps every line, whole and in order, and writes them when it is told
// to, when the file closes, when the file changes and when the logger goes.
TEST_F(LoggerTest, BatchedLinesKeepTextAndOrder) {
    struct Row {
        const char* name;
        std::function<void(TIcsLogger&)> flush; // what writes the gathered lines out
    };
    const Row rows[] = {
        {"FlushLog", [](TIcsLogger& l) { l.FlushLog(); }},
        {"CloseLogFile", [](TIcsLogger& l) { l.CloseLogFile(); }},
        {"OpenLogFile again", [](TIcsLogger& l) { l.OpenLogFile(); }},
        {"another file name", [&](TIcsLogger& l) { l.SetLogFileName(Path("other.log")); }},
        {"batching off", [](TIcsLogger& l) { l.SetWriteBatched(false); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = Path("batch.log");
        fs::remove(path);
        TIcsLogger logger;
        logger.SetLogOptions({LO::loDestFile, LO::loAddStamp});
        logger.SetLogFileName(path);
        logger.SetWriteBatched(true);
        std::string expected;
        // Lines of every length up to past the batch size, with text that must stay as it is.
        for (int i = 0; i < 300; ++i) {
            std::string msg = std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7), 'x');
            if (i % 50 == 0) msg += "\r\nsecond line of " + std::to_string(i);
            logger.WriteLog(nullptr, LO::loSslInfo, msg);
            expected += msg + "\r\n";
        }
        logger.WriteLog(nullptr, LO::loSslInfo, std::string(TIcsLogger::BatchBytes * 2, 'L'));
        expected += std::string(TIcsLogger::BatchBytes * 2, 'L') + "\r\n";
        logger.WriteLog(nullptr, LO::loSslInfo, "last");
        expected += "last\r\n";
        r.flush(logger);

        // Every line: stamp, separator, the message as it was given.
        const std::string text = ReadFile(path);
        std::string got;
        std::size_t pos = 0;
        while (pos < text.size()) {
            ASSERT_GE(ParseStamp(text.substr(pos)), 0) << "at " << pos;
            ASSERT_EQ(text[pos + 12], ' ');
            // The message runs to the next "\r\n" followed by a stamp, or to the end.
            std::size_t end = pos + 13;
            for (;;) {
                end = text.find("\r\n", end);
                ASSERT_NE(end, std::string::npos);
                if (end + 2 == text.size() || ParseStamp(text.substr(end + 2, 12)) >= 0) break;
                end += 2;
            }
            got += text.substr(pos + 13, end + 2 - (pos + 13));
            pos = end + 2;
        }
        EXPECT_TRUE(got == expected) << "the lines differ from what was logged";
    }
}

// A line logged by a batching logger that then sits idle reaches the file without any
// further call: the logger's own timer writes it.
TEST_F(LoggerTest, BatchedLineReachesTheFileWhileIdle) {
    std::string path = Path("idle.log");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestFile});
    logger.SetLogFileName(path);
    logger.SetWriteBatched(true);
    for (const char* msg : {"first", "second"}) { // the second after the timer ran once
        logger.WriteLog(nullptr, LO::loWsockInfo, msg);
        const auto start = std::chrono::steady_clock::now();
        while (ReadFile(path).find(msg) == std::string::npos &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(ReadFile(path).find(msg), std::string::npos) << msg;
        // Twice the flush delay and some: a generous bound for a loaded machine.
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << msg;
    }
    EXPECT_EQ(ReadFile(path), "first\r\nsecond\r\n");
}

// Lines of several threads through a batching logger: all there, whole, each thread's in
// its order; the event destination still sees every line at once.
TEST_F(LoggerTest, BatchedThreadsWriteWholeLines) {
    constexpr int kThreads = 4, kLines = 3000;
    std::string path = Path("bthreads.log");
    TIcsLogger logger;
    logger.SetLogOptions({LO::loDestFile, LO::loDestEvent});
    logger.SetLogFileName(path);
    logger.SetWriteBatched(true);
    std::atomic<int> events{0};
    logger.SetOnIcsLogEvent([&](TComponent*, LO, const std::string&) { ++events; });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                TLogLine line;
                line << 'T' << t << ' ' << i << ' ' << std::string_view("payload");
                logger.WriteLog(nullptr, LO::loWsockInfo, line.Str());
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(events, kThreads * kLines);
    logger.CloseLogFile();
    std::istringstream in(ReadFile(path));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.size() > 2 && line.back() == '\r' && line[0] == 'T') << line;
        int t = line[1] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "T" + std::to_string(t) + " " + std::to_string(next[t]++) + " payload\r");
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// The logger goes with lines still gathered: they are written first.
TEST_F(LoggerTest, BatchedLinesWrittenWhenTheLoggerGoes) {
    std::string path = Path("gone.log");
    {
        TIcsLogger logger;
        logger.SetLogOptions({LO::loDestFile});
        logger.SetLogFileName(path);
        logger.SetWriteBatched(true);
        logger.WriteLog(nullptr, LO::loWsockInfo, "kept");
    }
    EXPECT_EQ(ReadFile(path), "kept\r\n");
}

TEST(LogLine, Pieces) {
    struct Row {
        std::function<void(TLogLine&)> build;
        const char* expected;
    };
    const Row rows[] = {
        {[](TLogLine& l) { l << "a" << std::string("b") << std::string_view("c") << 'd'; }, "abcd"},
        {[](TLogLine& l) { l << 0 << ' ' << -12 << ' ' << 4294967295u << ' ' << -9223372036854775807LL; },
         "0 -12 4294967295 -9223372036854775807"},
        {[](TLogLine& l) { l.Hex(0).Hex(0xABCDEF, 8) << ' '; l.Hex(0xFFFFFFFFFFFFFFFFull); },
         "000ABCDEF FFFFFFFFFFFFFFFF"},
        {[](TLogLine& l) { l.Hex(0x1F, 1); }, "1F"},
    };
    for (const Row& r : rows) {
        TLogLine line;
        r.build(line);
        EXPECT_EQ(line.Str(), r.expected);
    }
    // A line built while another is open keeps its own text.
    TLogLine outer;
    outer << "outer";
    {
        TLogLine inner;
        inner << "inner";
        EXPECT_EQ(inner.Str(), "inner");
    }
    outer << " still";
    EXPECT_EQ(outer.Str(), "outer still");
}
