/*
 * Exercises the sample-rate converter and the MIDI clock tracker with inputs whose results can be
 * worked out by hand. A converter gets its kernel from setRatio first; convert then carries filter
 * history from one call to the next until reset clears it, so several tests convert twice and
 * judge the second pass. The tracker is fed clock ticks with millisecond stamps, usually between
 * beginBlock and timeInfo, and has to see a long regular run before it reports a lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/devices/MidiClockSync.h"
#include "dsp/devices/RateConverter.h"

TEST(RateConverter, RatioSelection)
{
    TRateConverter c(2);
    EXPECT_TRUE(c.setRatio(4, 2, true)); // reduced to 2:1
    EXPECT_EQ(c.ratioIn(), 2);
    EXPECT_EQ(c.ratioOut(), 1);
    TRateKernel k21 = c.kernel();
    // 2:4 is 1:2 in lowest terms, a ratio that a converter built with 1 accepts further down, so
    // the refusal does not hold for every converter.
    EXPECT_FALSE(c.setRatio(2, 4, true)); // no kernel: the previous stays
    EXPECT_EQ(c.kernel(), k21);
    EXPECT_FALSE(c.setRatio(5, 3, true));
    EXPECT_EQ(c.kernel(), k21);
}

// Constant input through every kernel: 1.0 out, except where the single-precision
// weights do not sum to one.
TEST(RateConverter, ConstantInputThroughEveryKernel)
{
    struct Case {
        int in, out;
        std::vector<float> expect; // one group of outputs once the state is filled
    } cases[] = {
        {1, 1, {1.0f}},
        {2, 1, {1.0f}},
        {3, 1, {0.9999f}},
        {4, 1, {1.0f}},
        {1, 3, {1.0f, 1.0f, 1.0f}},
        {1, 4, {1.0f, 1.0f, 1.0f, 1.0f}},
        {3, 2, {1.0f, 1.00005f}},
        {2, 3, {1.0f, 1.0f, 1.0f}},
        {4, 3, {1.0f, 1.0f, 1.0f}},
        {3, 4, {1.0001f, 1.0f, 1.0001f, 1.0f}},
        {1, 2, {1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + ":" + std::to_string(c.out));
        TRateConverter conv(1);
        ASSERT_TRUE(conv.setRatio(c.in, c.out, true));
        const int groups = 8;
        // Whole groups only: 3:2 gets 24 inputs for 16 outputs. The -7 fill makes an output that
        // was never written fail the comparison.
        std::vector<float> in(size_t(c.in * groups), 1.0f), out(size_t(c.out * groups), -7.0f);
        conv.convert(0, in.data(), out.data(), int(in.size()));
        conv.convert(0, in.data(), out.data(), int(in.size())); // state now full of ones
        for (int k = 0; k < c.out; ++k)
            EXPECT_NEAR(out[out.size() - size_t(c.out) + size_t(k)], c.expect[size_t(k)], 2e-6f);
    }
}

TEST(RateConverter, KernelsJoinBlocksAndAddOrWrite)
{
    TRateConverter c(1);
    c.setRatio(2, 1, true);
    std::vector<float> in(64), out(32);
    // For 0, 1, 0, 1 the 2:1 weights 0.25, 0.5, 0.25 give 0.5 on either phase. The first call
    // starts from silence, so its first output is only 0.25; the second overwrites it using the 1
    // left in the history.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(i % 2);
    c.convert(0, in.data(), out.data(), 64);
    c.convert(0, in.data(), out.data(), 64);
    for (float v : out)
        EXPECT_FLOAT_EQ(v, 0.5f);
    // The adding family adds to what is there.
    TRateConverter a(1);
    // False picks the adding kernels: the 1.0 already in acc plus 1.0 of input gives 2.0, where a
    // writing kernel would leave 1.0.
    a.setRatio(1, 1, false);
    std::vector<float> acc(4, 1.0f), ones(4, 1.0f);
    a.convert(0, ones.data(), acc.data(), 4);
    EXPECT_FLOAT_EQ(acc[3], 2.0f);
    // After reset the history is silence again.
    c.reset();
    // The last sample converted before the reset was a 1; had it stayed in the history, this
    // output would be 1.0.
    std::vector<float> one(2, 1.0f), y(1);
    c.convert(0, one.data(), y.data(), 2);
    EXPECT_FLOAT_EQ(y[0], 0.75f); // 0.5*1 + 0.25*(0 + 1)
}

TEST(RateConverter, CubicWithUnitStepDelaysByThreeSamples)
{
    float state[6] = {10, 11, 12, 13, 14, 0};
    std::vector<float> in(16), out(16);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(100 + i);
    cubicConvert(in.data(), out.data(), 16, 16, 1.0, state);
    EXPECT_FLOAT_EQ(out[0], 12.0f); // from the history
    EXPECT_FLOAT_EQ(out[1], 13.0f);
    EXPECT_FLOAT_EQ(out[2], 14.0f);
    for (size_t i = 3; i < 16; ++i)
        EXPECT_FLOAT_EQ(out[i], in[i - 3]) << i;
}

TEST(MidiClockSync, TempoFromClockSpacing)
{
    // MIDI sends 24 clocks per quarter note, so 20 ms spacing is 480 ms a beat, or 125 bpm, and 21
    // ms is 504 ms, or 119.05. The positions advance by only 64 frames a tick, so the expected
    // tempo follows from the stamps alone.
    for (auto [ms, bpm] : {std::pair{20, 125.0}, std::pair{21, 119.05}}) {
        MidiClockSync s;
        s.setSampleRate(48000);
        int t = 1000;
        for (int i = 0; i < 2000; ++i, t += ms) {
            s.beginBlock(1000 + i * 64, 64);
            s.clockTick(1000 + i * 64 + 5, 64, 5, t);
        }
        EXPECT_TRUE(s.locked());
        EXPECT_NEAR(s.tempo(), bpm, 0.05);
    }
}

TEST(MidiClockSync, OutliersResetTheLock)
{
    // Ten successive 40 ms gaps after a steady 20 ms clock are tolerated; the eleventh drops the
    // lock and sets the tempo back to 0.
    for (int outliers : {10, 11}) {
        MidiClockSync s;
        int t = 1000, pos = 1;
        for (int i = 0; i < 600; ++i, t += 20)
            s.clockTick(pos++, 64, 5, t);
        ASSERT_TRUE(s.locked());
        t += 20; // 40 ms after the last regular clock
        for (int i = 0; i < outliers; ++i, t += 40)
            s.clockTick(pos++, 64, 5, t);
        EXPECT_EQ(s.locked(), outliers == 10);
        if (outliers == 11) {
            EXPECT_EQ(s.tempo(), 0.0);
        }
    }
}

TEST(MidiClockSync, SongPositionAndSearchingFlags)
{
    MidiClockSync s;
    // One song position unit is six MIDI clocks, so pointer 16 is clock 96, and continuing must
    // resume there instead of at zero.
    s.songPosition(0, 16 * 6); // pointer 16 while stopped
    s.continuePlayback();
    EXPECT_EQ(s.clockCount(), 96);
    s.beginBlock(0, 64);
    EXPECT_EQ(s.timeInfo()->flags, 0); // searching
    // Clocks at frame 0 never lock.
    MidiClockSync z;
    int t = 1000;
    for (int i = 0; i < 500; ++i, t += 20)
        z.clockTick(i + 1, 64, 0, t);
    EXPECT_FALSE(z.locked());
}

TEST(MidiClockSync, LockedReportsTempoPositionAndTransport)
{
    MidiClockSync s;
    s.setSampleRate(48000);
    s.start(0);
    int t = 1000, pos = 1;
    AudioTimeInfo* info = nullptr;
    for (int i = 0; i < 600; ++i, t += 20) {
        // 960 frames at 48 kHz last 20 ms, so each block holds exactly one clock.
        s.beginBlock(pos, 960);
        s.clockTick(pos, 960, 5, t);
        info = s.timeInfo();
        pos += 960;
    }
    ASSERT_TRUE(s.locked());
    // All three bits of the mask must be set at once; other flags may have any value.
    EXPECT_EQ(info->flags & 0x602, 0x602);
    EXPECT_NEAR(info->tempo, 125.0, 1.0);
    EXPECT_GT(info->ppqPos, 0.0);
}

// 1:2 against its definition on a delay line, across two calls.
TEST(RateConverter, UpsampleByTwoFollowsItsDelayLine)
{
    TRateConverter c(1);
    ASSERT_TRUE(c.setRatio(1, 2, true));
    std::vector<float> x(37);
    // Whole numbers from -6 to 6, so the products with 0.5625 and 0.0625 are exact in a float.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float((i * 7919) % 13) - 6.0f;
    std::vector<float> y(74);
    c.convert(0, x.data(), y.data(), 20);
    c.convert(0, x.data() + 20, y.data() + 40, 17);
    float d[6] = {0, 0, 0, 0, 0, 0};
    for (size_t n = 0; n < x.size(); ++n) {
        // x[n] is the newest input and d the six before it, so d may shift only after both
        // comparisons. For n = 0 this gives -0.0625 * (0 - 6) = 0.375.
        EXPECT_FLOAT_EQ(y[2 * n], 0.5625f * (d[2] + d[4]) - 0.0625f * (d[0] + x[n])) << n;
        EXPECT_FLOAT_EQ(y[2 * n + 1], d[3]) << n;
        for (int k = 0; k < 5; ++k)
            d[k] = d[k + 1];
        d[5] = x[n];
    }
}

// Millisecond stamps and frame positions wrap (after 24.8 days and a day of
// audio): the tracker measures across the wrap as anywhere else.
TEST(MidiClockSync, TempoIsMeasuredAcrossWrappingStamps)
{
    MidiClockSync s;
    s.setSampleRate(48000);
    s.start(0);
    int t = std::numeric_limits<int>::max() - 3000; // wraps after 150 ticks
    int pos = std::numeric_limits<int>::max() - 100 * 960;
    for (int i = 0; i < 600; ++i) {
        s.beginBlock(pos, 960);
        s.clockTick(pos == 0 ? 1 : pos, 960, 5, t);
        // Adding as uint32_t makes the wrap well defined; overflowing a signed int would be
        // undefined behaviour.
        pos = int(uint32_t(pos) + 960u);
        t = int(uint32_t(t) + 20u);
    }
    ASSERT_TRUE(s.locked());
    EXPECT_NEAR(s.timeInfo()->tempo, 125.0, 1.0);
}
