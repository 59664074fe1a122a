// Samples read out of SoundFont files: small built banks for the damaged
// cases and the stereo pair, and the General MIDI bank against sf2extract.
#include "Engine/Import/Sf2SampleReader.h"

#include "Engine/Import/Sf2Builder.h"
#include "Engine/Import/Sf2File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace zorvik;
using zorvik::test::Sf2Builder;
namespace fs = std::filesystem;

namespace {

// Names the bank file alone, with no sample inside it; readSf2Sample turns such a path down with
// kSampleCannotOpen.
LocationPath plain(const std::string& native)
{
    LocationPath p;
    p.fromText(String(native.c_str()), LocationPath::kSlash);
    return p;
}

// Names one sample inside a bank. A non-empty member names the second half of a stereo pair; left
// empty, the path stands for a single sample.
LocationPath item(const std::string& file, const char* name, const char* member = "")
{
    LocationPath p;
    p.makeSf2ItemPath(plain(file), name, member, nullptr);
    return p;
}

// Copies exactly s.frames points, so comparing the result also checks the length the record
// claims. Channel c must be loaded and hold at least that many frames.
std::vector<std::int16_t> channel(const SampleData& s, int c)
{
    const std::int16_t* f = s.channels16[c].frames();
    return std::vector<std::int16_t>(f, f + s.frames);
}

class Sf2Samples : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/zorvik-sf2read-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override { fs::remove_all(m_folder); }
    // The counter gives each bank its own file (bank0.sf2, bank1.sf2, ...), so a test that writes
    // one per case never reads an earlier case's file.
    std::string write(const Sf2Builder& b)
    {
        const std::string name = m_folder + "/bank" + std::to_string(m_count++) + ".sf2";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a caller opens the file by the returned name.
        std::ofstream(name, std::ios::binary) << b.build();
        return name;
    }
    std::string m_folder;
    int m_count = 0;
};

Sf2Builder bank()
{
    Sf2Builder b;
    // A ramp from -15000 to 14700 in steps of 300. No value occurs twice, so a read that starts
    // one point off cannot compare equal.
    for (int i = 0; i < 100; ++i)
        b.points.push_back(static_cast<std::int16_t>(i * 300 - 15000));
    // Start, end and both loop points are positions in the whole bank's points, with the ends
    // exclusive: "Mono" covers points 10 to 29. The pads name each other by index, and their
    // lengths differ on purpose, 20 points against 15.
    b.samples = {
        {"Mono", 10, 30, 14, 26, 22050, 48, 0, 0, 1},
        {"Pad L", 40, 60, 42, 58, 44100, 60, 0, 2, 4},
        {"Pad R", 70, 85, 72, 84, 44100, 60, 0, 1, 2},
    };
    return b;
}

} // namespace

TEST_F(Sf2Samples, MonoAndStereoPair)
{
    const std::string file = write(bank());
    Sf2File sf;
    // bank() builds the same data on each call, so this copy supplies the expected points for the
    // file written above.
    const Sf2Builder b = bank();

    SampleData mono;
    // The Sf2File has read nothing yet; the reader has to get the headers through it from the path
    // it is given.
    mono.sf2File = &sf;
    ASSERT_EQ(readSf2Sample(mono, item(file, "Mono"), true), kSampleOk);
    EXPECT_EQ(mono.channels, 1);
    EXPECT_EQ(mono.frames, 20);
    EXPECT_EQ(mono.rate, 22050);
    EXPECT_EQ(mono.rootKey, 48);
    EXPECT_EQ(channel(mono, 0), std::vector<std::int16_t>(b.points.begin() + 10, b.points.begin() + 30));
    // Loops are counted from the sample's own start: 14 - 10 = 4, and the length is 26 - 14 = 12.
    EXPECT_EQ(mono.loops[0].start, 4);
    EXPECT_EQ(mono.loops[0].length, 12);
    EXPECT_EQ(mono.loops[0].mode, 3);

    // The pair takes the shorter half's length.
    SampleData pair;
    pair.sf2File = &sf;
    ASSERT_EQ(readSf2Sample(pair, item(file, "Pad L", "Pad R"), true), kSampleOk);
    EXPECT_EQ(pair.channels, 2);
    EXPECT_EQ(pair.frames, 15);
    EXPECT_EQ(channel(pair, 0), std::vector<std::int16_t>(b.points.begin() + 40, b.points.begin() + 55));
    EXPECT_EQ(channel(pair, 1), std::vector<std::int16_t>(b.points.begin() + 70, b.points.begin() + 85));
    // This is the left half's loop: 42 - 40 = 2, and its end, 58 - 40 = 18, is cut at 15, which
    // leaves 13. The right half's own loop would have given a length of 12.
    EXPECT_EQ(pair.loops[0].start, 2);
    EXPECT_EQ(pair.loops[0].length, 13); // cut at the held frames

    // The header only.
    SampleData header;
    header.sf2File = &sf;
    // With false the length is still known from the header, but no points are held.
    ASSERT_EQ(readSf2Sample(header, item(file, "Mono"), false), kSampleOk);
    EXPECT_EQ(header.frames, 20);
    EXPECT_FALSE(header.isLoaded());
}

TEST_F(Sf2Samples, DamagedHeadersAndMissingSamples)
{
    struct Case {
        const char* what;
        std::uint32_t start, end, rate;
        const char* name;
        int result;
    };
    // The bank has 100 points, so an end of 101 is one too many. Start 0x80000000 times 2 bytes is
    // 0 in 32 bits, and its end becomes 32, so a wrapped offset would look like a valid range. In
    // the last case the added header is sound and only the lookup fails, hence a different result.
    const Case cases[] = {
        {"end before start", 50, 40, 44100, "Bad", kSampleCorrupt},
        {"empty range", 50, 50, 44100, "Bad", kSampleCorrupt},
        {"past the sample data", 90, 101, 44100, "Bad", kSampleCorrupt},
        {"start whose byte offset overflows", 0x80000000u, 0x80000010u, 44100, "Bad", kSampleCorrupt},
        {"end near the top of the range", 0, 0xFFFFFFFFu, 44100, "Bad", kSampleCorrupt},
        {"rate below 1000", 0, 10, 999, "Bad", kSampleCorrupt},
        {"rate of 1000", 0, 10, 1000, "Bad", kSampleOk},
        {"another name", 0, 10, 44100, "Missing", kSampleCannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sf2Builder b = bank();
        // The bad header is added behind three good ones, and its loop spans the same range as the
        // sample.
        b.samples.push_back({"Bad", c.start, c.end, c.start, c.end, c.rate, 60, 0, 0, 1});
        const std::string file = write(b);
        Sf2File sf;
        SampleData s;
        s.sf2File = &sf;
        EXPECT_EQ(readSf2Sample(s, item(file, c.name), true), c.result);
        if (c.result != kSampleOk) {
            EXPECT_FALSE(s.isLoaded());
        }
    }
    // A damaged second half spoils the pair.
    Sf2Builder b = bank();
    // "Pad R" now ends far beyond the 100 points while "Pad L" stays readable; the left half must
    // not be kept on its own.
    b.samples[2].end = 1000;
    const std::string file = write(b);
    Sf2File sf;
    SampleData s;
    s.sf2File = &sf;
    EXPECT_EQ(readSf2Sample(s, item(file, "Pad L", "Pad R"), true), kSampleCorrupt);
    EXPECT_FALSE(s.isLoaded());

    SampleData orphan; // no Sf2File lent
    EXPECT_EQ(readSf2Sample(orphan, item(file, "Mono"), true), kSampleCannotOpen);
    s.sf2File = &sf;
    // The path names an existing bank but no sample in it.
    EXPECT_EQ(readSf2Sample(s, plain(file), true), kSampleCannotOpen);
    EXPECT_EQ(readSf2Sample(s, item(m_folder + "/none.sf2", "Mono"), true), kSampleCannotOpen);
}

TEST_F(Sf2Samples, GeneralMidiBankEqualsExtractedWaves)
{
    const char* const bankFile = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    ASSERT_TRUE(fs::exists(bankFile)) << "install timgm6mb-soundfont";
    ASSERT_EQ(
        std::system(("sf2extract " + std::string(bankFile) + " " + m_folder + " >/dev/null 2>&1").c_str()), 0)
        << "install gigtools";
    Sf2File sf;
    ASSERT_TRUE(sf.readSampleHeaders(plain(bankFile)));
    int index = 0, compared = 0;
    for (const Sf2SampleHeader* h : sf.sampleHeaders) {
        // Counted before any header is skipped: sf2extract's file names carry the header's
        // position starting at 1, duplicates included.
        ++index;
        const std::string name = h->name().c_str();
        SCOPED_TRACE(name);
        // Later headers of the same name win; compare the last of each name only.
        if (sf.findSample(name.c_str()) != h
            && std::count_if(sf.sampleHeaders.begin(), sf.sampleHeaders.end(),
                   [&](const Sf2SampleHeader* o) { return o->nameIs(name.c_str()); })
                > 1)
            continue;
        std::ifstream in(m_folder + "/" + std::to_string(index) + "_" + name + ".wav", std::ios::binary);
        ASSERT_TRUE(in.good());
        std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Skips the chunk's 4-byte id and 4-byte size and takes the rest of the file as 16-bit
        // points. With a 44-byte header "data" is found at 36 and the points begin at 44.
        const std::size_t data = wav.find("data");
        ASSERT_NE(data, std::string::npos);
        std::vector<std::int16_t> expected((wav.size() - data - 8) / 2);
        std::memcpy(expected.data(), wav.data() + data + 8, expected.size() * 2);

        SampleData s;
        s.sf2File = &sf;
        ASSERT_EQ(readSf2Sample(s, item(bankFile, name.c_str()), true), kSampleOk);
        ASSERT_EQ(s.frames, static_cast<std::int32_t>(expected.size()));
        // Compared as a bool, so a mismatch does not print both complete waves.
        EXPECT_TRUE(channel(s, 0) == expected);
        EXPECT_EQ(s.rate, static_cast<std::int32_t>(h->sampleRate()));
        EXPECT_EQ(s.loops[0].start, static_cast<std::int32_t>(h->loopStart() - h->start()));
        // The reader cuts a loop that ends beyond the sample, so the expected end is limited to
        // s.frames.
        EXPECT_EQ(s.loops[0].start + s.loops[0].length,
            std::min<std::int32_t>(static_cast<std::int32_t>(h->loopEnd() - h->start()), s.frames));
        ++compared;
    }
    // Guards against a loop that passes because it skipped nearly every header.
    EXPECT_GT(compared, 500);
}

TEST_F(Sf2Samples, SampleDataRunningPastTheFileEndGivesOneAnswer)
{
    // "smpl" ends the file and claims 100 points; the file holds 60 of them.
    Sf2Builder b = bank();
    // With the sample data last, shortening the file removes nothing but points; the headers stay
    // complete.
    b.sdtaLast = true;
    b.samples
        = {{"Inside", 10, 50, 12, 48, 44100, 60, 0, 0, 1}, {"Across", 50, 70, 52, 68, 44100, 60, 0, 0, 1}};
    std::string bytes = b.build();
    // 40 points of 2 bytes each are dropped, which leaves points 0 to 59. "Inside" ends at 50 and
    // is whole; "Across" runs from 50 to 70 and loses its second half.
    bytes.resize(bytes.size() - 2 * 40);
    const std::string file = m_folder + "/cut.sf2";
    std::ofstream(file, std::ios::binary) << bytes;

    Sf2File sf;
    ASSERT_TRUE(sf.readSampleHeaders(plain(file)));
    struct Case {
        const char* name;
        int points; // readSamplePoints
        int sample; // readSf2Sample
    } cases[] = {{"Inside", kSf2ReadOk, kSampleOk}, {"Across", kSf2ReadCorrupt, kSampleCorrupt}};
    for (const Case& c : cases) {
        std::vector<std::int16_t> points;
        // Both ways of reading have to agree on each sample, although they report it with
        // different result codes.
        EXPECT_EQ(sf.readSamplePoints(*sf.findSample(c.name), points), c.points) << c.name;
        SampleData s;
        s.sf2File = &sf;
        EXPECT_EQ(readSf2Sample(s, item(file, c.name), true), c.sample) << c.name;
        if (c.sample == kSampleOk) {
            EXPECT_EQ(s.frames, 40);
            EXPECT_EQ(channel(s, 0), std::vector<std::int16_t>(b.points.begin() + 10, b.points.begin() + 50));
            EXPECT_EQ(points, channel(s, 0));
        } else {
            EXPECT_FALSE(s.isLoaded()) << c.name;
        }
    }
}

TEST_F(Sf2Samples, CompressedSamplesAreUnsupportedAndTheRestStillReads)
{
    // A version-3 bank whose sample data is compressed audio, and a
    // version-2 bank with one sample flagged compressed beside a plain one.
    std::string ogg = "OggS";
    // 200 bytes that begin like an Ogg page and then repeat one value, so no result here can
    // depend on decoding them.
    ogg.append(196, '\x5A');
    Sf2Builder v3 = bank();
    v3.major = 3;
    v3.rawSampleData = ogg;
    // The compressed flag is added to the type bits; the mono bit, 1, stays set beside it.
    v3.samples = {{"Piano", 0, 50, 4, 40, 44100, 60, 0, 0, 1 | kSf2Compressed},
        {"Bass", 50, 100, 54, 90, 22050, 40, 0, 0, 1 | kSf2Compressed}};
    Sf2Builder mixed = bank();
    mixed.samples = {{"Plain", 10, 30, 14, 26, 22050, 48, 0, 0, 1},
        {"Packed", 40, 60, 42, 58, 44100, 60, 0, 0, 1 | kSf2Compressed}};
    struct Case {
        Sf2Builder bank;
        const char* name;
        int result;
    } cases[] = {{v3, "Piano", kSampleUnsupported}, {v3, "Bass", kSampleUnsupported},
        {mixed, "Packed", kSampleUnsupported}, {mixed, "Plain", kSampleOk}};
    for (const Case& c : cases) {
        const std::string file = write(c.bank);
        Sf2File sf;
        ASSERT_TRUE(sf.readSampleHeaders(plain(file))) << c.name;
        // The name belongs to a preset and not to a sample: the mixed bank has no sample called
        // "Piano".
        EXPECT_EQ(sf.presetName(0), String("Piano")) << "the presets still read";
        const Sf2SampleHeader* h = sf.findSample(c.name);
        ASSERT_NE(h, nullptr);
        EXPECT_GE(h->sampleRate(), 22050u) << "the headers still read";
        std::vector<std::int16_t> points;
        EXPECT_EQ(sf.readSamplePoints(*h, points), c.result == kSampleOk ? kSf2ReadOk : kSf2ReadUnsupported)
            << c.name;
        SampleData s;
        s.sf2File = &sf;
        EXPECT_EQ(readSf2Sample(s, item(file, c.name), true), c.result) << c.name;
        EXPECT_EQ(s.isLoaded(), c.result == kSampleOk) << c.name;
    }
}

TEST_F(Sf2Samples, PairOfHalvesWithDifferentRatesHoldsOnlyFramesBothChannelsHave)
{
    // Resampled to 48 kHz, the 22050 Hz half makes twice the frames of the
    // 44100 Hz half: the record must not claim more than the shorter holds.
    for (bool leftSlower : {true, false}) {
        Sf2Builder b = bank();
        b.samples = {{"L", 0, 40, 0, 0, leftSlower ? 22050u : 44100u, 60, 0, 1, 4},
            {"R", 50, 90, 0, 0, leftSlower ? 44100u : 22050u, 60, 0, 0, 2}};
        const std::string file = write(b);
        Sf2File sf;
        SampleData s;
        s.sf2File = &sf;
        // Asks for conversion while loading. The two halves have 40 points each but end up with
        // different lengths.
        s.targetRate = 48000;
        ASSERT_EQ(readSf2Sample(s, item(file, "L", "R"), true), kSampleOk);
        ASSERT_EQ(s.channels, 2);
        EXPECT_LE(s.frames, s.channels16[0].frameCount()) << leftSlower;
        EXPECT_LE(s.frames, s.channels16[1].frameCount()) << leftSlower;
        // Integer division: 1920000 / 44100 = 43. The 22050 Hz half would give 87.
        EXPECT_EQ(s.frames, 40 * 48000 / 44100) << leftSlower;
    }
}
