// Giving zones their samples: the user's answers to failed loads, the memory
// watch of a batch, sample references of zone elements with their slices,
// and how the zone is fitted to the sample it receives.
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/streaming/DialogTestSupport.h"
#include "Engine/Samples/PatchLoadSandbox.h"
#include "Engine/Samples/SampleLocator.h"
#include "Engine/Samples/SamplePool.h"
#include "Engine/Samples/ZoneSampleLoading.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace ui = oslayer::ui;
namespace hl = oslayer::ui::headless;

enum Button {
    kFindButton = 402,
    kAutoFindButton = 403,
    kAbortButton = 404,
    kIgnoreButton = 405,
    kRetryButton = 406
};

// Gives the one text form used for the keys of g_files, for the log in g_loads and for the
// expected paths, so that they can be compared as strings.
std::string native(const LocationPath& p)
{
    std::string out;
    p.toNativePath(out);
    return out;
}

// Slashes separate the parts; callers that mean a folder end the text with one, as patchFolder()
// does.
LocationPath pathOf(const std::string& text)
{
    LocationPath l;
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

// What the stand-in loader gives for a file: a result, or a sample of this shape.
struct FakeFile {
    // Anything but 0 is handed back as the loader's answer before a sample is allocated.
    int result = 0;
    int failFirst = 0; // this many loads answer "cannot open" first
    std::int32_t frames = 8000;
    std::int32_t channels = 1;
    std::int32_t rate = 44100;
    // File frames for each held frame: at 2.0, frame 100 of the file is frame 50 of the held
    // sample.
    double rateRatio = 1.0;
    SampleLoop loop0{};
    // Positions in held frames; when empty, the sample's slice list is left alone.
    std::vector<std::int32_t> loopSlices;
};
std::map<std::string, FakeFile> g_files;
std::vector<std::string> g_loads;

// The path is logged before it is looked up, so failed attempts count in g_loads too. An unknown
// file, a remaining failFirst and a fixed result are tried in that order, and each returns before
// the sample is touched.
int fakeLoad(SampleData& s, const LocationPath& path, bool, std::int32_t)
{
    const std::string name = native(path);
    g_loads.push_back(name);
    auto it = g_files.find(name);
    if (it == g_files.end())
        return kSampleCannotOpen;
    // Taken by reference, since the countdown of failFirst has to last until the next attempt on
    // the same file.
    FakeFile& f = it->second;
    if (f.failFirst > 0) {
        --f.failFirst;
        return kSampleCannotOpen;
    }
    if (f.result != 0)
        return f.result;
    s.allocate(f.channels, 16, static_cast<float>(f.rate), f.frames);
    s.rate = f.rate;
    s.rateRatio = f.rateRatio;
    s.path = path;
    s.loops[0] = f.loop0;
    if (!f.loopSlices.empty()) {
        s.loopSlices.resize(static_cast<std::int32_t>(f.loopSlices.size()), f.frames);
        for (std::size_t i = 0; i < f.loopSlices.size(); ++i)
            s.loopSlices.setPosition(static_cast<std::int32_t>(i), f.loopSlices[i]);
    }
    return 0;
}

// What the memory probe reports. SetUp makes it huge, so the low-memory warning stays away unless
// a test lowers it.
std::int64_t g_free = 0;
std::int64_t fakeFree()
{
    return g_free;
}

// Takes every dialog shown since the last call and counts those about a missing sample. The others
// are dropped with them, so a test that looks for another dialog has to call takeDialogs itself.
std::size_t missingQuestions()
{
    std::size_t n = 0;
    for (const auto& d : hl::takeDialogs())
        if (d.id == kMissingSampleDialog)
            ++n;
    return n;
}

class ZoneSample : public test::PatchLoadSandbox {
protected:
    void SetUp() override
    {
        test::PatchLoadSandbox::SetUp();
        // A fatal failure in the base SetUp returns only from that function; without this check
        // the setup would go on in a half-made sandbox.
        if (HasFatalFailure())
            return;
        setFreeMemoryProbe(&fakeFree);
        g_free = std::int64_t(1) << 40;
        g_files.clear();
        g_loads.clear();
        pool.setEngineSampleRate(44100);
        pool.setLoader(&fakeLoad);
        zone.group = &group;
    }
    void TearDown() override
    {
        // The reference goes back while the pool still exists. Tests that release the sample
        // themselves set the pointer to null, which skips this.
        if (zone.sample)
            pool.release(zone.sample, true);
        test::PatchLoadSandbox::TearDown();
    }
    // A sample file the stand-in loader knows, present on disk too (for the searches).
    std::string addFile(const std::string& relative, FakeFile f = {})
    {
        const fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        // One byte is enough for a search to find the file, since the frames come from g_files.
        std::ofstream(p) << "x";
        // Replaces an earlier entry for the same path, so a loop can give one file name a new
        // shape in each case.
        g_files[p.string()] = f;
        return p.string();
    }
    LocationPath patchFolder() const { return pathOf((root / "patch").string() + "/"); }
    // Shortens the long call to what the tests vary. With keepLoops false the loops are laid out
    // as for a new zone; firstOfBatch true lets the memory warning come once more.
    std::int32_t load(const std::string& file, bool keepLoops = false, bool firstOfBatch = true)
    {
        return zone.loadSample(
            pathOf(file), patchFolder(), pool, false, 0, nullptr, keepLoops, firstOfBatch, 0, true);
    }

    SamplePool pool;
    Group group;
    Zone zone;
};

TEST_F(ZoneSample, AnswersToAMissingSample)
{
    struct Case {
        const char* what;
        // The answers in the order the dialogs get them, with 0 for closing the window. Their
        // number is also the number of questions expected.
        std::vector<int> buttons;
        bool nonInteractive;
        std::int32_t result;
        const char* loadedFrom; // relative to the test folder; null: no sample
    };
    const Case cases[] = {
        {"Ignore", {kIgnoreButton}, false, kZoneIgnored, nullptr},
        {"dialog closed", {0}, false, kZoneIgnored, nullptr},
        {"Abort Loading", {kAbortButton}, false, kZoneStop, nullptr},
        {"Retry, file still missing, then Ignore", {kRetryButton, kIgnoreButton}, false, kZoneIgnored,
            nullptr},
        {"Find", {kFindButton}, true, kZoneLoaded, "chosen/snare.wav"},
        {"Auto-Find in the patch's folder", {kAutoFindButton}, true, kZoneLoaded, "patch/snare.wav"},
    };
    // Both files bear the name asked for, so only the folder of the loaded one tells whether Find
    // or Auto-Find picked it.
    addFile("chosen/snare.wav");
    addFile("patch/snare.wav");
    for (const Case& c : cases) {
        beginPatchLoad();
        gProgramSettings.autoSearchNonInteractive = c.nonInteractive ? 1 : 0;
        for (int b : c.buttons) {
            if (b)
                hl::pushClick(kMissingSampleDialog, b);
            else
                hl::pushClose(kMissingSampleDialog);
        }
        // Find goes on to a file dialog, which needs an answer of its own besides the click.
        if (c.buttons.front() == kFindButton)
            hl::pushFileAnswer((root / "chosen/snare.wav").string());
        // g_files has no such path, so the loader answers "cannot open" and the question comes up.
        const std::int32_t r = load("/gone/snare.wav");
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(missingQuestions(), c.buttons.size()) << c.what;
        if (c.loadedFrom) {
            ASSERT_NE(zone.sample, nullptr) << c.what;
            EXPECT_EQ(native(zone.sample->path), (root / c.loadedFrom).string()) << c.what;
        } else {
            EXPECT_EQ(zone.sample, nullptr) << c.what;
        }
        // The next case must start without a sample, or its check for null would see this one.
        if (zone.sample) {
            pool.release(zone.sample, true);
            zone.sample = nullptr;
        }
        // Takes away the file requests and alerts of this case before the next one starts.
        hl::takeFileRequests();
        hl::takeShown();
    }
}

TEST_F(ZoneSample, RetryLoadsAgainFromTheSameLocation)
{
    FakeFile late;
    late.failFirst = 1; // appears after the first attempt
    const std::string file = addFile("lib/kick.wav", late);
    // One click is enough: the first load uses up failFirst, and the load after Retry succeeds.
    hl::pushClick(kMissingSampleDialog, kRetryButton);
    EXPECT_EQ(load(file), kZoneLoaded);
    EXPECT_EQ(missingQuestions(), 1u);
    ASSERT_NE(zone.sample, nullptr);
    EXPECT_EQ(g_loads, (std::vector<std::string>{file, file}));
}

TEST_F(ZoneSample, DamagedFilesAskWhetherToGoOnAndLeaveNoSample)
{
    struct Case {
        int loadResult;
        ui::AlertButton answer;
        std::int32_t result;
    };
    // Yes goes on with the batch and the result names the kind of failure, no memory or damaged.
    // No gives kZoneStop for either kind.
    const Case cases[] = {
        {kSampleCannotLoad, ui::AlertButton::Yes, kZoneNoMemory},
        {kSampleCannotLoad, ui::AlertButton::No, kZoneStop},
        {kSampleNotThisFormat, ui::AlertButton::Yes, kZoneDamaged},
        {kSampleUnsupported, ui::AlertButton::Yes, kZoneDamaged},
        {kSampleCorrupt, ui::AlertButton::No, kZoneStop},
    };
    for (const Case& c : cases) {
        FakeFile f;
        f.result = c.loadResult;
        const std::string file = addFile("lib/bad.wav", f);
        hl::pushAnswer(c.answer);
        EXPECT_EQ(load(file), c.result) << c.loadResult;
        EXPECT_EQ(zone.sample, nullptr);
        const auto shown = hl::takeShown();
        ASSERT_EQ(shown.size(), 1u);
        // The alert has to name the file, or the user could not tell which of many samples failed.
        EXPECT_NE(shown[0].text.find("bad.wav"), std::string::npos);
        EXPECT_EQ(missingQuestions(), 0u);
        // The pool record taken for the attempt must be given back when the load fails.
        EXPECT_EQ(pool.usedCount(), 0);
    }
}

TEST_F(ZoneSample, MemoryWarningOncePerBatchAndNoKeepsTheSample)
{
    const std::string a = addFile("lib/a.wav");
    const std::string b = addFile("lib/b.wav");
    const std::string c = addFile("lib/c.wav");
    g_free = 900 * 1024;
    hl::pushAnswer(ui::AlertButton::Yes);
    EXPECT_EQ(load(a, false, true), kZoneLoaded);
    Zone second;
    // Passes false for firstOfBatch and queues no answer: the warning already came with the first
    // zone.
    EXPECT_EQ(second.loadSample(pathOf(b), patchFolder(), pool, false, 0, nullptr, false, false, 0, true),
        kZoneLoaded);
    EXPECT_EQ(hl::takeShown().size(), 1u) << "one warning for the batch";
    // Two samples of 8000 mono frames at 2 bytes each make 32000 bytes.
    EXPECT_EQ(zoneLoadState().bytesLoaded, 2 * 8000 * 2);

    // A new batch warns again; No stops loading but the zone keeps its sample.
    Zone third;
    hl::pushAnswer(ui::AlertButton::No);
    EXPECT_EQ(
        third.loadSample(pathOf(c), patchFolder(), pool, false, 0, nullptr, false, true, 0, true), kZoneStop);
    // No stops the batch, not this load: the sample stays with the zone although the result is
    // kZoneStop, so a caller that gets kZoneStop may still have a sample to release.
    EXPECT_NE(third.sample, nullptr);
    const auto shown = hl::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
        "Physical memory is getting low!\nLoading more samples might cause problems\n\nReally proceed "
        "loading?");
    // TearDown gives back only the fixture zone's sample; these two belong to zones local to the
    // test.
    pool.release(second.sample, true);
    pool.release(third.sample, true);
}

TEST_F(ZoneSample, ReloadingGivesTheOldSampleBack)
{
    const std::string a = addFile("lib/a.wav");
    const std::string b = addFile("lib/b.wav");
    ASSERT_EQ(load(a), kZoneLoaded);
    ASSERT_EQ(load(b), kZoneLoaded);
    EXPECT_EQ(native(zone.sample->path), b);
    // Loading into a zone that has a sample releases the old one. A count of 2 here would mean
    // that each reload leaves a sample behind.
    EXPECT_EQ(pool.usedCount(), 1) << "the first sample was freed";
    EXPECT_EQ(pool.refCount(pool.indexOf(zone.sample)), 1);
}

TEST_F(ZoneSample, ReplacementFolderRedirectsTheLoad)
{
    const std::string moved = addFile("R/snare.wav");
    sampleReplacementFolder() = pathOf((root / "R").string() + "/");
    // Only the file name survives the redirection: /anywhere/else/snare.wav is looked for as
    // snare.wav in R.
    EXPECT_EQ(load("/anywhere/else/snare.wav"), kZoneLoaded);
    ASSERT_NE(zone.sample, nullptr);
    EXPECT_EQ(native(zone.sample->path), moved);
}

TEST_F(ZoneSample, LoopsOfANewZone)
{
    struct Case {
        const char* what;
        bool keepLoops;
        SampleLoop sampleLoop;
        std::int8_t zoneMode0;
        std::int32_t start0, length0;
        std::int8_t mode0;
    };
    SampleLoop fileLoop;
    fileLoop.start = 100;
    fileLoop.length = 50;
    fileLoop.mode = 3;
    // In the first case the played range runs from 200 to 8000 - 300 = 7700, so slot 0 gets 7500
    // frames. In the second the sample's loop of 50 frames from 100 takes its place. In the third
    // the zone's own mode is not kLoopNone, so its loop wins over the file's.
    const Case cases[] = {
        {"no loops: slot 0 spans the played range", false, {}, kLoopNone, 200, 8000 - 300 - 200, kLoopNone},
        {"the sample's loop is taken", false, fileLoop, kLoopNone, 100, 50, kLoopUntilEnd},
        {"a zone loop in use is kept", false, fileLoop, kLoopUntilRelease, 1000, 500, kLoopUntilRelease},
    };
    for (const Case& c : cases) {
        FakeFile f;
        f.frames = 8000;
        f.loop0 = c.sampleLoop;
        const std::string file = addFile("lib/loop.wav", f);
        // init() puts the zone back to its defaults between cases, so the group and the range are
        // set after it.
        zone.init();
        zone.group = &group;
        zone.sampleStart = 200;
        zone.sampleEnd = -300;
        zone.loops[0].mode = c.zoneMode0;
        zone.loops[0].loopStart = 1000;
        zone.loops[0].loopLength = 500;
        ASSERT_EQ(load(file, c.keepLoops), kZoneLoaded) << c.what;
        EXPECT_EQ(zone.loops[0].mode, c.mode0) << c.what;
        EXPECT_EQ(zone.loops[0].loopStart, c.start0) << c.what;
        EXPECT_EQ(zone.loops[0].loopLength, c.length0) << c.what;
        // The other slots are laid end to end: slot 3 starts at 3000 and slot 7 ends at 8000, the
        // sample's last frame.
        for (int k = 1; k < kZoneLoops; ++k) {
            EXPECT_EQ(zone.loops[k].loopStart, 1000 * k) << c.what << " slot " << k;
            EXPECT_EQ(zone.loops[k].loopLength, 1000) << c.what << " slot " << k;
        }
        pool.release(zone.sample, true);
        zone.sample = nullptr;
    }
}

TEST_F(ZoneSample, RangeAndLoopsFromThePatchAreClampedIntoTheSample)
{
    FakeFile f;
    f.frames = 1000;
    const std::string file = addFile("lib/short.wav", f);
    // Both lie far outside 1000 frames: an end of -4000 would be frame -3000. The checks ask for a
    // valid range, not for exact values.
    zone.sampleStart = 5000;
    zone.sampleEnd = -4000;
    zone.loops[2].mode = kLoopUntilEnd;
    zone.loops[2].loopStart = 990;
    zone.loops[2].loopLength = 100000;
    ASSERT_EQ(load(file, true), kZoneLoaded);
    EXPECT_GE(zone.sampleStart, 0);
    EXPECT_LE(zone.sampleStart, 1000 - kMinZoneFrames);
    // 1000 + sampleEnd is the frame where playing ends, so the difference is the played length.
    EXPECT_GE(1000 + zone.sampleEnd - zone.sampleStart, kMinZoneFrames);
    EXPECT_LE(zone.loops[2].loopStart, 1000 - kMinZoneFrames);
    EXPECT_GE(zone.loops[2].loopLength, kMinZoneFrames);
    EXPECT_LE(zone.loops[2].loopStart + zone.loops[2].loopLength, 1000);
}

TEST_F(ZoneSample, StereoFlagFollowsTheSample)
{
    FakeFile mono, stereo;
    stereo.channels = 2;
    const std::string m = addFile("lib/m.wav", mono);
    const std::string s = addFile("lib/s.wav", stereo);
    // Stereo comes first, so the mono load has to clear the flag and not just leave it unset.
    ASSERT_EQ(load(s), kZoneLoaded);
    EXPECT_EQ(zone.stereo, 1);
    ASSERT_EQ(load(m), kZoneLoaded);
    EXPECT_EQ(zone.stereo, 0);
}

// --- sample references of zone elements ---

TEST_F(ZoneSample, RelativeReferenceIsLookedUpFromThePatchFolder)
{
    const std::string file = addFile("Samples/snare.wav");
    // Read from the patch folder: ".." leads from patch up to the test folder, then down into
    // Samples.
    const std::vector<ValuePairNode> keys = {{"file", "..\\Samples\\snare.wav"}};
    EXPECT_EQ(zone.readSampleReference(keys, pool, patchFolder(), 0, false, 0, nullptr, true), kZoneLoaded);
    ASSERT_FALSE(g_loads.empty());
    // The very first load must already hit the file, with no attempt at another location before
    // it.
    EXPECT_EQ(g_loads.front(), file);
}

TEST_F(ZoneSample, OneLineReferenceAndNoReference)
{
    const std::string file = addFile("lib/hat.wav");
    // The file_ex key holds a whole location in its serialized one-line form, while the file key
    // holds a path as text.
    const std::vector<ValuePairNode> keys = {{"file_ex", std::string(pathOf(file).serialize().c_str())}};
    EXPECT_EQ(zone.readSampleReference(keys, pool, patchFolder(), 0, false, 0, nullptr, true), kZoneLoaded);
    ASSERT_NE(zone.sample, nullptr);
    EXPECT_EQ(native(zone.sample->path), file);

    Zone none;
    // A slice, a damaged location and an unknown key name no sample between them, so the zone is
    // passed over without a question to the user.
    const std::vector<ValuePairNode> nothing = {{"slice_0", "10:0"}, {"file_ex", "@damaged"}, {"other", "1"}};
    EXPECT_EQ(
        none.readSampleReference(nothing, pool, patchFolder(), 0, false, 0, nullptr, true), kZoneIgnored);
    EXPECT_EQ(none.sample, nullptr);
    EXPECT_EQ(missingQuestions(), 0u);
}

// A loader keeps the last location read for the next zone: a repeated text
// finds the same sample, and any other text (another key kind, a damaged
// one) is read afresh, never answered from what was kept.
TEST_F(ZoneSample, RepeatedReferencesFindWhatFreshReadsFind)
{
    const std::string a = addFile("lib/a.wav");
    const std::string b = addFile("Samples/b.wav");
    const std::string refA = std::string(pathOf(a).serialize().c_str());
    const std::string relativeB = "..\\Samples\\b.wav";
    const struct {
        const char* what;
        std::vector<ValuePairNode> keys;
        std::int32_t result;
        std::string file; // empty: no sample
    } zones[] = {
        {"first", {{"file_ex", refA}}, kZoneLoaded, a},
        {"same text", {{"file_ex", refA}}, kZoneLoaded, a},
        {"relative display text", {{"file", relativeB}}, kZoneLoaded, b},
        {"same text read as one-line form", {{"file_ex", relativeB}}, kZoneIgnored, ""},
        {"display text again", {{"file", relativeB}}, kZoneLoaded, b},
        {"damaged", {{"file_ex", "@damaged"}}, kZoneIgnored, ""},
        {"after the damaged one", {{"file_ex", refA}}, kZoneLoaded, a},
        {"damaged again", {{"file_ex", "@damaged"}}, kZoneIgnored, ""},
        {"two keys", {{"file_ex", refA}, {"file", relativeB}}, kZoneLoaded, b},
        {"the first of them again", {{"file_ex", refA}}, kZoneLoaded, a},
    };
    // One memo serves all rows, so their order is part of the test. The fourth row repeats the
    // text of the third under the other key; a memo that compared the text alone would answer with
    // b.wav where a fresh read finds nothing. Where a row has both keys, the later one decides.
    SampleReferenceMemo memo;
    for (const auto& c : zones) {
        SCOPED_TRACE(c.what);
        Zone z;
        z.group = &group;
        EXPECT_EQ(
            z.readSampleReference(c.keys, pool, patchFolder(), 0, false, 0, nullptr, false, &memo), c.result);
        if (c.file.empty()) {
            EXPECT_EQ(z.sample, nullptr);
            continue;
        }
        ASSERT_NE(z.sample, nullptr);
        EXPECT_EQ(native(z.sample->path), c.file);
        // With the reference given back before the next row, a repeated text has to find its
        // sample without a zone still holding it.
        pool.release(z.sample, true);
    }
    EXPECT_EQ(missingQuestions(), 0u);
}

// Zones that keep their samples, as a loaded instrument's do: with the memo
// every zone gets what a loader without it gives, the same pooled record,
// loops, questions and file loads, whatever the texts, folders, cases,
// missing files, preload starts, replacement folder and freed records.
TEST_F(ZoneSample, HeldReferencesGiveWhatAFreshLoaderGives)
{
    FakeFile half;
    half.rateRatio = 2.0; // held at half the file's rate: loops are scaled
    const std::string a = addFile("lib/a.wav", half);
    const std::string otherA = addFile("other/a.wav");
    // The two names differ only in the case of one letter, and must still get pool records of
    // their own.
    const std::string lower = addFile("lib/kick.wav", half);
    const std::string upper = addFile("lib/Kick.wav", half);
    addFile("Samples/b.wav", half);
    // Found only through the replacement folder; gone/gone.wav, the location in refGone, is not
    // created.
    addFile("spare/gone.wav");
    const std::string refA = std::string(pathOf(a).serialize().c_str());
    const std::string refOtherA = std::string(pathOf(otherA).serialize().c_str());
    const std::string refLower = std::string(pathOf(lower).serialize().c_str());
    const std::string refUpper = std::string(pathOf(upper).serialize().c_str());
    const std::string refGone = std::string(pathOf((root / "gone/gone.wav").string()).serialize().c_str());
    const std::string relativeB = "..\\Samples\\b.wav";
    const std::string spare = (root / "spare").string() + "/";
    struct Step {
        const char* what;
        std::vector<ValuePairNode> keys;
        std::int32_t loopStart = 0; // loop 0 plays until its end when its length is above 0
        std::int32_t loopLength = 0;
        std::int32_t sampleStart = 0;
        bool streamed = false; // the zone's group streams (preload 4096 frames)
        bool missing = false; // the missing-sample question comes and is answered Ignore
        // Null leaves the folder of the step before in force, which is what "redirected again"
        // relies on.
        const char* replacement = nullptr; // set before the zone ("" empties it)
        bool letGo = false; // the zone lets its sample go after loading
    };
    // The order matters: most steps change one thing from the step before, such as the loops, the
    // folder or the preload start, so that a memo which overlooks that thing gives a wrong answer.
    const Step steps[] = {
        {"first", {{"file_ex", refA}}, 100, 2000},
        {"same text, same loops", {{"file_ex", refA}}, 100, 2000},
        {"same name in another folder, same loops, other ratio", {{"file_ex", refOtherA}}, 100, 2000},
        {"again", {{"file_ex", refOtherA}}, 100, 2000},
        {"first text, other loops", {{"file_ex", refA}}, 101, 3001},
        {"same text, no loop", {{"file_ex", refA}}},
        {"lower case", {{"file_ex", refLower}}},
        {"upper case", {{"file_ex", refUpper}}},
        {"upper case again", {{"file_ex", refUpper}}},
        {"relative display text", {{"file", relativeB}}, 7, 9},
        {"relative again", {{"file", relativeB}}, 7, 9},
        {"missing", {{"file_ex", refGone}}, 0, 0, 0, false, true},
        {"missing again", {{"file_ex", refGone}}, 0, 0, 0, false, true},
        {"streamed from 0", {{"file_ex", refA}}, 0, 0, 0, true},
        {"streamed from 0 again", {{"file_ex", refA}}, 0, 0, 0, true},
        {"streamed from 100", {{"file_ex", refA}}, 0, 0, 100, true},
        {"not streamed", {{"file_ex", refA}}},
        {"let go", {{"file_ex", refLower}}, 0, 0, 0, false, false, nullptr, true},
        {"after the last holder let go", {{"file_ex", refLower}}, 0, 0, 0, false, false, nullptr, true},
        {"and again", {{"file_ex", refLower}}},
        {"redirected", {{"file_ex", refGone}}, 0, 0, 0, false, false, spare.c_str()},
        {"redirected again", {{"file_ex", refGone}}},
        {"no longer redirected", {{"file_ex", refGone}}, 0, 0, 0, false, true, ""},
        {"back to the first", {{"file_ex", refA}}, 100, 2000},
    };
    struct Outcome {
        std::int32_t result = 0;
        // The number of the pool record. Both runs fill a new pool in the same order, so equal
        // numbers mean that the same record was shared or a new one made at the same step.
        std::int32_t index = -1;
        std::string file;
        // Start and length of each loop in turn, so entry 1 is the length of loop 0.
        std::vector<std::int32_t> loops;
        std::size_t questions = 0;
        // A running total since the start of the run: one load too many shows at its own step and
        // stays in the later ones.
        std::size_t loads = 0;
    };
    Group streaming;
    streaming.playback.playbackMode = kModeStreaming;
    auto run = [&](bool withMemo) {
        // A new pool, an empty log and an empty replacement folder give both runs the same start;
        // otherwise the second would find the samples of the first.
        SamplePool own;
        own.setEngineSampleRate(44100);
        own.setLoader(&fakeLoad);
        g_loads.clear();
        sampleReplacementFolder().clear();
        SampleReferenceMemo memo;
        std::vector<Outcome> out;
        // Keeps the zones and their references until the end of the run, so later steps meet
        // records that are still in use.
        std::vector<std::unique_ptr<Zone>> held;
        for (const Step& c : steps) {
            if (c.replacement)
                sampleReplacementFolder() = c.replacement[0] ? pathOf(c.replacement) : LocationPath();
            // Queued only where the question is expected; one that comes up elsewhere shows in the
            // count of questions.
            if (c.missing)
                hl::pushClick(kMissingSampleDialog, kIgnoreButton);
            auto z = std::make_unique<Zone>();
            z->group = c.streamed ? &streaming : &group;
            z->sampleStart = c.sampleStart;
            if (c.loopLength > 0) {
                z->loops[0].mode = kLoopUntilEnd;
                z->loops[0].loopStart = c.loopStart;
                z->loops[0].loopLength = c.loopLength;
            }
            Outcome o;
            o.result = z->readSampleReference(c.keys, own, patchFolder(), 0, false, c.streamed ? 4096 : 0,
                nullptr, false, withMemo ? &memo : nullptr);
            o.questions = missingQuestions();
            o.loads = g_loads.size();
            if (z->sample) {
                o.index = own.indexOf(z->sample);
                o.file = native(z->sample->path);
                for (const ZoneLoop& l : z->loops) {
                    o.loops.push_back(l.loopStart);
                    o.loops.push_back(l.loopLength);
                }
                if (c.letGo) {
                    // Gives the reference back before the next step reads the same text. The null
                    // keeps the closing loop from releasing it a second time.
                    own.release(z->sample, true);
                    z->sample = nullptr;
                }
            }
            out.push_back(o);
            held.push_back(std::move(z));
        }
        // The references have to go back before the pool, local to this run, is destroyed.
        for (const auto& z : held)
            if (z->sample)
                own.release(z->sample, true);
        // The replacement folder outlives the run, so a path left in it would redirect whatever
        // loads next.
        sampleReplacementFolder().clear();
        return out;
    };
    // The run without the memo sets the standard by which the other is judged.
    const std::vector<Outcome> fresh = run(false);
    const std::vector<Outcome> remembered = run(true);
    ASSERT_EQ(fresh.size(), remembered.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(remembered[i].result, fresh[i].result);
        EXPECT_EQ(remembered[i].index, fresh[i].index);
        EXPECT_EQ(remembered[i].file, fresh[i].file);
        EXPECT_EQ(remembered[i].loops, fresh[i].loops);
        EXPECT_EQ(remembered[i].questions, fresh[i].questions);
        EXPECT_EQ(remembered[i].loads, fresh[i].loads);
    }
    // What today's rules give, so that both runs agreeing means something.
    auto at = [&](const char* what) {
        // Finds a step by its text, so new steps can be put anywhere in the table without
        // renumbering the checks below.
        for (std::size_t i = 0; i < fresh.size(); ++i)
            if (std::strcmp(steps[i].what, what) == 0)
                return fresh[i];
        ADD_FAILURE() << what;
        return Outcome();
    };
    EXPECT_EQ(at("first").index, at("first text, other loops").index);
    // The sample is held at half the file's rate, so a loop start of 100 becomes 50.
    EXPECT_EQ(at("first").loops[0], 50);
    // 3001 / 2, rounded down.
    EXPECT_EQ(at("first text, other loops").loops[1], 1500);
    const Outcome other = at("same name in another folder, same loops, other ratio");
    EXPECT_NE(other.index, at("first").index);
    // This file has a ratio of 1.0 and the loop keeps its 2000 frames. A memo that reused the
    // scaled loop of the other a.wav would give 1000.
    EXPECT_EQ(other.loops[1], 2000);
    EXPECT_NE(at("lower case").index, at("upper case").index);
    EXPECT_EQ(at("upper case").index, at("upper case again").index);
    EXPECT_EQ(at("missing again").questions, 1u);
    EXPECT_EQ(at("missing again").result, kZoneIgnored);
    // A streamed sample keeps a preload from the zone's start, so it shares a record neither with
    // the fully held sample nor with a preload from another start.
    EXPECT_NE(at("streamed from 0").index, at("not streamed").index);
    EXPECT_NE(at("streamed from 0").index, at("streamed from 100").index);
    EXPECT_EQ(at("not streamed").index, at("first").index);
    EXPECT_EQ(at("redirected again").file, spare + "gone.wav");
    // Once the folder is emptied the same text must fail again, although the two steps before
    // found a file for it.
    EXPECT_EQ(at("no longer redirected").result, kZoneIgnored);
}

TEST_F(ZoneSample, SliceKeysInEitherOrderAndMovedToTheHeldRate)
{
    FakeFile half;
    half.frames = 4000;
    half.rateRatio = 2.0; // held at half the file's rate
    const std::string file = addFile("lib/loop.wav", half);
    const std::string ref = std::string(pathOf(file).serialize().c_str());
    // The same keys forwards and backwards, so the slices are read both before and after the
    // sample they belong to. Markers must come out by position, and scaled although the ratio is
    // known only once the sample is loaded: 400 becomes 200, 1000 becomes 500 and 8000 becomes
    // 4000, the held length. The part after the colon gives the flags; without it they are 0.
    const std::vector<std::vector<ValuePairNode>> orders = {
        {{"slice_0", "0:0"}, {"slice_1", "400"}, {"slice_2", "1000:1"}, {"slice_3", "8000:0"},
            {"file_ex", ref}},
        {{"file_ex", ref}, {"slice_3", "8000:0"}, {"slice_2", "1000:1"}, {"slice_1", "400"},
            {"slice_0", "0:0"}},
    };
    for (const auto& keys : orders) {
        Zone z;
        z.group = &group;
        ASSERT_EQ(z.readSampleReference(keys, pool, patchFolder(), 0, false, 0, nullptr, true), kZoneLoaded);
        const MarkerList& m = z.sliceMarkers;
        // Four, not six: no extra boundary markers are added where slices already lie at 0 and
        // 4000.
        ASSERT_EQ(m.count(), 4);
        EXPECT_EQ(m.position(0), 0);
        EXPECT_EQ(m.position(1), 200);
        EXPECT_EQ(m.flags(1), 0);
        EXPECT_EQ(m.position(2), 500);
        EXPECT_EQ(m.flags(2), MarkerList::kLocked);
        // Slices already at the sample's start and end serve as its boundaries.
        EXPECT_EQ(m.position(3), 4000);
        EXPECT_EQ(m.startMarkerIndex, 0);
        EXPECT_EQ(m.endMarkerIndex, 3);
        pool.release(z.sample, true);
    }
}

TEST_F(ZoneSample, SliceRecordsNamingMarkersOutsideTheListAreDropped)
{
    FakeFile f;
    f.frames = 1000;
    const std::string file = addFile("lib/loop.wav", f);
    const std::vector<ValuePairNode> keys = {
        {"file_ex", std::string(pathOf(file).serialize().c_str())}, {"slice_0", "0"},
        {"slice_2000000000", "500:1"}, // two records, index far beyond them
        {"slice_1", "99999999:0"}, // beyond the sample
    };
    ASSERT_EQ(zone.readSampleReference(keys, pool, patchFolder(), 0, false, 0, nullptr, true), kZoneLoaded);
    // Any number of markers may remain, but those that do must lie within the 1000 frames. The
    // 2000000000 in the key must not serve as a list size or index.
    for (std::int32_t i = 0; i < zone.sliceMarkers.count(); ++i) {
        EXPECT_GE(zone.sliceMarkers.position(i), 0);
        EXPECT_LE(zone.sliceMarkers.position(i), 1000);
    }
}

TEST_F(ZoneSample, SlicesOfALoopFileAndLoopsSnappedInSliceMachineMode)
{
    FakeFile f;
    f.frames = 4000;
    f.loopSlices = {0, 1000, 2000, 3000, 4000};
    const std::string file = addFile("lib/beat.wav", f);
    group.playback.playbackMode = Group::kSliceMachine;
    // No slice lies at 500, so a boundary marker is put between 0 and 1000 and becomes marker 1.
    // The end of the range meets the slice at 4000, which serves as marker 5 without a new one.
    zone.sampleStart = 500;
    zone.loops[0].mode = kLoopUntilEnd;
    zone.loops[0].loopStart = 1100;
    zone.loops[0].loopLength = 1800;
    ASSERT_EQ(load(file, true), kZoneLoaded);
    const MarkerList& m = zone.sliceMarkers;
    ASSERT_EQ(m.count(), 6) << "the five slices and the start boundary";
    EXPECT_EQ(m.position(1), 500);
    EXPECT_EQ(m.flags(1), MarkerList::kBoundary);
    EXPECT_EQ(m.startMarkerIndex, 1);
    EXPECT_EQ(m.flags(5), 0) << "a slice at the end stays a slice";
    EXPECT_EQ(m.endMarkerIndex, 5);
    // The loop ran from 1100 to 2900. Each end goes to its nearest marker, 1000 and 3000, which
    // makes 2000 frames.
    EXPECT_EQ(zone.loops[0].loopStart, 1000);
    EXPECT_EQ(zone.loops[0].loopLength, 2000);
}

TEST_F(ZoneSample, AnalysisMarkersOfTheGrainModes)
{
    FakeFile f;
    f.frames = 44100;
    const std::string file = addFile("lib/tone.wav", f);

    // tone_machine: the periods are analysed under a window of the loader's
    // own and kept in the side file next to the sample.
    group.playback.playbackMode = 1;
    ASSERT_EQ(load(file), kZoneLoaded);
    EXPECT_EQ(ProgressWindow::openCount(), 0) << "the loader's own window is closed";
    bool shown = false;
    for (const auto& d : hl::takeDialogs())
        shown = shown || d.id == kProgressDialog;
    EXPECT_TRUE(shown);
    bool sideFile = false;
    // Looks for the extension only, so the test does not depend on how the side file is named.
    for (const auto& e : fs::directory_iterator(root / "lib"))
        sideFile = sideFile || e.path().extension() == ".vac";
    EXPECT_TRUE(sideFile);

    // time_machine2: the onsets are computed once.
    pool.release(zone.sample, true);
    // Without the null the next load would take this for a sample still held and release it again.
    zone.sample = nullptr;
    group.playback.playbackMode = 5;
    ASSERT_EQ(load(file), kZoneLoaded);
    EXPECT_TRUE(zone.sample->onsetList().isAllocated());
}

TEST_F(ZoneSample, TimeMachine2GroupsGetTheOnsetsOfTheirSamples)
{
    MouseCursor::unload();
    MouseCursor::loadCursors();
    SamplerEngine e;
    Instrument* ins = e.multi().createSlot(0, 44100.0f, 0.0f, &e.voicePool(), 0);
    ASSERT_NE(ins, nullptr);
    if (ins->groupCount() == 0)
        ins->addDefaultGroup(44100.0f, 0.0f);
    ASSERT_NE(ins->addGroup(0, 44100.0f, 0.0f), nullptr);
    ASSERT_EQ(ins->groupCount(), 2);
    // Declared after the engine and so destroyed before it, which is why the zones' pointers are
    // cleared at the end of the test.
    SampleData tm2, other;
    for (SampleData* s : {&tm2, &other}) {
        s->allocate(1, 16, 44100.0f, 44100);
        s->targetRate = 44100;
        std::int16_t* f = s->channels16[0].frames();
        // 4410 frames are 100 ms at 44100 Hz. Each click is a burst of 200 frames followed by
        // silence, which gives the analysis ten clear onsets.
        for (int i = 0; i < 44100; ++i) // a click every 100 ms
            f[i] = (i % 4410) < 200 ? static_cast<std::int16_t>(20000 * std::sin(i * 0.3)) : 0;
    }
    Zone* a = ins->addZone(0);
    Zone* b = ins->addZone(1);
    ASSERT_TRUE(a && b);
    a->sample = &tm2;
    b->sample = &other;
    ins->group(0)->playback.playbackMode = 5;
    ins->group(0)->playback.analysisGrainSize = 2;

    ins->prepareTimeMachine2Samples(1); // sampler mode: nothing
    ins->prepareTimeMachine2Samples(7); // no such group
    // No cursor change means that neither call began an analysis: group 1 is in another mode and
    // group 7 does not exist.
    EXPECT_TRUE(hl::takeCursors().empty());
    ins->prepareTimeMachine2Samples(0);
    EXPECT_TRUE(tm2.onsetList().isAllocated());
    // The analysis notes the grain size it was made with, here the 2 set on the group.
    EXPECT_EQ(tm2.onsetList().lastOnsetAnalysis, 2);
    // The other sample belongs to a zone of group 1 and must stay without onsets.
    EXPECT_FALSE(other.onsetList().isAllocated());
    EXPECT_EQ(
        hl::takeCursors(), (std::vector<ui::CursorShape>{ui::CursorShape::Wait, ui::CursorShape::Arrow}));
    a->sample = nullptr;
    b->sample = nullptr;
    MouseCursor::unload();
}

// A loop file whose slice layout sits in a "QLX " application chunk: slice
// lengths 1000, 1500 and 1500.
void writeLoopFile(const fs::path& file)
{
    // 4 bytes of signature, 1020 of header and three slice records of 12 bytes: 1060 in all, an
    // even size, so the chunk needs no pad byte.
    std::vector<unsigned char> appl(4 + 1020 + 3 * 12, 0);
    std::memcpy(appl.data(), "QLX ", 4);
    // The number of slice records that follow the header.
    appl[4 + 11] = 3;
    auto be32 = [&](std::size_t at, std::uint32_t v) {
        // Highest byte first, as AIFF stores its numbers: 1000 is written as 00 00 03 E8.
        for (int i = 0; i < 4; ++i)
            appl[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    // Each end is the sum of the lengths so far: 1000, 1000 + 1500 = 2500, 2500 + 1500 = 4000.
    const std::uint32_t lengths[3] = {1000, 1500, 1500}, ends[3] = {1000, 2500, 4000};
    for (int k = 0; k < 3; ++k) {
        be32(4 + 1020 + 12 * k, lengths[k]);
        // A record has its length at byte 0 and its end at byte 8; the four bytes between stay 0.
        be32(4 + 1020 + 12 * k + 8, ends[k]);
    }
    std::vector<unsigned char> form
        = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'A', 'P', 'P', 'L'};
    const std::uint32_t size = static_cast<std::uint32_t>(appl.size());
    for (int i = 0; i < 4; ++i)
        form.push_back(static_cast<unsigned char>(size >> (24 - 8 * i)));
    form.insert(form.end(), appl.begin(), appl.end());
    // The size counts neither "FORM" nor the size field itself: 1080 bytes in all give 1072. It
    // can be filled in only now, over the four zeros left for it above.
    const std::uint32_t formSize = static_cast<std::uint32_t>(form.size() - 8);
    for (int i = 0; i < 4; ++i)
        form[4 + i] = static_cast<unsigned char>(formSize >> (24 - 8 * i));
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(form.data()), static_cast<std::streamsize>(form.size()));
}

TEST_F(ZoneSample, LoopFileSlicesBecomeTheZonesMarkers)
{
    FakeFile f;
    f.frames = 4000;
    const std::string file = addFile("lib/beat.qlx", f);
    // Must come after addFile, which writes its one byte to the same path and would wipe out the
    // slice layout.
    writeLoopFile(file);
    ASSERT_EQ(load(file), kZoneLoaded);
    const MarkerList& m = zone.sliceMarkers;
    ASSERT_GE(m.count(), 3);
    EXPECT_EQ(m.position(0), 0);
    // Markers stand where slices begin, so the second lies at the end of the first slice and the
    // third at 1000 + 1500.
    EXPECT_EQ(m.position(1), 1000);
    EXPECT_EQ(m.position(2), 2500);

    // Without slice data, or without a sample, nothing is built.
    Zone plain;
    EXPECT_EQ(plain.loadQlxSlices(pathOf(file)), -1);
    const std::string other = addFile("lib/plain.wav", f);
    // This zone has a sample, so the -1 comes from the file, which holds no slice layout.
    EXPECT_EQ(zone.loadQlxSlices(pathOf(other)), -1);
}

} // namespace
} // namespace zorvik
