// Label: a style drawn in the control's bounds.
#include "vgl/Label.h"

#include "gp/ByteStream.h"
#include "vgl/Form.h"

namespace vgl {

// Draws one style in the control's bounds. A setter that changes the style refits the bounds to
// its picture and asks for a redraw, while one that changes nothing returns false. Pictures are
// loaded in attach, before the refit that measures them.
Label::Label()
{
    m_style.setMode(1);
    storeLayer(0);
}

void Label::refit()
{
    // Without a picture the bounds stay as they were set.
    if (m_style.picture() == nullptr)
        return;
    uia::Rect r = bounds();
    m_style.fitToPicture(r);
    setBounds(r);
}

void Label::attach(Form* f)
{
    Control::attach(f);
    if (f != nullptr)
        m_style.loadPictures(f->pictureLoader(), f->fontLoader(), f->pictureVariant());
    refit();
}

void Label::detach()
{
    // Must come before Control::detach, as the loaders are reached through the form.
    if (form() != nullptr)
        m_style.releasePictures(form()->pictureLoader(), form()->fontLoader());
    Control::detach();
}

void Label::paint(uia::Picture& picture)
{
    m_style.draw(picture, bounds(), 0, bounds());
}

bool Label::setText(const std::string& text)
{
    if (!m_style.setText(text))
        return false;
    refit();
    redraw(0);
    return true;
}

bool Label::setBackgroundMode(std::uint32_t mode)
{
    if (!m_style.setMode(mode))
        return false;
    refit();
    redraw(0);
    return true;
}

bool Label::setBackgroundColour(std::uint32_t colour)
{
    if (!m_style.setColour(colour))
        return false;
    refit();
    redraw(0);
    return true;
}

bool Label::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    // Skips the word that write sets to 1, so that the style is read from the right place.
    in.readU32();
    return m_style.read(in);
}

bool Label::write(StreamReader& out) const
{
    Control::write(out);
    out.writeU32(1);
    return m_style.write(out);
}

} // namespace vgl
