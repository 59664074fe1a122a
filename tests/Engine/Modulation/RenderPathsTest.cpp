// The fused multiply-add render path against the portable one.
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "ModulationTestSupport.h"
#include "gp/CpuDispatch.h"
#include "support/AllocationCounter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace zorvik {
namespace {

using test::Built;

// Remembers the path switch on construction and puts it back on destruction. The switch outlives a
// test, so without this a failed ASSERT that returns early would leave later tests on whichever
// path was set last.
struct PathGuard {
    bool saved = modulatorFmaEnabled();
    ~PathGuard() { setModulatorFmaEnabled(saved); }
};

// Gives two LFOs identical settings, so that the render path is the only difference between them.
// The trigger comes last and starts the note with everything already set.
void configure(LfoSine& l, float hz)
{
    l.setSampleRate(48000.0f);
    l.setFadeTime(30.0f);
    l.setIntensity(0.9f, false);
    l.setFrequency(hz);
    l.rateNormalised = 0.5f;
    l.trigger();
}

// LFO a renders on the portable path only and b on the fused path only. Both keep their state from
// chunk to chunk, so a rounding difference that builds up shows in later chunks and in the final
// state.
TEST(RenderPaths, FusedAndPortableLfoAgreeWithinFloatRounding)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    PathGuard guard;
    // Odd chunk lengths, both control steps, bound inputs.
    const int chunks[] = {1, 31, 100, 441, 512, 7, 64};
    // Sixteen entries suffice for the longest chunk: inputs are read once per 32 frames and 512 /
    // 32 = 16.
    std::vector<float> rate(16), amount(16);
    for (int i = 0; i < 16; ++i) {
        // The rate offsets run from -0.1 to 0.1 and the amounts from 0 to 0.6, with cycles of five
        // and seven entries, so the pairs do not repeat within the sixteen.
        rate[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
        amount[i] = 0.1f * static_cast<float>(i % 7);
    }
    for (int op = 0; op < 5; ++op) {
        for (bool inputs : {false, true}) {
            Built<LfoSine> a, b;
            configure(*a, 3.7f);
            configure(*b, 3.7f);
            if (inputs) {
                for (LfoSine* l : {a.get(), b.get()}) {
                    l->rateControl = rate.data();
                    l->intensityControl = amount.data();
                }
            }
            float worst = 0.0f;
            // One round is 1 + 31 + 100 + 441 + 512 + 7 + 64 = 1156 frames, and six are 6936. The
            // 30 ms fade takes about 1440 frames at 48 kHz, so the comparison covers the fade as
            // well as the settled state after it.
            for (int round = 0; round < 6; ++round) {
                for (int n : chunks) {
                    // Fresh buffers for each chunk keep the multiplying operations from scaling an
                    // earlier difference again; only the state inside the LFOs carries over.
                    std::vector<float> x(n, 0.5f), y(n, 0.5f), x2(n, 0.5f), y2(n, 0.5f);
                    const int step = op == 2 || op == 3 ? 32 : 1;
                    for (int path = 0; path < 2; ++path) {
                        // The switch is shared by both LFOs, so it has to be set again before each
                        // render.
                        setModulatorFmaEnabled(path == 1);
                        LfoSine& l = path == 0 ? *a : *b;
                        std::vector<float>& out = path == 0 ? x : y;
                        std::vector<float>& right = path == 0 ? x2 : y2;
                        StereoBuffers st{out.data(), right.data()};
                        switch (op) {
                        case 0:
                            l.renderMultiply(out.data(), n);
                            break;
                        case 1:
                            l.renderMultiplyStereo(&st, n);
                            break;
                        case 2:
                            l.renderControlCombine(out.data(), n, step, false);
                            break;
                        case 3:
                            l.renderControlAdd(out.data(), n, step, false);
                            break;
                        default:
                            l.renderFullRate(out.data(), n, false);
                            break;
                        }
                    }
                    for (int i = 0; i < n; ++i) {
                        worst = std::max(worst, std::fabs(x[i] - y[i]));
                        // The right-hand buffers are written by the stereo operation alone. For
                        // the other four they stay at 0.5 on both sides and add a difference of
                        // zero.
                        worst = std::max(worst, std::fabs(x2[i] - y2[i]));
                    }
                }
            }
            EXPECT_LT(worst, 2e-5f) << "operation " << op << (inputs ? " with inputs" : "");
            // The oscillator state is compared too, since a drift there could still be small in
            // the output at the moment the loop ends.
            EXPECT_NEAR(a->sine, b->sine, 2e-5f);
            EXPECT_NEAR(a->cosine, b->cosine, 2e-5f);
        }
    }
}

// Once the fade has settled, the fused path takes gain calls sixteen frames at
// a time from a linear form of the state at each block's start, and leaps the
// double pair over the block. Against the frame-by-frame portable path the
// difference must stay at float rounding however long the note, across odd
// call lengths (blocks plus leftover frames), mono and stereo, and a rate
// change half-way (the form is derived again). Neither path allocates.
TEST(RenderPaths, SettledGainBlocksStayWithinBoundOfFrameStepsOverLongNotes)
{
    if (!modulatorFmaAvailable())
        GTEST_SKIP() << "no fused multiply-add on this processor";
    PathGuard guard;
    const long total = 2000000L;
    // 509 = 31 x 16 + 13, so a settled call takes 31 whole blocks and then 13 single frames, and
    // each call has to hand over from one form to the other.
    const int chunk = 509;
    // At 0.02 Hz, raised to 0.03 Hz half-way, the 2000000 frames (about 42 s) hold little more
    // than one cycle; the higher rates test many turns instead.
    for (float hz : {0.02f, 5.0f, 210.0f, 1000.0f}) {
        for (bool stereo : {false, true}) {
            Built<LfoSine> fused, portable;
            configure(*fused, hz);
            configure(*portable, hz);
            std::vector<float> a(chunk), b(chunk), a2(chunk), b2(chunk);
            double worst = 0.0, worstLate = 0.0;
            test::ensureHeap();
            // The vectors are already allocated here, so only the render calls and the rate change
            // are counted.
            testsupport::startCountingAllocations();
            for (long start = 0; start < total; start += chunk) {
                // The start advances in steps of 509, so the half-way point is rounded down to a
                // multiple of it: 1000000 / 509 gives 1964, and 1964 x 509 = 999676. Comparing
                // with 1000000 itself would never match and the rate would never change.
                if (start == (total / 2 / chunk) * chunk) {
                    fused->setFrequency(hz * 1.5f);
                    portable->setFrequency(hz * 1.5f);
                }
                for (int path = 0; path < 2; ++path) {
                    setModulatorFmaEnabled(path == 1);
                    LfoSine& l = path == 1 ? *fused : *portable;
                    std::vector<float>& left = path == 1 ? a : b;
                    std::vector<float>& right = path == 1 ? a2 : b2;
                    // With an input of 1 the left output is the gain itself. The right side, at
                    // -0.5, shows the same gain halved and negated, so a mix-up of the channels
                    // would be noticed.
                    std::fill(left.begin(), left.end(), 1.0f);
                    std::fill(right.begin(), right.end(), -0.5f);
                    if (stereo) {
                        StereoBuffers st{left.data(), right.data()};
                        l.renderMultiplyStereo(&st, chunk);
                    } else {
                        l.renderMultiply(left.data(), chunk);
                    }
                }
                for (int i = 0; i < chunk; ++i) {
                    // Widening to double before subtracting keeps the subtraction from adding a
                    // rounding of its own to the difference being measured.
                    double d = std::fabs(static_cast<double>(a[i]) - b[i]);
                    d = std::max(d, std::fabs(static_cast<double>(a2[i]) - b2[i]));
                    worst = std::max(worst, d);
                    // The last tenth starts at frame 1800000. Its worst value is only printed,
                    // next to the overall one, so that a slow drift can be told from an early
                    // peak.
                    if (start >= total * 9 / 10)
                        worstLate = std::max(worstLate, d);
                }
                // Checked after each call so that the message names the first call to leave the
                // bound.
                ASSERT_LE(worst, 2e-5) << hz << " Hz, stereo " << stereo << ", call at frame " << start;
            }
            EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
            if (!stereo) {
                EXPECT_EQ(a2, std::vector<float>(chunk, -0.5f)) << "a mono call touched nothing else";
            }
            // The oscillator pair is held in double and must agree to 1e-9, while the smoothed
            // value is a float and gets the wider bound of the samples.
            EXPECT_NEAR(fused->sineState, portable->sineState, 1e-9) << hz;
            EXPECT_NEAR(fused->cosineState, portable->cosineState, 1e-9) << hz;
            EXPECT_NEAR(fused->smoothedValue, portable->smoothedValue, 2e-5f) << hz;
            std::printf("%g Hz %s over %ld frames: worst %.3g, last tenth %.3g\n", hz,
                stereo ? "stereo" : "mono", total, worst, worstLate);
        }
    }
}

// The path is chosen from the one processor-feature query: the environment's
// ZORVIK_PORTABLE_DSP=1 (the suite's second run) keeps the portable path.
TEST(RenderPaths, InitialChoiceFollowsTheProcessorQuery)
{
    // Availability is a matter of the processor alone, while the enabled state follows what is
    // allowed. Both need FMA and AVX together. This test reads the switch as it stands, so it
    // relies on the tests that change it having restored it.
    EXPECT_EQ(modulatorFmaAvailable(), cpuSimd().fma && cpuSimd().avx);
    EXPECT_EQ(modulatorFmaEnabled(), allowedSimd().fma && allowedSimd().avx);
    if (portableDspForced()) {
        EXPECT_FALSE(modulatorFmaEnabled());
    }
}

// Switching off takes effect on every processor, but switching on is only a request: without fused
// multiply-add the switch stays off, hence the comparison with availability instead of true.
TEST(RenderPaths, PortableSwitchIsHonoured)
{
    PathGuard guard;
    setModulatorFmaEnabled(false);
    EXPECT_FALSE(modulatorFmaEnabled());
    setModulatorFmaEnabled(true);
    EXPECT_EQ(modulatorFmaEnabled(), modulatorFmaAvailable());
}

} // namespace
} // namespace zorvik
