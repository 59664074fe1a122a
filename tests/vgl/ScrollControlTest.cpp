// ScrollControl: layout, clamping, thumb geometry and hit band, thumb drags
// with the Shift re-anchor, track paging and its auto-repeat, the wheel.
#include "vgl/ScrollControl.h"
#include "ScrollingTestSupport.h"
#include "uia/Picture.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Content whose size the test sets directly. The counter is mutable because contentSize is const,
// and it lets a test see how often the layout asks.
class Content : public vgl::ScrollControl {
public:
    void contentSize(int& w, int& h) const override
    {
        ++sizeQueries;
        w = width;
        h = height;
    }
    // This is the distance of one wheel notch in the wheel test.
    int lineHeight() const override { return 10; }
    int width = 0, height = 0;
    mutable int sizeQueries = 0;
};

class ScrollControlTest : public ScrollingFixture {
protected:
    // The fixed id 7 lets a loop delete the control before it adds the next at the same place. The
    // returned pointer is dead after that.
    Content* add(int left, int top, int right, int bottom, int w, int h)
    {
        auto* c = new Content;
        c->width = w;
        c->height = h;
        c->setId(7);
        c->setBounds({left, top, right, bottom});
        form.addControl(c);
        return c;
    }
};

TEST_F(ScrollControlTest, LayoutShowsTheBarsTheContentNeedsAndClampsTheOffsets)
{
    // 206 x 106 bounds: 200 x 100 inside the border.
    struct Case {
        // A bar takes 15 pixels from the other direction. For 250 x 90 the width alone needs a
        // bar, that leaves 85 rows for 90, and so the vertical bar appears too and narrows the
        // client to 185.
        int w, h;
        bool horizontal, vertical;
        int cw, ch;
    } cases[] = {
        {100, 50, false, false, 200, 100},
        {100, 1000, false, true, 185, 100},
        {1000, 50, true, false, 200, 85},
        {1000, 1000, true, true, 185, 85},
        // The horizontal bar makes a content of 90 rows too tall.
        {250, 90, true, true, 185, 85},
    };
    for (const auto& c : cases) {
        Content* s = add(0, 0, 206, 106, c.w, c.h);
        s->layout();
        EXPECT_EQ(s->horizontalShown, c.horizontal) << c.w << "x" << c.h;
        EXPECT_EQ(s->verticalShown, c.vertical) << c.w << "x" << c.h;
        EXPECT_EQ(s->clientRect.width(), c.cw) << c.w << "x" << c.h;
        EXPECT_EQ(s->clientRect.height(), c.ch) << c.w << "x" << c.h;
        s->scrollTo(-100000, -100000);
        // The lowest offset is the client size minus the content size, or 0 if the content fits.
        // For 250 x 90 that is -65 and -5.
        EXPECT_EQ(s->scrollX, std::min(0, c.cw - c.w));
        EXPECT_EQ(s->scrollY, std::min(0, c.ch - c.h));
        s->scrollTo(50, 50);
        EXPECT_EQ(s->scrollX, 0);
        EXPECT_EQ(s->scrollY, 0);
        form.deleteControl(7);
    }
    Content* forced = add(0, 0, 206, 106, 10, 10);
    forced->alwaysShowHorizontal = forced->alwaysShowVertical = true;
    // Adding the control may already have asked for the size, so the count restarts just before
    // the layout under test.
    forced->sizeQueries = 0;
    forced->layout();
    EXPECT_TRUE(forced->horizontalShown && forced->verticalShown);
    EXPECT_EQ(forced->sizeQueries, 1); // only for clamping, not for the decision
}

TEST_F(ScrollControlTest, ThumbLengthHasAFloorAndAFittingContentSitsAtZero)
{
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    // Client 185 x 100 with the vertical bar; the inner track is 96 long.
    struct Case {
        // The length is the track times the visible share, cut to whole pixels: 96 * 100 / 1000
        // gives 9 and 96 * 100 / 200 gives 48. For 100000 rows the share is below one pixel and
        // the floor of 4 applies.
        int h;
        int length;
    } cases[] = {{1000, 9}, {100000, 4}, {200, 48}};
    for (const auto& c : cases) {
        Content* s = add(0, 0, 206, 106, 100, c.h);
        s->paint(picture);
        EXPECT_EQ(s->verticalThumb.height(), c.length) << c.h;
        EXPECT_EQ(s->verticalThumb.top, s->verticalTrack.top);
        s->scrollTo(0, -100000);
        // The thumb rectangles are refreshed by painting, so they have to be painted again after a
        // scroll before they are read. Even a thumb at its minimum length must reach the end of
        // the track.
        s->paint(picture);
        EXPECT_EQ(s->verticalThumb.bottom, s->verticalTrack.bottom) << c.h;
        form.deleteControl(7);
    }
    // Content exactly the client size with a forced bar: position 0, full length.
    Content* s = add(0, 0, 206, 106, 100, 100);
    // The scroll range is 0 here, so the thumb's position cannot come from a division by that
    // range.
    s->alwaysShowVertical = true;
    s->paint(picture);
    ASSERT_TRUE(s->verticalShown);
    EXPECT_EQ(s->clientRect.height(), 100);
    EXPECT_EQ(s->verticalThumb.top, s->verticalTrack.top);
    EXPECT_EQ(s->verticalThumb.height(), 96);
    float fx = 0, fy = 0;
    s->thumbRatio(fx, fy);
    EXPECT_FLOAT_EQ(fy, 1.0f);
    form.deleteControl(7);
    // A client area of 4 pixels or less paints nothing and keeps the rectangles.
    Content* tiny = add(0, 0, 206, 106, 100, 1000);
    tiny->paint(picture);
    const uia::Rect thumb = tiny->verticalThumb;
    // The border takes 6 of the 10 rows, which leaves exactly the 4 that count as too small.
    tiny->setBounds({0, 0, 206, 10});
    tiny->paint(picture);
    EXPECT_EQ(tiny->verticalThumb.top, thumb.top);
    EXPECT_EQ(tiny->verticalThumb.bottom, thumb.bottom);
}

TEST_F(ScrollControlTest, AShortThumbCatchesThePointerWithinEightPixelsOfItsCentre)
{
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    Content* s = add(0, 0, 206, 106, 100, 100000);
    // Halfway down there is room on both sides of the thumb for the band and for presses on the
    // track.
    s->scrollTo(0, -50000);
    s->paint(picture);
    const uia::Rect t = s->verticalThumb;
    ASSERT_EQ(t.height(), 4);
    const int centre = (t.top + t.bottom + 16) / 2 - 8;
    const int x = t.left + 1;
    // The band is half open, 16 rows from -8 to 7. The thumb itself is 4 high, so most of these
    // rows lie outside what is drawn.
    for (int dy : {-8, -1, 0, 7}) {
        ASSERT_TRUE(press(x, centre + dy)) << dy;
        EXPECT_TRUE(s->draggingVertical) << dy;
        EXPECT_FALSE(s->repeatActive) << dy;
        release(x, centre + dy);
    }
    for (int dy : {-9, 8}) {
        const int before = s->scrollY;
        ASSERT_TRUE(press(x, centre + dy)) << dy;
        EXPECT_FALSE(s->draggingVertical) << dy;
        EXPECT_TRUE(s->repeatActive) << dy;
        // A page is 85 hundredths of the client height of 100. A press above the thumb raises the
        // offset and one below lowers it.
        EXPECT_EQ(s->scrollY - before, dy < 0 ? 85 : -85) << dy;
        release(x, centre + dy);
        EXPECT_FALSE(s->repeatActive);
    }
}

TEST_F(ScrollControlTest, HorizontalPageStepIsMostOfTheClientWidth)
{
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    // Client 300 wide and 85 high under the horizontal bar.
    Content* s = add(0, 0, 306, 106, 3000, 50);
    s->paint(picture);
    ASSERT_TRUE(s->horizontalShown);
    ASSERT_EQ(s->clientRect.width(), 300);
    const int y = s->horizontalTrack.top + 1;
    ASSERT_TRUE(press(s->horizontalThumb.right + 20, y));
    // The content is only 50 high, so no vertical bar narrows the client, and 85 hundredths of 300
    // make 255.
    EXPECT_EQ(s->scrollX, -255);
    release(s->horizontalThumb.right + 20, y);
}

TEST_F(ScrollControlTest, TrackRepeatStepsEveryFiveTicksWhileThePointerIsBeyondTheThumb)
{
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    Content* s = add(0, 0, 206, 106, 100, 1000);
    s->paint(picture);
    // The thumb is 9 long and starts at the top of the track, so 40 rows down is well beyond it
    // and the press pages at once.
    const int x = s->verticalTrack.left + 1, y = s->verticalTrack.top + 40;
    ASSERT_TRUE(press(x, y));
    EXPECT_EQ(s->scrollY, -85);
    EXPECT_EQ(form.timerCount(), 1u);
    // The repeat timer fires every sixth tick and a step follows every fifth firing.
    ticks(29);
    EXPECT_EQ(s->scrollY, -85);
    ticks(1);
    EXPECT_EQ(s->scrollY, -170);
    // Once the thumb has passed the pointer the repeat stops stepping.
    ticks(300);
    // The thumb rectangle is out of date until this paint. The lower check allows 16 rows, as a
    // short thumb catches the pointer in a band wider than itself.
    s->paint(picture);
    EXPECT_LE(s->verticalThumb.top, y);
    EXPECT_GE(s->verticalThumb.bottom, y - 16);
    const int settled = s->scrollY;
    // 30 ticks are enough for one more step, so an unchanged offset shows that the stepping has
    // stopped although the button is still held.
    ticks(30);
    EXPECT_EQ(s->scrollY, settled);
    release(x, y);
    EXPECT_EQ(form.timerCount(), 0u);
    EXPECT_EQ(form.captureControl(), nullptr);
}

TEST_F(ScrollControlTest, ShiftInTheMiddleOfADragReanchorsAtOneTenthOfTheSpeed)
{
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    Content* s = add(0, 0, 206, 106, 100, 1000); // ratio 0.1: one pixel moves ten
    s->paint(picture);
    const int x = s->verticalThumb.left + 1, y = s->verticalThumb.top + 2;
    ASSERT_TRUE(press(x, y));
    ASSERT_TRUE(s->draggingVertical);
    // The ratio is 100 / 1000, so 10 pixels give 10 / 0.1 = 100 rows.
    move(x, y + 10);
    EXPECT_EQ(s->scrollY, -100);
    // Shift now: the drag restarts here, 10 pixels move 10 rows.
    move(x, y + 20, kShift);
    // The move on which Shift changes only sets a new anchor. Without that, the whole distance
    // since the press would be recalculated at the slow speed and the content would jump.
    EXPECT_EQ(s->scrollY, -100);
    move(x, y + 30, kShift);
    EXPECT_EQ(s->scrollY, -110);
    // Shift released: re-anchored again at full speed.
    move(x, y + 31);
    EXPECT_EQ(s->scrollY, -110);
    move(x, y + 33);
    // The anchor is at y + 31 with the offset -110, so the 2 further pixels add 20 rows.
    EXPECT_EQ(s->scrollY, -130);
    move(x, y + 10000);
    // The drag stops at the client height minus the content height, 100 - 1000.
    EXPECT_EQ(s->scrollY, -900);
    release(x, y);
    EXPECT_FALSE(s->draggingVertical);
}

TEST_F(ScrollControlTest, WheelScrollsByModeAndIsAlwaysHandled)
{
    struct Case {
        // Mode 1 scrolls vertically and mode 0 horizontally, Shift swaps the two, and mode 2
        // scrolls nothing. The same notch lowers the vertical offset but raises the horizontal
        // one. With Ctrl the vertical step is the client width of 185, not its height of 85.
        int mode;
        std::int32_t modifiers;
        int dx, dy;
    } cases[] = {
        {1, 0, 0, -10},
        {1, kShift, 10, 0},
        {0, 0, 10, 0},
        {0, kShift, 0, -10},
        {1, kCtrl, 0, -185},
        {2, 0, 0, 0},
        {2, kShift, 0, 0},
    };
    for (const auto& c : cases) {
        Content* s = add(0, 0, 206, 106, 1000, 1000);
        s->layout();
        // Starting away from both ends keeps the limits from shortening a step; the added 300
        // below turns the offsets into distances.
        s->scrollTo(-300, -300);
        s->wheelMode = c.mode;
        EXPECT_TRUE(wheel(50, 50, -120, c.modifiers));
        EXPECT_EQ(s->scrollX + 300, c.dx) << c.mode << " " << c.modifiers;
        EXPECT_EQ(s->scrollY + 300, c.dy) << c.mode << " " << c.modifiers;
        form.deleteControl(7);
    }
    // Content that fits: nothing moves, the event is still taken.
    Content* small = add(0, 0, 206, 106, 10, 10);
    EXPECT_TRUE(wheel(50, 50, -120));
    EXPECT_EQ(small->scrollY, 0);
}

TEST_F(ScrollControlTest, ButtonsCallTheirOperationOnReleaseOverThem)
{
    // Counts the calls of the operation behind the plus button, so that a press alone can be told
    // from a completed click.
    struct Buttons : Content {
        bool plusVertical() override
        {
            ++plus;
            return true;
        }
        int plus = 0;
    };
    uia::Picture picture;
    ASSERT_TRUE(picture.resize(600, 400, true));
    auto* s = new Buttons;
    s->width = 100;
    s->height = 1000;
    // This must be set before the paint, which gives the button its rectangle.
    s->verticalButtons = true;
    s->setId(9);
    s->setBounds({0, 0, 206, 106});
    form.addControl(s);
    s->paint(picture);
    const uia::Rect r = s->plusVerticalRect;
    ASSERT_FALSE(r.isEmpty());
    ASSERT_TRUE(press(r.left + 2, r.top + 2));
    // The press only marks the button. The operation waits for the release, and the mark is
    // cleared then.
    EXPECT_TRUE(s->plusVerticalPressed);
    EXPECT_TRUE(release(r.left + 2, r.top + 2));
    EXPECT_EQ(s->plus, 1);
    EXPECT_FALSE(s->plusVerticalPressed);
    // Released elsewhere: no call.
    ASSERT_TRUE(press(r.left + 2, r.top + 2));
    release(100, 50);
    EXPECT_EQ(s->plus, 1);
    EXPECT_EQ(form.captureControl(), nullptr);
}

} // namespace
