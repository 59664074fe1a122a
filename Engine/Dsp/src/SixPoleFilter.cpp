/*
 * Designs a resonant low-pass from three second-order sections of five coefficients apiece.
 * setSampleRate fills the prototypes, which design then shifts to the cutoff and sharpens with the
 * resonance, so it has to run before design. responseCurve reads the coefficients and output gain
 * that the latest design left.
 */
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"
#include "SectionTransform.h"

namespace zorvik {

using detail::foldResonance;
using detail::resonanceLevel;
using detail::sectionOutputGain;
using detail::storeSection;
using detail::transformSection;

namespace {
// Resonance factors of the three sections (first and second feedback
// coefficient), float values.
constexpr double kFactors[3][2] = {{0.771f, 7.786f}, {0.572f, 2.388f}, {0.149f, 0.473f}};
// Level at full resonance.
constexpr float kLevelFloor = 0.45f;
} // namespace

void Lp6PoleFilter::responseCurve(float* out, int count) const noexcept
{
    FilterDesign::sectionResponse(coefficients, 3, false, out, count, outputGain, true);
}

void Lp6PoleFilter::setSampleRate(float newRate) noexcept
{
    storeRate(newRate);
    reset();
    for (int k = 0; k < 3; ++k)
        FilterDesign::prototypeSection(k, 6, 0.0f, prototype + 5 * k);
}

void Lp6PoleFilter::design(float c, float r) noexcept
{
    double R = foldResonance(r);
    double q = 1.0 - R * R;
    double gain = resonanceLevel(kLevelFloor, q);
    double alpha = lowpassShift(kLowpassCurveShare * cutoffCurve(c, scale));
    double s[3][5];
    double feedback = 0.0, numerator = 0.0;
    for (int k = 0; k < 3; ++k) {
        transformSection(
            prototype + 5 * k, alpha, 1.0 + kFactors[k][0] * R, 1.0 + kFactors[k][1] * R, false, s[k]);
        feedback += s[k][2] + s[k][3];
        numerator += s[k][4] + s[k][0] + s[k][1];
    }
    // One factor serves all three sections, so their balance stays as transformed. It is the sum
    // of their denominators at 0 Hz, 3 minus all feedback terms, over the summed numerators:
    // feedback 2.4 and numerators 0.3 give 2 * gain.
    double kNorm = gain * (3.0 - feedback) / numerator;
    for (int k = 0; k < 3; ++k) {
        s[k][0] *= kNorm;
        s[k][1] *= kNorm;
        s[k][4] *= kNorm;
        storeSection(s[k], coefficients + 5 * k);
    }
    outputGain = static_cast<float>(sectionOutputGain(q));
}

} // namespace zorvik
