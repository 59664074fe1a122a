// The EXS24 file reader: both byte orders, records found by signature, the
// parameter chunk and files that lie about their contents; the bounded copy
// of a chunk header.
#include "Engine/Import/ExsFile.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Import/ChunkHeader.h"
#include "tests/Engine/Import/ExsBuilder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zorvik {
namespace {

using test::ExsBuilder;

int parse(ExsFile& exs, const std::string& bytes)
{
    return exs.parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

ExsBuilder oneInstrument(bool bigEndian)
{
    ExsBuilder b;
    b.bigEndian = bigEndian;
    test::ExsTestZone z;
    z.root = 69;
    z.fine = -12;
    z.pan = 30;
    z.volume = -6;
    z.lowKey = 60;
    z.highKey = 72;
    z.start = 10;
    z.end = 1990;
    z.loopStart = 100;
    z.loopEnd = 1900;
    z.crossfade = 7;
    z.loopOn = 1;
    z.coarse = -2;
    z.group = 0;
    z.sample = 0;
    b.zones = {z, z};
    b.zones[1].sample = 1;
    b.groups = {{-3, 10, 4, 20, 100}};
    b.samples = {{"sine.wav", "Macintosh HD:Samples:", 48000}, {"saw.wav", "", 44100}};
    b.parameterChunk = true;
    b.parameters = {{3, 2}, {89, 10}, {90, -5}, {7, 3}, {3, 12}, {200, 5}};
    return b;
}

TEST(ExsFile, BothByteOrdersGiveTheSameRecords)
{
    ExsFile le, be;
    ASSERT_EQ(parse(le, oneInstrument(false).build()), 0);
    ASSERT_EQ(parse(be, oneInstrument(true).build()), 0);
    EXPECT_FALSE(le.bigEndian);
    EXPECT_TRUE(be.bigEndian);
    ASSERT_EQ(le.zones.size(), 2u);
    ASSERT_EQ(be.zones.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const ExsZoneRecord& a = le.zones[i];
        const ExsZoneRecord& b = be.zones[i];
        // The signature word is reversed too; everything else reads alike.
        EXPECT_EQ(std::memcmp(a.bytes.data() + 4, b.bytes.data() + 4, a.bytes.size() - 4), 0);
        EXPECT_EQ(a.sampleEnd(), 1990);
        EXPECT_EQ(a.loopEnd(), 1900);
        EXPECT_EQ(a.sampleIndex(), static_cast<std::int32_t>(i));
        EXPECT_EQ(a.fineTune(), -12);
        EXPECT_EQ(a.coarseTune(), -2);
    }
    EXPECT_EQ(std::memcmp(le.groups[0].bytes.data() + 4, be.groups[0].bytes.data() + 4, 152), 0);
    EXPECT_EQ(le.samples[0].rate(), 48000);
    EXPECT_EQ(be.samples[0].rate(), 48000);
    EXPECT_EQ(le.samples[0].fileName(), "sine.wav");
    EXPECT_EQ(be.samples[0].folder(), "Macintosh HD:Samples:");
    for (const ExsFile* f : {&le, &be}) {
        EXPECT_TRUE(f->hasParameters);
        EXPECT_EQ(f->parameters[3], 12); // the later entry of an identifier wins
        EXPECT_EQ(f->parameters[89], 10);
        EXPECT_EQ(f->parameters[90], -5);
        EXPECT_EQ(f->parameters[7], 3);
        EXPECT_EQ(f->parameters[0], 0); // not kept
    }
}

TEST(ExsFile, RecordsAreFoundBySignatureOnly)
{
    // No zones: the record after the header is the first group.
    ExsBuilder b = oneInstrument(false);
    b.zones.clear();
    ExsFile exs;
    ASSERT_EQ(parse(exs, b.build()), 0);
    EXPECT_TRUE(exs.zones.empty());
    ASSERT_EQ(exs.groups.size(), 1u);
    EXPECT_EQ(exs.groups[0].polyphony(), 4);

    // A chunk name holding the signature starts the next record there.
    b = oneInstrument(false);
    b.zones[0].name = "xxTBOSxx";
    ASSERT_EQ(parse(exs, b.build()), 0);
    // The second "zone" begins inside the first one's name.
    EXPECT_EQ(exs.zones[1].u8(4), 'x');
    EXPECT_EQ(exs.zones[1].u8(6), 0);
}

TEST(ExsFile, DamagedFilesGiveTheirCodes)
{
    struct Case {
        const char* what;
        std::string bytes;
        int result;
    };
    ExsBuilder missingGroup = oneInstrument(false);
    missingGroup.parameterChunk = false;
    std::string noGroup = missingGroup.build();
    noGroup.resize(noGroup.size() - 2 * (4 + 420) - (4 + 156) + 10); // cut inside the group record
    ExsBuilder tooManyZones = oneInstrument(true);
    tooManyZones.zoneCountOverride = 1000000;
    const Case cases[] = {
        {"empty", std::string(), 10},
        {"eight bytes", std::string("\1\0\0\0TBOS", 8), 8},
        {"no signature", std::string(400, '\1'), 8},
        {"group record missing", noGroup, 8},
        {"count beyond the records", tooManyZones.build(), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExsFile exs;
        EXPECT_EQ(parse(exs, c.bytes), c.result);
        EXPECT_TRUE(exs.zones.empty());
    }
}

TEST(ExsFile, ParameterChunkStaysInsideTheFile)
{
    // No signature after the last sample: the chunk is left out.
    ExsBuilder b = oneInstrument(false);
    b.parameterSignature = false;
    ExsFile exs;
    ASSERT_EQ(parse(exs, b.build()), 0);
    EXPECT_FALSE(exs.hasParameters);
    EXPECT_EQ(exs.parameters[89], 0);

    // A count far beyond the file reads only the entries the file can hold.
    for (bool bigEndian : {false, true}) {
        b = oneInstrument(bigEndian);
        b.parameterCount = 0x7FFFFFF0;
        ASSERT_EQ(parse(exs, b.build()), 0);
        EXPECT_TRUE(exs.hasParameters);
    }
}

TEST(ChunkHeader, CopiesOnlyWhatTheBlockHolds)
{
    MemoryBlock block;
    ASSERT_EQ(block.allocate(64, false), 0);
    for (int i = 0; i < 64; ++i)
        static_cast<unsigned char*>(block.data())[i] = static_cast<unsigned char>(i + 1);
    unsigned char header[16];
    struct Case {
        std::int64_t position;
        std::int32_t count;
    } const cases[] = {{0, 16}, {48, 16}, {54, 10}, {63, 1}, {64, 0}, {100, 0}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        std::memset(header, 0xEE, sizeof header);
        EXPECT_EQ(readChunkHeader(header, block, c.position), c.count);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(header[i], i < c.count ? static_cast<unsigned char>(c.position + i + 1) : 0) << i;
    }
}

} // namespace
} // namespace zorvik
