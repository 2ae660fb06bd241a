#pragma once

#include <cstdint>

// Linux executables have no version resource; ours carry one of their own: this record in
// a section of its own, written into every executable of the project at build time from the
// project's four-part version.
inline constexpr const char* kVersionStampSection = ".murkwell.version";
inline constexpr char kVersionStampMagic[8] = {'M', 'W', 'V', 'E', 'R', 'S', '1', '\0'};

struct VersionStamp
{
    char magic[8];
    std::uint32_t fileVersionMS; // major << 16 | minor
    std::uint32_t fileVersionLS; // release << 16 | build
};
static_assert(sizeof(VersionStamp) == 16);
