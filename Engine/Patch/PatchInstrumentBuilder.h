// The element handlers that build the engine's instruments from patch text:
// banks, programs, groups, zones and module presets, and the dispatch of every
// module element to its reader.
//
// The builder only ever runs in the loader's second pass, so the text it sees
// has already parsed completely: an occupied slot is cleared only for a patch
// that will load. A cancelled load frees the instrument it began.
//
// Elements whose readers live with records that are not part of this folder
// yet (modulation assignments, modulators, insert effects and filters)
// are consumed without changing anything.
#pragma once

#include "Engine/Base/LocationPath.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Patch/PatchElements.h"
#include "Engine/Samples/ZoneSampleLoading.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {

class Group;
class Instrument;
class PatchLoader;
class SampleData;
class SamplerEngine;
class Zone;

class PatchInstrumentBuilder : public PatchElementHandler {
public:
    PatchInstrumentBuilder(SamplerEngine& engine, PatchLoader& loader);

    // What the caller sets before the load.
    /// Slot the caller asked for; -1 takes the file's own index.
    std::int32_t targetSlot = -1;
    /// Target of a module preset; presetInstrument -1 when none loads.
    std::int32_t presetInstrument = -1;
    std::int32_t presetGroup = -1;
    std::int32_t presetModulationSlot = -1;
    /// The patch file's name without extension; a loaded instrument (or a
    /// loaded bank's multi) takes it.
    std::string patchName;
    /// Relative sample locations are joined to it.
    LocationPath patchFolder;
    std::uint32_t fingerPrint = 0;
    std::int16_t headerByteOrder = 2;

    // Results.
    /// The slot of the last instrument built; -1 when none.
    std::int32_t lastSlot() const { return m_lastSlot; }
    std::int32_t oldFilterModulationGroups() const { return m_oldFilterModulationGroups; }

    void beginBank(std::string_view name, std::uint16_t version) override;
    void endBank() override;
    void beginProgram(std::int32_t index, std::string_view name, std::uint16_t version) override;
    void endProgram() override;
    void beginGroup(std::int32_t index, std::string_view name, std::uint16_t version) override;
    void endGroup() override;
    void beginZone(std::int32_t index, std::int32_t groupIdx, std::uint16_t version) override;
    void endZone() override;
    void beginPreset(std::uint16_t version) override;
    void endPreset() override;
    void moduleElement(const PatchModuleElement& element) override;

private:
    /// A streaming group that cannot stream (samples not in files of their
    /// own, loop modulation, loop crossfades) plays as a sampler group, with
    /// the reason noted in its name, and its samples are loaded again.
    void checkStreaming(std::int32_t slot, std::int32_t groupIndex, Group& group);

    SamplerEngine& m_engine;
    PatchLoader& m_loader;
    bool m_loadingBank = false;
    Instrument* m_instrument = nullptr;
    Group* m_group = nullptr;
    Zone* m_zone = nullptr;
    std::int32_t m_instrumentSlot = -1;
    std::int32_t m_groupIndex = -1;
    std::int32_t m_zoneIndex = -1;
    std::int32_t m_lastSlot = -1;
    std::uint16_t m_bankVersion = 0;
    std::uint16_t m_instrumentVersion = 0;
    std::uint16_t m_groupVersion = 0;
    std::uint16_t m_zoneVersion = 0;
    std::uint16_t m_presetVersion = 0;
    std::int32_t m_oldFilterModulationGroups = 0;
    bool m_noSampleResolvedYet = true;
    /// Base names of the samples of m_namesOf's zones, for the name-clash
    /// mark of each zone loaded after them.
    SampleNameIndex m_sampleNames;
    const Instrument* m_namesOf = nullptr;
    /// The sample the index was last asked about, the pool's generation then
    /// and the answer: zones of one sample in a row take it without a lookup.
    const SampleData* m_lastNamed = nullptr;
    std::uint64_t m_lastNamedGeneration = 0;
    std::uint8_t m_lastNameClash = 0;
    /// The last sample location read, for zones that name it again.
    SampleReferenceMemo m_sampleReference;
    /// A group's ModTable waits for its VmSS_ExtMod.
    std::vector<ValuePairNode> m_pendingTable;
    bool m_hasPendingTable = false;
    /// From the clearing of a program's slot to the end of the program: the
    /// groups taken apart leave their memory for the groups read.
    std::optional<Group::StorageHold> m_groupStorageHold;

    bool cancelled() const;
    bool presetLoading() const { return presetInstrument >= 0; }
    void finishGroup();
    void readInstrumentModule(const PatchModuleElement& e, ValuePairList list, std::uint16_t version);
    void readInstrumentInsert(const PatchModuleElement& e, ValuePairList list, std::uint16_t version);
    void readGroupModule(const PatchModuleElement& e, ValuePairList list);
    void readIntModElement(const PatchModuleElement& e, ValuePairList list);
    /// Modulator, assignment and effect objects from the group's records.
    static void rebuildGroupObjects(Group& group);
    void readZoneModule(const PatchModuleElement& e, ValuePairList list);
    void readZoneSample(ValuePairList list);
};

} // namespace zorvik
