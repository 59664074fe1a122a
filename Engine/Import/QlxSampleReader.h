// The reader of QLX loop files (".qlx", ".ql2"): the whole loop is rendered
// slice by slice through the QLX Shared Library (QlxLibrary) into one 16-bit
// sample, with one slice marker per slice (SampleData::loopSlices) and the
// loop's tempo.
//
// The loop is rendered at the sample's target rate (the engine's output rate;
// 0 keeps the loop's own rate), and the frame count and the slice positions
// are computed at that same rate, so that every slice lands where it is
// played. The library is bound for the call and released, with the loop
// handle, on every way out.
//
// Threads: main thread (the sample loader).
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>

namespace zorvik {

/// 0 read; 1 the file could not be opened or read in full; 2 the library
/// could not be bound, or refused the loop, the rate, the information, a
/// slice, or the loop has no tempo. loadData and startOffset are not used:
/// the frames are always rendered from the file's start.
int readQlxFile(SampleData& sample, const LocationPath& path, bool loadData, std::int64_t startOffset);

} // namespace zorvik
