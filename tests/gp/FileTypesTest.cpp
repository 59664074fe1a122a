/*
 * Checks the table of file types and groups, the path class that splits a text into its parts, and
 * the search through a list of paths by type. The table is static and holds the type objects that
 * paths point to, so it must be set up before any path is typed. Types can be added only inside a
 * registration scope, whose mark later removes them again. Paths get a type by being set, by being
 * parsed as a directory or volume, or by detection on a real file, and the list search uses both
 * stored and detected types.
 */
#include "gp/FileTypes.h"
#include "gp/FilePath.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The table is shared by the whole process, so every test builds and drops it; types added by one
// test cannot be seen by the next.
class FileTypesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FileTypes::init()); }
    void TearDown() override { FileTypes::exit(); }
};

TEST_F(FileTypesTest, BuiltinsAndGroups)
{
    EXPECT_EQ(FileTypes::types().size(), 12u);
    EXPECT_EQ(FileTypes::groups().size(), 16u);
    EXPECT_EQ(FileTypes::builtin(FileTypeUnknown)->pluralName, "All Files");
    EXPECT_EQ(FileTypes::builtin(FileTypeDll)->pluralName, "Dynamic Link Libraries");
    EXPECT_EQ(FileTypes::builtin(FileTypeAiff)->extensions, (std::vector<std::string>{"aif", "aiff"}));
    EXPECT_EQ(FileTypes::builtin(FileTypeExecutable)->extensions, (std::vector<std::string>{"exe", "com"}));
    // Valid indexes run from 0 to 11; those just outside give null instead of reading past the
    // table.
    EXPECT_EQ(FileTypes::builtin(12), nullptr);
    EXPECT_EQ(FileTypes::builtin(-1), nullptr);

    // The "all files" group is simply the own group of the Unknown type, with that type as its one
    // member. It does not gather the other types.
    FileTypeGroup* all = FileTypes::builtinGroup(FileGroupAllFiles);
    ASSERT_EQ(all->members.size(), 1u);
    EXPECT_EQ(all->members[0], FileTypes::builtin(FileTypeUnknown));
    EXPECT_EQ(all, FileTypes::builtin(FileTypeUnknown)->group());
    EXPECT_TRUE(FileTypes::builtinGroup(FileGroupSample)->members.empty());
    EXPECT_TRUE(FileTypes::builtinGroup(FileGroupBitmap)->members.empty());
    // The built-in bitmap group is not the group that the bitmap type owns, although the names
    // suggest it.
    EXPECT_NE(FileTypes::builtinGroup(FileGroupBitmap), FileTypes::builtin(FileTypeBitmap)->group());
    EXPECT_EQ(FileTypes::builtinGroup(FileGroupAudio)->members,
        (std::vector<FileType*>{FileTypes::builtin(FileTypeWav), FileTypes::builtin(FileTypeAiff)}));
    EXPECT_EQ(FileTypes::builtinGroup(FileGroupMidi)->pluralName, "Midi Sequences");

    EXPECT_EQ(FileTypes::orUnknown(nullptr), FileTypes::builtin(0));
    // The result comes back through the second argument; a type that is not null passes through
    // unchanged.
    FileType* out = nullptr;
    FileTypes::refOrUnknown(FileTypes::builtin(3), out);
    EXPECT_EQ(out, FileTypes::builtin(3));
    EXPECT_EQ(FileTypes::orAllFiles(nullptr), all);
}

TEST_F(FileTypesTest, FindByExtension)
{
    // Case does not matter. An extension nobody lists, an empty one and null all give the Unknown
    // type, not null, so callers must not take null for "not found".
    struct Case {
        const char* ext;
        FileType* want;
    } const cases[] = {
        {"WAV", FileTypes::builtin(FileTypeWav)},
        {"Aiff", FileTypes::builtin(FileTypeAiff)},
        {"aif", FileTypes::builtin(FileTypeAiff)},
        {"COM", FileTypes::builtin(FileTypeExecutable)},
        {"xyz", FileTypes::builtin(FileTypeUnknown)},
        {"", FileTypes::builtin(FileTypeUnknown)},
        {"*", nullptr},
        {nullptr, FileTypes::builtin(FileTypeUnknown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext ? c.ext : "(null)");
        EXPECT_EQ(FileTypes::findByExtension(c.ext), c.want);
    }
}

TEST_F(FileTypesTest, RegistrationScopes)
{
    EXPECT_FALSE(FileTypes::isScopeOpen());
    // With no scope open, adding a type or group is refused with null and the table stays as it
    // was.
    EXPECT_EQ(FileTypes::add("X", "Xs", "x"), nullptr);
    EXPECT_EQ(FileTypes::addGroup("G", "Gs"), nullptr);
    EXPECT_EQ(FileTypes::types().size(), 12u);

    // The mark remembers how many types and groups existed, which is what removal later goes back
    // to.
    const FileTypeScope mark = FileTypes::beginScope();
    EXPECT_EQ(mark.typeCount, 12);
    EXPECT_EQ(mark.groupCount, 16);
    // Scopes do not nest: a second begin leaves the open one alone and returns a mark of -1
    // throughout.
    const FileTypeScope nested = FileTypes::beginScope();
    EXPECT_EQ(nested.depth, -1);
    EXPECT_EQ(nested.typeCount, -1);
    EXPECT_EQ(nested.groupCount, -1);
    // Two types now claim "wav", so the lookup gives null instead of picking one. The new type
    // also brings a group of its own, hence 17 groups.
    FileType* wav2 = FileTypes::add("Other WAV", "Other WAVs", "wav");
    ASSERT_NE(wav2, nullptr);
    EXPECT_EQ(FileTypes::findByExtension("wav"), nullptr); // now ambiguous
    EXPECT_EQ(FileTypes::groups().size(), 17u);
    FileTypes::removeScope(mark); // ignored while the scope is open
    EXPECT_EQ(FileTypes::types().size(), 13u);
    FileTypes::endScope(nested); // a stale mark changes nothing
    EXPECT_TRUE(FileTypes::isScopeOpen());
    FileTypes::endScope(mark);
    EXPECT_FALSE(FileTypes::isScopeOpen());
    // Works now that the scope is closed. The added type and its group go, and "wav" has one owner
    // again.
    FileTypes::removeScope(mark);
    EXPECT_EQ(FileTypes::types().size(), 12u);
    EXPECT_EQ(FileTypes::groups().size(), 16u);
    EXPECT_EQ(FileTypes::findByExtension("wav"), FileTypes::builtin(FileTypeWav));
}

TEST_F(FileTypesTest, ExitAndInitAgain)
{
    FileTypes::init(); // a second call does nothing
    EXPECT_EQ(FileTypes::types().size(), 12u);
    FileTypes::exit();
    // After exit the lookup gives null; type pointers fetched earlier must not be used any more.
    EXPECT_EQ(FileTypes::builtin(0), nullptr);
    EXPECT_TRUE(FileTypes::types().empty());
    ASSERT_TRUE(FileTypes::init());
    EXPECT_EQ(FileTypes::types().size(), 12u);
    EXPECT_EQ(FileTypes::groups().size(), 16u);
}

// One text and the parts expected from it. The field kindBefore is set on the path before the text
// is assigned, since the earlier kind can change how the text is read.
struct PathCase {
    const char* text;
    int32_t kindBefore;
    const char* full;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    int32_t kind;
};

TEST_F(FileTypesTest, PathParsing)
{
    // Slashes become backslashes, and the full text is always drive, directory, name and extension
    // joined. A server with its share counts as the drive. The directory keeps its separators at
    // both ends, and the extension starts at the last dot, except that a leading dot belongs to
    // the name, as in ".hidden".
    const PathCase cases[] = {
        {"C:/Samples/Kick 01.wav", 0, "C:\\Samples\\Kick 01.wav", "C:", "\\Samples\\", "Kick 01", ".wav",
            FilePathFile},
        {"C:", 0, "C:", "C:", "", "", "", FilePathVolume},
        {"C:\\", 0, "C:\\", "C:", "\\", "", "", FilePathDirectory},
        {"", 0, "", "", "", "", "", FilePathNone},
        {"\\\\srv\\media", 0, "\\\\srv\\media", "\\\\srv\\media", "", "", "", FilePathVolume},
        {"\\\\srv\\media\\a.aif", 0, "\\\\srv\\media\\a.aif", "\\\\srv\\media", "\\", "a", ".aif",
            FilePathFile},
        {"//srv/media/loops/a.wav", 0, "\\\\srv\\media\\loops\\a.wav", "\\\\srv\\media", "\\loops\\", "a",
            ".wav", FilePathFile},
        {"D:\\loops", FilePathDirectory, "D:\\loops\\", "D:", "\\loops\\", "", "", FilePathDirectory},
        {"C:\\samples", 0, "C:\\samples", "C:", "\\", "samples", "", FilePathFile},
        {"C:\\a\\.hidden", 0, "C:\\a\\.hidden", "C:", "\\a\\", ".hidden", "", FilePathFile},
        {"/home/me/a.b.wav", 0, "\\home\\me\\a.b.wav", "", "\\home\\me\\", "a.b", ".wav", FilePathFile},
        {"name", 0, "name", "", "", "name", "", FilePathFile},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.text);
        FilePath p;
        // A path that is already a directory reads a last part without separator as a folder:
        // "D:\loops" becomes "D:\loops\". With kind 0 the same form, "C:\samples", is a file named
        // "samples".
        p.setKind(c.kindBefore);
        p.assign(c.text);
        EXPECT_EQ(p.fullPath(), c.full);
        EXPECT_EQ(p.drive(), c.drive);
        EXPECT_EQ(p.directory(), c.dir);
        EXPECT_EQ(p.name(), c.name);
        EXPECT_EQ(p.extension(), c.ext);
        EXPECT_EQ(p.kind(), c.kind);
        // Directories and volumes get their type from parsing alone, without a look at the disk.
        if (c.kind == FilePathDirectory) {
            EXPECT_EQ(p.fileType(), FileTypes::builtin(FileTypeDirectory));
        }
        if (c.kind == FilePathVolume) {
            EXPECT_EQ(p.fileType(), FileTypes::builtin(FileTypeVolume));
        }
    }
    // Texts of any length keep every character.
    const std::string longDir = "/" + std::string(400, 'd') + "/" + std::string(300, 'n') + ".wav";
    FilePath p(longDir);
    EXPECT_EQ(p.name().size(), 300u);
    // The 400 letters plus the separator on either side.
    EXPECT_EQ(p.directory().size(), 402u);
}

TEST_F(FileTypesTest, PathEditing)
{
    FilePath p("C:\\a\\b.wav");
    // The flag tells whether the text brings its own dot: with false the dot is added, with true
    // ".aif" is taken as it stands.
    p.setExtension("aiff", false);
    EXPECT_EQ(p.fullPath(), "C:\\a\\b.aiff");
    p.setExtension(".aif", true);
    EXPECT_EQ(p.fullPath(), "C:\\a\\b.aif");

    FilePath dir("C:\\x\\");
    EXPECT_EQ(dir.kind(), FilePathDirectory);
    // Naming a file turns the directory into a file path, and the directory type it carried is
    // dropped, leaving none.
    dir.setFileName("y.wav");
    EXPECT_EQ(dir.fullPath(), "C:\\x\\y.wav");
    EXPECT_EQ(dir.kind(), FilePathFile);
    EXPECT_EQ(dir.fileType(), nullptr);
    EXPECT_EQ(dir.directoryText(), "C:\\x\\");

    FilePath f("k.wav");
    // The text is read as a directory even without a final separator. It replaces the drive as
    // well, while the file name stays.
    f.setDirectory("D:/drums");
    EXPECT_EQ(f.fullPath(), "D:\\drums\\k.wav");
    EXPECT_EQ(f.kind(), FilePathFile);
    f.setVolume("E:");
    EXPECT_EQ(f.fullPath(), "E:\\drums\\k.wav");

    FilePath empty;
    // With no file name to keep, the result is a directory path.
    empty.setDirectory("/tmp");
    EXPECT_EQ(empty.kind(), FilePathDirectory);
    EXPECT_EQ(empty.fullPath(), "\\tmp\\");

    FilePath copy(p);
    EXPECT_EQ(copy.fullPath(), p.fullPath());
    // Assigning a path to itself must not lose its text.
    copy = copy;
    EXPECT_EQ(copy.fullPath(), "C:\\a\\b.aif");
    // The result tells whether the type changed, so setting the same type again gives false.
    EXPECT_TRUE(copy.setFileType(FileTypes::builtin(FileTypeAiff)));
    EXPECT_FALSE(copy.setFileType(FileTypes::builtin(FileTypeAiff)));
    copy.clear();
    EXPECT_EQ(copy.fullPath(), "");
    EXPECT_EQ(copy.kind(), FilePathNone);
    EXPECT_EQ(copy.fileType(), nullptr);
}

TEST_F(FileTypesTest, ExistsAndDetect)
{
    gptest::TempFolder folder;
    gptest::writeFile(folder.path() + "/c.aif", "FORM");
    gptest::writeFile(folder.path() + "/d.xyz", "data");
    FilePath c(folder.path() + "/c.aif");
    EXPECT_TRUE(c.exists());
    // The stored text uses backslashes; the native path turns them back into the slashes that the
    // system needs.
    EXPECT_EQ(c.nativePath(), folder.path() + "/c.aif");
    EXPECT_TRUE(c.detectFileType());
    EXPECT_EQ(c.fileType(), FileTypes::builtin(FileTypeAiff));
    EXPECT_FALSE(c.detectFileType()); // unchanged

    FilePath d(folder.path() + "/d.xyz");
    // Going from no type to Unknown counts as a change.
    EXPECT_TRUE(d.detectFileType());
    EXPECT_EQ(d.fileType(), FileTypes::builtin(FileTypeUnknown));

    FilePath missing(folder.path() + "/none.wav");
    EXPECT_FALSE(missing.exists());
    // Detection needs an existing file: here the .wav extension alone sets no type.
    EXPECT_FALSE(missing.detectFileType());
    EXPECT_EQ(missing.fileType(), nullptr);

    FilePath asDir(folder.path() + "/");
    EXPECT_FALSE(asDir.exists()); // a trailing separator never exists
    FilePath drive("C:\\Windows\\win.ini");
    // A path with a drive letter has no native form here, so it comes back empty and the file does
    // not exist.
    EXPECT_EQ(drive.nativePath(), "");
    EXPECT_FALSE(drive.exists());
    FilePath share("\\\\srv\\share\\a.wav");
    EXPECT_FALSE(share.exists());
}

TEST_F(FileTypesTest, NextOfType)
{
    gptest::TempFolder folder;
    gptest::writeFile(folder.path() + "/c.aif", "FORM");
    // Only the last path names a real file. The first matches audio by its stored type, the second
    // cannot be detected, the third has no type and is passed over despite its extension, and the
    // last is stored as Unknown but detected as AIFF.
    FilePath a("a.wav");
    a.setFileType(FileTypes::builtin(FileTypeWav));
    FilePath b("b.txt");
    b.setFileType(FileTypes::builtin(FileTypeUnknown));
    FilePath c(folder.path() + "/c.aif");
    c.setFileType(FileTypes::builtin(FileTypeUnknown));
    FilePath untyped("u.wav");
    FileList list;
    list.append(a);
    list.append(b);
    list.append(untyped);
    list.append(c);

    FilePath out;
    // The search starts at this position and moves it past each hit, so repeated calls walk the
    // list. When nothing is left it stands at the list's length, 4.
    uint32_t pos = 0;
    FileTypeGroup* audio = FileTypes::builtinGroup(FileGroupAudio);
    ASSERT_TRUE(list.nextOfType(audio, pos, out));
    EXPECT_EQ(out.fullPath(), "a.wav");
    ASSERT_TRUE(list.nextOfType(audio, pos, out));
    EXPECT_EQ(out.fullPath(), c.fullPath());
    EXPECT_EQ(out.fileType(), FileTypes::builtin(FileTypeUnknown)); // the stored path, not the detected copy
    EXPECT_FALSE(list.nextOfType(audio, pos, out));
    EXPECT_EQ(pos, 4u);

    // The default group lists exactly the Unknown-typed paths.
    pos = 0;
    // Null stands for the "all files" group. The last path shows up here as well as under audio,
    // because its stored type is still Unknown, while the path without a type is not listed.
    std::vector<std::string> all;
    while (list.nextOfType(nullptr, pos, out))
        all.push_back(out.fullPath());
    EXPECT_EQ(all, (std::vector<std::string>{"b.txt", c.fullPath()}));
}

} // namespace
