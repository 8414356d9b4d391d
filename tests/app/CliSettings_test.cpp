// linkprobe-cli --settings: the window's settings file as the source of the URL, the POST body and
// the credentials, against nginx and a peer that counts connections; and --version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <string>
#include <vector>

#include "app/CliRunner.h"
#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/HttpTestPeers.h"
#include "http/IcsBase64.h"
#include "support/Text.h"

using lp::test::NginxPeer;
using lp::test::PeerConn;
using lp::test::ProcessResult;
using lp::test::RunCli;
using lp::test::ScriptedHttpPeer;

using lp::test::Contains;

namespace {

// Runs the command-line program as a child process with a settings file written for each case,
// then compares its exit code, output and error text with what the file and the arguments should
// give. The fixture supplies an nginx peer, whose replies show what was actually sent, and a
// temporary folder that holds the settings file and is the working directory of the runs. The
// second test swaps nginx for a counting peer, so that a failed command can be shown to have made
// no connection. Expected texts are built from the same URLs and credentials that go into the
// files.
class CliSettings : public ::testing::Test {
protected:
    NginxPeer nginx;
    lp::test::TempDir cwd;
    // Gives only the path; a test must write the file before it passes this to a run.
    std::string Ini() const { return cwd.File("linkprobe.ini"); }
};

} // namespace

// The file is read by the window's rules (names without regard to case, blanks trimmed, quotes
// removed, the first [CONNECTION] section); what the command line gives wins over it.
TEST_F(CliSettings, TakesTheWindowsValuesAndTheCommandLineWins) {
    LP_REQUIRE_NGINX(nginx);
    const std::string password = "pa55 w;rd";
    lp::test::WriteFile(Ini(), "; as the window reads it\r\n"
                               "[connection]\r\n"
                               "  geturl = \"" +
                                   nginx.Url("/hdr") + "\" \r\nPostUrl=" + nginx.Url("/echo") +
                                   "\r\nPostLine={\"from\":\"settings\"}\r\nUsername=alice\r\nPassword=" +
                                   password + "\r\n[CONNECTION]\r\nGetUrl=http://127.0.0.1:1/\r\n");
    const std::string aliceAuth = "auth=Basic " + lp::Base64Encode("alice:" + password) + "\n";
    const std::string bobAuth = "auth=Basic " + lp::Base64Encode("bob:other") + "\n";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"GetUrl and the credentials", {"get"}, "GET /hdr HTTP/1.1 conn= " + aliceAuth},
        {"the URL given wins",
         {"get", nginx.Url("/hdr?given")},
         "GET /hdr?given HTTP/1.1 conn= " + aliceAuth},
        {"--user given wins", {"get", "--user", "bob:other"}, "GET /hdr HTTP/1.1 conn= " + bobAuth},
        {"PostUrl and PostLine", {"post"}, "{\"from\":\"settings\"}"},
        {"--data given wins", {"post", "--data", "given"}, "given"},
        {"a URL for post too", {"post", nginx.Url("/echo"), "-d", ""}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = r.args;
        args.insert(args.begin() + 1, {"--settings", Ini()});
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.out, r.out);
    }

    // The password from the file is shown nowhere: not in the report of -v, not in the
    // protocol log, not by --show-settings.
    // (/echo, since /hdr sends the Authorization value back.)
    auto v =
        RunCli({"get", "--settings", Ini(), nginx.Url("/echo"), "-v", "--log", "-"}, cwd.Path().string());
    EXPECT_EQ(v.exitCode, 0) << v.err;
    EXPECT_TRUE(Contains(v.err, "Authorization: Basic ********")) << v.err;
    auto shown = RunCli({"get", "--settings", Ini(), "--show-settings"}, cwd.Path().string());
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, "GetUrl=" + nginx.Url("/hdr") + "\nPostUrl=" + nginx.Url("/echo") +
                             "\nPostLine={\"from\":\"settings\"}\nUsername=alice\nPassword=********\n");
    for (const ProcessResult* p : {&v, &shown})
        for (const std::string& secret : {password, lp::Base64Encode("alice:" + password)}) {
            EXPECT_FALSE(Contains(p->out, secret));
            EXPECT_FALSE(Contains(p->err, secret));
        }
}

// A settings file that cannot give what the command needs is a usage error, and nothing is
// sent: not to the URL the file names for the other command either.
TEST_F(CliSettings, UsageErrorsSendNothing) {
    lp::test::TempDir dir;
    // Reads a request and returns without answering; what matters is the connection count checked
    // at the end.
    ScriptedHttpPeer peer([](PeerConn& conn, int) { conn.ReadRequest(); });
    const std::string url = peer.Url("/x");
    auto file = [&](const std::string& name, const std::string& text) {
        lp::test::WriteFile(dir.File(name), text);
        return dir.File(name);
    };
    const std::string postOnly =
        file("post-only.ini", "[CONNECTION]\nPostUrl=" + url + "\nPassword=s3cret\n");
    const std::string getOnly = file("get-only.ini", "[CONNECTION]\nGetUrl=" + url + "\n");
    const std::string otherSection = file("other.ini", "[WINDOW]\nGetUrl=" + url + "\n");
    // The port is the peer's own, so an attempt to connect in spite of the unsupported scheme
    // would be counted.
    const std::string badUrl =
        file("bad-url.ini", "[CONNECTION]\nGetUrl=ftp://127.0.0.1:" + peer.Port() + "/\n");
    // The NUL is added as a one-character string because a literal converted from a C string would
    // end at it.
    const std::string nulUser =
        file("nul-user.ini", "[CONNECTION]\nGetUrl=" + url + "\nUsername=bo" + std::string(1, '\0') + "b\n");
    const std::string nulPassword =
        file("nul-password.ini",
             "[CONNECTION]\nGetUrl=" + url + "\nUsername=bob\nPassword=s3" + std::string(1, '\0') + "cret\n");
    ::mkdir(dir.File("folder").c_str(), 0755);
    // The second row gives a usable URL and must still fail: a settings file that was named has to
    // be readable even when its values are not needed.
    struct Row {
        std::vector<std::string> args;
        std::string err; // the reason, after "linkprobe-cli: "
    } rows[] = {
        {{"get", "--settings", dir.File("missing.ini")},
         "--settings \"" + dir.File("missing.ini") + "\": No such file"},
        {{"get", "--settings", dir.File("missing.ini"), url},
         "--settings \"" + dir.File("missing.ini") + "\": No such file"},
        {{"get", "--settings", dir.File("folder")},
         "--settings \"" + dir.File("folder") + "\": it is a folder"},
        {{"get", "--settings", postOnly},
         "no URL: give one, or a GetUrl in the [CONNECTION] section of \"" + postOnly + "\""},
        {{"post", "--settings", getOnly},
         "no URL: give one, or a PostUrl in the [CONNECTION] section of \"" + getOnly + "\""},
        {{"get", "--settings", otherSection}, "no URL: give one, or a GetUrl"},
        {{"get", "--settings", badUrl}, "GetUrl of \"" + badUrl + "\": bad URL \"ftp://127.0.0.1:"},
        {{"get", "--settings", nulUser}, "Username of \"" + nulUser + "\" \"bo\\0b\" holds a line break"},
        {{"get", "--settings", nulPassword}, "Password of \"" + nulPassword + "\" holds a line break"},
        {{"get", "--settings", ""}, "--settings needs a file name"},
        {{"get"}, "URL is required (or --settings FILE with a GetUrl)"},
        {{"post"}, "URL is required (or --settings FILE with a PostUrl)"},
        {{"get", "--show-settings"}, "--show-settings needs --settings FILE"},
        {{"tls-scan", "https://127.0.0.1/", "--settings", getOnly}, "--settings does not go with tls-scan"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.err);
        auto p = RunCli(r.args, dir.Path().string());
        EXPECT_EQ(p.exitCode, 2);
        EXPECT_EQ(p.out, "");
        // rfind with position 0 matches only at the start, so a row may give just the beginning of
        // a message, as the [WINDOW] row does.
        EXPECT_EQ(p.err.rfind("linkprobe-cli: " + r.err, 0), 0u) << p.err;
        EXPECT_FALSE(Contains(p.err, "s3cret")) << p.err;
    }
    // Counted once for all rows together, so a single connection from any of them fails the test.
    EXPECT_EQ(peer.Connections(), 0);
}

// Checks that --version succeeds with or without a command in front, and that the help text names
// both options.
TEST(CliVersion, NamesTheProgramAndTheOpenSslInUse) {
    lp::test::TempDir cwd;
    // "get --version" has no URL, which would otherwise be a usage error, so the version request
    // has to be handled first. Only the first element spells out its type; the list's type is
    // deduced from it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"get", "--version"}}) {
        auto p = RunCli(args, cwd.Path().string());
        EXPECT_EQ(p.exitCode, 0);
        EXPECT_EQ(p.err, "");
        // Only the major OpenSSL version is fixed, so a minor update does not break the test.
        EXPECT_EQ(p.out.rfind("linkprobe-cli " LP_VERSION "\nOpenSSL 3.", 0), 0u) << p.out;
        EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 2) << p.out;
    }
    auto help = RunCli({"--help"}, cwd.Path().string());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "--version")) << help.out;
    EXPECT_TRUE(Contains(help.out, "--settings FILE")) << help.out;
}
