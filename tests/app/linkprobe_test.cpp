// The program itself: how it starts with and without a display.
#include <QtGlobal>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/ProcessRunner.h"
#include "app/TestFiles.h"

using lp::test::EnvironmentWithout;
using lp::test::RunProcess;

namespace {
// Every test here starts the built program as a child process with these variables removed from
// its environment, so the session the tests run in cannot decide the outcome. Each case adds back
// only the settings it needs. The first two tests check a child that exits by itself; the last
// expects it to keep running and must end it.
const std::vector<std::string> kDisplayVars = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
}

TEST(Linkprobe, WithoutADisplaySaysSoInOneSentenceAndFails) {
    // Display 4999: no X server is expected there.
    const std::vector<std::string> extras[] = {
        {}, {"QT_QPA_PLATFORM=xcb"}, {"QT_QPA_PLATFORM=wayland;xcb"}, {"DISPLAY=:4999"}};
    for (const auto& extra : extras) {
        SCOPED_TRACE(extra.empty() ? "nothing set" : extra.front());
        lp::test::TempDir cwd;
        auto r = RunProcess({LP_LINKPROBE_EXE}, EnvironmentWithout(kDisplayVars, extra), cwd.Path().string());
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.exitCode, 1); // a plain exit, not a crash
        EXPECT_TRUE(r.out.empty());
        // Stops the test here because back() below is undefined on an empty string.
        ASSERT_FALSE(r.err.empty());
        // One line break in total, and it is the last character: exactly one finished line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
        // It wrote nothing where it was started.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.Path()), {}), 0);
    }
}

// Answered before the window (or Qt's application) needs a display.
TEST(Linkprobe, HelpAndVersionWithoutADisplay) {
    lp::test::TempDir cwd;
    auto version =
        RunProcess({LP_LINKPROBE_EXE, "--version"}, EnvironmentWithout(kDisplayVars), cwd.Path().string());
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.err, "");
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(version.out.rfind("linkprobe " LP_VERSION "\nOpenSSL 3.", 0), 0u) << version.out;
    EXPECT_NE(version.out.find(std::string("\nQt ") + qVersion() + "\n"), std::string::npos) << version.out;
    // The program, OpenSSL and Qt lines make three, which leaves no room for a warning.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 3) << version.out;

    auto help =
        RunProcess({LP_LINKPROBE_EXE, "--help"}, EnvironmentWithout(kDisplayVars), cwd.Path().string());
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: linkprobe ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    // Both runs shared this folder, so one count covers them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.Path()), {}), 0);
}

TEST(Linkprobe, StartsOnTheOffscreenPlatformAndKeepsRunning) {
    auto env = EnvironmentWithout(kDisplayVars, {"QT_QPA_PLATFORM=offscreen"});
    // These pointers refer into the strings of env, which must stay unchanged until the spawn; the
    // null ends the list.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = LP_LINKPROBE_EXE;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    pid_t ended = 0;
    // Polls 20 times, 50 ms apart, so about one second. WNOHANG gives 0 while the child runs, and
    // its pid once it has ended.
    for (int i = 0; i < 20 && ended == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(pid, &status, WNOHANG);
    }
    EXPECT_EQ(ended, 0) << "the program ended at start-up, status " << status;
    // A child that has ended was already reaped above, and its pid may belong to another process.
    if (ended == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
}
