/*
 * Turns tags and values into patch text lines. Every method ends in line(), which appends to a
 * string or writes to the stream. Element and value names go in as given, and only the value
 * passed to text() is escaped. After a failed stream write m_ok stays false and later calls write
 * nothing.
 */
#include "Engine/Patch/PatchTextWriter.h"

#include "Engine/Base/CompressedStream.h"
#include "Engine/Base/String.h"
#include "Engine/Patch/PatchNumbers.h"

#include <charconv>
#include <cstdio>

namespace zorvik {

std::string patchVersionText(std::uint16_t version)
{
    // The longest result is "ff.ff", so 16 bytes suffice. The low byte is not padded: 0x0105 gives
    // "1.5".
    char text[16];
    std::snprintf(text, sizeof text, "%x.%x", static_cast<unsigned>(version >> 8),
        static_cast<unsigned>(version & 0xFF));
    return text;
}

std::string patchEscapedText(std::string_view text)
{
    String s(std::string(text).c_str());
    s.escapeXml();
    return s.c_str();
}

void PatchTextWriter::line(int level, std::string_view text)
{
    if (!m_ok)
        return;
    if (m_text) {
        // A level below zero counts as zero; cast directly it would become a huge count.
        m_text->append(level > 0 ? static_cast<std::size_t>(level) : 0, ' ');
        m_text->append(text);
        m_text->push_back('\n');
        return;
    }
    // %s needs a closing zero byte, which a string_view need not have.
    const std::string copy(text);
    m_ok = writeXmlLine(*m_stream, level, "%s", copy.c_str());
}

void PatchTextWriter::open(int level, std::string_view element, std::uint16_t version)
{
    line(level, "<" + std::string(element) + " version=\"" + patchVersionText(version) + "\">");
}

void PatchTextWriter::openIndexed(
    int level, std::string_view element, std::int64_t index, std::uint16_t version)
{
    line(level,
        "<" + std::string(element) + " index=\"" + std::to_string(index) + "\" version=\""
            + patchVersionText(version) + "\">");
}

void PatchTextWriter::shortForm(int level, std::string_view element, std::uint16_t version)
{
    line(level, "<" + std::string(element) + " version=\"" + patchVersionText(version) + "\"/>");
}

void PatchTextWriter::close(int level, std::string_view element)
{
    line(level, "</" + std::string(element) + ">");
}

void PatchTextWriter::text(int level, std::string_view name, std::string_view value)
{
    if (!m_ok)
        return;
    std::string l = "<V name=\"";
    l += name;
    l += "\" value=\"";
    l += patchEscapedText(value);
    l += "\"/>";
    line(level, l);
}

void PatchTextWriter::number(int level, std::string_view name, float value)
{
    if (m_ok)
        text(level, name, patchFloatText(static_cast<double>(value)));
}

void PatchTextWriter::integer(int level, std::string_view name, std::int64_t value)
{
    if (!m_ok)
        return;
    // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no zero byte, so
    // the length comes from r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    text(level, name, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void PatchTextWriter::flag(int level, std::string_view name, bool value)
{
    text(level, name, value ? "yes" : "no");
}

} // namespace zorvik
