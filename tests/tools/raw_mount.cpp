// Mounts volume files with raw driver requests, cipher None, the way the component would:
// for scripts and tests that need mounted drives before the program can mount them itself.
//   raw_mount DEVICE FILE LETTER [DEVICE FILE LETTER ...]
//   raw_mount --dismount LETTER
#include "DriverCalls.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--dismount") {
        if (!drivercalls::dismount(argv[2][0])) {
            std::fprintf(stderr, "raw_mount: cannot dismount %s:\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: raw_mount DEVICE FILE LETTER [DEVICE FILE LETTER ...] | --dismount LETTER\n");
        return 64;
    }
    for (int i = 1; i + 2 < argc; i += 3) {
        if (!drivercalls::mount(argv[i], argv[i + 1], argv[i + 2][0])) {
            std::fprintf(stderr, "raw_mount: cannot mount %s on %s at %s:\n", argv[i + 1], argv[i], argv[i + 2]);
            return 1;
        }
    }
    return 0;
}
