// Bitmap fonts and the glyph tables of their strips.
#include "vgl/BitmapFont.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "uia/Window.h"
#include "vgl/SkinResources.h"

#include <algorithm>
#include <cstring>

namespace vgl {

namespace {

/// Keeps drawing inside the target for its lifetime: a target without a clip
/// rectangle is clipped to its own pixels (text, selection fills and carets
/// may reach past the picture's edges).
class ClipToPicture {
public:
    explicit ClipToPicture(uia::Picture& target)
        : m_saver(target)
    {
        // Clip coordinates count from the origin. A 100 by 50 target with origin (10, 5) gets the
        // clip (-10, -5) to (90, 45). A clip already set by the caller is kept.
        if (!target.clipOn())
            target.setClip(uia::Rect{-target.originX(), -target.originY(), target.width() - target.originX(),
                target.height() - target.originY()});
    }

private:
    uia::PictureStateSaver m_saver;
};

/// Copies a glyph piece after cutting it to the source strip, so that no
/// table entry reaches outside it; the target clips the rest.
void copyGlyphPiece(
    uia::Picture& target, int x, int y, int w, int h, const uia::Picture& strip, int sx, int sy)
{
    // Columns missing on the left move the destination by the same amount, so the rest stays in
    // place: x 20, w 10, sx -3 become x 23, w 7, sx 0.
    if (sx < 0) {
        x -= sx;
        w += sx;
        sx = 0;
    }
    if (sy < 0) {
        y -= sy;
        h += sy;
        sy = 0;
    }
    // A start beyond the strip makes the size zero or negative, which the test below turns into no
    // copy.
    w = std::min(w, strip.width() - sx);
    h = std::min(h, strip.height() - sy);
    if (w > 0 && h > 0)
        target.copyRect(x, y, w, h, strip, sx, sy);
}

} // namespace

// --- GlyphTable ---

void GlyphTable::build(const uia::Picture* picture)
{
    // The table borrows the picture and reads its size and pixels later, so it must be dropped
    // before the picture is released.
    m_picture = picture;
    // A strip without rows has no marker row to read (its glyphs have no height).
    const bool hasRows = picture != nullptr && picture->pixels() != nullptr && picture->height() > 0;
    const int w = hasRows ? picture->width() : 0;
    int markers = 0;
    for (int x = 0; x < w; ++x)
        markers += picture->pixel(x, 0) != 0 ? 1 : 0;
    // Row 0 counts as a marker row only with exactly 256 non-zero pixels, one per character code.
    // Any other count selects equal cells.
    if (markers == 256) {
        m_noMarkerRow = false;
        int x = 0;
        for (int c = 0; c < 256; ++c) {
            m_offsets[c] = x;
            // A glyph runs up to the next marker: markers at columns 0, 5 and 9 give glyph 0
            // offset 0 and width 5, glyph 1 offset 5 and width 4. Starting at 1 steps over the
            // glyph's own marker.
            int step = 1;
            while (x + step < w && picture->pixel(x + step, 0) == 0)
                ++step;
            m_widths[c] = step;
            x += step;
        }
        return;
    }
    m_noMarkerRow = true;
    // A strip 2560 pixels wide gives cells of 10. A missing picture, or one narrower than 256,
    // gives width 0 throughout.
    const int each = (picture != nullptr ? picture->width() : 0) / 256;
    for (int c = 0; c < 256; ++c) {
        m_offsets[c] = c * each;
        m_widths[c] = each;
    }
}

int GlyphTable::height() const
{
    if (m_picture == nullptr)
        return 0;
    // The marker row is not part of the glyphs.
    return m_noMarkerRow ? m_picture->height() : m_picture->height() - 1;
}

// The rectangle's corner is (x, y), and dx and dy shift the text within it. A negative dx scrolls
// the text left. With repeat the text starts over until the width is filled.
void GlyphTable::draw(uia::Picture& target, int x, int y, int dx, int dy, int width, int height,
    const char* text, bool repeat) const
{
    if (m_picture == nullptr || text == nullptr)
        return;
    ClipToPicture keepInside(target);
    const int h = this->height();
    int top = y + dy;
    int sourceRow = 0;
    int rows = std::min(height, h - dy);
    // A negative dy hides the top glyph rows: with -3 and 12 rows, drawing starts at source row 3
    // and copies at most 9.
    if (dy < 0) {
        top = y;
        sourceRow = -dy;
        rows = std::min(height, h + dy);
    }
    if (rows <= 0)
        return;
    if (!m_noMarkerRow)
        ++sourceRow;

    int cursor = dx;
    int passStart = cursor;
    for (std::size_t i = 0; cursor < width;) {
        // The unsigned cast keeps codes above 127 from becoming negative table indexes.
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c == 0) {
            // Glyphs of width 0 never fill the rectangle: a pass that does
            // not move the cursor ends the drawing.
            if (!repeat || i == 0 || cursor == passStart)
                break;
            passStart = cursor;
            i = 0;
            continue;
        }
        const int wc = m_widths[c];
        // The last glyph is cut at the right edge: at cursor 45 in a width of 50, a glyph 8 wide
        // shows 5 columns.
        if (cursor >= 0) {
            copyGlyphPiece(target, x + cursor, top, std::min(wc, width - cursor), rows, *m_picture,
                m_offsets[c], sourceRow);
        } else if (cursor + wc > 0) {
            // A glyph crossing the left edge loses its hidden columns: cursor -3 and width 8 copy
            // 5 columns, from 3 columns into the glyph, to x itself.
            copyGlyphPiece(target, x, top, std::min(cursor + wc, width), rows, *m_picture,
                m_offsets[c] - cursor, sourceRow);
        }
        cursor += wc;
        ++i;
    }
}

int GlyphTable::textWidth(const char* text, int length) const
{
    if (text == nullptr)
        return 0;
    int sum = 0;
    // A length of -1 becomes the largest unsigned value, so the terminating zero alone ends the
    // count.
    const auto limit = static_cast<std::uint32_t>(length);
    for (std::uint32_t i = 0; i < limit && text[i] != 0; ++i)
        sum += m_widths[static_cast<std::uint8_t>(text[i])];
    return sum;
}

int GlyphTable::caretIndex(const char* text, int x) const
{
    if (text == nullptr || x <= 0 || text[0] == 0)
        return 0;
    int left = 0;
    int i = 0;
    for (; text[i] != 0; ++i) {
        const int right = left + m_widths[static_cast<std::uint8_t>(text[i])];
        // The caret goes to the nearer side of the glyph, a tie to the left. For a glyph from 20
        // to 30, x 25 gives the index before it and 26 the one after. Beyond the last glyph the
        // result is the text length.
        if (x < right)
            return x - left <= right - x ? i : i + 1;
        left = right;
    }
    return i;
}

// --- BitmapFont ---

BitmapFont::~BitmapFont()
{
    // Pictures go back through the stored loader, which therefore has to outlive an open font.
    close();
}

bool BitmapFont::read(StreamReader& in)
{
    // Held pictures are released by id, so this must happen before the ids are overwritten.
    // Afterwards the font stays without pictures until open is called.
    close();
    in.readU32(); // record version
    inactive = in.readU32();
    in.readU32();
    m_glyph.id = in.readU32();
    in.readU32();
    m_selection.id = in.readU32();
    in.readU32();
    m_caret.id = in.readU32();
    selectionColour = in.readU32();
    caretColour = in.readU32();
    return in.ok();
}

bool BitmapFont::open(PictureMapLoader* pictures)
{
    close();
    m_pictureLoader = pictures;
    // An inactive font opens successfully but has no tables, so it draws no text and measures 0.
    if (inactive != 0)
        return true;
    // A glyph or selection picture that cannot be had is tolerated; the font then works without
    // that table.
    if (m_glyph.id != 0 && pictures != nullptr) {
        m_glyph.picture = pictures->get(m_glyph.id, false);
        if (m_glyph.picture != nullptr) {
            m_glyphTable = std::make_unique<GlyphTable>();
            m_glyphTable->build(m_glyph.picture);
        }
    }
    if (m_selection.id != 0 && pictures != nullptr) {
        m_selection.picture = pictures->get(m_selection.id, false);
        if (m_selection.picture != nullptr) {
            m_selectionTable = std::make_unique<GlyphTable>();
            m_selectionTable->build(m_selection.picture);
        }
    }
    if (m_caret.id != 0) {
        m_caret.picture = pictures != nullptr ? pictures->get(m_caret.id, false) : nullptr;
        // A caret picture that is named but missing fails the whole font, and close gives back
        // what was already fetched. With id 0 the caret is a plain line instead.
        if (m_caret.picture == nullptr) {
            close();
            return false;
        }
    }
    return true;
}

void BitmapFont::releasePicture(PictureRef& ref)
{
    if (m_pictureLoader != nullptr && ref.picture != nullptr)
        m_pictureLoader->release(ref.id);
    ref.picture = nullptr;
}

void BitmapFont::close()
{
    // The tables point into the pictures and go first; the loader is cleared last because the
    // releases need it. The ids stay, so open can fetch the pictures again. Repeated calls do
    // nothing more.
    m_glyphTable.reset();
    m_selectionTable.reset();
    releasePicture(m_glyph);
    releasePicture(m_selection);
    releasePicture(m_caret);
    m_pictureLoader = nullptr;
}

void BitmapFont::replacePicture(PictureRef& ref, std::uint32_t id)
{
    PictureMapLoader* loader = m_pictureLoader;
    // Without a loader no picture is held, and the new id simply waits for the next open.
    if (loader == nullptr) {
        ref.id = id;
        return;
    }
    // The release must precede the new id, or the wrong picture would be given back. The open call
    // then reloads all three pictures, not just this one.
    releasePicture(ref);
    ref.id = id;
    open(loader);
}

void BitmapFont::setGlyphPicture(std::uint32_t id)
{
    replacePicture(m_glyph, id);
}

void BitmapFont::setSelectionPicture(std::uint32_t id)
{
    replacePicture(m_selection, id);
}

void BitmapFont::setCaretPicture(std::uint32_t id)
{
    replacePicture(m_caret, id);
}

void BitmapFont::drawText(uia::Picture& target, int x, int y, int dx, int dy, int width, int height,
    const char* text, bool repeat) const
{
    if (m_glyphTable)
        m_glyphTable->draw(target, x, y, dx, dy, width, height, text, repeat);
}

void BitmapFont::drawTextOnBackground(uia::Picture& target, int x, int y, int dx, int dy, int width,
    int height, const char* text, bool repeat) const
{
    // A selection strip brings its own look, so no fill is drawn behind it. Without one, the
    // colour is filled first and the normal glyphs go on top.
    if (m_selectionTable) {
        m_selectionTable->draw(target, x, y, dx, dy, width, height, text, repeat);
        return;
    }
    {
        ClipToPicture keepInside(target);
        target.fillRect(x + dx, y + dy, width, height, selectionColour);
    }
    drawText(target, x, y, dx, dy, width, height, text, repeat);
}

// Draws the caret rather than text: frame 0 of the caret picture, or a line as tall as the font.
void BitmapFont::drawGlyphs(uia::Picture& target, int x, int y) const
{
    ClipToPicture keepInside(target);
    if (m_caret.picture != nullptr)
        target.drawFrame(x, y, *m_caret.picture, 0, nullptr);
    else
        target.drawVLine(x, y, height(), caretColour);
}

int BitmapFont::textWidth(const char* text, int length) const
{
    return m_glyphTable ? m_glyphTable->textWidth(text, length) : 0;
}

// Gives the caret index nearest to pixel x, or 0 when no glyph table is loaded.
int BitmapFont::query(const char* text, int x) const
{
    return m_glyphTable ? m_glyphTable->caretIndex(text, x) : 0;
}

int BitmapFont::height() const
{
    return m_glyphTable ? m_glyphTable->height() : 0;
}

} // namespace vgl
