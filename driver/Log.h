#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace corbenix {

// What the service did and refused, and why: to stderr in the foreground, else to the log
// file in the machine folder. Keys and passwords never reach it.
class Log
{
public:
    explicit Log(std::FILE* out);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    static Log& toStderr();

    void line(const std::string& text);

private:
    std::FILE* m_out;
    std::mutex m_mutex;
};

} // namespace corbenix
