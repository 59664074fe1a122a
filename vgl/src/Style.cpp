// Captions and styles: records and drawing.
#include "vgl/Style.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"

namespace vgl {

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
    if (version == 1 || version == 2) {
        Background::read(in);
        Caption::read(in);
        if (version == 2) {
            leftInset = in.readS32();
            rightInset = in.readS32();
            topInset = in.readS32();
            bottomInset = in.readS32();
        }
    }
    return in.ok();
}

bool Style::write(StreamReader& out) const
{
    out.writeU32(2);
    Background::write(out);
    Caption::write(out);
    out.writeU32(static_cast<std::uint32_t>(leftInset));
    out.writeU32(static_cast<std::uint32_t>(rightInset));
    out.writeU32(static_cast<std::uint32_t>(topInset));
    out.writeU32(static_cast<std::uint32_t>(bottomInset));
    return out.ok();
}

void Style::draw(uia::Picture& target, const uia::Rect& rect, int frame, const uia::Rect& updateRect) const
{
    Background::draw(target, rect, frame, updateRect);
}

} // namespace vgl
