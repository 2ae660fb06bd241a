/*
 * Words the reason a drive is still mounted, for a person to act on. Causes are tried in a fixed
 * order and the first that applies is returned alone, so the users are asked for only when no
 * wait, timeout or work under way explains it.
 */
#include "platform/DriveUsers.h"

#include "platform/DriveFormat.h"
#include "platform/Win32Types.h"

namespace win32 {

std::string driveUsersText(const std::vector<DriveUser>& users)
{
    std::string text;
    for (const DriveUser& u : users) {
        text += text.empty() ? "" : "; ";
        text += (u.program.empty() ? std::string("a program") : u.program) + " (pid " + std::to_string(u.pid) + ") ";
        // With neither flag set the text still says "works in it". Two users might read "vim (pid
        // 12) has files on it open; a program (pid 40) works in it".
        text += u.holdsFiles && u.worksInIt ? "works in it and has files on it open"
                : u.holdsFiles              ? "has files on it open"
                                            : "works in it";
    }
    return text;
}

std::string whyStillMounted(char drive, std::uint32_t error)
{
    // Tests the bytes, not the words: a wait past its limit has words but nothing waiting, and
    // falls through to the next causes.
    if (const DriveWait wait = driveWaits(drive); wait.waiting())
        return "it " + wait.words + " (a dismount writes out what it holds, and that waits too)";
    if (error == ERROR_SEM_TIMEOUT)
        return "the program that shows its files does not answer (stopped or hung; see the service's log)";
    if (const DriveContents contents = driveContents(drive); !contents.doing.empty())
        return std::string("it is still ") + (contents.takenAway ? "being taken away" : "being shown") + " (it " +
               contents.doing + "); dismount it once that is done";
    // An empty list gives empty text, which leads to the last answer.
    if (const std::string users = driveUsersText(driveUsers(drive)); !users.empty())
        return users;
    return "it is in use, by no program of this user's that the system names (another user's, or one that reads "
           "its plaintext)";
}

} // namespace win32
