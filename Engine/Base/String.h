// The engine's own text class.
//
// A String owns exactly one heap buffer holding a NUL-terminated text of 8-bit
// characters, allocated to the exact size (length + 1); a null buffer is the
// empty String. Copies are deep; no buffer is ever shared. A String may also
// hold a non-null buffer with an empty text (fromChar(0), formatting an empty
// result); every operation treats that as empty.
//
// Threads: a String is used by one thread at a time and never on the audio
// thread (every length change allocates).
//
// Allocation failure throws std::bad_alloc, which ends in the platform's
// out-of-memory handling; String itself reports no errors.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace zorvik {

class String {
public:
    String() noexcept = default;
    String(const char* text); // NOLINT: implicit by design, a null pointer gives the empty String
    String(const String& other);
    String(String&& other) noexcept;
    ~String();

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text);

    /// A one-character String; fromChar(0) gives a buffer whose text is empty.
    static String fromChar(char c);
    /// A new String holding a followed by b.
    static String concat(const String& a, const String& b);

    /// Replaces the text by the single character c.
    void assignChar(char c);
    /// Releases the current buffer and takes ownership of a buffer allocated
    /// with std::malloc (or String::allocateBuffer).
    void adopt(char* buffer) noexcept;
    /// Hands the buffer (std::malloc'ed) to the caller; this String becomes null.
    char* release() noexcept;
    /// Frees the buffer; the String becomes null (the explicit form of the destructor's work).
    void clear() noexcept;
    /// A std::malloc'ed buffer of n bytes, zero-filled; throws std::bad_alloc on failure.
    static char* allocateBuffer(std::size_t n);

    // Editing in place.
    void append(const String& other);
    void appendText(const char* text);
    /// Keeps the first n characters when the text is longer than n.
    void truncate(std::size_t n);
    /// Overwrites trailing white space with NUL (the buffer is not shrunk).
    void trimRight() noexcept;
    /// Upper-cases a..z in place (C-locale rule).
    void toUpper() noexcept;
    /// Replaces \ / : * ? " < > | (and '.' when withDot) by '_' in place.
    void replaceIllegalFileNameChars(bool withDot) noexcept;
    /// Replaces " ' & < and every character from 128 to 255 by XML entities.
    void escapeXml();

    // Queries.
    const char* c_str() const noexcept { return m_text ? m_text : ""; }
    /// The raw buffer pointer (null for the empty String).
    const char* buffer() const noexcept { return m_text; }
    std::size_t length() const noexcept;
    bool isEmpty() const noexcept { return m_text == nullptr || m_text[0] == '\0'; }
    /// The character at pos; -1 is the last character; 0 for an empty String or
    /// a position outside the text.
    char charAt(long pos) const noexcept;
    /// Offset of the first occurrence of text, searching from the start when
    /// from is 0 and from offset from + 1 otherwise; -1 when there is none.
    long find(const char* text, long from = 0) const noexcept;
    /// The first n characters; n beyond the length is clamped to the length.
    String left(long n) const;

    /// Replaces the text by the printf-style formatting of the arguments, of
    /// any length. On a formatting error the String is left unchanged and false
    /// is returned.
    bool format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool formatV(const char* fmt, std::va_list args);

    /// Shortens the text with "..." so that widthFn of the result fits maxWidth.
    String abbreviate(int (*widthFn)(const char* text, void* user), int maxWidth, void* user = nullptr) const;

    bool operator==(const String& other) const noexcept;
    bool operator!=(const String& other) const noexcept { return !(*this == other); }

private:
    void replaceBuffer(char* buffer) noexcept;

    char* m_text = nullptr;
};

/// Display form of a parameter value: "%5.1fk" from 1000 up (value * 0.001),
/// "%5.1f" from 1 up, "%5.2f" below 1 (negative values and NaN included).
/// Always written with a '.' whatever the process locale.
String formatNumber(float value);

} // namespace zorvik
