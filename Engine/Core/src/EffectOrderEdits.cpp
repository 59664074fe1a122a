// Edits of the insert chains and send switches that the patch converter
// makes while it rebuilds an instrument, and the two filter queries of the
// effect panels.
//
// The chain edits change place words in the records and then bring the
// objects in line. Building or emptying an object slot is done inside the
// suspend bracket; an edit that only moves places relies on the voices'
// update flags.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/FilterDesign.h"
#include "Engine/Dsp/VoiceFilter.h"

#include <cmath>
#include <optional>

namespace zorvik {

namespace {

constexpr std::uint32_t bitOf(std::int32_t kind)
{
    return kind >= 1 && kind <= 7 ? 1u << kind : 0u;
}

/// The group's prototype slot of insert effect `kind`; null for the filter
/// and for numbers that name no effect.
DspModuleSlot* effectSlotOf(Group& g, std::int32_t kind)
{
    GroupEffectModules& m = g.effectModules;
    switch (kind) {
    case kFxCompressor:
        return &m.compressor;
    case kFxInverter:
        return &m.inverter;
    case kFxShaper:
        return &m.shaper;
    case kFxLoFi:
        return &m.loFi;
    case kFxStereo:
        return &m.stereo;
    case kFxDistortion:
        return &m.distortion;
    default:
        return nullptr;
    }
}

/// True when switching effect `kind` on in the group builds an object: an
/// empty effect slot, or a filter of another class than the one built.
bool insertBuildsObject(Group& g, std::int32_t kind, std::int32_t filterType)
{
    if (kind == kFxFilter)
        return filterClassForSetting(filterType) != g.filterModule.moduleClass;
    const DspModuleSlot* slot = effectSlotOf(g, kind);
    return slot != nullptr && slot->moduleClass == 0;
}

/// True when the instrument's filter effect, switched on, needs another filter.
bool instrumentFilterBuilds(const Instrument& ins, const InstrumentInserts& inserts)
{
    const FilterEffectParameters& fx = inserts.filter;
    return fx.executionOrder > 0
        && filterClassForSetting(fx.filter.type) != ins.insertEffects.filter.activeFilter.moduleClass;
}

/// The group's objects after a chain edit: the filter when its place or
/// type changed, the other effects when any of them moved, then the routing.
void applyChainEdit(Group& g, std::uint32_t touched)
{
    bool changed = false;
    if (touched & bitOf(kFxFilter))
        g.updateFilter(changed);
    if (touched & ~bitOf(kFxFilter))
        g.updateEffectParameters(&changed);
    g.rebuildModulationRouting(true, true, true, true, true);
}

/// Cutoff in Hz of a filter object for the display.
float displayCutoff(const VoiceFilter* filter, std::int32_t type)
{
    if (!filter || type == 0 || type == 16 || type == 17 || type == 18)
        return 0.0f;
    const auto* cutoffFilter = dynamic_cast<const CutoffFilter*>(filter);
    if (!cutoffFilter)
        return 0.0f;
    return cutoffFrequency(cutoffFilter->cutoff, filter->sampleRate());
}

} // namespace

float cutoffFrequency(float cutoff, float sampleRate) noexcept
{
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate))
        return 0.0f;
    // The curve value is the design angle in quarter turns of the Nyquist
    // frequency; the designs place a low-pass corner at kLowpassCurveShare
    // of it.
    const double w = cutoffCurve(cutoff, frequencyScaleFor(sampleRate));
    return static_cast<float>(
        w * kLowpassCurveShare / 1.5707963267948966 * (static_cast<double>(sampleRate) * 0.5));
}

void SamplerEngine::insertGroupEffect(
    std::int32_t slot, std::int32_t kind, std::int32_t afterKind, std::int32_t filterType)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return;
    markChanged(slot);
    for (std::int32_t gi = 0; gi < ins->groupCount(); ++gi) {
        Group& g = *ins->group(gi);
        if (!g.selectedForEdit)
            continue;
        const std::int32_t* afterPlace = g.inserts.placeOf(afterKind);
        if (afterPlace && *afterPlace >= 7)
            continue; // no place behind it
        std::optional<ProcessingSuspension> bracket;
        if (insertBuildsObject(g, kind, filterType)) {
            bracket.emplace(*this);
            if (!bracket->ok())
                return; // the audio side is not held off: this group and the rest stay
        }
        std::uint32_t touched = g.inserts.insertEffect(kind, afterKind);
        if (kind == kFxFilter) {
            g.inserts.filter.type = filterType;
            touched |= bitOf(kFxFilter);
        } else {
            touched |= bitOf(kind);
        }
        applyChainEdit(g, touched);
        markVoicesChanged(slot, gi);
    }
}

void SamplerEngine::insertInstrumentEffect(std::int32_t slot, std::int32_t kind, std::int32_t afterKind)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return;
    markChanged(slot);
    // The chain as it will be decides whether the filter object is rebuilt;
    // then the order changes with the audio side held off for it, or not at
    // all when it cannot be.
    InstrumentInserts planned = ins->inserts;
    planned.insertEffect(kind, afterKind);
    std::optional<ProcessingSuspension> bracket;
    if (kind == kFxFilter && instrumentFilterBuilds(*ins, planned)) {
        bracket.emplace(*this);
        if (!bracket->ok())
            return;
    }
    ins->inserts.insertEffect(kind, afterKind);
    instrumentAt(slot);
    markVoicesChanged(slot, -1);
}

void SamplerEngine::removeGroupEffect(std::int32_t slot, std::int32_t kind, std::int32_t group)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return;
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    markChanged(slot);
    for (std::int32_t gi = 0; gi < ins->groupCount(); ++gi) {
        Group& g = *ins->group(gi);
        if (group >= 0 ? gi != group : !g.selectedForEdit)
            continue;
        g.inserts.removeEffect(kind);
        applyChainEdit(g, kind == kFxFilter ? bitOf(kFxFilter) : ~bitOf(kFxFilter));
        markVoicesChanged(slot, gi);
    }
}

void SamplerEngine::removeInstrumentEffect(std::int32_t slot, std::int32_t kind)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return;
    markChanged(slot);
    ins->inserts.removeEffect(kind);
    instrumentAt(slot);
    markVoicesChanged(slot, -1);
}

std::int32_t SamplerEngine::enableSendEffect(std::int32_t slot, std::int32_t sendKind)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return 0;
    markChanged(slot);
    // Send kinds 1..5: phaser, flanger, chorus, reverb, delay.
    constexpr int kSendOfKind[] = {-1, SendLevels::kPhaser, SendLevels::kFlanger, SendLevels::kChorus,
        SendLevels::kReverb, SendLevels::kDelay};
    if (sendKind >= 1 && sendKind <= 5)
        ins->sendSettings.head(kSendOfKind[sendKind])->on = true;
    return touchInstrument(slot, false);
}

std::int32_t SamplerEngine::filterResponse(
    std::int32_t slot, std::int32_t group, std::int32_t points, float* out)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins || !out || points <= 0)
        return -1;
    const VoiceFilter* filter = nullptr;
    if (group >= 0) {
        if (const Group* g = ins->group(group))
            filter = g->filterObject();
    } else if (ins->inserts.filter.executionOrder > 0) {
        filter = ins->insertEffects.filter.filter();
    }
    if (!filter)
        return -1;
    filter->responseCurve(out, points);
    return 0;
}

float SamplerEngine::moduleValue(std::int32_t slot, std::int32_t group)
{
    const Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return 0.0f;
    if (group >= 0) {
        const Group* g = ins->group(group);
        return g ? displayCutoff(g->filterObject(), g->inserts.filter.type) : 0.0f;
    }
    if (ins->inserts.filter.executionOrder <= 0)
        return -1.0f;
    return displayCutoff(ins->insertEffects.filter.filter(), ins->inserts.filter.filter.type);
}

} // namespace zorvik
