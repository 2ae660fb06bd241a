#pragma once

#include "platform/DriverInterface.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corbenix {

// The cipher and key layouts the service can serve. Anything else refuses the mount.
enum class Cipher : std::uint16_t
{
    None = 0,
    Twofish = 1,
    AES256 = 2,
    AES128 = 3,
    AES192 = 4,
};

// A mount request that passed every check; the key bytes stay in the caller's buffer.
struct MountRequest
{
    std::int64_t fileSize = -1;
    bool readOnly = false;
    Cipher cipher = Cipher::None;
    std::uint16_t keyCount = 0;
    std::uint16_t keyLength = 0;
    char driveLetter = '\0';
    std::string fileName; // as sent, in the driver's form
};

// Checks a mount request's input: its length (the record less one byte plus the name's
// length), the name (that many characters, no NUL among them, a NUL behind), the cipher with
// its key length and count (one key or 64), the size (-1 or 0 to open, a positive multiple of
// 512 to create), the letter. `why` says what was wrong, in words for the log.
std::optional<MountRequest> parseMountRequest(std::span<const std::uint8_t> input, std::string& why);

// The key length each cipher needs.
std::uint16_t keyLengthOf(Cipher cipher);

} // namespace corbenix
