// The library through its exports, loaded with dlopen as the program loads it:
// every check of the QLX2 reader, progress and abort, the argument checks of
// the 14 exports, slice rendering and the preview.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "loopslice/LoopFixtures.h"
#include "loopslice/QlxLoader.h"

using fixtures::Bytes;
using fixtures::Qlx2Layout;

namespace {

// A failed load is recorded as a test failure here, in whichever test asks first. dlerror() runs
// only when the check fails, because gtest evaluates the streamed text only then.
QlxExports& lib()
{
    QlxExports& e = loadedLibrary();
    EXPECT_NE(e.module, nullptr) << dlerror();
    return e;
}

// Returns the code of QLXCreate for a whole buffer. With `out` the caller receives the handle and
// has to destroy it; without it a loop that opened is closed again at once, so a long table of
// cases leaves no loops open. After a failed create there is nothing to close.
int32_t createCode(const Bytes& b, QLXLoopHandle* out = nullptr)
{
    QLXLoopHandle h = 0xFFFF;
    const int32_t rc = lib().create(&h, b.data(), int32_t(b.size()), nullptr, 0);
    if (out)
        *out = h;
    else if (rc == QLX_OK)
        lib().destroy(&h);
    return rc;
}

// getInfoFromBuffer takes the size before the buffer, the reverse of create. No handle is
// involved, so nothing has to be released.
int32_t infoCode(const Bytes& b)
{
    QLXLoopInfo info{};
    return lib().getInfoFromBuffer(int32_t(b.size()), b.data(), sizeof info, &info);
}

// The base layout of the bad-file cases: mono, 4000 frames, a slice distance of 1000. Those cases
// rely on the numbers, for example loopStart = 4000 as a start exactly at the length, and
// slices[1] as an existing slice, so changing them here changes what the cases test.
Qlx2Layout small()
{
    return fixtures::makeLoop(1, 4000, 1000);
}

// A loop handle that is deleted at the end of the scope.
struct Loop {
    QLXLoopHandle h = 0;
    int32_t rc = 0;
    // The constructor asserts nothing: a test checks rc itself before using h. The handle stays
    // owned here, and a test that destroys it by hand must set h to 0.
    explicit Loop(const Bytes& b) { rc = lib().create(&h, b.data(), int32_t(b.size()), nullptr, 0); }
    ~Loop()
    {
        if (h) {
            // A running preview makes destroy refuse the handle, so it is stopped first. When none
            // runs the call just answers QLX_PREVIEW_NOT_RUNNING, which is ignored. This also
            // covers a test that leaves early through a failed ASSERT.
            lib().stopPreview(h);
            lib().destroy(&h);
        }
    }
};

// A slice voice worked out from its formulas, for a loop with the transient
// shaper, compressor and equalizer off, level 1000 and pitch 0: the 6-tap
// Hamming-windowed sinc interpolation of the source from the segment start,
// times the voice gain 0.8333333 (decay index 1023 never decays).
class PlainVoiceModel {
public:
    // The filter is one table of 1536 entries, 6 taps of 256 phases each. Entry n stands for the
    // distance (n - 768) / 256, so the table spans -3 to just under 3 source frames, and
    // neighbouring taps of one phase lie 256 entries apart.
    PlainVoiceModel(int32_t sampleRate, int32_t outputRate)
        : table_(1536)
    {
        const double pi = 3.14159265358979323846;
        for (int n = 0; n < 1536; ++n) {
            const double x = (n - 768) / 256.0;
            const double w = 0.54 - 0.46 * std::cos(2.0 * pi * n / 1536.0);
            // The centre is set by hand because sin(pi * x) / (pi * x) is 0 / 0 there. The first
            // entry is set to exactly 0, where the formula would leave a tiny rounding remainder.
            table_[size_t(n)] = n == 768 ? 1.0f : n == 0 ? 0.0f : float(w * std::sin(pi * x) / (pi * x));
        }
        // The six taps of a phase must add up to 1, or a constant signal would ripple with the
        // phase. What is missing is spread evenly: a sum of 0.994 adds 0.001 to each tap. The sum
        // is complete before the first tap changes, so the second loop cannot be merged into the
        // first.
        for (int p = 0; p < 256; ++p) {
            float sum = 0.0f;
            for (int k = 0; k < 6; ++k)
                sum += table_[size_t(p + 256 * k)];
            for (int k = 0; k < 6; ++k)
                table_[size_t(p + 256 * k)] += (1.0f - sum) / 6.0f;
        }
        // The step is in 1/16384 of a source frame, cut down to a whole number. 44100 to 48000
        // gives 16384 * 0.91875 = 15052.8, so 15052; equal rates give exactly 16384. Rounding up
        // instead would make the model drift away from the rendered frames.
        step_ = int32_t(16384.0f * (float(sampleRate) / float(outputRate)));
    }

    /// n output frames of channel c of the interleaved source, from frame start.
    std::vector<float> render(
        const std::vector<int16_t>& source, int channels, int c, int32_t start, int32_t n) const
    {
        std::vector<float> out(static_cast<size_t>(n));
        for (int32_t m = 0; m < n; ++m) {
            // The position is multiplied out for each frame in 64 bits. With step 15052, frame 2
            // is at 30104: one whole source frame, remainder 13720, and phase 13720 / 64 = 214 of
            // 256.
            const int64_t pos = int64_t(m) * step_;
            const int64_t i = start + pos / 16384;
            const int phase = int((pos / 64) % 256);
            float v = 0.0f;
            // Later source frames take earlier table blocks. At phase 0 the centre entry 768
            // belongs to k = 2, so the output follows source frame i + 2, not i. The loop reads up
            // to i + 5 without a bounds check, so the caller must leave five frames after the last
            // position.
            for (int k = 0; k < 6; ++k)
                v += source[size_t((i + k) * channels + c)] / 32768.0f
                    * table_[size_t(phase + 256 * (5 - k))];
            out[size_t(m)] = v * kVoiceGain;
        }
        return out;
    }

private:
    std::vector<float> table_;
    static constexpr float kVoiceGain = 0.8333333f;
    int32_t step_ = 16384;
};

// Switches off the three devices that PlainVoiceModel does not model. A test that compares with
// the model has to build its loop here, since makeLoop() alone leaves these switches at their
// defaults.
Qlx2Layout plainLoop(int channels, int32_t frames, int32_t sliceEvery)
{
    Qlx2Layout s = fixtures::makeLoop(channels, frames, sliceEvery);
    s.trshOn = false;
    s.compOn = false;
    s.eqOn = false;
    return s;
}

/// What a rendered slice holds after its trip through 16-bit frames.
float through16Bits(float v)
{
    // The two scales differ: 1.0 becomes 32767 / 32768, slightly below full level. Halves go to
    // the even number in the default rounding mode, so 0.5 gives 16383.5, then 16384, and returns
    // as exactly 0.5.
    return float(std::nearbyint(double(v) * 32767.0)) / 32768.0f;
}

} // namespace

TEST(QlxExports, LibraryLoadsWithoutTouchingTheNewHandler)
{
    QlxExports& e = lib();
    ASSERT_NE(e.module, nullptr);
    EXPECT_EQ(e.handlerAfterLoad, e.handlerBeforeLoad);
    EXPECT_EQ(e.open(), 1);
    // Every name of the export list is visible, and nothing else.
    QLXEntryPoints all;
    // bind() looks up its names through the lambda and succeeds only if they resolve in this
    // module. The name below is the mangled deleting destructor of qlx::CQLXDLL; a null answer
    // shows that this internal C++ symbol stays hidden.
    EXPECT_TRUE(all.bind([&](const char* name) { return dlsym(e.module, name); }));
    EXPECT_EQ(dlsym(e.module, "_ZN3qlx7CQLXDLLD0Ev"), nullptr);
}

// Marks a case whose header read should answer the same as create. -1 works as the mark because no
// case expects it as a real code.
constexpr int32_t kSameAsCreate = -1;

// One rule for both entries: the header read answers as QLXCreate does,
// except where the fault lies in what only opening a loop reads (slices,
// devices, creator strings, audio): the header read then answers 1.
struct BadFileCase {
    const char* name;
    // Changes the valid small() layout in place before it is written out, so a case names just the
    // fields that differ from a good file.
    std::function<void(Qlx2Layout&)> bend;
    int32_t create;
    int32_t info = kSameAsCreate;
};

// gtest finds this function by the type of its argument and uses it in failure messages. Without
// it a parameter would be printed as raw bytes.
void PrintTo(const BadFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class QlxFileChecks : public ::testing::TestWithParam<BadFileCase> { };

// Each case starts from a fresh small() layout, so no change leaks into the next one. The same
// bytes then go through both entries.
TEST_P(QlxFileChecks, CreateAndInfoGiveTheCode)
{
    Qlx2Layout s = small();
    GetParam().bend(s);
    const Bytes b = fixtures::writeQlx2(s);
    EXPECT_EQ(createCode(b), GetParam().create);
    const int32_t info = GetParam().info == kSameAsCreate ? GetParam().create : GetParam().info;
    EXPECT_EQ(infoCode(b), info);
}

// Codes in the table: 1 opens, 106 is a bad file, 107 an unsupported version, 108 a loop of zero
// length and 666 audio that runs out while decoding. Limits are tested from both sides where it
// matters, such as tempo 19999 against 20000 and 450000 against 450001. A fourth value is given
// only where the header read answers differently from create. The lambda at the end turns the case
// name into the test name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Qlx2, QlxFileChecks,
    ::testing::Values(
        BadFileCase{"Valid", [](Qlx2Layout&) {}, 1},
        BadFileCase{"Version2_255_255", [](Qlx2Layout& s) { s.version[0] = 2, s.version[1] = 255, s.version[2] = 255; }, 1},
        BadFileCase{"Version1_5_0", [](Qlx2Layout& s) { s.version[0] = 1, s.version[1] = 5; }, 1},
        BadFileCase{"Version3_0_0", [](Qlx2Layout& s) { s.version[0] = 3; }, 107},
        BadFileCase{"Version0_9_9", [](Qlx2Layout& s) { s.version[0] = 0, s.version[1] = 9, s.version[2] = 9; }, 107},
        BadFileCase{"VersionMark", [](Qlx2Layout& s) { s.versionMark = 0xBB; }, 106},
        BadFileCase{"ReservedBytes", [](Qlx2Layout& s) { s.reservedNonZero = true; }, 106},
        BadFileCase{"Magic", [](Qlx2Layout& s) { s.magic = 1; }, 106},
        BadFileCase{"BarsAndBeatsZero", [](Qlx2Layout& s) { s.bars = 0, s.beats = 0; }, 106},
        BadFileCase{"BarsZeroBeatsOne", [](Qlx2Layout& s) { s.bars = 0, s.beats = 1; }, 1},
        BadFileCase{"Bars1000", [](Qlx2Layout& s) { s.bars = 1000; }, 106},
        BadFileCase{"Beats8", [](Qlx2Layout& s) { s.beats = 8; }, 106},
        BadFileCase{"Numerator16", [](Qlx2Layout& s) { s.numerator = 16; }, 106},
        BadFileCase{"Denominator16", [](Qlx2Layout& s) { s.denominator = 16; }, 106},
        BadFileCase{"DenominatorZeroOpens", [](Qlx2Layout& s) { s.denominator = 0; }, 1},
        BadFileCase{"NumeratorZeroWithoutBeats", [](Qlx2Layout& s) { s.numerator = 0; }, 108},
        BadFileCase{"NumeratorZeroWithBeats", [](Qlx2Layout& s) { s.numerator = 0, s.beats = 2; }, 1},
        BadFileCase{"Sensitivity100", [](Qlx2Layout& s) { s.sensitivity = 100; }, 106},
        BadFileCase{"Gate1000", [](Qlx2Layout& s) { s.gate = 1000; }, 106},
        BadFileCase{"Gain7944", [](Qlx2Layout& s) { s.gain = 7944; }, 106},
        BadFileCase{"Pitch2401", [](Qlx2Layout& s) { s.pitch = 2401; }, 106},
        BadFileCase{"PitchMinus2401", [](Qlx2Layout& s) { s.pitch = -2401; }, 106},
        BadFileCase{"Tempo19999", [](Qlx2Layout& s) { s.tempo = 19999; }, 106},
        BadFileCase{"Tempo450001", [](Qlx2Layout& s) { s.tempo = 450001; }, 106},
        BadFileCase{"Tempo20000", [](Qlx2Layout& s) { s.tempo = 20000; }, 1},
        BadFileCase{"Tempo450000", [](Qlx2Layout& s) { s.tempo = 450000; }, 1},
        BadFileCase{"DvnoVersion1", [](Qlx2Layout& s) { s.dvnoVersion[0] = 1; }, 106},
        BadFileCase{"DvnoNegativeCount", [](Qlx2Layout& s) { s.slicesInLoop = 0x80000000u; }, 106},
        BadFileCase{"SliceMutedAndLocked", [](Qlx2Layout& s) { s.slices[1].flags = 3; }, 106, 1},
        BadFileCase{"SliceBit3", [](Qlx2Layout& s) { s.slices[1].flags = 8; }, 106, 1},
        BadFileCase{"SliceFlagAlone", [](Qlx2Layout& s) { s.slices[1].flags = 4; }, 1},
        BadFileCase{"SliceNegativeLevel", [](Qlx2Layout& s) { s.slices[1].level = -1; }, 106, 1},
        BadFileCase{"SliceCountTooHigh", [](Qlx2Layout& s) { s.globSliceCount = uint32_t(s.slices.size() + 1); }, 106, 1},
        BadFileCase{"SliceCountTooLow", [](Qlx2Layout& s) { s.globSliceCount = uint32_t(s.slices.size() - 1); }, 106, 1},
        BadFileCase{"SameSlicePositionsMerge", [](Qlx2Layout& s) { s.slices.push_back(s.slices[1]); }, 1},
        BadFileCase{"NestedContainerInSlices", [](Qlx2Layout& s) { s.nestedContainerInSlices = true; s.globSliceCount = uint32_t(s.slices.size() + 1); }, 106, 1},
        BadFileCase{"ForeignChunkInSlices", [](Qlx2Layout& s) { s.foreignChunkInSlices = true; s.globSliceCount = uint32_t(s.slices.size() + 1); }, 106, 1},
        BadFileCase{"TransientAttack1024", [](Qlx2Layout& s) { s.trsh[0] = 1024; }, 106, 1},
        BadFileCase{"TransientTail101", [](Qlx2Layout& s) { s.trsh[2] = 101; }, 106, 1},
        BadFileCase{"EqLowCut14", [](Qlx2Layout& s) { s.eq[0] = 14; }, 106, 1},
        BadFileCase{"EqHighCut20001", [](Qlx2Layout& s) { s.eq[7] = 20001; }, 106, 1},
        BadFileCase{"EqBandGain18001", [](Qlx2Layout& s) { s.eq[2] = 18001; }, 106, 1},
        BadFileCase{"CompThreshold128", [](Qlx2Layout& s) { s.comp[0] = 128; }, 106, 1},
        BadFileCase{"CompRelease1024", [](Qlx2Layout& s) { s.comp[3] = 1024; }, 106, 1},
        BadFileCase{"Channels3", [](Qlx2Layout& s) { s.channels = 3; }, 106},
        BadFileCase{"Depth24", [](Qlx2Layout& s) { s.depthCode = 5; }, 106},
        BadFileCase{"Rate999", [](Qlx2Layout& s) { s.rate = 999; }, 106},
        BadFileCase{"Rate1000001", [](Qlx2Layout& s) { s.rate = 1000001; }, 106},
        BadFileCase{"LoopEndAtLength", [](Qlx2Layout& s) { s.loopEnd = 4000; }, 1},
        BadFileCase{"LoopStartAtLength", [](Qlx2Layout& s) { s.loopStart = 4000; }, 106},
        BadFileCase{"LoopStartAfterEnd", [](Qlx2Layout& s) { s.loopStart = 2000, s.loopEnd = 1000; }, 106},
        // More frames than the audio can hold: the decoder's underflow, found
        // before the sample is made; the header read does not look at the audio.
        BadFileCase{"LengthBeyondData", [](Qlx2Layout& s) { s.length = 0x7FFFFFFF, s.loopEnd = 4000; }, 666, 1},
        BadFileCase{"StereoLengthBeyondData", [](Qlx2Layout& s) { s.channels = 2, s.length = 0x10000000, s.loopEnd = 4000; }, 666, 1},
        BadFileCase{"NegativeLength", [](Qlx2Layout& s) { s.length = 0x80000000u, s.loopEnd = 0x80000000u, s.loopStart = 0x80000000u; }, 106},
        BadFileCase{"NegativeLoopStart", [](Qlx2Layout& s) { s.loopStart = 0xFFFFFFF0u; }, 106},
        BadFileCase{"TruncatedAudio", [](Qlx2Layout& s) { fixtures::QpacEncoder e; Bytes d = e.encodeMono(s.samples); d.resize(d.size() / 2); s.sdat = d; }, 666, 1},
        BadFileCase{"NoCreator", [](Qlx2Layout& s) { s.withCreator = false; }, 1},
        BadFileCase{"Creator255", [](Qlx2Layout& s) { s.creator[2] = std::string(255, 'x'); }, 1},
        BadFileCase{"Creator256", [](Qlx2Layout& s) { s.creator[2] = std::string(256, 'x'); }, 106, 1},
        BadFileCase{"NoHead", [](Qlx2Layout& s) { s.omit.insert("HEAD"); }, 106},
        BadFileCase{"NoGlob", [](Qlx2Layout& s) { s.omit.insert("GLOB"); }, 106},
        BadFileCase{"NoDvno", [](Qlx2Layout& s) { s.omit.insert("DVNO"); }, 106},
        BadFileCase{"NoSlices", [](Qlx2Layout& s) { s.omit.insert("SLCL"); }, 106, 1},
        BadFileCase{"NoDevices", [](Qlx2Layout& s) { s.omit.insert("DEVL"); }, 106, 1},
        BadFileCase{"NoTransientShaper", [](Qlx2Layout& s) { s.omit.insert("TRSH"); }, 106, 1},
        BadFileCase{"NoEqualizer", [](Qlx2Layout& s) { s.omit.insert("EQ  "); }, 106, 1},
        BadFileCase{"NoCompressor", [](Qlx2Layout& s) { s.omit.insert("COMP"); }, 106, 1},
        BadFileCase{"NoSampleInfo", [](Qlx2Layout& s) { s.omit.insert("SINF"); }, 106},
        BadFileCase{"NoSampleData", [](Qlx2Layout& s) { s.omit.insert("SDAT"); }, 106}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QlxExports, InfoFromBufferNeedsNoSlicesOrDevices)
{
    Qlx2Layout s = small();
    s.omit = {"SLCL", "DEVL"};
    EXPECT_EQ(infoCode(fixtures::writeQlx2(s)), QLX_OK);
    // Sample info is different from slices and devices: the header read takes its facts from it,
    // so leaving it out is an error here too.
    s.omit = {"SINF"};
    EXPECT_EQ(infoCode(fixtures::writeQlx2(s)), QLX_BAD_FILE);
    // Starting again from small() drops the omitted chunk, so the version is the one thing wrong
    // with this file.
    s = small();
    s.version[0] = 3;
    EXPECT_EQ(infoCode(fixtures::writeQlx2(s)), QLX_VERSION_NOT_SUPPORTED);
}

TEST(QlxExports, RecognitionNeedsTwentyFourBytes)
{
    const Bytes whole = fixtures::writeQlx2(small());
    Bytes head(whole.begin(), whole.begin() + 24);
    EXPECT_EQ(createCode(head), QLX_BAD_FILE); // recognised, then fails to read
    head.pop_back();
    EXPECT_EQ(createCode(head), QLX_BAD_FILE);
    const Bytes junk(100, 0x41);
    // The handle starts at a nonzero value so that the check for 0 proves that a failed create
    // clears it. Other tests below use the same trick with 77 and 99.
    QLXLoopHandle h = 77;
    EXPECT_EQ(lib().create(&h, junk.data(), int32_t(junk.size()), nullptr, 0), QLX_BAD_FILE);
    EXPECT_EQ(h, 0u);
}

// The pulse count divides by the denominator (see LoopInformation for the formula), so 0 needs an
// answer of its own: 0 pulses from the header read, from the opened loop and for a slice position,
// while the file still opens.
TEST(QlxExports, ZeroDenominatorGivesZeroPulses)
{
    Qlx2Layout s = small();
    s.denominator = 0;
    const Bytes b = fixtures::writeQlx2(s);
    QLXLoopInfo fromBuffer{};
    ASSERT_EQ(lib().getInfoFromBuffer(int32_t(b.size()), b.data(), sizeof fromBuffer, &fromBuffer), QLX_OK);
    EXPECT_EQ(fromBuffer.ppqLength, 0);
    Loop loop(b);
    ASSERT_EQ(loop.rc, QLX_OK);
    QLXLoopInfo info{};
    ASSERT_EQ(lib().getInfo(loop.h, sizeof info, &info), QLX_OK);
    EXPECT_EQ(info.ppqLength, 0);
    QLXSliceRecord r{};
    ASSERT_EQ(lib().getSliceInfo(loop.h, 0, sizeof r, &r), QLX_OK);
    EXPECT_EQ(r.ppqPosition, 0);
}

TEST(QlxExports, LoopOfNoBeatsIsRefusedByBothEntries)
{
    // bars 1 with numerator 0 and no beats: a length of 0 beats, which has no
    // tempo and no pulses.
    Qlx2Layout s = small();
    // The beats are bars * numerator plus the extra beats, here 1 * 0 + 0 = 0. Setting beats to 1
    // further down makes the sum 1, and both entries accept the file.
    s.numerator = 0;
    QLXLoopInfo info{};
    const Bytes b = fixtures::writeQlx2(s);
    EXPECT_EQ(lib().getInfoFromBuffer(int32_t(b.size()), b.data(), sizeof info, &info), QLX_ZERO_LOOP_LENGTH);
    // The three fields written before the length is known stay set.
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.tempo, 0);
    QLXLoopHandle h = 77;
    EXPECT_EQ(lib().create(&h, b.data(), int32_t(b.size()), nullptr, 0), QLX_ZERO_LOOP_LENGTH);
    EXPECT_EQ(h, 0u);
    // One beat is enough.
    s.beats = 1;
    const Bytes one = fixtures::writeQlx2(s);
    EXPECT_EQ(infoCode(one), QLX_OK);
    EXPECT_EQ(createCode(one), QLX_OK);
}

// The seed files of the loop fuzz targets read through both entries: the
// same answer, and the same loop facts. Only the slice count may differ: the
// header read reports the count stored with the file, an opened loop the
// slices it exports (one in whole-loop mode).
TEST(QlxExports, BothEntriesAgreeOnTheSeedFiles)
{
    // storedSlices is what the header read must report, exportedSlices what the opened loop must
    // report. They differ for the first file alone, which stores 3 slices and exports 1.
    struct Seed {
        const char* file;
        int32_t storedSlices, exportedSlices;
    };
    for (const Seed& seed : {Seed{"qlx2-stereo-v1.ql2", 3, 1}, Seed{"qlx2-mono.ql2", 4, 4},
             Seed{"qlx1.qlx", 2, 2}, Seed{"rendivo.dvn", 2, 2}}) {
        const Bytes b = fixtures::readFile(
            std::string(ZORVIK_SOURCE_DIR) + "/tests/fuzz/corpus/qlx_create/" + seed.file);
        // Stops at a seed that could not be read. Going on with an empty buffer would only give
        // the argument error for size 0, which hides the real cause.
        ASSERT_FALSE(b.empty()) << seed.file;
        QLXLoopInfo header{};
        ASSERT_EQ(lib().getInfoFromBuffer(int32_t(b.size()), b.data(), sizeof header, &header), QLX_OK)
            << seed.file;
        Loop loop(b);
        ASSERT_EQ(loop.rc, QLX_OK) << seed.file;
        QLXLoopInfo opened{};
        ASSERT_EQ(lib().getInfo(loop.h, sizeof opened, &opened), QLX_OK);
        EXPECT_EQ(header.channels, opened.channels) << seed.file;
        EXPECT_EQ(header.sampleRate, opened.sampleRate) << seed.file;
        EXPECT_EQ(header.tempo, opened.tempo) << seed.file;
        EXPECT_EQ(header.originalTempo, opened.originalTempo) << seed.file;
        EXPECT_EQ(header.ppqLength, opened.ppqLength) << seed.file;
        EXPECT_EQ(header.timeSignatureNumerator, opened.timeSignatureNumerator) << seed.file;
        EXPECT_EQ(header.timeSignatureDenominator, opened.timeSignatureDenominator) << seed.file;
        EXPECT_EQ(header.sliceCount, seed.storedSlices) << seed.file;
        EXPECT_EQ(opened.sliceCount, seed.exportedSlices) << seed.file;
    }
}

namespace {
// The callback is a plain function, so its record is kept in globals. A test must clear gPercents
// and set gAbortAt before each create, because the position in the list decides when to abort.
std::vector<int32_t> gPercents;
int32_t gAbortAt = -1;
// Returns 1 to abort and 2 to go on. gAbortAt is the zero-based number of the report to abort at;
// -1 never matches, since the list already holds the current report. The user value must arrive
// unchanged.
int32_t recordProgress(int32_t percent, intptr_t user)
{
    gPercents.push_back(percent);
    EXPECT_EQ(user, intptr_t(0x1234));
    return int32_t(gPercents.size()) - 1 == gAbortAt ? 1 : 2;
}
} // namespace

TEST(QlxExports, ProgressReportsStepsOfTheDecode)
{
    Qlx2Layout s = fixtures::makeLoop(2, 10000, 2500);
    const Bytes b = fixtures::writeQlx2(s);
    gPercents.clear();
    gAbortAt = -1;
    QLXLoopHandle h = 0;
    ASSERT_EQ(lib().create(&h, b.data(), int32_t(b.size()), recordProgress, 0x1234), QLX_OK);
    // The middle values fit 4096 and 8192 of 10000 frames, 40.96 % and 81.92 %, rounded down. The
    // frame count of the layout therefore decides this list.
    EXPECT_EQ(gPercents, (std::vector<int32_t>{0, 40, 81, 100}));
    lib().destroy(&h);
    // Aborting at report 0 must leave one entry and at report 2 three: the decode stops at once
    // and sends no further report. The handle comes back as 0, so there is nothing to destroy.
    for (int abortAt : {0, 2}) {
        gPercents.clear();
        gAbortAt = abortAt;
        h = 99;
        EXPECT_EQ(lib().create(&h, b.data(), int32_t(b.size()), recordProgress, 0x1234), QLX_ABORTED);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(gPercents.size(), size_t(abortAt + 1));
    }
    // An abort asked for by the final report is ignored.
    gPercents.clear();
    // Report 3 is the closing 100. The loop is complete by then, so create succeeds and the test
    // owns a handle it has to destroy.
    gAbortAt = 3;
    ASSERT_EQ(lib().create(&h, b.data(), int32_t(b.size()), recordProgress, 0x1234), QLX_OK);
    lib().destroy(&h);
}

TEST(QlxExports, LoopInformation)
{
    Qlx2Layout s = fixtures::makeLoop(2, 88200, 11025);
    s.bars = 2;
    s.numerator = 6;
    s.denominator = 8;
    s.tempo = 123000;
    const Bytes b = fixtures::writeQlx2(s);
    Loop loop(b);
    ASSERT_EQ(loop.rc, QLX_OK);
    // The buffer is 8 bytes larger than the 32-byte record and filled with 0xEE. A caller may
    // state a larger size, and the bytes after the known fields must then be zeroed, not left as
    // they were.
    unsigned char raw[40];
    std::memset(raw, 0xEE, sizeof raw);
    ASSERT_EQ(lib().getInfo(loop.h, 40, reinterpret_cast<QLXLoopInfo*>(raw)), QLX_OK);
    QLXLoopInfo info;
    std::memcpy(&info, raw, sizeof info);
    for (int i = 32; i < 40; ++i)
        EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.tempo, 123000);
    EXPECT_EQ(info.timeSignatureNumerator, 6);
    EXPECT_EQ(info.timeSignatureDenominator, 8);
    // 2 bars of 6 make 12 beats, and a beat here is an eighth, half of a quarter note's 15360
    // pulses: 15360 * 12 * 4 / 8 = 92160.
    EXPECT_EQ(info.ppqLength, 15360 * 12 * 4 / 8);
    // 12 beats in 2 seconds.
    EXPECT_EQ(info.originalTempo, 360000);
    EXPECT_GT(info.sliceCount, 0);
    std::memset(raw, 0xEE, sizeof raw);
    // One byte less than the record is refused before anything is written, so the 0xEE filling
    // must survive.
    EXPECT_EQ(lib().getInfo(loop.h, 31, reinterpret_cast<QLXLoopInfo*>(raw)), QLX_RECORD_TOO_SMALL);
    EXPECT_EQ(raw[0], 0xEE);

    QLXLoopInfo fromBuffer{};
    ASSERT_EQ(lib().getInfoFromBuffer(int32_t(b.size()), b.data(), sizeof fromBuffer, &fromBuffer), QLX_OK);
    EXPECT_EQ(fromBuffer.ppqLength, info.ppqLength);
    EXPECT_EQ(fromBuffer.originalTempo, info.originalTempo);
    EXPECT_EQ(fromBuffer.sliceCount, int32_t(s.slices.size()));
}

TEST(QlxExports, CreatorStrings)
{
    Qlx2Layout s = small();
    s.creator[0] = std::string(255, 'a');
    Loop loop(fixtures::writeQlx2(s));
    ASSERT_EQ(loop.rc, QLX_OK);
    QLXCreatorStrings c;
    // The record is filled with 0x55 first, so a zero found later was written by the call. 255
    // characters is the longest string a file may hold, which leaves the last of the 256 bytes for
    // the terminator.
    std::memset(&c, 0x55, sizeof c);
    ASSERT_EQ(lib().getCreatorInfo(loop.h, sizeof c, &c), QLX_OK);
    EXPECT_EQ(std::string(c.strings[0]), std::string(255, 'a'));
    EXPECT_EQ(std::string(c.strings[4]), "comment");
    EXPECT_EQ(c.strings[1][255], 0);
    EXPECT_EQ(lib().getCreatorInfo(loop.h, 1279, &c), QLX_RECORD_TOO_SMALL);

    s.withCreator = false;
    Loop bare(fixtures::writeQlx2(s));
    std::memset(&c, 0x55, sizeof c);
    // Even with this error code the record is cleared, unlike the refusal for a small record, so a
    // caller reads empty strings and not old contents.
    EXPECT_EQ(lib().getCreatorInfo(bare.h, sizeof c, &c), QLX_NO_CREATOR_INFO);
    for (char ch : c.strings[3])
        EXPECT_EQ(ch, 0);
}

TEST(QlxExports, RenderEverySliceOfAStereoLoop)
{
    const Qlx2Layout s = plainLoop(2, 44100, 11025);
    Loop loop(fixtures::writeQlx2(s));
    ASSERT_EQ(loop.rc, QLX_OK);
    // The rate is set before the slice records are read, so that the lengths and the rendered
    // frames below belong to 48 kHz.
    ASSERT_EQ(lib().setOutputSampleRate(loop.h, 48000), QLX_OK);
    QLXLoopInfo info{};
    ASSERT_EQ(lib().getInfo(loop.h, sizeof info, &info), QLX_OK);
    ASSERT_EQ(info.sliceCount, 4);
    const PlainVoiceModel voice(44100, 48000);
    int32_t lastPpq = -1;
    for (int32_t i = 0; i < info.sliceCount; ++i) {
        QLXSliceRecord r{};
        ASSERT_EQ(lib().getSliceInfo(loop.h, i, sizeof r, &r), QLX_OK);
        EXPECT_EQ(r.ppqPosition, i * 15360) << "one slice per beat";
        EXPECT_GT(r.ppqPosition, lastPpq);
        lastPpq = r.ppqPosition;
        ASSERT_GT(r.sampleLength, 1024);
        // The buffers hold 100 frames more than the slice and start at 9.0, a value no valid
        // output can have. After the render the surplus must be 0, which shows that the whole
        // stated capacity is written.
        std::vector<float> l(size_t(r.sampleLength) + 100, 9.0f), rr(size_t(r.sampleLength) + 100, 9.0f);
        QLXOutputBuffers out{l.data(), rr.data()};
        // The capacity must cover the full slice; one frame less is refused, not cut short.
        EXPECT_EQ(lib().renderSlice(loop.h, i, r.sampleLength - 1, &out), QLX_BUFFER_TOO_SMALL);
        ASSERT_EQ(lib().renderSlice(loop.h, i, int32_t(l.size()), &out), QLX_OK);
        for (int32_t k = 0; k < r.sampleLength; ++k) {
            ASSERT_LE(std::fabs(l[size_t(k)]), 1.0f);
            ASSERT_LE(std::fabs(rr[size_t(k)]), 1.0f);
        }
        // The first 1024 frames, resampled from 44.1 to 48 kHz, well before
        // the segment's sustain loop.
        for (int c = 0; c < 2; ++c) {
            // Slice i starts at source frame i * 11025. 1024 output frames use about 940 source
            // frames, which keeps the model and its extra taps well inside the slice.
            const std::vector<float> expected = voice.render(s.samples, 2, c, i * 11025, 1024);
            const std::vector<float>& got = c == 0 ? l : rr;
            // Both sides are 16-bit values, so the limit of 1.5 steps lets a rounding difference
            // of one step pass and catches two.
            for (size_t k = 0; k < expected.size(); ++k)
                ASSERT_NEAR(got[k], through16Bits(expected[k]), 1.5f / 32768.0f)
                    << "slice " << i << " channel " << c << " frame " << k;
        }
        for (size_t k = size_t(r.sampleLength); k < l.size(); ++k) {
            ASSERT_EQ(l[k], 0.0f);
            ASSERT_EQ(rr[k], 0.0f);
        }
    }
    EXPECT_LE(lastPpq, info.ppqLength);
}

TEST(QlxExports, MonoSliceLeavesRightAlone)
{
    Loop loop(fixtures::writeQlx2(fixtures::makeLoop(1, 22050, 5512)));
    ASSERT_EQ(loop.rc, QLX_OK);
    QLXSliceRecord r{};
    ASSERT_EQ(lib().getSliceInfo(loop.h, 0, sizeof r, &r), QLX_OK);
    std::vector<float> l(size_t(r.sampleLength) + 10, 9.0f);
    // For a mono loop the right pointer must be null. Passing a second buffer is an invalid
    // argument, as the end of the test shows, while for a stereo loop leaving it out is the error.
    QLXOutputBuffers out{l.data(), nullptr};
    ASSERT_EQ(lib().renderSlice(loop.h, 0, int32_t(l.size()), &out), QLX_OK);
    EXPECT_EQ(l.back(), 0.0f);
    std::vector<float> r2(l.size());
    QLXOutputBuffers both{l.data(), r2.data()};
    EXPECT_EQ(lib().renderSlice(loop.h, 0, int32_t(l.size()), &both), QLX_INVALID_ARGUMENT);
}

TEST(QlxExports, WholeLoopModeIsOneSlice)
{
    Qlx2Layout s = fixtures::makeLoop(1, 22050, 5512);
    // With slice export off the loop is offered as one slice at position 0 that covers at least
    // the 22050 source frames, whatever slices the file stores. Index 1 is then already out of
    // range.
    s.sliceExport = false;
    Loop loop(fixtures::writeQlx2(s));
    ASSERT_EQ(loop.rc, QLX_OK);
    QLXLoopInfo info{};
    ASSERT_EQ(lib().getInfo(loop.h, sizeof info, &info), QLX_OK);
    EXPECT_EQ(info.sliceCount, 1);
    QLXSliceRecord r{};
    ASSERT_EQ(lib().getSliceInfo(loop.h, 0, sizeof r, &r), QLX_OK);
    EXPECT_EQ(r.ppqPosition, 0);
    EXPECT_GE(r.sampleLength, 22050);
    std::vector<float> l(size_t(r.sampleLength));
    QLXOutputBuffers out{l.data(), nullptr};
    EXPECT_EQ(lib().renderSlice(loop.h, 0, r.sampleLength, &out), QLX_OK);
    EXPECT_EQ(lib().getSliceInfo(loop.h, 1, sizeof r, &r), QLX_BAD_SLICE_INDEX);
}

TEST(QlxExports, PreviewStateAndDeletion)
{
    const Qlx2Layout s = plainLoop(2, 44100, 11025);
    Loop loop(fixtures::writeQlx2(s));
    ASSERT_EQ(loop.rc, QLX_OK);
    QLXLoopHandle h = loop.h;
    EXPECT_EQ(lib().stopPreview(h), QLX_PREVIEW_NOT_RUNNING);
    EXPECT_EQ(lib().startPreview(h), QLX_OK);
    EXPECT_EQ(lib().startPreview(h), QLX_PREVIEW_RUNNING);
    EXPECT_EQ(lib().setOutputSampleRate(h, 44100), QLX_PREVIEW_RUNNING);
    // At the loop's own tempo and rate the preview starts with the first
    // slice, frame for frame (phase 0 of the interpolation).
    std::vector<float> l(4096), r(4096);
    QLXOutputBuffers out{l.data(), r.data()};
    ASSERT_EQ(lib().renderPreviewBatch(h, 4096, &out), QLX_OK);
    const PlainVoiceModel voice(44100, 44100);
    for (int c = 0; c < 2; ++c) {
        // The first 4096 frames lie inside the first slice of 11025, so one voice is enough for
        // the comparison. The limit is far tighter than for renderSlice() because the preview
        // output does not pass through 16 bits.
        const std::vector<float> expected = voice.render(s.samples, 2, c, 0, 4096);
        const std::vector<float>& got = c == 0 ? l : r;
        for (size_t k = 0; k < expected.size(); ++k)
            ASSERT_NEAR(got[k], expected[k], 1e-5f) << "channel " << c << " frame " << k;
    }
    EXPECT_EQ(lib().setPreviewTempo(h, 140000), QLX_OK);
    // 20 batches are 81920 frames. Four beats at 140 a minute last about 1.71 s, or 75600 frames,
    // so the preview has to keep rendering past the end of the loop.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(lib().renderPreviewBatch(h, 4096, &out), QLX_OK);
    // destroy zeroes the handle it is given, so it works on a copy. h keeps the old value and can
    // show afterwards that a deleted handle is refused.
    QLXLoopHandle copy = h;
    lib().destroy(&copy); // refused while running
    EXPECT_EQ(copy, h);
    EXPECT_EQ(lib().stopPreview(h), QLX_OK);
    lib().destroy(&copy);
    EXPECT_EQ(copy, 0u);
    lib().destroy(&copy); // a zero handle does nothing
    EXPECT_EQ(lib().startPreview(h), QLX_INVALID_HANDLE);
    // The loop is gone already; without this the destructor of Loop would stop and destroy a dead
    // handle.
    loop.h = 0;
}

TEST(QlxExports, MonoMixOfPreviewWhenRightIsNull)
{
    // Two loops from identical files are needed because each batch moves the preview on: one loop
    // could not give the same frames once in stereo and once in mono. They stay in step as long as
    // both render batches of equal size.
    Loop a(fixtures::writeQlx2(fixtures::makeLoop(2, 44100, 11025)));
    Loop b(fixtures::writeQlx2(fixtures::makeLoop(2, 44100, 11025)));
    ASSERT_EQ(lib().startPreview(a.h), QLX_OK);
    ASSERT_EQ(lib().startPreview(b.h), QLX_OK);
    std::vector<float> l(100), r(100), m(100);
    QLXOutputBuffers both{l.data(), r.data()};
    QLXOutputBuffers mono{m.data(), nullptr};
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(lib().renderPreviewBatch(a.h, 100, &both), QLX_OK);
        ASSERT_EQ(lib().renderPreviewBatch(b.h, 100, &mono), QLX_OK);
        for (int k = 0; k < 100; ++k)
            ASSERT_NEAR(m[size_t(k)], (l[size_t(k)] + r[size_t(k)]) * 0.5f, 1e-6f);
    }
}

TEST(QlxExports, ArgumentChecksOfEveryExport)
{
    // Slice starts at multiples of 5513 are 0, 5513, 11026 and 16539, so index 4 is the first bad
    // one. With a distance of 5512, 22048 would still lie inside the 22050 frames.
    Loop loop(fixtures::writeQlx2(fixtures::makeLoop(2, 22050, 5513))); // 4 slices
    ASSERT_EQ(loop.rc, QLX_OK);
    // One flipped bit gives a value close to a live handle, so a lookup that compares loosely
    // would be caught.
    const QLXLoopHandle h = loop.h, bad = h ^ 0x10u;
    const Bytes file = fixtures::writeQlx2(small());
    QLXLoopInfo info{};
    QLXSliceRecord slice{};
    QLXCreatorStrings cs{};
    // Must hold the largest batch allowed, 65536 frames, and a slice at 44100 Hz, as the rows pass
    // 70000 as the capacity.
    std::vector<float> l(70000), r(70000);
    QLXOutputBuffers pair{l.data(), r.data()}, same{l.data(), l.data()}, noLeft{nullptr, r.data()},
        noRight{l.data(), nullptr};
    QLXLoopHandle out = 0;
    struct Row {
        const char* what;
        int32_t got, want;
    };
    // The calls run while the array is built, from top to bottom, and some depend on earlier rows.
    // The rate goes back to 44100 before the render rows, because at 1000000 a slice of 5513
    // frames would need about 125000 and not fit. The batch and tempo rows come before start: both
    // answer 1 without a running preview. The last rows start, try again, try the rate and stop,
    // in that order.
    const Row rows[] = {
        {"create null handle", lib().create(nullptr, file.data(), int32_t(file.size()), nullptr, 0), 204},
        {"create null buffer", lib().create(&out, nullptr, 10, nullptr, 0), 204},
        {"create size 0", lib().create(&out, file.data(), 0, nullptr, 0), 204},
        {"getInfo bad handle", lib().getInfo(bad, 32, &info), 202},
        {"getInfo zero handle", lib().getInfo(0, 32, &info), 202},
        {"getInfo null", lib().getInfo(h, 32, nullptr), 204},
        {"getInfo 31", lib().getInfo(h, 31, &info), 203},
        {"fromBuffer size 0", lib().getInfoFromBuffer(0, file.data(), 32, &info), 204},
        {"fromBuffer null", lib().getInfoFromBuffer(10, nullptr, 32, &info), 204},
        {"fromBuffer 31", lib().getInfoFromBuffer(int32_t(file.size()), file.data(), 31, &info), 203},
        {"fromBuffer null record", lib().getInfoFromBuffer(int32_t(file.size()), file.data(), 32, nullptr),
            204},
        {"creator bad handle", lib().getCreatorInfo(bad, 1280, &cs), 202},
        {"creator null", lib().getCreatorInfo(h, 1280, nullptr), 204},
        {"creator 1279", lib().getCreatorInfo(h, 1279, &cs), 203},
        {"slice bad handle", lib().getSliceInfo(bad, 0, 8, &slice), 202},
        {"slice null", lib().getSliceInfo(h, 0, 8, nullptr), 204},
        {"slice 7", lib().getSliceInfo(h, 0, 7, &slice), 203},
        {"slice -1", lib().getSliceInfo(h, -1, 8, &slice), 205},
        {"slice 4", lib().getSliceInfo(h, 4, 8, &slice), 205},
        {"rate bad handle", lib().setOutputSampleRate(bad, 44100), 202},
        {"rate 11024", lib().setOutputSampleRate(h, 11024), 206},
        {"rate 1000001", lib().setOutputSampleRate(h, 1000001), 206},
        {"rate 11025", lib().setOutputSampleRate(h, 11025), 1},
        {"rate 1000000", lib().setOutputSampleRate(h, 1000000), 1},
        {"rate 44100", lib().setOutputSampleRate(h, 44100), 1},
        {"render bad handle", lib().renderSlice(bad, 0, 70000, &pair), 202},
        {"render null pair", lib().renderSlice(h, 0, 70000, nullptr), 204},
        {"render same", lib().renderSlice(h, 0, 70000, &same), 204},
        {"render stereo without right", lib().renderSlice(h, 0, 70000, &noRight), 204},
        {"render without left", lib().renderSlice(h, 0, 70000, &noLeft), 204},
        {"render index 4", lib().renderSlice(h, 4, 70000, &pair), 205},
        {"render capacity 0", lib().renderSlice(h, 0, 0, &pair), 207},
        {"render ok", lib().renderSlice(h, 0, 70000, &pair), 1},
        {"start bad handle", lib().startPreview(bad), 202},
        {"stop bad handle", lib().stopPreview(bad), 202},
        {"stop not running", lib().stopPreview(h), 209},
        {"batch bad handle", lib().renderPreviewBatch(bad, 64, &pair), 202},
        {"batch -1", lib().renderPreviewBatch(h, -1, &pair), 204},
        {"batch 65537", lib().renderPreviewBatch(h, 65537, &pair), 204},
        {"batch 65536", lib().renderPreviewBatch(h, 65536, &pair), 1},
        {"batch 0", lib().renderPreviewBatch(h, 0, &pair), 1},
        {"batch null pair", lib().renderPreviewBatch(h, 64, nullptr), 204},
        {"batch same", lib().renderPreviewBatch(h, 64, &same), 204},
        {"batch no left", lib().renderPreviewBatch(h, 64, &noLeft), 204},
        {"batch mono", lib().renderPreviewBatch(h, 64, &noRight), 1},
        {"tempo bad handle", lib().setPreviewTempo(bad, 120000), 202},
        {"tempo 19999", lib().setPreviewTempo(h, 19999), 210},
        {"tempo 450001", lib().setPreviewTempo(h, 450001), 210},
        {"tempo 20000", lib().setPreviewTempo(h, 20000), 1},
        {"tempo 450000", lib().setPreviewTempo(h, 450000), 1},
        {"start", lib().startPreview(h), 1},
        {"start again", lib().startPreview(h), 208},
        {"rate while running", lib().setOutputSampleRate(h, 44100), 208},
        {"stop", lib().stopPreview(h), 1},
    };
    // The results are compared after the last call, and a mismatch does not end the loop, so one
    // run lists each wrong row by its name.
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.want) << row.what;
    // QLXDelete ignores a null pointer and an unknown handle.
    lib().destroy(nullptr);
    // A successful destroy sets the handle to 0, so an unchanged value shows that the unknown one
    // was ignored.
    QLXLoopHandle unknown = bad;
    lib().destroy(&unknown);
    EXPECT_EQ(unknown, bad);
    // A refused record is left untouched.
    std::memset(&slice, 0x33, sizeof slice);
    EXPECT_EQ(lib().getSliceInfo(h, 9, 8, &slice), 205);
    EXPECT_EQ(slice.ppqPosition, 0x33333333);
}

TEST(QlxExports, LoopWithoutExportedSlicesPreviewsSilence)
{
    // One locked slice at 0 cut short by the gate, and a loop range after it:
    // no segment lies inside the loop range, so nothing is exported.
    Qlx2Layout s = small();
    s.slices = {{0, 4000, 32767, 2}};
    // 999 is the highest gate the reader accepts; 1000 is refused as a bad file.
    s.gate = 999;
    s.loopStart = 2000;
    s.loopEnd = 3000;
    Loop loop(fixtures::writeQlx2(s));
    ASSERT_EQ(loop.rc, QLX_OK);
    QLXLoopInfo info{};
    ASSERT_EQ(lib().getInfo(loop.h, sizeof info, &info), QLX_OK);
    EXPECT_EQ(info.sliceCount, 0);
    QLXSliceRecord r{};
    EXPECT_EQ(lib().getSliceInfo(loop.h, 0, sizeof r, &r), QLX_BAD_SLICE_INDEX);
    // A loop with nothing to play still starts and stops normally. The buffers begin at 5.0, so
    // the zeros below must have been written by the render call.
    EXPECT_EQ(lib().startPreview(loop.h), QLX_OK);
    std::vector<float> l(300, 5.0f), rr(300, 5.0f);
    QLXOutputBuffers out{l.data(), rr.data()};
    ASSERT_EQ(lib().renderPreviewBatch(loop.h, 300, &out), QLX_OK);
    for (size_t i = 0; i < l.size(); ++i) {
        ASSERT_EQ(l[i], 0.0f);
        ASSERT_EQ(rr[i], 0.0f);
    }
    EXPECT_EQ(lib().stopPreview(loop.h), QLX_OK);
}
