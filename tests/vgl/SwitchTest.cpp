// Switch: frame tables, press and release per mode, auto-repeat, capture loss, records.
#include "vgl/Switch.h"
#include "VglTestSupport.h"
#include "uia/Picture.h"
#include "vgl/LevelMonitor.h"
#include "vgl/SkinResources.h"

#include <gtest/gtest.h>

using namespace vgltest;

namespace {

// Builds an uncompressed 32-bit TGA in memory, 4 pixels wide, with the frames of 3 rows stacked
// downwards and all pixels opaque white. Seven frames give 21 rows and 18 + 4 * 21 * 4 = 354
// bytes. The height is written to a single byte, which limits this to 85 frames.
std::vector<std::uint8_t> strip(int frames)
{
    std::vector<std::uint8_t> t(18, 0);
    t[2] = 2;
    t[12] = 4;
    t[14] = static_cast<std::uint8_t>(3 * frames);
    t[16] = 32;
    // Eight alpha bits, and rows stored from the top down.
    t[17] = 0x28;
    t.resize(18 + static_cast<std::size_t>(4 * 3 * frames * 4), 0xFF);
    return t;
}

// Notes what caused each value change and the state it reported, so that a test can compare whole
// sequences and not just the final state.
struct Recorder : vgl::ControlListener {
    std::vector<std::pair<int, std::uint32_t>> seen; // event code, state
    bool handle(int, int message, void* data) override
    {
        if (message == vgl::MsgValueChanged) {
            // The cast holds for this message alone, so the message number is tested first.
            const auto* m = static_cast<const vgl::SwitchMessage*>(data);
            seen.emplace_back(m->source.code, m->switchState);
        }
        // Reports the message as not handled, which keeps the recorder a mere observer.
        return false;
    }
};

class SwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vgl::clearControlRegistry();
        vgl::registerLibraryControls();
        ASSERT_TRUE(skin.open(0, 0));
        // The picture id equals its number of frames, so addSwitch(6, ...) means a switch with a
        // six-frame picture.
        for (int frames : {1, 6, 7}) {
            const auto bytes = strip(frames);
            skin.addResource("PICTURE", frames, bytes.data(), bytes.size());
            ASSERT_NE(skin.pictureLoader()->get(static_cast<std::uint32_t>(frames), false), nullptr);
            // A TGA does not say how many frames it holds, so the count is set on the loader's
            // entry. The picture is fetched before this and released after it.
            skin.pictureLoader()
                ->entry(static_cast<std::uint32_t>(frames))
                ->setFrameCount(static_cast<std::uint32_t>(frames));
            skin.pictureLoader()->release(static_cast<std::uint32_t>(frames));
        }
        form.setSkinResources(&skin);
        form.loadBackground();
    }
    void TearDown() override { vgl::clearControlRegistry(); }

    // The form takes over the switch. Ids count up from 1, but all switches share the same bounds,
    // so a test that needs several deletes one before adding the next.
    vgl::Switch* addSwitch(int pictureId, bool pressed, bool hover, bool disabled, std::uint32_t mode = 0)
    {
        auto* s = new vgl::Switch;
        s->setId(next++);
        s->setDown(pressed);
        s->setHoverFrames(hover);
        s->setDisabledFrame(disabled);
        s->setMode(mode);
        s->setBackgroundMode(2);
        s->setBackgroundPicture(static_cast<std::uint32_t>(pictureId));
        s->setBounds({0, 0, 4, 3});
        form.addControl(s);
        // Added last, so the settings made above cannot show up in the recorded sequence.
        s->addListener(&recorder);
        return s;
    }

    // Sends the event to the form at (1, 1), inside the 4 x 3 switch, so finding the control and
    // capturing take part in the test. The action is 1 for a press, 2 for a release and 3 for a
    // double click. The switch passed in does not steer the event.
    bool button(vgl::Switch* s, int action, int buttonNo = 1)
    {
        uia::MouseEvent e{1, 1, 0, buttonNo, action};
        return form.handleEvent(uia::EvMouseButton, &e) || s == nullptr;
    }

    vgl::SkinResources skin;
    vgl::Form form;
    Recorder recorder;
    int next = 1;
};

} // namespace

TEST_F(SwitchTest, FrameTables)
{
    vgl::Switch* six = addSwitch(6, true, true, false);
    // The picture is divided into normal, pressed and hover blocks, so 6 / 3 = 2 frames remain per
    // block, one for each state.
    EXPECT_EQ(six->framesPerState(), 2u);
    six->setSwitchState(1);
    six->setPressed(true);
    // The pressed block begins at frame 2, and state 1 is its second frame: 2 + 1 = 3.
    EXPECT_EQ(six->frameIndex(), 3u);
    six->setPressed(false);
    six->handleEvent(vgl::EvPointerEntered, nullptr);
    // The hover block begins at frame 4, so state 1 shows 4 + 1 = 5.
    EXPECT_EQ(six->frameIndex(), 5u);
    form.deleteControl(six->id());

    vgl::Switch* seven = addSwitch(7, true, true, true);
    // The disabled frame is set aside before dividing: (7 - 1) / 3 = 2. It is the last frame,
    // number 6, whatever the state.
    EXPECT_EQ(seven->framesPerState(), 2u);
    seven->setEnabled(false);
    EXPECT_EQ(seven->frameIndex(), 6u);
    form.deleteControl(seven->id());

    vgl::Switch* one = addSwitch(1, true, true, true);
    one->setSwitchState(1);
    one->setPressed(true);
    // A single frame cannot be divided into blocks, so the index stays at 0 instead of running
    // past the picture.
    EXPECT_EQ(one->frameIndex(), 0u);
}

TEST_F(SwitchTest, ToggleInModeZeroFlipsOnEveryPress)
{
    vgl::Switch* s = addSwitch(6, false, false, false, vgl::Switch::Push);
    button(s, 1);
    button(s, 2);
    button(s, 1);
    button(s, 2);
    // Two entries from four events: the presses flip the state to 1 and back to 0, the releases
    // are silent.
    EXPECT_EQ(recorder.seen, (std::vector<std::pair<int, std::uint32_t>>{{1000, 1}, {1000, 0}}));
    EXPECT_EQ(form.captureControl(), nullptr);
}

TEST_F(SwitchTest, PressedFramesInModeOneShowTheOtherPositionWhileHeld)
{
    vgl::Switch* s = addSwitch(6, true, false, false, vgl::Switch::Both);
    button(s, 1);
    EXPECT_EQ(form.captureControl(), s);
    // Without hover frames there are two blocks, 6 / 2 = 3 frames each, so the pressed block
    // begins at frame 3.
    EXPECT_EQ(s->framesPerState(), 3u);
    EXPECT_EQ(s->frameIndex(), 4u); // position 1 in the pressed block
    button(s, 2);
    // Here the release notifies too: the press moves to state 1 and letting go returns to 0.
    EXPECT_EQ(recorder.seen, (std::vector<std::pair<int, std::uint32_t>>{{1000, 1}, {1000, 0}}));
    EXPECT_EQ(form.captureControl(), nullptr);
}

TEST_F(SwitchTest, AutoRepeatSchedule)
{
    vgl::Switch* s = addSwitch(6, false, false, false, vgl::Switch::Repeat);
    // Keeps repeated notifications from flipping the state, so the test is about timing alone.
    s->setToggles(false);
    s->setRepeat(1, 0);
    button(s, 1);
    ASSERT_EQ(recorder.seen.size(), 1u);
    // Four ticks add three notifications to the one from the press, as the delay of 1 uses up the
    // first tick.
    for (int t = 0; t < 4; ++t)
        form.handleEvent(uia::EvTimer, nullptr);
    ASSERT_EQ(recorder.seen.size(), 4u); // the first tick only counts down
    // The source code tells a repeat from the press that began it.
    EXPECT_EQ(recorder.seen.back().first, uia::EvTimer);
    button(s, 2);
    // A tick after the release must add nothing, and the timer itself has to be gone.
    form.handleEvent(uia::EvTimer, nullptr);
    EXPECT_EQ(recorder.seen.size(), 4u);
    EXPECT_EQ(form.timerCount(), 0u);
}

TEST_F(SwitchTest, ModeThreeNotifiesEveryButtonEventWithoutCapture)
{
    vgl::Switch* s = addSwitch(6, true, false, false, vgl::Switch::Every);
    button(s, 1);
    button(s, 2);
    button(s, 3);
    // Press, release and double click count once each.
    EXPECT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(form.captureControl(), nullptr);
}

TEST_F(SwitchTest, DoubleClickLeftButtonOnlyAndCaptureLoss)
{
    vgl::Switch* s = addSwitch(6, true, false, false, vgl::Switch::Both);
    s->setLeftButtonOnly(true);
    EXPECT_FALSE(button(s, 1, 2)); // right button: not handled
    EXPECT_TRUE(recorder.seen.empty());
    s->setDoubleClickAsPress(true);
    button(s, 3);
    EXPECT_TRUE(s->isPressed());
    // Losing the capture lifts the switch but, unlike a real release in this mode, does not
    // notify.
    form.handleEvent(vgl::EvCaptureCancelled, nullptr);
    EXPECT_FALSE(s->isPressed());
    EXPECT_EQ(recorder.seen.size(), 1u); // the press only; no notification on the loss
}

TEST_F(SwitchTest, RecordRoundTripAndOldVersions)
{
    // Written field by field in the order the reader expects; a change to the current record
    // layout must be matched here, or the comparison of bytes fails.
    Bytes v10;
    v10.record6(2, 3, 40, 20, 2).u32(10);
    v10.u32(2).u32(1).u32(2).u32(0xFFB0B0B0u).u32(1).u32(6); // style: background
    v10.u32(1).u32(1).u32(0).u32(1).u32(1).str("OK").u32(1).u32(1).u32(2).u32(2); // caption, insets
    v10.u32(1).u8(1).u8(1).u8(1).u8(0).u8(0).u32(4).u32(3).u32(2).u8(1).str("https://example.org/");
    std::unique_ptr<vgl::Control> c(vgl::createControl("Switch"));
    MemoryReader in;
    in.open(v10.data.data(), static_cast<std::uint32_t>(v10.data.size()));
    ASSERT_TRUE(c->read(in));
    EXPECT_EQ(writeBytes([&](StreamReader& out) { c->write(out); }), v10.data);

    // An older record without a style block. Reading it must still yield a style, with background
    // mode 2 and picture 6.
    Bytes v8;
    v8.record6(0, 0, 4, 3).u32(8).u32(1).u32(6).u8(1).u8(0).u8(1).u8(0).u8(1).u32(1).u32(0).u32(1).u8(0);
    in.open(v8.data.data(), static_cast<std::uint32_t>(v8.data.size()));
    vgl::Switch old;
    ASSERT_TRUE(old.read(in));
    EXPECT_EQ(old.style().mode(), 2u);
    EXPECT_EQ(old.style().pictureId(), 6u);
    EXPECT_EQ(old.switchState(), 1u);
    EXPECT_EQ(old.mode(), 1u);

    // Versions on either side of the accepted ones must make read() return false.
    for (std::uint32_t bad : {4u, 11u}) {
        Bytes b;
        b.record6(0, 0, 4, 3).u32(bad);
        in.open(b.data.data(), static_cast<std::uint32_t>(b.data.size()));
        vgl::Switch s;
        EXPECT_FALSE(s.read(in)) << bad;
    }
}
