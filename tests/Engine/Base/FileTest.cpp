/*
 * Exercises the file layer on real files: opening, reading and seeking with DiskFile, folder
 * creation, moves and deletes, folder scans, and the search for chunks in RIFF and IFF data. The
 * tests address files through the LocationPath values that tmp.path builds, while tmp.write and
 * tmp.read go around DiskFile to prepare or check the bytes. Result codes are compared exactly,
 * with 0 meaning success. The chunk tests first locate a form and then pass the filled ChunkInfo
 * on to findChunk, so findForm has to succeed before a chunk can be looked up.
 */
#include "Engine/Base/File.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

using namespace zorvik;
using zorvik::test::Bytes;
using zorvik::test::TempFolder;

TEST(DiskFile, OpenResults)
{
    TempFolder tmp;
    tmp.write("a.wav", "data");
    DiskFile f;
    LocationPath akai;
    akai.appendItem(LocationItem(LocationItem::kAkaiItem, String("E"), -1, String(), 1));
    EXPECT_EQ(f.open(akai, false, false, false), kFileNotPlainPath);
    LocationPath inContainer;
    inContainer.makeContainerItemPath(tmp.path("lib.mvs"), LocationPath(String("x"), false));
    // lib.mvs was never written, so this code comes from the shape of the path and not from a
    // missing file.
    EXPECT_EQ(f.open(inContainer, false, false, false), kFileNotPlainPath);
    LocationPath dots = tmp.path();
    // This appends a file item named "..", unlike a kParent item, which is the path's own way of
    // going up one folder.
    dots.append(LocationPath(String(".."), false));
    EXPECT_EQ(f.open(dots, false, false, false), kFileNotPlainPath)
        << "'..' as a name never reaches the disk";

    EXPECT_EQ(f.open(tmp.path("missing.wav"), false, false, false), kFileSystemError);
    EXPECT_EQ(f.lastError(), ENOENT);
    EXPECT_EQ(f.open(tmp.path("", true), false, false, false), kFileSystemError) << "a folder is not a file";

    ASSERT_EQ(f.open(tmp.path("a.wav"), false, false, false), kFileOk);
    // A successful open resets the error that the failed opens left behind.
    EXPECT_EQ(f.lastError(), 0);
    // The refused second open must leave the first one intact, so the open state and the path are
    // checked afterwards.
    EXPECT_EQ(f.open(tmp.path("a.wav"), false, false, false), kFileAlreadyOpen);
    EXPECT_TRUE(f.isOpen());
    EXPECT_TRUE(f.path().equals(tmp.path("a.wav"), true));
    EXPECT_GT(f.sectorSize(), 0u);
    f.close();
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(f.path().isEmpty());
    f.close(); // closing a closed file does nothing
}

TEST(DiskFile, ReadWriteSeek)
{
    TempFolder tmp;
    DiskFile f;
    // Created this way the file can be read as well as written, which the rest of the test relies
    // on.
    ASSERT_EQ(f.open(tmp.path("x.bin"), true, true, false), kFileOk);
    EXPECT_EQ(f.write("hello world", 11), 11u);
    EXPECT_EQ(f.write("", 0), 0u);
    EXPECT_EQ(f.size(), 11);
    EXPECT_TRUE(f.atEnd());
    // seek returns 0 for success, not the new position; its second argument makes the offset
    // relative to the current position.
    EXPECT_EQ(f.seek(6, false), 0);
    // Zero-filled and larger than the text, so the five bytes read later are already terminated
    // for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 5, 1), 0u) << "a non-zero reserved argument reads nothing";
    // Sixteen bytes are asked for but only 11 - 6 = 5 remain, and the short count is returned.
    EXPECT_EQ(f.read(buf, 16), 5u);
    EXPECT_STREQ(buf, "world");
    // The read ended at 11, so going back 5 gives 6.
    EXPECT_EQ(f.seek(-5, true), 0);
    EXPECT_EQ(f.tell(), 6);
    // 6 - 100 lies before the start of the file, which is a failure and not a move to 0.
    EXPECT_EQ(f.seek(-100, true), kFileSeekFailed);
    f.close();
    // create replaces an existing file.
    ASSERT_EQ(f.open(tmp.path("x.bin"), true, true, false), kFileOk);
    EXPECT_EQ(f.size(), 0);
}

TEST(DiskFile, WriteStringWritesTheWholeText)
{
    TempFolder tmp;
    DiskFile f;
    ASSERT_EQ(f.open(tmp.path("s.txt"), true, true, false), kFileOk);
    // The terminating zero is written and counted, so an empty string adds one byte.
    EXPECT_EQ(f.writeString(""), 1u);
    const std::string longText(5000, 'p');
    EXPECT_EQ(f.writeString(longText.c_str()), 5001u);
    f.close();
    const auto bytes = tmp.read("s.txt");
    ASSERT_EQ(bytes.size(), 5002u);
    EXPECT_EQ(bytes[0], 0);
    // The long text starts at offset 1, behind the lone zero, so its last 'p' is at 5000 and its
    // own terminator at 5001.
    EXPECT_EQ(bytes[5000], 'p');
    EXPECT_EQ(bytes[5001], 0);
}

TEST(DiskFile, CountLinesRestoresThePosition)
{
    TempFolder tmp;
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i) + "\n";
    tmp.write("t.txt", text);
    DiskFile f;
    EXPECT_EQ(f.countLines(0), 0) << "closed";
    ASSERT_EQ(f.open(tmp.path("t.txt"), false, false, false), kFileOk);
    f.seek(3, false);
    // The argument is the offset to count from; the current position 3 has no influence and must
    // still be 3 afterwards.
    EXPECT_EQ(f.countLines(0), 3000);
    EXPECT_EQ(f.tell(), 3);
    EXPECT_EQ(f.countLines(7), 2999);
}

TEST(FileUtilities, DirectoriesMovesAndDeletes)
{
    TempFolder tmp;
    const LocationPath target = tmp.path("a/b/c.wav");
    // The path ends with a file item, yet c.wav becomes a folder as well: all items of the path
    // are created.
    EXPECT_EQ(createDirectoryPath(target), 0);
    EXPECT_TRUE(fileExists(tmp.path("a/b/c.wav", true)));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.native("a/b/c.wav")));
    EXPECT_EQ(createDirectoryPath(target), 4) << "the last folder exists already";
    EXPECT_EQ(createDirectoryPath(LocationPath(String("rel"), true)), 4);

    // The target comes first and the source second.
    EXPECT_EQ(moveFile(tmp.path("moved.wav"), tmp.path("missing.wav")), kFileSystemError);
    tmp.write("one.wav", "1");
    tmp.write("two.wav", "2");
    EXPECT_EQ(moveFile(tmp.path("two.wav"), tmp.path("one.wav")), kFileSystemError)
        << "an existing target stays";
    EXPECT_EQ(tmp.read("two.wav")[0], '2');
    // The move does not create folders; a exists from the createDirectoryPath call above.
    EXPECT_EQ(moveFile(tmp.path("a/three.wav"), tmp.path("one.wav")), kFileOk);
    EXPECT_FALSE(fileExists(tmp.path("one.wav")));
    EXPECT_TRUE(fileExists(tmp.path("a/three.wav")));
    EXPECT_EQ(deleteFile(tmp.path("a/three.wav")), kFileOk);
    EXPECT_EQ(deleteFile(tmp.path("a/three.wav")), kFileSystemError);
    // The extension comes without its dot and keeps its letter case.
    EXPECT_STREQ(fileExtension(tmp.path("k.AIFF")).c_str(), "AIFF");
}

TEST(DirectoryScan, EnumeratesOneFolder)
{
    TempFolder tmp;
    createDirectoryPath(tmp.path("empty", true));
    DirectoryScan scan;
    // next returns 0 for an entry, 2 when the entries are used up and 3 when no scan is running.
    EXPECT_EQ(scan.next(), 3) << "not started";
    ASSERT_EQ(scan.begin(tmp.path("empty", true), ""), 0);
    EXPECT_EQ(scan.begin(tmp.path("empty", true), ""), 1) << "a scan is running";
    EXPECT_EQ(scan.next(), 2) << "only . and .. were found";
    // A new begin is refused with 1 while a scan runs, so a scan is closed before the next one
    // starts.
    scan.close();
    EXPECT_EQ(scan.next(), 3);

    std::filesystem::create_directories(tmp.native("full"));
    tmp.write("full/kick.WAV", "12345");
    tmp.write("full/snare.wav", "1");
    tmp.write("full/notes.txt", "1");
    std::filesystem::create_directories(tmp.native("full/sub"));
    ASSERT_EQ(scan.begin(tmp.path("full", true), "*"), 0);
    // A set, because folders list their entries in no fixed order; the added slash tells folders
    // from files.
    std::set<std::string> seen;
    while (scan.next() == 0) {
        const std::string name = scan.entryName().c_str();
        seen.insert(name + (scan.isDirectory() ? "/" : ""));
        if (name == "kick.WAV") {
            EXPECT_EQ(scan.entrySize(), 5u);
            EXPECT_TRUE(scan.entryPath().equals(tmp.path("full/kick.WAV"), true));
        }
        // The path of a subfolder must end with a folder item, hence the true passed to tmp.path.
        if (name == "sub") {
            EXPECT_TRUE(scan.entryPath().equals(tmp.path("full/sub", true), true));
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"kick.WAV", "snare.wav", "notes.txt", "sub/"}));
    scan.close();

    // The pattern ignores case: "*.wav" also finds kick.WAV.
    ASSERT_EQ(scan.begin(tmp.path("full", true), "*.wav"), 0);
    seen.clear();
    while (scan.next() == 0)
        seen.insert(scan.entryName().c_str());
    EXPECT_EQ(seen, (std::set<std::string>{"kick.WAV", "snare.wav"}));
    scan.close();

    // A pattern without matches already fails in begin, whereas the empty folder above began
    // normally and reported its end from next. The failing begins here need no close between them.
    EXPECT_EQ(scan.begin(tmp.path("full", true), "*.mp3"), 3) << "nothing matches";
    EXPECT_EQ(scan.begin(LocationPath(String("full"), true), ""), 3) << "relative";
    EXPECT_EQ(scan.begin(tmp.path("full/notes.txt"), ""), 3) << "ends with a file";
    EXPECT_EQ(scan.begin(tmp.path("nowhere", true), ""), 3);
}

namespace {

// Builds a 48-byte mono 16-bit WAV with a 16-byte "fmt " chunk and four bytes of data.
Bytes wavFile()
{
    Bytes b;
    // The form size is 40: it counts the form type and both chunks with their headers, but not the
    // 8 bytes before "WAVE".
    b.tag("RIFF").le32(4 + 8 + 16 + 8 + 4).tag("WAVE");
    b.tag("fmt ").le32(16).le16(1).le16(1).le32(44100).le32(88200).le16(2).le16(16);
    b.tag("data").le32(4).le32(0x01020304);
    return b;
}

} // namespace

TEST(ChunkSearch, FindsFormsAndChunks)
{
    TempFolder tmp;
    tmp.write("k.wav", wavFile().b);
    DiskFile f;
    ASSERT_EQ(f.open(tmp.path("k.wav"), false, false, false), 0);
    ChunkInfo riff;
    riff.id = fourCC("RIFF");
    riff.formType = fourCC("WAVE");
    ASSERT_TRUE(f.findForm(riff, false, 0));
    // The position is the first byte behind the form type: 8 header bytes plus 4.
    EXPECT_EQ(riff.position, 12);
    ChunkInfo fmt;
    fmt.id = fourCC("fmt ");
    ASSERT_TRUE(f.findChunk(fmt, riff, false, false, 0));
    EXPECT_EQ(fmt.size, 16);
    EXPECT_EQ(fmt.position, 20);
    ChunkInfo data;
    data.id = fourCC("data");
    ASSERT_TRUE(f.findChunk(data, riff, false, false, 0));
    // The data begins behind the "fmt " contents and another header: 20 + 16 + 8 = 44.
    EXPECT_EQ(data.position, 44);
    ChunkInfo none;
    none.id = fourCC("smpl");
    EXPECT_FALSE(f.findChunk(none, riff, false, false, 0));
}

TEST(ChunkSearch, SkipsOtherFormsWithPadding)
{
    // Big-endian IFF: an odd-sized "JUNK" form padded to 2, then the AIFF form.
    Bytes b;
    // The size 9 leaves out the padding byte, so the next form starts at 8 + 9 + 1 = 18.
    b.tag("FORM").be32(4 + 5).tag("JUNK").fill(5, 0xEE).fill(1);
    b.tag("FORM").be32(4 + 8 + 3 + 1 + 8 + 2).tag("AIFF");
    b.tag("NAME").be32(3).text("abc").fill(1);
    b.tag("SSND").be32(2).fill(2, 0x11);
    TempFolder tmp;
    tmp.write("k.aif", b.b);
    DiskFile f;
    ASSERT_EQ(f.open(tmp.path("k.aif"), false, false, false), 0);
    ChunkInfo form;
    form.id = fourCC("FORM");
    form.formType = fourCC("AIFF");
    ASSERT_TRUE(f.findForm(form, true, 2));
    // The AIFF form starts at 18 and its contents 12 bytes later; without the padding argument the
    // search would look for it at 17.
    EXPECT_EQ(form.position, 30);
    ChunkInfo ssnd;
    ssnd.id = fourCC("SSND");
    ASSERT_TRUE(f.findChunk(ssnd, form, true, false, 2));
    EXPECT_EQ(ssnd.size, 2);
    // NAME starts at 30 and takes 8 + 3 bytes plus one of padding, so the SSND header is at 42 and
    // its data at 50.
    EXPECT_EQ(ssnd.position, 50);
}

TEST(ChunkSearch, HostileSizesEndTheSearch)
{
    // With nested false the form itself lies and must not be found; with nested true the form is
    // found and the chunks inside it lie.
    struct Case {
        const char* lie;
        Bytes bytes;
        bool nested;
    };
    std::vector<Case> cases;
    {
        Bytes b; // a form size below 4 would seek backwards forever
        b.tag("RIFF").le32(0).tag("XXXX").tag("RIFF").le32(0).tag("XXXX");
        cases.push_back({"form size 0", b, false});
    }
    {
        Bytes b;
        b.tag("RIFF").le32(3).tag("XXXX");
        cases.push_back({"form size 3", b, false});
    }
    {
        Bytes b;
        // Read as a signed 32-bit number this size is negative.
        b.tag("RIFF").le32(0x80000000u).tag("XXXX");
        cases.push_back({"negative form size", b, false});
    }
    {
        Bytes b;
        b.tag("RIFF").le32(0x7FFFFFF0u).tag("XXXX");
        cases.push_back({"form far beyond the end", b, false});
    }
    {
        Bytes b;
        b.tag("RIF");
        cases.push_back({"short header", b, false});
    }
    {
        Bytes b;
        // 0xFFFFFFF0 is -16 as a signed number, which would move the search backwards.
        b.tag("RIFF").le32(100).tag("WAVE").tag("junk").le32(0xFFFFFFF0u);
        cases.push_back({"negative chunk size", b, true});
    }
    {
        Bytes b;
        b.tag("RIFF").le32(100).tag("WAVE");
        // An empty chunk must still move the search on by its 8-byte header. The form's 100 bytes
        // hold the type and twelve of these headers.
        for (int i = 0; i < 20; ++i)
            b.tag("zero").le32(0);
        cases.push_back({"zero-sized chunks", b, true});
    }
    TempFolder tmp;
    for (const Case& c : cases) {
        tmp.write("h.bin", c.bytes.b);
        // Declared inside the loop so that it is gone before the next case rewrites the same
        // h.bin.
        DiskFile f;
        ASSERT_EQ(f.open(tmp.path("h.bin"), false, false, false), 0);
        ChunkInfo form;
        form.id = fourCC("RIFF");
        form.formType = fourCC("WAVE");
        if (!c.nested) {
            EXPECT_FALSE(f.findForm(form, false, 0)) << c.lie;
            continue;
        }
        // The stated 100 bytes run past the end of the short file, but a form whose type matches
        // is found all the same.
        ASSERT_TRUE(f.findForm(form, false, 0)) << c.lie;
        ChunkInfo fmt;
        fmt.id = fourCC("fmt ");
        EXPECT_FALSE(f.findChunk(fmt, form, false, false, 0)) << c.lie;
        ChunkInfo nested;
        nested.id = fourCC("LIST");
        EXPECT_FALSE(f.findChunk(nested, form, false, true, 0)) << c.lie;
    }
}
