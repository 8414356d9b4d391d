// linkprobe-cli serve: the project's own test peer, run from the command line.
#pragma once

namespace lp {

// argv[0] is "serve"; the exit code: 0 after SIGINT or SIGTERM, 1 when the server cannot
// start, 2 for a bad option.
int ServeMain(int argc, char** argv);

} // namespace lp
