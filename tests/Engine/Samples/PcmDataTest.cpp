// PCM loading: word sizes, byte orders, float storage, guard frames,
// resampling, preloads and windows.
#include "SampleTestSupport.h"

#include "Engine/Base/StreamingBinding.h"
#include "Engine/Samples/WordUnpacking.h"
#include "support/PitchEstimate.h"

#include <cmath>
#include <numbers>

using namespace zorvik;
using namespace zorvik::test;

namespace {

// The tests build a sample file in memory, write it to a temporary folder and check the record
// that loadSampleFile fills against values worked out from the bytes. What a test asks for goes
// into the record before the call (inflateToFloat, targetRate, preloadLimit, windowState), and the
// outcome is read from that same record. Tests that load one file more than once, or start at
// another frame, write it through tmp and call the loader directly. The streaming slots, the
// streaming extension and the choice of 24-bit kernel are shared by the whole process, so tests
// that touch them put them back at the end.
class PcmData : public ::testing::Test {
protected:
    // Overwrites a file of the same name, and the extension has to fit the data because the loader
    // looks at it to pick a reader. The result code is handed back unchecked for the caller to
    // assert.
    int load(SampleData& s, const std::string& name, const ByteVec& file)
    {
        tmp.write(name, file);
        return loadSampleFile(s, tmp.path(name), true, 0);
    }
    TempFolder tmp;
};

TEST_F(PcmData, EightBitSamples)
{
    // WAV bytes are unsigned around 0x80, AIFF bytes are signed. So 0xFF in a WAV and 0x7F in an
    // AIFF both mean 127, stored as 127 x 256 = 32512 in a 16-bit word; held as float it is 127 /
    // 128, which is the same value.
    struct Case {
        unsigned char byte;
        bool aiff;
        bool inflate;
        float expected;
    } cases[] = {
        {0x80, false, false, 0.0f},
        {0xFF, false, false, 32512 / 32768.0f},
        {0x00, false, false, -1.0f},
        {0xFF, false, true, 127 / 128.0f},
        {0x7F, true, false, 32512 / 32768.0f},
        {0x80, true, true, -1.0f},
    };
    for (const Case& c : cases) {
        SampleData s;
        s.inflateToFloat = c.inflate;
        // Three equal frames, so the check at index 1 reads a frame that has a stored neighbour on
        // both sides.
        const ByteVec data(3, c.byte);
        const ByteVec file = c.aiff
            ? formFile("AIFF", {{"COMM", commChunk(1, 3, 8, 22050)}, {"SSND", ssndChunk(data)}})
            : simpleWav(1, 8, 22050, data);
        ASSERT_EQ(load(s, c.aiff ? "e.aif" : "e.wav", file), kSampleOk);
        EXPECT_EQ(s.format, c.inflate ? kSampleFormatFloat : kSampleFormat16);
        // Exact comparison works here because the divisors are powers of two and the quotients fit
        // a float without rounding.
        EXPECT_EQ(s.channelBuffer(0)->valueAt(1), c.expected) << int(c.byte) << c.aiff << c.inflate;
    }
}

TEST_F(PcmData, BigEndianAndLittleEndianFilesAgree)
{
    // Eight words make four stereo frames, the count that the COMM chunk below has to state.
    const std::vector<int> words = {0, 1, -1, 32767, -32768, 1234, -4321, 77};
    ByteVec le = le16Words(words), be;
    // Swaps the two bytes of each word, which turns the WAV data into AIFF data with the same
    // values.
    for (std::size_t i = 0; i < le.size(); i += 2)
        be.push_back(le[i + 1]), be.push_back(le[i]);
    SampleData w, a;
    ASSERT_EQ(load(w, "s.wav", simpleWav(2, 16, 44100, le)), kSampleOk);
    ASSERT_EQ(
        load(a, "s.aiff", formFile("AIFF", {{"COMM", commChunk(2, 4, 16, 44100)}, {"SSND", ssndChunk(be)}})),
        kSampleOk);
    EXPECT_TRUE(a.bigEndian);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(channelValues(w, c), channelValues(a, c));
    // Frame 1 of the right channel is word 1 x 2 + 1 = 3 of the list, 32767. This pins the
    // interleaving, which comparing the two files with each other would miss if both were split
    // wrongly.
    EXPECT_EQ(w.channels16[1].frames()[1], 32767);

    // 24-bit extremes, both byte orders, packed and in float storage.
    const ByteVec le24 = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};
    // The same two words with the top byte first: 7F FF FF is 8388607 and 80 00 00 is -8388608.
    const ByteVec be24 = {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00};
    for (bool inflate : {false, true}) {
        SampleData x, y;
        x.inflateToFloat = y.inflateToFloat = inflate;
        ASSERT_EQ(load(x, "x.wav", simpleWav(1, 24, 44100, le24)), kSampleOk);
        ASSERT_EQ(load(y, "y.aif",
                      formFile("AIFF", {{"COMM", commChunk(1, 2, 24, 44100)}, {"SSND", ssndChunk(be24)}})),
            kSampleOk);
        EXPECT_EQ(channelValues(x, 0), channelValues(y, 0));
        EXPECT_EQ(x.channelBuffer(0)->valueAt(1), -1.0f);
        // The packed words are looked at only in the run that keeps 24-bit storage; the other run
        // holds floats.
        if (!inflate) {
            EXPECT_EQ(x.channels24[0].wordAt(0), 8388607);
            EXPECT_EQ(x.channels24[0].wordAt(1), -8388608);
        }
    }
}

// A channel can be read beyond both ends: eight frames repeat the end frame and eight more are
// silent. With five frames, indices -1 to -8 equal frame 0 and 5 to 12 equal frame 4, while -9 to
// -16 and 13 to 20 are zero.
TEST_F(PcmData, GuardFramesRepeatTheEnds)
{
    for (int bits : {16, 24, 32}) {
        SampleData s;
        ByteVec data;
        for (int i = 0; i < 5; ++i) {
            if (bits == 32) {
                // 32-bit files carry floats. Their bytes are copied in the host's order, so this
                // case counts on a little-endian host.
                const float f = 0.1f * (i + 1);
                const auto* p = reinterpret_cast<const unsigned char*>(&f);
                data.insert(data.end(), p, p + 4);
            } else {
                // Only the top byte, written last, is set. Frame 0 is therefore 0x1000 in 16 bits
                // and 0x100000 in 24 bits, 0.125 either way, and frame 4 is 0.625.
                for (int k = 0; k < bits / 8; ++k)
                    data.push_back(static_cast<unsigned char>(k == bits / 8 - 1 ? 0x10 * (i + 1) : 0));
            }
        }
        ASSERT_EQ(load(s, "g.wav", simpleWav(1, static_cast<std::uint16_t>(bits), 44100, data)), kSampleOk);
        const SampleChannel& b = *s.channelBuffer(0);
        for (int k = 1; k <= 8; ++k) {
            EXPECT_EQ(b.valueAt(-k), b.valueAt(0)) << bits;
            EXPECT_EQ(b.valueAt(4 + k), b.valueAt(4)) << bits;
        }
        for (int k = 9; k <= 16; ++k) {
            EXPECT_EQ(b.valueAt(-k), 0.0f) << bits;
            EXPECT_EQ(b.valueAt(4 + k), 0.0f) << bits;
        }
        // With a zero first frame the repeated frames could not be told from the silent ones.
        EXPECT_NE(b.valueAt(0), 0.0f);
    }
}

TEST_F(PcmData, ShortFileGivesFewerFrames)
{
    // The header promises 1000 frames; the file holds 10.
    SampleData s;
    ASSERT_EQ(
        load(s, "short.aif",
            formFile("AIFF", {{"COMM", commChunk(1, 1000, 16, 44100)}, {"SSND", ssndChunk(ByteVec(20, 1))}})),
        kSampleOk);
    // Twenty data bytes at two bytes a frame give 10; the smaller of the promised and the stored
    // count wins.
    EXPECT_EQ(s.frames, 10);
    EXPECT_TRUE(s.isLoaded());
}

TEST_F(PcmData, RateAdaptation)
{
    // One second of 16-bit mono silence, since only the counts and rates matter here.
    const ByteVec data(2 * 44100, 0);
    // The ratio is the file's rate over the target rate, and the frame count is divided by it and
    // cut to a whole number: 44100 / 0.91875 gives 48000. A target of 0 asks for no conversion.
    struct Case {
        int target;
        double ratio;
        int frames, rate;
    } cases[] = {{48000, 0.91875, static_cast<int>(44100 / 0.91875), 48000}, {0, 1.0, 44100, 44100},
        {44100, 1.0, 44100, 44100}};
    for (const Case& c : cases) {
        SampleData s;
        s.targetRate = c.target;
        ASSERT_EQ(load(s, "r.wav", simpleWav(1, 16, 44100, data)), kSampleOk);
        EXPECT_DOUBLE_EQ(s.rateRatio, c.ratio);
        EXPECT_EQ(s.frames, c.frames);
        EXPECT_EQ(s.rate, c.rate);
        // The held frames are already at the rate the record states, so playback has nothing left
        // to correct. Preloads, which are not resampled, carry the ratio in this factor instead.
        EXPECT_EQ(s.pitchFactor, 1.0);
    }
}

// Phase 0 at frame 0 and a peak of 0.5, so a test can compute the ideal value of frame i at
// another rate directly from i.
std::vector<float> sineWav(double freq, int rate, int frames)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * i / rate));
    return v;
}

// Raw bytes in the host's order, as the data of a 32-bit float WAV on a little-endian host.
ByteVec floatBytes(const std::vector<float>& v)
{
    ByteVec b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST_F(PcmData, ResampledSineKeepsItsPitchAndIsClean)
{
    // 1 kHz at 44.1 kHz to 48 kHz, from 16-bit words, held as floats.
    const int frames = 44100;
    std::vector<int> words;
    for (float f : sineWav(1000, 44100, frames))
        words.push_back(static_cast<int>(std::lround(f * 32767)));
    SampleData s;
    s.targetRate = 48000;
    s.inflateToFloat = true;
    ASSERT_EQ(load(s, "sine.wav", simpleWav(1, 16, 44100, le16Words(words))), kSampleOk);
    ASSERT_EQ(s.rate, 48000);
    const std::vector<float> out = channelValues(s, 0);

    // Error against the ideal sine at 48 kHz, away from the two ends.
    double signal = 0, noise = 0;
    for (int i = 100; i < s.frames - 100; ++i) {
        // The words were scaled by 32767 but the loader divides by 32768. Without the same factor
        // here that small loss of level would be counted as noise.
        const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0) * 32767 / 32768.0;
        signal += ideal * ideal;
        noise += (out[i] - ideal) * (out[i] - ideal);
    }
    // A ratio of energies, hence 10 and not 20 in front of the logarithm. 60 dB means that the
    // error holds at most a millionth of the sine's energy.
    const double snr = 10 * std::log10(signal / noise);
    EXPECT_GE(snr, 60.0);
    std::printf("resampled 1 kHz sine 44.1 -> 48 kHz: SNR %.1f dB\n", snr);

    // The spectral peak of 4800 frames (10 Hz bins) lies at 1 kHz.
    const int n = 4800;
    int peak = 0;
    double best = 0;
    // A plain Fourier sum for each bin from 1, which leaves out the constant part. 1 kHz makes
    // exactly 100 periods in 4800 frames, so its energy falls into bin 100 without spreading to
    // the neighbours.
    for (int k = 1; k < n / 2; ++k) {
        double re = 0, im = 0;
        // Starts at frame 1000 to stay clear of the beginning of the file, and needs 5800 frames
        // of output.
        for (int i = 0; i < n; ++i) {
            re += out[1000 + i] * std::cos(2 * std::numbers::pi * k * i / n);
            im -= out[1000 + i] * std::sin(2 * std::numbers::pi * k * i / n);
        }
        if (re * re + im * im > best)
            best = re * re + im * im, peak = k;
    }
    EXPECT_EQ(peak * 10, 1000);
}

// 96000 frames cross three boundaries, at 24576, 49152 and 73728. One frame lost or doubled there
// would shift the phase by 2 pi x 441 / 96000 = 0.029, an error of up to 0.014 for a peak of 0.5,
// well above the limit of 0.001.
TEST_F(PcmData, DownsamplingIsSeamlessAcrossReadChunks)
{
    // 96 kHz float mono: 24576 frames per read chunk; several chunk boundaries.
    const int frames = 96000;
    SampleData s;
    s.targetRate = 44100;
    ASSERT_EQ(load(s, "hi.wav", simpleWav(1, 32, 96000, floatBytes(sineWav(441, 96000, frames)))), kSampleOk);
    ASSERT_EQ(s.frames, static_cast<int>(frames / (96000 / 44100.0)));
    const std::vector<float> out = channelValues(s, 0);
    double worst = 0;
    // Two frames at each end are left out, because interpolation there reaches past the stored
    // sine.
    for (int i = 2; i < s.frames - 2; ++i) {
        const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 441 * i / 44100.0);
        worst = std::max(worst, std::abs(out[i] - ideal));
    }
    EXPECT_LT(worst, 1e-3);
    std::printf("96 -> 44.1 kHz largest deviation from the ideal sine: %.2e\n", worst);

    // Stereo 24-bit: both channels stay in step across the boundaries.
    ByteVec data;
    const std::vector<float> sine = sineWav(441, 96000, frames);
    for (float f : sine) {
        const int w = static_cast<int>(std::lround(f * 8388607));
        for (int c = 0; c < 2; ++c) {
            // The right channel is the left one negated, so swapped channels or a slip of one
            // against the other show up as a large error.
            const int v = c ? -w : w;
            data.push_back(static_cast<unsigned char>(v));
            data.push_back(static_cast<unsigned char>(v >> 8));
            data.push_back(static_cast<unsigned char>(v >> 16));
        }
    }
    SampleData st;
    st.targetRate = 44100;
    ASSERT_EQ(load(st, "st.wav", simpleWav(2, 24, 96000, data)), kSampleOk);
    EXPECT_EQ(st.format, kSampleFormat24);
    double worstStereo = 0;
    for (int i = 2; i < st.frames - 2; ++i) {
        const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 441 * i / 44100.0);
        // The right channel is compared by adding the ideal value, since it holds the negated
        // sine.
        worstStereo = std::max({worstStereo, std::abs(st.channelBuffer(0)->valueAt(i) - ideal),
            std::abs(st.channelBuffer(1)->valueAt(i) + ideal)});
    }
    EXPECT_LT(worstStereo, 1e-3);
}

// A looped file resampled as it loads: its loop is read as playback wraps it
// (the frames after the loop in the file are a tail that does not continue
// it) and fitted to whole frames at the new rate, and the record's factor
// plays those frames at the file's pitch. 4 periods of 53 frames at 44.1 kHz
// are 230.75 frames at 48 kHz; 6 of 49 are 320 exactly, and a file at the
// engine's rate is held as it is: both keep the factor at exactly 1.
TEST_F(PcmData, ResampledLoopsWrapInPhaseAtTheFilesPitch)
{
    constexpr int kLoopStart = 1000, kTail = 100, kEngineRate = 48000;
    constexpr double kAmplitude = 16000.0;
    struct Shape {
        const char* what;
        int rate, period, periods;
        // True where the loop length is not whole at the new rate, so that the factor has to
        // differ from 1; the exact check is then skipped and the pitch check at the end covers it.
        bool fitted;
    } const shapes[] = {
        {"a loop of 230.75 frames at the new rate", 44100, 53, 4, true},
        {"a loop of whole frames at the new rate", 44100, 49, 6, false},
        {"a file at the engine's rate", 48000, 53, 4, false},
    };
    enum Format { kWav, kAiff, kSnd };
    for (const Format format : {kWav, kAiff, kSnd}) {
        for (const Shape& shape : shapes) {
            const char* formatName = format == kWav ? "WAV smpl" : format == kAiff ? "AIFF MARK/INST" : "SND";
            SCOPED_TRACE(std::string(formatName) + ", " + shape.what);
            // The first frame after the loop: 1000 + 4 x 53 = 1212 for the first shape. The
            // formats below state this end in different ways.
            const int loopEnd = kLoopStart + shape.period * shape.periods;
            const int frames = loopEnd + kTail;
            std::vector<int> words;
            // Start and end lie a whole number of periods apart, so the sine continues smoothly
            // from the last loop frame to the first. The tail is a constant of opposite level to
            // the sine's crest, which makes any interpolation into it visible as a jump.
            for (int i = 0; i < frames; ++i)
                words.push_back(i < loopEnd ? static_cast<int>(std::lround(
                                    kAmplitude * std::sin(2.0 * std::numbers::pi * i / shape.period)))
                                            : static_cast<int>(-0.8 * kAmplitude));
            ByteVec file;
            if (format == kWav) {
                // A smpl chunk names the last frame inside the loop, hence loopEnd - 1.
                file = riffFile({{"fmt ", fmtChunk(1, 1, static_cast<std::uint32_t>(shape.rate), 16)},
                    {"data", le16Words(words)},
                    {"smpl", smplChunk(60, {{kLoopStart, static_cast<std::uint32_t>(loopEnd - 1), 0}})}});
            } else if (format == kAiff) {
                ByteVec be;
                for (int w : words) {
                    be.push_back(static_cast<unsigned char>(w >> 8));
                    be.push_back(static_cast<unsigned char>(w));
                }
                // An AIFF marker sits between frames, so the end marker takes loopEnd itself. The
                // INST chunk refers to the markers by their ids, 1 and 2.
                file = formFile("AIFF",
                    {{"COMM", commChunk(1, static_cast<std::uint32_t>(frames), 16, shape.rate)},
                        {"SSND", ssndChunk(be)},
                        {"MARK",
                            markChunk(
                                {{1, kLoopStart, "begin"}, {2, static_cast<std::uint32_t>(loopEnd), "end"}})},
                        {"INST", instChunk(60, 1, 1, 2, 0, 0, 0)}});
            } else {
                // The SND header gives the end of the loop and its length; the start follows as
                // the difference.
                SndHeader h;
                h.end = frames;
                h.loopEnd = loopEnd;
                h.loopLength = static_cast<std::uint32_t>(loopEnd - kLoopStart);
                h.loopOn = 1;
                h.rate = static_cast<std::uint16_t>(shape.rate);
                file = sndFile(h, le16Words(words));
            }
            SampleData s;
            s.targetRate = kEngineRate;
            ASSERT_EQ(load(s,
                          format == kWav        ? "l.wav"
                              : format == kAiff ? "l.aif"
                                                : "l.snd",
                          file),
                kSampleOk);
            ASSERT_EQ(s.rate, kEngineRate);

            // The loop's ends on the frames nearest to the file's.
            const double scale = static_cast<double>(kEngineRate) / shape.rate;
            const SampleLoop& loop = s.loops[0];
            // For the first shape the start is 1088.44 and the end 1319.18, so the held loop runs
            // from 1088 to 1319: 231 frames in place of 230.75. Both ends are rounded on their
            // own, and the length follows from them.
            EXPECT_EQ(loop.start, std::llround(kLoopStart * scale));
            EXPECT_EQ(loop.start + loop.length, std::llround(loopEnd * scale));
            if (!shape.fitted) {
                EXPECT_EQ(s.loopFitFactor, 1.0);
            }

            // Passes of the held loop, one after the other as playback wraps.
            const std::vector<float> held = channelValues(s, 0);
            // Guards the iterator arithmetic below, which would run past the vector if the loop
            // ended beyond the held frames.
            ASSERT_GE(static_cast<int>(held.size()), loop.start + loop.length);
            std::vector<float> passes;
            // Twenty passes give nineteen joints, and enough periods for a fine measurement of the
            // pitch.
            for (int pass = 0; pass < 20; ++pass)
                passes.insert(
                    passes.end(), held.begin() + loop.start, held.begin() + loop.start + loop.length);
            double peak = 0.0, worst = 0.0;
            std::size_t at = 0;
            // The second difference stays small on a smooth sine but grows at a jump or a kink, so
            // one test covers both the level and the slope at the joints.
            for (std::size_t i = 1; i + 1 < passes.size(); ++i) {
                peak = std::max(peak, std::fabs(static_cast<double>(passes[i])));
                const double d2
                    = std::fabs(static_cast<double>(passes[i + 1]) - 2.0 * passes[i] + passes[i - 1]);
                if (d2 > worst)
                    worst = d2, at = i;
            }
            // A sine's second difference is at most its peak times the squared
            // step of its phase.
            const double step = 2.0 * std::numbers::pi / (shape.period * scale);
            // For the first shape the bound is about 1.25 x 0.488 x 0.109 squared = 0.007. A loop
            // end that read the tail would miss it by far, as the tail lies near -0.39.
            EXPECT_LT(worst, 1.25 * peak * step * step) << "at frame " << at % loop.length << " of the loop";

            // Played at the record's factor, a period lasts as long as the
            // file's does at the new rate.
            const double played = testsupport::framesPerPeriod(passes) / s.loopFitFactor;
            EXPECT_NEAR(1200.0 * std::log2(played / (shape.period * scale)), 0.0, 0.1);
        }
    }
}

TEST_F(PcmData, Preloads)
{
    // 1000 stereo frames of 4 bytes, 4000 bytes in all. The preload limit counts bytes, so 4000
    // just covers the file and 400 holds 100 frames.
    const ByteVec data(2 * 2 * 1000, 1);
    tmp.write("p.wav", simpleWav(2, 16, 44100, data));

    // A limit at or above the data size loads everything (resampled).
    SampleData whole;
    whole.preloadLimit = 4000;
    whole.targetRate = 48000;
    ASSERT_EQ(loadSampleFile(whole, tmp.path("p.wav"), true, 0), kSampleOk);
    EXPECT_FALSE(whole.preloaded);
    EXPECT_EQ(whole.rate, 48000);

    // A smaller one keeps only the preload, at the file's rate.
    SampleData part;
    part.preloadLimit = 400;
    part.targetRate = 48000;
    ASSERT_EQ(loadSampleFile(part, tmp.path("p.wav"), true, 0), kSampleOk);
    EXPECT_TRUE(part.preloaded);
    EXPECT_EQ(part.rate, 44100);
    // The record still states the length of the whole file; only the channel buffer is cut to 100
    // frames.
    EXPECT_EQ(part.frames, 1000);
    // The preload is not resampled, so the factor of 0.91875 tells playback how fast to step
    // through frames at 44.1 kHz.
    EXPECT_DOUBLE_EQ(part.pitchFactor, 44100.0 / 48000.0);
    EXPECT_EQ(part.channels16[0].frameCount(), 100);
    // The record names a shared slot whose file stays open, so the remaining frames can still be
    // read.
    EXPECT_GE(part.sharedFileIndex, 0);
    EXPECT_TRUE(streamingFileSlot(part.sharedFileIndex).file.isOpen());
    // A preloaded record cannot be written.
    EXPECT_EQ(writeWaveFile(part, tmp.path("out.wav"), 0, nullptr, false), kSampleNoPreload);

    // 8-bit samples are loaded whole whatever the limit.
    SampleData eight;
    eight.preloadLimit = 10;
    tmp.write("e.wav", simpleWav(1, 8, 22050, ByteVec(500, 0xC0)));
    ASSERT_EQ(loadSampleFile(eight, tmp.path("e.wav"), true, 0), kSampleOk);
    EXPECT_FALSE(eight.preloaded);
    EXPECT_EQ(eight.frames, 500);
    EXPECT_TRUE(eight.isLoaded());
    // The slots do not belong to the records; without this their files would stay open into later
    // tests.
    closeStreamingFiles();
}

TEST_F(PcmData, PreloadsThroughTheStreamingExtension)
{
    // 16-bit stereo and 24-bit big-endian mono, numbered frames.
    std::vector<int> words;
    // The left channel counts up and the right one down, so each frame shows both its position and
    // its channel.
    for (int i = 0; i < 2000; ++i)
        words.push_back(i), words.push_back(-i);
    tmp.write("s.wav", simpleWav(2, 16, 44100, le16Words(words)));
    ByteVec be24;
    for (int i = 0; i < 1000; ++i)
        be24.push_back(0), be24.push_back(static_cast<unsigned char>(i >> 8)),
            be24.push_back(static_cast<unsigned char>(i));
    tmp.write(
        "m.aif", formFile("AIFF", {{"COMM", commChunk(1, 1000, 24, 44100)}, {"SSND", ssndChunk(be24)}}));

    // Has to come before the loads, since the extension is what fills the preload buffers.
    ASSERT_TRUE(bindStreamingExtension());
    SampleData s;
    s.preloadLimit = 400; // 100 frames
    // The last argument is the first frame to preload: with 50, buffer frame 0 holds file frame
    // 50.
    ASSERT_EQ(loadSampleFile(s, tmp.path("s.wav"), true, 50), kSampleOk);
    ASSERT_TRUE(s.preloaded);
    ASSERT_EQ(s.channels16[0].frameCount(), 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(s.channels16[0].frames()[i], 50 + i);
        EXPECT_EQ(s.channels16[1].frames()[i], -(50 + i));
    }
    SampleData m;
    m.preloadLimit = 30; // 10 frames
    ASSERT_EQ(loadSampleFile(m, tmp.path("m.aif"), true, 0), kSampleOk);
    ASSERT_TRUE(m.preloaded);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(m.channels24[0].wordAt(i), i);
    releaseStreamingExtension();

    // Without the extension the preload stays silent.
    SampleData silent;
    silent.preloadLimit = 400;
    ASSERT_EQ(loadSampleFile(silent, tmp.path("s.wav"), true, 50), kSampleOk);
    // With the extension bound, this frame would hold 60.
    EXPECT_EQ(silent.channels16[0].frames()[10], 0);
    closeStreamingFiles();
}

TEST_F(PcmData, Windows)
{
    // 200000 frames of 16-bit mono numbered by their index.
    std::vector<int> words;
    // The mask keeps the numbers within a positive 16-bit word; they start again at 0 every 32768
    // frames.
    for (int i = 0; i < 200000; ++i)
        words.push_back(i & 0x7FFF);
    tmp.write("w.wav", simpleWav(1, 16, 44100, le16Words(words)));

    SampleData s;
    s.windowState = WindowState::Requested;
    s.windowStart = 1000;
    s.targetRate = 22050;
    ASSERT_EQ(loadSampleFile(s, tmp.path("w.wav"), true, 0), kSampleOk);
    // The load moves the state on from Requested, and the same record can then be given a new
    // start and loaded again without another request.
    EXPECT_EQ(s.windowState, WindowState::Reading);
    EXPECT_EQ(s.frames, kWindowFrames);
    EXPECT_EQ(s.channels16[0].frames()[0], 1000);
    // A window keeps the file's own frames, so the target rate shows only here: 44100 / 22050. The
    // first frame is 1000 unscaled for the same reason.
    EXPECT_DOUBLE_EQ(s.pitchFactor, 2.0);

    // A later window near the end reads only the frames that exist.
    s.windowStart = 150000;
    ASSERT_EQ(loadSampleFile(s, tmp.path("w.wav"), true, 0), kSampleOk);
    // 200000 - 150000 frames are left.
    EXPECT_EQ(s.frames, 50000);
    EXPECT_EQ(s.channels16[0].frames()[1], (150001 & 0x7FFF));
    // Still 2 and not 4: loading again sets the factor afresh and does not multiply it.
    EXPECT_DOUBLE_EQ(s.pitchFactor, 2.0);
    EXPECT_EQ(s.path, tmp.path("w.wav"));

    // A window beyond the end.
    s.windowStart = 400000;
    EXPECT_NE(loadSampleFile(s, tmp.path("w.wav"), true, 0), kSampleOk);
}

} // namespace

TEST_F(PcmData, TwentyFourBitToFloatKernelsAgree)
{
    // Odd frame counts across a chunk boundary, with the extremes and a
    // ramp of every byte pattern in the low bytes.
    const std::vector<std::int32_t> special = {0, 1, -1, 8388607, -8388608, 4194304, -4194305};
    for (int channels : {1, 2}) {
        // 32775 frames. A block of 98304 bytes holds 32768 mono or 16384 stereo frames, so both
        // layouts end with seven frames after the last full block.
        const int frames = 98304 / 3 + 7;
        ByteVec data;
        std::vector<float> expected;
        for (int i = 0; i < frames * channels; ++i) {
            // The special words come first. After them the product is taken in unsigned
            // arithmetic, because at the highest index, 65549, it is about 2.65 billion and would
            // overflow a signed int; masking and subtracting brings it into the 24-bit range.
            const std::int32_t w = i < static_cast<int>(special.size())
                ? special[i]
                : static_cast<std::int32_t>((static_cast<std::uint32_t>(i) * 40503u) & 0xFFFFFFu) - 0x800000;
            data.push_back(static_cast<unsigned char>(w));
            data.push_back(static_cast<unsigned char>(w >> 8));
            data.push_back(static_cast<unsigned char>(w >> 16));
            // Each 24-bit value fits a float exactly, which is why the loop below may compare with
            // != and no tolerance.
            expected.push_back(static_cast<float>(w) / 8388608.0f);
        }
        tmp.write("k.wav", simpleWav(static_cast<std::uint16_t>(channels), 24, 44100, data));
        for (bool vectorised : {false, true}) {
            // A switch for the whole process, set back to true after both runs.
            setUnpack24Vectorised(vectorised);
            SampleData s;
            s.inflateToFloat = true;
            ASSERT_EQ(loadSampleFile(s, tmp.path("k.wav"), true, 0), kSampleOk);
            ASSERT_EQ(s.frames, frames);
            // Mismatches are counted so that a broken kernel gives one message and not tens of
            // thousands.
            int wrong = 0;
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < channels; ++c)
                    wrong += s.channelsFloat[c].frames()[i]
                        != expected[static_cast<std::size_t>(i * channels + c)];
            EXPECT_EQ(wrong, 0) << channels << " channels, vectorised " << vectorised;
        }
        setUnpack24Vectorised(true);
    }
    // The kernels themselves, on every short length (the vectorised one
    // must stop before reading past the last frame).
    for (int channels : {1, 2})
        for (int n = 0; n < 12; ++n) {
            // Exactly the bytes of n frames, none at all for 0, so a read past the last frame
            // leaves the block, where a memory checker can notice it.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(3 * channels * n));
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
            // Sixteen zeros where at most eleven frames are written. Comparing the whole vectors
            // also shows a kernel that writes beyond n, or into the second channel of a mono run,
            // when the other does not.
            std::vector<float> a(16), b(16), a2(16), b2(16);
            float* portable[2] = {a.data(), a2.data()};
            float* chosen[2] = {b.data(), b2.data()};
            portableUnpack24ToFloat()(bytes.data(), channels, n, portable);
            unpack24ToFloat()(bytes.data(), channels, n, chosen);
            EXPECT_EQ(a, b);
            EXPECT_EQ(a2, b2);
        }
}
