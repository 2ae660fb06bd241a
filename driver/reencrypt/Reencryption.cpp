#include "driver/reencrypt/Reencryption.h"

#include "driver/io/WorkerPool.h"
#include "driver/reencrypt/FileSystemMagic.h"
#include "driver/reencrypt/JournalFile.h"
#include "driver/reencrypt/WholeTransfers.h"
#include "driver/system/Mutex.h"
#include "driver/system/ErrorText.h"
#include "driver/volume/SectorCipher.h"
#include "platform/machine/ReencryptJournal.h"
#include "platform/machine/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <array>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corbenix {

namespace {

using machine::UniqueFd;

struct Ciphers
{
    std::unique_ptr<SectorCipher> from, to;
};

std::unique_ptr<SectorCipher> cipherOf(const KeyedLayout& layout, unsigned workers, std::string& why)
{
    MountRequest request;
    request.cipher = layout.cipher;
    request.keyCount = layout.cipher == Cipher::None ? 0 : layout.keyCount;
    request.keyLength = keyLengthOf(layout.cipher);
    const std::size_t keyBytes = std::size_t{request.keyCount} * MURKWELL_KEY_SLOT_SIZE;
    if (layout.keySlots.size() < keyBytes) {
        why = "the key table is cut short";
        return nullptr;
    }
    return SectorCipher::create(request, layout.keySlots.first(keyBytes), workers, why);
}

std::string failedTo(const std::string& what, const std::string& path, int err)
{
    return "cannot " + what + " " + path + ": " + errorText(err);
}

// Where the next written range at or after `from` begins and ends, or false past the last one.
// Unwritten (allocated but never written) extents count as holes where the host says so: they
// read as zeros either way.
bool nextData(int fd, std::uint64_t from, std::uint64_t size, std::uint64_t& begin, std::uint64_t& end)
{
    if (from >= size)
        return false;
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO)
            return false;
        begin = from; // no SEEK_DATA here: everything is data
        end = size;
        return true;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    begin = static_cast<std::uint64_t>(data) / kSectorSize * kSectorSize;
    end = hole < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
    end = (end + kSectorSize - 1) / kSectorSize * kSectorSize;
    return begin < end;
}

class Work
{
public:
    Work(const std::string& path, const KeyedLayout& from, const KeyedLayout& to, const ReencryptOptions& options)
        : m_path(path)
        , m_from(from)
        , m_to(to)
        , m_options(options)
        , m_pool(options.workers != 0 ? options.workers
                                      : std::clamp(std::thread::hardware_concurrency(), 1u, 8u))
    {
    }

    ReencryptResult run();

private:
    bool open(std::string& why);
    bool check(std::vector<std::uint8_t> headCopy, bool raw, std::uint64_t newBelow, std::string& why);
    // From the thread that writes a zone too: one at a time.
    void observe(ReencryptStep step)
    {
        if (!m_options.observe)
            return;
        const MutexLock lock(m_observing);
        m_options.observe(step);
    }
    // Turns `sectors` sectors from `first` on, in `data`, from the old keys to the new.
    void rewrap(std::uint64_t first, std::uint8_t* data, std::size_t sectors);
    std::vector<std::uint8_t> head(std::uint64_t newBelow);

    std::string m_path;
    KeyedLayout m_from, m_to;
    ReencryptOptions m_options;
    WorkerPool m_pool;
    Ciphers m_ciphers;
    UniqueFd m_volume;
    std::uint64_t m_size = 0;
    ReencryptResult m_result;
    Mutex m_observing;
};

bool Work::open(std::string& why)
{
    m_ciphers.from = cipherOf(m_from, m_pool.slots(), why);
    if (m_ciphers.from)
        m_ciphers.to = cipherOf(m_to, m_pool.slots(), why);
    if (!m_ciphers.to)
        return false;
    m_volume.reset(::open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!m_volume) {
        why = failedTo("open", m_path, errno);
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(m_volume.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = m_path + " is not a regular file";
        return false;
    }
    ::fcntl(m_volume.get(), F_SETFL, ::fcntl(m_volume.get(), F_GETFL) & ~O_NONBLOCK);
    if (st.st_size == 0 || st.st_size % static_cast<off_t>(kSectorSize) != 0) {
        why = m_path + " is not a whole number of 512-byte sectors: not a volume file";
        return false;
    }
    // A service holds the file it serves under a shared lock, and another run under this one.
    if (::flock(m_volume.get(), LOCK_EX | LOCK_NB) != 0) {
        why = m_path + " is in use: it is mounted, or being re-encrypted by another run";
        return false;
    }
    m_size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void Work::rewrap(std::uint64_t first, std::uint8_t* data, std::size_t sectors)
{
    constexpr std::size_t kGrain = 256; // 128 KiB a piece
    m_pool.run(sectors, kGrain, [&](std::size_t begin, std::size_t end, unsigned worker) {
        std::uint8_t* piece = data + begin * kSectorSize;
        m_ciphers.from->decrypt(first + begin, piece, end - begin, worker);
        m_ciphers.to->encrypt(first + begin, piece, end - begin, worker);
    });
}

// The plaintext of the volume's first sectors as they are now, read under the keys each sector
// is under (below `newBelow` the new ones).
std::vector<std::uint8_t> Work::head(std::uint64_t newBelow)
{
    std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(machine::kHeadCopyBytes, m_size));
    if (!readWhole(m_volume.get(), bytes.data(), bytes.size(), 0))
        return {};
    const std::size_t sectors = bytes.size() / kSectorSize;
    for (std::size_t n = 0; n < sectors; ++n) {
        const bool isNew = n * kSectorSize < newBelow;
        (isNew ? m_ciphers.to : m_ciphers.from)->decrypt(n, bytes.data() + n * kSectorSize, 1, 0);
    }
    return bytes;
}

// That the keys given are the volume's: the old ones find a file system in its first sectors
// as they were (`headCopy`, their ciphertext: read now, or the journal's when the work goes on),
// and where the new ones are there already (below `newBelow`), the same sectors come out of them.
bool Work::check(std::vector<std::uint8_t> headCopy, bool raw, std::uint64_t newBelow, std::string& why)
{
    std::vector<std::uint8_t>& plain = headCopy;
    plain.resize(std::min<std::uint64_t>(plain.size(), m_size));
    for (std::size_t n = 0; n < plain.size() / kSectorSize; ++n)
        m_ciphers.from->decrypt(n, plain.data() + n * kSectorSize, 1, 0);
    const auto wiped = [&](bool result) {
        std::fill(plain.begin(), plain.end(), std::uint8_t{0});
        return result;
    };
    if (!raw) {
        m_result.fileSystem = fileSystemInHead(plain);
        if (m_result.fileSystem.empty()) {
            why = std::string(m_result.resumed ? "the current password(s) and cipher given do not open what was left of "
                                               : "the current password(s) and cipher given find no file system in ") +
                  m_path + ": nothing was changed (for a volume that holds no file system, add --raw)";
            return wiped(false);
        }
    }
    const std::vector<std::uint8_t> now = newBelow > 0 ? head(newBelow) : std::vector<std::uint8_t>();
    const std::size_t compared = std::min<std::uint64_t>(newBelow, now.size());
    if (compared > 0 && std::memcmp(now.data(), plain.data(), compared) != 0) {
        why = "the new password(s) or cipher given are not the ones " + m_path +
              " is part-way re-encrypted to: nothing was changed";
        return wiped(false);
    }
    return wiped(true);
}

ReencryptResult Work::run()
{
    std::string why;
    if (!open(why)) {
        m_result.error = why;
        return m_result;
    }
    JournalLayout layout;
    layout.zoneBytes = static_cast<std::uint32_t>(std::max(m_options.zoneBytes / kSectorSize, std::size_t{1}) *
                                                  kSectorSize);
    layout.volumeBytes = m_size;
    layout.fromAlgorithm = static_cast<std::uint16_t>(m_from.cipher);
    layout.fromKeys = m_from.cipher == Cipher::None ? 0 : m_from.keyCount;
    layout.toAlgorithm = static_cast<std::uint16_t>(m_to.cipher);
    layout.toKeys = m_to.cipher == Cipher::None ? 0 : m_to.keyCount;
    layout.raw = m_options.raw;

    const std::string journalPath = machine::reencryptJournalOf(m_path);
    std::unique_ptr<JournalFile> journal = JournalFile::resume(journalPath, layout, why);
    if (!journal && !why.empty()) {
        m_result.error = why;
        return m_result;
    }
    m_result.resumed = journal != nullptr;
    if (journal) {
        if (!check(journal->headCopy(), journal->raw(), journal->boundary() * kSectorSize, why)) {
            m_result.error = why;
            return m_result;
        }
        // The zone that was being rewritten goes back to how it was, then is done again.
        if (!journal->restoreZones(m_volume.get(), why)) {
            m_result.error = why;
            return m_result;
        }
    } else {
        std::vector<std::uint8_t> headCopy(machine::kHeadCopyBytes, 0);
        if (!readWhole(m_volume.get(), headCopy.data(), std::min<std::uint64_t>(headCopy.size(), m_size), 0)) {
            m_result.error = failedTo("read", m_path, errno);
            return m_result;
        }
        if (!check(headCopy, m_options.raw, 0, why)) {
            m_result.error = why;
            return m_result;
        }
        journal = JournalFile::create(journalPath, layout, headCopy, why);
        if (!journal) {
            m_result.error = why;
            return m_result;
        }
    }
    observe(ReencryptStep::JournalMade);

    const std::uint32_t zoneBytes = journal->zoneBytes(); // an earlier run's, when it goes on
    std::uint64_t at = journal->boundary() * kSectorSize;
    std::uint64_t begin = 0, end = 0;
    // Two zones are under way at a time: one is written to the volume while the next is read,
    // saved and ciphered. A zone's copy is saved only once the zone before the last is on the
    // disk, so that the journal always holds what is needed to put back every zone that is
    // not (the two it holds).
    struct Write
    {
        std::thread thread;
        std::vector<std::uint8_t> data;
        std::uint64_t end = 0;
        std::size_t bytes = 0;
        int error = 0;
    };
    std::array<Write, 2> writes;
    for (Write& w : writes)
        w.data.resize(zoneBytes);
    bool stopped = false;
    std::string failure;
    // What lies below a finished zone is done: its holes as much as its data.
    const auto finish = [&](Write& w) {
        if (!w.thread.joinable())
            return;
        w.thread.join();
        if (w.error != 0 && failure.empty())
            failure = w.error == ENOSPC ? "the host's disk is full: free some room on it, then run the same "
                                          "command again to go on (nothing is lost)"
                                        : failedTo("write", m_path, w.error);
        if (w.error == 0) {
            m_result.bytesRewritten += w.bytes;
            if (failure.empty() && !stopped && m_options.progress && !m_options.progress(w.end, m_size))
                stopped = true;
        }
    };
    const auto end_ = [&]() -> ReencryptResult {
        for (Write& w : writes)
            finish(w);
        m_result.error = !failure.empty() ? failure : "stopped; run the same command again to go on";
        return m_result;
    };
    for (std::size_t k = 0; nextData(m_volume.get(), at, m_size, begin, end); ++k) {
        Write& w = writes[k % 2];
        finish(w);
        if (!failure.empty() || stopped)
            return end_();
        m_result.bytesInHoles += begin - at;
        const std::uint64_t zoneEnd = std::min<std::uint64_t>(end, begin + zoneBytes);
        const std::size_t bytes = zoneEnd - begin;
        // The next zone comes from the disk while this one is saved, ciphered and written.
        ::posix_fadvise(m_volume.get(), static_cast<off_t>(zoneEnd), static_cast<off_t>(zoneBytes),
                        POSIX_FADV_WILLNEED);
        if (!readWhole(m_volume.get(), w.data.data(), bytes, begin)) {
            failure = failedTo("read", m_path, errno);
            return end_();
        }
        std::uint8_t digest[32];
        zoneDigest(w.data.data(), bytes, digest, &m_pool);
        // The zone is ciphered while its copy goes to the disk.
        std::uint8_t* data = w.data.data();
        if (!journal->saveZone(begin / kSectorSize, data, bytes, digest,
                               [&] { rewrap(begin / kSectorSize, data, bytes / kSectorSize); }, why)) {
            failure = why;
            return end_();
        }
        observe(ReencryptStep::ZoneSaved);
        w.end = zoneEnd;
        w.bytes = bytes;
        w.error = 0;
        w.thread = std::thread([this, &w, begin, bytes] {
            // In two halves, so that a stop can fall between them.
            const std::size_t half = bytes / kSectorSize / 2 * kSectorSize;
            bool written = writeWhole(m_volume.get(), w.data.data(), half, begin);
            if (written)
                observe(ReencryptStep::ZonePartDone);
            written = written && writeWhole(m_volume.get(), w.data.data() + half, bytes - half, begin + half) &&
                      ::fdatasync(m_volume.get()) == 0;
            if (!written)
                w.error = errno != 0 ? errno : EIO;
            else
                observe(ReencryptStep::ZoneDone);
        });
        at = zoneEnd;
    }
    for (Write& w : writes)
        finish(w);
    if (!failure.empty() || stopped)
        return end_();
    m_result.bytesInHoles += m_size - std::min(at, m_size);
    if (::fsync(m_volume.get()) != 0) {
        m_result.error = failedTo("write", m_path, errno);
        return m_result;
    }
    observe(ReencryptStep::AllDone);
    if (!journal->remove(why)) {
        m_result.error = why;
        return m_result;
    }
    if (m_options.progress)
        m_options.progress(m_size, m_size);
    m_result.finished = true;
    return m_result;
}

} // namespace

ReencryptResult reencryptVolume(const std::string& path, const KeyedLayout& from, const KeyedLayout& to,
                                const ReencryptOptions& options)
{
    Work work(path, from, to, options);
    return work.run();
}

} // namespace corbenix
