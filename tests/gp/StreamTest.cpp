/*
 * Exercises typed reading and writing over byte streams held in memory or in a module's resource
 * table. The readers turn bytes into numbers and strings, while the stream beneath tracks the
 * position and a state: closed, open, at end or failed. Reading exactly to the end is still a
 * success; asking for more delivers what is left and sets the failed state. Opening again or
 * seeking to a valid position makes the stream usable again.
 */
#include "gp/ByteStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern const oslayer::ResourceTable gpTestResourceTable;

namespace {

TEST(StreamReader, ByteOrders)
{
    const uint8_t big[] = {0x12, 0x34, 0x3F, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE};
    MemoryReader r;
    r.open(big, sizeof big);
    // Zero selects big-endian. The second reader below leaves the field alone and gets
    // little-endian.
    r.byteOrder = 0;
    EXPECT_EQ(r.readU16(), 0x1234);
    EXPECT_EQ(r.readFloat(), 1.0f);
    EXPECT_EQ(r.readS32(), -2);
    // The reads take 2 + 4 + 4 = 10 bytes, the whole array, which reaches the end without failing.
    EXPECT_EQ(r.stream->state(), ByteStreamAtEnd);
    EXPECT_TRUE(r.ok());

    const uint8_t little[] = {0x34, 0x12, 0x00, 0x00, 0x80, 0x3F, 0x80, 0x78, 0x56, 0x34, 0x12};
    MemoryReader l;
    l.open(little, sizeof little);
    EXPECT_EQ(l.readU16(), 0x1234);
    EXPECT_EQ(l.readFloat(), 1.0f);
    EXPECT_EQ(l.readS8(), -128);
    EXPECT_EQ(l.readU32Wide(), 0x12345678u);
}

TEST(StreamReader, Strings)
{
    // A string is a 32-bit length, low byte first, followed by that many characters.
    const uint8_t three[] = {3, 0, 0, 0, 'A', 'B', 'C'};
    MemoryReader r;
    r.open(three, sizeof three);
    EXPECT_EQ(r.readString(), "ABC");
    EXPECT_TRUE(r.ok());

    const uint8_t empty[] = {0, 0, 0, 0};
    r.open(empty, sizeof empty);
    EXPECT_EQ(r.readString(), "");
    EXPECT_TRUE(r.ok());

    const uint8_t tooLong[] = {0xFF, 0xFF, 0xFF, 0xFF, 'x'};
    r.open(tooLong, sizeof tooLong);
    EXPECT_THROW(r.readString(), std::length_error);

    // A length far beyond the data: what is there, and the failure state. No
    // allocation of the stated size happens.
    const uint8_t lies[] = {0xF0, 0xFF, 0xFF, 0x7F, 'h', 'i'};
    r.open(lies, sizeof lies);
    EXPECT_EQ(r.readString(), "hi");
    EXPECT_EQ(r.stream->state(), ByteStreamFailed);
    EXPECT_FALSE(r.ok());

    // Here the length is a single byte and the caller owns the returned array. The 9 after the
    // text shows that the terminator is added, not read from the data.
    const uint8_t shortText[] = {2, 'o', 'k', 9};
    r.open(shortText, sizeof shortText);
    std::unique_ptr<char[]> s(r.readShortString());
    EXPECT_STREQ(s.get(), "ok");
    // Five characters are promised and one is present, so the result is cut to "o" and still
    // terminated.
    const uint8_t shortCut[] = {5, 'o'};
    r.open(shortCut, sizeof shortCut);
    std::unique_ptr<char[]> cut(r.readShortString());
    EXPECT_STREQ(cut.get(), "o");
    EXPECT_FALSE(r.ok());
}

TEST(StreamReader, Writing)
{
    uint8_t buffer[16];
    // The filler makes untouched bytes recognisable: the writes below fill 15 of the 16, and the
    // last must keep 0xAA.
    std::memset(buffer, 0xAA, sizeof buffer);
    MemoryReader w;
    w.openWritable(buffer, sizeof buffer);
    w.writeString("");
    w.writeBool(true);
    w.writeBool(false);
    w.writeU8(7);
    w.byteOrder = 0;
    w.writeU32(0x01020304);
    w.writeFloat(1.0f);
    const uint8_t want[] = {0, 0, 0, 0, 1, 0, 7, 1, 2, 3, 4, 0x3F, 0x80, 0, 0};
    EXPECT_EQ(std::memcmp(buffer, want, sizeof want), 0);
    EXPECT_EQ(buffer[15], 0xAA);
    // Writing past the end writes what fits and reports the failure.
    w.writeU16(0xBBCC);
    // In big-endian order the high byte goes first, so 0xBB takes the last free place and 0xCC is
    // dropped.
    EXPECT_EQ(buffer[15], 0xBB);
    EXPECT_FALSE(w.ok());
    // Read back what was written.
    MemoryReader r;
    // The length of 15 leaves out the byte from the overflowing write.
    r.open(buffer, 15);
    EXPECT_EQ(r.readString(), "");
    EXPECT_EQ(r.readU8(), 1);
    EXPECT_EQ(r.readU8(), 0);
    EXPECT_EQ(r.readU8(), 7);
    r.byteOrder = 0;
    EXPECT_EQ(r.readU32(), 0x01020304u);
    EXPECT_EQ(r.readFloat(), 1.0f);
}

TEST(StreamReader, WithoutAStreamEverythingIsZero)
{
    // No stream is attached, so reads must yield zero or empty values and the write must do
    // nothing, all without crashing.
    StreamReader r;
    EXPECT_EQ(r.readU32(), 0u);
    EXPECT_EQ(r.readString(), "");
    EXPECT_FALSE(r.ok());
    r.writeU32(1);
    uint8_t b;
    EXPECT_EQ(r.readBytes(&b, 1), 0u);
}

TEST(MemoryStream, StatesAtTheEnd)
{
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MemoryStream s;
    uint8_t out[16];
    EXPECT_EQ(s.read(out, 1), 0u); // closed
    EXPECT_EQ(s.position(), -1);
    s.open(data, sizeof data);
    EXPECT_EQ(s.read(out, 10), 10u);
    EXPECT_EQ(s.state(), ByteStreamAtEnd);
    EXPECT_EQ(s.read(out, 1), 0u);
    EXPECT_EQ(s.state(), ByteStreamFailed);
    EXPECT_EQ(s.read(out, 1), 0u); // no transfer in state 3
    // The return value is the state before the seek; the seek itself clears the failure, as the
    // next check shows.
    EXPECT_EQ(s.seek(0, 0), ByteStreamFailed);
    EXPECT_EQ(s.state(), ByteStreamOpen);
    EXPECT_EQ(s.read(out, 12), 10u);
    EXPECT_EQ(s.state(), ByteStreamFailed);

    // Origin 0 counts from the start, 1 from the current position and 2 from the end. A target
    // outside 0 to 10 fails and leaves the position alone: 3 + 8 = 11 is refused. Exactly 10 is
    // allowed and gives the open state, since the end state comes from reading. The unknown origin
    // 7 moves nothing and isn't a failure.
    struct Seek {
        int32_t from; // position before
        int32_t offset;
        int32_t origin;
        int32_t position;
        int32_t state;
    } const seeks[] = {
        {3, 5, 2, 3, ByteStreamFailed},
        {3, -10, 2, 0, ByteStreamOpen},
        {3, -1, 0, 3, ByteStreamFailed},
        {3, 4, 1, 7, ByteStreamOpen},
        {3, 8, 1, 3, ByteStreamFailed},
        {3, 10, 0, 10, ByteStreamOpen},
        {3, 99, 7, 3, ByteStreamOpen},
    };
    for (const Seek& c : seeks) {
        SCOPED_TRACE(::testing::Message() << c.offset << "," << c.origin);
        s.open(data, sizeof data);
        s.seek(c.from, 0);
        s.seek(c.offset, c.origin);
        EXPECT_EQ(s.position(), c.position);
        EXPECT_EQ(s.state(), c.state);
    }
    s.close();
    EXPECT_EQ(s.state(), ByteStreamClosed);
    EXPECT_EQ(s.position(), -1);
}

TEST(ResourceStream, ReadsTheModulesTable)
{
    ResourceFile f;
    ASSERT_TRUE(f.open(&gpTestResourceTable, 100, "form")); // type names ignore case
    char magic[4];
    EXPECT_EQ(f.readBytes(magic, 4), 4u);
    EXPECT_EQ(std::memcmp(magic, "ZRES", 4), 0);
    EXPECT_EQ(f.readU32(), 0x04030201u);
    EXPECT_EQ(f.stream->position(), 8);
    // Zero-filled because the resource holds only five more bytes and no terminator for the string
    // comparison.
    char rest[16] = {};
    EXPECT_EQ(f.readBytes(rest, sizeof rest), 5u);
    EXPECT_STREQ(rest, "hello");
    EXPECT_EQ(f.stream->state(), ByteStreamFailed);
    EXPECT_EQ(f.stream->seek(0, 0), ByteStreamFailed);
    // The result follows the stream's current state, so the seek has wiped out the earlier short
    // read.
    EXPECT_TRUE(f.ok());
    // Resources are read-only.
    f.writeU8(1);
    EXPECT_FALSE(f.ok());

    // A missing id, a missing type, no module.
    ResourceStream s;
    // A failed open leaves the stream closed, hence the position of -1.
    EXPECT_FALSE(s.open(&gpTestResourceTable, 101, "FORM"));
    EXPECT_EQ(s.position(), -1);
    EXPECT_FALSE(s.open(&gpTestResourceTable, 100, "PICT"));
    EXPECT_FALSE(s.open(nullptr, 100, "FORM"));
    EXPECT_EQ(s.state(), ByteStreamClosed);
    // An empty resource opens; its first read fails.
    ASSERT_TRUE(s.open(&gpTestResourceTable, 7, "PICT"));
    uint8_t b;
    EXPECT_EQ(s.read(&b, 1), 0u);
    EXPECT_EQ(s.state(), ByteStreamFailed);
}

TEST(ResourceStream, ProgramModuleHandle)
{
    // The handle is process-wide and must still be null here, so the test resets it at the end;
    // otherwise a repeated run would fail on this line.
    EXPECT_EQ(gpModuleHandle(), nullptr);
    gpSetModuleHandle(&gpTestResourceTable);
    ResourceFile f;
    EXPECT_TRUE(f.open(gpModuleHandle(), 100, "FORM"));
    gpSetModuleHandle(nullptr);
}

} // namespace
