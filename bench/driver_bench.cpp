// Round trips to a real driver service, as the main window makes them on every refresh.
// Run by hand: build/bench/driver_bench
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"

#include <fstream>

int main()
{
    CorbenixProcess machine;
    const std::string file = machine.root() + "/bench.img";
    // The file is made before the mount: 512 * 16 = 8192 zero bytes.
    std::ofstream(file, std::ios::binary) << std::string(512 * 16, '\0');
    if (!drivercalls::mount("\\\\.\\Corbenix0", file, 'F')) {
        std::fprintf(stderr, "could not mount the benchmark volume\n%s", machine.log().c_str());
        return 1;
    }
    const std::vector<std::string> devices = {"\\\\.\\Corbenix0",   "\\\\.\\Corbenix1",   "\\\\.\\Corbenix2",
                                              "\\\\.\\Corbenix3",   "\\\\.\\CorbenixCd0", "\\\\.\\CorbenixCd1",
                                              "\\\\.\\CorbenixCd2", "\\\\.\\CorbenixCd3"};
    TDriverVolumeRecord reply{};
    // These calls are not timed, so first-use costs stay out of the samples.
    for (int i = 0; i < 200; ++i) // warm up
        drivercalls::query(devices[0], reply);

    // Device 0 carries the volume mounted above and device 1 has none, so this line and the next
    // show what a mounted volume adds to a query.
    bench::print("open + query + close, device carrying a volume",
                 bench::timeMicroseconds(5000, [&] { drivercalls::query(devices[0], reply); }), "< 50 us");
    bench::print("open + query + close, free device",
                 bench::timeMicroseconds(5000, [&] { drivercalls::query(devices[1], reply); }), "< 50 us");
    // One sample is a pass over all eight devices, eight opens, queries and closes, so compare it
    // with eight times the single figures.
    bench::print("query all 8 devices of the default machine", bench::timeMicroseconds(2000, [&] {
                     for (const auto& d : devices)
                         drivercalls::query(d, reply);
                 }),
                 "< 500 us");
    return 0;
}
