#pragma once

#include "driver/system/Mutex.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace machine {
class MachineFolder;
}

namespace corbenix {

// What the service did and refused, and why: to stderr in the foreground, else to the log
// file in the machine folder, which is kept below kMaxSize by moving it aside to
// corbenix.log.1 (one old file is kept). Keys and passwords never reach it; control
// characters in what it is given are escaped, so a name cannot forge a line.
class Log
{
public:
    static constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 20;

    explicit Log(std::FILE* out);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    static Log& toStderr();
    // The machine folder's log, opened without following a link and refused unless it is a
    // file of this user's with no other name. Null with the reason.
    static std::unique_ptr<Log> toFile(const machine::MachineFolder& folder, std::string& why);
    // The process's stderr goes to the log file from now on (also after it is moved aside),
    // so that what a library prints is kept.
    void captureStderr() EXCLUDES(m_mutex);

    void line(const std::string& text) EXCLUDES(m_mutex);

private:
    void rotate() REQUIRES(m_mutex);

    Mutex m_mutex;
    std::FILE* m_out GUARDED_BY(m_mutex);
    int m_folder = -1; // the machine folder, for rotation; -1 when not a file of ours
    bool m_stderr GUARDED_BY(m_mutex) = false;
    std::uint64_t m_size GUARDED_BY(m_mutex) = 0;
};

// `text` with every control character written as \xNN.
std::string escapedForLog(const std::string& text);

} // namespace corbenix
