// How long making a volume takes: creating the largest volume the size dialog allows, a
// quick format of 1 GiB and of 100 GiB with each file system, and the full format's
// overwrite next to AES-256 WriteFile speed with 1 MiB requests, measured in the same run.
// Run by hand: build/bench/create_bench
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "platform/DriveFormat.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::vector<std::uint8_t> aesRecord(const std::string& file, char letter, std::int64_t size)
{
    // The key is 32 equal bytes, 256 bits, so each run ciphers with the same key.
    return drivercalls::keyedRecord(file, letter, size, false, 2, {std::vector<std::uint8_t>(32, 0x42)});
}

// Writes the drive from its start in 1 MiB requests and gives decimal MB/s. There is no seek
// because each WriteFile moves the handle's position on. The last request is a whole chunk too, so
// size should be a multiple of kChunk.
double writeFileSpeed(char letter, std::int64_t size)
{
    win32::HANDLE h = drivercalls::open(std::string("\\\\.\\") + letter + ":");
    std::vector<std::uint8_t> data(kChunk, 0);
    win32::DWORD n = 0;
    const auto start = Clock::now();
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(kChunk))
        if (!win32::WriteFile(h, data.data(), kChunk, &n, nullptr))
            std::fprintf(stderr, "WriteFile failed\n");
    // The clock stops before the handle is closed, so closing is not part of the speed.
    const double took = seconds(Clock::now() - start);
    win32::CloseHandle(h);
    return static_cast<double>(size) / took / 1e6;
}

// The overwrite's own speed, from the format call's first report to its last.
struct FullFormat
{
    bool ok = false;
    double overwriteMBps = 0;
    double totalSeconds = 0;
};

FullFormat fullFormat(char letter, win32::FileSystemKind kind)
{
    const std::atomic<bool> cancel{false};
    Clock::time_point first{}, last{};
    std::uint64_t firstDone = 0, lastDone = 0;
    const auto start = Clock::now();
    // The last member chooses the kind of format: false here for the full one, true in main's
    // quick formats. The cancel flag is never set.
    const auto r = win32::formatDrive({letter, kind, "", false},
                                      [&](const win32::FormatProgress& p) {
                                          if (p.stage != win32::FormatProgress::Stage::Overwriting)
                                              return;
                                          // Zero doubles as "nothing seen yet", so a report of 0
                                          // bytes does not fix the starting point. With reports of
                                          // 0, 64 and 128 MiB, first is taken again at 64, and the
                                          // speed covers the 64 MiB from there to the last.
                                          if (firstDone == 0) {
                                              first = Clock::now();
                                              firstDone = p.done;
                                          }
                                          last = Clock::now();
                                          lastDone = p.done;
                                      },
                                      cancel);
    FullFormat f;
    f.ok = r.ok;
    f.totalSeconds = seconds(Clock::now() - start);
    // Without an overwriting report both times are still equal, and the speed stays 0 instead of
    // dividing by zero.
    if (last > first)
        f.overwriteMBps = static_cast<double>(lastDone - firstDone) / seconds(last - first) / 1e6;
    if (!r.ok)
        std::printf("  full format failed: %s\n", r.message.c_str());
    return f;
}

} // namespace

int main()
{
    // Line buffering shows each finished line at once, even when the output goes to a file or a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CorbenixProcess machine;
    const std::string root = machine.root();

    // The largest volume: a sparse file, so no time goes with its size.
    {
        const std::string file = root + "/largest.vol";
        // The printed "9999 GB" counts units of 1024^3: 10,736,344,498,176 bytes.
        const std::int64_t size = std::int64_t{9999} * kGiB;
        const auto start = Clock::now();
        const bool made = drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'L', aesRecord(file, 'L', size));
        const double took = seconds(Clock::now() - start);
        struct stat st
        {
        };
        ::stat(file.c_str(), &st);
        // st_blocks counts units of 512 bytes whatever the file system's block size, so the
        // product is the space really allocated, not the file's length.
        std::printf("create 9999 GB (%lld bytes): %s in %.3f s, %lld bytes on disk\n", static_cast<long long>(size),
                    made ? "mounted" : "FAILED", took, static_cast<long long>(st.st_blocks) * 512);
        drivercalls::dismount('L');
        std::filesystem::remove(file);
    }

    std::printf("\nquick format, s (made and mounted):\n  %-8s %10s %10s\n", "", "1 GiB", "100 GiB");
    for (const auto& choice : win32::fileSystemChoices()) {
        if (!choice.canMake) {
            std::printf("  %-8s not measured: %s\n", choice.name.c_str(), choice.why.c_str());
            continue;
        }
        std::printf("  %-8s", choice.name.c_str());
        for (const std::int64_t size : {kGiB, 100 * kGiB}) {
            const std::string file = root + "/quick.vol";
            if (!drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'Q', aesRecord(file, 'Q', size)))
                return 1;
            const std::atomic<bool> cancel{false};
            // Started after the mount, so creating the volume file is not in the figure.
            const auto start = Clock::now();
            const auto r = win32::formatDrive({'Q', choice.kind, "", true}, nullptr, cancel);
            std::printf(" %10.2f", seconds(Clock::now() - start));
            if (!r.ok)
                std::printf(" (%s)", r.message.c_str());
            // The next size uses the same device, letter and path, so all three have to be free
            // again by then.
            drivercalls::dismount('Q');
            std::filesystem::remove(file);
        }
        std::printf("%s\n", choice.canMount ? "" : "   (made, not shown here)");
    }

    // Blocks allocated first in both, so that both measure the same thing: ciphering and
    // writing over a volume file that exists.
    const std::int64_t size = 2 * kGiB;
    const std::string file = root + "/full.vol";
    if (!drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'F', aesRecord(file, 'F', size)))
        return 1;
    // This pass only allocates the file's blocks and its speed is dropped. The second pass and the
    // format then both overwrite existing blocks.
    writeFileSpeed('F', size);
    const double plain = writeFileSpeed('F', size);
    const auto kind = win32::fileSystemChoices().front().kind;
    const FullFormat f = fullFormat('F', kind);
    drivercalls::dismount('F');
    std::filesystem::remove(file);
    std::printf("\nfull format of 2 GiB, %s, AES-256:\n", win32::fileSystemChoices().front().name.c_str());
    // 1600 MB/s against 2000 gives 0.80 and passes. A plain speed of 0 prints a ratio of 0.00 and
    // BELOW.
    std::printf("  overwrite %.0f MB/s, WriteFile 1 MiB %.0f MB/s: %.2f of it (target 0.80)%s; whole format %.2f s\n",
                f.overwriteMBps, plain, plain > 0 ? f.overwriteMBps / plain : 0.0,
                plain > 0 && f.overwriteMBps / plain >= 0.8 ? "" : "  BELOW", f.totalSeconds);
    // Missing the speed target is only printed; the exit code tells whether the format succeeded.
    return f.ok ? 0 : 1;
}
