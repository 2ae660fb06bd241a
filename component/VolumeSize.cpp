/*
 * Converts a typed number and unit into bytes: trims blanks, splits off a sign, reads the digits
 * within the allowed range and multiplies.
 */
#include "component/VolumeSize.h"

#include <algorithm>
#include <cctype>

std::int64_t VolumeSizeInBytes(std::string_view count, std::string_view unit)
{
    while (!count.empty() && std::isspace(static_cast<unsigned char>(count.front())))
        count.remove_prefix(1);
    while (!count.empty() && std::isspace(static_cast<unsigned char>(count.back())))
        count.remove_suffix(1);
    // The sign is removed before the digit test, so "+5" gives 5, while "-5" passes the test and
    // becomes 1.
    const bool negative = !count.empty() && count.front() == '-';
    if (!count.empty() && (count.front() == '-' || count.front() == '+'))
        count.remove_prefix(1);
    std::int64_t n = kFewestVolumeUnits;
    if (!count.empty() && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Counted only as far as it matters: every number past the largest is the largest,
        // however many digits it has.
        std::int64_t value = 0;
        for (char c : count) {
            value = value * 10 + (c - '0');
            // Stopping here also prevents overflow: value never exceeds 9999 * 10 + 9 = 99999.
            if (value > kMostVolumeUnits)
                break;
        }
        n = negative ? kFewestVolumeUnits : std::clamp(value, kFewestVolumeUnits, kMostVolumeUnits);
    }
    // Even 9999 GB is 10,736,344,498,176 bytes, well within 64 bits.
    std::int64_t bytes = n * 1024 * 1024;
    if (unit == "GB")
        bytes *= 1024;
    return bytes;
}
