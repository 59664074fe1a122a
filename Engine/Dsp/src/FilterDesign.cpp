/*
 * Computes magnitude curves of digital filters, converts second-order sections into polynomials
 * and supplies low-pass prototype sections. A section is five floats in the order b1, b2, f1, f2,
 * b0, where f1 and f2 are added feedback. cascadeSections and parallelSections expand such
 * sections into the num and den arrays that polynomialResponse evaluates, while sectionResponse
 * works on the sections themselves. Both response functions take their frequencies from
 * responsePointFrequency, so their curves line up point by point.
 */
#include "Engine/Dsp/FilterDesign.h"

#include <bit>
#include <cmath>
#include <complex>

namespace zorvik {

namespace {
constexpr double kPi = 3.141592653589793;
} // namespace

namespace detail {
// Computed by the curve's own expression so that it is bit-identical to the
// curve's top at 44.1 kHz. Set at program start, so the audio thread never
// meets a first-use guard.
const double kCurveLimit = cutoffCurveUnlimited(1.0f, frequencyScaleFor(static_cast<float>(kReferenceRate)));
} // namespace detail

// Returns radians per sample at 44.1 kHz for point i of a logarithmic axis spanning ten octaves.
// Point 0 is 2^4.4285 = 21.5 Hz and the middle point about 689 Hz; i = count would be 22050 Hz, so
// the last point drawn stays below half the rate.
double responsePointFrequency(int i, int count) noexcept
{
    double f = std::exp2(10.0 * i / count + 4.4285);
    return f * 4.535119211723932e-05 * kPi;
}

namespace FilterDesign {

void polynomialResponse(const double* num, const double* den, int order, float* out, int count, float gain,
    bool overwrite) noexcept
{
    if (count <= 0 || order < 0)
        return;
    for (int i = 0; i < count; ++i) {
        double w = responsePointFrequency(i, count);
        std::complex<double> zi = std::polar(1.0, -w); // z^-1
        std::complex<double> n = num[order];
        // den holds feedback terms with the sign turned, hence the minus. Its constant term is
        // taken as 1 whatever den[0] contains.
        std::complex<double> d = order > 0 ? -den[order] : 1.0;
        for (int k = order - 1; k >= 0; --k) {
            n = n * zi + num[k];
            d = d * zi + (k == 0 ? 1.0 : -den[k]);
        }
        // The magnitude drops the overall sign, so the negated numerator from parallelSections
        // gives the same curve.
        float m = static_cast<float>(std::abs(n / d) * static_cast<double>(gain));
        out[i] = overwrite ? m : out[i] + m;
    }
}

void sectionResponse(const float* sections, int sectionCount, bool parallel, float* out, int count,
    float gain, bool overwrite) noexcept
{
    for (int i = 0; i < count; ++i) {
        double w = responsePointFrequency(i, count);
        std::complex<double> zi = std::polar(1.0, -w);
        // The neutral start value decides what zero sections yield: a flat line at gain for a
        // cascade, zero for a parallel sum.
        std::complex<double> total = parallel ? 0.0 : 1.0;
        for (int s = 0; s < sectionCount; ++s) {
            const float* c = sections + 5 * s;
            std::complex<double> n = double(c[4]) + zi * (double(c[0]) + zi * double(c[1]));
            std::complex<double> d = 1.0 - zi * (double(c[2]) + zi * double(c[3]));
            total = parallel ? total + n / d : total * (n / d);
        }
        float m = static_cast<float>(std::abs(total) * static_cast<double>(gain));
        out[i] = overwrite ? m : out[i] + m;
    }
}

void cascadeSections(const float* sections, int order, double* num, double* den) noexcept
{
    double n[7] = {1.0}, d[7] = {1.0};
    int sectionCount = order / 2;
    // Three sections reach degree 6, which fills the seven-element work arrays.
    if (sectionCount > 3)
        sectionCount = 3;
    int deg = 0;
    for (int s = 0; s < sectionCount; ++s) {
        const float* c = sections + 5 * s;
        const double nb[3] = {c[4], c[0], c[1]};
        const double db[3] = {1.0, -static_cast<double>(c[2]), -static_cast<double>(c[3])};
        double nn[7] = {}, dd[7] = {};
        for (int i = 0; i <= deg; ++i)
            for (int j = 0; j < 3; ++j) {
                // Multiplies the polynomials by convolution. The products go to separate arrays
                // because n[i] and d[i] are still being read.
                nn[i + j] += n[i] * nb[j];
                dd[i + j] += d[i] * db[j];
            }
        deg += 2;
        for (int i = 0; i <= deg; ++i) {
            n[i] = nn[i];
            d[i] = dd[i];
        }
    }
    for (int k = 0; k <= order && k < 7; ++k) {
        // Writes order + 1 entries, at most seven, and pads with zeros: order 3 uses one section,
        // so index 3 becomes 0. den is negated, which makes den[0] -1.
        num[k] = k <= deg ? n[k] : 0.0;
        den[k] = k <= deg ? -d[k] : 0.0;
    }
}

// Brings A and B over a common denominator. Both resulting polynomials are multiplied by -1, and
// each output array needs five elements.
void parallelSections(const float* sections, double* num, double* den) noexcept
{
    const float* A = sections;
    const float* B = sections + 5;
    double b1A = A[0], b2A = A[1], f1A = A[2], f2A = A[3], b0A = A[4];
    double b1B = B[0], b2B = B[1], f1B = B[2], f2B = B[3], b0B = B[4];
    num[0] = -(b0A + b0B);
    num[1] = b0B * f1A - b1B + b0A * f1B - b1A;
    num[2] = b0A * f2B - b2A + b1B * f1A + b1A * f1B + b0B * f2A - b2B;
    num[3] = b1B * f2A + b2B * f1A + b1A * f2B + b2A * f1B;
    num[4] = b2B * f2A + b2A * f2B;
    den[0] = -1.0;
    den[1] = f1A + f1B;
    den[2] = f2A - f1A * f1B + f2B;
    den[3] = -f2A * f1B - f1A * f2B;
    den[4] = -f2A * f2B;
}

// Designs pole pair k of a low-pass with its cutoff at 1 radian per sample. k must stay below
// poles / 2, or the real part turns positive and the section unstable; four poles use the angles
// 22.5 and 67.5 degrees.
void prototypeSection(int k, int poles, float ripple, float* section) noexcept
{
    double theta = kPi / (2.0 * poles) + k * kPi / poles;
    double re = -std::cos(theta);
    double im = std::sin(theta);
    if (ripple > 0.0001f) {
        // Ripple is a percentage that moves the poles from a circle onto an ellipse. Above about
        // 29.3 es exceeds 1, and the square root for kx becomes NaN.
        double r = 100.0 / (100.0 - static_cast<double>(ripple));
        double es = std::sqrt(r * r - 1.0);
        double vx = std::log(1.0 / es + std::sqrt(1.0 / (es * es) + 1.0)) / poles;
        double kx = std::log(1.0 / es + std::sqrt(1.0 / (es * es) - 1.0)) / poles;
        double kc = (std::exp(kx) + std::exp(-kx)) / 2.0;
        re = re * std::sinh(vx) / kc;
        im = im * std::cosh(vx) / kc;
    }
    const double t = 1.092604979687581; // 2 tan(0.5)
    const double t2 = 1.1937856416380994;
    // The section's gain at zero frequency is 1 / m. Without ripple the pole lies on the unit
    // circle, so m and the gain are 1.
    double m = re * re + im * im;
    double d = 4.0 - 4.0 * re * t + m * t2;
    section[0] = static_cast<float>(2.0 * t2 / d);
    section[1] = static_cast<float>(t2 / d);
    section[2] = static_cast<float>((8.0 - 2.0 * m * t2) / d);
    section[3] = static_cast<float>((-4.0 - 4.0 * re * t - m * t2) / d);
    section[4] = static_cast<float>(t2 / d);
}

void onePolePrototype(float* out) noexcept
{
    out[0] = 0.2618715167045593f;
    out[1] = 0.2618715167045593f;
    out[2] = 0.29340800642967224f;
}

} // namespace FilterDesign
} // namespace zorvik
