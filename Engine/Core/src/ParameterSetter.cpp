// SamplerEngine::setParameter: where a value goes (the instrument, or the
// edit-selected groups with the given group last, and there the modulator slot
// matching the given one), and what is rebuilt after each group's change.
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"
#include "Engine/Parameters/ParameterIds.h"
#include "gp/Relaxed.h"

#include <cmath>
#include <new>

namespace zorvik {

namespace {

using parameters::kFirstParameterId;
using parameters::kLastParameterId;
using parameters::kNormalisedOffset;

using parameters::kAnalysisGrainSize;
using parameters::kExtmodSpare;
using parameters::kPlaybackMode;
using parameters::kSliceAutoPlay;
using parameters::kSpeed;
using F = ParameterFamily;

/// True when the effect upkeep would build or empty one of the group's slots.
bool effectSlotsWillChange(Group& g)
{
    const GroupEffectSlots slots = g.effectModules.slots();
    const std::pair<const EffectParameters*, const DspModuleSlot*> pairs[] = {
        {&g.inserts.loFi, slots.loFi},
        {&g.inserts.compressor, slots.compressor},
        {&g.inserts.inverter, slots.inverter},
        {&g.inserts.stereo, slots.stereo},
        {&g.inserts.shaper, slots.shaper},
        {&g.inserts.distortion, slots.distortion},
    };
    for (const auto& [record, slot] : pairs)
        if ((record->executionOrder > 0) != (slot->moduleClass != 0))
            return true;
    return false;
}

/// True when the filter rebuild would replace, build or empty the object.
bool filterClassWillChange(Group& g)
{
    const std::int32_t type = g.inserts.filter.type;
    if (type < 0 || type >= kFilterSettingCount)
        return false; // refused without touching the slot
    return filterClassForSetting(type) != g.filterModule.moduleClass;
}

/// True when the instrument's filter effect would build another filter.
bool instrumentFilterWillChange(Instrument& ins)
{
    const FilterEffectParameters& fx = ins.inserts.filter;
    if (fx.executionOrder <= 0)
        return false;
    return filterClassForSetting(fx.filter.type) != ins.insertEffects.filter.activeFilter.moduleClass;
}

/// Group-level rebuild after the case of one visited group: the rebuild of
/// the id's family. Whether it needs the bracket is asked only where the
/// row says the change can rebuild an object.
void commonStep(ParameterCall& call)
{
    SamplerEngine& engine = call.engine;
    Group& g = *call.group;
    const ParameterRow& row = call.row;
    bool changed = false;

    switch (row.family) {
    case F::kFilter:
        if (row.mayRebuildObjects() && filterClassWillChange(g) && !call.suspendOnce())
            return;
        g.updateFilter(changed);
        engine.markVoicesChanged(call.slot, call.visited);
        break;
    case F::kPlayback:
        // The group's engine follows the record in place; the voices take the
        // new settings when they refresh, new notes a new engine.
        engine.updateGroupPlaybackEngine(g, &changed);
        g.automation.enableForPlaybackMode(g.playback.playbackMode);
        engine.markVoicesChanged(call.slot, call.visited);
        if (g.playback.playbackMode == kModeSliceMachine) {
            call.ins.updateGroupAll(call.visited);
            if ((row.id == kSpeed || row.id == kSliceAutoPlay) && g.playback.sliceAutoPlay == 0) {
                // The slice cursors are rebuilt at the bracket's end.
                ProcessingSuspension bracket(engine);
                for (std::int32_t z = 0; bracket.ok() && z < call.ins.zoneCount(); ++z)
                    if (Zone* zone = call.ins.zone(z);
                        zone && zone->group == &g && zone->sliceMarkers.isAllocated())
                        zone->updateSlicePlayback();
            }
            if (call.slice.pending) {
                if (call.slice.reload)
                    engine.reloadSamples(call.slot, call.visited, false);
                ProcessingSuspension bracket(engine);
                if (bracket.ok())
                    engine.ensureZoneSlices(call.slot, call.slice.zone, 0.25f);
            }
        }
        break;
    case F::kInternalModulator:
        if (call.intSlot >= 0) {
            if (row.mayRebuildObjects() && g.modulatorSlotWillFill(call.intSlot) && !call.suspendOnce())
                return;
            g.updateModulator(call.intSlot, changed);
            engine.markVoicesChanged(call.slot, call.visited);
        }
        break;
    case F::kExternalModulator:
        if (call.extSlot >= 0) {
            // Notes copy the group's source objects and controllers reach
            // them: one built, replaced or emptied waits for the bracket.
            if (row.mayRebuildObjects() && g.extModulatorWillRebuild(call.extSlot) && !call.suspendOnce())
                return;
            g.updateExtModulator(call.extSlot, changed);
            engine.markVoicesChanged(call.slot, call.visited);
        }
        break;
    case F::kInsertEffect:
        if (row.mayRebuildObjects() && effectSlotsWillChange(g) && !call.suspendOnce())
            return;
        g.updateEffectParameters(&changed);
        engine.markVoicesChanged(call.slot, call.visited);
        break;
    case F::kSendLevel:
        call.ins.updateGroupParameters();
        copySendLevelsToVoices(engine, call.slot, call.visited, g);
        break;
    default:
        break;
    }
}

void instrumentTail(ParameterCall& call)
{
    const ParameterRow& row = call.row;
    switch (row.family) {
    case F::kFilter:
    case F::kInsertEffect:
        if (row.mayRebuildObjects() && instrumentFilterWillChange(call.ins) && !call.suspendOnce())
            return;
        call.engine.instrumentAt(call.slot);
        call.engine.markVoicesChanged(call.slot, -1);
        break;
    case F::kSendEffect:
        call.engine.touchInstrument(call.slot, false);
        call.engine.markVoicesChanged(call.slot, -1);
        break;
    default:
        break;
    }
}

/// Resolves the visited group's internal slot; -1 when it cannot be.
std::int32_t resolveInternalSlot(const ParameterCall& call)
{
    if (!call.given || call.modSlot < 0 || call.modSlot >= Group::kIntMods)
        return -1;
    if (call.group == call.given)
        return call.modSlot;
    const std::int32_t k = call.given->countMatchingEntries(call.modSlot);
    const std::int32_t found = call.group->findInternalModulator(*call.given, call.modSlot, k);
    return found >= 0 && found < Group::kIntMods ? found : -1;
}

std::int32_t resolveExternalSlot(const ParameterCall& call)
{
    if (!call.given || call.modSlot < 0 || call.modSlot >= Group::kExtMods)
        return -1;
    if (call.group == call.given)
        return call.modSlot;
    const std::int32_t k = call.given->externalModulatorOrdinal(call.modSlot);
    const std::int32_t found = call.group->findExternalModulator(call.given->extMods[call.modSlot], k);
    return found >= 0 && found < Group::kExtMods ? found : -1;
}

/// The table point, step, criterion or slot number an id names must exist;
/// otherwise no group changes and nothing is rebuilt.
bool indicesInRange(const ParameterRow& row, ParameterWord value, std::int32_t second)
{
    if (row.valueNamesSlot && (value.asInt() < 0 || value.asInt() >= Group::kIntMods))
        return false;
    switch (row.second) {
    case SecondIndex::kTablePoint:
        return second >= 0 && second < ExternalModulationSlot::kTableEntries;
    case SecondIndex::kStep:
        return second >= 0 && second < InternalModulatorSlot::kSteps;
    case SecondIndex::kCriterion:
        return second >= 0 && second < Group::kStartCriteria;
    default:
        return true;
    }
}

void runGroupCase(ParameterCall& call)
{
    const ParameterRow& row = call.row;
    if (!row.atGroupLevel())
        return;
    if (row.usesInternalModulator() || row.usesExternalModulator() || row.family == F::kAutomationValue)
        setGroupModulationParameter(call);
    else
        setGroupSoundParameter(call);
}

void groupWalk(ParameterCall& call)
{
    Instrument& ins = call.ins;
    const std::int32_t n = ins.groupCount();
    const std::int32_t g = call.groupIndex;

    if (call.id == kPlaybackMode
        && (call.value.asInt() == kModeToneMachine || call.value.asInt() == kModeTimeMachine)) {
        call.window.reset(new (std::nothrow) ProgressWindow());
        if (call.window)
            ProgressWindow::open(*call.window, String("analyzing samples"), true, String());
        for (std::int32_t i = 0; i < n; ++i)
            if (const Group* group = ins.group(i); group && group->selectedForEdit)
                ++call.selectedCount;
    }

    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t index = i == g ? n - 1 : (i == n - 1 ? g : i);
        Group* group = ins.group(index);
        if (!group || (!group->selectedForEdit && call.id != kExtmodSpare))
            continue;
        call.group = group;
        call.visited = index;
        call.intSlot = -1;
        call.extSlot = -1;
        if (call.row.usesInternalModulator()) {
            call.intSlot = resolveInternalSlot(call);
            if (call.intSlot < 0 || group->intMods[call.intSlot].kind == kModXSync)
                continue;
        } else if (call.row.usesExternalModulator()) {
            call.extSlot = resolveExternalSlot(call);
            if (call.extSlot < 0)
                continue;
        }
        call.slice = {};
        runGroupCase(call);
        call.notifyVisited();
        if (call.refused())
            break;
        commonStep(call);
        if (call.refused())
            break;
    }
}

} // namespace

void copySendLevelsToVoices(
    SamplerEngine& engine, std::int32_t slot, std::int32_t groupIndex, const Group& group) noexcept
{
    const std::int32_t n = engine.voicePool().activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice* v = engine.voicePool().voicesByActivity[i];
        if (v && v->active && v->instrumentSlot == slot && v->groupIndex == groupIndex)
            for (int k = 0; k < SendLevels::kCount; ++k)
                storeRelaxed(v->sendLevels[k], group.sendLevels.level[k]);
    }
}

void SamplerEngine::setEveryGroupSend(std::int32_t slot, std::int32_t send, float level)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins || send < 0 || send >= SendLevels::kCount)
        return;
    for (std::int32_t g = 0; g < ins->groupCount(); ++g)
        if (Group* group = ins->group(g)) {
            group->sendLevels.level[send] = level;
            copySendLevelsToVoices(*this, slot, g, *group);
        }
    markChanged(slot);
}

void ProgressWindowCloser::operator()(ProgressWindow* window) const noexcept
{
    delete window; // closes it
}

bool ParameterCall::suspendOnce()
{
    if (m_bracket || !row.mayRebuildObjects())
        return !m_refused;
    m_bracket.emplace(engine);
    ++engine.m_parameterSuspensions;
    m_refused = !m_bracket->ok();
    return !m_refused;
}

void ParameterCall::notifyVisited()
{
    if (SamplerEngine::ParameterVisitObserver observer = engine.m_parameterObserver)
        observer(engine.m_parameterObserverContext, id, visited);
}

Group* SamplerEngine::group(std::int32_t slot, std::int32_t groupIndex) const
{
    const Instrument* ins = m_multi.instrument(slot);
    return ins ? ins->group(groupIndex) : nullptr;
}

Zone* SamplerEngine::zone(std::int32_t slot, std::int32_t zoneIndex) const
{
    const Instrument* ins = m_multi.instrument(slot);
    return ins ? ins->zone(zoneIndex) : nullptr;
}

std::int32_t SamplerEngine::setParameter(std::int32_t slot, std::int32_t id, ParameterWord value,
    std::int32_t modulatorSlot, std::int32_t groupIndex, std::int32_t secondIndex)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return 0;
    markChanged(slot);

    if (id >= kNormalisedOffset) {
        id -= kNormalisedOffset;
        // A control value becomes a value of the parameter's own unit where
        // the id has a curve; every other word passes unchanged.
        if (parameterRow(id).curve && m_parameterCurves.curve(id))
            value = ParameterWord::ofFloat(m_parameterCurves.fromControl(id, value.asFloat()));
    }
    if (id < kFirstParameterId || id > kLastParameterId)
        return 0;

    // The call's bracket and progress window end with it on every path.
    ParameterCall call(*this, *ins, slot, id, value, modulatorSlot, groupIndex, secondIndex);
    if (groupIndex < 0) {
        if (call.row.atInstrumentLevel())
            setInstrumentSoundParameter(call);
        instrumentTail(call);
        return 0;
    }
    call.given = ins->group(groupIndex);
    if (!call.given || !indicesInRange(call.row, value, secondIndex))
        return 0;
    groupWalk(call);
    return 0;
}

} // namespace zorvik
