// Form dialogs on the headless window system: sizing to the forms, the paint
// that copies the form window's picture, ticks that repaint what changed, and
// who owns the form window.
#include "vgl/FormDialog.h"
#include "VglTestSupport.h"
#include "uia/Dialog.h"
#include "uia/UiaTestSupport.h"
#include "vgl/FormHost.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using uia::WindowDescription;

class FormDialogTest : public uia::test::HeadlessFixture {
protected:
    void SetUp() override
    {
        HeadlessFixture::SetUp();
        ASSERT_TRUE(skin.open(0, 0));
    }
    /// A form of w x h in one colour.
    static vgl::Form* colourForm(int w, int h, std::uint32_t colour)
    {
        auto* f = new vgl::Form;
        f->setSize({w, h});
        f->setBackgroundMode(1);
        f->setBackgroundColour(colour);
        return f;
    }
    /// Shows dlg modeless with one form of 120 x 60 holding a probe at
    /// (10, 10, 40, 40); answers the probe (null when the dialog did not
    /// open) and the view's origin on the screen.
    vgltest::Probe* openKnobDialog(vgl::FormDialog& dlg, uia::Point& origin)
    {
        dlg.setSkinResources(&skin);
        vgl::FormWindow& fw = *dlg.formWindow();
        fw.setOwnsForms(true);
        vgl::Form* form = colourForm(120, 60, 0xFF204060u);
        fw.appendForm(form, true);
        auto* knob = new vgltest::Probe;
        knob->setId(4);
        knob->setBounds(uia::Rect{10, 10, 40, 40});
        form->addControl(knob);
        WindowDescription d;
        d.setTitle("Knob");
        if (dlg.show(d, false) != -1)
            return nullptr;
        pump();
        dlg.view().clientToScreen(origin);
        return knob;
    }
    /// The view's window pixels (0x00RRGGBB) of row y.
    std::uint32_t viewPixel(vgl::FormDialog& dlg, int x, int y, int width)
    {
        const auto& fb = ws->framebuffer(dlg.view().nativeHandle());
        return fb[static_cast<std::size_t>(y * width + x)];
    }

    vgl::SkinResources skin;
};

} // namespace

TEST_F(FormDialogTest, OpensAtTheFormsSizeAndShowsTheirPicture)
{
    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.setSkinResources(&skin);
    vgl::FormWindow& fw = *dlg.formWindow();
    fw.setOwnsForms(true);
    vgl::Form* top = colourForm(151, 30, 0xFF204060u);
    vgl::Form* bottom = colourForm(151, 43, 0xFF80A0C0u);
    fw.appendForm(top, true);
    fw.appendForm(bottom, true);
    EXPECT_EQ(top->skin(), &skin);
    auto* probe = new vgltest::Probe;
    probe->setId(4);
    probe->setBounds(uia::Rect{20, 5, 40, 25});
    bottom->addControl(probe);

    WindowDescription d; // no size: the forms' size
    d.setTitle("Forms");
    ASSERT_EQ(dlg.show(d, false), -1); // modeless: no result yet
    pump();
    ASSERT_NE(dlg.view().peer, nullptr);
    uia::Size client;
    dlg.getSize(client, true);
    EXPECT_EQ(client.width, 151); // not rounded to dialog units
    EXPECT_EQ(client.height, 73);
    uia::Size viewSize;
    dlg.view().getSize(viewSize, true);
    EXPECT_EQ(viewSize.width, 151);
    EXPECT_EQ(viewSize.height, 73);
    EXPECT_EQ(viewPixel(dlg, 0, 0, 151), 0x204060u);
    EXPECT_EQ(viewPixel(dlg, 150, 29, 151), 0x204060u);
    EXPECT_EQ(viewPixel(dlg, 150, 30, 151), 0x80A0C0u);
    EXPECT_EQ(viewPixel(dlg, 0, 72, 151), 0x80A0C0u);

    // A change reaches the window on the next tick, through the view's timer.
    bottom->setBackgroundColour(0xFF00FF00u);
    pump();
    EXPECT_EQ(viewPixel(dlg, 10, 40, 151), 0x80A0C0u);
    ws->advanceClock(40);
    controller->tick();
    pump();
    EXPECT_EQ(viewPixel(dlg, 10, 40, 151), 0x00FF00u);
    EXPECT_EQ(viewPixel(dlg, 10, 10, 151), 0x204060u);

    // A click on the view reaches the control under it.
    uia::Point origin;
    dlg.view().clientToScreen(origin);
    ws->mouseButton(origin.x + 25, origin.y + 30 + 10, 1, true);
    ws->mouseButton(origin.x + 25, origin.y + 30 + 10, 1, false);
    pump();
    EXPECT_NE(std::count(probe->events.begin(), probe->events.end(), uia::EvMouseButton), 0);

    EXPECT_EQ(fw.owner(), &dlg.view());
    ws->requestClose(dlg.nativeHandle());
    pump();
    EXPECT_EQ(dlg.peer, nullptr);
    EXPECT_EQ(dlg.view().peer, nullptr);
}

TEST_F(FormDialogTest, ADragReleasedAboveTheDialogEndsThereAndTheNextClickActs)
{
    vgl::FormDialog dlg(nullptr, nullptr, true);
    uia::Point origin;
    // A knob-like control: it takes the pointer on a press and lets it go
    // on the release.
    vgltest::Probe* knob = openKnobDialog(dlg, origin);
    ASSERT_NE(knob, nullptr);

    // Press on the knob: the form captures for it, and the window grabs the
    // pointer, so the release far above the dialog still reaches the knob.
    const auto mouse = [&](int x, int y, bool down) {
        ws->mouseButton(x, y, 1, down);
        pump();
    };
    knob->onEvent = [&](vgltest::Probe& p, int code) {
        if (code == uia::EvMouseButton)
            p.capture();
        return code == uia::EvMouseButton;
    };
    mouse(origin.x + 20, origin.y + 20, true);
    EXPECT_EQ(ws->grabWindow(), dlg.view().nativeHandle());
    knob->events.clear();
    knob->onEvent = [&](vgltest::Probe& p, int code) {
        if (code == uia::EvMouseButton)
            p.releaseCapture();
        return code == uia::EvMouseButton;
    };
    mouse(origin.x + 20, origin.y - 30, false);
    EXPECT_EQ(std::count(knob->events.begin(), knob->events.end(), uia::EvMouseButton), 1)
        << "the release above the dialog reached the knob";
    EXPECT_EQ(ws->grabWindow(), 0u) << "the grab ends with the drag";

    // The next click acts at once.
    knob->events.clear();
    mouse(origin.x + 20, origin.y + 20, true);
    mouse(origin.x + 20, origin.y + 20, false);
    EXPECT_EQ(std::count(knob->events.begin(), knob->events.end(), uia::EvMouseButton), 2);
    ws->requestClose(dlg.nativeHandle());
    pump();
}

TEST_F(FormDialogTest, AModalDialogOpenedFromAPressTakesThePointer)
{
    // A knob whose Ctrl+click opens a modal dialog from its press, holding the
    // pointer: the dialog must end that capture, or every click would still
    // go to the knob and the dialog could never be answered.
    vgl::FormDialog dlg(nullptr, nullptr, true);
    uia::Point origin;
    vgltest::Probe* knob = openKnobDialog(dlg, origin);
    ASSERT_NE(knob, nullptr);

    bool heldAtOpen = false;
    bool grabbedAtOpen = false;
    bool opened = false;
    knob->onEvent = [&](vgltest::Probe& p, int code) {
        if (code != uia::EvMouseButton || opened)
            return false;
        opened = true;
        p.capture();
        heldAtOpen = uia::captureHeld();
        grabbedAtOpen = ws->grabWindow() == dlg.view().nativeHandle();
        vgl::FormDialog modal(nullptr, nullptr, true);
        modal.setSkinResources(&skin);
        modal.formWindow()->setOwnsForms(true);
        modal.formWindow()->appendForm(colourForm(80, 40, 0xFF406080u), true);
        modal.showModal("Modal", &dlg.view());
        return true;
    };
    ws->mouseButton(origin.x + 20, origin.y + 20, 1, true);
    pump();
    EXPECT_TRUE(heldAtOpen && grabbedAtOpen) << "the press held the pointer when the dialog opened";
    EXPECT_EQ(std::count(knob->events.begin(), knob->events.end(), vgl::EvCaptureCancelled), 1)
        << "the knob was told its capture ended";
    EXPECT_FALSE(uia::captureHeld());
    EXPECT_EQ(ws->grabWindow(), 0u);
    ws->requestClose(dlg.nativeHandle());
    pump();
}

TEST_F(FormDialogTest, ABorrowedFormWindowOutlivesTheDialog)
{
    auto* fw = new vgl::FormWindow;
    {
        vgl::FormDialog dlg(nullptr, fw, false);
        EXPECT_EQ(dlg.host(), fw);
        EXPECT_EQ(dlg.view().host(), fw);
        EXPECT_EQ(fw->owner(), &dlg.view());
        WindowDescription d;
        d.flags = WindowDescription::HasSize;
        d.rect = uia::Rect{0, 0, 200, 100};
        dlg.show(d, false);
        pump();
    }
    EXPECT_EQ(fw->owner(), nullptr);
    fw->appendForm(colourForm(10, 10, 0xFF000000u), true); // still usable
    fw->setOwnsForms(true);
    delete fw;

    // Replacing the host moves the view and the window's owner to the new one.
    vgl::FormDialog dlg(nullptr, nullptr, true);
    auto* other = new vgl::FormWindow;
    dlg.setHost(other, true);
    EXPECT_EQ(dlg.view().host(), other);
    EXPECT_EQ(other->owner(), &dlg.view());
}

TEST_F(FormDialogTest, ModalDialogReturnsItsResult)
{
    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.formWindow()->setOwnsForms(true);
    dlg.formWindow()->appendForm(colourForm(40, 20, 0xFF101010u), true);
    ws->setIdleHook([&] {
        if (dlg.peer != nullptr && dlg.view().peer != nullptr)
            dlg.closeDialog();
    });
    EXPECT_EQ(dlg.show(WindowDescription{}, true), 1);
    ws->setIdleHook(nullptr);
    EXPECT_EQ(dlg.peer, nullptr);
}
