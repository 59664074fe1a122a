// Captions and styles: records and drawing.
#include "vgl/Style.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "uia/Window.h"
#include "vgl/BitmapFont.h"
#include "vgl/Control.h"

namespace vgl {

// The two leading words are skipped; write() fills them with 1. Only the font id is read, and
// loadFont() fetches the font. No font should be held at this point, because releaseFont() gives
// it back under m_fontId.
bool Caption::read(StreamReader& in)
{
    in.readU32();
    in.readU32();
    m_fontId = in.readU32();
    m_hAlign = in.readU32();
    m_vAlign = in.readU32();
    m_text = in.readString();
    m_hasText = !m_text.empty();
    return in.ok();
}

bool Caption::write(StreamReader& out) const
{
    out.writeU32(1);
    out.writeU32(1);
    out.writeU32(m_fontId);
    out.writeU32(m_hAlign);
    out.writeU32(m_vAlign);
    out.writeString(m_text);
    return out.ok();
}

// The result tells whether the text changed, so a caller can leave out a needless redraw.
bool Caption::setText(const std::string& text)
{
    if (text == m_text)
        return false;
    m_text = text;
    m_hasText = !m_text.empty();
    return true;
}

bool Style::read(StreamReader& in)
{
    const std::uint32_t version = in.readU32();
    // Version 1 has no insets and keeps the current ones. For other versions nothing more is read,
    // and the result is just the state of the stream.
    if (version == 1 || version == 2) {
        Background::read(in);
        Caption::read(in);
        if (version == 2) {
            // A braced list is evaluated from left to right, so the reads follow the stream order:
            // left, right, top, bottom. Function arguments would not guarantee that.
            const std::int32_t insets[4] = {in.readS32(), in.readS32(), in.readS32(), in.readS32()};
            // Insets go into control rectangles: the same bound as they have.
            // Out of it, the record is refused and the insets stay as they were.
            for (const std::int32_t inset : insets)
                if (inset < -kMaxFormCoordinate || inset > kMaxFormCoordinate)
                    return false;
            leftInset = insets[0];
            rightInset = insets[1];
            topInset = insets[2];
            bottomInset = insets[3];
        }
    }
    return in.ok();
}

bool Style::write(StreamReader& out) const
{
    // Written as version 2, so the insets must follow in the order read() expects.
    out.writeU32(2);
    Background::write(out);
    Caption::write(out);
    out.writeU32(static_cast<std::uint32_t>(leftInset));
    out.writeU32(static_cast<std::uint32_t>(rightInset));
    out.writeU32(static_cast<std::uint32_t>(topInset));
    out.writeU32(static_cast<std::uint32_t>(bottomInset));
    return out.ok();
}

// The old font is released under its old id before the new one is stored. False means that there
// was no loader or that the font was already held; true also covers id 0, which sets no font.
bool Caption::setFont(std::uint32_t id, FontMapLoader* fonts, bool flag)
{
    if (id != m_fontId) {
        releaseFont(fonts);
        m_fontId = id;
    }
    if (m_font != nullptr || fonts == nullptr)
        return false;
    if (m_fontId != 0)
        m_font = fonts->get(m_fontId, flag);
    return true;
}

bool Caption::loadFont(FontMapLoader* fonts, bool flag)
{
    // Having no font to load, or holding it already, counts as success. The second test also
    // avoids taking another use.
    if (m_fontId == 0 || m_font != nullptr)
        return true;
    if (fonts == nullptr)
        return false;
    m_font = fonts->get(m_fontId, flag);
    return true;
}

bool Caption::releaseFont(FontMapLoader* fonts)
{
    if (fonts == nullptr || m_font == nullptr)
        return false;
    m_font = nullptr;
    // Passes on the loader's answer: true once nobody uses the font any more. False is also the
    // result when there was nothing to release.
    return fonts->release(m_fontId);
}

// Needs a font and either an own text or an override; an override is drawn even if the caption has
// no text. Alignment 1 centres, 2 moves to the far edge and other values stay at the near one. In
// a height of 30, a font 12 high starts at 9, 18 or 0.
void Caption::draw(
    uia::Picture& target, const uia::Rect& rect, const char* textOverride, bool highlighted) const
{
    if ((!m_hasText && textOverride == nullptr) || m_font == nullptr)
        return;
    const char* text = textOverride != nullptr ? textOverride : m_text.c_str();
    const int w = rect.width(), h = rect.height();
    int y = 0;
    if (m_vAlign == 1)
        y = (h - m_font->height()) / 2;
    else if (m_vAlign == 2)
        y = h - m_font->height();
    int x = 0;
    const int textWidth = m_font->textWidth(text, -1);
    // Goes negative when the text is wider than the rectangle: 80 in 50 starts at -15, so it
    // sticks out equally on both sides.
    if (m_hAlign == 1)
        x = (w - textWidth) / 2;
    else if (m_hAlign == 2)
        x = w - textWidth;
    if (highlighted)
        m_font->drawTextOnBackground(target, rect.left + x, rect.top + y, 0, 0, w, h, text, false);
    else
        m_font->drawText(target, rect.left + x, rect.top + y, 0, 0, w, h, text, false);
}

bool Style::loadPictures(PictureMapLoader* pictures, FontMapLoader* fonts, bool flag)
{
    // Both loads run before the results are combined. Joining the calls with && would skip the
    // font whenever the picture failed.
    const bool picture = loadPicture(pictures, flag);
    const bool font = loadFont(fonts, flag);
    return picture && font;
}

void Style::releasePictures(PictureMapLoader* pictures, FontMapLoader* fonts)
{
    releasePicture(pictures);
    releaseFont(fonts);
}

void Style::draw(uia::Picture& target, const uia::Rect& rect, int frame, const uia::Rect& updateRect,
    const char* textOverride, bool highlighted) const
{
    Background::draw(target, rect, frame, updateRect);
    // The background fills the full rectangle; the insets narrow only the caption. If they exceed
    // the size, the caption is left out.
    const uia::Rect inner{
        rect.left + leftInset, rect.top + topInset, rect.right - rightInset, rect.bottom - bottomInset};
    if (inner.width() < 0 || inner.height() < 0)
        return;
    Caption::draw(target, inner, textOverride, highlighted);
}

int Style::preferredHeight() const
{
    const BitmapFont* f = font();
    // Without a font 8 stands in for its height: insets of 2 and 3 give 13, or 17 with a font 12
    // high.
    return topInset + bottomInset + (f != nullptr ? f->height() : 8);
}

} // namespace vgl
