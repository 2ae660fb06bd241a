/*
 * Picks the writes that wait for room by their route and their thread's flags.
 */
#include "driver/plaintext/RoomPolicy.h"

#include "driver/system/ProcessStat.h"

namespace corbenix {

bool fromTheKernel(pid_t requester)
{
    if (requester <= 0)
        return true;
    const auto stat = processStat(requester);
    // A thread whose stat cannot be read counts as a program's.
    return stat && (stat->flags & kKernelThreadFlag) != 0;
}

bool writeWaitsForRoom(bool throughOwnView, pid_t writer)
{
    return throughOwnView || fromTheKernel(writer);
}

} // namespace corbenix
