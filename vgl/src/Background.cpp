// Form and control backgrounds: record, transparency, natural size, drawing.
#include "vgl/Background.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "uia/Window.h"
#include "vgl/SkinResources.h"

namespace vgl {

// Takes five words in a fixed order. The fields are assigned even when the stream runs short, so
// the result has to be checked before they are relied on. Only the id arrives here; loadPicture
// fetches the picture.
bool Background::read(StreamReader& in)
{
    in.readU32(); // record version
    const std::uint32_t mode = in.readU32();
    const std::uint32_t colour = in.readU32();
    in.readU32(); // picture reference version
    const std::uint32_t pictureId = in.readU32();
    m_mode = mode;
    m_colour = colour;
    m_pictureId = pictureId;
    return in.ok();
}

// Mirrors the word order of read, with 1 in both version places.
bool Background::write(StreamReader& out) const
{
    out.writeU32(1);
    out.writeU32(m_mode);
    out.writeU32(m_colour);
    out.writeU32(1);
    out.writeU32(m_pictureId);
    return out.ok();
}

bool Background::setMode(std::uint32_t mode)
{
    if (mode == m_mode)
        return false;
    m_mode = mode;
    return true;
}

bool Background::setColour(std::uint32_t colour)
{
    if (colour == m_colour)
        return false;
    m_colour = colour;
    return true;
}

// Forgets the picture without giving it back. Releasing works by the stored id, so releasePicture
// has to run before the id changes.
bool Background::setPictureId(std::uint32_t id)
{
    if (id == m_pictureId)
        return false;
    m_pictureId = id;
    m_picture = nullptr;
    return true;
}

// True means nothing is left to try, not that a picture exists: id 0 succeeds at once, and a null
// result from the loader is stored as it is. The drawing and fitting code therefore tests the
// pointer again.
bool Background::loadPicture(PictureMapLoader* loader, bool flag)
{
    if (m_pictureId == 0 || m_picture != nullptr)
        return true;
    if (loader == nullptr)
        return false;
    m_picture = loader->get(m_pictureId, flag);
    return true;
}

bool Background::releasePicture(PictureMapLoader* loader)
{
    if (loader == nullptr || m_picture == nullptr)
        return false;
    m_picture = nullptr;
    return loader->release(m_pictureId);
}

bool Background::isTransparent() const
{
    switch (m_mode) {
    case 1:
        // The top byte is the alpha: 0x80FFFFFF lies below the limit and lets the parent show,
        // 0xFF000000 does not.
        return m_colour < 0xFF000000u;
    case 2:
    case 3:
        // Without its picture the background draws nothing, so it counts as transparent.
        return m_picture == nullptr || m_picture->hasAlpha;
    default:
        return true;
    }
}

void Background::fitToPicture(uia::Rect& rect) const
{
    if (m_picture == nullptr)
        return;
    if (m_mode == 2) {
        rect.right = rect.left + m_picture->frameWidth();
        rect.bottom = rect.top + m_picture->frameHeight();
    } else if (m_mode == 3) {
        // Bit 2 keeps the given width and bit 1 the given height. With fixedBorders 1 only the
        // width is taken from the frame.
        if ((m_picture->fixedBorders & 2u) == 0)
            rect.right = rect.left + m_picture->frameWidth();
        if ((m_picture->fixedBorders & 1u) == 0)
            rect.bottom = rect.top + m_picture->frameHeight();
    }
}

void Background::draw(
    uia::Picture& target, const uia::Rect& rect, int frame, const uia::Rect& updateRect) const
{
    if (m_mode == 1) {
        target.fillRect(updateRect.left, updateRect.top, updateRect.width(), updateRect.height(), m_colour);
        return;
    }
    if (m_picture == nullptr)
        return;
    if (m_mode == 2) {
        if (updateRect.left == rect.left && updateRect.top == rect.top && updateRect.right == rect.right
            && updateRect.bottom == rect.bottom) {
            target.drawFrame(rect.left, rect.top, *m_picture, frame, nullptr);
        } else {
            // The source is relative to the frame: rect starting at (10, 10) and an update from
            // (20, 15) to (30, 25) copy the frame's (10, 5) to (20, 15).
            const uia::Rect source{updateRect.left - rect.left, updateRect.top - rect.top,
                updateRect.right - rect.left, updateRect.bottom - rect.top};
            target.drawFrame(updateRect.left, updateRect.top, *m_picture, frame, &source);
        }
    } else if (m_mode == 3) {
        // The full rectangle sets the stretching and the update rectangle goes along separately;
        // passing only the updated part would squeeze the frame into it.
        target.drawStretched(rect, *m_picture, frame, &updateRect);
    }
}

} // namespace vgl
