// The Giga sample stream against a small fake of the DLS/Giga reader.
#include "Engine/Base/SampleStreams.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace zorvik;
using zorvik::test::TempFolder;

namespace {

// Plays the reader's part without parsing anything: the path is ignored, the names and segments
// are whatever the test has set, and the calls leave a trace in reads and decoded.
class FakeWaves : public GigaWaveSource {
public:
    int read(const LocationPath&) override
    {
        ++reads;
        return readResult;
    }
    int waveCount() const override { return static_cast<int>(names.size()); }
    // at throws for a bad index, so a stream that skipped its check against waveCount would fail
    // the test at once.
    const char* waveName(int i) const override { return names.at(static_cast<std::size_t>(i)).c_str(); }
    bool decodeWave(int i) override
    {
        // Recorded before the result is returned, so a refused decode leaves its index here too.
        decoded = i;
        return decodeOk;
    }
    // Handed out by reference, which is why the tests replace segs only while no stream is open on
    // it.
    const std::vector<GigaSegment>& segments() const override { return segs; }

    int readResult = 0;
    bool decodeOk = true;
    int reads = 0;
    int decoded = -1;
    std::vector<std::string> names{"Kick", "Snare"};
    std::vector<GigaSegment> segs;
};

// The start values and slopes keep their defaults; a test sets the ones it needs on the returned
// segment.
GigaSegment segment(int format, std::uint32_t size, std::int64_t offset)
{
    GigaSegment s;
    s.format = format;
    s.size = size;
    s.offset = offset;
    return s;
}

// Joins little-endian byte pairs: 0x00, 0x80 becomes 0x8000 and, after the cast, -32768. An odd
// last byte is dropped.
std::vector<std::int16_t> values(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::int16_t> v;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        v.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return v;
}

class GigaStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Destroying first gives a fresh heap for each test, whatever ran before.
        destroyEngineHeap();
        ASSERT_EQ(createEngineHeap(), 0);
    }
    void TearDown() override { destroyEngineHeap(); }

    // An index of -1 leaves the wave to be found by its name. The null program name and the last
    // -1 mark this as a sample path.
    LocationPath samplePath(const char* name, std::int32_t index)
    {
        LocationPath p;
        p.makeGigaItemPath(tmp.path("set.gig"), name, nullptr, index, -1);
        return p;
    }
    // Only a read of 0 bytes ends the loop; a short read is kept with its true length and reading
    // goes on.
    std::vector<std::uint8_t> readAll(GigaFileStream& s, std::size_t piece)
    {
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> buf(piece);
        for (;;) {
            const std::size_t n = s.read(buf.data(), buf.size());
            if (n == 0)
                break;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
        return out;
    }

    TempFolder tmp;
    // A fixture member, so it outlives the streams that the test bodies create with a pointer to
    // it.
    FakeWaves waves;
};

} // namespace

TEST_F(GigaStream, OpenRefusalsAndLookups)
{
    tmp.write("set.gig", std::string(64, '\0'));
    waves.segs = {segment(0, 8, 16)};
    GigaFileStream s(&waves);
    // The first and the third flag are each refused on a path that opens normally without them.
    EXPECT_EQ(s.open(samplePath("Kick", 0), true, false, false), kFileRefused);
    EXPECT_EQ(s.open(samplePath("Kick", 0), false, false, true), kFileRefused);
    LocationPath program;
    program.makeGigaItemPath(tmp.path("set.gig"), nullptr, "Pad", -1, 0);
    EXPECT_EQ(s.open(program, false, false, false), kFileRefused) << "a program is no sample";
    EXPECT_EQ(s.open(tmp.path("set.gig"), false, false, false), kFileNotFound) << "not a Giga item path";

    // Wave 1 is "Snare". The name and index must agree, and the stream does not fall back to a
    // search by name.
    EXPECT_EQ(s.open(samplePath("Kick", 1), false, false, false), kFileNotFound)
        << "a stale index names another wave";
    // The fake has two waves, so index 7 is out of range.
    EXPECT_EQ(s.open(samplePath("Kick", 7), false, false, false), kFileNotFound);
    EXPECT_EQ(s.open(samplePath("Hat", -1), false, false, false), kFileNotFound);
    ASSERT_EQ(s.open(samplePath("Snare", -1), false, false, false), kFileOk) << "found by name";
    // The index found through the name replaces the -1 of the path, and close sets it back to -1.
    EXPECT_EQ(s.sampleIndex(), 1);
    EXPECT_EQ(waves.decoded, 1);
    s.close();
    EXPECT_EQ(s.sampleIndex(), -1);

    waves.readResult = 2; // an unknown chunk: what came before is usable
    EXPECT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileOk);
    s.close();
    for (int bad : {1, 3}) {
        waves.readResult = bad;
        EXPECT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileNotFound) << bad;
    }
    // Back to a good read, so the failed decode alone accounts for the next result.
    waves.readResult = 0;
    waves.decodeOk = false;
    EXPECT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileNotFound);
    waves.decodeOk = true;
    waves.segs = {segment(99, 8, 16)};
    EXPECT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileNotFound) << "unknown segment format";
    GigaFileStream noReader(nullptr);
    EXPECT_EQ(noReader.open(samplePath("Kick", 0), false, false, false), kFileNotFound);
}

TEST_F(GigaStream, DecodesDeltaFrames)
{
    // Format 257: 1, 255 decodes to (1, -1), the next 1, 255 to (3, -3).
    tmp.write("set.gig", std::vector<unsigned char>{9, 9, 1, 255, 1, 255, 9});
    // Offset 2 and size 4 select the bytes 1, 255, 1, 255; the nines around them would show up in
    // the output if the range were off.
    waves.segs = {segment(257, 4, 2)};
    GigaFileStream s(&waves);
    ASSERT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileOk);
    // A delta is subtracted from the slope and the slope from the value. Left with delta 1: slope
    // -1, value 1, then slope -2, value 3. 255 counts as -1 and mirrors this on the right.
    EXPECT_EQ(values(readAll(s, 64)), (std::vector<std::int16_t>{1, -1, 3, -3}));
    s.close();

    // Format 1: left from deltas, right stored; format 256 the other way round.
    tmp.write("set.gig",
        std::vector<unsigned char>{2, 0x34, 0x12, 0xFF, 0x00, 0x80, 0x34, 0x12, 2, 0x00, 0x80, 0xFF});
    // A frame takes three bytes, one delta and one stored 16-bit value, so each 6-byte segment
    // holds two frames.
    GigaSegment one = segment(1, 6, 0);
    one.leftValue = 100;
    one.leftSlope = 10;
    GigaSegment other = segment(256, 6, 6);
    other.rightValue = -5;
    waves.segs = {one, other};
    ASSERT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileOk);
    // left: s = 10 - 2 = 8, v = 100 - 8 = 92; then s = 8 + 1 = 9, v = 83.
    // right of 256: s = 0 - 2 = -2, v = -5 + 2 = -3; then s = -1, v = -2.
    EXPECT_EQ(
        values(readAll(s, 5)), (std::vector<std::int16_t>{92, 0x1234, 83, -32768, 0x1234, -3, -32768, -2}));
}

TEST_F(GigaStream, SplitReadsAndSeeksMatchOneSequentialRead)
{
    // A fixed seed, so a failure can be repeated with the same bytes.
    std::mt19937 rng(5);
    std::vector<unsigned char> file(3000);
    for (auto& b : file)
        b = static_cast<unsigned char>(rng());
    tmp.write("set.gig", file);
    GigaSegment a = segment(0, 400, 100);
    GigaSegment b = segment(1, 300, 600);
    b.leftValue = 7;
    b.leftSlope = -3;
    GigaSegment c = segment(257, 500, 1000);
    c.rightSlope = 4;
    // 301 bytes are 100 frames of three bytes and one left over, which yields no output.
    GigaSegment d = segment(256, 301, 1600); // a stored tail shorter than a frame
    waves.segs = {a, b, c, d};
    GigaFileStream s(&waves);
    ASSERT_EQ(s.open(samplePath("Kick", 0), false, false, false), kFileOk);
    const std::vector<std::uint8_t> whole = readAll(s, 100000);
    // Stored data passes unchanged, three bytes become four and format 257 doubles: 400, 300 / 3 *
    // 4, 500 * 2 and 100 * 4.
    EXPECT_EQ(whole.size(), 400u + 400u + 1000u + 400u);
    // tell counts stored bytes, 400 + 300 + 500 + 301, including the spare byte at the end.
    EXPECT_EQ(s.tell(), 1501) << "every stored byte consumed";

    // The sizes cut through the four-byte output frames at different places, so the stream has to
    // keep the rest of a frame between reads.
    for (std::size_t piece : {1u, 2u, 3u, 6u, 7u, 1001u}) {
        s.seek(0, false);
        EXPECT_EQ(readAll(s, piece), whole) << "pieces of " << piece;
    }
    // Two reads of 6 and 2 bytes deliver what one read of 8 does.
    s.seek(400, false);
    std::vector<std::uint8_t> six(6), two(2);
    ASSERT_EQ(s.read(six.data(), 6), 6u);
    ASSERT_EQ(s.read(two.data(), 2), 2u);
    six.insert(six.end(), two.begin(), two.end());
    EXPECT_EQ(six, std::vector<std::uint8_t>(whole.begin() + 400, whole.begin() + 408));

    // Seeking in output bytes: a format-257 segment halves the distance.
    s.seek(0, false);
    s.seek(700, false);
    EXPECT_EQ(s.tell(), 700);
    // A relative distance counts output bytes while the absolute position counts stored ones: 400
    // output bytes are 200 stored bytes here, so 700 becomes 900.
    s.seek(400, true);
    EXPECT_EQ(s.tell(), 900);
    std::vector<std::uint8_t> four(4);
    ASSERT_EQ(s.read(four.data(), 4), 4u);
    // The first two segments give 800 output bytes, and 200 stored bytes of the third give 400
    // more, so reading goes on at 1200.
    const std::size_t out = 800 + (900 - 700) * 2;
    EXPECT_EQ(four,
        std::vector<std::uint8_t>(
            whole.begin() + static_cast<long>(out), whole.begin() + static_cast<long>(out) + 4))
        << "the decoder state is rebuilt from the segment start";
    s.seek(5000, false);
    EXPECT_EQ(s.read(four.data(), 4), 0u) << "beyond the last segment";
}
