/*
 * Runs an HTTP test server in the foreground until a signal ends it. ServeMain reads the options
 * with CLI11, checks them with the helpers here and fills one TServeConfig, making a certificate
 * when TLS is asked for without one. It then installs the signal handlers, starts the network
 * units and hands the config to TServeServer, whose Run is given the flag the handler sets. The
 * order matters: usage errors return before anything is created, and the server is destroyed
 * before the network units stop and the certificate files are removed.
 */
#include "app/CliServe.h"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "app/AppStartup.h"
#include "app/CliRunner.h"
#include "dispatch/IcsUtils.h"
#include "server/ServeCertificate.h"
#include "server/ServeServer.h"
#include "socket/IcsWSocketUtils.h"

namespace lp {

namespace {

constexpr const char* Program = "linkprobe-cli serve";

// Shared by the signal handler and the server's Run. sig_atomic_t makes the store indivisible when
// a signal cuts in, and volatile makes each read fetch the value anew.
volatile std::sig_atomic_t stopRequested = 0;

// Little is allowed inside a signal handler, so it only sets the flag; the cleanup is done by
// ServeMain once Run returns.
extern "C" void OnStopSignal(int) {
    stopRequested = 1;
}

// Flushes each text, since standard output is buffered in blocks when it is a pipe or a file, and
// a program waiting for the ready line would not see it.
void Print(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

class TServeFormatter : public CLI::Formatter {
public:
    // Shows the option_text alone, in place of the type and default notes CLI11 would add; a flag
    // has none and shows just its name.
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: linkprobe-cli serve [--listen ADDR:PORT] [--tls [--cert FILE --key FILE]]\n"
               "                           [--ntlm-user USER:PASSWORD] [--h2-window N] [--h2-max-streams "
               "N]\n\n"
               "Runs LinkProbe's own HTTP test server until Ctrl-C (SIGINT) or SIGTERM. It speaks\n"
               "HTTP/1.0 and 1.1, and HTTP/2: with --tls to a client that offers h2 by ALPN, on clear\n"
               "text to one that begins with the HTTP/2 client preface (prior knowledge). When ready it\n"
               "prints \"Listening on URL\" (with the real port when port 0 was asked) and, with --tls\n"
               "and no --cert, \"CA certificate: FILE\": the CA of a certificate made for this run,\n"
               "for clients to check the server with (curl --cacert FILE, linkprobe-cli get --cacert FILE).\n"
               "Its folder holds the server's key (mode 0600) and goes when serve ends. One line per\n"
               "request goes to standard error.\n";
    }
    std::string make_footer(const CLI::App*) const override {
        return std::string("\n") + ServeEndpointHelp();
    }
};

// "127.0.0.1:8080", "[::1]:0" or ":8080" (loopback); false with the reason.
bool SplitListen(const std::string& text, std::string& addr, std::string& port, std::string& error) {
    std::size_t colon;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:0" the bracket closes at index 4 and the colon must stand at 5, which gives
        // the address "::1" and the port "0".
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--listen " + text + ": give [IPV6]:PORT";
            return false;
        }
        addr = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // The first and the last colon must be the same one: "::1" without brackets has two, and
        // where the address ends could not be told.
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "--listen " + text + ": give ADDR:PORT (IPv6 in brackets: [::1]:8080)";
            return false;
        }
        addr = colon == 0 ? "127.0.0.1" : text.substr(0, colon);
    }
    port = text.substr(colon + 1);
    // The length and digit tests come before stoi, so it sees at most 99999 and cannot throw.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        error = "--listen " + text + ": the port is a number from 0 to 65535";
        return false;
    }
    TIPv6Address v6{};
    std::uint32_t scope = 0;
    // Only whether the text parses counts: v6 and scope are dropped and the config keeps the
    // address as text.
    if (!WSocketIsIPv4(addr) && !WSocketStrToIPv6(addr, v6, scope)) {
        error = "--listen " + text + ": the address is a numeric IPv4 or IPv6 address (127.0.0.1, ::1)";
        return false;
    }
    return true;
}

// A whole number from min to max; false with the reason.
bool ParseBounded(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max,
                  std::uint32_t& value, std::string& error) {
    // Ten digits hold the largest limit used here, 4294967295, and cannot overflow stoull.
    // "4294967296" passes this test and is refused by the range test; signs and spaces fail here.
    const bool digits =
        !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    const std::uint64_t n = digits ? std::stoull(text) : 0;
    if (!digits || n < min || n > max) {
        error = option + " " + text + ": give a whole number from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    // The cast loses nothing because both callers give a max that fits 32 bits. On failure value
    // is left as it was.
    value = static_cast<std::uint32_t>(n);
    return true;
}

int UsageError(const std::string& error) {
    Print(stderr, std::string(Program) + ": " + error + "\nTry 'linkprobe-cli serve --help'.\n");
    return CliExitUsage;
}

} // namespace

int ServeMain(int argc, char** argv) {
    CLI::App app{"", Program};
    app.formatter(std::make_shared<TServeFormatter>());
    app.get_formatter()->column_width(30);
    app.set_help_flag("-h,--help", "show this text and exit");
    // The HTTP/2 numbers are read as text so that ParseBounded sets the range and words the error;
    // left empty, TServeConfig's own values stand.
    std::string listen = "127.0.0.1:8080", cert, key, ntlmUser, h2Window, h2MaxStreams;
    bool tls = false;
    app.add_option("--listen", listen,
                   "the address and port to listen on (default 127.0.0.1:8080; port 0: any free one)")
        ->option_text("ADDR:PORT");
    app.add_flag("--tls", tls, "HTTPS instead of HTTP");
    auto* certOpt = app.add_option("--cert", cert, "the server certificate (PEM, chain allowed) for --tls")
                        ->option_text("FILE");
    auto* keyOpt = app.add_option("--key", key, "the private key (PEM) of --cert")->option_text("FILE");
    app.add_option("--ntlm-user", ntlmUser, "the account /ntlm checks")->option_text("USER:PASSWORD");
    app.add_option("--h2-window", h2Window,
                   "HTTP/2: our receive window of each stream (SETTINGS_INITIAL_WINDOW_SIZE) and of the "
                   "connection, 1 to 2147483647 (default 65535)")
        ->option_text("N");
    app.add_option("--h2-max-streams", h2MaxStreams,
                   "HTTP/2: the streams a client may open at once (SETTINGS_MAX_CONCURRENT_STREAMS), 0 "
                   "to 4294967295 (default 100)")
        ->option_text("N");
    // Each needs the other, so a lone --cert or --key is a parse error and the tests of cert alone
    // further down speak for both.
    certOpt->needs(keyOpt);
    keyOpt->needs(certOpt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so it must be caught first, or --help would end as
        // a usage error.
        Print(stdout, app.help());
        return CliExitOk;
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }

    TServeConfig config;
    std::string error;
    if (!SplitListen(listen, config.addr, config.port, error)) return UsageError(error);
    if (!cert.empty() && !tls) return UsageError("--cert and --key need --tls");
    config.tls = tls;
    if (!ntlmUser.empty()) {
        // The first colon splits, so a password may hold more of them: "user:a:b" gives the
        // password "a:b". An empty user name is refused, an empty password is not.
        const std::size_t colon = ntlmUser.find(':');
        if (colon == std::string::npos || colon == 0)
            return UsageError("--ntlm-user " + ntlmUser + ": give USER:PASSWORD");
        config.haveNtlmUser = true;
        config.ntlmUser = ntlmUser.substr(0, colon);
        config.ntlmPassword = ntlmUser.substr(colon + 1);
    }
    if (!h2Window.empty() && !ParseBounded("--h2-window", h2Window, 1, 0x7fffffff, config.h2Window, error))
        return UsageError(error);
    if (!h2MaxStreams.empty() &&
        !ParseBounded("--h2-max-streams", h2MaxStreams, 0, 0xffffffff, config.h2MaxStreams, error))
        return UsageError(error);
    for (const std::string* f : {&cert, &key})
        if (!f->empty()) {
            // Opened only to see that it can be read, so that a wrong path ends as a usage error
            // (2), not as a failed start (1).
            std::FILE* probe = std::fopen(f->c_str(), "rb");
            if (!probe) return UsageError("cannot read " + *f);
            std::fclose(probe);
        }

    TServeCertificateFiles made;
    if (tls && cert.empty()) {
        try {
            made = MakeServeCertificate();
        } catch (const std::exception& e) {
            Print(stderr, std::string(Program) + ": " + e.what() + "\n");
            return CliExitFailed;
        }
        config.certFile = made.certFile;
        config.keyFile = made.keyFile;
    } else {
        config.certFile = cert;
        config.keyFile = key;
    }

    // The zeroed sa_flags leave out SA_RESTART, so a signal can interrupt a blocking call with
    // EINTR.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the client has closed would raise SIGPIPE and end the process;
    // ignored, the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    StartNetworkUnits();
    int rc = CliExitOk;
    {
        TServeServer server(config, [](const std::string& line) { Print(stderr, line + "\n"); });
        try {
            server.Start();
            // BaseUrl is asked after Start because with port 0 the real port is known only once
            // the socket is bound.
            std::string ready = "Listening on " + server.BaseUrl() + "\n";
            if (!made.caFile.empty()) ready += "CA certificate: " + made.caFile + "\n";
            Print(stdout, ready);
            server.Run(stopRequested);
        } catch (const Exception& e) {
            Print(stderr, std::string(Program) + ": cannot serve on " + listen + ": " + e.Message() + "\n");
            rc = CliExitFailed;
        } catch (const std::exception& e) {
            Print(stderr, std::string(Program) + ": cannot serve on " + listen + ": " + e.what() + "\n");
            rc = CliExitFailed;
        }
    }
    StopNetworkUnits();
    RemoveServeCertificate(made);
    return rc;
}

} // namespace lp
