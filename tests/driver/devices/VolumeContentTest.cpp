// What a mounted volume serves through its drive letter, checked against implementations
// that are not the service's: the openssl tool for AES, and small computations of our own
// here for the lmk IV and for CBC over Botan's Twofish.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "SectorOracle.h"
#include "ServiceTestHelpers.h"

#include <gtest/gtest.h>

#include <botan/block_cipher.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace win32;
using namespace sectororacle;
using servicetest::pattern;
namespace fs = std::filesystem;

namespace {

// Owns one handle to a mounted drive letter and closes it when the object goes out of scope, which
// is why tests wrap it in a block before they dismount. Both transfer methods seek to an absolute
// offset first, so calls do not depend on where the previous one left the file position.
class VolumeHandle
{
public:
    explicit VolumeHandle(char letter, DWORD access = GENERIC_READ | GENERIC_WRITE)
        : m_h(drivercalls::open(std::string("\\\\.\\") + letter + ":", access))
    {
    }
    ~VolumeHandle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
    // When `at` is given it receives the resulting position, so seeking 0 from FILE_END measures
    // the volume.
    bool seek(std::int64_t offset, DWORD method = FILE_BEGIN, std::int64_t* at = nullptr)
    {
        return SetFilePointerEx(m_h, offset, at, method) != 0;
    }
    // Counts as successful only when the whole buffer was taken; a partial write returns false
    // just as a refused one does.
    bool write(std::uint64_t offset, const Bytes& data)
    {
        DWORD written = 0;
        return seek(static_cast<std::int64_t>(offset)) &&
               WriteFile(m_h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
    }
    // Gives nullopt for a failed read and also for a short one, so callers cannot tell the two
    // apart. Comparing the result with Bytes is then false too, which lets a test check success
    // and content in one EXPECT_EQ.
    std::optional<Bytes> read(std::uint64_t offset, std::size_t size)
    {
        Bytes b(size);
        DWORD got = 0;
        if (!seek(static_cast<std::int64_t>(offset)) || !ReadFile(m_h, b.data(), static_cast<DWORD>(size), &got, nullptr) ||
            got != size)
            return std::nullopt;
        return b;
    }

private:
    HANDLE m_h;
};

// One row of a test's table. The algorithm numbers used here are 0 for none, 1 for Twofish, 2 for
// AES-256, 3 for AES-128 and 4 for AES-192; a keyCount of 0 goes with no encryption.
struct Layout
{
    const char* name;
    std::uint16_t algorithm;
    std::size_t keyLength;
    std::size_t keyCount;
    const char* openssl; // for AES
};

class VolumeContent : public testing::Test
{
protected:
    std::string file(const std::string& name) const { return machine.root() + "/" + name; }

    // Mounts with an explicit size in bytes, sectors times kSector, to make a new volume file;
    // open() passes -1 instead, for a file that already exists.
    bool create(const std::string& name, char letter, std::uint64_t sectors, std::uint16_t algorithm,
                const std::vector<Bytes>& keys, bool readOnly = false, const std::string& device = "\\\\.\\Corbenix0")
    {
        return drivercalls::mountRecordOn(device, letter,
                                          drivercalls::keyedRecord(file(name), letter, static_cast<std::int64_t>(sectors * kSector),
                                                                   readOnly, algorithm, keys));
    }
    bool open(const std::string& name, char letter, std::uint16_t algorithm, const std::vector<Bytes>& keys,
              bool readOnly = false, const std::string& device = "\\\\.\\Corbenix0")
    {
        return drivercalls::mountRecordOn(device, letter, drivercalls::keyedRecord(file(name), letter, -1, readOnly, algorithm, keys));
    }

    // Key i is the pattern of seed + i, so the same arguments give the same keys again. Tests rely
    // on this to mount a volume a second time without having kept its keys.
    static std::vector<Bytes> keys(std::size_t count, std::size_t length, unsigned seed)
    {
        std::vector<Bytes> k;
        for (std::size_t i = 0; i < count; ++i)
            k.push_back(pattern(length, seed + static_cast<unsigned>(i)));
        return k;
    }

    // GoogleTest builds a new fixture for each test, so a service killed or volumes left mounted
    // by one test are not carried into the next.
    CorbenixProcess machine;
};

TEST_F(VolumeContent, AesSectorsAreWhatOpensslMakesOfThem)
{
    const Layout layouts[] = {{"AES-128", 3, 16, 1, "aes-128-cbc"}, {"AES-192", 4, 24, 1, "aes-192-cbc"},
                              {"AES-256", 2, 32, 1, "aes-256-cbc"}};
    char letter = 'F';
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const auto k = keys(1, l.keyLength, 100 + l.algorithm);
        const std::string name = std::string(l.name) + ".img";
        // Volumes stay mounted while the loop goes on, so each needs its own letter and device:
        // algorithms 3, 4 and 2 become F on Corbenix1, G on Corbenix2 and H on Corbenix0.
        ASSERT_TRUE(create(name, letter, 16, l.algorithm, k, false, "\\\\.\\Corbenix" + std::to_string(l.algorithm - 2)));
        VolumeHandle v(letter);
        ASSERT_TRUE(v.valid());
        const Bytes plain = pattern(16 * kSector, l.algorithm);
        ASSERT_TRUE(v.write(0, plain));
        // The first, a middle and the last of the 16 sectors. Each is decrypted on its own with an
        // IV made from its number, so a chain running on across sectors would fail at 7 and 15.
        for (std::uint64_t n : {0u, 7u, 15u}) {
            const Bytes stored = fileBytes(file(name), n * kSector, kSector);
            const Bytes expected(plain.begin() + static_cast<std::ptrdiff_t>(n * kSector),
                                 plain.begin() + static_cast<std::ptrdiff_t>((n + 1) * kSector));
            EXPECT_EQ(opensslEnc(true, l.openssl, k[0], plain64(n), stored), expected) << "sector " << n;
        }
        // The other way: what openssl encrypts into the file reads back as its plaintext,
        // sector by sector and as a run of sectors read at once.
        const Bytes mine = pattern(4 * kSector, 77);
        // Written straight into the volume file beneath the mounted drive, at sectors that have
        // not been read through it yet. Sector 9 takes the first kSector bytes of `mine` and
        // sector 12 the last.
        for (std::uint64_t n = 9; n < 13; ++n) {
            const auto at = mine.begin() + static_cast<std::ptrdiff_t>((n - 9) * kSector);
            putFileBytes(file(name), n * kSector, opensslEnc(false, l.openssl, k[0], plain64(n), Bytes(at, at + kSector)));
        }
        // Sector 10 is the second one of `mine`, hence the range from kSector to 2 * kSector.
        EXPECT_EQ(v.read(10 * kSector, kSector), Bytes(mine.begin() + kSector, mine.begin() + 2 * kSector));
        EXPECT_EQ(v.read(9 * kSector, 4 * kSector), mine);
        // The original plaintext with sectors 9 to 12 replaced, so this also shows that their
        // neighbours were left alone.
        Bytes whole = plain;
        std::copy(mine.begin(), mine.end(), whole.begin() + 9 * kSector);
        EXPECT_EQ(v.read(0, 16 * kSector), whole);
        ++letter;
    }
}

TEST_F(VolumeContent, SixtyFourKeysUseTheLmkIvAndTheTweakedKeys)
{
    // Sector 0, one in the middle, and one above 2^32: the volume is sparse, so its size
    // costs nothing.
    const std::uint64_t sectors = (std::uint64_t{1} << 32) + 100;
    const auto k = keys(64, 32, 500);
    ASSERT_TRUE(create("lmk.img", 'L', sectors, 2, k));
    VolumeHandle v('L');
    // These pick keys 0, 6 and 1, as 70 % 64 is 6 and (2^32 + 65) % 64 is 1. In the last case a
    // sector number cut to 32 bits would be 65, which has the same key, so the IV and the place in
    // the file are what give it away.
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{70}, (std::uint64_t{1} << 32) + 65}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(kSector, static_cast<unsigned>(n % 1000) + 1);
        ASSERT_TRUE(v.write(n * kSector, plain));
        // A copy, because the tweak flips bits in the first byte and the key list has to stay as
        // it was mounted.
        Bytes key = k[n % 64];
        key[0] ^= 0x55;
        const Bytes stored = fileBytes(file("lmk.img"), n * kSector, kSector);
        // The IV depends on the plaintext as well as on the sector number, so the expected bytes
        // are computed by encrypting what was written rather than by decrypting what was stored.
        EXPECT_EQ(stored, opensslEnc(false, "aes-256-cbc", key, lmkIvOf(n, plain), plain));
        EXPECT_EQ(v.read(n * kSector, kSector), plain);
    }
}

TEST_F(VolumeContent, TwofishIsCbcWithTheKeyPaddedTo24Bytes)
{
    // Botan's Twofish is the one the published 192-bit vector names.
    auto tf = Botan::BlockCipher::create_or_throw("Twofish");
    const Bytes vectorKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                             0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    tf->set_key(vectorKey);
    Bytes block(16, 0);
    tf->encrypt(block.data());
    // Checks the reference itself before the service is measured against it: if this cipher were a
    // different one, the comparisons below would mean nothing, so the test ends here.
    ASSERT_EQ(hex(block), "cfd1d2e5a9be9cdf501f13b892bd2248");

    const auto k = keys(1, 20, 900);
    Bytes padded = k[0];
    // The volume is mounted with the 20-byte key, and the expected bytes use that key followed by
    // four zero bytes.
    padded.resize(24, 0);
    const std::uint64_t sectors = (std::uint64_t{1} << 32) + 10;
    ASSERT_TRUE(create("tf.img", 'T', sectors, 1, k));
    VolumeHandle v('T');
    // The last number is 3 when cut to 32 bits, so both a truncated IV and a truncated file offset
    // would show up.
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1234}, (std::uint64_t{1} << 32) + 3}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(kSector, static_cast<unsigned>(n % 999) + 3);
        ASSERT_TRUE(v.write(n * kSector, plain));
        EXPECT_EQ(fileBytes(file("tf.img"), n * kSector, kSector), twofishCbc(padded, plain64(n), plain));
        EXPECT_EQ(v.read(n * kSector, kSector), plain);
    }
}

TEST_F(VolumeContent, EveryLayoutRoundTripsAndAWrongKeyReadsOtherBytes)
{
    const Layout layouts[] = {{"None", 0, 0, 0, ""},      {"Twofish", 1, 20, 1, ""},     {"AES-256", 2, 32, 1, ""},
                              {"AES-128", 3, 16, 1, ""},  {"AES-192", 4, 24, 1, ""},     {"Twofish x64", 1, 20, 64, ""},
                              {"AES-256 x64", 2, 32, 64, ""}, {"AES-128 x64", 3, 16, 64, ""}, {"AES-192 x64", 4, 24, 64, ""}};
    // Numbers the layouts to give each its own file name, key seed and plaintext; all of them
    // share the letter R, one after the other.
    int i = 0;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string name = "rt" + std::to_string(i) + ".img";
        const auto right = keys(l.keyCount, l.keyLength, 10 * static_cast<unsigned>(i));
        // With 64 keys, 300 sectors go through the whole key list four times and part of a fifth.
        ASSERT_TRUE(create(name, 'R', 300, l.algorithm, right));
        const Bytes plain = pattern(300 * kSector, static_cast<unsigned>(i));
        {
            VolumeHandle v('R');
            ASSERT_TRUE(v.write(0, plain)); // one request of 150 KiB
            EXPECT_EQ(v.read(0, plain.size()), plain);
        }
        ASSERT_TRUE(drivercalls::dismount('R'));
        // A volume without keys has nothing to get wrong.
        if (l.keyCount != 0) {
            auto wrong = right;
            // One flipped bit in key 0 is enough because the read below looks at sector 0, which
            // is encrypted with key 0 even when there are 64 keys.
            wrong[0][0] ^= 1;
            ASSERT_TRUE(open(name, 'R', l.algorithm, wrong));
            {
                VolumeHandle v('R');
                const auto read = v.read(0, kSector);
                ASSERT_TRUE(read.has_value()) << "a wrong key is no error";
                EXPECT_NE(*read, Bytes(plain.begin(), plain.begin() + kSector));
            }
            ASSERT_TRUE(drivercalls::dismount('R'));
        }
        // Nothing was written under the wrong key, so the right one must still find the original
        // plaintext.
        ASSERT_TRUE(open(name, 'R', l.algorithm, right));
        {
            VolumeHandle v('R');
            EXPECT_EQ(v.read(0, plain.size()), plain) << "after a remount";
        }
        ASSERT_TRUE(drivercalls::dismount('R'));
        ++i;
    }
}

TEST_F(VolumeContent, WholeSectorsWithinTheVolumeOnly)
{
    ASSERT_TRUE(create("edges.img", 'E', 8, 2, keys(1, 32, 1)));
    VolumeHandle v('E');
    const Bytes one = pattern(kSector, 5);
    EXPECT_TRUE(v.write(7 * kSector, one)) << "the last sector";
    EXPECT_EQ(v.read(7 * kSector, kSector), one);
    EXPECT_FALSE(v.write(8 * kSector, one)) << "past the end";
    // The first of the two sectors exists, yet the read must not succeed in full; the helper
    // reports a shortened read as nullopt too.
    EXPECT_FALSE(v.read(7 * kSector, 2 * kSector).has_value()) << "running over the end";
    EXPECT_FALSE(v.read(8 * kSector, kSector).has_value());
    EXPECT_FALSE(v.read(100, kSector).has_value()) << "not at a sector boundary";
    EXPECT_FALSE(v.read(0, 100).has_value()) << "not whole sectors";
    EXPECT_FALSE(v.write(0, Bytes(513))) << "not whole sectors";
    // A read of no bytes succeeds with an empty buffer, which is different from the nullopt of a
    // failure.
    EXPECT_EQ(v.read(0, 0), Bytes()) << "nothing is something";
    std::int64_t at = 0;
    EXPECT_TRUE(v.seek(0, FILE_END, &at));
    EXPECT_EQ(at, 8 * 512);
    // Relative to the end reached just before: 4096 - 512 = 3584, the start of the last sector.
    EXPECT_TRUE(v.seek(-512, FILE_CURRENT, &at));
    EXPECT_EQ(at, 7 * 512);
    EXPECT_FALSE(v.seek(-1, FILE_BEGIN));
    // 1 MiB and more in one call.
    ASSERT_TRUE(create("big.img", 'G', 4096, 2, keys(1, 32, 2), false, "\\\\.\\Corbenix1"));
    VolumeHandle big('G');
    // 1.5 MiB is 3072 sectors. Written from sector 1 it ends before sector 3073, well inside the
    // 4096 of the volume, and is not aligned to a whole MiB.
    const Bytes lots = pattern(3 * 1024 * 1024 / 2, 9);
    EXPECT_TRUE(big.write(512, lots));
    EXPECT_EQ(big.read(512, lots.size()), lots);
}

TEST_F(VolumeContent, ReadOnlyMountsAndCDsRefuseWrites)
{
    ASSERT_TRUE(create("ro.img", 'W', 8, 3, keys(1, 16, 3)));
    {
        VolumeHandle v('W');
        ASSERT_TRUE(v.write(0, pattern(kSector, 1)));
    }
    ASSERT_TRUE(drivercalls::dismount('W'));
    // The raw encrypted bytes of the whole volume, compared again at the end so that a write that
    // was refused but still reached the file would be noticed.
    const Bytes before = fileBytes(file("ro.img"), 0, 8 * kSector);
    ASSERT_TRUE(open("ro.img", 'W', 3, keys(1, 16, 3), true));
    {
        VolumeHandle v('W');
        EXPECT_FALSE(v.write(0, pattern(kSector, 2)));
        // Has to come straight after the refused write, since another call may replace the last
        // error.
        EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
        EXPECT_EQ(v.read(0, kSector), pattern(kSector, 1));
    }
    ASSERT_TRUE(drivercalls::dismount('W'));
    // The record does not ask for read-only here, so the refusal has to come from the CD device.
    ASSERT_TRUE(open("ro.img", 'W', 3, keys(1, 16, 3), false, "\\\\.\\CorbenixCd1"));
    {
        VolumeHandle v('W');
        EXPECT_FALSE(v.write(0, pattern(kSector, 2)));
        VolumeHandle readOnlyHandle('W', GENERIC_READ);
        EXPECT_TRUE(readOnlyHandle.read(0, kSector).has_value());
    }
    EXPECT_EQ(fileBytes(file("ro.img"), 0, 8 * kSector), before);
}

TEST_F(VolumeContent, ConcurrentWritersBothLand)
{
    ASSERT_TRUE(create("two.img", 'C', 2048, 2, keys(1, 32, 4)));
    // Each process opens its own handle after the fork, so they share no file position. The child
    // writes sectors 0 to 511 and the parent 1024 to 1535, which never overlap.
    const pid_t child = ::fork();
    if (child == 0) {
        VolumeHandle v('C');
        // The child's exit code tells where it failed: 1 in a round, 2 in the final write. It
        // leaves through _exit so that its copy of the fixture is not destroyed, which would run
        // the service's cleanup from the wrong process.
        for (int round = 0; round < 50; ++round)
            if (!v.write(0, pattern(512 * kSector, 1000 + static_cast<unsigned>(round))))
                ::_exit(1);
        ::_exit(v.write(0, pattern(512 * kSector, 1)) ? 0 : 2);
    }
    {
        VolumeHandle v('C');
        for (int round = 0; round < 50; ++round)
            ASSERT_TRUE(v.write(1024 * kSector, pattern(512 * kSector, 2000 + static_cast<unsigned>(round))));
        // The last write uses a fixed seed, 2 here and 1 in the child, so the final content is
        // known whatever the order of the rounds.
        ASSERT_TRUE(v.write(1024 * kSector, pattern(512 * kSector, 2)));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    VolumeHandle v('C');
    EXPECT_EQ(v.read(0, 512 * kSector), pattern(512 * kSector, 1));
    EXPECT_EQ(v.read(1024 * kSector, 512 * kSector), pattern(512 * kSector, 2));
}

TEST_F(VolumeContent, ReadsSeeOldOrNewSectorsNeverAMix)
{
    ASSERT_TRUE(create("mix.img", 'M', 64, 2, keys(1, 32, 6)));
    const Bytes a(64 * kSector, 0xAA), b(64 * kSector, 0xBB);
    {
        // Filled before the fork, so that a reader who comes before the child's first write
        // already finds uniform sectors.
        VolumeHandle v('M');
        ASSERT_TRUE(v.write(0, a));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        VolumeHandle v('M');
        for (int i = 0; i < 200; ++i)
            v.write(0, i % 2 == 0 ? b : a);
        ::_exit(0);
    }
    VolumeHandle v('M');
    int mixed = 0;
    for (int i = 0; i < 200; ++i) {
        const auto got = v.read(0, 64 * kSector);
        ASSERT_TRUE(got.has_value());
        // The promise is per sector: one read may return some sectors of 0xAA and others of 0xBB,
        // but the bytes within a sector must all equal its first.
        for (std::size_t s = 0; s < 64; ++s) {
            const std::uint8_t first = (*got)[s * kSector];
            for (std::size_t j = 1; j < kSector; ++j)
                if ((*got)[s * kSector + j] != first) {
                    // Counts a torn sector once, however many of its bytes differ.
                    ++mixed;
                    break;
                }
        }
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(mixed, 0);
}

TEST_F(VolumeContent, AcknowledgedWritesSurviveAKilledService)
{
    ASSERT_TRUE(create("kill.img", 'K', 4096, 2, keys(1, 32, 7)));
    // A child writes sector after sector and reports each acknowledged one on a pipe.
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(acks[0]);
        VolumeHandle v('K');
        // Sectors go in ascending order with seed n + 1, so the last number reported implies all
        // those before it, and the check can rebuild their contents.
        for (std::uint32_t n = 0; n < 4096; ++n) {
            if (!v.write(n * kSector, pattern(kSector, n + 1)))
                ::_exit(0);
            if (::write(acks[1], &n, sizeof n) != sizeof n)
                ::_exit(0);
        }
        ::_exit(0);
    }
    ::close(acks[1]);
    std::uint32_t last = 0, n = 0;
    int seen = 0;
    // Waits for 300 acknowledgements so that the kill lands in the middle of the writing, not
    // before it.
    while (seen < 300 && ::read(acks[0], &n, sizeof n) == sizeof n) {
        last = n;
        ++seen;
    }
    ASSERT_TRUE(machine.kill());
    // Acknowledgements sent between the 300th and the kill count as well. The loop ends at end of
    // file, which needs the writer gone and the parent's own writing end closed, as it was above.
    while (::read(acks[0], &n, sizeof n) == sizeof n)
        last = n;
    ::close(acks[0]);
    ::waitpid(writer, nullptr, 0);
    ASSERT_GE(seen, 300);

    ASSERT_TRUE(machine.start());
    // The volume is mounted anew after the restart, with its keys rebuilt from the same seed.
    ASSERT_TRUE(open("kill.img", 'K', 2, keys(1, 32, 7)));
    VolumeHandle v('K');
    for (std::uint32_t s = 0; s <= last; ++s)
        ASSERT_EQ(v.read(s * kSector, kSector), pattern(kSector, s + 1)) << "acknowledged sector " << s << " of " << last;
}

TEST_F(VolumeContent, AHugeVolumeIsCreatedSparseAtOnce)
{
    // Rounded down to whole sectors. 9999 * 10^9 is already a multiple of 512, so this gives
    // 19529296875 sectors.
    const std::uint64_t bytes = 9999ull * 1000 * 1000 * 1000 / kSector * kSector;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(create("huge.img", 'H', bytes / kSector, 2, keys(1, 32, 8)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
    struct stat st{};
    ASSERT_EQ(::stat(file("huge.img").c_str(), &st), 0);
    // The file's length must be the full volume size, while the data it really holds, checked
    // next, must stay under 32 KiB.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), bytes);
    EXPECT_LT(servicetest::dataBytes(file("huge.img")), 64u * 512) << "no blocks were written";
    VolumeHandle v('H');
    const Bytes last = pattern(kSector, 42);
    // The far end of the volume has to be usable too, not just present in the file's length.
    EXPECT_TRUE(v.write(bytes - kSector, last));
    EXPECT_EQ(v.read(bytes - kSector, kSector), last);
}

} // namespace
