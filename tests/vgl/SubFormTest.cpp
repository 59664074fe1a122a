// SubForm: embedded form sizing, translated events, capture, index search.
#include "vgl/SubForm.h"
#include "VglTestSupport.h"
#include "vgl/FormHost.h"
#include "vgl/LevelMonitor.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Holds an 800 x 600 outer form and a skin whose form resource 22 is built in memory, so the
// expected positions can be worked out from the numbers in SetUp().
class SubFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must precede the loading of form 22, whose one control is found by the class name
        // "Probe".
        registerProbe();
        vgl::registerLibraryControls();
        // FRM 22: 80 x 40, one probe at (5, 2)-(15, 12) with id 3.
        Bytes frm;
        // The size 80 x 40 and the colour 0xFF303030 are what the sizing and painting tests expect
        // to see.
        frm.u32(4).u32(1).u32(1).u32(0xFF303030u).u32(1).u32(0).u32(80).u32(40).u32(1);
        frm.u32(1).u32(3).str("Probe").str("").record6(5, 2, 15, 12);
        skin.addResource("FRM", 22, frm.data.data(), frm.data.size());
        ASSERT_TRUE(skin.open(0, 0));
        // The sub-form has no skin of its own in these tests; number 22 is resolved through the
        // outer form.
        outer.setSkinResources(&skin);
        outer.setSize({800, 600});
        outer.loadBackground();
    }
    void TearDown() override { vgl::clearControlRegistry(); }

    // Returns a sub-form that already belongs to the outer form, so callers must not delete it.
    // The embedded form should be read after addControl(), because the skin is out of reach before
    // that.
    vgl::SubForm* addSubForm(uia::Rect bounds)
    {
        auto* s = new vgl::SubForm;
        s->setId(50);
        s->setBounds(bounds);
        s->setFormResource(22);
        outer.addControl(s);
        return s;
    }

    // Declared before the outer form and therefore destroyed after it, as the form keeps a pointer
    // to the skin.
    vgl::SkinResources skin;
    vgl::Form outer;
};

} // namespace

TEST_F(SubFormTest, FixedFormSizesTheControlAndPressesArriveTranslated)
{
    vgl::SubForm* s = addSubForm({612, 55, 700, 100});
    ASSERT_NE(s->embeddedForm(), nullptr);
    // The control was given 88 x 45 but takes the size of form 22: 612 + 80 = 692 and 55 + 40 =
    // 95.
    EXPECT_EQ(s->bounds().right, 692);
    EXPECT_EQ(s->bounds().bottom, 95);
    auto* probe = static_cast<Probe*>(s->embeddedForm()->control(3));
    ASSERT_NE(probe, nullptr);
    bool seen = false;
    uia::MouseEvent press{620, 60, 0, 1, 1};
    // The embedded form sees (8, 5): its probe spans (5, 2)-(15, 12).
    probe->onEvent = [&](Probe&, int code) {
        if (code == uia::EvMouseButton) {
            seen = true;
            // Captures while the press is still being delivered, so the outer form has to learn of
            // it in the middle of its own dispatch.
            probe->capture();
        }
        return code == uia::EvMouseButton;
    };
    EXPECT_TRUE(outer.handleEvent(uia::EvMouseButton, &press));
    EXPECT_TRUE(seen);
    // The caller's event must come back in outer coordinates, whatever the embedded form was
    // shown.
    EXPECT_EQ(press.x, 620);
    EXPECT_EQ(press.y, 60);
    // The inner capture makes the sub-form the capturing control outside.
    EXPECT_EQ(outer.captureControl(), s);
    EXPECT_EQ(s->embeddedForm()->captureControl(), probe);
    // Releasing inside has to travel outwards as well, or the outer form would go on sending the
    // mouse to the sub-form.
    probe->releaseCapture();
    EXPECT_EQ(outer.captureControl(), nullptr);
}

TEST_F(SubFormTest, TranslatedPositionIsExact)
{
    vgl::SubForm* s = addSubForm({612, 55, 700, 100});
    struct Exact : Probe {
        // Starts at -1, which no translated position here can be, so an event that did not arrive
        // shows up as a failure.
        int x = -1, y = -1;
        bool doEvent(int code, void* data) override
        {
            if (code == uia::EvMouseButton) {
                x = static_cast<uia::MouseEvent*>(data)->x;
                y = static_cast<uia::MouseEvent*>(data)->y;
            }
            return true;
        }
    };
    auto* exact = new Exact;
    exact->setId(9);
    // The probe of form 22 also covers (8, 5), so the two controls overlap at the point pressed
    // and the layer matters.
    exact->setLayer(6);
    exact->setBounds({0, 0, 80, 40});
    s->embeddedForm()->addControl(exact);
    uia::MouseEvent press{620, 60, 0, 1, 1};
    outer.handleEvent(uia::EvMouseButton, &press);
    EXPECT_EQ(exact->x, 8);
    EXPECT_EQ(exact->y, 5);
}

TEST_F(SubFormTest, IndexSearchReachesIntoTheEmbeddedForm)
{
    vgl::SubForm* s = addSubForm({100, 100, 200, 200});
    s->embeddedForm()->control(3)->setIndex(77);
    EXPECT_EQ(outer.findByIndex(77), s->embeddedForm()->control(3));
    int index = -1;
    // The point is in outer coordinates: less the sub-form's corner it is (7, 4), inside the
    // probe's (5, 2)-(15, 12).
    EXPECT_EQ(outer.indexedControlAt(107, 104, &index), s->embeddedForm()->control(3));
    EXPECT_EQ(index, 77);
}

TEST_F(SubFormTest, ResourceChangeReplacesTheFormAndRecordRoundTrips)
{
    vgl::SubForm* s = addSubForm({100, 100, 200, 200});
    vgl::Form* first = s->embeddedForm();
    // The sub-form is the host of its embedded form, the link by which inner captures reach the
    // outer form. The pointer is not used after the next line, which replaces the form.
    EXPECT_EQ(first->host(), static_cast<vgl::FormHost*>(s));
    s->setFormResource(0);
    // Resource 0 leaves an empty form rather than a null pointer. It is 80 wide because form 22
    // had already resized the control.
    ASSERT_NE(s->embeddedForm(), nullptr);
    EXPECT_EQ(s->embeddedForm()->controls().size(), 0u);
    EXPECT_EQ(s->embeddedForm()->width(), 80); // sized to the control

    Bytes rec;
    rec.record6(612, 55, 692, 95, 3).u32(1).str("InfoPanel").u32(22);
    std::unique_ptr<vgl::Control> c(vgl::createControl("SubForm"));
    MemoryReader in;
    in.open(rec.data.data(), static_cast<std::uint32_t>(rec.data.size()));
    ASSERT_TRUE(c->read(in));
    // Comparing the bytes written with the bytes read reveals a field that is dropped, reordered
    // or stored with another width.
    EXPECT_EQ(writeBytes([&](StreamReader& out) { c->write(out); }), rec.data);
}

TEST_F(SubFormTest, PaintsTheEmbeddedFormAtItsPosition)
{
    vgl::FormWindow window;
    auto* host = new vgl::Form;
    host->setSkinResources(&skin);
    host->setSize({300, 200});
    host->setBackgroundMode(1);
    host->setBackgroundColour(0xFF000000u);
    window.setOwnsForms(true);
    window.appendForm(host, true);
    auto* s = new vgl::SubForm;
    // Asks for 50 x 30; form 22 makes it 80 x 40, so the sub-form covers x 100 to 179 and y 50 to
    // 89.
    s->setBounds({100, 50, 150, 80});
    s->setFormResource(22);
    host->addControl(s);
    ASSERT_TRUE(window.repaint(window.picture(), false));
    // The four pixels sit on both sides of the edges: 99 and 180 are the first columns outside,
    // (100, 50) and (179, 89) the first and last pixels inside.
    EXPECT_EQ(window.picture().pixel(99, 60), 0xFF000000u);
    EXPECT_EQ(window.picture().pixel(100, 50), 0xFF303030u);
    EXPECT_EQ(window.picture().pixel(179, 89), 0xFF303030u);
    EXPECT_EQ(window.picture().pixel(180, 60), 0xFF000000u);
}
