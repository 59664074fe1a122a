// Previews of sample files, zones, loops and slices, and their volume.
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Base/ProgramSettings.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <cmath>

namespace zorvik {

// Turns a preview request for a file, zone, loop or slice into a filled request slot, and passes
// stops and gain changes to the preview voices. The calling side never writes a voice: it raises
// counters with release order, and serveAuditionControls compares them with the values it last
// served, then fades or re-levels the preview voices. A request is handed over the same way,
// through its pending flag, which is stored last. requestAudition returns 0 on every path, so the
// result does not tell whether a preview was queued.
std::int32_t SamplerEngine::requestAudition(std::int32_t slot, std::int32_t zone, const LocationPath* path,
    std::int32_t loopIndex, std::int32_t sliceIndex, bool stopOnly, bool restart)
{
    // The previews that play stop (the audio thread fades them at its next
    // block); the same file playing makes this call a toggle.
    bool sameFile = false;
    bool anyPlaying = false;
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        const Voice* v = m_voicePool.voicesByActivity[i];
        if (!v->audition)
            continue;
        anyPlaying = true;
        if (path && v->sample && v->sample->path.equals(*path, true))
            sameFile = true;
    }
    if (anyPlaying)
        m_auditionStopRequests.fetch_add(1, std::memory_order_release);
    if ((sameFile || stopOnly) && !restart)
        return 0;

    collectAuditionReleases();
    std::int32_t index = -1;
    for (std::int32_t i = 0; i < 2 && index < 0; ++i)
        if (!m_auditionRequests[i].pending.load(std::memory_order_acquire))
            index = i;
    // With both slots still pending the new request is dropped, though the stop above has already
    // been asked for.
    if (index < 0)
        return 0;

    Instrument* ins = zone >= 0 ? m_multi.instrument(slot) : nullptr;
    Zone* z = ins ? ins->zone(zone) : nullptr;
    if (zone >= 0 && (!z || !z->sample))
        return 0;
    std::int32_t size = ProgramSettings::streamingBufferSize();
    std::int32_t preload = 0;
    bool useZoneSample = false;
    SampleData* sample = z ? z->sample : nullptr;
    if (z) {
        // Only a preloaded sample with a nonzero streaming buffer size gets an instance of its
        // own; otherwise the preview plays the zone's sample directly.
        if (!sample->preloaded) {
            size = 0;
            useZoneSample = true;
        } else if (size == 0) {
            useZoneSample = true;
        } else {
            preload = z->sampleStart;
        }
    }
    std::int32_t start = z ? z->sampleStart : 0;
    std::int32_t end = z ? z->sampleEnd : 0;
    const bool withLoop = z && loopIndex >= 0 && loopIndex < kZoneLoops;
    if (withLoop) {
        const ZoneLoop& l = z->loops[loopIndex];
        // The preload has to reach the loop start as well: with a sample start of 1000 and a loop
        // start of 5000 it becomes 5000.
        if (l.mode > 2)
            preload = std::max(preload, l.loopStart);
        if (l.xfadeLength != 0 || l.alternatingLoop) {
            size = 0;
            useZoneSample = true;
        }
    } else if (z && sliceIndex >= 0 && z->sliceMarkers.isAllocated()
        && sliceIndex < z->sliceMarkers.count() - 1) {
        start = z->sliceMarkers.position(sliceIndex);
        // The end is an offset back from the last frame, so zero or negative: in a file of 48000
        // frames, a next marker at 30000 gives -18000.
        end = z->sliceMarkers.position(sliceIndex + 1) - sample->frames;
    }

    bool fromPool = false;
    if (!useZoneSample) {
        // A file, or a new streaming instance of a streamed zone's file.
        const LocationPath& file = z ? sample->path : *path;
        if (!z && !path)
            return 0;
        sample = m_voicePool.findOrLoad(file, false, size, preload, nullptr, true);
        fromPool = sample != nullptr;
    }
    if (!sample)
        return 0;

    AuditionRequest& r = m_auditionRequests[index];
    r.loops = nullptr;
    r.loopIndex = -1;
    r.startFrame = 0;
    r.endOffset = 0;
    // A loop preview leaves the start and end offsets at 0; the zone's or slice's range applies
    // only without a loop.
    if (withLoop) {
        r.loops = z->loops;
        r.loopIndex = loopIndex;
    } else {
        if (z) {
            r.startFrame = std::clamp(start, 0, sample->frames);
            r.endOffset = std::clamp(end, -sample->frames, 0);
        }
        r.loops = nullptr; // the sample's own loops are not zone loop records
    }
    r.sample = sample;
    // Only a sample obtained from findOrLoad is marked for release; the zone's own sample stays
    // with the zone.
    r.releaseSample = fromPool ? 1 : 0;
    // Must stay the last store: its release order publishes the fields filled above to whoever
    // reads the flag with acquire.
    r.pending.store(1, std::memory_order_release);
    return 0;
}

bool SamplerEngine::isAuditioning(bool* looping) const
{
    for (const Voice* v : m_voicePool.voicesByIndex) {
        if (v && v->active && v->audition) {
            // Written only when a preview is found, so the caller's value stays as it was when the
            // result is false.
            if (looping)
                *looping = v->loopIndex < kZoneLoops;
            return true;
        }
    }
    return false;
}

void SamplerEngine::updatePreviewVolume()
{
    // The setting is an attenuation in hundredths of a step, and six steps halve the gain: 600
    // gives 6 steps and a gain of 0.5.
    const double steps = static_cast<double>(gProgramSettings.previewVolume) * 0.01;
    m_previewGain.store(static_cast<float>(std::exp2(-steps / 6.0)), std::memory_order_relaxed);
    m_previewGainChanges.fetch_add(1, std::memory_order_release);
}

void SamplerEngine::setPreviewGain(float gain)
{
    // The negated comparison also rejects NaN, which a plain test for gain below 0 would let
    // through.
    if (!(gain >= 0.0f) || !std::isfinite(gain))
        return;
    m_previewGain.store(gain, std::memory_order_relaxed);
    // Silence has no level in decibels: it is stored as an attenuation far
    // below anything audible, which reads back as a gain of 0.
    constexpr double kMutedVolume = 1.0e6;
    // Inverse of updatePreviewVolume: 0.25 has a base-2 logarithm of -2, which is stored as 1200.
    // Gains above 1 become negative values.
    gProgramSettings.previewVolume = static_cast<std::int32_t>(gain == 0.0f
            ? kMutedVolume
            : std::trunc(-(std::log(static_cast<double>(gain)) / std::log(2.0)) * 6.0 * 100.0));
    m_previewGainChanges.fetch_add(1, std::memory_order_release);
}

// Several requests between two calls collapse into one, since only a difference from the served
// counts matters. The counters are loaded with acquire before the gain, so a counted change is
// never served with an older gain.
void SamplerEngine::serveAuditionControls() noexcept
{
    const std::uint32_t stops = m_auditionStopRequests.load(std::memory_order_acquire);
    const std::uint32_t gains = m_previewGainChanges.load(std::memory_order_acquire);
    if (stops == m_auditionStopsServed && gains == m_previewGainChangesServed)
        return;
    const bool stop = stops != m_auditionStopsServed;
    m_auditionStopsServed = stops;
    m_previewGainChangesServed = gains;
    const float gain = m_previewGain.load(std::memory_order_relaxed);
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice& v = *m_voicePool.voicesByActivity[i];
        if (!v.audition)
            continue;
        // A stop wins over a gain change seen in the same call: the voices fade from the level
        // they have.
        if (stop)
            v.startFastFade(10.0f);
        else
            v.gain = v.panGain = gain;
    }
}

} // namespace zorvik
