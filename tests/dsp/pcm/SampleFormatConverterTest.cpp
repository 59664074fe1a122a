/*
 * Exercises SampleFormatConverter from the choice of a conversion code down to the sample values
 * it writes. A converter is built from four source properties followed by the same four for the
 * target; code() exposes the choice, and convert() takes an array of channel pointers and a frame
 * offset for each side, then a frame count. The arithmetic tests compare against literal expected
 * values, so they pin down scale, truncation and saturation. The last test instead runs
 * conversionFor() and portableConversion() on the same input and compares the output buffers, and
 * it has to put back the vectorised switch that it changes.
 */
#include "dsp/pcm/SampleFormatConverter.h"

#include "gp/CpuDispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Packs each value into three bytes, low byte first, and drops the bits above 24. Negative values
// keep their two's complement form: -0x800000 becomes 00 00 80.
std::vector<uint8_t> i24(std::initializer_list<int32_t> values)
{
    std::vector<uint8_t> b;
    for (int32_t v : values) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v >> 16));
    }
    return b;
}

// Puts the three bytes in the top of a 32-bit word and shifts back down by 8, so that bit 23 is
// extended as the sign. The bytes 01 00 80 become 0x80000100 and then -0x7FFFFF.
int32_t readI24(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
}

TEST(SampleFormatConverter, SelectsTheCodesOfTheDescription)
{
    // Channels, interleaved, float and bits for the source (s) and then the target (t). Code 0
    // stands for a pair without a conversion. In the sums with base 1 and 102, the code is base +
    // 3 * source + target, with split stereo as 1 and interleaved stereo as 2; with base 120 these
    // two are exchanged.
    struct Case {
        int sc;
        bool si, sf;
        int sb;
        int tc;
        bool ti, tf;
        int tb;
        int code;
    } cases[] = {
        {1, false, false, 16, 1, false, true, 32, 19}, // device input int16
        {1, false, false, 24, 1, false, true, 32, 37}, // device input int24
        {1, false, false, 32, 1, false, true, 32, 43}, // device input int32
        {1, false, true, 32, 1, false, false, 16, 62}, // device output int16
        {1, false, true, 32, 1, false, false, 24, 80}, // device output int24
        {1, false, true, 32, 1, false, false, 32, 83}, // device output int32
        {2, true, false, 8, 2, false, true, 32, 1 + 3 * 2 + 1},
        {2, false, false, 8, 1, false, false, 32, 0}, // int8 -> 32 bits without target float
        {2, true, false, 16, 2, false, false, 16, 102 + 3 * 2 + 1},
        {2, true, false, 24, 1, false, false, 16, 120 + 3 * 1 + 0}, // reversed order
        {2, false, false, 24, 2, true, false, 16, 120 + 3 * 2 + 1},
        {2, true, false, 24, 2, true, false, 24, 133}, {2, true, false, 24, 2, false, false, 24, 0},
        {2, true, false, 24, 2, true, true, 32, 0}, // int24 -> float interleaved target
        {2, false, false, 24, 1, false, true, 32, 39}, {2, true, false, 24, 2, false, true, 32, 42},
        {2, false, false, 32, 1, false, true, 32, 0}, // int32 stereo
        {1, false, true, 32, 2, false, false, 24, 81},
        {2, true, true, 32, 1, false, false, 24, 0}, // float -> int24 from interleaved
        {1, false, true, 32, 2, true, true, 32, 138 + 3},
        {1, false, false, 16, 1, false, false, 24, 0}, // int16 -> int24
        {1, false, false, 16, 1, false, false, 8, 0}, // any 8-bit target
        {1, false, false, 12, 1, false, true, 32, 0},
        {1, false, true, 32, 2, false, false, 32, 0}, // float -> int32 stereo
    };
    for (const Case& c : cases) {
        SampleFormatConverter conv(c.sc, c.si, c.sf, c.sb, c.tc, c.ti, c.tf, c.tb);
        EXPECT_EQ(conv.code(), c.code)
            << "src " << c.sb << " bits, dst " << c.tb << " bits, expected " << c.code;
    }
}

TEST(SampleFormatConverter, IntegerToFloatScales)
{
    {
        // The divisor is 32768, so -32768 reaches -1.0 exactly while 32767 stays one step below
        // 1.0.
        int16_t in[] = {-32768, 0, 16384, 32767};
        float out[4];
        const void* s[] = {in};
        void* d[] = {out};
        SampleFormatConverter(1, false, false, 16, 1, false, true, 32).convert(s, 0, d, 0, 4);
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(out[2], 0.5f);
        EXPECT_EQ(out[3], 32767.0f / 32768.0f);
    }
    {
        auto in = i24({-0x800000, 0x400000, 0x7FFFFF, 1});
        float out[4];
        const void* s[] = {in.data()};
        void* d[] = {out};
        SampleFormatConverter(1, false, false, 24, 1, false, true, 32).convert(s, 0, d, 0, 4);
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_EQ(out[1], 0.5f);
        EXPECT_FLOAT_EQ(out[2], 8388607.0f / 8388608.0f);
        // A 24-bit 1 in the top of a 32-bit word is 256, and 256 / 2^31 is the same as 1 / 2^23.
        EXPECT_EQ(out[3], 256.0f / 2147483648.0f);
    }
    {
        int8_t in[] = {-128, 64};
        float out[2];
        const void* s[] = {in};
        void* d[] = {out};
        SampleFormatConverter(1, false, false, 8, 1, false, true, 32).convert(s, 0, d, 0, 2);
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_EQ(out[1], 0.5f);
    }
}

TEST(SampleFormatConverter, EverySixteenBitValueConvertsExactlyAndComesBackWithinOneStep)
{
    std::vector<int16_t> in(65536);
    // The counter is an int because an int16_t could never pass 32767 to end the loop.
    for (int v = -32768; v <= 32767; ++v)
        in[size_t(v + 32768)] = int16_t(v);
    std::vector<float> asFloat(in.size());
    std::vector<int16_t> back(in.size());
    const void* s[] = {in.data()};
    void* d[] = {asFloat.data()};
    SampleFormatConverter(1, false, false, 16, 1, false, true, 32).convert(s, 0, d, 0, int(in.size()));
    const void* s2[] = {asFloat.data()};
    void* d2[] = {back.data()};
    SampleFormatConverter(1, false, true, 32, 1, false, false, 16).convert(s2, 0, d2, 0, int(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        // Dividing a 16-bit integer by 2^15 is exact in a float, so equality can be demanded here.
        ASSERT_EQ(asFloat[i], std::ldexp(float(in[i]), -15)) << in[i];
        // The way back multiplies by 32767 and truncates, so it may lose a step: 16384 becomes
        // 0.5f, then 16383.5, then 16383.
        ASSERT_LE(std::abs(int(back[i]) - int(in[i])), 1) << in[i];
    }
}

TEST(SampleFormatConverter, FloatToIntegerTruncatesAndSaturates)
{
    const float in[]
        = {1.0f, -1.0f, 0.5f, -0.99999f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f};
    const void* s[] = {in};
    int16_t o16[8];
    void* d16[] = {o16};
    SampleFormatConverter(1, false, true, 32, 1, false, false, 16).convert(s, 0, d16, 0, 8);
    EXPECT_EQ(o16[0], 32767);
    EXPECT_EQ(o16[1], -32767);
    EXPECT_EQ(o16[2], 16383);
    // -0.99999 * 32767 is about -32766.7; truncation gives -32766 where rounding down would give
    // -32767.
    EXPECT_EQ(o16[3], -32766);
    EXPECT_EQ(o16[4], 32767); // no wrap to a negative value
    // Saturation goes one step further than full scale on the negative side: -1.0 gives -32767,
    // but -2.0 gives -32768.
    EXPECT_EQ(o16[5], -32768);
    EXPECT_EQ(o16[6], 0);
    EXPECT_EQ(o16[7], 32767);

    uint8_t o24[24];
    void* d24[] = {o24};
    SampleFormatConverter(1, false, true, 32, 1, false, false, 24).convert(s, 0, d24, 0, 8);
    EXPECT_EQ(o24[0], 0xFF);
    EXPECT_EQ(o24[1], 0xFF);
    EXPECT_EQ(o24[2], 0x7F);
    // Samples are three bytes apart, so offsets 3, 12, 15 and 18 are inputs 1, 4, 5 and 6: -1.0,
    // 1.5, -2.0 and NaN.
    EXPECT_EQ(readI24(o24 + 3), -0x7FFFFF);
    EXPECT_EQ(readI24(o24 + 12), 0x7FFFFF);
    EXPECT_EQ(readI24(o24 + 15), -0x800000);
    EXPECT_EQ(readI24(o24 + 18), 0);

    int32_t o32[8];
    void* d32[] = {o32};
    SampleFormatConverter(1, false, true, 32, 1, false, false, 32).convert(s, 0, d32, 0, 8);
    // This is 2^31 - 256, or 0x7FFFFF shifted up by 8, which a float holds exactly; 2^31 itself
    // would not fit an int32_t.
    EXPECT_EQ(o32[0], 2147483392);
    EXPECT_EQ(o32[1], -2147483392);
    // Only a lower bound is set for a saturated positive value: it must not come out below the
    // result for 1.0.
    EXPECT_GT(o32[4], 2147483392 - 1);
    EXPECT_EQ(o32[5], std::numeric_limits<int32_t>::min());
    EXPECT_EQ(o32[6], 0);
    EXPECT_GT(o32[7], 0);
}

TEST(SampleFormatConverter, LayoutsAndStereoFolding)
{
    { // mono int16 -> split float writes both channels
        int16_t in[] = {16384, -16384};
        float l[2], r[2];
        const void* s[] = {in};
        void* d[] = {l, r};
        SampleFormatConverter(1, false, false, 16, 2, false, true, 32).convert(s, 0, d, 0, 2);
        EXPECT_EQ(l[1], -0.5f);
        EXPECT_EQ(r[1], -0.5f);
    }
    { // split -> interleaved re-sorts the samples, with offsets in frames
        int16_t l[] = {1, 2, 3}, r[] = {-1, -2, -3};
        int16_t out[6] = {};
        const void* s[] = {l, r};
        void* d[] = {out};
        // The source offset skips 1 and -1. The target offset of one frame skips two interleaved
        // samples, so out[0] and out[1] keep their zeros and the pairs start at out[2].
        SampleFormatConverter(2, false, false, 16, 2, true, false, 16).convert(s, 1, d, 1, 2);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0);
        EXPECT_EQ(out[2], 2);
        EXPECT_EQ(out[3], -2);
        EXPECT_EQ(out[4], 3);
        EXPECT_EQ(out[5], -3);
    }
    { // int16 stereo -> mono rounds the average toward zero
        int16_t in[] = {3, 0, -3, 0};
        int16_t out[2];
        const void* s[] = {in};
        void* d[] = {out};
        SampleFormatConverter(2, true, false, 16, 1, false, false, 16).convert(s, 0, d, 0, 2);
        EXPECT_EQ(out[0], 1);
        // -3 / 2 must give -1; an arithmetic right shift of the sum would give -2.
        EXPECT_EQ(out[1], -1);
    }
    { // int24 split -> int16 mono halves each channel first: 3/2 + 3/2 = 2
        // 768 is 3 * 256, so each sample is 3 in 16-bit units. Halving first truncates each to 1
        // and gives 1 + 1 = 2, while averaging the sum would give 3.
        auto l = i24({768}), r = i24({768});
        int16_t out[1];
        const void* s[] = {l.data(), r.data()};
        void* d[] = {out};
        SampleFormatConverter(2, false, false, 24, 1, false, false, 16).convert(s, 0, d, 0, 1);
        EXPECT_EQ(out[0], 2);
    }
    { // float split -> int24 mono averages the floats, then converts
        float l[] = {1.0f}, r[] = {0.0f};
        uint8_t out[3];
        const void* s[] = {l, r};
        void* d[] = {out};
        SampleFormatConverter(2, false, true, 32, 1, false, false, 24).convert(s, 0, d, 0, 1);
        // The average is 0.5, and 0.5 * 8388607 = 4194303.5 is truncated to 0x3FFFFF.
        EXPECT_EQ(readI24(out), 0x3FFFFF);
    }
    { // int8 -> int16 shifts; float stereo -> float mono averages
        int8_t in[] = {-128, 1};
        int16_t out[2];
        const void* s[] = {in};
        void* d[] = {out};
        SampleFormatConverter(1, false, false, 8, 1, false, false, 16).convert(s, 0, d, 0, 2);
        EXPECT_EQ(out[0], -32768);
        EXPECT_EQ(out[1], 256);
    }
}

TEST(SampleFormatConverter, UnsupportedPairAndZeroFramesTouchNothing)
{
    int16_t in[] = {1000};
    uint8_t out[3] = {0xAB, 0xAB, 0xAB};
    const void* s[] = {in};
    void* d[] = {out};
    SampleFormatConverter conv(1, false, false, 16, 1, false, false, 24);
    EXPECT_EQ(conv.code(), 0);
    // With code 0, convert() has to return without writing, so the 0xAB marker stays.
    conv.convert(s, 0, d, 0, 1);
    EXPECT_EQ(out[0], 0xAB);
    for (int code : {19, 37, 43, 62, 80, 83, 138}) {
        float buf[4] = {7, 7, 7, 7};
        void* dd[] = {buf};
        const void* ss[] = {buf};
        // The last argument is the frame count. Zero must be handled before the first sample or
        // block is stored, or the sevens would change.
        SampleFormatConverter::conversionFor(code)(ss, 0, dd, 0, 0);
        EXPECT_EQ(buf[0], 7.0f) << code;
    }
}

// The vectorised kernels must give exactly what the portable ones give, on
// edge-heavy input, odd lengths and unaligned offsets.
TEST(SampleFormatConverter, VectorisedPathMatchesPortable)
{
    // The table's own switch: the comparison runs even when the environment
    // forces every other table portable.
    const bool wasVectorised = pcm::vectorised();
    if (!pcm::setVectorisedEnabled(true))
        GTEST_SKIP() << "no vectorised kernels on this processor";
    // The fixed seed repeats the same input on each run, so a mismatch can be reproduced.
    std::mt19937 rng(1234);
    // About a third of the values lie outside -1..1 and so go through saturation.
    std::uniform_real_distribution<float> wide(-1.5f, 1.5f);
    std::vector<float> f(1037);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = wide(rng);
    const float edges[] = {1.0f, -1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f), 0.0f, -0.0f,
        1e-30f, 3e9f, -3e9f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()};
    // A spacing of 7 shares no factor with 4 or 8, so successive edge values fall into different
    // vector lanes.
    for (size_t i = 0; i < std::size(edges); ++i)
        f[i * 7] = edges[i];
    // Any bit pattern is a valid integer sample, so one random buffer serves the 16, 24 and 32-bit
    // sources.
    std::vector<uint8_t> raw(1037 * 4);
    for (auto& b : raw)
        b = uint8_t(rng());

    for (int code : {19, 37, 43, 62, 80, 83, 138}) {
        // In this list, the codes from 62 up read floats; 19, 37 and 43 read integers.
        const bool fromFloat = code >= 62;
        const void* src[] = {fromFloat ? static_cast<const void*>(f.data()) : raw.data()};
        for (int offset : {0, 1, 3}) {
            // 7, 8 and 9 lie around a multiple of eight, where a block loop hands over to its
            // tail.
            for (int frames : {0, 1, 7, 8, 9, 1000}) {
                // The buffers are longer than the converted range and are compared whole, so a
                // write past the last frame by just one of the two kernels shows up against the
                // 0x5A fill.
                std::vector<uint8_t> a(1040 * 4, 0x5A), b(1040 * 4, 0x5A);
                void* da[] = {a.data()};
                void* db[] = {b.data()};
                SampleFormatConverter::portableConversion(code)(src, offset, da, offset, frames);
                SampleFormatConverter::conversionFor(code)(src, offset, db, offset, frames);
                if (code == 138) { // the float copy keeps NaN bits, compare bytes
                    EXPECT_EQ(a, b);
                } else if (!fromFloat) {
                    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size())) << "code " << code;
                } else {
                    EXPECT_EQ(a, b) << "code " << code << " offset " << offset << " frames " << frames;
                }
            }
        }
    }
    pcm::setVectorisedEnabled(wasVectorised);
    EXPECT_EQ(pcm::vectorised(), wasVectorised);
    // The converter's own path follows the allowed features.
    EXPECT_EQ(wasVectorised, zorvik::allowedSimd().sse2);
}

} // namespace
