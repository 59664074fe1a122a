/*
 * Builds small container files byte by byte and checks that ContainerFile finds, opens, lists and
 * counts the items in them. A directory is a 22-byte header followed by 135-byte entries, and an
 * entry holds a name, the item's offset from the start of the file and a type. The fixture writes
 * an image to a temporary folder and keeps it open as a DiskFile, on which many lookups run in
 * turn, so a lookup must not depend on the position the last one left. Damaged and looping
 * directories have to give an empty result quickly.
 */
#include "Engine/Base/ContainerFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zorvik;
using zorvik::test::Bytes;
using zorvik::test::TempFolder;

namespace {

// The types used here are 1 for a folder, 2 for a sample and 3 for a patch.
struct EntrySpec {
    std::string name;
    std::uint32_t offset;
    std::uint16_t type;
};

// Appends one directory. The header takes 4 + 2 + 8 + 4 + 4 = 22 bytes and an entry 129 + 4 + 2 =
// 135, so an item after a directory with one entry lies at 157. A countOverride of 0xFFFFFFFF
// means the real number of entries; other values let a test store a false count.
void directory(Bytes& b, const std::vector<EntrySpec>& entries, std::uint16_t version = 1,
    std::uint32_t magic = ContainerFile::kDirectoryMagic, std::uint32_t countOverride = 0xFFFFFFFF)
{
    b.le32(magic)
        .le16(version)
        .fill(8)
        .le32(countOverride == 0xFFFFFFFF ? static_cast<std::uint32_t>(entries.size()) : countOverride)
        .fill(4);
    for (const EntrySpec& e : entries) {
        // A name of 129 characters or more fills the field completely and leaves no padding after
        // it.
        std::string n = e.name.substr(0, 129);
        b.text(n).fill(129 - n.size());
        b.le32(e.offset).le16(e.type);
    }
}

// Takes 4 + 2 + 25 = 31 bytes, with the filler starting at byte 6.
void sampleItem(Bytes& b, std::uint16_t version = 1)
{
    b.le32(ContainerFile::kSampleMagic).le16(version).fill(25, 0x33);
}

// Takes 4 + 2 + 21 = 27 bytes.
void patchItem(Bytes& b)
{
    b.le32(ContainerFile::kPatchMagic).le16(2).fill(21, 0x44);
}

// root: Drums/ (folder), Pad (sample), Song (patch)
// Drums: Kick, Snare (samples), Kit (patch)
struct Library {
    Bytes b;
    std::uint32_t drums = 0, pad = 0, song = 0, kick = 0, snare = 0, kit = 0;
    Library()
    {
        // The root directory stores offsets of items written after it, so all offsets are worked
        // out first. Both directories take 22 + 405 = 427 bytes, which puts Drums at 427, Pad at
        // 854, Song at 885, Kick at 912, Snare at 943 and Kit at 974.
        const std::uint32_t root = 0;
        const std::uint32_t rootSize = 22 + 3 * 135;
        drums = root + rootSize;
        const std::uint32_t drumsSize = 22 + 3 * 135;
        pad = drums + drumsSize;
        song = pad + 31;
        kick = song + 27;
        snare = kick + 31;
        kit = snare + 31;
        // The order of these calls must match the offsets above, because each one appends at the
        // end of the buffer.
        directory(b, {{"Drums", drums, 1}, {"Pad", pad, 2}, {"Song", song, 3}});
        directory(b, {{"Kick", kick, 2}, {"Snare", snare, 2}, {"Kit", kit, 3}});
        sampleItem(b);
        patchItem(b);
        sampleItem(b);
        sampleItem(b);
        patchItem(b);
    }
};

// Makes the last name a file item and those before it directory items. The last one is recognised
// by its pointer, not its text, so the names in one call must be different pointers. An empty list
// gives an empty path.
LocationPath inside(std::initializer_list<const char*> names)
{
    LocationPath p;
    const char* last = nullptr;
    for (const char* n : names)
        last = n;
    for (const char* n : names)
        p.appendItem(LocationItem(n == last ? LocationItem::kFile : LocationItem::kDirectory, String(n)));
    return p;
}

class ContainerFileTest : public ::testing::Test {
protected:
    void open(const Bytes& b)
    {
        // Closing first lets one test load several images in turn.
        file.close();
        tmp.write("lib.mvs", b.b);
        ASSERT_EQ(file.open(tmp.path("lib.mvs"), false, false, false), 0);
    }
    // Declared before the file, so the file is destroyed first and is closed by the time the
    // folder goes.
    TempFolder tmp;
    DiskFile file;
};

} // namespace

TEST_F(ContainerFileTest, FindsItemsByPath)
{
    Library lib;
    open(lib.b);
    struct Case {
        LocationPath path;
        bool found;
        std::uint32_t offset;
    };
    // Names match in full and without regard to case. A folder is found even when the path ends in
    // a file item, and the empty path stands for the root directory at offset 0.
    const Case cases[] = {
        {inside({"Pad"}), true, lib.pad},
        {inside({"Song"}), true, lib.song},
        {inside({"Drums"}), true, lib.drums},
        {inside({"drums", "KICK"}), true, lib.kick},
        {inside({"Drums", "Kit"}), true, lib.kit},
        {inside({"Kick"}), false, 0}, // only inside the folder
        {inside({"Pad", "Kick"}), false, 0}, // Pad is no folder
        {inside({"Drum"}), false, 0}, // a prefix is not a match
        {inside({"Drums", "Kic"}), false, 0},
        {LocationPath(), true, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that an offset left unset cannot pass for the root's 0.
        std::int64_t offset = -1;
        EXPECT_EQ(ContainerFile::findItem(file, c.path, offset), c.found) << c.path.toText(2).c_str();
        if (c.found) {
            EXPECT_EQ(offset, c.offset) << c.path.toText(2).c_str();
        }
    }

    ContainerFile::SampleHeader sh;
    ContainerFile::PatchHeader ph;
    std::int64_t data = 0;
    EXPECT_TRUE(ContainerFile::openSample(file, inside({"Drums", "Snare"}), sh, data));
    // The data starts right behind the 31-byte header, here at 943 + 31 = 974. The header struct
    // keeps the magic and version too, so byte 6 is the first filler byte.
    EXPECT_EQ(data, lib.snare + 31);
    EXPECT_EQ(sh.bytes[6], 0x33);
    EXPECT_FALSE(ContainerFile::openSample(file, inside({"Drums", "Kit"}), sh, data))
        << "a patch is no sample";
    EXPECT_FALSE(ContainerFile::openSample(file, LocationPath(), sh, data));
    EXPECT_TRUE(ContainerFile::openPatch(file, inside({"Drums", "Kit"}), ph, data));
    EXPECT_EQ(data, lib.kit + 27);
    EXPECT_FALSE(ContainerFile::openPatch(file, inside({"Pad"}), ph, data));
}

TEST_F(ContainerFileTest, ListsAndCounts)
{
    Library lib;
    open(lib.b);
    ChainedList<String> names;
    ContainerFile::listItems(file, inside({"Drums"}), ContainerFile::kSample, names);
    ASSERT_EQ(names.count(), 2u);
    EXPECT_STREQ(names.itemAt(0)->c_str(), "Kick");
    EXPECT_STREQ(names.itemAt(1)->c_str(), "Snare");
    // New names are appended to the two already in the list. Kit is absent because sub folders are
    // not searched.
    ContainerFile::listItems(file, LocationPath(), ContainerFile::kPatch, names);
    ASSERT_EQ(names.count(), 3u);
    EXPECT_STREQ(names.itemAt(2)->c_str(), "Song");
    // Type 0 matches no entry, so the list stays as it is.
    ContainerFile::listItems(file, LocationPath(), 0, names);
    EXPECT_EQ(names.count(), 3u);

    EXPECT_EQ(ContainerFile::countItems(file, LocationPath(), ContainerFile::kFolder), 1);
    EXPECT_EQ(ContainerFile::countItems(file, inside({"Drums"}), ContainerFile::kSample), 2);
    EXPECT_EQ(ContainerFile::countItems(file, inside({"Drums"}), 0), 0);
    EXPECT_EQ(ContainerFile::countItems(file, inside({"Pad"}), ContainerFile::kSample), 0) << "not a folder";
}

TEST_F(ContainerFileTest, DamagedDirectoriesFailEveryOperation)
{
    struct Case {
        const char* lie;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes b;
        directory(b, {});
        cases.push_back({"no entries", b});
    }
    {
        Bytes b;
        // The offset 157 is correct, so the version is the sole fault. 257 is 0x0101, whose low
        // byte alone would look like version 1.
        directory(b, {{"Pad", 157, 2}}, 257);
        sampleItem(b);
        cases.push_back({"version 257", b});
    }
    {
        Bytes b;
        directory(b, {{"Pad", 157, 2}}, 1, 0x12345678);
        sampleItem(b);
        cases.push_back({"wrong magic", b});
    }
    {
        Bytes b;
        directory(b, {{"Pad", 157, 2}}, 1, ContainerFile::kDirectoryMagic, 0x7FFFFFFF);
        sampleItem(b);
        cases.push_back({"count far beyond the file", b});
    }
    {
        Bytes b;
        // Two entries need 22 + 270 = 292 bytes and the file has 157. Pad itself is complete, yet
        // the directory is refused as a whole.
        directory(b, {{"Pad", 157, 2}}, 1, ContainerFile::kDirectoryMagic, 2);
        cases.push_back({"short entries", b});
    }
    {
        Bytes b;
        b.le32(ContainerFile::kDirectoryMagic);
        cases.push_back({"short header", b});
    }
    for (const Case& c : cases) {
        open(c.bytes);
        std::int64_t offset = 0;
        EXPECT_FALSE(ContainerFile::findItem(file, inside({"Pad"}), offset)) << c.lie;
        EXPECT_EQ(ContainerFile::countItems(file, LocationPath(), ContainerFile::kSample), 0) << c.lie;
        ChainedList<String> names;
        ContainerFile::listItems(file, LocationPath(), ContainerFile::kSample, names);
        EXPECT_TRUE(names.isEmpty()) << c.lie;
    }
}

TEST_F(ContainerFileTest, HostileTreesEndQuickly)
{
    // 400 folder entries named "a", all pointing back at the root: a path of
    // twelve "a"s would otherwise visit 400^12 directories.
    Bytes loop;
    std::vector<EntrySpec> entries(400, EntrySpec{"a", 0, 1});
    directory(loop, entries);
    open(loop);
    LocationPath deep;
    for (int i = 0; i < 12; ++i)
        deep.appendItem(LocationItem(LocationItem::kDirectory, String("a")));
    deep.appendItem(LocationItem(LocationItem::kFile, String("x")));
    std::int64_t offset = 0;
    EXPECT_FALSE(ContainerFile::findItem(file, deep, offset));

    // A 129-byte name without a terminator is cut at its field.
    Bytes longName;
    directory(longName, {{std::string(129, 'N'), 157, 2}});
    sampleItem(longName);
    open(longName);
    ChainedList<String> names;
    ContainerFile::listItems(file, LocationPath(), ContainerFile::kSample, names);
    ASSERT_EQ(names.count(), 1u);
    EXPECT_EQ(names.itemAt(0)->length(), 129u);
    // The temporary string lives until the whole statement is done, so its c_str() stays valid
    // during the lookup. All 129 characters must match, again without regard to case.
    EXPECT_TRUE(ContainerFile::findItem(file, inside({std::string(129, 'n').c_str()}), offset));
}
