#include "app/CliRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/x509.h>

#include "app/AppStartup.h"
#include "app/RunnerSettings.h"
#include "http/SslHttpCli.h"

namespace lp {

namespace {

void PrintErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool ParseSeconds(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 9) return false;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    value = v;
    return true;
}

std::string IssuerOneLine(const TX509Base& cert) {
    if (!cert.X509Handle()) return "";
    char buf[512];
    X509_NAME_oneline(X509_get_issuer_name(cert.X509Handle()), buf, sizeof buf);
    return buf;
}

} // namespace

bool TlsVersionMethod(const std::string& text, TSslVersionMethod* method) {
    static const std::pair<const char*, TSslVersionMethod> table[] = {
        {"default", TSslVersionMethod::sslBestVer}, {"1", TSslVersionMethod::sslTLS_V1},
        {"1.1", TSslVersionMethod::sslTLS_V1_1},    {"1.2", TSslVersionMethod::sslTLS_V1_2},
        {"1.3", TSslVersionMethod::sslTLS_V1_3},
    };
    for (const auto& [name, m] : table)
        if (text == name) {
            if (method) *method = m;
            return true;
        }
    return false;
}

bool NoVersionOption(const std::string& arg, TSslOption* option) {
    static const std::pair<const char*, TSslOption> table[] = {
        {"--no-sslv2", TSslOption::sslOpt_NO_SSLv2},    {"--no-sslv3", TSslOption::sslOpt_NO_SSLv3},
        {"--no-tls1", TSslOption::sslOpt_NO_TLSv1},     {"--no-tls1_1", TSslOption::sslOpt_NO_TLSv1_1},
        {"--no-tls1_2", TSslOption::sslOpt_NO_TLSv1_2}, {"--no-tls1_3", TSslOption::sslOpt_NO_TLSv1_3},
    };
    for (const auto& [name, opt] : table)
        if (arg == name) {
            if (option) *option = opt;
            return true;
        }
    return false;
}

std::string CliUsage() {
    return "Usage: linkprobe-cli get URL [options]\n"
           "       linkprobe-cli post URL [--data TEXT | --data-file FILE] [options]\n"
           "\n"
           "Runs one HTTP request with the settings of the LinkProbe window and writes the\n"
           "response body to standard output.\n"
           "\n"
           "Options:\n"
           "  --data TEXT          the POST body\n"
           "  --data-file FILE     the POST body, read from FILE\n"
           "  -o FILE              write the body to FILE instead of standard output\n"
           "  -i                   write the response header before the body\n"
           "  --head               send a HEAD request instead of the GET (get only)\n"
           "  --compressed         ask for gzip, deflate or br and write the body decoded\n"
           "  --user USER:PASS     Basic credentials, sent with the request\n"
           "  --timeout SECONDS    seconds of silence allowed (default 180)\n"
           "  --content-type TYPE  content type of the POST body (default application/json)\n"
           "  --log FILE           protocol log, appended (default IcsLog.log)\n"
           "  --no-log             write no protocol log (it traces every TLS step: a large\n"
           "                       https transfer runs several times faster without it)\n"
           "  --tls-version V      default, 1, 1.1, 1.2 or 1.3 (default: the best both sides know)\n"
           "  --no-sslv2 --no-sslv3 --no-tls1 --no-tls1_1 --no-tls1_2 --no-tls1_3\n"
           "                       switch that protocol version off\n"
           "  --cacert FILE        check the server's certificate against the CAs in FILE\n"
           "  --insecure           do not check the server's certificate\n"
           "  --proxy HOST:PORT    go through this HTTP proxy (a CONNECT tunnel for https)\n"
           "  --proxy-user U:P     Basic credentials for the proxy\n"
           "  --socks HOST:PORT    go through this SOCKS proxy\n"
           "  --socks-level L      SOCKS version: 4, 4A or 5 (default 5)\n"
           "  --socks-user U:P     user name and password for the SOCKS 5 proxy\n"
           "  -v                   write the status line and the response header to standard error\n"
           "  --help               show this text\n"
           "\n"
           "While a download runs longer than a second, a progress line shows on standard error\n"
           "when that is a terminal.\n"
           "\n"
           "Exit status: 0 success, 1 the request failed, 2 usage error.\n";
}

bool ParseCliArgs(const std::vector<std::string>& args, TCliOptions& o, std::string& error) {
    std::vector<std::string> positional;
    bool logGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // HOST:PORT, the port after the last colon so that an IPv6 address may stand before it.
        auto hostPort = [&](std::string& host, std::string& port) {
            std::string hp;
            if (!value(hp)) return false;
            const std::size_t colon = hp.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == hp.size()) {
                error = a + " needs HOST:PORT, not \"" + hp + "\"";
                return false;
            }
            host = hp.substr(0, colon);
            port = hp.substr(colon + 1);
            return true;
        };
        // USER:PASS, the password after the first colon.
        auto userPass = [&](std::string& user, std::string& password) {
            std::string u;
            if (!value(u)) return false;
            const std::size_t colon = u.find(':');
            user = u.substr(0, colon);
            password = colon == std::string::npos ? std::string() : u.substr(colon + 1);
            return true;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
            return true;
        } else if (a == "-v") {
            o.verbose = true;
        } else if (a == "--data") {
            if (!value(o.data)) return false;
            if (o.haveData) {
                error = "give the body once: --data or --data-file";
                return false;
            }
            o.haveData = true;
        } else if (a == "--data-file") {
            if (!value(o.dataFile)) return false;
            if (o.haveData) {
                error = "give the body once: --data or --data-file";
                return false;
            }
            o.haveData = true;
        } else if (a == "-o") {
            if (!value(o.outFile)) return false;
        } else if (a == "-i") {
            o.includeHeader = true;
        } else if (a == "--head") {
            o.head = true;
        } else if (a == "--compressed") {
            o.compressed = true;
        } else if (a == "--user") {
            if (!userPass(o.user, o.password)) return false;
            o.haveUser = true;
        } else if (a == "--timeout") {
            std::string t;
            if (!value(t)) return false;
            if (!ParseSeconds(t, o.timeout)) {
                error = "--timeout needs a whole number of seconds, not \"" + t + "\"";
                return false;
            }
        } else if (a == "--content-type") {
            if (!value(o.contentType)) return false;
        } else if (a == "--log") {
            if (!value(o.logFile)) return false;
            if (o.logFile.empty()) {
                error = "--log needs a file name";
                return false;
            }
            logGiven = true;
        } else if (a == "--no-log") {
            o.noLog = true;
        } else if (a == "--tls-version") {
            if (!value(o.tlsVersion)) return false;
            if (!TlsVersionMethod(o.tlsVersion, nullptr)) {
                error = "--tls-version takes default, 1, 1.1, 1.2 or 1.3, not \"" + o.tlsVersion + "\"";
                return false;
            }
        } else if (NoVersionOption(a, nullptr)) {
            TSslOption opt{};
            NoVersionOption(a, &opt);
            o.sslOptions += opt;
        } else if (a == "--cacert") {
            if (!value(o.caFile)) return false;
            if (o.caFile.empty()) {
                error = "--cacert needs a file name";
                return false;
            }
        } else if (a == "--proxy") {
            if (!hostPort(o.proxyHost, o.proxyPort)) return false;
        } else if (a == "--proxy-user") {
            if (!userPass(o.proxyUser, o.proxyPassword)) return false;
            o.haveProxyUser = true;
        } else if (a == "--socks") {
            if (!hostPort(o.socksHost, o.socksPort)) return false;
        } else if (a == "--socks-level") {
            if (!value(o.socksLevel)) return false;
            if (o.socksLevel == "4a") o.socksLevel = "4A";
            if (o.socksLevel != "4" && o.socksLevel != "4A" && o.socksLevel != "5") {
                error = "--socks-level takes 4, 4A or 5, not \"" + o.socksLevel + "\"";
                return false;
            }
        } else if (a == "--socks-user") {
            if (!userPass(o.socksUser, o.socksPassword)) return false;
            o.haveSocksUser = true;
        } else if (a == "--insecure") {
            o.insecure = true;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) {
        error = "no command: get or post";
        return false;
    }
    o.command = positional[0];
    if (o.command != "get" && o.command != "post") {
        error = "unknown command \"" + o.command + "\": get or post";
        return false;
    }
    if (positional.size() < 2) {
        error = "no URL";
        return false;
    }
    if (positional.size() > 2) {
        error = "too many arguments: \"" + positional[2] + "\"";
        return false;
    }
    o.url = positional[1];
    if (o.command == "get" && o.haveData) {
        error = "--data and --data-file go with post only";
        return false;
    }
    if (o.command == "post" && o.head) {
        error = "--head goes with get only";
        return false;
    }
    if (o.noLog && logGiven) {
        error = "give --log or --no-log, not both";
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ body stream

std::int64_t TCliBodyStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    if (hold_) {
        held_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    } else {
        WriteOut(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
    return count;
}

void TCliBodyStream::WriteOut(const char* p, std::size_t n) {
    if (!header_.empty()) {
        std::string h;
        h.swap(header_);
        WriteAll(h.data(), h.size());
    }
    WriteAll(p, n);
    written_ += static_cast<std::int64_t>(n);
}

void TCliBodyStream::WriteAll(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            error_ = std::string("Cannot write the body: ") + std::strerror(errno);
            throw EStreamError(error_);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void TCliBodyStream::SetSize(std::int64_t newSize) {
    if (newSize < written_) newSize = written_;
    const auto keep = static_cast<std::size_t>(newSize - written_);
    if (keep < held_.size()) held_.resize(keep);
}

void TCliBodyStream::Flush() {
    std::string h;
    h.swap(held_);
    WriteOut(h.data(), h.size());
}

// ------------------------------------------------------------------ progress

namespace {

std::string ByteText(double bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
        return buf;
    }
    int unit = 0;
    bytes /= 1024;
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[unit]);
    return buf;
}

// The progress line of one download on a terminal: it shows once the body has taken a
// second, is redrawn at most four times a second and ends with a line break.
class TCliProgress {
public:
    explicit TCliProgress(bool enabled) : enabled_(enabled) {}
    void DocBegin() { begin_ = Clock::now(); }
    void Update(std::int64_t bytes, std::int64_t total, bool force = false) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - begin_).count();
        if (!force && (seconds < 1.0 || (shown_ && now - last_ < std::chrono::milliseconds(250)))) return;
        last_ = now;
        std::string text = CliProgressText(bytes, total, seconds);
        const std::size_t width = text.size();
        // Blanks wipe what is left of a longer line before.
        if (text.size() < width_) text.append(width_ - text.size(), ' ');
        width_ = width;
        PrintErr("\r" + text);
        shown_ = true;
    }
    // The last figures, then the line break; nothing when the line never showed.
    void Finish(std::int64_t bytes, std::int64_t total) {
        if (!shown_) return;
        Update(bytes, total, true);
        PrintErr("\n");
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::size_t width_ = 0;
    Clock::time_point begin_ = Clock::now();
    Clock::time_point last_;
};

} // namespace

std::string CliProgressText(std::int64_t bytes, std::int64_t total, double seconds) {
    std::string text = ByteText(static_cast<double>(bytes));
    if (total >= 0) {
        text += " of " + ByteText(static_cast<double>(total));
        const std::int64_t percent = total > 0 ? (bytes >= total ? 100 : bytes * 100 / total) : 100;
        text += "  " + std::to_string(percent) + "%";
    }
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    text += "  " + ByteText(rate) + "/s";
    return text;
}

// ------------------------------------------------------------------ the run

int RunCli(const TCliOptions& o) {
    // A reader that goes away is an error of the write, not a signal that kills.
    ::signal(SIGPIPE, SIG_IGN);

    int outFd = STDOUT_FILENO;
    if (!o.outFile.empty()) {
        outFd = ::open(o.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFd < 0) {
            PrintErr("Cannot create file \"" + o.outFile + "\". " + std::strerror(errno) + "\n");
            return CliExitFailed;
        }
    }
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd != STDOUT_FILENO) ::close(fd);
        }
    } closer{outFd};

    std::unique_ptr<TStream> sendStream;
    try {
        if (!o.dataFile.empty()) {
            sendStream = std::make_unique<TFileStream>(o.dataFile, fmOpenRead);
        } else {
            auto m = std::make_unique<TMemoryStream>();
            m->WriteString(o.data);
            m->SetPosition(0);
            sendStream = std::move(m);
        }
    } catch (Exception& e) {
        PrintErr(e.Message() + "\n");
        return CliExitFailed;
    }

    TCliBodyStream body(outFd);
    TCliProgress progress(::isatty(STDERR_FILENO) == 1);
    int status = CliExitOk;
    std::string errorText;
    {
        TSslContext context;
        context.SetSslOptions(o.sslOptions);
        if (o.tlsVersion != "default") {
            TSslVersionMethod method{};
            TlsVersionMethod(o.tlsVersion, &method);
            context.SetSslVersionMethod(method);
        }
        if (!o.caFile.empty()) context.SetSslCAFile(o.caFile);
        if (o.insecure) context.SetSslVerifyPeer(false);
        TSslHttpCli client;
        client.SetSslContext(&context);
        TIcsLogger logger;
        ApplyRunnerSettings(client, logger, o.logFile);
        if (o.noLog) logger.SetLogOptions(TLogOptions{});
        client.SetTimeout(o.timeout);
        client.SetContentTypePost(o.contentType);
        if (o.haveUser) {
            client.SetUsername(o.user);
            client.SetPassword(o.password);
        }
        client.SetURL(o.url);
        if (!o.proxyHost.empty()) {
            client.SetProxy(o.proxyHost);
            client.SetProxyPort(o.proxyPort);
        }
        if (o.haveProxyUser) {
            client.SetProxyAuth(THttpAuthType::httpAuthBasic);
            client.SetProxyUsername(o.proxyUser);
            client.SetProxyPassword(o.proxyPassword);
        }
        if (!o.socksHost.empty()) {
            client.SetSocksServer(o.socksHost);
            client.SetSocksPort(o.socksPort);
            client.SetSocksLevel(o.socksLevel);
        }
        if (o.haveSocksUser) {
            client.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
            client.SetSocksUsercode(o.socksUser);
            client.SetSocksPassword(o.socksPassword);
        }
        if (o.compressed) {
            client.SetOptions({THttpCliOption::httpoEnableContentCoding, THttpCliOption::httpoUseQuality});
            // "identity;q=0" or "*;q=0" would forbid the uncoded body, and a server that has
            // no coded form of a document would have to refuse it (406).
            THttpContCodHandler& codings = client.ContentCodingHnd();
            for (std::size_t i = 0; i < codings.Count(); ++i) {
                const std::string name = codings.Items(i).Coding();
                if (name == "identity" || name == "*") codings.Items(i).SetEnabled(false);
            }
        }
        client.SetSendStream(sendStream.get());
        client.SetRcvdStream(&body);
        client.OnHeaderEnd = [&](TObject*) {
            if (o.verbose) {
                std::string text;
                const TWSocket* sock = client.CtrlSocket();
                if (sock->SslState() == TSslState::sslStateEstablished) {
                    text += "TLS: " + sock->SslVersion() + ", cipher " + sock->SslCipher() + "\n";
                    if (TX509Base* peer = sock->SslPeerCert()) {
                        text += "Peer certificate: subject " + peer->SubjectOneLine() + "\n";
                        text += "Peer certificate: issuer " + IssuerOneLine(*peer) + "\n";
                        text += "Verification: " + peer->VerifyErrMsg() + "\n";
                    }
                }
                for (const std::string& line : client.ReceivedHeader())
                    text += line + "\n";
                PrintErr(text);
            }
            if (o.includeHeader) {
                // As it came on the wire: CR LF line ends and the empty line after it.
                std::string header;
                for (const std::string& line : client.ReceivedHeader())
                    header += line + "\r\n";
                body.SetHeader(header + "\r\n");
            }
            // Only a successful answer goes out as it arrives; any other is held until the
            // request's end decides whether it is the result.
            const int code = client.StatusCode();
            body.SetHold(code < 200 || code > 299);
        };
        // The socket's error code of a refused SOCKS step has no text of its own; the proxy
        // layer says what went wrong.
        std::string socksError;
        client.OnSocksError = [&](TObject*, int, const std::string& msg) { socksError = msg; };
        client.OnDocBegin = [&](TObject*) { progress.DocBegin(); };
        client.OnDocData = [&](TObject*, const char*, std::int64_t) {
            progress.Update(client.RcvdCount(), client.ContentLength());
        };
        try {
            if (!o.noLog) logger.OpenLogFile();
        } catch (Exception& e) {
            PrintErr(e.Message() + "\n");
            return CliExitFailed;
        }
        // The texts the window shows for a failed test.
        auto failedText = [&](int code, const std::string& message) {
            return o.command == "get" ? "Error Code : " + std::to_string(code) + "\n" + message : message;
        };
        try {
            client.Close();
            if (o.command == "post")
                client.Post();
            else if (o.head)
                client.RunRequestSync(THttpRequest::httpHEAD);
            else
                client.Get();
            const int code = client.StatusCode();
            if (code == 0) {
                status = CliExitFailed;
                errorText = "HTTP no status code (the answer had no status line)";
            } else if (code == 401 || code == 407) {
                // The client answers a challenge itself; one that is still the answer at the
                // end was refused (or had no credentials to answer it): the test failed.
                status = CliExitFailed;
                errorText = failedText(code, client.ReasonPhrase());
            }
        } catch (EHttpException& e) {
            status = CliExitFailed;
            errorText = failedText(e.ErrorCode(), e.Message());
        } catch (Exception& e) {
            status = CliExitFailed;
            errorText = e.Message();
        }
        progress.Finish(client.RcvdCount(), client.ContentLength());
        if (status != CliExitOk && !socksError.empty()) errorText += "\nSOCKS: " + socksError;
        // A failed write aborts the request; its own reason says more than the abort.
        if (!body.Error().empty()) {
            status = CliExitFailed;
            errorText = body.Error();
        }
        client.SetRcvdStream(nullptr);
        client.SetIcsLogger(nullptr);
        client.SetSslContext(nullptr);
        logger.CloseLogFile();
    }
    if (status == CliExitOk) {
        try {
            body.Flush();
        } catch (Exception& e) {
            status = CliExitFailed;
            errorText = e.Message();
        }
    } else {
        body.Discard();
    }
    if (!errorText.empty()) PrintErr(errorText + "\n");
    return status;
}

int CliMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TCliOptions options;
    std::string error;
    if (!ParseCliArgs(args, options, error)) {
        PrintErr("linkprobe-cli: " + error + "\nTry 'linkprobe-cli --help'.\n");
        return CliExitUsage;
    }
    if (options.help) {
        const std::string usage = CliUsage();
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return CliExitOk;
    }
    StartNetworkUnits();
    int rc = RunCli(options);
    StopNetworkUnits();
    return rc;
}

} // namespace lp
