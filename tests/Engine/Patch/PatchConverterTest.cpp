// The conversion of loaded instruments to this program's model: the golden
// logs of a new instrument and group, the rules for filters, playback modes,
// effects and modulator slots, splitting groups to one zone each, and that a
// converted instrument converts to itself.
#include "Engine/Patch/PatchConverter.h"
#include "tests/Engine/Core/SilentBridge.h"
#include "tests/Engine/Patch/PatchEngineFixture.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <zlib.h>

namespace zorvik {
namespace {

using namespace patchtest;

// Gives the converter tests instruments in a known state and the means to look at the result: the
// log for the steps taken and the inflated patch text for the complete state.
class PatchConverting : public PatchEngine {
protected:
    void SetUp() override
    {
        PatchEngine::SetUp();
        installPatchFileSupport();
    }

    /// An instrument whose group holds no modulator and no filter.
    Instrument& bareInstrument(std::int32_t slot)
    {
        Instrument* ins = engine->multi().createSlot(slot, 44100.0f, 120.0f, &engine->voicePool(), 0);
        EXPECT_NE(ins, nullptr);
        clearModulation(*ins->group(0));
        // Type 0 is no filter and place 0 is out of the chain. The converter therefore has to
        // supply a filter of its own.
        ins->group(0)->inserts.filter.type = 0;
        ins->group(0)->inserts.filter.executionOrder = 0;
        return *ins;
    }

    // Empties the internal and external modulator slots, so that whatever a test finds there later
    // was put there by the test or by the converter.
    static void clearModulation(Group& g)
    {
        for (InternalModulatorSlot& s : g.intMods) {
            s.reset();
            // Written after reset(), so the slot ends up empty whatever kind reset() leaves in it.
            s.kind = kModEmpty;
        }
        for (ExternalModulationSlot& s : g.extMods) {
            s.routing.clear();
            s.state = 0;
            s.source = kSourceNone;
            s.ccNumber = 0;
            s.delay = 0.0f;
        }
    }

    // Replaces the routing with the given entries of target, modulator index and intensity, where
    // -1 stands for no modulator. The list must fit into the entries array.
    static void route(ModulationRouting& r, std::initializer_list<RoutingEntry> entries)
    {
        r.clear();
        r.count = static_cast<std::int32_t>(entries.size());
        std::int32_t k = 0;
        for (const RoutingEntry& e : entries)
            r.entries[k++] = e;
    }

    /// The text of the slot's patch image.
    std::string image(std::int32_t slot)
    {
        void* data = nullptr;
        // The image starts with a 36-byte header, and the rest is one zlib stream. An image no
        // longer than its header has no body to inflate.
        const std::int32_t size = engine->writePatchFile(slot, &data);
        EXPECT_GT(size, 36);
        if (size <= 36)
            return {};
        std::string text;
        // The inflated size is not known here, so the buffer starts at 16 times the image and
        // doubles while zlib finds it too small: 1000 bytes try 16000, then 32000. Other errors
        // end the attempt, as more room would not help.
        for (std::size_t room = static_cast<std::size_t>(size) * 16;; room *= 2) {
            text.resize(room);
            uLongf length = room;
            const int r = ::uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                static_cast<const Bytef*>(data) + 36, static_cast<uLong>(size - 36));
            if (r == Z_OK) {
                text.resize(length);
                return text;
            }
            if (r != Z_BUF_ERROR) {
                ADD_FAILURE() << "zlib " << r;
                return {};
            }
        }
    }

    /// The first line where two texts differ, for a readable failure.
    static std::string firstDifference(const std::string& a, const std::string& b)
    {
        // Finds the first differing character and returns the line around it from both texts. For
        // "ab\ncd" and "ab\nce" that is position 4; the line starts at 3 and the result shows cd
        // and ce.
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i])
            ++i;
        // Searches from i - 1, because a line break at i itself ends the line that is wanted and
        // does not start it.
        const std::size_t start = a.rfind('\n', i == 0 ? 0 : i - 1);
        // Both texts are equal up to i, so the start found in a holds for b too.
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        return a.substr(from, a.find('\n', i) - from) + "  <->  " + b.substr(from, b.find('\n', i) - from);
    }
};

const char* const kGroupHeader0 = "  =====================================\r\n"
                                  "  processing group #0 (default group):\r\n"
                                  "  =====================================\r\n\r\n";

// The order of the log lines is the order of the steps: filter and inserts of the group, its
// modulators, then the effects of the instrument. A step moved in the converter shows up here as a
// changed text.
TEST_F(PatchConverting, NewInstrumentGoldenLog)
{
    Instrument& ins = bareInstrument(2);
    ins.name = "Bare";
    // The host automation objects come with the settings as loaded, and
    // without a line in the log.
    gProgramSettings.automatableParameters = 15;
    // The old text must be gone afterwards: converting all instruments starts the log anew.
    std::string log = "stale";
    EXPECT_TRUE(PatchConverter::convertInstrumentsV0(*engine, &log));
    const std::string expected = std::string("****************************************\r\n"
                                             "processing Instrument #2 (Bare)\r\n"
                                             "****************************************\r\n\r\n")
        + kGroupHeader0
        + "    -> wrong or no filter present. Setting it to LP2\r\n"
          "    -> (group) insert EFX.\r\n"
          "    -> (group) insert EFX.\r\n"
          "    -> creating volume envelope\r\n"
          "    -> creating pitch envelope\r\n"
          "    -> creating volume LFO\r\n"
          "    -> creating filter LFO\r\n"
          "    -> creating envelope follower\r\n"
          "    -> creating pitch bend\r\n"
          "    -> creating [velocity -> volume]\r\n"
          "    -> creating [velocity -> cutoff]\r\n"
          "    -> creating [key -> cutoff]\r\n"
          "    -> creating [velocity -> ahdsr attack]\r\n"
          "    -> creating [modwheel -> any]\r\n"
          "    -> fixing pitchbend delay\r\n"
          "    -> fixing modwheel delay\r\n"
          "  -> inserting master filter / EQ\r\n"
          "  -> inserting delay.\r\n";
    EXPECT_EQ(log, expected);

    const Group& g = *ins.group(0);
    // Type 3 is the filter the log calls LP2. It comes in bypassed, like the two inserts behind
    // it.
    EXPECT_EQ(g.inserts.filter.type, 3);
    EXPECT_TRUE(g.inserts.filter.bypass);
    EXPECT_EQ(g.inserts.loFi.executionOrder, 1);
    EXPECT_EQ(g.inserts.distortion.executionOrder, 2);
    EXPECT_TRUE(g.inserts.loFi.bypass && g.inserts.distortion.bypass);
    // Internal slots 0 to 4 have fixed roles, in the order of the "creating" lines: volume
    // envelope, pitch envelope, volume LFO, filter LFO and envelope follower. Other code and tests
    // can rely on the index alone.
    const std::int32_t kinds[] = {kModEnvelope, kModEnvelope, kModLfo, kModLfo, kModEnvFollow};
    const std::int16_t targets[]
        = {kTargetVolume, kTargetPitch, kTargetVolume, kTargetFilterCutoff, kTargetFilterCutoff};
    for (std::int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g.intMods[i].kind, kinds[i]);
        // Created modulators start bypassed, although their routing has full intensity.
        EXPECT_EQ(g.intMods[i].bypass, 1);
        EXPECT_EQ(g.intMods[i].routing.count, 1);
        EXPECT_EQ(g.intMods[i].routing.entries[0].target, targets[i]);
        EXPECT_EQ(g.intMods[i].routing.entries[0].intensity, 1.0f);
    }
    EXPECT_EQ(g.intMods[1].envelope.type, kEnvelopeDbd);
    EXPECT_EQ(g.intMods[0].envelope.release, 5.0f);
    EXPECT_EQ(g.extMods[0].routing.entries[0].intensity, 1.0f / 6.0f);
    EXPECT_EQ(g.extMods[0].delay, 125.0f);
    // Slots 1 to 4 hold the velocity and key assignments. They are in place but have no effect,
    // since their intensity is 0.
    for (std::int32_t i = 1; i <= 4; ++i)
        EXPECT_EQ(g.extMods[i].routing.entries[0].intensity, 0.0f) << i;
    // The assignment from velocity to attack points at internal modulator 0, the volume envelope,
    // whose attack it is meant to move.
    EXPECT_EQ(g.extMods[4].routing.entries[0].targetModIdx, 0);
    // The mod wheel is MIDI controller 1. Its place is slot 9, so slots 5 to 8 are not filled by
    // the lines in the log.
    EXPECT_EQ(g.extMods[9].source, kSourceMidiCC);
    EXPECT_EQ(g.extMods[9].ccNumber, 1);
    EXPECT_EQ(g.extMods[9].routing.entries[0].target, kTargetFilterCutoff);
    EXPECT_EQ(g.extMods[9].routing.entries[0].intensity, 1.0f);
    EXPECT_EQ(g.extMods[9].delay, 75.0f);

    const FilterEffectParameters& master = ins.inserts.filter;
    // The chain of the bare instrument is empty, so the new master filter takes place 1.
    EXPECT_EQ(master.executionOrder, 1);
    EXPECT_EQ(master.filter.type, 18);
    EXPECT_TRUE(master.bypass && master.filter.bypass);
    EXPECT_EQ(master.filter.freq_2, 1450.0f);
    EXPECT_TRUE(ins.sendSettings.delay.on && ins.sendSettings.delay.bypass);
    EXPECT_EQ(ins.sendSettings.delay.time, 500.0f);
    EXPECT_EQ(ins.sendSettings.delay.feedback, 0.4f);
    EXPECT_TRUE(ins.automation.hasHostObjects());

    // Again: only the headers, and nothing changes.
    const std::string before = image(2);
    PatchConverter::convertInstrumentsV0(*engine, &log);
    EXPECT_EQ(log,
        std::string("****************************************\r\nprocessing Instrument #2 (Bare)\r\n"
                    "****************************************\r\n\r\n")
            + kGroupHeader0);
    EXPECT_EQ(image(2), before);
    // A single slot's log is appended to.
    PatchConverter::convertInstrumentV0(*engine, 2, &log);
    EXPECT_EQ(log.rfind(kGroupHeader0), log.size() - std::string(kGroupHeader0).size());
}

// Runs through the filter types 0 to 18 and the playback modes 0 to 5 on one group, setting the
// fields anew each time, because the round before has changed them.
TEST_F(PatchConverting, GroupFilterAndPlaybackModeRules)
{
    Instrument& ins = bareInstrument(0);
    Group& g = *ins.group(0);
    for (std::int32_t type = 0; type <= 18; ++type) {
        SCOPED_TRACE(type);
        g.inserts.filter.type = type;
        g.inserts.filter.bypass = false;
        g.inserts.filter.executionOrder = 4;
        std::string log;
        PatchConverter::convertGroupV0(*engine, 0, 0, &log);
        // The listed types stay as they are, and the others become type 3 and are bypassed. Type 8
        // keeps its number and stays active, while type 7 turns into a bypassed 3.
        const bool kept = type == 3 || type == 4 || type == 6 || type == 8 || type == 9 || type == 10;
        EXPECT_EQ(g.inserts.filter.type, kept ? type : 3);
        EXPECT_EQ(g.inserts.filter.bypass, !kept);
        // The log line and the replacement go together: a kept filter must not be reported.
        EXPECT_EQ(log.find("LP2") != std::string::npos, !kept);
    }
    for (std::int32_t mode = 0; mode <= 5; ++mode) {
        SCOPED_TRACE(mode);
        g.playback.playbackMode = mode;
        std::string log;
        PatchConverter::convertGroupV0(*engine, 0, 0, &log);
        // Modes 1 and 3 are the two that are not allowed and fall back to 0, the sampler.
        const bool kept = mode != 1 && mode != 3;
        EXPECT_EQ(g.playback.playbackMode, kept ? mode : 0);
        EXPECT_EQ(log.find("streaming/tone_machine playback mode not allowed. Setting it to <sampler>\r\n")
                != std::string::npos,
            !kept);
    }
}

// The chain starts as filter, compressor, inverter, stereo. Compressor and stereo go, which leaves
// filter and inverter; lo-fi and distortion then come directly behind the filter and push the
// inverter to place 4.
TEST_F(PatchConverting, GroupInsertsAreTakenOutOrPutBehindTheFilter)
{
    Instrument& ins = bareInstrument(0);
    Group& g = *ins.group(0);
    g.inserts.filter.type = 3;
    g.inserts.filter.executionOrder = 1;
    g.inserts.compressor.executionOrder = 2;
    g.inserts.inverter.executionOrder = 3;
    g.inserts.stereo.executionOrder = 4;
    std::string log;
    PatchConverter::convertGroupV0(*engine, 0, 0, &log);
    EXPECT_EQ(g.inserts.filter.executionOrder, 1);
    EXPECT_EQ(g.inserts.loFi.executionOrder, 2);
    EXPECT_EQ(g.inserts.distortion.executionOrder, 3);
    EXPECT_EQ(g.inserts.inverter.executionOrder, 4);
    EXPECT_EQ(g.inserts.compressor.executionOrder, 0);
    EXPECT_EQ(g.inserts.stereo.executionOrder, 0);
    EXPECT_TRUE(g.inserts.loFi.bypass && g.inserts.distortion.bypass);
    // Counts the messages, one for each removed effect. The search goes on from at + 1 so that it
    // does not find the same place again.
    std::size_t kills = 0;
    for (std::size_t at = log.find("(group) insert EFX not allowed"); at != std::string::npos;
         at = log.find("(group) insert EFX not allowed", at + 1))
        ++kills;
    EXPECT_EQ(kills, 2u);
}

// Existing modulators are moved, not rebuilt. The envelope from slot 5 changes places with the LFO
// in slot 0, then the LFO, now in 5, changes places with the glide in slot 2. The glide ends in
// slot 5, where it is removed as it has no role.
TEST_F(PatchConverting, ModulatorsMoveIntoTheirSlots)
{
    Instrument& ins = bareInstrument(0);
    Group& g = *ins.group(0);
    // An ahdsr envelope in slot 5 and an LFO in slot 0, both on volume, and
    // a glide in slot 2 on pitch.
    g.intMods[5].kind = kModEnvelope;
    g.intMods[5].envelope.type = kEnvelopeAhdsr;
    g.intMods[5].envelope.attack = 33.0f;
    route(g.intMods[5].routing, {{kTargetVolume, -1, 0.8f}});
    g.intMods[0].kind = kModLfo;
    g.intMods[0].frequency = 7.0f;
    route(g.intMods[0].routing, {{kTargetVolume, -1, 0.5f}});
    g.intMods[2].kind = kModGlide;
    route(g.intMods[2].routing, {{kTargetPitch, -1, 1.0f}});
    // A triangle LFO on filterQ in slot 9 with a negative intensity.
    g.intMods[9].kind = kModLfo;
    g.intMods[9].waveform = 2;
    g.intMods[9].frequency = 3.0f;
    route(g.intMods[9].routing, {{kTargetFilterQ, -1, -0.25f}});
    // A step modulator on pitch goes; one that routes nowhere stays.
    g.intMods[11].kind = kModArpeggiator;
    route(g.intMods[11].routing, {{kTargetPitch, -1, 1.0f}});
    g.intMods[12].kind = kModArpeggiator;
    route(g.intMods[12].routing, {{kTargetNone, -1, 1.0f}});
    // Pitch bend in external slot 6 with a negative intensity and no delay.
    g.extMods[6].state = 1;
    g.extMods[6].source = kSourcePitchBend;
    route(g.extMods[6].routing, {{kTargetPitch, -1, -0.5f}});
    g.extMods[20].state = 1;
    g.extMods[20].source = kSourceMonoAfterTouch;
    route(g.extMods[20].routing, {{kTargetPan, -1, 0.3f}});

    std::string log;
    PatchConverter::convertGroupV0(*engine, 0, 0, &log);
    EXPECT_EQ(g.intMods[0].kind, kModEnvelope);
    EXPECT_EQ(g.intMods[0].envelope.attack, 33.0f);
    // A moved modulator stays active, unlike a created one, which starts bypassed.
    EXPECT_EQ(g.intMods[0].bypass, 0);
    EXPECT_EQ(g.intMods[2].kind, kModLfo);
    EXPECT_EQ(g.intMods[2].frequency, 7.0f);
    EXPECT_EQ(g.intMods[5].kind, kModEmpty); // the glide, moved there and removed
    EXPECT_EQ(g.intMods[3].kind, kModLfo);
    // An LFO on filterQ is accepted as the filter LFO. It keeps its frequency, its waveform 2
    // becomes the sine 0, and its intensity -0.25 becomes 0.25.
    EXPECT_EQ(g.intMods[3].frequency, 3.0f);
    EXPECT_EQ(g.intMods[3].waveform, 0);
    EXPECT_EQ(g.intMods[3].routing.entries[0].intensity, 0.25f);
    // Slots 11 and 12 hold the same kind of modulator. Only the one with a real target counts as
    // unused and is emptied.
    EXPECT_EQ(g.intMods[11].kind, kModEmpty);
    EXPECT_EQ(g.intMods[12].kind, kModArpeggiator);
    // The pitch bend moves from external slot 6 to slot 0. Its missing delay becomes 125 and the
    // sign of its intensity is turned, but the amount 0.5 stays and is not set to the 1/6 of a new
    // one.
    EXPECT_EQ(g.extMods[0].source, kSourcePitchBend);
    EXPECT_EQ(g.extMods[0].delay, 125.0f);
    EXPECT_EQ(g.extMods[0].routing.entries[0].intensity, 0.5f);
    EXPECT_EQ(g.extMods[20].state, 0);
    for (const char* line : {"    -> changed filter LFO type to <sine>!\r\n",
             "    -> killing unused modulator (type: glide)!\r\n",
             "    -> killing unused modulator (type: step-mod)!\r\n",
             "    -> killing unused modulator (source: mono aftertouch)!\r\n",
             "    -> inverting LFO2 intensity\r\n", "    -> fixing pitchbend delay\r\n",
             "    -> fixing pitchbend intensity\r\n", "    -> creating pitch envelope\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // These modules were found and moved, so the converter must not claim to have created them.
    for (const char* line : {"    -> creating volume envelope\r\n", "    -> creating volume LFO\r\n",
             "    -> creating filter LFO\r\n", "    -> creating pitch bend\r\n"})
        EXPECT_EQ(log.find(line), std::string::npos) << line;
}

// Checks the rules for the inserts and sends of the instrument. Compressor and stereo are removed,
// the inverter stays, and a master filter and a delay are present at the end.
TEST_F(PatchConverting, InstrumentEffectRules)
{
    struct Case {
        const char* name;
        std::int32_t masterOrder, masterType;
        std::int32_t expectOrder, expectType;
        bool expectBypass;
        const char* line;
    } cases[] = {
        {"no master filter", 0, 0, 1, 18, true, "  -> inserting master filter / EQ\r\n"},
        // The compressor at place 1 goes, so the filter moves up to place 2.
        {"lp2pole at place 3", 3, 3, 2, 18, true, "  -> master filter type changed to eq3band\r\n"},
        {"hp4pole", 3, 7, 2, 7, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instrument in slot 1 for each case, as the conversion of the one before has
        // changed its effects.
        Instrument& ins = bareInstrument(1);
        InstrumentInserts& fx = ins.inserts;
        fx.compressor.executionOrder = 1;
        fx.inverter.executionOrder = 2;
        fx.stereo.executionOrder = 4;
        // The place is held twice, in the effect and in the filter inside it, and both must agree.
        fx.filter.executionOrder = fx.filter.filter.executionOrder = c.masterOrder;
        fx.filter.filter.type = c.masterType;
        // A value that is not the default. It shows whether the filter settings were started
        // afresh, which gives 250, or left alone, which keeps 99.
        fx.filter.filter.freq_1 = 99.0f;
        ins.sendSettings.reverb.on = true;
        // Differs from the 0.75 expected below, so the test sees that a removed reverb is also set
        // back and not just switched off.
        ins.sendSettings.reverb.roomsize = 0.1f;
        ins.sendSettings.chorus.on = false;
        std::string log;
        PatchConverter::convertInstrumentV0(*engine, 1, &log);
        EXPECT_EQ(fx.compressor.executionOrder, 0);
        EXPECT_EQ(fx.stereo.executionOrder, 0);
        EXPECT_GT(fx.inverter.executionOrder, 0);
        EXPECT_EQ(fx.filter.executionOrder, c.expectOrder);
        EXPECT_EQ(fx.filter.filter.type, c.expectType);
        EXPECT_EQ(fx.filter.bypass, c.expectBypass);
        EXPECT_EQ(fx.filter.filter.freq_1, c.expectType == 18 ? 250.0f : 99.0f);
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos);
        }
        if (c.masterOrder == 0) {
            // Without the compressor the inverter moves up to place 1. The master filter is then
            // put in front and pushes it back to 2.
            EXPECT_EQ(fx.inverter.executionOrder, 2); // the other effects moved back by one
        }
        EXPECT_NE(log.find("  -> reverb not allowed: killing it.\r\n"), std::string::npos);
        EXPECT_FALSE(ins.sendSettings.reverb.on);
        EXPECT_EQ(ins.sendSettings.reverb.roomsize, 0.75f);
        EXPECT_TRUE(ins.sendSettings.delay.on && ins.sendSettings.delay.bypass);
        // The chorus was off already, so there is nothing to remove and nothing to report.
        EXPECT_EQ(log.find("chorus"), std::string::npos);
        engine->multi().refreshSlot(1);
    }
}

// Three zones in one group end in three groups. The last zone keeps the old group and its name,
// and the others move to new groups named after their samples.
TEST_F(PatchConverting, EveryZoneGetsAGroupOfItsOwn)
{
    Instrument& ins = bareInstrument(0);
    ins.group(0)->name = "shared";
    for (int i = 0; i < 3; ++i) {
        Zone* z = ins.addZone(0);
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(z->loadSample(pathOf(dir / ("s" + std::to_string(i) + ".wav")), pathOf(dir),
                      engine->voicePool(), false, 0, nullptr, true, i == 0, 0, true),
            0);
    }
    // Called without a log, which is optional.
    PatchConverter::convertInstrumentV0(*engine, 0);
    ASSERT_EQ(ins.groupCount(), 3);
    EXPECT_EQ(ins.group(0)->name, "shared");
    EXPECT_EQ(ins.group(1)->name, "s0");
    EXPECT_EQ(ins.group(2)->name, "s1");
    // Group 0 still has a zone, the one added last, so the split leaves no empty group behind.
    EXPECT_EQ(ins.zone(2)->groupIndex, 0);
    for (std::int32_t g = 0; g < 3; ++g) {
        EXPECT_EQ(ins.group(g)->zoneCount, 1);
        EXPECT_EQ(ins.group(g)->inserts.filter.type, 3); // copies of the converted group
    }
}

// Checks first which host objects the conversion creates, then that values from the host move the
// right parameters of the right instrument while audio runs.
TEST_F(PatchConverting, HostSlotsDriveTheSameFifteenParametersInEveryInstrument)
{
    Instrument& first = bareInstrument(0);
    Instrument& second = bareInstrument(1);
    // Without host automation slots the converter makes no host objects.
    gProgramSettings.automatableParameters = 0;
    PatchConverter::convertInstrumentV0(*engine, 0);
    EXPECT_FALSE(first.automation.hasHostObjects());

    gProgramSettings.automatableParameters = 15;
    // The user's own host objects: one of a parameter the converter does not
    // use stays, one of a converter's parameter is taken over.
    AutomationObject* own = first.automation.assign(
        engine->automationHost(), 117, AutomationObject::kHostAutomation, 0, -1, -1);
    ASSERT_NE(own, nullptr);
    own->controller = 40;
    AutomationObject* taken = first.automation.assign(
        engine->automationHost(), 116, AutomationObject::kHostAutomation, 0, -1, -1);
    ASSERT_NE(taken, nullptr);
    // Controller 41 and soft takeover are both set so that they differ from what the converter
    // wants, and both have to be overwritten.
    taken->controller = 41;
    taken->softTakeOver = true;
    // Converts both instruments twice, so that objects added again instead of reused would raise
    // the count below.
    for (int pass = 0; pass < 2; ++pass) {
        PatchConverter::convertInstrumentV0(*engine, 0);
        PatchConverter::convertInstrumentV0(*engine, 1);
    }

    // The position in this list is the host slot: slot 0 drives target 116, slot 1 drives 101, and
    // so on.
    const std::int32_t targets[] = {116, 101, 104, 105, 2, 3, 18, 19, 20, 21, 22, 23, 24, 25, 26};
    for (std::int32_t s : {0, 1}) {
        SCOPED_TRACE(s);
        const AutomationTable& table = engine->multi().instrument(s)->automation;
        std::int32_t hostObjects = 0;
        for (std::int32_t i = 0; i < table.count(); ++i)
            if (const AutomationObject* o = table.entry(i); o && o->type == AutomationObject::kHostAutomation)
                ++hostObjects;
        // The first instrument has the fifteen of the converter and the user's own object for 117.
        // The user's object for 116 is among the fifteen, since it was taken over.
        EXPECT_EQ(hostObjects, s == 0 ? 16 : 15) << "converting again adds nothing";
        for (std::int32_t k = 0; k < 15; ++k) {
            SCOPED_TRACE(k);
            const AutomationObject* o = table.findByController(k, AutomationObject::kHostAutomation);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->targetId(), targets[k]);
            EXPECT_EQ(o->groupIndex, -1);
            EXPECT_EQ(o->instrumentSlot, s);
            EXPECT_EQ(o->delayMs, 25.0f);
            EXPECT_FALSE(o->softTakeOver);
            EXPECT_TRUE(o->autoCreated);
        }
    }
    // The object for 116 now listens to controller 0, so nothing is left on its old number 41.
    EXPECT_EQ(first.automation.findByController(41, AutomationObject::kHostAutomation), nullptr);
    const AutomationObject* kept = first.automation.findByController(40, AutomationObject::kHostAutomation);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->targetId(), 117);
    EXPECT_EQ(PatchConverter::addInstrumentHostAutomation(*engine, 5, 116, 0), nullptr) << "an empty slot";

    // The host's values reach the objects on the audio thread: the host's
    // own thread only leaves them, the next block applies them, and a value
    // for one instrument slot moves that instrument alone.
    testbridge::SilentBridge bridge;
    engine->setAudioIO(&bridge);
    first.present.store(1);
    second.present.store(1);
    engine->activate();
    const float volumes[] = {first.masterVolume, second.masterVolume};
    const float delays[] = {first.sendSettings.delay.time, second.sendSettings.delay.time};
    // No instrument slot is given, so both instruments follow: host slot 0 is the volume in each
    // of them. The next check shows that nothing moves before a block has run.
    engine->setAutomationParameter(0, 0.0f);
    EXPECT_EQ(first.masterVolume, volumes[0]);
    // The buffers are made before counting starts, so their own allocations are not counted.
    std::vector<float> l(64), r(64);
    float* outs[2] = {l.data(), r.data()};
    testsupport::startCountingAllocations();
    // 100 blocks of 64 frames are 6400 frames, about 145 ms at 44.1 kHz. That is longer than the
    // 25 ms delay of the objects, so the volume has had time to move.
    for (int block = 0; block < 100; ++block) {
        // Sends controller 1, the delay time, to instrument slot 1 alone. This happens while
        // allocations are counted, so passing on a value must not allocate either.
        if (block == 50)
            engine->routeHostAutomation(1, 1.0f, 1);
        engine->runBlock(outs, 2, 64, nullptr, 0, nullptr);
    }
    const std::uint64_t allocations = testsupport::stopCountingAllocations();
    engine->deactivate();
    // The bridge is local to this test and the engine outlives it, so the engine is stopped first
    // and then made to let go of it.
    engine->setAudioIO(nullptr);
    EXPECT_EQ(allocations, 0u);
    EXPECT_LT(first.masterVolume, volumes[0]);
    EXPECT_LT(second.masterVolume, volumes[1]);
    EXPECT_EQ(first.sendSettings.delay.time, delays[0]);
    EXPECT_GT(second.sendSettings.delay.time, delays[1]);
}

/// Places 1..k for a random k given to the members in random order (the chains
/// of saved instruments have no gaps).
void randomChain(std::initializer_list<std::int32_t*> orders, std::mt19937& rng)
{
    // Shuffles the members and numbers the first k of them. With k = 3, the first three after the
    // shuffle get places 1, 2 and 3, and the other four get 0, which is out of the chain. k runs
    // up to 7, the number of effects passed by the callers.
    std::vector<std::int32_t*> members(orders);
    std::shuffle(members.begin(), members.end(), rng);
    const auto k = static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 7)(rng));
    for (std::size_t i = 0; i < members.size(); ++i)
        *members[i] = i < k ? static_cast<std::int32_t>(i + 1) : 0;
}

/// An instrument of random modules, modulators and zones (without samples).
void randomise(Instrument& ins, std::mt19937& rng, SamplerEngine& engine)
{
    // whole includes both ends, so whole(0, 9) reaches each of the ten targets and goes no
    // further.
    auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const std::int16_t targets[] = {0, 1, 2, 3, 4, 5, 11, 13, 27, 42};
    auto routing = [&](ModulationRouting& r) {
        r.clear();
        // Zero entries are possible too, which gives modulators that are present but lead nowhere.
        r.count = whole(0, 3);
        for (std::int32_t k = 0; k < r.count; ++k)
            r.entries[k] = {targets[whole(0, 9)], static_cast<std::int16_t>(whole(-1, 7)), real(-1, 1)};
    };
    const std::int32_t groups = whole(1, 4);
    // Starts at 1, because a new instrument already has group 0.
    for (std::int32_t gi = 1; gi < groups; ++gi)
        ins.addGroup(-1, engine.sampleRate(), 120.0f);
    for (std::int32_t gi = 0; gi < ins.groupCount(); ++gi) {
        Group& g = *ins.group(gi);
        g.inserts.filter.type = whole(0, 18);
        g.playback.playbackMode = whole(0, 5);
        randomInserts(g.inserts, rng);
        GroupInserts& fx = g.inserts;
        // Comes after randomInserts, so the places without gaps are the ones that stand.
        randomChain({&fx.compressor.executionOrder, &fx.inverter.executionOrder, &fx.shaper.executionOrder,
                        &fx.filter.executionOrder, &fx.loFi.executionOrder, &fx.stereo.executionOrder,
                        &fx.distortion.executionOrder},
            rng);
        for (InternalModulatorSlot& s : g.intMods) {
            s.kind = whole(0, 5);
            s.envelope.type = whole(0, 2);
            s.waveform = whole(0, 5);
            s.frequency = real(0.1f, 10);
            routing(s.routing);
        }
        for (ExternalModulationSlot& s : g.extMods) {
            s.state = static_cast<std::uint8_t>(whole(0, 1));
            s.source = static_cast<std::uint8_t>(whole(0, 8));
            // The small range makes controller 1, the mod wheel, come up often.
            s.ccNumber = static_cast<std::uint8_t>(whole(0, 2));
            s.delay = real(0, 200);
            routing(s.routing);
        }
        // Up to three zones per group, so some groups have to be split and others have no zone at
        // all.
        for (std::int32_t z = whole(0, 3); z > 0; --z)
            ins.addZone(gi);
    }
    randomInserts(ins.inserts, rng);
    InstrumentInserts& fx = ins.inserts;
    randomChain({&fx.compressor.executionOrder, &fx.inverter.executionOrder, &fx.shaper.executionOrder,
                    &fx.filter.executionOrder, &fx.loFi.executionOrder, &fx.stereo.executionOrder,
                    &fx.distortion.executionOrder},
        rng);
    // The filter inside the effect has to carry the same place as the effect.
    fx.filter.filter.executionOrder = fx.filter.executionOrder;
    fx.filter.filter.type = whole(0, 18);
    ins.sendSettings.delay.on = whole(0, 1) == 1;
    ins.sendSettings.chorus.on = whole(0, 1) == 1;
    ins.sendSettings.flanger.on = whole(0, 1) == 1;
    ins.sendSettings.phaser.on = whole(0, 1) == 1;
    ins.sendSettings.reverb.on = whole(0, 1) == 1;
}

// Converts 500 random instruments once, then again, and expects the second run to log only headers
// and to leave the patch text as it was.
TEST_F(PatchConverting, ConvertingAConvertedInstrumentChangesNothing)
{
    gProgramSettings.automatableParameters = 15;
    // The seed is fixed, so the same build meets the same instruments on each run and the traced
    // number n identifies the failing one.
    std::mt19937 rng(2026);
    for (int n = 0; n < 500; ++n) {
        SCOPED_TRACE(n);
        Instrument* ins = engine->multi().createSlot(4, 44100.0f, 120.0f, &engine->voicePool(), 0);
        ASSERT_NE(ins, nullptr);
        ins->name = "random";
        randomise(*ins, rng, *engine);
        PatchConverter::convertInstrumentV0(*engine, 4);
        const std::string once = image(4);
        std::string log;
        PatchConverter::convertInstrumentsV0(*engine, &log);
        std::string headers
            = "****************************************\r\nprocessing Instrument #4 (random)\r\n"
              "****************************************\r\n\r\n";
        // Built after the first conversion, because splitting may have added groups, and these
        // carry names of their own that the headers show.
        for (std::int32_t g = 0; g < ins->groupCount(); ++g)
            headers += "  =====================================\r\n  processing group #" + std::to_string(g)
                + " (" + ins->group(g)->name + "):\r\n  =====================================\r\n\r\n";
        ASSERT_EQ(log, headers);
        const std::string twice = image(4);
        // Compared as a bool so that a failure prints the first differing line and not two
        // complete patch texts.
        ASSERT_TRUE(twice == once) << firstDifference(once, twice);
        // Clears the slot before the next round puts a new instrument there.
        engine->multi().refreshSlot(4);
    }
}

} // namespace
} // namespace zorvik
