// The HTTP tests' peers (nginx, the scripted peer) live with the rest of the tests' shared support.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/HttpPeers.h"

extern char** environ;
