// The shared numeric routines: clamping, series, cutoff curve, prototypes,
// polynomial combination and response evaluation.

#include "Engine/Dsp/FilterDesign.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorvik {
namespace {

constexpr double kPi = 3.141592653589793;

// NaN has no order, so its sign bit decides the result here: a negative NaN goes to 0 and a
// positive one to 1, the same ends that the infinities reach.
TEST(ClampUnit, LimitsOrdinaryInfiniteAndNanInputs)
{
    struct Case {
        float in;
        float out;
    } cases[] = {
        {-5.0f, 0.0f},
        {0.5f, 0.5f},
        {5.0f, 1.0f},
        {0.0f, 0.0f},
        {1.0f, 1.0f},
        {0.25f, 0.25f},
        {std::numeric_limits<float>::infinity(), 1.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
        {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
    };
    // The failure message prints the sign bit separately, because the two NaN rows differ in
    // nothing else.
    for (const Case& c : cases)
        EXPECT_EQ(clampUnit(c.in), c.out) << "input " << c.in << " sign " << std::signbit(c.in);
}

// The limit is the sign-and-exponent test: bit 30 set (|v| >= 2, infinities,
// NaNs) gives 2 with v's sign, anything else passes unchanged, bit for bit,
// over a stride through every bit pattern and at the edges.
TEST(ClampTwo, IsTheSignAndExponentTest)
{
    // The expected value is built from integers alone. For example, -3.0f is 0xC0400000: bit 30 is
    // set, so the sign bit joined to the pattern of 2.0f (0x40000000) gives 0xC0000000, which is
    // -2.
    auto byBits = [](std::uint32_t b) {
        return (b & 0x40000000u) ? (b & 0x80000000u) | std::bit_cast<std::uint32_t>(2.0f) : b;
    };
    // Patterns are compared instead of floats, because NaN never equals itself and -0 equals +0. A
    // failed ASSERT returns only from this lambda, so the loops below carry on with the next
    // pattern.
    auto check = [&](std::uint32_t b) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(clampTwo(std::bit_cast<float>(b))), byBits(b))
            << std::hex << b;
    };
    // The counter has 64 bits because the bound 2^32 does not fit in 32, where the loop would wrap
    // and never end. The odd stride changes the low mantissa bits as well as the high ones, over
    // about a million patterns.
    for (std::uint64_t b = 0; b < (std::uint64_t(1) << 32); b += 4099)
        check(std::uint32_t(b));
    // The stride steps over the exact boundary, so it is listed here: 2.0f is the first positive
    // pattern with bit 30 set, and its neighbour towards zero, 0x3FFFFFFF, is the last one to pass
    // unchanged.
    for (float v : {2.0f, -2.0f, std::nextafter(2.0f, 0.0f), std::nextafter(-2.0f, 0.0f), -0.0f, 0.0f,
             std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max(),
             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN()})
        check(std::bit_cast<std::uint32_t>(v));
}

TEST(FastSeries, MatchTheirTruncatedPolynomials)
{
    FastExp e;
    // Exact equality shows that tiny arguments return the constant 1, since even the linear term
    // would give 1.00005.
    EXPECT_EQ(e(0.00005), 1.0);
    // The true exponential of 6.15 is about 468.7. The sum up to x^8 reaches only 389.68, so a
    // more accurate implementation would fail here.
    EXPECT_NEAR(e(6.15), 389.6768, 0.0005);
    EXPECT_NEAR(e(1.0), std::exp(1.0), 3e-5); // truncated after x^8
    EXPECT_EQ(FastSinCos::sine(0.00009), 0.0);
    EXPECT_EQ(FastSinCos::cosine(-0.00009), 1.0);
    // x + s3 x^3 + s5 x^5 + s7 x^7 with float coefficients
    const double x = 1.2;
    // The coefficients are rounded to float before widening. Plain double fractions would shift
    // the sum by several 1e-9, far more than the few units in the last place that EXPECT_DOUBLE_EQ
    // allows.
    EXPECT_DOUBLE_EQ(FastSinCos::sine(x),
        x + double(-1.0f / 6) * std::pow(x, 3) + double(1.0f / 120) * std::pow(x, 5)
            + double(-1.0f / 5040) * std::pow(x, 7));
    EXPECT_DOUBLE_EQ(FastSinCos::cosine(0.7),
        1 + double(-0.5f) * 0.49 + double(1.0f / 24) * std::pow(0.7, 4)
            + double(-1.0f / 720) * std::pow(0.7, 6));
}

// v of the cutoff curve, recovered from W.
double curveValue(float cutoff)
{
    const float s = frequencyScaleFor(44100.0f);
    // Inverts W = s * (pi / 2) * (v + 0.002), so v = 0 still stands for a small positive W. The
    // unlimited curve is used so that the limit at the top cannot distort v.
    return cutoffCurveUnlimited(cutoff, s) / (double(s) * kPi / 2) - double(0.002f);
}

TEST(CutoffCurve, RunsFromZeroToOneAndClampsOutsideInputs)
{
    EXPECT_NEAR(curveValue(0.0f), 0.0, 1e-9);
    EXPECT_NEAR(curveValue(0.9f), 0.5786, 0.0001);
    EXPECT_NEAR(curveValue(1.0f), 0.99999993, 2e-7);
    const float s = frequencyScaleFor(48000.0f);
    EXPECT_EQ(cutoffCurve(-3.0f, s), cutoffCurve(0.0f, s));
    EXPECT_EQ(cutoffCurve(7.0f, s), cutoffCurve(1.0f, s));
    EXPECT_EQ(cutoffCurve(std::numeric_limits<float>::quiet_NaN(), s), cutoffCurve(1.0f, s));
}

TEST(CutoffCurve, SameHertzAtEveryRateAboveTheReferenceRate)
{
    for (float rate : {44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        // W is half the digital angle, so W * rate / pi is in hertz and W = pi / 2 is the Nyquist
        // frequency.
        double hz = cutoffCurve(0.5f, frequencyScaleFor(rate)) * rate / kPi;
        EXPECT_NEAR(hz, cutoffCurve(0.5f, frequencyScaleFor(44100.0f)) * 44100.0 / kPi, 0.01) << rate;
    }
}

// Low device rates: the top of the range stops at its 44.1 kHz angle; at
// 44.1 kHz and above the limit never changes a single bit.
TEST(CutoffCurve, TopIsLimitedBelowTheReferenceRateOnly)
{
    for (float rate : {44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f}) {
        const float s = frequencyScaleFor(rate);
        for (int i = 0; i <= 1000; ++i) {
            float c = i / 1000.0f;
            ASSERT_EQ(cutoffCurve(c, s), cutoffCurveUnlimited(c, s)) << rate << " " << c;
        }
    }
    const double top = cutoffCurve(1.0f, frequencyScaleFor(44100.0f));
    // The low-pass corner 2a = 2 x 0.99878 x 0.99 x top: 0.989 of the Nyquist frequency.
    EXPECT_NEAR(2 * 0.9987809049669 * 0.99 * top / kPi, 0.989, 0.0005);
    for (float rate : {22050.0f, 32000.0f}) {
        const float s = frequencyScaleFor(rate);
        EXPECT_GT(cutoffCurveUnlimited(1.0f, s), kPi / 2) << "unlimited curve passes Nyquist at " << rate;
        EXPECT_EQ(cutoffCurve(1.0f, s), top);
        // At 0.3 even the low rates stay under the limit, so the limited and unlimited curves must
        // agree exactly; the limit cuts the top off and does not rescale the range.
        EXPECT_LT(cutoffCurve(0.3f, s), top);
        EXPECT_EQ(cutoffCurve(0.3f, s), cutoffCurveUnlimited(0.3f, s));
    }
    EXPECT_EQ(cutoffCurve(0.5f, frequencyScaleFor(0.0f)), top); // a rate of 0 gives the top, not NaN
}

TEST(PolynomialResponse, WritesOrAddsMagnitudesAtOctaveSpacedPoints)
{
    // The leading denominator entry is set to 123 to show that it has no effect: the result is the
    // numerator 1 times the gain 0.5.
    const double num0[1] = {1.0}, den0[1] = {123.0};
    float out[16];
    FilterDesign::polynomialResponse(num0, den0, 0, out, 16, 0.5f, true);
    for (float v : out)
        EXPECT_EQ(v, 0.5f);
    // With the last argument false the response is added to what the buffer holds: 0.5 + 0.25 =
    // 0.75.
    FilterDesign::polynomialResponse(num0, den0, 0, out, 16, 0.25f, false);
    for (float v : out)
        EXPECT_EQ(v, 0.75f);

    // A two-point average has magnitude cos(w / 2). The points start at pi / 1024 and span ten
    // octaves, so point 15 of 16 lies at pi * 2^(-10 + 9.375), about 0.648 pi, where the cosine is
    // 0.5246.
    const double num[2] = {0.5, 0.5}, den[2] = {99.0, 0.0};
    FilterDesign::polynomialResponse(num, den, 1, out, 16, 1.0f, true);
    EXPECT_NEAR(out[0], std::cos(kPi / 1024 / 2), 1e-6);
    EXPECT_NEAR(out[15], 0.5246, 0.0001);
    EXPECT_NEAR(responsePointFrequency(15, 16), kPi * std::exp2(-0.625), 1e-9);

    // A count of zero must leave the buffer alone, which the marker value 7 reveals.
    out[0] = 7.0f;
    FilterDesign::polynomialResponse(num, den, 1, out, 0, 1.0f, true);
    EXPECT_EQ(out[0], 7.0f);
}

TEST(PrototypeSection, ButterworthSectionsAtOneRadian)
{
    float s[5];
    // The arguments are section index, filter order and ripple, where zero ripple gives
    // Butterworth. With t = tan(0.5) = 0.5463, b0 = t^2 / (1 + sqrt(2) t + t^2) = 0.1441, the last
    // entry.
    FilterDesign::prototypeSection(0, 2, 0.0f, s);
    const float expected2[5] = {0.28820994f, 0.14410497f, 0.67749089f, -0.25391075f, 0.14410497f};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(s[i], expected2[i], 2e-8) << i;

    float four[10];
    FilterDesign::prototypeSection(0, 4, 0.0f, four);
    FilterDesign::prototypeSection(1, 4, 0.0f, four + 5);
    const float expected4[10] = {0.2586323f, 0.1293162f, 0.6079632f, -0.1252278f, 0.1293162f, 0.3477245f,
        0.1738622f, 0.8173909f, -0.5128398f, 0.1738622f};
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(four[i], expected4[i], 2e-7) << i;
    double num[7], den[7];
    // The second argument is the filter order, not the number of sections: order 4 reads two
    // sections of five floats.
    FilterDesign::cascadeSections(four, 4, num, den);
    double n = 0, d = 0;
    // At 0 Hz z is 1, so each polynomial is the sum of its coefficients. Feedback terms are stored
    // with the sign they have in the recursion, hence the denominator 1 - den[1] - den[2] and so
    // on.
    for (int k = 0; k <= 4; ++k) {
        n += num[k];
        d += k == 0 ? 1.0 : -den[k];
    }
    EXPECT_EQ(den[0], -1.0);
    EXPECT_NEAR(n / d, 1.0, 1e-6); // unity gain at 0 Hz

    const float b0[3] = {0.12679227f, 0.14410497f, 0.18874280f};
    const float f1[3] = {0.59609747f, 0.67749089f, 0.88734984f};
    const float f2[3] = {-0.10326654f, -0.25391075f, -0.64232099f};
    // The feedback term f2 grows in size with the index, so later sections are more resonant. The
    // middle one equals the single section of order 2.
    for (int k = 0; k < 3; ++k) {
        FilterDesign::prototypeSection(k, 6, 0.0f, s);
        EXPECT_NEAR(s[4], b0[k], 2e-8);
        EXPECT_EQ(s[1], s[4]);
        EXPECT_NEAR(s[0], 2 * s[4], 1e-7);
        EXPECT_NEAR(s[2], f1[k], 2e-7);
        EXPECT_NEAR(s[3], f2[k], 2e-7);
    }
}

TEST(PrototypeSection, ChebyshevRippleShowsInThePassBand)
{
    float s[5];
    FilterDesign::prototypeSection(0, 2, 10.0f, s);
    // A section is stored as b1, b2, f1, f2, b0, so b0 has to be moved to the front for the
    // polynomial form, and the denominator starts with -1.
    double num[3] = {s[4], s[0], s[1]}, den[3] = {-1, s[2], s[3]};
    float out[64];
    FilterDesign::polynomialResponse(num, den, 2, out, 64, 1.0f, true);
    float peak = 0;
    for (float v : out)
        peak = std::max(peak, v);
    EXPECT_GT(peak, 1.0f); // a Chebyshev section peaks inside its pass band
}

TEST(ParallelSections, SectionWithItselfDoublesTheMagnitude)
{
    float two[10];
    FilterDesign::prototypeSection(0, 2, 0.0f, two);
    FilterDesign::prototypeSection(0, 2, 0.0f, two + 5);
    // Adding two second-order sections over a common denominator gives order 4, hence five
    // coefficients each.
    double pn[5], pd[5], cn[7], cd[7];
    FilterDesign::parallelSections(two, pn, pd);
    FilterDesign::cascadeSections(two, 2, cn, cd);
    float par[32], single[32];
    FilterDesign::polynomialResponse(pn, pd, 4, par, 32, 1.0f, true);
    FilterDesign::polynomialResponse(cn, cd, 2, single, 32, 1.0f, true);
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(par[i], 2 * single[i], 1e-5 * (1 + single[i])) << i;
}

// Section-by-section evaluation equals the expanded polynomials where those
// are well conditioned.
TEST(SectionResponse, MatchesTheExpandedPolynomials)
{
    float three[15];
    for (int k = 0; k < 3; ++k)
        FilterDesign::prototypeSection(k, 6, 0.0f, three + 5 * k);
    double n[7], d[7];
    FilterDesign::cascadeSections(three, 6, n, d);
    float a[40], b[40];
    FilterDesign::polynomialResponse(n, d, 6, a, 40, 0.8f, true);
    // Here the second argument counts sections, unlike the order passed to cascadeSections, and
    // false multiplies the section responses together.
    FilterDesign::sectionResponse(three, 3, false, b, 40, 0.8f, true);
    for (int i = 0; i < 40; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-6) << i;
    double pn[5], pd[5];
    FilterDesign::parallelSections(three, pn, pd);
    FilterDesign::polynomialResponse(pn, pd, 4, a, 40, 1.0f, true);
    // True sums the sections instead. Only the first two of the three are used, to match what
    // parallelSections combined.
    FilterDesign::sectionResponse(three, 2, true, b, 40, 1.0f, true);
    for (int i = 0; i < 40; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-6) << i;
    // The buffer still holds the previous sum, so adding the same response again must give twice
    // a[i]; the tolerance doubles with it.
    FilterDesign::sectionResponse(three, 2, true, b, 40, 1.0f, false);
    for (int i = 0; i < 40; ++i)
        EXPECT_NEAR(2 * a[i], b[i], 2e-6) << i;
}

} // namespace
} // namespace zorvik
