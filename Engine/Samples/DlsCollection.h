// DlsCollection: the in-memory model of one DLS or GigaSampler file as the
// DlsReader (DlsReader.h) builds it: the file's 17 INFO texts, its
// instruments with their regions (and, in Giga files, each region's dimension
// regions with their articulation blocks), and its wave pool.
//
// Records mirror the file's chunks field by field, values widened to 32 bits,
// so that the Giga importer, the browser's container tree and the Giga member
// reader read the stored values directly. Every nested array and optional
// record is owned by its parent (std::vector and std::unique_ptr); an optional
// record that the file did not carry is null.
//
// Nothing in a collection changes after DlsReader::read returns; the reader
// replaces it on the next read of another file.
#pragma once

#include "Engine/Base/String.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zorvik {

constexpr int kDlsInfoTextCount = 17;
constexpr int kGigaDimensions = 5;
constexpr int kGigaMaxDimensionRegions = 32;
constexpr int kGigaMaxDimensionBits = 5;

/// The INFO identifiers in the order of DlsCollection::infoTexts.
extern const char* const kDlsInfoIds[kDlsInfoTextCount];

/// The "wsmp" values and, in positions 9 to 20, twelve values of the Giga
/// articulation block ("3ewa").
struct DlsWaveSample {
    std::int32_t headerSize = 0;
    std::int32_t unityNote = 0;
    std::int32_t fineTune = 0; // an unsigned 16-bit number
    std::int32_t attenuation = 0;
    std::int32_t loopCount = 0;
    std::int32_t options[4] = {};
    std::int32_t giga[12] = {}; // W9 .. W20
    /// Value n of the 21 (0 headerSize ... 8 options[3], 9..20 the Giga values).
    std::int32_t& w(int n) { return giga[n - 9]; }
    std::int32_t w(int n) const { return giga[n - 9]; }
};

struct DlsLoop {
    std::int32_t size = 0, type = 0, start = 0, length = 0;
};

struct DlsWaveLink {
    std::int32_t options = 0, phaseGroup = 0, channel = 0, tableIndex = 0;
};

/// One dimension of a Giga region ("3lnk"), its names ("3dnl") and slot
/// value ("3ddp").
struct GigaDimensionDef {
    std::int32_t splitByte = 0;
    std::int32_t signedByte = 0;
    std::int32_t bits = 0;
    std::int32_t type = 0; // 0: the slot is empty
    String name;
    std::array<String, kGigaMaxDimensionRegions> zoneNames;
    std::int32_t slotValue = 0;
};

struct GigaDimensionLinks {
    std::uint32_t dimensionRegionCount = 0;
    std::vector<std::uint32_t> waveIndices;
    std::array<GigaDimensionDef, kGigaDimensions> dimensions;
};

/// The 140-byte articulation block of a dimension region ("3ewa"), in the
/// value groups A (3 x 6), B (3 x 15), C (6), D (16) and E.
struct GigaArticulation {
    std::array<std::array<std::int32_t, 6>, 3> sixValueRecords{}; // A
    std::array<std::array<std::int32_t, 15>, 3> fifteenValueRecords{}; // B
    std::array<std::int32_t, 6> sixValueBlock{}; // C
    std::array<std::int32_t, 16> sixteenValueBlock{}; // D
    std::int32_t lastValue = 0; // E
};

struct GigaDimensionRegion {
    std::unique_ptr<GigaArticulation> articulation;
    std::unique_ptr<DlsWaveSample> waveSample;
    std::unique_ptr<DlsLoop> loop;
};

struct DlsRegion {
    std::int32_t keyLow = 0, keyHigh = 0, velocityLow = 0, velocityHigh = 0, options = 0, keyGroup = 0;
    std::unique_ptr<DlsWaveSample> waveSample;
    std::unique_ptr<DlsLoop> loop;
    std::unique_ptr<DlsWaveLink> waveLink;
    std::unique_ptr<GigaDimensionLinks> dimensionLinks;
    /// Created by "3prg" with the dimension-region count of "3lnk".
    std::unique_ptr<std::vector<GigaDimensionRegion>> dimensionRegions;
    /// The dimension region that "wsmp" and "3ewa" fill next.
    std::int32_t dimensionRegionCursor = 0;
    /// Its "3lnk" is of a layout the reader does not know: its dimensions
    /// are not read, and an import of its program is refused.
    bool unknownLayout = false;
};

struct DlsArticulator {
    String name;
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
};

struct DlsInstrument {
    String name;
    String softwareText;
    std::uint32_t regionCount = 0;
    std::uint32_t bank = 0;
    std::uint32_t program = 0;
    std::unique_ptr<std::vector<DlsRegion>> regions;
    std::unique_ptr<DlsArticulator> articulator;
};

struct DlsPoolTable {
    std::uint32_t headerSize = 0;
    std::uint32_t cueCount = 0;
    std::vector<std::uint32_t> offsets;
};

struct DlsWaveLoop {
    std::int32_t cuePointId = 0, type = 0, start = 0, end = 0, fraction = 0, playCount = 0;
};

struct DlsWave {
    std::int16_t formatTag = 0;
    std::int16_t channels = 0;
    std::int32_t samplesPerSecond = 0;
    std::int32_t averageBytesPerSecond = 0;
    std::int16_t blockAlign = 0;
    std::int16_t bitsPerSample = 0;
    String name;
    std::int64_t dataOffset = 0;
    std::int32_t dataSize = 0;
    std::int32_t manufacturer = 0, product = 0, samplePeriod = 0, unityNote = 0, pitchFraction = 0;
    std::int32_t smpteFormat = 0, smpteOffset = 0, loopCount = 0, samplerData = 0;
    std::vector<DlsWaveLoop> loops;
    std::int32_t groupIndex = 0;
    bool compressed = false;
};

class DlsCollection {
public:
    DlsCollection() = default;
    DlsCollection(const DlsCollection&) = delete;
    DlsCollection& operator=(const DlsCollection&) = delete;

    /// The number of waves read ("wave" lists met).
    int waveCount() const { return currentWave + 1; }
    /// Wave i, or null.
    const DlsWave* wave(int i) const;
    /// The group names of "3gnm", in file order.

    std::int32_t instrumentCount = 0;
    std::int32_t currentInstrument = -1;
    std::int32_t currentRegion = -1;
    std::int32_t currentWave = -1;
    std::int32_t groupCount = 0;
    std::array<String, kDlsInfoTextCount> infoTexts;
    std::unique_ptr<std::vector<DlsInstrument>> instruments;
    /// Present once "3gri" was met.
    bool hasGroupInfo = false;
    /// Present once "3gnl" was met (the name list then exists, maybe empty).
    bool hasGroupNameList = false;
    std::unique_ptr<DlsPoolTable> poolTable;
    std::unique_ptr<std::vector<DlsWave>> waves;
    /// The group names of "3gnm", in file order.
    std::vector<String> groupNameList;
};

/// 2 to the power v / (1200 x 65536): a stored value in 1/65536 cents as a ratio.
double dlsPowerScale(std::int32_t v);
/// ln(1 + 2v / 127) / 1.7.
double dlsLogScale(std::int32_t v);

} // namespace zorvik
