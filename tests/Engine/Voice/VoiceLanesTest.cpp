// The batch renderer against the one-voice renderer: a mixed set of voices
// (filter stages that run together and ones that do not, short and long
// chunks, voices that start within the block or run out of sample) must give
// the same outputs and the same voice state bit for bit, on every word
// format and both paths, without allocating.
#include "Engine/Core/Instrument.h"
#include "Engine/Dsp/CutoffFilters.h"
#include "Engine/Dsp/FilterKernels.h"
#include "Engine/Voice/VoiceRenderer.h"
#include "RenderFixtures.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zorvik;
using namespace rendertest;

namespace {

constexpr int kVoiceCount = 14;

/// kVoiceCount voices over one sample, each with its own filter and modulators.
/// A set of lane voices only (`mixed` false) has no voice that renders alone,
/// starts late or runs out: its filters are of the three lane classes in turn.
struct VoiceSet {
    LoopTable loops;
    std::vector<Voice> voices;
    std::vector<std::unique_ptr<VoiceFilter>> filters;
    std::vector<std::unique_ptr<FixedModulator>> modulators;

    VoiceSet(const SampleData& mono, const SampleData& stereo, int count = kVoiceCount, bool mixed = true)
        : voices(static_cast<std::size_t>(count))
    {
        loops.loops[0].loopStart = mono.frames / 2;
        loops.loops[0].loopLength = mono.frames / 2 - 10;
        loops.loops[0].mode = kLoopUntilEnd;
        for (int i = 0; i < count; ++i) {
            Voice& v = voices[static_cast<std::size_t>(i)];
            if (!mixed) {
                startVoice(v, mono, &loops);
                v.loopIndex = 0;
                render::loadLoop(v);
                v.pitchFactor = 0.71f + 0.011f * static_cast<float>(i);
                v.gain = v.panGain = 0.5f + 0.01f * static_cast<float>(i);
                std::unique_ptr<VoiceFilter> f;
                if (i % 3 == 0) {
                    f = std::make_unique<Lp4PoleFilter>();
                    f->moduleClass = kLp4Pole;
                } else if (i % 3 == 1) {
                    f = std::make_unique<Bp4PoleFilter>();
                    f->moduleClass = kBp4Pole;
                } else {
                    f = std::make_unique<Hp4PoleFilter>();
                    f->moduleClass = kHp4Pole;
                }
                f->setSampleRate(48000.0f);
                f->setCutoffResonance(
                    0.3f + 0.01f * static_cast<float>(i), 0.05f * static_cast<float>(i % 7));
                v.filter = f.get();
                filters.push_back(std::move(f));
                modulators.push_back(std::make_unique<FixedModulator>(0.8f));
                route(v, 0, modulators.back().get(), kTargetVolume);
                modulators.push_back(std::make_unique<FixedModulator>(-0.2f + 0.01f * static_cast<float>(i)));
                route(v, 1, modulators.back().get(), kTargetFilterCutoff);
                continue;
            }
            // Voice 9 plays the stereo sample (its filter runs alone); voice
            // 12 plays without a loop and runs out within the blocks.
            startVoice(v, i == 9 ? stereo : mono, i == 12 ? nullptr : &loops);
            if (i != 12) {
                v.loopIndex = 0;
                render::loadLoop(v);
            } else {
                v.position = mono.frames - 900;
            }
            v.pitchFactor = 0.71f + 0.037f * static_cast<float>(i);
            v.gain = v.panGain = 0.5f + 0.02f * static_cast<float>(i);
            if (i == 5)
                v.startOffset = 23; // starts within the first block
            if (i == 11)
                v.startOffset = 700; // starts in a later block
            std::unique_ptr<VoiceFilter> f;
            if (i == 7) {
                f = std::make_unique<Lp2PoleFilter>(); // a class that runs alone
                f->moduleClass = kLp2Pole;
            } else if (i == 10) {
                f = std::make_unique<Hp4PoleFilter>();
                f->moduleClass = kHp4Pole;
            } else if (i % 3 == 1) {
                f = std::make_unique<Bp4PoleFilter>();
                f->moduleClass = kBp4Pole;
            } else if (i != 13) {
                f = std::make_unique<Lp4PoleFilter>();
                f->moduleClass = kLp4Pole;
            }
            if (f) {
                f->setSampleRate(48000.0f);
                f->setCutoffResonance(
                    0.35f + 0.03f * static_cast<float>(i), 0.1f * static_cast<float>(i % 9));
                if (i % 4 == 2) // a glide
                    static_cast<CutoffFilter&>(*f).targetCutoff = 0.8f;
                v.filter = f.get();
                filters.push_back(std::move(f));
            }
            // Cutoff and resonance modulation on some voices, volume on all.
            modulators.push_back(std::make_unique<FixedModulator>(0.9f));
            route(v, 0, modulators.back().get(), kTargetVolume);
            if (i % 2 == 0) {
                modulators.push_back(std::make_unique<FixedModulator>(-0.1f + 0.02f * static_cast<float>(i)));
                route(v, 1, modulators.back().get(), kTargetFilterCutoff);
            }
            if (i % 5 == 3) {
                modulators.push_back(std::make_unique<FixedModulator>(0.3f));
                route(v, 2, modulators.back().get(), kTargetFilterQ);
            }
        }
    }

    /// Moves every modulator's value, so that each block designs anew.
    void step(int block)
    {
        for (std::size_t m = 0; m < modulators.size(); ++m)
            modulators[m]->value += 0.01f * static_cast<float>(std::sin(0.7 * double(block) + double(m)));
    }
};

TEST(VoiceLanes, BatchEqualsOneVoiceAfterTheOther)
{
    const auto value = [](int c, int i) {
        return 0.4 * std::sin(i * 0.0193 + c) + 0.25 * std::sin(i * 0.301) + 0.1 * std::sin(i * 1.7);
    };
    const FilterKernelPath savedPath = filterKernelPath();
    for (int format : {1, 2, 3}) {
        const auto mono = makeSample(format, 1, 6000, 44100, value);
        const auto stereo = makeSample(format, 2, 6000, 44100, value);
        // 0 portable, 1 vectorised, 2 vectorised with the AVX-512 lane forms
        // (where the processor has them).
        for (int form : {0, 1, 2}) {
            const bool vectorised = form > 0;
            // Each renderer runs its filters through the matching kernel table.
            setFilterKernelPath(vectorised ? FilterKernelPath::Vectorised : FilterKernelPath::Portable);
            allowLaneKernelsAvx512(form == 2);
            if (laneKernelsAvx512() != (form == 2))
                continue;
            const RenderVoiceFunction one
                = vectorised ? &render::renderVoiceSse2 : &render::renderVoicePortable;
            const RenderVoicesFunction batch
                = vectorised ? &render::renderVoicesSse2 : &render::renderVoicesPortable;
            for (int blockFrames : {37, 64, 512, 700}) {
                EngineBuffer scratchA, scratchB;
                scratchA.setSampleRate(48000.0f);
                scratchB.setSampleRate(48000.0f);
                auto lanes = std::make_unique<VoiceLanes>();
                VoiceSet a(*mono, *stereo), b(*mono, *stereo);
                std::vector<float> outA(2 * std::size_t(blockFrames)), outB(outA.size());
                std::vector<VoiceJob> jobs(kVoiceCount);
                for (int i = 0; i < kVoiceCount; ++i) {
                    const std::size_t half = i % 2 ? std::size_t(blockFrames) : 0;
                    // Odd voices on one mono output, even ones on the pair.
                    jobs[std::size_t(i)] = {&b.voices[std::size_t(i)],
                        OutputPair{outB.data() + half, i % 2 ? nullptr : outB.data() + blockFrames}};
                }
                const int blocks = std::max(4, 2400 / blockFrames);
                for (int block = 0; block < blocks; ++block) {
                    a.step(block);
                    b.step(block);
                    std::fill(outA.begin(), outA.end(), 0.0f);
                    std::fill(outB.begin(), outB.end(), 0.0f);
                    for (int i = 0; i < kVoiceCount; ++i) {
                        const std::size_t half = i % 2 ? std::size_t(blockFrames) : 0;
                        one(scratchA,
                            OutputPair{outA.data() + half, i % 2 ? nullptr : outA.data() + blockFrames},
                            a.voices[std::size_t(i)], blockFrames);
                    }
                    testsupport::startCountingAllocations();
                    float* const leftArea = scratchB.left;
                    batch(scratchB, *lanes, jobs.data(), kVoiceCount, blockFrames);
                    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
                    // Lane voices work in their lane rows; the scratch gets its own area back.
                    ASSERT_EQ(scratchB.left, leftArea);
                    const std::string where = "format " + std::to_string(format)
                        + (form == 2         ? " avx512"
                                : vectorised ? " sse2"
                                             : " portable")
                        + " block " + std::to_string(blockFrames) + " #" + std::to_string(block);
                    ASSERT_EQ(std::memcmp(outA.data(), outB.data(), outA.size() * sizeof(float)), 0) << where;
                    for (int i = 0; i < kVoiceCount; ++i) {
                        const Voice& va = a.voices[std::size_t(i)];
                        const Voice& vb = b.voices[std::size_t(i)];
                        ASSERT_EQ(va.position, vb.position) << where << " voice " << i;
                        ASSERT_EQ(va.fraction, vb.fraction) << where << " voice " << i;
                        ASSERT_EQ(va.fadeState, vb.fadeState) << where << " voice " << i;
                        ASSERT_EQ(va.startOffset, vb.startOffset) << where << " voice " << i;
                        if (va.filter) {
                            FilterState sa, sb;
                            va.filter->getState(&sa);
                            vb.filter->getState(&sb);
                            ASSERT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0) << where << " voice " << i;
                        }
                    }
                }
                // The set covered what it should: the unlooped voice ran out,
                // and the batch's voices made sound.
                EXPECT_EQ(b.voices[12].position, b.voices[12].sample->frames) << format << " " << blockFrames;
                EXPECT_NE(b.voices[0].position, 0);
            }
        }
    }
    allowLaneKernelsAvx512(true);
    setFilterKernelPath(savedPath);
}

// More lane voices than one batch holds, the classes interleaved: the filters
// run batch after batch, and each batch takes only its own voices. A batch of
// one voice, and a last group of one, run the one-voice filter instead of the
// lanes: the same bits.
TEST(VoiceLanes, SeveralFullBatchesEqualOneVoiceAfterTheOther)
{
    for (const int count : {1, 2 * VoiceLanes::kVoices + 1, 2 * VoiceLanes::kVoices + 5}) {
        SCOPED_TRACE(count);
        const auto value
            = [](int c, int i) { return 0.5 * std::sin(i * 0.0271 + c) + 0.2 * std::sin(i * 0.43); };
        const auto mono = makeSample(1, 1, 6000, 44100, value);
        const auto stereo = makeSample(1, 2, 6000, 44100, value);
        const FilterKernelPath savedPath = filterKernelPath();
        for (int form : {0, 1, 2}) {
            const bool vectorised = form > 0;
            setFilterKernelPath(vectorised ? FilterKernelPath::Vectorised : FilterKernelPath::Portable);
            allowLaneKernelsAvx512(form == 2);
            if (laneKernelsAvx512() != (form == 2))
                continue;
            const RenderVoiceFunction one
                = vectorised ? &render::renderVoiceSse2 : &render::renderVoicePortable;
            const RenderVoicesFunction batch
                = vectorised ? &render::renderVoicesSse2 : &render::renderVoicesPortable;
            for (int blockFrames : {64, 700}) {
                EngineBuffer scratchA, scratchB;
                scratchA.setSampleRate(48000.0f);
                scratchB.setSampleRate(48000.0f);
                auto lanes = std::make_unique<VoiceLanes>();
                VoiceSet a(*mono, *stereo, count, false), b(*mono, *stereo, count, false);
                std::vector<float> outA(2 * std::size_t(blockFrames)), outB(outA.size());
                std::vector<VoiceJob> jobs(count);
                for (int i = 0; i < count; ++i)
                    jobs[std::size_t(i)]
                        = {&b.voices[std::size_t(i)], OutputPair{outB.data(), outB.data() + blockFrames}};
                for (int block = 0; block < 4; ++block) {
                    a.step(block);
                    b.step(block);
                    std::fill(outA.begin(), outA.end(), 0.0f);
                    std::fill(outB.begin(), outB.end(), 0.0f);
                    for (int i = 0; i < count; ++i)
                        one(scratchA, OutputPair{outA.data(), outA.data() + blockFrames},
                            a.voices[std::size_t(i)], blockFrames);
                    batch(scratchB, *lanes, jobs.data(), count, blockFrames);
                    const std::string where = std::to_string(form) + " block " + std::to_string(blockFrames)
                        + " #" + std::to_string(block);
                    ASSERT_EQ(std::memcmp(outA.data(), outB.data(), outA.size() * sizeof(float)), 0) << where;
                    for (int i = 0; i < count; ++i) {
                        FilterState sa, sb;
                        a.voices[std::size_t(i)].filter->getState(&sa);
                        b.voices[std::size_t(i)].filter->getState(&sb);
                        ASSERT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0) << where << " voice " << i;
                        ASSERT_EQ(a.voices[std::size_t(i)].position, b.voices[std::size_t(i)].position)
                            << where;
                    }
                }
            }
        }
        allowLaneKernelsAvx512(true);
        setFilterKernelPath(savedPath);
    }
}

TEST(VoiceLanes, EachVoiceFeedsTheSendsOfItsOwnInstrument)
{
    // Voices of three kinds in turn: of an instrument whose sends take the
    // instrument's sum, of one whose reverb is fed by each voice, and of none. The batch asks the send
    // modes once per run of one instrument's voices; every voice must still
    // get its own instrument's answer.
    const auto mono = makeSample(3, 1, 6000, 44100, [](int, int i) { return 0.5 * std::sin(i * 0.05); });
    const auto stereo
        = makeSample(3, 2, 6000, 44100, [](int c, int i) { return 0.3 * std::sin(i * 0.07 + c); });
    Instrument perVoice, summed;
    perVoice.sendModes[SendLevels::kReverb] = 2;
    constexpr int kFrames = 64;
    struct Side {
        VoiceSet set;
        std::array<std::vector<float>, 4> buses; // left and right of each instrument's reverb
        OutputPair sends[2][SendLevels::kCount] = {};
        Side(const SampleData& m, const SampleData& s)
            : set(m, s)
        {
            for (auto& bus : buses)
                bus.assign(kFrames, 0.0f);
            for (int k = 0; k < 2; ++k)
                sends[k][SendLevels::kReverb]
                    = {buses[std::size_t(2 * k)].data(), buses[std::size_t(2 * k + 1)].data()};
        }
    };
    Side a(*mono, *stereo), b(*mono, *stereo);
    for (Side* side : {&a, &b})
        for (int i = 0; i < kVoiceCount; ++i) {
            Voice& v = side->set.voices[std::size_t(i)];
            v.sendLevels[SendLevels::kReverb] = 0.5f;
            if (i % 3 == 1) {
                v.instrument = &perVoice;
                v.sendInputs = side->sends[0];
            } else if (i % 3 == 0) {
                v.instrument = &summed;
                v.sendInputs = side->sends[1];
            }
        }
    EngineBuffer scratchA, scratchB;
    scratchA.setSampleRate(48000.0f);
    scratchB.setSampleRate(48000.0f);
    auto lanes = std::make_unique<VoiceLanes>();
    std::vector<float> outA(2 * kFrames), outB(outA.size());
    std::vector<VoiceJob> jobs(kVoiceCount);
    for (int i = 0; i < kVoiceCount; ++i)
        jobs[std::size_t(i)]
            = {&b.set.voices[std::size_t(i)], OutputPair{outB.data(), outB.data() + kFrames}};
    for (int block = 0; block < 6; ++block) {
        for (Side* side : {&a, &b})
            for (auto& bus : side->buses)
                std::fill(bus.begin(), bus.end(), 0.0f);
        std::fill(outA.begin(), outA.end(), 0.0f);
        std::fill(outB.begin(), outB.end(), 0.0f);
        for (int i = 0; i < kVoiceCount; ++i)
            render::renderVoiceSse2(scratchA, OutputPair{outA.data(), outA.data() + kFrames},
                a.set.voices[std::size_t(i)], kFrames);
        render::renderVoicesSse2(scratchB, *lanes, jobs.data(), kVoiceCount, kFrames);
        ASSERT_EQ(std::memcmp(outA.data(), outB.data(), outA.size() * sizeof(float)), 0) << "block " << block;
        for (std::size_t k = 0; k < a.buses.size(); ++k)
            ASSERT_EQ(std::memcmp(a.buses[k].data(), b.buses[k].data(), kFrames * sizeof(float)), 0)
                << "bus " << k << " block " << block;
    }
    // Only the voice-fed instrument's bus took the voices.
    auto energy = [](const std::vector<float>& x) {
        double e = 0.0;
        for (float f : x)
            e += double(f) * f;
        return e;
    };
    EXPECT_GT(energy(b.buses[0]), 0.0);
    EXPECT_EQ(energy(b.buses[2]), 0.0);
}

} // namespace
