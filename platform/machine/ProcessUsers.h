#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The programs that use a mounted file system, as /proc tells them: for a dismount that is
// refused, to say who refused it.
namespace machine {

struct ProcessUse
{
    int pid = 0;
    std::string program;    // its name, as the system gives it
    bool worksInIt = false; // its current folder (or root) is on the file system
    std::string openFile;   // one of its files open there, as /proc names it; empty if none
};

// Every process this user may look at (every one, for root) that uses the file system
// `device` (a stat's st_dev), this process aside. Asked of what the kernel knows already: a
// file system whose server does not answer does not hold the answer up.
std::vector<ProcessUse> processesUsing(dev_t device);

// "vim (pid 4242) has /media/ann/x/notes.txt open; bash (pid 17) works in it", or empty.
// Worded as the tools word a refused dismount (win32::driveUsersText).
// With `naming` false the files are not named ("vim (pid 4242) has files on it open").
std::string processUsesText(const std::vector<ProcessUse>& uses, bool naming);

} // namespace machine
