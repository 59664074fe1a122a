// Loop files rendered through the built QLX library into samples.
#include "Engine/Import/QlxSampleReader.h"

#include "Engine/Qlx/QlxLibrary.h"
#include "loopslice/LoopFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zorvik;
using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Generated loop files go into a temporary folder, are read back through readQlxFile, and the
// resulting samples, slice positions and error codes are checked. The fixture makes a fresh folder
// before each test and removes it afterwards. A test builds a layout, turns it into bytes with
// writeQlx2 and hands them to write(), which returns the path to read. Two of the three tests also
// check that no read leaves QlxLibrary bound or in use.
class QlxSamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/zorvik-qlxread-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override { fs::remove_all(m_folder); }
    LocationPath write(const Bytes& bytes, const char* name = "loop.ql2")
    {
        const std::string file = m_folder + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can open the path.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        LocationPath p;
        p.fromText(String(file.c_str()), LocationPath::kSlash);
        return p;
    }
    std::string m_folder;
};

// Two bars of 4/4 at 120 BPM and 44.1 kHz, a slice on every beat.
Qlx2Layout twoBars(int channels)
{
    // 176400 frames at 44100 Hz last 4 seconds. At 120 BPM that is 8 beats of 22050 frames each.
    Qlx2Layout l = makeLoop(channels, 176400, 22050, 44100);
    l.bars = 2;
    // Held in thousandths of a beat per minute: 120000 is read back as 120.0.
    l.tempo = 120000;
    return l;
}

} // namespace

TEST_F(QlxSamples, SlicesLandOnTheBeatAtTheEngineRate)
{
    const LocationPath path = write(writeQlx2(twoBars(1)));
    struct Case {
        std::int32_t targetRate;
        std::int32_t beat;
    };
    // A beat lasts half a second, so it covers 24000 frames at 48000 Hz. A target rate of 0 keeps
    // the file's own 44100 Hz.
    for (const Case& c : {Case{44100, 22050}, Case{48000, 24000}, Case{0, 22050}}) {
        SCOPED_TRACE(c.targetRate);
        SampleData s;
        s.targetRate = c.targetRate;
        ASSERT_EQ(readQlxFile(s, path, true, 0), kSampleOk);
        EXPECT_FLOAT_EQ(s.tempo, 120.0f);
        EXPECT_EQ(s.rate, c.targetRate ? c.targetRate : 44100);
        EXPECT_EQ(s.rateRatio, 1.0);
        EXPECT_EQ(s.channels, 1);
        EXPECT_EQ(s.frames, 8 * c.beat);
        // Eight slice starts plus one closing position at the end of the loop.
        ASSERT_EQ(s.loopSlices.count(), 9);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(s.loopSlices.position(i), i * c.beat) << i;
        EXPECT_EQ(s.loopSlices.position(8), 8 * c.beat);
        // Every slice starts with its burst: sound in each beat's first frames.
        for (int i = 0; i < 8; ++i) {
            int loud = 0;
            for (int j = 0; j < 200; ++j)
                loud += std::abs(s.channels16[0].frames()[i * c.beat + j]) > 100;
            EXPECT_GT(loud, 20) << i;
        }
        EXPECT_FALSE(QlxLibrary::isBound());
    }
}

TEST_F(QlxSamples, StereoLoop)
{
    SampleData s;
    s.targetRate = 44100;
    ASSERT_EQ(readQlxFile(s, write(writeQlx2(twoBars(2))), true, 0), kSampleOk);
    EXPECT_EQ(s.channels, 2);
    EXPECT_TRUE(s.isLoaded());
    EXPECT_NE(s.channels16[1].frames()[10], 0);
}

TEST_F(QlxSamples, Refusals)
{
    SampleData s;
    s.targetRate = 44100;
    // One SampleData serves all the refusals, so each call starts from whatever the failed one
    // before it left.
    EXPECT_EQ(readQlxFile(s, write(Bytes{}, "empty.ql2"), true, 0), kSampleCorrupt);
    EXPECT_FALSE(QlxLibrary::isBound());
    LocationPath missing;
    missing.fromText(String((m_folder + "/missing.ql2").c_str()), LocationPath::kSlash);
    EXPECT_EQ(readQlxFile(s, missing, true, 0), kSampleCannotOpen);
    EXPECT_FALSE(QlxLibrary::isBound());
    // A loop without a tempo has no beat to place its slices on.
    Qlx2Layout noTempo = twoBars(1);
    noTempo.tempo = 0;
    EXPECT_EQ(readQlxFile(s, write(writeQlx2(noTempo), "notempo.ql2"), true, 0), kSampleCorrupt);
    EXPECT_EQ(QlxLibrary::userCount(), 0);
    s.targetRate = 8000; // below what the library renders
    EXPECT_EQ(readQlxFile(s, write(writeQlx2(twoBars(1))), true, 0), kSampleCorrupt);
    EXPECT_EQ(QlxLibrary::userCount(), 0);
}
