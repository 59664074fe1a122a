// The sampler-mode voice loop on ramp samples (frame i holds i / 32768), so
// that every output frame names the frame it was read from.
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "Engine/Voice/src/LoopCommon.h"
#include "RenderFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr double kFrame = 1.0 / 32768.0;

/// Every kernel path, by name.
const std::pair<render::KernelIsa, const char*> kIsas[] = {
    {render::KernelIsa::Portable, "portable"},
    {render::KernelIsa::Avx2, "AVX2"},
    {render::KernelIsa::Avx512, "AVX-512"},
};

/// The fields the loop moves on: two ways of rendering one voice must leave
/// them equal at the end of every call.
auto loopState(const Voice& v)
{
    return std::tuple{v.position, v.fraction, v.loopStart, v.loopLength, v.repeatsLeft, v.loopIndex,
        v.hasWrapped, v.inCrossfade, v.crossfadeGain, v.direction, v.fadeState};
}

/// One call of `wanted` frames on a voice that may take the usual chunk and
/// on one whose loop record sends it through the full loop: both must give
/// the same frames (`frames`), the same samples and the same loop state.
void expectSameCall(const render::RenderPath& path, EngineBuffer& scratch, Voice& usual, Voice& full,
    std::int32_t wanted, const std::string& name, std::int32_t& frames)
{
    std::int32_t usualFrames = wanted;
    render::renderSamplerLoop(path, scratch, usual, usualFrames, false);
    const std::vector<float> usualOut(scratch.left, scratch.left + usualFrames);
    std::int32_t fullFrames = wanted;
    render::renderSamplerLoop(path, scratch, full, fullFrames, false);
    ASSERT_EQ(usualFrames, fullFrames) << name;
    for (int k = 0; k < fullFrames; ++k)
        ASSERT_EQ(usualOut[static_cast<std::size_t>(k)], scratch.left[k]) << name << ", frame " << k;
    ASSERT_EQ(loopState(usual), loopState(full)) << name;
    frames = fullFrames;
}

class SamplerLoop : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(44100.0f); }

    void useLoop(int index, int start, int length, int count, std::int8_t mode, int xfade = 0,
        bool alternating = false)
    {
        ZoneLoop& l = table.loops[index];
        l.loopStart = start;
        l.loopLength = length;
        l.loopCount = count;
        l.mode = mode;
        l.xfadeLength = xfade;
        l.alternatingLoop = alternating ? 1 : 0;
    }
    /// Starts the voice on loop `first` and renders `blocks` blocks of 512 frames.
    std::vector<float> play(Voice& v, const SampleData& s, int first, int blocks, RenderVoiceFunction render)
    {
        startVoice(v, s, &table);
        v.loopIndex = first;
        render::loadLoop(v);
        return renderBlocks(render, scratch, v, blocks, 512);
    }

    EngineBuffer scratch;
    LoopTable table;
};

TEST_F(SamplerLoop, LoopCountOnePlaysTheLoopTwiceThenGoesOn)
{
    for (int format : {1, 2, 3}) {
        const auto s = makeSample(format, 1, 1000, 44100, ramp);
        useLoop(0, 100, 50, 1, kLoopUntilEnd);
        Voice v;
        const std::vector<float> out = play(v, *s, 0, 3, &render::renderVoicePortable);
        std::vector<int> expected;
        for (int i = 0; i < 150; ++i)
            expected.push_back(i);
        for (int i = 100; i < 1000; ++i)
            expected.push_back(i);
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_FLOAT_EQ(out[k], static_cast<float>(expected[k] * kFrame))
                << "format " << format << " frame " << k;
        for (std::size_t k = expected.size(); k < out.size(); ++k)
            ASSERT_EQ(out[k], 0.0f);
        EXPECT_EQ(v.fadeState, kSilent);
        EXPECT_EQ(v.loopIndex, kZoneLoops);
    }
}

TEST_F(SamplerLoop, CrossfadeBlendsTheFramesOneLoopEarlier)
{
    const auto s = makeSample(3, 1, 8000, 44100, ramp);
    useLoop(0, 5000, 1000, 0, kLoopUntilEnd, 100);
    Voice v;
    const std::vector<float> out = play(v, *s, 0, 13, &render::renderVoicePortable);
    for (int k = 0; k < 5900; ++k)
        ASSERT_FLOAT_EQ(out[k], static_cast<float>(k * kFrame));
    for (int k = 5900; k < 6000; ++k) {
        const double g = (k - 5900) / 100.0;
        ASSERT_NEAR(out[k], ((1.0 - g) * k + g * (k - 1000)) * kFrame, 1e-7) << k;
    }
    EXPECT_FLOAT_EQ(out[6000], static_cast<float>(5000 * kFrame)); // the voice continues at the loop start
    EXPECT_EQ(v.fadeState, kPlaying);
}

TEST_F(SamplerLoop, CrossfadeGainStaysBetweenItsSources)
{
    // A per-frame pitch of 0.5 moves the position at half the speed the gain
    // ramp assumes: the gain stops at 1 instead of extrapolating past the
    // two frames it blends.
    const auto s = makeSample(3, 1, 8000, 44100, ramp);
    useLoop(0, 5000, 1000, 0, kLoopUntilEnd, 100);
    Voice v;
    startVoice(v, *s, &table);
    v.loopIndex = 0;
    FixedModulator slow(0.5f);
    route(v, 0, &slow, kTargetPitch);
    const std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 26, 512);
    bool blended = false;
    for (int k = 11600; k < 12400; ++k) {
        // Position p = k / 2: the voice blends p with p - 1000, never beyond either.
        const double p = k / 2.0;
        ASSERT_GE(out[k], static_cast<float>((p - 1000.0 - 1.0) * kFrame)) << k;
        ASSERT_LE(out[k], static_cast<float>((p + 1.0) * kFrame)) << k;
        blended = blended || out[k] < static_cast<float>((p - 500.0) * kFrame);
    }
    EXPECT_TRUE(blended);
    EXPECT_LE(v.crossfadeGain, 1.0f);
}

TEST_F(SamplerLoop, ReversedZoneWithLongCrossfadeFinishes)
{
    // Loop 98000 + 500 with a 2000-frame crossfade, played backward: the
    // crossfade is limited to the loop, so the voice wraps and moves on.
    const auto s = makeSample(3, 1, 100000, 44100, [](int, int i) { return (i % 1000) * kFrame; });
    useLoop(0, 98000, 500, 1, kLoopUntilEnd, 2000);
    Voice v;
    startVoice(v, *s, &table);
    v.direction = -1;
    v.loopIndex = 0;
    render::loadLoop(v);
    EXPECT_EQ(v.loopStart, 1500);
    EXPECT_EQ(render::crossfadeLength(v), 500);
    int blocks = 0;
    std::vector<float> out(512);
    while (v.fadeState != kSilent && blocks < 400) {
        OutputPair pair{out.data(), nullptr};
        render::renderVoicePortable(scratch, pair, v, 512);
        ++blocks;
    }
    EXPECT_EQ(v.fadeState, kSilent);
    EXPECT_EQ(blocks, (100000 + 500 + 511) / 512);
}

TEST_F(SamplerLoop, BackwardCrossfadeKeepsTheLoopLength)
{
    const auto s = makeSample(3, 1, 20000, 44100, [](int, int i) { return std::sin(i * 0.01) * 0.5; });
    useLoop(0, 15000, 500, 0, kLoopUntilEnd, 200);
    for (int direction : {1, -1}) {
        Voice v;
        startVoice(v, *s, &table);
        v.direction = direction;
        v.loopIndex = 0;
        render::loadLoop(v);
        const std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 40, 512);
        const int loopEnd = v.loopStart + 500;
        // Once in the loop the voice repeats every 500 frames, crossfade included.
        for (int t = loopEnd; t < loopEnd + 2000; ++t)
            ASSERT_NEAR(out[t], out[t + 500], 2e-6) << "direction " << direction << " frame " << t;
        // The crossfade leads into the loop start without a step.
        EXPECT_NEAR(out[loopEnd - 1], out[loopEnd - 501], 1e-2);
    }
}

TEST_F(SamplerLoop, AlternatingLoopTurnsAtBothEnds)
{
    const auto s = makeSample(2, 1, 1000, 44100, ramp);
    useLoop(0, 100, 20, 0, kLoopUntilEnd, 50, true);
    Voice v;
    const std::vector<float> out = play(v, *s, 0, 1, &render::renderVoicePortable);
    std::vector<int> expected;
    for (int i = 0; i < 120; ++i)
        expected.push_back(i);
    while (expected.size() < 512) {
        for (int i = 119; i >= 101 && expected.size() < 512; --i)
            expected.push_back(
                i); // forward position p turns into backward position frames - p + 1: frame p - 1
        for (int i = 101; i <= 119 && expected.size() < 512; ++i)
            expected.push_back(i);
    }
    for (int k = 0; k < 512; ++k)
        ASSERT_FLOAT_EQ(out[k], static_cast<float>(expected[k] * kFrame)) << k;
}

TEST_F(SamplerLoop, FourFrameLoopWrapsManyTimesInOneChunk)
{
    const auto s = makeSample(1, 1, 100, 44100, ramp);
    useLoop(0, 10, 4, 0, kLoopUntilEnd);
    Voice v;
    const std::vector<float> out = play(v, *s, 0, 1, &render::renderVoiceSse2);
    for (int k = 0; k < 512; ++k)
        ASSERT_FLOAT_EQ(out[k], static_cast<float>((k < 14 ? k : 10 + (k - 10) % 4) * kFrame)) << k;
    EXPECT_EQ(v.fadeState, kPlaying);
}

// A chunk that ends before the next loop end, crossfade start or end of
// play is read in one piece; one that reaches any of them takes the full
// loop. Block sizes from 1 to 40 frames (and larger ones) end chunks at
// every distance from those points, where taking the one piece too late
// would run past the loop end, skip the crossfade or miss the end of play.
TEST_F(SamplerLoop, ChunksEndingAtAnyDistanceFromALoopPointPlayEveryFrame)
{
    struct Case {
        const char* name;
        float rate;
        int loopStart, loopLength, xfade; ///< loopLength 0: no loop
    };
    const Case cases[] = {
        {"copied loop", 1.0f, 100, 50, 0},
        {"interpolated loop, half rate", 0.5f, 100, 37, 0},
        {"interpolated loop, rate 1.5", 1.5f, 200, 41, 0},
        {"crossfaded loop", 1.0f, 300, 60, 12},
        {"end of play", 1.0f, 0, 0, 0},
    };
    constexpr int kFrames = 1200;
    const auto s = makeSample(2, 1, 800, 44100, ramp);
    std::vector<int> sizes;
    for (int b = 1; b <= 40; ++b)
        sizes.push_back(b);
    for (int b : {63, 64, 100, 512})
        sizes.push_back(b);
    for (const Case& c : cases) {
        // The position of every output frame (-1: silent), stepped as the
        // voice steps it: the frame before the loop end is the last before a wrap.
        std::vector<double> position(kFrames, -1.0);
        const int loopEnd = c.loopStart + c.loopLength;
        double p = 0.0;
        for (int k = 0; k < kFrames; ++k) {
            if (c.loopLength > 0 && std::floor(p) >= loopEnd)
                p -= c.loopLength;
            if (c.loopLength == 0 && p >= 800.0)
                break;
            position[static_cast<std::size_t>(k)] = p;
            p += c.rate;
        }
        for (const RenderVoiceFunction render : {&render::renderVoicePortable, &render::renderVoiceSse2})
            for (const int size : sizes) {
                if (c.loopLength > 0)
                    useLoop(0, c.loopStart, c.loopLength, 0, kLoopUntilEnd, c.xfade);
                Voice v;
                startVoice(v, *s, &table);
                v.pitchFactor = c.rate;
                if (c.loopLength > 0) {
                    v.loopIndex = 0;
                    render::loadLoop(v);
                }
                const std::vector<float> out
                    = renderBlocks(render, scratch, v, (kFrames + size - 1) / size, size);
                for (int k = 0; k < kFrames; ++k) {
                    const double at = position[static_cast<std::size_t>(k)];
                    if (at >= 0.0 && at < 2.0)
                        continue; // the window reaches the zeros before the first frame
                    double expected = at < 0.0 ? 0.0 : at;
                    if (c.loopLength > 0 && c.xfade == 0 && c.rate != 1.0f && at >= loopEnd - 2) {
                        // The loop's last frames read their window across the
                        // wrap: the points after the loop's end are its first ones.
                        const auto frame = [&](double n) { return n >= loopEnd ? n - c.loopLength : n; };
                        const double i = std::floor(at), x = at - i;
                        const double ym1 = frame(i - 1), y0 = frame(i), y1 = frame(i + 1), y2 = frame(i + 2);
                        expected = (y2 * (x + 1) * x * (x - 1) - ym1 * x * (x - 1) * (x - 2)) / 6.0
                            + (x - 2) * (y0 * (x + 1) * (x - 1) - y1 * (x + 1) * x) * 0.5;
                    }
                    const double fadeFrom = loopEnd - c.xfade;
                    if (c.xfade > 0 && at >= fadeFrom) {
                        const double g = (at - fadeFrom) / c.xfade;
                        expected = (1.0 - g) * at + g * (at - c.loopLength);
                    }
                    ASSERT_NEAR(out[static_cast<std::size_t>(k)], expected * kFrame, 2e-7)
                        << c.name << ", blocks of " << size << ", frame " << k;
                }
                EXPECT_EQ(v.fadeState, c.loopLength > 0 ? kPlaying : kSilent) << c.name << ", " << size;
            }
    }
}

TEST_F(SamplerLoop, ReleaseEndsAnUntilReleaseLoop)
{
    const auto s = makeSample(3, 1, 2000, 44100, ramp);
    useLoop(0, 100, 50, 0, kLoopUntilRelease);
    useLoop(1, 300, 50, 0, kLoopUntilRelease);
    useLoop(2, 500, 50, 0, kLoopUntilEnd);
    Voice v;
    play(v, *s, 0, 4, &render::renderVoicePortable);
    EXPECT_EQ(v.loopIndex, 0); // held: stays
    v.keyDown = 0;
    render::updateLoopState(v);
    EXPECT_EQ(v.repeatsLeft, 1);
    std::vector<float> out = renderBlocks(&render::renderVoicePortable, scratch, v, 4, 512);
    EXPECT_EQ(v.loopIndex, 2); // the released voice skips the second until_release loop
    for (std::size_t k = out.size() - 100; k < out.size(); ++k) {
        EXPECT_GE(out[k], static_cast<float>(500 * kFrame));
        EXPECT_LT(out[k], static_cast<float>(550 * kFrame));
    }

    // On an alternating loop played backward the voice finishes the forward pass too.
    useLoop(0, 100, 50, 0, kLoopUntilRelease, 0, true);
    startVoice(v, *s, &table);
    v.loopIndex = 0;
    render::loadLoop(v);
    v.direction = -1;
    render::updateLoopState(v);
    EXPECT_EQ(v.repeatsLeft, 2);

    // A oneshot loop and the empty record never loop.
    useLoop(0, 100, 50, 0, kLoopOneShot);
    for (int index : {0, 8}) {
        const std::vector<float> once = play(v, *s, index, 5, &render::renderVoicePortable);
        EXPECT_FLOAT_EQ(once[1999], static_cast<float>(1999 * kFrame));
        EXPECT_EQ(v.fadeState, kSilent);
    }
}

TEST_F(SamplerLoop, AuditionVoiceFadesOutInsteadOfTakingTheNextLoop)
{
    const auto s = makeSample(3, 1, 2000, 44100, ramp);
    useLoop(0, 100, 50, 1, kLoopUntilEnd);
    useLoop(1, 300, 50, 0, kLoopUntilEnd);
    Voice v;
    startVoice(v, *s, &table);
    v.audition = 1;
    v.loopIndex = 0;
    render::loadLoop(v);
    renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512);
    EXPECT_EQ(v.loopIndex, kZoneLoops);
    EXPECT_NE(v.fadeState, kPlaying);
    renderBlocks(&render::renderVoicePortable, scratch, v, 1, 512);
    EXPECT_EQ(v.fadeState, kSilent); // 10 ms at 44.1 kHz
}

} // namespace

TEST_F(SamplerLoop, StereoChunksReadEachChannelAsAMonoVoiceWould)
{
    // The usual chunk reads both channels from one segment start: each
    // channel must come out exactly as a mono voice of that channel plays
    // it, the voice must end at the same position, and the channels must not
    // change places. Copies (rate 1) and interpolated reads, forward and
    // backward, across a crossfaded loop (chunks that stop short of it take
    // the full loop), on both paths.
    const auto signal = [](int c, int i) { return c == 0 ? ramp(0, i) : -0.5 * std::sin(i * 0.021); };
    for (int format : {1, 2, 3}) {
        const auto stereo = makeSample(format, 2, 6000, 44100, signal);
        const auto left = makeSample(format, 1, 6000, 44100, [&](int, int i) { return signal(0, i); });
        const auto right = makeSample(format, 1, 6000, 44100, [&](int, int i) { return signal(1, i); });
        for (bool vectorised : {false, true})
            for (bool backward : {false, true})
                for (float pitch : {1.0f, 1.37f}) {
                    useLoop(0, 2000, 1500, 0, kLoopUntilEnd, 300);
                    const auto run = [&](const SampleData& s, std::vector<float>* second) {
                        Voice v;
                        startVoice(v, s, &table);
                        if (backward)
                            v.direction = -1;
                        v.loopIndex = 0;
                        render::loadLoop(v);
                        v.pitchFactor = pitch;
                        std::vector<float> first;
                        for (int chunk = 0; chunk < 60; ++chunk) {
                            std::int32_t frames = 64;
                            render::renderSamplerLoop(
                                render::renderPath(vectorised), scratch, v, frames, false);
                            first.insert(first.end(), scratch.left, scratch.left + frames);
                            if (second)
                                second->insert(second->end(), scratch.right, scratch.right + frames);
                        }
                        return std::pair{first, std::pair{v.position, v.fraction}};
                    };
                    std::vector<float> stereoRight;
                    const auto [stereoLeft, stereoEnd] = run(*stereo, &stereoRight);
                    const auto [monoLeft, leftEnd] = run(*left, nullptr);
                    const auto [monoRight, rightEnd] = run(*right, nullptr);
                    const std::string name = "format " + std::to_string(format)
                        + (vectorised ? " vector" : "") + (backward ? " backward" : "") + " pitch "
                        + std::to_string(pitch);
                    ASSERT_EQ(stereoLeft.size(), monoLeft.size()) << name;
                    ASSERT_EQ(stereoRight.size(), monoRight.size()) << name;
                    for (std::size_t k = 0; k < stereoLeft.size(); ++k) {
                        ASSERT_EQ(stereoLeft[k], monoLeft[k]) << name << " frame " << k;
                        ASSERT_EQ(stereoRight[k], monoRight[k]) << name << " frame " << k;
                    }
                    EXPECT_EQ(stereoEnd, leftEnd) << name;
                    EXPECT_EQ(stereoEnd, rightEnd) << name;
                }
    }
}

TEST_F(SamplerLoop, UsualChunksPlayAsTheFullLoopDoes)
{
    // A chunk whose frames all lie before its segment's bound is read in one
    // kernel call per channel; the full loop must give the same samples and
    // leave the voice in the same state. A voice whose loop record is marked
    // edited takes the full loop on every call (it reloads the unchanged
    // record), so the same notes played with and without the mark compare
    // the two. Call lengths and pitches change from call to call, so that
    // loop ends and crossfade starts fall inside calls and at their edges.
    struct Case {
        const char* name;
        std::int8_t mode;
        int loopStart, loopLength, count, xfade;
        bool backward;
    };
    const Case cases[] = {
        {"endless loop", kLoopUntilEnd, 1500, 700, 0, 0, false},
        {"short loop", kLoopUntilEnd, 900, 45, 0, 0, false},
        {"crossfaded loop", kLoopUntilEnd, 1500, 700, 0, 120, false},
        {"loop played twice, then the end of play", kLoopUntilEnd, 1200, 300, 2, 0, false},
        {"no loop: the end of play", kLoopNone, 0, 0, 0, 0, false},
        {"backward crossfaded loop", kLoopUntilEnd, 1500, 700, 0, 120, true},
        {"backward, no loop", kLoopNone, 0, 0, 0, 0, true},
    };
    const int lengths[] = {1, 63, 64, 65, 512};
    const float pitches[] = {1.0f, 0.5f, 1.37f, 2.75f, 1.0f, 0.93f};
    const auto signal = [](int, int i) { return 0.6 * std::sin(i * 0.0137) + 0.3 * std::sin(i * 0.191); };
    for (const auto& [isa, isaName] : kIsas)
        for (int format : {1, 2}) {
            const auto s = makeSample(format, 1, 4000, 44100, signal);
            render::RenderPath path;
            for (int f = 1; f <= 3; ++f)
                path.words[f] = render::interpolationKernels(f, isa);
            for (const Case& c : cases) {
                LoopTable plain;
                ZoneLoop& l = plain.loops[0];
                l.mode = c.mode;
                l.loopStart = c.loopStart;
                l.loopLength = c.loopLength;
                l.loopCount = c.count;
                l.xfadeLength = c.xfade;
                LoopTable marked = plain;
                marked.loops[0].edited = 1;
                Voice usual, full;
                for (auto [v, loops] : {std::pair{&usual, &plain}, std::pair{&full, &marked}}) {
                    startVoice(*v, *s, loops);
                    if (c.backward)
                        v->direction = -1;
                    v->loopIndex = 0;
                    render::loadLoop(*v);
                }
                int played = 0;
                for (int call = 0; call < 40; ++call) {
                    const std::string name = std::string(isaName) + ", format " + std::to_string(format)
                        + ", " + c.name + ", call " + std::to_string(call);
                    const int wanted = lengths[call % 5];
                    usual.pitchFactor = full.pitchFactor = pitches[call % 6];
                    std::int32_t frames = 0;
                    ASSERT_NO_FATAL_FAILURE(expectSameCall(path, scratch, usual, full, wanted, name, frames));
                    played += frames;
                }
                // The cases reach their loop ends and the end of play.
                EXPECT_GT(played, 3000) << c.name;
            }
        }
}

TEST_F(SamplerLoop, UsualChunksEndingNearTheLoopEndPlayAsTheFullLoopDoes)
{
    // A chunk is read in one kernel call per channel only while its last
    // frame stays two frames before the loop end. Chunks whose last frame
    // falls from four frames before that to four after it, in quarter
    // frames, must play as the full loop plays them (a voice whose loop
    // record is marked edited takes the full loop on every call), over two
    // calls, in every word format and on every kernel path.
    const int lengths[] = {1, 63, 64, 65, 512};
    const float rates[] = {1.0f, 0.75f, 1.37f};
    const auto signal = [](int, int i) { return 0.6 * std::sin(i * 0.0137) + 0.3 * std::sin(i * 0.191); };
    constexpr int kLoopEnd = 2200;
    for (const auto& [isa, isaName] : kIsas)
        for (int format : {1, 2, 3}) {
            const auto s = makeSample(format, 1, 4000, 44100, signal);
            render::RenderPath path;
            for (int f = 1; f <= 3; ++f)
                path.words[f] = render::interpolationKernels(f, isa);
            LoopTable plain;
            ZoneLoop& l = plain.loops[0];
            l.mode = kLoopUntilEnd;
            l.loopStart = 1500;
            l.loopLength = kLoopEnd - 1500;
            LoopTable marked = plain;
            marked.loops[0].edited = 1;
            for (int wanted : lengths)
                for (float rate : rates)
                    for (int quarter = -16; quarter <= 16; ++quarter) {
                        // The last frame's position, then the first one's.
                        const double last = kLoopEnd - 2 + quarter / 4.0;
                        const double first = last - (wanted - 1) * static_cast<double>(rate);
                        const int whole = static_cast<int>(std::floor(first));
                        if (rate == 1.0f && quarter % 4 != 0)
                            continue; // the copy plays whole frames
                        Voice usual, full;
                        for (auto [v, loops] : {std::pair{&usual, &plain}, std::pair{&full, &marked}}) {
                            startVoice(*v, *s, loops);
                            v->loopIndex = 0;
                            render::loadLoop(*v);
                            v->position = whole;
                            v->fraction = static_cast<float>(first - whole);
                            v->pitchFactor = rate;
                        }
                        for (int call = 0; call < 2; ++call) {
                            const std::string name = std::string(isaName) + ", format "
                                + std::to_string(format) + ", " + std::to_string(wanted) + " frames at rate "
                                + std::to_string(rate) + ", last frame " + std::to_string(last) + ", call "
                                + std::to_string(call);
                            std::int32_t frames = 0;
                            ASSERT_NO_FATAL_FAILURE(
                                expectSameCall(path, scratch, usual, full, wanted, name, frames));
                            ASSERT_EQ(frames, wanted) << name;
                        }
                    }
        }
}

// A load that resamples a loop holds it in whole frames, its frames spaced a
// little apart (231 held frames for 230.75), and plays them at the fit factor.
// Only a loop inside those frames takes the factor: a loop the user moved
// elsewhere plays frames held at the load's own rate.
TEST(LoopFit, OnlyALoopInsideTheFittedFramesTakesTheFactor)
{
    SampleData sample;
    sample.loopFitFactor = 231.0 / 230.75;
    sample.fittedLoopStart = 1089;
    sample.fittedLoopEnd = 1089 + 231;
    struct Case {
        const char* what;
        std::int32_t start, length;
        bool fitted;
    } const cases[] = {
        {"the fitted loop", 1089, 231, true},
        {"a loop inside it", 1100, 100, true},
        {"ending on its end", 1200, 120, true},
        {"starting before it", 1088, 100, false},
        {"reaching past its end", 1200, 121, false},
        {"after it", 2000, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZoneLoop rec;
        rec.loopStart = c.start;
        rec.loopLength = c.length;
        EXPECT_EQ(render::loopFitFactorOf(&sample, rec), c.fitted ? sample.loopFitFactor : 1.0);
    }
    ZoneLoop rec;
    rec.loopStart = 1089;
    rec.loopLength = 231;
    sample.loopFitFactor = 1.0;
    EXPECT_EQ(render::loopFitFactorOf(&sample, rec), 1.0);
    EXPECT_EQ(render::loopFitFactorOf(nullptr, rec), 1.0);
}
