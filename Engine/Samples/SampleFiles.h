// Sample files: the readers of WAV, AIFF, MPC ".snd" files and of samples on
// AKAI media, the dispatcher loadSampleFile that picks a reader by the kind of
// location or the file's extension, and the WAV writer.
//
// Results are the SampleResult codes of SampleData.h: 0 read, 1 cannot open,
// 2 corrupt, 3 unsupported format feature, 4 frames not loaded, 5 not this
// format, 6 no preload possible.
//
// Every file read here comes from outside. Sizes, counts and offsets are
// checked against the bytes that are there: a sample never gets more frames
// than its file holds, no read leaves the chunk it belongs to, and damaged
// files end in a result code.
//
//   SampleData sample;
//   sample.targetRate = 48000;
//   if (loadSampleFile(sample, path, true, 0) == kSampleOk)
//       writeWaveFile(sample, copyPath, 24, nullptr, false);
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>

namespace zorvik {

/// Fills sample from the location: loadData clear reads the header only
/// (format, size, loops, root key). preloadStart is the first frame of a preload.
int loadSampleFile(SampleData& sample, const LocationPath& path, bool loadData, std::int32_t preloadStart);

/// Writes a loaded sample as a RIFF WAVE file with its active loops in a smpl
/// chunk. bits is the word size to write (8, 16, 24 or 32; 0 for the record's
/// own). loops, when given, are 9 records copied into the record first.
/// adoptPath makes path the record's path on success. The file is written
/// under a temporary name and renamed when complete.
/// 0 written; 1 not written (cannot create, a write failed, nothing loaded,
/// a word size that cannot be written); 6 the record is preloaded.
int writeWaveFile(
    SampleData& sample, const LocationPath& path, std::int32_t bits, const SampleLoop* loops, bool adoptPath);

// Readers by location. startOffset is where the file's image begins inside
// a larger file (0 for a file of its own).
int readWaveFile(SampleData& sample, const LocationPath& path, bool loadData, std::int64_t startOffset);
int readAiffFile(SampleData& sample, const LocationPath& path, bool loadData, std::int64_t startOffset);
int readSndFile(SampleData& sample, const LocationPath& path, bool loadData);
int readAkaiSample(SampleData& sample, const LocationPath& path, bool loadData);

// The same readers over an open file (the fuzz targets and the container
// readers use them). The SND form does not look at the file's name. Only a
// plain disk file (the DiskFile forms) can serve a preload.
int readWaveImage(SampleData& sample, File& file, bool loadData, std::int64_t startOffset);
int readAiffImage(SampleData& sample, File& file, bool loadData, std::int64_t startOffset);
int readSndImage(SampleData& sample, File& file, bool loadData);
int readWaveImage(SampleData& sample, DiskFile& file, bool loadData, std::int64_t startOffset);
int readAiffImage(SampleData& sample, DiskFile& file, bool loadData, std::int64_t startOffset);
int readSndImage(SampleData& sample, DiskFile& file, bool loadData);

/// The 10 bytes of a big-endian 80-bit extended float as a double.
double extendedToDouble(const std::uint8_t bytes[10]);

// ---------------------------------------------------------------------------
// Seams for the readers of later work: samples inside SoundFont, container
// and Giga files, loop files, and the slice analysis's cached energy curve
// (discarded before every load). An unset container reader answers 1; an
// unset loop-file reader answers 5, so the file is tried as WAV, AIFF and SND.

using LocationReader = int (*)(SampleData& sample, const LocationPath& path, bool loadData);
struct SampleReaderHooks {
    LocationReader readSf2Sample = nullptr;
    LocationReader readContainerSample = nullptr;
    LocationReader readGigaSample = nullptr;
    LocationReader readQlxFile = nullptr;
    void (*discardSliceCurve)() = nullptr;
};
void setSampleReaderHooks(const SampleReaderHooks& hooks);

} // namespace zorvik
