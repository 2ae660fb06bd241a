#pragma once

#include <cstdint>
#include <string_view>

// The size of a new volume as a user gives it: a whole number of "MB" or "GB" (1024-based),
// the number taken within 1 to 9999 (below counts as 1, above as 9999) and text that is no
// whole number counting as 1. Any other unit counts as MB.
constexpr std::int64_t kFewestVolumeUnits = 1;
constexpr std::int64_t kMostVolumeUnits = 9999;
std::int64_t VolumeSizeInBytes(std::string_view count, std::string_view unit);
