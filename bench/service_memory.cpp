// The service's resident memory: idle, with drives mounted, with every drive written and read
// at once, and after the last dismount, which is to give back what the busy drives took. Run
// by hand, as root (the kernel's file systems) or as an ordinary user (udisks2 or the helpers):
// build/bench/service_memory [MiB per drive]
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void everyDrive(const std::string& letters, const std::function<void(char)>& work)
{
    std::vector<std::thread> threads;
    for (const char letter : letters)
        threads.emplace_back([&work, letter] { work(letter); });
    for (auto& t : threads)
        t.join();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 256;
    const std::string letters = "DEFG"; // the four disk devices a machine has by default
    CorbenixProcess machine;
    const double idle = bench::residentMiB(machine.pid());
    for (const char letter : letters) // each made on the first device, then let go
        if (const std::string why =
                formattedvolumes::makeVolume(machine, machine.root() + "/" + letter + ".vol",
                                             win32::FileSystemKind::Ext4, "pw", letter,
                                             static_cast<std::int64_t>(mib + 64) << 20);
            !why.empty()) {
            std::fprintf(stderr, "service_memory: %c: not made: %s\n", letter, why.c_str());
            return 1;
        }
    std::string device = "\\\\.\\Corbenix0";
    for (std::size_t i = 0; i < letters.size(); ++i) {
        device.back() = static_cast<char>('0' + i);
        if (!formattedvolumes::mount(machine.root() + "/" + letters[i] + ".vol", "pw", letters[i], -1, false, device)) {
            std::fprintf(stderr, "service_memory: %c: did not mount\n%s", letters[i], machine.log().c_str());
            return 1;
        }
    }
    const double mounted = bench::residentMiB(machine.pid());
    const std::vector<char> chunk(1 << 20, 'm');
    everyDrive(letters, [&](char letter) {
        std::FILE* out = std::fopen((machine.root() + "/drives/" + letter + "/big").c_str(), "wb");
        for (std::size_t i = 0; out != nullptr && i < mib; ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), out);
        if (out != nullptr)
            std::fclose(out);
    });
    const double written = bench::residentMiB(machine.pid());
    everyDrive(letters, [&](char letter) {
        std::ifstream in(machine.root() + "/drives/" + letter + "/big", std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())))
        {
        }
    });
    const double read = bench::residentMiB(machine.pid());
    for (const char letter : letters)
        drivercalls::dismount(letter);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // idle threads end
    const double after = bench::residentMiB(machine.pid());
    std::printf("resident memory of the service (MiB): idle %.1f, %zu drives mounted %.1f, after %zu MiB written "
                "to each at once %.1f, read %.1f, after the last dismount %.1f (%.1fx idle)\n",
                idle, letters.size(), mounted, mib, written, read, after, after / idle);
    return 0;
}
