/*
 * Compares and converts four-character codes, file types and version stamps on top of small
 * stateless string helpers. Codes are padded with spaces when built, so equality and word() can
 * work on all four bytes. A file type matches by its code or through its extension list, one
 * string such as ".aif;.aiff" that is cut up on demand. Names are divided by splitName, and
 * extensions keep their dot throughout.
 */
#include "loopslice/kestrum/Codes.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace NSKestrum {

CFourCharCode::CFourCharCode(char a, char b, char c, char d)
{
    const char in[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        c_[i] = in[i] == '\0' ? ' ' : in[i];
}

CFourCharCode::CFourCharCode(const char* text)
    : CFourCharCode(' ', ' ', ' ', ' ')
{
    bool ended = false;
    // Once the terminator is seen, text is not read again, so "CAT" is padded to "CAT " without
    // running past a short string.
    for (int i = 0; i < 4; ++i) {
        if (!ended && text[i] == '\0')
            ended = true;
        c_[i] = ended ? ' ' : text[i];
    }
}

CFourCharCode CFourCharCode::fromWord(uint32_t w)
{
    // Zero bytes turn into spaces here, so 0x43415400 becomes "CAT " and word() then returns
    // 0x43415420.
    return CFourCharCode(char(w >> 24), char(w >> 16), char(w >> 8), char(w));
}

bool CFourCharCode::operator==(const CFourCharCode& o) const
{
    return std::memcmp(c_, o.c_, 4) == 0;
}

uint32_t CFourCharCode::word() const
{
    // The casts to uint8_t stop a negative char from spreading its sign over the higher bytes.
    return (uint32_t(uint8_t(c_[0])) << 24) | (uint32_t(uint8_t(c_[1])) << 16)
        | (uint32_t(uint8_t(c_[2])) << 8) | uint8_t(c_[3]);
}

void CVersion::read(CMedia& media)
{
    // The stamp takes five bytes from the media; the fifth is consumed but not stored.
    uint8_t b[5];
    media.read(5, b);
    if (b[0] != 0xBC)
        throw XBadFormat();
    major_ = b[1];
    minor_ = b[2];
    bugFix_ = b[3];
}

int CFileType::extensionCount() const
{
    // Counts separators, so an empty list still reports one (empty) extension.
    return countChars(extensions_, ";") + 1;
}

std::string CFileType::extensionAt(int i) const
{
    // Skips i separators: for ".aif;.aiff" and i = 1, p moves to 5 and the token is ".aiff". An
    // index past the list gives "".
    std::size_t p = 0;
    for (int k = 0; k < i; ++k) {
        p = extensions_.find(';', p);
        if (p == std::string::npos)
            return "";
        ++p;
    }
    return tokenFrom(extensions_, p, ";");
}

bool CFileType::hasExtension(const std::string& fileName) const
{
    std::string base, ext;
    splitName(fileName, base, ext);
    for (int i = 0; i < extensionCount(); ++i)
        if (compareNoCase(ext, extensionAt(i)) == 0)
            return true;
    return false;
}

// Types with different codes are still equal when they share one extension, so equality is not
// transitive. Empty entries are passed over, as they would match any name without an extension.
bool CFileType::operator==(const CFileType& other) const
{
    if (code_ == other.code_)
        return true;
    for (int i = 0; i < extensionCount(); ++i) {
        const std::string ext = extensionAt(i);
        if (!ext.empty() && other.hasExtension(sanitizeFileName(ext)))
            return true;
    }
    return false;
}

void splitName(const std::string& name, std::string& base, std::string& extension)
{
    const std::size_t dot = name.rfind('.');
    // The limit of 8 includes the dot: "loop.aiff" splits into "loop" and ".aiff", while a longer
    // tail such as ".backup12" stays in the base.
    if (dot != std::string::npos && name.size() - dot <= 8) {
        base = name.substr(0, dot);
        extension = name.substr(dot);
    } else {
        base = name;
        extension.clear();
    }
}

namespace {
bool isReserved(char c)
{
    // strchr also finds the terminator, so '\0' has to be excluded first.
    return c != '\0' && std::strchr("*?<>\"|\\/:", c) != nullptr;
}
} // namespace

std::string sanitizeFileName(const std::string& name)
{
    std::string base, ext;
    splitName(name, base, ext);
    for (char& c : base) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 1 && u <= 25) || (u >= 27 && u <= 31) || isReserved(c))
            c = '_';
    }
    for (char& c : ext) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 1 && u <= 31) || isReserved(c))
            c = '_';
    }
    return base + ext;
}

int compareNoCase(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // With an equal common prefix the shorter string sorts first.
    return a.size() < b.size() ? -1 : 1;
}

void replaceChars(std::string& s, const std::string& set, char c)
{
    for (char& x : s)
        if (set.find(x) != std::string::npos)
            x = c;
}

int countChars(const std::string& s, const std::string& set)
{
    int n = 0;
    for (char x : s)
        if (set.find(x) != std::string::npos)
            ++n;
    return n;
}

std::string tokenFrom(const std::string& s, std::size_t p, const std::string& delimiters)
{
    if (p >= s.size())
        return "";
    const std::size_t e = s.find_first_of(delimiters, p);
    return s.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

bool parseLeadingInteger(const std::string& text, long& value, std::size_t& end)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == ','))
        ++i;
    const std::size_t first = i;
    while (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == first && (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))))
        return false;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    // Conversion starts at the sign or first digit: " ,42 x" gives value 42 and end 4, the index
    // after the last digit.
    value = std::strtol(text.c_str() + first, nullptr, 10);
    end = i;
    return true;
}

// dst needs room for n + 1 characters, and for one even when n is zero or negative.
void copyBounded(char* dst, const char* src, int n)
{
    if (n <= 0) {
        dst[0] = '\0';
        return;
    }
    int i = 0;
    for (; i < n && src[i] != '\0'; ++i)
        dst[i] = src[i];
    dst[i] = '\0';
}

} // namespace NSKestrum
