// The seam between the engine's file loading and the importers of other
// samplers' files. Each importer registers itself for the formats it reads;
// loadFile hands it the slot and the location and returns its result as it
// stands. An importer reports its own failures to the user.
//
// A bank fills the whole multi. The importer checks the file first and calls
// request.clearMulti only once the file has passed, so that a damaged bank
// leaves the multi as it was; when clearMulti answers false (the audio side
// could not be held off) the importer stops there and changes nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace zorvik {

class LocationPath;
class SamplerEngine;

enum class ForeignFormat : int {
    AkaiMedia, ///< an item on AKAI media (any extension)
    SoundFontItem, ///< an item inside a SoundFont file
    GigaItem, ///< an item inside a Giga file
    Lm4, ///< ".TXT"
    Exs, ///< ".EXS"
    Halion, ///< ".FXP"
    SampleCellInstrument, ///< ".INS"
    SampleCellBank, ///< ".BNK": the whole multi
};
constexpr int kForeignFormats = 8;

struct ImportRequest {
    ForeignFormat format;
    /// 0..15, or -1 (first free slot; the multi for a bank).
    std::int32_t slot;
    const LocationPath& path;
    /// Handed through to the AKAI importer unchanged.
    std::int32_t akaiOption;
    /// Banks only: empties the multi inside the engine's suspend bracket;
    /// false (nothing emptied) when the bracket could not be held.
    std::function<bool()> clearMulti;
};

class FileImporter {
public:
    virtual ~FileImporter() = default;
    virtual std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) = 0;
};

/// Registers the importer of a format (null removes it). Main thread.
void setFileImporter(ForeignFormat format, FileImporter* importer);
FileImporter* fileImporter(ForeignFormat format);

} // namespace zorvik
