// The automation element: AutObj values read into a table (hostile records
// dropped or clamped), the written form, and automation objects saved with an
// instrument and loaded back.
#include "Engine/Patch/PatchAutomation.h"

#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Parameters/AutomationTable.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchTextWriter.h"
#include "Engine/Patch/PatchWriter.h"
#include "tests/Engine/Parameters/FakeAutomationHost.h"
#include "tests/Engine/Samples/PatchLoadSandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zorvik {
namespace {

using Pairs = std::vector<ValuePairNode>;
using testing::FakeAutomationHost;
using testing::MidiMessage;

// Gives the name/value pairs readAutomationObject gets for one AutObj, with defaults for
// everything but the tag, so that a test names just the field it is about. The six pairs are all
// known keys, so a record whose values are readable is answered with 6.
Pairs element(const char* tag, const char* type = "midiController", const char* cc = "7",
    const char* mod = "0", const char* delay = "0", const char* soft = "no")
{
    return {{"type", type}, {"midiCC", cc}, {"modIdx", mod}, {"delayMS", delay}, {"softTakeOver", soft},
        {"targetTag", tag}};
}

// Writes the object through a compressed stream in memory and inflates the result again, so tests
// compare plain text. The writing stream is closed before data() and length() are taken. Level 1
// is the indent: two spaces before the element and four before its values.
std::string textOf(const AutomationObject& o)
{
    CompressedMemoryStream out;
    EXPECT_EQ(out.openMemory(nullptr, 0, true), 0);
    PatchTextWriter w(out);
    EXPECT_TRUE(writeAutomationObject(o, w, 1));
    out.close();
    CompressedMemoryStream in;
    EXPECT_EQ(in.openMemory(out.data(), out.length(), false), 0);
    std::string text;
    char buf[1024];
    // A read of 0 bytes ends the loop. Only the n bytes just read are appended, as the rest of buf
    // may hold text from the round before.
    for (std::size_t n; (n = in.read(buf, sizeof buf)) > 0;)
        text.append(buf, n);
    return text;
}

// Tests on a bare table and a recording host, without an engine. What the code under test sends
// ends up in host.midi or host.hostValues, depending on the type of the object.
class PatchAutomation : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the engine heap is there before a table is
    // built.
    static void SetUpTestSuite() { createEngineHeap(); }
    FakeAutomationHost host;
    AutomationTable table;
};

// A complete record yields an object under its triple of target id, type and modulator index, and
// its current value goes out at once: as a MIDI message for a controller, as a plain number for
// host automation.
TEST_F(PatchAutomation, ReadsAnObjectAndEchoesItsStartValue)
{
    // Channels count from 1 here, while the status byte counts from 0: channel 2 gives 0xB0 + 2 -
    // 1 = 0xB1 in the message checked below.
    host.instrumentChannel = 2;
    EXPECT_EQ(readAutomationObject(
                  table, element("volume", "midiController", "7", "0", "25", "yes"), 0x50, &host, -1, 3),
        6);
    // The tag "volume" is stored as target id 116, and the table is searched by that id, not by
    // the tag.
    AutomationObject* o = table.find(116, AutomationObject::kMidiController, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->controller, 7);
    EXPECT_EQ(o->instrumentSlot, 3);
    EXPECT_EQ(o->groupIndex, -1);
    EXPECT_TRUE(o->softTakeOver);
    EXPECT_EQ(o->delayMs, 25.0f);
    EXPECT_NEAR(o->curve.smoothing, 0.88218f, 1e-5f);
    EXPECT_EQ(o->parameterValue.load(), 0.5f);
    EXPECT_EQ(o->takeOverState.load(), 0);
    EXPECT_TRUE(table.hasMidiObjects());
    ASSERT_EQ(host.midi.size(), 1u);
    // The value 0.5 scaled to the MIDI range is 0.5 * 127 = 63.5 and goes out as 63, so the
    // fraction is cut off and not rounded up.
    EXPECT_EQ(host.midi[0], (MidiMessage{0xB1, 7, 63}));

    EXPECT_EQ(readAutomationObject(table, element("cutoff", "hostAutomation", "4"), 0x50, &host, 0, 3), 6);
    // Host automation carries the value unscaled, 0.5, next to the controller number 4.
    ASSERT_EQ(host.hostValues.size(), 1u);
    EXPECT_EQ(host.hostValues[0].first, 4);
    EXPECT_EQ(host.hostValues[0].second, 0.5f);
    EXPECT_TRUE(table.hasHostObjects());
}

// The return value counts the pairs that were understood. A type in the wrong case leaves 5 of 6,
// and the object still comes into being with the MIDI type.
TEST_F(PatchAutomation, KeysAreExactAndLaterValuesWin)
{
    // A type that differs in case is not read: the object is a MIDI one.
    EXPECT_EQ(readAutomationObject(table, element("pan", "MidiController"), 0x50, &host, 0, 0), 5);
    EXPECT_NE(table.find(117, AutomationObject::kMidiController, 0), nullptr);
    // "Yes" is not "yes"; unknown keys are not counted; -1 is slot 0.
    Pairs p = element("tune", "hostAutomation", "9", "-1", "0", "Yes");
    p.push_back({"colour", "red"});
    p.push_back({"midiCC", "11"});
    // Six known pairs and the second midiCC make 7, and "colour" adds nothing. The second midiCC
    // also replaces the first, so the controller is 11 and not 9.
    EXPECT_EQ(readAutomationObject(table, p, 0x50, &host, 0, 0), 7);
    AutomationObject* o = table.find(118, AutomationObject::kHostAutomation, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->softTakeOver);
    EXPECT_EQ(o->controller, 11);
    EXPECT_EQ(o->modulatorIndex, 0);
    // Two elements for one triple leave the second.
    readAutomationObject(table, element("attack", "midiController", "1", "3"), 0x50, &host, 0, 0);
    readAutomationObject(table, element("attack", "midiController", "2", "3"), 0x50, &host, 0, 0);
    EXPECT_EQ(table.find(123, AutomationObject::kMidiController, 3)->controller, 2);
    // One object each for pan, tune and attack: the second attack record took the place of the
    // first instead of standing beside it.
    EXPECT_EQ(table.count(), 3);
}

// Records that must not create an object: no target, a target the level
// cannot hold, a modulator slot outside the family's slots.
TEST_F(PatchAutomation, HostileRecordsCreateNothing)
{
    // Each case pairs a record with the group it is read for, where -1 stands for the instrument
    // itself. The slot numbers sit just past the end: 16 for internal modulators and 32 for
    // external ones.
    const struct {
        Pairs values;
        std::int32_t group;
    } cases[] = {
        {{{"midiCC", "7"}, {"modIdx", "0"}}, 0}, // no targetTag
        {element("Volume"), 0}, // not a tag
        {element("inverter_output"), 0}, // a read-back name, no tag
        {element("attack", "midiController", "7", "16"), 0}, // internal slot 16
        {element("lfo_sine", "midiController", "7", "2147483647"), 0}, // far out
        {element("extmod_intensity", "midiController", "7", "32"), 0},
        {element("attack"), -1}, // a modulator of the instrument
        {element("smooth"), -1}, // playback of the instrument
        {element("ch_send"), -1}, // send level of the instrument
    };
    // The cases share one table, so a single object created by one of them would show in the count
    // below.
    for (const auto& k : cases)
        readAutomationObject(table, k.values, 0x50, &host, k.group, 0);
    EXPECT_EQ(table.count(), 0);
    EXPECT_TRUE(host.midi.empty());
    // The counterpart of the refused slot 32: 31 is the last external slot and is accepted, so the
    // limit is not one too low.
    EXPECT_EQ(readAutomationObject(
                  table, element("extmod_intensity", "midiController", "7", "31"), 0x50, &host, 0, 0),
        6);
    EXPECT_EQ(table.count(), 1);
}

TEST_F(PatchAutomation, HostileNumbersAreClampedOrSilenced)
{
    // A negative time, values that are not finite, a number beyond the range of float (about
    // 3.4e38) and a text that is no number.
    const char* delays[] = {"-5", "nan", "-inf", "1e39", "abc"};
    for (const char* d : delays) {
        // A new table for each text, so the object found comes from this record and not from an
        // earlier one.
        AutomationTable t;
        readAutomationObject(t, element("volume", "midiController", "7", "0", d), 0x50, &host, 0, 0);
        AutomationObject* o = t.find(116, AutomationObject::kMidiController, 0);
        ASSERT_NE(o, nullptr) << d;
        EXPECT_TRUE(std::isfinite(o->curve.smoothing)) << d;
        // Comparisons with NaN are false, so these range checks fail on a NaN as well.
        EXPECT_GE(o->curve.smoothing, 0.0f) << d;
        EXPECT_LE(o->curve.smoothing, 1.0f) << d;
        EXPECT_GE(o->delayMs, 0.0f) << d;
    }
    // A controller beyond 127 is kept but never echoed as a corrupt message.
    host.forget();
    // MIDI data bytes have seven bits, so 300 does not fit into a message. The host was cleared
    // just before, because the loop above used the valid controller 7.
    readAutomationObject(table, element("volume", "midiController", "300"), 0x50, &host, 0, 0);
    EXPECT_TRUE(host.midi.empty());
}

// Compares the written element with a literal text, then reads the same values into a second
// table. The pairs are typed in by hand, so no XML parser takes part.
TEST_F(PatchAutomation, WrittenFormReadsBack)
{
    AutomationObject* o = table.assign(&host, 153, AutomationObject::kHostAutomation, 0, 0, 4);
    ASSERT_NE(o, nullptr);
    o->controller = 12;
    o->softTakeOver = true;
    // 0.1 has no exact float form. The text holds enough digits of the nearest float for the value
    // to come back bit for bit, which is why delayMs is compared with EXPECT_EQ further down.
    o->setDelay(0.1f);
    const std::string text = textOf(*o);
    EXPECT_EQ(text,
        "  <AutObj version=\"0.50\">\n"
        "    <V name=\"type\" value=\"hostAutomation\"/>\n"
        "    <V name=\"midiCC\" value=\"12\"/>\n"
        "    <V name=\"modIdx\" value=\"4\"/>\n"
        "    <V name=\"delayMS\" value=\"0.10000000149011611938477\"/>\n"
        "    <V name=\"softTakeOver\" value=\"yes\"/>\n"
        "    <V name=\"targetTag\" value=\"intmod_frequency\"/>\n"
        "  </AutObj>\n");
    AutomationTable back;
    const Pairs p = {{"type", "hostAutomation"}, {"midiCC", "12"}, {"modIdx", "4"},
        {"delayMS", "0.10000000149011611938477"}, {"softTakeOver", "yes"}, {"targetTag", "intmod_frequency"}};
    EXPECT_EQ(readAutomationObject(back, p, 0x50, &host, 0, 0), 6);
    const AutomationObject* r = back.find(153, AutomationObject::kHostAutomation, 4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->delayMs, o->delayMs);
    EXPECT_EQ(r->curve.smoothing, o->curve.smoothing);
}

// The same objects on their way through a real engine, a saved file and the loader. The fake host
// is handed to the engine by the test.
class PatchAutomationFile : public test::PatchLoadSandbox {
protected:
    static void SetUpTestSuite() { createEngineHeap(); }
    std::unique_ptr<SamplerEngine> engine = std::make_unique<SamplerEngine>();
    FakeAutomationHost host;
};

// Saves slot 0 and loads the file into slot 4, so a slot number carried over from the source would
// be noticed.
TEST_F(PatchAutomationFile, ObjectsOfTheInstrumentAndItsGroupsSurviveSaveAndLoad)
{
    engine->setAutomationHost(&host);
    Instrument* ins = engine->multi().createSlot(0, 44100.0f, 120.0f, &engine->voicePool(), 0x5A560000);
    ASSERT_NE(ins, nullptr);
    host.instrumentChannel = 5; // the channel the engine reports for the slot
    ins->addDefaultGroup(44100.0f, 120.0f);
    // The test puts an object on group 1, so a second group has to exist.
    if (ins->groupCount() < 2) {
        ASSERT_NE(ins->addGroup(-1, 44100.0f, 120.0f), nullptr);
    }
    ASSERT_EQ(ins->groupCount(), 2);
    // The last three arguments are instrument slot, group and modulator index; group -1 marks an
    // object of the instrument itself.
    AutomationObject* a = ins->automation.assign(&host, 116, AutomationObject::kMidiController, 0, -1, 0);
    a->controller = 7;
    a->softTakeOver = true;
    a->setDelay(12.5f);
    AutomationObject* b
        = ins->group(1)->automation.assign(&host, 139, AutomationObject::kHostAutomation, 0, 1, 6);
    b->controller = 40;
    b->setDelay(0.0f);
    // Tagless targets cannot be read back and are not written.
    ASSERT_NE(
        ins->group(0)->automation.assign(&host, 56, AutomationObject::kMidiController, 0, 0, 0), nullptr);

    const auto file = root / "patch" / "automated.mvi";
    std::string error;
    ASSERT_EQ(savePatchFile(*engine, 0, file.string(), &error), PatchSaveResult::Saved) << error;
    // Forgets what was sent up to here, so that the counts at the end cover the load alone.
    host.forget();
    PatchLoader loader;
    LocationPath path;
    path.fromText(file.c_str(), file.string().size(), LocationPath::kSlash);
    ASSERT_EQ(loader.loadInstrumentFile(*engine, path, false, 4, false), PatchLoadResult::Loaded);
    const Instrument* loaded = engine->multi().instrument(4);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->groupCount(), 2);
    const AutomationObject* la = loaded->automation.find(116, AutomationObject::kMidiController, 0);
    ASSERT_NE(la, nullptr);
    EXPECT_EQ(loaded->automation.count(), 1);
    EXPECT_EQ(la->instrumentSlot, 4);
    EXPECT_EQ(la->groupIndex, -1);
    EXPECT_EQ(la->controller, 7);
    EXPECT_TRUE(la->softTakeOver);
    EXPECT_EQ(la->delayMs, 12.5f);
    EXPECT_EQ(la->host, &host);
    // The object without a tag was left out of the file, so group 0 comes back with an empty
    // table.
    EXPECT_EQ(loaded->group(0)->automation.count(), 0);
    const AutomationObject* lb = loaded->group(1)->automation.find(139, AutomationObject::kHostAutomation, 6);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lb->groupIndex, 1);
    EXPECT_EQ(lb->controller, 40);
    EXPECT_FALSE(lb->softTakeOver);
    // The load echoes every object once: the MIDI one on the instrument's channel.
    ASSERT_EQ(host.midi.size(), 1u);
    // Channel 5 gives the status byte 0xB0 + 5 - 1 = 0xB4.
    EXPECT_EQ(host.midi[0], (MidiMessage{0xB4, 7, 63}));
    ASSERT_EQ(host.hostValues.size(), 1u);
    EXPECT_EQ(host.hostValues[0].first, 40);
    // Members are destroyed in reverse order of declaration, so host goes before engine. The
    // engine must let go of it here, or it would keep a pointer to a dead object while it is torn
    // down.
    engine->setAutomationHost(nullptr);
}

} // namespace
} // namespace zorvik
