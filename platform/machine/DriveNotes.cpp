/*
 * Keeps each note as a small text file named from the drive letter and a suffix for its kind. All
 * writing ends in writeWhole(), which renames a finished file over the old one, so readers need no
 * lock. The object holds only the folder's path, and each query goes to the disk afresh.
 */
#include "platform/machine/DriveNotes.h"

#include "platform/machine/MachinePaths.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace machine {

namespace {

const char* suffixOf(DriveNote note)
{
    switch (note) {
    case DriveNote::Damaged:
        return ".damaged";
    case DriveNote::FileSystem:
        return ".type";
    case DriveNote::Raw:
        return ".raw";
    case DriveNote::Shown:
        return ".shown";
    case DriveNote::Lost:
        return ".lost";
    case DriveNote::Doing:
        return ".doing";
    case DriveNote::Waits:
        break;
    }
    return ".waits";
}

// The temporary name lies in the same folder, so the rename stays within one file system and
// replaces the note in one step. O_TRUNC reuses a leftover ".new" file, and O_NOFOLLOW refuses a
// symbolic link there.
bool writeWhole(const std::filesystem::path& path, const std::string& text)
{
    const std::string part = path.string() + ".new";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write, as on a full disk, counts as failure: the part is removed and the old note
    // stays.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (whole && ::rename(part.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(part.c_str());
    return false;
}

} // namespace

DriveNotes::DriveNotes(std::filesystem::path drives)
    : m_drives(std::move(drives))
{
}

std::filesystem::path DriveNotes::path(char letter, DriveNote note) const
{
    return m_drives / (std::string(1, letter) + suffixOf(note));
}

bool DriveNotes::write(char letter, DriveNote note, const std::string& line) const
{
    return writeWhole(path(letter, note), line + "\n");
}

// No lines at all still make a file, an empty one, which has() reports as present.
bool DriveNotes::write(char letter, DriveNote note, const std::vector<std::string>& lines) const
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return writeWhole(path(letter, note), text);
}

// room() reads this back by position, so `words` must hold no newline, or the byte count would
// leave the second line.
bool DriveNotes::writeRoom(char letter, const std::string& words, std::uint64_t bytes) const
{
    return write(letter, DriveNote::Waits, std::vector<std::string>{words, std::to_string(bytes)});
}

void DriveNotes::remove(char letter, DriveNote note) const
{
    ::unlink(path(letter, note).c_str());
}

// The error_code form makes a failed lookup answer false instead of throwing.
bool DriveNotes::has(char letter, DriveNote note) const
{
    std::error_code ec;
    return std::filesystem::exists(path(letter, note), ec);
}

// An empty first line comes back as an empty string, distinct from no note; a Raw note depends on
// that difference.
std::optional<std::string> DriveNotes::line(char letter, DriveNote note) const
{
    std::ifstream in(path(letter, note));
    if (!in)
        return std::nullopt;
    std::string first;
    std::getline(in, first);
    return first;
}

std::vector<std::string> DriveNotes::lines(char letter, DriveNote note) const
{
    std::vector<std::string> lines;
    std::ifstream in(path(letter, note));
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::move(line));
    return lines;
}

// With fewer than two lines the result keeps its defaults, empty words and 0 bytes.
RoomNote DriveNotes::room(char letter) const
{
    RoomNote note;
    if (const std::vector<std::string> lines = this->lines(letter, DriveNote::Waits); lines.size() >= 2) {
        note.words = lines[0];
        note.bytes = std::strtoull(lines[1].c_str(), nullptr, 10);
    }
    return note;
}

DriveNotes machineDriveNotes()
{
    return DriveNotes(drivesPath());
}

} // namespace machine
