/*
 * Writes time-stamped lines to one stream, each under a lock and flushed at once; a null stream
 * drops them.
 */
#include "driver/Log.h"

#include <ctime>

namespace corbenix {

Log::Log(std::FILE* out)
    : m_out(out)
{
}

Log::~Log()
{
    // stderr belongs to the whole process and stays open; another stream is closed here.
    if (m_out != nullptr && m_out != stderr)
        std::fclose(m_out);
}

Log& Log::toStderr()
{
    static Log log(stderr);
    return log;
}

void Log::line(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_out == nullptr)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(m_out, "%s corbenix: %s\n", stamp, text.c_str());
    std::fflush(m_out);
}

} // namespace corbenix
