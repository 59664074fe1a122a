// The phaser send effect: its static all-pass figures, its feedback, the
// hand-over's limits, the packed stereo loop against the portable one, and
// the character filters' audio-thread paths without allocation.
#include "FilterTestSupport.h"

#include "Engine/Dsp/CharacterFilters.h"
#include "Engine/Dsp/SendEffects.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

using Rig = test::SendRig;

std::unique_ptr<PhaserEffect> makePhaser(const PhaserParameters& p, float rate = 44100.0f)
{
    auto e = std::make_unique<PhaserEffect>();
    e->setSampleRate(rate);
    e->setOutputGain(p.returnLevel);
    e->applyParameters(p, 120.0f);
    e->enabled = true;
    return e;
}

// Depth 0 and feedback 0: a static chain of four all-passes with
// B = 0.96238758, so the impulse response is that chain's and its energy 1.
TEST(PhaserEffect, StaticChainWithoutDepthOrFeedback)
{
    PhaserParameters p;
    p.depth = 0.0f;
    p.feedback = 0.0f;
    auto e = makePhaser(p);
    Rig rig(8192);
    rig.inL[0] = 1.0f;
    rig.inR[0] = 1.0f;
    rig.attach(*e);
    e->process();
    const double b = 0.96238758;
    // The chain's first output: the product of the four stages' direct terms.
    EXPECT_NEAR(rig.outL[0], b * b * b * b, 1e-6);
    double energy = 0.0;
    for (float v : rig.outL)
        energy += static_cast<double>(v) * static_cast<double>(v);
    EXPECT_NEAR(energy, 1.0, 1e-3);
    EXPECT_EQ(rig.outL, rig.outR);
    // reset alone keeps the states; setSampleRate clears them.
    const float kept = e->stageOutput[0][3];
    e->reset();
    EXPECT_EQ(e->stageOutput[0][3], kept);
    e->setSampleRate(44100.0f);
    EXPECT_EQ(e->stageOutput[0][3], 0.0f);
}

// With feedback the constant input builds up to 1 / (1 - 0.85 feedback); the
// sweep at depth 1 reaches the coefficient (1 - 1/3) / (1 + 1/3).
TEST(PhaserEffect, FeedbackSweepAndPhaseOffset)
{
    PhaserParameters p;
    p.depth = 0.0f;
    p.feedback = 1.0f;
    p.returnLevel = 0.5f;
    auto e = makePhaser(p);
    Rig rig(20000);
    std::fill(rig.inL.begin(), rig.inL.end(), 0.1f);
    rig.attach(*e);
    e->process();
    EXPECT_NEAR(rig.outL.back(), 0.5 * 0.1 / (1.0 - 0.85), 1e-4);

    p.depth = 1.0f;
    p.feedback = 0.0f;
    p.phase = 0.5f;
    e = makePhaser(p);
    EXPECT_NEAR(e->phaseOffset, 0.125f, 1e-7f);
    EXPECT_NEAR(e->lfo[1].phase(), 0.125, 1e-4);
    EXPECT_FLOAT_EQ(e->feedbackGain, 0.0f);

    // Damaged values: undefined depth and feedback count as 0, large ones
    // stop at their limits, and the output stays finite.
    p.depth = NAN;
    p.feedback = 1e30f;
    p.phase = INFINITY;
    e = makePhaser(p);
    EXPECT_EQ(e->depth, 0.0f);
    EXPECT_FLOAT_EQ(e->feedbackGain, 0.85f);
    p.depth = -1e30f;
    p.feedback = NAN;
    p.speed = 1e30f;
    e = makePhaser(p);
    EXPECT_EQ(e->depth, -PhaserEffect::kDepthLimit);
    Rig noisy(4096);
    noisy.inL = test::noise(4096, 1.0f);
    noisy.inR = test::noise(4096, 1.0f, 3);
    noisy.attach(*e);
    e->process();
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(std::isfinite(noisy.outL[i]) && std::isfinite(noisy.outR[i])) << i;
}

TEST(PhaserEffect, PackedLoopEqualsThePortableOne)
{
    PhaserParameters p;
    p.depth = 0.9f;
    p.speed = 3.0f;
    p.feedback = 0.7f;
    p.phase = 0.3f;
    std::vector<float> outs[2][2];
    for (int path = 0; path < 2; ++path) {
        PhaserEffect::setPath(path ? PhaserEffect::Path::Vectorised : PhaserEffect::Path::Portable);
        auto e = makePhaser(p, 48000.0f);
        Rig rig(512);
        rig.inL = test::noise(512, 0.7f);
        rig.inR = test::noise(512, 0.7f, 11);
        for (int block = 0; block < 8; ++block) {
            rig.attach(*e);
            e->process();
        }
        outs[path][0] = rig.outL;
        outs[path][1] = rig.outR;
    }
    PhaserEffect::setPath(PhaserEffect::Path::Vectorised);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR(outs[0][ch][i], outs[1][ch][i], 1e-5f * (1.0f + std::fabs(outs[0][ch][i])))
                << ch << " " << i;
}

TEST(RealTime, CharacterFiltersAndPhaserAllocateNothing)
{
    float mod[32];
    for (int i = 0; i < 32; ++i)
        mod[i] = 0.3f * std::sin(static_cast<float>(i));
    auto left = test::noise(1024, 0.8f), right = test::noise(1024, 0.8f, 7);
    PhaserParameters pp;
    auto phaser = makePhaser(pp);
    Rig rig(512);
    for (int setting = 11; setting <= 18; ++setting) {
        DspModuleSlot slot;
        bool changed = false;
        FilterParameters p;
        p.type = setting;
        ASSERT_TRUE(setFilterType(&p, &slot, &changed, 48000.0f));
        alignas(kFilterObjectAlignment) unsigned char area[kMaxFilterObjectSize];
        testsupport::startCountingAllocations();
        VoiceFilter* f = slot.filter()->cloneInto(area, sizeof area);
        f->reset();
        if (auto* c = dynamic_cast<CutoffFilter*>(f))
            c->cutoffMod = c->resonanceMod = mod;
        if (auto* v = dynamic_cast<VersatileFilter*>(f))
            v->shiftMod = v->typeMod = v->bypassMod = mod;
        if (auto* eq = dynamic_cast<EqFilter*>(f))
            for (EqBand& b : eq->bands)
                b.bandFreqMod = b.bandWidthMod = b.bandGainMod = mod;
        f->processStereo(left.data(), right.data(), 1000);
        f->process(left.data(), 1000);
        f->copyFrom(slot.filter());
        rig.attach(*phaser);
        phaser->process();
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u) << setting;
        slot.release();
    }
}

} // namespace
} // namespace zorvik
