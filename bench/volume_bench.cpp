// Sequential read and write speed through a volume handle with 1 MiB requests, next to
// OpenSSL's own AES-256-CBC speed on one core in the same run. Run by hand:
// build/bench/volume_bench [MiB per pass]
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

// The size of one request, and the step of every loop here. Totals are whole multiples of it, so
// no pass ends with a short request.
constexpr std::size_t kChunk = std::size_t{1} << 20;

double mbps(std::size_t bytes, std::chrono::steady_clock::duration took)
{
    return static_cast<double>(bytes) / std::chrono::duration<double>(took).count() / 1e6;
}

// OpenSSL alone: AES-256-CBC over 1 MiB buffers, one context, one core.
double opensslSpeed(bool encrypt, std::size_t total)
{
    // EVP_CipherUpdate may write up to one block more than it was given; the 32 spare bytes cover
    // that for the 16-byte AES block.
    std::vector<std::uint8_t> buffer(kChunk, 0x5A), out(kChunk + 32);
    const std::uint8_t key[32] = {1, 2, 3};
    const std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), key, iv, encrypt ? 1 : 0, nullptr);
    // With padding on, decryption holds back the last block until a final call, and none is made
    // here. Without it each update turns 1 MiB into exactly 1 MiB, in both directions.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < total; done += kChunk) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, buffer.data(), static_cast<int>(kChunk));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EVP_CIPHER_CTX_free(ctx);
    return mbps(total, took);
}

// One kind of volume to measure. The three numbers go into the mount record, with keyLength in
// bytes; a keyCount of 0 gives an empty key list.
struct Layout
{
    const char* name;
    std::uint16_t algorithm;
    std::uint16_t keyLength;
    std::uint16_t keyCount;
};

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    const std::size_t total = mib * kChunk;
    CorbenixProcess machine;
    const double encrypt = opensslSpeed(true, total), decrypt = opensslSpeed(false, total);
    // 1073.741824 is the number of 10^6-byte megabytes in a GiB. At 1000 MB/s on one fully busy
    // core, a GiB costs about 1.07 CPU seconds.
    std::printf("OpenSSL AES-256-CBC, one core: encrypt %.0f MB/s (%.2f CPU-s/GiB), decrypt %.0f MB/s (%.2f CPU-s/GiB)\n",
                encrypt, 1073.741824 / encrypt, decrypt, 1073.741824 / decrypt);
    const Layout layouts[] = {{"None", 0, 0, 0}, {"AES-256, 1 key", 2, 32, 1}, {"AES-256, 64 keys", 2, 32, 64}, {"Twofish, 1 key", 1, 20, 1}};
    std::vector<std::uint8_t> data(kChunk);
    // A fixed seed gives the same data in every run of the benchmark.
    std::mt19937 rng(1);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    for (const Layout& l : layouts) {
        const std::string file = machine.root() + "/bench.img";
        std::vector<std::vector<std::uint8_t>> keys(l.keyCount, std::vector<std::uint8_t>(l.keyLength, 0x42));
        if (!drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'B',
                                        drivercalls::keyedRecord(file, 'B', static_cast<std::int64_t>(total), false,
                                                                 l.algorithm, keys))) {
            std::fprintf(stderr, "cannot mount the benchmark volume\n");
            return 1;
        }
        win32::HANDLE h = drivercalls::open("\\\\.\\B:");
        win32::DWORD n = 0;
        // The service's processor time for the pass, per GiB moved.
        double cpu = 0;
        // Moves the whole volume once, returns the speed and leaves the processor cost in cpu. The
        // cost is that of the service's process, not of this one.
        auto pass = [&](bool write) {
            // Each pass starts again at offset 0; the one before left the file pointer at the end
            // of the volume.
            win32::SetFilePointerEx(h, 0, nullptr, win32::FILE_BEGIN);
            const double before = bench::cpuSeconds(machine.pid());
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t done = 0; done < total; done += kChunk)
                if (!(write ? win32::WriteFile(h, data.data(), kChunk, &n, nullptr)
                            : win32::ReadFile(h, data.data(), kChunk, &n, nullptr)))
                    std::fprintf(stderr, "request failed\n");
            const double speed = mbps(total, std::chrono::steady_clock::now() - start);
            // Scales the cost to one GiB: 0.25 s spent on 512 MiB becomes 0.5 CPU-s/GiB.
            cpu = (bench::cpuSeconds(machine.pid()) - before) * static_cast<double>(1 << 30) / static_cast<double>(total);
            return speed;
        };
        pass(true); // the file's pages exist after this; measure the page cache, not the disk
        const double w = pass(true);
        // The read pass overwrites cpu, so the write's figure is saved first.
        const double wCpu = cpu;
        const double r = pass(false);
        std::printf("%-18s write %6.0f MB/s %5.2f CPU-s/GiB   read %6.0f MB/s %5.2f CPU-s/GiB\n", l.name, w, wCpu, r,
                    cpu);
        // The handle is closed before the dismount, and the file removed after it. The next layout
        // uses the same path, letter and device again.
        win32::CloseHandle(h);
        drivercalls::dismount('B');
        std::remove(file.c_str());
    }
    std::printf("targets for AES-256, 1 key: write >= 0.6 of OpenSSL's encrypt, read >= 0.5 of its decrypt; "
                "the service's CPU-s/GiB within 2x OpenSSL's\n");
    return 0;
}
