// Copying zones between instruments, and between running copies of the
// program, through the clipboard in the private format "__Marvok_clp_zone_".
//
// Block layout (little-endian): n, three zero words, n zone records of 556
// bytes, m, three zero words, m marker entries of two 32-bit integers; 32 +
// 556n + 8m bytes in all. Marker entries come in groups: {record index, k},
// then k {position, flags} pairs.
//
// The block on the clipboard may come from another process: paste checks the
// counts against the block's size, ends every location text within its field
// and drops marker groups that name no record or run past the entries; a block
// that does not add up answers false and leaves both lists empty.
//
// Main thread only.
//
//   ZoneClipboard clip;
//   clip.addZone(fields);          // the mapping editor's copy of a zone
//   clip.copy(nullptr);
//   ...
//   if (clip.paste(nullptr)) for (size_t i = 0; i < clip.records().size(); ++i) clip.zoneAt(i, fields);
#pragma once

#include "oslayer/ui/Clipboard.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

/// One zone as the clipboard carries it.
struct ZoneRecord {
    static constexpr std::size_t kSize = 556;
    static constexpr std::size_t kLocationSize = 320;
    static constexpr std::size_t kMaxLocationLength = 255;
    static constexpr std::size_t kLoopSize = 24;

    std::array<char, kLocationSize> location{}; ///< one-line form, zero-terminated
    std::int32_t sampleStart = 0, sampleEnd = 0;
    std::int16_t lowKey = 0, highKey = 0, lowVelocity = 0, highVelocity = 0, rootKey = 0;
    std::int16_t fadeLowVelo = 0, fadeHighVelo = 0, fadeLowKey = 0, fadeHighKey = 0, unused = 0;
    float zoneVolume = 0.0f, zonePan = 0.0f, zoneTune = 0.0f;
    std::int32_t frameCount = 0; ///< 0 when the zone has no sample
    std::array<std::array<unsigned char, kLoopSize>, 8> loops{}; ///< as the zone holds them

    void encode(unsigned char* out) const; ///< kSize bytes
    static ZoneRecord decode(const unsigned char* in);
    /// The location text (up to its terminator).
    std::string locationText() const;
};

/// A marker entry: {record index, count} heading a group, or {position, flags}.
struct ZoneExtra {
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool operator==(const ZoneExtra&) const = default;
};

/// The zone fields the clipboard carries; the mapping editor fills them from a
/// zone and its sample, and turns them back into a zone.
struct ZoneClipboardFields {
    std::string location; ///< one-line form of the sample's location
    std::int32_t sampleStart = 0, sampleEnd = 0;
    std::uint8_t lowKey = 0, highKey = 127, lowVelocity = 0, highVelocity = 127, rootKey = 60;
    std::uint8_t fadeLowVelo = 0, fadeHighVelo = 0, fadeLowKey = 0, fadeHighKey = 0;
    float zoneVolume = 0.0f, zonePan = 0.0f, zoneTune = 0.0f;
    std::int32_t frameCount = 0;
    std::array<std::array<unsigned char, ZoneRecord::kLoopSize>, 8> loops{};
    bool hasMarkers = false; ///< the zone has a slice marker list
    std::vector<ZoneExtra> markers; ///< {position, flags} in list order
};

class ZoneClipboard {
public:
    static constexpr const char* kFormatName = "__Marvok_clp_zone_";
    static constexpr std::size_t kHeaderSize = 16;

    /// Registers the format (once, at the application's init; also done on first use).
    static void registerFormat();
    static oslayer::ui::ClipboardFormat format();

    /// Appends a zone's record and, when it has a marker list, its marker group.
    /// A location longer than 255 characters is refused (false).
    bool addZone(const ZoneClipboardFields& zone);
    /// The fields of pasted record i with its markers; false when i is out of range.
    bool zoneAt(std::size_t index, ZoneClipboardFields& out) const;

    /// Puts both lists on the clipboard and empties them; false (lists kept)
    /// without records or when the clipboard cannot be opened.
    bool copy(const void* owner);
    /// Replaces both lists by the clipboard's block; false (lists empty) when
    /// there is none or it is malformed.
    bool paste(const void* owner);

    /// The block copy() writes for the lists.
    std::vector<unsigned char> encode() const;
    /// Reads a block into the lists (they are emptied first); false on a malformed block.
    bool decode(const unsigned char* data, std::size_t size);

    const std::vector<ZoneRecord>& records() const { return m_records; }
    const std::vector<ZoneExtra>& extras() const { return m_extras; }
    void clear();

private:
    std::vector<ZoneRecord> m_records;
    std::vector<ZoneExtra> m_extras;
};

} // namespace zorvik
