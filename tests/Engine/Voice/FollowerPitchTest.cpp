// A voice whose pitch follows an envelope follower of its own output: the
// ratio of every frame against a follower and a reader stepped by hand, the
// other pitch modulators it multiplies, both channels of a stereo voice at the
// same positions in every kind of segment, and no allocation on the way.
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr float kRate = 48000.0f;

/// The follower worked out by hand, in single precision: a peak stage that
/// jumps to the rectified input and falls to half in 0.75 s, an output stage
/// that rises toward 1 by half its distance in 25 ms and never passes the
/// peak, and the ratio 2^(envelope x depth) by its degree-6 series.
struct HandFollower {
    float peak = 0.0f;
    float envelope = 0.0f;
    float attack = static_cast<float>(std::pow(0.5, 1.0 / 1200.0)); // 25 ms at 48 kHz
    float decay = static_cast<float>(std::pow(0.5, 1.0 / 36000.0)); // 0.75 s
    float depth = 1.0f;

    double ratio(float input)
    {
        const float r = std::min(std::fabs(input), 1.0f);
        peak = r < peak ? std::max(peak * decay, r) : r;
        envelope = envelope < peak ? std::min(1.0f - (1.0f - envelope) * attack, peak) : peak;
        const double y = static_cast<double>(envelope * depth * 0.6931472f);
        if (std::fabs(y) < 1e-5)
            return 1.0;
        double term = 1.0;
        double sum = 1.0;
        for (int k = 1; k <= 6; ++k) {
            term *= y / k;
            sum += term;
        }
        return sum;
    }
};

/// The 4-point Lagrange interpolation of `frames` at position p.
double interpolate(const std::vector<double>& frames, double p)
{
    const auto i = static_cast<std::ptrdiff_t>(std::floor(p));
    const double x = p - static_cast<double>(i);
    auto f = [&](std::ptrdiff_t n) {
        return n >= 0 && n < static_cast<std::ptrdiff_t>(frames.size()) ? frames[static_cast<std::size_t>(n)]
                                                                        : 0.0;
    };
    return -f(i - 1) * x * (x - 1) * (x - 2) / 6 + f(i) * (x + 1) * (x - 1) * (x - 2) / 2
        - f(i + 1) * (x + 1) * x * (x - 2) / 2 + f(i + 2) * (x + 1) * x * (x - 1) / 6;
}

double tone(int, int i)
{
    return 0.8 * std::sin(2.0 * M_PI * 220.0 * i / static_cast<double>(kRate));
}

class FollowerPitch : public ::testing::Test {
protected:
    void SetUp() override { scratch.setSampleRate(kRate); }

    EngineBuffer scratch;
    LoopTable loops;
};

TEST_F(FollowerPitch, EveryFrameStepsByTheRatioOfTheFrameJustRendered)
{
    // The follower alone replaces the pitch factors; beside other pitch
    // modulators (before or after it in slot order) it multiplies theirs; a
    // follower with several routings plays its pitch routing's amount.
    struct Case {
        const char* name;
        int otherSlot; ///< slot of a fixed pitch modulator, or -1
        float other;
        float depth;
        bool secondRouting;
    };
    const Case cases[] = {
        {"alone", -1, 1.0f, 1.0f, false},
        {"after another", 0, 1.25f, 1.0f, false},
        {"before another", 2, 0.8f, 1.0f, false},
        {"two routings", -1, 1.0f, 0.5f, true},
    };
    const auto sample = makeSample(3, 1, 48000, 48000, tone);
    std::vector<double> frames(48000);
    for (int i = 0; i < 48000; ++i)
        frames[static_cast<std::size_t>(i)] = sample->channelsFloat[0].frames()[i];

    for (const Case& c : cases) {
        for (bool vectorised : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (vectorised ? " sse2" : " portable"));
            Follower follower(kRate, c.secondRouting ? 1.0f : c.depth);
            FixedModulator other(c.other);
            Voice v;
            startVoice(v, *sample);
            route(v, 1, follower.get(), kTargetPitch, c.depth);
            if (c.secondRouting) {
                // Pan is not rendered into a single output.
                v.routing[1].entries[1] = {kTargetPan, -1, 1.0f};
                v.routing[1].count = 2;
            }
            if (c.otherSlot >= 0)
                route(v, c.otherSlot, &other, kTargetPitch);

            HandFollower hand;
            hand.depth = c.depth;
            double position = 0.0;
            double worstRatio = 0.0;
            double worstFrame = 0.0;
            const RenderVoiceFunction render
                = vectorised ? &render::renderVoiceSse2 : &render::renderVoicePortable;
            std::vector<float> out(256);
            for (int block = 0; block < 24; ++block) {
                std::fill(out.begin(), out.end(), 0.0f);
                testsupport::startCountingAllocations();
                render(scratch, OutputPair{out.data(), nullptr}, v, 256);
                ASSERT_EQ(testsupport::stopCountingAllocations(), 0u);
                for (int k = 0; k < 256; ++k) {
                    const double value = interpolate(frames, position);
                    const double factor = c.other * hand.ratio(static_cast<float>(value));
                    worstRatio = std::max(worstRatio, std::fabs(scratch.work1[k] - factor));
                    worstFrame = std::max(worstFrame, std::fabs(out[static_cast<std::size_t>(k)] - value));
                    position += factor;
                }
            }
            // The follower has moved the pitch most of the way to 2^(0.8 x depth).
            EXPECT_GT(hand.envelope, 0.75);
            // The render path and the hand may round the envelope's step
            // differently (a fused multiply-add where the optimiser or the
            // vectorised path uses one): one rounding of a value below 1 per
            // frame, of which the rise keeps `attack` each frame, so the two
            // envelopes stay within 2^-24 / (1 - attack), and the ratios within
            // that times ln 2 x depth x the largest ratio 2^depth.
            const double envelopeBound = std::ldexp(1.0, -24) / (1.0 - static_cast<double>(hand.attack));
            const double ratioBound = envelopeBound * std::log(2.0) * c.depth * std::exp2(c.depth) * c.other;
            EXPECT_LT(worstRatio, ratioBound);
            EXPECT_NEAR(v.position + v.fraction, position, 0.01);
            // Positions within 0.01 frames put a frame of the tone within 0.01
            // times its largest step from frame to frame.
            EXPECT_LT(worstFrame, 0.01 * 0.8 * 2.0 * M_PI * 220.0 / kRate + 1e-6);
            std::printf("%s, %s: largest ratio difference %.3g, frame difference %.3g\n", c.name,
                vectorised ? "sse2" : "portable", worstRatio, worstFrame);
            // The loop gives the follower the voice's left area back.
            EXPECT_EQ(follower->inputBuffer, scratch.left);
        }
    }
}

TEST_F(FollowerPitch, ALinkedFollowerStepsOncePerFrameForAllItsRoutings)
{
    // On pitch and volume, linked: the voice loop records the envelope it
    // steps, the volume routing replays it. The follower advances as far as
    // one on pitch alone, and the volume follows the recorded envelope.
    const auto sample = makeSample(3, 1, 48000, 48000, tone);
    Follower alone(kRate);
    Follower linked(kRate);
    Voice a;
    Voice b;
    startVoice(a, *sample);
    startVoice(b, *sample);
    route(a, 0, alone.get(), kTargetPitch);
    route(b, 0, linked.get(), kTargetPitch);
    b.routing[0].entries[1] = {kTargetVolume, -1, 1.0f};
    b.routing[0].count = 2;
    linked->syncMode = kSyncOwn;
    linked->multiTarget = true;
    EngineBuffer other;
    other.setSampleRate(kRate);
    std::vector<float> outA(256), outB(256);
    for (int block = 0; block < 20; ++block) {
        std::fill(outA.begin(), outA.end(), 0.0f);
        std::fill(outB.begin(), outB.end(), 0.0f);
        testsupport::startCountingAllocations();
        render::renderVoiceSse2(scratch, OutputPair{outA.data(), nullptr}, a, 256);
        render::renderVoiceSse2(other, OutputPair{outB.data(), nullptr}, b, 256);
        ASSERT_EQ(testsupport::stopCountingAllocations(), 0u);
        for (int k = 0; k < 256; ++k) {
            ASSERT_EQ(scratch.work1[k], other.work1[k]) << "block " << block << " frame " << k;
            // Volume at depth 1 scales the frame by 1 - E, E the envelope whose
            // ratio (about 2^E) the frame's pitch took.
            const double envelope = std::log2(static_cast<double>(other.work1[k]));
            ASSERT_NEAR(
                outB[static_cast<std::size_t>(k)], outA[static_cast<std::size_t>(k)] * (1.0 - envelope), 2e-5)
                << "block " << block << " frame " << k;
        }
    }
    EXPECT_EQ(alone->envelope, linked->envelope);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.fraction, b.fraction);
}

TEST_F(FollowerPitch, StereoChannelsStepAlikeInEveryKindOfSegment)
{
    // Channel 1 holds half of channel 0: with both channels at the same
    // positions it renders exactly half of channel 0. Channel 0 of the stereo
    // voice also equals the mono voice of that channel, so the follower was
    // stepped once per frame, by channel 0 alone.
    struct Case {
        const char* name;
        int loopStart, loopLength, crossfade;
        bool alternating, backward, loopStartModulated;
    };
    const Case cases[] = {
        {"no loop", 0, 0, 0, false, false, false},
        {"crossfaded loop", 3000, 1500, 400, false, false, false},
        {"backward crossfaded loop", 3000, 1500, 400, false, true, false},
        {"alternating loop", 2000, 1700, 0, true, false, false},
        {"modulated loop start", 2000, 1200, 0, false, false, true},
    };
    // The tone on a grid of 2^-14, so that its half is exact in 16-bit words too.
    const auto signal = [](int c, int i) { return std::round(tone(0, i) * 16384.0) / 16384.0 / (1 + c); };
    for (int format : {3, 1}) {
        const auto mono = makeSample(format, 1, 8000, 48000, signal);
        const auto stereo = makeSample(format, 2, 8000, 48000, signal);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
            loops.loops[0] = ZoneLoop();
            loops.loops[0].loopStart = c.loopStart;
            loops.loops[0].loopLength = c.loopLength;
            loops.loops[0].xfadeLength = c.crossfade;
            loops.loops[0].alternatingLoop = c.alternating;
            loops.loops[0].mode = c.loopLength > 0 ? kLoopUntilEnd : kLoopNone;
            std::vector<float> outputs[2][3]; // [path][mono left, stereo left, stereo right]
            for (int path = 0; path < 2; ++path) {
                for (int voice = 0; voice < 2; ++voice) {
                    Follower follower(kRate);
                    FixedModulator loopMover(0.01f);
                    Voice v;
                    startVoice(v, voice ? *stereo : *mono, &loops);
                    v.direction = c.backward ? -1 : 1;
                    v.loopIndex = 0;
                    render::loadLoop(v);
                    v.pitchFactor = 0.9f;
                    route(v, 0, follower.get(), kTargetPitch);
                    if (c.loopStartModulated)
                        route(v, 1, &loopMover, kTargetLoopStart);
                    const RenderVoiceFunction render
                        = path ? &render::renderVoiceSse2 : &render::renderVoicePortable;
                    std::vector<float> right;
                    outputs[path][voice]
                        = renderBlocks(render, scratch, v, 40, 300, voice ? &right : nullptr);
                    if (voice)
                        outputs[path][2] = right;
                    EXPECT_GT(follower->envelope, 0.3f);
                    if (c.loopLength > 0) {
                        EXPECT_TRUE(v.hasWrapped);
                    }
                }
                const std::vector<float>& monoLeft = outputs[path][0];
                const std::vector<float>& left = outputs[path][1];
                const std::vector<float>& right = outputs[path][2];
                for (std::size_t k = 0; k < left.size(); ++k) {
                    ASSERT_EQ(left[k], monoLeft[k]) << "frame " << k;
                    ASSERT_EQ(right[k], 0.5f * left[k]) << "frame " << k;
                }
            }
            // The per-frame loop is the same on both paths.
            for (std::size_t k = 0; k < outputs[0][1].size(); ++k)
                ASSERT_EQ(outputs[0][1][k], outputs[1][1][k]) << "frame " << k;
        }
    }
}

} // namespace
