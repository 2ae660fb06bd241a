#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The programs that keep a mounted drive in use, where the system can tell: so that a refused
// dismount says who refused it, not a guess.
namespace win32 {

struct DriveUser
{
    int pid = 0;
    std::string program; // its name, as the system gives it
    bool worksInIt = false; // its current folder is on the drive
    bool holdsFiles = false; // it has files on the drive open
};

// Those of this user's programs (every program, for root) that use the drive's files, the
// asking process aside; none where the drive shows no files, or the system does not say.
std::vector<DriveUser> driveUsers(char drive);

// "vim (pid 4242) has files on it open; bash (pid 17) works in it", or empty.
std::string driveUsersText(const std::vector<DriveUser>& users);

// Why a drive whose dismount was refused (`error`, the platform's code for it) stays mounted,
// as truly as it can be told, for the window and the tool alike: its writes wait for room, the
// program that shows its files does not answer, it is still being shown (or taken away), or
// which of this user's programs use it.
std::string whyStillMounted(char drive, std::uint32_t error);

} // namespace win32
