/*
 * Retunes prototype filter sections in double precision, from a folded resonance that callers turn
 * into feedback scales, and narrows the result to float last.
 */
#include "SectionTransform.h"

#include "Engine/Dsp/FilterDesign.h"

namespace zorvik::detail {

float foldResonance(float r) noexcept
{
    // Symmetric about r = 1: 0.5 and 1.5 both give 0.75.
    float d = 1.0f - r;
    return clampUnit(1.0f - d * d);
}

void transformSection(const float* proto, double alpha, double k1, double k2, bool highpass, double* out) noexcept
{
    const double b1 = proto[0], b2 = proto[1], f1 = static_cast<double>(proto[2]) * k1,
                 f2 = static_cast<double>(proto[3]) * k2, b0 = proto[4];
    const double a2 = alpha * alpha;
    // Rescales the new denominator's constant term to 1; with alpha 0 and unit scales the section
    // comes out unchanged.
    const double n = 1.0 / (1.0 + alpha * f1 - a2 * f2);
    double ob1 = (b1 * (1.0 + a2) - 2.0 * alpha * (b0 + b2)) * n;
    double ob2 = (a2 * b0 - alpha * b1 + b2) * n;
    double ob0 = (a2 * b2 - alpha * b1 + b0) * n;
    double of1 = (2.0 * alpha + f1 * (1.0 + a2) - 2.0 * alpha * f2) * n;
    double of2 = (f2 - alpha * f1 - a2) * n;
    // Negating only the one-sample-delay terms mirrors the response about a quarter of the sample
    // rate.
    if (highpass) {
        ob1 = -ob1;
        of1 = -of1;
    }
    out[0] = ob1;
    out[1] = ob2;
    out[2] = of1;
    out[3] = of2;
    out[4] = ob0;
}

void storeSection(const double* in, float* out) noexcept
{
    for (int i = 0; i < 5; ++i)
        out[i] = static_cast<float>(in[i]);
}

} // namespace zorvik::detail
