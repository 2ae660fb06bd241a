#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The journal that a volume under re-encryption has beside it (FILE.murkwell-reencrypt): which
// sectors hold their data under the new keys, and a copy of the zone being rewritten, taken
// before the zone is overwritten. It holds no key: the copy is the zone's bytes as the volume
// file held them under the old keys, which the volume itself holds too.
//
// The service refuses to mount a volume with a journal, the tools say why and how to finish,
// and the re-encryption reads it to go on where it stopped.
namespace machine {

inline constexpr const char* kReencryptJournalSuffix = ".murkwell-reencrypt";
inline constexpr std::size_t kJournalBlock = 4096;
// The volume's first sectors as they were under the old keys: enough of any file system's
// first structures for the old keys to be checked again when the work goes on after a stop,
// when those sectors are under the new keys already.
inline constexpr std::size_t kHeadCopyBytes = 128 * 1024;
inline constexpr char kJournalMagic[8] = {'M', 'W', 'R', 'E', 'E', 'N', 'C', '1'};
inline constexpr char kZoneMagic[8] = {'M', 'W', 'Z', 'O', 'N', 'E', '0', '1'};

#pragma pack(push, 1)
// Block 0 of the journal: written and synced once, before the volume is touched.
struct JournalHeader
{
    char magic[8];
    std::uint32_t version;   // 1
    std::uint32_t zoneBytes; // the most one zone holds, a whole number of sectors
    std::uint64_t volumeBytes;
    std::uint16_t fromAlgorithm; // the driver's algorithm ids, as in the mount record
    std::uint16_t fromKeys;
    std::uint16_t toAlgorithm;
    std::uint16_t toKeys;
    std::uint8_t raw;            // 1: no file system was asked for under the old keys
    std::uint8_t headDigest[32]; // SHA-256 of the head copy (kHeadCopyBytes after block 0)
    std::uint8_t digest[32];     // SHA-256 of every byte before it
};

// One of two slots, taken in turn: slot (sequence mod 2), after the header and the head copy.
// A slot whose digests do not hold was being written when the work stopped.
struct ZoneHeader
{
    char magic[8];
    std::uint64_t sequence; // 1 for the first zone; 0 is an empty slot
    std::uint64_t firstSector;
    std::uint64_t sectors;
    std::uint8_t dataDigest[32]; // of the copy that follows the slot's header block: SHA-256 over each MiB's SHA-256
    std::uint8_t digest[32];     // SHA-256 of every byte before it
};
#pragma pack(pop)

constexpr std::uint64_t zoneSlotOffset(std::uint32_t zoneBytes, unsigned slot)
{
    return kJournalBlock + kHeadCopyBytes + std::uint64_t{slot} * (kJournalBlock + zoneBytes);
}

std::string reencryptJournalOf(const std::string& volumeFile);

// The tool's name for one of the driver's algorithm ids ("AES256", "TwoFish").
std::string cipherName(std::uint16_t algorithm);

// What a journal says, as far as words for a user need it (its digests are not checked here).
struct ReencryptFacts
{
    std::uint16_t fromAlgorithm = 0, fromKeys = 0, toAlgorithm = 0, toKeys = 0;
    std::uint64_t volumeBytes = 0;
    std::uint64_t doneBytes = 0; // the start of the newest zone that was saved
};

// Nothing when the file has no journal beside it (beside the file itself, when `volumeFile`
// names it through a link). A journal that cannot be read is still one:
// its facts are then zero.
std::optional<ReencryptFacts> reencryptionOf(const std::string& volumeFile);

// The command that finishes it, for `shownFile` as the user named it.
std::string finishingCommand(const std::string& shownFile, const ReencryptFacts& facts);

// "FILE is part-way through re-encryption (37 % done): it cannot be mounted until it is
// finished with: murkwell reencrypt FILE --cipher AES256 --new-cipher AES128"
std::string reencryptionRefusal(const std::string& shownFile, const ReencryptFacts& facts);

} // namespace machine
