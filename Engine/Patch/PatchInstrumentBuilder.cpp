#include "Engine/Patch/PatchInstrumentBuilder.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/CreatorCode.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/String.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Patch/PatchAutomation.h"
#include "Engine/Patch/PatchLoader.h"
#include "Engine/Patch/PatchModules.h"
#include "Engine/Patch/PatchNumbers.h"
#include "Engine/Samples/SamplePool.h"
#include "Engine/Samples/ZoneSampleLoading.h"

#include <cstdio>

namespace zorvik {

namespace {

void alert(const char* text, unsigned char flags)
{
    AlertBox::show(AlertBox(), String(text), flags);
}

std::uint16_t versionAt(const PatchModuleElement& e, std::size_t i)
{
    return i < e.attributes.size() ? elementVersionWord(e.attributes[i]) : 0;
}

std::int32_t intAt(const PatchModuleElement& e, std::size_t i)
{
    return i < e.attributes.size() ? patchInt(e.attributes[i]) : 0;
}

bool skipsBypassedModules(std::uint32_t fingerPrint)
{
    return gProgramSettings.skipBypassedModules != 0
        && (CreatorCode::isVariant2or3(fingerPrint) || CreatorCode::isVariant4or5(fingerPrint));
}

} // namespace

PatchInstrumentBuilder::PatchInstrumentBuilder(SamplerEngine& engine, PatchLoader& loader)
    : m_engine(engine)
    , m_loader(loader)
{
    installPatchFileSupport();
}

bool PatchInstrumentBuilder::cancelled() const
{
    return m_loader.cancelled();
}

// ---- structure --------------------------------------------------------------------------------

void PatchInstrumentBuilder::beginBank(std::string_view name, std::uint16_t version)
{
    if (cancelled())
        return;
    m_loadingBank = true;
    m_bankVersion = version;
    if (!m_groupStorageHold)
        m_groupStorageHold.emplace(); // the programs read reuse the multi's group memory
    // The text has parsed: only now does the multi it replaces go.
    {
        ProcessingSuspension suspension(m_engine);
        if (!suspension.ok()) {
            m_loader.refuseBusy(); // the multi stays as it was
            return;
        }
        m_engine.multi().clear();
    }
    m_engine.multi().name.assign(name);
}

void PatchInstrumentBuilder::endBank()
{
    m_loadingBank = false;
    m_bankVersion = 0;
    m_groupStorageHold.reset();
}

void PatchInstrumentBuilder::beginProgram(std::int32_t index, std::string_view name, std::uint16_t version)
{
    m_instrument = nullptr;
    m_namesOf = nullptr;
    m_lastNamed = nullptr;
    m_sampleReference.valid = false;
    m_instrumentVersion = version;
    if (cancelled())
        return;
    if (targetSlot != -1 && !m_loadingBank)
        index = targetSlot;
    m_instrumentSlot = index;
    if (index < 0 || index >= Multi::kSlots)
        return; // the program's content is read into nothing
    if (!m_groupStorageHold)
        m_groupStorageHold.emplace();
    {
        ProcessingSuspension suspension(m_engine);
        if (!suspension.ok()) {
            m_loader.refuseBusy(); // the slot stays as it was
            return;
        }
        m_instrument = m_engine.multi().prepareSlot(index, &m_engine.voicePool(),
            gProgramSettings.autoMuteNewInstrument != 0, static_cast<std::int32_t>(CreatorCode::current()),
            gProgramSettings.keepOldInstrumentSettings != 0, SamplerEngine::kProductVariant);
    }
    if (m_instrument != nullptr)
        m_instrument->name.assign(name);
}

void PatchInstrumentBuilder::beginGroup(std::int32_t index, std::string_view name, std::uint16_t version)
{
    m_group = nullptr;
    if (cancelled() || m_instrument == nullptr)
        return;
    m_groupVersion = version;
    m_groupIndex = index;
    // The instrument is not present until endProgram: the group's objects
    // are built there, from the records read, by rebuildGroupObjects.
    m_group = m_instrument->addGroupToFill(m_engine.sampleRate(), m_engine.songTempo());
    if (m_group != nullptr)
        m_group->name.assign(name);
}

void PatchInstrumentBuilder::beginZone(std::int32_t index, std::int32_t groupIdx, std::uint16_t version)
{
    m_zone = nullptr;
    if (cancelled() || m_instrument == nullptr)
        return;
    m_zoneVersion = version;
    m_zoneIndex = index;
    // Null for a group index that names no group or beyond 4096 zones: the
    // zone's elements are then skipped.
    m_zone = m_instrument->addZone(groupIdx);
}

void PatchInstrumentBuilder::endZone()
{
    m_zone = nullptr;
    m_zoneVersion = 0;
    m_zoneIndex = -1;
}

void PatchInstrumentBuilder::finishGroup()
{
    if (m_group != nullptr && !presetLoading() && !cancelled()) {
        if (!m_group->upgradeFilterModulation())
            ++m_oldFilterModulationGroups;
        m_group->convertXSyncModulators();
        m_group->upgradeArpeggiatorModulation();
        // The mapping tables read with the group are kept as read: they are
        // reset only where an old inverted mapping is converted.
        for (ExternalModulationSlot& ext : m_group->extMods)
            if (ext.version < 0x60)
                ext.upgradeInvertedMapping();
        if (skipsBypassedModules(fingerPrint))
            m_group->removeBypassedModules();
        m_group->rebuildModulationRouting(true, true, true, true, true);
    } else if (m_group != nullptr && presetLoading() && !cancelled()) {
        // A preset changed a modulator, an assignment or an effect in place.
        rebuildGroupObjects(*m_group);
    }
    m_pendingTable.clear();
    m_hasPendingTable = false;
    m_group = nullptr;
    m_groupVersion = 0;
    m_groupIndex = -1;
}

void PatchInstrumentBuilder::rebuildGroupObjects(Group& group)
{
    bool changed = false;
    group.updateAllModulators(changed);
    group.updateAllExtModulators(changed);
    group.updateFilter(changed);
    group.updateEffectParameters(&changed);
    group.updatePlaybackEngine(&changed);
    group.rebuildModulationRouting(true, true, true, true, true);
}

void PatchInstrumentBuilder::endGroup()
{
    finishGroup();
}

void PatchInstrumentBuilder::beginPreset(std::uint16_t version)
{
    if (cancelled())
        return;
    m_instrumentSlot = presetInstrument;
    m_groupIndex = presetGroup;
    m_instrumentVersion = 0x50;
    m_groupVersion = 0x60;
    m_presetVersion = version;
    m_instrument = nullptr;
    m_namesOf = nullptr;
    m_group = nullptr;
    if (!presetLoading())
        return;
    m_instrument = m_engine.multi().instrument(presetInstrument);
    if (m_instrument != nullptr && presetGroup >= 0)
        m_group = m_instrument->group(presetGroup);
}

void PatchInstrumentBuilder::endPreset()
{
    finishGroup();
    if (cancelled()) {
        // The preset's instrument is the user's own: nothing of it is freed.
        m_instrument = nullptr;
        m_instrumentSlot = -1;
        m_instrumentVersion = 0;
        return;
    }
    // The instrument a preset changed is brought up to date like a loaded one:
    // its groups' objects, its send processors and its own insert effects.
    ProcessingSuspension suspension(m_engine);
    if (!suspension.ok()) {
        // The preset's records are in place; their objects follow at the
        // next rebuild, never under a running block.
        m_loader.refuseBusy();
        m_instrument = nullptr;
        m_instrumentSlot = -1;
        m_instrumentVersion = 0;
        return;
    }
    endProgram();
}

void PatchInstrumentBuilder::endProgram()
{
    // Once the program is built (or dropped), the group store may give back
    // what its groups leave spare; a bank's programs keep the hold to its end.
    struct EndHold {
        std::optional<Group::StorageHold>& hold;
        bool keep;
        ~EndHold()
        {
            if (!keep)
                hold.reset();
        }
    } endHold{m_groupStorageHold, m_loadingBank};
    Instrument* const ins = m_instrument;
    const std::int32_t slot = m_instrumentSlot;
    m_instrument = nullptr;
    m_instrumentVersion = 0;
    m_instrumentSlot = -1;
    if (ins == nullptr)
        return;
    if (cancelled()) {
        // A cancelled load leaves the slot it began empty.
        ProcessingSuspension suspension(m_engine);
        if (suspension.ok())
            m_engine.multi().refreshSlot(slot);
        return;
    }
    if (skipsBypassedModules(fingerPrint))
        ins->inserts.removeBypassedEffects();
    const float rate = m_engine.sampleRate();
    const float tempo = m_engine.songTempo();
    if (ins->groupCount() == 0) {
        alert("ERROR: the loaded instrument contains no groups!\ncreating default group", 0x12);
        ins->addDefaultGroup(rate, tempo);
    } else {
        for (std::int32_t g = 0; g < ins->groupCount(); ++g) {
            Group* group = ins->group(g);
            // A module preset's places are kept as the preset gives them.
            if (!presetLoading())
                group->inserts.upgradeEffectOrder();
            group->finishLoadedRouting();
            rebuildGroupObjects(*group);
            ins->updateGroupAll(g);
            if (group->playback.playbackMode == kModeStreaming)
                checkStreaming(slot, g, *group);
            ins->prepareTimeMachine2Samples(g);
        }
    }
    if (!presetLoading())
        ins->inserts.upgradeEffectOrder();
    // The send processors the instrument's blocks ask for; a block whose
    // processor could not be made is switched off.
    const std::int32_t failed = m_engine.touchInstrument(slot, false);
    if (failed != 0) {
        for (int k = 0; k < InstrumentSendEffects::kCount; ++k)
            if ((failed & (1 << k)) != 0)
                if (SendParameters* block = ins->sendSettings.head(k))
                    block->on = false;
        alert("Could not create effects processor(s): too short on memory!", 0x12);
    }
    // Its own insert effects and master filter.
    m_engine.instrumentAt(slot);
    if (!presetLoading() && !patchName.empty()) {
        if (m_loadingBank)
            m_engine.multi().name = patchName;
        else
            ins->name = patchName;
    }
    // The zero-crossing lists the groups' snap switches ask for.
    ins->prepareZeroCrossings();
    ins->markAllZonesChanged();
    m_lastSlot = slot;
    if (m_oldFilterModulationGroups > 0) {
        char text[256];
        std::snprintf(text, sizeof text,
            "this patch was created with a previous version\nof Marvok. %d groups contain filter "
            "modulations\nwhich might sound slightly different with this version!\nPlease check and "
            "re-save the patch!",
            static_cast<int>(m_oldFilterModulationGroups));
        alert(text, 0x15);
    }
}

void PatchInstrumentBuilder::checkStreaming(std::int32_t slot, std::int32_t groupIndex, Group& group)
{
    struct Reason {
        bool holds;
        const char* note;
    } const reasons[] = {
        {m_engine.groupHasNonFileSamples(slot, groupIndex), " (no QVT <= non-filesystem samples)"},
        {m_engine.groupHasLoopModulation(slot, groupIndex), " (no QVT <= loop modulation)"},
        {m_engine.groupHasLoopCrossfades(slot, groupIndex), " (no QVT <= loop crossfades)"},
    };
    bool any = false;
    for (const Reason& r : reasons) {
        if (!r.holds)
            continue;
        any = true;
        group.playback.playbackMode = kModeSampler;
        if (group.name.find(r.note) == std::string::npos)
            group.name += r.note;
    }
    if (!any)
        return;
    bool changed = false;
    group.updatePlaybackEngine(&changed);
    m_engine.reloadSamples(slot, groupIndex, true);
}

// ---- module elements ------------------------------------------------------------------------

void PatchInstrumentBuilder::moduleElement(const PatchModuleElement& e)
{
    if (cancelled())
        return;
    ElementLevel level = e.level;
    if (level == ElementLevel::Preset)
        level = presetGroup < 0 ? ElementLevel::Instrument : ElementLevel::Group;
    const ValuePairList list = e.values != nullptr ? e.values->pairs() : ValuePairList();
    const bool hasList = e.values != nullptr;
    switch (level) {
    case ElementLevel::Bank:
        if (m_loadingBank && hasList && e.tag == ModuleTag::Parameters)
            m_engine.multi().readBankParameters(list, m_bankVersion);
        break;
    case ElementLevel::Instrument:
        if (m_instrument == nullptr || !hasList)
            break;
        if (e.tag == ModuleTag::Parameters)
            m_instrument->readParameters(list, 0);
        else if (e.tag == ModuleTag::VoiceGroup) {
            const std::int32_t index = intAt(e, 0);
            if (index >= 0 && index < kVoiceGroups)
                m_instrument->voiceGroups[index].readGroupSettings(list, versionAt(e, 1));
        } else {
            readInstrumentModule(e, list, versionAt(e, 0));
        }
        break;
    case ElementLevel::Group:
        if (m_group != nullptr && hasList)
            readGroupModule(e, list);
        break;
    case ElementLevel::Zone:
        if (m_zone != nullptr && hasList)
            readZoneModule(e, list);
        break;
    case ElementLevel::Automation:
        // A program's objects come before its first group, a group's inside it.
        // Automation writes a group's records in place: they become its own.
        if (m_instrument != nullptr && hasList && (m_group == nullptr || m_group->ownModulationRecords())) {
            AutomationTable& table = m_group != nullptr ? m_group->automation : m_instrument->automation;
            readAutomationObject(table, list, versionAt(e, 0), m_engine.automationHost(),
                m_group != nullptr ? m_groupIndex : -1, m_instrumentSlot);
        }
        break;
    default:
        break;
    }
}

void PatchInstrumentBuilder::readInstrumentModule(
    const PatchModuleElement& e, ValuePairList list, std::uint16_t version)
{
    Instrument& ins = *m_instrument;
    SendParameters* send = nullptr;
    switch (e.tag) {
    case ModuleTag::FXDelay:
        send = &ins.sendSettings.delay;
        break;
    case ModuleTag::FXChorus:
        send = &ins.sendSettings.chorus;
        break;
    case ModuleTag::FXFlanger:
        send = &ins.sendSettings.flanger;
        break;
    case ModuleTag::FXPhaser:
        send = &ins.sendSettings.phaser;
        break;
    case ModuleTag::FXReverb:
        send = &ins.sendSettings.reverb;
        break;
    default:
        readInstrumentInsert(e, list, version);
        return;
    }
    // A preset never changes whether the effect is bypassed.
    const bool bypass = send->bypass;
    switch (e.tag) {
    case ModuleTag::FXDelay:
        readDelayEffect(ins.sendSettings.delay, list, version);
        break;
    case ModuleTag::FXChorus:
        readChorusEffect(ins.sendSettings.chorus, list, version);
        break;
    case ModuleTag::FXFlanger:
        readFlangerEffect(ins.sendSettings.flanger, list, version);
        break;
    case ModuleTag::FXPhaser:
        readPhaserEffect(ins.sendSettings.phaser, list, version);
        break;
    default:
        readReverbEffect(ins.sendSettings.reverb, list, version);
        break;
    }
    if (presetLoading())
        send->bypass = bypass;
}

void PatchInstrumentBuilder::readInstrumentInsert(
    const PatchModuleElement& e, ValuePairList list, std::uint16_t version)
{
    InstrumentInserts& fx = m_instrument->inserts;
    if (e.tag == ModuleTag::Filter) {
        // The filter of the filter effect, while that effect is in the chain.
        if (fx.filter.executionOrder > 0)
            readFilterModule(fx.filter.filter, list, version, false);
        return;
    }
    // A preset changes an effect's settings, never its place or its bypass.
    const bool keep = presetLoading();
    const auto read = [&](auto& record, auto reader) {
        const std::int32_t order = record.executionOrder;
        const bool bypass = record.bypass;
        reader(record);
        if (keep) {
            record.executionOrder = order;
            record.bypass = bypass;
        }
    };
    switch (e.tag) {
    case ModuleTag::FXCompressor:
        read(fx.compressor, [&](CompressorParameters& r) { readCompressorEffect(r, list, version); });
        break;
    case ModuleTag::FXInverter:
        read(fx.inverter, [&](InverterParameters& r) { readInverterEffect(r, list, version); });
        break;
    case ModuleTag::FXLoFi:
        read(fx.loFi, [&](LoFiParameters& r) { readLoFiEffect(r, list, version); });
        break;
    case ModuleTag::FXShaper:
        read(fx.shaper, [&](ShaperParameters& r) { readShaperEffect(r, list, version); });
        break;
    case ModuleTag::FXStereo:
        read(fx.stereo, [&](StereoParameters& r) { readStereoEffect(r, list, version); });
        break;
    case ModuleTag::FXDistortion:
        read(fx.distortion, [&](DistortionParameters& r) { readDistortionEffect(r, list, version); });
        break;
    case ModuleTag::FXFilter:
        read(fx.filter,
            [&](FilterEffectParameters& r) { readFilterEffect(r, list, version, versionAt(e, 1)); });
        break;
    default:
        break;
    }
}

void PatchInstrumentBuilder::readGroupModule(const PatchModuleElement& e, ValuePairList list)
{
    Group& g = *m_group;
    const bool keep = presetLoading();
    const auto tag = static_cast<std::int32_t>(e.tag);
    switch (e.tag) {
    case ModuleTag::Parameters:
        g.readParameters(list, 0);
        break;
    case ModuleTag::SendLevels:
    case ModuleTag::PlayPosOffset:
    case ModuleTag::LoopOffset:
    case ModuleTag::Filter:
        g.readModuleElement(list, tag, 0, versionAt(e, 0), keep);
        break;
    case ModuleTag::Grain:
        g.readModuleElement(list, tag, 0, versionAt(e, 0), keep);
        if (!keep) {
            if (ProgramSettings::activateStreamingOnLoad(0) && !CreatorCode::isVariant4or5(fingerPrint)
                && g.playback.playbackMode == 0)
                g.playback.playbackMode = 3;
            if (ProgramSettings::streamingBufferSize() == 0 && g.playback.playbackMode == 3)
                g.playback.playbackMode = 0;
        }
        break;
    case ModuleTag::StartCriteria:
        g.readModuleElement(list, tag, intAt(e, 0), versionAt(e, 1), keep);
        break;
    case ModuleTag::FXCompressor:
    case ModuleTag::FXInverter:
    case ModuleTag::FXLoFi:
    case ModuleTag::FXShaper:
    case ModuleTag::FXStereo:
    case ModuleTag::FXDistortion:
        // Elements of 0x50 and older belong to the instrument's chain.
        if (versionAt(e, 0) > 0x50)
            g.readModuleElement(list, tag, 0, versionAt(e, 0), keep);
        else
            readInstrumentModule(e, list, versionAt(e, 0));
        break;
    case ModuleTag::IntMod:
        readIntModElement(e, list);
        break;
    case ModuleTag::ExtMod:
    case ModuleTag::StatMod: {
        const std::int32_t index = intAt(e, 0);
        if (index < 0 || index >= Group::kExtMods)
            break;
        ExternalModulationSlot& ext = g.extMods[index];
        readExternalModulation(ext, list, versionAt(e, 1));
        // The table comes before its assignment in the text but is read
        // after it: which values it keeps depends on the source.
        if (e.tag == ModuleTag::ExtMod && m_hasPendingTable)
            readModulationTable(ext, m_pendingTable);
        m_pendingTable.clear();
        m_hasPendingTable = false;
        break;
    }
    case ModuleTag::ModTable:
        if (keep) {
            if (presetModulationSlot >= 0 && presetModulationSlot < Group::kExtMods)
                readModulationTable(g.extMods[presetModulationSlot], list);
        } else {
            m_pendingTable.assign(list.begin(), list.end());
            m_hasPendingTable = true;
        }
        break;
    default:
        // A group's FXFilter is not read.
        break;
    }
}

void PatchInstrumentBuilder::readIntModElement(const PatchModuleElement& e, ValuePairList list)
{
    // Attributes: index, version, then the inner element's name, type and version.
    const bool keep = presetLoading();
    const std::int32_t index = keep ? presetModulationSlot : intAt(e, 0);
    if (index < 0 || index >= Group::kIntMods)
        return;
    InternalModulatorSlot& slot = m_group->intMods[index];
    const std::string_view inner
        = e.attributes.size() > 2 ? std::string_view(e.attributes[2]) : std::string_view();
    const std::string_view type
        = e.attributes.size() > 3 ? std::string_view(e.attributes[3]) : std::string_view();
    // A preset brings the modulator's settings, not its routing.
    const ModulationRouting routing = slot.routing;
    readInternalModulator(slot, list, inner, type, versionAt(e, 1), versionAt(e, 4));
    if (keep)
        slot.routing = routing;
}

void PatchInstrumentBuilder::readZoneModule(const PatchModuleElement& e, ValuePairList list)
{
    switch (e.tag) {
    case ModuleTag::Parameters:
        m_zone->readParameters(list, m_zoneVersion);
        break;
    case ModuleTag::Loop: {
        const std::int32_t index = intAt(e, 0);
        if (index >= 0 && index < kZoneLoops)
            m_zone->loops[index].readLoopSettings(list);
        break;
    }
    case ModuleTag::Sample:
        readZoneSample(list);
        break;
    default:
        break;
    }
}

void PatchInstrumentBuilder::readZoneSample(ValuePairList list)
{
    const std::int32_t result = m_zone->readSampleReference(list, m_engine.voicePool(), patchFolder,
        static_cast<std::uint16_t>(headerByteOrder), ProgramSettings::inflateSamplesTo32Bit(true),
        ProgramSettings::streamingBufferSize(), nullptr, m_noSampleResolvedYet, &m_sampleReference);
    if (result == kZoneLoaded) {
        m_noSampleResolvedYet = false;
        // The zone is the instrument's last, so the index answers as
        // handleSampleFile would (which walks every zone).
        SamplePool& pool = m_engine.voicePool();
        if (m_namesOf != m_instrument) {
            m_sampleNames.reset(*m_instrument);
            m_namesOf = m_instrument;
            m_zone->nameClash = m_instrument->handleSampleFile(m_zone) ? 1 : 0;
            m_lastNamed = nullptr;
        } else if (m_zone->sample == m_lastNamed && pool.generation() == m_lastNamedGeneration) {
            // The index answers a sample it was just asked about the same
            // way again; the unchanged generation rules out another record
            // at the same address.
            m_zone->nameClash = m_lastNameClash;
        } else {
            m_zone->nameClash = m_sampleNames.addAndTest(m_zone->sample) ? 1 : 0;
            m_lastNamed = m_zone->sample;
            m_lastNamedGeneration = pool.generation();
            m_lastNameClash = m_zone->nameClash;
        }
        return;
    }
    m_lastNamed = nullptr;
    if (result == kZoneStop)
        m_loader.cancel();
    // A zone whose sample cannot be had leaves the instrument.
    m_instrument->removeZone(m_instrument->indexOfZone(m_zone));
    m_zone = nullptr;
}

} // namespace zorvik
