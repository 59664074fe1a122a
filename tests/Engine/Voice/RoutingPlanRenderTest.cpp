// The flat routing list a voice builds with its modulators: a voice that walks
// it renders the same samples, bit for bit, as one that walks every
// modulator's table, for every kind of stage the routings reach.
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr float kRate = 48000.0f;

/// A modulator built in zeroed, aligned memory, as a group builds one.
template <class T> class Built {
public:
    Built()
        : m_object(::new (m_storage) T())
    {
    }
    ~Built() { m_object->~T(); }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    T* operator->() { return m_object; }
    T* get() { return m_object; }

private:
    alignas(64) unsigned char m_storage[sizeof(T)] = {};
    T* m_object;
};

/// One voice with its own modulators and filter.
struct PlanVoice {
    Voice v;
    Built<EnvelopeAhdsr> amp;
    Built<EnvelopeAhdsr> pitch;
    Built<LfoSine> wobble;
    Built<LfoSine> depthLfo;
    Lp4PoleFilter filter;

    /// secondCutoff: the depth LFO joins the wobble on the cutoff (in place of
    /// its input routing). padded: the amplitude envelope's table is filled
    /// with unrouted entries, more routes than the plan's route masks cover.
    /// wobbleOnQ: the wobble also drives the resonance, each routing at its
    /// own amount.
    PlanVoice(const SampleData& sample, bool withPlan, bool ampOnPan, bool depthInput, bool gap,
        bool secondCutoff = false, bool padded = false, bool wobbleOnQ = false)
    {
        startVoice(v, sample);
        amp->setSampleRate(kRate);
        amp->setRenderStep(1);
        amp->setIntensity(1.0f, false);
        amp->setSustain(0.6f);
        amp->setAttackTime(3.0f);
        amp->setDecayTime(40.0f);
        amp->setReleaseTime(100.0f);
        amp->trigger();
        pitch->setSampleRate(kRate);
        pitch->setRenderStep(32);
        pitch->setIntensity(0.05f, false);
        pitch->setAttackTime(10.0f);
        pitch->setDecayTime(30.0f);
        pitch->trigger();
        for (LfoSine* l : {wobble.get(), depthLfo.get()}) {
            l->setSampleRate(kRate);
            l->setRenderStep(32);
            l->setFadeTime(0.0f);
        }
        wobble->setIntensity(0.4f, false);
        wobble->setFrequency(6.0f);
        wobble->trigger();
        depthLfo->setIntensity(0.7f, false);
        depthLfo->setFrequency(1.5f);
        depthLfo->trigger();

        filter.moduleClass = kLp4Pole;
        filter.setSampleRate(kRate);
        filter.setCutoffResonance(0.5f, 0.4f);
        v.filter = &filter;

        // A null place between the modulators when `gap` is set, as a
        // switched-off group modulator leaves one.
        const int w = gap ? 2 : 1;
        route(v, 0, amp.get(), kTargetVolume);
        if (ampOnPan) {
            v.routing[0].entries[1] = {kTargetPan, -1, 0.3f};
            v.routing[0].entries[0].intensity = 0.9f;
            v.routing[0].count = 2;
            amp->syncMode = kSyncOwn;
            amp->multiTarget = true;
        }
        route(v, w, wobble.get(), kTargetFilterCutoff);
        if (wobbleOnQ) {
            v.routing[w].entries[1] = {kTargetFilterQ, -1, 0.4f};
            v.routing[w].entries[0].intensity = 0.7f;
            v.routing[w].count = 2;
            wobble->syncMode = kSyncOwn;
            wobble->multiTarget = true;
        }
        route(v, w + 1, pitch.get(), kTargetPitch);
        if (depthInput)
            route(v, w + 2, depthLfo.get(), kTargetIntensity, 0.8f, static_cast<std::int16_t>(w));
        else if (secondCutoff)
            route(v, w + 2, depthLfo.get(), kTargetFilterCutoff, 0.6f);
        if (padded) {
            for (int j = v.routing[0].count; j < kRoutingEntries; ++j)
                v.routing[0].entries[j] = {kTargetNone, -1, 1.0f};
            v.routing[0].count = kRoutingEntries;
            amp->syncMode = kSyncOwn;
            amp->multiTarget = true;
        }
        if (withPlan)
            v.routingPlan.build(v.modulators, v.routing, v.modulatorCount);
        else
            v.routingPlan.clear();
    }
};

} // namespace

TEST(RoutingPlanRender, TheFlatListRendersWhatTheTablesRender)
{
    const auto sample = makeSample(3, 1, 20000, 48000, [](int, int i) { return 0.5 * std::sin(0.013 * i); });
    struct Case {
        bool ampOnPan, depthInput, gap;
        int blockFrames;
        bool secondCutoff = false, padded = false, wobbleOnQ = false;
    } cases[] = {
        {false, false, false, 64},
        {true, false, false, 64}, // one modulator on two targets with their own amounts
        {false, true, false, 64}, // an LFO driving another's intensity
        {true, true, true, 64}, // all of it past a null place
        {true, true, true, 100}, // blocks off the 32-frame grid
        {true, true, false, 512}, {true, false, true, 64, true}, // two modulators on one target
        {true, false, false, 64, true, true}, // more routes than the masks cover
        {false, true, false, 64, false, false, true}, // one LFO on the cutoff and the resonance
    };
    for (const Case& c : cases) {
        const std::string name = "pan " + std::to_string(c.ampOnPan) + " input "
            + std::to_string(c.depthInput) + " gap " + std::to_string(c.gap) + " block "
            + std::to_string(c.blockFrames) + " second cutoff " + std::to_string(c.secondCutoff) + " padded "
            + std::to_string(c.padded) + " wobble on Q " + std::to_string(c.wobbleOnQ);
        PlanVoice planned(
            *sample, true, c.ampOnPan, c.depthInput, c.gap, c.secondCutoff, c.padded, c.wobbleOnQ);
        PlanVoice walked(
            *sample, false, c.ampOnPan, c.depthInput, c.gap, c.secondCutoff, c.padded, c.wobbleOnQ);
        ASSERT_TRUE(planned.v.routingPlan.valid) << name;
        EXPECT_EQ(planned.v.routingPlan.routeCount > RoutingPlan::kIndexedRoutes, c.padded) << name;
        EngineBuffer a, b;
        a.setSampleRate(kRate);
        b.setSampleRate(kRate);
        const int blocks = 4096 / c.blockFrames;
        std::vector<float> rightA, rightB;
        const auto leftA
            = renderBlocks(render::voiceRenderer(), a, planned.v, blocks, c.blockFrames, &rightA);
        const auto leftB = renderBlocks(render::voiceRenderer(), b, walked.v, blocks, c.blockFrames, &rightB);
        ASSERT_EQ(leftA.size(), leftB.size()) << name;
        bool moved = false;
        for (std::size_t k = 0; k < leftA.size(); ++k) {
            ASSERT_EQ(leftA[k], leftB[k]) << name << " left frame " << k;
            ASSERT_EQ(rightA[k], rightB[k]) << name << " right frame " << k;
            moved |= leftA[k] != rightA[k];
        }
        EXPECT_EQ(moved, c.ampOnPan) << name << ": the pan routing reached the outputs";
        EXPECT_EQ(planned.wobble->intensityControl != nullptr, c.depthInput) << name;
    }
}

// A mono voice into two outputs with no pan routing and no voice-fed send
// takes a shorter back while its plan is valid: it must mix what the table
// walk mixes, also while its gains ramp, while it fades out, and while its
// gains sit still (the one-pass mix of both channels), and beside a settled
// volume route (a velocity assignment) that scales the gains.
TEST(RoutingPlanRender, TheUsualVoicesBackMixesWhatTheGeneralOneMixes)
{
    // The one pass of envelope and mix runs in the fused path's 512-bit
    // form: on here where the processor has it.
    const bool fma = modulatorFmaEnabled(), wide = modulatorWideVectorsEnabled();
    setModulatorFmaEnabled(true);
    setModulatorWideVectorsEnabled(true);
    const auto sample = makeSample(3, 1, 20000, 48000, [](int, int i) { return 0.5 * std::sin(0.011 * i); });
    struct Case {
        const char* name;
        float gain, panGain; ///< targets; the current gains start at 1
        int fadeAfter; ///< frames before a fast fade begins, or -1
        bool twoOutputs;
        float held = 0.0f; ///< a settled source on the volume as well, at this value (0: none)
    } cases[] = {
        {"steady", 1.0f, 1.0f, -1, true},
        {"ramping", 0.5f, 0.25f, -1, true},
        {"one side ramping", 1.0f, 0.3f, -1, true},
        {"fading", 1.0f, 1.0f, 100, true},
        {"fading at once", 0.7f, 0.9f, 0, true},
        {"one output", 0.5f, 1.0f, -1, false},
        {"steady beside a settled volume route", 1.0f, 1.0f, -1, true, 0.62f},
        {"ramping beside a settled volume route", 0.5f, 0.8f, -1, true, 0.37f},
    };
    for (const Case& c : cases) {
        PlanVoice planned(*sample, true, false, false, false);
        PlanVoice walked(*sample, false, false, false, false);
        // A velocity assignment's source: settled from the start.
        Built<ExternalModSource> heldA, heldB;
        if (c.held != 0.0f) {
            for (auto [voice, held] : {std::pair{&planned, heldA.get()}, std::pair{&walked, heldB.get()}}) {
                // A slow decay, as a held note's: the envelope and the mix
                // then run as one pass where the processor has one for them.
                voice->amp->setHoldTime(0.0f);
                voice->amp->setDecayTime(20000.0f);
                voice->amp->trigger();
                held->setSampleRate(kRate);
                held->setIntensity(1.0f, false);
                held->targetValue = c.held;
                held->trigger();
                route(voice->v, voice->v.modulatorCount, held, kTargetVolume);
            }
            planned.v.routingPlan.build(planned.v.modulators, planned.v.routing, planned.v.modulatorCount);
        }
        for (Voice* v : {&planned.v, &walked.v}) {
            v->gain = c.gain;
            v->panGain = c.panGain;
            if (c.fadeAfter >= 0) {
                v->startFastFade(4.0f);
                v->fadeProgress[0] = v->fadeProgress[1] = c.fadeAfter;
            }
        }
        EngineBuffer a, b;
        a.setSampleRate(kRate);
        b.setSampleRate(kRate);
        std::vector<float> rightA, rightB;
        const auto leftA
            = renderBlocks(render::voiceRenderer(), a, planned.v, 24, 64, c.twoOutputs ? &rightA : nullptr);
        const auto leftB
            = renderBlocks(render::voiceRenderer(), b, walked.v, 24, 64, c.twoOutputs ? &rightB : nullptr);
        ASSERT_EQ(leftA.size(), leftB.size()) << c.name;
        for (std::size_t k = 0; k < leftA.size(); ++k) {
            ASSERT_EQ(leftA[k], leftB[k]) << c.name << " left frame " << k;
            if (c.twoOutputs) {
                ASSERT_EQ(rightA[k], rightB[k]) << c.name << " right frame " << k;
            }
        }
        EXPECT_NE(leftA[40], 0.0f) << c.name << ": the voice was heard";
        EXPECT_EQ(planned.v.fadeState, walked.v.fadeState) << c.name;
        EXPECT_EQ(planned.v.currentGain[0], walked.v.currentGain[0]) << c.name;
        EXPECT_EQ(planned.v.currentGain[1], walked.v.currentGain[1]) << c.name;
    }
    setModulatorFmaEnabled(fma);
    setModulatorWideVectorsEnabled(wide);
}

namespace {

/// A voice whose pitch routes are a bend and a second held source (both
/// external sources, as a group's assignments give them), and a pitch
/// envelope on request; no loop-point routing.
struct BentVoice {
    Voice v;
    Built<ExternalModSource> bend;
    Built<ExternalModSource> wheel;
    Built<EnvelopeAhdsr> envelope;

    /// wheel and envelope: routed to the pitch as well.
    BentVoice(const SampleData& sample, bool withPlan, float bendValue, bool withWheel, bool withEnvelope)
    {
        startVoice(v, sample);
        int slot = 0;
        for (ExternalModSource* m : {bend.get(), wheel.get()}) {
            if (m == wheel.get() && !withWheel)
                continue;
            m->setSampleRate(kRate);
            m->setIntensity(1.0f / 6.0f, false);
            m->smoothingTime = 5.0f;
            m->targetValue = m == bend.get() ? bendValue : 0.3f;
            m->trigger();
            route(v, slot++, m, kTargetPitch, 1.0f / 6.0f);
        }
        if (withEnvelope) {
            envelope->setSampleRate(kRate);
            envelope->setRenderStep(32);
            envelope->setIntensity(0.05f, false);
            envelope->setAttackTime(10.0f);
            envelope->setDecayTime(30.0f);
            envelope->trigger();
            route(v, slot++, envelope.get(), kTargetPitch);
        }
        if (withPlan)
            v.routingPlan.build(v.modulators, v.routing, v.modulatorCount);
        else
            v.routingPlan.clear();
    }
};

} // namespace

// A voice whose pitch routes are all settled (a pitch bend held still, the
// usual state of a new instrument's bend assignment) reads each chunk at
// once at the rate they set, without the routing walk. It must render what
// the walk renders, bit for bit: bent or not, with two settled routes, while
// a bend moves and after it settles again, and beside a pitch route that is
// never settled; and the bend must reach the pitch.
TEST(RoutingPlanRender, SettledPitchRoutesReadWhatTheWalkReads)
{
    constexpr double kStep = 0.02; // radians per frame of the sample's sine
    const auto sample = makeSample(3, 1, 40000, 48000, [](int, int i) { return 0.5 * std::sin(kStep * i); });
    constexpr float kNoMove = -2.0f;
    struct Case {
        const char* name;
        float bend;
        bool wheel, envelope;
        float moveTo; ///< the bend's new value after the first half, or kNoMove
        int blockFrames;
        double semitones; ///< the pitch heard, when checked (NaN: not)
    } cases[] = {
        {"centred", 0.0f, false, false, kNoMove, 64, 0.0},
        {"bent up", 0.5f, false, false, kNoMove, 64, 1.0},
        {"bent down beside a held wheel", -0.75f, true, false, kNoMove, 64, 2.0 * (-0.75 + 0.3)},
        {"bend moving, then settled", 0.0f, false, false, 0.6f, 64, NAN},
        {"beside a pitch envelope", 0.5f, false, true, kNoMove, 64, NAN},
        {"blocks off the chunk grid", 0.5f, true, false, -0.4f, 100, NAN},
    };
    for (const Case& c : cases) {
        BentVoice planned(*sample, true, c.bend, c.wheel, c.envelope);
        BentVoice walked(*sample, false, c.bend, c.wheel, c.envelope);
        ASSERT_TRUE(planned.v.routingPlan.masked) << c.name;
        EngineBuffer a, b;
        a.setSampleRate(kRate);
        b.setSampleRate(kRate);
        const int blocks = 4096 / c.blockFrames;
        auto leftA = renderBlocks(render::voiceRenderer(), a, planned.v, blocks, c.blockFrames);
        auto leftB = renderBlocks(render::voiceRenderer(), b, walked.v, blocks, c.blockFrames);
        if (c.moveTo != kNoMove) {
            // As a received bend does: the source leaves its settled state
            // and smooths toward the new value.
            for (BentVoice* bent : {&planned, &walked}) {
                bent->bend->targetValue = c.moveTo;
                bent->bend->settled = false;
            }
            const auto moreA = renderBlocks(render::voiceRenderer(), a, planned.v, blocks, c.blockFrames);
            const auto moreB = renderBlocks(render::voiceRenderer(), b, walked.v, blocks, c.blockFrames);
            leftA.insert(leftA.end(), moreA.begin(), moreA.end());
            leftB.insert(leftB.end(), moreB.begin(), moreB.end());
            EXPECT_TRUE(planned.bend->settled) << c.name << ": the bend settled again";
        }
        ASSERT_EQ(leftA.size(), leftB.size()) << c.name;
        for (std::size_t k = 0; k < leftA.size(); ++k)
            ASSERT_EQ(leftA[k], leftB[k]) << c.name << " frame " << k;
        if (!std::isnan(c.semitones)) {
            const double expected = kStep * kRate / (2.0 * M_PI) * std::exp2(c.semitones / 12.0);
            EXPECT_NEAR(measureFrequency(leftA, kRate), expected, expected * 5e-4) << c.name;
        }
    }
}
