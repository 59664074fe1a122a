// The block process with the batch renderer: a chord of more voices than wait
// for their filters at once, their four-pole low-passes swept by an LFO, notes
// starting and ending within blocks, must sound exactly as with one render
// call per voice, end in the same blocks, and a block must allocate nothing.
// The modulators run once per voice, and once shared by the group's voices.
#include "support/AllocationCounter.h"
#include "tests/Engine/Core/PlayedInstrument.h"

#include <cstring>

namespace zorvik::test {
namespace {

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
        std::size_t firstDifference = batch.size();
        for (std::size_t i = 0; i < batch.size() && firstDifference == batch.size(); ++i)
            if (std::memcmp(&batch[i], &oneByOne[i], sizeof(float)) != 0)
                firstDifference = i;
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

} // namespace
} // namespace zorvik::test
