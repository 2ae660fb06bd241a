#pragma once

#include <string>
#include <vector>

namespace corbenix {

// Exit codes of the corbenix command, so scripts can tell the cases apart.
enum ExitCode : int
{
    kOk = 0,
    kFailed = 1,        // something went wrong; the message says what
    kAlreadyRunning = 2,
    kNotRunning = 3,
    kNotInstalled = 4,
    kFilesOpen = 5,     // stop refused: files are open on a drive
    kUsage = 64,
};

int runCommand(const std::vector<std::string>& args);

} // namespace corbenix
