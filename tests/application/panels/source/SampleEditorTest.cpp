// The sample editor drawn on the headless backend with the real engine: the
// pixels at computed columns, lanes, loops and markers, the width a paint
// can take, a view that was never fitted, and the zoom limits and per-zone
// view state.
#include "application/panels/source/SampleEditor.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Samples/SampleData.h"
#include "tests/Engine/Core/FullRangeZone.h"
#include "uia/Picture.h"
#include "vgl/Form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>

namespace zorvik {
namespace {

constexpr std::uint32_t kWave = 0xff95d4dc, kBackground = 0xff00161a, kStart = 0xff00c400,
                        kLoopEdge = 0xff9b9b9b;

class Editor : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!engineHeapExists())
            createEngineHeap();
        gProgramSettings.useLog2Zoom = 0;
        engine = std::make_unique<SamplerEngine>();
        engine->setSampleRate(48000);
        ins = engine->multi.createSlot(0, 48000.0f, 0.0f, &engine->voicePool, 0);
        ins->present.store(1);
    }
    void TearDown() override { gProgramSettings.useLog2Zoom = 0; }

    /// A zone of a 16-bit sample; value(c, i) gives channel c's frame i.
    template <typename F> Zone* addZone(std::int32_t frames, std::int32_t channels, F value)
    {
        SampleData& s = samples.emplace_back();
        s.allocate(channels, 16, 48000.0f, frames);
        for (std::int32_t c = 0; c < channels; ++c)
            for (std::int32_t i = 0; i < frames; ++i)
                s.channels16[c].frames()[i] = static_cast<std::int16_t>(value(c, i));
        Zone* z = test::addFullRangeZone(*ins, 0, &s);
        z->stereo = channels == 2 ? 1 : 0;
        z->sampleEnd = 0;
        if (ins->currentZoneIdx < 0)
            ins->currentZoneIdx = 0;
        return z;
    }
    /// An editor of the given size on a plain form, showing the current zone.
    SampleEditor& editorOf(int width, int height)
    {
        editor = std::make_unique<SampleEditor>();
        editor->setBounds({0, 0, width, height});
        editor->setEngine(engine.get());
        editor->setSlot(0);
        editor->attach(&form);
        editor->refresh(true);
        picture.resize(width, height, true);
        return *editor;
    }
    void paint()
    {
        picture.fillRect(0, 0, picture.width(), picture.height(), 0xFFFF00FF);
        editor->paint(picture);
    }
    /// Rows of column x (client coordinates) holding `colour` within [top, bottom).
    std::vector<int> rowsOf(int x, std::uint32_t colour, int top, int bottom) const
    {
        std::vector<int> rows;
        for (int y = top; y < bottom; ++y)
            if (picture.pixel(x, y) == colour)
                rows.push_back(y);
        return rows;
    }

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
    SampleEditor& e = editorOf(421, 135);
    paint();
    const uia::Rect area = e.waveArea();
    const int h = area.bottom - area.top;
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
    const int up = centre - static_cast<int>(std::trunc(0.5 * h * 0.5));
    const int down = centre - static_cast<int>(std::trunc(-0.5 * h * 0.5));
    // Column 2 (frames 240..359) is low, column 10 (1200..1319) high, and
    // column 8 (960..1079) holds the step.
    EXPECT_EQ(rowsOf(e.clientRect.left + 2, kWave, area.top, area.bottom), std::vector<int>{down});
    EXPECT_EQ(rowsOf(e.clientRect.left + 10, kWave, area.top, area.bottom), std::vector<int>{up});
    const auto step = rowsOf(e.clientRect.left + 8, kWave, area.top, area.bottom);
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(step.front(), up);
    EXPECT_EQ(step.back(), down - 1);
}

TEST_F(Editor, LoopEdgesAndStartMarkerSitAtTheirColumns)
{
    addZone(48000, 1, [](int, int) { return 0; });
    SampleEditor& e = editorOf(421, 120); // 400 columns, 120 frames each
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
    ASSERT_GE(e.columns().size(), 4u * 1400u);
    // The last column of the second lane holds the second channel's range.
    const float* last = e.columns().data() + 2 * (1400 + 1399);
    EXPECT_LT(last[0], 0.0f);
    EXPECT_GT(last[1], 0.0f);
    // A repaint reuses the columns it has.
    const float* before = e.columns().data();
    paint();
    EXPECT_EQ(e.columns().data(), before);
}

TEST_F(Editor, AViewThatWasNeverFittedIsFittedBeforeItIsDrawn)
{
    Zone* z = addZone(9600, 1, [](int, int i) { return (i % 50) * 100; });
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
        gProgramSettings.useLog2Zoom = c.log2 ? 1 : 0;
        z->viewFramesPerPixel = c.framesPerPixel;
        z->viewZoomExponent = c.exponent;
        SampleEditor& e = editorOf(421, 120);
        paint();
        const double f = e.framesPerPixel();
        EXPECT_TRUE(std::isfinite(f));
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
    for (int i = 0; i < 12; ++i)
        e.zoomIn();
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 1.0);
    for (int i = 0; i < 12; ++i)
        e.zoomOut();
    EXPECT_DOUBLE_EQ(e.framesPerPixel(), 120.0);

    gProgramSettings.useLog2Zoom = 1;
    z->viewZoomExponent = -1;
    e.resetZoom();
    // 48000 frames over 400 columns: 2^7 = 128 fits, 2^6 does not.
    EXPECT_EQ(e.fitExponent(), 7);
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
    e.scrollTo(-500, e.scrollY);
    paint();
    const std::int32_t first = za->viewFirstFrame;
    const float zoom = za->viewFramesPerPixel;
    ASSERT_GT(first, 0);
    ins->currentZoneIdx = 1;
    e.refresh(false);
    paint();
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
    e.scrollTo(e.scrollX, 0);
    paint();
    EXPECT_DOUBLE_EQ(e.amplitudeFactor(), 64.0);
}

} // namespace
} // namespace zorvik
