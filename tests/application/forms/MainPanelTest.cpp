// The main panel: its sub-forms by class name (pending frames where a panel
// is missing), the change flags reaching the panels' roles, the layout with
// and without the browser, the selection and the audio thread's displays.
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "Engine/Parameters/AutomationObject.h"
#include "application/forms/AppForm.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "application/forms/NoteValues.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zorvik {
namespace {

std::string g_log;

/// A panel of every role that logs the calls it gets, loaded without a
/// form resource at its place's size.
class RolePanel : public AppForm,
                  public SourceRole,
                  public MappingRole,
                  public RefreshRole,
                  public EffectRole {
public:
    bool load(int frmId) override
    {
        for (int p = 0; p < MainForm::kPlaceCount; ++p)
            if (MainForm::placeInfo(p).frmId == frmId) {
                name = MainForm::placeInfo(p).className;
                setSize({MainForm::placeInfo(p).width, MainForm::placeInfo(p).height});
            }
        return true;
    }
    void update(std::int32_t flags) override { g_log += name + ".update(" + std::to_string(flags) + ");"; }
    void refresh() override { g_log += name + ".refresh;"; }
    void resetEditors() override { g_log += name + ".resetEditors;"; }
    void refreshPanel() override { g_log += name + ".refresh;"; }
    void update() override { g_log += name + ".update;"; }
    void onNotify(std::int32_t flags) override
    {
        g_log += name + ".onNotify(" + std::to_string(flags) + ");";
    }
    void highlightKey(std::int32_t key, bool on) override
    {
        g_log += name + ".key(" + std::to_string(key) + (on ? ",on);" : ",off);");
    }
    void setPitchBendDisplay(float v) override { g_log += name + ".bend(" + std::to_string(v) + ");"; }
    void signalActivity() override { g_log += name + ".activity;"; }
    std::string name;
};

vgl::Form* makeRolePanel()
{
    return new RolePanel;
}

class MainPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!engineHeapExists())
            createEngineHeap();
        vgl::clearFormRegistry();
        g_log.clear();
    }
    void TearDown() override { vgl::clearFormRegistry(); }
    void registerPanels()
    {
        for (const char* name : {"SourceForm", "ModSwitchForm", "ModulationForm", "EfxHeadForm", "EfxForm",
                 "MappingForm", "KeyboardForm"})
            vgl::registerFormClass(name, &makeRolePanel);
    }
    /// An instrument in slot 0 with zones on the given key ranges.
    Instrument& instrumentWith(std::initializer_list<std::pair<int, int>> ranges)
    {
        Instrument* ins = engine.multi().createSlot(0, 44100.0f, 0.0f, &engine.voicePool(), 0);
        for (auto [lo, hi] : ranges) {
            Zone* z = ins->addZone(0);
            z->lowKey = static_cast<std::uint8_t>(lo);
            z->highKey = static_cast<std::uint8_t>(hi);
        }
        ins->present.store(1);
        return *ins;
    }
    SamplerEngine engine;
};

TEST_F(MainPanel, MissingPanelsArePendingFramesOfTheirSize)
{
    MainForm panel;
    panel.setEngine(&engine);
    panel.notify(31); // before the sub-forms exist: nothing
    EXPECT_FALSE(panel.isReady());
    engine.attachEditor(&panel);
    ASSERT_TRUE(panel.isReady());
    struct Row {
        int place;
        const char* label;
        int w, h;
    };
    const Row rows[] = {
        {MainForm::kSource, "Source panel (FRM 3): not built yet", 796, 222},
        {MainForm::kModulation, "Modulation panel (FRM 1): not built yet", 796, 95},
        {MainForm::kModSwitch, "Module switch bar (FRM 2): not built yet", 796, 15},
        {MainForm::kEfxHead, "Effect head bar (FRM 18): not built yet", 796, 15},
        {MainForm::kMapping, "Mapping panel (FRM 4): not built yet", 796, 116},
        {MainForm::kEfx, "Effect panel (FRM 20): not built yet", 796, 116},
        {MainForm::kKeyboard, "Keyboard bar (FRM 7): not built yet", 796, 22},
        {MainForm::kBrowser, "Browser (FRM 25): not built yet", 194, 591},
    };
    for (const Row& r : rows) {
        auto* pending = dynamic_cast<PendingForm*>(panel.subForm(r.place));
        ASSERT_NE(pending, nullptr) << r.label;
        EXPECT_EQ(pending->label(), r.label);
        EXPECT_EQ(pending->width(), r.w) << r.label;
        if (r.place != MainForm::kBrowser) {
            EXPECT_EQ(pending->height(), r.h) << r.label;
        }
    }
    // Source, switch bar, modulation, head bar, effects, mapping stacked.
    EXPECT_EQ(panel.contentSize().width, 796);
    EXPECT_EQ(panel.contentSize().height, 222 + 15 + 95 + 15 + 116 + 116);
    // Every role call skips the missing panels.
    panel.notify(31);
    panel.notify(256);
    panel.onKey(60, true);
    panel.applyAudioDisplays();

    // The browser beside the stacked panels, as tall as they are.
    panel.showBrowser(true);
    EXPECT_EQ(panel.contentSize().width, 990);
    EXPECT_EQ(panel.subForm(MainForm::kBrowser)->height(), 222 + 15 + 95 + 15 + 116 + 116);
    panel.showBrowser(false);
    EXPECT_EQ(panel.contentSize().width, 796);

    // The keyboard bar stands in for the mapping panel, the placeholders
    // for the modulation and effect panels.
    panel.showMapping(false);
    panel.showEffects(false);
    panel.showModulation(false);
    EXPECT_TRUE(panel.subForm(MainForm::kKeyboard)->isActive());
    EXPECT_FALSE(panel.subForm(MainForm::kMapping)->isActive());
    EXPECT_TRUE(panel.subForm(MainForm::kEfxPlaceholder)->isActive());
    EXPECT_TRUE(panel.subForm(MainForm::kModulationPlaceholder)->isActive());
    EXPECT_EQ(panel.contentSize().height, 222 + 15 + 95 + 15 + 116 + 22);
    engine.attachEditor(nullptr);
}

TEST_F(MainPanel, ARegisteredPanelGetsTheChangeFlagsInTableOrder)
{
    registerPanels();
    MainForm panel;
    engine.attachEditor(&panel);
    ASSERT_NE(panel.role<SourceRole>(MainForm::kSource), nullptr);
    EXPECT_EQ(dynamic_cast<AppForm*>(panel.subForm(MainForm::kSource))->engine(), &engine);
    struct Case {
        std::int32_t flags;
        const char* calls;
    };
    const Case cases[] = {
        {31,
            "SourceForm.update(31);ModSwitchForm.refresh;ModulationForm.refresh;MappingForm.refresh;"
            "KeyboardForm.refresh;EfxHeadForm.update;EfxForm.update;MappingForm.refresh;"},
        {256,
            "SourceForm.update(256);ModSwitchForm.refresh;ModulationForm.refresh;EfxHeadForm.update;"
            "EfxForm.update;MappingForm.resetEditors;"},
        {512, "SourceForm.update(512);MappingForm.refresh;"}, {1024, "SourceForm.update(1024);"},
        {64, "MappingForm.refresh;"}, {4, "EfxForm.onNotify(4);"}, {8192, "EfxHeadForm.onNotify(8192);"},
        {7, ""}, // no such flag word
    };
    for (const Case& c : cases) {
        g_log.clear();
        panel.notify(c.flags);
        EXPECT_EQ(g_log, c.calls) << c.flags;
    }
    // Played keys and bend land on the mapping panel on the tick, not before.
    g_log.clear();
    panel.showKey(60, true);
    panel.showKey(61, true);
    panel.showKey(60, false);
    panel.showPitchBend(0.5f);
    EXPECT_EQ(g_log, "");
    panel.applyAudioDisplays();
    EXPECT_EQ(g_log,
        "MappingForm.key(60,off);MappingForm.key(61,on);MappingForm.bend(0.500000);SourceForm.activity;");
    EXPECT_EQ(panel.lastPlayedKey(), 61);
    g_log.clear();
    panel.applyAudioDisplays();
    EXPECT_EQ(g_log, "");
    engine.attachEditor(nullptr);
}

TEST_F(MainPanel, NextZoneByKeyWrapsPastTheTopOfTheKeyboard)
{
    Instrument& ins = instrumentWith({{10, 20}, {40, 50}});
    MainForm panel;
    engine.attachEditor(&panel);
    ASSERT_EQ(panel.currentInstrument(), 0);
    ins.currentZoneIdx = 0;
    panel.setCurrentKey(15);
    EXPECT_EQ(panel.nextZoneByKey(true), 1);
    EXPECT_EQ(panel.keyPosition(), 40);
    EXPECT_EQ(panel.nextZoneByKey(true), 0); // past 128, round to 10
    EXPECT_EQ(panel.keyPosition(), 10);
    EXPECT_EQ(panel.nextZoneByKey(false), 1); // down past 0
    engine.attachEditor(nullptr);
}

TEST_F(MainPanel, ZoneAtKeyTakesTheLowerIndexAndFreeKeysSkipCoveredOnes)
{
    instrumentWith({{60, 64}, {60, 60}, {120, 127}});
    MainForm panel;
    engine.attachEditor(&panel);
    Instrument& ins = *engine.instrument(0);
    EXPECT_EQ(panel.zoneAtKey(60), ins.zone(0));
    EXPECT_EQ(panel.zoneAtKey(65), nullptr);
    EXPECT_EQ(panel.firstFreeKey(58, 10), 58);
    EXPECT_EQ(panel.firstFreeKey(60, 10), 65);
    EXPECT_EQ(panel.firstFreeKey(60, 5), 60); // all covered: the start

    // The first key for slice zones stays on the keyboard.
    struct Case {
        int zone;
        int expected;
    };
    for (const Case& c : {Case{0, 65}, Case{2, 127}}) {
        EXPECT_EQ(panel.firstSliceKey(*ins.zone(c.zone)), c.expected) << c.zone;
    }
    Zone* full = ins.addZone(0);
    full->lowKey = 100;
    full->highKey = 119; // 120..127 taken: none free above
    EXPECT_EQ(panel.firstSliceKey(*full), 120);
    full->highKey = 127;
    EXPECT_EQ(panel.firstSliceKey(*full), 127);
    engine.attachEditor(nullptr);
}

TEST_F(MainPanel, DraggingAnEffectHeadSwapsItWithTheOneInItsTargetSlot)
{
    instrumentWith({{0, 127}});
    engine.newInstrument(1); // a group with the engine's defaults
    MainForm panel;
    engine.attachEditor(&panel);
    panel.selectInstrument(1);
    ASSERT_EQ(panel.currentInstrument(), 1);
    const auto position
        = [&](std::int32_t id) { return engine.getParameter(1, id, kReadRaw, -1, 0, 0).word.asInt(); };
    // Effects 0, 1, 2 in slots 1, 2, 3.
    for (auto [id, slot] : {std::pair{186, 1}, std::pair{220, 2}, std::pair{218, 3}})
        engine.setParameter(1, id, ParameterWord::ofInt(slot), -1, 0, 0);
    ASSERT_EQ(position(186), 1);
    ASSERT_EQ(position(218), 3);
    panel.setSelectedEffect(2);
    panel.moveEffectSlot(400, 0); // past the second border: the third slot
    EXPECT_EQ(position(186), 3);
    EXPECT_EQ(position(220), 2);
    EXPECT_EQ(position(218), 1);
    EXPECT_EQ(panel.selectedEffect(), 0);
    panel.moveEffectSlot(100, 0); // back to the first slot
    EXPECT_EQ(position(186), 1);
    EXPECT_EQ(position(218), 3);
    // The release point is in the head bar's own coordinates: the browser
    // beside the panels moves nothing.
    panel.showBrowser(true);
    ASSERT_TRUE(panel.browserShown());
    panel.moveEffectSlot(300, 0); // between the borders at 206 and 318
    EXPECT_EQ(position(186), 2);
    EXPECT_EQ(position(220), 1);
    EXPECT_EQ(position(218), 3);
    engine.attachEditor(nullptr);
}

TEST_F(MainPanel, TheAutomationDialogsAnswerIsWhatGetsAssignedOrRemoved)
{
    engine.newInstrument(1);
    MainForm panel;
    engine.attachEditor(&panel);
    panel.selectInstrument(1);
    ASSERT_EQ(panel.currentGroup(), 0);
    engine.instrument(1)->group(0)->selectedForEdit = 1;
    engine.setParameter(1, 184, ParameterWord::ofInt(6), -1, 0, 0); // a low-pass filter
    engine.setParameter(1, 2, ParameterWord::ofFloat(0.243f), -1, 0, 0); // cutoff
    const float knob = engine.getParameter(1, 2, kReadControl, -1, 0, 0).word.asFloat();
    ASSERT_GT(knob, 0.1f);
    ASSERT_LT(knob, 0.9f);

    // The dialog's answer as it writes it into the request.
    std::map<std::string, double> answer;
    std::int32_t answerGroup = 0;
    std::int32_t result = 1;
    registerDialog(dialog::kAutomation, [&](DialogRequest& r) {
        for (const auto& [key, value] : answer)
            r.values[key] = value;
        if (result == 2)
            r.group = answerGroup;
        return result;
    });
    const auto cutoff = [&](std::int32_t type = AutomationObject::kMidiController) {
        return engine.findAutomation(1, 0, -1, type, 2);
    };
    AutomationTable& table = engine.instrument(1)->group(0)->automation;

    // Soft take-over: a new assignment takes the controller for one at
    // mid-travel, so with the knob below it the controller has to come down
    // to the knob before it moves the cutoff.
    answer = {{"type", 2}, {"controller", 74}, {"smoothing", 0}, {"softTakeOver", 1}};
    panel.openAutomationDialog(2, 0, false, -1);
    AutomationObject* o = cutoff();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->controller, 74);
    EXPECT_TRUE(o->softTakeOver);
    EXPECT_FLOAT_EQ(o->parameterValue.load(), knob);
    const float before = o->curve.targetControl;
    for (float above : {0.9f, knob + 0.05f, knob + 0.0005f}) {
        table.receiveValue(74, AutomationObject::kMidiController, above, true);
        EXPECT_EQ(o->curve.targetControl, before) << above << " is above the knob: not caught yet";
    }
    table.receiveValue(74, AutomationObject::kMidiController, knob - 0.002f, true);
    EXPECT_FLOAT_EQ(o->curve.targetControl, knob - 0.002f) << "at the knob: caught";
    table.receiveValue(74, AutomationObject::kMidiController, 0.8f, true);
    EXPECT_FLOAT_EQ(o->curve.targetControl, 0.8f) << "and followed from then on";

    // Without soft take-over the first value moves it.
    answer["softTakeOver"] = 0;
    panel.openAutomationDialog(2, 0, false, -1);
    ASSERT_EQ(cutoff(), o);
    EXPECT_FALSE(o->softTakeOver);
    table.receiveValue(74, AutomationObject::kMidiController, 0.01f, true);
    EXPECT_FLOAT_EQ(o->curve.targetControl, 0.01f);

    // A removal takes the row the dialog names (resonance), not the knob's.
    engine.assignAutomation(1, 0, 3, AutomationObject::kMidiController, 71, -1, 0.0f, 0.0f, true);
    result = 2;
    answer = {{"type", 2}, {"controller", 71}, {"target", 3}, {"modulator", -1}};
    panel.openAutomationDialog(2, 0, false, -1);
    EXPECT_EQ(engine.findAutomation(1, 0, -1, AutomationObject::kMidiController, 3), nullptr);
    EXPECT_EQ(cutoff(), o);
    answer["target"] = 2;
    panel.openAutomationDialog(2, 0, false, -1);
    EXPECT_EQ(cutoff(), nullptr);

    // Cancelled: nothing assigned.
    result = 3;
    panel.openAutomationDialog(2, 0, false, -1);
    EXPECT_EQ(cutoff(), nullptr);
    clearDialogRegistry();
    engine.attachEditor(nullptr);
}

TEST_F(MainPanel, AFormOutsideTheMainPanelAnswersItsFallbacks)
{
    PlaceholderForm form; // as a dialog would host it
    EXPECT_EQ(form.mainForm(), nullptr);
    EXPECT_EQ(form.engine(), nullptr);
    EXPECT_EQ(form.currentInstrument(), -1);
    EXPECT_EQ(form.currentGroup(), -1);
    EXPECT_EQ(form.nextZoneByKey(true), -1);
    EXPECT_TRUE(form.isBusy());
    std::int32_t out = 7;
    EXPECT_EQ(form.queryParameter(out, 186, 0, 0), 0);
    EXPECT_EQ(form.findMidiAutomation(20, true, 0), nullptr);
    EXPECT_FALSE(AppForm::applyControlValue(nullptr, nullptr, 1.0f, 0.0f));
}

TEST(NoteValues, MenuIndexAndCodeMapBothWays)
{
    const std::pair<int, int> codes[] = {{0, 1}, {13, 14}, {4, 5}, {-1, 5}, {14, 5}, {1000, 5}};
    for (auto [index, code] : codes)
        EXPECT_EQ(noteValueCodeFromIndex(index), code) << index;
    const std::pair<int, int> indices[] = {{1, 0}, {14, 13}, {0, -1}, {15, -1}, {-1, -1}};
    for (auto [code, index] : indices)
        EXPECT_EQ(noteValueIndexFromCode(code), index) << code;
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(noteValueIndexFromCode(noteValueCodeFromIndex(i)), i);
    EXPECT_EQ(noteValueIndexFromCode(noteValueCodeFromIndex(-1)), 4); // an invalid index maps back to item 4
}

} // namespace
} // namespace zorvik
