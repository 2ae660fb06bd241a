// What the main window asks on every refresh: MountedDrives, then VolumeInfoOfDrive for each
// mounted drive, against a real driver service. Nothing is cached, so this is the cost of
// one refresh. Run by hand: build/bench/component_bench
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "component/KestMurkwell_U.h"

#include <fstream>

namespace {

std::string registryWith(int devices)
{
    char count[16];
    std::snprintf(count, sizeof count, "%08x", devices);
    return std::string("Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix]\n\"Start\"=dword:00000003\n\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\n"
                       "\"NumberOfDevices\"=dword:") +
           count + "\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=\"/\"\n";
}

} // namespace

int main()
{
    for (int devices : {4, 16}) {
        for (int volumes : {0, 4, 8}) {
            CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = true, .registryText = registryWith(devices), .fileLimit = 0, .launcher = {}});
            for (int v = 0; v < volumes; ++v) {
                const std::string file = machine.root() + "/v" + std::to_string(v) + ".img";
                std::ofstream(file, std::ios::binary) << std::string(512, '\0');
                // Spread over disks and CDs, the last devices first, as a busy machine would be.
                const bool cd = v % 2 == 1 && v / 2 < devices;
                const int index = devices - 1 - v / 2;
                const std::string device = std::string(cd ? "\\\\.\\CorbenixCd" : "\\\\.\\Corbenix") + std::to_string(index);
                if (index < 0 || !drivercalls::mount(device, file, static_cast<char>('E' + v))) {
                    std::fprintf(stderr, "could not mount volume %d\n", v);
                    return 1;
                }
            }
            TKestMurkwell kest;
            kest.SetActive(true);
            auto refresh = [&] {
                for (char drive : kest.MountedDrives()) {
                    TMurkwellVolumeInfo info;
                    kest.VolumeInfoOfDrive(drive, info);
                }
            };
            for (int i = 0; i < 20; ++i)
                refresh();
            char label[96];
            std::snprintf(label, sizeof label, "refresh, N = %2d, %d volumes", devices, volumes);
            bench::print(label, bench::timeMicroseconds(300, refresh), devices == 4 && volumes == 4 ? "< 2000 us" : "-");
        }
    }
    return 0;
}
