// Overview (".vov") and marker (".vac") side files in a temporary folder.
#include "Engine/Samples/SampleSideFiles.h"

#include "Engine/Analysis/MarkerFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <utime.h>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// Tests the two files kept beside a sample: the overview, with a minimum and maximum per 128
// frames and channel, and the marker list, stored in file frames. A test makes a sample file with
// touch(), puts frames into a SampleData with fill(), lets the code write the side file, and then
// reads it back into a second SampleData. Some tests damage or age the side file in between to see
// whether it is refused. The sample file must exist before its side file is written, since their
// times are compared when reading.
class SideFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zorvik-side-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string file(const std::string& name) const { return m_folder + "/" + name; }
    static LocationPath pathOf(const std::string& native)
    {
        LocationPath p;
        p.fromText(String(native.c_str()), LocationPath::kSlash);
        return p;
    }
    // Replaces the whole file. The default text is not real audio, which is enough because the
    // frames come from fill() and the file just has to exist and have a time.
    static void touch(const std::string& native, const std::string& bytes = "audio")
    {
        std::ofstream(native, std::ios::binary) << bytes;
    }
    // Moves a file's last-write time by seconds.
    static void age(const std::string& native, int seconds)
    {
        // The access time is kept and the write time shifted; a negative number makes the file
        // older. The tests use 100 seconds, far more than the one-second steps utime() works in.
        struct stat st;
        ASSERT_EQ(::stat(native.c_str(), &st), 0);
        struct utimbuf t {
            st.st_atime, st.st_mtime + seconds
        };
        ASSERT_EQ(::utime(native.c_str(), &t), 0);
    }
    static std::string bytesOf(const std::string& native)
    {
        // A file that cannot be opened gives an empty string, so callers that need the file check
        // the size or content.
        std::ifstream in(native, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A 16-bit sample whose frame i of channel c is value(c, i).
    static void fill(
        SampleData& s, const std::string& native, int channels, int frames, std::int16_t (*value)(int, int))
    {
        // A sample without frames is allowed and does not have to report itself as loaded. A
        // failed ASSERT here leaves fill() but not the calling test.
        s.allocate(channels, 16, 44100.0f, frames);
        ASSERT_TRUE(frames == 0 || s.isLoaded());
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                s.channels16[c].frames()[i] = value(c, i);
        s.path = pathOf(native);
        s.targetRate = 48000;
    }
    std::size_t leftovers() const
    {
        // Counts names that start with a dot. The tests expect zero, so writing a side file must
        // not leave such a file behind.
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(m_folder))
            if (e.path().filename().string()[0] == '.')
                ++n;
        return n;
    }
    static std::pair<std::int16_t, std::int16_t> column(const SampleOverview& o, int c, int ch)
    {
        // Entries are pairs of minimum and maximum, channel by channel within a column. With two
        // channels, column 1 of channel 1 is pair 1 * 2 + 1 = 3, at values 6 and 7.
        const auto* p = static_cast<const std::int16_t*>(o.entries.data());
        const std::size_t e = static_cast<std::size_t>(c * o.channels + ch);
        return {p[2 * e], p[2 * e + 1]};
    }

    std::string m_folder;
};

using MinMax = std::pair<std::int16_t, std::int16_t>;

// Rising values make the extremes of a column its first and last frame, and the negated second
// channel swaps which is which. Up to frame 3276 the values fit 16 bits; the longer samples in the
// marker tests wrap, but their values are not checked.
std::int16_t ramp(int c, int i)
{
    return static_cast<std::int16_t>(c == 0 ? i * 10 : -i * 10);
}

} // namespace

TEST_F(SideFiles, OverviewColumnsAndFile)
{
    const std::string wav = file("kick.wav");
    touch(wav);
    SampleData s;
    fill(s, wav, 2, 200, ramp);
    updateSampleSideFiles(s);
    // 200 frames at 128 per column round up to 2 columns, the second with 72 frames. Channel 0
    // thus spans 0 to 127 * 10 = 1270, then 1280 to 1990.
    ASSERT_EQ(s.overview.points, 2);
    EXPECT_EQ(s.overview.channels, 2);
    EXPECT_EQ(s.overview.flag, 0); // computed, not read
    EXPECT_EQ(column(s.overview, 0, 0), MinMax(0, 1270));
    EXPECT_EQ(column(s.overview, 1, 0), MinMax(1280, 1990));
    EXPECT_EQ(column(s.overview, 1, 1), MinMax(-1990, -1280));

    const std::string vov = bytesOf(file("kick.vov"));
    // A 36-byte header, then 4 bytes for each column and channel: 36 + 16 = 52.
    ASSERT_EQ(vov.size(), 36u + 2 * 2 * 4);
    std::uint32_t words[7];
    // The header starts with seven 32-bit words, 28 bytes in all. Copying avoids reading them
    // through a pointer that may not be aligned.
    std::memcpy(words, vov.data(), sizeof words);
    EXPECT_EQ(words[0], kOverviewMagic);
    EXPECT_EQ(words[1], kOverviewVersion);
    EXPECT_EQ(words[4], 2u);
    EXPECT_EQ(std::string(vov.data() + 28, 4), std::string("wav\0", 4));
    EXPECT_EQ(leftovers(), 0u);

    SampleData again;
    // These frames are all zero, so the values found below can only have come from the file.
    fill(again, wav, 2, 200, [](int, int) -> std::int16_t { return 0; });
    ASSERT_TRUE(readSampleOverviewFile(again, again.path));
    EXPECT_EQ(again.overview.flag, 1);
    EXPECT_EQ(column(again.overview, 1, 1), MinMax(-1990, -1280));
}

TEST_F(SideFiles, ByteReversedOverviewReadsTheSame)
{
    const std::string wav = file("pad.wav");
    touch(wav);
    SampleData s;
    fill(s, wav, 1, 300, ramp);
    updateSampleSideFiles(s);
    std::string vov = bytesOf(file("pad.vov"));
    // Reverses the seven header words. The 8 bytes from 28 on hold the extension as text, which
    // has no byte order, and are left as they are.
    for (std::size_t w = 0; w < 28; w += 4)
        std::swap(vov[w], vov[w + 3]), std::swap(vov[w + 1], vov[w + 2]);
    // The values are 16 bits wide, so they are swapped in pairs and not in fours like the header.
    for (std::size_t v = 36; v + 1 < vov.size(); v += 2)
        std::swap(vov[v], vov[v + 1]);
    touch(file("pad.vov"), vov);
    SampleData t;
    fill(t, wav, 1, 300, ramp);
    ASSERT_TRUE(readSampleOverviewFile(t, t.path));
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(column(t.overview, c, 0), column(s.overview, c, 0)) << c;
}

TEST_F(SideFiles, OverviewFilesThatAreNotUsed)
{
    struct Case {
        const char* what;
        const char* sample;
        std::function<void(std::string&)> damage; // applied to a sound side file
        bool older;
        bool used;
    };
    // The offsets used below are those of the header fields: 0 magic, 4 version, 8 bits per value,
    // 12 channels, 16 columns, 24 frames per column, 28 extension.
    auto word = [](std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    // A version 256 header ends at byte 28 and stores no extension, so those tests erase 8 bytes.
    // Such a file cannot tell a.wav from a.aif and is accepted just for a sample without an
    // extension. The huge column count would overflow 32 bits when multiplied by channels and
    // value size, so the reader has to refuse it rather than work out a small size.
    const Case cases[] = {
        {"sound file", "a.wav", [](std::string&) {}, false, true},
        {"older than its sample", "a.wav", [](std::string&) {}, true, false},
        {"another extension stored", "a.wav", [](std::string& b) { std::memcpy(&b[28], "aif", 3); }, false,
            false},
        {"version 256 for a sample with an extension", "a.wav",
            [&](std::string& b) {
                word(b, 4, 256);
                b.erase(28, 8);
            },
            false, false},
        {"version 256 for a sample without one", "a",
            [&](std::string& b) {
                word(b, 4, 256);
                b.erase(28, 8);
            },
            false, true},
        {"another version", "a.wav", [&](std::string& b) { word(b, 4, 273); }, false, false},
        {"columns of another sample", "a.wav", [&](std::string& b) { word(b, 16, 3); }, false, false},
        {"huge columns", "a.wav", [&](std::string& b) { word(b, 16, 0x7FFFFFFF); }, false, false},
        {"one channel too many", "a.wav", [&](std::string& b) { word(b, 12, 3); }, false, false},
        {"64 frames per column", "a.wav", [&](std::string& b) { word(b, 24, 64); }, false, false},
        {"8-bit values", "a.wav", [&](std::string& b) { word(b, 8, 8); }, false, false},
        {"cut short", "a.wav", [](std::string& b) { b.resize(b.size() - 2); }, false, false},
        {"no magic", "a.wav", [&](std::string& b) { word(b, 0, 12345); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sample names lead to a.vov, so the folder is emptied to keep one case's side file
        // from the next.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        const std::string sample = file(c.sample);
        touch(sample);
        SampleData s;
        fill(s, sample, 2, 200, ramp);
        updateSampleSideFiles(s);
        const std::string vovName = file("a.vov");
        std::string bytes = bytesOf(vovName);
        ASSERT_FALSE(bytes.empty());
        c.damage(bytes);
        touch(vovName, bytes);
        // Has to come after touch(), which gives the file a new time.
        if (c.older)
            age(vovName, -100);
        SampleData t;
        fill(t, sample, 2, 200, ramp);
        EXPECT_EQ(readSampleOverviewFile(t, t.path), c.used);
        // Rebuilding replaces a file of ours with a current one.
        updateSampleSideFiles(t);
        ASSERT_EQ(t.overview.points, 2);
        EXPECT_EQ(column(t.overview, 1, 0), MinMax(1280, 1990));
        // A file without our magic or with a version we do not know is left alone.
        const std::string what = c.what;
        // Accepted files are left out too: one with version 256 is valid for its sample and need
        // not be rewritten.
        if (!c.used && what != "no magic" && what != "another version") {
            const std::string now = bytesOf(vovName);
            std::uint32_t version;
            std::memcpy(&version, now.data() + 4, 4);
            EXPECT_EQ(version, kOverviewVersion);
        }
    }
}

TEST_F(SideFiles, ForeignFilesAreNeverReplaced)
{
    const std::string wav = file("loop.wav");
    touch(wav);
    // Neither text starts with the magic of a side file, which marks both as belonging to someone
    // else.
    touch(file("loop.vov"), "my own notes about this loop");
    touch(file("loop.vac"), "my markers in another program's format");
    SampleData s;
    fill(s, wav, 1, 256, ramp);
    // The list needs content, or the marker file would not be written for that reason and the test
    // would prove nothing. The numbers are pairs of position and flags: markers at 10 and 20 in
    // 256 frames.
    s.periodList().assign(std::vector<std::int32_t>{10, 0, 20, 0}.data(), 2, 256);
    updateSampleSideFiles(s);
    EXPECT_EQ(s.overview.points, 2); // computed all the same
    EXPECT_FALSE(writeSampleMarkerFile(s));
    EXPECT_EQ(bytesOf(file("loop.vov")), "my own notes about this loop");
    EXPECT_EQ(bytesOf(file("loop.vac")), "my markers in another program's format");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SideFiles, SamplesOutsidePlainFilesHaveNone)
{
    SampleData s;
    fill(s, file("bank.sf2"), 1, 10, ramp);
    // fill() has set a plain path; this replaces it with an item inside the bank, which has no
    // place beside it for a side file.
    s.path.makeSf2ItemPath(pathOf(file("bank.sf2")), "Piano", "", nullptr);
    ASSERT_NE(s.path.kind(), LocationPath::kPlain);
    LocationPath side;
    EXPECT_FALSE(sampleSideFilePath(s.path, "vov", side));
    updateSampleSideFiles(s);
    EXPECT_EQ(s.overview.points, 1);
    // bank.sf2 itself was not created, so an empty folder means that nothing at all was written.
    EXPECT_TRUE(fs::is_empty(m_folder));
}

TEST_F(SideFiles, EmptySampleHasAHeaderOnlyOverview)
{
    const std::string wav = file("silence.wav");
    touch(wav);
    SampleData s;
    fill(s, wav, 1, 0, ramp);
    // Set by hand on both samples, so that the channel count in the header matches whatever
    // allocate() leaves for zero frames.
    s.channels = 1;
    updateSampleSideFiles(s);
    EXPECT_EQ(s.overview.points, 0);
    EXPECT_EQ(bytesOf(file("silence.vov")).size(), 36u);
    SampleData t;
    fill(t, wav, 1, 0, ramp);
    t.channels = 1;
    EXPECT_TRUE(readSampleOverviewFile(t, t.path));
}

TEST_F(SideFiles, MarkersWrittenAt48kReadAt44k)
{
    const std::string wav = file("voice.wav");
    touch(wav);
    // A 44.1 kHz file held at 48 kHz: 48000 engine frames.
    SampleData at48;
    fill(at48, wav, 1, 48000, ramp);
    // The ratio is file frames per engine frame, 0.91875 here. Markers are multiplied by it when
    // written and divided by it when read.
    at48.rateRatio = 44100.0 / 48000.0;
    // Pairs of position and flags. The flags all differ, so a marker that lost or swapped its
    // flags would be noticed.
    const std::vector<std::int32_t> pairs = {0, 7, 4800, 1, 24000, 2, 47999, 3};
    ASSERT_TRUE(at48.periodList().assign(pairs.data(), 4, 48000));
    ASSERT_TRUE(writeSampleMarkerFile(at48));

    // The file holds file frames.
    {
        MarkerList inFile;
        DiskFile f;
        ASSERT_EQ(f.open(pathOf(file("voice.vac")), false, false, false), kFileOk);
        ASSERT_EQ(MarkerFile::read(inFile, f, 0), MarkerFile::kOk);
        ASSERT_EQ(inFile.count(), 4);
        // 4800 * 0.91875 = 4410 and 24000 * 0.91875 = 22050, both without a remainder. The length
        // is converted as well, from 48000 to 44100.
        EXPECT_EQ(inFile.position(1), 4410);
        EXPECT_EQ(inFile.position(2), 22050);
        EXPECT_EQ(inFile.length(), 44100);
    }

    // Read by an engine at 44.1 kHz: the same times in its frames.
    SampleData at44;
    fill(at44, wav, 1, 44100, ramp);
    at44.rateRatio = 1.0;
    ASSERT_TRUE(readSampleMarkerFile(at44));
    ASSERT_EQ(at44.periodList().count(), 4);
    // The last marker is the one that does not convert evenly: 47999 * 0.91875 = 44099.08, stored
    // as 44099.
    const std::int32_t expected44[] = {0, 4410, 22050, 44099};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at44.periodList().position(i), expected44[i]) << i;
        EXPECT_EQ(at44.periodList().flags(i), pairs[static_cast<std::size_t>(2 * i + 1)]) << i;
    }

    // Read again at 48 kHz: the markers as they were written.
    SampleData again;
    fill(again, wav, 1, 48000, ramp);
    again.rateRatio = 44100.0 / 48000.0;
    ASSERT_TRUE(readSampleMarkerFile(again));
    ASSERT_EQ(again.periodList().count(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(again.periodList().position(i), pairs[static_cast<std::size_t>(2 * i)]) << i;
    // 44099 / 0.91875 = 47998.9, so the fraction lost in the file can move this marker by one
    // frame on the way back.
    EXPECT_NEAR(again.periodList().position(3), 47999, 1);
}

TEST_F(SideFiles, MarkerFilesThatAreNotUsed)
{
    const std::string wav = file("kick.wav");
    touch(wav);
    SampleData s;
    fill(s, wav, 1, 1000, ramp);
    // A marker may sit at the length itself: 1000 is accepted in a sample of 1000 frames.
    const std::vector<std::int32_t> pairs = {100, 0, 900, 0, 1000, 0};
    ASSERT_TRUE(s.periodList().assign(pairs.data(), 3, 1000));
    ASSERT_TRUE(writeSampleMarkerFile(s));

    // A shorter sample of the same name: markers beyond it are dropped.
    SampleData shorter;
    fill(shorter, wav, 1, 500, ramp);
    ASSERT_TRUE(readSampleMarkerFile(shorter));
    // Of 100, 900 and 1000 just the first lies within 500 frames. The file is still used, with the
    // others left out.
    ASSERT_EQ(shorter.periodList().count(), 1);
    EXPECT_EQ(shorter.periodList().position(0), 100);

    // A side file older than its sample is not used.
    age(file("kick.vac"), -100);
    SampleData t;
    fill(t, wav, 1, 1000, ramp);
    EXPECT_FALSE(readSampleMarkerFile(t));
    // A refused file must leave the list untouched and not allocate an empty one.
    EXPECT_FALSE(t.periodList().isAllocated());

    // A list that holds nothing writes nothing.
    SampleData none;
    // No markers are assigned to this sample, so the write reports false and creates no file.
    fill(none, file("none.wav"), 1, 10, ramp);
    EXPECT_FALSE(writeSampleMarkerFile(none));
    EXPECT_FALSE(fs::exists(file("none.vac")));
}
