// Instruments made and played through the engine's public calls (a new
// instrument, a sample file added, MIDI into the block call, the full voice
// render path), heard in what the engine renders.
#include "tests/Engine/Core/PlayedInstrument.h"
#include "Engine/Core/EffectOrder.h"
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Dsp/FilterSelection.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/support/PitchEstimate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace zorvik::test {
namespace {

using Played = PlayedInstrument;

// A new instrument answers velocity and the pitch wheel at once: its default
// assignments are built into modulator objects when they are given.
TEST_F(Played, ANewInstrumentFollowsVelocityAndThePitchWheel)
{
    ASSERT_TRUE(makeInstrument(sineFile(440.0)));
    noteOn(69, 127);
    const double loud = rms(render(kRate / 4), kRate / 8);
    noteOff(69);
    render(kRate);
    noteOn(69, 64);
    const double soft = rms(render(kRate / 4), kRate / 8);
    noteOff(69);
    render(kRate);
    std::printf("velocity 64 / 127 level ratio %.3f\n", soft / loud);
    ASSERT_GT(loud, 0.01);
    EXPECT_LT(soft / loud, 0.5) << "velocity moves the level";

    bend(1.0);
    noteOn(69, 100);
    const std::vector<float> bent = render(kRate);
    const double hz = testsupport::estimatePitch(bent, kRate / 2, 8192, kRate);
    const double cents = testsupport::centsBetween(hz, 440.0);
    std::printf("full bend: %.1f cents\n", cents);
    EXPECT_NEAR(cents, 200.0, 2.0) << "the wheel's default range is two semitones";
}

// Every modulation input of every filter without a cutoff of its own kind
// is attached while the voice plays: a square LFO on the input must change
// what the filter does, compared with the same filter unmodulated.
struct FilterInput {
    const char* name;
    std::int32_t setting;
    std::int16_t target;
};

class FilterInputs : public Played, public ::testing::WithParamInterface<FilterInput> {
protected:
    /// One second of the bright tone through the filter, its input driven by
    /// a 6 Hz square LFO (or not).
    std::vector<float> play(bool modulated)
    {
        EXPECT_TRUE(makeInstrument(brightFile(220.0)));
        Group& g = group0();
        FilterParameters& f = g.inserts.filter;
        f.cutoff = 0.5f;
        f.resonance = 0.6f;
        f.shiftB = 0.15f;
        f.shiftC = 0.1f;
        f.resB = f.resC = 0.5f;
        f.typeA = 0.0f;
        f.typeB = 0.5f;
        f.typeC = 1.0f;
        f.bypA = f.bypB = f.bypC = 0.5f;
        f.gain_1 = f.gain_2 = f.gain_3 = 3.0f;
        f.freq_1 = 440.0f;
        f.freq_2 = 880.0f;
        f.freq_3 = 1760.0f;
        engine->insertGroupEffect(0, kFxFilter, 0, GetParam().setting);
        if (modulated) {
            ProcessingSuspension bracket(*engine);
            InternalModulatorSlot& lfo = g.intMods[0];
            lfo.kind = kModLfo;
            lfo.waveform = 1;
            lfo.levelRectangle = 1.0f;
            lfo.pulseWidth = 0.5f;
            lfo.frequency = 6.0f;
            lfo.retrigger = 1;
            lfo.routing.entries[0] = {GetParam().target, -1, 1.0f};
            lfo.routing.count = 1;
            bool changed = false;
            EXPECT_TRUE(g.updateModulator(0, changed));
        }
        engine->markVoicesChanged(0, -1);
        noteOn(57, 127);
        return render(kRate);
    }
};

TEST_P(FilterInputs, MoveTheSound)
{
    const std::vector<float> plain = play(false);
    TearDown();
    SetUp();
    const std::vector<float> moved = play(true);
    ASSERT_EQ(plain.size(), moved.size());
    std::vector<float> difference(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        difference[i] = moved[i] - plain[i];
    const double level = rms(plain);
    ASSERT_GT(level, 0.001) << "the filter passes some sound";
    EXPECT_GT(rms(difference) / level, 0.05) << "the LFO on this input changes the sound";
}

INSTANTIATE_TEST_SUITE_P(Render, FilterInputs,
    ::testing::Values(FilterInput{"PhaserCutoff", 11, kTargetFilterCutoff},
        FilterInput{"PhaserResonance", 11, kTargetFilterQ},
        FilterInput{"VowelACutoff", 12, kTargetFilterCutoff},
        FilterInput{"VowelAResonance", 12, kTargetFilterQ},
        FilterInput{"VowelBCutoff", 13, kTargetFilterCutoff},
        FilterInput{"VersatileCutoff", 15, kTargetFilterCutoff},
        FilterInput{"VersatileResonance", 15, kTargetFilterQ},
        FilterInput{"VersatileShift", 15, kTargetVfShift}, FilterInput{"VersatileType", 15, kTargetVfType},
        FilterInput{"VersatileBypass", 15, kTargetVfBypass}, FilterInput{"Eq1Frequency", 16, kTargetEqFreq1},
        FilterInput{"Eq1Width", 16, kTargetEqBandWidth1}, FilterInput{"Eq1Gain", 16, kTargetEqGain1},
        FilterInput{"Eq2Gain", 17, kTargetEqGain2}, FilterInput{"Eq3Frequency", 18, kTargetEqFreq3},
        FilterInput{"Eq3Gain", 18, kTargetEqGain3}),
    [](const ::testing::TestParamInfo<FilterInput>& info) { return std::string(info.param.name); });

// The envelope whose render operations are switched off in this product is
// still the first writer of the buffers it is routed to: it must leave their
// neutral value, whatever the scratch held before.
TEST_F(Played, ASwitchedOffEnvelopeLeavesNeutralValuesWhereItIsRouted)
{
    struct Case {
        const char* name;
        std::int16_t target;
        float stale;
    };
    for (const Case c : {Case{"pitch", kTargetPitch, 1.5f}, Case{"cutoff", kTargetFilterCutoff, 11.0f}}) {
        SCOPED_TRACE(c.name);
        double measured[2] = {};
        for (int routed = 0; routed < 2; ++routed) {
            TearDown();
            SetUp();
            ASSERT_TRUE(makeInstrument(brightFile(440.0)));
            Group& g = group0();
            g.inserts.filter.cutoff = 0.3f;
            engine->insertGroupEffect(0, kFxFilter, 0, 3); // two-pole low-pass
            if (routed) {
                ProcessingSuspension bracket(*engine);
                InternalModulatorSlot& env = g.intMods[0];
                env.kind = kModEnvelope;
                env.envelope.type = 1;
                env.envelope.releaseEnd = 1;
                env.envelope.time[0] = env.envelope.time[1] = 100.0f;
                env.envelope.level[0] = 1.0f;
                env.envelope.level[1] = 0.5f;
                env.envelope.slope[0] = env.envelope.slope[1] = 0.5f;
                env.routing.entries[0] = {c.target, -1, 1.0f};
                env.routing.count = 1;
                bool changed = false;
                ASSERT_TRUE(g.updateModulator(0, changed));
            }
            staleScratch = c.stale;
            noteOn(69, 127);
            const std::vector<float> out = render(kRate / 2);
            measured[routed] = c.target == kTargetPitch
                ? testsupport::estimatePitch(out, kRate / 4, 4096, kRate)
                : rms(out, kRate / 4);
        }
        std::printf("%s: routed %.4f, unrouted %.4f\n", c.name, measured[1], measured[0]);
        EXPECT_NEAR(measured[1] / measured[0], 1.0, 1e-3);
    }
}

// An envelope switched on while a note plays starts in that voice from its
// beginning with the group's settings of now, not with those the group's
// object was built with: built with a sustain of 0, edited to 0.5 while
// switched off, it brings the playing note to half its level.
TEST_F(Played, AnEnvelopeSwitchedOnWhileANotePlaysTakesTheGroupsSettings)
{
    ASSERT_TRUE(makeInstrument(sineFile(440.0)));
    Group& g = group0();
    {
        ProcessingSuspension bracket(*engine);
        InternalModulatorSlot& env = g.intMods[0];
        env.kind = kModEnvelope;
        env.envelope.type = kEnvelopeAhdsr;
        env.envelope.attack = env.envelope.hold = env.envelope.decay = 0.0f;
        env.envelope.sustain = 0.0f;
        env.envelope.release = 100.0f;
        env.bypass = 1;
        env.routing.clear();
        env.routing.entries[0] = {kTargetVolume, -1, 1.0f};
        bool changed = false;
        ASSERT_TRUE(g.updateModulator(0, changed));
    }
    engine->setParameter(0, 126, ParameterWord::ofFloat(0.5f), 0, 0, 0); // sustain
    noteOn(69, 127);
    const double off = rms(render(kRate / 4), kRate / 8);
    engine->setParameter(0, 244, ParameterWord::ofInt(0), 0, 0, 0); // switched on
    const double on = rms(render(kRate / 4), kRate / 8);
    std::printf("level with the envelope on / off: %.4f\n", on / off);
    ASSERT_GT(off, 0.01);
    EXPECT_NEAR(on / off, 0.5, 0.02);
}

// A send effect switched off and on again starts from silence: nothing of
// what it held before comes back. Without the toggle the tail is there.
TEST_F(Played, ASendSwitchedOffAndOnAgainStartsFromSilence)
{
    struct Case {
        const char* name;
        std::int32_t kind; // as the panels number them
        int send;
    };
    for (const Case c : {Case{"delay", 5, SendLevels::kDelay}, Case{"reverb", 4, SendLevels::kReverb}}) {
        SCOPED_TRACE(c.name);
        double tails[2] = {};
        for (int toggled = 0; toggled < 2; ++toggled) {
            TearDown();
            SetUp();
            ASSERT_TRUE(makeInstrument(sineFile(440.0, 0.1)));
            engine->enableSendEffect(0, c.kind);
            noteOn(69, 127);
            render(kRate / 5); // the sample has ended, its echo is in the effect
            if (toggled) {
                engine->instrument(0)->sendSettings.head(c.send)->on = false;
                engine->touchInstrument(0, false);
                render(kBlock);
                engine->enableSendEffect(0, c.kind);
            }
            tails[toggled] = rms(render(kRate));
        }
        std::printf("%s tail: kept on %.6f, off and on again %.6f\n", c.name, tails[0], tails[1]);
        EXPECT_GT(tails[0], 1e-3) << "the effect has a tail to lose";
        EXPECT_LT(tails[1], 1e-6);
    }
}

// Once nothing has sounded for longer than any send effect can hold a
// sound, a block skips its render. A played note, the silence after it and a
// note played at frame 37 of a block: every frame equals what the full
// render of every block gives. A delay's or a reverb's tail that keeps the
// outputs from silence (it rings on far below hearing) keeps every block
// rendering: nothing of it is cut.
TEST_F(Played, SilenceSkipsTheRenderWithoutCuttingATailOrMovingANote)
{
#if defined(__SSE2__)
    // The blocks run as the audio system runs them: tails that fall below
    // the smallest normal float become 0.
    const unsigned savedCsr = _mm_getcsr();
    _mm_setcsr(savedCsr | 0x8040);
#endif
    struct Case {
        const char* name;
        std::int32_t kind; // as the panels number them
    };
    constexpr std::int32_t kSecondNoteBlock = 4000; // 21 s at 48 kHz
    constexpr std::int32_t kSecondNoteFrame = 37;
    for (const Case c : {Case{"delay", 5}, Case{"reverb", 4}, Case{"no send", 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> heard[2];
        std::uint64_t skipped[2] = {};
        std::int64_t lastSound[2] = {-1, -1};
        for (int alwaysRender = 0; alwaysRender < 2; ++alwaysRender) {
            TearDown();
            SetUp();
            ASSERT_TRUE(makeInstrument(sineFile(440.0, 0.1)));
            if (c.kind != 0)
                engine->enableSendEffect(0, c.kind);
            engine->activate();
            std::vector<float> l(kBlock), r(kBlock);
            float* outs[2] = {l.data(), r.data()};
            std::vector<float>& out = heard[alwaysRender];
            for (std::int32_t b = 0; b < kSecondNoteBlock + 40; ++b) {
                std::vector<SamplerEngine::BlockMidiEvent> events;
                if (b == 0)
                    events.push_back({0x90, 69, 127, 0});
                if (b == 10)
                    events.push_back({0x80, 69, 0, 0});
                if (b == kSecondNoteBlock)
                    events.push_back({0x90, 69, 127, kSecondNoteFrame});
                if (alwaysRender)
                    EngineProbe::quietFrames(*engine) = 0;
                engine->runBlock(outs, 2, kBlock, events.data(), static_cast<std::int32_t>(events.size()));
                for (std::int32_t i = 0; i < kBlock; ++i) {
                    if (b < kSecondNoteBlock
                        && (l[static_cast<std::size_t>(i)] != 0.0f || r[static_cast<std::size_t>(i)] != 0.0f))
                        lastSound[alwaysRender] = std::int64_t{b} * kBlock + i;
                    out.push_back(l[static_cast<std::size_t>(i)]);
                    out.push_back(r[static_cast<std::size_t>(i)]);
                }
            }
            skipped[alwaysRender] = EngineProbe::silentPieces(*engine);
        }
        std::printf("%s: last sound of the first note at %.2f s, %llu of %d blocks skipped\n", c.name,
            static_cast<double>(lastSound[0]) / kRate, static_cast<unsigned long long>(skipped[0]),
            kSecondNoteBlock + 40);
        EXPECT_EQ(skipped[1], 0u);
        EXPECT_EQ(lastSound[0], lastSound[1]);
        ASSERT_EQ(heard[0].size(), heard[1].size());
        std::size_t differ = 0, first = heard[0].size();
        for (std::size_t i = 0; i < heard[0].size(); ++i)
            if (heard[0][i] != heard[1][i] && ++differ == 1)
                first = i / 2;
        EXPECT_EQ(differ, 0u) << "first at frame " << first;
        if (c.kind != 0) {
            EXPECT_GT(lastSound[0], kRate) << "the effect's tail outlasts the note";
            continue; // it rings on: every block renders
        }
        EXPECT_GT(skipped[0], 1000u) << "the silence before the second note skips its render";
        // The second note starts at its own frame.
        const std::size_t at = static_cast<std::size_t>(kSecondNoteBlock) * kBlock;
        bool before = false, after = false;
        for (std::size_t f = at; f < at + kBlock; ++f) {
            const bool sounds = heard[0][2 * f] != 0.0f || heard[0][2 * f + 1] != 0.0f;
            (f < at + kSecondNoteFrame ? before : after) |= sounds;
        }
        EXPECT_FALSE(before);
        EXPECT_TRUE(after);
    }
#if defined(__SSE2__)
    _mm_setcsr(savedCsr);
#endif
}

// A release-trigger voice has no key to hold it: with a volume envelope on a
// looping sample it runs through the envelope's sustain and ends.
TEST_F(Played, AReleaseTriggerVoiceWithAVolumeEnvelopeEnds)
{
    ASSERT_TRUE(makeInstrument(sineFile(440.0, 1.0)));
    ASSERT_EQ(engine->setLoopStart(0, 0, 0, 4800, true), 0);
    ASSERT_EQ(engine->setLoopLength(0, 0, 0, 4800, true), 0);
    ASSERT_EQ(engine->setLoopMode(0, 0, 0, kLoopUntilEnd, false), 0);
    {
        ProcessingSuspension bracket(*engine);
        Group& g = group0();
        g.releaseTrigger = 1;
        InternalModulatorSlot& env = g.intMods[0];
        env.kind = kModEnvelope;
        env.envelope.type = 0;
        env.envelope.attack = 5.0f;
        env.envelope.decay = 100.0f;
        env.envelope.sustain = 0.5f;
        env.envelope.release = 200.0f;
        env.routing.entries[0] = {kTargetVolume, -1, 1.0f};
        env.routing.count = 1;
        bool changed = false;
        ASSERT_TRUE(g.updateModulator(0, changed));
    }
    noteOn(69, 127);
    render(kRate / 10);
    noteOff(69); // starts the release sample
    const std::vector<float> first = render(kRate / 5);
    ASSERT_GT(rms(first), 0.01) << "the release voice sounds";
    const std::vector<float> later = render(3 * kRate);
    const std::vector<float> end(later.end() - kRate / 2, later.end());
    std::printf("release-trigger voice, last 0.5 s of 3 s: rms %.6f, voices %d\n", rms(end),
        static_cast<int>(engine->voicePool().activeVoiceCount.load()));
    EXPECT_LT(rms(end), 1e-5);
    EXPECT_EQ(engine->voicePool().activeVoiceCount.load(), 0);
}

// Samples dropped into a group that snaps its start and loop to zero
// crossings while the group plays: the drop lists the new sample's crossings
// and sets the group's switches without a bracket, while every block's note
// start and each voice's first render read them. The thread sanitizer build finds a switch written plainly;
// here every drop lands and the switches stay on.
TEST_F(Played, SamplesDroppedIntoAGroupThatSnapsWhileItPlays)
{
    ASSERT_TRUE(makeInstrument(sineFile(440.0, 1.0)));
    ASSERT_TRUE(engine->setGroupZeroSnap(0, 0, false, true));
    ASSERT_TRUE(engine->setGroupZeroSnap(0, 0, true, true));
    engine->activate();
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> blocks{0};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        float* outs[2] = {l.data(), r.data()};
        for (std::int64_t b = 0; !stop.load(std::memory_order_acquire); ++b) {
            const SamplerEngine::BlockMidiEvent events[2] = {
                {0x90, static_cast<std::uint8_t>(40 + b % 40), 100, 0},
                {0x80, static_cast<std::uint8_t>(40 + (b + 36) % 40), 0, 0},
            };
            engine->runBlock(outs, 2, kBlock, events, 2);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });
    for (int i = 0; i < 24; ++i)
        EXPECT_GE(engine->addSamplesToGroup(0, sineFile(220.0 + 10.0 * i, 0.25), 0, 0, 1, nullptr), 0) << i;
    const std::int64_t seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(engine->instrument(0)->zoneCount(), 25);
    EXPECT_EQ(loadRelaxed(group0().playPosOffset.snapToZero), 1);
    EXPECT_EQ(loadRelaxed(group0().loopOffset.snapToZero), 1);
}

} // namespace
} // namespace zorvik::test
