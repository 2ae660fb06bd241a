#include "platform/machine/FileSystemCheck.h"

#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/wait.h>

namespace machine {

namespace {

bool isExt(const std::string& type)
{
    return type == "ext2" || type == "ext3" || type == "ext4";
}

// The line of a check's output that best says what it found: the first that names a finding,
// not a banner, a progress line or the standing advice to run it by hand.
std::string tellingLine(const std::string& text, const std::string& device)
{
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, device.size() + 2, device + ": ") == 0)
            line.erase(0, device.size() + 2); // e2fsck -p names the device on every line
        const std::size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos)
            continue;
        line.erase(0, begin);
        // Our messages end the sentence themselves.
        while (!line.empty() && (line.back() == ' ' || line.back() == '.' || line.back() == '\t'))
            line.pop_back();
        last = line;
        static const char* const kNoise[] = {"(i.e.", "UNEXPECTED INCONSISTENCY", "Pass ", "e2fsck ", "fsck.",
                                             "exfatprogs version", "Checking", "Phase ", "Opening", "Mounting"};
        bool noise = false;
        for (const char* n : kNoise)
            noise = noise || line.rfind(n, 0) == 0;
        if (!noise)
            return line;
    }
    return last;
}

} // namespace

std::vector<std::string> checkCommand(const std::string& type, const std::string& device, CheckMode mode,
                                      bool force)
{
    std::vector<std::string> argv;
    auto with = [&](const char* program, std::initializer_list<std::string> args) {
        const std::string path = systemProgram(program);
        if (path.empty())
            return;
        argv.push_back(path);
        argv.insert(argv.end(), args);
    };
    const char* modeFlag = mode == CheckMode::Look ? "-n" : mode == CheckMode::Preen ? "-p" : "-y";
    if (isExt(type)) {
        with("e2fsck", {modeFlag});
        // Without -f, e2fsck trusts the superblock's word that the last unmount was clean.
        if (!argv.empty() && (force || mode == CheckMode::Repair))
            argv.push_back("-f");
    } else if (type == "exfat") {
        with("fsck.exfat", {modeFlag}); // it reads everything every time
    } else if (type == "vfat") {
        with("fsck.vfat", {mode == CheckMode::Look ? "-n" : "-a"});
    } else if (type == "ntfs") {
        // ntfsfix resets the journal and asks Windows for a full check at its next start:
        // that is a repair, never done on its own. ntfs-3g replays nothing and refuses an
        // unclean volume by itself.
        if (mode == CheckMode::Repair)
            with("ntfsfix", {"-d"});
        else
            with("ntfsfix", {"-n"});
    } else if (type == "xfs") {
        // XFS's log is replayed by the kernel as it mounts; xfs_repair without -n wants it
        // replayed first.
        with("xfs_repair", {"-f"});
        if (!argv.empty() && mode != CheckMode::Repair)
            argv.push_back("-n");
    } else if (type == "btrfs") {
        with("btrfs", {"check", mode == CheckMode::Repair ? "--repair" : "--readonly"});
    }
    if (!argv.empty())
        argv.push_back(device);
    return argv;
}

CheckVerdict checkVerdict(const std::string& type, CheckMode mode, int status)
{
    if (!WIFEXITED(status))
        return CheckVerdict::NotRun;
    const int code = WEXITSTATUS(status);
    if (isExt(type) || type == "exfat") {
        // fsck's own codes: 1 corrected, 2 corrected (reboot), 4 left uncorrected, 8 and up
        // it could not work.
        // 4 with 8: it gave up on what it found (e2fsck -n on a missing root folder).
        if ((code & 4) != 0 && code < 16)
            return CheckVerdict::Damaged;
        if (code >= 8)
            return CheckVerdict::NotRun;
        if ((code & 3) != 0)
            return mode == CheckMode::Look ? CheckVerdict::Damaged : CheckVerdict::Repaired;
        return CheckVerdict::Clean;
    }
    if (type == "vfat") {
        // 1: errors found (with -a, mended); 2: it did not get to the volume.
        if (code == 0)
            return CheckVerdict::Clean;
        if (code == 1)
            return mode == CheckMode::Look ? CheckVerdict::Damaged : CheckVerdict::Repaired;
        return CheckVerdict::NotRun;
    }
    if (type == "ntfs" || type == "xfs" || type == "btrfs") {
        if (code == 0)
            return mode == CheckMode::Repair && type == "ntfs" ? CheckVerdict::Repaired : CheckVerdict::Clean;
        if (code == 1)
            return CheckVerdict::Damaged;
        return CheckVerdict::NotRun;
    }
    return CheckVerdict::NotRun;
}

CheckResult runCheck(const std::string& type, const std::string& device, CheckMode mode, bool force,
                     const std::function<void(const std::string&)>& output)
{
    CheckResult result;
    const std::vector<std::string> argv = checkCommand(type, device, mode, force);
    if (argv.empty()) {
        result.summary = "this machine has no program that checks " + type + " file systems";
        return result;
    }
    result.program = std::filesystem::path(argv[0]).filename().string();
    std::string why;
    const auto ended = ChildProcess::runToEnd(argv, why, output);
    if (!ended) {
        result.summary = why;
        return result;
    }
    result.output = ended->output;
    const int status = ended->status;
    result.verdict = checkVerdict(type, mode, status);
    result.summary = tellingLine(result.output, device);
    if (result.verdict == CheckVerdict::NotRun)
        result.summary = result.program + " " + describeExit(status) + (result.summary.empty() ? "" : ": " + result.summary);
    return result;
}

} // namespace machine
