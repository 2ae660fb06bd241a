#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The notes the service leaves beside each drive's folder (drives/X) for the tools: a drive's
// state told without asking its folder or its plaintext, either of which a busy or stuck
// drive may hold up. The service writes them and the tools read them, through this alone.
namespace machine {

enum class DriveNote
{
    Damaged,    // "X.damaged", while X's files are not shown because its check found it damaged:
                // the check's words, one line
    FileSystem, // "X.type", while X's files are shown: their file system as blkid names it, then
                // the way they are shown ("ext4 (kernel, through udisks2)")
    Raw,        // "X.raw", while X is a raw drive: the file system found on it, or an empty line
    Shown,      // "X.shown", while X is shown where the desktop lists drives: that folder of X's,
                // so that a start after a crash clears what the service made there and nothing else
    Waits,      // "X.waits", while X's writes wait for room on the host's disk: what to do, one
                // line ("waits for room on the host disk: free space on /home to go on"), then
                // the bytes waiting
    Lost,       // "X.lost", once X's volume file was removed or cut short under it: what was
                // lost, one line
    Doing,      // "X.doing", while the service shows X's files or takes them away: what it does
                // now ("checks its ext4 file system"), since when (seconds since 1970), and
                // whether it is being "shown" or "taken away"
};

struct RoomNote
{
    std::string words; // empty when there is no note: nothing waits
    std::uint64_t bytes = 0;
};

class DriveNotes
{
public:
    explicit DriveNotes(std::filesystem::path drives);

    std::filesystem::path path(char letter, DriveNote note) const;
    // Written whole under another name, then put in place, so that a reader finds the old note
    // or the new, never part of one. False when it cannot be.
    bool write(char letter, DriveNote note, const std::string& line) const;
    bool write(char letter, DriveNote note, const std::vector<std::string>& lines) const;
    bool writeRoom(char letter, const std::string& words, std::uint64_t bytes) const;
    void remove(char letter, DriveNote note) const;
    bool has(char letter, DriveNote note) const;
    // Its first line; none when there is no note.
    std::optional<std::string> line(char letter, DriveNote note) const;
    // Every line of it; none when there is no note.
    std::vector<std::string> lines(char letter, DriveNote note) const;
    RoomNote room(char letter) const;

private:
    std::filesystem::path m_drives;
};

// The notes of this machine's drives folder (drivesPath()).
DriveNotes machineDriveNotes();

} // namespace machine
