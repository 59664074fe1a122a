/*
 * Checks that a marker list survives being written to and read from a block of 32-bit words, and
 * that a damaged block yields an error code and no list. The tests build a MarkerList, pass it
 * through MarkerFile::write, mostly into an in-memory BufferFile, then compare the bytes or read
 * them back. The block is a 16-byte header of magic, version, count and length, followed by 8
 * bytes of position and flags per marker. Writing starts at the file's current position, while
 * reading takes its offset as an argument.
 */
#include "Engine/Analysis/MarkerFile.h"

#include "Engine/Base/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace zorvik;

namespace {

// A File over a growable byte buffer; writes can be cut short after a limit.
class BufferFile : public File {
public:
    explicit BufferFile(std::vector<unsigned char> bytes = {})
        : data(std::move(bytes))
    {
    }
    int open(const LocationPath&, bool, bool, bool, int) override { return kFileRefused; }
    bool isOpen() const override { return true; }
    std::int64_t tell() override { return pos; }
    int seek(std::int64_t distance, bool fromCurrent) override
    {
        const std::int64_t target = fromCurrent ? pos + distance : distance;
        // A negative target is refused and leaves pos unchanged. A target past the end is
        // accepted; atEnd then holds and read gives 0 bytes.
        if (target < 0)
            return kFileSeekFailed;
        pos = target;
        return kFileOk;
    }
    std::int64_t size() override { return static_cast<std::int64_t>(data.size()); }
    void close() override { }
    bool atEnd() override { return pos >= size(); }
    std::size_t read(void* buffer, std::size_t count, int) override
    {
        if (atEnd())
            return 0;
        // atEnd has ruled out pos >= size, so this unsigned subtraction cannot wrap.
        const std::size_t n = std::min(count, data.size() - static_cast<std::size_t>(pos));
        std::memcpy(buffer, data.data() + pos, n);
        pos += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t write(const void* buffer, std::size_t count) override
    {
        // The limit applies to each call by itself, not to a running total: with 40, one 48-byte
        // write stores 40 bytes, but two 24-byte writes both pass whole.
        const std::size_t n = std::min(count, writeLimit);
        // Grows but never shrinks, so overwriting keeps the tail, and a write beyond the end
        // leaves zeros in the gap.
        if (data.size() < static_cast<std::size_t>(pos) + n)
            data.resize(static_cast<std::size_t>(pos) + n);
        std::memcpy(data.data() + pos, buffer, n);
        pos += static_cast<std::int64_t>(n);
        return n;
    }
    std::vector<unsigned char> data;
    std::int64_t pos = 0;
    std::size_t writeLimit = static_cast<std::size_t>(-1);
};

// Emits each word low byte first, or high byte first for bigEndian: 166321 is 0x000289B1 and
// becomes B1 89 02 00 or 00 02 89 B1.
std::vector<unsigned char> words(std::initializer_list<std::uint32_t> ws, bool bigEndian = false)
{
    std::vector<unsigned char> out;
    for (std::uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(w >> (bigEndian ? 24 - 8 * i : 8 * i)));
    return out;
}

void fillPeriods(MarkerList& list)
{
    ASSERT_TRUE(list.resize(4, 1000));
    const std::int32_t pos[] = {0, 220, 470, 1000};
    // Negative zero and a tiny value have bit patterns that any rounding or normalising on the way
    // through the file would change.
    const float levels[] = {0.25f, -0.0f, 1e-30f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        list.setPosition(i, pos[i]);
        list.setLevel(i, levels[i]);
    }
}

} // namespace

TEST(MarkerFile, WritesTheBlockExactly)
{
    MarkerList list;
    ASSERT_TRUE(list.resize(2, 200));
    list.setPosition(1, 100);
    list.setFlags(0, 0x01020304);
    BufferFile f;
    EXPECT_EQ(MarkerFile::write(list, f), 0);
    EXPECT_EQ(f.data, words({166321, 272, 2, 200, 0, 0x01020304, 100, 0}));
    // Checks the lowest byte of the magic directly, so the byte order does not rest on the words
    // helper alone.
    EXPECT_EQ(f.data[0], 0xB1);

    MarkerList empty;
    ASSERT_TRUE(empty.resize(0, 5));
    BufferFile g;
    EXPECT_EQ(MarkerFile::write(empty, g), 0);
    EXPECT_EQ(g.data, words({166321, 272, 0, 5}));
    MarkerList back;
    // A reader needs the header and one whole marker, 16 + 8 = 24 bytes; an empty list writes only
    // 16, so it cannot be read back.
    EXPECT_EQ(MarkerFile::read(back, g, 0), 2) << "24 bytes must be readable";
    EXPECT_FALSE(back.isAllocated());

    // A list that was never allocated is written like an empty one with length 0.
    MarkerList none;
    BufferFile h;
    EXPECT_EQ(MarkerFile::write(none, h), 0);
    EXPECT_EQ(h.data, words({166321, 272, 0, 0}));
}

TEST(MarkerFile, ReadsBackEitherByteOrderAtAnyOffset)
{
    MarkerList periods;
    fillPeriods(periods);
    // The odd offset of 37 means that the block's words cannot be assumed to be aligned.
    BufferFile f(std::vector<unsigned char>(37, 0x5A)); // the block sits behind other data
    f.pos = 37;
    ASSERT_EQ(MarkerFile::write(periods, f), 0);
    f.data.insert(f.data.end(), 11, 0x77); // and data follows it

    MarkerList back;
    ASSERT_EQ(MarkerFile::read(back, f, 37), 0);
    ASSERT_EQ(back.count(), 4);
    EXPECT_EQ(back.length(), 1000);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(back.position(i), periods.position(i));
        // Compared through flags because as floats -0.0f equals 0.0f, and a lost sign bit would go
        // unnoticed.
        EXPECT_EQ(back.flags(i), periods.flags(i)) << "float bits kept exactly";
    }

    // The big-endian twin: every word reversed.
    std::vector<unsigned char> twin(f.data.begin() + 37, f.data.begin() + 37 + 48);
    for (std::size_t i = 0; i < twin.size(); i += 4)
        std::reverse(twin.begin() + static_cast<long>(i), twin.begin() + static_cast<long>(i) + 4);
    EXPECT_EQ(twin[0], 0x00);
    EXPECT_EQ(twin[1], 0x02);
    EXPECT_EQ(twin[2], 0x89);
    EXPECT_EQ(twin[3], 0xB1);
    BufferFile be(twin);
    MarkerList fromBe;
    ASSERT_EQ(MarkerFile::read(fromBe, be, 0), 0);
    ASSERT_EQ(fromBe.count(), 4);
    EXPECT_EQ(fromBe.length(), 1000);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(fromBe.position(i), periods.position(i));
        EXPECT_EQ(fromBe.flags(i), periods.flags(i));
    }
}

TEST(MarkerFile, DamagedBlocksLeaveNoList)
{
    // Result 3 means a good magic with an unexpected version; 2 covers a bad magic, too few bytes,
    // or a count that the bytes cannot hold. The huge counts guard the size calculation:
    // 0x20000001 * 8 is 0x100000008, which cut to 32 bits is 8, exactly the marker bytes present.
    // 0x10000000 * 8 is 0x80000000, negative as a signed 32-bit value.
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int result;
    } const cases[] = {
        {"version256", words({166321, 256, 1, 10, 0, 0}), 3},
        {"versionBigEndian", words({166321, 273, 1, 10, 0, 0}, true), 3},
        {"noMagic", words({166322, 272, 1, 10, 0, 0}), 2},
        {"shortHeader", words({166321, 272, 1, 10, 0}), 2},
        {"moreMarkersThanBytes", words({166321, 272, 3, 10, 0, 0, 5, 0}), 2},
        {"negativeCount", words({166321, 272, 0xFFFFFFFF, 10, 0, 0}), 2},
        {"hugeCount", words({166321, 272, 0x7FFFFFFF, 10, 0, 0}), 2},
        {"countOverflowing32Bits", words({166321, 272, 0x20000001, 10, 0, 0}), 2},
        {"hugeCountBigEndian", words({166321, 272, 0x10000000, 10, 0, 0}, true), 2},
        {"exactFit", words({166321, 272, 1, 10, 4, 5}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkerList list;
        ASSERT_TRUE(list.resize(3, 3)); // a previous list is gone after any read
        BufferFile f(c.bytes);
        EXPECT_EQ(MarkerFile::read(list, f, 0), c.result);
        EXPECT_EQ(list.isAllocated(), c.result == 0);
    }
    MarkerList list;
    BufferFile f(words({166321, 272, 1, 10, 4, 5}));
    // From offset 4 only 20 of the 24 bytes remain, and the first word there is 272 instead of the
    // magic.
    EXPECT_EQ(MarkerFile::read(list, f, 4), 2) << "offset past the block";
    EXPECT_EQ(MarkerFile::read(list, f, -4), 2);
    EXPECT_EQ(MarkerFile::read(list, f, 1000), 2);
}

TEST(MarkerFile, ShortWriteIsReported)
{
    MarkerList periods;
    fillPeriods(periods);
    BufferFile f;
    // The block takes 16 + 4 * 8 = 48 bytes, so a single write of it is cut to 40. The test
    // depends on some call passing more than 40 bytes.
    f.writeLimit = 40;
    EXPECT_EQ(MarkerFile::write(periods, f), 1);
}

TEST(MarkerFile, SideFileOnDisk)
{
    test::TempFolder folder;
    MarkerList periods;
    fillPeriods(periods);
    {
        // The inner scope ends the writing DiskFile's life before the size is checked and the file
        // is opened again for reading.
        DiskFile f;
        ASSERT_EQ(f.open(folder.path("kick.vac"), true, true, false), 0);
        EXPECT_EQ(MarkerFile::write(periods, f), 0);
    }
    EXPECT_EQ(folder.read("kick.vac").size(), 48u);
    DiskFile f;
    ASSERT_EQ(f.open(folder.path("kick.vac"), false, false, false), 0);
    MarkerList back;
    ASSERT_EQ(MarkerFile::read(back, f, 0), 0);
    EXPECT_EQ(back.count(), 4);
    EXPECT_FLOAT_EQ(back.level(0), 0.25f);
    back.dividePositions(2.0);
    EXPECT_EQ(back.position(1), 110);
}
