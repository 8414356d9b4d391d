// The loopback ports of the test peers live with the rest of the tests' shared support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Loopback.h"
