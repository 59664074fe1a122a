// Location paths: the names of everything the program loads or browses.
//
// A LocationPath is an ordered array of LocationItems (value semantics). It
// names a file or folder on disk, an item inside a SoundFont, Giga or
// container file, or a volume, program or sample on AKAI media. The first item
// decides whether a path is absolute (a volume or an AKAI device item); a
// volume with an empty name is the root "/".
//
// Three text forms:
//  - the one-line form ("@v001Cd007Samplesf008000kick.wav"), in which paths are
//    stored in settings and the sample search database: serialize/deserialize;
//  - the display text in three separator styles (0 backslash, 1 colon,
//    2 slash): toText, and fromText to read a typed or stored plain text back;
//  - the extended location texts beginning with ":::" (read only): parse.
// At the file-system edge a plain path becomes a POSIX path through one
// conversion, toNativePath.
//
// Texts from outside (settings, databases, clipboard, patch files) are never
// trusted: every stated length and number is checked against the text; a
// damaged one-line form gives an empty path, and no item read from it carries
// a name that could step outside its folder ("/", NUL, "." or "..").
//
// Threads: a path is a value used by one thread at a time.
#pragma once

#include "Engine/Base/String.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AkaiVolumeInfo;
struct AkaiSampleHeader;
struct AkaiProgram;

namespace zorvik {

/// The instrument format version that new patch headers carry (0x70 unless
/// the program settings choose otherwise at start-up). File items are written
/// in the one-line form with their index ("F") from 0x80 on.
void setWrittenPatchFormatVersion(int version);
int writtenPatchFormatVersion();

class LocationItem {
public:
    enum Kind : std::int16_t {
        kNone = 0,
        kVolume = 1,
        kDirectory = 2,
        kParent = 3,
        kFile = 4,
        kSf2Item = 6,
        kContainerItem = 7,
        kGigaItem = 8,
        kAkaiItem = 9,
    };
    /// AKAI device kinds by the first letter of the device spec.
    enum AkaiSubkind : std::int16_t { kAkaiDrive = 1, kAkaiScsi = 2, kAkaiImage = 3 };

    LocationItem() = default;
    LocationItem(std::int16_t itemKind, const String& itemName, std::int32_t itemIndex = -1,
        const String& itemMemberName = String(), std::int16_t itemSubkind = 0)
        : kind(itemKind)
        , subkind(itemSubkind)
        , index(itemIndex)
        , name(itemName)
        , memberName(itemMemberName)
    {
    }

    /// Kind 0, subkind 0, index -1, both names empty.
    void clear();

    /// Appends the one-line form of this item. False (nothing appended) when a
    /// name is longer than 999 characters or, in the indexed file form, the
    /// index does not fit five characters.
    bool serialize(String& out) const;
    bool serialize(std::string& out) const;

    /// Reads one item from text[0, available). Returns the characters consumed,
    /// or 0 when the item is damaged: a length or number that is not made of
    /// digits, a name running past the end, or a name that cannot stand in a
    /// path (see isSafeName). The item is cleared first.
    std::size_t parse(const char* text, std::size_t available);

    /// For an AKAI item its device spec ("d%c", "s%s", "i%s"); empty otherwise.
    String akaiDeviceSpec() const;

    bool isFile() const { return kind == kFile; }

    std::int16_t kind = kNone;
    std::int16_t subkind = 0;
    std::int32_t index = -1;
    String name;
    String memberName;
};

/// True when a name of an item of this kind may be used as a path component:
/// no NUL, and (except for AKAI device items, whose names are device specs) no
/// '/' and not "." or "..".
bool isSafeItemName(std::int16_t kind, const char* name, std::size_t length);

class LocationPath {
public:
    /// Path kinds.
    enum PathKind : int { kEmpty = 0, kPlain = 1, kInSf2 = 2, kInContainer = 3, kInGiga = 4, kOnAkai = 5 };
    /// Separator styles of the display text.
    enum Style : int { kBackslash = 0, kColon = 1, kSlash = 2 };

    LocationPath() = default;
    /// A one-item relative path: a directory item when isDirectory, a file
    /// item otherwise; empty when the name is empty.
    LocationPath(const String& name, bool isDirectory);

    void assign(const LocationPath& other) { m_items = other.m_items; }
    void clear() { m_items.clear(); }

    // Items.
    int count() const { return static_cast<int>(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    const LocationItem& item(int i) const { return m_items[static_cast<std::size_t>(i)]; }
    LocationItem& item(int i) { return m_items[static_cast<std::size_t>(i)]; }
    const LocationItem* lastItem() const { return m_items.empty() ? nullptr : &m_items.back(); }
    void appendItem(const LocationItem& item) { m_items.push_back(item); }

    // Queries.
    int kind() const;
    bool isAbsolute() const;
    bool endsWithFile() const;
    String itemName(int i) const;
    std::int32_t fileItemIndex() const;
    String extension() const;
    String volumeName(bool driveLetterOnly) const;
    bool equals(const LocationPath& other, bool caseSensitive) const;
    bool operator==(const LocationPath& other) const { return equals(other, true); }

    // Derived paths.
    LocationPath rootPath(bool driveLetterOnly) const;
    LocationPath fileItemPath() const;
    LocationPath folderPath() const;
    LocationPath withoutLeadingItems(int n) const;
    LocationPath leadingItems(int n) const;
    LocationPath containerFilePath() const;
    LocationPath pathInsideContainer() const;
    LocationPath withoutExtension() const;

    // Edits in place.
    bool append(const LocationPath& relative);
    int openFileAsFolder();
    void removeLastItems(int n);
    void resolveParentItems();
    void clearMemberNames();
    void replaceIllegalNameChars(bool withDot);
    int appendExtension(const char* ext, int maxLength);
    int replaceExtension(const char* ext, int maxLength);
    bool shortenNames(int maxLength);

    // One-line form.
    /// The one-line form; false (and out empty) when an item does not fit its
    /// fixed-width fields.
    bool serialize(String& out) const;
    /// The one-line form, empty when it cannot be written.
    String serialize() const;
    /// Replaces the items by those read from a one-line form. A text without
    /// the leading '@' gives an empty path; a damaged text gives an empty path
    /// and false.
    bool deserialize(const char* text, std::size_t length);
    bool deserialize(const String& text) { return deserialize(text.c_str(), text.length()); }

    // Display text and parsing.
    String toText(int style) const;
    String toDefaultText() const { return toText(kBackslash); }
    /// The text a user is shown: the file system's own form ("/home/u/a.wav",
    /// whatever volume the path names), with the items inside a container in
    /// angle brackets after the container file ("/home/u/<lib.mvs>/Drums/a.wav").
    String toShownText() const;
    /// Replaces the items by those of a plain path text.
    void fromText(const char* text, std::size_t length, int style);
    void fromText(const String& text, int style) { fromText(text.c_str(), text.length(), style); }
    /// Reads a plain path text or an extended ":::" location text; an empty
    /// text, or a ":::" text of an unknown form, leaves the path unchanged.
    void parse(const char* text, std::size_t length, int style);
    void parse(const String& text, int style) { parse(text.c_str(), text.length(), style); }

    /// The POSIX path of a plain path (kind 1): any volume is the root "/",
    /// a relative path stays relative, parent items become "..". False when the
    /// path is not plain or an item's name cannot stand in a path.
    bool toNativePath(std::string& out) const;

    // Paths inside containers and on AKAI media.
    int makeSf2ItemPath(
        const LocationPath& filePath, const char* sampleName, const char* memberName, const char* presetName);
    int makeGigaItemPath(const LocationPath& filePath, const char* sampleName, const char* programName,
        std::int32_t sampleIndex, std::int32_t programIndex);
    int makeContainerItemPath(const LocationPath& filePath, const LocationPath& insidePath);
    int makeItemPath(const LocationPath& filePath, const LocationPath& insidePath, int pathKind);
    int makeAkaiPath(std::int32_t deviceIndex, std::int32_t partition, std::int32_t volume,
        const char* sampleName = nullptr, const char* memberName = nullptr,
        const char* programName = nullptr);

    int splitSf2Item(LocationPath& filePath, char& section, String& sampleName, String& memberName,
        String& presetName) const;
    int splitGigaItem(LocationPath& filePath, char& section, String& sampleName, String& programName,
        std::int32_t& sampleIndex, std::int32_t& programIndex) const;
    int splitContainerItem(LocationPath& filePath, LocationPath& insidePath) const;

    /// Resolves an AKAI location through the AKAI call interface. Records not
    /// wanted may be null (a location that needs them then fails).
    int resolveAkaiLocation(std::int32_t* deviceIndex, AkaiVolumeInfo* volume, char* section,
        AkaiSampleHeader* sample, AkaiSampleHeader* partner, AkaiProgram* program, bool verify) const;
    int toAkaiDevicePath();

private:
    int containerItemIndex() const;
    std::vector<LocationItem> m_items;
};

} // namespace zorvik
