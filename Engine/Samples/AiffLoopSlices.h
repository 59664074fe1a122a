// Loop-slice data kept in AIFF files: an older form of loop file is a plain
// AIFF file whose slice layout sits in an application chunk ("APPL" with the
// signature "QLX "). The audio is loaded by the AIFF reader like any sample;
// readQlxAiffData then reads the slices for the loaded sample.
//
// Application data (after the signature): byte 11 holds the record count
// (0..255); record k is three big-endian 32-bit words at 1020 + 12k. Each
// record gives an entry {length = w0, second = w1, boundary = w2 of the
// previous record (0 for the first), or the frame count when the record's own
// w2 is 0}. Reading stops at the end of the data or at the first boundary
// beyond the sample; when the last boundary read lies before the end of the
// sample a final entry {0, 0, frame count} closes the list.
//
// The file is outside input: the chunk must lie inside the FORM and the file
// before its data is read, and only records wholly inside the data are used.
//
// Threads: main thread (the zone loader).
#pragma once

#include "Engine/Base/ChainedList.h"
#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>

namespace zorvik {

struct QlxAiffSliceEntry {
    std::int32_t length = 0; // slice length in frames
    std::int32_t second = 0; // as stored
    std::int32_t boundary = 0; // where the slice ends, in frames
};

/// Appends the slices of the file's "QLX " application chunk to entries: 0
/// when the chunk was found and read, -1 otherwise (nothing appended). The
/// sample supplies its frame count; the path must name a plain file.
int readQlxAiffData(
    const SampleData& sample, ChainedList<QlxAiffSliceEntry>& entries, const LocationPath& path);
/// The same over an open file.
int readQlxAiffData(const SampleData& sample, ChainedList<QlxAiffSliceEntry>& entries, File& file);

} // namespace zorvik
