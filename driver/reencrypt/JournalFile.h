#pragma once

#include "platform/machine/ReencryptJournal.h"
#include "platform/machine/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corbenix {

struct JournalLayout
{
    std::uint32_t zoneBytes = 0;
    std::uint64_t volumeBytes = 0;
    std::uint16_t fromAlgorithm = 0, fromKeys = 0, toAlgorithm = 0, toKeys = 0;
    bool raw = false;
};

// The journal of one re-encryption, on the disk (platform/machine/ReencryptJournal.h): made
// once, then a zone's copy saved before the zone is touched. Every write is on the disk before
// the call returns.
class JournalFile
{
public:
    JournalFile() = default;

    // The journal of an earlier run, when there is one of the same re-encryption. Null with
    // `why` empty when there is none (a journal whose header was cut short by a stop is none:
    // nothing was changed after it); null with `why` when the one there cannot be gone on with.
    static std::unique_ptr<JournalFile> resume(const std::string& path, const JournalLayout& wanted, std::string& why);
    // A new journal, holding `headCopy` (the volume's first kHeadCopyBytes, as they are).
    static std::unique_ptr<JournalFile> create(const std::string& path, const JournalLayout& layout,
                                               std::span<const std::uint8_t> headCopy, std::string& why);

    // Sectors below this one are under the new keys; from here on under the old ones, but for
    // the saved zone, which may be either (restoreZone makes it the old again).
    std::uint64_t boundary() const noexcept { return m_boundary; }
    bool raw() const noexcept { return m_layout.raw; }
    std::uint32_t zoneBytes() const noexcept { return m_layout.zoneBytes; }
    std::vector<std::uint8_t> headCopy() const { return m_head; }

    bool restoreZone(int volume, std::string& why);
    bool saveZone(std::uint64_t firstSector, const std::uint8_t* data, std::size_t bytes, std::string& why);
    bool remove(std::string& why);

private:
    bool readSlot(unsigned slot, machine::ZoneHeader& header, std::vector<std::uint8_t>& data) const;

    std::string m_path;
    machine::UniqueFd m_fd;
    JournalLayout m_layout;
    std::vector<std::uint8_t> m_head;
    std::uint64_t m_sequence = 0; // of the newest zone saved
    std::uint64_t m_boundary = 0;
    machine::ZoneHeader m_saved{}; // the newest zone saved, when m_sequence is not 0
    std::vector<std::uint8_t> m_savedData;
};

} // namespace corbenix
