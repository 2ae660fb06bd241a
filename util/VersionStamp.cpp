// The version record every executable of the project carries (see VersionStamp.h).
#include "util/VersionStamp.h"

__attribute__((section(".murkwell.version"), used, aligned(8))) const VersionStamp kMurkwellVersionStamp = {
    {'M', 'W', 'V', 'E', 'R', 'S', '1', '\0'},
    (std::uint32_t{MURKWELL_VERSION_MAJOR} << 16) | MURKWELL_VERSION_MINOR,
    (std::uint32_t{MURKWELL_VERSION_PATCH} << 16) | MURKWELL_VERSION_TWEAK,
};
