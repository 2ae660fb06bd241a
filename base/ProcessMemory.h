#pragma once

// Passwords and keys pass through this process: none of its memory may reach a core file,
// and other processes of the same user may not read it through /proc/PID/mem or ptrace.
void protectProcessMemory();

#include <cstddef>

// Keeps the pages that hold `size` bytes at `data` out of swap, where the system lets this
// user lock them (false where it does not: the bytes still work, and are still wiped).
bool lockInMemory(const void* data, std::size_t size);
void unlockFromMemory(const void* data, std::size_t size);
