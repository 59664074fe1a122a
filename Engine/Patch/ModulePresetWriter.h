// Module preset files (".mvp"): one module of a group or an instrument, written
// behind the 36-byte header as the same compressed text the loader reads back
// with PatchLoader::loadModulePreset.
#pragma once

#include <cstdint>

namespace zorvik {

class LocationPath;
class SamplerEngine;

/// Module kinds of a preset (the header's second word).
enum ModulePresetKind : std::int32_t {
    kPresetCompressor = 1,
    kPresetInverter = 2,
    kPresetLoFi = 3,
    kPresetShaper = 4,
    kPresetStereo = 5,
    kPresetDistortion = 6,
    kPresetDelay = 7,
    kPresetChorus = 8,
    kPresetFlanger = 9,
    kPresetPhaser = 10,
    kPresetReverb = 11,
    kPresetPlaybackMode = 12,
    kPresetFilter = 13,
    kPresetExternalModulation = 14,
    kPresetFirstInternalModulator = 15,
    kPresetLastInternalModulator = 21,
};

/// Shown when the addressed module does not exist or is not in use.
inline constexpr const char* kNoModuleForPresetText = "There is no module to save as a preset here.";

/// SamplerEngine::writeModulePreset. 1 written; 0 when there is nothing to
/// write (the user is told, no file is made) or the file cannot be saved
/// (the old file stays as it was).
std::int32_t writeModulePresetFile(SamplerEngine& engine, std::int32_t slot, std::int32_t group,
    std::int32_t modulator, std::int32_t kind, const LocationPath& path);

} // namespace zorvik
