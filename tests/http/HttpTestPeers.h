// The HTTP tests' peers (nginx, the scripted peer) live with the rest of the tests' shared support.
#pragma once

#include "support/HttpPeers.h"
