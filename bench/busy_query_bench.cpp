// How long a query takes while other clients keep the service busy with volume I/O: open a
// device, ask what it carries, close it, first with N reader threads each reading 1 MiB at a
// time from a mounted AES-256 volume through one handle, then with N processes that each open
// a handle (the drive letter or the device, in turn), ask, read 1 MiB and close it again,
// over and over, as programs and a refresh of the drive list do.
// Run by hand: build/bench/busy_query_bench [readers]
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const int readers = argc > 1 ? std::atoi(argv[1]) : 64;
    constexpr std::int64_t kVolume = std::int64_t{256} << 20;
    constexpr win32::DWORD kChunk = 1u << 20;
    CorbenixProcess machine;
    const std::vector<std::vector<std::uint8_t>> key{std::vector<std::uint8_t>(32, 0x42)};
    if (!drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'B',
                                    drivercalls::keyedRecord(machine.root() + "/busy.img", 'B', kVolume, false, 2, key))) {
        std::fprintf(stderr, "cannot mount the benchmark volume\n");
        return 1;
    }
    auto query = [] {
        TDriverVolumeRecord reply{};
        if (!drivercalls::query("\\\\.\\Corbenix0", reply))
            std::fprintf(stderr, "query failed\n");
    };
    bench::print("open + query + close, idle", bench::timeMicroseconds(2000, query), "-");

    std::atomic<bool> stop{false};
    std::atomic<long> bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t)
        threads.emplace_back([&, t] {
            win32::HANDLE h = drivercalls::open("\\\\.\\B:");
            std::vector<std::uint8_t> data(kChunk);
            win32::DWORD n = 0;
            for (std::int64_t at = (t * std::int64_t{kChunk}) % kVolume; !stop; at = (at + kChunk) % kVolume) {
                win32::SetFilePointerEx(h, at, nullptr, win32::FILE_BEGIN);
                if (!win32::ReadFile(h, data.data(), kChunk, &n, nullptr))
                    break;
                bytes += n;
            }
            win32::CloseHandle(h);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = bench::Clock::now();
    const long before = bytes;
    char label[80];
    std::snprintf(label, sizeof label, "open + query + close, %d busy readers", readers);
    bench::print(label, bench::timeMicroseconds(2000, query), "p99 < 2000 us");
    const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    std::printf("the readers meanwhile: %.0f MB/s in all\n", static_cast<double>(bytes - before) / seconds / 1e6);
    stop = true;
    for (auto& t : threads)
        t.join();

    // The same number of processes that open, ask, read and close without end.
    std::vector<pid_t> churners;
    for (int p = 0; p < readers; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::uint8_t> data(kChunk);
            for (std::int64_t round = p;; ++round) {
                const char* name = round % 2 == 0 ? "\\\\.\\B:" : "\\\\.\\Corbenix0";
                win32::HANDLE h = drivercalls::open(name);
                TDriverVolumeRecord reply{};
                win32::DWORD n = 0;
                drivercalls::control(h, CTL_VOLUME_QUERY, nullptr, 0, &reply, sizeof reply);
                win32::SetFilePointerEx(h, (round * std::int64_t{kChunk}) % kVolume, nullptr, win32::FILE_BEGIN);
                win32::ReadFile(h, data.data(), kChunk, &n, nullptr);
                win32::CloseHandle(h);
            }
        }
        churners.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::snprintf(label, sizeof label, "open + query + close, %d churning processes", readers);
    bench::print(label, bench::timeMicroseconds(2000, query), "p99 < 2000 us");
    for (const pid_t pid : churners)
        ::kill(pid, SIGKILL);
    for (const pid_t pid : churners)
        ::waitpid(pid, nullptr, 0);
    drivercalls::dismount('B');
    return 0;
}
