// The parameter setter against a running audio thread: random structural
// changes (filter and effect classes, LFO waveforms, playback modes, source
// objects, start criteria) in several groups while blocks render and notes
// play. Every call ends with the bracket closed, the audio thread never
// allocates, and the thread sanitizer build runs the same test.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Parameters/ParameterIds.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "tests/Engine/Core/GainRender.h"
#include "tests/Engine/Core/SilentBridge.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

/// Random numbers below n, the same run for the same seed.
class Pick {
public:
    explicit Pick(std::uint32_t seed)
        : m_random(seed)
    {
    }
    std::int32_t operator()(std::int32_t n)
    {
        return static_cast<std::int32_t>(m_random() % static_cast<std::uint32_t>(n));
    }

private:
    std::mt19937 m_random;
};

// An engine at 48 kHz with one instrument of `groups` groups, each with one
// zone over every key and velocity playing `sample`, and an audio thread that
// renders 64-frame blocks until stopped, counting what it allocates.
struct RenderingEngine {
    RenderingEngine(std::int32_t groups, std::int32_t sampleFrames, std::int32_t maxVoices)
    {
        gProgramSettings.localOff = 0;
        gProgramSettings.cpuThrottleThreshold = 0;
        engine.setAudioIO(&bridge);
        engine.setSampleRate(48000);
        engine.setRenderer(&testrender::gainRender);
        engine.multi().voiceLimits.maxNumVoices = maxVoices;
        sample.allocate(1, 16, 48000.0f, sampleFrames);
        ins = engine.multi().createSlot(0, 48000.0f, 0.0f, nullptr, 0);
        if (!ins)
            return;
        for (std::int32_t g = 1; g < groups; ++g)
            ins->addGroup(0, 48000.0f, 0.0f);
        for (std::int32_t g = 0; g < groups; ++g)
            test::addFullRangeZone(*ins, g, &sample);
        ins->voiceGroups[0].maxNumVoices = maxVoices;
    }

    bool ready() const { return ins && sample.isLoaded(); }

    /// Presents the instrument and activates the engine.
    void activate()
    {
        ins->markAllZonesChanged();
        ins->present.store(1);
        engine.activate();
    }

    /// Starts the audio thread; `pause` between blocks lets the other thread
    /// run in between.
    void startAudio(std::chrono::microseconds pause)
    {
        audio = std::thread([this, pause] {
            std::vector<float> l(64), r(64);
            float* outs[2] = {l.data(), r.data()};
            while (!stop.load(std::memory_order_acquire)) {
                testsupport::startCountingAllocations();
                engine.runBlock(outs, 2, 64, nullptr, 0, nullptr);
                allocations.fetch_add(testsupport::stopCountingAllocations());
                blocks.fetch_add(1);
                if (pause.count() > 0)
                    std::this_thread::sleep_for(pause);
            }
        });
    }

    /// Lets a few more blocks run, then stops the audio thread.
    void finish()
    {
        const std::int64_t seen = blocks.load();
        while (blocks.load() < seen + 3)
            std::this_thread::yield();
        stop.store(true, std::memory_order_release);
        audio.join();
        engine.deactivate();
    }

    testbridge::SilentBridge bridge;
    SamplerEngine engine;
    SampleData sample;
    Instrument* ins = nullptr;
    std::thread audio;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::int64_t> blocks{0};
};

TEST(ParameterSetterThreads, StructuralChangesWhileBlocksRender)
{
    constexpr std::int32_t kGroups = 3;
    RenderingEngine r(kGroups, 48000, 256);
    ASSERT_TRUE(r.ready());
    SamplerEngine& engine = r.engine;
    for (std::int32_t g = 0; g < kGroups; ++g) {
        InternalModulatorSlot& m = r.ins->group(g)->intMods[0];
        m.kind = kModLfo;
        m.routing.clear();
        m.routing.entries[0] = {kTargetVolume, -1, 0.5f};
        ExternalModulationSlot& x = r.ins->group(g)->extMods[0];
        x.state = 1;
        x.source = kSourceMidiCC;
        x.routing.clear();
        x.routing.entries[0] = {kTargetPan, -1, 0.5f};
    }
    r.activate();
    r.startAudio(std::chrono::microseconds(100));

    Pick pick(25);
    for (int call = 0; call < 10000; ++call) {
        if (call % 50 == 0)
            engine.playMidiEvent(0x90, static_cast<std::uint8_t>(40 + pick(40)), 100, 0);
        const std::int32_t group = pick(kGroups);
        switch (pick(9)) {
        case 0:
            engine.setParameter(0, 184, ParameterWord::ofInt(pick(19)), 0, group, 0);
            break;
        case 1:
            engine.setParameter(0, 213 + 2 * pick(2), ParameterWord::ofInt(pick(3)), 0, group, 0);
            break;
        case 2:
            engine.setParameter(0, 224, ParameterWord::ofInt(pick(3)), 0, group, 0);
            break;
        case 3:
            engine.setParameter(0, 251, ParameterWord::ofInt(pick(6)), 0, group, 0);
            break;
        case 4:
            engine.setParameter(0, 189, ParameterWord::ofInt(pick(2) ? 0 : 3), 0, group, 0);
            break;
        case 5:
            engine.setParameter(0, 267, ParameterWord::ofInt(pick(9)), 0, group, 0);
            break;
        case 6:
            engine.setParameter(0, 274, ParameterWord::ofInt(pick(2)), 0, group, 0);
            break;
        case 7:
            engine.setParameter(0, 199, ParameterWord::ofInt(pick(3)), 0, group, pick(4));
            break;
        default:
            engine.setParameter(0, 184, ParameterWord::ofInt(pick(19)), 0, -1, 0);
            break;
        }
        ASSERT_EQ(engine.suspendDepth(), 0) << call;
        ASSERT_FALSE(engine.processingSuspended()) << call;
    }
    r.finish();
    EXPECT_GT(engine.parameterSuspensions(), 0u);
    EXPECT_EQ(r.allocations.load(), 0u) << "the audio thread allocated";
}

// Table point edits are value edits: no bracket, while the audio thread
// reads the tables at note start (velocity, applied by the voice code) and
// through a controller's source object. The thread sanitizer build finds any
// table word the two threads meet on without an atomic access. No call takes
// the bracket and the audio thread allocates nothing.
TEST(ParameterSetterThreads, TablePointEditsMeetNoteStartsAndControllers)
{
    // Long enough that no voice ends while the edits run: this test is about
    // the tables, not about voices leaving the pool.
    RenderingEngine r(1, 48000 * 30, 256);
    ASSERT_TRUE(r.ready());
    SamplerEngine& engine = r.engine;
    const std::uint8_t sources[2] = {kSourceVelocity, kSourceMidiCC};
    for (std::int32_t k = 0; k < 2; ++k) {
        ExternalModulationSlot& x = r.ins->group(0)->extMods[k];
        x.state = 1;
        x.source = sources[k];
        x.ccNumber = 1;
        x.tableUsed = 1;
        x.routing.clear();
        x.routing.entries[0] = {kTargetPan, -1, 0.5f};
    }
    r.activate();
    // These first edits build the assignments' source object and note-start
    // table (inside the bracket); the edits below only write table points.
    for (std::int32_t k = 0; k < 2; ++k)
        engine.setParameter(0, 269, ParameterWord::ofFloat(0.5f), k, 0, 0);
    const std::uint32_t built = engine.parameterSuspensions();
    r.startAudio(std::chrono::microseconds(0));

    Pick pick(269);
    for (int call = 0; call < 4000; ++call) {
        if (call % 40 == 0) {
            // One note per key, so that no note ends another.
            engine.playMidiEvent(
                0x90, static_cast<std::uint8_t>(20 + call / 40), static_cast<std::uint8_t>(1 + pick(127)), 0);
            engine.playMidiEvent(0xB0, 1, static_cast<std::uint8_t>(pick(128)), 0);
        }
        const auto value = ParameterWord::ofFloat(static_cast<float>(pick(1000)) / 1000.0f);
        engine.setParameter(0, 269, value, pick(2), 0, pick(ExternalModulationSlot::kTableEntries));
        ASSERT_EQ(engine.suspendDepth(), 0) << call;
    }
    r.finish();
    EXPECT_EQ(engine.parameterSuspensions(), built) << "a table point edit ended the playing notes";
    EXPECT_EQ(r.allocations.load(), 0u) << "the audio thread allocated";
}

// An assignment's source and controller number set while controllers arrive:
// the audio thread matches every controller against both. The record is
// written directly, so the first edit builds its source object (and the
// group's slots), which notes copy and controllers reach: that one edit takes
// the bracket. Afterwards setting the source it already has changes nothing
// and takes no bracket, and a new controller number lands without one. The
// thread sanitizer build finds any of these writes that meets the audio
// thread without a bracket or an atomic access.
TEST(ParameterSetterThreads, SourceAndControllerEditsMeetControllers)
{
    RenderingEngine r(1, 48000 * 30, 256);
    ASSERT_TRUE(r.ready());
    SamplerEngine& engine = r.engine;
    ExternalModulationSlot& x = r.ins->group(0)->extMods[0];
    x.state = 1;
    x.source = kSourceMidiCC;
    x.ccNumber = 1;
    x.routing.clear();
    x.routing.entries[0] = {kTargetPan, -1, 0.5f};
    r.activate();
    r.startAudio(std::chrono::microseconds(0));

    Pick pick(106);
    engine.playMidiEvent(0x90, 60, 100, 0);
    for (int call = 0; call < 4000; ++call) {
        engine.playMidiEvent(
            0xB0, static_cast<std::uint8_t>(1 + pick(2)), static_cast<std::uint8_t>(pick(128)), 0);
        if (pick(2))
            engine.setParameter(0, 268, ParameterWord::ofInt(1 + pick(2)), 0, 0, 0);
        else
            engine.setParameter(0, 267, ParameterWord::ofInt(kSourceMidiCC), 0, 0, 0);
        ASSERT_EQ(engine.suspendDepth(), 0) << call;
        ASSERT_NE(r.ins->group(0)->modulatorAt(Group::kIntMods), nullptr) << call;
    }
    r.finish();
    EXPECT_EQ(engine.parameterSuspensions(), 1u)
        << "only the edit that built the source object holds notes off";
    EXPECT_EQ(r.allocations.load(), 0u) << "the audio thread allocated";
}

// Every id with random values while the audio thread ends voices and gives
// them to new notes (short notes, one every few calls, so that the pool's
// order and the voices' owners change under the setter's walk). Value edits
// write the records notes start from in place; the thread sanitizer build
// finds any word the two threads meet on without an atomic access.
// Every send is switched on, and the groups' send levels differ, so both the
// instrument-wide and the per-voice send paths run while the edits of the
// send settings (ids 71..106, 231..239) rebuild and re-apply them.
TEST(ParameterSetterThreads, EditsOfEveryIdWhileNotesComeAndGo)
{
    constexpr std::int32_t kGroups = 2;
    RenderingEngine r(kGroups, 256, 8);
    ASSERT_TRUE(r.ready());
    SamplerEngine& engine = r.engine;
    for (int k = 0; k < SendLevels::kCount; ++k) {
        r.ins->sendSettings.head(k)->on = true;
        r.ins->group(1)->sendLevels.level[k] = 0.25f;
    }
    engine.touchInstrument(0, false);
    for (int k = 0; k < SendLevels::kCount; ++k) {
        ASSERT_EQ(r.ins->sendPresent[k], 1) << k;
        ASSERT_EQ(r.ins->sendModes[k], 2) << k;
    }
    r.activate();
    r.startAudio(std::chrono::microseconds(0));

    Pick pick(385);
    for (int call = 0; call < 6000; ++call) {
        if (call % 4 == 0)
            engine.playMidiEvent(0x90, static_cast<std::uint8_t>(30 + pick(60)), 100, 0);
        const ParameterWord value = pick(2) ? ParameterWord::ofFloat(static_cast<float>(pick(1000)) / 1000.0f)
                                            : ParameterWord::ofInt(pick(4));
        engine.setParameter(0, pick(281), value, pick(2), pick(kGroups + 1) - 1, pick(4));
        ASSERT_EQ(engine.suspendDepth(), 0) << call;
        ASSERT_FALSE(engine.processingSuspended()) << call;
    }
    r.finish();
    EXPECT_EQ(r.allocations.load(), 0u) << "the audio thread allocated";
}

// Value edits of every modulator kind while notes start: each starting voice
// copies the group's modulators as they are at that moment, so the setters
// must write only what a copy may take half old, half new, and must not
// restart the group's own objects under the audio thread (the shared-curve
// envelope hands its running state to that object in every block). Two groups
// with the same slots, so that the stage copy of the multi-stage envelope
// from the other group runs too.
TEST(ParameterSetterThreads, ModulatorValueEditsWhileNotesStart)
{
    constexpr std::int32_t kGroups = 2;
    RenderingEngine r(kGroups, 4800, 16);
    ASSERT_TRUE(r.ready());
    struct SlotSetup {
        std::int32_t kind;
        std::int32_t type;
        std::int16_t target;
        std::uint8_t retrigger;
    };
    constexpr SlotSetup kSlots[] = {
        {kModEnvelope, kEnvelopeAhdsr, kTargetVolume, 1},
        {kModEnvelope, kEnvelopeAhdsr, kTargetPan, 0}, // one curve for all voices
        {kModEnvelope, kEnvelopeQz5, kTargetPitch, 1},
        {kModEnvelope, kEnvelopeDbd, kTargetPitch, 1},
        {kModEnvelope, kEnvelopeDbd, kTargetPan, 0},
        {kModLfo, 0, kTargetPan, 1},
        {kModLfo, 5, kTargetPitch, 0},
        {kModArpeggiator, 0, kTargetPitch, 1},
        {kModGlide, 0, kTargetPitch, 1},
        {kModEnvFollow, 0, kTargetVolume, 1},
    };
    for (std::int32_t g = 0; g < kGroups; ++g)
        for (std::int32_t k = 0; k < std::ssize(kSlots); ++k) {
            InternalModulatorSlot& m = r.ins->group(g)->intMods[k];
            m.kind = kSlots[k].kind;
            m.envelope.type = kSlots[k].type;
            m.waveform = kSlots[k].type;
            m.numSteps = 8;
            m.retrigger = 0; // every object gets its record buffer in the first build
            m.envelope.releaseEnd = 3;
            m.envelope.loopStart = 0;
            m.envelope.loopEnd = 2;
            for (int s = 0; s < 4; ++s) {
                m.envelope.time[s] = 10.0f + 20.0f * static_cast<float>(s);
                m.envelope.level[s] = 0.25f * static_cast<float>(s);
            }
            m.routing.clear();
            m.routing.entries[0] = {kSlots[k].target, -1, 0.5f};
        }
    using namespace parameters;
    constexpr std::int32_t kIds[] = {kAtkCurve, kAttack, kHold, kDecay, kSustain, kRelease, kDecay1, kBreak,
        kDecay2, kGlideCoef, kLfoDelay, kLfoSine, kLfoRect, kEnvfAttack, kEnvfRelease, kEnvfGainBoost,
        kIntmodIntensity, kIntmodFrequency, kIntmodPulsewidth, kEnvelopeStageCopy, kStep, kNumSteps,
        kExtmodIntensity, kModulatorRetrigger, kNoteValueAttack, kNoteValueDecay1};
    r.activate();
    for (std::int32_t g = 0; g < kGroups; ++g) {
        ExternalModulationSlot& x = r.ins->group(g)->extMods[0];
        x.source = kSourceVelocity;
        x.state = 1;
        x.routing.clear();
        x.routing.entries[0] = {kTargetPan, -1, 0.5f};
        bool changed = false;
        r.ins->group(g)->updateAllModulators(changed);
        r.ins->group(g)->updateAllExtModulators(changed);
        for (std::int32_t k = 0; k < std::ssize(kSlots); ++k)
            r.ins->group(g)->setModulatorRetrigger(k, kSlots[k].retrigger);
    }
    r.startAudio(std::chrono::microseconds(0));

    Pick pick(1251);
    for (int call = 0; call < 6000; ++call) {
        if (call % 3 == 0)
            r.engine.playMidiEvent(0x90, static_cast<std::uint8_t>(30 + pick(60)), 100, 0);
        if (call % 3 == 1)
            r.engine.playMidiEvent(0x80, static_cast<std::uint8_t>(30 + pick(60)), 0, 0);
        const std::int32_t id = kIds[pick(std::ssize(kIds))];
        ParameterWord value = ParameterWord::ofFloat(static_cast<float>(pick(1000)) / 1000.0f);
        if (id == kModulatorRetrigger)
            value = ParameterWord::ofInt(pick(2));
        else if (id == kNumSteps || id >= kNoteValueAttack) // a count or a note value index
            value = ParameterWord::ofInt(1 + pick(8));
        r.engine.setParameter(0, id, value, pick(2), pick(kGroups), pick(std::ssize(kSlots)));
        ASSERT_EQ(r.engine.suspendDepth(), 0) << call;
    }
    r.finish();
    EXPECT_EQ(r.engine.parameterSuspensions(), 0u) << "a value edit ended the playing notes";
    EXPECT_EQ(r.allocations.load(), 0u) << "the audio thread allocated";
}

} // namespace
} // namespace zorvik
