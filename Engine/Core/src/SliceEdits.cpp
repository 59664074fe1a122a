// The beat-slice panel's edits: single slice markers, detection and grids,
// the MIDI export, and slice zones (one zone and group per slice, linked to
// the zone they were cut from).
#include "Engine/Base/LocationPath.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/SamplerEngine.h"
#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Samples/SampleData.h"
#include "Engine/Samples/SamplePool.h"
#include "gp/SaturatingCast.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace zorvik {

namespace {

// Enough for edits that only touch the marker list. A null zone gives false, so callers can pass a
// lookup's result straight in.
bool hasMarkers(const Zone* z)
{
    return z && z->sliceMarkers.isAllocated();
}

// The stricter test. Edits that compare a position with `sample->frames` must use this one,
// because a zone can have markers without a sample.
bool hasSampleAndMarkers(const Zone* z)
{
    return z && z->sample && z->sliceMarkers.isAllocated();
}

// The steps after the marker list was rebuilt.
void refreshSlices(Zone& z)
{
    z.insertBoundaryMarkers();
    z.clampLoops();
    z.updateSlicePlayback();
}

// The sample's file name without its extension, for the slice groups' names.
std::string sampleTitle(const SampleData& sample)
{
    const LocationItem* last = sample.path.lastItem();
    std::string name = last ? std::string(last->name.c_str()) : std::string();
    const std::size_t dot = name.rfind('.');
    // Only the last extension goes: "loop.v2.wav" becomes "loop.v2". A name that starts with its
    // only dot, such as ".wav", is kept whole rather than emptied.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

// A float argument of the panel as a whole number (0 when it is none).
std::int32_t wholeArgument(float v)
{
    // NaN and the infinities are caught before the cast, so it only ever gets a finite number.
    return std::isfinite(v) ? saturatingCast<std::int32_t>(v) : 0;
}

// Every zone of the instrument that was cut from zone `source`, by index.
template <typename Visit> void forEachSliceZone(const Instrument& ins, std::int32_t source, Visit&& visit)
{
    // The count is read once, so `visit` must not add or remove zones; removeSliceZones has its
    // own loop for that reason. The source itself is passed over even if it names its own index.
    const std::int32_t n = ins.zoneCount();
    for (std::int32_t i = 0; i < n; ++i)
        if (Zone* z = ins.zone(i); z && i != source && z->sourceZoneIdx == source)
            visit(*z);
}

// A slice group's envelope: attack, a hold that fills the slice, the decay
// (longer with a tail) and release, all on volume; velocity on volume.
void setSliceEnvelope(Group& g, float lengthMs, float attackMs, float decayMs, float tail)
{
    InternalModulatorSlot& m = g.intMods[0];
    // The old routing is copied before the slot is cleared, because the use counts below are
    // corrected from the old entries to the new ones. The external slot follows the same order.
    const ModulationRouting oldInternal = m.routing;
    EnvelopeSettings& e = m.envelope;
    e.type = kEnvelopeAhdsr;
    e.attack = attackMs;
    // Attack, hold and decay together last as long as the slice: 200 ms with an attack of 5 and a
    // decay of 20 leaves a hold of 175. A slice shorter than attack plus decay gets no hold, and
    // 15000 ms is the upper limit.
    e.hold = std::clamp(lengthMs - (attackMs + decayMs), 0.0f, 15000.0f);
    // With a tail of 0.5, a 200 ms slice and a decay of 20, the decay becomes 20 + 2 * 0.5 * 200 =
    // 220 ms. createSliceZones uses the same 0.01 limit for the loop that feeds this longer decay,
    // so the two must change together.
    e.decay = tail >= 0.01f ? decayMs + 2.0f * tail * lengthMs : decayMs;
    // With no sustain level the sound ends after the decay even while the key is held.
    e.sustain = 0.0f;
    e.release = decayMs;
    m.kind = kModEnvelope;
    m.routing.clear();
    m.routing.entries[0] = {kTargetVolume, -1, 1.0f};
    m.routing.count = 1;
    g.updateSourceUseCounts(oldInternal.entries, oldInternal.activeCount(), m.routing.entries, 1);

    ExternalModulationSlot& x = g.extMods[0];
    const ModulationRouting oldExternal = x.routing;
    x.source = kSourceVelocity;
    x.routing.clear();
    x.routing.entries[0] = {kTargetVolume, -1, 1.0f};
    x.routing.count = 1;
    g.updateSourceUseCounts(oldExternal.entries, oldExternal.activeCount(), x.routing.entries, 1);
    if (kProductVariant == 0)
        g.volume *= 2.0f;
}

// The group's objects built again from its records.
void refreshGroup(Group& g)
{
    bool changed = false;
    // The engine step runs first because it reports through `changed`, and the modulator and
    // filter steps after it are given that result.
    g.updatePlaybackEngine(&changed);
    g.updateAllModulators(changed);
    g.updateAllExtModulators(changed);
    g.updateFilter(changed);
    g.updateEffectParameters(&changed);
}

} // namespace

// --- Single markers ------------------------------------------------------------

std::int32_t SamplerEngine::sliceMarkerPosition(
    std::int32_t slot, std::int32_t zoneIndex, std::int32_t index) const
{
    const Zone* z = zone(slot, zoneIndex);
    // The caller gets -1 for a missing zone, a missing list and an index out of range alike; no
    // marker can be placed there, since the edits refuse negative positions.
    if (!hasMarkers(z) || index < 0 || index >= z->sliceMarkers.count())
        return -1;
    return z->sliceMarkers.position(index);
}

// Moves a marker within its two neighbours, so the list stays sorted and no index changes. The
// position is overwritten in place, which is why this edit needs no suspension while adding and
// removing do. Marker 0 cannot be moved, and a refused move leaves the instrument unmarked.
void SamplerEngine::moveSliceMarker(
    std::int32_t slot, std::int32_t zoneIndex, std::int32_t index, std::int32_t position)
{
    Zone* z = zone(slot, zoneIndex);
    if (!hasSampleAndMarkers(z) || index < 1)
        return;
    MarkerList& markers = z->sliceMarkers;
    const std::int32_t count = markers.count();
    if (index >= count)
        return;
    const std::int32_t frames = z->sample->frames;
    const std::int32_t prev = markers.position(index - 1);
    // The last marker has no right neighbour, so the sample's length is its limit.
    const std::int32_t next = index == count - 1 ? frames : markers.position(index + 1);
    // With neighbours at 1000 and 3000, positions 1000 to 2999 are accepted.
    if (position < prev || position >= next)
        return;
    markChanged(slot);
    markers.setPosition(index, position);
    // The slice zones of the two slices around the marker follow; their
    // setters keep every range inside the sample and at least 4 frames long.
    forEachSliceZone(*instrument(slot), zoneIndex, [&](Zone& s) {
        // Marker `index` ends slice `index - 1` and starts slice `index`. The end is stored as an
        // offset from the sample's last frame, the start as a plain position: marker 3000 in a
        // sample of 10000 frames gives an end of -7000 and a start of 3000.
        if (s.sourceZoneSliceIdx == index - 1)
            s.setSampleEnd(position - frames);
        else if (s.sourceZoneSliceIdx == index)
            s.setSampleStart(position);
    });
}

void SamplerEngine::addSliceMarker(std::int32_t slot, std::int32_t zoneIndex, std::int32_t position)
{
    Zone* z = zone(slot, zoneIndex);
    if (!hasSampleAndMarkers(z))
        return;
    // A marker outside the sample would send the slice player past its ends.
    if (position < 0 || position > z->sample->frames)
        return;
    markChanged(slot);
    // The list is rebuilt in a new block: nothing may read the old one.
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    bool found = false;
    z->sliceMarkers.insertSorted(position, &found, false);
    // A new marker changes the slices around it, so the loops and the slice playback are brought
    // in line before the bracket ends and voices run again.
    refreshSlices(*z);
}

// Removes an inner marker by building the list again without it. The copy is made before
// processing is suspended, so the bracket covers only the assignment and the refresh.
void SamplerEngine::removeSliceMarker(std::int32_t slot, std::int32_t zoneIndex, std::int32_t index)
{
    Zone* z = zone(slot, zoneIndex);
    if (!hasSampleAndMarkers(z))
        return;
    MarkerList& markers = z->sliceMarkers;
    const std::int32_t count = markers.count();
    if (index < 0 || index >= count)
        return;
    const std::int32_t position = markers.position(index);
    // The markers at the sample's two ends stay, whether they are known by their flag or only by
    // their position, so the first and last slice keep their outer limits.
    if ((markers.flags(index) & MarkerList::kBoundary) || position == 0 || position == z->sample->frames)
        return;
    std::vector<std::int32_t> pairs;
    // Two numbers per marker, position then flags, in the order that assign() takes them: removing
    // one of 5 markers leaves 8 values. The count is at least 1 here because `index` lies below
    // it.
    pairs.reserve(static_cast<std::size_t>(count - 1) * 2);
    for (std::int32_t i = 0; i < count; ++i) {
        if (i == index)
            continue;
        pairs.push_back(markers.position(i));
        pairs.push_back(markers.flags(i));
    }
    markChanged(slot);
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    markers.assign(pairs.data(), count - 1, markers.length());
    refreshSlices(*z);
}

void SamplerEngine::toggleSliceMarkerFlag(std::int32_t slot, std::int32_t zoneIndex, std::int32_t index)
{
    Zone* z = zone(slot, zoneIndex);
    if (!hasMarkers(z) || index < 0 || index >= z->sliceMarkers.count())
        return;
    markChanged(slot);
    // The exclusive-or flips the lock bit alone; the marker's other flags, such as the boundary
    // bit, stay as they are.
    z->sliceMarkers.setFlags(index, z->sliceMarkers.flags(index) ^ MarkerList::kLocked);
}

// --- Whole lists ---------------------------------------------------------------

bool SamplerEngine::detectZoneSlices(std::int32_t slot, std::int32_t zoneIndex, float sensitivity)
{
    // A token local to this call, so the suspension lasts for one detection only.
    SuspensionToken once;
    return detectZoneSlices(slot, zoneIndex, sensitivity, once);
}

// For a control that is being dragged: the caller keeps `drag` between calls, the first call takes
// the suspension and later ones reuse it. Processing stays held until the caller lets the token
// go.
bool SamplerEngine::detectZoneSlices(
    std::int32_t slot, std::int32_t zoneIndex, float sensitivity, SuspensionToken& drag)
{
    Zone* z = zone(slot, zoneIndex);
    if (!z || !z->sample)
        return false;
    if (!drag.held())
        drag = SuspensionToken(*this);
    // The list is rebuilt: only while the audio thread is held off.
    if (!drag.ok())
        return false;
    markChanged(slot);
    z->detectSlices(sensitivity);
    return true;
}

bool SamplerEngine::setZoneSliceGrid(std::int32_t slot, std::int32_t zoneIndex, std::int32_t n)
{
    Zone* z = zone(slot, zoneIndex);
    if (!z || !z->sample)
        return false;
    markChanged(slot);
    // The list is rebuilt in a new block: nothing may read the old one.
    ProcessingSuspension bracket(*this);
    // False means either that processing could not be suspended, in which case the list is
    // untouched, or that the division gave no slices.
    return bracket.ok() && z->sliceEvenly(n) > 0;
}

// Fills in a missing list only. True means that detection ran in this call; a zone that already
// has markers keeps them, with any edits made by hand, and gives false.
bool SamplerEngine::ensureZoneSlices(std::int32_t slot, std::int32_t zoneIndex, float sensitivity)
{
    Zone* z = zone(slot, zoneIndex);
    if (!z || !z->sample || z->sliceMarkers.isAllocated())
        return false;
    z->detectSlices(sensitivity);
    return true;
}

std::int32_t SamplerEngine::zoneSliceFlags(std::int32_t slot, std::int32_t zoneIndex) const
{
    const Zone* z = zone(slot, zoneIndex);
    return hasSampleAndMarkers(z) ? z->sliceMarkers.length() : 0;
}

// Gives 0 for a group without zones or an unknown group, 1 when every zone of the group has
// markers, and 2 as soon as one of them has none.
std::int32_t SamplerEngine::groupSliceState(std::int32_t slot, std::int32_t groupIndex) const
{
    const Instrument* ins = instrument(slot);
    const Group* g = group(slot, groupIndex);
    if (!ins || !g)
        return 0;
    std::int32_t state = 0;
    for (std::int32_t i = 0; i < ins->zoneCount(); ++i) {
        const Zone* z = ins->zone(i);
        if (!z || z->group != g)
            continue;
        if (!z->sliceMarkers.isAllocated())
            return 2;
        state = 1;
    }
    return state;
}

double SamplerEngine::exportZoneSlicesAsMidi(std::int32_t slot, std::int32_t zoneIndex,
    const LocationPath& path, const String& name, float value1, float value2, float value3, float gapMs,
    double tempo)
{
    Zone* z = zone(slot, zoneIndex);
    // No sample is asked for here, only markers; 0.0 is returned when there is no list to export.
    if (!hasMarkers(z))
        return 0.0;
    return z->exportSlicesToMidiFile(
        path, name, wholeArgument(value1), wholeArgument(value2), wholeArgument(value3), gapMs, tempo);
}

// --- Slice zones -----------------------------------------------------------------

bool SamplerEngine::createSliceZones(std::int32_t slot, std::int32_t zoneIndex, std::int32_t baseKey,
    bool createEnvelope, float attackMs, float decayMs, bool setSliceTrigger, bool sequencerOnly, float tail)
{
    Instrument* ins = instrument(slot);
    Zone* source = zone(slot, zoneIndex);
    if (!ins || !hasMarkers(source))
        return false;
    markChanged(slot);
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return false;
    SampleData* sample = source->sample;
    const std::string title = sample ? sampleTitle(*sample) : std::string();
    const float rate = sampleRate();
    const float tempo = m_songTempo.load(std::memory_order_relaxed);
    // Each slice lies between two neighbouring markers, so 5 markers make 4 slices. An empty list
    // gives -1 and the loop does not run.
    const std::int32_t slices = source->sliceMarkers.count() - 1;
    std::int32_t key = std::max(baseKey, 0);
    // One key per slice, upwards from `baseKey`, with a negative base starting at 0. From key 120,
    // 16 slices fill keys 120 to 127 and the other 8 are left out.
    for (std::int32_t i = 0; i < slices && key < 128; ++i) {
        const std::int32_t start = source->sliceMarkers.position(i);
        const std::int32_t end = source->sliceMarkers.position(i + 1);
        const std::int32_t length = end - start;
        // Frames to milliseconds at the engine's rate: 22050 frames at 44100 Hz are 500 ms.
        const float lengthMs = static_cast<float>(length) / (rate * 0.001f);

        Group* g = ins->addGroup(kProductVariant == 0 ? source->groupIndex : -1, rate, tempo);
        // The slices made so far are kept, and the call still returns true.
        if (!g)
            break;
        const std::int32_t groupIndex = ins->groupCount() - 1;
        g->playback.playbackMode = kModeSampler;
        char name[Group::kMaxNameLength + 1];
        // A long title is cut to the group's name length by snprintf, which also ends the string.
        std::snprintf(name, sizeof name, "slice #%d (from: %s)", static_cast<int>(i), title.c_str());
        g->name = name;
        if (setSliceTrigger) {
            GroupStartCriterion& c = g->startCriteria[0];
            c.mode = GroupStartCriterion::kSliceTrigger;
            c.sliceZoneIdx = zoneIndex;
            c.sliceZoneSliceIdx = i;
            c.sequencerOnly = sequencerOnly ? 1 : 0;
        }
        if (createEnvelope)
            setSliceEnvelope(*g, lengthMs, attackMs, decayMs, tail);

        Zone* z = ins->addZone(groupIndex);
        // Each slice zone takes its own hold on the shared sample from the pool. A source with
        // markers but no sample fails here for every slice, so no zone or group is left behind.
        SampleData* held = z && sample && ins->samplePool ? ins->samplePool->retain(sample) : nullptr;
        if (!held) {
            // The slice is skipped; its key goes to the next one.
            if (z)
                ins->removeZone(ins->zoneCount() - 1);
            // The zone goes before its group, and both were added last, so removing them shifts no
            // other index.
            ins->removeGroup(groupIndex);
            continue;
        }
        z->sample = held;
        if (createEnvelope && tail >= 0.01f) {
            ZoneLoop& loop = z->loops[0];
            loop.mode = 3;
            // The loop sits just before the slice's end. For a slice of 4000 frames ending at
            // 10000, the start is 10000 - 1025.64, cut to 8974, and the length is 1000, so the
            // loop ends at 9974, 26 frames short of the end.
            loop.loopStart = static_cast<std::int32_t>(std::trunc(end + length * -0.25641025641025644));
            loop.loopLength = length / 4;
            loop.alternatingLoop = 1;
        }
        // The envelope and start criterion must be in the records by now, since the group's
        // objects are built from them.
        refreshGroup(*g);
        z->setSampleStart(start);
        z->setSampleEnd(end - sample->frames);
        z->rootKey = z->lowKey = z->highKey = static_cast<std::uint8_t>(key);
        z->lowVelocity = 1;
        z->highVelocity = 127;
        // These two indexes are the whole link to the source: forEachSliceZone matches the first,
        // moveSliceMarker the second. The key is stored as well, so that expandSliceZones can
        // restore it after a collapse has overwritten the zone's keys.
        z->sourceZoneIdx = zoneIndex;
        z->sourceZoneSliceIdx = i;
        z->expandedSliceKey = key;
        z->passLengthToGroup(true, false, false);
        ++key;
    }
    ins->markAllZonesChanged();
    return true;
}

bool SamplerEngine::hasZonesLinkedTo(std::int32_t slot, std::int32_t zoneIndex) const
{
    const Instrument* ins = instrument(slot);
    // A negative index must stop here: unlinked zones carry a negative source index, so the search
    // could take them for slices.
    if (!ins || zoneIndex < 0)
        return false;
    bool found = false;
    forEachSliceZone(*ins, zoneIndex, [&](Zone&) { found = true; });
    return found;
}

Zone* SamplerEngine::linkedZone(std::int32_t slot, std::int32_t zoneIndex) const
{
    if (slot < 0 || zoneIndex < 0)
        return nullptr;
    const Zone* z = zone(slot, zoneIndex);
    if (!z || z->sourceZoneIdx < 0)
        return nullptr;
    Zone* source = zone(slot, z->sourceZoneIdx);
    // Links are one level deep. A source that is itself linked to another zone is not returned.
    return source && source->sourceZoneIdx < 0 ? source : nullptr;
}

bool SamplerEngine::hasExpandedLinkedZones(std::int32_t slot, std::int32_t zoneIndex) const
{
    const Instrument* ins = instrument(slot);
    if (!ins || zoneIndex < 0)
        return false;
    bool expanded = false;
    // One slice zone that sits on its own key is enough for the group of slices to count as
    // expanded.
    forEachSliceZone(
        *ins, zoneIndex, [&](Zone& s) { expanded = expanded || s.highKey == s.expandedSliceKey; });
    return expanded;
}

std::int32_t SamplerEngine::lowestSliceKey(std::int32_t slot, std::int32_t zoneIndex) const
{
    const Instrument* ins = instrument(slot);
    if (!ins || zoneIndex < 0)
        return -1;
    std::int32_t lowest = 127;
    forEachSliceZone(*ins, zoneIndex, [&](Zone& s) { lowest = std::min(lowest, s.expandedSliceKey); });
    // The search starts at 127, and a result still at 127 is reported as -1, as when no zone is
    // linked.
    return lowest < 127 ? lowest : -1;
}

void SamplerEngine::expandSliceZones(std::int32_t slot, std::int32_t zoneIndex)
{
    Zone* source = zone(slot, zoneIndex);
    if (!hasSampleAndMarkers(source))
        return;
    markChanged(slot);
    // The key index the note handler reads is rebuilt when the bracket ends.
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    forEachSliceZone(*instrument(slot), zoneIndex, [](Zone& s) {
        // The stored key is a 32-bit number and the zone's keys are bytes, so it is clamped before
        // the cast rather than wrapped.
        const auto key = static_cast<std::uint8_t>(std::clamp(s.expandedSliceKey, 0, 127));
        s.lowKey = s.highKey = s.rootKey = key;
        if (s.group)
            s.group->startCriteria[0].sequencerOnly = 0;
    });
}

// Gives every slice zone the source's key range and lets only the sequencer start its group. The
// stored slice keys are left alone, which is what makes expandSliceZones able to undo this.
void SamplerEngine::collapseSliceZones(std::int32_t slot, std::int32_t zoneIndex)
{
    Zone* source = zone(slot, zoneIndex);
    if (!hasSampleAndMarkers(source))
        return;
    markChanged(slot);
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    forEachSliceZone(*instrument(slot), zoneIndex, [source](Zone& s) {
        s.lowKey = source->lowKey;
        s.highKey = source->highKey;
        s.rootKey = source->rootKey;
        if (s.group)
            s.group->startCriteria[0].sequencerOnly = 1;
    });
}

void SamplerEngine::removeSliceZones(std::int32_t slot, std::int32_t zoneIndex)
{
    Instrument* ins = instrument(slot);
    const Zone* z = zone(slot, zoneIndex);
    if (!ins || !z)
        return;
    markChanged(slot);
    ProcessingSuspension bracket(*this);
    if (!bracket.ok())
        return;
    // The call may name the source or one of its slices; both lead to the same source and remove
    // all of its slices.
    std::int32_t source = z->sourceZoneIdx >= 0 ? z->sourceZoneIdx : zoneIndex;
    if (!hasSampleAndMarkers(ins->zone(source)))
        return;
    // Backwards, so that a removal moves only zones already visited. Since `source` can move too,
    // the link test on the next turn counts on removeZone to renumber the stored links in the same
    // way.
    for (std::int32_t i = ins->zoneCount() - 1; i >= 0; --i) {
        const Zone* s = ins->zone(i);
        if (!s || i == source || s->sourceZoneIdx != source)
            continue;
        // Taken now, because `s` must not be read once its zone is removed.
        Group* g = s->group;
        if (!removeZone(slot, i))
            continue;
        // A slice zone before its source moves the source down by one.
        if (i < source)
            --source;
        // Its group goes too once it is empty (an instrument keeps one group).
        const std::int32_t gi = ins->indexOfGroup(g);
        // The lookup comes first so that `g` is read only if the instrument still has that group.
        // removeGroup opens a bracket inside this one, so suspensions have to nest.
        if (gi >= 0 && g->zoneCount == 0)
            removeGroup(slot, gi);
    }
}

void SamplerEngine::setZoneRetriggerActive(std::int32_t slot, std::int32_t zoneIndex, std::uint8_t value)
{
    // The index is tested before the lookup, and a missing zone leaves the instrument unmarked.
    if (Zone* z = zoneIndex >= 0 ? zone(slot, zoneIndex) : nullptr) {
        markChanged(slot);
        z->mRetriggerInfo.active = value;
    }
}

void SamplerEngine::setZoneRetriggerClockCount(std::int32_t slot, std::int32_t zoneIndex, std::int32_t value)
{
    if (Zone* z = zoneIndex >= 0 ? zone(slot, zoneIndex) : nullptr) {
        markChanged(slot);
        z->mRetriggerInfo.clockCount = value;
    }
}

} // namespace zorvik
