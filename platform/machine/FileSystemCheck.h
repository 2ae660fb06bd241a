#pragma once

#include <functional>
#include <string>
#include <vector>

// Each file system's own check, run on a drive's plaintext file: before the kernel is given a
// volume to parse (it may come from anyone, as a USB stick does), after a crash before its
// files are shown, and when the user asks for a repair.
namespace machine {

enum class CheckMode
{
    Look,   // changes nothing: says whether it is damaged
    Preen,  // replays what a crash left and repairs what is safe to repair without asking
    Repair, // repairs everything it can, answering yes to every question
};

enum class CheckVerdict
{
    Clean,
    Repaired,  // it was not clean and is now (Preen, Repair)
    Damaged,   // damage is left that only a Repair (or nothing) mends
    NotRun,    // no check for this file system here, or it could not do its work
};

struct CheckResult
{
    CheckVerdict verdict = CheckVerdict::NotRun;
    std::string program; // "e2fsck"
    std::string output;  // what it printed, whole
    std::string summary; // its last line that says something, for a message
};

// The command that checks a `type` ("ext4", "vfat", ...) file system at `device`; empty when
// this machine has no program for it. `force` has a check read all of it even where the file
// system says it was closed cleanly, which a stranger's volume can say of anything.
std::vector<std::string> checkCommand(const std::string& type, const std::string& device, CheckMode mode,
                                      bool force);

// What an exit status of that command means.
CheckVerdict checkVerdict(const std::string& type, CheckMode mode, int status);

// Runs the check as a child and waits for it; `output` (may be empty) hears what it prints
// as it prints it.
CheckResult runCheck(const std::string& type, const std::string& device, CheckMode mode, bool force,
                     const std::function<void(const std::string&)>& output = {});

} // namespace machine
