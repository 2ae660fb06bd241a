#pragma once

#include <string>

// The drive letters no drive answers at now (GetLogicalDrives' clear bits), A to Z in order.
// The password dialog offers them, the mount takes further letters from them.
std::string FreeDriveLetters();
// The free letters a user is offered for a mount: A and B stay for floppy drives.
std::string OfferedDriveLetters();
