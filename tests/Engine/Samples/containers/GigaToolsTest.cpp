// Every DLS and Giga fixture of the builder is parsed by the independent tools
// of Debian's gigtools (rifftree, dlsdump, gigdump), and their instruments,
// regions, dimension regions, samples and groups equal what our reader finds.
// GCC 12 reports uninitialised members inside std::function as the regular
// expressions below instantiate it, which they are not; the standard headers
// are read with that warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "Engine/Samples/DlsReader.h"

#include "BytesFile.h"
#include "GigaBuilder.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#pragma GCC diagnostic pop

using namespace zorvik;
using namespace zorvik::test;
namespace fs = std::filesystem;

namespace {

// Cross-checks the DLS reader against independent command-line tools. Each fixture is built,
// written to a temporary folder and listed by rifftree to check its RIFF structure. DiskDlsReader
// then reads the same file, while readDump() turns the text of dlsdump, and of gigdump for Giga
// files, into ToolDump records. The two sides are matched by position, so samples, instruments,
// regions and groups must come in the same order in both. The tools must be installed, or SetUp()
// fails the test.
std::string run(const std::string& command, int& status)
{
    return runTool(command, status);
}

// The key limits stay at -1 if the listing gave no key range for the region.
struct ToolRegion {
    std::string sample;
    int keyLow = -1, keyHigh = -1;
    int dimensionRegions = 0;
};
struct ToolInstrument {
    std::string name;
    int program = -1;
    std::vector<ToolRegion> regions;
};
// The length stays at -1 and compressed stays false when the listing has no such fields, so these
// two are compared for gigdump alone.
struct ToolSample {
    std::string name;
    int rate = 0, channels = 0;
    long length = -1;
    bool compressed = false;
};
struct ToolDump {
    std::vector<ToolSample> samples;
    std::vector<ToolInstrument> instruments;
    std::vector<std::string> groups;
};

// Reads the listings of dlsdump and gigdump (the second adds groups, sample
// lengths and dimension regions).
ToolDump readDump(const std::string& text)
{
    // The leading spaces in the patterns matter, because the tools show nesting by indentation:
    // four spaces for samples and instruments, eight for regions and group names, twelve for
    // dimension regions. The patterns are static, so they are compiled only once.
    static const std::regex sample(
        R"re(^    Sample \d+\) "(.*)", (?:Group \d+, )?(\d+)Hz, (\d+) Channels(.*)$)re");
    static const std::regex length(R"re(Length=(\d+) Compressed=(true|false))re");
    static const std::regex instrument(
        R"re(^    Instrument \d+\) "(.*)",  MIDIBank=\d+, MIDIProgram=(\d+))re");
    static const std::regex region(R"re(^        Region \d+\) Sample: "(.*)", \d+Hz,(.*)$)re");
    static const std::regex keys(R"re(KeyRange=(\d+)-(\d+))re");
    static const std::regex dimensionRegion(R"re(^            Dimension Region \d+\))re");
    static const std::regex group(R"re(^        Name: "(.*)"$)re");
    ToolDump d;
    std::istringstream in(text);
    std::string line;
    bool inGroups = false;
    while (std::getline(in, line)) {
        std::smatch m;
        // The headings switch the group section on and off. A group line is just an indented Name,
        // so it is accepted only inside that section.
        if (line.rfind("ALL defined Groups", 0) == 0)
            inGroups = true;
        else if (line.rfind("ALL Available Samples", 0) == 0)
            inGroups = false;
        if (inGroups && std::regex_match(line, m, group)) {
            d.groups.push_back(m[1]);
        } else if (std::regex_match(line, m, sample)) {
            ToolSample s{m[1], std::stoi(m[2]), std::stoi(m[3])};
            // The match results point into the searched string, so the rest of the line needs a
            // named copy that outlives them.
            const std::string rest = m[4];
            std::smatch l;
            if (std::regex_search(rest, l, length)) {
                s.length = std::stol(l[1]);
                s.compressed = l[2] == "true";
            }
            d.samples.push_back(s);
        } else if (std::regex_search(line, m, instrument)) {
            // The regions start empty; the region lines that follow are added to the last
            // instrument in the list.
            d.instruments.push_back({m[1], std::stoi(m[2]), {}});
        } else if (std::regex_match(line, m, region) && !d.instruments.empty()) {
            ToolRegion r{m[1]};
            std::string rest = m[2];
            std::string next;
            // gigdump puts the key range on the following line.
            if (rest.find("KeyRange") == std::string::npos) {
                // The position is kept so that a next line without a key range can be given back
                // to the outer loop, which may need it as a region or instrument line. If there is
                // no next line, the stream has failed, seekg() does nothing and the outer loop
                // ends.
                const auto at = in.tellg();
                if (std::getline(in, next) && next.find("KeyRange") != std::string::npos)
                    rest = next;
                else
                    in.seekg(at);
            }
            std::smatch k;
            if (std::regex_search(rest, k, keys)) {
                r.keyLow = std::stoi(k[1]);
                r.keyHigh = std::stoi(k[2]);
            }
            d.instruments.back().regions.push_back(r);
        } else if (std::regex_search(line, m, dimensionRegion) && !d.instruments.empty()
            && !d.instruments.back().regions.empty()) {
            // Dimension regions are only counted, and the count goes to the region listed last.
            ++d.instruments.back().regions.back().dimensionRegions;
        }
    }
    return d;
}

class DiskDlsReader : public DlsReader {
public:
    DiskDlsReader()
        : DlsReader(kProductFeatureFlags | kFeatureGigaDls)
    {
    }
};

// A fixture holds a function and not a finished bank, so each test builds its own. The name also
// becomes part of the test's name.
struct Fixture {
    const char* name;
    std::function<GigaBuilder()> make;
};

// Replaces the third wave with one compressed block of mode 1: the mode word and two start values
// take 6 bytes, and 6144 bytes of payload follow.
GigaBuilder compressedBank()
{
    GigaBuilder b = smallGigaBank();
    std::string data;
    Riff::put16(data, 1);
    Riff::put16(data, 7);
    Riff::put16(data, 8);
    data += std::string(6144, '\1');
    b.waves[2].data = data;
    b.waves[2].compressed = true;
    return b;
}

GigaBuilder widerBank()
{
    GigaBuilder b = smallGigaBank();
    b.withEinf = true;
    b.waves[0].loopCount = 3;
    b.groups = {"A", "B", "C"};
    GigaRegionSpec& r = b.instruments[0].regions[0];
    r.dimensions.push_back(GigaDimensionSpec{0x01, 1, 0, 0, "layer", {"one", "two"}, 0});
    // The added dimension has two zones, so the two dimension regions become 2 * 2 = 4. The new
    // ones are copies of the first, and the last is then given another wave so that it differs.
    r.dimensionRegions.resize(4, r.dimensionRegions[0]);
    r.dimensionRegions[3].wave = 2;
    b.instruments.push_back(b.instruments[1]);
    // The copy gets its own name and program, so a mix-up of the two instruments would show in the
    // comparison.
    b.instruments.back().name = "Second Kick";
    b.instruments.back().program = 37;
    return b;
}

// The same bank without the Giga parts. The test then names the file .dls and leaves gigdump out.
GigaBuilder plainDls()
{
    GigaBuilder b = smallGigaBank();
    b.giga = false;
    return b;
}

const Fixture kFixtures[] = {
    {"small Giga bank", smallGigaBank},
    {"compressed wave", compressedBank},
    {"two dimensions, several loops, einf", widerBank},
    {"plain DLS", plainDls},
};

class GigaTools : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override
    {
        int status;
        run("command -v rifftree dlsdump gigdump", status);
        ASSERT_EQ(status, 0) << "install gigtools";
        char folder[] = "/tmp/zorvik-giga-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override
    {
        // TearDown() also runs when SetUp() stopped at an assertion, and then the folder may never
        // have been made.
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }
    std::string m_folder;
};

} // namespace

TEST_P(GigaTools, ToolsAndReaderAgree)
{
    const GigaBuilder builder = GetParam().make();
    const std::string file = m_folder + (builder.giga ? "/bank.gig" : "/bank.dls");
    // The stream is a temporary, so the file is complete and closed before the tools and the
    // reader open it.
    std::ofstream(file, std::ios::binary) << builder.build();

    int status;
    const std::string tree = run("rifftree '" + file + "'", status);
    ASSERT_EQ(status, 0) << tree;
    // A Giga file is a DLS file at its outer level, so the same form type is expected for both
    // kinds.
    EXPECT_EQ(tree.rfind("RIFF(DLS )", 0), 0u) << tree;

    DiskDlsReader reader;
    LocationPath path;
    path.fromText(String(file.c_str()), LocationPath::kSlash);
    ASSERT_EQ(reader.read(path), kDlsOk);
    const DlsCollection& c = *reader.collection();

    std::vector<std::string> dumps = {"dlsdump"};
    if (builder.giga)
        dumps.push_back("gigdump");
    for (const std::string& tool : dumps) {
        SCOPED_TRACE(tool);
        const std::string text = run(tool + " '" + file + "'", status);
        ASSERT_EQ(status, 0) << text;
        const ToolDump d = readDump(text);

        // Equal counts are required before the loop, since it uses one index for both lists.
        ASSERT_EQ(static_cast<int>(d.samples.size()), c.waveCount());
        for (int w = 0; w < c.waveCount(); ++w) {
            const DlsWave& ours = *c.wave(w);
            const ToolSample& theirs = d.samples[static_cast<std::size_t>(w)];
            EXPECT_EQ(theirs.name, ours.name.c_str());
            EXPECT_EQ(theirs.rate, ours.samplesPerSecond);
            EXPECT_EQ(theirs.channels, ours.channels);
            if (tool == "gigdump") {
                EXPECT_EQ(theirs.compressed, ours.compressed);
                // The tool's length of a compressed wave follows its own block layout.
                if (!ours.compressed) {
                    EXPECT_EQ(theirs.length, reader.waveFrameCount(w));
                }
            }
        }

        ASSERT_TRUE(c.instruments);
        ASSERT_EQ(d.instruments.size(), c.instruments->size());
        for (std::size_t i = 0; i < d.instruments.size(); ++i) {
            const DlsInstrument& ours = (*c.instruments)[i];
            const ToolInstrument& theirs = d.instruments[i];
            EXPECT_EQ(theirs.name, ours.name.c_str());
            EXPECT_EQ(static_cast<std::uint32_t>(theirs.program), ours.program);
            ASSERT_TRUE(ours.regions);
            ASSERT_EQ(theirs.regions.size(), ours.regions->size());
            for (std::size_t g = 0; g < theirs.regions.size(); ++g) {
                const DlsRegion& region = (*ours.regions)[g];
                ASSERT_TRUE(region.waveLink);
                // The tools print the name of a region's sample while our region holds an index,
                // so the index is resolved to a wave first.
                const DlsWave* wave = c.wave(region.waveLink->tableIndex);
                ASSERT_NE(wave, nullptr);
                EXPECT_EQ(theirs.regions[g].sample, wave->name.c_str());
                EXPECT_EQ(theirs.regions[g].keyLow, region.keyLow);
                EXPECT_EQ(theirs.regions[g].keyHigh, region.keyHigh);
                if (tool == "gigdump") {
                    ASSERT_TRUE(region.dimensionRegions);
                    EXPECT_EQ(static_cast<std::size_t>(theirs.regions[g].dimensionRegions),
                        region.dimensionRegions->size());
                }
            }
        }
        if (tool == "gigdump") {
            ASSERT_EQ(d.groups.size(), c.groupNameList.size());
            for (std::size_t g = 0; g < d.groups.size(); ++g)
                EXPECT_EQ(d.groups[g], c.groupNameList[g].c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GigaTools, ::testing::ValuesIn(kFixtures), [](const ::testing::TestParamInfo<Fixture>& info) {
        std::string n = info.param.name;
        // GoogleTest allows only letters, digits and underscores in these names, so "small Giga
        // bank" becomes "small_Giga_bank". Fixture names must still differ after this. The cast is
        // needed because isalnum() is undefined for negative char values.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });
