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
    if ((argc == 2 && (std::string_view(argv[1]) == "start" || std::string_view(argv[1]) == "--foreground" ||
                       std::string_view(argv[1]) == "foreground")) ||
        (argc >= 2 && std::string_view(argv[1]) == "reencrypt")) {
        const char* why = nullptr;
        corbenix::bindEveryLibraryNow(argv, why);
        if (why != nullptr)
            std::fprintf(stderr, "corbenix: cannot start again with every library bound (%s); key bytes may "
                                 "reach unlocked memory\n", why);
    }
    // libcrypto's key schedules go to locked, wiped memory; this must come before libcrypto
    // allocates anything.
    corbenix::useLockedHeapForLibcrypto();
    // Every thread allocates from one heap. A thread of its own heap keeps at its top what it
    // freed last (a FUSE thread's 1 MiB request buffer), which no trim can give back: a
    // megabyte for each thread that ever served a busy drive stayed long after the drives were
    // gone. One heap gives it all back when the last drive goes (malloc_trim); a buffer taken
    // straight from the system instead would be faulted in anew by every new FUSE thread, a
    // quarter more processor time for a write.
    ::mallopt(M_ARENA_MAX, 1); // NOLINT(concurrency-mt-unsafe): no other thread runs yet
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
