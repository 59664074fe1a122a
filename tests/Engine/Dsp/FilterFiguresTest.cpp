// Coefficients, corners, peaks and gains of each filter class at 44.1 kHz
// (and the rate independence of the corners).

#include "FilterTestSupport.h"

#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvik {
namespace {

using test::crossing;
using test::findPeak;
using test::magnitude;
using test::makeFilter;

// Checks the fixed figures of the filter classes in two ways. Most tests make a filter, set cutoff
// and resonance, then read gains, corners or peaks from the response worked out from its live
// coefficients, with no samples run. Others compare coefficients, prototypes or state words
// directly, or push constant, alternating or step signals through process. Resonance 0 is the
// reference point, where pass bands have unity gain. The longest test rebuilds the four-pole
// low-pass and high-pass design from scratch and demands identical floats, so a change in the
// order of arithmetic there can fail it even when the response barely moves.
constexpr double kRate = 44100.0;
// Half the sample rate as an angle in radians per sample, which is pi. The tests below also use it
// as plain pi when converting between angle and hertz.
constexpr double kNyquistW = 3.141592653589793;

// Reads the gain at angle 0 from the live coefficients, so the result is the linear small-signal
// gain: no samples are run and the soft limiters play no part.
double dcGain(const CutoffFilter& f)
{
    return magnitude(test::liveResponse(f), 0.0);
}
// The counterpart for high-passes, whose pass band ends at half the sample rate rather than at 0
// Hz.
double nyquistGain(const CutoffFilter& f)
{
    return magnitude(test::liveResponse(f), kNyquistW);
}

// ---------------------------------------------------------------------------

TEST(OnePoleFilters, CoefficientsAtTheEndsOfTheRange)
{
    auto lp = makeFilter(kLp1Pole, 44100);
    auto& l = static_cast<Lp1PoleFilter&>(*lp);
    EXPECT_EQ(l.prototype[0], 0.2618715167045593f);
    EXPECT_EQ(l.prototype[1], 0.2618715167045593f);
    EXPECT_EQ(l.prototype[2], 0.29340800642967224f);
    // The three words act as two feed-forward terms and one feedback term, so the gain at 0 Hz is
    // (c0 + c1) / (1 - c2). At cutoff 0 that is 0.0061812 / 0.00618, or about 1; at cutoff 1 it is
    // 1.96884 / 1.96883. A change to one word must therefore be matched by the others.
    l.setCutoffResonance(0.0f, 0.0f);
    EXPECT_NEAR(l.coefficients[2], 0.99382, 0.00001);
    EXPECT_NEAR(l.coefficients[0], 0.0030906, 0.0000005);
    // Floats near 0.003 are about 2.3e-10 apart, so this allows the two words to differ by a few
    // rounding steps but no more.
    EXPECT_NEAR(l.coefficients[1], l.coefficients[0], 1e-9);
    l.setCutoffResonance(1.0f, 0.0f);
    EXPECT_NEAR(l.coefficients[2], -0.96883, 0.00001);
    EXPECT_NEAR(l.coefficients[0], 0.98442, 0.00001);

    auto hp = makeFilter(kHp1Pole, 44100);
    auto& h = static_cast<Hp1PoleFilter&>(*hp);
    h.setCutoffResonance(0.0f, 0.0f);
    EXPECT_NEAR(h.coefficients[2], 0.99489, 0.00001);
    EXPECT_NEAR(h.coefficients[0], 0.99744, 0.00001);
    // Opposite signs cancel a constant input. At half the sample rate the two terms add instead: 2
    // x 0.99744 / (1 + 0.99489) is about 1.
    EXPECT_NEAR(h.coefficients[1], -h.coefficients[0], 1e-7);
}

// -3 dB points at resonance 0 for the classes whose corner is 2a. (The
// high-pass top lies 0.25 % above its nominal 2a = 20.23 kHz: the cosine
// series is least exact there.)
TEST(CutoffFilters, MinusThreeDecibelCornersAt44k)
{
    // One corner to look for: hz is the expected frequency and tolerance the permitted error, both
    // in hertz. Tolerances widen towards the top, from 0.2 Hz at the bottom to 60 Hz at cutoff 1.
    struct Case {
        int cls;
        float cutoff;
        double hz;
        double tolerance;
    } cases[] = {
        {kLp1Pole, 0.0f, 43.5, 0.2},
        {kLp1Pole, 0.5f, 1194, 2},
        {kLp1Pole, 1.0f, 21800, 60},
        {kHp1Pole, 0.0f, 36.0, 0.2},
        {kHp1Pole, 0.5f, 988, 2},
        {kHp1Pole, 1.0f, 18000, 60},
        {kLp2Pole, 0.0f, 43.5, 0.2},
        {kLp2Pole, 1.0f, 21800, 60},
        {kHp2Pole, 0.0f, 40.4, 0.2},
        {kHp2Pole, 1.0f, 20230, 60},
        {kLp4Pole, 0.5f, 1194, 2},
        {kHp4Pole, 0.5f, 988, 2},
        {kLp6Pole, 0.0f, 43.5, 0.2},
        {kLp6Pole, 0.5f, 1194, 2},
        {kLp6Pole, 1.0f, 21800, 60},
    };
    for (const Case& c : cases) {
        auto f = makeFilter(c.cls, float(kRate));
        f->setCutoffResonance(c.cutoff, 0.0f);
        // The level sought is sqrt(0.5), about 0.7071 or -3 dB, relative to a pass band of 1; this
        // holds because resonance is 0. The upper bound must lie very close to 22050 Hz, since the
        // highest low-pass corner in the table is 21800 Hz.
        double hz = crossing(*f, kRate, std::sqrt(0.5), 1.0, kRate / 2 * 0.99999);
        EXPECT_NEAR(hz, c.hz, c.tolerance) << "class " << c.cls << " cutoff " << c.cutoff;
    }
}

TEST(CutoffFilters, CornerInHertzIsTheSameAtEveryRate)
{
    for (int cls : {kLp2Pole, kHp4Pole, kLp6Pole}) {
        // Zero means that no corner has been measured yet. The first rate, 44100, fills it in and
        // is then compared with itself, so the real comparisons are those at 48000 and 96000.
        double reference = 0;
        for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
            auto f = makeFilter(cls, rate);
            f->setCutoffResonance(0.5f, 0.0f);
            double hz = crossing(*f, rate, std::sqrt(0.5), 1.0, rate / 2 * 0.99999);
            if (reference == 0)
                reference = hz;
            // The tolerance is relative, 0.2 %: for a corner of 1194 Hz it permits about 2.4 Hz.
            EXPECT_NEAR(hz, reference, reference * 0.002) << cls << " at " << rate;
        }
    }
}

// Constant inputs: pass-band ends have unity gain at resonance 0.
TEST(CutoffFilters, UnityGainAtThePassBandEndAtResonanceZero)
{
    for (int cls : {kLp1Pole, kLp2Pole, kLp4Pole, kLp6Pole}) {
        for (float c : {0.0f, 0.5f, 1.0f}) {
            auto f = makeFilter(cls, 44100);
            f->setCutoffResonance(c, 0.0f);
            // Near cutoff 0 the poles sit close to z = 1 and the float
            // coefficients move the exact design gain by up to 0.2 %.
            EXPECT_NEAR(dcGain(*f), 1.0, c == 0.0f ? 0.003 : 2e-5) << cls << " " << c;
        }
    }
    // High-passes are checked at both ends: unity at half the sample rate and nothing at 0 Hz. The
    // band-reject, which passes both ends, has a test of its own further down.
    for (int cls : {kHp1Pole, kHp2Pole, kHp4Pole}) {
        for (float c : {0.0f, 0.5f, 1.0f}) {
            auto f = makeFilter(cls, 44100);
            f->setCutoffResonance(c, 0.0f);
            EXPECT_NEAR(nyquistGain(*f), 1.0, 2e-6) << cls << " " << c;
            EXPECT_NEAR(dcGain(*f), 0.0, 1e-5) << cls << " " << c;
        }
    }
}

// Confirms by running samples what the coefficient-based gains predict. A constant input probes 0
// Hz and an input that flips sign at each sample probes half the sample rate.
TEST(CutoffFilters, ConstantAndAlternatingInputsSettle)
{
    struct Case {
        int cls;
        bool alternating;
        float expected;
    } cases[] = {
        {kLp1Pole, false, 0.5f},
        {kHp1Pole, false, 0.0f},
        {kLp4Pole, false, 0.5f},
        {kHp4Pole, true, 0.5f},
        {kLp2Pole, false, 0.5f},
        {kLp6Pole, false, 0.5f},
    };
    for (const Case& c : cases) {
        auto f = makeFilter(c.cls, 44100);
        f->setCutoffResonance(0.5f, 0.0f);
        // The run must be long enough for the start-up transient to die below 1e-5; 20000 samples
        // are about 0.45 s at 44.1 kHz. The amplitude of 0.5 is below 1, where softLimit returns
        // its input unchanged.
        std::vector<float> x(20000);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = c.alternating && (i & 1) ? -0.5f : 0.5f;
        f->process(x.data(), int(x.size()));
        // The magnitude is compared because the alternating case ends on a sample of either sign,
        // depending on the filter's phase.
        EXPECT_NEAR(std::fabs(x.back()), c.expected, 1e-5) << c.cls;
    }
}

// ---------------------------------------------------------------------------

TEST(TwoPoleFilters, ResonancePeaksAndLevels)
{
    // Level and peak are separate expectations because resonance lowers the pass band while
    // raising the peak. At resonance 1 the level falls to 0.45 and the peak reaches about 6.3, a
    // ratio of 14.
    struct Case {
        int cls;
        float resonance;
        double level; // gain at 0 Hz (low-pass) or Nyquist (high-pass)
        double peakLo, peakHi;
    } cases[] = {
        {kLp2Pole, 1.0f, 0.45, 6.2, 6.4},
        {kLp2Pole, 0.5f, 0.5875, 2.04, 2.08},
        {kHp2Pole, 1.0f, 0.45, 6.2, 6.4},
        {kHp2Pole, 0.5f, 0.5875, 2.04, 2.08},
    };
    for (const Case& c : cases) {
        auto f = makeFilter(c.cls, 44100);
        f->setCutoffResonance(0.5f, c.resonance);
        double level = c.cls == kLp2Pole ? dcGain(*f) : nyquistGain(*f);
        EXPECT_NEAR(level, c.level, 1e-6) << c.cls << " " << c.resonance;
        auto peak = findPeak(*f, kRate);
        EXPECT_GE(peak.value, c.peakLo) << c.cls << " " << c.resonance;
        EXPECT_LE(peak.value, c.peakHi) << c.cls << " " << c.resonance;
    }
}

// Resonance folds back above 1: the design sees 1 - (1 - r)^2 clamped.
TEST(CutoffFilters, ResonanceFoldsBackAndCutoffClamps)
{
    // Two settings, a and b, that must lead to the same design.
    struct Pair {
        float a, b;
    };
    // Worked through 1 - (1 - r)^2: 2.0 gives 0; -1.0 and 3.0 both give 1 - 4 = -3, clamped to 0;
    // 1.5 gives 0.75, just as 0.5 does.
    const Pair resonancePairs[] = {{2.0f, 0.0f}, {-1.0f, 0.0f}, {1.5f, 0.5f}, {3.0f, 0.0f}};
    const Pair cutoffPairs[] = {{-0.5f, 0.0f}, {1.7f, 1.0f}};
    for (const auto& info : test::builtClasses()) {
        for (const Pair& p : resonancePairs) {
            auto x = makeFilter(info.moduleClass, 44100), y = makeFilter(info.moduleClass, 44100);
            x->setCutoffResonance(0.4f, p.a);
            y->setCutoffResonance(0.4f, p.b);
            FilterState sx, sy;
            x->getState(&sx);
            y->getState(&sy);
            // The comparison begins at word 4, where the results of the design are kept. The two
            // filters were given different raw settings, so equality here shows that folding or
            // clamping happened before the coefficients were made.
            for (int w = 4; w < FilterState::kWords; ++w)
                ASSERT_EQ(sx.word[w], sy.word[w]) << info.name << " resonance " << p.a << " word " << w;
        }
        for (const Pair& p : cutoffPairs) {
            auto x = makeFilter(info.moduleClass, 44100), y = makeFilter(info.moduleClass, 44100);
            x->setCutoffResonance(p.a, 0.3f);
            y->setCutoffResonance(p.b, 0.3f);
            FilterState sx, sy;
            x->getState(&sx);
            y->getState(&sy);
            for (int w = 4; w < FilterState::kWords; ++w)
                ASSERT_EQ(sx.word[w], sy.word[w]) << info.name << " cutoff " << p.a << " word " << w;
        }
    }
    // r = 1.5 folds to 0.75 in the two-pole level: (1 - 0.75) 0.55 + 0.45.
    auto f = makeFilter(kLp2Pole, 44100);
    f->setCutoffResonance(0.5f, 1.5f);
    EXPECT_NEAR(dcGain(*f), 0.5875, 1e-6);
}

TEST(CutoffFilters, ResonanceDoesNotTouchTheFirstOrderDesigns)
{
    // These three classes ignore resonance in their designs. They are also the ones whose copyFrom
    // leaves the voice's resonance alone, as the CopyFrom tests expect, so a class that starts to
    // use resonance needs both places changed.
    for (int cls : {kLp1Pole, kHp1Pole, kBp2Pole}) {
        auto x = makeFilter(cls, 44100), y = makeFilter(cls, 44100);
        x->setCutoffResonance(0.6f, 0.0f);
        y->setCutoffResonance(0.6f, 1.0f);
        // The setting is still stored even though the design does not use it.
        EXPECT_EQ(y->resonance, 1.0f);
        FilterState sx, sy;
        x->getState(&sx);
        y->getState(&sy);
        for (int w = 4; w < 10; ++w)
            EXPECT_EQ(sx.word[w], sy.word[w]) << cls;
    }
}

// ---------------------------------------------------------------------------

TEST(Bp2PoleFilter, PeaksAndZeroGainAtBothEnds)
{
    // Expected peak gain and its frequency, each with its own tolerance. The frequency tolerances
    // are loose, since a broad peak hardly changes in height around its top.
    struct Case {
        float cutoff;
        double peak, peakTolerance, hz, hzTolerance;
    } cases[] = {
        {0.5f, 0.47, 0.01, 1050, 60},
        {1.0f, 0.50, 0.01, 18200, 300},
        {0.0f, 0.18, 0.01, 77, 4},
    };
    for (const Case& c : cases) {
        auto f = makeFilter(kBp2Pole, 44100);
        f->setCutoffResonance(c.cutoff, 0.0f);
        auto& b = static_cast<Bp2PoleFilter&>(*f);
        // Exact equality is asked because these pairs make the zeros at the two ends. Equal terms
        // cancel when neighbouring samples alternate in sign, and opposite terms cancel on a
        // constant input; a rounding difference would leave a residue there.
        EXPECT_EQ(b.coefficients[0], b.coefficients[1]);
        EXPECT_EQ(b.coefficients[3], -b.coefficients[4]);
        auto peak = findPeak(*f, kRate);
        EXPECT_NEAR(peak.value, c.peak, c.peakTolerance) << c.cutoff;
        EXPECT_NEAR(peak.hz, c.hz, c.hzTolerance) << c.cutoff;
        EXPECT_NEAR(dcGain(*f), 0.0, 1e-9);
        EXPECT_NEAR(nyquistGain(*f), 0.0, 1e-7);
    }
}

// ---------------------------------------------------------------------------

TEST(FourPoleFilters, PrototypeIsRateIndependent)
{
    // The sample rate enters the design through frequencyScaleFor and the cutoff curve, so two
    // widely different rates must still hold identical prototype words.
    auto a = makeFilter(kLp4Pole, 22050), b = makeFilter(kLp4Pole, 192000);
    auto& x = static_cast<FourPoleFilter&>(*a);
    auto& y = static_cast<FourPoleFilter&>(*b);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(x.prototype[i], y.prototype[i]);
    // The ten words are two sections of five, ordered b1, b2, f1, f2, b0. Index 0 is thus b1 of
    // the first section and index 8 is f2 of the second.
    EXPECT_NEAR(x.prototype[0], 0.258632, 1e-6);
    EXPECT_NEAR(x.prototype[8], -0.512840, 1e-6);
}

TEST(FourPoleFilters, LowAndHighPassResonance)
{
    // The levels come close to g x g x outputGain, since the gain g is applied in both sections.
    // At resonance 0.5 the folded value R is 0.75 and q = 1 - R x R = 0.4375, so g is 0.803,
    // outputGain 0.859 and the product 0.554. At resonance 1, 0.65 x 0.65 x 0.75 gives 0.317.
    struct Case {
        int cls;
        float resonance;
        double peak, peakTolerance, level, levelTolerance;
    } cases[] = {
        {kLp4Pole, 1.0f, 25.7, 0.15, 0.31, 0.01},
        {kHp4Pole, 1.0f, 25.3, 0.15, 0.31, 0.01},
        {kLp4Pole, 0.5f, 6.0, 0.1, 0.55, 0.01},
        {kHp4Pole, 0.5f, 6.0, 0.1, 0.54, 0.01},
    };
    for (const Case& c : cases) {
        auto f = makeFilter(c.cls, 44100);
        f->setCutoffResonance(0.5f, c.resonance);
        double level = c.cls == kLp4Pole ? dcGain(*f) : nyquistGain(*f);
        EXPECT_NEAR(level, c.level, c.levelTolerance) << c.cls << " " << c.resonance;
        EXPECT_NEAR(findPeak(*f, kRate).value, c.peak, c.peakTolerance) << c.cls << " " << c.resonance;
    }
    auto f = makeFilter(kLp4Pole, 44100);
    f->setCutoffResonance(0.5f, 1.0f);
    // outputGain is 0.25 q + 0.75, with q = 0 at full resonance and q = 1 at none. Both results
    // are exact in a float, so no tolerance is needed.
    EXPECT_EQ(static_cast<FourPoleFilter&>(*f).outputGain, 0.75f);
    f->setCutoffResonance(0.5f, 0.0f);
    EXPECT_EQ(static_cast<FourPoleFilter&>(*f).outputGain, 1.0f);
}

// The low-pass and high-pass designs, both sections made side by side,
// against the design steps written out one section at a time in plain
// doubles: the same floats, bit for bit, over the range, beyond it and at
// rates below and above the reference rate.
TEST(FourPoleFilters, LowAndHighPassDesignsFollowTheirStepsExactly)
{
    // Values outside 0 to 1 are included on purpose: cutoffs of -0.5 and 1.3 have to be clamped by
    // the curve, and resonances of -0.2 and 2.5 fold below zero and clamp to 0.
    const float cutoffs[] = {-0.5f, 0.0f, 0.05f, 0.3f, 0.5f, 0.77f, 0.95f, 1.0f, 1.3f};
    const float resonances[] = {-0.2f, 0.0f, 0.25f, 0.5f, 0.9f, 1.0f, 1.5f, 2.5f};
    for (bool high : {false, true}) {
        for (float rate : {22050.0f, 44100.0f, 48000.0f, 96000.0f}) {
            auto f = makeFilter(high ? kHp4Pole : kLp4Pole, rate);
            for (float c : cutoffs) {
                for (float r : resonances) {
                    f->setCutoffResonance(c, r);
                    const float* proto = static_cast<FourPoleFilter&>(*f).prototype;
                    const float d = 1.0f - r;
                    // The folding is done in float and widened only afterwards. Computing d x d in
                    // double would round differently and break the bit-for-bit match.
                    const double R = double(clampUnit(1.0f - d * d));
                    const double q = 1.0 - R * R;
                    // The two constants add up to 1, so g is 1 without resonance and falls to
                    // about 0.65 at full resonance.
                    const double g = 0.35000002384185791 * q + 0.64999997615814209;
                    // 0.82 and 0.99 set the high-pass corner below the low-pass one for the same
                    // cutoff: 0.82 / 0.99 x 1194 Hz is about 989 Hz, in line with the 988 Hz in
                    // the corner table.
                    const double w = (high ? 0.82 : 0.99) * cutoffCurve(c, frequencyScaleFor(rate));
                    const double alpha = high ? highpassShift(w) : lowpassShift(w);
                    // Written as floats widened to double, since 0.647f and 0.647 are different
                    // numbers. They set how strongly resonance scales the feedback terms: at R = 1
                    // the first section's f2 grows by 1 + 6.294.
                    const double ra[2] = {double(0.647f), double(0.3f)},
                                 rb[2] = {double(6.294f), double(0.796f)};
                    double b0[2], b1[2], b2[2], f1[2], f2[2];
                    for (int k = 0; k < 2; ++k) {
                        const float* p = proto + 5 * k; // b1, b2, f1, f2, b0
                        const double F1 = double(p[2]) * (1.0 + ra[k] * R),
                                     F2 = double(p[3]) * (1.0 + rb[k] * R);
                        const double a2 = alpha * alpha;
                        // N and the five lines after it replace the unit delay in the prototype
                        // section by a first-order all-pass with shift alpha, which moves the
                        // corner without changing the shape. N brings the leading denominator term
                        // back to 1. With alpha = 0, N is 1 and the section comes out as it went
                        // in.
                        const double N = 1.0 / (1.0 + alpha * F1 - a2 * F2);
                        b1[k] = (double(p[0]) * (1.0 + a2) - 2.0 * alpha * (double(p[4]) + double(p[1]))) * N;
                        b2[k] = (a2 * double(p[4]) - alpha * double(p[0]) + double(p[1])) * N;
                        b0[k] = (a2 * double(p[1]) - alpha * double(p[0]) + double(p[4])) * N;
                        f1[k] = (2.0 * alpha + F1 * (1.0 + a2) - 2.0 * alpha * F2) * N;
                        f2[k] = (F2 - alpha * F1 - a2) * N;
                        // Negating the odd terms replaces z by -z, which mirrors the response so
                        // that 0 Hz and half the sample rate change places. The low-pass prototype
                        // thereby becomes a high-pass.
                        if (high) {
                            b1[k] = -b1[k];
                            f1[k] = -f1[k];
                        }
                    }
                    // One factor K serves both sections: g times the sum of their denominators
                    // over the sum of their numerators, taken at the pass-band end. For the
                    // high-pass that is z = -1, hence the alternating signs. The bracketing is
                    // part of the expectation, because regrouping the sums changes the rounding.
                    const double K = high ? g * (2.0 - ((f2[0] - f1[0]) + (f2[1] - f1[1])))
                            / (((b0[0] - b1[0]) + b2[0]) + ((b0[1] - b1[1]) + b2[1]))
                                          : g * (2.0 - (f1[0] + f2[0] + f1[1] + f2[1]))
                            / ((b0[0] + b1[0] + b2[0]) + (b0[1] + b1[1] + b2[1]));
                    const float* live = static_cast<FourPoleFilter&>(*f).coefficients;
                    for (int k = 0; k < 2; ++k) {
                        // Only the numerator words carry K; scaling the feedback words would move
                        // the poles. Narrowing to float happens here, once, after the double
                        // arithmetic is done.
                        const float want[5] = {
                            float(b1[k] * K), float(b2[k] * K), float(f1[k]), float(f2[k]), float(b0[k] * K)};
                        for (int i = 0; i < 5; ++i)
                            ASSERT_EQ(live[5 * k + i], want[i])
                                << (high ? "hp4" : "lp4") << " at " << rate << ", cutoff " << c
                                << ", resonance " << r << ", section " << k << ", coefficient " << i;
                    }
                    EXPECT_EQ(static_cast<FourPoleFilter&>(*f).outputGain, float(0.25 * q + 0.75));
                }
            }
        }
    }
}

TEST(FourPoleFilters, BandPassAndBandRejectCoefficientSets)
{
    auto bp = makeFilter(kBp4Pole, 44100);
    bp->setCutoffResonance(0.5f, 0.3f);
    auto& b = static_cast<FourPoleFilter&>(*bp);
    // The first five words have b1 = 2 b0 and b2 = b0, a low-pass section; the last five have b1 =
    // -2 b0, a high-pass one. The band-reject set below has the same feedback words and differs in
    // its numerator scale.
    const float expectedBp[10] = {0.008828412f, 0.004414206f, 1.881653f, -0.9010779f, 0.004414206f,
        -1.760444f, 0.8802222f, 1.926939f, -0.9465747f, 0.8802222f};
    // The relative part suits expected values written with about seven digits; the small absolute
    // part keeps the bound above zero.
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(b.coefficients[i], expectedBp[i], std::fabs(expectedBp[i]) * 2e-6 + 1e-9) << i;
    // At resonance 0.3 the folded value is 1 - 0.49 = 0.51, so q = 1 - 0.2601 = 0.7399 and 0.25 q
    // + 0.75 = 0.934975.
    EXPECT_NEAR(b.outputGain, 0.934975f, 1e-6);

    auto br = makeFilter(kBr4Pole, 44100);
    br->setCutoffResonance(0.5f, 0.3f);
    auto& r = static_cast<FourPoleFilter&>(*br);
    const float expectedBr[10] = {0.008721913f, 0.004360957f, 1.881653f, -0.9010779f, 0.004360957f,
        -1.739208f, 0.8696039f, 1.926939f, -0.9465747f, 0.8696039f};
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(r.coefficients[i], expectedBr[i], std::fabs(expectedBr[i]) * 2e-6 + 1e-9) << i;
    EXPECT_EQ(r.outputGain, 1.0f);
}

TEST(FourPoleFilters, BandPeaksAndDip)
{
    auto bp = makeFilter(kBp4Pole, 44100);
    bp->setCutoffResonance(0.5f, 0.0f);
    auto p0 = findPeak(*bp, kRate);
    EXPECT_NEAR(p0.value, 0.708, 0.003);
    EXPECT_NEAR(p0.hz, 988, 10);
    bp->setCutoffResonance(0.5f, 1.0f);
    auto p1 = findPeak(*bp, kRate);
    EXPECT_NEAR(p1.value, 30.3, 0.2);
    EXPECT_NEAR(p1.hz, 1009, 10);

    auto br = makeFilter(kBr4Pole, 44100);
    br->setCutoffResonance(0.5f, 0.0f);
    auto r = test::liveResponse(*br);
    // The dip is found by stepping through the band, starting from a value well above the gains
    // expected there. The scan stays between 300 and 3000 Hz, around the expected 719 Hz, and its
    // 0.5 Hz step is far finer than the 10 Hz tolerance.
    double dip = 10, dipHz = 0;
    for (double hz = 300; hz < 3000; hz += 0.5) {
        // Converts hertz to radians per sample: 719 Hz at 44.1 kHz is about 0.102.
        double m = magnitude(r, 2 * kNyquistW * hz / kRate);
        if (m < dip) {
            dip = m;
            dipHz = hz;
        }
    }
    EXPECT_NEAR(dip, 0.26, 0.01);
    EXPECT_NEAR(dipHz, 719, 10);
}

// The centre F = w x rate / pi of the band filters over the cutoff range.
TEST(FourPoleFilters, BandCentreFollowsTheCurve)
{
    const struct {
        float cutoff;
        double hz;
    } cases[] = {{0.0f, 36.1}, {0.1f, 75.5}, {0.25f, 205.7}, {0.5f, 990.3}, {0.75f, 4452.7}, {0.9f, 10476.4},
        {0.98f, 16238.6}, {1.0f, 18081.0}};
    for (float rate : {44100.0f, 96000.0f})
        for (const auto& c : cases) {
            // Works on the curve alone, without making a filter. The factor 0.82 is the one the
            // high-pass design uses, so a change to it must be made in both places.
            double f = 0.82 * cutoffCurve(c.cutoff, frequencyScaleFor(rate)) * rate / kNyquistW;
            // The fixed 0.05 Hz covers expected values given to one decimal, which matters at the
            // low end, where 1e-4 of 36.1 Hz is almost nothing.
            EXPECT_NEAR(f, c.hz, c.hz * 1e-4 + 0.05) << c.cutoff << " at " << rate;
        }
}

TEST(FourPoleFilters, BandRejectPassesBothEndsWithItsSectionGain)
{
    for (float r : {0.0f, 0.5f, 1.0f}) {
        auto f = makeFilter(kBr4Pole, 44100);
        f->setCutoffResonance(0.5f, r);
        // Here q is the folded resonance itself, not 1 - R x R as in the design test. At r = 0.5,
        // q is 0.75 and G = 0.8 + 0.2 x 0.25 = 0.85, so an input of 0.25 settles at 0.2125.
        double q = 1.0 - (1.0 - r) * (1.0 - r);
        double G = 0.8 + 0.2 * (1.0 - q);
        std::vector<float> dc(30000, 0.25f), alt(30000);
        for (std::size_t i = 0; i < alt.size(); ++i)
            alt[i] = (i & 1) ? -0.25f : 0.25f;
        f->process(dc.data(), int(dc.size()));
        // Clears the history left by the constant run so that the alternating run starts from
        // rest; the coefficients stay as designed.
        f->reset();
        f->process(alt.data(), int(alt.size()));
        EXPECT_NEAR(dc.back(), 0.25 * G, 2e-5) << r;
        EXPECT_NEAR(std::fabs(alt.back()), 0.25 * G, 2e-5) << r;
    }
}

// ---------------------------------------------------------------------------

TEST(Lp6PoleFilter, ResonanceOneAtHalfCutoff)
{
    // The six-pole loses far more pass-band level to resonance than the four-pole, 0.066 against
    // 0.31, while its output gain ends at the same 0.75.
    auto f = makeFilter(kLp6Pole, 44100);
    f->setCutoffResonance(0.5f, 1.0f);
    EXPECT_NEAR(dcGain(*f), 0.066, 0.001);
    EXPECT_NEAR(findPeak(*f, kRate).value, 31.5, 0.2);
    EXPECT_EQ(static_cast<Lp6PoleFilter&>(*f).outputGain, 0.75f);
}

// ---------------------------------------------------------------------------
// The soft limiters between sections.

TEST(Limiters, SectionOutputsAreBentAboveUnitMagnitude)
{
    // Above magnitude 1 only the excess is scaled, and the sign is kept: -3.0 with slope 0.6 gives
    // -(1 + 0.6 x 2) = -2.2. The entries at 0.9 and 1.0 pin down that values up to and including 1
    // pass unchanged, so the curve has no jump.
    struct Case {
        double in;
        float slope;
        float out;
    } cases[] = {
        {2.0, 0.6f, 1.6f},
        {-3.0, 0.6f, -2.2f},
        {0.9, 0.6f, 0.9f},
        {1.5, 0.7f, 1.35f},
        {-3.0, 0.7f, -2.4f},
        {0.0, 0.7f, 0.0f},
        {1.0, 0.6f, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(softLimit(c.in, c.slope), c.out, 1e-6) << c.in << " slope " << c.slope;
}

// The high-pass limits its input: a step of 2.0 enters the first section as
// 1.6, so its output is exactly twice that of a step of 0.8 (which passes the
// limiter unchanged; scaling by 2 is exact in binary arithmetic).
TEST(Limiters, HighPassLimitsItsInput)
{
    // The step of 2.0 becomes 1 + 0.6 x 1 = 1.6. The exact factor of two then survives to the
    // output only if the rest of the path is linear at these levels, so a further limiter acting
    // on the louder signal would show up here.
    auto a = makeFilter(kHp4Pole, 44100), b = makeFilter(kHp4Pole, 44100);
    a->setCutoffResonance(0.3f, 0.0f);
    b->setCutoffResonance(0.3f, 0.0f);
    float x[64], y[64];
    for (int i = 0; i < 64; ++i) {
        x[i] = 2.0f;
        y[i] = 0.8f;
    }
    a->process(x, 64);
    b->process(y, 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(x[i], 2.0f * y[i]) << i;
}

} // namespace
} // namespace zorvik
