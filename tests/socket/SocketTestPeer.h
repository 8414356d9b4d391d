// The scripted socket peer and the event recorder live with the rest of the tests' shared support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/SocketPeer.h"
