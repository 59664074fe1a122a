// The engine fixture of the patch-file tests: a sandbox with sample files made
// by python3's wave module, random instruments of 3 groups and 8 zones with
// every field the patch files carry, saving and loading, and field-by-field
// comparison of instruments.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/PatchInstrumentBuilder.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/SampleData.h"
#include "oslayer/ui/Alert.h"
#include "tests/Engine/Samples/PatchLoadSandbox.h"
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <sys/resource.h>

namespace zorvik::patchtest {
namespace fs = std::filesystem;

// The text is kept in a named local because the pointer from c_str() must stay valid while
// fromText reads it. kSlash names the separator, and the length is passed along, so the end does
// not depend on a terminating zero.
inline LocationPath pathOf(const fs::path& p)
{
    LocationPath l;
    const std::string text = p.string();
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

// Binary mode keeps the bytes as they are on disk, so two files can be compared byte for byte. A
// file that cannot be opened yields an empty string, because the stream iterator then starts at
// its end.
inline std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Must match range(2000) in the script that SetUp runs: each sample file holds this many mono
// frames. The slice markers of zone 0 are sized against it.
constexpr std::int32_t kSampleFrames = 2000;

/// Random settings for every insert-effect record and a filter; orders run
/// past the chain's seven places on purpose (they are stored as read).
template <typename Rng> void randomFilter(FilterParameters& f, Rng& rng)
{
    // A new distribution is built for every draw, so no state lives outside rng and the result
    // depends on the seed and the order of calls alone. The upper bound hi is excluded.
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    // Unlike the real draws, whole-number draws include both ends, so 0 and 18 can both occur.
    f.type = std::uniform_int_distribution<int>(0, 18)(rng);
    // The list order is the draw order, so adding or moving a field changes every value drawn
    // afterwards for a given seed. executionOrder and bypass are left to the caller, since the
    // instrument keeps its own pair outside this record.
    for (float* v : {&f.cutoff, &f.resonance, &f.shiftB, &f.shiftC, &f.resB, &f.resC, &f.typeA, &f.typeB,
             &f.typeC, &f.bypA, &f.bypB, &f.bypC, &f.gain, &f.freq_1, &f.bandWidth_1, &f.gain_1, &f.freq_2,
             &f.bandWidth_2, &f.gain_2, &f.freq_3, &f.bandWidth_3, &f.gain_3})
        *v = real(0, 1);
}

// Serves the groups and the instrument alike. The filter member is not touched, because the two
// hold it differently; the caller fills it with randomFilter and sets its order and bypass.
template <typename Rng> void randomInserts(GroupEffectParameters& fx, Rng& rng)
{
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The element type is spelled out because the six addresses have different types, and a bare
    // braced list could not settle on one. The loop then reaches the fields they share through the
    // base record.
    for (EffectParameters* e : std::initializer_list<EffectParameters*>{
             &fx.compressor, &fx.inverter, &fx.loFi, &fx.shaper, &fx.stereo, &fx.distortion}) {
        // Drawn for each effect on its own, so two effects may get the same place; -1 lies below
        // the first place.
        e->executionOrder = whole(-1, 9);
        e->outLevel = real(0, 2);
        e->bypass = whole(0, 1) == 1;
    }
    fx.compressor.threshold = real(0, 1);
    fx.compressor.ratio = real(1, 20);
    fx.compressor.attack = real(0, 100);
    fx.compressor.release = real(0, 1000);
    fx.compressor.stereoLink = whole(0, 1) == 1;
    fx.compressor.model = whole(0, 1);
    fx.inverter.phase = whole(0, 1) == 1;
    fx.inverter.panorama = whole(0, 1) == 1;
    fx.loFi.bits = real(1, 16);
    fx.loFi.downSample = real(100, 20000);
    fx.loFi.noiseLevel = real(0, 1);
    fx.loFi.noiseColor = real(0, 1);
    fx.shaper.shape = real(0, 1);
    fx.stereo.spread = real(-1, 1);
    fx.distortion.drive = real(0, 1);
    fx.distortion.damping = real(0, 1);
    fx.distortion.type = whole(0, 1);
}

/// A few modulators of every kind but cross-sync (converted on loading) and
/// a few external assignments with tables; routings go to volume, pan and
/// pitch, which every group has.
template <typename Rng> void randomModulation(Group& g, Rng& rng)
{
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Fills the first count entries and leaves the rest as they were, and the comparison also
    // stops at count. Targets may repeat within one routing. The middle member is fixed at -1 and
    // is not compared.
    auto routing = [&](ModulationRouting& r) {
        r.count = whole(1, 3);
        for (std::int32_t i = 0; i < r.count; ++i)
            r.entries[i] = {static_cast<std::int16_t>(whole(1, 3)), -1, real(-1, 1)};
    };
    // Slots 0 to 4 get kinds 1 to 5, one of each, and the remaining slots are left as they are.
    // Fields of every kind are filled in each slot; expectSameModulation later looks only at those
    // that belong to the slot's kind.
    for (std::int32_t i = 0; i < 5; ++i) {
        InternalModulatorSlot& s = g.intMods[i];
        s.kind = i + 1;
        routing(s.routing);
        s.bypass = static_cast<std::uint8_t>(whole(0, 1));
        s.frequency = real(0.1f, 20);
        s.pulseWidth = real(0, 1);
        s.retrigger = static_cast<std::uint8_t>(whole(0, 1));
        // A constant, as are envelope.type, stepType and followerType below, so a round trip sees
        // a single value of each.
        s.waveform = 5;
        s.delay = real(0, 100);
        s.levelSine = real(0, 1);
        s.levelRandom = real(0, 1);
        s.envelope.type = 1;
        // Index of the last envelope point, not a count: 5 means the six points 0 to 5, and the
        // largest draw, 31, means 32 points.
        s.envelope.releaseEnd = whole(0, 31);
        // Loop start and end are drawn independently of each other and of releaseEnd, so a loop
        // may lie past the last point or end before it starts. They serve as stored numbers here,
        // not as a playable envelope.
        s.envelope.loopStart = whole(-1, 31);
        s.envelope.loopEnd = whole(-1, 31);
        // The bound is inclusive because releaseEnd is itself a point. Later points are not
        // written, and the comparison uses the same bound.
        for (std::int32_t k = 0; k <= s.envelope.releaseEnd; ++k) {
            s.envelope.time[k] = real(0, 1000);
            s.envelope.level[k] = real(0, 1);
            s.envelope.slope[k] = real(0, 1);
        }
        s.stepType = 0;
        // Does not limit the loop below: the whole step array is filled even when numSteps is 1,
        // and the comparison covers the whole array too.
        s.numSteps = whole(1, 32);
        for (float& step : s.steps)
            step = real(-1, 1);
        s.singleTrigger = static_cast<std::uint8_t>(whole(0, 1));
        s.followerType = 0;
        s.followerAttack = real(0, 100);
        s.followerDecay = real(0, 100);
        s.gain = real(0, 2);
        s.adaptionSpeed = real(0, 1);
        s.glideType = whole(0, 1);
        s.coef = real(0, 500);
    }
    for (std::int32_t i = 0; i < 3; ++i) {
        // Uses slots 0, 7 and 14, so empty slots lie between the used ones. An assignment that
        // comes back in another slot then shows up as a difference in state.
        ExternalModulationSlot& e = g.extMods[i * 7];
        e.state = 1;
        routing(e.routing);
        e.bypass = static_cast<std::uint8_t>(whole(0, 1));
        // The first assignment is a MIDI controller and the other two are pitch bend. ccNumber is
        // drawn for all three, but compared only for the controller, where it has a meaning.
        e.source = static_cast<std::uint8_t>(i == 0 ? kSourceMidiCC : kSourcePitchBend);
        e.ccNumber = static_cast<std::uint8_t>(whole(0, 127));
        e.delay = real(0, 50);
        e.tableUsed = 1;
        e.tableReady = 1;
        // The loop below only adds bits, so bits left from before have to be cleared first.
        std::fill(std::begin(e.setEntryMask), std::end(e.setEntryMask), 0u);
        // Points whose neighbours are points too: nothing is filled between them.
        for (std::int32_t k = 0; k < ExternalModulationSlot::kTableEntries; ++k) {
            e.mappingTable[k] = real(0, 1);
            // One bit per table entry, 32 to a word: entry 70 sets bit 6 of word 2.
            e.setEntryMask[k / 32] |= 1u << (k % 32);
        }
    }
}

// The tests' base fixture. randomInstrument fills a slot, save writes a slot to a file in dir, and
// load reads such a file into a slot of the same engine, so that two slots can be handed to
// expectSameInstrument.
class PatchEngine : public test::PatchLoadSandbox {
protected:
    // Runs once, before the first fixture object exists. The order matters because the engine
    // member is created while the fixture is being constructed, which is earlier than SetUp.
    static void SetUpTestSuite() { createEngineHeap(); }
    void SetUp() override
    {
        test::PatchLoadSandbox::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the work would go on with a sandbox that was not set up.
        if (HasFatalFailure())
            return;
        dir = root / "patch";
        // Writes s0.wav to s7.wav, one for each zone of randomInstrument: mono, 16 bits, 44100 Hz.
        // The signal is a repeating ramp shifted by the file number, so no two files are equal.
        // Frame 600 of s2.wav is (22200 + 2) % 20000 - 10000 = -7798.
        ASSERT_TRUE(python(R"PY(
import sys, wave, struct, os
d = sys.argv[1]
for i in range(8):
    w = wave.open(os.path.join(d, 's%d.wav' % i), 'wb')
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b''.join(struct.pack('<h', (j * 37 + i) % 20000 - 10000) for j in range(2000)))
    w.close()
)PY"));
    }
    void TearDown() override
    {
        // Members are destroyed only with the fixture object, after TearDown has finished.
        // Resetting here ends the engine, and the samples it loaded from the sandbox, before the
        // base class takes its own part down.
        engine.reset();
        test::PatchLoadSandbox::TearDown();
    }

    // Runs a script with dir as its first argument. Each call overwrites make.py, so the script of
    // an earlier call is gone.
    bool python(const std::string& script)
    {
        // The stream is a temporary that closes at the end of this statement, so the script is
        // completely on disk before the interpreter starts.
        std::ofstream(dir / "make.py") << script;
        // An uncaught Python exception ends with a non-zero status, as does a shell that finds no
        // python3, so both come back as false.
        return std::system(("python3 " + (dir / "make.py").string() + " " + dir.string()).c_str()) == 0;
    }

    /// An instrument of 3 groups and 8 zones in slot, every field this folder
    /// reads and writes drawn at random.
    Instrument& randomInstrument(std::int32_t slot, unsigned seed)
    {
        // One generator feeds every draw below, including those inside the helper templates, so a
        // seed reproduces the whole instrument. Inserting a draw anywhere changes all that follow
        // it.
        std::mt19937 rng(seed);
        auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
        // Draws are made as int and then narrowed, since the standard distribution is not defined
        // for the 8-bit types. The ranges used below fit their targets, for example -48 to 48 in a
        // signed byte.
        auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto yes = [&] { return whole(0, 1) == 1; };
        Instrument* ins
            = engine->multi().createSlot(slot, 44100.0f, 120.0f, &engine->voicePool(), 0x5A560000);
        // EXPECT is used because the fatal ASSERT form can only stand in a function that returns
        // void, and this one returns a reference.
        EXPECT_NE(ins, nullptr);
        ins->songTempo = real(60, 180);
        // Chosen to strain the text format: characters that markup has to escape, an empty label
        // in the middle whose place must survive, and a byte E9 that is not valid UTF-8 before an
        // s. The hex escape ends there because s is not a hex digit.
        ins->knobLabels = {"Cut & <off>", "", "R\xE9sonance \"q\""};
        // One numeric and one text entry, the second with an apostrophe in its key, so that keys
        // need the same care as values.
        ins->setUserNumber("depth", real(-1, 1));
        ins->setUserText("note's", "a & b");
        ins->muteMode.store(static_cast<std::int16_t>(whole(0, 4)));
        ins->inputQuantizeMode = whole(0, 2);
        ins->inputQuantizeNoteValue = real(0.1f, 4);
        ins->midiChannel = static_cast<std::int8_t>(whole(-1, 16));
        ins->output = static_cast<std::int8_t>(whole(-1, 15));
        ins->transpose = static_cast<std::int8_t>(whole(-48, 48));
        ins->masterVolume = real(0, 1);
        ins->masterPan = real(0, 1);
        ins->masterTune = real(0.5f, 2);
        // Low and high limits come from ranges that do not overlap, 1 to 60 and 61 to 127, so low
        // stays below high without a check. The key limits here and in the zones work the same
        // way.
        ins->lowVelocity = static_cast<std::uint8_t>(whole(1, 60));
        ins->highVelocity = static_cast<std::uint8_t>(whole(61, 127));
        ins->lowKey = static_cast<std::uint8_t>(whole(0, 60));
        ins->highKey = static_cast<std::uint8_t>(whole(61, 127));
        ins->fingerPrint = whole(1, 1 << 30);
        // The range has to follow the number of groups created below, which is three.
        ins->activeGroupIdx = whole(0, 2);
        for (VoiceGroupSettings& v : ins->voiceGroups) {
            v.name = "vg <" + std::to_string(whole(0, 99)) + ">";
            v.maxNumVoices = static_cast<std::int16_t>(whole(0, 256));
            v.mode = static_cast<std::int16_t>(whole(0, 4));
            v.preferReleased = static_cast<std::uint8_t>(yes());
            v.msFadeTime = whole(0, 500);
            v.exclusionGroup = whole(-1, 63);
        }
        // An unsynced record gets the fixed length 1 and takes no draw for it, so the coin toss
        // also decides how many numbers are used up. expectSameSync ignores the length when synced
        // is off.
        auto sync = [&](TempoSync& s) {
            s.synced = static_cast<std::uint8_t>(yes());
            s.noteLength = s.synced ? real(0.1f, 4) : 1.0f;
            s.wholeCounts = 1;
        };
        // Elements of a braced list are evaluated from left to right, so the draws keep a fixed
        // order, which function arguments would not guarantee. The sync record is filled by the
        // next statement.
        ins->sendSettings.delay
            = {{yes(), yes(), real(0, 1)}, real(1, 2000), {}, real(0, 1), real(0, 1), real(0, 1)};
        sync(ins->sendSettings.delay.sync);
        // Set to true instead of drawn, as for the phaser below: expectSameInstrument compares the
        // settings of these two effects without asking whether they are on, while those of delay,
        // flanger and reverb are compared only when on.
        ins->sendSettings.chorus.on = true;
        ins->sendSettings.chorus.depth = real(0, 1);
        ins->sendSettings.chorus.speed = real(0, 5);
        ins->sendSettings.chorus.phase = real(0, 1);
        sync(ins->sendSettings.chorus.sync);
        ins->sendSettings.flanger.on = yes();
        ins->sendSettings.flanger.bypass = yes();
        ins->sendSettings.flanger.color = real(0, 5);
        ins->sendSettings.flanger.feedback = real(0, 1);
        sync(ins->sendSettings.flanger.sync);
        ins->sendSettings.phaser.on = true;
        ins->sendSettings.phaser.feedback = real(0, 1);
        ins->sendSettings.phaser.speed = real(0, 3);
        sync(ins->sendSettings.phaser.sync);
        ins->sendSettings.reverb.on = yes();
        ins->sendSettings.reverb.roomsize = real(0, 1);
        ins->sendSettings.reverb.filter = real(0, 1);
        randomInserts(ins->inserts, rng);
        // At instrument level the order, output level and bypass sit in a record around the filter
        // settings, hence filter.filter below. The inner record's own order and bypass are not
        // drawn and are left out of the comparison.
        ins->inserts.filter.executionOrder = whole(-1, 9);
        ins->inserts.filter.outLevel = real(0, 2);
        ins->inserts.filter.bypass = yes();
        randomFilter(ins->inserts.filter.filter, rng);

        for (int g = 0; g < 3; ++g) {
            // A new slot comes with its first group.
            Group* group = g < ins->groupCount() ? ins->group(g) : ins->addGroup(-1, 44100.0f, 120.0f);
            EXPECT_NE(group, nullptr);
            group->name = "Grp " + std::to_string(g) + " & 'co'";
            group->volume = real(0, 1);
            group->pan = real(0, 1);
            group->tune = real(0.5f, 2);
            group->keyTracking = static_cast<std::uint8_t>(yes());
            group->reverse = static_cast<std::uint8_t>(yes());
            group->releaseTrigger = static_cast<std::uint8_t>(yes());
            group->releaseTriggerNoteMonophonic = static_cast<std::uint8_t>(yes());
            group->rlsTrigCounter = whole(0, 10);
            group->output = static_cast<std::int8_t>(whole(-1, 15));
            group->midiChannel = static_cast<std::int8_t>(whole(0, 16));
            group->voiceGroup = whole(-1, 63);
            group->selectedForEdit = static_cast<std::uint8_t>(yes());
            group->playPosOffset.snapToZero = static_cast<std::uint8_t>(yes());
            group->playPosOffset.offset = real(0, 1);
            group->playPosOffset.noteValue_offset.synced = static_cast<std::uint8_t>(yes());
            group->playPosOffset.noteValue_offset.noteLength
                = group->playPosOffset.noteValue_offset.synced ? real(0.1f, 4) : 1.0f;
            group->loopOffset.offsetLoopStart = real(0, 1);
            group->loopOffset.offsetLoopLength = real(0, 1);
            // Only the loop length is synced here, with a fixed quarter value. The sync record for
            // the loop start keeps what the new group came with, yet both are compared.
            group->loopOffset.noteValue_offsetLoopLength.synced = 1;
            group->loopOffset.noteValue_offsetLoopLength.noteLength = 0.25f;
            for (auto& l : group->sendLevels.level)
                l = real(0, 1);
            for (GroupStartCriterion& c : group->startCriteria) {
                // Limits are drawn so that minimum does not exceed maximum. The key ranges meet at
                // 60, so a criterion may cover a single key; the controller ranges, split at 63
                // and 64, do not meet.
                c.mode = whole(0, 5);
                c.key_min = whole(0, 60);
                c.key_max = whole(60, 127);
                c.controller = whole(0, 127);
                c.cc_min = whole(0, 63);
                c.cc_max = whole(64, 127);
                // From -1 to 7, so each of the eight zones can be named, as well as an index that
                // fits none.
                c.sliceZoneIdx = whole(-1, 7);
                c.sliceZoneSliceIdx = whole(-1, 7);
                c.sequencerOnly = static_cast<std::uint8_t>(yes());
                c.cycleClass = whole(0, 3);
                c.nextCriteria = whole(0, 2);
            }
            // An index is drawn instead of the mode itself because the modes used are not
            // consecutive: 3 and 4 are left out.
            const int modes[] = {0, 1, 2, 5};
            PlaybackRecord& p = group->playback;
            p.playbackMode = modes[whole(0, 3)];
            p.smooth = real(0, 1);
            p.speed = real(0.5f, 2);
            p.noteValue_speed.synced = static_cast<std::uint8_t>(yes());
            p.noteValue_speed.noteLength = p.noteValue_speed.synced ? real(0.1f, 4) : 1.0f;
            p.hiQuality = static_cast<std::uint8_t>(yes());
            p.dcFilter = static_cast<std::uint8_t>(yes());
            p.formantShift = real(0.5f, 2);
            p.grainLength = real(0.3f, 100);
            p.retrigger = yes();
            p.sliceAttack = real(0, 10);
            p.sliceRelease = real(0, 50);
            p.sliceAutoPlay = static_cast<std::uint8_t>(yes());
            p.transientCopy = static_cast<std::uint8_t>(yes());
            p.transientSize = whole(256, 8192);
            p.analysisGrainSize = whole(0, 3);
            randomInserts(group->inserts, rng);
            randomFilter(group->inserts.filter, rng);
            // A group's filter keeps order and bypass in the filter record itself, so they are set
            // directly on it, unlike the instrument's.
            group->inserts.filter.executionOrder = whole(-1, 9);
            group->inserts.filter.bypass = yes();
            randomModulation(*group, rng);
        }
        for (int z = 0; z < 8; ++z) {
            // Zones are dealt out in turn: group 0 gets zones 0, 3 and 6, group 1 gets 1, 4 and 7,
            // and group 2 gets 2 and 5. Neighbouring zones are thus in different groups, which
            // tests that zone order and group index both survive.
            Zone* zone = ins->addZone(z % 3);
            EXPECT_NE(zone, nullptr);
            const fs::path sample = dir / ("s" + std::to_string(z) + ".wav");
            // A result of 0 is success. Loading stands before the assignments below, so whatever
            // it may set in those fields gives way to the drawn values.
            EXPECT_EQ(zone->loadSample(pathOf(sample), pathOf(dir), engine->voicePool(), false, 0, nullptr,
                          true, z == 0, 0, true),
                0);
            zone->lowKey = static_cast<std::uint8_t>(whole(0, 60));
            zone->highKey = static_cast<std::uint8_t>(whole(61, 127));
            zone->lowVelocity = static_cast<std::uint8_t>(whole(1, 60));
            zone->highVelocity = static_cast<std::uint8_t>(whole(61, 127));
            zone->fadeLowKey = static_cast<std::uint8_t>(whole(0, 10));
            zone->fadeHighKey = static_cast<std::uint8_t>(whole(0, 10));
            zone->fadeLowVelo = static_cast<std::uint8_t>(whole(0, 10));
            zone->fadeHighVelo = static_cast<std::uint8_t>(whole(0, 10));
            zone->rootKey = static_cast<std::uint8_t>(whole(0, 127));
            zone->sampleStart = whole(0, 100);
            // Zero or negative, down to -100, while sampleStart runs from 0 to 100.
            zone->sampleEnd = -whole(0, 100);
            zone->zoneVolume = real(0, 1);
            zone->zonePan = real(0, 1);
            zone->zoneTune = real(0.5f, 2);
            zone->slicerSens = real(0, 1);
            zone->sourceZoneIdx = whole(-1, 7);
            zone->sourceZoneSliceIdx = whole(-1, 7);
            zone->expandedSliceKey = whole(-1, 127);
            zone->origTempo = real(60, 180);
            zone->mRetriggerInfo = {static_cast<std::uint8_t>(yes()), whole(0, 96), whole(-1, 2),
                whole(-1, 8), whole(-1, 4), whole(-1, 7), whole(-1, 8)};
            // Puts every loop back to its default, so that nothing set by loading the sample
            // remains in those not picked below.
            for (ZoneLoop& l : zone->loops)
                l = ZoneLoop();
            // The index is drawn anew each time and may repeat, in which case the later loop
            // replaces the earlier one. A zone therefore ends up with one to three loops set, with
            // unused places possible between them.
            for (int k = 0; k < 3; ++k) {
                ZoneLoop& l = zone->loops[whole(0, 7)];
                const std::int8_t loopModes[] = {kLoopOneShot, kLoopUntilEnd, kLoopUntilRelease};
                l.mode = loopModes[whole(0, 2)];
                l.loopStart = whole(100, 800);
                // With start and length at most 800 each, a loop ends by frame 1600, inside the
                // 2000 frames of the sample. The crossfade is at most 100, no longer than the
                // smallest start or the smallest length.
                l.loopLength = whole(100, 800);
                l.loopCount = whole(0, 8);
                l.xfadeLength = whole(0, 100);
                l.alternatingLoop = static_cast<std::uint8_t>(yes());
                l.loopTuning = real(0.5f, 2);
            }
        }
        // Zone 0 is sliced.
        Zone& sliced = *ins->zone(0);
        EXPECT_TRUE(sliced.sliceMarkers.resize(3, kSampleFrames));
        for (std::int32_t i = 0; i < 3; ++i) {
            // The steps of 400 exceed the random part of at most 50, so positions ascend: 300 to
            // 350, 700 to 750 and 1100 to 1150, below the frame count.
            sliced.sliceMarkers.setPosition(i, 300 + 400 * i + whole(0, 50));
            // Only the middle marker is locked, so flags that were lost or moved to a neighbour
            // would be noticed.
            sliced.sliceMarkers.setFlags(i, i == 1 ? MarkerList::kLocked : 0);
        }
        sliced.insertBoundaryMarkers();
        // The zone fields were written directly, so the instrument has to be told about the
        // changes afterwards.
        ins->markAllZonesChanged();
        // The reference points into a slot of the engine, not to a copy, so it must not be used
        // once TearDown has reset the engine.
        return *ins;
    }

    // A failed save is recorded as a test failure with the writer's error text, but the path is
    // returned all the same and the test goes on.
    fs::path save(std::int32_t slot, const std::string& name)
    {
        const fs::path p = dir / name;
        std::string error;
        EXPECT_EQ(savePatchFile(*engine, slot, p.string(), &error), PatchSaveResult::Saved) << error;
        return p;
    }

    PatchLoadResult load(const fs::path& p, std::int32_t slot)
    {
        // A new loader for each call, so nothing it holds carries over from one load to the next.
        // The result is handed back unchecked, which leaves it to the test to expect success or
        // failure.
        PatchLoader loader;
        return loader.loadInstrumentFile(*engine, pathOf(p), false, slot, false);
    }

    // Created anew for every test, since each test gets its own fixture object. It relies on the
    // heap made in SetUpTestSuite.
    std::unique_ptr<SamplerEngine> engine = std::make_unique<SamplerEngine>();
    // Empty until SetUp has run.
    fs::path dir;
};

// Needs two objects named a and b in the calling function. Floats are compared exactly, so a text
// form must carry enough digits, up to nine, to restore the same value. Failures are not fatal, so
// one run lists every differing field. The message shows the expression as written, with i and not
// its value, which is why loops add a SCOPED_TRACE.
#define EXPECT_SAME(field) EXPECT_EQ(a.field, b.field) << #field

inline void expectSameSync(const TempoSync& a, const TempoSync& b)
{
    EXPECT_SAME(synced);
    // When synced is off the length is not compared, so a file need not preserve it. A difference
    // in synced itself has been reported above.
    if (a.synced) {
        EXPECT_SAME(noteLength);
    }
}

inline void expectSameModulation(const Group& a, const Group& b)
{
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        SCOPED_TRACE("modulator " + std::to_string(i));
        // Checked before empty slots are skipped, so a modulator that is extra in b, or has moved
        // to another slot, is found.
        EXPECT_SAME(intMods[i].kind);
        if (a.intMods[i].kind == kModEmpty)
            continue;
        EXPECT_SAME(intMods[i].routing.count);
        // Runs by the count of a. A different count in b is reported above but does not stop the
        // loop.
        for (std::int32_t k = 0; k < a.intMods[i].routing.count; ++k) {
            EXPECT_SAME(intMods[i].routing.entries[k].target);
            EXPECT_SAME(intMods[i].routing.entries[k].intensity);
        }
        EXPECT_SAME(intMods[i].bypass);
        EXPECT_SAME(intMods[i].retrigger);
        // Follows the kind of a. Fields of other kinds may hold leftovers, as randomModulation
        // fills them in each used slot, and they are not expected to survive.
        switch (a.intMods[i].kind) {
        case kModLfo:
            EXPECT_SAME(intMods[i].frequency);
            EXPECT_SAME(intMods[i].pulseWidth);
            EXPECT_SAME(intMods[i].waveform);
            EXPECT_SAME(intMods[i].delay);
            EXPECT_SAME(intMods[i].levelSine);
            EXPECT_SAME(intMods[i].levelRandom);
            break;
        case kModEnvelope:
            EXPECT_SAME(intMods[i].envelope.type);
            EXPECT_SAME(intMods[i].envelope.releaseEnd);
            EXPECT_SAME(intMods[i].envelope.loopStart);
            EXPECT_SAME(intMods[i].envelope.loopEnd);
            // Includes the point at releaseEnd, matching how randomModulation fills the envelope.
            for (std::int32_t k = 0; k <= a.intMods[i].envelope.releaseEnd; ++k) {
                EXPECT_SAME(intMods[i].envelope.time[k]);
                EXPECT_SAME(intMods[i].envelope.level[k]);
                EXPECT_SAME(intMods[i].envelope.slope[k]);
            }
            break;
        case kModArpeggiator:
            EXPECT_SAME(intMods[i].frequency);
            EXPECT_SAME(intMods[i].numSteps);
            EXPECT_SAME(intMods[i].singleTrigger);
            // Covers the whole array, not just numSteps, so steps beyond the active ones must be
            // kept as well.
            for (std::int32_t k = 0; k < InternalModulatorSlot::kSteps; ++k)
                EXPECT_SAME(intMods[i].steps[k]);
            break;
        case kModEnvFollow:
            EXPECT_SAME(intMods[i].followerType);
            EXPECT_SAME(intMods[i].followerAttack);
            EXPECT_SAME(intMods[i].followerDecay);
            EXPECT_SAME(intMods[i].gain);
            EXPECT_SAME(intMods[i].adaptionSpeed);
            break;
        case kModGlide:
            EXPECT_SAME(intMods[i].glideType);
            EXPECT_SAME(intMods[i].coef);
            break;
        // A kind without a case has only the common fields above compared.
        default:
            break;
        }
    }
    for (std::int32_t i = 0; i < Group::kExtMods; ++i) {
        SCOPED_TRACE("assignment " + std::to_string(i));
        // As with the modulators, the state is compared in every slot, and an unused slot needs
        // nothing more.
        EXPECT_SAME(extMods[i].state);
        if (a.extMods[i].state == 0)
            continue;
        EXPECT_SAME(extMods[i].routing.count);
        for (std::int32_t k = 0; k < a.extMods[i].routing.count; ++k) {
            EXPECT_SAME(extMods[i].routing.entries[k].target);
            EXPECT_SAME(extMods[i].routing.entries[k].intensity);
        }
        EXPECT_SAME(extMods[i].bypass);
        EXPECT_SAME(extMods[i].source);
        EXPECT_SAME(extMods[i].delay);
        EXPECT_SAME(extMods[i].tableUsed);
        for (std::int32_t k = 0; k < ExternalModulationSlot::kTableEntries; ++k)
            EXPECT_SAME(extMods[i].mappingTable[k]);
        // Four words of 32 bits give 128 marks, one for each table entry, telling set points apart
        // from filled ones.
        for (int w = 0; w < 4; ++w)
            EXPECT_SAME(extMods[i].setEntryMask[w]);
        if (a.extMods[i].source == kSourceMidiCC) {
            EXPECT_SAME(extMods[i].ccNumber);
        }
    }
}

// Takes the base record, so it serves each insert effect as well as the instrument's filter
// wrapper.
inline void expectSameHead(const EffectParameters& a, const EffectParameters& b)
{
    EXPECT_SAME(executionOrder);
    EXPECT_SAME(outLevel);
    EXPECT_SAME(bypass);
}

// The flag is true for a group, whose filter record holds order and bypass itself. For the
// instrument it is false, because expectSameHead compares them on the surrounding record.
inline void expectSameFilter(const FilterParameters& a, const FilterParameters& b, bool orderAndBypass)
{
    EXPECT_SAME(type);
    if (orderAndBypass) {
        EXPECT_SAME(executionOrder);
        EXPECT_SAME(bypass);
    }
    EXPECT_SAME(cutoff);
    EXPECT_SAME(resonance);
    EXPECT_SAME(shiftB);
    EXPECT_SAME(shiftC);
    EXPECT_SAME(resB);
    EXPECT_SAME(resC);
    EXPECT_SAME(typeA);
    EXPECT_SAME(typeB);
    EXPECT_SAME(typeC);
    EXPECT_SAME(bypA);
    EXPECT_SAME(bypB);
    EXPECT_SAME(bypC);
    EXPECT_SAME(gain);
    EXPECT_SAME(freq_1);
    EXPECT_SAME(bandWidth_1);
    EXPECT_SAME(gain_1);
    EXPECT_SAME(freq_2);
    EXPECT_SAME(bandWidth_2);
    EXPECT_SAME(gain_2);
    EXPECT_SAME(freq_3);
    EXPECT_SAME(bandWidth_3);
    EXPECT_SAME(gain_3);
}

// Leaves out the filter, as randomInserts does. A caller has to add expectSameFilter, or a filter
// difference goes unnoticed.
inline void expectSameInserts(const GroupEffectParameters& a, const GroupEffectParameters& b)
{
    expectSameHead(a.compressor, b.compressor);
    EXPECT_SAME(compressor.threshold);
    EXPECT_SAME(compressor.ratio);
    EXPECT_SAME(compressor.attack);
    EXPECT_SAME(compressor.release);
    EXPECT_SAME(compressor.stereoLink);
    EXPECT_SAME(compressor.model);
    expectSameHead(a.inverter, b.inverter);
    EXPECT_SAME(inverter.phase);
    EXPECT_SAME(inverter.panorama);
    expectSameHead(a.loFi, b.loFi);
    EXPECT_SAME(loFi.bits);
    EXPECT_SAME(loFi.downSample);
    EXPECT_SAME(loFi.noiseLevel);
    EXPECT_SAME(loFi.noiseColor);
    expectSameHead(a.shaper, b.shaper);
    EXPECT_SAME(shaper.shape);
    expectSameHead(a.stereo, b.stereo);
    EXPECT_SAME(stereo.spread);
    expectSameHead(a.distortion, b.distortion);
    EXPECT_SAME(distortion.drive);
    EXPECT_SAME(distortion.damping);
    EXPECT_SAME(distortion.type);
}

/// The module classes of a group's processing objects, in slot order.
inline std::vector<std::int32_t> moduleClassesOf(const Group& g)
{
    std::vector<std::int32_t> classes;
    // Without modulator objects their entries are missing instead of being filled with a
    // placeholder, so comparing the lists of two groups also shows whether one lacks them.
    if (g.modulatorObjects) {
        for (const ModulatorSlot& s : g.modulatorObjects->slots)
            classes.push_back(s.moduleClass);
        // The playback slot follows the modulators and precedes the filter. When reading a
        // difference between two lists, count positions in this order.
        classes.push_back(g.modulatorObjects->playbackSlot.moduleClass);
    }
    classes.push_back(g.filterModule.moduleClass);
    const GroupEffectModules& fx = g.effectModules;
    for (const DspModuleSlot* s :
        {&fx.loFi, &fx.compressor, &fx.inverter, &fx.stereo, &fx.shaper, &fx.distortion})
        classes.push_back(s->moduleClass);
    return classes;
}

/// The per-note and build state a group keeps beside its saved records:
/// equal in two groups built the same way.
inline void expectSameGroupState(const Group& a, const Group& b)
{
    // None of the other comparisons here calls this function, so a test that cares about this
    // state has to call it for each pair of groups.
    EXPECT_SAME(creationFlags[0]);
    EXPECT_SAME(creationFlags[1]);
    EXPECT_SAME(lastKey);
    EXPECT_SAME(gigaDimensionRegion);
    EXPECT_SAME(gigaAlternationMask);
    EXPECT_SAME(gigaAlternationRandom);
    EXPECT_SAME(sampleRate);
    EXPECT_SAME(tempo);
    EXPECT_SAME(startResult);
    EXPECT_SAME(startEvaluated);
    EXPECT_SAME(startExcluded);
    EXPECT_SAME(noteSources.keyPosition);
    EXPECT_SAME(noteSources.velocity);
    EXPECT_SAME(noteSources.releaseTriggerCounter);
    for (int k = 0; k < SendLevels::kCount; ++k)
        EXPECT_SAME(sendModulationCount[k]);
    for (int c = 0; c < Group::kStartCriteria; ++c) {
        // Results gathered while a criterion is evaluated. Its settings, such as mode and key
        // range, are compared in expectSameGroup.
        EXPECT_SAME(startCriteria[c].satisfied);
        EXPECT_SAME(startCriteria[c].controllerSeen);
        EXPECT_SAME(startCriteria[c].keySeen);
    }
}

inline void expectSameGroup(const Group& a, const Group& b)
{
    EXPECT_SAME(name);
    EXPECT_SAME(volume);
    EXPECT_SAME(pan);
    EXPECT_SAME(tune);
    EXPECT_SAME(keyTracking);
    EXPECT_SAME(reverse);
    EXPECT_SAME(releaseTrigger);
    EXPECT_SAME(releaseTriggerNoteMonophonic);
    EXPECT_SAME(rlsTrigCounter);
    EXPECT_SAME(output);
    EXPECT_SAME(midiChannel);
    EXPECT_SAME(voiceGroup);
    EXPECT_SAME(selectedForEdit);
    EXPECT_SAME(playPosOffset.snapToZero);
    EXPECT_SAME(playPosOffset.offset);
    expectSameSync(a.playPosOffset.noteValue_offset, b.playPosOffset.noteValue_offset);
    // Not drawn by randomInstrument, so for its groups this checks that the initial value comes
    // back.
    EXPECT_SAME(loopOffset.snapToZero);
    EXPECT_SAME(loopOffset.offsetLoopStart);
    EXPECT_SAME(loopOffset.offsetLoopLength);
    expectSameSync(a.loopOffset.noteValue_offsetLoopStart, b.loopOffset.noteValue_offsetLoopStart);
    expectSameSync(a.loopOffset.noteValue_offsetLoopLength, b.loopOffset.noteValue_offsetLoopLength);
    for (int k = 0; k < SendLevels::kCount; ++k)
        EXPECT_SAME(sendLevels.level[k]);
    for (int c = 0; c < Group::kStartCriteria; ++c) {
        SCOPED_TRACE(c);
        EXPECT_SAME(startCriteria[c].mode);
        EXPECT_SAME(startCriteria[c].key_min);
        EXPECT_SAME(startCriteria[c].key_max);
        EXPECT_SAME(startCriteria[c].controller);
        EXPECT_SAME(startCriteria[c].cc_min);
        EXPECT_SAME(startCriteria[c].cc_max);
        EXPECT_SAME(startCriteria[c].sliceZoneIdx);
        EXPECT_SAME(startCriteria[c].sliceZoneSliceIdx);
        EXPECT_SAME(startCriteria[c].sequencerOnly);
        EXPECT_SAME(startCriteria[c].cycleClass);
        EXPECT_SAME(startCriteria[c].nextCriteria);
    }
    EXPECT_SAME(playback.playbackMode);
    EXPECT_SAME(playback.smooth);
    EXPECT_SAME(playback.speed);
    expectSameSync(a.playback.noteValue_speed, b.playback.noteValue_speed);
    EXPECT_SAME(playback.hiQuality);
    EXPECT_SAME(playback.dcFilter);
    EXPECT_SAME(playback.formantShift);
    EXPECT_SAME(playback.grainLength);
    EXPECT_SAME(playback.retrigger);
    EXPECT_SAME(playback.sliceAttack);
    EXPECT_SAME(playback.sliceRelease);
    EXPECT_SAME(playback.sliceAutoPlay);
    EXPECT_SAME(playback.transientCopy);
    EXPECT_SAME(playback.transientSize);
    EXPECT_SAME(playback.analysisGrainSize);
    expectSameInserts(a.inserts, b.inserts);
    expectSameFilter(a.inserts.filter, b.inserts.filter, true);
    expectSameModulation(a, b);
    // Not set by hand: it results from the zones added to the group, so it shows a zone that was
    // lost or went to another group.
    EXPECT_SAME(zoneCount);
}

inline void expectSameZone(const Zone& a, const Zone& b)
{
    EXPECT_SAME(groupIndex);
    EXPECT_SAME(lowKey);
    EXPECT_SAME(highKey);
    EXPECT_SAME(lowVelocity);
    EXPECT_SAME(highVelocity);
    EXPECT_SAME(fadeLowKey);
    EXPECT_SAME(fadeHighKey);
    EXPECT_SAME(fadeLowVelo);
    EXPECT_SAME(fadeHighVelo);
    EXPECT_SAME(rootKey);
    EXPECT_SAME(sampleStart);
    EXPECT_SAME(sampleEnd);
    EXPECT_SAME(zoneVolume);
    EXPECT_SAME(zonePan);
    EXPECT_SAME(zoneTune);
    EXPECT_SAME(slicerSens);
    EXPECT_SAME(sourceZoneIdx);
    EXPECT_SAME(sourceZoneSliceIdx);
    EXPECT_SAME(expandedSliceKey);
    EXPECT_SAME(origTempo);
    EXPECT_SAME(mRetriggerInfo.active);
    EXPECT_SAME(mRetriggerInfo.clockCount);
    EXPECT_SAME(mRetriggerInfo.lengthMode);
    EXPECT_SAME(mRetriggerInfo.bars);
    EXPECT_SAME(mRetriggerInfo.beats);
    EXPECT_SAME(mRetriggerInfo.signNominator);
    EXPECT_SAME(mRetriggerInfo.signDenominator);
    for (int k = 0; k < kZoneLoops; ++k) {
        SCOPED_TRACE(k);
        // The mode is compared even for unused loops, so a loop stored under the wrong index is
        // caught. The remaining values matter only while the loop is active.
        EXPECT_SAME(loops[k].mode);
        if (!a.loops[k].isActive())
            continue;
        EXPECT_SAME(loops[k].loopStart);
        EXPECT_SAME(loops[k].loopLength);
        EXPECT_SAME(loops[k].loopCount);
        EXPECT_SAME(loops[k].xfadeLength);
        EXPECT_SAME(loops[k].alternatingLoop);
        EXPECT_SAME(loops[k].loopTuning);
    }
    // Fatal because the loop below indexes both lists by the count of a. An ASSERT leaves only
    // this function, so the caller still goes on to the next zone.
    ASSERT_EQ(a.sliceMarkers.count(), b.sliceMarkers.count());
    for (std::int32_t i = 0; i < a.sliceMarkers.count(); ++i) {
        EXPECT_SAME(sliceMarkers.position(i));
        EXPECT_SAME(sliceMarkers.flags(i));
    }
    // Both pointers are checked before the lines below follow them; a zone without a sample fails
    // here instead of crashing the test program.
    ASSERT_NE(a.sample, nullptr);
    ASSERT_NE(b.sample, nullptr);
    EXPECT_TRUE(a.sample->path == b.sample->path);
    EXPECT_SAME(sample->frames);
}

template <typename S> void expectSameSend(const S& a, const S& b)
{
    EXPECT_SAME(on);
    // This return ends only the helper. The caller therefore repeats the check on the switch
    // before it compares settings that belong to one effect.
    if (!a.on)
        return;
    EXPECT_SAME(bypass);
    EXPECT_SAME(returnLevel);
}

/// Every field this folder reads and writes; the names are compared apart.
inline void expectSameInstrument(const Instrument& a, const Instrument& b)
{
    EXPECT_SAME(songTempo);
    EXPECT_SAME(knobLabels);
    // Entries are compared by index, so their order has to survive too. The fatal check keeps the
    // loop from running past the end of b.
    ASSERT_EQ(a.userData.size(), b.userData.size());
    for (std::size_t i = 0; i < a.userData.size(); ++i) {
        EXPECT_SAME(userData[i].key);
        EXPECT_SAME(userData[i].number);
        EXPECT_SAME(userData[i].text);
    }
    EXPECT_EQ(a.muteMode.load(), b.muteMode.load());
    EXPECT_SAME(inputQuantizeMode);
    EXPECT_SAME(inputQuantizeNoteValue);
    EXPECT_SAME(midiChannel);
    EXPECT_SAME(output);
    EXPECT_SAME(transpose);
    EXPECT_SAME(masterVolume);
    EXPECT_SAME(masterPan);
    EXPECT_SAME(masterTune);
    EXPECT_SAME(lowVelocity);
    EXPECT_SAME(highVelocity);
    EXPECT_SAME(lowKey);
    EXPECT_SAME(highKey);
    EXPECT_SAME(fingerPrint);
    EXPECT_SAME(activeGroupIdx);
    for (int v = 0; v < kVoiceGroups; ++v) {
        SCOPED_TRACE(v);
        EXPECT_SAME(voiceGroups[v].name);
        EXPECT_SAME(voiceGroups[v].maxNumVoices);
        EXPECT_SAME(voiceGroups[v].mode);
        EXPECT_SAME(voiceGroups[v].preferReleased);
        EXPECT_SAME(voiceGroups[v].msFadeTime);
        EXPECT_SAME(voiceGroups[v].exclusionGroup);
    }
    expectSameSend(a.sendSettings.delay, b.sendSettings.delay);
    if (a.sendSettings.delay.on) {
        EXPECT_SAME(sendSettings.delay.time);
        EXPECT_SAME(sendSettings.delay.feedback);
        EXPECT_SAME(sendSettings.delay.damping);
        EXPECT_SAME(sendSettings.delay.panning);
        expectSameSync(a.sendSettings.delay.sync, b.sendSettings.delay.sync);
    }
    expectSameSend(a.sendSettings.chorus, b.sendSettings.chorus);
    // Compared whether or not the chorus is on, so an instrument to be compared here should have
    // it on, as randomInstrument arranges. The phaser below is handled alike.
    EXPECT_SAME(sendSettings.chorus.depth);
    EXPECT_SAME(sendSettings.chorus.speed);
    EXPECT_SAME(sendSettings.chorus.phase);
    expectSameSync(a.sendSettings.chorus.sync, b.sendSettings.chorus.sync);
    expectSameSend(a.sendSettings.flanger, b.sendSettings.flanger);
    if (a.sendSettings.flanger.on) {
        EXPECT_SAME(sendSettings.flanger.color);
        EXPECT_SAME(sendSettings.flanger.feedback);
        expectSameSync(a.sendSettings.flanger.sync, b.sendSettings.flanger.sync);
    }
    expectSameSend(a.sendSettings.phaser, b.sendSettings.phaser);
    EXPECT_SAME(sendSettings.phaser.feedback);
    EXPECT_SAME(sendSettings.phaser.speed);
    expectSameSync(a.sendSettings.phaser.sync, b.sendSettings.phaser.sync);
    expectSameSend(a.sendSettings.reverb, b.sendSettings.reverb);
    if (a.sendSettings.reverb.on) {
        EXPECT_SAME(sendSettings.reverb.roomsize);
        EXPECT_SAME(sendSettings.reverb.filter);
    }
    expectSameInserts(a.inserts, b.inserts);
    // Three calls cover the instrument's inserts: the six effects above, the order, level and
    // bypass of the filter's outer record here, and the filter settings themselves next.
    expectSameHead(a.inserts.filter, b.inserts.filter);
    expectSameFilter(a.inserts.filter.filter, b.inserts.filter.filter, false);
    // Group and zone counts are fatal checks, since the loops take their bound from a and index b
    // with it.
    ASSERT_EQ(a.groupCount(), b.groupCount());
    for (std::int32_t g = 0; g < a.groupCount(); ++g) {
        // Adds the group number to each failure reported within this pass, including those from
        // nested functions, and is withdrawn when the pass ends.
        SCOPED_TRACE("group " + std::to_string(g));
        expectSameGroup(*a.group(g), *b.group(g));
    }
    ASSERT_EQ(a.zoneCount(), b.zoneCount());
    for (std::int32_t z = 0; z < a.zoneCount(); ++z) {
        SCOPED_TRACE("zone " + std::to_string(z));
        // Zones are paired by their index in the instrument, not by key or sample, so a load that
        // returns the same zones in another order counts as different.
        expectSameZone(*a.zone(z), *b.zone(z));
    }
}

} // namespace zorvik::patchtest
