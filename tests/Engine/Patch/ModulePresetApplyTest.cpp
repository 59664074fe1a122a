// Applying module presets through the engine: the modulator slot each
// selected group receives (matched against the given group's slot, which is
// loaded last), assignments beyond the 32 slots, instrument modules, a
// preset that cannot be loaded, and the samples a new playback mode needs:
// analysed for the time machine (a cancel restores the old mode and keeps
// the rest of the preset), reloaded for streaming.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Patch/ModulePresetWriter.h"
#include "Engine/Patch/PatchLoader.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"
#include "tests/Engine/Core/SampleFileEngine.h"
#include "tests/Engine/Core/ScriptedProgress.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

namespace ui = oslayer::ui;

/// Whether any pump showed a detail line containing text.
bool sawDetail(const test::ScriptedProgress& user, const std::string& text)
{
    for (const std::string& d : user.details)
        if (d.find(text) != std::string::npos)
            return true;
    return false;
}

class ApplyPreset : public test::SampleFileEngine {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }
    void SetUp() override
    {
        test::SampleFileEngine::SetUp();
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        ASSERT_EQ(engine->newInstrument(0), 0);
        ASSERT_EQ(engine->newInstrument(1), 1); // where the presets are written from
    }

    Group& g(std::int32_t slot, std::int32_t i) { return *engine->instrument(slot)->group(i); }

    static void lfo(Group& group, std::int32_t slot, std::int32_t waveform, std::int16_t target)
    {
        InternalModulatorSlot& m = group.intMods[slot];
        m.kind = kModLfo;
        m.waveform = waveform;
        m.frequency = 2.0f;
        m.routing.clear();
        m.routing.entries[0] = {target, -1, 0.5f};
        m.routing.count = 1;
    }

    LocationPath preset(const char* name, std::int32_t group, std::int32_t modulator, std::int32_t kind)
    {
        const LocationPath path = test::locationOf(root / name);
        EXPECT_EQ(engine->writeModulePreset(1, group, modulator, kind, path), 1);
        return path;
    }

    std::size_t loadsOf(const std::string& name) const
    {
        std::size_t n = 0;
        for (const std::string& l : test::sampleLoads())
            n += l.size() >= name.size() && l.compare(l.size() - name.size(), name.size(), name) == 0;
        return n;
    }
};

TEST_F(ApplyPreset, ModulatorPresetGoesToTheMatchingSlotOfEachSelectedGroup)
{
    for (int i = 1; i < 5; ++i)
        ASSERT_EQ(engine->addGroup(0, -1), i);
    // Group 1 gives the pattern: its LFO 3 is the second sine LFO on pitch.
    lfo(g(0, 1), 0, 0, kTargetVolume);
    lfo(g(0, 1), 1, 0, kTargetPitch);
    lfo(g(0, 1), 3, 0, kTargetPitch);
    lfo(g(0, 0), 2, 0, kTargetPitch);
    lfo(g(0, 0), 5, 0, kTargetPitch);
    lfo(g(0, 2), 4, 0, kTargetPitch);
    lfo(g(0, 2), 6, 0, kTargetPitch);
    lfo(g(0, 3), 8, 0, kTargetPitch); // only one: no second to match
    lfo(g(0, 4), 1, 0, kTargetPitch);
    lfo(g(0, 4), 2, 0, kTargetPitch);
    g(0, 4).selectedForEdit = 0;

    // The preset is a triangle LFO; its own routing does not travel.
    lfo(g(1, 0), 0, 2, kTargetVolume);
    g(1, 0).intMods[0].frequency = 0.77f;
    const LocationPath file = preset("lfo.mvp", 0, 0, kPresetFirstInternalModulator);

    EXPECT_EQ(engine->applyModulePreset(0, 1, 3, true, file), 1);
    // Loading group 1 first would have changed the pattern and matched nothing.
    for (auto [group, slot] : {std::pair{0, 5}, {1, 3}, {2, 6}}) {
        SCOPED_TRACE(group);
        const InternalModulatorSlot& m = g(0, group).intMods[slot];
        EXPECT_EQ(m.waveform, 2);
        EXPECT_FLOAT_EQ(m.frequency, 0.77f);
        EXPECT_EQ(m.routing.entries[0].target, kTargetPitch);
    }
    EXPECT_EQ(g(0, 0).intMods[2].waveform, 0);
    EXPECT_EQ(g(0, 1).intMods[1].waveform, 0);
    EXPECT_EQ(g(0, 3).intMods[8].waveform, 0) << "no matching slot: skipped";
    EXPECT_EQ(g(0, 4).intMods[2].waveform, 0) << "not selected";

    // External assignments stop at 31; a slot beyond changes no group.
    g(0, 0).intMods[5].waveform = 0;
    EXPECT_EQ(engine->applyModulePreset(0, 0, 32, false, file), 1);
    EXPECT_EQ(g(0, 0).intMods[5].waveform, 0);

    // A preset that cannot be read fails every group it reaches.
    ui::headless::reset();
    EXPECT_EQ(engine->applyModulePreset(0, 1, -1, false, test::locationOf(root / "gone.mvp")), 0);
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
}

TEST_F(ApplyPreset, InstrumentModulePreset)
{
    engine->instrument(1)->sendSettings.chorus.on = true;
    engine->instrument(1)->sendSettings.chorus.depth = 0.33f;
    const LocationPath file = preset("chorus.mvp", -1, -1, kPresetChorus);
    EXPECT_EQ(engine->applyModulePreset(0, -1, -1, false, file), 1);
    EXPECT_FLOAT_EQ(engine->instrument(0)->sendSettings.chorus.depth, 0.33f);
    EXPECT_TRUE(engine->instrument(0)->modified.load() != 0);
    EXPECT_EQ(engine->applyModulePreset(9, -1, -1, false, file), 0) << "an empty slot";
}

// A preset is brought into play like a loaded instrument: a filter preset
// builds the filter it names, an instrument preset the processors it turns on.
TEST_F(ApplyPreset, PresetsBuildTheObjectsTheyAskFor)
{
    g(1, 0).inserts.filter.type = 6; // four-pole low-pass
    g(1, 0).inserts.filter.cutoff = 0.3f;
    const LocationPath filter = preset("filter.mvp", 0, -1, kPresetFilter);
    ASSERT_EQ(g(0, 0).filterObject(), nullptr);
    EXPECT_EQ(engine->applyModulePreset(0, 0, -1, false, filter), 1);
    EXPECT_EQ(g(0, 0).inserts.filter.type, 6);
    ASSERT_NE(g(0, 0).filterObject(), nullptr) << "the filter the preset names is built";
    EXPECT_EQ(g(0, 0).filterObject()->moduleClass, kLp4Pole);

    engine->instrument(1)->sendSettings.reverb.on = true;
    const LocationPath reverb = preset("reverb.mvp", -1, -1, kPresetReverb);
    EXPECT_EQ(engine->applyModulePreset(0, -1, -1, false, reverb), 1);
    EXPECT_TRUE(engine->instrument(0)->sendSettings.reverb.on);
    const SendEffect* processor = engine->instrument(0)->sendEffects.processor(SendLevels::kReverb);
    ASSERT_NE(processor, nullptr) << "the reverb the preset turns on is built";
    EXPECT_TRUE(processor->enabled);
}

TEST_F(ApplyPreset, TimeMachinePresetAnalysesAndACancelRestoresOnlyTheMode)
{
    ASSERT_EQ(engine->addGroup(0, -1), 1);
    ASSERT_EQ(addZone(0, "a.wav"), 0);
    ASSERT_EQ(addZone(1, "b.wav"), 1);
    g(1, 0).playback.playbackMode = kModeTimeMachine;
    g(1, 0).playback.grainLength = 42.0f;
    const LocationPath file = preset("grain.mvp", 0, -1, kPresetPlaybackMode);

    {
        // Cancelled in the first group visited (group 1; group 0 comes last).
        test::ScriptedProgress user;
        user.cancelOnPump("analyzing sample", 1);
        EXPECT_EQ(engine->applyModulePreset(0, 0, -1, false, file), 1);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(g(0, i).playback.playbackMode, kModeSampler);
            EXPECT_FLOAT_EQ(g(0, i).playback.grainLength, 42.0f) << "the rest of the preset stays";
            EXPECT_EQ(g(0, i).playbackEngine(), nullptr);
            EXPECT_FALSE(zone(i).sample->periodList().isAllocated());
        }
        EXPECT_EQ(ProgressWindow::openCount(), 0);
    }
    {
        test::ScriptedProgress user;
        EXPECT_EQ(engine->applyModulePreset(0, 0, -1, false, file), 1);
        EXPECT_TRUE(sawDetail(user, "analyzing sample"));
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(g(0, i).playback.playbackMode, kModeTimeMachine);
            EXPECT_NE(g(0, i).playbackEngine(), nullptr);
            EXPECT_TRUE(zone(i).sample->periodList().isAllocated());
        }
        EXPECT_EQ(ProgressWindow::openCount(), 0);
    }
    EXPECT_EQ(engine->suspendDepth(), 0);
}

TEST_F(ApplyPreset, StreamingPresetReloadsTheGroupsSamples)
{
    ASSERT_EQ(engine->addGroup(0, -1), 1);
    ASSERT_EQ(addZone(0, "a.wav"), 0);
    ASSERT_EQ(addZone(1, "b.wav"), 1);
    g(0, 1).selectedForEdit = 0;
    g(1, 0).playback.playbackMode = kModeStreaming;
    const LocationPath file = preset("stream.mvp", 0, -1, kPresetPlaybackMode);
    test::sampleLoads().clear();
    EXPECT_EQ(engine->applyModulePreset(0, 0, -1, false, file), 1);
    EXPECT_EQ(g(0, 0).playback.playbackMode, kModeStreaming);
    EXPECT_EQ(loadsOf("a.wav"), 1u);
    EXPECT_EQ(loadsOf("b.wav"), 0u);
    ASSERT_NE(zone(0).sample, nullptr);
    EXPECT_EQ(zone(0).sample->preloadLimit, ProgramSettings::streamingBufferSize());
}

} // namespace
} // namespace zorvik
