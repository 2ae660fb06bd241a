#include "platform/machine/FileSystems.h"

#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystemCheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/utsname.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {

namespace {

bool builtIn(const std::string& driver)
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        // "nodev\tproc" for those without a device, "\text4" for the others.
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(0, tab, "nodev") != 0 && line.substr(tab + 1) == driver)
            return true;
    }
    return false;
}

bool loadable(const std::string& driver)
{
    utsname u{};
    if (::uname(&u) != 0)
        return false;
    // The kernel loads "fs-<driver>" by itself when mount(2) asks for it.
    std::ifstream in(std::string("/lib/modules/") + u.release + "/modules.dep");
    const std::string name = "/" + driver + ".ko";
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        const std::string module = line.substr(0, colon);
        const std::size_t at = module.rfind(name);
        if (at != std::string::npos && (at + name.size() == module.size() || module[at + name.size()] == '.'))
            return true;
    }
    return false;
}

bool isRoot()
{
    return ::geteuid() == 0;
}

std::string ownerOption()
{
    return std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
}

struct Known
{
    FileSystemKind kind;
    const char* name;
    const char* maker;  // the mkfs program
    const char* helper; // the FUSE program that mounts it
    const char* package;
    int labelLength;
};

constexpr Known kKnown[] = {
    {FileSystemKind::ExFat, "exFAT", "mkfs.exfat", "mount.exfat-fuse", "exfatprogs and exfat-fuse", 11},
    {FileSystemKind::Ext4, "ext4", "mkfs.ext4", "fuse2fs", "e2fsprogs and fuse2fs", 16},
    {FileSystemKind::Ntfs, "NTFS", "mkfs.ntfs", "ntfs-3g", "ntfs-3g", 32},
    {FileSystemKind::Fat32, "FAT32", "mkfs.fat", "fusefat", "dosfstools and fusefat", 11},
};

// The name blkid and the kernel give a kind of file system.
std::string blkidType(FileSystemKind kind)
{
    return kind == FileSystemKind::ExFat   ? "exfat"
           : kind == FileSystemKind::Ntfs  ? "ntfs"
           : kind == FileSystemKind::Fat32 ? "vfat"
                                           : "ext4";
}

// Why the service, as this user, cannot mount this kind although its programs are there.
std::string mountRefusal(FileSystemKind kind)
{
    if (kind == FileSystemKind::ExFat && !isRoot())
        // exfat-fuse before 1.4 always asks for options that only root may use (allow_other,
        // blkdev, user=); with it, an ordinary user's mount is refused every time.
        return "the exFAT helper of this system mounts only for root";
    if (kind == FileSystemKind::Ntfs && !isRoot())
        // ntfs-3g mounts only as root (it is set-user-id for that), and it opens the volume
        // with root's saved identity, which the plaintext's file system, this user's own,
        // turns away: it would mount nothing but an error.
        return "the NTFS helper of this system (ntfs-3g) shows NTFS only for root";
    if (kind == FileSystemKind::ExFat && ::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "the exFAT helper needs a loop device, and /dev/loop-control cannot be used";
    return {};
}

} // namespace

std::string systemProgram(const std::string& name)
{
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = dir + name;
        struct stat st
        {
        };
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

std::string fuseUnavailable()
{
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")";
    ::close(fd);
    if (!isRoot() && systemProgram("fusermount3").empty())
        return "fusermount3 is not installed (Debian package fuse3)";
    return {};
}

std::string kernelDriverFor(const std::string& type)
{
    std::vector<std::string> candidates;
    if (type == "ext2" || type == "ext3")
        candidates = {type, "ext4"}; // ext4's driver mounts the older two as well
    else if (type == "ntfs")
        candidates = {"ntfs3"}; // the old "ntfs" only reads
    else if (type == "ext4" || type == "vfat" || type == "exfat" || type == "xfs" || type == "btrfs")
        candidates = {type};
    for (const std::string& c : candidates)
        if (builtIn(c) || loadable(c))
            return c;
    return {};
}

bool desktopDisksInstalled()
{
    // Started by the system bus when first asked, as its service file says.
    return ::access("/usr/share/dbus-1/system-services/org.freedesktop.UDisks2.service", F_OK) == 0;
}

bool desktopDisksAvailable()
{
    return ::geteuid() != 0 && fuseAllowsRoot() && desktopDisksInstalled() &&
           ::access("/run/dbus/system_bus_socket", F_OK) == 0;
}

bool fuseAllowsRoot()
{
    std::ifstream conf("/etc/fuse.conf");
    std::string line;
    while (std::getline(conf, line)) {
        const std::size_t begin = line.find_first_not_of(" \t");
        if (begin != std::string::npos && line.compare(begin, 16, "user_allow_other") == 0 &&
            line.find_first_not_of(" \t", begin + 16) == std::string::npos)
            return true;
    }
    return false;
}

std::vector<FileSystemChoice> fileSystemChoices()
{
    const std::string fuse = fuseUnavailable();
    const bool desktopDisks = desktopDisksAvailable();
    std::vector<FileSystemChoice> choices;
    for (const Known& k : kKnown) {
        FileSystemChoice c{k.kind, k.name, false, false, {}, k.labelLength};
        c.canMake = !systemProgram(k.maker).empty();
        const std::string refusal = mountRefusal(k.kind);
        // Shown by any of the ways the service would try, as the doctor says them.
        c.canMount = fuse.empty() && !routeFor(blkidType(k.kind), isRoot(), desktopDisks).ways.empty();
        if (!c.canMake || systemProgram(k.helper).empty())
            c.why = std::string("needs the Debian packages ") + k.package;
        else if (!fuse.empty())
            c.why = fuse;
        else
            c.why = refusal;
        if (c.canMake && c.canMount)
            c.why.clear();
        choices.push_back(std::move(c));
    }
    // The first choice is one this machine will then show: exFAT (read everywhere) where it
    // can be mounted, else ext4.
    if (!choices.front().canMount || !choices.front().canMake)
        std::swap(choices[0], choices[1]);
    return choices;
}


std::vector<std::string> makeFileSystemCommand(FileSystemKind kind, const std::string& device,
                                               const std::string& label)
{
    const Known* known = nullptr;
    for (const Known& k : kKnown)
        if (k.kind == kind)
            known = &k;
    const std::string program = known != nullptr ? systemProgram(known->maker) : std::string();
    if (program.empty())
        return {};
    std::vector<std::string> argv{program};
    switch (kind) {
    case FileSystemKind::ExFat:
        if (!label.empty())
            argv.insert(argv.end(), {"-L", label});
        break;
    case FileSystemKind::Fat32:
        argv.insert(argv.end(), {"-F", "32"});
        if (!label.empty())
            argv.insert(argv.end(), {"-n", label});
        break;
    case FileSystemKind::Ntfs:
        // Quick: a full format has already written every sector, and NTFS's own pass would
        // write them all again.
        argv.insert(argv.end(), {"-Q", "-F"});
        if (!label.empty())
            argv.insert(argv.end(), {"-L", label});
        break;
    case FileSystemKind::Ext4:
        argv.insert(argv.end(), {"-q", "-F", "-E", "root_owner=" + ownerOption() + ",nodiscard"});
        if (!label.empty())
            argv.insert(argv.end(), {"-L", label});
        break;
    }
    argv.push_back(device);
    return argv;
}

bool needsBlockDevice(const std::string& type)
{
    return type == "exfat";
}

namespace {

// The helper that shows `type` and its program, or null with why there is none to run.
const Known* helperFor(const std::string& type, std::string& program, std::string& why)
{
    const Known* known = nullptr;
    for (const Known& k : kKnown) {
        const bool matches =
            (k.kind == FileSystemKind::ExFat && type == "exfat") ||
            (k.kind == FileSystemKind::Ntfs && type == "ntfs") ||
            (k.kind == FileSystemKind::Fat32 && type == "vfat") ||
            (k.kind == FileSystemKind::Ext4 && (type == "ext2" || type == "ext3" || type == "ext4"));
        if (matches)
            known = &k;
    }
    if (known == nullptr) {
        why = "no helper shows " + type + " file systems";
        return nullptr;
    }
    program = systemProgram(known->helper);
    if (program.empty()) {
        why = std::string(known->helper) + " is not installed (Debian packages " + known->package + ")";
        return nullptr;
    }
    if (const std::string refusal = mountRefusal(known->kind); !refusal.empty()) {
        why = refusal;
        return nullptr;
    }
    return known;
}

} // namespace

ShowRoute routeFor(const std::string& type, bool byKernel, bool throughDesktop)
{
    ShowRoute route;
    route.kernelDriver = kernelDriverFor(type);
    if (!byKernel && !throughDesktop)
        route.notByKernel = NotByKernel::NotWanted;
    else if (route.kernelDriver.empty())
        route.notByKernel = NotByKernel::NoDriver;
    else if (checkCommand(type, "", CheckMode::Preen, true).empty())
        route.notByKernel = NotByKernel::NoCheck;
    else
        route.ways.push_back(byKernel ? ShowWay::Kernel : ShowWay::DesktopDisks);
    std::string program;
    if (const Known* known = helperFor(type, program, route.helperWhy)) {
        route.ways.push_back(ShowWay::Helper);
        route.helper = known->helper;
        route.helperBlockDevice = needsBlockDevice(type);
    }
    return route;
}

std::optional<MountHelper> mountHelperFor(const std::string& type, const std::string& source,
                                          const std::string& mountPoint, bool readOnly, std::string& why,
                                          bool replayJournal)
{
    std::string program;
    const Known* known = helperFor(type, program, why);
    if (known == nullptr)
        return std::nullopt;
    MountHelper helper{known->helper, {program}, needsBlockDevice(type)};
    // Each helper stays in the foreground, so that it is the service's child and ends with it;
    // each shows the files to this user only.
    std::vector<std::string>& a = helper.argv;
    switch (known->kind) {
    case FileSystemKind::Ext4: {
        a.insert(a.end(), {source, mountPoint, "-f"});
        // For an ordinary user fuse2fs checks each request against the files' modes itself,
        // and gets it wrong where the kernel would not: a file made read-only by the open that
        // creates it (as git makes its objects) cannot be written through that open, nor a
        // link made. Nobody else may enter the folder at all; its user owns everything in it.
        std::string options = !replayJournal ? "norecovery" : readOnly ? "ro" : ""; // norecovery is read-only
        if (!isRoot())
            options += options.empty() ? "fakeroot" : ",fakeroot";
        if (!options.empty())
            a.insert(a.end(), {"-o", options});
        break;
    }
    case FileSystemKind::Ntfs: {
        // ntfs-3g is set-user-id and mounts with allow_other: its permission mask keeps
        // everyone else out.
        std::string options = "no_detach,uid=" + std::to_string(::geteuid()) +
                              ",gid=" + std::to_string(::getegid()) + ",umask=077";
        if (readOnly)
            options += ",ro";
        a.insert(a.end(), {"-o", options, source, mountPoint});
        break;
    }
    case FileSystemKind::Fat32:
        // fusefat opens its image for writing unless told "ro"; without "rw+" it only refuses
        // the writes, and a read-only plaintext refuses it the open.
        a.insert(a.end(), {"-f", "-o", readOnly ? "ro" : "rw+"});
        a.insert(a.end(), {source, mountPoint});
        break;
    case FileSystemKind::ExFat:
        // -d is the only way to keep it in the foreground; its chatter is not logged.
        a.insert(a.end(),
                 {"-d", "-o", std::string("umask=0077") + (readOnly ? ",ro" : ""), source, mountPoint});
        break;
    }
    return helper;
}

std::optional<bool> polkitGrants(const std::string& action)
{
    const std::string pkcheck = systemProgram("pkcheck");
    if (pkcheck.empty())
        return std::nullopt;
    std::string why;
    // Never allowed to ask a person: what is granted without asking is what a service gets.
    const auto ended = ChildProcess::runToEnd({pkcheck, "--action-id", action, "--process", std::to_string(::getpid())},
                                              why);
    if (!ended || !WIFEXITED(ended->status))
        return std::nullopt;
    switch (WEXITSTATUS(ended->status)) {
    case 0:
        return true;
    case 1: // not granted
    case 2: // granted only to one who authenticates
    case 3: // that was dismissed
        return false;
    default:
        return std::nullopt; // polkit could not be asked
    }
}

bool desktopDisksGranted()
{
    // Where polkit cannot be asked, nothing is said of it: the mount will tell.
    return polkitGrants("org.freedesktop.udisks2.loop-setup").value_or(true) &&
           polkitGrants("org.freedesktop.udisks2.filesystem-mount").value_or(true);
}

std::vector<FileSystemRoute> fileSystemRoutes()
{
    const std::string fuse = fuseUnavailable();
    const bool root = ::geteuid() == 0;
    // What the disk service's policy grants is asked, not guessed: one answer for the routes
    // and the steps alike.
    const bool available = !root && desktopDisksAvailable();
    const bool desktop = available && desktopDisksGranted();
    std::vector<FileSystemRoute> routes;
    for (const FileSystemChoice& choice : fileSystemChoices()) {
        const std::string type = blkidType(choice.kind);
        FileSystemRoute route{choice.kind, choice.name, false, {}, {}};
        const ShowRoute way = routeFor(type, root, desktop);
        if (!choice.canMake) {
            route.why = choice.why;
        } else if (!fuse.empty()) {
            route.why = "the plaintext is served through FUSE, and " + fuse;
        } else if (way.ways.empty()) {
            route.why = choice.why;
        } else if (way.ways.front() != ShowWay::Helper) {
            route.shown = true;
            route.shownBy = way.ways.front() == ShowWay::Kernel
                                ? "the kernel"
                                : "the kernel, through the desktop's disk service (udisks2)";
            route.why = "this kernel has the " + way.kernelDriver + " driver, and this machine a check for it";
        } else {
            route.shown = true;
            route.shownBy = "a FUSE helper (" + way.helper + ")";
            route.why = way.notByKernel == NotByKernel::NoDriver ? "this kernel has no driver for it"
                        : way.notByKernel == NotByKernel::NoCheck
                            ? "nothing on this machine checks it before the kernel would be given it"
                        : available
                            ? "the kernel's go through the desktop's disk service, which polkit does not grant this "
                              "user without asking"
                            : "the kernel's go through the desktop's disk service, which is not available";
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

std::vector<std::string> routeImprovements()
{
    std::vector<std::string> steps;
    if (const std::string fuse = fuseUnavailable(); !fuse.empty())
        steps.push_back("FUSE cannot be used: " + fuse + "; without it no drive shows its files");
    if (::geteuid() != 0) {
        if (!desktopDisksInstalled())
            steps.push_back("install the desktop's disk service (as root: apt install udisks2): an ordinary user's "
                            "ext4 and FAT drives are then the kernel's own, as fast as root's, and listed by the "
                            "file manager under /media");
        else if (!fuseAllowsRoot())
            steps.push_back("add user_allow_other to /etc/fuse.conf (as root: echo user_allow_other >> "
                            "/etc/fuse.conf): the desktop's disk service's loop devices must read the plaintext "
                            "files, which a user's FUSE file system shows nobody else without it");
        else if (::access("/run/dbus/system_bus_socket", F_OK) != 0)
            steps.push_back("the system bus is not running, so the desktop's disk service cannot be asked");
        if (desktopDisksAvailable() && !desktopDisksGranted())
            steps.push_back("polkit does not grant this user the desktop's disk service's loop devices without "
                            "asking (as outside a desktop session: ssh, a service), so the drives are shown by FUSE "
                            "helpers; a polkit rule for org.freedesktop.udisks2.loop-setup and "
                            "org.freedesktop.udisks2.filesystem-mount grants them");
    }
    if (kernelDriverFor("exfat").empty())
        steps.push_back(std::string("this kernel has no exFAT driver, so exFAT drives can only go to their FUSE "
                                    "helper") +
                        (::geteuid() == 0 ? "" : ", which mounts for root alone"));
    return steps;
}

} // namespace machine
