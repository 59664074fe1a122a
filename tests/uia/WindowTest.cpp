// Windows on the headless window system: creation, geometry, input, painting, closing.
#include "UiaTestSupport.h"
#include "uia/DrawContext.h"
#include "uia/Picture.h"

#include <gtest/gtest.h>

namespace uia {
namespace {

using test::HeadlessFixture;
using test::Recorder;

class WindowTest : public HeadlessFixture { };

// Makes the same close request twice, with only the controller's answer to EvMayQuit changed. The
// window itself agrees to EvMayClose both times, so the first refusal can only come from the
// controller.
TEST_F(WindowTest, CloseRefusedThroughTheControllerKeepsTheWindow)
{
    Recorder main;
    ASSERT_TRUE(createNativeWindowForTest(main));
    // Kept in a local because a window without a peer answers 0, and the second close takes the
    // peer away.
    const auto id = main.nativeHandle();
    controller->refuseQuit = true;
    ws->requestClose(id);
    pump();
    EXPECT_TRUE(ws->exists(id));
    EXPECT_NE(main.peer, nullptr);
    EXPECT_EQ(main.count(EvMayClose), 1);
    EXPECT_FALSE(controller->quitRequested);

    controller->refuseQuit = false;
    ws->requestClose(id);
    pump();
    EXPECT_FALSE(ws->exists(id));
    EXPECT_EQ(main.peer, nullptr);
    EXPECT_EQ(main.count(EvDestroyed), 1);
    EXPECT_TRUE(controller->quitRequested); // the loop ends
}

TEST_F(WindowTest, SizeAndPositionFromTheDescription)
{
    Recorder w;
    WindowDescription d;
    d.flags = WindowDescription::HasSize | WindowDescription::ClientSize | WindowDescription::HasPosition;
    d.rect = Rect{0, 0, 400, 300};
    d.setTitle("Zorvik");
    auto* peer = new NativeWindow(w);
    ASSERT_TRUE(peer->create(d));
    Size s;
    w.getSize(s, true);
    EXPECT_EQ(s.width, 400);
    EXPECT_EQ(s.height, 300);
    EXPECT_EQ(ws->titleOf(w.nativeHandle()), "Zorvik");
    EXPECT_EQ(w.count(EvCreated), 1);

    Recorder far;
    // An x of 5000 lies beyond the work area and is pulled back to its edge, while the y of 10
    // fits and must stay as it is.
    d.rect = Rect{5000, 10, 5100, 110};
    peer = new NativeWindow(far);
    ASSERT_TRUE(peer->create(d));
    Point p;
    far.getPosition(p, false);
    EXPECT_EQ(p.x, 1024); // the work area's right edge
    EXPECT_EQ(p.y, 10);
}

TEST_F(WindowTest, WithoutAPeerTheDefaultsApply)
{
    Recorder w;
    // Starts non-empty, so the isEmpty() check shows that getRect() cleared it even though it
    // returned false.
    Rect r{1, 2, 3, 4};
    EXPECT_FALSE(w.getRect(r, true));
    EXPECT_TRUE(r.isEmpty());
    Point p;
    w.getPosition(p, true);
    EXPECT_EQ(p.x, -1);
    // Without a peer the calls differ in their answer: show() and setSize() report success,
    // closeWindow() and releaseCapture() report failure.
    EXPECT_TRUE(w.show(true));
    EXPECT_FALSE(w.closeWindow());
    EXPECT_TRUE(w.setSize(Size{1, 1}, true));
    EXPECT_FALSE(w.releaseCapture());
    EXPECT_EQ(w.nativeHandle(), 0u);
}

TEST_F(WindowTest, MouseInputRaisesOnRightClickAndCarriesTheWheel)
{
    Recorder w;
    ASSERT_TRUE(open(w, Rect{100, 100, 300, 200}));
    // Opening the window logged events of its own. They are dropped so that events[0] is the first
    // one caused by the click.
    w.events.clear();
    ws->mouseButton(150, 120, 2, true);
    ws->mouseButton(150, 120, 2, false);
    ws->mouseWheel(150, 120, 1);
    ws->mouseWheel(150, 120, -1);
    pump();
    ASSERT_GE(w.events.size(), 2u);
    EXPECT_EQ(w.events[0], EvRaised);
    EXPECT_EQ(w.events[1], EvMouseButton);
    // Two button and two wheel events make four entries, as Recorder copies no mouse data for
    // EvRaised. The window starts at (100, 100), so the point (150, 120) arrives as (50, 20).
    ASSERT_EQ(w.mice.size(), 4u);
    EXPECT_EQ(w.mice[0].x, 50);
    EXPECT_EQ(w.mice[0].y, 20);
    EXPECT_EQ(w.mice[0].button, 2);
    EXPECT_EQ(w.mice[0].action, 1);
    EXPECT_EQ(w.mice[1].action, 2);
    EXPECT_EQ(w.mice[2].delta(), 120);
    EXPECT_EQ(w.mice[3].delta(), -120);

    // A second press soon after at the same place is a double-click.
    w.mice.clear();
    // The clock moves by hand, so no real delay can upset the result. The first 1000 separates
    // this press from the earlier clicks, 200 with a one-pixel move still makes a pair, and the
    // next 1000 breaks it again: actions 1, 3 and 1 at indexes 0, 2 and 4.
    ws->advanceClock(1000);
    ws->mouseButton(150, 120, 1, true);
    ws->mouseButton(150, 120, 1, false);
    ws->advanceClock(200);
    ws->mouseButton(151, 121, 1, true);
    ws->mouseButton(151, 121, 1, false);
    ws->advanceClock(1000);
    ws->mouseButton(151, 121, 1, true);
    pump();
    ASSERT_EQ(w.mice.size(), 5u);
    EXPECT_EQ(w.mice[0].action, 1);
    EXPECT_EQ(w.mice[2].action, 3);
    EXPECT_EQ(w.mice[4].action, 1);
}

TEST_F(WindowTest, MaximiseRestoreAndMinimiseSendResizes)
{
    Recorder w;
    ASSERT_TRUE(open(w, Rect{10, 10, 210, 110}));
    std::vector<std::int32_t> resized;
    // Returns false after noting the value, so the normal handling of the event still runs.
    w.onEvent = [&](int code, void* data) {
        if (code == EvResized)
            resized.push_back(*static_cast<std::int32_t*>(data));
        return false;
    };
    w.peer->minimize();
    pump();
    // Minimising must not report a resize, so the first entry in the list is the one from
    // maximising.
    EXPECT_TRUE(resized.empty());
    w.peer->maximize();
    pump();
    w.peer->setSize(Size{50, 60}, true); // restored size only, and a resize with 0
    w.peer->restore();
    pump();
    // In order: 1 from maximise(), 0 from setSize() on the maximised window, 0 from restore().
    EXPECT_EQ(resized, (std::vector<std::int32_t>{1, 0, 0}));
    Rect restored;
    w.peer->getRestoredRect(restored, true);
    EXPECT_EQ(restored.width(), 200); // restored and normal again
}

TEST_F(WindowTest, PaintCopiesThePictureUnderThePaintRectangle)
{
    Picture picture;
    ASSERT_TRUE(picture.resize(200, 100, false));
    // Each pixel encodes its own place, x in the low byte and y above it, so a shifted or swapped
    // copy shows. The last pixel, (199, 99), holds 99 * 256 + 199 = 25543 below the top byte,
    // which the framebuffer is expected to leave out.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            picture.pixel(x, y) = 0x80000000u | static_cast<std::uint32_t>(y << 8 | x);
    Recorder w;
    w.onEvent = [&](int code, void* data) {
        if (code != EvPaint)
            return false;
        static_cast<DrawContext*>(data)->drawPicture(picture);
        return true;
    };
    ASSERT_TRUE(open(w, Rect{0, 0, 200, 100})); // the first paint copies all
    // Held by reference, so the loop at the end reads the window after the second paint.
    const auto& fb = ws->framebuffer(w.nativeHandle());
    EXPECT_EQ(fb[static_cast<std::size_t>(99 * 200 + 199)], (99u << 8 | 199u));
    // The whole picture changes but only part of the window is invalidated, so old pixels must
    // survive outside that part.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            picture.pixel(x, y) = 0xFF123456u;
    w.invalidateRect(Rect{10, 20, 110, 70});
    pump();
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            // The right and bottom edges are exclusive: x = 109 is repainted, x = 110 keeps its
            // old pixel.
            const bool inside = x >= 10 && x < 110 && y >= 20 && y < 70;
            const std::uint32_t expect = inside ? 0x123456u : static_cast<std::uint32_t>(y << 8 | x);
            // ASSERT stops at the first wrong pixel; EXPECT could report up to 20,000 of them.
            ASSERT_EQ(fb[static_cast<std::size_t>(y * 200 + x)], expect) << x << "," << y;
        }
    }
}

TEST_F(WindowTest, AutoDeleteObjectGoesWithItsWindow)
{
    // Static because a local class cannot use automatic variables of the function around it.
    static int deleted = 0;
    struct Owned : Window {
        ~Owned() override { ++deleted; }
    };
    auto* w = new Owned;
    w->setAutoDelete(true);
    ASSERT_TRUE(open(*w, Rect{0, 0, 50, 50}));
    // Read now, since the object is deleted during the pump below and must not be touched after
    // it.
    const auto id = w->nativeHandle();
    ws->requestClose(id);
    pump();
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(ws->exists(id));
}

TEST_F(WindowTest, CaptureSendsEveryMouseEventToTheCapturingWindow)
{
    Recorder a, b;
    ASSERT_TRUE(open(a, Rect{0, 0, 100, 100}));
    ASSERT_TRUE(open(b, Rect{200, 0, 300, 100}));
    a.setCapture();
    EXPECT_TRUE(captureHeld());
    // The point lies over `b`, yet `a` must get it, in its own client coordinates. As `a` starts
    // at 0, x stays 250.
    ws->mouseMove(250, 50);
    pump();
    ASSERT_EQ(a.mice.size(), 1u);
    EXPECT_EQ(a.mice[0].x, 250);
    EXPECT_TRUE(b.mice.empty());
    EXPECT_TRUE(a.releaseCapture());
    EXPECT_FALSE(captureHeld());
    // The same move again with the capture gone, so it now goes to the window under the pointer.
    ws->mouseMove(250, 50);
    pump();
    EXPECT_EQ(b.mice.size(), 1u);
}

} // namespace
} // namespace uia
