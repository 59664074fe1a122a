/*
 * Runs the slot, group and assignment steps that importers share, and remembers the groups kept so
 * far so that later equal ones can be merged into them. An import starts with prepareSlot; for a
 * new group it calls addGroup, fills in the settings, then calls mergeOrApply, which searches the
 * shared buckets before it builds the group's objects. The buckets refer to groups by index, so
 * prepareSlot and releaseSlot both clear them before they touch the slot. A cancelled import ends
 * in releaseSlot.
 */
#include "ImportSteps.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/CreatorCode.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/EquivalentGroups.h"
#include "Engine/Core/SamplerEngine.h"

#include <cstdarg>
#include <cstdio>

namespace zorvik::importsteps {

namespace {

/// The groups of the import under way, in buckets of their settings. Imports
/// run one at a time on the main thread; each starts with prepareSlot.
EquivalentGroups& buckets()
{
    static EquivalentGroups b;
    return b;
}

} // namespace

Instrument* prepareSlot(SamplerEngine& engine, std::int32_t slot)
{
    buckets().clear();
    const bool occupied = engine.multi().instrument(slot) != nullptr;
    const bool autoMute = gProgramSettings.autoMuteNewInstrument != 0;
    const auto code = static_cast<std::int32_t>(CreatorCode::current());
    if (!occupied)
        return engine.multi().prepareSlot(slot, &engine.voicePool(), autoMute, code);
    // The object's scope keeps the suspension open until the return, so it also covers the
    // prepareSlot call below.
    ProcessingSuspension suspension(engine);
    if (!suspension.ok())
        return nullptr;
    return engine.multi().prepareSlot(slot, &engine.voicePool(), autoMute, code);
}

void releaseSlot(SamplerEngine& engine, std::int32_t slot)
{
    buckets().clear();
    ProcessingSuspension suspension(engine);
    engine.multi().refreshSlot(slot);
}

Group* addGroup(SamplerEngine& engine, Instrument& instrument)
{
    return instrument.addGroup(-1, engine.sampleRate(), engine.songTempo());
}

std::int32_t mergeOrApply(Instrument& instrument, Group& group, bool finishRouting)
{
    const std::int32_t self = instrument.indexOfGroup(&group);
    // The same answer as instrument.findEquivalentGroup, from the buckets.
    const std::int32_t equal = buckets().find(instrument, group);
    if (equal >= 0) {
        instrument.removeGroup(self);
        // Removal moves the groups behind it down by one: with self 5, an equal group 2 stays 2,
        // while an equal group 7 becomes 6. The caller must go on with this index, since its group
        // has been removed.
        return equal < self ? equal : equal - 1;
    }
    group.applyAllSettings();
    if (finishRouting)
        group.finishLoadedRouting();
    // Only a group that stays is entered; a merged one leaves no index behind.
    buckets().add(instrument, self);
    return self;
}

void addEmptyGroupIfNone(SamplerEngine& engine, Instrument& instrument, const char* name)
{
    if (instrument.groupCount() > 0)
        return;
    if (Group* g = addGroup(engine, instrument))
        g->name = name;
}

void reportLimit()
{
    AlertBox::show(AlertBox(), String("instrument limit reached"), AlertBox::kOkInformation);
}

void setExternal(Group& group, std::int32_t index, std::uint8_t source, std::int16_t target, float intensity,
    std::int16_t targetModIdx, std::uint8_t ccNumber)
{
    if (index < 0 || index >= Group::kExtMods)
        return;
    ExternalModulationSlot& m = group.extMods[index];
    m.state = 1;
    m.source = source;
    m.ccNumber = ccNumber;
    m.routing.clear();
    m.routing.entries[0] = {target, targetModIdx, intensity};
    m.routing.count = 1;
}

std::string format(const char* pattern, ...)
{
    // Longer results are cut to 511 characters plus the terminator.
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

} // namespace zorvik::importsteps
