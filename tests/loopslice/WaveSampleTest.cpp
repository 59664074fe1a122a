// The sample store on its own: the waveform overview against a brute-force
// minimum and maximum, the quiet-point search, moving a channel between
// samples and growing a sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "loopslice/core/WaveSample.h"

using qlx::C16BitWaveSample;

namespace {

std::unique_ptr<C16BitWaveSample> sampleOf(
    const std::vector<int16_t>& left, const std::vector<int16_t>& right = {})
{
    auto s = std::make_unique<C16BitWaveSample>(44100, int32_t(left.size()), !right.empty());
    s->write16s(0, int32_t(left.size()), left.data(), 1);
    if (!right.empty())
        s->write16s(0, int32_t(right.size()), right.data(), 2);
    return s;
}

std::vector<int16_t> pseudoRandom(size_t n, uint32_t seed)
{
    std::vector<int16_t> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = int16_t(seed >> 16);
    }
    return v;
}

} // namespace

TEST(WaveSampleOverview, EveryBlockHoldsTheExtremesOfItsWindow)
{
    struct Case {
        size_t frames;
        bool stereo;
        int32_t blocks;
    };
    for (const Case c : {Case{100, false, 1}, Case{63, false, 0}, Case{64, true, 1}, Case{1000, true, 15},
             Case{4097, false, 64}}) {
        const std::vector<int16_t> l = pseudoRandom(c.frames, 7), r = pseudoRandom(c.frames, 99);
        auto s = c.stereo ? sampleOf(l, r) : sampleOf(l);
        EXPECT_FALSE(s->hasPreview());
        s->attachPreview();
        const qlx::CWaveSamplePreview* p = s->preview();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->blockCount, c.blocks) << c.frames;
        EXPECT_EQ(p->right.empty(), !c.stereo);
        for (int ch = 0; ch < (c.stereo ? 2 : 1); ++ch) {
            const std::vector<int16_t>& src = ch == 0 ? l : r;
            const std::vector<int16_t>& got = ch == 0 ? p->left : p->right;
            for (int32_t i = 0; i < p->blockCount; ++i) {
                // Windows of 192 frames starting every 64 frames, cut at the end.
                const auto from = src.begin() + 64 * i;
                const auto to = src.begin() + std::min<size_t>(src.size(), size_t(64 * i + 192));
                const auto [lo, hi] = std::minmax_element(from, to);
                ASSERT_EQ(got[size_t(2 * i)], *lo) << c.frames << " block " << i;
                ASSERT_EQ(got[size_t(2 * i + 1)], *hi) << c.frames << " block " << i;
            }
        }
    }
    // 100 frames: the one block covers all of them, the last one included.
    std::vector<int16_t> v(100, 0);
    v[99] = 12345;
    v[0] = -5;
    auto s = sampleOf(v);
    s->attachPreview();
    EXPECT_EQ(s->preview()->left[0], -5);
    EXPECT_EQ(s->preview()->left[1], 12345);
}

TEST(WaveSampleQuietPoint, SearchesBothWaysAlternately)
{
    constexpr int16_t kLoud = 5000, kQuiet = 1022;
    struct Case {
        const char* name;
        std::vector<int16_t> left, right;
        int32_t start, expected;
    };
    auto loud = [&](size_t n) { return std::vector<int16_t>(n, kLoud); };
    std::vector<Case> cases;
    {
        Case c{"AlreadyQuiet", loud(20), {}, 7, 7};
        c.left[7] = kQuiet;
        cases.push_back(c);
    }
    {
        // 1023 is not quiet; the first quiet frame forward wins over the
        // search backward, which reaches frame 0 in the same round.
        Case c{"QuietForward", loud(20), {}, 5, 10};
        c.left[7] = 1023;
        c.left[10] = kQuiet;
        cases.push_back(c);
    }
    {
        Case c{"QuietBackward", loud(40), {}, 20, 17};
        c.left[17] = 0;
        c.left[24] = 0;
        cases.push_back(c);
    }
    {
        // The frame after a sign change, found forward.
        Case c{"CrossingForward", loud(30), {}, 5, 8};
        for (size_t i = 8; i < 30; ++i)
            c.left[i] = -kLoud;
        cases.push_back(c);
    }
    {
        // A crossing between frames 2 and 3, found backward, gives frame 3.
        Case c{"CrossingBackward", loud(30), {}, 5, 3};
        c.left[0] = c.left[1] = c.left[2] = -kLoud;
        cases.push_back(c);
    }
    {
        // A stereo frame is quiet when either channel is.
        Case c{"QuietRight", loud(20), loud(20), 4, 6};
        c.right[6] = 3;
        cases.push_back(c);
    }
    {
        Case c{"CrossingRight", loud(20), loud(20), 4, 5};
        for (size_t i = 5; i < 20; ++i)
            c.right[i] = -kLoud;
        cases.push_back(c);
    }
    // Nothing quiet: the search ends at the sample's last frame, or at the
    // first frame when that comes first.
    cases.push_back(Case{"LastFrame", loud(100), {}, 98, 99});
    cases.push_back(Case{"FirstFrame", loud(100), {}, 1, 0});
    cases.push_back(Case{"FarLimit", loud(60000), {}, 30000, 55000});
    for (const Case& c : cases) {
        auto s = sampleOf(c.left, c.right);
        EXPECT_EQ(s->findQuietPoint(c.start), c.expected) << c.name;
    }
    C16BitWaveSample empty(44100, 0, false);
    EXPECT_EQ(empty.findQuietPoint(10), 0);
}

TEST(WaveSampleChannels, TakeChannelMovesTheOtherSamplesFrames)
{
    const std::vector<int16_t> a = {1, 2, 3}, b = {-7, -8, -9};
    int16_t out[3];

    // Channel 1: the other's frames become left, the old left becomes right.
    auto s = sampleOf(a);
    auto other = sampleOf(b);
    s->takeChannel(*other, 1);
    EXPECT_TRUE(s->isStereo());
    s->read16s(0, 3, out, 1);
    EXPECT_EQ(std::vector<int16_t>(out, out + 3), b);
    s->read16s(0, 3, out, 2);
    EXPECT_EQ(std::vector<int16_t>(out, out + 3), a);

    // Channel 2: the other's frames become right, left stays.
    s = sampleOf(a);
    other = sampleOf(b);
    s->takeChannel(*other, 2);
    EXPECT_TRUE(s->isStereo());
    int16_t pairs[6];
    s->readStereo16(0, 3, pairs);
    EXPECT_EQ(std::vector<int16_t>(pairs, pairs + 6), (std::vector<int16_t>{1, -7, 2, -8, 3, -9}));
}

TEST(WaveSampleChannels, ResizeKeepsTheFramesAndSilencesTheRest)
{
    auto s = sampleOf({5, -6, 7}, {8, 9, -10});
    s->resize(6);
    EXPECT_EQ(s->frameCount(), 6);
    int16_t pairs[12];
    s->readStereo16(0, 6, pairs);
    EXPECT_EQ(std::vector<int16_t>(pairs, pairs + 12),
        (std::vector<int16_t>{5, 8, -6, 9, 7, -10, 0, 0, 0, 0, 0, 0}));
    // A sample never shrinks.
    s->resize(2);
    EXPECT_EQ(s->frameCount(), 6);
    EXPECT_EQ(s->read16(5, 2), 0);
}
