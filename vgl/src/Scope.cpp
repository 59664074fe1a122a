// Scope: the column array, the three drawings and the record.
#include "vgl/Scope.h"

#include "gp/ByteStream.h"
#include "uia/Picture.h"
#include "vgl/Form.h"
#include "vgl/SkinResources.h"

#include <algorithm>

namespace vgl {

// Nothing is released by hand here; the background picture goes back to the form's loader in
// detach().
Scope::~Scope() = default;

// The old width is taken before the base call replaces the bounds. Growing keeps the existing
// samples and gives new columns half the height: from 100 to 120 columns at height 40, columns 100
// to 119 start at 20. A change of height alone leaves the samples as they are.
void Scope::setBounds(const uia::Rect& rect)
{
    const int oldWidth = bounds().width();
    Control::setBounds(rect);
    // The walks use the current width: keep one entry per column.
    if (m_hasData && rect.width() != oldWidth) {
        const std::size_t w = static_cast<std::size_t>(std::max(0, rect.width()));
        m_data.resize(w, std::max(0, rect.height()) / 2);
    }
}

// Each attach discards earlier samples and starts with a flat line at half height. A null form
// only skips loading the picture. Setting m_hasData lets setData() and paint() work with the
// array.
void Scope::attach(Form* f)
{
    Control::attach(f);
    if (f != nullptr)
        m_background.loadPicture(f->pictureLoader(), f->pictureVariant());
    const uia::Rect& b = bounds();
    m_data.assign(static_cast<std::size_t>(std::max(0, b.width())), std::max(0, b.height()) / 2);
    m_hasData = true;
}

void Scope::detach()
{
    // The picture is released through the form's loader, so this has to come before the base
    // detach.
    if (form() != nullptr)
        m_background.releasePicture(form()->pictureLoader());
    Control::detach();
}

void Scope::setColour(std::uint32_t argb)
{
    if (argb == m_colour)
        return;
    m_colour = argb;
    redraw(0);
}

void Scope::setSecondColour(std::uint32_t argb)
{
    if (argb == m_secondColour)
        return;
    m_secondColour = argb;
    redraw(0);
}

void Scope::setMode(std::uint32_t mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    redraw(0);
}

// Copies one value per column and takes no length, so the caller must supply at least as many
// values as the control is wide. Values are stored unclamped; the drawing methods limit them to
// the height.
void Scope::setData(const std::int32_t* values)
{
    if (values == nullptr || !m_hasData)
        return;
    const std::size_t n = std::min(m_data.size(), static_cast<std::size_t>(std::max(0, bounds().width())));
    std::copy(values, values + n, m_data.begin());
    redraw(0);
}

void Scope::drawLine(uia::Picture& picture, std::uint32_t colour) const
{
    const uia::Rect& b = bounds();
    // Value 0 lies on the bottom row and larger values go up, limited to the bounds. With top 10
    // and bottom 50, 0 gives row 49, 39 gives row 10 and 100 also gives row 10.
    const auto row
        = [&b](std::int32_t v) { return std::min(std::max(b.bottom - 1 - v, b.top), b.bottom - 1); };
    const int columns
        = static_cast<int>(std::min(m_data.size(), static_cast<std::size_t>(std::max(0, b.width()))));
    for (int i = 1; i < columns; ++i) {
        const std::int32_t p = m_data[static_cast<std::size_t>(i - 1)],
                           c = m_data[static_cast<std::size_t>(i)];
        const int x = b.left + i;
        // -1 marks a column without a value, so no segment starts there.
        if (p == -1)
            continue;
        if (c != -1) {
            picture.drawLine(x - 1, row(p), x, row(c), colour);
        } else {
            // A single point before a gap: one pixel under the clip.
            picture.drawHLine(x - 1, row(p), 1, colour);
        }
    }
}

void Scope::drawBars(uia::Picture& picture) const
{
    const uia::Rect& b = bounds();
    const int h = b.height();
    const int columns
        = static_cast<int>(std::min(m_data.size(), static_cast<std::size_t>(std::max(0, b.width()))));
    for (int i = 0; i < columns; ++i) {
        // The bar includes the row of its value: with bottom 50, a value of 9 fills rows 40 to 49.
        // Both 0 and -1 draw nothing.
        const std::int32_t v = std::min(m_data[static_cast<std::size_t>(i)], h - 1);
        if (v > 0)
            picture.drawVLine(b.left + i, b.bottom - v - 1, v + 1, m_colour);
    }
}

void Scope::drawMiddleBars(uia::Picture& picture) const
{
    const uia::Rect& b = bounds();
    const int h = b.height(), m = h / 2;
    const int columns
        = static_cast<int>(std::min(m_data.size(), static_cast<std::size_t>(std::max(0, b.width()))));
    for (int i = 0; i < columns; ++i) {
        const std::int32_t a = std::min(m_data[static_cast<std::size_t>(i)], h - 1);
        if (a == -1)
            continue;
        // Bars grow from the middle towards the value. With top 0 and height 40, 30 fills rows 9
        // to 19 and 10 fills rows 20 to 29; a value equal to the middle draws nothing.
        if (a > m)
            picture.drawVLine(b.left + i, b.bottom - a - 1, a + m - h + 1, m_colour);
        else if (a < m)
            picture.drawVLine(b.left + i, b.top + m, m - a, m_colour);
    }
}

void Scope::paint(uia::Picture& picture)
{
    const uia::Rect& b = bounds();
    m_background.draw(picture, b, 0, b);
    if (!m_hasData)
        return;
    switch (m_mode) {
    case Line:
        drawLine(picture, m_colour);
        break;
    case Bars:
        drawBars(picture);
        break;
    case BarsAndLine:
        drawBars(picture);
        drawLine(picture, m_secondColour);
        break;
    case MiddleBarsAndLine:
        drawMiddleBars(picture);
        drawLine(picture, m_secondColour);
        break;
    // setMode() and read() accept any number, and an unknown mode shows the background alone.
    default:
        break;
    }
}

bool Scope::read(StreamReader& in)
{
    if (!Control::read(in))
        return false;
    const std::uint32_t version = in.readU32();
    switch (version) {
    case 4:
        m_colour = in.readU32();
        m_secondColour = in.readU32();
        m_mode = in.readU32();
        m_background.read(in);
        break;
    // This layout holds a one-byte flag instead of a mode. It can only yield Bars or Line, and
    // neither uses the second colour, which therefore stays unchanged.
    case 3:
        m_colour = in.readU32();
        m_mode = in.readU8() != 0 ? Bars : Line;
        m_background.read(in);
        break;
    case 2:
        m_colour = in.readU32();
        m_secondColour = m_colour;
        m_background.setMode(0);
        break;
    // Nothing more is read from the stream here, so the current colour is kept and copied to the
    // second one.
    case 1:
        m_secondColour = m_colour;
        m_background.setMode(0);
        break;
    default:
        return false;
    }
    return in.ok();
}

bool Scope::write(StreamReader& out) const
{
    Control::write(out);
    // The newest layout is the one written; the fields must stay in the order that case 4 of
    // read() expects.
    out.writeU32(4);
    out.writeU32(m_colour);
    out.writeU32(m_secondColour);
    out.writeU32(m_mode);
    m_background.write(out);
    return out.ok();
}

void registerScope()
{
    registerControlClass("Scope", Scope::create);
    registerControlClass("scope.dll", Scope::create);
}

} // namespace vgl
