// The phaser, vowel, sample-and-hold, versatile and equaliser filters: their
// figures, their update rules, the guards against damaged settings, and the
// packed stereo loops against the portable ones.
#include "FilterTestSupport.h"

#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Dsp/FilterKernels.h"
#include "Engine/Dsp/FilterSelection.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace zorvik {
namespace {

constexpr double kPi = 3.141592653589793;
using Complex = std::complex<double>;

// Evaluates one second-order section on the unit circle at w radians per sample. The layout is
// unusual: c[4] weights the current input, c[0] and c[1] the two previous inputs, c[2] and c[3]
// the two previous outputs. Feedback is stored with a positive sign, hence the subtractions in the
// denominator. Every closed-form check of the vowel, sample-and-hold and equaliser filters relies
// on this order.
Complex section(const float* c, double w)
{
    const Complex z1 = std::polar(1.0, -w);
    const Complex num
        = static_cast<double>(c[4]) + static_cast<double>(c[0]) * z1 + static_cast<double>(c[1]) * z1 * z1;
    const Complex den = 1.0 - static_cast<double>(c[2]) * z1 - static_cast<double>(c[3]) * z1 * z1;
    return num / den;
}

// Takes an amplitude ratio, not a power ratio: 2 gives 6.02 dB and 4 gives 12.04 dB.
double db(double v)
{
    return 20.0 * std::log10(v);
}

/// Smallest value and its frequency over a fine logarithmic sweep.
template <class F> std::pair<double, double> extreme(F&& magnitude, double lo, double hi, bool lowest)
{
    // lo must be above zero, because the sweep multiplies its frequency and would never leave 0.
    // If hi is below lo, the result is simply the value at lo.
    double bestHz = lo;
    double best = magnitude(lo);
    for (double hz = lo; hz <= hi; hz *= 1.0005) {
        const double m = magnitude(hz);
        // The strict comparison keeps the first of several equal values, so on a flat stretch the
        // lowest frequency is reported.
        if (lowest ? m < best : m > best) {
            best = m;
            bestHz = hz;
        }
    }
    // The value comes first and its frequency second. The sweep moves in steps of 0.05 %, which is
    // 0.5 Hz at 1 kHz and bounds how exactly a notch can be located.
    return {best, bestHz};
}

// ---------------------------------------------------------------------------
// Phaser filter

double phaserMagnitude(const PhaserFilter& f, double hz, double rate)
{
    // Builds the response from the filter's own allpass coefficient and feedback. A stage has gain
    // 1 at all frequencies and only turns the phase, from 180 degrees at 0 Hz down to 0 at half
    // the rate. Four stages therefore sweep from 720 to 0 degrees, and the half-and-half mix with
    // the input cancels at 540 and 180 degrees: two notches.
    const double w = 2.0 * kPi * hz / rate;
    const Complex z1 = std::polar(1.0, -w);
    const double a = static_cast<double>(f.allpass());
    const Complex stage = (a - z1) / (1.0 - a * z1);
    const Complex chain = stage * stage * stage * stage;
    // The feedback takes the last stage's previous output: one sample late.
    return std::abs(0.5 * (1.0 + chain / (1.0 - static_cast<double>(f.feedback()) * z1 * chain)));
}

// Locates both notches by sweeping the closed-form response built from the filter's coefficients,
// so no audio is processed here. The feedback is zero for the notch checks; resonance and clamping
// follow on a separate object.
TEST(PhaserFilter, NotchesMoveWithTheCutoffAndScaleWithTheRate)
{
    struct Case {
        float cutoff;
        double low, high;
    };
    // low and high are the two notch frequencies in Hz at 44.1 kHz.
    for (const Case& c : {Case{0.0f, 116, 677}, Case{0.5f, 479, 2754}, Case{1.0f, 2021, 9849}}) {
        for (double rate : {44100.0, 88200.0}) {
            PhaserFilter f;
            f.setSampleRate(static_cast<float>(rate));
            f.setCutoffResonance(c.cutoff, 0.0f);
            // The notches belong to a fixed fraction of the sample rate, not to a fixed frequency:
            // at cutoff 0.5 the first lies at 479 Hz for 44.1 kHz and at 958 Hz for 88.2 kHz.
            const double scale = rate / 44100.0;
            auto mag = [&](double hz) { return phaserMagnitude(f, hz, rate); };
            // The two sweeps meet at twice the lower notch, so one notch falls into each window.
            // At cutoff 0.5 they cover 20 to 958 Hz and 958 to 4131 Hz.
            const auto first = extreme(mag, 20.0 * scale, c.low * scale * 2.0, true);
            const auto second = extreme(mag, c.low * scale * 2.0, c.high * scale * 1.5, true);
            EXPECT_NEAR(first.second, c.low * scale, c.low * scale * 0.01) << c.cutoff << " " << rate;
            EXPECT_NEAR(second.second, c.high * scale, c.high * scale * 0.01) << c.cutoff << " " << rate;
            // Without feedback the notch is an exact zero. The limit of 1e-3 leaves room for the
            // sweep stepping slightly past it.
            EXPECT_LT(first.first, 1e-3);
            // At both ends of the spectrum the four stages multiply to +1, so input and chain add
            // to exactly the input level. Offsets of 0.001 Hz stay just inside the ends.
            EXPECT_NEAR(mag(0.001), 1.0, 1e-6);
            EXPECT_NEAR(mag(rate / 2.0 - 1e-3), 1.0, 1e-6);
        }
    }
    PhaserFilter f;
    f.setSampleRate(44100.0f);
    f.setCutoffResonance(0.0f, 0.0f);
    EXPECT_NEAR(f.allpass(), 0.96078f, 1e-5f);
    f.setCutoffResonance(0.5f, 0.0f);
    EXPECT_NEAR(f.allpass(), 0.84787f, 1e-5f);
    f.setCutoffResonance(1.0f, 0.0f);
    EXPECT_NEAR(f.allpass(), 0.48148f, 1e-5f);
    // Full resonance at cutoff 0.5 swings from about 0.17 to 3.83.
    f.setCutoffResonance(0.5f, 1.0f);
    // The feedback raises the level at 0 Hz: a gain of 3.83 corresponds to a feedback near 0.85,
    // since 0.5 * (1 + 1 / 0.15) = 3.83.
    auto mag = [&](double hz) { return phaserMagnitude(f, hz, 44100.0); };
    EXPECT_NEAR(extreme(mag, 20.0, 20000.0, true).first, 0.17, 0.01);
    EXPECT_NEAR(mag(0.01), 3.83, 0.01);
    // Out-of-range settings act as their ends.
    f.setCutoffResonance(1.5f, 2.0f);
    // The values are compared for exact equality, so clamping has to happen before the
    // coefficients are calculated; limiting a result afterwards could differ in the last bits.
    const float a = f.allpass(), fb = f.feedback();
    f.setCutoffResonance(1.0f, 1.0f);
    EXPECT_EQ(a, f.allpass());
    EXPECT_EQ(fb, f.feedback());
}

// Connects the closed-form helper to the real sample loop, first with a constant and then with a
// sine. The notch test depends on this link, because it examines coefficients alone.
TEST(PhaserFilter, ProcessFollowsTheTransferFunctionAndSettlesOnAConstant)
{
    for (float r : {0.0f, 1.0f}) {
        PhaserFilter f;
        f.setSampleRate(44100.0f);
        f.setCutoffResonance(0.5f, r);
        std::vector<float> x(20000, 0.25f);
        f.process(x.data(), static_cast<int>(x.size()));
        // For a constant the allpass chain has gain 1, which leaves the mix and the feedback loop.
        // At full resonance the input 0.25 settles near 0.96, at zero resonance it stays 0.25. The
        // 20000 samples give the loop time to settle.
        const double expect = 0.5 * (1.0 + 1.0 / (1.0 - static_cast<double>(f.feedback()))) * 0.25;
        EXPECT_NEAR(x.back(), expect, 1e-4) << r;
        EXPECT_NEAR(expect / 0.25, r == 0.0f ? 1.0 : 3.83, 0.01);
    }
    // A 1 kHz sine comes out at the closed-form gain.
    PhaserFilter f;
    f.setSampleRate(44100.0f);
    f.setCutoffResonance(0.3f, 0.6f);
    const int n = 44100;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(std::sin(2.0 * kPi * 1000.0 * i / 44100.0));
    f.process(x.data(), n);
    double peak = 0.0;
    // The first half second is left out so the start-up transient cannot raise the peak. A 1 kHz
    // sine at 44.1 kHz visits 441 different phases, so the largest sample lies within about 0.003
    // % of the true amplitude.
    for (int i = n / 2; i < n; ++i)
        peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    EXPECT_NEAR(peak, phaserMagnitude(f, 1000.0, 44100.0), 2e-3);
}

// Separates three kinds of state: the sample counter that places control updates, the parameters a
// voice takes from its group, and the display curve. A reset clears the signal history without
// shifting the update grid, while setting the sample rate starts the grid again.
TEST(PhaserFilter, ResetKeepsTheGridCopyTakesCoefficientsNearbyAndCurve)
{
    PhaserFilter group;
    group.setSampleRate(44100.0f);
    group.setCutoffResonance(0.5f, 0.5f);
    PhaserFilter voice = group;
    std::vector<float> x(100, 0.1f);
    voice.cutoffMod = nullptr;
    voice.targetCutoff = 0.6f;
    voice.process(x.data(), 100);
    EXPECT_EQ(voice.sampleCounter, 100u);
    voice.reset();
    EXPECT_EQ(voice.sampleCounter, 100u);
    voice.setSampleRate(44100.0f);
    EXPECT_EQ(voice.sampleCounter, 0u);

    // Within 0.001: the prototype's coefficients, both cutoffs stay.
    voice.setCutoffResonance(0.5f, 0.5f);
    // The group moves by 0.0005, below the 0.001 threshold. The voice then takes the group's
    // finished coefficients while its own cutoff still reads 0.5, so cutoff and allpass()
    // deliberately describe slightly different settings. The resonance is copied in full.
    group.setCutoffResonance(0.5005f, 0.9f);
    voice.copyFrom(&group);
    EXPECT_EQ(voice.allpass(), group.allpass());
    EXPECT_EQ(voice.feedback(), group.feedback());
    EXPECT_EQ(voice.cutoff, 0.5f);
    EXPECT_EQ(voice.resonance, 0.9f);

    float one;
    group.cutoff = 0.25f;
    group.resonance = 0.75f;
    group.responseCurve(&one, 1);
    // The displayed curve is a drawn sinusoid, not the transfer function used above. With one
    // point, position 0, the result depends on resonance alone: 2 + 2 * sin(1.2 pi) = 0.82.
    EXPECT_NEAR(one, 2.0 + 2.0 * std::sin(1.6 * kPi * 0.75), 1e-5);
    std::vector<float> curve(16);
    group.cutoff = 1.0f;
    group.resonance = 0.0f;
    group.responseCurve(curve.data(), 16);
    // Cutoff 1 draws three and a half cycles over the width, and resonance 0 gives an amplitude of
    // 0.5 around 2. Point 0 is therefore 2.0 and point 1 about 2.49.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(curve[i], 2.0 + 0.5 * std::sin(7.0 * kPi * i / 16.0), 1e-5) << i;
}

// ---------------------------------------------------------------------------
// Vowel filters

template <class F> double vowelMagnitude(const F& f, double hz, double rate)
{
    // The sections run in parallel, so their complex responses are added before the magnitude is
    // taken. Adding magnitudes would hide the places where the two partly cancel.
    const double w = 2.0 * kPi * hz / rate;
    return std::abs(section(f.coefficients, w) + section(f.coefficients + 5, w));
}

// Runs one set of checks on both vowel classes: the level at the ends of the spectrum, the two
// peaks, and the treatment of settings outside 0 to 1. The figures come from coefficients, not
// from processed audio.
TEST(VowelFilters, LevelsPeaksAndFolding)
{
    struct Case {
        bool b;
        double levelAtFull;
        double peak1, peak1Db, peak2, peak2Db;
    };
    for (const Case& c : {Case{false, 0.524, 380, 14, 1815, 5}, Case{true, 0.592, 375, 17, 1720, 4.6}}) {
        // Generic, because the two vowel filters are separate types; the object is created further
        // down and handed in by reference.
        auto check = [&](auto& f) {
            f.setSampleRate(44100.0f);
            for (float r : {0.0f, 1.0f}) {
                f.setCutoffResonance(0.3f, r);
                // At resonance 0 both classes share the end level 0.864. They differ at full
                // resonance, 0.524 against 0.592.
                const double g = r == 0.0f ? 0.864 : c.levelAtFull;
                EXPECT_NEAR(vowelMagnitude(f, 0.0, 44100.0), g, 1e-4) << c.b << r;
                EXPECT_NEAR(vowelMagnitude(f, 22050.0, 44100.0), g, 1e-4) << c.b << r;
            }
            f.setCutoffResonance(0.5f, 0.5f);
            auto mag = [&](double hz) { return vowelMagnitude(f, hz, 44100.0); };
            // The windows 100 to 700 Hz and 1000 to 4000 Hz keep the two peaks apart, so the
            // stronger lower one cannot be reported twice.
            const auto p1 = extreme(mag, 100.0, 700.0, false);
            const auto p2 = extreme(mag, 1000.0, 4000.0, false);
            EXPECT_NEAR(p1.second, c.peak1, c.peak1 * 0.04) << c.b;
            EXPECT_NEAR(db(p1.first), c.peak1Db, 1.0) << c.b;
            EXPECT_NEAR(p2.second, c.peak2, c.peak2 * 0.04) << c.b;
            EXPECT_NEAR(db(p2.first), c.peak2Db, 1.0) << c.b;
            // Folding and clamping: 1.5 acts as 0.5, 2 as 0; -0.5 as 0, 1.5 as 1.
            float ref[10];
            // The row with resonance 2.5 tells reflection from wrapping: reflecting about 1 gives
            // 2 - 2.5 = -0.5, which then stops at 0, while wrapping would give 0.5.
            for (auto [cut, res, cut2, res2] :
                {std::tuple{0.4f, 1.5f, 0.4f, 0.5f}, std::tuple{0.4f, 2.5f, 0.4f, 0.0f},
                    std::tuple{-0.5f, 0.3f, 0.0f, 0.3f}, std::tuple{1.5f, 0.3f, 1.0f, 0.3f}}) {
                f.setCutoffResonance(cut2, res2);
                // The reference is copied out because the next call overwrites the coefficients of
                // the same object. Exact equality is expected, since both calls should reach the
                // same folded settings.
                std::copy(f.coefficients, f.coefficients + 10, ref);
                f.setCutoffResonance(cut, res);
                for (int i = 0; i < 10; ++i)
                    EXPECT_EQ(f.coefficients[i], ref[i]) << cut << " " << res;
            }
        };
        if (c.b) {
            VowelBFilter f;
            check(f);
        } else {
            VowelAFilter f;
            check(f);
        }
    }
}

// Recomputes the filter output with a plain loop over the same coefficients, so an error in how
// process() keeps its history or adds the sections shows up at the sample where it starts.
TEST(VowelFilters, ProcessEqualsTheTwoSectionsSideBySide)
{
    VowelAFilter f;
    f.setSampleRate(48000.0f);
    f.setCutoffResonance(0.7f, 0.4f);
    std::vector<float> x = test::noise(2000, 0.5f);
    std::vector<float> y = x;
    f.process(y.data(), 2000);
    // The same sections run by hand.
    double h[2][4] = {};
    for (int i = 0; i < 2000; ++i) {
        double sum = 0.0;
        for (int s = 0; s < 2; ++s) {
            const float* c = f.coefficients + 5 * s;
            // h[s] holds the previous two inputs in 0 and 1 and the previous two outputs in 2 and
            // 3, so the first four coefficients line up with the four history entries.
            const double out = static_cast<double>(c[4]) * x[i] + c[0] * h[s][0] + c[1] * h[s][1]
                + c[2] * h[s][2] + c[3] * h[s][3];
            // The older entry must be overwritten first. The other order would put the newest
            // value into both places.
            h[s][1] = h[s][0];
            h[s][0] = x[i];
            h[s][3] = h[s][2];
            // The fed-back output is rounded to single precision, while the sum keeps the double
            // value. The 1e-5 tolerance absorbs what rounding differences remain between the two
            // loops.
            h[s][2] = static_cast<float>(out);
            sum += out;
        }
        ASSERT_NEAR(y[i], sum, 1e-5) << i;
    }
}

// ---------------------------------------------------------------------------
// Sample and hold

TEST(SampleAndHoldFilter, HoldPeriodsFromCutoffAndFactor)
{
    struct Case {
        float rate, cutoff, factor;
        std::uint32_t period;
    };
    // The period is truncated after scaling, not rounded: 147 samples at factor 4 mean at least
    // 36.75 at factor 1, which still gives 36. Results below one sample, as with factor 0.25 at
    // cutoff 1 or factor 0, are raised to 1.
    for (const Case& c : {Case{44100, 0.0f, 1, 1012}, Case{44100, 0.5f, 1, 36}, Case{44100, 1.0f, 1, 2},
             Case{44100, 0.0f, 4, 4048}, Case{44100, 0.5f, 4, 147}, Case{44100, 1.0f, 4, 8},
             Case{44100, 1.0f, 0.25f, 1}, Case{96000, 0.5f, 1, 80}, Case{44100, 0.5f, 0, 1}}) {
        SampleAndHoldFilter f;
        f.setSampleRate(c.rate);
        f.setHoldFactor(c.factor);
        f.setCutoffResonance(c.cutoff, 0.0f);
        EXPECT_EQ(f.holdPeriod, c.period) << c.rate << " " << c.cutoff << " " << c.factor;
    }
    // Damaged factors: undefined and negative hold every sample, huge ones
    // stop at the longest period instead of converting an out-of-range value.
    for (float bad : {NAN, -3.0f, -INFINITY}) {
        SampleAndHoldFilter f;
        f.setSampleRate(44100.0f);
        f.setHoldFactor(bad);
        f.setCutoffResonance(0.5f, 0.0f);
        EXPECT_EQ(f.holdPeriod, 1u) << bad;
    }
    // Calls the conversion directly with 1e30, infinity and NaN. Converting a floating-point value
    // that does not fit an unsigned 32-bit integer is undefined in C++, so the limits have to
    // apply before the cast.
    EXPECT_EQ(SampleAndHoldFilter::holdPeriodFor(1e30, 0.003), 0xFFFFFFFFu);
    EXPECT_EQ(SampleAndHoldFilter::holdPeriodFor(INFINITY, 0.003), 0xFFFFFFFFu);
    EXPECT_EQ(SampleAndHoldFilter::holdPeriodFor(NAN, 0.003), 1u);
    // A group's record without a hold factor of its own holds for a cycle.
    DspModuleSlot slot;
    bool changed = false;
    FilterParameters p;
    p.type = kSampleAndHoldFilterSetting;
    p.cutoff = 0.5f;
    // This goes through the selection code instead of the class, leaving the record's hold factor
    // at its default. The result is 36, the same as factor 1 in the table above.
    ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f));
    EXPECT_EQ(static_cast<SampleAndHoldFilter*>(slot.filter())->holdPeriod, 36u);
    // The slot owns the filter that setFilterType() built, so the pointer from slot.filter() must
    // not be used after this call.
    slot.release();
}

// Follows one filter through holding, settling, display, state record and voice copy. The blocks
// share the object f, so their order matters: the later ones start from the cutoff and history the
// earlier ones leave.
TEST(SampleAndHoldFilter, HeldStepsLevelsStateAndCopies)
{
    SampleAndHoldFilter f;
    f.setSampleRate(44100.0f);
    f.setHoldFactor(1.0f);
    f.setCutoffResonance(0.5f, 0.0f);
    ASSERT_EQ(f.holdPeriod, 36u);
    f.reset();
    std::vector<float> x = test::noise(200, 1.0f);
    // Starting from NaN makes the first sample count: NaN equals nothing, so the comparison below
    // fails unless a hold happens at sample 0.
    float held = NAN;
    for (int i = 0; i < 200; ++i) {
        float s = x[i];
        // Samples go in one at a time so the held value can be read after each of them; a block
        // call would show only the last one.
        f.process(&s, 1);
        // After reset() the counter starts at a hold, which puts the hold instants at 0, 36, 72
        // and so on up to 180. Between them the held value must not move at all.
        if (i % 36 == 0) {
            EXPECT_EQ(f.heldA, f.lastA) << i; // a hold instant
            held = f.heldA;
        }
        EXPECT_EQ(f.heldA, held) << i;
    }
    // Resonance 0: a constant passes unchanged once settled; resonance 1
    // gives level 0.22.
    for (float r : {0.0f, 1.0f}) {
        f.setCutoffResonance(0.5f, r);
        f.reset();
        std::vector<float> c(20000, 0.5f);
        f.process(c.data(), 20000);
        // Here the two sections run one after the other, so their gains multiply, unlike the vowel
        // filters where they add. Reading the gain from the coefficients lets one comparison serve
        // both resonance settings.
        const double dc = std::abs(section(f.coefficients, 0.0) * section(f.coefficients + 5, 0.0));
        EXPECT_NEAR(c.back(), 0.5 * dc, 1e-4) << r;
        if (r == 0.0f) {
            EXPECT_NEAR(dc, 1.0, 1e-5);
        }
    }
    // The display curve is the two sections at unit scale, not zero.
    std::vector<float> curve(8);
    f.setCutoffResonance(0.5f, 0.0f);
    f.responseCurve(curve.data(), 8);
    EXPECT_NEAR(curve[0], 1.0f, 1e-3f);

    // The state record carries the hold counter.
    FilterState s;
    // 1234 is just a recognisable value. Clearing the counter before setState() proves that the
    // record brings it back.
    f.holdCounter = 1234;
    f.getState(&s);
    EXPECT_EQ(s.word[3], 1234u);
    f.holdCounter = 0;
    f.setState(&s);
    EXPECT_EQ(f.holdCounter, 1234u);

    // A voice follows a far cutoff edit at once (this class has no glide).
    SampleAndHoldFilter voice = f;
    SampleAndHoldFilter group = f;
    // The cutoff moves from 0.5 to 0.9, far beyond any small-change threshold, and the voice must
    // still match exactly in coefficients, period and cutoff after one copy.
    group.setCutoffResonance(0.9f, 0.3f);
    voice.copyFrom(&group);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(voice.coefficients[i], group.coefficients[i]);
    EXPECT_EQ(voice.holdPeriod, group.holdPeriod);
    EXPECT_EQ(voice.cutoff, 0.9f);
}

// Both channels receive identical samples, so they can differ only if the hold counter has moved
// on between them. Splitting the signal into ten blocks of 100 also makes the counter carry over
// from call to call.
TEST(SampleAndHoldFilter, StereoChannelsMeetTheSameHoldInstants)
{
    SampleAndHoldFilter f;
    f.setSampleRate(44100.0f);
    f.setHoldFactor(2.0f);
    f.setCutoffResonance(0.6f, 0.4f);
    f.reset();
    std::vector<float> l = test::noise(1000, 0.7f), r = l;
    for (int block = 0; block < 10; ++block)
        f.processStereo(l.data() + 100 * block, r.data() + 100 * block, 100);
    EXPECT_EQ(l, r);
}

// Checks the recovery after a block that cannot be represented: the output is muted and the
// recursive history cleared. One NaN left in the feedback would otherwise make all later output
// NaN.
TEST(SampleAndHoldFilter, ARunawayBlockIsSilencedAndTheFilterStartsAgainFromRest)
{
    SampleAndHoldFilter f, fresh;
    for (SampleAndHoldFilter* x : {&f, &fresh}) {
        x->setSampleRate(44100.0f);
        x->setCutoffResonance(0.6f, 0.4f);
        x->reset();
    }
    // The NaN sits at index 10, yet all 64 samples must come out as zero, including those before
    // it. The guard therefore acts on the whole block, not from the bad sample onwards.
    std::vector<float> loud(64, 1e30f);
    loud[10] = std::numeric_limits<float>::quiet_NaN();
    f.process(loud.data(), 64);
    for (float v : loud)
        ASSERT_EQ(v, 0.0f);
    // No NaN left in the history or the held value: what follows is the
    // output of a filter from rest (the hold instants keep counting).
    std::vector<float> a = test::noise(256, 0.5f), b = a;
    std::vector<float> skip(64, 0.0f);
    // The comparison filter runs 64 zeros to bring its hold counter to the same position. Without
    // this the two filters would sample the following noise at different instants.
    fresh.process(skip.data(), 64);
    f.process(a.data(), 256);
    fresh.process(b.data(), 256);
    // (A filter from rest carries only its tiny anti-denormal offset.)
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-20f) << i;
}

// ---------------------------------------------------------------------------
// Versatile filter

FilterParameters versatileRecord(
    float cutoff, const float res[3], const float wet[3], float shiftB, float shiftC)
{
    // The entries of res and wet belong to stages A, B and C in that order. Gain 0.5 is the
    // neutral setting, 0 dB, so level changes in these tests come from the stages. The stage types
    // keep their defaults unless a test sets them.
    FilterParameters p;
    p.type = kVersatileFilterSetting;
    p.cutoff = cutoff;
    p.resonance = res[0];
    p.resB = res[1];
    p.resC = res[2];
    p.bypA = wet[0];
    p.bypB = wet[1];
    p.bypC = wet[2];
    p.shiftB = shiftB;
    p.shiftC = shiftC;
    p.gain = 0.5f;
    return p;
}

// Walks 25920 combinations of resonance, wet amount, cutoff and shift on one filter object. The
// compensation multiplies the signal level, so a negative value would invert the polarity and a
// very large one would give a jump in loudness.
TEST(VersatileFilter, CompensationStaysFiniteAndPositiveOverTheGrid)
{
    VersatileFilter f;
    f.setSampleRate(44100.0f);
    double lowest = 1e9, highest = -1e9;
    const float values[] = {0.0f, 0.1f, 0.5f, 1.0f};
    const float wets[] = {0.0f, 0.5f, 1.0f};
    for (float ra : values)
        for (float rb : values)
            for (float rc : values)
                for (float wa : wets)
                    for (float wb : wets)
                        for (float wc : wets)
                            for (float cutoff : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
                                for (float shift : {0.0f, 0.25f, 1.0f}) {
                                    const float res[3] = {ra, rb, rc}, wet[3] = {wa, wb, wc};
                                    const FilterParameters p
                                        = versatileRecord(cutoff, res, wet, shift, shift);
                                    applyParameters(&p, &f);
                                    const double c = f.compensation;
                                    // A fatal check, so the run stops at the first bad combination
                                    // and prints its settings instead of reporting thousands of
                                    // related failures.
                                    ASSERT_TRUE(std::isfinite(c) && c > 0.0)
                                        << ra << rb << rc << " " << wa << wb << wc << " " << cutoff << " "
                                        << shift;
                                    lowest = std::min(lowest, c);
                                    highest = std::max(highest, c);
                                }
    std::printf("versatile compensation over the grid: %.4f .. %.4f\n", lowest, highest);
    EXPECT_LE(highest, 3.0);

    // The case that inverted the polarity at x 400 before the pair
    // denominators were held at 1 or more.
    const float res[3] = {1.0f, 0.5f, 0.1f}, wet[3] = {0.5f, 1.0f, 1.0f};
    const FilterParameters p = versatileRecord(1.0f, res, wet, 0.0f, 0.0f);
    applyParameters(&p, &f);
    // With both shifts at 0 the stages share one note, so different frequencies can only come from
    // their limits. The limit grows with resonance, and stage B has 0.5 here against 1.0 for stage
    // A.
    EXPECT_GT(f.f[0], f.f[1]); // stage B's limit put it below stage A
    EXPECT_GT(f.compensation, 0.0f);
    EXPECT_LT(f.compensation, 1.5f);
}

// Checks the figures a stage is built from: note, frequency limit, damping, type weights and
// output gain.
TEST(VersatileFilter, StageFiguresLimitsNotesAndWeights)
{
    VersatileFilter f;
    f.setSampleRate(44100.0f);
    const float zero[3] = {0, 0, 0};
    FilterParameters p = versatileRecord(1.0f, zero, zero, 0.0f, 0.0f);
    applyParameters(&p, &f);
    // Cutoff 0 to 1 spans the notes 20 to 131. With note 69 at 440 Hz, note 131 is 15804 Hz and
    // note 20 is 25.96 Hz.
    EXPECT_FLOAT_EQ(f.cutoffNote, 131.0f);
    EXPECT_NEAR(f.limit[0], 0.7352f, 1e-6f);
    EXPECT_NEAR(f.f[0], 0.7352f, 1e-6f); // 15804 Hz is beyond the limit
    p.cutoff = 0.0f;
    p.resonance = p.resB = p.resC = 1.0f;
    applyParameters(&p, &f);
    EXPECT_FLOAT_EQ(f.cutoffNote, 20.0f);
    EXPECT_NEAR(f.limit[0], 1.392f, 1e-3f);
    // Far below the limit the stage figure is the plain 2 pi * frequency / rate, about 0.0037
    // here. At 15804 Hz the same formula would give 2.25, which is why the limit of 0.7352 took
    // over above.
    EXPECT_NEAR(f.f[0], 25.96 * 6.283 / 44100.0, 1e-5);
    EXPECT_NEAR(f.q[0], 0.04f, 1e-6f);

    struct Types {
        float type, low, band, high;
    };
    // The type blends neighbouring outputs: low to band over the first half, band to high over the
    // second. 0.25 is half low and half band, and -3 stops at 0. Row 1 of the weights is stage B.
    for (const Types& t : {Types{0.0f, 1, 0, 0}, Types{0.5f, 0, 1, 0}, Types{1.0f, 0, 0, 1},
             Types{0.25f, 0.5f, 0.5f, 0}, Types{-3.0f, 1, 0, 0}}) {
        f.setStageType(VersatileFilter::kStageB, t.type, true);
        EXPECT_FLOAT_EQ(f.weights[1][0], t.low) << t.type;
        EXPECT_FLOAT_EQ(f.weights[1][1], t.band) << t.type;
        EXPECT_FLOAT_EQ(f.weights[1][2], t.high) << t.type;
    }
    // Output gain: -30 dB, 0 dB, +30 dB.
    for (auto [g, expect] : {std::pair{0.0f, 0.0316f}, std::pair{0.5f, 1.0f}, std::pair{1.0f, 31.62f}}) {
        p.gain = g;
        applyParameters(&p, &f);
        EXPECT_NEAR(f.outputGain, expect, expect * 1e-3f) << g;
    }
}

// With all three wet amounts at 0 and neutral gain the filter must be transparent despite strong
// resonances. The same object then serves the shift limit and the empty call.
TEST(VersatileFilter, DryStagesPassTheInputAndShiftModulationStopsAtStageA)
{
    VersatileFilter f;
    f.setSampleRate(44100.0f);
    const float res[3] = {0.7f, 0.3f, 0.9f}, dry[3] = {0, 0, 0};
    FilterParameters p = versatileRecord(0.4f, res, dry, 0.3f, 0.2f);
    applyParameters(&p, &f);
    f.reset();
    std::vector<float> x = test::noise(500, 0.8f), y = x;
    f.process(y.data(), 500);
    for (int i = 0; i < 500; ++i)
        ASSERT_FLOAT_EQ(y[i], x[i]) << i;

    // vfShift -1 with shifts below 80 semitones: B and C at stage A's note.
    float minus[16];
    std::fill(std::begin(minus), std::end(minus), -1.0f);
    f.shiftMod = minus;
    f.process(y.data(), 64);
    EXPECT_FLOAT_EQ(f.f[1], f.f[0]);
    EXPECT_FLOAT_EQ(f.f[2], f.f[0]);
    // The setting 0.3 stands for 0.3 * 80 = 24 semitones. Modulation works on a temporary value,
    // so the stored shift remains the starting point for the next update.
    EXPECT_FLOAT_EQ(f.shiftB, 24.0f); // the base shifts stay
    // A call of no samples consumes no control value and changes nothing.
    const std::uint32_t counter = f.sampleCounter;
    f.process(y.data(), 0);
    EXPECT_EQ(f.sampleCounter, counter);
}

// Shows how two channels can be run one after the other with a single filter: save the state,
// process the left channel, restore the state, exchange the histories, process the right channel.
TEST(VersatileFilter, StateRecordReplaysTheUpdatesForTheSecondChannel)
{
    VersatileFilter f;
    f.setSampleRate(48000.0f);
    const float res[3] = {0.6f, 0.4f, 0.8f}, wet[3] = {1.0f, 0.7f, 0.5f};
    FilterParameters p = versatileRecord(0.5f, res, wet, 0.25f, 0.25f);
    p.typeA = 0.2f;
    p.typeB = 0.6f;
    p.typeC = 0.9f;
    applyParameters(&p, &f);
    f.reset();
    float cut[16], q[16], shift[16], type[16], bypass[16];
    // The five control curves change at different rhythms, so an update that is skipped, doubled
    // or moved in the second pass would alter the output.
    for (int i = 0; i < 16; ++i) {
        cut[i] = 0.3f * std::sin(0.7f * static_cast<float>(i));
        q[i] = 0.2f * std::cos(0.5f * static_cast<float>(i));
        shift[i] = 0.1f * static_cast<float>(i % 3) - 0.1f;
        type[i] = 0.05f * static_cast<float>(i % 5);
        bypass[i] = -0.1f * static_cast<float>(i % 4);
    }
    f.cutoffMod = cut;
    f.resonanceMod = q;
    f.shiftMod = shift;
    f.typeMod = type;
    f.bypassMod = bypass;
    FilterState before, after, replayed;
    f.getState(&before);
    std::vector<float> l = test::noise(500, 0.5f), r = l;
    f.process(l.data(), 500);
    f.getState(&after);
    // Puts the control position and the modulated values back to where the block began. Without it
    // the second channel would start with the settings reached at the end of the first.
    f.setState(&before);
    f.getState(&replayed);
    for (int w = 0; w < FilterState::kWords; ++w)
        EXPECT_EQ(replayed.word[w], before.word[w]) << w;
    // Gives the second channel its own signal history, still at rest after reset(). The second
    // exchange returns the first channel's history to its place.
    f.swapHistory();
    f.process(r.data(), 500);
    f.swapHistory();
    EXPECT_EQ(l, r);
}

// ---------------------------------------------------------------------------
// Equalisers

TEST(EqFilters, DesignedCentresAndLimits)
{
    Eq1BandFilter f;
    f.setSampleRate(44100.0f);
    struct Case {
        double given, designed;
    };
    // The designed centre is intentionally not the requested one: 1000 Hz is designed at 1095.1
    // Hz. At the ends the two agree, and requests outside 20 Hz to 20 kHz stop there.
    for (const Case& c : {Case{1000, 1095.1}, Case{100, 103.9}, Case{440, 473.2}, Case{5000, 5467.7},
             Case{10000, 10593.7}, Case{20, 20}, Case{20000, 20000}, Case{5, 20}, Case{30000, 20000}}) {
        f.setBand(0, static_cast<float>(c.given), 1.0f, 2.0f);
        EXPECT_NEAR(f.centreOf(f.bands[0].position), c.designed, 0.1) << c.given;
    }
    f.setBand(0, 1000.0f, 1.0f, 2.0f);
    EXPECT_NEAR(f.bands[0].position, 0.50273f, 1e-5f);
    // The highest frequency is 0.49 of the rate where 20 kHz lies above it.
    f.setSampleRate(32000.0f);
    f.setBand(0, 20000.0f, 1.0f, 2.0f);
    // 0.49 * 32000 = 15680 Hz, which keeps the centre below half the sample rate.
    EXPECT_NEAR(f.centreOf(f.bands[0].position), 15680.0, 0.1);

    // Gain 2: +12 dB at the centre; gain 1: the identity.
    f.setSampleRate(44100.0f);
    f.setBand(0, 1000.0f, 1.0f, 2.0f);
    // Measures at the designed centre, since at the requested 1000 Hz the band would lie below its
    // peak. The gain counts twice there: 2 * 2 = 4, which is 12.04 dB.
    const double w = 2.0 * kPi * f.centreOf(f.bands[0].position) / 44100.0;
    EXPECT_NEAR(db(std::abs(section(f.bands[0].coefficients, w))), 12.04, 0.01);
    f.setBand(0, 1000.0f, 1.0f, 1.0f);
    std::vector<float> x = test::noise(300, 0.5f), y = x;
    f.process(y.data(), 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_NEAR(y[i], x[i], 1e-6f);
}

// Feeds zero, negative, infinite and undefined settings into all three bands and requires finite
// coefficients, stable poles and finite audio. A pole outside the unit circle would make the
// output grow without limit.
TEST(EqFilters, DamagedBandSettingsKeepThePolesInside)
{
    Eq3BandFilter f;
    f.setSampleRate(44100.0f);
    struct Case {
        float freq, width, gain;
    };
    for (const Case& c : {Case{1000, 0, 2}, Case{1000, -1, 2}, Case{1000, NAN, 2}, Case{1000, 1, 0},
             Case{1000, 1, -2}, Case{1000, 1, NAN}, Case{1000, 1, INFINITY}, Case{1000, INFINITY, 1},
             Case{NAN, 1, 2}, Case{INFINITY, 1, 2}, Case{-INFINITY, 1e30f, 1e-30f}}) {
        for (int band = 0; band < 3; ++band)
            f.setBand(band, c.freq, c.width, c.gain);
        // Neither index may write outside the band array; the checks after it then see just the
        // three valid bands.
        f.setBand(3, 1000.0f, 1.0f, 2.0f); // beyond the band count: ignored
        f.setBand(-1, 1000.0f, 1.0f, 2.0f);
        for (const EqBand& b : f.bands) {
            for (float v : b.coefficients)
                ASSERT_TRUE(std::isfinite(v)) << c.freq << " " << c.width << " " << c.gain;
            // Both poles inside the unit circle: |c2| < 1 and |c1| < 1 - c2.
            EXPECT_LT(std::fabs(b.coefficients[3]), 1.0f);
            // This is the usual stability triangle with the feedback signs turned round: a2 =
            // -c[3], so the bound 1 + a2 becomes 1 - c[3].
            EXPECT_LT(std::fabs(b.coefficients[2]), 1.0f - b.coefficients[3]);
        }
        f.reset();
        std::vector<float> x = test::noise(4096, 1.0f);
        f.process(x.data(), 4096);
        for (float v : x)
            ASSERT_TRUE(std::isfinite(v));
    }
    // These two lines read what the last row left behind, a width of 1e30 and a gain of 1e-30,
    // both moved to their limits. A row added after it would change what they see.
    EXPECT_EQ(f.bands[0].bandWidth, EqFilter::kMaxBandWidth);
    EXPECT_EQ(f.bands[0].gain, EqFilter::kMinGain);
}

// Drives gain, width and frequency modulation in turn on one band. The shown values report the
// most recent update, and a modulator is detached before the next one is tried so the effects do
// not mix.
TEST(EqFilters, ModulationLimitsAndTheControlValueOfAnUpdate)
{
    Eq1BandFilter f;
    f.setSampleRate(44100.0f);
    f.setBand(0, 1000.0f, 1.0f, 2.0f);
    float values[16];
    for (int i = 0; i < 16; ++i)
        values[i] = static_cast<float>(i) * 0.1f - 0.2f;
    std::vector<float> x(512, 0.0f);
    // The second update of a 128-sample call falls on offset 64, which reads
    // the control value of frame 64: index 2.
    f.bands[0].bandGainMod = values;
    f.process(x.data(), 128);
    // There is one control value per 32 frames, so frame 64 reads index 2. That entry is 0.0,
    // leaving the gain at 2; index 0 would give about 1.52 and index 1 about 1.74. The expression
    // below it just limits the gain to 0.25 to 4.
    const double grown = 2.0 * std::pow(4.0, static_cast<double>(values[2]));
    EXPECT_NEAR(f.bands[0].shownGain, 0.25 + 3.75 * std::clamp((grown - 0.25) * 4.0 / 15.0, 0.0, 1.0), 1e-3);
    // +1 multiplies by about 4 and stops at 4; -1 divides and stops at 0.25.
    for (auto [m, expect] : {std::pair{1.0f, 4.0f}, std::pair{-1.0f, 0.5f}, std::pair{-1.5f, 0.30f}}) {
        std::fill(std::begin(values), std::end(values), m);
        f.process(x.data(), 64);
        EXPECT_NEAR(f.bands[0].shownGain, expect, 0.01f) << m;
    }
    // Far below -1 the short series turns upward again; the value stops
    // where it is lowest instead of turning a deep cut into a boost.
    std::fill(std::begin(values), std::end(values), -3.0f);
    f.process(x.data(), 64);
    EXPECT_NEAR(f.bands[0].shownGain, 0.30f, 0.01f);
    // The next fill reuses the same array, so the gain modulator has to be removed first or it
    // would also read the new values.
    f.bands[0].bandGainMod = nullptr;
    // Band width modulation never goes below 0.3.
    std::fill(std::begin(values), std::end(values), -5.0f);
    f.bands[0].bandWidthMod = values;
    f.process(x.data(), 64);
    EXPECT_FLOAT_EQ(f.bands[0].shownBandWidth, 0.3f);
    f.bands[0].bandWidthMod = nullptr;
    // Frequency +1 at position 0.7 designs the highest frequency.
    f.bands[0].position = 0.7f;
    std::fill(std::begin(values), std::end(values), 1.0f);
    f.bands[0].bandFreqMod = values;
    f.process(x.data(), 64);
    // A full modulation of +1 moves the position by 0.5, here to 1.2. The shown position is
    // allowed past the top, while the design stops at the highest frequency.
    EXPECT_FLOAT_EQ(f.bands[0].shownPosition, 1.2f);
    Eq1BandFilter top;
    top.setSampleRate(44100.0f);
    top.setBand(0, 20000.0f, 1.0f, 2.0f);
    // The comparison works because width 1 and gain 2 are back in force once their modulators are
    // detached. The coefficients then match those of a band set to 20 kHz directly.
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(f.bands[0].coefficients[i], top.bands[0].coefficients[i], 1e-6f) << i;
}

// Starts with the response of two bands in series, then takes one voice through copy, glide and
// state replay. The state record must include the gliding position, or the second channel would be
// filtered along a different path.
TEST(EqFilters, GlideCopiesStateRecordAndTwoEqualBands)
{
    Eq2BandFilter group;
    group.setSampleRate(44100.0f);
    group.setBand(0, 500.0f, 0.8f, 1.5f);
    group.setBand(1, 500.0f, 0.8f, 1.5f);
    // Two equal bands: the square of one band's response.
    std::vector<float> two(32), one(32);
    group.responseCurve(two.data(), 32);
    Eq1BandFilter single;
    single.setSampleRate(44100.0f);
    single.setBand(0, 500.0f, 0.8f, 1.5f);
    single.responseCurve(one.data(), 32);
    // Bands in series multiply, so two equal ones square the gain. The tolerance follows the level
    // because the squared values span a wider range.
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(two[i], one[i] * one[i], 1e-4f * two[i]) << i;

    alignas(kFilterObjectAlignment) unsigned char place[kMaxFilterObjectSize];
    // The voice is built inside the local buffer, which must have the required alignment and
    // outlive the voice.
    auto* voice = static_cast<Eq2BandFilter*>(group.cloneInto(place, sizeof place));
    ASSERT_NE(voice, nullptr);
    group.setBand(0, 4000.0f, 0.8f, 1.5f);
    voice->copyFrom(&group);
    // A jump from 500 to 4000 Hz changes only the target. The position moves during process(),
    // avoiding an abrupt coefficient change.
    EXPECT_EQ(voice->bands[0].targetPosition, group.bands[0].position);
    EXPECT_NE(voice->bands[0].position, group.bands[0].position); // it glides
    FilterState s;
    voice->getState(&s);
    std::vector<float> l = test::noise(640, 0.5f), r = l;
    const float start = voice->bands[0].position;
    voice->process(l.data(), 640);
    EXPECT_GT(voice->bands[0].position, start);
    // Rewinds the glide to its start, so the second channel passes through the same positions as
    // the first and the outputs can be compared exactly.
    voice->setState(&s);
    EXPECT_EQ(voice->bands[0].position, start);
    voice->swapHistory();
    voice->process(r.data(), 640);
    voice->swapHistory();
    EXPECT_EQ(l, r);
    // A call of no samples changes nothing, glide included.
    const float now = voice->bands[0].position;
    voice->process(l.data(), 0);
    EXPECT_EQ(voice->bands[0].position, now);
}

// Each band is the standard peaking biquad: the same noise through sox's
// equalizer at the designed centre, Q = 1 / (2^b - 2^-b) and 40 log10 A dB
// comes out within 0.01 dB.
TEST(EqFilters, BandMatchesTheSoxPeakingEqualiser)
{
    if (std::system("command -v sox > /dev/null 2>&1") != 0)
        ZORVIK_REQUIRE_TOOL("sox is not installed");
    // The process number in the name keeps test processes running at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("zorvik-eq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> input = test::noise(44100, 0.1f);
    {
        // The inner block closes the stream, which flushes it, before sox opens the file. The data
        // are raw 32-bit floats without a header, so the format is stated on the command line.
        std::ofstream out(dir / "in.f32", std::ios::binary);
        out.write(
            reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 4));
    }
    struct Case {
        float freq, width, gain;
    };
    for (const Case& c :
        {Case{1000, 1.0f, 2.0f}, Case{100, 0.3f, 0.5f}, Case{5000, 2.0f, 1.5f}, Case{12000, 0.7f, 0.3f}}) {
        Eq1BandFilter f;
        f.setSampleRate(44100.0f);
        f.setBand(0, c.freq, c.width, c.gain);
        // sox receives the designed centre, not the requested frequency. With 1000 Hz in place of
        // 1095.1 Hz the comparison would measure the frequency mapping instead of the filter.
        const double centre = f.centreOf(f.bands[0].position);
        const double b = static_cast<double>(c.width);
        // Converts the width to the Q that sox expects: a width of 1 gives 1 / (2 - 0.5) = 0.667.
        // A gain of 2 becomes 12.04 dB on the next line.
        const double q = 1.0 / (std::pow(2.0, b) - std::pow(2.0, -b));
        const double gainDb = 40.0 * std::log10(static_cast<double>(c.gain));
        char command[512];
        std::snprintf(command, sizeof command,
            "sox -t f32 -r 44100 -c 1 '%s' -t f32 '%s' equalizer %.6f %.9fq %.9f 2>/dev/null",
            (dir / "in.f32").c_str(), (dir / "out.f32").c_str(), centre, q, gainDb);
        ASSERT_EQ(std::system(command), 0) << command;
        std::vector<float> reference(input.size());
        std::ifstream in(dir / "out.f32", std::ios::binary);
        in.read(
            reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * 4));
        // A short read means sox delivered fewer samples; the untouched rest of the vector would
        // be zeros and look like a filter error.
        ASSERT_EQ(static_cast<std::size_t>(in.gcount()), reference.size() * 4);

        std::vector<float> ours = input;
        f.process(ours.data(), static_cast<int>(ours.size()));
        double error = 0.0, level = 0.0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const double d = static_cast<double>(ours[i]) - static_cast<double>(reference[i]);
            error += d * d;
            level += static_cast<double>(reference[i]) * static_cast<double>(reference[i]);
        }
        // An error 0.01 dB below the signal: 10^(0.01/20) - 1.
        const double relative = std::sqrt(error / level);
        EXPECT_LT(relative, 0.00115) << c.freq << " Hz, " << c.width << " oct, gain " << c.gain;
        std::printf("eq band %.0f Hz (centre %.1f Hz), %.2f oct, %.2f: difference to sox %.2e (%.5f dB)\n",
            static_cast<double>(c.freq), centre, b, static_cast<double>(c.gain), relative,
            db(1.0 + relative));
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The selection, the packed stereo loops, and copies into a voice's place

TEST(CharacterFilters, EverySettingBuildsAndCopiesIntoTheVoicePlace)
{
    for (int setting = 11; setting <= 18; ++setting) {
        DspModuleSlot slot;
        bool changed = false;
        FilterParameters p;
        p.type = setting;
        p.cutoff = 0.6f;
        p.resonance = 0.5f;
        // Wet amounts and band gains are set for all settings; a filter without such stages or
        // bands still has to build from the same record.
        p.bypA = p.bypB = p.bypC = 1.0f;
        p.gain_1 = p.gain_2 = p.gain_3 = 2.0f;
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 44100.0f)) << setting;
        VoiceFilter* group = slot.filter();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->moduleClass, filterClassForSetting(setting));
        EXPECT_EQ(group->hasBands, setting >= 16);
        EXPECT_LE(group->objectSize(), kMaxFilterObjectSize);
        alignas(kFilterObjectAlignment) unsigned char place[kMaxFilterObjectSize];
        // One byte less than the object needs must be refused with a null pointer instead of
        // writing past the storage.
        EXPECT_EQ(group->cloneInto(place, group->objectSize() - 1), nullptr);
        VoiceFilter* voice = group->cloneInto(place, sizeof place);
        ASSERT_NE(voice, nullptr);
        voice->reset();
        std::vector<float> l = test::noise(1024, 0.5f), r = test::noise(1024, 0.5f, 99);
        voice->processStereo(l.data(), r.data(), 1024);
        double energy = 0.0;
        for (int i = 0; i < 1024; ++i) {
            ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << setting;
            energy += static_cast<double>(l[i]) * static_cast<double>(l[i]);
        }
        // Finite output alone would also pass for a filter that produces silence, so some energy
        // is required as well.
        EXPECT_GT(energy, 0.1) << setting;
        std::vector<float> curve(64);
        group->responseCurve(curve.data(), 64);
        for (float v : curve)
            EXPECT_TRUE(std::isfinite(v) && v >= 0.0f) << setting;
        slot.release();
    }
}

// Runs the phaser and the versatile filter through both stereo implementations with moving cutoff,
// so the loops and the control updates between them are compared together.
TEST(CharacterFilters, PackedStereoLoopsEqualThePortableOnes)
{
    // The filter is taken by value, so both runs start from the same coefficients and neither
    // disturbs the other. The copy also lives no longer than the local control array it points to.
    auto run = [](CharacterFilterPath path, auto filter, std::vector<float>& l, std::vector<float>& r) {
        setCharacterFilterPath(path);
        filter.reset();
        float cut[32];
        for (int i = 0; i < 32; ++i)
            cut[i] = 0.2f * std::sin(0.9f * static_cast<float>(i));
        filter.cutoffMod = cut;
        // Four blocks of 256 frames use all 32 control values, one per 32 frames, and carry the
        // signal history across calls.
        for (int block = 0; block < 4; ++block)
            filter.processStereo(l.data() + 256 * block, r.data() + 256 * block, 256);
    };
    PhaserFilter phaser;
    phaser.setSampleRate(44100.0f);
    phaser.setCutoffResonance(0.4f, 0.9f);
    VersatileFilter versatile;
    versatile.setSampleRate(44100.0f);
    const float res[3] = {0.9f, 0.5f, 0.7f}, wet[3] = {1.0f, 0.8f, 0.6f};
    const FilterParameters p = versatileRecord(0.5f, res, wet, 0.2f, 0.3f);
    applyParameters(&p, &versatile);
    for (int which = 0; which < 2; ++which) {
        // Each path gets its own copy of the input because processing overwrites it.
        std::vector<float> l1 = test::noise(1024, 0.8f), r1 = test::noise(1024, 0.8f, 7);
        std::vector<float> l2 = l1, r2 = r1;
        if (which == 0) {
            run(CharacterFilterPath::Portable, phaser, l1, r1);
            run(CharacterFilterPath::Vectorised, phaser, l2, r2);
        } else {
            run(CharacterFilterPath::Portable, versatile, l1, r1);
            run(CharacterFilterPath::Vectorised, versatile, l2, r2);
        }
        for (int i = 0; i < 1024; ++i) {
            // The tolerance combines a fixed part for samples near zero with one that follows the
            // level. Exact equality is not required, as the two loops may round in a different
            // order.
            ASSERT_NEAR(l1[i], l2[i], 1e-6f * (1.0f + std::fabs(l1[i]))) << which << " " << i;
            ASSERT_NEAR(r1[i], r2[i], 1e-6f * (1.0f + std::fabs(r1[i]))) << which << " " << i;
        }
    }
    // The path is a program-wide setting, so it is left on the vectorised loops for whatever runs
    // next.
    setCharacterFilterPath(CharacterFilterPath::Vectorised);
}

} // namespace
} // namespace zorvik
