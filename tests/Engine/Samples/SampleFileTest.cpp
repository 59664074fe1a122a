// Reader choice by location and extension, the WAV writer, and samples on
// AKAI media (an image written by the AKAI tests' own writer).
#include "SampleTestSupport.h"

#include "dsp/akai/Akai.h"
#include "dsp/akai/AkaiImageWriter.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

using namespace zorvik;
using namespace zorvik::test;

namespace {

// The tests follow samples through three routes: loadSampleFile picking a reader for a path,
// writeWaveFile turning a record into a WAV, and loading from an AKAI disk image. Loader tests
// store bytes under telling names and check the result code, fileType and path; writer tests fill
// a record after allocate, check bytes at fixed offsets and partly load the file again. The AKAI
// fixture builds an image and registers it with a library that must exist before a path on it is
// loaded. Reader hooks and that library outlive a record, so they are reset or destroyed after
// use.
ByteVec aiffBytes()
{
    // Four mono frames of 16 bits, matching the 8 data bytes.
    return formFile("AIFF", {{"COMM", commChunk(1, 4, 16, 32000)}, {"SSND", ssndChunk(ByteVec(8, 1))}});
}

TEST(LoadSampleFile, ReaderByExtensionAndFallbacks)
{
    TempFolder tmp;
    SndHeader snd;
    snd.end = 3;
    // The extension only suggests where to start: AIFF data loads as AIFF under .wav or with no
    // extension. Data that no reader knows gives kSampleNotThisFormat, while a WAV that is
    // recognised but has three channels gives kSampleUnsupported.
    struct Case {
        const char* name;
        ByteVec bytes;
        int result, fileType;
    } cases[] = {
        {"a.wav", simpleWav(1, 16, 44100, ByteVec(8, 0)), kSampleOk, kSampleFileWav},
        {"b.wav", aiffBytes(), kSampleOk, kSampleFileAiff}, // AIFF data named .wav
        {"c.AIF", aiffBytes(), kSampleOk, kSampleFileAiff},
        {"d.aiff", aiffBytes(), kSampleOk, kSampleFileAiff},
        {"e.wave", simpleWav(1, 16, 44100, ByteVec(8, 0)), kSampleOk, kSampleFileWav},
        {"f", aiffBytes(), kSampleOk, kSampleFileAiff},
        {"g", ByteVec(100, 7), kSampleNotThisFormat, kSampleFileNone},
        {"h.snd", sndFile(snd, ByteVec(6, 0)), kSampleOk, kSampleFileSnd},
        {"i.qlx", simpleWav(1, 16, 44100, ByteVec(8, 0)), kSampleOk,
            kSampleFileWav}, // no loop-file reader here
        {"j.wav", simpleWav(3, 16, 44100, ByteVec(8, 0)), kSampleUnsupported, kSampleFileNone},
    };
    for (const Case& c : cases) {
        tmp.write(c.name, c.bytes);
        SampleData s;
        // A leftover value. These files name no root key, so 0 after a good load shows that the
        // old one was cleared.
        s.rootKey = 99;
        EXPECT_EQ(loadSampleFile(s, tmp.path(c.name), true, 0), c.result) << c.name;
        EXPECT_EQ(s.fileType, c.fileType) << c.name;
        if (c.result == kSampleOk) {
            EXPECT_EQ(s.path, tmp.path(c.name));
            EXPECT_EQ(s.rootKey, 0);
        } else {
            EXPECT_TRUE(s.path.isEmpty());
        }
    }
    SampleData none;
    EXPECT_EQ(loadSampleFile(none, LocationPath(), true, 0), kSampleCannotOpen);
    EXPECT_EQ(loadSampleFile(none, tmp.path("missing.wav"), true, 0), kSampleCannotOpen);
}

TEST(LoadSampleFile, RememberedFileTypeWins)
{
    TempFolder tmp;
    tmp.write("b.wav", aiffBytes());
    SampleData s;
    ASSERT_EQ(loadSampleFile(s, tmp.path("b.wav"), false, 0), kSampleOk);
    ASSERT_EQ(s.fileType, kSampleFileAiff);
    // The record now goes straight to the AIFF reader; a WAVE file under the
    // same name is then found by the fallback only.
    tmp.write("b.wav", simpleWav(2, 16, 44100, ByteVec(8, 0)));
    // The same record has to be used again, as the remembered type is kept in it. Two channels
    // afterwards prove that the new file was read.
    ASSERT_EQ(loadSampleFile(s, tmp.path("b.wav"), true, 0), kSampleOk);
    EXPECT_EQ(s.fileType, kSampleFileWav);
    EXPECT_EQ(s.channels, 2);
}

TEST(LoadSampleFile, ContainerSeamsAndSliceCurve)
{
    // Static, so the lambdas can count without capturing anything.
    static int discarded = 0;
    static int sf2Calls = 0;
    SampleReaderHooks hooks;
    hooks.discardSliceCurve = [] { ++discarded; };
    hooks.readSf2Sample = [](SampleData&, const LocationPath&, bool) { return ++sf2Calls, 7; };
    setSampleReaderHooks(hooks);
    LocationPath file;
    // 11 is the length of the text. The bank need not exist, because the hook stands in for the
    // reader.
    file.fromText("/x/bank.sf2", 11, LocationPath::kSlash);
    LocationPath member;
    ASSERT_EQ(member.makeSf2ItemPath(file, "Piano C4", nullptr, nullptr), 1);
    SampleData s;
    EXPECT_EQ(loadSampleFile(s, member, true, 0), 7); // a reader's own code is passed on
    EXPECT_EQ(sf2Calls, 1);
    EXPECT_EQ(discarded, 1);
    // The hooks stay set beyond this test. Once they are empty, the same path has no reader and
    // cannot be opened.
    setSampleReaderHooks({});
    EXPECT_EQ(loadSampleFile(s, member, true, 0), kSampleCannotOpen);
}

// ---------------------------------------------------------------------------

class WaveWriter : public ::testing::Test {
protected:
    TempFolder tmp;
};

// The last byte is made unsigned before the shift, since 0x80 or more moved up by 24 bits would
// reach the sign bit of an int. The caller keeps at + 3 inside the vector.
std::uint32_t le32At(const ByteVec& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

TEST_F(WaveWriter, SixteenToTwentyFourStereo)
{
    SampleData s;
    s.allocate(2, 16, 44100.0f, 3);
    const std::int16_t l[3] = {1, -2, 0x1234}, r[3] = {-1, 2, -0x1234};
    std::memcpy(s.channels16[0].frames(), l, 6);
    std::memcpy(s.channels16[1].frames(), r, 6);
    ASSERT_EQ(writeWaveFile(s, tmp.path("o.wav"), 24, nullptr, true), kSampleOk);
    const ByteVec b = tmp.read("o.wav");
    // The frames start at byte 48, right after the data size at 44. Three stereo frames of 3 bytes
    // a channel add 18, and the RIFF size leaves out its own first 8 bytes: 66 - 8 = 58.
    ASSERT_EQ(b.size(), 48u + 18);
    EXPECT_EQ(le32At(b, 4), 58u);
    EXPECT_EQ(le32At(b, 24), 44100u); // the record's rate, whatever its target
    EXPECT_EQ(le32At(b, 44), 18u);
    // Widening puts a zero byte below the old word: 1 becomes 00 01 00 and -1 becomes 00 FF FF.
    EXPECT_EQ(std::memcmp(b.data() + 48, "\x00\x01\x00\x00\xFF\xFF", 6), 0);
    // Byte 60 is the third frame, 48 + 2 x 6. The right word -0x1234 is 0xEDCC, stored as 00 CC
    // ED.
    EXPECT_EQ(std::memcmp(b.data() + 60, "\x00\x34\x12\x00\xCC\xED", 6), 0);
    EXPECT_EQ(s.path, tmp.path("o.wav"));
    EXPECT_FALSE(std::filesystem::exists(tmp.native("o.wav.writing")));
}

TEST_F(WaveWriter, SmplChunkOfActiveLoops)
{
    SampleData s;
    s.allocate(1, 16, 48000.0f, 1000);
    // The entries not set below have mode 0 and count as unused.
    SampleLoop loops[9] = {};
    loops[0] = {100, 50, 0, 0, 3};
    loops[1] = {10, 20, 0, 0, 1}; // modes below 3 are not written
    ASSERT_EQ(writeWaveFile(s, tmp.path("one.wav"), 0, loops, false), kSampleOk);
    ByteVec b = tmp.read("one.wav");
    // The chunk follows 1000 frames of 2 bytes. Its body has 36 fixed bytes and 24 for each loop:
    // 60 for one loop, 108 for three.
    const std::size_t smpl = 48 + 2000;
    ASSERT_EQ(b.size(), smpl + 8 + 60);
    EXPECT_EQ(std::memcmp(b.data() + smpl, "smpl", 4), 0);
    EXPECT_EQ(le32At(b, smpl + 4), 60u);
    // The sample period in nanoseconds, cut to a whole number: 20833 at 48 kHz.
    EXPECT_EQ(le32At(b, smpl + 8 + 8), 1000000000u / 48000);
    EXPECT_EQ(le32At(b, smpl + 8 + 28), 1u);
    EXPECT_EQ(le32At(b, smpl + 8 + 36 + 8), 100u);
    // The chunk stores the last frame inside the loop: 100 + 50 - 1.
    EXPECT_EQ(le32At(b, smpl + 8 + 36 + 12), 149u);
    EXPECT_EQ(le32At(b, 4), b.size() - 8);
    EXPECT_TRUE(s.path.isEmpty());

    loops[1].mode = 3;
    loops[5] = {300, 10, 0, 0, 4};
    ASSERT_EQ(writeWaveFile(s, tmp.path("three.wav"), 0, loops, false), kSampleOk);
    b = tmp.read("three.wav");
    EXPECT_EQ(le32At(b, smpl + 4), 108u);
    // Unused entries are skipped, so loops[5] becomes the third record, 2 x 24 bytes after the
    // first.
    EXPECT_EQ(le32At(b, smpl + 8 + 36 + 48 + 8), 300u);

    // Our reader takes them back.
    SampleData back;
    ASSERT_EQ(loadSampleFile(back, tmp.path("three.wav"), true, 0), kSampleOk);
    // The gap is not restored: what was written from entry 5 comes back in entry 2. Its length is
    // again 10, from the inclusive end 309.
    EXPECT_EQ(back.loops[2].start, 300);
    EXPECT_EQ(back.loops[2].length, 10);
}

TEST_F(WaveWriter, WordConversions)
{
    SampleData f;
    f.allocate(1, 32, 44100.0f, 4);
    const float values[4] = {1.5f, -1.0f, 0.99999f, 0.0f};
    std::memcpy(f.channelsFloat[0].frames(), values, sizeof values);
    ASSERT_EQ(writeWaveFile(f, tmp.path("f16.wav"), 16, nullptr, false), kSampleOk);
    ByteVec b = tmp.read("f16.wav");
    std::int16_t w[4];
    std::memcpy(w, b.data() + 48, 8);
    // Floats are scaled by 32767 and cut towards zero. 1.5 is held at the maximum, -1 gives
    // -32767, and 0.99999 gives 32766.67, stored as 32766.
    EXPECT_EQ(w[0], 32767);
    EXPECT_EQ(w[1], -32767);
    EXPECT_EQ(w[2], 32766);

    // 8-bit output is unsigned.
    SampleData e;
    e.allocate(1, 16, 8000.0f, 3);
    const std::int16_t words[3] = {0, -32768, 32512};
    std::memcpy(e.channels16[0].frames(), words, 6);
    // The record holds 16-bit words but asks for 8 bits, and the 0 passed below makes the writer
    // use this value.
    e.bits = 8;
    ASSERT_EQ(writeWaveFile(e, tmp.path("e8.wav"), 0, nullptr, false), kSampleOk);
    b = tmp.read("e8.wav");
    ASSERT_EQ(b.size(), 48u + 3 + 1); // odd data: one pad byte
    EXPECT_EQ(le32At(b, 4), b.size() - 8); // counted in the RIFF size
    EXPECT_EQ(b[34], 8);
    // Each byte is the top byte of the word plus 0x80: 0 gives 0x80, -32768 gives 0 and 32512,
    // which is 127 x 256, gives 0xFF.
    EXPECT_EQ(b[48], 0x80);
    EXPECT_EQ(b[49], 0x00);
    EXPECT_EQ(b[50], 0xFF);
    SampleData back;
    ASSERT_EQ(loadSampleFile(back, tmp.path("e8.wav"), true, 0), kSampleOk);
    EXPECT_EQ(back.channels16[0].frames()[2], 32512);

    // 24 to 16 keeps the top bytes; 24 to 32 is exact.
    SampleData t;
    t.allocate(1, 24, 44100.0f, 1);
    // Lowest byte first, so the word is 0x923456. Its top bit is set, which makes it negative and
    // tests the sign extension to 0xFF923456 below.
    std::memcpy(t.channels24[0].frames(), "\x56\x34\x92", 3);
    ASSERT_EQ(writeWaveFile(t, tmp.path("t16.wav"), 16, nullptr, false), kSampleOk);
    EXPECT_EQ(std::memcmp(tmp.read("t16.wav").data() + 48, "\x34\x92", 2), 0);
    ASSERT_EQ(writeWaveFile(t, tmp.path("t32.wav"), 32, nullptr, false), kSampleOk);
    float v;
    std::memcpy(&v, tmp.read("t32.wav").data() + 48, 4);
    EXPECT_EQ(v, static_cast<float>(static_cast<std::int32_t>(0xFF923456)) / 8388608.0f);
}

TEST_F(WaveWriter, Refusals)
{
    SampleData empty;
    // A record without frames, a width of 12 bits and a missing folder all give the same code.
    EXPECT_EQ(writeWaveFile(empty, tmp.path("x.wav"), 16, nullptr, false), kSampleCannotOpen);
    SampleData s;
    s.allocate(1, 16, 44100.0f, 10);
    EXPECT_EQ(writeWaveFile(s, tmp.path("x.wav"), 12, nullptr, false), kSampleCannotOpen);
    EXPECT_EQ(writeWaveFile(s, tmp.path("no/such/folder/x.wav"), 16, nullptr, false), kSampleCannotOpen);
    EXPECT_FALSE(std::filesystem::exists(tmp.native("x.wav")));
}

TEST_F(WaveWriter, FailedWriteLeavesNoFileAndKeepsTheOldOne)
{
    tmp.write("keep.wav", std::string("old contents"));
    // In a child process whose file size limit stops the data half way.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default the signal would end the child at the limit. Ignored, it lets the write fail
        // with an error that the writer can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // The data needs 100000 x 4 = 400000 bytes, so writing stops early. The limit holds for
        // the rest of a process, which is why a child takes it.
        rlimit limit{20000, 20000};
        setrlimit(RLIMIT_FSIZE, &limit);
        SampleData s;
        s.allocate(2, 16, 44100.0f, 100000);
        // Leaves at once, without destructors or exit handlers that belong to the parent's test
        // run, and carries the result out as the exit status.
        _exit(writeWaveFile(s, tmp.path("keep.wav"), 16, nullptr, false));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kSampleCannotOpen);
    const ByteVec kept = tmp.read("keep.wav");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old contents");
    EXPECT_FALSE(std::filesystem::exists(tmp.native("keep.wav.writing")));
}

// ---------------------------------------------------------------------------

class AkaiSamples : public ::testing::Test {
protected:
    // The order matters: the image has to be saved before it can be added, and the library created
    // before it takes one. Adding it fills in device, which sample needs.
    void SetUp() override
    {
        akaitest::AkaiMediumBuilder b;
        const int p = b.addPartition(120);
        const int v = b.addVolume(p, "VOL");
        akaitest::SampleSpec mono;
        mono.name = "BASS";
        mono.key = 36;
        // An octave up, expected back as a doubled rate of 88200 and not as a tune.
        mono.semitoneTune = 12;
        for (int i = 0; i < 30000; ++i)
            mono.frames.push_back(static_cast<std::int16_t>(i));
        // The second number is the length in frames and the third the hold in milliseconds, where
        // 9999 means endless and 0 no loop. Lengths of 15 and 16 lie on either side of the
        // shortest loop that is kept.
        mono.loops = {{20000, 10000, 500}, {5000, 15, 9999}, {6000, 16, 9999}, {8000, 100, 0}};
        b.addSample(p, v, mono);
        akaitest::SampleSpec left, right;
        left.name = "PAD-L";
        right.name = "PAD-R";
        // Different lengths, with the right channel negated, so that the pair test can tell both
        // the count and the channels apart.
        for (int i = 0; i < 200; ++i)
            left.frames.push_back(static_cast<std::int16_t>(i));
        for (int i = 0; i < 300; ++i)
            right.frames.push_back(static_cast<std::int16_t>(-i));
        b.addSample(p, v, left);
        b.addSample(p, v, right);
        // A damaged header: its end frame says two billion frames, 100 are stored.
        akaitest::SampleSpec huge;
        huge.name = "HUGE";
        huge.frames.assign(100, 5);
        std::vector<std::uint8_t> bytes = akaitest::sampleFileBytes(huge);
        // Patched into the finished bytes, and added as a raw file, so that the stated length and
        // the stored data disagree.
        akaitest::put32(&bytes[34], 0x7FFFFFF0u);
        b.addOtherFile(p, v, "HUGE", 's', bytes);
        b.build().save(tmp.native("akai.img"));
        akaiLibraryCreate();
        ASSERT_EQ(akaiAddDiskImage(tmp.native("akai.img").c_str(), &device), kAkaiOk);
    }
    // tmp is a member and lasts until after TearDown, so the image file is still there while the
    // library is being destroyed.
    void TearDown() override { akaiLibraryDestroy(); }

    // A second name makes the path a stereo pair. EXPECT is used because ASSERT works only in
    // functions that return void.
    LocationPath sample(const char* name, const char* member = nullptr)
    {
        LocationPath p;
        EXPECT_EQ(p.makeAkaiPath(device, 0, 0, name, member, nullptr), 1);
        return p;
    }

    TempFolder tmp;
    std::int32_t device = -1;
};

TEST_F(AkaiSamples, MonoSampleWithTuneAndLoops)
{
    SampleData s;
    s.targetRate = 0;
    ASSERT_EQ(loadSampleFile(s, sample("BASS"), true, 0), kSampleOk);
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.frames, 30000);
    EXPECT_EQ(s.rate, 88200); // the tune folded into the rate
    EXPECT_EQ(s.rootKey, 36);
    EXPECT_EQ(s.channels16[0].frames()[29999], 29999);
    // A finite hold counts passes at the sample's own rate, even without a target rate.
    EXPECT_EQ(s.loops[0].mode, 3);
    // 500 ms at 88200 Hz are 44100 frames, 4.41 passes, cut to 4.
    EXPECT_EQ(s.loops[0].playCount, 4); // 500 ms x 88200 / 10000 frames
    EXPECT_EQ(s.loops[1].mode, 0); // 15 frames: dropped
    EXPECT_EQ(s.loops[2].mode, 3); // 16 frames: kept, endless
    EXPECT_EQ(s.loops[2].playCount, 0);
    EXPECT_EQ(s.loops[3].mode, 0); // hold 0
}

TEST_F(AkaiSamples, StereoPairTakesTheShorterCount)
{
    SampleData s;
    ASSERT_EQ(loadSampleFile(s, sample("PAD-L", "PAD-R"), true, 0), kSampleOk);
    ASSERT_EQ(s.channels, 2);
    EXPECT_EQ(s.frames, 200);
    EXPECT_EQ(s.channels16[0].frames()[199], 199);
    // Frame 199 is the last one both halves have, and each half keeps its own numbering up to it.
    EXPECT_EQ(s.channels16[1].frames()[199], -199);
    EXPECT_TRUE(s.isLoaded());
}

TEST_F(AkaiSamples, FrameCountNeverExceedsTheStoredSample)
{
    // Refused by the medium layer, or loaded with no more frames than stored;
    // never a buffer of two billion frames.
    SampleData s;
    const int r = loadSampleFile(s, sample("HUGE"), true, 0);
    EXPECT_TRUE(r == kSampleOk || r == kSampleCannotOpen) << r;
    EXPECT_LE(s.frames, 200);
}

TEST_F(AkaiSamples, MissingSample)
{
    SampleData s;
    // The path itself can be made for a name that is not on the disk; the failure comes only with
    // the load.
    EXPECT_EQ(loadSampleFile(s, sample("NONE"), true, 0), kSampleCannotOpen);
}

} // namespace
