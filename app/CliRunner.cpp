/*
 * Runs one HTTP or HTTPS request from the command line and turns its result into an output file or
 * stream, messages and an exit status. CliMain sets the order: ParseCliArgs fills a TCliOptions
 * through TCliTable, ApplyCliSettings adds what a settings file offers for values still missing,
 * CheckCliInput tests files and folders, and only then are passwords asked for and the network
 * started. RunCli connects the client to a TCliBodyStream, which either holds a body back or
 * writes it at once, to standard output or through a TCliOutFile. A regular output file takes its
 * final name only in Commit, after the body has been flushed. The parsing and checking functions
 * report a problem as text for the caller to print, with an empty text or true meaning success.
 */
#include "app/CliRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/AppStartup.h"
#include "app/CliCheck.h"
#include "app/CliHar.h"
#include "app/CliServe.h"
#include "app/CliShared.h"
#include "app/CliTlsScan.h"
#include "app/CliWriteOut.h"
#include "app/ProgramVersion.h"
#include "app/RunnerSettings.h"
#include "http/HttpReport.h"
#include "http/IcsUrl.h"
#include "http/SslHttpCli.h"
#include "socket/IcsWSocketUtils.h"
#include "socket/IcsWinsock.h"

namespace lp {

namespace {

constexpr const char* Program = "linkprobe-cli";

// Adds the quotes and nothing else; a caller that wants control characters made visible passes the
// text through EscapeForMessage first.
std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// An empty text is refused, so a caller may hand an accepted one to std::stoi or std::stoull
// without a "no digits" exception. The length is not limited here: callers bound it themselves
// before they convert.
bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port as the options and URLs take it: 1 to 65535.
bool ValidPort(const std::string& port) {
    // The length test stands before std::stoi so that a long row of digits cannot make it throw.
    // Leading zeros pass within five characters: "00080" is port 80, "000080" is refused.
    return AllDigits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

// HOST:PORT, the port after the last colon so that an IPv6 address may stand before it (in
// brackets or not); an "http://" or "socks5://" in front, as curl takes it, is dropped.
std::string SplitHostPort(const std::string& option, std::string text, std::string& host, std::string& port) {
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) text = text.substr(scheme + 3);
    if (!text.empty() && text.back() == '/') text.pop_back();
    const std::size_t colon = text.rfind(':');
    // A colon at the front would leave no host and one at the end no port. Both count as a missing
    // HOST:PORT, as a text without a colon does.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return option + " needs HOST:PORT, not " + Quoted(text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // host and port have been written by now even when the port is bad, so a caller must stop on a
    // non-empty answer and not use them.
    if (!ValidPort(port)) return option + ": port " + Quoted(port) + " is not a number in 1..65535";
    return {};
}

// USER:PASS, the password after the first colon; without a colon there is no password yet.
void SplitUser(const std::string& text, std::string& user, std::string& password, bool& needsPassword) {
    // "bob:a:b" gives user "bob" and password "a:b". "bob:" gives an empty password that counts as
    // given, and "bob" alone sets needsPassword. Without a colon, substr(0, npos) takes the whole
    // text as the user.
    const std::size_t colon = text.find(':');
    user = text.substr(0, colon);
    password = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    needsPassword = colon == std::string::npos;
}

// The names must match the spelling ChallengeAdvice gives to the schemes a server offers, because
// it compares the two. Any other type, httpAuthNone among them, gives an empty text.
const char* AuthName(THttpAuthType type) {
    switch (type) {
    case THttpAuthType::httpAuthBasic: return "Basic";
    case THttpAuthType::httpAuthDigest: return "Digest";
    case THttpAuthType::httpAuthNtlm: return "NTLM";
    default: return "";
    }
}

// The help shows each option with the text of its value only.
class TCliFormatter : public CLI::Formatter {
public:
    // CLI11's own version adds notes such as the excluded options when an option has no text of
    // its own. Here such an option adds nothing after its name, which keeps the help in two
    // columns.
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }
    // Both arguments are ignored and the text is written out by hand, so a new command or form of
    // call shows in the usage only when it is added here.
    std::string make_usage(const CLI::App*, std::string) const override {
        return std::string("Usage: ") + Program + " get URL [options]\n       " + Program +
               " post URL [--data TEXT | --data-file FILE] [options]\n       " + Program +
               " get|post --settings FILE [URL] [options]\n       " + Program +
               " get|post URL --repeat N [--interval SECONDS] [--parallel C] [--reuse] [--fail-under PERCENT] [options]\n       " + Program +
               " tls-scan URL [--cacert FILE | --insecure] [--no-tls1 ...] [--json FILE]\n       " + Program +
               " check URL [--expect-status LIST] [--expect-body TEXT] [--max-time-warn MS]\n"
               "                     [--max-time-crit MS] [--cert-days-warn N] [--cert-days-crit N] [options]\n"
               "       " + Program +
               " --version\n\n"
               "Runs one HTTP or HTTPS request with the settings of the LinkProbe window and writes\n"
               "the response body to standard output. tls-scan tries each TLS version alone against\n"
               "the server of an https:// URL and shows which it accepts, its certificates, and\n"
               "whether it takes h2 and http/1.1 by ALPN. check judges one request as a monitoring\n"
               "plugin does: one line on standard output and the state as the exit status.\n";
    }
};

// Each text of a repeated option read by its parser; false with the reason, naming the text.
template <typename Entry>
bool ParseEntries(const char* option, const std::vector<std::string>& texts,
                  bool (*parse)(const std::string&, Entry&, std::string&), std::vector<Entry>& entries,
                  std::string& error) {
    // Each text gets a fresh Entry, so nothing carries over from the one before. On a failure the
    // entries already parsed stay in the vector; the caller gives up on the whole command line
    // then.
    for (const std::string& text : texts) {
        Entry entry;
        if (!parse(text, entry, error)) {
            // The parser has put its reason into error; the option and the offending text go in
            // front of it, giving a message of the form --resolve "TEXT": reason.
            error.insert(0, std::string(option) + " " + Quoted(EscapeForMessage(text)) + ": ");
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// At most one of these options may be given.
void ExcludeEachOther(std::initializer_list<CLI::Option*> options) {
    // An option is never paired with itself, since CLI11 throws when an option is told to exclude
    // itself.
    for (CLI::Option* x : options)
        for (CLI::Option* y : options)
            if (x != y) x->excludes(y);
}

// The options of the command line, one table for parsing and for the help.
struct TCliTable {
    // The app keeps references to the members below and to the TCliOptions given to the
    // constructor. Both must therefore stay alive and in place from the constructor until Finish
    // has returned.
    CLI::App app{"", Program};
    // Members here hold what was typed where it needs checking or converting before it is an
    // option; Finish does that. Options bound directly to a field of TCliOptions arrive there
    // without this step, though Finish may still test them.
    std::string user, proxyUser, socksUser, proxy, socks, timeout, tlsVersion, limitRate, output;
    bool basic = false, digest = false, ntlm = false, anyauth = false;
    bool proxyBasic = false, proxyDigest = false, proxyNtlm = false, proxyAnyauth = false;
    bool noLog = false, follow = false;
    std::string socks4, socks4a, socks5;
    bool http10 = false, http11 = false, http2 = false, http2Prior = false, ipv4 = false, ipv6 = false, fail = false, noFail = false;
    std::string userAgent, referer, cookie;
    std::vector<std::string> resolveArgs, connectToArgs;
    std::string certType, tlsMax;
    std::string harBodyMax;
    TRepeatArgs repeatArgs;
    bool noSslv2 = false, noSslv3 = false, noTls1 = false, noTls11 = false, noTls12 = false, noTls13 = false;
    TCheckArgs checkArgs;

    // Binds each option either to a field of o or to a member of this table. Rules that CLI11 can
    // check alone (exclusions, ranges, lists of words) are stated here, those that need several
    // values or a message of our own in Finish.
    explicit TCliTable(TCliOptions& o) {
        // The formatter goes in before the width is set: get_formatter returns the one installed,
        // and a width set earlier would be lost with the formatter it replaces.
        app.formatter(std::make_shared<TCliFormatter>());
        app.get_formatter()->column_width(30);
        app.set_help_flag("-h,--help", "show this text and exit");
        // Any other word is a parse error. "serve" is not in the list because CliMain hands it to
        // ServeMain before this table is built.
        app.add_option("command", o.command,
                       "get, post, tls-scan or check (serve: see linkprobe-cli serve --help)")
            ->required()
            ->option_text("get|post|tls-scan|check")
            ->check(CLI::IsMember({"get", "post", "tls-scan", "check"}));
        // Not marked as required: the URL may still come from the settings file, and
        // --show-settings needs none. Finish decides whether one is missing.
        app.add_option("url", o.url, "the http:// or https:// URL to request (default: from --settings)")
            ->option_text("URL");
        // The callback's text is empty because it is not used: CLI11 throws CallForVersion,
        // ParseCliArgs turns that into o.version, and CliMain writes the real text.
        app.set_version_flag(
            "--version", [] { return std::string(); }, "show the version and OpenSSL's, and exit");

        auto* data = app.add_option("-d,--data", o.data, "the POST body (post only)")->option_text("TEXT");
        auto* dataFile = app.add_option("--data-file", o.dataFile, "the POST body, read from FILE ('-': standard input)")
                             ->option_text("FILE");
        data->excludes(dataFile);
        app.add_option("--content-type", o.contentType, "content type of the POST body (default application/json)")
            ->option_text("TYPE");
        // Read into the table rather than into o.outFile, because '-' has to become an empty name
        // there, the sign for standard output.
        app.add_option("-o,--output", output, "write the body to FILE ('-': standard output); FILE is replaced only when the body is complete")
            ->option_text("FILE");
        app.add_flag("-i,--include", o.includeHeader, "write the response header before the body");
        app.add_flag("-I,--head", o.head, "send a HEAD request instead of the GET (get only)");
        app.add_flag("--compressed", o.compressed, "ask for gzip, deflate or br and write the body decoded");
        auto* h10 = app.add_flag("--http1.0", http10, "send HTTP/1.0 requests");
        auto* h11 = app.add_flag("--http1.1", http11, "send HTTP/1.1 requests (the default); over TLS ALPN offers http/1.1");
        auto* h2 = app.add_flag("--http2", http2, "over TLS offer HTTP/2 by ALPN (h2, http/1.1) and use what the server chooses");
        auto* h2p = app.add_flag("--http2-prior-knowledge", http2Prior,
                                 "speak HTTP/2 at once: over TLS ALPN offers h2 alone, in clear text the connection begins with the HTTP/2 preface");
        // Four flags make six pairs, and each pair is excluded once; a further HTTP version flag
        // needs a pair with each of these.
        h10->excludes(h11);
        h10->excludes(h2);
        h10->excludes(h2p);
        h11->excludes(h2);
        h11->excludes(h2p);
        h2->excludes(h2p);
        app.add_option("-X,--request", o.method,
                       "the method: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS or any other token, sent as "
                       "given; a body goes only with --data or --data-file (or post)")
            ->option_text("METHOD");
        app.add_option("-H,--header", o.headerArgs,
                       "add a header line, or replace the client's line of that name; 'NAME:' removes it, "
                       "'NAME;' sends it empty, @FILE reads lines from FILE (repeatable)")
            ->option_text("'NAME: VALUE'")
            ->allow_extra_args(false);
        app.add_option("-A,--user-agent", userAgent, "the User-Agent line (default linkprobe/VERSION; '' leaves it out)")
            ->option_text("TEXT");
        app.add_option("-e,--referer", referer, "the Referer line")->option_text("URL");
        app.add_option("-b,--cookie", cookie, "send these cookies in a Cookie line (no cookie file is read)")
            ->option_text("'N=V; N2=V2'");

        app.add_option("-u,--user", user, "server credentials; without ':PASSWORD' it is asked for on the terminal")
            ->option_text("USER[:PASSWORD]");
        auto* b = app.add_flag("--basic", basic, "send Basic credentials at once (the default with --user)");
        auto* d = app.add_flag("--digest", digest, "answer the server's Digest challenge");
        auto* n = app.add_flag("--ntlm", ntlm, "answer the server's NTLM challenge");
        auto* a = app.add_flag("--anyauth", anyauth, "answer whichever challenge the server sends (NTLM, then Digest, then Basic)");
        ExcludeEachOther({b, d, n, a});

        // Taken as text so that Finish can refuse a sign, a fraction or a number too large with
        // its own message instead of CLI11's.
        app.add_option("--timeout", timeout, "seconds of silence allowed (default 180; 0: no limit)")
            ->option_text("SECONDS");
        auto* noFollow = app.add_flag("--no-follow", o.noFollow, "do not follow redirects: a 3xx is the answer");
        auto* location = app.add_flag("-L,--location", follow, "follow redirects (the default)");
        noFollow->excludes(location);
        app.add_option("--max-redirs", o.maxRedirs, "redirects followed at most (default 5); more is a failure")
            ->option_text("N")
            ->check(CLI::Range(0, 1000));
        app.add_flag("--location-trusted", o.locationTrusted,
                     "send the --user credentials to every host a redirect goes to (by default only "
                     "to the scheme, host and port of URL)");
        app.add_option("--limit-rate", limitRate, "bytes per second in each direction, with a k, M or G suffix (1M = 1048576)")
            ->option_text("RATE");

        auto* log = app.add_option("--log", o.logFile, "append the protocol log to FILE ('-': standard error); no log without it")
                        ->option_text("FILE");
        auto* nolog = app.add_flag("--no-log", noLog, "write no protocol log (the default)");
        log->excludes(nolog);

        app.add_option("--tls-version", tlsVersion, "default, 1, 1.1, 1.2 or 1.3 (default: the best both sides know)")
            ->option_text("V");
        app.add_flag("--no-sslv2", noSslv2, "switch SSL 2 off");
        app.add_flag("--no-sslv3", noSslv3, "switch SSL 3 off");
        app.add_flag("--no-tls1", noTls1, "switch TLS 1.0 off");
        app.add_flag("--no-tls1_1", noTls11, "switch TLS 1.1 off");
        app.add_flag("--no-tls1_2", noTls12, "switch TLS 1.2 off");
        app.add_flag("--no-tls1_3", noTls13, "switch TLS 1.3 off");
        app.add_option("--cacert", o.caFile, "check the server's certificate against the CAs in FILE")
            ->option_text("FILE");
        app.add_flag("-k,--insecure", o.insecure, "do not check the server's certificate");
        app.add_option("--capath", o.caPath, "check the server's certificate against the CAs in this hashed folder")
            ->option_text("DIR");
        app.add_option("--crlfile", o.crlFile, "refuse certificates that the CRLs in FILE revoke")->option_text("FILE");
        app.add_option("--ciphers", o.ciphers, "the cipher list of TLS 1.2 and below (OpenSSL's syntax)")
            ->option_text("LIST");
        app.add_option("-E,--cert", o.certFile, "the client certificate, in FILE (PEM; its key too unless --key)")
            ->option_text("FILE[:PASSWORD]");
        app.add_option("--cert-type", certType, "PEM (the default) or P12 (PKCS#12, the key inside)")
            ->option_text("PEM|P12");
        app.add_option("--key", o.keyFile, "the client certificate's private key (PEM)")->option_text("FILE");
        app.add_option("--tls13-ciphers", o.tls13Ciphers, "the TLS 1.3 cipher suites (TLS_AES_128_GCM_SHA256:...)")
            ->option_text("LIST");
        app.add_option("--curves", o.curves, "the key exchange groups offered (X25519:P-256:...)")->option_text("LIST");
        app.add_option("--tls-max", tlsMax, "the highest TLS version: 1.0, 1.1, 1.2, 1.3 or default")->option_text("V");
        app.add_option("--pass", o.keyPassword, "the pass phrase of the private key")->option_text("PHRASE");
        auto* v4 = app.add_flag("-4,--ipv4", ipv4, "connect over IPv4 only");
        auto* v6 = app.add_flag("-6,--ipv6", ipv6, "connect over IPv6 only");
        v4->excludes(v6);
        app.add_option("--resolve", resolveArgs,
                       "connect to ADDR for HOST:PORT instead of looking HOST up (repeatable; the URL's "
                       "host stays in Host, the server name and the certificate check)")
            ->option_text("HOST:PORT:ADDR[,ADDR]")
            ->allow_extra_args(false);
        app.add_option("--connect-to", connectToArgs,
                       "a request to HOST:PORT connects to CONNECT_HOST:CONNECT_PORT instead (repeatable; "
                       "empty parts match any, or keep the URL's)")
            ->option_text("HOST:PORT:CONNECT_HOST:CONNECT_PORT")
            ->allow_extra_args(false);

        app.add_option("-x,--proxy", proxy, "go through this HTTP proxy (a CONNECT tunnel for https)")
            ->option_text("HOST:PORT");
        app.add_option("-U,--proxy-user", proxyUser, "proxy credentials; without ':PASSWORD' it is asked for")
            ->option_text("USER[:PASSWORD]");
        auto* pb = app.add_flag("--proxy-basic", proxyBasic, "send Basic credentials to the proxy at once (the default)");
        auto* pd = app.add_flag("--proxy-digest", proxyDigest, "answer the proxy's Digest challenge");
        auto* pn = app.add_flag("--proxy-ntlm", proxyNtlm, "answer the proxy's NTLM challenge");
        auto* pa = app.add_flag("--proxy-anyauth", proxyAnyauth, "answer whichever challenge the proxy sends");
        ExcludeEachOther({pb, pd, pn, pa});

        auto* s = app.add_option("--socks", socks, "go through this SOCKS proxy (level from --socks-level)")
                      ->option_text("HOST:PORT");
        auto* s4 = app.add_option("--socks4", socks4, "go through this SOCKS 4 proxy")->option_text("HOST:PORT");
        auto* s4a = app.add_option("--socks4a", socks4a, "go through this SOCKS 4A proxy")->option_text("HOST:PORT");
        auto* s5 = app.add_option("--socks5", socks5, "go through this SOCKS 5 proxy")->option_text("HOST:PORT");
        ExcludeEachOther({s, s4, s4a, s5});
        // The transform runs before the check, so "4a" is stored as "4A" and passes the list; the
        // rest of the program sees one spelling only.
        app.add_option("--socks-level", o.socksLevel, "SOCKS version: 4, 4A or 5 (default 5)")
            ->option_text("L")
            ->transform([](const std::string& v) { return v == "4a" ? std::string("4A") : v; })
            ->check(CLI::IsMember({"4", "4A", "5"}));
        app.add_option("--socks-user", socksUser, "user name and password for a SOCKS 5 proxy")
            ->option_text("USER:PASSWORD");
        app.add_option("--settings", o.settingsFile,
                       "take the URL (GetUrl, PostUrl), the POST body (PostLine) and the credentials "
                       "(Username, Password) from the [CONNECTION] section of this settings file, as the "
                       "window does; the command line wins")
            ->option_text("FILE");
        app.add_flag("--show-settings", o.showSettings,
                     "print what --settings takes from its file (the password as asterisks) and exit");
        app.add_flag("-v,--verbose", o.verbose,
                     "write the report as the test runs to standard error: '* ' connection, TLS and "
                     "certificate lines, '> ' request lines, '< ' response lines");
        app.add_flag("--timing", o.timing,
                     "after the test, write each exchange's phases with their durations and bars to "
                     "scale to standard error");
        app.add_option("-w,--write-out", o.writeOut,
                       "after the test, write FORMAT to standard output with curl's variables: "
                       "%{http_code}, %{time_total}, %{remote_ip}... (@FILE: the format is in FILE)")
            ->option_text("FORMAT");
        app.add_flag("-s,--silent", o.silent, "show no progress line and no error text");
        app.add_flag("-S,--show-error", o.showError, "with -s: show the error text all the same");
        auto* f = app.add_flag("-f,--fail", fail, "a status of 400 or more exits 1 (the default)");
        auto* nf = app.add_flag("--no-fail", noFail, "a status of 400 or more is an answer like any other: exit 0");
        f->excludes(nf);
        app.add_option("--json", o.jsonFile,
                       "write the whole report (tls-scan: its result) as one JSON document to FILE ('-': "
                       "standard output, which then needs -o FILE for the body); see docs/REPORT.md")
            ->option_text("FILE");
        AddCheckOptions(app, checkArgs);
        app.add_option("--har", o.harFile,
                       "write the test's exchanges as an HTTP Archive (HAR 1.2) to FILE, for a failed test "
                       "too; FILE is replaced only when complete")
            ->option_text("FILE");
        app.add_option("--har-body-max", harBodyMax,
                       "bytes of each request and response body in the HAR, with a k, M or G suffix "
                       "(default 1M; 0: none)")
            ->option_text("BYTES");
        AddRepeatOptions(app, repeatArgs);

        app.footer("Options follow curl's names where curl has the same option. A body arrives and is\n"
                   "written piece by piece; the body of the final response is written whatever its status.\n"
                   "While a download runs longer than a second, a progress line shows on standard error\n"
                   "when that is a terminal.\n"
                   "\n"
                   "Exit status: 0 success; 1 the request failed (an error, a status of 400 or more,\n"
                   "a challenge not answered, a redirect beyond --max-redirs or one whose Location\n"
                   "holds a line break, a response header over 256 KiB or with more than 64\n"
                   "challenges) or tls-scan found no version accepted; 2 a usage error (a line break\n"
                   "in the URL or in a value that goes into a header line is one).\n"
                   "check exits as a monitoring plugin: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (a usage\n"
                   "error, or a check that could not run).");
    }

    // What the table read goes into the options; false with the reason.
    bool Finish(TCliOptions& o, std::string& error) {
        // Values that go into the request line or a header line must be one line each: a CR or
        // LF would end the line early and make the rest a header line of its own.
        const std::pair<const char*, const std::string*> lineTexts[] = {
            {"the URL", &o.url}, {"--content-type", &o.contentType},
            {"--user", &user},   {"--proxy-user", &proxyUser},
            {"--proxy", &proxy}, {"--user-agent", &userAgent},
            {"--referer", &referer}, {"--cookie", &cookie},
        };
        // The array holds addresses of the texts, not copies, so that the loop can tell by the
        // address which option it is looking at. The -H lines are not among them:
        // HeaderLineProblem judges those further down.
        for (const auto& [name, text] : lineTexts) {
            if (!HasLineBreakOrNul(*text)) continue;
            // A password is never repeated back: only the user name before it is shown.
            std::string shown = *text;
            // The comparison is of addresses, not of contents: only the two credential options
            // have a password to hide. "bob:se", a line feed and "cret" are shown as
            // "bob:********".
            if (text == &user || text == &proxyUser) {
                const std::size_t colon = shown.find(':');
                if (colon != std::string::npos) shown = shown.substr(0, colon) + ":********";
            }
            error = std::string(name) + " " + Quoted(EscapeForMessage(shown)) +
                    " holds a line break (CR or LF) or a NUL byte: it goes into a line of the request, "
                    "which it would end early";
            return false;
        }
        // --http1.1 needs no assignment to httpVersion, because TCliOptions starts with "1.1";
        // that flag only narrows what ALPN offers.
        if (http10) o.httpVersion = "1.0";
        o.alpnHttp11 = http11;
        if (http2) o.http2 = THttp2Use::h2Alpn;
        if (http2Prior) o.http2 = THttp2Use::h2PriorKnowledge;
        // The count is asked, not whether the text is empty: -A '' is a wish of its own, to leave
        // the line out, and must replace the default agent.
        if (app.count("--user-agent")) o.agent = userAgent;
        o.referer = referer;
        if (app.count("--cookie")) {
            // curl reads a -b value without '=' as the name of a cookie file. Files are not read
            // here, so such a value is refused rather than sent as an odd cookie.
            if (cookie.find('=') == std::string::npos) {
                error = "-b takes cookies as 'NAME=VALUE; NAME2=VALUE2' (a cookie file is not read), not " +
                        Quoted(EscapeForMessage(cookie));
                return false;
            }
            o.cookie = cookie;
        }
        // Asking the count makes -X '' go through MethodProblem as well, instead of passing as if
        // the option had not been given.
        if (app.count("--request")) {
            const std::string problem = MethodProblem(o.method);
            if (!problem.empty()) {
                error = "-X: " + problem;
                return false;
            }
        }
        for (const std::string& h : o.headerArgs) {
            if (!h.empty() && h.front() == '@') continue; // read by CheckCliInput
            const std::string problem = HeaderLineProblem(h);
            if (!problem.empty()) {
                error = "-H: " + problem;
                return false;
            }
        }
        // The count is tested first, so without the option the converter is not called and
        // o.certType keeps its starting value. --tls-max below works in the same way.
        if (app.count("--cert-type") && !SslCertTypeFromText(certType, &o.certType)) {
            error = "--cert-type takes PEM or P12, not " + Quoted(EscapeForMessage(certType));
            return false;
        }
        if (app.count("--tls-max") && !SslMaxVersionFromText(tlsMax, &o.tlsMax)) {
            error = "--tls-max takes 1.0, 1.1, 1.2, 1.3 or default, not " + Quoted(EscapeForMessage(tlsMax));
            return false;
        }
        // This has to follow the conversion of --cert-type above, which is what sets o.certType.
        if (o.certType == TSslCertType::sslCertP12 && app.count("--key")) {
            error = "--key does not go with --cert-type P12: the key is inside the PKCS#12 file";
            return false;
        }
        if (ipv4) o.ipResolve = THttpIpResolve::ipV4Only;
        if (ipv6) o.ipResolve = THttpIpResolve::ipV6Only;
        // The || stops at the first option that fails, so error holds one reason and --connect-to
        // is not parsed after a bad --resolve.
        if (!ParseEntries("--resolve", resolveArgs, ParseResolveEntry, o.resolve, error) ||
            !ParseEntries("--connect-to", connectToArgs, ParseConnectToEntry, o.connectTo, error))
            return false;
        // Only --no-fail changes anything. --fail names the default and is there to exclude its
        // opposite.
        if (noFail) o.failOnStatus = false;
        o.haveWriteOut = app.count("--write-out") > 0;
        // A format given as @FILE cannot be judged before the file is read; CheckCliInput does
        // both. A format on the command line is checked at once, an empty one included.
        if (o.haveWriteOut && (o.writeOut.empty() || o.writeOut.front() != '@')) {
            const std::string problem = WriteOutProblem(o.writeOut);
            if (!problem.empty()) {
                error = problem;
                return false;
            }
        }
        if (app.count("--cert")) {
            // FILE:PASSWORD as curl takes it; "\:" is a colon of the file's name.
            std::string file;
            // i outlives the loop on purpose: it stops at the colon that divides name and
            // password, or at the end of the text when there is none. With my\:cert.pem:secret the
            // file becomes my:cert.pem and i points at the colon before secret.
            std::size_t i = 0;
            for (; i < o.certFile.size(); ++i) {
                // Only a backslash directly before a colon is special and is dropped; any other
                // backslash belongs to the file's name and is copied.
                if (o.certFile[i] == '\\' && i + 1 < o.certFile.size() && o.certFile[i + 1] == ':') {
                    file += ':';
                    ++i;
                } else if (o.certFile[i] == ':') {
                    break;
                } else {
                    file += o.certFile[i];
                }
            }
            // --pass wins over a password attached to the file name. The rest after the dividing
            // colon is taken whole, so it may hold colons itself. This must come before o.certFile
            // is overwritten in the next step.
            if (i < o.certFile.size() && !app.count("--pass")) o.keyPassword = o.certFile.substr(i + 1);
            o.certFile = file;
            if (o.certFile.empty()) {
                error = "--cert needs a file name";
                return false;
            }
        }
        // Counting the option as well means that -u '' still sets haveUser, which keeps
        // ApplyCliSettings from putting the settings file's user in its place.
        if (!user.empty() || app.count("--user")) {
            o.haveUser = true;
            SplitUser(user, o.user, o.password, o.userNeedsPassword);
        }
        // At most one of these flags is set. --basic has no line here, so serverAuth keeps the
        // value it starts with. --anyauth is stored as httpAuthNone, which ChallengeAdvice reads
        // as "whatever the server offers", not as "no authentication".
        if (digest) o.serverAuth = THttpAuthType::httpAuthDigest;
        if (ntlm) o.serverAuth = THttpAuthType::httpAuthNtlm;
        if (anyauth) o.serverAuth = THttpAuthType::httpAuthNone;
        if (app.count("--proxy-user")) {
            o.haveProxyUser = true;
            SplitUser(proxyUser, o.proxyUser, o.proxyPassword, o.proxyUserNeedsPassword);
        }
        if (proxyDigest) o.proxyAuth = THttpAuthType::httpAuthDigest;
        if (proxyNtlm) o.proxyAuth = THttpAuthType::httpAuthNtlm;
        if (proxyAnyauth) o.proxyAuth = THttpAuthType::httpAuthNone;
        // A missing SOCKS password is not asked for: the flag that says so is thrown away, and a
        // user name without a colon goes on with an empty password.
        if (app.count("--socks-user")) {
            bool unused = false;
            o.haveSocksUser = true;
            SplitUser(socksUser, o.socksUser, o.socksPassword, unused);
        }
        if (app.count("--proxy")) {
            error = SplitHostPort("--proxy", proxy, o.proxyHost, o.proxyPort);
            if (!error.empty()) return false;
        }
        const std::pair<const char*, std::string*> socksForms[] = {
            {"--socks", &socks}, {"--socks4", &socks4}, {"--socks4a", &socks4a}, {"--socks5", &socks5}};
        // The options exclude each other, so at most one passes the count. --socks4, --socks4a and
        // --socks5 set the level and so override --socks-level; plain --socks leaves the level as
        // it is.
        for (const auto& [name, value] : socksForms) {
            if (!app.count(name)) continue;
            error = SplitHostPort(name, *value, o.socksHost, o.socksPort);
            if (!error.empty()) return false;
            if (value == &socks4) o.socksLevel = "4";
            if (value == &socks4a) o.socksLevel = "4A";
            if (value == &socks5) o.socksLevel = "5";
        }
        if (app.count("--output")) {
            // An empty name is refused because an empty o.outFile means standard output to the
            // code that runs the request; only '-' may lead there.
            if (output.empty()) {
                error = "-o needs a file name";
                return false;
            }
            o.outFile = output == "-" ? std::string() : output;
        }
        if (app.count("--timeout")) {
            // Seconds as a whole number; the wait counts milliseconds in 32 bits.
            if (!AllDigits(timeout) || timeout.size() > 7 || std::stoul(timeout) > 4294967) {
                error = "--timeout needs a whole number of seconds (0 to 4294967), not " + Quoted(timeout);
                return false;
            }
            o.timeout = static_cast<std::uint32_t>(std::stoul(timeout));
        }
        if (app.count("--limit-rate") && !ParseRate(limitRate, o.limitRate)) {
            error = "--limit-rate takes bytes per second with an optional k, M or G suffix (1 to 2G), not " +
                    Quoted(limitRate);
            return false;
        }
        // Two destinations may not collide: standard output cannot carry both the document and the
        // body, and one file cannot be both. The first rule does not apply to tls-scan or when
        // --repeat is given.
        if (app.count("--json")) {
            if (o.jsonFile.empty()) {
                error = "--json needs a file name ('-' for standard output)";
                return false;
            }
            // Standard output carries the JSON document: the body needs a file of its own.
            if (o.jsonFile == "-" && o.outFile.empty() && o.command != "tls-scan" && app.count("--repeat") == 0) {
                error = "--json - writes the report to standard output: give -o FILE for the body";
                return false;
            }
            if (o.jsonFile != "-" && o.jsonFile == o.outFile) {
                error = "--json and -o name the same file";
                return false;
            }
        }
        // The null pointer tells FinishHarOptions that --har-body-max was not given, which it
        // could not tell from an empty value otherwise.
        if (!FinishHarOptions(o, app.count("--har") > 0, app.count("--har-body-max") ? &harBodyMax : nullptr, error))
            return false;
        if (app.count("--log") && o.logFile.empty()) {
            error = "--log needs a file name";
            return false;
        }
        if (app.count("--cacert") && o.caFile.empty()) {
            error = "--cacert needs a file name";
            return false;
        }
        if (app.count("--tls-version")) {
            // Only the yes or no is wanted here, hence the null pointer; the text itself goes into
            // the options.
            if (!TlsVersionMethod(tlsVersion, nullptr)) {
                error = "--tls-version takes default, 1, 1.1, 1.2 or 1.3, not " + Quoted(tlsVersion);
                return false;
            }
            o.tlsVersion = tlsVersion;
        }
        const std::pair<bool, TSslOption> versions[] = {
            {noSslv2, TSslOption::sslOpt_NO_SSLv2},  {noSslv3, TSslOption::sslOpt_NO_SSLv3},
            {noTls1, TSslOption::sslOpt_NO_TLSv1},   {noTls11, TSslOption::sslOpt_NO_TLSv1_1},
            {noTls12, TSslOption::sslOpt_NO_TLSv1_2}, {noTls13, TSslOption::sslOpt_NO_TLSv1_3},
        };
        // The flags add up: --no-tls1 with --no-tls1_1 puts both options into the set.
        for (const auto& [on, opt] : versions)
            if (on) o.sslOptions += opt;
        // Decided by the count, so -d '' is an empty body that was given, not a missing one.
        // ApplyCliSettings then does not fall back to PostLine.
        o.haveData = app.count("--data") || app.count("--data-file");
        if (app.count("--data-file") && o.dataFile.empty()) {
            error = "--data-file needs a file name ('-' for standard input)";
            return false;
        }
        // With get, data needs a method named by -X. The test runs before --head fills o.method
        // below, so "get -I -d x" is refused here.
        if (o.command == "get" && o.haveData && o.method.empty()) {
            error = "--data and --data-file go with post, or with -X METHOD";
            return false;
        }
        if (o.command == "post" && o.head) {
            error = "--head goes with get only";
            return false;
        }
        // --head is turned into the method HEAD so that the test after this block covers both ways
        // of asking for it. "-I -X HEAD" agrees with itself and passes; "-I -X PUT" does not.
        if (o.head) {
            if (!o.method.empty() && o.method != "HEAD") {
                error = "--head and -X " + o.method + " ask for two methods";
                return false;
            }
            o.method = "HEAD";
        }
        if (o.method == "HEAD" && (o.haveData || o.command == "post")) {
            error = "a HEAD request carries no body: -X HEAD goes with get and without --data";
            return false;
        }
        if (app.count("--settings") && o.settingsFile.empty()) {
            error = "--settings needs a file name";
            return false;
        }
        if (o.command == "tls-scan") {
            // A scan makes handshakes only: an option about the request would be ignored.
            static const char* const scanOptions[] = {"command",    "url",        "--timeout",  "--cacert",
                                                      "--insecure", "--json",     "--no-sslv2", "--no-sslv3",
                                                      "--no-tls1",  "--no-tls1_1", "--no-tls1_2", "--no-tls1_3"};
            for (const CLI::Option* opt : app.get_options()) {
                if (opt->count() == 0) continue;
                // For an option with a long name get_name returns that one, so "-k" shows up as
                // "--insecure"; a positional gives its bare name. The list above must therefore
                // hold long names.
                const std::string name = opt->get_name();
                if (std::find(std::begin(scanOptions), std::end(scanOptions), name) == std::end(scanOptions)) {
                    error = name + " does not go with tls-scan";
                    return false;
                }
            }
        }
        {
            // CheckCommandProblem is called for every command, with the names of all options that
            // were given, so it can also object to an option that does not suit the command. An
            // empty answer means no objection.
            std::vector<std::string> given;
            for (const CLI::Option* opt : app.get_options())
                if (opt->count() > 0) given.push_back(opt->get_name());
            error = CheckCommandProblem(given, checkArgs, o);
            if (!error.empty()) return false;
        }
        if (!FinishRepeatOptions(app, repeatArgs, o, error)) return false;
        // This comes before the URL is looked at, because printing the settings needs a file but
        // no URL.
        if (o.showSettings) {
            if (o.settingsFile.empty()) {
                error = "--show-settings needs --settings FILE";
                return false;
            }
            return true;
        }
        if (o.url.empty()) {
            // The settings file may give it; ApplyCliSettings checks it then.
            if (!o.settingsFile.empty()) return true;
            error = o.command == "tls-scan"
                        ? "URL is required"
                        : "URL is required (or --settings FILE with a " +
                              std::string(o.command == "post" ? "PostUrl" : "GetUrl") + ")";
            return false;
        }
        // UrlProblem accepts a URL without a scheme, but a scan needs to be told https explicitly:
        // "example.org" is refused here and would pass for a get.
        if (o.command == "tls-scan" && !StartsWithNoCase(o.url, "https://")) {
            error = "tls-scan needs an https:// URL, not " + Quoted(o.url);
            return false;
        }
        const std::string problem = UrlProblem(o.url);
        if (!problem.empty()) {
            error = "bad URL " + Quoted(o.url) + ": " + problem;
            return false;
        }
        return true;
    }
};

} // namespace

// These are the values a request has when no option changes them. Finish relies on them: it
// assigns httpVersion only for --http1.0 and agent only for --user-agent.
TCliOptions::TCliOptions() {
    // curl's request, not the window's.
    httpVersion = "1.1";
    agent = std::string("linkprobe/") + ProgramVersion();
    accept = "*/*";
}

// Reads bytes per second: "1M" becomes the digits "1" and the unit 1048576, so rate is 1048576.
// False leaves rate untouched.
bool ParseRate(const std::string& text, std::uint32_t& rate) {
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k': case 'K': unit = 1024; break;
        case 'm': case 'M': unit = std::uint64_t{1024} * 1024; break;
        case 'g': case 'G': unit = std::uint64_t{1024} * 1024 * 1024; break;
        default: break;
        }
        // Only a known suffix is cut off. "5x" keeps its x and fails the digit test, and "k" alone
        // leaves an empty text, which fails too.
        if (unit != 1) digits.pop_back();
    }
    // Ten digits at most keep the product within 64 bits: 9999999999 times 1073741824 is about
    // 1.07e19, below the limit of about 1.84e19. The range test after it can then trust the value.
    if (!AllDigits(digits) || digits.size() > 10) return false;
    const std::uint64_t value = std::stoull(digits) * unit;
    // Zero is refused, not taken as "no limit". The upper bound is INT_MAX, 2147483647, so "1G"
    // passes and "3G" does not.
    if (value == 0 || value > static_cast<std::uint64_t>(INT_MAX)) return false;
    rate = static_cast<std::uint32_t>(value);
    return true;
}

// Returns the reason a URL cannot be used, or an empty text. It serves the command line and the
// settings file alike, so each caller adds where the URL came from.
std::string UrlProblem(const std::string& url) {
    if (url.empty()) return "it is empty";
    // The cast matters where char is signed: a byte of a UTF-8 letter would be negative and count
    // as a control character without it.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "it holds a space or a control character";
    const std::size_t sep = url.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = url.substr(0, sep);
        // The prefix test alone would let "httpx" through, so the length is fixed too: four
        // characters, or five with an s at the end, in either case.
        if (!StartsWithNoCase(scheme, "http") || (scheme.size() != 4 && !(scheme.size() == 5 && (scheme[4] == 's' || scheme[4] == 'S'))))
            return "scheme " + Quoted(scheme) + " is not http or https";
    }
    std::string proto, user, pass, host, port, path;
    ParseURL(url, proto, user, pass, host, port, path);
    if (host.empty()) return "no host";
    if (!port.empty() && !ValidPort(port)) return "port " + Quoted(port) + " is not a number in 1..65535";
    // "http://host:/x" names no port; "http://host:x/" a port that is not one.
    const std::size_t authorityBegin = sep == std::string::npos ? 0 : sep + 3;
    // The authority ends at the first slash, question mark or hash sign; when there is none,
    // find_first_of gives npos and std::min turns that into the end of the URL.
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    std::string authority = url.substr(authorityBegin, authorityEnd - authorityBegin);
    // Whatever stands before the last '@' is dropped, or the colon of a user and password could
    // pass for that of a port. "bob:pw@[::1]:8080" becomes "[::1]:8080".
    authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon counts as the port's only when it comes after the closing bracket. In "[::1]" the
    // last colon belongs to the address, so there is no port to check; in "[::1]:8080" it leaves
    // "8080".
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const std::string named = authority.substr(colon + 1);
        if (named.empty() || !ValidPort(named)) return "port " + Quoted(named) + " is not a number in 1..65535";
    }
    return {};
}

// Parses and then hands over to Finish. A request for help or the version returns true without
// Finish, so the caller must look at o.help and o.version before it uses anything else in o.
bool ParseCliArgs(const std::vector<std::string>& args, TCliOptions& o, std::string& error) {
    TCliTable table(o);
    // What the table does not know is named by itself, not as a list of what was left over.
    table.app.allow_extras();
    // CLI11's parse takes a vector from its end, so the arguments have to be in reverse order;
    // passed as they are, the command would be read last.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        table.app.parse(reversed);
        const std::vector<std::string> extras = table.app.remaining();
        // Unknown options are looked for first: in "--foo bar" both words are left over, and --foo
        // is the one worth naming. A lone '-' is not an option and falls to the message for
        // arguments.
        for (const std::string& extra : extras)
            if (extra.size() > 1 && extra.front() == '-') {
                // The text is cut at '=' so that the name is shown without the value that was
                // attached to it.
                error = "unknown option " + EscapeForMessage(extra.substr(0, extra.find('=')));
                return false;
            }
        if (!extras.empty()) {
            error = "unexpected argument " + Quoted(EscapeForMessage(extras.front())) +
                    " (one URL per test; a value with spaces needs quotes)";
            return false;
        }
    } catch (const CLI::CallForHelp&) {
        // CallForHelp and CallForVersion derive from ParseError in CLI11, so their handlers must
        // stand before the one for ParseError, which would report them as usage errors.
        o.help = true;
        return true;
    } catch (const CLI::CallForVersion&) {
        o.version = true;
        return true;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    return table.Finish(o, error);
}

// The options object is a throwaway: the table needs one to bind to, but only the help text is
// wanted.
std::string CliUsage() {
    TCliOptions o;
    TCliTable table(o);
    return table.app.help();
}

namespace {

// "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives ".", so that the result can go
// straight to access().
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

namespace {

// The whole of a small text file the options name (-H @FILE, -w @FILE); false with the reason.
bool ReadOptionFile(const std::string& option, const std::string& path, std::string& text, std::string& error) {
    // ReadableFileProblem gives the exact reason before the stream is opened. It is skipped for
    // '-', which names standard input and not a file of that name.
    const std::string problem = path == "-" ? std::string() : ReadableFileProblem(path);
    if (!problem.empty()) {
        error = option + " @" + Quoted(path) + ": " + problem;
        return false;
    }
    std::ifstream in(path == "-" ? "/dev/stdin" : path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = option + " @" + Quoted(path) + ": cannot be read";
        return false;
    }
    return true;
}

} // namespace

// Tests what depends on the file system before anything is sent, so a wrong path costs no request.
// It also changes o: headers is rebuilt from headerArgs, and a -w @FILE is replaced by the file's
// text. It stops at the first problem.
bool CheckCliInput(TCliOptions& o, std::string& error) {
    // The header lines: as given, or the lines of a file (empty lines left out).
    o.headers.clear();
    for (const std::string& h : o.headerArgs) {
        if (h.empty() || h.front() != '@') {
            o.headers.push_back(h);
            continue;
        }
        std::string text;
        if (!ReadOptionFile("-H", h.substr(1), text, error)) return false;
        for (std::string& line : HeaderLinesOfText(text)) {
            // Finish skipped the @FILE arguments, so the lines they bring in get their check here;
            // lines given directly were checked there.
            const std::string problem = HeaderLineProblem(line);
            if (!problem.empty()) {
                error = "-H @" + Quoted(h.substr(1)) + ": " + problem;
                return false;
            }
            o.headers.push_back(std::move(line));
        }
    }
    // The file's text takes the place of the name. That text is used as the format even when it
    // begins with '@' itself; no second file is read.
    if (o.haveWriteOut && !o.writeOut.empty() && o.writeOut.front() == '@') {
        std::string text;
        if (!ReadOptionFile("-w", o.writeOut.substr(1), text, error)) return false;
        o.writeOut = text;
        const std::string problem = WriteOutProblem(o.writeOut);
        if (!problem.empty()) {
            error = problem;
            return false;
        }
    }
    const std::pair<const char*, const std::string*> readable[] = {
        {"--cert", &o.certFile}, {"--key", &o.keyFile}, {"--crlfile", &o.crlFile}};
    for (const auto& [name, path] : readable) {
        if (path->empty()) continue;
        const std::string problem = ReadableFileProblem(*path);
        if (!problem.empty()) {
            error = std::string(name) + " " + Quoted(*path) + ": " + problem;
            return false;
        }
    }
    if (!o.caPath.empty()) {
        struct stat st {};
        if (::stat(o.caPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // stat is called once more to tell its two outcomes apart: a path that cannot be
            // looked up gets the system's reason, one that exists is simply not a folder.
            error = "--capath " + Quoted(o.caPath) + ": " +
                    (::stat(o.caPath.c_str(), &st) != 0 ? std::string(std::strerror(errno)) : "it is not a folder");
            return false;
        }
    }
    if (!o.dataFile.empty() && o.dataFile != "-") {
        const std::string problem = ReadableFileProblem(o.dataFile);
        if (!problem.empty()) {
            error = "--data-file " + Quoted(o.dataFile) + ": " + problem;
            return false;
        }
    }
    if (!o.caFile.empty()) {
        const std::string problem = ReadableFileProblem(o.caFile);
        if (!problem.empty()) {
            error = "--cacert " + Quoted(o.caFile) + ": " + problem;
            return false;
        }
    }
    if (!o.jsonFile.empty() && o.jsonFile != "-") {
        struct stat st {};
        // A stat that fails is no error here, since the file may not exist yet; the test of its
        // folder below then decides.
        if (::stat(o.jsonFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = "--json " + Quoted(o.jsonFile) + ": it is a folder, not a file";
            return false;
        }
        const std::string folder = FolderOf(o.jsonFile);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            error = "--json " + Quoted(o.jsonFile) + ": cannot write in " + Quoted(folder) + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!o.harFile.empty()) {
        const std::string problem = HarFileProblem(o.harFile);
        if (!problem.empty()) {
            error = "--har " + Quoted(o.harFile) + ": " + problem;
            return false;
        }
    }
    if (!o.outFile.empty()) {
        struct stat st {};
        if (::stat(o.outFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = "-o " + Quoted(o.outFile) + ": it is a folder, not a file";
            return false;
        }
        // Something that exists but is not a regular file, such as /dev/null, is written in place,
        // so it needs write permission itself and nothing from its folder. An ordinary user could
        // not create files in /dev.
        const bool special = ::stat(o.outFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (special) {
            if (::access(o.outFile.c_str(), W_OK) != 0) {
                error = "-o " + Quoted(o.outFile) + ": " + std::strerror(errno);
                return false;
            }
        } else {
            // The body goes to a new file in the same folder first.
            char resolved[PATH_MAX];
            // This must find the same folder as TCliOutFile::Fd does later. For a link the folder
            // of the file it points to counts, not the link's own. realpath fails for a file that
            // does not exist yet, and the name is then used as given.
            const std::string target = ::realpath(o.outFile.c_str(), resolved) ? std::string(resolved) : o.outFile;
            const std::string folder = FolderOf(target);
            if (::access(folder.c_str(), W_OK | X_OK) != 0) {
                error = "-o " + Quoted(o.outFile) + ": cannot write in " + Quoted(folder) + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

// Fills only what the command line left open: the URL, the body of a post and the server's
// credentials, each behind its own test. Without --settings it does nothing and succeeds.
bool ApplyCliSettings(TCliOptions& o, std::string& error) {
    if (o.settingsFile.empty()) return true;
    const std::string file = Quoted(o.settingsFile);
    // The window reads a missing file as empty; asked for by name, it is an error.
    const std::string problem = ReadableFileProblem(o.settingsFile);
    if (!problem.empty()) {
        error = "--settings " + file + ": " + problem;
        return false;
    }
    // To print the settings, a readable file is enough; the values are not checked, so a bad URL
    // in the file can still be shown.
    if (o.showSettings) return true;
    const TConnectionSettings settings = ReadConnectionSettings(o.settingsFile);
    if (o.url.empty()) {
        const bool post = o.command == "post";
        const char* key = post ? "PostUrl" : "GetUrl";
        o.url = post ? settings.postUrl : settings.getUrl;
        if (o.url.empty()) {
            error = "no URL: give one, or a " + std::string(key) + " in the [" + ConnectionSection +
                    "] section of " + file;
            return false;
        }
        // Finish let an empty URL pass because of --settings, so the one from the file is checked
        // here for the first time. The message names the key it came from.
        const std::string urlProblem = UrlProblem(o.url);
        if (!urlProblem.empty()) {
            error = std::string(key) + " of " + file + ": bad URL " + Quoted(EscapeForMessage(o.url)) + ": " +
                    urlProblem;
            return false;
        }
    }
    if (o.command == "post" && !o.haveData) {
        // As the window posts it: exactly the PostLine value, empty when there is none.
        o.haveData = true;
        o.data = settings.postLine;
    }
    // User and password are taken together or not at all. With --user on the command line, neither
    // is used, not even the password when that --user had none.
    if (!o.haveUser && !settings.username.empty()) {
        // The values go into a header line; neither may end it early. The password is never
        // shown, not even in this reason.
        if (HasLineBreakOrNul(settings.username)) {
            error = "Username of " + file + " " + Quoted(EscapeForMessage(settings.username)) +
                    " holds a line break (CR or LF) or a NUL byte";
            return false;
        }
        if (HasLineBreakOrNul(settings.password)) {
            error = "Password of " + file + " holds a line break (CR or LF) or a NUL byte";
            return false;
        }
        o.haveUser = true;
        o.user = settings.username;
        o.password = settings.password;
        // An empty password in the file counts as the password, so CliMain does not ask for one.
        o.userNeedsPassword = false;
    }
    return true;
}

// The asterisks are eight whatever the password's length, so they tell only that there is one; an
// empty password prints as empty.
std::string CliSettingsText(const std::string& settingsFile) {
    const TConnectionSettings s = ReadConnectionSettings(settingsFile);
    return "GetUrl=" + s.getUrl + "\nPostUrl=" + s.postUrl + "\nPostLine=" + s.postLine +
           "\nUsername=" + s.username + "\nPassword=" + (s.password.empty() ? "" : "********") + "\n";
}

// Turns the challenges in a 401 or 407 header into one sentence of advice. If the server offers
// Digest and Basic and NTLM was used, the answer is "the server asks for Digest and Basic; try
// --digest or --anyauth"; if Basic was used, it is "the server refused the credentials (Basic)".
std::string ChallengeAdvice(const std::vector<std::string>& headerLines, bool proxy, bool haveCredentials,
                            THttpAuthType used) {
    const std::string field = proxy ? "proxy-authenticate" : "www-authenticate";
    std::vector<std::string> offered;
    for (const std::string& line : headerLines) {
        const std::size_t colon = line.find(':');
        // Header names compare without regard to case, so both sides are in lower case. A line
        // without a colon, such as the status line, is passed over.
        if (colon == std::string::npos || IcsLowerCase(IcsTrim(line.substr(0, colon))) != field) continue;
        const std::string value = IcsTrim(line.substr(colon + 1));
        // The scheme is the first word of the value: 'Basic realm="x"' gives "Basic", and a bare
        // "NTLM" is taken whole.
        std::string scheme = value.substr(0, value.find(' '));
        const std::string lower = IcsLowerCase(scheme);
        // The three schemes this client speaks get one fixed spelling, which the comparisons below
        // and AuthName depend on. An unknown scheme keeps the server's spelling and is only
        // listed.
        if (lower == "basic") scheme = "Basic";
        if (lower == "digest") scheme = "Digest";
        if (lower == "ntlm") scheme = "NTLM";
        if (!scheme.empty() && std::find(offered.begin(), offered.end(), scheme) == offered.end())
            offered.push_back(scheme);
    }
    const std::string who = proxy ? "the proxy" : "the server";
    const std::string flag = proxy ? "--proxy-" : "--";
    if (offered.empty()) return who + " sent no challenge";
    // Joins the schemes as a sentence would: one stands alone, two become "Digest and Basic",
    // three "NTLM, Digest and Basic".
    std::string list;
    for (std::size_t i = 0; i < offered.size(); ++i)
        list += (i == 0 ? "" : i + 1 == offered.size() ? " and " : ", ") + offered[i];
    if (!haveCredentials)
        return who + " asks for " + list + "; give " + (proxy ? "--proxy-user" : "--user") + " NAME:PASSWORD";
    // The scheme to suggest: the first that this client speaks, strongest first.
    std::string speakable;
    for (const char* s : {"NTLM", "Digest", "Basic"})
        if (speakable.empty() && std::find(offered.begin(), offered.end(), s) != offered.end()) speakable = s;
    if (speakable.empty()) return who + " asks for " + list + ", which " + Program + " does not speak";
    // httpAuthNone stands for --anyauth, which takes any scheme, so it always counts as offered;
    // the message then names the strongest scheme both sides speak.
    const bool usedOffered =
        used == THttpAuthType::httpAuthNone ||
        std::find(offered.begin(), offered.end(), AuthName(used)) != offered.end();
    if (usedOffered)
        return who + " refused the credentials (" + (used == THttpAuthType::httpAuthNone ? speakable : std::string(AuthName(used))) + ")";
    // The lower-case scheme name is used as the flag's name, so the flags in TCliTable must keep
    // these spellings: --digest, --proxy-ntlm and so on.
    return who + " asks for " + list + "; try " + flag + IcsLowerCase(speakable) + " or " + flag + "anyauth";
}

// ------------------------------------------------------------------ output file

int TCliOutFile::Fd() {
    // Opens the file at the first call and returns the same descriptor afterwards. Until something
    // is to be written nothing is created, so a request that fails early leaves no trace in the
    // folder.
    if (fd_ >= 0) return fd_;
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe is written as it is.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw EStreamError("Cannot write file " + Quoted(path_) + ". " + std::strerror(errno));
        // temp_ stays empty on this path; Commit and Abandon read that as "nothing to rename or to
        // remove".
        return fd_;
    }
    // A link is followed: the file it names is the one replaced.
    char resolved[PATH_MAX];
    const std::string target = exists && ::realpath(path_.c_str(), resolved) ? std::string(resolved) : path_;
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // The new file lies in the target's own folder because rename works only within one file
    // system. "out.html" gives ".out.html.linkprobe-" and six characters that mkostemp fills in;
    // the leading dot hides it from plain listings.
    std::string temp = folder + "." + name + ".linkprobe-XXXXXX";
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) throw EStreamError("Cannot create file " + Quoted(temp) + ". " + std::strerror(errno));
    // The name is remembered only once the file exists, so Abandon cannot remove a file this
    // object did not create. path_ now names the resolved target, which makes Commit replace the
    // file behind a link and not the link.
    temp_ = temp;
    path_ = target;
    // The new file takes the old one's rights, or those a new file gets.
    mode_t mode = 0;
    if (exists) {
        // The mask keeps the permission, set-id and sticky bits and drops the bits for the file's
        // type, which fchmod does not take.
        mode = st.st_mode & 07777;
    } else {
        // umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 a new file gets 0644; without this step it would keep the 0600 that mkostemp
        // gives.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
    return fd_;
}

void TCliOutFile::Commit() {
    // Needed for an empty body: no write has opened the file then, and the result still has to be
    // an empty file in the place of the old one.
    Fd();
    // close is checked because a file system may report a failed write only here. fd_ is reset
    // before the throw so that a later Abandon does not close the number again; temp_ still names
    // the file for it to remove.
    if (::close(fd_) != 0) {
        const int e = errno;
        fd_ = -1;
        throw EStreamError("Cannot write file " + Quoted(path_) + ". " + std::strerror(e));
    }
    fd_ = -1;
    if (temp_.empty()) return;
    // rename puts the complete file in place in one step: whoever opens the path gets the old
    // content or the new, not a part of it.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        // errno is saved first, since unlink may change it before the message is put together. The
        // old file is still as it was when this throws.
        const int e = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        throw EStreamError("Cannot replace file " + Quoted(path_) + ". " + std::strerror(e));
    }
    temp_.clear();
}

// Can be called in any state: with nothing opened, or after a Commit that succeeded, both tests
// fail and nothing happens. The target itself is not touched.
void TCliOutFile::Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

// ------------------------------------------------------------------ body stream

std::int64_t TCliBodyStream::Write(const void* buffer, std::int64_t count) {
    // Takes a piece of the body either into memory, while a response is on hold, or towards the
    // output. A failure to write comes as an exception, so the returned count is the full one.
    if (count <= 0) return 0;
    if (hold_) {
        held_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    } else {
        WriteOut(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
    return count;
}

// Sends the kept response header ahead of the first body bytes. n may be 0: Flush uses that to get
// the header out for a response without a body. written_ counts body bytes only, and SetSize
// depends on that.
void TCliBodyStream::WriteOut(const char* p, std::size_t n) {
    if (!header_.empty()) {
        std::string h;
        // The swap empties header_ before anything is written, so the header goes out once, even
        // if this write throws and another follows.
        h.swap(header_);
        Gather(h.data(), h.size());
    }
    Gather(p, n);
    written_ += static_cast<std::int64_t>(n);
}

// Collects small pieces and passes large ones straight through. The order of the bytes is kept
// because whatever is pending goes out before a piece that does not join it.
void TCliBodyStream::Gather(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n >= DirectWriteSize) {
        // A large piece (a whole TLS record, a long chunk) is a write worth its call already:
        // copying it into the buffer would only cost a pass over its bytes.
        WritePending();
        WriteAll(p, n);
        return;
    }
    if (out_.size() + n <= OutBufferSize) {
        // The whole buffer is reserved at the first use, so that the appends after it do not
        // reallocate.
        if (out_.capacity() < OutBufferSize) out_.reserve(OutBufferSize);
        out_.append(p, n);
        return;
    }
    // The piece does not fit any more: what has gathered is written, and the piece becomes the
    // start of the next batch.
    WritePending();
    out_.append(p, n);
}

void TCliBodyStream::WritePending() {
    if (out_.empty()) return;
    // Written or failed, the bytes are gone from the buffer: a failed write is never repeated.
    struct ClearAfter {
        std::string& s;
        // A destructor does the clearing because it runs after WriteAll has read the buffer, and
        // also when WriteAll leaves by an exception.
        ~ClearAfter() { s.clear(); }
    } clear{out_};
    WriteAll(out_.data(), out_.size());
}

void TCliBodyStream::WriteAll(const char* p, std::size_t n) {
    if (n == 0) return;
    int fd = fd_;
    // The output file is opened here, by the first byte that really goes out, and not when the
    // stream is set up.
    if (file_) {
        try {
            fd = file_->Fd();
        } catch (EStreamError& e) {
            // The reason is kept beside the exception: the client may turn a failed write into an
            // aborted request, and RunCli then asks Error() for the true cause.
            error_ = e.Message();
            throw;
        }
    }
    while (n > 0) {
        ++writeCalls_;
        // write may take only part of the bytes, so the loop goes on with the rest. An interrupted
        // call is repeated. A reader that has gone shows up as an error here, because RunCli
        // ignores SIGPIPE.
        const ssize_t w = ::write(fd, p, n);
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
    // Bytes already passed on cannot be taken back, so the size never falls below them. With 100
    // written and 50 held, SetSize(120) keeps 20 of the held bytes, SetSize(0) drops all 50, and
    // SetSize(500) changes nothing.
    if (newSize < written_) newSize = written_;
    const auto keep = static_cast<std::size_t>(newSize - written_);
    if (keep < held_.size()) held_.resize(keep);
}

void TCliBodyStream::Flush() {
    // held_ is emptied before the write, so a second Flush does not send the same body again.
    // WriteOut is called even with nothing held, for the sake of the header.
    std::string h;
    h.swap(held_);
    WriteOut(h.data(), h.size());
    WritePending();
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
    // The first division has been done already, so unit 0 is KiB. The limit of 3 stops at TiB, and
    // larger amounts stay in that unit.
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
    // The clock restarts with each document, so time spent on connecting or on an earlier response
    // does not lower the rate shown.
    void DocBegin() { begin_ = Clock::now(); }
    void Update(std::int64_t bytes, std::int64_t total, bool force = false) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - begin_).count();
        // Nothing shows at 0.8 seconds; the first call after a full second draws the line, and
        // later calls within 250 ms of a drawing are dropped. last_ is read only once shown_ is
        // true, so its starting value does not matter. force passes both tests.
        if (!force && (seconds < 1.0 || (shown_ && now - last_ < std::chrono::milliseconds(250)))) return;
        last_ = now;
        std::string text = CliProgressText(bytes, total, seconds);
        // The width is taken before the padding, or the blanks would count as text next time. A
        // line of 20 characters after one of 24 gets 4 blanks, and 20 is remembered.
        const std::size_t width = text.size();
        // Blanks wipe what is left of a longer line before.
        if (text.size() < width_) text.append(width_ - text.size(), ' ');
        width_ = width;
        // The carriage return alone goes back to the start of the line, so each drawing covers the
        // one before; the line break comes only from Finish.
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

// The report's document with the outcome of the run beside it, written whole to the file (or
// standard output); false, with the reason on standard error, when it could not be.
bool WriteReportJson(const std::string& file, const std::string& reportJson, int status,
                     const std::string& message) {
    // With no report the document is still written, holding just the "cli" member, so a reader of
    // the file finds the exit status and message either way.
    nlohmann::json doc = reportJson.empty() ? nlohmann::json::object() : nlohmann::json::parse(reportJson);
    doc["cli"] = {{"exitStatus", status}, {"message", message}};
    // Header or message bytes need not be valid UTF-8, and dump would throw on them by default;
    // the replace handler puts a replacement character there instead.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (file == "-") {
        // stdout is buffered, so a full disk or a closed pipe may show only at fflush; fwrite
        // alone could report success too early.
        const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
        if (!ok) PrintErr(std::string(Program) + ": cannot write the report to standard output\n");
        return ok;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream is closed before it is tested, because the last bytes leave its buffer only then
    // and a failure sets the state that the test reads.
    out.close();
    if (!out) {
        PrintErr(std::string(Program) + ": cannot write the report to " + Quoted(file) + "\n");
        return false;
    }
    return true;
}

// Whether bytes wait on the connection's socket (a closed or unknown handle has none).
bool MoreToReceive(SOCKET handle) {
    // FIONREAD asks for the number of bytes waiting without reading any. When the call fails the
    // answer is false, which makes the caller write what it has gathered.
    winsock::u_long waiting = 0;
    return WSocket_ioctlsocket(handle, FIONREAD, &waiting) == 0 && waiting > 0;
}


} // namespace

// 1536 of 4096 bytes after half a second read "1.5 KiB of 4.0 KiB  37%  3.0 KiB/s". A negative
// total means that the length is not known, and total and percentage are left out.
std::string CliProgressText(std::int64_t bytes, std::int64_t total, double seconds) {
    std::string text = ByteText(static_cast<double>(bytes));
    if (total >= 0) {
        text += " of " + ByteText(static_cast<double>(total));
        // The percentage is cut, not rounded, and is 100 only when everything has arrived. A total
        // of 0 also gives 100, without a division by zero.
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

    // This stream, and the body stream below, are declared outside the client's block because the
    // client works on plain pointers to them and must be gone first.
    std::unique_ptr<TStream> sendStream;
    try {
        if (!o.dataFile.empty() && o.dataFile != "-") {
            sendStream = std::make_unique<TFileStream>(o.dataFile, fmOpenRead);
        } else {
            auto m = std::make_unique<TMemoryStream>();
            // Standard input is read to its end into memory before the request starts: a pipe has
            // no size and cannot be set back, a memory stream can do both. A file, by contrast, is
            // opened and read as it is needed.
            if (o.dataFile == "-") {
                char buf[65536];
                for (;;) {
                    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                    if (n == 0) break;
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        throw EStreamError(std::string("Cannot read the body from standard input: ") +
                                           std::strerror(errno));
                    }
                    m->Write(buf, n);
                }
            } else {
                m->WriteString(o.data);
            }
            // Writing has left the position at the end; without this step a reader of the stream
            // would find nothing.
            m->SetPosition(0);
            sendStream = std::move(m);
        }
    } catch (Exception& e) {
        PrintErr(e.Message() + "\n");
        return CliExitFailed;
    }

    // Only the name is stored here. The file is opened when the first byte goes out or when Commit
    // runs.
    std::unique_ptr<TCliOutFile> outFile;
    if (!o.outFile.empty()) outFile = std::make_unique<TCliOutFile>(o.outFile);
    TCliBodyStream body = outFile ? TCliBodyStream(outFile.get()) : TCliBodyStream(STDOUT_FILENO);
    // The progress line moves the cursor about, so it is kept out of a standard error that goes to
    // a file or a pipe.
    TCliProgress progress(!o.silent && ::isatty(STDERR_FILENO) == 1);
    // Attached to the client only when something asks for it; kept after the client for -w.
    std::unique_ptr<TRequestReport> report;
    // The test failed only because of the answer's status (400 or more, a challenge not answered).
    bool statusFailure = false;
    int status = CliExitOk;
    std::string errorText;
    // The final response is complete and its body is the result, whatever its status.
    bool writeBody = false;
    // The report is turned into text inside the block, but the document is written near the end,
    // once the exit status and the message are final.
    std::string reportJson;
    {
        // Locals are destroyed in reverse order, the logger first and the context last. The client
        // refers to both, so every way out of this block first detaches them from it.
        TSslContext context;
        TSslHttpCli client;
        TIcsLogger logger;
        // The shared settings go first and ApplyRequestOptions after them, so that the command
        // line's choice stands wherever both set the same thing.
        ApplyRunnerSettings(client, logger, o.logFile.empty() || o.logFile == "-" ? RunnerLogFileName : o.logFile);
        // The log helps; it never decides whether the test runs.
        if (std::string why; !UseCliLog(logger, o.logFile, why) && !o.silent)
            PrintErr(std::string(Program) + ": warning: no protocol log: " + why + "\n");
        try {
            ApplyRequestOptions(o, client, context);
        } catch (Exception& e) {
            // A TLS setting the library refuses (a cipher list, a key's pass phrase): nothing was sent.
            client.SetSslContext(nullptr);
            client.SetIcsLogger(nullptr);
            PrintErr(std::string(Program) + ": " + SslErrorOneLine(e.Message()) + "\n");
            return CliExitUsage;
        }
        std::string customMethod;
        // RequestKind also fills customMethod, which must reach the client before the request
        // runs; kind itself is passed to RunRequestSync. The second argument says whether a body
        // goes along: for post, or when data was given with -X.
        const THttpRequest kind = RequestKind(o.method, o.command == "post" || o.haveData, customMethod);
        client.SetCustomMethod(customMethod);
        client.SetSendStream(sendStream.get());
        client.SetRcvdStream(&body);
        // The body is gathered into large writes; what is gathered goes out once the socket
        // has nothing more to give at once, so that a live stream shows each piece as it comes.
        TWSocket* socket = client.CtrlSocket();
        // The handler already on the socket is copied into the lambda before the assignment
        // replaces it. It has to run first, since the gathered bytes looked at afterwards are
        // those it has brought in.
        socket->OnDataAvailable = [&body, socket, received = socket->OnDataAvailable](TObject* sender,
                                                                                     std::uint16_t error) {
            if (received) received(sender, error);
            // While more bytes wait on the socket the write is put off, so that several pieces
            // leave in one call.
            if (!body.HasPending() || MoreToReceive(socket->HSocket())) return;
            try {
                body.WritePending();
            } catch (Exception& e) {
                // As a failed write while the client delivers the body: the request is aborted.
                socket->HandleBgException(e);
            }
        };
        client.OnHeaderEnd = [&](TObject*) {
            if (o.includeHeader) {
                // As it came on the wire: CR LF line ends and the empty line after it.
                std::string header;
                for (const std::string& line : client.ReceivedHeader())
                    header += line + "\r\n";
                // The header is only handed to the body stream here. WriteOut puts it before the
                // first body bytes, so it shares the body's fate: held back, written or dropped
                // with it.
                body.SetHeader(header + "\r\n");
            }
            // Only a successful answer goes out as it arrives; any other is held until the
            // request's end decides whether it is the result.
            const int code = client.StatusCode();
            // A 200 streams at once, while a 302, 401 or 500 is kept in memory. Flush writes the
            // held body if it turns out to be the result, and Discard drops it if not.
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
        // The texts the window shows for a failed test.
        auto failedText = [&](int code, const std::string& message) {
            // The code is put in front for the get command only, also when -X names another
            // method; post and check texts consist of the message alone.
            return o.command == "get" ? "Error Code : " + std::to_string(code) + "\n" + message : message;
        };
        // Attached only when asked for, after the handlers above, which it keeps calling.
        if (o.verbose || o.timing || !o.jsonFile.empty() || o.haveWriteOut || !o.harFile.empty()) {
            report = std::make_unique<TRequestReport>();
            // Bodies are kept only for the HAR file and only up to its limit; the other users of
            // the report do without them.
            if (!o.harFile.empty()) report->KeepBodies(o.harBodyMax);
            if (o.verbose) report->OnLine = [](const std::string& line) { PrintErr(line + "\n"); };
            report->Attach(client);
        }
        try {
            client.Close();
            client.RunRequestSync(kind);
            // A return without an exception is not yet a success. The body counts as the result
            // until one of the tests below says otherwise, and their order decides which reason is
            // given when several would fit.
            const int code = client.StatusCode();
            writeBody = true;
            if (code == 0) {
                status = CliExitFailed;
                writeBody = false;
                errorText = "HTTP no status code (the answer had no status line)";
            } else if (code == 401 || code == 407) {
                // The client answers a challenge itself; one that is still the answer at the
                // end was refused (or had no credentials to answer it): the test failed.
                status = CliExitFailed;
                // Marks a failure that lies in the status alone, which is the kind --no-fail may
                // turn into a success further down.
                statusFailure = true;
                const bool proxy = code == 407;
                // A redirect to another host went there without the credentials.
                const std::string& withheld = client.CredentialsWithheldFor();
                errorText = failedText(code, client.ReasonPhrase());
                if (client.NtlmChallengeMissing()) {
                    // The reason says it all: no credentials were refused.
                } else if (!proxy && !withheld.empty()) {
                    errorText += "\ncredentials are not sent to another host: " + withheld +
                                 "; --location-trusted sends them";
                } else {
                    // The header of the last response is judged, with the credentials and scheme
                    // that belong to the side that refused: the proxy for 407, the server for 401.
                    errorText += "\n" + ChallengeAdvice(client.ReceivedHeader(), proxy,
                                                        proxy ? o.haveProxyUser : o.haveUser,
                                                        proxy ? o.proxyAuth : o.serverAuth);
                }
            } else if (!client.LocationError().empty()) {
                // A redirect that may not be followed: the document asked for was not reached.
                status = CliExitFailed;
                writeBody = false;
                errorText = failedText(code, client.LocationError());
            } else if (!o.noFollow && IsRedirectStatus(code) && HasHeader(client.ReceivedHeader(), "location") &&
                       client.LocationChangeCurCount() > client.LocationChangeMaxCount()) {
                // A redirect still to follow: the document asked for was not reached.
                status = CliExitFailed;
                // With a limit of 5 this point is reached once the count stands at 6; the message
                // names the limit, not the count.
                writeBody = false;
                errorText = failedText(code, "Stopped after " + std::to_string(client.LocationChangeMaxCount()) +
                                                 " redirects");
            }
        } catch (EHttpException& e) {
            status = CliExitFailed;
            // A status of 400 or more is the server's answer: its body (a service's error
            // document) is the result all the same.
            writeBody = client.RequestDoneError() == 0 && client.StatusCode() >= 400;
            // Follows writeBody on purpose: a transfer that broke off, or one that got no status
            // of 400 or more, is no mere status failure, so --no-fail does not excuse it.
            statusFailure = writeBody;
            errorText = failedText(e.ErrorCode(), e.Message());
        } catch (Exception& e) {
            status = CliExitFailed;
            errorText = e.Message();
        }
        if (statusFailure && !o.failOnStatus) {
            // --no-fail: the answer is the result, whatever its status.
            status = CliExitOk;
            errorText.clear();
        }
        // Ends the progress line before any message is printed, or the message would start in the
        // middle of it.
        progress.Finish(client.RcvdCount(), client.ContentLength());
        if (report) {
            // The report is detached while the client still exists; what it recorded stays usable
            // for the timing, the HAR file and -w.
            report->Detach();
            if (o.timing) PrintErr(report->TimingText());
            if (!o.jsonFile.empty()) reportJson = report->ToJson(-1);
        }
        if (status != CliExitOk && !socksError.empty()) errorText += "\nSOCKS: " + socksError;
        // What was gathered of a body that streamed out goes out whatever the end.
        try {
            body.WritePending();
        } catch (EStreamError&) {
            // body.Error() says why.
        }
        // A failed write aborts the request; its own reason says more than the abort.
        if (!body.Error().empty()) {
            status = CliExitFailed;
            writeBody = false;
            errorText = body.Error();
        }
        client.SetRcvdStream(nullptr);
        client.SetIcsLogger(nullptr);
        client.SetSslContext(nullptr);
        logger.CloseLogFile();
    }
    if (writeBody) {
        try {
            // Flush must come before Commit, which closes the file. If Flush throws, Commit is not
            // reached and the old file stays in place.
            body.Flush();
            if (outFile) outFile->Commit();
        } catch (Exception& e) {
            status = CliExitFailed;
            errorText = e.Message();
        }
    } else {
        // Drops what is still held or pending, so that no part of a body that is not the result
        // follows later.
        body.Discard();
        // A device or pipe was written directly: only a file that would have been replaced is
        // as it was.
        if (outFile && outFile->Opened() && outFile->Replaces()) errorText += "\n" + o.outFile + " was left as it was";
        if (outFile) outFile->Abandon();
    }
    if (!errorText.empty() && (!o.silent || o.showError)) PrintErr(errorText + "\n");
    // JSON, HAR and -w come in this order, and a failure to write one changes status for those
    // after it. The exit status that -w reports therefore includes trouble with the two files.
    if (!o.jsonFile.empty() && !WriteReportJson(o.jsonFile, reportJson, status, errorText)) status = CliExitFailed;
    if (!o.harFile.empty() && report && !WriteCliHar(o, *report, status, errorText)) status = CliExitFailed;
    if (o.haveWriteOut && report) {
        const std::string text = WriteOutText(o.writeOut, *report, status, errorText);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            if (!o.silent || o.showError) PrintErr(std::string(Program) + ": cannot write -w to standard output\n");
            status = CliExitFailed;
        }
    }
    return status;
}

namespace {

// Reads a password from the terminal on standard input without showing it; false when
// standard input is no terminal.
bool AskPassword(const std::string& prompt, std::string& password) {
    // Without a terminal there is nobody to ask; the caller turns false into a usage error that
    // says how to give the password.
    if (::isatty(STDIN_FILENO) != 1) return false;
    termios old {};
    const bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        // Only the echo is switched off. The terminal still delivers whole lines, so corrections
        // with the backspace key work as usual.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Echo goes off before the prompt shows: what is typed after it is never flushed
        // away, and never shown.
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The prompt goes to standard error, which keeps standard output free for the body.
    PrintErr(prompt);
    password.clear();
    char c = 0;
    // Ends at the line break, at the end of the input or on a read error, so an empty line gives
    // an empty password, which is accepted. A carriage return is left out.
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        if (c != '\r') password += c;
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The line break typed by the user was not shown either, so one is written here to keep the
    // next output off the prompt's line.
    PrintErr("\n");
    return true;
}

int UsageError(const std::string& error) {
    PrintErr(std::string(Program) + ": " + error + "\nTry '" + Program + " --help'.\n");
    return CliExitUsage;
}

} // namespace

int CliMain(int argc, char** argv) {
    // serve has options of its own and is taken out before the table is built. The pointer moves
    // on by one, so ServeMain sees the word "serve" where a program finds its name.
    if (argc > 1 && std::string(argv[1]) == "serve") return ServeMain(argc - 1, argv + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    TCliOptions options;
    std::string error;
    // check answers a usage error as a monitoring plugin: UNKNOWN, on standard output.
    auto usageError = [&](const std::string& e) {
        // When parsing failed early, options.command may still be empty, so the first argument is
        // looked at as well; otherwise a mistyped check would answer in the wrong form.
        const bool check = options.command == "check" || (!args.empty() && args.front() == "check");
        return check ? CheckUsageError(e) : UsageError(e);
    };
    if (!ParseCliArgs(args, options, error)) return usageError(error);
    if (options.help || options.version) {
        const std::string text = options.help ? CliUsage() : ProgramVersionText(Program);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return CliExitOk;
    }
    // The settings come before the tests and the password prompts below, because they may supply
    // the URL and the credentials those depend on.
    if (!ApplyCliSettings(options, error)) return usageError(error);
    if (options.showSettings) {
        const std::string text = CliSettingsText(options.settingsFile);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return CliExitOk;
    }
    if (!CheckCliInput(options, error)) return usageError(error);
    // Passwords are asked for last, after the checks have passed, so nobody types one for a run
    // that is refused over a wrong path. A server password is asked for before a proxy password.
    if (options.userNeedsPassword &&
        !AskPassword("Enter host password for user '" + options.user + "': ", options.password))
        return usageError("--user " + options.user +
                          " has no password and there is no terminal to ask for it: give --user NAME:PASSWORD");
    if (options.proxyUserNeedsPassword &&
        !AskPassword("Enter proxy password for user '" + options.proxyUser + "': ", options.proxyPassword))
        return usageError("--proxy-user " + options.proxyUser +
                          " has no password and there is no terminal to ask for it: give --proxy-user NAME:PASSWORD");
    StartNetworkUnits();
    // The command decides first: --repeat is looked at only when it is neither tls-scan nor check,
    // and a count of 0 means a single run. The runs stand between the start and stop of the
    // network units.
    int rc = options.command == "tls-scan" ? TlsScanMain(options)
             : options.command == "check"  ? CheckMain(options)
             : options.repeat.tests > 0     ? RunRepeat(options)
                                            : RunCli(options);
    StopNetworkUnits();
    return rc;
}

} // namespace lp
