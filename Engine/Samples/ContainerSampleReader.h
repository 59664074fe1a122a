// The reader of samples stored in container files (".mvs"): a sample member is
// a 31-byte header, a complete WAVE or AIFF image, then optionally an overview
// block and a marker block in the layouts of the two side files.
//
// While the engine's file loader has the reader file cache in use, the
// container stays open in a cache slot between members.
//
// Threads: main thread (the sample loader).
#pragma once

#include "Engine/Base/File.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/SampleData.h"

namespace zorvik {

/// 0 read; 1 not a container location, the container or the member not found;
/// 5 an audio type other than WAVE (1) and AIFF (2); else the audio reader's
/// result. The member's overview and markers are read when present.
int readContainerSample(SampleData& sample, const LocationPath& path, bool loadData);
/// The same for the member at inside of an open container file.
int readContainerSample(SampleData& sample, File& container, const LocationPath& inside, bool loadData);

} // namespace zorvik
