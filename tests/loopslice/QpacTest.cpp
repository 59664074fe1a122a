// The QPAC decoder against hand-made bit strings and against the test-side
// encoder: worked examples decode bit-exact and round trips are the identity.

#include <gtest/gtest.h>

#include "loopslice/LoopFixtures.h"
#include "loopslice/core/Qpac.h"
#include "loopslice/kestrum/Media.h"

using namespace qlx;
using fixtures::Bytes;

namespace {

std::vector<int16_t> decode(const Bytes& bytes, size_t frames, int channels, std::vector<size_t> steps = {})
{
    NSKestrum::CMemoryMedia media(int64_t(bytes.size()), bytes.data());
    COptimizedQPACDecompressorFromMedia d(media);
    std::vector<int16_t> out(frames * channels);
    if (steps.empty())
        steps.push_back(frames);
    size_t at = 0;
    for (size_t n : steps) {
        if (channels == 2)
            d.decodeStereo(int32_t(n), out.data() + 2 * at);
        else
            d.decodeMono(int32_t(n), out.data() + at);
        at += n;
    }
    return out;
}

} // namespace

TEST(Qpac, WorkedExampleFirstValue)
{
    // predictor 0, C = 60, B = 64, k = 5: "1" then "00011" gives u = 3, e = -4.
    const Bytes b = fixtures::bitsToBytes("100011");
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v = 0;
    d.decodeMono(1, &v);
    EXPECT_EQ(v, -2);
    for (uint32_t a : d.state(0).averages)
        EXPECT_EQ(a, 2483u);
}

TEST(Qpac, WorkedExampleExtraRemainderBit)
{
    // r = 4 (>= B - C = 4) takes one more bit: r = 2*4 - 4 + 1 = 5, u = 5 -> e = -6.
    const Bytes b = fixtures::bitsToBytes("1001001");
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v = 0;
    d.decodeMono(1, &v);
    EXPECT_EQ(v, -3);
}

TEST(Qpac, WorkedExampleZeroRunGrowsStep)
{
    // Seven zeros add 7 x 60, then C = 240 (k = 7): q = 420, r = 0, sample 210.
    const Bytes b = fixtures::bitsToBytes("0000000" "1" "0000000");
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v = 0;
    d.decodeMono(1, &v);
    EXPECT_EQ(v, 210);
    for (uint32_t a : d.state(0).averages)
        EXPECT_EQ(a, 2900u);
}

TEST(Qpac, StereoCodesRightAsDifference)
{
    // a = 100 (u = 200) and b = -30 (e = -60, u = 59) on fresh states.
    fixtures::QpacEncoder enc;
    const Bytes bytes = enc.encodeStereo({100, 70});
    EXPECT_EQ(decode(bytes, 1, 2), (std::vector<int16_t>{100, 70}));
}

TEST(Qpac, UnderflowWhenInputEndsMidValue)
{
    const Bytes b = fixtures::bitsToBytes("0000000000000000000000000000000"); // one word of zeros
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v;
    EXPECT_THROW(d.decodeMono(1, &v), XUnderflowOnInputBitStream);
}

TEST(Qpac, TrailingPartialWordIsIgnored)
{
    Bytes b = fixtures::bitsToBytes("100011");
    b.push_back(0xFF);
    b.push_back(0xFF);
    b.push_back(0xFF);
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v[2];
    d.decodeMono(1, v);
    EXPECT_EQ(v[0], -2);
    // The rest of the word is zeros; the 3 trailing bytes never become input.
    EXPECT_THROW(d.decodeMono(1, v + 1), XUnderflowOnInputBitStream);
}

TEST(Qpac, NonPositiveCountsChangeNothing)
{
    const Bytes b = fixtures::bitsToBytes("100011");
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v = 7;
    d.decodeMono(0, &v);
    d.decodeStereo(-3, &v);
    EXPECT_EQ(v, 7);
    d.decodeMono(1, &v);
    EXPECT_EQ(v, -2);
}

struct RoundTripCase {
    const char* name;
    int channels;
    std::vector<int16_t> (*make)(size_t);
    size_t frames;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class QpacRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(QpacRoundTrip, EncoderThenDecoderIsIdentity)
{
    const RoundTripCase& c = GetParam();
    const std::vector<int16_t> in = c.make(c.frames * c.channels);
    fixtures::QpacEncoder enc;
    const Bytes bytes = c.channels == 2 ? enc.encodeStereo(in) : enc.encodeMono(in);
    EXPECT_EQ(decode(bytes, c.frames, c.channels), in);
}

std::vector<int16_t> makeSilence(size_t n) { return fixtures::silence(n); }
std::vector<int16_t> makeNoise(size_t n) { return fixtures::noise(n, 99); }
std::vector<int16_t> makeSine(size_t n) { return fixtures::sineMix(n, 44100); }
std::vector<int16_t> makeSquare(size_t n) { return fixtures::square(n, 100); }

INSTANTIATE_TEST_SUITE_P(
    Signals, QpacRoundTrip,
    ::testing::Values(RoundTripCase{"MonoSilence", 1, makeSilence, 5000},
                      RoundTripCase{"MonoNoise", 1, makeNoise, 5000},
                      RoundTripCase{"MonoSine", 1, makeSine, 5000},
                      RoundTripCase{"MonoSquare", 1, makeSquare, 5000},
                      RoundTripCase{"StereoSilence", 2, makeSilence, 5000},
                      RoundTripCase{"StereoNoise", 2, makeNoise, 5000},
                      RoundTripCase{"StereoSine", 2, makeSine, 5000},
                      RoundTripCase{"StereoSquare", 2, makeSquare, 5000},
                      RoundTripCase{"StereoSine10s", 2, makeSine, 441000},
                      RoundTripCase{"MonoNoise10s", 1, makeNoise, 441000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qpac, StepwiseDecodingEqualsOneCall)
{
    for (int channels : {1, 2}) {
        const std::vector<int16_t> in = fixtures::sineMix(10000 * channels, 44100);
        fixtures::QpacEncoder enc;
        const Bytes bytes = channels == 2 ? enc.encodeStereo(in) : enc.encodeMono(in);
        const auto whole = decode(bytes, 10000, channels);
        const auto steps = decode(bytes, 10000, channels, {4096, 4096, 1808});
        EXPECT_EQ(whole, steps) << channels << " channels";
        EXPECT_EQ(whole, in);
    }
}
