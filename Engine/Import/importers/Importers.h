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

#include "dsp/akai/Akai.h"
#include "gp/ProductVariant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

class Group;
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

namespace AkaiImporter {
/// What the import reads from AKAI media: the disk access in the program,
/// records of its own in tests.
class AkaiAccess {
public:
    virtual ~AkaiAccess() = default;
    /// Resolves a location: its device and volume, and the program when the
    /// location names one (isProgram). False when the medium or the item
    /// cannot be read.
    virtual bool resolve(const LocationPath& path, std::int32_t& device, AkaiVolumeInfo& volume,
        bool& isProgram, AkaiProgram& program)
        = 0;
    virtual bool keygroup(const AkaiProgram& program, std::int32_t index, AkaiKeygroup& out) = 0;
    virtual bool sampleHeader(const AkaiVolumeInfo& volume, const char* name, AkaiSampleHeader& out) = 0;
    virtual bool sampleLoops(const AkaiSampleHeader& header, std::int32_t& count, AkaiLoop* loops) = 0;
};
/// The AKAI disk access of the program.
AkaiAccess& diskAccess();

/// Fills a new group from a program, one of its keygroups and one velocity
/// zone of it; true when it set the group's output.
bool keygroupToGroup(
    Group& group, const AkaiProgram& program, const AkaiKeygroup& keygroup, const AkaiKeygroupZone& zone);
/// True when both samples have the same loops (count, start, length, hold).
bool loopsAgree(AkaiAccess& access, const AkaiVolumeInfo& volume, const char* a, const char* b);

/// A program on AKAI media into slot; with addToSlotInstrument its zones go
/// into the instrument the slot holds (nothing is emptied, not even at Cancel).
std::int32_t import(SamplerEngine& engine, std::int32_t slot, const LocationPath& location,
    bool addToSlotInstrument, AkaiAccess& access);
} // namespace AkaiImporter

/// Registers the importers above with the file loader; `sf2` is the engine's
/// one SoundFont reader (the sample pool's), which must outlive the engine.
/// The importers behind kFeatureImporters are registered only when
/// featureFlags holds it.
void installImporters(Sf2File& sf2, std::uint32_t featureFlags = kProductFeatureFlags);
/// Takes them off again (tests).
void uninstallImporters();

} // namespace zorvik
