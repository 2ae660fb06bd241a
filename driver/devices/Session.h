#pragma once

#include "driver/io/SharedMapping.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace corbenix {

// What one connection has open: nothing yet, a device by its own name, a drive letter
// defined onto a device (a volume handle), a fixed drive, or the notice channel.
struct Session
{
    using Id = std::uint64_t;

    enum class Kind
    {
        Unopened,
        Device,
        Volume,
        FixedDrive,
        Subscriber
    };
    // Its own for the service's life, never used again (an address would be, by the next
    // connection); what a lock names as its holder.
    Id id = next();
    Kind kind = Kind::Unopened;
    int device = -1;
    char letter = '\0';
    std::uint32_t access = 0;
    bool holdsLock = false;
    bool usesVolume = false; // counted among the device's users (see Devices::lock)
    std::int64_t position = 0;
    pid_t peer = 0;                        // the client process, as the socket reported it
    std::uint64_t mounted = 0;             // the device's serial of the volume this handle mounted
    std::shared_ptr<SharedMapping> buffer; // where this handle's volume data travels

private:
    static Id next()
    {
        static std::atomic<Id> last{0};
        return ++last;
    }
};

} // namespace corbenix
