// What a voice start hands on: the monitored voice's envelope stages to the
// instrument's modulation display, and, for a retriggering playback-mode
// engine, the position of another voice of the instrument whose key is
// still down.
#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Core/ModulationSlots.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

class VoiceStartHandOver : public PlayedInstrument {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }

    /// Slot 0 with groups 0 (keys 0..63) and 1 (keys 64..127), each playing
    /// the same sine in `mode`, with a volume envelope in internal slot 2
    /// whose release outlasts the tests.
    void twoGroups(std::int32_t mode)
    {
        ASSERT_EQ(engine->newInstrument(0), 0);
        ASSERT_EQ(engine->addGroup(0, 0), 1);
        for (std::int32_t gi = 0; gi < 2; ++gi) {
            {
                ProcessingSuspension bracket(*engine);
                Group& g = *engine->group(0, gi);
                g.playback.playbackMode = mode;
                g.playback.retrigger = 1;
                InternalModulatorSlot& m = g.intMods[2];
                m.kind = kModEnvelope;
                m.envelope.type = 0;
                m.envelope.attack = 20.0f;
                m.envelope.decay = 100.0f;
                m.envelope.sustain = 0.8f;
                m.envelope.release = 3000.0f;
                m.routing.entries[0] = {kTargetVolume, -1, 1.0f};
                m.routing.count = 1;
                bool changed = false;
                g.updateAllModulators(changed);
                g.updatePlaybackEngine(&changed);
            }
            const std::int32_t zi = engine->addSamplesToGroup(0, sineFile(220.0, 4.0), gi, 0, 1, nullptr);
            ASSERT_EQ(zi, gi);
            ProcessingSuspension bracket(*engine);
            Zone& z = *engine->zone(0, zi);
            z.lowKey = gi == 0 ? 0 : 64;
            z.highKey = gi == 0 ? 63 : 127;
            z.lowVelocity = 1;
            z.highVelocity = 127;
            z.rootKey = static_cast<std::uint8_t>(gi == 0 ? 60 : 72);
        }
        ProcessingSuspension bracket(*engine);
        engine->instrument(0)->markAllZonesChanged();
    }

    const Voice* voiceOfKey(std::uint8_t key) const
    {
        const std::int32_t n = engine->voicePool().activeVoiceCount.load();
        for (std::int32_t i = 0; i < n; ++i)
            if (engine->voicePool().voicesByActivity[i]->key == key)
                return engine->voicePool().voicesByActivity[i];
        return nullptr;
    }

    static double enginePosition(const Voice* v)
    {
        return v && v->engine ? static_cast<const GrainEngine&>(*v->engine).playPosition : -1.0;
    }
};

TEST_F(VoiceStartHandOver, TheMonitoredVoiceShowsItsEnvelopeStages)
{
    const struct {
        std::int32_t filter;
        bool shown;
    } cases[] = {{-1, true}, {0, true}, {1, false}};
    twoGroups(kModeSampler);
    Instrument& ins = *engine->instrument(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        ins.voiceOutput.groupFilter = c.filter;
        ins.voiceOutput.display.ahdsr[2].changed = 1; // left over from another voice
        noteOn(60);
        render(kBlock);
        const AhdsrDisplayEntry& e = ins.voiceOutput.display.ahdsr[2];
        EXPECT_EQ(e.changed, c.shown ? 1 : 0);
        EXPECT_FLOAT_EQ(e.attack, c.shown ? 20.0f : 0.0f);
        EXPECT_FLOAT_EQ(e.release, c.shown ? 3000.0f : 0.0f);
        EXPECT_EQ(ins.voiceOutput.display.ahdsr[0].changed, 0) << "no envelope in slot 0";
        noteOff(60);
        render(4 * kRate);
    }
}

TEST_F(VoiceStartHandOver, ARetriggeredEngineTakesOverFromAHeldKeyOfTheInstrument)
{
    twoGroups(kModeTimeMachine);
    noteOn(60);
    render(kRate);
    const double held = enginePosition(voiceOfKey(60));
    ASSERT_GT(held, 0.5 * kRate);

    // Another group of the same instrument: the held key's place.
    noteOn(72);
    render(kBlock);
    EXPECT_NEAR(enginePosition(voiceOfKey(72)), enginePosition(voiceOfKey(60)), 2.0);

    // A released key that still sounds (its envelope's long release) hands
    // nothing over, in its own group either.
    noteOff(60);
    noteOff(72);
    render(kBlock);
    ASSERT_NE(voiceOfKey(60), nullptr) << "still in its release";
    noteOn(62);
    render(kBlock);
    EXPECT_LT(enginePosition(voiceOfKey(62)), 2.0 * kBlock) << "its own start";
}

// The group switches from the time machine to the tone machine while a note
// sounds (between two blocks, as an edit does): the sounding voice goes on
// with the engine it started with, from where it was; the next note takes
// the new class.
TEST_F(VoiceStartHandOver, ARunningVoiceKeepsItsEngineWhenTheGroupChangesClass)
{
    twoGroups(kModeTimeMachine);
    noteOn(60);
    render(kRate / 2);
    const Voice* running = voiceOfKey(60);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(running->engine, nullptr);
    ASSERT_EQ(running->engine->moduleClass, kEngineTimeMachine);
    const double before = enginePosition(running);
    const double level = rms(render(4 * kBlock));
    ASSERT_GT(level, 0.01);

    Group& g = *engine->group(0, 0);
    g.playback.playbackMode = kModeToneMachine;
    bool changed = false;
    ASSERT_TRUE(g.updatePlaybackEngine(&changed));
    ASSERT_TRUE(changed);
    engine->markVoicesChanged(0, 0);
    render(kBlock); // the voices refresh at the end of this block
    const std::vector<float> after = render(4 * kBlock);

    ASSERT_EQ(voiceOfKey(60), running);
    EXPECT_EQ(running->engine->moduleClass, kEngineTimeMachine);
    EXPECT_GT(enginePosition(running), before + 8 * kBlock) << "it went on from where it was";
    EXPECT_GT(rms(after), 0.5 * level) << "and still sounds";

    noteOn(62);
    render(kBlock);
    const Voice* next = voiceOfKey(62);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next->engine, nullptr);
    EXPECT_EQ(next->engine->moduleClass, kEngineToneMachine);
}

// The playback mode switched through the setter while a key is held: the
// voice sounds on through every change of engine class, and the next note
// takes the group's new engine. The markers the modes play from are made
// before the note (their first analysis is a structural edit of its own).
TEST_F(VoiceStartHandOver, AHeldNoteSoundsOnThroughPlaybackModeChanges)
{
    twoGroups(kModeSampler);
    for (const std::int32_t mode : {kModeTimeMachine, kModeTimeMachine2, kModeSampler})
        engine->setParameter(0, 189, ParameterWord::ofInt(mode), 0, 0, 0);
    ASSERT_EQ(engine->group(0, 0)->playback.playbackMode, kModeSampler);

    noteOn(60);
    render(kRate / 4);
    const Voice* held = voiceOfKey(60);
    ASSERT_NE(held, nullptr);
    const double level = rms(render(4 * kBlock));
    ASSERT_GT(level, 0.01);

    const struct {
        std::int32_t mode;
        std::int32_t engineClass; // of the next note
    } steps[] = {{kModeTimeMachine, kEngineTimeMachine}, {kModeTimeMachine2, kEngineTimeMachine2},
        {kModeToneMachine, kEngineToneMachine}, {kModeSampler, kEngineNone}};
    std::uint8_t probe = 40;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mode);
        engine->setParameter(0, 189, ParameterWord::ofInt(step.mode), 0, 0, 0);
        ASSERT_EQ(engine->group(0, 0)->playback.playbackMode, step.mode);
        render(kBlock);
        ASSERT_EQ(voiceOfKey(60), held) << "the held voice was ended";
        EXPECT_EQ(held->fadeState, kPlaying) << "the held voice fades";
        const std::vector<float> after = render(4 * kBlock);
        EXPECT_GT(rms(after), 0.5 * level) << "the held voice went quiet";

        noteOn(probe);
        render(kBlock);
        const Voice* next = voiceOfKey(probe);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->engine ? next->engine->moduleClass : kEngineNone, step.engineClass);
        noteOff(probe++);
    }
}

} // namespace
} // namespace zorvik::test
