/*
 * Reads sample records for analysis: an energy curve of the signal, optionally behind a high-pass,
 * marker detection for onsets and periods, and single 16-bit values at a given frame. The marker
 * functions need the record's own buffers, while the single-value read falls back to a window of
 * the file loaded into the shared scratch record. The energy curve is one shared object that keeps
 * its last result for the same sample address, window and cutoff, so it needs clear() when a
 * record's contents change in place.
 */
#include "Engine/Samples/SampleAnalysis.h"

#include "Engine/Samples/SampleFiles.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

namespace {

// A channel of a record as the marker analyses read it.
// cos(t) by its series to t^6; 1 close to 0.
double seriesCos(double t)
{
    if (t > -0.0001 && t < 0.0001)
        return 1.0;
    // At t = 1 the four terms give 0.540278, against a true cosine of 0.540302; the error grows
    // with the angle.
    const double t2 = t * t;
    return 1.0 - t2 / 2.0 + t2 * t2 / 24.0 - t2 * t2 * t2 / 720.0;
}

// Brings a frame of any stored format to the 16-bit range; a missing buffer or a frame outside the
// audio reads as 0. The 16-bit scale undoes the one in valueAt(), so stored words come back
// exactly. A 24-bit word is shifted down, which rounds towards minus infinity: 300 becomes 1 and
// -300 becomes -2. Float values are clamped first, so 0.5 becomes 16383 and 1.7 becomes 32767.
std::int32_t value16(const SampleData& s, std::int32_t channel, std::int32_t i)
{
    const SampleChannel* c = s.channelBuffer(channel);
    if (!c || !c->isAllocated() || i < 0 || i >= c->frameCount())
        return 0;
    const float v = c->valueAt(i);
    switch (s.format) {
    case kSampleFormat16:
        return static_cast<std::int32_t>(std::lround(v * 32768.0f));
    case kSampleFormat24:
        return static_cast<std::int32_t>(std::lround(v * 8388608.0f)) >> 8;
    case kSampleFormatFloat:
        return static_cast<std::int32_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    default:
        return 0;
    }
}

// A preloaded or windowed record holds just part of the audio, so its buffers can't stand for the
// whole sample.
bool heldInMemory(const SampleData& s)
{
    return s.isLoaded() && !s.preloaded && s.windowState == WindowState::Whole;
}

} // namespace

EnergyCurve& EnergyCurve::instance()
{
    static EnergyCurve curve;
    return curve;
}

void EnergyCurve::clear()
{
    m_sample = nullptr;
    m_window = 0;
    m_cutoff = 0.0f;
    m_length = 0;
    m_curve.clear();
    m_curve.shrink_to_fit();
}

void EnergyCurve::designHighpass(double cutoff, double rate, double out[5])
{
    // Two-pole Butterworth low-pass prototype at 1 radian per sample:
    // (c0 + c1 v + c2 v^2) / (1 - a1 v - a2 v^2), v = 1/z.
    const double k = std::tan(0.5);
    // k is the tangent of half the prototype's cutoff angle, as the bilinear transform requires,
    // and norm makes the constant term of the denominator 1.
    const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
    const double c0 = k * k * norm, c1 = 2.0 * c0, c2 = c0;
    const double a1 = -2.0 * (k * k - 1.0) * norm;
    const double a2 = -(1.0 - std::sqrt(2.0) * k + k * k) * norm;

    // Low-pass to high-pass substitution v -> -(v + alpha) / (1 + alpha v).
    const double theta = cutoff / (rate * 0.5) * (M_PI / 2.0) * 0.99713317384107;
    // theta is half the cutoff's angle per sample, so alpha moves the prototype's edge from 1
    // radian to the wanted cutoff. A cutoff of 1000 at a rate of 44100 gives a theta of about
    // 0.071 and an alpha of about -0.925.
    const double alpha = -seriesCos(theta + 0.5) / seriesCos(theta - 0.5);
    // (1 + alpha v)^2, (v + alpha)(1 + alpha v), (v + alpha)^2 by powers of v.
    const double p[3] = {1.0, 2.0 * alpha, alpha * alpha};
    const double q[3] = {alpha, 1.0 + alpha * alpha, alpha};
    const double r[3] = {alpha * alpha, 2.0 * alpha, 1.0};
    double num[3], den[3];
    for (int i = 0; i < 3; ++i) {
        // Both polynomials are multiplied by (1 + alpha v)^2 to clear the fractions. The
        // substitution's minus sign survives in the middle term alone, since the last one is
        // squared.
        num[i] = c0 * p[i] - c1 * q[i] + c2 * r[i];
        den[i] = p[i] + a1 * q[i] - a2 * r[i];
    }
    const double b0 = num[0] / den[0], b1 = num[1] / den[0], b2 = num[2] / den[0];
    // The feedback terms are stored negated, so the caller adds them to the filter output instead
    // of subtracting.
    const double f1 = -den[1] / den[0], f2 = -den[2] / den[0];
    // Unity gain at half the rate (v = -1).
    const double atNyquist = (b0 - b1 + b2) / (1.0 + f1 - f2);
    const double g = atNyquist != 0.0 && std::isfinite(atNyquist) ? 1.0 / atNyquist : 1.0;
    out[0] = b0 * g;
    out[1] = b1 * g;
    out[2] = b2 * g;
    out[3] = f1;
    out[4] = f2;
}

void EnergyCurve::compute(const SampleData* sample, std::int32_t window, float cutoff)
{
    // A null sample never counts as a match, so passing null always drops the stored curve.
    if (sample == m_sample && window == m_window && cutoff == m_cutoff && sample)
        return;
    clear();
    m_sample = sample;
    m_window = window;
    m_cutoff = cutoff;
    if (!sample || window <= 0)
        return;
    ++m_computations;
    m_length = std::max(sample->frames, 0);
    m_curve.assign(static_cast<std::size_t>(m_length), 0.0f);

    const bool filtered = cutoff > 0.0f && sample->rate > 0;
    double c[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    if (filtered)
        designHighpass(cutoff, static_cast<double>(sample->rate), c);

    std::vector<double> ring(static_cast<std::size_t>(window), 0.0);
    std::size_t at = 0;
    double sum = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    const std::int32_t channels = std::clamp(sample->channels, 1, 2);
    const SampleChannel* ch[2]
        = {sample->channelBuffer(0), channels > 1 ? sample->channelBuffer(1) : nullptr};
    // The last window frames keep the 0 they were assigned: with a length of 10 and a window of 4,
    // frames 0 to 5 are computed and 6 to 9 stay 0.
    for (std::int32_t i = 0; i + window < m_length; ++i) {
        double x = 0.0;
        for (int k = 0; k < channels; ++k)
            if (ch[k] && ch[k]->isAllocated())
                x += static_cast<double>(ch[k]->valueAt(i));
        // This is the mean of the channels; one without a buffer counts as silence but is still
        // divided by.
        x /= channels;
        double y = x;
        if (filtered) {
            // The tiny constant keeps the feedback values from decaying into very slow denormal
            // numbers during silence.
            y = c[0] * x + c[1] * x1 + c[2] * x2 + c[3] * y1 + c[4] * y2 + 1e-28;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
        }
        ring[at] = y * y;
        at = at + 1 == ring.size() ? 0 : at + 1;
        // The sum keeps the last window - 1 squares.
        sum += y * y - ring[at];
        // Adding and removing squares leaves rounding errors, which can push the sum just below
        // zero, where the square root would give NaN.
        m_curve[static_cast<std::size_t>(i)] = sum < 0.0 ? 0.0f : static_cast<float>(std::sqrt(sum / window));
    }
}

// Returns 1 when the analysis ran, whether or not it found markers, and 0 when the record has no
// usable audio. The list's rate is set in both cases.
std::int32_t detectOnsetMarkers(SampleData& sample, std::int32_t analysisType)
{
    sample.onsetList().sampleRate = static_cast<float>(sample.targetRate);
    if (sample.format < kSampleFormat16 || sample.format > kSampleFormatFloat)
        return 0;
    const SampleChannel* first = sample.channelBuffer(0);
    if (!first || !first->isAllocated())
        return 0;
    SampleChannelReader a(*first);
    const SampleChannel* second = sample.channels == 2 ? sample.channelBuffer(1) : nullptr;
    if (second && second->isAllocated()) {
        SampleChannelReader b(*second);
        sample.onsetList().detectOnsets(&a, &b, analysisType);
    } else {
        sample.onsetList().detectOnsets(&a, nullptr, analysisType);
    }
    return 1;
}

std::int32_t detectPeriodMarkers(SampleData& sample, AnalysisProgress* progress)
{
    MarkerList& periods = sample.periodList();
    // The old markers are dropped before the buffer check, so a record without audio ends up with
    // an empty list.
    periods.free();
    periods.sampleRate = static_cast<float>(sample.targetRate);
    periods.startMarkerIndex = -1;
    periods.endMarkerIndex = -1;
    periods.lastOnsetAnalysis = -1;
    const SampleChannel* first = sample.channelBuffer(0);
    if (!first || !first->isAllocated())
        return 0;
    SampleChannelReader a(*first);
    periods.detectPeriods(&a, progress);
    return 1;
}

// Makes the scratch record cover frame of the sample's file, loading only when the path differs or
// the frame lies outside the current window. Other users of the scratch record lose its contents
// here.
void loadCacheWindow(SampleData& sample, std::int32_t frame)
{
    SampleData& scratch = scratchSample();
    if (scratch.windowState == WindowState::Whole)
        scratch.windowState = WindowState::Requested;
    if (!scratch.path.equals(sample.path, false))
        scratch.windowState = WindowState::Requested;
    if (scratch.windowState == WindowState::Requested)
        scratch.windowStart = frame;
    const std::int64_t start = scratch.windowStart;
    if (frame < start || frame >= start + kWindowFrames || scratch.windowState == WindowState::Requested) {
        scratch.sf2File = sample.sf2File;
        scratch.dlsReader = sample.dlsReader;
        scratch.windowStart = frame;
        scratch.windowState = WindowState::Requested;
        const int r = loadSampleFile(scratch, sample.path, true, 0);
        // With the failure stored as an empty window, later reads in the same range return 0
        // without trying the file again.
        if (r != kSampleOk || scratch.windowState != WindowState::Reading) {
            // Remember the failed window: empty, for this path and start.
            scratch.releaseBuffers();
            scratch.path.assign(sample.path);
            scratch.windowStart = frame;
            scratch.windowState = WindowState::Reading;
        }
    }
}

std::int32_t sampleValueAt(SampleData& sample, std::uint32_t frame, std::int32_t channel)
{
    if (channel < 0 || channel > 1)
        return 0;
    if (heldInMemory(sample))
        return frame > static_cast<std::uint32_t>(INT32_MAX)
            ? 0
            : value16(sample, channel, static_cast<std::int32_t>(frame));
    if (sample.path.isEmpty() || frame > static_cast<std::uint32_t>(INT32_MAX))
        return 0;
    loadCacheWindow(sample, static_cast<std::int32_t>(frame));
    const SampleData& scratch = scratchSample();
    // With a window starting at 1000, frame 1200 reads index 200. The unsigned difference turns a
    // frame before the window into a huge index, which the next check rejects.
    const std::uint32_t i = frame - static_cast<std::uint32_t>(scratch.windowStart);
    if (i >= static_cast<std::uint32_t>(std::max(scratch.frames, 0)))
        return 0;
    return value16(scratch, channel, static_cast<std::int32_t>(i));
}

} // namespace zorvik
