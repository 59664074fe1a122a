// The calling thread's CPU clock and alternating rounds of two workloads, for
// the benchmarks that set a workload beside its peer or reference in one run.
#pragma once

#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

namespace zorvik::bench {

/// The calling thread's CPU time in seconds.
inline double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

/// The median of round timings (0 for none).
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

/// Median seconds per round of two workloads run one after the other,
/// `rounds` times: the load of the machine falls on both alike.
inline std::pair<double, double> pairedRounds(
    const std::function<void()>& first, const std::function<void()>& second, int rounds)
{
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        double t = threadSeconds();
        first();
        a.push_back(threadSeconds() - t);
        t = threadSeconds();
        second();
        b.push_back(threadSeconds() - t);
    }
    return {median(a), median(b)};
}

} // namespace zorvik::bench
