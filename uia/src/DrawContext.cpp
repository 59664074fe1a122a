/*
 * Keeps a record of what each drawing state has selected, and copies pictures to windows. A
 * DCState points at its pen, brush and font, and each of those lists the states that hold it, so
 * releasing either side can clear the other. DrawContext ties one such state to a window and a
 * paint rectangle. The pen and brush caches live between initMemoryDC() and releaseMemoryDC().
 */
#include "uia/DrawContext.h"

#include "uia/Picture.h"

#include <algorithm>
#include <memory>

namespace uia {
namespace {

struct Cache {
    bool initialised = false;
    int count = 0;
    std::vector<std::unique_ptr<GdiHolder>> holders;
};
Cache g_pens, g_brushes;
bool g_memoryDC = false;
std::unique_ptr<Font> g_defaultFont;

void unlink(GdiHolder* holder, DCState* state)
{
    if (!holder)
        return;
    auto& v = holder->selectedIn;
    v.erase(std::remove(v.begin(), v.end(), state), v.end());
}

} // namespace

// Swaps the holder into the slot for its kind and keeps both directions of the link in step.
// Selecting the holder already in place returns early, so its colour is not copied again.
void DCState::select(GdiHolder& holder)
{
    GdiHolder** slot = holder.kind == GdiHolder::Pen ? &pen
        : holder.kind == GdiHolder::Brush            ? &brush
                                                     : &font;
    if (*slot == &holder)
        return;
    unlink(*slot, this);
    *slot = &holder;
    holder.selectedIn.push_back(this);
    if (holder.kind == GdiHolder::Pen) {
        penColour = holder.colour;
        drawMode = holder.drawMode;
    } else if (holder.kind == GdiHolder::Brush) {
        brushColour = holder.colour;
    }
}

void DCState::reset()
{
    drawMode = 13;
    textState = 21;
    unlink(pen, this);
    unlink(brush, this);
    unlink(font, this);
    pen = brush = font = nullptr;
    // Pen and brush colours are masked to 24 bits in create(), so 0x1000000 cannot equal one and
    // marks that none is set.
    penColour = brushColour = 0x1000000;
    textColour = backColour = 0x1000000;
    window = 0;
}

// Clears the slot in every state that still selects this holder, so none keeps a pointer to it.
// m_created becomes false, which lets a Font be created again.
void GdiHolder::release()
{
    for (DCState* s : std::vector<DCState*>(selectedIn)) {
        if (s->pen == this) {
            s->pen = nullptr;
            s->penColour = 0x1000000;
        }
        if (s->brush == this) {
            s->brush = nullptr;
            s->brushColour = 0x1000000;
        }
        if (s->font == this)
            s->font = nullptr;
    }
    selectedIn.clear();
    m_created = false;
}

bool PenHolder::create(std::uint32_t rgb, int penWidth, int style)
{
    colour = rgb & 0xFFFFFFu;
    width = penWidth;
    drawMode = style == 1 ? 6 : style == 2 ? 7 : 13;
    m_created = true;
    return true;
}

bool BrushHolder::create(std::uint32_t rgb)
{
    colour = rgb & 0xFFFFFFu;
    m_created = true;
    return true;
}

// Unlike pens and brushes, a font that already exists is refused with false; release() has to come
// first.
bool Font::create(const FontDescription& d)
{
    if (m_created)
        return false;
    description = d;
    stock = !(d.flags & FontDescription::NoStock) && d.face == "ANSI Var";
    m_created = true;
    return true;
}

void Font::release()
{
    GdiHolder::release();
    stock = false;
}

bool Font::initDefault()
{
    if (g_defaultFont)
        return true;
    auto f = std::make_unique<Font>();
    FontDescription d;
    d.face = "ANSI Var";
    if (!f->create(d))
        return false;
    g_defaultFont = std::move(f);
    return true;
}

void Font::releaseDefault()
{
    g_defaultFont.reset();
}

Font* Font::defaultFont()
{
    return g_defaultFont.get();
}

// reset() must come first because it zeroes window. A null paintRect means the context is not
// painting, and drawPicture() then draws nothing.
void DrawContext::attach(oslayer::ui::WindowId window, const Rect* paintRect, int top)
{
    m_state.reset();
    m_state.window = window;
    m_inPaint = paintRect != nullptr;
    m_paint = paintRect ? *paintRect : Rect{};
    m_top = top;
}

oslayer::ui::WindowId DrawContext::detach()
{
    const auto w = m_state.window;
    m_state.reset();
    m_inPaint = false;
    m_paint = Rect{};
    m_top = 0;
    return w;
}

void DrawContext::drawPicture(Picture& picture)
{
    if (!m_inPaint || !m_state.window || !picture.pixels())
        return;
    Rect r = m_paint;
    // A paint area whose right or bottom edge is 0 stands for the whole picture.
    if (r.right == 0 || r.bottom == 0)
        r = Rect{0, 0, picture.width(), picture.height()};
    // The bitmap header in front of the pixels, as the copy describes them.
    std::uint8_t* h = picture.header();
    if (!h)
        return;
    // Writes little-endian whatever the host order. picture.header() must have room for 40 bytes,
    // as the last put32 fills 36 to 39.
    const auto put32 = [h](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const auto pw = static_cast<std::uint32_t>(picture.width()),
               ph = static_cast<std::uint32_t>(picture.height());
    put32(0, 40);
    put32(4, pw);
    // A negative height marks rows stored from the top down: 3 rows give 0xFFFFFFFD.
    put32(8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(ph)));
    h[12] = 1;
    h[13] = 0;
    h[14] = 32;
    h[15] = 0;
    put32(16, 0);
    put32(20, pw * ph * 4);
    put32(24, 1000);
    put32(28, 1000);
    put32(32, 0);
    put32(36, 0);
    // Clips to the picture: a paint area of 10,-5,500,40 on a 100 by 30 picture becomes
    // 10,0,100,30. With m_top at 20 it lands at 10,20,100,50 in the window.
    r.right = std::min(r.right, picture.width());
    r.bottom = std::min(r.bottom, picture.height());
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    if (r.isEmpty())
        return;
    oslayer::ui::windowSystem().putPixels(m_state.window, picture.pixels(), picture.width(), picture.height(),
        r.left, r.top, oslayer::ui::WsRect{r.left, r.top + m_top, r.right, r.bottom + m_top});
}

bool GdiCaches::init()
{
    for (Cache* c : {&g_pens, &g_brushes}) {
        c->holders.clear();
        for (int i = 0; i < kEntries; ++i) {
            if (c == &g_pens)
                c->holders.push_back(std::make_unique<PenHolder>());
            else
                c->holders.push_back(std::make_unique<BrushHolder>());
        }
        c->count = 0;
        c->initialised = true;
    }
    return true;
}

void GdiCaches::flush()
{
    for (Cache* c : {&g_pens, &g_brushes}) {
        if (!c->initialised)
            continue;
        // Released before clear() destroys them, so states that select these holders drop their
        // pointers.
        for (int i = 0; i < c->count; ++i)
            c->holders[static_cast<std::size_t>(i)]->release();
        c->count = 0;
        c->holders.clear();
        c->initialised = false;
    }
}

bool GdiCaches::initialised()
{
    return g_pens.initialised && g_brushes.initialised;
}
int GdiCaches::penCount()
{
    return g_pens.count;
}
int GdiCaches::brushCount()
{
    return g_brushes.count;
}

// Returns false when already set up, and uiaInit() treats that as a failed step, so
// releaseMemoryDC() must run between two starts.
bool initMemoryDC()
{
    if (g_memoryDC)
        return false;
    g_memoryDC = true;
    if (!GdiCaches::init()) {
        g_memoryDC = false;
        return false;
    }
    return true;
}

void releaseMemoryDC()
{
    if (!g_memoryDC)
        return;
    g_memoryDC = false;
    GdiCaches::flush();
}

bool memoryDCReady()
{
    return g_memoryDC;
}

} // namespace uia
