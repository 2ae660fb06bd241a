/*
 * Turns the raw bytes of a mount request into a checked MountRequest, or refuses it with a reason
 * in `why`. The checks run in order, since later ones rely on earlier ones: the total length
 * guards the copy, the name length guards the look inside the name, and the algorithm's range
 * guards its cast to Cipher. The result describes the keys but carries none of their bytes.
 */
#include "driver/volume/MountRequest.h"

#include "platform/DriveLetters.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace corbenix {

std::uint16_t keyLengthOf(Cipher cipher)
{
    switch (cipher) {
    case Cipher::None:
        return 0;
    case Cipher::Twofish:
        // SectorCipher::create pads these 20 bytes with zeros to 24 before keying Twofish.
        return 20;
    case Cipher::AES256:
        return 32;
    case Cipher::AES128:
        return 16;
    case Cipher::AES192:
        return 24;
    }
    return 0;
}

std::optional<MountRequest> parseMountRequest(std::span<const std::uint8_t> input, std::string& why)
{
    // The shortest request (an empty name) is the record less its last byte.
    constexpr std::size_t kShortest = sizeof(TDriverVolumeRecord) - 1;
    if (input.size() < kShortest) {
        why = "the request is shorter than a volume record";
        return std::nullopt;
    }
    // Everything but the keys: they stay where they came in, and only the cipher copies
    // them, into locked memory.
    TDriverVolumeRecord record{};
    constexpr std::size_t kKeysBegin = offsetof(TDriverVolumeRecord, Keys);
    constexpr std::size_t kKeysEnd = offsetof(TDriverVolumeRecord, DriveLetter);
    std::memcpy(&record, input.data(), kKeysBegin);
    // An empty name leaves the input one byte shorter than the record, so the copy stops at
    // whichever ends first.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + kKeysEnd, input.data() + kKeysEnd,
                std::min(input.size(), sizeof record) - kKeysEnd);

    if (input.size() != mountRequestLength(record.FileNameLength)) {
        why = "the request length does not match the file name length";
        return std::nullopt;
    }
    // The length must stay below the field size, because the next check reads the byte just after
    // the name.
    if (record.FileNameLength == 0 || record.FileNameLength >= MURKWELL_FILENAME_FIELD) {
        why = "the file name is empty or does not fit its field";
        return std::nullopt;
    }
    if (std::memchr(record.FileName, '\0', record.FileNameLength) != nullptr ||
        record.FileName[record.FileNameLength] != '\0') {
        why = "the file name length does not match the name";
        return std::nullopt;
    }
    // This relies on AES192 having the highest value in Cipher; an algorithm numbered above it
    // would be refused here.
    if (record.AlgorithmId > static_cast<std::uint16_t>(Cipher::AES192)) {
        why = "unknown algorithm id " + std::to_string(record.AlgorithmId);
        return std::nullopt;
    }
    const auto cipher = static_cast<Cipher>(record.AlgorithmId);
    const std::uint16_t keyLength = keyLengthOf(cipher);
    // For example, AES256 passes with length 32 and count 1 or 64, but not with length 16.
    if (cipher == Cipher::None ? (record.KeyCount != 0 || record.KeyLength != 0)
                               : (record.KeyLength != keyLength || (record.KeyCount != 1 && record.KeyCount != 64))) {
        why = "key count " + std::to_string(record.KeyCount) + " of length " + std::to_string(record.KeyLength) +
              " does not fit algorithm " + std::to_string(record.AlgorithmId);
        return std::nullopt;
    }
    // A size of 1024 passes; 1000 leaves a remainder of 488 and is refused.
    if (record.FileSize < -1 || (record.FileSize > 0 && record.FileSize % 512 != 0)) {
        why = "a new volume's size must be a positive multiple of 512 bytes";
        return std::nullopt;
    }
    const char letter = win32::drives::letterOf(record.DriveLetter);
    if (letter == '\0') {
        why = "the drive letter is not a letter";
        return std::nullopt;
    }

    MountRequest request;
    request.fileSize = record.FileSize;
    request.readOnly = record.ReadOnly != 0;
    request.cipher = cipher;
    request.keyCount = record.KeyCount;
    request.keyLength = record.KeyLength;
    request.driveLetter = letter;
    request.fileName.assign(record.FileName, record.FileNameLength);
    return request;
}

} // namespace corbenix
