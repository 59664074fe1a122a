#pragma once
// The appearance most controls share: a Background, a Caption (text, font id,
// alignments) and four insets that keep the caption away from the edges.
//
// Caption record (24 bytes + text): u32 1, u32 1, u32 font id, u32 hAlign,
// u32 vAlign, text (u32 length + bytes). Style record: u32 version (2
// written; 1 and 2 read), Background record, Caption record, and in version
// 2 the insets left, right, top, bottom. Any other version reads nothing more.

#include "vgl/Background.h"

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

private:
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

    /// Acquires the background picture through the loader; releasePictures gives it back.
    bool loadPictures(PictureMapLoader* pictures, bool flag) { return loadPicture(pictures, flag); }
    bool releasePictures(PictureMapLoader* pictures) { return releasePicture(pictures); }
    /// Draws the background frame of `rect` inside `updateRect`.
    void draw(uia::Picture& target, const uia::Rect& rect, int frame, const uia::Rect& updateRect) const;

    std::int32_t leftInset = 1, rightInset = 1, topInset = 1, bottomInset = 1;
};

} // namespace vgl
