// ExsFile: an EXS24 instrument file (".exs") read into memory.
//
// The file is a run of chunks: a header, then the zone, group and sample
// records and an optional parameter chunk. Chunk sizes are never trusted:
// each record is found by scanning for its four-byte signature ("TBOS" in a
// little-endian file, "SOBT" in a big-endian one, told apart by the file's
// first byte being 0) and copied at its fixed length, zero-filled where the
// file ends early. The records are kept in little-endian order whatever the
// file's order, so the accessors read both alike.
//
//   ExsFile exs;
//   if (exs.read(path) == 0)
//       for (const ExsZoneRecord& z : exs.zones) ... z.sampleIndex() ...
//
// Main thread; the importer keeps the object only for the length of a call.
#pragma once

#include "gp/ByteOrder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

class LocationPath;

/// A record copied from its signature on: offset 0 the signature, 4..67 the
/// chunk name, data from 68.
template <std::size_t N> struct ExsRecord {
    static constexpr std::size_t kBytes = N;
    std::array<unsigned char, N> bytes{};

    std::int32_t i32(std::size_t at) const
    {
        return static_cast<std::int32_t>(bytes::loadLE32(bytes.data() + at));
    }
    std::int8_t s8(std::size_t at) const { return static_cast<std::int8_t>(bytes[at]); }
    std::uint8_t u8(std::size_t at) const { return bytes[at]; }
    /// NUL-terminated text from `at`, at most to the record's end.
    std::string text(std::size_t at, std::size_t maxLength) const;
};

struct ExsHeaderRecord : ExsRecord<108> {
    std::int32_t zoneCount() const { return i32(72); }
    std::int32_t groupCount() const { return i32(76); }
    std::int32_t sampleCount() const { return i32(80); }
    bool hasParameters() const { return i32(84) >= 1; }
};

struct ExsZoneRecord : ExsRecord<180> {
    enum Option : std::uint8_t { kOneShot = 1, kNoKeyTracking = 2, kReverse = 4, kOwnVelocity = 8 };
    std::uint8_t options() const { return u8(68); }
    std::uint8_t rootKey() const { return u8(69); }
    std::int8_t fineTune() const { return s8(70); }
    std::int8_t pan() const { return s8(71); }
    std::int8_t volume() const { return s8(72); }
    std::uint8_t lowKey() const { return u8(74); }
    std::uint8_t highKey() const { return u8(75); }
    std::uint8_t lowVelocity() const { return u8(77); }
    std::uint8_t highVelocity() const { return u8(78); }
    std::int32_t sampleStart() const { return i32(80); }
    std::int32_t sampleEnd() const { return i32(84); }
    std::int32_t loopStart() const { return i32(88); }
    std::int32_t loopEnd() const { return i32(92); }
    std::int32_t loopCrossfade() const { return i32(96); }
    bool loopOn() const { return s8(101) >= 1; }
    std::int8_t coarseTune() const { return s8(148); }
    std::int32_t groupIndex() const { return i32(156); }
    std::int32_t sampleIndex() const { return i32(160); }
};

struct ExsGroupRecord : ExsRecord<156> {
    std::int8_t volume() const { return s8(68); }
    std::int8_t pan() const { return s8(69); }
    std::int8_t polyphony() const { return s8(70); }
    std::uint8_t lowVelocity() const { return u8(73); }
    std::uint8_t highVelocity() const { return u8(74); }
};

struct ExsSampleRecord : ExsRecord<420> {
    /// The sample's file name (the chunk name).
    std::string fileName() const { return text(4, 64); }
    std::int32_t rate() const { return i32(76); }
    /// The folder that held the sample, as the authoring system wrote it.
    std::string folder() const { return text(148, kBytes - 148); }
};

/// The instrument parameters of the parameter chunk, by identifier (0..95);
/// identifiers the importer has no use for read 0.
class ExsParameters {
public:
    static constexpr int kIdentifiers = 96;

    void clear() { m_values.fill(0); }
    /// Takes `count` identifier bytes and, right after them, `count` 16-bit
    /// values (in the file's byte order); a later identifier overwrites an
    /// earlier one.
    void read(const unsigned char* identifiers, std::uint32_t count, bool bigEndian);
    std::int16_t operator[](int id) const { return id >= 0 && id < kIdentifiers ? m_values[id] : 0; }
    void set(int id, std::int16_t value);
    /// True for the 51 identifiers that are kept.
    static bool isKept(int id);

private:
    std::array<std::int16_t, kIdentifiers> m_values{};
};

class ExsFile {
public:
    /// Reads the file: 0 read; 8 a record the header promises is missing (or
    /// there is no header); 10 the file cannot be opened or read, or is empty.
    int read(const LocationPath& path);
    /// The same from bytes in memory.
    int parse(const unsigned char* data, std::size_t size);

    /// Position of the next signature at or after start + 4 that begins
    /// before the last four bytes; -1 when there is none.
    static std::int64_t findSignature(
        const unsigned char* data, std::size_t size, std::int64_t start, const char* signature);

    bool bigEndian = false;
    unsigned char chunkHeader[16] = {};
    ExsHeaderRecord header;
    std::vector<ExsZoneRecord> zones;
    std::vector<ExsGroupRecord> groups;
    std::vector<ExsSampleRecord> samples;
    /// True when the header asked for a parameter chunk and one was found.
    bool hasParameters = false;
    ExsParameters parameters;
};

} // namespace zorvik
