/*
 * Exercises LocationPath, a list of typed items, through its one-line serialized form, its display
 * and native texts, its edits and its container paths. The helpers vol, dir, file and parent with
 * pathOf build the inputs, and texts turns a path into a string that the tables compare. The
 * numbers in those strings are item kinds: 1 volume, 2 directory, 3 parent, 4 file, 6 SF2, 7
 * container, 8 Giga and 9 AKAI. The written form of a file item depends on a global format
 * version, which a test changes through a FormatVersion object so that it is put back afterwards.
 */
#include "Engine/Base/LocationPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace zorvik;
using Item = LocationItem;

namespace {

// appendItem takes the items as they come, so a test can build paths that append would refuse,
// such as two file items in a row.
LocationPath pathOf(std::initializer_list<LocationItem> items)
{
    LocationPath p;
    for (const LocationItem& it : items)
        p.appendItem(it);
    return p;
}

Item vol(const char* n)
{
    return Item(Item::kVolume, String(n));
}
Item dir(const char* n)
{
    return Item(Item::kDirectory, String(n));
}
// An index of -1 stands for no index and an empty member for no member.
Item file(const char* n, const char* member = "", int index = -1)
{
    return Item(Item::kFile, String(n), index, String(member));
}
Item parent()
{
    return Item(Item::kParent, String());
}

// Restores the written patch format version after a test changes it.
struct FormatVersion {
    explicit FormatVersion(int v)
        : saved(writtenPatchFormatVersion())
    {
        setWrittenPatchFormatVersion(v);
    }
    // Runs also when a failed ASSERT leaves the test early, so the global version cannot leak into
    // later tests.
    ~FormatVersion() { setWrittenPatchFormatVersion(saved); }
    int saved;
};

// Writes kind:name, then |member and #index where they are set, and a space behind each item, as
// in "4:Kick|Kick R ". The subkind is left out, so AKAI items that differ only there look the
// same.
std::string texts(const LocationPath& p)
{
    std::string s;
    for (int i = 0; i < p.count(); ++i) {
        const Item& it = p.item(i);
        s += std::to_string(it.kind) + ":" + it.name.c_str();
        if (!it.memberName.isEmpty())
            s += std::string("|") + it.memberName.c_str();
        if (it.index != -1)
            s += "#" + std::to_string(it.index);
        s += " ";
    }
    return s;
}

} // namespace

TEST(LocationPathOneLine, GoldenStrings)
{
    const LocationPath kick = pathOf({vol("C"), dir("Samples"), file("kick.wav")});
    {
        FormatVersion v(0x70);
        // A file item is 'f', the name length 008, the member length 000 and then the texts
        // without separators.
        EXPECT_STREQ(kick.serialize().c_str(), "@v001Cd007Samplesf008000kick.wav");
        LocationPath back;
        ASSERT_TRUE(back.deserialize(kick.serialize()));
        EXPECT_TRUE(back.equals(kick, true));
    }
    {
        FormatVersion v(0x80);
        // From this version on the item is 'F' and carries its index in five characters ahead of
        // the two lengths; no index is written as -0001.
        EXPECT_STREQ(kick.serialize().c_str(), "@v001Cd007SamplesF-0001008000kick.wav");
        LocationPath back;
        ASSERT_TRUE(back.deserialize(kick.serialize()));
        EXPECT_TRUE(back.equals(kick, true));
        EXPECT_EQ(back.item(2).index, -1);
    }

    struct Case {
        LocationPath path;
        const char* form;
    };
    Item akai(Item::kAkaiItem, String("CDROM"), -1, String(), Item::kAkaiScsi);
    // Subkind 7 has no letter of its own and is written as 'X'.
    Item akaiOdd(Item::kAkaiItem, String("CDROM"), -1, String(), 7);
    // Both lengths stand ahead of both texts: in "f009007drums.sf2Snare 1" the first 9 characters
    // are the name and the next 7 the member. A parent item is a bare 'b', and an AKAI item has
    // its subkind letter before the length.
    const Case cases[] = {
        {pathOf({vol("")}), "@v000"},
        {pathOf({file("drums.sf2", "Snare 1")}), "@f009007drums.sf2Snare 1"},
        {pathOf({akai}), "@as005CDROM"},
        {pathOf({akaiOdd}), "@aX005CDROM"},
        {pathOf({dir("a"), parent(), Item(Item::kSf2Item, String("x.sf2")),
             Item(Item::kContainerItem, String("c.mvs")), Item(Item::kGigaItem, String("g.gig"))}),
            "@d001abs005x.sf2m005c.mvsg005g.gig"},
        {LocationPath(), "@"},
    };
    // The file item in the table expects the older form without an index.
    FormatVersion v(0x70);
    for (const Case& c : cases) {
        EXPECT_STREQ(c.path.serialize().c_str(), c.form);
        LocationPath back;
        ASSERT_TRUE(back.deserialize(c.form, std::strlen(c.form))) << c.form;
        // The 7 cannot come back from 'X', so this path would not compare equal; only the subkind
        // is checked.
        if (std::strcmp(c.form, "@aX005CDROM") == 0) {
            EXPECT_EQ(back.item(0).subkind, 0) << "an unknown subkind letter reads back as 0";
            continue;
        }
        EXPECT_TRUE(back.equals(c.path, true)) << c.form << " read as " << texts(back);
    }
    LocationPath sf;
    ASSERT_TRUE(sf.deserialize(String("@f009007drums.sf2Snare 1")));
    EXPECT_STREQ(sf.item(0).name.c_str(), "drums.sf2");
    EXPECT_STREQ(sf.item(0).memberName.c_str(), "Snare 1");
}

TEST(LocationPathOneLine, ReadingOddButValidForms)
{
    struct Case {
        const char* form;
        const char* items;
    };
    // An 'x' with five digits gives its index to the item that follows. An unknown letter uses up
    // one character and leaves an item of kind 0, after which reading goes on with the next
    // letter.
    const Case cases[] = {
        {"v001C", ""}, // no '@': empty
        {"@x00042f003000abc", "4:abc#42 "}, // index prefix
        {"@F00012003002abcde", "4:abc|de#12 "},
        {"@?d001a", "0: 2:a "}, // unknown letter: a cleared item
        {"@ad001E", "9:E "},
    };
    for (const Case& c : cases) {
        LocationPath p;
        // Only the resulting items are compared here; the returned flag is not looked at.
        p.deserialize(c.form, std::strlen(c.form));
        EXPECT_EQ(texts(p), c.items) << c.form;
    }
}

TEST(LocationPathOneLine, DamagedFormsGiveAnEmptyPath)
{
    // Every stated length and number is checked against the text.
    const char* damaged[] = {
        "@v005C", // name runs past the end
        "@d00", // length cut short
        "@d-01abc", // negative length
        "@d0x1a", // not digits
        "@f003005abcde", // member runs past the end
        "@F0001", // index cut short
        "@Fabcde003000abc", // index not digits
        "@x12", // index prefix cut short
        "@x00001", // prefix without an item
        "@a", // AKAI item without subkind
        "@as9", // AKAI length cut short
        "@v001Cd002..f003abc", // ".." would step out of the folder
        "@d001.", // "."
        "@d003a/b", // '/' inside a name
        "@f006000..\\x/y",
    };
    for (const char* form : damaged) {
        // Starts with an item in it, so the test sees that a failed read empties the path instead
        // of leaving the old one.
        LocationPath p = pathOf({vol("X")});
        EXPECT_FALSE(p.deserialize(form, std::strlen(form))) << form;
        EXPECT_TRUE(p.isEmpty()) << form << " read as " << texts(p);
    }
    // A NUL inside a stated name.
    const char withNul[] = "@d003a\0b";
    LocationPath p;
    // The size is taken from the array because strlen would stop at the NUL after 6 of the 8
    // characters, and the case would only test a length that runs past the end.
    EXPECT_FALSE(p.deserialize(withNul, sizeof withNul - 1));
    EXPECT_TRUE(p.isEmpty());
    // A disk image's AKAI item may carry a path in its name.
    LocationPath img;
    // The same '/' is refused in a directory name; the length 010 covers all of "/tmp/a.img".
    EXPECT_TRUE(img.deserialize(String("@ai010/tmp/a.img")));
    EXPECT_STREQ(img.item(0).name.c_str(), "/tmp/a.img");
}

TEST(LocationPathOneLine, SerializeRefusesWhatDoesNotFit)
{
    // One more than the three length digits can state; 999 is the longest name that fits, as the
    // last check shows.
    const std::string longName(1000, 'n');
    // The older form has no index field, so the range checks on the index need this version.
    FormatVersion v(0x80);
    // The old text must be gone after a refusal, so a caller cannot mistake it for a result.
    String out("stale");
    EXPECT_FALSE(pathOf({vol("C"), dir(longName.c_str())}).serialize(out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(pathOf({file("a", longName.c_str())}).serialize(out));
    // The index field is five characters wide: 99999 is the largest number that fits and -9999 the
    // smallest, since -10000 needs six.
    EXPECT_FALSE(pathOf({file("a", "", 100000)}).serialize(out));
    EXPECT_FALSE(pathOf({file("a", "", -10000)}).serialize(out));
    EXPECT_TRUE(pathOf({file("a", "", 99999)}).serialize(out));
    EXPECT_TRUE(pathOf({file("a", "", -9999)}).serialize(out));
    EXPECT_TRUE(pathOf({dir(std::string(999, 'd').c_str())}).serialize(out));
}

TEST(LocationPathOneLine, RandomRoundTripOf10000Paths)
{
    std::mt19937 rng(20261212);
    const std::int16_t kinds[] = {Item::kVolume, Item::kDirectory, Item::kParent, Item::kFile, Item::kSf2Item,
        Item::kContainerItem, Item::kGigaItem, Item::kAkaiItem};
    // Makes names of 0 to 23 bytes that the reader will accept, so any failed round trip points to
    // the format and not to the input.
    auto randomName = [&](bool allowSlash) {
        std::string s;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            // Gives 1 to 255: a NUL would end the name early, while bytes above 127 are wanted.
            char c = static_cast<char>(1 + rng() % 255);
            if (c == '/' && !allowSlash)
                c = '_';
            s += c;
        }
        // Both names are refused on reading, so a letter is added to make them ordinary.
        if (s == "." || s == "..")
            s += "x";
        return s;
    };
    for (int version : {0x70, 0x80}) {
        FormatVersion v(version);
        for (int round = 0; round < 5000; ++round) {
            LocationPath p;
            // Zero to eight items, so the empty path takes part as well.
            const int n = static_cast<int>(rng() % 9);
            for (int i = 0; i < n; ++i) {
                Item it;
                it.kind = kinds[rng() % 8];
                if (it.kind != Item::kParent)
                    it.name = String(randomName(it.kind == Item::kAkaiItem).c_str());
                if (it.kind == Item::kFile) {
                    // Slashes are allowed in member names, unlike in the names of files and
                    // folders.
                    it.memberName = String(randomName(true).c_str());
                    // Only the newer form keeps an index; with the older one a random index would
                    // be lost and the comparison would fail. The range -9999 to 99999 is all that
                    // the five characters hold.
                    if (version >= 0x80)
                        it.index = static_cast<std::int32_t>(rng() % 109999) - 9999;
                }
                if (it.kind == Item::kAkaiItem)
                    it.subkind = static_cast<std::int16_t>(1 + rng() % 3);
                p.appendItem(it);
            }
            String form;
            ASSERT_TRUE(p.serialize(form));
            LocationPath back;
            ASSERT_TRUE(back.deserialize(form)) << form.c_str();
            ASSERT_TRUE(back.equals(p, true)) << form.c_str() << "\n" << texts(back) << "\n" << texts(p);
        }
    }
}

TEST(LocationPath, KindsAndQueries)
{
    EXPECT_EQ(LocationPath().kind(), 0);
    // Path kinds are numbered apart from item kinds: a plain path is 1, and a container item makes
    // it 2 for SF2, 3 for a container, 4 for Giga and 5 for AKAI, even with further items behind
    // it.
    EXPECT_EQ(pathOf({vol("C"), dir("d"), file("f")}).kind(), 1);
    EXPECT_EQ(pathOf({vol("C"), dir("d"), Item(Item::kSf2Item, String("x.sf2")), file("f")}).kind(), 2);
    EXPECT_EQ(pathOf({Item(Item::kContainerItem, String("c"))}).kind(), 3);
    EXPECT_EQ(pathOf({Item(Item::kGigaItem, String("g"))}).kind(), 4);
    EXPECT_EQ(pathOf({Item(Item::kAkaiItem, String("E"), -1, String(), 1)}).kind(), 5);
    // An item kind that the path does not know counts as plain.
    EXPECT_EQ(pathOf({Item(12, String("x"))}).kind(), 1);

    const LocationPath p = pathOf({vol("E"), dir("Kits"), file("snare.take2.wav", "", 17)});
    EXPECT_TRUE(p.isAbsolute());
    EXPECT_TRUE(p.endsWithFile());
    // The extension starts behind the last dot, so "take2" stays part of the name.
    EXPECT_STREQ(p.extension().c_str(), "wav");
    EXPECT_EQ(p.fileItemIndex(), 17);
    EXPECT_STREQ(p.itemName(1).c_str(), "Kits");
    EXPECT_TRUE(p.itemName(3).isEmpty());
    EXPECT_TRUE(p.itemName(-1).isEmpty());
    EXPECT_STREQ(p.volumeName(false).c_str(), "E");
    // With true a volume name that is not a single letter is replaced by "C"; with false the
    // stored name comes back.
    EXPECT_STREQ(pathOf({vol("Disk")}).volumeName(true).c_str(), "C");
    EXPECT_TRUE(pathOf({dir("a")}).volumeName(false).isEmpty());
    EXPECT_TRUE(pathOf({file("noext")}).extension().isEmpty());

    // The flag governs letter case only. The index has to match either way, as the comparison of
    // 17 with 18 shows.
    EXPECT_TRUE(p.equals(pathOf({vol("e"), dir("KITS"), file("SNARE.take2.wav", "", 17)}), false));
    EXPECT_FALSE(p.equals(pathOf({vol("e"), dir("KITS"), file("SNARE.take2.wav", "", 17)}), true));
    EXPECT_FALSE(p.equals(pathOf({vol("E"), dir("Kits"), file("snare.take2.wav", "", 18)}), false));
    // An empty name is no wildcard and does not match another name.
    EXPECT_FALSE(pathOf({dir("")}).equals(pathOf({dir("a")}), false));

    EXPECT_EQ(texts(p.rootPath(false)), "1:E ");
    // A volume without a name gives an empty root path, not a path with a nameless volume.
    EXPECT_TRUE(pathOf({vol("")}).rootPath(false).isEmpty());
    EXPECT_EQ(texts(p.fileItemPath()), "4:snare.take2.wav#17 ");
    EXPECT_EQ(texts(p.folderPath()), "1:E 2:Kits ");
    EXPECT_EQ(texts(p.withoutLeadingItems(2)), "4:snare.take2.wav#17 ");
    EXPECT_TRUE(p.withoutLeadingItems(3).isEmpty());
    // Asking for more items than there are returns the whole path.
    EXPECT_EQ(texts(p.leadingItems(9)), texts(p));
    // Only the last extension goes, and the item keeps its index.
    EXPECT_EQ(texts(p.withoutExtension()), "1:E 2:Kits 4:snare.take2#17 ");
}

TEST(LocationPath, ContainerPathsSplitAtTheirFirstContainerItem)
{
    const LocationPath p = pathOf(
        {vol("C"), dir("lib"), Item(Item::kSf2Item, String("set.sf2")), dir("s"), file("Kick", "Kick R")});
    // The SF2 item comes back as a plain file item, kind 4 instead of 6, so the result can be
    // opened as a file on disk.
    EXPECT_EQ(texts(p.containerFilePath()), "1:C 2:lib 4:set.sf2 ");
    EXPECT_EQ(texts(p.pathInsideContainer()), "2:s 4:Kick|Kick R ");
    // An AKAI item is no file on disk and keeps its kind 9.
    const LocationPath a
        = pathOf({Item(Item::kAkaiItem, String("E"), -1, String(), 1), dir("A"), dir("001")});
    EXPECT_EQ(texts(a.containerFilePath()), "9:E ");
    EXPECT_TRUE(pathOf({vol("C"), file("x")}).containerFilePath().isEmpty());
}

TEST(LocationPath, Edits)
{
    LocationPath p = pathOf({vol("C"), dir("a")});
    EXPECT_FALSE(p.append(pathOf({vol("D")}))) << "an absolute path cannot be appended";
    EXPECT_TRUE(p.append(pathOf({file("x")})));
    EXPECT_FALSE(p.append(pathOf({file("y")}))) << "nothing goes behind a file item";
    EXPECT_EQ(texts(p), "1:C 2:a 4:x ");
    p.removeLastItems(1);
    // The file item blocks the removal. It has to be turned into a folder by openFileAsFolder
    // before removeLastItems takes it away.
    EXPECT_EQ(p.count(), 3) << "a path ending with a file item is unchanged";
    // Returns 2 when it has turned the last item into a folder and 0 when that item is no file.
    EXPECT_EQ(p.openFileAsFolder(), 2);
    EXPECT_EQ(p.openFileAsFolder(), 0);
    p.removeLastItems(2);
    EXPECT_EQ(texts(p), "1:C ");
    // More than the path holds simply empties it.
    p.removeLastItems(9);
    EXPECT_TRUE(p.isEmpty());

    struct Resolve {
        LocationPath in;
        const char* out;
    };
    // A parent item cancels the folder before it and is dropped right behind a volume. Those left
    // over in a relative path stay at the front: a, up, up, b becomes up, b.
    const Resolve resolves[] = {
        {pathOf({vol("C"), parent(), dir("a")}), "1:C 2:a "},
        {pathOf({vol("C"), dir("a"), dir("b"), parent(), file("x")}), "1:C 2:a 4:x "},
        {pathOf({parent(), dir("a")}), "3: 2:a "},
        {pathOf({dir("a"), parent(), parent(), dir("b")}), "3: 2:b "},
        {pathOf({dir("a"), dir("b"), parent(), parent(), file("x")}), "4:x "},
    };
    // Taken by value because resolveParentItems edits the path in place and the table is const.
    for (Resolve r : resolves) {
        r.in.resolveParentItems();
        EXPECT_EQ(texts(r.in), r.out);
    }

    LocationPath names
        = pathOf({vol("C"), dir("a:b"), file("c.d?e", "m:n"), Item(Item::kSf2Item, String("s:t"))});
    // Names of folders and files are changed, while member names and SF2 items keep their colons.
    // With true the dot in "c.d?e" is replaced too.
    names.replaceIllegalNameChars(true);
    EXPECT_EQ(texts(names), "1:C 2:a_b 4:c_d_e|m:n 6:s:t ");
    names.clearMemberNames();
    EXPECT_TRUE(names.item(2).memberName.isEmpty());
}

TEST(LocationPath, ExtensionsAndShortening)
{
    struct Case {
        const char* name;
        const char* ext;
        int max;
        int result;
        const char* out;
    };
    // max limits the whole name and 0 means no limit. With 8, ".wav" leaves four characters, so
    // "longsample" becomes "lon~", while "abcd" just fits. With 4 nothing is left for the name,
    // which then stays unchanged with result 0.
    const Case cases[] = {
        {"kick", "wav", 0, 1, "kick.wav"}, {"kick", ".wav", 0, 1, "kick.wav"},
        {"longsample", "wav", 8, 1, "lon~.wav"}, {"abcd", "wav", 8, 1, "abcd.wav"},
        {"kick", "wav", 4, 0, "kick"}, // no room at all
    };
    for (const Case& c : cases) {
        LocationPath p = pathOf({vol("C"), file(c.name)});
        EXPECT_EQ(p.appendExtension(c.ext, c.max), c.result) << c.name;
        EXPECT_STREQ(p.item(1).name.c_str(), c.out) << c.name;
    }
    LocationPath folder = pathOf({vol("C"), dir("x")});
    // A path that ends with a folder gets no extension.
    EXPECT_EQ(folder.appendExtension("wav", 0), 0);
    LocationPath r = pathOf({file("a.aif", "b.aif")});
    EXPECT_EQ(r.replaceExtension("wav", 0), 1);
    // The new extension goes to the name alone; the member only loses its old one.
    EXPECT_EQ(texts(r), "4:a.wav|b ");

    LocationPath s
        = pathOf({vol("C"), dir("Percussion"), dir("Kit"), file("abcdefgh.wav"), file("abcdefghijk")});
    // "Percussion" keeps seven letters and gets '~' as the eighth character; names within the
    // limit stay as they are. The result tells whether anything was changed.
    EXPECT_TRUE(s.shortenNames(8));
    EXPECT_EQ(texts(s), "1:C 2:Percuss~ 2:Kit 4:abcd~.wav 4:abcdefg~ ");
    LocationPath fine = pathOf({dir("ab"), file("cd")});
    EXPECT_FALSE(fine.shortenNames(8));
}

TEST(LocationPathText, DisplayText)
{
    const LocationPath p = pathOf({vol("E"), dir("Kits"), file("snare.wav")});
    // Style 0 separates with backslashes, 1 with colons and 2 with slashes.
    EXPECT_STREQ(p.toText(0).c_str(), "E:\\Kits\\snare.wav");
    // The volume brings its own colon, so together with the separator there are two.
    EXPECT_STREQ(p.toText(1).c_str(), "E::Kits:snare.wav");
    EXPECT_STREQ(p.toText(2).c_str(), "E:/Kits/snare.wav");
    EXPECT_STREQ(p.toDefaultText().c_str(), "E:\\Kits\\snare.wav");
    // A volume without a name is shown as drive C, and so is the longer name "Disk" below. A path
    // that ends with a folder ends with a separator.
    EXPECT_STREQ(pathOf({vol("")}).toText(0).c_str(), "C:\\");
    EXPECT_STREQ(pathOf({vol("Disk"), dir("Folder")}).toText(1).c_str(), "C::Folder:");
    EXPECT_STREQ(pathOf({file("bare.wav")}).toText(0).c_str(), "bare.wav");
    // Container items are put in angle brackets, which sets them apart from ordinary folders.
    EXPECT_STREQ(
        pathOf({dir("a"), parent(), Item(Item::kSf2Item, String("x.sf2")), file("y")}).toText(0).c_str(),
        "a\\..\\<x.sf2>\\y");
    // In this style a parent item has no text of its own, so only two separators in a row show it.
    EXPECT_STREQ(pathOf({dir("a"), parent(), file("y")}).toText(1).c_str(), "a::y");
    // Another character given as the style becomes the separator itself, and here the parent item
    // does not appear.
    EXPECT_STREQ(pathOf({dir("a"), parent(), file("y")}).toText('|').c_str(), "a|y");
}

TEST(LocationPathText, PlainTexts)
{
    struct Case {
        const char* text;
        int style;
        const char* items;
    };
    // The last piece is a file unless the text ends with a separator. A leading backslash or slash
    // gives a nameless volume, a drive letter is made upper case and a leading "." is dropped.
    // Style 1 turns this round: a leading colon makes the path relative, a double colon means the
    // parent, and a lone word is a volume.
    const Case cases[] = {
        {"C:\\Samples\\kick.wav", 0, "1:C 2:Samples 4:kick.wav "},
        {"c:\\x", 0, "1:C 4:x "},
        {"\\Samples\\", 0, "1: 2:Samples "},
        {"..\\a.wav", 0, "3: 4:a.wav "},
        {".\\a\\b", 0, "2:a 4:b "},
        {"a\\\\b", 0, "2:a 2: 4:b "},
        {"Disk:Folder:file", 1, "1:Disk 2:Folder 4:file "},
        {":Folder::x", 1, "2:Folder 3: 4:x "},
        {"Disk", 1, "1:Disk "},
        {"/usr/x", 2, "1: 2:usr 4:x "},
        {"./a/../b/", 2, "2:a 3: 2:b "},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        // The old item must vanish in all cases, even for an empty text.
        LocationPath p = pathOf({vol("stale")});
        p.fromText(c.text, std::strlen(c.text), c.style);
        EXPECT_EQ(texts(p), c.items) << c.text;
    }
}

TEST(LocationPathText, ExtendedTexts)
{
    struct Case {
        const char* text;
        const char* items;
    };
    // Behind ":::" come a letter for the container type and the three-digit length of the
    // container's own path. "C:\\lib\\all.mvs" has 14 characters, and the rest is the place
    // inside. Under 's' an SF2 path may end with a member name, and Giga names start with a
    // five-digit index. Parent items in the container path are resolved, as in the last case.
    const Case cases[] = {
        {":::m014C:\\lib\\all.mvs\\Drums\\kick", "1:C 2:lib 7:all.mvs 2:Drums 4:kick "},
        {":::e010C:\\x\\a.sf2\\s\\Kick\\Kick R", "1:C 2:x 6:a.sf2 2:s 4:Kick|Kick R "},
        {":::e010C:\\x\\a.sf2\\p\\Piano", "1:C 2:x 6:a.sf2 2:p 4:Piano "},
        {":::e010C:\\x\\a.sf2", "1:C 2:x 6:a.sf2 "},
        {":::g010C:\\x\\a.gig\\s\\00012Kick", "1:C 2:x 8:a.gig 2:s 4:Kick#12 "},
        {":::g010C:\\x\\a.gig\\p\\00003Pad", "1:C 2:x 8:a.gig 2:p 4:Pad#3 "},
        {":::m013C:\\a\\..\\b.mvs\\x", "1:C 7:b.mvs 4:x "},
    };
    for (const Case& c : cases) {
        LocationPath p;
        p.parse(c.text, std::strlen(c.text), 0);
        EXPECT_EQ(texts(p), c.items) << c.text;
    }
    // Unknown forms, damaged lengths and empty texts change nothing.
    const char* unchanged[]
        = {"", ":::z", ":::", ":::m999C:\\a", ":::m0x1", ":::g010C:\\x\\a.gig\\s\\12Kick", ":::m"};
    for (const char* t : unchanged) {
        // parse keeps the old path when it cannot read the text, in contrast to fromText, which
        // empties it for an empty text. "12Kick" fails because its index does not have five
        // digits.
        LocationPath p = pathOf({vol("K"), file("keep")});
        p.parse(t, std::strlen(t), 0);
        EXPECT_EQ(texts(p), "1:K 4:keep ") << t;
    }
    LocationPath plain;
    // A text without the ":::" prefix is read as plain text in the given style.
    plain.parse(String("C:\\a\\b.wav"), 0);
    EXPECT_EQ(texts(plain), "1:C 2:a 4:b.wav ");
}

TEST(LocationPath, NativePathAtTheFileSystemEdge)
{
    struct Case {
        LocationPath path;
        bool ok;
        const char* native;
    };
    // The volume only makes the path start with "/", whatever its name. A folder at the end adds
    // one slash, also when its name is empty. A parent item is written as "..", but the same text
    // as a name is refused, as are names with a slash, container items and the empty path.
    const Case cases[] = {
        {pathOf({vol(""), dir("usr"), file("x")}), true, "/usr/x"},
        {pathOf({vol("C"), dir("Samples"), file("kick.wav")}), true, "/Samples/kick.wav"},
        {pathOf({dir("a"), parent(), file("b")}), true, "a/../b"},
        {pathOf({vol(""), dir("tmp"), dir("")}), true, "/tmp/"},
        {pathOf({dir("a")}), true, "a/"},
        {pathOf({vol("")}), true, "/"},
        {pathOf({vol(""), dir("a/b")}), false, ""},
        {pathOf({vol(""), file("..")}), false, ""},
        {pathOf({vol(""), dir(".")}), false, ""},
        {pathOf({vol(""), Item(Item::kSf2Item, String("a.sf2"))}), false, ""},
        {LocationPath(), false, ""},
    };
    for (const Case& c : cases) {
        // Starts with old text to show that a refusal clears the output.
        std::string out = "stale";
        EXPECT_EQ(c.path.toNativePath(out), c.ok) << texts(c.path);
        EXPECT_EQ(out, c.native) << texts(c.path);
    }
}

TEST(LocationPathText, ShownTextIsThisSystemsOwnPath)
{
    const Item mvs(Item::kContainerItem, String("lib.mvs"));
    // The volume letter disappears as in the native path, but a container item is shown in angle
    // brackets where toNativePath would refuse the path.
    const struct {
        LocationPath path;
        const char* shown;
    } cases[] = {
        {pathOf({vol(""), dir("home"), file("a.wav")}), "/home/a.wav"},
        {pathOf({vol("C"), dir("Samples"), file("kick.wav")}), "/Samples/kick.wav"},
        {pathOf({vol(""), dir("home"), mvs, dir("Drums"), file("a.wav")}), "/home/<lib.mvs>/Drums/a.wav"},
        {pathOf({vol("C"), dir("Lib"), mvs, file("Lead.mvi")}), "/Lib/<lib.mvs>/Lead.mvi"},
        {pathOf({vol(""), dir("sf"), Item(Item::kSf2Item, String("bank.sf2")), dir("p"), file("Piano")}),
            "/sf/<bank.sf2>/p/Piano"},
        {pathOf({dir("rel"), mvs, file("x.wav")}), "rel/<lib.mvs>/x.wav"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.path.toShownText().c_str(), c.shown) << texts(c.path);
}

TEST(LocationPathContainers, BuildersAndSplitters)
{
    const LocationPath sf2File = pathOf({vol("C"), dir("x"), file("a.sf2")});
    LocationPath p;
    // A preset is placed in the folder "p" and a sample in "s"; these one-letter folders are what
    // the splitters read back as the section.
    EXPECT_EQ(p.makeSf2ItemPath(sf2File, nullptr, nullptr, "Piano"), 1);
    EXPECT_EQ(texts(p), "1:C 2:x 6:a.sf2 2:p 4:Piano ");
    // A member needs a sample it belongs to.
    EXPECT_EQ(p.makeSf2ItemPath(sf2File, nullptr, "member", nullptr), 0);
    EXPECT_EQ(p.makeSf2ItemPath(LocationPath(), "a", nullptr, nullptr), 0);
    // A failed build leaves the path empty, not with its earlier contents.
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.makeSf2ItemPath(sf2File, "Kick", "Kick R", nullptr), 1);
    LocationPath f;
    // Neither 's' nor 'p', so the check below proves that splitSf2Item has written it.
    char section = 'z';
    String sample, member, preset;
    EXPECT_EQ(p.splitSf2Item(f, section, sample, member, preset), 1);
    // The container item has been turned back into a file item, so building and splitting cancel
    // out.
    EXPECT_TRUE(f.equals(sf2File, true));
    EXPECT_EQ(section, 's');
    EXPECT_STREQ(sample.c_str(), "Kick");
    EXPECT_STREQ(member.c_str(), "Kick R");
    EXPECT_TRUE(preset.isEmpty());

    const LocationPath gigFile = pathOf({vol("C"), file("b.gig")});
    EXPECT_EQ(p.makeGigaItemPath(gigFile, "Snare", nullptr, 4, -1), 1);
    String programName;
    // Set to 0 because -1 is an expected result and has to come from the call.
    std::int32_t si = 0, pi = 0;
    EXPECT_EQ(p.splitGigaItem(f, section, sample, programName, si, pi), 1);
    EXPECT_EQ(section, 's');
    EXPECT_STREQ(sample.c_str(), "Snare");
    EXPECT_EQ(si, 4);
    EXPECT_EQ(pi, -1);
    // p now holds the Giga path, which the SF2 splitter must refuse.
    EXPECT_EQ(p.splitSf2Item(f, section, sample, member, preset), 0) << "wrong path kind";

    LocationPath bad = pathOf({vol("C"), Item(Item::kGigaItem, String("b.gig")), dir("x"), file("y")});
    EXPECT_EQ(bad.splitGigaItem(f, section, sample, programName, si, pi), 0) << "unknown section letter";
    // The section is valid here, so the empty sample name alone causes the refusal.
    LocationPath emptyName = pathOf({vol("C"), Item(Item::kGigaItem, String("b.gig")), dir("s"), file("")});
    EXPECT_EQ(emptyName.splitGigaItem(f, section, sample, programName, si, pi), 0);

    const LocationPath mvs = pathOf({vol("C"), file("all.mvs")});
    EXPECT_EQ(p.makeContainerItemPath(mvs, pathOf({dir("Drums"), file("kick")})), 1);
    LocationPath inside;
    EXPECT_EQ(p.splitContainerItem(f, inside), 1);
    EXPECT_TRUE(f.equals(mvs, true));
    EXPECT_EQ(texts(inside), "2:Drums 4:kick ");
    // The last argument is a path kind as kind() returns it: 4 builds a Giga item, whose item kind
    // is 8. Kind 5, the AKAI one, cannot be built from a file path.
    EXPECT_EQ(p.makeItemPath(mvs, pathOf({file("k")}), 4), 1);
    EXPECT_EQ(texts(p), "1:C 8:all.mvs 4:k ");
    EXPECT_EQ(p.makeItemPath(mvs, pathOf({file("k")}), 5), 0);
}
