// What the voice loops share: the rate they read the sample at and the
// choice of the loop body by the sample's word format.
#pragma once

#include "Engine/Core/EngineBuffer.h"
#include "Engine/Core/Voice.h"
#include "Engine/Voice/InterpolationKernels.h"
#include "Engine/Voice/SampleWords.h"
#include "Engine/Voice/VoiceRenderer.h"

#include <algorithm>

namespace zorvik::render {

/// Highest playback rate: keeps every relative position of a chunk far
/// below 2^31 frames.
constexpr float kMaxRate = 65536.0f;

/// The voice's current loop record, or null.
inline const ZoneLoop* currentLoop(const Voice& v) noexcept
{
    return v.loops && v.loopIndex >= 0 && v.loopIndex < kZoneLoops ? &v.loops[v.loopIndex] : nullptr;
}

/// loopActive() for the current record `rec`, inline for the voice loops.
inline bool loopActiveWith(const Voice& v, const ZoneLoop* rec) noexcept
{
    return rec && rec->mode >= kLoopUntilEnd && std::int64_t{v.loopStart} + v.loopLength >= v.playStart;
}

/// crossfadeLength() for the current record and its loopActiveWith().
inline __attribute__((always_inline)) std::int32_t crossfadeLengthWith(
    const Voice& v, const ZoneLoop* rec, bool active) noexcept
{
    if (!rec || rec->alternatingLoop || !active)
        return 0;
    // Never more than the material before the loop nor the loop itself, so
    // the crossfade starts inside the loop.
    // In plain values: std::max over the reference std::min returns put the
    // value through a stack slot.
    std::int32_t length = v.loopStart < rec->xfadeLength ? v.loopStart : rec->xfadeLength;
    length = length < v.loopLength ? length : v.loopLength;
    return length > 0 ? length : 0;
}

/// sampleRateRatio(), inline for the voice loops.
inline double rateRatio(const Voice& voice, const EngineBuffer& scratch) noexcept
{
    if (!voice.sample || voice.sample->rate <= 0 || !(scratch.sampleRate > 0.0f))
        return 1.0;
    return static_cast<double>(voice.sample->rate) / static_cast<double>(scratch.sampleRate);
}

/// The factor that gives the frames of a loop the load fitted to whole frames
/// their file's pitch, for a loop that lies within the fitted one (the loop
/// as loaded, or one the user moved inside it); 1.0 for a loop that reaches
/// outside it, where the frames keep the load's own rate.
inline double loopFitFactorOf(const SampleData* sample, const ZoneLoop& rec) noexcept
{
    if (!sample || sample->loopFitFactor == 1.0 || rec.loopStart < sample->fittedLoopStart
        || static_cast<std::int64_t>(rec.loopStart) + rec.loopLength > sample->fittedLoopEnd)
        return 1.0;
    return sample->loopFitFactor;
}

/// playbackRate() for the current record `rec`. Once wrapped, the loop
/// plays at its record's tuning, and the fitted loop at its fit factor (the
/// frames before the loop keep their rate).
inline float playbackRateWith(const Voice& v, const ZoneLoop* rec, double ratio) noexcept
{
    const double tuning = (v.hasWrapped && rec)
        ? static_cast<double>(rec->loopTuning) * loopFitFactorOf(v.sample, *rec)
        : 1.0;
    const auto rate = static_cast<float>(tuning * static_cast<double>(v.pitchFactor)
        * static_cast<double>(v.pitchFactor2) * static_cast<double>(v.modulatedPitchRate) * ratio);
    if (!(rate > 0.0f))
        return 0.0f;
    return std::min(rate, kMaxRate);
}

/// The rate of the next segment, 0 .. kMaxRate (0 also for NaN).
inline float playbackRate(const Voice& v, double ratio) noexcept
{
    return playbackRateWith(v, currentLoop(v), ratio);
}

/// Runs body.template operator()<W>(kernels) for the word format W of the
/// voice's sample with frames held to 0..512; frames = 0 for a voice without
/// a sample or with a format the path has no kernels for.
template <class Body>
void forWordFormat(const RenderPath& path, const Voice& voice, std::int32_t& frames, Body&& body) noexcept
{
    const std::int32_t format = voice.sample ? voice.sample->format : 0;
    const KernelSet* kernels = format >= 1 && format <= 3 ? path.words[format] : nullptr;
    if (!kernels) {
        frames = 0;
        return;
    }
    frames = std::clamp(frames, 0, EngineBuffer::kAreaFrames);
    switch (format) {
    case Int16Words::kFormat:
        body.template operator()<Int16Words>(*kernels);
        break;
    case Int24Words::kFormat:
        body.template operator()<Int24Words>(*kernels);
        break;
    default:
        body.template operator()<FloatWords>(*kernels);
        break;
    }
}

} // namespace zorvik::render
