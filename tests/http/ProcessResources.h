// The process's descriptor, thread and memory counts live with the rest of the tests' shared support.
#pragma once

#include "support/ProcessResources.h"
