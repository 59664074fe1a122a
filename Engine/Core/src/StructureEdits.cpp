// The panels' edits of the sound model's structure: a new instrument, a slot
// emptied, groups added and removed, a sample file added to a group as a new
// zone, the start-up file, and the small queries about a group's zones.
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Base/AlertBox.h"
#include "Engine/Base/CreatorCode.h"
#include "Engine/Base/EngineDialogs.h"
#include "Engine/Base/LocationPath.h"
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Base/String.h"
#include "Engine/Modulation/ModulationRouting.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SampleSideFiles.h"

#include <algorithm>
#include <vector>

namespace zorvik {

namespace {

/// The alert when a sample that streaming cannot read is added to a streamed group.
constexpr const char* kNoStreamingSampleText = "You cannot add [Giga], [AKAI] or [SF2] samples\nto a group "
                                               "with direct from disc mode.\nPlease save and "
                                               "reload your patch first";
/// OK button with the stop icon.
constexpr unsigned char kStopAlert = 0x12;

// Tells samples that are plain files or lie in a container from those of other kinds, which
// addSamplesToGroup does not let into a streaming group.
bool isFilePath(const LocationPath& path)
{
    const int kind = path.kind();
    return kind == LocationPath::kPlain || kind == LocationPath::kInContainer;
}

} // namespace

std::int32_t SamplerEngine::newInstrument(std::int32_t slot)
{
    // A slot of -1 stands for the first one. The slot really used is returned, so callers should
    // go on with the result and not with their argument.
    if (slot == -1)
        slot = 0;
    Instrument* ins = m_multi.createSlot(slot, sampleRate(), m_songTempo.load(std::memory_order_relaxed),
        &m_voicePool, static_cast<std::int32_t>(CreatorCode::current()));
    if (!ins)
        return -1;
    // A new instrument's first group starts with the default modulation; the test covers an
    // instrument that comes without a group.
    if (Group* first = ins->group(0))
        first->addDefaultModulation();
    assignStandardControllers(slot);
    ins->markAllZonesChanged();
    return slot;
}

std::int32_t SamplerEngine::createEmptyInstrument()
{
    std::int32_t slot = 0;
    // Stops at the first free slot, or at kSlots when all are taken; in that case the test below
    // returns before newInstrument is called.
    while (slot < Multi::kSlots && m_multi.instrument(slot))
        ++slot;
    if (slot == Multi::kSlots || newInstrument(slot) < 0)
        return -1;
    for (std::int32_t side = 0; side < 2; ++side) {
        // Two meters per slot, side by side: slot 3 owns entries 6 and 7. They are cleared so that
        // the levels of an earlier instrument in this slot do not show for the new one.
        LevelMeter& meter = m_levelMeters[slot * 2 + side];
        std::fill(std::begin(meter.peaks), std::end(meter.peaks), 0.0f);
        meter.clipHold = 0;
        meter.ring = LevelMeter::kRing;
    }
    markChanged(-1);
    disableStartupMulti();
    return slot;
}

std::int32_t SamplerEngine::refreshSlot(std::int32_t slot)
{
    markChanged(-1);
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return -1;
    m_multi.refreshSlot(slot);
    // Inside the bracket and after the refresh, so that the tempo state is worked out from the
    // refreshed slot before processing goes on.
    updateTempoDependence();
    return 0;
}

std::int32_t SamplerEngine::addGroup(std::int32_t slot, std::int32_t copyFrom)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return -1;
    markChanged(slot);
    const Group* added = ins->addGroup(copyFrom, sampleRate(), m_songTempo.load(std::memory_order_relaxed));
    // The index is looked up from the returned pointer, so the caller need not assume where the
    // group was put.
    return added ? ins->indexOfGroup(added) : -1;
}

// Removes an empty group. The result is 0 on success, -1 for an unknown slot or group or a removal
// that failed, -2 for the instrument's last group and -3 for a group that still has zones. Zones
// must therefore be removed first, as removeSliceZones does.
std::int32_t SamplerEngine::removeGroup(std::int32_t slot, std::int32_t group)
{
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return -1;
    markChanged(slot);
    if (ins->groupCount() < 2)
        return -2;
    const Group* g = ins->group(group);
    if (!g)
        return -1;
    if (g->zoneCount != 0)
        return -3;
    // Declared outside the block, so the bracket has ended by the time the active index is
    // corrected.
    bool removed = false;
    {
        ProcessingSuspension bracket(*this);
        if (!bracket.ok())
            return -1;
        removed = ins->removeGroup(group);
        updateTempoDependence();
    }
    // From here on the groups above the removed one have moved down: with group 2 gone, an active
    // index of 4 becomes 3, an active 2 becomes 0 and an active 1 stays.
    if (!removed)
        return -1;
    // The active group stays the same group: back to the first when it went,
    // one down when a group before it went.
    if (group == ins->activeGroupIdx)
        ins->activeGroupIdx = 0;
    else if (group < ins->activeGroupIdx)
        ins->activeGroupIdx = ins->activeGroupIdx - 1;
    return 0;
}

// Adds one sample as a new zone and returns the zone's index, -1 on failure or -2 when the user
// cancels. `index` and `count` only place this sample within a longer run, for the first-sample
// flag and the progress display. Each exit after the zone was added removes it again, so a failed
// call leaves no half-made zone.
std::int32_t SamplerEngine::addSamplesToGroup(std::int32_t slot, const LocationPath& path, std::int32_t group,
    std::int32_t index, std::int32_t count, ProgressWindow* progress)
{
    Instrument* ins = m_multi.instrument(slot);
    Group* g = ins ? ins->group(group) : nullptr;
    if (!g)
        return -1;
    const LocationPath folder = path.folderPath();
    if (g->playback.playbackMode == kModeStreaming && !isFilePath(path)) {
        // Zones already in the group rely on its streaming mode, so the sample is refused. An
        // empty group has nothing to lose and is switched to sampler mode instead.
        if (g->zoneCount > 0) {
            AlertBox::show(AlertBox(), String(kNoStreamingSampleText), kStopAlert);
            return -1;
        }
        g->playback.playbackMode = kModeSampler;
    }
    markChanged(slot);

    Zone* z = ins->addZone(group);
    if (!z)
        return -1;
    const std::int32_t zoneIndex = ins->indexOfZone(z);
    z->loadSample(path, folder, m_voicePool, ProgramSettings::inflateSamplesTo32Bit(true),
        ProgramSettings::streamingBufferSize(), nullptr, false, index == 0, 0, true);
    if (!z->sample) {
        removeZone(slot, zoneIndex);
        return -1;
    }
    z->nameClash = ins->handleSampleFile(z) ? 1 : 0;

    const std::int32_t mode = g->playback.playbackMode;
    SampleData& sample = *z->sample;
    // Both modes need the sample's analysis. The cheap sources are tried first: the list in
    // memory, then the marker file; only when both fail is the sample analysed.
    if ((mode == kModeToneMachine || mode == kModeTimeMachine) && !sample.periodList().isAllocated()
        && !readSampleMarkerFile(sample)) {
        if (progress) {
            // At least 1, so the divisions below cannot divide by zero. With `index` 1 and `count`
            // 4 the bar stands at 0.25, and this sample's own progress is scaled to a further
            // 0.25.
            const std::int32_t total = std::max(count, 1);
            String text;
            text.format("analyzing sample %d / %d...", index + 1, count + 1);
            progress->scale = 1.0f / static_cast<float>(total);
            if (ProgressWindow::update(*progress, text.c_str(),
                    static_cast<float>(index) * (1.0f / static_cast<float>(total)), 0.0f, true, nullptr)) {
                removeZone(slot, zoneIndex);
                return -2;
            }
        }
        Zone::storeSliceInfo(sample, progress);
        // Tested before the marker file is written: a cancelled analysis may be incomplete, and a
        // later load would read it back as finished.
        if (progress && progress->cancelled()) {
            removeZone(slot, zoneIndex);
            return -2;
        }
        writeSampleMarkerFile(sample);
    }
    // The new sample snaps as the group asks (its crossings listed before
    // the zone can play).
    g->prepareStartZeroSnap(g->playPosOffset.snapToZero != 0, &sample);
    g->prepareLoopZeroSnap(g->loopOffset.snapToZero != 0, &sample);
    // This store must stay last. Its release order makes the sample and its crossing lists visible
    // to a thread that reads the flag with acquire.
    z->ready.store(1, std::memory_order_release);
    return zoneIndex;
}

// Switches zero snapping for the loop or the start position and returns the state then in force,
// not success: if processing cannot be suspended, the old state comes back.
bool SamplerEngine::setGroupZeroSnap(std::int32_t slot, std::int32_t groupIndex, bool loop, bool on)
{
    Instrument* ins = m_multi.instrument(slot);
    Group* g = ins ? ins->group(groupIndex) : nullptr;
    if (!g)
        return false;
    std::uint8_t& snap = loop ? g->loopOffset.snapToZero : g->playPosOffset.snapToZero;
    std::vector<SampleData*> samples;
    bool missing = false;
    // Switching off skips this loop, so `samples` stays empty and `missing` false, and the quick
    // path below is taken. Zones that share a sample list it more than once.
    for (std::int32_t i = 0; on && i < ins->zoneCount(); ++i)
        if (Zone* z = ins->zone(i); z && z->group == g && z->sample) {
            samples.push_back(z->sample);
            missing = missing || !z->sample->zeroCrossingList().isAllocated();
        }
    const auto apply = [&] {
        if (!on || samples.empty()) {
            // Off, or no sample yet (the samples added later are listed as
            // they come).
            snap = on ? 1 : 0;
            return;
        }
        // On this path `apply` does not write the switch itself; that is left to the group's
        // prepare calls.
        for (SampleData* sample : samples)
            loop ? g->prepareLoopZeroSnap(true, sample) : g->prepareStartZeroSnap(true, sample);
    };
    if (missing) {
        // Listing a sample's crossings takes a while: the bracket.
        ProcessingSuspension bracket(*this);
        if (bracket.ok())
            apply();
    } else {
        // The switch alone; the voices read it at their start.
        withBlocksHeld(apply);
    }
    return snap != 0;
}

std::int32_t SamplerEngine::loadStartupFile(
    std::int32_t slot, bool flag1, const LocationPath& path, bool flag2)
{
    const std::int32_t result = loadFile(slot, path, flag1 ? 1 : 0, flag2, true, false);
    // A file that cannot be loaded is not tried again at the next start; a
    // load the user cancelled is.
    if (result != 0 && result != 1) {
        applySoloState(true);
        disableStartupMulti();
    }
    return result;
}

// Gives the zone's index if the group has exactly one. None and several both give -1, and the
// search stops at the second.
std::int32_t SamplerEngine::onlyZoneOfGroup(std::int32_t slot, std::int32_t group) const
{
    const Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return -1;
    std::int32_t found = -1;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* z = ins->zone(i);
        if (!z || z->groupIndex != group)
            continue;
        if (found >= 0)
            return -1;
        found = i;
    }
    return found;
}

bool SamplerEngine::isZonePlaying(std::int32_t slot, std::int32_t zone) const
{
    // Entries are null when the pool could not allocate its voices. A voice counts for the zone it
    // plays and also for its slice zone, so either index is enough.
    for (const Voice* v : m_voicePool.voicesByIndex)
        if (v && v->active && v->instrumentSlot == slot
            && (v->zoneIndex == zone || v->sliceZoneIndex == zone))
            return true;
    return false;
}

bool SamplerEngine::groupHasNonFileSamples(std::int32_t slot, std::int32_t group) const
{
    const Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return false;
    // Zones without a sample are passed over; the test is the one addSamplesToGroup applies to a
    // streaming group.
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i)
        if (const Zone* z = ins->zone(i);
            z && z->groupIndex == group && z->sample && !isFilePath(z->sample->path))
            return true;
    return false;
}

bool SamplerEngine::groupHasLoopModulation(std::int32_t slot, std::int32_t group) const
{
    const Group* g = this->group(slot, group);
    if (!g)
        return false;
    // Only the internal modulators are searched; the external slots are not looked at.
    for (const InternalModulatorSlot& m : g->intMods) {
        if (m.kind == kModEmpty)
            continue;
        const std::int32_t n = m.routing.activeCount();
        for (std::int32_t e = 0; e < n; ++e) {
            const std::int16_t target = m.routing.entries[e].target;
            if (target == kTargetLoopStart || target == kTargetLoopLength || target == kTargetPlayPos)
                return true;
        }
    }
    return false;
}

bool SamplerEngine::groupHasLoopCrossfades(std::int32_t slot, std::int32_t group) const
{
    const Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return false;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* z = ins->zone(i);
        if (!z || z->groupIndex != group || !z->sample)
            continue;
        // Both conditions must hold in one loop: mode 3 with a crossfade length of 0 does not
        // count.
        for (const ZoneLoop& l : z->loops)
            if (l.mode > 2 && l.xfadeLength > 0)
                return true;
    }
    return false;
}

} // namespace zorvik
