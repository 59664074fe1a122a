#pragma once
// A scrollable table of up to 24 columns with an optional header row, row
// selection (none, single, multiple with Shift ranges, Ctrl toggles and a
// rubber band), sorting by a title click, column resizing, two icon strips at
// the start of each row and in-place editing of cells through a TextEdit.
//
// The owner configures the columns by writing the public arrays and learns of
// the user's actions through ControlListener messages carrying a
// ListItemEvent: 100101 button over the list, 100102 a drag may start, 100105
// row selected, 100106 row deselected, 100107 row activated, 100108 in-place
// edit ended, 100110 column resized, 100111 rows sorted by a title click.
//
// Record (after the control record), version 9 written: u32 9, header Style,
// row Style, u32 selectionMode, columnSpacing, rowGap, iconGap,
// backgroundColour, barColour, selectedColour, markedColour,
// rubberBandColour, u8 gridLines, u32 gridColour, iconPictureId1,
// iconPictureId2, u8 sortable, u8 highlightBehind. Versions 1..8 are read.
//
// Threads: user-interface thread only.

#include "vgl/ScrollControl.h"
#include "vgl/Style.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vgl {

class TextEdit;

enum ListMessage : int {
    ListButton = MsgPointerFinished,
    ListDragStart = 100102,
    ListRowSelected = 100105,
    ListRowDeselected = 100106,
    ListRowActivated = 100107,
    ListEditEnded = 100108,
    ListColumnResized = 100110,
    ListSorted = 100111,
};

struct ListItemEvent {
    SourceEvent source;
    std::int32_t row = -1;
    std::int32_t column = -1;
    bool first = false;
    bool second = false;
};

constexpr int kListColumns = 24;

struct ListRow {
    std::array<std::string, kListColumns> text;
    std::array<std::string, kListColumns> sortKey;
    void* data = nullptr;
    bool selected = false;
    bool marked = false;
    std::int32_t selectionOrder = 0;
    std::int32_t iconFrame1 = -1, iconFrame2 = -1;
};

class List : public ScrollControl, public ControlListener {
public:
    static constexpr int kTickTimerId = 1;

    List();
    ~List() override;

    bool doEvent(int code, void* data) override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    void contentSize(int& width, int& height) const override;
    int lineHeight() const override;
    bool handle(int controlId, int message, void* data) override;

    virtual int columnsWidth() const;
    virtual int iconHeight() const;
    virtual int iconsWidth() const;
    virtual void drawRow(uia::Picture& picture, int x, int y, int row, const uia::Rect& clip);
    virtual void drawCell(uia::Picture& picture, int row, int column, const uia::Rect& cell, const char* text,
        bool highlighted);

    int addRow();
    void clear();
    bool setCell(int row, int column, const char* text, const char* sortKey);
    bool setRowData(int row, void* data);
    ListRow* row(int index) const;
    int rowCount() const { return static_cast<int>(rows.size()); }
    int firstSelectedRow() const;
    void selectedRows(std::vector<ListRow*>& out) const;
    void selectRow(int row, bool select, bool notify, bool onIcon);
    void deselectAll(bool notify);
    void sortByColumn(int column);
    bool beginEdit(int row, int column);
    void endEdit(bool notify, int sourceCode, void* sourceRecord);
    void scrollToRow(int row, bool centre);
    uia::Rect cellRect(int row, int column) const;
    uia::Picture* iconPicture() const { return iconPicture1; }
    TextEdit* editorControl() const { return editor; }

    /// What lies under a point: row (-1 none), column (-1 none), header, icons.
    struct Hit {
        int row = -1;
        int column = -1;
        bool inHeader = false;
        bool onIcon = false;
    };
    Hit hitTest(int x, int y) const;
    /// The column whose header border lies under (x, y), or -1.
    int borderAt(int x, int y) const;
    /// The text shortened with "~" until it fits `room` pixels.
    static std::string fitText(const BitmapFont& font, const std::string& text, int room);

    static Control* create() { return new List; }

    Style headerStyle;
    Style rowStyle;
    std::int32_t selectionMode = 1;
    bool gridLines = false;
    bool highlightBehind = false;
    bool sortable = true;
    bool headerHidden = false;
    bool dragEnabled = false;
    std::int32_t rowGap = 2;
    std::int32_t columnSpacing = 3;
    std::int32_t iconGap = 1;
    std::uint32_t iconPictureId1 = 0, iconPictureId2 = 0;
    uia::Picture* iconPicture1 = nullptr;
    uia::Picture* iconPicture2 = nullptr;
    std::uint32_t markedColour = 0x80000080u;
    std::uint32_t selectedColour = 0x80FFFFFFu;
    std::uint32_t rubberBandColour = 0xC0000000u;
    std::uint32_t gridColour = 0xFF808080u;
    std::vector<std::unique_ptr<ListRow>> rows;
    std::array<std::int32_t, kListColumns> columnWidth;
    std::array<std::int32_t, kListColumns> columnMinWidth;
    std::array<std::int32_t, kListColumns> columnSortDirection;
    std::array<std::string, kListColumns> columnTitle;
    std::array<std::int32_t, kListColumns> columnEditable;
    std::int32_t editRow = -1, editColumn = -1;
    std::int32_t anchorRow = -1;
    std::int32_t resizeColumn = -1;
    std::int32_t resizeStartWidth = -1, resizeStartX = 0;
    bool dragPending = false;
    std::int32_t dragFromX = 0, dragFromY = 0; ///< where the press that may start a drag was
    bool rubberBandActive = false;
    uia::Rect rubberBand; ///< left/top: anchor, right/bottom: current corner
    std::int32_t cursorState = 0;
    TextEdit* editor = nullptr;

private:
    int rowsTop() const;
    int editorId() const;
    void send(
        int message, int code, void* record, int row, int column, bool first = false, bool second = false);
    bool endRubberOrResize();
    bool pointerButton(int code, void* data);
    bool pointerMove(void* data);
    void rubberMove(int x, int y, bool shift);
    void setCursorState(int state);
    void releaseResources();
    bool tickTimerAdded = false;
};

void registerList();

} // namespace vgl
