#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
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

} // namespace bench
