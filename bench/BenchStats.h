#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// Timing helpers shared by the benchmarks: run a piece of work many times, print the median
// and the 99th percentile.
namespace bench {

using Clock = std::chrono::steady_clock;

struct Percentiles
{
    double median;
    double p99;
};

template <class Work>
Percentiles timeMicroseconds(int rounds, Work work)
{
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

inline void print(const char* what, Percentiles p, const char* target)
{
    std::printf("%-52s median %9.1f us   p99 %9.1f us   (target %s)\n", what, p.median, p.p99, target);
}

// The processor time a process and its ended children have had so far, user and system,
// in seconds; 0 once it is gone.
inline double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return 0;
    // After the name in parentheses: the state, then utime and stime are the 12th and 13th
    // fields, cutime and cstime the 14th and 15th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double ticks = 0;
    for (int i = 0; i < 4; ++i) {
        double t = 0;
        fields >> t;
        ticks += t;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's resident memory in MiB, as /proc tells it; 0 once it is gone.
inline double residentMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

} // namespace bench
