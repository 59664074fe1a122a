#pragma once
// Bitmap fonts: a strip picture of the 256 glyphs of an 8-bit character set,
// side by side in code order. A marker row on top (exactly 256 non-zero
// pixels, each at the left edge of a glyph) gives the glyph widths; a strip
// without one is cut into 256 equal glyphs and has no marker row.
//
// FNT record (40 bytes): u32 version, u32 inactive, three picture references
// (u32 1, u32 picture id; glyph strip, selection strip, caret picture; 0 =
// none), ARGB selection colour, ARGB caret colour.
//
// Text is a NUL-terminated string; byte value c draws glyph c. Main thread only.

#include <cstdint>
#include <memory>

class StreamReader;

namespace uia {
class Picture;
}

namespace vgl {

class PictureMapLoader;

/// What text drawing and measuring need of one font face.
class FontFace {
public:
    virtual ~FontFace() = default;
    virtual void draw(uia::Picture& target, int x, int y, int dx, int dy, int width, int height,
        const char* text, bool repeat) const = 0;
    virtual int textWidth(const char* text, int length) const = 0;
    virtual int caretIndex(const char* text, int x) const = 0;
    virtual int height() const = 0;
};

/// Offsets and widths of the 256 glyphs of one strip.
class GlyphTable : public FontFace {
public:
    GlyphTable() = default;
    ~GlyphTable() override = default;

    /// Computes the table from a glyph strip (never fails).
    void build(const uia::Picture* picture);

    /// Draws `text` clipped to (x, y, width, height), starting at (x + dx, y + dy).
    /// With `repeat` the text starts over at its end until the width is full
    /// (drawing stops when a whole pass does not advance).
    void draw(uia::Picture& target, int x, int y, int dx, int dy, int width, int height, const char* text,
        bool repeat) const override;
    /// Sum of the widths of at most `length` characters (-1: all), up to the NUL.
    int textWidth(const char* text, int length) const override;
    /// The caret index nearest to pixel offset `x` inside the text.
    int caretIndex(const char* text, int x) const override;
    int height() const override;

    int offset(std::uint8_t code) const { return m_offsets[code]; }
    int width(std::uint8_t code) const { return m_widths[code]; }
    bool noMarkerRow() const { return m_noMarkerRow; }

private:
    std::int32_t m_offsets[256] = {};
    std::int32_t m_widths[256] = {};
    const uia::Picture* m_picture = nullptr;
    bool m_noMarkerRow = true;
};

class BitmapFont {
public:
    BitmapFont() = default;
    virtual ~BitmapFont();
    BitmapFont(const BitmapFont&) = delete;
    BitmapFont& operator=(const BitmapFont&) = delete;

    /// Reads the 40-byte record (pictures held are given back first); true
    /// when the stream is still usable.
    bool read(StreamReader& in);
    /// Takes the pictures from `pictures` and builds the glyph tables; false
    /// only when a caret picture is named and cannot be taken.
    bool open(PictureMapLoader* pictures);
    /// Gives the pictures back and deletes the glyph tables (ids are kept).
    void close();

    void drawText(uia::Picture& target, int x, int y, int dx, int dy, int width, int height, const char* text,
        bool repeat) const;
    /// Selected text: the selection strip, or a fill in the selection colour
    /// under the normal glyphs.
    void drawTextOnBackground(uia::Picture& target, int x, int y, int dx, int dy, int width, int height,
        const char* text, bool repeat) const;
    /// Draws the caret at (x, y).
    void drawGlyphs(uia::Picture& target, int x, int y) const;
    int textWidth(const char* text, int length) const;
    int query(const char* text, int x) const;
    int height() const;

    void setGlyphPicture(std::uint32_t id);
    void setSelectionPicture(std::uint32_t id);
    void setCaretPicture(std::uint32_t id);

    std::uint32_t inactive = 0;
    std::uint32_t selectionColour = 0xFFFFFFFFu;
    std::uint32_t caretColour = 0xFF000000u;

    struct PictureRef {
        std::uint32_t id = 0;
        uia::Picture* picture = nullptr;
    };
    const PictureRef& glyphPicture() const { return m_glyph; }
    const PictureRef& selectionPicture() const { return m_selection; }
    const PictureRef& caretPicture() const { return m_caret; }
    const GlyphTable* glyphs() const { return m_glyphTable.get(); }
    PictureMapLoader* pictureLoader() const { return m_pictureLoader; }

private:
    void releasePicture(PictureRef& ref);
    void replacePicture(PictureRef& ref, std::uint32_t id);

    PictureMapLoader* m_pictureLoader = nullptr;
    PictureRef m_glyph, m_selection, m_caret;
    std::unique_ptr<GlyphTable> m_glyphTable;
    std::unique_ptr<GlyphTable> m_selectionTable;
};

} // namespace vgl
