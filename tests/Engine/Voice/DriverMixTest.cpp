// The block driver and the mixing stages: chunking, start delays, static
// modulation, pan, the gain ramp and fade, stalls.
#include "Engine/Core/Instrument.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include "gp/CpuDispatch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

class Driver : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(48000.0f); }
    EngineBuffer scratch;
};

TEST_F(Driver, ScratchAreasAreAlignedAndApart)
{
    ASSERT_TRUE(scratch.allocated());
    const float* areas[] = {scratch.left, scratch.right, scratch.work1, scratch.work2, scratch.work3,
        scratch.work4, scratch.modulatorOutput};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(areas[i]) % 64, 0u);
        if (i > 0) {
            EXPECT_EQ(areas[i] - areas[i - 1], EngineBuffer::kAreaFrames);
        }
    }
    EXPECT_FLOAT_EQ(scratch.msPerFrame, 1000.0f / 48000.0f);
}

TEST_F(Driver, LongBlockIsRenderedInChunksOf512)
{
    const auto s = makeSample(3, 1, 5000, 48000, ramp);
    Voice v;
    startVoice(v, *s);
    FixedModulator pitch(1.0f);
    route(v, 0, &pitch, kTargetPitch);
    renderBlocks(&render::renderVoicePortable, scratch, v, 1, 1100);
    ASSERT_EQ(pitch.callCount, 3);
    EXPECT_EQ(pitch.calls[0], 512);
    EXPECT_EQ(pitch.calls[1], 512);
    EXPECT_EQ(pitch.calls[2], 76);
    EXPECT_EQ(v.position, 1100);
}

TEST_F(Driver, StartDelays)
{
    const auto s = makeSample(3, 1, 5000, 48000, [](int, int i) { return 0.25 + i / 32768.0; });
    Voice v;
    startVoice(v, *s);
    FixedModulator pitch(1.0f);
    route(v, 0, &pitch, kTargetPitch);

    // Longer than the block: silent, the delay shrinks by the block.
    v.startOffset = 600;
    std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512);
    EXPECT_EQ(v.startOffset, 88);
    EXPECT_EQ(pitch.callCount, 0);
    for (float x : out)
        EXPECT_EQ(x, 0.0f);

    // Inside the block: the voice starts at that frame.
    out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512);
    EXPECT_EQ(out[87], 0.0f);
    EXPECT_FLOAT_EQ(out[88], 0.25f);
    EXPECT_EQ(v.startOffset, 0);

    // Equal to the block: a pass of 0 frames, the voice starts with the next block.
    startVoice(v, *s);
    v.startOffset = 256;
    out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 256);
    EXPECT_EQ(v.startOffset, 0);
    EXPECT_EQ(v.position, 0);
    EXPECT_EQ(v.fadeState, kPlaying);
    EXPECT_EQ(v.stalledBlocks, 0);
    out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 256);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
}

TEST_F(Driver, StaticPitchFactors)
{
    // A settled modulator's factor: 2^(value x intensity) through the series.
    const auto factor = [](float value) {
        FixedModulator m(value, true);
        m.setIntensity(1.0f, false);
        return m.settledPitchFactor();
    };
    EXPECT_NEAR(factor(1.0f), 1.99998f, 0.000005f);
    EXPECT_NEAR(factor(-1.0f), 0.500014f, 0.000001f);
    EXPECT_NEAR(factor(2.0f), 3.99765f, 0.00001f);
    EXPECT_EQ(factor(0.00001f), 1.0f);

    // Folded into the rate for the chunk only: one octave up reads two frames per frame.
    const auto s = makeSample(3, 1, 5000, 48000, ramp);
    Voice v;
    startVoice(v, *s);
    FixedModulator octave(1.0f, true);
    route(v, 0, &octave, kTargetPitch);
    renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512);
    EXPECT_NEAR(v.position + v.fraction, 512 * 1.99998, 0.01);
    EXPECT_EQ(v.modulatedPitchRate, 1.0f);
    EXPECT_EQ(octave.callCount, 0);
}

TEST_F(Driver, StaticPanAndVolume)
{
    const auto s = makeSample(3, 1, 5000, 48000, [](int, int) { return 0.5; });
    struct Case {
        float a, b;
        float left, right;
    } cases[] = {{0.3f, 0.4f, 0.3f, 1.0f}, {-0.5f, -1.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        Voice v;
        startVoice(v, *s);
        FixedModulator p1(c.a, true);
        FixedModulator p2(c.b, true);
        FixedModulator volume(0.5f, true);
        route(v, 0, &p1, kTargetPan);
        route(v, 1, &p2, kTargetPan);
        route(v, 2, &volume, kTargetVolume);
        std::vector<float> right;
        const std::vector<float> left
            = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512, &right);
        EXPECT_FLOAT_EQ(v.gainScale[0], 0.5f * c.left);
        EXPECT_FLOAT_EQ(v.gainScale[1], 0.5f * c.right);
        EXPECT_FLOAT_EQ(left[100], 0.25f * c.left);
        EXPECT_FLOAT_EQ(right[100], 0.25f * c.right);
    }
}

TEST_F(Driver, PanLaw)
{
    struct Case {
        float pan, modulation;
        bool stereo;
        float left, right; // gains applied to a source of 1.0 in both areas
    } cases[] = {
        {0.5f, 0.0f, true, 1.0f, 1.0f},
        {1.0f, 0.0f, true, 0.0f, 1.0f},
        {0.0f, 0.0f, true, 1.0f, 0.0f},
        {1.0f, 0.7f, true, 0.0f, 1.0f},
        {0.75f, 0.0f, true, 0.5f, 1.0f},
        {0.75f, 0.0f, false, 0.5f, 1.0f},
        {0.25f, 0.0f, false, 1.0f, 0.5f},
        {0.0f, -0.8f, false, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        float modulation[4] = {c.modulation, c.modulation, c.modulation, c.modulation};
        for (int i = 0; i < 4; ++i) {
            scratch.left[i] = 1.0f;
            scratch.right[i] = c.stereo ? 1.0f : -9.0f;
        }
        render::applyPanModulation(scratch, modulation, 4, c.pan, c.stereo);
        EXPECT_FLOAT_EQ(scratch.left[3], c.left) << c.pan << " " << c.modulation;
        EXPECT_FLOAT_EQ(scratch.right[3], c.right) << c.pan << " " << c.modulation;
    }
}

TEST_F(Driver, GainRampAndFade)
{
    const render::MixKernels& mix = render::mixKernels(false);
    Voice v;
    v.outputRight = -1;
    std::vector<float> out(512, 0.0f);
    float* const outputs[2] = {out.data(), nullptr};
    for (int i = 0; i < 512; ++i)
        scratch.left[i] = 1.0f;

    // Equal target and current gain: exactly current x scale on every frame.
    v.currentGain[0] = v.gain = 0.5f;
    v.gainScale[0] = 0.5f;
    render::mixToOutputs(mix, scratch, outputs, 0, 0, v, 512);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[511], 0.25f);

    // A fade delayed by 100 frames: ramp towards the target, then the fade from the gain at frame 100.
    std::fill(out.begin(), out.end(), 0.0f);
    v.gainScale[0] = 1.0f;
    v.currentGain[0] = 1.0f;
    v.gain = 0.0f;
    v.startFastFade(5.0f);
    v.fadeProgress[0] = 100;
    render::mixToOutputs(mix, scratch, outputs, 0, 0, v, 512);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[99], 1.0f - 99.0 / 512.0, 1e-6);
    const float atFade = 1.0f - 100.0f / 512.0f;
    EXPECT_NEAR(v.fadeParameters[0], atFade / 240.0f, 1e-7); // 5 ms at 48 kHz
    EXPECT_NEAR(out[100], atFade, 1e-6);
    // The fade would pass 0 inside the chunk: it is spread over the chunk's
    // remaining 412 frames and reaches exactly 0 at its end; the voice is then silent.
    EXPECT_NEAR(out[101], atFade - atFade / 412.0f, 1e-6);
    EXPECT_EQ(v.currentGain[0], 0.0f);
    EXPECT_EQ(v.fadeState, kSilent);

    // A release time of 0 still fades over one frame.
    v.currentGain[0] = 1.0f;
    v.startFastFade(0.0f);
    std::fill(out.begin(), out.end(), 0.0f);
    render::mixToOutputs(mix, scratch, outputs, 0, 0, v, 1);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(v.currentGain[0], 0.0f);
    EXPECT_EQ(v.fadeState, kSilent);
}

TEST_F(Driver, SteadyMixOfBothChannelsEqualsChannelByChannel)
{
    // The one-pass mix of a mono area into both outputs must add exactly what
    // the two channel calls add, on both paths, for odd lengths and outputs
    // off the vector alignment, and also when both outputs are one buffer;
    // a voice it does not serve is left to the channel calls untouched.
    struct Case {
        const char* name;
        int frames;
        int outputOffset;
        bool sameBuffer;
        bool fading;
        bool rampLeft;
        bool noRight;
        bool served;
    };
    const Case cases[] = {
        {"steady", 64, 0, false, false, false, false, true},
        {"odd length, unaligned", 67, 3, false, false, false, false, true},
        {"one buffer", 37, 1, true, false, false, false, true},
        {"fading", 64, 0, false, true, false, false, false},
        {"left ramps", 64, 0, false, false, true, false, false},
        {"no right output", 64, 0, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        for (const bool vectorised : {false, true}) {
            const render::MixKernels& mix = render::mixKernels(vectorised);
            auto setUp = [&](Voice& v) {
                v.gain = 0.7f;
                v.panGain = 0.3f;
                v.currentGain[0] = c.rampLeft ? 0.2f : 0.7f;
                v.currentGain[1] = 0.3f;
                v.gainScale[0] = 0.9f;
                v.gainScale[1] = 1.1f;
                if (c.fading)
                    v.startFastFade(5.0f);
            };
            Voice v;
            Voice before;
            setUp(v);
            setUp(before);
            for (int i = 0; i < c.frames; ++i)
                scratch.left[i] = 0.37f * std::sin(0.3f * static_cast<float>(i)) + 1e-3f;
            std::vector<float> ours(2 * 600), theirs(2 * 600);
            for (std::size_t i = 0; i < ours.size(); ++i)
                ours[i] = theirs[i] = 0.01f * static_cast<float>(i % 17);
            auto outputsOf = [&](std::vector<float>& b, float*(&o)[2]) {
                o[0] = b.data() + c.outputOffset;
                o[1] = c.noRight ? nullptr : c.sameBuffer ? o[0] : b.data() + 600 + c.outputOffset;
            };
            float* mine[2];
            float* reference[2];
            outputsOf(ours, mine);
            outputsOf(theirs, reference);
            const bool served = render::mixSteadyToBoth(mix, scratch, mine, v, c.frames);
            EXPECT_EQ(served, c.served) << c.name;
            if (!served) {
                EXPECT_EQ(ours, theirs) << c.name << ": untouched";
                continue;
            }
            render::mixToOutputs(mix, scratch, reference, 0, 0, before, c.frames);
            render::mixToOutputs(mix, scratch, reference, 0, 1, before, c.frames);
            for (std::size_t i = 0; i < ours.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(theirs[i]))
                    << c.name << (vectorised ? " vectorised" : " portable") << " at " << i;
            EXPECT_EQ(v.currentGain[0], before.currentGain[0]);
            EXPECT_EQ(v.currentGain[1], before.currentGain[1]);
            EXPECT_EQ(v.fadeState, before.fadeState);
        }
    }
}

TEST_F(Driver, FadeEndsAtZeroThenTheVoiceIsFree)
{
    const auto s = makeSample(3, 2, 48000, 48000, [](int, int) { return 0.5; });
    Voice v;
    startVoice(v, *s);
    renderBlocks(&render::renderVoiceSse2, scratch, v, 1, 256);
    v.startFastFade(10.0f); // 480 frames
    std::vector<float> right;
    std::vector<float> left = renderBlocks(&render::renderVoiceSse2, scratch, v, 1, 256, &right);
    EXPECT_EQ(v.fadeState, kFadingOut);
    left = renderBlocks(&render::renderVoiceSse2, scratch, v, 1, 256, &right);
    EXPECT_EQ(v.fadeState, kSilent);
    EXPECT_EQ(v.currentGain[0], 0.0f);
    EXPECT_EQ(v.currentGain[1], 0.0f);
    // 480 fade frames: 256 in the first block, the rest ends exactly at 0 on the last frame of the second.
    const double fromHere = 1.0 - 256.0 / 480.0;
    EXPECT_NEAR(left[0], 0.5 * fromHere, 1e-6);
    EXPECT_NEAR(left[255], 0.5 * fromHere / 256.0, 1e-6);
    for (int i = 1; i < 256; ++i)
        ASSERT_LT(left[i], left[i - 1]);
}

TEST_F(Driver, MonoVoiceIntoTwoOutputs)
{
    const auto s = makeSample(3, 1, 4000, 48000, [](int, int) { return 0.5; });
    Voice v;
    startVoice(v, *s);
    v.gain = 1.0f;
    v.panGain = 0.5f;
    v.currentGain[1] = 0.5f;
    std::vector<float> right;
    std::vector<float> left = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 128, &right);
    EXPECT_EQ(left[10], 0.5f);
    EXPECT_EQ(right[10], 0.25f);
    EXPECT_EQ(v.rightFromLeft, 0);

    // With a voice-fed send the left area is copied into the right one first,
    // and both send buses get the voice times its send level.
    Instrument instrument;
    instrument.sendModes[SendLevels::kReverb] = 2;
    std::vector<float> busL(128, 0.0f);
    std::vector<float> busR(128, 0.0f);
    OutputPair sends[SendLevels::kCount] = {};
    sends[SendLevels::kReverb] = {busL.data(), busR.data()};
    v.instrument = &instrument;
    v.sendInputs = sends;
    v.sendLevels[SendLevels::kReverb] = 0.5f;
    left = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 128, &right);
    EXPECT_EQ(v.rightFromLeft, 1);
    EXPECT_EQ(left[10], 0.5f);
    EXPECT_EQ(right[10], 0.25f);
    EXPECT_EQ(busL[10], 0.25f);
    EXPECT_EQ(busR[10], 0.125f);
}

TEST_F(Driver, StalledReaderEndsTheVoiceOnItsSecondBlock)
{
    // A sample whose buffers are gone gives no frame: the voice stops for the
    // block, and ends when the next block stalls as well.
    auto s = makeSample(3, 1, 4000, 48000, ramp);
    Voice v;
    startVoice(v, *s);
    s->channelsFloat[0].release();
    renderBlocks(&render::renderVoicePortable, scratch, v, 1, 256);
    EXPECT_EQ(v.fadeState, kPlaying);
    EXPECT_EQ(v.stalledBlocks, 1);
    renderBlocks(&render::renderVoicePortable, scratch, v, 1, 256);
    EXPECT_EQ(v.fadeState, kSilent);
}

TEST_F(Driver, UnknownWordFormatRendersNothing)
{
    auto s = makeSample(3, 1, 4000, 48000, ramp);
    s->format = 7;
    Voice v;
    startVoice(v, *s);
    v.startOffset = 10;
    const std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 256);
    EXPECT_EQ(v.startOffset, 10);
    for (float x : out)
        EXPECT_EQ(x, 0.0f);
}

TEST_F(Driver, StreamingVoiceWithoutARingEndsSilently)
{
    auto s = makeSample(3, 1, 4000, 48000, ramp);
    s->preloaded = true;
    Voice v;
    startVoice(v, *s);
    const std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 1, 256);
    EXPECT_EQ(v.fadeState, kSilent);
    for (float x : out)
        EXPECT_EQ(x, 0.0f);
}

TEST_F(Driver, RendererChoice)
{
    render::setVoiceRendererPortable(true);
    EXPECT_EQ(render::voiceRenderer(), &render::renderVoicePortable);
    render::setVoiceRendererPortable(false);
    if (render::sse2Available() && allowedSimd().sse2) {
        EXPECT_EQ(render::voiceRenderer(), &render::renderVoiceSse2);
    }
}

} // namespace
