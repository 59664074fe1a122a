// The insert-effect parameter records of groups and instruments, their
// hand-over into a built effect (applyTo) and the tolerance comparison the
// group comparison uses (differs).
//
// applyTo writes straight into the live object (a group's prototype or an
// instrument's member) on the main thread inside the engine's suspend
// bracket; voices take the settings later through copySettings.
#pragma once

#include "Engine/Dsp/FilterSelection.h"
#include "Engine/Dsp/InsertEffects.h"

#include <cstdint>

namespace zorvik {

/// The head every record starts with.
struct EffectParameters {
    std::int32_t executionOrder = 0; ///< 1-based chain position; 0 or less is off
    float outLevel = 1.0f;
    bool bypass = false;
    std::uint16_t version = 0; ///< version of the element the record was read from

    /// Copies the head into the effect's insert-effect fields.
    void applyHeadTo(InsertEffect& effect) const noexcept;
    /// executionOrder and outLevel (bypass is not compared).
    bool headDiffers(const EffectParameters& other) const noexcept;
};

struct CompressorParameters : EffectParameters {
    float threshold = 0.0f;
    float ratio = 0.0f;
    float attack = 0.0f; ///< milliseconds
    float release = 0.0f; ///< milliseconds
    bool stereoLink = false;
    std::int32_t model = 0; ///< 0 "classic", 1 "enhanced"

    /// A threshold of 0 or less never makes the gain infinite or undefined;
    /// the enhanced model's attack curve takes at least 1 ms.
    void applyTo(CompressorEffect& effect) const noexcept;
    bool differs(const CompressorParameters& other) const noexcept;
};

struct InverterParameters : EffectParameters {
    bool phase = false;
    bool panorama = false;

    void applyTo(InverterEffect& effect) const noexcept;
    /// Only phase and panorama count; the head does not.
    bool differs(const InverterParameters& other) const noexcept;
};

struct LoFiParameters : EffectParameters {
    float bits = 0.0f;
    float downSample = 0.0f; ///< hertz
    float noiseLevel = 0.0f;
    float noiseColor = 0.0f;

    /// Out-of-range bits (outside 1..15) and downSample (outside 1..<15500)
    /// switch their stage off.
    void applyTo(LoFiEffect& effect) const noexcept;
    /// bits is not compared.
    bool differs(const LoFiParameters& other) const noexcept;
};

struct ShaperParameters : EffectParameters {
    float shape = 0.0f;

    void applyTo(ShaperEffect& effect) const noexcept;
    bool differs(const ShaperParameters& other) const noexcept;
};

struct StereoParameters : EffectParameters {
    float spread = 0.0f;

    void applyTo(StereoEffect& effect) const noexcept;
    bool differs(const StereoParameters& other) const noexcept;
};

struct DistortionParameters : EffectParameters {
    float drive = 0.0f;
    float damping = 0.0f;
    std::int32_t type = 0; ///< 0 "tube", 1 "transistor"

    /// driveNow is limited to 0..1.
    void applyTo(DistortionEffect& effect) const noexcept;
    bool differs(const DistortionParameters& other) const noexcept;
};

/// The instrument's filter insert effect; handed over by syncWithParameters.
struct FilterEffectParameters : EffectParameters {
    FilterParameters filter;
};

/// A group's six records, in the group's order.
struct GroupEffectParameters {
    CompressorParameters compressor;
    InverterParameters inverter;
    LoFiParameters loFi;
    ShaperParameters shaper;
    StereoParameters stereo;
    DistortionParameters distortion;

    /// The records compared in the order lo-fi, shaper, stereo, compressor,
    /// distortion, inverter; true when any differs.
    bool differs(const GroupEffectParameters& other) const noexcept;
};

} // namespace zorvik
