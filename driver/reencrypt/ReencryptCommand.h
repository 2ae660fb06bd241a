#pragma once

#include <string>
#include <vector>

namespace corbenix {

// `corbenix reencrypt FILE [--raw] [--quiet]`, as `murkwell reencrypt` runs it: the two key
// records (the volume as it is, then as it becomes: TDriverVolumeRecord each, their key
// tables filled) come on standard input, never on the command line. Progress and the outcome
// go to standard error in words for the user. It ends with the program that started it.
inline constexpr const char* kReencryptCommand = "reencrypt";
int runReencryptCommand(const std::vector<std::string>& args);

} // namespace corbenix
