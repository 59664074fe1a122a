// The sample editor's waveform columns against a plain minimum and maximum
// over the frames each column covers, and the play cursor.
#include "Engine/Core/WaveformData.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "tests/Engine/Core/OneZoneEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvik {
namespace {

// Checks the minimum and maximum pairs that the engine computes for waveform columns, and the play
// position reported for a zone. A test fills the rig's sample with a repeatable pattern, makes a
// request whose output points into the fixture's buffer, and compares the result with ranges taken
// straight from the frames. Narrow columns are read from the frames and wide ones from the
// precomputed overview, and the two linear and power-of-two entry points treat columns past the
// end differently. Values are 16-bit sample values multiplied by this scale, so -32768 becomes -1.
constexpr float kScale = 1.0f / 32768.0f;

// Holds the engine with its single zone and the output buffer. The buffer is shared by all
// requests of a test, so a result needed later must be copied before the next request() call
// overwrites it.
class Waveform : public ::testing::Test {
protected:
    /// A zone of a 16-bit sample of `frames` frames and `channels` channels
    /// holding an uneven pattern (each channel its own).
    void sampleOf(std::int32_t frames, std::int32_t channels)
    {
        rig.build(frames);
        // The rig has already filled the sample; its buffers and overview are dropped so that
        // nothing computed from the old frames is taken for the new ones.
        rig.sample.releaseBuffers();
        rig.sample.overview.entries.clearAll();
        rig.sample.overview.points = 0;
        rig.sample.allocate(channels, 16, 48000.0f, frames);
        // A fixed seed and unsigned wrap-around give the same pattern on each run.
        std::uint32_t x = 99u;
        for (std::int32_t c = 0; c < channels; ++c) {
            std::int16_t* f = rig.sample.channels16[c].frames();
            for (std::int32_t i = 0; i < frames; ++i) {
                x = x * 1664525u + 1013904223u;
                // The top 15 bits give 0 to 32767, shifted here to -16384 to 16383.
                const auto noise = static_cast<std::int32_t>(x >> 17) - 16384;
                // The offset flips every 300 frames and grows with the channel: channel 0 moves
                // between 6000 and -4500, channel 1 between 12000 and -9000. Mixed-up channels or
                // shifted columns therefore show.
                f[i] = static_cast<std::int16_t>(
                    std::clamp(noise + ((i / 300) % 2 ? 12000 : -9000) * (c + 1) / 2, -32768, 32767));
            }
        }
    }
    /// The lowest and highest value of channel c over frames [first, first + n).
    std::pair<float, float> direct(std::int32_t c, std::int64_t first, std::int64_t n) const
    {
        const std::int16_t* f = rig.sample.channels16[c].frames();
        // The range is cut to the sample's frames. If nothing is left, the start values stay and
        // the pair is inverted, with the low above the high.
        std::int32_t lo = 32767, hi = -32768;
        for (std::int64_t i = std::max<std::int64_t>(first, 0);
             i < std::min<std::int64_t>(first + n, rig.sample.frames); ++i) {
            lo = std::min<std::int32_t>(lo, f[i]);
            hi = std::max<std::int32_t>(hi, f[i]);
        }
        return {static_cast<float>(lo) * kScale, static_cast<float>(hi) * kScale};
    }
    WaveformRequest request(std::int32_t start, std::int32_t columns)
    {
        // There is room for two channels of low and high values. The fill of 99 lies outside the
        // scaled range, so columns that were not written can be recognised.
        out.assign(static_cast<std::size_t>(4 * columns), 99.0f);
        WaveformRequest r;
        r.slot = 0;
        r.zone = 0;
        r.startFrame = start;
        r.columns = columns;
        r.out = out.data();
        return r;
    }
    std::pair<float, float> column(std::int32_t c, std::int32_t k, std::int32_t columns) const
    {
        // Pairs are stored channel after channel: with 100 columns, column 3 of channel 1 starts
        // at 2 * (100 + 3) = 206.
        const std::size_t at = 2
            * (static_cast<std::size_t>(c) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(k));
        return {out[at], out[at + 1]};
    }

    testrig::OneZoneEngine rig;
    std::vector<float> out;
};

TEST_F(Waveform, ColumnsHoldTheRangeOfTheirFramesFromFramesOrOverview)
{
    sampleOf(64000, 2);
    // The starts and widths of the wide cases are multiples of 128 frames, the span of an overview
    // entry, so the overview can match the frames exactly; 1280, for instance, is entry 10.
    struct Case {
        float framesPerColumn;
        std::int32_t start, columns;
    } const cases[] = {{16.0f, 0, 100}, {16.0f, 4000, 50}, {1.0f, 700, 40}, {256.0f, 0, 100},
        {256.0f, 1280, 200}, {256.0f, 40960, 100}, {1024.0f, 128, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "f " << c.framesPerColumn << " start " << c.start);
        WaveformRequest r = request(c.start, c.columns);
        r.framesPerColumn = c.framesPerColumn;
        ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
        EXPECT_EQ(r.channelsDone, 2);
        // Here the columns past the end of the overview count as done as well.
        EXPECT_EQ(r.columnsDone, c.columns);
        const auto f = static_cast<std::int64_t>(c.framesPerColumn);
        for (std::int32_t ch = 0; ch < 2; ++ch)
            for (std::int32_t k = 0; k < c.columns; ++k) {
                const std::int64_t first = c.start + k * f;
                // Only the start at 40960 gets here: column 89 covers frames 63744 to 63999 and
                // still fits, while columns 90 to 99 do not and hold the inverted pair of an empty
                // range.
                if (first + f > 64000) {
                    EXPECT_EQ(column(ch, k, c.columns), std::make_pair(32767.0f * kScale, -1.0f))
                        << "past the overview: nothing read, " << k;
                    continue;
                }
                EXPECT_EQ(column(ch, k, c.columns), direct(ch, first, f))
                    << "channel " << ch << " column " << k;
            }
    }
}

TEST_F(Waveform, WideColumnsNeverTouchTheFrames)
{
    sampleOf(64000, 2);
    WaveformRequest r = request(0, 50);
    r.framesPerColumn = 1000.0f;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    const std::vector<float> first = out;
    // Frames silenced behind the overview's back: wide columns still show the overview.
    std::fill_n(rig.sample.channels16[0].frames(), 64000, std::int16_t{0});
    std::fill_n(rig.sample.channels16[1].frames(), 64000, std::int16_t{0});
    r = request(0, 50);
    r.framesPerColumn = 1000.0f;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    EXPECT_EQ(out, first);
    r = request(0, 50);
    // Fifty columns of 1024 frames span 51200 of the 64000 frames, so the exponent 10 is not
    // reduced and the columns stay wide.
    r.zoomExponent = 10;
    ASSERT_EQ(rig.engine->computeWaveformLog(&r), 0);
    // The frames are all zero by now, so a range other than zero can only come from the overview.
    EXPECT_NE(column(0, 3, 50), std::make_pair(0.0f, 0.0f));
    // Narrow ones read the frames themselves.
    r = request(0, 50);
    r.framesPerColumn = 100.0f;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    EXPECT_EQ(column(0, 3, 50), std::make_pair(0.0f, 0.0f));
}

TEST_F(Waveform, PowerOfTwoZoomShowsTheWholeSampleAndEndsAtItsEnd)
{
    sampleOf(1000, 1);
    struct Case {
        // An exponent above 31 is stored as 31. The one used is limited to the smallest that fits
        // the sample into the columns: 100 columns of 8 frames cover 800 of 1000, 16 frames cover
        // 1600, hence 4.
        std::int32_t asked, stored, used;
    } const cases[] = {{40, 31, 4}, {31, 31, 4}, {10, 10, 4}, {4, 4, 4}, {3, 3, 3}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        WaveformRequest r = request(0, 100);
        r.zoomExponent = c.asked;
        ASSERT_EQ(rig.engine->computeWaveformLog(&r), 0);
        EXPECT_EQ(r.zoomExponent, c.stored);
        EXPECT_EQ(r.usedExponent, c.used);
        EXPECT_EQ(r.columnsDone, 100);
        EXPECT_EQ(r.channelsDone, 1);
        const std::int32_t p = 1 << c.used;
        for (std::int32_t k = 0; k < 100; ++k) {
            // A column that is only partly inside is zeroed as a whole: with 16 frames, column 61
            // ends at 992 and is filled, while column 62 would end at 1008.
            if ((k + 1) * p > 1000)
                EXPECT_EQ(column(0, k, 100), std::make_pair(0.0f, 0.0f)) << "reaches past the end, " << k;
            else
                EXPECT_EQ(column(0, k, 100), direct(0, k * p, p)) << k;
        }
    }

    // Wide columns come from the overview: 512 frames, four entries each.
    sampleOf(64000, 2);
    WaveformRequest r = request(256, 130);
    r.zoomExponent = 12;
    r.overlapStereo = 1;
    ASSERT_EQ(rig.engine->computeWaveformLog(&r), 0);
    // 130 columns of 256 frames cover 33280 frames, too few for 64000; 512 frames cover 66560, so
    // 12 comes down to 9.
    EXPECT_EQ(r.usedExponent, 9);
    for (std::int32_t k = 0; k < 130; ++k) {
        const std::int64_t first = 256 + 512 * k;
        // Column 123 ends at frame 63744 and fits; column 124 would end at 64256 and is zeroed.
        if (first + 512 > 64000) {
            EXPECT_EQ(column(0, k, 130), std::make_pair(0.0f, 0.0f)) << k;
            EXPECT_EQ(column(1, k, 130), std::make_pair(0.0f, 0.0f)) << k;
            continue;
        }
        const auto a = direct(0, first, 512), b = direct(1, first, 512);
        EXPECT_EQ(column(0, k, 130), a) << k;
        // The second channel's place receives the common part of both ranges: -0.5 to 0.2 and -0.3
        // to 0.4 would give -0.3 to 0.2.
        EXPECT_EQ(column(1, k, 130), std::make_pair(std::max(a.first, b.first), std::min(a.second, b.second)))
            << "the overlap of both channels, " << k;
    }
}

TEST_F(Waveform, StartsNearTheEndOverlapsAndMissingSamples)
{
    sampleOf(5000, 2);
    WaveformRequest r = request(4950, 10);
    r.framesPerColumn = 16.0f;
    r.overlapStereo = 1;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    EXPECT_EQ(r.columnsDone, 3) << "48 frames fill three columns; the fourth reaches the end";
    for (std::int32_t k = 0; k < 3; ++k) {
        const auto a = direct(0, 4950 + 16 * k, 16), b = direct(1, 4950 + 16 * k, 16);
        EXPECT_EQ(column(0, k, 10), a);
        EXPECT_EQ(column(1, k, 10), std::make_pair(std::max(a.first, b.first), std::min(a.second, b.second)));
    }
    EXPECT_EQ(column(0, 3, 10).first, 99.0f) << "columns after the end are not written";

    // A start before the sample reads nothing outside it.
    r = request(-2000, 20);
    r.framesPerColumn = 256.0f;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    // Column 0 covers frames -2000 to -1745, wholly in front of the sample, so it keeps the
    // inverted pair; column 19 starts at frame 2864.
    EXPECT_EQ(column(0, 0, 20), std::make_pair(32767.0f * kScale, -1.0f));
    EXPECT_LE(column(0, 19, 20).first, column(0, 19, 20).second) << "inside the sample again";

    // Mono: the overlap changes nothing.
    sampleOf(5000, 1);
    r = request(0, 20);
    r.framesPerColumn = 100.0f;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    // The result is copied because the next request refills the shared buffer.
    const std::vector<float> plain = out;
    r = request(0, 20);
    r.framesPerColumn = 100.0f;
    r.overlapStereo = 1;
    ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(r.channelsDone, 1);

    rig.zone->sample = nullptr;
    EXPECT_EQ(rig.engine->computeWaveform(&r), -1);
    EXPECT_EQ(rig.engine->computeWaveformLog(&r), -1);
    r.zone = 5;
    EXPECT_EQ(rig.engine->computeWaveform(&r), -1);
}

// Narrow columns fold a range of frames at once; they must give exactly what
// reading the frames one by one as 16-bit values gives, in every format, for
// fractional widths, starts before the sample and columns that reach its end.
TEST_F(Waveform, NarrowColumnsMatchFrameByFrameReadingInEveryFormat)
{
    const auto frameByFrame = [&](const WaveformRequest& r, std::vector<float>& ref) {
        SampleData& s = rig.sample;
        const double f = r.framesPerColumn;
        // The frames read are limited to the rounded total width. For 40 columns of 0.5 that is
        // 20, and column 39 would read offset 20, so just 39 columns are finished.
        const double limit = std::trunc(r.columns * f + 0.5);
        std::int32_t done = 0;
        for (std::int32_t ch = 0; ch < s.channels; ++ch) {
            double x = 0.0;
            done = 0;
            for (std::int32_t k = 0; k < r.columns; ++k) {
                std::int32_t lo = 32767, hi = -32768;
                const double end = x + f;
                bool stopped = false;
                for (; x < end; x += 1.0) {
                    // Positions are rounded to the nearest frame, so neighbouring columns can
                    // share one: at width 3.7, column 1 reads offsets 4 to 7 and column 2 starts
                    // at 7.4, which is 7 again.
                    const double i = std::trunc(x + 0.5), frame = r.startFrame + i;
                    if (i >= limit || frame >= s.frames) {
                        stopped = true;
                        break;
                    }
                    // A narrow column reads silence in front of the sample, unlike a wide one,
                    // which reads nothing there.
                    const std::int32_t v
                        = frame < 0 ? 0 : sampleValueAt(s, static_cast<std::uint32_t>(frame), ch);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                // A column that was cut short is neither written nor counted. One of width 0 never
                // enters the loop, so it is written with the inverted pair.
                if (stopped)
                    break;
                const std::size_t at = 2 * (static_cast<std::size_t>(ch) * r.columns + k);
                ref[at] = static_cast<float>(lo) * kScale;
                ref[at + 1] = static_cast<float>(hi) * kScale;
                ++done;
                // The next column starts at the exact fractional end and not at the last stepped
                // position, which keeps the steps from adding up to a drift.
                x = end;
            }
        }
        return done;
    };
    for (const std::int32_t bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        rig.build(3000);
        rig.sample.releaseBuffers();
        rig.sample.overview.entries.clearAll();
        rig.sample.overview.points = 0;
        ASSERT_EQ(rig.sample.allocate(2, bits, 48000.0f, 3000), 0);
        std::uint32_t x = 7u;
        for (std::int32_t c = 0; c < 2; ++c)
            for (std::int32_t i = 0; i < 3000; ++i) {
                x = x * 1664525u + 1013904223u;
                // The first 20 frames of every 700 reach up to 1.3, so the float format has values
                // that must be limited to 16 bits; the integer formats are clamped before they are
                // stored.
                const double v = (static_cast<double>(x >> 8) / 8388608.0 - 1.0) * (i % 700 < 20 ? 1.3 : 0.6);
                if (bits == 16)
                    rig.sample.channels16[c].frames()[i]
                        = static_cast<std::int16_t>(std::clamp(v, -1.0, 0.99) * 32768);
                else if (bits == 32)
                    rig.sample.channelsFloat[c].frames()[i] = static_cast<float>(v); // some beyond full scale
                else {
                    const auto w = static_cast<std::int32_t>(std::clamp(v, -1.0, 0.99) * 8388608);
                    std::uint8_t* b = rig.sample.channels24[c].frames() + 3 * i;
                    // A 24-bit frame takes three bytes, lowest first.
                    b[0] = static_cast<std::uint8_t>(w), b[1] = static_cast<std::uint8_t>(w >> 8);
                    b[2] = static_cast<std::uint8_t>(w >> 16);
                }
            }
        struct Case {
            float framesPerColumn;
            std::int32_t start, columns;
        } const cases[] = {{1.0f, 0, 50}, {3.7f, 10, 60}, {3.7f, -50, 60}, {0.5f, 100, 40}, {100.5f, 0, 40},
            {127.0f, 200, 30}, {16.0f, 2900, 10}, {0.0f, 0, 5}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.framesPerColumn << " from " << c.start);
            WaveformRequest r = request(c.start, c.columns);
            r.framesPerColumn = c.framesPerColumn;
            // The reference begins with the same fill as the output, so the comparison also proves
            // that unfinished columns were left alone.
            std::vector<float> ref(out.size(), 99.0f);
            const std::int32_t done = frameByFrame(r, ref);
            ASSERT_EQ(rig.engine->computeWaveform(&r), 0);
            EXPECT_EQ(r.columnsDone, done);
            EXPECT_EQ(out, ref);
        }
    }
}

TEST_F(Waveform, PlayCursorFollowsTheNewestVoiceOfTheZone)
{
    sampleOf(1000, 1);
    rig.activate();
    EXPECT_EQ(rig.engine->zonePlayPosition(0, 0), 0.0f) << "nothing plays";
    Voice& older = rig.play(60);
    Voice& newer = rig.play(62);
    // The smaller age marks the newer voice: its position 250 of 1000 frames gives 0.25, where the
    // older one would give 0.9.
    older.age = 5;
    older.position = 900;
    newer.age = 1;
    newer.position = 250;
    EXPECT_FLOAT_EQ(rig.engine->zonePlayPosition(0, 0), 0.25f);
    newer.direction = -1;
    // Backwards, the distance is taken from the end: (1000 - 250) / 1000 = 0.75, and position 0
    // becomes 1.
    EXPECT_FLOAT_EQ(rig.engine->zonePlayPosition(0, 0), 0.75f) << "backwards: from the end";
    newer.position = 0;
    EXPECT_FLOAT_EQ(rig.engine->zonePlayPosition(0, 0), 1.0f);
    EXPECT_EQ(rig.engine->zonePlayPosition(1, 0), 0.0f) << "another slot";
    EXPECT_EQ(rig.engine->zonePlayPosition(0, 1), 0.0f) << "another zone";
    // The voice now belongs to zone 0 only through its slice index. If that were ignored, the
    // older voice's 0.9 would come back instead.
    newer.zoneIndex = 3;
    newer.sliceZoneIndex = 0;
    older.age = 7;
    EXPECT_FLOAT_EQ(rig.engine->zonePlayPosition(0, 0), 1.0f) << "a slice voice of the zone counts";
}

} // namespace
} // namespace zorvik
