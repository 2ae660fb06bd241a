#pragma once

namespace corbenix {

// Makes sure that the dynamic linker resolved every symbol of every library when the
// process started, by starting the program again with LD_BIND_NOW set when it is not.
// Resolving a symbol on its first call saves all of the calling thread's vector registers
// below its stack pointer, on an ordinary stack: whatever key bytes a copy or a cipher left
// there would stay in unlocked memory. Linking the service with -z now covers only its own
// calls; Debian builds libstdc++ and Botan for lazy binding, and only the environment
// variable reaches them. Returns only when the process already binds eagerly, or when it
// cannot be started again (then with the reason in `why`).
void bindEveryLibraryNow(char** argv, const char*& why);

} // namespace corbenix
