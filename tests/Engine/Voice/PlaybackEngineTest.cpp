// The playback-mode engines as the voice plays them: the group's mode table,
// the tone machine's pitch, the time machines' stretch, the slice machine's
// timeline, the guards of the engines' arithmetic, the three word formats and
// the allocation count of the render path.
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Core/Group.h"
#include "Engine/Voice/SampleWords.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"
#include "support/AllocationCounter.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr float kRate = 44000.0f;

double sine(double hz, int i)
{
    return 0.5 * std::sin(2.0 * M_PI * hz * i / static_cast<double>(kRate));
}

/// Markers every `step` frames from 0 below `frames`, then `frames` itself,
/// each with attribute level(i).
void fillMarkers(MarkerList& list, int frames, int step, float level = 0.0f)
{
    std::vector<std::int32_t> pairs;
    for (int p = 0; p < frames; p += step)
        pairs.insert(pairs.end(), {p, 0});
    pairs.insert(pairs.end(), {frames, 0});
    ASSERT_TRUE(list.assign(pairs.data(), static_cast<std::int32_t>(pairs.size() / 2), frames));
    for (std::int32_t i = 0; i < list.count(); ++i)
        list.setLevel(i, level);
}

/// A group in one playback mode with its engine built; a voice copies it.
class EngineVoices : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(kRate); }

    PlaybackEngine& build(std::int32_t mode)
    {
        group.sampleRate = kRate;
        group.playback.playbackMode = mode;
        bool changed = false;
        EXPECT_TRUE(group.setPlaybackMode(group.playback, slot, changed));
        return *static_cast<PlaybackEngine*>(slot.data());
    }

    /// The voice plays `s` through a copy of the group's engine that walks
    /// `source`, started at frame 0 (tone machines: grain size first).
    PlaybackEngine& play(Voice& v, const SampleData& s, const MarkerList& source, std::int32_t toneGrain = 0)
    {
        startVoice(v, s);
        v.engine = static_cast<PlaybackEngine*>(slot.data())->cloneInto(place, sizeof place);
        v.engine->source = &source;
        v.engine->endFrame = s.frames;
        if (toneGrain > 0
            && (v.engine->moduleClass == kEngineToneMachine
                || v.engine->moduleClass == kEngineFilteredToneMachine))
            static_cast<GrainEngine*>(v.engine)->setGrainSize(toneGrain);
        v.engine->start(0.0);
        v.position = 0;
        return *v.engine;
    }

    /// Renders blocks of 256 frames until the voice ends (at most maxFrames);
    /// the frames before the end in *length.
    std::vector<float> renderToEnd(Voice& v, int maxFrames, int* length, std::vector<float>* right = nullptr)
    {
        std::vector<float> out;
        std::vector<float> r;
        *length = maxFrames;
        for (int done = 0; done < maxFrames; done += 256) {
            const auto block
                = renderBlocks(render::renderVoicePortable, scratch, v, 1, 256, right ? &r : nullptr);
            out.insert(out.end(), block.begin(), block.end());
            if (right)
                right->insert(right->end(), r.begin(), r.end());
            if (v.fadeState == kSilent) {
                *length = done + 256;
                break;
            }
        }
        return out;
    }

    EngineBuffer scratch;
    Group group;
    DspModuleSlot slot;
    alignas(64) unsigned char place[kMaxPlaybackEngineBytes];
};

// ---- the group's engine ---------------------------------------------------------

TEST_F(EngineVoices, PlaybackModeTableBuildsEachClassOnce)
{
    struct Case {
        std::int32_t mode;
        std::uint8_t dcFilter;
        std::int32_t moduleClass;
    };
    const Case table[] = {{0, 0, 0}, {1, 0, 32}, {1, 1, 33}, {2, 0, 34}, {3, 0, 0}, {4, 0, 35}, {5, 0, 36}};
    group.sampleRate = 48000.0f;
    for (const Case& c : table) {
        SCOPED_TRACE(c.mode * 10 + c.dcFilter);
        group.playback.playbackMode = c.mode;
        group.playback.dcFilter = c.dcFilter;
        bool changed = false;
        ASSERT_TRUE(group.setPlaybackMode(group.playback, slot, changed));
        EXPECT_EQ(slot.moduleClass, c.moduleClass);
        if (c.moduleClass) {
            const auto* e = static_cast<const PlaybackEngine*>(slot.data());
            EXPECT_EQ(e->moduleClass, c.moduleClass);
            EXPECT_EQ(e->sampleRate, 48000.0f); // the slice machine's 44100 default is overwritten
        } else {
            EXPECT_FALSE(slot.isAllocated());
        }
        // The same settings again keep the engine and only apply the settings.
        bool again = true;
        ASSERT_TRUE(group.setPlaybackMode(group.playback, slot, again));
        EXPECT_FALSE(again);
    }
    // Modes 0 and 3 on an empty slot change nothing; a mode outside 0..5 is
    // refused with the slot untouched.
    group.playback.playbackMode = 2;
    bool changed = false;
    ASSERT_TRUE(group.setPlaybackMode(group.playback, slot, changed));
    EXPECT_TRUE(changed);
    group.playback.playbackMode = 6;
    EXPECT_FALSE(group.setPlaybackMode(group.playback, slot, changed));
    EXPECT_EQ(slot.moduleClass, kEngineTimeMachine);
}

TEST_F(EngineVoices, FailedEngineBuildLeavesAnEmptySlotAndIsNotReportedAsBuiltLater)
{
    bool changed = false;
    EXPECT_FALSE(group.createPlaybackEngine(slot, 99, changed));
    EXPECT_EQ(slot.moduleClass, 0);
    EXPECT_FALSE(group.createPlaybackEngine(slot, 99, changed));
    EXPECT_FALSE(slot.isAllocated());
}

TEST_F(EngineVoices, SettingsReachTheEngineWithinTheirLimits)
{
    group.playback.speed = 2.0f;
    const auto& slice = static_cast<SliceMachineEngine&>(build(kModeSliceMachine));
    EXPECT_DOUBLE_EQ(slice.pendingTimeScale, 0.5);
    EXPECT_EQ(slice.attackFrames, 132); // 3 ms
    EXPECT_EQ(slice.releaseFrames, 550); // 12.5 ms
    group.playback.speed = 0.0f; // would be an infinite time scale
    build(kModeSliceMachine);
    EXPECT_DOUBLE_EQ(static_cast<SliceMachineEngine*>(slot.data())->pendingTimeScale, 100.0);

    group.playback.speed = 0.001f;
    EXPECT_FLOAT_EQ(static_cast<TimeMachine2Engine&>(build(kModeTimeMachine2)).speed, 0.01f);

    group.playback.speed = 9.0f; // the settings' limit is 8
    group.playback.grainLength = 0.2f;
    auto& tm = static_cast<TimeMachineEngine&>(build(kModeTimeMachine));
    EXPECT_EQ(tm.speed, 8.0);
    EXPECT_EQ(tm.grainSize, 16); // 8 frames raised to 16
    group.playback.smooth = 0.0f;
    build(kModeTimeMachine);
    EXPECT_FLOAT_EQ(tm.smooth, 1e-6f);
}

// ---- guards of the engines' arithmetic ------------------------------------------

TEST(PlaybackEngineGuards, RatesAndLengthsStayFinite)
{
    TimeMachine2Engine tm2;
    tm2.setSpeed(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(tm2.speed, 0.01f);
    tm2.setSpeed(1.0f);
    tm2.speedExponent = 100.0f; // 4^100 overflows to infinity
    EXPECT_EQ(tm2.effectiveRate(), 8.0f);
    tm2.speedExponent = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(tm2.effectiveRate(), 8.0f);

    ToneMachineEngine tone;
    tone.speedFactor = 1.0;
    tone.speedExponent = std::numeric_limits<double>::quiet_NaN();
    tone.updateSpeed();
    EXPECT_EQ(tone.speed, 8.0);

    // A modulation input of 0 divides the grain size: the grain stays finite
    // and at least one frame long.
    MarkerList periods;
    fillMarkers(periods, 1000, 100);
    tone.source = &periods;
    tone.endFrame = 1000;
    tone.speed = 1.0;
    tone.setGrainSize(100);
    tone.start(0.0);
    tone.modulationInput = 0.0;
    tone.advanceGrain(0.0f, nullptr);
    EXPECT_GE(tone.grainLength, 1);
    EXPECT_TRUE(std::isfinite(tone.windowSlope));

    EXPECT_EQ(saturatingTrunc(1e300), 2147483647);
    EXPECT_EQ(saturatingTrunc(-1e300), -2147483647 - 1);
    EXPECT_EQ(saturatingTrunc(std::numeric_limits<double>::quiet_NaN()), 0);
}

// ---- tone machine -----------------------------------------------------------------

TEST_F(EngineVoices, ToneMachineRaisesAnOctaveWithoutChangingTheDuration)
{
    const auto s = makeSample(3, 1, 44000, 44000, [](int, int i) { return sine(220.0, i); });
    MarkerList periods;
    fillMarkers(periods, s->frames, 200);
    build(kModeToneMachine);
    Voice v;
    play(v, *s, periods, 100); // one period of 440 Hz at 44 kHz
    int length = 0;
    const auto out = renderToEnd(v, 3 * s->frames, &length);
    EXPECT_NEAR(length, s->frames, 512);
    const std::vector<float> middle(out.begin() + 8000, out.begin() + 8000 + 16384);
    EXPECT_NEAR(measureFrequency(middle, kRate), 440.0, 0.44);
}

TEST_F(EngineVoices, FollowerOnPitchIsRenderedLikeAnyModulator)
{
    // A grain engine takes every pitch modulator frame by frame, the
    // envelope follower too: it follows the voice's audio and raises the pitch.
    const auto s = makeSample(3, 1, 44000, 44000, [](int, int i) { return 1.6 * sine(220.0, i); });
    MarkerList periods;
    fillMarkers(periods, s->frames, 200);
    build(kModeToneMachine);
    double hz[2] = {};
    for (int withFollower = 0; withFollower < 2; ++withFollower) {
        Follower follower(kRate);
        Voice v;
        play(v, *s, periods, 200);
        if (withFollower)
            route(v, 0, follower.get(), kTargetPitch);
        int length = 0;
        const auto out = renderToEnd(v, 16384 + 8192, &length);
        const std::vector<float> late(out.begin() + 8192, out.begin() + 8192 + 16384);
        hz[withFollower] = measureFrequency(late, kRate);
        if (withFollower) {
            EXPECT_GT(follower->envelope, 0.7f);
        }
    }
    EXPECT_NEAR(hz[0], 220.0, 1.0);
    EXPECT_GT(hz[1], 220.0 * 1.5);
}

TEST(FilteredToneMachine, DcBlockerRemovesOffsetAndKeepsTheBand)
{
    FilteredToneMachineEngine e;
    e.init(kRate);
    // One long grain read straight through: the filter's input is the DC
    // offset plus a 1 kHz tone.
    std::vector<float> frames(44000 + 64, 0.0f);
    for (int i = 0; i < 44000; ++i)
        frames[static_cast<std::size_t>(i + 32)] = 0.5f + 0.25f * static_cast<float>(sine(1000.0, i));
    ChannelFrames c{reinterpret_cast<const std::uint8_t*>(frames.data() + 32), 44000};
    MarkerList one;
    const std::int32_t pairs[] = {0, 0};
    ASSERT_TRUE(one.assign(pairs, 1, 44000));
    e.source = &one;
    e.endFrame = 44000;
    e.setGrainSize(1000000); // one long grain read straight through
    e.start(0.0);
    e.crossfadeRate = 0.0;
    double mean = 0.0, peak = 0.0;
    for (int i = 0; i < 44000; ++i) {
        e.grainCounter = 1000000; // window fully open: the grain alone
        const float y = e.read<render::FloatWords>(c, i);
        if (i >= 22000) {
            mean += y / 22000.0;
            peak = std::max(peak, std::fabs(static_cast<double>(y)));
        }
    }
    EXPECT_NEAR(mean, 0.0, 1e-3);
    EXPECT_NEAR(peak, 0.125, 0.005);
}

// ---- time machine -------------------------------------------------------------------

TEST_F(EngineVoices, TimeMachineAtHalfSpeedDoublesTheDurationAtTheSamePitch)
{
    const auto s = makeSample(3, 1, 44000, 44000, [](int, int i) { return sine(440.0, i); });
    MarkerList periods;
    fillMarkers(periods, s->frames, 100, 0.35f);
    group.playback.speed = 0.5f;
    group.playback.grainLength = 50.0f; // 2200 frames: whole periods
    for (const std::uint8_t hq : {0, 1}) {
        SCOPED_TRACE(hq);
        group.playback.hiQuality = hq;
        build(kModeTimeMachine);
        Voice v;
        play(v, *s, periods);
        int length = 0;
        const auto out = renderToEnd(v, 4 * s->frames, &length);
        EXPECT_NEAR(length, 2 * s->frames, 2200 + 256);
        const std::vector<float> middle(out.begin() + 20000, out.begin() + 20000 + 16384);
        EXPECT_NEAR(measureFrequency(middle, kRate), 440.0, 0.44);
    }
}

TEST_F(EngineVoices, HighQualityGrainSearchEndsOnSparseMarkers)
{
    // Three period markers near the start, none near the end frame: the
    // length search runs out of markers before it reaches the minimum length.
    const auto s = makeSample(3, 1, 20000, 44000, [](int, int i) { return sine(440.0, i); });
    MarkerList periods;
    const std::int32_t pairs[] = {0, 0, 100, 0, 200, 0};
    ASSERT_TRUE(periods.assign(pairs, 3, s->frames));
    group.playback.hiQuality = 1;
    group.playback.grainLength = 50.0f;
    build(kModeTimeMachine);
    Voice v;
    auto& e = static_cast<TimeMachineEngine&>(play(v, *s, periods));
    EXPECT_GE(e.grainLength, 1);
    int length = 0;
    renderToEnd(v, 4 * s->frames, &length);
    EXPECT_EQ(v.fadeState, kSilent);
    EXPECT_NEAR(length, s->frames, 2200 + 256);
}

// ---- slice machine -------------------------------------------------------------------

/// Slices of 10000 frames, slice k holding the level 0.1 x (k + 1).
class SliceVoices : public EngineVoices {
protected:
    static constexpr int kSlice = 10000;

    void makeSlices(int count, int channels = 1)
    {
        sample = makeSample(3, channels, count * kSlice, 44000, [](int, int i) { return level(i / kSlice); });
        fillMarkers(slices, count * kSlice, kSlice);
        slices.startMarkerIndex = 0;
    }
    static float level(int k) { return 0.1f * static_cast<float>(k + 1); }

    /// The slices heard in order: runs of at least 1000 frames at one
    /// slice's level (fades and tails pass through other levels briefly).
    static std::vector<int> sequence(const std::vector<float>& out, int slices)
    {
        std::vector<int> seq;
        int current = -1;
        int run = 0;
        for (float x : out) {
            int k = -1;
            for (int j = 0; j < slices; ++j)
                if (std::fabs(x - level(j)) < 1e-6f)
                    k = j;
            run = k == current ? run + 1 : 1;
            current = k;
            if (run == 1000 && k >= 0)
                seq.push_back(k);
        }
        return seq;
    }

    std::unique_ptr<SampleData> sample;
    MarkerList slices;
};

TEST_F(SliceVoices, SlicesStartAtTheirScaledMarkersWithTheirFades)
{
    makeSlices(4);
    for (const double scale : {0.5, 1.0, 2.0}) {
        SCOPED_TRACE(scale);
        group.playback.speed = static_cast<float>(1.0 / scale);
        group.playback.sliceAttack = 32.0f / 44.0f; // 32 frames
        group.playback.sliceRelease = 600.0f / 44.0f; // 600 frames
        build(kModeSliceMachine);
        Voice v;
        auto& e = static_cast<SliceMachineEngine&>(play(v, *sample, slices));
        ASSERT_EQ(e.attackFrames, 32);
        ASSERT_EQ(e.releaseFrames, 600);
        int length = 0;
        const auto out = renderToEnd(v, 10 * 4 * kSlice, &length);
        for (int k = 1; k < 3; ++k) {
            SCOPED_TRACE(k);
            const int t0 = static_cast<int>(std::trunc(k * kSlice * scale));
            // The slice's first frame has fade-in gain 0, its second 1/32;
            // when the slices overlap the cut slice's tail sounds beneath,
            // falling by 1/600 a frame from full gain.
            const float tail = scale < 1.0 ? level(k - 1) : 0.0f;
            EXPECT_NEAR(out[t0], tail, 1e-6f);
            EXPECT_NEAR(out[t0 + 1], level(k) / 32.0f + tail * (1.0f - 1.0f / 600.0f), 1e-5f);
            EXPECT_NEAR(out[t0 + 100], level(k) + tail * (1.0f - 100.0f / 600.0f), 1e-5f);
            if (scale >= 1.0) {
                // The previous slice played whole: its fade-out ends at its end.
                const int end = static_cast<int>((k - 1) * kSlice * scale) + kSlice;
                EXPECT_NEAR(out[end - 600], level(k - 1), 1e-6f);
                EXPECT_NEAR(out[end - 1], level(k - 1) / 600.0f, 1e-5f);
                if (scale > 1.0) {
                    EXPECT_EQ(out[end + 10], 0.0f); // silence until the next slice
                }
            }
        }
        EXPECT_EQ(v.fadeState, kSilent);
        // The last slice ends the voice at the end of its scaled place, or
        // when its material runs out before that.
        EXPECT_NEAR(length, std::min(4 * kSlice * scale, 3 * kSlice * scale + kSlice), 600 + 512);
    }
}

TEST_F(SliceVoices, SliceLoopPlaysItsPassesThenMovesOn)
{
    makeSlices(6);
    slices.sliceLoops[0].loopStart = 2;
    slices.sliceLoops[0].loopLength = 2;
    slices.sliceLoops[0].loopCount = 3;
    slices.sliceLoops[0].mode = 3;
    slices.startMarkerIndex = -1; // a list without a start marker starts at its first slice
    build(kModeSliceMachine);
    Voice v;
    play(v, *sample, slices);
    int length = 0;
    const auto out = renderToEnd(v, 20 * kSlice, &length);
    EXPECT_EQ(sequence(out, 6), (std::vector<int>{0, 1, 2, 3, 2, 3, 2, 3, 4, 5}));
    EXPECT_EQ(v.fadeState, kSilent);
}

TEST_F(SliceVoices, VoicesFollowATempoChangeAtTheirNextSlice)
{
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        makeSlices(4, channels);
        group.playback.speed = 1.0f;
        build(kModeSliceMachine);
        Voice v;
        auto& e = static_cast<SliceMachineEngine&>(play(v, *sample, slices));
        std::vector<float> right;
        std::vector<float> out = renderBlocks(
            render::renderVoicePortable, scratch, v, 10, 256, channels == 2 ? &right : nullptr);
        // The tempo halves while slice 0 plays: the group hands the voice the
        // new scale, which the next slice change takes over.
        group.playback.speed = 0.5f;
        build(kModeSliceMachine);
        e.copySettingsFrom(*static_cast<PlaybackEngine*>(slot.data()));
        std::vector<float> rightRest;
        const auto rest = renderBlocks(
            render::renderVoicePortable, scratch, v, 300, 256, channels == 2 ? &rightRest : nullptr);
        out.insert(out.end(), rest.begin(), rest.end());
        right.insert(right.end(), rightRest.begin(), rightRest.end());
        EXPECT_DOUBLE_EQ(e.timeScale, 2.0);
        // Slice 1 starts where slice 0 ends, on the new timeline at 20000; it
        // lasts until that timeline's 40000: its 10000 frames and as many of
        // silence. Slice 2 follows 20000 frames after slice 1 began.
        EXPECT_NEAR(out[kSlice + 1000], level(1), 1e-6f);
        EXPECT_EQ(out[2 * kSlice + 5000], 0.0f);
        EXPECT_NEAR(out[3 * kSlice + 1000], level(2), 1e-6f);
        if (channels == 2) {
            EXPECT_EQ(out, right); // both channels take the new tempo at the same frame
        }
    }
}

// ---- time machine 2 -------------------------------------------------------------------

TEST_F(EngineVoices, TimeMachine2AtHalfSpeedDoublesTheDurationAtTheSamePitch)
{
    const auto s = makeSample(3, 1, 44000, 44000, [](int, int i) { return sine(440.0, i); });
    MarkerList onsets;
    fillMarkers(onsets, s->frames, 2000, 0.1f);
    group.playback.speed = 0.5f;
    build(kModeTimeMachine2);
    Voice v;
    play(v, *s, onsets);
    int length = 0;
    const auto out = renderToEnd(v, 4 * s->frames, &length);
    EXPECT_NEAR(length, 2 * s->frames, 2000 + 512);
    const std::vector<float> middle(out.begin() + 20000, out.begin() + 20000 + 16384);
    EXPECT_NEAR(measureFrequency(middle, kRate), 440.0, 0.44);
}

/// A plucked string from sox (a piano-like tone whose harmonics decay), 1.5 s
/// at the fixture's rate; empty when sox is missing.
std::vector<float> pluckedString(double hz)
{
    const std::string path = ::testing::TempDir() + "zorvik_pluck.f32";
    char command[512];
    std::snprintf(command, sizeof command,
        "sox -q -n -r %d -c 1 -e floating-point -b 32 -t raw '%s' synth 1.5 pluck %.2f 2>/dev/null",
        static_cast<int>(kRate), path.c_str(), hz);
    if (std::system(command) != 0)
        return {};
    std::vector<float> out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        float buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, sizeof(float), 4096, f)) > 0;)
            out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return out;
}

// Segments jump by whole frames; on a tone whose period is not a whole number
// of frames each jump must still land in phase, or the long cross-fades turn
// the phase steps into a steady pitch error (sharp below speed 1, flat above).
// The pitch of the stretched middle is measured by the tests' own spectrum
// estimator against the source's.
TEST_F(EngineVoices, TimeMachine2KeepsThePitchOfTonesWithFractionalPeriods)
{
    struct Tone {
        const char* name;
        std::vector<float> frames;
        bool evenMarkers; // markers every 2000 frames instead of the onset analysis
    };
    const auto sineFrames = [](double hz) {
        std::vector<float> x(44000);
        for (int i = 0; i < 44000; ++i)
            x[static_cast<std::size_t>(i)] = static_cast<float>(sine(hz, i));
        return x;
    };
    std::vector<Tone> tones = {{"sine 480 Hz (period 91.67)", sineFrames(480.0), false},
        {"sine 480 Hz, even markers", sineFrames(480.0), true},
        {"sine 311.1 Hz (period 141.43)", sineFrames(311.1), false},
        {"sox pluck 233 Hz", pluckedString(233.0), false}};
    if (tones.back().frames.empty())
        ZORVIK_REQUIRE_TOOL("sox is not installed");

    for (const Tone& tone : tones) {
        const int frames = static_cast<int>(tone.frames.size());
        const auto s = makeSample(
            3, 1, frames, 44000, [&](int, int i) { return tone.frames[static_cast<std::size_t>(i)]; });
        MarkerList onsets;
        onsets.sampleRate = kRate;
        if (tone.evenMarkers) {
            fillMarkers(onsets, frames, 2000, 0.0f);
        } else {
            FloatChannelReader reader(tone.frames.data(), frames);
            onsets.detectOnsets(&reader, nullptr, 0);
            // A steady tone holds no transient past its first frames.
            int transients = 0;
            for (std::int32_t i = 0; i < onsets.count(); ++i)
                transients += onsets.level(i) >= 0.7f && onsets.position(i) > 1024;
            EXPECT_EQ(transients, 0) << tone.name;
        }
        const std::vector<float> sourceMiddle(tone.frames.begin() + 4000, tone.frames.begin() + 4000 + 16384);
        const double sourceHz = measureFrequency(sourceMiddle, kRate);

        for (const float speed : {0.5f, 0.75f, 1.5f, 2.0f}) {
            group.playback.speed = speed;
            build(kModeTimeMachine2);
            Voice v;
            play(v, *s, onsets);
            int length = 0;
            const auto out = renderToEnd(v, 4 * frames, &length);
            ASSERT_GE(out.size(), 4000u + 8192u) << tone.name << " speed " << speed;
            const std::size_t n = std::min<std::size_t>(16384, out.size() - 6000) & ~std::size_t{1023};
            const std::vector<float> middle(
                out.begin() + 4000, out.begin() + 4000 + static_cast<std::ptrdiff_t>(n));
            const double cents = 1200.0 * std::log2(measureFrequency(middle, kRate) / sourceHz);
            std::printf("[tm2 pitch] %-30s speed %.2f: %+.2f cents\n", tone.name, speed, cents);
            EXPECT_NEAR(cents, 0.0, 2.0) << tone.name << " speed " << speed;
        }
    }
}

TEST(TimeMachine2Segments, TransientCopiesEndAtTheirSizeOrTheNextTransient)
{
    MarkerList onsets;
    // Transients (strength >= 0.7) at 300 and 1200; plain onsets elsewhere.
    const std::int32_t pairs[] = {0, 0, 300, 0, 700, 0, 1200, 0, 2500, 0, 3000, 0, 5000, 0};
    ASSERT_TRUE(onsets.assign(pairs, 7, 5000));
    const float strengths[] = {0.1f, 0.9f, 0.2f, 0.8f, 0.3f, 0.2f, 0.0f};
    for (int i = 0; i < 7; ++i)
        onsets.setLevel(i, strengths[i]);
    TimeMachine2Engine e;
    e.source = &onsets;
    e.start(0.0);
    EXPECT_EQ(e.copyLength(1), 900); // cut at the transient at 1200
    EXPECT_EQ(e.copyLength(3), 1300); // first marker at or past 1200 + 1000
    EXPECT_EQ(e.copyLength(2), 500); // a plain segment: its own length
    e.transientCopy = false;
    EXPECT_EQ(e.copyLength(1), 400);
    e.transientCopy = true;

    // Segment choice: the nearest marker, the lower one on a tie.
    EXPECT_EQ(e.nearest(500, 0), 1);
    EXPECT_EQ(e.nearest(501, 0), 2);

    // A transient segment plays its copy and cross-fades over a sixteenth
    // of its own segment.
    e.live.stretchPosition = 1200.0;
    ASSERT_TRUE(e.advance());
    EXPECT_TRUE(e.live.transientSegment);
    EXPECT_EQ(e.live.segmentPosition, 1200);
    EXPECT_FLOAT_EQ(e.live.segmentFramesLeft, 1300.0f);
    EXPECT_FLOAT_EQ(e.live.crossfadeFramesLeft, 81.0f); // 1300 / 16, rounded down
}

TEST(TimeMachine2Segments, TinyRateBeforeATransientReturnsAtOnce)
{
    MarkerList onsets;
    const std::int32_t pairs[] = {0, 0, 1000000, 0, 1001000, 0, 2000000, 0};
    ASSERT_TRUE(onsets.assign(pairs, 4, 2000000));
    onsets.setLevel(1, 0.9f); // a transient after a million-frame segment
    TimeMachine2Engine e;
    e.source = &onsets;
    e.setSpeed(0.01f);
    e.start(0.0);
    e.speedExponent = -12.0f; // effective rate 0.01 x 4^-12
    ASSERT_TRUE(e.advance());
    // The whole segment leads into the transient, then its copy follows.
    EXPECT_EQ(e.live.segmentPosition, 0);
    EXPECT_FLOAT_EQ(e.live.segmentFramesLeft, 1000000.0f + 1000.0f);
}

// ---- word formats and allocations -------------------------------------------------

TEST_F(EngineVoices, EveryEngineRendersAlikeInTheThreeWordFormats)
{
    const auto signal
        = [](int c, int i) { return 0.4 * std::sin(i * 0.031 + c) + 0.2 * std::sin(i * 0.0071); };
    MarkerList markers;
    fillMarkers(markers, 30000, 1500, 0.8f);
    markers.startMarkerIndex = 0;
    for (const std::int32_t mode : {1, 2, 4, 5}) {
        SCOPED_TRACE(mode);
        group.playback.speed = 0.75f;
        group.playback.dcFilter = 1;
        build(mode);
        std::vector<float> formats[3][2];
        for (int f = 1; f <= 3; ++f) {
            const auto s = makeSample(f, 2, 30000, 44000, signal);
            Voice v;
            play(v, *s, markers, 120);
            v.pitchFactor = 1.25f; // the resampling readers
            formats[f - 1][0]
                = renderBlocks(render::renderVoicePortable, scratch, v, 40, 256, &formats[f - 1][1]);
        }
        for (int c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < formats[2][c].size(); ++i) {
                ASSERT_NEAR(formats[0][c][i], formats[2][c][i], 2e-4f) << i;
                ASSERT_NEAR(formats[1][c][i], formats[2][c][i], 5e-5f) << i;
            }
    }
}

TEST_F(EngineVoices, RenderingThroughAnEngineAllocatesNothing)
{
    const auto s = makeSample(3, 2, 30000, 44000, [](int c, int i) { return sine(300.0 + c, i); });
    MarkerList markers;
    fillMarkers(markers, 30000, 1500, 0.8f);
    markers.startMarkerIndex = 0;
    for (const std::int32_t mode : {1, 2, 4, 5}) {
        SCOPED_TRACE(mode);
        build(mode);
        Voice v;
        play(v, *s, markers, 120);
        v.outputRight = 1;
        std::vector<float> left(256), right(256);
        testsupport::startCountingAllocations();
        for (int b = 0; b < 20; ++b)
            render::renderVoiceSse2(scratch, OutputPair{left.data(), right.data()}, v, 256);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    }
}

} // namespace

// ---- quality figures ------------------------------------------------------------------
//
// Prints what the engines do to three kinds of material: a 440 Hz sine, speech
// (espeak-ng, when installed) and a generated drum loop. Stretch (time
// machine in high quality, time machine 2) at speeds 0.5, 1.5 and 2; pitch
// (tone machine) at -12, -7, +7 and +12 semitones. Figures: the duration error
// against the asked duration, and on the sine the pitch error in cents, the
// residual level after removing the best-fitting sine of the expected
// frequency (dB below the signal) and the residual's spectral flatness (1 for
// white noise, near 0 for a few strong lines: grain artefacts are lines at the
// grain rate). The tone machine keeps the formants: on a pure sine shifted
// down, the strongest line stays at the sine and the note is the rate at which
// the grains repeat. Only coarse bounds are asserted; the figures are the
// output.

namespace {

std::vector<float> speechOrEmpty()
{
    const std::string path = ::testing::TempDir() + "zorvik_speech.wav";
    const std::string command
        = "espeak-ng -s 150 -w '" + path + "' 'Time stretching keeps the pitch of a voice' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    std::remove(path.c_str());
    // A 16-bit mono RIFF file: find its data chunk; resample 22050 -> 44000
    // by linear interpolation (the figures compare the engines, not the voice).
    for (std::size_t p = 12; p + 8 <= bytes.size();) {
        const std::uint32_t size = bytes[p + 4] | bytes[p + 5] << 8 | bytes[p + 6] << 16
            | static_cast<std::uint32_t>(bytes[p + 7]) << 24;
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(p),
                bytes.begin() + static_cast<std::ptrdiff_t>(p) + 4, "data")) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - p - 8) / 2;
            std::vector<float> in(n);
            for (std::size_t i = 0; i < n; ++i)
                in[i] = static_cast<float>(
                            static_cast<std::int16_t>(bytes[p + 8 + 2 * i] | bytes[p + 9 + 2 * i] << 8))
                    / 32768.0f;
            std::vector<float> out(n * 44000 / 22050);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const double x = static_cast<double>(i) * 22050.0 / 44000.0;
                const auto k = static_cast<std::size_t>(x);
                const double f = x - static_cast<double>(k);
                out[i]
                    = static_cast<float>((1.0 - f) * in[std::min(k, n - 1)] + f * in[std::min(k + 1, n - 1)]);
            }
            return out;
        }
        p += 8 + size + (size & 1);
    }
    return {};
}

std::vector<float> drumLoop()
{
    // Two bars at 120 BPM: kick on the beats, hats on the off-beats.
    std::vector<float> out(88000, 0.0f);
    std::uint32_t noise = 12345;
    for (int beat = 0; beat < 8; ++beat) {
        const int kick = beat * 11000;
        for (int i = 0; i < 6000; ++i) {
            const double t = i / 44000.0;
            out[static_cast<std::size_t>(kick + i)] += static_cast<float>(0.8 * std::exp(-t * 25.0)
                * std::sin(2.0 * M_PI * (50.0 * t + 60.0 * (1.0 - std::exp(-t * 30.0)) / 30.0)));
        }
        const int hat = kick + 5500;
        for (int i = 0; i < 2000; ++i) {
            noise = noise * 1664525u + 1013904223u;
            out[static_cast<std::size_t>(hat + i)]
                += static_cast<float>(0.3 * std::exp(-i / 300.0) * ((noise >> 9) / 4194304.0 - 1.0));
        }
    }
    return out;
}

/// Residual of `x` after the least-squares sine at hz: its level against x
/// (dB) and its spectral flatness over 2048 frames.
std::pair<double, double> residual(const std::vector<float>& x, double hz)
{
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0, xx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
        const double s = std::sin(w), c = std::cos(w), v = x[i];
        ss += s * s, sc += s * c, cc += c * c, xs += v * s, xc += v * c, xx += v * v;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    std::vector<double> r(x.size());
    double rr = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
        r[i] = x[i] - a * std::sin(w) - b * std::cos(w);
        rr += r[i] * r[i];
    }
    constexpr int n = 2048;
    double logSum = 0, sum = 0;
    for (int k = 1; k < n / 2; ++k) {
        std::complex<double> acc = 0;
        for (int i = 0; i < n; ++i)
            acc += r[static_cast<std::size_t>(i)] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n))
                * std::polar(1.0, -2.0 * M_PI * k * i / n);
        const double p = std::norm(acc) + 1e-30;
        logSum += std::log(p);
        sum += p;
    }
    const double bins = n / 2 - 1;
    return {10.0 * std::log10(rr / xx + 1e-30), std::exp(logSum / bins) / (sum / bins)};
}

} // namespace

TEST_F(EngineVoices, QualityFiguresOfStretchAndPitch)
{
    struct Material {
        const char* name;
        std::vector<float> frames;
    };
    std::vector<Material> materials;
    {
        std::vector<float> s(44000);
        for (int i = 0; i < 44000; ++i)
            s[static_cast<std::size_t>(i)] = static_cast<float>(sine(440.0, i));
        materials.push_back({"sine", s});
    }
    materials.push_back({"speech", speechOrEmpty()});
    materials.push_back({"drums", drumLoop()});

    for (const Material& m : materials) {
        if (m.frames.empty()) {
            std::printf("[quality] %s: not available (espeak-ng missing)\n", m.name);
            continue;
        }
        const int frames = static_cast<int>(m.frames.size());
        const auto s = makeSample(
            3, 1, frames, 44000, [&](int, int i) { return m.frames[static_cast<std::size_t>(i)]; });
        FloatChannelReader reader(m.frames.data(), frames);
        MarkerList periods, onsets;
        periods.sampleRate = kRate;
        onsets.sampleRate = kRate;
        periods.detectPeriods(&reader, nullptr);
        onsets.detectOnsets(&reader, nullptr, 0);
        const bool isSine = std::string(m.name) == "sine";

        for (const std::int32_t mode : {kModeTimeMachine, kModeTimeMachine2}) {
            for (const float speed : {0.5f, 1.5f, 2.0f}) {
                group.playback.speed = speed;
                group.playback.hiQuality = 1;
                group.playback.grainLength = 40.0f;
                build(mode);
                Voice v;
                play(v, *s, mode == kModeTimeMachine ? periods : onsets);
                int length = 0;
                const auto out = renderToEnd(v, 8 * frames, &length);
                const double asked = frames / speed;
                const double durationError = 100.0 * (length - asked) / asked;
                EXPECT_LT(std::fabs(durationError), 15.0) << m.name << " mode " << mode << " speed " << speed;
                std::printf("[quality] %-6s %s speed %.1f: duration %+.2f %%", m.name,
                    mode == kModeTimeMachine ? "time machine  " : "time machine 2", speed, durationError);
                if (isSine && length > 12000) {
                    const std::vector<float> middle(out.begin() + 2000, out.begin() + 2000 + 8192);
                    const double cents = 1200.0 * std::log2(measureFrequency(middle, kRate) / 440.0);
                    const auto [level, flatness] = residual(middle, 440.0);
                    std::printf(
                        ", pitch %+.2f cents, residual %.1f dB, flatness %.2e", cents, level, flatness);
                }
                std::printf("\n");
            }
        }
        if (!isSine)
            continue;
        for (const int semitones : {-12, -7, 7, 12}) {
            group.playback.speed = 1.0f;
            build(kModeToneMachine);
            Voice v;
            const double hz = 440.0 * std::exp2(semitones / 12.0);
            play(v, *s, periods, static_cast<std::int32_t>(kRate / hz));
            int length = 0;
            const auto out = renderToEnd(v, 4 * frames, &length);
            const std::vector<float> middle(out.begin() + 2000, out.begin() + 2000 + 8192);
            const double cents = 1200.0 * std::log2(measureFrequency(middle, kRate) / hz);
            const auto [level, flatness] = residual(middle, hz);
            std::printf(
                "[quality] sine   tone machine %+3d st: duration %+.2f %%, strongest line %+.2f cents from "
                "the note, residual %.1f dB, flatness %.2e\n",
                semitones, 100.0 * (length - frames) / frames, cents, level, flatness);
            // Upwards the grains' period is the note (within the whole-frame
            // grain size); downwards a pure sine keeps its own line, the note
            // being the grains' repetition rate.
            if (semitones > 0) {
                EXPECT_LT(std::fabs(cents), 25.0);
            }
        }
    }
}
