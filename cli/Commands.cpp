#include "cli/Commands.h"

#include "base/Exception.h"
#include "base/StringList.h"
#include "cli/Terminal.h"
#include "cli/TerminalPasswordDialog.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"
#include "component/VolumeSize.h"
#include "platform/Win32Api.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

int fail(const std::string& text)
{
    std::fprintf(stderr, "murkwell: %s\n", text.c_str());
    return kExitFailed;
}

std::string driveText(char drive)
{
    return std::string(1, drive) + ":";
}

std::string json(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonOf(const TMurkwellVolumeInfo& info)
{
    return "{\"drive\": " + json(std::string(1, info.DriveLetter)) + ", \"volumeFile\": " + json(info.VolumeFilename) +
           ", \"readOnly\": " + (info.ReadOnly ? "true" : "false") + ", \"userModeDevice\": " +
           json(info.UserModeDevice) + ", \"kernelModeDevice\": " + json(info.KernelModeDevice) + "}";
}

// The driver takes a volume file by its full path; a terminal user types it relative to
// where they are.
std::string fullPath(const std::string& file)
{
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
    if ((text.size() == 1 || (text.size() == 2 && text[1] == ':')) && std::isalpha(static_cast<unsigned char>(text[0])))
        return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return '\0';
}

// The component, connected to the driver, or the reason it cannot be.
bool activate(TKestMurkwell& kest, std::string& why)
{
    kest.SetActive(true);
    if (kest.Active())
        return true;
    why = !kest.DriverInstalled() ? "the Murkwell driver is not installed"
                                  : "the Murkwell driver is installed, but not running";
    return false;
}

PasswordRequest requestOf(const CommandLine& line)
{
    PasswordRequest r;
    r.source = !line.keyFile.empty() ? PasswordRequest::Source::KeyFile
               : line.passwordStdin  ? PasswordRequest::Source::StandardInput
                                     : PasswordRequest::Source::Terminal;
    r.keyFile = line.keyFile;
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
        if (asJson) {
            out += (out.size() > 1 ? ",\n " : "") + jsonOf(info);
        } else {
            char row[64];
            std::snprintf(row, sizeof row, "%-3s %-10s %-20s ", driveText(drive).c_str(),
                          info.ReadOnly ? "read-only" : "read/write", info.UserModeDevice.c_str());
            out += row + info.VolumeFilename + "\n";
        }
    }
    if (asJson)
        out += "]\n";
    std::fputs(out.c_str(), stdout);
    return kExitDone;
}

int info(TKestMurkwell& kest, const std::string& operand, bool asJson)
{
    const char drive = letterOf(operand);
    TMurkwellVolumeInfo v;
    if (drive == '\0')
        return fail("\"" + operand + "\" is no drive letter");
    if (!kest.VolumeInfoOfDrive(drive, v))
        return fail("unable to get drive properties for drive " + driveText(drive));
    if (asJson) {
        std::printf("%s\n", jsonOf(v).c_str());
        return kExitDone;
    }
    std::printf("Drive:              %s\nVolume file:        %s\nMounted for:        %s\nUser mode device:   %s\n"
                "Kernel mode device: %s\n",
                driveText(drive).c_str(), v.VolumeFilename.c_str(), v.ReadOnly ? "Readonly" : "Read/write",
                v.UserModeDevice.c_str(), v.KernelModeDevice.c_str());
    return kExitDone;
}

int mount(TKestMurkwell& kest, const CommandLine& line)
{
    PasswordOutcome outcome;
    const auto dialog = TTerminalPasswordDialog::Install(requestOf(line), outcome);
    TStringList files;
    for (const std::string& f : line.operands)
        files.Add(fullPath(f));
    std::string mountedAs;
    if (!kest.MountFiles(files, mountedAs, line.readOnly))
        return mountFailure(kest, outcome, "mount");
    int status = kExitDone;
    for (std::size_t i = 0; i < line.operands.size(); ++i) {
        const char drive = i < mountedAs.size() ? mountedAs[i] : '\0';
        if (drive != '\0') {
            std::printf("%s: mounted as %s\n", fullPath(line.operands[i]).c_str(), driveText(drive).c_str());
        } else {
            std::fprintf(stderr, "murkwell: %s could not be mounted\n", fullPath(line.operands[i]).c_str());
            status = kExitFailed;
        }
    }
    return status;
}

std::atomic<bool> g_cancelFormat{false};

extern "C" void cancelFormat(int)
{
    g_cancelFormat = true;
}

int format(char drive, const CommandLine& line)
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
    if (!result.ok)
        return fail(result.message);
    std::printf("%s formatted\n", driveText(drive).c_str());
    if (!result.message.empty())
        std::fprintf(stderr, "murkwell: %s\n", result.message.c_str()); // a note, such as files not shown here
    return kExitDone;
}

int create(TKestMurkwell& kest, const CommandLine& line)
{
    // "500M", "500MB", "2G", "2 GB": the number and unit the size dialog takes.
    std::string count = *line.size, unit = "MB";
    while (!count.empty() && std::isspace(static_cast<unsigned char>(count.back())))
        count.pop_back();
    if (!count.empty() && (count.back() == 'B' || count.back() == 'b'))
        count.pop_back();
    if (!count.empty() && std::isalpha(static_cast<unsigned char>(count.back()))) {
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(count.back())));
        if (u != 'M' && u != 'G') {
            std::fprintf(stderr, "murkwell: a size is a number of M or G, not \"%s\"\n", line.size->c_str());
            return kExitUsage;
        }
        unit = u == 'G' ? "GB" : "MB";
        count.pop_back();
    }
    const std::int64_t bytes = VolumeSizeInBytes(count, unit);
    PasswordOutcome outcome;
    const auto dialog = TTerminalPasswordDialog::Install(requestOf(line), outcome);
    const std::string file = fullPath(line.operands[0]);
    const char drive = kest.CreateVolume(file, bytes);
    if (drive == '\0')
        return mountFailure(kest, outcome, "new volume");
    std::printf("%s: created, %lld bytes, mounted as %s\n", file.c_str(), static_cast<long long>(bytes),
                driveText(drive).c_str());
    return line.format ? format(drive, line) : kExitDone;
}

int dismount(TKestMurkwell& kest, const CommandLine& line)
{
    if (line.all) {
        const std::string failed = kest.DismountAllDrives(false);
        if (failed.empty())
            return kExitDone;
        std::string names;
        for (const char d : failed)
            names += (names.empty() ? "" : ", ") + driveText(d);
        return fail(names + (failed.size() == 1 ? " stays mounted: files on it are open, or a program works in it"
                                                : " stay mounted: files on them are open, or programs work in them"));
    }
    const std::string& operand = line.operands[0];
    char drive = letterOf(operand);
    if (drive == '\0') {
        drive = kest.DriveOfVolumeFile(fullPath(operand));
        if (drive == '\0')
            return fail(operand + " is not a mounted volume file");
    }
    if (kest.VolumeFileOfDrive(drive).empty())
        return fail(driveText(drive) + " is not a mounted Murkwell drive");
    if (!kest.DismountDrive(drive, false))
        return fail(driveText(drive) + (win32::GetLastError() == win32::ERROR_SEM_TIMEOUT
                                            ? " stays mounted: the program that shows its files does not answer "
                                              "(stopped or hung; see the service's log)"
                                            : " stays mounted: files on it are open, or a program works in it"));
    std::printf("%s dismounted\n", driveText(drive).c_str());
    return kExitDone;
}

// As the window's About box writes a version: "0.01.00.0000".
std::string versionText()
{
    char text[48];
    std::snprintf(text, sizeof text, "%d.%.2d.%.2d.%.4d", MURKWELL_VERSION_MAJOR, MURKWELL_VERSION_MINOR,
                  MURKWELL_VERSION_PATCH, MURKWELL_VERSION_TWEAK);
    return text;
}

} // namespace

int RunCommand(const CommandLine& line)
{
    if (line.command == "help") {
        std::fputs(UsageText().c_str(), stdout);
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
        if (line.command == "dismount")
            return dismount(kest, line);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return kExitUsage;
}
