#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corbenix {

// The file system whose first structures a volume's decrypted first sectors hold ("ext2/ext3/ext4",
// "ntfs", "exfat", "vfat", "iso9660", "btrfs", "xfs"), or empty. Signatures only, as blkid's
// first look: enough to tell a right password from a wrong one, which yields noise, before a
// volume is rewritten with it. `head` is the plaintext from sector 0 on.
std::string fileSystemInHead(std::span<const std::uint8_t> head);

} // namespace corbenix
