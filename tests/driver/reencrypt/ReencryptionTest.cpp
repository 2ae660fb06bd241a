// Re-encryption in place: every layout there is, and back; stops at each moment of the work,
// gone on from, against a run that was not stopped; what it refuses, with nothing written.
#include "SectorOracle.h"
#include "ServiceTestHelpers.h"

#include "driver/reencrypt/Reencryption.h"
#include "platform/DriverInterface.h"
#include "platform/machine/ReencryptJournal.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace corbenix;
using namespace sectororacle;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVolumeBytes = std::size_t{16} << 20;

// A layout with its keys: the driver's algorithm id, and key bytes as a record holds them.
struct Keys
{
    const char* name;
    Cipher cipher;
    std::vector<Bytes> keys;
    std::array<std::uint8_t, MURKWELL_KEY_SLOTS * MURKWELL_KEY_SLOT_SIZE> slots{};

    Keys(const char* n, Cipher c, std::size_t count, unsigned seed)
        : name(n)
        , cipher(c)
    {
        for (std::size_t i = 0; i < count; ++i) {
            keys.push_back(servicetest::pattern(keyLengthOf(c), seed + static_cast<unsigned>(i)));
            std::copy(keys.back().begin(), keys.back().end(), slots.begin() + static_cast<std::ptrdiff_t>(i * 32));
        }
    }
    KeyedLayout layout() const
    {
        return {cipher, static_cast<std::uint16_t>(keys.size()), {slots.data(), slots.size()}};
    }
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a file holds data: [begin, end) ranges, as the host tells them.
std::vector<std::pair<off_t, off_t>> dataMap(const std::string& path)
{
    std::vector<std::pair<off_t, off_t>> map;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size; at = ::lseek(fd, at, SEEK_DATA)) {
        const off_t hole = std::min(::lseek(fd, at, SEEK_HOLE), size);
        map.emplace_back(at, hole);
        at = hole;
    }
    ::close(fd);
    return map;
}

class Reencryption : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/var/tmp/mw-reencrypt-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        plain = dir + "/plain.img";
        // An ext4 image with files in it, sparse where nothing was written: the volume under
        // cipher None, which the first re-encryption then keys.
        const std::string tree = dir + "/tree";
        fs::create_directories(tree + "/sub");
        for (int i = 0; i < 6; ++i) {
            std::ofstream out(tree + "/sub/f" + std::to_string(i), std::ios::binary);
            const Bytes b = servicetest::pattern(std::size_t{700} << 10, 40 + static_cast<unsigned>(i));
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        std::ofstream(plain).close();
        ASSERT_EQ(::truncate(plain.c_str(), kVolumeBytes), 0);
        const std::string mkfs = "mkfs.ext4 -q -F -E nodiscard -d " + tree + " " + plain + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(mkfs.c_str()), 0) << mkfs;
        fs::remove_all(tree);
        // mkfs zeroes ranges of a file with fallocate, which leaves extents that read as zeros
        // and that the host counts as data once they are cached: made holes here, as a volume
        // made by the service has none (it writes the zeros, ciphered).
        ASSERT_EQ(std::system(("cp --sparse=always " + plain + " " + plain + ".s && mv " + plain + ".s " + plain).c_str()),
                  0);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string copyOf(const std::string& from, const std::string& name) const
    {
        const std::string to = dir + "/" + name;
        // Sparse where the original is.
        const std::string cp = "cp --sparse=always " + from + " " + to;
        EXPECT_EQ(std::system(cp.c_str()), 0);
        return to;
    }

    // The plain image keyed with `keys`: a volume as a user has it.
    std::string volumeUnder(const Keys& keys, const std::string& name, std::size_t zone = std::size_t{8} << 20)
    {
        const std::string volume = copyOf(plain, name);
        ReencryptOptions o;
        o.zoneBytes = zone;
        const ReencryptResult r = reencryptVolume(volume, none.layout(), keys.layout(), o);
        EXPECT_TRUE(r.finished) << r.error;
        return volume;
    }

    // That the volume holds the plain image's sectors under `keys`, by the oracle's reckoning,
    // at sectors that hold the file system's superblock, its files and its last written block.
    void expectUnder(const std::string& volume, const Keys& keys)
    {
        const auto map = dataMap(plain);
        ASSERT_FALSE(map.empty());
        std::vector<std::uint64_t> sectors{2, static_cast<std::uint64_t>(map.back().second) / kSector - 1};
        for (const auto& [begin, end] : map)
            if (end - begin > (1 << 20))
                sectors.push_back(static_cast<std::uint64_t>(begin + (end - begin) / 2) / kSector);
        for (const std::uint64_t n : sectors) {
            SCOPED_TRACE("sector " + std::to_string(n));
            EXPECT_EQ(decryptSector(static_cast<std::uint16_t>(keys.cipher), keys.keys, n,
                                    fileBytes(volume, n * kSector, kSector)),
                      fileBytes(plain, n * kSector, kSector));
        }
        EXPECT_EQ(dataMap(volume), dataMap(plain)) << "holes are kept";
        EXPECT_FALSE(fs::exists(machine::reencryptJournalOf(volume)));
    }

    std::string dir, plain;
    const Keys none{"None", Cipher::None, 0, 0};
    const Keys aes256{"AES256", Cipher::AES256, 1, 10};
};

TEST_F(Reencryption, EveryLayoutInTurnAndBackToTheSameBytes)
{
    const Keys layouts[] = {aes256,
                            {"AES128", Cipher::AES128, 1, 20},
                            {"AES256, 64 keys", Cipher::AES256, 64, 30},
                            {"AES192", Cipher::AES192, 1, 40},
                            {"Twofish", Cipher::Twofish, 1, 50},
                            {"Twofish, 64 keys", Cipher::Twofish, 64, 60},
                            {"AES256 again", Cipher::AES256, 1, 10}};
    const std::string volume = copyOf(plain, "v.vol");
    const Keys* before = &none;
    for (const Keys& next : layouts) {
        SCOPED_TRACE(std::string(before->name) + " to " + next.name);
        const ReencryptResult r = reencryptVolume(volume, before->layout(), next.layout(), {});
        ASSERT_TRUE(r.finished) << r.error;
        EXPECT_EQ(r.fileSystem, "ext2/ext3/ext4");
        EXPECT_FALSE(r.resumed);
        EXPECT_EQ(r.bytesRewritten + r.bytesInHoles, kVolumeBytes);
        expectUnder(volume, next);
        before = &next;
    }
    const ReencryptResult r = reencryptVolume(volume, before->layout(), none.layout(), {});
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_TRUE(readAll(volume) == readAll(plain)) << "back under no cipher, the image is as it was";
}

TEST_F(Reencryption, KeysThatFindNoFileSystemChangeNothing)
{
    const std::string volume = volumeUnder(aes256, "v.vol");
    const std::string before = readAll(volume);
    const Keys wrong{"wrong", Cipher::AES256, 1, 11};
    const Keys other{"AES128", Cipher::AES128, 1, 20};
    struct Case
    {
        const char* what;
        const Keys* from;
        bool raw;
        bool changes;
    } cases[] = {
        {"a wrong password", &wrong, false, false},
        {"the right password with another cipher", &other, false, false},
        {"a wrong password, raw: the user's word is taken", &wrong, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = copyOf(volume, "c.vol");
        ReencryptOptions o;
        o.raw = c.raw;
        const ReencryptResult r = reencryptVolume(copy, c.from->layout(), other.layout(), o);
        EXPECT_EQ(r.finished, c.changes) << r.error;
        EXPECT_EQ(readAll(copy) != before, c.changes);
        if (!c.changes) {
            EXPECT_NE(r.error.find("find no file system"), std::string::npos) << r.error;
        }
        EXPECT_FALSE(fs::exists(machine::reencryptJournalOf(copy)));
    }
}

// The moments a stop may fall at, with small zones so that there are many: each time, the
// same call again finishes it, and the volume is byte for byte what a run that was not
// stopped makes.
TEST_F(Reencryption, AStopAtAnyMomentIsGoneOnFromToTheSameResult)
{
    constexpr std::size_t kZone = 256 << 10;
    const Keys to{"AES128, 64 keys", Cipher::AES128, 64, 70};
    const std::string start = volumeUnder(aes256, "start.vol");
    const std::string whole = copyOf(start, "whole.vol");
    ReencryptOptions o;
    o.zoneBytes = kZone;
    ASSERT_TRUE(reencryptVolume(whole, aes256.layout(), to.layout(), o).finished);
    const std::string expected = readAll(whole);

    enum class Harm
    {
        None,
        TearNewestZone, // the newest zone's copy was being written: the older one holds
        TearHeader,     // the journal's header was being written: nothing was changed yet
    };
    struct Moment
    {
        const char* what;
        ReencryptStep step;
        int occurrence;
        Harm harm;
        bool nextSaved = false; // held there until the next zone is saved too, then stopped
    } moments[] = {
        {"before the first zone", ReencryptStep::JournalMade, 1, Harm::None},
        {"a header cut short", ReencryptStep::JournalMade, 1, Harm::TearHeader},
        {"the first zone saved, not yet touched", ReencryptStep::ZoneSaved, 1, Harm::None},
        {"inside the first zone", ReencryptStep::ZonePartDone, 1, Harm::None},
        {"between zones", ReencryptStep::ZoneDone, 3, Harm::None},
        {"inside a later zone", ReencryptStep::ZonePartDone, 5, Harm::None},
        {"inside a zone, the next one saved", ReencryptStep::ZonePartDone, 5, Harm::None, true},
        {"a later zone's copy cut short", ReencryptStep::ZoneSaved, 6, Harm::TearNewestZone},
        {"at the end, the journal not yet removed", ReencryptStep::AllDone, 1, Harm::None},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.what);
        const std::string volume = copyOf(start, "v.vol");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int seen = 0;
            ReencryptOptions stopping = o;
            stopping.observe = [&](ReencryptStep step) {
                if (step != m.step || ++seen != m.occurrence)
                    return;
                // The zone is written on a thread of its own, and steps are told one at a
                // time: meanwhile the next zone is read and saved, and waits to say so.
                if (m.nextSaved)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::raise(SIGKILL);
            };
            reencryptVolume(volume, aes256.layout(), to.layout(), stopping);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "it was stopped";
        const std::string journal = machine::reencryptJournalOf(volume);
        ASSERT_TRUE(fs::exists(journal));
        if (m.harm == Harm::TearHeader)
            putFileBytes(journal, 40, Bytes(8, 0xEE));
        if (m.harm == Harm::TearNewestZone) {
            // Zone 6 went to slot 0, after the slot's header block.
            const std::uint64_t at = machine::zoneSlotOffset(kZone, 0) + machine::kJournalBlock + 1000;
            putFileBytes(journal, at, Bytes(1, static_cast<std::uint8_t>(fileBytes(journal, at, 1)[0] ^ 1)));
        }
        // A power cut loses what was not on the disk; after a kill the host's cache still
        // holds it, and is dropped where this user may (root).
        ::sync();
        if (std::FILE* drop = ::geteuid() == 0 ? std::fopen("/proc/sys/vm/drop_caches", "w") : nullptr) {
            std::fputs("3\n", drop);
            std::fclose(drop);
        }
        const ReencryptResult r = reencryptVolume(volume, aes256.layout(), to.layout(), o);
        ASSERT_TRUE(r.finished) << r.error;
        EXPECT_EQ(r.resumed, m.harm != Harm::TearHeader);
        EXPECT_TRUE(readAll(volume) == expected);
        EXPECT_FALSE(fs::exists(journal));
    }
}

TEST_F(Reencryption, WhatCannotGoOnIsRefusedWithNothingWritten)
{
    const Keys to{"AES128", Cipher::AES128, 1, 20};
    const Keys otherNew{"AES128, other", Cipher::AES128, 1, 21};
    const Keys wrongOld{"AES256, other", Cipher::AES256, 1, 11};
    const std::string volume = volumeUnder(aes256, "v.vol");
    ReencryptOptions o;
    o.zoneBytes = 256 << 10;
    // Stopped after a few zones, by the progress callback's word.
    int zones = 0;
    o.progress = [&](std::uint64_t, std::uint64_t) { return ++zones < 4; };
    ReencryptResult r = reencryptVolume(volume, aes256.layout(), to.layout(), o);
    ASSERT_FALSE(r.finished);
    o.progress = nullptr;
    const std::string partWay = readAll(volume);
    const auto facts = machine::reencryptionOf(volume);
    ASSERT_TRUE(facts);
    EXPECT_EQ(machine::finishingCommand("v.vol", *facts), "murkwell reencrypt v.vol --cipher AES256 --new-cipher AES128");

    struct Case
    {
        const char* what;
        const Keys* from;
        const Keys* to;
        const char* said;
    } cases[] = {
        {"new keys other than the journal's", &aes256, &otherNew, "not the ones"},
        {"another cipher than the journal's", &aes256, &none, "another re-encryption"},
        {"old keys of another cipher", &to, &to, "another re-encryption"},
        {"a wrong old password", &wrongOld, &to, "do not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = reencryptVolume(volume, c.from->layout(), c.to->layout(), o);
        EXPECT_FALSE(r.finished);
        EXPECT_NE(r.error.find(c.said), std::string::npos) << r.error;
        EXPECT_TRUE(readAll(volume) == partWay);
    }
    // A second run while one holds the volume.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReencryptOptions waiting = o;
        waiting.observe = [&](ReencryptStep step) {
            if (step != ReencryptStep::JournalMade)
                return;
            char c = 0;
            [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
            n = ::read(go[0], &c, 1);
        };
        ::_exit(reencryptVolume(volume, aes256.layout(), to.layout(), waiting).finished ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    r = reencryptVolume(volume, aes256.layout(), to.layout(), o);
    EXPECT_FALSE(r.finished);
    EXPECT_NE(r.error.find("in use"), std::string::npos) << r.error;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expectUnder(volume, to);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

// A host disk without room for the journal: it stops before anything is written, saying so,
// and goes on once there is room, to the result of a run that had room all along. A disk that
// fills once it has begun takes nothing from it.
TEST_F(Reencryption, AFullHostStopsItBeforeItBeginsAndNeverPartWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small file system of its own needs root to mount";
    const Keys to{"Twofish", Cipher::Twofish, 1, 50};
    const std::string whole = volumeUnder(aes256, "whole.vol");
    const std::string start = copyOf(whole, "start.vol");
    ReencryptOptions o;
    o.zoneBytes = std::size_t{4} << 20;
    ASSERT_TRUE(reencryptVolume(whole, aes256.layout(), to.layout(), o).finished);
    const std::string small = dir + "/small";
    fs::create_directories(small);
    // Room for the volume's data and part of the journal's first zone only.
    const std::uint64_t data = servicetest::dataBytes(start);
    const std::string size = "size=" + std::to_string((data >> 10) + 2048) + "k";
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()), 0);
    struct Unmount
    {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string volume = small + "/v.vol";
    ASSERT_EQ(std::system(("cp --sparse=always " + start + " " + volume).c_str()), 0);
    const ReencryptResult r = reencryptVolume(volume, aes256.layout(), to.layout(), o);
    EXPECT_FALSE(r.finished);
    EXPECT_NE(r.error.find("full"), std::string::npos) << r.error;
    const std::string more = "size=" + std::to_string((data >> 10) + 65536) + "k";
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, more.c_str()), 0);
    const ReencryptResult again = reencryptVolume(volume, aes256.layout(), to.layout(), o);
    EXPECT_TRUE(again.finished) << again.error;
    EXPECT_TRUE(readAll(volume) == readAll(whole));

    // Filled by another program part-way: the journal took its room before the first zone,
    // and every zone is written over blocks the volume holds, so nothing is short of room.
    ASSERT_EQ(std::system(("cp --sparse=always " + start + " " + volume).c_str()), 0);
    const std::string filler = small + "/filler";
    ReencryptOptions filling = o;
    int zones = 0;
    std::uint64_t roomLeft = ~std::uint64_t{0};
    filling.observe = [&](ReencryptStep step) {
        if (step != ReencryptStep::ZoneSaved || ++zones != 1)
            return;
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::vector<char> chunk(1 << 20, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
        struct statvfs room
        {
        };
        ::statvfs(small.c_str(), &room);
        roomLeft = room.f_bavail * room.f_frsize;
    };
    const ReencryptResult full = reencryptVolume(volume, aes256.layout(), to.layout(), filling);
    EXPECT_TRUE(full.finished) << full.error;
    EXPECT_GT(zones, 1);
    EXPECT_LT(roomLeft, std::uint64_t{1} << 20) << "the host was full meanwhile";
    EXPECT_TRUE(readAll(volume) == readAll(whole));
}

} // namespace
