/*
 * Reads the journal beside a volume file and turns it into messages for the user. reencryptionOf
 * finds the journal and gathers its facts, finishingCommand makes a command line of them, and
 * reencryptionRefusal wraps that command in the reason for refusing a mount. Nothing here writes
 * to the journal or the volume.
 */
#include "platform/machine/ReencryptJournal.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {

namespace {

bool readAt(int fd, void* into, std::size_t size, off_t offset)
{
    // A short read counts as failure, so a cut journal never yields a half-filled header.
    return ::pread(fd, into, size, offset) == static_cast<ssize_t>(size);
}

} // namespace

std::string cipherName(std::uint16_t algorithm)
{
    static constexpr const char* names[] = {"None", "TwoFish", "AES256", "AES128", "AES192"};
    // The id is the index: 2 gives "AES256", while 7 is past the end and gives "algorithm 7".
    return algorithm < std::size(names) ? names[algorithm] : "algorithm " + std::to_string(algorithm);
}

std::string reencryptJournalOf(const std::string& volumeFile)
{
    return volumeFile + kReencryptJournalSuffix;
}

std::optional<ReencryptFacts> reencryptionOf(const std::string& volumeFile)
{
    // The journal is beside the file itself, which the name given may reach through a link.
    std::string journal = reencryptJournalOf(volumeFile);
    struct stat st
    {
    };
    // lstat does not follow a link, so whatever bears the journal's name counts as a journal, even
    // a dangling link.
    if (::lstat(journal.c_str(), &st) != 0) {
        std::error_code ec;
        const std::string real = std::filesystem::canonical(volumeFile, ec).string();
        // The assignment inside the condition matters: the open below must use the name beside the
        // real file.
        if (ec || real == volumeFile || ::lstat((journal = reencryptJournalOf(real)).c_str(), &st) != 0)
            return std::nullopt;
    }
    ReencryptFacts facts;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return facts;
    JournalHeader header{};
    if (readAt(fd, &header, sizeof header, 0) && std::memcmp(header.magic, kJournalMagic, sizeof kJournalMagic) == 0) {
        facts.fromAlgorithm = header.fromAlgorithm;
        facts.fromKeys = header.fromKeys;
        facts.toAlgorithm = header.toAlgorithm;
        facts.toKeys = header.toKeys;
        facts.volumeBytes = header.volumeBytes;
        for (unsigned slot = 0; slot < 2; ++slot) {
            ZoneHeader zone{};
            if (readAt(fd, &zone, sizeof zone, static_cast<off_t>(zoneSlotOffset(header.zoneBytes, slot))) &&
                std::memcmp(zone.magic, kZoneMagic, sizeof kZoneMagic) == 0 && zone.sequence != 0)
                facts.doneBytes = std::max(facts.doneBytes, zone.firstSector * 512);
        }
    }
    ::close(fd);
    return facts;
}

std::string finishingCommand(const std::string& shownFile, const ReencryptFacts& facts)
{
    std::string command = "murkwell reencrypt " + shownFile;
    if (facts.fromKeys == 0 && facts.toKeys == 0)
        return command; // an unreadable journal: the user knows what was asked
    command += " --cipher " + cipherName(facts.fromAlgorithm);
    if (facts.fromKeys == 64)
        command += " --multiple-key";
    command += " --new-cipher " + cipherName(facts.toAlgorithm);
    // The new key form is named only where it differs from the old one.
    if (facts.toKeys != facts.fromKeys)
        command += facts.toKeys == 64 ? " --new-multiple-key" : " --new-single-key";
    return command;
}

std::string reencryptionRefusal(const std::string& shownFile, const ReencryptFacts& facts)
{
    std::string done;
    // A volume size of zero, as from an unreadable journal, leaves the percentage out and avoids
    // dividing by zero.
    if (facts.volumeBytes > 0)
        done = " (" + std::to_string(facts.doneBytes * 100 / facts.volumeBytes) + " % done)";
    return shownFile + " is part-way through re-encryption" + done +
           ": it cannot be mounted until that is finished, with: " + finishingCommand(shownFile, facts);
}

} // namespace machine
