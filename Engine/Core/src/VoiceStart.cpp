// Voice start for a zone, the voice limits with their stealing, and the
// resolution of output settings into channels.
#include "Engine/Base/ProgramSettings.h"
#include "Engine/Core/SamplerEngine.h"

#include "Engine/Analysis/PlaybackEngines.h"
#include "Engine/Core/NoteTimeModulation.h"
#include "Engine/Modulation/EnvelopeAhdsr.h"
#include "Engine/Modulation/EnvelopeDbd.h"
#include "Engine/Modulation/EnvelopeQz5.h"
#include "Engine/Modulation/GlideModulator.h"
#include "Engine/Modulation/Modulator.h"
#include "Engine/Modulation/ModulatorFactory.h"
#include "Engine/Samples/SampleData.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace zorvik {

namespace {

constexpr float kInaudible = 0.0000001f;

// The balance law: both sides 1 at the centre, each falling to 0 at the
// opposite end.
float balanceLeft(float q)
{
    return 1.0f - (std::clamp(8.0f * q - 6.0f, -2.0f, 2.0f) + 2.0f) / 4.0f;
}

float balanceRight(float q)
{
    return (std::clamp(8.0f * q - 2.0f, -2.0f, 2.0f) + 2.0f) / 4.0f;
}

float crossfade(std::int32_t distance, std::int32_t fade)
{
    if (fade > 0 && distance < fade)
        return static_cast<float>(distance + 1) / static_cast<float>(fade + 1);
    return 1.0f;
}

// The start of loop l in play direction.
std::int32_t loopStartInDirection(const ZoneLoop& l, std::int32_t frames, std::int32_t direction)
{
    if (direction > 0)
        return l.loopStart;
    return frames - 4 - (l.loopStart + std::max(l.loopLength - 4, 0));
}

// A point in the reading direction moved to a zero crossing of the sample:
// the nearest (kNearest) or the first at or beyond it in reading direction
// (kAtOrAfter). The list counts forward frames; without crossings the point
// stays where it is.
std::int32_t snapToCrossing(const MarkerList& crossings, std::int32_t point, std::int32_t frames,
    std::int32_t direction, std::uint8_t mode) noexcept
{
    if (crossings.count() < 1)
        return point;
    const bool forward = direction >= 0;
    if (!forward && mode == MarkerList::kAtOrAfter)
        mode = MarkerList::kBefore;
    const std::int32_t k = crossings.findNearest(forward ? point : frames - point, mode);
    if (k < 0 || k >= crossings.count())
        return point;
    const std::int32_t marker = crossings.position(k);
    return forward ? marker : frames - marker;
}

// The gains, pan position and tuning a voice takes from its instrument, group
// and zone, with the factors its start kept (volumeFactor, panOffset,
// workingTune): at the start and again after an edit of those settings.
void applyVoiceSettings(Voice& v, const Instrument& ins, const Group& g, const Zone& z)
{
    const float k = v.volumeFactor;
    const float p = v.panOffset;
    if (v.outputRight >= 0) {
        const float s = k * g.volume;
        const float q = g.pan + p;
        v.gain = balanceLeft(q) * s;
        v.panGain = balanceRight(q) * s;
        if (!ins.hasActiveProcessors()) {
            v.gain *= balanceLeft(ins.masterPan) * ins.masterVolume;
            v.panGain *= balanceRight(ins.masterPan) * ins.masterVolume;
        }
        v.gain *= balanceLeft(z.zonePan) * z.zoneVolume;
        v.panGain *= balanceRight(z.zonePan) * z.zoneVolume;
    } else {
        float gain = k * g.volume * z.zoneVolume;
        if (!ins.hasActiveProcessors())
            gain *= ins.masterVolume;
        v.gain = v.panGain = gain;
    }
    v.pan = (std::clamp(4.0f * (z.zonePan + ins.masterPan + g.pan + p - 1.0f) - 2.0f, -2.0f, 2.0f) + 2.0f)
        / 4.0f;
    const float tuneFactor = gProgramSettings.tuneFactor.load(std::memory_order_relaxed);
    // Zone, instrument and program tuning with the group's tune: the second
    // pitch factor of the render path.
    v.pitchFactor2 = z.zoneTune * ins.masterTune * (tuneFactor > 0.0f ? tuneFactor : 1.0f) * v.workingTune;
}

// A fresh engine copy walks its zone's slices (slice machine), its
// sample's onsets (time machine 2) or its sample's periods (grain engines),
// and ends at the end of the zone's play range.
void attachEngineSource(Voice& v, const Zone& z, const SampleData& sample)
{
    PlaybackEngine& e = *v.engine;
    switch (e.moduleClass) {
    case kEngineSliceMachine:
        e.source = &z.sliceMarkers;
        break;
    case kEngineTimeMachine2:
        e.source = &sample.onsetList();
        break;
    default:
        e.source = &sample.periodList();
        break;
    }
    e.endFrame = sample.frames + v.playEndOffset;
    if (e.moduleClass == kEngineToneMachine || e.moduleClass == kEngineFilteredToneMachine)
        static_cast<GrainEngine&>(e).setGrainSize(v.grainSize);
}

// Where a voice's engine plays in its sample (whole frames).
std::int32_t enginePlayPosition(const PlaybackEngine& e)
{
    switch (e.moduleClass) {
    case kEngineToneMachine:
    case kEngineFilteredToneMachine:
    case kEngineTimeMachine:
        return saturatingTrunc(static_cast<const GrainEngine&>(e).playPosition);
    case kEngineTimeMachine2:
        return saturatingTrunc(static_cast<const TimeMachine2Engine&>(e).live.stretchPosition);
    default:
        return 0;
    }
}

} // namespace

float toneGrainSize(float sampleRate, std::int32_t key, bool keyTracking, float basePitchRatio, float tune,
    std::int32_t previous) noexcept
{
    const float f = keyTracking ? 440.0f * std::exp2(static_cast<float>(key - 69) / 12.0f) : 440.0f;
    const float divisor = f * basePitchRatio * tune;
    // A tune of 0 (or worse) from a file gives no period: keep the last size.
    if (!(divisor > 0.0f) || !std::isfinite(divisor))
        return static_cast<float>(previous);
    const float frames = sampleRate / divisor;
    if (!std::isfinite(frames) || frames >= 2147483647.0f)
        return static_cast<float>(previous);
    return std::trunc(frames);
}

void SamplerEngine::updateGrainSize(
    Voice& v, const Instrument& ins, const Group& g, const Zone& z, float rate) noexcept
{
    // One period of the played note for the tone machine's grains.
    if (g.playback.playbackMode != kPlaybackToneMachine)
        return;
    const float tuneFactor = gProgramSettings.tuneFactor.load(std::memory_order_relaxed);
    const float basePitch = z.zoneTune * ins.masterTune * (tuneFactor > 0.0f ? tuneFactor : 1.0f);
    v.grainSize = static_cast<std::int32_t>(
        toneGrainSize(rate, v.key, g.keyTracking != 0, basePitch, v.workingTune, v.grainSize));
}

void SamplerEngine::refreshVoiceGains(std::int32_t slot, std::int32_t group, std::int32_t zone)
{
    // The audio thread serves the flag at the end of the block: it never
    // reads a gain half-written by this thread.
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n; ++i) {
        Voice* v = m_voicePool.voicesByActivity[i];
        if (v->audition || v->instrumentSlot != slot || (group != -1 && v->groupIndex != group)
            || (zone != -1 && v->zoneIndex != zone))
            continue;
        v->needsUpdate.store(1, std::memory_order_release);
    }
}

void SamplerEngine::refreshVoice(Voice& v) noexcept
{
    const Instrument* ins = m_multi.instrument(v.instrumentSlot);
    const Zone* z = ins ? ins->zone(v.zoneIndex) : nullptr;
    const Group* g = z ? ins->group(z->groupIndex) : nullptr;
    if (!g)
        return;
    v.workingTune = g->tune;
    applyVoiceSettings(v, *ins, *g, *z);
    // The copies follow the group: kept ones take its settings, changed
    // ones start again from its objects.
    v.updateModulationTargets(*g, voiceArea(v.index), m_dspPlaceSizes, true);
    v.updateZoneTargets(*g);
    // The insert copies likewise.
    v.updateInsertCopies(*g, voiceArea(v.index), m_dspPlaceSizes, true);
    v.updateInsertSettings(*g);
    updateGrainSize(v, *ins, *g, *z, sampleRate());
    // A running voice keeps the engine it started with until it ends: when
    // the group changed its engine class meanwhile, only new voices take the
    // new class. An engine of the group's class takes the group's settings.
    const PlaybackEngine* groupEngine = g->playbackEngine();
    if (v.engine && groupEngine && groupEngine->moduleClass == v.engine->moduleClass)
        v.updatePlaybackEngine(*g, voiceArea(v.index), m_dspPlaceSizes, true);
    if (v.engine
        && (v.engine->moduleClass == kEngineToneMachine
            || v.engine->moduleClass == kEngineFilteredToneMachine)) {
        static_cast<GrainEngine*>(v.engine)->setGrainSize(v.grainSize);
    }
}

bool SamplerEngine::startZoneVoice(
    std::int32_t position, std::int32_t zoneIndex, std::int32_t instrumentSlot) noexcept
{
    if (position < 0 || position >= kMaxVoices)
        return false;
    Voice& v = *m_voicePool.voicesByActivity[position];
    Instrument* ins = m_multi.instrument(instrumentSlot);
    Zone* z = ins ? ins->zone(zoneIndex) : nullptr;
    Group* g = z ? ins->group(z->groupIndex) : nullptr;
    if (!z || !g || !z->sample || !z->sample->isLoaded())
        return false;
    const SampleData& sample = *z->sample;
    const std::int32_t frames = sample.frames;

    v.sample = z->sample;
    v.loops = z->loops;
    v.voiceGroup = static_cast<std::int16_t>(checkedVoiceGroup(g->voiceGroup));
    v.exclusionGroup
        = static_cast<std::int16_t>(v.voiceGroup >= 0 ? ins->voiceGroups[v.voiceGroup].exclusionGroup : -1);

    // Monitor registration; undone below when the start is refused.
    ModulationMonitor& monitor = ins->voiceOutput;
    v.monitor = &monitor;
    bool registered = false;
    monitor.display = ModulationDisplayState{};
    if (monitor.groupFilter == -1 || monitor.groupFilter == v.groupIndex) {
        monitor.monitoredVoice = &v;
        ++monitor.voiceCount;
        registered = true;
    }
    auto refuse = [&] {
        if (registered) {
            --monitor.voiceCount;
            if (monitor.monitoredVoice == &v)
                monitor.monitoredVoice = nullptr;
        }
        v.monitor = nullptr;
        return false;
    };

    std::int32_t left = 0, right = 1;
    outputChannels(instrumentSlot, zoneIndex, &left, &right);
    v.outputLeft = left;
    v.outputRight = right;
    v.ownOutput = ins->output < 0 ? 1 : 0;

    // Fresh copies of the group's modulators and filter in the voice's area.
    v.updateModulationTargets(*g, voiceArea(v.index), m_dspPlaceSizes, false);
    // Fresh copies of the group's insert effects.
    v.updateInsertCopies(*g, voiceArea(v.index), m_dspPlaceSizes, false);

    v.pitchFactor = g->keyTracking ? std::exp2(static_cast<float>(v.key - z->rootKey) / 12.0f) : 1.0f;
    // The group's values scaled by the note's values.
    NoteStartValues start;
    applyNoteStartModulation(*g, start);
    const float volume = start.volume;
    const float pan = start.pan;
    const float tune = start.tune;
    for (std::int32_t i = 0; i < SendLevels::kCount; ++i)
        v.sendLevels[i] = start.sendLevels[i];

    float c = 1.0f;
    c *= crossfade(v.key - z->lowKey, z->fadeLowKey);
    c *= crossfade(z->highKey - v.key, z->fadeHighKey);
    c *= crossfade(v.velocity - z->lowVelocity, z->fadeLowVelo);
    c *= crossfade(z->highVelocity - v.velocity, z->fadeHighVelo);
    const float k = g->volume > 0.0f ? c * volume / g->volume : 0.0f;
    if (k < kInaudible)
        return refuse();
    const float panOffset = pan - g->pan;

    v.volumeFactor = k;
    v.panOffset = panOffset;
    v.workingTune = tune;
    applyVoiceSettings(v, *ins, *g, *z);

    // Direction and played range.
    std::int32_t rangeStart = z->sampleStart, rangeEnd = z->sampleEnd;
    v.direction = 1;
    if (g->reverse && g->playback.playbackMode == 0) {
        v.direction = -1;
        rangeStart = -z->sampleEnd;
        rangeEnd = -z->sampleStart;
    }
    rangeEnd = std::clamp(rangeEnd, -frames, 0);
    rangeStart = std::clamp(rangeStart, 0, frames);
    v.playEndOffset = rangeEnd;
    v.playStart = rangeStart;
    const auto offsetFrames
        = static_cast<std::int64_t>(static_cast<double>(frames) * static_cast<double>(start.offset));
    v.position = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(rangeStart + offsetFrames, 0, std::max(frames - 1, 0)));
    // The sample's crossings were listed when the group's switch was set
    // (prepareStartZeroSnap); the audio thread only searches them.
    const MarkerList& crossings = sample.zeroCrossingList();
    if (loadRelaxed(g->playPosOffset.snapToZero))
        v.position
            = std::clamp(snapToCrossing(crossings, v.position, frames, v.direction, MarkerList::kNearest), 0,
                std::max(frames - 1, 0));

    // The loop played.
    v.loopIndex = kZoneLoops;
    const std::int32_t rangeEndFrame = frames + rangeEnd;
    for (std::int32_t i = 0; i < kZoneLoops; ++i) {
        const ZoneLoop& l = z->loops[i];
        if (l.mode == kLoopNone || loopStartInDirection(l, frames, v.direction) >= rangeEndFrame)
            continue;
        if (sample.preloaded && (l.mode == kLoopUntilEnd || l.mode == kLoopUntilRelease)
            && loopStartInDirection(l, frames, v.direction) < v.position)
            continue; // a streamed voice cannot go back before where it started
        v.loopIndex = i;
        break;
    }
    // The loop bounds in the reading direction; a voice without a repeating
    // loop keeps a 4-frame placeholder that never plays.
    v.loopLength = 4;
    v.loopStart = v.direction >= 0 ? 0 : std::max(frames - 4, 0);
    v.repeatsLeft = 0;
    v.hasWrapped = v.inCrossfade = 0;
    v.workingLoop = VoiceLoop{};
    if (v.loopIndex < kZoneLoops) {
        const ZoneLoop& l = z->loops[v.loopIndex];
        v.repeatsLeft = l.loopCount;
        if (l.mode == kLoopUntilEnd || l.mode == kLoopUntilRelease) {
            const std::int32_t s0 = loopStartInDirection(l, frames, v.direction);
            auto o = static_cast<std::int32_t>(
                static_cast<double>(frames) * static_cast<double>(start.offsetLoopStart));
            std::int32_t length = std::max(l.loopLength - 4, 0) + 4
                + static_cast<std::int32_t>(
                    static_cast<double>(frames) * static_cast<double>(start.offsetLoopLength));
            if (loadRelaxed(g->loopOffset.snapToZero) && crossings.count() > 0) {
                // Start at the crossing nearest the offset start, end at the
                // first crossing at or beyond the offset end.
                const std::int32_t p0
                    = snapToCrossing(crossings, std::clamp(s0 + o, 0, std::max(frames - length - 1, 0)),
                        frames, v.direction, MarkerList::kNearest);
                const std::int32_t p1
                    = snapToCrossing(crossings, std::clamp(p0 + length, 0, std::max(frames - 1, 0)), frames,
                        v.direction, MarkerList::kAtOrAfter);
                o = p0 - s0;
                length = std::max(p1 - p0 - 4, 0) + 4;
            }
            v.loopStart = std::clamp(s0 + o, 0, std::max(frames - 4, 0));
            v.loopLength = std::clamp(length, 4, std::max(frames - v.loopStart, 4));
            // The working loop is kept in forward frames.
            v.workingLoop.start = v.direction >= 0 ? v.loopStart : frames - v.loopStart - v.loopLength;
            v.workingLoop.length = v.loopLength;
            v.workingLoop.valid = true;
        }
    }

    // A glide runs from the key that last started the group (none: no
    // interval); then every modulator of the voice starts from its beginning.
    for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m)
        if (v.modulators[m] && v.modulators[m]->family == kFamilyGlide)
            static_cast<GlideModulator*>(v.modulators[m])->start(g->lastKey, v.key);
    for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m)
        if (v.modulators[m])
            v.modulators[m]->trigger();
    // A release-trigger voice has no key to hold its envelopes: they run on
    // through their sustain so that the voice ends (after trigger, which
    // clears what this sets).
    if (g->releaseTrigger)
        for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m)
            if (Modulator* e = v.modulators[m]; e && e->family == kFamilyEnvelope) {
                if (e->type == kModulatorClassAhdsr)
                    static_cast<EnvelopeAhdsr*>(e)->skipSustain();
                else if (e->type == kModulatorClassQz5)
                    static_cast<EnvelopeQz5*>(e)->skipSustain();
                else if (e->type == kModulatorClassDbd)
                    static_cast<EnvelopeDbd*>(e)->skipSustain();
            }

    // Shared LFOs: the first voice that plays one locks its phase to the
    // engine's frame count; later voices follow the shared curve.
    lockSharedLfoPhases(v);

    // The monitored voice's envelopes show their stages, each under its slot.
    if (monitor.monitoredVoice == &v)
        for (std::int32_t m = 0; m < v.modulatorCount && m < kVoiceModulators; ++m)
            if (v.modulators[m])
                v.modulators[m]->storeDisplayState(&monitor.display, v.modulatorSource[m]);

    // The filter copy starts from rest, its cutoff at its target.
    if (v.filter)
        v.filter->reset();
    v.grainSize = 0;
    updateGrainSize(v, *ins, *g, *z, sampleRate());

    // The voice's copy of the group's playback-mode engine starts at the
    // voice's start frame, or, with retrigger, where another voice of the
    // instrument whose key is still down plays an engine of the same class
    // now. The grain engines then count the voice's position inside their
    // grains.
    if (v.updatePlaybackEngine(*g, voiceArea(v.index), m_dspPlaceSizes, false)) {
        attachEngineSource(v, *z, sample);
        double startFrame = v.position;
        if (g->playback.retrigger && v.engine->moduleClass != kEngineSliceMachine) {
            const std::int32_t active = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
            for (std::int32_t i = 0; i < active; ++i) {
                const Voice* o = m_voicePool.voicesByActivity[i];
                if (o != &v && o->active && o->keyDown && !o->audition && o->engine
                    && o->instrumentSlot == instrumentSlot
                    && o->engine->moduleClass == v.engine->moduleClass) {
                    startFrame = enginePlayPosition(*o->engine);
                    break;
                }
            }
        }
        v.engine->start(startFrame);
        v.position = 0;
    }

    // No gain ramp at the start.
    v.currentGain[0] = v.gain;
    v.currentGain[1] = v.panGain;
    v.gainScale[0] = v.gainScale[1] = 1.0f;
    v.fraction = 0.0f;
    v.stalledBlocks = 0;

    // A release sample without a volume envelope plays once.
    if (g->releaseTrigger) {
        bool envelopeOnVolume = false;
        for (const InternalModulatorSlot& slot : std::as_const(*g).intMods)
            if (slot.kind == kModEnvelope && !slot.bypass)
                for (std::int32_t e = 0; e < slot.routing.activeCount(); ++e)
                    envelopeOnVolume = envelopeOnVolume || slot.routing.entries[e].target == kTargetVolume;
        if (!envelopeOnVolume)
            v.loopIndex = kZoneLoops;
    }
    return true;
}

void SamplerEngine::enforceVoiceLimits(std::int32_t position) noexcept
{
    const Voice& v = *m_voicePool.voicesByActivity[position];
    if (v.audition)
        return;
    const std::int32_t slot = v.instrumentSlot;
    Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return;
    if (v.voiceGroup >= 0 && v.voiceGroup < kVoiceGroups) {
        const VoiceGroupSettings& record = ins->voiceGroups[v.voiceGroup];
        if (v.exclusionGroup >= 0) {
            const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
            for (std::int32_t p = 0; p < n; ++p) {
                Voice& w = *m_voicePool.voicesByActivity[p];
                if (w.fadeState == kPlaying && !w.audition && w.instrumentSlot == slot
                    && w.exclusionGroup == v.exclusionGroup && w.voiceGroup != v.voiceGroup)
                    w.startFastFade(static_cast<float>(record.msFadeTime));
            }
        }
        if (m_voicePool.voiceGroupVoiceCount[slot][v.voiceGroup] > record.maxNumVoices)
            stealVoice(position, record, true, false);
    }
    if (m_voicePool.instrumentVoiceCount[slot] > ins->voiceGroups[0].maxNumVoices)
        stealVoice(position, ins->voiceGroups[0], false, false);
    if (m_voicePool.activeVoiceCount.load(std::memory_order_relaxed) > m_multi.voiceLimits.maxNumVoices)
        stealVoice(position, m_multi.voiceLimits, false, true);
}

Voice* SamplerEngine::stealVoice(std::int32_t position, const VoiceGroupSettings& settings,
    bool sameVoiceGroup, bool anyInstrument) noexcept
{
    if (position < 0 && (sameVoiceGroup || !anyInstrument))
        return nullptr;
    const Voice* requester = position >= 0 ? m_voicePool.voicesByActivity[position].load() : nullptr;
    const std::int32_t mode = settings.mode;
    if (mode < kKillAny || mode > kKillLowest)
        return nullptr;
    const bool preferReleased = settings.preferReleased != 0;

    Voice* best = nullptr;
    Voice* bestReleased = nullptr;
    Voice* lastCandidate = nullptr;
    auto better = [mode](const Voice* a, const Voice* current) {
        if (!current)
            return true;
        switch (mode) {
        case kKillOldest:
            return a->age > current->age;
        case kKillNewest:
            return a->age < current->age;
        case kKillHighest:
            return a->key > current->key;
        case kKillLowest:
            return a->key < current->key;
        default:
            return false;
        }
    };
    const std::int32_t n = m_voicePool.activeVoiceCount.load(std::memory_order_relaxed);
    for (std::int32_t p = 0; p < n; ++p) {
        Voice* w = m_voicePool.voicesByActivity[p];
        if (w->fadeState != kPlaying || p == position)
            continue;
        if (!anyInstrument && (!requester || w->instrumentSlot != requester->instrumentSlot))
            continue;
        if (sameVoiceGroup && (!requester || w->voiceGroup != requester->voiceGroup))
            continue;
        const bool released = w->keyDown == 0;
        lastCandidate = w;
        if (mode == kKillAny) {
            if (!preferReleased) {
                best = w;
                break;
            }
            if (released) {
                bestReleased = w;
                break;
            }
            continue;
        }
        if (better(w, best))
            best = w;
        if (preferReleased && released && better(w, bestReleased))
            bestReleased = w;
    }
    if (mode == kKillAny && !best && !bestReleased)
        best = lastCandidate;
    Voice* victim = bestReleased ? bestReleased : best;
    if (victim)
        victim->startFastFade(static_cast<float>(settings.msFadeTime));
    return victim;
}

bool SamplerEngine::outputChannels(
    std::int32_t slot, std::int32_t zoneIndex, std::int32_t* left, std::int32_t* right) const
{
    *left = 0;
    *right = 1;
    const Instrument* ins = m_multi.instrument(slot);
    if (!ins)
        return false;
    std::int32_t s = ins->output;
    if (s < 0) {
        if (zoneIndex < 0 || zoneIndex >= Instrument::kMaxZones)
            return false;
        const Zone* z = ins->zone(zoneIndex);
        const Group* g = z ? ins->group(z->groupIndex) : nullptr;
        if (!g || g->output < 0)
            return false;
        s = g->output;
    }
    const std::int32_t stereo = stereoOutputs(), mono = monoOutputs();
    if (s >= 64) {
        if (s - 64 < mono) {
            *left = 2 * stereo + (s - 64);
            *right = -1;
            return true;
        }
        return false;
    }
    if (s < stereo) {
        *left = 2 * s;
        *right = 2 * s + 1;
        return true;
    }
    return false;
}

} // namespace zorvik
