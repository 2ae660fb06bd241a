#pragma once

#include <string>

namespace machine {

// The type of file system that blkid finds on the plaintext at `path` ("ext4", "vfat",
// "exfat", "ntfs", ...), or empty when it finds none it can name for sure: a new volume, or
// one opened with another password, whose plaintext is noise.
std::string probeFileSystem(const std::string& path);

struct FileSystemIdentity
{
    std::string type;  // as probeFileSystem
    std::string label; // as the file system holds it, any bytes but NUL; empty when it has none
};
FileSystemIdentity identifyFileSystem(const std::string& path);

} // namespace machine
