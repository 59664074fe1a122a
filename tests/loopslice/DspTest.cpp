// The preview equalizer and the slice sampler voice on simple signals.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "loopslice/core/Equalizer.h"
#include "loopslice/core/Interpolation.h"
#include "loopslice/core/Sampler.h"

using namespace qlx;

namespace {

// Gain in dB of the equalizer on a sine of `hz`, measured after it settled.
double sineGainDb(CEqualizerEffect& eq, double hz, int rate = 44100)
{
    // The pair is processed in place, 64 frames at a time, and only the left channel is measured.
    // The first 300 of 400 blocks (19200 frames, about 0.44 s at 44100 Hz) are left out of the
    // sums. The phase uses block * 64 + i, which keeps the sine unbroken across blocks.
    std::vector<float> l(64), r(64);
    float* const pair[2] = {l.data(), r.data()};
    double in = 0, out = 0;
    for (int block = 0; block < 400; ++block) {
        for (int i = 0; i < 64; ++i)
            l[size_t(i)] = r[size_t(i)] = float(0.5 * std::sin(2 * M_PI * hz * (block * 64 + i) / rate));
        // The input energy has to be summed before process(), which overwrites the buffers with
        // the output.
        if (block >= 300)
            for (float v : l)
                in += double(v) * v;
        eq.process(pair);
        if (block >= 300)
            for (float v : l)
                out += double(v) * v;
    }
    // A ratio of energies takes 10 * log10: half the amplitude is a quarter of the energy, about
    // -6 dB.
    return 10 * std::log10(out / in);
}

} // namespace

// setEnabled() is not called, so the samples must come through bit for bit, hence EXPECT_EQ on
// floats. The parameters still move while the effect is off.
TEST(PreviewEqualizer, DisabledPassesUnchanged)
{
    CEqualizerEffect eq(44100);
    eq.setMode(true);
    eq.setBand1Gain(12000);
    std::vector<float> l(64, 0.25f), r(64, -0.25f);
    float* const pair[2] = {l.data(), r.data()};
    eq.process(pair);
    EXPECT_EQ(l[10], 0.25f);
    EXPECT_EQ(r[63], -0.25f);
    EXPECT_NE(eq.current(CEqualizerEffect::Band1Gain), 0.0f); // still gliding to its target
}

TEST(PreviewEqualizer, FlatByDefaultAndBandsAndCutsAct)
{
    CEqualizerEffect flat(44100);
    flat.setEnabled(true);
    flat.setMode(true);
    EXPECT_NEAR(sineGainDb(flat, 1000), 0.0, 0.5);

    CEqualizerEffect boost(44100);
    boost.setEnabled(true);
    boost.setMode(true);
    boost.setBand1Frequency(1000);
    boost.setBand1Gain(12000);
    EXPECT_GT(sineGainDb(boost, 1000), 6.0);

    CEqualizerEffect lowCut(44100);
    lowCut.setEnabled(true);
    lowCut.setMode(true);
    lowCut.setLowCut(2000);
    // 100 Hz lies more than four octaves below the 2000 Hz cut; the high cut case below mirrors it
    // with 8000 Hz, four octaves above 500 Hz. -20 dB is a tenth of the amplitude.
    EXPECT_LT(sineGainDb(lowCut, 100), -20.0);

    CEqualizerEffect highCut(44100);
    highCut.setEnabled(true);
    highCut.setMode(true);
    highCut.setHighCut(500);
    EXPECT_LT(sineGainDb(highCut, 8000), -20.0);
}

TEST(PreviewEqualizer, ParametersGlideAndJumpOnReset)
{
    CEqualizerEffect eq(44100);
    eq.setHighCut(1000);
    std::vector<float> l(64), r(64);
    float* const pair[2] = {l.data(), r.data()};
    eq.process(pair);
    // One process() call covers 5 % of the way from 20000 to the target 1000: 50 + 19000 = 19050.
    EXPECT_NEAR(eq.current(CEqualizerEffect::HighCut), 0.05f * 1000 + 0.95f * 20000, 0.5f);
    eq.setEnabled(true);
    eq.setMode(true);
    eq.process(pair); // switching on resets: the parameter jumps, then glides one step
    // Without the reset, a second glide step from 19050 would give 18147.5.
    EXPECT_NEAR(eq.current(CEqualizerEffect::HighCut), 1000.0f, 0.01f);
}

namespace {

// A constant signal reads the same at any interpolation phase, so levels can be predicted. The
// samplers get a raw pointer, so the returned owner must outlive them.
std::unique_ptr<C16BitWaveSample> dcSample(int32_t frames, int16_t value)
{
    auto s = std::make_unique<C16BitWaveSample>(44100, frames, false);
    for (int32_t i = 0; i < frames; ++i)
        s->write16(i, value, 1);
    s->setLoop(2, 0, frames);
    return s;
}

CSegment wholeSegment(int32_t frames)
{
    CSegment seg;
    seg.start = 0;
    seg.end = frames;
    seg.sustainStart = 0;
    seg.sustainEnd = frames;
    return seg;
}

} // namespace

TEST(SliceSampler, UnityPitchPlaysTheSampleAtTheVoiceGain)
{
    auto sample = dcSample(20000, 16384);
    CRendivoSampler sampler(sample.get(), 44100);
    sampler.setTransientShaperOn(false); // full level from the start, no decay
    sampler.startSegment(wholeSegment(20000));
    // The first start lands on voice 1, not 0. With the shaper off the voice begins in state 2;
    // the next test leaves the shaper at its default and sees state 1.
    EXPECT_EQ(sampler.voice(1).envState, 2);
    std::vector<float> l(64), r(64);
    float* const pair[2] = {l.data(), r.data()};
    sampler.render(pair);
    sampler.render(pair);
    // 0.5 x 0.8333333 (the voice gain with the compressor off and level 1000)
    EXPECT_NEAR(l[32], 0.5f * 0.8333333f, 1e-3f);
    EXPECT_NEAR(r[32], l[32], 1e-6f);
}

TEST(SliceSampler, VoicesRotateAndReleaseEachOther)
{
    auto sample = dcSample(20000, 8000);
    CRendivoSampler sampler(sample.get(), 44100);
    // Eight starts take the voice index from 0 through 1 to 7 and back to 0.
    for (int i = 0; i < 8; ++i)
        sampler.startSegment(wholeSegment(20000));
    EXPECT_EQ(sampler.voiceIndex(), 0); // the ninth start below reuses the first voice used
    sampler.startSegment(wholeSegment(20000));
    EXPECT_EQ(sampler.voiceIndex(), 1);
    EXPECT_EQ(sampler.voice(1).envState, 1);
    EXPECT_EQ(sampler.voice(0).envState, 3);
    sampler.releaseAll();
    std::vector<float> l(64), r(64);
    float* const pair[2] = {l.data(), r.data()};
    for (int i = 0; i < 4; ++i)
        sampler.render(pair);
    EXPECT_TRUE(sampler.isIdle());
}

TEST(SliceSampler, OutputLengthFollowsPitchAndTail)
{
    auto sample = dcSample(40000, 8000);
    CRendivoSampler sampler(sample.get(), 44100);
    sampler.setTransientShaperOn(false);
    CSegment seg = wholeSegment(40000);
    seg.sustainStart = 20000;
    seg.sustainEnd = 30000;
    // (30000 - 0) frames, then the fade of (30000 / 100 + 10000) frames.
    EXPECT_NEAR(sampler.segmentOutputFrames(seg), 30000 + 10300, 1); // float fade step
    sampler.setPitch(1200); // an octave up halves it
    EXPECT_NEAR(sampler.segmentOutputFrames(seg), (30000 + 10300) / 2, 1);
    sampler.setPitch(0);
    sampler.setTransientShaperOn(true);
    sampler.setTransientDecay(300); // a decaying envelope ends it sooner
    EXPECT_LT(sampler.segmentOutputFrames(seg), 30000);
}

TEST(SliceSampler, VectorisedInterpolationMatchesThePortableOne)
{
    // With 16384 units to a source frame, the largest step puts the last of 64 output frames 63 *
    // 64 = 4032 source frames in, so 4112 frames leave room for the start phase and the filter
    // taps.
    std::vector<float> fl(4112), fr(4112);
    uint32_t x = 12345;
    for (size_t i = 0; i < fl.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        fl[i] = float(int32_t(x >> 8) % 65536) / 32768.0f;
        fr[i] = -fl[i] * 0.5f + 0.1f;
    }
    // Steps from slow to the largest (64 source frames per output frame), odd phases.
    for (int32_t step : {1, 4096, 16384, 16385, 65536, 300001, 1048576}) {
        for (int64_t i0 : {0, 1, 8191, 16383}) {
            float pl[64], pr[64], vl[64], vr[64];
            interpolateBlockPortable(fl.data(), fr.data(), i0, step, pl, pr);
            interpolateBlockSse2(fl.data(), fr.data(), i0, step, vl, vr);
            for (int m = 0; m < 64; ++m) {
                ASSERT_NEAR(vl[m], pl[m], 1e-5f) << step << " " << i0 << " " << m;
                ASSERT_NEAR(vr[m], pr[m], 1e-5f) << step << " " << i0 << " " << m;
            }
        }
    }
}

TEST(SliceSampler, RenderIsTheSameWithEitherKernel)
{
    auto sample = std::make_unique<C16BitWaveSample>(48000, 30000, true);
    // The products are taken in 64 bits because 29999 * 104729 is about 3.1 billion, beyond
    // int32_t. The two channels differ, so swapped outputs would show.
    for (int32_t i = 0; i < 30000; ++i) {
        sample->write16(i, int16_t((int64_t(i) * 7919) % 30000 - 15000), 1);
        sample->write16(i, int16_t((int64_t(i) * 104729) % 20000 - 10000), 2);
    }
    auto renderAll = [&](bool portable) {
        // The kernel choice lives outside the sampler, so it is set before rendering and put back
        // to false afterwards; otherwise later tests would inherit it.
        forcePortableInterpolation(portable);
        CRendivoSampler sampler(sample.get(), 44100);
        sampler.setPitch(700);
        sampler.startSegment(wholeSegment(30000));
        std::vector<float> out;
        std::vector<float> l(64), r(64);
        float* const pair[2] = {l.data(), r.data()};
        for (int b = 0; b < 100; ++b) {
            sampler.render(pair);
            out.insert(out.end(), l.begin(), l.end());
            out.insert(out.end(), r.begin(), r.end());
        }
        forcePortableInterpolation(false);
        return out;
    };
    const std::vector<float> portable = renderAll(true), vectorised = renderAll(false);
    ASSERT_EQ(portable.size(), vectorised.size());
    for (size_t i = 0; i < portable.size(); ++i)
        ASSERT_NEAR(portable[i], vectorised[i], 1e-5f) << i;
}
