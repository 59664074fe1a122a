// What the panels ask of the engine besides sound edits: controller
// assignments of instruments and edited groups, the rack's level and clip
// display and the transport.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/GainRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace zorvik {
namespace {

struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    std::int32_t stereoOutputCount() const override { return 2; }
    std::int32_t monoOutputCount() const override { return 0; }
    void sendMidi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t) override
    {
        sent.push_back({status, data1, data2});
    }
    std::vector<std::array<std::uint8_t, 3>> sent;
};

// Network peer that records tempos and transport changes in call order. The tests set role
// directly: with 0 the engine treats itself as a follower and sends nothing here, with 3 it tells
// the peers about its transport.
struct Sync : NetworkSync {
    std::int32_t role = 0;
    std::vector<double> tempos;
    std::vector<bool> transports;
    bool init() override { return true; }
    bool isInitialised() const override { return true; }
    bool start() override { return true; }
    bool isOpen() const override { return false; }
    void shutdown() override { }
    void setTempo(double bpm) override { tempos.push_back(bpm); }
    std::int32_t syncRole() const override { return role; }
    void attach(SamplerEngine&) override { }
    void detach() override { }
    void processBlock(std::int32_t, double) override { }
    void sendTransport(bool running) override { transports.push_back(running); }
};

// Engine with an instrument in slot 0 that has three groups, 0 to 2: createSlot brings the first
// and SetUp adds two. Bridge and sample are declared before the engine because it keeps pointers
// to both and must go first.
class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        EngineServices services;
        // The engine owns the peer this factory makes. The raw pointer kept in sync is a view into
        // it for the tests and is dead once TearDown has reset the engine.
        services.createNetworkSync = [this] {
            auto s = std::make_unique<Sync>();
            sync = s.get();
            return s;
        };
        engine = std::make_unique<SamplerEngine>(services);
        engine->setAudioIO(&bridge);
        engine->setSampleRate(48000);
        engine->setRenderer(&testrender::gainRender);
        ins = engine->multi().createSlot(0, 48000.0f, 0.0f, &engine->voicePool(), 0);
        ins->addGroup(0, 48000.0f, 0.0f);
        ins->addGroup(0, 48000.0f, 0.0f);
        ins->present.store(1);
    }
    /// One zone over every key and velocity playing a loud constant (a
    /// second at 32000), then the engine activated: the meters' sound.
    void activateWithLoudZone()
    {
        Zone* z = ins->addZone(0);
        sample.allocate(1, 16, 48000.0f, 48000);
        // 32000 of 32768 is about 0.98 of full scale: loud, but below the clip limit, so a clip
        // appears only after a test raises the group's volume.
        std::fill_n(sample.channels16[0].frames(), 48000, std::int16_t{32000});
        z->sample = &sample;
        z->lowKey = 0;
        z->highKey = 127;
        z->lowVelocity = 1;
        z->highVelocity = 127;
        ins->masterVolume = 1.0f;
        // The zone's sample and ranges were written straight into its fields, so the change is
        // announced here, before the engine starts.
        ins->markAllZonesChanged();
        engine->activate();
    }
    void TearDown() override
    {
        // This setting is global to the program. Clearing it here rather than at the end of the
        // transport test also covers a test that stops early at a failed ASSERT.
        gProgramSettings.midiClockOut = 0;
        engine.reset();
    }

    Bridge bridge;
    SampleData sample; // outlives the engine whose zone plays it
    Sync* sync = nullptr;
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;
};

constexpr std::int32_t kVolume = 116; // the instrument's volume
constexpr std::int32_t kCutoff = 2; // a group's filter cutoff
constexpr std::int32_t kMidi = AutomationObject::kMidiController;
constexpr std::int32_t kHost = AutomationObject::kHostAutomation;

// Takes one target, the instrument's volume, through a new assignment, a change of type, an update
// and a removal. The count of 1 after the type change shows that a target keeps a single object,
// and a controller of -1 is the request to remove.
TEST_F(Panel, AnAssignmentChangesTypeControllerAndGoes)
{
    // The arguments are slot, group, parameter id, type, controller, modulator, delay in ms, value
    // and soft takeover; group -1 means the instrument. findAutomation orders its own differently:
    // slot, group, modulator, type, id.
    EXPECT_EQ(engine->assignAutomation(0, -1, kVolume, kHost, 3, -1, 0.0f, 0.5f, false), 0);
    ASSERT_NE(engine->findAutomation(0, -1, -1, kHost, kVolume), nullptr);

    // Controller 7 for the same target replaces the host assignment.
    engine->assignAutomation(0, -1, kVolume, kMidi, 7, -1, 25.0f, 0.75f, true);
    EXPECT_EQ(engine->findAutomation(0, -1, -1, kHost, kVolume), nullptr);
    AutomationObject* o = engine->findAutomation(0, -1, -1, kMidi, kVolume);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->controller, 7);
    EXPECT_TRUE(o->softTakeOver);
    EXPECT_FLOAT_EQ(o->delayMs, 25.0f);
    EXPECT_FLOAT_EQ(o->parameterValue.load(), 0.75f);
    EXPECT_EQ(ins->automation.count(), 1);
    EXPECT_TRUE(ins->automation.hasMidiObjects());

    // The same type again updates the one object in place.
    engine->assignAutomation(0, -1, kVolume, kMidi, 11, -1, 0.0f, 0.25f, false);
    // The address is compared, not just the contents: a pointer to the object stays good when its
    // controller moves from 7 to 11.
    EXPECT_EQ(engine->findAutomation(0, -1, -1, kMidi, kVolume), o);
    EXPECT_EQ(o->controller, 11);
    EXPECT_FALSE(o->softTakeOver);

    // Removing what is not there changes nothing; removing it empties the table.
    engine->assignAutomation(0, -1, kVolume, kHost, -1, -1, 0.0f, 0.0f, false);
    engine->assignAutomation(0, -1, kCutoff + 1, kMidi, -1, -1, 0.0f, 0.0f, false);
    EXPECT_EQ(ins->automation.count(), 1);
    engine->assignAutomation(0, -1, kVolume, kMidi, -1, -1, 0.0f, 0.0f, false);
    EXPECT_EQ(ins->automation.count(), 0);
    EXPECT_EQ(engine->findAutomation(0, -1, -1, kMidi, kVolume), nullptr);
    EXPECT_FALSE(engine->processingSuspended());

    // Slots and groups that name nothing answer nothing.
    EXPECT_EQ(engine->assignAutomation(5, -1, kVolume, kMidi, 7, -1, 0.0f, 0.5f, false), 0);
    // Group 9 lies past the three groups. The successful first assignment returned 0 as well, so
    // the return value says nothing about success and the lookups below have to.
    EXPECT_EQ(engine->assignAutomation(0, 9, kCutoff, kMidi, 7, 0, 0.0f, 0.5f, false), 0);
    EXPECT_EQ(engine->findAutomation(5, -1, -1, kMidi, kVolume), nullptr);
    EXPECT_EQ(engine->findAutomation(0, 9, 0, kMidi, kCutoff), nullptr);
}

// A group index of 0 or more only asks for group level here; the selectedForEdit flags choose the
// groups that are changed.
TEST_F(Panel, SelectedGroupsGetTheAssignmentTogether)
{
    ins->group(0)->selectedForEdit = 1;
    ins->group(1)->selectedForEdit = 0;
    ins->group(2)->selectedForEdit = 1;
    engine->assignAutomationToSelectedGroups(0, 1, kCutoff, kMidi, 74, 0, 0.0f, 0.5f, false);
    EXPECT_NE(engine->findAutomation(0, 0, 0, kMidi, kCutoff), nullptr);
    EXPECT_EQ(engine->findAutomation(0, 1, 0, kMidi, kCutoff), nullptr) << "not selected, though named";
    EXPECT_NE(engine->findAutomation(0, 2, 0, kMidi, kCutoff), nullptr);
    // The object carries the index of the group that holds it, 2, and not the index 1 the call was
    // given.
    EXPECT_EQ(engine->findAutomation(0, 2, 0, kMidi, kCutoff)->groupIndex, 2);
    EXPECT_EQ(ins->automation.count(), 0);

    engine->assignAutomationToSelectedGroups(0, -1, kVolume, kMidi, 7, -1, 0.0f, 0.5f, false);
    EXPECT_NE(engine->findAutomation(0, -1, -1, kMidi, kVolume), nullptr) << "group < 0: the instrument";

    // Removal follows the selection too: group 0 is named, yet the table of group 2 is emptied
    // with it.
    engine->assignAutomationToSelectedGroups(0, 0, kCutoff, kMidi, -1, 0, 0.0f, 0.0f, false);
    EXPECT_EQ(ins->group(0)->automation.count(), 0);
    EXPECT_EQ(ins->group(2)->automation.count(), 0);
    EXPECT_FALSE(engine->processingSuspended());
}

// Follows the meter of slot 0 through silence, a note and an overload. Levels come from the last
// block, while a clip is held until somebody reads it.
TEST_F(Panel, MetersShowTheLastBlockAndReportAClipOnce)
{
    activateWithLoudZone();

    std::vector<float> left(256), right(256);
    float* outs[2] = {left.data(), right.data()};
    const auto block = [&] { engine->runBlock(outs, 2, 256, nullptr, 0); };
    // Values no silent meter would report, so a read that left the arrays untouched would fail the
    // checks.
    float levels[2] = {-1.0f, -1.0f};
    bool clipped[2] = {true, true};
    block();
    engine->readSlotMeters(0, levels, clipped);
    EXPECT_EQ(levels[0], 0.0f);
    EXPECT_FALSE(clipped[0]);

    engine->handleMidi(0x90, 60, 127, 0, 0);
    block();
    engine->readSlotMeters(0, levels, clipped);
    // The sample is constant, so one value late in the block can stand for the block's peak.
    EXPECT_NEAR(levels[0], std::fabs(left[200]), 1e-6f) << "the peak of the last block";
    EXPECT_GT(levels[0], 0.0f);
    EXPECT_FALSE(clipped[0]);

    // The volume is written directly into the record, so refreshVoiceGains has to carry it to the
    // voice that is already sounding.
    ins->group(0)->volume = 8.0f;
    engine->refreshVoiceGains(0, -1, -1);
    block();
    block();
    engine->readSlotMeters(0, levels, clipped);
    EXPECT_GT(levels[0], 1.0f);
    EXPECT_TRUE(clipped[0]);
    EXPECT_TRUE(clipped[1]);
    // No block runs between the two reads, so the change from true to false comes from reading
    // alone. Whoever reads first takes the clip away from a later reader.
    engine->readSlotMeters(0, levels, clipped);
    EXPECT_FALSE(clipped[0]) << "reported once, then cleared";
    EXPECT_FALSE(clipped[1]);
    EXPECT_EQ(EngineProbe::levelMeters(*engine)[0].clipHold.load(), 0);
    // Two meters serve a slot and there are 32, so the last slot is 15 and 16 names nothing.
    EXPECT_EQ(engine->readSlotMeters(16, levels, clipped), 0);
    engine->deactivate();
}

// A meter whose ring holds only silence is left alone while it meters
// nothing: it still reads silent, shows the first block of a new sound, and
// a clip's count runs to its end before the meter rests again.
TEST_F(Panel, MetersAtRestStaySilentAndWakeWithSound)
{
    activateWithLoudZone();

    std::vector<float> left(256), right(256);
    float* outs[2] = {left.data(), right.data()};
    const auto block = [&] { engine->runBlock(outs, 2, 256, nullptr, 0); };
    auto& meters = EngineProbe::levelMeters(*engine);
    float levels[2] = {-1.0f, -1.0f};
    bool clipped[2] = {true, true};
    // One full ring of silent blocks overwrites all older levels, which is the condition for a
    // meter to rest.
    for (std::int32_t b = 0; b < LevelMeter::kRing; ++b)
        block();
    std::uint32_t rings[32];
    for (std::int32_t i = 0; i < 32; ++i)
        rings[i] = meters[i].ring.load();
    block();
    block();
    for (std::int32_t i = 0; i < 32; ++i)
        EXPECT_EQ(meters[i].ring.load(), rings[i]) << "meter " << i << " at rest";
    engine->readSlotMeters(0, levels, clipped);
    EXPECT_EQ(levels[0], 0.0f);
    EXPECT_EQ(levels[1], 0.0f);
    EXPECT_FALSE(clipped[0]);

    engine->handleMidi(0x90, 60, 127, 0, 0);
    block();
    engine->readSlotMeters(0, levels, clipped);
    EXPECT_NEAR(levels[0], std::fabs(left[200]), 1e-6f) << "the first block of the sound";
    EXPECT_GT(levels[0], 0.0f);
    // The ring position moves again, which shows the meter has left its rest.
    EXPECT_GT(meters[0].ring.load(), rings[0]);

    ins->group(0)->volume = 8.0f;
    engine->refreshVoiceGains(0, -1, -1);
    block();
    engine->releaseAllVoices();
    std::int32_t silentBlocks = 0;
    // Counts silent blocks in a row and starts again from 0 while a voice is active or the output
    // is not zero. Two rings' worth leave time for the levels to fall out after the voice ends;
    // 400 blocks bound the wait if it never does.
    for (std::int32_t b = 0; b < 400 && silentBlocks < 2 * LevelMeter::kRing; ++b) {
        block();
        silentBlocks
            = engine->voicePool().activeVoiceCount.load() == 0 && left[0] == 0.0f ? silentBlocks + 1 : 0;
    }
    ASSERT_EQ(silentBlocks, 2 * LevelMeter::kRing) << "the voice ends";
    EXPECT_EQ(meters[0].clipHold.load(), LevelMeter::kClipHoldMax) << "the clip's count ran to its end";
    engine->readSlotMeters(0, levels, clipped);
    // The clip has not been read since it happened, so it is still reported although the level is
    // back at 0.
    EXPECT_TRUE(clipped[0]);
    EXPECT_EQ(levels[0], 0.0f);
    EXPECT_EQ(levels[1], 0.0f);
    const std::uint32_t ring = meters[0].ring.load();
    block();
    EXPECT_EQ(meters[0].ring.load(), ring) << "at rest again";
    engine->deactivate();
}

TEST_F(Panel, TransportResetsTheClockAndTellsOutputsAndLeadingPeers)
{
    // One output port and the clock setting together give the transport message somewhere to go.
    EngineProbe::midiOutputPortCount(*engine) = 1;
    EngineProbe::midiOutputPorts(*engine)[0] = 0;
    gProgramSettings.midiClockOut = 1;
    engine->setSongTempo(128.0f);
    // Clock, position and a queued retrigger all start away from 0, so that the reset can be seen
    // in each.
    EngineProbe::clockTicks(*engine) = 30.0f;
    EngineProbe::clockPosition(*engine) = 30.5f;
    EngineProbe::retriggerCount(*engine) = 1;
    EngineProbe::retriggerQueue(*engine)[0].dueTick = 40.0f;

    engine->setTransportState(false);
    ASSERT_EQ(bridge.sent.size(), 1u);
    // 0xFC is the MIDI stop message and 0xFA, expected further down, is start; neither has data
    // bytes, so those stay 0.
    EXPECT_EQ(bridge.sent[0], (std::array<std::uint8_t, 3>{0xFC, 0, 0}));
    EXPECT_EQ(engine->clockRunning(), 0);
    EXPECT_TRUE(sync->transports.empty()) << "a follower tells no one";
    EXPECT_EQ(EngineProbe::clockTicks(*engine), 30.0f)
        << "the audio thread's clock is reset by its next step";
    std::vector<float> left(64), right(64);
    float* outs[2] = {left.data(), right.data()};
    engine->runBlock(outs, 2, 64, nullptr, 0);
    EXPECT_EQ(EngineProbe::retriggerQueue(*engine)[0].dueTick, 0.0f);
    // 64 frames at 48 kHz last 1.33 ms, a small part of the 469 ms beat at 128 BPM, so a clock
    // counted from 0 is still below one tick.
    EXPECT_LT(EngineProbe::clockTicks(*engine), 1.0f) << "counted again from 0 in that block";
    EXPECT_LT(EngineProbe::clockPosition(*engine), 1.0f);
    // Whole ticks and the fraction are kept apart. A block this short adds less than a tick, so
    // only their sum shows the clock moving.
    const float after = EngineProbe::clockTicks(*engine) + EngineProbe::clockFraction(*engine);
    engine->runBlock(outs, 2, 64, nullptr, 0);
    EXPECT_GT(EngineProbe::clockTicks(*engine) + EngineProbe::clockFraction(*engine), after)
        << "one reset, not one per block";

    sync->role = 3;
    engine->setTransportState(true);
    ASSERT_EQ(bridge.sent.size(), 2u);
    EXPECT_EQ(bridge.sent[1][0], 0xFA);
    // Starting as the leader sends the song tempo along with the transport, once.
    EXPECT_EQ(sync->tempos, std::vector<double>{128.0});
    EXPECT_EQ(sync->transports, std::vector<bool>{true});

    gProgramSettings.midiClockOut = 0;
    engine->setTransportState(false);
    EXPECT_EQ(bridge.sent.size(), 2u) << "no clock output: no message";
    // The network message does not depend on the MIDI clock setting: the stop still reaches the
    // peers.
    EXPECT_EQ(sync->transports, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace zorvik
