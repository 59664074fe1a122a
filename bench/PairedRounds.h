// The calling thread's CPU clock and alternating rounds of several workloads,
// for the benchmarks that set a workload beside its peer or reference in one
// run.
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

/// Seconds of every round of several workloads run in turn, `rounds` times:
/// result[w][r] is workload w in round r. The load of the machine during a
/// round falls on all of its workloads alike.
inline std::vector<std::vector<double>> roundRobin(
    const std::vector<std::function<void()>>& workloads, int rounds)
{
    std::vector<std::vector<double>> seconds(workloads.size());
    for (auto& s : seconds)
        s.reserve(static_cast<std::size_t>(rounds));
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t w = 0; w < workloads.size(); ++w) {
            const double t = threadSeconds();
            workloads[w]();
            seconds[w].push_back(threadSeconds() - t);
        }
    }
    return seconds;
}

/// Median seconds per round of two workloads run one after the other,
/// `rounds` times.
inline std::pair<double, double> pairedRounds(
    const std::function<void()>& first, const std::function<void()>& second, int rounds)
{
    const auto seconds = roundRobin({first, second}, rounds);
    return {median(seconds[0]), median(seconds[1])};
}

/// ns per voice and block of the part of a block's time that does not grow
/// with its length, from ns per voice-frame at 64- and 512-frame blocks: the
/// time of one block of one voice is a + b x frames, fitted through both.
inline double fixedCost(double ns64, double ns512)
{
    const double c64 = ns64 * 64.0, c512 = ns512 * 512.0;
    return c64 - 64.0 * (c512 - c64) / 448.0;
}

/// The fixed cost fitted within each round from its 64- and 512-frame timings
/// (seconds for the same voice-frames), then the median over the rounds: a
/// busy spell moves both sizes of its round, not the fit.
inline double pairedFixedCost(
    const std::vector<double>& seconds64, const std::vector<double>& seconds512, double voiceFrames)
{
    std::vector<double> fits;
    for (std::size_t r = 0; r < seconds64.size() && r < seconds512.size(); ++r)
        fits.push_back(fixedCost(1e9 * seconds64[r] / voiceFrames, 1e9 * seconds512[r] / voiceFrames));
    return median(fits);
}

/// The core's effective clock as the calling thread sees it, in GHz: a chain
/// of one-cycle additions timed on the thread's CPU clock in 101 short spans,
/// the median. Best-of timings find a core's quick moments; this figure
/// drops with the share of the core that other guests of the host take
/// (their work on its other hardware thread or under the same clock), which
/// moves every figure of a run, ours and the peer's alike. 0 where the chain
/// cannot be written.
inline double effectiveClockGhz()
{
#if defined(__x86_64__)
    constexpr int kSpans = 101;
    constexpr long kAdds = 100000;
    std::vector<double> ghz;
    ghz.reserve(kSpans);
    unsigned long x = 0;
    for (int s = 0; s < kSpans; ++s) {
        const double t0 = threadSeconds();
        for (long i = 0; i < kAdds; ++i)
            asm volatile("add $1, %0" : "+r"(x));
        const double t1 = threadSeconds();
        if (t1 > t0)
            ghz.push_back(1e-9 * static_cast<double>(kAdds) / (t1 - t0));
    }
    return median(std::move(ghz));
#else
    return 0.0;
#endif
}

} // namespace zorvik::bench
