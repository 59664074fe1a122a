// The sample editor drawn on the headless backend with the real engine: the
// pixels at computed columns, lanes, loops and markers, the width a paint
// can take, a view that was never fitted, and the zoom limits and per-zone
// view state.
#include "application/panels/source/SampleEditor.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "uia/Events.h"
#include "uia/Picture.h"
#include "vgl/Form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>

namespace zorvik {
namespace {

// Opaque colours in alpha, red, green, blue order, compared with painted pixels for exact
// equality. A blended or smoothed edge would match none of them, so the drawing these tests look
// at has to be hard-edged.
constexpr std::uint32_t kWave = 0xff95d4dc, kBackground = 0xff00161a, kStart = 0xff00c400,
                        kLoopEdge = 0xff9b9b9b;

// Fixture for the tests below. A test adds its zones first, then calls editorOf, which shows the
// current zone and sizes the picture, then paint, and finally reads pixels or editor state. The
// editor, engine, zones and picture stay alive until the test body has ended, so a listener local
// to a test must be removed before it goes out of scope.
class Editor : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!engineHeapExists())
            createEngineHeap();
        // The zoom mode is a process-wide setting, so it is put back before and after each test.
        // Otherwise a test that turns on the power-of-two zoom would change the frames per pixel
        // that later tests expect.
        gProgramSettings.useLog2Zoom = 0;
        engine = std::make_unique<SamplerEngine>();
        engine->setSampleRate(48000);
        ins = engine->multi().createSlot(0, 48000.0f, 0.0f, &engine->voicePool(), 0);
        ins->present.store(1);
    }
    void TearDown() override { gProgramSettings.useLog2Zoom = 0; }

    /// A zone of a 16-bit sample; value(c, i) gives channel c's frame i.
    template <typename F> Zone* addZone(std::int32_t frames, std::int32_t channels, F value)
    {
        // emplace_back on a deque leaves references to earlier elements valid, so a test can add a
        // second zone while the first still points at its own sample.
        SampleData& s = samples.emplace_back();
        s.allocate(channels, 16, 48000.0f, frames);
        for (std::int32_t c = 0; c < channels; ++c)
            for (std::int32_t i = 0; i < frames; ++i)
                s.channels16[c].frames()[i] = static_cast<std::int16_t>(value(c, i));
        Zone* z = test::addFullRangeZone(*ins, 0, &s);
        z->stereo = channels == 2 ? 1 : 0;
        z->sampleEnd = 0;
        // The first zone becomes the current one if none was chosen. Further zones leave the
        // choice alone, so a test that wants another zone shown sets currentZoneIdx itself and
        // refreshes the editor.
        if (ins->currentZoneIdx < 0)
            ins->currentZoneIdx = 0;
        return z;
    }
    /// An editor of the given size on a plain form, showing the current zone.
    SampleEditor& editorOf(int width, int height)
    {
        // Replaces any editor from an earlier call, which is destroyed here, so references
        // returned before are dead afterwards. Zone view state is kept in the zone and carries
        // over to the new editor.
        editor = std::make_unique<SampleEditor>();
        editor->setBounds({0, 0, width, height});
        editor->setEngine(engine.get());
        editor->setSlot(0);
        editor->attach(&form);
        // Comes after the engine, slot and form are set, because the editor needs them to find the
        // zone it shows.
        editor->refresh(true);
        picture.resize(width, height, true);
        return *editor;
    }
    void paint()
    {
        // Magenta is none of the colours tested for, so a pixel that the editor leaves unpainted
        // cannot pass as background or waveform.
        picture.fillRect(0, 0, picture.width(), picture.height(), 0xFFFF00FF);
        editor->paint(picture);
    }
    /// Rows of column x (client coordinates) holding `colour` within [top, bottom).
    std::vector<int> rowsOf(int x, std::uint32_t colour, int top, int bottom) const
    {
        // Rows come out in ascending order, so front() is the topmost match and back() the lowest.
        // Comparing with a one-element vector checks the position and the one-pixel thickness
        // together.
        std::vector<int> rows;
        for (int y = top; y < bottom; ++y)
            if (picture.pixel(x, y) == colour)
                rows.push_back(y);
        return rows;
    }

    // Members are destroyed in reverse order of declaration: picture, editor, form, engine, then
    // samples. Moving a declaration can leave the editor or the zones with pointers to something
    // already gone.
    std::deque<SampleData> samples; // outlive the engine, whose zones point at them
    std::unique_ptr<SamplerEngine> engine;
    Instrument* ins = nullptr;
    vgl::Form form;
    std::unique_ptr<SampleEditor> editor;
    uia::Picture picture;
};

TEST_F(Editor, FlatSampleIsAOnePixelLinePerLaneAndLanesSitFourPixelsApart)
{
    addZone(48000, 2, [](int, int) { return 0; });
    // Of the 421 pixels of width, 400 are columns of the client area and 21 are taken by the rest
    // of the control. The other tests size their editors by the same difference.
    SampleEditor& e = editorOf(421, 135);
    paint();
    const uia::Rect area = e.waveArea();
    const int h = area.bottom - area.top;
    // The gap takes two rows from either side of the middle. With a top of 20 and a height of 100,
    // lane 1 ends at 68, lane 2 starts at 72, both lanes are 48 high, and the centre lines fall on
    // rows 44 and 96.
    const int lane1Bottom = area.top + h / 2 - 2, lane2Top = lane1Bottom + 4;
    const int laneHeight = lane1Bottom - area.top;
    const int centre1 = static_cast<int>(std::trunc(area.top + laneHeight * 0.5));
    const int centre2 = static_cast<int>(std::trunc(lane2Top + laneHeight * 0.5));
    for (int x : {e.clientRect.left + 20, e.clientRect.left + 200, e.clientRect.left + 380}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(rowsOf(x, kWave, area.top, lane1Bottom), std::vector<int>{centre1});
        EXPECT_EQ(rowsOf(x, kWave, lane2Top, area.bottom), std::vector<int>{centre2});
        // Nothing of the waveform in the four rows between the lanes.
        EXPECT_TRUE(rowsOf(x, kWave, lane1Bottom, lane2Top).empty());
    }
}

TEST_F(Editor, ColumnsSpanTheSampleRangeUnderThem)
{
    // A square wave of period 2000 frames at half scale; at 48000 frames over
    // 400 columns a column covers 120 frames: it is flat except where the
    // wave steps.
    addZone(48000, 1, [](int, int i) { return (i / 1000) % 2 ? 16384 : -16384; });
    SampleEditor& e = editorOf(400 + 21, 120);
    paint();
    ASSERT_EQ(e.clientRect.right - e.clientRect.left, 400);
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 120.0);
    const uia::Rect area = e.waveArea();
    const int h = area.bottom - area.top;
    const int centre = static_cast<int>(std::trunc(area.top + h * 0.5));
    // The sample value 16384 is 0.5 of full scale, and full scale reaches half the area height
    // from the centre. With a height of 80 the two levels lie 20 rows above and below the centre.
    // Truncation is toward zero, so both offsets round alike.
    const int up = centre - static_cast<int>(std::trunc(0.5 * h * 0.5));
    const int down = centre - static_cast<int>(std::trunc(-0.5 * h * 0.5));
    // Column 2 (frames 240..359) is low, column 10 (1200..1319) high, and
    // column 8 (960..1079) holds the step.
    EXPECT_EQ(rowsOf(e.clientRect.left + 2, kWave, area.top, area.bottom), std::vector<int>{down});
    EXPECT_EQ(rowsOf(e.clientRect.left + 10, kWave, area.top, area.bottom), std::vector<int>{up});
    const auto step = rowsOf(e.clientRect.left + 8, kWave, area.top, area.bottom);
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(step.front(), up);
    // A column with a range is drawn from its top row up to but not including its bottom row, so
    // the step ends one row above the low level. A flat column still gets its one row, as the
    // checks on columns 2 and 10 show.
    EXPECT_EQ(step.back(), down - 1);
}

TEST_F(Editor, LoopEdgesAndStartMarkerSitAtTheirColumns)
{
    addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 120); // 400 columns, 120 frames each
    // At 120 frames per column, frame 1200 is column 10, the loop edges 12000 and 24000 are
    // columns 100 and 200, and the inactive loop would start at 30000 / 120 = 250.
    e.setSampleRange(1200, 48000);
    e.setLoop(0, 12000, 24000, true);
    e.setLoop(1, 30000, 36000, false);
    paint();
    const int left = e.clientRect.left;
    const int mid = e.waveArea().top + 30;
    EXPECT_EQ(picture.pixel(left + 100, mid), kLoopEdge);
    EXPECT_EQ(picture.pixel(left + 200, mid), kLoopEdge);
    EXPECT_NE(picture.pixel(left + 150, mid), kBackground); // the fill
    EXPECT_NE(picture.pixel(left + 250, mid), kLoopEdge); // an inactive loop is not drawn
    EXPECT_EQ(picture.pixel(left + 10, mid), kStart);
}

TEST_F(Editor, AStereoViewOfFourteenHundredPixelsStaysInsideItsColumns)
{
    // Two lanes of a wide view need two records per column; any write past
    // the buffer is caught by the address sanitizer.
    addZone(600000, 2, [](int c, int i) { return c ? (i % 97) * 300 - 14000 : -(i % 89) * 300 + 13000; });
    SampleEditor& e = editorOf(1400 + 21, 150);
    paint();
    ASSERT_EQ(e.clientRect.right - e.clientRect.left, 1400);
    // Two lanes of 1400 columns with two floats, minimum and maximum, per record make 5600 floats.
    ASSERT_GE(e.columns().size(), 4u * 1400u);
    // The last column of the second lane holds the second channel's range.
    const float* last = e.columns().data() + 2 * (1400 + 1399);
    EXPECT_LT(last[0], 0.0f);
    EXPECT_GT(last[1], 0.0f);
    // A repaint reuses the columns it has.
    const float* before = e.columns().data();
    paint();
    // The same address after a repaint shows that the buffer was not reallocated for an unchanged
    // width.
    EXPECT_EQ(e.columns().data(), before);
}

TEST_F(Editor, AViewThatWasNeverFittedIsFittedBeforeItIsDrawn)
{
    Zone* z = addZone(9600, 1, [](int, int i) { return (i % 50) * 100; });
    // Stored view values that cannot be used for drawing. The exponent matters in the power-of-two
    // mode and the frames per pixel in the other, so each case spoils the field that its mode
    // reads.
    struct Case {
        const char* what;
        float framesPerPixel;
        std::int32_t exponent;
        bool log2;
    } const cases[] = {
        {"frames per pixel 0", 0.0f, -1, false},
        {"frames per pixel NaN", std::numeric_limits<float>::quiet_NaN(), -1, false},
        {"frames per pixel infinite", std::numeric_limits<float>::infinity(), -1, false},
        {"exponent unset", 0.0f, -1, true},
        {"exponent too large", 0.0f, 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Mode and stored view are set before the editor is built, because editorOf already
        // refreshes and would otherwise see the values of the previous case.
        gProgramSettings.useLog2Zoom = c.log2 ? 1 : 0;
        z->viewFramesPerPixel = c.framesPerPixel;
        z->viewZoomExponent = c.exponent;
        SampleEditor& e = editorOf(421, 120);
        paint();
        const double f = e.framesPerPixel();
        EXPECT_TRUE(std::isfinite(f));
        // The accepted range runs from one frame per pixel to the whole 9600-frame sample in one
        // pixel. It checks that the result is usable without fixing which fit is chosen.
        EXPECT_GE(f, 1.0);
        EXPECT_LE(f, 9600.0);
        if (c.log2) {
            EXPECT_GE(z->viewZoomExponent, 0);
            EXPECT_LE(z->viewZoomExponent, 31);
        }
    }
    // Before the zone is fitted at all (a key-follow selection) the paint
    // divides by nothing undefined either.
    gProgramSettings.useLog2Zoom = 0;
    z->viewFramesPerPixel = 0.0f;
    SampleEditor& e = editorOf(421, 120);
    // Set to zero a second time because the refresh inside editorOf may have fitted the zone. This
    // way it is the paint that meets the unfitted value.
    z->viewFramesPerPixel = 0.0f;
    paint();
    EXPECT_GE(e.framesPerPixel(), 1.0);
    // No width: the background and nothing else.
    SampleEditor& narrow = editorOf(10, 120);
    paint();
    EXPECT_LE(narrow.clientRect.right - narrow.clientRect.left, 0);
    EXPECT_EQ(picture.pixel(0, 60), kBackground);
}

TEST_F(Editor, ZoomStopsAtOneFramePerPixelAndAtTheFit)
{
    Zone* z = addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 120);
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 120.0);
    // More steps than the limit should need, so landing on exactly 1 shows a stop at the limit.
    // Zooming out the same way must return to the fit of 48000 / 400 = 120.
    for (int i = 0; i < 12; ++i)
        e.zoomIn();
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 1.0);
    for (int i = 0; i < 12; ++i)
        e.zoomOut();
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 120.0);

    gProgramSettings.useLog2Zoom = 1;
    // An exponent of -1 means that none has been chosen yet, so the reset has to work one out for
    // the zone.
    z->viewZoomExponent = -1;
    e.resetZoom();
    // 48000 frames over 400 columns: 2^7 = 128 fits, 2^6 does not.
    EXPECT_EQ(e.fitExponent(), 7);
    // The base-two logarithm of 120 is about 6.9 and truncates to 6, giving 64 frames per pixel.
    // The limit for zooming out is the fit exponent 7, so the first zoomOut reaches 128 and the
    // second changes nothing.
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 64.0); // the exponent is the truncated ratio
    e.zoomOut();
    e.zoomOut();
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 128.0);
    for (int i = 0; i < 10; ++i)
        e.zoomIn();
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 1.0);
}

TEST_F(Editor, EachZoneKeepsItsViewWhenAnotherIsShown)
{
    Zone* za = addZone(48000, 1, [](int, int) { return 0; });
    addZone(96000, 1, [](int, int) { return 0; });
    ins->currentZoneIdx = 0;
    SampleEditor& e = editorOf(421, 120);
    e.zoomIn();
    e.zoomIn();
    // The negative offset moves the content left, which makes a later frame the first visible one.
    // The vertical offset is passed back unchanged because it sets the amplitude zoom.
    e.scrollTo(-500, e.scrollY);
    paint();
    const std::int32_t first = za->viewFirstFrame;
    const float zoom = za->viewFramesPerPixel;
    // The comparison at the end means something only if the view has really left frame 0.
    ASSERT_GT(first, 0);
    ins->currentZoneIdx = 1;
    e.refresh(false);
    paint();
    // The second zone gets its own fit, 96000 / 400, and inherits nothing from the zoomed view of
    // the first.
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 240.0);
    ins->currentZoneIdx = 0;
    e.refresh(false);
    paint();
    EXPECT_EQ(za->viewFramesPerPixel, zoom);
    EXPECT_EQ(za->viewFirstFrame, first);
}

TEST_F(Editor, AmplitudeZoomIsSixtyFourTimesAtTheTopOfTheRange)
{
    addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 135);
    paint();
    EXPECT_DOUBLE_EQ(e.amplitudeFactor(), 1.0); // fitted: bottom of the range
    // The vertical scroll position is the amplitude zoom: offset 0, the top, is the factor 64, and
    // the fitted view rests at the bottom with factor 1.
    e.scrollTo(e.scrollX, 0);
    paint();
    EXPECT_DOUBLE_EQ(e.amplitudeFactor(), 64.0);
}

/// Records the messages the editor sends.
struct Recorder : vgl::ControlListener {
    std::vector<SampleEditorMessage> messages;
    bool handle(int, int message, void* data) override
    {
        // Other messages and value changes without data are skipped. The record is copied because
        // the pointer belongs to the sender and need not stay valid after the call.
        if (message == vgl::MsgValueChanged && data)
            messages.push_back(*static_cast<SampleEditorMessage*>(data));
        return false;
    }
    std::vector<std::int32_t> actions() const
    {
        std::vector<std::int32_t> a;
        for (const auto& m : messages)
            a.push_back(m.action);
        return a;
    }
};

TEST_F(Editor, HitTestFindsTabsRulerLoopsAndSlicesInThatOrder)
{
    Zone* z = addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 135); // 400 columns of 120 frames
    // Frame 48000 would be column 400, one past the last of the 400 columns, so the end tab sits
    // at column 399.
    e.setSampleRange(1200, 48000); // start tab at column 10, end at 399
    e.setSelectedLoop(0);
    e.setLoop(0, 12000, 24000, true); // columns 100..200
    const int l = e.clientRect.left, t = e.clientRect.top, b = e.clientRect.bottom;
    const int wave = t + SampleEditor::kRulerHeight + 30;
    struct Case {
        const char* what;
        int x, y;
        SampleEditor::DragMode mode;
    } const cases[] = {
        {"start tab", l + 12, t + SampleEditor::kRulerHeight + 2, SampleEditor::kStartTab},
        {"ruler", l + 12, t + 3, SampleEditor::kRuler},
        {"end tab", l + 395, b - 3, SampleEditor::kEndTab},
        {"loop body", l + 150, wave, SampleEditor::kLoopBody},
        {"last body column", l + 197, wave, SampleEditor::kLoopBody},
        {"loop end edge", l + 199, wave, SampleEditor::kLoopEnd},
        {"loop end edge outside", l + 201, wave, SampleEditor::kLoopEnd},
        {"loop start edge", l + 100, wave, SampleEditor::kLoopStart},
        {"empty", l + 300, wave, SampleEditor::kNone},
        {"outside", l - 2, wave, SampleEditor::kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(e.hitTest(c.x, c.y, false), c.mode) << c.what;

    // A loop of 3 pixels: the edges win over the body.
    e.setLoop(0, 12000, 12360, true);
    EXPECT_EQ(e.hitTest(l + 102, wave, false), SampleEditor::kLoopEnd);

    // Slices in the beat-slicing mode: marker strip 4 pixels, then the body.
    ASSERT_TRUE(engine->setZoneSliceGrid(0, 0, 4));
    // The loop is emptied because loops are tested before slices, and its start at column 100
    // coincides with slice marker 1 at frame 48000 / 4 = 12000.
    e.setLoop(0, 0, 0, false);
    e.setSourceMode(1);
    const int x1 = l + static_cast<int>(z->sliceMarkers.position(1) / 120);
    EXPECT_EQ(e.hitTest(x1 + 1, wave, true), SampleEditor::kSliceMarker);
    // hitTest does more than answer: it also records which slice it found, and currentSlice
    // returns that.
    EXPECT_EQ(e.currentSlice(), 1);
    EXPECT_EQ(e.hitTest(x1 + 20, wave, false), SampleEditor::kSliceBody);
}

TEST_F(Editor, DragsReportWhatTheyMoveAndTheirEnd)
{
    addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 135);
    Recorder r;
    e.addListener(&r);
    const int l = e.clientRect.left, t = e.clientRect.top, b = e.clientRect.bottom;
    const int wave = t + SampleEditor::kRulerHeight + 30;
    struct Case {
        const char* what;
        int x, y;
        // The expected actions are one message for the move and one for the release, with a
        // separate pair of codes for each thing that can be dragged.
        std::vector<std::int32_t> actions;
        std::int32_t value1, value2; // of the last message
    } const cases[] = {
        {"loop body", l + 150, wave, {1, 0}, 12000 + 1200, 24000 + 1200},
        {"loop start", l + 100, wave, {2, 3}, 12000 + 1200, 24000},
        {"loop end", l + 201, wave, {4, 5}, 12000, 24000 + 1200},
        {"start tab", l + 12, t + SampleEditor::kRulerHeight + 2, {10, 9}, 1200 + 1200, -1},
        {"end tab", l + 395, b - 3, {11, 12}, 48000 + 1200, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each drag changes the editor's own range and loop, so all are put back for every case.
        // The messages are cleared after these setters so that the count starts with the press.
        e.setSampleRange(1200, 48000);
        e.setSelectedLoop(0);
        e.setLoop(0, 12000, 24000, true);
        r.messages.clear();
        e.pointerPressed(c.x, c.y, false, false);
        e.pointerMoved(c.x + 10, c.y);
        e.pointerReleased();
        EXPECT_EQ(r.actions(), c.actions);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.back().value1, c.value1);
        EXPECT_EQ(r.messages.back().value2, c.value2);
        EXPECT_EQ(e.dragMode(), SampleEditor::kNone);
    }
    // A press in the ruler flips the ruler and starts no drag.
    const bool bars = e.barRuler();
    r.messages.clear();
    e.pointerPressed(l + 50, t + 3, false, false);
    EXPECT_NE(e.barRuler(), bars);
    EXPECT_EQ(e.dragMode(), SampleEditor::kNone);
    EXPECT_FALSE(e.isCapturing());
    EXPECT_TRUE(r.messages.empty());
    // The recorder is a local, while the fixture's editor lives on after the test body, so it must
    // not stay registered.
    e.removeListener(&r);
}

TEST_F(Editor, ARightReleaseOnEmptySpaceDrawsANewLoopOnlyFromEightPixels)
{
    addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 135);
    Recorder r;
    e.addListener(&r);
    const int l = e.clientRect.left, wave = e.clientRect.top + SampleEditor::kRulerHeight + 30;
    // The new loop is written into the selected loop, here number 2, which the messages then name.
    e.setSelectedLoop(2);
    e.sliceMenu(l + 100, wave);
    EXPECT_EQ(e.dragMode(), SampleEditor::kNewLoop);
    e.pointerMoved(l + 107, wave);
    e.pointerReleased();
    // Seven pixels are below the threshold, so no listener hears of the loop and it stays
    // inactive. The editor has still placed its edges, 4 frames apart.
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(e.loopActive(2));
    EXPECT_EQ(e.loopEnd(2) - e.loopStart(2), 4);

    e.sliceMenu(l + 100, wave);
    e.pointerMoved(l + 108, wave);
    // Crossing eight pixels sends two messages from a single move: 7 for the new loop, with its
    // initial length of 4 frames, then 2, the code for a moved loop start.
    ASSERT_EQ(r.actions(), (std::vector<std::int32_t>{7, 2}));
    EXPECT_EQ(r.messages[0].loop, 2);
    EXPECT_EQ(r.messages[0].value2, r.messages[0].value1 + 4);
    EXPECT_TRUE(e.loopActive(2));
    e.pointerMoved(l + 150, wave);
    e.pointerReleased();
    // From here the gesture continues as a drag of the loop end, with the same codes 4 and 5 as an
    // ordinary one.
    EXPECT_EQ(r.actions(), (std::vector<std::int32_t>{7, 2, 4, 5}));
    e.removeListener(&r);
}

TEST_F(Editor, SliceClicksSelectAndTheMenuFollowsTheSelection)
{
    Zone* z = addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 135);
    ASSERT_TRUE(engine->setZoneSliceGrid(0, 0, 8));
    e.setSourceMode(1);
    const int l = e.clientRect.left, wave = e.clientRect.top + SampleEditor::kRulerHeight + 30;
    // Eight slices of 48000 frames are 6000 frames or 50 columns each. The extra 10 pixels clear
    // the 4-pixel marker strip, so slice 2 is clicked at column 110.
    auto bodyOf = [&](int i) { return l + static_cast<int>(z->sliceMarkers.position(i) / 120) + 10; };
    e.pointerPressed(bodyOf(2), wave, false, false);
    e.pointerReleased();
    EXPECT_EQ(e.sliceSelection(), (std::vector<std::int32_t>{2}));
    // The third argument extends the selection from the slice clicked before up to this one. The
    // fourth, used below, adds a single slice, which is why 6 stays out.
    e.pointerPressed(bodyOf(5), wave, true, false);
    e.pointerReleased();
    EXPECT_EQ(e.sliceSelection(), (std::vector<std::int32_t>{2, 3, 4, 5}));
    e.pointerPressed(bodyOf(7), wave, false, true);
    e.pointerReleased();
    EXPECT_EQ(e.sliceSelection(), (std::vector<std::int32_t>{2, 3, 4, 5, 7}));

    // Labels turn plural from two selected slices on. Lock is offered if a selected slice is
    // unlocked and Unlock if one is locked, so a mixed selection offers both, and so does an empty
    // one. Adding and removing are enabled in mode 1 but not in modes 2 and 3.
    struct Case {
        std::int32_t mode;
        std::vector<std::int32_t> selection;
        std::vector<std::int32_t> locked;
        std::vector<std::string> texts;
        std::vector<bool> enabled;
    } const cases[] = {
        {1, {3}, {}, {"Add Slice", "Remove Slice", "", "Lock Slice", "Unlock Slice"},
            {true, true, false, true, false}},
        {1, {3, 4}, {3, 4}, {"Add Slice", "Remove Slices", "", "Lock Slices", "Unlock Slices"},
            {true, true, false, false, true}},
        {3, {3, 4}, {3}, {"Add Slice", "Remove Slices", "", "Lock Slices", "Unlock Slices"},
            {false, false, false, true, true}},
        {2, {}, {}, {"Add Slice", "Remove Slice", "", "Lock Slice", "Unlock Slice"},
            {false, false, false, true, true}},
    };
    for (const Case& c : cases) {
        e.setSourceMode(c.mode);
        e.clearSliceSelection();
        for (std::int32_t s : c.selection)
            e.addToSliceSelection(s);
        for (std::int32_t i = 0; i < z->sliceMarkers.count(); ++i) {
            const bool want = std::find(c.locked.begin(), c.locked.end(), i) != c.locked.end();
            // The engine call flips the flag, and locks carry over from the previous case, so only
            // markers whose state differs from the wanted one are toggled.
            if (((z->sliceMarkers.flags(i) & MarkerList::kLocked) != 0) != want)
                engine->toggleSliceMarkerFlag(0, 0, i);
        }
        const auto items = e.sliceMenuItems();
        // Fatal on purpose, since the loop below indexes the expected texts and flags by the
        // number of items returned.
        ASSERT_EQ(items.size(), c.texts.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].text, c.texts[i]) << c.mode;
            EXPECT_EQ(items[i].enabled, c.enabled[i]) << c.mode << " " << c.texts[i];
        }
    }
}

TEST_F(Editor, EventsOtherThanPointerEventsAreNotReadAsOne)
{
    // The form hands key events to every control; their record is smaller
    // than a pointer event's.
    addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 135);
    // Allocated on the heap at its own size, so that reading it as a larger pointer event would
    // run past the block, where an address sanitizer can notice.
    auto key = std::make_unique<uia::KeyEvent>();
    key->keyCode = 'Z';
    EXPECT_FALSE(e.doEvent(uia::EvKeyDown, key.get()));
    EXPECT_FALSE(e.doEvent(uia::EvKeyUp, key.get()));
    EXPECT_EQ(e.dragMode(), SampleEditor::kNone);
}

TEST_F(Editor, ACursorOnlyRepaintReusesTheColumns)
{
    addZone(48000, 2, [](int c, int i) { return (i % 300) * 50 * (c + 1); });
    SampleEditor& e = editorOf(421, 135);
    paint();
    const std::uint64_t first = e.columnRequests();
    // A copy, because columns() refers to the editor's own buffer and comparing that with itself
    // after the repaint would prove nothing.
    const std::vector<float> columns(e.columns().begin(), e.columns().end());
    e.updatePlayPosition(); // nothing plays: no change
    paint();
    EXPECT_EQ(e.columnRequests(), first);
    EXPECT_EQ(std::vector<float>(e.columns().begin(), e.columns().end()), columns);
    e.redraw(0); // anything else asks again
    paint();
    // Exactly one more request per repaint, so a paint that asked twice would fail as well.
    EXPECT_EQ(e.columnRequests(), first + 1);
    e.zoomIn(); // so does another view
    paint();
    EXPECT_EQ(e.columnRequests(), first + 2);
}

TEST_F(Editor, TheTempoMarkerShowsTheTempoLengthOnlyWhenTheZoneAsksForIt)
{
    constexpr std::uint32_t kTempo = 0xfffaa751;
    Zone* z = addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 120); // 400 columns, 120 frames each
    e.setSampleRange(1200, 48000);
    // The marker stands at the sample start plus the tempo length: 1200 + 24000 = 25200, and 25200
    // / 120 is column 210.
    e.setTempoLength(24000); // speed 1: the marker at frame 25200, column 210
    const int left = e.clientRect.left, top = e.clientRect.top;
    const int rulerBottom = top + SampleEditor::kRulerHeight;
    const int low = e.waveArea().bottom - 3;
    // Counts over the whole picture, so a marker, tab or bar drawn in an unexpected place is
    // noticed too.
    auto tempoPixels = [&] {
        int n = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                n += picture.pixel(x, y) == kTempo;
        return n;
    };

    paint();
    EXPECT_EQ(tempoPixels(), 0);

    z->viewTempoLength = 1;
    paint();
    EXPECT_EQ(picture.pixel(left + 210, low), kTempo); // the line down to the bottom
    EXPECT_EQ(picture.pixel(left + 210, rulerBottom + 12), kTempo);
    EXPECT_EQ(picture.pixel(left + 203, rulerBottom + 5), kTempo) << "the tab left of the line";
    EXPECT_NE(picture.pixel(left + 211, low), kTempo);
    // Along the top from the sample start (column 10) over 200 columns.
    EXPECT_EQ(picture.pixel(left + 10, top), kTempo);
    EXPECT_EQ(picture.pixel(left + 209, top), kTempo);
    // The bar covers 24000 / 120 = 200 columns, from 10 to 209. Column 210 is left unchecked here
    // because the marker line itself stands there.
    EXPECT_NE(picture.pixel(left + 9, top), kTempo);
    EXPECT_NE(picture.pixel(left + 211, top), kTempo);
}

TEST_F(Editor, TheBarsRulerFollowsTheZonesTimeSignature)
{
    // 10 s at 48 kHz over 400 columns: 1200 frames per column; at tempo
    // 120 a bar of N beats lasts N / 2 s.
    constexpr std::uint32_t kTick = 0xff00161a;
    Zone* z = addZone(480000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 120);
    e.setBarRuler(true);
    const int left = e.clientRect.left, row = e.clientRect.top + 8; // below the 6-px beat ticks
    struct Case {
        std::int32_t numerator, divisor;
        int barColumns;
    };
    // In 4/4 a bar lasts 2 s, which is 96000 frames or 80 columns. 7/8 gives 7 beats of 0.5 s, or
    // 140 columns, so the divisor does not shorten the beat. A numerator of zero or below falls
    // back to four beats.
    for (const Case& c : {Case{0, 0, 80}, Case{4, 4, 80}, Case{3, 4, 60}, Case{7, 8, 140}, Case{-2, 4, 80}}) {
        SCOPED_TRACE(testing::Message() << c.numerator << "/" << c.divisor);
        z->viewBarNumerator = c.numerator;
        z->viewBarDivisor = c.divisor;
        paint();
        EXPECT_EQ(picture.pixel(left, row), kTick);
        EXPECT_EQ(picture.pixel(left + c.barColumns, row), kTick);
        EXPECT_EQ(picture.pixel(left + 2 * c.barColumns, row), kTick);
        EXPECT_NE(picture.pixel(left + c.barColumns - 1, row), kTick);
        // One column past the middle of the bar. In this row beat ticks no longer reach down, so a
        // tick colour here would mean a bar line in the wrong place.
        EXPECT_NE(picture.pixel(left + c.barColumns / 2 + 1, row), kTick);
    }
}

} // namespace
} // namespace zorvik

namespace zorvik {
namespace {

TEST_F(Editor, SliceMarkersAreWhiteColumnsAtTheirFramesInTheSlicingModes)
{
    // Eight equal slices of 2 s at 48 kHz: the inner markers are white
    // columns 0.25 s apart (the start marker covers the first, the last lies
    // past the client area); the sampler mode shows none.
    addZone(96000, 1, [](int, int i) { return (i / 100) % 2 ? 8000 : -8000; });
    ASSERT_TRUE(engine->setZoneSliceGrid(0, 0, 8));
    SampleEditor& e = editorOf(421, 135);
    const double f = e.framesPerPixel();
    const uia::Rect area = e.waveArea();
    const int mid = (area.top + area.bottom) / 2;
    auto whiteColumns = [&] {
        std::vector<int> xs;
        // A column counts only if it is white both at mid-height and near the bottom, which tells
        // a full-height marker from a stray white pixel.
        for (int x = 0; x < 421; ++x)
            if (picture.pixel(x, mid) == 0xFFFFFFFFu && picture.pixel(x, area.bottom - 2) == 0xFFFFFFFFu)
                xs.push_back(x);
        return xs;
    };
    std::vector<int> expected;
    // A slice is 96000 / 8 = 12000 frames and a column 240, so the seven inner markers stand 50
    // columns apart, from 50 to 350.
    for (int k = 1; k < 8; ++k)
        expected.push_back(e.clientRect.left + static_cast<int>(std::trunc(k * 12000 / f)));
    for (std::int32_t mode : {1, 3}) {
        e.setSourceMode(mode);
        e.redraw(0);
        paint();
        EXPECT_EQ(whiteColumns(), expected) << "mode " << mode;
    }
    e.setSourceMode(0);
    e.redraw(0);
    paint();
    EXPECT_TRUE(whiteColumns().empty());
}

} // namespace
} // namespace zorvik
