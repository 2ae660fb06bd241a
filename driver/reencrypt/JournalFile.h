#pragma once

#include "platform/machine/ReencryptJournal.h"
#include "platform/machine/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corbenix {

class PiecePool;

// The digest of a zone's copy: SHA-256 over the SHA-256 of each MiB of it, so that the pieces
// are hashed on several cores at once (on `pool`'s workers; on the caller's thread without
// one), the same digest either way.
void zoneDigest(const std::uint8_t* data, std::size_t bytes, std::uint8_t out[32], PiecePool* pool);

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

    // Where an earlier run's work goes on from: sectors below it are under the new keys, from
    // here on under the old ones, but for the zones saved last, which may be either or part
    // of each (restoreZones makes them the old again).
    std::uint64_t boundary() const noexcept { return m_boundary; }
    bool raw() const noexcept { return m_layout.raw; }
    std::uint32_t zoneBytes() const noexcept { return m_layout.zoneBytes; }
    std::vector<std::uint8_t> headCopy() const { return m_head; }

    bool restoreZones(int volume, std::string& why);
    // The zone's copy, in the slot of the zone before the last one saved: that zone must be
    // on the disk, rewritten, before this is called; the last one may still be on its way.
    // `digest` is zoneDigest's of the copy. The copy is on the disk once `synced` ran, which
    // it does while the data's own buffer may already be changed (the data is taken first).
    bool saveZone(std::uint64_t firstSector, const std::uint8_t* data, std::size_t bytes, const std::uint8_t digest[32],
                  const std::function<void()>& whileSyncing, std::string& why);
    bool remove(std::string& why);

private:
    bool readSlot(unsigned slot, machine::ZoneHeader& header, std::vector<std::uint8_t>& data) const;

    std::string m_path;
    machine::UniqueFd m_fd;
    JournalLayout m_layout;
    std::vector<std::uint8_t> m_head;
    std::uint64_t m_sequence = 0; // of the newest zone saved
    std::uint64_t m_boundary = 0;
    struct SavedZone
    {
        machine::ZoneHeader header{};
        std::vector<std::uint8_t> data;
    };
    std::vector<SavedZone> m_saved; // what an earlier run saved, oldest first, until restored
};

} // namespace corbenix
