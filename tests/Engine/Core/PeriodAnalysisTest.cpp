// The period markers of an instrument's samples for the grain modes: read
// from marker side files or analysed under the progress window, which the
// user may cancel; and the playback-mode switch that asks for them.
#include "SampleFileEngine.h"
#include "ScriptedProgress.h"

#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/Group.h"
#include "Engine/Parameters/ParameterIds.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace ui = oslayer::ui;

using test::ScriptedProgress;

class PeriodAnalysis : public test::SampleFileEngine {
protected:
    void SetUp() override
    {
        test::SampleFileEngine::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(engine->newInstrument(0), 0);
        // Samples added in sampler mode: nothing is analysed yet.
        for (const char* name : {"a.wav", "b.wav", "c.wav"})
            ASSERT_GE(addZone(0, name), 0);
    }
    bool hasMarkers(std::int32_t zone) const { return this->zone(zone).sample->periodList().isAllocated(); }
    bool hasSideFile(const char* name) const
    {
        return fs::exists(samplePath(name).replace_extension(".vac"));
    }
};

TEST_F(PeriodAnalysis, AnalysesEachSampleOnceAndReadsItsSideFileAfterwards)
{
    ScriptedProgress user;
    ProgressWindow w;
    ProgressWindow::open(w, String("analyzing samples"), true, String());
    EXPECT_TRUE(engine->analyzeSamples(0, -1, 0, 0, &w));
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(hasMarkers(i)) << i;
        EXPECT_GT(zone(i).sample->periodList().count(), 10) << i;
    }
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        EXPECT_TRUE(hasSideFile(name)) << name;
    ASSERT_FALSE(user.details.empty());
    EXPECT_NE(user.details.front().find("analyzing sample 1/3: <"), std::string::npos)
        << user.details.front();
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());

    // Every sample valid: no text, no analysis.
    user.details.clear();
    EXPECT_TRUE(engine->analyzeSamples(0, -1, 0, 0, &w));
    EXPECT_TRUE(user.details.empty());

    // Markers gone but side files there: read back without a word either.
    const std::int32_t counted = zone(1).sample->periodList().count();
    for (std::int32_t i = 0; i < 3; ++i)
        zone(i).sample->periodList().free();
    EXPECT_TRUE(engine->analyzeSamples(0, -1, 0, 0, &w));
    EXPECT_TRUE(user.details.empty());
    EXPECT_EQ(zone(1).sample->periodList().count(), counted);
    ProgressWindow::close(w);

    // Without a window the analysis runs all the same; an empty slot has nothing to do.
    zone(2).sample->periodList().free();
    fs::remove(samplePath("c.wav").replace_extension(".vac"));
    EXPECT_TRUE(engine->analyzeSamples(0, -1, 0, 0, nullptr));
    EXPECT_TRUE(hasMarkers(2));
    EXPECT_TRUE(engine->analyzeSamples(5, -1, 0, 0, nullptr));
}

TEST_F(PeriodAnalysis, ACancelDuringTheSecondOfThreeKeepsTheFirstAndLeavesTheRest)
{
    ScriptedProgress user;
    user.cancelOnPump("2/3", 2); // the first pump is the text; the second is inside the analysis
    ProgressWindow w;
    ProgressWindow::open(w, String("analyzing samples"), true, String());
    EXPECT_FALSE(engine->analyzeSamples(0, -1, 0, 0, &w));
    EXPECT_TRUE(w.cancelled());
    EXPECT_TRUE(hasMarkers(0));
    EXPECT_TRUE(hasSideFile("a.wav"));
    EXPECT_FALSE(hasMarkers(1)) << "a cancelled analysis leaves no markers";
    EXPECT_FALSE(hasSideFile("b.wav")) << "and no side file that would hide it next time";
    EXPECT_FALSE(hasMarkers(2));
    EXPECT_FALSE(hasSideFile("c.wav"));
    const auto second = std::count_if(user.details.begin(), user.details.end(),
        [](const std::string& d) { return d.find("2/3") != std::string::npos; });
    EXPECT_EQ(second, 2) << "cancelled inside the second analysis";
    for (const std::string& d : user.details)
        EXPECT_EQ(d.find("3/3"), std::string::npos) << "the third was not started";
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
    ProgressWindow::close(w);
}

TEST_F(PeriodAnalysis, AGroupOfSeveralCallsFillsItsShareOfTheBar)
{
    ASSERT_NE(engine->addGroup(0, -1), -1);
    ASSERT_GE(addZone(1, "d.wav"), 0);
    ScriptedProgress user;
    ProgressWindow w;
    ProgressWindow::open(w, String("analyzing samples"), true, String());
    EXPECT_TRUE(engine->analyzeSamples(0, 0, 4, 2, &w));
    ASSERT_FALSE(user.bars.empty());
    EXPECT_EQ(user.bars.front(), 50);
    for (int bar : user.bars) {
        EXPECT_GE(bar, 50);
        EXPECT_LE(bar, 75);
    }
    EXPECT_GE(user.bars.back(), 70) << "the last analysis runs up to the end of the share";
    EXPECT_NE(user.details.front().find("analyzing sample 1/3 (group 3 / 4): <"), std::string::npos)
        << user.details.front();
    EXPECT_FALSE(zone(3).sample->periodList().isAllocated()) << "another group's sample is left alone";
    ProgressWindow::close(w);
}

// The mode switch of several groups: the given group is visited last, so a
// cancel in the second visited group keeps the first visited one switched
// and every other group as it was (unselected groups are never touched).
TEST_F(PeriodAnalysis, ACancelledModeSwitchLeavesTheOtherGroupsAsTheyWere)
{
    for (int g = 1; g <= 3; ++g)
        ASSERT_EQ(engine->addGroup(0, -1), g);
    ASSERT_GE(addZone(1, "d.wav"), 0);
    ASSERT_GE(addZone(2, "e.wav"), 0);
    ASSERT_GE(addZone(3, "f.wav"), 0);
    for (int g = 0; g <= 3; ++g)
        ins().group(g)->selectedForEdit = g < 3 ? 1 : 0;
    ins().group(3)->playback.playbackMode = kModeSliceMachine;

    ScriptedProgress user;
    user.cancelOnPump("(group 2 / 3)", 2);
    engine->setParameter(0, 189, ParameterWord::ofInt(kModeToneMachine), 0, 0, 0);
    // Visited: group 1, group 2 (cancelled during its analysis), group 0.
    EXPECT_EQ(ins().group(1)->playback.playbackMode, kModeToneMachine);
    EXPECT_EQ(ins().group(2)->playback.playbackMode, kModeSampler);
    EXPECT_EQ(ins().group(0)->playback.playbackMode, kModeSampler);
    EXPECT_EQ(ins().group(3)->playback.playbackMode, kModeSliceMachine);
    EXPECT_TRUE(zone(3).sample->periodList().isAllocated()) << "group 1 was analysed";
    for (std::int32_t z : {0, 1, 2, 4, 5})
        EXPECT_FALSE(zone(z).sample->periodList().isAllocated()) << z;
    EXPECT_EQ(ProgressWindow::openCount(), 0);
    EXPECT_EQ(engine->suspendDepth(), 0);
    EXPECT_FALSE(engine->processingSuspended());
}

} // namespace
} // namespace zorvik
