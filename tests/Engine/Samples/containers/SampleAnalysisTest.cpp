// Frame values, the cache window, the energy curve and the marker analyses.
#include "Engine/Samples/SampleAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>

using namespace zorvik;
namespace fs = std::filesystem;

namespace {

// Tests reading single frame values from samples in memory and from files on disk, and the energy
// curve and marker analyses that work on whole samples. A sample with just a path is read through
// one window of 128000 frames held in scratchSample(), which all such samples share. EnergyCurve
// is a shared instance too, so the fixture resets both before a test. Expected values come from
// formulas, such as waveValue() for the files, so a frame read from the wrong place shows up.
void le(std::string& s, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Neighbouring frames differ by 7 and the pattern repeats after 30011 frames, so a window that is
// off by one frame gives a wrong value. The range is -15000 to 15010, which fits 16 bits; frame
// 128000 gives 25681 - 15000 = 10681.
std::int16_t waveValue(std::int32_t i)
{
    return static_cast<std::int16_t>((i * 7) % 30011 - 15000);
}

// A 16-bit mono WAV file of frames frames.
void writeWave(const std::string& name, std::int32_t frames)
{
    // The data is built first because the chunk sizes written in front of it depend on its length.
    std::string data;
    for (std::int32_t i = 0; i < frames; ++i)
        le(data, static_cast<std::uint16_t>(waveValue(i)), 2);
    std::string fmt;
    le(fmt, 1, 2);
    le(fmt, 1, 2);
    le(fmt, 44100, 4);
    // Bytes per second: 44100 frames of one channel with 2 bytes each. The block size of 2 and the
    // 16 bits after it must agree with this.
    le(fmt, 88200, 4);
    le(fmt, 2, 2);
    le(fmt, 16, 2);
    std::string body = "WAVEfmt ";
    le(body, 16, 4);
    body += fmt + "data";
    le(body, static_cast<std::uint32_t>(data.size()), 4);
    body += data;
    std::string file = "RIFF";
    // The RIFF size counts what follows it, not the 8 bytes before: 1000 frames give 36 + 2000 =
    // 2036 in a file of 2044 bytes.
    le(file, static_cast<std::uint32_t>(body.size()), 4);
    std::ofstream(name, std::ios::binary) << file << body;
}

LocationPath pathOf(const std::string& native)
{
    LocationPath p;
    p.fromText(String(native.c_str()), LocationPath::kSlash);
    return p;
}

class Analysis : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zorvik-analysis-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        // The scratch sample outlives a test. A window or path left by an earlier one could be
        // taken for a match, so each test starts without either.
        scratchSample().releaseBuffers();
        scratchSample().path.clear();
        scratchSample().windowState = WindowState::Whole;
        scratchSample().windowStart = 0;
        EnergyCurve::instance().clear();
    }
    void TearDown() override
    {
        scratchSample().releaseBuffers();
        scratchSample().path.clear();
        scratchSample().windowState = WindowState::Whole;
        fs::remove_all(m_folder);
    }
    std::string m_folder;
};

} // namespace

TEST_F(Analysis, ValuesInMemory)
{
    SampleData f;
    f.allocate(2, 32, 44100.0f, 4);
    ASSERT_TRUE(f.isLoaded());
    // Floats are clipped to -1..1, multiplied by 32767 and cut toward zero: -0.5 gives -16383.5
    // and so -16383, 0.99999 gives 32766, and -1.5 ends at -32767, not -32768.
    const float left[] = {1.5f, -0.5f, -1.5f, 0.99999f};
    for (int i = 0; i < 4; ++i) {
        f.channelsFloat[0].frames()[i] = left[i];
        f.channelsFloat[1].frames()[i] = 0.25f;
    }
    struct Case {
        std::uint32_t frame;
        std::int32_t channel;
        std::int32_t value;
    };
    // The last five cases read 0 or check the second channel: channels 2 and -1 do not exist,
    // frame 4 is one past the end, and 0xFFFFFFFF would be -1 if it were taken as signed.
    for (const Case& c : {Case{0, 0, 32767}, Case{1, 0, -16383}, Case{2, 0, -32767}, Case{3, 0, 32766},
             Case{0, 1, 8191}, Case{0, 2, 0}, Case{0, -1, 0}, Case{4, 0, 0}, Case{0xFFFFFFFFu, 0, 0}})
        EXPECT_EQ(sampleValueAt(f, c.frame, c.channel), c.value) << c.frame << "/" << c.channel;

    SampleData w;
    w.allocate(1, 24, 44100.0f, 2);
    ASSERT_TRUE(w.isLoaded());
    // 24-bit words: the upper 16 bits, sign kept.
    auto put24 = [&](int i, std::int32_t v) {
        std::uint8_t* p = w.channels24[0].frames() + 3 * i;
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
    };
    put24(0, 0x123456);
    // Dropping the low byte rounds down, not toward zero: -0x000101 is stored as 0xFFFEFF, and its
    // upper 16 bits 0xFFFE are -2.
    put24(1, -0x000101);
    EXPECT_EQ(sampleValueAt(w, 0, 0), 0x1234);
    EXPECT_EQ(sampleValueAt(w, 1, 0), -2);

    SampleData s;
    s.allocate(1, 16, 44100.0f, 2);
    // 16-bit words pass through unscaled, so the lowest value -32768 is kept, which a float sample
    // does not reach.
    s.channels16[0].frames()[1] = -32768;
    EXPECT_EQ(sampleValueAt(s, 1, 0), -32768);
}

TEST_F(Analysis, CacheWindowOfAStreamedSample)
{
    const std::string a = m_folder + "/a.wav", b = m_folder + "/b.wav";
    writeWave(a, 300000);
    writeWave(b, 1000);
    // These two get a path but no frames, which sends sampleValueAt() to the file.
    SampleData sa, sb;
    sa.path = pathOf(a);
    sb.path = pathOf(b);
    SampleData& scratch = scratchSample();

    EXPECT_EQ(sampleValueAt(sa, 0, 0), waveValue(0));
    EXPECT_EQ(scratch.windowStart, 0);
    EXPECT_EQ(sampleValueAt(sa, 127999, 0), waveValue(127999));
    EXPECT_EQ(scratch.windowStart, 0);
    // The first window covers frames 0 to 127999. Frame 128000 is the first outside it, and the
    // new window starts at the very frame asked for.
    EXPECT_EQ(sampleValueAt(sa, 128000, 0), waveValue(128000));
    EXPECT_EQ(scratch.windowStart, 128000);
    EXPECT_EQ(sampleValueAt(sa, 299999, 0), waveValue(299999));
    EXPECT_EQ(sampleValueAt(sa, 300000, 0), 0);

    // Switching samples loads the window again each time.
    EXPECT_EQ(sampleValueAt(sb, 5, 0), waveValue(5));
    EXPECT_EQ(scratch.windowStart, 5);
    EXPECT_EQ(sampleValueAt(sa, 10, 0), waveValue(10));
    EXPECT_EQ(scratch.windowStart, 10);
    // Frame 6 lay inside the window that started at 5 for this sample. The start of 6 shows that
    // the window was dropped when the other sample was read in between.
    EXPECT_EQ(sampleValueAt(sb, 6, 0), waveValue(6));
    EXPECT_EQ(scratch.windowStart, 6);
}

TEST_F(Analysis, FailedWindowIsNotRetriedForEveryFrame)
{
    const std::string late = m_folder + "/late.wav";
    SampleData s;
    s.path = pathOf(late);
    // The file does not exist yet, so the read fails, but the window for frames 100 to 128099
    // stays on record with its state at Reading.
    EXPECT_EQ(sampleValueAt(s, 100, 0), 0);
    EXPECT_EQ(scratchSample().windowState, WindowState::Reading);
    // The file appears: the remembered window still reads empty ...
    writeWave(late, 200000);
    EXPECT_EQ(sampleValueAt(s, 101, 0), 0);
    EXPECT_EQ(sampleValueAt(s, 128099, 0), 0);
    // ... until a frame outside it is asked for.
    EXPECT_EQ(sampleValueAt(s, 128100, 0), waveValue(128100));
    EXPECT_EQ(sampleValueAt(s, 128101, 0), waveValue(128101));
}

TEST_F(Analysis, EnergyCurveKeyAndShortSamples)
{
    SampleData s;
    s.allocate(1, 16, 44100.0f, 1000);
    // The sign changes with each frame, which is a tone at half the sample rate. The high-pass
    // lets it through, so its RMS stays near 16000 / 32768 = 0.49, above the 0.4 asked for below.
    for (int i = 0; i < 1000; ++i)
        s.channels16[0].frames()[i] = static_cast<std::int16_t>(i % 2 ? 16000 : -16000);
    EnergyCurve& e = EnergyCurve::instance();
    e.compute(&s, 240, 2000.0f);
    e.compute(&s, 240, 2000.0f);
    // The second call with the same sample, window and cutoff reuses the curve. The count is a
    // running total that clear() does not reset, so no test earlier in the process may have called
    // compute().
    EXPECT_EQ(e.computations(), 1);
    ASSERT_EQ(e.length(), 1000);
    ASSERT_EQ(e.curve().size(), 1000u);
    EXPECT_GT(e.curve()[500], 0.4f);
    EXPECT_EQ(e.curve()[760], 0.0f); // from length - window on: not computed
    e.compute(&s, 240, 0.0f);
    EXPECT_EQ(e.computations(), 2);
    // Emptied as when a sample file starts loading: computed again.
    e.clear();
    e.compute(&s, 240, 0.0f);
    EXPECT_EQ(e.computations(), 3);

    struct Case {
        const char* what;
        std::int32_t window;
    };
    // For these windows the curve still has one value per frame, but they are all zero.
    for (const Case& c :
        {Case{"window as long as the sample", 1000}, Case{"window longer", 5000}, Case{"window 1", 1}}) {
        SCOPED_TRACE(c.what);
        e.compute(&s, c.window, 2000.0f);
        ASSERT_EQ(e.curve().size(), 1000u);
        for (float v : e.curve())
            ASSERT_EQ(v, 0.0f);
    }
}

TEST_F(Analysis, EnergyCurveHighPassFollowsTheSampleRate)
{
    // A 2 kHz high-pass passes a tone at a quarter of the rate and stops one
    // at 100 Hz, whatever the sample's rate; the engine's filter rate is not
    // involved.
    for (int rate : {22050, 44100, 96000}) {
        SCOPED_TRACE(rate);
        double c[5];
        EnergyCurve::designHighpass(2000.0, rate, c);
        // Evaluates the filter's transfer function on the unit circle, with v as a delay of one
        // frame. c[0] to c[2] weight the input and c[3] and c[4] the earlier output; the minus
        // signs mean that the feedback terms are added in the filter itself.
        auto gain = [&](double hz) {
            const std::complex<double> v = std::polar(1.0, -2.0 * M_PI * hz / rate);
            return std::abs((c[0] + c[1] * v + c[2] * v * v) / (1.0 - c[3] * v - c[4] * v * v));
        };
        EXPECT_NEAR(gain(rate / 2.0), 1.0, 1e-9);
        EXPECT_LT(gain(0.0), 1e-9);
        EXPECT_LT(gain(100.0), 0.01);
        EXPECT_NEAR(gain(2000.0), 0.707, 0.08);
        EXPECT_GT(gain(rate / 4.0), 0.95);

        // The stopped tone has a peak of 0.5 and a gain under 0.01, so it stays below 0.005. The
        // passed one keeps about 0.5 / sqrt(2) = 0.354.
        for (double hz : {100.0, rate / 4.0}) {
            SampleData s;
            s.allocate(1, 32, static_cast<float>(rate), 20000);
            for (int i = 0; i < 20000; ++i)
                s.channelsFloat[0].frames()[i]
                    = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * i / rate));
            EnergyCurve::instance().compute(&s, 240, 2000.0f);
            // Frame 15000 is long after the filter has settled and well before the last 240
            // frames, which are not computed.
            const float rms = EnergyCurve::instance().curve()[15000];
            if (hz < 1000.0)
                EXPECT_LT(rms, 0.005f);
            else
                EXPECT_NEAR(rms, 0.5f / std::sqrt(2.0f), 0.03f);
            // The next s may lie at the same address with the same length, so the curve must not
            // outlive the sample it was made from.
            EnergyCurve::instance().clear();
        }
    }
}

TEST_F(Analysis, MarkerAnalysesNeedData)
{
    SampleData empty;
    empty.targetRate = 48000;
    EXPECT_EQ(detectPeriodMarkers(empty, nullptr), 0);
    EXPECT_EQ(detectOnsetMarkers(empty, 2), 0);
    // The list takes over the sample's target rate even though the analysis found no data and
    // returned 0.
    EXPECT_EQ(empty.periodList().sampleRate, 48000.0f);

    SampleData tone;
    tone.allocate(1, 16, 44100.0f, 44100);
    tone.targetRate = 44100;
    // One second at 220 Hz holds about 220 periods; the check below asks for just more than two
    // markers, so it does not depend on the exact number found.
    for (int i = 0; i < 44100; ++i)
        tone.channels16[0].frames()[i]
            = static_cast<std::int16_t>(12000 * std::sin(2.0 * M_PI * 220.0 * i / 44100.0));
    EXPECT_EQ(detectPeriodMarkers(tone, nullptr), 1);
    EXPECT_GT(tone.periodList().count(), 2);
    EXPECT_EQ(tone.periodList().sampleRate, 44100.0f);
    EXPECT_EQ(detectOnsetMarkers(tone, 2), 1);
    EXPECT_GE(tone.onsetList().count(), 2); // framed by markers at 0 and the end
}
