// corbenix: the Murkwell driver service of the emulated machine.
#include "base/ProcessMemory.h"
#include "driver/system/EagerBinding.h"
#include "driver/volume/LockedHeap.h"
#include "driver/service/ServiceCommands.h"

#include <cstdio>
#include <malloc.h>
#include <string_view>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    // Only the commands that serve hold keys.
    if (argc == 2 && (std::string_view(argv[1]) == "start" || std::string_view(argv[1]) == "--foreground" ||
                      std::string_view(argv[1]) == "foreground")) {
        const char* why = nullptr;
        corbenix::bindEveryLibraryNow(argv, why);
        if (why != nullptr)
            std::fprintf(stderr, "corbenix: cannot start again with every library bound (%s); key bytes may "
                                 "reach unlocked memory\n", why);
    }
    // libcrypto's key schedules go to locked, wiped memory; this must come before libcrypto
    // allocates anything.
    corbenix::useLockedHeapForLibcrypto();
    // A request's buffer (1 MiB: each FUSE thread's own, and each being ciphered) goes back
    // to the system when it is freed. With glibc's sliding threshold it is taken from the heap
    // of whichever thread asked once one was freed, and stays there, a megabyte for each thread
    // that ever served a busy drive, long after the drives are gone.
    ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
    // Key tables live in this process.
    protectProcessMemory();
    // One descriptor per open handle: take all the system lets this user have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return corbenix::runCommand({argv + 1, argv + argc});
}
