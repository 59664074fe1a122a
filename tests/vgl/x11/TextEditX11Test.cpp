// Typing into a text edit of form 1101 on a real X server: a click from XTest
// starts the edit, XTest key presses change the text, Enter commits it.
#include "uia/Application.h"
#include "uia/Controller.h"
#include "uia/UiaTestSupport.h"
#include "vgl/FormDialog.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/ProgramSkin.h"
#include "vgl/TextEdit.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

struct Commits : vgl::ControlListener {
    std::vector<std::string> texts;
    bool handle(int, int message, void* data) override
    {
        // The data pointer is cast only for this message. The text is copied into a string of the
        // test's own, so it can be compared after the event is gone.
        if (message == vgl::MsgValueChanged)
            texts.emplace_back(static_cast<vgl::TextEditEvent*>(data)->text);
        return false;
    }
};

class TextEditX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* display = std::getenv("ZORVIK_TEST_DISPLAY");
        if (display == nullptr || *display == 0)
            GTEST_SKIP() << "no X display (tools/run-tests.sh starts Xvfb when it is installed)";
        ws = oslayer::ui::openX11WindowSystem(display);
        if (!ws)
            GTEST_SKIP() << "no X display: cannot open " << display;
        peer = XOpenDisplay(display);
        ASSERT_NE(peer, nullptr);
        int a = 0, b = 0, c = 0, d = 0;
        if (!XTestQueryExtension(peer, &a, &b, &c, &d))
            GTEST_SKIP() << "the X server has no XTest";
        // Passes a raw pointer while ws keeps ownership, and comes before the library and the
        // application start.
        oslayer::ui::setWindowSystem(ws.get());
        ASSERT_TRUE(uiaInit(uia::kUiaVersionWord, 0x00060031u));
        app = std::make_unique<uia::test::TestApplication>();
        app->start();
        controller = new uia::test::TestController;
        controller->setTickSource(std::make_unique<uia::ManualTickSource>());
        ASSERT_TRUE(app->setController(controller));
        // Drops whatever an earlier test in the same process registered, so the forms are built
        // from the library's controls alone.
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
    }
    void TearDown() override
    {
        vgl::clearControlRegistry();
        if (!ws)
            return;
        app->stop();
        app.reset();
        uiaExit();
        // Withdraws the raw pointer given out in SetUp before ws destroys the object behind it.
        oslayer::ui::setWindowSystem(nullptr);
        ws.reset();
        if (peer != nullptr)
            XCloseDisplay(peer);
    }
    // Pumps before each check, so done() sees the effect of events already waiting. After two
    // seconds it gives up and returns false, which fails the calling check instead of hanging the
    // test.
    template <typename Done> bool pumpUntil(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            controller->pumpEvents(20);
            if (done())
                return true;
        }
        return false;
    }
    // XTest presses physical keys, so the symbol is first mapped to a keycode. No modifier is
    // pressed: a symbol that needs Shift would come out as the key's unshifted character.
    void tap(KeySym symbol)
    {
        const KeyCode k = XKeysymToKeycode(peer, symbol);
        XTestFakeKeyEvent(peer, k, True, 0);
        XTestFakeKeyEvent(peer, k, False, 0);
        XFlush(peer);
    }

    std::unique_ptr<oslayer::ui::WindowSystem> ws;
    Display* peer = nullptr;
    std::unique_ptr<uia::test::TestApplication> app;
    uia::test::TestController* controller = nullptr;
};

TEST_F(TextEditX11Test, TypedKeysChangeTheTextAndEnterCommitsIt)
{
    Commits commits; // outlives the dialog and its controls
    vgltest::ProgramSkin skin;
    ASSERT_TRUE(skin.open(1000, 1000));
    vgl::FormDialog dlg(nullptr, nullptr, true);
    dlg.setSkinResources(&skin);
    vgl::FormWindow& fw = *dlg.formWindow();
    fw.setOwnsForms(true);
    auto* form = new vgl::Form;
    fw.appendFormResource(form, 1101, true);
    // The cast gives null for a control of another class as well as for a null result, so the next
    // check covers both.
    auto* edit = dynamic_cast<vgl::TextEdit*>(form->control(12));
    ASSERT_NE(edit, nullptr);
    edit->addListener(&commits);
    uia::WindowDescription d;
    d.setTitle("Scrolling controls");
    dlg.show(d, false);
    ASSERT_TRUE(
        pumpUntil([&] { return dlg.view().peer != nullptr && ws->isVisible(dlg.view().nativeHandle()); }));

    // Click at the end of the text: the edit starts with the caret there.
    const ::Window view = oslayer::ui::x11WindowOf(*ws, dlg.view().nativeHandle());
    int rx = 0, ry = 0;
    ::Window child = 0;
    // Aims four pixels inside the right edge at half the height, converted from view to root
    // coordinates for XTest.
    ASSERT_TRUE(XTranslateCoordinates(peer, view, DefaultRootWindow(peer), edit->bounds().right - 4,
        edit->bounds().top + edit->bounds().height() / 2, &rx, &ry, &child));
    XTestFakeMotionEvent(peer, -1, rx, ry, 0);
    XTestFakeButtonEvent(peer, 1, True, 0);
    XTestFakeButtonEvent(peer, 1, False, 0);
    XFlush(peer);
    // The click is handled only when events are pumped, so typing waits until the edit has
    // started.
    ASSERT_TRUE(pumpUntil([&] { return edit->editState == 1; })) << edit->editState;
    // A caret equal to the text's length stands after the last character, so the keys below
    // append.
    EXPECT_EQ(edit->caret, static_cast<int>(edit->text().size()));

    tap(XK_space);
    tap(XK_x);
    tap(XK_2);
    // The three keys add " x2" to the initial "Piano C3". Polling is needed because they arrive
    // through the server one by one.
    EXPECT_TRUE(pumpUntil([&] { return edit->text() == "Piano C3 x2"; })) << edit->text();
    tap(XK_BackSpace);
    EXPECT_TRUE(pumpUntil([&] { return edit->text() == "Piano C3 x"; })) << edit->text();
    tap(XK_Return);
    EXPECT_TRUE(pumpUntil([&] { return !commits.texts.empty(); }));
    // Exactly one entry shows that neither typing nor Backspace reported a value change, only
    // Enter. The assertion also guards the index below.
    ASSERT_EQ(commits.texts.size(), 1u);
    EXPECT_EQ(commits.texts[0], "Piano C3 x");
    // Enter must end the edit as well as report the text.
    EXPECT_FALSE(edit->isEditing());
}

} // namespace
