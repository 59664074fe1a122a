// The reader of samples inside SoundFont 2 files: one mono sample, or the two
// halves of a stereo pair, taken out of the file's "smpl" chunk through the
// engine's Sf2File into a SampleData.
//
// The location names the SoundFont file, the sample and, for a stereo pair,
// the second half. The header's points are checked before anything is read: a
// range that is empty or reversed, or that does not lie inside "smpl", makes
// the sample corrupt.
//
// Threads: main thread (the sample loader).
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/SampleData.h"

namespace zorvik {

/// 0 read; 1 no Sf2File, not a SoundFont location, file or sample not found;
/// 2 corrupt (a rate below 1000, a point range outside the sample data);
/// 4 the points could not be loaded (the sample is left empty).
int readSf2Sample(SampleData& sample, const LocationPath& path, bool loadData);

} // namespace zorvik
