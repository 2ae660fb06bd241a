#pragma once

#include "driver/system/Log.h"

#include <string>

namespace corbenix {

// A service that was killed leaves behind what it had made: its plaintext file systems
// (devices/, helper-devices/) mounted but dead ("transport endpoint is not connected"), the
// drives' folders mounted on them, loop devices over its plaintext files with the kernel's file
// systems on them, mounted by the kernel or by the desktop's disk service (/media/USER/...).
// All of it goes, with what was cleared said in the log, before anything is served: the
// loop devices and their file systems first, while their backing files still have their
// names, then the FUSE mounts. Only what names the machine folder `root` (its own path,
// without links) is touched, and in the folder where drives are shown to the desktop only
// what a drives/X link names: anything else there is the user's.
void clearWhatADeadServiceLeft(const std::string& root, Log& log);

} // namespace corbenix
