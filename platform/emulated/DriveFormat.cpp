/*
 * Formats a mounted encrypted volume and gathers what is known about a drive. formatDrive opens
 * the volume, checks it, locks it, overwrites it with zeros unless a quick format was asked for,
 * runs the file system's own program on the plaintext file behind the drive, and unlocks it. A
 * failure between lock and unlock has to give the lock back before it returns. The remaining drive
 * functions only read, turning the notes kept under a drive letter into a folder, a wait, a loss
 * or a full DriveContents. allocateVolumeFile stands apart: it works on a host file, not on a
 * drive.
 */
#include "platform/DriveFormat.h"

#include "platform/DriveLetters.h"
#include "platform/DriverInterface.h"
#include "platform/Win32Api.h"
#include "platform/Win32Handles.h"
#include "platform/machine/ChildProcess.h"
#include "platform/emulated/DrivePlaintext.h"
#include "platform/machine/DriveNotes.h"
#include "platform/machine/FileSystemProbe.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/MachinePaths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace win32 {

using namespace ::machine;

using emulated::control;
using emulated::plaintextOf;
using emulated::queryOf;

namespace {

// A multiple of 512, so a total cut to whole sectors is also written in requests of whole sectors.
constexpr DWORD kChunk = 1u << 20; // one request through the driver's shared buffer

std::string driveName(char drive)
{
    return std::string(1, drive) + ":";
}

// Trailing line ends and blanks are dropped first, so the last line with text in it comes back:
// "a\nbad size\n\n" gives "bad size". Text made of nothing else gives an empty string.
std::string lastLine(const std::string& text)
{
    std::size_t end = text.find_last_not_of("\n\r ");
    if (end == std::string::npos)
        return {};
    // The search runs backwards from the last kept character, so the line ends already dropped
    // cannot be taken for the start of the line.
    const std::size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

FormatResult failed(std::string message)
{
    FormatResult r;
    r.message = std::move(message);
    // Callers add a full stop to text that may bring its own: "no room." then ends in "..", and
    // one of the two is taken off.
    if (r.message.size() > 1 && r.message.compare(r.message.size() - 2, 2, "..") == 0)
        r.message.pop_back(); // a quoted sentence ends with its own full stop
    return r;
}

// mkfs.ext4 gives the new root folder to whoever formats (root_owner), but makes lost+found
// root's alone, which an ordinary user can then neither list nor copy: everything in a new
// drive belongs to its owner. Set on the new file system itself, while the drive is locked.
void giveLostAndFoundToOwner(const std::string& plaintext)
{
    // Without debugfs the folder stays root's and the format still succeeds, since nothing is
    // reported back from here.
    const std::string debugfs = machine::systemProgram("debugfs");
    if (debugfs.empty())
        return;
    // One -R carries one request, so the owner and the group take a run each. The ids are the
    // effective ones of this process.
    for (const std::string& field : {"uid " + std::to_string(::geteuid()), "gid " + std::to_string(::getegid())}) {
        std::string why;
        // A run that cannot start is passed over, and the wait is bounded so that a stuck debugfs
        // cannot hold the locked drive for good.
        if (auto child = machine::ChildProcess::start({debugfs, "-w", "-R", "set_inode_field lost+found " + field,
                                                        plaintext},
                                                       {}, why))
            child->wait(std::chrono::seconds(30));
    }
}

// Every sector written with zeros through the driver, which stores them encrypted.
bool overwrite(HANDLE h, std::uint64_t size, const std::function<void(const FormatProgress&)>& progress,
               const std::atomic<bool>& cancel, std::string& why)
{
    std::vector<std::uint8_t> zeros(kChunk, 0);
    std::int64_t position = 0;
    if (!SetFilePointerEx(h, 0, &position, FILE_BEGIN)) {
        why = "could not reach the start of the drive";
        return false;
    }
    // Only whole sectors are written: a size of 1300 gives 1300 / 512 * 512 = 1024. A size below
    // 512 gives 0, and the loop then neither writes nor reports.
    const std::uint64_t total = size / 512 * 512;
    FormatProgress p{FormatProgress::Stage::Overwriting, 0, total};
    // The first chunk is reported at once, the rest ten times a second.
    auto said = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (p.done < total) {
        // Cancelling leaves `why` empty, and formatDrive tells it from a failure by that alone, so
        // each failing path here must fill `why`.
        if (cancel.load())
            return false;
        // The last request may be shorter: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const auto length = static_cast<DWORD>(std::min<std::uint64_t>(kChunk, total - p.done));
        DWORD written = 0;
        // A short write counts as a failure too, so p.done grows by complete requests and the
        // message names the byte where the failed one began.
        if (!WriteFile(h, zeros.data(), length, &written, nullptr) || written != length) {
            why = "writing the drive failed at byte " + std::to_string(p.done) + " (error " +
                  std::to_string(GetLastError()) + ")";
            return false;
        }
        p.done += written;
        // The second condition lets the last chunk through however soon it follows, so the caller
        // sees the total reached.
        if (const auto now = std::chrono::steady_clock::now();
            now - said >= std::chrono::milliseconds(100) || p.done == total) {
            said = now;
            if (progress)
                progress(p);
        }
    }
    return true;
}

} // namespace

// Whatever can be refused is refused before the lock, while the volume is still untouched.
// `progress` may be empty. `cancel` is looked at only while overwriting: a quick format never
// reads it, and once the file system's program has started it runs to its end.
FormatResult formatDrive(const FormatRequest& request,
                         const std::function<void(const FormatProgress&)>& progress,
                         const std::atomic<bool>& cancel)
{
    const char drive = drives::upper(request.drive);
    // The limit is compared with bytes, not characters: an accented letter in UTF-8 can take two
    // of them.
    for (const auto& choice : fileSystemChoices())
        if (choice.kind == request.fileSystem && request.label.size() > static_cast<std::size_t>(choice.labelLength))
            return failed("A volume label of " + choice.name + " takes at most " + std::to_string(choice.labelLength) +
                          " bytes; this one has " + std::to_string(request.label.size()) + ".");
    // For drive X this is \\.\X:, the volume itself rather than a folder on it.
    const std::string path = "\\\\.\\" + driveName(drive);
    // Write access is for the overwriting. This one handle queries, locks, overwrites and unlocks,
    // so it has to stay open until the unlock is done.
    UniqueHandle h(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr));
    TDriverVolumeRecord record{};
    // A fixed drive of the machine opens as well, but its handle answers no control call, so the
    // query turns it away here.
    if (!h || !queryOf(h.get(), record))
        return failed(driveName(drive) + " is not a mounted volume.");
    if (record.ReadOnly != 0)
        return failed(driveName(drive) + " is mounted read-only; it cannot be formatted.");
    const std::string plaintext = plaintextOf(record);
    if (plaintext.empty())
        return failed("The driver service shows no plaintext for " + driveName(drive) +
                      " (it runs without FUSE), so no file system can be made on it.");
    // Built before the lock, so a missing program is found out before any sector has been
    // overwritten.
    const auto command = machine::makeFileSystemCommand(request.fileSystem, plaintext, request.label);
    if (command.empty())
        return failed("The program that makes this file system is not installed.");
    // From here on the drive is locked, and each early return below unlocks it first.
    if (!control(h.get(), FSCTL_LOCK_VOLUME))
        return failed(driveName(drive) +
                      " is in use: close every file and folder open on it, then try again.");

    FormatResult result;
    std::string why;
    // A quick format skips this step, so old sectors keep their content except where the new file
    // system writes.
    if (!request.quick &&
        !overwrite(h.get(), static_cast<std::uint64_t>(record.FileSize), progress, cancel, why)) {
        control(h.get(), FSCTL_UNLOCK_VOLUME);
        if (why.empty()) {
            result.cancelled = true;
            result.message = "Cancelled; " + driveName(drive) + " stays mounted, without a file system.";
            return result;
        }
        return failed("The drive could not be overwritten: " + why + ".");
    }
    if (progress)
        progress({FormatProgress::Stage::Making, 0, 0});
    // mkfs says what went wrong on its standard error; its standard output has its version
    // banner, which a pipe flushes last.
    machine::ChildProcess::Options apart;
    apart.errorsApart = true;
    auto child = machine::ChildProcess::start(command, apart, why);
    if (!child) {
        control(h.get(), FSCTL_UNLOCK_VOLUME);
        return failed(why + ".");
    }
    std::string said, complained;
    std::optional<int> status;
    // Both outputs are taken every 50 ms while the program runs: a child whose pipe fills up stops
    // at its next write and would never end.
    while (!(status = child->wait(std::chrono::milliseconds(50)))) {
        said += child->takeOutput();
        complained += child->takeErrors();
    }
    // Taken once more for what was written between the last look and the end of the program.
    said += child->takeOutput();
    complained += child->takeErrors();
    const std::string program = std::filesystem::path(command[0]).filename().string();
    // A program ended by a signal has no exit status, so WIFEXITED must be asked before
    // WEXITSTATUS means anything.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        control(h.get(), FSCTL_UNLOCK_VOLUME);
        std::string line = lastLine(complained.empty() ? said : complained);
        // The 2 counts the colon and the blank: from "mkfs.ext4: no room" the first 9 + 2 = 11
        // characters go and "no room" stays.
        if (line.compare(0, program.size() + 2, program + ": ") == 0)
            line.erase(0, program.size() + 2); // the message names the program already
        return failed(program + " could not make the file system" + (line.empty() ? "" : ": " + line) + ".");
    }
    if (request.fileSystem == FileSystemKind::Ext4)
        giveLostAndFoundToOwner(plaintext);
    if (progress)
        progress({FormatProgress::Stage::Mounting, 0, 0});
    // The unlock mounts the new file system before it returns.
    if (!control(h.get(), FSCTL_UNLOCK_VOLUME))
        return failed("The file system was made, but " + driveName(drive) + " could not be unlocked.");
    h.reset();
    result.ok = true;
    std::error_code ec;
    // The format has already succeeded, so a missing folder changes the message and not `ok`. With
    // `ec` given, a folder that cannot be examined counts as missing instead of throwing.
    if (!std::filesystem::is_directory(machine::drivesPath() / std::string(1, drive), ec)) {
        for (const auto& choice : fileSystemChoices())
            if (choice.kind == request.fileSystem && !choice.canMount)
                result.message =
                    "The file system was made, but its files cannot be shown on this machine: " + choice.why +
                    ".";
    }
    return result;
}

// Empty unless the drive has a FileSystem note. driveContents and driveUsers both take an empty
// string to mean that no folder is shown.
std::string driveFolder(char drive)
{
    const char letter = drives::upper(drive);
    if (!machine::machineDriveNotes().has(letter, machine::DriveNote::FileSystem))
        return {};
    return machine::shownFolderOf(machine::drivesPath() / std::string(1, letter)).string();
}

bool allocateVolumeFile(const std::string& file, std::int64_t bytes, std::string& why)
{
    // Without O_CREAT the file must exist already, and O_NOFOLLOW refuses a path whose last part
    // is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = std::string("cannot open it to allocate its room: ") + std::strerror(errno);
        return false;
    }
    // Reserves real blocks and lengthens a shorter file, so later writes within `bytes` do not run
    // out of room. The error is the return value and not errno, and a length of zero or less gives
    // EINVAL.
    const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    ::close(fd);
    if (error == 0)
        return true;
    why = error == ENOSPC ? std::string("its disk has not the room for the whole volume")
                          : std::string("its room could not be allocated: ") + std::strerror(error);
    return false;
}

DriveWait driveWaits(char drive)
{
    const machine::RoomNote note = machine::machineDriveNotes().room(drives::upper(drive));
    return {note.words, note.bytes};
}

// Empty when the drive has no Lost note.
std::string driveLoss(char drive)
{
    return machine::machineDriveNotes().line(drives::upper(drive), machine::DriveNote::Lost).value_or("");
}

// A letter that is no mounted volume gives a default DriveContents, with no note read.
DriveContents driveContents(char drive)
{
    DriveContents contents;
    const char letter = drives::upper(drive);
    const std::string path = "\\\\.\\" + driveName(letter);
    UniqueHandle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    TDriverVolumeRecord record{};
    if (!h || !queryOf(h.get(), record))
        return contents;
    // Closed as soon as the record is copied: an open drive handle counts as a user of the volume
    // and could get a lock refused in the meantime.
    h.reset();
    contents.folder = driveFolder(letter);
    contents.waiting = driveWaits(letter);
    const machine::DriveNotes notes = machine::machineDriveNotes();
    contents.lost = notes.line(letter, machine::DriveNote::Lost).value_or("");
    if (const std::vector<std::string> doing = notes.lines(letter, machine::DriveNote::Doing); !doing.empty()) {
        contents.doing = doing[0];
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The second line holds the start in seconds since the epoch. Without it the start is
        // taken as now, which makes the duration 0.
        const long long since = doing.size() > 1 ? std::atoll(doing[1].c_str()) : now;
        // A clock set back must not give a negative time: a start of 1000 read at 990 gives 0, not
        // -10.
        contents.doingFor = std::max<long long>(0, now - since);
        contents.takenAway = doing.size() > 2 && doing[2] == "taken away";
    }
    if (contents.folder.empty())
        contents.damage = notes.line(letter, machine::DriveNote::Damaged).value_or("");
    // What the service found on a drive is named beside its folder, shown or raw; only a drive
    // it tells nothing of yet (being shown, locked) has its plaintext probed here.
    std::string type;
    if (!contents.folder.empty()) {
        const std::vector<std::string> shown = notes.lines(letter, machine::DriveNote::FileSystem);
        type = shown.empty() ? "" : shown[0];
        // The way alone, from "vfat (fusefat)": the type is said by its own name ("FAT").
        const std::string way = shown.size() > 1 ? shown[1] : "";
        // In that text the brackets stand at 5 and 13, so the 13 - 5 - 1 = 7 characters from 6 on
        // are kept. Without a pair in this order `way` stays unset.
        if (const auto open = way.find('('), close = way.rfind(')');
            open != std::string::npos && close != std::string::npos && close > open)
            contents.way = way.substr(open + 1, close - open - 1);
    }
    else if (const auto raw = notes.line(letter, machine::DriveNote::Raw))
        type = *raw;
    else
        type = machine::probeFileSystem(plaintextOf(record));
    // Other names, such as ext4, pass through unchanged, and so does an empty type.
    contents.fileSystem = type == "exfat" ? "exFAT" : type == "ntfs" ? "NTFS" : type == "vfat" ? "FAT" : type;
    return contents;
}

} // namespace win32

namespace win32 {

// Which file systems there are, and how each is shown, is the emulated machine's to say.
std::vector<FileSystemChoice> fileSystemChoices()
{
    // The qualifier is needed: a bare name would find this function first and call itself without
    // end. The same holds for the two below.
    return machine::fileSystemChoices();
}

std::vector<FileSystemRoute> fileSystemRoutes()
{
    return machine::fileSystemRoutes();
}

std::vector<std::string> routeImprovements()
{
    return machine::routeImprovements();
}

} // namespace win32
