// linkprobe-cli serve as the server tests run it: the program on port 0 with its ready lines
// and its log, raw bytes to it on a test socket, and the pattern its generated bodies carry.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessRunner.h"
#include "common/FileText.h"
#include "server/ServeBodies.h"
#include "support/Files.h"

namespace lp::test {

inline constexpr const char* ServeCli = LP_LINKPROBE_CLI_EXE;

// The body /bytes/N and /chunked/N send.
inline std::string PatternBody(std::size_t n) {
    const std::string& p = lp::ServePattern();
    std::string out;
    while (out.size() < n)
        out.append(p, 0, std::min<std::size_t>(64 * 1024, n - out.size()));
    return out;
}

inline constexpr const char* Curl = "/usr/bin/curl";

// curl with the arguments: the body and the header it wrote to files, the status, the HTTP
// version it spoke ("1.1", "2") and the exit code.
struct CurlResult {
    int exitCode = -1;
    std::string status;  // %{http_code}
    std::string version; // %{http_version}
    std::string body;
    std::string header;
    std::string err;
};

inline CurlResult RunCurl(const std::vector<std::string>& args) {
    TempFolder d;
    std::vector<std::string> argv = {Curl,         "-sS",
                                     "-o",         d.Path() + "/body",
                                     "-D",         d.Path() + "/header",
                                     "-w",         "%{http_code}\n%{http_version}",
                                     "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunProcess(argv, EnvironmentWithout({"http_proxy", "https_proxy", "HTTP_PROXY",
                                                                 "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}));
    CurlResult c;
    c.exitCode = r.exitCode;
    const std::size_t lf = r.out.find('\n');
    c.status = r.out.substr(0, lf);
    c.version = lf == std::string::npos ? std::string() : r.out.substr(lf + 1);
    c.err = r.err;
    c.body = ReadFile(d.Path() + "/body");
    c.header = ReadFile(d.Path() + "/header");
    return c;
}

// curl with the arguments, its body thrown away: for a download that is stopped (--max-time)
// while it goes on, which would otherwise fill a file and then the test's memory.
inline ProcessResult RunCurlToNowhere(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Curl, "-sS", "-o", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, EnvironmentWithout({"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                "ALL_PROXY", "all_proxy"}));
}

// One serve process: standard output on a pipe (the ready lines), standard error in a file.
class ServeProcess {
public:
    explicit ServeProcess(std::vector<std::string> args) {
        args.insert(args.begin(), {ServeCli, "serve"});
        errFile_ = dir_.Path() + "/serve.err";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(fds[1], 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ServeProcess() {
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // One line of standard output, waiting at most timeoutMs; empty at the end of the output.
    std::string ReadLine(int timeoutMs = 10000) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    // Reads the ready line(s): the URL, and with a made certificate the CA file.
    bool Ready(bool withCa) {
        const std::string first = ReadLine();
        const std::string prefix = "Listening on ";
        if (first.compare(0, prefix.size(), prefix) != 0) return false;
        url_ = first.substr(prefix.size());
        const std::size_t colon = url_.rfind(':');
        port_ = url_.substr(colon + 1, url_.size() - colon - 2);
        if (!withCa) return true;
        const std::string second = ReadLine();
        const std::string caPrefix = "CA certificate: ";
        if (second.compare(0, caPrefix.size(), caPrefix) != 0) return false;
        ca_ = second.substr(caPrefix.size());
        return true;
    }
    // Sends the signal and waits (bounded) for the exit; the exit code, -1 otherwise.
    int Stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        return WaitExit();
    }
    int WaitExit() {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    const std::string& Url() const { return url_; } // "http://127.0.0.1:PORT/"
    const std::string& Port() const { return port_; }
    const std::string& CaFile() const { return ca_; }
    pid_t Pid() const { return pid_; }
    std::string Log() const { return ReadFile(errFile_); }

private:
    TempFolder dir_;
    std::string errFile_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string url_, port_, ca_;
};

// Raw bytes to the server on a test socket; everything it answers until it closes (closed) or
// 10 s pass.
struct RawResult {
    std::string answer;
    bool closed = false;
};

inline RawResult RawExchange(const std::string& port, const std::string& request) {
    RawResult r;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    // The request goes out from a thread: the server may answer (and close) before it has
    // read all of an oversized request.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < request.size()) {
            const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.answer.append(buf, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return r;
}

// One connection to the server on a test socket, for exchanges where the next request depends
// on the answer (a challenge to answer, a 100 Continue to wait for).
class RawConnection {
public:
    explicit RawConnection(const std::string& port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Closes with a reset (linger 0) rather than a FIN.
    void Reset() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    void Send(const std::string& bytes) {
        std::size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    }
    // Exactly count bytes, or fewer when the server closes or 10 s pass.
    std::string Read(std::size_t count) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fd_ >= 0 && out.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // One response whose body has a Content-Length (header and body as received), or what came
    // before the server closed or 10 s passed.
    std::string ReadResponse() {
        std::string head;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            const std::string c = Read(1);
            if (c.empty()) return head;
            head += c;
        }
        const std::string name = "\r\nContent-Length: ";
        const std::size_t at = head.find(name);
        if (at == std::string::npos) return head;
        return head + Read(std::stoul(head.substr(at + name.size())));
    }

private:
    int fd_ = -1;
};

} // namespace lp::test
