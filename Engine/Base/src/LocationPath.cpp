/*
 * Keeps a location as a list of typed items and converts that list to and from text. Text enters
 * through fromText or parse in a caller-chosen separator style, or through deserialize from the
 * compact '@' form, and leaves through toText, toShownText, toNativePath or serialize. The first
 * item of a kind above 5 marks where a path enters a container; the make methods build such paths,
 * and the split methods take them apart into the container file and the part inside it. One
 * process-wide setting, the written format version, selects how file items are serialized.
 */
#include "Engine/Base/LocationPath.h"

#include "VolumeNumber.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zorvik {

namespace {

// Shared by the whole process and read each time a file item is serialized. From 0x80 on a file
// item is written as 'F' with its index; below that, as with this start value, it is written as
// 'f' and the index is lost.
std::atomic<int> g_writtenPatchFormatVersion{0x70};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Changes ASCII letters alone and does not consult the locale, so bytes above 127 pass through
// unchanged.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads a fixed-width decimal field of exactly `width` digits; with allowMinus
// the first character may be '-' (then width - 1 digits follow).
bool readField(const char* t, std::size_t avail, std::size_t width, bool allowMinus, std::int32_t& out)
{
    // Checked before t[0] is touched, so a field at the very end of the input is refused without
    // reading past it.
    if (avail < width || width == 0)
        return false;
    std::size_t i = 0;
    bool negative = false;
    if (allowMinus && t[0] == '-') {
        negative = true;
        i = 1;
        // A lone '-' with no room for a digit is not a number.
        if (width < 2)
            return false;
    }
    std::int32_t v = 0;
    for (; i < width; ++i) {
        if (!isDigit(t[i]))
            return false;
        // There is no overflow check here. The callers in this code use widths of 3 and 5, so the
        // value stays at or below 99999; a width of 10 or more could overflow 32 bits.
        v = v * 10 + (t[i] - '0');
    }
    // out is written on success alone, so a failed read leaves the caller's value as it was. With
    // width 5 and allowMinus, "-0012" gives -12.
    out = negative ? -v : v;
    return true;
}

// Compares the lengths first, so the loop can index both texts by one counter. Without case
// sensitivity just A-Z and a-z are matched; accented letters must be identical bytes.
bool equalNames(const String& a, const String& b, bool caseSensitive)
{
    const std::size_t la = a.length();
    if (la != b.length())
        return false;
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    for (std::size_t i = 0; i < la; ++i) {
        if (caseSensitive ? pa[i] != pb[i] : lowerAscii(pa[i]) != lowerAscii(pb[i]))
            return false;
    }
    return true;
}

// The text of a String cut at its last '.', unchanged when there is none.
void cutAtLastDot(String& s)
{
    // "kick.v2.wav" becomes "kick.v2", and ".wav" becomes an empty text because its last dot is
    // also its first character.
    const char* t = s.c_str();
    const char* dot = std::strrchr(t, '.');
    if (dot)
        s = s.left(static_cast<long>(dot - t));
}

String textRange(const char* t, std::size_t n)
{
    // The range's text up to its first NUL, copied once into the String's
    // own (zero-filled) buffer.
    const void* nul = std::memchr(t, '\0', n);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - t) : n;
    // The extra byte is for the terminating NUL. The memcpy below does not write it; it comes from
    // the buffer being zero-filled.
    char* buffer = String::allocateBuffer(length + 1);
    std::memcpy(buffer, t, length);
    String s;
    // adopt hands the buffer to s, so it is not freed here.
    s.adopt(buffer);
    return s;
}

bool isContainerKind(std::int16_t kind)
{
    // A range test, so it depends on the four container kinds standing next to each other in the
    // enum, from kSf2Item to kAkaiItem.
    return kind >= LocationItem::kSf2Item && kind <= LocationItem::kAkaiItem;
}

} // namespace

// Defined with the AKAI location code.
std::int32_t akaiFindDeviceForSpec(const char* spec);

void setWrittenPatchFormatVersion(int version)
{
    // Relaxed order is enough because the version stands alone: no other data is published through
    // it.
    g_writtenPatchFormatVersion.store(version, std::memory_order_relaxed);
}

int writtenPatchFormatVersion()
{
    return g_writtenPatchFormatVersion.load(std::memory_order_relaxed);
}

// Tells whether a name can stand as a single step of a path. A '/' would split it into several
// steps, and "." or ".." would point to another directory. An empty name passes, so callers that
// need a real name test the length themselves, as toNativePath does.
bool isSafeItemName(std::int16_t kind, const char* name, std::size_t length)
{
    // Comes before the exception for kAkaiItem, so a NUL is refused for every kind.
    if (std::memchr(name, '\0', length))
        return false;
    if (kind == LocationItem::kAkaiItem)
        return true; // a device spec text, e.g. the path of a disk image
    if (std::memchr(name, '/', length))
        return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// LocationItem

void LocationItem::clear()
{
    kind = kNone;
    subkind = 0;
    // -1 means that no index is known; it is also what remains after reading an 'f' item, which
    // carries none.
    index = -1;
    name.clear();
    memberName.clear();
}

// Appends the item to out as a letter, fixed-width decimal lengths and then the bare texts, so
// names need no escaping. A directory "Bass" becomes "d004Bass". The checks that can fail come
// before the first append, so on false out is unchanged.
bool LocationItem::serialize(std::string& out) const
{
    const std::size_t nl = name.length();
    const std::size_t ml = memberName.length();
    // Lengths are written in three digits; longer names cannot be stored.
    if (nl > 999 || ml > 999)
        return false;
    char head[32];
    switch (kind) {
    case kVolume:
    case kDirectory:
    case kSf2Item:
    case kContainerItem:
    case kGigaItem: {
        const char letter = kind == kVolume ? 'v'
            : kind == kDirectory            ? 'd'
            : kind == kSf2Item              ? 's'
            : kind == kContainerItem        ? 'm'
                                            : 'g';
        std::snprintf(head, sizeof head, "%c%03d", letter, static_cast<int>(nl));
        out += head;
        out += name.c_str();
        return true;
    }
    case kParent:
        out += 'b';
        return true;
    // A file "a.wav" with index 12 and no member name is written as "F00012005000a.wav", or as
    // "f005000a.wav" below version 0x80. Both lengths come before both texts.
    case kFile:
        if (writtenPatchFormatVersion() >= 0x80) {
            // The index has exactly five characters, sign included: -1 is written as "-0001". A
            // value outside this range would need a sixth character and shift everything the
            // reader takes after it.
            if (index < -9999 || index > 99999)
                return false;
            std::snprintf(head, sizeof head, "F%05d%03d%03d", static_cast<int>(index), static_cast<int>(nl),
                static_cast<int>(ml));
        } else {
            std::snprintf(head, sizeof head, "f%03d%03d", static_cast<int>(nl), static_cast<int>(ml));
        }
        out += head;
        out += name.c_str();
        out += memberName.c_str();
        return true;
    case kAkaiItem: {
        // Other subkinds get 'X', which parse turns into subkind 0, so their original number does
        // not survive a round trip.
        const char letter = subkind == kAkaiDrive ? 'd'
            : subkind == kAkaiScsi                ? 's'
            : subkind == kAkaiImage               ? 'i'
                                                  : 'X';
        std::snprintf(head, sizeof head, "a%c%03d", letter, static_cast<int>(nl));
        out += head;
        out += name.c_str();
        return true;
    }
    default:
        // It still counts as success, so a path with a kNone item serializes without it and reads
        // back one item shorter.
        return true; // other kinds write nothing
    }
}

bool LocationItem::serialize(String& out) const
{
    // Works on a copy, so out keeps its old text when the item cannot be written.
    std::string s(out.c_str());
    if (!serialize(s))
        return false;
    out = s.c_str();
    return true;
}

// Reads one item from the front of t and returns how many characters it used, or 0 for damaged
// input. The item is cleared first, so nothing from a previous use shows through. kind is set
// after the texts have been read; a call that returns 0 may leave an index or a name behind, so
// the item must not be used then.
std::size_t LocationItem::parse(const char* t, std::size_t avail)
{
    clear();
    if (!t || avail == 0)
        return 0;
    std::size_t pos = 0;
    std::int32_t value = 0;
    // An optional prefix of 'x' and a five-character signed number sets the index for the item
    // that follows, six characters in all. serialize does not write this prefix. A later 'F' field
    // overwrites the index it gave.
    if (t[0] == 'x') {
        if (!readField(t + 1, avail - 1, 5, true, value))
            return 0;
        index = value;
        pos = 6;
        // The prefix needs an item letter behind it; without this test the next line would read
        // past the input.
        if (pos >= avail)
            return 0;
    }
    const char c = t[pos++];
    auto readName = [&](String& into, std::int32_t length) -> bool {
        // Compares against what is left instead of adding to pos, so a length larger than the
        // input is refused before any text is read.
        if (length < 0 || static_cast<std::size_t>(length) > avail - pos)
            return false;
        into = textRange(t + pos, static_cast<std::size_t>(length));
        // textRange stops at a NUL, so a text containing one would be stored shorter than its
        // declared length. Such an item is refused as damaged.
        if (std::memchr(t + pos, '\0', static_cast<std::size_t>(length)))
            return false;
        pos += static_cast<std::size_t>(length);
        return true;
    };
    std::int32_t nameLength = 0;
    std::int32_t memberLength = 0;
    switch (c) {
    case 'v':
    case 'd':
    case 's':
    case 'm':
    case 'g':
        if (!readField(t + pos, avail - pos, 3, false, nameLength))
            return 0;
        pos += 3;
        if (!readName(name, nameLength))
            return 0;
        kind = c == 'v' ? kVolume
            : c == 'd'  ? kDirectory
            : c == 's'  ? kSf2Item
            : c == 'm'  ? kContainerItem
                        : kGigaItem;
        break;
    case 'b':
        kind = kParent;
        break;
    case 'F':
        if (!readField(t + pos, avail - pos, 5, true, value))
            return 0;
        index = value;
        pos += 5;
        // After its index an 'F' item has the same layout as an 'f' item: two lengths, then two
        // texts.
        [[fallthrough]];
    case 'f':
        if (!readField(t + pos, avail - pos, 3, false, nameLength))
            return 0;
        pos += 3;
        if (!readField(t + pos, avail - pos, 3, false, memberLength))
            return 0;
        pos += 3;
        if (!readName(name, nameLength) || !readName(memberName, memberLength))
            return 0;
        kind = kFile;
        break;
    case 'a': {
        if (pos >= avail)
            return 0;
        const char letter = t[pos++];
        subkind = letter == 'd' ? kAkaiDrive : letter == 's' ? kAkaiScsi : letter == 'i' ? kAkaiImage : 0;
        if (!readField(t + pos, avail - pos, 3, false, nameLength))
            return 0;
        pos += 3;
        if (!readName(name, nameLength))
            return 0;
        kind = kAkaiItem;
        break;
    }
    default: {
        // Unknown letters are skipped as cleared items.
        clear();
        // pos is already behind the letter, so deserialize stores a kNone item and reads on from
        // the next character: "@zb" gives a kNone item and then a parent item.
        return pos;
    }
    }
    // Runs after the switch because the rule depends on the kind: a '/' is accepted in a kAkaiItem
    // and refused elsewhere.
    if (!isSafeItemName(kind, name.c_str(), name.length())) {
        clear();
        return 0;
    }
    return pos;
}

// Builds the one-letter-plus-text spec of a device item: a drive named "e" gives "dE", while the
// other two subkinds keep their name as it is. Other items and unknown subkinds give an empty
// text.
String LocationItem::akaiDeviceSpec() const
{
    String s;
    if (kind != kAkaiItem)
        return s;
    switch (subkind) {
    case kAkaiDrive:
        s.format("d%c", upperAscii(name.charAt(0)));
        break;
    case kAkaiScsi:
        s.format("s%s", name.c_str());
        break;
    case kAkaiImage:
        s.format("i%s", name.c_str());
        break;
    default:
        break;
    }
    return s;
}

// ---------------------------------------------------------------------------
// LocationPath: construction and queries

LocationPath::LocationPath(const String& name, bool isDirectory)
{
    // An empty name gives an empty path, not a path with one nameless item.
    if (!name.isEmpty())
        m_items.emplace_back(isDirectory ? LocationItem::kDirectory : LocationItem::kFile, name);
}

// The first item with a kind above 5 decides, even if more container items follow. Items up to 5
// are ordinary path steps, so a path made of these alone is kPlain.
int LocationPath::kind() const
{
    if (m_items.empty())
        return kEmpty;
    for (const LocationItem& it : m_items) {
        if (it.kind <= 5)
            continue;
        switch (it.kind) {
        case LocationItem::kSf2Item:
            return kInSf2;
        case LocationItem::kContainerItem:
            return kInContainer;
        case LocationItem::kGigaItem:
            return kInGiga;
        case LocationItem::kAkaiItem:
            return kOnAkai;
        default:
            return kPlain;
        }
    }
    return kPlain;
}

// Stops at the same item as kind(), so the two agree on where the container starts. Gives -1 when
// there is no such item or its kind is not one of the four container kinds.
int LocationPath::containerItemIndex() const
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].kind > 5)
            return isContainerKind(m_items[i].kind) ? static_cast<int>(i) : -1;
    return -1;
}

bool LocationPath::isAbsolute() const
{
    return !m_items.empty()
        && (m_items[0].kind == LocationItem::kVolume || m_items[0].kind == LocationItem::kAkaiItem);
}

bool LocationPath::endsWithFile() const
{
    return !m_items.empty() && m_items.back().kind == LocationItem::kFile;
}

String LocationPath::itemName(int i) const
{
    if (i < 0 || i >= count())
        return String();
    return m_items[static_cast<std::size_t>(i)].name;
}

std::int32_t LocationPath::fileItemIndex() const
{
    // 0 is returned for a path that does not end in a file, but a file may have index 0 too;
    // endsWithFile tells the two apart.
    return endsWithFile() ? m_items.back().index : 0;
}

String LocationPath::extension() const
{
    if (!endsWithFile())
        return String();
    const char* t = m_items.back().name.c_str();
    // The last dot counts: "a.tar.gz" gives "gz". A name without a dot and a name ending in one
    // both give an empty text.
    const char* dot = std::strrchr(t, '.');
    return dot ? String(dot + 1) : String();
}

String LocationPath::volumeName(bool driveLetterOnly) const
{
    if (!isAbsolute())
        return String();
    const String& n = m_items[0].name;
    // A volume name that is not one character long, including the empty name of a '/' root, is
    // reported as drive C when the caller can use just a letter.
    if (driveLetterOnly && n.length() != 1)
        return String("C");
    return n;
}

// Paths are compared item by item as stored, without resolving parents. Index and subkind count
// too, so the same file name with index -1 and with index 3 is not equal.
bool LocationPath::equals(const LocationPath& other, bool caseSensitive) const
{
    if (m_items.size() != other.m_items.size())
        return false;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const LocationItem& a = m_items[i];
        const LocationItem& b = other.m_items[i];
        if (a.kind != b.kind || a.subkind != b.subkind || a.index != b.index)
            return false;
        if (!equalNames(a.name, b.name, caseSensitive)
            || !equalNames(a.memberName, b.memberName, caseSensitive))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Derived paths

LocationPath LocationPath::rootPath(bool driveLetterOnly) const
{
    LocationPath p;
    const String n = volumeName(driveLetterOnly);
    // With driveLetterOnly false, a root with an empty name, as fromText makes from "/a", gives an
    // empty path here.
    if (!n.isEmpty())
        p.m_items.emplace_back(LocationItem::kVolume, n);
    return p;
}

LocationPath LocationPath::fileItemPath() const
{
    LocationPath p;
    if (endsWithFile())
        p.m_items.push_back(m_items.back());
    return p;
}

LocationPath LocationPath::folderPath() const
{
    LocationPath p(*this);
    if (p.endsWithFile())
        p.m_items.pop_back();
    return p;
}

// A negative n counts as 0, and an n at or above the item count gives an empty path. Taking off
// the first item of a rooted path makes it relative, which append requires.
LocationPath LocationPath::withoutLeadingItems(int n) const
{
    LocationPath p;
    if (n < 0)
        n = 0;
    if (n < count())
        p.m_items.assign(m_items.begin() + n, m_items.end());
    return p;
}

LocationPath LocationPath::leadingItems(int n) const
{
    LocationPath p;
    if (n <= 0)
        return p;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), m_items.size());
    p.m_items.assign(m_items.begin(), m_items.begin() + static_cast<long>(k));
    return p;
}

// Keeps the items up to and including the container item and turns that one back into a file,
// undoing what the make methods did. For directory a, SF2 item b.sf2, directory s, file Kick the
// result is a, b.sf2, and pathInsideContainer gives the remaining s, Kick. A kAkaiItem keeps its
// kind because it is a device, not a file.
LocationPath LocationPath::containerFilePath() const
{
    LocationPath p;
    const int k = kind();
    // Relies on the path kinds from kInSf2 to kOnAkai being one unbroken range; an empty or plain
    // path falls outside it.
    if (k < kInSf2 || k > kOnAkai)
        return p;
    const int at = containerItemIndex();
    if (at < 0)
        return p;
    p.m_items.assign(m_items.begin(), m_items.begin() + at + 1);
    if (p.m_items.back().kind != LocationItem::kAkaiItem)
        p.m_items.back().kind = LocationItem::kFile;
    return p;
}

LocationPath LocationPath::pathInsideContainer() const
{
    LocationPath p;
    const int k = kind();
    if (k < kInSf2 || k > kOnAkai)
        return p;
    const int at = containerItemIndex();
    if (at < 0)
        return p;
    p.m_items.assign(m_items.begin() + at + 1, m_items.end());
    return p;
}

LocationPath LocationPath::withoutExtension() const
{
    LocationPath p(*this);
    if (p.endsWithFile()) {
        cutAtLastDot(p.m_items.back().name);
        // The member name loses its extension as well, so the two names of the file item stay
        // alike.
        cutAtLastDot(p.m_items.back().memberName);
    }
    return p;
}

// ---------------------------------------------------------------------------
// Edits

bool LocationPath::append(const LocationPath& relative)
{
    // A rooted path cannot hang below another one, and nothing can follow a file. openFileAsFolder
    // or folderPath deals with a file at the end before this is called.
    if (relative.isAbsolute() || endsWithFile())
        return false;
    m_items.insert(m_items.end(), relative.m_items.begin(), relative.m_items.end());
    return true;
}

// Changes the kind of the last item and keeps its name, so further items can be appended below it.
// The result is 2 when a file was changed and 0 otherwise.
int LocationPath::openFileAsFolder()
{
    if (!endsWithFile())
        return 0;
    m_items.back().kind = LocationItem::kDirectory;
    return 2;
}

void LocationPath::removeLastItems(int n)
{
    // A path ending in a file is left alone, so folderPath has to come first when the file should
    // go too.
    if (endsWithFile() || n <= 0)
        return;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), m_items.size());
    m_items.resize(m_items.size() - k);
}

// Removes a parent item together with the item before it; directly behind a volume just the parent
// item goes, since there is nothing above the root. Volume, a, parent, parent, b: the first parent
// removes a, the second now follows the volume and is dropped, which leaves volume, b.
void LocationPath::resolveParentItems()
{
    // Starts at 1 because the loop looks at the item before; a parent in first position has none.
    std::size_t i = 1;
    while (i < m_items.size()) {
        if (m_items[i].kind != LocationItem::kParent) {
            ++i;
            continue;
        }
        if (m_items[i - 1].kind == LocationItem::kVolume) {
            m_items.erase(m_items.begin() + static_cast<long>(i));
        } else {
            m_items.erase(
                m_items.begin() + static_cast<long>(i - 1), m_items.begin() + static_cast<long>(i + 1));
            // A parent item that lands in the first position stays.
            i = std::max<std::size_t>(i - 1, 1);
        }
    }
}

void LocationPath::clearMemberNames()
{
    for (LocationItem& it : m_items)
        it.memberName.clear();
}

void LocationPath::replaceIllegalNameChars(bool withDot)
{
    // Container and device items are skipped, as are member names, so a device spec text keeps its
    // characters.
    for (LocationItem& it : m_items)
        if (it.kind == LocationItem::kVolume || it.kind == LocationItem::kDirectory
            || it.kind == LocationItem::kFile)
            it.name.replaceIllegalFileNameChars(withDot);
}

// Adds "." and ext to the last file name, first shortening it when maxLength is above 0. Returns 0
// with the names untouched when there is no file, no ext, or no room for at least one character
// before the dot.
int LocationPath::appendExtension(const char* ext, int maxLength)
{
    if (!endsWithFile() || !ext)
        return 0;
    LocationItem& it = m_items.back();
    if (maxLength > 0) {
        // room counts what is left beside ext, and one more place goes to the dot. With maxLength
        // 12 and "wav", room is 9 and a name may have 8 characters; a longer one is cut to 7 plus
        // "~", and ".wav" brings it to 12.
        const long room = static_cast<long>(maxLength) - static_cast<long>(std::strlen(ext));
        if (room - 1 <= 0)
            return 0;
        for (String* s : {&it.name, &it.memberName}) {
            if (static_cast<long>(s->length()) > room - 1) {
                String cut = s->left(room - 2);
                cut.appendText("~");
                *s = cut;
            }
        }
    }
    it.name.appendText(".");
    // ext may be given with or without its dot; a leading one is skipped because a dot has just
    // been added.
    it.name.appendText(ext[0] == '.' ? ext + 1 : ext);
    return 1;
}

int LocationPath::replaceExtension(const char* ext, int maxLength)
{
    *this = withoutExtension();
    return appendExtension(ext, maxLength);
}

// Marks a shortened name with "~". With maxLength 8 a directory "Orchestra" becomes "Orchest~".
// Container items are left as they are. Returns whether a name was changed.
bool LocationPath::shortenNames(int maxLength)
{
    bool changed = false;
    const long maxLen = std::max(maxLength, 0);
    // keep is limited to 0 from below, so a maxLength of 0 still leaves the single character "~".
    auto tilde = [&](String& s, long keep) {
        String cut = s.left(std::max(keep, 0L));
        cut.appendText("~");
        s = cut;
        changed = true;
    };
    for (LocationItem& it : m_items) {
        const long nl = static_cast<long>(it.name.length());
        if (it.kind == LocationItem::kVolume || it.kind == LocationItem::kDirectory) {
            if (nl > maxLen)
                tilde(it.name, maxLen - 1);
        } else if (it.kind == LocationItem::kFile) {
            const char* t = it.name.c_str();
            const char* dot = std::strrchr(t, '.');
            const long e = dot ? static_cast<long>(std::strlen(dot + 1)) : 0;
            if (e > 0) {
                if (nl + e + 1 > maxLen) {
                    // Copied before the cut, because dot points into the text of it.name, which
                    // cutAtLastDot replaces.
                    const String ext(dot + 1);
                    cutAtLastDot(it.name);
                    cutAtLastDot(it.memberName);
                    String cut = it.name.left(std::max(maxLen - e - 1, 0L));
                    cut.appendText("~.");
                    cut.append(ext);
                    it.name = cut;
                    changed = true;
                }
            } else if (nl > maxLen) {
                tilde(it.name, maxLen - 1);
            }
        }
    }
    return changed;
}

// ---------------------------------------------------------------------------
// One-line form

bool LocationPath::serialize(String& out) const
{
    std::string s = "@";
    for (const LocationItem& it : m_items) {
        if (!it.serialize(s)) {
            // On failure out is emptied, so half a path cannot be taken for a whole one. A
            // successful empty path gives "@", which keeps the two cases apart.
            out.clear();
            return false;
        }
    }
    out = s.c_str();
    return true;
}

String LocationPath::serialize() const
{
    String s;
    serialize(s);
    return s;
}

bool LocationPath::deserialize(const char* text, std::size_t length)
{
    m_items.clear();
    if (!text || length == 0 || text[0] != '@')
        return false;
    std::size_t pos = 1;
    LocationItem work;
    // An accepted item uses at least one character, so the loop moves on until the text is used
    // up. "@" alone is a valid empty path.
    while (pos < length) {
        const std::size_t used = work.parse(text + pos, length - pos);
        if (used == 0) {
            // A damaged form names some other place; keep nothing of it.
            m_items.clear();
            return false;
        }
        // The item's texts move into the path: parse starts from a clear item.
        m_items.push_back(std::move(work));
        pos += used;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Display text

String LocationPath::toText(int style) const
{
    // A style outside the three named ones is itself taken as the separator character; parent
    // items then write nothing.
    const char sep = style == kBackslash ? '\\'
        : style == kColon                ? ':'
        : style == kSlash                ? '/'
                                         : static_cast<char>(style);
    std::string s;
    for (const LocationItem& it : m_items) {
        switch (it.kind) {
        case LocationItem::kVolume:
            s += it.name.length() == 1 ? it.name.c_str() : "C";
            s += ':';
            s += sep;
            break;
        case LocationItem::kDirectory:
            s += it.name.c_str();
            s += sep;
            break;
        case LocationItem::kParent:
            if (style == kBackslash || style == kSlash) {
                s += "..";
                s += sep;
            } else if (style == kColon) {
                s += sep;
            }
            break;
        case LocationItem::kFile:
            s += it.name.c_str();
            break;
        case LocationItem::kSf2Item:
        case LocationItem::kContainerItem:
        case LocationItem::kGigaItem:
        case LocationItem::kAkaiItem:
            // The brackets show where a container is entered. They are for display: fromText reads
            // "<b.sf2>/" as a plain directory of that name.
            s += '<';
            s += it.name.c_str();
            s += '>';
            s += sep;
            break;
        default:
            break;
        }
    }
    return String(s.c_str());
}

// Uses the native path when there is one. Otherwise, for volume C, directory a, SF2 item b.sf2,
// directory s and file Kick, it gives "/a/<b.sf2>/s/Kick". An empty path gives an empty text.
String LocationPath::toShownText() const
{
    std::string native;
    if (toNativePath(native))
        return String(native.c_str());
    // Every volume, drive letters included, is the one root (as toNativePath
    // has it); the rest reads as the slash form.
    LocationPath rest = *this;
    std::string s;
    if (!rest.isEmpty() && rest.item(0).kind == LocationItem::kVolume) {
        rest = withoutLeadingItems(1);
        s = "/";
    }
    s += rest.toText(kSlash).c_str();
    return String(s.c_str());
}

// Replaces the path with what the text says; null or empty text leaves it empty. The style first
// settles whether the text is rooted, then the rest is split at the separator. A piece with a
// separator behind it is a directory and a last piece without one is a file, so "a/b/" ends in a
// directory. Just volume, parent, directory and file items come from here.
void LocationPath::fromText(const char* text, std::size_t length, int style)
{
    m_items.clear();
    if (!text)
        return;
    // The text ends at its first NUL.
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
    const std::size_t n = nul ? static_cast<std::size_t>(nul - text) : length;
    if (n == 0)
        return;
    const char sep = style == kBackslash ? '\\'
        : style == kColon                ? ':'
        : style == kSlash                ? '/'
                                         : static_cast<char>(style);
    auto startsWith = [&](std::size_t at, const char* s) {
        const std::size_t l = std::strlen(s);
        return n - at >= l && std::memcmp(text + at, s, l) == 0;
    };
    std::size_t pos = 0;
    if (style == kBackslash) {
        if (text[0] == '\\') {
            m_items.emplace_back(LocationItem::kVolume, String());
            pos = 1;
        } else if (startsWith(0, ".\\")) {
            // The path stays relative and the "." gets no item of its own.
            pos = 2;
        } else if (n >= 3 && text[1] == ':' && text[2] == '\\') {
            m_items.emplace_back(LocationItem::kVolume, String::fromChar(upperAscii(text[0])));
            pos = 3;
        }
    } else if (style == kColon) {
        // In this style a leading ':' means relative, and without it the first piece is the
        // volume: "Disk:a:b" is volume Disk, directory a, file b. A text with no colon at all is
        // just a volume.
        if (text[0] == ':') {
            pos = 1;
        } else {
            const char* colon = static_cast<const char*>(std::memchr(text, ':', n));
            const std::size_t end = colon ? static_cast<std::size_t>(colon - text) : n;
            m_items.emplace_back(LocationItem::kVolume, textRange(text, end));
            pos = colon ? end + 1 : n;
        }
    } else if (style == kSlash) {
        if (text[0] == '/') {
            m_items.emplace_back(LocationItem::kVolume, String());
            pos = 1;
        } else if (startsWith(0, "./")) {
            pos = 2;
        }
    }
    while (pos < n) {
        // A colon where a name should start means one level up: in ":a::b" the first colon marks
        // the path as relative, the second ends a, and the third becomes a parent item before file
        // b.
        if (style == kColon && text[pos] == ':') {
            m_items.emplace_back(LocationItem::kParent, String());
            pos += 1;
            continue;
        }
        if ((style == kBackslash && startsWith(pos, "..\\")) || (style == kSlash && startsWith(pos, "../"))) {
            m_items.emplace_back(LocationItem::kParent, String());
            pos += 3;
            continue;
        }
        const char* next = static_cast<const char*>(std::memchr(text + pos, sep, n - pos));
        if (next) {
            const std::size_t end = static_cast<std::size_t>(next - text);
            // A doubled separator gives a directory with an empty name, which toNativePath later
            // skips.
            m_items.emplace_back(LocationItem::kDirectory, textRange(text + pos, end - pos));
            pos = end + 1;
        } else {
            m_items.emplace_back(LocationItem::kFile, textRange(text + pos, n - pos));
            pos = n;
        }
    }
}

namespace {

// Reads "nnn" then n characters; false when the digits or the text run short.
bool readCountedText(
    const char* text, std::size_t n, std::size_t at, std::size_t& textStart, std::size_t& textLength)
{
    std::int32_t len = 0;
    // at > n is tested first because n - at is unsigned and would wrap to a huge length.
    if (at > n || !readField(text + at, n - at, 3, false, len))
        return false;
    textStart = at + 3;
    if (static_cast<std::size_t>(len) > n - textStart)
        return false;
    textLength = static_cast<std::size_t>(len);
    return true;
}

// A path text read in the caller's style with its parents resolved; a rooted
// inside path loses its root.
LocationPath readInsidePath(const char* text, std::size_t n, int style, bool dropRoot)
{
    LocationPath p;
    p.fromText(text, n, style);
    // Parents are resolved while the root is still there, so "/../s" becomes "/s" and then "s".
    // With the root dropped first, the parent item would be left at the front.
    p.resolveParentItems();
    if (dropRoot && p.isAbsolute())
        p = p.withoutLeadingItems(1);
    return p;
}

} // namespace

// Reads ordinary path text as well as the special forms that begin with ":::" and a letter. Null
// or empty text leaves the path as it was, whereas fromText empties it. The special forms are
// built in a local result and assigned at the end, so the early returns change nothing.
void LocationPath::parse(const char* text, std::size_t length, int style)
{
    if (!text)
        return;
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
    const std::size_t n = nul ? static_cast<std::size_t>(nul - text) : length;
    if (n == 0)
        return;
    if (n < 3 || std::memcmp(text, ":::", 3) != 0) {
        fromText(text, n, style);
        return;
    }
    if (n < 4)
        return;
    const char form = text[3];
    std::size_t start = 0, len = 0;
    switch (form) {
    case 'm':
    case 'e':
    // Three digits give the length of the container file's path; what follows it is the path
    // inside. ":::e011/a/bank.sf2/s/Kick" in slash style splits into "/a/bank.sf2" and "/s/Kick",
    // giving section 's' and sample Kick.
    case 'g': {
        if (!readCountedText(text, n, 4, start, len))
            return; // damaged length: nothing is changed
        const LocationPath filePath = readInsidePath(text + start, len, style, false);
        const LocationPath inside = readInsidePath(text + start + len, n - start - len, style, true);
        LocationPath result;
        if (form == 'm') {
            result.makeContainerItemPath(filePath, inside);
        } else if (form == 'e') {
            const char section = inside.count() >= 2 ? inside.itemName(0).charAt(0) : 0;
            if (section == 's') {
                const String sample = inside.itemName(1);
                // itemName gives an empty text when there is no third item, which then counts as
                // no member name.
                const String member = inside.itemName(2);
                result.makeSf2ItemPath(
                    filePath, sample.c_str(), member.isEmpty() ? nullptr : member.c_str(), nullptr);
            } else if (section == 'p') {
                result.makeSf2ItemPath(filePath, nullptr, nullptr, inside.itemName(1).c_str());
            } else {
                result.makeSf2ItemPath(filePath, nullptr, nullptr, nullptr);
            }
        } else {
            const char section = inside.count() >= 2 ? inside.itemName(0).charAt(0) : 0;
            if (section == 's' || section == 'p') {
                // The name starts with a five-digit index: "00012Kick" is index 12 and name Kick.
                const String coded = inside.itemName(1);
                const std::size_t cl = coded.length();
                std::int32_t index = 0;
                if (!readField(coded.c_str(), cl, 5, false, index))
                    return; // the index field is damaged: nothing is changed
                const String name(coded.c_str() + 5);
                if (section == 's')
                    result.makeGigaItemPath(filePath, name.c_str(), nullptr, index, -1);
                else
                    result.makeGigaItemPath(filePath, nullptr, name.c_str(), -1, index);
            } else {
                result.makeGigaItemPath(filePath, nullptr, nullptr, -1, -1);
            }
        }
        *this = result;
        return;
    }
    case 'd':
    case 'i':
    case 's': {
        std::string spec;
        std::size_t rest = 0;
        if (form == 'd') {
            if (n < 5)
                return;
            spec = std::string("d") + text[4];
            rest = 5;
        } else if (form == 'i') {
            if (n < 7)
                return;
            // This form takes exactly three characters after the letter and passes them on as they
            // stand, without reading them as a number.
            spec = std::string("i") + std::string(text + 4, 3);
            rest = 7;
        } else {
            if (!readCountedText(text, n, 4, start, len))
                return;
            // The three digits stay in the spec, so ":::s004disk" looks up "s004disk" and the
            // inside path starts after the "k".
            spec = std::string("s") + std::string(text + 4, 3 + len);
            rest = start + len;
        }
        std::int32_t device = akaiFindDeviceForSpec(spec.c_str());
        const LocationPath inside = readInsidePath(text + rest, n - rest, style, true);
        std::int32_t partition = -1;
        std::int32_t volume = -1;
        // The inside path is read by position: partition letter, volume, section, name and an
        // optional member name. "C" as the first item gives partition 2. Partition and volume stay
        // -1 when their item is absent.
        if (inside.count() >= 1)
            partition = inside.itemName(0).charAt(0) - 'A';
        if (inside.count() >= 2)
            volume = location_detail::volumeNumber(inside.itemName(1));
        LocationPath result;
        const char section = inside.itemName(2).charAt(0);
        if (inside.count() > 3 && section == 's') {
            const String member = inside.count() >= 5 ? inside.itemName(4) : String();
            result.makeAkaiPath(device, partition, volume, inside.itemName(3).c_str(),
                member.isEmpty() ? nullptr : member.c_str(), nullptr);
        } else if (inside.count() > 3 && section == 'p') {
            result.makeAkaiPath(device, partition, volume, nullptr, nullptr, inside.itemName(3).c_str());
        } else {
            result.makeAkaiPath(device, partition, volume);
        }
        *this = result;
        return;
    }
    default:
        return; // unknown form: nothing is changed
    }
}

// ---------------------------------------------------------------------------
// File-system edge

bool LocationPath::toNativePath(std::string& out) const
{
    out.clear();
    if (kind() != kPlain)
        return false;
    std::string s;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const LocationItem& it = m_items[i];
        const std::size_t nl = it.name.length();
        switch (it.kind) {
        case LocationItem::kVolume:
            // Every volume, drive letters included, is the one root.
            if (i != 0)
                return false;
            s.clear();
            s.push_back('/');
            break;
        case LocationItem::kDirectory:
            // An empty directory adds nothing; writing its '/' at the start of a relative path
            // would make it rooted.
            if (nl == 0)
                break;
            if (!isSafeItemName(it.kind, it.name.c_str(), nl))
                return false;
            s += it.name.c_str();
            s += '/';
            break;
        case LocationItem::kParent:
            s += "../";
            break;
        case LocationItem::kFile:
            if (nl == 0 || !isSafeItemName(it.kind, it.name.c_str(), nl))
                return false;
            s += it.name.c_str();
            if (i + 1 != m_items.size())
                s += '/';
            break;
        default:
            return false;
        }
    }
    // Reached when the items were directories with empty names; "." stands for the current
    // directory.
    if (s.empty())
        s.push_back('.');
    out = s;
    return true;
}

// ---------------------------------------------------------------------------
// Paths inside containers

int LocationPath::makeSf2ItemPath(
    const LocationPath& filePath, const char* sampleName, const char* memberName, const char* presetName)
{
    m_items.clear();
    if (filePath.isEmpty())
        return 0;
    m_items = filePath.m_items;
    m_items.back().kind = LocationItem::kSf2Item;
    const bool hasSample = sampleName && *sampleName;
    const bool hasMember = memberName && *memberName;
    const bool hasPreset = presetName && *presetName;
    if (hasSample) {
        m_items.emplace_back(LocationItem::kDirectory, String("s"));
        m_items.emplace_back(
            LocationItem::kFile, String(sampleName), -1, hasMember ? String(memberName) : String());
        return 1;
    }
    if (hasMember)
        return 0;
    if (hasPreset) {
        m_items.emplace_back(LocationItem::kDirectory, String("p"));
        m_items.emplace_back(LocationItem::kFile, String(presetName));
    }
    return 1;
}

// The index is stored with the name it belongs to, and a sample wins over a program. If both names
// are null or empty, the indices are ignored and the path ends at the container item.
int LocationPath::makeGigaItemPath(const LocationPath& filePath, const char* sampleName,
    const char* programName, std::int32_t sampleIndex, std::int32_t programIndex)
{
    m_items.clear();
    if (filePath.isEmpty())
        return 0;
    m_items = filePath.m_items;
    m_items.back().kind = LocationItem::kGigaItem;
    if (sampleName && *sampleName) {
        m_items.emplace_back(LocationItem::kDirectory, String("s"));
        m_items.emplace_back(LocationItem::kFile, String(sampleName), sampleIndex);
    } else if (programName && *programName) {
        m_items.emplace_back(LocationItem::kDirectory, String("p"));
        m_items.emplace_back(LocationItem::kFile, String(programName), programIndex);
    }
    return 1;
}

int LocationPath::makeContainerItemPath(const LocationPath& filePath, const LocationPath& insidePath)
{
    m_items.clear();
    if (filePath.isEmpty())
        return 0;
    m_items = filePath.m_items;
    // Must come before append, which refuses to add to a path that ends in a file. insidePath has
    // to be relative, because append takes nothing from a rooted one.
    m_items.back().kind = LocationItem::kContainerItem;
    append(insidePath);
    return 1;
}

int LocationPath::makeItemPath(const LocationPath& filePath, const LocationPath& insidePath, int pathKind)
{
    std::int16_t itemKind = 0;
    switch (pathKind) {
    case kInSf2:
        itemKind = LocationItem::kSf2Item;
        break;
    case kInContainer:
        itemKind = LocationItem::kContainerItem;
        break;
    case kInGiga:
        itemKind = LocationItem::kGigaItem;
        break;
    default:
        // Comes before the clear, so an unsupported kind, kOnAkai included, leaves the path
        // untouched, while an empty filePath empties it.
        return 0;
    }
    m_items.clear();
    if (filePath.isEmpty())
        return 0;
    m_items = filePath.m_items;
    m_items.back().kind = itemKind;
    append(insidePath);
    return 1;
}

namespace {

// Walks the items inside a container: the first item's first character is the
// section letter, each later item fills the fields of that section.
template <typename Fill> int splitInside(const LocationPath& inside, char& section, Fill fill)
{
    for (int i = 0; i < inside.count(); ++i) {
        const LocationItem& it = inside.item(i);
        if (it.name.isEmpty())
            return 0;
        if (i == 0) {
            section = it.name.charAt(0);
            continue;
        }
        if (section != 's' && section != 'p')
            return 0;
        // section is set by now, which matters because the callers' lambdas hold a reference to it
        // and choose their fields by it. If there are several later items, the last one wins.
        fill(it);
    }
    return 1;
}

} // namespace

int LocationPath::splitSf2Item(
    LocationPath& filePath, char& section, String& sampleName, String& memberName, String& presetName) const
{
    // The outputs are emptied first, so a path of another kind returns 0 without leaving old
    // values in them.
    filePath.clear();
    section = 0;
    sampleName.clear();
    memberName.clear();
    presetName.clear();
    if (kind() != kInSf2)
        return 0;
    filePath = containerFilePath();
    return splitInside(pathInsideContainer(), section, [&](const LocationItem& it) {
        if (section == 's') {
            sampleName = it.name;
            memberName = it.memberName;
        } else {
            presetName = it.name;
        }
    });
}

int LocationPath::splitGigaItem(LocationPath& filePath, char& section, String& sampleName,
    String& programName, std::int32_t& sampleIndex, std::int32_t& programIndex) const
{
    filePath.clear();
    section = 0;
    sampleName.clear();
    programName.clear();
    // -1 stays for the index of the section that is not used, matching what parse passes to
    // makeGigaItemPath.
    sampleIndex = -1;
    programIndex = -1;
    if (kind() != kInGiga)
        return 0;
    filePath = containerFilePath();
    return splitInside(pathInsideContainer(), section, [&](const LocationItem& it) {
        if (section == 's') {
            sampleName = it.name;
            sampleIndex = it.index;
        } else {
            programName = it.name;
            programIndex = it.index;
        }
    });
}

// Undoes makeContainerItemPath: the container item comes back as a file at the end of filePath,
// and the items after it become insidePath, which is empty when the path stops at the container.
int LocationPath::splitContainerItem(LocationPath& filePath, LocationPath& insidePath) const
{
    filePath.clear();
    insidePath.clear();
    if (kind() != kInContainer)
        return 0;
    filePath = containerFilePath();
    insidePath = pathInsideContainer();
    return 1;
}

} // namespace zorvik
