// The engine playing: scripted block sequences through handleMidi and the
// block process with a recording render path, the suspend bracket against a
// real audio thread, network MIDI, the clock, and two engines in one process.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/MidiValues.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/ExternalModSource.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "tests/Engine/Core/GainRender.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// A host double for the engine: it reports no CPU load and offers two stereo pairs and two mono
// outputs, which gives 2 * 2 + 2 = 6 channels, the size of the fixture's buffer list. MIDI the
// engine sends out is recorded so that a test can inspect it.
struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 2; }
    void sendMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t port) override
    {
        // The port is narrowed to a byte and stored last, so index 3 of an entry tells where the
        // message went. NetworkMidiIsEchoedAndQueued reads it there.
        sent.push_back({status, data1, data2, static_cast<std::uint8_t>(port)});
    }
    // Appending can allocate, and it happens on whichever thread the engine sends from. A test
    // that counts allocations while clock output is on has to reserve room first.
    std::vector<std::array<std::uint8_t, 4>> sent;
};

using testrender::gainRender;

// The block length of these tests. At 48 kHz, 64 frames last 1.333 ms, which is the period
// TestDriver sleeps between its blocks.
constexpr std::int32_t kFrames = 64;

// The fixture owns an engine, a bridge it reports to, one sample shared by the zones, and the
// output buffers. The sample is declared after the engine and would be destroyed first, so
// TearDown must drop the engine explicitly while the sample its zones point at still exists.
struct Playing : ::testing::Test {
    Bridge bridge;
    std::unique_ptr<SamplerEngine> engine;
    SampleData sample;
    // Channels 0 to 3 are the two stereo pairs and 4 and 5 the two mono outputs, the numbering
    // that OutputChannelsOfSettings checks.
    std::vector<std::vector<float>> buffers{6, std::vector<float>(kFrames, 0.0f)};
    float* outs[6] = {};

    void SetUp() override
    {
        // The program settings are shared by the whole process, so a value left by an earlier test
        // would leak into this one. Mode 4 is one of the two modes in which the sustain pedal
        // holds notes.
        gProgramSettings.pedalMode = 4;
        gProgramSettings.localOff = 0;
        gProgramSettings.cpuThrottleThreshold = 0;
        engine = makeEngine();
        sample.allocate(1, 16, 48000.0f, 48000);
        // When GoogleTest itself calls SetUp, a fatal failure here skips the test body, so no test
        // plays zones over a sample that failed to load.
        ASSERT_TRUE(sample.isLoaded());
        for (int c = 0; c < 6; ++c)
            outs[c] = buffers[c].data();
    }
    void TearDown() override
    {
        // The engine may already be gone: SustainPedalModes runs SetUp and TearDown itself for its
        // cases, and the framework calls TearDown once more afterwards.
        if (engine)
            engine->deactivate();
        engine.reset();
    }
    // Builds an engine ready for activation, with the recording renderer and a program-wide cap of
    // 256 voices. Tests that need their own clock pass it in the services. Assigning the result to
    // the fixture's engine discards the old one with its slots, so instrument() has to be called
    // again afterwards.
    std::unique_ptr<SamplerEngine> makeEngine(EngineServices services = {})
    {
        auto e = std::make_unique<SamplerEngine>(std::move(services));
        e->setAudioIO(&bridge);
        e->setSampleRate(48000);
        e->setRenderer(&gainRender);
        e->multi().voiceLimits.maxNumVoices = 256;
        return e;
    }
    // A slot with `groups` groups, each holding one zone over every key.
    Instrument* instrument(std::int32_t slot = 0, std::int32_t groups = 1, SamplerEngine* e = nullptr)
    {
        // Null means the fixture's own engine; the test with two engines passes the second one.
        e = e ? e : engine.get();
        Instrument* ins = e->multi().createSlot(slot, 48000.0f, 0.0f, &e->voicePool(), 0);
        // createSlot already provides the first group, so the loop starts at 1: with `groups` = 3
        // it adds two.
        for (std::int32_t g = 1; g < groups; ++g)
            ins->addGroup(0, 48000.0f, 0.0f);
        for (std::int32_t g = 0; g < groups; ++g)
            test::addFullRangeZone(*ins, g, &sample);
        // The program cap from makeEngine is not enough to play 256 voices: the voice group the
        // groups start in needs the same room, or it would limit the notes first.
        ins->voiceGroups[0].maxNumVoices = 256;
        ins->markAllZonesChanged();
        // The slot is marked present last, once its groups and zones are in place.
        ins->present.store(1);
        return ins;
    }
    // Runs one block over buffers preset to `fill`, so the result shows what the engine did to a
    // channel. With a fill of 7.0 and a voice of 0.5, reading 0.5 means replaced, 7.5 added and
    // 7.0 untouched.
    void block(float fill = 0.0f)
    {
        for (auto& b : buffers)
            std::fill(b.begin(), b.end(), fill);
        engine->processBlock(outs, nullptr, kFrames, true);
    }
    // The live voices sit at positions 0 to active() - 1 of voicesByActivity, so tests read the
    // newest one at active() - 1. The count is atomic because the driver's audio thread changes it
    // while a test polls it.
    std::int32_t active() const { return engine->voicePool().activeVoiceCount.load(); }
};

TEST_F(Playing, AnIdleBlockLeavesTheOutputsAsGiven)
{
    instrument();
    engine->activate();
    // Clears the use counts of slot 0's two output channels, so that nothing claims there is
    // output to mix and the block has no reason to write.
    engine->voicePool().instrumentOutputUse[0][0] = engine->voicePool().instrumentOutputUse[0][1] = 0;
    block(7.0f);
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(buffers[c][0], 7.0f) << c;
}

TEST_F(Playing, NoteOnRendersTheVoiceAndReplacesTheOutput)
{
    Instrument* ins = instrument();
    // Set before the note so that the voice starts with it: group volume 0.5 times master 1.0
    // gives the 0.5 expected on both sides.
    ins->masterVolume = 1.0f;
    engine->activate();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(active(), 1);
    block(7.0f);
    EXPECT_FLOAT_EQ(buffers[0][5], 0.5f) << "group volume 0.5, centre pan, master 1.0: replaced, not added";
    EXPECT_FLOAT_EQ(buffers[1][5], 0.5f);
    EXPECT_EQ(buffers[2][5], 7.0f) << "the second pair is not touched";

    engine->handleMidi(0x80, 60, 0, 0, 0);
    block();
    EXPECT_EQ(active(), 0) << "the released voice is freed at the end of the block it falls silent in";
}

TEST_F(Playing, APreviewAndAnInstrumentOnPairZeroAdd)
{
    Instrument* ins = instrument();
    ins->masterVolume = 1.0f;
    engine->activate();
    // The preview contributes 0.25 and the instrument 0.5, so only a sum gives 0.75. If one
    // replaced the other, the result would be 0.25 or 0.5.
    EngineProbe::previewGain(*engine).store(0.25f);
    ASSERT_TRUE(engine->requestAudition(0, &sample, nullptr, -1, 0, 0, false));
    // requestAudition just posts the request; this call turns it into a voice. It comes before the
    // note, so both voices are live when the block runs.
    engine->startAuditionVoices();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(active(), 2);
    block(0.0f);
    EXPECT_FLOAT_EQ(buffers[0][3], 0.75f) << "the instrument must not overwrite the preview";
}

// A voice ends with the block in which its volume envelope finished, and
// only then: a finished envelope on another target keeps it, and the voices
// after an ended one move up without losing their own answer. Whether one
// voice renders after the other or the block's voices go out in one batch;
// the ending voices lie on both sides of each 64-voice boundary.
TEST_F(Playing, AFinishedVolumeEnvelopeEndsItsVoiceAtTheBlocksEnd)
{
    // Hands the jobs one by one to the same gainRender the single-voice path uses, so the two
    // passes differ in how voices reach the renderer and not in what is rendered. The lambda
    // captures nothing, which lets it convert to a plain function pointer.
    const RenderVoicesFunction batch = [](EngineBuffer& scratch, VoiceLanes&, const VoiceJob* jobs,
                                           std::int32_t count, std::int32_t frames) noexcept {
        for (std::int32_t i = 0; i < count; ++i)
            gainRender(scratch, jobs[i].outputs, *jobs[i].voice, frames);
    };
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batch" : "one voice after the other");
        // Both passes start from a fresh engine. The one replaced here is either SetUp's, which
        // was not activated, or the first pass's, which was deactivated at the end of the loop.
        engine = makeEngine();
        if (batched)
            engine->setBatchRenderer(batch);
        Instrument* ins = instrument();
        Group& g = *ins->group(0);
        bool changed = false;
        // Two envelopes of the same class, one routed to volume and one to pitch. The target is
        // thus the one difference that can decide whether a finished envelope ends the voice.
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(createModulator(g.modulatorSlot(k), kModulatorClassAhdsr, &changed, 48000.0f));
            g.intMods[k].retrigger = 1;
            g.intMods[k].routing.count = 1;
        }
        g.intMods[0].routing.entries[0] = {kTargetVolume, -1, 1.0f};
        g.intMods[1].routing.entries[0] = {kTargetPitch, -1, 1.0f};
        ins->markAllZonesChanged();
        engine->activate();
        // 140 voices fill two runs of 64 and leave 12 over, so the walk crosses the boundaries at
        // 64 and 128 and ends in a partly filled run.
        constexpr std::int32_t kNotes = 140;
        // Keys run from 30 to 99 on channel 1 and then again on channel 2: note 69 is channel 1
        // key 99, note 70 is channel 2 key 30. No pair of channel and key occurs twice.
        for (std::int32_t n = 0; n < kNotes; ++n)
            ASSERT_GE(engine->noteOn(static_cast<std::uint8_t>(1 + n / 70),
                          static_cast<std::uint8_t>(30 + n % 70), 100, 0, 0, -1, -1, 0),
                0);
        block();
        ASSERT_EQ(active(), kNotes);
        std::vector<const Voice*> staying;
        // Remembers which voice sits at which position before any of them ends. finish() clears
        // the entries of voices expected to go, and what remains is the expected result.
        for (std::int32_t p = 0; p < kNotes; ++p)
            staying.push_back(engine->voicePool().voicesByActivity[p]);
        // Puts one envelope of one voice into its ended state without rendering it there.
        // internalToVoice maps the group's modulator slot to the place of that modulator in the
        // voice's own list. Slot 0 drives the volume, so just that slot strikes the voice from
        // `staying`.
        auto finish = [&](std::int32_t position, std::int32_t slot) {
            Voice& v = *engine->voicePool().voicesByActivity[position];
            // The stage and the flag its render keeps beside it, as a render
            // that ends the envelope leaves them.
            auto* envelope = static_cast<EnvelopeAhdsr*>(v.modulators[v.internalToVoice[slot]]);
            envelope->stage = EnvelopeAhdsr::kEnd;
            envelope->finished = true;
            if (slot == 0)
                staying[static_cast<std::size_t>(position)] = nullptr;
        };
        // Seven voices are to end, on both sides of the boundaries and at the very end of the
        // list, which leaves 133. Neighbours such as 63, 64 and 65 end together, so a walk that
        // skips the voice moving into a freed position would be caught.
        for (const std::int32_t p : {1, 63, 64, 65, 127, 128, kNotes - 1})
            finish(p, 0); // volume
        for (const std::int32_t p : {3, 66, 129})
            finish(p, 1); // pitch only
        block();
        std::erase(staying, nullptr);
        std::vector<const Voice*> left;
        for (std::int32_t p = 0; p < active(); ++p)
            left.push_back(engine->voicePool().voicesByActivity[p]);
        // Both lists are sorted because the test asks which voices remain and not in what order
        // the pool keeps them.
        std::sort(staying.begin(), staying.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, staying);
        engine->deactivate();
    }
}

TEST_F(Playing, SustainPedalModes)
{
    struct Case {
        std::int32_t mode;
        bool holds;
    };
    // Modes 1 and 4 keep the released note sounding while the pedal is down; in modes 2 and 3 it
    // ends as if there were no pedal.
    for (const Case c : {Case{1, true}, Case{2, false}, Case{3, false}, Case{4, true}}) {
        // The fixture is rebuilt by hand so that each mode starts with a fresh engine. The mode
        // must be written after this call, because SetUp puts it back to 4.
        SetUp();
        gProgramSettings.pedalMode = c.mode;
        instrument();
        engine->activate();
        engine->handleMidi(0xB0, 64, 127, 0, 0);
        engine->handleMidi(0x90, 60, 100, 0, 0);
        // The key goes up while the pedal is still down, so after the next block the voice is
        // there only if the pedal holds it.
        engine->handleMidi(0x80, 60, 0, 0, 0);
        block();
        EXPECT_EQ(active(), c.holds ? 1 : 0) << "mode " << c.mode;
        engine->handleMidi(0xB0, 64, 0, 0, 0);
        block();
        EXPECT_EQ(active(), 0) << "mode " << c.mode << ": pedal up releases the held voice";
        TearDown();
    }
}

TEST_F(Playing, ControllersAreCoalescedUntilTheFlush)
{
    Instrument* ins = instrument();
    GroupStartCriterion& c = ins->group(0)->startCriteria[0];
    c.mode = GroupStartCriterion::kOnController;
    c.controller = 1;
    // Of the two values sent, 100 lies outside the range 0 to 64 and 10 inside. The criterion can
    // therefore be satisfied only if the later value is the one that counts.
    c.cc_min = 0;
    c.cc_max = 64;
    engine->activate();
    engine->handleMidi(0xB0, 1, 100, 0, 0);
    engine->handleMidi(0xB0, 1, 10, 0, 0);
    EXPECT_EQ(c.controllerSeen, 0) << "nothing reaches the sources before the flush";
    // A message with status 0 carries no MIDI event; it makes the engine hand on the controller
    // values gathered so far.
    engine->handleMidi(0x00, 0, 0, 0, 0);
    EXPECT_EQ(c.controllerSeen, 1);
    EXPECT_EQ(c.satisfied, 1) << "the last value (10) of the block counts";
    EXPECT_EQ(EngineProbe::controllerValues(*engine)[0][1], 10);
}

TEST_F(Playing, ControllerValuesReachTheListeningSourcesOfGroupsAndVoices)
{
    Instrument* ins = instrument();
    Group* g = ins->group(0);
    g->addDefaultModulation(); // the wheel is assignment 2
    for (std::int32_t k : {3, 4}) {
        ExternalModulationSlot& m = g->extMods[k];
        m.state = 1;
        m.source = kSourceMidiCC;
        // Assignments 3 and 4 get controllers 4 + 3 = 7 and 4 + 4 = 8. Only 7 is sent below, so 8
        // shows whether a value strays to the wrong source.
        m.ccNumber = static_cast<std::uint8_t>(4 + k); // controllers 7 and 8
        m.routing.entries[0] = {kTargetPan, -1, 1.0f};
        m.routing.count = 1;
    }
    bool changed = false;
    // Builds the source objects from the slot records edited above. It has to happen before the
    // note, since the voice's own sources are looked up right after it starts.
    g->updateAllExtModulators(changed);
    // Modulators are held through their base type; the family tag is what justifies the cast to
    // the external kind.
    const auto source = [&](Modulator* m) -> ExternalModSource& {
        EXPECT_TRUE(m != nullptr && m->family == kFamilyExternal);
        return static_cast<ExternalModSource&>(*m);
    };
    engine->activate();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(active(), 1);
    Voice& v = *engine->voicePool().voicesByActivity[0];
    ExternalModSource* voiceSource7 = nullptr;
    // modulatorSource holds the group's modulator number, in which the internal modulators come
    // first and external assignment k follows at kIntMods + k. The position n in the voice's list
    // is a different number and cannot be used to find an assignment.
    for (std::int32_t n = 0; n < v.modulatorCount; ++n)
        if (v.modulatorSource[n] == Group::kIntMods + 3)
            voiceSource7 = &source(v.modulators[n]);
    ASSERT_NE(voiceSource7, nullptr);
    // Marks the voice's source as settled by hand, so that the check below can see the incoming
    // value clear the flag.
    voiceSource7->settled = true;

    engine->handleMidi(0xB0, 7, 127, 0, 0);
    // The high data byte carries the upper seven bits: 0x60 * 128 = 12288, and (12288 - 8192) /
    // 8192 = 0.5.
    engine->handleMidi(0xE0, 0, 0x60, 0, 0); // +0.5
    engine->handleMidi(0x00, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(source(g->modulatorAt(Group::kIntMods + 3)).targetValue, 1.0f);
    EXPECT_FLOAT_EQ(source(g->modulatorAt(Group::kIntMods + 4)).targetValue, 0.0f) << "another controller";
    EXPECT_FLOAT_EQ(source(g->modulatorAt(Group::kIntMods + 2)).targetValue, 0.5f);
    EXPECT_FLOAT_EQ(voiceSource7->targetValue, 1.0f);
    EXPECT_FALSE(voiceSource7->settled) << "a moved value leaves the settled state";

    // midiChannel counts from 1 while the low half of a status byte counts from 0. So 0xB0 is
    // channel 1 and is ignored here, and 0xB1 is channel 2 and gets through.
    ins->midiChannel = 2;
    engine->handleMidi(0xB0, 7, 0, 0, 0);
    engine->handleMidi(0x00, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(voiceSource7->targetValue, 1.0f) << "the instrument listens to channel 2 only";
    engine->handleMidi(0xB1, 7, 0, 0, 0);
    engine->handleMidi(0x00, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(voiceSource7->targetValue, 0.0f);
}

TEST_F(Playing, AGlideStartsFromTheKeyThatLastStartedTheGroup)
{
    Instrument* ins = instrument();
    Group* g = ins->group(0);
    InternalModulatorSlot& glide = g->intMods[0];
    glide.kind = kModGlide;
    glide.glideType = 1; // time: 100 ms whatever the interval
    glide.coef = 100.0f;
    glide.routing.entries[0] = {kTargetPitch, -1, 1.0f};
    glide.routing.count = 1;
    bool changed = false;
    // Builds the glide object from the edited slot before any note starts.
    g->updateAllModulators(changed);
    engine->activate();
    // Finds the glide by its family tag, since its place in the voice's list is not fixed. The
    // result is null when the voice has none, which the callers assert against before using it.
    const auto glideOf = [&](std::int32_t position) -> GlideModulator* {
        Voice& v = *engine->voicePool().voicesByActivity[position];
        for (std::int32_t n = 0; n < v.modulatorCount; ++n)
            if (v.modulators[n] && v.modulators[n]->family == kFamilyGlide)
                return static_cast<GlideModulator*>(v.modulators[n]);
        return nullptr;
    };
    engine->handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(active(), 1);
    ASSERT_NE(glideOf(0), nullptr);
    EXPECT_EQ(glideOf(0)->direction, 0) << "the group's first key has nothing to glide from";
    engine->handleMidi(0x90, 64, 100, 0, 0);
    ASSERT_EQ(active(), 2);
    ASSERT_NE(glideOf(1), nullptr);
    // The distance is counted from the new key back to the old one: 60 - 64 = -4 semitones. The
    // ratio checked below follows from it: 2 to the power of -4/12 is 0.7937.
    EXPECT_EQ(glideOf(1)->direction, -4);
    EXPECT_EQ(glideOf(1)->countdown, 4800) << "100 ms at 48 kHz";
    EXPECT_NEAR(glideOf(1)->glideRatio, 0.7937f, 1e-4f);
}

TEST_F(Playing, RoundRobinAlternatesAndStartsWithClassOne)
{
    Instrument* ins = instrument(0, 2);
    for (int g = 0; g < 2; ++g) {
        // Both groups cover the same keys, so the cycle alone decides which of them sounds for a
        // note.
        ins->group(g)->startCriteria[0].mode = GroupStartCriterion::kRoundRobin;
        ins->group(g)->startCriteria[0].cycleClass = g;
    }
    engine->activate();
    std::vector<int> played;
    for (int n = 0; n < 4; ++n) {
        engine->handleMidi(0x90, 60, 100, 0, 0);
        // Read right after the note-on, when the newest voice is the last in the list. The
        // note-off and block that follow free it, so the next round starts with an empty pool.
        played.push_back(engine->voicePool().voicesByActivity[active() - 1]->groupIndex);
        engine->handleMidi(0x80, 60, 0, 0, 0);
        block();
    }
    EXPECT_EQ(played, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(Playing, RandomChoiceSpreadsEvenly)
{
    Instrument* ins = instrument(0, 3);
    for (int g = 0; g < 3; ++g)
        ins->group(g)->startCriteria[0].mode = GroupStartCriterion::kRandom;
    engine->activate();
    std::array<int, 3> count{};
    constexpr int kNotes = 10000;
    for (int n = 0; n < kNotes; ++n) {
        // Notes go straight to noteOn, whose result is at least 0 when a voice started and -1 when
        // none did.
        ASSERT_GE(engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0), 0);
        ASSERT_EQ(active(), 1) << "exactly one of three per note";
        ++count[static_cast<std::size_t>(engine->voicePool().voicesByActivity[0]->groupIndex)];
        // Frees the voice directly. A note-off would need a rendered block before the voice was
        // gone, for each of the 10000 notes.
        engine->voicePool().resetVoice(0);
    }
    for (int c : count)
        EXPECT_NEAR(c / double(kNotes), 1.0 / 3.0, 0.03);
}

TEST_F(Playing, KeySwitchesStayInForce)
{
    Instrument* ins = instrument(0, 2);
    auto& a = ins->group(0)->startCriteria[0];
    auto& b = ins->group(1)->startCriteria[0];
    a.mode = b.mode = GroupStartCriterion::kOnKey;
    // The two key ranges adjoin without overlapping, so a switch key selects one group and
    // deselects the other. Key 60, used for playing, lies in neither.
    a.key_min = 24, a.key_max = 35;
    b.key_min = 36, b.key_max = 47;
    engine->activate();
    // Plays one key and answers with the group that sounded, or -1 if none did. It then empties
    // the pool, so the next call sees just its own voice, while the key-switch state stays in the
    // groups.
    auto groupOf = [&](int key) {
        engine->noteOn(1, static_cast<std::uint8_t>(key), 100, 0, 0, -1, -1, 0);
        const int g = active() ? engine->voicePool().voicesByActivity[active() - 1]->groupIndex : -1;
        while (active())
            engine->voicePool().resetVoice(0);
        return g;
    };
    EXPECT_EQ(groupOf(60), 0) << "before any switch the lower range is active";
    EXPECT_EQ(groupOf(40), 1);
    EXPECT_EQ(groupOf(60), 1) << "a note outside both ranges keeps the last switch";
}

TEST_F(Playing, TheVoiceCapStopsNoteOns)
{
    instrument();
    engine->activate();
    // Keys 0 to 127 are played twice over. A repeated key must take a voice of its own for the
    // count to reach 256.
    for (int n = 0; n < 256; ++n)
        engine->noteOn(1, static_cast<std::uint8_t>(n % 128), 100, 0, 0, -1, -1, 0);
    EXPECT_EQ(active(), 256);
    EXPECT_EQ(engine->noteOn(1, 61, 100, 0, 0, -1, -1, 0), -1);
}

TEST_F(Playing, KillModesAndExclusionGroups)
{
    Instrument* ins = instrument(0, 2);
    // Each group gets a voice group of its own, and the key ranges set below split the keyboard at
    // 90. A key therefore starts exactly one voice, and the test picks the voice group through the
    // key.
    ins->group(0)->voiceGroup = 1;
    ins->group(1)->voiceGroup = 2;
    ins->voiceGroups[1].maxNumVoices = 1;
    ins->voiceGroups[1].mode = kKillOldest;
    ins->group(1)->startCriteria[0].mode = GroupStartCriterion::kOnKey; // group 1 plays keys 90..100 only
    ins->group(1)->startCriteria[0].key_min = 90;
    ins->group(1)->startCriteria[0].key_max = 100;
    ins->group(0)->startCriteria[0].mode = GroupStartCriterion::kOnKey;
    ins->group(0)->startCriteria[0].key_min = 0;
    ins->group(0)->startCriteria[0].key_max = 89;
    engine->activate();
    engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0);
    block();
    // Voice group 1 has room for one voice. The new one starts at once and the older one is set
    // fading instead of being cut, so both are live until a block has rendered the fade.
    engine->noteOn(1, 62, 100, 0, 0, -1, -1, 0);
    ASSERT_EQ(active(), 2);
    EXPECT_EQ(engine->voicePool().voicesByActivity[0]->fadeState, kFadingOut)
        << "the older voice of the group fades";
    EXPECT_EQ(engine->voicePool().voicesByActivity[1]->fadeState, kPlaying);
    block();
    ASSERT_EQ(active(), 1);

    // Voice groups 1 and 2 exclude each other.
    ins->voiceGroups[1].exclusionGroup = ins->voiceGroups[2].exclusionGroup = 5;
    // Room for eight voices, so the cap of voice group 2 cannot be what fades the older voice; the
    // shared exclusion number has to be.
    ins->voiceGroups[2].maxNumVoices = 8;
    // The running voice carries its own exclusion number, and it started before the settings were
    // changed, so it is brought up to date by hand.
    engine->voicePool().voicesByActivity[0]->exclusionGroup = 5;
    engine->noteOn(1, 95, 100, 0, 0, -1, -1, 0);
    ASSERT_EQ(active(), 2);
    EXPECT_EQ(engine->voicePool().voicesByActivity[0]->fadeState, kFadingOut);
    EXPECT_EQ(engine->voicePool().voicesByActivity[1]->fadeState, kPlaying);
}

TEST_F(Playing, StealChoosesByMode)
{
    instrument();
    engine->activate();
    // The order of the keys makes most modes give different answers: 50 is the oldest and the
    // lowest, 70 the highest, 60 the newest.
    for (int key : {50, 70, 60}) {
        engine->noteOn(1, static_cast<std::uint8_t>(key), 100, 0, 0, -1, -1, 0);
        block();
    }
    engine->handleMidi(0x80, 50, 0, 0, 0); // released, but the renderer would end it: keep it playing
    engine->voicePool().voicesByActivity[0]->fadeState = kPlaying;
    struct Case {
        std::int16_t mode;
        bool preferReleased;
        int key;
    };
    // The third case has the same mode as the first but prefers released voices, so it must pass
    // over 70 and take 50, the one voice that had a note-off.
    for (const Case c :
        {Case{kKillHighest, false, 70}, Case{kKillLowest, false, 50}, Case{kKillHighest, true, 50},
            Case{kKillOldest, false, 50}, Case{kKillNewest, false, 60}, Case{kKillAny, false, 50}}) {
        VoiceGroupSettings s;
        s.mode = c.mode;
        s.preferReleased = c.preferReleased;
        Voice* v = engine->stealVoice(-1, s, false, true);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->key, c.key) << "mode " << c.mode << " prefer " << c.preferReleased;
        // stealVoice sets its victim fading. Undoing that keeps all three voices candidates for
        // the next case.
        v->fadeState = kPlaying;
    }
}

TEST_F(Playing, OutputChannelsOfSettings)
{
    Instrument* ins = instrument();
    struct Case {
        std::int8_t setting;
        bool ok;
        std::int32_t left, right;
    };
    // A setting n below 64 means stereo pair n, channels 2n and 2n + 1. From 64 on it means a mono
    // output, placed after the 4 stereo channels, so 65 gives 4 + 1 = 5 with no right side. A
    // setting past the two pairs or two monos answers false and falls back to channels 0 and 1.
    for (const Case c : {Case{0, true, 0, 1}, Case{1, true, 2, 3}, Case{2, false, 0, 1},
             Case{64, true, 4, -1}, Case{65, true, 5, -1}, Case{66, false, 0, 1}}) {
        ins->output = c.setting;
        // -9 is no possible result, so the checks also prove that both values are written when the
        // answer is false.
        std::int32_t l = -9, r = -9;
        EXPECT_EQ(engine->outputChannels(0, 0, &l, &r), c.ok) << int(c.setting);
        EXPECT_EQ(l, c.left) << int(c.setting);
        EXPECT_EQ(r, c.right) << int(c.setting);
    }
}

TEST_F(Playing, DataBytesAreMaskedAndNaNFree)
{
    Instrument* ins = instrument();
    ins->group(0)->releaseTrigger = 0;
    engine->activate();
    engine->handleMidi(0xB0, 200, 255, 0, 0); // controller 72, value 127
    EXPECT_EQ(EngineProbe::controllerValues(*engine)[0][72], 127);
    engine->handleMidi(0x90, 200, 100, 0, 0); // key 72
    ASSERT_EQ(active(), 1);
    EXPECT_EQ(engine->voicePool().voicesByActivity[0]->key, 72);

    // A release-trigger group with the default counter of 0 ms.
    Group* g = ins->group(0);
    g->releaseTrigger = 1;
    // The counter must come out as plain 0 for a time of 0 ms. Finiteness is checked on its own
    // line so that a NaN or an infinity shows up as such in the report.
    engine->noteOn(1, 60, 100, 0, 1, -1, -1, 0);
    EXPECT_TRUE(std::isfinite(g->noteSources.releaseTriggerCounter));
    EXPECT_EQ(g->noteSources.releaseTriggerCounter, 0.0f);
}

TEST_F(Playing, PitchBendThroughATableInterpolatesByTheLowBits)
{
    float table[129];
    // Entry i holds i, so a looked-up value reads directly as a position in the table.
    for (int i = 0; i < 129; ++i)
        table[i] = static_cast<float>(i);
    // The low byte comes before the high one. The 14-bit value is 64 * 128 + 64 = 8256, and 8256 /
    // 128 = 64.5: entry 64 plus half the way to entry 65.
    const ExternalSourceValue half = externalSourceValue(0xE0, 64, 64); // 0x2000 + 64
    EXPECT_FLOAT_EQ(half.through(table), 64.5f);
    EXPECT_FLOAT_EQ(externalSourceValue(0xE0, 0, 64).value, 0.0f);
    // The highest bend is 16383, and 16383 - 8192 = 8191, so full upward bend stays just below 1.
    // Through the table the same value would give about 127.99 if the top entry were interpolated.
    EXPECT_FLOAT_EQ(externalSourceValue(0xE0, 0x7F, 0x7F).value, 8191.0f / 8192.0f);
    EXPECT_FLOAT_EQ(externalSourceValue(0xE0, 0x7F, 0x7F).through(table), 127.0f)
        << "the top entry is not interpolated";
}

TEST_F(Playing, QuantiseWithoutTempoStartsAtOnce)
{
    Instrument* ins = instrument();
    ins->inputQuantizeMode = 2;
    ins->inputQuantizeNoteValue = 0.01f; // a step of 0 ticks
    engine->activate();
    // No tempo and a step of 0 ticks are both in force here, and neither may hold the note back:
    // it keeps the offset of 7 frames it was given.
    ASSERT_EQ(engine->songTempo(), 0.0f);
    engine->processNetworkSync(kFrames, nullptr);
    engine->noteOn(1, 60, 100, 7, 0, -1, -1, 0);
    ASSERT_EQ(active(), 1);
    EXPECT_EQ(engine->voicePool().voicesByActivity[0]->startOffset, 7);

    // With a tempo: a quantised note-off before the voice's start releases
    // it at its own start instead of leaving it stuck.
    ins->inputQuantizeNoteValue = 1.0f;
    engine->setSongTempo(120.0f);
    EngineProbe::clockTicks(*engine) = 30.0f;
    engine->processNetworkSync(1, nullptr);
    engine->noteOn(1, 62, 100, 0, 0, -1, -1, 0);
    Voice* v = engine->voicePool().voicesByActivity[1];
    EXPECT_GT(v->startOffset, 0) << "quantised to the next step";
    // The clock position is set by hand so that the note-off still falls before the voice's
    // quantised start.
    EngineProbe::clockPosition(*engine) = 30.0f;
    engine->noteOff(1, 62, 64, 0, 1, -1, -1, 0);
    EXPECT_EQ(v->fadeState, kFadingOut) << "released, not left playing";
}

// Quantise note values from a patch or a setter reach the note handler as
// values it can turn into a tick step: non-finite switches quantisation off
// (a patch's "inf", "nan" or a number past the float range, whether its line
// comes before or after the mode's), the rest is clamped so the step fits
// int32. Notes then play without an overflowing conversion on the audio path.
TEST_F(Playing, QuantiseNoteValuesAreBoundedWhereTheyAreHandedOver)
{
    Instrument* ins = instrument();
    engine->activate();
    engine->setSongTempo(120.0f);
    EngineProbe::clockTicks(*engine) = 30.0f;
    engine->processNetworkSync(1, nullptr);
    const float inf = std::numeric_limits<float>::infinity();
    const float kMax = Instrument::kMaxQuantizeNoteValue;
    // A row gives one note value as patch text and as a setter argument, with the mode and value
    // expected from either route. A float argument cannot hold 1e400, so the setter gets a NaN in
    // that row.
    struct Case {
        const char* text; // as the patch holds it
        std::int32_t patchMode;
        float patchValue;
        float set; // through the setter
        std::int32_t setMode; // what the note handler then sees
        float setValue;
    } cases[] = {
        {"inf", 0, 1.0f, inf, 0, 1.0f},
        {"-inf", 0, 1.0f, -inf, 0, 1.0f},
        {"nan", 0, 1.0f, std::nanf(""), 0, 1.0f},
        {" -NaN", 0, 1.0f, -std::nanf(""), 0, 1.0f},
        {"Infinity", 0, 1.0f, inf, 0, 1.0f},
        {"1e400", 0, 1.0f, std::nanf(""), 0, 1.0f},
        {"1e30", 2, kMax, 1e30f, 2, kMax},
        {"89478486", 2, kMax, 89478486.0f, 2, kMax},
        {"-4", 2, 0.0f, -4.0f, 2, 0.0f},
        {"2", 2, 2.0f, 2.0f, 2, 2.0f},
    };
    // The key goes up with each of the 10 * 3 = 30 rounds, from 40 to 69, so a note-off cannot
    // meet a note left by an earlier round.
    int key = 40;
    for (const Case& c : cases) {
        // The two patch orders matter because a value that is not finite has to switch
        // quantisation off even when the mode line that turns it on is read after it.
        for (const int from : {0, 1, 2}) { // patch (mode line first, value line first), setter
            const char* const how = from == 0 ? " (patch)"
                : from == 1                   ? " (patch, value first)"
                                              : " (setter)";
            const ValuePairNode mode{"inputQuantizeMode", "note_on_off"};
            const ValuePairNode value{"inputQuantizeNoteValue", c.text};
            if (from == 0)
                ins->readParameters(std::vector<ValuePairNode>{mode, value}, 0);
            else if (from == 1)
                ins->readParameters(std::vector<ValuePairNode>{value, mode}, 0);
            else
                engine->setInputQuantize(0, 2, c.set);
            EXPECT_EQ(ins->inputQuantizeMode, from < 2 ? c.patchMode : c.setMode) << c.text << how;
            EXPECT_EQ(ins->inputQuantizeNoteValue, from < 2 ? c.patchValue : c.setValue) << c.text << how;
            // No result is checked here. The pair drives the note handler with the values just
            // stored, which is where they are turned into ticks.
            engine->noteOn(1, key, 100, 0, 0, -1, -1, 0);
            engine->noteOff(1, key, 64, 0, -1, -1, -1, 0);
            ++key;
        }
    }
}

// The meters: each of the 32 (slot, side) meters takes the peak of every
// fourth frame of its instrument's output plus the direct outputs of its side
// (the side's channel of each stereo pair, then every mono channel, summed in
// that order), and counts a clip when such a value goes above 1. A value that
// is not a number is passed over. Worked out here frame by frame against the
// engine's own pass, for block lengths that are and are not multiples of the
// meter step.
TEST_F(Playing, MetersTakeThePeakOfEveryFourthFrameOfTheirOutputs)
{
    // Direct channels 0 to 3 are left and right of the two stereo pairs, 4 and 5 the monos. So
    // `directInUse` 2 feeds just the left meters, 1 just the right ones, and 5 both sides.
    struct Case {
        const char* name;
        std::int32_t frames;
        bool slotZeroLeftInUse;
        bool slotThreeRightInUse;
        std::int32_t directInUse; // -1: none
    };
    // The 37-frame case reads frames 0, 4 and so on up to 36, which is 10 frames; a 64-frame block
    // gives 16.
    const Case cases[] = {
        {"instrument outputs alone", 64, true, true, -1},
        {"instrument and direct outputs", 64, true, false, 2},
        {"direct outputs alone", 64, false, false, 5},
        {"a block that is no multiple of the step", 37, true, true, 1},
        {"the longest block", SamplerEngine::kBlockFrames, true, false, 0},
        {"nothing in use", 64, false, false, -1},
    };
    instrument(0);
    instrument(3);
    engine->activate();
    const std::int32_t stereo = bridge.stereoOutputCount(), mono = bridge.monoOutputCount();
    constexpr std::int32_t kBlock = SamplerEngine::kBlockFrames;
    // The scratch area holds its channels one after the other, kBlock frames each: two for every
    // instrument slot, then the direct outputs. Channel ch at frame n is therefore at ch * kBlock
    // + n, whatever the length of the block measured.
    float* scratch = static_cast<float*>(EngineProbe::directScratch(*engine).data());
    ASSERT_NE(scratch, nullptr);
    auto& meters = EngineProbe::levelMeters(*engine);
    VoicePool& pool = engine->voicePool();
    // A generator of its own with a fixed seed, so a failure repeats with the same values. The
    // unsigned product wraps at 32 bits; the top 24 bits are shifted to be centred on zero and
    // scaled to the range from -1 up to but not including 1.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / (1 << 23);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every channel of the scratch area holds values up to about 1.3, a
        // few of them not numbers, and a large one on a frame no meter reads.
        for (std::int32_t k = 0; k < 64 * kBlock; ++k)
            scratch[k] = 0.65f * next();
        for (std::int32_t ch = 0; ch < 64; ++ch) {
            // Frame 8 is a multiple of 4, so the meters do read this NaN and have to pass over it.
            // Frame 1 is not, and its 5.0 would stand out as the peak if it were read.
            scratch[ch * kBlock + 8] = std::numeric_limits<float>::quiet_NaN();
            scratch[ch * kBlock + 1] = 5.0f;
        }
        scratch[(Multi::kSlots * 2 + 2) * kBlock + 12] = 1.25f; // direct channel 2, a metered frame
        std::fill(std::begin(pool.directOutputUse), std::end(pool.directOutputUse), std::int16_t{0});
        for (auto& use : pool.instrumentOutputUse)
            use[0] = use[1] = 0;
        pool.instrumentOutputUse[0][0] = c.slotZeroLeftInUse ? 2 : 0;
        pool.instrumentOutputUse[3][1] = c.slotThreeRightInUse ? 2 : 0;
        if (c.directInUse >= 0)
            pool.directOutputUse[c.directInUse] = 2;
        for (std::int32_t i = 0; i < 32; ++i) {
            // Every fourth meter starts in the middle of a clip hold, so both the start of a hold
            // and its continuation are covered. The ring counters start at different values so
            // that the meters write to different places in their rings.
            meters[i].clipHold.store(static_cast<std::uint8_t>(i % 4 == 3 ? 5 : 0));
            meters[i].ring.store(static_cast<std::uint32_t>(i));
        }

        EngineProbe::measureLevels(*engine, outs, c.frames);

        const bool anyDirect = c.directInUse >= 0;
        for (std::int32_t i = 0; i < 32; ++i) {
            const std::int32_t s = i / 2, side = i % 2;
            // The expected value is worked out from the same use counts the engine reads: a
            // channel whose count is 0 adds nothing, even though the scratch area is full of
            // numbers.
            const bool own = pool.instrumentOutputUse[s][side] > 0;
            float peak = 0.0f;
            bool clipped = false;
            // With neither an own output nor a direct one in use the loop is skipped and the peak
            // stays 0. The engine must still write that 0 and move the ring on, as the checks
            // below demand.
            for (std::int32_t n = 0; (own || anyDirect) && n < c.frames; n += 4) {
                float v = own ? scratch[(s * 2 + side) * kBlock + n] : 0.0f;
                // Only the direct channels in use: the others hold what an
                // earlier, longer block left there.
                for (std::int32_t p = 0; p < stereo; ++p)
                    if (pool.directOutputUse[2 * p + side] > 0)
                        v += scratch[(Multi::kSlots * 2 + 2 * p + side) * kBlock + n];
                // A mono channel has no side, so it is added to the left and the right meters
                // alike. Pairs come before monos because float sums depend on their order and the
                // peaks are compared exactly.
                for (std::int32_t q = 0; q < mono; ++q)
                    if (pool.directOutputUse[2 * stereo + q] > 0)
                        v += scratch[(Multi::kSlots * 2 + 2 * stereo + q) * kBlock + n];
                if (std::isnan(v))
                    continue;
                peak = std::max(peak, std::fabs(v));
                clipped = clipped || std::fabs(v) > 1.0f;
            }
            const std::uint8_t heldBefore = i % 4 == 3 ? 5 : 0;
            // A clip restarts the hold at 1. Without one a running hold counts on, here from 5 to
            // 6, and a meter at rest stays at 0.
            const std::uint8_t hold = clipped ? 1 : heldBefore > 0 ? heldBefore + 1 : 0;
            EXPECT_EQ(meters[i].peaks[i % LevelMeter::kRing].load(), peak) << "meter " << i;
            EXPECT_EQ(meters[i].clipHold.load(), hold) << "meter " << i;
            EXPECT_EQ(meters[i].ring.load(), static_cast<std::uint32_t>(i + 1)) << "meter " << i;
        }
        // The case is worth having only when its meters saw something.
        if (c.slotZeroLeftInUse || anyDirect) {
            EXPECT_GT(meters[0].peaks[0].load(), 0.0f);
        }
    }
}

// Each voice renders with the send inputs of its own instrument, asked in
// the block's walk over the voices: voices of two instruments interleaved,
// a preview (none) and, once an instrument is suspended, none for its voices.
TEST_F(Playing, EachVoiceRendersWithTheSendInputsOfItsOwnInstrument)
{
    struct Seen {
        const Voice* voice;
        const OutputPair* inputs;
    };
    // The renderer is a plain function that cannot carry captures, so what it sees goes through
    // statics. They keep their contents between blocks, which is why the count is cleared before
    // each one.
    static std::array<Seen, 16> seen;
    static std::size_t count;
    engine->setRenderer([](EngineBuffer&, OutputPair, Voice& v, std::int32_t) noexcept {
        if (count < seen.size())
            seen[count++] = {&v, v.sendInputs};
    });
    // Two groups give this instrument two voices per note and the other one gets one. Two notes
    // make 4 + 2 voices, and the preview is the seventh.
    Instrument* a = instrument(0, 2);
    Instrument* b = instrument(1);
    engine->activate();
    ASSERT_TRUE(engine->requestAudition(0, &sample, nullptr, -1, 0, 0, false));
    engine->startAuditionVoices();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    engine->handleMidi(0x90, 64, 100, 0, 0);
    ASSERT_EQ(active(), 7);
    for (const bool suspendB : {false, true}) {
        SCOPED_TRACE(suspendB ? "second instrument suspended" : "both playing");
        // The mark is set directly. suspendProcessing would also end the voices, and here they
        // must go on rendering so that their inputs can be looked at.
        b->suspended.store(suspendB ? 1 : 0);
        count = 0;
        block();
        ASSERT_EQ(count, 7u);
        int previews = 0, ofA = 0, ofB = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const Voice& v = *seen[i].voice;
            const OutputPair* want = nullptr;
            if (v.audition)
                ++previews;
            else if (v.instrument == a && ++ofA)
                want = a->sendEffects.inputs;
            else if (v.instrument == b && ++ofB)
                want = suspendB ? nullptr : b->sendEffects.inputs;
            EXPECT_EQ(seen[i].inputs, want) << "voice " << i;
        }
        EXPECT_EQ(previews, 1);
        EXPECT_EQ(ofA, 4);
        EXPECT_EQ(ofB, 2);
    }
    b->suspended.store(0);
}

TEST_F(Playing, EditedGainsReachTheRunningVoicesOfOneSlot)
{
    Instrument* a = instrument(0);
    Instrument* b = instrument(1);
    a->masterVolume = b->masterVolume = 1.0f;
    b->output = 64; // the first mono channel
    engine->activate();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(active(), 2);
    // One note starts a voice in both slots. The gains read from here on belong to fixed voices,
    // so the slot of the first one is asserted.
    Voice* va = engine->voicePool().voicesByActivity[0];
    Voice* vb = engine->voicePool().voicesByActivity[1];
    ASSERT_EQ(va->instrumentSlot, 0);
    EXPECT_EQ(vb->outputRight, -1);
    EXPECT_EQ(vb->gain, vb->panGain) << "a mono voice has equal gains";
    const float before = vb->gain;

    a->masterVolume = 0.5f;
    a->masterPan = 1.0f;
    // The second slot is edited too but not refreshed, so a refresh that reached beyond slot 0
    // would show in its voice.
    b->masterVolume = 0.25f;
    engine->refreshVoiceGains(0, -1, -1);
    EXPECT_FLOAT_EQ(va->gain, 0.5f) << "nothing changes inside the block";
    block();
    EXPECT_FLOAT_EQ(va->gain, 0.0f) << "pan 1.0 mutes the left side";
    // `panGain` is the right side's gain: group volume 0.5 times master 0.5, with full pan leaving
    // this side whole, gives 0.25.
    EXPECT_FLOAT_EQ(va->panGain, 0.25f);
    EXPECT_EQ(vb->gain, before) << "the other slot is not touched";
}

TEST_F(Playing, EachInstrumentsMonitorEndsTheBlockWithItsLastVoicesReferences)
{
    // Two zones over every key in slot 0 (one voice each per note), one in
    // slot 1; each slot's voices share its monitor.
    Instrument* a = instrument(0, 2);
    Instrument* b = instrument(1);
    a->masterTune = 2.0f;
    a->masterPan = 0.25f;
    a->masterVolume = 0.5f;
    a->zone(0)->zoneTune = 3.0f;
    a->zone(1)->zoneTune = 5.0f;
    b->masterTune = 1.5f;
    b->masterPan = 1.0f;
    b->masterVolume = 0.0f;
    engine->activate();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    engine->handleMidi(0x90, 64, 100, 0, 0);
    // The first slot has 2 voices for each of the 2 notes and the second has 1, so 4 + 2 = 6.
    ASSERT_EQ(active(), 6);
    block();

    const float tuneFactor = gProgramSettings.tuneFactor.load();
    // A tune factor that is not positive counts as 1, so the expected tune cannot become 0 and be
    // divided by.
    const float factor = tuneFactor > 0.0f ? tuneFactor : 1.0f;
    for (std::int32_t slot = 0; slot < 2; ++slot) {
        const Instrument* ins = engine->multi().instrument(slot);
        const Voice* last = nullptr;
        // The voices write to their slot's shared monitor one after the other, so the values left
        // after the block are those of the last voice in activity order.
        for (std::int32_t i = 0; i < active(); ++i)
            if (const Voice* v = engine->voicePool().voicesByActivity[i]; v->instrumentSlot == slot)
                last = v;
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->monitor, &ins->voiceOutput);
        // Slot 0's zones are tuned to 3 and 5, which makes it visible whose values remain: with a
        // factor of 1, zone 1 gives 2 * 1 * 5 = 10 and a reference of 0.1, zone 0 gives 6 and
        // 0.167.
        const float tune = ins->masterTune * factor * ins->zone(last->zoneIndex)->zoneTune;
        EXPECT_FLOAT_EQ(ins->voiceOutput.references[0], 1.0f / tune) << slot;
        EXPECT_FLOAT_EQ(ins->voiceOutput.references[1], 1.0f - ins->masterPan) << slot;
        EXPECT_FLOAT_EQ(ins->voiceOutput.references[2], slot == 0 ? 2.0f : 0.0f)
            << slot << ": the inverse master volume, 0 for a silent instrument";
    }
}

TEST_F(Playing, ARefusedStartUndoesItsMonitorEntry)
{
    Instrument* ins = instrument();
    // A group volume of 0 makes the engine refuse the start. By then the voice may have been
    // entered in the monitor, and a leftover entry would point at a voice that is not playing.
    ins->group(0)->volume = 0.0f;
    engine->activate();
    EXPECT_EQ(engine->noteOn(1, 60, 100, 0, 0, -1, -1, 0), -1);
    EXPECT_EQ(ins->voiceOutput.voiceCount, 0);
    EXPECT_EQ(ins->voiceOutput.monitoredVoice, nullptr);
}

TEST_F(Playing, ADroppedPreviewGivesItsSampleBack)
{
    instrument();
    engine->activate();
    // Takes all 256 voices, so the preview requested next finds none free.
    for (int n = 0; n < 256; ++n)
        engine->noteOn(1, static_cast<std::uint8_t>(n % 128), 100, 0, 0, -1, -1, 0);
    SampleData* held = &sample;
    // The request is accepted although the pool is full, because it is only posted here. The lack
    // of a voice comes to light when the audio side tries to start it.
    ASSERT_TRUE(engine->requestAudition(1, held, nullptr, -1, 0, 0, true));
    engine->startAuditionVoices();
    EXPECT_EQ(EngineProbe::auditionRequests(*engine)[1].pending.load(), 0) << "dropped";
    EXPECT_EQ(EngineProbe::auditionReleases(*engine)[0].load(), held)
        << "its reference waits for the main thread";
}

TEST_F(Playing, LocalQueueTakesTwoProducers)
{
    instrument();
    engine->activate();
    // The threads write separate controllers with different values. A lost event leaves a 0, and
    // one mixed from both producers puts a 1 or a 2 in the wrong half.
    std::thread a([&] {
        for (int i = 0; i < 16; ++i)
            engine->playMidiEvent(0xB0, static_cast<std::uint8_t>(i), 1, 0);
    });
    std::thread b([&] {
        for (int i = 16; i < 32; ++i)
            engine->playMidiEvent(0xB0, static_cast<std::uint8_t>(i), 2, 0);
    });
    a.join();
    b.join();
    // Sent after both threads are done and before the flush, so the 32 places are certainly taken.
    engine->playMidiEvent(0xB0, 40, 3, 0); // a 33rd event is lost
    engine->flushLocalMidiEvents();
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(EngineProbe::controllerValues(*engine)[0][i], i < 16 ? 1 : 2) << i;
    EXPECT_EQ(EngineProbe::controllerValues(*engine)[0][40], 0);
}

TEST_F(Playing, NetworkMidiIsEchoedAndQueued)
{
    // The ports are listed out of numerical order, so the check can tell list order from port
    // order.
    EngineProbe::midiOutputPortCount(*engine) = 3;
    EngineProbe::midiOutputPorts(*engine)[0] = 2;
    EngineProbe::midiOutputPorts(*engine)[1] = 0;
    EngineProbe::midiOutputPorts(*engine)[2] = 5;
    engine->playNetworkMidi(0x90, 60, 127);
    ASSERT_EQ(EngineProbe::localMidiEvents(*engine)[0].used.load(), LocalMidiEvent::kReady);
    EXPECT_EQ(EngineProbe::localMidiEvents(*engine)[0].status, 0x90);
    EXPECT_EQ(EngineProbe::localMidiEvents(*engine)[0].data1, 60);
    EXPECT_EQ(EngineProbe::localMidiEvents(*engine)[0].data2, 127);
    ASSERT_EQ(bridge.sent.size(), 3u) << "echoed once per enabled port, in list order";
    EXPECT_EQ(bridge.sent[0][3], 2);
    EXPECT_EQ(bridge.sent[1][3], 0);
    EXPECT_EQ(bridge.sent[2][3], 5);

    gProgramSettings.localOff = 1;
    // Empties the queue first. The first place is then free unless the next message is queued,
    // which is what the check looks at.
    engine->flushLocalMidiEvents();
    engine->playNetworkMidi(0x90, 61, 127);
    EXPECT_EQ(EngineProbe::localMidiEvents(*engine)[0].used.load(), LocalMidiEvent::kFree)
        << "local off: outputs only";
    EXPECT_EQ(bridge.sent.size(), 6u);
    gProgramSettings.localOff = 0;
}

TEST_F(Playing, TenSecondsAt120BpmGive480Clocks)
{
    // Ten seconds at 120 beats a minute are 20 beats of 24 clocks, so 480. 441000 frames make 861
    // blocks of 512 with 168 frames over, and the last call adds those to reach exactly ten
    // seconds.
    engine->setSampleRate(44100);
    engine->setSongTempo(120.0f);
    const std::uint64_t before = engine->midiClocksCounted();
    const std::int32_t blocks = 10 * 44100 / 512;
    for (std::int32_t b = 0; b < blocks; ++b)
        engine->processNetworkSync(512, nullptr);
    engine->processNetworkSync(10 * 44100 - blocks * 512, nullptr);
    EXPECT_NEAR(static_cast<double>(engine->midiClocksCounted() - before), 480.0, 1.0);
}

// ---------------------------------------------------------------------------
// With a real audio thread: a test driver runs 64-frame blocks every 1.33 ms.

struct TestDriver {
    SamplerEngine& engine;
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> allocations{0};
    // Counts finished calls, including those in which a suspended engine runs no block. Tests wait
    // for two more: the first may have begun before they looked, the second surely began after.
    std::atomic<std::int64_t> blocks{0};
    std::thread thread;

    explicit TestDriver(SamplerEngine& e)
        : engine(e)
    {
        thread = std::thread([this] {
            // Allocated before the loop, outside the counted stretch, so the driver's own buffers
            // are not charged to the engine.
            std::vector<float> l(kFrames), r(kFrames);
            float* outs[2] = {l.data(), r.data()};
            auto next = std::chrono::steady_clock::now();
            while (!stop.load(std::memory_order_acquire)) {
                if (!paused.load(std::memory_order_acquire)) {
                    testsupport::startCountingAllocations();
                    engine.runBlock(outs, 2, kFrames, nullptr, 0, nullptr);
                    allocations.fetch_add(testsupport::stopCountingAllocations());
                    blocks.fetch_add(1);
                }
                // The deadline moves on from the previous deadline and not from the current time,
                // so the time a block takes does not add up to drift. After a late block the sleep
                // returns at once until the pace is regained.
                next += std::chrono::microseconds(1333);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~TestDriver()
    {
        // The thread uses the engine and the members of this object, so it must have ended before
        // either goes away.
        stop.store(true);
        thread.join();
    }
};

TEST_F(Playing, SuspendWithAudioRunningEndsEveryVoice)
{
    instrument();
    engine->activate();
    TestDriver driver(*engine);
    // Twenty events fit into the 32 places of the local queue, so none is lost even if no block
    // runs in the meantime.
    for (int n = 0; n < 20; ++n)
        engine->playMidiEvent(0x90, static_cast<std::uint8_t>(40 + n), 100, 0);
    while (active() < 20)
        std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->suspendProcessing());
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(active(), 0);
    RecordProperty("suspend_ms", std::to_string(ms));
    std::printf("suspend with 20 voices and audio running: %.2f ms\n", ms);
    // Notes while suspended start nothing.
    engine->playMidiEvent(0x90, 60, 100, 0);
    const std::int64_t b = driver.blocks.load();
    while (driver.blocks.load() < b + 3)
        std::this_thread::yield();
    EXPECT_EQ(active(), 0);
    engine->resumeProcessing();
    EXPECT_EQ(driver.allocations.load(), 0u) << "the audio thread allocated";
}

TEST_F(Playing, SuspendWithTheDeviceStoppedRendersTheFadesItself)
{
    double now = 0.0;
    EngineServices services;
    // The clock moves on 10 ms whenever it is read, so the engine's time limits pass without real
    // waiting. With no device calling blocks, the suspend has to get the fades rendered itself.
    services.clock = [&now] { return now += 10.0; }; // 10 ms per look
    engine = makeEngine(std::move(services));
    instrument();
    engine->activate();
    for (int n = 0; n < 5; ++n)
        engine->noteOn(1, static_cast<std::uint8_t>(60 + n), 100, 0, 0, -1, -1, 0);
    ASSERT_EQ(active(), 5);
    ASSERT_TRUE(engine->suspendProcessing());
    EXPECT_EQ(active(), 0);
    EXPECT_LE(now, 400.0) << "about 250 ms of the engine's clock";
    engine->resumeProcessing();
}

TEST_F(Playing, SuspendCyclesWithConcurrentNotesLeaveNoVoice)
{
    instrument();
    engine->activate();
    // The note thread starts first: the allocation counter counts every
    // thread, and the audio thread's blocks must see only their own.
    std::atomic<bool> stopNotes{false};
    std::thread notes([&] {
        for (int n = 0; !stopNotes.load(); ++n) {
            engine->playMidiEvent(0x90, static_cast<std::uint8_t>(n % 128), 100, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    TestDriver driver(*engine);
    int withVoices = 0;
    for (int cycle = 0; cycle < 10000; ++cycle) {
        // Every tenth cycle lets a block run unsuspended, so notes sound.
        if (cycle % 10 == 0) {
            // Waiting for two finished calls makes sure that a whole block ran after the previous
            // bracket ended and could start the queued notes.
            const std::int64_t b = driver.blocks.load();
            while (driver.blocks.load() < b + 2)
                std::this_thread::yield();
        }
        withVoices += active() > 0 ? 1 : 0;
        // The scope suspends here and resumes at the end of the loop body, also when an assertion
        // leaves the test early.
        ProcessingSuspension s(*engine);
        ASSERT_TRUE(s.ok());
        {
            ProcessingSuspension inner(*engine); // nests
            EXPECT_TRUE(inner.ok());
        }
        EXPECT_EQ(engine->multi().instrument(0)->suspended.load(), 1) << "an inner scope does not resume";
        ASSERT_EQ(active(), 0) << "cycle " << cycle;
    }
    stopNotes.store(true);
    notes.join();
    // Guards the test against proving nothing: 1000 of the cycles let notes start, and at least
    // 101 suspends must have met live voices.
    EXPECT_GT(withVoices, 100) << "suspends that had voices to end";
    EXPECT_EQ(engine->multi().instrument(0)->suspended.load(), 0);
    EXPECT_EQ(driver.allocations.load(), 0u);
}

// The bracket holds the block epoch from the suspend to the resume: no block
// runs inside it, whatever note-ons arrive; a drag's token dropped without
// its last call (the form closed) ends its bracket like any scope.
TEST_F(Playing, TheBracketHoldsOffEveryBlockAndADroppedDragResumes)
{
    instrument();
    instrument(1);
    engine->activate();
    std::atomic<bool> stopNotes{false};
    std::thread notes([&] {
        for (int n = 0; !stopNotes.load(); ++n) {
            engine->playMidiEvent(0x90, static_cast<std::uint8_t>(n % 128), 100, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    TestDriver driver(*engine);
    std::optional<SuspensionToken> drag;
    int withVoices = 0;
    for (int cycle = 0; cycle < 10000; ++cycle) {
        if (cycle == 4000)
            drag.emplace(*engine); // a drag starts: its bracket spans many cycles
        if (cycle == 6000)
            drag.reset(); // and its holder goes away mid-way
        // While the drag's token is held its bracket stays closed and no note could start, so the
        // wait is left out.
        if (cycle % 10 == 0 && !drag) {
            const std::int64_t b = driver.blocks.load();
            while (driver.blocks.load() < b + 2)
                std::this_thread::yield();
        }
        withVoices += active() > 0 ? 1 : 0;
        ProcessingSuspension s(*engine);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(active(), 0) << "cycle " << cycle;
        // Done in 20 of the 10000 cycles, because each check waits for real blocks to pass.
        if (cycle % 500 == 0) {
            // Blocks keep being called meanwhile, and none of them runs.
            const std::uint32_t epoch = engine->blockEpoch();
            const std::int64_t b = driver.blocks.load();
            while (driver.blocks.load() < b + 2)
                std::this_thread::yield();
            EXPECT_EQ(engine->blockEpoch(), epoch) << "a block ran inside the bracket";
            EXPECT_EQ(active(), 0);
        }
    }
    stopNotes.store(true);
    notes.join();
    EXPECT_GT(withVoices, 100) << "suspends that had voices to end";
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
    for (std::int32_t s = 0; s < 2; ++s)
        EXPECT_EQ(engine->multi().instrument(s)->suspended.load(), 0) << "slot " << s << " left muted";
    // Blocks run again after the last bracket.
    const std::uint32_t epoch = engine->blockEpoch();
    const std::int64_t b = driver.blocks.load();
    while (driver.blocks.load() < b + 2)
        std::this_thread::yield();
    EXPECT_NE(engine->blockEpoch(), epoch);
    EXPECT_EQ(driver.allocations.load(), 0u);
}

// Where the epoch cannot be held the suspend answers false and touches
// nothing the blocks own: inside a block on the audio thread at once, and
// from the main thread when a block hangs.
TEST_F(Playing, ASuspendThatCannotHoldTheEpochAnswersFalseAndChangesNothing)
{
    double now = 0.0;
    EngineServices services;
    services.clock = [&now] { return now += 10.0; };
    engine = makeEngine(std::move(services));
    Instrument* ins = instrument();
    engine->activate();
    // A marker for the suspend's clean-up: a suspend that succeeds clears the count, as the end of
    // the test shows, so it must still be 1 after one that was refused.
    EngineProbe::sliceSequenceCount(*engine) = 1;

    ASSERT_TRUE(engine->beginBlock());
    // The clock moves on at every reading, so an unchanged value proves that the suspend did not
    // even look at the time before refusing.
    const double before = now;
    EXPECT_FALSE(engine->suspendProcessing()) << "inside a block on its own thread";
    EXPECT_EQ(now, before) << "refused at once, without waiting";
    EXPECT_EQ(ins->suspended.load(), 0);

    // The block stays open (it hangs); another thread asks.
    bool ok = true;
    // The request has to come from another thread, since the one that opened the block is refused
    // at once. This one waits until the stepping clock has used up its time limit.
    std::thread editor([&] {
        ok = engine->suspendProcessing();
        // A suspend that timed out still has to be followed by its resume, which takes back the
        // marks set on the instruments.
        engine->resumeProcessing();
    });
    editor.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(EngineProbe::sliceSequenceCount(*engine), 1) << "the block's slice sequences were cleared";
    EXPECT_EQ(ins->suspended.load(), 0) << "the resume clears the marks";
    engine->endOfBlock();
    EXPECT_TRUE(engine->suspendProcessing()) << "once the block ended";
    EXPECT_EQ(EngineProbe::sliceSequenceCount(*engine), 0);
    engine->resumeProcessing();
}

// Edits that need the audio side held off leave everything as it was when the
// epoch cannot be held (here a block hangs while the main thread edits).
TEST_F(Playing, EditsThatCannotHoldTheEpochLeaveEverythingAsItWas)
{
    double now = 0.0;
    EngineServices services;
    services.clock = [&now] { return now += 50.0; };
    engine = makeEngine(std::move(services));
    Instrument* ins = instrument();
    engine->activate();
    // SetUp does not reset this setting, so the test saves it and puts it back for those that
    // follow.
    const std::uint8_t stdCCs = gProgramSettings.useStdCCs;
    gProgramSettings.useStdCCs = 1;
    const std::int32_t objects = ins->automation.count();

    ASSERT_TRUE(engine->beginBlock()); // the audio side stops inside this block
    // Starts at 0 so that the -1 checked below can only come from the refused reload.
    std::int32_t reloaded = 0;
    std::thread editor([&] {
        engine->setParameter(0, 168, ParameterWord::ofInt(12), -1, -1, 0); // transpose
        engine->assignStandardControllers(0);
        reloaded = engine->reloadSamples(0, 0, true);
    });
    editor.join();
    engine->endOfBlock();
    gProgramSettings.useStdCCs = stdCCs;

    EXPECT_EQ(ins->transpose, 0);
    EXPECT_EQ(ins->automation.count(), objects);
    EXPECT_EQ(reloaded, -1);
    EXPECT_EQ(ins->zone(0)->sample, &sample) << "the zone keeps its sample";
}

// Parameter changes that need the audio side held off change nothing when a
// block hangs: the case or the rebuild that would replace an object is left
// out, and the walk visits no further group.
TEST_F(Playing, SetterChangesThatNeedTheBracketWaitForIt)
{
    double now = 0.0;
    EngineServices services;
    services.clock = [&now] { return now += 50.0; };
    engine = makeEngine(std::move(services));
    Instrument* ins = instrument(0, 2);
    // Both groups are selected and given the same pitch LFO, so a walk over the selected groups
    // has two of them to change.
    for (std::int32_t i = 0; i < ins->groupCount(); ++i) {
        Group& g = *ins->group(i);
        g.selectedForEdit = 1;
        InternalModulatorSlot& m = g.intMods[0];
        m.kind = kModLfo;
        m.waveform = 0;
        m.routing.clear();
        m.routing.entries[0] = {kTargetPitch, -1, 0.5f};
        m.routing.count = 1;
        bool changed = false;
        g.updateModulator(0, changed);
    }
    engine->activate();
    // Copies the records of both groups byte by byte, so that a change to any field in them shows
    // up without naming it. The entries of the mapping tables are added as well, for edits that
    // rewrite a table.
    const auto records = [&] {
        std::vector<unsigned char> out;
        for (std::int32_t i = 0; i < ins->groupCount(); ++i) {
            const Group& g = *ins->group(i);
            const auto add = [&](const void* p, std::size_t n) {
                out.insert(out.end(), static_cast<const unsigned char*>(p),
                    static_cast<const unsigned char*>(p) + n);
            };
            add(g.intMods.begin(), sizeof(InternalModulatorSlot) * Group::kIntMods);
            add(g.extMods.begin(), sizeof(ExternalModulationSlot) * Group::kExtMods);
            for (const ExternalModulationSlot& m : g.extMods)
                add(m.mappingTable.data(), sizeof(float) * ExternalModulationSlot::kTableEntries);
            add(g.startCriteria, sizeof g.startCriteria);
            add(&g.playback.playbackMode, sizeof g.playback.playbackMode);
        }
        return out;
    };
    struct Change {
        const char* what;
        std::int32_t id;
        ParameterWord value;
        std::int32_t second;
    } changes[] = {
        {"playback mode", 189, ParameterWord::ofInt(kModeSliceMachine), 0},
        {"start criterion", 199, ParameterWord::ofInt(1), 0},
        {"route target", 245, ParameterWord::ofInt(kTargetVolume), 0},
        {"LFO waveform", 251, ParameterWord::ofInt(2), 0},
        {"external source", 267, ParameterWord::ofInt(kSourceMidiCC), 0},
        {"external table on", 274, ParameterWord::ofInt(1), 0},
    };
    const std::vector<unsigned char> before = records();
    ASSERT_TRUE(engine->beginBlock()); // the audio side stops inside this block
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // A fresh thread per change, because the main thread holds the open block and its own
        // request would be turned down without the wait that is tested here.
        std::thread editor([&] { engine->setParameter(0, c.id, c.value, 0, 1, c.second); });
        editor.join();
        EXPECT_EQ(records(), before);
        EXPECT_EQ(engine->suspendDepth(), 0);
    }
    engine->endOfBlock();

    // With the block ended the same change goes through.
    engine->setParameter(0, 251, ParameterWord::ofInt(2), 0, 1, 0);
    // The same change was refused while the block hung, so reaching both groups now shows that the
    // block was the obstacle and not the arguments.
    EXPECT_EQ(ins->group(0)->intMods[0].waveform, 2);
    EXPECT_EQ(ins->group(1)->intMods[0].waveform, 2);
}

// The edits beside the setter that rebuild objects or tables the blocks read
// (effect chain, automation walk) change nothing while a
// block hangs, and go through once it has ended.
TEST_F(Playing, EditsThatNeedTheBracketAreLeftOutWhileABlockHangs)
{
    double now = 0.0;
    EngineServices services;
    services.clock = [&now] { return now += 50.0; };
    engine = makeEngine(std::move(services));
    Instrument* ins = instrument(0, 2);
    for (std::int32_t i = 0; i < ins->groupCount(); ++i)
        ins->group(i)->selectedForEdit = 1;
    ins->inserts.filter.filter.type = 5; // an instrument filter of another class than the one built
    constexpr std::int32_t kCutoff = 2;
    constexpr std::int32_t kMidi = AutomationObject::kMidiController;
    engine->assignAutomationToSelectedGroups(0, 0, kCutoff, kMidi, 74, 0, 0.0f, 0.5f, false);
    // The third edit moves this assignment from controller 74 to 75, so it must exist beforehand;
    // its check reads the object without asking whether it is null.
    ASSERT_NE(engine->findAutomation(0, 1, 0, kMidi, kCutoff), nullptr);
    engine->activate();

    // An edit comes with a test of whether it took effect. Both refer to locals of this function,
    // which outlive the threads because each is joined within its round.
    struct Edit {
        const char* what;
        std::function<void()> run;
        std::function<bool()> changed;
    } edits[] = {
        {"a filter inserted into the groups", [&] { engine->insertGroupEffect(0, kFxFilter, 0, 7); },
            [&] { return ins->group(0)->inserts.filter.type == 7; }},
        {"the instrument's filter inserted", [&] { engine->insertInstrumentEffect(0, kFxFilter, 0); },
            [&] { return ins->inserts.filter.executionOrder != 0; }},
        {"an assignment for the selected groups",
            [&] { engine->assignAutomationToSelectedGroups(0, 0, kCutoff, kMidi, 75, 0, 0.0f, 0.5f, false); },
            [&] { return engine->findAutomation(0, 1, 0, kMidi, kCutoff)->controller != 74; }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(engine->beginBlock()); // the audio side stops inside this block
        std::thread editor(e.run);
        editor.join();
        EXPECT_FALSE(e.changed());
        EXPECT_EQ(engine->suspendDepth(), 0);
        engine->endOfBlock();

        // With the block ended the same edit goes through.
        e.run();
        // This also proves the check itself: if it could not turn true, its being false during the
        // hanging block would mean nothing.
        EXPECT_TRUE(e.changed());
    }
}

// The playing options the block reads are written by the main thread while
// blocks run (a data race under TSan while they were plain fields).
TEST_F(Playing, PlayingOptionsChangeWhileBlocksRun)
{
    instrument();
    engine->activate();
    // The bridge appends these on the audio thread. Without the reserve the growing list would
    // allocate there and fail the check at the end.
    bridge.sent.reserve(100000); // clock bytes the blocks may send
    TestDriver driver(*engine);
    for (int n = 0; n < 200; ++n) {
        gProgramSettings.localOff = static_cast<std::uint8_t>(n & 1);
        gProgramSettings.midiClockOut = static_cast<std::uint8_t>(n & 1);
        gProgramSettings.pedalMode = n % 5;
        gProgramSettings.cpuThrottleThreshold = 100 - n % 2;
        engine->playMidiEvent(0xB0, 64, static_cast<std::uint8_t>(n & 1 ? 127 : 0), 0);
        std::this_thread::yield();
    }
    // Two more finished calls, so that at least one whole block ran with the last values written.
    const std::int64_t b = driver.blocks.load();
    while (driver.blocks.load() < b + 2)
        std::this_thread::yield();
    // Put back because the settings outlive the test; SetUp does not reset the clock output.
    gProgramSettings.midiClockOut = 0;
    gProgramSettings.localOff = 0;
    gProgramSettings.pedalMode = 4;
    gProgramSettings.cpuThrottleThreshold = 0;
    EXPECT_EQ(driver.allocations.load(), 0u);
}

// The network's beat position becomes the engine's clock through one engine
// operation (24 ticks a beat; never below 0; a value that is not a number is
// ignored).
TEST_F(Playing, TheNetworkBeatSetsTheEnginesClock)
{
    struct Case {
        double beats;
        float position, ticks;
    };
    // At 24 ticks a beat, 2.5 beats give 60, and 1.01 beats give a position of 24.24 of which 24
    // whole ticks are counted. The order matters for the last row: the NaN is ignored, so it
    // expects the zeros left by the row before.
    const Case cases[] = {{2.5, 60.0f, 60.0f}, {1.01, 24.24f, 24.0f}, {-3.0, 0.0f, 0.0f}, {NAN, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        engine->followNetworkBeat(c.beats);
        EXPECT_FLOAT_EQ(EngineProbe::clockPosition(*engine), c.position) << c.beats;
        EXPECT_FLOAT_EQ(EngineProbe::clockTicks(*engine), c.ticks) << c.beats;
    }
}

TEST_F(Playing, TwoEnginesInOneProcessPlayApart)
{
    // Both engines share the bridge, the sample and the program settings and use the same slot
    // number, so what keeps their voices apart is their own state.
    auto second = makeEngine();
    instrument(0, 1, engine.get());
    instrument(0, 1, second.get());
    engine->activate();
    second->activate();
    engine->handleMidi(0x90, 60, 100, 0, 0);
    EXPECT_EQ(active(), 1);
    EXPECT_EQ(second->voicePool().activeVoiceCount.load(), 0);
    // Gives the second engine a voice, so that its suspend has something to end.
    second->handleMidi(0x90, 61, 100, 0, 0);
    ASSERT_TRUE(second->suspendProcessing());
    EXPECT_EQ(second->voicePool().activeVoiceCount.load(), 0);
    EXPECT_EQ(active(), 1) << "suspending one engine leaves the other playing";
    second->resumeProcessing();
    // TearDown takes care of the fixture's engine only, so the second one is deactivated here
    // before it is destroyed.
    second->deactivate();
}

} // namespace
} // namespace zorvik
