// The authentication peers live with the rest of the tests' shared support.
#pragma once

#include "support/AuthPeers.h"
