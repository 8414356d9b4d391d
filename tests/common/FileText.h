// Whole-file reads live with the rest of the tests' shared support.
#pragma once

#include "support/Files.h"
