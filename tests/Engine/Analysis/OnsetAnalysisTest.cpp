// Onset analysis: window choice, segmentation of silence, clicks at known
// frames, the result list, and the onset markers of a marker list.

#include "Engine/Analysis/OnsetAnalysis.h"
#include "Engine/Analysis/MarkerList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace zorvik;

namespace {

// Feeds a mono signal in blocks of 4096 (the last one zero-padded) and
// finishes; answers the entries.
std::vector<OnsetResult> detect(const std::vector<float>& signal, std::int32_t window)
{
    // Reserving first keeps the list from starting at its default capacity. The entries are copied
    // into a vector before the list is destroyed, because items() only hands out a pointer.
    OnsetResultList* list = nullptr;
    createOnsetList(&list);
    EXPECT_EQ(list->reserve(8192), 0);
    OnsetDetector* d = nullptr;
    createOnsetDetector(&d, list, window, 0, 1);
    EXPECT_NE(d, nullptr);
    std::vector<float> block(4096);
    // The break tests start + 4096 > size, so a signal of 10000 frames takes three blocks (0,
    // 4096, 8192). One whose length is an exact multiple gets an extra block of silence: 8192
    // frames also take three. An empty signal still feeds one silent block.
    for (std::size_t start = 0;; start += 4096) {
        std::fill(block.begin(), block.end(), 0.0f);
        for (std::size_t i = 0; i < 4096 && start + i < signal.size(); ++i)
            block[i] = signal[start + i];
        const float* ch[1] = {block.data()};
        d->feed(ch, 4096);
        if (start + 4096 > signal.size())
            break;
    }
    d->finish();
    OnsetResult* items = nullptr;
    list->items(&items);
    std::vector<OnsetResult> out(items, items + list->count());
    destroyOnsetObject(d);
    destroyOnsetList(list);
    return out;
}

// Feeds the analyser with the same padded blocks as detect(), then asks for the window once all of
// them are in. There is no finish() step here.
std::int32_t chooseWindow(const std::vector<float>& signal)
{
    OnsetAnalyser* a = nullptr;
    createOnsetAnalyser(&a, 1);
    EXPECT_NE(a, nullptr);
    std::vector<float> block(4096);
    for (std::size_t start = 0;; start += 4096) {
        std::fill(block.begin(), block.end(), 0.0f);
        for (std::size_t i = 0; i < 4096 && start + i < signal.size(); ++i)
            block[i] = signal[start + i];
        const float* ch[1] = {block.data()};
        a->feed(ch, 4096);
        if (start + 4096 > signal.size())
            break;
    }
    const std::int32_t w = a->chooseWindowSize();
    destroyOnsetObject(a);
    return w;
}

// The first pulse sits at frame 0 and the rest follow at exact multiples of the period, so the
// period is the shortest lag at which the signal repeats. The period must not be 0, or the loop
// would not advance.
std::vector<float> pulseTrain(std::size_t frames, std::size_t period)
{
    std::vector<float> v(frames, 0.0f);
    for (std::size_t i = 0; i < frames; i += period)
        v[i] = 1.0f;
    return v;
}

// A click: a decaying noise burst of 300 frames.
void addClick(std::vector<float>& v, std::size_t at, std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // The envelope falls to about 37 % after 60 frames and to under 1 % by frame 300, so stopping
    // there leaves no audible second edge. The burst is added to what is already there and is cut
    // at the end of the vector.
    for (std::size_t i = 0; i < 300 && at + i < v.size(); ++i)
        v[at + i] += 0.9f * d(rng) * std::exp(-static_cast<float>(i) / 60.0f);
}

} // namespace

TEST(OnsetAnalyser, WindowFollowsTheStrongestLag)
{
    // In these cases the window is the smallest power of two not below the period, held between
    // 128 and 2048: 128 stays 128, 129 moves up to 256, and 2049 stays at the upper limit. Silence
    // has no lag to follow and gets the lower limit.
    const struct {
        std::size_t period;
        std::int32_t window;
    } cases[] = {{100, 128}, {128, 128}, {129, 256}, {300, 512}, {700, 1024}, {1500, 2048}, {2049, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(chooseWindow(pulseTrain(40000, c.period)), c.window) << c.period;
    EXPECT_EQ(chooseWindow(std::vector<float>(20000, 0.0f)), 128) << "silence";
}

TEST(OnsetDetector, SilenceIsCutIntoHalfWindows)
{
    for (std::int32_t window : {128, 512, 2048}) {
        const std::vector<OnsetResult> r = detect(std::vector<float>(10000, 0.0f), window);
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r[0].position, 0);
        EXPECT_EQ(r[0].strength, 0.0f);
        // detect() pads the 10000 frames up to whole blocks, so positions run past the end of the
        // signal itself.
        const std::int32_t fed = 12288; // three blocks of 4096
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Cuts fall on multiples of half the window: with a window of 512, entry 3 is at 768.
            EXPECT_EQ(r[i].position, static_cast<std::int32_t>(i) * window / 2) << i;
            EXPECT_EQ(r[i].strength, 0.0f);
            EXPECT_EQ(r[i].reserved, 0);
        }
        // 12288 is a multiple of all three half windows, so together these two bounds put the last
        // entry exactly at 12288.
        EXPECT_LE(r.back().position, fed);
        EXPECT_GT(r.back().position + window / 2, fed);
    }
}

TEST(OnsetDetector, WindowZeroIsHalfAKilobyteWithSpacing64)
{
    OnsetResultList* list = nullptr;
    createOnsetList(&list);
    OnsetDetector* d = nullptr;
    // Window 0 selects 512 but brings its own spacing of 64. An explicit 512 in the table below
    // gets 128, so the two are not interchangeable.
    createOnsetDetector(&d, list, 0, 0, 2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->window(), 512);
    EXPECT_EQ(d->minimumSpacing(), 64);
    destroyOnsetObject(d);
    const struct {
        std::int32_t window, hop, spacing;
    } cases[] = {{128, 0, 32}, {256, 0, 64}, {512, 0, 128}, {2048, 0, 128}, {128, 5, 128}};
    for (const auto& c : cases) {
        createOnsetDetector(&d, list, c.window, c.hop, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->minimumSpacing(), c.spacing) << c.window;
        destroyOnsetObject(d);
    }
    // After the loop d still holds the address of a destroyed detector, so the null check also
    // proves that a refused creation overwrites the pointer.
    createOnsetDetector(&d, list, 100, 0, 1);
    EXPECT_EQ(d, nullptr) << "a window the correlation cannot take";
    createOnsetDetector(&d, nullptr, 512, 0, 1);
    EXPECT_EQ(d, nullptr);
    destroyOnsetList(list);
}

// Clicks after silence: the segment holding each click ends with strength
// 1.0 within one window after the click, and the two segments after it have
// strength 0. No other segment is stronger than 0.5.
TEST(OnsetDetector, FindsClicksAtKnownFrames)
{
    std::mt19937 rng(21);
    const std::size_t clicks[] = {6000, 20000, 33333, 52000, 70001};
    std::vector<float> signal(80000, 0.0f);
    for (std::size_t c : clicks)
        addClick(signal, c, rng);
    for (std::int32_t window : {256, 512, 1024}) {
        SCOPED_TRACE(window);
        const std::vector<OnsetResult> r = detect(signal, window);
        std::vector<std::int32_t> strong;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (r[i].strength > 0.5f) {
                strong.push_back(r[i].position);
                EXPECT_FLOAT_EQ(r[i].strength, 1.0f);
                // Guards the two reads that follow, since a strong entry at the very end would
                // have no successors.
                ASSERT_LT(i + 2, r.size());
                EXPECT_EQ(r[i + 1].strength, 0.0f);
                EXPECT_EQ(r[i + 2].strength, 0.0f);
            }
        }
        // Has to stop the test on a mismatch, because the next loop uses the same index for the
        // strong entries and the clicks.
        ASSERT_EQ(strong.size(), std::size(clicks));
        for (std::size_t k = 0; k < strong.size(); ++k) {
            // An entry's position is where its segment ends, so it must lie after the click. For
            // the click at 6000 and a window of 256, positions 6001 to 6256 pass.
            EXPECT_GT(strong[k], static_cast<std::int32_t>(clicks[k]));
            EXPECT_LE(strong[k], static_cast<std::int32_t>(clicks[k]) + window) << "tolerance: one window";
        }
        for (std::size_t i = 1; i < r.size(); ++i)
            ASSERT_GT(r[i].position, r[i - 1].position);
    }
}

TEST(OnsetResultList, ReserveOnceAndGrowGeometrically)
{
    OnsetResultList list;
    EXPECT_EQ(list.lastPosition(), -1);
    EXPECT_EQ(list.reserve(4), 0);
    // A second reservation is refused even though it asks for more room; later growth is left to
    // append().
    EXPECT_EQ(list.reserve(8), OnsetResultList::kAlreadyReserved);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(list.append(i, 0, 0.5f));
    EXPECT_EQ(list.count(), 1000);
    // Doubling from 4 would reach 1024 for these 1000 entries. The bound leaves room for a
    // somewhat larger step but rules out a runaway capacity.
    EXPECT_LT(list.capacity(), 2100);
    EXPECT_GE(list.capacity(), 1000);
    EXPECT_EQ(list.lastPosition(), 999);
    list.removeLast();
    EXPECT_EQ(list.lastPosition(), 998);
    OnsetResult* items = nullptr;
    list.items(&items);
    EXPECT_EQ(items[10].position, 10);
    EXPECT_FALSE(list.overflowed());

    OnsetResultList unreserved;
    EXPECT_TRUE(unreserved.append(3, 0, 0.0f));
    EXPECT_EQ(unreserved.count(), 1);
}

TEST(TwoBandFilters, MatchTheirDifferenceEquations)
{
    // The expected values follow y[n] = 0.5 x[n] - 0.5 x[n-1] for the first filter and y[n] = 0.1
    // x[n] + 0.9 y[n-1] for the second. The pulse thus ends after two outputs in one and decays as
    // 0.1, 0.09, 0.081 in the other.
    TwoTapFilter high(-0.5f);
    onset::OnePoleFilter low(-0.9f);
    const float in[] = {1.0f, 0.0f, 0.0f, 2.0f};
    float h[4], l[4];
    high.processBlock(in, h, 2);
    high.processBlock(in + 2, h + 2, 2); // state carries over
    low.processBlock(in, l, 4);
    EXPECT_FLOAT_EQ(h[0], 0.5f);
    EXPECT_FLOAT_EQ(h[1], -0.5f);
    EXPECT_FLOAT_EQ(h[2], 0.0f);
    EXPECT_FLOAT_EQ(h[3], 1.0f);
    EXPECT_FLOAT_EQ(l[0], 0.1f);
    EXPECT_FLOAT_EQ(l[1], 0.09f);
    EXPECT_FLOAT_EQ(l[2], 0.081f);
    EXPECT_NEAR(l[3], 0.0729f + 0.2f, 1e-6);
}

TEST(MarkerListOnsets, MarkersFromTheAnalysis)
{
    std::mt19937 rng(4);
    std::vector<float> left(50000, 0.0f), right(50000, 0.0f);
    addClick(left, 10000, rng);
    addClick(left, 30000, rng);
    FloatChannelReader l(left.data(), 50000), r(right.data(), 50000);

    MarkerList mono;
    mono.detectOnsets(&l, nullptr, 2);
    ASSERT_TRUE(mono.isAllocated());
    EXPECT_EQ(mono.lastOnsetAnalysis, 2);
    EXPECT_EQ(mono.length(), 50000);
    EXPECT_EQ(mono.position(0), 0);
    EXPECT_EQ(mono.position(mono.count() - 1), 50000);
    int strong = 0;
    for (std::int32_t i = 0; i < mono.count(); ++i)
        if (mono.level(i) > 0.5f) {
            ++strong;
            // The target is the click plus 256 frames, give or take 299, so a marker for the first
            // click may lie from 9957 to 10555.
            EXPECT_TRUE(std::abs(mono.position(i) - 10256) < 300 || std::abs(mono.position(i) - 30256) < 300)
                << mono.position(i);
        }
    EXPECT_EQ(strong, 2);

    // A silent second channel mixes in as nothing.
    MarkerList stereo;
    stereo.detectOnsets(&l, &r, 2);
    ASSERT_EQ(stereo.count(), mono.count());
    for (std::int32_t i = 0; i < mono.count(); ++i) {
        EXPECT_EQ(stereo.position(i), mono.position(i));
        EXPECT_EQ(stereo.flags(i), mono.flags(i));
    }

    // The same type again rebuilds nothing; another type does.
    mono.setFlags(1, 12345);
    // The odd flag value set on marker 1 works as a tell-tale: it survives only as long as the
    // markers are not rebuilt.
    mono.detectOnsets(&l, nullptr, 2);
    EXPECT_EQ(mono.flags(1), 12345);
    mono.detectOnsets(&l, nullptr, 0);
    EXPECT_EQ(mono.lastOnsetAnalysis, 0);
    EXPECT_NE(mono.flags(1), 12345);

    // An unusable channel leaves the list as it was, with the new type noted.
    const std::int32_t before = mono.count();
    FloatChannelReader none(nullptr, 0);
    mono.detectOnsets(&none, nullptr, 3);
    EXPECT_EQ(mono.count(), before);
    EXPECT_EQ(mono.lastOnsetAnalysis, 3);

    // A sample of exactly two blocks still ends with one marker at its end.
    std::vector<float> exact(8192, 0.0f);
    FloatChannelReader e(exact.data(), 8192);
    MarkerList m;
    m.detectOnsets(&e, nullptr, 1);
    EXPECT_EQ(m.position(m.count() - 1), 8192);
    EXPECT_EQ(m.length(), 8192);
}
