// The HTTP tests' server peers (apache2, squid, python scripts) live with the rest of the tests'
// shared support.
#pragma once

#include "support/ServerPeers.h"
