// The report tests' PKI lives with the rest of the tests' shared support.
#pragma once

#include "support/ReportPki.h"
