#pragma once
// The numeric field: shows one value as text (a number, an integer, a MIDI
// note name or a MIDI channel) and changes it by vertical drags (linear or
// logarithmic), by keys, or by typing a new text.
//
// Listeners get 100001 with ValueEditMessage: during a drag (final 0), at its
// end, after a key, a committed text or a double-click reset (final 1).
//
// The format of types 0 and 1 comes from form records, so it is never handed
// to the C library as it stands: formatNumber reads one floating-point
// conversion (flags, width, precision; f, e or g) and copies everything else.
//
// Record (after the control record), version 3 written: u32 3, Style record,
// f32 minimum, maximum, format (u32 length + bytes), u8 editOnClick,
// hideZero, u32 dragMode, f32 dragScale, u8 arrowKeys, u32 type. Version 2
// lacks the type (0); version 1 holds the style alone.
//
// Threads: user-interface thread only.

#include "vgl/Control.h"
#include "vgl/Style.h"

#include <cstdint>
#include <string>

namespace vgl {

struct ValueEditMessage {
    SourceEvent source;
    float value = 0.0f;
    std::uint8_t final = 0;
};

/// The longest text a formatted value may have.
constexpr std::size_t kMaxValueText = 247;

/// `format` applied to `value`: the first conversion of the form
/// %[flags][width][.precision](f|e|g|E|G|F) takes the value, "%%" gives one
/// percent sign, and every other character (another percent sign included)
/// is copied as it stands. At most kMaxValueText characters.
std::string formatNumber(const std::string& format, double value);

/// The name of MIDI note n (0..127): "C-2" .. "G8", sharps only; empty outside.
const char* noteName(int n);

class ValueEdit : public Control {
public:
    enum Type : int { Number = 0, Integer = 1, Note = 2, Channel = 3 };
    enum EditState : int { Idle = 0, Editing = 1, Selecting = 2, Dragging = 3 };

    ValueEdit();
    ~ValueEdit() override;

    bool doEvent(int code, void* data) override;
    bool isTransparent() const override { return m_style.isTransparent(); }
    void attach(Form* form) override;
    void detach() override;
    void paint(uia::Picture& picture) override;
    void deactivate() override;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    /// The text shown for `value` by the type and the format.
    virtual void formatValue(std::string& out, float value) const;

    void setValue(float v, bool notify = false, int code = 0, void* event = nullptr, bool final = true);
    void setType(int type);
    void setMinimum(float v);
    void setMaximum(float v);
    void setText(const std::string& text);
    void setDragMode(int mode) { m_dragMode = mode; }
    void setDragScale(float scale) { m_dragScale = scale; }
    void setFormat(std::string format) { m_format = std::move(format); }
    void setHideZero(bool on) { m_hideZero = on; }
    void setArrowKeys(bool on) { m_arrowKeys = on; }
    void setEditOnClick(bool on) { m_editOnClick = on; }

    float value() const { return m_value; }
    float minimum() const { return m_minimum; }
    float maximum() const { return m_maximum; }
    int type() const { return m_type; }
    int dragMode() const { return m_dragMode; }
    float dragScale() const { return m_dragScale; }
    const std::string& format() const { return m_format; }
    bool hideZero() const { return m_hideZero; }
    bool arrowKeys() const { return m_arrowKeys; }
    bool editOnClick() const { return m_editOnClick; }
    int editState() const { return m_editState; }
    int cursor() const { return m_cursor; }
    int selectionStart() const { return m_selStart; }
    int selectionEnd() const { return m_selEnd; }
    bool caretOn() const { return m_caretOn; }
    const std::string& text() const { return m_style.text(); }
    const Style& style() const { return m_style; }
    Style& style() { return m_style; }

    static Control* create() { return new ValueEdit; }

private:
    bool pointer(int code, const uia::MouseEvent& e, void* data);
    bool key(int code, void* data);
    void dragStep(const uia::MouseEvent& e, void* data);
    void beginEditing();
    /// A press that starts a pointer selection at x.
    void startSelecting(int x);
    void cancelEditing();
    void commit(int code, void* data);
    bool applyNumber(int code, void* data);
    int cursorFromX(int x) const;
    void selectAll();
    bool hasSelection() const { return m_selStart >= 0 && m_selStart != m_selEnd; }
    void deleteSelection();
    uia::Rect textArea() const;

    Style m_style;
    std::string m_format = "%3.0f";
    std::string m_savedText;
    int m_editState = Idle;
    int m_cursor = -1;
    int m_firstVisible = 0;
    int m_selStart = -1, m_selEnd = -1;
    bool m_caretOn = false;
    bool m_timerRunning = false;
    bool m_arrowKeys = false;
    bool m_editOnClick = false;
    int m_type = Number;
    float m_value = 0.0f, m_minimum = 0.0f, m_maximum = 1.0f;
    bool m_fine = false;
    int m_anchorX = 0, m_anchorY = 0;
    int m_dragMode = 1;
    bool m_hideZero = false;
    float m_dragScale = 0.2f;
};

void registerValueEdit();

} // namespace vgl
