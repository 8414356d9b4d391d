// The HTTP tests' server peers (apache2, squid, python scripts) live with the rest of the tests'
// shared support.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ServerPeers.h"

extern char** environ;
