#pragma once

#include "driver/volume/MountRequest.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace corbenix {

// A volume's layout with its key table (KeyCount slots of 32 bytes, as in the mount record).
struct KeyedLayout
{
    Cipher cipher = Cipher::AES256;
    std::uint16_t keyCount = 1;
    std::span<const std::uint8_t> keySlots;
};

// The moments of the work, in order, that a test may stop it at.
enum class ReencryptStep
{
    JournalMade,  // the journal is on the disk; nothing of the volume is changed yet
    ZoneSaved,    // a zone's copy is in the journal, the zone not yet touched
    ZonePartDone, // part of a zone is rewritten
    ZoneDone,     // a zone is rewritten and on the disk
    AllDone,      // every zone is rewritten and on the disk; the journal is still there
};

struct ReencryptOptions
{
    bool raw = false; // go on without a file system found under the old keys
    std::size_t zoneBytes = std::size_t{8} << 20;
    unsigned workers = 0; // 0: as many as the processors, up to 8
    // After each zone: bytes done and in all (holes count as done). False stops the work at
    // once; it is resumed as after a crash.
    std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
    std::function<void(ReencryptStep)> observe; // for tests
};

struct ReencryptResult
{
    bool finished = false;
    bool resumed = false;          // it went on from an earlier run's journal
    std::string error;             // why not, in words for the user; empty when finished
    std::uint64_t bytesRewritten = 0; // by this run
    std::uint64_t bytesInHoles = 0;   // never written, so left as holes
    std::string fileSystem;        // found under the old keys; empty for --raw
};

// Rewrites every written sector of the volume file at `path` from `from`'s keys to `to`'s, in
// place, with a journal beside it (see platform/machine/ReencryptJournal.h), so that a stop
// at any moment loses nothing and a second run with the same keys goes on where it stopped.
// Refused, with nothing written, when another run holds the volume, when the old keys find no
// file system (unless `raw`), or when the journal there is of another re-encryption.
ReencryptResult reencryptVolume(const std::string& path, const KeyedLayout& from, const KeyedLayout& to,
                                const ReencryptOptions& options);

} // namespace corbenix
