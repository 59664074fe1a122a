#pragma once
// Four-character codes, version numbers, file types and the small text
// utilities of the base library.

#include <cstdint>
#include <string>

#include "loopslice/kestrum/Media.h"

namespace NSKestrum {

class CFourCharCode {
public:
    CFourCharCode()
        : CFourCharCode(' ', ' ', ' ', ' ')
    {
    }
    CFourCharCode(char a, char b, char c, char d);
    /// From the first four characters of text (missing ones are NULs, stored as spaces).
    explicit CFourCharCode(const char* text);
    /// From a big-endian 32-bit word as read from a file.
    static CFourCharCode fromWord(uint32_t word);
    virtual ~CFourCharCode() = default;
    CFourCharCode(const CFourCharCode&) = default;
    CFourCharCode& operator=(const CFourCharCode&) = default;

    bool operator==(const CFourCharCode& other) const;
    bool operator!=(const CFourCharCode& other) const { return !(*this == other); }
    std::string toString() const { return std::string(c_, 4); }
    uint32_t word() const;

private:
    char c_[4];
};

class CResourceType : public CFourCharCode {
public:
    using CFourCharCode::CFourCharCode;
};

class CVersion {
public:
    CVersion() = default;
    CVersion(int major, int minor, int bugFix = 0)
        : major_(uint8_t(major))
        , minor_(uint8_t(minor))
        , bugFix_(uint8_t(bugFix))
    {
    }
    virtual ~CVersion() = default;
    CVersion(const CVersion&) = default;
    CVersion& operator=(const CVersion&) = default;

    /// Five bytes: 0xBC, major, minor, bug-fix, one unused byte.
    void read(CMedia& media);
    uint32_t number() const { return (uint32_t(major_) << 16) | (uint32_t(minor_) << 8) | bugFix_; }
    int major() const { return major_; }
    int minor() const { return minor_; }
    int bugFix() const { return bugFix_; }
    bool operator>=(const CVersion& o) const { return number() >= o.number(); }
    bool operator<=(const CVersion& o) const { return number() <= o.number(); }
    bool operator==(const CVersion& o) const { return number() == o.number(); }
    bool isSupportedBy(const CVersion& minimum, const CVersion& maximum) const
    {
        return *this >= minimum && major_ <= maximum.major_;
    }

private:
    uint8_t major_ = 0;
    uint8_t minor_ = 0;
    uint8_t bugFix_ = 0;
    uint8_t reserved_ = 0;
    int32_t stage_ = 4;
};

class CFileType {
public:
    CFileType()
        : code_('?', '?', '?', '?')
    {
    }
    CFileType(std::string description, std::string extensions, CFourCharCode code)
        : description_(std::move(description))
        , extensions_(std::move(extensions))
        , code_(code)
    {
    }
    virtual ~CFileType() = default;
    CFileType(const CFileType&) = default;
    CFileType& operator=(const CFileType&) = default;

    const std::string& description() const { return description_; }
    const CFourCharCode& code() const { return code_; }
    int extensionCount() const;
    std::string extensionAt(int i) const;
    bool hasExtension(const std::string& fileName) const;
    bool operator==(const CFileType& other) const;

private:
    std::string description_;
    std::string extensions_;
    CFourCharCode code_;
};

/// Extension = the text from the last "." when it is at most 8 characters
/// long (dot included); otherwise the whole name is the base.
void splitName(const std::string& name, std::string& base, std::string& extension);
/// Replaces control and reserved characters with underscores.
std::string sanitizeFileName(const std::string& name);
/// -1, 0 or 1 after lower-casing; a prefix is smaller.
int compareNoCase(const std::string& a, const std::string& b);
void replaceChars(std::string& s, const std::string& set, char c);
int countChars(const std::string& s, const std::string& set);
std::string tokenFrom(const std::string& s, std::size_t p, const std::string& delimiters);
bool parseLeadingInteger(const std::string& text, long& value, std::size_t& end);
/// Copies at most n characters of src and terminates dst; n <= 0 gives "".
void copyBounded(char* dst, const char* src, int n);

} // namespace NSKestrum
