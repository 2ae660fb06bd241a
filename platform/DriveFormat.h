#pragma once

#include "base/FileSystemKinds.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Making a file system on a mounted drive: what the format dialog and the command-line tool
// call in the place of the shell's format. The drive is locked for the whole of it, so its
// old file system is unmounted first and nothing else writes meanwhile; at the end it is
// unlocked, and the new file system is mounted.
namespace win32 {

using drivefs::FileSystemChoice;
using drivefs::FileSystemKind;
using drivefs::FileSystemRoute;

// Every file system a drive can be formatted with, the one to offer first at the front: one
// that this machine will then show (exFAT where it can, ext4 otherwise).
std::vector<FileSystemChoice> fileSystemChoices();

// How a drive of each file system offered is shown to this user on this machine, and why.
std::vector<FileSystemRoute> fileSystemRoutes();
// What would make this user's drives better shown here (faster, or shown at all), each as a
// step a person takes; none where nothing would.
std::vector<std::string> routeImprovements();

struct FormatRequest
{
    char drive = '\0';
    FileSystemKind fileSystem = FileSystemKind::ExFat;
    std::string label; // may be empty
    // Quick: only the file system's own structures are written. Full: every sector is first
    // overwritten with encrypted zeros, so that the volume file no longer shows which parts
    // of it were ever written.
    bool quick = true;
};

struct FormatProgress
{
    enum class Stage
    {
        Overwriting, // done and total count bytes
        Making,      // the file system is being made
        Mounting,
    };
    Stage stage = Stage::Overwriting;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct FormatResult
{
    bool ok = false;
    bool cancelled = false; // the drive stays mounted, as it was before (or raw, after a cancelled overwrite)
    std::string message;    // in plain words: what failed, or a note on success
};

// Formats the drive; `progress` is called on the calling thread now and then, and `cancel`
// is looked at between steps (the overwrite stops within a second; making the file system is
// not broken off half-way).
FormatResult formatDrive(const FormatRequest& request,
                         const std::function<void(const FormatProgress&)>& progress,
                         const std::atomic<bool>& cancel);

// While a drive's writes wait for room on the host's disk: what to do, in words ("waits for room
// on the host disk: free space on /home to go on"), and how much waits to be written. Once the
// wait's limit passed, until there is room: words that say so ("found no room on the host disk
// for 60 s: its writes fail as on a full disk until ..."), and nothing waiting. Empty words
// while the drive has room.
struct DriveWait
{
    std::string words;
    std::uint64_t bytes = 0;
    // Writes wait: a dismount would wait too, so it is refused.
    bool waiting() const noexcept { return bytes > 0; }
};
DriveWait driveWaits(char drive);

// What a mounted drive's volume file lost under it, in words ("its volume file ... was removed
// while it was mounted: ..."); empty while the file is whole.
std::string driveLoss(char drive);

// Takes the whole of a new volume file's size on its disk, so that its writes never wait for
// room there (a volume file is sparse otherwise, and takes room only as it is written). What
// was never written still reads as it did. False, with the reason, when the disk has not the
// room.
bool allocateVolumeFile(const std::string& file, std::int64_t bytes, std::string& why);

// What a mounted drive holds: the file system found on it ("ext4", "exFAT", "NTFS", "FAT"; empty
// for a raw drive, whose content is none this machine knows: a new volume, or one opened with
// another password or cipher) and the folder where its files are (empty when none is shown).
struct DriveContents
{
    std::string fileSystem;
    std::string folder;
    std::string way;    // how its files are shown, when they are: "kernel, through udisks2", "fusefat"
    std::string damage; // why its files are not shown, when its check found it damaged
    DriveWait waiting;
    std::string lost; // what its volume file lost under it (removed, cut short), in words (driveLoss)
    // While the service shows its files (or takes them away): what it does now ("checks its
    // ext4 file system"), and for how many seconds it has.
    std::string doing;
    std::int64_t doingFor = 0;
    bool takenAway = false; // what it does takes its files away
};
DriveContents driveContents(char drive);
// Where a mounted drive's files are, without looking into its file system (as driveContents
// does): cheap enough for every refresh of a list. Empty when none are shown.
std::string driveFolder(char drive);

} // namespace win32
