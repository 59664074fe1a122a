// Numeric routines shared by the voice filter designs.
//
// The cutoff filters are built from fixed low-pass prototypes designed at one
// radian per sample and moved to the wanted corner by a first-order all-pass
// substitution. The exponential, sine and cosine of those designs are short
// truncated series with fixed float coefficients: their curvature is part of
// how the filters sound, so they must not be replaced by library functions.
//
// Everything here is stateless, allocation-free and safe on the audio thread.
// Coefficients are stored as float; intermediate values are double.
//
// Section layout (five floats): b1, b2, f1, f2, b0 for
//     y = b0 x + b1 x[n-1] + b2 x[n-2] + f1 y[n-1] + f2 y[n-2]
// (feedback terms are added, not subtracted).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace zorvik {

/// The rate at which a normalised cutoff was tuned; frequencyScaleFor keeps
/// the corners in hertz equal at every other rate.
inline constexpr double kReferenceRate = 44100.0;
/// Trim of the frequency scale (0.998003991921352 = 1 / 1.002, the curve's
/// floor of 0.002 taken out again at the top).
inline constexpr double kFrequencyScaleTrim = 0.998003991921352;
/// Share of the cutoff curve at which the designs place their corners (the
/// substitution angle is the curve value times the share): every low-pass.
inline constexpr double kLowpassCurveShare = 0.99;
/// The one-pole high-pass, the two-pole band-pass and the four-pole
/// high-pass, band-pass and band-reject.
inline constexpr double kBandCurveShare = 0.82;
/// The two-pole high-pass.
inline constexpr double kTwoPoleHighpassCurveShare = 0.92;
/// Scale of the angle in the low-pass to low-pass substitution.
inline constexpr double kLowpassShiftScale = 0.9987809049669;
/// Scale of the angle in the low-pass to high-pass substitution (also the
/// sample analysis's high-pass angle).
inline constexpr double kHighpassShiftScale = 0.99713317384107;

/// Magnitude limit used between filter sections: v limited to [-2, 2] by a
/// sign-and-exponent test: anything whose magnitude reaches 2 (including
/// infinities and NaNs) becomes 2 with the sign it had.
/// The magnitude test fails exactly where the exponent's top bit is set
/// (|v| >= 2, infinities, NaNs); written as a float comparison and a sign
/// copy it stays in the float registers, without a branch.
inline float clampTwo(float v) noexcept
{
    return std::fabs(v) < 2.0f ? v : std::copysign(2.0f, v);
}

/// Limits x to [0, 1] by the test of clampTwo on 4x - 2, so a NaN gives 0
/// or 1 by its sign bit.
inline float clampUnit(float x) noexcept
{
    return (clampTwo(4.0f * x - 2.0f) + 2.0f) * 0.25f;
}

/// The truncated exponential series (up to x^8) of the cutoff curve and its
/// coefficient record.
struct FastExp {
    float c[9]; ///< 1/2! .. 1/8!, ln 2, 2 ln 2
    constexpr FastExp() noexcept
        : c{0.5f, 0.16666667f, 0.041666668f, 0.0083333338f, 0.0013888889f, 0.00019841270f, 0.000024801588f,
            0.69314718f, 1.3862944f}
    {
    }
    /// 1 for |x| < 0.0001, else 1 + x + x^2/2! + ... + x^8/8!.
    double operator()(double x) const noexcept
    {
        if (x > -0.0001 && x < 0.0001)
            return 1.0;
        double p = static_cast<double>(c[6]);
        for (int k = 5; k >= 0; --k)
            p = p * x + static_cast<double>(c[k]);
        return 1.0 + x * (1.0 + x * p);
    }
};

/// The shared sine and cosine series (coefficients rounded to float).
struct FastSinCos {
    static constexpr float s3 = -1.0f / 6.0f, s5 = 1.0f / 120.0f, s7 = -1.0f / 5040.0f;
    static constexpr float c2 = -0.5f, c4 = 1.0f / 24.0f, c6 = -1.0f / 720.0f;
    /// 0 for |x| < 0.0001, else x + s3 x^3 + s5 x^5 + s7 x^7.
    static double sine(double x) noexcept
    {
        if (x > -0.0001 && x < 0.0001)
            return 0.0;
        const double x2 = x * x;
        return x
            * (1.0
                + x2
                    * (static_cast<double>(s3)
                        + x2 * (static_cast<double>(s5) + x2 * static_cast<double>(s7))));
    }
    /// 1 for |x| < 0.0001, else 1 + c2 x^2 + c4 x^4 + c6 x^6.
    static double cosine(double x) noexcept
    {
        if (x > -0.0001 && x < 0.0001)
            return 1.0;
        const double x2 = x * x;
        return 1.0
            + x2 * (static_cast<double>(c2) + x2 * (static_cast<double>(c4) + x2 * static_cast<double>(c6)));
    }
};

/// kReferenceRate / rate x kFrequencyScaleTrim, as float: multiplies every cutoff
/// frequency term so that a normalised cutoff means the same frequency in
/// hertz at every sample rate.
inline float frequencyScaleFor(float sampleRate) noexcept
{
    return static_cast<float>(kReferenceRate / static_cast<double>(sampleRate) * kFrequencyScaleTrim);
}

namespace detail {
/// 1 / (FastExp(6.15) - 1): the curve's normalisation.
inline constexpr double kCurveNorm = 0.0025728315955780086;
/// The curve's floor (0.002 as a float).
inline constexpr float kCurveFloor = 0.002f;
inline constexpr double kHalfPi = 1.5707963267948966;
/// Exponent scale of the curve.
inline constexpr double kCurveExponent = 6.15;
/// The curve's value at 44.1 kHz and cutoff 1 (the low-pass corners then sit
/// at 0.989 of the Nyquist frequency).
extern const double kCurveLimit;
} // namespace detail

/// The curve before the limit (the raw value; used by tests and displays).
inline double cutoffCurveUnlimited(float cutoff, float frequencyScale) noexcept
{
    using namespace detail;
    const float p = clampUnit(cutoff);
    const double e = FastExp()(kCurveExponent * static_cast<double>(p));
    const float v = clampUnit(static_cast<float>((e - 1.0) * kCurveNorm));
    return (static_cast<double>(v) + static_cast<double>(kCurveFloor)) * static_cast<double>(frequencyScale)
        * kHalfPi;
}

/// The normalised cutoff curve: (v + 0.002) x scale x pi/2 with
/// v = clampUnit((FastExp(6.15 clampUnit(c)) - 1) / (FastExp(6.15) - 1)).
/// The result is limited to its value at 44.1 kHz and cutoff 1, so that at
/// device rates below 44.1 kHz the top of the range stays just below the
/// Nyquist frequency instead of turning the sections unstable. At 44.1 kHz
/// and above the limit never applies.
inline double cutoffCurve(float cutoff, float frequencyScale) noexcept
{
    double w = cutoffCurveUnlimited(cutoff, frequencyScale);
    if (!(w <= detail::kCurveLimit)) // also catches the NaN of a rate of 0
        w = detail::kCurveLimit;
    return w;
}

/// Low-pass to low-pass substitution coefficient for a class-scaled curve
/// value w: a = kLowpassShiftScale w, alpha = S(0.5 - a) / S(0.5 + a).
inline double lowpassShift(double w) noexcept
{
    const double a = kLowpassShiftScale * w;
    return FastSinCos::sine(0.5 - a) / FastSinCos::sine(0.5 + a);
}
/// Low-pass to high-pass: a = kHighpassShiftScale w, alpha = -C(0.5 + a) / C(a - 0.5).
inline double highpassShift(double w) noexcept
{
    const double a = kHighpassShiftScale * w;
    return -FastSinCos::cosine(0.5 + a) / FastSinCos::cosine(a - 0.5);
}

namespace FilterDesign {

/// Writes (overwrite) or adds count linear magnitudes of num / den at points
/// spaced evenly in octaves over the ten octaves below the Nyquist frequency
/// (pi/1024 up to but excluding pi radians per sample). num[0..order];
/// den in feedback form 1 - den[1] z^-1 - ... (den[0] ignored).
void polynomialResponse(const double* num, const double* den, int order, float* out, int count, float gain,
    bool overwrite) noexcept;

/// The same magnitudes for sections in series (parallel false) or side by
/// side (parallel true), evaluated section by section. Equal to expanding the
/// sections with cascadeSections or parallelSections and calling
/// polynomialResponse, but without the cancellation that an expanded
/// high-order polynomial suffers when its poles crowd near z = 1 (a
/// six-pole low-pass at a low corner and full resonance loses 0.3 % that way).
void sectionResponse(const float* sections, int sectionCount, bool parallel, float* out, int count,
    float gain, bool overwrite) noexcept;

/// Series connection of order/2 sections (at most three) into num/den of
/// the given order; den in feedback form with den[0] = -1.
void cascadeSections(const float* sections, int order, double* num, double* den) noexcept;

/// Two sections side by side: num (negated sum over the common
/// denominator) and den of order 4.
void parallelSections(const float* sections, double* num, double* den) noexcept;

/// Section k of a poles-pole Butterworth (ripple 0) or Chebyshev (ripple in
/// percent) low-pass at 1 radian per sample, by the bilinear transform.
void prototypeSection(int k, int poles, float ripple, float* section) noexcept;

/// The first-order prototype b0, b1, f1.
void onePolePrototype(float* out) noexcept;

} // namespace FilterDesign

/// Angular frequency (radians per sample) of response point i of count.
double responsePointFrequency(int i, int count) noexcept;

} // namespace zorvik
