#pragma once

#include <string>

// The file systems a drive can be formatted with, and what this machine can do with each: the
// words the program, its tools and the emulated machine beneath them share on every system.
namespace drivefs {

enum class FileSystemKind
{
    ExFat,
    Fat32,
    Ntfs,
    Ext4
};

struct FileSystemChoice
{
    FileSystemKind kind;
    std::string name;      // "exFAT", "FAT32", "NTFS", "ext4"
    bool canMake = false;  // its mkfs is installed
    bool canMount = false; // the drive's files can then be shown on this machine, to this user
    std::string why;       // when either is false: what is missing, in words
    int labelLength = 0;   // the longest volume label it takes, in bytes of UTF-8
};

// How a drive of each file system offered is shown to this user on this machine, and why.
struct FileSystemRoute
{
    FileSystemKind kind;
    std::string name;    // "ext4"
    bool shown = false;  // its files are shown
    std::string shownBy; // "the kernel", "the kernel, through the desktop's disk service (udisks2)",
                         // "a FUSE helper (fuse2fs)"; empty where they are not shown
    std::string why;     // what decided it
};

} // namespace drivefs
