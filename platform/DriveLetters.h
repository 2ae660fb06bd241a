#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

// Drive letters and the names that start with one, as the platform reads them, for the
// program, its tools and the driver service alike. A letter is A to Z in either case and no
// other byte is one, whatever the locale; a name below a drive never leaves that drive's
// folder.
namespace win32::drives {

// 'a' to 'z' in upper case; any other byte as it is.
constexpr char upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool isLetter(char c) noexcept
{
    return upper(c) >= 'A' && upper(c) <= 'Z';
}

// 'x' or 'X': 'X'; NUL for any other byte.
constexpr char letterOf(char c) noexcept
{
    return isLetter(c) ? upper(c) : '\0';
}

// "X:": 'X'; NUL for anything else.
constexpr char letterOfDosName(std::string_view name) noexcept
{
    return name.size() == 2 && name[1] == ':' ? letterOf(name[0]) : '\0';
}

// "\\.\" starts the name of a device or a drive, which the driver answers, not a file.
constexpr bool isDevicePath(std::string_view name) noexcept
{
    return name.substr(0, 4) == "\\\\.\\";
}

// "\\.\X:", a drive as a volume: 'X'; NUL for anything else, a device's name among them.
constexpr char letterOfVolumePath(std::string_view name) noexcept
{
    return name.size() == 6 && isDevicePath(name) ? letterOfDosName(name.substr(4)) : '\0';
}

// "X:\..." or "X:/...", a name from a drive's root: 'X'; NUL for anything else.
constexpr char letterOfRootedName(std::string_view name) noexcept
{
    return name.size() >= 3 && (name[2] == '\\' || name[2] == '/') ? letterOfDosName(name.substr(0, 2)) : '\0';
}

// What follows "X:" in a name, as a path below the drive's folder: "/" and on, with slashes,
// and with "..", which at a drive's root stays at the root, resolved, so that it never
// leaves the folder; a separator at its end is kept. A name with no separator after the
// colon is relative to the drive's current folder, which on this machine is its root. Empty
// for an empty rest: the drive itself.
inline std::string pathBelowDrive(std::string_view rest)
{
    if (rest.empty())
        return {};
    std::string path(rest);
    std::replace(path.begin(), path.end(), '\\', '/');
    const bool folder = path.back() == '/';
    // One leading slash: "//" would be a root name of its own to the path library.
    path.erase(0, path.find_first_not_of('/'));
    path = std::filesystem::path("/" + path).lexically_normal().string();
    if (folder && path.back() != '/')
        path.push_back('/');
    return path;
}

// A drive's folder on the host with a path from pathBelowDrive.
inline std::string inDriveFolder(std::string_view folder, std::string_view below)
{
    std::string path(folder);
    if (!below.empty() && !path.empty() && path.back() == '/')
        path.pop_back();
    return path.append(below);
}

} // namespace win32::drives
