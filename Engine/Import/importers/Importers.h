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
/// An LM4 drum script into slot.
std::int32_t import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location);
} // namespace Lm4Importer

/// Registers the importers above with the file loader; `sf2` is the engine's
/// one SoundFont reader (the sample pool's), which must outlive the engine.
void installImporters(Sf2File& sf2);
/// Takes them off again (tests).
void uninstallImporters();

} // namespace zorvik
