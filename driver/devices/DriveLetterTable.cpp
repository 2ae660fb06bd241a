#include "driver/devices/DriveLetterTable.h"

#include "platform/DriveLetters.h"
#include "platform/Win32Types.h"
#include "platform/machine/DriverProtocol.h"

#include <algorithm>
#include <filesystem>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corbenix {

using namespace win32;

using drives::upper;

DriveLetterTable::DriveLetterTable(std::map<char, std::string> fixedDrives, Log& log)
    : m_fixedDrives(std::move(fixedDrives))
    , m_log(log)
{
}

std::uint32_t DriveLetterTable::define(std::uint32_t flags, std::string_view name,
                                       std::optional<std::string_view> target, pid_t maker,
                                       std::optional<Removed>& removed)
{
    removed.reset();
    const char letter = drives::letterOfDosName(name);
    if (letter == '\0' || (target && (target->empty() || target->find('\0') != std::string_view::npos ||
                                      target->size() > corbenix::protocol::kMaxPathLength)))
        return ERROR_INVALID_PARAMETER;
    if ((flags & ~(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE)) != 0)
        return ERROR_INVALID_PARAMETER;

    auto& definitions = m_definitions[letter];
    if ((flags & DDD_REMOVE_DEFINITION) != 0) {
        if (definitions.empty())
            return m_fixedDrives.count(letter) != 0 ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        auto it = definitions.end() - 1;
        if (target) {
            // Without an exact match the platform removes the newest definition that starts
            // with the target; with one, only an equal target.
            auto match = [&](const Definition& d) {
                return (flags & DDD_EXACT_MATCH_ON_REMOVE) != 0 ? d.target == *target
                                                                : d.target.compare(0, target->size(), *target) == 0;
            };
            auto found = std::find_if(definitions.rbegin(), definitions.rend(), match);
            if (found == definitions.rend())
                return ERROR_FILE_NOT_FOUND;
            it = std::next(found).base();
        }
        m_log.line(std::string("removed ") + letter + ": (" + it->target + ")");
        removed = Removed{letter, it->target, it == definitions.end() - 1};
        definitions.erase(it);
        m_changed = true;
        return 0;
    }
    if (!target || (flags & DDD_RAW_TARGET_PATH) == 0)
        return ERROR_INVALID_PARAMETER; // the program only ever defines raw targets
    if (definitions.size() >= kMaxDefinitionsPerLetter) {
        m_log.line(std::string("refused to define ") + letter + ": (" + std::to_string(definitions.size()) +
                   " definitions already)");
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    definitions.push_back({std::string(*target), maker});
    watchMaker(maker);
    m_log.line(std::string("defined ") + letter + ": onto " + std::string(*target));
    m_changed = true;
    return 0;
}

DriveLetterTable::Opened DriveLetterTable::open(std::string_view path) const
{
    Opened opened;
    opened.letter = drives::letterOfVolumePath(path);
    if (opened.letter == '\0')
        return opened;
    if (auto target = targetOf(opened.letter)) {
        opened.kind = Opened::Kind::Defined;
        opened.target = std::move(*target);
    } else if (m_fixedDrives.count(opened.letter) != 0) {
        opened.kind = Opened::Kind::Fixed;
    }
    return opened;
}

std::optional<std::string> DriveLetterTable::targetOf(char letter) const
{
    auto defined = m_definitions.find(upper(letter));
    if (defined == m_definitions.end() || defined->second.empty())
        return std::nullopt;
    return defined->second.back().target;
}

std::uint32_t DriveLetterTable::logicalDrives() const
{
    std::uint32_t mask = 0;
    for (const auto& [letter, definitions] : m_definitions)
        if (!definitions.empty())
            mask |= 1u << (letter - 'A');
    for (const auto& fixed : m_fixedDrives)
        mask |= 1u << (fixed.first - 'A');
    return mask;
}

void DriveLetterTable::keepForGood(char letter)
{
    if (auto defined = m_definitions.find(upper(letter)); defined != m_definitions.end() && !defined->second.empty())
        defined->second.back().maker = 0;
}

void DriveLetterTable::removeNewestOnto(char letter, const std::string& target)
{
    auto defined = m_definitions.find(upper(letter));
    if (defined == m_definitions.end() || defined->second.empty() || defined->second.back().target != target)
        return;
    m_log.line(std::string("removed ") + defined->first + ": (" + target + ")");
    defined->second.pop_back();
    m_changed = true;
}

bool DriveLetterTable::takeChanged()
{
    return std::exchange(m_changed, false);
}

void DriveLetterTable::watchMaker(pid_t pid)
{
    if (pid <= 0 || m_makers.count(pid) != 0)
        return;
    // A pidfd names the process itself, not its number, so a number used again by a later
    // process cannot keep the definitions alive or remove them early.
    machine::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd)
        m_makers.emplace(pid, std::move(fd));
}

bool DriveLetterTable::sweepEndedMakers()
{
    std::vector<pollfd> fds;
    for (const auto& [pid, fd] : m_makers)
        fds.push_back({fd.get(), POLLIN, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0)
        return !m_makers.empty();
    std::size_t i = 0;
    for (auto it = m_makers.begin(); it != m_makers.end(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            ++it;
            continue;
        }
        const pid_t gone = it->first;
        for (auto& [drive, definitions] : m_definitions)
            std::erase_if(definitions, [&, letter = drive](const Definition& d) {
                if (d.maker != gone)
                    return false;
                m_log.line(std::string("removed ") + letter + ": (" + d.target + "), defined by pid " +
                           std::to_string(gone) + ", which ended without mounting through it");
                m_changed = true;
                return true;
            });
        it = m_makers.erase(it);
    }
    return !m_makers.empty();
}

std::string DriveLetterTable::volumeFileOf(const std::string& driverName, std::string& why) const
{
    static constexpr std::string_view kPrefix = "\\??\\";
    if (driverName.compare(0, kPrefix.size(), kPrefix) != 0) {
        why = "only \\??\\ names are served";
        return {};
    }
    std::string name = driverName.substr(kPrefix.size());
    if (name.compare(0, 4, "UNC\\") == 0) {
        why = "network (UNC) paths are not served";
        return {};
    }
    if (!name.empty() && name[0] == '/')
        return name; // a host path as it stands
    if (const char letter = drives::letterOfRootedName(name)) {
        if (!targetOf(letter) && m_fixedDrives.count(letter) != 0)
            return drives::inDriveFolder(m_fixedDrives.at(letter), drives::pathBelowDrive(name.substr(2)));
        why = std::string("drive ") + letter + ": is not a fixed drive of this machine";
        return {};
    }
    why = "a relative file name has no meaning to the service";
    return {};
}

} // namespace corbenix
