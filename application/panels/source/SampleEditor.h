// The sample editor of the source panel: the waveform of the edited zone in
// one or two lanes at any zoom, its loops, slices, start and end markers, a
// ruler, the zoom factor and the play cursor.
//
// The editor reads the zone through the engine every time it needs it and
// asks the engine for one minimum/maximum pair per pixel column; loops,
// markers and the source mode are pushed in by the source panel. The view of
// each zone (first visible frame, zoom, amplitude) lives in the zone, so a
// zone reappears as it was left.
//
// Threads: user-interface thread only.
#pragma once

#include "vgl/PopupMenu.h"
#include "vgl/ScrollControl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vgl {
class BitmapFont;
}

namespace zorvik {

class MainForm;
class SamplerEngine;
class Zone;

/// An edit the editor reports to its listeners (message 100001); the host
/// applies it to the engine and writes the accepted values back.
struct SampleEditorMessage {
    std::int32_t eventCode = 0;
    void* eventData = nullptr;
    std::int32_t loop = -1;
    std::int32_t action = 0;
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
};

class SampleEditor : public vgl::ScrollControl, public vgl::ControlListener {
public:
    /// What the pointer is over (and, during a drag, what it moves).
    enum DragMode : std::int16_t {
        kNone = 0,
        kLoopEnd = 1,
        kLoopStart = 2,
        kLoopBody = 3,
        kNewLoop = 4,
        kStartTab = 5,
        kEndTab = 6,
        kSliceMarker = 7,
        kSliceBody = 8,
        kRuler = 9,
        kTempoTab = 10,
    };
    /// Commands of the slice menu.
    enum SliceCommand : std::int32_t { kAddSlice = 1000, kRemoveSlice = 1001, kLock = 1002, kUnlock = 1003 };
    struct SliceMenuItem {
        std::string text;
        std::int32_t command = 0; ///< 0 for the separator
        bool enabled = false;
    };

    static constexpr const char* kClassName = "SampleEditor";
    static constexpr int kRulerHeight = 14;
    static constexpr float kMaxAmplitudeZoom = 64.0f;

    /// Registers "SampleEditor" with the control factory.
    static void registerClass();
    static vgl::Control* create();

    SampleEditor();
    ~SampleEditor() override;

    void attach(vgl::Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    /// Any redraw but the play cursor's makes the next paint ask the engine
    /// for its columns again.
    void redraw(std::uint32_t flags) override;
    void contentSize(int& width, int& height) const override;
    int lineHeight() const override { return 1; }
    bool fineDragHorizontal(float amount) override;
    bool doEvent(int code, void* data) override;
    bool handle(int controlId, int message, void* data) override;
    bool fineDragVertical(float) override { return true; }
    bool plusHorizontal() override { return zoomIn(); }
    bool minusHorizontal() override { return zoomOut(); }
    void endFineDrag() override;

    // --- Set by the host ----------------------------------------------------
    void setEngine(SamplerEngine* engine) { m_engine = engine; }
    void setMainForm(MainForm* form) { m_main = form; }
    /// The instrument slot whose current zone is shown; without a main
    /// panel the editor shows this slot's current zone.
    void setSlot(std::int32_t slot) { m_slot = slot; }
    void setFontIds(std::uint32_t labelFont, std::uint32_t rulerFont);
    void setSourceMode(std::int32_t mode) { m_sourceMode = mode; }
    void setSampleRange(std::int32_t start, std::int32_t end)
    {
        m_sampleStart = start;
        m_sampleEnd = end;
    }
    void setLoop(std::int32_t index, std::int32_t start, std::int32_t end, bool active);
    void setBarRuler(bool on) { m_barRuler = on; }
    bool barRuler() const { return m_barRuler; }
    void setTempoLength(std::int32_t frames) { m_tempoLength = frames; }
    std::int32_t tempoLength() const { return m_tempoLength; }
    void setSelectedLoop(std::int32_t loop) { m_selectedLoop = loop; }
    std::int32_t selectedLoop() const { return m_selectedLoop; }
    /// Sets loop n, or the selected loop for n = -1; ignored outside 0..7.
    void setLoopStart(std::int32_t frame, std::int32_t n);
    void setLoopEnd(std::int32_t frame, std::int32_t n);
    std::int32_t loopStart(std::int32_t n) const { return n >= 0 && n < 8 ? m_loopStart[n] : 0; }
    std::int32_t loopEnd(std::int32_t n) const { return n >= 0 && n < 8 ? m_loopEnd[n] : 0; }
    bool loopActive(std::int32_t n) const { return n >= 0 && n < 8 && m_loopActive[n]; }
    std::int32_t sampleStart() const { return m_sampleStart; }
    std::int32_t sampleEnd() const { return m_sampleEnd; }

    // --- Editing ---------------------------------------------------------------
    /// What lies at (x, y); with update a hit slice becomes the current one.
    DragMode hitTest(int x, int y, bool update);
    void pointerPressed(int x, int y, bool shift, bool ctrl, void* event = nullptr);
    void pointerMoved(int x, int y, void* event = nullptr);
    void pointerReleased(void* event = nullptr);
    void doubleClicked(int x, int y, void* event = nullptr);
    /// A right release: starts a new loop on empty space, or opens the slice
    /// menu over a slice.
    void sliceMenu(int x, int y);
    /// The items the slice menu shows for the slices now selected.
    std::vector<SliceMenuItem> sliceMenuItems() const;
    /// Carries out a command of the slice menu (disabled ones do nothing).
    void runSliceCommand(std::int32_t command);
    DragMode dragMode() const { return m_drag; }
    /// Slices are zones of their own (not played from the one zone).
    bool slicesAreZones() const;
    std::int32_t currentSlice() const { return m_currentSlice; }
    const std::vector<std::int32_t>& sliceSelection() const { return m_selection; }
    void clearSliceSelection() { m_selection.clear(); }
    void addToSliceSelection(std::int32_t slice);
    /// 1 every listed slice locked, 2 none, 0 mixed or nothing to tell.
    std::int32_t selectedSlicesLockState() const;
    /// Selects the zones playing the listed slices when slices are zones.
    void applySliceSelection();
    double playbackSpeed() const;
    /// Reads the play position of the shown zone; redraws when it moved.
    void updatePlayPosition();

    // --- Zoom ----------------------------------------------------------------
    /// Fits the view when another zone is shown (or always with force).
    void refresh(bool force);
    void resetZoom();
    bool zoomIn();
    bool zoomOut();
    /// Makes the view of the shown zone valid: frames per pixel finite and at
    /// least 1, the exponent 0..31, scroll position and amplitude restored.
    void fitView();

    // --- Queries ---------------------------------------------------------------
    Zone* displayedZone() const;
    std::int32_t displayedZoneIndex() const;
    std::int32_t sampleFrameCount() const;
    std::int32_t sampleRate() const;
    double framesPerPixel() const;
    double fitFramesPerPixel() const { return m_fitFramesPerPixel; }
    std::int32_t fitExponent() const { return m_fitExponent; }
    /// The amplitude factor of the last paint (1 at the bottom of the
    /// vertical range, 64 at its top).
    double amplitudeFactor() const { return m_amplitude; }
    /// Paints that asked the engine for columns (a cursor-only repaint reuses
    /// the last ones).
    std::uint64_t columnRequests() const { return m_columnRequests; }
    /// The columns of the last paint: (min, max) pairs, lane 1 first.
    const std::vector<float>& columns() const { return m_columns; }
    /// The area the waveform is drawn in (below the ruler).
    uia::Rect waveArea() const;
    /// The frame under client column x.
    std::int32_t frameAtColumn(int x) const;

private:
    struct FontRef {
        std::uint32_t id = 0;
        vgl::BitmapFont* font = nullptr;
    };

    std::int32_t currentSlot() const;
    void keepCentre();
    void send(
        std::int32_t action, std::int32_t value1, std::int32_t value2, void* event, std::int32_t loop = -2);
    /// Selects or deselects the zones that play slice i of the shown zone.
    void selectSliceZones(std::int32_t slice, bool on);
    bool sliceZoneSelected(std::int32_t slice) const;
    void deselectAllSlices();
    /// Zones made from the shown zone's slices whose group is edit-selected.
    std::int32_t selectedSliceGroups() const;
    int sliceColumn(std::int32_t i) const;
    void drawGuides(uia::Picture& p, const uia::Rect& lane) const;
    void drawLane(uia::Picture& p, const uia::Rect& lane, const float* pairs, int count) const;
    void drawLoops(uia::Picture& p, const uia::Rect& area) const;
    void drawSlices(uia::Picture& p, const Zone& zone, const uia::Rect& area) const;
    void drawMarkers(uia::Picture& p, const uia::Rect& area, std::int32_t frames) const;
    void drawTimeRuler(uia::Picture& p) const;
    void drawBarRuler(uia::Picture& p) const;
    void drawTick(uia::Picture& p, int x, int length, std::uint32_t colour) const;
    void drawText(uia::Picture& p, const FontRef& f, int x, int y, int w, int h, const char* text) const;
    void drawTempoMarker(uia::Picture& p) const;
    void drawZoomLabel(uia::Picture& p) const;
    void drawPlayPosition(uia::Picture& p) const;

    SamplerEngine* m_engine = nullptr;
    MainForm* m_main = nullptr;
    std::int32_t m_slot = -1;
    FontRef m_labelFont, m_rulerFont;
    std::int32_t m_loopStart[8] = {}, m_loopEnd[8] = {};
    bool m_loopActive[8] = {};
    std::int32_t m_sampleStart = 0, m_sampleEnd = 0;
    std::int32_t m_sourceMode = 0;
    bool m_barRuler = true;
    double m_playPosition = 0.0;
    double m_visibleStart = 0.0, m_visibleEnd = 1.0;
    int m_paintDepth = 0;
    bool m_attached = false;

    // Zoom state of the gesture in progress and of the fitted view.
    double m_zoomBase = 2.0;
    std::int32_t m_exponentBase = 0;
    std::int32_t m_centreFrame = 0;
    bool m_zoomAnchored = false;
    std::int32_t m_fitExponent = 0;
    double m_fitFramesPerPixel = 0.0;
    std::int32_t m_lowestScroll = 0;
    double m_amplitude = 1.0;
    std::int32_t m_lastShownZone = -2;
    std::int32_t m_firstFrame = 0;

    // Editing.
    std::int32_t m_selectedLoop = -1;
    std::int32_t m_tempoLength = 0;
    std::int32_t m_slicePosition = 0;
    std::int32_t m_currentSlice = 0, m_anchorSlice = 0;
    std::vector<std::int32_t> m_selection;
    DragMode m_drag = kNone;
    std::int32_t m_anchorX = 0;
    std::int32_t m_pressLoopStart = 0, m_pressLoopEnd = 0, m_pressSampleStart = 0, m_pressSampleEnd = 0;
    std::int32_t m_pressTempoFrame = 0, m_pressSlicePosition = 0;
    vgl::PopupMenu m_menu;
    std::vector<SliceMenuItem> m_menuItems;
    int m_menuPoint = 0;

    /// Two lanes of (min, max) per column: 4 floats per client column, kept
    /// across paints and grown only when the view gets wider.
    std::vector<float> m_columns;
    /// What the columns were computed for; a paint with the same view after
    /// a cursor-only redraw reuses them.
    struct ColumnKey {
        const void* sample = nullptr;
        std::int32_t frames = 0, slot = -1, zone = -1, first = 0, width = 0, exponent = 0;
        double framesPerPixel = 0.0;
        bool twoLanes = false, log2 = false;
        bool operator==(const ColumnKey&) const = default;
    };
    ColumnKey m_columnKey;
    bool m_fullRedraw = true;
    std::uint64_t m_columnRequests = 0;
};

} // namespace zorvik
