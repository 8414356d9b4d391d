// ./run on a machine without a graphical display (scripts/run-without-display.sh, which ./run
// calls after the build): the Get test of the settings file, arguments for linkprobe-cli, and
// the first test against linkprobe-cli serve.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/ProcessRunner.h"
#include "app/TestFiles.h"
#include "http/HttpTestPeers.h"
#include "support/TestPki.h"
#include "support/Text.h"

using lp::test::NginxPeer;
using lp::test::ProcessResult;

using lp::test::Contains;

namespace {

const std::string Scripts = std::string(LP_SOURCE_DIR) + "/scripts/";

std::vector<std::string> NoDisplay(const std::vector<std::string>& add = {}) {
    return lp::test::EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, add);
}

// The script as ./run calls it, with the given linkprobe-cli and settings file.
ProcessResult RunWithoutDisplay(const std::string& cli, const std::string& ini,
                                const std::vector<std::string>& args, const std::string& cwd,
                                const std::vector<std::string>& env = NoDisplay()) {
    std::vector<std::string> argv = {"/bin/bash", Scripts + "run-without-display.sh", cli, ini};
    argv.insert(argv.end(), args.begin(), args.end());
    return lp::test::RunProcess(argv, env, cwd);
}

// The last lines of a text, without their line breaks.
std::vector<std::string> LastLines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    while (lines.size() < count && end > 0) {
        const std::size_t begin = text.rfind('\n', end - 1);
        const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
        lines.insert(lines.begin(), text.substr(from, end - from));
        if (begin == std::string::npos) break;
        end = begin;
    }
    return lines;
}

} // namespace

TEST(RunWithoutDisplay, TestsTheGetUrlOfTheSettingsFileOrTheUrlGiven) {
    NginxPeer nginx;
    LP_REQUIRE_NGINX(nginx);
    nginx.WriteFile("page.txt", "the page\n");
    lp::test::TempDir cwd;
    EXPECT_EQ(lp::test::RunProcess({"/bin/bash", Scripts + "display-available.sh"}, NoDisplay()).exitCode, 1);
    EXPECT_EQ(lp::test::RunProcess({"/bin/bash", Scripts + "display-available.sh"},
                                   NoDisplay({"QT_QPA_PLATFORM=offscreen"}))
                  .exitCode,
              0);

    // linkprobe-cli reads the file by the window's rules: names without regard to case, blanks
    // trimmed, quotes removed, the first [CONNECTION] section.
    const std::string ini = cwd.File("linkprobe.ini");
    const std::string url = nginx.Url("/page.txt");
    lp::test::WriteFile(
        ini, "; test settings\r\n[connection]\r\n  geturl = \"" + url +
                 "\" \r\nPostUrl=http://127.0.0.1:1/\r\n[CONNECTION]\r\nGetUrl=http://127.0.0.1:1/\r\n");
    auto run = RunWithoutDisplay(LP_LINKPROBE_CLI_EXE, ini, {"-v"}, cwd.Path().string());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "the page\n");
    EXPECT_EQ(run.err.rfind("run: no graphical display; running linkprobe-cli get " + url + " (GetUrl of " +
                                ini + ")\n* 127.0.0.1 resolved to ",
                            0),
              0u)
        << run.err;

    // Arguments that begin with a command go to linkprobe-cli as they are, whatever the file says.
    for (const std::string& text :
         {std::string("[CONNECTION]\nGetUrl=http://127.0.0.1:1/\n"), std::string()}) {
        lp::test::WriteFile(ini, text);
        auto given = RunWithoutDisplay(LP_LINKPROBE_CLI_EXE, ini, {"get", url}, cwd.Path().string());
        EXPECT_EQ(given.exitCode, 0) << given.err;
        EXPECT_EQ(given.out, "the page\n");
        EXPECT_EQ(given.err, "");
    }
    // Options alone need a GetUrl to go with.
    lp::test::WriteFile(ini, "[CONNECTION]\nPostUrl=" + url + "\n");
    auto options = RunWithoutDisplay(LP_LINKPROBE_CLI_EXE, ini, {"-v"}, cwd.Path().string());
    EXPECT_EQ(options.exitCode, 2);
    EXPECT_EQ(options.out, "");
    EXPECT_EQ(options.err, "run: no graphical display, and " + ini +
                               " has no GetUrl to test: give a URL, ./run get URL -v\n");
}

// Without a GetUrl and without arguments: linkprobe-cli serve on a free loopback port with its
// own certificate, one HTTPS test against it with the report and the timing, the server stopped,
// then two lines on testing one's own service.
TEST(RunWithoutDisplay, FirstTestAgainstTheServeCommand) {
    lp::test::TempDir cwd, tmp;
    if (lp::test::RunProcess({LP_LINKPROBE_CLI_EXE, "serve", "--help"}, NoDisplay()).exitCode != 0)
        GTEST_SKIP() << "linkprobe-cli serve is not in this build yet: the first test of ./run needs it";
    const std::string ini = cwd.File("linkprobe.ini");
    lp::test::WriteFile(ini, "[CONNECTION]\nPostUrl=http://127.0.0.1:1/\nUsername=someone\n");
    auto run = RunWithoutDisplay(LP_LINKPROBE_CLI_EXE, ini, {}, cwd.Path().string(),
                                 NoDisplay({"TMPDIR=" + tmp.Path().string()}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "GET /echo HTTP/1.")) << run.out; // the request, as the server saw it
    EXPECT_EQ(run.err.rfind("run: no graphical display, and no GetUrl in " + ini +
                                ": a first test against linkprobe-cli serve",
                            0),
              0u)
        << run.err;
    for (const char* part : {"\nrun: linkprobe-cli get -v --timing --cacert ", "\n* Verification: ok\n",
                             "\n< HTTP/1.1 200 ", "\nExchange 1: GET https://127.0.0.1:", "\n  total "})
        EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
    const std::vector<std::string> last = LastLines(run.err, 2);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].rfind("run: to test your own service: ./run get https://", 0), 0u) << last[0];
    EXPECT_EQ(last[1].rfind("run: or put GetUrl=https://", 0), 0u) << last[1];
    EXPECT_TRUE(Contains(last[1], ini)) << last[1];
    // Its own folder for the server's output is gone.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.Path()))
        EXPECT_NE(entry.path().filename().string().rfind("linkprobe-run.", 0), 0u) << entry.path();
}

// When the server does not start or the test fails, the script says so and ends non-zero. A
// stand-in for linkprobe-cli plays the server's part; everything else goes to the real one.
TEST(RunWithoutDisplay, ServerOrTestFailureEndsNonZeroWithTheReason) {
    lp::test::TempDir cwd;
    // A real CA: linkprobe-cli reads it before it connects (to nothing, on port 1).
    std::filesystem::copy_file(lp::test::Pki().caCert, cwd.File("ca.pem"));
    struct Row {
        const char* what;
        std::string serve; // what the stand-in's serve does
        std::vector<std::string> err;
    } rows[] = {
        {"the server cannot listen",
         "echo 'serve: cannot listen on 127.0.0.1:0' >&2; exit 1",
         {"run: linkprobe-cli serve did not start (it wrote \"\" and \"\", exit status 1):\n"
          "serve: cannot listen on 127.0.0.1:0\n"}},
        {"the server says something else",
         "echo 'Listening on http://127.0.0.1:8080/'; echo 'CA certificate: " + cwd.File("ca.pem") +
             "'; exec sleep 60",
         {"run: linkprobe-cli serve did not start (it wrote \"Listening on http://127.0.0.1:8080/\" and "
          "\"CA certificate: " +
          cwd.File("ca.pem") + "\", exit status 143):\n"}},
        {"the test fails",
         "echo 'Listening on https://127.0.0.1:1/'; echo 'CA certificate: " + cwd.File("ca.pem") +
             "'; exec sleep 60",
         {"\nError Code : ",
          "\nrun: the test against linkprobe-cli serve failed (linkprobe-cli exit status 1)\n"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string standIn = cwd.File("cli");
        lp::test::WriteFile(standIn, "#!/bin/bash\nif [ \"$1\" = serve ]; then " + r.serve + "; fi\nexec '" +
                                         std::string(LP_LINKPROBE_CLI_EXE) + "' \"$@\"\n");
        ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
        auto run = RunWithoutDisplay(standIn, cwd.File("none.ini"), {}, cwd.Path().string());
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.out, "");
        for (const std::string& part : r.err)
            EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
        EXPECT_FALSE(Contains(run.err, "run: to test your own service")) << run.err;
    }
}
