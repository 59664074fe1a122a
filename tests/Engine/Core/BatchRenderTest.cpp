// The block process with the batch renderer: a chord of more voices than wait
// for their filters at once, their four-pole low-passes swept by an LFO, notes
// starting and ending within blocks, must sound exactly as with one render
// call per voice, end in the same blocks, and a block must allocate nothing.
// The modulators run once per voice, and once shared by the group's voices.
#include "Engine/Dsp/InsertEffects.h"
#include "Engine/Modulation/ModulatorIsa.h"
#include "support/AllocationCounter.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zorvik::test {
namespace {

/// The first place where two takes differ in their bits (the size when none
/// does within the shorter).
std::size_t firstBitDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return i;
    return n;
}

class BatchRender : public PlayedInstrument {
protected:
    /// The instrument: a bright tone through the group's four-pole low-pass,
    /// its cutoff swept by a sine LFO, and a short volume envelope that ends
    /// released notes within a few blocks; with `perVoice` every note starts
    /// both afresh, otherwise the group's voices share their curves.
    void makeSweptInstrument(bool perVoice)
    {
        ASSERT_TRUE(makeInstrument(brightFile(110.0, 2.0), 0, 45));
        Group& g = group0();
        g.inserts.filter.cutoff = 0.4f;
        g.inserts.filter.resonance = 0.5f;
        engine->insertGroupEffect(0, kFxFilter, 0, 6);
        ProcessingSuspension bracket(*engine);
        InternalModulatorSlot& m = g.intMods[0];
        m.kind = kModLfo;
        m.waveform = 0;
        m.levelSine = 1.0f;
        m.frequency = 5.0f;
        m.routing.entries[0] = {kTargetFilterCutoff, -1, 0.3f};
        m.routing.count = 1;
        m.retrigger = perVoice ? 1 : 0;
        InternalModulatorSlot& env = g.intMods[1];
        env.kind = kModEnvelope;
        env.envelope.type = kEnvelopeAhdsr;
        env.envelope.attack = 2.0f;
        env.envelope.decay = 30.0f;
        env.envelope.sustain = 0.6f;
        env.envelope.release = 12.0f;
        env.routing.entries[0] = {kTargetVolume, -1, 1.0f};
        env.routing.count = 1;
        env.retrigger = perVoice ? 1 : 0;
        bool changed = false;
        g.updateAllModulators(changed);
        engine->markVoicesChanged(0, -1);
    }

    void note(std::uint8_t status, std::uint8_t key, std::uint8_t velocity, std::int32_t offset)
    {
        midi.push_back({status, key, velocity, offset});
    }

    /// Eleven notes at staggered offsets, some released and new ones started
    /// while the others sound, beside a chord of kHeld notes held throughout
    /// (together more voices than wait for their filters at once), an edit
    /// that makes every voice refresh on the way; both channels block by
    /// block, one after the other, then the number of voices left after each
    /// block.
    static constexpr std::uint8_t kHeld = 10;
    std::vector<float> play()
    {
        for (std::uint8_t k = 0; k < 11; ++k)
            note(0x90, static_cast<std::uint8_t>(36 + 3 * k), static_cast<std::uint8_t>(50 + 7 * k), 17 * k);
        for (std::uint8_t k = 0; k < kHeld; ++k)
            note(0x90, static_cast<std::uint8_t>(37 + 3 * k), static_cast<std::uint8_t>(60 + 6 * k),
                9 + 23 * k);
        std::vector<float> out, right, voices;
        auto blocks = [&](int count) {
            for (int b = 0; b < count; ++b) {
                std::vector<float> r;
                const std::vector<float> l = render(kBlock, &r);
                out.insert(out.end(), l.begin(), l.end());
                right.insert(right.end(), r.begin(), r.end());
                voices.push_back(static_cast<float>(engine->voicePool().activeVoiceCount.load()));
            }
        };
        blocks(4);
        for (std::uint8_t k = 0; k < 11; k += 3)
            note(0x80, static_cast<std::uint8_t>(36 + 3 * k), 0, 40 * k);
        note(0x90, 70, 127, 100);
        note(0x90, 73, 90, 200);
        blocks(3);
        engine->markVoicesChanged(0, -1);
        blocks(1);
        for (std::uint8_t k = 1; k < 11; k += 3)
            note(0x80, static_cast<std::uint8_t>(36 + 3 * k), 0, 10 * k);
        blocks(6);
        out.insert(out.end(), right.begin(), right.end());
        out.insert(out.end(), voices.begin(), voices.end());
        return out;
    }
};

TEST_F(BatchRender, SoundsAsOneVoiceAtATimeAndAllocatesNothing)
{
    for (const bool perVoice : {true, false}) {
        SCOPED_TRACE(perVoice ? "modulators per voice" : "modulators shared by the group's voices");
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        makeSweptInstrument(perVoice);
        const std::vector<float> oneByOne = play();
        ASSERT_GT(rms(oneByOne), 0.01);
        // Released notes ended on the way, the others still sound.
        EXPECT_LT(oneByOne.back(), 13.0f + kHeld);
        EXPECT_GT(oneByOne.back(), static_cast<float>(kHeld));

        // A fresh engine, the same instrument and notes, with the batch renderer.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        engine->setBatchRenderer(render::voicesRenderer());
        makeSweptInstrument(perVoice);
        const std::vector<float> batch = play();

        ASSERT_EQ(batch.size(), oneByOne.size());
        const std::size_t firstDifference = firstBitDifference(batch, oneByOne);
        EXPECT_EQ(firstDifference, batch.size())
            << "at " << firstDifference << " of " << batch.size() << ": batch " << batch[firstDifference]
            << ", one by one " << oneByOne[firstDifference];

        // The voices still sound: a block of the batch path allocates nothing.
        std::vector<float> l(kBlock), r(kBlock);
        float* outs[2] = {l.data(), r.data()};
        testsupport::startCountingAllocations();
        engine->runBlock(outs, 2, kBlock, nullptr, 0);
        EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);
        EXPECT_GT(rms(l), 0.001);
    }
}

/// In 64-frame blocks the usual voice's gain envelope is mixed in one pass
/// where the processor has 512-bit vectors, through a slow decay and
/// release: the chord must sound, bit for bit, as with the envelope's
/// multiply and the mix as two calls (the same processor without those
/// vectors, whose envelope values are the same bits).
TEST_F(BatchRender, AGainEnvelopeMixedInOnePassSoundsAsItsTwoCalls)
{
    if (!modulatorFmaAvailable() || !modulatorWideVectorsAvailable())
        GTEST_SKIP() << "no 512-bit vectors on this processor";
    const bool savedFma = modulatorFmaEnabled();
    const bool savedWide = modulatorWideVectorsEnabled();
    constexpr std::int32_t kSmall = 64;
    std::vector<float> takes[2];
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "one pass" : "two calls");
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        setModulatorFmaEnabled(true);
        setModulatorWideVectorsEnabled(wide);
        engine->setBatchRenderer(render::voicesRenderer());
        makeSweptInstrument(true);
        {
            ProcessingSuspension bracket(*engine);
            InternalModulatorSlot& env = group0().intMods[1];
            env.envelope.decay = 2000.0f;
            env.envelope.release = 400.0f;
            bool changed = false;
            group0().updateAllModulators(changed);
            engine->markVoicesChanged(0, -1);
        }
        engine->activate();
        std::vector<float> l(kSmall), r(kSmall);
        auto blocks = [&](int count) {
            for (int b = 0; b < count; ++b) {
                float* outs[2] = {l.data(), r.data()};
                engine->runBlock(outs, 2, kSmall, midi.data(), static_cast<std::int32_t>(midi.size()));
                midi.clear();
                takes[wide].insert(takes[wide].end(), l.begin(), l.end());
                takes[wide].insert(takes[wide].end(), r.begin(), r.end());
            }
        };
        for (std::uint8_t k = 0; k < 12; ++k)
            note(0x90, static_cast<std::uint8_t>(36 + 3 * k), static_cast<std::uint8_t>(50 + 6 * k), 5 * k);
        blocks(40);
        for (std::uint8_t k = 0; k < 12; ++k)
            note(0x80, static_cast<std::uint8_t>(36 + 3 * k), 0, 3 * k);
        blocks(20);
    }
    setModulatorWideVectorsEnabled(savedWide);
    setModulatorFmaEnabled(savedFma);
    ASSERT_GT(rms(takes[0]), 0.01);
    ASSERT_EQ(takes[0].size(), takes[1].size());
    const std::size_t firstDifference = firstBitDifference(takes[0], takes[1]);
    EXPECT_EQ(firstDifference, takes[0].size()) << "at " << firstDifference << " of " << takes[0].size();
}

/// Every active voice after a block: which one, its age and its fade state,
/// in the order of activity.
struct VoiceState {
    std::int32_t index;
    std::uint8_t key;
    std::int32_t age;
    std::uint8_t fadeState;
    bool operator==(const VoiceState&) const = default;
};

/// Voices that end within blocks (a release, the end of a one-shot sample, a
/// steal, an edit that fades them) beside voices that go on: with the batch
/// renderer every block must sound the same, the same voices end in the same
/// blocks, every voice that goes on ages by one block, and no block
/// allocates.
/// Edits of a sounding group that decide whether its voices' filters run
/// side by side in the batch (the filter bypassed, an insert effect switched
/// on), each made and undone while a chord sounds: every block after them
/// must sound, bit for bit, as with one render call per voice, which asks
/// the voices' records afresh.
TEST_F(BatchRender, AnEditOfTheFilterStageSoundsAsOneVoiceAtATime)
{
    auto distortion = [this] { return static_cast<InsertEffect*>(group0().effectModules.distortion.data()); };
    struct Edit {
        const char* name;
        std::function<void()> setUp; ///< before the notes
        std::function<void(bool)> make; ///< true: the edit, false: undone
    };
    const Edit edits[] = {
        {"the filter bypassed", [] {}, [this](bool on) { group0().filterObject()->bypass = on; }},
        {"a distortion behind the filter switched on",
            [&] {
                engine->insertGroupEffect(0, kFxDistortion, kFxFilter, 0);
                ASSERT_NE(distortion(), nullptr);
                distortion()->bypass = true;
            },
            [&](bool on) { distortion()->bypass = !on; }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        std::vector<float> takes[2];
        for (const bool batch : {false, true}) {
            TearDown();
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
            if (batch)
                engine->setBatchRenderer(render::voicesRenderer());
            makeSweptInstrument(true);
            e.setUp();
            ASSERT_FALSE(HasFatalFailure());
            for (std::uint8_t k = 0; k < 12; ++k)
                note(0x90, static_cast<std::uint8_t>(40 + 2 * k), static_cast<std::uint8_t>(60 + 4 * k),
                    5 * k);
            std::vector<float>& out = takes[batch];
            auto blocks = [&](int count) {
                for (int b = 0; b < count; ++b) {
                    std::vector<float> r;
                    const std::vector<float> l = render(kBlock, &r);
                    out.insert(out.end(), l.begin(), l.end());
                    out.insert(out.end(), r.begin(), r.end());
                }
            };
            blocks(3);
            for (const bool on : {true, false}) {
                e.make(on);
                engine->markVoicesChanged(0, -1);
                blocks(3);
            }
            // Every voice still sounds after the edits.
            EXPECT_EQ(engine->voicePool().activeVoiceCount.load(), 12);
        }
        ASSERT_EQ(takes[1].size(), takes[0].size());
        const std::size_t firstDifference = firstBitDifference(takes[1], takes[0]);
        EXPECT_EQ(firstDifference, takes[1].size())
            << "at " << firstDifference << " of " << takes[1].size() << ": batch "
            << takes[1][firstDifference] << ", one by one " << takes[0][firstDifference];
    }
}

TEST_F(BatchRender, VoicesEndAndAgeInTheSameBlocksAsOneVoiceAtATime)
{
    constexpr int kBlocks = 14;
    struct Case {
        const char* name;
        /// Makes the instrument; false when that failed.
        std::function<bool()> make;
        /// The notes and edits before block b.
        std::function<void(int b)> before;
        /// The voices left after the last block.
        std::int32_t left;
    };
    auto pool = [this]() -> VoicePool& { return engine->voicePool(); };
    auto chord = [this](int count, std::uint8_t from) {
        for (int k = 0; k < count; ++k)
            note(0x90, static_cast<std::uint8_t>(from + k), static_cast<std::uint8_t>(40 + 4 * k), 7 * k);
    };
    auto swept = [this]() {
        makeSweptInstrument(true);
        return !HasFatalFailure();
    };
    const Case cases[] = {
        {"released notes end, held ones go on", swept,
            [&](int b) {
                if (b == 0)
                    chord(20, 40);
                if (b == 2)
                    for (int k = 0; k < 20; k += 2)
                        note(0x80, static_cast<std::uint8_t>(40 + k), 0, 11 * k);
            },
            10},
        {"one-shot samples end", // no filter: every voice renders on its own
            [this]() {
                return makeInstrument(
                    waveFile("short.wav", 900, [](std::int32_t i) { return 0.5 * std::sin(0.05 * i); }), 0,
                    60);
            },
            [&](int b) {
                if (b < 6)
                    chord(3 + b, static_cast<std::uint8_t>(50 + 2 * b));
            },
            0},
        {"the oldest voices are stolen",
            [&]() {
                if (!swept())
                    return false;
                ProcessingSuspension bracket(*engine);
                group0().voiceGroup = 1;
                engine->instrument(0)->voiceGroups[1].maxNumVoices = 3;
                engine->instrument(0)->voiceGroups[1].mode = kKillOldest;
                return true;
            },
            [&](int b) {
                if (b < 8)
                    note(0x90, static_cast<std::uint8_t>(48 + b), 100, 13 * b);
            },
            3},
        {"an edit fades every voice, some with a refresh pending", swept,
            [&](int b) {
                if (b == 0)
                    chord(19, 45);
                if (b == 3) {
                    for (std::int32_t p = 0; p < pool().activeVoiceCount.load(); p += 2)
                        pool().voicesByActivity[p]->needsUpdate.store(1);
                    engine->releaseInstrumentVoices(0);
                }
            },
            0},
        {"an edit of the volume waits for held voices, none of which ends", swept,
            [&](int b) {
                if (b == 0)
                    chord(12, 45);
                if (b == 3) {
                    group0().volume *= 0.5f;
                    engine->markVoicesChanged(0, -1);
                }
                if (b == 9)
                    engine->releaseInstrumentVoices(0);
            },
            0},
        {"voices with no output of the block among the others", swept,
            [&](int b) {
                if (b == 0)
                    chord(18, 45);
                if (b == 1)
                    for (std::int32_t p = 1; p < pool().activeVoiceCount.load(); p += 3) {
                        Voice& v = *pool().voicesByActivity[p];
                        v.ownOutput = 1;
                        v.outputLeft = -1;
                    }
                if (b == 4)
                    for (std::int32_t p = 0; p < pool().activeVoiceCount.load(); p += 4)
                        pool().voicesByActivity[p]->startFastFade(10.0f);
                if (b == 7)
                    engine->releaseInstrumentVoices(0);
            },
            0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs and the voices after each block, and the allocations
        // of all blocks.
        auto play = [&](bool batch, std::vector<float>& out, std::vector<std::vector<VoiceState>>& voices) {
            TearDown();
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
            if (batch)
                engine->setBatchRenderer(render::voicesRenderer());
            ASSERT_TRUE(c.make());
            render(kBlock); // the engine runs before the notes come
            std::size_t allocations = 0;
            for (int b = 0; b < kBlocks; ++b) {
                c.before(b);
                std::vector<float> l(kBlock), r(kBlock);
                float* outs[2] = {l.data(), r.data()};
                testsupport::startCountingAllocations();
                engine->runBlock(outs, 2, kBlock, midi.data(), static_cast<std::int32_t>(midi.size()));
                allocations += testsupport::stopCountingAllocations();
                midi.clear();
                out.insert(out.end(), l.begin(), l.end());
                out.insert(out.end(), r.begin(), r.end());
                std::vector<VoiceState> now;
                for (std::int32_t p = 0; p < pool().activeVoiceCount.load(); ++p) {
                    const Voice& v = *pool().voicesByActivity[p];
                    now.push_back({v.index, v.key, v.age, v.fadeState});
                }
                voices.push_back(std::move(now));
            }
            EXPECT_EQ(allocations, 0u) << (batch ? "batch" : "one voice at a time");
        };
        std::vector<float> oneByOne, batch;
        std::vector<std::vector<VoiceState>> oneByOneVoices, batchVoices;
        play(false, oneByOne, oneByOneVoices);
        ASSERT_FALSE(HasFatalFailure());
        play(true, batch, batchVoices);
        ASSERT_FALSE(HasFatalFailure());

        ASSERT_GT(rms(oneByOne), 0.001);
        ASSERT_EQ(batch.size(), oneByOne.size());
        EXPECT_EQ(std::memcmp(batch.data(), oneByOne.data(), batch.size() * sizeof(float)), 0);
        ASSERT_EQ(batchVoices.size(), oneByOneVoices.size());
        std::size_t most = 0;
        for (std::size_t b = 0; b < batchVoices.size(); ++b) {
            SCOPED_TRACE("after block " + std::to_string(b));
            most = std::max(most, batchVoices[b].size());
            EXPECT_EQ(batchVoices[b], oneByOneVoices[b]);
            // A voice that started in the block is one block old, every
            // other one block older than after the block before.
            for (const VoiceState& now : batchVoices[b]) {
                bool aged = now.age == 1;
                for (std::size_t k = 0; b > 0 && k < batchVoices[b - 1].size() && !aged; ++k)
                    aged = batchVoices[b - 1][k].index == now.index
                        && batchVoices[b - 1][k].age + 1 == now.age;
                EXPECT_TRUE(aged) << "voice " << now.index << " of age " << now.age;
            }
        }
        EXPECT_GT(most, static_cast<std::size_t>(c.left)) << "some voices end";
        EXPECT_EQ(static_cast<std::int32_t>(batchVoices.back().size()), c.left);
    }
}

} // namespace
} // namespace zorvik::test
