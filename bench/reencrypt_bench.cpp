// Re-encrypting a full 1 GiB volume in place (AES-256 to AES-128, one key each) against cp of
// the same file on the same disk followed by its fsync, both from a cold cache (as root; as
// another user the cache cannot be dropped). Each is run three times, in turn; the best of
// each is kept. Target: the re-encryption takes at most twice the copy's time.
#include "driver/reencrypt/Reencryption.h"
#include "platform/DriverInterface.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace corbenix;

namespace {

void dropCaches()
{
    ::sync();
    if (::geteuid() == 0)
        if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
            std::fputs("3\n", f);
            std::fclose(f);
        }
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The copy as a user makes it, and then on the disk, as the re-encryption's result is.
double copyOnce(const std::string& from, const std::string& to)
{
    fs::remove(to);
    dropCaches();
    const auto start = Clock::now();
    if (std::system(("cp " + from + " " + to).c_str()) != 0)
        return 0;
    const int fd = ::open(to.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    return seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1024;
    char pattern[] = "/var/tmp/mw-reencrypt-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern, volume = dir + "/v.vol", copy = dir + "/copy.vol";
    {
        // Every sector written: noise, as a full volume's ciphertext is.
        std::mt19937_64 rng(1);
        std::vector<std::uint64_t> chunk((std::size_t{1} << 20) / 8);
        const int fd = ::open(volume.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (std::size_t i = 0; i < mib; ++i) {
            for (auto& x : chunk)
                x = rng();
            if (::write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8))
                return 1;
        }
        ::fsync(fd);
        ::close(fd);
    }
    std::array<std::uint8_t, MURKWELL_KEY_SLOTS * MURKWELL_KEY_SLOT_SIZE> a{}, b{};
    for (std::size_t i = 0; i < 32; ++i) {
        a[i] = static_cast<std::uint8_t>(i + 1);
        b[i] = static_cast<std::uint8_t>(200 - i);
    }
    const KeyedLayout aes256{Cipher::AES256, 1, {a.data(), a.size()}};
    const KeyedLayout aes128{Cipher::AES128, 1, {b.data(), b.size()}};
    std::printf("In %s, %s: a %zu MiB volume, every sector written\n", dir.c_str(),
                ::geteuid() == 0 ? "as root, each from a cold cache" : "not root: the cache cannot be dropped", mib);
    double bestCopy = 0, bestRe = 0;
    for (int round = 0; round < 3; ++round) {
        const double c = copyOnce(volume, copy);
        fs::remove(copy);
        dropCaches();
        ReencryptOptions options;
        options.raw = true; // noise holds no file system
        const auto start = Clock::now();
        const ReencryptResult r =
            round % 2 == 0 ? reencryptVolume(volume, aes256, aes128, options) : reencryptVolume(volume, aes128, aes256, options);
        const double re = seconds(start);
        if (!r.finished) {
            std::printf("re-encryption failed: %s\n", r.error.c_str());
            return 1;
        }
        std::printf("  round %d: cp + fsync %.2f s (%.0f MB/s), re-encryption %.2f s (%.0f MB/s)\n", round + 1, c,
                    static_cast<double>(mib << 20) / c / 1e6, re, static_cast<double>(mib << 20) / re / 1e6);
        bestCopy = bestCopy == 0 ? c : std::min(bestCopy, c);
        bestRe = bestRe == 0 ? re : std::min(bestRe, re);
    }
    std::printf("Best of three: cp + fsync %.2f s, re-encryption %.2f s: %.2f times the copy's time (target: at "
                "most 2)\n",
                bestCopy, bestRe, bestRe / bestCopy);
    fs::remove_all(dir);
    return 0;
}
