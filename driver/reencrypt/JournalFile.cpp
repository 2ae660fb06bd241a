/*
 * Keeps a re-encryption recoverable: before a zone of the volume is overwritten, its old bytes are
 * put in a journal file. That file holds a header, a copy of the volume's first sectors and two
 * zone slots used in turn, each part vouched for by a SHA-256 digest. A run calls resume first,
 * and create only if that gives null with an empty `why`; after resume, restoreZones must come
 * before the first saveZone, which overwrites a slot. remove ends the work once the volume itself
 * is synced. Failures come back as null or false with the text in `why`.
 */
#include "driver/reencrypt/JournalFile.h"

#include "driver/io/PiecePool.h"
#include "driver/reencrypt/WholeTransfers.h"
#include "driver/system/ErrorText.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

namespace {

using machine::JournalHeader;
using machine::kJournalBlock;
using machine::ZoneHeader;

void sha256(const void* data, std::size_t size, std::uint8_t out[32])
{
    unsigned length = 0;
    EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr);
}

// The digest covers the bytes ahead of the `digest` field only, so a field added after it would go
// unchecked.
template<class Header>
bool digestHolds(const Header& h)
{
    std::uint8_t d[32];
    sha256(&h, offsetof(Header, digest), d);
    return std::memcmp(d, h.digest, sizeof d) == 0;
}

// Comes last, once the other fields are set: a later change makes digestHolds fail.
template<class Header>
void seal(Header& h)
{
    sha256(&h, offsetof(Header, digest), h.digest);
}

// A new or removed name is on the disk only once its folder is.
bool syncFolderOf(const std::string& path)
{
    // A bare file name has an empty parent, which stands for the current folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::string writeFailure(const std::string& path, int err)
{
    return err == ENOSPC ? "the host's disk is full, so the journal " + path +
                               " cannot be written: free some room on it, then run the same command again (nothing "
                               "is lost)"
                         : "cannot write the journal " + path + ": " + errorText(err);
}

} // namespace

void zoneDigest(const std::uint8_t* data, std::size_t bytes, std::uint8_t out[32], PiecePool* pool)
{
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Rounded up: 2.5 MiB makes 3 pieces, the last of 0.5 MiB, and 96 bytes of digests. Each piece
    // writes its own 32 bytes, so the order in which workers finish does not change the result.
    const std::size_t pieces = (bytes + kPiece - 1) / kPiece;
    std::vector<std::uint8_t> digests(pieces * 32);
    const auto body = [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i)
            sha256(data + i * kPiece, std::min(kPiece, bytes - i * kPiece), digests.data() + i * 32);
    };
    if (pool != nullptr)
        pool->run(pieces, 1, body);
    else
        body(0, pieces, 0);
    sha256(digests.data(), digests.size(), out);
}

std::unique_ptr<JournalFile> JournalFile::resume(const std::string& path, const JournalLayout& wanted, std::string& why)
{
    why.clear();
    auto journal = std::make_unique<JournalFile>();
    journal->m_path = path;
    journal->m_fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!journal->m_fd) {
        if (errno == ENOENT)
            return nullptr;
        why = "cannot open the journal " + path + ": " + errorText(errno);
        return nullptr;
    }
    // Locked before anything is read, so that two runs cannot both restore and save zones; LOCK_NB
    // fails at once instead of waiting.
    if (::flock(journal->m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        why = path + " is held by another re-encryption of the same volume";
        return nullptr;
    }
    JournalHeader header{};
    if (!readWhole(journal->m_fd.get(), &header, sizeof header, 0) ||
        std::memcmp(header.magic, machine::kJournalMagic, sizeof header.magic) != 0 || !digestHolds(header)) {
        // Its header is written and on the disk before anything of the volume changes: one cut
        // short means the volume is as it was.
        if (::unlink(path.c_str()) != 0 || !syncFolderOf(path)) {
            why = "cannot remove the unfinished journal " + path + ": " + errorText(errno);
            return nullptr;
        }
        return nullptr;
    }
    const machine::ReencryptFacts facts{header.fromAlgorithm, header.fromKeys, header.toAlgorithm, header.toKeys,
                                        header.volumeBytes, 0};
    // zoneBytes places the slots and bounds what readSlot allocates, so it must be whole sectors
    // and at most 256 MiB.
    if (header.version != 1 || header.zoneBytes == 0 || header.zoneBytes % 512 != 0 ||
        header.zoneBytes > (std::uint32_t{256} << 20)) {
        why = "the journal " + path + " is of a version this program does not know";
        return nullptr;
    }
    if (header.volumeBytes != wanted.volumeBytes) {
        why = "the volume's size changed since its re-encryption began (the journal " + path + " says " +
              std::to_string(header.volumeBytes) + " bytes): it cannot be gone on with";
        return nullptr;
    }
    if (header.fromAlgorithm != wanted.fromAlgorithm || header.fromKeys != wanted.fromKeys ||
        header.toAlgorithm != wanted.toAlgorithm || header.toKeys != wanted.toKeys) {
        why = "the volume is part-way through another re-encryption; to finish it, run: " +
              machine::finishingCommand(path.substr(0, path.size() - std::strlen(machine::kReencryptJournalSuffix)), facts);
        return nullptr;
    }
    // The journal's own zone size and raw flag stand, even where `wanted` differs: its slots were
    // laid out with that zone size. readSlot below needs this layout set.
    journal->m_layout = {header.zoneBytes, header.volumeBytes, header.fromAlgorithm, header.fromKeys,
                         header.toAlgorithm, header.toKeys, header.raw != 0};
    journal->m_head.resize(machine::kHeadCopyBytes);
    std::uint8_t headDigest[32];
    if (!readWhole(journal->m_fd.get(), journal->m_head.data(), journal->m_head.size(), kJournalBlock) ||
        (sha256(journal->m_head.data(), journal->m_head.size(), headDigest),
         std::memcmp(headDigest, header.headDigest, sizeof headDigest) != 0)) {
        why = "the journal " + path + " is damaged (its copy of the volume's first sectors does not hold)";
        return nullptr;
    }
    // The zone of each slot that holds may be old, new or part of each: the newest zone was
    // being written, and the one before it may have been too (see saveZone). Both go back.
    for (unsigned slot = 0; slot < 2; ++slot) {
        SavedZone saved;
        if (journal->readSlot(slot, saved.header, saved.data))
            journal->m_saved.push_back(std::move(saved));
    }
    // Slots alternate, so slot order is not age: slot 0 may hold sequence 8 while slot 1 holds 7.
    std::sort(journal->m_saved.begin(), journal->m_saved.end(),
              [](const SavedZone& a, const SavedZone& b) { return a.header.sequence < b.header.sequence; });
    if (journal->m_saved.size() == 2 && journal->m_saved[0].header.sequence + 1 != journal->m_saved[1].header.sequence)
        journal->m_saved.erase(journal->m_saved.begin()); // an older one's slot that was not written again
    if (!journal->m_saved.empty()) {
        journal->m_sequence = journal->m_saved.back().header.sequence;
        journal->m_boundary = journal->m_saved.front().header.firstSector;
    }
    return journal;
}

// False for an empty, torn or damaged slot alike; resume then goes on without it. The header is
// checked before its fields are used, so `sectors` is held to the zone size before it sizes the
// buffer.
bool JournalFile::readSlot(unsigned slot, ZoneHeader& header, std::vector<std::uint8_t>& data) const
{
    const std::uint64_t at = machine::zoneSlotOffset(m_layout.zoneBytes, slot);
    if (!readWhole(m_fd.get(), &header, sizeof header, at) ||
        std::memcmp(header.magic, machine::kZoneMagic, sizeof header.magic) != 0 || header.sequence == 0 ||
        !digestHolds(header) || header.sectors == 0 || header.sectors * 512 > m_layout.zoneBytes ||
        (header.firstSector + header.sectors) * 512 > m_layout.volumeBytes)
        return false;
    data.resize(header.sectors * 512);
    std::uint8_t d[32];
    if (!readWhole(m_fd.get(), data.data(), data.size(), at + kJournalBlock))
        return false;
    zoneDigest(data.data(), data.size(), d, nullptr);
    return std::memcmp(d, header.dataDigest, sizeof d) == 0;
}

std::unique_ptr<JournalFile> JournalFile::create(const std::string& path, const JournalLayout& layout,
                                                 std::span<const std::uint8_t> headCopy, std::string& why)
{
    auto journal = std::make_unique<JournalFile>();
    journal->m_path = path;
    journal->m_layout = layout;
    journal->m_head.assign(headCopy.begin(), headCopy.end());
    journal->m_head.resize(machine::kHeadCopyBytes, 0);
    // Made whole under another name, then put in place: a journal that is there is always one
    // that can be read, and one left half made by a stop is only a file to clear.
    const std::string part = path + ".part";
    ::unlink(part.c_str());
    // O_EXCL makes sure the file is new, and 0600 keeps it to its owner. The lock taken below
    // belongs to the open file, not to its name, so it holds across the rename.
    journal->m_fd.reset(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!journal->m_fd) {
        why = "cannot make the journal " + part + ": " + errorText(errno);
        return nullptr;
    }
    ::flock(journal->m_fd.get(), LOCK_EX | LOCK_NB);
    JournalHeader header{};
    std::memcpy(header.magic, machine::kJournalMagic, sizeof header.magic);
    header.version = 1;
    header.zoneBytes = layout.zoneBytes;
    header.volumeBytes = layout.volumeBytes;
    header.fromAlgorithm = layout.fromAlgorithm;
    header.fromKeys = layout.fromKeys;
    header.toAlgorithm = layout.toAlgorithm;
    header.toKeys = layout.toKeys;
    header.raw = layout.raw ? 1 : 0;
    sha256(journal->m_head.data(), journal->m_head.size(), header.headDigest);
    seal(header);
    // The copy first, the header that vouches for it last, so that a header that holds
    // always has its copy behind it. The slots are written with zeros (empty) now: a zone's
    // copy then overwrites blocks the file holds, and its sync waits for no allocation.
    const std::vector<std::uint8_t> zeros(kJournalBlock + layout.zoneBytes, 0);
    const bool written = writeWhole(journal->m_fd.get(), journal->m_head.data(), journal->m_head.size(), kJournalBlock) &&
                         writeWhole(journal->m_fd.get(), zeros.data(), zeros.size(), machine::zoneSlotOffset(layout.zoneBytes, 0)) &&
                         writeWhole(journal->m_fd.get(), zeros.data(), zeros.size(), machine::zoneSlotOffset(layout.zoneBytes, 1)) &&
                         ::fdatasync(journal->m_fd.get()) == 0 &&
                         writeWhole(journal->m_fd.get(), &header, sizeof header, 0) &&
                         ::fdatasync(journal->m_fd.get()) == 0 && ::rename(part.c_str(), path.c_str()) == 0 &&
                         syncFolderOf(path);
    if (!written) {
        // The message is made before the unlink, which may change errno.
        why = writeFailure(path, errno);
        ::unlink(part.c_str());
        return nullptr;
    }
    return journal;
}

// Puts back the old bytes of the zones resume found; with none it does nothing. The volume is
// synced before m_saved is cleared, as the next saveZone may overwrite a slot these bytes came
// from.
bool JournalFile::restoreZones(int volume, std::string& why)
{
    for (const SavedZone& saved : m_saved)
        if (!writeWhole(volume, saved.data.data(), saved.data.size(), saved.header.firstSector * 512)) {
            why = errno == ENOSPC ? writeFailure(m_path, ENOSPC) : "cannot write the volume: " + errorText(errno);
            return false;
        }
    if (!m_saved.empty() && ::fdatasync(volume) != 0) {
        why = "cannot write the volume: " + errorText(errno);
        return false;
    }
    m_saved.clear();
    return true;
}

// Writes data and header, then syncs while `whileSyncing` works on a thread of its own. `bytes`
// must be whole sectors and fit in zoneBytes, or the copy would run past its slot. After false the
// caller's buffer may already be changed, so it cannot be saved again as the old bytes.
bool JournalFile::saveZone(std::uint64_t firstSector, const std::uint8_t* data, std::size_t bytes,
                           const std::uint8_t digest[32], const std::function<void()>& whileSyncing,
                           std::string& why)
{
    ZoneHeader zone{};
    std::memcpy(zone.magic, machine::kZoneMagic, sizeof zone.magic);
    zone.sequence = m_sequence + 1;
    zone.firstSector = firstSector;
    zone.sectors = bytes / 512;
    std::memcpy(zone.dataDigest, digest, sizeof zone.dataDigest);
    seal(zone);
    std::uint8_t block[kJournalBlock] = {};
    std::memcpy(block, &zone, sizeof zone);
    // Sequence 7 goes to slot 1, 8 to slot 0, and 9 to slot 1 over 7, so the newest copy is not
    // the one overwritten.
    const std::uint64_t at = machine::zoneSlotOffset(m_layout.zoneBytes, static_cast<unsigned>(zone.sequence % 2));
    // One sync covers both writes, so a stop may leave either of them alone on the disk; the
    // digests let readSlot turn such a slot down.
    if (!writeWhole(m_fd.get(), data, bytes, at + kJournalBlock) || !writeWhole(m_fd.get(), block, sizeof block, at)) {
        why = writeFailure(m_path, errno);
        return false;
    }
    std::thread other;
    // Started only after both writes have taken the data, since the callback may change that
    // buffer.
    if (whileSyncing)
        other = std::thread(whileSyncing);
    const bool synced = ::fdatasync(m_fd.get()) == 0;
    // Kept now, since joining the thread may change errno.
    const int err = errno;
    // Joined on a failed sync too: the callback may still be using the caller's buffer, and
    // destroying a joinable thread ends the program.
    if (other.joinable())
        other.join();
    if (!synced) {
        why = writeFailure(m_path, err);
        return false;
    }
    // Advanced only after the sync, so a save that failed does not use up its number, and another
    // goes to the same slot.
    m_sequence = zone.sequence;
    return true;
}

// Call only once the rewritten volume is synced: after this nothing is left to restore from. On
// failure the file stays open.
bool JournalFile::remove(std::string& why)
{
    if (::unlink(m_path.c_str()) != 0 || !syncFolderOf(m_path)) {
        why = "the volume is re-encrypted, but its journal " + m_path + " cannot be removed: " + errorText(errno) +
              "; remove it by hand";
        return false;
    }
    m_fd.reset();
    return true;
}

} // namespace corbenix
