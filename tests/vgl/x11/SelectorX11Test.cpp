// A knob of the demo form on a real X server: a pointer drag made with the
// XTest extension reaches it through the window system and turns it.
#include "support/RequireTool.h"
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/UiaTestSupport.h"
#include "vgl/FormDialog.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/x11/VglX11Fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

using vgltest::VglX11Fixture;

struct Recorder : vgl::ControlListener {
    int messages = 0;
    bool handle(int, int message, void*) override
    {
        // Adds 1 for a value change and 0 for other messages, so the count rises with value
        // changes alone.
        messages += message == vgl::MsgValueChanged ? 1 : 0;
        return false;
    }
};

class SelectorX11Test : public VglX11Fixture {
protected:
    void SetUp() override
    {
        VglX11Fixture::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function only. Without
        // this check the code below would run with a null peer.
        if (IsSkipped() || HasFatalFailure())
            return;
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(peer, &event, &error, &major, &minor))
            ZORVIK_REQUIRE_TOOL("the X server lacks the XTest extension");
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
    }
    void TearDown() override
    {
        vgl::clearControlRegistry();
        VglX11Fixture::TearDown();
    }
    // Moves the pointer to root-window coordinates; -1 means the screen it is already on. Xlib
    // buffers requests, so the flush sends the move, and pumping after each one lets the knob
    // follow the drag step by step.
    void fake(int x, int y)
    {
        XTestFakeMotionEvent(peer, -1, x, y, CurrentTime);
        XFlush(peer);
        controller->pumpEvents(20);
    }
};

} // namespace

TEST_F(SelectorX11Test, DraggingTheKnobUpTurnsIt)
{
    vgltest::ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    Recorder recorder; // outlives the dialog and its forms
    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.setSkinResources(&skin);
    vgl::FormWindow& fw = *dlg.formWindow();
    fw.setOwnsForms(true);
    auto* form = new vgl::Form;
    fw.appendFormResource(form, 1201, true);
    auto* knob = dynamic_cast<vgl::Selector*>(form->control(10));
    ASSERT_NE(knob, nullptr);
    knob->addListener(&recorder);
    uia::WindowDescription d;
    d.setTitle("Value controls");
    dlg.show(d, false);
    ASSERT_TRUE(
        pumpUntil([&] { return dlg.view().peer != nullptr && ws->isVisible(dlg.view().nativeHandle()); }));

    // The knob's centre on the screen.
    const ::Window view = oslayer::ui::x11WindowOf(*ws, dlg.view().nativeHandle());
    int sx = 0, sy = 0;
    ::Window child = 0;
    const uia::Rect b = knob->bounds();
    // XTest moves take root coordinates, while the knob's bounds are relative to the view.
    ASSERT_TRUE(XTranslateCoordinates(peer, view, DefaultRootWindow(peer), (b.left + b.right) / 2,
        (b.top + b.bottom) / 2, &sx, &sy, &child));
    const std::uint32_t before = knob->stepIndex();
    fake(sx, sy);
    XTestFakeButtonEvent(peer, 1, True, CurrentTime);
    XFlush(peer);
    // The press itself must report a value change; the drag starts only once that has arrived.
    ASSERT_TRUE(pumpUntil([&] { return recorder.messages >= 1; })) << "the press did not reach the knob";
    // Y grows downwards, so sy - 1 to sy - 20 moves up one pixel at a time.
    for (int i = 1; i <= 20; ++i)
        fake(sx, sy - i);
    // The server would otherwise keep button 1 held down after this test.
    XTestFakeButtonEvent(peer, 1, False, CurrentTime);
    XFlush(peer);
    // 20 pixels up on a 32-pixel knob at sensitivity 0.1: about 0.065 of its travel.
    EXPECT_TRUE(pumpUntil([&] { return knob->stepIndex() > before + 4; })) << knob->position();
    // 0.1 * 20 / 31 is 0.0645, counted from position 0. One pixel is worth about 0.0032, so the
    // tolerance allows roughly three pixels.
    EXPECT_NEAR(knob->position(), 0.1f * 20.0f / 31.0f, 0.01f);
    EXPECT_TRUE(pumpUntil([&] { return form->captureControl() == nullptr; }));
}
