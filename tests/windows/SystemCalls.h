#pragma once

#include <string>

// What the tests ask of Windows beyond the calls the program makes, kept apart from them:
// the system's header defines macros under the names our own declarations use.
namespace systemcalls {

std::string windowsFolder();
// Tells every top-level window that a volume arrived at this letter, as the system does
// when a drive letter is defined.
void broadcastVolumeArrival(char letter);

} // namespace systemcalls
