// The resolver gate lives with the rest of the tests' shared support.
#pragma once

#include "support/DnsGate.h"
