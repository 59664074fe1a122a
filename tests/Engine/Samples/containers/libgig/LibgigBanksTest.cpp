// Banks written by libgig (a DLS and a Giga file, their chunks in libgig's
// order, with lists our reader does not know) read with the wave count and
// frame counts that gigtools' dlsdump and gigdump report, and the Giga
// waves load with the points the writer wrote.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/GigaSampleReader.h"
#include "Engine/Samples/containers/ToolRun.h"
#include "support/RequireTool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFlagsOn = kProductFeatureFlags | kFeatureGigaDls | kFeatureImporters;

using test::runTool;

// Holds a wave either as the writer printed it or as a gigtools program listed it; in the second
// case frames is -1 when the listing gives no length.
struct WrittenWave {
    std::string name;
    int channels = 0;
    int rate = 0;
    long frames = 0;
};

LocationPath pathOf(const std::string& native)
{
    LocationPath p;
    p.fromText(String(native.c_str()), LocationPath::kSlash);
    return p;
}

// Each test gets its own folder with both banks freshly written, and m_waves holds what the writer
// said it put in them, in file order.
class LibgigBanks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sample buffers and the Giga stream's scratch live on the engine heap.
        if (!engineHeapExists())
            createEngineHeap();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/zorvik-libgig-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        int status = 0;
        std::istringstream lines(runTool(std::string(ZORVIK_LIBGIG_WRITER) + " " + m_folder, status));
        ASSERT_EQ(status, 0) << "the libgig writer failed";
        WrittenWave w;
        // Names such as "wave3" hold no spaces, so four extractions read one line. The loop ends
        // at the first record that does not parse, and error output is mixed into the same text,
        // so the count below also catches stray messages.
        while (lines >> w.name >> w.channels >> w.rate >> w.frames)
            m_waves.push_back(w);
        ASSERT_EQ(m_waves.size(), 5u);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    /// The samples gigtools list: name, rate, channels (and with gigdump the length).
    std::vector<WrittenWave> toolSamples(const char* tool, const std::string& file)
    {
        int status = 0;
        const std::string text = runTool(std::string(tool) + " '" + file + "'", status);
        std::vector<WrittenWave> out;
        // The shell exits with 127 when it cannot find the command. The empty list lets the caller
        // report a missing tool instead of a wrong wave count.
        if (status == 127 || text.find("not found") != std::string::npos)
            return out;
        // Lines such as:    Sample 4) "wave3", Group 1, 25050Hz, 2 Channels, ... Length=4096 ...
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("    Sample ", 0) != 0)
                continue;
            // If there is no opening quote, open + 1 wraps round to 0 and the second search is
            // still valid; the check below then drops the line.
            const std::size_t open = line.find('"'), close = line.find('"', open + 1);
            const std::size_t hz = line.find("Hz, "), channels = line.find(" Channels");
            if (open == std::string::npos || close == std::string::npos || hz == std::string::npos
                || channels == std::string::npos)
                continue;
            // For "25050Hz, 2 Channels" hz stands at the H: the last space before it starts the
            // rate, 25050, and hz + 4 skips "Hz, " to leave the channel count, 2.
            const std::size_t rateAt = line.rfind(' ', hz) + 1;
            WrittenWave w;
            w.name = line.substr(open + 1, close - open - 1);
            w.rate = std::stoi(line.substr(rateAt, hz - rateAt));
            w.channels = std::stoi(line.substr(hz + 4, channels - hz - 4));
            const std::size_t length = line.find("Length=");
            // stol stops at the first character after the digits, so the rest of the line does no
            // harm.
            w.frames = length == std::string::npos ? -1 : std::stol(line.substr(length + 7));
            out.push_back(w);
        }
        return out;
    }

    std::string m_folder;
    std::vector<WrittenWave> m_waves;
};

} // namespace

TEST_F(LibgigBanks, WavesReadWithTheToolsCountsAndLengths)
{
    for (const char* name : {"libgig.dls", "libgig.gig"}) {
        SCOPED_TRACE(name);
        const std::string file = m_folder + "/" + name;
        const bool giga = std::string(name).ends_with(".gig");
        const std::vector<WrittenWave> listed = toolSamples(giga ? "gigdump" : "dlsdump", file);
        // An empty list is taken as a missing tool, so this check must come before the count is
        // compared.
        if (listed.empty())
            ZORVIK_REQUIRE_TOOL("gigtools are not installed");
        ASSERT_EQ(listed.size(), m_waves.size());

        DlsReader reader(kFlagsOn);
        const int r = reader.read(pathOf(file));
        EXPECT_TRUE(r == kDlsOk || r == kDlsUnknownChunk) << r;
        const DlsCollection* c = reader.collection();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->waveCount(), static_cast<int>(listed.size()));
        for (int i = 0; i < c->waveCount(); ++i) {
            const DlsWave* w = c->wave(i);
            const WrittenWave& t = listed[static_cast<std::size_t>(i)];
            EXPECT_STREQ(w->name.c_str(), t.name.c_str()) << i;
            EXPECT_EQ(w->channels, t.channels) << i;
            EXPECT_EQ(w->samplesPerSecond, t.rate) << i;
            // The length is checked against the writer's own figure for both banks, and against
            // the tool's only where its listing has one.
            EXPECT_EQ(reader.waveFrameCount(i), m_waves[static_cast<std::size_t>(i)].frames) << i;
            if (t.frames >= 0) {
                EXPECT_EQ(reader.waveFrameCount(i), t.frames) << i;
            }
        }
    }
}

TEST_F(LibgigBanks, GigaWavesLoadTheWrittenPoints)
{
    // One reader serves all the waves; each SampleData only points to it, so it is declared
    // outside the loop.
    DlsReader reader(kFlagsOn);
    for (std::size_t i = 0; i < m_waves.size(); ++i) {
        const WrittenWave& w = m_waves[i];
        LocationPath p;
        p.makeGigaItemPath(pathOf(m_folder + "/libgig.gig"), w.name.c_str(), nullptr, -1, -1);
        SampleData s;
        s.dlsReader = &reader;
        ASSERT_EQ(readGigaSample(s, p, true, kFlagsOn), kSampleOk) << w.name;
        ASSERT_EQ(s.frames, w.frames);
        ASSERT_EQ(s.channels, w.channels);
        // Mismatches are counted and checked once per wave, so a bad load gives one failure and
        // not thousands.
        int wrong = 0;
        for (long k = 0; k < w.frames; ++k) {
            for (int c = 0; c < w.channels; ++c) {
                // Repeats the writer's formula on the interleaved index: wave 3, frame 10, channel
                // 1 is point 21, with value 21 * 7 + 3000 = 3147. The last point of that wave,
                // 8191, gives 60337, which the cast wraps to -5199 just as it did in the writer.
                const std::size_t point = static_cast<std::size_t>(k * w.channels + c);
                wrong += s.channels16[c].frames()[k] != static_cast<std::int16_t>(point * 7 + i * 1000);
            }
        }
        EXPECT_EQ(wrong, 0) << w.name;
    }
}
