#pragma once

#include "platform/machine/RegistryFile.h"

namespace machine {

// The machine's registry, read from the machine folder only when that folder can be trusted
// and never through a link. A machine that has no folder yet has an empty registry; a folder
// or file that cannot be trusted or parsed throws RegistryError. A file unchanged since the
// last read is not parsed again.
RegistryFile loadMachineRegistry();

} // namespace machine
