// Beat slicing of a zone's sample: transient detection on the energy curve,
// even slicing, slice loops snapped to the slices, and zero-crossing lists for
// groups that snap their start or loop points.
#include "Engine/Core/Group.h"
#include "Engine/Core/Instrument.h"
#include "Engine/Core/Zone.h"
#include "Engine/Samples/SampleAnalysis.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvik {

namespace {

// Detection settings: the energy curve's window and high-pass corner, the
// span of the running mean, the frames after a detection in which no other
// one is taken, and the most positions one scan keeps.
constexpr std::int32_t kEnergyWindow = 240;
constexpr float kEnergyCutoff = 2000.0f;
constexpr std::int32_t kMeanSpan = 800;
constexpr std::int32_t kHoldFrames = 499;
constexpr std::size_t kMostPositions = 256;

// Samples read through a file window are not analysed.
bool heldInMemory(const SampleData& sample)
{
    return sample.windowState == WindowState::Whole;
}

std::int32_t playEnd(const Zone& zone)
{
    const std::int64_t end = std::int64_t{zone.sample->frames} + zone.sampleEnd;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(end, 0, zone.sample->frames));
}

// The locked markers of a slice list, kept aside while it is rebuilt.
struct LockedMarkers {
    MarkerList list;
    bool any = false;
};

// Keeps the locked markers and empties the list (the first step of both ways of slicing).
void takeLocked(MarkerList& slices, LockedMarkers& locked)
{
    if (!slices.isAllocated())
        return;
    std::vector<std::int32_t> pairs;
    for (std::int32_t i = 0; i < slices.count(); ++i)
        if (slices.flags(i) & MarkerList::kLocked) {
            pairs.push_back(slices.position(i));
            pairs.push_back(slices.flags(i));
        }
    if (!pairs.empty())
        locked.any = locked.list.assign(pairs.data(), static_cast<std::int32_t>(pairs.size() / 2),
            static_cast<std::int32_t>(slices.sampleRate));
    slices.free();
    slices.startMarkerIndex = -1;
    slices.endMarkerIndex = -1;
    slices.resetSliceLoops();
}

// The scan of the energy curve: positions of the transients in [start, end).
std::vector<std::int32_t> scanTransients(
    const std::vector<float>& curve, std::int32_t start, std::int32_t end, double threshold)
{
    std::vector<std::int32_t> positions{start};
    double sum = 1e-6;
    std::int32_t hold = 0;
    for (std::int32_t k = start + 1; k < end - kEnergyWindow; ++k) {
        const double c = curve[static_cast<std::size_t>(k)];
        sum += c;
        double mean;
        if (k < kMeanSpan) {
            mean = sum / k;
        } else {
            sum -= static_cast<double>(curve[static_cast<std::size_t>(k - kMeanSpan)]);
            mean = sum * (1.0 / kMeanSpan);
        }
        const double ratio = (c - static_cast<double>(curve[static_cast<std::size_t>(k - 1)])) / mean * 40.0;
        if (ratio > threshold && hold == 0) {
            if (k > kEnergyWindow)
                positions.push_back(k);
            if (positions.size() >= kMostPositions)
                break;
            hold = kHoldFrames;
        } else if (hold > 0) {
            --hold;
        }
    }
    positions.back() = std::min(positions.back(), end);
    if (positions.back() < end)
        positions.push_back(end);
    return positions;
}

// In slice_machine mode the active loops move onto slice boundaries: the
// start to the nearer marker (never onto the last one; a tie to the earlier),
// the end likewise (a tie to the later one).
void snapLoopsToSlices(Zone& zone, std::int32_t end)
{
    MarkerList& slices = zone.sliceMarkers;
    const std::int32_t count = slices.count();
    for (ZoneLoop& loop : zone.loops) {
        if (loop.mode <= 2)
            continue;
        if (std::int64_t{loop.loopStart} + loop.loopLength > end)
            loop.loopLength = end - loop.loopStart;
        bool startPlaced = false;
        for (std::int32_t j = 0; j < count; ++j) {
            const std::int32_t p = slices.position(j);
            if (!startPlaced) {
                if (p < loop.loopStart)
                    continue;
                const std::int32_t oldEnd = loop.loopStart + loop.loopLength;
                std::int32_t start = p;
                if (j > 0) {
                    const std::int32_t prev = slices.position(j - 1);
                    if (!(j < count - 1 && p - loop.loopStart < loop.loopStart - prev))
                        start = prev;
                }
                loop.loopStart = start;
                loop.loopLength = std::max(oldEnd - start, 4);
                startPlaced = true;
                // The marker that placed the start may also end the loop.
            }
            const std::int32_t loopEnd = loop.loopStart + loop.loopLength;
            if (p < loopEnd)
                continue;
            std::int32_t newEnd = p;
            if (j > 0) {
                const std::int32_t prev = slices.position(j - 1);
                if (p - loopEnd > loopEnd - prev && prev > loop.loopStart)
                    newEnd = prev;
            }
            loop.loopLength = newEnd - loop.loopStart;
            break;
        }
    }
    slices.mapLoops(zone.loops);
}

// The steps after a new list stands: locked markers back, boundaries, loops, playback.
void finishSlicing(Zone& zone, LockedMarkers& locked, std::int32_t end)
{
    if (locked.any)
        zone.sliceMarkers.merge(locked.list, true);
    zone.insertBoundaryMarkers();
    if (zone.sliceMarkers.isAllocated() && zone.group
        && zone.group->playback.playbackMode == kModeSliceMachine)
        snapLoopsToSlices(zone, end);
    zone.updateSlicePlayback();
}

// A sample's zero-crossing list, built from its first channel when it has none.
bool ensureZeroCrossings(SampleData& sample)
{
    MarkerList& crossings = sample.zeroCrossingList();
    if (!crossings.isAllocated()) {
        crossings.free();
        crossings.startMarkerIndex = -1;
        crossings.endMarkerIndex = -1;
        crossings.resetSliceLoops();
        if (const SampleChannel* first = sample.channelBuffer(0); first && first->isAllocated()) {
            const SampleChannelReader reader(*first);
            crossings.findZeroCrossings(&reader, 0, 1);
        }
    }
    return crossings.isAllocated();
}

} // namespace

std::int32_t Zone::detectSlices(float sensitivity)
{
    if (!sample)
        return 0;
    const std::int32_t n = sample->frames;
    if (!heldInMemory(*sample)) {
        // Nothing to scan: an allocated, empty list.
        sliceMarkers.resize(0, n);
        insertBoundaryMarkers();
        if (group && group->playback.playbackMode == kModeSliceMachine)
            snapLoopsToSlices(*this, playEnd(*this));
        updateSlicePlayback();
        return 0;
    }
    if (!std::isfinite(sensitivity))
        sensitivity = 0.0f;
    sensitivity = std::clamp(sensitivity, 0.0f, 1.0f);
    slicerSens = sensitivity;
    const double threshold = std::exp((1.0 - static_cast<double>(sensitivity)) * std::log(128.0));

    EnergyCurve& energy = EnergyCurve::instance();
    energy.compute(sample, kEnergyWindow, kEnergyCutoff);
    const std::vector<float>& curve = energy.curve();
    if (energy.sample() != sample || curve.empty() || static_cast<std::int32_t>(curve.size()) < n)
        return 0;

    LockedMarkers locked;
    takeLocked(sliceMarkers, locked);
    // A range from a patch is held inside the curve.
    const std::int32_t start = std::clamp(sampleStart, 0, n);
    const std::int32_t end = std::clamp(playEnd(*this), start, n);
    const std::vector<std::int32_t> positions = scanTransients(curve, start, end, threshold);
    const auto found = static_cast<std::int32_t>(positions.size());
    if (sliceMarkers.resize(found, n))
        for (std::int32_t i = 0; i < found; ++i)
            sliceMarkers.setPosition(i, positions[static_cast<std::size_t>(i)]);
    finishSlicing(*this, locked, end);
    return found;
}

std::int32_t Zone::sliceEvenly(std::int32_t n)
{
    if (!sample || n < 1)
        return 0;
    LockedMarkers locked;
    takeLocked(sliceMarkers, locked);
    const std::int32_t frames = sample->frames;
    const std::int32_t end = playEnd(*this);
    const std::int32_t start = std::clamp(sampleStart, 0, end);
    const std::int32_t step = (end - start) / n;
    if (sliceMarkers.resize(n + 1, frames)) {
        std::int32_t p = start;
        for (std::int32_t i = 0; i < n; ++i) {
            sliceMarkers.setPosition(i, p);
            p = std::min(p + step, end);
        }
        sliceMarkers.setPosition(n, end);
    }
    finishSlicing(*this, locked, end);
    return n;
}

void Zone::updateSlicePlayback()
{
    // The cursor starts over; the engine builds its slice table from the new
    // list when the edit bracket ends (slice_machine groups). The slice
    // machine's own sequence joins here once that engine exists.
    sliceCursor.reset();
}

// The switches are stored relaxed: note starts read them (VoiceStart) while a
// sample dropped into a playing group is added without a bracket.
bool Group::prepareStartZeroSnap(bool snapToZero, SampleData* sample)
{
    if (!snapToZero) {
        storeRelaxed(playPosOffset.snapToZero, 0);
        return false;
    }
    if (!sample)
        return snapToZero;
    const bool listed = ensureZeroCrossings(*sample);
    storeRelaxed(playPosOffset.snapToZero, listed ? 1 : 0);
    return listed;
}

bool Group::prepareLoopZeroSnap(bool snapToZero, SampleData* sample)
{
    if (!snapToZero) {
        storeRelaxed(loopOffset.snapToZero, 0);
        return false;
    }
    if (!sample)
        return snapToZero;
    const bool listed = ensureZeroCrossings(*sample);
    storeRelaxed(loopOffset.snapToZero, listed ? 1 : 0);
    return listed;
}

void Instrument::prepareZeroCrossings()
{
    for (std::int32_t i = 0; i < zoneCount(); ++i) {
        Zone* z = zone(i);
        Group* g = z ? group(z->groupIndex) : nullptr;
        if (!g || !z->sample)
            continue;
        g->prepareStartZeroSnap(g->playPosOffset.snapToZero != 0, z->sample);
        g->prepareLoopZeroSnap(g->loopOffset.snapToZero != 0, z->sample);
    }
}

} // namespace zorvik
