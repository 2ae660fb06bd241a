#pragma once

#include "driver/system/Log.h"

#include <string>

namespace corbenix {

// A service that was killed leaves behind what it had made: its plaintext file systems
// (devices/, and the drives' own views in views/) mounted but dead ("transport endpoint is not
// connected"), the drives' folders mounted on them, loop devices over its plaintext files with
// the kernel's file systems on them, mounted by the kernel or by the desktop's disk service
// (/media/USER/...). All of it goes, with what was cleared said in the log, before anything is
// served: the loop devices and their file systems first, while their backing files still have
// their names, then the FUSE mounts. Only what the service made is touched: a loop device over
// one of its plaintext files, a mount of its own plaintext or of a helper on one of them, and
// in the folder where drives are shown to the desktop only the folder or link that the note
// beside a drives/X link names. Anything else, mounted there by the user or named by a link
// the service did not make, is left as it is, and the log says so.
void clearWhatADeadServiceLeft(const std::string& root, Log& log);

} // namespace corbenix
