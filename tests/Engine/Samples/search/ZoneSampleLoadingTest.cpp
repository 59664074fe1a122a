#include "Engine/Samples/ZoneSampleLoading.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/streaming/DialogTestSupport.h"
#include "Engine/Samples/PatchLoadSandbox.h"
#include "Engine/Samples/SampleLocator.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace ui = oslayer::ui;
namespace hl = oslayer::ui::headless;

LocationPath pathOf(const std::string& text)
{
    LocationPath l;
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

std::string native(const LocationPath& p)
{
    std::string out;
    p.toNativePath(out);
    return out;
}

// Missing-sample questions shown (progress windows of searches left aside).
std::size_t questions()
{
    std::size_t n = 0;
    for (const auto& d : oslayer::ui::headless::takeDialogs())
        if (d.id == kMissingSampleDialog)
            ++n;
    return n;
}

std::int64_t g_free = 0;
std::int64_t fakeFree()
{
    return g_free;
}

class ZoneLoading : public test::PatchLoadSandbox {
protected:
    std::vector<std::string> alerts()
    {
        std::vector<std::string> t;
        for (const auto& a : hl::takeShown())
            t.push_back(a.text);
        return t;
    }
};

TEST_F(ZoneLoading, AnswersToTheMissingSampleQuestion)
{
    std::ofstream(root / "patch/snare.wav") << "x";
    std::ofstream(root / "chosen.wav") << "x";
    const std::string missing = "/gone/snare.wav";
    struct Case {
        const char* what;
        std::vector<int> buttons; // 0: the dialog is closed
        std::optional<std::string> fileAnswer; // for Find
        bool nonInteractive;
        int result;
        bool reload;
        std::string location; // after the answer
    };
    const Case cases[] = {
        {"Ignore", {405}, {}, false, kZoneIgnored, false, missing},
        {"closed", {0}, {}, false, kZoneIgnored, false, missing},
        {"Abort Loading", {404}, {}, false, kZoneStop, false, missing},
        {"Retry", {406}, {}, false, kZoneIgnored, true, missing},
        {"Find", {402}, (root / "chosen.wav").string(), true, kZoneIgnored, true,
            (root / "chosen.wav").string()},
        {"Find cancelled, then Ignore", {402, 405}, std::nullopt, false, kZoneIgnored, false, missing},
        {"Auto-Find", {403}, {}, true, kZoneIgnored, true, (root / "patch/snare.wav").string()},
    };
    for (const Case& c : cases) {
        beginPatchLoad();
        gProgramSettings.autoSearchNonInteractive = c.nonInteractive ? 1 : 0;
        for (int b : c.buttons) {
            if (b)
                hl::pushClick(kMissingSampleDialog, b);
            else
                hl::pushClose(kMissingSampleDialog);
        }
        if (c.buttons.front() == 402)
            hl::pushFileAnswer(c.fileAnswer);
        if (c.buttons.front() == 402 && !c.nonInteractive && c.fileAnswer)
            hl::pushAnswer(ui::AlertButton::No);
        LocationPath location = pathOf(missing);
        const FailedLoadAnswer a
            = answerFailedLoad(1, location, pathOf((root / "patch").string() + "/"), nullptr);
        EXPECT_EQ(a.reload, c.reload) << c.what;
        if (!a.reload) {
            EXPECT_EQ(a.result, c.result) << c.what;
        }
        EXPECT_EQ(native(location), c.location) << c.what;
        EXPECT_EQ(questions(), c.buttons.size()) << c.what;
        hl::takeFileRequests();
        alerts();
    }
}

TEST_F(ZoneLoading, AutoFindWithoutResultAsksAgainAndNonInteractiveFindingGoesOn)
{
    gProgramSettings.autoSearchNonInteractive = 1;
    hl::pushClick(kMissingSampleDialog, 403); // Auto-Find: nothing there
    hl::pushClick(kMissingSampleDialog, 404); // asked again: Abort
    hl::pushAnswer(ui::AlertButton::Ok); // sample not found!
    LocationPath location = pathOf("/gone/kick.wav");
    const FailedLoadAnswer a
        = answerFailedLoad(1, location, pathOf((root / "patch").string() + "/"), nullptr);
    EXPECT_FALSE(a.reload);
    EXPECT_EQ(a.result, kZoneStop);
    EXPECT_EQ(questions(), 2u) << "asked again with the dialog after a failed search";
    EXPECT_TRUE(zoneLoadState().autoFindRemaining);

    // Later missing samples of the same load are searched without the question.
    std::ofstream(root / "patch/hat.wav") << "x";
    LocationPath hat = pathOf("/gone/hat.wav");
    const FailedLoadAnswer b = answerFailedLoad(1, hat, pathOf((root / "patch").string() + "/"), nullptr);
    EXPECT_TRUE(b.reload);
    EXPECT_EQ(questions(), 0u);
    EXPECT_EQ(native(hat), (root / "patch/hat.wav").string());
    beginPatchLoad();
    EXPECT_FALSE(zoneLoadState().autoFindRemaining);
    EXPECT_TRUE(sampleReplacementFolder().isEmpty());
}

TEST_F(ZoneLoading, DamagedFilesAskWhetherToGoOn)
{
    struct Case {
        int loadResult;
        ui::AlertButton answer;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {4, ui::AlertButton::Yes, kZoneNoMemory,
            "ERROR: could not load sample (no big enough memory block available)"},
        {4, ui::AlertButton::No, kZoneStop,
            "ERROR: could not load sample (no big enough memory block available)"},
        {5, ui::AlertButton::Yes, kZoneDamaged, "ERROR: could not load sample (unsupported format)"},
        {3, ui::AlertButton::Yes, kZoneDamaged, "ERROR: could not load sample (unsupported format feature)"},
        {2, ui::AlertButton::No, kZoneStop, "ERROR: could not load sample (file seems to be corrputed)"},
    };
    for (const Case& c : cases) {
        hl::pushAnswer(c.answer);
        LocationPath location = pathOf("/lib/drums/snare.wav");
        const FailedLoadAnswer a = answerFailedLoad(c.loadResult, location, LocationPath(), nullptr);
        EXPECT_FALSE(a.reload);
        EXPECT_EQ(a.result, c.result) << c.loadResult;
        const auto shown = hl::takeShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, std::string(c.text) + "\n\nsnare.wav\n\nContinue loading?");
        EXPECT_EQ(shown[0].buttons, ui::AlertButtons::YesNo);
        EXPECT_EQ(questions(), 0u) << "no missing-sample question";
    }
}

TEST_F(ZoneLoading, MemoryWarningComesOncePerBatch)
{
    setFreeMemoryProbe(&fakeFree);
    g_free = 900 * 1024;
    beginLoadBatch();
    hl::pushAnswer(ui::AlertButton::Yes);
    EXPECT_EQ(watchMemoryAfterLoad(true, 4000, false, 0), kZoneLoaded);
    EXPECT_EQ(watchMemoryAfterLoad(true, 4000, false, 0), kZoneLoaded) << "no second warning in the batch";
    auto texts = alerts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
        "Physical memory is getting low!\nLoading more samples might cause problems\n\nReally proceed "
        "loading?");

    beginLoadBatch();
    hl::pushAnswer(ui::AlertButton::No);
    EXPECT_EQ(watchMemoryAfterLoad(true, 4000, false, 0), kZoneStop);
    EXPECT_EQ(alerts().size(), 1u);

    // Plenty free, but the batch has loaded more than was free at its start.
    g_free = 10 << 20;
    beginLoadBatch();
    EXPECT_EQ(watchMemoryAfterLoad(true, 20 << 20, false, 0), kZoneLoaded);
    EXPECT_TRUE(alerts().empty());
    hl::pushAnswer(ui::AlertButton::Yes);
    EXPECT_EQ(watchMemoryAfterLoad(false, 20 << 20, false, 0), kZoneLoaded);
    EXPECT_EQ(alerts().size(), 1u);
    EXPECT_EQ(zoneLoadState().bytesLoaded, 20 << 20) << "a sample shared from the pool is not counted again";

    beginLoadBatch();
    watchMemoryAfterLoad(true, 1000, false, 100);
    watchMemoryAfterLoad(true, 1000, true, 100);
    EXPECT_EQ(zoneLoadState().bytesLoaded, 1100) << "the account limit counts only without a preload";
}

// Reading free memory is a system file read; a sample shared from the pool
// allocates nothing, so it reads again only now and then, while a newly loaded
// sample always reads.
TEST_F(ZoneLoading, PooledSamplesReadFreeMemoryOnlyNowAndThen)
{
    static int reads = 0;
    reads = 0;
    setFreeMemoryProbe([] {
        ++reads;
        return g_free;
    });
    g_free = std::int64_t(1) << 40;
    beginLoadBatch();
    EXPECT_EQ(watchMemoryAfterLoad(true, 4000, false, 0), kZoneLoaded);
    EXPECT_EQ(reads, 2) << "the baseline and the newly loaded sample";
    for (int i = 1; i < kSharedLoadsPerMemoryReading; ++i)
        watchMemoryAfterLoad(false, 4000, false, 0);
    EXPECT_EQ(reads, 2);
    watchMemoryAfterLoad(false, 4000, false, 0);
    EXPECT_EQ(reads, 3) << "a long run of pooled samples still reads";

    // Memory taken by others shows within one run of pooled samples.
    g_free = 512 * 1024;
    hl::pushAnswer(ui::AlertButton::No);
    int zones = 0;
    int result = kZoneLoaded;
    while (result == kZoneLoaded && zones < 2 * kSharedLoadsPerMemoryReading) {
        result = watchMemoryAfterLoad(false, 4000, false, 0);
        ++zones;
    }
    EXPECT_EQ(result, kZoneStop);
    EXPECT_EQ(zones, kSharedLoadsPerMemoryReading);
    EXPECT_EQ(alerts().size(), 1u);

    // A newly loaded sample sees low memory at once.
    g_free = std::int64_t(1) << 40;
    beginLoadBatch();
    watchMemoryAfterLoad(false, 4000, false, 0);
    g_free = 512 * 1024;
    hl::pushAnswer(ui::AlertButton::No);
    EXPECT_EQ(watchMemoryAfterLoad(true, 4000, false, 0), kZoneStop);
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(ZoneLoading, ReplacementFolderRedirectsEveryLocation)
{
    EXPECT_EQ(native(redirectSampleLocation(pathOf("/a/b/snare.wav"))), "/a/b/snare.wav");
    sampleReplacementFolder() = pathOf("/R/");
    EXPECT_EQ(native(redirectSampleLocation(pathOf("/x/y/snare.wav"))), "/R/snare.wav");
    LocationPath inside;
    inside.appendItem(LocationItem(LocationItem::kDirectory, String("Drums")));
    inside.appendItem(LocationItem(LocationItem::kFile, String("Kick")));
    LocationPath member;
    member.makeContainerItemPath(pathOf("/old/lib/drums.mvs"), inside);
    const LocationPath moved = redirectSampleLocation(member);
    EXPECT_EQ(moved.kind(), LocationPath::kInContainer);
    EXPECT_EQ(native(moved.containerFilePath()), "/R/drums.mvs");
    EXPECT_TRUE(moved.pathInsideContainer().equals(inside, true));
}

TEST(SliceKeys, ValuesAndIndices)
{
    struct Case {
        const char* name;
        const char* value;
        bool ok;
        std::int32_t index;
        std::int64_t position, flags;
    };
    const Case cases[] = {
        {"slice_3", "1000:2", true, 3, 1000, 2},
        {"slice_3", "1000", true, 3, 1000, 0},
        {"slice_0", "7 12", true, 0, 7, 12},
        {"slice_12", "5:", true, 12, 5, 0},
        {"slice_", "1:1", false, 0, 0, 0},
        {"slice_x", "1:1", false, 0, 0, 0},
        {"slice_1a", "1:1", false, 0, 0, 0},
        {"file", "1:1", false, 0, 0, 0},
        {"slice_1", ":5", false, 0, 0, 0},
        {"slice_99999999999", "1", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SliceKey k;
        ASSERT_EQ(parseSliceKey(c.name, c.value, k), c.ok) << c.name << "=" << c.value;
        if (c.ok) {
            EXPECT_EQ(k.index, c.index);
            EXPECT_EQ(k.position, c.position);
            EXPECT_EQ(k.flags, c.flags);
        }
    }
    EXPECT_EQ(scaleSlicePosition(1000, 2.0), 500);
    EXPECT_EQ(scaleSlicePosition(1001, 2.0), 501);
    EXPECT_EQ(scaleSlicePosition(1000, 0.0), 1000) << "a ratio that cannot be right counts as 1";
    EXPECT_EQ(scaleSlicePosition(std::int64_t(1) << 40, 1.0), 2147483647);
}

} // namespace
} // namespace zorvik
