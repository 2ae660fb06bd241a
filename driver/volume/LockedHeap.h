#pragma once

#include <cstddef>

namespace corbenix {

// Every allocation libcrypto makes in this process comes from pages that are locked out of
// swap, left out of core dumps and wiped when freed: its cipher contexts hold the volumes'
// key schedules. Must run before libcrypto allocates anything (first thing in main). False
// when libcrypto would not take the allocator; the service still works, with ordinary heap.
bool useLockedHeapForLibcrypto();

// What the locked heap holds now, and how much of it the system refused to lock (the
// RLIMIT_MEMLOCK of an ordinary user); for the log.
std::size_t lockedHeapBytes();
std::size_t unlockedHeapBytes();

} // namespace corbenix
