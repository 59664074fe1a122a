/*
 * Filters audio in place through a series of peaking equaliser bands. Each band keeps a position
 * on a logarithmic frequency scale from 0 to 1, and designBand turns position, bandwidth and gain
 * into section coefficients. setBand sets a band at once, while copyFrom lets a voice take over
 * another filter's settings, gliding if the positions lie apart. processStereo runs the sections
 * directly when nothing moves; otherwise it cuts the block at multiples of kUpdateInterval and
 * calls update before the samples that follow.
 */
#include "Engine/Dsp/CharacterFilters.h"

#include "Engine/Dsp/FilterDesign.h"

#include <cmath>

namespace zorvik {

namespace {
constexpr double kTwoPi = 2.0 * 3.141592653589793;
/// The position scale: ln(1 + 388.67681884766 t) / ln(389.67681884766).
constexpr double kPositionSpan = 388.67681884766;
constexpr double kPositionNorm = 0.16763566434143137;
/// Glide per update and the distance below which a band counts as settled.
constexpr float kGlideFraction = 0.01f;
constexpr double kSettledDistance = 1e-5;
/// Distance from the prototype's position below which copyFrom takes over
/// the live coefficients instead of starting a glide.
constexpr double kCopyCoefficientsDistance = 0.001;
constexpr float kTwoLn2 = 1.3862943649291992f;
constexpr float kGainSpan = 0.2666666805744171f;
constexpr float kWidthSpan = 0.37037035822868347f;
/// Lowest gain control value: below it the series (cut after x^6) turns
/// upward again, and a deeper cut would become a boost.
constexpr float kLowestGainControl = -1.5f;

// exp(x) by the series up to x^6 (1 for |x| below 1e-5).
double series6(double x) noexcept
{
    if (x > -9.999999747378752e-06 && x < 9.999999747378752e-06)
        return 1.0;
    const FastExp e;
    double p = static_cast<double>(e.c[4]);
    for (int k = 3; k >= 0; --k)
        p = p * x + static_cast<double>(e.c[k]);
    return 1.0 + x * (1.0 + x * p);
}

float absDistance(float a, float b) noexcept
{
    return std::fabs(a - b);
}
} // namespace

void EqFilter::storeLimits() noexcept
{
    const double r = rate > 0.0f && std::isfinite(rate) ? static_cast<double>(rate) : kReferenceRate;
    lowest = static_cast<float>(20.0 * (1.0 / r));
    highest = static_cast<float>(20000.0 * (1.0 / r));
    if (highest > 0.49f)
        highest = 0.49f;
    range = highest - lowest;
}

// Maps hertz to the 0 to 1 scale, with frequencies outside the limits taken as the nearest limit.
// At 44100 Hz, 1000 Hz gives t = 980 / 19980 = 0.049 and ln(1 + 19.06) * 0.1676 = 0.503, so 1 kHz
// sits near the middle.
double EqFilter::positionOf(double hertz) const noexcept
{
    const double r = rate > 0.0f ? static_cast<double>(rate) : kReferenceRate;
    double phi = hertz / r;
    phi = std::min(std::max(phi, static_cast<double>(lowest)), static_cast<double>(highest));
    const double t = (phi - static_cast<double>(lowest)) / static_cast<double>(range);
    return std::log(1.0 + kPositionSpan * t) * kPositionNorm;
}

// Gives the centre in hertz for a position. The curve expression has to stay the same as in
// designBand, otherwise the reported centre would no longer be the one the band is designed for.
double EqFilter::centreOf(double position) const noexcept
{
    const double t = static_cast<double>(
        clampUnit(static_cast<float>((FastExp()(6.15 * position) - 1.0) * detail::kCurveNorm)));
    const double r = rate > 0.0f ? static_cast<double>(rate) : kReferenceRate;
    return (static_cast<double>(lowest) + static_cast<double>(range) * t) * r;
}

void EqFilter::designBand(EqBand& b, double position, double bandWidth, double gain) const noexcept
{
    const double t = static_cast<double>(
        clampUnit(static_cast<float>((FastExp()(6.15 * position) - 1.0) * detail::kCurveNorm)));
    const double w = kTwoPi * (static_cast<double>(lowest) + static_cast<double>(range) * t);
    const double s = std::sin(w), c = std::cos(w);
    const double R = std::pow(2.0, bandWidth);
    const double alpha = s * (R - 1.0 / R) / 2.0;
    const double A = gain;
    const double n = 1.0 / (1.0 + alpha / A);
    b.coefficients[0] = static_cast<float>(-2.0 * c * n);
    b.coefficients[1] = static_cast<float>(n * (1.0 - alpha * A));
    b.coefficients[2] = static_cast<float>(2.0 * c * n);
    b.coefficients[3] = static_cast<float>(n * (alpha / A - 1.0));
    b.coefficients[4] = static_cast<float>(n * (1.0 + alpha * A));
}

void EqFilter::setBand(int band, float frequency, float bandWidth, float gain) noexcept
{
    if (band < 0 || band >= bandCount)
        return;
    EqBand& b = bands[band];
    const double hz = static_cast<double>(std::isfinite(frequency) ? frequency : kDefaultFrequency[band]);
    // NaN passes through std::clamp unchanged, so it is replaced by the default first. Infinite
    // widths and gains simply end at a bound.
    const float width
        = std::isnan(bandWidth) ? kDefaultBandWidth : std::clamp(bandWidth, kMinBandWidth, kMaxBandWidth);
    const float level = std::isnan(gain) ? kDefaultGain : std::clamp(gain, kMinGain, kMaxGain);
    const double p = positionOf(hz);
    // Runs on a group's prototype while voices may copy it: the band is
    // designed on a copy and its coefficients stored with relaxed atomics.
    EqBand fresh;
    designBand(fresh, p, static_cast<double>(width), static_cast<double>(level));
    // Position and target are set equal, so a band set here does not glide.
    b.position = static_cast<float>(p);
    b.targetPosition = static_cast<float>(p);
    b.shownPosition = static_cast<float>(p);
    b.bandWidth = width;
    b.shownBandWidth = width;
    b.gain = level;
    b.shownGain = level;
    storeCoefficientsRelaxed(fresh.coefficients, b.coefficients, EqBand::kCoefficientWords);
}

void EqFilter::update(bool modulated, int offset) noexcept
{
    // The control buffers hold one value per 32 samples, counted from the start of the block being
    // processed.
    const int j = offset / 32; // the control value of the update's sample
    for (int k = 0; k < bandCount; ++k) {
        EqBand& b = bands[k];
        // The flag covers the whole filter: one modulated band sends all bands through this
        // branch, and unfinished glides pause. The modulated values stay in locals and the shown
        // fields, so b.position, b.gain and b.bandWidth remain the base and modulation does not
        // pile up.
        if (modulated) {
            float p = b.position;
            float A = b.gain;
            float w = b.bandWidth;
            if (b.bandFreqMod)
                p = b.position + 0.5f * b.bandFreqMod[j];
            if (b.bandGainMod) {
                // The control scales the gain exponentially by about 4 to the power of its value:
                // a gain of 1 with a control of 0.5 becomes 2. The mapping below uses the span
                // 0.25 to 4 and cancels itself out inside it.
                const double grown = static_cast<double>(A)
                    * series6(static_cast<double>(kTwoLn2 * std::max(b.bandGainMod[j], kLowestGainControl)));
                A = 0.25f
                    + 3.75f * clampUnit(static_cast<float>((grown - 0.25) * static_cast<double>(kGainSpan)));
            }
            if (b.bandWidthMod) {
                // The width is handled as a fraction of the span 0.3 to 3, so a control value of
                // 0.5 widens the band by 0.675. With 0.0f as the first argument, std::max also
                // turns a NaN control into 0.
                const float wide = std::max(0.0f, (w - 0.3f) * kWidthSpan + 0.5f * b.bandWidthMod[j]);
                w = std::min(0.3f + 2.7f * wide, kMaxBandWidth);
            }
            b.shownPosition = p;
            b.shownBandWidth = w;
            b.shownGain = A;
            designBand(b, static_cast<double>(p), static_cast<double>(w), static_cast<double>(A));
        } else {
            const float from = b.position, to = b.targetPosition;
            const float w = b.bandWidth, A = b.gain;
            // Covers 1% of the remaining distance per update: from 0.2 towards 0.6 the position
            // goes to 0.204, then 0.20796. Only the position glides; width and gain apply in full
            // at once.
            const float p = from + (to - from) * kGlideFraction;
            b.position = p;
            b.shownBandWidth = w;
            b.shownGain = A;
            designBand(b, static_cast<double>(p), static_cast<double>(w), static_cast<double>(A));
            b.shownPosition = to;
        }
    }
}

void EqFilter::runBands(float* left, float* right, int count) noexcept
{
    const FilterKernels& k = filterKernels();
    for (int i = 0; i < bandCount; ++i) {
        EqBand& b = bands[i];
        if (right)
            k.sectionStereo(left, right, count, b.coefficients, b.historyA, b.historyB);
        else
            k.section(left, count, b.coefficients, b.historyA, b.historyA + 2);
    }
}

void EqFilter::processStereo(float* left, float* right, int count) noexcept
{
    if (count <= 0)
        return;
    bool modulated = false;
    bool gliding = false;
    for (int k = 0; k < bandCount; ++k) {
        modulated = modulated || bands[k].modulated();
        gliding = gliding
            || static_cast<double>(absDistance(bands[k].targetPosition, bands[k].position))
                > kSettledDistance;
    }
    // With all bands settled and no modulators the coefficients are already final, so the block
    // runs in one piece and sampleCounter stands still.
    if (!modulated && !gliding) {
        runBands(left, right, count);
        return;
    }
    int i = 0;
    while (i < count) {
        // The mask needs kUpdateInterval to be a power of two, which also keeps the phase
        // continuous when the counter wraps. The phase carries over between blocks, so the update
        // spacing does not depend on the block size; a block starting 3 samples before a multiple
        // runs those 3 first and then updates.
        const std::uint32_t phase = sampleCounter & (kUpdateInterval - 1);
        if (phase == 0)
            update(modulated, i);
        int length = static_cast<int>(kUpdateInterval - phase);
        if (length > count - i)
            length = count - i;
        runBands(left + i, right ? right + i : nullptr, length);
        sampleCounter += static_cast<std::uint32_t>(length);
        i += length;
    }
}

void EqFilter::process(float* samples, int count) noexcept
{
    processStereo(samples, nullptr, count);
}

void EqFilter::responseCurve(float* out, int count) const noexcept
{
    float sections[5 * kMaxBands];
    for (int k = 0; k < bandCount; ++k)
        std::copy(std::begin(bands[k].coefficients), std::end(bands[k].coefficients), sections + 5 * k);
    FilterDesign::sectionResponse(sections, bandCount, false, out, count, 1.0f, true);
}

void EqFilter::swapHistory() noexcept
{
    for (int k = 0; k < bandCount; ++k)
        std::swap(bands[k].historyA, bands[k].historyB);
}

// The word layout has room for three bands: coefficients from word 4, positions in 34 to 36 and
// targets in 37 to 39. A fourth band's position would land on the first band's target. Width, gain
// and sample history are not stored.
void EqFilter::getState(FilterState* out) const noexcept
{
    out->word[2] = sampleCounter;
    for (int k = 0; k < bandCount; ++k) {
        for (int i = 0; i < 5; ++i)
            putStateFloat(out, 4 + 5 * k + i, bands[k].coefficients[i]);
        putStateFloat(out, 34 + k, bands[k].position);
        putStateFloat(out, 37 + k, bands[k].targetPosition);
    }
}

void EqFilter::setState(const FilterState* in) noexcept
{
    sampleCounter = in->word[2];
    for (int k = 0; k < bandCount; ++k) {
        for (int i = 0; i < 5; ++i)
            bands[k].coefficients[i] = stateFloat(in, 4 + 5 * k + i);
        bands[k].position = stateFloat(in, 34 + k);
        bands[k].targetPosition = stateFloat(in, 37 + k);
    }
}

// Clears the history and ends glides, but designs no coefficients; updateRate differs in keeping
// the history and any running glide.
void EqFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    storeLimits();
}

void EqFilter::updateRate(float newRate) noexcept
{
    storeRate(newRate);
    storeLimits();
}

void EqFilter::reset() noexcept
{
    for (int k = 0; k < bandCount; ++k) {
        EqBand& b = bands[k];
        std::fill(std::begin(b.historyA), std::end(b.historyA), 0.0f);
        std::fill(std::begin(b.historyB), std::end(b.historyB), 0.0f);
        b.position = b.targetPosition;
    }
}

void EqFilter::copyFrom(const VoiceFilter* sourceFilter) noexcept
{
    VoiceFilter::copyFrom(sourceFilter);
    // The cast is unchecked, so the source must be an EqFilter.
    const auto& source = static_cast<const EqFilter&>(*sourceFilter);
    lowest = source.lowest;
    highest = source.highest;
    range = source.range;
    bool modulated = false;
    for (int k = 0; k < bandCount; ++k)
        modulated = modulated || bands[k].modulated();
    for (int k = 0; k < bandCount; ++k) {
        EqBand& b = bands[k];
        const EqBand& s = source.bands[k];
        // Modulated bands take only the base settings, since the next update designs their
        // coefficients from these and the control values.
        if (modulated) {
            b.position = s.position;
            b.targetPosition = s.targetPosition;
            b.bandWidth = s.bandWidth;
            b.gain = s.gain;
            continue;
        }
        if (static_cast<double>(absDistance(b.position, s.position)) < kCopyCoefficientsDistance) {
            loadCoefficientsRelaxed(s.coefficients, b.coefficients, EqBand::kCoefficientWords);
            // The settings behind those coefficients, for the next glide.
            b.bandWidth = s.bandWidth;
            b.gain = s.gain;
        } else {
            // The voice keeps its own position and coefficients for now, and update walks it
            // towards the source, which avoids a jump. With an own position of 0.5, a source at
            // 0.5004 hands over its coefficients, while one at 0.52 starts a glide.
            b.targetPosition = s.position;
            b.bandWidth = s.bandWidth;
            b.gain = s.gain;
        }
        b.shownPosition = s.shownPosition;
        b.shownBandWidth = s.shownBandWidth;
        b.shownGain = s.shownGain;
    }
}

} // namespace zorvik
