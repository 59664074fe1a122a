// The source panel inside the main panel, loaded from the program's own form
// 3 with the real engine: what it shows with and without an instrument, what
// its knobs and switches send, the sample editor's edits as the panel carries
// them out, its keys and the removal of a zone with its mapped slices.
#include "Engine/Base/CreatorCode.h"
#include "Engine/Base/FileDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/EnginePlayState.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/SampleData.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "application/panels/mapping/MappingForm.h"
#include "application/panels/mapping/ZoneEditors.h"
#include "application/panels/source/ModeForms.h"
#include "application/panels/source/SampleEditor.h"
#include "application/panels/source/SourceForm.h"
#include "oslayer/ui/Alert.h"
#include "resources/ProgramResources.h"
#include "tests/Engine/Core/EngineProbe.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "tests/Engine/Core/SampleFileEngine.h"
#include "tests/vgl/ProgramSkin.h"
#include "uia/DragDrop.h"
#include "uia/Events.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/Selector.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace zorvik {
namespace {

vgltest::ProgramSkin* g_skin = nullptr;

/// The panel on the program's skin set 1 (the main panel hands its forms no
/// skin of its own in a test).
class TestSourceForm : public SourceForm {
public:
    bool load(int frmId) override
    {
        setSkinResources(g_skin);
        return SourceForm::load(frmId);
    }
};

struct Sent {
    std::int32_t id;
    std::int32_t group;
};
std::vector<Sent> g_sent;
std::vector<bool> g_suspendedDuring;

void observe(void* context, std::int32_t id, std::int32_t group)
{
    auto* engine = static_cast<SamplerEngine*>(context);
    g_sent.push_back({id, group});
    g_suspendedDuring.push_back(engine->processingSuspended());
}

class SourcePanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!engineHeapExists())
            createEngineHeap();
        gpSetModuleHandle(programResources());
        vgl::clearFormRegistry();
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        SampleEditor::registerClass();
        SourceSub::registerClass();
        vgl::registerFormClass(
            SourceForm::kClassName, [] { return static_cast<vgl::Form*>(new TestSourceForm); });
        ASSERT_TRUE(skin.open(1, 1));
        g_skin = &skin;
        g_sent.clear();
        g_suspendedDuring.clear();
        engine.setSampleRate(44100);
        engine.setParameterVisitObserver(&observe, &engine);
    }
    void TearDown() override
    {
        engine.attachEditor(nullptr);
        panel.reset();
        vgl::clearFormRegistry();
        vgl::clearControlRegistry();
        g_skin = nullptr;
        skin.close();
        gProgramSettings.activateComputerKeyboard = 0;
    }
    /// An instrument in slot 0 with one zone of `frames` frames in group 0.
    Zone* instrumentWithZone(std::int32_t frames)
    {
        ins = engine.multi().createSlot(0, 44100.0f, 0.0f, &engine.voicePool(), 0);
        ins->name = "Drum Loop";
        Zone* z = addZone(0, frames);
        ins->present.store(1);
        return z;
    }
    Zone* addZone(std::int32_t group, std::int32_t frames)
    {
        SampleData& s = samples.emplace_back();
        s.allocate(1, 16, 44100.0f, frames);
        Zone* z = test::addFullRangeZone(*ins, group, &s);
        z->stereo = 0;
        if (ins->currentZoneIdx < 0)
            ins->currentZoneIdx = 0;
        return z;
    }
    /// One group and zone per slice of zone 0, as the slice mapping makes them.
    std::vector<std::int32_t> mapSlices()
    {
        std::vector<std::int32_t> zones;
        const std::int32_t n = ins->zone(0)->sliceMarkers.count() - 1;
        for (std::int32_t i = 0; i < n; ++i) {
            Group* g = ins->addGroup(0, 44100.0f, 120.0f);
            const std::int32_t group = ins->groupCount() - 1;
            g->startCriteria[0].mode = GroupStartCriterion::kSliceTrigger;
            g->startCriteria[0].sliceZoneIdx = 0;
            g->startCriteria[0].sliceZoneSliceIdx = i;
            Zone* z = addZone(group, 1000);
            z->sourceZoneIdx = 0;
            z->sourceZoneSliceIdx = i;
            zones.push_back(ins->indexOfZone(z));
        }
        return zones;
    }
    SourceForm& openPanel(bool withMapping = false)
    {
        panel = std::make_unique<MainForm>();
        if (withMapping) {
            registerMappingPanel();
            panel->setSkin(&skin);
        }
        engine.attachEditor(panel.get());
        auto* form = dynamic_cast<SourceForm*>(panel->subForm(MainForm::kSource));
        EXPECT_NE(form, nullptr);
        return *form;
    }
    /// Zone 0 cut into `n` equal slices, each mapped to a zone of its own
    /// under the source's key (collapsed), the group slicing with its slices
    /// on those zones; the panel then shows source mode 3.
    std::vector<std::int32_t> collapsedSlices(std::int32_t n)
    {
        EXPECT_TRUE(engine.setZoneSliceGrid(0, 0, n));
        std::vector<std::int32_t> zones = mapSlices();
        for (std::size_t i = 0; i < zones.size(); ++i) {
            Zone* z = ins->zone(zones[i]);
            z->lowKey = z->highKey = z->rootKey = 60;
            z->expandedSliceKey = 70 + static_cast<std::int32_t>(i);
        }
        ins->zone(0)->lowKey = ins->zone(0)->highKey = ins->zone(0)->rootKey = 60;
        ins->group(0)->playback.playbackMode.store(4);
        engine.setParameter(0, 194, ParameterWord::ofInt(0), -1, 0, 0);
        return zones;
    }
    template <typename T> T& control(SourceForm& f, int id) { return *dynamic_cast<T*>(f.control(id)); }

    std::deque<SampleData> samples; // outlive the engine
    SamplerEngine engine;
    Instrument* ins = nullptr;
    vgltest::ProgramSkin skin;
    std::unique_ptr<MainForm> panel;
};

TEST_F(SourcePanel, WithoutInstrumentItShowsEmptyOmniAndHidesTheZoneControls)
{
    SourceForm& f = openPanel();
    ASSERT_NE(f.sampleEditor(), nullptr);
    f.update(31);
    EXPECT_EQ(control<vgl::TextEdit>(f, 22).text(), "EMPTY");
    const auto& channel = control<vgl::ButtonMenu>(f, 65);
    EXPECT_EQ(channel.menu().selectedIndex(), 0);
    EXPECT_EQ(channel.menu().item(0).text, "OMNI");
    for (int id : {21, 25, 65, 15, 18, 19, 29, 26, 31, 28, 50, 58, 34, 81, 66, 72, 5, 77, 30, 9, 27})
        EXPECT_FALSE(f.control(id)->isVisible()) << id;
}

TEST_F(SourcePanel, APlaybackModeShowsItsSourceModeAndTheZoneControls)
{
    instrumentWithZone(44100);
    SourceForm& f = openPanel();
    struct Case {
        std::int32_t playbackMode, sourceMode;
        bool slicing;
    } const cases[]
        = {{0, 0, false}, {3, 0, false}, {4, 1, true}, {1, 2, false}, {2, 2, false}, {5, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.playbackMode);
        ins->group(0)->playback.playbackMode.store(c.playbackMode);
        f.update(31);
        // A beat-sliced zone whose slices play from the one zone stays in 1.
        EXPECT_EQ(f.sourceMode(), c.sourceMode);
        EXPECT_EQ(control<vgl::TextEdit>(f, 22).text(), "Drum Loop");
        for (int id : {21, 25, 65, 15, 18, 19, 50, 58, 34, 66, 72})
            EXPECT_TRUE(f.control(id)->isVisible()) << id;
        EXPECT_EQ(f.control(9)->isVisible(), c.slicing);
        EXPECT_EQ(f.control(30)->isVisible(), c.sourceMode != 0);
        EXPECT_EQ(control<vgl::Switch>(f, 15).switchState(), c.sourceMode == 0 ? 1u : 0u);
        EXPECT_EQ(control<vgl::Switch>(f, 19).switchState(), c.sourceMode == 2 ? 1u : 0u);
    }
}

TEST_F(SourcePanel, TheTuneKnobHandsAutomationItsControlValue)
{
    instrumentWithZone(44100);
    // A controller assigned to the group's tune keeps what the panel sends
    // for its soft take-over.
    AutomationObject* tune
        = ins->group(0)->automation.assign(nullptr, 118, AutomationObject::kMidiController, 0, 0, 0);
    ASSERT_NE(tune, nullptr);
    tune->controller = 20;
    SourceForm& f = openPanel();
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 0);
    auto& knob = control<vgl::Selector>(f, 34);
    knob.setValue(0.8f);
    g_sent.clear();
    f.handle(34, vgl::MsgValueChanged, nullptr);
    ASSERT_GE(g_sent.size(), 2u);
    EXPECT_EQ(g_sent.front().id, 277);
    EXPECT_EQ(g_sent.back().id, 118);
    EXPECT_FLOAT_EQ(tune->parameterValue.load(), knob.value()); // 0.8 on the knob's steps
    // The tune itself is the curve's value at 0.8, not 0.8.
    const float unit = engine.getParameter(0, 118, kReadRaw, -1, 0, 0).word.asFloat();
    EXPECT_NE(unit, 0.8f);
    EXPECT_NEAR(engine.getParameter(0, 118, kReadControl, -1, 0, 0).word.asFloat(), knob.value(), 1e-4f);

    // Time stretch: the speed (32), through the main panel; edit all names group 0.
    ins->group(0)->playback.playbackMode.store(5);
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 2);
    g_sent.clear();
    knob.setValue(0.25f);
    f.handle(34, vgl::MsgValueChanged, nullptr);
    ASSERT_GE(g_sent.size(), 2u);
    EXPECT_EQ(g_sent.front().id, 277);
    EXPECT_EQ(g_sent.back().id, 32);
    EXPECT_EQ(g_sent.back().group, 0);
}

TEST_F(SourcePanel, AModeSwitchRunsWithTheAudioHeldOff)
{
    instrumentWithZone(44100);
    SourceForm& f = openPanel();
    f.update(31);
    engine.activate();
    struct Case {
        int switchId;
        std::int32_t playbackMode;
    } const cases[] = {{19, 5}, {18, 4}, {15, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switchId);
        g_sent.clear();
        g_suspendedDuring.clear();
        f.handle(c.switchId, vgl::MsgValueChanged, nullptr);
        EXPECT_EQ(ins->group(0)->playback.playbackMode.load(), c.playbackMode);
        ASSERT_FALSE(g_sent.empty());
        for (std::size_t i = 0; i < g_sent.size(); ++i) {
            if (g_sent[i].id == 189) {
                EXPECT_TRUE(g_suspendedDuring[i]);
            }
        }
        EXPECT_FALSE(engine.processingSuspended());
    }
    // Beat slicing sliced the zone once.
    EXPECT_TRUE(ins->zone(0)->sliceMarkers.isAllocated());
}

TEST_F(SourcePanel, SliceRemovalTakesTheSelectionFromTheTop)
{
    Zone* z = instrumentWithZone(44100);
    SourceForm& f = openPanel();
    ins->group(0)->playback.playbackMode.store(4);
    auto positions = [&] {
        std::vector<std::int32_t> p;
        for (std::int32_t i = 0; i < z->sliceMarkers.count(); ++i)
            p.push_back(z->sliceMarkers.position(i));
        return p;
    };
    struct Case {
        std::vector<std::int32_t> selected;
        std::vector<std::int32_t> removed; // indices before the removal
    } const cases[] = {
        {{2, 5, 3}, {2, 3, 5}},
        // The marker at the sample start stays; the one after it must not go
        // in its place.
        {{0, 4}, {4}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.setZoneSliceGrid(0, 0, 8));
        f.update(31);
        ASSERT_EQ(z->sliceMarkers.position(0), 0);
        const std::vector<std::int32_t> before = positions();
        SampleEditor& e = *f.sampleEditor();
        for (std::int32_t s : c.selected)
            e.addToSliceSelection(s);
        SampleEditorMessage m;
        m.action = 16;
        f.onSampleEditorAction(m);
        std::vector<std::int32_t> expected = before;
        for (auto it = c.removed.rbegin(); it != c.removed.rend(); ++it)
            expected.erase(expected.begin() + *it);
        EXPECT_EQ(positions(), expected);
        EXPECT_TRUE(e.sliceSelection().empty());
    }
}

TEST_F(SourcePanel, ATempoMarkerOfOneBarAtOneHundredTwentyIsNinetySix)
{
    instrumentWithZone(88200);
    SourceForm& f = openPanel();
    engine.setSongTempo(120.0f);
    f.update(31);
    std::int32_t written = -1;
    engine.setParameterVisitObserver(nullptr, nullptr);
    SampleEditorMessage m;
    m.action = 19;
    m.value1 = 88200;
    f.onSampleEditorAction(m);
    written = ins->zone(0)->mRetriggerInfo.clockCount;
    EXPECT_EQ(written, 96);
}

TEST_F(SourcePanel, ComputerKeysPlayTheirNotesByModifier)
{
    struct Case {
        std::uint32_t key;
        std::int32_t note;
    } const cases[] = {{'Z' | uia::KeyShift, 60}, {'Z', 36}, {'Z' | uia::KeyShift | uia::KeyCtrl, 12},
        {'Z' | uia::KeyCtrl, -1}, {'A', -1}, {'Q', 48}, {'P', 64}, {15, 48}, {8, 67}, {'M' | uia::KeyAlt, 47},
        {19, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(SourceForm::computerKeyNote(c.key), c.note) << c.key;
}

TEST_F(SourcePanel, DeleteRemovesTheZoneWithItsMappedSlicesAfterAsking)
{
    // Four slices of zone 1 stored in front of it: an index taken before the
    // slices go would name another zone afterwards.
    ins = engine.multi().createSlot(0, 44100.0f, 0.0f, &engine.voicePool(), 0);
    Zone* keep = addZone(0, 1000);
    std::vector<Zone*> slices;
    for (int i = 0; i < 4; ++i)
        slices.push_back(addZone(0, 1000));
    Zone* source = addZone(0, 1000);
    Zone* other = addZone(0, 1000);
    for (std::int32_t i = 0; i < 4; ++i) {
        slices[static_cast<std::size_t>(i)]->sourceZoneIdx = ins->indexOfZone(source);
        slices[static_cast<std::size_t>(i)]->sourceZoneSliceIdx = i;
    }
    ins->present.store(1);
    SourceForm& f = openPanel();
    panel->setZoneToRemove(ins->indexOfZone(source));
    oslayer::ui::headless::reset();

    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Cancel);
    uia::KeyEvent del{21, -1, true};
    f.doEvent(uia::EvKeyDown, &del);
    auto shown = oslayer::ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Warning: Current Zone has 4 mapped slices. Remove Zone?");
    EXPECT_EQ(ins->zoneCount(), 7);

    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
    f.doEvent(uia::EvKeyDown, &del);
    oslayer::ui::headless::takeShown();
    ASSERT_EQ(ins->zoneCount(), 2);
    EXPECT_EQ(ins->zone(0), keep);
    EXPECT_EQ(ins->zone(1), other);
    EXPECT_EQ(panel->zoneToRemove(), -1);
}

TEST_F(SourcePanel, TheLastZoneRemovedLeavesThePanelAsAtFirstStartAndANameMakesAnInstrument)
{
    instrumentWithZone(96000);
    SourceForm& f = openPanel();
    panel->selectInstrument(0);
    f.update(31);
    f.showMemory();
    ASSERT_TRUE(f.control(25)->isVisible());
    ASSERT_NE(control<vgl::Label>(f, 13).text(), "n/a");

    // The last zone removed: the slot is empty, and the panel shows no
    // memory figure, no group menu, mode switches or mode forms of the
    // instrument that was there.
    panel->setZoneToRemove(0);
    oslayer::ui::headless::reset();
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
    f.removeZone();
    oslayer::ui::headless::takeShown();
    ASSERT_FALSE(engine.hasInstrument(0));
    EXPECT_EQ(panel->currentInstrument(), -1);
    EXPECT_EQ(control<vgl::TextEdit>(f, 22).text(), "EMPTY");
    EXPECT_EQ(control<vgl::Label>(f, 13).text(), "n/a");
    for (int id : {21, 25, 65, 15, 18, 19, 5, SourceForm::kModeCaption})
        EXPECT_FALSE(f.control(id)->isVisible()) << id;

    // A name typed into the empty field makes an instrument of that name in
    // the first free slot; the next sample joins its group.
    control<vgl::TextEdit>(f, 22).setTextString("Probe");
    f.handle(22, vgl::MsgValueChanged, nullptr);
    ASSERT_TRUE(engine.hasInstrument(0));
    EXPECT_EQ(engine.instrument(0)->name, "Probe");
    EXPECT_EQ(panel->currentInstrument(), 0);
    EXPECT_TRUE(panel->addToCurrentGroup);
    EXPECT_EQ(control<vgl::TextEdit>(f, 22).text(), "Probe");
    // It listens where the panel says: the channel menu shows its channel.
    EXPECT_EQ(
        control<vgl::ButtonMenu>(f, 65).menu().selectedIndex(), engine.instrument(0)->midiChannel.load());
}

TEST_F(SourcePanel, TheSamplerFormShowsTheFilesOwnRateBitsAndChannels)
{
    struct Case {
        std::int32_t rate, bits, channels;
        double loadRatio;
        const char* text;
    } const cases[] = {
        {44100, 16, 1, 1.0, "sample rate 44100\nbits 16\nChannels 1"},
        // Converted to a 48 kHz engine on loading: still the file's 44.1 kHz.
        {48000, 24, 2, 44100.0 / 48000.0, "sample rate 44100\nbits 24\nChannels 2"},
        {48000, 32, 2, 0.0, "sample rate 48000\nbits 32\nChannels 2"},
    };
    for (const Case& c : cases) {
        SampleData s;
        s.rate = c.rate;
        s.bits = c.bits;
        s.channels = c.channels;
        s.loadRatio = c.loadRatio;
        EXPECT_EQ(AmpSubSamplerForm::sampleInfoText(s), c.text);
    }
    // The form shows all three lines of its zone's sample.
    instrumentWithZone(44100);
    SourceForm& f = openPanel();
    panel->selectInstrument(0);
    f.update(31);
    auto* info = dynamic_cast<vgl::TextEdit*>(f.modeHost()->samplerForm()->control(1));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->text(), "sample rate 44100\nbits 16\nChannels 1");
}

// --- The source-mode forms -------------------------------------------------------

TEST_F(SourcePanel, TheModeFormFollowsTheSourceMode)
{
    instrumentWithZone(44100);
    SourceForm& f = openPanel();
    SourceSub& host = *f.modeHost();
    ASSERT_TRUE(host.samplerForm() && host.timeForm() && host.beatForm());
    ASSERT_TRUE(host.samplerForm()->bound() && host.timeForm()->bound() && host.beatForm()->bound());
    const std::pair<std::int32_t, AmpSubForm*> cases[]
        = {{0, host.samplerForm()}, {5, host.timeForm()}, {4, host.beatForm()}, {0, host.samplerForm()}};
    for (const auto& [playbackMode, form] : cases) {
        ins->group(0)->playback.playbackMode.store(playbackMode);
        f.update(31);
        EXPECT_EQ(host.shownForm(), form) << playbackMode;
    }
    host.showModeForm(-1); // no such mode: the form stays
    EXPECT_EQ(host.shownForm(), host.samplerForm());

    // In beat slicing the envelope knobs take the level knobs' places: only
    // the captions of the knobs shown are drawn, never two over each other.
    ins->group(0)->playback.playbackMode.store(4);
    f.update(31);
    AmpSubForm& beat = *host.beatForm();
    ASSERT_EQ(host.shownForm(), &beat);
    for (const auto& [level, envelope] : {std::pair{19, 51}, std::pair{48, 50}})
        EXPECT_NE(beat.control(level)->isVisible(), beat.control(envelope)->isVisible()) << level;
}

TEST_F(SourcePanel, TheOutputMenuListsStereoPairsThenMonoOutputs)
{
    instrumentWithZone(44100);
    gProgramSettings.numOutStereo = 4;
    gProgramSettings.numOutMono = 4;
    SourceForm& f = openPanel();
    f.update(31);
    AmpSubForm& form = *f.modeHost()->samplerForm();
    vgl::ButtonMenu& out = *form.outputMenu();
    ASSERT_EQ(out.menu().count(), 8);
    EXPECT_EQ(out.menu().item(0).text, "Output 1 2");
    EXPECT_EQ(out.menu().item(3).text, "Output 7 8");
    EXPECT_EQ(out.menu().item(4).text, "Output 9 [mono]");
    EXPECT_EQ(out.menu().item(7).text, "Output 12 [mono]");
    out.setSelectedItem(4);
    form.handle(25, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(ins->output.load(), 4);
    f.update(31);
    EXPECT_EQ(out.menu().itemCheck(4), 1);
    EXPECT_EQ(out.style().text(), "Out 9");

    gProgramSettings.numOutStereo = 8;
    gProgramSettings.numOutMono = 0;
    out.setSelectedItem(4);
    form.handle(25, vgl::MsgValueChanged, nullptr);
    f.update(31);
    EXPECT_EQ(out.style().text(), "9 / 10");
    gProgramSettings.numOutStereo = gProgramSettings.numOutMono = 0;
}

TEST_F(SourcePanel, TurningALoopOnSpansAnEmptyLoopToTheSampleEnd)
{
    Zone* z = instrumentWithZone(44100);
    SourceForm& f = openPanel();
    f.update(31);
    ins->group(0)->selectedForEdit = 1;
    z->loops[0].loopStart = 1000;
    z->loops[0].loopLength = 2;
    auto& loopMenu = *dynamic_cast<vgl::ButtonMenu*>(f.modeHost()->samplerForm()->control(26));
    loopMenu.setSelectedItem(1); // "->"
    f.modeHost()->samplerForm()->handle(26, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(z->loops[0].mode, 3);
    EXPECT_EQ(z->loops[0].alternatingLoop, 0);
    EXPECT_EQ(z->loops[0].loopStart + z->loops[0].loopLength, 44100);
}

/// A pointer event of the sensitivity knob as its change message carries it.
struct KnobEvent {
    uia::MouseEvent mouse;
    vgl::SourceEvent source;
    KnobEvent(int code, int button, int action, std::int32_t modifiers = 0)
    {
        mouse.button = button;
        mouse.action = action;
        mouse.modifiers = modifiers;
        source = {code, &mouse};
    }
};

TEST_F(SourcePanel, CtrlClickOnTheVolumeKnobAssignsTheControllerTheDialogAnswers)
{
    instrumentWithZone(44100);
    ins->group(0)->playback.playbackMode.store(4);
    SourceForm& f = openPanel();
    f.update(31);
    AmpSubBeatForm& beat = *f.modeHost()->beatForm();
    double asked = -1;
    registerDialog(dialog::kAutomation, [&](DialogRequest& r) {
        asked = r.value("target", -1);
        r.values["type"] = AutomationObject::kMidiController;
        r.values["controller"] = 7;
        r.values["softTakeOver"] = 0;
        return 1;
    });
    KnobEvent ctrl(uia::EvMouseButton, 1, 2, uia::KeyCtrl);
    beat.handle(18, vgl::MsgValueChanged, &ctrl.source);
    clearDialogRegistry();
    EXPECT_EQ(asked, 116.0);
    const AutomationObject* volume = engine.findAutomation(0, 0, -1, AutomationObject::kMidiController, 116);
    ASSERT_NE(volume, nullptr) << "the dialog's answer is applied";
    EXPECT_EQ(volume->controller, 7);
    EXPECT_FALSE(volume->softTakeOver);
}

TEST_F(SourcePanel, TheSensitivityKnobHoldsTheEngineOnlyThroughALeftDrag)
{
    Zone* z = instrumentWithZone(44100);
    ins->group(0)->playback.playbackMode.store(4);
    SourceForm& f = openPanel();
    f.update(31);
    engine.activate();
    AmpSubBeatForm& beat = *f.modeHost()->beatForm();
    auto& knob = *dynamic_cast<vgl::Selector*>(beat.control(27));

    // A wheel step and a right-press reset are single edits.
    for (KnobEvent event : {KnobEvent(uia::EvMouseWheel, 120, 0), KnobEvent(uia::EvMouseButton, 2, 1)}) {
        knob.setValue(0.6f);
        beat.handle(27, vgl::MsgValueChanged, &event.source);
        EXPECT_FALSE(beat.sensitivityDragHeld());
        EXPECT_FALSE(engine.processingSuspended());
    }
    // A left drag holds it from the press to the release.
    KnobEvent press(uia::EvMouseButton, 1, 1), move(uia::EvMouseMove, 1, 0),
        release(uia::EvMouseButton, 1, 2);
    beat.handle(27, vgl::MsgValueChanged, &press.source);
    EXPECT_TRUE(beat.sensitivityDragHeld());
    EXPECT_TRUE(engine.processingSuspended());
    beat.handle(27, vgl::MsgValueChanged, &move.source);
    EXPECT_TRUE(engine.processingSuspended());
    beat.handle(27, vgl::MsgValueChanged, &release.source);
    EXPECT_FALSE(beat.sensitivityDragHeld());
    EXPECT_FALSE(engine.processingSuspended());
    // A drag that loses the pointer ends too.
    beat.handle(27, vgl::MsgValueChanged, &press.source);
    ASSERT_TRUE(engine.processingSuspended());
    beat.doEvent(uia::EvCaptureLost, nullptr);
    EXPECT_FALSE(engine.processingSuspended());

    // Ctrl divides the sample evenly: 0.5 gives trunc(0.5 * 128) + 2 slices.
    KnobEvent ctrl(uia::EvMouseButton, 1, 2, uia::KeyCtrl);
    knob.setValue(0.5f);
    ASSERT_FLOAT_EQ(knob.value(), 0.5f);
    beat.handle(27, vgl::MsgValueChanged, &ctrl.source);
    EXPECT_EQ(z->sliceMarkers.count() - 1, 66);
    EXPECT_EQ(dynamic_cast<vgl::TextEdit*>(beat.control(8))->text(), "slices: 66");

    // A drag whose form closes before its release lets the audio go on.
    beat.handle(27, vgl::MsgValueChanged, &press.source);
    ASSERT_TRUE(engine.processingSuspended());
    engine.attachEditor(nullptr);
    panel.reset();
    EXPECT_FALSE(engine.processingSuspended());
}

TEST_F(SourcePanel, SliceOrderSortsShufflesAndTakesPositionsFromOthers)
{
    instrumentWithZone(44100);
    ins->group(0)->playback.playbackMode.store(4);
    SourceForm& f = openPanel();
    ASSERT_TRUE(engine.setZoneSliceGrid(0, 0, 6));
    mapSlices();
    f.update(31);
    const std::int32_t n = ins->zone(0)->sliceMarkers.count() - 1;
    auto positions = [&] {
        std::vector<std::int32_t> p;
        for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
            if (ins->zone(i)->sourceZoneIdx == 0)
                p.push_back(
                    engine.getParameter(0, 207, kReadRaw, -1, ins->zone(i)->groupIndex, 0).word.asInt());
        return p;
    };
    ASSERT_EQ(static_cast<std::int32_t>(positions().size()), n);
    AmpSubBeatForm& beat = *f.modeHost()->beatForm();
    ins->currentZoneIdx = 0;
    beat.sortSliceOrder();
    std::vector<std::int32_t> sorted(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        sorted[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(positions(), sorted);
    for (std::uint32_t seed : {1u, 77u, 0xDEADBEEFu}) {
        beat.setSeedSource([seed] { return seed; });
        beat.randomizeSliceOrder();
        std::vector<std::int32_t> p = positions();
        std::sort(p.begin(), p.end());
        EXPECT_EQ(p, sorted) << seed; // every position exactly once
    }
}

TEST_F(SourcePanel, ChoosingAPositionMutesTheSliceThatHadIt)
{
    instrumentWithZone(44100);
    ins->group(0)->playback.playbackMode.store(4);
    SourceForm& f = openPanel();
    ASSERT_TRUE(engine.setZoneSliceGrid(0, 0, 4));
    const std::vector<std::int32_t> sliceZones = mapSlices();
    ASSERT_GE(sliceZones.size(), 3u);
    AmpSubBeatForm& beat = *f.modeHost()->beatForm();
    beat.sortSliceOrder();
    // Slice A (the first slice zone) takes position #3, which slice B (the third) has.
    const Zone* a = ins->zone(sliceZones[0]);
    const Zone* b = ins->zone(sliceZones[2]);
    panel->selectZoneObject(0, ins->zone(sliceZones[0]), true);
    panel->setCurrentGroup(a->groupIndex);
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 3);
    auto& position = *dynamic_cast<vgl::ButtonMenu*>(beat.control(2));
    ASSERT_GE(position.menu().count(), 4);
    EXPECT_EQ(position.menu().item(3).text, "position #3 / " + std::to_string(position.menu().count() - 1));
    position.setSelectedItem(3);
    beat.handle(2, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(engine.getParameter(0, 207, kReadRaw, -1, a->groupIndex, 0).word.asInt(), 2);
    EXPECT_EQ(engine.getParameter(0, 207, kReadRaw, -1, b->groupIndex, 0).word.asInt(), -1);
    EXPECT_EQ(position.style().text(), "Pos 3");
}

// --- The instrument menu ------------------------------------------------------------

TEST_F(SourcePanel, AnInstrumentListensOnTheChannelThePanelShowsWhateverItsSlot)
{
    // A patch loaded into a slot listens on the slot's channel (slot + 1),
    // and the channel menu says so; a load that fails, or an instrument
    // deleted, leaves no slot held off from the notes.
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("zorvik_channel_" + std::to_string(::getpid()));
    fs::create_directories(root);
    test::writeSineWav(root / "tone.wav", 44100, 440.0);
    std::ofstream(root / "broken.mvi") << "not a patch";
    SourceForm& f = openPanel();
    auto& channelMenu = control<vgl::ButtonMenu>(f, 65);
    auto plays = [&](std::uint8_t channel) {
        const bool sounded = engine.noteOn(channel, 36, 100, 0, 0, -1, -1, 0) >= 0;
        engine.noteOff(channel, 36, 0, 0, -1, -1, -1, 0);
        for (std::int32_t p = engine.voicePool().activeVoiceCount.load() - 1; p >= 0; --p)
            engine.voicePool().resetVoice(static_cast<std::uint16_t>(p));
        return sounded;
    };
    auto noSlotHeldOff = [&] {
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            if (const Instrument* i = engine.instrument(s); i && i->suspended.load())
                return false;
        return !engine.processingSuspended();
    };

    // Made from the sample as the browser makes one: every channel.
    ASSERT_EQ(engine.createEmptyInstrument(), 0);
    panel->selectInstrument(0);
    ASSERT_EQ(panel->addSampleZones(0, test::locationOf(root / "tone.wav"), 1, 1, 36, 1), 0);
    panel->notify(31);
    EXPECT_EQ(channelMenu.menu().selectedIndex(), 0); // OMNI
    EXPECT_TRUE(plays(1));
    EXPECT_TRUE(plays(9));
    ASSERT_EQ(savePatchFile(engine, 0, (root / "tone.mvi").string()), PatchSaveResult::Saved);
    engine.refreshSlot(0);

    for (const std::int32_t slot : {0, 1, 5}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        panel->loadFileIntoSlot(slot, test::locationOf(root / "tone.mvi"));
        panel->notify(31);
        ASSERT_TRUE(engine.hasInstrument(slot));
        const auto own = static_cast<std::uint8_t>(slot + 1);
        EXPECT_EQ(engine.instrument(slot)->midiChannel.load(), own);
        EXPECT_EQ(channelMenu.menu().selectedIndex(), own);
        EXPECT_TRUE(channelMenu.isVisible());
        EXPECT_TRUE(plays(own));
        EXPECT_FALSE(plays(own == 1 ? 2 : 1)) << "listens on one channel only";
        EXPECT_TRUE(noSlotHeldOff());
        engine.refreshSlot(slot);
    }

    // A patch that does not load into slot 1 holds nothing off: the
    // instrument of slot 0 still plays.
    panel->loadFileIntoSlot(0, test::locationOf(root / "tone.mvi"));
    oslayer::ui::headless::reset();
    panel->loadFileIntoSlot(1, test::locationOf(root / "broken.mvi"));
    oslayer::ui::headless::takeShown();
    EXPECT_TRUE(noSlotHeldOff());
    EXPECT_TRUE(plays(1));

    // Its last zone deleted, the slot is empty; a named instrument filled
    // again plays on every channel.
    panel->selectInstrument(0);
    panel->setZoneToRemove(0);
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
    f.removeZone();
    oslayer::ui::headless::takeShown();
    ASSERT_FALSE(engine.hasInstrument(0));
    EXPECT_FALSE(plays(1));
    control<vgl::TextEdit>(f, 22).setTextString("Probe");
    f.handle(22, vgl::MsgValueChanged, nullptr);
    ASSERT_TRUE(engine.hasInstrument(0));
    ASSERT_EQ(panel->addSampleZones(0, test::locationOf(root / "tone.wav"), 1, 0, 36, 1), 0);
    panel->notify(31);
    EXPECT_EQ(channelMenu.menu().selectedIndex(), engine.instrument(0)->midiChannel.load());
    EXPECT_TRUE(noSlotHeldOff());
    EXPECT_TRUE(plays(1));
    EXPECT_TRUE(plays(16));
    fs::remove_all(root);
}

TEST_F(SourcePanel, TheInstrumentMenuListsPatchFoldersAndFilesInOrder)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("zorvik_menu_" + std::to_string(::getpid()));
    const fs::path instruments = root / "Instruments";
    fs::create_directories(instruments);
    auto touch = [](const fs::path& p, const char* text = "not a patch") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    for (const char* folder : {"beta", "Alpha", "gamma"})
        touch(instruments / folder / "One.mvi");
    touch(instruments / "Multis" / "Set.mvm"); // no instrument at any depth: left out
    touch(instruments / "Piano.MVI");
    touch(instruments / "Strings" / "Solo Violin.mvi");
    touch(instruments / "Strings" / "readme.txt");
    touch(instruments / "Odd" / "back\\slash.mvi");
    fs::create_directory_symlink("..", instruments / "Strings" / "up"); // a loop back to Instruments

    LocationPath content;
    content.fromText(root.string().c_str(), root.string().size(), LocationPath::kSlash);
    const LocationPath before = ProgramSettings::contentFolder();
    ProgramSettings::setContentDir(content);
    SourceForm& f = openPanel();
    ProgramSettings::setContentDir(before);

    vgl::PopupMenu& menu = dynamic_cast<vgl::ButtonMenu*>(f.control(82))->menu();
    std::vector<std::string> top;
    for (int i = 0; i < menu.count(); ++i)
        top.push_back(menu.item(i).text);
    EXPECT_EQ(top,
        (std::vector<std::string>{"Delete Instrument", "save instrument", "", "Alpha", "beta", "gamma", "Odd",
            "Strings", "Piano"}));
    EXPECT_TRUE(menu.item(2).separator);
    const vgl::PopupMenu* strings = menu.item(7).subMenu.get();
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->count(), 1); // the link back up adds nothing
    EXPECT_EQ(strings->item(0).text, "Solo Violin");
    const vgl::PopupMenu* odd = menu.item(6).subMenu.get();
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->item(0).text, "back\\slash");

    // A file that does not load leaves the slot's channel alone.
    Instrument* other = engine.multi().createSlot(0, 44100.0f, 0.0f, &engine.voicePool(), 0);
    other->midiChannel.store(5);
    other->present.store(1);
    f.loadInstrumentFile(0, strings->item(0).id);
    ASSERT_NE(engine.instrument(0), nullptr);
    EXPECT_EQ(engine.instrument(0)->midiChannel.load(), 5);
    fs::remove_all(root);
}

TEST_F(SourcePanel, SaveInstrumentWritesTheEditedInstrumentWhereTheChooserSays)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("zorvik_save_" + std::to_string(::getpid()));
    fs::create_directories(root);
    instrumentWithZone(4410);
    ins->name = "Pad/Warm";
    ins->fingerPrint = static_cast<std::int32_t>(CreatorCode::current());
    SourceForm& f = openPanel();
    vgl::PopupMenu& menu = control<vgl::ButtonMenu>(f, 82).menu();
    ASSERT_EQ(menu.item(1).text, "save instrument");
    auto choose = [&] {
        vgl::MenuChoice choice;
        choice.index = 1;
        choice.menu = &menu;
        vgl::ButtonMenuChoice message;
        message.choice = &choice;
        f.handle(82, vgl::MsgValueChanged, &message);
    };
    oslayer::ui::headless::reset();

    // The chooser is the instrument kind without the options panel, and it
    // proposes the instrument's name as a file name.
    std::vector<DialogRequest> asked;
    std::string answer;
    registerDialog(dialog::kSaveFile, [&](DialogRequest& r) {
        asked.push_back(r);
        r.text = answer;
        return answer.empty() ? 1 : 0;
    });
    choose(); // cancelled: nothing written
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].value("kind", -1), FileDialogs::kSaveInstrumentPlain);
    EXPECT_EQ(asked[0].text, "Pad_Warm.mvi");
    EXPECT_TRUE(fs::is_empty(root));

    const fs::path file = root / "Warm Pad.mvi";
    answer = file.string();
    ins->modified.store(1);
    choose();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(oslayer::ui::headless::takeShown().empty());
    EXPECT_EQ(ins->modified.load(), 0);
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> head(36);
    in.read(reinterpret_cast<char*>(head.data()), 36);
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8
            | static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
    };
    EXPECT_EQ(le32(0), kInstrumentPatchMagic);
    EXPECT_EQ(le32(32), CreatorCode::current()); // the stamp that marks our own patches

    // The file is a patch the loader takes (the zone's sample lives only in
    // memory here, so the loaded instrument holds its settings alone).
    ASSERT_EQ(engine.loadFile(2, test::locationOf(file)), 0);
    ASSERT_NE(engine.instrument(2), nullptr);

    // A folder that is not there: the user is told, with the reason, and the
    // instrument still counts as unsaved.
    answer = (root / "missing" / "x.mvi").string();
    ins->modified.store(1);
    choose();
    const auto shown = oslayer::ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("The instrument could not be saved to"), std::string::npos) << shown[0].text;
    EXPECT_NE(shown[0].text.find(answer), std::string::npos);
    EXPECT_EQ(ins->modified.load(), 1);
    EXPECT_FALSE(fs::exists(answer));
    clearDialogRegistry();
    fs::remove_all(root);
}

// --- Remaining switches, tempo and displays -----------------------------------

TEST_F(SourcePanel, TheMappingPanelsRemoveZoneCommandRemovesThroughThisPanel)
{
    // The mapping panel's zone menu marks the zone and hands the removal to
    // this panel: it asks with the count, removes the mapped slices stored
    // in front of the zone and then the zone itself.
    ins = engine.multi().createSlot(0, 44100.0f, 0.0f, &engine.voicePool(), 0);
    Zone* keep = addZone(0, 1000);
    std::vector<Zone*> slices{addZone(0, 1000), addZone(0, 1000)};
    Zone* source = addZone(0, 1000);
    for (std::int32_t i = 0; i < 2; ++i) {
        slices[static_cast<std::size_t>(i)]->sourceZoneIdx = ins->indexOfZone(source);
        slices[static_cast<std::size_t>(i)]->sourceZoneSliceIdx = i;
    }
    ins->present.store(1);
    openPanel(true);
    auto* map = dynamic_cast<MappingForm*>(panel->subForm(MainForm::kMapping));
    ASSERT_NE(map, nullptr);
    ins->currentZoneIdx = ins->indexOfZone(source);
    oslayer::ui::headless::reset();

    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Cancel);
    map->runZoneCommand(MappingForm::kRemoveZone, 0);
    auto shown = oslayer::ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Warning: Current Zone has 2 mapped slices. Remove Zone?");
    EXPECT_EQ(ins->zoneCount(), 4);

    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
    map->runZoneCommand(MappingForm::kRemoveZone, 0);
    oslayer::ui::headless::takeShown();
    ASSERT_EQ(ins->zoneCount(), 1);
    EXPECT_EQ(ins->zone(0), keep);
    EXPECT_EQ(panel->zoneToRemove(), -1);
    EXPECT_FALSE(engine.processingSuspended());
}

TEST_F(SourcePanel, TheMemoryLabelScalesItsUnitAndTheBeatFollowsTheTempo)
{
    struct Memory {
        std::int64_t bytes;
        const char* text;
    };
    for (const Memory& m : {Memory{0, "0 B"}, Memory{4999, "4999 B"}, Memory{5000, "4.88 kB"},
             Memory{511999, "500.00 kB"}, Memory{512000, "0.49 MB"}, Memory{3LL << 30, "3072.00 MB"}})
        EXPECT_EQ(SourceForm::memoryText(m.bytes), m.text) << m.bytes;
    struct Beat {
        float tempo;
        std::int32_t threshold;
    };
    for (const Beat& b : {Beat{320.0f, 0}, Beat{500.0f, 0}, Beat{0.0f, 9}, Beat{-5.0f, 9}, Beat{120.0f, 5},
             Beat{286.0f, 0}, Beat{285.5f, 1}})
        EXPECT_EQ(SourceForm::beatThreshold(b.tempo), b.threshold) << b.tempo;

    instrumentWithZone(44100);
    SourceForm& f = openPanel();
    f.update(31);
    f.tick();
    const std::int64_t bytes = ins->sampleMemorySize(false);
    ASSERT_GT(bytes, 0);
    EXPECT_EQ(control<vgl::Label>(f, 13).text(), SourceForm::memoryText(bytes));

    // At 320 and above the frame moves on every tick and wraps from 4 to 1.
    engine.setSongTempo(320.0f);
    std::vector<std::int32_t> frames;
    for (int i = 0; i < 6; ++i) {
        f.tick();
        frames.push_back(f.beatFrame());
    }
    EXPECT_EQ(frames, (std::vector<std::int32_t>{1, 2, 3, 4, 1, 2}));
}

TEST_F(SourcePanel, TheTempoKnobAndFieldWriteTheEngineTempo)
{
    instrumentWithZone(88200);
    SourceForm& f = openPanel();
    engine.setSongTempo(5.0f); // below 10: replaced at the next update
    f.update(31);
    EXPECT_FLOAT_EQ(engine.songTempo(), 120.0f);
    EXPECT_FLOAT_EQ(control<vgl::ValueEdit>(f, 81).value(), 120.0f);

    control<vgl::ValueEdit>(f, 81).setValue(90.0f);
    f.handle(81, vgl::MsgValueChanged, nullptr);
    EXPECT_FLOAT_EQ(engine.songTempo(), 90.0f);
    const float knobAt90 = control<vgl::Selector>(f, 58).value();
    EXPECT_NEAR(knobAt90, 90.0f / 320.0f, 1e-3f);

    control<vgl::Selector>(f, 58).setValue(0.5f);
    f.handle(58, vgl::MsgValueChanged, nullptr);
    EXPECT_FLOAT_EQ(engine.songTempo(), 160.0f);
    EXPECT_FLOAT_EQ(control<vgl::ValueEdit>(f, 81).value(), 160.0f);

    // The bar-length switch: the zone's flag, and the editor's marker at one
    // 4/4 bar of the engine tempo.
    control<vgl::Switch>(f, 28).setSwitchState(1);
    f.handle(28, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(ins->zone(0)->mRetriggerInfo.active, 1);
    EXPECT_EQ(ins->zone(0)->viewTempoLength, 1);
    EXPECT_EQ(f.sampleEditor()->tempoLength(), 66150); // 1.5 s at 160 BPM
    control<vgl::Switch>(f, 28).setSwitchState(0);
    f.handle(28, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(ins->zone(0)->mRetriggerInfo.active, 0);
    EXPECT_EQ(ins->zone(0)->viewTempoLength, 0);

    // The transport switch and Space agree with the engine.
    control<vgl::Switch>(f, 29).setSwitchState(0);
    f.handle(29, vgl::MsgValueChanged, nullptr);
    EXPECT_EQ(engine.clockRunning(), 0);
    f.update(31);
    EXPECT_EQ(control<vgl::Switch>(f, 29).switchState(), 0u);
}

TEST_F(SourcePanel, EditAllSendsTheKnobToGroupZeroForEveryGroup)
{
    // The edited zone sits in group 1; "edit all" names group 0 and every
    // group is edit-selected, so both take the tune.
    instrumentWithZone(44100);
    ins->addGroup(0, 44100.0f, 120.0f);
    ins->currentZoneIdx = ins->indexOfZone(addZone(1, 44100));
    SourceForm& f = openPanel();
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 0);
    vgl::MenuChoice item;
    item.index = 2;
    vgl::ButtonMenuChoice choice;
    choice.choice = &item;
    f.handle(21, vgl::MsgValueChanged, &choice);
    ASSERT_EQ(f.editMode(), 2);
    EXPECT_EQ(ins->group(0)->selectedForEdit, 1);
    EXPECT_EQ(ins->group(1)->selectedForEdit, 1);
    auto& knob = control<vgl::Selector>(f, 34);
    knob.setValue(0.75f);
    g_sent.clear();
    f.handle(34, vgl::MsgValueChanged, nullptr);
    // The engine visits every edit-selected group and the named one last.
    std::map<std::int32_t, std::vector<std::int32_t>> visits;
    for (const Sent& sent : g_sent)
        visits[sent.id].push_back(sent.group);
    for (std::int32_t id : {277, 118}) {
        SCOPED_TRACE(id);
        ASSERT_FALSE(visits[id].empty());
        EXPECT_EQ(visits[id].back(), 0);
        EXPECT_NE(std::find(visits[id].begin(), visits[id].end(), 1), visits[id].end());
    }
    const float g0 = engine.getParameter(0, 118, kReadRaw, -1, 0, 0).word.asFloat();
    const float g1 = engine.getParameter(0, 118, kReadRaw, -1, 1, 0).word.asFloat();
    EXPECT_FLOAT_EQ(g0, g1);
    EXPECT_NE(g0, 1.0f) << "the tune moved off its default";
}

TEST_F(SourcePanel, TempoSyncSetsTheSpeedRatioOnlyWithAZoneTempo)
{
    instrumentWithZone(88200);
    ins->group(0)->playback.playbackMode.store(5);
    SourceForm& f = openPanel();
    engine.setSongTempo(120.0f);
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 2);
    ASSERT_TRUE(f.control(30)->isVisible());
    struct Case {
        float zoneTempo;
        std::vector<std::int32_t> sent;
    };
    for (const Case& c : {Case{0.0f, {193}}, Case{100.0f, {277, 32, 193}}}) {
        SCOPED_TRACE(c.zoneTempo);
        ins->zone(0)->origTempo = c.zoneTempo;
        engine.setParameter(0, 193, ParameterWord::ofInt(0), -1, 0, 0);
        control<vgl::Switch>(f, 30).setSwitchState(1);
        g_sent.clear();
        f.handle(30, vgl::MsgValueChanged, nullptr);
        std::vector<std::int32_t> ids;
        for (const Sent& s : g_sent)
            if (ids.empty() || ids.back() != s.id)
                ids.push_back(s.id);
        EXPECT_EQ(ids, c.sent);
    }
    // 120 over 100: the group plays at 1.2.
    EXPECT_NEAR(control<vgl::ValueEdit>(f, 66).value(), 1.2f, 1e-3f);
}

TEST_F(SourcePanel, GlobalAsksBeforeTheSliceMappingGoes)
{
    instrumentWithZone(44100);
    collapsedSlices(4);
    SourceForm& f = openPanel();
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 3);
    ASSERT_EQ(ins->zoneCount(), 5);
    oslayer::ui::headless::reset();

    auto& global = control<vgl::Switch>(f, 9);
    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Cancel);
    global.setSwitchState(1);
    f.handle(9, vgl::MsgValueChanged, nullptr);
    auto shown = oslayer::ui::headless::takeShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(
        shown[0].text, "Going back to Global Edit Mode requires all previous Slice Mapping to be removed");
    EXPECT_EQ(global.switchState(), 0u);
    EXPECT_EQ(ins->zoneCount(), 5);

    oslayer::ui::headless::pushAnswer(oslayer::ui::AlertButton::Ok);
    global.setSwitchState(1);
    g_sent.clear();
    g_suspendedDuring.clear();
    f.handle(9, vgl::MsgValueChanged, nullptr);
    oslayer::ui::headless::takeShown();
    EXPECT_EQ(ins->zoneCount(), 1);
    std::int32_t onePlace = -1;
    ASSERT_FALSE(g_sent.empty());
    EXPECT_EQ(g_sent.back().id, 194);
    EXPECT_TRUE(g_suspendedDuring.back());
    onePlace = engine.getParameter(0, 194, kReadRaw, -1, 0, 0).word.asInt();
    EXPECT_EQ(onePlace, 1);
    EXPECT_EQ(control<vgl::Switch>(f, 27).switchState(), 0u);
    EXPECT_EQ(f.sourceMode(), 1);
    EXPECT_FALSE(engine.processingSuspended());

    // Outside source mode 3 the switch asks nothing.
    global.setSwitchState(1);
    f.handle(9, vgl::MsgValueChanged, nullptr);
    EXPECT_TRUE(oslayer::ui::headless::takeShown().empty());
}

TEST_F(SourcePanel, ASliceClickPlaysItsMappedZoneAloneOnKey127)
{
    instrumentWithZone(44100);
    const std::vector<std::int32_t> zones = collapsedSlices(4);
    ins->midiChannel.store(3);
    SourceForm& f = openPanel();
    f.update(31);
    ASSERT_EQ(f.sourceMode(), 3);
    auto queued = [&] {
        std::vector<std::array<int, 3>> out;
        for (LocalMidiEvent& e : EngineProbe::localMidiEvents(engine))
            if (e.used.load() == LocalMidiEvent::kReady) {
                out.push_back({e.status, e.data1, e.data2});
                e.used.store(LocalMidiEvent::kFree);
            }
        return out;
    };
    queued();
    SampleEditorMessage m;
    m.action = 18;
    m.value1 = 2;
    m.value2 = 2; // press
    f.onSampleEditorAction(m);
    const Zone* slice = ins->zone(zones[2]);
    EXPECT_EQ(slice->rootKey, 127);
    EXPECT_EQ(slice->lowKey, 127);
    EXPECT_EQ(slice->highKey, 127);
    EXPECT_EQ(ins->zone(zones[1])->rootKey, 60) << "only the clicked slice moves";
    EXPECT_EQ(queued(), (std::vector<std::array<int, 3>>{{0x92, 127, 100}}));
    EXPECT_EQ(ins->currentZoneIdx, zones[2]);

    m.value2 = 0; // release
    f.onSampleEditorAction(m);
    EXPECT_EQ(slice->rootKey, 60);
    EXPECT_EQ(slice->lowKey, 60);
    EXPECT_EQ(slice->highKey, 60);
    EXPECT_EQ(queued(), (std::vector<std::array<int, 3>>{{0x82, 127, 0}}));
    EXPECT_FALSE(engine.processingSuspended());

    // A slice without a mapped zone plays nothing.
    ins->currentZoneIdx = 0;
    m.value1 = 9;
    m.value2 = 2;
    f.onSampleEditorAction(m);
    EXPECT_TRUE(queued().empty());
}

TEST_F(SourcePanel, SamplesDroppedOnTheNameOrTheWaveformBecomeZonesOfTheMappingPanel)
{
    // The name field and the editor take the drag; the mapping panel adds the
    // files from its first free key. Anywhere else the panel leaves the drag
    // to the window, which loads dropped files as instruments.
    Zone* first = instrumentWithZone(1000);
    first->lowKey = first->highKey = first->rootKey = 36;
    SourceForm& f = openPanel(true);
    f.update(31);
    const std::filesystem::path folder
        = std::filesystem::temp_directory_path() / ("zorvik-source-drop-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path wav = folder / "hit.wav";
    test::writeSineWav(wav, 4410, 440.0);
    FileList list;
    FilePath file;
    file.assign(wav.string());
    list.append(file);
    uia::DragInfo drag;
    drag.type = uia::kFileListDragType;
    drag.data = &list;
    auto centre = [](const vgl::Control& c) {
        const uia::Rect& r = c.bounds();
        return std::pair<int, int>{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    };
    ASSERT_NE(f.sampleEditor(), nullptr);
    const std::pair<int, int> name = centre(control<vgl::TextEdit>(f, 22));
    const std::pair<int, int> editor = centre(*f.sampleEditor());
    const std::pair<int, int> elsewhere = centre(control<vgl::Selector>(f, 50));
    struct Case {
        std::pair<int, int> at;
        bool taken;
        std::int32_t zones;
    };
    for (const Case& c : {Case{name, true, 2}, Case{editor, true, 3}, Case{elsewhere, false, 3}}) {
        drag.x = c.at.first;
        drag.y = c.at.second;
        EXPECT_EQ(f.handleEvent(uia::EvDragOver, &drag), c.taken) << c.at.first << "," << c.at.second;
        f.handleEvent(uia::EvDrop, &drag);
        ASSERT_EQ(ins->zoneCount(), c.zones) << c.at.first << "," << c.at.second;
    }
    for (std::int32_t i = 1; i < 3; ++i) {
        const Zone* z = ins->zone(i);
        ASSERT_NE(z->sample, nullptr);
        std::string native;
        z->sample->path.toNativePath(native);
        EXPECT_EQ(native, wav.string());
        EXPECT_NE(z->lowKey, 36) << "a free key, not the zone already there";
    }
    EXPECT_NE(ins->zone(1)->lowKey, ins->zone(2)->lowKey);
    EXPECT_FALSE(engine.processingSuspended());
    std::filesystem::remove_all(folder);
}

TEST_F(SourcePanel, TheEditorDragsTheEdgesOfTheZonesLoop)
{
    // A forward loop over the whole sample: its end edge is under the
    // pointer at the loop's right end, not just after a loop was picked.
    Zone* z = instrumentWithZone(44100);
    z->loops[0].loopStart = 0;
    z->loops[0].loopLength = 44100;
    z->loops[0].mode = 3;
    SourceForm& f = openPanel();
    f.update(31);
    SampleEditor& e = *f.sampleEditor();
    EXPECT_EQ(e.selectedLoop(), 0);
    const double p = e.framesPerPixel();
    const int left = e.clientRect.left + e.scrollX;
    const int end = left + static_cast<int>(std::trunc(44100 / p));
    const int y = (e.waveArea().top + e.waveArea().bottom) / 2;
    EXPECT_EQ(e.hitTest(end - 1, y, false), SampleEditor::kLoopEnd);
    EXPECT_EQ(e.hitTest(left + 1, y, false), SampleEditor::kLoopStart);
    EXPECT_EQ(e.hitTest((left + end) / 2, y, false), SampleEditor::kLoopBody);
}

/// The mapping panel's place taken by a form that only records the keys
/// the source panel plays through it.
class MappingStandIn : public AppForm, public MappingRole {
public:
    bool load(int) override
    {
        setSize({796, 116});
        return true;
    }
    void refresh() override { }
    void playKey(std::int32_t key, bool down, std::int32_t a, std::int32_t b) override
    {
        played.push_back({key, down ? 1 : 0, a, b});
    }
    static inline std::vector<std::array<int, 4>> played;
};

TEST_F(SourcePanel, SwitchesOpenTheirDialogsAndPlayThroughTheMappingPanel)
{
    // Tempo (26) and options (45) open their dialogs; the mapped switch (27)
    // asks the slice mapping dialog only while no slice is mapped, and a
    // cancelled dialog turns it off again; play (31) holds the zone's root
    // key and releases its whole key range.
    Zone* z = instrumentWithZone(44100);
    z->rootKey = 62;
    z->lowKey = 60;
    z->highKey = 63;
    ASSERT_TRUE(engine.setZoneSliceGrid(0, 0, 4));
    ins->group(0)->playback.playbackMode.store(4);
    vgl::registerFormClass("MappingForm", [] { return static_cast<vgl::Form*>(new MappingStandIn); });
    MappingStandIn::played.clear();
    std::vector<std::string> opened;
    std::int32_t sliceMapAnswer = 1;
    std::map<std::string, double> sliceMapInputs;
    clearDialogRegistry();
    for (const char* name : {dialog::kTempo, dialog::kOptions, dialog::kSliceMap})
        registerDialog(
            name, [&opened, &sliceMapAnswer, &sliceMapInputs, name](DialogRequest& r) -> std::int32_t {
                opened.push_back(name);
                if (std::string(name) != dialog::kSliceMap)
                    return 1;
                sliceMapInputs = r.values;
                // What the slice mapping dialog answers with its defaults.
                r.values["firstKey"] = 70;
                r.values["attack"] = 0.75;
                r.values["release"] = 12.5;
                return sliceMapAnswer;
            });
    SourceForm& f = openPanel();
    f.update(31);
    auto press = [&](int id, bool on) {
        control<vgl::Switch>(f, id).setSwitchState(on ? 1 : 0);
        f.handle(id, vgl::MsgValueChanged, nullptr);
    };
    auto sent194 = [&] {
        return std::count_if(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.id == 194; });
    };

    press(26, true);
    press(45, true);
    EXPECT_EQ(opened, (std::vector<std::string>{dialog::kTempo, dialog::kOptions}));

    opened.clear();
    g_sent.clear();
    press(27, true); // cancelled
    EXPECT_EQ(opened, std::vector<std::string>{dialog::kSliceMap});
    // The dialog starts from the first free key above the zone, the four
    // slices, one bar of 4/4 (the zone has no signature of its own) and the
    // zone's one second.
    EXPECT_EQ(sliceMapInputs,
        (std::map<std::string, double>{{"numerator", 4}, {"denominator", 4}, {"firstKey", 64}, {"slices", 4},
            {"lengthMs", 1000.0}, {"beats", 0}, {"bars", 1}}));
    EXPECT_EQ(control<vgl::Switch>(f, 27).switchState(), 0u);
    EXPECT_EQ(sent194(), 0);
    EXPECT_EQ(ins->zoneCount(), 1);

    opened.clear();
    sliceMapAnswer = 0;
    press(27, true); // OK: the slices play from zones of their own
    EXPECT_EQ(opened, std::vector<std::string>{dialog::kSliceMap});
    EXPECT_EQ(sent194(), 2) << "the main panel's and the switch's";
    EXPECT_EQ(control<vgl::Switch>(f, 27).switchState(), 1u);

    mapSlices();
    opened.clear();
    g_sent.clear();
    press(27, true); // already mapped: no question
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(sent194(), 1);

    ins->currentZoneIdx = 0;
    f.update(31);
    MappingStandIn::played.clear();
    press(31, true);
    press(31, false);
    EXPECT_EQ(MappingStandIn::played,
        (std::vector<std::array<int, 4>>{
            {62, 1, 1, 0}, {60, 0, 1, 0}, {61, 0, 1, 0}, {62, 0, 1, 0}, {63, 0, 1, 0}}));
    clearDialogRegistry();
}

TEST_F(SourcePanel, TheCaptionsOfTheFormCoverNoControl)
{
    // Captions are decoration: each must show its text across its own box
    // and leave every control free but the frames under them and the empty
    // labels that draw nothing.
    SourceForm& f = openPanel();
    auto meets = [](const uia::Rect& a, const uia::Rect& b) {
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    };
    auto isCaption = [](const vgl::Control* c) {
        const auto* label = dynamic_cast<const vgl::Label*>(c);
        return label && !label->text().empty() && label->style().font();
    };
    std::vector<std::string> captions;
    for (vgl::Control* c : f.controls()) {
        if (!isCaption(c))
            continue;
        const auto* label = dynamic_cast<const vgl::Label*>(c);
        const uia::Rect box = label->bounds();
        const std::string& text = label->text();
        captions.push_back(text);
        SCOPED_TRACE(text);
        const vgl::Style& style = label->style();
        EXPECT_LE(style.font()->textWidth(text.c_str(), static_cast<int>(text.size())),
            box.width() - style.leftInset - style.rightInset);
        // Text taller than its box spills over its neighbours.
        EXPECT_LE(style.font()->height(), box.height());
        for (vgl::Control* other : f.controls()) {
            const auto* plain = dynamic_cast<const vgl::Label*>(other);
            const bool frame = other->id() >= 1 && other->id() <= 4;
            if (other == c || frame || (plain && !isCaption(plain)))
                continue;
            EXPECT_FALSE(meets(box, other->bounds())) << "covers control " << other->id();
        }
    }
    for (const char* named : {"MAIN", "VOL", "TEMPO"})
        EXPECT_NE(std::find(captions.begin(), captions.end(), named), captions.end()) << named;
}

TEST_F(SourcePanel, EveryCaptionStandsOverWhatItNames)
{
    // A caption names what lies right under it: within a few pixels below
    // its box comes a control, or another caption that stands over one (a
    // name of two lines). A caption over empty space names nothing.
    SourceForm& f = openPanel();
    constexpr int kGap = 10;
    auto text = [](const vgl::Control* c) -> const std::string* {
        const auto* label = dynamic_cast<const vgl::Label*>(c);
        return label && label->style().font() ? &label->text() : nullptr;
    };
    auto isCaption = [&](const vgl::Control* c) { return text(c) && !text(c)->empty(); };
    // Frames and labels that draw nothing are background.
    auto isBackground = [&](const vgl::Control* c) {
        return (c->id() >= 1 && c->id() <= 4) || (text(c) && text(c)->empty());
    };
    std::function<bool(const vgl::Control*)> standsOverSomething = [&](const vgl::Control* caption) {
        const uia::Rect box = caption->bounds();
        for (vgl::Control* other : f.controls()) {
            const uia::Rect o = other->bounds();
            if (other == caption || isBackground(other) || o.left >= box.right || box.left >= o.right
                || o.top < box.bottom || o.top > box.bottom + kGap)
                continue;
            if (!isCaption(other) || standsOverSomething(other))
                return true;
        }
        return false;
    };
    int captions = 0;
    for (vgl::Control* c : f.controls())
        if (isCaption(c)) {
            ++captions;
            EXPECT_TRUE(standsOverSomething(c)) << "\"" << *text(c) << "\" (label " << c->id() << ")";
        }
    EXPECT_GE(captions, 7);
}

TEST_F(SourcePanel, EveryTextOfTheFormFitsInsideItsBox)
{
    // The panel's small fields and switches draw their text inside the box
    // less its insets; a font taller or a text wider than that is cut. The
    // texts are the widest the panel shows: a channel, a large memory size,
    // long tempos and tunings.
    Zone* z = instrumentWithZone(44100);
    z->origTempo = 999.0f;
    ins->midiChannel.store(16);
    SourceForm& f = openPanel();
    f.update(31);
    control<vgl::ValueEdit>(f, 66).setValue(-24.0f);
    control<vgl::ValueEdit>(f, 81).setValue(320.0f);
    control<vgl::ValueEdit>(f, 77).setValue(999.0f);
    control<vgl::Label>(f, 13).setText("500.00 kB");
    int checked = 0;
    for (vgl::Control* c : f.controls()) {
        const vgl::Style* style = nullptr;
        std::vector<std::string> texts;
        if (const auto* s = dynamic_cast<const vgl::Switch*>(c)) {
            style = &s->style();
            texts.push_back(s->style().text());
            if (const auto* menu = dynamic_cast<const vgl::ButtonMenu*>(c); menu && c->id() == 65)
                for (int i = 0; i < menu->menu().count(); ++i)
                    texts.push_back(menu->menu().item(i).text);
        } else if (const auto* v = dynamic_cast<const vgl::ValueEdit*>(c)) {
            style = &v->style();
            texts.push_back(v->text());
        } else if (const auto* l = dynamic_cast<const vgl::Label*>(c)) {
            style = &l->style();
            texts.push_back(l->text());
        }
        const bool shows
            = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); });
        if (!style || !style->font() || !c->isVisible() || !shows)
            continue;
        const uia::Rect& box = c->bounds();
        SCOPED_TRACE("control " + std::to_string(c->id()));
        EXPECT_LE(style->font()->height(), box.height() - style->topInset - style->bottomInset);
        for (const std::string& text : texts) {
            if (text.empty())
                continue;
            EXPECT_LE(style->font()->textWidth(text.c_str(), static_cast<int>(text.size())),
                box.width() - style->leftInset - style->rightInset)
                << '"' << text << '"';
            ++checked;
        }
    }
    EXPECT_GE(checked, 20);
}

} // namespace
} // namespace zorvik
