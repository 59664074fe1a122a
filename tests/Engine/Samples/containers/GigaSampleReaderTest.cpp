// Waves read out of a built Giga file through the Giga file stream.
#include "Engine/Samples/GigaSampleReader.h"

#include "GigaBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zorvik;
using namespace zorvik::test;
namespace fs = std::filesystem;

namespace {

// Loads single waves from a Giga file on disk through readGigaSample() and compares the frames and
// loops with the builder's own data. The fixture writes a small bank into a temporary folder, and
// wave() makes a path that names one wave inside it. A load succeeds only with a DlsReader
// attached to the SampleData beforehand and with the Giga feature on in both that reader and the
// flags argument.
constexpr std::uint32_t kFlagsOn = kProductFeatureFlags | kFeatureGigaDls;

class GigaSamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/zorvik-gigaread-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        m_file = m_folder + "/bank.gig";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a test opens it.
        std::ofstream(m_file, std::ios::binary) << smallGigaBank().build();
    }
    void TearDown() override { fs::remove_all(m_folder); }
    LocationPath wave(const char* name) const
    {
        LocationPath file, p;
        file.fromText(String(m_file.c_str()), LocationPath::kSlash);
        p.makeGigaItemPath(file, name, nullptr, -1, -1);
        return p;
    }
    std::string m_folder, m_file;
};

} // namespace

// There are two separate gates with different results. Without the flags argument the call reports
// another format, even though the reader has Giga on. With the argument but a default reader, it
// reports that the file cannot be opened.
TEST_F(GigaSamples, ProductRefusesAtOnce)
{
    DlsReader reader(kFlagsOn);
    SampleData s;
    s.dlsReader = &reader;
    EXPECT_EQ(readGigaSample(s, wave("Sine C4"), true), kSampleNotThisFormat);
    EXPECT_EQ(reader.collection(), nullptr); // the file was not read
    // The product's own reader refuses too.
    DlsReader product;
    s.dlsReader = &product;
    EXPECT_EQ(readGigaSample(s, wave("Sine C4"), true, kFlagsOn), kSampleCannotOpen);
}

TEST_F(GigaSamples, MonoAndStereoWaves)
{
    DlsReader reader(kFlagsOn);
    const GigaBuilder b = smallGigaBank();

    SampleData mono;
    mono.dlsReader = &reader;
    ASSERT_EQ(readGigaSample(mono, wave("Sine C4"), true, kFlagsOn), kSampleOk);
    EXPECT_EQ(mono.channels, 1);
    EXPECT_EQ(mono.frames, 200);
    EXPECT_EQ(mono.rate, 44100);
    EXPECT_EQ(mono.rootKey, 60);
    ASSERT_TRUE(mono.isLoaded());
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(mono.channels16[0].frames()[i], b.waves[0].points[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(mono.loops[0].start, 10);
    EXPECT_EQ(mono.loops[0].length, 81);
    EXPECT_EQ(mono.loops[0].mode, 3);

    SampleData stereo;
    stereo.dlsReader = &reader;
    ASSERT_EQ(readGigaSample(stereo, wave("Pad Stereo"), true, kFlagsOn), kSampleOk);
    EXPECT_EQ(stereo.channels, 2);
    EXPECT_EQ(stereo.frames, 120);
    for (int i = 0; i < 120; ++i) {
        // The builder keeps stereo points interleaved, so frame 5 is points 10 and 11, for the
        // first and second channel.
        ASSERT_EQ(stereo.channels16[0].frames()[i], b.waves[1].points[static_cast<std::size_t>(2 * i)]) << i;
        ASSERT_EQ(stereo.channels16[1].frames()[i], b.waves[1].points[static_cast<std::size_t>(2 * i + 1)])
            << i;
    }
    EXPECT_EQ(stereo.loops[0].start, 0);
    EXPECT_EQ(stereo.loops[0].length, 51);

    // A loop of one frame is dropped: the slot stays as it was.
    SampleData kick;
    kick.dlsReader = &reader;
    ASSERT_EQ(readGigaSample(kick, wave("Kick"), true, kFlagsOn), kSampleOk);
    EXPECT_EQ(kick.loops[0].mode, 0);
    EXPECT_EQ(kick.loops[0].length, 0);
}

TEST_F(GigaSamples, MissingWavesAndReaders)
{
    DlsReader reader(kFlagsOn);
    SampleData s;
    // No reader is attached yet, and that is reported as an ordinary failure to open.
    EXPECT_EQ(readGigaSample(s, wave("Sine C4"), true, kFlagsOn), kSampleCannotOpen);
    s.dlsReader = &reader;
    EXPECT_EQ(readGigaSample(s, wave("Nothing"), true, kFlagsOn), kSampleCannotOpen);
    // This path names the bank itself and no wave in it.
    LocationPath plain;
    plain.fromText(String(m_file.c_str()), LocationPath::kSlash);
    EXPECT_EQ(readGigaSample(s, plain, true, kFlagsOn), kSampleCannotOpen);
    EXPECT_FALSE(s.isLoaded());
}
