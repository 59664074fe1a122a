/*
 * Holds a text in one heap buffer that the object owns through m_text, which is null while nothing
 * is stored. New buffers come from allocateBuffer, mostly by way of duplicate, and replaceBuffer
 * swaps them in and frees the old one. Methods that build a new text finish its buffer before the
 * swap, so a failed allocation leaves the old text in place. Trimming, upper-casing and file name
 * cleaning work in the existing buffer.
 */
#include "Engine/Base/String.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorvik {

namespace {

// The n characters need no terminator behind them, so truncate and left can pass a length shorter
// than the text. The caller owns the result.
char* duplicate(const char* text, std::size_t n)
{
    char* b = String::allocateBuffer(n + 1);
    std::memcpy(b, text, n);
    b[n] = '\0';
    return b;
}

} // namespace

char* String::allocateBuffer(std::size_t n)
{
    // Like operator new: give the installed new-handler (the platform's
    // out-of-memory handling) its chance, then fail with std::bad_alloc.
    for (;;) {
        // A size of 0 is raised to 1 because calloc may answer it with null, which would look like
        // a failure here. The memory comes zeroed, and assignChar relies on that for its
        // terminator.
        if (void* p = std::calloc(n == 0 ? 1 : n, 1))
            return static_cast<char*>(p);
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

String::String(const char* text)
{
    if (text)
        m_text = duplicate(text, std::strlen(text));
}

String::String(const String& other)
{
    if (!other.isEmpty())
        m_text = duplicate(other.m_text, std::strlen(other.m_text));
}

String::String(String&& other) noexcept
    : m_text(other.m_text)
{
    // If the source kept its pointer, both destructors would free the same buffer.
    other.m_text = nullptr;
}

String::~String()
{
    clear();
}

void String::clear() noexcept
{
    std::free(m_text);
    m_text = nullptr;
}

// Takes ownership of buffer, which must come from the malloc family because std::free ends it. It
// must not be the present m_text, or the String would keep freed memory.
void String::replaceBuffer(char* buffer) noexcept
{
    std::free(m_text);
    m_text = buffer;
}

String& String::operator=(const String& other)
{
    if (this == &other)
        return *this;
    if (other.isEmpty())
        clear();
    else
        replaceBuffer(duplicate(other.m_text, std::strlen(other.m_text)));
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    if (this != &other) {
        replaceBuffer(other.m_text);
        other.m_text = nullptr;
    }
    return *this;
}

String& String::operator=(const char* text)
{
    // Covers the own buffer and null assigned to null. A pointer further inside the own text works
    // too, since duplicate copies it before the old buffer is freed.
    if (text == m_text)
        return *this;
    if (!text)
        clear();
    else
        replaceBuffer(duplicate(text, std::strlen(text)));
    return *this;
}

String String::fromChar(char c)
{
    String s;
    s.assignChar(c);
    return s;
}

String String::concat(const String& a, const String& b)
{
    String s(a);
    s.append(b);
    return s;
}

void String::assignChar(char c)
{
    char* b = allocateBuffer(2);
    b[0] = c;
    replaceBuffer(b);
}

void String::adopt(char* buffer) noexcept
{
    // Adopting the buffer already held must do nothing: replaceBuffer would free it and keep the
    // pointer.
    if (buffer != m_text)
        replaceBuffer(buffer);
}

// The caller becomes the owner and must end the buffer with std::free or hand it to adopt; the
// result may be null.
char* String::release() noexcept
{
    char* b = m_text;
    m_text = nullptr;
    return b;
}

std::size_t String::length() const noexcept
{
    return m_text ? std::strlen(m_text) : 0;
}

void String::append(const String& other)
{
    if (other.isEmpty())
        return;
    appendText(other.m_text);
}

void String::appendText(const char* text)
{
    if (!text)
        return;
    const std::size_t add = std::strlen(text);
    if (isEmpty()) {
        // Appending an empty text to an empty String leaves a buffer with an
        // empty text; otherwise this becomes a copy.
        replaceBuffer(duplicate(text, add));
        return;
    }
    if (add == 0)
        return;
    const std::size_t have = std::strlen(m_text);
    // The text may point into m_text, as when a String is appended to itself, so the old buffer is
    // freed only after both parts are copied.
    char* b = allocateBuffer(have + add + 1);
    std::memcpy(b, m_text, have);
    std::memcpy(b + have, text, add);
    b[have + add] = '\0';
    replaceBuffer(b);
}

void String::truncate(std::size_t n)
{
    if (length() > n)
        replaceBuffer(duplicate(m_text, n));
}

void String::trimRight() noexcept
{
    if (!m_text)
        return;
    std::size_t n = std::strlen(m_text);
    // A text of nothing but blanks ends up empty, with its buffer still allocated.
    while (n > 0) {
        const char c = m_text[n - 1];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
            m_text[--n] = '\0';
        else
            break;
    }
}

void String::toUpper() noexcept
{
    if (!m_text)
        return;
    for (char* p = m_text; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
}

void String::replaceIllegalFileNameChars(bool withDot) noexcept
{
    if (!m_text)
        return;
    const char* set = withDot ? "\\/:*?\"<>|." : "\\/:*?\"<>|";
    // The loop stops before the terminator, which strchr would otherwise find at the end of the
    // set.
    for (char* p = m_text; *p; ++p)
        if (std::strchr(set, *p))
            *p = '_';
}

// Works in two passes: the first adds up the growth, the second writes into a buffer of exactly
// that size, so both must agree on the length of each replacement. The text a&b has extra 4 and
// grows from 3 characters to 7. A second call escapes the new ampersands again.
void String::escapeXml()
{
    if (isEmpty())
        return;
    std::size_t extra = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(m_text); *p; ++p) {
        switch (*p) {
        case '"':
        case '\'':
            extra += 5;
            break;
        case '&':
            extra += 4;
            break;
        case '<':
            extra += 3;
            break;
        default:
            if (*p >= 128)
                extra += 5;
        }
    }
    if (extra == 0)
        return;
    const std::size_t n = std::strlen(m_text);
    char* b = allocateBuffer(n + extra + 1);
    char* o = b;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(m_text); *p; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&apos;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        default:
            break;
        }
        if (entity) {
            const std::size_t l = std::strlen(entity);
            std::memcpy(o, entity, l);
            o += l;
        } else if (*p >= 128) {
            // Always six characters: "&#" three digits ";".
            o[0] = '&';
            o[1] = '#';
            // The digits are those of the byte's value: 233 gives 2, 3 and 3.
            o[2] = static_cast<char>('0' + *p / 100);
            o[3] = static_cast<char>('0' + (*p / 10) % 10);
            o[4] = static_cast<char>('0' + *p % 10);
            o[5] = ';';
            o += 6;
        } else {
            *o++ = static_cast<char>(*p);
        }
    }
    *o = '\0';
    replaceBuffer(b);
}

char String::charAt(long pos) const noexcept
{
    if (isEmpty())
        return 0;
    const long n = static_cast<long>(std::strlen(m_text));
    // Position -1 means the last character; any other position outside the text gives 0.
    if (pos == -1)
        return m_text[n - 1];
    if (pos < 0 || pos >= n)
        return 0;
    return m_text[pos];
}

long String::find(const char* text, long from) const noexcept
{
    if (isEmpty() || !text)
        return -1;
    const long n = static_cast<long>(std::strlen(m_text));
    // A from of 0 or -1 searches the whole text; any other value starts one behind it, so 4 starts
    // at index 5.
    const long start = from == 0 ? 0 : from + 1;
    if (start < 0 || start > n)
        return -1;
    const char* hit = std::strstr(m_text + start, text);
    return hit ? static_cast<long>(hit - m_text) : -1;
}

String String::left(long n) const
{
    String s;
    if (isEmpty() || n <= 0)
        return s;
    const std::size_t have = std::strlen(m_text);
    // Clamped: asking for more than there is gives the whole text.
    const std::size_t take = static_cast<std::size_t>(n) < have ? static_cast<std::size_t>(n) : have;
    s.m_text = duplicate(m_text, take);
    return s;
}

bool String::format(const char* fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    const bool ok = formatV(fmt, args);
    va_end(args);
    return ok;
}

bool String::formatV(const char* fmt, std::va_list args)
{
    if (!fmt)
        return false;
    // vsnprintf uses up the list it is given, so measuring and filling each get a copy.
    std::va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0)
        return false;
    char* b = allocateBuffer(static_cast<std::size_t>(n) + 1);
    std::va_list fill;
    va_copy(fill, args);
    const int written = std::vsnprintf(b, static_cast<std::size_t>(n) + 1, fmt, fill);
    va_end(fill);
    if (written != n) {
        std::free(b);
        return false;
    }
    // The old text is freed only now, so an argument may point into it, and a failed format leaves
    // it unchanged.
    replaceBuffer(b);
    return true;
}

// Keeps the first three characters, three dots and as long a tail as fits. If each character is 1
// wide and maxWidth is 10, abcdefghijklmno has a head of 6 and room for 4, which gives abc...lmno.
// Texts under five characters, and those whose head alone fills maxWidth, come back whole.
String String::abbreviate(int (*widthFn)(const char*, void*), int maxWidth, void* user) const
{
    if (isEmpty() || !widthFn)
        return *this;
    const long n = static_cast<long>(std::strlen(m_text));
    if (n < 5 || widthFn(m_text, user) <= maxWidth)
        return *this;
    char head[7];
    std::memcpy(head, m_text, 3);
    std::memcpy(head + 3, "...", 4);
    const int headWidth = widthFn(head, user);
    if (headWidth >= maxWidth)
        return *this;
    const int room = maxWidth - headWidth;
    long k = n - 2;
    // k stops at the first tail that is too wide, or at 3, so the tail used starts at k + 1.
    while (k > 3 && widthFn(m_text + k, user) <= room)
        --k;
    String s(head);
    s.appendText(m_text + k + 1);
    return s;
}

bool String::operator==(const String& other) const noexcept
{
    return std::strcmp(c_str(), other.c_str()) == 0;
}

// The size picks the form: 1500 prints as 1.5k, 12.34 as 12.3 and 0.25 as 0.25, with blanks in
// front to make the number five characters wide. Negative values take the last form.
String formatNumber(float value)
{
    char buf[64];
    if (value >= 1000.0f)
        std::snprintf(buf, sizeof buf, "%5.1fk", static_cast<double>(value) * 0.001);
    else if (value >= 1.0f)
        std::snprintf(buf, sizeof buf, "%5.1f", static_cast<double>(value));
    else
        std::snprintf(buf, sizeof buf, "%5.2f", static_cast<double>(value));
    // The display form always uses '.', whatever locale the process runs in.
    const char* point = std::localeconv()->decimal_point;
    if (point && point[0] && !(point[0] == '.' && point[1] == '\0')) {
        const std::size_t pl = std::strlen(point);
        char* hit = std::strstr(buf, point);
        if (hit) {
            *hit = '.';
            // A locale's point may be several bytes long; the rest moves up behind the single '.',
            // terminator included.
            std::memmove(hit + 1, hit + pl, std::strlen(hit + pl) + 1);
        }
    }
    return String(buf);
}

} // namespace zorvik
