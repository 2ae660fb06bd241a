// Where a user's default machine shows its drives: mounted where the desktop's file manager
// lists the user's mounts, under names a user recognises, with drives/X linking there.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"

#include "driver/folders/ShownFolders.h"
#include "driver/system/MountTable.h"
#include "platform/DriveFormat.h"
#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

TEST(ShownFolderNames, LabelAndLetterAsOneHarmlessName)
{
    const std::string longLabel(70, 'x');
    const std::string umlauts = std::string(63, 'a') + "\xC3\xA4\xC3\xA4"; // a 2-byte letter at the cut
    const struct
    {
        std::string label;
        std::string name;
    } cases[] = {
        {"PHOTOS", "PHOTOS (R)"},
        {"", "Drive R"},
        {"My Photos", "My Photos (R)"},
        {"Trip/2026", "Trip_2026 (R)"},     // never a path
        {"..", "Drive R"},                  // never the folder above
        {".hidden", "hidden (R)"},          // never hidden from the file manager
        {"  padded  ", "padded (R)"},
        {"tab\tnew\nline\x7f", "tab_new_line_ (R)"},
        {longLabel, std::string(64, 'x') + " (R)"},
        {umlauts, std::string(63, 'a') + " (R)"}, // cut before the letter, not inside it
        {"Fotos \xC3\xA4", "Fotos \xC3\xA4 (R)"},
        {"bad\xff\xfeutf", "bad__utf (R)"},                   // no UTF-8: no name a file manager shows
        {"csi\xC2\x9B" "2J", "csi_2J (R)"},                     // a C1 control
        {"ab\xE2\x80\xAEgpj.exe", "ab_gpj.exe (R)"},           // never shown as a name ending ".jpg"
        {"\xE2\x81\xA7isolate\xE2\x81\xA9", "_isolate_ (R)"}, // the isolates too
    };
    for (const auto& c : cases)
        EXPECT_EQ(corbenix::shownFolderName('R', c.label), c.name) << c.label;
}

TEST(ShownFolderNames, TheFolderMustBeTheUsersOwn)
{
    const fs::path dir = fs::temp_directory_path() / ("shown-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string why;
    EXPECT_TRUE(corbenix::shownRootUsable((dir / "Murkwell").string(), why)) << why;
    EXPECT_EQ(fs::status(dir / "Murkwell").permissions() & fs::perms::all, fs::perms::owner_all);
    fs::permissions(dir / "Murkwell", fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(corbenix::shownRootUsable((dir / "Murkwell").string(), why));
    fs::create_directory_symlink(dir / "Murkwell", dir / "Linked");
    EXPECT_FALSE(corbenix::shownRootUsable((dir / "Linked").string(), why));
    fs::remove_all(dir);
}

// What `gio mount -l` lists for the home folder `home`, or nothing without gio.
std::optional<std::string> gioMounts(const std::string& home)
{
    const std::string gio = machine::systemProgram("gio");
    if (gio.empty())
        return std::nullopt;
    std::string why;
    // GIO takes the user's home from HOME: the mounts it lists are those in that folder.
    auto ended = machine::ChildProcess::runToEnd({"/usr/bin/env", "HOME=" + home, gio, "mount", "-l"}, why);
    if (!ended)
        return std::nullopt;
    return ended->output;
}

std::string fileUri(const std::string& path)
{
    std::string uri = "file://";
    for (const char c : path)
        uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return uri;
}

TEST(DriveFoldersOnTheDesktop, ADefaultMachinesDriveIsListedByTheFileManagerWhileMounted)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << "FUSE cannot be used on this machine: " << why;
    CorbenixProcess::Options options;
    options.defaultMachine = true;
    CorbenixProcess machine(options);
    const std::string file = machine.home() + "/trip.vol";
    ASSERT_EQ(formattedvolumes::makeVolume(machine, file, win32::FileSystemKind::Ext4, "right password", 'M',
                                           64 << 20, "Trip/2026"),
              "");
    ASSERT_TRUE(formattedvolumes::mount(file, "right password", 'M'));
    const std::string link = machine.root() + "/drives/M";
    ASSERT_TRUE(fs::is_symlink(link)) << machine.log();
    const std::string shown = fs::read_symlink(link).string();
    // The drive's folder is in ~/Murkwell, by its label and letter, whatever shows it: through
    // the desktop's disk service, a link to where that mounts everything.
    EXPECT_EQ(shown, machine.home() + "/Murkwell/Trip_2026 (M)");
    const std::string mounted = fs::is_symlink(shown) ? fs::read_symlink(shown).string() : shown;
    if (mounted != shown) {
        EXPECT_EQ(mounted.rfind("/media/", 0), 0u) << mounted;
    }
    EXPECT_EQ(win32::driveContents('M').folder, shown);
    { std::ofstream(link + "/seen") << "through the link"; }
    {
        std::ifstream seen(shown + "/seen");
        std::string text;
        std::getline(seen, text);
        EXPECT_EQ(text, "through the link");
    }

    const auto listed = gioMounts(machine.home());
    if (listed) {
        EXPECT_NE(listed->find(fileUri(mounted)), std::string::npos) << *listed;
    }
    ASSERT_TRUE(drivercalls::dismount('M')) << machine.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(shown));
    EXPECT_FALSE(fs::exists(machine.home() + "/Murkwell")); // nothing of ours is left in the home folder
    if (!listed)
        GTEST_SKIP() << "gio is not installed: the file manager's list was not asked";
    EXPECT_EQ(gioMounts(machine.home())->find(fileUri(mounted)), std::string::npos);
    if (mounted != shown) {
        EXPECT_FALSE(fs::exists(mounted)) << "the desktop's disk service left its folder";
    }
}

// Kills the service and every child of its (the drives' helpers), as an OOM killer might.
void killWithItsHelpers(CorbenixProcess& machine)
{
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(machine.pid()) + "/task", ec), end; !ec && it != end; ++it) {
        std::ifstream list(it->path() / "children");
        pid_t child = 0;
        while (list >> child)
            ::kill(child, SIGKILL);
    }
    ASSERT_TRUE(machine.kill());
}

// After a kill, the user put a folder of their own, with their own image mounted on it, where a
// drive of theirs was shown, and a link of their own (named by a drives/X link they made) beside
// it: the next start clears what the service made (the other drive's folder) and leaves theirs
// as they are, saying so in its log.
TEST(DriveFoldersOnTheDesktop, AStartAfterAKillClearsOnlyWhatTheServiceMade)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << "FUSE cannot be used on this machine: " << why;
    const std::string fuse2fs = machine::systemProgram("fuse2fs");
    if (fuse2fs.empty())
        GTEST_SKIP() << "no fuse2fs here for the user's own mount";
    CorbenixProcess::Options options;
    options.defaultMachine = true;
    CorbenixProcess machine(options);
    const std::string home = machine.home(), shown = home + "/Murkwell";
    for (const auto& [letter, label] : {std::pair{'E', "MUSIC"}, std::pair{'F', "PHOTOS"}})
        ASSERT_EQ(formattedvolumes::makeVolume(machine, home + "/" + label + ".vol", win32::FileSystemKind::Ext4,
                                               "pw", letter, 32 << 20, label),
                  "");
    ASSERT_TRUE(formattedvolumes::mount(home + "/MUSIC.vol", "pw", 'E'));
    ASSERT_TRUE(formattedvolumes::mount(home + "/PHOTOS.vol", "pw", 'F', -1, false, "\\\\.\\Corbenix1"));
    const std::string music = shown + "/MUSIC (E)", photos = shown + "/PHOTOS (F)";
    ASSERT_TRUE(fs::exists(fs::symlink_status(music)) && fs::exists(fs::symlink_status(photos))) << machine.log();
    killWithItsHelpers(machine);

    // The user's own: E's folder taken for an image of theirs, and a link of theirs named by a
    // drives/G they made.
    std::string why;
    if (fs::is_symlink(music))
        fs::remove(music);
    else
        corbenix::unmount(music, true, why);
    fs::remove(music);
    fs::create_directory(music);
    const std::string image = home + "/own.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q '" + image + "'").c_str()), 0);
    ASSERT_EQ(std::system(("'" + fuse2fs + "' -o fakeroot '" + image + "' '" + music + "' >/dev/null 2>&1").c_str()), 0);
    struct Mounted
    {
        std::string point;
        ~Mounted()
        {
            std::string why;
            corbenix::unmount(point, true, why);
        }
    } own{music};
    fs::create_directories(home + "/mine");
    const std::string ownLink = shown + "/OWNLINK (G)";
    fs::create_directory_symlink(home + "/mine", ownLink);
    fs::create_symlink(ownLink, machine.root() + "/drives/G");

    ASSERT_TRUE(machine.start());
    const std::string log = machine.log();
    EXPECT_TRUE(corbenix::isMountPoint(music)) << "the user's own mount was cleared\n" << log;
    EXPECT_NE(log.find("left " + music + " mounted (fuse.ext4 of " + image + ")"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_symlink(ownLink)) << "the user's own link was removed";
    EXPECT_NE(log.find("left " + ownLink + ", which drives/G named"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(photos))) << "what the service made stayed";
    ASSERT_TRUE(formattedvolumes::mount(home + "/PHOTOS.vol", "pw", 'F')) << machine.log();
    EXPECT_TRUE(drivercalls::dismount('F'));
}

} // namespace
