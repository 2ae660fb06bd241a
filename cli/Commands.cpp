#include "cli/Commands.h"

#include "base/Exception.h"
#include "base/ProcessMemory.h"
#include "base/StringList.h"
#include "base/Utf8Text.h"
#include "cli/Terminal.h"
#include "cli/TerminalPasswordDialog.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"
#include "component/PasswordRules.h"
#include "platform/AutoDismount.h"
#include "platform/DriveCheck.h"
#include "platform/DriveDescription.h"
#include "platform/DriveFormat.h"
#include "platform/DriveLetters.h"
#include "platform/DriveUsers.h"
#include "platform/VolumeReencryption.h"
#include "platform/Win32Api.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <map>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Returns kExitFailed so that a caller can print and leave in one statement; mountedDriveOf wants
// the message alone and drops the code.
int fail(const std::string& text)
{
    std::fprintf(stderr, "murkwell: %s\n", text.c_str());
    return kExitFailed;
}

std::string driveText(char drive)
{
    return std::string(1, drive) + ":";
}

// `text` as it is printed: every control and direction mark written as \uXXXX, as JSON writes
// it (a label or a file name can hold ESC or BEL, which a terminal would take as a command, or
// U+202E, which shows the end of a name as another one's). As JSON, quotes and backslashes
// are escaped too, and a byte that is no UTF-8 is U+FFFD, so that what is printed is always
// valid JSON; for a person it is \xNN, which says what the byte was.
std::string escapedControls(const std::string& text, bool asJson)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const utf8::Character c = utf8::characterAt(text, at);
        char escaped[8];
        if (!c.valid && asJson) {
            out += "\\ufffd";
        } else if (!c.valid) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c.code));
            out += escaped;
        } else if (asJson && (c.code == '"' || c.code == '\\')) {
            out += '\\';
            out += static_cast<char>(c.code);
        } else if (utf8::isControl(c.code) || utf8::isDirectionMark(c.code)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c.code));
            out += escaped;
        } else {
            out.append(text, at, c.length);
        }
        at += c.length;
    }
    return out;
}

std::string json(const std::string& text)
{
    return "\"" + escapedControls(text, true) + "\"";
}

// A text from outside (a file name, a folder, a label) as it is printed for a person.
std::string shown(const std::string& text)
{
    return escapedControls(text, false);
}

// A drive as the tool tells of it: what the driver says, and what the drive holds.
struct DriveFacts
{
    TMurkwellVolumeInfo info;
    std::int64_t size = -1; // of the volume; -1 when the driver does not say
    win32::DriveContents contents;
};

// Nothing here looks at the volume file itself: its disk may not answer (a stopped FUSE file
// system), and what the driver serves is what the drive is.
DriveFacts factsOf(const TMurkwellVolumeInfo& info)
{
    return {info, info.FileSize, win32::driveContents(info.DriveLetter)};
}

// Lets a script tell an absent file system or folder from a name. The fields that jsonOf gives to
// json directly stay strings even when empty.
std::string jsonOrNull(const std::string& text)
{
    return text.empty() ? "null" : json(text);
}

std::string jsonOf(const DriveFacts& f)
{
    const win32::DriveDescription d = win32::describeDrive(f.info.DriveLetter, f.contents);
    return "{\"drive\": " + json(std::string(1, f.info.DriveLetter)) + ", \"volumeFile\": " +
           json(f.info.VolumeFilename) + ", \"readOnly\": " + (f.info.ReadOnly ? "true" : "false") +
           ", \"userModeDevice\": " + json(f.info.UserModeDevice) + ", \"kernelModeDevice\": " +
           json(f.info.KernelModeDevice) + ", \"size\": " + (f.size < 0 ? "null" : std::to_string(f.size)) +
           ", \"fileSystem\": " + jsonOrNull(f.contents.fileSystem) + ", \"folder\": " +
           jsonOrNull(f.contents.folder) + ", \"waitsForRoom\": " + jsonOrNull(f.contents.waiting.words) +
           ", \"volumeFileLost\": " + jsonOrNull(f.contents.lost) + ", \"state\": " + json(d.stateName()) +
           ", \"description\": " + json(d.phrase) + "}";
}

// "2.0 GB", "64 MB", "512 bytes": as a person reads a volume's size.
std::string sizeText(std::int64_t bytes)
{
    if (bytes < 0)
        return "?";
    char text[32];
    // Gigabytes keep one decimal, while megabytes are cut to whole ones: 1610612736 gives 1.5 GB,
    // 2097151 gives 1 MB, and 1048575 is still told in bytes.
    if (bytes >= (std::int64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
    else if (bytes >= (std::int64_t{1} << 20))
        std::snprintf(text, sizeof text, "%lld MB", static_cast<long long>(bytes >> 20));
    else
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    return text;
}

// The driver takes a volume file by its full path; a terminal user types it relative to
// where they are.
std::string fullPath(const std::string& file)
{
    // The file need not exist, which create depends on. From /home/u, "./a//b" becomes
    // /home/u/a/b. If the path cannot be made absolute, the text goes on as it was typed.
    std::error_code failure;
    const auto full = std::filesystem::absolute(file, failure);
    if (failure)
        return file;
    // "." and doubled separators go; ".." stays, since what it means depends on links on the way.
    for (const auto& part : full)
        if (part == "..")
            return full.string();
    return full.lexically_normal().string();
}

// A letter as a user writes it: "F", "f" or "F:".
char letterOf(const std::string& text)
{
    // Callers take '\0' to mean that the text is no drive letter; dismount then goes on to try it
    // as a file name.
    return text.size() == 1 ? win32::drives::letterOf(text[0]) : win32::drives::letterOfDosName(text);
}

// The component, connected to the driver, or the reason it cannot be.
bool activate(TKestMurkwell& kest, std::string& why)
{
    kest.SetActive(true);
    if (kest.Active())
        return true;
    why = !kest.DriverInstalled() ? "the Murkwell driver is not installed"
                                  : "the Murkwell driver is installed, but not running: start it with corbenix start";
    return false;
}

PasswordRequest requestOf(const CommandLine& line)
{
    PasswordRequest r;
    // A key file wins over --password-stdin, and the terminal is the source only when neither was
    // given.
    r.source = !line.keyFile.empty() ? PasswordRequest::Source::KeyFile
               : line.passwordStdin  ? PasswordRequest::Source::StandardInput
                                     : PasswordRequest::Source::Terminal;
    r.keyFile = line.keyFile;
    // AES-256 is what a volume gets when the command line names no cipher.
    r.cipher = line.cipher.value_or(cipherAES256);
    r.letter = line.letter;
    r.readOnly = line.readOnly;
    r.asCD = line.asCD;
    r.multipleKey = line.multipleKey;
    r.yes = line.yes;
    return r;
}

// A mount or create that returned nothing: refused by the checks (already said), given up
// by the user, or failed in the component.
int mountFailure(TKestMurkwell& kest, const PasswordOutcome& outcome, const char* what)
{
    // A refusal has had its message already, so it ends with exit code 1 and no second line. A
    // cancel by the user is told here and gives 3.
    if (kest.LastErrorCode() == errUserCancel)
        return outcome.refused ? kExitFailed : (std::fprintf(stderr, "murkwell: cancelled\n"), kExitCancelled);
    if (kest.LastErrorCode() == errNoFreeDevice)
        return fail(std::string("no Murkwell device is free for the ") + what +
                    "; dismount one or more volumes, and try again");
    return fail(kest.LastErrorText());
}

int list(TKestMurkwell& kest, bool asJson)
{
    const std::string drives = kest.MountedDrives();
    std::string out = asJson ? "[" : "";
    for (const char drive : drives) {
        TMurkwellVolumeInfo info;
        if (!kest.VolumeInfoOfDrive(drive, info))
            continue; // dismounted meanwhile
        const DriveFacts facts = factsOf(info);
        if (asJson) {
            out += (out.size() > 1 ? ",\n " : "") + jsonOf(facts);
        } else {
            char row[64];
            std::snprintf(row, sizeof row, "%-3s %-10s %-20s ", driveText(drive).c_str(),
                          info.ReadOnly ? "read-only" : "read/write", info.UserModeDevice.c_str());
            const win32::DriveDescription d = win32::describeDrive(drive, facts.contents);
            out += row + shown(info.VolumeFilename) + "\n    " + sizeText(facts.size) + ", " + shown(d.phrase) + "\n";
            for (const std::string& besides : d.besides)
                out += "    " + driveText(drive) + " " + shown(besides) + "\n";
        }
    }
    if (asJson)
        out += "]\n";
    else if (out.empty())
        out = "No drive is mounted.\n"; // a person is told; a script reads the JSON's []
    std::fputs(out.c_str(), stdout);
    return kExitDone;
}

// Where a drive's files are, or why there are none, as info says it.
std::string folderText(char drive, const win32::DriveContents& contents)
{
    const win32::DriveDescription d = win32::describeDrive(drive, contents);
    switch (d.state) {
    case win32::DriveDescription::State::Shown:
        return shown(contents.folder);
    case win32::DriveDescription::State::Damaged:
        return "none: its file system is damaged (below)";
    default:
        return "none: " + shown(d.phrase);
    }
}

int info(TKestMurkwell& kest, const std::string& operand, bool asJson)
{
    const char drive = letterOf(operand);
    TMurkwellVolumeInfo v;
    if (drive == '\0')
        return fail("\"" + operand + "\" is no drive letter");
    if (!kest.VolumeInfoOfDrive(drive, v))
        return fail("unable to get drive properties for drive " + driveText(drive));
    const DriveFacts facts = factsOf(v);
    if (asJson) {
        std::printf("%s\n", jsonOf(facts).c_str());
        return kExitDone;
    }
    std::printf("Drive:              %s\nVolume file:        %s\nMounted for:        %s\nUser mode device:   %s\n"
                "Kernel mode device: %s\nSize:               %s\nFile system:        %s\nFolder:             %s\n",
                driveText(drive).c_str(), shown(v.VolumeFilename).c_str(), v.ReadOnly ? "Readonly" : "Read/write",
                v.UserModeDevice.c_str(), v.KernelModeDevice.c_str(), sizeText(facts.size).c_str(),
                facts.contents.fileSystem.empty() ? "none recognised" : facts.contents.fileSystem.c_str(),
                folderText(drive, facts.contents).c_str());
    if (!facts.contents.damage.empty())
        std::printf("Damage:             %s (repair it with: murkwell check %c --repair)\n",
                    shown(facts.contents.damage).c_str(), drive);
    if (!facts.contents.waiting.words.empty())
        std::printf("Writes:             %s %s\n", driveText(drive).c_str(),
                    shown(facts.contents.waiting.words).c_str());
    if (!facts.contents.lost.empty())
        std::printf("Lost:               %s %s\n", driveText(drive).c_str(), shown(facts.contents.lost).c_str());
    return kExitDone;
}

// Why a volume file cannot be mounted, before anything is asked: it is not there, or it is
// mounted already. Empty when nothing stands in the way.
std::string mountRefusal(TKestMurkwell& kest, const std::string& file)
{
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status))
        return shown(file) + ": no such file";
    if (std::filesystem::is_directory(status))
        return shown(file) + ": a folder, not a volume file";
    if (const std::string why = win32::reencryptionRefusal(file, shown(file)); !why.empty())
        return why;
    if (const char drive = kest.DriveOfVolumeFile(file); drive != '\0')
        return shown(file) + ": already mounted as " + driveText(drive);
    // The same file by another name: through "..", or a link.
    for (const char drive : kest.MountedDrives()) {
        TMurkwellVolumeInfo info;
        if (kest.VolumeInfoOfDrive(drive, info) && std::filesystem::equivalent(file, info.VolumeFilename, ec))
            return shown(file) + ": already mounted as " + driveText(drive);
    }
    return {};
}

// Why a file is no volume at all, whatever its password: a volume is a regular file of whole
// sectors, at least one. (The service refuses the rest too, as "Mount failure" to the window;
// the tool says why.)
std::string notAVolume(const std::string& file)
{
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec)
        return {};
    const char* kind = std::filesystem::is_fifo(status)              ? "a FIFO"
                       : std::filesystem::is_character_file(status) ? "a character device"
                       : std::filesystem::is_block_file(status)     ? "a block device"
                       : std::filesystem::is_socket(status)         ? "a socket"
                       : !std::filesystem::is_regular_file(status)  ? "no regular file"
                                                                    : nullptr;
    if (kind != nullptr)
        return shown(file) + ": " + kind + ", not a volume file";
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return {};
    if (size == 0)
        return shown(file) + ": an empty file, not a volume file";
    if (size % 512 == 0)
        return {};
    return shown(file) + ": " + std::to_string(size) + " bytes, not a whole number of 512-byte sectors: not a volume file";
}

// Why a volume file cannot be mounted to be written: the file or its disk is read-only to
// this user.
std::string notWritable(const std::string& file)
{
    if (::access(file.c_str(), W_OK) == 0)
        return {};
    return shown(file) + " cannot be written (" + std::strerror(errno) + "): mount it with --read-only";
}

// Why the drive letter asked for cannot take a volume, before anything is asked: a Murkwell
// drive is there already, or a drive of the system's.
std::string letterRefusal(TKestMurkwell& kest, char letter)
{
    if (letter == '\0')
        return {};
    if (const std::string file = kest.VolumeFileOfDrive(letter); !file.empty())
        return driveText(letter) + " is in use: " + shown(file) + " is mounted there";
    if ((win32::GetLogicalDrives() & (1u << (letter - 'A'))) != 0)
        return driveText(letter) + " is the system's";
    return {};
}

// Why a new volume file cannot be made there, before anything is asked.
std::string createRefusal(const std::string& file)
{
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
        return shown(file) + ": the file exists; a new volume needs a name of its own";
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (!std::filesystem::is_directory(folder, ec))
        return shown(file) + ": the folder " + shown(folder.string()) + " does not exist";
    if (::access(folder.string().c_str(), W_OK) != 0)
        return shown(file) + ": the folder " + shown(folder.string()) + " cannot be written (" + std::strerror(errno) + ")";
    return {};
}

// A drive that shows no file system after a mount: the password or the cipher may be wrong,
// and nothing else would say so.
void noteContents(char drive, bool newVolume)
{
    const win32::DriveContents contents = win32::driveContents(drive);
    using State = win32::DriveDescription::State;
    switch (win32::describeDrive(drive, contents).state) {
    case State::Damaged:
        std::fprintf(stderr, "murkwell: %s is mounted, but its files are not shown: %s. Repair it with: murkwell check %c --repair\n",
                     driveText(drive).c_str(), shown(contents.damage).c_str(), drive);
        break;
    case State::NotShownHere:
        std::fprintf(stderr, "murkwell: %s holds %s, whose files cannot be shown on this machine\n",
                     driveText(drive).c_str(), contents.fileSystem.c_str());
        break;
    case State::NoFileSystem:
        if (newVolume)
            std::fprintf(stderr, "murkwell: %s holds no file system yet; make one with: murkwell format %s --format ext4\n",
                         driveText(drive).c_str(), std::string(1, drive).c_str());
        else
            std::fprintf(stderr, "murkwell: %s is mounted, but no file system was recognised on it: a wrong password "
                                 "or cipher?\n",
                         driveText(drive).c_str());
        break;
    case State::Shown:
    case State::BeingShown:
    case State::BeingTakenAway:
        break;
    }
}

int mount(TKestMurkwell& kest, const CommandLine& line)
{
    if (const std::string why = letterRefusal(kest, line.letter); !why.empty())
        return fail(why);
    TStringList files;
    for (const std::string& f : line.operands) {
        const std::string file = fullPath(f);
        if (const std::string why = mountRefusal(kest, file); !why.empty())
            return fail(why);
        if (const std::string why = notAVolume(file); !why.empty()) {
            fail(why);
            return kExitUsage;
        }
        if (!line.readOnly)
            if (const std::string why = notWritable(file); !why.empty())
                return fail(why);
        files.Add(file);
    }
    PasswordOutcome outcome;
    const auto dialog = TTerminalPasswordDialog::Install(requestOf(line), outcome);
    std::string mountedAs;
    if (!kest.MountFiles(files, mountedAs, line.readOnly))
        return mountFailure(kest, outcome, "mount");
    int status = kExitDone;
    for (std::size_t i = 0; i < line.operands.size(); ++i) {
        const char drive = i < mountedAs.size() ? mountedAs[i] : '\0';
        const std::string file = fullPath(line.operands[i]);
        if (drive != '\0') {
            std::printf("%s: mounted as %s\n", shown(file).c_str(), driveText(drive).c_str());
            std::fflush(stdout);
            noteContents(drive, false);
        } else {
            const std::string why = mountRefusal(kest, file); // gone or taken meanwhile
            std::fprintf(stderr, "murkwell: %s\n", why.empty() ? (shown(file) + " could not be mounted").c_str() : why.c_str());
            status = kExitFailed;
        }
    }
    return status;
}

// The file systems whose files are shown to this user on this machine, as a list in words.
std::string shownFileSystems()
{
    std::string names;
    for (const auto& choice : win32::fileSystemChoices())
        if (choice.canMake && choice.canMount)
            names += (names.empty() ? "" : ", ") + choice.name;
    return names;
}

// Why a new volume is not to be formatted as asked: its files would never be shown to this user
// on this machine. Empty when they will be.
std::string unshownFileSystem(win32::FileSystemKind kind)
{
    for (const auto& choice : win32::fileSystemChoices())
        if (choice.kind == kind && !(choice.canMake && choice.canMount)) {
            const std::string shownOnes = shownFileSystems();
            return "the files of " + choice.name + " are not shown to this user on this machine (" +
                   (choice.why.empty() ? "this machine cannot show them" : choice.why) + "); " +
                   (shownOnes.empty() ? "no file system's are" : "these are: " + shownOnes);
        }
    return {};
}

// What --format offers this user on this machine: the file systems whose files are shown,
// and those that are not, with the reason.
std::string fileSystemsShownHere()
{
    const std::string shownOnes = shownFileSystems();
    std::string notShown;
    for (const auto& choice : win32::fileSystemChoices())
        if (!(choice.canMake && choice.canMount))
            notShown += "  " + choice.name + ": not made (" + choice.why + ")\n";
    return "\nFor this user on this machine, --format makes " + (shownOnes.empty() ? "none" : shownOnes) +
           ", whose files are shown" + (notShown.empty() ? ".\n" : ", and refuses the others:\n" + notShown);
}

// The free space of the disk that holds `file`, in words.
std::string freeSpaceOf(const std::string& file, std::int64_t bytes)
{
    std::error_code ec;
    const auto space = std::filesystem::space(std::filesystem::path(file).parent_path(), ec);
    // Said only where room may have been the cause: a disk with room for the whole volume
    // was not.
    if (ec || space.available >= static_cast<std::uintmax_t>(bytes))
        return {};
    return "the disk holding " + shown(file) + " has " + std::to_string(space.available >> 20) + " MiB free";
}

// A message from another program as one line: its line breaks and tabs become spaces.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    std::string out;
    for (const char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ')
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Set by the signal handler and handed to formatDrive. It outlives a single format, so format
// clears it first; an old Ctrl+C would otherwise cancel the next run.
std::atomic<bool> g_cancelFormat{false};

// Little is allowed inside a signal handler, so it only stores the flag; the message is printed
// after formatDrive has returned.
extern "C" void cancelFormat(int)
{
    g_cancelFormat = true;
}

// Formats a mounted drive as the command line asks. Where it fails and `failed` is given, the
// reason goes there instead of being said.
int format(char drive, const CommandLine& line, std::string* failed = nullptr)
{
    const bool showProgress = ::isatty(STDERR_FILENO) == 1;
    g_cancelFormat = false;
    // Ctrl+C stops a full format's overwrite cleanly: the drive stays mounted, raw.
    const auto previous = std::signal(SIGINT, cancelFormat);
    bool overwriting = false;
    const auto result = win32::formatDrive(
        {drive, *line.format, line.label, line.quick},
        [showProgress, &overwriting](const win32::FormatProgress& p) {
            if (!showProgress)
                return;
            if (p.stage == win32::FormatProgress::Stage::Overwriting && p.total > 0) {
                std::fprintf(stderr, "\rwriting encrypted zeros: %3d%%", static_cast<int>(p.done * 100 / p.total));
                overwriting = true;
            } else if (p.stage == win32::FormatProgress::Stage::Making) {
                std::fprintf(stderr, "%smaking the file system...\n", overwriting ? "\n" : "");
                overwriting = false;
            }
        },
        g_cancelFormat);
    std::signal(SIGINT, previous);
    if (result.cancelled) {
        std::fprintf(stderr, "\nmurkwell: format cancelled; %s stays mounted, with no file system on it\n",
                     driveText(drive).c_str());
        return kExitCancelled;
    }
    if (!result.ok) {
        if (failed == nullptr)
            return fail(oneLine(result.message));
        *failed = result.message;
        return kExitFailed;
    }
    std::printf("%s formatted\n", driveText(drive).c_str());
    if (!result.message.empty())
        std::fprintf(stderr, "murkwell: %s\n", result.message.c_str()); // a note, such as files not shown here
    return kExitDone;
}

int create(TKestMurkwell& kest, const CommandLine& line)
{
    const std::int64_t bytes = *line.size;
    const std::string file = fullPath(line.operands[0]);
    if (const std::string why = createRefusal(file); !why.empty())
        return fail(why);
    if (const std::string why = letterRefusal(kest, line.letter); !why.empty())
        return fail(why);
    if (line.format)
        if (const std::string why = unshownFileSystem(*line.format); !why.empty()) {
            fail(shown(file) + ": not made: " + why);
            return kExitUsage;
        }
    PasswordOutcome outcome;
    const auto dialog = TTerminalPasswordDialog::Install(requestOf(line), outcome);
    const char drive = kest.CreateVolume(file, bytes);
    if (drive == '\0') {
        if (const std::string why = createRefusal(file); !why.empty() && kest.LastErrorCode() != errUserCancel)
            return fail(why); // made by someone else meanwhile
        return mountFailure(kest, outcome, "new volume");
    }
    std::printf("%s: created, %lld bytes, mounted as %s\n", shown(file).c_str(), static_cast<long long>(bytes),
                driveText(drive).c_str());
    std::fflush(stdout);
    std::string failed;
    bool made = !line.allocate || win32::allocateVolumeFile(file, bytes, failed);
    if (made && line.format) {
        const int code = format(drive, line, &failed);
        if (code != kExitFailed)
            return code;
        made = false;
    }
    if (!made) {
        // A volume that could not be made whole is of no use to anyone: it goes, and so does
        // the room it took.
        const std::string room = freeSpaceOf(file, bytes);
        failed = oneLine(failed);
        while (!failed.empty() && failed.back() == '.')
            failed.pop_back(); // more of the sentence follows
        // A format that failed may leave the drive being shown again for a moment: the
        // dismount is tried until that is over, so that nothing is left behind.
        bool dismounted = kest.DismountDrive(drive, false);
        for (int tries = 0; !dismounted && tries < 50 && !win32::driveContents(drive).doing.empty(); ++tries) {
            ::usleep(200 * 1000);
            dismounted = kest.DismountDrive(drive, false);
        }
        std::error_code ec;
        if (dismounted && std::filesystem::remove(file, ec))
            return fail(shown(file) + ": not made: " + failed + (room.empty() ? "" : "; " + room) +
                        "; the new volume was dismounted and removed");
        // One outcome, said once: it was made, and stays.
        if (failed.size() > 1 && std::isupper(static_cast<unsigned char>(failed[0])) &&
            std::islower(static_cast<unsigned char>(failed[1])))
            failed[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(failed[0])));
        return fail(shown(file) + ": made, but " + failed + (room.empty() ? "" : "; " + room) +
                    (dismounted ? "; it could not be removed" : "; it stays mounted as " + driveText(drive) + ": " +
                                                                    shown(win32::whyStillMounted(drive,
                                                                                                 win32::GetLastError()))));
    }
    noteContents(drive, true);
    return kExitDone;
}

// The drive a command names, or '\0' with the reason said.
char mountedDriveOf(TKestMurkwell& kest, const std::string& operand)
{
    const char drive = letterOf(operand);
    // fail is called for its message only; the '\0' returned below makes the caller leave with
    // kExitFailed.
    if (drive == '\0')
        fail("\"" + operand + "\" is no drive letter");
    else if (kest.VolumeFileOfDrive(drive).empty())
        fail(driveText(drive) + " is not a mounted Murkwell drive");
    else
        return drive;
    return '\0';
}

int formatCommand(TKestMurkwell& kest, const CommandLine& line)
{
    const char drive = mountedDriveOf(kest, line.operands[0]);
    return drive == '\0' ? kExitFailed : format(drive, line);
}

int check(TKestMurkwell& kest, const CommandLine& line)
{
    const char drive = mountedDriveOf(kest, line.operands[0]);
    if (drive == '\0')
        return kExitFailed;
    // Passes on what the check says as it arrives, flushed each time, so that a long run shows its
    // progress even through a pipe.
    const auto result = win32::checkDrive(drive, line.repair, [](const std::string& said) {
        std::fputs(said.c_str(), stdout);
        std::fflush(stdout);
    });
    using State = win32::CheckDriveResult::State;
    if (result.state == State::Failed || result.state == State::Damaged)
        return fail(result.message);
    std::printf("%s\n", result.message.c_str());
    // Asks about the drive afresh after the check: a good result still ends with exit code 1 if
    // the drive reports damage.
    const win32::DriveContents contents = win32::driveContents(drive);
    if (!contents.damage.empty())
        return fail(driveText(drive) + " is still not shown: " + contents.damage);
    return kExitDone;
}

// Why a drive stayed mounted, as the window says it too.
std::string stayedText(char drive, std::uint32_t error)
{
    return driveText(drive) + " stays mounted: " + shown(win32::whyStillMounted(drive, error));
}

// A mounted drive whose letter no longer leads to its device (another program removed the
// letter's definition) is defined onto it again, as its mount had it, so that it can be
// dismounted like any other.
void reachThroughItsLetter(const TMurkwellVolumeInfo& info)
{
    const std::string dosName = driveText(info.DriveLetter);
    const win32::HANDLE h = win32::CreateFileA(("\\\\.\\" + dosName).c_str(), win32::GENERIC_READ,
                                               win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                               win32::OPEN_EXISTING, 0, nullptr);
    if (h != win32::INVALID_HANDLE_VALUE) {
        win32::CloseHandle(h);
        return;
    }
    win32::DefineDosDeviceA(win32::DDD_RAW_TARGET_PATH, dosName.c_str(), info.KernelModeDevice.c_str());
}

// The drive a device ("\\.\Corbenix0") carries, or NUL.
char driveOfDevice(TKestMurkwell& kest, const std::string& device)
{
    TMurkwellVolumeInfo info;
    return device.rfind("\\\\.\\", 0) == 0 && kest.QueryDevice(device, info) ? info.DriveLetter : '\0';
}

int dismount(TKestMurkwell& kest, const CommandLine& line)
{
    if (line.all) {
        for (const char d : kest.MountedDrives()) {
            TMurkwellVolumeInfo info;
            if (kest.VolumeInfoOfDrive(d, info))
                reachThroughItsLetter(info);
        }
        const std::string before = kest.MountedDrives();
        std::map<char, std::string> lost; // their notes go with the drives
        for (const char d : before)
            lost[d] = win32::driveLoss(d);
        const std::string failed = kest.DismountAllDrives(false);
        for (const char d : before)
            if (failed.find(d) == std::string::npos)
                std::printf("%s dismounted\n", driveText(d).c_str());
        std::fflush(stdout);
        for (const char d : before)
            if (failed.find(d) == std::string::npos && !lost[d].empty())
                std::fprintf(stderr, "murkwell: %s %s\n", driveText(d).c_str(), shown(lost[d]).c_str());
        if (failed.empty())
            return kExitDone;
        for (const char d : failed)
            fail(stayedText(d, win32::ERROR_DEVICE_IN_USE));
        return kExitFailed;
    }
    const std::string& operand = line.operands[0];
    char drive = letterOf(operand);
    if (drive == '\0')
        drive = driveOfDevice(kest, operand);
    if (drive == '\0') {
        drive = kest.DriveOfVolumeFile(fullPath(operand));
        if (drive == '\0')
            return fail(operand + " is not a mounted volume file");
    }
    TMurkwellVolumeInfo info;
    if (!kest.VolumeInfoOfDrive(drive, info))
        return fail(driveText(drive) + " is not a mounted Murkwell drive");
    reachThroughItsLetter(info);
    const std::string lost = win32::driveLoss(drive); // its note goes with the drive
    if (!kest.DismountDrive(drive, false))
        return fail(stayedText(drive, win32::GetLastError()));
    std::printf("%s dismounted\n", driveText(drive).c_str());
    if (!lost.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "murkwell: %s %s\n", driveText(drive).c_str(), shown(lost).c_str());
    }
    return kExitDone;
}

// As the window's About box writes a version: "0.01.00.0000".
// A key record's copy: kept out of swap where the system lets it be, and wiped when it goes.
struct WipedRecord
{
    TDriverVolumeRecord record{};
    WipedRecord() { lockInMemory(&record, sizeof record); }
    WipedRecord(const WipedRecord&) = delete;
    WipedRecord& operator=(const WipedRecord&) = delete;
    ~WipedRecord()
    {
        secureWipe(&record, sizeof record);
        unlockFromMemory(&record, sizeof record);
    }
};

// One set of passwords for reencrypt, as the dialog of mount (`fresh`: of create, asked twice
// and held to a new volume's rules) takes them, into `into`'s key table. False when refused
// (said) or given up.
bool keysFor(const PasswordRequest& request, bool fresh, WipedRecord& into, PasswordOutcome& outcome)
{
    TTerminalPasswordDialog dialog(request, outcome);
    dialog.NewVolume = fresh;
    dialog.MinPasswordLength = fresh ? passwordrules::kLinuxPasswordLength : 0;
    if (!dialog.ShowModal())
        return false;
    TKestMurkwell::FillKeyTable(into.record, request.cipher, request.multipleKey, dialog);
    dialog.WipeResults();
    return true;
}

int reencrypt(TKestMurkwell& kest, bool active, const CommandLine& line)
{
    const std::string file = fullPath(line.operands[0]);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return fail(shown(file) + ": no such file");
    if (const std::string why = notAVolume(file); !why.empty())
        return fail(why);
    if (const std::string why = notWritable(file); !why.empty())
        return fail(shown(file) + " cannot be written (" + std::strerror(errno) + "), so it cannot be re-encrypted");
    if (active)
        for (const char drive : kest.MountedDrives()) {
            TMurkwellVolumeInfo info;
            if (kest.VolumeInfoOfDrive(drive, info) && std::filesystem::equivalent(file, info.VolumeFilename, ec))
                return fail(shown(file) + " is mounted as " + driveText(drive) + ": dismount it first (murkwell "
                            "dismount " + std::string(1, drive) + ")");
        }
    PasswordRequest current = requestOf(line);
    PasswordRequest next = current;
    next.cipher = line.newCipher.value_or(current.cipher);
    next.multipleKey = line.newMultipleKey.value_or(current.multipleKey);
    next.keyFile = line.newKeyFile;
    next.source = !line.newKeyFile.empty() ? PasswordRequest::Source::KeyFile
                  : line.passwordStdin      ? PasswordRequest::Source::StandardInput
                                            : PasswordRequest::Source::Terminal;
    // Standard input holds both sets, the current first: it is read once and parted by count.
    TStringList currentLines, nextLines;
    if (line.passwordStdin) {
        SecureString text;
        std::string error;
        if (!terminal::readAllInput(std::size_t{1} << 20, text, error))
            return fail(error);
        TStringList all;
        all.SetText(text.view());
        text.overwrite('X');
        const auto countOf = [](const PasswordRequest& r) {
            return r.cipher == cipherNone ? 0 : r.multipleKey ? passwordrules::kMultipleKeyCount : 1;
        };
        const int wantCurrent = current.source == PasswordRequest::Source::StandardInput ? countOf(current) : 0;
        const int wantNext = next.source == PasswordRequest::Source::StandardInput ? countOf(next) : 0;
        if (all.Count() != wantCurrent + wantNext) {
            const int given = all.Count();
            all.Overwrite('X');
            return fail("standard input holds " + std::to_string(given) + " lines; it takes " +
                        std::to_string(wantCurrent) + " for the current password(s), then " +
                        std::to_string(wantNext) + " for the new one(s), one per line");
        }
        for (int i = 0; i < all.Count(); ++i)
            (i < wantCurrent ? currentLines : nextLines).Add(all[i].view());
        all.Overwrite('X');
        for (PasswordRequest* r : {&current, &next})
            if (r->source == PasswordRequest::Source::StandardInput) {
                r->source = PasswordRequest::Source::Given;
                r->given = r == &current ? &currentLines : &nextLines;
            }
    }
    WipedRecord from, to;
    PasswordOutcome outcome;
    const bool keyed = keysFor(current, false, from, outcome) && keysFor(next, true, to, outcome);
    currentLines.Overwrite('X');
    nextLines.Overwrite('X');
    if (!keyed)
        return outcome.refused ? kExitFailed : (std::fprintf(stderr, "murkwell: cancelled\n"), kExitCancelled);
    if (from.record.AlgorithmId == to.record.AlgorithmId && from.record.KeyCount == to.record.KeyCount &&
        std::memcmp(from.record.Keys, to.record.Keys, sizeof from.record.Keys) == 0)
        return fail("the new password(s) and cipher are the ones the volume has: nothing to do");
    win32::ReencryptRequest request;
    request.file = file;
    request.from = &from.record;
    request.to = &to.record;
    request.raw = line.raw;
    request.quiet = line.quiet;
    std::string why;
    const int result = win32::reencryptVolume(request, why);
    if (result < 0)
        return fail(why);
    return result == 0 ? kExitDone : kExitFailed;
}

// As the window's About box writes a version: "0.01.00.0000".
std::string versionText()
{
    // Holds the longest case: four 32-bit numbers of up to 11 characters, three dots and the
    // closing null make 48.
    char text[48];
    std::snprintf(text, sizeof text, "%d.%.2d.%.2d.%.4d", MURKWELL_VERSION_MAJOR, MURKWELL_VERSION_MINOR,
                  MURKWELL_VERSION_PATCH, MURKWELL_VERSION_TWEAK);
    return text;
}

} // namespace

namespace {

// What the service says of whether the settings can act here, or that none runs to say it.
std::string autoDismountStateText()
{
    const std::string state = win32::autoDismountState();
    return state.empty() ? "the service is not running; the settings act only while it runs" : state;
}

} // namespace

// Shows the settings, or changes those given and shows them; the service reads them again by
// itself. Asks nothing of the driver.
int autoDismount(const CommandLine& line)
{
    win32::AutoDismount settings;
    std::string why;
    if (!win32::readAutoDismount(settings, why))
        return fail(why);
    const bool changing = line.awaySleep || line.awayLock || line.awayLogout || line.awayIdleMinutes || line.awayForce;
    if (changing) {
        settings.onSleep = line.awaySleep.value_or(settings.onSleep);
        settings.onLock = line.awayLock.value_or(settings.onLock);
        settings.onLogout = line.awayLogout.value_or(settings.onLogout);
        settings.idleMinutes = line.awayIdleMinutes.value_or(settings.idleMinutes);
        settings.force = line.awayForce.value_or(settings.force);
        if (!win32::writeAutoDismount(settings, why))
            return fail(why);
    }
    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    std::printf("Drives are dismounted by themselves: %s\n", win32::describe(settings).c_str());
    const std::string idle = settings.idleMinutes == 0 ? "off" : std::to_string(settings.idleMinutes) + " minutes";
    std::printf("  --sleep   %s\n  --lock    %s\n  --logout  %s\n  --idle    %s\n  --force   %s\n",
                onOff(settings.onSleep), onOff(settings.onLock), onOff(settings.onLogout), idle.c_str(),
                onOff(settings.force));
    std::printf("Here: %s\n", autoDismountStateText().c_str());
    return kExitDone;
}

// How this user's drives are shown on this machine, and what would show them better: asks
// nothing of the driver, so it answers while the driver is stopped too.
int doctor(bool asJson)
{
    const auto routes = win32::fileSystemRoutes();
    const auto steps = win32::routeImprovements();
    if (asJson) {
        std::string out = "{\"fileSystems\": [";
        for (std::size_t i = 0; i < routes.size(); ++i)
            out += std::string(i == 0 ? "" : ", ") + "{\"fileSystem\": " + json(routes[i].name) +
                   ", \"shown\": " + (routes[i].shown ? "true" : "false") + ", \"shownBy\": " +
                   jsonOrNull(routes[i].shownBy) + ", \"why\": " + json(routes[i].why) + "}";
        out += "], \"autoDismount\": " + json(autoDismountStateText()) + ", \"improvements\": [";
        for (std::size_t i = 0; i < steps.size(); ++i)
            out += (i == 0 ? "" : ", ") + json(steps[i]);
        std::printf("%s]}\n", out.c_str());
        return kExitDone;
    }
    std::string out = "For this user on this machine, a drive's files are shown:\n";
    for (const auto& r : routes)
        out += "  " + r.name + ": " + (r.shown ? "by " + r.shownBy : std::string("not shown")) + " (" + r.why + ")\n";
    out += "Drives dismounted by themselves (murkwell auto-dismount): " + autoDismountStateText() + "\n";
    if (steps.empty()) {
        out += "Nothing here would show them better.\n";
    } else {
        out += "What would show them better:\n";
        for (const auto& step : steps)
            out += "  - " + step + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return kExitDone;
}

int RunCommand(const CommandLine& line)
{
    if (line.command == "doctor")
        return doctor(line.json);
    if (line.command == "auto-dismount")
        return autoDismount(line);
    if (line.command == "help") {
        std::fputs(UsageText(line.helpFor).c_str(), stdout);
        if (line.helpFor == "create")
            std::fputs(fileSystemsShownHere().c_str(), stdout);
        return kExitDone;
    }
    TKestMurkwell kest;
    std::string why;
    if (line.command == "version") {
        std::printf("murkwell %s\n", versionText().c_str());
        std::fflush(stdout); // before any error on stderr, as a terminal shows them
        if (!activate(kest, why))
            return fail(why);
        const std::string driver = kest.DriverVersionText();
        std::printf("driver %s\n", driver.empty() ? "running (it tells its version only while a volume is mounted)"
                                                  : driver.c_str());
        return kExitDone;
    }
    if (line.passwordStdin && terminal::inputIsTerminal()) {
        // Typed there, the passwords would be shown as they are typed.
        std::fprintf(stderr, "murkwell: standard input is a terminal; leave out --password-stdin to be asked "
                             "with echo off\n");
        return kExitUsage;
    }
    // A volume that is not mounted needs no driver running: only, when one runs, its word
    // that the volume is not one of its drives.
    if (line.command == "reencrypt") {
        try {
            const bool active = activate(kest, why);
            return reencrypt(kest, active, line);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    if (!activate(kest, why))
        return fail(why);
    try {
        if (line.command == "list")
            return list(kest, line.json);
        if (line.command == "info")
            return info(kest, line.operands[0], line.json);
        if (line.command == "mount")
            return mount(kest, line);
        if (line.command == "create")
            return create(kest, line);
        if (line.command == "format")
            return formatCommand(kest, line);
        if (line.command == "check")
            return check(kest, line);
        if (line.command == "dismount")
            return dismount(kest, line);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return kExitUsage;
}
