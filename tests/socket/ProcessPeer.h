// Real servers as test peers: started as child processes on free loopback ports inside a
// temporary folder, stopped by their process id. A missing server binary skips the test,
// except under CI=true, where it fails.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackPort.h"

namespace lp::test {

// Whether the server binary exists; otherwise the test is skipped, or fails under CI. (The HTTP
// peers' LP_REQUIRE_PEER takes a condition and a name; both can meet in one file.)
#define LP_REQUIRE_PROGRAM(path)                                                                             \
    do {                                                                                                     \
        if (::access((path), X_OK) != 0) {                                                                   \
            const char* ci = std::getenv("CI");                                                              \
            if (ci && std::string(ci) == "true") FAIL() << "test peer missing: " << (path);                  \
            GTEST_SKIP() << "test peer missing: " << (path);                                                 \
        }                                                                                                    \
    } while (0)

// A temporary folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/lp-socket-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }

private:
    std::string path_;
};

// One child process; its stdout goes to a file (or a pipe the test reads). Named apart from the
// HTTP peers' ChildProcess, which lives in the same test programs.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts argv[0] with stdout and stderr into outFile; with pipeStdout, stdout goes to a
    // pipe read by ReadLine instead.
    bool Start(const std::vector<std::string>& argv, const std::string& outFile, bool pipeStdout = false) {
        Stop();
        int fds[2] = {-1, -1};
        if (pipeStdout && ::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(pipeStdout ? fds[1] : out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (pipeStdout) {
            ::close(fds[1]);
            readFd_ = fds[0];
        }
        return true;
    }
    // One line of the child's stdout (pipe only), waiting at most timeoutMs.
    std::string ReadLine(int timeoutMs) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{readFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            char c;
            if (::read(readFd_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // SIGTERM, up to 5 s for the exit, then SIGKILL.
    void Stop() {
        if (readFd_ >= 0) ::close(readFd_);
        readFd_ = -1;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
};

// Starts a server that takes its port from the command line: picks a free port, starts,
// waits until the port answers; a lost port race (the child exits) is retried.
template <typename MakeArgv>
inline int StartOnFreePort(PeerProcess& child, const std::string& outFile, MakeArgv makeArgv) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = FreeLoopbackPort();
        if (!child.Start(makeArgv(port), outFile)) return -1;
        for (int i = 0; i < 100; ++i) {
            if (!child.Running()) break;
            if (LoopbackPortAnswers(port)) return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        child.Stop();
    }
    return -1;
}

// The folder of the socket tests' own files (peer scripts).
inline std::string SocketTestDir() {
#ifdef LP_TESTS_DIR
    return std::string(LP_TESTS_DIR) + "/socket";
#else
    return std::filesystem::path(__FILE__).parent_path().string();
#endif
}

} // namespace lp::test
