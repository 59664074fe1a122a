// Selector: quantisation, the drag, jump and turn interactions, wheel, keys,
// reset gestures, messages and records (old layouts and damaged values).
#include "vgl/Selector.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/LevelMonitor.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace vgltest;

namespace {

// Keeps the code of the source event beside the new value, so a test can tell which kind of input
// caused a change and count the notifications.
struct Recorder : vgl::ControlListener {
    std::vector<int> codes;
    std::vector<float> values;
    bool handle(int, int message, void* data) override
    {
        if (message == vgl::MsgValueChanged) {
            // The cast holds only for MsgValueChanged, hence the check before it; data of other
            // messages is never touched.
            const auto* m = static_cast<const vgl::SelectorMessage*>(data);
            codes.push_back(m->source.code);
            values.push_back(m->value);
        }
        return false;
    }
};

class SelectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        form.loadBackground();
    }
    void TearDown() override { vgl::clearControlRegistry(); }

    vgl::Selector* add(uia::Rect bounds)
    {
        auto* s = new vgl::Selector;
        s->setId(1);
        s->setBounds(bounds);
        form.addControl(s);
        s->addListener(&recorder);
        return s;
    }
    // The argument order differs from MouseEvent: action comes before button here. For wheel
    // events the button argument carries the delta.
    bool mouse(int code, int x, int y, int action = 0, int button = 1, int modifiers = 0)
    {
        uia::MouseEvent e{x, y, modifiers, button, action};
        return form.handleEvent(code, &e);
    }
    bool key(int keyCode)
    {
        uia::KeyEvent k{keyCode, -1, true};
        return form.handleEvent(uia::EvKeyDown, &k);
    }

    vgl::SkinResources skin; // outlives the form
    vgl::Form form;
    Recorder recorder;
};

/// A knob as the program's forms hold it: 128 steps, strip, vertical, relative drag.
vgl::Selector* knob(vgl::Selector* s)
{
    s->setSteps(128);
    s->setStrip(true);
    s->setSensitivity(0.1f);
    s->setFineFactor(0.2f);
    return s;
}

} // namespace

TEST_F(SelectorTest, PositionsAreQuantisedIntoSteps)
{
    vgl::Selector s;
    s.setSteps(128);
    // With 128 steps there are 129 stops, 0 to 128. Position 0.503 is 64.38 steps, which rounds to
    // 64 and gives the value 0.5.
    struct Case {
        float position;
        std::uint32_t step;
        float value;
    } cases[] = {{0.5f, 64, 0.5f}, {0.503f, 64, 0.5f}, {0.0f, 0, 0.0f}, {1.0f, 128, 1.0f}};
    for (const Case& c : cases) {
        s.setPosition(c.position);
        EXPECT_EQ(s.stepIndex(), c.step) << c.position;
        EXPECT_FLOAT_EQ(s.value(), c.value) << c.position;
    }
    // One step leaves two stops, the minimum and the maximum. The change falls at the midpoint:
    // 0.49 rounds down to -3 and 0.5 rounds up to 5.
    s.setSteps(1);
    s.setMinimum(-3.0f);
    s.setMaximum(5.0f);
    s.setPosition(0.49f);
    EXPECT_EQ(s.value(), -3.0f);
    s.setPosition(0.5f);
    EXPECT_EQ(s.value(), 5.0f);
}

TEST_F(SelectorTest, ZeroStepsAndEqualBoundsGiveNumbersNotNaN)
{
    // A record with 0 steps and minimum = maximum.
    Bytes b;
    b.record6(0, 0, 20, 20).u32(12).u32(1).u32(0);
    b.u32(1).u32(0).u32(0xFF000000u).u32(1).u32(0); // background
    const float bound = 7.0f;
    std::uint32_t bits = 0;
    // The record stores floats as their 32-bit patterns, so the bits are copied rather than the
    // number converted.
    std::memcpy(&bits, &bound, 4);
    b.u32(bits).u32(bits).u32(0); // minimum, maximum, steps
    b.u8(0).u8(1).u8(1).u8(0).u32(0).u32(0x3F800000u).u32(8).u32(2).u32(2).u8(0);
    b.u32(0x3E4CCCCDu).u32(bits).u32(0);
    MemoryReader in;
    in.open(b.data.data(), static_cast<std::uint32_t>(b.data.size()));
    vgl::Selector s;
    ASSERT_TRUE(s.read(in));
    // A stored step count of 0 is read as 1, which keeps the quantisation from dividing by zero.
    EXPECT_EQ(s.steps(), 1u);
    // A range of no width has no place for 9.0, so the position becomes 0 instead of the result of
    // a division by maximum - minimum. Any position then maps back to 7.0.
    s.setValue(9.0f);
    EXPECT_EQ(s.position(), 0.0f);
    EXPECT_EQ(s.value(), 7.0f);
    s.setPosition(0.7f);
    EXPECT_EQ(s.value(), 7.0f);
    EXPECT_FALSE(std::isnan(s.value()));
}

TEST_F(SelectorTest, RelativeDragMovesBySensitivityPerControlLengthAndPinsAtTheEnds)
{
    vgl::Selector* s = knob(add({0, 0, 27, 38}));
    s->setValue(0.5f);
    mouse(uia::EvMouseButton, 10, 20, 1);
    EXPECT_EQ(form.captureControl(), s);
    // One pixel up adds the sensitivity divided by the height less one, 0.1 / 37 or about 0.0027.
    // That is below half of a 1/128 step, so position() must hold the unrounded position for slow
    // drags to add up.
    mouse(uia::EvMouseMove, 10, 19);
    EXPECT_NEAR(s->position(), 0.5f + 0.1f / 37.0f, 1e-6f);
    // Shift multiplies the movement by the fine factor: 0.1 * 0.2 = 0.02 per control length. The
    // move is measured from the previous pointer place, so the earlier pixel keeps its full
    // weight.
    mouse(uia::EvMouseMove, 10, 18, 0, 0, static_cast<int>(uia::KeyShift));
    EXPECT_NEAR(s->position(), 0.5f + 0.1f / 37.0f + 0.02f / 37.0f, 1e-6f);

    // 0.5 of travel needs 185 pixels at this sensitivity: go 300 beyond, pinned at 1.
    mouse(uia::EvMouseMove, 10, 18 - 300);
    EXPECT_EQ(s->position(), 1.0f);
    // Coming back, nothing moves until the pointer passes the place where the end was hit.
    mouse(uia::EvMouseMove, 10, 18 - 200);
    EXPECT_EQ(s->position(), 1.0f);
    // From 0.5032 the end was reached about 184 pixels above y = 18. At 200 the pointer is still
    // beyond that place; at 150 it is 34 pixels back, which gives about 0.91.
    mouse(uia::EvMouseMove, 10, 18 - 150);
    EXPECT_LT(s->position(), 1.0f);
    mouse(uia::EvMouseButton, 10, 0, 2);
    EXPECT_EQ(form.captureControl(), nullptr);
    // Press and release each sent 100001; moves only when they changed the position.
    EXPECT_EQ(recorder.codes.front(), uia::EvMouseButton);
    EXPECT_EQ(recorder.codes.back(), uia::EvMouseButton);
    // The press, four moves that changed the position and the release make six. The move made
    // while pinned at 1 sends nothing, and neither does setValue at the start.
    EXPECT_EQ(recorder.codes.size(), 6u);
}

TEST_F(SelectorTest, JumpFollowsThePointerInsideTheMargins)
{
    vgl::Selector* s = add({10, 10, 30, 127});
    s->setInteraction(vgl::Selector::Jump);
    s->setSteps(100);
    // The control spans y 10 to 127, a height of 117. Less one pixel and a margin of 8 at both
    // ends, 100 pixels of travel remain, so y = 18 is position 1 and y = 68 is 0.5.
    mouse(uia::EvMouseButton, 15, 10 + 8, 1);
    EXPECT_EQ(s->position(), 1.0f);
    mouse(uia::EvMouseMove, 15, 10 + 8 + 50);
    EXPECT_FLOAT_EQ(s->position(), 0.5f);
    // This point lies below the control. The press captured the pointer, so the move still
    // arrives, and the position is held at 0.
    mouse(uia::EvMouseMove, 15, 200);
    EXPECT_EQ(s->position(), 0.0f);
    mouse(uia::EvMouseButton, 15, 200, 2);
}

TEST_F(SelectorTest, WheelStepsAndResetGestures)
{
    vgl::Selector* s = add({0, 0, 20, 20});
    s->setSteps(100);
    struct Case {
        int delta, modifiers;
        float expected;
    } wheel[]
        = {{120, 0, 0.1f}, {240, 0, 0.3f}, {120, static_cast<int>(uia::KeyShift), 1.0f}, {-360, 0, 0.7f}};
    // The cases share one selector, so their order matters: a notch of 120 adds 0.1, two notches
    // bring it to 0.3, the Shift notch takes it to the end, and three notches back leave 0.7.
    for (const Case& c : wheel) {
        mouse(uia::EvMouseWheel, 5, 5, 0, c.delta, c.modifiers);
        EXPECT_NEAR(s->position(), c.expected, 1e-6f) << c.delta;
    }
    // One message per wheel event, not per notch: the events of 240 and -360 count once each.
    EXPECT_EQ(recorder.codes, (std::vector<int>(4, uia::EvMouseWheel)));

    // Reset mode 0: a double-click sets 0.0 only when the range holds it.
    s->setMinimum(-1.0f);
    s->setMaximum(1.0f);
    mouse(uia::EvMouseButton, 5, 5, 3);
    EXPECT_FLOAT_EQ(s->value(), 0.0f);
    // With the minimum at 0.0, zero lies on the edge of the range rather than inside it, and the
    // double-click leaves 0.8 alone. A reset in this mode needs a range that reaches below zero.
    s->setMinimum(0.0f);
    s->setValue(0.8f);
    mouse(uia::EvMouseButton, 5, 5, 3);
    EXPECT_FLOAT_EQ(s->value(), 0.8f);
    // Reset mode 4: a right press restores the default.
    s->setDefaultValue(0.25f);
    s->setResetMode(4);
    mouse(uia::EvMouseButton, 5, 5, 1, 2);
    EXPECT_FLOAT_EQ(s->value(), 0.25f);
    mouse(uia::EvMouseButton, 5, 5, 2, 2);
}

TEST_F(SelectorTest, TurnKnobDoesNotJumpAcrossTheEnd)
{
    vgl::Selector* s = add({0, 0, 27, 38});
    s->setInteraction(vgl::Selector::Turn);
    s->setSteps(1000);
    s->setPosition(0.1f);
    // Right of the centre and a little below it is about 0.82: across the end from 0.1.
    mouse(uia::EvMouseButton, 26, 20, 1);
    // Without endless turning a leap from 0.1 to about 0.82 is refused, so the knob cannot flip
    // from one end to the other. The later leap from 0.1 to 0.5 is accepted.
    EXPECT_FLOAT_EQ(s->position(), 0.1f);
    s->setEndless(true);
    // The button is still down from the press above, so this move continues the same turn, now
    // with the end open.
    mouse(uia::EvMouseMove, 26, 21);
    EXPECT_GT(s->position(), 0.75f);
    mouse(uia::EvMouseButton, 26, 21, 2);
    s->setEndless(false);
    s->setPosition(0.1f);
    mouse(uia::EvMouseButton, 14, 1, 1); // straight above the centre: one half
    EXPECT_FLOAT_EQ(s->position(), 0.5f);
    mouse(uia::EvMouseButton, 14, 1, 2);
}

TEST_F(SelectorTest, KeysStepTheValueWhileFocused)
{
    vgl::Selector* s = add({0, 0, 20, 20});
    s->setMinimum(0.0f);
    s->setMaximum(100.0f);
    s->setSteps(100);
    s->setArrowKeys(true);
    s->setValue(50.0f);
    // This key goes through the form, which finds no focused control to take it. The loop below
    // calls the selector directly.
    EXPECT_FALSE(key(129)); // not focused
    s->setFocused(true);
    struct Case {
        int key;
        float value;
    } cases[] = {{129, 51.0f}, {130, 50.0f}, {24, 60.0f}, {25, 50.0f}, {22, 100.0f}, {23, 0.0f},
        {static_cast<int>(130 | uia::KeyShift), 0.0f}};
    // The values run on from 50: with 100 steps over 0 to 100 one step is 1.0, and keys 24 and 25
    // move by ten steps. The last case starts at the minimum and must stay there.
    for (const Case& c : cases) {
        uia::KeyEvent k{c.key, -1, true};
        s->handleEvent(uia::EvKeyDown, &k);
        EXPECT_NEAR(s->value(), c.value, 1e-4f) << c.key;
    }
}

TEST_F(SelectorTest, Version12RoundTripAndOlderLayouts)
{
    vgl::Selector a;
    a.setBounds({3, 4, 30, 42});
    a.setMinimum(-2.0f);
    a.setMaximum(6.0f);
    a.setSteps(128);
    a.setStrip(true);
    a.setVertical(false);
    a.setArrowKeys(true);
    a.setInactiveFrame(true);
    a.setInteraction(vgl::Selector::Turn);
    a.setSensitivity(0.05f);
    a.setMargin(5);
    a.setCentreOffset(-3, 4);
    a.setEndless(true);
    a.setFineFactor(0.01f);
    a.setDefaultValue(1.5f);
    a.setResetMode(3);
    a.background().setMode(1);
    a.background().setColour(0xFF123456u);
    // The selector is written to memory and read into a fresh one, so a field that write and read
    // treat differently shows up in the checks below.
    const auto bytes = writeBytes([&](StreamReader& out) { EXPECT_TRUE(a.write(out)); });
    MemoryReader in;
    in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    vgl::Selector b;
    ASSERT_TRUE(b.read(in));
    EXPECT_EQ(b.bounds().left, 3);
    EXPECT_EQ(b.minimum(), -2.0f);
    EXPECT_EQ(b.maximum(), 6.0f);
    EXPECT_EQ(b.steps(), 128u);
    EXPECT_TRUE(b.strip());
    EXPECT_FALSE(b.vertical());
    EXPECT_TRUE(b.arrowKeys());
    EXPECT_TRUE(b.inactiveFrame());
    EXPECT_EQ(b.interaction(), vgl::Selector::Turn);
    EXPECT_EQ(b.sensitivity(), 0.05f);
    EXPECT_EQ(b.margin(), 5u);
    EXPECT_EQ(b.centreX(), -3);
    EXPECT_EQ(b.centreY(), 4);
    EXPECT_TRUE(b.endless());
    EXPECT_EQ(b.fineFactor(), 0.01f);
    EXPECT_EQ(b.defaultValue(), 1.5f);
    EXPECT_EQ(b.resetMode(), 3u);
    EXPECT_EQ(b.background().mode(), 1u);
    EXPECT_EQ(b.background().colour(), 0xFF123456u);

    // Version 10 has no background record: the background stays as it was.
    Bytes v10;
    v10.record6(0, 0, 10, 10).u32(10).u32(1).u32(0).u32(0).u32(0x3F800000u).u32(4);
    v10.u8(0).u8(1).u8(0).u8(0).u32(1).u32(0x3F800000u).u32(8).u32(2).u32(2).u8(0);
    MemoryReader in10;
    in10.open(v10.data.data(), static_cast<std::uint32_t>(v10.data.size()));
    // The target still holds Turn, reset mode 3 and the colour from the round trip. That makes
    // visible which fields an older record overwrites, which fall back to a default and which are
    // left alone.
    ASSERT_TRUE(b.read(in10));
    EXPECT_EQ(b.background().colour(), 0xFF123456u);
    EXPECT_EQ(b.interaction(), vgl::Selector::Jump);
    EXPECT_EQ(b.resetMode(), 0u); // reset before the version's fields

    // Version 9: style 3 is a horizontal relative drag; style 5 fails; version 13 fails.
    auto v9 = [](std::uint32_t style) {
        Bytes r;
        r.record6(0, 0, 10, 10).u32(9).u32(0).u32(0x3F800000u).u32(16).u32(0).u8(0).u32(0).u32(2).u32(2);
        // The style is the one field that varies between the two records, so the failure for 5
        // comes from it alone. The closing 0x3F000000 is the float 0.5 expected as the
        // sensitivity.
        r.u32(style).u8(0).u8(1).u8(0).u32(0).u32(8).u32(0x3F000000u);
        return r.data;
    };
    vgl::Selector c;
    auto nine = v9(3);
    MemoryReader in9;
    in9.open(nine.data(), static_cast<std::uint32_t>(nine.size()));
    ASSERT_TRUE(c.read(in9));
    EXPECT_EQ(c.interaction(), vgl::Selector::RelativeDrag);
    EXPECT_FALSE(c.vertical());
    EXPECT_EQ(c.sensitivity(), 0.5f);
    EXPECT_EQ(c.steps(), 16u);
    auto bad = v9(5);
    MemoryReader inBad;
    inBad.open(bad.data(), static_cast<std::uint32_t>(bad.size()));
    EXPECT_FALSE(c.read(inBad));
    Bytes v13;
    v13.record6(0, 0, 10, 10).u32(13);
    MemoryReader in13;
    in13.open(v13.data.data(), static_cast<std::uint32_t>(v13.data.size()));
    EXPECT_FALSE(c.read(in13));
}

TEST_F(SelectorTest, FaderHandleAndKnobFrameFollowThePosition)
{
    ASSERT_TRUE(skin.open(0, 0));
    // A 4 x 6 handle (one frame): red; a 3-frame 2 x 2 strip: frame f filled with f + 1.
    const auto handle = targa(4, 6, 0xFFFF0000u);
    skin.addResource("PICTURE", 1, handle.data(), handle.size());
    // Rows 0 and 1 hold 1, rows 2 and 3 hold 2, rows 4 and 5 hold 3, so the low byte of a painted
    // pixel tells which frame was used.
    const auto strip
        = targa(2, 6, [](int, int y) { return 0xFF000000u | static_cast<std::uint32_t>(y / 2 + 1); });
    skin.addResource("PICTURE", 2, strip.data(), strip.size());
    // The first get creates the map entry, and the entry stays after the picture is released. The
    // frame count set here is therefore still in force when the selector loads the picture later.
    ASSERT_NE(skin.pictureLoader()->get(1, false), nullptr);
    skin.pictureLoader()->entry(1)->setFrameCount(1);
    skin.pictureLoader()->release(1);
    ASSERT_NE(skin.pictureLoader()->get(2, false), nullptr);
    skin.pictureLoader()->entry(2)->setFrameCount(3);
    skin.pictureLoader()->release(2);
    form.setSkinResources(&skin);
    form.loadBackground();

    vgl::Selector* fader = add({0, 0, 10, 40});
    fader->setPicture(1);
    EXPECT_EQ(fader->bounds().width(), 4); // a vertical handle takes its width
    EXPECT_EQ(fader->bounds().height(), 40);
    uia::Picture p;
    p.resize(50, 50, true);
    // Position 0 is at the bottom: the handle is 6 high in a control of 40, so its top is at 34.
    // At position 1 it stops one pixel below the upper edge.
    struct Case {
        float position;
        int handleTop;
    } cases[] = {{0.0f, 34}, {1.0f, 1}};
    for (const Case& c : cases) {
        // Clearing on each pass removes the previous handle; the check of the pixel above the
        // handle relies on the black background.
        p.fillRect(0, 0, 50, 50, 0xFF000000u);
        fader->setPosition(c.position);
        fader->paint(p);
        EXPECT_EQ(p.pixel(1, c.handleTop), 0xFFFF0000u) << c.position;
        EXPECT_EQ(p.pixel(1, c.handleTop - 1), 0xFF000000u) << c.position;
    }

    // Built by hand because add() gives id 1, which the fader already has.
    auto* k = new vgl::Selector;
    k->setId(2);
    k->setStrip(true);
    k->setBounds({20, 0, 30, 30});
    form.addControl(k);
    k->setPicture(2);
    EXPECT_EQ(k->bounds().width(), 2);
    EXPECT_EQ(k->bounds().height(), 2);
    for (float pos : {0.0f, 0.5f, 1.0f}) {
        k->setPosition(pos);
        k->paint(p);
        // The three positions select frames 0, 1 and 2, whose fill is the frame number plus one:
        // 0.5 * 2 + 1 = 2.
        EXPECT_EQ(p.pixel(20, 0) & 0xFFu, static_cast<std::uint32_t>(pos * 2.0f) + 1u) << pos;
    }
    // Removes the controls while the skin whose pictures they use is still open.
    form.clear();
}
