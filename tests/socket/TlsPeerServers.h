// Real TLS peers for the socket tests: openssl s_server and nginx, each started by the test on a
// free loopback port in a temporary folder, watched through its output files and stopped by its
// process id. A missing program fails the test when CI=true and skips it otherwise.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lp::test {

// Skips (or, with CI=true, fails) the calling test when the program is missing.
#define LP_REQUIRE_PROGRAM(path)                                                                             \
    do {                                                                                                     \
        if (::access((path), X_OK) != 0) {                                                                   \
            const char* ci = std::getenv("CI");                                                              \
            if (ci && std::string(ci) == "true") FAIL() << "required peer program missing: " << (path);      \
            GTEST_SKIP() << "peer program missing: " << (path);                                              \
        }                                                                                                    \
    } while (0)

constexpr const char* OpensslProgram = "/usr/bin/openssl";
constexpr const char* NginxProgram = "/usr/sbin/nginx";

inline std::string SlurpFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A port the kernel just handed out on 127.0.0.1 (a peer that then fails to bind is retried).
inline int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool TcpAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A temporary folder removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/lp-tlssock-XXXXXX";
        if (::mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One peer process: stdin from /dev/null, stdout and stderr to files; stopped by its pid.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
               const std::string& cwd = {}) {
        Stop();
        outFile_ = outFile;
        errFile_ = errFile;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits (bounded) until text shows in the output file; false when the process ended first.
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Output().find(text) != std::string::npos) return true;
            if (!Running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool WaitForPort(int port, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (!Running()) return false;
            if (TcpAccepts(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string Output() const { return SlurpFile(outFile_); }
    std::string Errors() const { return SlurpFile(errFile_); }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string outFile_;
    std::string errFile_;
};

// openssl s_server on a free port with the given options; ready once it prints ACCEPT.
class SServer {
public:
    // cert/key: the server's; extra: further s_server options (versions, -www, -msg...).
    bool Start(const TempDir& dir, const std::string& name, const std::string& cert, const std::string& key,
               const std::vector<std::string>& extra) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLoopbackPort();
            std::vector<std::string> argv = {
                OpensslProgram, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                "-cert",        cert,       "-key",    key};
            argv.insert(argv.end(), extra.begin(), extra.end());
            if (!proc_.Start(argv, dir.File(name + ".out"), dir.File(name + ".err"))) return false;
            if (proc_.WaitForOutput("ACCEPT")) return true;
            proc_.Stop();
        }
        return false;
    }
    int Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    std::string Output() const { return proc_.Output(); }
    PeerProcess& Process() { return proc_; }

private:
    PeerProcess proc_;
    int port_ = 0;
};

// Counts the occurrences of text in s.
inline int CountOf(const std::string& s, const std::string& text) {
    int n = 0;
    for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
        ++n;
    return n;
}

// nginx with a plain HTTP port and a TLS port (TLS 1.2 and 1.3), serving files from
// <dir>/www and keeping each body posted to /upload as a file under <dir>/body.
class Nginx {
public:
    bool Start(const TempDir& dir, const std::string& chain, const std::string& key) {
        dir_ = dir.Path();
        std::filesystem::create_directories(dir_ + "/www");
        std::filesystem::create_directories(dir_ + "/body");
        std::filesystem::create_directories(dir_ + "/tmp");
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLoopbackPort();
            tlsPort_ = FreeLoopbackPort();
            if (tlsPort_ == port_) continue;
            {
                std::ofstream conf(dir_ + "/nginx.conf");
                conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n";
                // As root the worker must stay root to use the private temporary folder.
                if (::geteuid() == 0) conf << "user root;\n";
                conf << "worker_processes 1;\ndaemon off;\nmaster_process on;\n"
                     << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
                     << "events { worker_connections 64; }\n"
                     << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                     << "  client_body_temp_path " << dir_ << "/body;\n"
                     << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
                     << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
                     << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
                     << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
                     << "  server {\n"
                     << "    listen 127.0.0.1:" << port_ << ";\n"
                     << "    listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
                     << "    ssl_certificate " << chain << ";\n    ssl_certificate_key " << key << ";\n"
                     << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                     << "    root " << dir_ << "/www;\n"
                     << "    location = /upload {\n      client_max_body_size 1g;\n"
                     << "      client_body_in_file_only on;\n      echo_read_request_body;\n"
                     << "      echo \"stored\";\n    }\n"

                     << "  }\n}\n";
            }
            if (!proc_.Start(
                    {NginxProgram, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                    dir_ + "/nginx.out", dir_ + "/nginx.err"))
                return false;
            if (proc_.WaitForPort(port_) && proc_.WaitForPort(tlsPort_)) return true;
            proc_.Stop();
        }
        return false;
    }
    int Port() const { return port_; }
    int TlsPort() const { return tlsPort_; }
    std::string WwwFile(const std::string& name) const { return dir_ + "/www/" + name; }
    // The stored request bodies, oldest first.
    std::vector<std::string> StoredBodies() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/body", ec))
            if (e.is_regular_file()) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    std::string ErrorLog() const { return SlurpFile(dir_ + "/error.log"); }

private:
    PeerProcess proc_;
    std::string dir_;
    int port_ = 0;
    int tlsPort_ = 0;
};

} // namespace lp::test
