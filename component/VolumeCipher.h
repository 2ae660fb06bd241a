#pragma once

#include "component/KestMurkwell_DriverAPI.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The ciphers the system knows, how each is named to the user and to the driver, and how one
// password becomes one key: the leading bytes of one plain digest of it.
enum TVolumeCipher : std::uint8_t
{
    cipherNone = 0,
    cipherTwoFish = 1,
    cipherAES256 = 2,
    cipherAES128 = 3,
    cipherAES192 = 4,
    cipherUnknown = 5,
};

inline const std::array<std::string, 6> CipherTitles = {"None", "TwoFish", "AES256", "AES128", "AES192", "Unknown"};
inline constexpr std::array<std::int16_t, 6> CipherAlgorithmIds = {0, 1, 2, 3, 4, -1};

// Derives one key from the password and appends it to the record's key table; does nothing
// once the table holds 64 keys, or for a cipher without keys.
void AddKey(TDriverVolumeRecord& record, TVolumeCipher cipher, std::string_view password);
