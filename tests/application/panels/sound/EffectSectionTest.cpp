// The effect section in the main panel with the program's own skin and a
// real engine: what each control sends (feedback 277, then the parameter,
// with its group), what the refresh leaves alone, the heads, the layout of
// the movable effects and automation following on the timer tick.
#include "Engine/Base/ContainerFile.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/ModulationSlots.h"
#include "Engine/Parameters/AutomationObject.h"
#include "Engine/Patch/ModulePresetWriter.h"
#include "Engine/Patch/PatchLoader.h"
#include "application/forms/Dialogs.h"
#include "application/forms/MainForm.h"
#include "application/panels/sound/AutomationDialog.h"
#include "application/panels/sound/EffectPanels.h"
#include "application/panels/sound/KeyboardPanels.h"
#include "application/panels/sound/ModulationPanels.h"
#include "gp/Assert.h"
#include "resources/ProgramResources.h"
#include "tests/Engine/Base/TempFolder.h"
#include "tests/vgl/ProgramSkin.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/ButtonMenu.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/PopupMenu.h"
#include "vgl/Scope.h"
#include "vgl/Selector.h"
#include "vgl/SubForm.h"
#include "vgl/Switch.h"
#include "vgl/ValueEdit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// One visit reported by the engine's parameter setter: the parameter id and the group it was
// applied to. A group of -1 means the instrument itself, as in the reads of the master filter and
// the delay.
struct Sent {
    std::int32_t id, group;
};
// The record is global because the observer is a plain function without captured state. SetUp
// empties it, and a test clears it again before a step whose sends it wants to see alone.
std::vector<Sent> g_sent;

// Registered with the engine as its parameter visit observer. The first argument is the context
// pointer given at registration, which is null here and ignored. One call of setParameter can
// produce several entries, since the setter visits each group selected for editing.
void recordVisit(void*, std::int32_t id, std::int32_t group)
{
    g_sent.push_back({id, group});
}

/// A source panel that only answers its edit mode (2: all groups).
std::int32_t g_editMode = 0;
// Stands in for the source panel under the name "SourceForm", so that a test can choose the edit
// mode through g_editMode without operating the real panel's controls. Deriving from SourceRole as
// well as AppForm is what lets other panels ask it for the mode.
class EditModeSource : public AppForm, public SourceRole {
public:
    // Ignores the resource number and gives the form a fixed size, so the panel has no controls.
    // Returning true reports a successful load.
    bool load(int) override
    {
        setSize({796, 222});
        return true;
    }
    void update(std::int32_t) override { }
    // The global is read at the time of the call, so a test may change the mode halfway through
    // and the next edit already follows it.
    std::int32_t editMode() const override { return g_editMode; }
    static vgl::Form* create() { return new EditModeSource; }
};

// Shared fixture: one engine with an instrument in slot 0 that has at least two groups, shown in a
// real main panel. Tests act on the panel's sub-forms through knob() and toggle(), then compare
// g_sent and the values read back from the engine. The other fixtures in these tests derive from
// it and call its SetUp first and its TearDown last.
class EffectSection : public ::testing::Test {
protected:
    // The order matters: heap, registries and skin come first, then the program settings, then an
    // instrument with groups, and the panel after that, so that it finds something to show when it
    // is attached. The visit observer is installed at the very end and thus misses the parameters
    // set while preparing.
    void SetUp() override
    {
        // The heap belongs to the whole process and TearDown does not remove it, so later tests in
        // the same run find it in place.
        if (!engineHeapExists())
            createEngineHeap();
        gpSetModuleHandle(programResources());
        // The control and form registries are global. They are emptied before the classes are
        // registered, so nothing from another test remains in them.
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        vgl::clearFormRegistry();
        registerSoundPanels();
        vgl::registerFormClass("SourceForm", &EditModeSource::create);
        g_editMode = 0;
        clearDialogRegistry();
        ASSERT_TRUE(skin.open(1, 1));
        // Both settings are process-wide. They are saved here and restored in TearDown; the fixed
        // values below keep the expected sends independent of what an earlier test left behind.
        // With autoEnableFX at 1, an edit of a bypassed effect also sends its bypass parameter.
        savedAutoEnable = gProgramSettings.autoEnableFX;
        savedGroupOutput = gProgramSettings.useGroupOutput;
        gProgramSettings.autoEnableFX = 1;
        gProgramSettings.useGroupOutput = 0;
        g_sent.clear();

        Instrument* ins = engine.multi().createSlot(0, 48000.0f, 120.0f, &engine.voicePool(), 0);
        ASSERT_NE(ins, nullptr);
        // The assertion inside the loop ends SetUp if a group cannot be added; without it a
        // failing addGroup would loop forever. The tests need groups 0 and 1.
        while (ins->groupCount() < 2)
            ASSERT_NE(ins->addGroup(-1, 48000.0f, 120.0f), nullptr);
        ins->present.store(1);
        // Every group starts with a four-pole low-pass.
        engine.setParameter(0, 184, ParameterWord::ofInt(6), -1, 0, 0);
        // Skin and engine are handed over before the editor is attached, and isReady() is checked
        // before any sub-form is asked for.
        panel.setSkin(&skin);
        panel.setEngine(&engine);
        engine.attachEditor(&panel);
        ASSERT_TRUE(panel.isReady());
        efx = dynamic_cast<EfxForm*>(panel.subForm(MainForm::kEfx));
        heads = dynamic_cast<EfxHeadForm*>(panel.subForm(MainForm::kEfxHead));
        ASSERT_NE(efx, nullptr);
        ASSERT_NE(heads, nullptr);
        // Members of the effect area and of the head bar share one numbering: 0 filter, 1 lofi, 2
        // distortion, 3 delay, 4 master filter. The tests use the same index for a panel and its
        // head.
        filter = dynamic_cast<EffectsSubFilter*>(efx->member(0));
        ASSERT_NE(filter, nullptr);
        engine.setParameterVisitObserver(&recordVisit, nullptr);
    }
    // Runs even when SetUp stopped at a failed assertion. The observer is taken out first, so
    // nothing is recorded while the rest is dismantled, and the registries are left empty for the
    // next test.
    void TearDown() override
    {
        engine.setParameterVisitObserver(nullptr, nullptr);
        gProgramSettings.autoEnableFX = savedAutoEnable;
        gProgramSettings.useGroupOutput = savedGroupOutput;
        clearDialogRegistry();
        skin.close();
        vgl::clearFormRegistry();
        vgl::clearControlRegistry();
    }
    // Gives direct access to the group of slot 0. Writing through it bypasses the setter, so such
    // changes neither appear in g_sent nor reach other selected groups. Index 0 or 1 is what SetUp
    // guarantees.
    Group& group(int g) { return *engine.group(0, g); }
    /// Makes group g the current one and the only one selected for editing.
    void use(int g)
    {
        panel.setCurrentGroup(g);
        // Deselecting the other group is necessary because the setter applies a value to the
        // groups selected for editing as well; a leftover selection would put extra visits into
        // g_sent.
        for (int i = 0; i < 2; ++i)
            group(i).selectedForEdit = i == g ? 1 : 0;
    }
    // Gives null when the control is of another type than T. Many callers dereference the result
    // at once, so the id must belong to a control of that type in the given form.
    template <typename T> T* in(vgl::Form* form, int id) { return dynamic_cast<T*>(form->control(id)); }
    /// The parameter ids the setter visited, in order, for one group.
    std::vector<std::int32_t> sentTo(std::int32_t g) const
    {
        std::vector<std::int32_t> ids;
        // Filtering by group keeps the order of the visits, which is what the
        // feedback-before-parameter checks rely on.
        for (const Sent& s : g_sent)
            if (s.group == g)
                ids.push_back(s.id);
        return ids;
    }
    // Reads back what the engine holds, independent of what the panel displays. A group of -1
    // addresses the instrument, and a modulator of -1 means the parameter does not belong to a
    // modulation slot.
    float read(std::int32_t id, std::int32_t g, std::int32_t mod = -1)
    {
        return engine.getParameter(0, id, kReadRaw, mod, g, 0).word.asFloat();
    }
    // The integer form for a modulation slot; it reads group 0, so it suits tests that called
    // use(0).
    std::int32_t readIntMod(std::int32_t id, std::int32_t mod)
    {
        return engine.getParameter(0, id, kReadRaw, mod, 0, 0).word.asInt();
    }
    std::int32_t readInt(std::int32_t id, std::int32_t g)
    {
        return engine.getParameter(0, id, kReadRaw, -1, g, 0).word.asInt();
    }
    // Imitates the end of a knob drag: a left-button release with the given modifiers, carrying
    // the new value. The result is the panel's own answer, which is false when it did not handle
    // the message.
    bool knob(vgl::Form* form, int id, float value, std::int32_t modifiers = 0)
    {
        uia::MouseEvent release{0, 0, modifiers, 1, 2};
        vgl::SelectorMessage m{vgl::SourceEvent{uia::EvMouseButton, &release}, 0, value};
        // The control takes the value before the message is sent, as it has after a real drag.
        // Panels may read either the control or the message, so the two must agree. When the id is
        // not a selector the message still goes out.
        if (auto* s = in<vgl::Selector>(form, id))
            s->setValue(value);
        return dynamic_cast<vgl::ControlListener*>(form)->handle(id, vgl::MsgValueChanged, &m);
    }
    // The switch counterpart of knob(): the new state is put into the switch first and then
    // reported. The panel may correct the switch afterwards, so a test that checks switchState()
    // sees the panel's decision rather than this value.
    bool toggle(vgl::Form* form, int id, std::uint32_t state)
    {
        vgl::SwitchMessage m{vgl::SourceEvent{}, state};
        if (auto* s = in<vgl::Switch>(form, id))
            s->setSwitchState(state);
        return dynamic_cast<vgl::ControlListener*>(form)->handle(id, vgl::MsgValueChanged, &m);
    }

    // Members are destroyed in reverse order of declaration, so the panel goes first, then the
    // engine it is attached to, then the skin it draws with. Keep that order when adding members.
    vgltest::ProgramSkin skin;
    std::uint8_t savedAutoEnable = 0, savedGroupOutput = 0;
    SamplerEngine engine;
    MainForm panel;
    // These point to sub-forms obtained from the panel and are not deleted here. They stay null if
    // SetUp fails before it fetches them.
    EfxForm* efx = nullptr;
    EfxHeadForm* heads = nullptr;
    EffectsSubFilter* filter = nullptr;
};

// The holders create their members from registered class names, so a class missing from the
// registration would show up as a null member here rather than as a crash in a later test.
TEST_F(EffectSection, TheHoldersMakeEveryMemberByName)
{
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(heads->member(i), nullptr) << i;
    }
    EXPECT_NE(efx->member(0), nullptr);
    EXPECT_EQ(efx->width(), 796);
    EXPECT_EQ(heads->height(), 15);
}

TEST_F(EffectSection, CutoffKnobSendsFeedbackThenTheParameterAndSparesItself)
{
    use(1);
    // Set directly in the group, so the bypass itself leaves no entry in g_sent. It is there to
    // make the panel send 185 first under auto-enable.
    group(1).inserts.filter.bypass = 1;
    auto* cutoff = in<vgl::Selector>(filter, 4);
    auto* field = in<vgl::ValueEdit>(filter, 10);
    ASSERT_NE(cutoff, nullptr);
    ASSERT_TRUE(knob(filter, 4, 0.25f));
    // Auto-enable first, then 277 with the control value, then the cutoff.
    EXPECT_EQ(sentTo(1), (std::vector<std::int32_t>{185, 277, 2}));
    EXPECT_TRUE(sentTo(0).empty());
    EXPECT_FLOAT_EQ(read(2, 1), 0.25f);
    // Parameter 185 is a bypass flag, so 0 means the filter is on. Just the low byte is compared.
    EXPECT_EQ(readInt(185, 1) & 0xFF, 0);
    EXPECT_FLOAT_EQ(cutoff->value(), 0.25f);
    // The field follows the engine's frequency; the knob under the pointer
    // was left where it is.
    char text[32];
    // The expected text is built from the frequency the engine reports for group 1, so the check
    // does not depend on how a position of 0.25 maps to Hz.
    EffectsSubFilter::formatCutoff(text, sizeof text, engine.moduleValue(0, 1));
    EXPECT_EQ(field->text(), text);
}

TEST_F(EffectSection, EditAllSendsGroupZeroAndEverySelectedGroupTakesTheValue)
{
    // The first half runs with edit mode 0: group 1 is current and alone selected, so group 0 must
    // see nothing.
    use(1);
    ASSERT_TRUE(knob(filter, 3, 0.5f));
    EXPECT_EQ(sentTo(1), (std::vector<std::int32_t>{277, 3}));
    EXPECT_TRUE(sentTo(0).empty());
    EXPECT_NEAR(read(3, 1), 0.5f, 1e-6f);
    EXPECT_EQ(in<vgl::ValueEdit>(filter, 9)->text(), "50.0 %");

    // Edit-all: the call names group 0 and the setter visits every group
    // selected for editing.
    g_editMode = 2;
    group(0).selectedForEdit = group(1).selectedForEdit = 1;
    // Without this the two entries of the first half would still be in the list of group 1 and the
    // exact comparison below would fail.
    g_sent.clear();
    ASSERT_TRUE(knob(filter, 3, 0.05f));
    EXPECT_EQ(sentTo(0), (std::vector<std::int32_t>{277, 3}));
    EXPECT_EQ(sentTo(1), (std::vector<std::int32_t>{277, 3}));
    EXPECT_NEAR(read(3, 0), 0.05f, 1e-6f);
    EXPECT_NEAR(read(3, 1), 0.05f, 1e-6f);
    EXPECT_EQ(in<vgl::ValueEdit>(filter, 9)->text(), "5.00 %");

    // The delay head names the current group even then, never group 0.
    g_sent.clear();
    // Edit-all is still active and both groups are selected, so both are visited. Which group the
    // call named can therefore be told from the last entry only, and that is group 1, the current
    // one.
    EffectSubForm* delayHead = heads->member(3);
    ASSERT_TRUE(toggle(delayHead, 2, 1));
    ASSERT_FALSE(g_sent.empty());
    EXPECT_EQ(g_sent.back().id, 113);
    EXPECT_EQ(g_sent.back().group, 1); // the given group is visited last
    EXPECT_FLOAT_EQ(read(113, 1), 1.0f);
}

TEST_F(EffectSection, TypeButtonsSetTheTypeAndShowOnlyTheStoredOne)
{
    use(0);
    // Button and type belong together by position, and neither list is in numeric order: button 24
    // stands for type 9 and button 23 for type 8. Button 20, for example, stores type 6, the
    // four-pole low-pass.
    const int buttons[] = {19, 20, 21, 22, 24, 23};
    const std::int32_t types[] = {3, 6, 10, 4, 9, 8};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(toggle(filter, buttons[i], 1));
        EXPECT_EQ(readInt(184, 0), types[i]);
        // All six switches are checked after each press, because pressing one has to clear the one
        // lit before it.
        for (int j = 0; j < 6; ++j)
            EXPECT_EQ(in<vgl::Switch>(filter, buttons[j])->switchState(), j == i ? 1u : 0u) << i << " " << j;
    }
}

TEST_F(EffectSection, NoInstrumentMeansNotHandled)
{
    // SetUp filled slot 0 alone, so the panel ends up without a current instrument, which the
    // filter panel reports as a negative number. Edits must then be refused before anything is
    // sent.
    panel.selectInstrument(5); // an empty slot
    ASSERT_LT(filter->currentInstrument(), 0);
    EXPECT_FALSE(knob(filter, 4, 0.5f));
    EXPECT_FALSE(toggle(heads->member(0), 2, 0));
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(EffectSection, HeadsSwitchTheirEffectAndTheDelaySendStaysWithTheGroup)
{
    use(1);
    EffectSubForm* filterHead = heads->member(0);
    // The head switch and parameter 185 are opposites: switch off stores bypass 1, switch on
    // stores 0. Control 4 of the head lights with the switch.
    ASSERT_TRUE(toggle(filterHead, 2, 0));
    EXPECT_EQ(readInt(185, 1) & 0xFF, 1);
    EXPECT_EQ(in<vgl::Switch>(filterHead, 4)->switchState(), 0);
    ASSERT_TRUE(toggle(filterHead, 2, 1));
    EXPECT_EQ(readInt(185, 1) & 0xFF, 0);
    EXPECT_NE(in<vgl::Switch>(filterHead, 4)->switchState(), 0);

    EffectSubForm* delayHead = heads->member(3);
    g_sent.clear();
    ASSERT_TRUE(toggle(delayHead, 2, 1));
    // The delay head does not set a bypass flag but the send level of the group, parameter 113:
    // 1.0 for on and 0.0 for off. Group 0 is not selected and must stay out of it.
    EXPECT_FLOAT_EQ(read(113, 1), 1.0f);
    ASSERT_TRUE(toggle(delayHead, 2, 0));
    EXPECT_FLOAT_EQ(read(113, 1), 0.0f);
    EXPECT_TRUE(sentTo(0).empty());
}

TEST_F(EffectSection, GroupOutputsBypassDelayAndMasterFilterAndHideTheirSwitches)
{
    EffectSubForm* delayHead = heads->member(3);
    EffectSubForm* masterHead = heads->member(4);
    // A send effect is put in place first, so that there is a delay whose bypass, parameter 234,
    // can be followed through both changes of the setting.
    engine.enableSendEffect(0, 5);
    gProgramSettings.useGroupOutput = 1;
    // Changing the setting alone does nothing to the engine. It is the update of the head bar that
    // compares, sets the bypass and hides the switches.
    heads->update();
    EXPECT_EQ(readInt(234, -1) & 0xFF, 1);
    EXPECT_FALSE(in<vgl::Switch>(delayHead, 2)->isVisible());
    EXPECT_FALSE(in<vgl::Switch>(masterHead, 2)->isVisible());

    // With both groups selected the one call below raises the send of group 0 as well as that of
    // group 1, so both start from 1.0 and both zeros at the end are real changes.
    for (int g = 0; g < 2; ++g)
        group(g).selectedForEdit = 1;
    engine.setParameter(0, 113, ParameterWord::ofFloat(1.0f), -1, 1, 0);
    // Only group 0 is edit-selected when the outputs come back: the sends of
    // every group go to 0 all the same, or group 1 would still feed the delay.
    group(1).selectedForEdit = 0;
    gProgramSettings.useGroupOutput = 0;
    heads->update();
    EXPECT_EQ(readInt(234, -1) & 0xFF, 0);
    EXPECT_TRUE(in<vgl::Switch>(delayHead, 2)->isVisible());
    EXPECT_FLOAT_EQ(read(113, 0), 0.0f);
    EXPECT_FLOAT_EQ(read(113, 1), 0.0f);
}

// The order is given as positions 1 to 3 for filter, lofi and distortion; the result lists the
// left edges in that same effect order, not from left to right. For (2, 1, 3) lofi starts at 28,
// the filter follows at 28 + 112 = 140 and distortion at 140 + 178 = 318.
TEST(EffectLayoutTable, PositionsRepairAndSlots)
{
    struct Row {
        std::int32_t f, l, d;
        std::array<std::int32_t, 3> x;
        bool repaired;
    };
    // The last three rows hold a duplicate, a zero and numbers out of range. None is a permutation
    // of 1 to 3, so each falls back to the order 1, 2, 3 with the edges 28, 28 + 178 = 206 and 206
    // + 112 = 318, and is marked as repaired.
    const Row rows[] = {
        {1, 2, 3, {28, 206, 318}, false},
        {2, 1, 3, {140, 28, 318}, false},
        {3, 1, 2, {252, 28, 140}, false},
        {1, 1, 3, {28, 206, 318}, true},
        {0, 2, 3, {28, 206, 318}, true},
        {4, 9, -1, {28, 206, 318}, true},
    };
    for (const Row& r : rows) {
        // 28 is where the first effect starts, 178 the width of the filter and 112 the width of
        // lofi and of distortion.
        const EffectLayout out = layoutEffects(r.f, r.l, r.d, 28, 178, 112);
        EXPECT_EQ(out.x, r.x) << r.f << r.l << r.d;
        EXPECT_EQ(out.repaired, r.repaired) << r.f << r.l << r.d;
    }
}

// Parameters 186, 220 and 218 hold the positions of filter, lofi and distortion. Two views read
// them, but a single one may write the correction back; the effect area merely draws a usable
// layout and leaves the stored numbers as they are.
TEST_F(EffectSection, OnlyTheHeadBarStoresARepairedOrder)
{
    for (std::int32_t id : {186, 220})
        engine.setParameter(0, id, ParameterWord::ofInt(1), -1, 0, 0);
    // Filter and lofi both claim position 1 at this point. The area's refresh leaves the duplicate
    // in the engine, and the head bar's refresh then stores 1, 2, 3.
    efx->update();
    EXPECT_EQ(readInt(220, 0), 1);
    heads->update();
    EXPECT_EQ(readInt(186, 0), 1);
    EXPECT_EQ(readInt(220, 0), 2);
    EXPECT_EQ(readInt(218, 0), 3);

    engine.setParameter(0, 186, ParameterWord::ofInt(2), -1, 0, 0);
    engine.setParameter(0, 220, ParameterWord::ofInt(1), -1, 0, 0);
    efx->update();
    auto* area = efx;
    // Lofi is first now. The sub-form ids are 2 for the filter, 3 for lofi and 4 for distortion,
    // and the edges match the (2, 1, 3) row of the layout table.
    EXPECT_EQ(in<vgl::SubForm>(area, 3)->bounds().left, 28);
    EXPECT_EQ(in<vgl::SubForm>(area, 2)->bounds().left, 140);
    EXPECT_EQ(in<vgl::SubForm>(area, 4)->bounds().left, 318);
}

TEST(FilterTexts, CutoffResonanceAndResponseHeight)
{
    struct Hz {
        float hz;
        const char* text;
    };
    // From 1000 Hz the text changes to kHz with one decimal, so 21999 becomes 22.0kHz. Below that
    // Hz is shown with one decimal for 999.9 and two for values under 1.
    for (const Hz& c : {Hz{1000.0f, "1.0kHz"}, Hz{999.9f, "999.9Hz"}, Hz{0.5f, "0.50Hz"}, Hz{0.0f, "0.00Hz"},
             Hz{21999.0f, "22.0kHz"}}) {
        char text[32];
        EffectsSubFilter::formatCutoff(text, sizeof text, c.hz);
        EXPECT_STREQ(text, c.text);
    }
    struct Reso {
        float r;
        const char* text;
    };
    // Two decimals are used for 5 % and one from 10 %, which keeps the text to three digits.
    for (const Reso& c : {Reso{0.05f, "5.00 %"}, Reso{0.5f, "50.0 %"}, Reso{0.1f, "10.0 %"}}) {
        char text[32];
        EffectsSubFilter::formatResonance(text, sizeof text, c.r);
        EXPECT_STREQ(text, c.text);
    }
    // A gain of 1 sits at half height. Below it the height is proportional, 0.25 giving 0.125;
    // above it the scale is compressed, and a gain of 4 adds 1/3 to the half, giving 5/6. Zero,
    // negative and non-numeric gains are drawn with no height.
    EXPECT_NEAR(EffectsSubFilter::responseHeight(4.0f), 5.0f / 6.0f, 1e-6f);
    EXPECT_FLOAT_EQ(EffectsSubFilter::responseHeight(1.0f), 0.5f);
    EXPECT_FLOAT_EQ(EffectsSubFilter::responseHeight(0.25f), 0.125f);
    for (float bad : {0.0f, -1.0f, std::nanf(""), -INFINITY})
        EXPECT_EQ(EffectsSubFilter::responseHeight(bad), 0.0f);
}

TEST_F(EffectSection, CtrlReleaseOpensTheDialogAndStillApplies)
{
    // The replacement dialog notes which parameter it was opened for and returns 0 without storing
    // an answer. The fallback of -1 would appear in the list if the panel had left out the target.
    std::vector<double> targets;
    registerDialog(dialog::kAutomation, [&](DialogRequest& r) {
        targets.push_back(r.value("target", -1));
        return 0;
    });
    use(0);
    // 0x20000000 is the Ctrl modifier. Control 4 opens the dialog for parameter 2 and control 3
    // for parameter 3, and in both cases the value of the release has to reach the engine too.
    ASSERT_TRUE(knob(filter, 4, 0.75f, 0x20000000));
    ASSERT_TRUE(knob(filter, 3, 0.3f, 0x20000000));
    ASSERT_TRUE(knob(filter, 4, 0.5f)); // no Ctrl: no dialog
    EXPECT_EQ(targets, (std::vector<double>{2, 3}));
    EXPECT_FLOAT_EQ(read(2, 0), 0.5f);
    EXPECT_NEAR(read(3, 0), 0.3f, 1e-6f);
}

/// A content library container: folders and module presets (file bytes).
struct LibraryItem {
    // packFolder copies the name without checking its length, so it must fit into
    // ContainerFile::kNameSize bytes. A shorter name is followed by the zeros the entry was
    // created with.
    std::string name;
    std::vector<unsigned char> preset; ///< empty for a folder
    std::vector<LibraryItem> items;
};

/// Lays out a folder's directory, then each item after it; returns where
/// the directory starts.
std::uint32_t packFolder(const LibraryItem& folder, std::vector<unsigned char>& out)
{
    // Writes an integer with its lowest byte first. It takes an index rather than a pointer
    // because the vector grows during packing and may move its memory.
    const auto le = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    const std::size_t at = out.size();
    // Room for the header and all entries is made before any item is appended, so the directory
    // stays in one piece. With two items the first one's data begins at at + header size + 2 x
    // entry size. The entries are filled in as the positions become known.
    out.resize(at + ContainerFile::kDirectoryHeaderSize + folder.items.size() * ContainerFile::kEntrySize);
    le(at, ContainerFile::kDirectoryMagic, 4);
    le(at + 4, 1, 2);
    le(at + 14, static_cast<std::uint32_t>(folder.items.size()), 4);
    for (std::size_t i = 0; i < folder.items.size(); ++i) {
        const LibraryItem& item = folder.items[i];
        const std::size_t entry = at + ContainerFile::kDirectoryHeaderSize + i * ContainerFile::kEntrySize;
        std::copy(item.name.begin(), item.name.end(), out.begin() + static_cast<std::ptrdiff_t>(entry));
        std::uint32_t offset = 0;
        // An empty preset is the mark of a folder, so a preset without bytes would be packed as
        // one. The sub-folder writes its own directory at the present end, followed by its items,
        // and returns the position for this entry.
        if (item.preset.empty()) {
            offset = packFolder(item, out);
        } else {
            // A preset is stored behind a small header of its own. The entry points to the header,
            // not to the file bytes after it.
            offset = static_cast<std::uint32_t>(out.size());
            out.resize(out.size() + ContainerFile::kPatchHeaderSize);
            le(offset, ContainerFile::kPatchMagic, 4);
            le(offset + 4, 1, 2);
            out.insert(out.end(), item.preset.begin(), item.preset.end());
        }
        // The position follows the name field in four bytes, then comes the kind in two: 1 for a
        // folder and 3 for a preset.
        le(entry + ContainerFile::kNameSize, offset, 4);
        le(entry + ContainerFile::kNameSize + 4, item.preset.empty() ? 1 : 3, 2);
    }
    return static_cast<std::uint32_t>(at);
}

// Adds a temporary content library to the fixture. Presets are made from the engine's own modules,
// packed into a container with writeLibrary(), and appear in the panels after buildPresetMenus()
// is called.
class PresetMenus : public EffectSection {
protected:
    void SetUp() override
    {
        EffectSection::SetUp();
        // A failed assertion in the base SetUp returns from that function alone, so the derived
        // one has to ask and stop before it uses panels that may be missing.
        if (HasFatalFailure())
            return;
        installPatchFileSupport();
        savedDir = gProgramSettings.ContentDir;
        savedFile = gProgramSettings.ContentFile;
        // The folder and the file name are separate settings, and the folder is given with its
        // trailing slash. At this point no file exists there, which the first checks of the test
        // use.
        gProgramSettings.ContentDir = (dir.native() + "/").c_str();
        gProgramSettings.ContentFile = "Library.mvs";
        use(0);
    }
    // The content settings are global as well and go back to their old values before the base
    // fixture is taken down.
    void TearDown() override
    {
        gProgramSettings.ContentDir = savedDir;
        gProgramSettings.ContentFile = savedFile;
        EffectSection::TearDown();
    }
    /// The module as it stands now, written as a preset and read back.
    std::vector<unsigned char> preset(std::int32_t group, std::int32_t kind)
    {
        // A group of -1 writes the module of the instrument. The same file is overwritten at each
        // call; the bytes are returned by value, so presets taken earlier keep their content.
        EXPECT_EQ(engine.writeModulePreset(0, group, -1, kind, dir.path("p.mvp")), 1);
        return dir.read("p.mvp");
    }
    // The buffer is empty at the start, so the root directory lies at offset 0 and the returned
    // position is not needed. The root's name is never stored, because names are written by the
    // entry of the folder above.
    void writeLibrary(const LibraryItem& root)
    {
        std::vector<unsigned char> bytes;
        packFolder(root, bytes);
        dir.write("Library.mvs", bytes);
    }
    /// Chooses item `index` of the preset menu (or of the sub-menu of item
    /// `sub`) as a click would, and sends the button's message.
    bool choose(EffectSubForm* panel, int index, int sub = -1)
    {
        // The parameter hides the fixture's main panel of the same name. The message carries no
        // item; the panel has to find the choice in the selected index of the menu, which is
        // therefore set first.
        vgl::ButtonMenu* button = panel->presetButton();
        vgl::PopupMenu& menu = sub < 0 ? button->menu() : *button->menu().item(sub).subMenu;
        menu.setSelectedIndex(index);
        vgl::ButtonMenuChoice choice;
        return dynamic_cast<vgl::ControlListener*>(panel)->handle(
            button->id(), vgl::MsgValueChanged, &choice);
    }
    static std::vector<std::string> texts(const vgl::PopupMenu& menu)
    {
        std::vector<std::string> out;
        // A slash is added to items that open a sub-menu, so one comparison covers both the texts
        // and the nesting.
        for (int i = 0; i < menu.count(); ++i)
            out.push_back(menu.item(i).text + (menu.item(i).subMenu ? "/" : ""));
        return out;
    }
    test::TempFolder dir;
    String savedDir, savedFile;
};

TEST_F(PresetMenus, EachPanelListsItsFolderAndLoadsTheChosenPresetIntoItsModule)
{
    Instrument& ins = *engine.instrument(0);
    EffectSubForm* lofi = efx->member(1);
    EffectSubForm* delay = efx->member(3);
    EffectSubForm* master = efx->member(4);
    for (EffectSubForm* p : {lofi, delay, master}) {
        ASSERT_NE(p->presetButton(), nullptr);
        EXPECT_FALSE(p->presetButton()->isVisible()) << "no library yet";
    }

    // Presets made from the modules themselves, then the modules changed.
    engine.insertInstrumentEffect(0, kFxFilter, 0);
    // Each preset is taken while its module holds a recognisable value: 4 bits here, a feedback of
    // 0.8 for the delay. The modules are changed to other values afterwards, so a load that did
    // nothing could not pass.
    group(0).inserts.loFi.bits = 4.0f;
    const auto crushed = preset(0, kPresetLoFi);
    ins.sendSettings.delay.on = true;
    ins.sendSettings.delay.feedback = 0.8f;
    const auto echo = preset(-1, kPresetDelay);
    engine.setParameter(0, 184, ParameterWord::ofInt(18), -1, -1, 0); // the equaliser, bypassed
    engine.setParameter(0, 185, ParameterWord::ofInt(1), -1, -1, 0);
    const auto eq = preset(-1, kPresetFilter);
    engine.setParameter(0, 185, ParameterWord::ofInt(0), -1, -1, 0);
    engine.setParameter(0, 184, ParameterWord::ofInt(6), -1, -1, 0); // a four-pole low-pass, on
    const auto lowPass = preset(-1, kPresetFilter);
    group(0).inserts.loFi.bits = 12.0f;
    ins.sendSettings.delay.feedback = 0.1f;
    engine.setParameter(0, 184, ParameterWord::ofInt(6), -1, -1, 0);

    // The same preset lies both in a sub-folder and directly in the folder, to test the two ways
    // of choosing it. The expected menu shows that the file extension is dropped from the text.
    const LibraryItem lofiFolder{
        "lofi", {}, {{"Vintage", {}, {{"Crushed.mvp", crushed, {}}}}, {"Crushed.mvp", crushed, {}}}};
    writeLibrary({"", {},
        {{"Presets", {},
            {{"insert effects", {},
                {lofiFolder, {"delay", {}, {{"Echo.mvp", echo, {}}}}, {"filter", {}, {}}}}}}}});
    efx->buildPresetMenus();
    EXPECT_EQ(texts(lofi->presetButton()->menu()), (std::vector<std::string>{"Vintage/", "Crushed"}));
    EXPECT_EQ(texts(delay->presetButton()->menu()), (std::vector<std::string>{"Echo"}));
    EXPECT_TRUE(lofi->presetButton()->isVisible());
    EXPECT_TRUE(delay->presetButton()->isVisible());
    EXPECT_FALSE(master->presetButton()->isVisible()) << "an empty folder hides the button";
    delay->update(); // the delay's refresh keeps a button with presets
    EXPECT_TRUE(delay->presetButton()->isVisible());

    // The lofi preset goes to the current group, from a sub-folder too.
    group(1).inserts.loFi.bits = 12.0f;
    EXPECT_FALSE(choose(lofi, 0, 0));
    EXPECT_FLOAT_EQ(group(0).inserts.loFi.bits, 4.0f);
    EXPECT_FLOAT_EQ(group(1).inserts.loFi.bits, 12.0f);
    group(0).inserts.loFi.bits = 12.0f;
    // Item 1 is the preset in the folder itself, after the sub-folder at item 0. The bits were put
    // back to 12 just before, so the 4 can come from this load alone.
    choose(lofi, 1);
    EXPECT_FLOAT_EQ(group(0).inserts.loFi.bits, 4.0f);

    // The delay preset keeps the return level.
    engine.setParameter(0, 105, ParameterWord::ofFloat(0.3f), -1, -1, 0);
    // The level is compared with what reads back after setting it, not with 0.3, so any conversion
    // in the parameter does not matter. Just a change by the preset would show.
    const float level = read(105, -1);
    choose(delay, 0);
    EXPECT_FLOAT_EQ(ins.sendSettings.delay.feedback, 0.8f);
    EXPECT_FLOAT_EQ(read(105, -1), level);

    // The master filter's presets. A preset never switches the bypass: with
    // auto-enable the filter is turned on first and stays on although the
    // preset was saved bypassed; without, a bypassed filter stays bypassed.
    // What reads back, what the head bar shows and what plays agree.
    writeLibrary({"", {},
        {{"Presets", {},
            {{"insert effects", {}, {{"filter", {}, {{"Eq.mvp", eq, {}}, {"Low.mvp", lowPass, {}}}}}}}}}});
    efx->buildPresetMenus();
    ASSERT_TRUE(master->presetButton()->isVisible());
    vgl::Switch* head = in<vgl::Switch>(heads->member(4), 2);
    ASSERT_NE(head, nullptr);
    // The bypass is set again so that choosing the preset has something to turn on. Parameter 184
    // then tells which preset arrived: 18 for the equaliser, 6 for the low-pass.
    engine.setParameter(0, 185, ParameterWord::ofInt(1), -1, -1, 0);
    choose(master, 0);
    EXPECT_EQ(readInt(184, -1), 18);
    EXPECT_EQ(readInt(185, -1) & 0xFF, 0);
    EXPECT_EQ(head->switchState(), 1u);
    EXPECT_TRUE(ins.isFilterEffectActive());
    EXPECT_TRUE(in<vgl::ValueEdit>(master, 10)->isVisible()) << "the panel shows the equaliser's fields";
    gProgramSettings.autoEnableFX = 0;
    engine.setParameter(0, 185, ParameterWord::ofInt(1), -1, -1, 0);
    // The parameter was set behind the panel's back, so the head bar is refreshed to show the
    // bypass before the preset is chosen. This time auto-enable is off and the filter has to stay
    // bypassed.
    heads->member(4)->update();
    choose(master, 1);
    EXPECT_EQ(readInt(184, -1), 6);
    EXPECT_EQ(readInt(185, -1) & 0xFF, 1) << "the load cleared the inner filter's flag only";
    EXPECT_EQ(head->switchState(), 0u) << "the head bar shows the kept bypass";
    EXPECT_FALSE(ins.isFilterEffectActive());
    gProgramSettings.autoEnableFX = 1;
    gProgramSettings.useGroupOutput = 1;
    master->update();
    EXPECT_FALSE(master->presetButton()->isVisible()) << "hidden with the other controls";
    gProgramSettings.useGroupOutput = 0;

    // A library that cannot be opened leaves the menus as they were.
    EXPECT_FALSE(lofi->presetButton()->isVisible()) << "the new library has no lofi folder";
    // No file has this name. The rebuild must keep the entries of the last library that could be
    // opened instead of emptying the menus.
    gProgramSettings.ContentFile = "Missing.mvs";
    efx->buildPresetMenus();
    EXPECT_EQ(texts(master->presetButton()->menu()), (std::vector<std::string>{"Eq", "Low"}));
}

TEST_F(EffectSection, AnAssignedControllerMovesOneKnobPerTick)
{
    use(0);
    engine.assignAutomation(0, 0, 2, AutomationObject::kMidiController, 74, -1, 0.0f, 0.0f, false);
    engine.assignAutomation(0, 0, 3, AutomationObject::kMidiController, 71, -1, 0.0f, 0.0f, false);
    // The refresh comes after the assignments so that the panel knows them when the timer ticks.
    efx->update();
    AutomationObject* cut = engine.findAutomation(0, 0, -1, AutomationObject::kMidiController, 2);
    AutomationObject* res = engine.findAutomation(0, 0, -1, AutomationObject::kMidiController, 3);
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(res, nullptr);
    filter->setActive(true);
    // What the audio thread does with a controller: the value lands in the
    // group, the object is marked.
    engine.setParameter(0, 2, ParameterWord::ofFloat(0.2f), -1, 0, 0);
    engine.setParameter(0, 3, ParameterWord::ofFloat(0.6f), -1, 0, 0);
    cut->markChange(0.2f);
    res->markChange(0.6f);
    // Both objects are marked, but a tick handles one of them. The cutoff is moved first and the
    // resonance stays marked.
    filter->doEvent(uia::EvTimer, nullptr);
    EXPECT_FLOAT_EQ(in<vgl::Selector>(filter, 4)->value(), 0.2f);
    float pending = 0.0f;
    EXPECT_TRUE(res->takeChange(pending)); // the resonance waits for the next tick
    // takeChange() removes the mark when it reports it, so looking at the pending change would
    // have used it up. It is put back for the next tick.
    res->markChange(pending);
    filter->doEvent(uia::EvTimer, nullptr);
    EXPECT_FLOAT_EQ(in<vgl::Selector>(filter, 3)->value(), 0.6f);
    filter->doEvent(uia::EvTimer, nullptr); // nothing pending: nothing moves
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

// An assigned controller works in positions from 0 to 1, while these panels convert to bits, Hz or
// dB for the effect. The feedback sent as 277 has to be the unconverted position, otherwise
// controller and knob would disagree about where the value stands.
TEST_F(EffectSection, LofiAndDistortionFeedTheAutomationTheControlPosition)
{
    use(0);
    auto* lofi = dynamic_cast<EffectsSubLofi*>(efx->member(1));
    auto* distortion = dynamic_cast<EffectsSubDistortion*>(efx->member(2));
    ASSERT_NE(lofi, nullptr);
    ASSERT_NE(distortion, nullptr);
    struct Row {
        vgl::Form* panel;
        int control;
        std::int32_t id;
    };
    // Control and parameter of each knob: lofi 3, 4 and 13 go to 45, 46 and 49, and distortion 3,
    // 4 and 13 go to 40, 41 and 42.
    const Row rows[] = {{lofi, 3, 45}, {lofi, 4, 46}, {lofi, 13, 49}, {distortion, 3, 40},
        {distortion, 4, 41}, {distortion, 13, 42}};
    for (const Row& r : rows) {
        engine.assignAutomation(0, 0, r.id, AutomationObject::kMidiController, 20, -1, 0.0f, 0.0f, true);
        AutomationObject* o = engine.findAutomation(0, 0, -1, AutomationObject::kMidiController, r.id);
        ASSERT_NE(o, nullptr) << r.id;
        g_sent.clear();
        ASSERT_TRUE(knob(r.panel, r.control, 0.75f)) << r.id;
        // The control position, not the value in bits, Hz or dB.
        EXPECT_FLOAT_EQ(o->parameterValue.load(), 0.75f) << r.id;
        const std::vector<std::int32_t> sent = sentTo(0);
        // At least two entries are needed for the index size - 2. The check looks at the end of
        // the list, so other parameters sent before the pair are tolerated.
        ASSERT_GE(sent.size(), 2u) << r.id;
        EXPECT_EQ(sent[sent.size() - 2], 277) << r.id;
        EXPECT_EQ(sent.back(), r.id) << r.id;
    }
}

TEST_F(EffectSection, LofiShowsOffForNoReductionAndDistortionRoundsPercent)
{
    use(0);
    auto* lofi = dynamic_cast<EffectsSubLofi*>(efx->member(1));
    ASSERT_NE(lofi, nullptr);
    // The knob's top (15.1 bits) and a typed 16 both switch the reduction off.
    ASSERT_TRUE(knob(lofi, 3, 1.0f));
    EXPECT_EQ(in<vgl::ValueEdit>(lofi, 9)->text(), "Off");
    EXPECT_FLOAT_EQ(in<vgl::Selector>(lofi, 3)->value(), 1.0f);
    // A position in the middle shows a number again, which proves that "Off" belongs to the end of
    // the range and is not stuck in the field.
    ASSERT_TRUE(knob(lofi, 3, 0.5f));
    EXPECT_NE(in<vgl::ValueEdit>(lofi, 9)->text(), "Off");
    in<vgl::ValueEdit>(lofi, 9)->setValue(16.0f); // what the user typed
    vgl::ValueEditMessage typed{vgl::SourceEvent{}, 16.0f, 1};
    ASSERT_TRUE(lofi->handle(9, vgl::MsgValueChanged, &typed));
    EXPECT_EQ(in<vgl::ValueEdit>(lofi, 9)->text(), "Off");
    // The field keeps the typed 16 as its value and replaces just the text by "Off". The knob goes
    // to its top, the same place that turning it up would reach.
    EXPECT_FLOAT_EQ(in<vgl::ValueEdit>(lofi, 9)->value(), 16.0f);
    EXPECT_FLOAT_EQ(in<vgl::Selector>(lofi, 3)->value(), 1.0f);

    struct Text {
        float value;
        const char* bits;
        const char* rate;
    };
    // Each value runs through both formatters. Zero is "Off" in either; 2500 is written as 2500.00
    // by the one and 2.5kHz by the other, and the rate has no decimals below 1000 Hz.
    for (const Text& t : {Text{0.0f, "Off", "Off"}, Text{2500.0f, "2500.00", "2.5kHz"},
             Text{999.0f, "999.00", "999Hz"}, Text{8.0f, "8.00", "8Hz"}}) {
        char text[32];
        EffectsSubLofi::formatBits(text, sizeof text, t.value);
        EXPECT_STREQ(text, t.bits);
        EffectsSubLofi::formatRate(text, sizeof text, t.value);
        EXPECT_STREQ(text, t.rate);
    }
    char text[32];
    // 0.506 is 50.6 percent and is rounded to 51; cutting off the decimals would give 50.
    EffectsSubDistortion::formatPercent(text, sizeof text, 0.506f);
    EXPECT_STREQ(text, "51 %");

    auto* distortion = dynamic_cast<EffectsSubDistortion*>(efx->member(2));
    // Switch 17 works like a radio button for parameter 216. Pressing it stores 1; switching it
    // off sends no type, and the panel's refresh lights it again from the stored value.
    ASSERT_TRUE(toggle(distortion, 17, 1));
    EXPECT_EQ(readInt(216, 0), 1);
    g_sent.clear();
    ASSERT_TRUE(toggle(distortion, 17, 0)); // turning it off chooses nothing
    for (const Sent& s : g_sent)
        EXPECT_NE(s.id, 216);
    EXPECT_EQ(readInt(216, 0), 1);
    EXPECT_EQ(in<vgl::Switch>(distortion, 17)->switchState(), 1u) << "the refresh shows the stored type";
}

} // namespace
} // namespace zorvik

// ---------------------------------------------------------------------------
// The modulation panel and the module switch bar in the same main panel.

namespace zorvik {
namespace {

// Prepares the five modulation slots of group 0 in the arrangement the panel expects: 0 AHDSR, 1
// DBD envelope, 2 LFO1, 3 LFO2 routed to the cutoff, 4 envelope follower. The tests address the
// modules by these slot numbers.
class Modulation : public EffectSection {
protected:
    void SetUp() override
    {
        EffectSection::SetUp();
        if (HasFatalFailure())
            return;
        mod = dynamic_cast<ModulationForm*>(panel.subForm(MainForm::kModulation));
        bar = dynamic_cast<ModSwitchForm*>(panel.subForm(MainForm::kModSwitch));
        ASSERT_NE(mod, nullptr);
        ASSERT_NE(bar, nullptr);
        use(0);
        // The five modules as a fresh instrument of the panel's layout has them.
        module(0, kModEnvelope, 1);
        module(1, kModEnvelope, 1);
        module(2, kModLfo, 3);
        module(3, kModLfo, kCutoffTarget);
        module(4, kModEnvFollow, 1);
        // Has to come after module(1, ...), which resets the envelope type to 0. Type 2 is what
        // distinguishes slot 1 from the AHDSR in slot 0.
        group(0).intMods[1].envelope.type = 2;
        g_sent.clear();
    }
    static constexpr std::int16_t kCutoffTarget = 4;
    // Writes the slot directly, without the setter and without a visit in g_sent. Besides kind and
    // target it resets the envelope type and the bypass, so calling it again on a slot also
    // switches that module on unless told otherwise.
    void module(int slot, std::int32_t kind, std::int16_t target, std::uint8_t bypass = 0)
    {
        InternalModulatorSlot& m = group(0).intMods[slot];
        m.kind = kind;
        m.envelope.type = 0;
        m.routing.entries[0].target = target;
        m.bypass = bypass;
    }
    // Sends a menu choice directly to the panel; the item is given both in the nested choice and
    // in the outer message. The panel's answer is not passed on, so the returned true says nothing
    // about whether it was handled.
    bool choose(int menu, int item)
    {
        vgl::MenuChoice choice{0, nullptr, item, nullptr};
        vgl::ButtonMenuChoice m{vgl::MsgValueChanged, &choice, static_cast<std::uint32_t>(item)};
        mod->handle(menu, vgl::MsgValueChanged, &m);
        return true;
    }
    std::uint8_t bypass(int slot) { return group(0).intMods[slot].bypass; }
    ModulationForm* mod = nullptr;
    ModSwitchForm* bar = nullptr;
};

TEST_F(Modulation, KnobsSendFeedbackThenTheParameterOfTheirSlot)
{
    // Selector id, parameter, slot, the feedback (277) and the value sent.
    engine.assignAutomation(0, 0, 123, AutomationObject::kMidiController, 20, 0, 0.0f, 0.0f, false);
    engine.assignAutomation(0, 0, 152, AutomationObject::kMidiController, 21, 2, 0.0f, 0.0f, false);
    engine.assignAutomation(0, 0, 158, AutomationObject::kMidiController, 22, 4, 0.0f, 0.0f, false);
    struct Row {
        int control;
        std::int32_t parameter, slot;
        float v, feedback;
    };
    // Stored value and feedback differ for the last two. An LFO amount of 0.5 is stored as 0.5 but
    // reported as 0.5 + 0.25 = 0.75. The velocity knob at 0.5 is stored as -0.5 and reported as
    // 0.5 - 0.25 = 0.25. Thus an amount of zero would be reported as the middle, 0.5.
    const Row rows[] = {
        {22, 123, 0, 0.5f, 0.5f}, // ATT: the control position
        {30, 152, 2, 0.5f, 0.75f}, // LFO1 AMT: 0.5 + 0.5 v
        {27, 158, 4, 0.5f, 0.25f}, // VEL: the position of -v, 0.5 - 0.5 v
    };
    for (const Row& r : rows) {
        g_sent.clear();
        knob(mod, r.control, r.v);
        const std::vector<std::int32_t> sent = sentTo(0);
        ASSERT_GE(sent.size(), 2u) << r.control;
        EXPECT_EQ(sent[0], 277) << r.control;
        EXPECT_EQ(sent[1], r.parameter) << r.control;
        // The feedback value cannot be seen in g_sent, which records ids and groups. It is read
        // from the automation object instead, which is why an assignment for every row was made at
        // the start.
        AutomationObject* o
            = engine.findAutomation(0, 0, r.slot, AutomationObject::kMidiController, r.parameter);
        ASSERT_NE(o, nullptr) << r.control;
        EXPECT_FLOAT_EQ(o->parameterValue.load(), r.feedback) << r.control;
    }
    EXPECT_FLOAT_EQ(read(152, 0, 2), 0.5f);
    EXPECT_FLOAT_EQ(read(158, 0, 4), -0.5f);
    EXPECT_FLOAT_EQ(in<vgl::Selector>(mod, 22)->value(), 0.5f) << "the origin keeps its place";
}

TEST_F(Modulation, CutoffGoesToOneModuleAtATime)
{
    // LFO2 shows Cutoff and is on: choosing Cutoff for the AHDSR bypasses it.
    mod->refresh();
    mod->setActive(true);
    mod->refresh();
    ASSERT_EQ(in<vgl::ButtonMenu>(mod, 5)->switchState(), 1u);
    // Item 8 of menu 3 routes the AHDSR to the cutoff, stored as target 4 in parameter 245 of slot
    // 0. LFO2 in slot 3 had that target and gives way by being bypassed; its routing stays.
    choose(3, 8);
    EXPECT_EQ(engine.getParameter(0, 245, kReadRaw, 0, 0, 0).word.asInt(), 4);
    EXPECT_EQ(bypass(3), 1);
    // Already bypassed: nothing more happens to it.
    g_sent.clear();
    choose(3, 8);
    // Parameter 244 is the bypass of a module. Choosing the same target again must not send it for
    // a module that is already bypassed.
    for (const Sent& s : g_sent)
        EXPECT_NE(s.id, 244);

    // The switch bar decides by the routing: LFO2 on bypasses the AHDSR...
    vgl::SwitchMessage on{vgl::SourceEvent{}, 1};
    bar->handle(9, vgl::MsgValueChanged, &on);
    // Buttons 7, 9 and 10 of the bar stand for the slots 0, 3 and 4. The AHDSR and LFO2 both have
    // the cutoff as target after the menu choice, so turning on either turns the other off.
    EXPECT_EQ(bypass(3), 0);
    EXPECT_EQ(bypass(0), 1);
    // ...and the AHDSR on again bypasses LFO2.
    bar->handle(7, vgl::MsgValueChanged, &on);
    EXPECT_EQ(bypass(0), 0);
    EXPECT_EQ(bypass(3), 1);
    // A follower routed to the volume bypasses nothing else.
    group(0).intMods[4].bypass = 1;
    bar->handle(10, vgl::MsgValueChanged, &on);
    EXPECT_EQ(bypass(4), 0);
    // The AHDSR was on before the follower was switched on and still is: the follower's target is
    // the volume, so the rule of one module per cutoff does not concern it.
    EXPECT_EQ(bypass(0), 0);
}

TEST_F(Modulation, SyncWaveformPresenceAndAutoEnable)
{
    vgl::SwitchMessage on{vgl::SourceEvent{}, 1}, off{vgl::SourceEvent{}, 0};
    // Control 7 is the sync switch of LFO1. On stores a note value above 0 in parameter 247 of
    // slot 2, and off must leave nothing above 0.
    mod->handle(7, vgl::MsgValueChanged, &on);
    EXPECT_GT(readIntMod(247, 2), 0);
    mod->handle(7, vgl::MsgValueChanged, &off);
    EXPECT_LE(readIntMod(247, 2), 0) << "no sync"; // -1 was sent; the read-back shows no note value
    mod->handle(13, vgl::MsgValueChanged, &on); // LFO1 sawtooth
    EXPECT_EQ(group(0).intMods[2].waveform, 3);

    // LFO1 routed to the filter is not this panel's LFO1: edits are ignored.
    module(2, kModLfo, kCutoffTarget);
    g_sent.clear();
    // A slot of the right kind but with the cutoff as target does not count as LFO1. Both a knob
    // and a waveform button are tried, and neither may send anything.
    knob(mod, 29, 0.9f);
    mod->handle(15, vgl::MsgValueChanged, &on);
    EXPECT_TRUE(g_sent.empty());

    // With auto-enable off a bypassed module changes its value and stays off.
    gProgramSettings.autoEnableFX = 0;
    group(0).intMods[4].bypass = 1;
    knob(mod, 34, 0.3f);
    EXPECT_EQ(bypass(4), 1);
    EXPECT_FALSE(sentTo(0).empty());
    gProgramSettings.autoEnableFX = 1;
    // The same knob as before with auto-enable on: this time the edit also clears the follower's
    // bypass.
    knob(mod, 34, 0.4f);
    EXPECT_EQ(bypass(4), 0);
}

TEST_F(Modulation, AnAssignedControllerMovesItsKnobOnTheNextTick)
{
    engine.assignAutomation(0, 0, 123, AutomationObject::kMidiController, 20, 0, 0.0f, 0.0f, false);
    mod->setActive(true);
    mod->refresh();
    AutomationObject* o = engine.findAutomation(0, 0, 0, AutomationObject::kMidiController, 123);
    ASSERT_NE(o, nullptr);
    knob(mod, 22, 0.2f);
    // Unlike a real controller this marks the object without writing 0.8 into the group, which
    // still holds the 0.2 from the knob. The refresh after the tick therefore shows the group's
    // value again, and the taken mark is the evidence that the tick did its work.
    o->markChange(0.8f);
    mod->doEvent(uia::EvTimer, nullptr);
    // The knob followed, then the refresh set it from the group again.
    float pending = 0.0f;
    EXPECT_FALSE(o->takeChange(pending)) << "the mark was taken";
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

TEST_F(EffectSection, DelayPanelEditsTheInstrumentAndRaisesTheGroupSend)
{
    use(1);
    engine.enableSendEffect(0, 5);
    auto* delay = dynamic_cast<EffectsSubDelay*>(efx->member(3));
    ASSERT_NE(delay, nullptr);
    efx->update();
    engine.assignAutomation(0, -1, 101, AutomationObject::kMidiController, 30, -1, 0.0f, 0.0f, true);
    AutomationObject* time = engine.findAutomation(0, -1, -1, AutomationObject::kMidiController, 101);
    ASSERT_NE(time, nullptr);
    // The send starts at zero and is confirmed to be so, which makes the 1.0 after the knob edit a
    // result of auto-enable. Turning a delay knob for a group that sends nothing would otherwise
    // be inaudible.
    engine.setParameter(0, 113, ParameterWord::ofFloat(0.0f), -1, 1, 0);
    ASSERT_FLOAT_EQ(read(113, 1), 0.0f);
    g_sent.clear();
    ASSERT_TRUE(knob(delay, 3, 0.5f));
    // The current group's send comes up, and 277 and the time go to the
    // instrument.
    EXPECT_FLOAT_EQ(read(113, 1), 1.0f);
    // The expected time is taken from the parameter's own curve at position 0.5, so the check
    // follows that curve if it changes. The tolerance allows for the conversion on the way back.
    ParameterCurve expected = curveOf(101);
    expected.control = 0.5f;
    EXPECT_NEAR(read(101, -1), expected.unitValue(), 0.01f);
    EXPECT_FLOAT_EQ(time->parameterValue.load(), 0.5f) << "the control position, not milliseconds";

    // Sync: on sends the menu's note code, off sends -1 (read back as none).
    in<vgl::ButtonMenu>(delay, 16)->setSelectedItem(5);
    ASSERT_TRUE(toggle(delay, 17, 1));
    // Menu items count from 0 and the stored note codes from 1, with 0 meaning no sync. Item 5,
    // the quarter triplet, is therefore stored as 6.
    EXPECT_EQ(readInt(239, -1), 6);
    EXPECT_EQ(in<vgl::ButtonMenu>(delay, 16)->switchState(), 5u);
    EXPECT_STREQ(EffectsSubDelay::kNoteNames[5], "quarter triplet");
    ASSERT_TRUE(toggle(delay, 17, 0));
    EXPECT_EQ(readInt(239, -1), 0);

    // Group outputs: everything hidden, the fields empty.
    gProgramSettings.useGroupOutput = 1;
    // The setting is applied by the panel's refresh, not by changing the flag. The second refresh,
    // with the setting off, has to bring back both the controls and the field texts.
    delay->update();
    EXPECT_FALSE(in<vgl::Selector>(delay, 3)->isVisible());
    EXPECT_EQ(in<vgl::ValueEdit>(delay, 9)->text(), "");
    gProgramSettings.useGroupOutput = 0;
    delay->update();
    EXPECT_TRUE(in<vgl::Selector>(delay, 3)->isVisible());
    EXPECT_FALSE(in<vgl::ValueEdit>(delay, 9)->text().empty());
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

TEST(LfoShapes, HalfPeriodsBoundsAndRandomSteps)
{
    // The seed is fixed so that the random waveform gives the same steps in every run.
    std::minstd_rand random(7);
    constexpr int n = ModulationForm::kLfoColumns;
    // Rate value 0: c = 0.98186 half periods, so a sawtooth climbs from -1 to
    // just below 0 over the 53 columns.
    std::array<float, n> saw{};
    // The shape is added to the buffer, which must be zeroed before. Half a period raises the
    // sawtooth by 1, so 0.98186 half periods end at about -1 + 0.98 = -0.02; the last column lies
    // at or slightly before that, hence the limits -0.05 and 0.
    addLfoShape(3, saw.data(), n, 1.0f, 0.5f, 0.98186f, random);
    EXPECT_FLOAT_EQ(saw[0], -1.0f);
    EXPECT_LT(saw[n - 1], 0.0f);
    EXPECT_GT(saw[n - 1], -0.05f);
    for (int i = 1; i < n; ++i)
        EXPECT_GT(saw[i], saw[i - 1]);
    // Every shape stays within its amplitude, also far beyond any panel rate.
    for (std::int32_t w : {0, 1, 2, 3, 4})
        for (float c : {0.0f, 0.98186f, 12.98186f, 1.0e6f}) {
            std::array<float, n> b{};
            addLfoShape(w, b.data(), n, 0.5f, 0.5f, c, random);
            // At a million half periods the phase must be reduced properly, or the values would
            // leave the amplitude of 0.5 or stop being finite. The small margin covers float
            // rounding.
            for (float v : b) {
                EXPECT_TRUE(std::isfinite(v)) << w << " " << c;
                EXPECT_LE(std::fabs(v), 0.5f + 1e-6f) << w << " " << c;
            }
        }
    // An unknown waveform adds nothing; random values repeat with the seed
    // and change at least every sample at a huge rate.
    std::array<float, n> none{};
    addLfoShape(9, none.data(), n, 1.0f, 0.5f, 1.0f, random);
    EXPECT_EQ(none, (std::array<float, n>{}));
    // Two generators with the same seed are used because drawing advances a generator; a second
    // call with the same one would continue its sequence and give other values.
    std::minstd_rand a(3), b(3);
    std::array<float, n> ra{}, rb{};
    addLfoShape(4, ra.data(), n, 1.0f, 0.5f, 1.0e6f, a);
    addLfoShape(4, rb.data(), n, 1.0f, 0.5f, 1.0e6f, b);
    EXPECT_EQ(ra, rb);
    // With a million half periods over 53 columns several random steps pass between neighbouring
    // columns, so the first two cannot share a value.
    EXPECT_NE(ra[0], ra[1]);
}

TEST_F(Modulation, TheLfoPictureFollowsTheWaveform)
{
    mod->setActive(true);
    // Written into the slot directly; the picture has to come from the state of the group. The
    // frequency position of 0 gives the slow sawtooth that does not quite reach 0 in the picture.
    group(0).intMods[2].waveform = 3;
    group(0).intMods[2].frequencyPosition = 0.0f;
    uia::Picture picture;
    picture.resize(mod->width(), mod->height(), false);
    const Region all(0, 0, mod->width(), mod->height());
    mod->paint(picture, all);
    const uia::Rect area = mod->control(75)->bounds();
    // The sawtooth starts at -1: the first column fills the lower half, the
    // last one hardly anything.
    const int mid = area.bottom - area.height() / 2;
    // 0xFF4381BC is the fill colour of the picture. Bars run between the middle line and the
    // value, so -1 fills down to the bottom while the last column, number 52, stays empty a few
    // pixels below the middle.
    EXPECT_EQ(picture.pixel(area.left, area.bottom - 2), 0xFF4381BCu);
    EXPECT_NE(picture.pixel(area.left + 52, mid + 4), 0xFF4381BCu);
    // LFO1 routed to the filter is not drawn.
    module(2, kModLfo, kCutoffTarget);
    // A fresh picture is used since the first one already contains the fill colour and painting
    // over it would prove nothing.
    uia::Picture blank;
    blank.resize(mod->width(), mod->height(), false);
    mod->paint(blank, all);
    EXPECT_NE(blank.pixel(area.left, area.bottom - 2), 0xFF4381BCu);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

TEST_F(EffectSection, HoldingAHandleShowsTheDropMarkerAndReleaseMovesTheEffect)
{
    use(0);
    efx->setActive(true);
    EffectSubForm* lofiHead = heads->member(1);
    auto* handle = in<vgl::Switch>(lofiHead, 5);
    ASSERT_NE(handle, nullptr);
    uia::MouseEvent press{5, 5, 0, 1, 1};
    // A press alone does not start the drag. The handle has to be still held when the next timer
    // tick reaches the head, which is what separates a drag from a click.
    handle->doEvent(uia::EvMouseButton, &press);
    ASSERT_TRUE(handle->isPressed());
    lofiHead->setActive(true);
    lofiHead->doEvent(uia::EvTimer, nullptr); // one tick held: the drag starts
    EXPECT_EQ(panel.selectedEffect(), 1);
    uia::Picture picture;
    picture.resize(filter->width(), filter->height(), false);
    // The marker is drawn by the panel over which the effect could be dropped, here the filter
    // panel, at its left edge. It depends on selectedEffect() being set by the tick above.
    filter->paint(picture, Region(0, 0, filter->width(), filter->height()));
    EXPECT_EQ(picture.pixel(0, 50), 0xFFFF0000u) << "the red drop marker";

    // Released over the first slot of the head bar: the lofi goes first.
    uia::MouseEvent release{-170, 5, 0, 1, 2};
    // The negative x lies to the left of the lofi head, where the filter has the first slot. The
    // release exchanges the two: lofi gets position 1 and the filter 2, distortion keeps 3, and
    // the selection returns to 0.
    handle->doEvent(uia::EvMouseButton, &release);
    EXPECT_EQ(panel.selectedEffect(), 0);
    EXPECT_EQ(readInt(220, 0), 1);
    EXPECT_EQ(readInt(186, 0), 2);
    EXPECT_EQ(readInt(218, 0), 3);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

/// The master filter panel with the instrument's filter effect in place.
class MasterFilter : public EffectSection {
protected:
    // The instrument has no filter effect of its own until one is inserted, and the panel's
    // parameters with group -1 need it. It must be there before the tests press a type button.
    void SetUp() override
    {
        EffectSection::SetUp();
        engine.insertInstrumentEffect(0, kFxFilter, 0);
        use(0);
        master = dynamic_cast<EffectsSubMasterfilter*>(efx->member(4));
        ASSERT_NE(master, nullptr);
        master->setActive(true);
    }
    // The assertion ends just this helper, not the calling test, which goes on with the remaining
    // checks.
    void pressButton(int id) { ASSERT_TRUE(toggle(master, id, 1)); }
    /// Types a value into a field and sends it as the field would.
    void type(int id, float value)
    {
        auto* f = in<vgl::ValueEdit>(master, id);
        ASSERT_NE(f, nullptr);
        // The message is sent without data, so the panel takes the number from the field. The
        // field has limits of its own, and a value outside them arrives already clamped.
        f->setValue(value);
        ASSERT_TRUE(master->handle(id, vgl::MsgValueChanged, nullptr));
    }
    // Painting also brings the handles up to date, so tests repaint after changing frequencies or
    // gains and before they ask for a handle's position.
    void repaint()
    {
        picture.resize(master->width(), master->height(), false);
        master->paint(picture, Region(0, 0, master->width(), master->height()));
    }
    // Passes a mouse event to the panel and returns whether it took it. Action 1 is a press and 2
    // a release; 0 is used for moves. A move returns false when no drag is in progress, which the
    // tests use to detect one.
    bool pointer(
        int code, int x, int y, std::int32_t button = 1, std::int32_t action = 0, std::int32_t modifiers = 0)
    {
        uia::MouseEvent e{x, y, modifiers, button, action};
        return master->dispatchPointer(code, &e);
    }
    float instrumentValue(std::int32_t id) { return read(id, -1); }

    EffectsSubMasterfilter* master = nullptr;
    uia::Picture picture;
};

// Handle positions cover 16.9 columns per octave. For 1000 Hz, log2 is 9.966, less 4.4285 leaves
// 5.537, and times 16.9 gives column 93. Real frequencies beyond the ends are held at column 0 or
// 168, while zero, negative and non-numeric ones give -1, meaning no handle at all.
TEST_F(MasterFilter, ValueConversionsRejectWhatHasNoPlaceOnTheScale)
{
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        float v;
        bool eq;
        float height;
    };
    // Without the equaliser the height is half the gain. With it the scale is logarithmic around
    // the middle: a gain of 4 gives (1 + 0.333) / 2, about 0.667. The logarithm has no value for
    // zero or NaN, so those are caught and drawn with no height.
    for (const Case& c : std::vector<Case>{{1.0f, false, 0.5f}, {0.5f, false, 0.25f}, {1.0f, true, 0.5f},
             {4.0f, true, (1.0f + std::log(4.0f) * 0.2404491734814939f) * 0.5f}, {0.0f, true, 0.0f},
             {-1.0f, false, 0.0f}, {nan, true, 0.0f}, {inf, false, 0.0f}})
        EXPECT_FLOAT_EQ(EffectsSubMasterfilter::responseHeight(c.v, c.eq), c.height) << c.v << " " << c.eq;
    // x = (log2 f - 4.4285) x 16.9, within the 169 columns.
    for (auto [hz, x] :
        std::vector<std::pair<float, int>>{{1000.0f, static_cast<int>((std::log2(1000.0) - 4.4285) * 16.9)},
            {21.54f, 0}, {10.0f, 0}, {1e9f, 168}, {0.0f, -1}, {-50.0f, -1}, {nan, -1}, {inf, -1}})
        EXPECT_EQ(EffectsSubMasterfilter::handleOffset(hz), x) << hz;
    // A result of -1 means the input cannot be used and is distinct from 0, the lowest cutoff, to
    // which 45 Hz and anything positive below it are held. Very high frequencies are held at 1.
    for (auto [hz, cutoff] : std::vector<std::pair<float, float>>{
             {45.0f, 0.0f}, {20.0f, 0.0f}, {1e7f, 1.0f}, {0.0f, -1.0f}, {-3.0f, -1.0f}, {nan, -1.0f}})
        EXPECT_NEAR(EffectsSubMasterfilter::cutoffOfTyped(hz), cutoff, 1e-6f) << hz;
}

TEST_F(MasterFilter, TypedValuesAndTypeButtonsSendInstrumentParameters)
{
    pressButton(3); // low-pass
    EXPECT_EQ(readInt(184, -1), 6);
    engine.assignAutomation(0, -1, 2, AutomationObject::kHostAutomation, 1, -1, 0.0f, 0.0f, false);
    engine.assignAutomation(0, -1, 3, AutomationObject::kHostAutomation, 2, -1, 0.0f, 0.0f, false);
    AutomationObject* cut = engine.findAutomation(0, -1, -1, AutomationObject::kHostAutomation, 2);
    AutomationObject* reso = engine.findAutomation(0, -1, -1, AutomationObject::kHostAutomation, 3);
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(reso, nullptr);
    // The field keeps a typed value inside 20 Hz..22 kHz, so nothing below
    // 45 Hz or above the scale sends anything but the ends; the assignment
    // gets the same position.
    for (auto [typed, cutoff] : std::vector<std::pair<float, float>>{
             {45.0f, 0.0f}, {1000.0f, 0.5006f}, {10.0f, 0.0f}, {1e6f, 0.9997f}}) {
        type(12, typed);
        EXPECT_NEAR(instrumentValue(2), cutoff, 1e-4f) << typed;
        EXPECT_NEAR(cut->parameterValue.load(), cutoff, 1e-4f) << typed;
    }
    // The resonance field runs from 0 to 1 but the parameter from 0 to 0.5, so 0.8 in the field is
    // stored and reported as 0.4.
    type(9, 0.8f);
    EXPECT_FLOAT_EQ(instrumentValue(3), 0.4f);
    EXPECT_FLOAT_EQ(reso->parameterValue.load(), 0.4f);
    type(10, 2.0f);
    EXPECT_FLOAT_EQ(instrumentValue(19), 0.0f) << "no bandwidth outside the equaliser";

    auto* gain = in<vgl::ValueEdit>(master, 9);
    auto* bandwidth = in<vgl::ValueEdit>(master, 10);
    EXPECT_FALSE(bandwidth->isVisible());
    EXPECT_FLOAT_EQ(gain->maximum(), 1.0f);
    // Field 9 changes its meaning with the type: resonance from 0 to 1 for the low-pass, gain from
    // -18 to 18 dB for the equaliser. Its limits must change along with it, or typed values would
    // be clamped to the wrong range.
    pressButton(6); // equaliser
    EXPECT_EQ(readInt(184, -1), 18);
    EXPECT_TRUE(bandwidth->isVisible());
    EXPECT_FLOAT_EQ(gain->minimum(), -18.0f);
    EXPECT_FLOAT_EQ(gain->maximum(), 18.0f);
    const float gain1 = instrumentValue(20);
    // In equaliser mode a typed gain belongs to the selected band. No band has been clicked yet,
    // so there is nowhere to send it and the first band's gain stays as it was.
    type(9, 6.0f);
    EXPECT_FLOAT_EQ(instrumentValue(20), gain1) << "no band selected: nothing sent";
    pressButton(3);
    EXPECT_FALSE(bandwidth->isVisible());
    EXPECT_FLOAT_EQ(gain->minimum(), 0.0f);
    EXPECT_FLOAT_EQ(gain->maximum(), 1.0f);
}

TEST_F(MasterFilter, TheCutoffHandleDragsCutoffAndResonance)
{
    pressButton(3);
    type(12, 1000.0f);
    repaint();
    ASSERT_EQ(master->handleCount(), 1);
    const uia::Rect d = master->display();
    const float hz = engine.moduleValue(0, -1);
    // The handle is placed by the frequency the engine really uses, read with moduleValue(), and
    // not by the typed 1000 Hz.
    EXPECT_EQ(master->handlePoint(0).x - d.left, EffectsSubMasterfilter::handleOffset(hz));
    EXPECT_EQ(picture.pixel(d.left + 3, d.bottom - 1), 0xFF4381BCu) << "a response column";

    const uia::Point h = master->handlePoint(0);
    // The press lands a little inside the handle; a press elsewhere would not begin a drag. From
    // here the moves set cutoff from x and resonance from y until the release.
    ASSERT_TRUE(pointer(uia::EvMouseButton, h.x + 2, h.y + 2, 1, 1));
    ASSERT_TRUE(pointer(uia::EvMouseMove, d.left + 30, d.top));
    EXPECT_FLOAT_EQ(instrumentValue(2), 0.0f) << "30 px from the left edge";
    EXPECT_FLOAT_EQ(instrumentValue(3), 0.5f) << "the top: the most resonance";
    // Dragging far outside the display is still followed but held at the ends: 0.9 for the cutoff,
    // which a drag cannot exceed although a typed frequency can, and 0 for the resonance below the
    // bottom.
    ASSERT_TRUE(pointer(uia::EvMouseMove, d.right + 200, d.bottom + 10));
    EXPECT_FLOAT_EQ(instrumentValue(2), 0.9f) << "far right";
    EXPECT_FLOAT_EQ(instrumentValue(3), 0.0f);
    ASSERT_TRUE(pointer(uia::EvMouseButton, d.right, d.bottom, 1, 2));
    EXPECT_FALSE(pointer(uia::EvMouseMove, d.left + 60, d.top)) << "released: no drag";
    EXPECT_FLOAT_EQ(instrumentValue(2), 0.9f);
}

TEST_F(MasterFilter, BandHandlesSetFrequencyGainAndBandwidth)
{
    pressButton(6);
    // Three bands; the middle one's frequency comes damaged from a patch.
    engine.setParameter(0, 18, ParameterWord::ofFloat(100.0f), -1, -1, 0);
    engine.setParameter(0, 21, ParameterWord::ofFloat(std::nanf("")), -1, -1, 0);
    engine.setParameter(0, 24, ParameterWord::ofFloat(5000.0f), -1, -1, 0);
    // The band parameters repeat in steps of three. 18, 21 and 24 are the frequencies in Hz, 20
    // and 23 are gains as factors, 19 and 25 are bandwidths in octaves.
    repaint();
    ASSERT_EQ(master->handleCount(), 3);
    EXPECT_TRUE(master->handlePresent(0));
    EXPECT_FALSE(master->handlePresent(1)) << "no handle for a frequency off the scale";
    EXPECT_TRUE(master->handlePresent(2));
    // A band without a usable frequency still counts among the three handles, so the indices of
    // the others do not shift, but it is marked absent. A click at its recorded point must neither
    // be taken nor select the band.
    const uia::Point stale = master->handlePoint(1);
    EXPECT_FALSE(pointer(uia::EvMouseButton, stale.x + 1, stale.y + 1, 1, 1));
    EXPECT_EQ(master->selectedBand(), -1);
    engine.setParameter(0, 21, ParameterWord::ofFloat(1000.0f), -1, -1, 0);
    repaint();
    ASSERT_EQ(master->handleCount(), 3);
    const uia::Rect d = master->display();

    // Ctrl+click on band 1: back to 0 dB, no drag.
    engine.setParameter(0, 23, ParameterWord::ofFloat(4.0f), -1, -1, 0);
    const uia::Point b1 = master->handlePoint(1);
    ASSERT_TRUE(pointer(uia::EvMouseButton, b1.x, b1.y, 1, 1, 0x20000000));
    EXPECT_EQ(master->selectedBand(), 1);
    // Gains are stored as factors, so 0 dB is 1.0. The click also selects the band, which the
    // typed values further down depend on.
    EXPECT_FLOAT_EQ(instrumentValue(23), 1.0f);
    EXPECT_FALSE(pointer(uia::EvMouseMove, b1.x + 20, b1.y)) << "no drag after Ctrl+click";
    EXPECT_FLOAT_EQ(instrumentValue(21), 1000.0f);

    // Typed into the selected band: 6 dB is a factor of 2.
    type(9, 6.0f);
    // The conversion treats 6 dB as exactly one doubling, 2^(dB / 6). The usual 10^(6 / 20) would
    // give 1.995 and fail this comparison.
    EXPECT_FLOAT_EQ(instrumentValue(23), 2.0f);
    EXPECT_FLOAT_EQ(in<vgl::ValueEdit>(master, 9)->value(), 6.0f);
    type(12, 2000.0f);
    EXPECT_FLOAT_EQ(instrumentValue(21), 2000.0f);

    // A right-button drag: 75 px up is 3 octaves, below the start 1/3.
    repaint();
    const uia::Point b2 = master->handlePoint(2);
    ASSERT_TRUE(pointer(uia::EvMouseButton, b2.x + 1, b2.y + 1, 2, 1));
    EXPECT_EQ(master->selectedBand(), 2);
    ASSERT_TRUE(pointer(uia::EvMouseMove, b2.x, b2.y - 75));
    // Moving up 25 px adds an octave of bandwidth, so 75 px reach 3. Moving below the starting
    // point does not go to zero or negative but gives 1/3.
    EXPECT_NEAR(instrumentValue(25), 3.0f, 1e-3f);
    ASSERT_TRUE(pointer(uia::EvMouseMove, b2.x, b2.y + 10));
    EXPECT_NEAR(instrumentValue(25), 1.0f / 3.0f, 1e-3f);
    ASSERT_TRUE(pointer(uia::EvMouseButton, b2.x, b2.y, 2, 2));

    // A left drag of band 0: frequency on the 2^(10 x + 4.4285) scale, gain
    // up to +18 dB at the top.
    repaint();
    const uia::Point b0 = master->handlePoint(0);
    ASSERT_TRUE(pointer(uia::EvMouseButton, b0.x + 1, b0.y + 1, 1, 1));
    ASSERT_TRUE(pointer(uia::EvMouseMove, d.left + 3 + d.width() / 2, d.top - 20));
    // The middle of the display is 2^9.4285, about 689 Hz. One column there is 1/16.9 octave or
    // roughly 29 Hz, which explains the tolerance of 30.
    EXPECT_NEAR(instrumentValue(18), std::exp2(5.0f + 4.4285f), 30.0f);
    // The pointer is above the display and is held at the top, +18 dB. At one doubling per 6 dB
    // that is 2^3 = 8.
    EXPECT_FLOAT_EQ(instrumentValue(20), 8.0f);
    ASSERT_TRUE(pointer(uia::EvMouseButton, 0, 0, 1, 2));
}

TEST_F(MasterFilter, GroupOutputsHideEverythingAndZeroTheFields)
{
    pressButton(3);
    type(12, 1000.0f);
    gProgramSettings.useGroupOutput = 1;
    master->update();
    // The type buttons, the frequency field and the two fields that change with the type have to
    // disappear together.
    for (int id : {3, 4, 5, 6, 12, 9, 10})
        EXPECT_FALSE(master->control(id)->isVisible()) << id;
    EXPECT_FLOAT_EQ(in<vgl::ValueEdit>(master, 9)->value(), 0.0f);
    gProgramSettings.useGroupOutput = 0;
    master->update();
    EXPECT_TRUE(master->control(12)->isVisible());
    // Coming back must not simply show everything: the low-pass is selected, and field 10, the
    // bandwidth, belongs to the equaliser.
    EXPECT_FALSE(master->control(10)->isVisible());
}

TEST_F(MasterFilter, FollowsHostAutomationOnly)
{
    pressButton(3);
    engine.assignAutomation(0, -1, 3, AutomationObject::kHostAutomation, 5, -1, 0.0f, 0.0f, false);
    engine.assignAutomation(0, -1, 2, AutomationObject::kMidiController, 74, -1, 0.0f, 0.0f, false);
    master->update();
    AutomationObject* reso = engine.findAutomation(0, -1, -1, AutomationObject::kHostAutomation, 3);
    AutomationObject* cut = engine.findAutomation(0, -1, -1, AutomationObject::kMidiController, 2);
    ASSERT_NE(reso, nullptr);
    ASSERT_NE(cut, nullptr);
    // Both objects are marked before the same tick. The host's change is shown doubled, 0.25 as
    // 0.5, because of the field's range; the MIDI one must still be marked afterwards.
    reso->markChange(0.25f);
    cut->markChange(0.7f);
    master->doEvent(uia::EvTimer, nullptr);
    EXPECT_FLOAT_EQ(in<vgl::ValueEdit>(master, 9)->value(), 0.5f);
    float pending = 0.0f;
    EXPECT_TRUE(cut->takeChange(pending)) << "a MIDI assignment is not the panel's to take";
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

/// The automation dialog's form in a window of its own, over the effect
/// section's engine (instrument 0, two groups).
class AutomationDialog : public EffectSection {
protected:
    // The dialog stops listening and leaves the window before it is destroyed, and all of this
    // happens before the base fixture, while engine and skin are still in use.
    void TearDown() override
    {
        if (form) {
            form->stopListening();
            window.removeForm(form.get());
        }
        form.reset();
        EffectSection::TearDown();
    }
    AutDialogForm& open(std::int32_t target, std::int32_t group = 0, std::int32_t modulator = -1)
    {
        // A test may open several dialogs in turn. The old form has to leave the window first,
        // because the assignment below destroys it. References returned by earlier calls are no
        // longer valid then.
        if (form)
            window.removeForm(form.get());
        form = std::make_unique<AutDialogForm>();
        form->setSkinResources(&skin);
        window.setSkin(&skin);
        window.appendFormResource(form.get(), AutDialogForm::kFormId, true);
        form->onClose = [this] { ++closed; };
        // The context comes last, when the form has been loaded into the window: it fills the list
        // and shows or hides controls according to the target. The close callback merely counts,
        // so the form stays alive for the checks after it has closed.
        form->setContext(&engine, 0, group, modulator, target);
        return *form;
    }
    /// A controller message as the MIDI input hands it over, then one tick.
    void controller(std::int32_t number, std::int32_t value)
    {
        // The MIDI side records the message in the instrument, and the dialog collects it on its
        // timer. One tick per message is needed for the dialog to see each value.
        engine.instrument(0)->learnController(number, value);
        form->doEvent(uia::EvTimer, nullptr);
    }
    vgl::List* list() { return in<vgl::List>(form.get(), AutDialogForm::kList); }
    void click(int row, int action = 1)
    {
        // The row is selected first, as the list does before it reports a click. Action 1 is a
        // single press and 3 a double-click.
        list()->selectRow(row, true, false, false);
        uia::MouseEvent e{0, 0, 0, 1, action};
        vgl::ListItemEvent item{vgl::SourceEvent{uia::EvMouseButton, &e}, row, 0, false, false};
        form->handle(AutDialogForm::kList, vgl::ListButton, &item);
    }
    void press(int id) { form->handle(id, vgl::MsgValueChanged, nullptr); }

    vgl::FormWindow window;
    std::unique_ptr<AutDialogForm> form;
    int closed = 0;
};

TEST_F(AutomationDialog, AControllerIsLearnedOnlyOnceItSpansThirtySteps)
{
    struct Case {
        std::int32_t number;
        std::vector<std::int32_t> values;
        bool learned;
    };
    // What counts is the distance between the lowest and highest value seen. 10 to 39 is 29 and is
    // not enough however often it is repeated; 10 to 40 is 30 and is. 100 down to 70 counts
    // equally.
    const std::vector<Case> cases{
        {74, {10, 39, 20, 10, 39}, false}, {74, {10, 25, 40}, true},
        {123, {0, 127, 0, 127}, false}, // channel mode messages are never learned
        {127, {0, 127}, false}, {7, {100, 70}, true}, // downwards too
    };
    for (const Case& c : cases) {
        // A new dialog for each case, so the range collected for one controller does not carry
        // over to the next.
        AutDialogForm& f = open(2);
        closed = 0;
        for (std::int32_t v : c.values)
            controller(c.number, v);
        EXPECT_EQ(f.result == AutDialogForm::kAssign, c.learned) << c.number;
        EXPECT_EQ(closed, c.learned ? 1 : 0) << c.number;
        if (c.learned) {
            EXPECT_EQ(f.selected, c.number);
            EXPECT_TRUE(f.softTakeOver);
            // A newly learned controller starts with soft take-over and 75 ms of smoothing,
            // because this target has no earlier assignment whose settings could be used.
            EXPECT_FLOAT_EQ(f.smoothing, 75.0f);
        }
    }
    // A message out of range from the MIDI side is not even recorded.
    AutDialogForm& f = open(2);
    engine.instrument(0)->learnController(200, 10);
    form->doEvent(uia::EvTimer, nullptr);
    engine.instrument(0)->learnController(200, 90);
    form->doEvent(uia::EvTimer, nullptr);
    EXPECT_EQ(f.result, AutDialogForm::kNone);
    // Closing the dialog stops the listening.
    f.stopListening();
    engine.instrument(0)->learnController(5, 10);
    std::int32_t n = -1, v = -1;
    // Nothing was recorded after stopListening(), so there is nothing to collect and the two
    // variables are just placeholders for the call.
    EXPECT_FALSE(engine.instrument(0)->takeLearnedController(n, v));
}

TEST_F(AutomationDialog, TheListShowsEveryControllerAndWhatItDrives)
{
    engine.assignAutomation(0, 1, 3, AutomationObject::kMidiController, 71, -1, 20.0f, 0.0f, false);
    engine.assignAutomation(0, 0, 2, AutomationObject::kMidiController, 74, -1, 40.0f, 0.0f, false);
    AutDialogForm& f = open(2);
    // One row for every controller number from 0 to 127, so row index and controller number are
    // the same throughout this fixture.
    ASSERT_EQ(list()->rowCount(), 128);
    EXPECT_EQ(list()->columnTitle[0], "CC#");
    EXPECT_EQ(list()->row(5)->text[1], "unused");
    EXPECT_EQ(list()->row(71)->text[2], "1") << "the assignment's group";
    EXPECT_FALSE(list()->row(74)->text[1].empty());
    EXPECT_NE(list()->row(74)->text[1], "unused");
    // The row carries the automation object itself. The second argument of findAutomationObject()
    // selects MIDI controllers with true and host slots with false; the same number may exist in
    // both.
    EXPECT_EQ(list()->row(74)->data, engine.findAutomationObject(74, true));
    // The existing assignment of the target is preselected with its settings.
    EXPECT_EQ(f.selected, 74);
    EXPECT_TRUE(list()->row(74)->selected);
    EXPECT_FALSE(f.softTakeOver);
    EXPECT_FLOAT_EQ(f.smoothing, 40.0f);
    EXPECT_EQ(engine.findAutomationObject(75, true), nullptr);
    EXPECT_EQ(engine.findAutomationObject(74, false), nullptr) << "not a host slot";

    // Double-click assigns that controller at once.
    click(20, 3);
    EXPECT_EQ(f.selected, 20);
    EXPECT_EQ(f.result, AutDialogForm::kAssign);
}

TEST_F(AutomationDialog, RemoveTakesTheRowsAssignmentAndUnusedRowsAskForASource)
{
    engine.assignAutomation(0, 1, 3, AutomationObject::kMidiController, 71, -1, 0.0f, 0.0f, true);
    AutDialogForm& f = open(2);
    // The dialog was opened for target 2, which has no assignment. The one on controller 71
    // belongs to another target and group and must not be preselected.
    EXPECT_EQ(f.selected, -1);
    click(5);
    EXPECT_EQ(f.selected, 5);
    press(AutDialogForm::kRemove); // an "unused" row
    EXPECT_TRUE(f.needsSource()) << "the dialog alerts and stays open";
    EXPECT_EQ(f.result, AutDialogForm::kNone);
    click(71);
    press(AutDialogForm::kRemove);
    EXPECT_EQ(f.result, AutDialogForm::kRemoveAssignment);
    // Removing acts on the assignment in the chosen row, not on the target the dialog was opened
    // for. Group and target of the dialog change from 0 and 2 to 1 and 3, and the answer has to
    // carry these, or the wrong assignment would be removed.
    EXPECT_EQ(f.group, 1);
    EXPECT_EQ(f.target, 3);
    DialogRequest r;
    storeAutomationAnswer(f, r);
    EXPECT_EQ(r.group, 1);
    EXPECT_EQ(r.value("target"), 3.0);
}

TEST_F(AutomationDialog, EnvelopeTargetsHaveNoSmoothingAndAssignWithoutDelay)
{
    // Parameter 123 of modulator 0 is an envelope time. The smoothing field and control 6 are
    // hidden for it and the smoothing is 0.
    AutDialogForm& f = open(123, 0, 0);
    EXPECT_FALSE(form->control(AutDialogForm::kSmoothing)->isVisible());
    EXPECT_FALSE(form->control(6)->isVisible());
    EXPECT_FLOAT_EQ(f.smoothing, 0.0f);
    AutDialogForm& g = open(2);
    EXPECT_TRUE(form->control(AutDialogForm::kSmoothing)->isVisible());
    EXPECT_FLOAT_EQ(g.smoothing, 75.0f);

    // Through the main panel: the dialog learns CC 74 for the cutoff and the
    // panel assigns it with the dialog's smoothing; for an envelope time
    // with none.
    registerAutomationDialog();
    use(0);
    std::int32_t learnedCc = 74;
    // This handler takes the place of the registered dialog and plays the user: it opens the form
    // for the request, moves a controller by 30 steps so that it is learned, and returns the
    // dialog's answer. learnedCc is captured by reference, so the later change to 75 takes effect.
    registerDialog(dialog::kAutomation, [&](DialogRequest& r) {
        AutDialogForm& d = open(static_cast<std::int32_t>(r.value("target")), r.group,
            static_cast<std::int32_t>(r.value("modulator")));
        controller(learnedCc, 10);
        controller(learnedCc, 40);
        storeAutomationAnswer(d, r);
        return d.result;
    });
    panel.openAutomationDialog(2, 0, false, -1);
    AutomationObject* cut = engine.findAutomation(0, 0, -1, AutomationObject::kMidiController, 2);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->controller, 74);
    // The dialog's smoothing of 75 arrives in the assignment as its delay. For the envelope time
    // below it must be 0 even though it went through the same path.
    EXPECT_FLOAT_EQ(cut->delayMs, 75.0f);
    learnedCc = 75;
    panel.openAutomationDialog(123, 0, false, 0);
    AutomationObject* attack = engine.findAutomation(0, 0, 0, AutomationObject::kMidiController, 123);
    ASSERT_NE(attack, nullptr);
    EXPECT_EQ(attack->controller, 75);
    EXPECT_FLOAT_EQ(attack->delayMs, 0.0f);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

class KeyboardOptions : public EffectSection {
protected:
    void SetUp() override
    {
        EffectSection::SetUp();
        if (HasFatalFailure())
            return;
        use(1);
        window.setSkin(&skin);
        form.setSkinResources(&skin);
        // The target, instrument 0 and group 1, is set before the form is loaded and refreshed,
        // since refresh() reads its values from there.
        form.setTarget(&engine, 0, 1);
        window.appendFormResource(&form, KeyboardDialogForm::kFormId, true);
        form.refresh(nullptr);
    }
    void TearDown() override
    {
        window.removeForm(&form);
        EffectSection::TearDown();
    }
    void choose(int id, int item)
    {
        auto* menu = in<vgl::ButtonMenu>(&form, id);
        // The menu takes the item before the message goes out, because the panel may look at the
        // other menus and at this one to decide what to store.
        menu->setSelectedItem(item);
        vgl::ButtonMenuChoice choice{vgl::MsgValueChanged, nullptr, static_cast<std::uint32_t>(item)};
        form.handle(id, vgl::MsgValueChanged, &choice);
    }
    std::string text(int id) { return in<vgl::ValueEdit>(&form, id)->text(); }

    vgl::FormWindow window;
    KeyboardDialogForm form;
};

TEST_F(KeyboardOptions, BendAndWheelGoToTheirSlotsAndShowTheirTexts)
{
    const float otherGroup = read(158, 0, 0);
    // The knob counts in semitones and drops fractions: 12.7 becomes 12. The parameter is a share
    // of 12 semitones, so 1.0 is stored, and the 0.5 set below reads as 6 st. Pitch bend uses
    // modulation slot 0 and the wheel slot 9.
    ASSERT_TRUE(knob(&form, KeyboardDialogForm::kPitchBend, 12.7f));
    EXPECT_FLOAT_EQ(read(158, 1, 0), 1.0f) << "12 semitones of 12";
    EXPECT_FLOAT_EQ(read(158, 0, 0), otherGroup) << "only the dialog's group";
    EXPECT_EQ(text(KeyboardDialogForm::kPitchBendText), "12 st");
    engine.setParameter(0, 158, ParameterWord::ofFloat(0.5f), 0, 1, 0);
    form.refresh(nullptr);
    EXPECT_EQ(text(KeyboardDialogForm::kPitchBendText), "6 st");
    EXPECT_FLOAT_EQ(in<vgl::Selector>(&form, KeyboardDialogForm::kPitchBend)->value(), 6.0f);

    ASSERT_TRUE(knob(&form, KeyboardDialogForm::kModWheel, 0.25f));
    EXPECT_FLOAT_EQ(read(158, 1, 9), 0.25f);
    EXPECT_EQ(text(KeyboardDialogForm::kModWheelText), "25 %");

    choose(KeyboardDialogForm::kDestination, 2);
    EXPECT_EQ(engine.getParameter(0, 271, kReadRaw, 9, 1, 0).word.asInt(), 4) << "filter cutoff";
    // Destination codes are not consecutive, so a table leads from code to menu item. A code the
    // menu does not offer, such as 9, shows the first item.
    for (auto [code, item] :
        std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {4, 2}, {5, 3}, {27, 4}, {9, 0}})
        EXPECT_EQ(KeyboardDialogForm::destinationItem(code), item) << code;
}

TEST_F(KeyboardOptions, QuantizeNeedsBothMenusAndStoresTheLengthInBeats)
{
    // The lengths are in beats: 4 beats are item 0, a third of a beat item 7 and 1/24 item 13.
    // 1/64 is shorter than the menu offers and gives -1, no item.
    for (auto [beats, item] : std::vector<std::pair<float, int>>{
             {4.0f, 0}, {1.0f / 3.0f, 7}, {1.0f / 24.0f, 13}, {1.0f / 64.0f, -1}, {0.3f, 4}})
        EXPECT_EQ(KeyboardDialogForm::lengthItem(beats), item) << beats;

    // The mode menu shows no item: a length choice stores nothing.
    in<vgl::ButtonMenu>(&form, KeyboardDialogForm::kMode)->setSelectedItem(-1);
    const float before = engine.instrument(0)->inputQuantizeNoteValue;
    choose(KeyboardDialogForm::kLength, 7);
    EXPECT_FLOAT_EQ(engine.instrument(0)->inputQuantizeNoteValue, before);

    // The mode is chosen first this time, so both menus have an item when the length arrives and
    // the setting is stored.
    choose(KeyboardDialogForm::kMode, 1);
    choose(KeyboardDialogForm::kLength, 7); // "1/8 3"
    EXPECT_EQ(engine.instrument(0)->inputQuantizeMode, 1);
    EXPECT_NEAR(engine.instrument(0)->inputQuantizeNoteValue, 1.0f / 3.0f, 1e-6f);
    // Opening again shows the instrument's setting; 1/64 beat shows no item.
    form.refresh(nullptr);
    EXPECT_EQ(in<vgl::ButtonMenu>(&form, KeyboardDialogForm::kLength)->switchState(), 7u);
    // Stored through the engine, as a loaded patch might do. The length menu must show no item
    // rather than a wrong one, while the mode is still shown.
    engine.setInputQuantize(0, 2, 1.0f / 64.0f);
    form.refresh(nullptr);
    EXPECT_EQ(in<vgl::ButtonMenu>(&form, KeyboardDialogForm::kLength)->menu().selectedIndex(), -1);
    EXPECT_EQ(in<vgl::ButtonMenu>(&form, KeyboardDialogForm::kMode)->switchState(), 2u);
}

TEST_F(KeyboardOptions, KeyFollowIsAProgramOptionAndTheBarBringsBackTheMapping)
{
    // The option belongs to the program and not to the patch, so the previous value is kept and
    // put back for later tests.
    const std::uint8_t saved = gProgramSettings.keyFollow;
    ASSERT_TRUE(toggle(&form, KeyboardDialogForm::kKeyFollow, 1));
    EXPECT_EQ(gProgramSettings.keyFollow, 1);
    ASSERT_TRUE(toggle(&form, KeyboardDialogForm::kKeyFollow, 0));
    EXPECT_EQ(gProgramSettings.keyFollow, 0);
    gProgramSettings.keyFollow = saved;

    auto* bar = dynamic_cast<KeyboardForm*>(panel.subForm(MainForm::kKeyboard));
    ASSERT_NE(bar, nullptr);
    panel.showMapping(false);
    bar->refreshPanel();
    // Switch 11 is lit while the mapping is hidden. Turning it off brings the mapping back, and
    // the bar's refresh reads the state from the panel.
    EXPECT_EQ(in<vgl::Switch>(bar, 11)->switchState(), 1u);
    ASSERT_TRUE(toggle(bar, 11, 0));
    EXPECT_TRUE(panel.subForm(MainForm::kMapping)->isActive());
    bar->refreshPanel();
    EXPECT_EQ(in<vgl::Switch>(bar, 11)->switchState(), 0u);
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

/// The bar height of each column of the AHDSR picture.
std::vector<int> ahdsrHeights(ModulationForm* mod)
{
    uia::Picture picture;
    picture.resize(mod->width(), mod->height(), false);
    // The background is painted black first, so any pixel the panel leaves untouched matches
    // neither the bar colour nor the edge colour.
    picture.fillRect(0, 0, mod->width(), mod->height(), 0xFF000000u);
    mod->paint(picture, Region(0, 0, mod->width(), mod->height()));
    const uia::Rect area = mod->control(74)->bounds();
    std::vector<int> heights;
    for (int x = area.left; x < area.right; ++x) {
        int h = 0;
        // Counts upwards from the bottom while the bar colour lasts. The edge pixel is added
        // afterwards, so a column with just an edge has height 1 and an empty column 0.
        while (h < area.height() && picture.pixel(x, area.bottom - 1 - h) == 0xFF4381BCu)
            ++h;
        // The top pixel of a bar is the edge colour.
        if (h > 0 || picture.pixel(x, area.bottom - 1) == 0xFF98D4EBu)
            ++h;
        heights.push_back(h);
    }
    return heights;
}

void setKnobs(ModulationForm* mod, std::initializer_list<std::pair<int, float>> knobs)
{
    // Moves the knobs without sending a message, so the group is not changed; the picture is drawn
    // from the positions of the knobs. The ids have to be selectors, since the cast is not
    // checked.
    for (auto [id, v] : knobs)
        dynamic_cast<vgl::Selector*>(mod->control(id))->setValue(v);
}

TEST_F(Modulation, TheAhdsrPictureRunsTheEnginesEnvelope)
{
    mod->setActive(true);
    // ATT 1: the attack spans 2.125 ms at 17.3 kHz, 37 columns.
    setKnobs(mod, {{21, 0.5f}, {22, 1.0f}, {23, 0.0f}, {24, 1.0f}, {25, 0.3f}, {26, 0.0f}});
    std::vector<int> h = ahdsrHeights(mod);
    ASSERT_EQ(h.size(), 173u);
    // The peak is searched in the first 100 columns, well before the release part at column 130.
    // 2.125 ms x 17.3 kHz is 36.8, so it is expected at column 37.
    const auto peak = std::max_element(h.begin(), h.begin() + 100) - h.begin();
    EXPECT_NEAR(static_cast<double>(peak), 37.0, 1.0);
    for (int i = 1; i < peak; ++i)
        EXPECT_GE(h[static_cast<std::size_t>(i)], h[static_cast<std::size_t>(i - 1)]) << "rising at " << i;
    EXPECT_LT(h[120], h[static_cast<std::size_t>(peak)]) << "down to the sustain";

    // REL 1: 69 samples of release from column 130, past the picture's end;
    // a short release is over well before it.
    setKnobs(mod, {{22, 0.0f}, {24, 0.0f}, {25, 1.0f}, {26, 1.0f}});
    // Controls 21 and 23 keep their earlier positions. The release starts at column 130 and needs
    // 69 more, up to about 199, but the picture has 173 columns and cuts it off while it is still
    // falling.
    h = ahdsrHeights(mod);
    EXPECT_GT(h[172], 0) << "the release is still running at the last column";
    EXPECT_LT(h[172], h[129]);
    setKnobs(mod, {{26, 0.2f}});
    h = ahdsrHeights(mod);
    EXPECT_EQ(h[172], 0);
    EXPECT_GT(h[129], 0);
}

TEST_F(Modulation, ABypassedDbdDrawsWithoutItsBreak)
{
    mod->setActive(true);
    setKnobs(mod, {{17, 0.5f}, {19, 0.5f}});
    auto* scope = dynamic_cast<vgl::Scope*>(mod->control(77));
    ASSERT_NE(scope, nullptr);
    // Sets break level and bypass of slot 1, paints and returns the points the scope received. The
    // painting is needed because the curve is computed there; the picture itself is thrown away.
    const auto curve = [&](float breakLevel, std::uint8_t bypassed) {
        engine.setParameter(0, 131, ParameterWord::ofFloat(breakLevel), 1, 0, 0);
        group(0).intMods[1].bypass = bypassed;
        uia::Picture picture;
        picture.resize(mod->width(), mod->height(), false);
        mod->paint(picture, Region(0, 0, mod->width(), mod->height()));
        return scope->data();
    };
    // A break level of -1 stands for no break and serves as the reference curve.
    const std::vector<std::int32_t> noBreak = curve(-1.0f, 0);
    ASSERT_FALSE(noBreak.empty());
    const int h = scope->bounds().height();
    // The middle line is a ratio of 1.0 and the full height one octave above it. A start of 2^0.95
    // is therefore drawn at 0.5 + 0.5 x 0.95 = 0.975 of the height.
    EXPECT_NEAR(noBreak.front(), std::lround((0.5 + 0.5 * 0.95) * h), 1) << "starts at 2^0.95";
    EXPECT_EQ(noBreak.back(), std::lround(0.5 * h)) << "ends at 1.0 on the middle line";
    EXPECT_NE(curve(0.5f, 0), noBreak);
    EXPECT_EQ(curve(0.5f, 1), noBreak) << "bypassed: break -1 whatever is stored";
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

/// The texts of one control that are drawn inside its box: a switch's
/// caption, a field's text or a label's caption. Empty for other controls.
std::vector<std::string> drawnTexts(const vgl::Control* c, const vgl::Style*& style)
{
    // The style is an output: it points into the control and stays null for controls that draw no
    // text of their own, which tells the caller to skip them.
    style = nullptr;
    if (const auto* s = dynamic_cast<const vgl::Switch*>(c)) {
        style = &s->style();
        return {s->style().text()};
    }
    if (const auto* v = dynamic_cast<const vgl::ValueEdit*>(c)) {
        style = &v->style();
        return {v->text()};
    }
    if (const auto* l = dynamic_cast<const vgl::Label*>(c)) {
        style = &l->style();
        return {l->text()};
    }
    return {};
}

TEST_F(EffectSection, EveryTextOfThePanelsFitsInsideItsBox)
{
    // Knob captions, switch captions and fields draw their text inside the
    // box less its insets: a font taller or a text wider than that is cut
    // or runs into its neighbour. Besides what the panels show now, every
    // field is tried with the widest texts its panel writes into it.
    KeyboardDialogForm keys;
    vgl::FormWindow keysWindow;
    keysWindow.setSkin(&skin);
    keys.setSkinResources(&skin);
    keys.setTarget(&engine, 0, 0);
    keysWindow.appendFormResource(&keys, KeyboardDialogForm::kFormId, true);
    keys.refresh(nullptr);
    AutDialogForm dialog;
    vgl::FormWindow dialogWindow;
    dialogWindow.setSkin(&skin);
    dialog.setSkinResources(&skin);
    dialogWindow.appendFormResource(&dialog, AutDialogForm::kFormId, true);
    dialog.setContext(&engine, 0, 0, -1, 2);

    // Wraps the formatters that write into a character buffer, so that their results can be used
    // as strings in the table below.
    auto formatted = [](auto format, float value) {
        char text[32];
        format(text, sizeof text, value);
        return std::string(text);
    };
    const std::string percent = formatted(&EffectsSubDistortion::formatPercent, 1.0f);
    const std::string cutoffs[] = {formatted(&EffectsSubFilter::formatCutoff, 999.94f),
        formatted(&EffectsSubFilter::formatCutoff, 21999.0f),
        formatted(&EffectsSubFilter::formatCutoff, 0.5f)};
    struct Widest {
        vgl::Form* form;
        int id;
        std::vector<std::string> texts;
    };
    // Fields are listed with texts near their extremes, such as the most digits or a minus sign.
    // These are checked in addition to the text the field has at the moment, which is usually
    // shorter.
    const std::vector<Widest> widest{
        {efx->member(0), 10, {cutoffs[0], cutoffs[1], cutoffs[2]}},
        {efx->member(0), 9,
            {formatted(&EffectsSubFilter::formatResonance, 1.0f),
                formatted(&EffectsSubFilter::formatResonance, 0.0999f)}},
        {efx->member(1), 9, {formatted(&EffectsSubLofi::formatBits, 15.1f), "Off"}},
        {efx->member(1), 10,
            {formatted(&EffectsSubLofi::formatRate, 15999.0f), formatted(&EffectsSubLofi::formatRate, 999.0f),
                "Off"}},
        {efx->member(2), 9, {percent}},
        {efx->member(2), 10, {percent}},
        {efx->member(3), 9, {"2900", "2900.0"}},
        {efx->member(3), 10, {percent}},
        {efx->member(4), 12, {"22000"}},
        {efx->member(4), 9, {"-18.00"}},
        {efx->member(4), 10, {"0.33", "3.00"}},
        {&keys, 15, {"24 st"}},
        {&keys, 16, {"100 %"}},
        {&dialog, 3, {"1000"}},
    };

    std::vector<vgl::Form*> forms{panel.subForm(MainForm::kModSwitch), panel.subForm(MainForm::kModulation),
        panel.subForm(MainForm::kKeyboard), &keys, &dialog};
    for (int i = 0; i < 5; ++i) {
        forms.push_back(efx->member(i));
        forms.push_back(heads->member(i));
    }
    int checked = 0;
    for (vgl::Form* form : forms) {
        if (!form)
            continue;
        for (vgl::Control* c : form->controls()) {
            const vgl::Style* style = nullptr;
            std::vector<std::string> texts = drawnTexts(c, style);
            for (const Widest& w : widest)
                if (w.form == form && w.id == c->id())
                    texts.insert(texts.end(), w.texts.begin(), w.texts.end());
            // A control without any text, or without a font, has nothing to measure. The added
            // texts count too, so a field that is empty now is still checked.
            const bool shows
                = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); });
            if (!style || !style->font() || !shows)
                continue;
            const uia::Rect& box = c->bounds();
            // The trace adds the form's size and the control's id to every failure message inside
            // this pass, as the assertions alone would not tell which control is too small.
            SCOPED_TRACE("form " + std::to_string(form->width()) + "x" + std::to_string(form->height())
                + " control " + std::to_string(c->id()));
            EXPECT_LE(style->font()->height(), box.height() - style->topInset - style->bottomInset);
            for (const std::string& text : texts) {
                if (text.empty())
                    continue;
                // The width is measured with the control's own font and compared with the box less
                // both side insets, the room the text really has.
                EXPECT_LE(style->font()->textWidth(text.c_str(), static_cast<int>(text.size())),
                    box.width() - style->leftInset - style->rightInset)
                    << '"' << text << '"';
                ++checked;
            }
        }
    }
    // Guards against a check that passes because it found nothing, for example when forms are
    // missing or styles have no font.
    EXPECT_GE(checked, 100);
    // Listening ends and both forms leave their windows before the local objects go out of scope,
    // so no window is left holding a form.
    dialog.stopListening();
    dialogWindow.removeForm(&dialog);
    keysWindow.removeForm(&keys);
}

} // namespace
} // namespace zorvik
