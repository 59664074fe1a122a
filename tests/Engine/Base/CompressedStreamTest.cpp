/*
 * Checks the compressed streams, on disk and in memory, from both sides: what they write is
 * inflated by Python's zlib, and what Python deflates is read back here. Raw calls move bytes as
 * they are, while write() and writeXmlLine() feed one zlib stream that starts at the current
 * position, so a 36-byte raw header can stand before a compressed body. The fixture makes a new
 * engine heap for each of its tests, because a memory stream cannot be opened for writing without
 * one. The last test checks which file extensions count as samples.
 */
#include "Engine/Base/CompressedStream.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <random>
#include <string>

using namespace zorvik;
using zorvik::test::TempFolder;

namespace {

class CompressedStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops a heap left by earlier code first, so that the create call below starts from a
        // known state.
        destroyEngineHeap();
        ASSERT_EQ(createEngineHeap(), 0);
    }
    void TearDown() override { destroyEngineHeap(); }

    // Runs a python3 script (independent zlib); true when it exits with 0.
    bool python(const std::string& script)
    {
        const std::string file = tmp.native("check.py");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before python3 starts.
        std::ofstream(file) << script;
        return std::system(("python3 " + file).c_str()) == 0;
    }

    // Works on a closed stream too: data() and length() stay valid after close(), and the tests
    // call it then, once the zlib trailer is in place.
    void store(const std::string& rel, const CompressedMemoryStream& s)
    {
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(s.data()),
            static_cast<const unsigned char*>(s.data()) + s.length());
        tmp.write(rel, bytes);
    }

    // Reads until a call returns 0. That is the result at the end of the text and also at damaged
    // or cut data, so callers must compare the text to tell them apart.
    std::string readAll(File& f)
    {
        std::string out;
        char buf[777];
        for (;;) {
            const std::size_t n = f.read(buf, sizeof buf);
            if (n == 0)
                break;
            out.append(buf, n);
        }
        return out;
    }

    TempFolder tmp;
};

// Gives the bytes 0xA0 to 0xC3, the same run the Python check builds with range(0xA0,0xA0+36).
std::string header36()
{
    std::string h;
    for (int i = 0; i < 36; ++i)
        h += static_cast<char>(0xA0 + i);
    return h;
}

} // namespace

TEST_F(CompressedStreamTest, PythonInflatesWhatWeWrote)
{
    CompressedMemoryStream s;
    ASSERT_EQ(s.openMemory(nullptr, 0, true), 0);
    const std::string h = header36();
    // The raw write has to come before the first compressed one, so the header takes bytes 0 to 35
    // and the zlib stream begins at 36.
    ASSERT_EQ(s.writeRaw(h.data(), h.size()), 36u);
    ASSERT_TRUE(writeXmlLine(s, 0, "<instrument name=\"%s\">", "Piano"));
    // Level 3 at the default width of two spaces gives the six spaces the script expects.
    ASSERT_TRUE(writeXmlLine(s, 3, "<zone key=%d/>", 60));
    s.close();
    store("body.bin", s);
    // d.eof is true only if close() finished the stream with its checksum, and empty unused_data
    // shows that nothing follows it.
    EXPECT_TRUE(python("import zlib,sys\n"
                       "b=open('"
        + tmp.native("body.bin")
        + "','rb').read()\n"
          "assert b[:36]==bytes(range(0xA0,0xA0+36)), 'header'\n"
          "assert b[36]==0x78 and b[37]==0x9c, 'zlib header of window 15, default level'\n"
          "d=zlib.decompressobj()\n"
          "t=d.decompress(b[36:])\n"
          "assert d.eof and d.unused_data==b'', 'one complete stream'\n"
          "assert t==b'<instrument name=\"Piano\">\\n      <zone key=60/>\\n', t\n"));
}

TEST_F(CompressedStreamTest, RawWriteAfterCompressedWritesFollowsTheTrailer)
{
    CompressedMemoryStream s;
    ASSERT_EQ(s.openMemory(nullptr, 0, true), 0);
    ASSERT_TRUE(writeXmlLine(s, 1, "first"));
    // The raw write must end the open zlib stream first. Otherwise Python would take these four
    // bytes for compressed data instead of returning them as unused_data.
    ASSERT_EQ(s.writeRaw("RAW!", 4), 4u);
    s.close();
    store("mixed.bin", s);
    EXPECT_TRUE(python("import zlib\n"
                       "b=open('"
        + tmp.native("mixed.bin")
        + "','rb').read()\n"
          "d=zlib.decompressobj()\n"
          "assert d.decompress(b)==b'  first\\n'\n"
          "assert d.eof and d.unused_data==b'RAW!', d.unused_data\n"));
}

TEST_F(CompressedStreamTest, ReadsABodyPythonDeflated)
{
    std::string text;
    // The fixed seed gives the same text in each run; the random ids keep the body from shrinking
    // to almost nothing.
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i)
        text += "<value id=" + std::to_string(rng() % 100000) + " path=\"/samples/" + std::to_string(i)
            + ".wav\"/>\n";
    tmp.write("text.txt", text);
    // bytes(36) puts 36 zero bytes before the body, so the deflated data starts where the header
    // read below ends.
    ASSERT_TRUE(python("import zlib\n"
                       "t=open('"
        + tmp.native("text.txt")
        + "','rb').read()\n"
          "open('"
        + tmp.native("py.bin") + "','wb').write(bytes(36)+zlib.compress(t,9))\n"));
    CompressedStream f;
    EXPECT_EQ(f.open(tmp.path("py.bin"), false, false, true), kFileRefused) << "never unbuffered";
    ASSERT_EQ(f.open(tmp.path("py.bin"), false, false, false), 0);
    char header[36];
    // Reading the header raw leaves the position at 36, where the first read() starts to inflate.
    ASSERT_EQ(f.readRaw(header, 36), 36u);
    EXPECT_EQ(readAll(f), text);
    EXPECT_EQ(f.read(header, 10), 0u);
    f.close();

    // The same body from memory, and the line count.
    const auto bytes = tmp.read("py.bin");
    CompressedMemoryStream m;
    ASSERT_EQ(m.openMemory(bytes.data(), bytes.size(), false), 0);
    m.seek(36, false);
    // Counting inflates the body from offset 36 and then puts the position back there. The inflate
    // state must start afresh as well, or the read below would continue after the last line.
    EXPECT_EQ(m.countLines(36), 4000);
    EXPECT_EQ(m.tell(), 36);
    char first[16] = {};
    ASSERT_EQ(m.read(first, 10), 10u);
    EXPECT_EQ(std::string(first, 10), text.substr(0, 10)) << "after counting, reading starts again";
}

TEST_F(CompressedStreamTest, TruncatedBodyGivesThePartialTextThenZero)
{
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i * 7919) + "\n";
    CompressedMemoryStream w;
    ASSERT_EQ(w.openMemory(nullptr, 0, true), 0);
    ASSERT_EQ(w.write(text.data(), text.size()), text.size());
    w.close();
    // Points into the storage of w, which therefore has to outlive the loop and the copy made
    // after it.
    const auto* body = static_cast<const unsigned char*>(w.data());
    // The first three cuts leave nothing, half of the two-byte zlib header, or just that header.
    // The cut at length - 4 drops the whole Adler-32 trailer, and the one at length - 1 drops its
    // last byte.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(2), w.length() / 3, w.length() / 2,
             w.length() - 4, w.length() - 1}) {
        CompressedMemoryStream r;
        ASSERT_EQ(r.openMemory(body, cut, false), 0);
        const std::string got = readAll(r);
        // Only the Adler-32 trailer follows the last deflate data.
        if (cut + 4 <= w.length() - 4) {
            // Reached when at least four bytes of deflate data are missing. The two longest cuts
            // lose trailer bytes alone, so they may give the full text.
            EXPECT_LT(got.size(), text.size()) << cut;
        }
        EXPECT_EQ(got, text.substr(0, got.size())) << "the text read so far is intact, cut " << cut;
        char more[8];
        EXPECT_EQ(r.read(more, sizeof more), 0u);
    }
    // Damaged data in the middle also ends the text early and quietly.
    std::vector<unsigned char> damaged(body, body + w.length());
    // XOR with a nonzero value changes all 16 bytes, so none of them keeps its old value by
    // chance.
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i)
        damaged[i] ^= 0x5A;
    CompressedMemoryStream r;
    ASSERT_EQ(r.openMemory(damaged.data(), damaged.size(), false), 0);
    const std::string got = readAll(r);
    // Just the length is compared, since damaged bytes may decode to wrong text before the error
    // is noticed.
    EXPECT_LT(got.size(), text.size());
}

TEST_F(CompressedStreamTest, DiskStreamRoundTrip)
{
    CompressedStream f;
    ASSERT_EQ(f.open(tmp.path("p.patch"), true, true, false), 0);
    const std::string h = header36();
    EXPECT_EQ(f.writeRaw(h.data(), 36), 36u);
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(writeXmlLine(f, i % 3, "<line n=%d>", i));
        expected
            += std::string(static_cast<std::size_t>(i % 3) * 2, ' ') + "<line n=" + std::to_string(i) + ">\n";
    }
    // The refused second open must leave the first one usable, as the clean close and the reads
    // below show.
    EXPECT_EQ(f.open(tmp.path("p.patch"), true, true, false), kFileAlreadyOpen);
    f.close();
    EXPECT_FALSE(f.hasFailed());

    ASSERT_EQ(f.open(tmp.path("p.patch"), false, false, false), 0);
    char got[36];
    ASSERT_EQ(f.readRaw(got, 36), 36u);
    EXPECT_EQ(std::string(got, 36), h);
    EXPECT_EQ(f.countLines(36), 10);
    EXPECT_EQ(f.write("x", 1), 0u) << "not in write mode";
    // Neither the count nor the refused write may move the position, or the start of the text
    // would be missing here.
    EXPECT_EQ(readAll(f), expected);
}

TEST_F(CompressedStreamTest, LongLinesAndFormatFailures)
{
    CompressedMemoryStream s;
    ASSERT_EQ(s.openMemory(nullptr, 0, true), 0);
    std::string path(5000, 'x');
    ASSERT_TRUE(writeXmlLine(s, 2, "<sample path=\"%s\"/>", path.c_str()));
    // A conversion that cannot be formatted writes nothing at all, not even the indent.
    const wchar_t bad[] = {0x20AC, 0};
    // Relies on a locale that cannot convert U+20AC, such as the "C" locale a program starts in,
    // where formatting %ls reports an error.
    EXPECT_FALSE(writeXmlLine(s, 5, "%ls", bad));
    // The width applies to lines written from now on: level 2 above gave four spaces, level 1
    // below gives three.
    s.setIndentWidth(3);
    ASSERT_TRUE(writeXmlLine(s, 1, "end"));
    s.close();
    CompressedMemoryStream r;
    ASSERT_EQ(r.openMemory(s.data(), s.length(), false), 0);
    EXPECT_EQ(readAll(r), "    <sample path=\"" + path + "\"/>\n   end\n");
}

TEST_F(CompressedStreamTest, MemoryStreamBookkeeping)
{
    CompressedMemoryStream s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.open(tmp.path("x"), false, false, false), kFileRefused);
    EXPECT_EQ(s.write("x", 1), 0u) << "closed";
    ASSERT_EQ(s.openMemory("abcdef", 6, false), 0);
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ(s.seek(4, false), 0);
    // A seek beyond either end reports failure but still moves to the nearest end: 6 here, and 0
    // for the seek to -100.
    EXPECT_EQ(s.seek(10, true), kFileSeekFailed);
    EXPECT_EQ(s.tell(), 6);
    EXPECT_TRUE(s.atEnd());
    EXPECT_EQ(s.seek(-100, false), kFileSeekFailed);
    EXPECT_EQ(s.tell(), 0);
    char raw[4];
    EXPECT_EQ(s.readRaw(raw, 4), 4u);
    EXPECT_EQ(std::string(raw, 4), "abcd");
    EXPECT_EQ(s.write("x", 1), 0u) << "not in write mode";
    // size() gives 0 for this memory stream although it holds six bytes; length() is what the
    // tests use for the byte count.
    EXPECT_EQ(s.size(), 0);

    // Growing far beyond the first 2048 bytes keeps every byte.
    CompressedMemoryStream w;
    ASSERT_EQ(w.openMemory(nullptr, 0, true), 0);
    std::string big;
    // The letters advance by five (31 modulo 26) and repeat after 26, so a lost block of 2048
    // bytes would shift the pattern by 20 letters and show up.
    for (int i = 0; i < 70000; ++i)
        big += static_cast<char>('a' + (i * 31) % 26);
    EXPECT_EQ(w.writeRaw(big.data(), big.size()), big.size());
    EXPECT_EQ(w.length(), big.size());
    EXPECT_EQ(std::string(static_cast<const char*>(w.data()), w.length()), big);

    destroyEngineHeap();
    CompressedMemoryStream noHeap;
    EXPECT_EQ(noHeap.openMemory(nullptr, 0, true), kFileSystemError);
    EXPECT_FALSE(noHeap.isOpen());
    createEngineHeap();
}

// /dev/full can be opened, but writes to it fail for lack of space, which makes the error path
// testable without filling a disk.
TEST_F(CompressedStreamTest, AFailedRawWriteIsNeverReportedAsWritten)
{
    LocationPath full;
    full.fromText(String("/dev/full"), LocationPath::kSlash);
    CompressedStream f;
    if (f.open(full, true, false, false) != 0)
        GTEST_SKIP() << "/dev/full is not available";
    std::mt19937 rng(1);
    // Random bytes hardly compress, so a large output has to reach the device during write()
    // instead of waiting in a buffer until close().
    std::string noise(200000, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    EXPECT_EQ(f.write(noise.data(), noise.size()), 0u);
    EXPECT_TRUE(f.hasFailed());
    // The failure sticks: later lines are refused until the stream is closed.
    EXPECT_FALSE(writeXmlLine(f, 0, "more"));
    f.close();
}

TEST(SampleFileTypes, SupportedExtensions)
{
    struct Case {
        const char* name;
        bool ok;
    };
    const Case cases[] = {{"kick.aiff", true}, {"kick.WAV", true}, {"kick.mp3", false}, {"a.Sd2", true},
        {"loop.qlx", true}, {"loop.ql2", true}, {"x.snd", true}, {"noext", false}, {"x.aif", true}};
    for (const Case& c : cases)
        EXPECT_EQ(isSupportedSampleFile(LocationPath(String(c.name), false)), c.ok) << c.name;
    // The flag true makes the path a folder, which is refused whatever its extension; the cases
    // above use false and also show that case is ignored.
    EXPECT_FALSE(isSupportedSampleFile(LocationPath(String("dir.wav"), true)));
}
