// The controller assignment dialog's edits of the automation tables and the
// instrument rack's level and clip display.
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "gp/Relaxed.h"

#include <algorithm>

namespace zorvik {

namespace {

AutomationTable* automationTable(Instrument& ins, std::int32_t groupIndex)
{
    if (groupIndex < 0)
        return &ins.automation;
    Group* g = ins.group(groupIndex);
    return g ? &g->automation : nullptr;
}

} // namespace

AutomationObject* SamplerEngine::findAutomation(std::int32_t slot, std::int32_t groupIndex,
    std::int32_t index, std::int32_t type, std::int32_t targetId) const
{
    Instrument* ins = instrument(slot);
    AutomationTable* table = ins ? automationTable(*ins, groupIndex) : nullptr;
    return table ? table->find(targetId, type, index) : nullptr;
}

AutomationObject* SamplerEngine::findAutomationObject(std::int32_t index, bool midi) const
{
    Instrument* ins = instrument(0);
    if (!ins)
        return nullptr;
    const std::int32_t type = midi ? AutomationObject::kMidiController : AutomationObject::kHostAutomation;
    if (AutomationObject* o = ins->automation.findByController(index, type))
        return o;
    for (std::int32_t g = 0; g < ins->groupCount(); ++g)
        if (AutomationObject* o = ins->group(g)->automation.findByController(index, type))
            return o;
    return nullptr;
}

std::int32_t SamplerEngine::assignAutomation(std::int32_t slot, std::int32_t groupIndex,
    std::int32_t targetId, std::int32_t type, std::int32_t midiCC, std::int32_t index, float delayMs,
    float value, bool softTakeOver)
{
    Instrument* ins = instrument(slot);
    AutomationTable* table = ins ? automationTable(*ins, groupIndex) : nullptr;
    if (!table)
        return 0;
    markChanged(slot);
    // The MIDI dispatch walks these tables on the audio thread: objects are
    // created and deleted only while it is held off.
    if (midiCC == -1) {
        if (!table->find(targetId, type, index))
            return 0;
        ProcessingSuspension bracket(*this);
        if (bracket.ok())
            table->remove(targetId, type, index);
        return 0;
    }
    AutomationObject* o = table->find(targetId, AutomationObject::kAnyType, index);
    if (!o || o->type != type) {
        ProcessingSuspension bracket(*this);
        if (!bracket.ok())
            return 0;
        if (o)
            table->remove(targetId, o->type, index);
        // Automation writes a group's records in place: they become its own.
        Group* const g = groupIndex >= 0 ? ins->group(groupIndex) : nullptr;
        if (g && !g->ownModulationRecords())
            return 0;
        o = table->assign(automationHost(), targetId, type, slot, groupIndex < 0 ? -1 : groupIndex, index);
    }
    if (o) {
        o->setDelay(delayMs);
        o->controller = midiCC;
        o->softTakeOver = softTakeOver;
        o->setValue(value);
        table->updateTypeFlags();
    }
    return 0;
}

std::int32_t SamplerEngine::assignAutomationToSelectedGroups(std::int32_t slot, std::int32_t groupIndex,
    std::int32_t targetId, std::int32_t type, std::int32_t midiCC, std::int32_t index, float delayMs,
    float value, bool softTakeOver)
{
    if (groupIndex < 0)
        return assignAutomation(slot, -1, targetId, type, midiCC, index, delayMs, value, softTakeOver);
    Instrument* ins = instrument(slot);
    if (!ins)
        return 0;
    // One bracket for the whole walk instead of one per group.
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return 0;
    for (std::int32_t g = 0; g < ins->groupCount(); ++g)
        if (const Group* group = ins->group(g); group && group->selectedForEdit)
            assignAutomation(slot, g, targetId, type, midiCC, index, delayMs, value, softTakeOver);
    return 0;
}

std::int32_t SamplerEngine::readSlotMeters(std::int32_t slot, float levels[2], bool clipped[2])
{
    if (slot < 0 || slot >= Multi::kSlots || !levels || !clipped)
        return 0;
    // The meters trail the sound by the output latency: about auditionFadeMs.
    const std::int32_t blockFrames = loadRelaxed(m_lastFrameCount);
    std::int32_t lag = 1;
    if (m_auditionFadeMs >= 1 && blockFrames >= 1)
        lag = std::max(m_auditionFadeMs / blockFrames, 1);
    for (std::int32_t side = 0; side < 2; ++side) {
        LevelMeter& m = m_levelMeters[slot * 2 + side];
        const std::uint32_t ring = m.ring.load(std::memory_order_acquire);
        levels[side] = m.peaks[(ring - static_cast<std::uint32_t>(lag)) % LevelMeter::kRing].load(
            std::memory_order_relaxed);
        clipped[side] = false;
        // Reported once: the reset succeeds only on the value seen, so a
        // clip the audio thread sets meanwhile is not lost.
        std::uint8_t hold = m.clipHold.load(std::memory_order_relaxed);
        while (hold >= lag) {
            if (m.clipHold.compare_exchange_weak(hold, 0, std::memory_order_relaxed)) {
                clipped[side] = true;
                break;
            }
        }
    }
    return 0;
}

} // namespace zorvik
