// The file model against a real General MIDI bank (Debian's timgm6mb-soundfont),
// checked with the independent dump and extract tools of gigtools.
#include "Engine/Import/Sf2File.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// An installed SoundFont bank is read with Sf2File and compared with what two command-line tools
// make of the same file. One test parses sf2dump's listing and compares headers and preset names;
// the other has sf2extract write the samples as WAV files and compares their points. Both walk
// sampleHeaders in order and pair each header with the tool's entry at the same position, so one
// missing header would shift every pair after it. The fixture stops a test before its body when
// the bank is not installed.
const char* const kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Returns what the command prints on standard output. The exit status is dropped, so a command
// that cannot start and one that prints nothing both give an empty string.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    std::size_t n;
    // fread may fill only part of the buffer, so exactly n bytes are appended; the buffer has no
    // terminator.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// The correction holds the number as the dump prints it, an unsigned byte: -5 appears as 251. The
// header's signed value is therefore cast to a byte before the two are compared.
struct DumpedSample {
    std::string name;
    unsigned long rate = 0, pitch = 0, correction = 0, start = 0, end = 0, loopStart = 0, loopEnd = 0;
};

struct Dump {
    std::vector<DumpedSample> samples;
    std::vector<std::string> presets;
};

// Reads sf2dump's listing: samples as "\t<name> (Depth: .., SampleRate: ..,
// Pitch: .., Pitch Correction: .." then "\t\tStart: .., End: .., Start Loop:
// .., End Loop: ..", presets as "\t<name> (Preset: .., Bank: .., Preset bag: ..)".
Dump readDump(const std::string& text)
{
    Dump d;
    std::istringstream in(text);
    std::string line;
    // Sample and preset entries both start with one tab and a name, so the last heading seen
    // decides how a line is read. The instruments heading matters only because it ends the samples
    // section.
    enum { kNone, kSamples, kInstruments, kPresets } section = kNone;
    while (std::getline(in, line)) {
        if (line.rfind("Samples (", 0) == 0)
            section = kSamples;
        else if (line.rfind("Instruments (", 0) == 0)
            section = kInstruments;
        else if (line.rfind("Presets (", 0) == 0)
            section = kPresets;
        // Entries start with exactly one tab. This passes over headings, blank lines and detail
        // lines, which start with two tabs.
        if (line.size() < 2 || line[0] != '\t' || line[1] == '\t')
            continue;
        if (section == kSamples) {
            // Searching from the right keeps a name whole even if it contains the same text
            // itself. The name then runs from after the tab up to this position.
            const std::size_t at = line.rfind(" (Depth: ");
            if (at == std::string::npos)
                continue;
            DumpedSample s;
            s.name = line.substr(1, at - 1);
            // %*u reads the depth without storing it, so the three arguments match the remaining
            // fields.
            std::sscanf(line.c_str() + at, " (Depth: %*u, SampleRate: %lu, Pitch: %lu, Pitch Correction: %lu",
                &s.rate, &s.pitch, &s.correction);
            std::string next;
            // The positions stand on the following line. Taking it here also keeps the outer loop
            // from seeing it.
            std::getline(in, next);
            std::sscanf(next.c_str(), " Start: %lu, End: %lu, Start Loop: %lu, End Loop: %lu", &s.start,
                &s.end, &s.loopStart, &s.loopEnd);
            d.samples.push_back(s);
        } else if (section == kPresets) {
            const std::size_t at = line.rfind(" (Preset: ");
            if (at != std::string::npos)
                d.presets.push_back(line.substr(1, at - 1));
        }
    }
    return d;
}

// The points of the "data" chunk of a 16-bit PCM WAV file.
std::vector<std::int16_t> wavePoints(const fs::path& file, int& channels)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> points;
    channels = 0;
    // Little-endian. Each byte goes through unsigned char first, otherwise one above 0x7F would
    // sign-extend and overwrite the higher bytes.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]))
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    // Chunks begin after "RIFF", the 32-bit size and "WAVE".
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        // The channel count follows the 8-byte chunk header and the 2-byte format tag. Its low
        // byte is enough for the mono files expected here.
        if (id == "fmt " && at + 12 <= bytes.size())
            channels = static_cast<unsigned char>(bytes[at + 10]);
        if (id == "data") {
            // Stops at the end of the chunk or of the file, whichever comes first, and leaves out
            // an odd last byte.
            for (std::size_t i = at + 8; i + 1 < at + 8 + size && i + 1 < bytes.size(); i += 2)
                points.push_back(static_cast<std::int16_t>(
                    static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
            break;
        }
        // RIFF chunks are padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return points;
}

LocationPath bankPath()
{
    LocationPath p;
    p.fromText(String(kBank), LocationPath::kSlash);
    return p;
}

class Sf2Bank : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kBank)) << "install timgm6mb-soundfont";
        ASSERT_FALSE(run("command -v sf2dump sf2extract").empty()) << "install gigtools";
    }
};

} // namespace

TEST_F(Sf2Bank, HeadersEqualTheDump)
{
    const Dump dump = readDump(run(std::string("sf2dump ") + kBank));
    // The fixed count catches an empty or misparsed listing, which would otherwise leave little to
    // compare.
    ASSERT_EQ(dump.samples.size(), 520u);

    Sf2File sf;
    ASSERT_TRUE(sf.readSampleHeaders(bankPath()));
    ASSERT_EQ(sf.sampleHeaders.count(), dump.samples.size());
    std::size_t i = 0;
    for (const Sf2SampleHeader* h : sf.sampleHeaders) {
        // Indexing needs no check of its own because the two counts were asserted equal above.
        const DumpedSample& d = dump.samples[i++];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(h->name().c_str(), d.name);
        EXPECT_EQ(h->sampleRate(), d.rate);
        EXPECT_EQ(h->rootKey(), d.pitch);
        EXPECT_EQ(static_cast<std::uint8_t>(h->pitchCorrection()), d.correction);
        EXPECT_EQ(h->start(), d.start);
        EXPECT_EQ(h->end(), d.end);
        EXPECT_EQ(h->loopStart(), d.loopStart);
        EXPECT_EQ(h->loopEnd(), d.loopEnd);
    }

    // The preset count holds the terminal record, which the dump leaves out.
    ASSERT_EQ(static_cast<std::size_t>(sf.presetCount), dump.presets.size() + 1);
    // The last record is the terminal one and has no partner in the dump; it is checked on its own
    // below.
    for (int p = 0; p + 1 < sf.presetCount; ++p)
        EXPECT_EQ(sf.presetName(p).c_str(), dump.presets[static_cast<std::size_t>(p)]) << p;
    EXPECT_STREQ(sf.presetName(sf.presetCount - 1).c_str(), "EOP");
}

TEST_F(Sf2Bank, PointsEqualTheExtractedWaves)
{
    char folder[] = "/tmp/zorvik-sf2extract-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    run(std::string("sf2extract ") + kBank + " " + folder + " >/dev/null 2>&1");

    Sf2File sf;
    ASSERT_TRUE(sf.readSampleHeaders(bankPath()));
    std::size_t index = 0, compared = 0;
    for (const Sf2SampleHeader* h : sf.sampleHeaders) {
        // Counted before use because the tool numbers its files from 1.
        ++index;
        // The tool names its files "<1-based index>_<name>.wav".
        const fs::path wave = fs::path(folder) / (std::to_string(index) + "_" + h->name().c_str() + ".wav");
        SCOPED_TRACE(wave.string());
        ASSERT_TRUE(fs::exists(wave));
        int channels = 0;
        const std::vector<std::int16_t> expected = wavePoints(wave, channels);
        EXPECT_EQ(channels, 1);
        std::vector<std::int16_t> points;
        ASSERT_EQ(sf.readSamplePoints(*h, points), kSf2ReadOk);
        ASSERT_EQ(points.size(), expected.size());
        // Compared as one bool so that a mismatch does not print both vectors.
        EXPECT_TRUE(points == expected);
        ++compared;
    }
    // Shows that the loop really ran: an empty header list would pass every check inside it.
    EXPECT_EQ(compared, 520u);
    fs::remove_all(folder);
}
