// Kills the service again and again while it mounts a volume with an ext4 file system, at a
// random moment of the mount, and counts the rounds after which it did not end by itself
// within five seconds (it is then freed by aborting its file systems). Run by hand, as root
// or as a user who can use FUSE: build/bench/kill_rounds [rounds]
#include "CorbenixProcess.h"
#include "FormattedVolumes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
    CorbenixProcess machine;
    const std::string file = machine.root() + "/ext4.vol";
    if (const std::string why = formattedvolumes::makeVolume(machine, file, win32::FileSystemKind::Ext4, "pw", 'K');
        !why.empty()) {
        std::fprintf(stderr, "kill_rounds: %s\n", why.c_str());
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    int stuck = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= rounds; ++round) {
        const auto delay = std::chrono::microseconds(random() % 40000);
        if (!formattedvolumes::killWhileMounting(machine, file, "pw", 'K', delay)) {
            ++stuck;
            std::printf("round %d: killed %ld us into a mount, it did not end by itself\n", round,
                        static_cast<long>(delay.count()));
        }
        if (!machine.start()) {
            std::fprintf(stderr, "kill_rounds: the service did not start again:\n%s\n", machine.log().c_str());
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d rounds in %.1f s: %d did not end by themselves\n", rounds, seconds, stuck);
    return stuck == 0 ? 0 : 1;
}
