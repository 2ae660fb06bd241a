/*
 * Names the file system at the start of a decrypted volume by comparing bytes at fixed offsets. A
 * head too short for a signature just fails that test, so small volumes still get the others, and
 * the first match wins.
 */
#include "driver/reencrypt/FileSystemMagic.h"

#include <cstring>

namespace corbenix {

namespace {

bool bytesAt(std::span<const std::uint8_t> head, std::size_t at, const char* text)
{
    const std::size_t n = std::strlen(text);
    return head.size() >= at + n && std::memcmp(head.data() + at, text, n) == 0;
}

// Reads `bytes` bytes (at most 4) with the lowest first, whatever the host's order: 53 EF gives
// 0xEF53. It checks no bounds, so the caller must.
std::uint32_t le(std::span<const std::uint8_t> head, std::size_t at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | head[at + static_cast<std::size_t>(i)];
    return v;
}

bool bootSignature(std::span<const std::uint8_t> head)
{
    return head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA;
}

// A wrong key gives each byte at random: besides its magic, a superblock's fields must hold
// values a file system can have, so that noise passes once in billions, not once in 65,536.
bool extSuperblock(std::span<const std::uint8_t> head)
{
    constexpr std::size_t sb = 1024;
    if (head.size() < sb + 1024 || le(head, sb + 56, 2) != 0xEF53)
        return false;
    // The block size is 1024 << logBlock, so 6 allows up to 64 KiB.
    const std::uint32_t logBlock = le(head, sb + 24, 4), rev = le(head, sb + 76, 4);
    const std::uint32_t inodes = le(head, sb + 0, 4), blocks = le(head, sb + 4, 4);
    return logBlock <= 6 && rev <= 1 && inodes != 0 && blocks != 0;
}

} // namespace

std::string fileSystemInHead(std::span<const std::uint8_t> head)
{
    if (extSuperblock(head))
        return "ext2/ext3/ext4";
    if (bytesAt(head, 3, "NTFS    ") && bootSignature(head))
        return "ntfs";
    if (bytesAt(head, 3, "EXFAT   ") && bootSignature(head))
        return "exfat";
    if (bootSignature(head) && (bytesAt(head, 82, "FAT32   ") || bytesAt(head, 54, "FAT12   ") ||
                                bytesAt(head, 54, "FAT16   ") || bytesAt(head, 54, "FAT     ")))
        return "vfat";
    // Volume descriptors begin at byte 32768 (sector 16 of 2048 bytes), one type byte before the
    // name.
    if (bytesAt(head, 32769, "CD001"))
        return "iso9660";
    if (bytesAt(head, 65536 + 64, "_BHRfS_M"))
        return "btrfs";
    if (bytesAt(head, 0, "XFSB"))
        return "xfs";
    return {};
}

} // namespace corbenix
