// Child processes of the tests: servers started as peers and stopped by their process id, and
// programs run to their end with their output collected.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lp::test {

// True when the environment says this runs on CI (CI=true): a missing peer fails there.
bool InCi();

// Skips the test when the program is missing, or fails it under CI.
#define LP_REQUIRE_PROGRAM(path)                                                                             \
    do {                                                                                                     \
        if (::access((path), X_OK) != 0) {                                                                   \
            if (::lp::test::InCi()) FAIL() << "test peer missing: " << (path);                               \
            GTEST_SKIP() << "test peer missing: " << (path);                                                 \
        }                                                                                                    \
    } while (0)

// Fails on CI, skips elsewhere, when a server program is missing.
#define LP_REQUIRE_PEER(installed, what)                                                                     \
    do {                                                                                                     \
        if (!(installed)) {                                                                                  \
            if (::lp::test::InCi()) FAIL() << what << " is not installed";                                   \
            GTEST_SKIP() << what << " is not installed";                                                     \
        }                                                                                                    \
    } while (0)

// One child process with its standard output and error in a file (or its standard output in a
// pipe that ReadLine reads); stopped by SIGTERM, then SIGKILL, by its process id.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with standard input from /dev/null, in the folder cwd when one is
    // given; false when it cannot start.
    bool Start(const std::vector<std::string>& argv, const std::string& outFile, bool pipeStdout = false,
               const std::string& cwd = {});
    // One line of the child's standard output (pipe only), waiting at most timeoutMs.
    std::string ReadLine(int timeoutMs);
    // True while the child has not exited.
    bool Alive();
    bool Running() { return Alive(); }
    // SIGTERM, up to graceTenths tenths of a second for the exit, then SIGKILL.
    void Stop(int graceTenths = 50);
    // Waits for the child's end; its exit code, or -1 when it did not exit normally.
    int Wait();
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
};

// Runs a program to its end; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& args, const std::string& outFile = "/dev/null");

struct ProcessResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Environment of this process without the named variables, plus the given NAME=value pairs.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop,
                                            const std::vector<std::string>& add = {});

// Runs a program to its end with the given environment and working folder and collects its exit
// status and output. Standard input comes from stdinPath (by default /dev/null, never a terminal).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd = {}, const std::string& stdinPath = "/dev/null");

// The path of one of the peer scripts kept with the tests (tests/socket/peers).
std::string PeerScript(const std::string& name);

} // namespace lp::test
