// The Giga articulation block's value map and the wave segment index.
#include "Engine/Samples/DlsReader.h"

#include "BytesFile.h"
#include "GigaBuilder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zorvik;
using namespace zorvik::test;

namespace {

// Builds Giga banks in memory, reads them back and compares the parsed values with numbers worked
// out by hand. A test edits a GigaBuilder, stores the bytes from build() in the reader's file
// table, and calls read() on the same path. This works because openFile() is overridden to serve
// files from that table, so the disk is not touched. The articulation tests then look at the
// dimension regions of the parsed collection. The wave index tests call decodeWave() after read()
// and inspect the segments and frame counts that the reader then holds.
class MemoryDlsReader : public DlsReader {
public:
    MemoryDlsReader()
        : DlsReader(kProductFeatureFlags | kFeatureGigaDls)
    {
    }
    FileTable table;

protected:
    std::unique_ptr<File> openFile(const LocationPath& p) override { return table.open(p); }
};

// A one-instrument Giga bank whose only dimension region carries these
// articulation bytes.
const GigaDimensionRegion* readArticulation(MemoryDlsReader& r, const std::array<unsigned char, 140>& bytes)
{
    GigaBuilder b = smallGigaBank();
    // Cutting the bank down to one instrument, one region and one dimension region leaves a single
    // place where the bytes can turn up.
    b.instruments.resize(1);
    b.instruments[0].regions.resize(1);
    b.instruments[0].regions[0].dimensionRegions.resize(1);
    b.instruments[0].regions[0].dimensionRegions[0].articulation = bytes;
    r.table.files[keyOf("/g/a.gig")] = b.build();
    if (r.read(pathOf("/g/a.gig")) != kDlsOk)
        return nullptr;
    // The pointer leads into the collection held by r, so it is valid only while r lives and has
    // not read another file.
    return &(*(*r.collection()->instruments)[0].regions->at(0).dimensionRegions)[0];
}

// Writes v with its low byte first into the four bytes from at, so at may be no more than 136. For
// example, 0x7FFFFFFF at 80 puts 0xFF in bytes 80 to 82 and 0x7F in byte 83.
void put32At(std::array<unsigned char, 140>& a, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        a[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

TEST(GigaArticulation, ValueMap)
{
    using Check = std::function<void(const GigaArticulation&, const DlsWaveSample&)>;
    // A check gets both objects because the bytes of one block end up partly in the articulation
    // and partly in the wave sample of the same dimension region.
    struct Case {
        const char* what;
        std::function<void(std::array<unsigned char, 140>&)> set;
        Check check;
    };
    const Case cases[] = {
        {"0x7FFFFFFF at 80 marks B[0][7]", [](auto& a) { put32At(a, 80, 0x7FFFFFFF); },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.fifteenValueRecords[0][3], 0x7FFFFFFF);
                EXPECT_EQ(g.fifteenValueRecords[0][7], 1);
                EXPECT_EQ(g.fifteenValueRecords[1][7], 0);
            }},
        {"0x80 0x01 at 116 is 384",
            [](auto& a) {
                // The low byte comes first: 0x80 + 0x01 * 256 = 384.
                a[116] = 0x80;
                a[117] = 0x01;
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.fifteenValueRecords[2][14], 384);
            }},
        {"0x00 0x0F at 116 is -256",
            [](auto& a) {
                // The pair is a signed 12-bit number. 0x0F00 is 3840, which has bit 11 set, so it
                // stands for 3840 - 4096 = -256.
                a[116] = 0x00;
                a[117] = 0x0F;
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.fifteenValueRecords[2][14], -256);
            }},
        {"fixed-point values truncate toward zero",
            [](auto& a) {
                // The value is just below -3 in 16.16 fixed point. Dividing by 65536 truncates to
                // -3, while an arithmetic right shift would round down to -4.
                put32At(a, 12, static_cast<std::uint32_t>(-3 * 65536 - 5));
                // This value is also divided by ten: 125 / 10 is 12.5, which becomes 12.
                put32At(a, 36, 125 * 65536 + 1);
                // Here too there is a division by ten: -19 / 10 is -1.9, which truncates to -1 and
                // not to -2.
                put32At(a, 84, static_cast<std::uint32_t>(-19 * 65536));
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.sixValueRecords[0][1], -3);
                EXPECT_EQ(g.fifteenValueRecords[0][4], 12);
                EXPECT_EQ(g.fifteenValueRecords[0][0], -1);
            }},
        {"plain 32-bit values",
            [](auto& a) {
                put32At(a, 4, 11);
                put32At(a, 8, 22);
                put32At(a, 124, 0xDEADBEEF);
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.sixValueRecords[2][0], 11);
                EXPECT_EQ(g.fifteenValueRecords[2][1], 22);
                // The top bit of 0xDEADBEEF is set, so the signed field holds a negative number
                // with the same 32 bits.
                EXPECT_EQ(g.lastValue, static_cast<std::int32_t>(0xDEADBEEF));
            }},
        {"flag bytes at 44 and 45",
            [](auto& a) {
                a[44] = 0xFF;
                a[45] = 0b01010111;
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.fifteenValueRecords[0][8], 1);
                EXPECT_EQ(g.fifteenValueRecords[0][9], 0x80 | 0x3F);
                EXPECT_EQ(g.fifteenValueRecords[0][13], 255);
                EXPECT_EQ(g.fifteenValueRecords[0][10], 3);
                EXPECT_EQ(g.fifteenValueRecords[0][11], 2);
                EXPECT_EQ(g.fifteenValueRecords[0][12], 2);
            }},
        {"signed bytes split by five",
            [](auto& a) {
                // Such a byte gives a quotient and a remainder by five, with the sign of the byte
                // on both: -12 becomes -2 and -2, and 14 becomes 2 and 4. The byte at 98 is not
                // split, so 0xF0 is simply -16.
                a[96] = static_cast<unsigned char>(-12);
                a[97] = 14;
                a[98] = 0xF0;
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                EXPECT_EQ(g.sixValueBlock[0], -2);
                EXPECT_EQ(g.sixValueBlock[1], -2);
                EXPECT_EQ(g.sixValueBlock[3], 2);
                EXPECT_EQ(g.sixValueBlock[4], 4);
                EXPECT_EQ(g.sixValueBlock[2], -16);
            }},
        {"wave-sample values 9 to 20",
            [](auto& a) {
                a[99] = 0xFE;
                put32At(a, 104, 777);
                a[108] = 0x31;
                a[109] = 0x85;
                a[110] = 1;
                a[112] = 0xFF;
                a[113] = 0x03;
                a[120] = 0x3C;
                a[121] = 3;
            },
            [](const GigaArticulation& g, const DlsWaveSample& w) {
                // Single bytes are sign-extended here: 0xFE is -2, and 0x85 further down is 133 -
                // 256 = -123.
                EXPECT_EQ(w.w(9), -2);
                EXPECT_EQ(w.w(16), 777);
                EXPECT_EQ(w.w(17), 1);
                EXPECT_EQ(w.w(13), 3);
                EXPECT_EQ(w.w(14), -123);
                EXPECT_EQ(w.w(19), 1);
                EXPECT_EQ(w.w(11), 1);
                EXPECT_EQ(g.sixteenValueBlock[2], 1);
                EXPECT_EQ(g.sixValueRecords[2][5], 1);
                EXPECT_EQ(g.sixValueRecords[2][3], 0x1F);
                EXPECT_EQ(w.w(12), 1);
                EXPECT_EQ(w.w(10), 1);
                EXPECT_EQ(w.w(15), 15);
                EXPECT_EQ(w.w(20), 1);
                EXPECT_EQ(w.w(18), 1);
                // The "wsmp" values before the block stay.
                EXPECT_EQ(w.unityNote, 60);
            }},
        {"seven-bit values with their flags",
            [](auto& a) {
                // Bit 7 is a flag and the low seven bits are the number: 0x85 gives 1 and 5, 0x7F
                // gives 0 and 127, and 0x90 gives 1 and 16.
                a[132] = 0x85;
                a[133] = 0x7F;
                a[134] = 0x81;
                a[136] = 0x90;
                a[137] = 0x01;
                a[138] = 0xFF;
                a[139] = 0xFE;
                a[131] = 0x80;
                a[128] = 0xFF;
            },
            [](const GigaArticulation& g, const DlsWaveSample&) {
                const auto& d = g.sixteenValueBlock;
                EXPECT_EQ(d[0], 1);
                EXPECT_EQ(d[3], 5);
                EXPECT_EQ(d[11], 0);
                EXPECT_EQ(d[12], 0x7F);
                EXPECT_EQ(d[13], 1);
                EXPECT_EQ(d[8], 1);
                EXPECT_EQ(d[4], 1);
                EXPECT_EQ(d[5], 0x10);
                EXPECT_EQ(d[9], 0);
                EXPECT_EQ(d[10], 1);
                EXPECT_EQ(d[6], 6);
                EXPECT_EQ(d[7], 1);
                EXPECT_EQ(d[1], 2);
                EXPECT_EQ(g.fifteenValueRecords[0][6], 1);
                EXPECT_EQ(g.sixValueBlock[5], 0x1F);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a zeroed block and a new reader, so a nonzero value can come only
        // from the bytes that the case sets.
        std::array<unsigned char, 140> bytes{};
        c.set(bytes);
        MemoryDlsReader r;
        const GigaDimensionRegion* d = readArticulation(r, bytes);
        // A failed assertion leaves the whole test, so the cases after it do not run. It has to
        // come before the pointers are followed.
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->articulation && d->waveSample);
        c.check(*d->articulation, *d->waveSample);
    }
}

TEST(GigaArticulation, ShortBlockLeavesTheRestZero)
{
    // An 84-byte block: the values past its end are 0 and the walk goes on
    // with the next chunk.
    GigaBuilder b = smallGigaBank();
    // This is a reference into b, so the changes made through it must come before build().
    GigaDimensionRegionSpec& d = b.instruments[0].regions[0].dimensionRegions[0];
    d.articulation.fill(0xFF);
    d.articulationBytes = 84;
    MemoryDlsReader r;
    r.table.files[keyOf("/g/s.gig")] = b.build();
    ASSERT_EQ(r.read(pathOf("/g/s.gig")), kDlsOk);
    const DlsRegion& g = (*(*r.collection()->instruments)[0].regions)[0];
    const GigaArticulation& a = *(*g.dimensionRegions)[0].articulation;
    EXPECT_EQ(a.fifteenValueRecords[0][4], 0); // offset 36: -1 / 65536 truncates to 0
    // The four bytes at 80 to 83 are the last ones inside the block. They are all 0xFF, which
    // reads as -1.
    EXPECT_EQ(a.fifteenValueRecords[0][3], -1); // offset 80
    EXPECT_EQ(a.fifteenValueRecords[0][0], 0); // offset 84: past the end
    // This value comes from offset 124. Reading the 0xFF filling there would have given -1, so 0
    // shows that the read stopped at the block's end.
    EXPECT_EQ(a.lastValue, 0);
    EXPECT_EQ(g.dimensionRegionCursor, 2);
    EXPECT_TRUE((*g.dimensionRegions)[1].articulation);
}

namespace {

// One wave and the index it should give. The decodes field is the expected result of decodeWave(),
// and it also decides whether indexedWave() is 0 or -1. The frames field is kept apart from the
// segments because a wave can have segments and still count no frames.
struct SegmentCase {
    const char* what;
    bool compressed;
    int channels;
    std::string data;
    std::vector<WaveSegment> expected; // fileOffset relative to the data
    std::int32_t frames;
    bool decodes;
};

// Makes one compressed block: a two-byte mode word, two bytes for each start value, then the
// payload. With two starts the payload begins at byte 6, and with four it begins at byte 10.
std::string block(std::uint16_t mode, std::vector<std::int16_t> starts, std::size_t payload)
{
    std::string s;
    Riff::put16(s, mode);
    for (std::int16_t v : starts)
        Riff::put16(s, static_cast<std::uint16_t>(v));
    return s + std::string(payload, '\x01');
}

} // namespace

TEST(GigaWaveIndex, Segments)
{
    // The start values of a pair are stored in one order and expected in the other, so {7, -8}
    // becomes -8, 7. In mono, mode 1 takes 1.5 bytes per sample: 6144 bytes hold 4096. In the
    // stereo case the second payload starts at 10 + 4096 + 6 = 4112, and (4096 + 200) samples / 2
    // channels make 2148 frames. Uncompressed data is cut every 8194 bytes, or 4097 samples, so
    // 20000 bytes give 8194 + 8194 + 3612. As 4097 is odd, a stereo frame can straddle two
    // segments.
    const SegmentCase cases[] = {
        {"compressed mono block of mode 1", true, 1, block(1, {7, -8}, 6144),
            {{1, 6144, 6, 4096, -8, 7, 0, 0}}, 4096, true},
        {"mode 0 block ending 100 bytes after its mode word", true, 1, block(0, {}, 100), {{0, 100, 2, 50}},
            50, true},
        {"stereo blocks of modes 0x0101 and 0x0100", true, 2,
            block(0x0101, {1, 2, 3, 4}, 4096) + block(0x0100, {5, 6}, 300),
            {{0x0101, 4096, 10, 4096, 2, 1, 4, 3}, {0x0100, 300, 4096 + 10 + 6, 200, 0, 0, 6, 5}}, 2148,
            true},
        {"uncompressed stereo wave of 20000 bytes", false, 2, std::string(20000, '\0'),
            {{0, 8194, 0, 4097}, {0, 8194, 8194, 4097}, {0, 3612, 16388, 1806}}, 5000, true},
        {"unknown mode word", true, 1, block(0x0202, {}, 100), {}, 0, false},
        {"data ending inside a block header", true, 1, block(1, {}, 0) + "\x01\x02", {}, 0, false},
        {"empty data", false, 1, "", {}, 0, true},
        {"no channels", false, 0, std::string(100, '\0'), {{0, 100, 0, 50}}, 0, true},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        GigaBuilder b = smallGigaBank();
        b.waves[0].channels = c.channels;
        b.waves[0].data = c.data;
        b.waves[0].points.clear();
        b.waves[0].compressed = c.compressed;
        MemoryDlsReader r;
        r.table.files[keyOf("/g/w.gig")] = b.build();
        ASSERT_EQ(r.read(pathOf("/g/w.gig")), kDlsOk);
        const DlsWave* w = r.collection()->wave(0);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->compressed, c.compressed);
        EXPECT_EQ(r.decodeWave(0), c.decodes);
        // The loop below indexes both lists, so the sizes must match before it runs.
        ASSERT_EQ(r.segments().size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const WaveSegment& got = r.segments()[i];
            const WaveSegment& want = c.expected[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(got.mode, want.mode);
            EXPECT_EQ(got.payloadBytes, want.payloadBytes);
            // Offsets in the index count from the start of the file, while the table counts from
            // the start of the wave data.
            EXPECT_EQ(got.fileOffset, w->dataOffset + want.fileOffset);
            EXPECT_EQ(got.sampleCount, want.sampleCount);
            // A start pair means something only if its mode bit is set: 0x0001 for the first pair
            // and 0x0100 for the second. For other modes the fields are not compared.
            if (want.mode & 0x0001) {
                EXPECT_EQ(got.start0a, want.start0a);
                EXPECT_EQ(got.start0b, want.start0b);
            }
            if (want.mode & 0x0100) {
                EXPECT_EQ(got.start1a, want.start1a);
                EXPECT_EQ(got.start1b, want.start1b);
            }
        }
        // A wave that fails to decode leaves -1 here, so it is not taken for an indexed one.
        EXPECT_EQ(r.indexedWave(), c.decodes ? 0 : -1);
        EXPECT_EQ(r.waveFrameCount(0), c.frames);
    }
}

TEST(GigaWaveIndex, SameWaveOpensTheFileOnce)
{
    MemoryDlsReader r;
    r.table.files[keyOf("/g/w.gig")] = smallGigaBank().build();
    ASSERT_EQ(r.read(pathOf("/g/w.gig")), kDlsOk);
    // The count is taken after read(), so the differences below cover only the opens made by
    // decodeWave().
    const int opens = r.table.opens;
    ASSERT_TRUE(r.decodeWave(1));
    EXPECT_TRUE(r.decodeWave(1));
    EXPECT_EQ(r.waveFrameCount(1), 120);
    // The second decode of wave 1 and the frame count were answered from the index already held,
    // without another open.
    EXPECT_EQ(r.table.opens, opens + 1);
    ASSERT_TRUE(r.decodeWave(2));
    EXPECT_EQ(r.table.opens, opens + 2);
    EXPECT_EQ(r.waveFrameCount(2), 100);
}

TEST(GigaWaveIndex, WavesThatAreNotThere)
{
    MemoryDlsReader r;
    EXPECT_FALSE(r.decodeWave(0)); // nothing read
    r.table.files[keyOf("/g/w.gig")] = smallGigaBank().build();
    ASSERT_EQ(r.read(pathOf("/g/w.gig")), kDlsOk);
    // The bank has three waves, 0 to 2, so 3 is the first index past the end.
    for (int w : {-1, 3, 1000}) {
        EXPECT_FALSE(r.decodeWave(w)) << w;
        EXPECT_EQ(r.waveFrameCount(w), 0) << w;
    }
    // The file has gone since it was read.
    r.table.files.clear();
    // Wave 0 is still in the collection, but indexing it needs the file again, so the call fails.
    EXPECT_FALSE(r.decodeWave(0));
    EXPECT_TRUE(r.segments().empty());
}
