// Real TLS peers for the socket tests: openssl s_server on a port of the system's choosing, and
// nginx on free loopback ports (started again on others when it loses one), each in a temporary
// folder, watched through its output file and stopped by its process id. A missing program fails
// the test when CI=true and skips it otherwise (LP_REQUIRE_PROGRAM).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/Text.h"

namespace lp::test {

constexpr const char* OpensslProgram = "/usr/bin/openssl";
constexpr const char* NginxProgram = "/usr/sbin/nginx";

// Waits (bounded) until text shows in the file; false when the process ended first.
inline bool WaitForFileText(ChildProcess& child, const std::string& file, const std::string& text,
                            int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(file).find(text) != std::string::npos) return true;
        if (!child.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The port s_server listens on, from its "ACCEPT 127.0.0.1:<port>" line; 0 before that line.
inline int SServerPort(const std::string& output) {
    const std::size_t at = output.find("ACCEPT ");
    const std::size_t colon = at == std::string::npos ? at : output.find(':', at);
    const std::size_t end = colon == std::string::npos ? colon : output.find('\n', colon);
    return end == std::string::npos ? 0 : std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

// openssl s_server with the given options on a port of the system's choosing (it binds port 0
// and names the port in its ACCEPT line); ready once that line has come.
class SServer {
public:
    // cert/key: the server's; extra: further s_server options (versions, -www, -msg...).
    bool Start(const TempDir& dir, const std::string& name, const std::string& cert, const std::string& key,
               const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {OpensslProgram, "s_server", "-accept", "127.0.0.1:0",
                                         "-cert",        cert,       "-key",    key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        out_ = dir.File(name + ".out");
        if (!proc_.Start(argv, out_)) return false;
        if (!WaitForFileText(proc_, out_, "ACCEPT ")) return false;
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            port_ = SServerPort(Output());
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return port_ != 0;
    }
    int Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // What it printed so far (stdout and stderr).
    std::string Output() const { return ReadFile(out_); }
    bool WaitForOutput(const std::string& text) { return WaitForFileText(proc_, out_, text); }

private:
    ChildProcess proc_;
    std::string out_;
    int port_ = 0;
};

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
                    dir_ + "/nginx.out"))
                return false;
            if (WaitForPorts()) return true;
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
    std::string ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

private:
    bool WaitForPorts() {
        for (int i = 0; i < 100; ++i) {
            if (!proc_.Running()) return false;
            if (LoopbackPortAnswers(port_) && LoopbackPortAnswers(tlsPort_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    ChildProcess proc_;
    std::string dir_;
    int port_ = 0;
    int tlsPort_ = 0;
};

} // namespace lp::test
