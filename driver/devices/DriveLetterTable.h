#pragma once

#include "driver/system/Log.h"
#include "platform/machine/UniqueFd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace corbenix {

// The machine's drive letters: what each is defined onto (the platform stacks definitions,
// the newest standing), the machine's fixed drives where a letter has none, and which client
// made a definition, so that a client that ends without mounting through its letter takes the
// letter with it. It knows nothing of devices: a target is a name.
class DriveLetterTable
{
public:
    // Definitions a letter may stack; the platform allows many, but a client that defines
    // without end must not grow the service without end.
    static constexpr std::size_t kMaxDefinitionsPerLetter = 32;

    DriveLetterTable(std::map<char, std::string> fixedDrives, Log& log);

    // DefineDosDevice: `flags` of the platform, `name` "X:", `target` as given (absent: none
    // came). A platform error code or 0. What a removal took away goes into `removed`.
    struct Removed
    {
        char letter = '\0';
        std::string target;
        bool newest = false; // it was what the letter stood for
    };
    std::uint32_t define(std::uint32_t flags, std::string_view name, std::optional<std::string_view> target,
                         pid_t maker, std::optional<Removed>& removed);

    // What a handle of "\\.\X:" opens: nothing (no such letter), a fixed drive, or the target
    // of the letter's newest definition.
    struct Opened
    {
        enum class Kind
        {
            None,
            Fixed,
            Defined
        } kind = Kind::None;
        char letter = '\0';
        std::string target;
    };
    Opened open(std::string_view path) const;

    // The target a letter stands for now, if any definition stands.
    std::optional<std::string> targetOf(char letter) const;
    std::uint32_t logicalDrives() const;
    // A volume was mounted through the letter: its newest definition stays when its maker ends.
    void keepForGood(char letter);
    // Removes the letter's newest definition where it stands for `target` (a mount undone).
    void removeNewestOnto(char letter, const std::string& target);
    // Removes the definitions of makers that have ended; says whether any maker is still
    // watched (and so whether to look again).
    bool sweepEndedMakers();
    // True once after every change.
    bool takeChanged();

    // The host file a volume file name in the driver's form ("\??\C:\x.vol", "\??\/home/x.vol")
    // stands for: a host path as it stands, or a fixed drive's folder and the rest, which never
    // leaves that folder. Empty with the reason when it stands for none.
    std::string volumeFileOf(const std::string& driverName, std::string& why) const;

private:
    struct Definition
    {
        std::string target;
        pid_t maker = 0; // until a volume is mounted through it
    };
    void watchMaker(pid_t pid);

    std::map<char, std::vector<Definition>> m_definitions; // newest last
    std::map<char, std::string> m_fixedDrives;
    // Makers whose definitions may need removing when they end: a pidfd for each.
    std::map<pid_t, machine::UniqueFd> m_makers;
    Log& m_log;
    bool m_changed = false;
};

} // namespace corbenix
