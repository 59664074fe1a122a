// The sample record: sizes, buffers with their guard frames, and the shared tables.
#include "SampleTestSupport.h"

using namespace zorvik;
using namespace zorvik::test;

namespace {

// Registering in a static initializer puts the environment in place before the tests run, so its
// SetUp() has made the heap by the time a test builds a SampleData. Googletest takes ownership of
// the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const heapEnvironment
    = ::testing::AddGlobalTestEnvironment(new EngineHeapEnvironment);

TEST(SampleRecord, ConstructedValues)
{
    SampleData s;
    EXPECT_EQ(s.format, kSampleFormatNone);
    EXPECT_EQ(s.sharedFileIndex, -1);
    EXPECT_EQ(s.poolIndex, -1);
    EXPECT_EQ(s.rateRatio, 1.0);
    EXPECT_EQ(s.pitchFactor, 1.0);
    EXPECT_FALSE(s.isLoaded());
    // Mode 0 is the state of a loop slot that nothing was read into; the reader tests rely on it
    // to tell unused slots from filled ones.
    for (const SampleLoop& l : s.loops) {
        EXPECT_EQ(l.mode, 0);
        EXPECT_EQ(l.tuning, 1.0f);
    }
    EXPECT_EQ(s.overview.framesPerPoint, 128);
}

TEST(SampleRecord, ByteSize)
{
    // With 2 channels of 1000 frames, 24-bit words take 2 * 1000 * 3 = 6000 bytes and floats 8000.
    // A preload limit of 0 means no limit, and then inFile chooses between the two sizes. A
    // non-zero limit gives the smaller of itself and the in-memory size, so 10000 yields 8000 even
    // with inFile set.
    struct Case {
        int bits, format, preload;
        bool inFile;
        std::uint32_t expected;
    } cases[] = {
        {24, kSampleFormat24, 0, true, 6000},
        {24, kSampleFormatFloat, 0, false, 8000},
        {24, kSampleFormatFloat, 0, true, 6000},
        {24, kSampleFormatFloat, 4096, true, 4096},
        {24, kSampleFormatFloat, 4096, false, 4096},
        // A preload limit between the file's size (6000) and the in-memory
        // size (8000) tells the two apart: the in-memory size counts.
        {24, kSampleFormatFloat, 7000, true, 7000},
        {24, kSampleFormatFloat, 10000, true, 8000},
        {16, kSampleFormatNone, 4096, true, 0},
        {16, kSampleFormatNone, 0, false, 0},
    };
    for (const Case& c : cases) {
        SampleData s;
        s.channels = 2;
        s.frames = 1000;
        s.bits = c.bits;
        s.format = c.format;
        s.preloadLimit = c.preload;
        EXPECT_EQ(s.byteSize(c.inFile), c.expected) << c.bits << " " << c.format << " " << c.preload;
    }
}

TEST(SampleRecord, AllocateSetsUpZeroedBuffersWithGuards)
{
    struct Case {
        int bits, format, wordSize;
    } cases[] = {{16, kSampleFormat16, 2}, {24, kSampleFormat24, 3}, {32, kSampleFormatFloat, 4}};
    for (const Case& c : cases) {
        SampleData s;
        // The fraction in the rate is deliberate: the record keeps whole hertz, so 44100.9 has to
        // come out as 44100, cut and not rounded.
        EXPECT_EQ(s.allocate(2, c.bits, 44100.9f, 100), 0);
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.rate, 44100);
        ASSERT_TRUE(s.isLoaded());
        for (int ch = 0; ch < 2; ++ch) {
            const SampleChannel* b = s.channelBuffer(ch);
            EXPECT_EQ(b->frameCount(), 100);
            // Sixteen guard frames lie between the start of the block and frame 0, which is 48
            // bytes for 24-bit words.
            EXPECT_EQ(static_cast<const char*>(b->firstFrame()) - static_cast<const char*>(b->raw()),
                16 * c.wordSize);
            // Covers 132 frames: 16 guards, the 100 real frames and 16 guards behind them. They
            // must read as silence straight after allocation.
            for (int i = -16; i < 116; ++i)
                EXPECT_EQ(b->valueAt(i), 0.0f);
            // Below the guard frames reads the first guard frame.
            EXPECT_EQ(b->valueAt(-100), b->valueAt(-16));
        }
        s.releaseBuffers();
        EXPECT_FALSE(s.isLoaded());
        EXPECT_EQ(s.frames, 0);
    }
    // There is no 8-bit buffer format, so allocating with 8 bits leaves the record without a
    // format and without buffers.
    SampleData eight;
    eight.allocate(1, 8, 8000.0f, 10);
    EXPECT_EQ(eight.format, kSampleFormatNone);
    EXPECT_FALSE(eight.isLoaded());
}

TEST(SampleRecord, ValuesOfEachWordSize)
{
    SampleData s;
    s.allocate(1, 24, 44100.0f, 2);
    // The words are little-endian two's complement. FF FF 7F is 0x7FFFFF, and 00 00 80 has the
    // sign bit set, so it must be sign-extended to come out negative.
    std::uint8_t* p = s.channels24[0].frames();
    p[0] = 0xFF, p[1] = 0xFF, p[2] = 0x7F; // largest
    p[3] = 0x00, p[4] = 0x00, p[5] = 0x80; // smallest
    EXPECT_EQ(s.channels24[0].wordAt(0), 8388607);
    EXPECT_EQ(s.channels24[0].wordAt(1), -8388608);
    EXPECT_FLOAT_EQ(s.channels24[0].valueAt(1), -1.0f);

    SampleData w;
    w.allocate(1, 16, 44100.0f, 1);
    // The divisor is 32768, which makes the lowest word exactly -1.0 and allows an exact
    // comparison.
    w.channels16[0].frames()[0] = -32768;
    EXPECT_EQ(w.channels16[0].valueAt(0), -1.0f);
}

TEST(SampleRecord, IsLoadedNeedsEveryChannel)
{
    SampleData s;
    s.allocate(2, 16, 44100.0f, 10);
    EXPECT_TRUE(s.isLoaded());
    // Channel 0 keeps its buffer, so a check that stopped at the first channel would still report
    // the sample as loaded.
    s.channels16[1].release();
    EXPECT_FALSE(s.isLoaded());
    s.format = kSampleFormat24; // buffers of another format are not there
    EXPECT_FALSE(s.isLoaded());
}

TEST(SampleRecord, FileTablesCloseAndForget)
{
    TempFolder tmp;
    tmp.write("a.wav", simpleWav(1, 16, 44100, le16Words({1, 2})));
    // Set by hand so that the later check shows closeReaderFileCache() clearing it.
    setReaderFileCacheInUse(true);
    // The reference stays bound to the table's entry, so the checks after closing look at the same
    // slot that was opened here.
    SampleFileSlot& slot = readerFileCacheSlot(3);
    slot.path = tmp.path("a.wav");
    ASSERT_EQ(slot.file.open(slot.path, false, false, false), kFileOk);
    SampleFileSlot& stream = streamingFileSlot(31);
    stream.path = tmp.path("a.wav");
    ASSERT_EQ(stream.file.open(stream.path, false, false, false), kFileOk);
    closeReaderFileCache();
    EXPECT_FALSE(readerFileCacheInUse());
    EXPECT_TRUE(slot.path.isEmpty());
    EXPECT_FALSE(slot.file.isOpen());
    // The streaming table is closed by its own call. Both tables outlive this test, so leaving a
    // slot filled would carry an open file into later tests.
    closeStreamingFiles();
    EXPECT_TRUE(stream.path.isEmpty());
    EXPECT_FALSE(stream.file.isOpen());
}

} // namespace
