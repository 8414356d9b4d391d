// Real servers as test peers: child processes in temporary folders, on loopback ports, stopped by
// their process id. All of it lives with the rest of the tests' shared support.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Loopback.h"

namespace lp::test {

using PeerProcess = ChildProcess;

// The folder of the socket tests' own files (peer scripts).
inline std::string SocketTestDir() {
    return std::string(LP_TESTS_DIR) + "/socket";
}

} // namespace lp::test
