// Formatting on Windows is Windows' own: format.com, which locks, writes and mounts the
// drive itself. Its quick mode writes only the file system's structures; without /Q it
// first writes every sector (zeros since Windows Vista), which on an encrypted drive is
// the full overwrite the dialog promises.
#include "platform/DriveFormat.h"
#include "platform/DriveLetters.h"

#include <windows.h>


namespace win32 {

namespace {

// The full path of format.com, or an empty string when the system folder cannot be read or holds
// no such file. Both the list of choices and the format itself ask here, so they agree on what is
// possible.
std::string formatProgram()
{
    char folder[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryA(folder, MAX_PATH);
    // On success the length comes back without the NUL; when the buffer is too small, the needed
    // size comes back instead and the buffer holds no usable path.
    if (n == 0 || n >= MAX_PATH)
        return {};
    const std::string path = std::string(folder, n) + "\\format.com";
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES ? path : std::string();
}

struct Known
{
    FileSystemKind kind;
    const char* name;
    const char* option; // format.com's /FS: value; null: not made here
    int labelLength;
};

// labelLength is compared with the label's size in bytes, so a character that takes two bytes
// counts twice.
constexpr Known kKnown[] = {
    {FileSystemKind::ExFat, "exFAT", "exFAT", 11},
    {FileSystemKind::Ntfs, "NTFS", "NTFS", 32},
    {FileSystemKind::Fat32, "FAT32", "FAT32", 11},
    {FileSystemKind::Ext4, "ext4", nullptr, 16},
};

FormatResult failed(std::string message)
{
    FormatResult r;
    r.message = std::move(message);
    return r;
}

} // namespace

// Lists every known file system, also those that cannot be made here; these keep both flags false
// and carry the reason in `why`.
std::vector<FileSystemChoice> fileSystemChoices()
{
    const bool haveFormat = !formatProgram().empty();
    std::vector<FileSystemChoice> choices;
    for (const Known& k : kKnown) {
        FileSystemChoice c{k.kind, k.name, false, false, {}, k.labelLength};
        if (k.option == nullptr) {
            c.why = "Windows does not make or read ext4";
        } else if (!haveFormat) {
            c.why = "format.com is not in the system folder";
        } else {
            c.canMake = c.canMount = true;
        }
        choices.push_back(std::move(c));
    }
    return choices;
}

// Blocks until format.com has ended. Everything that can be refused is refused before the process
// starts, so a failed check leaves the drive untouched.
FormatResult formatDrive(const FormatRequest& request, const std::function<void(const FormatProgress&)>& progress,
                         const std::atomic<bool>& cancel)
{
    const char drive = drives::upper(request.drive);
    if (drive < 'A' || drive > 'Z')
        return failed("There is no drive to format.");
    const Known* known = nullptr;
    for (const Known& k : kKnown)
        if (k.kind == request.fileSystem)
            known = &k;
    if (known == nullptr || known->option == nullptr)
        return failed("Windows cannot make this file system.");
    // For FAT32 a label of 11 bytes passes and one of 12 is refused.
    if (request.label.size() > static_cast<std::size_t>(known->labelLength))
        return failed(std::string("A volume label of ") + known->name + " takes at most " +
                      std::to_string(known->labelLength) + " bytes; this one has " +
                      std::to_string(request.label.size()) + ".");
    // The label is one quoted argument; a quote or a control character in it could end it.
    for (const char c : request.label)
        if (c == '"' || static_cast<unsigned char>(c) < 32)
            return failed("A volume label cannot hold quotation marks or control characters.");
    const std::string program = formatProgram();
    if (program.empty())
        return failed("format.com is not in the system folder, so no file system can be made.");
    // The only look at `cancel`: once format.com runs, it is waited for to its end.
    if (cancel.load()) {
        FormatResult r;
        r.cancelled = true;
        return r;
    }
    // Drive e, NTFS, label DATA and quick give: "<system folder>\format.com" E: /FS:NTFS /V:"DATA"
    // /Y /Q. /Y answers the questions that nobody could answer in a process without a window.
    std::string commandLine = "\"" + program + "\" " + drive + ": /FS:" + known->option + " /V:\"" + request.label +
                              "\" /Y" + (request.quick ? " /Q" : "");
    // The one progress report; 0 of 0 because format.com's own percentages are not read.
    if (progress)
        progress({FormatProgress::Stage::Making, 0, 0});
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named by its full path, so no search path decides what runs. The command line
    // must be writable, hence data().
    if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process))
        return failed("format.com could not be started (error " + std::to_string(::GetLastError()) + ").");
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    // The code starts at 1, so an exit code that could not be read counts as a failure.
    if (code != 0)
        return failed("format.com could not format " + std::string(1, drive) + ": (exit code " +
                      std::to_string(code) + ").");
    FormatResult r;
    r.ok = true;
    return r;
}

DriveContents driveContents(char drive)
{
    DriveContents contents;
    // The call wants a root folder with its trailing backslash, "E:\" and not "E:".
    const std::string root = std::string(1, drives::upper(drive)) + ":\\";
    char name[MAX_PATH + 1] = {};
    // A raw drive answers ERROR_UNRECOGNIZED_VOLUME: no file system, no folder.
    if (::GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, sizeof name)) {
        contents.fileSystem = std::string(name) == "FAT" ? "FAT" : name;
        contents.folder = root;
    }
    return contents;
}

std::string driveFolder(char drive)
{
    return driveContents(drive).folder;
}

bool allocateVolumeFile(const std::string&, std::int64_t, std::string&)
{
    return true; // the system's files are not sparse: a new one holds its size already
}

DriveWait driveWaits(char)
{
    return {}; // the system's own disks wait for room by themselves, and say so
}

std::string driveLoss(char)
{
    return {}; // the volume files of the real driver are watched by nothing of ours
}

std::vector<FileSystemRoute> fileSystemRoutes()
{
    std::vector<FileSystemRoute> routes;
    for (const FileSystemChoice& choice : fileSystemChoices())
        routes.push_back({choice.kind, choice.name, true, "the system's own driver", "Windows mounts it itself"});
    return routes;
}

std::vector<std::string> routeImprovements()
{
    return {};
}

} // namespace win32

#include "platform/DriveUsers.h"

namespace win32 {

// Windows names no program that holds a volume: the dismount says only that it is in use.
std::vector<DriveUser> driveUsers(char)
{
    return {};
}

} // namespace win32
