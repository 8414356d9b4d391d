// Running a program to its end lives with the tests' other child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcess.h"

extern char** environ;

#ifdef LP_LINKPROBE_CLI_EXE
#include <string>
#include <vector>

namespace lp::test {

// linkprobe-cli with args, run to its end in cwd with the environment as it is.
inline ProcessResult RunCli(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), LP_LINKPROBE_CLI_EXE);
    return RunProcess(args, EnvironmentWithout({}), cwd);
}

} // namespace lp::test
#endif
