// The importers' registration with the engine's file loader.
#include "Engine/Base/LocationPath.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Import/importers/Giga.h"
#include "Engine/Import/importers/Halion.h"
#include "Engine/Import/importers/Importers.h"
#include "Engine/Import/importers/SampleCell.h"
#include "Engine/Patch/FileImporter.h"
#include "Engine/Samples/DlsReader.h"

namespace zorvik {

namespace {

/// The slot the loader asked for; -1 asks for the first free one.
std::int32_t slotFor(SamplerEngine& engine, std::int32_t slot)
{
    // A slot named by the request is passed on unchecked; range tests are left to the importers.
    if (slot != -1)
        return slot;
    for (std::int32_t s = 0; s < Multi::kSlots; ++s)
        if (engine.multi().instrument(s) == nullptr)
            return s;
    // With every slot taken the answer is -1 again, so an importer must be ready for a negative
    // slot; Lm4Importer::import, for one, rejects it with 10.
    return -1;
}

class Sf2Importer : public FileImporter {
public:
    // Borrowed, not owned: set by installImporters and null before that and after
    // uninstallImporters. While it is null an import answers 10.
    Sf2File* sf2 = nullptr;
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        return sf2 ? importSf2IntoSlot(engine, *sf2, slotFor(engine, request.slot), request.path) : 10;
    }
};

class ExsFileImporter : public FileImporter {
public:
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        return ExsImporter::import(engine, slotFor(engine, request.slot), request.path);
    }
};

class Lm4FileImporter : public FileImporter {
public:
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        return Lm4Importer::import(engine, slotFor(engine, request.slot), request.path);
    }
};

class AkaiProgramImporter : public FileImporter {
public:
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        // The loader's AKAI option: add to the instrument the slot holds.
        const std::int32_t slot = slotFor(engine, request.slot);
        // The order of the tests matters: slot may be -1 when nothing is free, and must not reach
        // the lookup. A request for the first free slot can't add, because slotFor then returns an
        // empty one.
        const bool add = request.akaiOption != 0 && slot >= 0 && engine.multi().instrument(slot) != nullptr;
        return AkaiImporter::import(engine, slot, request.path, add, AkaiImporter::diskAccess());
    }
};

// SampleCell, Giga and HALion importers.
class SampleCellInstrumentImporter : public FileImporter {
public:
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        return SampleCellImporter::importInstrument(engine, slotFor(engine, request.slot), request.path);
    }
};

class SampleCellBankImporter : public FileImporter {
public:
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        // The request goes through whole, so a slot of -1 arrives unresolved here, unlike in the
        // other importers, which call slotFor first.
        return SampleCellImporter::importBank(engine, request);
    }
};

class HalionFileImporter : public FileImporter {
public:
    // The default holds only until installImporters overwrites it with the flags it was given.
    std::uint32_t featureFlags = kProductFeatureFlags;
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        return HalionImporter::import(engine, slotFor(engine, request.slot), request.path, featureFlags);
    }
};

// Giga programs.
class GigaProgramImporter : public FileImporter {
public:
    std::uint32_t featureFlags = kProductFeatureFlags;
    std::int32_t importFile(SamplerEngine& engine, const ImportRequest& request) override
    {
        return GigaImporter::import(engine, slotFor(engine, request.slot), request.path, featureFlags);
    }
};
// The importers have static storage because the loader is handed their plain addresses, which must
// stay valid for as long as they are registered.
GigaProgramImporter g_giga;

SampleCellInstrumentImporter g_sampleCellInstrument;
HalionFileImporter g_halion;
SampleCellBankImporter g_sampleCellBank;

Sf2Importer g_sf2;
AkaiProgramImporter g_akai;
ExsFileImporter g_exs;
Lm4FileImporter g_lm4;

} // namespace

// Connects each foreign format with its importer object. The caller keeps sf2 alive until
// uninstallImporters has run, since only its address is stored.
void installImporters(Sf2File& sf2, std::uint32_t featureFlags)
{
    // Set before the registration below, so the SoundFont importer is never reachable without its
    // file.
    g_sf2.sf2 = &sf2;
    setFileImporter(ForeignFormat::SoundFontItem, &g_sf2);
    setFileImporter(ForeignFormat::Exs, &g_exs);
    setFileImporter(ForeignFormat::Lm4, &g_lm4);
    setFileImporter(ForeignFormat::AkaiMedia, &g_akai);
    // SampleCell, Giga and HALion importers.
    setFileImporter(ForeignFormat::SampleCellInstrument, &g_sampleCellInstrument);
    setFileImporter(ForeignFormat::SampleCellBank, &g_sampleCellBank);
    // Switched off in the product: the loader then answers "cannot open".
    g_halion.featureFlags = featureFlags;
    // Null is passed when the bit is clear, instead of leaving the call out, so that installing
    // again with fewer features also withdraws the importer.
    setFileImporter(ForeignFormat::Halion, (featureFlags & kFeatureImporters) != 0 ? &g_halion : nullptr);
    // Giga programs: the importer and the reader of their samples.
    g_giga.featureFlags = featureFlags;
    // Both bits are needed here: with kFeatureImporters alone, HALion is registered and Giga is
    // not.
    setFileImporter(ForeignFormat::GigaItem,
        (featureFlags & kFeatureImporters) != 0 && (featureFlags & kFeatureGigaDls) != 0 ? &g_giga : nullptr);
}

// Mirrors installImporters format by format. A format added there needs its line here too, or the
// loader would keep the importer's address.
void uninstallImporters()
{
    setFileImporter(ForeignFormat::SoundFontItem, nullptr);
    setFileImporter(ForeignFormat::Exs, nullptr);
    setFileImporter(ForeignFormat::Lm4, nullptr);
    setFileImporter(ForeignFormat::AkaiMedia, nullptr);
    // SampleCell, Giga and HALion importers.
    setFileImporter(ForeignFormat::SampleCellInstrument, nullptr);
    setFileImporter(ForeignFormat::SampleCellBank, nullptr);
    setFileImporter(ForeignFormat::Halion, nullptr);
    setFileImporter(ForeignFormat::GigaItem, nullptr); // Giga programs
    // Cleared after the importer is withdrawn, in the reverse order of the installation, so the
    // caller may then destroy its Sf2File.
    g_sf2.sf2 = nullptr;
}

} // namespace zorvik
