// The reader of samples inside Giga and DLS files: one wave of the file,
// located through the engine's DlsReader and read through the Giga file
// stream, which decodes compressed blocks.
//
// Reading samples inside Giga and DLS files is switched off in this product
// (bit kFeatureGigaDls of its feature flags is clear): the reader then answers
// 5 at once without touching the file. Tests pass flags with the bit set.
//
// Threads: main thread (the sample loader).
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Samples/DlsReader.h"
#include "Engine/Samples/SampleData.h"

#include <cstdint>

namespace zorvik {

/// 0 read; 1 no DlsReader, the file or the wave not found; 2 corrupt (a rate
/// below 1000); 4 the data could not be loaded (the sample is left empty);
/// 5 switched off by the feature flags.
int readGigaSample(SampleData& sample, const LocationPath& path, bool loadData,
    std::uint32_t featureFlags = kProductFeatureFlags);

} // namespace zorvik
