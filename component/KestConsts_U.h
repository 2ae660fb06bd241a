#pragma once

#include <cstdint>
#include <string>

// The error codes of the volume control components and the text of each.
constexpr std::int32_t errNone = 0;
constexpr std::int32_t errNotActive = 1;
constexpr std::int32_t errDriverFailure = 2;
constexpr std::int32_t errUserCancel = 3;
constexpr std::int32_t errWrongPassword = 4;
constexpr std::int32_t errVolumeNotFound = 5;
constexpr std::int32_t errInvalidDrive = 6;
constexpr std::int32_t errMountFailure = 7;
constexpr std::int32_t errDismountFailure = 8;
constexpr std::int32_t errFilesOpen = 9;
constexpr std::int32_t errStillStreaming = 10;
constexpr std::int32_t errNotEncryptedVolume = 11;
constexpr std::int32_t errFileNotLocated = 12;
constexpr std::int32_t errRecursiveDismount = 13;
constexpr std::int32_t errInsufficientRights = 14;
constexpr std::int32_t errNotOnWin9x = 15;
constexpr std::int32_t errNotOnWinNT = 16;
constexpr std::int32_t errNoFreeDriveLetters = 17;
constexpr std::int32_t errUnknownAlgorithm = 32;
constexpr std::int32_t errUnknownKeyGenerator = 33;
constexpr std::int32_t errCompressedVolume = 48;
constexpr std::int32_t errNoFreeDevice = 64;
constexpr std::int32_t errUnknown = 255;

// The text of a code; empty for codes without one (0, 64 and every unlisted value).
std::string KestErrorText(std::int32_t code);
