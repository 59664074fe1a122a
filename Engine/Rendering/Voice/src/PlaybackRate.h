// The rate a voice loop reads its sample at: the voice's three pitch factors,
// the loop tuning once the voice has wrapped, and the sample's rate ratio.
#pragma once

#include "Engine/Core/Voice.h"

#include <algorithm>

namespace zorvik::render {

/// Highest playback rate: keeps every relative position of a chunk far
/// below 2^31 frames.
constexpr float kMaxRate = 65536.0f;

/// The rate of the next segment, 0 .. kMaxRate (0 also for NaN).
inline float playbackRate(const Voice& v, double ratio) noexcept
{
    const ZoneLoop* rec
        = v.loops && v.loopIndex >= 0 && v.loopIndex < kZoneLoops ? &v.loops[v.loopIndex] : nullptr;
    const double tuning = (v.hasWrapped && rec) ? static_cast<double>(rec->loopTuning) : 1.0;
    const auto rate = static_cast<float>(tuning * static_cast<double>(v.pitchFactor)
        * static_cast<double>(v.pitchFactor2) * static_cast<double>(v.modulatedPitchRate) * ratio);
    if (!(rate > 0.0f))
        return 0.0f;
    return std::min(rate, kMaxRate);
}

} // namespace zorvik::render
