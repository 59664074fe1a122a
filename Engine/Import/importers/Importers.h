// The importers of other samplers' instruments, as the engine's file loader
// calls them. Each reads and checks its whole source before it touches the
// slot, so a file that fails (results 8, 9, 10) leaves the instrument that
// was there as it was; Cancel (1) leaves the slot empty.
//
// Results: 0 imported; 1 cancelled by the user; 8 not a file of the kind or
// its records cannot be found; 9 the location names no importable item; 10
// not imported (the source cannot be read, the slot cannot be prepared).
//
// Main thread, inside the loader's call (under the engine's loading flag).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

class LocationPath;
class SamplerEngine;
class Sf2File;

/// A preset inside a SoundFont file ("<file>/p/<preset name>") into slot.
std::int32_t importSf2IntoSlot(
    SamplerEngine& engine, Sf2File& sf2, std::int32_t slot, const LocationPath& location);

namespace ExsImporter {
/// An EXS24 instrument file into slot.
std::int32_t import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location);
} // namespace ExsImporter

namespace Lm4Importer {
/// One pad of a drum script, its values held in range.
struct Pad {
    std::string fileName;
    std::int32_t root = 0, lowVelocity = 0, highVelocity = 0, lowKey = 0, highKey = 0;
    std::int32_t voiceGroup = 0, voices = 1;
};
struct Script {
    std::string name;
    std::string samplesFolder;
    std::vector<Pad> pads;
};
enum ScriptResult : int { kScriptRead = 0, kNotAScript = 1, kBrokenEntry = 2 };
/// Reads a whole script; nothing outside `out` changes.
int readScript(const std::string& text, Script& out);
/// An LM4 drum script into slot.
std::int32_t import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location);
} // namespace Lm4Importer

/// Registers the importers above with the file loader; `sf2` is the engine's
/// one SoundFont reader (the sample pool's), which must outlive the engine.
void installImporters(Sf2File& sf2);
/// Takes them off again (tests).
void uninstallImporters();

} // namespace zorvik
