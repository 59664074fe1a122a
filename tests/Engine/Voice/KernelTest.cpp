// The interpolation kernels: exactness, word decoding, bounds, and the
// portable, SSE2, AVX2 and AVX-512 paths side by side for every kernel case.
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/SampleWords.h"

#include "gp/CpuDispatch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace zorvik::render;

namespace {

/// A channel of `frames` words with 16 zero guard words either side,
/// holding value(i) for frame i.
struct Channel {
    std::vector<std::uint8_t> bytes;
    int word = 4;
    template <class F>
    Channel(int format, int frames, F value)
        : word(format == 1    ? 2
                : format == 2 ? 3
                              : 4)
    {
        bytes.assign(static_cast<std::size_t>(frames + 32) * word + 8, 0);
        for (int i = 0; i < frames; ++i) {
            std::uint8_t* p = first() + i * word;
            const double x = value(i);
            if (format == 3) {
                const auto f = static_cast<float>(x);
                std::memcpy(p, &f, 4);
            } else if (format == 2) {
                const auto w = static_cast<std::int32_t>(
                    std::lround(std::clamp(x, -1.0, 1.0 - 1.0 / 8388608) * 8388608.0));
                p[0] = static_cast<std::uint8_t>(w);
                p[1] = static_cast<std::uint8_t>(w >> 8);
                p[2] = static_cast<std::uint8_t>(w >> 16);
            } else {
                const auto w = static_cast<std::int16_t>(
                    std::lround(std::clamp(x, -1.0, 1.0 - 1.0 / 32768) * 32768.0));
                std::memcpy(p, &w, 2);
            }
        }
    }
    std::uint8_t* first() { return bytes.data() + 16 * word; }
};

TEST(InterpolationKernels, CubicIsExactOnPolynomialsOfDegreeThree)
{
    const auto poly = [](double t) { return 0.001 * (0.5 + 0.3 * t - 0.02 * t * t + 0.001 * t * t * t); };
    Channel ch(3, 64, [&](int i) { return poly(i); });
    for (bool vectorised : {false, true}) {
        const KernelSet& k = *interpolationKernels(3, vectorised);
        std::vector<float> out(32);
        float position = 3.0f + 0.125f; // reads fractional index 2.125
        std::int32_t frames = 32;
        runKernel(k.cubic[0], out.data(), ch.first(), position, 0.75f, frames, 60);
        EXPECT_EQ(frames, 0);
        for (int f = 0; f < 32; ++f)
            EXPECT_NEAR(out[f], poly(2.125 + 0.75 * f), 2e-9) << f;
    }
}

TEST(InterpolationKernels, WeightsAtTheMidpoint)
{
    // x = 0.5 (t = 1.5 of the integer kernels): -1/16, 9/16, 9/16, -1/16.
    const float expected[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
    for (int k = 0; k < 4; ++k) {
        float y[4] = {0, 0, 0, 0};
        y[k] = 1.0f;
        EXPECT_FLOAT_EQ(cubic(y[0], y[1], y[2], y[3], 0.5f), expected[k]);
    }
    EXPECT_EQ(cubic(0.3f, -0.7f, 0.2f, 0.9f, 0.0f), -0.7f); // x = 0 is the frame itself
}

TEST(InterpolationKernels, DecodesIntegerWords)
{
    const std::uint8_t min24[3] = {0x00, 0x00, 0x80};
    const std::uint8_t max24[3] = {0xFF, 0xFF, 0x7F};
    const std::int16_t min16 = -32768;
    const std::int16_t max16 = 32767;
    EXPECT_EQ(Int24Words::decode(min24), -1.0f);
    EXPECT_FLOAT_EQ(Int24Words::decode(max24), 0.99999988f);
    EXPECT_EQ(Int16Words::decode(reinterpret_cast<const std::uint8_t*>(&min16)), -1.0f);
    EXPECT_FLOAT_EQ(Int16Words::decode(reinterpret_cast<const std::uint8_t*>(&max16)), 0.99996948f);
}

TEST(InterpolationKernels, BoundsRateZeroAndBackwardReading)
{
    Channel ch(3, 32, [](int i) { return 0.01 * i; });
    for (bool vectorised : {false, true}) {
        const KernelSet& k = *interpolationKernels(3, vectorised);
        std::vector<float> out(16, -5.0f);
        // A position whose integer part is the bound produces nothing.
        float position = 7.25f;
        std::int32_t frames = 16;
        runKernel(k.cubic[0], out.data(), ch.first(), position, 1.5f, frames, 7);
        EXPECT_EQ(frames, 16);
        EXPECT_EQ(position, 7.25f);
        // Rate 0 repeats one value and keeps the position.
        runKernel(k.cubic[0], out.data(), ch.first(), position, 0.0f, frames, 20);
        EXPECT_EQ(frames, 0);
        EXPECT_EQ(position, 7.25f);
        for (float v : out)
            EXPECT_FLOAT_EQ(v, 0.0625f);
        // Backward: r = 1 reads the origin frame; r = 2.5 lies midway between the frames one and two before
        // it.
        const std::uint8_t* origin = ch.first() + 20 * 4;
        float r = 1.0f;
        frames = 2;
        runKernel(k.cubic[1], out.data(), origin, r, 1.5f, frames, 10);
        EXPECT_FLOAT_EQ(out[0], 0.20f);
        EXPECT_FLOAT_EQ(out[1], 0.185f);
        // A pitched kernel stops at the first frame that reaches the bound, inside a group of four.
        const float factors[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        r = 1.0f;
        frames = 8;
        runKernel(k.pitched[0], out.data(), factors, ch.first(), r, 1.0f, frames, 3);
        EXPECT_EQ(frames, 6);
        EXPECT_EQ(r, 3.0f);
        // Negative per-frame steps count as 0.
        const float backwards[4] = {-1, -1, -1, -1};
        r = 2.0f;
        frames = 4;
        runKernel(k.pitched[0], out.data(), backwards, ch.first(), r, 1.0f, frames, 3);
        EXPECT_EQ(frames, 0);
        EXPECT_EQ(r, 2.0f);
    }
}

struct PathCase {
    int format;
    int kind; // 0 constant, 1 per-frame pitch, 2 copy
    bool backward;
};

class KernelPaths : public ::testing::TestWithParam<PathCase> { };

void vectorPathAgrees(const PathCase& c, KernelIsa isa);

TEST_P(KernelPaths, PortableAndSse2Agree)
{
    const PathCase c = GetParam();
    std::mt19937 rng(7 + c.format * 10 + c.kind);
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    const int frames = 4000;
    Channel ch(c.format, frames, [&](int) { return u(rng); });
    const std::uint8_t* origin = c.backward ? ch.first() + (frames - 1) * ch.word : ch.first();
    std::vector<float> factors(512);
    for (float& f : factors)
        f = static_cast<float>(0.5 + 1.5 * std::abs(u(rng)));
    const KernelSet& portable = *interpolationKernels(c.format, false);
    const KernelSet& sse2 = *interpolationKernels(c.format, true);
    for (float rate : {0.37f, 1.0f, 1.4983f, 2.75f}) {
        for (int bound : {frames - 8, 200}) {
            for (int start : {0, 1, 3}) {
                std::vector<float> a(512, 0.0f);
                std::vector<float> b(512, 0.0f);
                std::int32_t na = 509 - start;
                std::int32_t nb = na;
                if (c.kind == 2) {
                    std::int32_t pa = 1 + start;
                    std::int32_t pb = pa;
                    runKernel(portable.copy[c.backward], a.data(), origin, pa, na, bound);
                    runKernel(sse2.copy[c.backward], b.data(), origin, pb, nb, bound);
                    EXPECT_EQ(pa, pb);
                } else {
                    float pa = 1.0f + 0.3f * start;
                    float pb = pa;
                    if (c.kind == 0) {
                        runKernel(portable.cubic[c.backward], a.data(), origin, pa, rate, na, bound);
                        runKernel(sse2.cubic[c.backward], b.data(), origin, pb, rate, nb, bound);
                        EXPECT_EQ(pa, pb);
                    } else {
                        runKernel(portable.pitched[c.backward], a.data(), factors.data(), origin, pa, rate,
                            na, bound);
                        runKernel(
                            sse2.pitched[c.backward], b.data(), factors.data(), origin, pb, rate, nb, bound);
                        EXPECT_NEAR(pa, pb, 1e-4);
                    }
                }
                ASSERT_EQ(na, nb) << "rate " << rate << " bound " << bound;
                for (int f = 0; f < 509 - start - na; ++f) {
                    ASSERT_NEAR(a[f], b[f], 1e-6) << f;
#if !defined(__FMA__)
                    // The same operations in the same order: only the pitched
                    // kernels' position sums may differ (in double rounding).
                    if (c.kind != 1) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(a[f]), std::bit_cast<std::uint32_t>(b[f]))
                            << "frame " << f << " rate " << rate << " bound " << bound << " start " << start;
                    }
#endif
                }
            }
        }
    }
}

// The AVX2 and AVX-512 kernels against the SSE2 ones: same positions, same
// frame counts and the same values bit for bit, at rates below, at and above
// 1 (2.75 and up: sixteen frames reach beyond the AVX-512 step's two
// registers; 40: one group of eight frames spans more than a decoded run), a
// bound inside the block and one at the very start, and starts that leave
// the 16- and 8-frame steps a tail.
TEST_P(KernelPaths, VectorPathsAgreeExactly)
{
    if (!zorvik::cpuSimd().avx2)
        GTEST_SKIP() << "this processor has no AVX2";
    for (KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Avx512}) {
        if (isa == KernelIsa::Avx512 && !zorvik::cpuSimd().avx512)
            continue;
        SCOPED_TRACE(isa == KernelIsa::Avx2 ? "AVX2" : "AVX-512");
        vectorPathAgrees(GetParam(), isa);
    }
}

void vectorPathAgrees(const PathCase& c, KernelIsa isa)
{
    std::mt19937 rng(11 + c.format * 10 + c.kind);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int frames = 4000;
    // Every seventh frame one of the words at the ends of the range or the
    // smallest ones: a path that decodes them in another form must still
    // give the same values.
    const double extremes[6] = {-1.0, 1.0, 1.0 / 8388608, -1.0 / 8388608, 1.0 / 32768, -1.0 / 32768};
    Channel ch(c.format, frames, [&](int i) { return i % 7 == 3 ? extremes[(i / 7) % 6] : u(rng); });
    const std::uint8_t* origin = c.backward ? ch.first() + (frames - 1) * ch.word : ch.first();
    std::vector<float> factors(512);
    for (float& f : factors)
        f = static_cast<float>(0.25 + 2.0 * std::abs(u(rng)));
    const KernelSet& sse2 = *interpolationKernels(c.format, KernelIsa::Sse2);
    const KernelSet& avx2 = *interpolationKernels(c.format, isa);
    ASSERT_NE(&sse2, &avx2);
    for (float rate : {0.0f, 0.37f, 1.0f, 1.4983f, 1.93f, 2.75f, 7.9f, 40.0f}) {
        for (int bound : {frames - 8, 203, 4, 1}) {
            for (int start : {0, 1, 3, 6, 11}) {
                std::vector<float> a(512, -7.0f);
                std::vector<float> b(512, -7.0f);
                std::int32_t na = 509 - start;
                std::int32_t nb = na;
                if (c.kind == 2) {
                    std::int32_t pa = 1 + start;
                    std::int32_t pb = pa;
                    runKernel(sse2.copy[c.backward], a.data(), origin, pa, na, bound);
                    runKernel(avx2.copy[c.backward], b.data(), origin, pb, nb, bound);
                    EXPECT_EQ(pa, pb);
                } else {
                    float pa = 1.0f + 0.3f * start;
                    float pb = pa;
                    if (c.kind == 0) {
                        runKernel(sse2.cubic[c.backward], a.data(), origin, pa, rate, na, bound);
                        runKernel(avx2.cubic[c.backward], b.data(), origin, pb, rate, nb, bound);
                    } else {
                        runKernel(
                            sse2.pitched[c.backward], a.data(), factors.data(), origin, pa, rate, na, bound);
                        runKernel(
                            avx2.pitched[c.backward], b.data(), factors.data(), origin, pb, rate, nb, bound);
                    }
                    EXPECT_EQ(pa, pb) << "rate " << rate << " bound " << bound;
                }
                ASSERT_EQ(na, nb) << "rate " << rate << " bound " << bound << " start " << start;
                for (int f = 0; f < 512; ++f)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[f]), std::bit_cast<std::uint32_t>(b[f]))
                        << "frame " << f << " rate " << rate << " bound " << bound << " start " << start;
            }
        }
    }
}

/// One constant-rate call on `path` against the same call on the SSE2 path:
/// the same values bit for bit (the portable path's where no fused
/// multiply-add may be formed in it), the same end position and frames left,
/// and nothing written past the frames produced.
void callAgrees(const KernelSet& sse2, const KernelSet& path, bool exact, const std::uint8_t* origin,
    bool backward, float start, float rate, std::int32_t frames, std::int32_t bound)
{
    std::vector<float> a(frames + 16, -3.0f);
    std::vector<float> b(frames + 16, -3.0f);
    float pa = start;
    float pb = start;
    std::int32_t na = frames;
    std::int32_t nb = frames;
    runKernel(sse2.cubic[backward], a.data(), origin, pa, rate, na, bound);
    runKernel(path.cubic[backward], b.data(), origin, pb, rate, nb, bound);
    ASSERT_EQ(na, nb);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(pa), std::bit_cast<std::uint32_t>(pb));
    for (int f = 0; f < frames + 16; ++f) {
        if (exact)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a[f]), std::bit_cast<std::uint32_t>(b[f]))
                << "frame " << f;
        else
            ASSERT_NEAR(a[f], b[f], 1e-6) << "frame " << f;
    }
}

// Calls of the lengths a voice loop makes (one frame, either side of the
// sixteen-frame steps, whole blocks) at rates below and above 1, with the
// bound far ahead, just past the last frame's window and at every distance
// up to two register widths beyond it, and inside the call: the request read
// whole and the request cut by its bound agree on every path.
TEST(InterpolationKernels, CallLengthsAndBoundsAgreeOnEveryPath)
{
#if defined(__FMA__)
    const bool portableExact = false;
#else
    const bool portableExact = true;
#endif
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int total = 2000;
    for (int format : {1, 2, 3}) {
        Channel ch(format, total, [&](int) { return u(rng); });
        const KernelSet& sse2 = *interpolationKernels(format, KernelIsa::Sse2);
        for (KernelIsa isa : {KernelIsa::Portable, KernelIsa::Avx2, KernelIsa::Avx512}) {
            const KernelSet& path = *interpolationKernels(format, isa);
            const bool exact = isa != KernelIsa::Portable || portableExact;
            for (bool backward : {false, true}) {
                const std::uint8_t* origin = backward ? ch.first() + (total - 1) * ch.word : ch.first();
                for (int frames : {1, 15, 16, 17, 63, 64, 65, 512}) {
                    for (float rate :
                        {0.5f, 0.91875f, 1.0594631f, 1.122462f, 1.125f, 1.1892071f, 1.93f, 3.1f}) {
                        for (float start : {1.0f, 1.7f, 40.25f}) {
                            const auto last
                                = static_cast<std::int32_t>(start + rate * static_cast<float>(frames));
                            std::vector<int> bounds = {total - 4, last / 2 + 1};
                            for (int d = -2; d <= 36; ++d)
                                bounds.push_back(last + d);
                            for (int bound : bounds) {
                                if (bound < 1 || bound > total - 4)
                                    continue;
                                SCOPED_TRACE(::testing::Message()
                                    << "format " << format << " path " << static_cast<int>(isa)
                                    << " backward " << backward << " frames " << frames << " rate " << rate
                                    << " start " << start << " bound " << bound);
                                callAgrees(sse2, path, exact, origin, backward, start, rate, frames, bound);
                                if (::testing::Test::HasFatalFailure())
                                    return;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A channel whose readable memory ends with the bound's frame: a page that
// cannot be read follows it, or precedes it for backward reading, there with
// one byte between for the byte the 24-bit windows may take before a word
// (one word for the other formats, which keeps them aligned). Every path
// reads its windows without touching the page, when the request ends right
// at the bound and when it ends far enough before it for whole-register
// reads.
TEST(InterpolationKernels, NoPathReadsPastTheBound)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* memory = static_cast<std::uint8_t*>(map);
    std::memset(memory, 0x11, 4 * page);
    // Pages 0 and 3 are closed; 1 and 2 hold the frames.
    ASSERT_EQ(mprotect(memory, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(memory + 3 * page, page, PROT_NONE), 0);
    const int bound = 600;
    std::vector<float> out(512 + 16);
    for (int format : {1, 2, 3}) {
        const int word = format == 1 ? 2 : format == 2 ? 3 : 4;
        for (KernelIsa isa : {KernelIsa::Portable, KernelIsa::Sse2, KernelIsa::Avx2, KernelIsa::Avx512}) {
            const KernelSet& k = *interpolationKernels(format, isa);
            for (bool backward : {false, true}) {
                // Forward frame n lies at origin + n words, backward at origin - n words.
                const std::uint8_t* origin = backward
                    ? memory + page + (format == 2 ? 1 : word) + bound * word
                    : memory + 3 * page - (bound + 1) * word;
                for (int frames : {1, 17, 64, 65, 512}) {
                    for (float rate : {0.5f, 0.91875f, 1.1892071f}) {
                        // The last frame's window at the bound, and further back by up to two registers.
                        for (int gap : {0, 1, 16, 31, 32, 33, 40}) {
                            const float start
                                = static_cast<float>(bound - 1 - gap) - rate * (frames - 1) + 0.5f;
                            if (start < 3.0f)
                                continue;
                            float r = start;
                            std::int32_t n = frames;
                            runKernel(k.cubic[backward], out.data(), origin, r, rate, n, bound);
                            EXPECT_EQ(n, 0) << "format " << format << " backward " << backward << " frames "
                                            << frames << " rate " << rate << " gap " << gap;
                        }
                    }
                }
            }
        }
    }
    munmap(map, 4 * page);
}

std::vector<PathCase> allCases()
{
    std::vector<PathCase> v;
    for (int format : {1, 2, 3})
        for (int kind : {0, 1, 2})
            for (bool backward : {false, true})
                v.push_back({format, kind, backward});
    return v;
}

std::string caseName(const ::testing::TestParamInfo<PathCase>& i)
{
    static const char* const kinds[] = {"Constant", "Pitched", "Copy"};
    static const char* const formats[] = {"", "Int16", "Int24", "Float"};
    return std::string(formats[i.param.format]) + kinds[i.param.kind]
        + (i.param.backward ? "Backward" : "Forward");
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelPaths, ::testing::ValuesIn(allCases()), caseName);

} // namespace
