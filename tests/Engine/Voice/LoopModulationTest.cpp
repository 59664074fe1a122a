// Loop points that follow modulation: the computation of the moved points
// with its clamps and zero-crossing snapping, the 32-frame pacing inside the
// sampler-mode loop, and whole voices with modulators routed to the loop
// start and length in the three word formats.
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr double kFrame = 1.0 / 32768.0;

struct MovedLoopCase {
    const char* name;
    int direction;
    int recordStart;
    int recordLength;
    bool startModulated;
    float startValue;
    bool lengthModulated;
    float lengthValue;
    int expectedStart; ///< in the voice's reading direction
    int expectedLength;
};

TEST(LoopPointModulation, MovedPointsAndTheirClamps)
{
    constexpr int kFrames = 100000;
    const auto sample = makeSample(3, 1, kFrames, 44100, [](int, int) { return 0.0; });
    const MovedLoopCase cases[] = {
        {"start 0.25 slides the loop", 1, 10000, 2000, true, 0.25f, false, 0.0f, 35000, 2000},
        {"start past the end stops one frame short", 1, 10000, 2000, true, 0.95f, false, 0.0f, 97999, 2000},
        {"start before frame 0 gives 0", 1, 10000, 2000, true, -0.5f, false, 0.0f, 0, 2000},
        {"negative start offset truncates toward zero", 1, 10000, 2000, true, -0.000015f, false, 0.0f, 9999,
            2000},
        {"length 0 gives the record's length", 1, 10000, 2000, false, 0.0f, true, 0.0f, 10000, 2000},
        {"length 0.05 adds 5000 frames", 1, 10000, 2000, false, 0.0f, true, 0.05f, 10000, 7000},
        {"length far negative gives 4 frames", 1, 10000, 2000, false, 0.0f, true, -1.0f, 10000, 4},
        {"length past the sample ends at its last frame", 1, 10000, 2000, false, 0.0f, true, 1.0f, 10000,
            89999},
        {"record shorter than 4 counts as 4", 1, 10000, 1, false, 0.0f, true, 0.0f, 10000, 4},
        {"both 0 on a loop at the sample end moves it one frame", 1, 98000, 2000, true, 0.0f, true, 0.0f,
            97999, 2000},
        {"both: the length is measured from the moved start", 1, 10000, 2000, true, 0.25f, true, 0.0078125f,
            35000, 2781},
        {"both: length -1 gives 4 frames", 1, 10000, 2000, true, 0.1f, true, -1.0f, 20000, 4},
        {"backward: positive start moves toward the file start", -1, 10000, 2000, true, 0.05f, false, 0.0f,
            93000, 2000},
        {"backward: both 0 on a loop from frame 0 moves it one frame", -1, 0, 2000, true, 0.0f, true, 0.0f,
            97999, 2000},
    };
    for (const MovedLoopCase& c : cases) {
        LoopTable table;
        table.loops[0] = ZoneLoop{};
        table.loops[0].loopStart = c.recordStart;
        table.loops[0].loopLength = c.recordLength;
        table.loops[0].mode = kLoopUntilEnd;
        Voice v;
        startVoice(v, *sample, &table);
        v.direction = c.direction;
        v.loopIndex = 0;
        render::loadLoop(v);
        render::applyLoopPointModulation(
            v, c.startModulated ? &c.startValue : nullptr, c.lengthModulated ? &c.lengthValue : nullptr);
        EXPECT_EQ(v.loopStart, c.expectedStart) << c.name;
        EXPECT_EQ(v.loopLength, c.expectedLength) << c.name;
    }
}

class Snapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        sample = makeSample(3, 1, kFrames, 44100, [](int, int) { return 0.0; });
        table.loops[0].loopStart = 10000;
        table.loops[0].loopLength = 2000;
        table.loops[0].mode = kLoopUntilEnd;
    }
    void crossings(std::vector<std::int32_t> positions)
    {
        ASSERT_TRUE(sample->zeroCrossingList().resize(static_cast<std::int32_t>(positions.size()), kFrames));
        for (std::size_t i = 0; i < positions.size(); ++i)
            sample->zeroCrossingList().setPosition(static_cast<std::int32_t>(i), positions[i]);
    }
    Voice& start(int direction)
    {
        startVoice(v, *sample, &table);
        v.direction = direction;
        v.loopIndex = 0;
        v.snapToZero = 1;
        render::loadLoop(v);
        return v;
    }

    static constexpr int kFrames = 100000;
    std::unique_ptr<SampleData> sample;
    LoopTable table;
    Voice v;
};

TEST_F(Snapping, StartToTheNearestCrossingEndToTheNextOne)
{
    crossings({1000, 34990, 35020, 36995, 37100, 99000});
    const float value = 0.25f;
    start(1);
    render::applyLoopPointModulation(v, &value, nullptr);
    EXPECT_EQ(v.loopStart, 34990);
    EXPECT_EQ(v.loopLength, 36995 - 34990); // 36990 snaps to the crossing at or after it
    EXPECT_EQ(v.loopStartHint, 1);
    EXPECT_EQ(v.loopEndHint, 3);

    // The end search alone, from the moved start.
    const float length = 0.0f;
    render::applyLoopPointModulation(v, nullptr, &length);
    EXPECT_EQ(v.loopLength, 36995 - 34990);
}

TEST_F(Snapping, EndMarkerCloserThanFourFramesGivesFourFrames)
{
    crossings({35000, 35002});
    const float startValue = 0.25f;
    const float lengthValue = -0.0199f; // end 35010 is beyond the last crossing: it comes back to 35002
    start(1);
    render::applyLoopPointModulation(v, &startValue, &lengthValue);
    EXPECT_EQ(v.loopStart, 35000);
    EXPECT_EQ(v.loopLength, 4);
}

TEST_F(Snapping, BackwardSearchesMirroredPositions)
{
    // Backward, the record's loop starts (in reading direction) at 88000: frame 12000.
    crossings({5000, 11990, 12030, 60000});
    const float value = 0.0f;
    start(-1);
    render::applyLoopPointModulation(v, &value, nullptr);
    EXPECT_EQ(v.loopStart, kFrames - 11990); // frame 12000 snaps to the nearest crossing, 11990
    // The end (frame 9990 forward) goes to the crossing at or before it in file order: 5000.
    EXPECT_EQ(v.loopLength, (kFrames - 5000) - (kFrames - 11990));
}

TEST_F(Snapping, NoCrossingsKeepTheUnsnappedPoints)
{
    // An unallocated list answers a search with the position itself: it must
    // never be taken for a marker index. An allocated empty list answers -1.
    const float value = 0.25f;
    start(1);
    render::applyLoopPointModulation(v, &value, nullptr);
    EXPECT_EQ(v.loopStart, 35000);
    EXPECT_EQ(v.loopLength, 2000);
    EXPECT_EQ(v.loopStartHint, 0);

    ASSERT_TRUE(sample->zeroCrossingList().resize(0, kFrames));
    start(-1);
    render::applyLoopPointModulation(v, &value, &value);
    EXPECT_EQ(v.loopStart, 97999); // clamped, unsnapped
    EXPECT_EQ(v.loopLength, 2000); // end clamped to the last frame, unsnapped
}

// ---- pacing inside the voice loop --------------------------------------------

class LoopPacing : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(44100.0f); }

    Voice& start(const SampleData& s, int loopStart, int loopLength, int xfade = 0)
    {
        table.loops[0].loopStart = loopStart;
        table.loops[0].loopLength = loopLength;
        table.loops[0].mode = kLoopUntilEnd;
        table.loops[0].xfadeLength = xfade;
        startVoice(v, s, &table);
        v.loopIndex = 0;
        v.loopStepCounter = 0;
        render::loadLoop(v);
        return v;
    }
    std::int32_t render(render::LoopPointModulation m, std::int32_t frames, bool vectorised = false)
    {
        render::renderSamplerLoop(render::renderPath(vectorised), scratch, v, frames, false, m);
        return frames;
    }

    EngineBuffer scratch;
    LoopTable table;
    Voice v;
};

TEST_F(LoopPacing, OneControlStepPer32FramesOfPlay)
{
    // Values q / 64 of a 64000-frame sample: offsets of 1000 x q frames.
    const auto s = makeSample(3, 1, 64000, 44100, ramp);
    std::vector<float> values(16);
    for (int q = 0; q < 16; ++q)
        values[q] = static_cast<float>(q) / 64.0f;
    for (bool vectorised : {false, true}) {
        start(*s, 10000, 2000);
        EXPECT_EQ(render({values.data(), nullptr}, 512, vectorised), 512);
        // Steps after the frames counted 0, 32, .. 480 took values 0 .. 15.
        EXPECT_EQ(v.loopStepCounter, 512);
        EXPECT_EQ(v.loopStart, 25000);
        EXPECT_EQ(v.loopLength, 2000);
        for (int k = 0; k < 512; ++k)
            ASSERT_FLOAT_EQ(scratch.left[k], static_cast<float>(k * kFrame));

        // Counter at 31: the first step follows the second frame, the next 32 frames later.
        for (int frames : {33, 34}) {
            start(*s, 10000, 2000);
            v.loopStepCounter = 31;
            EXPECT_EQ(render({values.data(), nullptr}, frames, vectorised), frames);
            EXPECT_EQ(v.loopStart, frames == 33 ? 10000 : 11000) << frames;
        }
        // Counter at 32: the first step follows the first frame.
        start(*s, 10000, 2000);
        v.loopStepCounter = 32;
        EXPECT_EQ(render({values.data(), nullptr}, 33, vectorised), 33);
        EXPECT_EQ(v.loopStart, 11000);
    }
}

TEST_F(LoopPacing, ValuesStartAgainFromTheChunksFirstAfterAWrap)
{
    const auto s = makeSample(3, 1, 10240, 44100, ramp);
    std::vector<float> values(16, 1.0f / 1024.0f); // 10 frames
    values[0] = 0.0f;
    start(*s, 100, 100);
    EXPECT_EQ(render({values.data(), nullptr}, 300), 300);
    // 0 .. 199 (the steps moved the loop to 110 .. 210 meanwhile); the wrap goes
    // back by the loop length to 100, where the next segment takes value 0 again.
    for (int k = 0; k < 200; ++k)
        ASSERT_FLOAT_EQ(scratch.left[k], static_cast<float>(k * kFrame));
    for (int k = 200; k < 300; ++k)
        ASSERT_FLOAT_EQ(scratch.left[k], static_cast<float>((k - 100) * kFrame)) << k;
}

TEST_F(LoopPacing, CrossfadeHoldsThePointsWhileThePhaseRunsOn)
{
    const auto s = makeSample(3, 1, 10240, 44100, ramp);
    const std::vector<float> values(16, 1.0f / 128.0f); // 80 frames
    start(*s, 1000, 400, 100);
    v.hasWrapped = 1;
    v.position = 1300; // in the crossfade, 100 frames before the loop end
    v.inCrossfade = 1;
    v.crossfadeGain = 0.0f;
    v.loopStepCounter = 7;
    EXPECT_EQ(render({values.data(), values.data()}, 50), 50);
    EXPECT_EQ(v.loopStart, 1000);
    EXPECT_EQ(v.loopLength, 400);
    EXPECT_EQ(v.loopStepCounter, 57);
    for (int k = 0; k < 50; ++k) {
        const double g = k / 100.0;
        ASSERT_NEAR(scratch.left[k], ((1.0 - g) * (1300 + k) + g * (900 + k)) * kFrame, 1e-7) << k;
    }
    // The crossfade ends 50 frames on; after the wrap the moved points apply:
    // start 1080, length 400 + 80, and the voice goes on at the new start.
    EXPECT_EQ(render({values.data(), values.data()}, 100), 100);
    EXPECT_EQ(v.inCrossfade, 0);
    EXPECT_EQ(v.loopStart, 1080);
    EXPECT_EQ(v.loopLength, 480);
    EXPECT_EQ(v.loopStepCounter, 157);
    EXPECT_FLOAT_EQ(scratch.left[50], static_cast<float>(1080 * kFrame));
    EXPECT_FLOAT_EQ(scratch.left[99], static_cast<float>(1129 * kFrame));
}

TEST_F(LoopPacing, PitchFactorsBelowZeroHoldThePosition)
{
    // A per-frame step of 0 or less repeats one value: the read position never
    // falls below the segment's start, on either path.
    const auto s = makeSample(2, 1, 64000, 44100, ramp);
    const std::vector<float> values(16, 0.0f);
    for (bool vectorised : {false, true}) {
        start(*s, 10000, 2000);
        v.position = 500;
        for (int k = 0; k < 512; ++k)
            scratch.work1[k] = k < 100 ? 1.0f : -3.0f;
        std::int32_t frames = 512;
        render::renderSamplerLoop(
            render::renderPath(vectorised), scratch, v, frames, true, {values.data(), values.data()});
        EXPECT_EQ(frames, 512);
        EXPECT_EQ(v.position, 600);
        for (int k = 101; k < 512; ++k)
            ASSERT_FLOAT_EQ(scratch.left[k], static_cast<float>(600 * kFrame)) << k;
    }
}

// ---- whole voices ---------------------------------------------------------------

struct RoutedCase {
    const char* name;
    bool start;
    bool length;
    int xfade;
    int loopStart; ///< where the moved loop lies
    int loopLength;
};

TEST(LoopModulatedVoice, ModulatorsMoveTheLoopInEveryWordFormat)
{
    // A 4000-frame ramp, loop record 1000 + 200; start value 0.25 (1000 frames),
    // length value 0.05 (200 frames).
    const RoutedCase cases[] = {
        {"start", true, false, 0, 2000, 200},
        {"length", false, true, 0, 1000, 400},
        {"both", true, true, 0, 2000, 400},
        {"start with crossfade", true, false, 50, 2000, 200},
        {"both with crossfade", true, true, 50, 2000, 400},
    };
    for (const RoutedCase& c : cases) {
        for (int format : {1, 2, 3}) {
            for (RenderVoiceFunction render : {&render::renderVoicePortable, &render::renderVoiceSse2}) {
                const auto s = makeSample(format, 2, 4000, 44100, ramp);
                LoopTable table;
                table.loops[0].loopStart = 1000;
                table.loops[0].loopLength = 200;
                table.loops[0].mode = kLoopUntilEnd;
                table.loops[0].xfadeLength = c.xfade;
                EngineBuffer scratch;
                scratch.setSampleRate(44100.0f);
                Voice v;
                startVoice(v, *s, &table);
                v.loopIndex = 0;
                FixedModulator startMod(0.25f);
                FixedModulator lengthMod(0.05f);
                int slot = 0;
                if (c.start)
                    route(v, slot++, &startMod, kTargetLoopStart);
                if (c.length)
                    route(v, slot++, &lengthMod, kTargetLoopLength);
                std::vector<float> right;
                const std::vector<float> left = renderBlocks(render, scratch, v, 6, 512, &right);
                const int end = c.loopStart + c.loopLength;
                for (int k = 0; k < 3072; ++k) {
                    const int pass = k < end ? 0 : 1 + (k - end) / c.loopLength;
                    const int frame = k - pass * c.loopLength;
                    double expected = frame;
                    const int fadeFrom = end - c.xfade;
                    if (c.xfade > 0 && frame >= fadeFrom) {
                        const double g = (frame - fadeFrom) / static_cast<double>(c.xfade);
                        expected = (1.0 - g) * frame + g * (frame - c.loopLength);
                    }
                    ASSERT_NEAR(left[k], expected * kFrame, 2e-7)
                        << c.name << " format " << format << " frame " << k;
                    ASSERT_EQ(left[k], right[k]) << c.name << " format " << format << " frame " << k;
                }
                EXPECT_EQ(v.loopStart, c.loopStart) << c.name;
                EXPECT_EQ(v.loopLength, c.loopLength) << c.name;
                EXPECT_EQ(v.loopStepCounter, 3072) << c.name;
            }
        }
    }
}

} // namespace
