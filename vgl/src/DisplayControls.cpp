// LevelMonitor and ShadeArea, and the registration of the library's controls.
#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "vgl/ButtonMenu.h"
#include "vgl/Form.h"
#include "vgl/Label.h"
#include "vgl/LevelMonitor.h"
#include "vgl/List.h"
#include "vgl/Scope.h"
#include "vgl/Selector.h"
#include "vgl/SkinResources.h"
#include "vgl/SubForm.h"
#include "vgl/Switch.h"
#include "vgl/TextEdit.h"
#include "vgl/TreeView.h"
#include "vgl/ValueEdit.h"

namespace vgl {

// Draws a level display from a strip of picture frames and a plain filled area, and registers the
// library's control classes. A LevelMonitor keeps a picture id and asks the form's loader for the
// picture in attach or setPicture; computeFrames turns level and overlay value into frame numbers
// for paint. The picture can go back to the loader only while the form is known, so detach
// releases it before the base class detaches, and the destructor drops what is left.
LevelMonitor::~LevelMonitor()
{
    releaseHeldPicture();
}

void LevelMonitor::releaseHeldPicture()
{
    if (m_picture == nullptr)
        return;
    // Without a form or loader only the pointer is dropped.
    if (form() != nullptr && form()->pictureLoader() != nullptr)
        form()->pictureLoader()->release(m_pictureId);
    m_picture = nullptr;
}

bool LevelMonitor::isTransparent() const
{
    return m_picture == nullptr || m_picture->hasAlpha;
}

bool LevelMonitor::computeFrames()
{
    std::uint32_t levelFrame = 0, overlayFrame = 0;
    // A maximum of 0 has no scale: the first frame stands for every value.
    if (m_maximum != 0) {
        // Scaled in 64 bits so the product cannot overflow, then held to the last frame: with
        // maximum 100 and 10 frames, level 50 gives 5 and level 100 gives 10, cut to 9.
        const std::uint64_t lf = static_cast<std::uint64_t>(m_level) * m_levelFrames / m_maximum;
        const std::uint64_t of = static_cast<std::uint64_t>(m_overlayValue) * m_overlayFrames / m_maximum;
        levelFrame = static_cast<std::uint32_t>(
            m_levelFrames == 0 ? 0 : (lf > m_levelFrames - 1 ? m_levelFrames - 1 : lf));
        overlayFrame = static_cast<std::uint32_t>(
            m_overlayFrames == 0 ? 0 : (of > m_overlayFrames - 1 ? m_overlayFrames - 1 : of));
    }
    const bool changed = levelFrame != m_levelFrame || overlayFrame != m_overlayFrame;
    m_levelFrame = levelFrame;
    m_overlayFrame = overlayFrame;
    return changed;
}

void LevelMonitor::setLevel(std::uint32_t level)
{
    if (level == m_level)
        return;
    m_level = level;
    // Levels that fall on the same frame cause no redraw.
    if (computeFrames())
        redraw(0);
}

void LevelMonitor::attach(Form* f)
{
    Control::attach(f);
    if (f != nullptr && m_pictureId != 0 && m_picture == nullptr && f->pictureLoader() != nullptr)
        m_picture = f->pictureLoader()->get(m_pictureId, f->pictureVariant());
    if (m_picture != nullptr) {
        const std::uint32_t n = m_picture->frameCount;
        // The strip holds level frames first and overlay frames after them: 40 frames with 8 for
        // the overlay leave 32 for the level. A strip shorter than the overlay count goes wholly
        // to the overlay.
        m_levelFrames = n > m_overlayFrames ? n - m_overlayFrames : 0;
        if (n < m_overlayFrames)
            m_overlayFrames = n;
    } else {
        m_levelFrames = 0;
        m_overlayFrames = 0;
    }
    computeFrames();
    if (m_picture != nullptr) {
        const uia::Rect& b = bounds();
        const int w = m_picture->frameWidth(), h = m_picture->frameHeight();
        // The control takes the size of one frame and keeps its top left corner.
        if (b.width() != w || b.height() != h)
            setBounds(uia::Rect{b.left, b.top, b.left + w, b.top + h});
    }
}

void LevelMonitor::detach()
{
    releaseHeldPicture();
    Control::detach();
}

void LevelMonitor::setPicture(std::uint32_t id)
{
    if (id == m_pictureId)
        return;
    // Released under the old id, so this comes before the id changes. Without a loader the new id
    // waits for attach.
    releaseHeldPicture();
    m_pictureId = id;
    PictureMapLoader* loader = form() != nullptr ? form()->pictureLoader() : nullptr;
    if (loader != nullptr && id != 0) {
        m_picture = loader->get(id, form()->pictureVariant());
        redraw(0);
    }
}

void LevelMonitor::paint(uia::Picture& picture)
{
    if (m_picture == nullptr)
        return;
    const uia::Rect& b = bounds();
    if (m_levelFrames > 0)
        picture.drawFrame(b.left, b.top, *m_picture, static_cast<int>(m_levelFrame), nullptr);
    // Overlay numbers start after the level frames: overlay frame 3 behind 32 level frames is
    // frame 35 of the strip.
    if (m_overlayFrames > 0)
        picture.drawFrame(
            b.left, b.top, *m_picture, static_cast<int>(m_levelFrames + m_overlayFrame), nullptr);
}

bool LevelMonitor::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    // Version 3 only notes the id and leaves the picture to attach. Version 2 stores the overlay
    // count before the maximum, the other way round. Other versions fail.
    if (version == 3) {
        in.readU32();
        m_pictureId = in.readU32();
        m_maximum = in.readU32();
        m_overlayFrames = in.readU32();
    } else if (version == 2) {
        in.readU32();
        setPicture(in.readU32());
        in.readU32();
        in.readU32();
        in.readU32();
        m_overlayFrames = in.readU32();
        m_maximum = in.readU32();
        in.readU32();
    } else {
        return false;
    }
    computeFrames();
    return in.ok();
}

bool LevelMonitor::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(3);
    // Fills the word that read skips in version 3.
    out.writeU32(1);
    out.writeU32(m_pictureId);
    out.writeU32(m_maximum);
    out.writeU32(m_overlayFrames);
    return out.ok();
}

ShadeArea::ShadeArea()
{
    // A starting value: base records from version 6 on replace it, older ones carry no layer.
    storeLayer(4);
}

void ShadeArea::setColour(std::uint32_t colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    redraw(0);
}

void ShadeArea::paint(uia::Picture& picture)
{
    const uia::Rect& b = bounds();
    picture.fillRect(b.left, b.top, b.width(), b.height(), m_colour);
}

bool ShadeArea::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    if (in.readU32() != 1)
        return false;
    m_colour = in.readU32();
    return in.ok();
}

bool ShadeArea::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(1);
    out.writeU32(m_colour);
    return out.ok();
}

void registerLibraryControls()
{
    registerControlClass("Label", Label::create);
    registerControlClass("LevelMonitor", LevelMonitor::create);
    // Old form entries name a library file, so the same class is also registered under that file
    // name.
    registerControlClass("levelMonitor.dll", LevelMonitor::create);
    registerControlClass("ShadeArea", ShadeArea::create);
    registerControlClass("Shade Area", ShadeArea::create);
    registerControlClass("Switch", Switch::create);
    registerControlClass("switch.dll", Switch::create);
    registerControlClass("SubForm", SubForm::create);
    // Scrolling controls.
    registerList();
    registerTextEdit();
    registerTreeView();
    // Value controls.
    registerSelector();
    registerValueEdit();
    registerScope();
    registerControlClass("ButtonMenu", ButtonMenu::create);
}

} // namespace vgl
