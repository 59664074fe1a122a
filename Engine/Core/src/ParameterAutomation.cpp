// Automated values on the audio thread: the parameter setter's cases write
// the value into its record, then the live objects take it in place. A value
// whose change would need another object class is stored and waits for the
// next rebuild on the main thread.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/EngineAutomationHost.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Core/src/ParameterCall.h"
#include "Engine/Dsp/EffectModules.h"

#include <utility>

namespace zorvik {

namespace {

/// The group's prototype of an insert effect takes its record, when built.
template <class Record, class Effect>
void applyPrototype(const Record& record, const DspModuleSlot& slot) noexcept
{
    // An empty slot, marked by class 0, or one that yields no effect is skipped, and the value
    // then stays in the record alone. The static_cast checks nothing at run time, so the caller
    // must pair the Record and Effect types with the slot that holds that effect.
    if (slot.moduleClass != 0)
        if (InsertEffect* e = slotEffect(slot))
            record.applyTo(*static_cast<Effect*>(e));
}

// Second half of an automated group change: applyAutomation has already let the setter write the
// record, and the case for the family carries it into the objects built for the group. A change
// those objects cannot take stays in the record.
void updateGroupInPlace(SamplerEngine& engine, Group& g, std::int32_t slot, std::int32_t groupIndex,
    AutomationFamily family, std::int32_t modulatorIndex) noexcept
{
    using F = AutomationFamily;
    bool changed = false;
    switch (family) {
    case F::kFilter: {
        const DspModuleSlot& filterSlot = g.filterModule;
        // The built class can lag behind the stored filter type until the main thread rebuilds.
        // Parameters meant for one class must not reach an object of another, so on a mismatch the
        // new value waits in the record.
        if (filterSlot.moduleClass != 0
            && filterSlot.moduleClass == filterClassForSetting(g.inserts.filter.type))
            applyParameters(&g.inserts.filter, filterSlot.filter());
        break;
    }
    case F::kDistortion:
        applyPrototype<DistortionParameters, DistortionEffect>(
            g.inserts.distortion, g.effectModules.distortion);
        break;
    case F::kLoFi:
        applyPrototype<LoFiParameters, LoFiEffect>(g.inserts.loFi, g.effectModules.loFi);
        break;
    case F::kStereo:
        applyPrototype<StereoParameters, StereoEffect>(g.inserts.stereo, g.effectModules.stereo);
        break;
    case F::kInverter:
        applyPrototype<InverterParameters, InverterEffect>(g.inserts.inverter, g.effectModules.inverter);
        break;
    case F::kShaper:
        applyPrototype<ShaperParameters, ShaperEffect>(g.inserts.shaper, g.effectModules.shaper);
        break;
    case F::kCompressor:
        applyPrototype<CompressorParameters, CompressorEffect>(
            g.inserts.compressor, g.effectModules.compressor);
        break;
    case F::kSendLevel:
        // The levels go straight into the active voices, which is why this case leaves before the
        // mark at the end.
        copySendLevelsToVoices(engine, slot, groupIndex, g);
        return; // no voice is flagged
    case F::kEnvelopeAhdsr:
    case F::kEnvelopeDbd:
    case F::kGlide:
    case F::kLfo:
    case F::kEnvelopeFollower:
    case F::kIntMod: {
        // Settings go into the object the slot holds; a slot that would be
        // built or emptied waits for the main thread.
        const std::int32_t kind = std::as_const(g).intMods[modulatorIndex].kind;
        // The range test relies on the order of the kind constants: a kind that has an object must
        // lie between kModLfo and kModGlide to be updated here.
        const bool wantsObject = kind >= kModLfo && kind <= kModGlide;
        if (wantsObject && g.modulatorAt(modulatorIndex))
            g.updateModulator(modulatorIndex, changed);
        break;
    }
    // modulatorAt numbers the external slots after the internal ones, so external slot 2 is looked
    // up at kIntMods + 2.
    case F::kExtMod: {
        // The direct state copies the first route; a source object keeps its own.
        if (g.modulatorObjects && !g.modulatorAt(Group::kIntMods + modulatorIndex)) {
            ExternalModulationState& state = g.modulatorObjects->externalStates[modulatorIndex];
            // Entry 0 matches the route index 0 that applyAutomation hands to the setter. A state
            // without a source is left as it is.
            if (state.source != kSourceNone)
                state.intensity = std::as_const(g).extMods[modulatorIndex].routing.entries[0].intensity;
        }
        break;
    }
    default:
        break;
    }
    // Families without a case also arrive here: their value already sits in the group's record,
    // and the mark is the one step left for them.
    engine.markVoicesChanged(slot, groupIndex);
}

// Instrument counterpart of updateGroupInPlace. The record is again written beforehand, but the
// targets are the instrument's own effect objects instead of a group's prototypes.
void updateInstrumentInPlace(
    SamplerEngine& engine, Instrument& ins, std::int32_t slot, AutomationFamily family) noexcept
{
    using F = AutomationFamily;
    InstrumentInsertEffects& fx = ins.insertEffects;
    switch (family) {
    case F::kFilter:
        // The filter must be inserted (execution order above 0), have an object, and have the
        // class its stored type asks for. If one of these fails, the value is kept in the record.
        if (ins.inserts.filter.executionOrder > 0 && fx.filter.filter()
            && fx.filter.activeFilter.moduleClass == filterClassForSetting(ins.inserts.filter.filter.type))
            applyParameters(&ins.inserts.filter.filter, fx.filter.filter());
        break;
    case F::kDistortion:
        ins.inserts.distortion.applyTo(fx.distortion);
        break;
    case F::kLoFi:
        ins.inserts.loFi.applyTo(fx.loFi);
        break;
    case F::kStereo:
        ins.inserts.stereo.applyTo(fx.stereo);
        break;
    case F::kInverter:
        ins.inserts.inverter.applyTo(fx.inverter);
        break;
    case F::kShaper:
        ins.inserts.shaper.applyTo(fx.shaper);
        break;
    case F::kCompressor:
        ins.inserts.compressor.applyTo(fx.compressor);
        break;
    case F::kChorus:
    case F::kFlanger:
    case F::kPhaser:
    case F::kReverb:
    case F::kDelay:
        // One call covers the five send effects, with the current sample rate and song tempo
        // passed along, instead of an applyTo for the single effect that changed.
        ins.createEffectProcessors(
            engine.sampleRate(), engine.songTempo(), SamplerEngine::kBlockFrames, true);
        break;
    default:
        break;
    }
    engine.markVoicesChanged(slot, -1);
}

} // namespace

// Applies one automated value in two steps: the setter's case writes the record, then the in-place
// update hands it to the live objects. The checks come before the write, so a rejected request
// changes nothing and reports nothing.
void EngineAutomationHost::applyAutomation(AutomationFamily family, std::int32_t instrumentSlot,
    std::int32_t groupIndex, std::int32_t targetId, std::int32_t modulatorIndex, float unitValue) noexcept
{
    Instrument* ins = m_engine.multi().instrument(instrumentSlot);
    const ParameterRow& row = parameterRow(targetId);
    // An instrument in the middle of an edit is left alone, as its objects may be being replaced.
    // The family must agree with the one the id belongs to, because it alone selects the update
    // case further down.
    if (!ins || ins->suspended.load(std::memory_order_acquire) || targetId < parameters::kFirstParameterId
        || !row.curve || automationFamily(targetId) != family)
        return;
    const bool internal = row.usesInternalModulator();
    const bool external = row.usesExternalModulator();
    // The index is tested before it reaches intMods, extMods or the external states. Targets
    // without a modulator skip the test, so their index may be -1.
    if ((internal && (modulatorIndex < 0 || modulatorIndex >= Group::kIntMods))
        || (external && (modulatorIndex < 0 || modulatorIndex >= Group::kExtMods)))
        return;

    // The setter's own cases write the value; the route of an intensity is 0.
    ParameterCall call(m_engine, *ins, instrumentSlot, targetId, ParameterWord::ofFloat(unitValue),
        modulatorIndex, groupIndex, 0);
    if (groupIndex < 0) {
        // A parameter that needs a group has no instrument record to write.
        if (row.needsGroup())
            return;
        setInstrumentSoundParameter(call);
        updateInstrumentInPlace(m_engine, *ins, instrumentSlot, family);
        return;
    }
    Group* g = ins->group(groupIndex);
    if (!g)
        return;
    // The call visits a single named group, so the fields describing the visited target are filled
    // in by hand before a case runs.
    call.given = g;
    call.group = g;
    call.visited = groupIndex;
    if (internal) {
        // Tested ahead of the setter, so that a slot of this kind keeps its record unchanged.
        if (std::as_const(*g).intMods[modulatorIndex].kind == kModXSync)
            return;
        call.intSlot = modulatorIndex;
        setGroupModulationParameter(call);
    } else if (external) {
        call.extSlot = modulatorIndex;
        setGroupModulationParameter(call);
    } else {
        setGroupSoundParameter(call);
    }
    // This must follow the setter, because the update reads the new value back from the group's
    // records.
    updateGroupInPlace(m_engine, *g, instrumentSlot, groupIndex, family, modulatorIndex);
}

std::int32_t EngineAutomationHost::instrumentMidiChannel(std::int32_t instrumentSlot) const noexcept
{
    const Instrument* ins = m_engine.multi().instrument(instrumentSlot);
    // An empty slot answers -1, the same result groupMidiChannel gives for a group that does not
    // exist.
    return ins ? ins->midiChannel : -1;
}

std::int32_t EngineAutomationHost::groupMidiChannel(
    std::int32_t instrumentSlot, std::int32_t groupIndex) const noexcept
{
    const Group* g = m_engine.group(instrumentSlot, groupIndex);
    return g ? g->midiChannel : -1;
}

void EngineAutomationHost::sendMidiOut(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept
{
    m_engine.sendMidiOut(status, data1, data2);
}

void EngineAutomationHost::sendHostAutomation(std::int32_t hostSlot, float value) noexcept
{
    m_engine.sendHostAutomation(hostSlot, value);
}

float EngineAutomationHost::sampleRate() const noexcept
{
    return m_engine.sampleRate();
}

// Offers one incoming value to the instrument's table first and then to the table of each group.
// Source and type together identify it, so MIDI controller 7 and host slot 7 stay apart.
void Instrument::receiveSourceValue(std::int32_t source, std::int32_t type, float value) noexcept
{
    automation.receiveValue(source, type, value, false);
    const std::int32_t n = groupCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (Group* g = group(i))
            g->automation.receiveValue(source, type, value, true);
}

void Instrument::receiveMidiController(std::int32_t controller, float value) noexcept
{
    receiveSourceValue(controller, AutomationObject::kMidiController, value);
}

void Instrument::receiveHostAutomation(std::int32_t hostSlot, float value) noexcept
{
    receiveSourceValue(hostSlot, AutomationObject::kHostAutomation, value);
}

void SamplerEngine::routeHostAutomation(
    std::int32_t hostSlot, float value, std::int32_t instrumentSlot) noexcept
{
    // Nothing is applied yet: the value waits in the inbox until runAutomationPass takes it.
    m_hostAutomationInbox.post(hostSlot, value, instrumentSlot);
}

// Smooths the instrument's table and then those of its groups. runAutomationPass calls this after
// the host values are delivered, so a fresh value is already in place.
void Instrument::processAutomation() noexcept
{
    automation.smooth();
    const std::int32_t n = groupCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (Group* g = group(i))
            g->automation.smooth();
}

void SamplerEngine::runAutomationPass() noexcept
{
    // Host values first: an instrument in the middle of an edit keeps its
    // value for a later block; an empty slot has nothing to take it.
    m_hostAutomationInbox.take(
        [this](std::int32_t hostSlot, float value, std::uint16_t mask) -> std::uint16_t {
            // Collects the slots to try again. With a mask of 5 (slots 0 and 2) and slot 2
            // suspended, slot 0 takes the value and the result is 4. The mask has 16 bits, so
            // kSlots must not exceed 16.
            std::uint16_t later = 0;
            for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
                if ((mask & (1u << s)) == 0)
                    continue;
                Instrument* ins = m_multi.instrument(s);
                if (!ins)
                    continue;
                if (ins->suspended.load(std::memory_order_acquire))
                    later = static_cast<std::uint16_t>(later | (1u << s));
                else
                    ins->receiveHostAutomation(hostSlot, value);
            }
            return later;
        });
    // A separate walk, because smoothing has to go on in blocks that bring no host value. The
    // suspended flag is read afresh, as an edit may have begun in between.
    for (std::int32_t s = 0; s < Multi::kSlots; ++s) {
        Instrument* ins = m_multi.instrument(s);
        if (!ins || ins->suspended.load(std::memory_order_acquire))
            continue;
        ins->processAutomation();
    }
}

void SamplerEngine::assignStandardControllers(std::int32_t slot)
{
    Instrument* ins = slot >= 0 && slot < Multi::kSlots ? m_multi.instrument(slot) : nullptr;
    if (!gProgramSettings.useStdCCs || !ins)
        return;
    // Assigning can create objects in a table the audio thread walks, so processing is held off
    // until the function ends. If that cannot be done, no controller is assigned.
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    // Volume on controller 7 and pan on controller 10, gliding over 10 ms.
    for (const auto& [target, controller] : {std::pair{116, 7}, std::pair{117, 10}}) {
        // The first -1 places the object in the instrument's scope and not in a group's; the
        // second says that no modulator slot is meant.
        AutomationObject* o = ins->automation.assign(
            automationHost(), target, AutomationObject::kMidiController, slot, -1, -1);
        // A failed assignment skips this controller, and the other one is still tried.
        if (!o)
            continue;
        o->setDelay(10.0f);
        o->controller = controller;
        o->softTakeOver = false;
        // Sets these objects apart from the ones made through assignAutomation, which does not set
        // this flag.
        o->autoCreated = true;
    }
}

} // namespace zorvik
