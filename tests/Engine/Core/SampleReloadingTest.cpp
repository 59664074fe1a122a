// Loading zone samples again: a group's samples, every streamed sample of
// the multi, the mode switch and the activation that ask for it, and a file
// that is gone by then.
#include "SampleFileEngine.h"
#include "tests/Engine/Core/EngineProbe.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace hl = oslayer::ui::headless;

// Runs the engine over sample files and counts how often each file is read, so a reload is judged
// by its loads as well as by the zones it leaves. The fixture gives slot 0 an instrument with
// groups 0 and 1 and a streaming extension that does nothing. Tests that count loads add their
// zones first, then empty the load list and only then trigger the reload, since the first loads
// would otherwise be counted too. Several of them also check that the reload counter or the
// suspension depth is back at zero.
std::size_t loadsOf(const std::string& name)
{
    const auto& loads = test::sampleLoads();
    return static_cast<std::size_t>(std::count_if(
        loads.begin(), loads.end(), [&](const std::string& p) { return fs::path(p).filename() == name; }));
}

// Taking the dialogs empties the headless list, so a call counts only the windows shown since the
// previous one.
std::size_t progressWindowsShown()
{
    std::size_t n = 0;
    for (const auto& d : hl::takeDialogs())
        n += d.id == kProgressDialog ? 1 : 0;
    return n;
}

// A streaming extension that takes every client and reads nothing.
StreamingExtensionFunctions stubExtension()
{
    StreamingExtensionFunctions f;
    f.initialize = [] { return 1; };
    f.terminate = [](std::int32_t) {};
    f.setBufferSize = [](std::int32_t, std::int32_t, std::int32_t) {};
    return f;
}

class SampleReloading : public test::SampleFileEngine {
protected:
    void SetUp() override
    {
        test::SampleFileEngine::SetUp();
        // An ASSERT in the base set-up returns from that function alone; without this check the
        // lines below would go on with an engine that may not be there.
        if (HasFatalFailure())
            return;
        // The functions are handed over by address, so they sit in a fixture member and not in a
        // local that would end with SetUp.
        engine->streamingEngine().setFunctions(&extension);
        ASSERT_EQ(engine->newInstrument(0), 0);
        // The new instrument already has group 0, so the added group is number 1. The tests use
        // both numbers directly.
        ASSERT_EQ(engine->addGroup(0, -1), 1);
    }
    StreamingExtensionFunctions extension = stubExtension();
};

TEST_F(SampleReloading, AMissingFileLeavesOnlyItsZoneEmptyAndTheRestIsLoaded)
{
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        ASSERT_GE(addZone(0, name), 0);
    ASSERT_EQ(addZone(1, "d.wav"), 3);
    // Loop values set by hand on a zone that reloads successfully: the reload must bring back the
    // audio without resetting them.
    zone(2).loops[0].mode = kLoopUntilEnd;
    zone(2).loops[0].loopStart = 1000;
    zone(2).loops[0].loopLength = 2000;
    // The file goes only after its zone was added, so the failure falls into the reload. It
    // belongs to the middle zone of the group, which leaves one zone before it and one after it to
    // check.
    fs::remove(samplePath("b.wav"));
    test::sampleLoads().clear();

    // One failed zone out of three is enough for -1, so that result does not mean that nothing was
    // loaded.
    EXPECT_EQ(engine->reloadSamples(0, 0, true), -1);
    ASSERT_EQ(ins().zoneCount(), 4) << "no zone is deleted";
    EXPECT_EQ(fileOf(0), "a.wav");
    EXPECT_EQ(zone(1).sample, nullptr);
    EXPECT_EQ(fileOf(2), "c.wav") << "the zones after the failed one are loaded all the same";
    EXPECT_EQ(fileOf(3), "d.wav") << "another group's zone is left alone";
    EXPECT_EQ(loadsOf("c.wav"), 1u);
    EXPECT_EQ(loadsOf("d.wav"), 0u);
    EXPECT_EQ(zone(2).loops[0].loopStart, 1000);
    EXPECT_EQ(zone(2).loops[0].loopLength, 2000);
    // The failing path must also undo its count and its suspension, or the engine would stay
    // silent after one missing file.
    EXPECT_EQ(EngineProbe::reloadingSamples(*engine).load(), 0);
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
    EXPECT_EQ(engine->reloadSamples(7, 0, true), -1) << "an empty slot";
}

TEST_F(SampleReloading, ZonesSharingAFileShareTheRecordLoadedOnce)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_GE(addZone(0, "shared.wav"), 0);
    // This pointer is only compared before the reload and must not be read after it, when the
    // record it names is gone.
    const SampleData* before = zone(0).sample;
    ASSERT_EQ(zone(1).sample, before);
    test::sampleLoads().clear();
    EXPECT_EQ(engine->reloadSamples(0, 0, true), 0);
    EXPECT_EQ(loadsOf("shared.wav"), 1u) << "the old record went when its last holder let go";
    ASSERT_NE(zone(0).sample, nullptr);
    EXPECT_EQ(zone(1).sample, zone(0).sample);
    EXPECT_EQ(zone(2).sample, zone(0).sample);
    // One reference per zone. A surplus one would keep the record alive after the last zone let
    // go, and the next reload would find the old data.
    EXPECT_EQ(engine->voicePool().refCount(zone(0).sample->poolIndex), 3);
}

TEST_F(SampleReloading, TheWindowOpensUnlessQuietEvenForAnEmptyGroup)
{
    // Drops windows left from the set-up, so the count below starts at zero.
    hl::takeDialogs();
    EXPECT_EQ(engine->reloadSamples(0, 1, false), 0);
    EXPECT_EQ(progressWindowsShown(), 1u);
    EXPECT_EQ(ProgressWindow::openCount(), 0);
    EXPECT_EQ(engine->reloadSamples(0, 1, true), 0);
    EXPECT_EQ(progressWindowsShown(), 0u);
    EXPECT_EQ(engine->reloadStreamingSamples(true), 0);
    EXPECT_EQ(progressWindowsShown(), 0u);
}

TEST_F(SampleReloading, StreamedSamplesOfEverySlotAreReloadedAndAFailureStopsNoOtherSlot)
{
    ASSERT_GE(addZone(0, "memory.wav"), 0);
    // The mode is set before the zones are added, so they are streamed from the start. Group 0
    // keeps its mode and supplies the zone held in memory.
    ins().group(1)->playback.playbackMode = kModeStreaming;
    ASSERT_EQ(addZone(1, "gone.wav"), 1);
    ASSERT_EQ(addZone(1, "kept.wav"), 2);
    ASSERT_EQ(engine->newInstrument(1), 1);
    engine->instrument(1)->group(0)->playback.playbackMode = kModeStreaming;
    ASSERT_EQ(engine->addSamplesToGroup(1, sampleFile("later.wav"), 0, 0, 1, nullptr), 0);
    // The failing zone comes before kept.wav in its own group and before later.wav in the next
    // slot, so a reload that stopped early would show in either place.
    fs::remove(samplePath("gone.wav"));
    test::sampleLoads().clear();

    EXPECT_EQ(engine->reloadStreamingSamples(true), -1);
    EXPECT_EQ(ins().zoneCount(), 3);
    EXPECT_EQ(fileOf(0), "memory.wav");
    EXPECT_EQ(loadsOf("memory.wav"), 0u) << "a zone held in memory is not reloaded";
    EXPECT_EQ(zone(1).sample, nullptr);
    EXPECT_EQ(fileOf(2), "kept.wav");
    ASSERT_EQ(engine->instrument(1)->zoneCount(), 1) << "a later slot keeps its zones";
    ASSERT_NE(engine->instrument(1)->zone(0)->sample, nullptr);
    EXPECT_EQ(loadsOf("later.wav"), 1u);
}

TEST_F(SampleReloading, MovingTheStartOfAStreamedZoneReloadsEveryZoneOfThatFile)
{
    gProgramSettings.enableQVT.store(1);
    ProgramSettings::setStreamingBufferSize(0);
    ins().group(1)->playback.playbackMode = kModeStreaming;
    const LocationPath shared = sampleFile("shared.wav", 200000);
    ASSERT_EQ(engine->addSamplesToGroup(0, shared, 1, 0, 1, nullptr), 0);
    ASSERT_EQ(engine->addSamplesToGroup(0, sampleFile("other.wav", 200000), 1, 0, 1, nullptr), 1);
    ASSERT_EQ(engine->newInstrument(1), 1);
    engine->instrument(1)->group(0)->playback.playbackMode = kModeStreaming;
    ASSERT_EQ(engine->addSamplesToGroup(1, shared, 0, 0, 1, nullptr), 0);
    // The checks of preloadStart below mean something only if the zone really has a preloaded
    // part.
    ASSERT_TRUE(zone(0).sample && zone(0).sample->preloaded);
    test::sampleLoads().clear();

    EXPECT_EQ(engine->setZoneSampleStart(0, 0, 1000, false), 0);
    // Zone 0 now starts at 1000 while the zone in slot 1 still starts at 0, so one record can no
    // longer serve both: one load per start makes two.
    EXPECT_EQ(loadsOf("shared.wav"), 2u) << "every zone of the file, each from its own start";
    EXPECT_EQ(loadsOf("other.wav"), 0u);
    ASSERT_NE(zone(0).sample, nullptr);
    EXPECT_EQ(zone(0).sample->preloadStart, 1000);
    ASSERT_NE(engine->instrument(1)->zone(0)->sample, nullptr);
    EXPECT_EQ(engine->instrument(1)->zone(0)->sample->preloadStart, 0);
    EXPECT_EQ(fileOf(1), "other.wav");
    EXPECT_EQ(EngineProbe::reloadingSamples(*engine).load(), 0);
}

TEST_F(SampleReloading, SwitchingIntoAndOutOfStreamingReloadsTheGroup)
{
    ASSERT_EQ(addZone(1, "s.wav"), 0);
    ASSERT_EQ(addZone(0, "other.wav"), 1);
    // Only group 1 is marked for edit, so other.wav in group 0 must not be loaded by the mode
    // change.
    for (int g = 0; g < 2; ++g)
        ins().group(g)->selectedForEdit = g == 1 ? 1 : 0;
    test::sampleLoads().clear();
    engine->setParameter(0, 189, ParameterWord::ofInt(kModeStreaming), 0, 1, 0);
    EXPECT_EQ(ins().group(1)->playback.playbackMode, kModeStreaming);
    EXPECT_EQ(loadsOf("s.wav"), 1u);
    EXPECT_EQ(loadsOf("other.wav"), 0u);
    engine->setParameter(0, 189, ParameterWord::ofInt(kModeSampler), 0, 1, 0);
    // The list is not cleared between the switches, so the counts add up: one load going into
    // streaming, a second coming out.
    EXPECT_EQ(loadsOf("s.wav"), 2u);
    engine->setParameter(0, 189, ParameterWord::ofInt(kModeSliceMachine), 0, 1, 0);
    EXPECT_EQ(loadsOf("s.wav"), 2u) << "between two modes held in memory nothing is reloaded";
    ASSERT_NE(zone(0).sample, nullptr);
    EXPECT_EQ(engine->suspendDepth(), 0);
}

TEST_F(SampleReloading, ActivationReloadsStreamedSamplesWhenTheBufferSizeChanged)
{
    gProgramSettings.enableQVT.store(1);
    // The new size has to be stored before activate, which is the call that notices the difference
    // and reloads.
    ProgramSettings::setStreamingBufferSize(3);
    ins().group(1)->playback.playbackMode = kModeStreaming;
    ASSERT_EQ(addZone(1, "s.wav"), 0);
    ASSERT_EQ(addZone(0, "m.wav"), 1);
    test::sampleLoads().clear();
    engine->activate();
    EXPECT_EQ(loadsOf("s.wav"), 1u) << "the engine had no buffer size before";
    EXPECT_EQ(loadsOf("m.wav"), 0u);
    ASSERT_NE(zone(0).sample, nullptr);
    EXPECT_EQ(EngineProbe::reloadingSamples(*engine).load(), 0);
    EXPECT_FALSE(engine->processingSuspended());
    engine->deactivate();
}

} // namespace
} // namespace zorvik
