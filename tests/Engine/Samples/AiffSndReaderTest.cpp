// The AIFF and MPC readers over files written by our fixture writers.
#include "SampleTestSupport.h"

#include <cmath>

using namespace zorvik;
using namespace zorvik::test;

namespace {

// Each read() writes the given bytes over the same t.aif and loads them into the same sample. Only
// the two loops are cleared in between; fields such as frames, rate and rootKey stay from the read
// before unless the reader sets them, so a test that checks them must know which read came last.
class AiffReader : public ::testing::Test {
protected:
    int read(const ByteVec& file, bool loadData = true)
    {
        tmp.write("t.aif", file);
        // Cleared so that a loop stored by an earlier read cannot pass for a result of this one.
        sample.loops[0] = SampleLoop{};
        sample.loops[1] = SampleLoop{};
        return readAiffFile(sample, tmp.path("t.aif"), loadData, 0);
    }
    // Builds a mono 16-bit file of silence, 2 bytes a frame, so the default 10000 frames take
    // 20000 bytes. INST comes before MARK, so the reader meets the marker ids before the positions
    // they stand for.
    static ByteVec withInst(const ByteVec& inst, const ByteVec& mark, std::uint32_t frames = 10000)
    {
        return formFile("AIFF",
            {{"COMM", commChunk(1, frames, 16, 44100)}, {"SSND", ssndChunk(ByteVec(2 * frames, 0))},
                {"INST", inst}, {"MARK", mark}});
    }
    TempFolder tmp;
    SampleData sample;
};

TEST_F(AiffReader, HeaderChecks)
{
    const ByteVec ssnd = ssndChunk(ByteVec(4000, 0));
    ByteVec shortComm = commChunk(1, 100, 16, 44100);
    // AIFF gives COMM 18 bytes, the last 10 of them the extended-precision rate, so a cut to 16
    // leaves the rate incomplete.
    shortComm.resize(16);
    // The 4000 bytes of ssnd are just what "good" needs: 1000 frames x 2 channels x 2 bytes. In
    // the overflow case 0x40000000 frames x 2 x 3 bytes come to 0x180000000, which a 32-bit
    // product would cut to 0x80000000.
    struct Case {
        const char* what;
        ByteVec file;
        int result;
    } cases[] = {
        {"AIFC", formFile("AIFC", {{"COMM", commChunk(1, 100, 16, 44100)}, {"SSND", ssnd}}),
            kSampleNotThisFormat},
        {"WAVE", simpleWav(1, 16, 44100, ByteVec(4, 0)), kSampleNotThisFormat},
        {"no COMM", formFile("AIFF", {{"SSND", ssnd}}), kSampleCorrupt},
        {"COMM of 16 bytes", formFile("AIFF", {{"COMM", shortComm}, {"SSND", ssnd}}), kSampleCorrupt},
        {"no SSND", formFile("AIFF", {{"COMM", commChunk(1, 100, 16, 44100)}}), kSampleCorrupt},
        {"0 frames", formFile("AIFF", {{"COMM", commChunk(1, 0, 16, 44100)}, {"SSND", ssnd}}),
            kSampleCorrupt},
        {"3 channels", formFile("AIFF", {{"COMM", commChunk(3, 100, 16, 44100)}, {"SSND", ssnd}}),
            kSampleUnsupported},
        {"32 bits", formFile("AIFF", {{"COMM", commChunk(1, 100, 32, 44100)}, {"SSND", ssnd}}),
            kSampleUnsupported},
        {"rate 999.9", formFile("AIFF", {{"COMM", commChunk(1, 100, 16, 999.9)}, {"SSND", ssnd}}),
            kSampleCorrupt},
        {"frames overflow 32 bits",
            formFile("AIFF", {{"COMM", commChunk(2, 0x40000000, 24, 44100)}, {"SSND", ssnd}}),
            kSampleCorrupt},
        {"SSND offset past the file",
            formFile("AIFF", {{"COMM", commChunk(1, 100, 16, 44100)}, {"SSND", {0x7F, 0, 0, 0, 0, 0, 0, 0}}}),
            kSampleCorrupt},
        {"good", formFile("AIFF", {{"COMM", commChunk(2, 1000, 16, 44100)}, {"SSND", ssnd}}), kSampleOk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.file), c.result) << c.what;
    // These fields come from "good", which has to stay the last case in the table.
    EXPECT_EQ(sample.frames, 1000);
    EXPECT_EQ(sample.rate, 44100);
    EXPECT_EQ(sample.fileType, kSampleFileAiff);
}

TEST_F(AiffReader, ExtendedRates)
{
    // The extended format has a 64-bit mantissa against the 53 bits of a double, so the round trip
    // must be exact. 11025.5 shows that the fraction survives as well.
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 11025.5}) {
        ByteVec b;
        putExtended(b, rate);
        EXPECT_DOUBLE_EQ(extendedToDouble(b.data()), rate);
    }
    const std::uint8_t zero[10] = {};
    EXPECT_EQ(extendedToDouble(zero), 0.0);
}

TEST_F(AiffReader, SsndOffsetAndFrameCountFromComm)
{
    // 1000 frames in COMM, a larger SSND, 3 bytes of offset: exactly 4000 bytes after the offset.
    ByteVec frames(4400, 0);
    // AIFF words are big-endian, so these two bytes make 0x1234. They are the first after the 3
    // offset bytes, and a reader that ignored the offset would find another value in frame 0.
    frames[0] = 0x12, frames[1] = 0x34;
    ASSERT_EQ(
        read(formFile("AIFF", {{"COMM", commChunk(2, 1000, 16, 44100)}, {"SSND", ssndChunk(frames, 3)}})),
        kSampleOk);
    EXPECT_EQ(sample.frames, 1000);
    EXPECT_EQ(sample.channels16[0].frames()[0], 0x1234);
}

TEST_F(AiffReader, SustainAndReleaseLoops)
{
    const ByteVec mark = markChunk({{1, 1000, "a"}, {2, 5000, "bb"}, {3, 6000, "ccc"}, {4, 9000, "dddd"}});
    // After the root key come play mode, begin marker and end marker, first for the sustain loop
    // and then for the release loop. Sustain runs from marker 1 to 2, 5000 - 1000 = 4000 frames;
    // release from 3 to 4, 9000 - 6000 = 3000.
    ASSERT_EQ(read(withInst(instChunk(-3, 1, 1, 2, 2, 3, 4), mark)), kSampleOk);
    // The signed key -3 is kept as its 16-bit pattern, 0xFFFD.
    EXPECT_EQ(sample.rootKey, 0xFFFD);
    EXPECT_EQ(sample.loops[0].start, 1000);
    EXPECT_EQ(sample.loops[0].length, 4000);
    // The sustain loop is stored as mode 4 and the release loop as mode 3. The play mode from INST
    // goes to alternate: 1 gives 0 and 2 gives 1.
    EXPECT_EQ(sample.loops[0].mode, 4);
    EXPECT_EQ(sample.loops[0].alternate, 0);
    EXPECT_EQ(sample.loops[1].start, 6000);
    EXPECT_EQ(sample.loops[1].length, 3000);
    EXPECT_EQ(sample.loops[1].mode, 3);
    EXPECT_EQ(sample.loops[1].alternate, 1);

    // Without a sustain loop the release loop takes slot 0.
    ASSERT_EQ(read(withInst(instChunk(60, 0, 1, 2, 1, 3, 4), mark)), kSampleOk);
    EXPECT_EQ(sample.loops[0].start, 6000);
    EXPECT_EQ(sample.loops[0].mode, 3);
    EXPECT_EQ(sample.loops[1].mode, 0);
}

TEST_F(AiffReader, LoopsThatAreNotStored)
{
    // All cases use 10000 frames and a sustain loop from marker 1 to marker 2. An end at 20000 is
    // cut to 10000, which leaves 10000 - 9000 = 1000 frames. When the start is also past the
    // frames, mode 4 is still set but start and length stay 0.
    struct Case {
        const char* what;
        std::vector<AiffMarker> markers;
        int mode;
        int start, length;
    } cases[] = {
        {"end at 4", {{1, 0, "a"}, {2, 4, "b"}}, 0, 0, 0},
        {"missing begin", {{2, 500, "b"}}, 0, 0, 0},
        {"end before start", {{1, 800, "a"}, {2, 500, "b"}}, 0, 0, 0},
        {"end equal to start", {{1, 800, "a"}, {2, 800, "b"}}, 0, 0, 0},
        {"end past the frames", {{1, 9000, "a"}, {2, 20000, "b"}}, 4, 9000, 1000},
        {"start past the frames", {{1, 12000, "a"}, {2, 20000, "b"}}, 4, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(read(withInst(instChunk(60, 1, 1, 2, 0, 0, 0), markChunk(c.markers))), kSampleOk) << c.what;
        EXPECT_EQ(sample.loops[0].mode, c.mode) << c.what;
        EXPECT_EQ(sample.loops[0].start, c.start) << c.what;
        EXPECT_EQ(sample.loops[0].length, c.length) << c.what;
    }
}

TEST_F(AiffReader, MarkerNamesOfMixedLengths)
{
    // Standard padding with names of 2 and 3 characters and a third marker:
    // every marker is read at its place.
    const ByteVec mark = markChunk({{1, 100, "ab"}, {2, 200, "abc"}, {3, 3000, "x"}});
    // The loop uses markers 2 and 3, so its start and its length, 3000 - 200 = 2800, come out
    // right only if the padding after each earlier name was judged correctly.
    ASSERT_EQ(read(withInst(instChunk(60, 1, 2, 3, 0, 0, 0), mark)), kSampleOk);
    EXPECT_EQ(sample.loops[0].start, 200);
    EXPECT_EQ(sample.loops[0].length, 2800);

    // Names never padded (as some writers did): read by the older passes.
    const ByteVec unpadded = markChunk({{1, 100, "a"}, {2, 200, "abc"}, {3, 3000, "x"}}, false);
    ASSERT_EQ(read(withInst(instChunk(60, 1, 2, 3, 0, 0, 0), unpadded)), kSampleOk);
    EXPECT_EQ(sample.loops[0].start, 200);
    EXPECT_EQ(sample.loops[0].length, 2800);
}

TEST_F(AiffReader, OnlyEightMarkers)
{
    // Marker i lies at frame 500 x i, so the sustain loop from 1 to 8 starts at 500 and is 4000 -
    // 500 = 3500 frames long. Marker 8 is the last one read.
    std::vector<AiffMarker> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(500 * i), "m"});
    ASSERT_EQ(read(withInst(instChunk(60, 1, 1, 8, 1, 2, 10), markChunk(twelve))), kSampleOk);
    EXPECT_EQ(sample.loops[0].start, 500);
    EXPECT_EQ(sample.loops[0].length, 3500);
    EXPECT_EQ(sample.loops[1].mode, 0); // marker 10 is not read
}

TEST_F(AiffReader, NoInstNoLoops)
{
    const ByteVec file = formFile("AIFF",
        {{"COMM", commChunk(1, 100, 16, 44100)}, {"SSND", ssndChunk(ByteVec(200, 0))},
            {"MARK", markChunk({{1, 10, "a"}, {2, 90, "b"}})}});
    // Set beforehand to show that a file without INST leaves the root key alone; the markers by
    // themselves make no loop.
    sample.rootKey = 0;
    ASSERT_EQ(read(file), kSampleOk);
    EXPECT_EQ(sample.loops[0].mode, 0);
    EXPECT_EQ(sample.rootKey, 0);
}

// ---------------------------------------------------------------------------

class SndReader : public ::testing::Test {
protected:
    // The name is a parameter because the reader also goes by the file's extension. Only loops[0]
    // is cleared here, the slot the loop test checks.
    int read(const SndHeader& h, const ByteVec& data, bool loadData = true, const char* name = "t.snd")
    {
        tmp.write(name, sndFile(h, data));
        sample.loops[0] = SampleLoop{};
        return readSndFile(sample, tmp.path(name), loadData);
    }
    TempFolder tmp;
    SampleData sample;
};

TEST_F(SndReader, HeaderAndTune)
{
    // The factor is 2 to the power tune / 120: 10 units make a semitone, 120 an octave up and -120
    // an octave down.
    struct Case {
        std::int8_t tune;
        double factor;
    } cases[] = {{0, 1.0}, {10, std::pow(2.0, 10 / 120.0)}, {120, 2.0}, {-120, 0.5}};
    for (const Case& c : cases) {
        SndHeader h;
        h.tune = c.tune;
        h.end = 100;
        ASSERT_EQ(read(h, ByteVec(200, 0)), kSampleOk);
        EXPECT_DOUBLE_EQ(sample.pitchFactor, c.factor);
        // Loading the record again does not compound the tune.
        ASSERT_EQ(read(h, ByteVec(200, 0)), kSampleOk);
        EXPECT_DOUBLE_EQ(sample.pitchFactor, c.factor);
    }
    EXPECT_EQ(sample.frames, 100);
    EXPECT_EQ(sample.fileType, kSampleFileSnd);
    EXPECT_EQ(sample.preloadLimit, 0);
}

TEST_F(SndReader, WindowsDoNotCompoundTheTune)
{
    SndHeader h;
    h.tune = 120;
    h.end = 1000;
    std::vector<int> words;
    // Each frame holds its own index, so the first value of a window tells where in the file it
    // was read.
    for (int i = 0; i < 1000; ++i)
        words.push_back(i);
    tmp.write("w.snd", sndFile(h, le16Words(words)));
    sample.windowState = WindowState::Requested;
    sample.windowStart = 0;
    sample.targetRate = 22050;
    ASSERT_EQ(loadSampleFile(sample, tmp.path("w.snd"), true, 0), kSampleOk);
    EXPECT_EQ(sample.windowState, WindowState::Reading);
    // Tune 120 gives 2, and 44100 / 22050 gives another 2.
    EXPECT_DOUBLE_EQ(sample.pitchFactor, 4.0); // the tune, and the rate kept at 44100
    // The second window is loaded into the same record, now in the Reading state. Its 1000 - 600 =
    // 400 frames run to the end of the file, and the factor must be worked out afresh, since
    // multiplying the tune in again would give 8.
    sample.windowStart = 600;
    ASSERT_EQ(loadSampleFile(sample, tmp.path("w.snd"), true, 0), kSampleOk);
    EXPECT_DOUBLE_EQ(sample.pitchFactor, 4.0);
    EXPECT_EQ(sample.frames, 400);
    EXPECT_EQ(sample.channels16[0].frames()[0], 600);
}

TEST_F(SndReader, Failures)
{
    // The headers are filled by position: stereo is the second value, start the third, end the
    // fifth and the rate the last. The 100 data bytes would hold 50 mono frames, more than the end
    // at 10 asks for.
    struct Case {
        const char* what;
        SndHeader h;
        int result;
    } cases[] = {
        {"stereo flag 2", {0, 2, 0, 0, 10, 0, 0, 44100}, kSampleCorrupt},
        {"rate 999", {0, 0, 0, 0, 10, 0, 0, 999}, kSampleCorrupt},
        {"end before start", {0, 0, 50, 0, 10, 0, 0, 44100}, kSampleCorrupt},
        {"negative start", {0, 0, -5, 0, 10, 0, 0, 44100}, kSampleCorrupt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.h, ByteVec(100, 0)), c.result) << c.what;
    // One byte less than the 42-byte header.
    tmp.write("s.snd", ByteVec(41, 0));
    EXPECT_EQ(readSndFile(sample, tmp.path("s.snd"), true), kSampleCorrupt);
    EXPECT_EQ(readSndFile(sample, tmp.path("none.snd"), true), kSampleCannotOpen);
    // The same kind of file under a .wav name is reported as another format, not as corrupt.
    tmp.write("s.wav", sndFile({}, {}));
    EXPECT_EQ(readSndFile(sample, tmp.path("s.wav"), true), kSampleNotThisFormat);
}

TEST_F(SndReader, MixedCaseExtensionAndStereoSkip)
{
    SndHeader h;
    h.stereo = 1;
    h.start = 100;
    h.end = 102;
    ByteVec data(200, 0); // start x 2 bytes skipped, not start x 4
    // The words are interleaved with the low byte first: channel 0 gets 11 and 22, channel 1 gets
    // -11 and -22.
    for (int w : {11, -11, 22, -22})
        data.push_back(static_cast<unsigned char>(w)), data.push_back(static_cast<unsigned char>(w >> 8));
    ASSERT_EQ(read(h, data, true, "Kick.Snd"), kSampleOk);
    EXPECT_EQ(sample.channels, 2);
    EXPECT_EQ(sample.frames, 2);
    EXPECT_EQ(sample.dataOffset, 42u + 200);
    EXPECT_EQ(sample.channels16[0].frames()[1], 22);
    EXPECT_EQ(sample.channels16[1].frames()[1], -22);
}

TEST_F(SndReader, Loops)
{
    // The header gives the loop's end and length, so the start is end - length. "Past the end"
    // starts at 150 - 60 = 90 and is cut to the 10 frames left. "Start clamped" would start at 12
    // - 4 = 8, but moves back to 6 so that 4 of the 10 frames remain. A loop under 4 frames, or a
    // file too short to hold one, gives none, and a loopOn of 2 counts as off.
    struct Case {
        const char* what;
        std::int32_t frames, loopEnd;
        std::uint32_t loopLength;
        std::uint8_t on;
        int mode, start, length;
    } cases[] = {
        {"from the start", 100, 50, 50, 1, 3, 0, 50},
        {"past the end", 100, 150, 60, 1, 3, 90, 10},
        {"start clamped", 10, 12, 4, 1, 3, 6, 4},
        {"too short", 100, 50, 3, 1, 0, 0, 0},
        {"loop off", 100, 50, 50, 2, 0, 0, 0},
        {"three frames", 3, 3, 4, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SndHeader h;
        h.end = c.frames;
        h.loopEnd = c.loopEnd;
        h.loopLength = c.loopLength;
        h.loopOn = c.on;
        ASSERT_EQ(read(h, ByteVec(2 * c.frames, 0)), kSampleOk) << c.what;
        EXPECT_EQ(sample.loops[0].mode, c.mode) << c.what;
        EXPECT_EQ(sample.loops[0].start, c.start) << c.what;
        EXPECT_EQ(sample.loops[0].length, c.length) << c.what;
    }
}

} // namespace
