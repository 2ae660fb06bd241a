#include "base/ProcessMemory.h"

#include <windows.h>

void protectProcessMemory()
{
    // Windows writes no core file of its own accord; what can take a crashed process's memory
    // away is the error reporting that a fault box offers, so no such box is offered. Other
    // processes of the same user are kept out by the system's process rights, not by us.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

bool lockInMemory(const void* data, std::size_t size)
{
    return ::VirtualLock(const_cast<void*>(data), size) != 0;
}

void unlockFromMemory(const void* data, std::size_t size)
{
    ::VirtualUnlock(const_cast<void*>(data), size);
}
