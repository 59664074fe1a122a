// Sample members of container files with their overview and marker blocks.
#include "Engine/Samples/ContainerSampleReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// Appends the low bytes of v, lowest first: 0x0102 in 2 bytes gives 02 01. The count may be at
// most 4, since v has 32 bits.
void le(std::string& s, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Builds a mono 16-bit wave file in which frame i holds i * 100, so a test can tell from a value
// which frame it got. 100 frames make 200 data bytes.
std::string waveImage(int frames)
{
    std::string data;
    for (int i = 0; i < frames; ++i)
        le(data, static_cast<std::uint16_t>(i * 100), 2);
    std::string body = "WAVEfmt ";
    le(body, 16, 4);
    le(body, 1, 2);
    le(body, 1, 2);
    le(body, 44100, 4);
    le(body, 88200, 4);
    le(body, 2, 2);
    le(body, 16, 2);
    body += "data";
    le(body, static_cast<std::uint32_t>(data.size()), 4);
    body += data;
    std::string f = "RIFF";
    // The size covers all that follows it, including the "WAVE" at the start of body: 236 bytes
    // for 100 frames.
    le(f, static_cast<std::uint32_t>(body.size()), 4);
    return f + body;
}

// Seven 32-bit words, an 8-byte text and 4 bytes for each column: 40 bytes for one column, whose
// pair of values is -5 and 5.
std::string overviewBlock(int columns)
{
    std::string b;
    for (std::uint32_t w : {4200351u, 272u, 16u, 1u, static_cast<std::uint32_t>(columns), 0x472C4400u, 128u})
        le(b, w, 4);
    // The length is given because the literal holds zero bytes, at which a plain conversion would
    // stop.
    b += std::string("wav\0\0\0\0\0", 8);
    for (int c = 0; c < columns; ++c) {
        le(b, static_cast<std::uint16_t>(-5 - c), 2);
        le(b, static_cast<std::uint16_t>(5 + c), 2);
    }
    return b;
}

// Eight 32-bit words. The test expects two positions from them, the second being the 60 in the
// seventh word.
std::string markerBlock()
{
    std::string b;
    for (std::uint32_t w : {166321u, 272u, 2u, 100u, 10u, 0u, 60u, 0u})
        le(b, w, 4);
    return b;
}

// A container whose root holds the sample member "kick.wav" of the given audio type.
std::string container(int audioType, bool withBlocks)
{
    const std::string audio = waveImage(100);
    const std::string overview = withBlocks ? overviewBlock(1) : std::string();
    const std::string markers = withBlocks ? markerBlock() : std::string();
    std::string b;
    le(b, 0x5E70AC54, 4);
    le(b, 1, 2);
    b.append(8, '\0');
    le(b, 1, 4);
    b.append(4, '\0');
    std::string name = "kick.wav";
    // The name takes a fixed 129 bytes, filled up with zeros.
    name.resize(129, '\0');
    b += name;
    // The offset at which the member's own data begins: 22 bytes of header, then 135 for this
    // entry (129 name, 4 offset, 2 more). The next le() but one writes at byte 157.
    le(b, 22 + 135, 4);
    le(b, 2, 2);
    le(b, 0x16CCF80A, 4);
    le(b, 1, 4);
    b.append(6, '\0');
    b.push_back(static_cast<char>(audioType));
    b.append(4, '\0');
    // The three sizes stand in the order in which the bodies are appended below. Without blocks
    // the last two are 0 and nothing follows the audio.
    le(b, static_cast<std::uint32_t>(audio.size()), 4);
    le(b, static_cast<std::uint32_t>(overview.size()), 4);
    le(b, static_cast<std::uint32_t>(markers.size()), 4);
    return b + audio + overview + markers;
}

class ContainerSamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char folder[] = "/tmp/zorvik-mvs-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override
    {
        // The cache may still hold a container open, so it is closed before the folder goes and
        // before the next test starts.
        closeReaderFileCache();
        fs::remove_all(m_folder);
    }
    // Writes the bytes to a new numbered file, so calls within one test never share a container,
    // and returns the path of the inner item.
    LocationPath member(const std::string& bytes, const char* inner = "kick.wav")
    {
        const std::string file = m_folder + "/lib" + std::to_string(m_count++) + ".mvs";
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before a reader opens the file.
        std::ofstream(file, std::ios::binary) << bytes;
        LocationPath f, p;
        f.fromText(String(file.c_str()), LocationPath::kSlash);
        p.makeContainerItemPath(f, LocationPath(String(inner), false));
        return p;
    }
    std::string m_folder;
    int m_count = 0;
};

} // namespace

TEST_F(ContainerSamples, MemberWithOverviewAndMarkers)
{
    SampleData s;
    ASSERT_EQ(readContainerSample(s, member(container(1, true)), true), kSampleOk);
    EXPECT_TRUE(s.inContainer);
    EXPECT_EQ(s.frames, 100);
    ASSERT_TRUE(s.isLoaded());
    EXPECT_EQ(s.channels16[0].frames()[7], 700);
    EXPECT_EQ(s.overview.flag, 1);
    EXPECT_EQ(s.overview.points, 1);
    ASSERT_EQ(s.periodList().count(), 2);
    EXPECT_EQ(s.periodList().position(1), 60);
    // The member's marker block is a period list: time machine 2 still
    // analyses its onsets, and snapping builds its own crossings.
    EXPECT_FALSE(s.onsetList().isAllocated());
    EXPECT_FALSE(s.zeroCrossingList().isAllocated());
}

TEST_F(ContainerSamples, Cases)
{
    struct Case {
        const char* what;
        std::string bytes;
        const char* inner;
        int result;
    };
    const Case cases[] = {
        {"without blocks", container(1, false), "kick.wav", kSampleOk},
        {"another audio type", container(3, false), "kick.wav", kSampleNotThisFormat},
        {"no such member", container(1, false), "snare.wav", kSampleCannotOpen},
        {"not a container", "just text", "kick.wav", kSampleCannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleData s;
        EXPECT_EQ(readContainerSample(s, member(c.bytes, c.inner), true), c.result);
        // Holds for failed reads and for a good member without an overview block alike.
        EXPECT_EQ(s.overview.flag, 0);
    }
    SampleData s;
    LocationPath plain;
    // The first case above wrote lib0.mvs, so the file exists; the refusal comes from a path that
    // names no member.
    plain.fromText(String((m_folder + "/lib0.mvs").c_str()), LocationPath::kSlash);
    EXPECT_EQ(readContainerSample(s, plain, true), kSampleCannotOpen);
}

TEST_F(ContainerSamples, LoaderCacheKeepsTheContainerOpen)
{
    const LocationPath p = member(container(1, true));
    setReaderFileCacheInUse(true);
    SampleData a, b;
    ASSERT_EQ(readContainerSample(a, p, true), kSampleOk);
    LocationPath file, inside;
    ASSERT_TRUE(p.splitContainerItem(file, inside));
    EXPECT_TRUE(readerFileCacheSlot(0).path.equals(file, true));
    EXPECT_TRUE(readerFileCacheSlot(0).file.isOpen());
    ASSERT_EQ(readContainerSample(b, p, true), kSampleOk);
    // The second read of the same container must reuse slot 0, so slot 1 stays empty.
    EXPECT_TRUE(readerFileCacheSlot(1).path.isEmpty());
    EXPECT_EQ(b.frames, 100);
}
