#pragma once

#include "platform/DriverInterface.h"

#include <string>

// Giving a volume file that is not mounted new keys in place: the driver re-encrypts it, with
// a journal beside it that a stop at any moment can be gone on from (the same call again).
namespace win32 {

// Why `file` cannot be mounted now, because it is part-way through a re-encryption, and the
// command that finishes it, naming it as `shownFile`; empty when it is not.
std::string reencryptionRefusal(const std::string& file, const std::string& shownFile);

struct ReencryptRequest
{
    std::string file;
    const TDriverVolumeRecord* from = nullptr; // the volume as it is: its cipher and key table
    const TDriverVolumeRecord* to = nullptr;   // and as it becomes
    bool raw = false;                          // go on without a file system under the old keys
    bool quiet = false;                        // no progress on a terminal
};

// Runs it to its end, or until it is stopped; progress and the outcome, in words for the
// user, go to standard error as it goes. 0 when done, 1 when not (the reason said there), or
// -1 with `why` when it could not be started.
int reencryptVolume(const ReencryptRequest& request, std::string& why);

} // namespace win32
