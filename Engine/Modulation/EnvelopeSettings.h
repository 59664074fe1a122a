// The envelope part of an internal modulator's settings record, and its
// conversion into the working values of the envelope object the group built
// for it (ahdsr, qz5 or dbd). Main thread, inside the engine's edit bracket.
#pragma once

#include "Engine/Dsp/TempoSync.h"
#include "Engine/Modulation/ModulationRouting.h"
#include "Engine/Modulation/StageValues.h"

#include <cstdint>

namespace zorvik {

class Modulator;

enum EnvelopeType : std::int32_t {
    kEnvelopeAhdsr = 0,
    kEnvelopeQz5 = 1,
    kEnvelopeDbd = 2,
};

/// The stage values a new record holds: three stages, the rest 0.
inline constexpr float kDefaultStageLevels[32] = {1.0f, 0.3f, 0.0f};
inline constexpr float kDefaultStageTimes[32] = {250.0f, 800.0f, 1250.0f}; ///< ms
inline constexpr float kDefaultStageSlopes[32] = {0.125f, 0.9f, 0.7f};

struct EnvelopeSettings {
    static constexpr int kQz5Stages = 32;
    static_assert(StageValues<kDefaultStageLevels>::kCount == kQz5Stages);

    std::int32_t type = kEnvelopeAhdsr;
    float sustain = 0.0f;
    float attack = 0.0f;
    float hold = 0.0f;
    float decay = 0.0f;
    float release = 0.0f;
    float atkCurving = 0.0f;
    TempoSync attackSync;
    TempoSync holdSync;
    TempoSync decaySync;
    TempoSync releaseSync;
    // The qz5 stages, made on the first write (most envelopes are not qz5).
    StageValues<kDefaultStageLevels> level;
    StageValues<kDefaultStageTimes> time; ///< ms
    StageValues<kDefaultStageSlopes> slope; ///< 0..1, 0.5 straight
    std::int32_t loopEnd = -1;
    std::int32_t loopStart = -1;
    std::int32_t releaseEnd = -1;
    TempoSync gridSync;
    float breakLevel = 0.0f;
    float decay1 = 0.0f;
    float decay2 = 0.0f;
    TempoSync decay1Sync;
    TempoSync decay2Sync;
};

/// The curve ratio of a stage slope (0 counts as 0.5, then 0.001..0.999):
/// 1.0 for 0.5, 2401 for 0.1.
float qz5ShapeOfSlope(float slope) noexcept;

/// Hands the settings to `envelope` (an EnvelopeAhdsr, EnvelopeQz5 or
/// EnvelopeDbd of the record's type; any other object is left alone):
/// bypass, render step, intensity when the routing has exactly one entry,
/// then the type's own values, synced times converted at `tempo`.
void applyEnvelopeSettings(const EnvelopeSettings& settings, const ModulationRouting& routing, bool bypass,
    float tempo, Modulator* envelope);

} // namespace zorvik
