#pragma once

#include <string>

namespace win32::emulated {

// Hands `target` (a folder or an address) to the desktop's opener, `xdg-open`, as its one
// argument: no shell sees it, so nothing in it is interpreted. The opener runs detached from
// this process, and says nothing on this process's output. False when it could not be
// started (not installed, no resources), or when it ended saying it could not open the
// target (no program for it); true once it has handed the target on, or is still at it after
// a moment.
bool openWithDesktop(const std::string& target);

} // namespace win32::emulated
