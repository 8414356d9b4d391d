// Running a program to its end lives with the tests' other child processes.
#pragma once

#include "support/ChildProcess.h"
