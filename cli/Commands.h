#pragma once

#include "cli/CommandLine.h"

// Runs one command of `murkwell` and returns its exit code; what it did goes to standard
// output, what went wrong to standard error, one line each.
int RunCommand(const CommandLine& line);
