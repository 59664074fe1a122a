// The favourites tree, the last paths and the search list against a settings
// store in a temporary folder; the stored layout is checked in the JSON file
// itself.

#include "Engine/Base/Favourites.h"
#include "Engine/Base/ProgramSettings.h"
#include "gp/Settings.h"

#include "TempFolder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using namespace zorvik;

namespace {

LocationPath plain(const char* text)
{
    LocationPath p;
    p.parse(String(text), LocationPath::kBackslash);
    return p;
}

class FavouritesStoreTest : public ::testing::Test {
protected:
    // The configuration folder has to be set before the store is created, so that it is created in
    // the temporary folder. ProgramSettings keeps its lists in static state, which is reset here
    // and in TearDown so that no test sees another's paths.
    void SetUp() override
    {
        ::setenv("ZORVIK_CONFIG_DIR", folder.native().c_str(), 1);
        ProgramSettings::resetToInitialState();
        ASSERT_TRUE(gpCreateSettings(kProductKeyName));
    }
    void TearDown() override
    {
        gpDestroySettings();
        ProgramSettings::resetToInitialState();
        ::unsetenv("ZORVIK_CONFIG_DIR");
    }
    // Writes texts into a sub key of the product key.
    void storeTexts(const char* sub, const std::map<std::string, std::string>& values)
    {
        SettingsStore* s = gpOpenSettings((std::string(kProductKeyName) + "\\" + sub).c_str());
        ASSERT_NE(s, nullptr);
        for (const auto& [name, value] : values)
            ASSERT_TRUE(s->writeString(name.c_str(), value, 0));
        // Opens the product key again, so that the sub key is not left as the open one for the
        // code that runs next.
        gpOpenSettings(kProductKeyName);
    }
    void storeInt(const char* sub, const char* name, std::int32_t value)
    {
        SettingsStore* s = gpOpenSettings((std::string(kProductKeyName) + "\\" + sub).c_str());
        ASSERT_TRUE(s->writeInt(name, value, 0));
        gpOpenSettings(kProductKeyName);
    }
    // The values of a sub key as the user's file holds them.
    nlohmann::json storedValues(const char* sub)
    {
        // The file holds root, "keys", sub key, "values", and a value is an object such as
        // {"text": "A"} or {"dword": 1}. The root is const, so indexing cannot add a missing key:
        // the sub key must have been stored before this is called.
        std::ifstream in(folder.native(std::string("user/") + kProductKeyName + ".json"));
        const nlohmann::json root = nlohmann::json::parse(in);
        return root["keys"][sub]["values"];
    }

    // Destroyed after TearDown has run, so the folder still exists while the store is being
    // closed.
    test::TempFolder folder;
};

} // namespace

// Two default folders appear when the tree has no isInitialized mark and no stored folder. Stored
// entries do not prevent this, as entriesWithoutFolders gets both folders and keeps its one entry.
// A mark with an empty tree means the user removed everything, so it stays empty.
TEST_F(FavouritesStoreTest, DefaultFoldersOnlyForATreeNeverSaved)
{
    struct Case {
        const char* name;
        int initialized; // -1: absent
        std::map<std::string, std::string> values;
        std::size_t folders;
        std::size_t entries;
    } const cases[] = {
        {"noSubKey", -1, {}, 2, 0},
        {"savedEmptyTree", 1, {{"0000fav", "<anchor>"}}, 0, 0},
        {"entriesWithoutFolders", -1, {{"0000fav", "<anchor>"}, {"0000pat.0000", "C:\\Kits\\"}}, 2, 1},
        {"storedFolder", -1, {{"0000fav", "<anchor>"}, {"0000fav.0000", "0001"}, {"0001fav", "Mine"}}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case stored, since all cases share one store.
        gpSettings->deleteKeyTree("favourites", 0);
        // An empty map is skipped because opening the sub key could create it, and noSubKey needs
        // it absent.
        if (!c.values.empty())
            storeTexts("favourites", c.values);
        if (c.initialized >= 0)
            storeInt("favourites", "isInitialized", c.initialized);
        FavouritesFolder root;
        FavouritesStore::load(root);
        EXPECT_EQ(root.folders.count(), c.folders);
        EXPECT_EQ(root.entries.count(), c.entries);
        // The "<anchor>" text stored for folder 0 must not turn up as the root's name.
        EXPECT_TRUE(root.name.isEmpty());
    }
}

// Folders are numbered depth first from the root: root 0, A 1, B 2, C 3. "0001fav" holds the name
// of folder 1 and "0001fav.0000" the number of its first sub folder, while "pat" and "tit" values
// hold the path and title of an entry under its folder's number.
TEST_F(FavouritesStoreTest, SavedLayoutIsExact)
{
    FavouritesFolder root;
    auto* a = new FavouritesFolder(String("A"));
    auto* b = new FavouritesFolder(String("B"));
    root.folders.append(a);
    a->folders.append(b);
    // Built by hand because addEntry() would fill an empty title from the path. With no title
    // there must be no "0002tit.0000" value.
    auto* untitled = new FavouriteEntry;
    untitled->location = plain("C:\\Samples\\Drums\\");
    b->entries.append(untitled);
    auto* c = new FavouritesFolder(String("C"));
    root.folders.append(c);
    c->addEntry(plain("D:\\Pads\\"), String("My pads"));

    FavouritesStore::save(root);
    // Copied into strings now, as the entry leaves the tree when folder A is removed further down.
    const std::string drums = untitled->location.serialize().c_str();
    const std::string pads = c->entries.itemAt(0)->location.serialize().c_str();
    const nlohmann::json expected = {
        {"isInitialized", {{"dword", 1}}},
        {"0000fav", {{"text", "<anchor>"}}},
        {"0000fav.0000", {{"text", "0001"}}},
        {"0001fav", {{"text", "A"}}},
        {"0001fav.0000", {{"text", "0002"}}},
        {"0002fav", {{"text", "B"}}},
        {"0002pat.0000", {{"text", drums}}},
        {"0000fav.0001", {{"text", "0003"}}},
        {"0003fav", {{"text", "C"}}},
        {"0003pat.0000", {{"text", pads}}},
        {"0003tit.0000", {{"text", "My pads"}}},
    };
    EXPECT_EQ(storedValues("favourites"), expected);
    EXPECT_EQ(drums.substr(0, 5), "@v001");

    // A second save replaces the whole sub key.
    root.removeFolder(a);
    FavouritesStore::save(root);
    // Without A and B the six values are isInitialized, 0000fav, 0000fav.0000, 0001fav,
    // 0001pat.0000 and 0001tit.0000. C moves from number 3 to 1, so a value left over from the
    // first save would raise the count.
    EXPECT_EQ(storedValues("favourites").size(), 6u);
    EXPECT_EQ(storedValues("favourites")["0001fav"]["text"], "C");
}

TEST_F(FavouritesStoreTest, RoundTripKeepsTreeTitlesAndLongTexts)
{
    // Texts of 300 characters must come back whole, whether they are titles, paths or folder
    // names.
    const std::string longTitle(300, 't');
    const std::string longFolder = "E:\\" + std::string(300, 'f') + "\\";
    FavouritesFolder root;
    auto* kits = new FavouritesFolder(String("Kits"));
    root.folders.append(kits);
    kits->addEntry(plain(longFolder.c_str()), String(longTitle.c_str()));
    // Follows the long entry to show that a long text does not spoil the one read after it.
    kits->addEntry(plain("C:\\After\\"), String("after the long one"));
    auto* deep = new FavouritesFolder(String(std::string(300, 'n').c_str()));
    kits->folders.append(deep);
    // The empty title is replaced by the path's text, which is what the last check finds.
    root.addEntry(plain("C:\\Root\\"), String());
    FavouritesStore::save(root);

    FavouritesFolder back;
    FavouritesStore::load(back);
    ASSERT_EQ(back.folders.count(), 1u);
    const FavouritesFolder* k = back.folders.itemAt(0);
    EXPECT_STREQ(k->name.c_str(), "Kits");
    ASSERT_EQ(k->entries.count(), 2u);
    EXPECT_EQ(std::string(k->entries.itemAt(0)->title.c_str()), longTitle);
    EXPECT_EQ(std::string(k->entries.itemAt(0)->location.toDefaultText().c_str()), longFolder);
    EXPECT_STREQ(k->entries.itemAt(1)->title.c_str(), "after the long one");
    ASSERT_EQ(k->folders.count(), 1u);
    EXPECT_EQ(k->folders.itemAt(0)->name.length(), 300u);
    ASSERT_EQ(back.entries.count(), 1u);
    EXPECT_STREQ(back.entries.itemAt(0)->title.c_str(), "C:\\Root\\");
}

TEST_F(FavouritesStoreTest, UntitledFavouriteComesBackWithItsDisplayText)
{
    LocationPath drums = plain("C:\\Samples\\Drums\\");
    // No "0000tit.0000" is stored, so load() has to make the title from the path. The serialized
    // form differs from the display text, starting with "@v001", and must not be used for it.
    storeTexts("favourites", {{"0000fav", "<anchor>"}, {"0000pat.0000", drums.serialize().c_str()}});
    storeInt("favourites", "isInitialized", 1);
    FavouritesFolder root;
    FavouritesStore::load(root);
    ASSERT_EQ(root.entries.count(), 1u);
    EXPECT_STREQ(root.entries.itemAt(0)->title.c_str(), "C:\\Samples\\Drums\\")
        << "the display text, not the stored one-line form";
}

TEST_F(FavouritesStoreTest, DamagedFolderNumbersLoadInFiniteTime)
{
    // Folder 0 names itself and folder 1; folder 1 names its parent, itself and
    // folder 2 twice; folder 2 names a number that does not parse.
    storeTexts("favourites",
        {{"0000fav", "<anchor>"}, {"0000fav.0000", "0000"}, {"0000fav.0001", "0001"}, {"0001fav", "One"},
            {"0001fav.0000", "0000"}, {"0001fav.0001", "0001"}, {"0001fav.0002", "0002"},
            {"0001fav.0003", "0002"}, {"0002fav", "Two"}, {"0002fav.0000", "lots"}, {"0002fav.0001", "-7"},
            {"0002fav.0002", "99999999999999"}});
    storeInt("favourites", "isInitialized", 1);
    FavouritesFolder root;
    FavouritesStore::load(root);
    // The root's reference to itself is dropped, because folder 0 is already being loaded, which
    // leaves One alone.
    ASSERT_EQ(root.folders.count(), 1u);
    const FavouritesFolder* one = root.folders.itemAt(0);
    EXPECT_STREQ(one->name.c_str(), "One");
    // Of the references 0, 1, 2 and 2 in folder 1, the first two name folders already loaded and
    // the last repeats one, so a single sub folder remains.
    ASSERT_EQ(one->folders.count(), 1u) << "each folder number is loaded once";
    EXPECT_STREQ(one->folders.itemAt(0)->name.c_str(), "Two");
    EXPECT_EQ(one->folders.itemAt(0)->folders.count(), 0u);
}

TEST_F(FavouritesStoreTest, DeepChainIsCutAtTheNestingLimit)
{
    // Folder f names folder f + 1, 600 deep; written straight into the user's
    // file (one store write per value would rewrite the file every time).
    nlohmann::json values = {{"0000fav", {{"text", "<anchor>"}}}};
    char name[32], number[16];
    // The first round stores "0000fav.0000" as "0001" and names folder 1, the next links folder 1
    // to 2, and so on up to folder 600.
    for (int f = 0; f < 600; ++f) {
        std::snprintf(name, sizeof name, "%04dfav.0000", f);
        std::snprintf(number, sizeof number, "%04d", f + 1);
        values[name] = {{"text", number}};
        std::snprintf(name, sizeof name, "%04dfav", f + 1);
        values[name] = {{"text", "x"}};
    }
    // The store has to be gone before the file is replaced and is created again afterwards, so
    // that it reads the new content.
    gpDestroySettings();
    std::filesystem::create_directories(folder.native("user"));
    // The unnamed stream is closed at the end of the statement, before the store opens the file.
    std::ofstream(folder.native(std::string("user/") + kProductKeyName + ".json"))
        << nlohmann::json{{"keys", {{"favourites", {{"values", values}}}}}}.dump();
    ASSERT_TRUE(gpCreateSettings(kProductKeyName));

    FavouritesFolder root;
    FavouritesStore::load(root);
    int depth = 0;
    // Follows the first sub folder down and counts the steps below the root.
    for (const FavouritesFolder* f = &root; f->folders.count() > 0; f = f->folders.itemAt(0))
        ++depth;
    // The limit counts the root as a level, so one level fewer lies below it. Deeper folders are
    // cut off and the rest of the tree is kept.
    EXPECT_EQ(depth, FavouritesStore::kMaxDepth - 1);
}

TEST_F(FavouritesStoreTest, EditingTheTree)
{
    FavouritesFolder root;
    auto* a = new FavouritesFolder(String("A"));
    auto* b = new FavouritesFolder(String("B"));
    root.folders.append(a);
    a->folders.append(b);
    FavouriteEntry* e1 = a->addEntry(plain("C:\\one\\"), String());
    // The title is the path's text as it was given, with the file name at the end, although the
    // location itself is changed to end in a folder.
    FavouriteEntry* e2 = b->addEntry(plain("C:\\two\\kick.wav"), String());
    FavouriteEntry* e3 = b->addEntry(plain("C:\\three\\"), String("three"));
    EXPECT_FALSE(e2->location.endsWithFile()) << "a file item becomes a folder item";
    EXPECT_STREQ(e2->title.c_str(), "C:\\two\\kick.wav");

    // The search goes down the whole tree: e2 sits in B, two levels below the root. Once removed
    // it is no longer found, so the second call returns false.
    EXPECT_TRUE(root.removeEntry(e2));
    EXPECT_FALSE(root.removeEntry(e2));
    ASSERT_EQ(b->entries.count(), 1u);
    // The remaining entry must be the same object, not just an equal one.
    EXPECT_EQ(b->entries.itemAt(0), e3);
    EXPECT_TRUE(root.removeEntry(e1));
    EXPECT_EQ(a->entries.count(), 0u);
    // B is found below A in the same way, and a second removal fails.
    EXPECT_TRUE(root.removeFolder(b));
    EXPECT_FALSE(root.removeFolder(b));
    EXPECT_EQ(a->folders.count(), 0u);
    root.name = "x";
    // clear() also blanks the name, not just the two lists.
    root.clear();
    EXPECT_EQ(root.folders.count(), 0u);
    EXPECT_TRUE(root.name.isEmpty());
}

TEST_F(FavouritesStoreTest, CollectPathsSkipsMediaAndInstrumentFilesWhenAsked)
{
    LocationPath sf2, giga, akai;
    sf2.makeSf2ItemPath(plain("C:\\Banks\\piano.sf2"), "Piano C4", "", "Grand");
    giga.makeGigaItemPath(plain("C:\\Banks\\strings.gig"), "Violin", "Strings", 0, 0);
    akai.makeAkaiPath(0, 0, 0, "KICK");
    // An empty serialized text would store no usable path, and the counts below would then be
    // wrong for another reason.
    ASSERT_FALSE(sf2.serialize().isEmpty());
    ASSERT_FALSE(akai.serialize().isEmpty());
    // Five paths are stored, three in the root and two in folder 1. "D:\Loose\" is in plain form,
    // which has to be read as well as the serialized one.
    storeTexts("favourites",
        {{"0000fav", "<anchor>"}, {"0000pat.0000", plain("C:\\Kits\\").serialize().c_str()},
            {"0000pat.0001", sf2.serialize().c_str()}, {"0000pat.0002", "D:\\Loose\\"},
            {"0000fav.0000", "0001"}, {"0001fav", "Media"}, {"0001pat.0000", akai.serialize().c_str()},
            {"0001pat.0001", giga.serialize().c_str()}});
    ChainedList<LocationPath> list;
    // Must be gone afterwards, because collectPaths() replaces the content of the list.
    list.append(new LocationPath(plain("C:\\stale\\")));
    FavouritesStore::collectPaths(list, true);
    // With the flag set, the SoundFont, Giga and Akai paths are left out, so two of the five
    // remain, in stored order.
    ASSERT_EQ(list.count(), 2u);
    EXPECT_STREQ(list.itemAt(0)->toDefaultText().c_str(), "C:\\Kits\\");
    EXPECT_STREQ(list.itemAt(1)->toDefaultText().c_str(), "D:\\Loose\\");
    FavouritesStore::collectPaths(list, false);
    EXPECT_EQ(list.count(), 5u);
}

TEST_F(FavouritesStoreTest, LastPathsRoundTripWithoutLimit)
{
    ProgramSettings::addLastPath(plain("C:\\First\\"));
    ProgramSettings::addLastPath(plain(("C:\\" + std::string(300, 'L') + "\\").c_str()));
    ProgramSettings::addLastPath(plain("C:\\Third\\"));
    ProgramSettings::saveLastPaths();
    const nlohmann::json stored = storedValues("lastPaths");
    // Three paths give the values 0000las to 0002las, one for each index.
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored.contains("0002las"));

    ProgramSettings::clearLastPaths();
    // Put in memory but not saved, so it has to vanish when loadLastPaths() replaces the list.
    ProgramSettings::addLastPath(plain("C:\\Gone\\"));
    // Adds two plain texts behind the three saved values, one with a drive letter and one with
    // slashes, which makes five.
    storeTexts("lastPaths", {{"0003las", "C:\\Plain\\Text\\"}, {"0004las", "/home/me/kits/"}});
    ProgramSettings::loadLastPaths();
    ASSERT_EQ(ProgramSettings::lastPathCount(), 5);
    LocationPath p;
    ProgramSettings::lastPath(1, p);
    // "C:\" plus 300 letters plus the closing backslash is 3 + 300 + 1 = 304, so nothing was cut.
    EXPECT_EQ(p.toDefaultText().length(), 304u);
    ProgramSettings::lastPath(3, p);
    EXPECT_STREQ(p.toDefaultText().c_str(), "C:\\Plain\\Text\\");
    ProgramSettings::lastPath(4, p);
    std::string native;
    EXPECT_TRUE(p.toNativePath(native));
    EXPECT_EQ(native, "/home/me/kits/");
    // p still holds the path from index 4 here, so an index out of range must empty it and not
    // leave it unchanged.
    ProgramSettings::lastPath(5, p);
    EXPECT_TRUE(p.isEmpty());
    ProgramSettings::lastPath(-1, p);
    EXPECT_TRUE(p.isEmpty());

    // Saving deletes values beyond the list.
    ProgramSettings::clearLastPaths();
    ProgramSettings::addLastPath(plain("C:\\Only\\"));
    ProgramSettings::saveLastPaths();
    // Five values were stored before this save. The four beyond the new list have to be deleted,
    // or they would come back with the next load.
    EXPECT_EQ(storedValues("lastPaths").size(), 1u);
}

TEST_F(FavouritesStoreTest, SearchListKeepsTheMostRecentFirst)
{
    auto folderN = [](int n) { return plain(("C:\\Folder" + std::to_string(n) + "\\").c_str()); };
    auto textAt = [](int i) {
        LocationPath p;
        ProgramSettings::searchLocation(i, p);
        return std::string(p.toDefaultText().c_str());
    };
    for (int n = 0; n < 8; ++n)
        ProgramSettings::rememberSearchLocation(folderN(n)); // index i holds folder 7 - i
    ProgramSettings::rememberSearchLocation(folderN(2)); // was at index 5
    // A location already in the list moves to the front and is not added twice.
    EXPECT_EQ(textAt(0), "C:\\Folder2\\");
    // The folders that stood before it each move back one place, so index 1 is Folder7 and index 5
    // is Folder3. Folder1 keeps index 6, and with eight entries index 8 is empty.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(textAt(i), "C:\\Folder" + std::to_string(8 - i) + "\\") << i;
    EXPECT_EQ(textAt(6), "C:\\Folder1\\");
    EXPECT_EQ(textAt(8), "");

    // Adds 101 new folders to a list that holds 100. Folder200 ends at index 0 and Folder101 at
    // 99, while Folder100 and the earlier eight drop out.
    for (int n = 100; n < 201; ++n)
        ProgramSettings::rememberSearchLocation(folderN(n));
    EXPECT_EQ(textAt(0), "C:\\Folder200\\");
    EXPECT_EQ(textAt(99), "C:\\Folder101\\") << "the oldest is dropped";
    EXPECT_EQ(textAt(100), "");
    EXPECT_EQ(textAt(-1), "");

    ProgramSettings::freeAll();
    EXPECT_EQ(textAt(0), "");
}

TEST_F(FavouritesStoreTest, ProgramLoadAndSaveCarryTheLists)
{
    ProgramSettings::load();
    // The store is still empty, so load() made the two default folders and the first of them can
    // take an entry.
    gFavouritesRoot.folders.itemAt(0)->addEntry(
        plain(("C:\\" + std::string(300, 'z') + "\\").c_str()), String(std::string(300, 'T').c_str()));
    ProgramSettings::addLastPath(plain("C:\\Work\\"));
    ProgramSettings::save();
    // Both the store and the lists in memory are dropped, so what load() finds below can come from
    // the saved file alone.
    gpDestroySettings();
    ProgramSettings::resetToInitialState();
    ASSERT_TRUE(gpCreateSettings(kProductKeyName));
    ProgramSettings::load();
    // The two folders were saved and come back once; the defaults are not added a second time.
    ASSERT_EQ(gFavouritesRoot.folders.count(), 2u);
    const FavouritesFolder* samples = gFavouritesRoot.folders.itemAt(0);
    ASSERT_EQ(samples->entries.count(), 1u);
    EXPECT_EQ(samples->entries.itemAt(0)->title.length(), 300u);
    EXPECT_EQ(ProgramSettings::lastPathCount(), 1);
}
