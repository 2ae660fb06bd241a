/*
 * Writes time-stamped lines to standard error or to a log file in the machine's folder, and moves
 * that file aside once it has grown to its limit. line does the whole path under m_mutex: escape,
 * write, flush, count, and rotate when due. rotate takes no lock itself, so it must be called with
 * m_mutex held. The stream, the size and the captured-stderr flag are the state the lock covers.
 */
#include "driver/system/Log.h"

#include "driver/system/ErrorText.h"

#include "platform/machine/MachineFolder.h"
#include "platform/machine/MachinePaths.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

namespace {

constexpr const char* kOldLogName = "corbenix.log.1";

// Opens the log for appending; null (errno set) for a link, or for anything that is not a
// regular file of this user's with exactly one name (a hard link planted while the folder
// was open to others would otherwise have us append to another file).
std::FILE* openLog(int folder, std::uint64_t& size)
{
    // A FIFO under this name would hold up a plain write-only open until a reader came; O_NONBLOCK
    // makes it fail at once.
    const int fd = ::openat(folder, machine::kLogName,
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        // The checks may leave errno unset, and toFile builds its message from it.
        errno = EPERM;
        return nullptr;
    }
    ::fchmod(fd, 0600);
    size = static_cast<std::uint64_t>(st.st_size);
    std::FILE* out = ::fdopen(fd, "a");
    if (out == nullptr)
        ::close(fd);
    return out;
}

} // namespace

// Keeps a logged text on one line: a newline in it becomes \x0a. Bytes from 0x80 up pass
// unchanged, so UTF-8 stays readable.
std::string escapedForLog(const std::string& text)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

Log::Log(std::FILE* out)
    : m_out(out)
{
}

Log::~Log()
{
    if (m_out != nullptr && m_out != stderr)
        std::fclose(m_out);
    if (m_folder >= 0)
        ::close(m_folder);
}

Log& Log::toStderr()
{
    static Log log(stderr);
    return log;
}

std::unique_ptr<Log> Log::toFile(const machine::MachineFolder& folder, std::string& why)
{
    std::uint64_t size = 0;
    std::FILE* out = openLog(folder.fd(), size);
    if (out == nullptr) {
        why = "cannot open the log " + (folder.path() / machine::kLogName).string() + ": " +
              errorText(errno);
        return nullptr;
    }
    auto log = std::make_unique<Log>(out);
    // A descriptor of the log's own, so rotation still works after the caller's folder is closed;
    // 3 keeps it off the standard streams.
    log->m_folder = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 3);
    {
        MutexLock lock(log->m_mutex); // nobody else has it yet; the size is the lock's all the same
        log->m_size = size;
    }
    return log;
}

void Log::captureStderr()
{
    MutexLock lock(m_mutex);
    m_stderr = true;
    if (m_out != nullptr)
        ::dup2(::fileno(m_out), 2);
}

void Log::rotate()
{
    std::fclose(m_out);
    m_out = nullptr;
    ::renameat(m_folder, machine::kLogName, m_folder, kOldLogName);
    // If the rename failed, this reopens the same full file and the next line tries again; if the
    // open fails, m_out stays null and later lines are dropped.
    m_out = openLog(m_folder, m_size);
    // Until this, descriptor 2 still points at the renamed file.
    if (m_out != nullptr && m_stderr)
        ::dup2(::fileno(m_out), 2);
}

void Log::line(const std::string& text)
{
    MutexLock lock(m_mutex);
    if (m_out == nullptr)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string escaped = escapedForLog(text);
    const int n = std::fprintf(m_out, "%s corbenix: %s\n", stamp, escaped.c_str());
    std::fflush(m_out);
    if (n > 0)
        m_size += static_cast<std::uint64_t>(n);
    if (m_folder >= 0 && m_size >= kMaxSize)
        rotate();
}

} // namespace corbenix
