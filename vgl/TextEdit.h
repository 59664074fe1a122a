#pragma once
// An editable text drawn with a bitmap font: a single line that scrolls
// sideways to keep the caret in view, or a word-wrapped multi-line text with a
// vertical bar. The caret blinks on form timer 0 (period 10); a private
// process-wide buffer serves cut, copy and paste.
//
// Messages: 100001 the text was committed (TextEditEvent), 100004 an edit
// began through beginEditAt, 100005 an edit ended ({code, record}).
//
// Record (after the control record), version 4 written: u32 4, Style record.
// Version 3: u32 (ignored), u32 font id, text, u8 horizontal and u8 vertical
// centring; version 2: u32 font id, u32 highlight picture, u32 mark colour,
// u32 caret picture, text, two centring bytes; version 1: u32 font id, text,
// two centring bytes.
//
// Threads: user-interface thread only.

#include "vgl/ScrollControl.h"
#include "vgl/Style.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vgl {

struct TextEditEvent {
    SourceEvent source;
    const char* text = nullptr;
};

class TextEdit : public ScrollControl {
public:
    static constexpr int kBlinkTimerId = 0;
    static constexpr int kBlinkPeriod = 10;

    TextEdit();
    ~TextEdit() override;

    bool doEvent(int code, void* data) override;
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    void deactivate() override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;
    void contentSize(int& width, int& height) const override;
    int lineHeight() const override;

    void setText(const char* text);
    void setTextString(const std::string& text);
    void setTextIfChanged(const char* text);
    void setFont(std::uint32_t fontId);
    void setMultiLine(bool on);
    void setReadOnly(bool on);
    const std::string& text() const { return style.text(); }
    bool beginEditAt(uia::Point point);
    void commit(int sourceCode, void* sourceRecord);
    void cancel();
    bool isEditing() const { return editState != 0; }

    /// One wrapped line: its first character, its character count (a new
    /// line character counts) and its pixel width.
    struct Line {
        int start = 0;
        int count = 0;
        int width = 0;
    };
    /// The start of the line after the one at `start`, or -1 when it is the
    /// last; `count` and `width` describe the line at `start`.
    int nextLine(int start, int& count, int& width) const;
    /// The line holding the caret: its index and start.
    int currentLine(int* start) const;
    int lineStart(int n) const;
    void scrollToLine(int n);
    void ensureCaretVisible();
    void caretFromPoint(int x, int y);
    /// The caret index at pixel offset x in line `index`; atEnd tells whether
    /// it is the end of a wrapped line shown there.
    int positionInLine(int index, int x, bool& atEnd) const;
    /// The wrapped lines of the text (cached until the text or width changes).
    const std::vector<Line>& lines() const;

    /// The cut/copy/paste buffer shared by every TextEdit.
    static std::string& clipboardText();

    static Control* create() { return new TextEdit; }

    Style style;
    bool multiLine = false;
    bool readOnly = false;
    std::string savedText;
    std::int32_t editState = 0;
    std::int32_t caret = -1;
    std::int32_t firstVisible = 0;
    std::int32_t selectionAnchor = -1, selectionEnd = -1;
    bool caretVisible = false;
    bool caretAtLineEnd = false;
    bool timerRunning = false;
    bool pendingFontSettings = false;
    std::uint32_t highlightPictureId = 0, markColour = 0, caretPictureId = 0;

private:
    bool hasSelection() const;
    void clearSelection() { selectionAnchor = selectionEnd = -1; }
    void selectionSpan(int& lo, int& hi) const;
    void deleteSelection();
    void replaceText(int at, int count, const std::string& with);
    void textChanged();
    void refit();
    void moveTo(int position, bool shift);
    int wrapWidth() const;
    int visibleEnd(const Line& line) const;
    bool keyDown(int code, const uia::KeyEvent& key);
    bool character(std::uint8_t c);
    bool mouse(int code, const uia::MouseEvent& m);
    void startEdit();
    void endEditState();
    void paintSingle(uia::Picture& picture, const BitmapFont& font);
    void paintMulti(uia::Picture& picture, const BitmapFont& font);
    int alignOffset(int areaWidth, int lineWidth) const;

    /// Appends the lines from `start` on; with the lines from before the
    /// pending edit, stops at the first line that starts as an old one did.
    void wrapFrom(int start, const std::vector<Line>& old) const;

    mutable std::vector<Line> m_lines;
    mutable bool m_linesValid = false;
    // One edit since the lines were made: [at, oldEnd) became [at, newEnd).
    mutable bool m_editPending = false;
    int m_editAt = 0, m_editOldEnd = 0, m_editNewEnd = 0;
    mutable int m_linesWidth = -1;
    mutable const BitmapFont* m_linesFont = nullptr;
};

void registerTextEdit();

} // namespace vgl
