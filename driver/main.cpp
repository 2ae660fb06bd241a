// corbenix: the Murkwell driver service of the emulated machine.
#include "driver/LockedHeap.h"
#include "driver/ServiceCommands.h"

#include <sys/prctl.h>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    // libcrypto's key schedules go to locked, wiped memory; this must come before libcrypto
    // allocates anything.
    corbenix::useLockedHeapForLibcrypto();
    // Key tables live in this process: never in a core file, and not readable through
    // /proc/PID/mem or ptrace by other processes of the same user.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // One descriptor per open handle: take all the system lets this user have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return corbenix::runCommand({argv + 1, argv + argc});
}
