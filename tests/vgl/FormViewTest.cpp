// Form views: pages shown in a form's area, the page to return to, events,
// update regions and painting through the current page.
#include "vgl/FormView.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/FormHost.h"
#include "vgl/PopupMenu.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vgltest;

namespace {

/// FRM `id`: 60 x 30 in one colour with one probe control (id = frm id).
std::vector<std::uint8_t> page(int id, std::uint32_t colour)
{
    Bytes frm;
    // The colour is the fourth word and the size the seventh and eighth. The control's rectangle
    // runs from 0,0 to 60,30, so the probe covers the whole page and a press at 5,5 lands on it.
    frm.u32(4).u32(1).u32(1).u32(colour).u32(1).u32(0).u32(60).u32(30).u32(1);
    frm.u32(1).u32(static_cast<std::uint32_t>(id)).str("Probe").str("").record6(0, 0, 60, 30);
    return frm.data;
}

// Three levels are nested here: the window hosts the view, and the view hosts the pages. The skin
// is declared before the window that keeps using it, so it is destroyed after the window.
class FormViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerProbe();
        // Each page has its own colour, so one pixel tells which page was painted.
        for (auto [id, colour] : {std::pair{1, 0xFF100000u}, {2, 0xFF002000u}, {3, 0xFF000030u}}) {
            const auto bytes = page(id, colour);
            skin.addResource("FRM", id, bytes.data(), bytes.size());
        }
        ASSERT_TRUE(skin.open(0, 0));
        window.setSkin(&skin);
        // The view and its pages come from plain new and are not deleted in these tests; the
        // ownership flags on both hosts hand them over.
        window.setOwnsForms(true);
        window.appendForm(view, true);
        view->setOwnsForms(true);
    }
    void TearDown() override
    {
        // The forms go while the probe class is still registered and the skin is still open.
        window.removeAllForms();
        vgl::clearControlRegistry();
    }
    /// Adds the three pages, A (1) shown.
    void addPages()
    {
        for (int id : {1, 2, 3})
            view->appendFormResource(new vgl::Form, id, id == 1);
    }
    // Form indexes start at 0 and page ids at 1, so page 3 sits at index 2. This holds after
    // addPages() and until a page is removed. The unchecked cast relies on page() naming the class
    // "Probe" and giving the control the page's id.
    Probe* probeOf(int id) const { return static_cast<Probe*>(view->FormHost::formAt(id - 1)->control(id)); }

    vgl::SkinResources skin;
    vgl::FormWindow window;
    vgl::FormView* view = new vgl::FormView;
};

} // namespace

TEST_F(FormViewTest, RemovingAPageOpenedFromAnotherShowsThatOneAgain)
{
    addPages();
    ASSERT_EQ(view->count(), 3u);
    EXPECT_EQ(view->current()->resourceId(), 1);
    EXPECT_EQ(view->width(), 60); // the first page gave the view its size
    EXPECT_EQ(window.contentSize().height, 30);
    view->showForm(2);
    EXPECT_EQ(view->current()->resourceId(), 2);
    // Showing page 2 from page 1 records 1 as the page to go back to; removing page 2 uses it up,
    // which leaves -1.
    EXPECT_EQ(view->returnId(), 1);
    EXPECT_TRUE(view->current()->isActive());
    EXPECT_FALSE(view->FormHost::formAt(0)->isActive());
    view->removeForm(view->current());
    ASSERT_NE(view->current(), nullptr);
    EXPECT_EQ(view->current()->resourceId(), 1); // page A again
    EXPECT_TRUE(view->current()->isActive());
    EXPECT_EQ(view->returnId(), -1);
    view->showForm(7); // unknown: nothing changes
    EXPECT_EQ(view->current()->resourceId(), 1);
}

TEST_F(FormViewTest, EventsGoToTheCurrentPageAndAViewWithoutPagesHandlesNone)
{
    uia::MouseEvent press;
    press.x = 5;
    press.y = 5;
    press.button = 1;
    press.action = 1;
    EXPECT_FALSE(view->handleEvent(uia::EvMouseButton, &press));
    addPages();
    for (Probe* p : {probeOf(1), probeOf(2)})
        p->handles = true;
    EXPECT_TRUE(window.handleEvent(uia::EvMouseButton, &press));
    // Counting one event code ignores whatever else the probe has recorded.
    EXPECT_EQ(std::count(probeOf(1)->events.begin(), probeOf(1)->events.end(), uia::EvMouseButton), 1);
    view->showForm(2);
    window.handleEvent(uia::EvMouseButton, &press);
    EXPECT_EQ(std::count(probeOf(2)->events.begin(), probeOf(2)->events.end(), uia::EvMouseButton), 1);
    // Still 1 after the second press: the hidden page did not receive it.
    EXPECT_EQ(std::count(probeOf(1)->events.begin(), probeOf(1)->events.end(), uia::EvMouseButton), 1);
    int index = -1;
    EXPECT_EQ(view->indexedControlAt(3, 3, &index), view->current()->indexedControlAt(3, 3, &index));
}

TEST_F(FormViewTest, RemovingTheOnlyPageLeavesTheViewEmptyAndDirty)
{
    view->appendFormResource(new vgl::Form, 3, true);
    Region dirty;
    // Drops what appending the page marked as changed, so the region taken later stems from the
    // removal alone.
    view->clearUpdate();
    EXPECT_FALSE(view->takeUpdateRegion(dirty));
    view->removeForm(view->current());
    EXPECT_EQ(view->current(), nullptr);
    EXPECT_EQ(view->count(), 0u);
    ASSERT_TRUE(view->takeUpdateRegion(dirty));
    EXPECT_EQ(dirty.bounds().right, 60);
    EXPECT_EQ(dirty.bounds().bottom, 30);
}

TEST_F(FormViewTest, TheWindowPaintsTheCurrentPageInsideTheView)
{
    addPages();
    uia::Picture& picture = window.picture();
    ASSERT_TRUE(window.repaint(picture, false));
    // 59,29 is the last pixel inside a 60 x 30 page, so the fill must reach the far corner.
    EXPECT_EQ(picture.pixel(59, 29), 0xFF100000u);
    view->showForm(3);
    ASSERT_TRUE(window.repaint(picture, true)); // only what changed
    EXPECT_EQ(picture.pixel(0, 0), 0xFF000030u);
    EXPECT_EQ(picture.pixel(59, 29), 0xFF000030u);
}

TEST_F(FormViewTest, AMenuOfAPageOpensOverTheWindow)
{
    // A page is hosted by the view, not the window: its menus still become
    // the window's overlay, placed in window coordinates.
    addPages();
    vgl::Form* pageForm = view->current();
    ASSERT_NE(pageForm, nullptr);
    vgl::PopupMenu menu;
    menu.addItemWithText("one", nullptr, 1);
    menu.popup(10, 12, pageForm, true, false);
    EXPECT_TRUE(menu.isOpen());
    EXPECT_EQ(menu.form(), &window.overlay());
    // The menu is a local object while the window belongs to the fixture and lives longer, so the
    // menu is closed before it goes out of scope.
    menu.close(true);
    window.hideOverlay();
}
