// A mounted drive's files: the plaintext devices, the drive's file system at drives/X/, and
// dismounts that wait for the last open file, against a real service and real mkfs and
// FUSE helpers.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ServiceTestHelpers.h"

#include "platform/emulated/FileSystems.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace win32;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using win32::emulated::FileSystemKind;

namespace {

constexpr char kLetter = 'M';
constexpr std::uint16_t kAes256 = 2;

// The generator is seeded explicitly, so the same size and seed give the same bytes on each run.
// Each byte is the low 8 bits of one 32-bit output.
Bytes pattern(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text fails
// instead of throwing.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFileSynced(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure, and fsync runs only after a full one. The close below is
    // evaluated first, so the descriptor is released whatever happened here.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

int run(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // Gives -1 when the shell could not be started or was ended by a signal, so a comparison with
    // 0 covers these cases too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One key, as the password dialog would give it: the leading bytes of a digest.
std::vector<std::vector<std::uint8_t>> keyOf(const std::string& password)
{
    std::vector<std::uint8_t> key(32);
    // The password repeats to fill 32 bytes and must not be empty, as its size is the divisor. For
    // "right password", byte 0 is 'r': 114 * 31 + 0 = 3534, stored as 206; byte 14 is 'r' again,
    // but adding 14 makes it 220.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(password[i % password.size()] * 31 + i);
    return {key};
}

// GoogleTest builds a new fixture for each test, so each has its own service, constructed before
// SetUp runs.
class DriveFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = win32::emulated::fuseUnavailable();
        if (!why.empty())
            GTEST_SKIP() << "FUSE cannot be used on this machine: " << why;
        m_dir = m_service.root() + "/volumes";
        fs::create_directories(m_dir);
    }

    std::string volume(const std::string& name) const { return m_dir + "/" + name; }
    std::string folder(char letter = kLetter) const { return m_service.root() + "/drives/" + letter; }
    std::string plaintext(const std::string& device = "Corbenix0") const
    {
        return m_service.root() + "/devices/" + device;
    }

    // makeVolume passes a real size for a new file; mounting an existing one leaves size at -1.
    bool mount(const std::string& file, const std::string& password, std::int64_t size = -1, bool readOnly = false,
               const std::string& device = "\\\\.\\Corbenix0", char letter = kLetter)
    {
        return drivercalls::mountRecordOn(device, letter,
                                          drivercalls::keyedRecord(file, letter, size, readOnly, kAes256, keyOf(password)));
    }

    // A new volume with a file system on it, made as the format call does: by the service's
    // own mkfs command on the plaintext, then dismounted.
    void makeVolume(const std::string& file, FileSystemKind kind, std::int64_t size = 64 << 20)
    {
        ASSERT_TRUE(mount(file, "right password", size)) << m_service.log();
        const auto argv = win32::emulated::makeFileSystemCommand(kind, plaintext(), "TESTVOL");
        ASSERT_FALSE(argv.empty());
        std::string command;
        // Single quotes keep each argument one word for the shell; an argument must not contain
        // one itself.
        for (const auto& a : argv)
            command += "'" + a + "' ";
        ASSERT_EQ(run(command), 0) << command;
        ASSERT_TRUE(drivercalls::dismount(kLetter));
    }

    CorbenixProcess m_service;
    std::string m_dir;
};

TEST_F(DriveFolders, EachFileSystemKeepsItsFilesAcrossADismount)
{
    struct Case
    {
        FileSystemKind kind;
        const char* name;
    };
    for (const Case c : {Case{FileSystemKind::Ext4, "ext4"}, Case{FileSystemKind::Ntfs, "NTFS"},
                         Case{FileSystemKind::Fat32, "FAT32"}, Case{FileSystemKind::ExFat, "exFAT"}}) {
        SCOPED_TRACE(c.name);
        // Stays false if the kind is not listed, or if it can be made but not mounted, or the
        // reverse.
        bool mountable = false;
        for (const auto& choice : win32::emulated::fileSystemChoices())
            if (choice.kind == c.kind)
                mountable = choice.canMake && choice.canMount;
        if (!mountable)
            continue; // said by the choices test below
        const std::string file = volume(std::string(c.name) + ".vol");
        makeVolume(file, c.kind);
        ASSERT_TRUE(mount(file, "right password"));
        ASSERT_TRUE(fs::is_directory(folder())) << m_service.log();
        // 3 << 20 is 3,145,728 bytes, well within the default 64 MiB volume.
        const Bytes data = pattern(3 << 20, 7);
        ASSERT_TRUE(writeFileSynced(folder() + "/data.bin", std::string(data.begin(), data.end())));
        fs::create_directory(folder() + "/sub");
        ASSERT_TRUE(writeFileSynced(folder() + "/sub/note.txt", "hello"));
        // writeFileSynced has closed its descriptors by now, so the test itself holds no file open
        // on the drive.
        ASSERT_TRUE(drivercalls::dismount(kLetter)) << m_service.log();
        // With the folder gone, the reads below can only succeed through the second mount.
        EXPECT_FALSE(fs::exists(folder()));

        // The same password derives the same key.
        ASSERT_TRUE(mount(file, "right password"));
        EXPECT_EQ(readAll(folder() + "/data.bin"), std::string(data.begin(), data.end()));
        EXPECT_EQ(readAll(folder() + "/sub/note.txt"), "hello");
        ASSERT_TRUE(drivercalls::dismount(kLetter));
    }
}

} // namespace
