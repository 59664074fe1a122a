/*
 * Checks how a lost sample is found again: which folders are searched, in which order and how
 * deep, what the user is asked, and what is remembered for later samples. Each test builds a small
 * folder tree under a temporary root, queues the answers to the coming dialogs, runs a search, and
 * then compares the result, the alerts shown and the visits recorded by a trace hook. Answers must
 * be queued before the search, in the order of the questions. Settings, favourites, hooks and the
 * replacement folder are shared by the whole process, so the fixture resets them before and after
 * each test.
 */
#include "Engine/Samples/SampleLocator.h"

#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/Favourites.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/streaming/DialogTestSupport.h"
#include "gp/Settings.h"
#include "oslayer/ui/Alert.h"
#include "oslayer/ui/Dialog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorvik {
namespace {

namespace fs = std::filesystem;
namespace ui = oslayer::ui;

// A monolith container: root folder with one sub-folder holding sample items.
std::vector<unsigned char> container(const std::string& folder, const std::vector<std::string>& samples)
{
    // Builds the bytes front to back: root header, one folder entry, the sub-folder's header, its
    // sample entries, then the sample items. The offsets are worked out beforehand from the fixed
    // record sizes, so a change to any lambda below must be matched in those sums.
    std::vector<unsigned char> b;
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto le16 = [&](std::uint16_t v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    };
    // An entry takes 135 bytes: a name field of 129, an offset of 4 and a type of 2. Cutting the
    // name to 128 keeps at least one zero after it and keeps the padding count from going below 1.
    auto entry = [&](const std::string& name, std::uint32_t offset, std::uint16_t type) {
        std::string n = name.substr(0, 128);
        b.insert(b.end(), n.begin(), n.end());
        b.insert(b.end(), 129 - n.size(), 0);
        le32(offset);
        le16(type);
    };
    // A header takes 4 + 2 + 8 + 4 + 4 = 22 bytes, the figure used in the offsets below.
    auto header = [&](std::uint32_t count) {
        le32(ContainerFile::kDirectoryMagic);
        le16(1);
        b.insert(b.end(), 8, 0);
        le32(count);
        b.insert(b.end(), 4, 0);
    };
    // The sub-folder starts after the root header and its single entry, at 157. With two samples,
    // the first item is at 157 + 22 + 270 = 449.
    const std::uint32_t sub = 22 + 135;
    const std::uint32_t firstSample = sub + 22 + 135 * static_cast<std::uint32_t>(samples.size());
    header(1);
    entry(folder, sub, 1);
    header(static_cast<std::uint32_t>(samples.size()));
    // Items are 31 bytes apart (4 + 2 + 25), so the second of two samples is at 480. Type 2 marks
    // a sample here, where the sub-folder above has type 1.
    for (std::size_t i = 0; i < samples.size(); ++i)
        entry(samples[i], firstSample + 31 * static_cast<std::uint32_t>(i), 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        le32(ContainerFile::kSampleMagic);
        le16(1);
        b.insert(b.end(), 25, 0x33);
    }
    return b;
}

// The slash at the end makes the text a folder path; without it the last name would be taken as a
// file, which is what filePath relies on.
LocationPath folderPath(const fs::path& p)
{
    std::string text = p.string() + "/";
    LocationPath l;
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

LocationPath filePath(const fs::path& p)
{
    std::string text = p.string();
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

// One call of the trace hook: the search stage, the folder relative to the test root, and the
// depth limit, where -1 means the whole tree and 0 the folder alone.
struct Visit {
    int stage;
    std::string folder;
    int depth;
    bool operator==(const Visit&) const = default;
};

// GoogleTest finds this overload by the argument's namespace and uses it to print visits in
// failure messages.
void PrintTo(const Visit& v, std::ostream* os)
{
    *os << "{" << v.stage << ", " << v.folder << ", " << v.depth << "}";
}

// Stands in for the QuickSearch database. It ignores the name asked for and hands out matches in
// order, then an empty path, which ends the candidates.
class FakeQuickSearch : public QuickSearchSource {
public:
    bool exists() override { return true; }
    LocationPath open(const LocationPath&, ProgressWindow*) override
    {
        // Starting again from the first match lets one object serve several searches, as long as
        // each begins with open.
        next = 0;
        return take();
    }
    LocationPath search(const LocationPath&, ProgressWindow*) override { return take(); }
    void close() override { ++closed; }
    LocationPath take() { return next < matches.size() ? matches[next++] : LocationPath(); }
    std::vector<LocationPath> matches;
    std::size_t next = 0;
    int closed = 0;
};

// Gives each test an empty folder tree, fresh settings and hooks that keep the search inside that
// tree instead of on the machine's real drives.
class SampleSearch : public test::HeadlessDialogs {
protected:
    void SetUp() override
    {
        test::HeadlessDialogs::SetUp();
        char tmpl[] = "/tmp/zorvik-search-XXXXXX";
        root = mkdtemp(tmpl);
        // The settings folder is inside the root and is named in the environment before the
        // settings are created, so a test works on its own settings and they go away with the
        // tree.
        fs::create_directories(root / "config");
        ::setenv("ZORVIK_CONFIG_DIR", (root / "config").c_str(), 1);
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
        ProgramSettings::resetToInitialState();
        gFavouritesRoot.clear();
        for (const char* d : {"patches/sub", "recent", "content/deep", "fav/inner", "own", "drive/lib"})
            fs::create_directories(root / d);
        // Records each visit. A folder's native path ends in a slash, which would survive in the
        // relative path, so it is stripped to let tests write "patches" and not "patches/".
        hooks.trace = [this](int stage, const LocationPath& folder, int depth) {
            std::string rel = fs::path(native(folder)).lexically_relative(root).string();
            while (!rel.empty() && rel.back() == '/')
                rel.pop_back();
            visits.push_back({stage, rel, depth});
        };
        hooks.sampleRoot = [this](const LocationPath&) { return folderPath(root / "own"); };
        // The sample's own root is listed among the drives on purpose: the first test expects it
        // once, at stage 9, and not again with the drives at stage 10.
        hooks.driveRoots = [this] {
            return std::vector<LocationPath>{folderPath(root / "own"), folderPath(root / "drive")};
        };
        // A test that changes hooks afterwards must pass them on again, as the QuickSearch test
        // does.
        setSampleSearchHooks(hooks);
        sampleReplacementFolder().clear();
    }
    void TearDown() override
    {
        // The hooks capture this fixture, so they are taken out before it is destroyed.
        setSampleSearchHooks({});
        gFavouritesRoot.clear();
        ProgramSettings::resetToInitialState();
        sampleReplacementFolder().clear();
        gpDestroySettings();
        ::unsetenv("ZORVIK_CONFIG_DIR");
        // With an error code, remove_all reports a failure without throwing, so the base class
        // teardown below still runs.
        std::error_code ec;
        fs::remove_all(root, ec);
        test::HeadlessDialogs::TearDown();
    }
    // Fills the list in memory and also saves it, so both copies hold the same favourites.
    void favourites(std::initializer_list<const char*> folders)
    {
        for (const char* f : folders)
            gFavouritesRoot.addEntry(folderPath(root / f), String(f));
        FavouritesStore::save(gFavouritesRoot);
    }
    void touch(const std::string& rel) { std::ofstream(root / rel) << "x"; }
    void writeBytes(const std::string& rel, const std::vector<unsigned char>& b)
    {
        std::ofstream out(root / rel, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Takes the alerts away as it reads them, so a second call in one test lists only those shown
    // since the first.
    std::vector<std::string> alertTexts()
    {
        std::vector<std::string> texts;
        for (const auto& a : ui::headless::takeShown())
            texts.push_back(a.text);
        return texts;
    }

    fs::path root;
    SampleSearchHooks hooks;
    std::vector<Visit> visits;
};

// Walks through nearly every stage: the sample exists only inside a container on the second drive,
// so all earlier places must be tried and fail first.
TEST_F(SampleSearch, PlacesAreSearchedInTheirFixedOrderUpToTheContainerOnADrive)
{
    ProgramSettings::rememberSearchLocation(folderPath(root / "recent"));
    ProgramSettings::setContentDir(folderPath(root / "content"));
    favourites({"fav", "fav/inner"});
    // A link loop in the content folder must not hold the search up.
    fs::create_directory_symlink(root / "content", root / "content/deep/loop");
    // A name that merely begins with the wanted one must not match; otherwise the search would end
    // in the content folder.
    touch("content/deep/snare.wav.bak");
    writeBytes("drive/lib/kit.mvs", container("Drums", {"Kick.wav", "Snare.WAV"}));

    ui::headless::pushAnswer(ui::AlertButton::Yes); // continue scanning the whole drive
    ui::headless::pushAnswer(ui::AlertButton::Yes); // use this sample?
    ui::headless::pushAnswer(ui::AlertButton::No); // for the remaining samples also?
    LocationPath location = filePath("/gone/away/snare.wav");
    ASSERT_TRUE(SampleLocator::autoFindSample(location, folderPath(root / "patches"), nullptr));

    // Favourites come up twice, first alone at depth 0 and later with their whole trees, and
    // "fav/inner" comes before "fav" although it was added second. Stages 5, 7 and 8 record no
    // visit in this setup.
    const std::vector<Visit> expected{
        {1, "patches", 1},
        {2, "recent", 0},
        {3, "content", -1},
        {4, "fav/inner", 0},
        {4, "fav", 0},
        {6, "fav/inner", -1},
        {6, "fav", -1},
        {9, "own", -1},
        {10, "drive", -1},
    };
    EXPECT_EQ(visits, expected);
    // The location is rewritten to point into the container, with the item's name as spelt there.
    EXPECT_EQ(location.kind(), LocationPath::kInContainer);
    ASSERT_NE(location.lastItem(), nullptr);
    EXPECT_STREQ(location.lastItem()->name.c_str(), "Snare.WAV") << "found whatever the letter case";
    EXPECT_STREQ(location.containerFilePath().fileItemPath().toText(0).c_str(), "kit.mvs");
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0],
        "Could not find sample so far.\nContinue scanning the whole drive? (this might take some time!)");
    // Only the start is compared, because the rest of the text depends on the random folder name.
    EXPECT_EQ(texts[1].rfind("use this sample?\n\n", 0), 0u);
    EXPECT_EQ(texts[2], "use this path for the remaining samples also?");
    // The last answer was No, so no folder is kept for later samples.
    EXPECT_TRUE(sampleReplacementFolder().isEmpty());
}

TEST_F(SampleSearch, PatchFolderAndItsSubFoldersComeFirst)
{
    // In this mode the first match is taken without a question, and its folder is remembered as if
    // the user had agreed to it.
    gProgramSettings.autoSearchNonInteractive = 1;
    // Two decoys surround the real file: a longer name in the same folder, and an exact name in a
    // favourite that would win if favourites were searched before the patch folder.
    touch("patches/sub/snare.wav.bak");
    touch("patches/sub/Snare.WAV");
    touch("fav/snare.wav");
    favourites({"fav"});
    LocationPath location = filePath("/old/snare.wav");
    ASSERT_TRUE(SampleLocator::autoFindSample(location, folderPath(root / "patches"), nullptr));
    EXPECT_EQ(native(location), (root / "patches/sub/Snare.WAV").string());
    // The file lies in "sub", yet there is one visit only: the trace reports the folder a stage
    // starts from, not the sub-folders it enters.
    EXPECT_EQ(visits, (std::vector<Visit>{{1, "patches", 1}}));
    EXPECT_TRUE(alertTexts().empty()) << "non-interactive: no question";
    EXPECT_EQ(native(sampleReplacementFolder()), (root / "patches/sub").string() + "/");
}

TEST_F(SampleSearch, NoToTheDriveQuestionEndsWithNotFound)
{
    ui::headless::pushAnswer(ui::AlertButton::No);
    ui::headless::pushAnswer(ui::AlertButton::Ok);
    LocationPath location = filePath("/old/snare.wav");
    // Kept to show that a failed search leaves the caller's location as it was.
    const LocationPath before = location;
    EXPECT_FALSE(SampleLocator::autoFindSample(location, folderPath(root / "patches"), nullptr));
    EXPECT_TRUE(location.equals(before, true));
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "sample not found!");
    // The drive stages are 9 and 10. Favourites' whole trees, at stage 6, may still be searched,
    // since without a database the question comes after them.
    for (const Visit& v : visits)
        EXPECT_LT(v.stage, 8) << "no drive was scanned";
}

TEST_F(SampleSearch, QuickSearchCandidatesInVisitedFoldersAreNotOffered)
{
    touch("recent/other.wav");
    touch("drive/snare.wav");
    ProgramSettings::rememberSearchLocation(folderPath(root / "recent"));
    FakeQuickSearch db;
    // This candidate has no file on disk, but it is passed over because "recent" was already
    // searched at stage 2. Were it offered, it would use up the first Yes and the result below
    // would differ.
    LocationPath inRecent = folderPath(root / "recent");
    inRecent.append(filePath("snare.wav"));
    LocationPath onDrive = filePath(root / "drive/snare.wav");
    db.matches = {inRecent, onDrive};
    hooks.quickSearch = &db;
    setSampleSearchHooks(hooks);
    ui::headless::pushAnswer(ui::AlertButton::Yes); // use this sample? (the drive's)
    ui::headless::pushAnswer(ui::AlertButton::Yes); // remaining samples also
    LocationPath location = filePath("/old/snare.wav");
    ASSERT_TRUE(SampleLocator::autoFindSample(location, LocationPath(), nullptr));
    EXPECT_EQ(native(location), (root / "drive/snare.wav").string());
    // The database is closed once, also when the search ends early with an accepted match.
    EXPECT_EQ(db.closed, 1);
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 2u) << "one offer only: the candidate in the searched folder was passed over";
    EXPECT_EQ(native(sampleReplacementFolder()), (root / "drive").string() + "/");

    // No to the question after the database: the whole-tree stages are skipped.
    visits.clear();
    // No reset of next is needed, because open sets it back to 0. With no matches left, the search
    // goes straight on to the question.
    db.matches.clear();
    ui::headless::pushAnswer(ui::AlertButton::No);
    ui::headless::pushAnswer(ui::AlertButton::Ok);
    LocationPath again = filePath("/old/hat.wav");
    EXPECT_FALSE(SampleLocator::autoFindSample(again, LocationPath(), nullptr));
    EXPECT_EQ(alertTexts(),
        (std::vector<std::string>{
            "Could not find sample in QuickSearch database.\nContinue scanning the whole drive? "
            "(this might take some time!)",
            "sample not found!"}));
    // The limit is 6 here and not 8: with a database the question comes before the favourites'
    // whole trees, so No skips those as well.
    for (const Visit& v : visits)
        EXPECT_LT(v.stage, 6);
}

TEST_F(SampleSearch, WholeTreeScansEndOnLinkLoopsAndPseudoFileSystems)
{
    // Three kinds of loop: "up" leads to the top of the tree, "side" to the parent folder, and
    // "self" is a relative link to its own folder.
    fs::create_directories(root / "tree/a/b");
    fs::create_directory_symlink(root / "tree", root / "tree/a/b/up");
    fs::create_directory_symlink(root / "tree/a", root / "tree/a/b/side");
    fs::create_directory_symlink(".", root / "tree/a/self");
    touch("tree/a/b/kick.wav");
    fs::create_symlink(root / "tree/a/b/kick.wav", root / "tree/a/linked.wav");
    gProgramSettings.autoSearchNonInteractive = 1;
    ProgressWindow progress;
    const auto t0 = std::chrono::steady_clock::now();
    // A name that does not exist forces the walk through the whole tree, so each loop is met.
    EXPECT_TRUE(SampleLocator::searchFolder(
        folderPath(root / "tree"), filePath("missing.wav"), nullptr, -1, nullptr, progress)
                    .isEmpty());
    const LocationPath viaLink = SampleLocator::searchFolder(
        folderPath(root / "tree"), filePath("LINKED.wav"), nullptr, -1, nullptr, progress);
    EXPECT_EQ(native(viaLink), (root / "tree/a/linked.wav").string()) << "a link to a file still matches";
    // Systems without this file system skip the check. Where it exists, /proc/self/status is a
    // real match, so an empty result shows that the walk did not go in.
    if (fs::exists("/proc/self")) {
        EXPECT_TRUE(SampleLocator::searchFolder(
            folderPath("/proc"), filePath("status"), nullptr, -1, nullptr, progress)
                        .isEmpty())
            << "the process file system is not walked";
    }
    // A link loop followed would never end; this bound only catches a walk
    // that runs away, and is loose enough for a sanitizer build on a loaded
    // machine (the walk takes milliseconds).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST_F(SampleSearch, DepthLimitsAndContainerRootLevel)
{
    gProgramSettings.autoSearchNonInteractive = 1;
    // "deep.wav" lies two levels below d. Depth 1 compares the files of d and checks d/x directly,
    // so it misses; depth 2 also checks d/x/y directly and finds it.
    fs::create_directories(root / "d/x/y");
    touch("d/x/y/deep.wav");
    writeBytes("d/kit.mvs", container("Drums", {"Tom.wav"}));
    ProgressWindow progress;
    const LocationPath d = folderPath(root / "d");
    // Depth n compares files n - 1 levels down and checks n levels down directly.
    EXPECT_TRUE(
        SampleLocator::searchFolder(d, filePath("deep.wav"), nullptr, 1, nullptr, progress).isEmpty());
    EXPECT_FALSE(
        SampleLocator::searchFolder(d, filePath("deep.wav"), nullptr, 2, nullptr, progress).isEmpty());
    EXPECT_FALSE(
        SampleLocator::searchFolder(d, filePath("DEEP.WAV"), nullptr, 2, nullptr, progress).isEmpty())
        << "the direct check finds a name of other letter case";
    // At depth 1 only the container's root folder is compared: Tom lies one deeper.
    EXPECT_TRUE(SampleLocator::searchFolder(d, filePath("tom.wav"), nullptr, 1, nullptr, progress).isEmpty());
    // One more level reaches "Drums" inside the container, so a container's folders count towards
    // the depth like those on disk.
    EXPECT_FALSE(
        SampleLocator::searchFolder(d, filePath("tom.wav"), nullptr, 2, nullptr, progress).isEmpty());

    // A folder already visited at depth 0 is not checked again.
    touch("d/direct.wav");
    // The file is there, so only the entry in this list can make the search come back empty. The
    // size check then shows that the folder is not entered a second time.
    std::vector<LocationPath> visited{d};
    EXPECT_TRUE(
        SampleLocator::searchFolder(d, filePath("direct.wav"), &visited, 0, nullptr, progress).isEmpty());
    EXPECT_EQ(visited.size(), 1u);
}

TEST_F(SampleSearch, ReplacementFolderOfPlainFilesAndContainerMembers)
{
    // Neither "New" nor "Lib" is created, so the folder must come from the path's text and not
    // from the disk.
    const LocationPath plain = filePath(root / "New/snare.wav");
    SampleLocator::rememberReplacementFolder(plain);
    EXPECT_EQ(native(sampleReplacementFolder()), (root / "New").string() + "/");
    LocationPath member;
    LocationPath inside;
    inside.appendItem(LocationItem(LocationItem::kFile, String("snare.wav")));
    member.makeContainerItemPath(filePath(root / "Lib/drums.mvs"), inside);
    SampleLocator::rememberReplacementFolder(member);
    // For a member, the folder that holds the container file is kept, not a folder inside the
    // container.
    EXPECT_EQ(native(sampleReplacementFolder()), (root / "Lib").string() + "/");
}

TEST_F(SampleSearch, ManualSearchOfAContainerMember)
{
    // Only "Lib" exists. The member's path goes on through "gone", so the dialog's starting folder
    // has to climb one level.
    fs::create_directories(root / "Lib");
    LocationPath inside;
    inside.appendItem(LocationItem(LocationItem::kDirectory, String("Drums")));
    inside.appendItem(LocationItem(LocationItem::kFile, String("snare")));
    LocationPath member;
    member.makeContainerItemPath(filePath(root / "Lib/gone/drums.mvs"), inside);
    ui::headless::pushFileAnswer((root / "other.mvs").string());
    ui::headless::pushAnswer(ui::AlertButton::No);
    ASSERT_TRUE(SampleLocator::findSampleManually(member));
    const auto req = ui::headless::takeFileRequests().at(0);
    EXPECT_EQ(req.title, "Locate Sample");
    EXPECT_EQ(req.initialName, "drums.mvs");
    EXPECT_EQ(req.initialFolder, (root / "Lib").string() + "/") << "the nearest existing parent folder";
    // Only the container file is exchanged; the path inside it, Drums then snare, carries over
    // unchanged to the file the user picked.
    EXPECT_EQ(member.kind(), LocationPath::kInContainer);
    EXPECT_STREQ(member.containerFilePath().fileItemPath().toText(0).c_str(), "other.mvs");
    EXPECT_TRUE(member.pathInsideContainer().equals(inside, true));

    LocationPath nowhere = filePath("/no/such/folder/at/all/x.wav");
    // An empty answer stands for a cancelled file dialog.
    ui::headless::pushFileAnswer(std::nullopt);
    EXPECT_FALSE(SampleLocator::findSampleManually(nowhere));
    EXPECT_STREQ(nowhere.fileItemPath().toText(0).c_str(), "x.wav") << "cancel keeps the location";
}

TEST_F(SampleSearch, CancelEndsTheScansButNotTheQuestions)
{
    touch("patches/snare.wav"); // would be found at once without the cancel
    ProgressWindow progress;
    ProgressWindow::open(progress, String("patch"), true, String("loading "));
    // The queued click raises the question whether to cancel, so its Yes must come first among the
    // answers.
    ui::headless::pushClick(kProgressDialog, 303);
    ui::headless::pushAnswer(ui::AlertButton::Yes); // really cancel
    ui::headless::pushAnswer(ui::AlertButton::Yes); // continue scanning the whole drive
    ui::headless::pushAnswer(ui::AlertButton::Ok);
    LocationPath location = filePath("/old/snare.wav");
    EXPECT_FALSE(SampleLocator::autoFindSample(location, folderPath(root / "patches"), &progress));
    // The order shows that a cancelled scan still leads to the drive question. The Yes to it finds
    // nothing, because the cancel holds for the rest of this search.
    EXPECT_EQ(alertTexts(),
        (std::vector<std::string>{"Do you really want to cancel?",
            "Could not find sample so far.\nContinue scanning the whole drive? (this might take "
            "some time!)",
            "sample not found!"}));
    EXPECT_FALSE(progress.cancelled()) << "a cancel ends only the search under way";
    EXPECT_TRUE(progress.isOpen()) << "the caller's window stays open";
    // The test opened the window, so it also closes it; the search only borrows it.
    ProgressWindow::close(progress);
}

// Both folders hold a match, so refusing the first must lead to the second and not end the search.
TEST_F(SampleSearch, NoToADirectCheckMovesOnToTheNextFolder)
{
    fs::create_directories(root / "first");
    fs::create_directories(root / "second");
    touch("first/snare.wav");
    touch("second/snare.wav");
    ProgramSettings::rememberSearchLocation(folderPath(root / "first"));
    ProgramSettings::rememberSearchLocation(folderPath(root / "second")); // most recent: searched first
    ui::headless::pushAnswer(ui::AlertButton::No); // the one in "second"
    ui::headless::pushAnswer(ui::AlertButton::Yes); // the one in "first"
    ui::headless::pushAnswer(ui::AlertButton::No); // remaining samples
    LocationPath location = filePath("/old/snare.wav");
    ASSERT_TRUE(SampleLocator::autoFindSample(location, LocationPath(), nullptr));
    EXPECT_EQ(native(location), (root / "first/snare.wav").string());
    // Each folder is visited once, and the accepted match ends the search before any later stage.
    EXPECT_EQ(visits, (std::vector<Visit>{{2, "second", 0}, {2, "first", 0}}));
}

} // namespace
} // namespace zorvik
