// SamplerEngine::loadFile: the one entry for a file the user chose. Patches of
// this program go through the patch loader, which checks the whole file before
// it changes a slot; other samplers' files go to their importers. Afterwards a
// loaded instrument is made playable: its file settings, the engine tempo and
// the conversion to this program's model.
#include "Engine/Base/AlertBox.h"
#include "Engine/Base/CreatorCode.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/MemoryBlock.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/String.h"
#include "Engine/Core/Group.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Patch/FileImporter.h"
#include "Engine/Patch/ModulePresetWriter.h"
#include "Engine/Patch/PatchConverter.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchWriter.h"
#include "Engine/Samples/ZoneSampleLoading.h"

#include <array>
#include <cstring>
#include <string>

namespace zorvik {

namespace {

std::array<FileImporter*, kForeignFormats> g_importers{};

void alert(const String& text)
{
    AlertBox::show(AlertBox(), text, AlertBox::kOkInformation);
}

/// The path as the user knows it: the file system's form where there is one.
String shownPath(const LocationPath& path)
{
    return path.toShownText();
}

/// "cannot open <path>": the file is missing, unreadable or not a file.
void reportCannotOpen(const LocationPath& path)
{
    String text("cannot open ");
    text.append(shownPath(path));
    alert(text);
}

void reportNotAPatch(const LocationPath& path, bool multi)
{
    String text(shownPath(path));
    text.appendText(multi ? "\nis not a multi file" : "\nis not an instrument file");
    alert(text);
}

struct LoadingFlag {
    explicit LoadingFlag(SamplerEngine& e)
        : engine(e)
    {
        engine.setLoadingFile(true);
    }
    ~LoadingFlag() { engine.setLoadingFile(false); }
    SamplerEngine& engine;
};

bool extensionIs(const String& ext, const char* upper)
{
    String e(ext);
    e.toUpper();
    return std::strcmp(e.c_str(), upper) == 0;
}

/// The importer for a location, or -1 for a patch of this program.
int importFormatOf(const LocationPath& path)
{
    switch (path.kind()) {
    case LocationPath::kOnAkai:
        return static_cast<int>(ForeignFormat::AkaiMedia);
    case LocationPath::kInSf2:
        return static_cast<int>(ForeignFormat::SoundFontItem);
    case LocationPath::kInGiga:
        return static_cast<int>(ForeignFormat::GigaItem);
    default:
        break;
    }
    const String ext = path.extension();
    static constexpr struct {
        const char* ext;
        ForeignFormat format;
    } kByExtension[] = {
        {"TXT", ForeignFormat::Lm4},
        {"EXS", ForeignFormat::Exs},
        {"FXP", ForeignFormat::Halion},
        {"INS", ForeignFormat::SampleCellInstrument},
        {"BNK", ForeignFormat::SampleCellBank},
    };
    for (const auto& e : kByExtension)
        if (extensionIs(ext, e.ext))
            return static_cast<int>(e.format);
    return -1;
}

/// Empties the multi; false (and nothing emptied) when the audio side could
/// not be held off.
bool clearMulti(SamplerEngine& engine)
{
    ProcessingSuspension suspension(engine);
    if (!suspension.ok())
        return false;
    engine.multi().clear();
    return true;
}

/// A load refused because the audio side could not be held off (a block hung).
void reportEngineBusy(bool nothingChanged)
{
    alert(String(nothingChanged
            ? "The patch was not loaded: the audio engine did not pause for it.\nNothing was changed."
            : "The bank was not loaded: the audio engine did not pause to empty the multi."));
}

/// True for a patch whose header carries this program's own creator code
/// (whatever its flags).
bool writtenByThisProgram(std::uint32_t creator)
{
    return creator != 0
        && CreatorCode::clearFlags(creator) == CreatorCode::clearFlags(CreatorCode::current());
}

/// Steps after any load: file settings, tempo, conversion.
void finishLoad(SamplerEngine& engine, std::int32_t slot, const LocationPath& path, bool wholeMulti,
    bool hadOld, std::int8_t oldChannel, std::int8_t oldOutput, std::int16_t oldMute, bool autoSlot,
    bool skipConversion, bool keepModulators)
{
    Instrument* const ins = slot >= 0 ? engine.multi().instrument(slot) : nullptr;
    if (ins != nullptr && !wholeMulti) {
        ins->fileLocation = path;
        if (hadOld && gProgramSettings.keepOldInstrumentSettings != 0) {
            // A loaded channel of 255 (-1 as stored) stays.
            if (ins->midiChannel != -1)
                ins->midiChannel = oldChannel;
            ins->output = oldOutput;
            ins->muteMode.store(oldMute, std::memory_order_relaxed);
        }
        if (autoSlot)
            ins->muteMode.store(0, std::memory_order_relaxed);
    }
    engine.updateTempoDependence();
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        const Instrument* i = engine.multi().instrument(s);
        if (i != nullptr && i->songTempo > 0.0f) {
            engine.setSongTempo(i->songTempo);
            engine.updateTempo();
            break;
        }
    }
    if (slot >= 0) {
        engine.assignStandardControllers(slot);
    } else {
        for (std::int32_t s = 0; s < Multi::kSlots; ++s)
            engine.assignStandardControllers(s);
    }
    beginPatchLoad();
    (void)skipConversion; // only product 24 skips the conversion
    // An import keeps the modulators its format gave it: the fixed layout
    // has no room for them and would silence a pitch envelope or a delayed
    // LFO. So does a patch this program wrote, which holds them as they were
    // when it was saved. Older patches and those of related products are
    // arranged as before.
    const auto modulators
        = keepModulators ? PatchConverter::Modulators::Keep : PatchConverter::Modulators::Arrange;
    if (slot >= 0)
        PatchConverter::convertInstrumentV0(engine, slot, nullptr, modulators);
    else
        PatchConverter::convertInstrumentsV0(engine, nullptr, modulators);
}

std::int32_t loadEngineFile(SamplerEngine& engine, std::int32_t slot, const LocationPath& path,
    std::int32_t akaiOption, bool skipConversion, bool checkOutputs, bool noProgress)
{
    if (path.isEmpty())
        return 0;
    if (slot < -1 || slot >= Multi::kSlots)
        return 10;
    LoadingFlag flag(engine);
    // The conversion after the load splits groups: the chunks the replaced
    // instrument's groups leave empty serve the new ones until it is done.
    Group::StorageHold groupStorageHold;
    armLowMemoryWarning();
    beginPatchLoad();
    const Instrument* const old = slot >= 0 ? engine.multi().instrument(slot) : nullptr;
    const bool hadOld = old != nullptr;
    const std::int8_t oldChannel = hadOld ? old->midiChannel : 0;
    const std::int8_t oldOutput = hadOld ? old->output : 0;
    const std::int16_t oldMute = hadOld ? old->muteMode.load(std::memory_order_relaxed) : 0;

    const int format = importFormatOf(path);
    if (format >= 0) {
        const bool bank = format == static_cast<int>(ForeignFormat::SampleCellBank);
        FileImporter* const importer = g_importers[static_cast<std::size_t>(format)];
        if (importer == nullptr) {
            reportCannotOpen(path);
            return 10;
        }
        // The importers fill the slot's instrument in place and the
        // conversion below rearranges it: the audio side is held off from
        // the first change to the last, so no note starts on a half-built
        // instrument; the key indices follow at the bracket's end.
        ProcessingSuspension bracket(engine);
        if (!bracket.ok()) {
            reportEngineBusy(true);
            return 10;
        }
        bool busy = false;
        ImportRequest request{static_cast<ForeignFormat>(format), bank ? -1 : slot, path, akaiOption,
            bank ? std::function<bool()>([&engine, &busy] {
                busy = !clearMulti(engine);
                return !busy;
            })
                 : std::function<bool()>()};
        const std::int32_t result = importer->importFile(engine, request);
        if (busy) {
            reportEngineBusy(false);
            return 10;
        }
        finishLoad(engine, bank ? -1 : slot, path, bank, hadOld, oldChannel, oldOutput, oldMute, false,
            skipConversion, true);
        return result;
    }

    const bool isMulti = path.kind() != LocationPath::kOnAkai && extensionIs(path.extension(), "MVM");
    bool autoSlot = false;
    if (!isMulti && slot == -1) {
        for (std::int32_t s = 0; s < Multi::kSlots && slot == -1; ++s)
            if (engine.multi().instrument(s) == nullptr)
                slot = s;
        if (slot == -1)
            return 4;
        autoSlot = true;
    }

    PatchLoader loader;
    ProgressWindow window;
    ProgressWindowProgress progress(window);
    if (!noProgress) {
        String heading("loading patch: ");
        ProgressWindow::open(window, heading, true, String());
        ProgressWindow::update(window, path.toDefaultText().c_str(), 0.0f, -1.0f, false, nullptr);
        loader.setProgress(&progress);
    }
    struct CloseWindow {
        ~CloseWindow()
        {
            if (w.isOpen())
                ProgressWindow::close(w);
        }
        ProgressWindow& w;
    } closeWindow{window};

    const PatchLoadResult r = loader.loadInstrumentFile(engine, path, isMulti, isMulti ? -1 : slot, true);
    loader.clearPending();
    switch (r) {
    case PatchLoadResult::Loaded:
        break;
    case PatchLoadResult::Cancelled:
        return 1;
    case PatchLoadResult::TooNew:
        alert(
            String("This patch was generated by a newer version of Marvok.\nPlease upgrade your copy to load "
                   "the patch"));
        return 5;
    case PatchLoadResult::NotAPatch:
        reportNotAPatch(path, isMulti);
        return 8;
    case PatchLoadResult::CannotOpen:
        reportCannotOpen(path);
        return 10;
    case PatchLoadResult::ParseFailed:
        return 10; // the loader has shown the parse error
    case PatchLoadResult::EngineBusy:
        reportEngineBusy(true);
        return 10;
    }
    if (isMulti && checkOutputs
        && (engine.multi().numOutStereo < gProgramSettings.numOutStereo
            || engine.multi().numOutMono < gProgramSettings.numOutMono))
        alert(String(
            "The outputs configured in the loaded Multi\ndiffer from the current output configuration!"));
    finishLoad(engine, isMulti ? -1 : slot, path, isMulti, hadOld, oldChannel, oldOutput, oldMute, autoSlot,
        skipConversion, writtenByThisProgram(loader.fingerPrint()));
    return 0;
}

} // namespace

void setFileImporter(ForeignFormat format, FileImporter* importer)
{
    const auto i = static_cast<std::size_t>(format);
    if (i < g_importers.size())
        g_importers[i] = importer;
}

FileImporter* fileImporter(ForeignFormat format)
{
    const auto i = static_cast<std::size_t>(format);
    return i < g_importers.size() ? g_importers[i] : nullptr;
}

void installEngineFileOperations()
{
    EngineFileOperations ops;
    ops.loadFile = &loadEngineFile;
    ops.writeModulePreset = &writeModulePresetFile;
    ops.replaceFile = [](const std::string& nativePath, const void* data, std::size_t size) {
        return replaceFileContents(nativePath, data, size, nullptr);
    };
    ops.loadModulePreset = [](SamplerEngine& engine, const LocationPath& path, std::int32_t slot,
                               std::int32_t group, std::int32_t modulationSlot) -> std::int32_t {
        PatchLoader loader;
        return loader.loadModulePreset(engine, path, slot, group, modulationSlot) == PatchLoadResult::Loaded
            ? 0
            : -1;
    };
    setEngineFileOperations(ops);
}

} // namespace zorvik
