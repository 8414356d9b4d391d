// The TLS peers (openssl s_server, nginx) live with the rest of the tests' shared support.
#pragma once

#include "ProcessPeer.h"
#include "support/TlsPeers.h"
