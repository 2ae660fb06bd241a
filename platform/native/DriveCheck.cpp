// Checking on Windows is Windows' own: chkdsk.exe, which locks the drive itself (and offers
// to dismount it, which /X does without asking) and prints to the console it shares with us.
#include "platform/DriveCheck.h"
#include "platform/DriveLetters.h"

#include <windows.h>

namespace win32 {

CheckDriveResult checkDrive(char drive, bool repair, const std::function<void(const std::string&)>&)
{
    const char letter = drives::upper(drive);
    const std::string name = std::string(1, letter) + ":";
    char folder[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryA(folder, MAX_PATH);
    const std::string program = n > 0 && n < MAX_PATH ? std::string(folder, n) + "\\chkdsk.exe" : std::string();
    if (program.empty() || ::GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES)
        return {CheckDriveResult::State::Failed, "chkdsk.exe is not in the system folder."};
    std::string commandLine = "\"" + program + "\" " + name + (repair ? " /F /X" : "");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return {CheckDriveResult::State::Failed,
                "chkdsk.exe could not be started (error " + std::to_string(::GetLastError()) + ")."};
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 3;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    // chkdsk: 0 no errors, 1 errors found and fixed, 2 clean-up done (or not, without /F), 3 it
    // could not check, or errors are left.
    switch (code) {
    case 0:
        return {CheckDriveResult::State::Clean, name + " no damage found."};
    case 1:
    case 2:
        return {repair ? CheckDriveResult::State::Repaired : CheckDriveResult::State::Damaged,
                name + (repair ? " repaired." : " needs a repair: murkwell check " + std::string(1, letter) + " --repair")};
    default:
        return {CheckDriveResult::State::Damaged, name + " chkdsk found damage it did not repair (exit code 3)."};
    }
}

} // namespace win32
