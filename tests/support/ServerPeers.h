// Real servers for the HTTP tests, each started by the test in a temporary folder on a free
// loopback port and stopped by its process id:
//   ApachePeer  apache2 with Basic and Digest (MD5) protected locations and a body echo
//   SquidPeer   squid as an HTTP proxy with Basic proxy authentication (basic_ncsa_auth)
//   PythonPeer  a python3 script of the test's own that prints "READY <port>" when listening
// A test program starts each once for all its tests (a shared fixture).
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/HttpPeers.h"
#include "support/Loopback.h"

namespace lp::test {

inline std::string Md5Hex(const std::string& data) {
    return DigestHex(data, EVP_md5());
}

// apache2 in the foreground: /basic (Basic, realm "basic-realm") and /digest (Digest MD5, realm
// "digest-realm") hold secret.txt; /basic/echo, /digest/echo and /open/echo answer a body with
// the same body and the headers X-Method, X-Body-Length and X-Remote-User.
class ApachePeer {
public:
    static constexpr const char* Binary = "/usr/sbin/apache2";
    static constexpr const char* Htpasswd = "/usr/bin/htpasswd";
    static bool Installed() { return ::access(Binary, X_OK) == 0 && ::access(Htpasswd, X_OK) == 0; }

    // http2: the port speaks HTTP/2 too (mod_http2), in clear text: with the preface at once
    // (prior knowledge) or by an Upgrade from HTTP/1.1.
    ApachePeer(const std::string& basicUser, const std::string& basicPass, const std::string& digestUser,
               const std::string& digestPass, bool http2 = false)
        : http2_(http2) {
        if (!Installed()) return;
        const std::string d = dir_.Path();
        for (const char* sub : {"/www/basic", "/www/digest", "/www/open", "/run"})
            std::filesystem::create_directories(d + sub);
        WriteTextFile(d + "/www/basic/secret.txt", "secret-basic\n");
        WriteTextFile(d + "/www/digest/secret.txt", "secret-digest\n");
        WriteTextFile(d + "/www/open/open.txt", "open\n");
        if (!RunProgram({Htpasswd, "-cb", d + "/htpasswd", basicUser, basicPass})) return;
        ::chmod((d + "/htpasswd").c_str(), 0644);
        WriteTextFile(d + "/htdigest", digestUser + ":digest-realm:" +
                                           Md5Hex(digestUser + ":digest-realm:" + digestPass) + "\n");
        WriteTextFile(d + "/echo.lua", "function handle(r)\n"
                                       "  r.content_type = \"application/octet-stream\"\n"
                                       "  local body = \"\"\n"
                                       "  if r.method == \"POST\" or r.method == \"PUT\" then\n"
                                       "    body = r:requestbody() or \"\"\n"
                                       "  end\n"
                                       "  r.headers_out[\"X-Method\"] = r.method\n"
                                       "  r.headers_out[\"X-Body-Length\"] = tostring(#body)\n"
                                       "  r.headers_out[\"X-Remote-User\"] = r.user or \"\"\n"
                                       "  r:write(body)\n"
                                       "  return apache2.OK\n"
                                       "end\n");
        for (int attempt = 0; attempt < 3 && !running_; ++attempt)
            Start();
    }
    ~ApachePeer() { child_.Stop(); }

    bool Running() const { return running_; }
    std::string Port() const { return std::to_string(port_); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + Port() + path; }
    // One line per request: client, user, request line, status, bytes.
    std::string AccessLog() const { return ReadFile(dir_.Path() + "/access.log"); }

private:
    void Start() {
        port_ = FreeLoopbackPort();
        const std::string d = dir_.Path();
        const std::string m = "/usr/lib/apache2/modules/";
        std::ostringstream c;
        c << "ServerRoot \"" << d << "\"\nServerName localhost\nListen 127.0.0.1:" << port_ << "\n"
          << "PidFile " << d << "/httpd.pid\nDefaultRuntimeDir " << d << "/run\nMutex file:" << d
          << "/run default\nErrorLog " << d << "/error.log\nLogLevel warn\n";
        for (const char* mod : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                                "auth_basic", "auth_digest", "mime", "lua"})
            c << "LoadModule " << mod << "_module " << m << "mod_" << mod << ".so\n";
        if (http2_)
            c << "LoadModule http2_module " << m << "mod_http2.so\nProtocols h2c http/1.1\nH2Direct on\n";
        if (::getuid() == 0) c << "User www-data\nGroup www-data\n";
        c << "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMinSpareThreads 1\nMaxSpareThreads 16\n"
             "MaxRequestWorkers 16\nKeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\n"
             "TypesConfig /dev/null\nAddType text/plain .txt\n"
             "LogFormat \"%h %u \\\"%r\\\" %>s %b\" short\nCustomLog "
          << d << "/access.log short\nDocumentRoot \"" << d
          << "/www\"\n<Directory />\n  Require all granted\n"
          << "</Directory>\n<Location /basic>\n  AuthType Basic\n  AuthName \"basic-realm\"\n"
             "  AuthBasicProvider file\n  AuthUserFile \""
          << d << "/htpasswd\"\n  Require valid-user\n</Location>\n"
          << "<Location /digest>\n  AuthType Digest\n  AuthName \"digest-realm\"\n  AuthDigestDomain "
             "/digest/\n"
             "  AuthDigestProvider file\n  AuthUserFile \""
          << d << "/htdigest\"\n  AuthDigestAlgorithm MD5\n  Require valid-user\n</Location>\n"
          << "LuaMapHandler \"^/(basic|digest|open)/echo$\" \"" << d << "/echo.lua\" handle\n";
        WriteTextFile(d + "/httpd.conf", c.str());
        if (!child_.Start({Binary, "-d", d, "-f", d + "/httpd.conf", "-DFOREGROUND"}, d + "/stdout.log"))
            return;
        running_ = WaitForPort(child_, port_);
        if (!running_) child_.Stop();
    }

    TempFolder dir_;
    ChildProcess child_;
    std::uint16_t port_ = 0;
    bool http2_ = false;
    bool running_ = false;
};

// dante as a SOCKS 4 and 5 proxy without authentication, on one port of 127.0.0.1 and ::1,
// to loopback destinations only; every connect is logged (Log()).
class DantePeer {
public:
    static constexpr const char* Binary = "/usr/sbin/danted";
    static bool Installed() { return ::access(Binary, X_OK) == 0; }

    DantePeer() {
        if (!Installed()) return;
        port_ = StartOnFreePort(child_, dir_.File("danted.out"), [&](int port) {
            dir_.Write("danted.conf", Config(port));
            return std::vector<std::string>{Binary, "-f", dir_.File("danted.conf"), "-p", dir_.File("danted.pid")};
        });
    }

    bool Running() const { return port_ > 0; }
    std::string Port() const { return std::to_string(port_); }
    std::string Log() const { return ReadFile(dir_.File("danted.log")); }

private:
    std::string Config(int port) const {
        const std::string p = std::to_string(port);
        return "logoutput: " + dir_.File("danted.log") + "\ninternal: 127.0.0.1 port = " + p +
               "\ninternal: ::1 port = " + p +
               "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
               "user.privileged: root\nuser.unprivileged: nobody\ntimeout.negotiate: 10\n"
               "client pass {\n  from: 127.0.0.0/8 to: 0/0\n  log: error\n}\n"
               "client pass {\n  from: ::1/128 to: 0/0\n  log: error\n}\n"
               "socks pass {\n  from: 0/0 to: 127.0.0.0/8\n  command: connect\n  log: connect disconnect error\n}\n"
               "socks block {\n  from: 0/0 to: 0/0\n  log: connect error\n}\n";
    }

    TempFolder dir_;
    ChildProcess child_;
    int port_ = -1;
};

// squid as a forward proxy (CONNECT to any port) that asks for Basic proxy credentials (realm
// "test-proxy"), or, made with an empty user name, lets every loopback client through.
class SquidPeer {
public:
    static constexpr const char* Binary = "/usr/sbin/squid";
    static constexpr const char* Helper = "/usr/lib/squid/basic_ncsa_auth";
    static bool Installed() {
        return ::access(Binary, X_OK) == 0 && ::access(Helper, X_OK) == 0 &&
               ::access(ApachePeer::Htpasswd, X_OK) == 0;
    }

    SquidPeer(const std::string& user, const std::string& pass) {
        if (!Installed()) return;
        const std::string d = dir_.Path();
        auth_ = !user.empty();
        if (auth_) {
            if (!RunProgram({ApachePeer::Htpasswd, "-cb", d + "/passwd", user, pass})) return;
            ::chmod((d + "/passwd").c_str(), 0644);
        }
        for (int attempt = 0; attempt < 3 && !running_; ++attempt)
            Start();
    }
    // squid exits at once on SIGTERM with a shutdown lifetime of 0.
    ~SquidPeer() { child_.Stop(); }

    bool Running() const { return running_; }
    std::string Port() const { return std::to_string(port_); }
    std::string AccessLog() const { return ReadFile(dir_.Path() + "/access.log"); }

private:
    void Start() {
        port_ = FreeLoopbackPort();
        const std::string d = dir_.Path();
        std::ostringstream c;
        c << "http_port 127.0.0.1:" << port_ << "\nvisible_hostname localhost\npid_filename " << d
          << "/squid.pid\ncache_log " << d << "/cache.log\naccess_log stdio:" << d
          << "/access.log\ncache_store_log none\ncoredump_dir " << d
          << "\nnetdb_filename none\npinger_enable off\nicp_port 0\nhtcp_port 0\ncache deny all\n"
             "cache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
             // Names come from /etc/hosts; no DNS query may leave the machine.
             "dns_nameservers 127.0.0.1\n"
          << (::getuid() == 0 ? "cache_effective_user proxy\n" : "");
        if (auth_)
            c << "auth_param basic program " << Helper << " " << d
              << "/passwd\nauth_param basic children 2 startup=1 idle=1\nauth_param basic realm test-proxy\n"
                 "auth_param basic credentialsttl 1 second\nacl authed proxy_auth REQUIRED\n"
                 "http_access allow authed\nhttp_access deny all\n";
        else
            c << "http_access allow localhost\nhttp_access deny all\n";
        WriteTextFile(d + "/squid.conf", c.str());
        if (::getuid() == 0) {
            // squid drops to "proxy", which must write its logs here.
            RunProgram({"/bin/chown", "-R", "proxy:proxy", d});
        }
        if (!child_.Start({Binary, "-N", "-f", d + "/squid.conf"}, d + "/stdout.log")) return;
        running_ = WaitForPort(child_, port_, 150);
        if (!running_) child_.Stop();
    }

    TempFolder dir_;
    ChildProcess child_;
    std::uint16_t port_ = 0;
    bool auth_ = false;
    bool running_ = false;
};

// A peer script kept as a file with the tests (PeerScript names its path).
struct PeerScriptFile {
    std::string path;
};

// A python3 script of the test's own, run by Debian's /usr/bin/python3 (which sees the Debian
// python packages); it binds port 0 and prints "READY <port>", then one line per step it
// takes, which Output() returns. The script is given as its text or as a file of the tests.
class PythonPeer {
public:
    static constexpr const char* Python = "/usr/bin/python3";

    // True when the interpreter can import every module named.
    static bool CanImport(const std::string& modules) {
        return ::access(Python, X_OK) == 0 && RunProgram({Python, "-c", "import " + modules});
    }

    PythonPeer(const std::string& script, const std::vector<std::string>& args) {
        WriteTextFile(dir_.File("peer.py"), script);
        Start(dir_.File("peer.py"), args);
    }
    PythonPeer(const PeerScriptFile& script, const std::vector<std::string>& args) { Start(script.path, args); }
    ~PythonPeer() { child_.Stop(); }

    bool Running() const { return !port_.empty(); }
    const std::string& Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
    std::string Output() const { return ReadFile(dir_.File("out.log")); }

private:
    void Start(const std::string& scriptPath, const std::vector<std::string>& args) {
        const std::string d = dir_.Path();
        std::vector<std::string> argv = {Python, "-u", scriptPath};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!child_.Start(argv, d + "/out.log")) return;
        for (int i = 0; i < 150 && port_.empty(); ++i) {
            const std::string out = Output();
            const std::size_t p = out.find("READY ");
            const std::size_t e = p == std::string::npos ? p : out.find('\n', p);
            if (e != std::string::npos) {
                port_ = out.substr(p + 6, e - p - 6);
                break;
            }
            if (!child_.Alive()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    TempFolder dir_;
    ChildProcess child_;
    std::string port_;
};

} // namespace lp::test
