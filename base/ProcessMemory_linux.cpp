/*
 * Turns the process-wide protections and the per-buffer page locks into Linux kernel calls.
 */
#include "base/ProcessMemory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

void protectProcessMemory()
{
    // With the hard limit at zero too, raising it again needs privilege.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool lockInMemory(const void* data, std::size_t size)
{
    return ::mlock(data, size) == 0;
}

void unlockFromMemory(const void* data, std::size_t size)
{
    ::munlock(data, size);
}
