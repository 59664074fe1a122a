// Writes patch text lines: opening and closing tags at an indent level and
// `V` lines one level deeper. Numbers are written independently of the
// process locale; texts are escaped as the scanner reads them back. The first
// failed write is remembered and every later line is skipped.
//
//   PatchTextWriter out(stream);
//   out.open(1, "FXDelay", 0x50);
//   out.number(2, "time", delay.time);
//   out.close(1, "FXDelay");
//   if (!out.ok()) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

class CompressedStream;

/// "%x.%x" of a version word (0x0060 gives "0.60").
std::string patchVersionText(std::uint16_t version);
/// The text with the patch escapes applied (quote, apostrophe, ampersand,
/// less-than, bytes 0x80..0xFF).
std::string patchEscapedText(std::string_view text);

class PatchTextWriter {
public:
    explicit PatchTextWriter(CompressedStream& stream)
        : m_stream(&stream)
    {
    }
    /// Lines appended to `text` uncompressed, one blank per level before
    /// each: what two records would write, to compare them.
    explicit PatchTextWriter(std::string& text)
        : m_text(&text)
    {
    }

    bool ok() const { return m_ok; }

    /// One line as given (already escaped).
    void line(int level, std::string_view text);
    /// `<element version="x.y">`.
    void open(int level, std::string_view element, std::uint16_t version);
    /// `<element index="i" version="x.y">`.
    void openIndexed(int level, std::string_view element, std::int64_t index, std::uint16_t version);
    /// `<element version="x.y"/>`: the short form of an absent module.
    void shortForm(int level, std::string_view element, std::uint16_t version);
    void close(int level, std::string_view element);

    /// `<V name="name" value="text"/>`, the value escaped.
    void text(int level, std::string_view name, std::string_view value);
    /// "%.23g" of the float widened to double.
    void number(int level, std::string_view name, float value);
    /// "%d".
    void integer(int level, std::string_view name, std::int64_t value);
    /// "yes" or "no".
    void flag(int level, std::string_view name, bool value);

    /// `<element>`, entry(i) for each of count entries and `</element>`;
    /// `<element/>` when count is 0.
    template <typename Entry>
    void container(int level, std::string_view element, std::int32_t count, Entry entry)
    {
        const std::string name(element);
        if (count <= 0) {
            line(level, "<" + name + "/>");
            return;
        }
        line(level, "<" + name + ">");
        for (std::int32_t i = 0; i < count && m_ok; ++i)
            entry(i);
        line(level, "</" + name + ">");
    }

private:
    CompressedStream* m_stream = nullptr;
    std::string* m_text = nullptr;
    bool m_ok = true;
};

} // namespace zorvik
