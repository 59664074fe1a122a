// The WAV reader over small files written by our own fixture writer.
#include "SampleTestSupport.h"

using namespace zorvik;
using namespace zorvik::test;

namespace {

/// The extensible fmt chunk: cbSize 22, valid bits, a channel mask and the
/// sub-format GUID whose first word is `subFormat`.
ByteVec extensibleFmt(
    std::uint16_t subFormat, std::uint16_t channels, std::uint16_t bits, bool standardTail = true)
{
    // The 16 plain bytes are followed by 24 of extension: cbSize, valid bits, the 4-byte mask, the
    // sub-format word and 14 more GUID bytes, 40 in all.
    ByteVec f = fmtChunk(0xFFFE, channels, 48000, bits, 16);
    Bytes b;
    b.b = f;
    b.le16(22).le16(bits).le32(channels == 2 ? 3 : 4).le16(subFormat);
    // Without standardTail just the last byte differs, so a reader that compares less than the
    // whole GUID would accept the foreign one.
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
        0x9B, static_cast<std::uint8_t>(standardTail ? 0x71 : 0x72)};
    b.b.insert(b.b.end(), tail, tail + 14);
    return b.b;
}

// Googletest builds a new fixture for each test, so the folder and the sample start fresh there.
// Within one test, repeated read() calls fill the same sample.
class WaveReader : public ::testing::Test {
protected:
    // The file is rewritten under one name each time, so a test can read several images in turn
    // without cleaning up between them.
    int read(const ByteVec& file, bool loadData = true, std::int64_t offset = 0)
    {
        tmp.write("t.wav", file);
        return readWaveFile(sample, tmp.path("t.wav"), loadData, offset);
    }
    TempFolder tmp;
    SampleData sample;
};

TEST_F(WaveReader, FrameCountsTruncate)
{
    // Frames are counted by whole frame size. In the 16-bit stereo case 4001 bytes at 4 per frame
    // give 1000, and the odd byte is dropped.
    struct Case {
        std::uint16_t channels, bits;
        std::size_t bytes;
        int frames;
    } cases[] = {{1, 8, 1000, 1000}, {2, 24, 6000, 1000}, {2, 16, 4001, 1000}, {1, 32, 400, 100}};
    for (const Case& c : cases) {
        // A new record per case keeps buffers from an earlier one from satisfying the isLoaded()
        // check.
        SampleData s;
        tmp.write("f.wav", simpleWav(c.channels, c.bits, 44100, ByteVec(c.bytes, 0x80)));
        EXPECT_EQ(readWaveFile(s, tmp.path("f.wav"), true, 0), kSampleOk) << c.bits;
        EXPECT_EQ(s.frames, c.frames) << c.bits;
        EXPECT_EQ(s.fileType, kSampleFileWav);
        // This holds for the 8-bit case too, although allocate() has no 8-bit buffers, so the
        // reader has to store those frames in a wider format.
        EXPECT_TRUE(s.isLoaded());
    }
}

TEST_F(WaveReader, FormatChecks)
{
    // Cutting at 30 bytes leaves the sub-format word at bytes 24 and 25 intact and removes most of
    // the GUID behind it, so the word alone must not be enough.
    ByteVec shortExtensible = extensibleFmt(1, 1, 16);
    shortExtensible.resize(30); // cbSize says 22, but the sub-format is cut off
    // Encodings the reader does not handle are unsupported, while a rate below 1000 or a chunk
    // under 16 bytes counts as corrupt. The pairs 999 and 1000, and 14 and 16 bytes, sit on either
    // side of those limits.
    struct Case {
        const char* what;
        ByteVec fmt;
        int result;
    } cases[] = {
        {"32-bit integer", fmtChunk(1, 1, 44100, 32), kSampleUnsupported},
        {"float 16", fmtChunk(3, 1, 44100, 16), kSampleUnsupported},
        {"extensible without its extension", fmtChunk(0xFFFE, 1, 44100, 16), kSampleUnsupported},
        {"extensible PCM 24", extensibleFmt(1, 2, 24), kSampleOk},
        {"extensible PCM 16", extensibleFmt(1, 1, 16), kSampleOk},
        {"extensible float 32", extensibleFmt(3, 1, 32), kSampleOk},
        {"extensible PCM 32", extensibleFmt(1, 1, 32), kSampleUnsupported},
        {"extensible float 24", extensibleFmt(3, 1, 24), kSampleUnsupported},
        {"extensible ADPCM", extensibleFmt(2, 1, 16), kSampleUnsupported},
        {"extensible foreign GUID", extensibleFmt(1, 1, 16, false), kSampleUnsupported},
        {"extensible cut short", shortExtensible, kSampleUnsupported},
        {"three channels", fmtChunk(1, 3, 44100, 16), kSampleUnsupported},
        {"12 bits", fmtChunk(1, 1, 44100, 12), kSampleUnsupported},
        {"rate 999", fmtChunk(1, 1, 999, 16), kSampleCorrupt},
        {"rate 1000", fmtChunk(1, 1, 1000, 16), kSampleOk},
        {"float 32", fmtChunk(3, 2, 48000, 32), kSampleOk},
        {"fmt of 14 bytes", fmtChunk(1, 1, 44100, 16, 14), kSampleCorrupt},
        {"fmt of 18 bytes", fmtChunk(1, 1, 44100, 16, 18), kSampleOk},
    };
    // The data chunk is the same valid 64 bytes throughout, so a failure can be put down to the
    // fmt chunk.
    for (const Case& c : cases)
        EXPECT_EQ(read(riffFile({{"fmt ", c.fmt}, {"data", ByteVec(64, 1)}})), c.result) << c.what;
}

TEST_F(WaveReader, DamagedStructure)
{
    // A file that does not start as RIFF, even an empty one, is reported as another format. Once
    // the RIFF start is recognized, a missing or empty part makes it corrupt.
    struct Case {
        const char* what;
        ByteVec file;
        int result;
    } cases[] = {
        {"no RIFF", ByteVec(100, 'x'), kSampleNotThisFormat},
        {"AIFF data", formFile("AIFF", {{"COMM", commChunk(1, 1, 16, 44100)}}), kSampleNotThisFormat},
        {"no fmt", riffFile({{"data", ByteVec(8, 0)}}), kSampleCorrupt},
        {"no data", riffFile({{"fmt ", fmtChunk(1, 1, 44100, 16)}}), kSampleCorrupt},
        {"empty data", riffFile({{"fmt ", fmtChunk(1, 1, 44100, 16)}, {"data", {}}}), kSampleCorrupt},
        {"fmt size past the file", riffFile({{"fmt ", fmtChunk(1, 1, 44100, 16), 4000}}), kSampleCorrupt},
        {"empty file", ByteVec(), kSampleNotThisFormat},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.file), c.result) << c.what;
    // A file that is not there has its own result, distinct from an empty one.
    EXPECT_EQ(readWaveFile(sample, tmp.path("missing.wav"), true, 0), kSampleCannotOpen);
}

TEST_F(WaveReader, DataBeforeFmtAndStartOffset)
{
    // The data comes before the chunk that gives its frame size, so the reader has to remember its
    // place and count frames later: 6 bytes at 2 per frame make 3.
    ByteVec file = riffFile({{"data", le16Words({7, -7, 9})}, {"fmt ", fmtChunk(1, 1, 22050, 16)}});
    ASSERT_EQ(read(file), kSampleOk);
    EXPECT_EQ(sample.frames, 3);
    EXPECT_EQ(sample.channels16[0].frames()[1], -7);

    // An image 4096 bytes into a larger file; a RIFF before it is not looked at.
    ByteVec outer = simpleWav(1, 16, 8000, le16Words({1}));
    // The first file is 46 bytes long; zeros fill the gap so that the second image begins exactly
    // at 4096.
    outer.resize(4096, 0);
    outer.insert(outer.end(), file.begin(), file.end());
    SampleData s;
    tmp.write("outer.bin", outer);
    ASSERT_EQ(readWaveFile(s, tmp.path("outer.bin"), true, 4096), kSampleOk);
    // The file in front has a rate of 8000, so 22050 shows that the second image was read.
    EXPECT_EQ(s.rate, 22050);
    // The offset counts from the start of the outer file: 12 bytes of RIFF header and 8 of chunk
    // header follow the image's start.
    EXPECT_EQ(s.dataOffset, 4096u + 20);
    EXPECT_EQ(s.channels16[0].frames()[2], 9);
}

TEST_F(WaveReader, UnfinishedRiffSizeRunsToTheEndOfTheFile)
{
    // A recorder that never came back to fill in the RIFF size.
    ByteVec file = simpleWav(1, 16, 44100, le16Words({1, 2, 3}));
    // Bytes 4 to 7 hold the RIFF size. Taken literally, zero would end the file before its first
    // chunk; the data chunk's own size is still right and gives the 3 frames.
    file[4] = file[5] = file[6] = file[7] = 0;
    ASSERT_EQ(read(file), kSampleOk);
    EXPECT_EQ(sample.frames, 3);
}

TEST_F(WaveReader, DataSizeBeyondTheFileCountsOnlyWhatIsThere)
{
    // A data chunk claiming 3 GB over 8 bytes: 4 frames, not a negative count
    // or a huge allocation.
    ByteVec file
        = riffFile({{"fmt ", fmtChunk(1, 1, 44100, 16)}, {"data", le16Words({1, 2, 3, 4}), 3000000000ll}});
    // Read first without loading, so the cap on the frame count must come from the header pass and
    // not from a short read. The claimed size alone would mean 1.5 billion frames.
    ASSERT_EQ(read(file, false), kSampleOk);
    EXPECT_EQ(sample.frames, 4);
    ASSERT_EQ(read(file, true), kSampleOk);
    EXPECT_EQ(sample.frames, 4);
    EXPECT_EQ(sample.channels16[0].frames()[3], 4);
}

TEST_F(WaveReader, OddChunksAreFollowedWithAndWithoutPadBytes)
{
    // A standard file: an odd LIST chunk (with its pad byte) before data.
    const ByteVec list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'z', 'v', 0};
    // The LIST data is 15 bytes, so the data chunk starts one byte after the stated end. A reader
    // that skipped the pad byte would look for the tag in the wrong place.
    const ByteVec padded
        = riffFile({{"fmt ", fmtChunk(1, 1, 44100, 16)}, {"LIST", list}, {"data", le16Words({5, 6})}}, true);
    ASSERT_EQ(read(padded), kSampleOk);
    EXPECT_EQ(sample.frames, 2);
    EXPECT_EQ(sample.channels16[0].frames()[1], 6);

    // 24-bit mono with an odd frame count, loops after it: padded and as
    // older files without the pad byte have it.
    ByteVec data(3 * 101, 0);
    // The 303 bytes of data put the smpl tag at an odd position without the pad byte and one later
    // with it. The reader has to find it in both.
    for (bool pad : {true, false}) {
        for (int loops : {1, 3}) {
            std::vector<SmplLoop> l;
            // The loops are 10 to 19, 30 to 39 and 50 to 59, all inside the 101 frames, so none is
            // cut or dropped.
            for (int k = 0; k < loops; ++k)
                l.push_back({10u + 20u * k, 19u + 20u * k, 0});
            SampleData s;
            tmp.write("odd.wav",
                riffFile(
                    {{"fmt ", fmtChunk(1, 1, 44100, 24)}, {"data", data}, {"smpl", smplChunk(60, l)}}, pad));
            ASSERT_EQ(readWaveFile(s, tmp.path("odd.wav"), true, 0), kSampleOk);
            EXPECT_EQ(s.frames, 101);
            EXPECT_EQ(s.rootKey, 60) << pad << loops;
            EXPECT_EQ(s.loops[loops - 1].mode, 3) << pad << loops;
            // Checking the last loop also proves the step between records: with three loops it
            // must start at 50.
            EXPECT_EQ(s.loops[loops - 1].start, 10 + 20 * (loops - 1)) << pad << loops;
        }
    }
}

TEST_F(WaveReader, SmplLoops)
{
    const ByteVec head[] = {fmtChunk(1, 1, 44100, 16)};
    const ByteVec data(2 * 1000, 0);
    // The sound is 1000 silent frames, the limit against which the loops below are cut.
    auto withLoops = [&](const ByteVec& smpl) {
        return riffFile({{"fmt ", head[0]}, {"data", data}, {"smpl", smpl}});
    };

    // Kept and dropped loops; a dropped loop's slot goes to the next one.
    ASSERT_EQ(read(withLoops(smplChunk(0x1234003C,
                  {{100, 102, 0}, {100, 103, 2}, {500, 400, 0}, {990, 2000, 1}, {1200, 1300, 0}}))),
        kSampleOk);
    // The upper bits of the note field are dropped, leaving 0x3C, which is 60.
    EXPECT_EQ(sample.rootKey, 0x003C);
    // The record from 100 to 102 has 3 frames and is dropped as too short; the next, with 4, takes
    // slot 0. The play count of 2 confirms which of them it is. The reversed record from 500 to
    // 400 is dropped as well.
    EXPECT_EQ(sample.loops[0].start, 100);
    EXPECT_EQ(sample.loops[0].length, 4);
    EXPECT_EQ(sample.loops[0].playCount, 2);
    EXPECT_EQ(sample.loops[1].start, 990); // running past the end: cut at the end
    EXPECT_EQ(sample.loops[1].length, 10);
    EXPECT_EQ(sample.loops[2].start, 0); // starting beyond the end
    EXPECT_EQ(sample.loops[2].length, 0);
    // A loop starting beyond the end keeps its slot with mode 3 and no length, unlike the dropped
    // ones. Slot 3 stays at mode 0, as three of the five records were stored.
    EXPECT_EQ(sample.loops[2].mode, 3);
    EXPECT_EQ(sample.loops[3].mode, 0);

    // Only 8 of 10 records are read.
    std::vector<SmplLoop> ten;
    // Every loop is 6 frames long, enough to be kept, so the limit of 8 is what leaves the last
    // two out.
    for (int k = 0; k < 10; ++k)
        ten.push_back({10u * k, 10u * k + 5, 0});
    SampleData s;
    tmp.write("ten.wav", withLoops(smplChunk(60, ten)));
    ASSERT_EQ(readWaveFile(s, tmp.path("ten.wav"), false, 0), kSampleOk);
    EXPECT_EQ(s.loops[7].start, 70);
    EXPECT_EQ(s.loops[8].mode, 0);

    // A count larger than the records present reads only those present.
    SampleData c;
    tmp.write("count.wav", withLoops(smplChunk(60, {{10, 20, 0}}, 8)));
    ASSERT_EQ(readWaveFile(c, tmp.path("count.wav"), false, 0), kSampleOk);
    EXPECT_EQ(c.loops[0].mode, 3);
    EXPECT_EQ(c.loops[1].mode, 0);

    // A smpl chunk of 40 bytes sets nothing.
    SampleData shortSmpl;
    // Set beforehand to a value that differs from the chunk's note of 60, so an overwritten key
    // would show.
    shortSmpl.rootKey = 77;
    ByteVec forty = smplChunk(60, {});
    // The fixed part is 36 bytes, so this adds 4 zero bytes and no complete loop record.
    forty.resize(40);
    tmp.write("short.wav", withLoops(forty));
    ASSERT_EQ(readWaveFile(shortSmpl, tmp.path("short.wav"), false, 0), kSampleOk);
    EXPECT_EQ(shortSmpl.rootKey, 77);
}

TEST_F(WaveReader, LoopsFollowTheResampling)
{
    ByteVec file = riffFile({{"fmt ", fmtChunk(1, 1, 96000, 16)}, {"data", ByteVec(2 * 4000, 0)},
        {"smpl", smplChunk(60, {{1000, 1499, 0}})}});
    // The target has to be set before reading, as the reader works out the ratio from it: 96000 /
    // 48000 = 2.
    sample.targetRate = 48000;
    ASSERT_EQ(read(file, false), kSampleOk);
    // Without loading there is no resampling, so the loop stays in the file's own frames: 1000 to
    // 1499 is 500 long.
    EXPECT_EQ(sample.loops[0].start, 1000);
    EXPECT_EQ(sample.loops[0].length, 500);
    // The same sample is read again, so the loop has to come afresh from the file and be halved
    // once, along with the 4000 frames.
    ASSERT_EQ(read(file, true), kSampleOk);
    EXPECT_EQ(sample.rateRatio, 2.0);
    EXPECT_EQ(sample.frames, 2000);
    EXPECT_EQ(sample.loops[0].start, 500);
    EXPECT_EQ(sample.loops[0].length, 250);
}

} // namespace
