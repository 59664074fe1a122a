// A form dialog on a real X server: the pixels of its view, read back with
// XGetImage, are the form window's picture, before and after a tick; XTest
// key presses type into a text edit of a form.
#include "support/RequireTool.h"
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/UiaTestSupport.h"
#include "vgl/FormDialog.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"
#include "vgl/SkinResources.h"
#include "vgl/TextEdit.h"
#include "vgl/VglTestSupport.h"
#include "vgl/x11/VglX11Fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <png.h>
#include <vector>

namespace {

// Shows form dialogs on an X server and checks them from outside, through a second connection
// named peer. differences() compares the pixels the server holds for the view with the picture the
// form window painted, and tapKey() sends key strokes by way of XTest. Painting and input arrive
// asynchronously, so the tests wait with pumpUntil() until the expected state is there instead of
// checking once. Commits collects the texts a text edit reports. Each test appends its forms,
// shows the dialog and waits for the view to be visible before it reads pixels or sends input.
struct Commits : vgl::ControlListener {
    std::vector<std::string> texts;
    bool handle(int, int message, void* data) override
    {
        if (message == vgl::MsgValueChanged)
            texts.emplace_back(static_cast<vgl::TextEditEvent*>(data)->text);
        return false;
    }
};

class FormDialogX11Test : public vgltest::VglX11Fixture {
protected:
    /// Pixels of the view that differ from the form window's picture.
    int differences(vgl::FormDialog& dlg)
    {
        // Waits until the server has handled all earlier requests of this connection.
        XSync(peer, False);
        vgl::FormWindow& fw = *dlg.formWindow();
        const uia::Picture& p = fw.picture();
        XImage* image = XGetImage(peer, oslayer::ui::x11WindowOf(*ws, dlg.view().nativeHandle()), 0, 0,
            static_cast<unsigned>(p.width()), static_cast<unsigned>(p.height()), AllPlanes, ZPixmap);
        // -1 can never pass for a match, so a caller waiting for 0 keeps trying while the window
        // cannot be read.
        if (image == nullptr)
            return -1;
        int wrong = 0;
        for (int y = 0; y < p.height(); ++y)
            for (int x = 0; x < p.width(); ++x) {
                // Takes 4 bytes for each pixel. Rows are stepped by bytes_per_line because the
                // server may pad them.
                const auto got = *reinterpret_cast<const std::uint32_t*>(
                    image->data + y * image->bytes_per_line + x * 4);
                // Only the low 24 bits count: the top byte is alpha in the picture and carries no
                // colour in the window.
                wrong += (got & 0xFFFFFFu) != (p.pixel(x, y) & 0xFFFFFFu) ? 1 : 0;
            }
        // This is the call behind the XDestroyImage macro; it frees the pixel data along with the
        // image.
        image->f.destroy_image(image);
        return wrong;
    }

    void tapKey(KeySym symbol)
    {
        // A key code names a key and not a character. No modifier is pressed, so only symbols that
        // need no Shift can be typed this way.
        const KeyCode k = XKeysymToKeycode(peer, symbol);
        XTestFakeKeyEvent(peer, k, True, 0);
        XTestFakeKeyEvent(peer, k, False, 0);
        // Without the flush the fake events could stay in Xlib's output buffer while the test
        // waits for their effect.
        XFlush(peer);
    }
};

} // namespace

TEST_F(FormDialogX11Test, TheViewShowsTheFormWindowsPicture)
{
    vgl::SkinResources skin;
    // A 160 x 90 gradient as the background picture of the first form.
    const auto gradient = vgltest::targa(160, 90, [](int x, int y) {
        // Red runs from 0 in column 0 to 159 * 255 / 159 = 255 in the last one, green likewise
        // down the rows, and blue stays at 0x40. Shifted or mirrored pixels would therefore show
        // up as differences.
        return 0xFF000000u | static_cast<std::uint32_t>(x * 255 / 159) << 16
            | static_cast<std::uint32_t>(y * 255 / 89) << 8 | 0x40u;
    });
    skin.addResource("PICTURE", 5, gradient.data(), gradient.size());
    ASSERT_TRUE(skin.open(0, 0));

    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.setSkinResources(&skin);
    vgl::FormWindow& fw = *dlg.formWindow();
    // The forms are created with new and never deleted here; with this set, the window owns them.
    fw.setOwnsForms(true);
    auto* top = new vgl::Form;
    top->setSize({160, 90});
    fw.appendForm(top, true);
    top->setBackgroundMode(2);
    top->setBackgroundPicture(5);
    auto* bottom = new vgl::Form;
    bottom->setSize({160, 31});
    bottom->setBackgroundMode(1);
    bottom->setBackgroundColour(0xFF203040u);
    fw.appendForm(bottom, true);

    uia::WindowDescription d;
    d.setTitle("Form dialog");
    dlg.show(d, false);
    // The native window has to exist and be visible before its pixels can be read.
    ASSERT_TRUE(
        pumpUntil([&] { return dlg.view().peer != nullptr && ws->isVisible(dlg.view().nativeHandle()); }));
    ASSERT_EQ(fw.picture().width(), 160);
    // The forms are stacked: 90 + 31 = 121 rows.
    ASSERT_EQ(fw.picture().height(), 121);
    // Proves that the gradient was painted. Otherwise a view and a picture both left in one plain
    // colour would match as well.
    EXPECT_NE(fw.picture().pixel(159, 0), fw.picture().pixel(0, 0));
    // Paints arrive asynchronously: wait until the window shows the picture.
    EXPECT_TRUE(pumpUntil([&] { return differences(dlg) == 0; })) << differences(dlg);

    bottom->setBackgroundColour(0xFFC08020u);
    controller->tick();
    EXPECT_TRUE(pumpUntil([&] { return differences(dlg) == 0; })) << differences(dlg);
    // Row 100 lies in the lower form, which starts at row 90.
    EXPECT_EQ(fw.picture().pixel(5, 100) & 0xFFFFFFu, 0xC08020u);
}

TEST_F(FormDialogX11Test, Form1001InADialogShowsItsPaintedPixels)
{
    // The registry is shared by the whole process, so it is emptied first. The control classes
    // must be registered before the form is loaded, since its controls are created from them.
    vgl::clearControlRegistry();
    vgl::registerLibraryControls();
    vgltest::ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.setSkinResources(&skin);
    vgl::FormWindow& fw = *dlg.formWindow();
    fw.setOwnsForms(true);
    fw.appendFormResource(new vgl::Form, 1001, true);
    uia::WindowDescription d;
    d.setTitle("Audio Setup");
    dlg.show(d, false);
    ASSERT_TRUE(
        pumpUntil([&] { return dlg.view().peer != nullptr && ws->isVisible(dlg.view().nativeHandle()); }));
    ASSERT_EQ(fw.picture().width(), 400);
    ASSERT_EQ(fw.picture().height(), 205);
    // The view is a child of the dialog's window, so it shows where the dialog is.
    // The window is made on the program's own connection: this one sees it
    // once that connection's requests have reached the server.
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // A successful call ends the wait, so at most one list of children is left to free.
    ASSERT_TRUE(pumpUntil([&] {
        return XQueryTree(peer, oslayer::ui::x11WindowOf(*ws, dlg.view().nativeHandle()), &root, &parent,
                   &children, &count)
            != 0;
    }));
    // The list belongs to the caller, and it is null when the window has no children.
    if (children != nullptr)
        XFree(children);
    EXPECT_EQ(parent, oslayer::ui::x11WindowOf(*ws, dlg.nativeHandle()));
    EXPECT_TRUE(pumpUntil([&] { return differences(dlg) == 0; })) << differences(dlg);

    // ZORVIK_SCREENSHOT=file.png keeps a picture of the screen with the dialog.
    const char* shot = std::getenv("ZORVIK_SCREENSHOT");
    if (shot != nullptr && *shot != 0) {
        const int sw = DisplayWidth(peer, DefaultScreen(peer)), sh = DisplayHeight(peer, DefaultScreen(peer));
        XImage* image = XGetImage(peer, DefaultRootWindow(peer), 0, 0, static_cast<unsigned>(sw),
            static_cast<unsigned>(sh), AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        std::vector<std::uint8_t> rgb;
        rgb.reserve(static_cast<std::size_t>(sw * sh * 3));
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                const auto p = *reinterpret_cast<const std::uint32_t*>(
                    image->data + y * image->bytes_per_line + x * 4);
                // The pixel is 0xRRGGBB, while PNG_FORMAT_RGB wants the bytes in the order red,
                // green, blue.
                rgb.push_back(static_cast<std::uint8_t>(p >> 16));
                rgb.push_back(static_cast<std::uint8_t>(p >> 8));
                rgb.push_back(static_cast<std::uint8_t>(p));
            }
        image->f.destroy_image(image);
        png_image out{};
        // libpng rejects a png_image whose version is not set; the other fields start at zero.
        out.version = PNG_IMAGE_VERSION;
        out.width = static_cast<png_uint_32>(sw);
        out.height = static_cast<png_uint_32>(sh);
        out.format = PNG_FORMAT_RGB;
        // A row stride of 0 means rows without padding, which is how rgb was filled.
        EXPECT_NE(png_image_write_to_file(&out, shot, 0, rgb.data(), 0, nullptr), 0);
    }
    vgl::clearControlRegistry();
}

TEST_F(FormDialogX11Test, TypedKeysChangeTheTextAndEnterCommitsIt)
{
    // The query needs four places for its results, though only its return value matters here.
    int a = 0, b = 0, c = 0, e = 0;
    if (!XTestQueryExtension(peer, &a, &b, &c, &e))
        ZORVIK_REQUIRE_TOOL("the X server has no XTest");
    vgl::clearControlRegistry();
    vgl::registerLibraryControls();
    Commits commits; // outlives the dialog and its controls
    vgltest::ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.setSkinResources(&skin);
    vgl::FormWindow& fw = *dlg.formWindow();
    fw.setOwnsForms(true);
    auto* form = new vgl::Form;
    fw.appendFormResource(form, 1101, true);
    // Gives null if control 12 is missing or is no text edit, and the test then stops before using
    // it.
    auto* edit = dynamic_cast<vgl::TextEdit*>(form->control(12));
    ASSERT_NE(edit, nullptr);
    edit->addListener(&commits);
    uia::WindowDescription d;
    d.setTitle("Scrolling controls");
    dlg.show(d, false);
    ASSERT_TRUE(
        pumpUntil([&] { return dlg.view().peer != nullptr && ws->isVisible(dlg.view().nativeHandle()); }));

    // A click into the field starts the edit with its whole text selected:
    // what is typed replaces it.
    const ::Window view = oslayer::ui::x11WindowOf(*ws, dlg.view().nativeHandle());
    int rx = 0, ry = 0;
    ::Window child = 0;
    // XTest moves the pointer in screen coordinates, so the point is translated from the view to
    // the root window. It lies 4 pixels inside the field's right edge, at half its height.
    ASSERT_TRUE(XTranslateCoordinates(peer, view, DefaultRootWindow(peer), edit->bounds().right - 4,
        edit->bounds().top + edit->bounds().height() / 2, &rx, &ry, &child));
    // Screen -1 stands for the screen the pointer is on.
    XTestFakeMotionEvent(peer, -1, rx, ry, 0);
    XTestFakeButtonEvent(peer, 1, True, 0);
    XTestFakeButtonEvent(peer, 1, False, 0);
    XFlush(peer);
    ASSERT_TRUE(pumpUntil([&] { return edit->editState == 1; })) << edit->editState;

    // The space comes first to show that it is typed as text and survives at the start.
    tapKey(XK_space);
    tapKey(XK_x);
    tapKey(XK_2);
    EXPECT_TRUE(pumpUntil([&] { return edit->text() == " x2"; })) << edit->text();
    // Sent only after " x2" has arrived, so each step is checked on its own.
    tapKey(XK_BackSpace);
    EXPECT_TRUE(pumpUntil([&] { return edit->text() == " x"; })) << edit->text();
    tapKey(XK_Return);
    EXPECT_TRUE(pumpUntil([&] { return !commits.texts.empty(); }));
    // Exactly one message: the single keys before Enter must not have reported a commit.
    ASSERT_EQ(commits.texts.size(), 1u);
    EXPECT_EQ(commits.texts[0], " x");
    EXPECT_FALSE(edit->isEditing());
    vgl::clearControlRegistry();
}
