#pragma once

#include <string>

namespace win32::emulated {

// Hands `target` (a folder or an address) to the desktop's opener, `xdg-open`, as its one
// argument: no shell sees it, so nothing in it is interpreted. The opener runs detached from
// this process. False when it could not be started at all (not installed, no resources).
bool openWithDesktop(const std::string& target);

} // namespace win32::emulated
