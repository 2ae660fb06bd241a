/*
 * Checks, and on request repairs, the file system of a mounted drive by running the checking
 * program on the drive's plaintext. Everything that can rule the check out is tried before the
 * volume is locked, so a refusal leaves the drive's files undisturbed. The lock is then held for
 * the run, and the verdict becomes a message for the user.
 */
#include "platform/DriveCheck.h"

#include "platform/DriveLetters.h"
#include "platform/Win32Api.h"
#include "platform/Win32Handles.h"
#include "platform/emulated/DrivePlaintext.h"
#include "platform/machine/FileSystemCheck.h"
#include "platform/machine/FileSystemProbe.h"

namespace win32 {

using namespace ::machine;

namespace {

CheckDriveResult failed(std::string message)
{
    return {CheckDriveResult::State::Failed, std::move(message)};
}

} // namespace

// For 'E' the messages say "E:" and the device opened is \\.\E:. `output` is passed on to the
// checker's run, while the result carries only the closing message.
CheckDriveResult checkDrive(char drive, bool repair, const std::function<void(const std::string&)>& output)
{
    const char letter = drives::upper(drive);
    const std::string name = std::string(1, letter) + ":";
    // Asks for write access only to repair, so a plain look needs no more than read access.
    UniqueHandle h(CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | (repair ? GENERIC_WRITE : 0),
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    // Zeroed first, then filled by the query; its ReadOnly field and the plaintext path both
    // depend on that query having succeeded.
    TDriverVolumeRecord record{};
    if (!h || !emulated::queryOf(h.get(), record))
        return failed(name + " is not a mounted volume.");
    if (repair && record.ReadOnly != 0)
        return failed(name + " is mounted read-only; mount it writable to repair it.");
    const std::string plaintext = emulated::plaintextOf(record);
    if (plaintext.empty())
        return failed("The driver service shows no plaintext for " + name + " (it runs without FUSE), so it cannot be checked.");
    const std::string type = machine::probeFileSystem(plaintext);
    if (type.empty())
        return failed(name + " holds no file system that can be recognised: a new volume, or a wrong password or cipher?");
    const auto mode = repair ? machine::CheckMode::Repair : machine::CheckMode::Look;
    // Only asks whether a command exists for this type and mode. Doing so before the lock avoids
    // taking the drive from its users for a check that cannot run.
    if (machine::checkCommand(type, plaintext, mode, true).empty())
        return failed("This machine has no program that checks " + type + " file systems.");
    // The lock is refused while files are open, which keeps the checker from working on a file
    // system that is changing under it.
    if (!emulated::control(h.get(), FSCTL_LOCK_VOLUME))
        return failed(name + " is in use: close every file and folder open on it, then try again.");
    // Nothing returns between lock and unlock: the result is kept and judged only after the volume
    // has been released.
    const auto result = machine::runCheck(type, plaintext, mode, true, output);
    // The unlock shows its files again, once the service's own check finds them sound.
    emulated::control(h.get(), FSCTL_UNLOCK_VOLUME);
    switch (result.verdict) {
    case machine::CheckVerdict::Clean:
        return {CheckDriveResult::State::Clean, name + " " + type + ": no damage found."};
    case machine::CheckVerdict::Repaired:
        return {CheckDriveResult::State::Repaired, name + " " + type + ": repaired."};
    case machine::CheckVerdict::Damaged:
        // Damage found by a look suggests the repair command, for E "murkwell check E --repair";
        // after a repair it means damage remains, and the program is named.
        return {CheckDriveResult::State::Damaged,
                name + " " + type + (repair ? ": damage is left that " + result.program + " could not repair."
                                            : ": damaged. Repair it with: murkwell check " + std::string(1, letter) +
                                                  " --repair")};
    // Leaves the switch for the failure below, which gives the run's summary as the reason.
    case machine::CheckVerdict::NotRun:
        break;
    }
    return failed(name + " could not be checked: " + result.summary + ".");
}

} // namespace win32
