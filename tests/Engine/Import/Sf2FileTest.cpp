// The SoundFont file model over small files written by the test builder and
// served from memory, so that every open of the file can be counted.
#include "Engine/Import/Sf2File.h"

#include "Engine/Import/Sf2Builder.h"
#include "Engine/Samples/containers/BytesFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace zorvik;
using zorvik::test::BytesFile;
using zorvik::test::Sf2Builder;
using zorvik::test::Sf2TestSample;

namespace {

// An Sf2File whose files live in a map keyed by the path's text.
class MemorySf2File : public Sf2File {
public:
    // Looked up by exact text, so entries are added under key(), which gives the same form as
    // openFile() uses.
    std::map<std::string, std::string> files;
    // Counts attempts, including those that find no file, since it goes up before the lookup. An
    // unchanged count therefore proves that an answer came from memory.
    int opens = 0;

protected:
    std::unique_ptr<File> openFile(const LocationPath& p) override
    {
        ++opens;
        auto it = files.find(p.toText(LocationPath::kSlash).c_str());
        if (it == files.end())
            return nullptr;
        return std::make_unique<BytesFile>(it->second);
    }
};

LocationPath pathOf(const char* text)
{
    LocationPath p;
    p.fromText(String(text), LocationPath::kSlash);
    return p;
}

// Sends the text through a LocationPath and back, so a map key cannot differ from what openFile()
// looks up.
std::string key(const char* text)
{
    return pathOf(text).toText(LocationPath::kSlash).c_str();
}

// The points run from -32000 to 31000 in steps of 1000, all different, so a read from the wrong
// offset shows. The two pads form a stereo pair: records 1 and 2 name each other in their link
// fields, with types 4 for left and 2 for right.
Sf2Builder bankWithSamples()
{
    Sf2Builder b;
    for (int i = 0; i < 64; ++i)
        b.points.push_back(static_cast<std::int16_t>(i * 1000 - 32000));
    b.samples = {
        {"Kick", 0, 16, 2, 14, 44100, 36, -5, 0, 1},
        {"Pad L", 20, 40, 22, 38, 48000, 60, 0, 2, 4},
        {"Pad R", 40, 60, 42, 58, 48000, 60, 0, 1, 2},
    };
    return b;
}

} // namespace

TEST(Sf2File, DirectoryOfBuiltFiles)
{
    struct Case {
        const char* what;
        // Applied to a default builder, so each case states only how it differs from a readable
        // file.
        std::function<void(Sf2Builder&)> change;
        bool opens;
        int presetCount;
    };
    const Case cases[] = {
        {"sound file", [](Sf2Builder&) {}, true, 3},
        {"modulator chunks are not needed", [](Sf2Builder& b) { b.modulators = false; }, true, 3},
        {"modulator chunks are skipped", [](Sf2Builder& b) { b.modulators = true; }, true, 3},
        {"version 2.4", [](Sf2Builder& b) { b.minor = 4; }, true, 3},
        {"version 3", [](Sf2Builder& b) { b.major = 3; }, true, 3},
        {"version 1.x is refused",
            [](Sf2Builder& b) {
                b.major = 1;
                b.minor = 9;
            },
            false, 0},
        {"no ibag", [](Sf2Builder& b) { b.omit = {"ibag"}; }, false, 0},
        {"no ifil", [](Sf2Builder& b) { b.omit = {"ifil"}; }, false, 0},
        {"no smpl", [](Sf2Builder& b) { b.omit = {"smpl"}; }, false, 0},
        {"no shdr", [](Sf2Builder& b) { b.omit = {"shdr"}; }, false, 0},
        {"no INFO list", [](Sf2Builder& b) { b.omit = {"INFO"}; }, false, 0},
        {"no pdta list", [](Sf2Builder& b) { b.omit = {"pdta"}; }, false, 0},
        {"another RIFF form", [](Sf2Builder& b) { b.formType = "WAVE"; }, false, 0},
        {"phdr of 10 records and 5 bytes",
            [](Sf2Builder& b) {
                // Nine presets and "EOP" make 10 records of 38 bytes. With 5 more the chunk has
                // 385 bytes, and the count must round down to 10.
                b.presets.assign(9, "P");
                b.phdrExtraBytes = 5;
            },
            true, 10},
        {"no phdr", [](Sf2Builder& b) { b.omit = {"phdr"}; }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sf2Builder b;
        c.change(b);
        MemorySf2File sf;
        sf.files[key("/b/x.sf2")] = b.build();
        EXPECT_EQ(sf.open(pathOf("/b/x.sf2")), c.opens);
        EXPECT_EQ(sf.presetCount, c.presetCount);
        // A refused file must leave nothing behind: not held, no presets and no header buffer.
        EXPECT_EQ(sf.isHeld(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(sf.presetHeaders, nullptr);
        }
    }
}

TEST(Sf2File, PresetBufferHoldsTheWholeChunk)
{
    Sf2Builder b;
    b.presets.assign(9, "P");
    // Fills the name field completely, so the reader cannot rely on a terminating zero.
    b.presets[0] = "Exactly twenty chars";
    b.phdrExtraBytes = 5;
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = b.build();
    ASSERT_TRUE(sf.open(pathOf("/b/x.sf2")));
    ASSERT_EQ(sf.presetCount, 10);
    EXPECT_STREQ(sf.presetName(0).c_str(), "Exactly twenty chars");
    EXPECT_STREQ(sf.presetName(9).c_str(), "EOP");
    // Without instruments the builder writes each record's own index as its bag index.
    EXPECT_EQ(sf.presetBagIndex(9), 9);
    // An index equal to presetCount is out of range and gives an empty name, although 5 stray
    // bytes follow the last record.
    EXPECT_STREQ(sf.presetName(10).c_str(), "");
    // The 5 bytes past the last whole record are read too.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sf.presetHeaders[10 * 38 + i], 0x5A) << i;
}

TEST(Sf2File, OpenIsCachedByExactPath)
{
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = Sf2Builder().build();
    sf.files[key("/b/X.sf2")] = Sf2Builder().build();
    ASSERT_TRUE(sf.open(pathOf("/b/x.sf2")));
    // Answered from memory, so the count below stays at 1.
    ASSERT_TRUE(sf.open(pathOf("/b/x.sf2")));
    EXPECT_EQ(sf.opens, 1);
    // Names compare case-sensitively: another file.
    ASSERT_TRUE(sf.open(pathOf("/b/X.sf2")));
    EXPECT_EQ(sf.opens, 2);
}

TEST(Sf2File, FailedOpenForgetsThePathAndTriesAgain)
{
    MemorySf2File sf;
    sf.files[key("/b/good.sf2")] = bankWithSamples().build();
    // Loads headers and presets first, so that the failed open has something to clear.
    ASSERT_TRUE(sf.readSampleHeaders(pathOf("/b/good.sf2")));

    // A missing file leaves the object empty ...
    EXPECT_FALSE(sf.open(pathOf("/b/missing.sf2")));
    EXPECT_FALSE(sf.isHeld());
    EXPECT_TRUE(sf.sampleHeaders.isEmpty());
    EXPECT_EQ(sf.presetCount, 0);
    // ... and asking again opens it again, which now succeeds.
    const int before = sf.opens;
    // The file now appears under the path that just failed. Had the object remembered the failure,
    // the next open would still refuse it.
    sf.files[key("/b/missing.sf2")] = Sf2Builder().build();
    EXPECT_TRUE(sf.open(pathOf("/b/missing.sf2")));
    EXPECT_EQ(sf.opens, before + 1);

    // A damaged file behind a held one: empty, and the good file reads again.
    Sf2Builder bad;
    bad.major = 1;
    sf.files[key("/b/bad.sf2")] = bad.build();
    EXPECT_FALSE(sf.open(pathOf("/b/bad.sf2")));
    EXPECT_FALSE(sf.isHeld());
    // Asked twice because the path of a refused file must not count as the open one; a cached
    // answer would be true here.
    EXPECT_FALSE(sf.open(pathOf("/b/bad.sf2")));
    EXPECT_TRUE(sf.readSampleHeaders(pathOf("/b/good.sf2")));
    EXPECT_EQ(sf.sampleHeaders.count(), 3u);
}

TEST(Sf2File, SampleHeaderLists)
{
    struct Case {
        const char* what;
        std::function<void(Sf2Builder&)> change;
        // True with no names is a valid outcome: a list that ends at its first record is empty,
        // not damaged. False means that no terminal record was found.
        bool result;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"terminal record", [](Sf2Builder&) {}, true, {"Kick", "Pad L", "Pad R"}},
        {"start and end 0 end the list", [](Sf2Builder& b) { b.samples[1].start = b.samples[1].end = 0; },
            true, {"Kick"}},
        {"start 0 and end 0 on the first record", [](Sf2Builder& b) { b.samples[0].end = 0; }, true, {}},
        {"a sample named EOS ends the list", [](Sf2Builder& b) { b.samples[2].name = "EOS"; }, true,
            {"Kick", "Pad L"}},
        {"EOSX is a name like any other", [](Sf2Builder& b) { b.samples[2].name = "EOSX"; }, true,
            {"Kick", "Pad L", "EOSX"}},
        {"no terminal record before the end of the file", [](Sf2Builder& b) { b.terminalSample = false; },
            false, {}},
        {"no terminal record before the end of the chunk",
            [](Sf2Builder& b) {
                // With "shdr" placed first, other chunks follow it. The reader has to stop at the
                // end of the chunk instead of taking their bytes for more records.
                b.terminalSample = false;
                b.shdrLast = false;
            },
            false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sf2Builder b = bankWithSamples();
        c.change(b);
        MemorySf2File sf;
        sf.files[key("/b/x.sf2")] = b.build();
        EXPECT_EQ(sf.readSampleHeaders(pathOf("/b/x.sf2")), c.result);
        std::vector<std::string> names;
        for (Sf2SampleHeader* h : sf.sampleHeaders) {
            names.emplace_back(h->name().c_str());
            // Headers fresh from the file carry no mark.
            EXPECT_EQ(h->mark(), 0);
        }
        EXPECT_EQ(names, c.names);
        // The directory stays held whatever the sample list gave.
        EXPECT_TRUE(sf.isHeld());
    }
}

TEST(Sf2File, SampleHeaderFields)
{
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = bankWithSamples().build();
    ASSERT_TRUE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    const Sf2SampleHeader* kick = sf.findSample("Kick");
    ASSERT_NE(kick, nullptr);
    EXPECT_EQ(kick->start(), 0u);
    EXPECT_EQ(kick->end(), 16u);
    EXPECT_EQ(kick->loopStart(), 2u);
    EXPECT_EQ(kick->loopEnd(), 14u);
    EXPECT_EQ(kick->sampleRate(), 44100u);
    EXPECT_EQ(kick->rootKey(), 36);
    EXPECT_EQ(kick->pitchCorrection(), -5);
    const Sf2SampleHeader* left = sf.findSample("Pad L");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->sampleLink(), 2);
    EXPECT_EQ(left->sampleType(), kSf2Left);
    // Only a full name matches; "Pad" is the beginning of two of them.
    EXPECT_EQ(sf.findSample("Pad"), nullptr);
    EXPECT_EQ(sf.sampleDataPosition, sf.smpl.position);
}

TEST(Sf2File, SampleHeadersAreReadOnce)
{
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = bankWithSamples().build();
    ASSERT_TRUE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    const int opens = sf.opens;
    // Both calls below can succeed only from what the object already holds.
    sf.files.clear(); // anything that touches the file now fails
    EXPECT_TRUE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    EXPECT_TRUE(sf.open(pathOf("/b/x.sf2")));
    EXPECT_EQ(sf.opens, opens);
    EXPECT_EQ(sf.sampleHeaders.count(), 3u);
}

TEST(Sf2File, SampleHeadersOfAFileGoneSinceItsOpen)
{
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = bankWithSamples().build();
    ASSERT_TRUE(sf.open(pathOf("/b/x.sf2")));
    // The directory is in memory by now, but the sample headers still have to come from the file.
    sf.files.clear();
    EXPECT_FALSE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    // Failing to read the samples does not throw away the directory that was read before.
    EXPECT_TRUE(sf.isHeld());
    EXPECT_TRUE(sf.sampleHeaders.isEmpty());
}

TEST(Sf2File, ShortHeaderChunkIsReadAgainNextTime)
{
    Sf2Builder b = bankWithSamples();
    b.terminalSample = false;
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = b.build();
    EXPECT_FALSE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    const int opens = sf.opens;
    EXPECT_FALSE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    // Exactly one more open: the directory is still held, while the incomplete header list was not
    // remembered as read.
    EXPECT_EQ(sf.opens, opens + 1);
}

TEST(Sf2File, SamplePointRanges)
{
    struct Case {
        const char* what;
        // Counted in points, with the end excluded: 20 to 40 gives 20 points. The chunk has 64
        // points, or 128 bytes. In the overflow case, doubling 0x80000001 and 0x80000010 in 32
        // bits would wrap to bytes 2 and 32, which lie inside the chunk, so the range has to be
        // checked without wrapping.
        std::uint32_t start, end;
        int result;
        std::size_t count;
    };
    const Case cases[] = {
        {"whole chunk", 0, 64, kSf2ReadOk, 64},
        {"inside", 20, 40, kSf2ReadOk, 20},
        {"one point at the end", 63, 64, kSf2ReadOk, 1},
        {"empty", 10, 10, kSf2ReadCorrupt, 0},
        {"reversed", 40, 20, kSf2ReadCorrupt, 0},
        {"past the chunk", 60, 65, kSf2ReadCorrupt, 0},
        {"start whose byte offset overflows 32 bits", 0x80000001u, 0x80000010u, kSf2ReadCorrupt, 0},
        {"end at the top of the range", 0, 0xFFFFFFFFu, kSf2ReadCorrupt, 0},
    };
    Sf2Builder b = bankWithSamples();
    // Each range becomes a sample named after its case. No case has start and end both 0, which
    // would end the header list early.
    for (const Case& c : cases)
        b.samples.push_back({c.what, c.start, c.end, 0, 0, 44100, 60, 0, 0, 1});
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = b.build();
    ASSERT_TRUE(sf.readSampleHeaders(pathOf("/b/x.sf2")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The builder cuts names to 20 bytes, so the search text is cut the same way. The
        // descriptions must differ within their first 20 characters.
        const Sf2SampleHeader* h = sf.findSample(std::string(c.what).substr(0, 20).c_str());
        ASSERT_NE(h, nullptr);
        // Filled beforehand so that a refusal has to empty the vector and a successful read has to
        // replace its contents.
        std::vector<std::int16_t> points{1, 2, 3};
        EXPECT_EQ(sf.readSamplePoints(*h, points), c.result);
        ASSERT_EQ(points.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(points[i], b.points[c.start + i]);
    }
}

TEST(Sf2File, EveryTruncationIsRefusedOrReadInFull)
{
    const std::string whole = bankWithSamples().build();
    // Covers every shorter prefix, starting with the empty file. Each gets a new object, so
    // nothing cached from a longer or shorter cut can help.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        MemorySf2File sf;
        sf.files[key("/b/x.sf2")] = whole.substr(0, n);
        // A cut file may still hold its directory (the form size is only an
        // upper bound), but never a sample list that reaches past the cut.
        if (sf.readSampleHeaders(pathOf("/b/x.sf2"))) {
            for (Sf2SampleHeader* h : sf.sampleHeaders) {
                std::vector<std::int16_t> points;
                const int r = sf.readSamplePoints(*h, points);
                // Any other code would mean that the file could not be opened or read at all, yet
                // the same bytes have just given the header list.
                EXPECT_TRUE(r == kSf2ReadOk || r == kSf2ReadCorrupt);
            }
        }
    }
}

TEST(Sf2File, SizesLargerThanTheFileAllocateNothing)
{
    // "phdr" claims almost 2 GB.
    std::string bytes = Sf2Builder().build();
    const std::size_t at = bytes.find("phdr");
    ASSERT_NE(at, std::string::npos);
    // The size field follows the 4-byte id, low byte first: F0 FF FF 7F is 0x7FFFFFF0, or
    // 2147483632 bytes.
    bytes[at + 4] = '\xF0';
    bytes[at + 5] = '\xFF';
    bytes[at + 6] = '\xFF';
    bytes[at + 7] = '\x7F';
    MemorySf2File sf;
    sf.files[key("/b/x.sf2")] = bytes;
    EXPECT_FALSE(sf.open(pathOf("/b/x.sf2")));
    // The size must be checked against the file before a buffer is made for it, so no preset
    // buffer exists after the refusal.
    EXPECT_EQ(sf.presetHeaders, nullptr);
}
