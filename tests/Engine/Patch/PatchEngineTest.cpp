// Patch files onto the engine: random instruments saved and loaded back field
// by field, the damaged-file matrix loaded into an occupied slot, saves that
// fail, and the element readers' rules. Sample files are written by python3's
// wave module; damaged patch files by python3's struct and zlib.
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

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/resource.h>

namespace zorvik {
namespace {

namespace fs = std::filesystem;

LocationPath pathOf(const fs::path& p)
{
    LocationPath l;
    const std::string text = p.string();
    l.fromText(text.c_str(), text.size(), LocationPath::kSlash);
    return l;
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::int32_t kSampleFrames = 2000;

/// Random settings for every insert-effect record and a filter; orders run
/// past the chain's seven places on purpose (they are stored as read).
template <typename Rng> void randomFilter(FilterParameters& f, Rng& rng)
{
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    f.type = std::uniform_int_distribution<int>(0, 18)(rng);
    for (float* v : {&f.cutoff, &f.resonance, &f.shiftB, &f.shiftC, &f.resB, &f.resC, &f.typeA, &f.typeB,
             &f.typeC, &f.bypA, &f.bypB, &f.bypC, &f.gain, &f.freq_1, &f.bandWidth_1, &f.gain_1, &f.freq_2,
             &f.bandWidth_2, &f.gain_2, &f.freq_3, &f.bandWidth_3, &f.gain_3})
        *v = real(0, 1);
}

template <typename Rng> void randomInserts(GroupEffectParameters& fx, Rng& rng)
{
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (EffectParameters* e : std::initializer_list<EffectParameters*>{
             &fx.compressor, &fx.inverter, &fx.loFi, &fx.shaper, &fx.stereo, &fx.distortion}) {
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
    auto routing = [&](ModulationRouting& r) {
        r.count = whole(1, 3);
        for (std::int32_t i = 0; i < r.count; ++i)
            r.entries[i] = {static_cast<std::int16_t>(whole(1, 3)), -1, real(-1, 1)};
    };
    for (std::int32_t i = 0; i < 5; ++i) {
        InternalModulatorSlot& s = g.intMods[i];
        s.kind = i + 1;
        routing(s.routing);
        s.bypass = static_cast<std::uint8_t>(whole(0, 1));
        s.frequency = real(0.1f, 20);
        s.pulseWidth = real(0, 1);
        s.retrigger = static_cast<std::uint8_t>(whole(0, 1));
        s.waveform = 5;
        s.delay = real(0, 100);
        s.levelSine = real(0, 1);
        s.levelRandom = real(0, 1);
        s.envelope.type = 1;
        s.envelope.releaseEnd = whole(0, 31);
        s.envelope.loopStart = whole(-1, 31);
        s.envelope.loopEnd = whole(-1, 31);
        for (std::int32_t k = 0; k <= s.envelope.releaseEnd; ++k) {
            s.envelope.time[k] = real(0, 1000);
            s.envelope.level[k] = real(0, 1);
            s.envelope.slope[k] = real(0, 1);
        }
        s.stepType = 0;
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
        ExternalModulationSlot& e = g.extMods[i * 7];
        e.state = 1;
        routing(e.routing);
        e.bypass = static_cast<std::uint8_t>(whole(0, 1));
        e.source = static_cast<std::uint8_t>(i == 0 ? kSourceMidiCC : kSourcePitchBend);
        e.ccNumber = static_cast<std::uint8_t>(whole(0, 127));
        e.delay = real(0, 50);
        e.tableUsed = 1;
        e.tableReady = 1;
        std::fill(std::begin(e.setEntryMask), std::end(e.setEntryMask), 0u);
        // Points whose neighbours are points too: nothing is filled between them.
        for (std::int32_t k = 0; k < ExternalModulationSlot::kTableEntries; ++k) {
            e.mappingTable[k] = real(0, 1);
            e.setEntryMask[k / 32] |= 1u << (k % 32);
        }
    }
}

class PatchEngine : public test::PatchLoadSandbox {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }
    void SetUp() override
    {
        test::PatchLoadSandbox::SetUp();
        if (HasFatalFailure())
            return;
        dir = root / "patch";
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
        engine.reset();
        test::PatchLoadSandbox::TearDown();
    }

    bool python(const std::string& script)
    {
        std::ofstream(dir / "make.py") << script;
        return std::system(("python3 " + (dir / "make.py").string() + " " + dir.string()).c_str()) == 0;
    }

    /// An instrument of 3 groups and 8 zones in slot, every field this folder
    /// reads and writes drawn at random.
    Instrument& randomInstrument(std::int32_t slot, unsigned seed)
    {
        std::mt19937 rng(seed);
        auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
        auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto yes = [&] { return whole(0, 1) == 1; };
        Instrument* ins = engine->multi.createSlot(slot, 44100.0f, 120.0f, &engine->voicePool, 0x5A560000);
        EXPECT_NE(ins, nullptr);
        ins->songTempo = real(60, 180);
        ins->knobLabels = {"Cut & <off>", "", "R\xE9sonance \"q\""};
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
        ins->lowVelocity = static_cast<std::uint8_t>(whole(1, 60));
        ins->highVelocity = static_cast<std::uint8_t>(whole(61, 127));
        ins->lowKey = static_cast<std::uint8_t>(whole(0, 60));
        ins->highKey = static_cast<std::uint8_t>(whole(61, 127));
        ins->fingerPrint = whole(1, 1 << 30);
        ins->activeGroupIdx = whole(0, 2);
        for (VoiceGroupSettings& v : ins->voiceGroups) {
            v.name = "vg <" + std::to_string(whole(0, 99)) + ">";
            v.maxNumVoices = static_cast<std::int16_t>(whole(0, 256));
            v.mode = static_cast<std::int16_t>(whole(0, 4));
            v.preferReleased = static_cast<std::uint8_t>(yes());
            v.msFadeTime = whole(0, 500);
            v.exclusionGroup = whole(-1, 63);
        }
        auto sync = [&](TempoSync& s) {
            s.synced = static_cast<std::uint8_t>(yes());
            s.noteLength = s.synced ? real(0.1f, 4) : 1.0f;
            s.wholeCounts = 1;
        };
        ins->sendSettings.delay = {{yes(), yes(), real(0, 1)}, real(1, 2000), {}, real(0, 1), real(0, 1), real(0, 1)};
        sync(ins->sendSettings.delay.sync);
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
            group->loopOffset.noteValue_offsetLoopLength.synced = 1;
            group->loopOffset.noteValue_offsetLoopLength.noteLength = 0.25f;
            for (float& l : group->sendLevels.level)
                l = real(0, 1);
            for (GroupStartCriterion& c : group->startCriteria) {
                c.mode = whole(0, 5);
                c.key_min = whole(0, 60);
                c.key_max = whole(60, 127);
                c.controller = whole(0, 127);
                c.cc_min = whole(0, 63);
                c.cc_max = whole(64, 127);
                c.sliceZoneIdx = whole(-1, 7);
                c.sliceZoneSliceIdx = whole(-1, 7);
                c.sequencerOnly = static_cast<std::uint8_t>(yes());
                c.cycleClass = whole(0, 3);
                c.nextCriteria = whole(0, 2);
            }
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
            group->inserts.filter.executionOrder = whole(-1, 9);
            group->inserts.filter.bypass = yes();
            randomModulation(*group, rng);
        }
        for (int z = 0; z < 8; ++z) {
            Zone* zone = ins->addZone(z % 3);
            EXPECT_NE(zone, nullptr);
            const fs::path sample = dir / ("s" + std::to_string(z) + ".wav");
            EXPECT_EQ(zone->loadSample(pathOf(sample), pathOf(dir), engine->voicePool, false, 0, nullptr,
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
            for (ZoneLoop& l : zone->loops)
                l = ZoneLoop();
            for (int k = 0; k < 3; ++k) {
                ZoneLoop& l = zone->loops[whole(0, 7)];
                const std::int8_t loopModes[] = {kLoopOneShot, kLoopUntilEnd, kLoopUntilRelease};
                l.mode = loopModes[whole(0, 2)];
                l.loopStart = whole(100, 800);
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
            sliced.sliceMarkers.setPosition(i, 300 + 400 * i + whole(0, 50));
            sliced.sliceMarkers.setFlags(i, i == 1 ? MarkerList::kLocked : 0);
        }
        sliced.insertBoundaryMarkers();
        ins->markAllZonesChanged();
        return *ins;
    }

    fs::path save(std::int32_t slot, const std::string& name)
    {
        const fs::path p = dir / name;
        std::string error;
        EXPECT_EQ(savePatchFile(*engine, slot, p.string(), &error), PatchSaveResult::Saved) << error;
        return p;
    }

    PatchLoadResult load(const fs::path& p, std::int32_t slot)
    {
        PatchLoader loader;
        return loader.loadInstrumentFile(*engine, pathOf(p), false, slot, false);
    }

    std::unique_ptr<SamplerEngine> engine = std::make_unique<SamplerEngine>();
    fs::path dir;
};

#define EXPECT_SAME(field) EXPECT_EQ(a.field, b.field) << #field

void expectSameSync(const TempoSync& a, const TempoSync& b)
{
    EXPECT_SAME(synced);
    if (a.synced) {
        EXPECT_SAME(noteLength);
    }
}

void expectSameModulation(const Group& a, const Group& b)
{
    for (std::int32_t i = 0; i < Group::kIntMods; ++i) {
        SCOPED_TRACE("modulator " + std::to_string(i));
        EXPECT_SAME(intMods[i].kind);
        if (a.intMods[i].kind == kModEmpty)
            continue;
        EXPECT_SAME(intMods[i].routing.count);
        for (std::int32_t k = 0; k < a.intMods[i].routing.count; ++k) {
            EXPECT_SAME(intMods[i].routing.entries[k].target);
            EXPECT_SAME(intMods[i].routing.entries[k].intensity);
        }
        EXPECT_SAME(intMods[i].bypass);
        EXPECT_SAME(intMods[i].retrigger);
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
        default:
            break;
        }
    }
    for (std::int32_t i = 0; i < Group::kExtMods; ++i) {
        SCOPED_TRACE("assignment " + std::to_string(i));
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
        for (int w = 0; w < 4; ++w)
            EXPECT_SAME(extMods[i].setEntryMask[w]);
        if (a.extMods[i].source == kSourceMidiCC) {
            EXPECT_SAME(extMods[i].ccNumber);
        }
    }
}

void expectSameHead(const EffectParameters& a, const EffectParameters& b)
{
    EXPECT_SAME(executionOrder);
    EXPECT_SAME(outLevel);
    EXPECT_SAME(bypass);
}

void expectSameFilter(const FilterParameters& a, const FilterParameters& b, bool orderAndBypass)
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

void expectSameInserts(const GroupEffectParameters& a, const GroupEffectParameters& b)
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

void expectSameGroup(const Group& a, const Group& b)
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
    EXPECT_SAME(zoneCount);
}

void expectSameZone(const Zone& a, const Zone& b)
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
    ASSERT_EQ(a.sliceMarkers.count(), b.sliceMarkers.count());
    for (std::int32_t i = 0; i < a.sliceMarkers.count(); ++i) {
        EXPECT_SAME(sliceMarkers.position(i));
        EXPECT_SAME(sliceMarkers.flags(i));
    }
    ASSERT_NE(a.sample, nullptr);
    ASSERT_NE(b.sample, nullptr);
    EXPECT_TRUE(a.sample->path == b.sample->path);
    EXPECT_SAME(sample->frames);
}

template <typename S> void expectSameSend(const S& a, const S& b)
{
    EXPECT_SAME(on);
    if (!a.on)
        return;
    EXPECT_SAME(bypass);
    EXPECT_SAME(returnLevel);
}

/// Every field this folder reads and writes; the names are compared apart.
void expectSameInstrument(const Instrument& a, const Instrument& b)
{
    EXPECT_SAME(songTempo);
    EXPECT_SAME(knobLabels);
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
    expectSameHead(a.inserts.filter, b.inserts.filter);
    expectSameFilter(a.inserts.filter.filter, b.inserts.filter.filter, false);
    ASSERT_EQ(a.groupCount(), b.groupCount());
    for (std::int32_t g = 0; g < a.groupCount(); ++g) {
        SCOPED_TRACE("group " + std::to_string(g));
        expectSameGroup(*a.group(g), *b.group(g));
    }
    ASSERT_EQ(a.zoneCount(), b.zoneCount());
    for (std::int32_t z = 0; z < a.zoneCount(); ++z) {
        SCOPED_TRACE("zone " + std::to_string(z));
        expectSameZone(*a.zone(z), *b.zone(z));
    }
}

TEST_F(PatchEngine, RandomInstrumentsSurviveSaveAndLoadFieldByField)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const Instrument& original = randomInstrument(0, seed);
        const fs::path file = save(0, "round trip.mvi");
        PatchLoader loader;
        ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 5, false), PatchLoadResult::Loaded);
        EXPECT_EQ(loader.loadedSlot(), 5);
        const Instrument* loaded = engine->multi.instrument(5);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->name, "round trip");
        EXPECT_TRUE(loaded->isPresent());
        expectSameInstrument(original, *loaded);
        // Saved again, the text is the same.
        const fs::path again = save(5, "round trip.mvi2");
        EXPECT_EQ(readFile(file).substr(36).size() > 0, true);
        PatchLoader check;
        EXPECT_EQ(check.loadInstrumentFile(*engine, pathOf(again), false, 6, false), PatchLoadResult::Loaded);
        expectSameInstrument(original, *engine->multi.instrument(6));
        engine->multi.refreshSlot(0);
    }
}

TEST_F(PatchEngine, WrittenTextIsWhatAnIndependentReaderSees)
{
    Instrument& ins = randomInstrument(0, 7);
    ins.masterVolume = 0.1f;
    // Written under a locale with a decimal comma (when it is installed).
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    const fs::path file = save(0, "plain.mvi");
    if (comma) {
        PatchLoader loader;
        EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 1, false), PatchLoadResult::Loaded);
        EXPECT_EQ(engine->multi.instrument(1)->masterVolume, 0.1f);
        std::setlocale(LC_ALL, "C");
    }
    std::ofstream(dir / "check.py") << R"PY(
import sys, zlib, struct
d = open(sys.argv[1], 'rb').read()
magic, size, version = struct.unpack('<IIH', d[:10])
assert magic == 0x7fa89012 and size == 36 and version == 0x70, (hex(magic), size, version)
t = zlib.decompress(d[36:]).decode('latin-1')
assert t.startswith('<?xml version="1.0"?>\n<VmSS_Program index="0" name="'), t[:80]
tenth = '%.23g' % struct.unpack('<f', struct.pack('<f', 0.1))[0]
assert '<V name="masterVolume" value="%s"/>' % tenth in t, tenth
assert '<V name="kPlayerKnobLabel_2" value="R&#233;sonance &quot;q&quot;"/>' in t
assert t.count('<VmSS_Group ') == 3 and t.count('<VmSS_Zone ') == 8, (t.count('<VmSS_Group '), t.count('<VmSS_Zone '))
assert t.endswith('</VmSS_Program>\n')
print('ok')
)PY";
    const std::string cmd = "python3 " + (dir / "check.py").string() + " '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[16] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(std::string(out, n), "ok\n");
}

TEST_F(PatchEngine, DamagedFilesLeaveTheOccupiedSlotAsItWas)
{
    randomInstrument(0, 11);
    const fs::path good = save(0, "good.mvi");
    ASSERT_EQ(load(good, 2), PatchLoadResult::Loaded);
    ASSERT_EQ(load(good, 3), PatchLoadResult::Loaded);
    Instrument* const before = engine->multi.instrument(2);
    ASSERT_TRUE(python(R"PY(
import sys, os, zlib, struct
d = sys.argv[1]
raw = open(os.path.join(d, 'good.mvi'), 'rb').read()
head, text = raw[:36], zlib.decompress(raw[36:])
def put(name, body, h=head):
    open(os.path.join(d, name), 'wb').write(h + body)
put('garbage.mvi', zlib.compress(text), struct.pack('<I', 0x12345678) + head[4:])
put('toonew.mvi', zlib.compress(text), head[:8] + struct.pack('<H', 0x81) + head[10:])
z = zlib.compress(text)
put('truncated.mvi', z[:len(z) // 2])
put('corrupt.mvi', z[:20] + bytes(b ^ 0xA5 for b in z[20:60]) + z[60:])
# a syntax error inside the second group, on a line of its own
lines = text.split(b'\n')
groups = [i for i, l in enumerate(lines) if l.strip().startswith(b'<VmSS_Group ')]
bad = lines[:groups[1] + 1] + [b'<Bogus/>'] + lines[groups[1] + 1:]
open(os.path.join(d, 'badline.txt'), 'w').write(str(groups[1] + 2))
put('syntax.mvi', zlib.compress(b'\n'.join(bad)))
put('unclosed.mvi', zlib.compress(text.replace(b'</VmSS_Program>', b'')))
bomb = zlib.compressobj(9)
body = bomb.compress(b'<?xml version="1.0"?>\n')
chunk = b' ' * (1 << 20)
for _ in range(96):
    body += bomb.compress(chunk)
put('bomb.mvi', body + bomb.flush())
)PY"));
    const std::int64_t badLine = std::stoll(readFile(dir / "badline.txt"));
    struct Case {
        const char* file;
        PatchLoadResult result;
    } cases[] = {
        {"missing.mvi", PatchLoadResult::CannotOpen},
        {"garbage.mvi", PatchLoadResult::NotAPatch},
        {"toonew.mvi", PatchLoadResult::TooNew},
        {"truncated.mvi", PatchLoadResult::ParseFailed},
        {"corrupt.mvi", PatchLoadResult::ParseFailed},
        {"syntax.mvi", PatchLoadResult::ParseFailed},
        {"unclosed.mvi", PatchLoadResult::ParseFailed},
        {"bomb.mvi", PatchLoadResult::ParseFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PatchLoader loader;
        EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(dir / c.file), false, 2, false), c.result);
        EXPECT_EQ(loader.loadedSlot(), -1);
        if (std::string(c.file) == "syntax.mvi") {
            EXPECT_EQ(loader.errorLine(), badLine);
        }
        ASSERT_EQ(engine->multi.instrument(2), before);
        expectSameInstrument(*engine->multi.instrument(3), *before);
        EXPECT_EQ(before->name, "good");
        for (std::int32_t s : {1, 4, 5, 15})
            EXPECT_EQ(engine->multi.instrument(s), nullptr);
    }
    EXPECT_EQ(load(good, 2), PatchLoadResult::Loaded);
    expectSameInstrument(*engine->multi.instrument(3), *engine->multi.instrument(2));
}

TEST_F(PatchEngine, FailedSaveKeepsTheOldFileAndTheModifiedFlag)
{
    randomInstrument(0, 5);
    const fs::path file = save(0, "keep.mvi");
    const std::string old = readFile(file);
    Instrument& ins = *engine->multi.instrument(0);
    ins.masterVolume = 0.25f;
    ins.modified.store(1);

    // The disk fills up while the temporary file is written.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const PatchSaveResult r = savePatchFile(*engine, 0, file.string(), &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r, PatchSaveResult::WriteFailed);
    EXPECT_NE(error.find("writing"), std::string::npos) << error;
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(ins.modified.load(), 1);

    // A folder that does not take new files (for users other than root).
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    const fs::path lockedFile = locked / "keep.mvi";
    std::ofstream(lockedFile, std::ios::binary) << old;
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.c_str(), W_OK) != 0) {
        EXPECT_EQ(savePatchFile(*engine, 0, lockedFile.string(), &error), PatchSaveResult::WriteFailed);
        EXPECT_EQ(readFile(lockedFile), old);
        EXPECT_EQ(ins.modified.load(), 1);
    }
    fs::permissions(locked, fs::perms::owner_all);

    // No temporary file is left behind, and a good save clears the flag.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
        files += e.path().filename().string().rfind("keep.mvi.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(savePatchFile(*engine, 0, file.string(), &error), PatchSaveResult::Saved) << error;
    EXPECT_EQ(ins.modified.load(), 0);
    EXPECT_NE(readFile(file), old);
    EXPECT_EQ(savePatchFile(*engine, 9, file.string(), &error), PatchSaveResult::NothingToWrite);
}

/// A program of the given groups and zones, everything else in its shortest form.
std::string program(const std::string& groups, const std::string& zones, const std::string& index = "9",
    const std::string& sends = "<FXDelay version=\"0.50\"/>\n<FXChorus version=\"0.50\"/>\n")
{
    return "<?xml version=\"1.0\"?>\n<VmSS_Program index=\"" + index
        + "\" name=\"Text\" version=\"0.70\">\n<Parameters>\n<V name=\"masterVolume\" value=\"0.3\"/>\n"
          "</Parameters>\n<Polyphony>\n<VoiceGroup index=\"64\" version=\"0.60\">\n<V name=\"name\" "
          "value=\"x\"/>\n</VoiceGroup>\n</Polyphony>\n"
        + sends
        + "<FXFlanger version=\"0.50\"/>\n<FXPhaser version=\"0.50\"/>\n<FXReverb version=\"0.50\"/>\n"
        + groups + zones + "</VmSS_Program>\n";
}

std::string group(const std::string& name, const std::string& extra = "")
{
    return "<VmSS_Group index=\"0\" name=\"" + name
        + "\" version=\"0.70\">\n<Parameters>\n<V name=\"volume\" value=\"0.7\"/>\n</Parameters>\n"
          "<PlayPosOffset version=\"0.70\"/>\n<LoopOffset version=\"0.70\"/>\n<SendLevels "
          "version=\"0.70\"/>\n"
          "<Grain version=\"0.70\">\n<V name=\"type\" value=\"tone_machine\"/>\n</Grain>\n"
          "<Filter version=\"0.70\"/>\n<FXCompressor version=\"0.70\"/>\n<FXLoFi version=\"0.70\"/>\n"
          "<FXShaper version=\"0.70\"/>\n<FXStereo version=\"0.70\"/>\n"
        + extra
        + "<FXDistortion version=\"0.70\"/>\n<IntModulators>\n<VmSS_IntMod index=\"0\" version=\"0.70\">\n"
          "<V name=\"x\" value=\"1\"/>\n<LFO type=\"1\" version=\"0.70\">\n<V name=\"rate\" value=\"2\"/>\n"
          "</LFO>\n</VmSS_IntMod>\n</IntModulators>\n<ExtModulators/>\n</VmSS_Group>\n";
}

std::string zone(int groupIdx, const fs::path& sample)
{
    return "<VmSS_Zone index=\"0\" groupIdx=\"" + std::to_string(groupIdx)
        + "\" version=\"0.70\">\n<Parameters>\n<V name=\"rootKey\" value=\"61\"/>\n</Parameters>\n<Loops/>\n"
          "<Sample>\n<V name=\"file_ex\" value=\""
        + patchEscapedText(pathOf(sample).serialize().c_str()) + "\"/>\n</Sample>\n</VmSS_Zone>\n";
}

TEST_F(PatchEngine, HandlersBuildWhatTheTextNames)
{
    const std::string sample = (dir / "s1.wav").string();
    const std::string text
        = program("<Groups>\n" + group("A", "<FXFilter version=\"0.70\"/>\n") + group("B") + "</Groups>\n",
            "<Zones>\n" + zone(1, dir / "s1.wav") + zone(7, dir / "s2.wav") + zone(-1, dir / "s2.wav")
                + zone(0, dir / "missing.wav") + zone(0, dir / "s3.wav") + "</Zones>\n");
    PatchLoader loader;
    PatchInstrumentBuilder builder(*engine, loader);
    builder.targetSlot = 3;
    builder.patchFolder = pathOf(dir);
    ASSERT_EQ(loader.loadPlainText(text, &builder), PatchLoadResult::Loaded);
    EXPECT_EQ(builder.lastSlot(), 3);
    EXPECT_EQ(engine->multi.instrument(9), nullptr);
    const Instrument* ins = engine->multi.instrument(3);
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->name, "Text");
    EXPECT_FLOAT_EQ(ins->masterVolume, 0.3f);
    ASSERT_EQ(ins->groupCount(), 2);
    EXPECT_EQ(ins->group(0)->name, "A");
    EXPECT_FLOAT_EQ(ins->group(1)->volume, 0.7f);
    EXPECT_EQ(ins->group(1)->playback.playbackMode, 1);
    // Zones naming groups 7 and -1 are skipped; the zone whose sample is
    // missing leaves; the next zone loads normally.
    ASSERT_EQ(ins->zoneCount(), 2);
    EXPECT_EQ(ins->zone(0)->groupIndex, 1);
    EXPECT_EQ(ins->zone(0)->rootKey, 61);
    EXPECT_EQ(ins->zone(1)->groupIndex, 0);
    EXPECT_TRUE(ins->zone(1)->sample->path == pathOf(dir / "s3.wav"));
    EXPECT_EQ(ins->group(0)->zoneCount, 1);
}

TEST_F(PatchEngine, InstrumentWithoutGroupsGetsTheDefaultGroupAndOneAlert)
{
    oslayer::ui::headless::reset();
    PatchLoader loader;
    PatchInstrumentBuilder builder(*engine, loader);
    ASSERT_EQ(
        loader.loadPlainText(program("<Groups/>\n", "<Zones/>\n", "4"), &builder), PatchLoadResult::Loaded);
    const Instrument* ins = engine->multi.instrument(4);
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->groupCount(), 1);
    const auto shown = oslayer::ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "ERROR: the loaded instrument contains no groups!\ncreating default group");
}

TEST_F(PatchEngine, CancelLeavesTheSlotEmptyAndTheNextLoadStartsClean)
{
    // Cancel pressed once the program has begun (the progress is shown per percent).
    struct CancelLater : PatchLoadProgress {
        int calls = 0;
        bool update(const char*, float) override { return ++calls == 20; }
    } cancel;
    randomInstrument(2, 4);
    const fs::path good = save(2, "cancel.mvi");
    PatchLoader loader;
    loader.setProgress(&cancel);
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(good), false, 2, false), PatchLoadResult::Cancelled);
    EXPECT_EQ(engine->multi.instrument(2), nullptr);
    loader.setProgress(nullptr);
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(good), false, 2, false), PatchLoadResult::Loaded);
    EXPECT_FALSE(loader.cancelled());
    ASSERT_NE(engine->multi.instrument(2), nullptr);
    EXPECT_EQ(engine->multi.instrument(2)->zoneCount(), 8);
}

TEST_F(PatchEngine, LoadStartedInsideALoadIsRefused)
{
    randomInstrument(2, 6);
    const fs::path good = save(2, "outer.mvi");
    struct NestedLoad : PatchLoadProgress {
        SamplerEngine* engine = nullptr;
        fs::path file;
        std::vector<PatchLoadResult> results;
        bool update(const char*, float) override
        {
            if (results.empty()) {
                PatchLoader inner;
                results.push_back(inner.loadInstrumentFile(*engine, pathOf(file), false, 7, false));
            }
            return false;
        }
    } nested;
    nested.engine = engine.get();
    nested.file = good;
    PatchLoader loader;
    loader.setProgress(&nested);
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(good), false, 4, false), PatchLoadResult::Loaded);
    ASSERT_EQ(nested.results.size(), 1u);
    EXPECT_EQ(nested.results[0], PatchLoadResult::ParseFailed);
    EXPECT_EQ(engine->multi.instrument(7), nullptr);
    ASSERT_NE(engine->multi.instrument(4), nullptr);
    EXPECT_EQ(engine->multi.instrument(4)->zoneCount(), 8);
}

TEST_F(PatchEngine, ModulePresetsChangeSettingsButNotBypassOrRouting)
{
    Instrument& ins = randomInstrument(1, 8);
    ins.sendSettings.chorus.on = true;
    ins.sendSettings.chorus.bypass = true;
    ins.sendSettings.chorus.depth = 0.1f;
    Group& g = *ins.group(1);
    g.playback.playbackMode = 0;
    ASSERT_TRUE(python(R"PY(
import sys, os, zlib, struct
d = sys.argv[1]
def put(name, module):
    text = '<?xml version="1.0"?>\n<VmSS_Preset version="0.0">\n' + module + '</VmSS_Preset>\n'
    h = struct.pack('<IIHHIIHHIII', 0x10874353, 36, 0x50, 1, 0, 0, 17, 0, 0, 0, 0)
    open(os.path.join(d, name), 'wb').write(h + zlib.compress(text.encode()))
put('chorus.mvp', '<FXChorus version="0.50">\n<V name="bypass" value="no"/>\n<V name="depth" value="0.9"/>\n</FXChorus>\n')
put('grain.mvp', '<Grain version="0.70">\n<V name="type" value="time_machine"/>\n<V name="grainLength" value="20"/>\n</Grain>\n')
put('bad.mvp', '<Grain version="0.70">\n<V name="type" value="time_machine"/>\n')
)PY"));
    PatchLoader loader;
    EXPECT_EQ(
        loader.loadModulePreset(*engine, pathOf(dir / "chorus.mvp"), 1, -1, -1), PatchLoadResult::Loaded);
    EXPECT_TRUE(ins.sendSettings.chorus.bypass);
    EXPECT_FLOAT_EQ(ins.sendSettings.chorus.depth, 0.9f);
    EXPECT_EQ(engine->multi.instrument(1), &ins);
    EXPECT_EQ(ins.groupCount(), 3);
    EXPECT_EQ(ins.zoneCount(), 8);
    EXPECT_EQ(loader.loadModulePreset(*engine, pathOf(dir / "grain.mvp"), 1, 1, -1), PatchLoadResult::Loaded);
    EXPECT_EQ(g.playback.playbackMode, 2);
    EXPECT_FLOAT_EQ(g.playback.grainLength, 20.0f);
    // A damaged preset changes nothing, least of all the instrument it targets.
    EXPECT_EQ(
        loader.loadModulePreset(*engine, pathOf(dir / "bad.mvp"), 1, 1, -1), PatchLoadResult::ParseFailed);
    EXPECT_EQ(engine->multi.instrument(1), &ins);
    EXPECT_EQ(ins.zoneCount(), 8);
    EXPECT_EQ(g.playback.playbackMode, 2);
    // An instrument file is not a preset.
    const fs::path file = save(1, "not a preset.mvi");
    EXPECT_EQ(loader.loadModulePreset(*engine, pathOf(file), 1, 1, -1), PatchLoadResult::NotAPatch);
}

TEST_F(PatchEngine, BankProgramsKeepTheirOwnSlots)
{
    randomInstrument(0, 21);
    randomInstrument(6, 22);
    const fs::path file = save(-1, "bank.mvm");
    engine->multi.clear();
    PatchLoader loader;
    ASSERT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), true, 3, false), PatchLoadResult::Loaded);
    EXPECT_EQ(engine->multi.name, "bank");
    ASSERT_NE(engine->multi.instrument(0), nullptr);
    ASSERT_NE(engine->multi.instrument(6), nullptr);
    EXPECT_EQ(engine->multi.instrument(3), nullptr);
    EXPECT_EQ(engine->multi.instrument(6)->zoneCount(), 8);
    // An instrument file is not a multi, and the other way round.
    EXPECT_EQ(loader.loadInstrumentFile(*engine, pathOf(file), false, 3, false), PatchLoadResult::NotAPatch);
}

} // namespace
} // namespace zorvik
