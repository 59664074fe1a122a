// Partitions, volumes and directories: the partition table and its running start,
// volume tables, directory entries, AKAI characters and chained program reads.
#include "AkaiTestSupport.h"

using namespace akaitest;

namespace {

// Tests the reading of a medium from its smallest part upwards: characters, directory entries, the
// list that holds them, then partitions, volume tables and chained reads. The early tests build an
// AkaiImage in memory and pass one block straight to the parser. The later ones hand an image to
// the library through the fixture and go through the akai* calls. There akaiCountPartitions comes
// before a look at library()->partitions, because the tests rely on that call to fill the list.
// Block numbers inside a partition count from the partition's own start.
TEST(AkaiText, ConvertsAkaiCharactersAndCutsTrailingBlanks)
{
    // A null text marks a row whose conversion must fail; what the buffer holds afterwards is not
    // checked.
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
        bool valid;
    };
    // The rows pin the code table: 0 to 9 are digits, 10 is the blank, 11 to 36 are A to Z, then
    // come #, +, - and . as 37 to 40. 41 is the first invalid code. The third row keeps its inner
    // blank while the four at the end are cut.
    const Case cases[] = {
        {{11, 12, 13, 39, 1, 10, 10, 10, 10, 10, 10, 10}, "ABC-1", true},
        {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, "", true},
        {{0, 9, 36, 37, 38, 40, 10, 11, 10, 10, 10, 10}, "09Z#+. A", true},
        {{11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 36}, "AAAAAAAAAAAZ", true},
        {{11, 41, 11, 10, 10, 10, 10, 10, 10, 10, 10, 10}, nullptr, false},
        {{255, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, nullptr, false},
    };
    for (const Case& c : cases) {
        char buffer[13];
        std::memcpy(buffer, c.bytes.data(), 12);
        // The thirteenth byte starts as something other than zero, so the row with twelve filled
        // characters compares equal only if the conversion writes the terminator itself.
        buffer[12] = 'x';
        EXPECT_EQ(akai::convertAkaiText(buffer, 12), c.valid);
        if (c.text) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
}

// Two things end a directory, a zero end word and an unknown type byte, while a known type of
// another kind is skipped and reading goes on. The rows put a valid entry after the stop to show
// that it is not picked up.
TEST(AkaiDirectory, EntriesEndAtTheEndMarkOrAnUnknownTypeAndSkipOtherKinds)
{
    struct Entry {
        const char* name;
        uint8_t type;
        uint16_t word;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::pair<std::string, int>> expected;
    };
    // The expected numbers are the parser's own types: 'p' gives 0, 'p' with the high bit gives 1,
    // 's' gives 2 and 0xF3, which is 's' with the high bit, gives 3.
    const Case cases[] = {
        {"kinds", {{"P1", 'p', 1}, {"S1", 's', 1}, {"P3", 'p' | 0x80, 1}, {"S3", 0xF3, 1}},
            {{"P1", 0}, {"S1", 2}, {"P3", 1}, {"S3", 3}}},
        {"other known letters are passed over", {{"D", 'd', 1}, {"X", 'x' | 0x80, 1}, {"S", 's', 1}},
            {{"S", 2}}},
        {"end word stops even before filled entries", {{"A", 's', 1}, {"B", 's', 0}, {"C", 's', 1}},
            {{"A", 2}}},
        {"unknown type 0x7A stops", {{"A", 's', 1}, {"Z", 0x7A, 1}, {"C", 's', 1}}, {{"A", 2}}},
        {"type byte 0 stops", {{"A", 'p', 1}, {"Z", 0, 1}, {"C", 's', 1}}, {{"A", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AkaiImage image;
        // Each entry gets size 1000 + i and first block 7; the block is checked below for every
        // file that is kept.
        for (size_t i = 0; i < c.entries.size(); ++i)
            image.putDirectoryEntry(
                0, int(i), akaiName(c.entries[i].name), c.entries[i].type, 1000 + i, 7, c.entries[i].word);
        akai::AkaiList<akai::TAkaiFileEntry> files;
        akai::parseVolumeDirectory(image.block(0), files);
        ASSERT_EQ(files.size(), c.expected.size());
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_STREQ(files.at(i).name, c.expected[i].first.c_str());
            EXPECT_EQ(files.at(i).type, c.expected[i].second);
            EXPECT_EQ(files.at(i).firstBlock, 7);
        }
    }
}

// A bad character in a name stops the parser at that entry: the entries before it are kept, and
// LATER is lost although it is valid itself.
TEST(AkaiDirectory, AnInvalidFileNameEndsTheDirectoryThere)
{
    AkaiImage image;
    image.putDirectoryEntry(0, 0, akaiName("GOOD"), 's', 10, 3);
    auto bad = akaiName("BAD");
    // 41 is one past the last valid character code.
    bad[1] = 41;
    image.putDirectoryEntry(0, 1, bad, 's', 10, 4);
    image.putDirectoryEntry(0, 2, akaiName("LATER"), 's', 10, 5);
    akai::AkaiList<akai::TAkaiFileEntry> files;
    akai::parseVolumeDirectory(image.block(0), files);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_STREQ(files.at(0).name, "GOOD");
}

// All 341 slots are filled, so there is no end mark among them and the parser has to stop at the
// end of the block. Entry i carries i as its size and first block, which also shows that a size of
// 0 does not end the list.
TEST(AkaiDirectory, AFullDirectoryBlockHolds341Entries)
{
    AkaiImage image;
    for (int i = 0; i < 341; ++i)
        image.putDirectoryEntry(0, i, akaiName("S" + std::to_string(i)), 's', uint32_t(i), uint16_t(i));
    akai::AkaiList<akai::TAkaiFileEntry> files;
    akai::parseVolumeDirectory(image.block(0), files);
    ASSERT_EQ(files.size(), 341u);
    EXPECT_STREQ(files.at(340).name, "S340");
    EXPECT_EQ(files.at(340).size, 340u);
}

// The list owns its elements and accepts an empty slot, so at() has two ways to fail: an index
// outside the list and a slot that holds nothing.
TEST(AkaiList, BadIndicesThrowTheListException)
{
    akai::AkaiList<int> list;
    list.append(std::make_unique<int>(5));
    list.append(nullptr);
    EXPECT_EQ(list.at(0), 5);
    const auto code = [&](int64_t index) {
        try {
            list.at(index);
        } catch (const akai::AkaiListException& e) {
            return std::make_pair(e.kind, e.code);
        }
        // Reached only when at() did not throw; the pair 0, 0 matches none of the expected codes.
        return std::make_pair(0, 0);
    };
    // With two slots, 2 and -1 are out of range and give code 55. Index 1 is in range but empty
    // and gives 57.
    EXPECT_EQ(code(2), std::make_pair(1, 55));
    EXPECT_EQ(code(-1), std::make_pair(1, 55));
    EXPECT_EQ(code(1), std::make_pair(1, 57));
}

// Builds media with several partitions whose names and sample data differ, so that a read from the
// wrong partition shows up in the comparison.
class AkaiPartitionTest : public AkaiLibraryFixture {
protected:
    // A medium whose partitions have the given sizes; partition k's header names one
    // volume "P<k>" whose directory (at block 3) holds one sample "S<k>".
    AkaiImage medium(const std::vector<uint16_t>& sizes, const std::vector<uint64_t>& headerBlocks)
    {
        AkaiImage image;
        image.putSignature();
        image.putPartitionTable(sizes);
        uint64_t total = 0;
        for (uint16_t s : sizes)
            total += s;
        // headerBlocks may be shorter than sizes. Partitions without a header here stay in the
        // table but get no volume, and k counts headers, not table positions.
        for (size_t k = 0; k < headerBlocks.size(); ++k) {
            const uint64_t start = headerBlocks[k];
            image.putVolumeEntry(start, 0, akaiName("P" + std::to_string(k)), 1, 3);
            SampleSpec s;
            s.name = "S" + std::to_string(k);
            // The ramp starts at k * 1000, so the sample data tells the partitions apart as well
            // as the names do.
            s.frames = ramp(100, 1, int(k) * 1000);
            const auto bytes = sampleFileBytes(s);
            // The entry says block 4, counted from the partition's start, and the bytes are
            // written at the absolute block start + 4. The two have to agree.
            image.putDirectoryEntry(start + 3, 0, akaiName(s.name), 's', uint32_t(bytes.size()), 4);
            image.write((start + 4) * kBlock, bytes.data(), bytes.size());
        }
        // Extends the image to the sum of the table's sizes, so that every partition lies inside
        // the medium. The larger value is taken so that blocks already written are not cut off.
        image.setBlocks(std::max<uint64_t>(image.blocks(), total));
        return image;
    }

    // Reads a partition through volume, header and data. partition is the library's index and k
    // the number used in the names; they differ once an earlier partition has been left out.
    void expectPartition(int32_t partition, int k)
    {
        SCOPED_TRACE(partition);
        AkaiVolumeInfo info = volume(partition, 0);
        EXPECT_STREQ(info.name, ("P" + std::to_string(k)).c_str());
        AkaiSampleHeader header{};
        ASSERT_EQ(akaiReadSampleHeader(&info, ("S" + std::to_string(k)).c_str(), &header), kAkaiOk);
        // 100 frames of 16 bits make 200 bytes.
        std::vector<uint8_t> data(200);
        uint32_t count = 200;
        ASSERT_EQ(akaiReadSampleData(&header, data.data(), 0, &count), kAkaiOk);
        EXPECT_EQ(data, littleEndianBytes(ramp(100, 1, k * 1000)));
    }
};

// The starts are running sums: 0, then 1000, then 1000 + 2000 = 3000.
TEST_F(AkaiPartitionTest, PartitionsStartAtTheSumOfTheSizesBeforeThem)
{
    useImage(medium({1000, 2000, 100}, {0, 1000, 3000}));
    int32_t count = 0;
    ASSERT_EQ(akaiCountPartitions(&count), kAkaiOk);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(library()->partitions.at(1).firstBlock, 1000u);
    EXPECT_EQ(library()->partitions.at(2).firstBlock, 3000u);
    for (int k = 0; k < 3; ++k)
        expectPartition(k, k);
}

// Sizes 60000 and 10000: the third partition starts at block 70000, past 65,535
// blocks (the first 512 MB). A 16-bit running start would read block 4464 instead.
TEST_F(AkaiPartitionTest, APartitionBeyond65535BlocksReadsCorrectly)
{
    // 60000 + 10000 = 70000, and 70000 - 65536 = 4464, a block inside the first partition.
    AkaiImage image = medium({60000, 10000, 100}, {0, 60000, 70000});
    // Put a decoy where a wrapped start would land.
    image.putVolumeEntry(4464, 0, akaiName("WRAPPED"), 1, 3);
    useImage(image, "large.img");
    int32_t count = 0;
    ASSERT_EQ(akaiCountPartitions(&count), kAkaiOk);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(library()->partitions.at(2).firstBlock, 70000u);
    expectPartition(2, 2);
    expectPartition(1, 1);
}

// The partition at block 10 cannot be read, so the list has two entries, but the last one still
// starts at 10 + 50 = 60. The size of a dropped partition therefore has to stay in the running
// sum.
TEST_F(AkaiPartitionTest, UnreadablePartitionsAreLeftOutAndTheRestKeepTheirStarts)
{
    const AkaiImage image = medium({10, 50, 10}, {0, 60});
    auto log = std::make_shared<FakeTransport::Log>();
    auto transport = std::make_unique<FakeTransport>(log, 2048, 70 * 4);
    // The transport holds a plain pointer, so the image has to outlive the reads made through it.
    transport->image = &image;
    // A block is four sectors of 2048 bytes, so block 10 covers sectors 40 to 43.
    transport->badSectors = {40, 41, 42, 43}; // the header block of the second partition
    int32_t devices = 0;
    ASSERT_EQ(akaiCountDevices(&devices), kAkaiOk);
    const size_t index = library()->disk.addDevice(fakeDevice(std::move(transport)));
    ASSERT_EQ(akaiSelectDevice(int32_t(index)), kAkaiOk);
    int32_t count = 0;
    ASSERT_EQ(akaiCountPartitions(&count), kAkaiOk);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(library()->partitions.at(1).firstBlock, 60u);
    // The third partition is now index 1, and it carries the names P1 and S1 because its header
    // was the second one built.
    expectPartition(1, 1);
}

// Only the first partition is given a volume, yet 63 are counted: a partition counts even when it
// has no usable volume.
TEST_F(AkaiPartitionTest, PartitionCountIsCappedAt63)
{
    AkaiImage image = medium(std::vector<uint16_t>(63, 4), {0});
    image.putPartitionTable(std::vector<uint16_t>(63, 4), 200);
    useImage(image);
    int32_t count = 0;
    ASSERT_EQ(akaiCountPartitions(&count), kAkaiOk);
    EXPECT_EQ(count, 63);
}

// The two endings differ in what they leave. A zero volume word ends the table there, while an
// invalid name discards the volumes read before it too.
TEST_F(AkaiPartitionTest, VolumeTablesEndAtWordZeroAndRejectInvalidNames)
{
    AkaiImage image = medium({20, 20, 20}, {0});
    // Partition 1: first entry has volume word 0; partition 2: second name is invalid.
    image.putVolumeEntry(20, 0, akaiName("EMPTY"), 0, 3);
    image.putVolumeEntry(20, 1, akaiName("HIDDEN"), 1, 3);
    image.putVolumeEntry(40, 0, akaiName("FIRST"), 1, 3);
    auto bad = akaiName("SECOND");
    bad[0] = 200;
    image.putVolumeEntry(40, 1, bad, 1, 3);
    useImage(image);
    int32_t volumes = -1;
    ASSERT_EQ(akaiCountVolumes(0, &volumes), kAkaiOk);
    EXPECT_EQ(volumes, 1);
    ASSERT_EQ(akaiCountVolumes(1, &volumes), kAkaiOk);
    // EMPTY ends the table at once, so HIDDEN behind it is not counted.
    EXPECT_EQ(volumes, 0);
    ASSERT_EQ(akaiCountVolumes(2, &volumes), kAkaiOk);
    // FIRST is valid but is dropped together with the bad second entry.
    EXPECT_EQ(volumes, 0);
    EXPECT_EQ(akaiCountVolumes(3, &volumes), kAkaiOutOfRange);
    EXPECT_EQ(akaiCountVolumes(-1, &volumes), kAkaiOutOfRange);
}

TEST_F(AkaiPartitionTest, ProgramReadsStepOverTheBlocksOfOtherFiles)
{
    // A program of 3 blocks at block 10 whose block 12 is where a 2-block sample
    // starts: its blocks are read from 10, 11 and 14.
    AkaiImage image;
    image.putSignature();
    image.putPartitionTable({40});
    image.putVolumeEntry(0, 0, akaiName("VOL"), 1, 3);
    image.putDirectoryEntry(3, 0, akaiName("PROG"), 'p', 3 * kBlock, 10);
    image.putDirectoryEntry(3, 1, akaiName("SAMP"), 's', 2 * kBlock, 12);
    // Every block is filled with its own number, so the first byte of each block read tells where
    // it came from.
    for (uint64_t b = 10; b < 16; ++b)
        std::memset(image.block(b), int(b), kBlock);
    image.setBlocks(40);
    useImage(image);
    ASSERT_TRUE(akaiDeviceReady());
    int32_t count = 0;
    ASSERT_EQ(akaiCountPartitions(&count), kAkaiOk);
    akai::TAkaiVolume& v = library()->partitions.at(0).volumes.at(0);
    // Blocks 10 and 11 are free of other files; 12 and 13 belong to SAMP, so the third block is
    // 14.
    ASSERT_TRUE(library()->reader.readChain(v.files(), 10, 3, 0));
    const auto& run = library()->reader.run();
    ASSERT_EQ(run.size(), 3 * kBlock);
    EXPECT_EQ(run[0], 10);
    EXPECT_EQ(run[kBlock], 11);
    EXPECT_EQ(run[2 * kBlock], 14);
}

// From block 11 the chain has to clear three files: A leads to 16, which lies inside B, B leads to
// 23, which is C, and C leads to 24. Stepping over A alone would read a block of B.
TEST_F(AkaiPartitionTest, OverlappingFilesAreSteppedOverInOnePass)
{
    AkaiImage image;
    image.putSignature();
    image.putPartitionTable({60});
    image.putVolumeEntry(0, 0, akaiName("VOL"), 1, 3);
    image.putDirectoryEntry(3, 0, akaiName("PROG"), 'p', 2 * kBlock, 10);
    image.putDirectoryEntry(3, 1, akaiName("A"), 's', 5 * kBlock, 11); // 11..15
    image.putDirectoryEntry(3, 2, akaiName("B"), 's', 10 * kBlock, 13); // 13..22
    image.putDirectoryEntry(3, 3, akaiName("C"), 's', 1 * kBlock, 23); // 23
    for (uint64_t b = 10; b < 30; ++b)
        std::memset(image.block(b), int(b), kBlock);
    image.setBlocks(60);
    useImage(image);
    int32_t count = 0;
    ASSERT_EQ(akaiCountPartitions(&count), kAkaiOk);
    akai::TAkaiVolume& v = library()->partitions.at(0).volumes.at(0);
    ASSERT_TRUE(library()->reader.readChain(v.files(), 10, 2, 0));
    EXPECT_EQ(library()->reader.run()[kBlock], 24);
}

} // namespace
