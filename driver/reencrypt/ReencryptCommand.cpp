/*
 * Runs one re-encryption for the tool that started it: reads the arguments, takes two key records
 * from standard input, checks them, hands their layouts to reencryptVolume and puts the outcome
 * into words and an exit code. The layouts only point into the locked record buffer, which must
 * therefore outlive that call. Bad arguments return before any input is read, and the volume is
 * not opened until both records pass.
 */
#include "driver/reencrypt/ReencryptCommand.h"

#include "driver/reencrypt/Reencryption.h"
#include "driver/volume/LockedBuffer.h"
#include "platform/DriverInterface.h"
#include "platform/machine/ReencryptJournal.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/prctl.h>
#include <unistd.h>

namespace corbenix {

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

using Clock = std::chrono::steady_clock;

// Exactly `size` bytes of standard input, or false.
bool readInput(std::uint8_t* into, std::size_t size)
{
    // A pipe may hand over the records in several reads, so this loops; an end of input before
    // `size` bytes counts as failure.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(STDIN_FILENO, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The layout a record asks for; false for one the volumes cannot have.
bool layoutOf(const TDriverVolumeRecord& record, KeyedLayout& layout)
{
    // Checked before the cast, so that a number past the last accepted cipher never becomes a
    // Cipher.
    if (record.AlgorithmId > static_cast<std::uint16_t>(Cipher::AES192))
        return false;
    layout.cipher = static_cast<Cipher>(record.AlgorithmId);
    layout.keyCount = record.KeyCount;
    // Without a cipher there must be no keys, and KeyLength is not looked at.
    if (layout.cipher == Cipher::None)
        return record.KeyCount == 0;
    return record.KeyLength == keyLengthOf(layout.cipher) && (record.KeyCount == 1 || record.KeyCount == 64);
}

std::string described(const KeyedLayout& layout)
{
    return machine::cipherName(static_cast<std::uint16_t>(layout.cipher)) +
           (layout.cipher == Cipher::None ? std::string()
                                          : layout.keyCount == 64 ? " (64 passwords)" : " (one password)");
}

std::string mib(std::uint64_t bytes)
{
    return std::to_string((bytes + (1u << 19)) >> 20) + " MiB";
}

} // namespace

int runReencryptCommand(const std::vector<std::string>& args)
{
    // A stop of the tool that asked (Ctrl-C, a kill) stops this too, as a crash would: the
    // journal is there to go on from.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after the call above; one already gone shows
    // as parent 1.
    if (::getppid() == 1)
        return kFailed;
    std::string file;
    bool raw = false, quiet = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--raw")
            raw = true;
        else if (args[i] == "--quiet")
            quiet = true;
        else if (file.empty() && !args[i].empty() && args[i][0] != '-')
            file = args[i];
        else
            file.clear(), i = args.size();
    }
    // Empty also after an unknown option or a second name, which clear it and end the loop.
    if (file.empty()) {
        std::fprintf(stderr, "usage: corbenix reencrypt FILE [--raw] [--quiet], with the key records on standard "
                             "input (murkwell reencrypt runs it)\n");
        return kUsage;
    }
    // The file itself, not a link to it: its journal goes beside it, where a mount through
    // any name of it looks.
    std::error_code ec;
    // Work::open refuses a link at the end of the path (O_NOFOLLOW), so it is resolved here. If
    // that fails the name stays as given, and the later open has to report it.
    if (const std::filesystem::path real = std::filesystem::canonical(file, ec); !ec)
        file = real.string();
    LockedBuffer records(2 * sizeof(TDriverVolumeRecord));
    if (!readInput(records.data(), records.size())) {
        std::fprintf(stderr, "murkwell: the passwords did not reach the re-encryption\n");
        return kFailed;
    }
    const auto* from = reinterpret_cast<const TDriverVolumeRecord*>(records.data());
    const auto* to = from + 1;
    KeyedLayout old, now;
    if (!layoutOf(*from, old) || !layoutOf(*to, now)) {
        std::fprintf(stderr, "murkwell: a cipher or key count that volumes cannot have\n");
        return kFailed;
    }
    // The whole key table is passed; cipherOf takes just the slots that keyCount asks for.
    old.keySlots = {&from->Keys[0][0], sizeof from->Keys};
    now.keySlots = {&to->Keys[0][0], sizeof to->Keys};

    const bool showProgress = !quiet && ::isatty(STDERR_FILENO) != 0;
    const auto start = Clock::now();
    auto lastShown = start;
    std::uint64_t startedAt = 0;
    bool first = true;
    ReencryptOptions options;
    options.raw = raw;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (first) {
            startedAt = done; // where an earlier run stopped
            first = false;
        }
        const auto now = Clock::now();
        // At most four updates a second, though a report that reaches the total skips the wait.
        if (!showProgress || (now - lastShown < std::chrono::milliseconds(250) && done < total))
            return true;
        lastShown = now;
        const double seconds = std::chrono::duration<double>(now - start).count();
        // Counts bytes from the first report on: 400 MB then and 1000 MB at 3 s give 200 MB/s, so
        // 5 s are left of 2000 MB.
        const double speed = seconds > 0 ? static_cast<double>(done - startedAt) / seconds : 0;
        const double left = speed > 0 ? static_cast<double>(total - done) / speed : 0;
        std::fprintf(stderr, "\rRe-encrypting: %3u %% (%s of %s), %.0f MB/s, %.0f s left   ",
                     static_cast<unsigned>(total > 0 ? done * 100 / total : 100), mib(done).c_str(), mib(total).c_str(),
                     speed / 1e6, left);
        // True lets the work go on; this command never asks it to stop.
        return true;
    };
    const ReencryptResult result = reencryptVolume(file, old, now, options);
    // Moves off the line that \r kept rewriting.
    if (showProgress && !first)
        std::fprintf(stderr, "\n");
    if (!result.finished) {
        std::fprintf(stderr, "murkwell: %s\n", result.error.c_str());
        return kFailed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "%s: re-encrypted%s from %s to %s: %s rewritten in %.1f s%s; it mounts with the new "
                         "password%s now\n",
                 file.c_str(), result.resumed ? " (gone on from where it stopped)" : "", described(old).c_str(),
                 described(now).c_str(), mib(result.bytesRewritten).c_str(), seconds,
                 result.bytesInHoles > 0 ? (", " + mib(result.bytesInHoles) + " never written left as holes").c_str()
                                         : "",
                 now.keyCount == 64 ? "s" : "");
    return kDone;
}

} // namespace corbenix
