#include "Engine/Dsp/CharacterFilters.h"

#include "Engine/Dsp/FilterDesign.h"
#include "SectionTransform.h"

#include <cmath>
#include <limits>

namespace zorvik {

namespace {
// Resonance factors of the two sections (float values) and the level at
// full resonance (0.22) up to 1 without.
constexpr double kA1 = 0.647f, kA2 = 6.294f, kB1 = 0.3f, kB2 = 0.796f;
constexpr double kLevelSlope = 0.78f, kLevelFloor = 0.22f;
constexpr double kTiny = 1e-28;
constexpr double kPi = 3.141592653589793;

// One section step: y from x and the section's history (x1 x2 at hx, y1 y2
// at hy); the history takes x and y.
inline float sectionStep(const float* c, float x, float* hx, float* hy) noexcept
{
    const double y = static_cast<double>(c[4]) * static_cast<double>(x)
        + static_cast<double>(c[0]) * static_cast<double>(hx[0])
        + static_cast<double>(c[1]) * static_cast<double>(hx[1])
        + static_cast<double>(c[2]) * static_cast<double>(hy[0])
        + static_cast<double>(c[3]) * static_cast<double>(hy[1]) + kTiny;
    const float out = static_cast<float>(y);
    hx[1] = hx[0];
    hx[0] = x;
    hy[1] = hy[0];
    hy[0] = out;
    return out;
}
} // namespace

std::uint32_t SampleAndHoldFilter::holdPeriodFor(double factor, double theta) noexcept
{
    const double samples = kPi * factor / theta;
    if (!(samples >= 1.0)) // below one sample, negative or not a number
        return 1;
    constexpr double kLongest = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (samples >= kLongest)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(samples);
}

void SampleAndHoldFilter::responseCurve(float* out, int count) const noexcept
{
    // The cascade of the two sections at unit scale: the hold itself has no
    // transfer function to show.
    FilterDesign::sectionResponse(coefficients, 2, false, out, count, 1.0f, true);
}

void SampleAndHoldFilter::swapHistory() noexcept
{
    FourPoleFilter::swapHistory();
    std::swap(heldA, heldB);
    std::swap(lastA, lastB);
}

void SampleAndHoldFilter::getState(FilterState* out) const noexcept
{
    FourPoleFilter::getState(out);
    out->word[3] = holdCounter;
}

void SampleAndHoldFilter::setState(const FilterState* in) noexcept
{
    FourPoleFilter::setState(in);
    holdCounter = in->word[3];
}

void SampleAndHoldFilter::reset() noexcept
{
    FourPoleFilter::reset();
    heldA = lastA = heldB = lastB = 0.0f;
    holdCounter = 0;
}

void SampleAndHoldFilter::copyFrom(const VoiceFilter* sourceFilter) noexcept
{
    VoiceFilter::copyFrom(sourceFilter);
    const auto& source = static_cast<const SampleAndHoldFilter&>(*sourceFilter);
    // No glide in this class: a playing voice takes the new sound at once.
    cutoff = targetCutoff = source.cutoff;
    resonance = source.resonance;
    loadCoefficientsRelaxed(source.coefficients, coefficients, kCoefficientWords);
    outputGain = source.outputGain;
    holdFactor = source.holdFactor;
    holdPeriod = source.holdPeriod;
}

void SampleAndHoldFilter::setHoldFactor(float factor) noexcept
{
    holdFactor = factor >= 0.0f ? factor : 0.0f; // also a NaN gives 0
}

void SampleAndHoldFilter::setCutoffResonance(float c, float r) noexcept
{
    cutoff = c;
    targetCutoff = c;
    resonance = r;
    // Voices may be copying this object: design on a copy, then store.
    SampleAndHoldFilter fresh(*this);
    fresh.design(c, r);
    takeDesign(fresh);
    holdPeriod = fresh.holdPeriod;
}

void SampleAndHoldFilter::design(float c, float r) noexcept
{
    const double R = static_cast<double>(detail::foldResonance(r));
    const double g = kLevelSlope * (1.0 - R) + kLevelFloor;
    const double theta = kLowpassCurveShare * cutoffCurve(c, scale);
    const double alpha = lowpassShift(theta);
    double a[5], b[5];
    detail::transformSection(prototype, alpha, 1.0 + kA1 * R, 1.0 + kA2 * R, false, a);
    detail::transformSection(prototype + 5, alpha, 1.0 + kB1 * R, 1.0 + kB2 * R, false, b);
    const double k = g * (2.0 - (a[2] + a[3] + b[2] + b[3])) / ((a[4] + a[0] + a[1]) + (b[4] + b[0] + b[1]));
    for (double* s : {a, b}) {
        s[0] *= k;
        s[1] *= k;
        s[4] *= k;
    }
    detail::storeSection(a, coefficients);
    detail::storeSection(b, coefficients + 5);
    outputGain = 1.0f;
    holdPeriod = holdPeriodFor(static_cast<double>(holdFactor), theta);
}

void SampleAndHoldFilter::process(float* samples, int count) noexcept
{
    if (count <= 0)
        return;
    const float* ca = coefficients;
    const float* cb = coefficients + 5;
    float* h = historyA; // A in x1 x2, B in x1 x2, A out y1 y2, B out y1 y2
    const std::uint32_t period = holdPeriod ? holdPeriod : 1;
    // Samples until the next hold instant, from the counter once per call
    // (the counter wraps at 2^32 like the sample count it is).
    std::uint32_t untilHold = holdCounter % period;
    untilHold = untilHold == 0 ? 0 : period - untilHold;
    float held = heldA;
    float last = lastA;
    // The runaway watch of the other cutoff filters, on the way (a NaN counts).
    bool runaway = false;
    for (int i = 0; i < count; ++i) {
        last = sectionStep(ca, samples[i], h, h + 4);
        if (untilHold == 0) {
            held = last;
            untilHold = period;
        }
        --untilHold;
        samples[i] = sectionStep(cb, held, h + 2, h + 6);
        runaway = runaway || !(std::fabs(samples[i]) <= kRunawayLevel);
    }
    holdCounter += static_cast<std::uint32_t>(count);
    if (runaway || !std::isfinite(held)) {
        silenceRunaway(samples, count);
        held = last = 0.0f;
    }
    heldA = held;
    lastA = last;
}

} // namespace zorvik
