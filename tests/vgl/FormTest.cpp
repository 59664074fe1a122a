// Forms: FRM reading and writing, layers, routing, update regions, timers.
#include "VglTestSupport.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Drives whole forms without a window: hand-built form data is read and written back, and events
// are passed straight to handleEvent. Probes record the event codes they receive, so a test can
// tell who was asked, in what order, and who was passed over. The control list runs from back to
// front, and pointer, key and broadcast events walk it from the front end. The fixture registers
// Probe before each test, since reading a form creates its controls by name, and clears the
// registry afterwards.
Probe* addProbe(vgl::Form& form, int id, std::uint32_t layer, uia::Rect bounds = {0, 0, 10, 10})
{
    auto* p = new Probe;
    p->setId(id);
    p->setLayer(layer);
    p->setBounds(bounds);
    form.addControl(p);
    return p;
}

std::vector<int> idsOf(const vgl::Form& form)
{
    std::vector<int> ids;
    for (const vgl::Control* c : form.controls())
        ids.push_back(c->id());
    return ids;
}

/// A version-4 form: colour background, 400 x 300, the given entries.
Bytes form4(std::uint32_t count)
{
    Bytes b;
    // The words are the version, five for the background, the width, the height and the count, 36
    // bytes in all. The count has to match the entries the caller appends, unless the test wants a
    // short form.
    b.u32(4).u32(1).u32(1).u32(0xFF202020u).u32(1).u32(0).u32(400).u32(300).u32(count);
    return b;
}

class FormTest : public ::testing::Test {
protected:
    void SetUp() override { registerProbe(); }
    void TearDown() override { vgl::clearControlRegistry(); }
};

} // namespace

TEST_F(FormTest, Version4RoundTripIsByteExact)
{
    // The layers 0, 3 and 6 rise in file order, so sorting by layer leaves the entries where they
    // were and the bytes can match. The second entry uses the old library name, which must be
    // written back as it was read and not as Probe.
    Bytes src = form4(3);
    src.u32(1).u32(5).str("Probe").str("").record6(1, 2, 30, 40, 0);
    src.u32(1).u32(9).str("probe.dll").str("").record6(0, 0, 1, 1, 3);
    src.u32(1).u32(7).str("Probe").str("AppProbe").record6(5, 6, 70, 80, 6, 0x21);
    MemoryReader in;
    in.open(src.data.data(), static_cast<std::uint32_t>(src.data.size()));
    vgl::Form form;
    form.loadBackground();
    ASSERT_TRUE(form.read(in));
    EXPECT_EQ(form.width(), 400);
    EXPECT_EQ(form.background().colour(), 0xFF202020u);
    EXPECT_EQ(form.control(7)->instanceName(), "AppProbe");
    const auto written = writeBytes([&](StreamReader& out) { EXPECT_TRUE(form.write(out)); });
    EXPECT_EQ(written, src.data);
}

TEST_F(FormTest, Version1PictureBecomesModeTwo)
{
    Bytes src;
    // A version 1 form has no mode word, only the picture number 97, so mode 2 has to come from
    // the reader.
    src.u32(1).u32(97).u32(0);
    MemoryReader in;
    in.open(src.data.data(), static_cast<std::uint32_t>(src.data.size()));
    vgl::Form form;
    form.loadBackground();
    ASSERT_TRUE(form.read(in));
    EXPECT_EQ(form.background().mode(), 2u);
    EXPECT_EQ(form.background().pictureId(), 97u);
    EXPECT_EQ(form.width(), 300); // versions 1 and 2 keep the size
}

TEST_F(FormTest, OldLayoutEntriesNameTheirLibraryByPath)
{
    Bytes src;
    src.u32(3).u32(1).u32(0).u32(0).u32(1).u32(0).u32(500).u32(200).u32(1);
    src.u32(12).u32(4).u32(5).u32(64).u32(25); // id, bounds
    // Only the file name counts: the folder part is dropped and probe.dll becomes the class name.
    // The second word after the path is 0, which makes the control opaque.
    src.u32(3).shortStr("D:\\old\\probe.dll").u32(0).u32(0).u32(0); // record v3
    MemoryReader in;
    in.open(src.data.data(), static_cast<std::uint32_t>(src.data.size()));
    vgl::Form form;
    form.loadBackground();
    ASSERT_TRUE(form.read(in));
    ASSERT_EQ(form.controls().size(), 1u);
    const vgl::Control* c = form.control(12);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->className(), "probe.dll");
    EXPECT_EQ(c->bounds().right, 64);
    EXPECT_FALSE(c->isTransparent());
}

TEST_F(FormTest, NegativeIdsAreNotWritten)
{
    vgl::Form form;
    form.loadBackground();
    // The negative id sits between two ordinary ones, so skipping it must neither end the writing
    // nor be counted.
    for (int id : {5, -1, 7}) {
        auto* c = vgl::createControl("Probe");
        c->setId(id);
        form.addControl(c);
    }
    const auto written = writeBytes([&](StreamReader& out) { form.write(out); });
    // version, background (20), width, height, count
    ASSERT_GE(written.size(), 36u);
    // The count starts at byte 32, after 4 + 20 + 4 + 4 bytes, and its low byte comes first. It
    // says 2 because only ids 5 and 7 are written.
    EXPECT_EQ(written[32], 2);
}

TEST_F(FormTest, DamagedFormLoadFailsAndKeepsWhatWasRead)
{
    Bytes src = form4(3);
    src.u32(1).u32(5).str("Probe").str("").record6(1, 2, 30, 40);
    // No class of this name is registered, so the load stops here. Control 5 stays in the form and
    // control 7 is not reached.
    src.u32(1).u32(6).str("Nobody").str("").record6(1, 2, 30, 40);
    src.u32(1).u32(7).str("Probe").str("").record6(1, 2, 30, 40);
    vgl::SkinResources skin;
    skin.addResource("FRM", 19, src.data.data(), src.data.size());
    vgl::Form form;
    form.loadBackground();
    form.setSkinResources(&skin);
    EXPECT_FALSE(form.load(19));
    EXPECT_EQ(idsOf(form), std::vector<int>{5});
    EXPECT_TRUE(form.isReady());
    // A failed load still empties the form: control 5 from the load before is gone.
    EXPECT_FALSE(form.load(20)); // missing resource
    EXPECT_TRUE(form.controls().empty());

    // Cut inside a record, and a string length of 0xFFFFFFFF.
    Bytes cut = form4(1);
    // The control record breaks off after two words, well before its rectangle.
    cut.u32(1).u32(5).str("Probe").str("").u32(6).u32(1);
    skin.addResource("FRM", 21, cut.data.data(), cut.data.size());
    EXPECT_FALSE(form.load(21));
    Bytes huge = form4(1);
    // The class name claims 0xFFFFFFFF bytes and none follow, so the load has to fail on the
    // length.
    huge.u32(1).u32(5).u32(0xFFFFFFFFu);
    skin.addResource("FRM", 22, huge.data.data(), huge.data.size());
    EXPECT_FALSE(form.load(22));
    Bytes good = form4(1);
    good.u32(1).u32(5).str("Probe").str("").record6(1, 2, 30, 40);
    skin.addResource("FRM", 23, good.data.data(), good.data.size());
    // The same form object has just failed four loads, and none of them may keep it from loading a
    // good resource.
    EXPECT_TRUE(form.load(23));
    EXPECT_EQ(form.resourceId(), 23);
}

// Control rectangles from a form keep within +-32767 with no negative size,
// in the current and in the old layout; a record outside is refused.
TEST_F(FormTest, ControlRectanglesOutsideTheirBoundsAreRefused)
{
    // The limit applies to the edges, not the size: the case at the bounds is 65534 wide and still
    // loads. An empty rectangle loads too, while 10 to 9, a width of -1, does not. The lowest int
    // is written as a subtraction because 0x80000000 alone would be unsigned.
    struct Case {
        const char* what;
        int l, t, r, b;
        bool loads;
    } cases[] = {
        {"ordinary", 1, 2, 30, 40, true},
        {"empty", 5, 5, 5, 5, true},
        {"at the bounds", -32767, -32767, 32767, 32767, true},
        {"right past the bound", 0, 0, 32768, 10, false},
        {"left past the bound", -32768, 0, 10, 10, false},
        {"bottom near 2^31", 0, 0, 10, 0x7FFFFFFF, false},
        {"top near -2^31", 0, -0x7FFFFFFF - 1, 10, 10, false},
        {"negative width", 10, 0, 9, 10, false},
        {"negative height", 0, 10, 10, 9, false},
    };
    for (const Case& c : cases) {
        Bytes current = form4(1);
        current.u32(1).u32(5).str("Probe").str("").record6(c.l, c.t, c.r, c.b);
        // The old layout: version 3, id and rectangle ahead of a version-0 record.
        Bytes old;
        old.u32(3).u32(1).u32(1).u32(0xFF202020u).u32(1).u32(0).u32(400).u32(300).u32(1);
        // The casts keep the bit pattern, so -32768 is stored as 0xFFFF8000 and must come back as
        // a negative number when read.
        old.u32(5).u32(static_cast<std::uint32_t>(c.l)).u32(static_cast<std::uint32_t>(c.t));
        old.u32(static_cast<std::uint32_t>(c.r)).u32(static_cast<std::uint32_t>(c.b));
        // The version 0 record has no rectangle of its own, so the four words ahead of it are the
        // ones under test.
        old.u32(0).shortStr("probe.dll").u32(0);
        for (const Bytes* src : {&current, &old}) {
            MemoryReader in;
            in.open(src->data.data(), static_cast<std::uint32_t>(src->data.size()));
            vgl::Form form;
            form.loadBackground();
            EXPECT_EQ(form.read(in), c.loads) << c.what << (src == &old ? " (old layout)" : "");
            // A refused record must leave no control behind, not even one with a corrected
            // rectangle.
            EXPECT_EQ(idsOf(form).size(), c.loads ? 1u : 0u) << c.what;
        }
    }
}

TEST_F(FormTest, LayersOrderTheListAndBringToFrontMovesWithinTheLayer)
{
    vgl::Form form;
    form.loadBackground();
    addProbe(form, 1, 3);
    addProbe(form, 2, 3);
    // Layer 1 goes ahead of layer 3 although it is added last; within layer 3 the order of adding
    // is kept.
    addProbe(form, 3, 1);
    EXPECT_EQ(idsOf(form), (std::vector<int>{3, 1, 2}));
    // Control 1 moves behind control 2 in the list, which is in front on screen, but it cannot
    // pass into another layer.
    form.bringToFront(form.control(1));
    EXPECT_EQ(idsOf(form), (std::vector<int>{3, 2, 1}));
    form.control(3)->setLayer(5); // reorders
    EXPECT_EQ(idsOf(form), (std::vector<int>{2, 1, 3}));
}

TEST_F(FormTest, HoverEntersAndLeaves)
{
    vgl::Form form;
    form.loadBackground();
    Probe* p = addProbe(form, 1, 3, {10, 10, 20, 20});
    uia::MouseEvent over{12, 12};
    uia::MouseEvent away{50, 50};
    // A move into the control delivers the move itself and then the entered event. The move away
    // delivers only the left event, since the pointer is no longer over it.
    form.handleEvent(uia::EvMouseMove, &over);
    form.handleEvent(uia::EvMouseMove, &away);
    form.handleEvent(uia::EvMouseMove, &over);
    EXPECT_EQ(p->events,
        (std::vector<int>{uia::EvMouseMove, vgl::EvPointerEntered, vgl::EvPointerLeft, uia::EvMouseMove,
            vgl::EvPointerEntered}));
    // The control covers x from 10 up to 19, so 20 already counts as leaving.
    uia::MouseEvent edge{20, 12}; // right edge is outside
    form.handleEvent(uia::EvMouseMove, &edge);
    EXPECT_EQ(p->events.back(), vgl::EvPointerLeft);
    EXPECT_EQ(form.hoverControl(), nullptr);
}

// A control hidden over another (a page swapped out, a panel parked) is
// passed over: the one that shows takes the press and the hover.
TEST_F(FormTest, AHiddenControlTakesNoPointer)
{
    vgl::Form form;
    form.loadBackground();
    Probe* shown = addProbe(form, 1, 3, {0, 0, 20, 20});
    Probe* hidden = addProbe(form, 2, 3, {0, 0, 20, 20});
    // Both would accept the press, so if the hidden one were asked at all it would take it, being
    // the later and therefore front one.
    shown->handles = hidden->handles = true;
    hidden->setVisible(false);
    uia::MouseEvent press{5, 5};
    press.button = 1;
    press.action = 1;
    EXPECT_TRUE(form.handleEvent(uia::EvMouseButton, &press));
    EXPECT_TRUE(hidden->events.empty());
    // A press also updates the hover, which is why the entered event follows without any mouse
    // move.
    EXPECT_EQ(shown->events, (std::vector<int>{uia::EvMouseButton, vgl::EvPointerEntered}));
    EXPECT_EQ(form.hoverControl(), shown);

    // Once visible it is in front again and takes the press. The other probe gets just the left
    // event, its third.
    hidden->setVisible(true);
    EXPECT_TRUE(form.handleEvent(uia::EvMouseButton, &press));
    EXPECT_EQ(hidden->events.front(), uia::EvMouseButton);
    EXPECT_EQ(shown->events.size(), 3u); // left by the hover, nothing more
}

TEST_F(FormTest, CaptureTakesEveryPointerEvent)
{
    vgl::Form form;
    form.loadBackground();
    Probe* a = addProbe(form, 1, 3, {0, 0, 10, 10});
    Probe* b = addProbe(form, 2, 3, {20, 20, 30, 30});
    a->capture();
    // The point lies inside b, yet a gets the press because it holds the capture, and b does not
    // even see a hover event.
    uia::MouseEvent overB{25, 25};
    form.handleEvent(uia::EvMouseButton, &overB);
    EXPECT_EQ(a->events.back(), uia::EvMouseButton);
    EXPECT_TRUE(b->events.empty());
    // The holder is told first and the form then forgets it, so later pointer events go by
    // position again.
    form.handleEvent(vgl::EvCaptureCancelled, nullptr);
    EXPECT_EQ(a->events.back(), vgl::EvCaptureCancelled);
    EXPECT_EQ(form.captureControl(), nullptr);
}

TEST_F(FormTest, ControlDeletingItselfDuringBroadcastKeepsTheWalk)
{
    vgl::Form form;
    form.loadBackground();
    Probe* bottom = addProbe(form, 1, 3);
    Probe* middle = addProbe(form, 2, 3);
    Probe* top = addProbe(form, 3, 3);
    // The walk goes 3, 2, 1. Control 2 removes itself while it is being asked, and control 1 must
    // still get the event. After this the pointer middle is dangling.
    middle->onEvent = [&](Probe&, int) {
        form.deleteControl(2);
        return false;
    };
    EXPECT_FALSE(form.handleEvent(uia::EvCommand, nullptr));
    EXPECT_EQ(top->events.size(), 1u);
    EXPECT_EQ(bottom->events.size(), 1u);
    EXPECT_EQ(idsOf(form), (std::vector<int>{1, 3}));

    // A handler that deletes the next control of the walk ends it.
    top->onEvent = [&](Probe&, int) {
        form.deleteControl(1);
        return false;
    };
    form.handleEvent(uia::EvCommand, nullptr);
    EXPECT_EQ(idsOf(form), (std::vector<int>{3}));
}

TEST_F(FormTest, KeysStopAtFirstEnabledHandler)
{
    vgl::Form form;
    form.loadBackground();
    Probe* low = addProbe(form, 1, 3);
    Probe* high = addProbe(form, 2, 3);
    low->handles = true;
    high->handles = true;
    uia::KeyEvent key;
    // The later control in the layer is asked first, and since it handles the key the lower one
    // hears nothing. Once disabled it is passed over and the key reaches the lower one.
    EXPECT_TRUE(form.handleEvent(uia::EvKeyDown, &key));
    EXPECT_EQ(high->events.size(), 1u);
    EXPECT_TRUE(low->events.empty());
    high->setEnabled(false);
    form.handleEvent(uia::EvKeyDown, &key);
    EXPECT_EQ(low->events.size(), 1u);
}

TEST_F(FormTest, TimersFireEveryPeriodPlusOneTicks)
{
    vgl::Form form;
    form.loadBackground();
    Probe* p = addProbe(form, 1, 3);
    Probe* q = addProbe(form, 2, 3);
    // The period counts the ticks skipped between firings: 2 fires on ticks 3 and 6, and 0 fires
    // on every tick.
    ASSERT_TRUE(p->addTimer(7, 2));
    ASSERT_TRUE(q->addTimer(8, 0));
    std::vector<int> fired;
    for (int t = 1; t <= 6; ++t) {
        // A timer firing shows up as a new event on the probe, so comparing the count before and
        // after the tick tells whether it fired.
        const std::size_t before = p->events.size();
        form.handleEvent(uia::EvTimer, nullptr);
        if (p->events.size() > before)
            fired.push_back(t);
    }
    EXPECT_EQ(fired, (std::vector<int>{3, 6}));
    EXPECT_EQ(q->events.size(), 6u);
    EXPECT_TRUE(p->removeTimer(7));
    // Removing an absent timer answers false and changes nothing.
    EXPECT_FALSE(p->removeTimer(7));
    form.deleteControl(2); // its timer goes with it
    EXPECT_EQ(form.timerCount(), 0u);
}

TEST_F(FormTest, UpdateRegionsCollectDirtyControls)
{
    vgl::Form form;
    form.loadBackground();
    Region out;
    EXPECT_TRUE(form.takeUpdateRegion(out)); // all dirty after construction
    EXPECT_EQ(out.bounds().right, 300);
    Probe* p = addProbe(form, 1, 3, {10, 10, 20, 20});
    // Adding the probe marks it dirty; taking the region here uses that up, so the next call finds
    // nothing and answers false.
    form.takeUpdateRegion(out); // addControl marks it dirty
    EXPECT_FALSE(form.takeUpdateRegion(out));
    p->redraw(0);
    form.invalidateRect({100, 100, 110, 105});
    // Both sources end up in one region: the left edge 10 comes from the probe and the bottom 105
    // from the invalidated rectangle.
    ASSERT_TRUE(form.takeUpdateRegion(out));
    EXPECT_EQ(out.bounds().left, 10);
    EXPECT_EQ(out.bounds().bottom, 105);
    // The region joins the old place, 10 to 20, with the new one, 40 to 50. Without the old part
    // the control would leave a copy of itself behind.
    p->setBounds({40, 10, 50, 20}); // the uncovered old area is repainted too
    ASSERT_TRUE(form.takeUpdateRegion(out));
    EXPECT_EQ(out.bounds().left, 10);
    EXPECT_EQ(out.bounds().right, 50);
    // A control hidden leaves its area to be repainted without it, so that
    // nothing of it stays on screen.
    p->setVisible(false);
    ASSERT_TRUE(form.takeUpdateRegion(out));
    EXPECT_EQ(out.bounds().left, 40);
    EXPECT_EQ(out.bounds().right, 50);
}

TEST_F(FormTest, ResizableFormClampsToMinimumAndAppliesAnchors)
{
    vgl::Form form;
    form.loadBackground();
    form.setResizable(true, {250, 150});
    Probe* p = addProbe(form, 1, 3, {10, 10, 50, 30});
    p->setAnchors(0x12);
    // The size is raised to the minimum before the anchors are applied. The form shrinks from 300
    // x 200 to 250 x 150, so left goes from 10 to -40 and bottom from 30 to -20. Using the
    // requested width of 100 would have given a left of -190.
    form.setSize({100, 100});
    EXPECT_EQ(form.width(), 250);
    EXPECT_EQ(form.height(), 150);
    EXPECT_EQ(p->bounds().left, -40);
    EXPECT_EQ(p->bounds().bottom, -20);
    // The change is measured from the current 250 x 150, so left gains 10 and bottom 20.
    form.setSize({260, 170});
    EXPECT_EQ(p->bounds().left, -30);
    EXPECT_EQ(p->bounds().bottom, 0);
}

TEST_F(FormTest, FormRegistryCreatesByName)
{
    vgl::registerFormClass("Panel", [] { return new vgl::Form; });
    // The caller owns the form that the registered function creates.
    std::unique_ptr<vgl::Form> f(vgl::createFormByName("Panel"));
    EXPECT_TRUE(f);
    // Names are compared with their case, so this finds nothing and gives null.
    EXPECT_EQ(vgl::createFormByName("panel"), nullptr);
    // The form registry is separate from the control registry that the fixture clears, so this
    // test has to empty it itself.
    vgl::clearFormRegistry();
    EXPECT_EQ(vgl::formRegistrySize(), 0u);
}
