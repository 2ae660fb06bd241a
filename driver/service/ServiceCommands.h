/*
 * Dispatches the command line to one service command.
 */
#pragma once

#include "driver/service/ServiceState.h"

#include <string>
#include <vector>

namespace corbenix {

// args[0] is the command, not the program; empty args return kUsage.
int runCommand(const std::vector<std::string>& args);

} // namespace corbenix
