// A pitch estimator of the tests' own, independent of the engine's period
// analysis: the squared-difference function of the signal against itself
// (as in the YIN estimator, cumulative-mean normalised), its first dip below
// a threshold, refined by a parabola through the three points around the
// dip. Good to a small fraction of a cent on steady tones of a few thousand
// periods' worth of frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace testsupport {

/// Fundamental frequency in Hz of x[from, from + length) at `rate`, looked
/// for between minHz and maxHz; 0 when no period is found.
inline double estimatePitch(const std::vector<float>& x, std::size_t from, std::size_t length, double rate,
    double minHz = 50.0, double maxHz = 2000.0)
{
    const auto maxLag = static_cast<std::size_t>(rate / minHz) + 2;
    const auto minLag = static_cast<std::size_t>(rate / maxHz);
    if (from + length + maxLag > x.size() || length == 0 || minLag < 1)
        return 0.0;
    std::vector<double> d(maxLag + 1, 0.0);
    for (std::size_t lag = 1; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (std::size_t i = from; i < from + length; ++i) {
            const double e = static_cast<double>(x[i]) - static_cast<double>(x[i + lag]);
            sum += e * e;
        }
        d[lag] = sum;
    }
    // Cumulative-mean normalisation: d'(lag) = d(lag) lag / sum d(1..lag).
    std::vector<double> n(maxLag + 1, 1.0);
    double running = 0.0;
    for (std::size_t lag = 1; lag <= maxLag; ++lag) {
        running += d[lag];
        n[lag] = running > 0.0 ? d[lag] * static_cast<double>(lag) / running : 1.0;
    }
    std::size_t best = 0;
    for (std::size_t lag = std::max<std::size_t>(minLag, 2); lag < maxLag; ++lag) {
        if (n[lag] < 0.1) {
            while (lag + 1 < maxLag && n[lag + 1] < n[lag])
                ++lag;
            best = lag;
            break;
        }
    }
    if (best == 0)
        return 0.0;
    // The raw difference function is close to a parabola around its minimum.
    const double a = d[best - 1], b = d[best], c = d[best + 1];
    const double denom = a - 2.0 * b + c;
    const double shift = denom > 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return rate / (static_cast<double>(best) + shift);
}

inline double centsBetween(double hz, double reference)
{
    return 1200.0 * std::log2(hz / reference);
}

/// Frames per period of a steady tone: the slope of its rising zero
/// crossings (placed linearly between frames) from frame `from` on, fitted
/// over their count; 0 with fewer than three crossings.
inline double framesPerPeriod(const std::vector<float>& x, std::size_t from = 0)
{
    std::vector<double> t;
    for (std::size_t i = from; i + 1 < x.size(); ++i)
        if (x[i] < 0.0f && x[i + 1] >= 0.0f)
            t.push_back(static_cast<double>(i) + static_cast<double>(x[i] / (x[i] - x[i + 1])));
    const double n = static_cast<double>(t.size());
    double sk = 0, st = 0, skk = 0, skt = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
        const double kk = static_cast<double>(k);
        sk += kk;
        st += t[k];
        skk += kk * kk;
        skt += kk * t[k];
    }
    return n > 2 ? (n * skt - sk * st) / (n * skk - sk * sk) : 0.0;
}

} // namespace testsupport
