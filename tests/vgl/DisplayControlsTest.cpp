// LevelMonitor and ShadeArea: frames, records, painting through a form.
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/FormHost.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Tests LevelMonitor, ShadeArea and Label through their records and through the form that hosts
// them. The fixture fills a cleared registry, opens the skin and gives it to the form, so that
// controls made by name can be read and controls added to the form can find their pictures. Tests
// that need a picture call addStrip before the form looks it up. The shade test instead builds its
// own form inside a FormWindow and reads back painted pixels.
class DisplayControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing first drops whatever an earlier test registered, so the names come from the
        // library alone.
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(0, 0));
        form.setSkinResources(&skin);
    }
    void TearDown() override { vgl::clearControlRegistry(); }

    /// Picture `id`: a strip of `frames` frames of 5 x 4 pixels stacked vertically.
    void addStrip(int id, int frames)
    {
        const auto bytes = targa(5, 4 * frames, 0xFF00FF00u);
        skin.addResource("PICTURE", id, bytes.data(), bytes.size());
        // The picture has to be fetched before its entry can take a frame count. The release below
        // pairs with this get; without it the use count checked at the end of the frame test would
        // not return to 0.
        ASSERT_NE(skin.pictureLoader()->get(static_cast<std::uint32_t>(id), false), nullptr);
        skin.pictureLoader()
            ->entry(static_cast<std::uint32_t>(id))
            ->setFrameCount(static_cast<std::uint32_t>(frames));
        skin.pictureLoader()->release(static_cast<std::uint32_t>(id));
    }

    // Declared before the form, so it is destroyed after it and the form's pointer to it stays
    // valid to the end.
    vgl::SkinResources skin;
    vgl::Form form;
};

} // namespace

TEST_F(DisplayControlsTest, LevelMonitorFrames)
{
    addStrip(46, 12);
    addStrip(188, 6);
    form.loadBackground();
    struct Case {
        std::uint32_t picture, maximum, level, frame;
    };
    // Levels past the maximum hold the last frame: 1000 of 255 gives frame 11 of 12. With six
    // frames and a maximum of 5, level and frame number are the same.
    const Case cases[] = {
        {46, 255, 0, 0}, {46, 255, 128, 6}, {46, 255, 255, 11}, {46, 255, 1000, 11}, {188, 5, 0, 0},
        {188, 5, 3, 3}, {188, 5, 4, 4}, {188, 5, 5, 5}, {46, 0, 200, 0}, // no scale: the first frame
    };
    int id = 1;
    for (const Case& k : cases) {
        auto* m = new vgl::LevelMonitor;
        m->setId(id);
        m->setMaximum(k.maximum);
        m->setPicture(k.picture);
        form.addControl(m);
        m->setLevel(k.level);
        EXPECT_EQ(m->levelFrame(), k.frame) << k.picture << " " << k.maximum << " " << k.level;
        // The control takes the size of one frame, 5 x 4, not of the whole strip, which is 48
        // pixels high for picture 46.
        EXPECT_EQ(m->bounds().width(), 5);
        EXPECT_EQ(m->bounds().height(), 4);
        // The form holds the control, so deleting it there also ends its use of the picture, and m
        // must not be used afterwards.
        form.deleteControl(id++);
    }
    EXPECT_EQ(skin.pictureLoader()->uses(46), 0);
}

TEST_F(DisplayControlsTest, SameLevelTwiceRedrawsOnce)
{
    addStrip(46, 12);
    form.loadBackground();
    auto* m = new vgl::LevelMonitor;
    m->setPicture(46);
    form.addControl(m);
    // Adding the control may leave it dirty; clearing here makes the next check see only what
    // setLevel marks.
    m->clearDirty();
    m->setLevel(128);
    EXPECT_NE(m->takeDirty(), 0u);
    m->setLevel(128);
    EXPECT_EQ(m->takeDirty(), 0u);
}

TEST_F(DisplayControlsTest, RecordsRoundTripAndOldLevelMonitorRecordsRead)
{
    Bytes level3;
    level3.record6(1, 2, 6, 6).u32(3).u32(1).u32(46).u32(5).u32(0);
    Bytes shade;
    shade.record6(0, 0, 10, 10, 4).u32(1).u32(0x80000000u);
    for (const auto& [name, bytes] :
        {std::pair{"LevelMonitor", level3.data}, std::pair{"ShadeArea", shade.data}}) {
        std::unique_ptr<vgl::Control> c(vgl::createControl(name));
        MemoryReader in;
        in.open(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        ASSERT_TRUE(c->read(in)) << name;
        EXPECT_EQ(writeBytes([&](StreamReader& out) { c->write(out); }), bytes) << name;
    }
    Bytes level2;
    // Version 2 has four more words between the picture 188 and the maximum 5 than the version 3
    // record above, and the reader must step over them.
    level2.record6(1, 2, 6, 6).u32(2).u32(0).u32(188).u32(0).u32(0).u32(0).u32(0).u32(5).u32(0);
    MemoryReader in;
    in.open(level2.data.data(), static_cast<std::uint32_t>(level2.data.size()));
    vgl::LevelMonitor m;
    ASSERT_TRUE(m.read(in));
    EXPECT_EQ(m.pictureId(), 188u);
    EXPECT_EQ(m.maximum(), 5u);
    Bytes level4;
    level4.record6(1, 2, 6, 6).u32(4);
    in.open(level4.data.data(), static_cast<std::uint32_t>(level4.data.size()));
    EXPECT_FALSE(m.read(in));
    Bytes shade2;
    // This has as many words as the version 1 record above, so it is the version number 2 that
    // makes the read fail, not a lack of data.
    shade2.record6(0, 0, 10, 10).u32(2).u32(0);
    in.open(shade2.data.data(), static_cast<std::uint32_t>(shade2.data.size()));
    vgl::ShadeArea s;
    EXPECT_FALSE(s.read(in));
}

TEST_F(DisplayControlsTest, TransparentShadeBlendsOverTheFormBackground)
{
    vgl::FormWindow window;
    auto* f = new vgl::Form;
    f->setSize({40, 20});
    f->setBackgroundMode(1);
    f->setBackgroundColour(0xFF0000FFu);
    auto* s = new vgl::ShadeArea;
    s->setBounds({10, 0, 20, 10});
    s->setColour(0x80FF0000u);
    EXPECT_TRUE(s->isTransparent());
    EXPECT_EQ(s->layer(), 4u);
    f->addControl(s);
    // The window now frees the form and the form its shade, so neither is deleted here.
    window.setOwnsForms(true);
    window.appendForm(f, true);
    ASSERT_TRUE(window.repaint(window.picture(), false));
    // The three samples lie left of the shade, inside it and below it. An alpha of 0x80 gives
    // about half red and half blue, near 0x80 each, so the limit of 0x70 leaves room for rounding.
    const std::uint32_t under = window.picture().pixel(5, 5);
    const std::uint32_t shaded = window.picture().pixel(15, 5);
    EXPECT_EQ(under, 0xFF0000FFu);
    EXPECT_GT((shaded >> 16) & 0xFF, 0x70u); // red blended in
    EXPECT_GT(shaded & 0xFF, 0x70u); // blue still beneath
    EXPECT_EQ(window.picture().pixel(15, 15), 0xFF0000FFu);
}

TEST_F(DisplayControlsTest, LabelRecordTextAndPictureFit)
{
    Bytes rec;
    rec.record6(3, 4, 60, 20, 0).u32(1);
    rec.u32(2).u32(1).u32(2).u32(0xFFB0B0B0u).u32(1).u32(46);
    rec.u32(1).u32(1).u32(3).u32(1).u32(1).str("Level").u32(2).u32(2).u32(1).u32(1);
    std::unique_ptr<vgl::Control> c(vgl::createControl("Label"));
    MemoryReader in;
    in.open(rec.data.data(), static_cast<std::uint32_t>(rec.data.size()));
    ASSERT_TRUE(c->read(in));
    EXPECT_EQ(writeBytes([&](StreamReader& out) { c->write(out); }), rec.data);

    // The label was read before picture 46 existed, so reading does not depend on it. Its stored
    // 57 x 16 rectangle gives way to the 5 x 4 frame only when the form adds it.
    addStrip(46, 12);
    form.loadBackground();
    // Ownership leaves the smart pointer here because the form takes the label over below; keeping
    // both would delete it twice.
    auto* label = static_cast<vgl::Label*>(c.release());
    EXPECT_EQ(label->text(), "Level");
    // Setting the text it already has reports no change.
    EXPECT_FALSE(label->setText("Level"));
    form.addControl(label); // a mode-2 background takes the frame size
    EXPECT_EQ(label->bounds().width(), 5);
    EXPECT_EQ(label->bounds().height(), 4);
    EXPECT_EQ(label->layer(), 0u);
}
