/*
 * Starts child processes with posix_spawn and gathers their output, in two ways. ChildProcess
 * holds a long-lived child: Start records its pid and, if asked, the read end of a stdout pipe,
 * which ReadLine then consumes until Stop or Wait reaps the child. RunProcess does the whole cycle
 * in one call, draining stdout and stderr through two pipes before it collects the exit status. A
 * pid is forgotten as soon as its child is reaped, since the system may give the number to another
 * process.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace lp::test {

bool InCi() {
    // Only the exact value "true" counts; CI=1 is treated as not on CI.
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

namespace {

// The pointers borrow the strings' storage, so args must outlive the returned vector. The closing
// null is the end mark that exec expects.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outFile, bool pipeStdout,
                         const std::string& cwd) {
    // One object owns at most one child, so an earlier one is ended first.
    Stop();
    if (argv.empty()) return false;
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 does not inherit the flag.
    if (pipeStdout && ::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order: descriptor 2 is already open on outFile here, so copying it to 1
    // makes both streams share one file offset and not overwrite each other.
    if (pipeStdout)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
    // Comes after the open of outFile, so a relative outFile is resolved in the parent's folder,
    // not in cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args = ArgvOf(argv);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, ReadLine would never see the end of the output.
    if (pipeStdout) ::close(fds[1]);
    if (rc != 0) {
        if (pipeStdout) ::close(fds[0]);
        return false;
    }
    pid_ = pid;
    readFd_ = pipeStdout ? fds[0] : -1;
    return true;
}

std::string ChildProcess::ReadLine(int timeoutMs) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readFd_ >= 0 && std::chrono::steady_clock::now() < end) {
        pollfd p{readFd_, POLLIN, 0};
        // Waits in slices of 50 ms, so the deadline is overrun by about one slice at most.
        if (::poll(&p, 1, 50) != 1) continue;
        char c;
        // Reads byte by byte so that nothing after the newline is taken from the next call. At the
        // end of output or on timeout, the part read so far is returned.
        if (::read(readFd_, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

bool ChildProcess::Alive() {
    if (pid_ <= 0) return false;
    // This reaps an exited child and drops its status, so a later Wait returns -1.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::Stop(int graceTenths) {
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Ten polls of 10 ms per tenth: the default 50 gives 500 polls, about 5 seconds.
    for (int i = 0; i < graceTenths * 10; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PeerScript(const std::string& name) {
    return std::string(LP_TESTS_DIR) + "/socket/peers/" + name;
}

bool RunProgram(const std::vector<std::string>& args, const std::string& outFile) {
    ChildProcess p;
    return p.Start(args, outFile) && p.Wait() == 0;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop,
                                            const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Without '=', find gives npos and the whole entry is the name. Names are compared whole,
        // so dropping PATH keeps PATHEXT.
        std::string name = entry.substr(0, entry.find('='));
        bool skip = false;
        for (const std::string& d : drop)
            skip = skip || d == name;
        if (!skip) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, const std::string& stdinPath) {
    ProcessResult r;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args = ArgvOf(argv);
    std::vector<char*> envp = ArgvOf(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc == 0) {
        // Both pipes are polled together: if one were read to its end first, a child blocked on
        // the other, full pipe would never finish.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    // poll ignores negative descriptors, so a finished stream drops out while the
                    // other goes on.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
}

} // namespace lp::test
