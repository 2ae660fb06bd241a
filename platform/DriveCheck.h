#pragma once

#include <functional>
#include <string>

// Checking a mounted drive's file system, as chkdsk does: the drive is locked for the whole of
// it (its files are not shown meanwhile, and nothing else writes), then unlocked, which shows
// them again where the file system is sound.
namespace win32 {

struct CheckDriveResult
{
    enum class State
    {
        Clean,
        Repaired,
        Damaged, // damage is left: a repair (or nothing) mends it
        Failed,  // it could not be checked: `message` says why
    };
    State state = State::Failed;
    std::string message; // in plain words, one sentence
};

// `repair`: everything the check can mend is mended, without questions. `output` hears what the
// check prints as it prints it; may be empty.
CheckDriveResult checkDrive(char drive, bool repair, const std::function<void(const std::string&)>& output);

} // namespace win32
