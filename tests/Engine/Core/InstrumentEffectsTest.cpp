// An instrument's send and insert effects: processors built on demand and set
// from their records, the send modes that follow from them, the insert chain's
// order rules, a note rendered through a delay send and an insert chain, a
// rate change, hostile records, and a group's insert prototypes.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

// A comparison with NaN is false, so a clamp made of two comparisons can let it through. That is
// why the record tests feed NaN as a case of its own beside infinity and plain out-of-range
// numbers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Index of a send in the level, mode and presence arrays, and also its bit in the masks that
// createEffectProcessors and touchInstrument return: send k is 1 << k, so delay (0) is 1 and
// reverb (4) is 16.
constexpr int kDelay = SendLevels::kDelay, kChorus = SendLevels::kChorus, kFlanger = SendLevels::kFlanger,
              kPhaser = SendLevels::kPhaser, kReverb = SendLevels::kReverb;

// The line is circular, so the write index may be numerically below the read index. The unsigned
// subtraction wraps and the mask brings it back to a distance: write 10 and read 262134 on a line
// of 262144 frames give 20.
std::uint32_t delayFrames(const DelayEffect& d)
{
    return (d.writeIndex - d.readIndex) & DelayEffect::kIndexMask;
}

// The span counts down as the pre-delay grows: no pre-delay leaves it at the full 8192, 1200
// frames of pre-delay leave 6992, and a pre-delay past the table brings it to 0.
std::uint32_t preDelayFrames(const ReverbEffect& r)
{
    return ReverbEffect::kFrames - r.preDelaySpan;
}

// Follows one instrument through build, switch off, switch on and rate change. The steps depend on
// each other: the pointer taken after the build is compared later to show that the same processor
// is still in use.
TEST(SendProcessors, BuiltOnDemandAndKeptWhenSwitchedOff)
{
    Instrument ins;
    ins.addGroup(-1, 48000.0f, 120.0f);
    ins.sendSettings.delay.on = true;
    ins.sendSettings.reverb.on = true;
    // With updateOnly set, the result names the sends that are switched on but have no processor
    // yet, one bit each. The call with updateOnly false below builds them and returns 0, as
    // nothing is left to build.
    EXPECT_EQ(ins.createEffectProcessors(48000.0f, 120.0f, 512, true), 1 | 16)
        << "switched on for the first time with updateOnly: bits, nothing built";
    EXPECT_EQ(ins.sendEffects.delay(), nullptr);
    EXPECT_EQ(ins.sendPresent[kDelay], 0);

    EXPECT_EQ(ins.createEffectProcessors(48000.0f, 120.0f, 512, false), 0);
    DelayEffect* d = ins.sendEffects.delay();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(ins.sendEffects.reverb(), nullptr);
    EXPECT_EQ(ins.sendEffects.chorus(), nullptr) << "a send never switched on has no processor";
    EXPECT_EQ(ins.sendEffects.processor(kPhaser), nullptr);
    EXPECT_TRUE(d->enabled);
    EXPECT_EQ(d->sampleRate, 48000.0f);
    EXPECT_GE(d->sendCapacity(), 512u);
    // The send inputs point at the processor's own buffers rather than at copies, so whatever is
    // added there is what the effect reads. A send without a processor has null pointers, which
    // writers must test first.
    EXPECT_EQ(ins.sendEffects.inputs[kDelay].left, d->sendLeft);
    EXPECT_EQ(ins.sendEffects.inputs[kDelay].right, d->sendRight);
    EXPECT_EQ(ins.sendEffects.inputs[kChorus].left, nullptr);
    const std::uint8_t present[5] = {1, 0, 0, 0, 1};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(ins.sendPresent[k], present[k]) << k;

    // Off keeps the processor and its line; on again starts it from silence.
    d->line[100][0] = 0.5f;
    // Presence follows the switch, not the existence of the processor: after this the delay object
    // is still there, but sendPresent is 0.
    ins.sendSettings.delay.on = false;
    EXPECT_EQ(ins.createEffectProcessors(48000.0f, 120.0f, 512, false), 0);
    EXPECT_FALSE(d->enabled);
    EXPECT_EQ(ins.sendEffects.delay(), d);
    EXPECT_EQ(ins.sendPresent[kDelay], 0);
    ins.sendSettings.delay.on = true;
    // updateOnly is enough to switch a send back on, because its processor already exists. The
    // result is 0 and the old line content is cleared in this same call.
    EXPECT_EQ(ins.createEffectProcessors(48000.0f, 120.0f, 512, true), 0);
    EXPECT_TRUE(d->enabled);
    EXPECT_EQ(d->line[100][0], 0.0f) << "no tail of before it was switched off";

    // The phaser joins like the others; a rate change reaches its
    // oscillators without clearing its stages.
    ins.sendSettings.phaser.on = true;
    ins.sendSettings.phaser.sync.synced = 1;
    EXPECT_EQ(ins.createEffectProcessors(48000.0f, 120.0f, 512, false), 0);
    PhaserEffect* ph = ins.sendEffects.phaser();
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ins.sendPresent[kPhaser], 1);
    EXPECT_EQ(ins.sendTempoSync[3], 1);
    ph->stageOutput[0][0] = 0.25f;
    // Unlike switching a send off and on, a rate change must not clear running audio. The value
    // planted in the first stage shows whether a reset took place.
    ins.setSampleRate(44100.0f);
    EXPECT_EQ(ph->lfo[0].rate, 44100.0f);
    EXPECT_EQ(ph->stageOutput[0][0], 0.25f) << "no reset";
}

// Table-driven: set edits the records of a new instrument, createEffectProcessors carries them
// over to the processors at 120 BPM, and check reads the result. The lambdas capture nothing, so
// they convert to plain function pointers.
TEST(SendProcessors, ValuesFromTheRecords)
{
    struct Case {
        const char* what;
        float rate;
        void (*set)(InstrumentSendSettings&);
        void (*check)(const Instrument&);
    } cases[] = {
        {"delay beyond the line", 48000.0f, [](InstrumentSendSettings& s) { s.delay.time = 5800.0f; },
            [](const Instrument& i) { EXPECT_EQ(delayFrames(*i.sendEffects.delay()), 262143u); }},
        {"unsynced delay keeps its time past 5800 ms", 44100.0f,
            [](InstrumentSendSettings& s) { s.delay.time = 5900.0f; },
            [](const Instrument& i) { EXPECT_NEAR(delayFrames(*i.sendEffects.delay()), 260190.0, 1.0); }},
        {"synced delay limited to 5800 ms", 44100.0f,
            [](InstrumentSendSettings& s) {
                // The 5800 ms limit belongs to synced times: 5800 x 44.1 = 255780 frames. The
                // unsynced case above keeps its 5900 ms, 260190 frames, because that still fits
                // the line's maximum of 262143.
                s.delay.sync.synced = 1;
                s.delay.time = 100.0f; // note values of a beat at 120 BPM: 50 s
            },
            [](const Instrument& i) { EXPECT_NEAR(delayFrames(*i.sendEffects.delay()), 255780.0, 1.0); }},
        {"synced delay of four beats", 48000.0f,
            [](InstrumentSendSettings& s) {
                // A synced time is counted in beats. At 120 BPM a beat lasts 0.5 s, so four beats
                // are 2 s, or 96000 frames at 48 kHz.
                s.delay.sync.synced = 1;
                s.delay.time = 4.0f;
            },
            [](const Instrument& i) {
                EXPECT_NEAR(delayFrames(*i.sendEffects.delay()), 96000.0, 1.0);
                EXPECT_EQ(i.sendTempoSync[0], 1);
            }},
        {"delay damping, feedback, panning", 48000.0f,
            [](InstrumentSendSettings& s) {
                s.delay.damping = 0.5f;
                // Feedback is scaled by 0.98 on its way to the gain: 0.5 x 0.98 = 0.49. The echo
                // levels expected in the engine tests below rest on this same factor.
                s.delay.feedback = 0.5f;
                s.delay.panning = 0.25f;
            },
            [](const Instrument& i) {
                EXPECT_FLOAT_EQ(i.sendEffects.delay()->dampingCoefficient, 0.65f);
                EXPECT_FLOAT_EQ(i.sendEffects.delay()->feedbackGain, 0.49f);
                EXPECT_FLOAT_EQ(i.sendEffects.delay()->crossFeed, 0.25f);
            }},
        {"chorus depth reaching the delay", 44100.0f,
            [](InstrumentSendSettings& s) { s.chorus.depth = 20.0f; },
            [](const Instrument& i) {
                // A base delay of 882 frames is 20 ms at 44.1 kHz. A depth of 20 reaches that
                // delay, so the swing is held one frame below it, at 881, and the oscillator gets
                // half of that, 440.5.
                const ChorusEffect& c = *i.sendEffects.chorus();
                EXPECT_EQ(c.baseDelay, 882);
                EXPECT_EQ(c.halfDelay, 441);
                EXPECT_FLOAT_EQ(c.lfo[3].amplitude, 0.5f * 881.0f);
            }},
        {"chorus depth below the delay", 44100.0f, [](InstrumentSendSettings& s) { s.chorus.depth = 1.0f; },
            [](const Instrument& i) { EXPECT_FLOAT_EQ(i.sendEffects.chorus()->lfo[0].amplitude, 37.5f); }},
        {"flanger", 48000.0f,
            [](InstrumentSendSettings& s) {
                // The same limit as for the chorus: the base delay is 72 frames, 1.5 ms at 48 kHz,
                // so a depth of 2 is cut to 71 frames and halved to 35.5. The feedback factor here
                // is 0.95, giving 0.475.
                s.flanger.depth = 2.0f;
                s.flanger.feedback = 0.5f;
            },
            [](const Instrument& i) {
                const FlangerEffect& f = *i.sendEffects.flanger();
                EXPECT_EQ(f.baseDelay, 72);
                EXPECT_FLOAT_EQ(f.lfo[1].amplitude, 0.5f * 71.0f);
                EXPECT_FLOAT_EQ(f.feedbackGain, 0.475f);
            }},
        {"reverb values", 48000.0f,
            [](InstrumentSendSettings& s) {
                s.reverb.roomsize = 0.5f;
                s.reverb.color = 0.0f;
                s.reverb.stereo = 1.0f;
            },
            [](const Instrument& i) {
                const ReverbEffect& r = *i.sendEffects.reverb();
                EXPECT_FLOAT_EQ(r.roomFeedback, 0.8f);
                EXPECT_FLOAT_EQ(r.combDamping, 0.65f);
                // The mix runs against the record: full stereo, 1, gives a mix of 0.
                EXPECT_FLOAT_EQ(r.stereoMix, 0.0f);
                // This case leaves the pre-delay alone, so 1200 frames come from the record's
                // default: 25 ms at 48 kHz.
                EXPECT_EQ(preDelayFrames(r), 1200u);
            }},
        {"pre-delay 0", 48000.0f, [](InstrumentSendSettings& s) { s.reverb.preDelay = 0.0f; },
            [](const Instrument& i) { EXPECT_EQ(i.sendEffects.reverb()->preDelaySpan, 8192u); }},
        {"pre-delay beyond the table", 48000.0f,
            [](InstrumentSendSettings& s) { s.reverb.preDelay = 1000.0f; },
            [](const Instrument& i) { EXPECT_EQ(preDelayFrames(*i.sendEffects.reverb()), 8192u); }},
        {"negative pre-delay", 48000.0f, [](InstrumentSendSettings& s) { s.reverb.preDelay = -50.0f; },
            [](const Instrument& i) { EXPECT_EQ(i.sendEffects.reverb()->preDelaySpan, 8192u); }},
        {"pre-delay not a number", 48000.0f, [](InstrumentSendSettings& s) { s.reverb.preDelay = kNaN; },
            [](const Instrument& i) { EXPECT_LE(i.sendEffects.reverb()->preDelaySpan, 8192u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new instrument for each case keeps one case's settings out of the next.
        Instrument ins;
        InstrumentSendSettings& s = ins.sendSettings;
        // The four sends are switched on before the case's own edit, so check can dereference the
        // processor it needs without a null test.
        s.delay.on = s.chorus.on = s.flanger.on = s.reverb.on = true;
        c.set(s);
        ASSERT_EQ(ins.createEffectProcessors(c.rate, 120.0f, 512, false), 0);
        c.check(ins);
    }
}

// Edits of any send run the set-up again: the chorus must sound as it did,
// whether it was set up once (a loaded instrument) or many times (one edited
// by hand), and whether or not it has been running in between.
TEST(SendProcessors, RepeatedSetUpLeavesTheChorusPhases)
{
    Instrument ins;
    ins.sendSettings.chorus.on = true;
    ins.sendSettings.chorus.phase = 0.5f;
    ins.createEffectProcessors(44100.0f, 120.0f, 512, false);
    ChorusEffect& c = *ins.sendEffects.chorus();
    // Distance in cycles (a phase of 1 is a phase of 0).
    const auto apart = [](double a, double b) {
        // Works for phases within one cycle: 0.999 and 0.001 differ by 0.998, and the shorter way
        // round is 0.002. Without this, an oscillator that has just wrapped would look almost a
        // full cycle off.
        const double d = std::fabs(a - b);
        return std::min(d, 1.0 - d);
    };
    // The fourth starting phase is the sum of the second and third, 0.125 + 0.015 = 0.140.
    const double fresh[4] = {0.0, 0.125, 0.015, 0.140};
    for (int t = 0; t < 4; ++t)
        EXPECT_LT(apart(c.lfo[t].phase(), fresh[t]), 1e-5) << "LFO " << t;
    // Stepping first takes the phases away from their starting values, so a set-up that restarted
    // the oscillators would show as well as one that shifted them.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5000; ++i)
            for (TapOscillator& o : c.lfo)
                o.step();
        const double before[4] = {c.lfo[0].phase(), c.lfo[1].phase(), c.lfo[2].phase(), c.lfo[3].phase()};
        // Two set-ups in a row with no step between them: an offset added on each call would build
        // up and exceed the tolerance.
        ins.createEffectProcessors(44100.0f, 120.0f, 512, true);
        ins.createEffectProcessors(44100.0f, 120.0f, 512, true);
        for (int t = 0; t < 4; ++t)
            EXPECT_LT(apart(c.lfo[t].phase(), before[t]), 1e-4) << "round " << round << ", LFO " << t;
    }
}

// The send modes follow the processors the instrument has and the switches
// of its sends: the derivation the block process and the voices read.
TEST(SendModes, FollowTheSwitchedOnProcessors)
{
    SamplerEngine e;
    e.setSampleRate(48000);
    Instrument* ins = e.multi().createSlot(0, 48000.0f, 0.0f, &e.voicePool(), 0);
    ins->addGroup(0, 48000.0f, 0.0f);
    // Both groups start with equal levels, the condition for mode 1, where the whole instrument
    // uses one shared level.
    for (std::int32_t g = 0; g < 2; ++g)
        for (auto& l : ins->group(g)->sendLevels.level)
            l = 0.7f;
    ins->sendSettings.delay.on = ins->sendSettings.reverb.on = true;

    // The steps edit one and the same instrument, so each starts from the state the previous one
    // left and their order matters. Modes: 0 for a send that is off or not built, 1 for one level
    // shared by the groups, 2 for levels applied per group.
    struct Step {
        const char* what;
        void (*edit)(Instrument&);
        bool updateOnly;
        std::int32_t mask;
        std::int16_t modes[5];
    } steps[] = {
        {"switched on, not built yet", [](Instrument&) {}, true, 1 | 16, {0, 0, 0, 0, 0}},
        {"built: one shared level", [](Instrument&) {}, false, 0, {1, 0, 0, 0, 1}},
        {"a group's reverb level differs",
            [](Instrument& i) { i.group(1)->sendLevels.level[kReverb] = 0.6f; }, true, 0, {1, 0, 0, 0, 2}},
        {"delay send modulated", [](Instrument& i) { i.group(0)->sendModulationCount[kDelay] = 1; }, true, 0,
            {2, 0, 0, 0, 2}},
        {"delay switched off", [](Instrument& i) { i.sendSettings.delay.on = false; }, true, 0,
            {0, 0, 0, 0, 2}},
        {"every group to its own output",
            [](Instrument& i) {
                // Levels are equal again, which alone would give mode 1. The output of -1 is what
                // keeps the reverb at 2, while the delay stays 0 because the step before switched
                // it off.
                i.group(1)->sendLevels.level[kReverb] = 0.7f;
                i.output = -1;
            },
            true, 0, {0, 0, 0, 0, 2}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.edit(*ins);
        // touchInstrument hands back the mask of sends still waiting for a processor and derives
        // the modes in the same call, so the modes are read after it.
        EXPECT_EQ(e.touchInstrument(0, s.updateOnly), s.mask);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(ins->sendModes[k], s.modes[k]) << k;
    }
    // With a common output and equal levels the instrument is back to one shared level, which
    // touchInstrument stores in the instrument's own sendLevels.
    ins->output = 0;
    ins->group(1)->sendLevels.level[kReverb] = 0.6f;
    ins->group(1)->sendLevels.level[kReverb] = 0.7f;
    e.touchInstrument(0, true);
    EXPECT_FLOAT_EQ(ins->sendLevels[kReverb], 0.7f);
    EXPECT_EQ(e.touchInstrument(5, false), 0) << "an empty slot";

    // The reverb is still switched on here, so an active send alone does not make this true. It
    // takes the tempo sync set on the next lines.
    EXPECT_FALSE(ins->needsProcessing(true));
    ins->sendSettings.flanger.on = true;
    ins->sendSettings.flanger.sync.synced = 1;
    // Must build, not just update: the flanger has never been switched on before and has no
    // processor yet.
    e.touchInstrument(0, false);
    EXPECT_TRUE(ins->needsProcessing(true)) << "a tempo-synced send makes the instrument tempo-dependent";
}

// ---------------------------------------------------------------------------
// The insert chain

TEST(InsertChain, OrderRules)
{
    // Neutral settings; each effect's output level is a prime, so the level
    // of the result names the effects that ran.
    enum { C, I, S, L, St, F };
    // Products of different primes are distinct, so a result can be read back without doubt: a
    // level of 3 means the inverter ran alone, 30 would mean compressor, inverter and shaper.
    const float level[6] = {2, 3, 5, 7, 11, 13};
    struct Case {
        const char* what;
        std::int32_t order[6]; // compressor, inverter, shaper, lo-fi, stereo, filter
        // Bit k bypasses effect k in the order of the enum. The mask is applied to the first five
        // effects, so 0x1F covers all that it can reach and the filter is kept out by its order of
        // 0.
        std::uint32_t bypassed;
        std::int32_t model;
        std::int32_t frames;
        // Factor between input and output. A place runs at most one effect: with compressor and
        // inverter both at 2 the result is 2, and it becomes 3 once the compressor is bypassed. An
        // unknown model still holds its place, so the shaper sharing place 3 does not run and the
        // factor stays 1.
        float expected;
    } cases[] = {
        {"empty chain", {0, 0, 0, 0, 0, 0}, 0, 0, 16, 1},
        {"every effect bypassed", {1, 2, 3, 4, 5, 0}, 0x1F, 0, 16, 1},
        {"the whole chain", {1, 2, 3, 4, 5, 6}, 0, 0, 16, 2 * 3 * 5 * 7 * 11 * 13},
        {"same place: the first in test order", {2, 2, 0, 0, 0, 0}, 0, 0, 16, 2},
        {"bypassed compressor leaves its place", {2, 2, 0, 0, 0, 0}, 1u << C, 0, 16, 3},
        {"unknown compressor model uses up its place", {3, 0, 3, 0, 0, 0}, 0, 5, 16, 1},
        {"places outside 1..7 never run", {0, -1, 8, 0, 0, 0}, 0, 0, 16, 1},
        {"same place: stereo before the filter", {0, 0, 0, 0, 1, 1}, 0, 0, 16, 11},
        {"filter without a filter: its gains only", {0, 0, 0, 0, 0, 4}, 0, 0, 16, 13},
        {"zero frames", {1, 2, 3, 4, 5, 6}, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Instrument ins;
        // Pointers to the common base of the records let one loop set order, level and bypass.
        // Their sequence must match the enum, as k indexes the level table and the bypass bits
        // too.
        EffectParameters* records[5] = {&ins.inserts.compressor, &ins.inserts.inverter, &ins.inserts.shaper,
            &ins.inserts.loFi, &ins.inserts.stereo};
        for (int k = 0; k < 5; ++k) {
            records[k]->executionOrder = c.order[k];
            records[k]->outLevel = level[k];
            records[k]->bypass = (c.bypassed >> k) & 1u;
        }
        // A ratio of 1 leaves the signal's dynamics alone, so the compressor adds nothing but its
        // output level to the product.
        ins.inserts.compressor.threshold = 1.0f;
        ins.inserts.compressor.ratio = 1.0f;
        ins.inserts.compressor.model = c.model;
        ins.inserts.filter.outLevel = level[F];
        // This sets the effects from the records, so the direct edits of the filter effect come
        // after it.
        ASSERT_EQ(ins.resetInsertEffects(48000.0f), 0);
        // The chain places a filter effect whose record names no filter.
        ins.insertEffects.filter.executionOrder = c.order[F];
        ins.insertEffects.filter.outLevel = level[F];

        // The channels carry opposite signs, so an effect that mixed or swapped them would not
        // pass the two checks below.
        std::vector<float> left(16, 0.25f), right(16, -0.25f);
        float* buffers[2] = {left.data(), right.data()};
        ins.process(buffers, c.frames);
        // All 16 frames are compared even when none were processed; the zero-frames case expects
        // the buffers exactly as they were filled.
        for (int i = 0; i < 16; ++i) {
            EXPECT_FLOAT_EQ(left[i], 0.25f * c.expected) << i;
            EXPECT_FLOAT_EQ(right[i], -0.25f * c.expected) << i;
        }
    }
}

// There are two switches, one on the filter and one on the effect that holds it, and either of
// them makes the filter effect inactive. They are flipped one at a time to tell them apart.
TEST(InsertChain, FilterEffectFollowsItsFilter)
{
    Instrument ins;
    ins.inserts.filter.executionOrder = 1;
    ins.inserts.filter.filter.type = 1;
    ins.inserts.filter.filter.cutoff = 0.2f;
    ASSERT_EQ(ins.resetInsertEffects(48000.0f), 0);
    ASSERT_NE(ins.insertEffects.filter.filter(), nullptr);
    EXPECT_TRUE(ins.isFilterEffectActive());
    EXPECT_TRUE(ins.hasActiveProcessors());

    std::vector<float> left(64), right(64);
    // Refills the buffers on each call, so the second run sees the raw signal and not the filtered
    // result of the first.
    auto run = [&] {
        for (int i = 0; i < 64; ++i)
            left[i] = right[i] = (i & 1) ? 0.5f : -0.5f; // Nyquist: a low-pass takes it out
        float* buffers[2] = {left.data(), right.data()};
        ins.process(buffers, 64);
    };
    run();
    // The last frame is used to give the filter 63 frames to settle. The input there is 0.5, so
    // the bound asks for less than half of it.
    EXPECT_LT(std::fabs(left[63]), 0.25f) << "filtered";
    EXPECT_LT(std::fabs(right[63]), 0.25f);

    ins.insertEffects.filter.filter()->bypass = true; // the filter's own switch
    EXPECT_FALSE(ins.isFilterEffectActive());
    run();
    EXPECT_EQ(left[63], 0.5f) << "a bypassed filter skips the effect, whatever its own switch says";
    ins.insertEffects.filter.filter()->bypass = false;
    ins.insertEffects.filter.bypass = true;
    EXPECT_FALSE(ins.isFilterEffectActive());
}

// The last effect that really runs gets the final left and right gains, and the others are put
// back to 1. The shaper at 4 is bypassed, so the inverter at 3 receives them.
TEST(InsertChain, ResetProcessorsGivesTheGainsToTheLastEffect)
{
    Instrument ins;
    // An empty chain returns 0: no effect took the gains.
    EXPECT_EQ(ins.resetProcessors(0.5f, 0.25f), 0);
    EXPECT_EQ(ins.insertEffects.compressor.gainLeft, 1.0f);
    ins.inserts.compressor.executionOrder = 1;
    ins.inserts.inverter.executionOrder = 3;
    ins.inserts.shaper.executionOrder = 4;
    ins.inserts.shaper.bypass = true;
    ins.resetInsertEffects(48000.0f);
    // A leftover gain on an earlier effect. If it were not put back to 1, it would be applied on
    // top of the final gains.
    ins.insertEffects.compressor.gainLeft = 0.1f;
    EXPECT_EQ(ins.resetProcessors(0.5f, 0.25f), 1);
    EXPECT_EQ(ins.insertEffects.compressor.gainLeft, 1.0f);
    EXPECT_EQ(ins.insertEffects.inverter.gainLeft, 0.5f);
    EXPECT_EQ(ins.insertEffects.inverter.gainRight, 0.25f);
    EXPECT_EQ(ins.insertEffects.shaper.gainLeft, 1.0f) << "bypassed";
}

// ---------------------------------------------------------------------------
// Through the engine's block process

struct Bridge : AudioBridge {
    std::int32_t cpuLoad() const override { return 0; }
    // Matches the fixture's two output pointers, one left and one right.
    std::int32_t stereoOutputCount() const override { return 1; }
    std::int32_t monoOutputCount() const override { return 0; }
    void sendMidi(std::uint8_t, std::uint8_t, std::uint8_t, std::int32_t) override { }
};

// Half a block of 64 frames: the burst ends inside the block it starts in, so the tests can also
// check the silence after it.
constexpr std::int32_t kBurst = 32;
constexpr float kBurstLevel = 0.8f;

// Every voice plays a burst of kBurst frames at the start of its first block;
// a voice in per-group send mode also adds it, times its send level, into the
// instrument's send inputs, as the render path does.
void burstRender(EngineBuffer&, OutputPair out, Voice& v, std::int32_t frames) noexcept
{
    // Voices add into the buffers instead of overwriting them, because several may share one
    // output. The right channel may be null, and a voice may have no send inputs at all.
    if (v.age == 0)
        for (std::int32_t i = 0; i < kBurst && i < frames; ++i) {
            out.left[i] += kBurstLevel;
            if (out.right)
                out.right[i] += kBurstLevel;
            // The null test sits in the loop condition, so a voice without send inputs skips the
            // loop. Sends in mode 1 are left out here because they are fed from the mixed
            // instrument; adding them here as well would count them twice.
            for (int k = 0; k < SendLevels::kCount && v.sendInputs; ++k)
                if (v.instrument->sendModes[k] == 2 && v.sendInputs[k].left) {
                    v.sendInputs[k].left[i] += kBurstLevel * v.sendLevels[k];
                    v.sendInputs[k].right[i] += kBurstLevel * v.sendLevels[k];
                }
        }
    // A fade ends in the block where it is seen, so a voice told to stop does not stay in the
    // fading state.
    if (v.fadeState == kFadingOut)
        v.fadeState = kSilent;
}

struct Engine : ::testing::Test {
    static constexpr std::int32_t kFrames = 64;
    // Declared before the engine, and therefore destroyed after it, since the engine is given a
    // pointer to it.
    Bridge bridge;
    SampleData sample; // outlives the engine, whose zones hold it
    SamplerEngine engine;
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
    // Takes the addresses of the two vectors, so it must be declared after them, and they must not
    // be resized while a test runs.
    float* outs[2] = {left.data(), right.data()};

    // Prepares slot 0 with one full-range zone per group, so a single note starts one voice in
    // each group. Effects are left to the test: it edits the records and then calls
    // touchInstrument.
    Instrument* instrument(float rate, std::int32_t groups = 1)
    {
        engine.setAudioIO(&bridge);
        engine.setSampleRate(static_cast<std::int32_t>(rate));
        engine.setRenderer(&burstRender);
        sample.allocate(1, 16, rate, 48000);
        Instrument* ins = engine.multi().createSlot(0, rate, 0.0f, &engine.voicePool(), 0);
        // Starts at 1 because the new slot already has its first group.
        for (std::int32_t g = 1; g < groups; ++g)
            ins->addGroup(0, rate, 0.0f);
        for (std::int32_t g = 0; g < groups; ++g)
            test::addFullRangeZone(*ins, g, &sample);
        // Both voice limits are raised so that neither gets in the way of the voices a test
        // starts.
        engine.multi().voiceLimits.maxNumVoices = 256;
        ins->voiceGroups[0].maxNumVoices = 256;
        ins->markAllZonesChanged();
        // Set last, once groups, zones and limits are in place.
        ins->present.store(1);
        return ins;
    }
    void TearDown() override { engine.deactivate(); }
    // A delay send without damping or cross-feed: each pass through the line
    // is an exact copy, times the feedback gain 0.49.
    static void plainEcho(Instrument& ins, float ms, float returnLevel)
    {
        DelayParameters& delay = ins.sendSettings.delay;
        delay.on = true;
        delay.time = ms;
        delay.feedback = 0.5f;
        delay.damping = 0.0f;
        delay.panning = 0.0f;
        delay.returnLevel = returnLevel;
    }
};

// One group means one shared send level, so the delay is fed from the instrument's signal after
// the insert chain. The echo can then be predicted from the processed burst without modelling the
// distortion or the compressor.
TEST_F(Engine, NoteThroughInsertChainAndDelaySend)
{
    Instrument* ins = instrument(48000.0f);
    plainEcho(*ins, 10.0f, 0.8f); // 480 frames
    ins->group(0)->sendLevels.level[kDelay] = 0.5f;
    ins->inserts.distortion.executionOrder = 1;
    ins->inserts.distortion.drive = 0.4f;
    ins->inserts.distortion.damping = 0.1f;
    ins->inserts.compressor.executionOrder = 2;
    ins->inserts.compressor.threshold = 0.1f;
    ins->inserts.compressor.ratio = 0.25f; // below 1 compresses
    ins->inserts.compressor.attack = 1.0f;
    ins->inserts.compressor.release = 50.0f;
    // Records come first, then this call builds the delay and derives the send mode, and the note
    // is played after that. Editing the records alone would leave the processors unchanged.
    ASSERT_EQ(engine.touchInstrument(0, false), 0);
    ASSERT_EQ(engine.instrumentAt(0), 0);
    ASSERT_EQ(ins->sendModes[kDelay], 1);
    engine.activate();
    engine.handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(engine.voicePool().activeVoiceCount.load(), 1);

    // 12 x 64 = 768 frames hold the first echo at 481 but end before a second pass, near 961,
    // could begin. The check below may therefore count a single pass.
    constexpr int kBlocks = 12;
    std::vector<float> dry, out;
    std::uint64_t allocations = 0;
    for (int b = 0; b < kBlocks; ++b) {
        // Counting covers processBlock alone; the vectors below grow and allocate on purpose
        // outside it.
        testsupport::startCountingAllocations();
        engine.processBlock(outs, nullptr, kFrames, true);
        allocations += testsupport::stopCountingAllocations();
        // The instrument's own buffer holds the signal after the inserts but without the echo. It
        // is copied after each block, before the next one replaces it.
        dry.insert(dry.end(), engine.instrumentBuffer(0, 0), engine.instrumentBuffer(0, 0) + kFrames);
        out.insert(out.end(), left.begin(), left.end());
    }
    EXPECT_EQ(allocations, 0u);

    // The chain is engaged: the burst leaves it shaped and compressed.
    EXPECT_GT(std::fabs(dry[0] - kBurstLevel), 0.05f);
    EXPECT_GT(ins->insertEffects.compressor.envelopeLeft, 0.0);
    EXPECT_LT(ins->insertEffects.compressor.gainNowLeft, 1.0f) << "the compressor pulls the gain down";
    EXPECT_LT(std::fabs(dry[kBurst - 1]), kBurstLevel);

    // The echo: the mixed, processed burst times the send level, the
    // feedback gain that feeds the line and the return level, read out 480
    // frames later and one frame on through the damping stage.
    const std::int32_t echoAt = 480 + 1;
    // Comes to 0.196: send level 0.5, feedback gain 0.98 x 0.5 = 0.49, return level 0.8.
    const float gain = 0.5f * 0.98f * 0.5f * 0.8f;
    for (std::int32_t f = 0; f < static_cast<std::int32_t>(out.size()); ++f) {
        const float echo = out[static_cast<std::size_t>(f)] - dry[static_cast<std::size_t>(f)];
        // Before the first echo frame the output must equal the instrument buffer. From frame 481
        // on, it also carries the instrument signal of 481 frames earlier.
        const float expected = f >= echoAt ? dry[static_cast<std::size_t>(f - echoAt)] * gain : 0.0f;
        ASSERT_NEAR(echo, expected, 1e-6f * (1.0f + std::fabs(expected))) << "frame " << f;
    }
    // Guards against a pass on silence: if burst and echo were both zero, the comparison above
    // would hold as well.
    EXPECT_GT(std::fabs(out[static_cast<std::size_t>(echoAt)]), 0.01f);
}

TEST_F(Engine, PerGroupSendsAreFedByTheVoices)
{
    Instrument* ins = instrument(48000.0f, 2);
    plainEcho(*ins, 5.0f, 1.0f); // 240 frames
    // Different levels in the two groups rule out a shared level, so the send goes to mode 2 and
    // burstRender itself writes the send inputs.
    ins->group(0)->sendLevels.level[kDelay] = 0.5f;
    ins->group(1)->sendLevels.level[kDelay] = 0.25f;
    ASSERT_EQ(engine.touchInstrument(0, false), 0);
    ASSERT_EQ(ins->sendModes[kDelay], 2);
    engine.activate();
    engine.handleMidi(0x90, 60, 100, 0, 0);
    ASSERT_EQ(engine.voicePool().activeVoiceCount.load(), 2);

    std::vector<float> out;
    // 6 x 64 = 384 frames: room for the first echo, at 241 to 272, but not for the next pass.
    for (int b = 0; b < 6; ++b) {
        engine.processBlock(outs, nullptr, kFrames, true);
        out.insert(out.end(), left.begin(), left.end());
    }
    // Two voices sent 0.8 x (0.5 + 0.25); the buffers are cleared every
    // block, so the burst is echoed once per pass through the line.
    const float echo = kBurstLevel * 0.75f * 0.49f;
    // 240 frames of delay and one of the damping stage. The level is 0.8 x 0.75 x 0.49 = 0.294.
    EXPECT_NEAR(out[241], echo, 1e-6f);
    EXPECT_NEAR(out[241 + kBurst - 1], echo, 1e-6f);
    EXPECT_NEAR(out[241 + kBurst], 0.0f, 1e-6f);
    // One block after the echo starts. Send inputs that were not cleared would feed the burst into
    // the line again in the second block, and it would come out exactly here.
    EXPECT_NEAR(out[241 + 64], 0.0f, 1e-6f) << "no stale send input played again";
}

// Times are kept in milliseconds, so after the change the same records must give new frame counts
// on the same processors. The references taken before the change are read again after it.
TEST_F(Engine, RateChangeMovesTheEffectsWithoutAllocating)
{
    Instrument* ins = instrument(44100.0f);
    InstrumentSendSettings& s = ins->sendSettings;
    s.delay.on = s.chorus.on = s.flanger.on = s.reverb.on = true;
    s.delay.time = 100.0f;
    s.reverb.preDelay = 25.0f;
    ins->inserts.loFi.executionOrder = 1;
    // Hold period is the rate over 11025: exactly 4 at 44.1 kHz and about 4.35 at 48 kHz, which
    // gives 4 again.
    ins->inserts.loFi.downSample = 11025.0f;
    ins->group(0)->inserts.compressor.executionOrder = 1;
    ASSERT_TRUE(ins->group(0)->updateEffectParameters());
    ASSERT_EQ(engine.touchInstrument(0, false), 0);
    engine.instrumentAt(0);
    DelayEffect& d = *ins->sendEffects.delay();
    ReverbEffect& r = *ins->sendEffects.reverb();
    EXPECT_EQ(delayFrames(d), 4410u);
    // 25 ms x 44.1 = 1102.5, cut to 1102.
    EXPECT_EQ(preDelayFrames(r), 1102u);
    EXPECT_EQ(ins->insertEffects.loFi.holdPeriod, 4);
    // A mark in the line, far from any note, to show that moving the read position does not clear
    // what was recorded.
    d.line[7][1] = 0.25f;

    testsupport::startCountingAllocations();
    engine.setSampleRate(48000);
    EXPECT_EQ(testsupport::stopCountingAllocations(), 0u);

    EXPECT_EQ(delayFrames(d), 4800u);
    EXPECT_EQ(d.line[7][1], 0.25f) << "the line keeps its content";
    EXPECT_EQ(preDelayFrames(r), 1200u);
    EXPECT_EQ(r.inputFilter.sampleRate(), 48000.0f) << "the damping filter is designed for the new rate";
    EXPECT_EQ(r.combLength(0), 1214u) << "25.3 ms at 48 kHz";
    EXPECT_EQ(ins->sendEffects.chorus()->baseDelay, 960);
    EXPECT_EQ(ins->sendEffects.chorus()->lfo[0].rate, 48000.0f);
    EXPECT_EQ(ins->sendEffects.flanger()->baseDelay, 72);
    EXPECT_EQ(ins->insertEffects.loFi.sampleRate, 48000.0f);
    EXPECT_EQ(ins->insertEffects.loFi.holdPeriod, 4);
    // The rate must also reach the effect prototype held by the group, not just the instrument's
    // own processors.
    const InsertEffect* prototype = slotEffect(ins->group(0)->effectModules.compressor);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->sampleRate, 48000.0f);
    EXPECT_EQ(ins->group(0)->sampleRate, 48000.0f);
}

TEST_F(Engine, HostileRecordsGiveFiniteOutput)
{
    Instrument* ins = instrument(48000.0f);
    // Bad numbers of different kinds go into sends and inserts together: NaN, infinities, negative
    // times, a huge finite phase, an unknown filter type. The processors must turn them into
    // values that keep the output finite.
    InstrumentSendSettings& s = ins->sendSettings;
    s.delay.on = s.chorus.on = s.flanger.on = s.reverb.on = true;
    s.delay.time = -100.0f;
    s.delay.feedback = kNaN;
    s.delay.damping = kInf;
    s.delay.panning = kNaN;
    s.delay.returnLevel = kNaN;
    s.chorus.delay = -kInf;
    s.chorus.depth = kNaN;
    s.chorus.speed = kInf;
    s.chorus.phase = 1e30f;
    s.flanger.color = kNaN;
    s.flanger.feedback = -kInf;
    s.flanger.speed = -5.0f;
    s.reverb.preDelay = -50.0f;
    s.reverb.roomsize = kNaN;
    s.reverb.color = kInf;
    s.reverb.stereo = kNaN;
    s.reverb.filter = kNaN;
    ins->inserts.compressor.executionOrder = 1;
    ins->inserts.compressor.threshold = -1.0f;
    ins->inserts.compressor.ratio = kNaN;
    ins->inserts.compressor.outLevel = kNaN;
    ins->inserts.distortion.executionOrder = 2;
    ins->inserts.distortion.drive = kInf;
    ins->inserts.loFi.executionOrder = 3;
    ins->inserts.loFi.bits = kNaN;
    ins->inserts.loFi.downSample = -1.0f;
    ins->inserts.filter.executionOrder = 4;
    ins->inserts.filter.filter.type = 99;
    // Full send levels, so the burst really passes through the processors set from these records.
    for (auto& l : ins->group(0)->sendLevels.level)
        l = 1.0f;
    engine.touchInstrument(0, false);
    engine.instrumentAt(0);
    EXPECT_EQ(ins->sendEffects.reverb()->preDelaySpan, 8192u);
    engine.activate();
    float peak = 0.0f;
    // Four notes of 40 blocks each, 10240 frames in total. Later notes enter lines that already
    // hold feedback, where a single NaN would keep coming back instead of fading out.
    for (int note = 0; note < 4; ++note) {
        engine.handleMidi(0x90, static_cast<std::uint8_t>(60 + note), 100, 0, 0);
        for (int b = 0; b < 40; ++b) {
            engine.processBlock(outs, nullptr, kFrames, true);
            for (std::int32_t i = 0; i < kFrames; ++i) {
                ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]))
                    << note << " " << b << " " << i;
                peak = std::max(peak, std::fabs(left[i]));
            }
        }
    }
    // An engine that fell silent would pass the finite check, so some sound is required too.
    EXPECT_GT(peak, 0.0f);
}

// ---------------------------------------------------------------------------
// Group insert prototypes

TEST(GroupEffects, SlotsFollowTheRecordsAndCopiesOwnTheirObjects)
{
    Group g;
    g.sampleRate = 44100.0f;
    g.inserts.compressor.executionOrder = 1;
    g.inserts.compressor.threshold = 0.5f;
    g.inserts.distortion.executionOrder = 2;
    bool changed = false;
    // Returns whether the update succeeded and reports separately, through the pointer, whether a
    // slot was filled or emptied.
    ASSERT_TRUE(g.updateEffectParameters(&changed));
    EXPECT_TRUE(changed);
    const InsertEffect* c = slotEffect(g.effectModules.compressor);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->executionOrder, 1);
    // The cast relies on this slot holding a CompressorEffect; the base pointer gives access to
    // the common fields alone.
    EXPECT_EQ(static_cast<const CompressorEffect*>(c)->threshold, 0.5f);
    EXPECT_EQ(slotEffect(g.effectModules.loFi), nullptr);
    ASSERT_TRUE(g.updateEffectParameters(&changed));
    EXPECT_FALSE(changed) << "nothing to build a second time";

    Group copy;
    // copyFrom builds a second set of prototypes, so the two groups never share an effect object.
    // Plain assignment, below, leaves the target's existing objects where they are.
    copy.copyFrom(g);
    const InsertEffect* cc = slotEffect(copy.effectModules.compressor);
    ASSERT_NE(cc, nullptr);
    EXPECT_NE(cc, c) << "the copy builds its own prototypes";
    copy = g; // assignment copies settings, not objects
    EXPECT_EQ(slotEffect(copy.effectModules.compressor), cc);

    // Removing a record closes the gap: the distortion moves from place 2 to place 1. The slots
    // follow on the next updateEffectParameters, and the pointer c is not used after this.
    g.inserts.removeEffect(kFxCompressor);
    ASSERT_TRUE(g.updateEffectParameters(&changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(slotEffect(g.effectModules.compressor), nullptr);
    EXPECT_EQ(slotEffect(g.effectModules.distortion)->executionOrder, 1)
        << "the record moved up; the slot follows";
    g.setSampleRate(48000.0f);
    EXPECT_EQ(slotEffect(g.effectModules.distortion)->sampleRate, 48000.0f);
}

} // namespace
} // namespace zorvik
