// Mounts and dismounts one volume 1000 times through the component with a scripted
// dialog: the time of each, and whether descriptors or memory grow. Run by hand:
// build/bench/mount_soak [rounds]
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "ScriptedPasswordDialog.h"

#include <dirent.h>
#include <fstream>

namespace {

int openDescriptors()
{
    // With only descriptors 0, 1 and 2 open, the loop sees 6 entries and the result is 3.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n - 3; // ".", ".." and the one opendir holds
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number in the VmRSS line is followed by a unit. std::stol skips the blanks before the
    // number and stops at the unit. Without such a line the result is -1.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    CorbenixProcess machine;
    TKestMurkwell kest;
    kest.SetActive(true);
    ScriptedPasswordDialogLog log;
    ScriptedPasswordDialog::Script script;
    script.cipher = cipherAES256;
    script.text = SecureString("a soak test password of some length");
    script.driveLetter = 'S';
    auto installed = ScriptedPasswordDialog::install(script, log);
    const std::string file = machine.root() + "/soak.img";
    // The temporary stream is closed at the end of this statement, so all 64 KiB are in the file
    // before the first mount.
    std::ofstream(file, std::ios::binary) << std::string(64 * 1024, '\0');

    for (int i = 0; i < 20; ++i) { // warm up, and let the first allocations settle
        kest.MountFile(file, false);
        kest.DismountDrive('S', false);
    }
    // Both figures describe this process, since they come from /proc/self; growth in the service
    // would not show in them.
    const int fdsBefore = openDescriptors();
    const long rssBefore = residentKiB();
    std::vector<double> mounts, dismounts;
    // The whole round is timed by the helper, and the three clock readings split it: b - a is the
    // mount, c - b the dismount. A failed call is reported, but its time still goes into the
    // samples.
    const auto both = bench::timeMicroseconds(rounds, [&] {
        const auto a = bench::Clock::now();
        if (kest.MountFile(file, false) != 'S')
            std::fprintf(stderr, "mount failed: %s\n", kest.LastErrorText().c_str());
        const auto b = bench::Clock::now();
        if (!kest.DismountDrive('S', false))
            std::fprintf(stderr, "dismount failed\n");
        const auto c = bench::Clock::now();
        mounts.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        dismounts.push_back(std::chrono::duration<double, std::micro>(c - b).count());
    });
    // Takes the samples by value, so sorting leaves the callers' vectors in order of time. Of 1000
    // samples it picks elements 500 and 990.
    auto percentiles = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return bench::Percentiles{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
    };
    bench::print("mount", percentiles(mounts), "-");
    bench::print("dismount", percentiles(dismounts), "-");
    bench::print("mount + dismount", both, "< 5000 us median");
    std::printf("open descriptors: %d before, %d after; resident memory: %ld KiB before, %ld KiB after (%d rounds)\n",
                fdsBefore, openDescriptors(), rssBefore, residentKiB(), rounds);
    return 0;
}
