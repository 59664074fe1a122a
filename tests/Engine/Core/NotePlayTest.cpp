// Note-on through the key index, slice sequences, the voices' copies of their
// group's modulators and filter, the tone machine's grain size, the start of
// streaming voices and the render scratch's out-of-memory report.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Modulation/LfoSine.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "oslayer/ui/Alert.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/GainRender.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace zorvik {
namespace {

namespace ui = oslayer::ui;

struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 0; }
};

struct NotePlay : ::testing::Test {
    Bridge bridge;
    SampleData sample;

    void SetUp() override
    {
        gProgramSettings.pedalMode = 4;
        gProgramSettings.cpuThrottleThreshold = 0;
        sample.allocate(1, 16, 48000.0f, 48000);
    }
    std::unique_ptr<SamplerEngine> makeEngine()
    {
        auto e = std::make_unique<SamplerEngine>();
        e->setAudioIO(&bridge);
        e->setSampleRate(48000);
        e->setRenderer(&testrender::gainRender);
        e->multi().voiceLimits.maxNumVoices = 256;
        return e;
    }
    Zone* zone(Instrument& ins, std::int32_t group, std::uint8_t lowKey, std::uint8_t highKey)
    {
        Zone* z = ins.addZone(group);
        z->sample = &sample;
        z->lowKey = lowKey;
        z->highKey = highKey;
        z->lowVelocity = 1;
        z->highVelocity = 127;
        z->rootKey = 60;
        return z;
    }
    static Instrument* slot(SamplerEngine& e, std::int32_t s, std::int32_t groups)
    {
        Instrument* ins = e.multi().createSlot(s, 48000.0f, 0.0f, &e.voicePool(), 0);
        for (std::int32_t g = 1; g < groups; ++g)
            ins->addGroup(0, 48000.0f, 0.0f);
        ins->voiceGroups[0].maxNumVoices = 256;
        return ins;
    }
    static void endAllVoices(SamplerEngine& e)
    {
        for (std::int32_t p = e.voicePool().activeVoiceCount.load() - 1; p >= 0; --p)
            e.voicePool().resetVoice(static_cast<std::uint16_t>(p));
    }
};

// ---------------------------------------------------------------------------
// Key index

// Two engines with the same instrument: one plays through its key index, the
// other was built after activation, so its note-on walks the tables. Every
// note must start the same zones, and the index path allocates nothing.
TEST_F(NotePlay, TheKeyIndexStartsWhatTheFullWalkStarts)
{
    auto fill = [&](SamplerEngine& e) {
        std::mt19937 rng(7);
        Instrument* ins = slot(e, 0, 24);
        for (std::int32_t g = 0; g < 24; ++g) {
            Group& gr = *ins->group(g);
            GroupStartCriterion* c = gr.startCriteria;
            switch (g % 6) {
            case 0:
                c[0] = {};
                c[0].mode = GroupStartCriterion::kOnKey;
                c[0].key_min = 24 + 12 * (g % 12 / 6);
                c[0].key_max = c[0].key_min + 11;
                break;
            case 1:
                c[0].mode = GroupStartCriterion::kOnController;
                c[0].controller = 1;
                c[0].cc_min = 64;
                c[0].cc_max = 127;
                break;
            case 2:
                c[0].mode = GroupStartCriterion::kRandom;
                break;
            case 3:
                c[0].mode = GroupStartCriterion::kRoundRobin;
                c[0].cycleClass = g % 2;
                break;
            case 4:
                c[0].mode = GroupStartCriterion::kOnController;
                c[0].controller = 7;
                c[0].cc_min = 0;
                c[0].cc_max = 40;
                c[1].mode = GroupStartCriterion::kRandom;
                c[0].nextCriteria = GroupStartCriterion::kOr;
                break;
            default:
                break;
            }
        }
        for (std::int32_t z = 0; z < 200; ++z) {
            const auto lo = static_cast<std::uint8_t>(rng() % 128);
            const auto hi = static_cast<std::uint8_t>(std::min<unsigned>(127u, lo + rng() % 24));
            Zone* zn = zone(*ins, static_cast<std::int32_t>(rng() % 24), lo, hi);
            zn->lowVelocity = static_cast<std::uint8_t>(1 + rng() % 64);
            zn->highVelocity = static_cast<std::uint8_t>(zn->lowVelocity + rng() % 64);
        }
        // Ranges at the edges: reversed (no key), the whole keyboard, and
        // the first and last key alone.
        const std::uint8_t edges[][2] = {{90, 80}, {0, 127}, {0, 0}, {127, 127}, {1, 0}};
        for (std::size_t i = 0; i < std::size(edges); ++i)
            zone(*ins, static_cast<std::int32_t>(i * 5 % 24), edges[i][0], edges[i][1]);
        ins->transpose = 2;
        ins->markAllZonesChanged();
        ins->present.store(1);
    };
    auto indexed = makeEngine();
    fill(*indexed);
    indexed->activate();
    auto walked = makeEngine();
    walked->activate();
    fill(*walked);
    for (SamplerEngine* e : {indexed.get(), walked.get()}) {
        EngineProbe::randomState(*e) = 12345;
        EngineProbe::randomSeeded(*e) = true;
    }

    std::mt19937 notes(3);
    std::uint64_t allocations = 0;
    for (int n = 0; n < 600; ++n) {
        const auto key = static_cast<std::uint8_t>(notes() % 128);
        const auto velocity = static_cast<std::uint8_t>(1 + notes() % 127);
        const auto ccValue = static_cast<std::uint8_t>(notes() % 128);
        std::vector<std::pair<int, int>> started[2];
        int k = 0;
        for (SamplerEngine* e : {indexed.get(), walked.get()}) {
            if (n % 7 == 0) {
                e->handleMidi(0xB0, n % 14 == 0 ? 1 : 7, ccValue, 0, 0);
                e->handleMidi(0x00, 0, 0, 0, 0);
            }
            if (e == indexed.get())
                testsupport::startCountingAllocations();
            e->noteOn(1, key, velocity, 0, 0, -1, -1, 0);
            if (e == indexed.get())
                allocations += testsupport::stopCountingAllocations();
            for (std::int32_t p = 0; p < e->voicePool().activeVoiceCount.load(); ++p)
                started[k].emplace_back(
                    e->voicePool().voicesByActivity[p]->zoneIndex, e->voicePool().voicesByActivity[p]->key);
            endAllVoices(*e);
            ++k;
        }
        ASSERT_EQ(started[0], started[1])
            << "note " << n << " key " << int(key) << " velocity " << int(velocity);
    }
    EXPECT_EQ(allocations, 0u);
}

// An edit inside a suspend bracket reaches the index at the bracket's end.
TEST_F(NotePlay, AZoneRangeEditedInsideTheBracketIsPlayed)
{
    auto e = makeEngine();
    Instrument* ins = slot(*e, 0, 1);
    Zone* z = zone(*ins, 0, 10, 20);
    ins->markAllZonesChanged();
    ins->present.store(1);
    e->activate();
    EXPECT_EQ(e->noteOn(1, 60, 100, 0, 0, -1, -1, 0), -1);
    {
        ProcessingSuspension s(*e);
        z->lowKey = 50;
        z->highKey = 70;
    }
    EXPECT_EQ(e->noteOn(1, 60, 100, 0, 0, -1, -1, 0), 0);
    e->deactivate();
}

// ---------------------------------------------------------------------------
// Slice sequences

// A slice_machine group (slices played as notes) with a zone of `slices`
// slices, each `spacing` frames apart, and one slice group per slice that
// plays when the sequencer sends that slice.
struct SliceRig {
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;
    Zone* loop = nullptr;
};

SliceRig sliceRig(NotePlay& t, std::int32_t slices, std::int32_t spacing, std::int8_t transpose = 0)
{
    SliceRig r;
    r.engine = t.makeEngine();
    r.ins = NotePlay::slot(*r.engine, 0, 1 + slices);
    Group& machine = *r.ins->group(0);
    machine.playback.playbackMode = Group::kSliceMachine;
    machine.playback.sliceAutoPlay = 0;
    r.loop = t.zone(*r.ins, 0, 48, 72);
    r.loop->sliceMarkers.resize(slices, slices * spacing);
    for (std::int32_t i = 0; i < slices; ++i)
        r.loop->sliceMarkers.setPosition(i, i * spacing);
    for (std::int32_t k = 0; k < slices; ++k) {
        Group& g = *r.ins->group(1 + k);
        g.startCriteria[0].mode = GroupStartCriterion::kSliceTrigger;
        g.startCriteria[0].sliceZoneIdx = 0;
        g.startCriteria[0].sliceZoneSliceIdx = k;
        g.startCriteria[0].sequencerOnly = 1;
        t.zone(*r.ins, 1 + k, 0, 127);
    }
    r.ins->transpose = transpose;
    r.ins->markAllZonesChanged();
    r.ins->present.store(1);
    r.engine->activate();
    return r;
}

// The slice voices sounding now: (slice, frame offset in its block, key down).
std::vector<std::array<int, 3>> sliceVoices(SamplerEngine& e)
{
    std::vector<std::array<int, 3>> out;
    for (std::int32_t p = 0; p < e.voicePool().activeVoiceCount.load(); ++p) {
        const Voice& v = *e.voicePool().voicesByActivity[p];
        out.push_back({v.sliceIndex, v.startOffset, v.keyDown});
    }
    return out;
}

TEST_F(NotePlay, SliceNotesFallOnTheirFramesBlockByBlock)
{
    // Slices at 0, 30, 60, 90 (the last only ends the one before it).
    SliceRig r = sliceRig(*this, 4, 30);
    SamplerEngine& e = *r.engine;
    EXPECT_EQ(e.noteOn(1, 60, 100, 5, 0, -1, -1, 0), -1) << "the zone is queued, no voice of its own";
    ASSERT_EQ(EngineProbe::sliceSequenceCount(e), 1);

    e.advanceSliceSequences(64);
    // Slice 0 at frame 5, slice 1 at 35: two slices in one block, in order.
    auto v = sliceVoices(e);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (std::array<int, 3>{0, 5, 0})) << "slice 0 released where slice 1 starts";
    EXPECT_EQ(v[1], (std::array<int, 3>{1, 35, 1}));

    e.advanceSliceSequences(64);
    // Slice 2 at 65 = frame 1 of the second block; slice 3 (at 95, frame 31)
    // is the last marker: it starts no note and ends the slice before.
    v = sliceVoices(e);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2], (std::array<int, 3>{2, 1, 0}));
    EXPECT_EQ(v[1][2], 0);
    e.advanceSliceSequences(64);
    EXPECT_EQ(EngineProbe::sliceSequenceCount(e), 0) << "a finished sequence leaves the queue";
}

TEST_F(NotePlay, ASliceOnTheBlockBoundaryPlaysAtFrameZeroOfTheNext)
{
    SliceRig r = sliceRig(*this, 3, 64);
    SamplerEngine& e = *r.engine;
    e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    e.advanceSliceSequences(64);
    ASSERT_EQ(sliceVoices(e).size(), 1u);
    e.advanceSliceSequences(64);
    const auto v = sliceVoices(e);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1], (std::array<int, 3>{1, 0, 1}));
}

TEST_F(NotePlay, AOneSliceSequenceStartsNothingAndEnds)
{
    SliceRig r = sliceRig(*this, 1, 10);
    SamplerEngine& e = *r.engine;
    e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_EQ(EngineProbe::sliceSequenceCount(e), 1);
    e.advanceSliceSequences(64);
    e.advanceSliceSequences(64);
    EXPECT_EQ(e.voicePool().activeVoiceCount.load(), 0);
    EXPECT_EQ(EngineProbe::sliceSequenceCount(e), 0);
}

// A repeat loop over slices 1..2, two passes, then on: 0 1 2 1 2 3.
TEST_F(NotePlay, ASliceLoopPlaysItsSlicesAgainInTime)
{
    SliceRig r = sliceRig(*this, 5, 10);
    SliceLoop& l = r.loop->sliceMarkers.sliceLoops[0];
    l.loopStart = 1;
    l.loopLength = 2;
    l.loopCount = 2;
    l.mode = 3;
    r.engine->rebuildKeyIndices();
    SamplerEngine& e = *r.engine;
    e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    e.advanceSliceSequences(64);
    std::vector<int> order, offsets;
    for (const auto& v : sliceVoices(e)) {
        order.push_back(v[0]);
        offsets.push_back(v[1]);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 1, 2, 3}));
    EXPECT_EQ(offsets, (std::vector<int>{0, 10, 20, 30, 40, 50}));
}

// F14: the sequence of a transposed instrument stops at the key-up of the
// key that started it, and its sounding slice is released.
TEST_F(NotePlay, KeyUpStopsTheSliceSequenceOfATransposedInstrument)
{
    SliceRig r = sliceRig(*this, 4, 1000, 12);
    SliceLoop& l = r.loop->sliceMarkers.sliceLoops[0];
    l.loopStart = 0;
    l.loopLength = 3;
    l.loopCount = 0; // endless
    l.mode = 3;
    r.engine->rebuildKeyIndices();
    SamplerEngine& e = *r.engine;
    e.noteOn(1, 50, 100, 0, 0, -1, -1, 0);
    e.advanceSliceSequences(64);
    ASSERT_EQ(EngineProbe::sliceSequenceCount(e), 1);
    ASSERT_EQ(sliceVoices(e).size(), 1u);
    e.noteOff(1, 50, 0, 10, -1, -1, -1, 0);
    EXPECT_EQ(EngineProbe::sliceSequenceCount(e), 0);
    EXPECT_FALSE(r.loop->sliceCursor.active);
    for (const auto& v : sliceVoices(e))
        EXPECT_EQ(v[2], 0) << "the sounding slice is released";
    for (int b = 0; b < 100; ++b)
        e.advanceSliceSequences(64);
    EXPECT_EQ(sliceVoices(e).size(), 1u) << "no further slice starts";
}

TEST_F(NotePlay, SuspendClearsTheSliceSequences)
{
    SliceRig r = sliceRig(*this, 4, 1000);
    SamplerEngine& e = *r.engine;
    e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_EQ(EngineProbe::sliceSequenceCount(e), 1);
    ASSERT_TRUE(e.suspendProcessing());
    e.resumeProcessing();
    EXPECT_EQ(EngineProbe::sliceSequenceCount(e), 0);
    EXPECT_FALSE(r.loop->sliceCursor.active);
}

// ---------------------------------------------------------------------------
// Voice copies of the group's modulators and filter

struct CopyRig {
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;
    Group* group = nullptr;
};

CopyRig copyRig(NotePlay& t)
{
    CopyRig r;
    r.engine = t.makeEngine();
    r.ins = NotePlay::slot(*r.engine, 0, 1);
    t.zone(*r.ins, 0, 0, 127);
    r.group = r.ins->group(0);
    Group& g = *r.group;
    bool changed = false;
    // Slot 0: built but routed nowhere (keeps a place); slot 1: switched
    // off (no place); slot 2: an LFO on pitch; slot 3: an envelope on the
    // intensity of slot 2.
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(createModulator(
            g.modulatorSlot(k), k == 3 ? kModulatorClassAhdsr : kModulatorClassSine, &changed, 48000.0f));
    for (int k = 0; k < 4; ++k) {
        g.intMods[k].routing.count = 1;
        g.intMods[k].retrigger = 1; // each voice runs its own
    }
    g.intMods[1].routing.entries[0].target = kTargetPitch;
    g.modulatorAt(1)->bypassed = true;
    g.intMods[2].routing.entries[0].target = kTargetPitch;
    g.intMods[3].routing.entries[0].target = kTargetIntensity;
    g.intMods[3].routing.entries[0].targetModIdx = 2;
    EXPECT_TRUE(createDspModule(g.filterSlot(), kLp2Pole, &changed, 48000.0f));
    r.ins->markAllZonesChanged();
    r.ins->present.store(1);
    r.engine->activate();
    return r;
}

TEST_F(NotePlay, AVoiceCopiesItsGroupsModulatorsIntoItsOwnPlaces)
{
    CopyRig r = copyRig(*this);
    SamplerEngine& e = *r.engine;
    testsupport::startCountingAllocations();
    const std::int32_t p = e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    ASSERT_GE(p, 0);
    const Voice& v = *e.voicePool().voicesByActivity[p];
    char* area = static_cast<char*>(e.voiceArea(v.index));
    const std::int32_t place = EngineProbe::dspPlaceSizes(e)[0];
    ASSERT_EQ(v.modulatorCount, 2);
    EXPECT_EQ(static_cast<void*>(v.modulators[0]), area + 1 * place)
        << "slot 0 kept a place without a routing, slot 1 took none";
    EXPECT_EQ(static_cast<void*>(v.modulators[1]), area + 2 * place);
    EXPECT_NE(v.modulators[0], r.group->modulatorAt(2)) << "a copy, not the group's object";
    EXPECT_EQ(v.modulatorSource[0], 2);
    EXPECT_EQ(v.internalToVoice[2], 0);
    EXPECT_EQ(v.internalToVoice[1], -1);
    EXPECT_EQ(v.routing[1].entries[0].targetModIdx, 0)
        << "the intensity routing names the voice's copy of slot 2";
    ASSERT_NE(v.filter, nullptr);
    EXPECT_EQ(static_cast<void*>(v.filter), area + kVoiceModulators * place);
    for (std::int32_t i = 0; i < v.modulatorCount; ++i)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.modulators[i]) % 64, 0u)
            << "copy " << i << " starts a line";
    EXPECT_EQ(v.filter->moduleClass, kLp2Pole);
}

TEST_F(NotePlay, ARunningVoiceKeepsItsCopiesStateAndTakesNewSettings)
{
    CopyRig r = copyRig(*this);
    SamplerEngine& e = *r.engine;
    const std::int32_t p = e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_GE(p, 0);
    Voice& v = *e.voicePool().voicesByActivity[p];
    Modulator* lfo = v.modulators[0];
    auto* sine = static_cast<LfoSine*>(lfo);
    sine->sine = 0.25f; // running state of the copy
    Group& g = *r.group;
    auto* groupSine = static_cast<LfoSine*>(g.modulatorAt(2));
    groupSine->setFrequency(7.0f);
    const float rotation = groupSine->rotation;

    e.markVoicesChanged(0, -1);
    std::vector<float> l(64), rr(64);
    float* outs[2] = {l.data(), rr.data()};
    testsupport::startCountingAllocations();
    e.processBlock(outs, nullptr, 64, true);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    EXPECT_EQ(v.modulators[0], lfo) << "same type, same source: kept";
    EXPECT_EQ(sine->rotation, rotation) << "the new rate arrived";
    EXPECT_EQ(sine->sine, 0.25f) << "and the oscillator kept its state";

    // A bypassed filter leaves the running voice at the next refresh.
    g.filterObject()->bypass = true;
    e.markVoicesChanged(0, -1);
    e.processBlock(outs, nullptr, 64, true);
    EXPECT_EQ(v.filter, nullptr);
}

TEST_F(NotePlay, ARoutingEditReachesTheRunningVoicesFlatRoutesAtTheNextBlock)
{
    CopyRig r = copyRig(*this);
    SamplerEngine& e = *r.engine;
    e.setRenderer(render::voiceRenderer());
    const std::int32_t p = e.noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_GE(p, 0);
    Voice& v = *e.voicePool().voicesByActivity[p];
    ASSERT_NE(v.sample, nullptr);
    auto sameAsTables = [&v] {
        RoutingPlan fresh;
        fresh.build(v.modulators, v.routing, v.modulatorCount);
        const RoutingPlan& plan = v.routingPlan;
        bool same = plan.valid && fresh.valid && plan.routeCount == fresh.routeCount
            && plan.inputTargets == fresh.inputTargets;
        for (std::int32_t k = 0; same && k < plan.routeCount; ++k)
            same = plan.routes[k].modulator == fresh.routes[k].modulator
                && plan.routes[k].entry == fresh.routes[k].entry
                && plan.routes[k].target == fresh.routes[k].target;
        return same;
    };
    EXPECT_TRUE(sameAsTables()) << "built at the voice start";
    EXPECT_FALSE(v.routingPlan.mayHaveInputs(1));
    ASSERT_TRUE(v.routingPlan.mayHaveInputs(0)) << "the envelope drives the LFO's intensity";
    auto* sine = static_cast<LfoSine*>(v.modulators[0]);
    std::vector<float> l(64), rr(64);
    float* outs[2] = {l.data(), rr.data()};
    e.processBlock(outs, nullptr, 64, true);
    EXPECT_NE(sine->intensityControl, nullptr);

    // The envelope moves from the LFO's intensity to the volume, and the LFO
    // takes a second target: the refresh between blocks rebuilds the list.
    Group& g = *r.group;
    g.intMods[3].routing.entries[0] = {kTargetVolume, -1, 1.0f};
    g.intMods[2].routing.entries[1] = {kTargetPan, -1, 0.5f};
    g.intMods[2].routing.count = 2;
    e.markVoicesChanged(0, -1);
    testsupport::startCountingAllocations();
    e.processBlock(outs, nullptr, 64, true);
    e.processBlock(outs, nullptr, 64, true);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
    ASSERT_EQ(v.modulators[0], sine);
    EXPECT_TRUE(sameAsTables()) << "rebuilt with the voice's tables";
    EXPECT_EQ(v.routingPlan.routeCount, 3);
    EXPECT_FALSE(v.routingPlan.mayHaveInputs(0));
    EXPECT_EQ(sine->intensityControl, nullptr) << "the next block no longer renders the input";
}

// ---------------------------------------------------------------------------
// F30: the tone machine's grain size

TEST_F(NotePlay, GrainSizeKeepsThePreviousSizeWithoutAUsablePeriod)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::int32_t key;
        bool tracking;
        float base, tune;
        float expected;
    } cases[] = {
        {69, true, 1.0f, 1.0f, 109.0f}, // 48000 / 440
        {81, true, 1.0f, 1.0f, 54.0f}, // an octave up: half
        {81, false, 1.0f, 1.0f, 109.0f}, // no key tracking: 440 Hz
        {69, true, 1.0f, 0.0f, 77.0f}, // tune 0 from a file: the previous size
        {69, true, 1.0f, -2.0f, 77.0f}, {69, true, nan, 1.0f, 77.0f}, {69, true, inf, 1.0f, 77.0f},
        {69, true, 1e-30f, 1e-30f, 77.0f}, // a period too long for the counter
    };
    for (const Case& c : cases)
        EXPECT_EQ(toneGrainSize(48000.0f, c.key, c.tracking, c.base, c.tune, 77), c.expected)
            << c.key << " " << c.base << " " << c.tune;
}

TEST_F(NotePlay, AToneMachineVoiceWithTuneZeroKeepsItsGrainSize)
{
    auto e = makeEngine();
    Instrument* ins = slot(*e, 0, 1);
    zone(*ins, 0, 0, 127);
    ins->group(0)->playback.playbackMode = kPlaybackToneMachine;
    ins->markAllZonesChanged();
    ins->present.store(1);
    e->activate();
    const std::int32_t p = e->noteOn(1, 69, 100, 0, 0, -1, -1, 0);
    ASSERT_GE(p, 0);
    Voice& v = *e->voicePool().voicesByActivity[p];
    EXPECT_EQ(v.grainSize, 109);
    ins->group(0)->tune = 0.0f;
    e->refreshVoice(v);
    EXPECT_EQ(v.grainSize, 109);
    e->deactivate();
}

// ---------------------------------------------------------------------------
// Streaming voices

struct RecordingStarter {
    static inline int calls = 0;
    static inline bool answer = true;
    static inline StreamingVoice* ring = nullptr;
    static inline std::int32_t head = 0, bytes = 0;
    static bool attach(Voice&, StreamingVoice& r, std::int32_t headBytes, std::int32_t ringBytes) noexcept
    {
        ++calls;
        ring = &r;
        head = headBytes;
        bytes = ringBytes;
        return answer;
    }
};

TEST_F(NotePlay, AStreamedZoneStartsItsVoiceThroughTheInstalledStarter)
{
    auto e = makeEngine();
    Instrument* ins = slot(*e, 0, 1);
    zone(*ins, 0, 0, 127);
    sample.preloaded = true;
    ins->markAllZonesChanged();
    ins->present.store(1);
    e->activate();
    ASSERT_TRUE(e->voicePool().setStreamingSlots(2, 24576));
    e->streamingEngine().preloadSize = 8192;
    e->streamingEngine().voiceBufferSize = 24576;

    EXPECT_EQ(e->noteOn(1, 60, 100, 0, 0, -1, -1, 0), -1) << "no starter installed: no streaming voice";
    EXPECT_EQ(e->voicePool().activeVoiceCount.load(), 0);

    e->setStreamStarter(&RecordingStarter::attach);
    RecordingStarter::calls = 0;
    const std::int32_t p = e->noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    ASSERT_GE(p, 0);
    EXPECT_EQ(RecordingStarter::calls, 1);
    const Voice& v = *e->voicePool().voicesByActivity[p];
    StreamSlot* slot = e->voicePool().streamSlot(v.streamSlotIndex);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(
        RecordingStarter::ring, &e->streamingEngine().voice(static_cast<std::size_t>(v.streamSlotIndex)));
    EXPECT_EQ(RecordingStarter::ring->buffer1, slot->buffers[0]);
    EXPECT_EQ(RecordingStarter::ring->sample, &slot->streamed);
    EXPECT_EQ(slot->streamed.frames, 48000);
    EXPECT_EQ(slot->streamed.preload[0], sample.channels16[0].frames());
    EXPECT_EQ(RecordingStarter::head, 8192);
    EXPECT_EQ(RecordingStarter::bytes, 24576);

    RecordingStarter::answer = false;
    EXPECT_EQ(e->noteOn(1, 61, 100, 0, 0, -1, -1, 0), -1) << "a refused ring ends the voice";
    EXPECT_EQ(e->voicePool().activeVoiceCount.load(), 1);
    RecordingStarter::answer = true;
    sample.preloaded = false;
    e->deactivate();
}

// A refill the render path asked for during a block becomes the engine's
// pending refill, which the streaming side serves.
TEST_F(NotePlay, ARefillRequestOfTheBlockBecomesThePendingRefill)
{
    auto e = makeEngine();
    e->activate();
    std::vector<float> l(64), rr(64);
    float* outs[2] = {l.data(), rr.data()};
    e->renderScratch().streamRefillRequested.store(1);
    e->processBlock(outs, nullptr, 64, true);
    EXPECT_EQ(e->renderScratch().streamRefillRequested.load(), 0);
    EXPECT_EQ(e->streamingEngine().refillPending.load(), 1);
    e->deactivate();
}

// ---------------------------------------------------------------------------
// F20: the render scratch's out-of-memory report

TEST_F(NotePlay, AnEngineWithoutItsRenderScratchTellsTheUser)
{
    ui::headless::setEcho(false);
    ui::headless::reset();
    ASSERT_TRUE(engineHeapExists());
    ASSERT_EQ(destroyEngineHeap(), 0);
    {
        SamplerEngine e;
        EXPECT_FALSE(e.renderScratch().allocated());
        const auto shown = ui::headless::takeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, kScratchOutOfMemoryText);
    }
    createEngineHeap();
    ui::headless::reset();
    SamplerEngine e;
    EXPECT_TRUE(e.renderScratch().allocated());
    ui::headless::reset();
}

} // namespace
} // namespace zorvik
