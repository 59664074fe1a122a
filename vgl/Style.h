#pragma once
// The appearance most controls share: a Background, a Caption (text, font id,
// alignments) and four insets that keep the caption away from the edges.
//
// Caption record (24 bytes + text): u32 1, u32 1, u32 font id, u32 hAlign,
// u32 vAlign, text (u32 length + bytes). Style record: u32 version (2
// written; 1 and 2 read), Background record, Caption record, and in version
// 2 the insets left, right, top, bottom. Any other version reads nothing more.

#include "vgl/Background.h"
#include "vgl/SkinResources.h"

#include <cstdint>
#include <string>

namespace vgl {

class Caption {
public:
    Caption() = default;
    virtual ~Caption() = default;
    virtual bool read(StreamReader& in);
    virtual bool write(StreamReader& out) const;

    bool setText(const std::string& text);
    const std::string& text() const { return m_text; }
    bool hasText() const { return m_hasText; }
    std::uint32_t fontId() const { return m_fontId; }
    void setFontId(std::uint32_t id) { m_fontId = id; }
    std::uint32_t hAlign() const { return m_hAlign; }
    std::uint32_t vAlign() const { return m_vAlign; }
    void setAlignment(std::uint32_t h, std::uint32_t v)
    {
        m_hAlign = h;
        m_vAlign = v;
    }

    /// The font of the set (null while not acquired or missing).
    BitmapFont* font() const { return m_font; }
    /// Changes the font id; with a loader the old font is given back and the
    /// new one acquired. True when a font was acquired.
    bool setFont(std::uint32_t id, FontMapLoader* fonts, bool flag);
    /// Acquires the font of the id when none is held; false only without a loader.
    bool loadFont(FontMapLoader* fonts, bool flag);
    /// Gives the held font back (the id stays); false when none was held.
    bool releaseFont(FontMapLoader* fonts);

    /// Draws the text (or `textOverride`) aligned in `rect`; highlighted text
    /// is drawn as a selection.
    void draw(uia::Picture& target, const uia::Rect& rect, const char* textOverride, bool highlighted) const;

private:
    BitmapFont* m_font = nullptr;
    std::uint32_t m_fontId = 0;
    std::uint32_t m_hAlign = 0;
    std::uint32_t m_vAlign = 0;
    std::string m_text;
    bool m_hasText = false;
};

class Style : public Background, public Caption {
public:
    Style() = default;
    ~Style() override = default;
    bool read(StreamReader& in) override;
    bool write(StreamReader& out) const override;

    /// Acquires the background picture and the caption font; true when both succeed.
    bool loadPictures(PictureMapLoader* pictures, FontMapLoader* fonts, bool flag);
    /// Gives both back.
    void releasePictures(PictureMapLoader* pictures, FontMapLoader* fonts);
    /// Draws the background frame of `rect` inside `updateRect`, then the
    /// caption inside the insets.
    void draw(uia::Picture& target, const uia::Rect& rect, int frame, const uia::Rect& updateRect,
        const char* textOverride = nullptr, bool highlighted = false) const;
    /// The insets plus the font height (8 without a font).
    int preferredHeight() const;

    std::int32_t leftInset = 1, rightInset = 1, topInset = 1, bottomInset = 1;
};

} // namespace vgl
