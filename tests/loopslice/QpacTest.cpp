// The QPAC decoder against hand-made bit strings and against the test-side
// encoder: worked examples decode bit-exact and round trips are the identity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "loopslice/LoopFixtures.h"
#include "loopslice/core/Qpac.h"
#include "loopslice/kestrum/Media.h"

using namespace qlx;
using fixtures::Bytes;

namespace {

// Decodes through one decoder object, so channel states and bit position carry over from step to
// step. The steps may not add up to more than frames, or the writes run past out; if they add up
// to less, the tail stays zero.
std::vector<int16_t> decode(const Bytes& bytes, size_t frames, int channels, std::vector<size_t> steps = {})
{
    NSKestrum::CMemoryMedia media(int64_t(bytes.size()), bytes.data());
    COptimizedQPACDecompressorFromMedia d(media);
    std::vector<int16_t> out(frames * channels);
    if (steps.empty())
        steps.push_back(frames);
    size_t at = 0;
    for (size_t n : steps) {
        // Stereo output is interleaved, so a frame offset counts twice in samples.
        if (channels == 2)
            d.decodeStereo(int32_t(n), out.data() + 2 * at);
        else
            d.decodeMono(int32_t(n), out.data() + at);
        at += n;
    }
    return out;
}

using Path = COptimizedQPACDecompressor::Path;

const char* pathName(Path p)
{
    switch (p) {
    case Path::Portable:
        return "portable";
    case Path::Sse2:
        return "sse2";
    case Path::Avx2:
        return "avx2";
    }
    return "?";
}

// Runs body once with every decoding loop this processor has, and restores
// the chosen one.
template <class Body> void onEveryPath(Body body)
{
    // The path is a static setting shared by all decoders, so it is put back afterwards; the test
    // of the default path relies on that. A failed ASSERT inside body only returns from body, so
    // the remaining paths still run and the restore is still reached.
    const Path saved = COptimizedQPACDecompressor::path();
    for (Path p : {Path::Portable, Path::Sse2, Path::Avx2}) {
        if (!COptimizedQPACDecompressor::pathAvailable(p))
            continue;
        COptimizedQPACDecompressor::setPath(p);
        SCOPED_TRACE(pathName(p));
        body(p);
    }
    COptimizedQPACDecompressor::setPath(saved);
}

} // namespace

// The odd u = 3 becomes ~3 = -4, and half of that is the sample -2. With all history at zero the
// five values are all -4, each counted as magnitude 3, so each average goes to 2560 + 3 - 2560/32
// = 2483.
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

// The even u = 420 stays positive and is halved to 210. The averages become 2560 + 420 - 80 =
// 2900.
TEST(Qpac, WorkedExampleZeroRunGrowsStep)
{
    // Seven zeros add 7 x 60, then C = 240 (k = 7): q = 420, r = 0, sample 210.
    const Bytes b = fixtures::bitsToBytes("0000000"
                                          "1"
                                          "0000000");
    NSKestrum::CMemoryMedia media(int64_t(b.size()), b.data());
    COptimizedQPACDecompressorFromMedia d(media);
    int16_t v = 0;
    d.decodeMono(1, &v);
    EXPECT_EQ(v, 210);
    for (uint32_t a : d.state(0).averages)
        EXPECT_EQ(a, 2900u);
}

// The right channel is coded as 70 - 100 = -30, doubled to -60; the decoder adds the left's
// doubled value back before halving: (200 - 60) / 2 = 70.
TEST(Qpac, StereoCodesRightAsDifference)
{
    // a = 100 (u = 200) and b = -30 (e = -60, u = 59) on fresh states.
    fixtures::QpacEncoder enc;
    const Bytes bytes = enc.encodeStereo({100, 70});
    EXPECT_EQ(decode(bytes, 1, 2), (std::vector<int16_t>{100, 70}));
}

// The zero run never meets its closing 1 bit, so the decoder has to ask for input that is not
// there.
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
    // Were these bytes taken as input, their 1 bits would end the zero run of the second value and
    // no exception would come.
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
    // Still giving -2 shows that the two calls above consumed no bits and left the channel state
    // alone.
    d.decodeMono(1, &v);
    EXPECT_EQ(v, -2);
}

// One signal and its shape; make receives the total number of samples, frames times channels, not
// the number of frames.
struct RoundTripCase {
    const char* name;
    int channels;
    std::vector<int16_t> (*make)(size_t);
    size_t frames;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

class QpacRoundTrip : public ::testing::TestWithParam<RoundTripCase> { };

// The generators are not told the channel count, so in the stereo cases one signal is dealt out
// alternately to left and right.
TEST_P(QpacRoundTrip, EncoderThenDecoderIsIdentity)
{
    const RoundTripCase& c = GetParam();
    const std::vector<int16_t> in = c.make(c.frames * c.channels);
    fixtures::QpacEncoder enc;
    const Bytes bytes = c.channels == 2 ? enc.encodeStereo(in) : enc.encodeMono(in);
    EXPECT_EQ(decode(bytes, c.frames, c.channels), in);
}

std::vector<int16_t> makeSilence(size_t n)
{
    return fixtures::silence(n);
}
std::vector<int16_t> makeNoise(size_t n)
{
    return fixtures::noise(n, 99);
}
std::vector<int16_t> makeSine(size_t n)
{
    return fixtures::sineMix(n, 44100);
}
std::vector<int16_t> makeSquare(size_t n)
{
    return fixtures::square(n, 100);
}

// The two long cases hold 441000 frames, ten seconds at 44100 Hz. The lambda turns each name into
// the test's suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Signals, QpacRoundTrip,
    ::testing::Values(RoundTripCase{"MonoSilence", 1, makeSilence, 5000},
        RoundTripCase{"MonoNoise", 1, makeNoise, 5000}, RoundTripCase{"MonoSine", 1, makeSine, 5000},
        RoundTripCase{"MonoSquare", 1, makeSquare, 5000},
        RoundTripCase{"StereoSilence", 2, makeSilence, 5000},
        RoundTripCase{"StereoNoise", 2, makeNoise, 5000}, RoundTripCase{"StereoSine", 2, makeSine, 5000},
        RoundTripCase{"StereoSquare", 2, makeSquare, 5000},
        RoundTripCase{"StereoSine10s", 2, makeSine, 441000},
        RoundTripCase{"MonoNoise10s", 1, makeNoise, 441000}),
    [](const auto& info) { return std::string(info.param.name); });

// The steps 4096 + 4096 + 1808 make up the 10000 frames, so a difference could only come from
// state or input lost between calls.
TEST(Qpac, StepwiseDecodingEqualsOneCall)
{
    onEveryPath([](Path) {
        for (int channels : {1, 2}) {
            const std::vector<int16_t> in = fixtures::sineMix(10000 * channels, 44100);
            fixtures::QpacEncoder enc;
            const Bytes bytes = channels == 2 ? enc.encodeStereo(in) : enc.encodeMono(in);
            const auto whole = decode(bytes, 10000, channels);
            const auto steps = decode(bytes, 10000, channels, {4096, 4096, 1808});
            EXPECT_EQ(whole, steps) << channels << " channels";
            EXPECT_EQ(whole, in);
        }
    });
}

// The widest loop the processor has is chosen, unless the environment asks
// for the portable one.
TEST(Qpac, PathChosenFromTheProcessorAndTheEnvironment)
{
    const char* portable = std::getenv("ZORVIK_PORTABLE_DSP");
    // Unset, empty and "0" all leave the choice to the processor; another value forces the
    // portable loop.
    const bool forced = portable && portable[0] && std::string(portable) != "0";
    Path widest = Path::Portable;
    // Ordered from narrow to wide, so the last available path wins.
    for (Path p : {Path::Sse2, Path::Avx2})
        if (COptimizedQPACDecompressor::pathAvailable(p))
            widest = p;
    EXPECT_EQ(COptimizedQPACDecompressor::path(), forced ? Path::Portable : widest);
    EXPECT_TRUE(COptimizedQPACDecompressor::pathAvailable(Path::Portable));
}

namespace {

// The decoding steps taken one bit at a time, as literally as they are
// stated, with a plain array of words: the reference for any bit stream.
struct LiteralDecoder {
    // Held by reference, so the words must outlive the decoder.
    const std::vector<uint32_t>& words;
    // Counts bits from the start of the stream; within a word the most significant bit comes
    // first.
    size_t bit = 0;
    CQPACChannelState st[2];

    uint32_t readBit()
    {
        if (bit / 32 >= words.size())
            throw XUnderflowOnInputBitStream();
        const uint32_t b = (words[bit / 32] >> (31 - bit % 32)) & 1;
        ++bit;
        return b;
    }

    // Decodes one value and updates s, returning twice the sample (or, for the right channel,
    // twice the difference). The state is written only after the last bit has been read, so an
    // underflow leaves s as it was.
    int32_t value(CQPACChannelState& s)
    {
        int p = 0;
        // The predictor with the smallest average is used; the strict comparison gives ties to the
        // lowest index, which is why fresh states pick 0.
        for (int j = 1; j < 5; ++j)
            if (s.averages[j] < s.averages[p])
                p = j;
        // A fresh average of 2560 gives (7680 + 36) >> 7 = 60.
        uint32_t c = (3 * s.averages[p] + 36) >> 7;
        uint32_t q = 0;
        int run = 7;
        while (readBit() == 0) {
            q += c;
            if (--run == 0) {
                run = 7;
                // The step wraps in 32 bits: starting at 60, fifteen growths (105 zero bits) make
                // it 0, after which further zeros add nothing to q.
                c *= 4;
            }
        }
        uint32_t r = 0;
        // With a step of 0 there is no remainder and no bit is read for it.
        if (c > 0) {
            int k = 0;
            // Finds the largest k with 2^k <= c. The shift is done in 64 bits because c may have
            // its top bit set, where a 32-bit power would overflow and the loop would not end
            // properly.
            while ((uint64_t(1) << (k + 1)) <= c)
                ++k;
            const uint64_t b = uint64_t(1) << (k + 1);
            uint64_t rr = 0;
            for (int i = 0; i < k; ++i)
                rr = rr * 2 + readBit();
            // A remainder below b - c is complete in k bits, and the others take one more. For c =
            // 60, b = 64, the remainders 0 to 3 use 5 bits and 4 to 59 use 6; the largest prefix,
            // 31, gives at most 62 - 4 + 1 = 59. When c is a power of two, the prefix never
            // reaches b - c.
            if (rr >= b - c)
                rr = 2 * rr - (b - c) + readBit();
            r = uint32_t(rr);
        }
        uint32_t u = q + r;
        // Odd codes are the negative ones: u = 0, 1, 2, 3 stand for 0, -2, 2, -4. The result is
        // even either way, since it is a doubled quantity.
        if (u & 1)
            u = ~u;
        // Unsigned arithmetic lets extreme streams wrap where signed addition would be undefined.
        uint32_t o[5], n[5];
        for (int j = 0; j < 5; ++j)
            o[j] = uint32_t(s.values[j]);
        n[p] = u;
        // Each order is the difference of the one below it: n[j + 1] = n[j] - o[j]. Below p this
        // is solved for n[j], above p it is used directly. For p = 2, u = 2, o[0] = 10 and o[1] =
        // 4, n[1] is 6 and n[0] is 16.
        for (int j = p - 1; j >= 0; --j)
            n[j] = o[j] + n[j + 1];
        for (int j = p + 1; j < 5; ++j)
            n[j] = n[j - 1] - o[j - 1];
        for (int j = 0; j < 5; ++j) {
            s.values[j] = int32_t(n[j]);
            // The magnitude of a negative value is its complement, so -4 counts as 3. The average
            // sheds 1/32 of itself per value, hence a steady magnitude m settles near 32 * m.
            const uint32_t a = s.values[j] >= 0 ? n[j] : ~n[j];
            s.averages[j] = s.averages[j] + a - (s.averages[j] >> 5);
        }
        return s.values[0];
    }
};

// Random words whose bits are 1 with the given chance in 1/256: sparse ones
// make long zero runs (growing steps, runs across words, wrapping), dense
// ones short codes.
std::vector<uint32_t> randomWords(size_t n, uint32_t seed, int onesIn256)
{
    std::vector<uint32_t> w(n);
    for (auto& x : w) {
        x = 0;
        for (int b = 0; b < 32; ++b) {
            seed = seed * 1664525u + 1013904223u;
            // Compares the top 8 bits of the generator, because the low bits of such a
            // power-of-two generator repeat after short periods. A threshold of 128 gives about as
            // many ones as zeros.
            x = (x << 1) | ((seed >> 24) < uint32_t(onesIn256) ? 1u : 0u);
        }
    }
    return w;
}

// Gives the media decoder the same stream that LiteralDecoder reads directly as word values.
Bytes bigEndian(const std::vector<uint32_t>& words)
{
    Bytes b;
    for (uint32_t w : words)
        fixtures::putBE32(b, w);
    return b;
}

} // namespace

// Any bit stream, not only what the encoder writes, decodes to the literal
// steps' values until both run out of input at the same value.
TEST(Qpac, ArbitraryStreamsDecodeAsTheLiteralSteps)
{
    // A new decoder is built inside the body, after the path has been set, so each path starts
    // from fresh states and the first bit.
    onEveryPath([](Path) {
        for (int channels : {1, 2}) {
            for (int density : {2, 20, 128, 250}) {
                const std::vector<uint32_t> words
                    = randomWords(1000, uint32_t(density * 7 + channels), density);
                const Bytes bytes = bigEndian(words);
                NSKestrum::CMemoryMedia media(int64_t(bytes.size()), bytes.data());
                COptimizedQPACDecompressorFromMedia d(media);
                LiteralDecoder ref{words, 0, {}};
                int32_t frames = 0;
                for (;;) {
                    int16_t got[2] = {0, 0}, want[2] = {0, 0};
                    bool refEnded = false, gotEnded = false;
                    try {
                        const int32_t a = ref.value(ref.st[0]);
                        want[0] = int16_t(a >> 1);
                        // The sum is taken unsigned, since both doubled values can be near the
                        // 32-bit limits, and only then halved and cut to 16 bits.
                        if (channels == 2)
                            want[1] = int16_t(int32_t(uint32_t(a) + uint32_t(ref.value(ref.st[1]))) >> 1);
                    } catch (const XUnderflowOnInputBitStream&) {
                        // In stereo this also covers a left value that decoded when the right one
                        // ran out; the frame as a whole counts as ended.
                        refEnded = true;
                    }
                    try {
                        if (channels == 2)
                            d.decodeStereo(1, got);
                        else
                            d.decodeMono(1, got);
                    } catch (const XUnderflowOnInputBitStream&) {
                        gotEnded = true;
                    }
                    // Checked before the samples, because an underflow may leave got and want
                    // partly filled.
                    ASSERT_EQ(gotEnded, refEnded)
                        << channels << " channels, density " << density << ", frame " << frames;
                    if (refEnded)
                        break;
                    ASSERT_EQ(got[0], want[0])
                        << channels << " channels, density " << density << ", frame " << frames;
                    ASSERT_EQ(got[1], want[1])
                        << channels << " channels, density " << density << ", frame " << frames;
                    // The averages choose the predictor and step of later values, so a mismatch
                    // here shows up before it reaches a sample.
                    for (int c = 0; c < channels; ++c)
                        for (int j = 0; j < 5; ++j)
                            ASSERT_EQ(d.state(c).averages[j], ref.st[c].averages[j]) << frames;
                    ++frames;
                }
                // Keeps the comparison from passing on a stream that ended almost at once.
                EXPECT_GT(frames, 10) << channels << " channels, density " << density;
            }
        }
    });
}

namespace {

// Hands out its words a few at a time (1, 2, 3, 1, 2, 3, ...), so that values
// straddle the ends of the current words again and again; each handful in
// an allocation of its own size, where a read beyond it is caught.
class TrickleDecoder : public COptimizedQPACDecompressor {
public:
    explicit TrickleDecoder(const std::vector<uint32_t>& words)
        : words_(words)
    {
    }

protected:
    // Throws once the words are used up, which is how the end of input reaches the caller. The
    // words go to setInput as plain values, without the byte order step of the media route.
    void refill() override
    {
        if (at_ >= words_.size())
            throw XUnderflowOnInputBitStream();
        const size_t n = std::min(words_.size() - at_, size_t(1 + turn_++ % 3));
        // This frees the previous handful, so the decoding loop must be finished with the old
        // words by the time it calls refill.
        handful_ = std::make_unique<uint32_t[]>(n);
        std::copy_n(words_.begin() + std::ptrdiff_t(at_), n, handful_.get());
        setInput(int32_t(n), handful_.get());
        at_ += n;
    }

private:
    const std::vector<uint32_t>& words_;
    std::unique_ptr<uint32_t[]> handful_;
    size_t at_ = 0;
    unsigned turn_ = 0;
};

// The literal steps' samples until the input runs out, and their end states.
struct LiteralRun {
    std::vector<int16_t> samples;
    CQPACChannelState st[2];
};

LiteralRun literalRun(const std::vector<uint32_t>& words, int channels)
{
    LiteralDecoder ref{words, 0, {}};
    LiteralRun run;
    for (;;) {
        // If the right value runs out after the left one decoded, the left state has already moved
        // on; the copy brings both back to the last whole frame. Samples are pushed only when the
        // frame is complete, for the same reason.
        CQPACChannelState before[2] = {ref.st[0], ref.st[1]};
        try {
            const int32_t a = ref.value(ref.st[0]);
            const int16_t left = int16_t(a >> 1);
            if (channels == 2) {
                const int16_t right = int16_t(int32_t(uint32_t(a) + uint32_t(ref.value(ref.st[1]))) >> 1);
                run.samples.push_back(left);
                run.samples.push_back(right);
            } else {
                run.samples.push_back(left);
            }
        } catch (const XUnderflowOnInputBitStream&) {
            run.st[0] = before[0];
            run.st[1] = before[1];
            return run;
        }
    }
}

} // namespace

// Long calls, where the loops keep their input and states in registers from
// value to value: every loop gives the literal steps' samples bit for bit,
// whether the words come in media blocks or a few at a time and whatever
// the call sizes, and ends with the same states.
TEST(Qpac, LongCallsOnEveryPathGiveTheLiteralSamples)
{
    for (int channels : {1, 2}) {
        for (int density : {3, 40, 128, 230}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, density " << density);
            // More than one media block of 16384 words.
            const std::vector<uint32_t> words
                = randomWords(40000, uint32_t(density * 13 + channels), density);
            const Bytes bytes = bigEndian(words);
            const LiteralRun want = literalRun(words, channels);
            const size_t frames = want.samples.size() / size_t(channels);
            ASSERT_GT(frames, 1000u);
            onEveryPath([&](Path) {
                for (bool trickle : {false, true}) {
                    SCOPED_TRACE(trickle ? "a few words at a time" : "media blocks");
                    NSKestrum::CMemoryMedia media(int64_t(bytes.size()), bytes.data());
                    COptimizedQPACDecompressorFromMedia fromMedia(media);
                    TrickleDecoder fromTrickle(words);
                    COptimizedQPACDecompressor& d
                        = trickle ? static_cast<COptimizedQPACDecompressor&>(fromTrickle) : fromMedia;
                    std::vector<int16_t> got(want.samples.size());
                    size_t at = 0;
                    for (size_t call = 0; at < frames; ++call) {
                        // Even calls ask for 4096 frames, odd ones for 2, 4, 1, 3, 5 in turn, so
                        // long runs alternate with calls that barely enter the loop. The minimum
                        // stops exactly at the last whole frame.
                        const size_t step
                            = std::min(frames - at, call % 2 == 0 ? size_t(4096) : size_t(1 + call % 5));
                        if (channels == 2)
                            d.decodeStereo(int32_t(step), got.data() + 2 * at);
                        else
                            d.decodeMono(int32_t(step), got.data() + at);
                        at += step;
                    }
                    ASSERT_EQ(got, want.samples);
                    // Compared before the underflow below is provoked, while the decoder stands at
                    // the end of the last whole frame, just as want.st does.
                    for (int c = 0; c < channels; ++c) {
                        for (int j = 0; j < 5; ++j) {
                            EXPECT_EQ(d.state(c).values[j], want.st[c].values[j])
                                << "channel " << c << ", " << j;
                            EXPECT_EQ(d.state(c).averages[j], want.st[c].averages[j])
                                << "channel " << c << ", " << j;
                        }
                    }
                    int16_t more[2];
                    // Whatever bits are left cannot complete another frame, so one more must fail;
                    // this shows that no path invents input at the end.
                    EXPECT_THROW(channels == 2 ? d.decodeStereo(1, more) : d.decodeMono(1, more),
                        XUnderflowOnInputBitStream);
                }
            });
        }
    }
}
