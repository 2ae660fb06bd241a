// The command-line tool against a real driver service: run as its own process, as scripts
// and terminals run it, and once inside this process so that its memory can be searched.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "MemoryScan.h"
#include "ServiceTestHelpers.h"
#include "base/Utf8Text.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "platform/machine/FileSystems.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn below, so that the tool starts with the same environment as this test
// process.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// What one run of the tool left behind. `exit` stays -1 when the tool could not be started or was
// ended by a signal; a real exit code lies between 0 and 255, so the two cannot be confused.
struct Ran
{
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error,
// so an empty result does not prove that the file exists.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs murkwell with the given arguments, standard input from `input` (none: /dev/null), in
// the machine folder.
Ran murkwell(const CorbenixProcess& machine, const std::vector<std::string>& args, const std::string* input = nullptr)
{
    // The three files have fixed names in the machine folder, and each run truncates the output
    // files of the one before. Two runs on one machine must therefore not overlap.
    const std::string dir = machine.root();
    const std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // child opens the file for reading.
    if (input != nullptr)
        std::ofstream(in, std::ios::binary) << *input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The test's own standard input is not passed on. Reading /dev/null meets the end of input at
    // once, so a tool that reads without being given input cannot hang here.
    posix_spawn_file_actions_addopen(&actions, 0, input != nullptr ? in.c_str() : "/dev/null", O_RDONLY, 0);
    // Output goes to files and not to pipes. The parent sits in waitpid while the tool runs, and a
    // tool filling a pipe that nobody reads would block for good.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Relative names in `args`, such as "a.vol", are looked up from the machine folder. The file
    // actions run before the program is loaded, so a relative MURKWELL_CLI_PATH would be looked up
    // from there too.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // No controlling terminal: a script's run, which must never wait on a prompt.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Redirecting descriptors 0 to 2 is not enough for this: in the test runner's own session the
    // tool could still open /dev/tty and prompt there.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // The array borrows the characters of the path and of `args`, which both outlive the spawn.
    // The casts are needed because posix_spawn takes pointers to non-const char.
    std::vector<char*> argv{const_cast<char*>(MURKWELL_CLI_PATH)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array has no length of its own; the null pointer ends it.
    argv.push_back(nullptr);
    pid_t pid = -1;
    Ran r;
    // posix_spawn returns an error number, with 0 for success. After a failure there is no child
    // to wait for, and `exit` keeps its -1.
    if (posix_spawn(&pid, MURKWELL_CLI_PATH, &actions, &attributes, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    r.out = slurp(out);
    r.err = slurp(err);
    // Takes away the input, which is usually a password, before the next run. Without input there
    // is no such file and the call merely fails, which is ignored.
    std::remove(in.c_str());
    return r;
}

// Lets callers pass a literal or a temporary, whose address they could not take; it lives until
// the call returns. An empty string still creates an empty input file, whereas leaving the
// argument out means /dev/null.
Ran murkwell(const CorbenixProcess& machine, const std::vector<std::string>& args, const std::string& input)
{
    return murkwell(machine, args, &input);
}

// Makes test data in which misplaced sectors show. i * 131 repeats modulo 256 every 256 bytes, so
// i >> 9 adds the number of the 512-byte sector: with seed 3, byte 0 is 21, byte 1 is 152, and
// byte 512 is 22 and not 21 again. Sectors repeat after 256 of them; the 64 KB used below is 128
// sectors, all different.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

// Reads from the start of the drive, beneath any file system. The result is cut to the bytes that
// arrived, so a short read differs in length from the data expected, and is not padded with zeros
// that might pass for content.
std::vector<std::uint8_t> readDrive(char letter, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    // For 'N' this gives \\.\N:, the name of the drive itself and not of a folder on it.
    win32::HANDLE h = drivercalls::open(std::string("\\\\.\\") + letter + ":");
    win32::DWORD got = 0;
    win32::ReadFile(h, bytes.data(), static_cast<win32::DWORD>(size), &got, nullptr);
    win32::CloseHandle(h);
    bytes.resize(got);
    return bytes;
}

// Writes from the start of the raw drive, overwriting whatever is there. The function returns void
// because ASSERT_TRUE leaves by a plain return; that return ends this helper, not the test that
// called it.
void writeDrive(char letter, const std::vector<std::uint8_t>& bytes)
{
    win32::HANDLE h = drivercalls::open(std::string("\\\\.\\") + letter + ":");
    win32::DWORD done = 0;
    ASSERT_TRUE(win32::WriteFile(h, bytes.data(), static_cast<win32::DWORD>(bytes.size()), &done, nullptr));
    win32::CloseHandle(h);
}

// Ends with a line break, so the same text serves as a key file and as one line of standard input.
// Its 34 characters before the break are above the 20 below which create asks for confirmation.
const std::string kPassword = "a passphrase long enough for Linux\n";

// What a program on the terminal `master` shows, read into `seen` until `wanted` is there (from
// `from` on); false when it ends or stays silent for 10 s first.
bool readTerminalUntil(int master, std::string& seen, const std::string& wanted, std::size_t from = 0)
{
    while (seen.find(wanted, from) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

TEST(CommandLineTool, MountsWithAKeyFileOrStandardInputAndListsForScripts)
{
    CorbenixProcess machine;
    const std::string a = machine.root() + "/a.vol", b = machine.root() + "/b.vol";
    std::ofstream(a, std::ios::binary) << std::string(1 << 20, '\0');
    std::ofstream(b, std::ios::binary) << std::string(1 << 20, '\0');
    const std::string keyFile = machine.root() + "/key.txt";
    std::ofstream(keyFile) << kPassword;

    Ran r = murkwell(machine, {"mount", a, "--key-file", keyFile, "--letter", "k:"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, a + ": mounted as K:\n");
    r = murkwell(machine, {"mount", "--read-only", "--password-stdin", "--cipher", "aes128", b}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, b + ": mounted as D:\n"); // the first free letter past the floppies and C:

    r = murkwell(machine, {"list", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "[{\"drive\": \"D\", \"volumeFile\": \"" + b +
                         "\", \"readOnly\": true, \"userModeDevice\": \"\\\\\\\\.\\\\Corbenix1\", "
                         "\"kernelModeDevice\": \"\\\\Device\\\\Corbenix\\\\Corbenix1\", \"size\": 1048576, "
                         "\"fileSystem\": null, \"folder\": null, \"waitsForRoom\": null, \"volumeFileLost\": null, "
                         "\"state\": \"no file system\", \"description\": \"no file system recognised: a wrong password or "
                         "cipher?\"},\n {\"drive\": \"K\", "
                         "\"volumeFile\": \"" +
                         a +
                         "\", \"readOnly\": false, \"userModeDevice\": \"\\\\\\\\.\\\\Corbenix0\", "
                         "\"kernelModeDevice\": \"\\\\Device\\\\Corbenix\\\\Corbenix0\", \"size\": 1048576, "
                         "\"fileSystem\": null, \"folder\": null, \"waitsForRoom\": null, \"volumeFileLost\": null, "
                         "\"state\": \"no file system\", \"description\": \"no file system recognised: a wrong password or "
                         "cipher?\"}]\n");
    r = murkwell(machine, {"info", "d"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Volume file:        " + b + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Mounted for:        Readonly\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Size:               1 MB\nFile system:        none recognised\nFolder:             none: no file "
                         "system recognised: a wrong password or cipher?\n"),
              std::string::npos)
        << r.out;

    // Files are named as a terminal user names them, relative to where they are.
    ASSERT_EQ(murkwell(machine, {"dismount", "K"}).exit, 0);
    r = murkwell(machine, {"mount", "a.vol", "--key-file", "key.txt", "--letter", "K"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, a + ": mounted as K:\n");
    r = murkwell(machine, {"dismount", "./a.vol"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "K: dismounted\n");

    // Whatever became of its letter (another program removed it), a drive is dismounted by its
    // device, and by its file.
    for (const std::string& named : {std::string("\\\\.\\Corbenix0"), a}) {
        ASSERT_EQ(murkwell(machine, {"mount", a, "--key-file", keyFile, "--letter", "K"}).exit, 0);
        ASSERT_TRUE(win32::DefineDosDeviceA(win32::DDD_REMOVE_DEFINITION, "K:", nullptr));
        r = murkwell(machine, {"dismount", named});
        EXPECT_EQ(r.exit, 0) << named << ": " << r.err;
        EXPECT_EQ(r.out, "K: dismounted\n");
    }
    ASSERT_EQ(murkwell(machine, {"mount", a, "--key-file", keyFile, "--letter", "K"}).exit, 0);

    // Dismount all, in the safe order, saying what went; nothing is left.
    r = murkwell(machine, {"dismount", "--all"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "D: dismounted\nK: dismounted\n");
    r = murkwell(machine, {"list"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "No drive is mounted.\n");
    EXPECT_EQ(murkwell(machine, {"list", "--json"}).out, "[]\n");
}

// Follows one volume from its creation through dismounts and mounts with the right and a wrong
// password. The raw bytes written first are the reference for each later read.
TEST(CommandLineTool, ANewVolumeOpensAgainWithItsPasswordOnly)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/new.vol";
    Ran r = murkwell(machine, {"create", file, "--size", "2M", "--password-stdin", "--letter", "N"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, file + ": created, 2097152 bytes, mounted as N:\n");
    // 2M means 2 * 1048576 = 2097152 bytes, and the file is exactly as long as the drive size
    // reported.
    EXPECT_EQ(fs::file_size(file), 2u << 20);
    const auto data = pattern(64 * 1024, 3);
    writeDrive('N', data);
    // On Linux NEW.VOL is another file: it is not mounted, and new.vol stays.
    const std::string upper = machine.root() + "/NEW.VOL";
    r = murkwell(machine, {"dismount", upper});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: " + upper + " is not a mounted volume file\n");
    // Position 0 is required, so N: has to open the listing; a missing drive would give npos and
    // fail.
    EXPECT_EQ(murkwell(machine, {"list"}).out.find("N:"), 0u);
    r = murkwell(machine, {"dismount", file}); // by its file
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "N: dismounted\n");

    r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "N"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    // The bytes came back after a dismount and a fresh mount, so they were stored in the file and
    // the password alone was enough to recover them.
    EXPECT_EQ(readDrive('N', data.size()), data);
    ASSERT_EQ(murkwell(machine, {"dismount", "N"}).exit, 0);

    // Another password opens it too, as this kind of volume does, but shows other bytes.
    r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "N"}, "another passphrase entirely\n");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(readDrive('N', data.size()), data);
    // The letter with its colon is accepted here, as the bare letter was above.
    EXPECT_EQ(murkwell(machine, {"dismount", "N:"}).exit, 0);

    // The file exists now: create refuses it and leaves it as it is.
    const auto before = slurp(file);
    // The size asked for differs from the 2 MB the file has, so a create that went ahead would
    // change its length as well as its bytes.
    r = murkwell(machine, {"create", file, "--size", "1M", "--password-stdin"}, kPassword);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("murkwell: "), std::string::npos);
    EXPECT_EQ(slurp(file), before);
}

// A volume file takes room on its disk only as it is written, unless --allocate takes it all at
// once; a drive whose writes wait for room on that disk says where room is to be made.
TEST(CommandLineTool, ANewVolumeIsSparseUnlessAllocatedAndADriveThatWaitsForRoomSaysWhere)
{
    CorbenixProcess machine;
    const std::string sparse = machine.root() + "/sparse.vol", whole = machine.root() + "/whole.vol";
    Ran r = murkwell(machine, {"create", sparse, "--size", "64M", "--password-stdin", "--letter", "N"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    r = murkwell(machine, {"create", whole, "--size", "64M", "--allocate", "--password-stdin", "--letter", "O"},
                 kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto held = [](const std::string& file) {
        struct stat st
        {
        };
        ::stat(file.c_str(), &st);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    EXPECT_LT(servicetest::dataBytes(sparse), 1u << 20);
    EXPECT_GE(held(whole), 64u << 20);
    EXPECT_EQ(fs::file_size(whole), 64u << 20);

    // The service's note, as it leaves it beside the drive's folder while N's writes wait.
    const std::string words = "waits for room on the host disk: free space on /srv/volumes to go on";
    fs::create_directories(machine.root() + "/drives"); // none is made for raw drives
    std::ofstream(machine.root() + "/drives/N.waits") << words << "\n" << (3 << 20) << "\n";
    r = murkwell(machine, {"list"});
    EXPECT_NE(r.out.find("\n    N: " + words + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("O: waits"), std::string::npos) << r.out;
    r = murkwell(machine, {"info", "N"});
    EXPECT_NE(r.out.find("\nWrites:             N: " + words + "\n"), std::string::npos) << r.out;
    r = murkwell(machine, {"list", "--json"});
    EXPECT_NE(r.out.find("\"waitsForRoom\": \"" + words + "\", \"volumeFileLost\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"waitsForRoom\": null, \"volumeFileLost\""), std::string::npos) << r.out;
    fs::remove(machine.root() + "/drives/N.waits");
    EXPECT_EQ(murkwell(machine, {"list"}).out.find("waits for room"), std::string::npos);
    EXPECT_EQ(murkwell(machine, {"dismount", "--all"}).exit, 0);
    EXPECT_LT(servicetest::dataBytes(sparse), 1u << 20) << "a mount takes no room of its own in the file";
}

// Standard input is read as a terminal user means it: a password is its first line, without
// the line break; nothing at all is no password; more lines than passwords are refused.
TEST(CommandLineTool, StandardInputGivesOneLinePerPasswordAndNothingCancels)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/lines.vol";
    const std::string empty;
    for (const std::string* none : {static_cast<const std::string*>(nullptr), &empty}) { // /dev/null, an empty file
        Ran r = murkwell(machine, {"create", file, "--size", "32M", "--password-stdin", "--yes"}, none);
        EXPECT_EQ(r.exit, 3) << r.err;
        EXPECT_EQ(r.err, "murkwell: cancelled\n");
        EXPECT_FALSE(fs::exists(file));
    }
    Ran r = murkwell(machine, {"create", file, "--size", "1M", "--password-stdin", "--yes"}, "pw\npw\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: standard input holds 2 lines; a password is one line (64 lines with --multiple-key)\n");
    EXPECT_FALSE(fs::exists(file));

    r = murkwell(machine, {"create", file, "--size", "1M", "--password-stdin", "--letter", "L"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto data = pattern(64 * 1024, 5);
    writeDrive('L', data);
    ASSERT_EQ(murkwell(machine, {"dismount", "L"}).exit, 0);
    // The same line with or without its line break, in either convention, is the same key.
    const std::string line = kPassword.substr(0, kPassword.size() - 1);
    for (const std::string& input : {line, line + "\r\n", line + "\n"}) {
        r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "L"}, input);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(readDrive('L', data.size()), data) << "with " << input.size() - line.size() << " bytes after it";
        ASSERT_EQ(murkwell(machine, {"dismount", "L"}).exit, 0);
    }
    r = murkwell(machine, {"mount", file, "--password-stdin"}, std::string());
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");

    std::string sixtyFive;
    for (int i = 0; i < 65; ++i)
        sixtyFive += "password number " + std::to_string(i) + " of the set\n";
    r = murkwell(machine, {"mount", file, "--password-stdin", "--multiple-key"}, sixtyFive);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: standard input holds 65 lines; --multiple-key takes 64 passwords, one per line\n");
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");
}

TEST(CommandLineTool, AFormattedVolumeWithTheWrongPasswordIsARawDriveAndOpenFilesKeepItMounted)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    const std::string file = machine.root() + "/fs.vol";
    Ran r = murkwell(machine,
                     {"create", file, "--size", "8M", "--password-stdin", "--letter", "F", "--format", "ext4",
                      "--label", "SCRIPTED", "--quick"},
                     kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("F: formatted"), std::string::npos) << r.out;
    const std::string inside = machine.root() + "/drives/F/note.txt";
    std::ofstream(inside) << "kept\n";
    {
        // A file held open: the dismount is refused and names the program that holds it.
        std::ifstream holder(inside);
        const std::string held = "murkwell: F: stays mounted: cli_tests (pid " + std::to_string(::getpid()) +
                                 ") has files on it open\n";
        r = murkwell(machine, {"dismount", "F"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, held);
        r = murkwell(machine, {"dismount", "--all"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, held);
        EXPECT_EQ(slurp(inside), "kept\n");
    }
    {
        // Its volume used through the driver, not its files: no program is named for what none
        // holds.
        const win32::HANDLE raw = drivercalls::open("\\\\.\\F:");
        r = murkwell(machine, {"dismount", "F"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "murkwell: F: stays mounted: it is in use, by no program of this user's that the system "
                         "names (another user's, or one that reads its plaintext)\n");
        win32::CloseHandle(raw);
    }
    ASSERT_EQ(murkwell(machine, {"dismount", "F"}).exit, 0);

    // Another password: a raw drive, and the tool says so, as the list does.
    r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "F"}, "not the password at all\n");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "murkwell: F: is mounted, but no file system was recognised on it: a wrong password or cipher?\n");
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(!fs::exists(machine.root() + "/drives/F") || fs::is_empty(machine.root() + "/drives/F"));
    r = murkwell(machine, {"list", "--json"});
    EXPECT_NE(r.out.find("\"fileSystem\": null, \"folder\": null"), std::string::npos) << r.out;
    ASSERT_EQ(murkwell(machine, {"dismount", "F"}).exit, 0);
    r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "F"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(inside), "kept\n");
    r = murkwell(machine, {"list", "--json"});
    EXPECT_NE(r.out.find("\"size\": 8388608, \"fileSystem\": \"ext4\", \"folder\": \"" + machine.root() + "/drives/F\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"state\": \"shown\", \"description\": \"ext4 ("), std::string::npos) << r.out;
    r = murkwell(machine, {"list"});
    // The way it is shown, by the kernel or a helper, is said as the window says it.
    const std::size_t listed = r.out.find("\n    8 MB, ext4 (");
    ASSERT_NE(listed, std::string::npos) << r.out;
    const std::string line = r.out.substr(listed + 1, r.out.find('\n', listed + 1) - listed - 1);
    const std::string tail = ") at " + machine.root() + "/drives/F";
    ASSERT_GT(line.size(), tail.size()) << r.out;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(murkwell(machine, {"dismount", "--all"}).exit, 0);
}

// A raw drive gets a file system later, through the same format call as the window's.
TEST(CommandLineTool, FormatGivesAMountedDriveAFileSystem)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    const std::string file = machine.root() + "/later.vol";
    Ran r = murkwell(machine, {"create", file, "--size", "8M", "--password-stdin", "--letter", "G"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "murkwell: G: holds no file system yet; make one with: murkwell format G --format ext4\n");
    r = murkwell(machine, {"check", "G"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("G: holds no file system that can be recognised"), std::string::npos) << r.err;
    r = murkwell(machine, {"format", "G", "--format", "ext4", "--label", "LATER", "--quick"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("G: formatted"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(machine.root() + "/drives/G/lost+found"));
    // Its check goes through it with the files put away meanwhile, and shows them again.
    for (const bool repair : {false, true}) {
        r = murkwell(machine, repair ? std::vector<std::string>{"check", "G", "--repair"}
                                     : std::vector<std::string>{"check", "G"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("G: ext4: no damage found.\n"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_directory(machine.root() + "/drives/G/lost+found"));
    }
    r = murkwell(machine, {"info", "G"});
    EXPECT_NE(r.out.find("File system:        ext4\n"), std::string::npos) << r.out;
    EXPECT_EQ(murkwell(machine, {"dismount", "G"}).exit, 0);
}

// A volume whose file lies in another drive's folder, as the file dialog names it, goes
// before that drive when everything is dismounted.
TEST(CommandLineTool, DismountAllTakesAVolumeInsideAnotherDriveFirst)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    Ran r = murkwell(machine,
                     {"create", machine.root() + "/outer.vol", "--size", "16M", "--password-stdin", "--letter", "E",
                      "--format", "ext4", "--quick"},
                     kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string inner = machine.root() + "/drives/E/inner.vol";
    r = murkwell(machine, {"create", inner, "--size", "2M", "--password-stdin", "--letter", "D"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    r = murkwell(machine, {"dismount", "--all"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");
}

TEST(CommandLineTool, UsageErrorsAndPasswordsOnTheCommandLineAreRefused)
{
    CorbenixProcess machine;
    struct Case
    {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string refused = "murkwell: a password is never taken from the command line, where every user of "
                                "this machine can read it; type it when asked, or use --key-file or --password-stdin\n"
                                "Try 'murkwell --help'.\n";
    const Case cases[] = {
        {{}, "murkwell: no command given\nTry 'murkwell --help'.\n"},
        {{"frobnicate", "X"}, "murkwell: unknown command \"frobnicate\"\nTry 'murkwell --help'.\n"},
        {{"format", "X"}, "murkwell: format needs --format, e.g. --format ext4\nTry 'murkwell --help'.\n"},
        {{"mount"}, "murkwell: mount needs at least one volume file\nTry 'murkwell --help'.\n"},
        {{"mount", "a.vol", "--password=secret"}, refused},
        {{"mount", "a.vol", "--password", "secret"}, refused},
        {{"mount", "a.vol", "-p", "secret"}, refused},
        {{"mount", "a.vol", "--passphrase", "secret"}, refused},
        {{"mount", "a.vol", "--cipher", "rot13"},
         "murkwell: unknown cipher \"rot13\" (AES256, AES128, AES192, TwoFish or None)\nTry 'murkwell --help'.\n"},
        {{"mount", "a.vol", "--letter", "KK"},
         "murkwell: a drive letter is one letter from A to Z, not \"KK\"\nTry 'murkwell --help'.\n"},
        {{"mount", "a.vol", "--key-file"}, "murkwell: --key-file needs a value\nTry 'murkwell --help'.\n"},
        {{"list", "--all"}, "murkwell: --all does not go with list\nTry 'murkwell --help'.\n"},
        {{"list", "--frobnicate"}, "murkwell: unknown option --frobnicate\nTry 'murkwell --help'.\n"},
        {{"create", "n.vol"}, "murkwell: create needs --size, e.g. --size 500M or --size 2G\nTry 'murkwell --help'.\n"},
        {{"create", "n.vol", "--size", "5M", "--quick"},
         "murkwell: --quick and --label go with --format\nTry 'murkwell --help'.\n"},
        {{"dismount"}, "murkwell: dismount needs one drive letter, volume file or device, or --all\nTry 'murkwell --help'.\n"},
        {{"check"}, "murkwell: check needs one drive letter\nTry 'murkwell --help'.\n"},
        {{"format", "X", "--format", "ext4", "--repair"},
         "murkwell: --repair does not go with format\nTry 'murkwell --help'.\n"},
        {{"mount", "a.vol", "--key-file", "k", "--password-stdin"},
         "murkwell: --key-file and --password-stdin do not go together\nTry 'murkwell --help'.\n"},
        {{"auto-dismount", "--sleep", "yes"}, "murkwell: --sleep is on or off, not \"yes\"\nTry 'murkwell --help'.\n"},
        {{"auto-dismount", "--idle", "0"},
         "murkwell: --idle is a number of minutes from 1 to 10080, or off, not \"0\"\nTry 'murkwell --help'.\n"},
        {{"auto-dismount", "--idle", "10081"},
         "murkwell: --idle is a number of minutes from 1 to 10080, or off, not \"10081\"\nTry 'murkwell --help'.\n"},
        {{"auto-dismount", "--idle", "15m"},
         "murkwell: --idle is a number of minutes from 1 to 10080, or off, not \"15m\"\nTry 'murkwell --help'.\n"},
        {{"auto-dismount", "X"}, "murkwell: auto-dismount takes no operands\nTry 'murkwell --help'.\n"},
        {{"mount", "a.vol", "--force", "on"}, "murkwell: --force does not go with mount\nTry 'murkwell --help'.\n"},
    };
    for (const Case& c : cases) {
        const Ran r = murkwell(machine, c.args);
        EXPECT_EQ(r.exit, 2) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
    // Sizes it could not honour.
    for (const std::string size : {"1.5G", "0G", "20000G", "5T", "-1M", "G"}) {
        const Ran r = murkwell(machine, {"create", "n.vol", "--size", size});
        EXPECT_EQ(r.exit, 2) << size;
        EXPECT_EQ(r.err, "murkwell: a size is a whole number from 1 to 9999 with M or G (a bare number is M), not \"" +
                             size + "\"\nTry 'murkwell --help'.\n");
    }
    const Ran help = murkwell(machine, {"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("Exit codes: 0 done, 1 failed (the reason on standard error), 2 usage error, 3 cancelled."),
              std::string::npos);
    // One command's help, however it is asked for.
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{"mount", "--help"}, std::vector<std::string>{"help", "mount"}}) {
        const Ran one = murkwell(machine, asked);
        EXPECT_EQ(one.exit, 0);
        EXPECT_EQ(one.out.rfind("Usage: murkwell mount FILE... [OPTIONS]\n", 0), 0u) << one.out;
        EXPECT_EQ(one.out.find("create FILE"), std::string::npos) << one.out;
    }
    EXPECT_EQ(murkwell(machine, {"list", "--help"}).out.rfind("Usage: murkwell list [--json]\n", 0), 0u);
    // create's help writes out the options it shares with mount.
    const std::string create = murkwell(machine, {"create", "--help"}).out;
    EXPECT_EQ(create.rfind("Usage: murkwell create FILE --size N[M|G] [OPTIONS]\n", 0), 0u) << create;
    for (const char* option : {"--cipher NAME", "--letter X", "--multiple-key"})
        EXPECT_NE(create.find(option), std::string::npos) << option << " in\n" << create;
    // A bare number is MB.
    const Ran bare = murkwell(machine, {"create", machine.root() + "/s.vol", "--size", "3", "--password-stdin"}, kPassword);
    EXPECT_EQ(bare.exit, 0) << bare.err;
    EXPECT_EQ(fs::file_size(machine.root() + "/s.vol"), 3u << 20);
}

// Every failure says what went wrong, before any password is asked for.
TEST(CommandLineTool, EveryFailureNamesItsReason)
{
    CorbenixProcess machine;
    const std::string here = machine.root() + "/here.vol";
    std::ofstream(here, std::ios::binary) << std::string(1 << 20, '\0');
    const std::string missing = machine.root() + "/missing.vol";
    const std::string nowhere = machine.root() + "/no-such-folder/new.vol";
    const std::string linked = machine.root() + "/linked.vol";
    fs::create_symlink(here, linked);
    fs::create_directories(machine.root() + "/sub");
    const std::string climbed = machine.root() + "/sub/../here.vol";
    ASSERT_EQ(murkwell(machine, {"mount", here, "--password-stdin", "--letter", "D"}, kPassword).exit, 0);
    struct Case
    {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"mount", missing, "--password-stdin"}, missing + ": no such file"},
        {{"mount", here, "--password-stdin"}, here + ": already mounted as D:"},
        {{"mount", linked, "--password-stdin"}, linked + ": already mounted as D:"},
        {{"mount", climbed, "--password-stdin"}, climbed + ": already mounted as D:"},
        {{"mount", machine.root(), "--password-stdin"}, machine.root() + ": a folder, not a volume file"},
        {{"create", here, "--size", "1M", "--password-stdin"},
         here + ": the file exists; a new volume needs a name of its own"},
        {{"create", nowhere, "--size", "1M", "--password-stdin"},
         nowhere + ": the folder " + machine.root() + "/no-such-folder does not exist"},
        {{"mount", missing + "x", "--letter", "D", "--password-stdin"}, "D: is in use: " + here + " is mounted there"},
        {{"create", machine.root() + "/fresh.vol", "--size", "1M", "--letter", "D", "--password-stdin"},
         "D: is in use: " + here + " is mounted there"},
        {{"mount", missing + "x", "--letter", "C", "--password-stdin"}, "C: is the system's"},
        {{"format", "Q", "--format", "ext4"}, "Q: is not a mounted Murkwell drive"},
        {{"check", "Q"}, "Q: is not a mounted Murkwell drive"},
    };
    for (const Case& c : cases) {
        const Ran r = murkwell(machine, c.args, kPassword);
        EXPECT_EQ(r.exit, 1) << c.error;
        EXPECT_EQ(r.err, "murkwell: " + c.error + "\n");
    }
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_FALSE(fs::exists(machine.root() + "/fresh.vol"));
    EXPECT_EQ(murkwell(machine, {"dismount", "D"}).exit, 0);
}

// A new volume in a folder that cannot be written is refused before any password is asked
// for, with the reason, not a bare "Mount failure".
TEST(CommandLineTool, ANewVolumeInAFolderThatCannotBeWrittenIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a read-only file system";
    CorbenixProcess machine;
    const std::string folder = machine.root() + "/read-only";
    fs::create_directories(folder);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=1m"), 0)
        << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    const Ran r = murkwell(machine, {"create", folder + "/new.vol", "--size", "1M", "--password-stdin", "--yes"},
                           kPassword);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: " + folder + "/new.vol: the folder " + folder +
                         " cannot be written (Read-only file system)\n");
}

// The doctor tells, with the driver stopped too, how each file system offered is shown to this
// user here and why, as the format choices have it, and what would show them better; as root
// and as an ordinary user.
TEST(CommandLineTool, TheDoctorSaysHowEachFileSystemIsShownHere)
{
    const auto check = [] {
        CorbenixProcess::Options options;
        options.start = false;
        CorbenixProcess machine(options);
        const Ran said = murkwell(machine, {"doctor"});
        const Ran asJson = murkwell(machine, {"doctor", "--json"});
        if (said.exit != 0 || asJson.exit != 0)
            return 1;
        for (const auto& choice : win32::fileSystemChoices()) {
            const std::string line = "  " + choice.name + ": " + (choice.canMake && choice.canMount ? "by " : "not shown");
            if (said.out.find(line) == std::string::npos)
                return 2;
            if (asJson.out.find("{\"fileSystem\": \"" + choice.name + "\", \"shown\": " +
                                (choice.canMake && choice.canMount ? "true" : "false")) == std::string::npos)
                return 3;
        }
        if (asJson.out.rfind("{\"fileSystems\": [", 0) != 0 || asJson.out.find("\"improvements\": [") == std::string::npos)
            return 4;
        // Never two things at once: drives shown through the disk service, and a step saying
        // that its policy grants this user nothing (what polkit grants is asked, not guessed
        // from the session).
        const bool throughDesktop = said.out.find("through the desktop's disk service (udisks2) (") != std::string::npos;
        if (throughDesktop && (said.out.find("polkit does not grant") != std::string::npos ||
                               said.out.find("outside a desktop session") != std::string::npos))
            return 5;
        if (throughDesktop != (machine::desktopDisksAvailable() && machine::desktopDisksGranted() && ::geteuid() != 0))
            return 6;
        return 0;
    };
    EXPECT_EQ(check(), 0) << "the step that failed, as numbered in the test";
    if (::geteuid() == 0) {
        const int asUser = servicetest::inChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                return 9;
            ::unsetenv("XDG_SESSION_ID"); // as over ssh, or from a service
            return check();
        });
        EXPECT_EQ(asUser, 0) << "as nobody: the step that failed, as numbered in the test";
    }
}

// A file that is not whole sectors is no volume, whatever the password: it is refused before
// anything is asked, and a later format cannot overwrite it.
TEST(CommandLineTool, WhatIsNoVolumeFileIsRefusedWithItsReason)
{
    CorbenixProcess machine;
    const std::string notes = machine.root() + "/notes.txt", empty = machine.root() + "/empty.vol",
                      fifo = machine.root() + "/fifo.vol", link = machine.root() + "/zero.vol";
    std::ofstream(notes, std::ios::binary) << std::string(1221, 'n');
    std::ofstream(empty, std::ios::binary).flush();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", link);
    const struct
    {
        std::string file;
        std::string said;
    } cases[] = {
        {notes, notes + ": 1221 bytes, not a whole number of 512-byte sectors: not a volume file"},
        {empty, empty + ": an empty file, not a volume file"},
        {fifo, fifo + ": a FIFO, not a volume file"},
        {"/dev/zero", "/dev/zero: a character device, not a volume file"},
        {"/dev/null", "/dev/null: a character device, not a volume file"},
        {link, link + ": a character device, not a volume file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Ran r = murkwell(machine, {"mount", c.file, "--password-stdin"}, kPassword);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, "murkwell: " + c.said + "\n");
    }
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");
    EXPECT_EQ(slurp(notes), std::string(1221, 'n'));
}

// A volume file on a read-only disk mounts read-only only: asked for read/write, the tool says
// why it cannot be, and how it can.
TEST(CommandLineTool, AVolumeFileThatCannotBeWrittenIsRefusedForWritingWithItsReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a read-only disk";
    CorbenixProcess machine;
    const std::string disk = machine.root() + "/ro-disk", file = disk + "/a.vol";
    fs::create_directory(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m"), 0);
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, '\0');
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    Ran r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "K"}, kPassword);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: " + file + " cannot be written (Read-only file system): mount it with --read-only\n");
    r = murkwell(machine, {"mount", file, "--read-only", "--password-stdin", "--letter", "K"}, kPassword);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(murkwell(machine, {"dismount", "K"}).exit, 0);
    ::umount2(disk.c_str(), MNT_DETACH);
}

// A new volume whose file system this user would never see the files of is refused before
// anything is made, naming the ones that are shown. As an ordinary user, for whom some are not.
TEST(CommandLineTool, ANewVolumeWhoseFilesWouldNotBeShownIsNotMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become a second, ordinary user";
    const int failedStep = servicetest::inChild([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 1;
        const char* name = nullptr;
        for (const auto& choice : win32::fileSystemChoices())
            if (choice.canMake && !choice.canMount)
                name = choice.kind == win32::FileSystemKind::ExFat   ? "exfat"
                       : choice.kind == win32::FileSystemKind::Ntfs  ? "ntfs"
                       : choice.kind == win32::FileSystemKind::Fat32 ? "fat32"
                                                                     : "ext4";
        if (name == nullptr)
            return 0; // every one is shown to this user here: nothing to refuse
        CorbenixProcess machine;
        const std::string file = machine.root() + "/unseen.vol";
        const Ran r = murkwell(machine, {"create", file, "--size", "8M", "--format", name, "--password-stdin"},
                               kPassword);
        if (r.exit != 2)
            return 2;
        if (r.err.find("not shown to this user on this machine") == std::string::npos ||
            r.err.find("these are: ") == std::string::npos)
            return 3;
        if (fs::exists(file) || murkwell(machine, {"list"}).out != "No drive is mounted.\n")
            return 4;
        // create --help says the same before anyone tries.
        const std::string help = murkwell(machine, {"create", "--help"}).out;
        return help.find("and refuses the others:") != std::string::npos && help.find(": not made (") != std::string::npos
                   ? 0
                   : 5;
    });
    EXPECT_EQ(failedStep, 0) << "the step that failed, as numbered in the test";
}

// A new volume whose format fails (its disk is full) is of no use: it is dismounted and
// removed, and the reason says how much room the disk had.
TEST(CommandLineTool, ANewVolumeThatCannotBeFormattedLeavesNothingBehind)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volume";
    CorbenixProcess machine;
    const std::string disk = machine.root() + "/small";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=6m"), 0) << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    {
        std::ofstream filler(disk + "/filler", std::ios::binary);
        filler << std::string(2 << 20, 'f');
    }
    const std::string file = disk + "/big.vol";
    const Ran r = murkwell(machine, {"create", file, "--size", "100M", "--format", "ext4", "--quick",
                                     "--password-stdin", "--yes"},
                           kPassword);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("murkwell: " + file + ": not made: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MiB free; the new volume was dismounted and removed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\t'), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");

    // Nor does one whose whole size was asked for where the disk has not the room.
    const Ran allocated =
        murkwell(machine, {"create", file, "--size", "100M", "--allocate", "--password-stdin"}, kPassword);
    EXPECT_EQ(allocated.exit, 1) << allocated.err;
    EXPECT_NE(allocated.err.find("murkwell: " + file + ": not made: its disk has not the room for the whole volume; "),
              std::string::npos)
        << allocated.err;
    EXPECT_NE(allocated.err.find("the new volume was dismounted and removed"), std::string::npos) << allocated.err;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");
}

TEST(CommandLineTool, ThePasswordDialogsChecksHoldWithTheirOwnWords)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/v.vol";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, '\0');
    // 64 passwords asked for, 3 given.
    Ran r = murkwell(machine, {"mount", file, "--password-stdin", "--multiple-key"}, "one\ntwo\nthree\n");
    EXPECT_EQ(r.exit, 1);
    // Too few passwords get this longer text with the count, whereas more than 64 lines are
    // refused by a message about standard input.
    EXPECT_EQ(r.err, "murkwell: You must enter a total of 64 passwords, one per line.\n\nYou have entered 3 "
                     "passwords.\n\nPlease correct, and try again.\n");
    // A new volume without a cipher, or with a short password: refused unless --yes.
    r = murkwell(machine, {"create", machine.root() + "/plain.vol", "--size", "1M", "--cipher", "None"});
    EXPECT_EQ(r.exit, 1);
    // Only the beginning is compared, so the rest of this long text may change; the part that
    // names --yes is looked for separately.
    EXPECT_EQ(r.err.rfind("murkwell: You have selected \"None\" as the encryption algorithm.", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(Not confirmed: give --yes to go on.)"), std::string::npos);
    // The refusal comes before the file is created, so there is nothing left over to remove.
    EXPECT_FALSE(fs::exists(machine.root() + "/plain.vol"));
    // "short" has 5 characters, below the 20 required without a confirmation.
    r = murkwell(machine, {"create", machine.root() + "/short.vol", "--size", "1M", "--password-stdin"}, "short\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind("murkwell: The password you entered is less than 20 characters long.", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(machine.root() + "/short.vol"));
    // The same command with --yes goes through and leaves the volume mounted. The dismount of all
    // drives at the end takes it away.
    r = murkwell(machine, {"create", machine.root() + "/short.vol", "--size", "1M", "--password-stdin", "--yes"},
                 "short\n");
    EXPECT_EQ(r.exit, 0) << r.err;
    // No terminal, no key file, no standard input: nothing to ask with, and nothing waits.
    r = murkwell(machine, {"mount", file});
    // The run was started in a session of its own with /dev/null as input, so there is no terminal
    // to prompt on, and the tool has to fail at once instead of waiting.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: there is no terminal to ask for the password on; use --key-file or --password-stdin\n");
    // A key file that is not there.
    r = murkwell(machine, {"mount", file, "--key-file", machine.root() + "/none.txt"});
    EXPECT_EQ(r.exit, 1);
    // The system's own reason stands on a second line, after the name of the key file.
    EXPECT_EQ(r.err, "murkwell: Unable to read the key file \"" + machine.root() +
                         "/none.txt\":\nNo such file or directory\n");
    EXPECT_EQ(murkwell(machine, {"dismount", "--all"}).exit, 0);
}

TEST(CommandLineTool, WithoutTheDriverItSaysWhy)
{
    CorbenixProcess notInstalled(
        CorbenixProcess::Options{.install = false, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    Ran r = murkwell(notInstalled, {"list"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: the Murkwell driver is not installed\n");
    r = murkwell(notInstalled, {"version"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "murkwell 0.01.00.0000\n");
    CorbenixProcess stopped(
        CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    r = murkwell(stopped, {"mount", "x.vol", "--password-stdin"}, kPassword);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: the Murkwell driver is installed, but not running: start it with corbenix start\n");
}

// Typed at a terminal: the password is asked for, not shown, and asked twice for a new volume.
TEST(CommandLineTool, ATerminalGetsPromptsWithEchoOff)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/typed.vol";
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(MURKWELL_CLI_PATH, MURKWELL_CLI_PATH, "create", file.c_str(), "--size", "1M", "--letter", "T",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    auto readUntil = [&](const std::string& wanted) { return readTerminalUntil(master, seen, wanted); };
    const std::string typed = "typed at the terminal, not shown\n";
    ASSERT_TRUE(readUntil("Password: ")) << seen;
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ASSERT_TRUE(readUntil("Again: Password: ")) << seen;
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ASSERT_TRUE(readUntil("mounted as T:")) << seen;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find("typed at the terminal"), std::string::npos) << seen;
    TDriverVolumeRecord record{};
    EXPECT_TRUE(drivercalls::query("\\\\.\\T:", record));
    EXPECT_TRUE(drivercalls::dismount('T'));

    // Standard input that is the terminal is not read as a pipe would be: it would show what
    // is typed.
    const pid_t again = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(again, 0);
    if (again == 0) {
        ::execl(MURKWELL_CLI_PATH, MURKWELL_CLI_PATH, "mount", file.c_str(), "--password-stdin",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    seen.clear();
    EXPECT_TRUE(readUntil("leave out --password-stdin to be asked with echo off")) << seen;
    ::waitpid(again, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << seen;
}

// Ran inside this process, the tool leaves no copy of the password behind once a mount
// is done: not in its buffers, not in the component's, not in freed memory.
TEST(CommandLineTool, NoCopyOfThePasswordStaysInMemory)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/scan.vol";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, '\0');
    // The key file is written in two halves, so this test's own memory never holds it whole.
    const std::string keyFile = machine.root() + "/scan.key";
    // The two halves stay separate constants. Joined in one string, the password would be found in
    // this test's own data whatever the tool did.
    const char* first = "Grey-Heron-";
    const char* second = "Over-Still-Water-42";
    {
        // Written with plain system calls, because the buffer of an output stream could hold the
        // two halves side by side.
        const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, first, std::strlen(first)), static_cast<ssize_t>(std::strlen(first)));
        ASSERT_EQ(::write(fd, second, std::strlen(second)), static_cast<ssize_t>(std::strlen(second)));
        ::close(fd);
    }
    CommandLine line;
    std::string error;
    // The arguments start with the command; the program's name is not among them.
    ASSERT_TRUE(ParseCommandLine({"mount", file, "--key-file", keyFile, "--letter", "S"}, line, error)) << error;
    ASSERT_EQ(RunCommand(line), 0);
    TDriverVolumeRecord record{};
    // Shows that the mount really took place with the password read. Otherwise an empty search
    // result would prove nothing.
    ASSERT_TRUE(drivercalls::query("\\\\.\\S:", record));
    // The halves are passed separately, so that the call itself needs no complete copy of the
    // password.
    EXPECT_TRUE(findInOwnMemory(first, second).empty());
    EXPECT_TRUE(drivercalls::dismount('S'));
}

// A volume file's name is its maker's choice: what the tool prints of it is UTF-8 that shows
// as it is, for a person (a byte of no UTF-8 as \xNN, a direction mark as \uXXXX) and as JSON
// (U+FFFD), so that a script's JSON parser takes it and no name shows as another.
TEST(CommandLineTool, NamesOfNoUtf8OrOfATurnedDirectionArePrintedAsTheyAre)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/bad\xff" "ab\xE2\x80\xAEgpj.vol";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, '\0');
    Ran r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "K"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string forAPerson = machine.root() + "/bad\\xffab\\u202egpj.vol";
    EXPECT_EQ(r.out, forAPerson + ": mounted as K:\n");
    r = murkwell(machine, {"list"});
    EXPECT_NE(r.out.find(forAPerson), std::string::npos) << r.out;
    r = murkwell(machine, {"list", "--json"});
    EXPECT_NE(r.out.find("\"volumeFile\": \"" + machine.root() + "/bad\\ufffdab\\u202egpj.vol\""), std::string::npos)
        << r.out;
    for (const std::string& said : {r.out, murkwell(machine, {"info", "K", "--json"}).out})
        for (std::size_t at = 0; at < said.size();) {
            const utf8::Character c = utf8::characterAt(said, at);
            ASSERT_TRUE(c.valid && !utf8::isDirectionMark(c.code)) << "at " << at << ": " << said;
            at += c.length;
        }
    EXPECT_EQ(murkwell(machine, {"dismount", "K"}).exit, 0);
}

// A volume file that another program removes or cuts short under its mounted drive is said
// within a moment (info, list, the JSON), what the file no longer holds reads as an error,
// never as data, and the dismount says what was lost.
TEST(CommandLineTool, AVolumeFileLostUnderItsDriveIsSaidAtOnce)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why << ": the drives are watched where they have folders";
    CorbenixProcess machine;
    const std::string cut = machine.root() + "/cut.vol", gone = machine.root() + "/gone.vol";
    for (const std::string& file : {cut, gone})
        std::ofstream(file, std::ios::binary) << std::string(1 << 20, '\0');
    for (const auto& [file, letter] : {std::pair{cut, "K"}, std::pair{gone, "L"}})
        ASSERT_EQ(murkwell(machine, {"mount", file, "--password-stdin", "--letter", letter}, kPassword).exit, 0);
    writeDrive('K', pattern(64 << 10, 1));
    ASSERT_EQ(readDrive('K', 64 << 10), pattern(64 << 10, 1));

    fs::resize_file(cut, 0);
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    const auto said = [&](const char* letter, const std::string& words) {
        for (int i = 0; i < 40; ++i) {
            if (murkwell(machine, {"info", letter}).out.find(words) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    EXPECT_TRUE(said("K", "Lost:               K: its volume file " + cut + " was cut short to 0 of its 1048576 bytes"))
        << murkwell(machine, {"info", "K"}).out << machine.log();
    // Grown again to its size, the file reads as zeros there, which decrypt to noise.
    fs::resize_file(cut, 1 << 20);
    EXPECT_EQ(readDrive('K', 64 << 10).size(), 0u) << "what the file lost read back as data";
    EXPECT_TRUE(said("L", "Lost:               L: its volume file " + gone + " was removed while it was mounted"))
        << murkwell(machine, {"info", "L"}).out << machine.log();
    Ran r = murkwell(machine, {"list", "--json"});
    EXPECT_NE(r.out.find("\"volumeFileLost\": \"its volume file " + gone + " was removed"), std::string::npos) << r.out;
    EXPECT_NE(machine.log().find("K: its volume file " + cut + " was cut short"), std::string::npos) << machine.log();

    r = murkwell(machine, {"dismount", "L"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "L: dismounted\n");
    EXPECT_EQ(r.err.rfind("murkwell: L: its volume file " + gone + " was removed while it was mounted", 0), 0u) << r.err;
    r = murkwell(machine, {"dismount", "--all"});
    EXPECT_EQ(r.out, "K: dismounted\n");
    EXPECT_NE(r.err.find("murkwell: K: its volume file " + cut + " was cut short"), std::string::npos) << r.err;
}

// A new volume whose format fails for a reason that is not room (too small for NTFS) is said
// once, as not made and removed, with nothing about the disk's free space beside the point.
TEST(CommandLineTool, AFormatThatFailsForAnotherReasonThanRoomSaysOnlyThat)
{
    bool ntfs = false;
    for (const auto& choice : win32::fileSystemChoices())
        ntfs = ntfs || (choice.kind == win32::FileSystemKind::Ntfs && choice.canMake && choice.canMount);
    if (!ntfs)
        GTEST_SKIP() << "NTFS cannot be made and shown here";
    CorbenixProcess machine;
    const std::string file = machine.root() + "/tiny.vol";
    const Ran r = murkwell(machine, {"create", file, "--size", "1M", "--format", "ntfs", "--quick", "--password-stdin",
                                     "--yes"},
                           kPassword);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.err.rfind("murkwell: " + file + ": not made: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; the new volume was dismounted and removed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MiB free"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("was made"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(murkwell(machine, {"list"}).out, "No drive is mounted.\n");
}

// New keys for a volume, in place: refused while it is mounted, or when the current password
// finds nothing there, with nothing written; stopped by a kill part-way, it cannot be mounted
// (the tool says how to finish, the service refuses it too), and the same command finishes it.
TEST(CommandLineTool, ReencryptGivesAVolumeNewKeysAndGoesOnAfterAKill)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/v.vol";
    const std::string journal = file + ".murkwell-reencrypt";
    Ran r = murkwell(machine, {"create", file, "--size", "64M", "--password-stdin", "--letter", "N"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto data = pattern(std::size_t{48} << 20, 9);
    writeDrive('N', data);
    const std::string twoSets = kPassword + "another passphrase, the new one\n";
    r = murkwell(machine, {"reencrypt", file, "--raw", "--password-stdin", "--new-cipher", "AES128"}, twoSets);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "murkwell: " + file + " is mounted as N:: dismount it first (murkwell dismount N)\n");
    ASSERT_EQ(murkwell(machine, {"dismount", "N"}).exit, 0);
    const std::string before = slurp(file);
    struct Refusal
    {
        std::vector<std::string> args;
        std::string input;
        std::string said;
    } refusals[] = {
        {{"--password-stdin"}, twoSets, "find no file system"}, // raw, and not said so
        {{"--raw", "--password-stdin"}, kPassword, "standard input holds 1 lines; it takes 1 for the current"},
        {{"--raw", "--password-stdin", "--new-cipher", "AES256"}, kPassword + kPassword, "nothing to do"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> args{"reencrypt", file};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        r = murkwell(machine, args, refusal.input);
        EXPECT_EQ(r.exit, 1) << refusal.said;
        EXPECT_NE(r.err.find(refusal.said), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(file) == before);
        EXPECT_FALSE(fs::exists(journal));
    }

    // Killed as soon as its journal is there.
    const std::string in = machine.root() + "/keys.txt";
    std::ofstream(in, std::ios::binary) << twoSets;
    const std::vector<std::string> args{"reencrypt", file, "--raw", "--password-stdin", "--new-cipher", "AES128"};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(in.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(MURKWELL_CLI_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(MURKWELL_CLI_PATH, argv.data());
        ::_exit(127);
    }
    while (!fs::exists(journal) && ::waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Its own program ends with it, and lets go of the volume's lock as it goes.
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool freed = false;
    for (int i = 0; i < 500 && !(freed = ::flock(held, LOCK_EX | LOCK_NB) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(held);
    ASSERT_TRUE(freed) << "the re-encryption's program outlived the tool";
    ASSERT_TRUE(fs::exists(journal));
    r = murkwell(machine, {"mount", file, "--password-stdin", "--cipher", "AES128", "--letter", "N"},
                 "another passphrase, the new one\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("part-way through re-encryption"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("murkwell reencrypt " + file + " --cipher AES256 --new-cipher AES128"), std::string::npos)
        << r.err;
    // Through a link to it, too: the journal is beside the file itself.
    const std::string link = machine.root() + "/link.vol";
    fs::create_symlink(file, link);
    r = murkwell(machine, {"mount", link, "--password-stdin", "--cipher", "AES128", "--letter", "N"},
                 "another passphrase, the new one\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("part-way through re-encryption"), std::string::npos) << r.err;
    EXPECT_FALSE(drivercalls::mountRecordOn(
        "\\\\.\\Corbenix0", 'N', drivercalls::keyedRecord(link, 'N', -1, false, 3, {std::vector<std::uint8_t>(16, 1)})));
    // The service refuses it too, asked past the tool's check.
    EXPECT_FALSE(drivercalls::mountRecordOn(
        "\\\\.\\Corbenix0", 'N', drivercalls::keyedRecord(file, 'N', -1, false, 3, {std::vector<std::uint8_t>(16, 1)})));
    r = murkwell(machine, args, twoSets);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("re-encrypted"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(journal));
    r = murkwell(machine, {"mount", file, "--password-stdin", "--cipher", "AES128", "--letter", "N"},
                 "another passphrase, the new one\n");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(readDrive('N', data.size()) == data);
    ASSERT_EQ(murkwell(machine, {"dismount", "N"}).exit, 0);
    r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "N"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(readDrive('N', data.size()) == data) << "the old password opens noise";
    ASSERT_EQ(murkwell(machine, {"dismount", "N"}).exit, 0);

    // And back, with both sets from key files.
    const std::string oldKey = machine.root() + "/old.txt", newKey = machine.root() + "/new.txt";
    std::ofstream(oldKey) << kPassword;
    std::ofstream(newKey) << "another passphrase, the new one\n";
    r = murkwell(machine, {"reencrypt", file, "--raw", "--quiet", "--cipher", "AES128", "--key-file", newKey,
                           "--new-cipher", "AES256", "--new-key-file", oldKey});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(slurp(file) == before) << "the volume is byte for byte what it was";
}

// At a terminal: the current password asked once and the new one twice, the progress shown
// and the end said; a new password typed differently the second time changes nothing.
TEST(CommandLineTool, ReencryptAsksAtTheTerminalAndShowsItsProgress)
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/typed.vol";
    Ran r = murkwell(machine, {"create", file, "--size", "8M", "--password-stdin", "--letter", "T"}, kPassword);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto data = pattern(std::size_t{4} << 20, 5);
    writeDrive('T', data);
    ASSERT_EQ(murkwell(machine, {"dismount", "T"}).exit, 0);
    const std::string before = slurp(file);
    const std::string current = kPassword, next = "the new passphrase, typed twice\n";
    struct Typing
    {
        const char* what;
        std::string again;
        const char* ends;
        int exit;
    } typings[] = {
        {"the second differs", "not what was typed first\n", "do not match", 1},
        {"both alike", next, "it mounts with the new password now", 0},
    };
    for (const Typing& t : typings) {
        SCOPED_TRACE(t.what);
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(MURKWELL_CLI_PATH, MURKWELL_CLI_PATH, "reencrypt", file.c_str(), "--raw",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        auto readUntil = [&](const std::string& wanted, std::size_t from) {
            return readTerminalUntil(master, seen, wanted, from);
        };
        ASSERT_TRUE(readUntil("Password: ", 0)) << seen;
        ASSERT_EQ(::write(master, current.data(), current.size()), static_cast<ssize_t>(current.size()));
        const std::size_t asked = seen.size();
        ASSERT_TRUE(readUntil("Password: ", asked)) << seen;
        ASSERT_EQ(::write(master, next.data(), next.size()), static_cast<ssize_t>(next.size()));
        ASSERT_TRUE(readUntil("Again: Password: ", asked)) << seen;
        ASSERT_EQ(::write(master, t.again.data(), t.again.size()), static_cast<ssize_t>(t.again.size()));
        EXPECT_TRUE(readUntil(t.ends, asked)) << seen;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == t.exit) << seen;
        EXPECT_EQ(seen.find("passphrase"), std::string::npos) << "nothing typed is shown: " << seen;
        if (t.exit != 0) {
            EXPECT_TRUE(slurp(file) == before);
            continue;
        }
        EXPECT_NE(seen.find("Re-encrypting: 100 %"), std::string::npos) << seen;
    }
    r = murkwell(machine, {"mount", file, "--password-stdin", "--letter", "T"}, next);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(readDrive('T', data.size()) == data);
    EXPECT_EQ(murkwell(machine, {"dismount", "T"}).exit, 0);
}
