// The loopback ports of the test peers live with the rest of the tests' shared support.
#pragma once

#include "support/Loopback.h"
