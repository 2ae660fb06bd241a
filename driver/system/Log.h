#pragma once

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
    void captureStderr();

    void line(const std::string& text);

private:
    void rotate();

    std::FILE* m_out;
    int m_folder = -1; // the machine folder, for rotation; -1 when not a file of ours
    bool m_stderr = false;
    std::uint64_t m_size = 0;
    std::mutex m_mutex;
};

// `text` with every control character written as \xNN.
std::string escapedForLog(const std::string& text);

} // namespace corbenix
