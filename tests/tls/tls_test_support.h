// The test PKI and the in-memory TLS helpers live with the rest of the tests' shared support.
#pragma once

#include "support/TestPki.h"
