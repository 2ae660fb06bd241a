#include "base/ProcessMemory.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void protectProcessMemory()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
