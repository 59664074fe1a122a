#pragma once
// The drawing context of a paint, fonts, and the pen and brush caches.
//
// Windows are painted by composing an off-screen Picture and copying it to
// the window during the paint event 1000002; the DrawContext passed with that
// event knows the window and the area being painted. The holders of pens,
// brushes and fonts remember the contexts they are selected in, so that
// releasing one puts every such context back to its stock object first.
//
// Threads: user-interface thread.

#include "oslayer/ui/WindowSystem.h"
#include "uia/Window.h"

#include <cstdint>
#include <string>
#include <vector>

namespace uia {

class Picture;
class GdiHolder;

/// Cached state of one drawing context.
struct DCState {
    oslayer::ui::WindowId window = 0;
    GdiHolder* pen = nullptr; ///< null: the stock black pen
    std::uint32_t penColour = 0x1000000;
    int drawMode = 13;
    GdiHolder* brush = nullptr; ///< null: the stock white brush
    std::uint32_t brushColour = 0x1000000;
    GdiHolder* font = nullptr; ///< null: the stock variable-width font
    int textState = 21;
    std::uint32_t textColour = 0x1000000, backColour = 0x1000000;

    void select(GdiHolder& holder);
    /// Puts every default back and forgets the window.
    void reset();
};

/// A pen, brush or font and the contexts it is selected in.
class GdiHolder {
public:
    enum Kind { Pen, Brush, FontKind };
    explicit GdiHolder(Kind k)
        : kind(k)
    {
    }
    virtual ~GdiHolder() { release(); }
    GdiHolder(const GdiHolder&) = delete;
    GdiHolder& operator=(const GdiHolder&) = delete;
    /// Every context selecting it takes its stock object; the object is deleted.
    virtual void release();
    bool created() const { return m_created; }

    Kind kind;
    std::uint32_t colour = 0; ///< 0x00RRGGBB
    int width = 1;
    int drawMode = 13;
    std::vector<DCState*> selectedIn;

protected:
    bool m_created = false;
    friend struct DCState;
    friend class GdiCaches;
};

class PenHolder : public GdiHolder {
public:
    PenHolder()
        : GdiHolder(Pen)
    {
    }
    /// style 1 inverts (mode 6), style 2 xors (mode 7), else copies (13).
    bool create(std::uint32_t rgb, int penWidth, int style);
};

class BrushHolder : public GdiHolder {
public:
    BrushHolder()
        : GdiHolder(Brush)
    {
    }
    bool create(std::uint32_t rgb);
};

struct FontDescription {
    enum Flag { Bold = 1, Italic = 2, Underline = 4, NoStock = 8 };
    std::string face;
    int height = 0;
    int flags = 0;
};

class Font : public GdiHolder {
public:
    Font()
        : GdiHolder(FontKind)
    {
    }
    /// False when the font was made already. "ANSI Var" without flag 8 is the stock font.
    bool create(const FontDescription& description);
    void release() override;
    static bool initDefault();
    static void releaseDefault();
    static Font* defaultFont();
    bool stock = false;
    FontDescription description;
};

class DrawContext {
public:
    virtual ~DrawContext() = default;
    /// `top`: where the client area starts in the window (below a menu bar).
    void attach(oslayer::ui::WindowId window, const Rect* paintRect, int top = 0);
    oslayer::ui::WindowId detach();
    /// Copies the part of the picture under the paint rectangle to the window
    /// (the whole picture when the rectangle's right or bottom is 0).
    void drawPicture(Picture& picture);
    bool inPaint() const { return m_inPaint; }
    const Rect& paintRect() const { return m_paint; }
    DCState& state() { return m_state; }

private:
    DCState m_state;
    Rect m_paint;
    bool m_inPaint = false;
    int m_top = 0;
};

/// The shared memory context and the pen and brush caches (10 entries each).
bool initMemoryDC();
void releaseMemoryDC();
bool memoryDCReady();

class GdiCaches {
public:
    static constexpr int kEntries = 10;
    static bool init();
    static void flush();
    static bool initialised();
    /// Used entries of the pen and brush caches.
    static int penCount();
    static int brushCount();
};

} // namespace uia
