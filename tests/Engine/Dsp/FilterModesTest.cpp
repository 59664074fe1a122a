// The per-block update rule (settled, glide, modulation), the copy from the
// group's prototype, the state record and the stereo render sequence.

#include "FilterTestSupport.h"

#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/FilterKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zorvik {
namespace {

using test::builtClasses;
using test::makeFilter;

// The render path's stereo sequence for one block.
void renderStereo(VoiceFilter& f, float* left, float* right, int n)
{
    FilterState saved;
    f.getState(&saved);
    f.process(left, n);
    f.setState(&saved);
    f.swapHistory();
    f.process(right, n);
    f.swapHistory();
}

// Runs the class's design on (c, r) the way process does at an update point.
void designLike(CutoffFilter& f, float c, float r)
{
    // setCutoffResonance also moves cutoff, target and resonance; restore them.
    float cutoff = f.cutoff, target = f.targetCutoff, resonance = f.resonance;
    f.setCutoffResonance(c, r);
    f.cutoff = cutoff;
    f.targetCutoff = target;
    f.resonance = resonance;
}

std::vector<std::uint8_t> bytesOf(const VoiceFilter& f, std::size_t size)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    return {p, p + size};
}

TEST(FilterModes, SettledModeLeavesCounterAndCoefficientsAlone)
{
    for (const auto& info : builtClasses()) {
        auto f = makeFilter(info.moduleClass, 44100);
        f->setCutoffResonance(0.5f, 0.4f);
        f->targetCutoff = 0.500009f; // within 0.00001 (as float difference)
        FilterState before, after;
        f->getState(&before);
        auto x = test::noise(100, 0.3f);
        f->process(x.data(), 100);
        f->getState(&after);
        EXPECT_EQ(f->sampleCounter, 0u) << info.name;
        for (int w = 4; w < FilterState::kWords; ++w)
            ASSERT_EQ(before.word[w], after.word[w]) << info.name;
        EXPECT_EQ(f->cutoff, 0.5f);
    }
}

// A block of 40 samples starting at counter 30 updates at its third sample
// with control value 0 and at its 35th with control value 1.
TEST(FilterModes, ModulationUpdatesFallOnMultiplesOf32OfTheRunningCount)
{
    for (const auto& info : builtClasses()) {
        for (int which = 0; which < 3; ++which) { // cutoff, resonance, both
            auto f = makeFilter(info.moduleClass, 44100);
            f->setCutoffResonance(0.3f, 0.2f);
            auto ref = makeFilter(info.moduleClass, 44100);
            ref->setCutoffResonance(0.3f, 0.2f);
            f->sampleCounter = 30;
            const float mod[2] = {0.25f, -0.1f};
            if (which != 1)
                f->cutoffMod = mod;
            if (which != 0)
                f->resonanceMod = mod;
            auto x = test::noise(40, 0.3f);
            auto y = x;
            f->process(x.data(), 40);
            EXPECT_EQ(f->sampleCounter, 70u);

            float c0 = which != 1 ? 0.3f + mod[0] : 0.3f, r0 = which != 0 ? 0.2f + mod[0] : 0.2f;
            float c1 = which != 1 ? 0.3f + mod[1] : 0.3f, r1 = which != 0 ? 0.2f + mod[1] : 0.2f;
            ref->process(y.data(), 2);
            designLike(*ref, c0, r0);
            ref->process(y.data() + 2, 32);
            designLike(*ref, c1, r1);
            ref->process(y.data() + 34, 6);
            for (int i = 0; i < 40; ++i)
                ASSERT_EQ(x[i], y[i]) << info.name << " mode " << which << " sample " << i;
            if (which != 1) {
                EXPECT_EQ(f->modulatedCutoff, 0.3f + mod[1]);
            }
            if (which != 0) {
                EXPECT_EQ(f->modulatedResonance, 0.2f + mod[1]);
            }
        }
    }
}

TEST(FilterModes, ModulationSnapsCutoffEvenForAnEmptyBlock)
{
    auto f = makeFilter(kLp4Pole, 44100);
    f->setCutoffResonance(0.3f, 0.2f);
    f->targetCutoff = 0.8f;
    const float mod[1] = {0.0f};
    f->cutoffMod = mod;
    f->process(nullptr, 0);
    EXPECT_EQ(f->cutoff, 0.8f);
    EXPECT_EQ(f->sampleCounter, 0u);
}

TEST(FilterModes, GlideMovesPointNinePercentPerUpdate)
{
    for (const auto& info : builtClasses()) {
        auto f = makeFilter(info.moduleClass, 44100);
        f->setCutoffResonance(0.2f, 0.3f);
        f->targetCutoff = 0.6f;
        auto ref = makeFilter(info.moduleClass, 44100);
        ref->setCutoffResonance(0.2f, 0.3f);
        auto x = test::noise(70, 0.3f);
        auto y = x;
        f->process(x.data(), 70);
        EXPECT_EQ(f->sampleCounter, 70u);
        // updates at samples 0, 32 and 64
        float c = 0.2f;
        int starts[] = {0, 32, 64, 70};
        for (int k = 0; k < 3; ++k) {
            c = c + (0.6f - c) * 0.008999999612569809f;
            designLike(*ref, c, 0.3f);
            ref->process(y.data() + starts[k], starts[k + 1] - starts[k]);
        }
        EXPECT_EQ(f->cutoff, c) << info.name;
        for (int i = 0; i < 70; ++i)
            ASSERT_EQ(x[i], y[i]) << info.name << " sample " << i;
    }
}

// A distance of 1 shrinks below 0.00001 after about 1280 updates.
TEST(FilterModes, FullRangeGlideTakesAbout1280Updates)
{
    auto f = makeFilter(kLp2Pole, 44100);
    f->setCutoffResonance(0.0f, 0.0f);
    f->targetCutoff = 1.0f;
    std::vector<float> block(512, 0.0f);
    int blocks = 0;
    while (std::fabs(f->targetCutoff - f->cutoff) > 0.00001f && blocks < 1000) {
        f->process(block.data(), 512);
        ++blocks;
    }
    double updates = f->sampleCounter / 32.0;
    std::printf(
        "[ figures  ] full-range glide settles after %.0f updates, %u samples\n", updates, f->sampleCounter);
    EXPECT_NEAR(updates, 1280, 16);
    EXPECT_NEAR(f->sampleCounter, 41000, 600);
}

// ---------------------------------------------------------------------------

TEST(CopyFrom, NearCopiesCoefficientsFarStartsAGlide)
{
    for (const auto& info : builtClasses()) {
        auto proto = makeFilter(info.moduleClass, 44100);
        auto voice = makeFilter(info.moduleClass, 44100);
        voice->setCutoffResonance(0.5f, 0.1f);
        proto->setCutoffResonance(0.5005f, 0.7f);
        proto->bypass = true;
        proto->executionOrder = 3;
        voice->copyFrom(proto.get());
        FilterState a, b;
        voice->getState(&a);
        proto->getState(&b);
        for (int w = 4; w < FilterState::kWords; ++w)
            ASSERT_EQ(a.word[w], b.word[w]) << info.name;
        EXPECT_EQ(voice->cutoff, 0.5f);
        EXPECT_EQ(voice->targetCutoff, 0.5f);
        EXPECT_TRUE(voice->bypass);
        EXPECT_EQ(voice->executionOrder, 3);
        const bool copiesResonance
            = info.moduleClass != kLp1Pole && info.moduleClass != kHp1Pole && info.moduleClass != kBp2Pole;
        EXPECT_EQ(voice->resonance, copiesResonance ? 0.7f : 0.1f) << info.name;

        proto->setCutoffResonance(0.502f, 0.7f);
        voice->copyFrom(proto.get());
        EXPECT_EQ(voice->cutoff, 0.5f);
        EXPECT_EQ(voice->targetCutoff, 0.502f) << info.name;

        // exactly 0.001 apart (as float difference) glides as well
        voice->setCutoffResonance(0.0f, 0.0f);
        proto->setCutoffResonance(0.001f, 0.0f);
        voice->copyFrom(proto.get());
        EXPECT_EQ(voice->targetCutoff, 0.001f) << info.name;
    }
}

TEST(CopyFrom, ControlBufferSnapsBothCutoffs)
{
    for (const auto& info : builtClasses()) {
        auto proto = makeFilter(info.moduleClass, 44100);
        auto voice = makeFilter(info.moduleClass, 44100);
        voice->setCutoffResonance(0.2f, 0.0f);
        proto->setCutoffResonance(0.9f, 0.0f);
        const float mod[1] = {0.0f};
        voice->resonanceMod = mod;
        voice->copyFrom(proto.get());
        EXPECT_EQ(voice->cutoff, 0.9f) << info.name;
        EXPECT_EQ(voice->targetCutoff, 0.9f) << info.name;
    }
}

// Each filter carries its own rate: a rate given to another filter (an
// effect's embedded filter, a sample analysis) changes nothing here, and a
// voice copy takes the group prototype's rate with its settings.
TEST(CopyFrom, RateTravelsWithTheObjectOnly)
{
    auto group = makeFilter(kLp2Pole, 48000);
    group->setCutoffResonance(0.7f, 0.2f);
    FilterState before;
    group->getState(&before);

    auto analysis = makeFilter(kHp2Pole, 11025); // another filter at a sample's rate
    analysis->setCutoffResonance(0.1f, 0.0f);
    auto effect = makeFilter(kLp2Pole, 22050);

    group->setCutoffResonance(0.7f, 0.2f);
    FilterState after;
    group->getState(&after);
    for (int w = 4; w < 9; ++w)
        EXPECT_EQ(before.word[w], after.word[w]);
    EXPECT_EQ(group->sampleRate(), 48000.0f);

    auto voice = makeFilter(kLp2Pole, 96000);
    voice->copyFrom(group.get());
    EXPECT_EQ(voice->sampleRate(), 48000.0f);
    EXPECT_EQ(voice->frequencyScale(), group->frequencyScale());

    // updateRate changes the rate only; the next design uses it.
    group->updateRate(96000.0f);
    FilterState kept;
    group->getState(&kept);
    for (int w = 4; w < 9; ++w)
        EXPECT_EQ(before.word[w], kept.word[w]);
    group->setCutoffResonance(0.7f, 0.2f);
    group->getState(&after);
    EXPECT_NE(before.word[4], after.word[4]);
}

// ---------------------------------------------------------------------------

TEST(FilterStateRecord, RoundTripAndSwapTwiceLeaveTheObjectUnchanged)
{
    for (const auto& info : builtClasses()) {
        auto f = makeFilter(info.moduleClass, 44100);
        f->setCutoffResonance(0.4f, 0.6f);
        f->targetCutoff = 0.6f;
        auto x = test::noise(77, 0.5f);
        f->process(x.data(), 77);
        f->swapHistory();
        f->process(x.data(), 33);
        const auto bytes = bytesOf(*f, f->objectSize());

        FilterState s;
        s.word[3] = 0xdeadbeef;
        f->getState(&s);
        EXPECT_EQ(s.word[3], 0xdeadbeefu) << info.name;
        f->setState(&s);
        EXPECT_EQ(s.word[3], 0xdeadbeefu);
        f->swapHistory();
        f->swapHistory();
        EXPECT_EQ(bytesOf(*f, f->objectSize()), bytes) << info.name;
    }
}

TEST(FilterStateRecord, ResetClearsHistoryKeepsCoefficients)
{
    for (const auto& info : builtClasses()) {
        auto f = makeFilter(info.moduleClass, 44100);
        f->setCutoffResonance(0.4f, 0.6f);
        f->targetCutoff = 0.9f;
        auto x = test::noise(100, 0.5f);
        f->process(x.data(), 100);
        FilterState before, after;
        f->getState(&before);
        f->reset();
        f->getState(&after);
        EXPECT_EQ(f->cutoff, 0.9f);
        EXPECT_EQ(f->sampleCounter, 0u);
        for (int w = 4; w < FilterState::kWords; ++w)
            ASSERT_EQ(before.word[w], after.word[w]) << info.name;
        // silence in after a reset gives (almost) silence out: no history left
        std::vector<float> z(8, 0.0f);
        f->process(z.data(), 8);
        for (float v : z)
            EXPECT_LT(std::fabs(v), 1e-20f) << info.name;
    }
}

// Equal left and right inputs give equal outputs, in every mode, with block
// lengths that do not line up with the update points.
TEST(StereoRender, EqualChannelsGiveEqualOutputs)
{
    const float cutoffMod[16] = {
        0.1f, -0.3f, 0.5f, 0.2f, -0.1f, 0.0f, 0.4f, -0.6f, 0.3f, 0.1f, 0.2f, 0.0f, -0.2f, 0.3f, 0.1f, 0.0f};
    const float resonanceMod[16]
        = {0.5f, -0.2f, 0.9f, 0.1f, 0.3f, 0.7f, -0.4f, 0.2f, 0.6f, 0.0f, 0.8f, 0.2f, 0.1f, 0.4f, 0.5f, 0.3f};
    for (const auto& info : builtClasses()) {
        for (int mode = 0; mode < 4; ++mode) { // glide, cutoff, resonance, both
            auto f = makeFilter(info.moduleClass, 44100);
            f->setCutoffResonance(0.4f, 0.5f);
            f->reset();
            if (mode == 0)
                f->targetCutoff = 0.8f;
            if (mode == 1 || mode == 3)
                f->cutoffMod = cutoffMod;
            if (mode == 2 || mode == 3)
                f->resonanceMod = resonanceMod;
            auto signal = test::noise(4000, 0.4f, 99);
            std::size_t pos = 0;
            const int lengths[] = {45, 17, 512, 100, 3, 260};
            for (int k = 0; pos < signal.size(); ++k) {
                int n = std::min<int>(lengths[k % 6], int(signal.size() - pos));
                std::vector<float> l(signal.begin() + pos, signal.begin() + pos + n), r = l;
                renderStereo(*f, l.data(), r.data(), n);
                ASSERT_EQ(l, r) << info.name << " mode " << mode << " at " << pos;
                pos += n;
            }
        }
    }
}

// processStereo gives exactly what the stereo sequence gives, in every mode,
// with different signals on the two channels and block lengths that do not
// line up with the update points; a runaway on one channel silences only that
// channel's run.
TEST(StereoRender, ProcessStereoEqualsTheSequence)
{
    const float mod[16] = {
        0.1f, -0.3f, 0.5f, 0.2f, -0.1f, 0.0f, 0.4f, -0.6f, 0.3f, 0.1f, 0.2f, 0.0f, -0.2f, 0.3f, 0.1f, 0.0f};
    for (const auto& info : builtClasses())
        for (int mode = 0; mode < 5; ++mode) {
            auto a = makeFilter(info.moduleClass, 48000), b = makeFilter(info.moduleClass, 48000);
            for (auto* f : {a.get(), b.get()}) {
                f->setCutoffResonance(0.4f, 0.8f);
                if (mode == 1)
                    f->targetCutoff = 0.9f;
                if (mode == 2 || mode == 3)
                    f->cutoffMod = mod;
                if (mode == 3 || mode == 4)
                    f->resonanceMod = mod;
            }
            auto left = test::noise(3000, 0.6f, 21), right = test::noise(3000, 0.6f, 22);
            right[700] = 1e30f; // a runaway on the right channel only
            auto left2 = left, right2 = right;
            const int lengths[] = {45, 17, 512, 100, 3, 260};
            for (std::size_t pos = 0, k = 0; pos < left.size(); ++k) {
                const int n = std::min<int>(lengths[k % 6], int(left.size() - pos));
                renderStereo(*a, left.data() + pos, right.data() + pos, n);
                b->processStereo(left2.data() + pos, right2.data() + pos, n);
                pos += std::size_t(n);
            }
            ASSERT_EQ(left, left2) << info.name << " mode " << mode;
            ASSERT_EQ(right, right2) << info.name << " mode " << mode;
        }
}

// Within one call the design of the next update point is made before the
// current run is filtered. A call that ends at an update point makes none
// ahead, so the same stream cut at every update point is the plain order:
// both give the same samples and end in the same state, bit for bit, in
// every mode that designs, from a start between update points.
TEST(FilterModes, DesignsMadeAheadGiveThePlainOrder)
{
    float mod[64];
    for (int k = 0; k < 64; ++k)
        mod[k] = 0.45f * float(std::sin(0.7 * k));
    for (const auto& info : builtClasses())
        for (int mode = 1; mode < 5; ++mode) {
            auto whole = makeFilter(info.moduleClass, 48000), pieces = makeFilter(info.moduleClass, 48000);
            for (auto* f : {whole.get(), pieces.get()}) {
                f->setCutoffResonance(0.4f, 0.7f);
                if (mode == 1)
                    f->targetCutoff = 0.9f;
                float warm[7] = {0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.4f, 0.2f};
                f->process(warm, 7); // the counter now sits between update points
            }
            auto left = test::noise(1500, 0.6f, 31), right = test::noise(1500, 0.6f, 32);
            auto left2 = left, right2 = right;
            whole->cutoffMod = mode == 2 || mode == 4 ? mod : nullptr;
            whole->resonanceMod = mode == 3 || mode == 4 ? mod : nullptr;
            whole->processStereo(left.data(), right.data(), 1500);
            int pos = 0, point = 0;
            while (pos < 1500) {
                const int phase = int(pieces->sampleCounter % CutoffFilter::kUpdateInterval);
                const int n = std::min(int(CutoffFilter::kUpdateInterval) - phase, 1500 - pos);
                // This call's first update point is the stream's point-th.
                pieces->cutoffMod = whole->cutoffMod ? mod + point : nullptr;
                pieces->resonanceMod = whole->resonanceMod ? mod + point : nullptr;
                pieces->processStereo(left2.data() + pos, right2.data() + pos, n);
                point += phase == 0 ? 1 : 0;
                pos += n;
            }
            ASSERT_EQ(left, left2) << info.name << " mode " << mode;
            ASSERT_EQ(right, right2) << info.name << " mode " << mode;
            FilterState a, b;
            whole->getState(&a);
            pieces->getState(&b);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << info.name << " mode " << mode;
        }
}

// A mono call through several update points runs its runs in one pass (the
// four-pole low-pass and band-pass keep the second section's lag across the
// run edges). Cut at every update point the same stream must give the same
// samples and state bit for bit, on both loop tables, from a start between
// update points, with a short last run, and with a runaway in the middle
// (the pass is then redone run by run, and only the run that ran away is
// silenced).
TEST(FilterModes, MonoRunsInOnePassEqualOneCallPerRun)
{
    float mod[64];
    for (int k = 0; k < 64; ++k)
        mod[k] = 0.5f * float(std::sin(0.9 * k)) + (k % 3 == 0 ? 0.2f : -0.1f);
    struct Case {
        int length;
        int spikeAt; // -1: none
    } cases[] = {{1500, -1}, {64, -1}, {71, -1}, {300, 150}, {1200, 1100}};
    const FilterKernelPath saved = filterKernelPath();
    for (FilterKernelPath path : {FilterKernelPath::Vectorised, FilterKernelPath::Portable}) {
        setFilterKernelPath(path);
        for (const auto& info : builtClasses())
            for (int mode = 1; mode < 5; ++mode)
                for (const Case& c : cases) {
                    auto whole = makeFilter(info.moduleClass, 48000),
                         pieces = makeFilter(info.moduleClass, 48000);
                    for (auto* f : {whole.get(), pieces.get()}) {
                        f->setCutoffResonance(0.45f, 0.9f);
                        if (mode == 1)
                            f->targetCutoff = 0.95f;
                        float warm[5] = {0.3f, -0.2f, 0.6f, 0.1f, -0.5f};
                        f->process(warm, 5);
                    }
                    auto signal = test::noise(c.length, 0.8f, 41);
                    if (c.spikeAt >= 0)
                        signal[c.spikeAt] = 1e30f;
                    auto cut = signal;
                    whole->cutoffMod = mode == 2 || mode == 4 ? mod : nullptr;
                    whole->resonanceMod = mode == 3 || mode == 4 ? mod : nullptr;
                    whole->process(signal.data(), c.length);
                    int pos = 0, point = 0;
                    while (pos < c.length) {
                        const int phase = int(pieces->sampleCounter % CutoffFilter::kUpdateInterval);
                        const int n = std::min(int(CutoffFilter::kUpdateInterval) - phase, c.length - pos);
                        pieces->cutoffMod = whole->cutoffMod ? mod + point : nullptr;
                        pieces->resonanceMod = whole->resonanceMod ? mod + point : nullptr;
                        pieces->process(cut.data() + pos, n);
                        point += phase == 0 ? 1 : 0;
                        pos += n;
                    }
                    const std::string where = std::string(info.name) + " mode " + std::to_string(mode)
                        + " length " + std::to_string(c.length)
                        + (path == FilterKernelPath::Portable ? " portable" : "");
                    ASSERT_EQ(signal, cut) << where;
                    FilterState a, b;
                    whole->getState(&a);
                    pieces->getState(&b);
                    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << where;
                    if (c.spikeAt >= 0) { // the run that ran away is silent
                        EXPECT_EQ(signal[c.spikeAt], 0.0f) << where;
                    }
                }
    }
    setFilterKernelPath(saved);
}

// The forms of the lane loops and lane designs this processor has: the
// portable table, the vectorised one, and the vectorised one in AVX-512
// registers (skipped where the processor lacks it).
struct LaneForm {
    FilterKernelPath path;
    bool avx512;
    const char* name;
};
constexpr LaneForm kLaneForms[] = {{FilterKernelPath::Portable, false, " portable"},
    {FilterKernelPath::Vectorised, false, " vectorised"}, {FilterKernelPath::Vectorised, true, " avx512"}};

// Selects a form; false where this processor does not have it.
bool useLaneForm(const LaneForm& form)
{
    setFilterKernelPath(form.path);
    allowLaneKernelsAvx512(form.avx512);
    return laneKernelsAvx512() == form.avx512;
}

// Voices side by side in the lanes of the series kernel: every voice must get
// what its own process call gives, bit for bit (samples, history, sample
// counter, cutoff and live coefficients), whatever its mode, its phase in the
// 32-sample grid, its runs (edges at different samples in every lane) and
// its guard (a spike or a NaN silences that voice's run only), its rate (the
// designs of several voices are made together), in every lane form, in
// full and partial lane groups: 9 voices make a full group of eight and a
// single voice, 14 a full group and one of six. The voices are at their own
// phases, or in two sets of voices that share one (voices started together
// switch their coefficients at the same samples).
template <class Filter> void checkVoicesInLanes(const char* name)
{
    float mod[2][64];
    for (int k = 0; k < 64; ++k) {
        mod[0][k] = 0.5f * float(std::sin(0.9 * k)) + (k % 3 == 0 ? 0.2f : -0.1f);
        mod[1][k] = (k % 2 ? 0.45f : -0.45f); // a square wave over a wide range
    }
    constexpr int kMostVoices = 14;
    const FilterKernelPath saved = filterKernelPath();
    for (const LaneForm& form : kLaneForms) {
        if (!useLaneForm(form))
            continue;
        for (const bool together : {false, true})
            for (const int voices : {9, kMostVoices})
                for (int frames : {1, 5, 31, 64, 71, 256, 512}) {
                    std::vector<Filter> lanes(voices), alone(voices);
                    std::vector<std::vector<float>> inLanes(voices), inAlone(voices);
                    for (int v = 0; v < voices; ++v) {
                        for (Filter* f : {&lanes[v], &alone[v]}) {
                            // Voices of other rates design apart from their neighbours.
                            f->setSampleRate(v == 4 || v == 5 || v == 10 ? 44100.0f
                                    : v == 7                             ? 96000.0f
                                                                         : 48000.0f);
                            f->setCutoffResonance(
                                0.3f + 0.06f * float(v), v == 7 ? 1.0f : 0.2f + 0.09f * float(v));
                            // Each voice at its own phase of the update grid.
                            const int warmed = together ? (v % 3 == 0 ? 10 : 3) : 3 + 7 * v;
                            std::vector<float> warm
                                = test::noise(std::size_t(warmed), 0.5f, 7u + unsigned(v));
                            f->targetCutoff = 0.9f;
                            f->process(warm.data(), int(warm.size()));
                            f->targetCutoff = v % 4 == 0 ? float(f->cutoff) : 0.2f; // settled or gliding
                            f->cutoffMod = v % 4 == 1 || v % 4 == 3 ? mod[v == 5 ? 1 : 0] + v : nullptr;
                            f->resonanceMod = v % 4 >= 2 ? mod[0] + 2 * v : nullptr;
                        }
                        // Voices 1 and 9 are loud enough for the limiters.
                        inLanes[v] = test::noise(
                            std::size_t(frames), v == 1 || v == 9 ? 2.5f : 0.9f, 100u + unsigned(v));
                        if (v == 2)
                            inLanes[v][std::size_t(frames / 2)] = 1e30f;
                        if (v == 6)
                            inLanes[v][std::size_t(frames - 1)] = std::numeric_limits<float>::quiet_NaN();
                        inAlone[v] = inLanes[v];
                    }
                    // Voices 3, 8 and 12 end early (a voice that starts within the
                    // block).
                    Filter* filters[kMostVoices];
                    float* samples[kMostVoices];
                    int lengths[kMostVoices];
                    for (int v = 0; v < voices; ++v) {
                        filters[v] = &lanes[v];
                        samples[v] = inLanes[v].data();
                        lengths[v] = v == 3 ? frames / 3
                            : v == 8        ? frames - 1
                            : v == 12       ? frames / 2
                                            : frames;
                        alone[v].process(inAlone[v].data(), lengths[v]);
                    }
                    Filter::processLanes(filters, samples, lengths, voices);
                    for (int v = 0; v < voices; ++v) {
                        const std::string where = std::string(name) + " voice " + std::to_string(v)
                            + " frames " + std::to_string(frames) + form.name + (together ? " together" : "");
                        ASSERT_EQ(std::memcmp(inLanes[v].data(), inAlone[v].data(),
                                      sizeof(float) * std::size_t(frames)),
                            0)
                            << where;
                        FilterState a, b;
                        lanes[v].getState(&a);
                        alone[v].getState(&b);
                        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << where;
                        ASSERT_EQ(
                            std::memcmp(lanes[v].historyA, alone[v].historyA, sizeof lanes[v].historyA), 0)
                            << where;
                    }
                    // The guard fired where it should, and only there.
                    EXPECT_EQ(inLanes[2][std::size_t(frames / 2)], 0.0f) << name << " frames " << frames;
                    EXPECT_EQ(inLanes[6][std::size_t(frames - 1)], 0.0f) << name << " frames " << frames;
                }
    }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

TEST(FilterModes, VoicesInLanesEqualOneVoiceAtATime)
{
    checkVoicesInLanes<Lp4PoleFilter>("lp4pole");
    checkVoicesInLanes<Bp4PoleFilter>("bp4pole");
    checkVoicesInLanes<Hp4PoleFilter>("hp4pole");
}

// Voices started together (all at one phase of the update grid, one rate,
// every run a new design) take the lanes' in-step form on AVX-512: designs
// made lane-major and read by the loop as they are. Each voice must still get
// its own process call's samples, history, live coefficients and gain, bit
// for bit, at every length of call, with the limiter and the runaway guard
// on some voices, and a group broken by one voice of another rate.
/// Every voice of `lanes` through one processLanes call, each on its row of
/// `rows` (frames long).
void processInLanes(std::vector<Lp4PoleFilter>& lanes, std::vector<std::vector<float>>& rows, int frames)
{
    const std::size_t count = lanes.size();
    std::vector<Lp4PoleFilter*> filters(count);
    std::vector<float*> samples(count);
    std::vector<int> lengths(count, frames);
    for (std::size_t v = 0; v < count; ++v) {
        filters[v] = &lanes[v];
        samples[v] = rows[v].data();
    }
    Lp4PoleFilter::processLanes(filters.data(), samples.data(), lengths.data(), int(count));
}

/// A voice run in lanes against the same voice run alone: its samples,
/// state, history, live coefficients and gain, bit for bit.
void expectLaneEqualsAlone(Lp4PoleFilter& lane, Lp4PoleFilter& alone, const std::vector<float>& inLane,
    const std::vector<float>& inAlone, int frames, const std::string& where)
{
    ASSERT_EQ(std::memcmp(inLane.data(), inAlone.data(), sizeof(float) * std::size_t(frames)), 0) << where;
    FilterState a, b;
    lane.getState(&a);
    alone.getState(&b);
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << where;
    ASSERT_EQ(std::memcmp(lane.historyA, alone.historyA, sizeof lane.historyA), 0) << where;
    ASSERT_EQ(std::memcmp(lane.coefficients, alone.coefficients, sizeof lane.coefficients), 0) << where;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(lane.outputGain)),
        std::bit_cast<std::uint32_t>(static_cast<float>(alone.outputGain)))
        << where;
}

/// A modulated voice's control bookkeeping after a lane run against the same
/// voice alone: its sample counter and its last modulated cutoff and
/// resonance, bit for bit.
void expectSameControls(const Lp4PoleFilter& lane, const Lp4PoleFilter& alone, const std::string& where)
{
    ASSERT_EQ(lane.sampleCounter, alone.sampleCounter) << where;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(lane.modulatedCutoff),
        std::bit_cast<std::uint32_t>(alone.modulatedCutoff))
        << where;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(lane.modulatedResonance),
        std::bit_cast<std::uint32_t>(alone.modulatedResonance))
        << where;
}

TEST(FilterModes, VoicesInStepEqualOneVoiceAtATime)
{
    float mod[2][64];
    for (int k = 0; k < 64; ++k) {
        mod[0][k] = 0.4f * float(std::sin(0.7 * k)) - 0.1f;
        mod[1][k] = k % 2 ? 0.3f : -0.3f;
    }
    constexpr int kVoices = 16;
    const FilterKernelPath saved = filterKernelPath();
    for (const LaneForm& form : kLaneForms) {
        if (!useLaneForm(form))
            continue;
        for (const bool broken : {false, true})
            for (const int frames : {1, 31, 32, 64, 100, 512})
                for (const int phase : {0, 64}) {
                    std::vector<Lp4PoleFilter> lanes(kVoices), alone(kVoices);
                    std::vector<std::vector<float>> inLanes(kVoices), inAlone(kVoices);
                    for (int v = 0; v < kVoices; ++v) {
                        for (Lp4PoleFilter* f : {&lanes[v], &alone[v]}) {
                            f->setSampleRate(broken && v == 11 ? 44100.0f : 48000.0f);
                            f->setCutoffResonance(0.25f + 0.04f * float(v), 0.1f + 0.05f * float(v));
                            std::vector<float> warm = test::noise(std::size_t(phase), 0.5f, 3u + unsigned(v));
                            f->process(warm.data(), phase);
                            // Modulated cutoff, resonance or both, or a glide.
                            f->targetCutoff = 0.3f;
                            f->cutoffMod = v % 4 != 2 ? mod[v % 2] + v : nullptr;
                            f->resonanceMod = v % 4 >= 2 ? mod[0] + 2 * v : nullptr;
                            if (v == 6)
                                f->cutoffMod = f->resonanceMod = nullptr;
                        }
                        inLanes[v]
                            = test::noise(std::size_t(frames), v == 1 ? 3.0f : 0.8f, 50u + unsigned(v));
                        if (v == 9)
                            inLanes[v][std::size_t(frames / 2)] = 1e30f;
                        if (v == 13)
                            inLanes[v][0] = std::numeric_limits<float>::quiet_NaN();
                        inAlone[v] = inLanes[v];
                        alone[v].process(inAlone[v].data(), frames);
                    }
                    processInLanes(lanes, inLanes, frames);
                    for (int v = 0; v < kVoices; ++v) {
                        const std::string where = "voice " + std::to_string(v) + " frames "
                            + std::to_string(frames) + " phase " + std::to_string(phase) + form.name
                            + (broken ? " broken" : "");
                        ASSERT_NO_FATAL_FAILURE(
                            expectLaneEqualsAlone(lanes[v], alone[v], inLanes[v], inAlone[v], frames, where));
                    }
                    EXPECT_EQ(inLanes[9][std::size_t(frames / 2)], 0.0f) << frames;
                }
    }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// Voices started at different samples: their updates fall at their own
// phases of the 32-sample grid, so the lanes switch designs at different
// samples of the call (on AVX-512 by lane masks inside one pass). Every voice
// must get its own process call's samples, history, live coefficients and
// gain, bit for bit, for every set of phases and length of call, with a
// settled voice, a glide, the limiter and the runaway guard among them.
TEST(FilterModes, VoicesAtOwnPhasesEqualOneVoiceAtATime)
{
    struct PhaseCase {
        const char* name;
        int phases[kSeriesLanes];
    };
    constexpr PhaseCase kCases[] = {
        {"distinct", {0, 13, 26, 7, 20, 1, 14, 27}},
        {"neighbours", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"pairs", {0, 0, 5, 5, 31, 31, 16, 16}},
        {"one apart from the rest", {0, 0, 0, 0, 0, 0, 0, 31}},
        {"late", {31, 30, 29, 28, 27, 26, 25, 24}},
        {"early and late", {1, 31, 2, 30, 3, 29, 17, 15}},
    };
    float mod[2][512];
    for (int k = 0; k < 512; ++k) {
        mod[0][k] = 0.4f * float(std::sin(0.3 * k)) - 0.1f;
        mod[1][k] = k % 2 ? 0.35f : -0.35f;
    }
    constexpr int kVoices = 2 * kSeriesLanes;
    const FilterKernelPath saved = filterKernelPath();
    for (const LaneForm& form : kLaneForms) {
        if (!useLaneForm(form))
            continue;
        for (const PhaseCase& phases : kCases)
            for (const int frames : {1, 31, 32, 33, 64, 512}) {
                std::vector<Lp4PoleFilter> lanes(kVoices), alone(kVoices);
                std::vector<std::vector<float>> inLanes(kVoices), inAlone(kVoices);
                for (int v = 0; v < kVoices; ++v) {
                    for (Lp4PoleFilter* f : {&lanes[v], &alone[v]}) {
                        f->setSampleRate(48000.0f);
                        f->setCutoffResonance(0.2f + 0.045f * float(v), 0.05f + 0.06f * float(v));
                        // The second group at other phases of the same set.
                        const int phase = phases.phases[v % kSeriesLanes] + (v < kSeriesLanes ? 0 : 11);
                        f->sampleCounter = std::uint32_t(phase % 32 + 64 * (v % 3));
                        f->targetCutoff = 0.35f;
                        f->cutoffMod = v % 4 != 2 ? mod[v % 2] : nullptr;
                        f->resonanceMod = v % 4 >= 2 ? mod[0] : nullptr;
                        // Voice 5 glides, voice 12 is settled (no updates).
                        if (v == 5)
                            f->cutoffMod = f->resonanceMod = nullptr;
                        if (v == 12) {
                            f->cutoffMod = f->resonanceMod = nullptr;
                            f->targetCutoff = float(f->cutoff);
                        }
                    }
                    inLanes[v] = test::noise(std::size_t(frames), v == 3 ? 3.0f : 0.8f, 70u + unsigned(v));
                    if (v == 10)
                        inLanes[v][std::size_t(frames / 2)] = 1e30f;
                    if (v == 14)
                        inLanes[v][std::size_t(frames - 1)] = std::numeric_limits<float>::quiet_NaN();
                    inAlone[v] = inLanes[v];
                    alone[v].process(inAlone[v].data(), frames);
                }
                processInLanes(lanes, inLanes, frames);
                for (int v = 0; v < kVoices; ++v) {
                    const std::string where = std::string(phases.name) + " voice " + std::to_string(v)
                        + " frames " + std::to_string(frames) + form.name;
                    ASSERT_NO_FATAL_FAILURE(
                        expectLaneEqualsAlone(lanes[v], alone[v], inLanes[v], inAlone[v], frames, where));
                    ASSERT_EQ(lanes[v].sampleCounter, alone[v].sampleCounter) << where;
                }
                // The guard silenced the spike and the NaN in their voices.
                EXPECT_EQ(inLanes[10][std::size_t(frames / 2)], 0.0f) << phases.name << " frames " << frames;
                EXPECT_EQ(inLanes[14][std::size_t(frames - 1)], 0.0f) << phases.name << " frames " << frames;
            }
    }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// A full group of modulated voices on the update grid runs in step unless one
// voice turns it down. Turned down by its last voice, after the seven before
// it were looked at, the group must leave every voice as the planned path
// finds it (no cutoff snapped, sample counter moved or control value kept
// twice): each voice equals its own process calls, block after block.
TEST(FilterModes, GroupTurnedDownByItsLastVoiceEqualsOneVoiceAtATime)
{
    enum class Last { InStep, Shorter, NoControlRows, OffTheGrid, OtherRate };
    struct LastCase {
        const char* name;
        Last last;
    };
    constexpr LastCase kCases[] = {
        {"in step", Last::InStep},
        {"a shorter call", Last::Shorter},
        {"no control rows", Last::NoControlRows},
        {"off the grid", Last::OffTheGrid},
        {"another rate", Last::OtherRate},
    };
    constexpr int kLast = kSeriesLanes - 1;
    float rows[kSeriesLanes][16];
    const FilterKernelPath saved = filterKernelPath();
    for (const LaneForm& form : kLaneForms) {
        if (!useLaneForm(form))
            continue;
        for (const LastCase& last : kCases)
            for (const int frames : {32, 64, 100}) {
                std::vector<Lp4PoleFilter> lanes(kSeriesLanes), alone(kSeriesLanes);
                for (int v = 0; v < kSeriesLanes; ++v)
                    for (Lp4PoleFilter* f : {&lanes[v], &alone[v]}) {
                        f->setSampleRate(last.last == Last::OtherRate && v == kLast ? 44100.0f : 48000.0f);
                        f->setCutoffResonance(0.25f + 0.04f * float(v), 0.1f + 0.05f * float(v));
                        f->targetCutoff = 0.3f + 0.01f * float(v);
                        f->cutoffMod = v % 3 != 2 ? rows[v] : nullptr;
                        f->resonanceMod = v % 3 != 0 ? rows[v] : nullptr;
                        if (last.last == Last::NoControlRows && v == kLast)
                            f->cutoffMod = f->resonanceMod = nullptr;
                        if (last.last == Last::OffTheGrid && v == kLast)
                            f->sampleCounter = 7;
                    }
                for (int b = 0; b < 2; ++b) {
                    for (int v = 0; v < kSeriesLanes; ++v)
                        for (int k = 0; k < 16; ++k)
                            rows[v][k] = 0.3f * float(std::sin(0.6 * (k + 16 * b) + v)) - 0.05f;
                    std::vector<std::vector<float>> inLanes(kSeriesLanes), inAlone(kSeriesLanes);
                    std::vector<Lp4PoleFilter*> filters(kSeriesLanes);
                    std::vector<float*> samples(kSeriesLanes);
                    std::vector<int> lengths(kSeriesLanes, frames);
                    if (last.last == Last::Shorter)
                        lengths[kLast] = frames - 1;
                    for (int v = 0; v < kSeriesLanes; ++v) {
                        inLanes[v]
                            = test::noise(std::size_t(frames), 0.8f, 110u + unsigned(v) + 17u * unsigned(b));
                        inAlone[v] = inLanes[v];
                        alone[v].process(inAlone[v].data(), lengths[v]);
                        filters[v] = &lanes[v];
                        samples[v] = inLanes[v].data();
                    }
                    Lp4PoleFilter::processLanes(filters.data(), samples.data(), lengths.data(), kSeriesLanes);
                    for (int v = 0; v < kSeriesLanes; ++v) {
                        const std::string where = std::string(last.name) + ", frames "
                            + std::to_string(frames) + ", block " + std::to_string(b) + ", voice "
                            + std::to_string(v) + form.name;
                        ASSERT_NO_FATAL_FAILURE(expectLaneEqualsAlone(
                            lanes[v], alone[v], inLanes[v], inAlone[v], lengths[v], where));
                        ASSERT_NO_FATAL_FAILURE(expectSameControls(lanes[v], alone[v], where));
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(lanes[v].cutoff)),
                            std::bit_cast<std::uint32_t>(static_cast<float>(alone[v].cutoff)))
                            << where;
                    }
                }
            }
    }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// A lane group over several blocks, as the voice driver runs it: between
// blocks a voice ends or starts, is edited, changes rate or loses its control
// rows, so that the group's membership and the voices' lanes change while
// the rest stay in step on the update grid. Every voice must still get, block
// after block, what it gives alone, with the limiter and the runaway guard.
TEST(FilterModes, LaneGroupsAcrossBlocksEqualOneVoiceAtATime)
{
    enum class Change {
        None,
        VoiceEnds,
        VoiceStarts,
        FilterEdit,
        RateChange,
        ModulationEnds,
        NaNInput,
        Spike
    };
    struct ChangeCase {
        const char* name;
        Change change;
    };
    constexpr ChangeCase kChanges[] = {
        {"nothing", Change::None},
        {"a voice ends", Change::VoiceEnds},
        {"a voice starts", Change::VoiceStarts},
        {"a filter edit", Change::FilterEdit},
        {"a rate change", Change::RateChange},
        {"modulation ends", Change::ModulationEnds},
        {"a NaN input", Change::NaNInput},
        {"a spike", Change::Spike},
    };
    struct BlockCase {
        const char* name;
        int frames[4];
    };
    constexpr BlockCase kBlocks[] = {
        {"1", {1, 1, 1, 1}},
        {"31", {31, 31, 31, 31}},
        {"32", {32, 32, 32, 32}},
        {"33", {33, 33, 33, 33}},
        {"64", {64, 64, 64, 64}},
        {"512", {512, 512, 512, 512}},
        {"back on the grid", {31, 1, 64, 32}},
    };
    constexpr int kVoices = 2 * kSeriesLanes;
    constexpr int kAll = kVoices + 1; // the last one starts later
    constexpr int kChanged = 5; // the voice a change is made to
    constexpr int kChangeBlock = 2;
    float rows[kAll][16];
    const FilterKernelPath saved = filterKernelPath();
    for (const LaneForm& form : kLaneForms) {
        if (!useLaneForm(form))
            continue;
        for (const ChangeCase& change : kChanges)
            for (const BlockCase& blocks : kBlocks) {
                std::vector<Lp4PoleFilter> lanes(kAll), alone(kAll);
                auto setUp = [&](int v) {
                    for (Lp4PoleFilter* f : {&lanes[v], &alone[v]}) {
                        f->setSampleRate(48000.0f);
                        f->setCutoffResonance(0.25f + 0.04f * float(v), 0.1f + 0.05f * float(v));
                        f->targetCutoff = 0.3f;
                        f->cutoffMod = v % 4 != 2 ? rows[v] : nullptr;
                        f->resonanceMod = v % 4 >= 2 ? rows[v] : nullptr;
                    }
                };
                for (int v = 0; v < kVoices; ++v)
                    setUp(v);
                std::vector<int> group(kVoices);
                for (int v = 0; v < kVoices; ++v)
                    group[std::size_t(v)] = v;
                for (int b = 0; b < 4; ++b) {
                    const int frames = blocks.frames[b];
                    if (b == kChangeBlock) {
                        switch (change.change) {
                        case Change::VoiceEnds:
                            group.erase(group.begin() + kChanged);
                            break;
                        case Change::VoiceStarts:
                            setUp(kVoices);
                            group.insert(group.begin() + kChanged, kVoices);
                            break;
                        case Change::FilterEdit:
                            for (Lp4PoleFilter* f : {&lanes[kChanged], &alone[kChanged]})
                                f->setCutoffResonance(0.6f, 0.9f);
                            break;
                        case Change::RateChange:
                            for (Lp4PoleFilter* f : {&lanes[kChanged], &alone[kChanged]})
                                f->setSampleRate(44100.0f);
                            break;
                        case Change::ModulationEnds:
                            for (Lp4PoleFilter* f : {&lanes[kChanged], &alone[kChanged]})
                                f->cutoffMod = f->resonanceMod = nullptr;
                            break;
                        default:
                            break;
                        }
                    }
                    for (int v = 0; v < kAll; ++v)
                        for (int k = 0; k < 16; ++k)
                            rows[v][k] = 0.3f * float(std::sin(0.5 * (k + 16 * b) + v)) - 0.05f;
                    const std::size_t count = group.size();
                    std::vector<std::vector<float>> inLanes(count), inAlone(count);
                    std::vector<Lp4PoleFilter*> filters(count);
                    std::vector<float*> samples(count);
                    std::vector<int> lengths(count);
                    for (std::size_t g = 0; g < count; ++g) {
                        const int v = group[g];
                        // The voice that ends leaves within the block before.
                        lengths[g]
                            = change.change == Change::VoiceEnds && v == kChanged && b == kChangeBlock - 1
                            ? frames / 2
                            : frames;
                        inLanes[g] = test::noise(
                            std::size_t(frames), v == 1 ? 3.0f : 0.8f, 90u + unsigned(v) + 31u * unsigned(b));
                        if (v == kChanged && b == kChangeBlock && change.change == Change::NaNInput)
                            inLanes[g][std::size_t(frames / 2)] = std::numeric_limits<float>::quiet_NaN();
                        if (v == kChanged && b == kChangeBlock && change.change == Change::Spike)
                            inLanes[g][std::size_t(frames - 1)] = 1e30f;
                        inAlone[g] = inLanes[g];
                        alone[v].process(inAlone[g].data(), lengths[g]);
                        filters[g] = &lanes[v];
                        samples[g] = inLanes[g].data();
                    }
                    Lp4PoleFilter::processLanes(filters.data(), samples.data(), lengths.data(), int(count));
                    for (std::size_t g = 0; g < count; ++g) {
                        const int v = group[g];
                        const std::string where = std::string(change.name) + ", blocks of " + blocks.name
                            + ", block " + std::to_string(b) + ", voice " + std::to_string(v) + form.name;
                        ASSERT_NO_FATAL_FAILURE(expectLaneEqualsAlone(
                            lanes[v], alone[v], inLanes[g], inAlone[g], lengths[g], where));
                        ASSERT_NO_FATAL_FAILURE(expectSameControls(lanes[v], alone[v], where));
                    }
                }
            }
    }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// The in-step lane loop takes its designs lane-major: on AVX-512 in one
// register, elsewhere lane by lane. Both must equal the lane loop fed the
// same designs row by row, the guard (a runaway lane) included, and leave
// each lane's last design in its live words.
TEST(FilterModes, LanesInStepEqualLanesRowByRow)
{
    constexpr int kLanes = kSeriesLanes;
    const FilterKernelPath saved = filterKernelPath();
    Lp4PoleFilter f;
    f.setSampleRate(48000.0f);
    for (const LaneForm& form : kLaneForms)
        for (const int runs : {1, 2, 5}) {
            if (!useLaneForm(form))
                continue;
            const int points = kLanes * runs;
            std::vector<float> c(points), r(points);
            for (int p = 0; p < points; ++p) {
                c[std::size_t(p)] = 0.1f + 0.8f * float((p * 37) % 29) / 29.0f;
                r[std::size_t(p)] = float((p * 11) % 13) / 13.0f;
            }
            // Row by row: lane l's run k is design p = kLanes k + l.
            std::vector<float> rows(std::size_t(points) * 10), rowGains(static_cast<std::size_t>(points));
            f.designLanes(c.data(), r.data(), points, rows.data(), rowGains.data());
            std::vector<float> byLane(std::size_t(points) * 10),
                byLaneGains(static_cast<std::size_t>(points));
            f.designLanesByLane(c.data(), r.data(), points, byLane.data(), byLaneGains.data());
            std::vector<int> lengths(std::size_t(runs), 32);
            lengths.back() = 17;
            const int frames = 32 * (runs - 1) + 17;
            std::vector<float> laneRows[kLanes], oneRun[kLanes], rowMajor[kLanes];
            float hA[kLanes][8] = {}, hB[kLanes][8] = {};
            float live[kLanes][10];
            float* liveOf[kLanes];
            SeriesLane inStep[kLanes], byRow[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                rowMajor[l] = std::vector<float>(std::size_t(runs) * 10);
                for (int k = 0; k < runs; ++k)
                    std::copy_n(rows.data() + 10 * (kLanes * k + l), 10, rowMajor[l].data() + 10 * k);
                laneRows[l] = test::noise(std::size_t(frames), l == 2 ? 4.0f : 0.7f, 9u + unsigned(l));
                if (l == 5)
                    laneRows[l][std::size_t(frames - 3)] = 1e32f;
                oneRun[l] = laneRows[l];
                liveOf[l] = live[l];
                inStep[l] = SeriesLane{
                    laneRows[l].data(), hA[l], nullptr, nullptr, nullptr, lengths.data(), 0.0f, runs};
            }
            std::vector<float> gainsByLane[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                gainsByLane[l].resize(std::size_t(runs));
                for (int k = 0; k < runs; ++k)
                    gainsByLane[l][std::size_t(k)] = rowGains[std::size_t(kLanes * k + l)];
                byRow[l] = SeriesLane{oneRun[l].data(), hB[l], rowMajor[l].data(), rowMajor[l].data() + 10,
                    gainsByLane[l].data() + 1, lengths.data(), gainsByLane[l][0], runs};
            }
            seriesLimitFirstLanesInStep(
                inStep, SeriesLanesInStep{byLane.data(), byLaneGains.data(), liveOf}, kFourPoleLimiterSlope);
            seriesLimitFirstLanes(byRow, kLanes, kFourPoleLimiterSlope);
            for (int l = 0; l < kLanes; ++l) {
                const std::string where
                    = "lane " + std::to_string(l) + " runs " + std::to_string(runs) + form.name;
                ASSERT_EQ(
                    std::memcmp(laneRows[l].data(), oneRun[l].data(), sizeof(float) * std::size_t(frames)), 0)
                    << where;
                ASSERT_EQ(std::memcmp(hA[l], hB[l], sizeof hA[l]), 0) << where;
                ASSERT_EQ(std::memcmp(live[l], rowMajor[l].data() + 10 * (runs - 1), sizeof live[l]), 0)
                    << where;
            }
            EXPECT_EQ(laneRows[5][std::size_t(frames - 3)], 0.0f) << runs << form.name;
        }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// The in-step lane loop at every call length the voices meet, one run an
// update interval: its runs switch together at each interval, and the last
// run may be short or a whole interval. With the lanes clean, with a lane
// whose input turns NaN and with a lane that runs away on its last sample,
// every lane must equal the lane loop fed the same designs row by row
// (samples and history), and leave its last design in its live words.
TEST(FilterModes, LanesInStepEqualLanesRowByRowAtEveryLength)
{
    constexpr int kLanes = kSeriesLanes;
    constexpr int kInterval = 32;
    struct Trip {
        const char* name;
        int lane;
        float value;
        bool last; // on the last sample, else in the middle
    };
    const Trip trips[] = {{"clean", -1, 0.0f, false},
        {"NaN input", 3, std::numeric_limits<float>::quiet_NaN(), false}, {"runaway", 6, 1e32f, true}};
    const FilterKernelPath saved = filterKernelPath();
    Lp4PoleFilter f;
    f.setSampleRate(48000.0f);
    for (const LaneForm& form : kLaneForms)
        for (const int frames : {1, 31, 32, 33, 64, 512})
            for (const Trip& trip : trips) {
                if (!useLaneForm(form))
                    continue;
                const int runs = (frames + kInterval - 1) / kInterval;
                const int points = kLanes * runs;
                const auto size = static_cast<std::size_t>(points);
                std::vector<float> c(size), r(size);
                for (int p = 0; p < points; ++p) {
                    c[std::size_t(p)] = 0.05f + 0.9f * float((p * 41) % 31) / 31.0f;
                    r[std::size_t(p)] = float((p * 7) % 11) / 11.0f;
                }
                std::vector<float> rows(size * 10), rowGains(size);
                f.designLanes(c.data(), r.data(), points, rows.data(), rowGains.data());
                std::vector<float> byLane(size * 10), byLaneGains(size);
                f.designLanesByLane(c.data(), r.data(), points, byLane.data(), byLaneGains.data());
                std::vector<int> lengths(std::size_t(runs), kInterval);
                lengths.back() = frames - kInterval * (runs - 1);
                // Odd lanes read their own copy of the run lengths, even
                // lanes one shared table.
                std::vector<int> ownLengths[kLanes];
                std::vector<float> inStepIo[kLanes], byRowIo[kLanes], rowMajor[kLanes], gainsByLane[kLanes];
                float hA[kLanes][8], hB[kLanes][8];
                float live[kLanes][10] = {};
                float* liveOf[kLanes];
                SeriesLane inStep[kLanes], byRow[kLanes];
                for (int l = 0; l < kLanes; ++l) {
                    rowMajor[l].resize(std::size_t(runs) * 10);
                    gainsByLane[l].resize(std::size_t(runs));
                    for (int k = 0; k < runs; ++k) {
                        std::copy_n(rows.data() + 10 * (kLanes * k + l), 10, rowMajor[l].data() + 10 * k);
                        gainsByLane[l][std::size_t(k)] = rowGains[std::size_t(kLanes * k + l)];
                    }
                    // Lane 2 loud enough for the limiter; every lane with
                    // some history to carry.
                    inStepIo[l] = test::noise(std::size_t(frames), l == 2 ? 4.0f : 0.6f, 21u + unsigned(l));
                    if (l == trip.lane)
                        inStepIo[l][std::size_t(trip.last ? frames - 1 : frames / 2)] = trip.value;
                    byRowIo[l] = inStepIo[l];
                    for (int w = 0; w < 8; ++w)
                        hA[l][w] = hB[l][w] = 0.01f * float(w - l);
                    liveOf[l] = live[l];
                    ownLengths[l] = lengths;
                    const int* laneLengths = l % 2 != 0 ? ownLengths[l].data() : lengths.data();
                    inStep[l] = SeriesLane{
                        inStepIo[l].data(), hA[l], nullptr, nullptr, nullptr, laneLengths, 0.0f, runs};
                    byRow[l]
                        = SeriesLane{byRowIo[l].data(), hB[l], rowMajor[l].data(), rowMajor[l].data() + 10,
                            gainsByLane[l].data() + 1, lengths.data(), gainsByLane[l][0], runs};
                }
                seriesLimitFirstLanesInStep(inStep,
                    SeriesLanesInStep{byLane.data(), byLaneGains.data(), liveOf}, kFourPoleLimiterSlope);
                seriesLimitFirstLanes(byRow, kLanes, kFourPoleLimiterSlope);
                for (int l = 0; l < kLanes; ++l) {
                    const std::string where = std::string(trip.name) + ", " + std::to_string(frames)
                        + " frames, lane " + std::to_string(l) + form.name;
                    ASSERT_EQ(std::memcmp(
                                  inStepIo[l].data(), byRowIo[l].data(), sizeof(float) * std::size_t(frames)),
                        0)
                        << where;
                    ASSERT_EQ(std::memcmp(hA[l], hB[l], sizeof hA[l]), 0) << where;
                    ASSERT_EQ(std::memcmp(live[l], rowMajor[l].data() + 10 * (runs - 1), sizeof live[l]), 0)
                        << where;
                    for (int j = 0; j < frames; ++j)
                        ASSERT_TRUE(std::isfinite(inStepIo[l][std::size_t(j)])) << where << ", sample " << j;
                }
            }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// The four-pole low-pass designs the update points of a call side by side in
// vector lanes. Each lane must equal the one-at-a-time design bit for bit,
// including the clamped, limited, NaN and tiny-argument corners of the
// series, at rates below and above the curve limit, and for every count of
// designs (full and partial lane groups), in two lanes (portable loops), in
// four (vectorised loops on an AVX processor) and in eight (AVX-512), and
// lane-major for whole groups of eight. The prototype as set up has equal
// first and last numerator words in each section, which the lanes may use;
// with them apart the lanes must still follow the single design.
TEST(FilterModes, LaneDesignsEqualTheSingleDesignBitForBit)
{
    const FilterKernelPath saved = filterKernelPath();
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float cutoffs[] = {0.0f, 1e-6f, -1e-6f, 0.00001f, 0.003f, 0.1f, 0.37f, 0.5f, 0.81234f, 0.999f, 1.0f,
        1.0001f, 1.7f, -0.4f, inf, -inf, nan, -nan};
    const float resonances[] = {0.0f, 0.05f, 0.5f, 0.999f, 1.0f, 1.3f, 2.0f, 2.5f, -0.7f, inf, nan};
    std::vector<float> c, r;
    for (float cv : cutoffs)
        for (float rv : resonances) {
            c.push_back(cv);
            r.push_back(rv);
        }
    constexpr int kWords = Lp4PoleFilter::kCoefficientWords;
    for (const LaneForm& form : kLaneForms)
        for (const bool endsApart : {false, true})
            for (float rate : {22050.0f, 32000.0f, 44100.0f, 48000.0f, 96000.0f}) {
                if (!useLaneForm(form))
                    continue;
                Lp4PoleFilter f;
                f.setSampleRate(rate);
                ASSERT_EQ(f.prototype[1], f.prototype[4]);
                ASSERT_EQ(f.prototype[6], f.prototype[9]);
                if (endsApart) {
                    f.prototype[4] = std::nextafter(f.prototype[4], 1.0f);
                    f.prototype[6] = std::nextafter(f.prototype[6], 0.0f);
                }
                const std::string setup = std::string(endsApart ? " ends apart" : "") + form.name;
                for (int n = 1; n <= 17; ++n)
                    for (std::size_t first = 0; first + n <= c.size(); first += n) {
                        std::vector<float> table(n * kWords), gains(n);
                        f.designLanes(c.data() + first, r.data() + first, n, table.data(), gains.data());
                        std::vector<float> byLane(n * kWords), byLaneGains(n);
                        if (n % 8 == 0)
                            f.designLanesByLane(
                                c.data() + first, r.data() + first, n, byLane.data(), byLaneGains.data());
                        for (int k = 0; k < n; ++k) {
                            Lp4PoleFilter single(f);
                            single.design(c[first + k], r[first + k]);
                            const std::string where = "rate " + std::to_string(rate) + " cutoff "
                                + std::to_string(c[first + k]) + " resonance " + std::to_string(r[first + k])
                                + setup;
                            const float* lane = table.data() + k * kWords;
                            ASSERT_EQ(std::memcmp(lane, single.coefficients, sizeof single.coefficients), 0)
                                << where;
                            const auto gainBits
                                = std::bit_cast<std::uint32_t>(static_cast<float>(single.outputGain));
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(gains[k]), gainBits) << where;
                            if (n % 8 != 0)
                                continue;
                            // Word w of design 8 g + l at 8 (10 g + w) + l.
                            for (int w = 0; w < kWords; ++w)
                                ASSERT_EQ(
                                    std::bit_cast<std::uint32_t>(byLane[8 * (kWords * (k / 8) + w) + k % 8]),
                                    std::bit_cast<std::uint32_t>(single.coefficients[w]))
                                    << where << " by lane, word " << w;
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(byLaneGains[k]), gainBits)
                                << where << " by lane";
                        }
                    }
            }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(saved);
}

// A voice builds its filter with cloneInto from the group's prototype, or
// from another voice's filter in the middle of a note: the copy carries the
// settings, the live coefficients, the glide and the history, and filters
// exactly like the original from there on. The voice area of
// kMaxFilterObjectSize bytes takes every class.
TEST(CloneInto, CopyFiltersLikeTheOriginalFromAnyPoint)
{
    const float mod[16] = {
        0.1f, -0.3f, 0.5f, 0.2f, -0.1f, 0.0f, 0.4f, -0.6f, 0.3f, 0.1f, 0.2f, 0.0f, -0.2f, 0.3f, 0.1f, 0.0f};
    for (const auto& info : builtClasses()) {
        auto proto = makeFilter(info.moduleClass, 48000);
        proto->setCutoffResonance(0.6f, 0.3f);
        ASSERT_LE(proto->objectSize(), kMaxFilterObjectSize) << info.name;
        ASSERT_EQ(kMaxFilterObjectSize % alignof(VoiceFilter), 0u);

        alignas(kFilterObjectAlignment) unsigned char area[kMaxFilterObjectSize];
        EXPECT_EQ(proto->cloneInto(area, proto->objectSize() - 1), nullptr) << info.name;
        EXPECT_EQ(proto->cloneInto(nullptr, sizeof area), nullptr) << info.name;

        auto* voice = static_cast<CutoffFilter*>(proto->cloneInto(area, sizeof area));
        ASSERT_NE(voice, nullptr) << info.name;
        EXPECT_EQ(static_cast<void*>(voice), static_cast<void*>(area));
        EXPECT_EQ(voice->objectSize(), proto->objectSize());
        EXPECT_EQ(voice->moduleClass, info.moduleClass);
        voice->reset();
        auto a = test::noise(300, 0.5f), b = a;
        voice->process(a.data(), 300);
        proto->process(b.data(), 300);
        EXPECT_EQ(a, b) << info.name;

        // Mid-note: gliding and modulated, then cloned over another filter.
        voice->targetCutoff = 0.2f;
        voice->process(a.data(), 77);
        voice->cutoffMod = mod;
        voice->process(a.data(), 45);
        alignas(kFilterObjectAlignment) unsigned char other[kMaxFilterObjectSize];
        makeFilter(kLp6Pole, 44100)->cloneInto(other, sizeof other);
        auto* second = static_cast<CutoffFilter*>(voice->cloneInto(other, sizeof other));
        ASSERT_NE(second, nullptr);
        auto c = test::noise(200, 0.5f, 3), d = c;
        voice->process(c.data(), 200);
        second->process(d.data(), 200);
        EXPECT_EQ(c, d) << info.name;
        FilterState sv, ss;
        voice->getState(&sv);
        second->getState(&ss);
        for (int w = 0; w < FilterState::kWords; ++w)
            ASSERT_EQ(sv.word[w], ss.word[w]) << info.name << " word " << w;
    }
}

} // namespace
} // namespace zorvik
