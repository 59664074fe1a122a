// Automation objects played through the engine: a controller value glides
// over several blocks into group and instrument records and their live
// objects, the block process runs the glide, and nothing on that path
// allocates.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "tests/Engine/Core/SilentBridge.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zorvik {
namespace {

// An engine at 48 kHz on a silent bridge, with an instrument in slot 0.
class ParameterAutomation : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine.setAudioIO(&bridge);
        engine.setSampleRate(48000);
        ins = engine.multi().createSlot(0, 48000.0f, 120.0f, nullptr, 0);
        ASSERT_NE(ins, nullptr);
    }

    testbridge::SilentBridge bridge;
    SamplerEngine engine;
    Instrument* ins = nullptr;
};

TEST_F(ParameterAutomation, MovingObjectsApplyInPlaceWithoutAllocating)
{
    ins->addGroup(-1, 48000.0f, 120.0f);
    ins->present.store(1);
    Group& g = *ins->group(1);

    // The objects' targets exist and their objects are built (main thread).
    g.inserts.filter.type = 3;
    g.inserts.loFi.executionOrder = 1;
    InternalModulatorSlot& lfo = g.intMods[2];
    lfo.kind = kModLfo;
    lfo.routing.clear();
    lfo.routing.entries[0] = {kTargetPitch, -1, 0.5f};
    ins->sendSettings.chorus.on = true;
    engine.setParameter(0, 2, ParameterWord::ofFloat(0.5f), 0, 1, 0);
    engine.setParameter(0, 47, ParameterWord::ofFloat(0.1f), 0, 1, 0);
    engine.setParameter(0, 154, ParameterWord::ofFloat(0.5f), 2, 1, 0);
    engine.setParameter(0, 72, ParameterWord::ofFloat(0.5f), 0, -1, 0);
    ASSERT_NE(g.filterObject(), nullptr);
    ASSERT_NE(g.modulatorAt(2), nullptr);

    AutomationHost* host = engine.automationHost();
    ASSERT_NE(host, nullptr);
    struct Target {
        AutomationTable* table;
        std::int32_t id, group, modulator, controller;
    } targets[] = {{&g.automation, 2, 1, 0, 20}, {&g.automation, 47, 1, 0, 21},
        {&g.automation, 154, 1, 2, 22}, {&g.automation, 116, 1, 0, 23}, {&ins->automation, 72, -1, 0, 24},
        {&ins->automation, 117, -1, 0, 25}};
    for (const Target& t : targets) {
        AutomationObject* o
            = t.table->assign(host, t.id, AutomationObject::kMidiController, 0, t.group, t.modulator);
        ASSERT_NE(o, nullptr) << t.id;
        o->controller = t.controller;
        o->setDelay(50.0f);
        t.table->updateTypeFlags();
    }
    engine.activate();

    const float cutoffBefore = g.inserts.filter.cutoff;
    const float pulseBefore = lfo.pulseWidth;
    const Modulator* lfoObject = g.modulatorAt(2);
    const VoiceFilter* filterObject = g.filterObject();
    std::vector<float> l(64), r(64);
    float* outs[2] = {l.data(), r.data()};
    testsupport::startCountingAllocations();
    for (int block = 0; block < 400; ++block) {
        if (block % 100 == 0) {
            const float value = block % 200 == 0 ? 0.9f : 0.1f;
            for (const Target& t : targets)
                t.table->receiveValue(t.controller, AutomationObject::kMidiController, value, t.group >= 0);
        }
        engine.runBlock(outs, 2, 64, nullptr, 0, nullptr);
    }
    const std::uint64_t allocations = testsupport::stopCountingAllocations();
    engine.deactivate();

    EXPECT_EQ(allocations, 0u);
    EXPECT_NE(g.inserts.filter.cutoff, cutoffBefore);
    EXPECT_NE(lfo.pulseWidth, pulseBefore);
    EXPECT_NE(ins->sendSettings.chorus.depth, 0.5f);
    EXPECT_EQ(g.modulatorAt(2), lfoObject) << "values never rebuild an object";
    EXPECT_EQ(g.filterObject(), filterObject);
    // The glide ended on the last value in every record.
    EXPECT_NEAR(engine.getParameter(0, 2, kReadControl, 0, 1, 0).word.asFloat(), 0.1f, 0.02f);
    EXPECT_NEAR(engine.getParameter(0, 117, kReadControl, 0, -1, 0).word.asFloat(), 0.1f, 0.02f);
}

// A copy of a group shares the group's modulation records until one of them
// writes. Automation writes them in place on the audio thread, so an
// assignment gives the automated group records of its own first, and a
// copy of an automated group leaves it its own: the glide then allocates
// nothing and moves that group's records alone.
TEST_F(ParameterAutomation, AnAssignedCopyMovesItsOwnRecords)
{
    ins->addGroup(-1, 48000.0f, 120.0f);
    ins->present.store(1);
    // Records that build no object: the copies share them.
    ins->group(1)->intMods[2].pulseWidth = 0.25f;
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(ins->addGroup(1, 48000.0f, 120.0f), nullptr);
    const Group& source = *ins->group(1);
    Group& automated = *ins->group(2);
    const Group& other = *ins->group(3);
    ASSERT_TRUE(std::as_const(automated).intMods.shared());

    engine.assignAutomation(0, 2, 154, AutomationObject::kMidiController, 30, 2, 50.0f, 0.25f, false);
    ASSERT_EQ(automated.automation.count(), 1);
    EXPECT_FALSE(std::as_const(automated).intMods.shared());
    EXPECT_FALSE(std::as_const(automated).extMods.shared());
    ASSERT_NE(ins->addGroup(2, 48000.0f, 120.0f), nullptr);
    EXPECT_FALSE(std::as_const(automated).intMods.shared()) << "a copy of an automated group";
    engine.activate();

    std::vector<float> l(64), r(64);
    float* outs[2] = {l.data(), r.data()};
    testsupport::startCountingAllocations();
    for (int block = 0; block < 200; ++block) {
        if (block % 100 == 0)
            automated.automation.receiveValue(
                30, AutomationObject::kMidiController, block == 0 ? 0.9f : 0.1f, true);
        engine.runBlock(outs, 2, 64, nullptr, 0, nullptr);
    }
    const std::uint64_t allocations = testsupport::stopCountingAllocations();
    engine.deactivate();

    EXPECT_EQ(allocations, 0u);
    EXPECT_NE(std::as_const(automated).intMods[2].pulseWidth, 0.25f);
    EXPECT_EQ(source.intMods[2].pulseWidth, 0.25f);
    EXPECT_EQ(other.intMods[2].pulseWidth, 0.25f);
}

TEST_F(ParameterAutomation, StandardControllersMoveVolumeAndPanFromMidi)
{
    ins->present.store(1);

    const std::uint8_t saved = gProgramSettings.useStdCCs;
    gProgramSettings.useStdCCs = 0;
    engine.assignStandardControllers(0);
    EXPECT_EQ(ins->automation.find(116, AutomationObject::kMidiController, -1), nullptr)
        << "only when the settings ask";
    gProgramSettings.useStdCCs = 1;
    engine.assignStandardControllers(0);
    gProgramSettings.useStdCCs = saved;
    const AutomationObject* volume = ins->automation.find(116, AutomationObject::kMidiController, -1);
    const AutomationObject* pan = ins->automation.find(117, AutomationObject::kMidiController, -1);
    ASSERT_TRUE(volume && pan);
    EXPECT_EQ(volume->controller, 7);
    EXPECT_EQ(pan->controller, 10);
    EXPECT_TRUE(volume->autoCreated);

    engine.activate();
    const float volumeBefore = ins->masterVolume;
    const float panBefore = ins->masterPan;
    std::vector<float> l(64), r(64);
    float* outs[2] = {l.data(), r.data()};
    const SamplerEngine::BlockMidiEvent moves[] = {{0xB0, 7, 0, 0}, {0xB0, 10, 127, 0}};
    engine.runBlock(outs, 2, 64, moves, 2, nullptr);
    for (int block = 0; block < 50; ++block)
        engine.runBlock(outs, 2, 64, nullptr, 0, nullptr);
    engine.deactivate();
    EXPECT_LT(ins->masterVolume, volumeBefore) << "controller 7 at 0 turns the volume down";
    EXPECT_GT(ins->masterPan, panBefore) << "controller 10 at 127 pans right";
}

} // namespace
} // namespace zorvik
