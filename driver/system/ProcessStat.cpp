#include "driver/system/ProcessStat.h"

#include <fstream>
#include <sstream>
#include <string>

namespace corbenix {

std::optional<ProcessStat> processStat(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    // The fields after the name, which is in parentheses and may hold anything: the state is
    // the first of them, the flags the 7th, utime and stime the 12th and 13th.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessStat s;
    std::string skip;
    fields >> s.state;
    for (int i = 0; i < 5; ++i)
        fields >> skip;
    fields >> s.flags;
    for (int i = 0; i < 4; ++i)
        fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    if (!fields)
        return std::nullopt;
    s.ticks = user + system;
    return s;
}

} // namespace corbenix
