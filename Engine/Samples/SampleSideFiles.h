// Sample side files: small files next to a sample file, named like it with
// another extension.
//
//  - ".vov", the waveform overview: a minimum and a maximum 16-bit value per
//    128 frames of every channel, so that the sample editor draws a waveform
//    without reading the whole sample. Header of seven 32-bit words (magic
//    4200351, version 272, bits per value 16, channels, columns, the engine
//    rate as a float, frames per column 128), then 8 bytes of the sample
//    file's extension, then columns x channels {min, max} pairs, column-major.
//    Written little-endian; the byte-reversed form reads the same.
//  - ".vac", the period markers (the marker side file block of MarkerFile).
//    Positions are stored in frames of the sample file: held positions are
//    multiplied by the record's rate ratio when written and divided by it
//    when read, so a file written by an engine at one rate reads right at
//    another.
//
// Only samples that are plain files get side files. A side file is used only
// when it is not older than its sample and fits it (the overview's channels
// and columns must match the sample, the markers must lie inside it);
// otherwise it is rebuilt. A writer replaces only a missing side file or one
// that carries our magic and version, through a temporary file in the same
// folder and a rename, so a failed write leaves the old file and a file of
// someone else's that happens to share the name is never overwritten.
//
// The overview is kept in SampleData::overview: kind = bits per value,
// points = columns, rate = engine rate, framesPerPoint = frames per column,
// flag = read from its side file, entries = the pairs (one 32-bit word each,
// min in the low half). The period markers are SampleData::periodList().
//
// Threads: main thread (sample loading, the waveform display, analysis).
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>

namespace zorvik {

constexpr std::uint32_t kOverviewMagic = 4200351;
constexpr std::uint32_t kOverviewVersion = 272;
constexpr std::uint32_t kOverviewOldVersion = 256;
constexpr std::int32_t kOverviewFramesPerColumn = 128;

/// The seven leading words of an overview side file.
struct SampleOverviewHeader {
    std::uint32_t magic = kOverviewMagic;
    std::uint32_t version = kOverviewVersion;
    std::int32_t bitsPerValue = 16;
    std::int32_t channels = 0;
    std::int32_t columns = 0;
    float sampleRate = 0.0f;
    std::int32_t framesPerColumn = kOverviewFramesPerColumn;

    /// Reverses the byte order of each of the seven words in place.
    void swapBytes();
};

/// The side file path of a plain sample path with the extension ("vov" or
/// "vac"); false when the sample is not a plain file.
bool sampleSideFilePath(const LocationPath& sample, const char* extension, LocationPath& out);

/// Writes the overview's side file; true when written.
bool writeSampleOverviewFile(const SampleData& sample, const LocationPath& samplePath);
/// Reads a current side file that fits the sample into its overview; true
/// when read (the overview's flag is then set).
bool readSampleOverviewFile(SampleData& sample, const LocationPath& samplePath);
/// Reads an overview block in the side file's layout at offset of an open
/// file (a container member's overview) into the sample's overview; the
/// same shape checks as for a side file, no extension or age check.
bool readSampleOverviewBlock(SampleData& sample, File& file, std::int64_t offset);
/// Fills the overview from its side file, or computes it from the sample's
/// frames and writes the side file.
void updateSampleSideFiles(SampleData& sample);

/// Writes the period markers to the ".vac" side file, in file frames; true
/// when written.
bool writeSampleMarkerFile(const SampleData& sample);
/// Reads the ".vac" side file into the period markers; true when read. A
/// side file older than the sample is not used, and markers beyond the
/// sample's frames are dropped.
bool readSampleMarkerFile(SampleData& sample);

} // namespace zorvik
