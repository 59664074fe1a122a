// Converting an import for playback from disk: the user picks where the
// instrument is saved, every sample of the import is written once as a WAV
// file into "<name> Samples" beside it, the groups are switched to streaming
// and read their samples from those files, and the instrument is saved.
//
// Nothing of the user's is overwritten unasked: the chooser confirms the
// instrument file, and a WAV name already taken in the samples folder gets
// a "(n)" suffix. The samples are written at their files' own rate and word
// size (not the engine's copy, which may have been resampled), each through
// a temporary file and a rename.
//
// When a WAV file cannot be written the conversion stops there: the alert
// names the file, the instrument stays in memory exactly as imported (no
// group streams, nothing is freed) and nothing is saved.
//
// Main thread, inside an import.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Base/String.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zorvik {

class Instrument;
class ProgressWindow;
class SamplerEngine;
class Zone;

namespace importsteps {

struct DiskConversion {
    LocationPath patchFile; ///< the instrument file the user chose
    LocationPath samplesFolder; ///< "<name> Samples" beside it (created)
};

/// Asks where the converted instrument goes, proposing `name` (characters a
/// file name cannot hold, dots included, removed) in the folder of the last
/// load or save, and creates the samples folder. False when the user
/// cancelled or the folder cannot be made (an alert says which).
bool chooseDiskConversion(const String& name, DiskConversion& out);

/// `name` without the characters a file name cannot hold (and without dots
/// when withDot).
std::string fileNameOf(const std::string& name, bool withDot);

/// The base name (no extension) of a zone's sample's WAV file.
using WaveNaming = std::function<std::string(const Zone& zone)>;
/// Called for each zone after its sample was read again from its WAV file
/// (the importer moves what it keeps in the sample's frames).
using ReloadedZone = std::function<void(Zone& zone, double oldLoadRatio)>;

/// Writes, switches and saves as described above. The zones of the slot's
/// instrument are visited in order; a sample several zones share is written
/// once. True when the instrument now streams and was saved.
bool convertToDisk(SamplerEngine& engine, std::int32_t slot, Instrument& instrument,
    const DiskConversion& conversion, ProgressWindow* window, const WaveNaming& naming,
    const ReloadedZone& reloaded = {});

} // namespace importsteps
} // namespace zorvik
