// Saving what an importer's batch conversion has built: the slot (or the
// multi) is named after the file, stamped with its creator codes and written
// as a patch whose header carries the samples' total memory.
//
// The loops stay in the engine's frames in memory; the program writer puts a
// scaled copy into the text (the sample files' frames), so saving any number
// of times never moves a loop.
#include "Engine/Base/CreatorCode.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"

#include <algorithm>
#include <array>
#include <string>

namespace zorvik {

std::int32_t SamplerEngine::saveInstrumentWithSamples(ConvertedPatchSave save)
{
    const bool wholeMulti = save.slot == -1;
    if (save.slot < -1 || save.slot >= Multi::kSlots || (!wholeMulti && !m_multi.instrument(save.slot)))
        return -1;
    // Only references to the samples where they are; copies of the samples
    // beside the patch are not offered.
    if (save.storageMode != 0)
        return -1;

    const std::string name = save.file.fileItemPath().withoutExtension().toDefaultText().c_str();
    if (wholeMulti)
        m_multi.name = name;
    else
        m_multi.instrument(save.slot)->name = name;

    const std::int32_t first = wholeMulti ? 0 : save.slot;
    const std::int32_t last = wholeMulti ? Multi::kSlots - 1 : save.slot;
    auto stamped = [&](std::int32_t own) {
        std::uint32_t code
            = save.product >= 0 ? CreatorCode::forProduct(save.product, 0) : static_cast<std::uint32_t>(own);
        if (save.addCreatorFlag16)
            CreatorCode::setFlags(&code, 16);
        return code;
    };

    // A save that fails leaves the creator codes and modified flags as they were.
    std::array<std::int32_t, Multi::kSlots> oldFingerPrint{};
    std::array<std::uint8_t, Multi::kSlots> oldModified{};
    const std::uint8_t multiModified = m_multi.modified.load(std::memory_order_relaxed);
    std::uint32_t creator = 0;
    bool haveCreator = false;
    std::uint64_t sampleMemory = 0;
    for (std::int32_t s = first; s <= last; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins)
            continue;
        oldFingerPrint[static_cast<std::size_t>(s)] = ins->fingerPrint;
        oldModified[static_cast<std::size_t>(s)] = ins->modified.load(std::memory_order_relaxed);
        const std::uint32_t code = stamped(ins->fingerPrint);
        if (!haveCreator) {
            creator = code;
            haveCreator = true;
        }
        ins->fingerPrint = static_cast<std::int32_t>(code);
        sampleMemory += static_cast<std::uint64_t>(std::max<std::int64_t>(ins->sampleMemorySize(true), 0));
    }

    std::string native;
    const EngineFileOperations ops = engineFileOperations();
    bool written = false;
    if (ops.replaceFile && save.file.toNativePath(native)) {
        void* image = nullptr;
        const std::int32_t size = writePatchImage(save.slot, creator,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(sampleMemory, 0xFFFFFFFFu)), &image);
        written = size > 0 && image && ops.replaceFile(native, image, static_cast<std::size_t>(size));
    }
    if (!written) {
        for (std::int32_t s = first; s <= last; ++s)
            if (Instrument* ins = m_multi.instrument(s)) {
                ins->fingerPrint = oldFingerPrint[static_cast<std::size_t>(s)];
                ins->modified.store(oldModified[static_cast<std::size_t>(s)], std::memory_order_relaxed);
            }
        m_multi.modified.store(multiModified, std::memory_order_relaxed);
        return -1;
    }
    return 0;
}

} // namespace zorvik
