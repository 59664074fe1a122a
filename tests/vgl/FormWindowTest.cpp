// Form hosts and form windows: the form table, layout, focus, key target, repaint.
#include "VglTestSupport.h"
#include "vgl/FormHost.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Returns a new form that the caller must hand to an owning host or delete. The solid background
// lets a test see from one pixel whether an area was painted.
vgl::Form* formOf(int w, int h)
{
    auto* f = new vgl::Form;
    f->setSize({w, h});
    f->setBackgroundMode(1);
    f->setBackgroundColour(0xFF102030u);
    return f;
}

class FormWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerProbe();
        // Forms appended by the tests are left to the window, which is destroyed with the fixture,
        // after TearDown().
        window.setOwnsForms(true);
    }
    void TearDown() override { vgl::clearControlRegistry(); }

    // The bounds are left, top, right, bottom in the form's own coordinates, not the window's. The
    // returned pointer is for watching the probe; the form keeps the control.
    Probe* addProbe(vgl::Form& form, int id, uia::Rect bounds)
    {
        auto* p = new Probe;
        p->setId(id);
        p->setBounds(bounds);
        form.addControl(p);
        return p;
    }

    vgl::FormWindow window;
};

} // namespace

TEST_F(FormWindowTest, ActiveFormsStackVertically)
{
    vgl::Form* a = formOf(100, 10);
    vgl::Form* b = formOf(80, 20);
    vgl::Form* c = formOf(120, 30);
    window.appendForm(a, true);
    window.appendForm(b, true);
    window.appendForm(c, true);
    EXPECT_EQ(window.formRect(0).top, 0);
    EXPECT_EQ(window.formRect(1).top, 10);
    // A form's top is the sum of the active heights before it: 10 + 20 = 30. The content is as
    // wide as the widest form, 120, and as high as all three together, 60.
    EXPECT_EQ(window.formRect(2).top, 30);
    EXPECT_EQ(window.contentSize().width, 120);
    EXPECT_EQ(window.contentSize().height, 60);
    EXPECT_EQ(window.picture().height(), 60);
    window.setFormActive(b, false);
    // An inactive form takes no room but keeps its index: form 2 moves up to 10, and the height
    // becomes 10 + 30 = 40.
    EXPECT_EQ(window.formRect(2).top, 10);
    EXPECT_EQ(window.contentSize().height, 40);
    window.resizeForm(a, 100, 15);
    EXPECT_EQ(window.formRect(2).top, 15);
}

TEST_F(FormWindowTest, TheSixtyFifthFormIsRefused)
{
    std::vector<vgl::Form*> forms;
    // A successful append returns the new number of forms, so the last one that fits returns
    // kMaxForms as well.
    for (std::uint32_t i = 0; i < vgl::FormHost::kMaxForms; ++i)
        EXPECT_EQ(window.appendForm(formOf(10, 1), false), i + 1);
    // A refused form stays with its caller, hence the unique_ptr. The returned number equals that
    // of the last success, so the checks on findForm() and host() are what prove the refusal.
    std::unique_ptr<vgl::Form> extra(formOf(10, 1));
    EXPECT_EQ(window.appendForm(extra.get(), true), vgl::FormHost::kMaxForms);
    EXPECT_EQ(window.findForm(extra.get()), vgl::FormHost::kMaxForms);
    EXPECT_EQ(extra->host(), nullptr);
}

TEST_F(FormWindowTest, IncrementalRepaintPaintsOnlyDirtyAreas)
{
    vgl::Form* a = formOf(200, 100);
    window.appendForm(a, true);
    ASSERT_TRUE(window.repaint(window.picture(), false));
    EXPECT_EQ(window.picture().pixel(5, 5), 0xFF102030u);
    window.takeInvalidated();
    // Plants a wrong pixel outside the area that changes next. A full repaint would turn it back
    // into the background colour.
    window.picture().pixel(5, 5) = 0;
    Probe* p = addProbe(*a, 1, {50, 50, 60, 60});
    window.tick(nullptr); // the new control is dirty
    auto rects = window.takeInvalidated();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].left, 50);
    EXPECT_EQ(window.picture().pixel(5, 5), 0u); // not repainted
    window.tick(nullptr);
    EXPECT_TRUE(window.takeInvalidated().empty());
    p->redraw(0);
    window.tick(nullptr);
    EXPECT_EQ(window.takeInvalidated().size(), 1u);
}

TEST_F(FormWindowTest, MoreThanMaxRectsBecomeTheBoundingBox)
{
    vgl::Form* a = formOf(400, 20);
    window.appendForm(a, true);
    window.repaint(window.picture(), false);
    // 50 rectangles are still reported one by one; the 51st makes the window report a single box
    // around them.
    for (int rects : {50, 51}) {
        // Empties the list left by the first full repaint or by the previous round, so the count
        // covers this round alone.
        window.takeInvalidated();
        for (int i = 0; i < rects; ++i)
            a->invalidateRect({i * 4, 0, i * 4 + 2, 2});
        window.repaint(window.picture(), true);
        const auto got = window.takeInvalidated();
        EXPECT_EQ(got.size(), rects == 50 ? 50u : 1u);
    }
}

TEST_F(FormWindowTest, PointerEventsReachTheFormUnderThePointInItsCoordinates)
{
    vgl::Form* a = formOf(100, 10);
    vgl::Form* b = formOf(100, 20);
    window.appendForm(a, true);
    window.appendForm(b, true);
    Probe* p = addProbe(*b, 1, {10, 5, 20, 15});
    // Works as a flag, not a coordinate: it turns 0 once the probe has seen the button event.
    int seenY = -1;
    p->onEvent = [&](Probe&, int code) {
        if (code == uia::EvMouseButton)
            seenY = 0;
        return false;
    };
    // The second form starts at y 10, so the point becomes 12,6 there, inside the probe's 10,5 to
    // 20,15.
    uia::MouseEvent press{12, 16, 0, 1, 1}; // host y 16 = form y 6
    window.handleEvent(uia::EvMouseButton, &press);
    EXPECT_EQ(seenY, 0);
    EXPECT_EQ(press.y, 16); // restored
    EXPECT_EQ(window.hoverForm(), nullptr); // only moves change the hover form
    uia::MouseEvent move{12, 16};
    window.handleEvent(uia::EvMouseMove, &move);
    EXPECT_EQ(window.hoverForm(), b);
}

TEST_F(FormWindowTest, KeyTargetEndsOnAnUnhandledPressButNotOnARelease)
{
    vgl::Form* a = formOf(100, 100);
    window.appendForm(a, true);
    Probe* editor = addProbe(*a, 1, {0, 0, 10, 10});
    editor->setFocusable(true);
    ASSERT_TRUE(editor->takeKeyboard());
    EXPECT_EQ(window.keyTarget(), editor);
    EXPECT_EQ(window.focusControl(), editor);
    EXPECT_TRUE(editor->isFocused());
    // 50,50 lies outside the editor's 10 x 10 area, so no control handles the event. The last two
    // values are button and action: this is a release of button 1, the next event a press of
    // button 2.
    uia::MouseEvent release{50, 50, 0, 1, 2};
    window.handleEvent(uia::EvMouseButton, &release);
    EXPECT_EQ(window.keyTarget(), editor);
    uia::MouseEvent press{50, 50, 0, 2, 1};
    window.handleEvent(uia::EvMouseButton, &press);
    EXPECT_EQ(window.keyTarget(), nullptr);
    // The editor is told that it lost the keyboard, and that is the last event it recorded.
    EXPECT_EQ(editor->events.back(), vgl::EvKeyboardTaken);

    window.removeForm(a); // removing the focused form drops the focus
    EXPECT_EQ(window.focusControl(), nullptr);
}

TEST_F(FormWindowTest, NestedTickIsIgnored)
{
    vgl::Form* a = formOf(100, 100);
    window.appendForm(a, true);
    Probe* p = addProbe(*a, 1, {0, 0, 10, 10});
    p->addTimer(1, 0);
    int nested = 0;
    // Calls tick() from inside a tick, on the first timer event only, so a failing test still ends
    // instead of recursing. If the inner tick ran the timers, the count would pass 1.
    p->onEvent = [&](Probe&, int code) {
        if (code == uia::EvTimer && nested++ == 0)
            window.tick(nullptr);
        return false;
    };
    window.tick(nullptr);
    EXPECT_EQ(nested, 1);
}
